// ADTS headers of AAC streams, as ffmpeg and most encoders write them.
#include "aac/syntax/adts.h"

// Reads the seven fixed bytes of an ADTS header into an AdtsFrame, on which the rest of the code
// builds. Splitting a stream and probing a buffer both step from header to header by the parsed
// frame length, while the configuration, rate and comparison helpers work on the parsed fields
// alone. The checksum is computed apart from these, over raw frame bytes and bit spans its caller
// supplies.
bool parseAdtsHeader(const uint8_t* d, size_t size, AdtsFrame& f) {
    if (size < 7) return false;
    if (d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;  // sync word, layer 0
    const bool crc = !(d[1] & 1);
    f.profile = d[2] >> 6;
    f.sf_index = (d[2] >> 2) & 15;
    f.channelConfiguration = (uint8_t)((d[2] & 1) << 2 | d[3] >> 6);
    // Thirteen bits spread over three bytes, so at most 8191: low bits 0, then 0x2E, then top bits
    // 5 give 46 * 8 + 5 = 373.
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
        // An accepted frame is at least its 7 or 9 header bytes long, so the loop always advances.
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
    // Profile 1, index 4 and 2 channels give 0x12 0x10; the index straddles both bytes.
    return {(uint8_t)(ot << 3 | f.sf_index >> 1), (uint8_t)((f.sf_index & 1) << 7 | f.channelConfiguration << 3)};
}

uint32_t adtsSampleRate(const AdtsFrame& f) {
    static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};
    return f.sf_index < 13 ? kRates[f.sf_index] : 0;
}

bool sameAdtsStream(const AdtsFrame& a, const AdtsFrame& b) {
    return a.profile == b.profile && a.sf_index == b.sf_index && a.channelConfiguration == b.channelConfiguration;
}

bool holdsAdtsFrames(const uint8_t* data, size_t n) {
    AdtsFrame first, second;
    if (!parseAdtsHeader(data, n, first) || first.sf_index > 12 || first.frameLength <= first.headerLength)
        return false;
    if (first.frameLength == n) return true;
    // A failed parse may only mean the second frame is cut off, so its header is then compared by
    // hand.
    if (!parseAdtsHeader(data + first.frameLength, n - first.frameLength, second)) {
        // The second frame may not lie wholly within the bytes looked at.
        if (n - first.frameLength < 7) return false;
        const uint8_t* h = data + first.frameLength;
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
        second.profile = h[2] >> 6;
        second.sf_index = (h[2] >> 2) & 15;
        second.channelConfiguration = (uint8_t)((h[2] & 1) << 2 | h[3] >> 6);
    }
    return sameAdtsStream(first, second);
}

uint16_t adtsFrameCrc(const uint8_t* frame, size_t frameLength, const std::vector<BitSpan>& spans) {
    uint32_t crc = 0xFFFF;
    auto bit = [&](unsigned b) {
        const unsigned top = (crc >> 15) & 1;
        crc = (crc << 1) & 0xFFFF;
        // Starting from 0xFFFF, a 1 bit gives 0xFFFE and a 0 bit gives 0x7FFB.
        if (top ^ b) crc ^= 0x8005;
    };
    for (size_t i = 0; i < 7; ++i)
        for (int k = 7; k >= 0; --k) bit((frame[i] >> k) & 1);
    const uint8_t* payload = frame + 9;
    const uint64_t payloadBits = frameLength > 9 ? uint64_t(frameLength - 9) * 8 : 0;
    // Spans count bits from the payload's start, highest bit first, and are cut at its end.
    for (const BitSpan& s : spans)
        for (uint64_t b = s.start; b < s.start + s.length && b < payloadBits; ++b)
            bit((payload[b / 8] >> (7 - b % 8)) & 1);
    return (uint16_t)crc;
}
