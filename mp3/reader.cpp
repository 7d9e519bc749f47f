// The MP3 stream reader: window refills, ID3v2 skipping, frame search.
#include "mp3/reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/report.h"
#include "mp3/infoframe.h"

namespace {

// Sampling rate in kHz by version bits and sampling index (ISO/IEC 11172-3
// and 13818-3 header tables, MPEG-2.5 extension in row 0).
constexpr double frequency[4][4] = {
    {11.025, 12.0, 8.0, 1.0},
    {1.0, 1.0, 1.0, 1.0},
    {22.05, 24.0, 16.0, 1.0},
    {44.1, 48.0, 32.0, 1.0},
};

// Layer III bitrate in kbit/s by version bits and bitrate index.
constexpr double bitrate[4][16] = {
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 1},
    {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 1},
};
static_assert(sizeof frequency / sizeof frequency[0][0] == 16);
static_assert(sizeof bitrate / sizeof bitrate[0][0] == 64);

}  // namespace

int32_t Mp3Reader::remainingInWindow() const {
    const Mp3Reader& s = *this;
    return s.inbuffer - static_cast<int32_t>(s.wrdpntr - s.buffer);
}

void Mp3Reader::buildFrameSizes(int versionBits, int freqIndex) {
    const double spf = versionBits == 3 ? 1152.0 : 576.0;
    for (int i = 0; i < 16; ++i) {
        const double bytes = std::floor(std::floor(spf * bitrate[versionBits][i] / frequency[versionBits][freqIndex]) * 0.125);
        arrbytesinframe[i] = static_cast<int32_t>(bytes);
    }
}

namespace {

// allowFree: a Layer III header with bitrate index 0 (free format) is a candidate too.
bool candidateHeader(const unsigned char* p, bool allowFree) {
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 && (p[2] & 0xF0) != 0xF0 &&
           ((p[2] & 0xF0) != 0x00 || (allowFree && (p[1] & 0x06) == 0x02)) && (p[2] & 0x0C) != 0x0C;
}

// Frames that must follow a free-format header, each right after the one
// before, before the header counts as the start of a stream.
constexpr int FREE_CHAIN_FRAMES = 8;

// A header of the free-format stream whose first header is `first`: the same
// version, layer, protection, bitrate index (0) and sampling rate.
bool sameFreeStream(const unsigned char* first, const unsigned char* p) {
    return p[0] == 0xFF && p[1] == first[1] && (p[2] & 0xFC) == (first[2] & 0xFC);
}

// The frame length without padding of the free-format stream whose first
// header is at p, with the window holding `avail` bytes of audio from p on:
// the smallest distance to a header of the same stream from which the
// headers follow one another for FREE_CHAIN_FRAMES frames, or up to where
// the audio ends (a last frame may be cut short). 0 when there is none;
// `seen` then tells whether another header of the stream was met at all.
int32_t findFreeFrameBytes(const unsigned char* p, int64_t avail, bool& seen) {
    const int32_t pad0 = (p[2] >> 1) & 1;
    const int32_t least = 4 + ((p[1] & 1) ? 0 : 2) + sideInfoLength(p);
    seen = false;
    for (int32_t n = least; n <= FREE_HEADER_SEARCH_BYTES; ++n) {
        int64_t q = n + pad0;
        if (avail - q < 4) break;
        if (!sameFreeStream(p, p + q)) continue;
        seen = true;
        bool chained = true;
        for (int k = 0; k < FREE_CHAIN_FRAMES && avail - q >= 4; ++k) {
            if (!sameFreeStream(p, p + q)) {
                chained = false;
                break;
            }
            q += n + ((p[q + 2] >> 1) & 1);
        }
        if (chained) return n;
    }
    return 0;
}

}  // namespace

// The end of the bytes in the window that belong to the audio.
const unsigned char* Mp3Reader::audioEndInWindow() const {
    const Mp3Reader& s = *this;
    const unsigned char* end = s.buffer + s.inbuffer;
    const uint64_t endOffset = windowFileOffset(end);
    if (s.audioEnd < endOffset) {
        const uint64_t over = endOffset - s.audioEnd;
        end = over >= static_cast<uint64_t>(s.inbuffer) ? s.buffer : end - over;
    }
    return end;
}

