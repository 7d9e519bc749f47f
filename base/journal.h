// The rollback journal that makes every change of a file crash-consistent,
// and that can only ever take back what it wrote.
//
// Before a change touches a file, its journal is made in the file's folder,
// under a name that stands for the file itself, not for the name it was
// reached by: ".quelmor-journal-<device>-<inode>". Every name of the file
// in that folder (hard links included) leads to the same journal, and a
// file moved away keeps it. The journal records the file's device, inode,
// length and change time, and, in batches, the original bytes of every
// range the change is about to overwrite together with the bytes it will
// write there; each batch is synced before its ranges are written. A change
// that replaces the file by renaming a copy over it names that copy (a bare
// name in the same folder) and its device and inode instead, and the
// journal gets a second name for the copy, so that it is found from either
// side of the rename. Once the file and its record are synced, the journal
// is removed: that removal is the moment the change is done.
//
// A journal found beside a file means a change was cut short. It is obeyed
// only when it provably belongs to the file: its own name for the file's
// device and inode, a regular file owned by the file's owner or by the
// running user and writable by nobody else, the same identity inside, and
// every range holding either the bytes it had or the bytes the change was
// writing, the file's length one the change could have left. Taking it back
// writes every saved range back, restores the length, removes the named
// copy (only when it is that very copy) and then the journal, so the file is
// exactly as it was before that change. Rolling back is idempotent: a crash
// during it is undone by the next one. Anything else found under the name
// is left alone and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RollbackJournal {
public:
    RollbackJournal() = default;
    RollbackJournal(const RollbackJournal&) = delete;
    RollbackJournal& operator=(const RollbackJournal&) = delete;
    // A journal that was neither ended nor rolled back is left on disk for
    // the next run to roll back (the process is being torn down).
    ~RollbackJournal();

    // The name of the journal of the file open as `fd`, in its folder.
    static std::string nameFor(int fd);
    // The same as a path beside `target` (a name of the file; links followed).
    static std::string pathFor(const std::string& target, int fd);

    // Makes the journal of the file open as `fd`, reached as `target` (links
    // followed), for a change in place. The journal is first written where
    // no name leads to it and then given its name, never over an existing
    // one. False with errno set when it cannot be made: the change must then
    // not be made, and nothing is left.
    bool begin(const std::string& target, int fd);

    // The same for a change through the copy `copyName` (a name of the
    // copy pattern beside the target, not created yet). The journal is on
    // disk, with its name, when this returns.
    bool beginCopy(const std::string& target, int fd, const std::string& copyName);

    // The copy named at beginCopy has been created as `copyFd` (nothing
    // written to it yet): its device and inode go into the journal, synced,
    // and the journal gets the copy's name for it too. False when that
    // failed: the copy must then be removed and the change not made.
    bool noteCopy(int copyFd);

    bool active() const { return fd_ >= 0; }
    // The errno of the last failure of begin, beginCopy, noteCopy or sync.
    int error() const { return error_; }

    // Keeps the n bytes now at [offset, offset + n) of the file, and the m
    // bytes the change is about to write at offset (m may differ from n
    // only for a range that reaches the end of the file). They reach the
    // journal at the next sync().
    void save(uint64_t offset, const unsigned char* before, size_t n, const unsigned char* after, size_t m);
    // The change leaves the file `size` bytes long (when that is not its
    // length before). Reaches the journal at the next sync().
    void expectSize(uint64_t size);

    // Writes the kept ranges as one batch and syncs the journal: from then
    // on those ranges may be overwritten. False when the write failed; the
    // ranges must then not be touched.
    bool sync();

    // Bytes of saved ranges waiting for the next sync().
    size_t pending() const { return pending_.size() + sizes_.size(); }

    // The change is complete and synced: removes the journal's names (only
    // those that still lead to it). False when one could not be removed; it
    // is then still active, for rollback().
    bool end();

    // Takes the change back through the open descriptor `fd` of the file:
    // every synced range written back (last first), the length restored and
    // the file synced, then the named copy and the journal removed. True
    // when the file is as it was. (For a change through a copy, the file is
    // left alone and only the copy is removed.)
    bool rollback(int fd);

private:
    int fd_ = -1;
    int dirFd_ = -1;
    std::string name_;        // the journal's name in the folder
    std::string copyName_;    // the copy's bare name, for a change through a copy
    std::string copyKey_;     // the journal's second name, once the copy is known
    std::string targetName_;  // the file's name in the folder
    uint64_t written_ = 0;  // bytes of the journal so far
    bool folderSynced_ = false;
    int error_ = 0;
    std::vector<unsigned char> pending_;
    std::vector<unsigned char> sizes_;  // length records waiting for the next sync()
    uint32_t pendingRanges_ = 0;
    bool create(const std::string& target, int fd, const std::string& copyName);
    bool fail(int e);
    void closeAll();
};

// An unpredictable name for a copy that is to replace `target`, in the same
// folder (".<name>.quelmor-<random>"). The caller creates it exclusively
// (O_EXCL, never following a link) and writes it through that descriptor.
std::string copyNameFor(const std::string& target);

// Whether `name` is a bare name of the pattern copyNameFor makes.
bool isCopyName(const std::string& name);

// Holds back the signals that end a run from the terminal or the system
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while it lives, so that a change under
// way is finished, its journal or copy cleaned up, before one of them ends
// the process; they take effect when the last such guard goes. (SIGKILL
// cannot be held back: the journal is there for it.)
class DeferredSignals {
public:
    DeferredSignals();
    ~DeferredSignals();
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

private:
    unsigned char saved_[128];  // the signal mask before, as sigset_t
    bool blocked_ = false;
};

// What a run found beside a file it was about to work on.
enum class JournalRecovery {
    None,         // no journal: nothing was interrupted
    RolledBack,   // an interrupted change was taken back; the file is as it was
    CopyRemoved,  // the unfinished copy of an interrupted rewrite was removed; the file is whole
    Mismatch,     // something is under the journal's name that is not a journal of this file: left alone
    Failed,       // the file's journal is there but could not be applied; the file must not be touched
};

// Looks for the journal of the file open as `fd` (the run's locked
// descriptor, reached as `target`; links followed) and rolls an interrupted
// change back. The caller holds the file's lock. `why` explains a mismatch
// or a failure.
JournalRecovery recoverInterruptedChange(const std::string& target, int fd, std::string& why);
