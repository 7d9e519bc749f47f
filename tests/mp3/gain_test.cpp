// changeGain on lame-made files, judged by ffmpeg's decoder and by the
// bytes the change must leave.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fcntl.h>

#include "mp3_test_util.h"

namespace {

struct Kind {
    const char* name;
    Mp3Spec spec;
};

Mp3Spec spec(MpegVersion v, ChannelMode m, bool crc, bool vbr, bool info = true, bool id3v2 = false,
             bool id3v1 = false) {
    Mp3Spec s;
    s.version = v;
    s.mode = m;
    s.crc = crc;
    s.vbr = vbr;
    s.infoFrame = info;
    s.id3v2 = id3v2;
    s.id3v1 = id3v1;
    return s;
}

Mp3Spec freeFormat(Mp3Spec s, int kbps) {
    s.freeFormat = true;
    s.bitrate = kbps;
    return s;
}

const Kind kKinds[] = {
    {"mpeg1_joint_cbr_info", spec(MpegVersion::MPEG1, ChannelMode::JointStereo, false, false)},
    {"mpeg1_stereo_crc_cbr", spec(MpegVersion::MPEG1, ChannelMode::Stereo, true, false, false)},
    {"mpeg1_mono_crc_vbr", spec(MpegVersion::MPEG1, ChannelMode::Mono, true, true)},
    {"mpeg1_dual_crc_id3", spec(MpegVersion::MPEG1, ChannelMode::DualChannel, true, false, true, true, true)},
    {"mpeg2_joint_crc_vbr", spec(MpegVersion::MPEG2, ChannelMode::JointStereo, true, true)},
    {"mpeg2_mono_cbr_id3v2", spec(MpegVersion::MPEG2, ChannelMode::Mono, false, false, true, true, false)},
    {"mpeg25_stereo_crc_cbr", spec(MpegVersion::MPEG25, ChannelMode::Stereo, true, false, false, false, true)},
    {"mpeg25_mono_vbr", spec(MpegVersion::MPEG25, ChannelMode::Mono, false, true)},
    // Free format (bitrate index 0): frame lengths only from the distance between headers.
    {"mpeg1_joint_free400_info", freeFormat(spec(MpegVersion::MPEG1, ChannelMode::JointStereo, false, false), 400)},
    {"mpeg1_mono_crc_free200", freeFormat(spec(MpegVersion::MPEG1, ChannelMode::Mono, true, false), 200)},
    {"mpeg2_stereo_free96_id3", freeFormat(spec(MpegVersion::MPEG2, ChannelMode::Stereo, false, false, false, true, true), 96)},
};

// Largest |b[i] - factor * a[i]|, and whether the lengths agree.
double maxDeviation(const std::vector<float>& a, const std::vector<float>& b, double factor, bool* sameLength) {
    *sameLength = a.size() == b.size();
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(b[i]) - factor * a[i]));
    return worst;
}

double peak(const std::vector<float>& a) {
    double p = 0;
    for (float v : a) p = std::max(p, std::fabs(static_cast<double>(v)));
    return p;
}

// Allowed deviation of a scaled decode: well below anything a missed or
// wrongly changed granule would cause (about the signal's level).
double tolerance(const std::vector<float>& base, double factor) { return 2e-5 * peak(base) * factor; }

class ChangeGainKinds : public testing::TestWithParam<Kind> {};

