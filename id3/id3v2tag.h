// The ReplayGain TXXX frames of the ID3v2 tag an MP3 file starts with: read,
// and the tag rendered anew with those frames replaced while every other
// frame keeps its bytes. TagLib reads the frames and renders ours; the frame
// layout is walked here, so that nothing else of the tag is re-rendered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace id3v2 {

// The texts of the four ReplayGain frames; an empty text: no such frame.
struct ReplayGainTexts {
    std::string trackGain, trackPeak, albumGain, albumPeak;
    bool empty() const { return trackGain.empty() && trackPeak.empty() && albumGain.empty() && albumPeak.empty(); }
};

// Bytes of padding a new or grown tag gets, so that later writes fit in it.
constexpr size_t GROWN_TAG_PADDING = 1024;

// The length of the ID3v2 tag that the first n bytes of a file begin with
// (header, frames, padding and footer), 0 when they begin with none. Ten
// bytes are enough to tell.
uint64_t tagLength(const unsigned char* head, size_t n);

// The major version of such a tag (2, 3 or 4), 0 when none.
int tagVersion(const unsigned char* head, size_t n);

// The ReplayGain TXXX frames of the tag `tag` (its whole bytes), in tag
// order: the description as stored and the text, as TagLib reads them.
std::vector<std::pair<std::string, std::string>> replayGainFrames(const std::vector<unsigned char>& tag);

enum class Outcome {
    Same,     // the tag already holds exactly these frames: nothing to write
    Fits,     // `bytes` replaces the tag in place: exactly as long as it
    Rewrite,  // `bytes` is not as long as the tag (or there was none): the file must be rewritten
    Refused,  // the tag cannot be rewritten exactly; `why` says what it is
};

struct Rendered {
    Outcome outcome = Outcome::Same;
    std::vector<unsigned char> bytes;
    std::string why;
};

// The tag `tag` (its whole bytes; empty when the file has none) with its
// ReplayGain frames replaced by those of `texts`: in a tag of the same
// version the other frames keep their bytes, after ours. `version` 3 or 4 converts a
// tag of another version (TagLib renders it whole then); 0 keeps the
// version, and a new tag is 2.4. A tag that would grow gets
// GROWN_TAG_PADDING bytes of padding.
Rendered withReplayGain(const std::vector<unsigned char>& tag, const ReplayGainTexts& texts, int version);

// Whether the tag `tag` (its whole bytes) holds no frame at all: its header,
// then padding only.
bool holdsNoFrames(const std::vector<unsigned char>& tag);

// Whether `description` names one of the four ReplayGain frames (any case).
bool isReplayGainDescription(const std::string& description);

}  // namespace id3v2
