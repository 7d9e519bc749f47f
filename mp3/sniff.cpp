#include "mp3/sniff.h"

namespace {

// kbit/s of a Layer III bitrate index: MPEG-1, then MPEG-2 and 2.5.
constexpr int kBitrate[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};
// Hz by version bits (0: 2.5, 2: 2, 3: 1) and rate index.
constexpr int kRate[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

constexpr size_t kFreeSearch = 4096;

// A Layer III header at p: sync, a version, layer III, a bitrate index other
// than 15 and a rate index other than 3.
bool isHeader(const unsigned char* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;
    if (version == 1 || ((p[1] >> 1) & 3) != 1) return false;
    return (p[2] >> 4) != 15 && ((p[2] >> 2) & 3) != 3;
}

// The same stream: version, layer and rate agree.
bool sameStream(const unsigned char* a, const unsigned char* b) {
    return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C);
}

// Length of the frame at p, 0 for free format.
size_t frameBytes(const unsigned char* p) {
    const int version = (p[1] >> 3) & 3;
    const int kbps = kBitrate[version == 3 ? 0 : 1][p[2] >> 4];
    const int hz = kRate[version][(p[2] >> 2) & 3];
    if (kbps <= 0 || hz <= 0) return 0;
    const size_t perFrame = version == 3 ? 144 : 72;
    return perFrame * size_t(kbps) * 1000 / size_t(hz) + ((p[2] >> 1) & 1);
}

}  // namespace

uint64_t id3v2Length(const unsigned char* head, size_t n) {
    if (n < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3' || head[3] == 0xFF || head[4] == 0xFF) return 0;
    return 10 + uint64_t(head[9]) + (uint64_t(head[8]) << 7) + (uint64_t(head[7]) << 14) + (uint64_t(head[6]) << 21);
}

bool holdsLayer3Frames(const unsigned char* p, size_t n) {
    for (size_t at = 0; at + 4 <= n; ++at) {
        if (!isHeader(p + at)) continue;
        const size_t len = frameBytes(p + at);
        if (len > 0) {
            const size_t next = at + len;
            // A frame that ends right where the bytes end is taken: a file of one frame.
            if (next == n) return true;
            if (next + 4 <= n && isHeader(p + next) && sameStream(p + at, p + next)) return true;
            continue;
        }
        for (size_t next = at + 4; next + 4 <= n && next - at <= kFreeSearch; ++next)
            if (isHeader(p + next) && sameStream(p + at, p + next) && (p[next + 2] >> 4) == 0) return true;
    }
    return false;
}