// One file of each kind: in place and through a copy, the decoded audio
// halves for -4 (lame leaves some fields at 255, which +4 would hold), the bytes are exactly the expected ones, CRCs still pass,
// and the opposite change restores the file.
TEST_P(ChangeGainKinds, FourStepsHalveTheAudioAndTheOppositeRestoresTheFile) {
    TempDir dir;
    const std::string a = makeMp3(dir.path(), "a.mp3", GetParam().spec);
    ASSERT_FALSE(a.empty());
    const std::string b = dir.file("b.mp3");
    copyFile(a, b);
    const auto orig = readFileBytes(a);
    const auto frames = listFrames(orig);
    ASSERT_GT(frames.size(), 20u);
    const bool info = isInfoFrame(orig, frames[0]);
    EXPECT_EQ(info, GetParam().spec.vbr || GetParam().spec.infoFrame);
    // The oracle needs fields that a -4 does not hold at 0 (fields of
    // granules without audio data are not changed).
    for (size_t i = info ? 1 : 0; i < frames.size(); ++i)
        for (const GainField& f : gainFields(frames[i])) {
            if (granuleDataBits(orig, f) == 0) continue;
            const unsigned g = readBits8(orig, f.bitOffset);
            ASSERT_GE(g, 5u) << "frame " << i;
        }

    ChangeOutcome inPlace = applyChange(a, -4, -4);
    ChangeOutcome copied = applyChange(b, -4, -4, {.temp = true});
    ASSERT_EQ(inPlace.result, 0) << inPlace.out;
    ASSERT_EQ(copied.result, 0) << copied.out;
    EXPECT_EQ(inPlace.out, "");
    const auto changed = readFileBytes(a);
    EXPECT_TRUE(changed == readFileBytes(b)) << "in place and through a copy differ";
    EXPECT_TRUE(changed == expectedAfterChange(orig, -4, -4, false)) << "bytes other than global_gain/CRC changed";
    if (info) {
        EXPECT_TRUE(std::equal(orig.begin() + frames[0].offset, orig.begin() + frames[0].offset + frames[0].length,
                               changed.begin() + frames[0].offset));
    }

    // ffmpeg's float decoder: half the samples of the original. Its
    // requantisation of large values goes through integer rounding, so the
    // factor holds to a few float steps rather than bit for bit.
    const std::string o = dir.file("orig.mp3");
    ASSERT_TRUE(writeFileBytes(o, orig));
    // ffmpeg does not decode free format: lame does, to 16 bits, so there the
    // factor holds to a rounding step.
    const bool free = GetParam().spec.freeFormat;
    const auto base = free ? decodeWithLame(o) : decodeWithFfmpeg(o);
    const auto half = free ? decodeWithLame(a) : decodeWithFfmpeg(a);
    ASSERT_FALSE(base.empty());
    bool sameLength = false;
    EXPECT_LT(maxDeviation(base, half, 0.5, &sameLength), free ? 1.01 / 32768 : tolerance(base, 0.5));
    EXPECT_TRUE(sameLength);
    // (The expected bytes carry the recomputed CRCs: for free format that is the check.)
    if (GetParam().spec.crc && !free) {
        std::string log;
        EXPECT_TRUE(ffmpegCrcCheckPasses(a, &log)) << log;
        // The check does catch a field changed without its CRC.
        auto broken = changed;
        const GainField f = gainFields(frames[frames.size() / 2])[0];
        writeBits8(broken, f.bitOffset, readBits8(broken, f.bitOffset) ^ 1);
        const std::string c = dir.file("broken.mp3");
        ASSERT_TRUE(writeFileBytes(c, broken));
        EXPECT_FALSE(ffmpegCrcCheckPasses(c));
        std::remove(c.c_str());
    }

    ChangeOutcome undo = applyChange(a, 4, 4);
    ASSERT_EQ(undo.result, 0) << undo.out;
    EXPECT_TRUE(readFileBytes(a) == orig) << "-4 then +4 did not restore the file";

    // With wrapping, through a copy, a change and its opposite restore too.
    ASSERT_EQ(applyChange(b, 4 + 11, 4 + 11, {.temp = true, .wrap = true}).result, 0);
    ASSERT_EQ(applyChange(b, -11, -11, {.temp = true, .wrap = true}).result, 0);
    EXPECT_TRUE(readFileBytes(b) == orig) << "wrapped +11 then -11 did not restore the file";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3", "b.mp3", "orig.mp3"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChangeGainKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// A change that is no multiple of 4 scales by 2^(n/4) to float precision.
TEST(ChangeGain, ScalesDecodedAudioByTheFourthRootOfTwoPerStep) {
    const Mp3Spec kinds[] = {spec(MpegVersion::MPEG1, ChannelMode::JointStereo, true, false),
                             spec(MpegVersion::MPEG2, ChannelMode::Stereo, false, true)};
    for (const Mp3Spec& k : kinds) {
        for (int n : {-3, 5}) {
            SCOPED_TRACE(describe(k) + " n=" + std::to_string(n));
            TempDir dir;
            const std::string a = makeMp3(dir.path(), "a.mp3", k);
            const std::string o = dir.file("o.mp3");
            copyFile(a, o);
            ASSERT_EQ(applyChange(a, n, n).result, 0);
            const auto base = decodeWithFfmpeg(o);
            const auto scaled = decodeWithFfmpeg(a);
            bool sameLength = false;
            const double dev = maxDeviation(base, scaled, std::pow(2.0, n / 4.0), &sameLength);
            EXPECT_TRUE(sameLength);
            EXPECT_LT(dev, tolerance(base, std::pow(2.0, n / 4.0)));
        }
    }
}

// The limiting rules and the wrap, field by field, on every frame of a file.
TEST(ChangeGain, FieldValuesFollowTheLimitingOrWrapRules) {
    struct Case {
        unsigned g;
        int n;
        bool wrap;
        unsigned expected;
    };
    const Case cases[] = {
        {0, 5, false, 0},    {0, 5, true, 5},     {0, -1, false, 0},    {0, -1, true, 255},
        {250, 10, false, 255}, {250, 10, true, 4}, {100, -120, false, 0}, {3, -2, false, 1},
        {200, -300, true, 156}, {1, 1000, false, 255},
    };
    TempDir dir;
    const std::string src = makeMp3(dir.path(), "src.mp3", spec(MpegVersion::MPEG1, ChannelMode::Stereo, true, false, false));
    ASSERT_FALSE(src.empty());
    const auto orig = readFileBytes(src);
    const auto frames = listFrames(orig);
    for (const Case& c : cases) {
        SCOPED_TRACE("g=" + std::to_string(c.g) + " n=" + std::to_string(c.n) + (c.wrap ? " wrap" : ""));
        auto start = orig;
        for (const Mp3Frame& f : frames) {
            for (const GainField& gf : gainFields(f)) writeBits8(start, gf.bitOffset, c.g);
            fixFrameCrc(start, f);
        }
        const std::string path = dir.file("case.mp3");
        ASSERT_TRUE(writeFileBytes(path, start));
        ASSERT_EQ(applyChange(path, c.n, c.n, {.wrap = c.wrap}).result, 0);
        // Granules without audio data keep their fields as they are.
        auto want = start;
        for (const Mp3Frame& f : frames) {
            for (const GainField& gf : gainFields(f))
                if (granuleDataBits(start, gf) != 0) writeBits8(want, gf.bitOffset, c.expected);
            fixFrameCrc(want, f);
        }
        EXPECT_TRUE(readFileBytes(path) == want);
    }
}

// A left-only change on a stereo file changes the left channel only; on
// joint-stereo and mono files it is refused before anything changes.
TEST(ChangeGain, SingleChannelChange) {
    TempDir dir;
    const std::string a = makeMp3(dir.path(), "a.mp3", spec(MpegVersion::MPEG1, ChannelMode::Stereo, true, false));
    const std::string o = dir.file("o.mp3");
    copyFile(a, o);
    const auto orig = readFileBytes(a);
    ASSERT_EQ(applyChange(a, 4, 0).result, 0);
    EXPECT_TRUE(readFileBytes(a) == expectedAfterChange(orig, 4, 0, false));
    const auto base = decodeWithFfmpeg(o);
    const auto changed = decodeWithFfmpeg(a);
    ASSERT_EQ(base.size(), changed.size());
    double leftDev = 0, rightDev = 0;
    for (size_t i = 0; i + 1 < base.size(); i += 2) {
        leftDev = std::max(leftDev, std::fabs(double(changed[i]) - 2.0 * base[i]));
        rightDev = std::max(rightDev, std::fabs(double(changed[i + 1]) - base[i + 1]));
    }
    EXPECT_LT(leftDev, tolerance(base, 2.0));
    EXPECT_EQ(rightDev, 0.0);
    std::string log;
    EXPECT_TRUE(ffmpegCrcCheckPasses(a, &log)) << log;

    for (ChannelMode m : {ChannelMode::JointStereo, ChannelMode::Mono}) {
        for (bool temp : {false, true}) {
            Mp3Spec s = spec(MpegVersion::MPEG2, m, false, false);
            SCOPED_TRACE(describe(s) + (temp ? " temp" : " in place"));
            const std::string p = makeMp3(dir.path(), "r.mp3", s);
            const auto before = readFileBytes(p);
            ChangeOutcome c = applyChange(p, 0, 3, {.temp = temp});
            EXPECT_EQ(c.result, 0);
            EXPECT_EQ(c.gSuccess, 0);
            EXPECT_EQ(c.out, p + ": Can't adjust single channel for mono or joint stereo");
            EXPECT_TRUE(readFileBytes(p) == before);
        }
    }
}

// A stereo stream that turns joint stereo part-way: changed up to the first
// joint-stereo frame, and the rest left alone.
TEST(ChangeGain, SingleChannelChangeStopsAtTheFirstJointStereoFrame) {
    TempDir dir;
    Mp3Spec st = spec(MpegVersion::MPEG1, ChannelMode::Stereo, false, false, false);
    Mp3Spec js = st;
    js.mode = ChannelMode::JointStereo;
    const auto stereo = readFileBytes(makeMp3(dir.path(), "s.mp3", st));
    const auto joint = readFileBytes(makeMp3(dir.path(), "j.mp3", js));
    auto both = stereo;
    both.insert(both.end(), joint.begin(), joint.end());
    const std::string p = dir.file("both.mp3");
    ASSERT_TRUE(writeFileBytes(p, both));
    for (bool temp : {false, true}) {
        SCOPED_TRACE(temp ? "temp" : "in place");
        ASSERT_TRUE(writeFileBytes(p, both));
        ChangeOutcome c = applyChange(p, 2, 0, {.temp = temp});
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.out, p + ": Can't adjust single channel for mono or joint stereo");
        auto want = expectedAfterChange(stereo, 2, 0, false);
        want.insert(want.end(), joint.begin(), joint.end());
        EXPECT_TRUE(readFileBytes(p) == want);
    }
}

