/*
 * Checks the Opus output gain from the packed header field up to whole files. Hand-built
 * identification headers go through the parser, and the gain arithmetic is tried at the edges of
 * its signed 16-bit range. A fixture then encodes real files whose gain is changed in place and
 * compared with bytes or decoded samples taken beforehand. ffmpeg and opusinfo judge the changed
 * files too, so the library's own reading is not the sole witness. Gains are counted in steps of
 * 1/256 dB.
 */
#include "opus/opushead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "ogg/oggfixtures.h"
#include "ogg/page.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Multi-byte fields are little-endian: 0x38 0x01 is a pre-skip of 312 and 0x44 0xac 0 0 an input
// rate of 44100. The gain is split through uint16_t to avoid shifting a negative number: -1234
// becomes 0xfb2e, stored as 2e fb. A mapping holds the stream count, the coupled count and then
// one index per channel.
Bytes head(uint8_t version, uint8_t channels, int16_t gain, uint8_t family, Bytes mapping = {}) {
    Bytes b = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', version, channels, 0x38, 0x01, 0x44, 0xac, 0, 0};
    b.push_back(static_cast<unsigned char>(static_cast<uint16_t>(gain) & 0xff));
    b.push_back(static_cast<unsigned char>(static_cast<uint16_t>(gain) >> 8));
    b.push_back(family);
    b.insert(b.end(), mapping.begin(), mapping.end());
    return b;
}

TEST(OpusHeadPacket, ReadsTheFieldsAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        Bytes packet;
        bool valid;
        int gain;
    };
    // The upper four bits of the version decide compatibility, so 15 passes and 16 does not.
    // Family 0 has no table and covers at most two channels. With a table, an index must lie below
    // streams plus coupled streams: {1, 0, 0, 1} decodes one channel, so index 1 is refused, while
    // 255 marks silence.
    const Case cases[] = {
        {"stereo", head(1, 2, -1234, 0), true, -1234},
        {"mono, the lowest gain", head(1, 1, -32768, 0), true, -32768},
        {"a later compatible version", head(15, 2, 256, 0), true, 256},
        {"an incompatible version", head(16, 2, 0, 0), false, 0},
        {"no channels", head(1, 0, 0, 0), false, 0},
        {"three channels without a table", head(1, 3, 0, 0), false, 0},
        {"5.1 with its table", head(1, 6, 100, 1, {4, 2, 0, 4, 1, 2, 3, 5}), true, 100},
        {"a table cut short", head(1, 6, 100, 1, {4, 2, 0, 4, 1, 2, 3}), false, 0},
        {"a table naming a stream that is not there", head(1, 2, 0, 1, {1, 0, 0, 1}), false, 0},
        {"more coupled streams than streams", head(1, 2, 0, 1, {1, 2, 0, 1}), false, 0},
        {"a silent channel", head(1, 2, 0, 255, {1, 0, 0, 255}), true, 0},
        {"cut",
         [] {
             Bytes b = head(1, 2, 0, 0);
             b.pop_back();
             return b;
         }(),
         false, 0},
        {"another magic",
         [] {
             Bytes b = head(1, 2, 0, 0);
             b[4] = 'T';
             return b;
         }(),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = opus::parseOpusHead(c.packet.data(), c.packet.size());
        ASSERT_EQ(h.has_value(), c.valid);
        if (h) {
            EXPECT_EQ(h->outputGain, c.gain);
            EXPECT_EQ(h->preSkip, 312);
            EXPECT_EQ(h->inputRate, 44100u);
        }
    }
}

