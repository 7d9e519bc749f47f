// The program's own texts and exit statuses for the requests that need no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

// Runs the program with empty, mistaken, help and version command lines and compares its exit
// status and output with the texts held here. Usage, help and version texts belong on standard
// error, so those tests also demand an empty standard output. expectUsageHead checks the seven
// lines that open a usage text, and each test checks what comes after them. kOptions serves twice:
// as the expected help, and as the list of options the manual page must name. Some tests also run
// ffmpeg, groff or cmake.
const std::string kVersion = "quelmor version 1.7.0, derived from tavrick version 1.4.6\n";

// Each line gets its line end back, so the lines after the usage head can be joined again and
// compared with kOptions in one piece.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
}

// Version line, five credit lines, the usage line.
void expectUsageHead(const std::string& err) {
    // The function returns void because the ASSERT macros need that. A failed assertion ends only
    // this function and the calling test goes on, so callers must not index lines on the strength
    // of this check.
    const auto ls = lines(err);
    ASSERT_GE(ls.size(), 7u);
    EXPECT_EQ(ls[0], kVersion);
    for (int i = 1; i <= 5; ++i) EXPECT_GT(ls[i].size(), 10u) << "credit line " << i;
    EXPECT_EQ(ls[6], "Usage: " + quelmorPath() + " [options] <infile> [<infile 2> ...]\n");
}

// The short usage is the seven head lines and one hint. For another length the count is returned
// in place of the hint, so the failed comparison in the test shows it.
std::string shortUsage(const std::string& err) {
    const auto ls = lines(err);
    if (ls.size() == 8) return ls[7];
    return "lines: " + std::to_string(ls.size());
}

// Everything after the usage head, compared to the letter. ManualPage also parses it: a line that
// starts with a tab and a dash introduces an option, which ends at the first space. Continuation
// lines must therefore not begin with a tab and a dash.
const char* const kOptions =
    "options:\n"
    "\t-v - show version number\n"
    "\t-g <i>  - apply gain i without doing any analysis\n"
    "\t-l 0 <i> - apply gain i to channel 0 (left channel)\n"
    "\t          without doing any analysis (ONLY works for STEREO files,\n"
    "\t          not Joint Stereo)\n"
    "\t-l 1 <i> - apply gain i to channel 1 (right channel)\n"
    "\t-r - apply Track gain automatically (all files set to equal loudness)\n"
    "\t-k - automatically lower Track/Album gain to not clip audio\n"
    "\t-a - apply Album gain automatically (files are all from the same\n"
    "\t              album: a single gain change is applied to all files, so\n"
    "\t              their loudness relative to each other remains unchanged,\n"
    "\t              but the average album loudness is normalized)\n"
    "\t-m <i> - modify suggested MP3 gain by integer i\n"
    "\t-d <n> - modify suggested dB gain by floating-point n\n"
    "\t-c - ignore clipping warning when applying gain\n"
    "\t-o - output is a database-friendly tab-delimited list\n"
    "\t-t - writes modified data to temp file, then deletes original\n"
    "\t     instead of modifying bytes in original file\n"
    "\t     A temp file is always used for AAC files.\n"
    "\t-q - Quiet mode: no status messages\n"
    "\t-p - Preserve original file timestamp\n"
    "\t-x - Only find max. amplitude of file\n"
    "\t-f - Assume input file is an MPEG 2 Layer III file\n"
    "\t     (i.e. don't check for mis-named Layer I or Layer II files)\n"
    "\t      This option is ignored for AAC files.\n"
    "\t-? or -h - show this message\n"
    "\t-s c - only check stored tag info (no other processing)\n"
    "\t-s d - delete stored tag info (no other processing)\n"
    "\t-s s - skip (ignore) stored tag info (do not read or write tags)\n"
    "\t-s r - force re-calculation (do not read tag info)\n"
    "\t-u - undo changes made (based on stored tag info)\n"
    "\t-j <n> or --jobs <n> - work on up to n files at once (default: one per processor)\n"
    "\t--recursive - walk the folders named; the files of each folder are one album\n"
    "\t--files-from <file> - read more names from file, one per line (- : standard input)\n"
    "\t--null - the names of --files-from end with a NUL byte instead of a newline\n"
    "\t--json - one JSON object per file and per album on standard output\n"
    "\t--r128 - measure EBU R128 loudness (ITU-R BS.1770) instead of ReplayGain 1\n"
    "\t--target <LUFS> - the R128 reference level, -30 to -5 (default -18)\n"
    "\t--true-peak - with R128, true peaks for the stored peak and every clipping decision\n"
    "\t--id3v2 - MP3: also write the results as ID3v2 TXXX frames (--id3v2=3 or =4: in that version)\n"
    "\t-w - \"wrap\" gain change if gain+change > 255 or gain+change < 0\n"
    "\t      MP3 only. (use \"-? wrap\" switch for a complete explanation)\n"
    "If you specify -r and -a, only the second one will work\n"
    "If you do not specify -c, the program will stop and ask before\n"
    "     applying gain change to a file that might clip\n"
    "The manual page quelmor(1) tells the whole story: man quelmor\n";