// Failures and non-audio inputs reported as specified.
TEST(ChangeGain, ReportsFilesItCannotWorkOn) {
    TempDir dir;
    const std::string missing = dir.file("missing.mp3");
    ChangeOutcome c = applyChange(missing, 2, 2);
    EXPECT_EQ(c.result, CHANGEGAIN_CANT_OPEN);
    EXPECT_EQ(c.out, "\nCan't open " + missing + " for modifying\n");
    EXPECT_EQ(c.gSuccess, 0);

    c = applyChange(missing, 0, 0);
    EXPECT_EQ(c.result, 0) << "a change of 0 and 0 opens nothing";
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.gSuccess, 1);

    const std::string text = dir.file("notes.mp3");
    const std::vector<unsigned char> words = {'n', 'o', ' ', 'a', 'u', 'd', 'i', 'o', '\n'};
    for (bool temp : {false, true}) {
        ASSERT_TRUE(writeFileBytes(text, words));
        c = applyChange(text, 2, 2, {.temp = temp});
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.out, "Can't find any valid MP3 frames in file " + text + "\n");
        EXPECT_TRUE(readFileBytes(text) == words);
    }
    const std::string empty = dir.file("empty.mp3");
    ASSERT_TRUE(writeFileBytes(empty, {}));
    c = applyChange(empty, 2, 2);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Can't find any valid MP3 frames in file " + empty + "\n");
    EXPECT_EQ(c.gSuccess, 0) << "an empty file is not reported as changed";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"empty.mp3", "notes.mp3"}));
}

