// The rollback journal: what a run finds beside a file after a change was
// cut short at any step, and what taking it back leaves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/journal.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

class Journal : public testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("song.mp3");
    Bytes orig = pattern(4096, 1);
    void SetUp() override { ASSERT_TRUE(writeFileBytes(path, orig)); }

    // Overwrites [at, at + n) of the file with other bytes and appends
    // `grow` bytes, keeping the old ones in `j` first when asked to.
    void change(RollbackJournal& j, size_t at, size_t n, size_t grow, bool sync) {
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        j.save(at, orig.data() + at, n);
        if (sync) {
            ASSERT_TRUE(j.sync());
        }
        const Bytes other = pattern(n, 99);
        ASSERT_EQ(pwrite(fd, other.data(), n, off_t(at)), ssize_t(n));
        const Bytes tail = pattern(grow, 7);
        if (grow) {
            ASSERT_EQ(pwrite(fd, tail.data(), grow, off_t(orig.size())), ssize_t(grow));
        }
        close(fd);
    }

    JournalRecovery recover() {
        std::string why;
        const JournalRecovery r = recoverInterruptedChange(path, why);
        EXPECT_NE(r, JournalRecovery::Failed) << why;
        return r;
    }
};

// A journal left behind after synced batches takes every range back and the
// length with it, and then goes; a second look finds nothing.
TEST_F(Journal, AnInterruptedChangeIsTakenBack) {
    {
        RollbackJournal j;
        ASSERT_TRUE(j.begin(path, orig.size()));
        change(j, 100, 2, 0, true);
        change(j, 2000, 300, 96, true);
        // Destroyed without end(): the process died here.
    }
    ASSERT_EQ(dir.entries(), (std::vector<std::string>{".song.mp3.quelmor-journal", "song.mp3"}));
    EXPECT_EQ(recover(), JournalRecovery::RolledBack);
    EXPECT_TRUE(readFileBytes(path) == orig);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(recover(), JournalRecovery::None);
}

// A batch cut short never reached the file, so it is passed over; a header
// cut short stands for a change that had not begun; taking back twice (a
// crash while taking back) ends as once.
TEST_F(Journal, TornJournalsAndRepeatedRecovery) {
    const std::string jpath = RollbackJournal::pathFor(path);
    for (const int cut : {-1, 5, 20}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(writeFileBytes(path, orig));
        {
            RollbackJournal j;
            ASSERT_TRUE(j.begin(path, orig.size()));
            change(j, 10, 2, 0, true);
            j.save(500, orig.data() + 500, 8);
            ASSERT_TRUE(j.sync());  // a batch the file never saw ...
        }
        const Bytes whole = readFileBytes(jpath);
        // ... cut anywhere inside it, or (cut 5, 20) a header cut short.
        Bytes kept(whole.begin(), cut < 0 ? whole.end() - 3 : whole.begin() + cut);
        ASSERT_TRUE(writeFileBytes(jpath, kept));
        const Bytes before = readFileBytes(path);
        EXPECT_EQ(recover(), cut < 0 ? JournalRecovery::RolledBack : JournalRecovery::None);
        if (cut < 0) {
            EXPECT_TRUE(readFileBytes(path) == orig);
            // The same journal once more, as after a crash while taking back.
            ASSERT_TRUE(writeFileBytes(jpath, kept));
            EXPECT_EQ(recover(), JournalRecovery::RolledBack);
            EXPECT_TRUE(readFileBytes(path) == orig);
        } else {
            EXPECT_TRUE(readFileBytes(path) == before);
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    }
}

// A change through a copy: the journal names the copy; whichever side of the
// rename the run stopped on, the copy goes and the file is left as it is.
TEST_F(Journal, ACopyLeftBehindIsRemoved) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "after the rename" : "before the rename");
        ASSERT_TRUE(writeFileBytes(path, orig));
        const std::string copy = copyNameFor(path);
        EXPECT_NE(copy, copyNameFor(path));
        const Bytes changed = pattern(5000, 3);
        {
            RollbackJournal j;
            ASSERT_TRUE(j.begin(path, orig.size(), copy));
            ASSERT_TRUE(writeFileBytes(copy, changed));
            if (renamed) {
                ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
            }
        }
        EXPECT_EQ(recover(), renamed ? JournalRecovery::None : JournalRecovery::CopyRemoved);
        EXPECT_TRUE(readFileBytes(path) == (renamed ? changed : orig));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    }
}

// A journal is made new: one already there (another run's, or a link
// planted at its name) is never written through, and nothing else is left.
TEST_F(Journal, NeverWritesThroughAnExistingName) {
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileBytes(victim, {'v'}));
    ASSERT_EQ(symlink(victim.c_str(), RollbackJournal::pathFor(path).c_str()), 0);
    RollbackJournal j;
    EXPECT_FALSE(j.begin(path, orig.size()));
    EXPECT_FALSE(j.active());
    EXPECT_TRUE(readFileBytes(victim) == Bytes{'v'});
    // A journal that is not a regular file is not taken for one.
    std::string why;
    EXPECT_EQ(recoverInterruptedChange(path, why), JournalRecovery::Failed);
    EXPECT_TRUE(readFileBytes(path) == orig);
}

}  // namespace
