// Frame-level behaviour of decodeMP3: when a frame is decoded, stray and
// garbage bytes, information frames, CRCs, refused side information and
// decoder resets, and the output cursors and trackers.
#include <map>

#include "lame_fixtures.h"

using namespace mp3test;

namespace {

// Streams made once for the whole suite.
class DecoderEdges : public ::testing::Test {
protected:
    static TempDir* dir;
    static std::map<std::string, Bytes> files;

    static void SetUpTestSuite() {
        dir = new TempDir;
        if (!haveEncoders()) return;
        const LameCase cases[] = {
            {"stereo", 44100, 2, "-t -m j -b 128"},     {"mono", 44100, 1, "-t -m m -b 64"},
            {"lsf", 22050, 2, "-t -m j -b 64"},         {"tiny", 16000, 1, "-t -m m -b 8 --resample 16"},
            {"xing", 44100, 2, "-m j -V 2"},            {"info", 44100, 2, "-m j -b 128"},
            {"crc", 44100, 2, "-t -m j -b 128 -p"},
        };
        for (const LameCase& c : cases) {
            std::string f = makeLameFile(*dir, c, 2.0);
            if (!f.empty()) files[c.name] = readFile(f);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        files.clear();
    }
    void SetUp() override {
        if (!haveEncoders()) GTEST_SKIP() << "sox, lame or ffmpeg missing";
    }
    static const Bytes& file(const std::string& name) {
        static const Bytes none;
        auto it = files.find(name);
        return it == files.end() ? none : it->second;
    }
    static Bytes frameBytes(const Bytes& b, const FrameInfo& f) {
        return Bytes(b.begin() + static_cast<long>(f.offset), b.begin() + static_cast<long>(f.offset + f.length));
    }
};

TempDir* DecoderEdges::dir = nullptr;
std::map<std::string, Bytes> DecoderEdges::files;

// One decodeMP3 call with fresh cursors.
struct Call {
    int ret;
    int procSamp;
    int done;
    long leftAdvance, rightAdvance;
};

Float_t gLeft[1152], gRight[1152];
Float_t gPeak;
unsigned char gMax, gMin;

Call callDecoder(MPSTR& mp, const Bytes& in) {
    MP3DecoderOutput out;
    out.lSamp = gLeft;
    out.rSamp = gRight;
    out.maxSamp = &gPeak;
    out.maxGain = &gMax;
    out.minGain = &gMin;
    int done = -1;
    Bytes copy = in;
    int ret = decodeMP3(&mp, copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()), &done, out);
    return {ret, out.procSamp, done, out.lSamp - gLeft, out.rSamp - gRight};
}

void setBits(Bytes& b, size_t bitpos, int n, uint32_t v) {
    for (int i = 0; i < n; ++i, ++bitpos) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bitpos & 7));
        if ((v >> (n - 1 - i)) & 1)
            b[bitpos >> 3] |= mask;
        else
            b[bitpos >> 3] &= static_cast<uint8_t>(~mask);
    }
}

// Bit offset of a granule/channel's side information in an MPEG-1 stereo frame without CRC.
size_t granuleBits(const FrameInfo& f, int gr, int ch) { return (f.offset + 4) * 8 + 20 + (gr * 2 + ch) * 59; }

TEST_F(DecoderEdges, FirstFrameIsDecodedByTheSecondCall) {
    struct Case {
        const char* name;
        int perChannel, channels;
    };
    for (Case c : {Case{"stereo", 1152, 2}, Case{"mono", 1152, 1}, Case{"lsf", 576, 2}}) {
        SCOPED_TRACE(c.name);
        const Bytes& b = file(c.name);
        std::vector<FrameInfo> frames = walkFrames(b);
        ASSERT_GE(frames.size(), 3u);
        static MPSTR mp;
        InitMP3(&mp);
        Call first = callDecoder(mp, frameBytes(b, frames[0]));
        EXPECT_EQ(first.ret, MP3DEC_NEED_MORE);
        EXPECT_EQ(first.done, -1);
        EXPECT_EQ(mp.header_parsed, 1);
        Call second = callDecoder(mp, frameBytes(b, frames[1]));
        EXPECT_EQ(second.ret, MP3DEC_OK);
        EXPECT_EQ(second.procSamp, c.perChannel * c.channels);
        EXPECT_EQ(second.done, c.perChannel * c.channels * 2);
        EXPECT_EQ(second.leftAdvance, c.perChannel);
        EXPECT_EQ(second.rightAdvance, c.channels == 2 ? c.perChannel : 0);
        // A call without input finishes the frame that waits in the chain.
        Call last = callDecoder(mp, {});
        EXPECT_EQ(last.ret, MP3DEC_OK);
        EXPECT_EQ(callDecoder(mp, {}).ret, MP3DEC_NEED_MORE);
        ExitMP3(&mp);
    }
}

