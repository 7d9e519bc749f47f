// The analysis path end to end: agreement with independent loudness and
// peak figures, the report for people and as rows, reuse of stored results,
// -x, -m, -d, progress lines and the files that cannot be measured.
#include <gtest/gtest.h>

#include <regex>

#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

// The range of the global_gain fields an independent walk finds in the audio
// frames' granules with audio data: an information frame carries global_gain
// 0 and would show as the minimum, and lame's silent granules carry 0 or 210.
std::pair<int, int> audibleGainRange(const std::string& path) {
    const auto bytes = readFileBytes(path);
    int lo = 255, hi = 0;
    for (const Mp3Frame& f : listFrames(bytes)) {
        if (isInfoFrame(bytes, f)) continue;
        for (const GainField& g : gainFields(f)) {
            if (granuleDataBits(bytes, g) == 0) continue;
            const int v = static_cast<int>(readBits8(bytes, g.bitOffset));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return {lo, hi};
}

struct OracleCase {
    const char* label;
    Mp3Spec spec;
};

Mp3Spec tenSeconds(MpegVersion v, ChannelMode m, bool vbr, bool crc = false, bool tags = false) {
    Mp3Spec s;
    s.version = v;
    s.mode = m;
    s.vbr = vbr;
    s.crc = crc;
    s.id3v2 = s.id3v1 = tags;
    s.seconds = 10.0;
    return s;
}

class Oracle : public testing::TestWithParam<OracleCase> {};

// The Track figure agrees with metaflac on the same samples, the peak with
// ffmpeg's float decode, and the range lies within the file's own fields.
TEST_P(Oracle, TrackGainAndPeakAgree) {
    TempDir dir;
    const std::string path = makeMp3(dir.path(), "a.mp3", GetParam().spec);
    ASSERT_FALSE(path.empty());
    const RunResult r = runQuelmor({"-o", "-q", "a.mp3"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const Row row = rowFor(r.out, "a.mp3");
    const Reference ref = metaflacReference(dir, {path});
    ASSERT_EQ(ref.track.size(), 1u);
    EXPECT_NEAR(row.dB, ref.track[0], 0.1);
    const double peak = ffmpegPeak(path);
    EXPECT_NEAR(row.maxSample / 32768.0, peak, 0.01 * peak);
    EXPECT_EQ(row.steps, static_cast<int>(std::lround(row.dB / (5 * std::log10(2.0)))));

    // The range comes from audio frames only, and from their granules with audio data.
    const auto [lo, hi] = audibleGainRange(path);
    EXPECT_GE(row.minGain, lo);
    EXPECT_LE(row.maxGain, hi);
    EXPECT_GT(row.minGain, 0);

    // With gain and peak stored, only the range is measured again, by the
    // header scan: it then covers every audio frame.
    ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", gainText(row.dB)},
                                     {"REPLAYGAIN_TRACK_PEAK", numText(row.maxSample / 32768.0)}}));
    const RunResult scan = runQuelmor({"-o", "-q", "a.mp3"}, "", dir.path());
    const Row scanned = rowFor(scan.out, "a.mp3");
    EXPECT_EQ(scanned.minGain, lo);
    EXPECT_EQ(scanned.maxGain, hi);
}

INSTANTIATE_TEST_SUITE_P(
    LameFiles, Oracle,
    testing::Values(OracleCase{"mpeg1_joint_cbr_info", tenSeconds(MpegVersion::MPEG1, ChannelMode::JointStereo, false)},
                    OracleCase{"mpeg1_stereo_vbr_crc_tags",
                               tenSeconds(MpegVersion::MPEG1, ChannelMode::Stereo, true, true, true)},
                    OracleCase{"mpeg2_mono_vbr", tenSeconds(MpegVersion::MPEG2, ChannelMode::Mono, true)},
                    OracleCase{"mpeg25_joint_cbr", tenSeconds(MpegVersion::MPEG25, ChannelMode::JointStereo, false)}),
    [](const testing::TestParamInfo<OracleCase>& i) { return std::string(i.param.label); });

// A free-format stream (bitrate index 0, which ffmpeg does not decode): the
// Track figure agrees with metaflac on lame's decode of it, the peak with
// that decode, and the range is the file's own.
TEST(FreeFormat, AnalysedAsLameDecodesIt) {
    TempDir dir;
    Mp3Spec s = tenSeconds(MpegVersion::MPEG1, ChannelMode::JointStereo, false);
    s.freeFormat = true;
    s.bitrate = 400;
    const std::string path = makeMp3(dir.path(), "a.mp3", s);
    ASSERT_FALSE(path.empty());
    const RunResult r = runQuelmor({"-o", "-q", "a.mp3"}, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Row row = rowFor(r.out, "a.mp3");
    const std::string wav = dir.file("a.wav");
    ASSERT_EQ(runProgram("lame", {"--quiet", "--decode", path, wav}).status, 0);
    const Reference ref = metaflacReference(dir, {wav});
    ASSERT_EQ(ref.track.size(), 1u);
    EXPECT_NEAR(row.dB, ref.track[0], 0.1);
    const auto decoded = decodeWithLame(path);
    double peak = 0;
    for (float v : decoded) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_NEAR(row.maxSample / 32768.0, peak, 0.01 * peak);
    const auto [lo, hi] = audibleGainRange(path);
    EXPECT_GE(row.minGain, lo);
    EXPECT_LE(row.maxGain, hi);
    // The header scan covers every audio frame.
    ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", gainText(row.dB)},
                                     {"REPLAYGAIN_TRACK_PEAK", numText(row.maxSample / 32768.0)}}));
    const Row scanned = rowFor(runQuelmor({"-o", "-q", "a.mp3"}, "", dir.path()).out, "a.mp3");
    EXPECT_EQ(scanned.minGain, lo);
    EXPECT_EQ(scanned.maxGain, hi);
}

