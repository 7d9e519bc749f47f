// ADTS (.aac) files: measurement against metaflac, exact changes and their
// undoing, protected frames, tags around the stream and damaged streams. A
// layout without a standard channel configuration (quad) is coded with
// channel_configuration 0 and a program config element in every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "cli/driver_fixtures.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

struct AdtsCase {
    const char* name;
    int channels;
    int rate;
    bool metaflac;  // metaflac measures it (two channels at most, its rates)
    const char* layout = nullptr;  // ffmpeg's channel layout, when not the default of `channels`
    const char* mix = nullptr;     // ffmpeg's downmix for metaflac: the mean of the channels the analysis takes
};

const AdtsCase kCases[] = {{"mono44", 1, 44100, true},
                           {"stereo48", 2, 48000, true},
                           {"six48", 6, 48000, false},
                           {"stereo22", 2, 22050, true},
                           {"quad44", 4, 44100, true, "quad", "pan=mono|c0=0.25*c0+0.25*c1+0.25*c2+0.25*c3"}};

class AdtsTest : public ::testing::TestWithParam<AdtsCase> {
protected:
    void SetUp() override {
        dir = (fs::temp_directory_path() / ("quelmor_adts_" + std::to_string(getpid()) + GetParam().name)).string();
        fs::create_directories(dir);
        file = dir + "/a.aac";
        const AdtsCase& c = GetParam();
        const std::string src = "sine=f=440:d=4:r=" + std::to_string(c.rate);
        const std::string filter = "volume=0.6,aeval=val(0)*(1+0.3*ch)";
        std::vector<std::string> args = {
            "-v", "error", "-y", "-f", "lavfi", "-i", src, "-af", filter, "-ac", std::to_string(c.channels)};
        if (c.layout) args.insert(args.end(), {"-ch_layout", c.layout});
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k", "-f", "adts", file});
        RunResult r = runProgram("ffmpeg", args);
        ASSERT_EQ(r.status, 0) << r.err;
        original = readFileBytes(file);
        ASSERT_GT(original.size(), 7u);
        if (c.layout) {
            ASSERT_EQ((original[2] & 1) << 2 | original[3] >> 6, 0) << "no program config element";
        }
    }
    void TearDown() override { fs::remove_all(dir); }
    void expectOriginal() { EXPECT_TRUE(readFileBytes(file) == original); }
    std::string dir, file;
    std::vector<unsigned char> original;
};

// ffmpeg's decode as 32-bit floats.
std::vector<float> decodeAdts(const std::string& path) {
    const std::string raw = path + ".f32";
    const RunResult r = runProgram("ffmpeg", {"-v", "error", "-y", "-f", "aac", "-i", path, "-f", "f32le", raw});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> b = readFileBytes(raw);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    fs::remove(raw);
    return v;
}

// The 7-byte headers of the stream turned into 9-byte protected ones, the CRC
// word over the header alone (a protected stream whose CRC the change must
// keep in step with its own rule, mismatch included).
std::vector<unsigned char> withCrc(const std::vector<unsigned char>& in) {
    std::vector<unsigned char> out;
    for (size_t p = 0; p + 7 <= in.size();) {
        const size_t len = size_t(in[p + 3] & 3) << 11 | size_t(in[p + 4]) << 3 | in[p + 5] >> 5;
        if (len < 7 || p + len > in.size()) break;
        unsigned char h[9];
        std::copy(in.begin() + long(p), in.begin() + long(p) + 7, h);
        const size_t l2 = len + 2;
        h[1] &= 0xFE;
        h[3] = (unsigned char)((h[3] & 0xFC) | (l2 >> 11));
        h[4] = (unsigned char)(l2 >> 3);
        h[5] = (unsigned char)((h[5] & 0x1F) | ((l2 & 7) << 5));
        h[7] = 0x5A;
        h[8] = 0xA5;
        out.insert(out.end(), h, h + 9);
        out.insert(out.end(), in.begin() + long(p) + 7, in.begin() + long(p + len));
        p += len;
    }
    return out;
}

