// Opening, refusing, rewriting and closing AAC files: what is refused with
// which message, and that a failure anywhere leaves the named file as it was
// with no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "aac_test_util.h"
#include "cli/runtime/settings.h"

using namespace aactest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Tells what the engine reports as the program does.
StdioReport stdio;

class AacLifecycle : public testing::Test {
protected:
    void SetUp() override {
        resetRunSettings();
    }

    std::string stereo(const std::string& name) { return copyOf(cachedM4a(M4aSpec{}), dir.file(name)); }

    // aac_open with its stderr; *gh as the engine left it.
    int open(const std::string& path, GainData** gh, std::string* err = nullptr, int keepTimes = 0) {
        CaptureStderr();
        const int r = aac_open(path.c_str(), keepTimes, stdio, gh);
        const std::string e = GetCapturedStderr();
        if (err) *err = e;
        return r;
    }

    TempDir dir;
};

struct Refusal {
    const char* label;
    const char* message;  // exact stderr; nullptr: not an MP4 file, no message
};

TEST_F(AacLifecycle, RefusalsLeaveTheFileAloneAndNothingBehind) {
    const std::string good = cachedM4a(M4aSpec{});
    std::vector<std::pair<Refusal, std::string>> cases;

    cases.push_back({{"drm", "Error: DRM protected file %s is not supported.\n"}, copyOf(good, dir.file("song.m4p"))});
    writeBytes(dir.file("seven.m4a"), {0, 0, 0, 8, 'f', 't', 'y'});
    cases.push_back({{"seven bytes", nullptr}, dir.file("seven.m4a")});
    writeBytes(dir.file("front.m4a"), {'f', 't', 'y', 'p', 0, 0, 0, 0, 'M', '4', 'A', ' '});
    cases.push_back({{"ftyp at 0", nullptr}, dir.file("front.m4a")});
    cases.push_back({{"missing", nullptr}, dir.file("absent.m4a")});
    {
        auto d = bytesOf(good);
        d.resize(d.size() / 2);  // the movie box lies at the end: now it is cut
        writeBytes(dir.file("cut.m4a"), d);
        cases.push_back({{"cut", "Error opening file: %s\n"}, dir.file("cut.m4a")});
    }
    {
        const std::string two = dir.file("two.m4a");
        ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -f lavfi -i sine=f=300:d=1 -map 0 -map 1 "
                     "-c:a aac " + q(two)).status, 0);
        cases.push_back({{"two audio tracks", "File must contain a single audio track.\nError opening file: %s\n"}, two});
    }
    {
        const std::string mp3 = dir.file("mp3inside.m4a");
        ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -c:a libmp3lame -f mp4 " + q(mp3)).status, 0);
        cases.push_back({{"mp3 track", "Error: file format not recognized.\n"}, mp3});
    }
    ASSERT_TRUE(makeSbrSignalled(good, dir.file("sbr.m4a")));
    cases.push_back({{"sbr", "Error: HE_AAC/SBR files are not supported.\n"}, dir.file("sbr.m4a")});
    {
        const std::string frag = copyOf(good, dir.file("frag.m4a"));
        ASSERT_TRUE(makeFragmented(frag));
        cases.push_back({{"fragmented", "Error: fragmented MP4 file %s is not supported.\n"}, frag});
        // Only the movie extends box tells: the fragments are cut off.
        auto d = bytesOf(frag);
        uint64_t end = 0;
        for (const auto& b : topBoxes(frag)) {
            end += b.size;
            if (b.type == "moov") break;
        }
        d.resize(size_t(end));
        writeBytes(dir.file("extends.m4a"), d);
        cases.push_back(
            {{"movie extends box", "Error: fragmented MP4 file %s is not supported.\n"}, dir.file("extends.m4a")});
    }

    for (const auto& [c, path] : cases) {
        SCOPED_TRACE(c.label);
        const bool existed = fs::exists(path);
        const auto before = existed ? bytesOf(path) : std::vector<uint8_t>{};
        GainData* gh = reinterpret_cast<GainData*>(1);
        std::string err;
        const int r = open(path, &gh, &err);
        EXPECT_EQ(gh, nullptr);
        if (c.message) {
            EXPECT_EQ(r, 1);
            char expect[512];
            std::snprintf(expect, sizeof expect, c.message, path.c_str(), path.c_str());
            EXPECT_EQ(err, expect);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(err, "");
        }
        if (existed) {
            EXPECT_EQ(bytesOf(path), before);
        }
        EXPECT_TRUE(tempFiles(dir.path()).empty());
    }
    EXPECT_EQ(runStatus.gSuccess, 1);
}

