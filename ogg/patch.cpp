/*
 * Replaces one page of an Ogg file in place, with a journal standing between the old bytes and the
 * new. rewritePage opens the journal and hands it to patchPage, which compares the page with the
 * one on disk, finds the bytes that differ, and then journals, writes, syncs and reads back in
 * that order. The order matters: once the file is touched, the old bytes must already be on disk
 * for a rollback to find. readPage serves both ends of the change.
 */
#include "ogg/patch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileutil.h"
#include "base/journal.h"
#include "ogg/page.h"

namespace ogg {

bool readPage(int fd, uint64_t offset, std::vector<unsigned char>& page, std::string& why) {
    PageReader reader(fd, offset);
    PageInfo info;
    switch (reader.next(info, page)) {
    case PageReader::Step::Page:
        return true;
    case PageReader::Step::BadCrc:
        why = "the page has a wrong CRC";
        return false;
    case PageReader::Step::ReadError:
        why = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    default:
        why = "there is no whole Ogg page there";
        return false;
    }
}

bool patchPage(RollbackJournal& journal, int fd, uint64_t offset, std::vector<unsigned char> page, std::string& why) {
    std::vector<unsigned char> old;
    if (!readPage(fd, offset, old, why)) return false;
    PageHeader was, now;
    if (parsePage(old.data(), old.size(), was) != PageParse::Ok ||
        parsePage(page.data(), page.size(), now) != PageParse::Ok || now.size() != page.size()) {
        why = "the new page is not a whole Ogg page";
        return false;
    }
    // Equal segment tables mean equal packet lengths, so a packet that runs on into a neighbouring
    // page still joins up without that page being touched.
    if (now.size() != was.size() || now.segments != was.segments || now.serial != was.serial ||
        now.sequence != was.sequence || now.flags != was.flags || now.granule != was.granule ||
        std::memcmp(old.data() + kHeaderFixed, page.data() + kHeaderFixed, was.segments) != 0) {
        why = "the new page does not take the old one's place";
        return false;
    }
    storePageCrc(page.data(), page.size());

    // Runs of changed bytes, joined when only a few bytes lie between them.
    struct Run {
        size_t at, end;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] == old[i]) continue;
        // `end` is one past the last changed byte. With changes at 22..25 it is 26: a change at 30
        // lies 4 further on and extends the run to [22, 31), while one at 35 lies 9 further on and
        // starts a new run.
        if (!runs.empty() && i - runs.back().end <= 8)
            runs.back().end = i + 1;
        else
            runs.push_back({i, i + 1});
    }
    if (runs.empty()) return true;
    for (const Run& r : runs)
        journal.save(offset + r.at, old.data() + r.at, r.end - r.at, page.data() + r.at, r.end - r.at);
    if (!journal.sync()) {
        why = std::string("its rollback journal cannot be written: ") + std::strerror(journal.error());
        return false;
    }
    for (const Run& r : runs) {
        if (!pwriteAll(fd, page.data() + r.at, r.end - r.at, static_cast<off_t>(offset + r.at))) {
            why = std::string("it cannot be written: ") + std::strerror(errno);
            return false;
        }
    }
    if (fsync(fd) != 0) {
        why = std::string("it cannot be synced: ") + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> back;
    if (!readPage(fd, offset, back, why) || back != page) {
        if (why.empty()) why = "the page read back is not the one written";
        return false;
    }
    return true;
}

bool rewritePage(const std::string& target, int fd, uint64_t offset, std::vector<unsigned char> page,
                 std::string& why) {
    // Declared before the journal and so destroyed after it, since locals go in reverse order.
    DeferredSignals held;
    RollbackJournal journal;
    if (!journal.begin(target, fd)) {
        why = std::string("its rollback journal cannot be made: ") + std::strerror(journal.error());
        return false;
    }
    // end() runs only after a successful patch, and a failure of either leads to the rollback.
    // patchPage sets `why` when it fails, so a `why` that came in empty and still is means that
    // end() failed.
    if (!patchPage(journal, fd, offset, std::move(page), why) || !journal.end()) {
        if (why.empty()) why = std::string("its rollback journal cannot be removed: ") + std::strerror(errno);
        if (!journal.rollback(fd)) why += "; it could not be taken back yet: the next run takes it back";
        return false;
    }
    return true;
}

}  // namespace ogg