// The complete error output for the wrap request: no version, credit or usage lines come before
// it.
const char* const kWrap =
    "Here's the problem:\n"
    "The \"global gain\" field that tavrick adjusts is an 8-bit unsigned integer, so\n"
    "the possible values are 0 to 255.\n"
    "\n"
    "MOST mp3 files (in fact, ALL the mp3 files I've examined so far) don't go\n"
    "over 230. So there's plenty of headroom on top-- you can increase the gain\n"
    "by 37dB (multiplying the amplitude by 76) without a problem.\n"
    "\n"
    "The problem is at the bottom of the range. Some encoders create frames with\n"
    "0 as the global gain for silent frames.\n"
    "What happens when you _lower_ the global gain by 1?\n"
    "Well, in the past, tavrick always simply wrapped the result up to 255.\n"
    "That way, if you lowered the gain by any amount and then raised it by the\n"
    "same amount, the mp3 would always be _exactly_ the same.\n"
    "\n"
    "There are a few encoders out there, unfortunately, that create 0-gain frames\n"
    "with other audio data in the frame.\n"
    "As long as the global gain is 0, you'll never hear the data.\n"
    "But if you lower the gain on such a file, the global gain is suddenly _huge_.\n"
    "If you play this modified file, there might be a brief, very loud blip.\n"
    "\n"
    "So now the default behavior of tavrick is to _not_ wrap gain changes.\n"
    "In other words,\n"
    "1) If the gain change would make a frame's global gain drop below 0,\n"
    "   then the global gain is set to 0.\n"
    "2) If the gain change would make a frame's global gain grow above 255,\n"
    "   then the global gain is set to 255.\n"
    "3) If a frame's global gain field is already 0, it is not changed, even if\n"
    "   the gain change is a positive number\n"
    "\n"
    "To use the original \"wrapping\" behavior, use the \"-w\" switch.\n"
    "\n"
    "The \"-w\" switch is not supported for AAC files. An attempt to wrap\n"
    "an AAC file is treated as an error, and the file will not be modified.\n";

TEST(Usage, NoArgumentsGiveTheShortUsageAndStatusOne) {
    const RunResult r = runQuelmor({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectUsageHead(r.err);
    EXPECT_EQ(shortUsage(r.err), "  --use -? or -h for a full list of options\n");
}

TEST(Usage, MissingOrBadValuesGiveTheShortUsageAndStatusOne) {
    // Covers a value missing at the end of the line, job counts that are zero, negative, too large
    // or not wholly a number ("2x"), and --json together with -o. The name hides the function
    // lines() inside this test.
    const std::vector<std::vector<std::string>> lines = {
        {"-s", "x", "a.mp3"}, {"-q", "-s"}, {"-l", "1"}, {"-g"}, {"-d"}, {"-m"}, {"-j"}, {"-j", "0", "a.mp3"},
        {"-j", "x", "a.mp3"}, {"--jobs", "-2", "a.mp3"}, {"-j", "2x", "a.mp3"}, {"-j", "99999", "a.mp3"},
        {"--files-from"}, {"--json", "-o", "a.mp3"}, {"-o", "--recursive", "--json", "a.mp3"}};
    // The run without arguments supplies the expected text, so the credit lines, which name
    // library versions, need not be spelled out.
    const RunResult ref = runQuelmor({});
    for (const auto& args : lines) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const RunResult r = runQuelmor(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ref.err);
    }
}

// -v is the version line alone, which scripts read.
TEST(Usage, VersionIsTheVersionLineAlone) {
    // The first element names its type because the element type of the braced list is deduced from
    // it; the bare lists after it convert. The second case shows that -V wins over the unknown -z
    // and the bad -s value behind it, neither of which is reported.
    for (const auto& args : {std::vector<std::string>{"-v"}, {"-V", "-z", "-s", "x"}, {"-q", "-v", "a.mp3"}}) {
        const RunResult r = runQuelmor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kVersion);
    }
}

