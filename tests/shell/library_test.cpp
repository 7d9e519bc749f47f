// What the window hands to quelmor and reads back from it, without the toolkit.
#include <gtest/gtest.h>

#ifdef VANTREL_KIT
#include "shell/library.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace vantrel;

// want is the whole argument list in order. Each case sets a clip choice and options even where
// its action has no use for them, which shows that they are left out.
struct ArgsCase {
    const char* name;
    Action action;
    ClipChoice clip;
    Options options;
    std::vector<std::string> want;
};

// gtest finds this overload through the argument's namespace and prints the case name in its
// messages; without it, the struct would appear as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// Differs from the default options in method, target and ID3v2 in every case that uses it. A jobs
// value of 0 must produce no -j at all, as AlbumAnyway shows.
Options r128(bool truePeak, int jobs) {
    Options o;
    o.method = Method::R128;
    o.targetLufs = -23;
    o.truePeak = truePeak;
    o.jobs = jobs;
    o.id3v2 = true;
    return o;
}

class QuelmorArguments : public ::testing::TestWithParam<ArgsCase> {};

// Every run writes JSON lines; every change says -k or -c, so quelmor never asks; the
// measuring options reach only the runs that measure; a name that looks like an option
// is not taken for one.
TEST_P(QuelmorArguments, AreTheRunsCommandLine) {
    const ArgsCase& c = GetParam();
    // The second name starts with a dash and must come back as ./-b.m4a, which names the same file
    // but cannot be read as the option -b. The plain name stays as it is.
    EXPECT_EQ(quelmorArguments(c.action, c.options, c.clip, {"a.mp3", "-b.m4a"}), c.want);
}

