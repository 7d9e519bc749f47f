// Decoder entry points: the input chain, header search and decoding, the
// information-frame probe and the frame buffers with the bit reservoir.
#include <cstdlib>
#include <cstring>

#include "mp3/decoder/internal.h"
#include "mp3/decoder/tables.h"

namespace {

// Long enough for the largest tag offset, 36, plus the tag, the flags and one count: 36 + 4 + 4 +
// 4 = 48. The frame count therefore fits at every offset, while later fields may fall outside the
// probe.
constexpr int VBR_PROBE = 48;

// Fields of an information frame. The counts and vbr_scale stay -1 when their flag is clear or
// they lie beyond the probe.
struct VBRTAGDATA {
    int h_id;
    int samprate;
    int flags;
    int frames;
    int bytes;
    int vbr_scale;
    unsigned char toc[100];
    int headersize;
};

const char VBRTag[] = "Xing";

// Frees the oldest block. Reading starts at tail and next leads towards head, the newest block.
// The chain must not be empty, and bsize is left to the caller.
void remove_buf(PMPSTR mp) {
    buf* b = mp->tail;
    mp->tail = b->next;
    if (mp->tail)
        mp->tail->prev = nullptr;
    else
        mp->head = mp->tail = nullptr;
    std::free(b->pnt);
    std::free(b);
}

// Consumes size bytes; stores the first `room` of them at ptr (when not null).
void copy_mp(PMPSTR mp, int size, unsigned char* ptr, int room) {
    int copied = 0;
    while (copied < size && mp->tail) {
        buf* t = mp->tail;
        int n = t->size - t->pos;
        if (n > size - copied) n = size - copied;
        // Bytes beyond room are consumed but not stored. With room 10 and two blocks of 8, the
        // first gives 8 bytes and the second 2, yet both are used up.
        if (ptr && copied < room) {
            int keep = n < room - copied ? n : room - copied;
            std::memcpy(ptr + copied, t->pnt + t->pos, keep);
        }
        t->pos += n;
        mp->bsize -= n;
        copied += n;
        if (t->pos >= t->size) remove_buf(mp);
    }
}

inline void copy_mp(PMPSTR mp, int size, unsigned char* ptr) { copy_mp(mp, size, ptr, size); }

// Accepts Layer III headers with a usable bitrate and rate index. Bitrate index 15 is refused, but
// 0 (free format) passes. A check_layer of 0, as before the first header, sets no further
// condition.
int head_check(unsigned long head, int check_layer) {
    if ((head & 0xffe00000UL) != 0xffe00000UL) return 0;
    int lay = 4 - static_cast<int>((head >> 17) & 3);
    if (lay != 3) return 0;
    if (check_layer > 0 && check_layer != 3) return 0;
    if (((head >> 12) & 0xf) == 0xf) return 0;
    if (((head >> 10) & 0x3) == 0x3) return 0;
    return 1;
}

// The channel count, version and rate of a header, as decode_header derives them.
void headerKind(unsigned long h, int& stereo, int& lsf, int& mpeg25, int& sfreq) {
    if (h & (1UL << 20)) {
        lsf = (h & (1UL << 19)) ? 0 : 1;
        mpeg25 = 0;
    } else {
        lsf = 1;
        mpeg25 = 1;
    }
    int idx = static_cast<int>((h >> 10) & 3);
    // Index into the rate table: 0 to 2 for MPEG-1, 3 to 5 for MPEG-2 and 6 to 8 for MPEG-2.5.
    sfreq = mpeg25 ? 6 + idx : idx + 3 * lsf;
    stereo = (((h >> 6) & 3) == 3) ? 1 : 2;
}

// 0 for a header of another layer or of the reserved rate, which the frame
// search never accepts.
int decode_header(frame* fr, unsigned long newhead) {
    int stereo, lsf, mpeg25, sfreq;
    headerKind(newhead, stereo, lsf, mpeg25, sfreq);
    fr->lsf = lsf;
    fr->mpeg25 = mpeg25;
    fr->lay = 4 - static_cast<int>((newhead >> 17) & 3);
    if (((newhead >> 10) & 3) == 3) return 0;
    fr->sampling_frequency = sfreq;
    fr->error_protection = ((newhead >> 16) & 1) ^ 1;
    fr->bitrate_index = static_cast<int>((newhead >> 12) & 0xf);
    fr->padding = static_cast<int>((newhead >> 9) & 1);
    fr->extension = static_cast<int>((newhead >> 8) & 1);
    fr->mode = static_cast<int>((newhead >> 6) & 3);
    fr->mode_ext = static_cast<int>((newhead >> 4) & 3);
    fr->copyright = static_cast<int>((newhead >> 3) & 1);
    fr->original = static_cast<int>((newhead >> 2) & 1);
    fr->emphasis = static_cast<int>(newhead & 3);
    fr->stereo = stereo;
    if (fr->lay != 3) return 0;
    // Size 0 marks free format, whose length decodeMP3 measures later. Otherwise a bitrate of 128
    // at 44100 Hz without padding gives 128 * 144000 / 44100 = 417, less the 4 header bytes 413.
    // The shift by lsf halves the size for the low sampling rates.
    if (fr->bitrate_index == 0)
        fr->framesize = 0;
    else
        fr->framesize = static_cast<int32_t>(static_cast<long>(tabsel_123[fr->lsf][fr->bitrate_index]) * 144000L /
                                             (freqs[fr->sampling_frequency] << fr->lsf)) +
                        fr->padding - 4;
    return 1;
}

// Byte i of the unread input (i < bsize).
struct ChainCursor {
    buf* b;
    int pos;
    explicit ChainCursor(PMPSTR mp) : b(mp->tail), pos(mp->tail ? mp->tail->pos : 0) {}
    // Walks across block borders without consuming input; -1 at the end of the chain.
    int next() {
        while (b && pos >= b->size) {
            b = b->next;
            if (b) pos = b->pos;
        }
        if (!b) return -1;
        return b->pnt[pos++];
    }
};

// Returns the offset of the next acceptable header in the unread input, or -1, and consumes
// nothing. With free_match the header must also agree with the current frame's version and rate,
// which weeds out chance matches in the data.
int sync_buffer(PMPSTR mp, int free_match) {
    if (mp->bsize <= 0) return -1;
    ChainCursor c(mp);
    unsigned long b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    for (int i = 0; i < mp->bsize; ++i) {
        int v = c.next();
        if (v < 0) break;
        b0 = b1;
        b1 = b2;
        b2 = b3;
        b3 = static_cast<unsigned long>(v);
        // A header needs four bytes in the window, so one that ends at i = 8 starts at offset 5.
        if (i < 3) continue;
        unsigned long head = (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
        if (!head_check(head, mp->fr.lay)) continue;
        if (!free_match) return i - 3;
        int stereo, lsf, mpeg25, sfreq;
        headerKind(head, stereo, lsf, mpeg25, sfreq);
        // A stream may change its channel mode from one frame to the next, so
        // only the version and the sampling rate must stay the same.
        (void)stereo;
        if (lsf == mp->fr.lsf && mpeg25 == mp->fr.mpeg25 && sfreq == mp->fr.sampling_frequency)
            return i - 3;
    }
    return -1;
}

// Big-endian; a value with the top bit set comes out negative.
int ExtractI4(const unsigned char* b) {
    uint32_t x = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                 (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return static_cast<int>(x);
}

// Parses a 48-byte probe whose byte 0 is a header's first byte; 1 for a
// "Xing" information frame. headersize is the frame's real length in bytes.
int GetVbrTag(VBRTAGDATA* pTagData, const unsigned char* b) {
    pTagData->flags = 0;
    int h_id = (b[1] >> 3) & 1;
    int mode = (b[3] >> 6) & 3;
    int offset;
    // The tag follows the 4 header bytes and the side information: 4 + 32 or 4 + 17 for MPEG-1, 4
    // + 17 or 4 + 9 for the lower rates, the smaller one for mono.
    if (h_id)
        offset = mode != 3 ? 36 : 21;
    else
        offset = mode != 3 ? 21 : 13;
    if (std::memcmp(b + offset, VBRTag, 4) != 0) return 0;
    unsigned long head = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
                         (static_cast<unsigned long>(b[2]) << 8) | b[3];
    frame f{};
    f.lay = 3;
    if (!decode_header(&f, head) || f.framesize <= 0) return 0;  // free format: no length to step over
    pTagData->h_id = h_id;
    pTagData->samprate = static_cast<int>(freqs[f.sampling_frequency]);
    int p = offset + 4;
    pTagData->flags = ExtractI4(b + p);
    p += 4;
    pTagData->frames = -1;
    pTagData->bytes = -1;
    pTagData->vbr_scale = -1;
    if ((pTagData->flags & 1) && p + 4 <= VBR_PROBE) {
        pTagData->frames = ExtractI4(b + p);
        p += 4;
    }
    if ((pTagData->flags & 2) && p + 4 <= VBR_PROBE) {
        pTagData->bytes = ExtractI4(b + p);
        p += 4;
    }
    if (pTagData->flags & 4) {
        // Table entries beyond the probe become 0. The position still moves on by 100, so
        // vbr_scale cannot be read behind a table and stays -1.
        for (int i = 0; i < 100; ++i) pTagData->toc[i] = (p + i < VBR_PROBE) ? b[p + i] : 0;
        p += 100;
    }
    if ((pTagData->flags & 8) && p + 4 <= VBR_PROBE) pTagData->vbr_scale = ExtractI4(b + p);
    pTagData->headersize = f.framesize + 4;
    return 1;
}

// Peeks at the frame that starts `bytes` into the unread input. Returns its full length, header
// included, or 0 when it is no information frame.
int check_vbr_header(PMPSTR mp, int bytes) {
    ChainCursor c(mp);
    for (int i = 0; i < bytes; ++i) c.next();
    unsigned char probe[VBR_PROBE];
    for (int i = 0; i < VBR_PROBE; ++i) {
        int v = c.next();
        probe[i] = static_cast<unsigned char>(v < 0 ? 0 : v);
    }
    VBRTAGDATA tag{};
    mp->vbr_header = GetVbrTag(&tag, probe);
    if (!mp->vbr_header) return 0;
    if (tag.flags & 1) mp->num_frames = tag.frames;
    return tag.headersize;
}

}  // namespace

// Moves the reader back by backstep bytes, after copying the end of the previous frame in front of
// the current data. With the reader at 544, backstep 100 and fsizeold 413, bytes 825 to 924 of the
// other buffer go to 444 to 543, and reading starts at 444. That overwrites side information,
// which must have been parsed by then. Returns -1 when the previous frame cannot supply the bytes.
int set_pointer(PMPSTR mp, long backstep) {
    if (mp->fsizeold < 0 && backstep > 0) return -1;
    unsigned char* cur = mp->bsspace[mp->bsnum];
    long off = mp->bits.wordpointer - cur;
    if (backstep > 0) {
        long srcEnd = HEADROOM + static_cast<long>(mp->fsizeold);
        // Bytes the previous frame could not store are not in the reservoir.
        if (backstep > off || srcEnd > FRAMEBUF || srcEnd - backstep < 0) return -1;
        std::memcpy(cur + off - backstep, mp->bsspace[1 - mp->bsnum] + srcEnd - backstep, backstep);
    }
    setBitBuffer(mp->bits, cur, static_cast<int>(off - backstep));
    return 0;
}

int InitMP3(PMPSTR mp) {
    // Clears the chain pointers too, so a decoder that still holds input needs ExitMP3 first or
    // its blocks leak.
    std::memset(mp, 0, sizeof(*mp));
    mp->fr.single = -1;
    // -1 means that no frame has come before, so there is no reservoir yet.
    mp->fsizeold = -1;
    setBitBuffer(mp->bits, mp->bsspace[0], HEADROOM);
    mp->sync_bitstream = 1;
    InitSynth(mp->synth);
    return 1;
}

// Leaves head and tail pointing at freed blocks; InitMP3 must run before mp is used again.
void ExitMP3(PMPSTR mp) {
    buf* b = mp->tail;
    while (b) {
        buf* n = b->next;
        std::free(b->pnt);
        std::free(b);
        b = n;
    }
}

// Queues the input, then takes a frame through header, side information, main data and trailing
// bytes. A stage short of input returns, and the parsed flags let the next call resume there, so a
// call without new input can still advance on what is queued.
int decodeMP3(PMPSTR mp, unsigned char* in, int isize, int* done, MP3DecoderOutput& out) {
    MP3BitReader& br = mp->bits;
    out.diagnostic = nullptr;
    if (in && isize > 0) {
        buf* nbuf = static_cast<buf*>(std::malloc(sizeof(buf)));
        if (!nbuf) {
            out.diagnostic = "Out of memory!\n";
            return MP3DEC_ERR;
        }
        nbuf->pnt = static_cast<unsigned char*>(std::malloc(isize));
        if (!nbuf->pnt) {
            std::free(nbuf);
            return MP3DEC_ERR;
        }
        std::memcpy(nbuf->pnt, in, isize);
        nbuf->size = isize;
        nbuf->pos = 0;
        nbuf->next = nullptr;
        nbuf->prev = mp->head;
        if (mp->head)
            mp->head->next = nbuf;
        else
            mp->tail = nbuf;
        mp->head = nbuf;
        mp->bsize += isize;
    }

    unsigned char* curBuf = mp->bsspace[mp->bsnum];

    if (!mp->header_parsed) {
        int bytes;
        // At the start and after stray bytes a header of another version or rate is accepted too,
        // and the frame is probed for an information tag.
        if (mp->fsizeold == -1 || mp->sync_bitstream) {
            mp->sync_bitstream = 0;
            bytes = sync_buffer(mp, 0);
            if (bytes < 0) return MP3DEC_NEED_MORE;
            if (mp->bsize < bytes + VBR_PROBE) return MP3DEC_NEED_MORE;
            int vbrbytes = check_vbr_header(mp, bytes);
            if (mp->vbr_header) {
                // An information frame holds no audio to decode, so it is skipped whole, with the
                // bytes before it, once all of it has arrived.
                if (bytes + vbrbytes > mp->bsize) return MP3DEC_NEED_MORE;
                copy_mp(mp, bytes + vbrbytes, nullptr, 0);
                return MP3DEC_NEED_MORE;
            }
        } else {
            bytes = sync_buffer(mp, 1);
        }
        if (bytes < 0) return MP3DEC_NEED_MORE;
        if (bytes > 0) {
            // Stray bytes: keep them behind the previous frame's data, where a
            // following frame's reservoir can reach them.
            mp->old_free_format = 0;
            mp->sync_bitstream = 1;
            // Bytes of the previous frame in its buffer; the buffers have not been swapped yet.
            long size = br.wordpointer - (curBuf + HEADROOM);
            if (size > MAXFRAMESIZE || size < 0) {
                setBitBuffer(br, curBuf, HEADROOM);
                size = 0;
            }
            // The oldest stray bytes go first: with 400 stored and 1500 stray, 108 are dropped and
            // 1392 kept, which fills the buffer exactly.
            if (size + bytes > MAXFRAMESIZE) {
                int drop = static_cast<int>(size + bytes - MAXFRAMESIZE);
                copy_mp(mp, drop, nullptr, 0);
                bytes -= drop;
            }
            copy_mp(mp, bytes, br.wordpointer);
            // Keeps the end of the reservoir, as set_pointer computes it, behind the added bytes.
            mp->fsizeold += bytes;
        }
        if (mp->bsize < 4) return MP3DEC_NEED_MORE;
        unsigned char h[4];
        copy_mp(mp, 4, h);
        mp->header = (static_cast<uint32_t>(h[0]) << 24) | (static_cast<uint32_t>(h[1]) << 16) |
                     (static_cast<uint32_t>(h[2]) << 8) | h[3];
        // The result needs no check, since sync_buffer has already refused other layers and the
        // reserved rate.
        decode_header(&mp->fr, mp->header);
        mp->header_parsed = 1;
        mp->framesize = mp->fr.framesize;
        mp->free_format = (mp->framesize == 0);
        if (mp->fr.lsf)
            mp->ssize = (mp->fr.stereo == 1) ? 9 : 17;
        else
            mp->ssize = (mp->fr.stereo == 1) ? 17 : 32;
        if (mp->fr.error_protection) mp->ssize += 2;
        // The swap keeps the previous frame intact in the other buffer for set_pointer.
        mp->bsnum = 1 - mp->bsnum;
        curBuf = mp->bsspace[mp->bsnum];
        setBitBuffer(br, curBuf, HEADROOM);
        if (mp->fsizeold == -1) return MP3DEC_NEED_MORE;
    }

    if (!mp->side_parsed) {
        if (mp->fr.lay == 3) {
            if (mp->bsize < mp->ssize) return MP3DEC_NEED_MORE;
            copy_mp(mp, mp->ssize, br.wordpointer);
            // Steps over the 16-bit checksum, which is not verified.
            if (mp->fr.error_protection) getbits(br, 16);
            int bits = do_layer3_sideinfo(mp, out);
            if (bits == -32767) {
                // ExitMP3 has to come first, because InitMP3 wipes the chain pointers. All queued
                // input is lost.
                ExitMP3(mp);
                InitMP3(mp);
                out.restarted = true;
                return MP3DEC_ERR;
            }
            if (bits < 0) bits = 0;
            // Rounds up to whole bytes: 1001 bits take 126.
            mp->dsize = (bits + 7) / 8;
        }
        mp->side_parsed = 1;
    }

    // A call that merely collects the trailing bytes of a frame decoded earlier keeps this value,
    // so the frame's result is not reported twice.
    int iret = MP3DEC_NEED_MORE;
    if (!mp->data_parsed) {
        if (mp->dsize > mp->bsize) return MP3DEC_NEED_MORE;
        long at = br.wordpointer - curBuf;
        int room = static_cast<int>(FRAMEBUF - at);
        if (room < 0) room = 0;
        copy_mp(mp, mp->dsize, br.wordpointer, room);
        if (done) *done = 0;
        int local = 0;
        iret = do_layer3(mp, done ? done : &local, out) == 0 ? MP3DEC_OK : MP3DEC_ERR;
        // Puts the reader at the end of the stored data, wherever decoding left it, because the
        // trailing bytes are appended there.
        long off = HEADROOM + static_cast<long>(mp->ssize) + mp->dsize;
        if (off > FRAMEBUF) off = FRAMEBUF;
        setBitBuffer(br, curBuf, static_cast<int>(off));
        mp->data_parsed = 1;
    }

    if (mp->free_format) {
        if (mp->old_free_format) {
            mp->framesize = mp->fsizeold_nopadding + mp->fr.padding;
        } else {
            // The first free-format frame is measured by the distance to the next matching header:
            // 20 bytes ahead of it with 32 of side information and 400 of data make 452. The
            // length without padding is kept for the frames that follow.
            int n = sync_buffer(mp, 1);
            if (n < 0) return iret;
            mp->framesize = n + mp->ssize + mp->dsize;
            mp->fsizeold_nopadding = mp->framesize - mp->fr.padding;
        }
    }

    // Bytes left after the main data, such as 413 - (32 + 300) = 81. They are stored as well,
    // since the next frame's main data may begin among them. Zero or less leaves nothing to
    // consume.
    int n = mp->framesize - (mp->ssize + mp->dsize);
    if (n > mp->bsize) return iret;
    if (n > 0) {
        long at = br.wordpointer - curBuf;
        int room = static_cast<int>(FRAMEBUF - at);
        if (room < 0) room = 0;
        copy_mp(mp, n, br.wordpointer, room);
        long end = at + n;
        if (end - HEADROOM > MAXFRAMESIZE) out.diagnostic = "fatal error.  MAXFRAMESIZE not large enough.\n";
        if (end > FRAMEBUF) end = FRAMEBUF;
        setBitBuffer(br, curBuf, static_cast<int>(end));
    }

    // set_pointer finds the end of this frame's bytes by this size once the next header has
    // swapped the buffers.
    mp->fsizeold = mp->framesize;
    mp->old_free_format = mp->free_format;
    mp->framesize = 0;
    mp->header_parsed = mp->side_parsed = mp->data_parsed = 0;
    return iret;
}
