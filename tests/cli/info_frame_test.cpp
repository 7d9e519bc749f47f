// The ReplayGain fields of LAME's information frame through a change and
// its undo: cleared while the audio is changed, the tag's CRC-16 in step
// (a wrong one stays as wrong), their bytes kept in the record and put back
// by the undo, so that -u and -s d give back the original file. Frames of
// other encoders and files without such a frame are left as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const Bytes& b, size_t at, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string t;
    for (size_t i = at; i < at + n; ++i) t += std::string{d[b[i] >> 4], d[b[i] & 15]};
    return t;
}

enum class Frame { Lame, WrongCrc, OtherEncoder };

struct Case {
    const char* label;
    Mp3Spec spec;
    Frame frame;
    bool temp;  // -t
};

const Case kCases[] = {
    {"cbr", {.seconds = 1.5}, Frame::Lame, false},
    {"cbr_temp", {.seconds = 1.5}, Frame::Lame, true},
    {"vbr_id3v2", {.vbr = true, .seconds = 1.5, .id3v2 = true}, Frame::Lame, false},
    {"vbr_id3v2_temp", {.vbr = true, .seconds = 1.5, .id3v2 = true}, Frame::Lame, true},
    {"cbr_protected", {.crc = true, .seconds = 1.5}, Frame::Lame, false},
    {"mpeg2_mono",
     {.version = MpegVersion::MPEG2, .mode = ChannelMode::Mono, .seconds = 1.5, .id3v2 = true},
     Frame::Lame,
     false},
    {"wrong_crc", {.vbr = true, .seconds = 1.5}, Frame::WrongCrc, false},
    {"other_encoder", {.seconds = 1.5}, Frame::OtherEncoder, false},
    {"no_info_frame", {.infoFrame = false, .seconds = 1.5, .id3v2 = true}, Frame::Lame, false},
};

class InfoFrame : public ::testing::TestWithParam<Case> {};

TEST_P(InfoFrame, ClearedByAChangeAndGivenBackByTheUndo) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string file = makeMp3(dir.path(), "a.mp3", c.spec);
    ASSERT_FALSE(file.empty());
    Bytes original = readFileBytes(file);
    const size_t ext = lameExtension(original);
    ASSERT_EQ(ext != 0, c.spec.infoFrame || c.spec.vbr);
    if (ext && c.frame == Frame::WrongCrc) original[ext + 35] ^= 0x5A;
    if (ext && c.frame == Frame::OtherEncoder) std::memcpy(&original[ext], "XYZ9", 4);
    ASSERT_TRUE(writeFileBytes(file, original));
    const bool lame = ext && c.frame != Frame::OtherEncoder;
    if (lame) {
        ASSERT_NE(hex(original, ext + 11, 8), "0000000000000000") << "lame stored no ReplayGain";
    }
    const unsigned mismatch = storedInfoCrc(original) ^ computedInfoCrc(original);

    std::vector<std::string> args = {"-q", "-g", "-2", file};
    if (c.temp) args.insert(args.begin(), "-t");
    ASSERT_EQ(runQuelmor(args).status, 0);
    Bytes changed = readFileBytes(file);
    if (lame) {
        EXPECT_EQ(hex(changed, ext + 11, 8), "0000000000000000");
        EXPECT_EQ(storedInfoCrc(changed) ^ computedInfoCrc(changed), mismatch);
        EXPECT_TRUE(Bytes(changed.begin(), changed.begin() + long(original.size())) ==
                    expectedAfterRecordedChange(original, -2, -2, false));
        EXPECT_EQ(apeValue(readApeItems(file), "TAVRICK_INFO_GAIN"), hex(original, ext + 11, 8));
        const RunResult m = runProgram("/usr/bin/python3", {"-c",
                                                            "import sys\nfrom mutagen.mp3 import MP3\n"
                                                            "print(MP3(sys.argv[1]).info.track_gain)",
                                                            file});
        EXPECT_EQ(m.out, "None\n") << m.err;
    } else if (ext) {
        EXPECT_TRUE(Bytes(changed.begin(), changed.begin() + long(ext + 36)) ==
                    Bytes(original.begin(), original.begin() + long(ext + 36)));
        EXPECT_EQ(apeValue(readApeItems(file), "TAVRICK_INFO_GAIN"), "");
    }

    // A second change keeps the encoder's bytes, not the cleared ones.
    ASSERT_EQ(runQuelmor({"-q", "-g", "1", file}).status, 0);
    if (lame) {
        EXPECT_EQ(apeValue(readApeItems(file), "TAVRICK_INFO_GAIN"), hex(original, ext + 11, 8));
    }
    ASSERT_EQ(runQuelmor({"-q", "-u", file}).status, 0);
    EXPECT_EQ(apeValue(readApeItems(file), "TAVRICK_INFO_GAIN"), "");
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
    EXPECT_TRUE(readFileBytes(file) == original);
}

INSTANTIATE_TEST_SUITE_P(Files, InfoFrame, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// -s d after a change leaves the fields cleared: the audio is not the
// encoder's any more, and nothing is left that would tell otherwise.
TEST(InfoFrameDeleted, StaysClearedWithTheAudioChanged) {
    TempDir dir;
    const std::string file = makeMp3(dir.path(), "a.mp3", Mp3Spec{.seconds = 1.5});
    ASSERT_FALSE(file.empty());
    const size_t ext = lameExtension(readFileBytes(file));
    ASSERT_NE(ext, 0u);
    ASSERT_EQ(runQuelmor({"-q", "-g", "3", file}).status, 0);
    ASSERT_EQ(runQuelmor({"-q", "-s", "d", file}).status, 0);
    const Bytes now = readFileBytes(file);
    EXPECT_EQ(hex(now, ext + 11, 8), "0000000000000000");
    EXPECT_TRUE(readApeItems(file).empty());
}

}  // namespace
