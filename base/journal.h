// The rollback journal that makes every change of a file crash-consistent.
//
// Before a change touches a file, the journal is created beside it (the file
// ".<name>.quelmor-journal" in the same folder) and synced: it holds the
// file's length and, in batches, the original bytes of every range the
// change is about to overwrite, each batch synced before its ranges are
// written. A change that replaces the file by renaming a copy over it names
// that copy in the journal instead. Once the file and its record are synced,
// the journal is removed: that removal is the moment the change is done.
//
// A journal found beside a file means a change was cut short. Rolling it back
// writes every saved range back, restores the length, removes the named copy
// and then the journal, so the file is exactly as it was before that change.
// Rolling back is idempotent: a crash during it is undone by the next one.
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

    // Where the journal of `target` lives (beside it).
    static std::string pathFor(const std::string& target);

    // Creates the journal of `target` exclusively (never following a link),
    // holding the file's current length and the name of the copy that may
    // replace it (empty for an in-place change). A journal naming a copy is
    // synced with its folder at once, one of ranges with its first batch.
    // False with errno set when it cannot be made; nothing is left then.
    bool begin(const std::string& target, uint64_t originalSize, const std::string& copyName = std::string());

    bool active() const { return fd_ >= 0; }

    // Keeps the bytes now at [offset, offset + n) of the file. They reach
    // the journal at the next sync().
    void save(uint64_t offset, const unsigned char* bytes, size_t n);

    // Writes the kept ranges as one batch and syncs the journal: from then
    // on those ranges may be overwritten. False when the write failed; the
    // ranges must then not be touched.
    bool sync();

    // Bytes of saved ranges waiting for the next sync().
    size_t pending() const { return pending_.size(); }

    // The change is complete and synced: removes the journal. False when it
    // could not be removed; it is then still active, for rollback().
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
    std::string path_;
    std::string copyName_;
    uint64_t originalSize_ = 0;
    uint64_t written_ = 0;  // bytes of the journal so far
    bool folderSynced_ = false;
    std::vector<unsigned char> pending_;
    uint32_t pendingRanges_ = 0;
    void closeAll();
};

// An unpredictable name for a copy that is to replace `target`, in the same
// folder (".<name>.quelmor-<random>"). The caller creates it exclusively
// (O_EXCL, never following a link) and writes it through that descriptor.
std::string copyNameFor(const std::string& target);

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
    None,        // no journal: nothing was interrupted
    RolledBack,  // an interrupted change was taken back; the file is as it was
    CopyRemoved, // the unfinished copy of an interrupted rewrite was removed; the file is whole
    Failed,      // a journal is there but could not be applied; the file must not be touched
};

// Looks for the journal of `target` (a name that leads to the file; links
// followed) and rolls an interrupted change back. The caller holds the
// file's lock. `why` explains a failure.
JournalRecovery recoverInterruptedChange(const std::string& target, std::string& why);