// The credit line of the AAC decoders names the versions built against,
// which on this system are the libraries ffmpeg runs on: "libavcodec     59. 37.100 / ...".
TEST(Usage, HelpNamesTheAacDecoders) {
    const RunResult ff = runProgram("ffmpeg", {"-hide_banner", "-version"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ff.out, m, std::regex("libavcodec +([0-9]+)\\. *([0-9]+)\\. *([0-9]+)"))) << ff.out;
    // ffmpeg pads its version numbers with spaces, so they are put together again from the three
    // groups: "59. 37.100" becomes "59.37.100".
    const std::string decoder = "AAC decoding: libavcodec " + std::to_string(std::stoi(m[1])) + "." +
                                std::to_string(std::stoi(m[2])) + "." + std::to_string(std::stoi(m[3])) +
                                " (FFmpeg), libfaad ";
    const RunResult r = runQuelmor({"-h"});
    const auto ls = lines(r.err);
    const auto at = std::find_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.rfind(decoder, 0) == 0; });
    ASSERT_NE(at, ls.end()) << r.err;
    // The version of libfaad is not known here, so three numbers of any value pass. regex_match
    // covers the whole rest of the line, including the line end that lines() restored.
    EXPECT_TRUE(
        std::regex_match(at->substr(decoder.size()),
                         std::regex("[0-9]+\\.[0-9]+\\.[0-9]+ \\(FAAD2\\) where libavcodec refuses the stream\\.\n")))
        << *at;
}

