// The MP3 engine as a caller holds it: messages reach the caller's report
// only, and the measuring walk hands out what the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/report.h"
#include "mp3/measure.h"
#include "mp3_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// What the walk told the loudness analysis.
struct CountingLoudness : Mp3Loudness {
    std::vector<double> rates;
    size_t frames = 0;
    size_t samplesPerChannel = 0;
    void rate(double kHz) override { rates.push_back(kHz); }
    void samples(const Float_t*, const Float_t*, size_t count, int) override {
        ++frames;
        samplesPerChannel += count;
    }
};

struct Measured {
    bool found = false;
    Float_t peak = 0.0;
    uint8_t maxGain = 0, minGain = 255;
};

Measured measure(Mp3File& engine, const std::string& path, Mp3MeasureRequest what) {
    Measured m;
    engine.open(path.c_str());
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return m;
    Mp3Measure decoder;
    m.found = decoder.start(engine, f, false);
    if (m.found) decoder.walk(engine, what, Mp3Levels{&m.peak, &m.maxGain, &m.minGain});
    std::fclose(f);
    return m;
}

// A file that cannot be measured or changed is told to the engine's report
// with the program's words; nothing is printed and the run's result is not
// touched.
TEST(Mp3Engine, TellsItsReportAndPrintsNothing) {
    TempDir dir;
    Bytes layer2;
    for (int i = 0; i < 3; ++i) {
        layer2.resize(layer2.size() + 417, 0);
        const size_t at = layer2.size() - 417;
        layer2[at] = 0xFF, layer2[at + 1] = 0xFD, layer2[at + 2] = 0x90;
    }
    struct Case {
        const char* name;
        Bytes bytes;
        std::string said;  // after the file's name
        std::string lead;  // before it
    };
    const Case cases[] = {
        {"layer2.mp3", layer2, " is an MPEG Layer II file, not a layer III file\n", ""},
        {"zeros.mp3", Bytes(5000, 0), "\n", "Can't find any valid MP3 frames in file "},
        {"empty.mp3", Bytes{}, " is empty: there is no audio in it to measure\n", ""},
    };
    resetRunSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(writeFileBytes(path, c.bytes));
        CollectingReport report;
        Mp3File engine(report);
        testing::internal::CaptureStdout();
        const Measured m = measure(engine, path, {});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(m.found);
        EXPECT_EQ(report.errors, c.said.empty() ? "" : c.lead + path + c.said);
    }
    CollectingReport report;
    Mp3File engine(report);
    const std::string missing = dir.file("missing.mp3");
    testing::internal::CaptureStdout();
    EXPECT_EQ(changeGain(engine, missing.c_str(), 1, 1, false, {}), CHANGEGAIN_CANT_OPEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(report.errors, "\nCan't open " + missing + " for modifying\n");
    EXPECT_EQ(runStatus.gSuccess, 1);
}

// One walk, decoding or only reading the side information: the rate is told
// once, every decoded frame is fed, the global_gain range is that of the
// fields with audio data and the peak is ffmpeg's. An engine that measured
// another file first gives the same.
TEST(Mp3Engine, MeasuringWalkHandsOutWhatTheFileHolds) {
    TempDir dir;
    Mp3Spec spec;
    spec.mode = ChannelMode::Stereo;
    spec.seconds = 2.0;
    const std::string a = makeMp3(dir.path(), "a.mp3", spec);
    spec.version = MpegVersion::MPEG2;
    spec.mode = ChannelMode::Mono;
    const std::string b = makeMp3(dir.path(), "b.mp3", spec);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    const Bytes bytes = readFileBytes(a);
    unsigned lo = 255, hi = 0;
    size_t audioFrames = 0;
    for (const Mp3Frame& f : listFrames(bytes)) {
        if (isInfoFrame(bytes, f)) continue;
        ++audioFrames;
        for (const GainField& g : gainFields(f)) {
            if (granuleDataBits(bytes, g) == 0) continue;
            const unsigned v = readBits8(bytes, g.bitOffset);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    ASSERT_GT(audioFrames, 50u);

    CollectingReport report;
    Mp3File engine(report);
    CountingLoudness loudness;
    const Measured decoded = measure(engine, a, {.decode = true, .analyse = true, .loudness = &loudness});
    ASSERT_TRUE(decoded.found);
    EXPECT_EQ(loudness.rates, std::vector<double>{44.1});
    EXPECT_GE(loudness.frames + 1, audioFrames);
    EXPECT_LE(loudness.frames, audioFrames);
    EXPECT_EQ(loudness.samplesPerChannel, loudness.frames * 1152);
    EXPECT_EQ(decoded.minGain, lo);
    EXPECT_EQ(decoded.maxGain, hi);
    const std::vector<float> pcm = decodeWithFfmpeg(a);
    ASSERT_FALSE(pcm.empty());
    float peak = 0.0f;
    for (float s : pcm) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(decoded.peak / 32768.0, peak, 0.005 * peak);

    const Measured scanned = measure(engine, a, {.scanRange = true});
    EXPECT_EQ(scanned.minGain, lo);
    EXPECT_EQ(scanned.maxGain, hi);
    EXPECT_EQ(scanned.peak, 0.0);

    const Measured afterOther = measure(engine, b, {.decode = true});
    Mp3File fresh(report);
    const Measured alone = measure(fresh, b, {.decode = true});
    EXPECT_TRUE(afterOther.found);
    EXPECT_EQ(afterOther.peak, alone.peak);
    EXPECT_EQ(afterOther.minGain, alone.minGain);
    EXPECT_EQ(afterOther.maxGain, alone.maxGain);
    EXPECT_EQ(report.errors, "");
}

}  // namespace