TEST_P(AdtsTest, TrackGainAgreesWithMetaflac) {
    if (!GetParam().metaflac) GTEST_SKIP() << "metaflac does not measure this stream";
    const std::string flac = dir + "/a.flac";
    std::vector<std::string> args = {"-v", "error", "-y", "-i", file};
    if (GetParam().mix) args.insert(args.end(), {"-af", GetParam().mix});
    args.insert(args.end(), {"-c:a", "flac", flac});
    ASSERT_EQ(runProgram("ffmpeg", args).status, 0);
    ASSERT_EQ(runProgram("metaflac", {"--add-replay-gain", flac}).status, 0);
    const RunResult tag = runProgram("metaflac", {"--show-tag=REPLAYGAIN_TRACK_GAIN", flac});
    const double expected = std::atof(tag.out.substr(tag.out.find('=') + 1).c_str());
    const RunResult r = runQuelmor({"-o", "-q", "-s", "s", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string row = r.out.substr(r.out.find('\n') + 1);
    const size_t t1 = row.find('\t'), t2 = row.find('\t', t1 + 1);
    EXPECT_NEAR(std::atof(row.substr(t2 + 1).c_str()), expected, 0.05) << r.out;
    expectOriginal();
}

// Of the frames of a protected stream whose payload differs between
// `before` and `after` (the same frames, a record perhaps appended), how many
// carry a different CRC word: every global_gain lies in the bits a CRC
// covers, so a change must give nearly every changed frame a new word.
struct CrcFollowing {
    int changedFrames = 0, newWords = 0;
};
CrcFollowing crcWordsFollowing(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) {
    CrcFollowing c;
    for (size_t p = 0; p + 9 <= before.size() && p + 9 <= after.size();) {
        const size_t len = size_t(before[p + 3] & 3) << 11 | size_t(before[p + 4]) << 3 | before[p + 5] >> 5;
        if (len < 9 || p + len > before.size() || p + len > after.size()) break;
        if (!std::equal(before.begin() + long(p) + 9, before.begin() + long(p + len), after.begin() + long(p) + 9)) {
            ++c.changedFrames;
            c.newWords += before[p + 7] != after[p + 7] || before[p + 8] != after[p + 8];
        }
        p += len;
    }
    return c;
}

TEST_P(AdtsTest, FourStepsDoubleTheAudioAndComeBack) {
    const std::vector<float> before = decodeAdts(file);
    ASSERT_EQ(runQuelmor({"-q", "-g", "4", file}).status, 0);
    const std::vector<float> after = decodeAdts(file);
    ASSERT_EQ(before.size(), after.size());
    for (size_t k = 0; k < before.size(); ++k) ASSERT_EQ(after[k], 2.0f * before[k]) << k;
    ASSERT_EQ(runQuelmor({"-q", "-g", "-4", file}).status, 0);
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
    expectOriginal();
}

TEST_P(AdtsTest, TrackChangeUndoneExactly) {
    for (const char* how : {"", "-t"}) {
        std::vector<std::string> args = {"-q", "-c", "-d", "5", "-r", file};
        if (*how) args.insert(args.begin(), how);
        ASSERT_EQ(runQuelmor(args).status, 0);
        EXPECT_FALSE(readFileBytes(file) == original);
        ASSERT_EQ(runQuelmor({"-q", "-u", file}).status, 0);
        ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
        expectOriginal();
    }
}

TEST_P(AdtsTest, ProtectedFramesStayDecodable) {
    original = withCrc(original);
    ASSERT_TRUE(writeFileBytes(file, original));
    ASSERT_TRUE(ffmpegCrcCheckPasses(file));
    ASSERT_EQ(runQuelmor({"-q", "-g", "3", file}).status, 0);
    std::string log;
    EXPECT_TRUE(ffmpegCrcCheckPasses(file, &log)) << log;
    ASSERT_EQ(runQuelmor({"-q", "-g", "-3", file}).status, 0);
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
    expectOriginal();
}

// The CRC words follow a change made in place and one made through a
// temporary copy, and its undoing. (No decoder at hand checks ADTS CRCs, so
// the words are checked for following the change, not for their values.)
TEST_P(AdtsTest, ProtectedFramesGetNewCrcWords) {
    original = withCrc(original);
    for (const char* how : {"", "-t"}) {
        SCOPED_TRACE(*how ? how : "in place");
        ASSERT_TRUE(writeFileBytes(file, original));
        std::vector<std::string> args = {"-q", "-g", "2", file};
        if (*how) args.insert(args.begin(), how);
        ASSERT_EQ(runQuelmor(args).status, 0);
        const CrcFollowing c = crcWordsFollowing(original, readFileBytes(file));
        EXPECT_GT(c.changedFrames, 10);
        EXPECT_GE(c.newWords * 10, c.changedFrames * 9) << c.newWords << " of " << c.changedFrames;
        ASSERT_EQ(runQuelmor({"-q", "-u", file}).status, 0);
        ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
        expectOriginal();
    }
}

TEST_P(AdtsTest, TagsAroundTheStreamAreKept) {
    ASSERT_TRUE(prependId3v2(file, 300));
    ASSERT_TRUE(appendId3v1(file, "title"));
    original = readFileBytes(file);
    const RunResult r = runQuelmor({"-q", "-g", "2", file});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(runQuelmor({"-q", "-u", file}).status, 0);
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
    expectOriginal();
}

INSTANTIATE_TEST_SUITE_P(Streams, AdtsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdtsDamage, StopsTheChangeWithTheFileUnchanged) {
    const std::string dir = (fs::temp_directory_path() / ("quelmor_adtsd_" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    const std::string file = dir + "/d.aac";
    ASSERT_EQ(runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:d=3", "-c:a", "aac", "-f",
                                    "adts", file})
                  .status,
              0);
    const std::vector<unsigned char> good = readFileBytes(file);
    using Damage = std::vector<unsigned char> (*)(std::vector<unsigned char>);
    const Damage damages[] = {
        [](std::vector<unsigned char> b) { b.resize(b.size() - 77); return b; },          // cut last frame
        [](std::vector<unsigned char> b) { b[b.size() / 2] ^= 0x5C; b[b.size() / 2 + 1] ^= 0xA3; return b; },
        [](std::vector<unsigned char> b) { b[1000 + 4] ^= 0x1F; return b; },              // a frame length
        [](std::vector<unsigned char> b) { for (size_t k = 900; k < b.size(); k += 97) b[k] = (unsigned char)(k * 31); return b; },
    };
    // A fixed change walks the frames; a track change decodes them too.
    const std::vector<std::vector<std::string>> runs = {{"-q", "-g", "2"}, {"-q", "-c", "-r"}};
    for (Damage d : damages) {
        for (std::vector<std::string> args : runs) {
            const std::vector<unsigned char> bad = d(good);
            ASSERT_TRUE(writeFileBytes(file, bad));
            args.push_back(file);
            const RunResult r = runQuelmor(args);
            if (r.status == 0) {
                // A flip that leaves every frame readable is an ordinary change.
                continue;
            }
            EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
            EXPECT_TRUE(readFileBytes(file) == bad);
        }
    }
    fs::remove_all(dir);
}

// A frame whose header names another rate or channel configuration than the
// stream's first one: the decoder was set up from the first, so the track
// change names the frame and leaves the file as it was.
TEST(AdtsDamage, FrameOfAnotherStreamStopsTheTrackChange) {
    const std::string dir = (fs::temp_directory_path() / ("quelmor_adtss_" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    const std::string file = dir + "/s.aac";
    ASSERT_EQ(runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:d=3", "-ac", "2", "-c:a",
                                    "aac", "-f", "adts", file})
                  .status,
              0);
    const std::vector<unsigned char> good = readFileBytes(file);
    struct Change {
        const char* what;
        unsigned char mask2, bits2, mask3, bits3;  // bytes 2 and 3 of the header
    };
    const Change changes[] = {{"rate 48 kHz", 0xC3, 3 << 2, 0xFF, 0}, {"one channel", 0xFE, 0, 0x3F, 1 << 6}};
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bad = good;
        size_t at = 0;
        for (int frame = 1; frame < 20; ++frame)
            at += size_t(bad[at + 3] & 3) << 11 | size_t(bad[at + 4]) << 3 | bad[at + 5] >> 5;
        ASSERT_LT(at + 7, bad.size());
        bad[at + 2] = (unsigned char)((bad[at + 2] & c.mask2) | c.bits2);
        bad[at + 3] = (unsigned char)((bad[at + 3] & c.mask3) | c.bits3);
        ASSERT_TRUE(writeFileBytes(file, bad));
        const RunResult r = runQuelmor({"-q", "-c", "-r", file});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("frame 20 (at byte " + std::to_string(at) + ") of " + file), std::string::npos) << r.out;
        EXPECT_TRUE(readFileBytes(file) == bad);
    }
    fs::remove_all(dir);
}

