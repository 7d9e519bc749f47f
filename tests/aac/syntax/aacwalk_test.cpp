// The aacwalk developer tool: one line per access unit with its recorded
// fields, a closing count, and an exit status that reports failed units.
#include <sstream>
#include <sys/stat.h>

#include "walk_test_util.h"

namespace {

// getline drops each line's terminator and yields nothing after the last one, so a trailing
// newline adds no empty entry and back() is the closing count.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AacWalkTool : public ::testing::Test {
protected:
    // A failed ASSERT here ends the test before its body runs, so the tests can rely on the tool
    // existing and on path naming a one-second stereo stream.
    void SetUp() override {
        tool = buildToolPath("aacwalk");
        struct stat st;
        ASSERT_EQ(stat(tool.c_str(), &st), 0) << tool << " is not built";
        path = makeAdts(dir, "stereo", "sine=frequency=700:sample_rate=48000:duration=1", {"-ac", "2"});
        ASSERT_FALSE(path.empty());
    }
    std::string tool;
    TempDir dir;
    std::string path;
};

TEST_F(AacWalkTool, ListsEveryUnitAndItsFields) {
    std::vector<uint8_t> stream = readFileBytes(path);
    StreamWalk gd;
    std::vector<UnitWalk> units = walkAdts(stream, gd);
    RunResult r = runProgram(tool, {path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), units.size() + 1);
    EXPECT_EQ(out.back(), "units " + std::to_string(units.size()) + " errors 0");

    // The same fields as the library records, in the same order.
    auto g = gd.fixups.begin();
    for (size_t i = 0; i < units.size(); ++i) {
        std::string expect = std::to_string(i + 1) + "\t" + std::to_string(units[i].size) + "\t" +
                             std::to_string(units[i].size) + "\t0\t";
        bool first = true;
        for (; g != gd.fixups.end() && g->sampleId == i + 1; ++g) {
            if (!first) expect += " ";
            first = false;
            expect += std::to_string(g->sample_offset) + "." + std::to_string(g->bit_offset) + ":" +
                      std::to_string(g->channel) + "=" + std::to_string(g->orig_gain);
        }
        EXPECT_EQ(out[i], expect);
    }
}

TEST_F(AacWalkTool, CountsFailedUnits) {
    std::vector<uint8_t> stream = readFileBytes(path);
    std::vector<AdtsFrame> frames = splitAdts(stream.data(), stream.size());
    // Unit 3 must exist and have units after it, so the test also shows that the tool goes on past
    // a failure.
    ASSERT_GT(frames.size(), 4u);
    // Unit 3 becomes a coupling element only (result 6).
    const AdtsFrame& f = frames[2];
    // 0x40 is 010 00000 in binary: the three-bit id 2, then zeros. Only the first payload byte
    // changes, so the ADTS header still gives the right length and the later frames are found.
    stream[f.offset + f.headerLength] = 0x40;
    const std::string bad = dir.file("bad.aac");
    ASSERT_TRUE(writeFileBytes(bad, stream));
    RunResult r = runProgram(tool, {bad});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), frames.size() + 1);
    EXPECT_EQ(out[2].substr(0, 2), "3\t");
    // The tabs on both sides keep a 6 inside a longer number, such as a size of 361, from
    // matching.
    EXPECT_NE(out[2].find("\t6\t"), std::string::npos) << out[2];
    EXPECT_EQ(out.back(), "units " + std::to_string(frames.size()) + " errors 1");
}

TEST_F(AacWalkTool, WalksTheAudioTrackOfAnMp4File) {
    // The same access units in an MP4 file give the same lines.
    const std::string m4a = dir.file("stereo.m4a");
    // Stream copy moves the access units without encoding them again, which is what makes an exact
    // comparison possible.
    RunResult remux = runProgram("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", path,
                                            "-c", "copy", m4a});
    ASSERT_EQ(remux.status, 0) << remux.err;
    RunResult fromAdts = runProgram(tool, {path});
    RunResult fromMp4 = runProgram(tool, {m4a});
    EXPECT_EQ(fromMp4.status, 0) << fromMp4.err;
    // MP4 samples carry no ADTS headers, so equal output also means that the printed sizes and
    // offsets leave those headers out.
    EXPECT_EQ(fromMp4.out, fromAdts.out);
}

TEST_F(AacWalkTool, RefusesWhatItCannotWalk) {
    EXPECT_EQ(runProgram(tool, {}).status, 2);
    EXPECT_EQ(runProgram(tool, {dir.file("missing.aac")}).status, 2);
    const std::string text = dir.file("text.aac");
    ASSERT_TRUE(writeFileBytes(text, std::vector<unsigned char>(100, 'x')));
    EXPECT_EQ(runProgram(tool, {text}).status, 2);
    const std::string broken = dir.file("broken.m4a");
    // The first box declares 24 bytes but the file ends after 12. Status 2 marks input that cannot
    // be walked, as opposed to 1 for failed units.
    ASSERT_TRUE(writeFileBytes(broken, {0, 0, 0, 24, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}));
    EXPECT_EQ(runProgram(tool, {broken}).status, 2);
}

}  // namespace
