// How changeGain puts its result in place: never over a file the user has,
// never without the file under its name, with its permission bits, and
// never claiming success after a failed write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileutil.h"
#include "io_faults.h"
#include "mp3/apetag.h"
#include "mp3_test_util.h"

namespace {

Mp3Spec smallStereo() {
    Mp3Spec s;
    s.mode = ChannelMode::Stereo;
    s.crc = true;
    s.seconds = 1.0;
    return s;
}

class Replace : public testing::Test {
protected:
    void SetUp() override {
        ioFaults.clear();
        path = makeMp3(dir.path(), "song.mp3", smallStereo());
        ASSERT_FALSE(path.empty());
        orig = readFileBytes(path);
        want = expectedAfterChange(orig, 2, 2, false);
    }
    void TearDown() override { ioFaults.clear(); }
    TempDir dir;
    std::string path;
    std::vector<unsigned char> orig, want;
};

// A file of the temporary name that the user already has is left alone.
TEST_F(Replace, NeverOverwritesAnExistingFileOfTheTemporaryName) {
    const std::string mine = dir.file("song.TMP");
    const std::vector<unsigned char> userData = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    ASSERT_TRUE(writeFileBytes(mine, userData));
    ChangeOutcome c = applyChange(path, 2, 2, {.temp = true});
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_TRUE(readFileBytes(mine) == userData);
    EXPECT_TRUE(readFileBytes(path) == want);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.TMP", "song.mp3"}));
}

// The copy's name cannot be guessed: every change picks a new hidden name
// beside the file, so links planted at the names of the TMP rule (or any
// name fixed in advance) never lead a write elsewhere.
TEST_F(Replace, TheCopyNameCannotBeGuessed) {
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileBytes(victim, {'v'}));
    const std::string preferred = dir.file("song.TMP");
    ASSERT_EQ(symlink(victim.c_str(), preferred.c_str()), 0);
    for (int k = 1; k < 50; ++k) {
        const std::string numbered = preferred + "." + std::to_string(getpid()) + "." + std::to_string(k);
        ASSERT_EQ(symlink(victim.c_str(), numbered.c_str()), 0);
    }
    std::vector<std::string> used;
    for (int n : {2, -2}) {
        ioFaults.clear();
        ChangeOutcome c = applyChange(path, n, n, {.temp = true});
        ASSERT_EQ(c.result, 0) << c.out;
        ASSERT_EQ(ioFaults.renamed.size(), 1u);
        used.push_back(ioFaults.renamed[0].first);
        EXPECT_EQ(used.back().rfind(dir.file(".song.mp3.quelmor-"), 0), 0u) << used.back();
    }
    EXPECT_NE(used[0], used[1]);
    EXPECT_TRUE(readFileBytes(path) == orig);
    EXPECT_TRUE(readFileBytes(victim) == std::vector<unsigned char>{'v'});
    EXPECT_EQ(dir.entries().size(), 52u);
}

// The copy replaces the file in one rename, never by removing it first;
// when the rename fails the file is still there, unchanged.
TEST_F(Replace, RenamesTheCopyOverTheFileInOneStep) {
    ChangeOutcome c = applyChange(path, 2, 2, {.temp = true});
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_TRUE(readFileBytes(path) == want);
    for (const std::string& r : ioFaults.removed) EXPECT_NE(r, path) << "the file was removed before the rename";
    ASSERT_EQ(ioFaults.renamed.size(), 1u);
    EXPECT_EQ(ioFaults.renamed[0].second, path);

    ioFaults.failOn(IoFaults::Rename, path);
    c = applyChange(path, 2, 2, {.temp = true});
    EXPECT_EQ(c.result, CHANGEGAIN_RENAME_FAILED);
    EXPECT_EQ(c.gSuccess, 0);
    std::string temp;
    for (const std::string& e : dir.entries())
        if (e != "song.mp3") temp = dir.file(e);
    EXPECT_EQ(c.out, "Problem re-naming " + temp + " to " + path + "\nThe mp3 was correctly modified, but you will need to re-name " +
                         temp + " to " + path + " yourself.\n");
    EXPECT_TRUE(readFileBytes(path) == want) << "the file must be as before the failed change";
    EXPECT_TRUE(readFileBytes(temp) == expectedAfterChange(want, 2, 2, false));
}