// An album of an MP3, an M4A and an ADTS file in one folder, taken by
// --recursive: one album figure, metaflac's for the three decodes together,
// stored in each file's own kind of record; -a moves all three by its steps,
// and a second -a changes nothing. (The M4A record keeps its peaks to two
// decimals, unlike the others, so an album with an M4A file is measured
// again; an album of MP3 and ADTS files is taken from its records.)
TEST(AdtsAlbum, WithMp3AndM4aFiles) {
    TempDir dir;
    const std::string lib = dir.file("lib");
    fs::create_directories(lib);
    const std::string mp3 = driver_test::shortMp3(dir, "lib/a.mp3", 0.2, 2.0);
    aactest::M4aSpec m4aSpec;
    m4aSpec.level = 0.1;
    const std::string m4a = aactest::makeM4a(lib, "b", m4aSpec);
    const std::string adts = lib + "/c.aac";
    ASSERT_EQ(runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=330:d=2", "-af", "volume=0.15",
                                    "-ac", "2", "-c:a", "aac", "-b:a", "96k", "-f", "adts", adts})
                  .status,
              0);
    ASSERT_FALSE(mp3.empty() || m4a.empty());
    const std::vector<std::string> files = {mp3, m4a, adts};
    std::vector<std::vector<unsigned char>> original;
    for (const std::string& f : files) original.push_back(readFileBytes(f));
    const driver_test::Reference ref = driver_test::metaflacReference(dir, files);
    for (const std::string& f : files) fs::remove(f + ".ref.flac");

    const RunResult measured = runQuelmor({"-q", "-o", "--recursive", "lib"}, "", dir.path());
    ASSERT_EQ(measured.status, 0) << measured.out << measured.err;
    const driver_test::Row album = driver_test::rowFor(measured.out, "\"Album\"");
    EXPECT_NEAR(album.dB, ref.album, 0.1) << measured.out;
    EXPECT_NEAR(driver_test::rowFor(measured.out, "lib/c.aac").dB, ref.track[2], 0.1) << measured.out;
    ASSERT_NE(album.steps, 0) << "the album needs no change";

    const RunResult changed = runQuelmor({"-a", "-c", "--recursive", "lib"}, "", dir.path());
    ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
    EXPECT_NE(changed.err.find("Summary: 3 files: "), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find(", 3 changed, 0 not audio (passed over), 0 failed\n"), std::string::npos) << changed.err;
    // Every record holds the album figure, moved by the steps applied.
    const double moved = album.dB - album.steps * 5 * std::log10(2.0);
    for (const std::string& f : {mp3, adts}) {
        const std::string stored = apeValue(readApeItems(f), "REPLAYGAIN_ALBUM_GAIN");
        EXPECT_FALSE(stored.empty()) << f;
        EXPECT_NEAR(std::atof(stored.c_str()), moved, 0.01) << f;
    }
    EXPECT_NEAR(std::atof(aactest::mutagenItem(m4a, "replaygain_album_gain").c_str()), moved, 0.01);

    std::vector<std::vector<unsigned char>> after;
    for (const std::string& f : files) after.push_back(aactest::maskedMp4Times(readFileBytes(f)));
    const RunResult again = runQuelmor({"-a", "-c", "--recursive", "lib"}, "", dir.path());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.err.find(", 0 changed, 0 not audio (passed over), 0 failed\n"), std::string::npos) << again.err;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(aactest::maskedMp4Times(readFileBytes(files[i])) == after[i]) << files[i];

    // The MP3 and the ADTS file alone: the second run decodes nothing.
    const std::string two = dir.file("two");
    fs::create_directories(two);
    ASSERT_TRUE(writeFileBytes(two + "/a.mp3", original[0]));
    ASSERT_TRUE(writeFileBytes(two + "/c.aac", original[2]));
    ASSERT_EQ(runQuelmor({"-q", "-a", "-c", "--recursive", "two"}, "", dir.path()).status, 0);
    const std::vector<unsigned char> levelled = readFileBytes(two + "/c.aac");
    EXPECT_FALSE(levelled == original[2]);
    const RunResult reused = runQuelmor({"-a", "-c", "--recursive", "two"}, "", dir.path());
    EXPECT_EQ(reused.status, 0) << reused.out << reused.err;
    EXPECT_EQ(reused.err.find("bytes analyzed"), std::string::npos) << reused.err;
    EXPECT_TRUE(reused.err.ends_with(driver_test::summaryText(2, 0, 2, 0, 0))) << reused.err;
    EXPECT_TRUE(readFileBytes(two + "/c.aac") == levelled);
}

}  // namespace

