// Bounded MSB-first bit reader over the decoder's frame buffers.
#include "mp3/decoder/internal.h"

MP3BitReader mp3Bits;

namespace {

inline unsigned byteAt(long off) {
    return (off >= 0 && off < FRAMEBUF) ? mp3Bits.base[off] : 0u;
}

inline long offset() { return mp3Bits.wordpointer - mp3Bits.base; }

inline void advance(int n) {
    long bits = static_cast<long>(mp3Bits.bitindex) + n;
    long off = offset() + (bits >> 3);
    mp3Bits.bitindex = static_cast<int>(bits & 7);
    if (off >= FRAMEBUF) {
        if (off > FRAMEBUF || mp3Bits.bitindex) mp3Bits.overrun = 1;
        off = FRAMEBUF;
        mp3Bits.bitindex = 0;
    }
    mp3Bits.wordpointer = mp3Bits.base + off;
}

}  // namespace

void setBitBuffer(unsigned char* base, int off) {
    mp3Bits.base = base;
    mp3Bits.wordpointer = base + off;
    mp3Bits.bitindex = 0;
    mp3Bits.overrun = 0;
}

long bitPosition() { return offset() * 8 + mp3Bits.bitindex; }

void setBitPosition(long pos) {
    if (pos < 0) pos = 0;
    if (pos > FRAMEBUF * 8L) {
        pos = FRAMEBUF * 8L;
        mp3Bits.overrun = 1;
    }
    mp3Bits.wordpointer = mp3Bits.base + (pos >> 3);
    mp3Bits.bitindex = static_cast<int>(pos & 7);
}

uint32_t peek32() {
    long off = offset();
    uint64_t v = (static_cast<uint64_t>(byteAt(off)) << 32) | (static_cast<uint64_t>(byteAt(off + 1)) << 24) |
                 (static_cast<uint64_t>(byteAt(off + 2)) << 16) | (static_cast<uint64_t>(byteAt(off + 3)) << 8) |
                 static_cast<uint64_t>(byteAt(off + 4));
    return static_cast<uint32_t>(v >> (8 - mp3Bits.bitindex));
}

void skipbits(int n) { advance(n); }

unsigned int getbits(int number_of_bits) {
    if (number_of_bits <= 0) return 0;
    uint32_t v = peek32() >> (32 - number_of_bits);
    advance(number_of_bits);
    return v;
}

unsigned int getbits_fast(int number_of_bits) { return getbits(number_of_bits); }

unsigned int get1bit() { return getbits(1); }