// A stream whose frames turn from stereo to mono part-way: every frame's
// samples are analysed as the frame that holds them is laid out. The
// reference hears the mono part on both channels.
TEST(ChannelChange, StereoThenMono) {
    TempDir dir;
    Mp3Spec st;
    st.mode = ChannelMode::Stereo;
    st.seconds = 3.0;
    Mp3Spec mono = st;
    mono.mode = ChannelMode::Mono;
    mono.amplitude = 0.6;
    const std::string s = makeMp3(dir.path(), "s.mp3", st), m = makeMp3(dir.path(), "m.mp3", mono);
    ASSERT_FALSE(s.empty() || m.empty());
    auto joined = readFileBytes(s);
    const auto mb = readFileBytes(m);
    for (const Mp3Frame& f : listFrames(mb))
        if (!isInfoFrame(mb, f)) joined.insert(joined.end(), mb.begin() + static_cast<long>(f.offset),
                                               mb.begin() + static_cast<long>(f.offset + f.length));
    ASSERT_TRUE(writeFileBytes(dir.file("sm.mp3"), joined));

    const RunResult r = runQuelmor({"-o", "-q", "sm.mp3"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const Row row = rowFor(r.out, "sm.mp3");

    // Both parts decoded by ffmpeg as stereo, one after the other.
    const std::string ref = dir.file("ref.flac");
    const RunResult cat = runProgram(
        "ffmpeg", {"-v", "error", "-flags2", "+skip_manual", "-i", s, "-flags2", "+skip_manual", "-i", m,
                   "-filter_complex", "[1:a]pan=stereo|c0=c0|c1=c0[mm];[0:a][mm]concat=n=2:v=0:a=1", "-c:a", "flac",
                   "-sample_fmt", "s16", ref});
    ASSERT_EQ(cat.status, 0) << cat.err;
    ASSERT_EQ(runProgram("metaflac", {"--add-replay-gain", ref}).status, 0);
    const double refGain =
        tagNumber(runProgram("metaflac", {"--show-tag=REPLAYGAIN_TRACK_GAIN", ref}).out, "REPLAYGAIN_TRACK_GAIN");
    EXPECT_NEAR(row.dB, refGain, 0.1);
    const double peak = std::max(ffmpegPeak(s), ffmpegPeak(m));
    EXPECT_NEAR(row.maxSample / 32768.0, peak, 0.01 * peak);
}

// Two files of one run make one album: its figure agrees with metaflac's
// album figure of the same samples, its peak is the louder file's.
TEST(Album, AgreesWithTheReference) {
    TempDir dir;
    Mp3Spec loud = tenSeconds(MpegVersion::MPEG1, ChannelMode::JointStereo, false);
    loud.amplitude = 0.5;
    Mp3Spec quiet = loud;
    quiet.amplitude = 0.1;
    const std::string a = makeMp3(dir.path(), "a.mp3", loud), b = makeMp3(dir.path(), "b.mp3", quiet);
    ASSERT_FALSE(a.empty() || b.empty());
    const RunResult r = runQuelmor({"-o", "-q", "a.mp3", "b.mp3"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const auto cells = rowOf(r.out, "\"Album\"");
    ASSERT_EQ(cells.size(), 6u) << r.out;
    const Row album = parseRow(cells);
    const Reference ref = metaflacReference(dir, {a, b});
    EXPECT_NEAR(album.dB, ref.album, 0.1);
    EXPECT_NEAR(rowFor(r.out, "a.mp3").dB, ref.track[0], 0.1);
    EXPECT_NEAR(rowFor(r.out, "b.mp3").dB, ref.track[1], 0.1);
    EXPECT_DOUBLE_EQ(album.maxSample, rowFor(r.out, "a.mp3").maxSample);
    // The album row is the last one.
    EXPECT_EQ(lines(r.out).back().rfind("\"Album\"\t", 0), 0u);
}

// A record whose values are all stored: nothing is measured, so the
// output follows from the record alone.
class Stored_ : public testing::Test {
protected:
    void SetUp() override {
        path = shortMp3(dir, "a.mp3");
        ASSERT_FALSE(path.empty());
    }
    RunResult run(std::vector<std::string> args) {
        args.push_back("a.mp3");
        return runQuelmor(args, "", dir.path());
    }
    TempDir dir;
    std::string path;
};
using StoredRecord = Stored_;

TEST_F(StoredRecord, HumanReport) {
    ASSERT_TRUE(writeApeItems(path, trackItems({})));
    const auto before = readFileBytes(path);
    const RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "a.mp3\n"
              "Recommended \"Track\" dB change: -3.760000\n"
              "Recommended \"Track\" mp3 gain change: -2\n"
              "Max PCM sample at current gain: 16384.000000\n"
              "Max mp3 global gain field: 200\n"
              "Min mp3 global gain field: 100\n"
              "\n"
              "\n"
              "Recommended \"Album\" dB change for all files: -3.760000\n"
              "Recommended \"Album\" mp3 gain change for all files: -2\n");
    EXPECT_EQ(r.err, kClearAnalysis);
    // Nothing changed, nothing written.
    EXPECT_TRUE(readFileBytes(path) == before);
}

TEST_F(StoredRecord, ClippingWarnings) {
    Stored s;
    s.trackGain = 3.0;  // 2 steps: 0.9 x 2^0.5 clips
    s.trackPeak = 0.9;
    ASSERT_TRUE(writeApeItems(path, trackItems(s)));
    const RunResult r = run({});
    EXPECT_EQ(r.out,
              "a.mp3\n"
              "Recommended \"Track\" dB change: 3.000000\n"
              "Recommended \"Track\" mp3 gain change: 2\n"
              "WARNING: some clipping may occur with this gain change!\n"
              "Max PCM sample at current gain: 29491.200000\n"
              "Max mp3 global gain field: 200\n"
              "Min mp3 global gain field: 100\n"
              "\n"
              "\n"
              "Recommended \"Album\" dB change for all files: 3.000000\n"
              "Recommended \"Album\" mp3 gain change for all files: 2\n"
              "WARNING: with this global gain change, some clipping may occur in file a.mp3\n");
}

// Rounding to steps (halves away from zero) with the -d and -m offsets.
TEST_F(StoredRecord, RoundingAndOffsets) {
    struct Case {
        double stored;
        std::vector<std::string> options;
        const char* row;
    } cases[] = {
        {-3.76, {}, "a.mp3\t-2\t-3.760000\t16384.000000\t200\t100"},
        {-3.77, {}, "a.mp3\t-3\t-3.770000\t16384.000000\t200\t100"},
        {0.76, {}, "a.mp3\t1\t0.760000\t16384.000000\t200\t100"},
        {0.75, {}, "a.mp3\t0\t0.750000\t16384.000000\t200\t100"},
        {-0.76, {}, "a.mp3\t-1\t-0.760000\t16384.000000\t200\t100"},
        {-3.76, {"-d", "-0.01"}, "a.mp3\t-3\t-3.770000\t16384.000000\t200\t100"},
        {-3.76, {"-m", "5"}, "a.mp3\t3\t-3.760000\t16384.000000\t200\t100"},
        {1.0, {"-d", "2.5", "-m", "-1"}, "a.mp3\t1\t3.500000\t16384.000000\t200\t100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Stored s;
        s.trackGain = c.stored;
        ASSERT_TRUE(writeApeItems(path, trackItems(s)));
        std::vector<std::string> args = {"-o"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run(args);
        const auto all = lines(r.out);
        ASSERT_EQ(all.size(), 3u) << r.out;
        EXPECT_EQ(all[0], "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain");
        EXPECT_EQ(all[1], c.row);
        EXPECT_EQ(splitTabs(all[2])[0], "\"Album\"");
        EXPECT_EQ(splitTabs(all[2])[1], splitTabs(all[1])[1]);
    }
}

// A complete record is never read: the audio can be anything.
TEST_F(StoredRecord, SecondPlainRunReadsNoAudio) {
    const RunResult first = run({"-o", "-q"});
    ASSERT_EQ(first.status, 0);
    const ApeItems stored = readApeItems(path);
    ASSERT_FALSE(apeValue(stored, "REPLAYGAIN_TRACK_GAIN").empty());

    // Garbage over every audio byte; the tag at the end stays.
    auto bytes = readFileBytes(path);
    const size_t audio = listFrames(bytes).back().offset + listFrames(bytes).back().length;
    for (size_t k = 0; k < audio; ++k) bytes[k] = static_cast<unsigned char>(k * 37 + 11);
    ASSERT_TRUE(writeFileBytes(path, bytes));

    const RunResult again = run({"-o", "-q"});
    EXPECT_EQ(again.status, 0);
    // The stored values, the peak as its stored text gives it.
    const auto before = rowOf(first.out, "a.mp3"), now = rowOf(again.out, "a.mp3");
    ASSERT_EQ(now.size(), 6u) << again.out;
    EXPECT_EQ(now[1], before[1]);
    EXPECT_EQ(now[2], before[2]);
    EXPECT_EQ(now[3], numText(std::atof(apeValue(stored, "REPLAYGAIN_TRACK_PEAK").c_str()) * 32768));
    EXPECT_EQ(now[4], before[4]);
    EXPECT_EQ(now[5], before[5]);
    EXPECT_TRUE(readFileBytes(path) == bytes);
    // Measured anew, the garbage shows.
    const RunResult forced = run({"-o", "-q", "-s", "r"});
    EXPECT_EQ(forced.out, "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n"
                          "Can't find any valid MP3 frames in file a.mp3\n");
}

// A new measurement within the stored precision (0.01 dB, 3.3 sample
// units, equal range) keeps the stored value; beyond it the value is replaced.
TEST(RecordUpdate, Thresholds) {
    TempDir dir;
    const std::string a = shortMp3(dir, "a.mp3"), b = shortMp3(dir, "b.mp3", 0.2);
    ASSERT_FALSE(a.empty() || b.empty());
    ASSERT_EQ(runQuelmor({"-q", "a.mp3", "b.mp3"}, "", dir.path()).status, 0);
    const ApeItems measured = readApeItems(a);
    const auto bBytes = readFileBytes(b);
    const double gain = std::atof(apeValue(measured, "REPLAYGAIN_TRACK_GAIN").c_str());
    const double peak = std::atof(apeValue(measured, "REPLAYGAIN_TRACK_PEAK").c_str());
    struct Case {
        double dGain, dPeakUnits;
        bool gainKept, peakKept;
    } cases[] = {{0.009, 3.0, true, true}, {-0.009, -3.0, true, true}, {0.011, 3.0, false, true},
                 {0.009, 3.5, true, false}, {-0.02, -3.6, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dGain << " dB, " << c.dPeakUnits << " units");
        ApeItems items = measured;
        for (auto& kv : items) {
            if (kv.first == "REPLAYGAIN_TRACK_GAIN") kv.second = gainText(gain + c.dGain);
            if (kv.first == "REPLAYGAIN_TRACK_PEAK") kv.second = numText(peak + c.dPeakUnits / 32768);
            // A differing album value makes both files be measured again.
            if (kv.first == "REPLAYGAIN_ALBUM_GAIN") kv.second = "+9.000000 dB";
        }
        ASSERT_TRUE(writeApeItems(a, items));
        ASSERT_EQ(runQuelmor({"-q", "a.mp3", "b.mp3"}, "", dir.path()).status, 0);
        const ApeItems after = readApeItems(a);
        EXPECT_EQ(apeValue(after, "REPLAYGAIN_TRACK_GAIN"),
                  c.gainKept ? gainText(gain + c.dGain) : apeValue(measured, "REPLAYGAIN_TRACK_GAIN"));
        EXPECT_EQ(apeValue(after, "REPLAYGAIN_TRACK_PEAK"),
                  c.peakKept ? numText(peak + c.dPeakUnits / 32768) : apeValue(measured, "REPLAYGAIN_TRACK_PEAK"));
        EXPECT_EQ(apeValue(after, "REPLAYGAIN_ALBUM_GAIN"), apeValue(measured, "REPLAYGAIN_ALBUM_GAIN"));
        // The other file's record matched the new measurement: it is not rewritten.
        EXPECT_TRUE(readFileBytes(b) == bBytes);
    }
}

// -x measures the peak only: the dB change is the stored track gain (or
// none) plus -d, and the track gain is never stored.
TEST_F(StoredRecord, PeakOnly) {
    const RunResult fresh = run({"-x", "-o", "-q", "-d", "1.5"});
    EXPECT_EQ(fresh.status, 0);
    const Row r = rowFor(fresh.out, "a.mp3");
    EXPECT_EQ(r.dB, 1.5);
    EXPECT_EQ(r.steps, 1);
    EXPECT_NEAR(r.maxSample / 32768.0, ffmpegPeak(path), 0.01 * ffmpegPeak(path));
    const ApeItems items = readApeItems(path);
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_TRACK_GAIN"), "");
    EXPECT_FALSE(apeValue(items, "REPLAYGAIN_TRACK_PEAK").empty());
    EXPECT_FALSE(apeValue(items, "TAVRICK_MINMAX").empty());

    ASSERT_TRUE(writeApeItems(path, trackItems({})));
    const auto before = readFileBytes(path);
    const RunResult stored = run({"-x", "-o", "-d", "1.5"});
    EXPECT_EQ(lines(stored.out).at(1), "a.mp3\t-2\t-2.260000\t16384.000000\t200\t100");
    EXPECT_TRUE(readFileBytes(path) == before);
}

// Every 200th frame prints a progress line, with the file's number when
// the run has several files.
TEST(Progress, EveryTwoHundredFrames) {
    TempDir dir;
    ASSERT_FALSE(shortMp3(dir, "a.mp3", 0.3, 6.0).empty());  // 230 frames
    ASSERT_FALSE(shortMp3(dir, "b.mp3", 0.3, 6.0).empty());
    const std::string size = std::to_string(readFileBytes(dir.file("a.mp3")).size());
    const std::regex one("^" + std::string(43, ' ') + "\r [0-9 ][0-9]% of " + size + " bytes analyzed\r" +
                         kClearAnalysis + "$");
    const RunResult single = runQuelmor({"-s", "s", "a.mp3"}, "", dir.path());
    EXPECT_TRUE(std::regex_match(single.err, one)) << single.err;

    const RunResult two = runQuelmor({"-s", "s", "a.mp3", "b.mp3"}, "", dir.path());
    EXPECT_NE(two.err.find("\r[1/2] "), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("\r[2/2] "), std::string::npos) << two.err;
    // Only files that got as far as measuring are counted.
    const RunResult skipped = runQuelmor({"-s", "s", "missing.mp3", "b.mp3"}, "", dir.path());
    EXPECT_NE(skipped.err.find("\r[1/2] "), std::string::npos) << skipped.err;
    EXPECT_EQ(skipped.err.find("[2/2]"), std::string::npos) << skipped.err;
    EXPECT_EQ(runQuelmor({"-q", "-s", "s", "a.mp3"}, "", dir.path()).err, "");
}

// Files that cannot be measured: their message, no result, the run goes on
// and ends with status 1.
TEST(Unmeasurable, MessagesAndStatus) {
    TempDir dir;
    const std::string good = shortMp3(dir, "good.mp3");
    ASSERT_FALSE(good.empty());
    ASSERT_TRUE(writeFileBytes(dir.file("empty.mp3"), {}));
    std::vector<unsigned char> noise(5000);
    for (size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<unsigned char>((k * 7) & 0x7F);
    ASSERT_TRUE(writeFileBytes(dir.file("noise.mp3"), noise));
    // An information frame and two audio frames: one frame decoded, too short for a 50 ms block.
    auto bytes = readFileBytes(good);
    const auto frames = listFrames(bytes);
    ASSERT_GT(frames.size(), 4u);
    bytes.resize(frames[3].offset);
    ASSERT_TRUE(writeFileBytes(dir.file("short.mp3"), bytes));
    RunResult mp2 = runProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "mp2", "-f", "mp2",
                                          dir.file("layer2.mp3")});
    ASSERT_EQ(mp2.status, 0) << mp2.err;

    struct Case {
        const char* name;
        std::string out;
        int status;
    } cases[] = {
        {"missing.mp3", "missing.mp3\nCan't open missing.mp3 for reading\n", 1},
        {"empty.mp3", "empty.mp3\nempty.mp3 is empty: there is no audio in it to measure\n", 1},
        {"noise.mp3", "noise.mp3\nCan't find any valid MP3 frames in file noise.mp3\n", 1},
        {"short.mp3", "short.mp3\nNot enough samples in short.mp3 to do analysis\n", 1},
        {"layer2.mp3", "layer2.mp3\nlayer2.mp3 is an MPEG Layer II file, not a layer III file\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runQuelmor({"-q", c.name}, "", dir.path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        if (c.out.find("Can't open") == std::string::npos) {
            EXPECT_EQ(readApeItems(dir.file(c.name)), ApeItems{});
        }
        // Beside a good file the album covers only the good one.
        const RunResult both = runQuelmor({"-q", "-o", c.name, "good.mp3"}, "", dir.path());
        EXPECT_EQ(rowOf(both.out, "\"Album\"").at(2), rowOf(both.out, "good.mp3").at(2));
        EXPECT_EQ(both.status, c.status);
    }
}

}  // namespace
