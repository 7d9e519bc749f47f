// A change and its opposite give back the file byte for byte: fields that
// are not heard are never touched, fields the limits would hold are counted
// and told before anything is written, and free-format streams are changed
// only where every frame is found.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "mp3_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

Mp3Spec lameSpec(MpegVersion v, ChannelMode m, bool crc) {
    Mp3Spec s;
    s.version = v;
    s.mode = m;
    s.crc = crc;
    s.seconds = 1.5;
    return s;
}

// What the limits notice told, and whether the file was still as it was then.
struct Told {
    std::string path;
    Bytes before;
    int calls = 0;
    uint64_t fields = 0;
    bool fileUntouched = false;
};
Told told;

void recordNotice(const char* filename, uint64_t fields) {
    ++told.calls;
    told.fields = fields;
    told.fileUntouched = filename == told.path && readFileBytes(told.path) == told.before;
}

ChangeOutcome changeWatched(const std::string& path, int left, int right, ChangeOptions o = {}) {
    told = Told{path, readFileBytes(path)};
    o.notice = recordNotice;
    return applyChange(path, left, right, o);
}

// The files lame makes have granules without audio data (the encoder's
// leading silence); here their fields sit at the ends of the range, where a
// change used to hold them, so that the opposite change could not undo it.
TEST(Exactness, FieldsOfGranulesWithoutAudioDataAreNeverTouched) {
    struct Case {
        const char* name;
        Mp3Spec spec;
        unsigned silentValue;
        int n;
        bool wrap;
        bool temp;
    };
    const Case cases[] = {
        {"mpeg1_stereo_crc_255_up", lameSpec(MpegVersion::MPEG1, ChannelMode::Stereo, true), 255, 2, false, false},
        {"mpeg1_joint_255_up_temp", lameSpec(MpegVersion::MPEG1, ChannelMode::JointStereo, false), 255, 3, false, true},
        {"mpeg2_mono_crc_1_down", lameSpec(MpegVersion::MPEG2, ChannelMode::Mono, true), 1, -2, false, false},
        {"mpeg25_stereo_254_up_wrap", lameSpec(MpegVersion::MPEG25, ChannelMode::Stereo, false), 254, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Digital silence, then the tones.
        Mp3Spec quiet = c.spec, tones = c.spec;
        quiet.amplitude = 0;
        quiet.infoFrame = tones.infoFrame = false;
        quiet.seconds = 0.5;
        Bytes joined = readFileBytes(makeMp3(dir.path(), "q.mp3", quiet));
        const Bytes second = readFileBytes(makeMp3(dir.path(), "t.mp3", tones));
        ASSERT_FALSE(joined.empty() || second.empty());
        joined.insert(joined.end(), second.begin(), second.end());
        const std::string p = dir.file("a.mp3");
        const auto silent = [](size_t, const GainField&, bool audio) { return !audio; };
        const Bytes start = setGainFields(joined, c.silentValue, silent);
        ASSERT_GT(countGainFields(start, silent), 0u) << "the fixture has no granule without audio data";
        ASSERT_TRUE(writeFileBytes(p, start));

        ASSERT_EQ(applyChange(p, c.n, c.n, {.temp = c.temp, .wrap = c.wrap}).result, 0);
        const Bytes changed = readFileBytes(p);
        EXPECT_TRUE(changed == expectedAfterChange(start, c.n, c.n, c.wrap));
        EXPECT_EQ(countGainFields(changed, [&](size_t, const GainField& f, bool audio) {
                      return !audio && readBits8(changed, f.bitOffset) != c.silentValue;
                  }),
                  0u);
        ASSERT_EQ(applyChange(p, -c.n, -c.n, {.temp = c.temp, .wrap = c.wrap}).result, 0);
        EXPECT_TRUE(readFileBytes(p) == start) << "the opposite change did not restore the file";
    }
}

// Fields with audio data that the limits would hold are counted and told
// once, before a byte is written; the change is then made as before.
TEST(Exactness, FieldsTheLimitsHoldAreToldBeforeTheChange) {
    struct Case {
        const char* name;
        unsigned value;  // given to the audible fields of every seventh frame
        int left, right;
        bool wrap;
        bool expectTold;
    };
    const Case cases[] = {
        {"above_255", 254, 2, 2, false, true},
        {"up_to_255_exactly", 254, 1, 1, false, false},
        {"below_0", 2, -3, -3, false, true},
        {"wrapping_is_not_held", 254, 2, 2, true, false},
        {"left_channel_only", 254, 2, 0, false, true},
        {"field_at_0_stays_and_is_not_held", 0, -2, -2, false, false},
    };
    TempDir dir;
    const std::string src = makeMp3(dir.path(), "src.mp3", lameSpec(MpegVersion::MPEG1, ChannelMode::Stereo, true));
    ASSERT_FALSE(src.empty());
    const Bytes orig = readFileBytes(src);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picked = [](size_t i, const GainField&, bool audio) { return audio && i % 7 == 0; };
        const Bytes start = setGainFields(orig, c.value, picked);
        const size_t held = countGainFields(start, [&](size_t i, const GainField& f, bool audio) {
            const int n = f.channel == 0 ? c.left : c.right;
            return picked(i, f, audio) && c.value != 0 && !c.wrap && (int(c.value) + n > 255 || int(c.value) + n < 0);
        });
        EXPECT_EQ(held > 0, c.expectTold);
        for (bool temp : {false, true}) {
            SCOPED_TRACE(temp ? "temp" : "in place");
            const std::string p = dir.file("a.mp3");
            ASSERT_TRUE(writeFileBytes(p, start));
            const ChangeOutcome r = changeWatched(p, c.left, c.right, {.temp = temp, .wrap = c.wrap});
            ASSERT_EQ(r.result, 0) << r.out;
            EXPECT_EQ(lastEngine()->rewrite.limitedFields, held);
            EXPECT_EQ(told.calls, held > 0 ? 1 : 0);
            if (held > 0) {
                EXPECT_EQ(told.fields, held);
                EXPECT_TRUE(told.fileUntouched) << "told after the file was written";
            }
            EXPECT_TRUE(readFileBytes(p) == expectedAfterChange(start, c.left, c.right, c.wrap));
        }
    }
}

