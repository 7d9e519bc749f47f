// The plan of an album change, written before its first file is changed so
// that a run cut short between the files can be finished or taken back by
// the next run that names any one of them.
//
// Every file of the album gets a copy of the whole plan beside it, the file
// ".<name>.quelmor-album" in its folder: the plan's random id, the steps of
// the change and whether they wrap, and for each file its folder (relative
// to the copy's folder, so that a folder moved as a whole keeps its plan),
// its name in that folder, its device, inode and size, and the undo values
// its record held before the change. Each copy is created exclusively,
// never through a link, with mode 0600, and synced with its folder before
// any file is touched. Removing the copies ends the plan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct AlbumPlanFile {
    std::string folder;  // absolute (where it was read from, the folder of the copy read it)
    std::string name;    // a bare name in the folder
    uint64_t dev = 0, ino = 0, size = 0;
    int undoLeft = 0, undoRight = 0;  // 0 and 0 when the record held none
    std::string path() const;
};

struct AlbumPlan {
    uint64_t id = 0;
    int steps = 0;
    bool wrap = false;
    std::vector<AlbumPlanFile> files;
    int64_t madeSec = 0, madeNsec = 0;  // a plan read from a copy: when the copy was written
};

// Whether the file now at f's name (device, inode, change time) can be the
// one the plan names: the same inode, or one that took its place (a change
// through a copy) after the plan was written.
bool albumPlanNames(const AlbumPlan& plan, const AlbumPlanFile& f, uint64_t dev, uint64_t ino, int64_t ctimeSec,
                    int64_t ctimeNsec);

// The name of the plan copy beside `name` (a bare name).
std::string albumPlanName(const std::string& name);

// The folder of the path `name` (as given, relative or not) and its last part.
void splitPath(const std::string& name, std::string& folder, std::string& base);

// A new plan id, unpredictable. False when no random bits could be had.
bool newAlbumPlanId(uint64_t& id);

// The bytes of the plan copy in the absolute folder copyFolder, and the plan
// they hold. parseAlbumPlan is false for anything that is not exactly such a
// copy (its checksum included).
std::string albumPlanBytes(const AlbumPlan& plan, const std::string& copyFolder);
bool parseAlbumPlan(const std::string& bytes, const std::string& copyFolder, AlbumPlan& plan);

// Writes a copy of the plan beside every file of it. False with `why` (and
// the name the failure concerns in `at`) when any copy cannot be made and
// synced; the copies made so far are removed again. Sets the plan's time.
bool writeAlbumPlan(AlbumPlan& plan, std::string& at, std::string& why);

// Removes every copy of the plan that is still there and holds this plan.
// False with `at` and `why` when one could not be removed.
bool removeAlbumPlan(const AlbumPlan& plan, std::string& at, std::string& why);

enum class AlbumPlanFound {
    None,       // no plan copy beside the file
    Found,      // a plan of ours that lists the file
    Untrusted,  // something at the name that is not to be obeyed (why says what)
    Mismatch,   // a valid plan that does not list this file
};

// Finds the plans of the files a run names. The plan copy beside a file is
// opened without following links, relative to the folder's descriptor, and
// obeyed only when it is a regular file owned by the file's owner or by the
// running user, not writable by group or others, and lists the file: its
// name in this very folder. An empty copy (what a run cut short as it made
// it leaves) is removed. A file without a copy of its own may still be
// listed by a plan whose writing was cut short before its copy was made:
// the other copies of its folder are looked through, once per folder.
class AlbumPlanFinder {
public:
    // `name`: a path as the run names it, links to the file followed.
    AlbumPlanFound find(const std::string& name, AlbumPlan& plan, std::string& why);

private:
    std::map<std::pair<uint64_t, uint64_t>, std::vector<AlbumPlan>> scanned_;  // by the folder's device and inode
};
