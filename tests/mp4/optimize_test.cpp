// Optimize keeps the media and metadata of ffmpeg-made files and lays them
// out as ftyp, moov, udta, free, mdat with chunks in time order.
#include "mp4/mp4metafile.h"
#include "mp4fixtures.h"

#include <algorithm>
#include <ctime>

using namespace mp4test;

namespace {

struct Case {
    const char* name;
    const char* kind;
    uint32_t appendedFree;   // payload of a free box appended to the input (0: none)
    bool appendUdta;         // a top-level udta box appended to the input
    bool hasVideo;         // cover art or a video track
};

class OptimizeTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    }
    TempDir tmp;
};

// Rewrites with the tool, which keeps the padding as GetFreeAtomSize finds it.
TEST_P(OptimizeTest, KeepsMediaAndMetadataInOptimalOrder) {
    const Case& c = GetParam();
    const std::string in = Fixtures::get().copy(c.kind, tmp / "in.m4a");
    const std::vector<uint8_t> udtaPayload = {0, 0, 0, 12, 'x', 'y', 'z', 'w', 1, 2, 3, 4};
    if (c.appendUdta) appendBox(in, "udta", udtaPayload);
    if (c.appendedFree) appendBox(in, "free", std::vector<uint8_t>(c.appendedFree, 0));
    const auto inBoxes = topBoxes(in);
    uint64_t padding = 0;
    for (auto& b : inBoxes)
        if (b.type == "free") padding = b.size - b.header;

    const std::string out = tmp / "out.m4a";
    const uint64_t before = uint64_t(std::time(nullptr)) + 2082844800ull;
    ASSERT_EQ(run(std::string(QUELMOR_BUILD_DIR "/tools/mp4optimize ") + q(in) + " " + q(out) + " 2>&1").status, 0);
    const uint64_t after = uint64_t(std::time(nullptr)) + 2082844800ull;

    std::string expected = "ftyp moov";
    if (c.appendUdta) expected += " udta";
    if (padding) expected += " free";
    expected += " mdat";
    const auto outBoxes = topBoxes(out);
    EXPECT_EQ(typeList(outBoxes), expected);
    for (auto& b : outBoxes) {
        if (b.type == "free") {
            EXPECT_EQ(b.size - b.header, padding);
        }
        if (b.type == "udta") {
            auto d = readBytes(out);
            EXPECT_EQ(std::vector<uint8_t>(d.begin() + b.start + 8, d.begin() + b.start + b.size), udtaPayload);
        }
    }

    EXPECT_EQ(probeComplaints(out), "");
    const std::string md5 = audioMd5(in);
    EXPECT_NE(md5, "");
    EXPECT_EQ(audioMd5(out), md5);
    EXPECT_EQ(packetMd5(out, "0:a"), packetMd5(in, "0:a"));
    if (c.hasVideo) {
        EXPECT_EQ(packetMd5(out, "0:v"), packetMd5(in, "0:v"));
    }
    EXPECT_EQ(probeTags(out), probeTags(in));
    EXPECT_EQ(run("ffprobe -v error -show_chapters -of csv " + q(out)).out,
              run("ffprobe -v error -show_chapters -of csv " + q(in)).out);

    MP4MetaFile f;
    f.Read(out.c_str());
    const uint64_t stamp = f.GetIntegerProperty("moov.mvhd.modificationTime");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(f.GetFreeAtomSize(), padding);

    // Chunks follow each other in time: every run of one stream's packets
    // starts no earlier than the run before it.
    auto ps = packets(out);
    std::sort(ps.begin(), ps.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
    double lastStart = -1e9;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (i > 0 && ps[i].stream == ps[i - 1].stream && ps[i].pos == ps[i - 1].pos + ps[i - 1].size) continue;
        EXPECT_GE(ps[i].dts + 1e-6, lastStart) << "packet at " << ps[i].pos;
        lastStart = ps[i].dts;
    }
}

const Case kCases[] = {
    {"mono", "mono", 0, false, false},
    {"stereo_tags_cover", "stereo_tagged", 0, false, true},
    {"surround_moov_first", "surround_fast", 0, false, false},
    {"chapters", "chapters", 0, false, false},
    {"chapters_moov_first", "chapters_fast", 0, false, false},
    {"interleaved_video", "av", 0, false, true},
    {"padding", "stereo_tagged", 3000, false, true},
    {"padding_moov_first", "surround_fast", 777, false, false},
    {"top_level_udta", "mono", 500, true, false},
};
INSTANTIATE_TEST_SUITE_P(Files, OptimizeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OptimizeApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    }
    TempDir tmp;
};

// The requested padding is written whatever the input had; 0 writes none.
TEST_F(OptimizeApi, WritesTheRequestedPadding) {
    const std::string in = Fixtures::get().path("chapters");
    for (uint32_t pad : {0u, 1u, 4096u}) {
        SCOPED_TRACE(pad);
        const std::string out = tmp / ("out" + std::to_string(pad) + ".m4a");
        MP4MetaFile f(0);
        f.Optimize(in.c_str(), out.c_str(), pad);
        auto boxes = topBoxes(out);
        EXPECT_EQ(typeList(boxes), pad ? "ftyp moov free mdat" : "ftyp moov mdat");
        if (pad) {
            EXPECT_EQ(boxes[2].size, pad + 8u);
        }
        EXPECT_EQ(audioMd5(out), audioMd5(in));
    }
}