// More byte pairs than the write buffer holds: flushed mid-walk, the file
// comes out as from one flush (the copy mode writes no pairs at all).
TEST(ChangeGain, WriteBufferFlushesMidFile) {
    TempDir dir;
    Mp3Spec s = spec(MpegVersion::MPEG1, ChannelMode::Stereo, true, false, false);
    s.bitrate = 32;
    s.sampleRate = 32000;
    const std::string src = makeMp3(dir.path(), "src.mp3", s);
    const auto srcBytes = readFileBytes(src);
    const auto frames = listFrames(srcBytes);
    ASSERT_GT(frames.size(), 10u);
    std::vector<unsigned char> big;
    // 5 pairs per frame (4 fields, 1 CRC): 21,000 frames make 105,000 pairs.
    while (big.size() < 21000 * frames[0].length)
        for (const Mp3Frame& f : frames)
            big.insert(big.end(), srcBytes.begin() + f.offset, srcBytes.begin() + f.offset + f.length);
    const std::string a = dir.file("a.mp3"), b = dir.file("b.mp3");
    ASSERT_TRUE(writeFileBytes(a, big));
    ASSERT_TRUE(writeFileBytes(b, big));
    ASSERT_GT(listFrames(big).size() * 5, size_t(WRITEBUFFERSIZE));
    ASSERT_EQ(applyChange(a, 3, 3).result, 0);
    ASSERT_EQ(applyChange(b, 3, 3, {.temp = true}).result, 0);
    const auto changed = readFileBytes(a);
    EXPECT_TRUE(changed == readFileBytes(b));
    EXPECT_TRUE(changed == expectedAfterChange(big, 3, 3, false));
    ASSERT_EQ(applyChange(a, -3, -3).result, 0);
    EXPECT_TRUE(readFileBytes(a) == big);
}

