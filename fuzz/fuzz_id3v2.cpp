// The ID3v2 frame walk and the rewrite of the ReplayGain frames, on any tag
// bytes: whatever the rewrite gives back must read as exactly the frames it
// was asked to write, and a second rewrite must not write again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "id3/id3v2tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the version asked for and the frames written.
    const int version = data[0] % 3 == 0 ? 0 : 2 + data[0] % 3;
    id3v2::ReplayGainTexts texts;
    if (data[0] & 0x10) texts.trackGain = "-3.450000 dB";
    if (data[0] & 0x20) texts.trackPeak = "0.987654";
    if (data[0] & 0x40) texts.albumGain = "+1.230000 dB";
    if (data[0] & 0x80) texts.albumPeak = "1.023456";
    const std::vector<unsigned char> tag(data + 1, data + size);
    (void)id3v2::replayGainFrames(tag);
    const id3v2::Rendered r = id3v2::withReplayGain(tag, texts, version);
    if (r.outcome == id3v2::Outcome::Fits && r.bytes.size() != tag.size()) std::abort();
    if (r.outcome == id3v2::Outcome::Fits || r.outcome == id3v2::Outcome::Rewrite) {
        if (id3v2::tagLength(r.bytes.data(), r.bytes.size()) != r.bytes.size()) std::abort();
        size_t expected = 0;
        for (const std::string* t : {&texts.trackGain, &texts.trackPeak, &texts.albumGain, &texts.albumPeak})
            expected += !t->empty();
        const auto frames = id3v2::replayGainFrames(r.bytes);
        if (frames.size() != expected) std::abort();
        // A second rewrite with the same frames has nothing to do, unless
        // the tag is one TagLib reads otherwise once our frames lead it (a
        // frame it skipped now read): then it is left alone, never rewritten.
        const id3v2::Outcome again = id3v2::withReplayGain(r.bytes, texts, version).outcome;
        if (again != id3v2::Outcome::Same && again != id3v2::Outcome::Refused) std::abort();
    }
    return 0;
}
