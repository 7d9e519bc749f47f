// Gain changes and analysis of AAC tracks, checked against ffmpeg's decoder
// and metaflac's loudness figure.
#include <sys/stat.h>

#include <algorithm>

#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "aac_test_util.h"
#include "analysis/gain_analysis.h"
#include "cli/runtime/settings.h"

using namespace aactest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Tells what the engine reports as the program does.
StdioReport stdio;

// Fixture for the tests that open and change a file: run settings are reset before each test, and
// files to be changed are first copied into the fixture's own directory, because a change rewrites
// the file at its path.
class AacChange : public testing::Test {
protected:
    void SetUp() override {
        resetRunSettings();
    }

    // Records a failure and hands back whatever the engine left in gh, which may be null. The
    // caller owns the handle and must pass it to aac_close.
    GainData* open(const std::string& path) {
        GainData* gh = nullptr;
        EXPECT_EQ(aac_open(path.c_str(), 0, stdio, &gh), 0);
        EXPECT_NE(gh, nullptr);
        return gh;
    }
    // One session: open, change, close. The change's result.
    int change(const std::string& path, int left, int right) {
        GainData* gh = open(path);
        // -100 differs from the results the tests look for (0, -1 and 12), so a failed open can't
        // pass as an expected refusal.
        if (!gh) return -100;
        const int r = aac_modify_gain(gh, left, right, nullptr);
        // Closed before returning, so callers decode or compare the file with no session open on
        // it.
        aac_close(gh);
        return r;
    }

    TempDir dir;
};

// Every decoded value of channel c of `after` is that of `before` times factor[c].
void expectScaled(const std::vector<float>& before, const std::vector<float>& after, int channels,
                  const std::vector<double>& factor, bool exact) {
    // These assertions leave only this helper; the calling test carries on. Equal sizes keep
    // after[i] in range, and the check for empty input stops a comparison of nothing from passing.
    ASSERT_EQ(before.size(), after.size());
    ASSERT_FALSE(before.empty());
    size_t bad = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        // Samples are interleaved, so the index modulo the channel count picks the factor: in
        // stereo, value 7 belongs to channel 1.
        const double want = double(before[i]) * factor[i % size_t(channels)];
        // The small constant covers values near zero, where a relative margin alone would vanish.
        // For want = 0.5 the tolerance is 0.000001 + 0.00001 = 0.000011.
        const double tol = exact ? 0.0 : 1e-6 + 2e-5 * std::fabs(want);
        // The increment runs only for a value out of tolerance. The first five are printed, the
        // rest are just counted, and the final check on the count fails the test once.
        if (std::fabs(double(after[i]) - want) > tol && bad++ < 5)
            ADD_FAILURE() << "value " << i << ": " << after[i] << ", expected " << want;
    }
    EXPECT_EQ(bad, 0u);
}

struct ScaleCase {
    M4aSpec spec;
    int left, right;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ScaleCase.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << describe(c.spec) << " " << c.left << "/" << c.right; }

class AacChangeScale : public AacChange, public testing::WithParamInterface<ScaleCase> {};

TEST_P(AacChangeScale, DecodedAudioScalesByTheStepsAndTheUndoRestoresIt) {
    const ScaleCase& c = GetParam();
    const std::string path = copyOf(cachedM4a(c.spec), dir.file("x.m4a"));
    const auto original = decode(path);
    const int ch = c.spec.channels;

    ASSERT_EQ(change(path, c.left, c.right), 0);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    // One step is a quarter of a doubling: 4 steps give a factor of 2, -4 give 0.5 and -3 about
    // 0.595. Every channel starts with the left value; only stereo takes a separate right one, so
    // the mono case 4/0 expects 2 throughout.
    std::vector<double> factor(size_t(ch), std::pow(2.0, c.left / 4.0));
    if (ch == 2) factor[1] = std::pow(2.0, c.right / 4.0);
    // The remainder of a negative multiple of 4 is also 0, so -4 counts as a halving. Multiplying
    // by a power of two changes just the exponent of a float, which is why such cases can be
    // compared without tolerance.
    const bool doubling = c.left % 4 == 0 && c.right % 4 == 0;
    // Main profile prediction rounds its state and switches on levels, so only
    // whole doublings scale, and those to float precision.
    if (c.spec.profile != "main" || doubling)
        expectScaled(original, decode(path), ch, factor, doubling && c.spec.profile != "main");

    // Steps are whole numbers, so adding the negated ones brings back the same stored values, and
    // the decode must match bit for bit, for main profile too.
    ASSERT_EQ(change(path, -c.left, -c.right), 0);
    EXPECT_EQ(decode(path), original);
    EXPECT_EQ(runStatus.gSuccess, 1);
}

