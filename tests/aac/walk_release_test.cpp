// Located fields let go at the end of a file's turn: a run over many files
// keeps little per file, and a change made later walks the track again and
// changes exactly the fields a change made at once would have.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "aac_test_util.h"
#include "analysis/gain_analysis.h"
#include "cli/runtime/settings.h"
#include "support/run.h"

using namespace aactest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

#if defined(__SANITIZE_ADDRESS__)
#define QUELMOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELMOR_ASAN 1
#endif
#endif

namespace {

// Tells what the engine reports as the program does.
StdioReport stdio;

M4aSpec spec(const char* profile, int channels, double level, double seconds = 2.0) {
    M4aSpec s;
    s.profile = profile;
    s.channels = channels;
    s.level = level;
    s.seconds = seconds;
    return s;
}

// Peak resident size in KiB of one quelmor run in `workdir`, output discarded; -1 when it failed.
long peakKiB(const std::vector<std::string>& args, const std::string& workdir) {
    std::vector<std::string> all = {quelmorPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
            !freopen("/dev/null", "w", stderr) || chdir(workdir.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

int progressCalls = 0;
int countProgress(uint32_t, uint32_t) { return ++progressCalls; }

class WalkRelease : public testing::Test {
protected:
    void SetUp() override {
        resetRunSettings();
        progressCalls = 0;
    }
    TempDir dir;
};

// Before, every file of a run held its fields and its decoder until the end:
// 200 files of 5 s took over three times the peak of 20.
TEST_F(WalkRelease, PlainAnalysisOfManyFilesKeepsLittlePerFile) {
#ifdef QUELMOR_ASAN
    GTEST_SKIP() << "the sanitizer's own bookkeeping grows with every allocation";
#endif
    const std::string source = cachedM4a(spec("lc", 2, 0.25, 5.0));
    ASSERT_FALSE(source.empty());
    long peak[2] = {0, 0};
    const int counts[2] = {20, 200};
    for (int k = 0; k < 2; ++k) {
        const std::string sub = dir.file("run" + std::to_string(k));
        fs::create_directory(sub);
        std::vector<std::string> args = {"-q"};
        for (int i = 0; i < counts[k]; ++i) {
            const std::string name = "f" + std::to_string(i) + ".m4a";
            copyOf(source, sub + "/" + name);
            args.push_back(name);
        }
        peak[k] = peakKiB(args, sub);
        ASSERT_GT(peak[k], 0) << counts[k] << " files";
        // The analysis was stored in every file.
        EXPECT_NE(mutagenItem(sub + "/f" + std::to_string(counts[k] - 1) + ".m4a", "replaygain_track_gain"),
                  "ABSENT");
        fs::remove_all(sub);
    }
    EXPECT_LT(peak[1], 2 * peak[0]) << "20 files: " << peak[0] << " KiB, 200 files: " << peak[1] << " KiB";
}

// An album change comes after every file's turn, so it finds the fields by
// walking again; a fixed change of the same steps walks for itself.
TEST_F(WalkRelease, AlbumChangeAfterTheTurnsChangesWhatAFixedChangeChanges) {
    const M4aSpec specs[] = {spec("lc", 2, 0.25), spec("main", 2, 0.1), spec("ltp", 1, 0.05), spec("lc", 6, 0.1)};
    std::vector<std::string> album, fixed;
    std::vector<std::vector<float>> original;
    std::vector<std::string> args = {"-a", "-c"};
    for (size_t i = 0; i < std::size(specs); ++i) {
        const std::string source = cachedM4a(specs[i]);
        ASSERT_FALSE(source.empty());
        album.push_back(copyOf(source, dir.file("a" + std::to_string(i) + ".m4a")));
        fixed.push_back(copyOf(source, dir.file("g" + std::to_string(i) + ".m4a")));
        original.push_back(decode(source));
        args.push_back(album.back());
    }
    const RunResult r = runQuelmor(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto at = r.out.find("Applying mp3 gain change of ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const int n = std::atoi(r.out.c_str() + at + 28);
    ASSERT_NE(n, 0);
    const double factor = std::pow(2.0, n / 4.0);
    for (size_t i = 0; i < album.size(); ++i) {
        SCOPED_TRACE(album[i]);
        EXPECT_EQ(mutagenItem(album[i], "replaygain_undo"), std::to_string(-n) + "," + std::to_string(-n));
        const RunResult g = runQuelmor({"-g", std::to_string(n), fixed[i]});
        ASSERT_EQ(g.status, 0) << g.out << g.err;
        const auto changed = decode(album[i]);
        EXPECT_EQ(changed, decode(fixed[i]));
        ASSERT_EQ(changed.size(), original[i].size());
        // Main profile prediction rounds inside the decoder, so its output does not scale exactly.
        if (specs[i].profile == "main") continue;
        size_t bad = 0;
        for (size_t k = 0; k < changed.size(); ++k) {
            const double want = double(original[i][k]) * factor;
            if (std::fabs(double(changed[k]) - want) > 1e-6 + 2e-5 * std::fabs(want)) ++bad;
        }
        EXPECT_EQ(bad, 0u);
    }
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// Through the engine: the analysis values are handed out again after the
// release and after the change, and the change writes what a change made
// straight after the analysis writes.
TEST_F(WalkRelease, ChangeAfterReleaseMatchesChangeStraightAfterAnalysis) {
    const std::string source = cachedM4a(spec("lc", 2, 0.25));
    ASSERT_FALSE(source.empty());
    const std::string kept = copyOf(source, dir.file("kept.m4a"));
    const std::string released = copyOf(source, dir.file("released.m4a"));
    CaptureStderr();
    GainData* a = nullptr;
    GainData* b = nullptr;
    ASSERT_EQ(aac_open(kept.c_str(), 0, stdio, &a), 0);
    ASSERT_EQ(aac_open(released.c_str(), 0, stdio, &b), 0);
    double peakA = 0, peakB = 0;
    uint8_t minA = 0, maxA = 0, minB = 0, maxB = 0;
    EXPECT_EQ(aac_compute_peak(a, &peakA, &minA, &maxA, nullptr), 0);
    EXPECT_EQ(aac_compute_peak(b, &peakB, &minB, &maxB, nullptr), 0);
    aac_release_walk(b);
    EXPECT_GT(peakB, 0.0);
    EXPECT_LE(minB, maxB);

    double p = 0;
    uint8_t lo = 0, hi = 0;
    GainAnalysis analysis;
    EXPECT_EQ(aac_compute_gain(b, analysis, &p, &lo, &hi, countProgress), 0);
    EXPECT_EQ(progressCalls, 0) << "an analysis was walked again";
    EXPECT_EQ(p, peakB);
    EXPECT_EQ(lo, minB);
    EXPECT_EQ(hi, maxB);

    EXPECT_EQ(aac_modify_gain(a, 2, -1, nullptr), 0);
    EXPECT_EQ(aac_modify_gain(b, 2, -1, countProgress), 0);
    EXPECT_EQ(progressCalls, 0) << "the second walk shows no progress, as the change never did";
    EXPECT_EQ(aac_compute_peak(b, &p, &lo, &hi, nullptr), 0);
    EXPECT_EQ(p, peakB);
    EXPECT_EQ(lo, minB);
    EXPECT_EQ(hi, maxB);
    // A second change finds the fields used up, with or without a release.
    aac_release_walk(b);
    EXPECT_EQ(aac_modify_gain(b, 1, 1, nullptr), 0);
    aac_close(a);
    aac_close(b);
    GetCapturedStderr();
    EXPECT_EQ(runStatus.gSuccess, 1);
    const auto changed = decode(released);
    EXPECT_EQ(changed, decode(kept));
    EXPECT_NE(changed, decode(source));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// A file put under the name between the analysis and the change is refused
// as the copy would refuse it, and left alone.
TEST_F(WalkRelease, FileReplacedAfterReleaseIsRefusedAndLeftAlone) {
    const std::string source = cachedM4a(spec("lc", 2, 0.25));
    const std::string other = cachedM4a(spec("lc", 2, 0.1));
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(other.empty());
    const std::string path = copyOf(source, dir.file("song.m4a"));
    GainData* gh = nullptr;
    CaptureStderr();
    ASSERT_EQ(aac_open(path.c_str(), 0, stdio, &gh), 0);
    EXPECT_EQ(aac_compute_peak(gh, nullptr, nullptr, nullptr, nullptr), 0);
    aac_release_walk(gh);
    copyOf(other, dir.file("next.m4a"));
    ASSERT_EQ(std::rename(dir.file("next.m4a").c_str(), path.c_str()), 0);
    const auto now = bytesOf(path);
    CaptureStdout();
    EXPECT_EQ(aac_modify_gain(gh, 1, 1, nullptr), -1);
    aac_set_tag_int_2(gh, replaygain_undo, -1, -1);
    aac_close(gh);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_NE((out + err).find("could not change " + path + ": the file was replaced or changed after it was read"),
              std::string::npos)
        << out << err;
    EXPECT_EQ(runStatus.gSuccess, 0);
    EXPECT_EQ(bytesOf(path), now);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

}  // namespace