// Refills when fewer than 4 bytes remain at wrdpntr; false when nothing more can be read.
bool Mp3Reader::ensureFourBytes(uint32_t& ok) {
    Mp3Reader& s = *this;
    if (remainingInWindow() >= 4) return true;
    ok = fillBuffer(remainingInWindow());
    s.wrdpntr = s.buffer;
    return ok != 0;
}

size_t Mp3Reader::writeOut(const unsigned char* data, size_t n) {
    if (n == 0) return 0;
    size_t skipped = 0;
    if (copyHead) {
        if (copied_ == 0 && std::fwrite(copyHead->data(), 1, copyHead->size(), outf) != copyHead->size()) return 0;
        if (copied_ < copyHeadReplaces)
            skipped = static_cast<size_t>(std::min<uint64_t>(n, copyHeadReplaces - copied_));
    }
    copied_ += n;
    if (skipped == n) return n;
    return std::fwrite(data + skipped, 1, n - skipped, outf) == n - skipped ? n : 0;
}

Mp3Reader::Mp3Reader(Report& r)
    : report(r),
      window(static_cast<unsigned char*>(::operator new[](BUFFERSIZE, std::align_val_t(WINDOW_ALIGNMENT)))),
      buffer(window.get()) {
    wrdpntr = buffer;
    curframe = buffer;
}

void Mp3Reader::start(FILE* f, uint32_t audioEnd, bool reckless) {
    Mp3Reader& s = *this;
    s.inf = f;
    s.copied_ = 0;
    s.inbuffer = 0;
    s.filepos = 0;
    s.bitidx = 0;
    s.wrdpntr = s.buffer;
    s.curframe = s.buffer;
    s.LayerSet = reckless;
    s.BadLayer = 0;
    s.audioEnd = audioEnd;
    s.bitOverrun = 0;
    s.readFailed = 0;
    s.freeFrameBytes = 0;
    s.freeStreamBroken = 0;
    s.freeStreamRefused = 0;
}

uint32_t Mp3Reader::windowFileOffset(const unsigned char* p) const {
    const Mp3Reader& s = *this;
    return s.filepos - static_cast<uint32_t>(s.inbuffer) + static_cast<uint32_t>(p - s.buffer);
}

uint32_t Mp3Reader::fillBuffer(int32_t savelastbytes) {
    Mp3Reader& s = *this;
    int64_t skip = 0, keep = 0;
    if (savelastbytes < 0)
        skip = -static_cast<int64_t>(savelastbytes);
    else
        keep = std::min<int64_t>(savelastbytes, s.inbuffer);
    const bool copying = s.NowWriting && s.outf;

    if (copying) {
        const size_t n = static_cast<size_t>(s.inbuffer - keep);
        if (writeOut(s.buffer, n) != n) return 0;
    }
    if (keep > 0) std::memmove(s.buffer, s.buffer + (s.inbuffer - keep), static_cast<size_t>(keep));
    s.inbuffer = static_cast<int32_t>(keep);

    while (skip > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(skip, BUFFERSIZE));
        const size_t got = s.inf ? std::fread(s.buffer, 1, n, s.inf) : 0;
        if (s.inf && std::ferror(s.inf)) s.readFailed = 1;
        // What did arrive still belongs in the copy, so that a copy stays whole.
        if (copying && writeOut(s.buffer, got) != got) return 0;
        s.filepos += static_cast<uint32_t>(got);
        if (got < n) return 0;
        skip -= static_cast<int64_t>(n);
    }

    const size_t want = static_cast<size_t>(BUFFERSIZE - keep);
    const size_t count = s.inf ? std::fread(s.buffer + keep, 1, want, s.inf) : 0;
    if (s.inf && std::ferror(s.inf)) s.readFailed = 1;
    s.inbuffer = static_cast<int32_t>(keep + static_cast<int64_t>(count));
    s.filepos += static_cast<uint32_t>(count);
    return static_cast<uint32_t>(count);
}

