// The encoder's information frame: finding its fields, and its ReplayGain
// fields through a change and its undo.
#include "mp3/infoframe.h"

#include <cstring>
#include <string>

#include "mp3/reader.h"
#include "record/gainrecord.h"

namespace {

// Finds the ReplayGain fields inside the information frame of an MP3 and works out what they
// should hold after a gain change. The lookup goes in steps, from the tag after the side
// information, past its optional parts, to the encoder's extension. A change clears the fields and
// keeps their old bytes as hex text in the record; once the undo steps are back at zero those
// bytes return. Writing them also updates the checksum that covers them.
constexpr int64_t kFieldsAt = 11;  // after the version (9 bytes), the revision and the lowpass byte
constexpr int64_t kCrcAt = 34;
constexpr int64_t kExtensionBytes = 36;

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string hexOf(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (size_t i = 0; i < n; ++i) {
        t += digits[p[i] >> 4];
        t += digits[p[i] & 15];
    }
    return t;
}

// Refuses text that is not exactly two digits a byte. A bad digit found later leaves the bytes
// before it already written, so the output counts only on true.
bool fromHex(const std::string& t, unsigned char* p, size_t n) {
    if (t.size() != 2 * n) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = digit(t[2 * i]), lo = digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        p[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool findInfoTag(const unsigned char* p, int64_t limit, int64_t& tagAt, uint32_t& flags) {
    if (limit < 4) return false;
    auto tagIs = [&](int64_t pos) {
        return pos + 8 <= limit && (std::memcmp(p + pos, "Xing", 4) == 0 || std::memcmp(p + pos, "Info", 4) == 0);
    };
    // Encoders place the tag after the CRC or, ignoring it, where it would be without one.
    const int side = 4 + sideInfoLength(p);
    // A clear low bit in the second header byte means a two-byte CRC follows the header. With side
    // at 36, such a frame is tried at 38 first, then at 36.
    int64_t pos = (p[1] & 1) ? side : side + 2;
    if (!tagIs(pos)) {
        if ((p[1] & 1) || !tagIs(side)) return false;
        pos = side;
    }
    tagAt = pos;
    flags = be32(p + pos + 4);
    return true;
}

// With all four flags set the extension starts 8 + 4 + 4 + 100 + 4 = 120 bytes after the tag.
// `bytes` must be at least 4, since the name is compared once that many fit.
int64_t findInfoExtension(const unsigned char* p, int64_t limit, int64_t tagAt, uint32_t flags, int64_t bytes) {
    int64_t pos = tagAt + 8;
    if (flags & 1) pos += 4;    // frames
    if (flags & 2) pos += 4;    // bytes
    if (flags & 4) pos += 100;  // seek table
    if (flags & 8) pos += 4;    // quality
    if (pos + bytes > limit) return -1;
    if (std::memcmp(p + pos, "LAME", 4) != 0 && std::memcmp(p + pos, "Lavc", 4) != 0 &&
        std::memcmp(p + pos, "Lavf", 4) != 0)
        return -1;
    return pos;
}

bool findInfoGain(const unsigned char* p, int64_t limit, InfoGainPlace& at) {
    int64_t tag = 0;
    uint32_t flags = 0;
    if (!findInfoTag(p, limit, tag, flags)) return false;
    const int64_t ext = findInfoExtension(p, limit, tag, flags, kExtensionBytes);
    if (ext < 0) return false;
    at.fields = ext + kFieldsAt;
    at.crc = ext + kCrcAt;
    return true;
}

// Expects undo values that already include this change: +3 leaves undo -3 and clears the fields, a
// later -3 makes it 0 and restores them. `want` is to be written only on true, but the record may
// change on false too.
bool infoGainAfterChange(TavrickTagInfo& record, const unsigned char now[INFO_GAIN_BYTES],
                         unsigned char want[INFO_GAIN_BYTES]) {
    const bool audioAsMade = record.haveUndo && record.undoLeft == 0 && record.undoRight == 0;
    if (audioAsMade) {
        const bool kept = record.haveInfoGain && fromHex(record.infoGain, want, INFO_GAIN_BYTES);
        record.haveInfoGain = 0;
        record.infoGain.clear();
        return kept && std::memcmp(want, now, INFO_GAIN_BYTES) != 0;
    }
    std::memset(want, 0, INFO_GAIN_BYTES);
    if (std::memcmp(want, now, INFO_GAIN_BYTES) == 0) return false;  // none, or cleared already
    // Bytes kept by an earlier change are the encoder's; these are not.
    if (!record.haveInfoGain) {
        record.infoGain = hexOf(now, INFO_GAIN_BYTES);
        record.haveInfoGain = 1;
    }
    return true;
}

void setInfoGain(unsigned char* p, const InfoGainPlace& at, const unsigned char fields[INFO_GAIN_BYTES]) {
    const uint16_t stored = uint16_t(p[at.crc] << 8 | p[at.crc + 1]);
    // Carrying over the difference keeps a checksum that matched matching, and one that did not
    // still off by the same bits.
    const uint16_t mismatch = stored ^ infoTagCrc(p, size_t(at.crc));
    std::memcpy(p + at.fields, fields, INFO_GAIN_BYTES);
    const uint16_t crc = infoTagCrc(p, size_t(at.crc)) ^ mismatch;
    p[at.crc] = static_cast<unsigned char>(crc >> 8);
    p[at.crc + 1] = static_cast<unsigned char>(crc & 0xFF);
}

// Takes the least significant bit first, unlike crcUpdate, so the two are not interchangeable; the
// single byte 0x01 gives 0xC0C1.
uint16_t infoTagCrc(const unsigned char* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
