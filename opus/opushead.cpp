/*
 * Reads the Opus identification header, changes its output gain on disk and does the Q7.8
 * arithmetic around gains. surveyOpusFile checks the whole file and passes the first packet to
 * parseOpusHead. setOutputGain takes the old gain and the field's position from that survey, edits
 * a copy of the page and leaves the writing to ogg::rewritePage. The arithmetic touches no file:
 * gainSteps and addGains refuse a result outside 16 bits, where r128Gain clamps it.
 */
#include "opus/opushead.h"

#include <cmath>
#include <cstring>

#include "ogg/page.h"
#include "ogg/patch.h"

namespace opus {

std::optional<OpusHead> parseOpusHead(const unsigned char* p, size_t n) {
    if (n < 19 || std::memcmp(p, "OpusHead", 8) != 0) return std::nullopt;
    OpusHead h;
    h.version = p[8];
    if (h.version >= 16) return std::nullopt;
    h.channels = p[9];
    if (h.channels == 0) return std::nullopt;
    h.preSkip = static_cast<uint16_t>(p[10] | p[11] << 8);
    h.inputRate = uint32_t(p[12]) | uint32_t(p[13]) << 8 | uint32_t(p[14]) << 16 | uint32_t(p[15]) << 24;
    // Little-endian two's complement: the bytes 00 FE make 0xFE00, which is -512, or -2 dB.
    h.outputGain = static_cast<int16_t>(static_cast<uint16_t>(p[16] | p[17] << 8));
    h.mappingFamily = p[18];
    if (h.mappingFamily == 0) {
        if (h.channels > 2) return std::nullopt;
        h.streams = 1;
        h.coupled = h.channels == 2 ? 1 : 0;
        return h;
    }
    // Two count bytes and one table byte per channel follow the 19 fixed ones, so 6 channels need
    // 27 bytes.
    if (n < 21u + h.channels) return std::nullopt;
    h.streams = p[19];
    h.coupled = p[20];
    if (h.streams == 0 || h.coupled > h.streams || h.streams + h.coupled > 255) return std::nullopt;
    for (size_t i = 0; i < h.channels; ++i) {
        // 255 marks a silent channel; other entries index the decoded channels. 4 streams with 2
        // coupled decode to 6, so 0..5 are allowed.
        const unsigned m = p[21 + i];
        if (m != 255 && m >= unsigned(h.streams + h.coupled)) return std::nullopt;
    }
    return h;
}

bool surveyOpusFile(int fd, OpusFileHead& out, std::string& why) {
    const ogg::StreamCheck check = ogg::verifyFile(fd);
    if (!check.ok) {
        why = "its Ogg pages do not read back: " + check.why;
        return false;
    }
    const uint32_t serial = check.pages.front().header.serial;
    for (const ogg::PageInfo& page : check.pages) {
        if (page.header.serial != serial) {
            why = "it holds more than one logical stream";
            return false;
        }
    }
    std::vector<unsigned char> page;
    if (!ogg::readPage(fd, 0, page, why)) return false;
    const ogg::PageHeader& h = check.pages.front().header;
    const std::vector<ogg::PacketPart> parts = ogg::packetParts(page.data(), h);
    if (parts.size() != 1 || !parts[0].complete) {
        why = "its first page does not hold the Opus identification header alone";
        return false;
    }
    const unsigned char* packet = page.data() + h.headerSize + parts[0].offset;
    const std::optional<OpusHead> head = parseOpusHead(packet, parts[0].length);
    if (!head) {
        why = "it has no valid Opus identification header";
        return false;
    }
    out.head = *head;
    // The first page starts at byte 0, so this is both a file position and an index into the
    // page's buffer, which is how setOutputGain uses it. A 19-byte packet has a 28-byte page
    // header before it, which puts the gain at 44.
    out.gainAt = h.headerSize + parts[0].offset + kGainOffset;
    return true;
}

bool setOutputGain(const std::string& target, int fd, int16_t gain, int16_t& was, std::string& why) {
    OpusFileHead file;
    if (!surveyOpusFile(fd, file, why)) return false;
    was = file.head.outputGain;
    if (gain == was) return true;
    std::vector<unsigned char> page;
    if (!ogg::readPage(fd, 0, page, why)) return false;
    const auto bits = static_cast<uint16_t>(gain);
    page[file.gainAt] = static_cast<unsigned char>(bits & 0xff);
    page[file.gainAt + 1] = static_cast<unsigned char>(bits >> 8);

    return ogg::rewritePage(target, fd, 0, std::move(page), why);
}

std::optional<int16_t> gainSteps(double dB) {
    if (!std::isfinite(dB)) return std::nullopt;
    // The range is tested after rounding and before the cast, which is undefined for a value that
    // does not fit: 127.998 dB rounds to 32767 and passes, 127.999 dB rounds to 32768 and is
    // refused.
    const double steps = std::nearbyint(dB * 256.0);
    if (steps < -32768.0 || steps > 32767.0) return std::nullopt;
    return static_cast<int16_t>(steps);
}

std::optional<int16_t> addGains(int16_t a, int b) {
    const long sum = long(a) + long(b);
    if (sum < -32768 || sum > 32767) return std::nullopt;
    return static_cast<int16_t>(sum);
}

// For -18 LUFS measured at gain 0 and a header gain of 512 (+2 dB), the steps are -1280 - 512 =
// -1792, or -7 dB: the file now plays at -16 and has to reach -23.
int r128Gain(double loudness, int16_t measuredAt, int16_t outputGain) {
    // The decode measured had `measuredAt` applied; with `outputGain` it is
    // louder by the difference, which the tag then takes away.
    const double steps = std::nearbyint((-23.0 - loudness) * 256.0) - (double(outputGain) - double(measuredAt));
    // Written as a negation so that NaN ends here too and never reaches the cast.
    if (!(steps > -32768.0)) return -32768;
    if (steps > 32767.0) return 32767;
    return static_cast<int>(steps);
}

std::string r128Text(int gain) { return std::to_string(gain); }

}  // namespace opus
