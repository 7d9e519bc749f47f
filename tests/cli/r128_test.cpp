// EBU R128 measurement (--r128, --target, --true-peak) end to end: the
// figures against loudgain and ffmpeg's ebur128 filter, the target, the
// method kept in the record and what a run of the other method makes of it,
// the true peak and the clipping decisions it drives, and the option values.
//
// loudgain and ffmpeg decode the files themselves and, for MP3 files, leave
// out the encoder delay and padding that the encoder's information frame
// announces, as quelmor's R128 measurement does too (its ReplayGain 1
// analysis measures every decoded sample). ffmpeg's AAC encoder codes noise
// as noise substitution, which every decoder fills with its own random
// values: loudness agrees, sample and true peaks do not, so the peak
// fixtures are encoded without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

struct Fixture {
    std::string name;
    Mp3Spec mp3;       // used unless m4a.channels > 0
    aactest::M4aSpec m4a;
    bool isM4a = false;
};

Fixture mp3Fixture(const std::string& name, MpegVersion v, ChannelMode m) {
    Fixture f;
    f.name = name + ".mp3";
    f.mp3.version = v;
    f.mp3.mode = m;
    f.mp3.seconds = 8.0;
    return f;
}

Fixture m4aFixture(const std::string& name, int channels) {
    Fixture f;
    f.name = name + ".m4a";
    f.isM4a = true;
    f.m4a.channels = channels;
    f.m4a.seconds = 8.0;
    return f;
}

std::vector<Fixture> allKinds() {
    return {mp3Fixture("mpeg1_joint", MpegVersion::MPEG1, ChannelMode::JointStereo),
            mp3Fixture("mpeg1_mono", MpegVersion::MPEG1, ChannelMode::Mono),
            mp3Fixture("mpeg2_stereo", MpegVersion::MPEG2, ChannelMode::Stereo),
            mp3Fixture("mpeg25_mono", MpegVersion::MPEG25, ChannelMode::Mono),
            m4aFixture("m4a_mono", 1),
            m4aFixture("m4a_stereo", 2),
            m4aFixture("m4a_51", 6)};
}

// Makes the fixtures in dir; their names in order.
std::vector<std::string> make(const TempDir& dir, const std::vector<Fixture>& fixtures) {
    std::vector<std::string> names;
    for (const Fixture& f : fixtures) {
        const std::string stem = f.name.substr(0, f.name.size() - 4);
        const std::string path = f.isM4a ? aactest::makeM4a(dir.path(), stem, f.m4a) : makeMp3(dir.path(), f.name, f.mp3);
        EXPECT_FALSE(path.empty()) << f.name;
        names.push_back(f.name);
    }
    return names;
}

struct Figures {
    std::vector<double> track;  // dB, by file
    std::vector<double> peak;   // full scale 1.0
    std::vector<int> steps;
    double album = NAN;
    int albumSteps = 0;
};

// The rows of a -o table (quelmor's or loudgain's, which has the same columns).
Figures rows(const std::string& out, const std::vector<std::string>& names) {
    Figures f;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto cells = splitTabs(line);
        if (cells.size() < 4) continue;
        if (cells[0] == "\"Album\"" || cells[0] == "Album") {
            f.album = std::atof(cells[2].c_str());
            f.albumSteps = std::atoi(cells[1].c_str());
        } else if (std::find(names.begin(), names.end(), cells[0]) != names.end()) {
            f.steps.push_back(std::atoi(cells[1].c_str()));
            f.track.push_back(std::atof(cells[2].c_str()));
            f.peak.push_back(std::atof(cells[3].c_str()) / 32768.0);
        }
    }
    return f;
}

