// The MP3 stream reader and the global_gain scan and rewrite on arbitrary files.
#include <cstdint>
#include <cstdio>

#include "cli/runtime/settings.h"
#include "fuzz/fuzz_util.h"
#include "mp3/gain.h"
#include "mp3/reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Anything printed to stdout is dropped, while stderr stays open for the messages of libFuzzer
    // and the sanitizers.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzutil::scratchFile("in.mp3");
    fuzzutil::writeFile(path, data, size);
    // The last byte is both file content and a set of switches: bit 0 reckless, bit 1 wrap, bit 2
    // an early audio end, bits 3 and 4 the gain steps. An empty input gives 0.
    const uint8_t knobs = size ? data[size - 1] : 0;

    resetRunSettings();
    const bool reckless = knobs & 1;
    const bool wrap = (knobs >> 1) & 1;
    Mp3File engine(stdioReport());
    engine.open(path.c_str());

    // The scan the analysis path makes: every frame's global_gain range.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        Mp3Reader& s = engine.reader;
        // The test for more than 8 bytes keeps size - 8 from wrapping below zero.
        s.start(f, (knobs & 4) && size > 8 ? static_cast<uint32_t>(size - 8) : NO_AUDIO_END, reckless);
        uint8_t lo = 255, hi = 0;
        engine.rewrite.minGain = &lo;
        engine.rewrite.maxGain = &hi;
        if (s.fillBuffer(0) != 0) {
            s.wrdpntr = s.buffer;
            s.skipID3v2();
            uint32_t ok = s.frameSearch(1);
            if (ok) {
                s.LayerSet = 1;
                if (s.isInformationFrame(s.curframe)) {
                    // An information frame is stepped over, so its gain fields do not enter the
                    // range.
                    s.wrdpntr = s.curframe + s.frameLength(s.curframe);
                    ok = s.frameSearch(0);
                }
            }
            while (ok) {
                unsigned char* cur = s.curframe;
                engine.rewrite.scanFrameGain();
                s.wrdpntr = cur + s.frameLength(cur);
                ok = s.frameSearch(0);
            }
        }
        // lo and hi end with this block and the engine is used again by changeGain below, so no
        // pointer to them, nor to the closed file, may stay behind.
        engine.rewrite.minGain = engine.rewrite.maxGain = nullptr;
        std::fclose(f);
        s.inf = nullptr;
    }

    // The rewrite, in place and through a copy.
    const int left = (knobs & 8) ? 3 : -2;
    // Either both channels change alike or only the left one does. With knobs 0x18 the first
    // change is 3 and 3, and the second, through a copy, is -3 and -3.
    const int right = (knobs & 16) ? left : 0;
    Mp3ChangeOptions options;
    options.reckless = reckless;
    changeGain(engine, path.c_str(), left, right, wrap, options);
    options.throughCopy = true;
    changeGain(engine, path.c_str(), -left, -right, wrap, options);
    fuzzutil::clearScratch();
    return 0;
}
