// Two files measured at once, one per thread, each through its own engine and
// loudness objects as the program measures a file: the title gain, the peak
// and the global_gain range are those of the same files measured one after the
// other, to the bit, and the two tracks' histograms added make the serial
// run's album. And a file measured with a second thread beside its own (the
// MP3 synthesis, or the AAC analysis, there) measures as on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "aac/aac_test_util.h"
#include "aac/aacfile.h"
#include "aac/adtsmeasure.h"
#include "analysis/gain_analysis.h"
#include "base/report.h"
#include "mp3/gain.h"
#include "mp3/measure.h"
#include "support/fixtures.h"

namespace {

// The program's loudness state: one analysis and one album, started at the
// first file's rate and switched when a file's rate differs from the last.
struct Loudness {
    GainAnalysis gain;
    LoudnessHistogram album;
    long lastRate = -1;

    bool feedRate(long hz) {
        if (lastRate < 0 ? !InitGainAnalysis(gain, album, hz) : hz != lastRate && !ResetSampleFrequency(gain, hz))
            return false;
        lastRate = hz;
        return true;
    }
};

class Mp3Feed : public Mp3Loudness {
public:
    explicit Mp3Feed(Loudness& l) : l_(l) {}
    void rate(double kHz) override { ok = l_.feedRate(std::lround(kHz * 1000.0)); }
    void samples(const Float_t* left, const Float_t* right, size_t count, int channels) override {
        if (!AnalyzeSamples(l_.gain, left, right, count, channels)) ok = false;
    }
    bool ok = false;

private:
    Loudness& l_;
};

struct Measured {
    bool ok = false;
    Float_t title = 0.0;
    Float_t peak = 0.0;
    uint8_t minGain = 255, maxGain = 0;
    std::string messages;
};

// Measures one file as a file without a stored record is measured: decoded
// and analysed, its track added to l's album.
Measured measure(const std::string& path, bool mp4, Loudness& l, bool beside = false) {
    Measured m;
    CollectingReport report;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".aac") == 0) {
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            AdtsMeasureRequest what;
            what.decode = true;
            what.analysis = &l.gain;
            what.beside = beside;
            what.start = [&](uint32_t hz, unsigned) { return l.feedRate(long(hz)); };
            AdtsLevels levels;
            m.ok = measureAdts(f, 0xFFFFFFFFu, path, report, what, levels) == AdtsMeasureResult::Measured;
            m.peak = Float_t(levels.peak);
            m.minGain = levels.minGain;
            m.maxGain = levels.maxGain;
            std::fclose(f);
        }
    } else if (mp4) {
        GainData* gh = nullptr;
        if (aac_open(path.c_str(), 0, report, &gh) == 0 && gh) {
            m.ok = l.feedRate(long(aac_get_sample_rate(gh))) &&
                   aac_compute_gain(gh, l.gain, &m.peak, &m.minGain, &m.maxGain, nullptr, beside) == 0;
            aac_close(gh);
        }
    } else {
        Mp3File file(report);
        file.open(path.c_str());
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            Mp3Measure decoder;
            Mp3Feed feed(l);
            if (decoder.start(file, f, false)) {
                Mp3MeasureRequest what;
                what.decode = what.analyse = what.scanRange = true;
                what.loudness = &feed;
                what.beside = beside;
                decoder.walk(file, what, Mp3Levels{&m.peak, &m.maxGain, &m.minGain});
                m.ok = feed.ok;
            }
            std::fclose(f);
        }
    }
    if (m.ok) m.title = GetTitleGain(l.gain, l.album);
    m.messages = report.errors + report.diagnostics;
    return m;
}

void expectSame(const Measured& alone, const Measured& together) {
    EXPECT_TRUE(together.ok);
    EXPECT_EQ(together.title, alone.title);  // bit for bit
    EXPECT_EQ(together.peak, alone.peak);
    EXPECT_EQ(together.minGain, alone.minGain);
    EXPECT_EQ(together.maxGain, alone.maxGain);
    EXPECT_EQ(together.messages, alone.messages);
}

struct Input {
    std::string path;
    bool mp4;
};

