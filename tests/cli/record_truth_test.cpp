// Records that tell the truth to the next run: a file the run's method
// cannot measure keeps its record as it was, silence under R128 is no
// failure, an album range is made of the ranges there are, and a run
// repeated writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

enum class Format { Mp3, M4a, Adts };

const char* extension(Format f) { return f == Format::Mp3 ? ".mp3" : f == Format::M4a ? ".m4a" : ".aac"; }

// dir/stem.ext by ffmpeg from a lavfi source.
std::string makeAudio(const TempDir& dir, const std::string& stem, Format format, const std::string& source) {
    const std::string path = dir.file(stem + extension(format));
    const std::string codec = format == Format::Mp3 ? "-c:a libmp3lame -b:a 128k" : "-c:a aac -b:a 128k";
    const aactest::Cmd r = aactest::sh("ffmpeg -nostdin -v error -y -f lavfi -i " + aactest::q(source) + " -ac 2 " +
                                       codec + (format == Format::Adts ? " -f adts " : " ") + aactest::q(path));
    EXPECT_EQ(r.status, 0) << source;
    return stem + extension(format);
}

// Every file of the folder: its bytes and its modification time.
using Snapshot = std::map<std::string, std::pair<std::vector<unsigned char>, long long>>;
Snapshot snapshot(const TempDir& dir) {
    Snapshot s;
    for (const std::string& name : dir.entries()) {
        struct stat st;
        EXPECT_EQ(stat(dir.file(name).c_str(), &st), 0);
        s[name] = {readFileBytes(dir.file(name)), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return s;
}

// The cells of the -o row of `name` in a -s c table; empty when it has none.
std::vector<std::string> checkedRow(const TempDir& dir, const std::string& name) {
    const RunResult r = runQuelmor({"-q", "--r128", "-s", "c", "-o", name}, "", dir.path());
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto cells = splitTabs(line);
        if (!cells.empty() && cells[0] == name) return cells;
    }
    return {};
}

struct Case {
    const char* label;
    Format format;
    bool silent;    // 5 s of digital silence; otherwise 0.2 s of a tone, less than one 400 ms block
    bool recorded;  // holds a ReplayGain 1 record first
    const char* jobs;
};

class UnmeasurableTrack : public ::testing::TestWithParam<Case> {};

// A folder of two tones and the case's file, measured by R128 three times.
TEST_P(UnmeasurableTrack, KeepsItsRecordAndTheNextRunsWriteNothing) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string a = makeAudio(dir, "a", c.format, "sine=f=440:d=3");
    const std::string b = makeAudio(dir, "b", c.format, "sine=f=660:d=4,volume=0.5");
    const std::string odd =
        makeAudio(dir, "odd", c.format, c.silent ? "anullsrc=r=44100:cl=stereo:d=5" : "sine=f=500:d=0.2");
    if (c.recorded) {
        ASSERT_EQ(runQuelmor({"-q", odd}, "", dir.path()).status, 0);
    }
    const std::vector<unsigned char> before = readFileBytes(dir.file(odd));
    const std::vector<std::string> rowBefore = checkedRow(dir, odd);

    const std::string message =
        c.silent ? odd + " is silent: it has no R128 loudness\n" : "Not enough samples in " + odd + " to do analysis\n";
    Snapshot first;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const RunResult r = runQuelmor({"-q", "--r128", "-j", c.jobs, "-o", a, odd, b}, "", dir.path());
        EXPECT_EQ(r.status, c.silent ? 0 : 1) << r.out << r.err;
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\t0\n"), std::string::npos) << r.out;  // no range ends at 0
        EXPECT_TRUE(readFileBytes(dir.file(odd)) == before);
        if (run == 0)
            first = snapshot(dir);
        else
            EXPECT_TRUE(snapshot(dir) == first) << "a run repeated rewrote a file";
    }
    // Same method, same figures: ReplayGain 1's, never relabelled.
    EXPECT_EQ(checkedRow(dir, odd), rowBefore);
    if (c.recorded) {
        ASSERT_GE(rowBefore.size(), 12u);
        EXPECT_EQ(rowBefore[11], "RG1");
    }

    // The album is that of the two tones; each keeps it, with the range of
    // the files that have one (the short file's earlier record has one).
    const RunResult pair = runQuelmor({"-q", "--r128", "-s", "s", "-o", a, b}, "", dir.path());
    const auto album = [](const std::string& out) {
        const size_t at = out.find("\"Album\"\t");
        return at == std::string::npos ? std::string("none") : out.substr(at, out.find('\n', at) - at);
    };
    const RunResult three = runQuelmor({"-q", "--r128", "-s", "s", "-o", a, odd, b}, "", dir.path());
    EXPECT_EQ(album(three.out), album(pair.out));
    const auto rowA = checkedRow(dir, a), rowB = checkedRow(dir, b);
    ASSERT_GE(rowA.size(), 11u);
    ASSERT_GE(rowB.size(), 11u);
    int hi = std::max(std::stoi(rowA[4]), std::stoi(rowB[4]));
    int lo = std::min(std::stoi(rowA[5]), std::stoi(rowB[5]));
    if (!c.silent && c.recorded) {
        hi = std::max(hi, std::stoi(rowBefore[4]));
        lo = std::min(lo, std::stoi(rowBefore[5]));
    }
    EXPECT_EQ(rowA[9], std::to_string(hi));
    EXPECT_EQ(rowA[10], std::to_string(lo));
    EXPECT_EQ(rowB[9], rowA[9]);
    EXPECT_EQ(rowB[10], rowA[10]);

    // The JSON line tells silence apart from a failure.
    const RunResult json = runQuelmor({"-q", "--r128", "--json", odd}, "", dir.path());
    EXPECT_EQ(json.out.find("\"silent\":true") != std::string::npos, c.silent) << json.out;
    EXPECT_EQ(json.out.find("\"action\":\"failed\"") != std::string::npos, !c.silent) << json.out;

    // A Track change finds nothing to apply to the file.
    const RunResult change = runQuelmor({"-q", "--r128", "-r", "-c", odd}, "", dir.path());
    EXPECT_EQ(change.status, c.silent ? 0 : 1);
    EXPECT_TRUE(readFileBytes(dir.file(odd)) == before);
}

const Case kCases[] = {
    {"mp3_silent", Format::Mp3, true, false, "1"},         {"mp3_silent_recorded", Format::Mp3, true, true, "1"},
    {"mp3_short_recorded", Format::Mp3, false, true, "2"}, {"m4a_silent", Format::M4a, true, false, "2"},
    {"m4a_silent_recorded", Format::M4a, true, true, "1"}, {"m4a_short", Format::M4a, false, false, "1"},
    {"m4a_short_recorded", Format::M4a, false, true, "3"}, {"adts_silent_recorded", Format::Adts, true, true, "1"},
    {"adts_short", Format::Adts, false, false, "2"},
};

INSTANTIATE_TEST_SUITE_P(Tracks, UnmeasurableTrack, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Silence is silence under ReplayGain 1 too, which gives it its figure, as it always did.
TEST(SilentTrack, HasAReplayGainFigure) {
    TempDir dir;
    const std::string s = makeAudio(dir, "s", Format::Mp3, "anullsrc=r=44100:cl=stereo:d=3");
    const RunResult r = runQuelmor({"-q", "-o", s}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(s + "\t43\t64.820000\t"), std::string::npos) << r.out;
}

}  // namespace
