// The rollback journal: what a run finds beside a file after a change was
// cut short at any step, what taking it back leaves, and that a journal is
// obeyed only when it is exactly a journal of the file it lies beside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/journal.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

struct Fd {
    int fd;
    explicit Fd(const std::string& path, int flags = O_RDWR) : fd(open(path.c_str(), flags)) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

class Journal : public testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("song.mp3");
    Bytes orig = pattern(4096, 1);
    void SetUp() override { ASSERT_TRUE(writeFileBytes(path, orig)); }

    std::string journalPath(const std::string& of) {
        const Fd f(of, O_RDONLY);
        return RollbackJournal::pathFor(of, f.fd);
    }

    // Overwrites [at, at + n) of the file with other bytes and, with `grow`,
    // the tail from `at` on with n + grow bytes, keeping both in `j` first.
    void change(RollbackJournal& j, size_t at, size_t n, size_t grow, bool sync) {
        const Fd f(path);
        ASSERT_GE(f.fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(f.fd, &st), 0);
        const Bytes now = readFileBytes(path);
        const size_t n0 = grow ? now.size() - at : n;
        const Bytes other = pattern(grow ? n0 + grow : n, 99);
        j.save(at, now.data() + at, n0, other.data(), other.size());
        if (grow) j.expectSize(at + other.size());
        if (sync) {
            ASSERT_TRUE(j.sync());
        }
        ASSERT_EQ(pwrite(f.fd, other.data(), other.size(), off_t(at)), ssize_t(other.size()));
    }

    JournalRecovery recover(const std::string& name, std::string* whyOut = nullptr) {
        std::string why;
        const Fd f(name, O_RDONLY);
        const JournalRecovery r = recoverInterruptedChange(name, f.fd, why);
        if (whyOut) *whyOut = why;
        return r;
    }
    JournalRecovery recover() {
        std::string why;
        const JournalRecovery r = recover(path, &why);
        EXPECT_NE(r, JournalRecovery::Failed) << why;
        return r;
    }

    // A journal of an in-place change of the file, cut short after its
    // writes: left on disk, its bytes returned.
    Bytes interruptedChange() {
        {
            RollbackJournal j;
            const Fd f(path);
            EXPECT_TRUE(j.begin(path, f.fd));
            change(j, 100, 2, 0, true);
            change(j, 2000, 0, 96, true);
        }
        return readFileBytes(journalPath(path));
    }
};

// A journal left behind after synced batches takes every range back and the
// length with it, and then goes; a second look finds nothing.
TEST_F(Journal, AnInterruptedChangeIsTakenBack) {
    const Bytes journal = interruptedChange();
    const std::string name = RollbackJournal::nameFor(Fd(path, O_RDONLY).fd);
    ASSERT_EQ(dir.entries(), (std::vector<std::string>{name, "song.mp3"}));
    EXPECT_NE(readFileBytes(path), orig);
    EXPECT_EQ(recover(), JournalRecovery::RolledBack);
    EXPECT_TRUE(readFileBytes(path) == orig);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(recover(), JournalRecovery::None);
    // Taking back twice (a crash while taking back) ends as once.
    ASSERT_TRUE(writeFileBytes(dir.file(name), journal));
    chmod(dir.file(name).c_str(), 0600);
    EXPECT_EQ(recover(), JournalRecovery::RolledBack);
    EXPECT_TRUE(readFileBytes(path) == orig);
}

// A batch cut short never reached the file, so it is passed over. A header
// cut short is no journal of the file: it is left alone and said.
TEST_F(Journal, TornJournals) {
    for (const int cut : {-1, 5, 40}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(writeFileBytes(path, orig));
        const std::string jpath = journalPath(path);
        {
            RollbackJournal j;
            const Fd f(path);
            ASSERT_TRUE(j.begin(path, f.fd));
            change(j, 10, 2, 0, true);
            const Bytes other = pattern(8, 50);
            j.save(500, orig.data() + 500, 8, other.data(), 8);
            ASSERT_TRUE(j.sync());  // a batch the file never saw ...
        }
        const Bytes whole = readFileBytes(jpath);
        // ... cut anywhere inside it, or (cut 5, 40) a header cut short.
        Bytes kept(whole.begin(), cut < 0 ? whole.end() - 3 : whole.begin() + cut);
        ASSERT_TRUE(writeFileBytes(jpath, kept));
        chmod(jpath.c_str(), 0600);
        const Bytes before = readFileBytes(path);
        EXPECT_EQ(recover(), cut < 0 ? JournalRecovery::RolledBack : JournalRecovery::Mismatch);
        if (cut < 0) {
            EXPECT_TRUE(readFileBytes(path) == orig);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
        } else {
            EXPECT_TRUE(readFileBytes(path) == before);
            EXPECT_TRUE(readFileBytes(jpath) == kept) << "a journal that is not one must be left as it is";
            unlink(jpath.c_str());
        }
    }
}

