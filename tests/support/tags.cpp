// APE tags through python3-mutagen.
#include "support/tags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/run.h"

namespace {

// Debian's own python3 has mutagen; another python3 on PATH may not.
const char* const kPython = "/usr/bin/python3";

// Items come out as key, \x01, text, \x02, so values may contain newlines. A file without a tag
// prints a marker and exits with 0, which leaves a non-zero status for real failures.
const char* const kReader = R"(
import sys
import mutagen.apev2 as ape
try:
    tag = ape.APEv2(sys.argv[1])
except ape.error:
    print("NO-APE-TAG")
    sys.exit(0)
for key, value in tag.items():
    if value.kind == ape.TEXT:
        text = str(value)
    else:
        text = "<binary %d bytes>" % len(bytes(value))
    sys.stdout.write(key + "\x01" + text + "\x02")
)";

// The old tag is deleted first so that none of its items survive; a failure there is ignored.
// Splitting at most twice keeps any further \x01 inside the value. Binary values arrive as hex
// because standard input is read as text.
const char* const kWriter = R"(
import sys
import mutagen.apev2 as ape
try:
    ape.delete(sys.argv[1])
except Exception:
    pass
tag = ape.APEv2()
data = sys.stdin.read()
for entry in filter(None, data.split("\x02")):
    kind, key, value = entry.split("\x01", 2)
    if kind == "B":
        tag[key] = ape.APEValue(bytes.fromhex(value), ape.BINARY)
    else:
        tag[key] = value
tag.save(sys.argv[1])
)";

}  // namespace

ApeItems readApeItems(const std::string& path, bool* found) {
    ApeItems items;
    const RunResult r = runProgram(kPython, {"-c", kReader, path});
    // On this path `found` is left as the caller set it, and the test is already marked as failed.
    if (r.status != 0) {
        ADD_FAILURE() << "mutagen could not read " << path << ": " << r.err;
        return items;
    }
    // rfind with position 0 matches only at the very start, so it is a prefix test and the marker
    // inside a value does not count.
    if (found) *found = r.out.rfind("NO-APE-TAG", 0) != 0;
    if (r.out.rfind("NO-APE-TAG", 0) == 0) return items;
    std::string entry;
    std::istringstream in(r.out);
    while (std::getline(in, entry, '\x02')) {
        // The first \x01 ends the key; later ones stay in the value. A piece without any is
        // skipped.
        const size_t sep = entry.find('\x01');
        if (sep != std::string::npos) items.emplace_back(entry.substr(0, sep), entry.substr(sep + 1));
    }
    return items;
}

bool writeApeItems(const std::string& path, const ApeItems& items, const ApeItems& binaryItems) {
    std::string input;
    for (const auto& [k, v] : items) input += "T\x01" + k + "\x01" + v + "\x02";
    for (const auto& [k, v] : binaryItems) {
        std::string hex;
        char two[3];
        // The loop variable must be unsigned: a negative char would be widened to eight hex digits
        // and cut short by the three-byte buffer. Bytes 0x0a 0xff become "0aff".
        for (unsigned char c : v) {
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        input += "B\x01" + k + "\x01" + hex + "\x02";
    }
    const RunResult r = runProgram(kPython, {"-c", kWriter, path}, input);
    if (r.status != 0) ADD_FAILURE() << "mutagen could not write " << path << ": " << r.err;
    return r.status == 0;
}

// The comparison is case-sensitive and the first match wins. An item with an empty value looks the
// same as an absent one.
std::string apeValue(const ApeItems& items, const std::string& key) {
    for (const auto& [k, v] : items)
        if (k == key) return v;
    return "";
}