// A frame whose stored CRC does not match keeps the same mismatch: it stays
// damaged for a decoder that checks, and the opposite change restores it.
TEST(Exactness, AWrongCrcKeepsItsMismatch) {
    TempDir dir;
    const std::string p = makeMp3(dir.path(), "a.mp3", lameSpec(MpegVersion::MPEG1, ChannelMode::Stereo, true));
    ASSERT_FALSE(p.empty());
    Bytes start = readFileBytes(p);
    const auto frames = listFrames(start);
    ASSERT_GT(frames.size(), 20u);
    const size_t crcAt = frames[12].offset + 4;
    start[crcAt] ^= 0x12;
    start[crcAt + 1] ^= 0x34;
    for (bool temp : {false, true}) {
        SCOPED_TRACE(temp ? "temp" : "in place");
        ASSERT_TRUE(writeFileBytes(p, start));
        ASSERT_EQ(applyChange(p, 3, 3, {.temp = temp}).result, 0);
        Bytes want = expectedAfterChange(start, 3, 3, false);
        want[crcAt] ^= 0x12;
        want[crcAt + 1] ^= 0x34;
        EXPECT_TRUE(readFileBytes(p) == want);
        ASSERT_EQ(applyChange(p, -3, -3, {.temp = temp}).result, 0);
        EXPECT_TRUE(readFileBytes(p) == start);
    }
}

void insertAt(Bytes& b, size_t at, size_t n, unsigned char v) { b.insert(b.begin() + static_cast<long>(at), n, v); }

