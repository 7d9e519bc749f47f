// Bounded MSB-first bit reader over the decoder's frame buffers.
#include "mp3/decoder/internal.h"

MP3BitReader mp3Bits;

void setBitBuffer(unsigned char* base, int off) {
    mp3Bits.base = base;
    mp3Bits.wordpointer = base + off;
    mp3Bits.bitindex = 0;
    mp3Bits.overrun = 0;
}

long bitPosition() { return (mp3Bits.wordpointer - mp3Bits.base) * 8 + mp3Bits.bitindex; }

void setBitPosition(long pos) {
    if (pos < 0) pos = 0;
    if (pos > FRAMEBUF * 8L) {
        pos = FRAMEBUF * 8L;
        mp3Bits.overrun = 1;
    }
    mp3Bits.wordpointer = mp3Bits.base + (pos >> 3);
    mp3Bits.bitindex = static_cast<int>(pos & 7);
}

