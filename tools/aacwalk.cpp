// Developer tool: walks every access unit of an AAC stream and prints where
// each recorded global_gain lies.
//
//   aacwalk FILE
//
// One line per unit: INDEX<TAB>SIZE<TAB>CONSUMED_BYTES<TAB>RESULT<TAB>FIELDS,
// FIELDS being OFFSET.BIT:CHANNEL=VALUE separated by spaces, then
// "units N errors E". A unit is an error when its walk fails or does not end
// exactly at the unit's end. Exit status 0 only when E is 0.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aac/gaindata.h"
#include "aac/syntax/adts.h"
#include "aac/syntax/decode.h"

namespace {

bool readFile(const char* name, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: aacwalk FILE\n");
        return 2;
    }
    std::vector<uint8_t> data;
    if (!readFile(argv[1], data)) {
        std::fprintf(stderr, "aacwalk: cannot read %s\n", argv[1]);
        return 2;
    }
    if (data.size() >= 8 && std::memcmp(data.data() + 4, "ftyp", 4) == 0) {
        // MP4 input: walks its audio track's samples once the MP4 layer is there.
        std::fprintf(stderr, "aacwalk: MP4 files are not supported yet\n");
        return 2;
    }
    size_t trailing = 0;
    std::vector<AdtsFrame> frames = splitAdts(data.data(), data.size(), &trailing);
    if (frames.empty()) {
        std::fprintf(stderr, "aacwalk: %s is not an ADTS stream\n", argv[1]);
        return 2;
    }
    GainData gd;
    unsigned long errors = 0;
    std::string line;
    for (size_t i = 0; i < frames.size(); ++i) {
        const AdtsFrame& f = frames[i];
        const uint8_t* unit = data.data() + f.offset + f.headerLength;
        const size_t size = f.frameLength - f.headerLength;
        gd.config = adtsStreamConfig(f);
        gd.sampleId = (uint32_t)(i + 1);
        WalkResult w = quelmorWalk(gd.config, unit, size, &gd);
        const uint64_t consumed = (w.bitsconsumed + 7) / 8;
        if (w.error || consumed != size || f.rawBlocks) ++errors;
        line = std::to_string(i + 1) + '\t' + std::to_string(size) + '\t' + std::to_string(consumed) +
               '\t' + std::to_string(w.error) + '\t';
        bool first = true;
        for (const GainFixup* g = gd.GainHead; g; g = g->next) {
            if (!first) line += ' ';
            first = false;
            line += std::to_string(g->sample_offset) + '.' + std::to_string(g->bit_offset) + ':' +
                    std::to_string(g->channel) + '=' + std::to_string(g->orig_gain);
        }
        releaseGainFixups(gd);
        std::puts(line.c_str());
    }
    if (trailing) {
        std::fprintf(stderr, "aacwalk: %zu bytes after the last frame are not an ADTS frame\n", trailing);
        ++errors;
    }
    std::printf("units %zu errors %lu\n", frames.size(), errors);
    return errors ? 1 : 0;
}