// A free-format stream whose frames do not follow one another from the
// start to the end of the audio cannot be walked as a decoder reads it: the
// change is refused and the file left byte for byte (no copy left behind).
TEST(Exactness, FreeFormatStreamsThatCannotBeWalkedExactlyAreRefused) {
    TempDir dir;
    Mp3Spec s = lameSpec(MpegVersion::MPEG1, ChannelMode::JointStereo, true);
    s.freeFormat = true;
    s.bitrate = 400;
    const std::string src = makeMp3(dir.path(), "src.mp3", s);
    ASSERT_FALSE(src.empty());
    const Bytes orig = readFileBytes(src);
    const auto frames = listFrames(orig);
    ASSERT_GT(frames.size(), 30u);
    ASSERT_EQ(frames.back().offset + frames.back().length, orig.size());
    std::remove(src.c_str());

    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"bytes_between_two_frames",
         [&] {
             Bytes b = orig;
             insertAt(b, frames[20].offset, 300, 0);
             return b;
         }},
        {"bytes_before_the_first_frame",
         [&] {
             Bytes b = orig;
             insertAt(b, 0, 100, 0);
             return b;
         }},
        {"bytes_after_the_second_frame",
         [&] {
             Bytes b = orig;
             insertAt(b, frames[2].offset, 40, 0);
             return b;
         }},
        {"frames_longer_than_the_decoder_holds",
         [&] {
             Mp3Spec big = s;
             big.bitrate = 640;  // 2089 or 2090 bytes a frame
             const std::string made = makeMp3(dir.path(), "big.mp3", big);
             Bytes b = readFileBytes(made);
             std::remove(made.c_str());
             return b;
         }},
        {"a_frame_with_a_bitrate_part_way",
         [&] {
             Bytes b = orig;
             Bytes other(417, 0);
             other[0] = 0xFF, other[1] = 0xFB, other[2] = 0x90, other[3] = 0x44;
             b.insert(b.begin() + static_cast<long>(frames[25].offset), other.begin(), other.end());
             return b;
         }},
    };
    for (const Case& c : cases) {
        for (bool temp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (temp ? " temp" : " in place"));
            const Bytes b = c.make();
            const std::string p = dir.file("a.mp3");
            ASSERT_TRUE(writeFileBytes(p, b));
            const ChangeOutcome r = applyChange(p, 2, 2, {.temp = temp});
            EXPECT_EQ(r.result, CHANGEGAIN_REFUSED);
            EXPECT_EQ(r.out, "\nCan't change " + p +
                                 ": its free-format frames cannot all be found exactly; the file was not changed\n");
            EXPECT_EQ(r.gSuccess, 0);
            EXPECT_TRUE(readFileBytes(p) == b);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3"}));
        }
    }

    // The same stream whole, and with tags around it, is changed.
    Bytes tagged = orig;
    const Bytes v1 = [] {
        Bytes t(128, ' ');
        t[0] = 'T', t[1] = 'A', t[2] = 'G';
        return t;
    }();
    tagged.insert(tagged.end(), v1.begin(), v1.end());
    const std::string p = dir.file("a.mp3");
    ASSERT_TRUE(writeFileBytes(p, tagged));
    ASSERT_TRUE(prependId3v2(p, 2000));
    const Bytes start = readFileBytes(p);
    ASSERT_EQ(applyChange(p, 2, 2).result, 0);
    EXPECT_TRUE(readFileBytes(p) == expectedAfterChange(start, 2, 2, false));
    ASSERT_EQ(applyChange(p, -2, -2, {.temp = true}).result, 0);
    EXPECT_TRUE(readFileBytes(p) == start);
}

// The free-format conformance stream: every frame's fields change, lame's
// decode scales by 2^(n/4), and the opposite change restores it.
TEST(Exactness, FreeFormatConformanceStream) {
    namespace fs = std::filesystem;
    const fs::path v = fs::path(QUELMOR_VECTORS_DIR) / "l3-he_free.bit";
    if (!fs::exists(v)) GTEST_SKIP() << "no " << v;
    TempDir dir;
    const Bytes orig = readFileBytes(v.string());
    const auto frames = listFrames(orig);
    ASSERT_GT(frames.size(), 60u);
    const std::string o = dir.file("o.mp3"), a = dir.file("a.mp3");
    ASSERT_TRUE(writeFileBytes(o, orig));
    ASSERT_TRUE(writeFileBytes(a, orig));
    ASSERT_EQ(applyChange(a, -4, -4).result, 0);
    EXPECT_TRUE(readFileBytes(a) == expectedAfterChange(orig, -4, -4, false));
    EXPECT_EQ(lastEngine()->rewrite.framesChanged, frames.size());
    const auto base = decodeWithLame(o), half = decodeWithLame(a);
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(base.size(), half.size());
    double worst = 0;
    for (size_t i = 0; i < base.size(); ++i) worst = std::max(worst, std::fabs(double(half[i]) - 0.5 * base[i]));
    EXPECT_LT(worst, 1.01 / 32768);
    ASSERT_EQ(applyChange(a, 4, 4, {.temp = true}).result, 0);
    EXPECT_TRUE(readFileBytes(a) == orig);
}

}  // namespace