// Every sampling rate of the ADTS header that ffmpeg's encoder takes: the
// R128 figure agrees with ffmpeg's ebur128 filter on its own decode (less
// the first frame's 1024 samples, which are not analysed), and a change and
// its opposite give back the bytes.
TEST(AdtsRates, EveryRateIsMeasuredAndChangedExactly) {
    const std::string dir = (fs::temp_directory_path() / ("quelmor_adtsr_" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    const std::string file = dir + "/r.aac";
    for (int rate : {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350}) {
        SCOPED_TRACE(rate);
        const std::string src = "sine=f=" + std::to_string(rate / 40) + ":d=2:r=" + std::to_string(rate);
        const RunResult made = runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", src, "-af", "volume=0.5",
                                                     "-c:a", "aac", "-f", "adts", file});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::vector<unsigned char> original = readFileBytes(file);
        const RunResult r = runQuelmor({"--r128", "-s", "s", "-o", file});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The row's dB change is the target (-18 LUFS) less the loudness.
        const size_t row = r.out.find(file + "\t");
        ASSERT_NE(row, std::string::npos) << r.out;
        const double db = std::atof(r.out.c_str() + r.out.find('\t', row + file.size() + 1) + 1);
        const RunResult ff = runProgram(
            "sh",
            {"-c", "ffmpeg -nostdin -v error -f aac -i '" + file +
                       "' -af atrim=start_sample=1024,ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- "
                       "-f null - 2>/dev/null"});
        const size_t at = ff.out.rfind("lavfi.r128.I=");
        ASSERT_NE(at, std::string::npos) << ff.out;
        EXPECT_NEAR(-18.0 - db, std::atof(ff.out.c_str() + at + 13), 0.1);
        ASSERT_EQ(runQuelmor({"-q", "-s", "s", "-g", "3", file}).status, 0);
        EXPECT_FALSE(readFileBytes(file) == original);
        ASSERT_EQ(runQuelmor({"-q", "-s", "s", "-g", "-3", file}).status, 0);
        EXPECT_TRUE(readFileBytes(file) == original);
    }
    fs::remove_all(dir);
}
