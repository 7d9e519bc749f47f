// Decoders of whole files into interleaved float samples (full scale
// +-1.0) for the loudness analysis: one small owner of each library.
// Each reads the file through a descriptor the caller keeps open (and
// owns) with positional reads, so the descriptor's offset is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace decode {

class Decoder {
public:
    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    unsigned rate() const { return rate_; }
    unsigned channels() const { return channels_; }

    // The next samples, interleaved, in `out` (replaced): a whole number of
    // frames of channels() samples. Empty at the end of the audio. Throws
    // QuelmorError when the stream is damaged or changes its rate or its
    // number of channels (a chained stream).
    virtual void read(std::vector<float>& out) = 0;

protected:
    Decoder() = default;
    unsigned rate_ = 0;
    unsigned channels_ = 0;
};

// Each throws QuelmorError when the file is not a stream of its kind that
// the library can decode.
std::unique_ptr<Decoder> openFlac(int fd);     // native FLAC (libFLAC)
std::unique_ptr<Decoder> openOggFlac(int fd);  // FLAC in Ogg (libFLAC)
// Ogg Opus at 48 kHz, the header's output gain applied, and Ogg Vorbis:
// libavcodec, faster on one thread. One logical stream: a chained one is
// refused.
std::unique_ptr<Decoder> openOpus(int fd);
std::unique_ptr<Decoder> openVorbis(int fd);
// The same through libopusfile and libvorbisfile, which also read chained
// streams (while rate and channels stay) but decode more slowly.
std::unique_ptr<Decoder> openOpusFile(int fd);
std::unique_ptr<Decoder> openVorbisFile(int fd);

}  // namespace decode
