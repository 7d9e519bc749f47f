// ADTS (.aac) files: measurement against metaflac, exact changes and their
// undoing, protected frames, tags around the stream and damaged streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

struct AdtsCase {
    const char* name;
    int channels;
    int rate;
    bool metaflac;  // metaflac measures it (two channels at most, its rates)
};

const AdtsCase kCases[] = {
    {"mono44", 1, 44100, true}, {"stereo48", 2, 48000, true}, {"six48", 6, 48000, false}, {"stereo22", 2, 22050, true}};

class AdtsTest : public ::testing::TestWithParam<AdtsCase> {
protected:
    void SetUp() override {
        dir = (fs::temp_directory_path() / ("quelmor_adts_" + std::to_string(getpid()) + GetParam().name)).string();
        fs::create_directories(dir);
        file = dir + "/a.aac";
        const AdtsCase& c = GetParam();
        const std::string src = "sine=f=440:d=4:r=" + std::to_string(c.rate);
        RunResult r = runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", src, "-af", "volume=0.6,aeval=val(0)*(1+0.3*ch)",
                                            "-ac", std::to_string(c.channels), "-c:a", "aac", "-b:a", "96k", "-f", "adts",
                                            file});
        ASSERT_EQ(r.status, 0) << r.err;
        original = readFileBytes(file);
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
    ASSERT_EQ(runProgram("ffmpeg", {"-v", "error", "-y", "-i", file, "-c:a", "flac", flac}).status, 0);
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

}  // namespace