M4aSpec spec(const char* profile, int channels, int rate) {
    M4aSpec s;
    s.profile = profile;
    s.channels = channels;
    s.rate = rate;
    if (channels == 6) s.level = 0.1;
    return s;
}

// Mid/side and intensity stereo mix the two coded channels into left and
// right, so different changes per channel scale each side only without them.
M4aSpec separate(M4aSpec s) {
    s.separate = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, AacChangeScale,
    testing::Values(ScaleCase{spec("lc", 2, 44100), 4, 4}, ScaleCase{spec("lc", 2, 44100), -3, -3},
                    ScaleCase{spec("main", 2, 48000), 4, 4}, ScaleCase{spec("main", 1, 32000), -2, -2},
                    ScaleCase{spec("ltp", 1, 22050), 2, 2}, ScaleCase{spec("ltp", 2, 44100), -4, -4},
                    ScaleCase{separate(spec("lc", 2, 24000)), 2, -1}, ScaleCase{spec("lc", 1, 32000), 4, 0},
                    ScaleCase{spec("lc", 6, 44100), 1, 1}, ScaleCase{spec("lc", 6, 48000), 4, 4}),
    [](const testing::TestParamInfo<ScaleCase>& i) {
        // The index keeps the test names unique, since the first two cases share one spec and
        // differ only in their steps.
        return describe(i.param.spec) + "_" + std::to_string(i.index);
    });

TEST_F(AacChange, ChangeKeepsTagsCoverAndPaddingInTheOptimisedLayout) {
    M4aSpec tagged;
    tagged.tagged = true;
    const std::string path = copyOf(cachedM4a(tagged), dir.file("t.m4a"));
    appendBox(path, "free", 1000);  // padding after the movie box
    const std::string basics = mutagenBasics(path);
    // Without this check, two dumps that both lack the tags would compare equal and prove nothing.
    ASSERT_NE(basics.find("A Title"), std::string::npos) << basics;
    ASSERT_EQ(change(path, 1, 1), 0);
    EXPECT_EQ(mutagenBasics(path), basics);
    EXPECT_EQ(typeList(path), "ftyp moov free mdat");
    // Index 2 is the free box: 1000 bytes of padding plus the 8-byte box header.
    EXPECT_EQ(topBoxes(path).at(2).size, 1008u);

    // Without padding of its own the rewrite has none either.
    const std::string plain = copyOf(cachedM4a(M4aSpec{}), dir.file("p.m4a"));
    ASSERT_EQ(typeList(plain), "ftyp free mdat moov");
    ASSERT_EQ(change(plain, -1, -1), 0);
    EXPECT_EQ(typeList(plain), "ftyp moov mdat");
}