TEST_F(AacLifecycle, DrmTestIsCaseSensitiveAndNeedsMoreThanTheExtension) {
    GainData* gh = nullptr;
    ASSERT_EQ(open(stereo("upper.M4P"), &gh), 0);
    ASSERT_NE(gh, nullptr);
    EXPECT_EQ(aac_get_sample_rate(gh), 44100u);
    aac_close(gh);

    // The bare name ".m4p" goes on to the ftyp test.
    stereo(".m4p");
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(open(".m4p", &gh), 0);
    fs::current_path(here);
    ASSERT_NE(gh, nullptr);
    aac_close(gh);
}

TEST_F(AacLifecycle, AnalysedOnlyFileIsNotRewrittenAndKeepsItsTimes) {
    const std::string path = stereo("a.m4a");
    const struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const auto bytes = bytesOf(path);

    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh, nullptr, 1), 0);
    double peak = 0;
    ASSERT_EQ(aac_compute_peak(gh, &peak, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(peak, 1000.0);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    aac_close(gh);

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, old[1].tv_nsec);
    EXPECT_EQ(bytesOf(path), bytes);
}

TEST_F(AacLifecycle, RewriteTakesTheFilesPlaceWithItsModeAndTimes) {
    const std::string path = stereo("b.m4a");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const struct timespec old[2] = {{1200000000, 5}, {1300000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const auto bytes = bytesOf(path);
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh, nullptr, 1), 0);
    ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
    // The change is kept in memory; the named file changes only at close.
    EXPECT_EQ(bytesOf(path), bytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    aac_close(gh);

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, old[1].tv_nsec);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    EXPECT_EQ(runStatus.gSuccess, 1);
}

TEST_F(AacLifecycle, FailedChangeDiscardsTheCopyAndKeepsTheTimes) {
    const std::string path = stereo("c.m4a");
    const auto bytes = bytesOf(path);
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh, nullptr, 1), 0);
    // Walked first: the change then needs no read of the file, whose times change below.
    ASSERT_EQ(aac_compute_peak(gh, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(aac_set_tag_float(gh, replaygain_track_gain, -2.0), 0);  // write mode first
    ASSERT_TRUE(tempFiles(dir.path()).empty());
    // Times set after open must survive: an aborted file's times are not touched.
    const struct timespec later[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    CaptureStderr();
    EXPECT_EQ(aac_modify_gain(gh, 200, 200, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "Error: Wrap while modifying gain.\n");
    aac_close(gh);
    EXPECT_EQ(bytesOf(path), bytes);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// Made unnamed, or (where the file system has no unnamed files) under its
// temporary name from the start: a rewrite whose writes fail part-way leaves
// the file and nothing beside it, and one that succeeds leaves nothing either.
TEST_F(AacLifecycle, FailedFinalRewriteLeavesTheFileAndReportsIt) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        resetRunSettings();
        const std::string path = stereo("d.m4a");
        const auto bytes = bytesOf(path);
        GainData* gh = nullptr;
        ASSERT_EQ(open(path, &gh), 0);
        if (!unnamed) aac_use_named_rewrite(gh);
        ASSERT_EQ(aac_modify_gain(gh, 2, 2, nullptr), 0);
        // A file-size limit below the file's size makes the rewrite's writes fail part-way.
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = rlim_t(bytes.size() / 2);
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        CaptureStdout();
        aac_close(gh);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind("Error: could not rewrite " + path + ": ", 0), 0u) << out;
        EXPECT_EQ(runStatus.gSuccess, 0);
        EXPECT_EQ(bytesOf(path), bytes);
        EXPECT_TRUE(tempFiles(dir.path()).empty());

        resetRunSettings();
        ASSERT_EQ(open(path, &gh), 0);
        if (!unnamed) aac_use_named_rewrite(gh);
        ASSERT_EQ(aac_modify_gain(gh, 2, 2, nullptr), 0);
        aac_close(gh);
        EXPECT_EQ(runStatus.gSuccess, 1);
        EXPECT_NE(bytesOf(path), bytes);
        EXPECT_EQ(typeList(path), "ftyp moov mdat");
        EXPECT_TRUE(tempFiles(dir.path()).empty());
    }
}

// The rewrite is read back before it takes the file's place: one holding
// fewer samples, or fewer sample bytes, than the file held when it was read
// is refused. (What was read is made larger here: the rewrite itself keeps
// every sample of any file it accepts.)
TEST_F(AacLifecycle, RewriteHoldingLessThanWasReadIsRefused) {
    struct Case {
        const char* label;
        uint32_t moreSamples;
        uint64_t moreBytes;
    };
    const Case cases[] = {{"a sample fewer", 1, 0}, {"a byte fewer", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        resetRunSettings();
        const std::string path = stereo("v.m4a");
        const auto bytes = bytesOf(path);
        GainData* gh = nullptr;
        ASSERT_EQ(open(path, &gh), 0);
        ASSERT_GT(gh->sample_count, 10u);
        ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
        gh->sample_count += c.moreSamples;
        gh->sample_bytes += c.moreBytes;
        CaptureStdout();
        aac_close(gh);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind("Error: could not rewrite " + path + ": MP4MetaFile::Optimize: the rewrite holds ", 0), 0u)
            << out;
        EXPECT_EQ(runStatus.gSuccess, 0);
        EXPECT_EQ(bytesOf(path), bytes);
        EXPECT_TRUE(tempFiles(dir.path()).empty());
    }
}

// An immutable file can be read but neither written nor replaced: the
// rewrite is refused where it would take the file's place, before the
// rename, and nothing is left beside the file. (A rename that fails keeps
// the rewrite for the user: crash/pointofuse_test.cpp.)
TEST_F(AacLifecycle, AnImmutableFileIsRefusedWhereItsRewriteWouldTakeItsPlace) {
    const std::string path = stereo("e.m4a");
    const auto bytes = bytesOf(path);
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh), 0);
    ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
    if (sh("chattr +i " + q(path) + " 2>/dev/null").status != 0) {
        aac_close(gh);
        GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
    }
    CaptureStdout();
    aac_close(gh);
    const std::string out = GetCapturedStdout();
    sh("chattr -i " + q(path));
    EXPECT_EQ(bytesOf(path), bytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << "nothing stays beside the file";
    EXPECT_EQ(
        out, "Error: could not rewrite " + path + ": can't open " + path + " for modifying: Operation not permitted\n");
    EXPECT_EQ(runStatus.gSuccess, 0);
}