Figures quelmorFigures(const TempDir& dir, std::vector<std::string> options, const std::vector<std::string>& names) {
    options.insert(options.end(), {"-q", "-s", "s", "-o"});
    options.insert(options.end(), names.begin(), names.end());
    const RunResult r = runQuelmor(options, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return rows(r.out, names);
}

Figures loudgainFigures(const TempDir& dir, const std::vector<std::string>& names) {
    std::vector<std::string> args{"-q", "-a", "-s", "s", "-o"};
    args.insert(args.end(), names.begin(), names.end());
    const RunResult r = runProgram("loudgain", args, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return rows(r.out, names);
}

// ffmpeg's integrated loudness (LUFS) of the file.
double ffmpegIntegrated(const std::string& path) {
    const aactest::Cmd r = aactest::sh("ffmpeg -nostdin -v error -i " + aactest::q(path) +
                                       " -map 0:a:0 -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=-"
                                       " -f null - 2>/dev/null");
    const size_t at = r.out.rfind("lavfi.r128.I=");
    return at == std::string::npos ? NAN : std::atof(r.out.c_str() + at + 13);
}

bool haveLoudgain() { return runProgram("loudgain", {"--version"}).status == 0; }

}  // namespace

// Every kind of file, measured as one album: track and album figures agree
// with loudgain's, the track figures with ffmpeg's filter on the same
// decoded samples; mono counts as one channel and 5.1 without its LFE
// channel, as both of them count them.
TEST(R128, FiguresAgreeWithLoudgainAndFfmpeg) {
    if (!haveLoudgain()) GTEST_SKIP() << "loudgain is not installed";
    TempDir dir;
    const std::vector<std::string> names = make(dir, allKinds());
    const Figures ours = quelmorFigures(dir, {"--r128"}, names);
    const Figures theirs = loudgainFigures(dir, names);
    ASSERT_EQ(ours.track.size(), names.size());
    ASSERT_EQ(theirs.track.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NEAR(ours.track[i], theirs.track[i], 0.05);
        // At 11025 Hz a 100 ms step of the gating blocks is no whole number of
        // samples; ffmpeg's filter and libebur128 round it differently, which
        // moves the blocks of these short, swelling fixtures apart by 0.1 dB.
        if (!names[i].starts_with("mpeg25")) {
            EXPECT_NEAR(ours.track[i], -18.0 - ffmpegIntegrated(dir.file(names[i])), 0.05);
        }
        EXPECT_EQ(ours.steps[i], static_cast<int>(std::lround(ours.track[i] / (5 * std::log10(2.0)))));
    }
    EXPECT_NEAR(ours.album, theirs.album, 0.05);
}

// --target moves every figure by the difference of the targets, and the
// stored reference level names it.
TEST(R128, TargetMovesEveryFigure) {
    TempDir dir;
    const std::vector<std::string> names =
        make(dir, {mp3Fixture("a", MpegVersion::MPEG1, ChannelMode::JointStereo), m4aFixture("b", 2)});
    const Figures at18 = quelmorFigures(dir, {"--r128"}, names);
    const Figures at23 = quelmorFigures(dir, {"--target", "-23"}, names);
    ASSERT_EQ(at23.track.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_NEAR(at23.track[i] - at18.track[i], -5.0, 1e-5) << names[i];
    EXPECT_NEAR(at23.album - at18.album, -5.0, 1e-5);

    const RunResult r = runQuelmor({"-q", "--r128", "--target", "-23", "a.mp3", "b.m4a"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const ApeItems items = readApeItems(dir.file("a.mp3"));
    EXPECT_EQ(apeValue(items, "TAVRICK_METHOD"), "R128,-23.00,S");
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_REFERENCE_LOUDNESS"), "-23.00 LUFS");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_method"), "R128,-23.00,S");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_reference_loudness"), "-23.00 LUFS");
}

// After an R128 Track change the stored R128 figures are reused and a new
// R128 analysis finds nothing to change; -s c names the method. A
// ReplayGain 1 run measures again (its figure is metaflac's) and drops the
// method and the reference level; an R128 run after it measures again too.
TEST(R128, StoredResultsKeepTheirMethod) {
    TempDir dir;
    const std::vector<std::string> names =
        make(dir, {mp3Fixture("a", MpegVersion::MPEG1, ChannelMode::JointStereo), m4aFixture("b", 2)});
    // A foreign reference level in the APE tag gives way to ours.
    ASSERT_TRUE(writeApeItems(dir.file("a.mp3"), {{"REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB"}, {"Artist", "x"}}));
    RunResult r = runQuelmor({"-q", "--r128", "-r", "-c", "a.mp3", "b.m4a"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    ApeItems items = readApeItems(dir.file("a.mp3"));
    EXPECT_EQ(apeValue(items, "TAVRICK_METHOD"), "R128,-18.00,S");
    EXPECT_EQ(apeValue(items, "Artist"), "x");
    int references = 0;
    for (const auto& [key, value] : items) references += key == "REPLAYGAIN_REFERENCE_LOUDNESS";
    EXPECT_EQ(references, 1);
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_REFERENCE_LOUDNESS"), "-18.00 LUFS");

    // Reused: the stored figures, moved by the change, suggest nothing.
    Figures again = rows(runQuelmor({"-q", "--r128", "-o", "a.mp3", "b.m4a"}, "", dir.path()).out, names);
    ASSERT_EQ(again.steps.size(), 2u);
    EXPECT_EQ(again.steps, (std::vector<int>{0, 0}));
    // Measured anew, the same.
    const Figures fresh = rows(runQuelmor({"-q", "--r128", "-s", "r", "-o", "a.mp3", "b.m4a"}, "", dir.path()).out, names);
    EXPECT_EQ(fresh.steps, (std::vector<int>{0, 0}));
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(fresh.track[i], again.track[i], 0.1);

    r = runQuelmor({"-q", "-s", "c", "a.mp3", "b.m4a"}, "", dir.path());
    EXPECT_NE(r.out.find("a.mp3\nLoudness method: EBU R128 at -18.00 LUFS, sample peak\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.m4a\nLoudness method: EBU R128 at -18.00 LUFS, sample peak\n"), std::string::npos);
    r = runQuelmor({"-q", "--r128", "-s", "c", "-o", "a.mp3"}, "", dir.path());
    EXPECT_NE(r.out.find("\tLoudness method\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tR128,-18.00,S\n"), std::string::npos) << r.out;

    // ReplayGain 1 measures again: the figure is metaflac's of the changed file.
    const Figures rg1 = rows(runQuelmor({"-q", "-o", "a.mp3", "b.m4a"}, "", dir.path()).out, names);
    ASSERT_EQ(rg1.track.size(), 2u);
    const Reference ref = metaflacReference(dir, {dir.file("a.mp3")});
    ASSERT_EQ(ref.track.size(), 1u);
    EXPECT_NEAR(rg1.track[0], ref.track[0], 0.1);
    items = readApeItems(dir.file("a.mp3"));
    EXPECT_EQ(apeValue(items, "TAVRICK_METHOD"), "");
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_REFERENCE_LOUDNESS"), "");
    EXPECT_EQ(apeValue(items, "Artist"), "x");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_method"), "ABSENT");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_reference_loudness"), "ABSENT");
    r = runQuelmor({"-q", "-s", "c", "a.mp3"}, "", dir.path());
    EXPECT_EQ(r.out.find("Loudness method"), std::string::npos);

    // And R128 measures again after ReplayGain 1.
    const Figures back = rows(runQuelmor({"-q", "--r128", "-o", "a.mp3", "b.m4a"}, "", dir.path()).out, names);
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(back.track[i], fresh.track[i], 1e-5);

    // -s d takes the method and our reference level with the rest.
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", "a.mp3", "b.m4a"}, "", dir.path()).status, 0);
    items = readApeItems(dir.file("a.mp3"));
    EXPECT_EQ(apeValue(items, "TAVRICK_METHOD"), "");
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_REFERENCE_LOUDNESS"), "");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_method"), "ABSENT");
    EXPECT_EQ(aactest::mutagenItem(dir.file("b.m4a"), "replaygain_reference_loudness"), "ABSENT");
}