TEST(OpusGains, StepsSumsAndR128Values) {
    EXPECT_EQ(opus::gainSteps(1.0), 256);
    EXPECT_EQ(opus::gainSteps(-6.0206), -1541);
    EXPECT_EQ(opus::gainSteps(127.996), 32767);
    EXPECT_EQ(opus::gainSteps(-128.0), -32768);
    EXPECT_FALSE(opus::gainSteps(128.0));
    EXPECT_FALSE(opus::gainSteps(NAN));
    EXPECT_EQ(opus::addGains(32000, 767), 32767);
    EXPECT_FALSE(opus::addGains(32000, 768));
    EXPECT_FALSE(opus::addGains(-32768, -1));

    // -18 LUFS measured with the header at 0: 5 dB down. Once the header
    // has taken 3 dB of it, the tag holds the 2 dB left; measured at +1 dB
    // and written beside +1 dB, the same.
    EXPECT_EQ(opus::r128Gain(-18.0, 0, 0), -1280);
    // The result is (-23 - loudness) * 256, plus the header gain during measurement, minus the
    // header gain the tag will stand beside: -1280 + 0 + 768 = -512.
    EXPECT_EQ(opus::r128Gain(-18.0, 0, -768), -512);
    EXPECT_EQ(opus::r128Gain(-18.0, 256, 256), -1280);
    EXPECT_EQ(opus::r128Gain(-30.0, 0, 0), 1792);
    EXPECT_EQ(opus::r128Gain(-23.0019, 0, 0), 0);
    // Unlike addGains, this clamps: 277 dB up would be 70912 steps, and 223 dB down -57088.
    EXPECT_EQ(opus::r128Gain(-300.0, 0, 0), 32767);
    EXPECT_EQ(opus::r128Gain(200.0, 0, 0), -32768);
    EXPECT_EQ(opus::r128Text(-1280), "-1280");
    EXPECT_EQ(opus::r128Text(0), "0");
}

class OpusFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = oggtest::makeOpus(dir_.path(), "a", {"--bitrate", "96"});
        ASSERT_FALSE(path_.empty());
        original_ = readFileBytes(path_);
    }
    // Sets the output gain; the gain before.
    int16_t set(int16_t gain, const std::string& path = {}) {
        const std::string& p = path.empty() ? path_ : path;
        const int fd = open(p.c_str(), O_RDWR);
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that has a result.
        EXPECT_GE(fd, 0);
        int16_t was = 0;
        std::string why;
        EXPECT_TRUE(opus::setOutputGain(p, fd, gain, was, why)) << why;
        close(fd);
        return was;
    }
    TempDir dir_;
    std::string path_;
    Bytes original_;
};

// Every round starts and ends at gain 0, which is why the first set must report 0 as the old gain
// and the last one the steps of this round.
TEST_F(OpusFile, AChangeScalesFfmpegsDecodeAndSettingItBackGivesBackEveryByte) {
    const std::vector<float> before = oggtest::decodeFloat(path_);
    ASSERT_GT(before.size(), 48000u);
    // +6.02 dB is -g 4 (four 1.5 dB steps of 2^(1/4)): the samples double.
    for (int steps : {1, -1, 256, -700, 1541, 3000}) {
        SCOPED_TRACE(steps);
        EXPECT_EQ(set(static_cast<int16_t>(steps)), 0);
        const Bytes changed = readFileBytes(path_);
        size_t differing = 0;
        for (size_t i = 0; i < changed.size(); ++i) differing += changed[i] != original_[i];
        EXPECT_LE(differing, 6u);  // two bytes of gain, four of CRC
        const std::vector<float> after = oggtest::decodeFloat(path_);
        ASSERT_EQ(after.size(), before.size());
        // 256 steps make 1 dB, and 20 dB is a factor of ten in amplitude: 1541 steps are 6.02 dB,
        // a factor of about 1.9998.
        const double factor = std::pow(10.0, steps / (256.0 * 20.0));
        double worst = 0;
        for (size_t i = 0; i < before.size(); ++i) worst = std::max(worst, std::fabs(after[i] - factor * before[i]));
        // Decoding error is scaled along with the samples, so the limit grows with factors above
        // 1: 3000 steps give about 3.85 and a limit of 3.85e-5.
        EXPECT_LT(worst, 1e-5 * std::max(1.0, factor));
        if (steps == 1541) {
            EXPECT_NEAR(factor, 2.0, 1e-3);
        }

        RunResult info = runProgram("opusinfo", {path_});
        EXPECT_EQ(info.status, 0) << info.out << info.err;
        EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;

        EXPECT_EQ(set(0), steps);
        // ASSERT, because the next round counts on the file being back at gain 0.
        ASSERT_EQ(readFileBytes(path_), original_);
    }
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"a.opus", "a.wav"}));  // no journal left
}