TEST_F(AacLifecycle, FileReplacedByAFolderBeforeCloseIsNotRewritten) {
    const std::string path = stereo("e2.m4a");
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh), 0);
    ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
    fs::remove(path);
    fs::create_directory(path);
    writeBytes(path + "/x", {1});
    CaptureStdout();
    aac_close(gh);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error: could not rewrite " + path + ": ", 0), 0u) << out;
    EXPECT_EQ(runStatus.gSuccess, 0);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacLifecycle, LinkStaysALinkAndItsTargetIsRewritten) {
    fs::create_directory(dir.file("music"));
    const std::string target = copyOf(cachedM4a(M4aSpec{}), dir.file("music/real.m4a"));
    const std::string link = dir.file("link.m4a");
    fs::create_symlink("music/real.m4a", link);
    const auto bytes = bytesOf(target);
    GainData* gh = nullptr;
    ASSERT_EQ(open(link, &gh), 0);
    ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
    aac_close(gh);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(bytesOf(target), bytes);
    EXPECT_EQ(typeList(target), "ftyp moov mdat");
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    EXPECT_TRUE(tempFiles(dir.file("music")).empty());
    EXPECT_EQ(runStatus.gSuccess, 1);
}

TEST_F(AacLifecycle, SecondPrepareToWriteKeepsTheChanges) {
    const std::string path = stereo("f.m4a");
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh), 0);
    MP4MetaFile* a = PrepareToWrite(gh);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(aac_set_tag_int_2(gh, replaygain_undo, 3, 3), 0);
    EXPECT_EQ(PrepareToWrite(gh), a);
    int l = 0, r = 0;
    EXPECT_EQ(aac_get_tag_int_2(gh, replaygain_undo, &l, &r), 0);
    EXPECT_EQ(l, 3);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
    aac_close(gh);
    EXPECT_EQ(mutagenItem(path, "replaygain_undo"), "3,3");
}

TEST_F(AacLifecycle, AbandonedRunFinishesNoChange) {
    const std::string a = stereo("h1.m4a"), b = stereo("h2.m4a");
    const auto bytes = bytesOf(a);
    GainData *ga = nullptr, *gb = nullptr;
    ASSERT_EQ(open(a, &ga), 0);
    ASSERT_EQ(open(b, &gb), 0);
    ASSERT_EQ(aac_modify_gain(ga, 2, 2, nullptr), 0);
    ASSERT_EQ(aac_set_tag_int_2(gb, replaygain_undo, 1, 1), 0);
    aac_abandon(ga);
    aac_abandon(gb);
    EXPECT_EQ(bytesOf(a), bytes);
    EXPECT_EQ(bytesOf(b), bytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacLifecycle, MissingFileAtCopyTimeEndsTheRunWithoutLeftovers) {
    const std::string path = stereo("g.m4a");
    GainData* gh = nullptr;
    ASSERT_EQ(open(path, &gh), 0);
    aac_compute_peak(gh, nullptr, nullptr, nullptr, nullptr);  // walked: the copy comes next
    fs::remove(path);
    std::string stopped;
    try {
        aac_modify_gain(gh, 1, 1, nullptr);
    } catch (const QuelmorError& e) {
        stopped = e.what();
    }
    EXPECT_EQ(stopped, "Error: unable to reopen file " + path + " to create temporary file\n");
    aac_abandon(gh);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

}  // namespace