void Mp3Reader::skipBits(int nbits) {
    Mp3Reader& s = *this;
    const int64_t t = static_cast<int64_t>(s.bitidx) + nbits;
    int64_t off = (s.wrdpntr - s.buffer) + t / 8;
    if (off > BUFFERSIZE) {
        off = BUFFERSIZE;
        s.bitOverrun = 1;
    }
    s.wrdpntr = s.buffer + off;
    s.bitidx = static_cast<uint32_t>(t % 8);
}

uint8_t Mp3Reader::peek8Bits() {
    Mp3Reader& s = *this;
    const int64_t off = s.wrdpntr - s.buffer;
    auto byteAt = [&](int64_t k) -> unsigned {
        if (k < 0 || k >= s.inbuffer) {
            s.bitOverrun = 1;
            return 0;
        }
        return s.buffer[k];
    };
    const unsigned v = (byteAt(off) << 8) | byteAt(off + 1);
    return static_cast<uint8_t>(v >> (8 - s.bitidx));
}

uint32_t Mp3Reader::skipID3v2() {
    Mp3Reader& s = *this;
    const int64_t off = s.wrdpntr - s.buffer;
    if (off + 10 > s.inbuffer) return 1;
    const unsigned char* p = s.wrdpntr;
    if (!(p[0] == 'I' && p[1] == 'D' && p[2] == '3' && p[3] != 0xFF && p[4] != 0xFF)) return 1;
    // The size bytes are synchsafe; their top bits are taken as they are.
    const int64_t size = static_cast<int64_t>(p[9]) + (static_cast<int64_t>(p[8]) << 7) +
                         (static_cast<int64_t>(p[7]) << 14) + (static_cast<int64_t>(p[6]) << 21);
    const int64_t end = off + 10 + size;
    if (end + 4 <= s.inbuffer) {
        s.wrdpntr = s.buffer + end;
        return 1;
    }
    const uint32_t r = fillBuffer(static_cast<int32_t>(s.inbuffer - end));
    s.wrdpntr = s.buffer;
    // A tag that runs past the end of the file leaves nothing to search.
    if (r == 0) s.inbuffer = 0;
    return r;
}

int32_t Mp3Reader::frameLength(const unsigned char* p) const {
    const int index = p[2] >> 4;
    const int32_t base = index == 0 ? freeFrameBytes : arrbytesinframe[index];
    return base + ((p[2] >> 1) & 1);
}

Mp3Reader::FirstFrame Mp3Reader::findFirstFrame(uint32_t* audioStart) {
    if (fillBuffer(0) == 0) return FirstFrame::EmptyFile;
    wrdpntr = buffer;
    skipID3v2();
    if (audioStart) *audioStart = windowFileOffset(wrdpntr);
    if (frameSearch(1) == 0) return FirstFrame::NoFrame;
    LayerSet = 1;
    return FirstFrame::Found;
}

bool Mp3Reader::passInformationFrame() {
    if (!isInformationFrame(curframe)) return true;
    return nextFrame(curframe, frameLength(curframe));
}

double frameRateKHz(const unsigned char* p) { return frequency[(p[1] >> 3) & 3][(p[2] >> 2) & 3]; }

int sideInfoLength(const unsigned char* p) {
    const bool mono = (p[3] & 0xC0) == 0xC0;
    if (p[1] & 0x08) return mono ? 17 : 32;
    return mono ? 9 : 17;
}

bool Mp3Reader::isInformationFrame(const unsigned char* p) const {
    const Mp3Reader& s = *this;
    const int64_t off = p - s.buffer;
    auto tagAt = [&](int pos) {
        if (pos + 4 > frameLength(p) || off + pos + 4 > s.inbuffer) return false;
        return std::memcmp(p + pos, "Xing", 4) == 0 || std::memcmp(p + pos, "Info", 4) == 0;
    };
    const int pos = 4 + sideInfoLength(p);
    // Encoders place the tag either after the CRC or, ignoring it, where it
    // would be without one; both frames carry no audio.
    return tagAt((p[1] & 1) ? pos : pos + 2) || (!(p[1] & 1) && tagAt(pos));
}