// The copy that takes the file's place keeps its permission bits and owner,
// whatever the umask.
TEST_F(Replace, KeepsPermissionBitsAndOwner) {
    const mode_t oldMask = umask(0077);
    for (mode_t mode : {0644, 0640, 0604, 0751}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
        }
        ASSERT_EQ(applyChange(path, 1, 1, {.temp = true}).result, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
    umask(oldMask);
}

// Every failure of an in-place write is reported and makes the call fail;
// a first seek or write that fails leaves nothing to take back.
TEST_F(Replace, ReportsFailedInPlaceWrites) {
    const IoFaults::Call calls[] = {IoFaults::Seek, IoFaults::PWrite, IoFaults::Flush, IoFaults::Close};
    const char* names[] = {"seek", "write", "flush", "close"};
    const std::string partly = ": the file may be only partly modified\n";
    const std::string* endings[] = {nullptr, nullptr, nullptr, &partly};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(writeFileBytes(path, orig));
        ioFaults.failOn(calls[i], path);
        ChangeOutcome c = applyChange(path, 2, 2);
        ioFaults.clear();
        EXPECT_EQ(c.result, CHANGEGAIN_WRITE_FAILED);
        EXPECT_EQ(c.gSuccess, 0);
        const std::string ending = endings[i] ? *endings[i] : ": the file was left as it was\n";
        EXPECT_EQ(c.out, "\nCan't write the changes to " + path + ending);
        if (!endings[i]) {
            EXPECT_TRUE(readFileBytes(path) == orig);
        }
    }
    // A write that fails after the first pairs went in (a file of several spans).
    Mp3Spec longer = smallStereo();
    longer.seconds = 8.0;
    const std::string big = makeMp3(dir.path(), "long.mp3", longer);
    ASSERT_FALSE(big.empty());
    const std::vector<unsigned char> bigOrig = readFileBytes(big);
    ioFaults.failOn(IoFaults::PWrite, big, 1);
    ioFaults.once = true;  // a full disk: writing back in place still works
    ChangeOutcome c = applyChange(big, 2, 2);
    ioFaults.clear();
    EXPECT_EQ(c.result, CHANGEGAIN_WRITE_FAILED);
    EXPECT_TRUE(readFileBytes(big) == bigOrig);
}

// The replaced pairs beyond the first block go to a spill file and come back
// from it: a write failing after several spilled blocks, and a finished
// change taken back (in place and through a copy), leave the file exactly as
// it was, with the spill file unnamed or named and unlinked at once; no file
// is left in the folder.
TEST_F(Replace, TakesBackChangesWhosePairsWentToTheSpillFile) {
    constexpr uint32_t kBlock = 8;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named spill file" : "unnamed spill file");
        const ChangeOptions inPlace{.keptBlockPairs = kBlock, .namedSpill = named};
        // Writes past the middle of the file fail (EFBIG), the earlier ones
        // can be taken back.
        rlimit old{}, low{};
        getrlimit(RLIMIT_FSIZE, &old);
        low = old;
        low.rlim_cur = orig.size() / 2;
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        ChangeOutcome c = applyChange(path, 2, 2, inPlace);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(c.result, CHANGEGAIN_WRITE_FAILED);
        EXPECT_EQ(c.out, "\nCan't write the changes to " + path + ": the file was left as it was\n");
        EXPECT_GT(lastEngine()->rewrite.pairsWritten, 2 * kBlock);
        EXPECT_GT(lastEngine()->rewrite.originals.spilledBlocks, 2u);
        EXPECT_TRUE(readFileBytes(path) == orig);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.mp3"}));
        for (const bool temp : {false, true}) {
            SCOPED_TRACE(temp ? "through a copy" : "in place");
            ChangeOptions o = inPlace;
            o.temp = temp;
            ASSERT_EQ(applyChange(path, 2, 2, o).result, 0);
            EXPECT_TRUE(readFileBytes(path) == want);
            EXPECT_GT(lastEngine()->rewrite.originals.spilledBlocks, 2u);
            EXPECT_EQ(revertGainChange(lastEngine()->rewrite, path.c_str()), 0);
            EXPECT_TRUE(readFileBytes(path) == orig);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.mp3"}));
            ASSERT_TRUE(writeFileBytes(path, orig));
        }
    }
}