// Lower becomes -k and GoAhead becomes -c, on the two apply actions. List gets R128 options and
// two jobs but passes none of them on, while Undo keeps just the job count, as it measures
// nothing. The names returned by the lambda become part of the test names, so they must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Actions, QuelmorArguments,
    ::testing::Values(
        ArgsCase{"List",
                 Action::List,
                 ClipChoice::Lower,
                 r128(true, 2),
                 {"--json", "-q", "--recursive", "-s", "c", "a.mp3", "./-b.m4a"}},
        ArgsCase{"Analyse", Action::Analyse, ClipChoice::Lower, Options(), {"--json", "a.mp3", "./-b.m4a"}},
        ArgsCase{"AnalyseR128",
                 Action::Analyse,
                 ClipChoice::Lower,
                 r128(true, 3),
                 {"--json", "--target", "-23", "--true-peak", "--id3v2", "-j", "3", "a.mp3", "./-b.m4a"}},
        ArgsCase{"TrackLowered",
                 Action::ApplyTrack,
                 ClipChoice::Lower,
                 Options(),
                 {"--json", "-r", "-k", "a.mp3", "./-b.m4a"}},
        ArgsCase{"AlbumAnyway",
                 Action::ApplyAlbum,
                 ClipChoice::GoAhead,
                 r128(false, 0),
                 {"--json", "-a", "-c", "--target", "-23", "--id3v2", "a.mp3", "./-b.m4a"}},
        ArgsCase{
            "Undo", Action::Undo, ClipChoice::GoAhead, r128(true, 4), {"--json", "-u", "-j", "4", "a.mp3", "./-b.m4a"}},
        ArgsCase{"RemoveTags",
                 Action::RemoveTags,
                 ClipChoice::Lower,
                 Options(),
                 {"--json", "-s", "d", "a.mp3", "./-b.m4a"}}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

// The same Line is parsed into again and again, so each call must clear what the one before left
// behind: the failed file has no track steps and is not changed, although the first line set both.
TEST(QuelmorLines, FileAlbumAndFailure) {
    Line l;
    ASSERT_TRUE(parseLine(R"({"action":"changed","album_db_change":7.62,"album_steps":5,"change_left":-2,)"
                          R"("change_right":-2,"folder":"A","format":"mp3","max_sample":2476.65,"method":"r128",)"
                          R"("path":"A/one.mp3","track_db_change":-3.5,"track_steps":-2,"type":"file"})",
                          l));
    EXPECT_EQ(l.type, Line::File);
    EXPECT_EQ(l.path, "A/one.mp3");
    EXPECT_EQ(l.folder, "A");
    EXPECT_EQ(l.figures.trackSteps, -2);
    EXPECT_EQ(l.figures.albumSteps, 5);
    EXPECT_DOUBLE_EQ(*l.figures.maxSample, 2476.65);
    EXPECT_TRUE(l.changed);
    EXPECT_EQ(l.changeLeft, -2);
    EXPECT_EQ(gainText(l.figures.trackDb, l.figures.trackSteps), "-3.50 dB (-2)");
    EXPECT_EQ(methodText(l.figures.method), "EBU R128");

    ASSERT_TRUE(parseLine(R"({"album_db_change":6.67,"album_max_sample":3029.3,"album_steps":4,"files":1,)"
                          R"("folder":null,"type":"album"})",
                          l));
    EXPECT_EQ(l.type, Line::Album);
    // A JSON null for the folder arrives as an empty string, not as a failure.
    EXPECT_EQ(l.folder, "");
    EXPECT_EQ(l.files, 1);
    EXPECT_EQ(gainText(l.figures.albumDb, l.figures.albumSteps), "+6.67 dB (+4)");
    // The peak is shown as a fraction of 32768: 3029.3 / 32768 = 0.0924. An album line fills the
    // same maxSample field from album_max_sample.
    EXPECT_EQ(peakText(l.figures.maxSample), "0.0924");

    ASSERT_TRUE(parseLine(R"({"action":"failed","error":"Not enough samples","path":"x.mp3","type":"file"})", l));
    EXPECT_EQ(l.action, "failed");
    EXPECT_EQ(l.error, "Not enough samples");
    EXPECT_FALSE(l.figures.trackSteps);
    EXPECT_FALSE(l.changed);

    for (const char* bad : {"", "[1,2]", "{\"type\":", "Summary: 3 files"}) EXPECT_FALSE(parseLine(bad, l)) << bad;
}

// A line without the [file/files] prefix sets the file number back to 0, so the 3 from the line
// before must not survive in the reused Progress.
TEST(QuelmorProgress, CountsPercentsAndOtherLines) {
    Progress p;
    ASSERT_TRUE(parseProgress("[3/12] 52% of 961222 bytes analyzed", p));
    EXPECT_EQ(p.file, 3);
    EXPECT_EQ(p.files, 12);
    EXPECT_EQ(p.percent, 52);
    EXPECT_FALSE(p.writing);
    ASSERT_TRUE(parseProgress("  8% of 961222 bytes written", p));
    EXPECT_TRUE(p.writing);
    EXPECT_EQ(p.file, 0);
    EXPECT_EQ(p.percent, 8);
    // A matching shape is not enough: file 4 of 3 and 101% are refused as well.
    for (const char* other : {"Summary: 12 files: 3 analysed", "[4/3] 5% of 9 bytes analyzed",
                              "[1/2] 101% of 9 bytes analyzed", "Can't open x.mp3 for reading", "50% of the way"})
        EXPECT_FALSE(parseProgress(other, p)) << other;
}

// Four steps double the sample, since each step is a factor of 2^(1/4). The highest value that
// still fits is 32767, so 32768 clips; 40000 lowered by four steps is 20000 and fits.
TEST(ClippingTest, AtQuelmorsLimit) {
    EXPECT_FALSE(clipsAt(16383.0, 4));  // doubled: 32766
    EXPECT_TRUE(clipsAt(16384.0, 4));   // doubled: 32768
    EXPECT_FALSE(clipsAt(32767.0, 0));
    EXPECT_FALSE(clipsAt(40000.0, -4));
}

TEST(OptionsFile, KeptAndReadBack) {
    // The process id keeps parallel runs apart. None of these folders exists yet, so saving has to
    // create them.
    const auto path = std::filesystem::temp_directory_path() / ("vantrel-options-" + std::to_string(::getpid())) /
                      "vantrel" / "settings.ini";
    Options o = r128(true, 6);
    o.avoidClipping = false;
    o.lastFolder = "/music/Ä folder";
    std::string error;
    ASSERT_TRUE(saveOptions(o, path.string(), error)) << error;
    const Options back = loadOptions(path.string());
    EXPECT_EQ(back.method, Method::R128);
    EXPECT_EQ(back.targetLufs, -23);
    EXPECT_TRUE(back.truePeak);
    EXPECT_FALSE(back.avoidClipping);
    EXPECT_TRUE(back.id3v2);
    EXPECT_EQ(back.jobs, 6);
    EXPECT_EQ(back.lastFolder, "/music/Ä folder");

    // Values out of range, or not there, keep the defaults.
    std::ofstream(path) << "[options]\ntarget=-40\njobs=-3\nmethod=what\n";
    // The temporary stream above is destroyed at the end of its statement, so the new contents are
    // on file before they are loaded.
    const Options bad = loadOptions(path.string());
    EXPECT_EQ(bad.targetLufs, Options{}.targetLufs);
    EXPECT_EQ(bad.jobs, 0);
    EXPECT_EQ(bad.method, Method::ReplayGain1);
    EXPECT_TRUE(bad.avoidClipping);
    // Two levels up from settings.ini is the folder with the process id, so nothing of this run
    // stays behind.
    std::filesystem::remove_all(path.parent_path().parent_path());
}

}  // namespace

#endif  // VANTREL_KIT