TEST_F(DecoderEdges, StrayByteInFrontDecodesTheFirstFrameAtOnce) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    static MPSTR mp;
    InitMP3(&mp);
    Bytes in = frameBytes(b, frames[0]);
    in.insert(in.begin(), 0x00);
    Call c = callDecoder(mp, in);
    EXPECT_EQ(c.ret, MP3DEC_OK);
    EXPECT_EQ(c.procSamp, 2304);
    ExitMP3(&mp);
}

TEST_F(DecoderEdges, FirstFrameShorterThanTheProbeWaits) {
    const Bytes& b = file("tiny");
    std::vector<FrameInfo> frames = walkFrames(b);
    ASSERT_GE(frames.size(), 3u);
    ASSERT_LT(frames[0].length, 48u);
    static MPSTR mp;
    InitMP3(&mp);
    EXPECT_EQ(callDecoder(mp, frameBytes(b, frames[0])).ret, MP3DEC_NEED_MORE);
    EXPECT_EQ(mp.header_parsed, 0);
    EXPECT_EQ(callDecoder(mp, frameBytes(b, frames[1])).ret, MP3DEC_NEED_MORE);
    EXPECT_EQ(mp.header_parsed, 1);
    Call c = callDecoder(mp, frameBytes(b, frames[2]));
    EXPECT_EQ(c.ret, MP3DEC_OK);
    EXPECT_EQ(c.procSamp, 576);
    ExitMP3(&mp);
}

TEST_F(DecoderEdges, FirstFrameReachingIntoMissingReservoirFailsAlone) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    size_t k = 1;
    while (k < frames.size() && b[frames[k].offset + 4] == 0) ++k;  // main_data_begin's top 8 bits
    ASSERT_LT(k + 5, frames.size());
    Bytes tail(b.begin() + static_cast<long>(frames[k].offset), b.end());
    Decoded d = decodeAll(tail, 1000);
    EXPECT_EQ(d.err, 1);
    EXPECT_EQ(d.ok, static_cast<int>(frames.size() - k) - 1);
    EXPECT_EQ(d.samples.size(), (frames.size() - k - 1) * 2304);
}

TEST_F(DecoderEdges, XingFrameIsSteppedOverAndInfoFrameDecoded) {
    {
        const Bytes& b = file("xing");
        std::vector<FrameInfo> frames = walkFrames(b);
        ASSERT_TRUE(isXingFrame(b, frames[0]));
        static MPSTR mp;
        InitMP3(&mp);
        EXPECT_EQ(callDecoder(mp, frameBytes(b, frames[0])).ret, MP3DEC_NEED_MORE);
        EXPECT_EQ(mp.vbr_header, 1);
        EXPECT_EQ(mp.bsize, 0);
        EXPECT_EQ(mp.header_parsed, 0);
        EXPECT_EQ(mp.num_frames, static_cast<int>(frames.size()) - 1);
        ExitMP3(&mp);
        Decoded d = decodeAll(b);
        EXPECT_EQ(d.ok, static_cast<int>(frames.size()) - 1);
    }
    {
        const Bytes& b = file("info");
        std::vector<FrameInfo> frames = walkFrames(b);
        ASSERT_TRUE(isInfoFrame(b, frames[0]));
        Decoded d = decodeAll(b);
        EXPECT_EQ(d.ok, static_cast<int>(frames.size()));
        for (size_t i = 0; i < 2304; ++i) ASSERT_EQ(d.samples[i], 0.0) << i;
    }
}

