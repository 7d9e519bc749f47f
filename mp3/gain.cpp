// The global_gain scan and rewrite of MP3 files.
#include "mp3/gain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/filelock.h"
#include "base/fileutil.h"
#include "base/report.h"
#include "aac/syntax/adts.h"
#include "aac/syntax/decode.h"
#include "mp3/apetag.h"
#include "mp3/infoframe.h"

namespace {

// Bits of the first byte that lie before the field, and of the second byte
// that lie after it, by bitidx.
constexpr unsigned char maskLeft8bits[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr unsigned char maskRight8bits[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Reads the 12-bit part2_3_length at the current position and moves past it.
int readPart23Length(Mp3Reader& s) {
    const int hi = s.peek8Bits();
    s.skipBits(8);
    const int lo = s.peek8Bits() >> 4;
    s.skipBits(4);
    return (hi << 4) | lo;
}

// Calls onField(channel, part2_3_length) with the bit position at each
// global_gain field of the frame at `frame`, granule by granule, channel 0
// before channel 1; part2_3_length is that granule's, 0 when it carries no
// scale factors and no spectral data (its global_gain is then not heard).
template <class F>
void walkSideInfo(Mp3Reader& s, unsigned char* frame, F&& onField) {
    const int nchan = (frame[3] & 0xC0) == 0xC0 ? 1 : 2;
    s.wrdpntr = frame + ((frame[1] & 1) ? 4 : 6);
    s.bitidx = 0;
    if (frame[1] & 0x08) {
        s.bitidx = 1;  // main_data_begin: 9 bits
        ++s.wrdpntr;
        s.skipBits(nchan == 1 ? 5 : 3);
        s.skipBits(4 * nchan);
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < nchan; ++ch) {
                const int part23 = readPart23Length(s);
                s.skipBits(9);
                onField(ch, part23);
                s.skipBits(38);
            }
    } else {
        ++s.wrdpntr;  // main_data_begin: 8 bits
        s.skipBits(nchan == 1 ? 1 : 2);
        for (int ch = 0; ch < nchan; ++ch) {
            const int part23 = readPart23Length(s);
            s.skipBits(9);
            onField(ch, part23);
            s.skipBits(42);
        }
    }
}

// The new value of a field at g after a change of n steps: modulo 256 with
// wrap; otherwise a field at 0 stays 0 and the others are limited to 0..255.
uint8_t newGainValue(uint8_t g, int n, bool wrap) {
    if (wrap) return static_cast<uint8_t>((static_cast<int64_t>(g) + n) & 0xFF);
    if (g == 0) return 0;
    const int64_t v = static_cast<int64_t>(g) + n;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// True when the limits hold the field at g short of a change of n steps, so
// that the opposite change would not bring it back.
bool heldByLimits(uint8_t g, int n, bool wrap) {
    if (wrap || g == 0) return false;
    const int64_t v = static_cast<int64_t>(g) + n;
    return v < 0 || v > 255;
}

// The CRC of header bytes 2-3 and the side information, as crcWriteHeader stores it.
int frameCrc(int headerlength, const unsigned char* header) {
    int crc = 0xFFFF;
    crc = crcUpdate(header[2], crc);
    crc = crcUpdate(header[3], crc);
    for (int i = 6; i < headerlength; ++i) crc = crcUpdate(header[i], crc);
    return crc & 0xFFFF;
}

// What a walk over the frames of a change found.
struct FrameWalk {
    bool found = false;        // a first frame was found
    bool freeInexact = false;  // a free-format stream whose frames cannot all be found exactly
    uint64_t limited = 0;      // fields with spectral data that the limits hold (see heldByLimits)
    // ADTS: the first frame that cannot be walked exactly (1-based; 0: none)
    // and its file offset.
    uint64_t badFrame = 0;
    uint64_t badOffset = 0;
};

constexpr size_t PAIRBYTES = 6;  // file offset (4 bytes), then the two bytes

// Forgets the kept pairs; the spill file goes with its descriptor.
void clearOriginals(OriginalPairs& o) {
    if (o.spillFd >= 0) close(o.spillFd);
    o.spillFd = -1;
    o.spillFailed = false;
    o.count = 0;
    o.spilledBlocks = 0;
    o.blocks.clear();
    o.beside.clear();
}

// A file for the kept pairs in the folder of `beside`, open for reading and
// writing, that no name leads to: unnamed where the file system allows,
// otherwise created exclusively and unlinked at once. -1 when none can be made.
int openSpillFile(const OriginalPairs& o) {
    const std::string target = replacementTarget(o.beside.c_str());
    if (o.unnamedFile) {
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    // Otherwise a new file under a name nobody can guess, unlinked at once
    // and used only through the descriptor that created it.
    const std::string name = copyNameFor(target);
    const int fd = createCopyBeside(target, name);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

// The last block is full: it goes to the spill file, or, when that cannot
// be, stays in memory and a new block is begun.
void spillFullBlock(OriginalPairs& o) {
    const size_t blockBytes = size_t(o.blockPairs) * PAIRBYTES;
    if (!o.spillFailed && o.spillFd < 0) {
        o.spillFd = openSpillFile(o);
        if (o.spillFd < 0) o.spillFailed = true;
    }
    // Only a prefix of the blocks is ever spilled, so a block keeps its
    // index: after a failed write it stays in memory and so do all later ones.
    if (!o.spillFailed) {
        if (pwriteAll(o.spillFd, o.blocks.back().data(), blockBytes, off_t(o.spilledBlocks) * off_t(blockBytes))) {
            ++o.spilledBlocks;
            o.blocks.back().clear();
            return;
        }
        o.spillFailed = true;
    }
    o.blocks.emplace_back();
    o.blocks.back().reserve(blockBytes);
}

// Keeps the pair at p as it is before a change writes it.
void rememberOriginal(GainRewrite& g, const unsigned char* p) {
    OriginalPairs& o = g.originals;
    if (o.blockPairs == 0) o.blockPairs = ORIGINALSBLOCKPAIRS;
    const size_t blockBytes = size_t(o.blockPairs) * PAIRBYTES;
    if (o.blocks.empty()) {
        o.blocks.emplace_back();
        o.blocks.back().reserve(blockBytes);
    }
    std::vector<unsigned char>& b = o.blocks.back();
    const uint32_t pos = g.reader.windowFileOffset(p);
    unsigned char e[PAIRBYTES];
    std::memcpy(e, &pos, 4);
    e[4] = p[0];
    e[5] = p[1];
    b.insert(b.end(), e, e + PAIRBYTES);
    ++o.count;
    g.journalBefore[0] = p[0];
    g.journalBefore[1] = p[1];
    if (b.size() == blockBytes) spillFullBlock(o);
}

// Writes the first `count` kept pairs back, last first; spilled blocks are
// read back one at a time. The stream is unbuffered, so every write is known
// to have reached the file or not.
bool restoreOriginals(const OriginalPairs& o, FILE* f, uint64_t count) {
    if (!f || count > o.count) return false;
    std::clearerr(f);
    const size_t blockBytes = size_t(o.blockPairs) * PAIRBYTES;
    std::vector<unsigned char> readBack;
    uint64_t loaded = UINT64_MAX;
    bool ok = true;
    for (uint64_t i = count; i-- > 0;) {
        const uint64_t block = i / o.blockPairs;
        const unsigned char* e;
        if (block < o.spilledBlocks) {
            if (loaded != block) {
                readBack.resize(blockBytes);
                loaded = block;
                if (!preadAll(o.spillFd, readBack.data(), blockBytes, off_t(block) * off_t(blockBytes))) {
                    // These pairs cannot be put back; the others still are.
                    ok = false;
                    i = block * o.blockPairs;
                    continue;
                }
            }
            e = readBack.data();
        } else {
            e = o.blocks[block - o.spilledBlocks].data();
        }
        e += (i % o.blockPairs) * PAIRBYTES;
        uint32_t pos;
        std::memcpy(&pos, e, 4);
        if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fwrite(e + 4, 1, 2, f) != 2) ok = false;
    }
    return std::fflush(f) == 0 && ok;
}

// Finishes an in-place change: the collected bytes, then the file itself,
// synced, then the record, if one is to be stored. When any step failed, the
// change is taken back (through its journal where there is one); `restored`
// tells whether the file is then as it was. `recordFailed` tells that only
// the record could not be stored.
bool finishInPlace(GainRewrite& g, const char* filename, const RecordToStore* record, bool& restored,
                   bool& recordFailed) {
    Mp3Reader& s = g.reader;
    const bool storing = record && g.framesChanged > 0;
    // The old tags join the last batch of pairs, synced with it.
    const bool tagsKept = storing && g.journal.active() && !g.writeFailed &&
                          saveTagArea(fileno(s.inf), record->info, record->places, g.journal);
    g.flushWriteBuff();
    bool ok = !g.writeFailed;
    if (std::fflush(s.inf) != 0) ok = false;
    recordFailed = false;
    // The record's write syncs the file, audio and tags in one go.
    if (ok && !storing && fdatasync(fileno(s.inf)) != 0) ok = false;
    if (ok && storing &&
        !writeTagArea(s.report, fileno(s.inf), filename, record->info, record->places, tagsKept ? nullptr : &g.journal))
        ok = false, recordFailed = true;
    restored = false;
    if (!ok) {
        restored = g.journal.active() ? g.journal.rollback(fileno(s.inf))
                                      : restoreOriginals(g.originals, s.inf, g.pairsWritten) && fsync(fileno(s.inf)) == 0;
    } else if (!g.journal.end()) {
        // Left behind, the journal would take a finished change back.
        ok = false;
        restored = g.journal.rollback(fileno(s.inf));
        recordFailed = record != nullptr;
    }
    if (std::fclose(s.inf) != 0 && ok) {
        ok = false;
        restored = false;
    }
    s.inf = nullptr;
    return ok;
}

// Finishes a change through a copy: copies the rest, checks the copy is whole,
// stores the record in it and syncs it. Closes both files; true when the copy
// can replace the file.
bool finishCopy(GainRewrite& g, const char* filename, const RecordToStore* record, bool& recordFailed) {
    Mp3Reader& s = g.reader;
    while (s.fillBuffer(0) != 0) {
    }
    bool ok = !s.readFailed;
    if (std::fflush(s.outf) != 0) ok = false;
    long outEnd = -1, inEnd = -2;
    if (std::fseek(s.outf, 0, SEEK_END) == 0) outEnd = std::ftell(s.outf);
    if (std::fseek(s.inf, 0, SEEK_END) == 0) inEnd = std::ftell(s.inf);
    const int32_t growth = s.copyHead ? int32_t(record->places->head.growth()) : 0;
    if (outEnd != inEnd + growth) ok = false;
    s.copyHead = nullptr;
    recordFailed = false;
    if (ok && record && g.framesChanged > 0) {
        // The tags end the copy where its audio ends.
        record->places->tagOffset += growth;
        if (!writeTagArea(s.report, fileno(s.outf), filename, record->info, record->places, nullptr))
            ok = false, recordFailed = true;
        record->places->tagOffset -= growth;
    }
    if (ok && fdatasync(fileno(s.outf)) != 0) ok = false;
    if (std::fclose(s.outf) != 0) ok = false;
    std::fclose(s.inf);
    s.outf = nullptr;
    s.inf = nullptr;
    return ok;
}

// The ReplayGain fields of the encoder's information frame, at file offset
// `infoAt`, describe the audio as it was encoded: a change clears them (its
// record keeps their bytes) and the one that gives back that audio puts
// them back, through the same pairs, journal and copy as the audio frames.
// Done as the first audio frame is changed, while the window still holds
// the information frame.
void followInformationFrame(GainRewrite& g, uint32_t infoAt, const Mp3ChangeOptions& o) {
    Mp3Reader& s = g.reader;
    const uint32_t windowStart = s.windowFileOffset(s.buffer);
    if (infoAt < windowStart || int64_t(infoAt - windowStart) + 4 > s.inbuffer) return;
    unsigned char* frame = s.buffer + (infoAt - windowStart);
    InfoGainPlace at;
    const int64_t limit = std::min<int64_t>(s.frameLength(frame), s.inbuffer - (frame - s.buffer));
    unsigned char want[INFO_GAIN_BYTES];
    if (!findInfoGain(frame, limit, at) || !infoGainAfterChange(*g.infoRecord, frame + at.fields, want)) return;
    // The new bytes are worked out apart, then written pair by pair as every
    // pair of a change is: kept as it was, changed, handed to the writes.
    std::vector<unsigned char> after(frame, frame + at.crc + 2);
    setInfoGain(after.data(), at, want);
    for (const int64_t p : {at.fields, at.fields + 2, at.fields + 4, at.fields + 6, at.crc}) {
        rememberOriginal(g, frame + p);
        frame[p] = after[size_t(p)];
        frame[p + 1] = after[size_t(p + 1)];
        if (!o.throughCopy) g.addWriteBuff(s.windowFileOffset(frame + p), frame + p);
    }
}

// Walks the frames of the open file `inf` from its start, as a change does;
// with `write` the fields are changed (through the window and, in place,
// the write buffer, or into the copy `outf`), otherwise only looked at.
// Fields of granules without spectral data are left as they are: they are
// not heard, and a field left alone is never held by the limits.
FrameWalk walkFrames(GainRewrite& g, const char* filename, FILE* inf, FILE* outf, uint32_t audioEnd,
                     const int gainchange[2], bool wrap, bool write, int32_t gFilesize, const Mp3ChangeOptions& o) {
    Mp3Reader& s = g.reader;
    FrameWalk w;
    s.start(inf, audioEnd, o.reckless);
    s.outf = outf;
    g.writebuffercnt = 0;
    g.writeFailed = 0;
    uint32_t audioStart = 0;
    const Mp3Reader::FirstFrame first = s.findFirstFrame(&audioStart);
    if (first != Mp3Reader::FirstFrame::Found) {
        if (first == Mp3Reader::FirstFrame::NoFrame) w.freeInexact = s.freeStreamRefused != 0;
        return w;
    }
    w.found = true;
    const bool freeFormat = s.freeFrameBytes > 0;
    // A decoder takes the bytes before the first frame found for frames of
    // their own, whose fields the walk would miss.
    if (freeFormat && s.windowFileOffset(s.curframe) != audioStart) w.freeInexact = true;
    int64_t infoAt = write && g.infoRecord && s.isInformationFrame(s.curframe) ? s.windowFileOffset(s.curframe) : -1;
    bool more = s.passInformationFrame();
    uint32_t frameCounter = 1;
    bool refused = false;
    while (more) {
        unsigned char* frame = s.curframe;
        if (gainchange[0] != gainchange[1] && (frame[3] & 0x40)) {
            if (write) s.report.error(std::string(filename) + ": Can't adjust single channel for mono or joint stereo");
            refused = true;
            break;
        }
        if (infoAt >= 0) {
            followInformationFrame(g, uint32_t(infoAt), o);
            infoAt = -1;
        }
        const int32_t bytesinframe = s.frameLength(frame);
        const bool protectedFrame = !(frame[1] & 1);
        const int crcLength = 6 + sideInfoLength(frame);
        // A stored CRC that does not match keeps its mismatch: the frame
        // stays recognisably damaged, and the opposite change restores it.
        const int crcMismatch = write && protectedFrame ? (((frame[4] << 8) | frame[5]) ^ frameCrc(crcLength, frame)) : 0;
        walkSideInfo(s, frame, [&](int ch, int part23) {
            if (part23 == 0) return;
            const uint8_t old = s.peek8Bits();
            if (write)
                g.set8Bits(newGainValue(old, gainchange[ch], wrap));
            else if (heldByLimits(old, gainchange[ch], wrap))
                ++w.limited;
        });
        if (write) {
            if (protectedFrame) {
                rememberOriginal(g, frame + 4);
                crcWriteHeader(crcLength, frame);
                frame[4] = static_cast<unsigned char>(frame[4] ^ (crcMismatch >> 8));
                frame[5] = static_cast<unsigned char>(frame[5] ^ (crcMismatch & 0xFF));
                if (!o.throughCopy) g.addWriteBuff(s.windowFileOffset(frame + 4), frame + 4);
            }
            if (o.progress && ++frameCounter % 200 == 0 && gFilesize > 0) {
                const double done = (static_cast<double>(s.windowFileOffset(frame)) + bytesinframe) * 100.0 / gFilesize;
                o.progress(static_cast<uint32_t>(done), static_cast<uint32_t>(gFilesize));
            }
            ++g.framesChanged;
            if (g.writeFailed) break;
        }
        more = s.nextFrame(frame, bytesinframe);
    }
    if (!refused && freeFormat && s.freeStreamBroken) w.freeInexact = true;
    return w;
}

// The same walk over the frames of an ADTS stream: every frame from the
// start of the audio (after a leading ID3v2 tag) to its end must be a single
// raw data block that the syntax walker reads exactly, or nothing is written.
// The located global_gain fields are changed, and the CRC of a protected
// frame is brought in step, keeping any mismatch it had.
FrameWalk walkAdtsFrames(GainRewrite& g, const char* filename, FILE* inf, FILE* outf, uint32_t audioEnd,
                         const int gainchange[2], bool wrap, bool write, int32_t gFilesize, const Mp3ChangeOptions& o) {
    Mp3Reader& s = g.reader;
    FrameWalk w;
    s.start(inf, audioEnd, false);
    s.outf = outf;
    g.writebuffercnt = 0;
    g.writeFailed = 0;
    if (s.fillBuffer(0) == 0) return w;
    s.wrdpntr = s.buffer;
    s.skipID3v2();
    bool eof = false;
    GainFixupSink sink;
    std::vector<BitSpan> spans;
    uint64_t index = 0;
    uint32_t frameCounter = 0;
    for (;;) {
        int32_t remaining = s.inbuffer - int32_t(s.wrdpntr - s.buffer);
        if (remaining < 8192 && !eof) {
            if (s.fillBuffer(remaining) == 0) eof = true;
            s.wrdpntr = s.buffer;
            remaining = s.inbuffer;
        }
        const uint32_t at = s.windowFileOffset(s.wrdpntr);
        const uint64_t avail = std::min<uint64_t>(uint64_t(remaining), at < audioEnd ? uint64_t(audioEnd - at) : 0);
        if (avail == 0) break;
        ++index;
        AdtsFrame fr;
        unsigned char* frame = s.wrdpntr;
        if (!parseAdtsHeader(frame, size_t(avail), fr) || fr.frameLength <= fr.headerLength || fr.rawBlocks != 0) {
            w.badFrame = index;
            w.badOffset = at;
            return w;
        }
        w.found = true;
        if (gainchange[0] != gainchange[1] && fr.channelConfiguration != 2) {
            if (write) s.report.error(std::string(filename) + ": Can't adjust single channel for mono or joint stereo");
            return w;
        }
        unsigned char* payload = frame + fr.headerLength;
        const size_t payloadBytes = fr.frameLength - fr.headerLength;
        const bool protectedFrame = fr.headerLength == 9;
        sink.fixups.clear();
        spans.clear();
        const WalkResult r = quelmorWalk(adtsStreamConfig(fr), payload, payloadBytes, &sink, nullptr,
                                         protectedFrame ? &spans : nullptr);
        if (r.error || (r.bitsconsumed + 7) / 8 != payloadBytes) {
            w.badFrame = index;
            w.badOffset = at;
            return w;
        }
        const int crcMismatch =
            write && protectedFrame ? (((frame[7] << 8) | frame[8]) ^ adtsFrameCrc(frame, fr.frameLength, spans)) : 0;
        for (const GainFixup& f : sink.fixups) {
            if (f.channel > 1) continue;
            s.wrdpntr = payload + f.sample_offset;
            s.bitidx = (8u - f.bit_offset) % 8u;
            if (write)
                g.set8Bits(newGainValue(f.orig_gain, gainchange[f.channel], wrap));
            else if (heldByLimits(f.orig_gain, gainchange[f.channel], wrap))
                ++w.limited;
        }
        s.bitidx = 0;
        if (write) {
            if (protectedFrame) {
                rememberOriginal(g, frame + 7);
                const int crc = adtsFrameCrc(frame, fr.frameLength, spans) ^ crcMismatch;
                frame[7] = static_cast<unsigned char>(crc >> 8);
                frame[8] = static_cast<unsigned char>(crc & 0xFF);
                if (!o.throughCopy) g.addWriteBuff(s.windowFileOffset(frame + 7), frame + 7);
            }
            if (o.progress && ++frameCounter % 200 == 0 && gFilesize > 0) {
                const double done = (static_cast<double>(at) + fr.frameLength) * 100.0 / gFilesize;
                o.progress(static_cast<uint32_t>(done), static_cast<uint32_t>(gFilesize));
            }
            ++g.framesChanged;
            if (g.writeFailed) break;
        }
        s.wrdpntr = frame + fr.frameLength;
    }
    return w;
}

}  // namespace

GainRewrite::GainRewrite(Mp3Reader& r) : reader(r) {}

Mp3File::Mp3File(Report& r) : report(r), reader(r), rewrite(reader) {}

void Mp3File::open(const char* filename, int32_t knownTagsStart) {
    name = filename;
    reader.curfilename = filename;
    tagsStart = knownTagsStart;
}

uint32_t Mp3File::audioEnd() {
    if (tagsStart < 0) tagsStart = trailingTagsOffset(name.c_str());
    return tagsStart >= 0 ? static_cast<uint32_t>(tagsStart) : NO_AUDIO_END;
}

int crcUpdate(int value, int crc) {
    value <<= 8;
    for (int i = 0; i < 8; ++i) {
        value <<= 1;
        crc <<= 1;
        if (((crc ^ value) & 0x10000) != 0) crc ^= 0x8005;
    }
    return crc;
}

void crcWriteHeader(int headerlength, unsigned char* header) {
    int crc = 0xFFFF;
    crc = crcUpdate(header[2], crc);
    crc = crcUpdate(header[3], crc);
    for (int i = 6; i < headerlength; ++i) crc = crcUpdate(header[i], crc);
    header[4] = static_cast<unsigned char>((crc >> 8) & 0xFF);
    header[5] = static_cast<unsigned char>(crc & 0xFF);
}

void GainRewrite::set8Bits(uint16_t val) {
    Mp3Reader& s = reader;
    const int64_t off = s.wrdpntr - s.buffer;
    if (off < 0 || off + 1 >= s.inbuffer) {
        s.bitOverrun = 1;
        return;
    }
    unsigned char* p = s.wrdpntr;
    rememberOriginal(*this, p);
    const uint32_t b = s.bitidx;
    const unsigned v = (static_cast<unsigned>(val) << (8 - b)) & 0xFFFF;
    p[0] = static_cast<unsigned char>((p[0] & maskLeft8bits[b]) | (v >> 8));
    p[1] = static_cast<unsigned char>((p[1] & maskRight8bits[b]) | (v & 0xFF));
    if (!throughCopy) addWriteBuff(s.windowFileOffset(p), p);
}

void GainRewrite::addWriteBuff(uint32_t pos, const unsigned char* vals) {
    GainRewrite& g = *this;
    // The journal keeps the pair as it was and as it is about to be.
    if (g.journal.active()) g.journal.save(pos, g.journalBefore, 2, vals, 2);
    if (g.writebuffercnt >= WRITEBUFFERSIZE) {
        flushWriteBuff();
        // Reading goes on where the window ends.
        if (std::fseek(reader.inf, static_cast<long>(reader.filepos), SEEK_SET) != 0) g.writeFailed = 1;
    }
    // Made on the first pair: runs that only measure never need it.
    if (!g.writebuffer) g.writebuffer.reset(new wbuffer[WRITEBUFFERSIZE]);
    g.writebuffer[g.writebuffercnt].fileposition = pos;
    g.writebuffer[g.writebuffercnt].val[0] = vals[0];
    g.writebuffer[g.writebuffercnt].val[1] = vals[1];
    ++g.writebuffercnt;
}

void GainRewrite::flushWriteBuff() {
    GainRewrite& g = *this;
    FILE* f = reader.inf;
    // Pairs that follow each other within a span go out as one write: the
    // span is read from the file, the pairs are put into it in the order of
    // recording and it is written back, which leaves the file exactly as one
    // write per pair would, with a fraction of the calls. A span that cannot
    // be read whole goes out pair by pair. After a failure nothing more is
    // written: the file is then left with a prefix of the changes, which the
    // report says. Positional reads and writes leave the reader's position
    // alone.
    constexpr uint32_t SPAN = 65536;
    std::vector<unsigned char>& span = g.spanBuffer;
    span.resize(SPAN);
    // The pairs' old bytes are on disk in the journal before any is overwritten.
    if (g.journal.active() && g.journal.pending() && !g.journal.sync()) g.writeFailed = 1;
    const int fd = f ? fileno(f) : -1;
    uint32_t i = 0;
    while (i < g.writebuffercnt && !g.writeFailed && fd >= 0) {
        const uint64_t lo = g.writebuffer[i].fileposition;
        uint64_t hi = lo + 2;
        uint32_t j = i + 1;
        while (j < g.writebuffercnt) {
            const uint64_t p = g.writebuffer[j].fileposition;
            if (p < g.writebuffer[j - 1].fileposition || p + 2 - lo > SPAN) break;
            if (p + 2 > hi) hi = p + 2;
            ++j;
        }
        const size_t len = static_cast<size_t>(hi - lo);
        const bool spanRead = j - i > 1 && preadAll(fd, span.data(), len, off_t(lo));
        if (spanRead) {
            for (uint32_t k = i; k < j; ++k)
                std::memcpy(span.data() + (g.writebuffer[k].fileposition - lo), g.writebuffer[k].val, 2);
            // Pairs that may have reached the file count as written, so that
            // taking the change back covers them.
            g.pairsWritten += j - i;
            if (!pwriteAll(fd, span.data(), len, off_t(lo))) g.writeFailed = 1;
        } else {
            for (uint32_t k = i; k < j && !g.writeFailed; ++k) {
                ++g.pairsWritten;
                if (!pwriteAll(fd, g.writebuffer[k].val, 2, off_t(g.writebuffer[k].fileposition))) g.writeFailed = 1;
            }
        }
        i = j;
    }
    g.writebuffercnt = 0;
}

void GainRewrite::scanFrameGain() {
    uint8_t* lo = minGain;
    uint8_t* hi = maxGain;
    walkSideInfo(reader, reader.curframe, [&](int, int part23) {
        if (part23 == 0) return;  // not heard, and left alone by every change
        const uint8_t g = reader.peek8Bits();
        if (lo && g < *lo) *lo = g;
        if (hi && g > *hi) *hi = g;
    });
}

namespace {

// The copy a change is made in. Its owner removes it, whatever ends the
// change, unless it took the file's place or is kept for the user.
class ChangeCopy {
public:
    ~ChangeCopy() { remove(); }
    void own(const std::string& name) { name_ = name; }
    void remove() {
        if (!name_.empty()) deleteFile(name_.c_str());
        name_.clear();
    }
    void keep() { name_.clear(); }

private:
    std::string name_;
};

}  // namespace

static int changeGainStoring(Mp3File& file, const char* filename, int leftgainchange, int rightgainchange,
                             bool wrapGain, const Mp3ChangeOptions& options, const RecordToStore* record) {
    // Ctrl-C and its kind wait until the change and its record are whole.
    const DeferredSignals deferred;
    Mp3Reader& s = file.reader;
    GainRewrite& g = file.rewrite;
    Report& report = file.report;
    if (file.name != filename) file.open(filename);

    s.BadLayer = 0;
    s.LayerSet = options.reckless;
    s.NowWriting = 1;
    g.framesChanged = 0;
    clearOriginals(g.originals);
    g.originals.beside = filename;
    g.pairsWritten = 0;
    if (leftgainchange == 0 && rightgainchange == 0) {
        s.NowWriting = 0;
        return 0;
    }

    const int gainchange[2] = {leftgainchange, rightgainchange};
    SavedTimes times;
    if (options.keepTimes) times.take(filename);
    const int32_t gFilesize = getSizeOfFile(filename);
    const uint32_t audioEnd = file.audioEnd();

    // The record's frames in the leading ID3v2 tag change with the rest; a
    // tag that must grow takes the change through a copy.
    Mp3ChangeOptions o = options;
    struct HeadDone {
        FileTagsStruct* places;
        ~HeadDone() {
            if (places) places->head = HeadPlan{};
        }
    } headDone{record && !o.adts ? record->places : nullptr};
    if (headDone.places) {
        headDone.places->head = planHead(report, filename, *record->info, *record->places, true);
        if (headDone.places->head.outcome == id3v2::Outcome::Rewrite) o.throughCopy = true;
    }
    g.throughCopy = o.throughCopy;
    g.infoRecord = record && !o.adts ? record->info : nullptr;
    struct InfoDone {
        GainRewrite& g;
        ~InfoDone() { g.infoRecord = nullptr; }
    } infoDone{g};

    std::string outfilename;
    ChangeCopy copy;
    // A symbolic link stays a link: its target is what the copy replaces,
    // and the copy is made beside the target so that the rename stays on
    // the target's file system.
    const std::string target = o.throughCopy ? replacementTarget(filename) : std::string(filename);
    FILE* inf = nullptr;
    FILE* outf = nullptr;
    struct stat original {};
    FileLock successor;  // the copy's lock, handed to the run's lock on the file once it has the name
    if (o.throughCopy) {
        report.flush();
        inf = openRegularFile(target.c_str(), "r+b");
        if (inf) {
            // Never over a file the user already has, nor through a name
            // someone could guess: the copy is created new under an
            // unpredictable name, and the journal names it first, so that a
            // run stopped before the rename leaves nothing behind.
            const std::string preferred = copyNameFor(target);
            if (fstat(fileno(inf), &original) != 0 || !g.journal.beginCopy(target, fileno(inf), preferred)) {
                const int e = errno;
                std::fclose(inf);
                s.NowWriting = 0;
                reportNoJournal(report, filename, e);
                return CHANGEGAIN_REFUSED;
            }
            outf = createCopyStreamBeside(target, preferred);
            outfilename = preferred;
            if (outf) copy.own(outfilename);
            // Known to the journal before a byte goes into it.
            if (outf && !g.journal.noteCopy(fileno(outf))) {
                const int e = g.journal.error();
                std::fclose(outf);
                copy.remove();
                std::fclose(inf);
                g.journal.end();
                s.NowWriting = 0;
                reportNoJournal(report, filename, e);
                return CHANGEGAIN_REFUSED;
            }
            // Locked before a name leads to it: a run that opens the file
            // after the rename waits until this change is done.
            if (outf && !successor.lockDescriptor(fileno(outf))) {
                std::fclose(outf);
                copy.remove();
                outf = nullptr;
            }
            if (!outf) {
                std::fclose(inf);
                g.journal.end();
                s.NowWriting = 0;
                report.error("\nCan't open " + preferred + " for temp writing\n");
                return CHANGEGAIN_NO_TEMP;
            }
        }
    } else {
        inf = openRegularFile(filename, "r+b");
        // Unbuffered: each pair's write is then known to have succeeded or
        // not, so a failure part-way can be taken back exactly.
        if (inf) std::setvbuf(inf, nullptr, _IONBF, 0);
        // The journal beside the file keeps what the change overwrites. Where
        // none can be made, no change is made.
        if (inf && !g.journal.begin(replacementTarget(filename), fileno(inf))) {
            const int e = g.journal.error();
            std::fclose(inf);
            s.NowWriting = 0;
            reportNoJournal(report, filename, e);
            return CHANGEGAIN_REFUSED;
        }
    }
    if (!inf) {
        s.NowWriting = 0;
        report.error(std::string("\nCan't open ") + filename + " for modifying\n");
        return CHANGEGAIN_CANT_OPEN;
    }

    // The frames are first only looked at, so that a change that cannot be
    // made exactly is refused, and fields the limits would hold are told,
    // before a byte is written.
    const auto walk = o.adts ? walkAdtsFrames : walkFrames;
    const FrameWalk survey = walk(g, filename, inf, nullptr, audioEnd, gainchange, wrapGain, false, gFilesize, o);
    g.limitedFields = survey.limited;
    if (survey.freeInexact || survey.badFrame) {
        if (outf) std::fclose(outf);
        s.outf = nullptr;
        copy.remove();
        g.journal.end();
        std::fclose(inf);
        s.inf = nullptr;
        s.NowWriting = 0;
        if (survey.badFrame)
            report.error(std::string("\nCan't change ") + filename + ": its ADTS frame " +
                         std::to_string(survey.badFrame) + " (at byte " + std::to_string(survey.badOffset) +
                         ") cannot be read exactly; the file was not changed\n");
        else
            report.error(std::string("\nCan't change ") + filename +
                         ": its free-format frames cannot all be found exactly; the file was not changed\n");
        return CHANGEGAIN_REFUSED;
    }
    // The walk that writes (or, with nothing to change, the copy) starts
    // again from the beginning of the file.
    const bool rewound = std::fseek(inf, 0, SEEK_SET) == 0;
    const int badLayer = s.BadLayer;
    s.start(inf, audioEnd, o.reckless);
    s.BadLayer = badLayer;
    s.outf = outf;
    g.writebuffercnt = 0;
    if (!survey.found) {
        // Nothing to change is no change: said, so that it is not taken for one.
        if (!s.BadLayer)
            report.error(std::string(o.adts ? "Can't find any valid ADTS frames in file " : "Can't find any valid MP3 frames in file ") +
                         filename + "\n");
    } else if (rewound) {
        if (survey.limited > 0 && g.onLimitedFields) g.onLimitedFields(filename, survey.limited);
        // A copy starts with the new leading tag.
        if (outf && headDone.places && headDone.places->head.outcome != id3v2::Outcome::Same) {
            s.copyHead = &headDone.places->head.bytes;
            s.copyHeadReplaces = headDone.places->head.oldLength;
        }
        walk(g, filename, inf, outf, audioEnd, gainchange, wrapGain, true, gFilesize, o);
    }
    // Without a change the file keeps its leading tag.
    if ((!survey.found || !rewound) && headDone.places) headDone.places->head = HeadPlan{};
    if (!rewound) g.writeFailed = 1;

    if (o.progress) report.diagnostic(std::string(51, ' ') + "\r");
    report.flush();

    int result = 0;
    if (o.throughCopy) {
        bool recordFailed = false;
        if (!finishCopy(g, filename, record, recordFailed)) {
            copy.remove();
            g.journal.end();
            if (recordFailed) {
                result = CHANGEGAIN_RECORD_TAKEN_BACK;
            } else {
                report.error(std::string("Not enough temp space on disk to modify ") + filename +
                             "\nEither free some space, or do not use \"temp file\" option\n");
                result = CHANGEGAIN_SHORT_TEMP;
            }
        } else if (moveFile(outfilename.c_str(), target.c_str()) != 0) {
            // The file is still there, unchanged; the changed copy is kept,
            // with its record, for the user to put in its place.
            copy.keep();
            g.journal.end();
            report.error("Problem re-naming " + outfilename + " to " + filename +
                         "\nThe mp3 was correctly modified, but you will need to re-name " + outfilename + " to " +
                         filename + " yourself.\n");
            result = CHANGEGAIN_RENAME_FAILED;
        } else {
            copy.keep();
            syncFolderOf(target);
            g.journal.end();
            FileLock::handOver(uint64_t(original.st_dev), uint64_t(original.st_ino), std::move(successor));
            // The audio, and with it the tags at its end, moved with the leading tag.
            if (record && g.framesChanged > 0) record->places->tagOffset += int32_t(record->places->head.growth());
            if (o.keepTimes) times.putBack(filename);
        }
    } else {
        bool restored = false, recordFailed = false;
        if (!finishInPlace(g, filename, record, restored, recordFailed)) {
            // A journal that could not be applied now stays for the next run.
            const bool pending = !restored && g.journal.active();
            if (recordFailed) {
                result = restored  ? CHANGEGAIN_RECORD_TAKEN_BACK
                         : pending ? CHANGEGAIN_RECORD_PENDING
                                   : CHANGEGAIN_RECORD_LOST;
            } else {
                report.error(std::string("\nCan't write the changes to ") + filename +
                             (restored ? ": the file was left as it was\n" : ": the file may be only partly modified\n"));
                if (pending) report.error(std::string("The next run that names ") + filename + " takes the change back\n");
                result = CHANGEGAIN_WRITE_FAILED;
            }
        } else if (o.keepTimes) {
            times.putBack(filename);
        }
    }
    g.writebuffercnt = 0;
    s.NowWriting = 0;
    return result;
}

int changeGainWithRecord(Mp3File& file, const char* filename, int leftgainchange, int rightgainchange, bool wrapGain,
                         const Mp3ChangeOptions& options, const RecordToStore& record) {
    return changeGainStoring(file, filename, leftgainchange, rightgainchange, wrapGain, options, &record);
}

int changeGain(Mp3File& file, const char* filename, int leftgainchange, int rightgainchange, bool wrapGain,
               const Mp3ChangeOptions& options) {
    return changeGainStoring(file, filename, leftgainchange, rightgainchange, wrapGain, options, nullptr);
}

int revertGainChange(GainRewrite& g, const char* filename) {
    if (g.originals.count == 0) return 0;
    FILE* f = openRegularFile(filename, "r+b");
    if (!f) return -1;
    std::setvbuf(f, nullptr, _IONBF, 0);
    bool ok = restoreOriginals(g.originals, f, g.originals.count);
    if (ok && fsync(fileno(f)) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (ok) clearOriginals(g.originals);
    return ok ? 0 : -1;
}
