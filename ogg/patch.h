// Changing an Ogg page in place: the same number of bytes, the header's
// place in its stream kept, the CRC made anew, every byte it changes kept
// in the rollback journal first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class RollbackJournal;

namespace ogg {

// Replaces the page at `offset` of the file open as fd (read and write) by
// `page`, which must be a page of the same length and the same serial,
// sequence number, flags and granule position as the one there; its CRC is
// recomputed here. The caller has begun `journal` for the file; the bytes
// that differ (in runs) are saved and synced into it before the file is
// written, and the file is synced after. The page is then read back and its
// CRC checked. The journal is left active: the caller ends it once the
// rest of its change (a record, say) is on disk, or rolls it back.
// False with `why` set when the page could not be written; the file is then
// either untouched or to be rolled back through the journal.
bool patchPage(RollbackJournal& journal, int fd, uint64_t offset, std::vector<unsigned char> page, std::string& why);

// The whole change of one page: patchPage under a journal of its own for
// the file open as fd (read and write, locked by the caller, reached as
// `target`), ended once the page is on disk, or rolled back. Signals that
// end a run wait until it is done. False with `why` set when the file was
// not changed (or, said in `why`, the next run takes the change back).
bool rewritePage(const std::string& target, int fd, uint64_t offset, std::vector<unsigned char> page, std::string& why);

// The page at `offset` of the file open as fd, CRC checked. False with
// `why` set when there is no whole page with a matching CRC there.
bool readPage(int fd, uint64_t offset, std::vector<unsigned char>& page, std::string& why);

}  // namespace ogg