// Garbage, with Layer I and II headers in it, between two frames: the frames
// around it decode unchanged; only the frames whose reservoir reaches into the
// garbage and their neighbours in the filter banks differ.
TEST_F(DecoderEdges, GarbageBetweenFramesIsSkipped) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    ASSERT_GT(frames.size(), 20u);
    Decoded clean = decodeAll(b);
    const size_t at = frames[10].offset;
    Bytes garbage = {0x12, 0xff, 0xfd, 0x90, 0x44, 0xff, 0xff, 0xa0, 0x00};  // Layer II and I headers
    for (int i = 0; i < 90; ++i) garbage.push_back(static_cast<uint8_t>(i * 7 + 3));
    garbage.push_back(0xff);
    Bytes dirty = b;
    dirty.insert(dirty.begin() + static_cast<long>(at), garbage.begin(), garbage.end());
    Decoded d = decodeAll(dirty, 417);
    EXPECT_EQ(d.ok, clean.ok);
    ASSERT_GE(d.samples.size(), 14 * 2304u);
    for (size_t i = 0; i < 10 * 2304; ++i) ASSERT_EQ(d.samples[i], clean.samples[i]) << i;
    // The reservoir reaches at most 511 bytes back, and the filter banks one
    // granule further; a spoilt granule may shorten the output there.
    const size_t tail = clean.samples.size() - 14 * 2304;
    EXPECT_TRUE(std::equal(d.samples.end() - static_cast<long>(tail), d.samples.end(),
                           clean.samples.end() - static_cast<long>(tail)));
}

// A free-format frame (bitrate index 0) is as long as the distance to the
// next header: past the frame buffer, the decoder keeps what fits and has a
// line for the standard error stream, once; the stream goes on.
TEST_F(DecoderEdges, FreeFormatFrameLongerThanTheBufferIsReported) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    ASSERT_GT(frames.size(), 20u);
    Decoded clean = decodeAll(b, 0);
    EXPECT_EQ(clean.diagnostics, "");
    Bytes longFrame = b;
    longFrame[frames[10].offset + 2] &= 0x0f;
    longFrame.insert(longFrame.begin() + static_cast<long>(frames[11].offset), 2000, 0);
    Decoded d = decodeAll(longFrame, 0);
    EXPECT_EQ(d.diagnostics, "fatal error.  MAXFRAMESIZE not large enough.\n");
    ASSERT_GE(d.samples.size(), 14 * 2304u);
    for (size_t i = 0; i < 10 * 2304; ++i) ASSERT_EQ(d.samples[i], clean.samples[i]) << i;
    const size_t tail = clean.samples.size() - 14 * 2304;
    EXPECT_TRUE(std::equal(d.samples.end() - static_cast<long>(tail), d.samples.end(),
                           clean.samples.end() - static_cast<long>(tail)));
}

TEST_F(DecoderEdges, CrcBytesAreSkippedNotChecked) {
    const Bytes& b = file("crc");
    std::vector<FrameInfo> frames = walkFrames(b);
    ASSERT_TRUE(frames[0].crc);
    Bytes broken = b;
    for (const FrameInfo& f : frames) {
        broken[f.offset + 4] ^= 0x5a;
        broken[f.offset + 5] ^= 0xa5;
    }
    Decoded d = decodeAll(b), e = decodeAll(broken);
    EXPECT_EQ(d.ok, static_cast<int>(frames.size()));
    EXPECT_EQ(e.samples, d.samples);
    EXPECT_EQ(e.minGain, d.minGain);
    EXPECT_EQ(e.maxGain, d.maxGain);
}