TEST(MeasureThreads, TwoFilesAtOnceMeasureAsOneAfterTheOther) {
    TempDir dir;
    Mp3Spec joint;
    joint.seconds = 4.0;
    Mp3Spec mono;
    mono.version = MpegVersion::MPEG2;
    mono.mode = ChannelMode::Mono;
    mono.sampleRate = 24000;
    mono.seconds = 5.0;
    mono.amplitude = 0.6;
    aactest::M4aSpec stereo;
    stereo.seconds = 4.0;
    aactest::M4aSpec mono48;
    mono48.channels = 1;
    mono48.rate = 48000;
    mono48.seconds = 4.0;
    mono48.level = 0.4;
    const Input mp3a{makeMp3(dir.path(), "joint.mp3", joint), false};
    const Input mp3b{makeMp3(dir.path(), "mono.mp3", mono), false};
    const Input m4aa{aactest::makeM4a(dir.path(), "stereo", stereo), true};
    const Input m4ab{aactest::makeM4a(dir.path(), "mono48", mono48), true};
    for (const Input* in : {&mp3a, &mp3b, &m4aa, &m4ab}) ASSERT_FALSE(in->path.empty());

    const struct {
        const char* name;
        Input a, b;
    } pairs[] = {{"MP3 and MP3", mp3a, mp3b}, {"MP3 and M4A", mp3a, m4aa}, {"M4A and M4A", m4aa, m4ab}};
    constexpr int kTurns = 3;  // files measured by each thread, one after another
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        // The program's way: one loudness state for the run.
        Loudness serial;
        const Measured aloneA = measure(p.a.path, p.a.mp4, serial);
        const Measured aloneB = measure(p.b.path, p.b.mp4, serial);
        ASSERT_TRUE(aloneA.ok) << aloneA.messages;
        ASSERT_TRUE(aloneB.ok) << aloneB.messages;
        ASSERT_NE(aloneA.title, GAIN_NOT_ENOUGH_SAMPLES);
        ASSERT_NE(aloneB.title, GAIN_NOT_ENOUGH_SAMPLES);
        ASSERT_NE(aloneA.title, aloneB.title);
        EXPECT_EQ(aloneA.messages + aloneB.messages, "");

        // Each thread with loudness states of its own, one per turn.
        std::vector<Measured> togetherA(kTurns), togetherB(kTurns);
        std::vector<Loudness> loudA(kTurns), loudB(kTurns);
        std::latch start(2);
        auto run = [&start](const Input& in, std::vector<Measured>& out, std::vector<Loudness>& loud) {
            start.arrive_and_wait();
            for (int t = 0; t < kTurns; ++t) out[t] = measure(in.path, in.mp4, loud[t]);
        };
        std::thread ta(run, std::cref(p.a), std::ref(togetherA), std::ref(loudA));
        std::thread tb(run, std::cref(p.b), std::ref(togetherB), std::ref(loudB));
        ta.join();
        tb.join();

        for (int t = 0; t < kTurns; ++t) {
            SCOPED_TRACE("turn " + std::to_string(t));
            expectSame(aloneA, togetherA[t]);
            expectSame(aloneB, togetherB[t]);
            LoudnessHistogram sum = loudB[t].album;
            sum.add(loudA[t].album);
            EXPECT_TRUE(sum == serial.album);
            EXPECT_EQ(GetAlbumGain(sum), GetAlbumGain(serial.album));
        }
    }
}

TEST(MeasureThreads, ASecondThreadBesideAFileMeasuresAsOneThread) {
    TempDir dir;
    Mp3Spec joint;
    joint.seconds = 3.0;
    Mp3Spec mono;
    mono.version = MpegVersion::MPEG2;
    mono.mode = ChannelMode::Mono;
    mono.sampleRate = 24000;
    mono.seconds = 3.0;
    aactest::M4aSpec stereo;
    stereo.seconds = 3.0;
    std::vector<Input> inputs{{makeMp3(dir.path(), "joint.mp3", joint), false},
                              {makeMp3(dir.path(), "mono.mp3", mono), false},
                              {aactest::makeM4a(dir.path(), "stereo", stereo), true}};
    // The same stream as an ADTS file.
    const std::string adts = dir.path() + "/stereo.aac";
    ASSERT_EQ(aactest::sh("ffmpeg -nostdin -v error -y -i " + aactest::q(inputs.back().path) + " -c copy -f adts " +
                          aactest::q(adts))
                  .status,
              0);
    inputs.push_back({adts, false});
    // The conformance streams: every mode, rate and block type, damaged and free-format ones.
    const std::filesystem::path vectors = QUELMOR_VECTORS_DIR;
    if (std::filesystem::is_directory(vectors)) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(vectors)) {
            const std::string name = e.path().filename().string();
            if (name.find("l3") != std::string::npos || name.find("L3") != std::string::npos)
                if (e.path().extension() == ".bit" || e.path().extension() == ".mp3") found.push_back(e.path().string());
        }
        std::sort(found.begin(), found.end());
        for (const std::string& f : found) inputs.push_back({f, false});
    }
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.path);
        ASSERT_FALSE(in.path.empty());
        Loudness one, two;
        const Measured alone = measure(in.path, in.mp4, one);
        const Measured beside = measure(in.path, in.mp4, two, true);
        EXPECT_EQ(beside.ok, alone.ok);
        EXPECT_EQ(beside.title, alone.title);
        EXPECT_EQ(beside.peak, alone.peak);
        EXPECT_EQ(beside.minGain, alone.minGain);
        EXPECT_EQ(beside.maxGain, alone.maxGain);
        EXPECT_EQ(beside.messages, alone.messages);
        EXPECT_TRUE(two.album == one.album);  // every block's loudness
    }
}

}  // namespace