bool Mp3Reader::encoderDelays(const unsigned char* p, uint32_t& frames, int& delay, int& padding) const {
    const int64_t limit = std::min<int64_t>(frameLength(p), inbuffer - (p - buffer));
    int64_t tag = 0;
    uint32_t flags = 0;
    if (!findInfoTag(p, limit, tag, flags) || !(flags & 1) || tag + 12 > limit) return false;
    const int64_t ext = findInfoExtension(p, limit, tag, flags, 24);
    if (ext < 0) return false;
    frames = uint32_t(p[tag + 8]) << 24 | uint32_t(p[tag + 9]) << 16 | uint32_t(p[tag + 10]) << 8 | p[tag + 11];
    const unsigned char* d = p + ext + 21;
    delay = int(d[0]) << 4 | d[1] >> 4;
    padding = (int(d[1]) & 0x0F) << 8 | d[2];
    return true;
}

namespace {

// Bytes the window must hold from a free-format header on to test its chain.
constexpr int32_t FREE_CHAIN_SPAN = (FREE_CHAIN_FRAMES + 1) * (FREE_HEADER_SEARCH_BYTES + 1) + 4;

}  // namespace

// At a free-format header during the search for the first frame: brings the
// frames that must follow into the window and fixes the stream's frame
// length. A header followed by another of the same stream whose frames
// cannot be walked exactly is a stream all the same: the search gives up
// there, rather than take a false header inside its audio for a frame.
Mp3Reader::FreeStart Mp3Reader::startFreeStream() {
    Mp3Reader& s = *this;
    if (remainingInWindow() < FREE_CHAIN_SPAN) {
        fillBuffer(remainingInWindow());
        s.wrdpntr = s.buffer;
    }
    const unsigned char* p = s.wrdpntr;
    if (remainingInWindow() < 4) return FreeStart::NoStream;
    bool seen = false;
    const int32_t n = findFreeFrameBytes(p, audioEndInWindow() - p, seen);
    if (n > MAX_FREE_FRAME_BYTES || (n == 0 && seen)) {
        s.freeStreamRefused = 1;
        return FreeStart::Refused;
    }
    if (n == 0) return FreeStart::NoStream;
    s.freeFrameBytes = n;
    s.freeHeader[0] = p[0];
    s.freeHeader[1] = p[1];
    s.freeHeader[2] = static_cast<unsigned char>(p[2] & 0xFC);
    s.startmpegver = p[1] & 0x18;
    s.startfreq = p[2] & 0x0C;
    buildFrameSizes(s.startmpegver >> 3, s.startfreq >> 2);
    return FreeStart::Found;
}

// The frame after the current one in a free-format stream: a header of the
// stream right where the last frame ended, or none. Nothing is searched for:
// a false header inside the audio data could be taken for a frame.
uint32_t Mp3Reader::nextFreeFrame() {
    Mp3Reader& s = *this;
    uint32_t ok = 1;
    if (!ensureFourBytes(ok)) return 0;
    unsigned char* p = s.wrdpntr;
    if (windowFileOffset(p) >= s.audioEnd) return 0;
    if (!sameFreeStream(s.freeHeader, p)) {
        s.freeStreamBroken = 1;
        return 0;
    }
    const int32_t len = frameLength(p);
    if (remainingInWindow() < len) {
        ok = fillBuffer(remainingInWindow());
        p = s.wrdpntr = s.buffer;
    }
    // A last frame cut short by the end of the file or by the trailing tags is dropped.
    if (remainingInWindow() < len) return 0;
    if (static_cast<uint64_t>(windowFileOffset(p)) + static_cast<uint64_t>(len) > s.audioEnd) return 0;
    s.bitidx = 0;
    s.curframe = p;
    return ok;
}