// Refused side information: the gains read before the refusal count, the
// decoder starts over, and what follows decodes as a fresh stream would.
TEST_F(DecoderEdges, InvalidSideInformationResetsTheDecoder) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    ASSERT_GT(frames.size(), 30u);
    struct Case {
        const char* what;
        size_t bit;
        int n;
        uint32_t v;
    };
    const FrameInfo& f = frames[12];
    for (Case c : {Case{"big_values 289", granuleBits(f, 1, 0) + 12, 9, 289},
                   Case{"window switching with block type 0", granuleBits(f, 1, 0) + 12 + 9 + 8 + 4, 3, 4}}) {
        SCOPED_TRACE(c.what);
        Bytes bad = b;
        setBits(bad, granuleBits(f, 0, 1) + 12 + 9, 8, 7);  // a gain below every other one
        setBits(bad, c.bit, c.n, c.v);
        Decoded d = decodeAll(bad, 0);
        EXPECT_EQ(d.err, 1);
        EXPECT_EQ(d.minGain, 7);
        // Everything buffered is dropped with the reset; here that is the rest
        // of the stream, which a call with new input then decodes afresh.
        static MPSTR mp;
        InitMP3(&mp);
        int errors = 0;
        std::vector<double> after;
        auto take = [&](const Call& r) {
            if (r.ret == MP3DEC_ERR && ++errors == 1) {
                EXPECT_EQ(mp.fsizeold, -1);
                EXPECT_EQ(mp.bsize, 0);
                EXPECT_EQ(mp.head, nullptr);
            } else if (r.ret == MP3DEC_OK && errors > 0) {
                for (int k = 0; k < r.procSamp / 2; ++k) {
                    after.push_back(gLeft[k]);
                    after.push_back(gRight[k]);
                }
            }
        };
        for (size_t i = 0; i < frames.size(); ++i) take(callDecoder(mp, frameBytes(bad, frames[i])));
        take(callDecoder(mp, {}));
        ExitMP3(&mp);
        EXPECT_GE(errors, 1);
        // The frame after the refused one was dropped with the chain; the
        // next one starts a new stream with empty filter banks.
        Bytes rest(b.begin() + static_cast<long>(frames[14].offset), b.end());
        Decoded fresh = decodeAll(rest, 0);
        EXPECT_FALSE(after.empty());
        EXPECT_EQ(after, fresh.samples);
    }
}

TEST_F(DecoderEdges, BadHuffmanDataInSecondGranuleKeepsTheFirst) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    Bytes bad = b;
    const FrameInfo& f = frames[8];
    // A part2_3_length far too short for the granule's big values.
    setBits(bad, granuleBits(f, 1, 0), 12, 3);
    static MPSTR mp;
    InitMP3(&mp);
    std::vector<Call> calls;
    for (size_t i = 0; i <= 9; ++i) calls.push_back(callDecoder(mp, frameBytes(bad, frames[i])));
    ExitMP3(&mp);
    EXPECT_EQ(calls[9].ret, MP3DEC_OK);  // decodes frame 8
    EXPECT_EQ(calls[9].procSamp, 1152);
    EXPECT_EQ(calls[9].leftAdvance, 576);
    EXPECT_EQ(calls[9].rightAdvance, 576);
    EXPECT_EQ(calls[8].procSamp, 2304);
}

TEST_F(DecoderEdges, PeakOnlyStoresNothingButTracksThePeak) {
    const Bytes& b = file("stereo");
    Decoded normal = decodeAll(b);
    Decoded peakOnly = decodeAll(b, 4096, true);
    EXPECT_FALSE(peakOnly.doneMismatch);
    EXPECT_EQ(peakOnly.ok, normal.ok);
    EXPECT_TRUE(peakOnly.samples.empty());
    EXPECT_EQ(peakOnly.peak, normal.peak);
    EXPECT_EQ(normal.peak, normal.largestAbs);
    EXPECT_EQ(peakOnly.minGain, normal.minGain);
    EXPECT_EQ(peakOnly.maxGain, normal.maxGain);
}

TEST_F(DecoderEdges, PeakIsNeverLoweredAndNeverClipped) {
    const Bytes& b = file("stereo");
    std::vector<FrameInfo> frames = walkFrames(b);
    static MPSTR mp;
    InitMP3(&mp);
    gPeak = 1e9;
    gMax = 0;
    gMin = 255;
    for (size_t i = 0; i < 6; ++i) callDecoder(mp, frameBytes(b, frames[i]));
    EXPECT_EQ(gPeak, 1e9);
    ExitMP3(&mp);

    // A 0 dB sine whose reconstruction overshoots full scale.
    std::string sine = vectorsDir() + "/l3-sin1k0db.bit";
    if (!fileExists(sine)) GTEST_SKIP() << "conformance vectors not present";
    Bytes sb = readFile(sine);
    sb.erase(sb.begin(), sb.begin() + 633);
    Decoded d = decodeAll(sb);
    EXPECT_GT(d.largestAbs, 32768.0);
    EXPECT_EQ(d.peak, d.largestAbs);
}

}  // namespace
