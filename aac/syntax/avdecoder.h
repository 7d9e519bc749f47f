// The one owner of libavcodec's AAC decoder, which gives the samples of
// each access unit for the loudness analysis and the peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// libavcodec's AAC decoder on one thread, set up from an AudioSpecificConfig
// and fed one access unit at a time; its output is planar floats (full scale
// +-1.0), one plane per channel.
class AvAacDecoder {
public:
    // Where a plane's channel sits; planeOf tells which plane holds it.
    enum class Speaker { FrontLeft, FrontRight, FrontCenter, LowFrequency, BackLeft, BackRight, SideLeft, SideRight };

    AvAacDecoder();
    ~AvAacDecoder();
    AvAacDecoder(const AvAacDecoder&) = delete;
    AvAacDecoder& operator=(const AvAacDecoder&) = delete;

    // Opens the decoder on an AudioSpecificConfig; false when libavcodec
    // refuses it (or cannot be started).
    bool open(const uint8_t* asc, size_t size);
    // Decodes one access unit; false when the decoder refuses it. The unit's
    // samples are then in planes 0..channels()-1, frames() per plane (0 when
    // it gave none). Valid until the next decode.
    bool decode(const uint8_t* unit, size_t size);
    size_t frames() const { return frames_; }
    unsigned channels() const { return channels_; }
    uint32_t sampleRate() const { return rate_; }
    const float* plane(unsigned c) const;
    // The plane of that channel in the decoder's layout, -1 when it has none.
    int planeOf(Speaker s) const;

    // "libavcodec N.N.N", the headers the program was built with; nothing is loaded.
    static std::string builtWith();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    size_t frames_ = 0;
    unsigned channels_ = 0;
    uint32_t rate_ = 0;
};