// With --true-peak the peak is the true peak, as loudgain measures it; a
// change from sample-peak figures to true-peak ones measures again.
TEST(R128, TruePeakAgreesWithLoudgain) {
    if (!haveLoudgain()) GTEST_SKIP() << "loudgain is not installed";
    TempDir dir;
    const std::vector<std::string> names = {"a.mp3", "b.m4a", "c.m4a"};
    ASSERT_FALSE(makeMp3(dir.path(), "a.mp3", mp3Fixture("a", MpegVersion::MPEG1, ChannelMode::JointStereo).mp3).empty());
    for (const auto& [name, layout] : {std::pair<std::string, std::string>{"b.m4a", "stereo"}, {"c.m4a", "5.1"}}) {
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                                aactest::q("aevalsrc=0.3*sin(2*PI*997*t)+0.2*sin(2*PI*5003*t+1):s=44100:d=6:c=" +
                                           layout) +
                                " -c:a aac -aac_pns 0 -b:a 128k " + aactest::q(dir.file(name));
        ASSERT_EQ(aactest::sh(cmd).status, 0) << name;
    }
    const Figures ours = quelmorFigures(dir, {"--r128", "--true-peak"}, names);
    const Figures theirs = loudgainFigures(dir, names);
    ASSERT_EQ(ours.peak.size(), names.size());
    ASSERT_EQ(theirs.peak.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_NEAR(ours.peak[i], theirs.peak[i], 0.001) << names[i];

    ASSERT_EQ(runQuelmor({"-q", "--r128", "a.mp3"}, "", dir.path()).status, 0);
    const double samplePeak = std::atof(apeValue(readApeItems(dir.file("a.mp3")), "REPLAYGAIN_TRACK_PEAK").c_str());
    ASSERT_EQ(runQuelmor({"-q", "--true-peak", "a.mp3"}, "", dir.path()).status, 0);
    const ApeItems items = readApeItems(dir.file("a.mp3"));
    EXPECT_EQ(apeValue(items, "TAVRICK_METHOD"), "R128,-18.00,T");
    EXPECT_NEAR(std::atof(apeValue(items, "REPLAYGAIN_TRACK_PEAK").c_str()), ours.peak[0], 1e-6);
    EXPECT_GE(ours.peak[0], samplePeak);
}

// A tone at a quarter of the rate sampled between its crests: the true peak
// lies 3 dB above the sample peak. A change that the sample peak allows is
// lowered by -k with --true-peak, for a track and for an album, and the clip
// question is asked only then.
TEST(R128, TruePeakDecidesClipping) {
    TempDir dir;
    ASSERT_EQ(runProgram("sox", {"-n", "-r", "44100", "-c", "2", dir.file("t.wav"), "synth", "4", "sine", "11025", "0",
                                 "12.5", "vol", "0.1"})
                  .status,
              0);
    ASSERT_EQ(runProgram("lame", {"--quiet", "-b", "320", "--lowpass", "20", dir.file("t.wav"), dir.file("t.mp3")}).status, 0);
    const Figures sample = quelmorFigures(dir, {"--r128"}, {"t.mp3"});
    const Figures truePeak = quelmorFigures(dir, {"--true-peak"}, {"t.mp3"});
    ASSERT_EQ(sample.peak.size(), 1u);
    ASSERT_EQ(truePeak.peak.size(), 1u);
    ASSERT_GT(truePeak.peak[0], sample.peak[0] * 1.2);
    // Steps the sample peak just allows.
    const int allowed = static_cast<int>(std::floor(4.0 * std::log2(32767.0 / (sample.peak[0] * 32768.0))));
    // -k holds a track at 32767 on the 16-bit scale, an album at full scale.
    const int tpTrack = static_cast<int>(std::floor(4.0 * std::log2(32767.0 / (truePeak.peak[0] * 32768.0))));
    const int tpAlbum = static_cast<int>(std::floor(-4.0 * std::log2(truePeak.peak[0])));
    ASSERT_LT(tpAlbum, allowed);
    const std::string m = std::to_string(allowed - sample.steps[0]);

    for (const char* mode : {"-r", "-a"}) {
        SCOPED_TRACE(mode);
        const std::vector<unsigned char> original = readFileBytes(dir.file("t.mp3"));
        RunResult r = runQuelmor({"--r128", mode, "-k", "-m", m, "-s", "s", "t.mp3"}, "", dir.path());
        EXPECT_EQ(r.out.find("auto-clipped"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Applying mp3 gain change of " + std::to_string(allowed) + " to t.mp3"), std::string::npos)
            << r.out;
        ASSERT_TRUE(writeFileBytes(dir.file("t.mp3"), original));
        r = runQuelmor({"--true-peak", mode, "-k", "-m", m, "-s", "s", "t.mp3"}, "", dir.path());
        const int limit = std::string(mode) == "-r" ? tpTrack : tpAlbum;
        EXPECT_NE(r.out.find("Applying auto-clipped mp3 gain change of " + std::to_string(limit)), std::string::npos)
            << r.out;
        ASSERT_TRUE(writeFileBytes(dir.file("t.mp3"), original));
        // Without -k or -c: asked with the true peak only (and declined: the file stays).
        r = runQuelmor({"--r128", mode, "-m", m, "-s", "s", "t.mp3"}, "n\n", dir.path());
        EXPECT_EQ(r.err.find("may clip"), std::string::npos) << r.err;
        ASSERT_TRUE(writeFileBytes(dir.file("t.mp3"), original));
        r = runQuelmor({"--true-peak", mode, "-m", m, "-s", "s", "t.mp3"}, "n\n", dir.path());
        EXPECT_NE(r.err.find("may clip"), std::string::npos) << r.err;
        EXPECT_TRUE(readFileBytes(dir.file("t.mp3")) == original);
    }
}

// --target takes -30 to -5 LUFS; anything else, or no value, is the short usage and status 1.
TEST(R128, TargetValues) {
    TempDir dir;
    ASSERT_FALSE(shortMp3(dir, "a.mp3").empty());
    for (const char* good : {"-30", "-5", "-14", "-23.5"}) {
        const RunResult r = runQuelmor({"-q", "-s", "s", "--target", good, "a.mp3"}, "", dir.path());
        EXPECT_EQ(r.status, 0) << good << r.err;
    }
    for (const char* bad : {"-30.5", "-4.9", "0", "x", "-18dB", "", "nan"}) {
        const RunResult r = runQuelmor({"-q", "--target", bad, "a.mp3"}, "", dir.path());
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("for a full list of options"), std::string::npos) << bad << r.err;
        EXPECT_EQ(r.out, "") << bad;
    }
    const RunResult r = runQuelmor({"--target"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
}
