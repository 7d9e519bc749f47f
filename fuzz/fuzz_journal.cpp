// A journal of any content beside a file: the recovery a run makes must
// never change the file unless the journal is exactly one of that file, and
// then only into bytes the journal kept; it never removes anything but the
// journal and the very copy it recorded.
//
// The first byte steers the input: bit 0 gives the journal the file's own
// device and inode, bit 1 gives its copy record those of a decoy copy, bit 2
// first writes the journal's new bytes into the file, as an interrupted
// change would have. The rest is the journal; its checksums are made right,
// so that inputs reach past them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/journal.h"
#include "fuzz/fuzz_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFixed = 56;  // the header before the copy's name
constexpr uint64_t kFileSize = 4096;

uint64_t fnv(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
uint64_t get(const uint8_t* p, int n) {
    uint64_t x = 0;
    for (int i = n; i-- > 0;) x = (x << 8) | p[i];
    return x;
}
void put(uint8_t* p, uint64_t x, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(x >> (8 * i));
}

Bytes readAll(const std::string& path) {
    Bytes b;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return b;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    close(fd);
    return b;
}

struct Range {
    uint64_t offset;
    Bytes before, after;
};

// The ranges of every batch record that holds together (the journal's own
// rules decide what it obeys; these are only what the check compares with).
std::vector<Range> rangesOf(const Bytes& j, size_t at) {
    std::vector<Range> out;
    while (j.size() - at >= 16) {
        const uint64_t len = get(&j[at + 4], 4);
        if (len > j.size() - at - 16) break;
        if (std::memcmp(&j[at], "QMJB", 4) == 0 && len >= 4) {
            const uint8_t* p = &j[at + 8];
            size_t k = 4;
            for (uint64_t c = get(p, 4); c > 0 && len - k >= 16; --c) {
                const uint64_t off = get(p + k, 8), n = get(p + k + 8, 4), m = get(p + k + 12, 4);
                k += 16;
                if (n > len - k || m > len - k - n) break;
                out.push_back({off, Bytes(p + k, p + k + n), Bytes(p + k + n, p + k + n + m)});
                k += n + m;
            }
        }
        at += 16 + len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kFixed + 8) return 0;
    const uint8_t flags = data[0];
    Bytes j(data + 1, data + size);

    fuzzutil::clearScratch();
    const std::string path = fuzzutil::scratchFile("in.mp3");
    const std::string victim = fuzzutil::scratchFile("victim");
    const std::string decoyName = ".in.mp3.quelmor-0123456789ab";
    const std::string decoy = fuzzutil::scratchFile(decoyName.c_str());
    Bytes file(kFileSize);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(1 + i * 7);
    fuzzutil::writeFile(path, file.data(), file.size());
    fuzzutil::writeFile(victim, reinterpret_cast<const uint8_t*>("v"), 1);
    fuzzutil::writeFile(decoy, reinterpret_cast<const uint8_t*>("copy"), 4);
    struct stat fst, dst;
    if (stat(path.c_str(), &fst) != 0 || stat(decoy.c_str(), &dst) != 0) std::abort();

    // The header: the file's identity when asked, its checksum made right.
    if (flags & 1) {
        put(&j[12], uint64_t(fst.st_dev), 8);
        put(&j[20], uint64_t(fst.st_ino), 8);
    }
    const size_t nameLen = size_t(std::min<uint64_t>(get(&j[52], 4), j.size() - kFixed - 8));
    put(&j[52], nameLen, 4);
    put(&j[kFixed + nameLen], fnv(j.data(), kFixed + nameLen), 8);
    // Every record's checksum made right, and the copy record pointed at the decoy.
    for (size_t at = kFixed + nameLen + 8; j.size() - at >= 16;) {
        const uint64_t len = std::min<uint64_t>(get(&j[at + 4], 4), j.size() - at - 16);
        put(&j[at + 4], len, 4);
        if ((flags & 2) && std::memcmp(&j[at], "QMJC", 4) == 0 && len == 16) {
            put(&j[at + 8], uint64_t(dst.st_dev), 8);
            put(&j[at + 16], uint64_t(dst.st_ino), 8);
        }
        put(&j[at + 8 + len], fnv(&j[at], 8 + len), 8);
        at += 16 + len;
    }
    const std::vector<Range> ranges = rangesOf(j, kFixed + nameLen + 8);

    // An interrupted change: its new bytes in the file (within reason).
    if (flags & 4) {
        const int fd = open(path.c_str(), O_RDWR);
        for (const Range& r : ranges)
            if (r.offset < (1u << 20) && !r.after.empty())
                (void)!pwrite(fd, r.after.data(), r.after.size(), off_t(r.offset));
        close(fd);
    }
    const Bytes before = readAll(path);
    const int fd = open(path.c_str(), O_RDONLY);
    const std::string jpath = fuzzutil::scratchFile(RollbackJournal::nameFor(fd).c_str());
    fuzzutil::writeFile(jpath, j.data(), j.size());

    std::string why;
    const JournalRecovery r = recoverInterruptedChange(path, fd, why);
    close(fd);
    const Bytes after = readAll(path);

    if (readAll(victim) != Bytes{'v'}) std::abort();
    // The decoy goes only as the copy the journal recorded.
    const bool decoyGone = access(decoy.c_str(), F_OK) != 0;
    if (decoyGone && !((flags & 2) && j[8] == 'C' && j.size() > kFixed && decoyName.size() == nameLen &&
                       std::memcmp(&j[kFixed], decoyName.data(), nameLen) == 0))
        std::abort();
    if (after != before) {
        // Only a journal of this very file, taking it back to what it kept.
        const bool own = get(&j[12], 8) == uint64_t(fst.st_dev) && get(&j[20], 8) == uint64_t(fst.st_ino);
        if (!own || j[8] != 'P' || r != JournalRecovery::RolledBack) std::abort();
        if (after.size() != get(&j[28], 8)) std::abort();
        for (size_t p = 0; p < after.size(); ++p) {
            if (p < before.size() && after[p] == before[p]) continue;
            bool kept = false;
            for (const Range& g : ranges)
                kept = kept || (p >= g.offset && p - g.offset < g.before.size() && g.before[p - g.offset] == after[p]);
            if (!kept) std::abort();
        }
    }
    return 0;
}