// An ID3v2 tag larger than the window is read through, and copied unchanged.
TEST(ChangeGain, SkipsAnId3v2TagLargerThanTheWindow) {
    TempDir dir;
    const std::string a = makeMp3(dir.path(), "a.mp3", spec(MpegVersion::MPEG1, ChannelMode::JointStereo, true, false));
    ASSERT_TRUE(prependId3v2(a, 3100000));
    const std::string b = dir.file("b.mp3");
    copyFile(a, b);
    const auto orig = readFileBytes(a);
    ASSERT_GT(listFrames(orig).size(), 20u);
    const auto want = expectedAfterChange(orig, 2, 2, false);
    ASSERT_EQ(applyChange(a, 2, 2).result, 0);
    ASSERT_EQ(applyChange(b, 2, 2, {.temp = true}).result, 0);
    EXPECT_TRUE(readFileBytes(a) == want);
    EXPECT_TRUE(readFileBytes(b) == want);
}

// -p keeps the access and modification times, in place and through a copy.
TEST(ChangeGain, KeepsTimestampsWhenAsked) {
    for (bool temp : {false, true}) {
        SCOPED_TRACE(temp ? "temp" : "in place");
        TempDir dir;
        const std::string a = makeMp3(dir.path(), "a.mp3", spec(MpegVersion::MPEG1, ChannelMode::JointStereo, false, false));
        const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
        ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
        ASSERT_EQ(applyChange(a, 1, 1, {.temp = temp, .saveTime = true}).result, 0);
        struct stat st;
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);

        ASSERT_EQ(applyChange(a, 1, 1, {.temp = temp}).result, 0);
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_NE(st.st_mtim.tv_sec, times[1].tv_sec) << "without -p the time moves on";
    }
}

// A false frame header inside the trailing tags (here in a binary APE item,
// before an ID3v1 tag) is no audio: the tags come out byte for byte.
TEST(ChangeGain, NeverRewritesFramesInsideTrailingTags) {
    std::vector<unsigned char> value = {0xFF, 0xFB, 0x90, 0x00};
    value.resize(600, 0x55);
    std::vector<unsigned char> items;
    auto le32 = [](std::vector<unsigned char>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    le32(items, static_cast<uint32_t>(value.size()));
    le32(items, 2);  // binary item
    for (char c : std::string("Cover Art (Front)")) items.push_back(static_cast<unsigned char>(c));
    items.push_back(0);
    items.insert(items.end(), value.begin(), value.end());
    auto block = [&](uint32_t flags) {
        std::vector<unsigned char> b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        le32(b, 2000);
        le32(b, static_cast<uint32_t>(items.size() + 32));
        le32(b, 1);
        le32(b, flags);
        b.resize(32, 0);
        return b;
    };
    std::vector<unsigned char> tags = block(0xA0000000);
    tags.insert(tags.end(), items.begin(), items.end());
    const auto footer = block(0x80000000);
    tags.insert(tags.end(), footer.begin(), footer.end());
    std::vector<unsigned char> id3v1(128, ' ');
    id3v1[0] = 'T', id3v1[1] = 'A', id3v1[2] = 'G';
    tags.insert(tags.end(), id3v1.begin(), id3v1.end());

    TempDir dir;
    Mp3Spec s = spec(MpegVersion::MPEG1, ChannelMode::JointStereo, false, false);
    s.seconds = 1.0;
    const std::string audioFile = makeMp3(dir.path(), "audio.mp3", s);
    const auto audio = readFileBytes(audioFile);
    auto whole = audio;
    whole.insert(whole.end(), tags.begin(), tags.end());
    auto want = expectedAfterChange(audio, 2, 2, false);
    want.insert(want.end(), tags.begin(), tags.end());
    for (bool temp : {false, true}) {
        for (bool wrap : {false, true}) {
            SCOPED_TRACE(std::string(temp ? "temp" : "in place") + (wrap ? " wrap" : ""));
            const std::string p = dir.file("tagged.mp3");
            ASSERT_TRUE(writeFileBytes(p, whole));
            ASSERT_EQ(applyChange(p, 2, 2, {.temp = temp, .wrap = wrap}).result, 0);
            EXPECT_TRUE(readFileBytes(p) == want);
        }
    }
}

// Random bytes with scattered frame headers, and cut real files: never a
// crash, never a byte outside the file; with wrapping the change undoes.
TEST(ChangeGain, HostileInputKeepsTheFileLength) {
    TempDir dir;
    const std::string real = makeMp3(dir.path(), "real.mp3", spec(MpegVersion::MPEG2, ChannelMode::Stereo, true, false));
    const auto realBytes = readFileBytes(real);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        std::vector<unsigned char> b;
        if (round % 3 == 2) {
            b.assign(realBytes.begin(), realBytes.begin() + (next() % realBytes.size()));
        } else {
            b.resize(2000 + next() % 40000);
            for (auto& c : b) c = static_cast<unsigned char>(next() >> 24);
            // The last two are free format (bitrate index 0), the last one
            // also in a run of evenly spaced headers, as a stream would have.
            const unsigned char heads[][3] = {{0xFB, 0x90, 0x00}, {0xF3, 0x18, 0xC0}, {0xE2, 0x54, 0x40},
                                              {0xFA, 0xE2, 0xC0}, {0xFB, 0x00, 0x40}, {0xF3, 0x02, 0xC0}};
            const auto& h = heads[round % 6];
            for (int k = 0; k < 200; ++k) {
                const size_t at = next() % (b.size() - 4);
                b[at] = 0xFF, b[at + 1] = h[0], b[at + 2] = h[1], b[at + 3] = h[2];
            }
            if (round % 6 == 5)
                for (size_t at = 37; at + 4 < b.size(); at += 301)
                    b[at] = 0xFF, b[at + 1] = h[0], b[at + 2] = h[1], b[at + 3] = h[2];
            if (round % 4 == 1) {  // an ID3v2 tag claiming more than the file
                const unsigned char id3[10] = {'I', 'D', '3', 3, 0, 0, 0, 0x40, 0, 0};
                std::copy(id3, id3 + 10, b.begin());
            }
        }
        const std::string p = dir.file("h.mp3");
        for (bool temp : {false, true}) {
            ASSERT_TRUE(writeFileBytes(p, b));
            applyChange(p, 3, 1, {.temp = temp, .wrap = true});
            applyChange(p, -3, -1, {.temp = temp, .wrap = true});
            EXPECT_TRUE(readFileBytes(p) == b);
        }
    }
}