namespace {

// Files of other audio formats can hold byte runs that pass for Layer III
// headers (16-bit PCM of a steady tone does), and walking them as frames
// would "change" their samples. One that starts with another container's
// signature holds no MP3 stream; a WAVE file holds one only when its format
// is MPEG audio.
bool foreignContainer(const unsigned char* p, int64_t n) {
    auto is = [&](size_t at, const char* sig) { return n >= int64_t(at + 4) && std::memcmp(p + at, sig, 4) == 0; };
    if ((is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE")) {
        for (int64_t at = 12; at + 8 <= n;) {
            const uint32_t size = uint32_t(p[at + 4]) | uint32_t(p[at + 5]) << 8 | uint32_t(p[at + 6]) << 16 |
                                  uint32_t(p[at + 7]) << 24;
            if (std::memcmp(p + at, "fmt ", 4) == 0) {
                if (at + 10 > n) return true;
                const unsigned tag = unsigned(p[at + 8]) | unsigned(p[at + 9]) << 8;
                return tag != 0x0055 && tag != 0x0050;  // MPEG Layer III, MPEG audio
            }
            at += 8 + int64_t(size) + (size & 1);
        }
        return true;
    }
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return true;
    for (const char* sig : {"RIFF", "fLaC", "OggS", "wvpk", "MAC ", ".snd", "caff", "#!AM"})
        if (is(0, sig)) return true;
    return false;
}

}  // namespace

uint32_t Mp3Reader::frameSearch(int startup) {
    Mp3Reader& s = *this;
    if (startup && windowFileOffset(s.buffer) == 0 && foreignContainer(s.buffer, s.inbuffer)) return 0;
    if (startup) {
        s.freeFrameBytes = 0;
        s.freeStreamBroken = 0;
        s.freeStreamRefused = 0;
    } else if (s.freeFrameBytes > 0) {
        return nextFreeFrame();
    }
    uint32_t ok = 1;
    if (!ensureFourBytes(ok)) return 0;

    for (;;) {
        bool accepted = false;
        while (!accepted) {
            unsigned char* p = s.wrdpntr;
            if (windowFileOffset(p) >= s.audioEnd) return 0;
            if (candidateHeader(p, startup != 0)) {
                const int layer = p[1] & 0x06;
                if (layer == 0x02) {
                    if (startup && (p[2] & 0xF0) == 0) {
                        const FreeStart f = startFreeStream();
                        if (f == FreeStart::Refused) return 0;
                        if (f == FreeStart::Found)
                            accepted = true;
                        else
                            ++s.wrdpntr;
                    } else if (startup) {
                        s.startmpegver = p[1] & 0x18;
                        s.startfreq = p[2] & 0x0C;
                        buildFrameSizes(s.startmpegver >> 3, s.startfreq >> 2);
                        accepted = true;
                    } else if ((p[1] & 0x18) == s.startmpegver && (p[2] & 0x0C) == s.startfreq) {
                        accepted = true;
                    } else {
                        ++s.wrdpntr;
                    }
                } else if (s.LayerSet) {
                    ++s.wrdpntr;
                } else if (layer == 0x04 || layer == 0x06) {
                    s.BadLayer = 1;
                    report.error(s.curfilename + (layer == 0x04 ? " is an MPEG Layer II file, not a layer III file\n"
                                                                : " is an MPEG Layer I file, not a layer III file\n"));
                    return 0;
                } else {
                    ++s.wrdpntr;
                }
            } else {
                ++s.wrdpntr;
            }
            if (!ensureFourBytes(ok)) return 0;
        }

        unsigned char* p = s.wrdpntr;
        const int32_t len = frameLength(p);
        if (remainingInWindow() < len) {
            ok = fillBuffer(remainingInWindow());
            p = s.wrdpntr = s.buffer;
        }
        // A frame cut short by the end of the file is dropped.
        if (remainingInWindow() < len) return 0;
        // A header whose frame would run into the trailing tags is no frame
        // (nor is one read before any first frame fixed the sizes).
        if (len <= 4 || static_cast<uint64_t>(windowFileOffset(p)) + static_cast<uint64_t>(len) > s.audioEnd) {
            s.freeFrameBytes = 0;
            ++s.wrdpntr;
            if (!ensureFourBytes(ok)) return 0;
            continue;
        }
        s.bitidx = 0;
        s.curframe = p;
        return ok;
    }
}