// With no spill file to be had (no descriptor left for one once the file
// and its journal are open) the pairs stay in memory: the change is made
// and can be taken back.
TEST_F(Replace, KeepsThePairsInMemoryWhenNoSpillFileCanBeMade) {
    resetRunSettings();
    Mp3File& engine = freshEngine(path);
    engine.rewrite.originals.blockPairs = 8;
    testing::internal::CaptureStdout();
    // The sanitizers look at a virtual call's object through descriptors of
    // their own the first time they meet its type: they meet the report now,
    // before the limit leaves them none.
    engine.report.flush();
    // The file takes the lowest free descriptor, its journal and the
    // journal's folder the next two; the limit allows no other.
    const int first = open("/dev/null", O_RDONLY), second = open("/dev/null", O_RDONLY);
    close(first);
    close(second);
    rlimit old{}, low{};
    getrlimit(RLIMIT_NOFILE, &old);
    low = old;
    low.rlim_cur = static_cast<rlim_t>(second + 2);
    const bool limited = first >= 0 && second > first && setrlimit(RLIMIT_NOFILE, &low) == 0;
    const int result = changeGain(engine, path.c_str(), 2, 2, false, Mp3ChangeOptions{});
    setrlimit(RLIMIT_NOFILE, &old);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(limited);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(engine.rewrite.originals.spillFailed);
    EXPECT_EQ(engine.rewrite.originals.spilledBlocks, 0u);
    EXPECT_GT(engine.rewrite.originals.count, 2 * 8u);
    EXPECT_TRUE(readFileBytes(path) == want);
    EXPECT_EQ(revertGainChange(lastEngine()->rewrite, path.c_str()), 0);
    EXPECT_TRUE(readFileBytes(path) == orig);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.mp3"}));
}

// A copy that cannot be written whole leaves the file as it was and no
// temporary file behind.
TEST_F(Replace, FailedCopyLeavesTheFileUntouched) {
    const IoFaults::Call calls[] = {IoFaults::Write, IoFaults::Flush, IoFaults::Close};
    for (IoFaults::Call call : calls) {
        SCOPED_TRACE(static_cast<int>(call));
        ioFaults.failOnCopyIn(call, dir.path(), path);
        ChangeOutcome c = applyChange(path, 2, 2, {.temp = true});
        ioFaults.clear();
        EXPECT_EQ(c.result, CHANGEGAIN_SHORT_TEMP);
        EXPECT_EQ(c.out, "Not enough temp space on disk to modify " + path +
                             "\nEither free some space, or do not use \"temp file\" option\n");
        EXPECT_TRUE(readFileBytes(path) == orig);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.mp3"}));
    }
}

// A record that cannot be written once its room was reserved takes the whole
// change back: audio, tags and the file's length, in place and through a copy.
TEST_F(Replace, AFailedRecordTakesBackEveryByte) {
    for (const bool temp : {false, true}) {
        SCOPED_TRACE(temp ? "through a copy" : "in place");
        ASSERT_TRUE(writeFileBytes(path, orig));
        resetRunSettings();
        TavrickTagInfo info{};
        FileTagsStruct places{};
        ASSERT_EQ(ReadTavrickAPETag(path.c_str(), &info, &places), 1);
        recordGainChange(info, 2, 2, 0);
        if (temp) {
            ioFaults.failOnCopyIn(IoFaults::PWrite, dir.path(), path);
        } else {
            ioFaults.failOn(IoFaults::PWrite, path);
            ioFaults.fromOffset = off_t(places.tagOffset);  // the record's write, not the audio's
            ioFaults.once = true;  // a full disk: writing back in place still works
        }
        testing::internal::CaptureStdout();
        Mp3ChangeOptions options;
        options.throughCopy = temp;
        const int r = changeGainWithRecord(freshEngine(path), path.c_str(), 2, 2, false, options,
                                           RecordToStore{&info, &places});
        const std::string out = testing::internal::GetCapturedStdout();
        ioFaults.clear();
        EXPECT_EQ(r, CHANGEGAIN_RECORD_TAKEN_BACK) << out;
        EXPECT_EQ(out, "\nError writing the tags of " + path + "\n");
        EXPECT_EQ(readFileBytes(path).size(), orig.size());
        EXPECT_TRUE(readFileBytes(path) == orig);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"song.mp3"}));
    }
}

// A name too short for the TMP rule still gets its copy beside it.
TEST(ReplaceShortNames, UseATemporaryNameInTheSameFolder) {
    TempDir dir;
    const std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    Mp3Spec s = smallStereo();
    for (const char* name : {"a", "ab"}) {
        SCOPED_TRACE(name);
        const std::string p = makeMp3(sub, name, s);
        const auto orig = readFileBytes(p);
        ioFaults.clear();
        ASSERT_EQ(applyChange(p, 2, 2, {.temp = true}).result, 0);
        ASSERT_EQ(ioFaults.renamed.size(), 1u);
        EXPECT_EQ(ioFaults.renamed[0].first.rfind(sub + "/." + name + ".quelmor-", 0), 0u);
        EXPECT_TRUE(readFileBytes(p) == expectedAfterChange(orig, 2, 2, false));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d"}));
        std::remove(p.c_str());
    }
    ioFaults.clear();
}

}  // namespace