// The conformance streams (every kind of Layer III stream, and some that are
// not Layer III): in place and through a copy agree, and a wrapped change
// and its opposite restore each stream byte for byte.
TEST(ChangeGain, ConformanceStreamsKeepTheInvariants) {
    namespace fs = std::filesystem;
    const fs::path vectors = QUELMOR_VECTORS_DIR;
    if (!fs::is_directory(vectors)) GTEST_SKIP() << "no conformance streams at " << vectors;
    std::vector<fs::path> streams;
    for (const auto& e : fs::directory_iterator(vectors))
        if (e.path().extension() == ".bit" || e.path().extension() == ".mp3") streams.push_back(e.path());
    std::sort(streams.begin(), streams.end());
    ASSERT_FALSE(streams.empty());
    TempDir dir;
    for (const fs::path& v : streams) {
        SCOPED_TRACE(v.filename().string());
        const auto orig = readFileBytes(v.string());
        const std::string a = dir.file("a.bit"), b = dir.file("b.bit");
        ASSERT_TRUE(writeFileBytes(a, orig));
        ASSERT_TRUE(writeFileBytes(b, orig));
        // A stream that looks like free format but whose frames cannot be
        // walked exactly (l3-nonstandard-big-iscf) is refused, untouched.
        const int inPlace = applyChange(a, 3, 3).result;
        EXPECT_EQ(applyChange(b, 3, 3, {.temp = true}).result, inPlace);
        EXPECT_TRUE(inPlace == 0 || (inPlace == CHANGEGAIN_REFUSED && v.stem() != "l3-he_free")) << inPlace;
        const auto changed = readFileBytes(a);
        EXPECT_EQ(changed.size(), orig.size());
        EXPECT_TRUE(changed == readFileBytes(b));
        if (inPlace == CHANGEGAIN_REFUSED) {
            EXPECT_TRUE(changed == orig);
        }
        ASSERT_TRUE(writeFileBytes(a, orig));
        applyChange(a, -7, -7, {.wrap = true});
        applyChange(a, 7, 7, {.temp = true, .wrap = true});
        EXPECT_TRUE(readFileBytes(a) == orig);
    }
}

}  // namespace
