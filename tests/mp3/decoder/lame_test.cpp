// lame-made streams of every MPEG version and channel mode against ffmpeg's
// floating-point decoder, with the peak and global_gain trackers.
#include "lame_fixtures.h"

using namespace mp3test;

namespace {

class LameStreams : public ::testing::TestWithParam<LameCase> {};

// The same bytes go down two paths: decodeAll gives samples, peak and gain range, while an
// external decoder and a separate walk over the frame headers give the values to expect. Sample
// positions count interleaved values, so offsets per channel are multiplied by the channel count.
TEST_P(LameStreams, MatchesFfmpegAndTracksPeakAndGains) {
    if (!haveEncoders()) GTEST_SKIP() << "sox, lame or ffmpeg missing";
    const LameCase& c = GetParam();
    TempDir dir;
    std::string mp3 = makeLameFile(dir, c);
    ASSERT_FALSE(mp3.empty());
    Bytes data = readFile(mp3);
    std::vector<double> ff = c.lameOracle ? lameDecode(dir, mp3) : ffmpegDecode(dir, mp3);
    // Both oracle helpers return an empty vector when their command fails, so this stops before a
    // comparison with nothing.
    ASSERT_FALSE(ff.empty());

    Decoded d = decodeAll(data);
    EXPECT_EQ(d.err, 0);
    EXPECT_FALSE(d.doneMismatch);

    std::vector<FrameInfo> frames = walkFrames(data);
    ASSERT_FALSE(frames.empty());
    // A "Xing" frame is stepped over; an "Info" frame decodes as silence,
    // which ffmpeg does not output.
    size_t skip = 0;
    // Each starts at the far end of the range, so the first gain read replaces both.
    unsigned char minG = 255, maxG = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Gains of a skipped "Xing" frame must stay out of the range, but those of an "Info" frame
        // count because that frame is decoded.
        if (i == 0 && isXingFrame(data, frames[0])) continue;
        if (i == 0 && isInfoFrame(data, frames[0])) skip = (frames[0].lsf ? 576 : 1152) * frames[0].channels;
        for (int g : frameGains(data, frames[i])) {
            minG = std::min<unsigned char>(minG, static_cast<unsigned char>(g));
            maxG = std::max<unsigned char>(maxG, static_cast<unsigned char>(g));
        }
    }
    Diff diff;
    // For the 24 kHz stereo case the delay is 1105 * 2 = 2210 values, plus 576 * 2 = 1152 if an
    // "Info" frame leads, 3362 in all.
    if (c.lameOracle) {
        // A 16-bit oracle without the leading delay and the trailing padding.
        skip += kLameDecodeDelay * c.channels;
        diff = compare(d.samples, skip, ff, 0, true);
        EXPECT_EQ(diff.overlap, ff.size());
        EXPECT_LE(diff.maxAbs, 1.0);
    } else {
        // Nothing is trimmed from ffmpeg's output, so the lengths must agree exactly once the
        // "Info" silence is added.
        EXPECT_EQ(d.samples.size(), ff.size() + skip);
        diff = compare(d.samples, skip, ff, 0, false);
        EXPECT_EQ(diff.overlap, ff.size());
    }
    std::printf("[ lame     ] %-20s %zu samples  max %.3f  PSNR %.2f dB (against %s)\n", c.name, diff.overlap,
                diff.maxAbs, diff.psnr, c.lameOracle ? "lame --decode, 16-bit" : "ffmpeg float");
    EXPECT_GE(diff.psnr, 96.0);
    // On the 16-bit scale, this keeps a nearly silent decode from passing.
    EXPECT_GT(d.peak, 1000.0);
    EXPECT_EQ(d.peak, d.largestAbs);
    EXPECT_EQ(d.minGain, minG);
    EXPECT_EQ(d.maxGain, maxG);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lame, LameStreams, ::testing::ValuesIn(kLameCases),
                         [](const ::testing::TestParamInfo<LameCase>& info) { return std::string(info.param.name); });

// The tool writes 16-bit samples that are the rounded and clipped doubles of
// --f64, in any piece size, and reports peak and gain range.
TEST(Mp3decodeTool, SixteenBitIsRoundedF64) {
    if (!haveEncoders()) GTEST_SKIP() << "sox, lame or ffmpeg missing";
    std::string tool = std::string(QUELMOR_BUILD_DIR) + "/tools/mp3decode";
    ASSERT_TRUE(fileExists(tool)) << "build the mp3decode tool";
    TempDir dir;
    // Picked by position, a joint stereo CRC stream and a mono VBR one; reordering kLameCases
    // changes the choice.
    for (const LameCase& c : {kLameCases[2], kLameCases[6]}) {
        SCOPED_TRACE(c.name);
        std::string mp3 = makeLameFile(dir, c, 1.5);
        ASSERT_FALSE(mp3.empty());
        ASSERT_EQ(run("'" + tool + "' --f64 '" + mp3 + "' '" + dir / "o.f64" + "' 2>/dev/null"), 0);
        ASSERT_EQ(run("'" + tool + "' '" + mp3 + "' '" + dir / "o.s16" + "' 2>'" + dir / "err.txt" + "'"), 0);
        ASSERT_EQ(run("'" + tool + "' --chunk 1 '" + mp3 + "' '" + dir / "o1.s16" + "' 2>/dev/null"), 0);
        std::vector<double> f = readF64(dir / "o.f64");
        std::vector<int16_t> s = readPcm16(dir / "o.s16");
        ASSERT_EQ(f.size(), s.size());
        ASSERT_FALSE(f.empty());
        for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(s[i], toPcm16(f[i])) << i;
        EXPECT_EQ(readFile(dir / "o.s16"), readFile(dir / "o1.s16"));
        Decoded d = decodeAll(readFile(mp3));
        // Exact equality of doubles, with no tolerance.
        EXPECT_EQ(d.samples, f);
        char expect[128];
        // The text must match the tool's format to the last digit, but other messages may surround
        // it.
        std::snprintf(expect, sizeof expect, "peak %.6f global_gain %d..%d", d.peak, d.minGain, d.maxGain);
        Bytes err = readFile(dir / "err.txt");
        EXPECT_NE(std::string(err.begin(), err.end()).find(expect), std::string::npos);
    }
    EXPECT_NE(run("'" + tool + "' --chunk 0 a b 2>/dev/null"), 0);
    EXPECT_NE(run("'" + tool + "' only-one 2>/dev/null"), 0);
}

}  // namespace
