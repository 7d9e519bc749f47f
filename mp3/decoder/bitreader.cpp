// Bounded MSB-first bit reader over the decoder's frame buffers.
#include "mp3/decoder/internal.h"

// Places and moves the bit reader within a frame buffer: a new buffer clears the overrun flag,
// while a move clamps to bits 0 through 18432 and sets it past the end.
void setBitBuffer(MP3BitReader& br, unsigned char* base, int off) {
    br.base = base;
    br.wordpointer = base + off;
    br.bitindex = 0;
    br.overrun = 0;
}

long bitPosition(const MP3BitReader& br) { return (br.wordpointer - br.base) * 8 + br.bitindex; }

void setBitPosition(MP3BitReader& br, long pos) {
    if (pos < 0) pos = 0;
    if (pos > FRAMEBUF * 8L) {
        pos = FRAMEBUF * 8L;
        br.overrun = 1;
    }
    br.wordpointer = br.base + (pos >> 3);
    br.bitindex = static_cast<int>(pos & 7);
}
