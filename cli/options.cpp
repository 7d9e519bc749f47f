// Option parsing and the version, usage and wrap texts.
#include "cli/options.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aac/aacfile.h"
#include "cli/runtime/settings.h"

namespace {

// Turns the command line into settings and prints the version and help texts. parseOptions walks
// the words once from left to right, storing some choices in the caller's DriverSettings and the
// others in a copy of runSettings that takes effect when the walk ends; the small parsers before
// it turn value words into numbers. It reports a request for help, or a mistake, through its
// return value and leaves the printing of those texts to the other functions. errUsage, fullUsage
// and wrapExplanation write to standard error and end the process, while showVersion returns.
constexpr char SWITCH_CHAR = '-';

// Decimal integer with an optional sign; no number gives 0, and values
// beyond int are held at its limits.
int parseInt(const char* text) {
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    // Where long is wider than int, strtol can return values that a plain cast would garble:
    // "3000000000" becomes 2147483647 here. Text after the number is ignored, so "12abc" gives 12.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A -j value: a whole decimal number from 1 to kMaxJobs, nothing else; 0 otherwise.
constexpr long kMaxJobs = 1024;
int parseJobs(const char* text) {
    // strtol would skip leading blanks and accept a sign, so " 4" and "+4" are turned away here,
    // before it sees them. An empty word also ends here.
    if (*text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // errno catches numbers too large for long, and *end catches trailing text such as "4x". Since
    // 1 is the smallest value accepted, 0 is free to mean failure: "1024" gives 1024, "1025" gives
    // 0.
    if (errno != 0 || *end != '\0' || v < 1 || v > kMaxJobs) return 0;
    return static_cast<int>(v);
}

// A word with no number gives 0, and text after a number is ignored, so unlike parseTarget this
// cannot report a bad value.
double parseDouble(const char* text) { return std::strtod(text, nullptr); }

// A --target value: a decimal number of LUFS from -30 to -5, nothing else.
bool parseTarget(const char* text, double& target) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // The range test is written as a negated "inside" test so that "nan", which strtod accepts,
    // fails it as well; comparing with v < -30.0 || v > -5.0 would let it through. "-23" passes,
    // "-23dB" and "18" do not. target is written only after every test has passed, so a refused
    // word leaves the earlier level in place.
    if (end == text || *end != '\0' || errno != 0 || !(v >= -30.0 && v <= -5.0)) return false;
    target = v;
    return true;
}

// Closing flushes what is still buffered. Nothing may be printed to either stream afterwards, so
// the callers do this as their last step before exit.
void closeStreams() {
    std::fclose(stdout);
    std::fclose(stderr);
}

// The opening shared by the short and the full usage texts. It neither closes the streams nor
// exits, so the caller can go on printing.
void usageHead(const char* progname) {
    showVersion();
    std::fputs("Copyright (C) the quelmor developers.\n", stderr);
    std::fputs("Loudness analysis after the ReplayGain method; lossless gain changes.\n", stderr);
    std::fputs("MP3 decoding: quelmor's own MPEG-1/2/2.5 Layer III decoder.\n", stderr);
    std::fprintf(stderr, "AAC decoding: %s.\n", aac_sample_decoder_name().c_str());
    std::fputs("MP4 container access: quelmor's own ISO base media file format layer.\n", stderr);
    std::fprintf(stderr, "Usage: %s [options] <infile> [<infile 2> ...]\n", progname);
}

}  // namespace

// Counts the processors in the affinity mask, not those installed: held to 2 processors of 8, it
// gives 2. When the mask cannot be read, for instance because the system's mask is larger than
// cpu_set_t, the answer is 1, so a caller can use the result as a worker count without checking
// for zero.
int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

// Returns to its caller, because usageHead also uses it as the first line of the usage texts.
void showVersion() { std::fprintf(stderr, "quelmor version %s, derived from tavrick version %s\n", "1.7.0", "1.4.6"); }

// Does not return: the exit status is 1, which tells a script that the command line was wrong,
// whereas help that was asked for exits with 0.
void errUsage(const char* progname) {
    usageHead(progname);
    std::fprintf(stderr, "  --use %c? or %ch for a full list of options\n", SWITCH_CHAR, SWITCH_CHAR);
    closeStreams();
    std::exit(1);
}

// Does not return. The text is kept by hand apart from the switch in parseOptions, so an option
// added, removed or changed there needs its line here changed too.
void fullUsage(const char* progname) {
    const char c = SWITCH_CHAR;
    usageHead(progname);
    FILE* e = stderr;
    std::fprintf(e, "options:\n");
    std::fprintf(e, "\t%cv - show version number\n", c);
    std::fprintf(e, "\t%cg <i>  - apply gain i without doing any analysis\n", c);
    std::fprintf(e, "\t%cl 0 <i> - apply gain i to channel 0 (left channel)\n", c);
    std::fprintf(e, "\t          without doing any analysis (ONLY works for STEREO files,\n");
    std::fprintf(e, "\t          not Joint Stereo)\n");
    std::fprintf(e, "\t%cl 1 <i> - apply gain i to channel 1 (right channel)\n", c);
    std::fprintf(e, "\t%cr - apply Track gain automatically (all files set to equal loudness)\n", c);
    std::fprintf(e, "\t%ck - automatically lower Track/Album gain to not clip audio\n", c);
    std::fprintf(e, "\t%ca - apply Album gain automatically (files are all from the same\n", c);
    std::fprintf(e, "\t              album: a single gain change is applied to all files, so\n");
    std::fprintf(e, "\t              their loudness relative to each other remains unchanged,\n");
    std::fprintf(e, "\t              but the average album loudness is normalized)\n");
    std::fprintf(e, "\t%cm <i> - modify suggested MP3 gain by integer i\n", c);
    std::fprintf(e, "\t%cd <n> - modify suggested dB gain by floating-point n\n", c);
    std::fprintf(e, "\t%cc - ignore clipping warning when applying gain\n", c);
    std::fprintf(e, "\t%co - output is a database-friendly tab-delimited list\n", c);
    std::fprintf(e, "\t%ct - writes modified data to temp file, then deletes original\n", c);
    std::fprintf(e, "\t     instead of modifying bytes in original file\n");
    std::fprintf(e, "\t     A temp file is always used for AAC files.\n");
    std::fprintf(e, "\t%cq - Quiet mode: no status messages\n", c);
    std::fprintf(e, "\t%cp - Preserve original file timestamp\n", c);
    std::fprintf(e, "\t%cx - Only find max. amplitude of file\n", c);
    std::fprintf(e, "\t%cf - Assume input file is an MPEG 2 Layer III file\n", c);
    std::fprintf(e, "\t     (i.e. don't check for mis-named Layer I or Layer II files)\n");
    std::fprintf(e, "\t      This option is ignored for AAC files.\n");
    std::fprintf(e, "\t%c? or %ch - show this message\n", c, c);
    std::fprintf(e, "\t%cs c - only check stored tag info (no other processing)\n", c);
    std::fprintf(e, "\t%cs d - delete stored tag info (no other processing)\n", c);
    std::fprintf(e, "\t%cs s - skip (ignore) stored tag info (do not read or write tags)\n", c);
    std::fprintf(e, "\t%cs r - force re-calculation (do not read tag info)\n", c);
    std::fprintf(e, "\t%cu - undo changes made (based on stored tag info)\n", c);
    std::fprintf(e, "\t%cj <n> or --jobs <n> - work on up to n files at once (default: one per processor)\n", c);
    std::fprintf(e, "\t--recursive - walk the folders named; the files of each folder are one album\n");
    std::fprintf(e, "\t--files-from <file> - read more names from file, one per line (- : standard input)\n");
    std::fprintf(e, "\t--null - the names of --files-from end with a NUL byte instead of a newline\n");
    std::fprintf(e, "\t--json - one JSON object per file and per album on standard output\n");
    std::fprintf(e, "\t--r128 - measure EBU R128 loudness (ITU-R BS.1770) instead of ReplayGain 1\n");
    std::fprintf(e, "\t--target <LUFS> - the R128 reference level, -30 to -5 (default -18)\n");
    std::fprintf(e, "\t--true-peak - with R128, true peaks for the stored peak and every clipping decision\n");
    std::fprintf(e,
                 "\t--id3v2 - MP3: also write the results as ID3v2 TXXX frames (--id3v2=3 or =4: in that version)\n");
    std::fprintf(e, "\t%cw - \"wrap\" gain change if gain+change > 255 or gain+change < 0\n", c);
    std::fprintf(e, "\t      MP3 only. (use \"%c? wrap\" switch for a complete explanation)\n", c);
    std::fprintf(e, "If you specify %cr and %ca, only the second one will work\n", c, c);
    std::fprintf(e, "If you do not specify %cc, the program will stop and ask before\n     applying gain change to a file that might clip\n", c);
    std::fprintf(e, "The manual page quelmor(1) tells the whole story: man quelmor\n");
    closeStreams();
    std::exit(0);
}

// Does not return. The figures in the text follow from the size of a gain step, a factor of
// 2^(1/4) in amplitude: from 230 to 255 is 25 steps, and 2^(25/4) is about 76, or roughly 37 dB.
void wrapExplanation() {
    static const char* const lines[] = {
        "Here's the problem:\n",
        "The \"global gain\" field that tavrick adjusts is an 8-bit unsigned integer, so\n",
        "the possible values are 0 to 255.\n",
        "\n",
        "MOST mp3 files (in fact, ALL the mp3 files I've examined so far) don't go\n",
        "over 230. So there's plenty of headroom on top-- you can increase the gain\n",
        "by 37dB (multiplying the amplitude by 76) without a problem.\n",
        "\n",
        "The problem is at the bottom of the range. Some encoders create frames with\n",
        "0 as the global gain for silent frames.\n",
        "What happens when you _lower_ the global gain by 1?\n",
        "Well, in the past, tavrick always simply wrapped the result up to 255.\n",
        "That way, if you lowered the gain by any amount and then raised it by the\n",
        "same amount, the mp3 would always be _exactly_ the same.\n",
        "\n",
        "There are a few encoders out there, unfortunately, that create 0-gain frames\n",
        "with other audio data in the frame.\n",
        "As long as the global gain is 0, you'll never hear the data.\n",
        "But if you lower the gain on such a file, the global gain is suddenly _huge_.\n",
        "If you play this modified file, there might be a brief, very loud blip.\n",
        "\n",
        "So now the default behavior of tavrick is to _not_ wrap gain changes.\n",
        "In other words,\n",
        "1) If the gain change would make a frame's global gain drop below 0,\n",
        "   then the global gain is set to 0.\n",
        "2) If the gain change would make a frame's global gain grow above 255,\n",
        "   then the global gain is set to 255.\n",
        "3) If a frame's global gain field is already 0, it is not changed, even if\n",
        "   the gain change is a positive number\n",
        "\n",
    };
    // fputs prints the lines as they are, so a percent sign in them needs no doubling. Only the
    // sentences that name the switch go through fprintf.
    for (const char* line : lines) std::fputs(line, stderr);
    std::fprintf(stderr, "To use the original \"wrapping\" behavior, use the \"%cw\" switch.\n", SWITCH_CHAR);
    std::fputs("\n", stderr);
    std::fprintf(stderr, "The \"%cw\" switch is not supported for AAC files. An attempt to wrap\n", SWITCH_CHAR);
    std::fputs("an AAC file is treated as an error, and the file will not be modified.\n", stderr);
    std::fflush(stderr);
    std::exit(0);
}

// Walks the words and says how the run should go on. d is written directly, so after an early
// return it holds whatever was read up to that word. d.fileStart grows by one for each option word
// and each value consumed, and file names do not move it: "-g 3 a.mp3" adds 2.
ParseOutcome parseOptions(int argc, char** argv, DriverSettings& d) {
    // The options read so far become the run's settings whatever ends the walk.
    struct Settle {
        // Starts from the settings in force, so a field that no option touches keeps its value.
        RunSettings rs = runSettings;
        // Running this in the destructor covers every return below, the early ones for help and
        // errors included, without a call at each of them.
        ~Settle() { setRunSettings(rs); }
    } settle;
    RunSettings& rs = settle.rs;
    bool sawName = false;  // a file name came before this word
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // Taken before any value is consumed. Value words are then fetched with ++i, so the loop
        // does not look at them as options: in "-g -3" the -3 is the gain.
        const int remaining = argc - 1 - i;  // words after this one
        // "--" ends the options: every word after it is a file name.
        if (std::strcmp(word, "--") == 0) {
            ++d.fileStart;
            break;
        }
        // The long options of library runs; they have no short letter.
        if (std::strcmp(word, "--recursive") == 0) {
            ++d.fileStart;
            d.recursive = true;
            continue;
        }
        if (std::strcmp(word, "--null") == 0) {
            ++d.fileStart;
            d.nulSeparated = true;
            continue;
        }
        if (std::strcmp(word, "--json") == 0) {
            ++d.fileStart;
            d.json = true;
            continue;
        }
        if (std::strcmp(word, "--files-from") == 0) {
            if (remaining < 1) return ParseOutcome::ShortUsage;
            // The next word is taken whatever it looks like, which lets "-" stand for standard
            // input.
            d.filesFrom = argv[++i];
            d.fileStart += 2;
            continue;
        }
        // --id3v2 writes the frames in the tag's own version (2.4 for a new
        // tag); --id3v2=3 and --id3v2=4 write that version.
        if (std::strncmp(word, "--id3v2", 7) == 0 && (word[7] == '\0' || word[7] == '=')) {
            // The test above reads word[7] only after the first seven characters have matched, so
            // it is at worst the closing NUL. "--id3v2x" fails it and is handled as an unknown
            // long option further down.
            ++d.fileStart;
            rs.id3v2 = 1;
            if (word[7] == '=') {
                if (std::strcmp(word + 8, "3") != 0 && std::strcmp(word + 8, "4") != 0) return ParseOutcome::ShortUsage;
                // The word after '=' is exactly "3" or "4" by now, so subtracting '0' gives the
                // number 3 or 4. Plain --id3v2 leaves id3v2Version alone, so a version set by an
                // earlier word stays.
                rs.id3v2Version = word[8] - '0';
            }
            continue;
        }
        const bool longJobs = std::strcmp(word, "--jobs") == 0;
        // The R128 options; --target and --true-peak imply --r128.
        const bool r128 = std::strcmp(word, "--r128") == 0;
        const bool truePeak = std::strcmp(word, "--true-peak") == 0;
        const bool target = std::strcmp(word, "--target") == 0;
        if (r128 || truePeak || target) {
            ++d.fileStart;
            rs.r128 = 1;
            if (truePeak) rs.truePeak = 1;
            if (target) {
                // The count is tested first, so argv[++i] is read only when a word is there. A bad
                // level ends the walk with r128Target unchanged.
                if (argc - 1 - i < 1 || !parseTarget(argv[++i], rs.r128Target)) return ParseOutcome::ShortUsage;
                ++d.fileStart;
            }
            continue;
        }
        // A long option of no one's, misspelt most likely, is not taken for
        // a file name while the options last; after the first file name it is one.
        if (!longJobs && word[0] == '-' && word[1] == '-') {
            // sawName decides: "--recursiv a.mp3" gives the short usage, while the same word after
            // a.mp3 counts as a name. The known long options were matched earlier in the loop and
            // so still work after a name.
            if (!sawName) return ParseOutcome::ShortUsage;
            continue;
        }
        // A short option is exactly two characters, so "-g5", "-rk" and a lone "-" are file names,
        // while "/r" is an option like "-r". word[1] is tested before word[2] so that a
        // one-character word is not read past its end.
        const bool isOption = longJobs || ((word[0] == '-' || word[0] == '/') && word[1] != '\0' && word[2] == '\0');
        if (!isOption) {
            sawName = true;
            continue;
        }
        ++d.fileStart;
        char letter = longJobs ? 'j' : word[1];
        // Capitals are folded to small letters, so -R and -r are the same option; a new option
        // cannot differ from another by case alone.
        if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
        switch (letter) {
        case 'v':
            return ParseOutcome::Version;
        case 'g':
            if (remaining < 1) return ParseOutcome::ShortUsage;
            d.directGainVal = parseInt(argv[++i]);
            ++d.fileStart;
            d.directGain = 1;
            // -g and -l switch each other off, so the last one given decides which kind of direct
            // gain is applied. Both store their amount in directGainVal.
            d.directSingleChannelGain = 0;
            break;
        case 'l':
            if (remaining < 2) return ParseOutcome::ShortUsage;
            // The two values are read in separate statements because their order matters: the
            // channel comes first, then the gain, as in "-l 0 3".
            rs.whichChannel = parseInt(argv[++i]);
            d.directGainVal = parseInt(argv[++i]);
            d.fileStart += 2;
            d.directSingleChannelGain = 1;
            d.directGain = 0;
            break;
        case 'r':
            d.applyTrack = 1;
            // -r and -a clear each other, so with both given the later one holds, as the usage
            // text says.
            d.applyAlbum = 0;
            break;
        case 'a':
            d.applyAlbum = 1;
            d.applyTrack = 0;
            break;
        case 'k':
            d.autoClip = 1;
            break;
        case 'm':
            if (remaining < 1) return ParseOutcome::ShortUsage;
            d.tavrickMod = parseInt(argv[++i]);
            ++d.fileStart;
            break;
        case 'd':
            if (remaining < 1) return ParseOutcome::ShortUsage;
            d.dBGainMod = parseDouble(argv[++i]);
            ++d.fileStart;
            break;
        case 'c':
            d.ignoreClipWarning = 1;
            break;
        case 'o':
            d.databaseFormat = 1;
            break;
        case 't':
            rs.UsingTemp = 1;
            break;
        case 'q':
            rs.QuietMode = 1;
            break;
        case 'p':
            rs.saveTime = 1;
            break;
        case 'x':
            rs.maxAmpOnly = 1;
            break;
        case 'f':
            rs.Reckless = 1;
            break;
        case '?':
        case 'h':
            // Only the first letter of the next word counts, so "-? w" works like "-? wrap".
            // Either way the walk ends here, and words further on are not read.
            if (remaining >= 1 && (argv[i + 1][0] == 'w' || argv[i + 1][0] == 'W')) return ParseOutcome::WrapExplanation;
            return ParseOutcome::FullUsage;
        case 's': {
            if (remaining < 1) return ParseOutcome::ShortUsage;
            // Only the first character is used, so "-s check" means "-s c". An empty word yields
            // the NUL character, matches no choice and ends in the short usage. The choices do not
            // clear one another; repeated -s options add up.
            char which = argv[++i][0];
            ++d.fileStart;
            if (which >= 'A' && which <= 'Z') which = static_cast<char>(which - 'A' + 'a');
            if (which == 'c')
                rs.checkTagOnly = 1;
            else if (which == 'd')
                rs.deleteTag = 1;
            else if (which == 's')
                rs.skipTag = 1;
            else if (which == 'r')
                rs.forceRecalculateTag = 1;
            else
                return ParseOutcome::ShortUsage;
            break;
        }
        case 'j':
            if (remaining < 1) return ParseOutcome::ShortUsage;
            d.jobs = parseJobs(argv[++i]);
            ++d.fileStart;
            // 0 is how parseJobs reports a bad value, so it must not become a valid job count with
            // a meaning of its own.
            if (d.jobs == 0) return ParseOutcome::ShortUsage;
            break;
        case 'u':
            rs.undoChanges = 1;
            break;
        case 'w':
            rs.wrapGain = 1;
            break;
        default:
            // An unknown letter is reported and the walk goes on, unlike an unknown long option
            // before the first name, which ends it. The word has already been counted in
            // fileStart, so it is not taken for a name.
            std::fprintf(stderr, "I don't recognize option %s\n", word);
            break;
        }
    }
    // JSON lines and the tab-separated rows share standard output.
    if (d.json && d.databaseFormat) return ParseOutcome::ShortUsage;
    return ParseOutcome::Run;
}