// A change through a copy: the journal names the copy; whichever side of the
// rename the run stopped on, the copy goes and the file is left as it is,
// and the journal is found from the new file as from the old one.
TEST_F(Journal, ACopyLeftBehindIsRemoved) {
    enum Stop { BeforeNoted, Noted, Renamed };
    for (const Stop stop : {BeforeNoted, Noted, Renamed}) {
        SCOPED_TRACE(stop);
        ASSERT_TRUE(writeFileBytes(path, orig));
        const std::string copy = copyNameFor(path);
        EXPECT_NE(copy, copyNameFor(path));
        const Bytes changed = pattern(5000, 3);
        {
            RollbackJournal j;
            const Fd f(path, O_RDONLY);
            ASSERT_TRUE(j.beginCopy(path, f.fd, copy));
            const int c = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(c, 0);
            if (stop != BeforeNoted) {
                ASSERT_TRUE(j.noteCopy(c));
                ASSERT_EQ(write(c, changed.data(), changed.size()), ssize_t(changed.size()));
            }
            close(c);
            if (stop == Renamed) {
                ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
            }
        }
        EXPECT_EQ(recover(), stop == Renamed ? JournalRecovery::None : JournalRecovery::CopyRemoved);
        EXPECT_TRUE(readFileBytes(path) == (stop == Renamed ? changed : orig));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    }
}

// A journal is made new: one already there (another run's, or a link or a
// file planted at its name) is never written through nor taken over, and
// such a name is left as it is and said.
TEST_F(Journal, NeverWritesThroughAnExistingName) {
    const std::string victim = dir.file("victim");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a small file");
        ASSERT_TRUE(writeFileBytes(victim, {'v'}));
        const std::string jpath = journalPath(path);
        if (link) {
            ASSERT_EQ(symlink(victim.c_str(), jpath.c_str()), 0);
        } else {
            ASSERT_TRUE(writeFileBytes(jpath, {'v'}));
        }
        RollbackJournal j;
        const Fd f(path);
        EXPECT_FALSE(j.begin(path, f.fd));
        EXPECT_EQ(j.error(), EEXIST);
        EXPECT_FALSE(j.active());
        EXPECT_TRUE(readFileBytes(victim) == Bytes{'v'});
        std::string why;
        EXPECT_EQ(recover(path, &why), JournalRecovery::Mismatch);
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(readFileBytes(path) == orig);
        struct stat st;
        EXPECT_EQ(lstat(jpath.c_str(), &st), 0) << "what is under the journal's name must stay";
        unlink(jpath.c_str());
    }
}

// Hard links in the folder share the journal: a change cut short through
// one name is taken back through another, and a file moved away keeps its
// journal while another file at the old name has none.
TEST_F(Journal, TheJournalFollowsTheFileNotItsName) {
    const std::string link = dir.file("link.mp3");
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    interruptedChange();
    EXPECT_EQ(recover(link), JournalRecovery::RolledBack);
    EXPECT_TRUE(readFileBytes(path) == orig);
    unlink(link.c_str());

    interruptedChange();
    const Bytes changedBytes = readFileBytes(path);
    const std::string moved = dir.file("old.mp3");
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    const Bytes other = pattern(3000, 42);
    ASSERT_TRUE(writeFileBytes(path, other));
    EXPECT_EQ(recover(), JournalRecovery::None);
    EXPECT_TRUE(readFileBytes(path) == other);
    EXPECT_EQ(recover(moved), JournalRecovery::RolledBack);
    EXPECT_TRUE(readFileBytes(moved) == orig);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.mp3", "song.mp3"}));
}