TEST_F(OptimizeApi, RefusesToRewriteAFileIntoItself) {
    const std::string in = Fixtures::get().copy("mono", tmp / "a.m4a");
    const auto original = readBytes(in);
    MP4MetaFile f(0);
    EXPECT_THROW(f.Optimize(in.c_str(), in.c_str(), 0), MP4Error);
    EXPECT_EQ(readBytes(in), original);
}

// At equal start times a hint track's chunk goes first, otherwise the
// track that comes first.
TEST_F(OptimizeApi, HintChunksWinTies) {
    const std::string in = Fixtures::get().path("hint");
    const std::string out = tmp / "h.mp4";
    auto first = [](const std::string& f) {
        auto ps = packets(f);
        return std::min_element(ps.begin(), ps.end(), [](auto& a, auto& b) { return a.pos < b.pos; })->stream;
    };
    ASSERT_EQ(first(in), 0);  // ffmpeg wrote the audio first
    MP4MetaFile f(0);
    f.Optimize(in.c_str(), out.c_str(), 0);
    EXPECT_EQ(first(out), 1);
    EXPECT_EQ(audioMd5(out), audioMd5(in));
    EXPECT_EQ(probeComplaints(out), "");
}

// Padding that pushes the media beyond 4 GiB: a free box with a 64-bit
// size and 64-bit chunk offsets, kept when rewritten again. The padding is
// left unwritten (a sparse file), so this is cheap.
TEST_F(OptimizeApi, SixtyFourBitSizesAndOffsetsWhenNeeded) {
    const std::string in = Fixtures::get().path("chapters");
    const std::string big = tmp / "big.m4a", again = tmp / "again.m4a";
    {
        MP4MetaFile f(0);
        f.Optimize(in.c_str(), big.c_str(), 0xFFFFFFFFu);
    }
    auto boxes = topBoxes(big);
    ASSERT_EQ(typeList(boxes), "ftyp moov free mdat");
    EXPECT_EQ(boxes[2].header, 16u);
    EXPECT_EQ(boxes[2].size, 0xFFFFFFFFull + 16);
    auto moov = boxBytes(big, boxes[1]);
    EXPECT_TRUE(contains(moov, "co64"));
    EXPECT_FALSE(contains(moov, "stco"));
    const std::string md5 = audioMd5(in);
    EXPECT_EQ(audioMd5(big), md5);
    EXPECT_EQ(probeComplaints(big), "");
    EXPECT_EQ(run("ffprobe -v error -show_chapters -of csv " + q(big)).out,
              run("ffprobe -v error -show_chapters -of csv " + q(in)).out);

    MP4MetaFile g(0);
    g.Optimize(big.c_str(), again.c_str(), 0);
    boxes = topBoxes(again);
    EXPECT_EQ(typeList(boxes), "ftyp moov mdat");
    EXPECT_TRUE(contains(boxBytes(again, boxes[1]), "co64"));
    EXPECT_EQ(audioMd5(again), md5);
    fs::remove(big);
}

// The rewrite keeps only what the movie box describes, so a fragmented
// file is refused before any output exists; an output name is never
// written through a link nor into a file that has another name.
TEST_F(OptimizeApi, RefusesFragmentedInputAndForeignOutputs) {
    const std::string in = Fixtures::get().path("mono");
    const std::string frag = tmp / "frag.m4a";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i " + q(in) + " -c copy -movflags frag_keyframe+empty_moov " +
                  q(frag)).status, 0);
    {
        MP4MetaFile f(0);
        f.Read(frag.c_str());
        EXPECT_TRUE(f.IsFragmented());
        MP4MetaFile g(0);
        g.Read(in.c_str());
        EXPECT_FALSE(g.IsFragmented());
    }
    const std::string victim = tmp / "victim", out = tmp / "out.m4a";
    struct Case {
        const char* label;
        std::string input;
        const char* output;  // "link": a symbolic link to the victim, "second": another name of it
    };
    const Case cases[] = {{"fragmented", frag, ""}, {"link", in, "link"}, {"second name", in, "second"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(out);
        writeBytes(victim, {1, 2, 3});
        if (std::string(c.output) == "link") fs::create_symlink(victim, out);
        if (std::string(c.output) == "second") fs::create_hard_link(victim, out);
        MP4MetaFile f(0);
        EXPECT_THROW(f.Optimize(c.input.c_str(), out.c_str(), 0), MP4Error);
        EXPECT_EQ(readBytes(victim), (std::vector<uint8_t>{1, 2, 3}));
        if (!*c.output) {
            EXPECT_FALSE(fs::exists(out)) << "no output for a refused input";
        }
    }
}

}  // namespace
