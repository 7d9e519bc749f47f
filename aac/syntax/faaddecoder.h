// The one owner of libfaad decoder handles.
#pragma once

#include <neaacdec.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "aac/syntax/streamconfig.h"

// A libfaad decoder set to double-precision output (full scale +-1.0) without downmix.
class FaadDecoder {
public:
    FaadDecoder();  // handle() is null when libfaad could not open one
    ~FaadDecoder();
    FaadDecoder(const FaadDecoder&) = delete;
    FaadDecoder& operator=(const FaadDecoder&) = delete;

    // From an AudioSpecificConfig; false when libfaad refuses it.
    bool initConfig(const uint8_t* asc, size_t size, uint32_t& samplerate, uint8_t& channels);
    // From the first bytes of an ADTS stream; false when libfaad refuses them.
    bool initAdts(const uint8_t* stream, size_t size, uint32_t& samplerate, uint8_t& channels);

    // Decodes one access unit; libfaad's buffer of interleaved doubles, or null.
    const double* decode(const uint8_t* unit, size_t size, NeAACDecFrameInfo& info) {
        return decodeWith(h, unit, size, info);
    }
    // The same on a handle owned elsewhere.
    static const double* decodeWith(NeAACDecHandle handle, const uint8_t* unit, size_t size,
                                    NeAACDecFrameInfo& info);

    NeAACDecHandle handle() const { return h; }

    // "libfaad N.N.N", the headers the program was built with.
    static std::string builtWith();

private:
    NeAACDecHandle h = nullptr;
};

// What the syntax walker needs of a stream, from libfaad's parse of its
// AudioSpecificConfig.
stream_config streamConfigOf(const mp4AudioSpecificConfig& rec);