// Hand-made and misplaced journals (the attack table, at the journal's
// level): each is left alone, the file untouched, and said; none is obeyed.
TEST_F(Journal, AJournalNotExactlyOfTheFileIsNeverObeyed) {
    const Bytes journal = interruptedChange();
    const Bytes changed = readFileBytes(path);
    const std::string other = dir.file("other.mp3");
    const Bytes otherBytes = pattern(6000, 77);
    const std::string victim = dir.file("victim");
    struct Case {
        const char* label;
        std::function<void(std::string& target)> plant;  // sets the file to recover
    };
    auto jpathOf = [&](const std::string& f) { return journalPath(f); };
    auto write = [&](const std::string& p, const Bytes& b) {
        ASSERT_TRUE(writeFileBytes(p, b));
        chmod(p.c_str(), 0600);
    };
    // The header's fields, at their offsets: kind 8, length 28, name length 52.
    auto withHeader = [&](size_t at, uint64_t value, int bytes) {
        Bytes j = journal;
        for (int i = 0; i < bytes; ++i) j[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
        // The header's checksum (FNV-1a of the 56 bytes before it) is made right.
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < 56; ++i) h = (h ^ j[i]) * 1099511628211ull;
        for (int i = 0; i < 8; ++i) j[56 + size_t(i)] = static_cast<unsigned char>(h >> (8 * i));
        return j;
    };
    const Case cases[] = {
        {"copied beside another file",
         [&](std::string& t) {
             write(other, otherBytes);
             write(jpathOf(other), journal);
             t = other;
         }},
        {"an edit by another tool moved the audio",
         [&](std::string& t) {
             Bytes edited(50 + changed.size());
             std::copy(orig.begin(), orig.begin() + 50, edited.begin());
             std::copy(changed.begin(), changed.end(), edited.begin() + 50);
             const std::string jp = jpathOf(path);
             write(path, edited);  // same inode, other bytes
             write(jp, journal);
             t = path;
         }},
        {"original length 0",
         [&](std::string& t) {
             write(jpathOf(path), withHeader(28, 0, 8));
             t = path;
         }},
        {"a length of a terabyte",
         [&](std::string& t) {
             write(jpathOf(path), withHeader(28, uint64_t(1) << 40, 8));
             t = path;
         }},
        {"writable by others",
         [&](std::string& t) {
             write(jpathOf(path), journal);
             chmod(jpathOf(path).c_str(), 0666);
             t = path;
         }},
        {"a journal of an earlier version, named for the file's name",
         [&](std::string& t) {
             write(dir.file(".song.mp3.quelmor-journal"), journal);
             t = path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write(path, changed);
        write(victim, {'v'});
        std::string target;
        c.plant(target);
        const Bytes before = readFileBytes(target);
        const std::vector<std::string> names = dir.entries();
        std::string why;
        EXPECT_EQ(recover(target, &why), JournalRecovery::Mismatch) << why;
        EXPECT_TRUE(readFileBytes(target) == before);
        EXPECT_EQ(dir.entries(), names) << "nothing may be removed";
        EXPECT_TRUE(readFileBytes(victim) == Bytes{'v'});
        for (const std::string& n : names)
            if (n.find(".quelmor-journal") != std::string::npos) unlink(dir.file(n).c_str());
        unlink(other.c_str());
    }
}

// The copy a journal names is removed only when it is that copy: never a
// name outside the pattern, another folder's file, the file itself or a
// folder; such a journal is said and left.
TEST_F(Journal, ACopyNameIsRemovedOnlyWhenItIsTheCopy) {
    const std::string copy = copyNameFor(path);
    Bytes journal;
    {
        RollbackJournal j;
        const Fd f(path, O_RDONLY);
        ASSERT_TRUE(j.beginCopy(path, f.fd, copy));
        const int c = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(c, 0);
        close(c);
        journal = readFileBytes(journalPath(path));
    }
    unlink(copy.c_str());
    const std::string jpath = journalPath(path);
    const std::string bare = copy.substr(copy.rfind('/') + 1);
    // The journal with its copy's name replaced, and its checksum made right.
    auto naming = [&](const std::string& name) {
        Bytes j(journal.begin(), journal.begin() + 52);
        for (int i = 0; i < 4; ++i) j.push_back(static_cast<unsigned char>(name.size() >> (8 * i)));
        j.insert(j.end(), name.begin(), name.end());
        uint64_t h = 1469598103934665603ull;
        for (unsigned char b : j) h = (h ^ b) * 1099511628211ull;
        for (int i = 0; i < 8; ++i) j.push_back(static_cast<unsigned char>(h >> (8 * i)));
        return j;
    };
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_TRUE(writeFileBytes(dir.file("sub/x"), {'x'}));
    const std::string folder = copyNameFor(path);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* label;
        std::string name;
        const char* make;  // a file put at the name first, or nothing
    };
    const Case cases[] = {
        {"a name outside the pattern", "sub/x", nullptr},
        {"the parent folder", "..", nullptr},
        {"the file itself", "song.mp3", nullptr},
        {"a folder of the pattern", folder.substr(folder.rfind('/') + 1), nullptr},
        {"a file of the pattern that is not empty", bare, "file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.make) {
            ASSERT_TRUE(writeFileBytes(dir.file(c.name), {'c'}));
        }
        ASSERT_TRUE(writeFileBytes(jpath, naming(c.name)));
        chmod(jpath.c_str(), 0600);
        const std::vector<std::string> names = dir.entries();
        std::string why;
        EXPECT_EQ(recover(path, &why), JournalRecovery::Mismatch) << why;
        EXPECT_EQ(dir.entries(), names);
        EXPECT_TRUE(readFileBytes(path) == orig);
        EXPECT_TRUE(readFileBytes(dir.file("sub/x")) == Bytes{'x'});
        unlink(jpath.c_str());
        if (c.make) unlink(dir.file(c.name).c_str());
    }
}

}  // namespace
