// The option rules, as a table of command lines and the settings they make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/runtime/settings.h"

namespace {

// Holds what one parse leaves behind, so that a check can look at it later. parse() turns a list
// of words into an argv, runs parseOptions on it and gathers the outcome, the driver settings, a
// copy of the global run settings and the text sent to stderr. The table in the test pairs words
// with an expected outcome and an optional check of this struct.
struct Parsed {
    ParseOutcome outcome;
    DriverSettings d;
    RunSettings rs;
    std::string err;
};

Parsed parse(std::vector<std::string> words) {
    // The program name takes argv[0], so the expected fileStart values count from it: 1 is the
    // first word of a case.
    words.insert(words.begin(), "quelmor");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so the vector must not grow or be reordered
    // from here until parseOptions has returned.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // runSettings is global and outlives a case; without the reset, a flag set by one row would
    // still be set in the next.
    resetRunSettings();
    Parsed p;
    testing::internal::CaptureStderr();
    p.outcome = parseOptions(static_cast<int>(words.size()), argv.data(), p.d);
    p.err = testing::internal::GetCapturedStderr();
    // Copied now because the next parse() resets the global.
    p.rs = runSettings;
    return p;
}

struct Case {
    std::vector<std::string> words;
    ParseOutcome outcome;
    // Left empty by nullptr in the rows where only the outcome matters.
    std::function<void(const Parsed&)> check;
};

TEST(Options, RulesOfTheCommandLine) {
    const std::vector<Case> cases = {
        {{"-r", "-a"}, ParseOutcome::Run, [](const Parsed& p) {
             // -r and -a exclude each other and the later one wins, here and in the reverse order
             // below.
             EXPECT_EQ(p.d.applyAlbum, 1);
             EXPECT_EQ(p.d.applyTrack, 0);
         }},
        {{"-a", "-r"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.applyTrack, 1);
             EXPECT_EQ(p.d.applyAlbum, 0);
         }},
        {{"-g", "3", "-l", "1", "2"}, ParseOutcome::Run, [](const Parsed& p) {
             // -l replaces the earlier -g 3 in the same way: its channel 1 and gain 2 remain, and
             // directGain is back to 0.
             EXPECT_EQ(p.d.directSingleChannelGain, 1);
             EXPECT_EQ(p.d.directGain, 0);
             EXPECT_EQ(p.rs.whichChannel, 1);
             EXPECT_EQ(p.d.directGainVal, 2);
             EXPECT_EQ(p.d.fileStart, 6);
         }},
        {{"-l", "0", "-4", "-G", "+3", "x.mp3"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.directGain, 1);
             EXPECT_EQ(p.d.directSingleChannelGain, 0);
             EXPECT_EQ(p.d.directGainVal, 3);
             // The -4 at index 3 is consumed as the gain of -l, not read as an option, so x.mp3 at
             // index 6 comes first.
             EXPECT_EQ(p.d.fileStart, 6);
         }},
        {{"-s", "check"}, ParseOutcome::Run, [](const Parsed& p) { EXPECT_EQ(p.rs.checkTagOnly, 1); }},
        {{"-S", "D", "/s", "s", "-s", "R"}, ParseOutcome::Run, [](const Parsed& p) {
             // Three separate -s options add up. Either case of the letter works, and so does / in
             // place of -.
             EXPECT_EQ(p.rs.deleteTag, 1);
             EXPECT_EQ(p.rs.skipTag, 1);
             EXPECT_EQ(p.rs.forceRecalculateTag, 1);
             EXPECT_EQ(p.rs.checkTagOnly, 0);
             EXPECT_EQ(p.d.fileStart, 7);
         }},
        // An option after a file name shifts the file list.
        {{"a.mp3", "-r", "b.mp3"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.applyTrack, 1);
             EXPECT_EQ(p.d.fileStart, 2);
         }},
        {{"-5x", "-", "/home", "-r5"}, ParseOutcome::Run, [](const Parsed& p) {
             // Only a dash or slash with a single character after it is taken as a short option;
             // these four words stay file names, without a message.
             EXPECT_EQ(p.d.fileStart, 1);
             EXPECT_EQ(p.err, "");
         }},
        {{"-5", "-z", "/Z"}, ParseOutcome::Run, [](const Parsed& p) {
             // Unknown short options are reported and skipped, but the run goes on. Four argv
             // entries and fileStart 4 mean that no file is left.
             EXPECT_EQ(p.d.fileStart, 4);
             EXPECT_EQ(p.err, "I don't recognize option -5\nI don't recognize option -z\nI don't recognize option /Z\n");
         }},
        // "--" ends the options: what follows it is a file name, whatever it looks like.
        {{"-5", "--", "-z", "/Z"}, ParseOutcome::Run, [](const Parsed& p) {
             // The "--" at index 2 is consumed too, so the files start at -z, index 3.
             EXPECT_EQ(p.d.fileStart, 3);
             EXPECT_EQ(p.err, "I don't recognize option -5\n");
         }},
        {{"-r", "--", "-q", "--x", "--"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.fileStart, 3);
             EXPECT_EQ(p.d.applyTrack, 1);
             EXPECT_EQ(p.rs.QuietMode, 0);
         }},
        // A long option of no one's before the first file name is a mistake,
        // not a file; after it, a file name as any other word.
        {{"-o", "--r12", "a.mp3"}, ParseOutcome::ShortUsage, nullptr},
        {{"--R128", "a.mp3"}, ParseOutcome::ShortUsage, nullptr},
        {{"--jobs=2", "a.mp3"}, ParseOutcome::ShortUsage, nullptr},
        {{"-r", "---", "a.mp3"}, ParseOutcome::ShortUsage, nullptr},
        {{"a.mp3", "--r12", "b.mp3"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.fileStart, 1);
             EXPECT_EQ(p.rs.r128, 0);
             EXPECT_EQ(p.err, "");
         }},
        {{"--recursive", "--jobs", "2", "--json", "--id3v2=4", "--r128", "--target", "-20", "--true-peak", "--null",
          "--files-from", "list", "a.mp3"},
         ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.d.fileStart, 13);
             EXPECT_TRUE(p.d.recursive);
             EXPECT_EQ(p.rs.truePeak, 1);
             EXPECT_EQ(p.err, "");
         }},
        {{"-m", "-3", "-d", "2.5", "-M", "abc"}, ParseOutcome::Run, [](const Parsed& p) {
             // The later -M wins over -3, and its value abc, which is no number, counts as 0.
             EXPECT_EQ(p.d.tavrickMod, 0);
             EXPECT_EQ(p.d.dBGainMod, 2.5);
             EXPECT_EQ(p.d.fileStart, 7);
         }},
        {{"-g", "99999999999"}, ParseOutcome::Run, [](const Parsed& p) { EXPECT_EQ(p.d.directGainVal, INT32_MAX); }},
        {{"-Q", "-T", "-P", "-X", "-F", "-U", "-W", "-K", "-C", "-O"}, ParseOutcome::Run, [](const Parsed& p) {
             EXPECT_EQ(p.rs.QuietMode, 1);
             EXPECT_EQ(p.rs.UsingTemp, 1);
             EXPECT_EQ(p.rs.saveTime, 1);
             EXPECT_EQ(p.rs.maxAmpOnly, 1);
             EXPECT_EQ(p.rs.Reckless, 1);
             EXPECT_EQ(p.rs.undoChanges, 1);
             EXPECT_EQ(p.rs.wrapGain, 1);
             EXPECT_EQ(p.d.autoClip, 1);
             EXPECT_EQ(p.d.ignoreClipWarning, 1);
             EXPECT_EQ(p.d.databaseFormat, 1);
             EXPECT_EQ(p.d.fileStart, 11);
         }},
        {{"-v", "-s", "x"}, ParseOutcome::Version, nullptr},
        {{"-q", "-V"}, ParseOutcome::Version, nullptr},
        {{"-s", "x"}, ParseOutcome::ShortUsage, nullptr},
        {{"-s", ""}, ParseOutcome::ShortUsage, nullptr},
        {{"-r", "-s"}, ParseOutcome::ShortUsage, nullptr},
        {{"-l", "1"}, ParseOutcome::ShortUsage, nullptr},
        {{"-g"}, ParseOutcome::ShortUsage, nullptr},
        {{"-m"}, ParseOutcome::ShortUsage, nullptr},
        {{"-d"}, ParseOutcome::ShortUsage, nullptr},
        {{"-h"}, ParseOutcome::FullUsage, nullptr},
        {{"-?", "x.mp3"}, ParseOutcome::FullUsage, nullptr},
        {{"-h", "wrap"}, ParseOutcome::WrapExplanation, nullptr},
        {{"-?", "W", "a.mp3"}, ParseOutcome::WrapExplanation, nullptr},
    };
    for (const Case& c : cases) {
        std::string line;
        // The brackets make an empty word visible: {"-s", ""} is traced as [-s] [].
        for (const std::string& w : c.words) line += "[" + w + "] ";
        SCOPED_TRACE(line);
        // parse() takes the words by value, so the program name it inserts does not reach the
        // table.
        const Parsed p = parse(c.words);
        EXPECT_EQ(static_cast<int>(p.outcome), static_cast<int>(c.outcome));
        if (c.check) c.check(p);
    }
}

}  // namespace