// The loudness is measured at gain 0, so its distance from -23 LUFS is the gain to set. Rounding
// to whole steps costs at most 1/512 dB, well inside the 0.05 allowed.
TEST_F(OpusFile, TheGainOfTheR128TargetBringsFfmpegsLoudnessThere) {
    const double loudness = oggtest::ffmpegLoudness(path_);
    const auto steps = opus::gainSteps(-23.0 - loudness);
    ASSERT_TRUE(steps);
    set(*steps);
    EXPECT_NEAR(oggtest::ffmpegLoudness(path_), -23.0, 0.05);
    // A player reading the tag beside the new header has nothing left to do.
    EXPECT_EQ(opus::r128Gain(loudness, 0, *steps), 0);
}

TEST_F(OpusFile, SurveyRefusesFilesWhoseGainMustNotChange) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* why;
    };
    const std::string vorbis = oggtest::makeVorbis(dir_.path(), "v");
    const Case cases[] = {
        {"a damaged page",
         [&] {
             Bytes b = original_;
             b[b.size() - 5] ^= 1;
             return b;
         },
         "do not read back"},
        {"two chained streams",
         [&] {
             Bytes b = original_;
             const Bytes other = readFileBytes(oggtest::makeOpus(dir_.path(), "b", {}, 48000, 1, 0.5));
             b.insert(b.end(), other.begin(), other.end());
             return b;
         },
         "more than one logical stream"},
        {"Vorbis", [&] { return readFileBytes(vorbis); }, "no valid Opus identification header"},
        {"not Ogg", [&] { return Bytes(1000, 'x'); }, "do not read back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.make();
        const std::string p = dir_.file("refused.opus");
        ASSERT_TRUE(writeFileBytes(p, bytes));
        const int fd = open(p.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        int16_t was = 0;
        std::string why;
        EXPECT_FALSE(opus::setOutputGain(p, fd, 512, was, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        close(fd);
        EXPECT_EQ(readFileBytes(p), bytes);
    }
}

TEST_F(OpusFile, SurroundFilesChangeTheSameWay) {
    // Six channels: mapping family 1, its table after the gain.
    const std::string wav = dir_.file("six.wav");
    ASSERT_EQ(runProgram("ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=500:duration=1", "-af", "volume=0.3", "-ac", "6", wav})
                  .status,
              0);
    const std::string six = dir_.file("six.opus");
    ASSERT_EQ(runProgram("opusenc", {"--quiet", wav, six}).status, 0);
    const int fd = open(six.c_str(), O_RDONLY);
    opus::OpusFileHead h;
    std::string why;
    ASSERT_TRUE(opus::surveyOpusFile(fd, h, why)) << why;
    close(fd);
    EXPECT_EQ(h.head.channels, 6);
    EXPECT_EQ(h.head.mappingFamily, 1);
    const Bytes was = readFileBytes(six);
    const std::vector<float> before = oggtest::decodeFloat(six);
    set(-256, six);
    const std::vector<float> after = oggtest::decodeFloat(six);
    ASSERT_EQ(after.size(), before.size());
    const double factor = std::pow(10.0, -1.0 / 20.0);
    // Steps of 7 over six interleaved channels move on by one channel each time, so all six are
    // compared. The first mismatch ends the test instead of printing thousands.
    for (size_t i = 0; i < before.size(); i += 7) ASSERT_NEAR(after[i], factor * before[i], 1e-5) << i;
    set(0, six);
    EXPECT_EQ(readFileBytes(six), was);
}

}  // namespace