// libavcodec, and the libraries it brings, are loaded for AAC files only:
// the dynamic loader tells every library it maps (LD_DEBUG=files).
TEST(Usage, OnlyAacFilesLoadTheAacDecoder) {
    TempDir dir;
    ASSERT_FALSE(makeMp3(dir.path(), "a.mp3", Mp3Spec{}).empty());
    const RunResult aac = runProgram(
        "ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "aac", dir.file("b.m4a")});
    ASSERT_EQ(aac.status, 0) << aac.err;
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {{{"-v"}, false},
                                                                          {{"-h"}, false},
                                                                          {{"-q", "a.mp3"}, false},
                                                                          {{"-q", "-r", "-c", "a.mp3"}, false},
                                                                          {{"-q", "--r128", "a.mp3"}, false},
                                                                          {{"-q", "b.m4a"}, true}};
    for (const auto& [args, loads] : cases) {
        SCOPED_TRACE(args.back());
        // env sets LD_DEBUG for the program under test alone, and the loader then writes its trace
        // to standard error.
        std::vector<std::string> words = {"LD_DEBUG=files", quelmorPath()};
        words.insert(words.end(), args.begin(), args.end());
        const RunResult r = runProgram("env", words, {}, dir.path());
        // The search is for "libavcodec.so" and not "libavcodec", because the credit lines of -h
        // name the library without its being loaded. The trace is long, so a failure prints only
        // its first 2000 characters.
        EXPECT_EQ(r.err.find("libavcodec.so") != std::string::npos, loads) << r.err.substr(0, 2000);
    }
}

TEST(Usage, HelpGivesTheFullUsageAndStatusZero) {
    // Help also answers to a slash and a capital letter. The -w after -h is an option and not the
    // word wrap, so the ordinary list appears.
    for (const auto& args : {std::vector<std::string>{"-h"}, {"-?"}, {"/H", "x.mp3"}, {"-h", "-w"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = runQuelmor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        expectUsageHead(r.err);
        const auto ls = lines(r.err);
        std::string rest;
        for (size_t i = 7; i < ls.size(); ++i) rest += ls[i];
        EXPECT_EQ(rest, kOptions);
    }
}

TEST(Usage, WrapExplanation) {
    // The word right after the help option selects this text; a lone capital W is enough, and the
    // file names behind it are not opened.
    for (const auto& args : {std::vector<std::string>{"-h", "wrap"}, {"-?", "W", "a.mp3", "b.mp3"}}) {
        const RunResult r = runQuelmor(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kWrap);
    }
}

TEST(Usage, UnknownOptionsAreReportedAndTheRunGoesOn) {
    // -5 is taken as an option and not as a number. Both notices appear although -q stands on the
    // same line, and with no file named the status is still 0.
    const RunResult r = runQuelmor({"-z", "-5", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "I don't recognize option -z\nI don't recognize option -5\n");
}

// A misspelt long option stops the run before any file is read; "--" lets
// a file be named as an option would be.
TEST(Usage, UnknownLongOptionsAreMistakesAndDoubleDashEndsTheOptions) {
    TempDir dir;
    const std::string mp3 = makeMp3(dir.path(), "a.mp3", Mp3Spec{});
    ASSERT_FALSE(mp3.empty());
    const RunResult ref = runQuelmor({});
    // "--r12" is one character short of "--r128". The file a.mp3 exists, so the empty output shows
    // that the run stopped before it. In the last case the first "--" ends the options and the
    // second is a file name.
    for (const auto& args : {std::vector<std::string>{"-o", "--r12", "a.mp3"}, {"--track", "a.mp3"}, {"--", "--"}}) {
        SCOPED_TRACE(args[1]);
        const RunResult r = runQuelmor(args, {}, dir.path());
        if (args[0] == "--") {
            // The file "--", which does not exist.
            EXPECT_EQ(r.out, "--\nCan't open -- for reading\n");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ref.err);
    }
    ASSERT_TRUE(writeFileBytes(dir.file("--x"), readFileBytes(mp3)));
    const RunResult named = runQuelmor({"-q", "-o", "--", "--x"}, {}, dir.path());
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(named.out.rfind("File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n--x\t", 0), 0u)
        << named.out;
}

// The manual page renders without a warning, names every option of the
// list and is installed among the manual pages.
TEST(Usage, ManualPage) {
    const std::string page = std::string(QUELMOR_SOURCE_DIR) + "/doc/quelmor.1";
    // -ww turns on all of groff's warnings and -z suppresses the page itself, so anything on
    // standard error is a complaint about the source.
    const RunResult groff = runProgram("groff", {"-man", "-ww", "-z", page});
    // Without groff the whole test is skipped, including the option and installation checks below,
    // which do not use it.
    if (groff.status == 127 || groff.status == -1) GTEST_SKIP() << "no groff";
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");

    // The macro lines of the page, "\-" read as "-".
    std::vector<std::string> macros;
    std::ifstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '.') continue;
        std::string plain;
        for (size_t k = 0; k < line.size(); ++k) {
            // Only the backslash is dropped here; the next round of the loop adds the dash.
            // "\-\-json" is thus stored as "--json".
            if (line[k] == '\\' && k + 1 < line.size() && line[k + 1] == '-') continue;
            plain += line[k];
        }
        // The added space gives an option at the end of a line a character after it, which the
        // search below reads.
        macros.push_back(plain + " ");
    }
    std::istringstream list(kOptions);
    for (std::string line; std::getline(list, line);) {
        if (line.size() < 3 || line[0] != '\t' || line[1] != '-' || line[2] == ' ') continue;
        // From "\t-g <i>" this cuts "-g". A line that names two forms, such as "-j <n> or --jobs
        // <n>", yields only the first.
        const std::string option = line.substr(1, line.find(' ') - 1);
        const bool shown = std::any_of(macros.begin(), macros.end(), [&](const std::string& m) {
            // An option can first turn up inside a longer one, as "-r" does in "--r128", so the
            // search goes on until a space or a quotation mark follows the match.
            for (size_t at = m.find(option); at != std::string::npos; at = m.find(option, at + 1)) {
                const char after = m[at + option.size()];
                if (after == ' ' || after == '"') return true;
            }
            return false;
        });
        EXPECT_TRUE(shown) << option;
    }

    TempDir prefix;
    // cmake --install copies what is already built and builds nothing, so the build folder must be
    // complete before this test runs.
    const RunResult install = runProgram("cmake", {"--install", QUELMOR_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_TRUE(readFileBytes(prefix.file("share/man/man1/quelmor.1")) == readFileBytes(page));
}

TEST(Usage, OptionsWithoutFilesDoNothingElse) {
    // Options without a file are no mistake, unlike an empty command line, which gets the short
    // usage and status 1.
    const RunResult r = runQuelmor({"-r", "-k", "-q", "-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
