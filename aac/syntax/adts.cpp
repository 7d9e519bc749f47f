// ADTS headers of AAC streams, as ffmpeg and most encoders write them.
#include "aac/syntax/adts.h"

bool parseAdtsHeader(const uint8_t* d, size_t size, AdtsFrame& f) {
    if (size < 7) return false;
    if (d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;  // sync word, layer 0
    const bool crc = !(d[1] & 1);
    f.profile = d[2] >> 6;
    f.sf_index = (d[2] >> 2) & 15;
    f.channelConfiguration = (uint8_t)((d[2] & 1) << 2 | d[3] >> 6);
    f.frameLength = (size_t)(d[3] & 3) << 11 | (size_t)d[4] << 3 | d[5] >> 5;
    f.rawBlocks = d[6] & 3;
    f.headerLength = crc ? 9 : 7;
    return f.frameLength >= f.headerLength && f.frameLength <= size;
}

std::vector<AdtsFrame> splitAdts(const uint8_t* data, size_t size, size_t* trailing) {
    std::vector<AdtsFrame> frames;
    size_t pos = 0;
    AdtsFrame f;
    while (pos < size && parseAdtsHeader(data + pos, size - pos, f)) {
        f.offset = pos;
        frames.push_back(f);
        pos += f.frameLength;
    }
    if (trailing) *trailing = size - pos;
    return frames;
}

stream_config adtsStreamConfig(const AdtsFrame& f) {
    stream_config c;
    c.object_type = (uint8_t)(f.profile + 1);
    c.sf_index = f.sf_index;
    c.frameLength = 1024;
    c.channelConfiguration = f.channelConfiguration;
    return c;
}

std::vector<uint8_t> adtsAudioSpecificConfig(const AdtsFrame& f) {
    const unsigned ot = f.profile + 1u;
    return {(uint8_t)(ot << 3 | f.sf_index >> 1), (uint8_t)((f.sf_index & 1) << 7 | f.channelConfiguration << 3)};
}
