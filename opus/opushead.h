// Ogg Opus files (RFC 7845): the identification header, and the level
// change that needs no new audio: its output gain, a signed Q7.8 dB value
// every conforming decoder applies, rewritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace opus {

// The fields of an OpusHead packet.
struct OpusHead {
    uint8_t version = 0;  // 1 here; any of 0..15 is read the same way
    uint8_t channels = 0;
    uint16_t preSkip = 0;
    uint32_t inputRate = 0;  // of the original, informative only
    int16_t outputGain = 0;  // Q7.8 dB
    uint8_t mappingFamily = 0;
    uint8_t streams = 1, coupled = 0;  // for mapping families other than 0
};

// Where the output gain lies within an OpusHead packet.
inline constexpr size_t kGainOffset = 16;

// Reads an OpusHead packet of n bytes. Versions 16 and above (an
// incompatible header) and channel counts of 0 are refused, as are channel
// mapping tables that do not fit the packet.
std::optional<OpusHead> parseOpusHead(const unsigned char* p, size_t n);

// The Opus stream of a file, as its first page shows it.
struct OpusFileHead {
    OpusHead head;
    uint64_t gainAt = 0;  // the byte of the file where the output gain starts
};

// Checks the file open as fd before its output gain may change: every page
// reads back whole (sequence numbers, CRCs, granule positions), the file is
// one logical stream, and its first page holds the OpusHead packet alone,
// as RFC 7845 requires. False with `why` set otherwise.
bool surveyOpusFile(int fd, OpusFileHead& out, std::string& why);

// Sets the output gain of the Opus file open as fd (read and write, locked
// by the caller, reached as `target`) to `gain`, in place: the first
// page's gain field and CRC, under a rollback journal, synced, read back.
// Nothing else of the file changes, so setting the old value back gives
// back every byte. `was` receives the gain before. On any failure the file
// is left as it was and `why` says what happened.
bool setOutputGain(const std::string& target, int fd, int16_t gain, int16_t& was, std::string& why);

// A gain in dB to the nearest step of 1/256 dB; nullopt beyond the
// field's range (-128 dB to +127.996 dB).
std::optional<int16_t> gainSteps(double dB);
// The sum of two Q7.8 gains, nullopt when it does not fit the field.
std::optional<int16_t> addGains(int16_t a, int b);
inline double gainDb(int gain) { return gain / 256.0; }

// The R128_TRACK_GAIN or R128_ALBUM_GAIN value (RFC 7845 5.2.1): the
// Q7.8 gain that brings the audio to the EBU R128 reference of -23 LUFS,
// relative to the output gain in the header. `loudness` was measured on a
// decode with `measuredAt` as the output gain; `outputGain` is the header's
// value the tag will sit beside. Clamped to the range of the value.
int r128Gain(double loudness, int16_t measuredAt, int16_t outputGain);
// The value as the comment stores it: a signed decimal integer ("-512").
std::string r128Text(int gain);

}  // namespace opus
