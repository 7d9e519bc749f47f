// AAC files end to end through the quelmor program: analysis texts and rows
// against metaflac, changes against ffmpeg's decoder, the stored items as
// mutagen reads them, the stored-result modes, undo, albums mixed with MP3
// files, and the refusals that leave every file as it was.
#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "mp4/mp4metafile.h"
#include "aac_test_util.h"
#include "support/run.h"

using namespace aactest;

namespace {

// googletest builds a new fixture object for each test, so each one works in its own directory.
// That lets the tests change files freely and lets the tempFiles checks look at the whole
// directory without seeing another test's files.
class AacCli : public testing::Test {
protected:
    // cachedM4a encodes a given spec once per program and shares the result, so the copy is what
    // keeps a run that rewrites its file from altering the input of later tests.
    std::string file(const M4aSpec& s, const std::string& name) { return copyOf(cachedM4a(s), dir.file(name)); }
    // metaflac's figure for the samples the engine analyses (ffmpeg's untrimmed decode after the first unit).
    double reference(const std::string& path, const M4aSpec& s) {
        auto all = decode(path, true);
        // The samples are interleaved, so one unit of 1024 samples per channel is 2048 floats in
        // stereo and 6144 in 5.1. The min keeps the erase in range when the decode is shorter or
        // came back empty.
        all.erase(all.begin(), all.begin() + std::min(all.size(), size_t(1024 * s.channels)));
        int ch = 0;
        // A 5.1 file comes back as two channels, so metaflac must be told ch and not s.channels.
        const auto samples = analysedChannels(all, s.channels, ch);
        return metaflacGain(dir.path(), samples, ch, s.rate);
    }
    TempDir dir;
};

M4aSpec tenSeconds(const char* profile, int channels, int rate, bool tagged = false) {
    M4aSpec s;
    s.profile = profile;
    s.channels = channels;
    s.rate = rate;
    s.seconds = 10;
    s.tagged = tagged;
    // The mixdown in analysedChannels adds four channels. With the tones and noise of lavfiSource
    // its left side can reach about 4.45 times the level: 0.45 of full scale at 0.1, but 1.11 at
    // the default 0.25, which metaflacGain would clamp.
    if (channels == 6) s.level = 0.1;
    return s;
}

// Keeps the default length of two seconds. Pass separate when a test changes or checks the
// channels one by one.
M4aSpec shortFile(const char* profile, int channels, int rate, bool separate = false) {
    M4aSpec s;
    s.profile = profile;
    s.channels = channels;
    s.rate = rate;
    s.separate = separate;
    if (channels == 6) s.level = 0.1;
    return s;
}

double number(const std::string& text, const std::string& label) {
    // Only the first match is read, so a label has to carry enough text to be unique up to that
    // point, such as the quoted "Track" or "Album".
    const auto at = text.find(label);
    if (at == std::string::npos) {
        // A missing label is recorded as a failure but does not end the test; the NAN then fails
        // the comparisons made with it.
        ADD_FAILURE() << "no \"" << label << "\" in\n" << text;
        return NAN;
    }
    return std::atof(text.c_str() + at + label.size());
}

// The samples are interleaved and factor holds one entry per channel, so in stereo the even
// indexes use factor[0] and the odd ones factor[1].
void expectScaledBy(const std::vector<float>& before, const std::vector<float>& after, int channels,
                    const std::vector<double>& factor) {
    ASSERT_EQ(before.size(), after.size());
    size_t bad = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const double want = double(before[i]) * factor[i % size_t(channels)];
        // The allowance has a fixed part for samples near zero and a relative part: a wanted 0.5
        // may be off by 1.1e-5. Misses are counted so that a bad change gives one failure and not
        // one for each sample.
        if (std::fabs(double(after[i]) - want) > 1e-6 + 2e-5 * std::fabs(want)) ++bad;
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(AacCli, AnalysisTextAgreesWithMetaflacAndIsStoredAtTheEnd) {
    const M4aSpec s = tenSeconds("lc", 2, 44100, true);
    const std::string path = file(s, "song.m4a");
    // Read before the run, so that the comparison near the end shows that title, artist and cover
    // survive the storing of the items.
    const std::string basics = mutagenBasics(path);
    const RunResult r = runQuelmor({path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const double ref = reference(path, s);
    const double dB = number(r.out, "Recommended \"Track\" dB change: ");
    EXPECT_NEAR(dB, ref, 0.1);
    const int steps = int(number(r.out, "Recommended \"Track\" mp3 gain change: "));
    // One gain step multiplies the amplitude by the fourth root of 2, which is 5*log10(2), or
    // about 1.505 dB. A change of -6.0 dB is -3.99 steps and rounds to -4.
    EXPECT_EQ(steps, int(std::lround(dB / (5 * std::log10(2.0)))));
    // rfind with position 0 can only match at the start, so this requires the report to open with
    // the path.
    EXPECT_EQ(r.out.rfind(path + "\nRecommended \"Track\" dB change: ", 0), 0u) << r.out;
    const double peak = number(r.out, "Max PCM sample at current gain: ");
    float maxAbs = 0;
    for (float v : decode(path)) maxAbs = std::max(maxAbs, std::fabs(v));
    // The program prints the peak on the 16-bit scale while ffmpeg's floats have full scale 1.0. A
    // float peak of 0.25 therefore has to print as 8192, give or take 1 percent (about 82).
    EXPECT_NEAR(peak, maxAbs * 32768.0, maxAbs * 32768.0 * 0.01);
    const int hi = int(number(r.out, "Max mp3 global gain field: "));
    const int lo = int(number(r.out, "Min mp3 global gain field: "));
    EXPECT_LT(lo, hi);
    // The whole report, as the figures above print.
    char report[1024];
    // The parsed figures are printed back in the expected layout, so the comparison covers
    // wording, order and line breaks to the byte. dB and steps appear twice because the album of a
    // single file has the same values as its track.
    std::snprintf(report, sizeof report,
                  "%s\nRecommended \"Track\" dB change: %f\nRecommended \"Track\" mp3 gain change: %d\n"
                  "Max PCM sample at current gain: %f\nMax mp3 global gain field: %d\nMin mp3 global gain field: %d\n\n"
                  "\nRecommended \"Album\" dB change for all files: %f\n"
                  "Recommended \"Album\" mp3 gain change for all files: %d\n",
                  path.c_str(), dB, steps, peak, hi, lo, dB, steps);
    EXPECT_EQ(r.out, report);

    char text[64];
    std::snprintf(text, sizeof text, "%-.2f", dB);
    EXPECT_EQ(mutagenItem(path, "replaygain_track_gain"), text);
    // The stored peak is relative to full scale, unlike the printed one, hence the division by
    // 32768.
    std::snprintf(text, sizeof text, "%-.2f", peak / 32768.0);
    EXPECT_EQ(mutagenItem(path, "replaygain_track_peak"), text);
    // The item holds the minimum first, the reverse of the order in which the report prints the
    // two.
    EXPECT_EQ(mutagenItem(path, "replaygain_track_minmax"), std::to_string(lo) + "," + std::to_string(hi));
    EXPECT_EQ(probeTags(path).at("replaygain_track_gain"), mutagenItem(path, "replaygain_track_gain"));
    EXPECT_EQ(mutagenBasics(path), basics);
    // The list has to match exactly, so a leftover padding box or sample data placed ahead of the
    // movie box fails here.
    EXPECT_EQ(typeList(path), "ftyp moov mdat");
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacCli, DatabaseRowsForMonoAndSurround) {
    const M4aSpec mono = tenSeconds("ltp", 1, 22050), surround = tenSeconds("main", 6, 48000);
    const std::string a = file(mono, "mono.m4a"), b = file(surround, "surround.m4a");
    const RunResult r = runQuelmor({"-o", "-s", "s", a, b});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    std::string header, rowA, rowB;
    std::getline(lines, header);
    std::getline(lines, rowA);
    std::getline(lines, rowB);
    EXPECT_EQ(header, "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain");
    // Rows come in the order of the files on the command line, so each is paired with its own path
    // and spec.
    for (const auto& [row, path, spec] : {std::tuple{rowA, a, mono}, std::tuple{rowB, b, surround}}) {
        SCOPED_TRACE(path);
        char name[512];
        int steps, hi, lo;
        double dB, peak;
        // The first field reads up to the tab, so a path with spaces stays whole, and 511 leaves
        // room for the terminator in name. The count of 6 must hold before the variables are used,
        // since a short match leaves some of them unset.
        ASSERT_EQ(std::sscanf(row.c_str(), "%511[^\t]\t%d\t%lf\t%lf\t%d\t%d", name, &steps, &dB, &peak, &hi, &lo), 6)
            << row;
        EXPECT_EQ(std::string(name), path);
        EXPECT_NEAR(dB, reference(path, spec), 0.1);
    }
    EXPECT_EQ(mutagenItem(a, "replaygain_track_gain"), "ABSENT") << "-s s stores nothing";
}

TEST_F(AacCli, TrackChangeScalesTheAudioAndUndoRestoresIt) {
    const M4aSpec s = shortFile("lc", 2, 44100);
    const std::string path = file(s, "r.m4a");
    const auto original = decode(path);
    const RunResult r = runQuelmor({"-r", "-c", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const int n = int(number(r.out, "Applying mp3 gain change of "));
    // With a change of 0 the scaling and undo checks below would pass without proving anything.
    ASSERT_NE(n, 0);
    // The decoded samples scale by 2 to the power n/4; for n = -6 that is about 0.354.
    expectScaledBy(original, decode(path), 2, {std::pow(2.0, n / 4.0), std::pow(2.0, n / 4.0)});
    // The undo item holds the steps that take the change back, one figure for each channel, so it
    // is the negated change.
    EXPECT_EQ(mutagenItem(path, "replaygain_undo"), std::to_string(-n) + "," + std::to_string(-n));

    const RunResult u = runQuelmor({"-u", path});
    ASSERT_EQ(u.status, 0) << u.out << u.err;
    // The comparison is exact, without the tolerance of expectScaledBy: undo has to bring back the
    // same gain fields, and those decode to the same samples.
    EXPECT_EQ(decode(path), original);
    // Undo leaves the item in the file with nothing left to take back, rather than removing it.
    EXPECT_EQ(mutagenItem(path, "replaygain_undo"), "0,0");
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacCli, FixedChangesOnBothAndOneChannel) {
    const std::string path = file(shortFile("main", 2, 32000, true), "g.m4a");
    const auto original = decode(path);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    RunResult r = runQuelmor({"-p", "-g", "4", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Applying gain change of 4 to " + path + "...\n"), std::string::npos) << r.err;
    // Four steps are 2 to the power 4/4, so both channels double.
    expectScaledBy(original, decode(path), 2, {2.0, 2.0});
    EXPECT_EQ(mutagenItem(path, "replaygain_undo"), "-4,-4");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // -p has to keep the modification time although the file was rewritten. Both parts are
    // compared, as a rewrite within the same second would show only in the nanoseconds.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The channels must be coded apart here. With mid/side stereo a gain step on the first coded
    // channel would change both decoded ones.
    const std::string lr = file(shortFile("lc", 2, 44100, true), "l.m4a");
    const auto lrOriginal = decode(lr);
    r = runQuelmor({"-l", "0", "3", lr});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Three steps on channel 0 give 2 to the power 0.75, about 1.68, and channel 1 keeps factor
    // 1.0. The undo item likewise has a zero for the untouched channel.
    expectScaledBy(lrOriginal, decode(lr), 2, {std::pow(2.0, 0.75), 1.0});
    EXPECT_EQ(mutagenItem(lr, "replaygain_undo"), "-3,0");
    r = runQuelmor({"-u", lr});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(decode(lr), lrOriginal);
}

TEST_F(AacCli, StoredResultModes) {
    const std::string path = file(shortFile("lc", 2, 44100), "s.m4a");
    // This plain run stores the items that the later steps read, keep, renew and delete in turn,
    // so the order of the steps matters.
    ASSERT_EQ(runQuelmor({"-q", path}).status, 0);
    const std::string stored = mutagenItem(path, "replaygain_track_gain");
    ASSERT_NE(stored, "ABSENT");

    // -s c shows what is stored without analysing or writing.
    const auto bytes = bytesOf(path);
    RunResult r = runQuelmor({"-s", "c", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(stored), std::string::npos) << r.out;
    EXPECT_EQ(bytesOf(path), bytes);

    // -s s: a change without items.
    r = runQuelmor({"-s", "s", "-g", "1", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mutagenItem(path, "replaygain_undo"), "ABSENT");
    // The stored gain is now out of date by one step, because the audio was changed without
    // touching the items. The next step depends on that.
    EXPECT_EQ(mutagenItem(path, "replaygain_track_gain"), stored);

    // -s r measures again: the stored gain follows the louder file.
    r = runQuelmor({"-s", "r", "-q", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The file became one step (1.505 dB) louder, so the recommended change drops by as much: a
    // stored -3.00 turns into about -4.51. The allowance covers the rounding of both items to two
    // decimals.
    EXPECT_NEAR(std::atof(mutagenItem(path, "replaygain_track_gain").c_str()), std::atof(stored.c_str()) - 1.505,
                0.05);

    // -s d removes all seven items when the run ends.
    r = runQuelmor({"-s", "d", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int t = 0; t < 7; ++t) {
        static const char* names[] = {"replaygain_track_gain",   "replaygain_album_gain",   "replaygain_track_peak",
                                      "replaygain_album_peak",   "replaygain_track_minmax", "replaygain_album_minmax",
                                      "replaygain_undo"};
        EXPECT_EQ(mutagenItem(path, names[t]), "ABSENT") << names[t];
    }
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacCli, AlbumOverMp3AndMp4Files) {
    const std::string a = file(shortFile("lc", 2, 44100), "a.m4a");
    const std::string b = file(shortFile("ltp", 1, 22050), "b.m4a");
    Mp3Spec ms;
    const std::string c = makeMp3(dir.path(), "c.mp3", ms);
    ASSERT_FALSE(c.empty());
    const RunResult r = runQuelmor({a, c, b});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t count = 0;
    // The increment moves past the start of the match just counted; without it find would return
    // the same place for ever. The album line belongs to the run, so three files must give one
    // line.
    for (size_t at = 0; (at = r.out.find("Recommended \"Album\" dB change for all files: ", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 1u) << r.out;
    const double album = number(r.out, "Recommended \"Album\" dB change for all files: ");
    EXPECT_EQ(mutagenItem(a, "replaygain_album_gain"), [&] {
        char t[32];
        std::snprintf(t, sizeof t, "%-.2f", album);
        return std::string(t);
    }());

    // -a -k: one change for all, lowered so that the loudest file does not clip.
    const auto beforeA = decode(a);
    // -d 12 asks for 12 dB more than the normal target, which gives -k something to hold back.
    const RunResult k = runQuelmor({"-a", "-k", "-d", "12", a, c, b});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    float maxAbs = 0;
    for (float v : decode(a)) maxAbs = std::max(maxAbs, std::fabs(v));
    // The decoded peak may exceed the largest 16-bit sample by 1 percent, up to about 33095.
    EXPECT_LE(maxAbs * 32768.0, 32767.0 * 1.01);
    // An untouched file could meet the peak limit too, so the audio must also differ from before.
    EXPECT_NE(decode(a), beforeA);
}

TEST_F(AacCli, FileWithStoredGainDoesNotLeakIntoTheNextFilesAnalysis) {
    M4aSpec loud = shortFile("lc", 2, 44100), quiet = shortFile("lc", 2, 44100);
    // The first file's level is ten times the second's, a gap of 20 dB, so any loudness carried
    // over from the first would shift the second's figures clearly.
    loud.level = 0.5;
    quiet.level = 0.05;
    const std::string a = file(loud, "stored.m4a"), b = file(quiet, "fresh.m4a");
    // Trusted album values in both; file a has its track gain stored, so
    // only its peak is measured, not its loudness.
    for (const std::string& f : {a, b}) {
        mutagenSet(f, "replaygain_album_gain", "-2.00");
        mutagenSet(f, "replaygain_album_peak", "0.50");
        mutagenSet(f, "replaygain_album_minmax", "100,200");
    }
    mutagenSet(a, "replaygain_track_gain", "-1.00");
    // Cuts out the row that starts with the path and a tab, without its newline. It returns an
    // empty string when there is no such row.
    auto row = [](const std::string& out, const std::string& path) {
        const auto at = out.find(path + "\t");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    // -s s keeps this run from storing a gain in b; otherwise the second run could read that gain
    // back instead of measuring.
    const RunResult alone = runQuelmor({"-o", "-s", "s", b});
    const RunResult both = runQuelmor({"-o", a, b});
    ASSERT_EQ(both.status, 0) << both.out << both.err;
    // Guards the next comparison, which two missing rows would also satisfy.
    ASSERT_FALSE(row(alone.out, b).empty()) << alone.out;
    EXPECT_EQ(row(both.out, b), row(alone.out, b));
    // The first file's row must show the stored -1.00, printed with six decimals, which confirms
    // that its loudness was taken from the item.
    EXPECT_NE(row(both.out, a).find("\t-1.000000\t"), std::string::npos) << both.out;
}

// Both texts are used as printf formats with the path as their one argument. Those without %s
// ignore it; any other percent sign in them would have to be doubled.
struct CliRefusal {
    const char* label;
    std::vector<std::string> args;  // the file goes last
    M4aSpec spec;
    const char* name;
    const char* stderrText;  // expected within stderr (%s: the path)
    const char* stdoutText;  // expected within stdout (%s: the path)
};

TEST_F(AacCli, RefusalsLeaveEveryFileAsItWas) {
    // The drm case differs from an ordinary file only in its .m4p name. The wrap cases rest on
    // global_gain being an 8-bit field, 0 to 255: a field of 100 would become 300 with +200 and
    // -150 with -250, and neither fits.
    const std::vector<CliRefusal> cases = {
        {"drm", {"-g", "1"}, shortFile("lc", 2, 44100), "x.m4p", "Error: DRM protected file %s is not supported.\n",
         "%s is not a valid mp4/m4a file.\n"},
        {"sbr", {"-r"}, shortFile("lc", 2, 44100), "sbr.m4a", "Error: HE_AAC/SBR files are not supported.\n",
         "%s is not a valid mp4/m4a file.\n"},
        {"wrap", {"-w", "-g", "200"}, shortFile("lc", 2, 44100), "w.m4a", "Error: Wrap while modifying gain.\n",
         "failed to modify gain\n"},
        {"one channel of 5.1", {"-l", "0", "2"}, shortFile("lc", 6, 44100), "six.m4a",
         "Error: individual channel adjustments are only supported on\n2-channel (stereo) files.\n",
         "failed to modify gain\n"},
        {"undo that wraps", {"-u"}, shortFile("lc", 2, 44100), "undo.m4a", "Error: Wrap while modifying gain.\n",
         "failed to modify gain\n"},
        {"below zero", {"-g", "-250"}, shortFile("lc", 2, 44100), "low.m4a", "Error: Wrap while modifying gain.\n",
         "failed to modify gain\n"},
        // Its movie box lists no sample: a rewrite would keep none.
        {"fragmented", {"-g", "1"}, shortFile("lc", 2, 44100), "frag.m4a",
         "Error: fragmented MP4 file %s is not supported.\n", "%s is not a valid mp4/m4a file.\n"},
        {"fragmented undo", {"-u"}, shortFile("lc", 2, 44100), "fragu.m4a",
         "Error: fragmented MP4 file %s is not supported.\n", "%s is not a valid mp4/m4a file.\n"},
    };
    for (const CliRefusal& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = file(c.spec, c.name);
        // The steps below that prepare a file are chosen by comparing the label, so renaming a
        // case also means changing its comparison here.
        if (std::string(c.label) == "sbr") {
            // Source and target may be the same path, since the helper reads the whole file before
            // it writes.
            ASSERT_TRUE(makeSbrSignalled(path, path));
        }
        if (std::string(c.label) == "undo that wraps") mutagenSet(path, "replaygain_undo", "200,200");
        // A prefix match, so it covers both the plain and the undo case.
        if (std::string(c.label).rfind("fragmented", 0) == 0) {
            ASSERT_TRUE(makeFragmented(path));
        }
        // Taken after the preparation, so the later comparison is with the file exactly as the
        // program received it.
        const auto bytes = bytesOf(path);
        std::vector<std::string> args = c.args;
        args.push_back(path);
        const RunResult r = runQuelmor(args);
        EXPECT_EQ(r.status, 1);
        char want[512];
        std::snprintf(want, sizeof want, c.stderrText, path.c_str());
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        std::snprintf(want, sizeof want, c.stdoutText, path.c_str());
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_EQ(bytesOf(path), bytes);
        EXPECT_TRUE(tempFiles(dir.path()).empty());
    }
}

TEST_F(AacCli, UnusableMp4FileStopsTheRunBeforeAnythingChanges) {
    Mp3Spec ms;
    const std::string mp3 = makeMp3(dir.path(), "first.mp3", ms);
    const std::string good = file(shortFile("lc", 2, 44100), "good.m4a");
    const std::string two = dir.file("two.m4a");
    // Two sine inputs are mapped into one file, which gives it two audio tracks.
    ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -f lavfi -i sine=f=300:d=1 -map 0 -map 1 "
                 "-c:a aac " + q(two)).status, 0);
    const auto mp3Bytes = bytesOf(mp3), goodBytes = bytesOf(good);
    // The unusable file goes last. Handling the files one after another would already have changed
    // the first two by the time it was reached, so their unchanged bytes show that the inputs are
    // checked up front.
    const RunResult r = runQuelmor({"-g", "2", mp3, good, two});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File must contain a single audio track.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(two + " is not a valid mp4/m4a file.\n"), std::string::npos) << r.out;
    EXPECT_EQ(bytesOf(mp3), mp3Bytes);
    EXPECT_EQ(bytesOf(good), goodBytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacCli, FailedAnalysisStopsTheRunAndFinishesNoEarlierChange) {
    const std::string good = file(shortFile("lc", 2, 44100), "changed.m4a");
    const std::string bad = file(shortFile("lc", 2, 44100), "bad.m4a");
    {
        // Access unit 5 becomes a lone END element.
        MP4MetaFile f;
        f.Read(bad.c_str());
        const uint64_t at = f.GetSampleFileOffset(f.FindTrackId(0, "soun"), 5);
        // Closed before the same file is read and rewritten as plain bytes below.
        f.Close();
        auto d = bytesOf(bad);
        // The top three bits of 0xE0 are 111, the element id for END, so the unit stops before any
        // channel data. Only one byte changes and the size stays, so the sample tables still fit.
        // at() throws should the offset lie outside the file.
        d.at(at) = 0xE0;
        writeBytes(bad, d);
    }
    const auto goodBytes = bytesOf(good), badBytes = bytesOf(bad);
    // The good file comes first, so its change is already worked out when the second file fails.
    const RunResult r = runQuelmor({"-r", "-c", good, bad});
    EXPECT_EQ(r.status, 1);
    // Shows that the first file was really processed; without this its unchanged bytes below would
    // say nothing about a pending change.
    EXPECT_NE(r.out.find("Applying mp3 gain change of "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: invalid file format " + bad + ", code=12\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(bad + " is not a valid mp4/m4a file.\n"), std::string::npos) << r.out;
    EXPECT_EQ(bytesOf(good), goodBytes) << "an AAC change is finished only when the run ends";
    EXPECT_EQ(bytesOf(bad), badBytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacCli, PeakOnlyRunStoresNoGain) {
    const std::string path = file(shortFile("lc", 2, 44100), "x.m4a");
    const RunResult r = runQuelmor({"-x", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Max PCM sample at current gain: "), std::string::npos) << r.out;
    // -x measures the peak but no loudness, so the peak item has to appear without a gain item
    // beside it.
    EXPECT_EQ(mutagenItem(path, "replaygain_track_gain"), "ABSENT");
    EXPECT_NE(mutagenItem(path, "replaygain_track_peak"), "ABSENT");
}

TEST_F(AacCli, TrackAtARateTheAnalysisCannotTakeIsReportedAndLeftAlone) {
    const std::string odd = file(shortFile("lc", 2, 64000), "odd.m4a");
    const std::string good = file(shortFile("lc", 2, 44100), "good.m4a");
    const auto oddBytes = bytesOf(odd);
    // The file that cannot be analysed goes first, so the undo item in the second one proves that
    // the run continued past it. Unlike a damaged file, an unsupported rate costs only that file
    // its change, yet the exit status is still 1.
    const RunResult r = runQuelmor({"-r", "-c", odd, good});
    EXPECT_EQ(r.status, 1);
    // The output has to name the rate, so the user can tell why the file was passed over.
    EXPECT_NE(r.out.find("64000"), std::string::npos) << r.out;
    EXPECT_EQ(bytesOf(odd), oddBytes);
    EXPECT_NE(mutagenItem(good, "replaygain_undo"), "ABSENT") << "the run goes on";
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

}  // namespace