TEST_F(AacChange, RefusedChangesWriteNothing) {
    const std::string path = copyOf(cachedM4a(M4aSpec{}), dir.file("w.m4a"));
    GainData* gh = open(path);
    uint8_t lo = 0, hi = 0;
    ASSERT_EQ(aac_compute_peak(gh, nullptr, &lo, &hi, nullptr), 0);
    aac_close(gh);
    // The cases below are worked out from the lowest and highest gain found in the file, so the
    // two must be real, distinct values.
    ASSERT_LT(lo, hi);
    ASSERT_GT(lo, 1);

    const auto bytes = bytesOf(path);
    // The stored gain must stay within 0 to 255. With lo = 100 and hi = 180, +76 would reach 256
    // and -101 would reach -1, so both are refused; +75 ends at 255 and -100 at 0, which are still
    // allowed.
    struct Case {
        int delta;
        bool refused;
    } cases[] = {{256 - hi, true}, {-(lo + 1), true}, {255 - hi, false}, {-lo, false}};
    const std::string orig = copyOf(path, dir.file("orig.m4a"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        // An accepted change rewrites the file, so each case starts again from the untouched copy;
        // otherwise lo and hi would no longer describe it.
        copyOf(orig, path);
        CaptureStderr();
        const int r = change(path, c.delta, c.delta);
        const std::string err = GetCapturedStderr();
        if (c.refused) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, "Error: Wrap while modifying gain.\n");
            EXPECT_EQ(bytesOf(path), bytes);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(err, "");
            EXPECT_NE(bytesOf(path), bytes);
        }
        EXPECT_EQ(tempFiles(dir.path()).size(), 0u);
    }

    const std::string surround = copyOf(cachedM4a(spec("lc", 6, 44100)), dir.file("s.m4a"));
    const auto sbytes = bytesOf(surround);
    CaptureStderr();
    EXPECT_EQ(change(surround, 1, 0), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Error: individual channel adjustments are only supported on\n2-channel (stereo) files.\n");
    EXPECT_EQ(bytesOf(surround), sbytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// The progress callback is a plain function without a context argument, so it records into this
// global, which each test clears before it counts.
std::vector<std::pair<uint32_t, uint32_t>> progressCalls;
int recordProgress(uint32_t percent, uint32_t bytes) {
    progressCalls.push_back({percent, bytes});
    return 1;
}

TEST_F(AacChange, OneWalkServesAnalysisAndChange) {
    const std::string path = copyOf(cachedM4a(M4aSpec{}), dir.file("o.m4a"));
    const auto original = decode(path);
    const uint32_t size = uint32_t(fs::file_size(path));
    GainData* gh = open(path);
    progressCalls.clear();
    double peak = 0;
    ASSERT_EQ(aac_compute_peak(gh, &peak, nullptr, nullptr, recordProgress), 0);
    ASSERT_FALSE(progressCalls.empty());
    EXPECT_EQ(progressCalls.back(), std::make_pair(100u, size));
    for (size_t i = 1; i < progressCalls.size(); ++i) EXPECT_GT(progressCalls[i].first, progressCalls[i - 1].first);
    float maxAbs = 0;
    for (float v : original) maxAbs = std::max(maxAbs, std::fabs(v));
    // The engine's peak is on the 16-bit scale, where a decoded 1.0 is 32768; a peak of 0.5 must
    // come out within 1 % of 16384.
    EXPECT_NEAR(peak, maxAbs * 32768.0, maxAbs * 32768.0 * 0.01);

    // The change reuses the located fields: no second walk.
    progressCalls.clear();
    ASSERT_EQ(aac_modify_gain(gh, 4, 4, recordProgress), 0);
    EXPECT_TRUE(progressCalls.empty());
    // A second change on the same open file finds nothing left to change.
    ASSERT_EQ(aac_modify_gain(gh, 4, 4, nullptr), 0);
    double again = 0;
    ASSERT_EQ(aac_compute_peak(gh, &again, nullptr, nullptr, nullptr), 0);
    // The file has been raised by now, yet the open session still returns the peak measured before
    // the change, exactly.
    EXPECT_EQ(again, peak) << "the analysis is handed out again";
    aac_close(gh);
    // A factor of 2 rather than 4 shows that the repeated change was not applied on top of the
    // first.
    expectScaled(original, decode(path), 2, {2.0, 2.0}, true);

    // A change that walked on its own is followed by a fresh analysis of the copy.
    gh = open(path);
    ASSERT_EQ(aac_modify_gain(gh, -4, -4, nullptr), 0);
    double lowered = 0;
    ASSERT_EQ(aac_compute_peak(gh, &lowered, nullptr, nullptr, nullptr), 0);
    // The file was at twice the level when opened, so a peak near the first one shows that the
    // analysis read the lowered copy.
    EXPECT_NEAR(lowered, peak, peak * 1e-6);
    aac_close(gh);
    EXPECT_EQ(decode(path), original);
}

TEST_F(AacChange, UnwalkableAccessUnitStopsTheWalkAndTheChange) {
    const std::string path = copyOf(cachedM4a(M4aSpec{}), dir.file("bad.m4a"));
    {
        // Access unit 5 becomes a lone END element: no channel element.
        MP4MetaFile f;
        f.Read(path.c_str());
        const uint64_t at = f.GetSampleFileOffset(f.FindTrackId(0, "soun"), 5);
        f.Close();
        auto d = bytesOf(path);
        // The top three bits of 0xE0 are 111, the element id of END.
        d.at(at) = 0xE0;
        writeBytes(path, d);
    }
    // Taken after the damage, so the comparison at the end detects writes by the engine alone.
    const auto bytes = bytesOf(path);
    const std::string expect = "Error: invalid file format " + path + ", code=12\n";

    GainData* gh = open(path);
    progressCalls.clear();
    double peak = -1;
    CaptureStderr();
    GainAnalysis analysis;
    LoudnessHistogram album;
    ASSERT_EQ(InitGainAnalysis(analysis, album, long(aac_get_sample_rate(gh))), 1);
    EXPECT_EQ(aac_compute_gain(gh, analysis, &peak, nullptr, nullptr, recordProgress), 12);
    EXPECT_EQ(GetCapturedStderr(), expect);
    ASSERT_FALSE(progressCalls.empty());
    EXPECT_LT(progressCalls.back().first, 100u) << "the walk ends at the bad unit";
    // The peak started at -1, so this shows that it is filled in even when the walk fails.
    EXPECT_GE(peak, 0.0);
    aac_close(gh);

    // A new session has no earlier walk to draw on, so the change itself must meet the bad unit,
    // and do so before writing.
    gh = open(path);
    CaptureStderr();
    EXPECT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 12);
    EXPECT_EQ(GetCapturedStderr(), expect);
    aac_close(gh);
    EXPECT_EQ(bytesOf(path), bytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

class AacChangeLoudness : public AacChange, public testing::WithParamInterface<M4aSpec> {};

TEST_P(AacChangeLoudness, TrackGainAgreesWithMetaflac) {
    const M4aSpec& s = GetParam();
    // The cached file is used without a copy, so this test must only analyse it: a change would
    // reach every other user of the cache.
    const std::string path = cachedM4a(s);
    GainData* gh = open(path);
    GainAnalysis analysis;
    LoudnessHistogram album;
    ASSERT_EQ(InitGainAnalysis(analysis, album, long(aac_get_sample_rate(gh))), 1);
    double peak = 0;
    ASSERT_EQ(aac_compute_gain(gh, analysis, &peak, nullptr, nullptr, nullptr), 0);
    const double ours = GetTitleGain(analysis, album);
    aac_close(gh);

    // The engine's decoder delivers nothing for the first access unit, so the
    // samples analysed are ffmpeg's untrimmed decode after its first 1024.
    auto all = decode(path, true);
    ASSERT_GT(all.size(), size_t(1024 * s.channels));
    // 1024 sample frames are 1024 values per channel: 2048 for stereo and 6144 for 5.1. The size
    // check before it keeps the end of the erased range inside the vector.
    all.erase(all.begin(), all.begin() + 1024 * s.channels);
    int outCh = 0;
    const auto samples = analysedChannels(all, s.channels, outCh);
    // Takes outCh, not the file's channel count, because analysedChannels may return fewer
    // channels than it was given.
    const double ref = metaflacGain(dir.path(), samples, outCh, s.rate);
    ASSERT_FALSE(std::isnan(ref)) << "metaflac failed";
    EXPECT_NEAR(ours, ref, 0.1);
}

M4aSpec tenSeconds(const char* profile, int channels, int rate) {
    M4aSpec s = spec(profile, channels, rate);
    s.seconds = 10;
    return s;
}

// The specs all differ, so describe alone gives unique test names; a repeated spec would need an
// index as well.
INSTANTIATE_TEST_SUITE_P(Files, AacChangeLoudness,
                         testing::Values(tenSeconds("lc", 2, 44100), tenSeconds("lc", 1, 22050),
                                         tenSeconds("main", 2, 48000), tenSeconds("ltp", 2, 32000),
                                         tenSeconds("lc", 6, 44100)),
                         [](const testing::TestParamInfo<M4aSpec>& i) { return describe(i.param); });

}  // namespace
