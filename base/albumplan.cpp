/*
 * Stores an album plan as small hidden files, one copy beside each file the plan lists, and reads,
 * removes and finds them again. albumPlanBytes() and parseAlbumPlan() are the two ends of one text
 * format, in which folders are relative to the copy's own folder and a checksum ends the text.
 * writeAlbumPlan() takes back what it wrote when a copy fails, and removeAlbumPlan() deletes only
 * copies that carry the plan's id. AlbumPlanFinder::find() reads the copy beside a file first and,
 * when that is absent or empty, looks through the folder's other copies, which it remembers in
 * scanned_. The time a plan was made is not in the text but comes from the modification time of a
 * copy.
 */
#include "base/albumplan.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// The newline belongs to the match, so that a first line ending in 10 does not pass for 1.
constexpr const char* kMagic = "quelmor album plan 1\n";
constexpr size_t kMaxPlanBytes = 1 << 20;

// The 64-bit FNV-1a hash, xor before multiply. The order and both constants are part of the
// format: with others, copies already on disk would fail their check.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // Two owners of one descriptor would close its number twice, the second time perhaps after
    // another open() had been given it.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Read-only is enough for what the callers do with a folder: openat(), unlinkat() and fsync() on
// it.
int openFolder(const std::string& folder) { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The whole of a small file open as fd; false when it is larger than a plan can be.
bool readSmall(int fd, std::string& bytes) {
    bytes.clear();
    char buf[8192];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(buf, size_t(got));
        // Tested after each chunk rather than from the file's size, so that a file growing while
        // it is read ends here too.
        if (bytes.size() > kMaxPlanBytes) return false;
    }
}

// A short write goes on from where it stopped. On false errno holds the reason, which
// writeAlbumPlan() turns into its message.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write() that returns 0 sets no errno, and the caller would report a stale one.
            if (put == 0) errno = EIO;
            return false;
        }
        done += size_t(put);
    }
    return true;
}

// Opens the plan copy `planName` in the folder dirFd without following a
// link; -1 when there is none or it cannot be opened (errno says which).
int openPlanCopy(int dirFd, const std::string& planName) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the callers
    // then refuse whatever is not a regular file.
    return openat(dirFd, planName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

// The copy for a.flac is .a.flac.quelmor-album. find() gets the name back by cutting off the dot
// and kPlanSuffix, so the two have to change together.
std::string albumPlanName(const std::string& name) {
    std::string s(".");
    s.append(name).append(".quelmor-album");
    return s;
}

std::string AlbumPlanFile::path() const {
    std::string s = folder;
    if (s != "/") s += '/';
    return s.append(name);
}

// Splits at the last slash: /m/a.flac gives /m and a.flac, /a.flac gives / and a.flac, and a bare
// a.flac gives the folder "." and itself. folder is assigned before base is taken from name, so it
// must not be the same string as name.
void splitPath(const std::string& name, std::string& folder, std::string& base) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        folder = std::string(1, '.');
        base = name;
        return;
    }
    const auto cut = name.begin() + long(slash);
    folder = std::string(name.begin(), slash == 0 ? cut + 1 : cut);
    base = std::string(cut + 1, name.end());
}

// Decides whether the file now under a listed name is the one the plan means. The same device and
// inode settle it. Another inode is accepted only if its change time is not before the plan's, as
// for a file replaced since then: for a plan made at 100 s 500 ns, a change at 100 s 500 ns passes
// and one at 100 s 499 ns does not.
bool albumPlanNames(const AlbumPlan& plan, const AlbumPlanFile& f, uint64_t dev, uint64_t ino, int64_t ctimeSec,
                    int64_t ctimeNsec) {
    if (f.dev == dev && f.ino == ino) return true;
    return ctimeSec > plan.madeSec || (ctimeSec == plan.madeSec && ctimeNsec >= plan.madeNsec);
}

bool newAlbumPlanId(uint64_t& id) { return getrandom(&id, sizeof id, 0) == ssize_t(sizeof id); }

// Each file's record gives the lengths of folder and name ahead of their bytes, so names with
// spaces or newlines in them come back unchanged.
std::string albumPlanBytes(const AlbumPlan& plan, const std::string& copyFolder) {
    std::string s = kMagic;
    char line[256];
    std::snprintf(line, sizeof line, "id %016llx steps %d wrap %d files %zu\n", (unsigned long long)plan.id, plan.steps,
                  plan.wrap ? 1 : 0, plan.files.size());
    s += line;
    for (const AlbumPlanFile& f : plan.files) {
        // Worked out from the text of the paths alone. For a copy in /m/cd1, a file in /m/cd2 is
        // stored as ../cd2 and one in /m/cd1 as ".", so the plan still holds after /m is moved as
        // a whole.
        const std::filesystem::path relative = std::filesystem::path(f.folder).lexically_relative(copyFolder);
        const std::string folder = relative.empty() ? std::string(1, '.') : relative.string();
        std::snprintf(line, sizeof line, "file %llu %llu %llu %d %d %zu %zu\n", (unsigned long long)f.dev,
                      (unsigned long long)f.ino, (unsigned long long)f.size, f.undoLeft, f.undoRight, folder.size(),
                      f.name.size());
        s += line;
        s += folder;
        s += f.name;
        s += '\n';
    }
    // The sum covers all that precedes this line, the magic line included.
    std::snprintf(line, sizeof line, "check %016llx\n", (unsigned long long)fnv1a(s));
    return s + line;
}

// Builds the plan in a local and assigns it at the very end, so the caller's plan is untouched on
// false.
bool parseAlbumPlan(const std::string& bytes, const std::string& copyFolder, AlbumPlan& plan) {
    // The last match is the checksum line even when a file name contains the same word, since the
    // names all come before it.
    const size_t checkAt = bytes.rfind("check ");
    if (bytes.compare(0, std::strlen(kMagic), kMagic) != 0 || checkAt == std::string::npos) return false;
    const std::string body = bytes.substr(0, checkAt);
    char expected[64];
    std::snprintf(expected, sizeof expected, "check %016llx\n", (unsigned long long)fnv1a(body));
    // Compares to the end of the bytes, so anything after the checksum line makes the plan
    // invalid.
    if (bytes.compare(checkAt, std::string::npos, expected) != 0) return false;

    size_t at = std::strlen(kMagic);
    // One line of numbers from `at`, then past its end.
    auto line = [&](std::string& out) {
        const size_t end = body.find('\n', at);
        if (end == std::string::npos) return false;
        out = body.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string text;
    unsigned long long id = 0;
    int steps = 0, wrap = 0;
    size_t count = 0;
    int used = 0;
    // sscanf() does not count %n in its result, hence 4 for the four numbers. used has to reach
    // the end of the line, which rules out trailing text. A plan lists 1 to 4096 files.
    if (!line(text) ||
        std::sscanf(text.c_str(), "id %16llx steps %d wrap %d files %zu%n", &id, &steps, &wrap, &count, &used) != 4 ||
        size_t(used) != text.size() || (wrap != 0 && wrap != 1) || count == 0 || count > 4096)
        return false;
    AlbumPlan p;
    p.id = id;
    p.steps = steps;
    p.wrap = wrap != 0;
    for (size_t k = 0; k < count; ++k) {
        AlbumPlanFile f;
        unsigned long long dev = 0, ino = 0, size = 0;
        size_t folderLen = 0, nameLen = 0;
        // Both lengths are held to their limits before they are added to at, so the sum cannot
        // wrap round. It then has to fit in the body along with the closing newline.
        if (!line(text) ||
            std::sscanf(text.c_str(), "file %llu %llu %llu %d %d %zu %zu%n", &dev, &ino, &size, &f.undoLeft,
                        &f.undoRight, &folderLen, &nameLen, &used) != 7 ||
            size_t(used) != text.size() || folderLen > PATH_MAX || nameLen > NAME_MAX ||
            at + folderLen + nameLen + 1 > body.size())
            return false;
        f.dev = dev;
        f.ino = ino;
        f.size = size;
        f.folder = body.substr(at, folderLen);
        f.name = body.substr(at + folderLen, nameLen);
        at += folderLen + nameLen;
        if (body[at++] != '\n') return false;
        // A folder relative to the copy's and a bare name in it.
        if (f.folder.empty() || f.folder[0] == '/' || f.folder.find('\0') != std::string::npos || f.name.empty() ||
            f.name == "." || f.name == ".." || f.name.find_first_of(std::string("/\0", 2)) != std::string::npos)
            return false;
        // Undoes the relative form: /m/cd1 with ../cd2 becomes /m/cd2. With "." the normal form is
        // /m/cd1/, whose trailing slash is taken off so that it equals the folder as splitPath()
        // gives it.
        f.folder = (std::filesystem::path(copyFolder) / f.folder).lexically_normal().string();
        while (f.folder.size() > 1 && f.folder.back() == '/') f.folder.pop_back();
        p.files.push_back(std::move(f));
    }
    // Bytes left over mean more records than the first line announced.
    if (at != body.size()) return false;
    plan = std::move(p);
    return true;
}

// Writes the copies in the order of plan.files. On false, at is the file whose copy failed and why
// is the reason; at is also overwritten on success.
bool writeAlbumPlan(AlbumPlan& plan, std::string& at, std::string& why) {
    size_t made = 0;
    int err = 0;
    for (; made < plan.files.size(); ++made) {
        const AlbumPlanFile& f = plan.files[made];
        at = f.path();
        const Fd dir(openFolder(f.folder));
        if (dir.get() < 0) {
            err = errno;
            break;
        }
        const std::string planName = albumPlanName(f.name);
        // O_EXCL makes a copy that is already there an error instead of overwriting what may be
        // another plan. Mode 0600 meets the rule in readPlanCopy() that group and others may not
        // write it.
        const int fd = openat(dir.get(), planName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            break;
        }
        // The bytes go to disk before the folder entry does, which is synced further down.
        bool ok = writeAll(fd, albumPlanBytes(plan, f.folder)) && fsync(fd) == 0;
        if (!ok) err = errno;
        struct stat st;
        // The first copy's time is taken, before any later copy is written. It comes from the file
        // system, like the change times albumPlanNames() compares it with.
        if (ok && made == 0 && fstat(fd, &st) == 0) {
            plan.madeSec = st.st_mtim.tv_sec;
            plan.madeNsec = st.st_mtim.tv_nsec;
        }
        close(fd);
        if (ok && fsync(dir.get()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            // The failing copy is not counted in made, so the removal below would miss it.
            unlinkat(dir.get(), planName.c_str(), 0);
            break;
        }
    }
    if (made == plan.files.size()) return true;
    why = std::strerror(err ? err : EIO);
    // Only the first made files have copies of this plan: when the third of five fails, made is 2
    // and two copies are removed.
    AlbumPlan some = plan;
    some.files.resize(made);
    // Errors of the removal go to separate strings, so that at and why keep naming the first
    // failure.
    std::string ignoredAt, ignoredWhy;
    removeAlbumPlan(some, ignoredAt, ignoredWhy);
    return false;
}

// Goes on after a failure so that as many copies as possible go; at and why then tell of the last
// one. A copy that is absent, unreadable or of another plan is passed over and does not make the
// result false.
bool removeAlbumPlan(const AlbumPlan& plan, std::string& at, std::string& why) {
    bool all = true;
    for (const AlbumPlanFile& f : plan.files) {
        const Fd dir(openFolder(f.folder));
        if (dir.get() < 0) {
            if (errno == ENOENT) continue;  // the folder is gone, and its copy with it
            at = f.path();
            why = std::strerror(errno);
            all = false;
            continue;
        }
        const std::string planName = albumPlanName(f.name);
        std::string bytes;
        AlbumPlan held;
        {
            const Fd copy(openPlanCopy(dir.get(), planName));
            if (copy.get() < 0) continue;  // removed already, or not ours to read
            struct stat st;
            // Only a copy of this very plan goes.
            if (fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) || !readSmall(copy.get(), bytes) ||
                !parseAlbumPlan(bytes, f.folder, held) || held.id != plan.id)
                continue;
        }
        // The folder is synced so that the removal outlasts a crash; a failed sync is reported
        // even though the copy is gone.
        if (unlinkat(dir.get(), planName.c_str(), 0) != 0 || fsync(dir.get()) != 0) {
            at = f.path();
            why = std::strerror(errno);
            all = false;
        }
    }
    return all;
}

namespace {

// Untrusted comes with a reason in why. Empty is kept apart from it because find() deletes such
// copies and goes on searching.
enum class CopyRead { None, Valid, Empty, Untrusted };

// The plan copy beside the file `base` in the folder dirFd, read under the
// rules of trust: a regular file reached without a link, owned by the file's
// owner or by the running user and not writable by group or others.
CopyRead readPlanCopy(int dirFd, const std::string& folder, const std::string& base, AlbumPlan& plan,
                      std::string& why) {
    const std::string planName = albumPlanName(base);
    struct stat at;
    // Looked up before the open so that an absent copy is None, while one that is there but cannot
    // be opened is Untrusted.
    if (fstatat(dirFd, planName.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return CopyRead::None;
    if (!S_ISREG(at.st_mode)) {
        why = "it is not a regular file";
        return CopyRead::Untrusted;
    }
    const Fd copy(openPlanCopy(dirFd, planName));
    struct stat st, file;
    // Checked again on the open descriptor, since the entry may have changed after the lookup by
    // name; the later checks all use this result.
    if (copy.get() < 0 || fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = copy.get() < 0 ? std::strerror(errno) : "it is not a regular file";
        return CopyRead::Untrusted;
    }
    const bool fileThere = fstatat(dirFd, base.c_str(), &file, 0) == 0;
    // Lets a run as root accept a user's plan beside that user's own file. When the file is not
    // there, only a copy owned by the running user passes.
    if (st.st_uid != geteuid() && (!fileThere || st.st_uid != file.st_uid)) {
        why = "it belongs to another user";
        return CopyRead::Untrusted;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "others may write it";
        return CopyRead::Untrusted;
    }
    // A run cut short as it made the copy leaves it empty.
    if (st.st_size == 0) return CopyRead::Empty;
    std::string bytes;
    if (!readSmall(copy.get(), bytes) || !parseAlbumPlan(bytes, folder, plan)) {
        why = "it is not an album plan";
        return CopyRead::Untrusted;
    }
    // Set after parsing, because parseAlbumPlan() replaces the whole plan and the text holds no
    // time.
    plan.madeSec = st.st_mtim.tv_sec;
    plan.madeNsec = st.st_mtim.tv_nsec;
    return CopyRead::Valid;
}

// Whether the plan lists the file `base` of the folder `self`, which is `file`.
bool listsFile(const AlbumPlan& plan, const std::string& base, const struct stat& self, const struct stat& file) {
    for (const AlbumPlanFile& f : plan.files) {
        if (f.name != base) continue;
        struct stat listed;
        // Folders are compared by device and inode, so a folder reached by another path or through
        // a link still matches.
        if (stat(f.folder.c_str(), &listed) == 0 && listed.st_dev == self.st_dev && listed.st_ino == self.st_ino)
            return albumPlanNames(plan, f, uint64_t(file.st_dev), uint64_t(file.st_ino), file.st_ctim.tv_sec,
                                  file.st_ctim.tv_nsec);
    }
    return false;
}

// Has to stay equal to what albumPlanName() appends.
constexpr const char* kPlanSuffix = ".quelmor-album";

}  // namespace

AlbumPlanFound AlbumPlanFinder::find(const std::string& name, AlbumPlan& plan, std::string& why) {
    // The file the name leads to, links followed, as a journal is found.
    char* real = realpath(name.c_str(), nullptr);
    // A name that leads to no file has no plan.
    if (!real) return AlbumPlanFound::None;
    const std::string resolved = real;
    std::free(real);
    std::string folder, base;
    splitPath(resolved, folder, base);
    const Fd dir(openFolder(folder));
    struct stat self, file;
    if (dir.get() < 0 || fstat(dir.get(), &self) != 0 || fstatat(dir.get(), base.c_str(), &file, 0) != 0)
        return AlbumPlanFound::None;
    switch (readPlanCopy(dir.get(), folder, base, plan, why)) {
    case CopyRead::Valid:
        // A valid copy beside the file settles the answer, and the other copies are not consulted.
        // On Mismatch, plan holds the plan that was read although it does not cover this file.
        return listsFile(plan, base, self, file) ? AlbumPlanFound::Found : AlbumPlanFound::Mismatch;
    case CopyRead::Untrusted:
        return AlbumPlanFound::Untrusted;
    case CopyRead::Empty:
        // Nothing was changed under a plan that was never whole.
        if (unlinkat(dir.get(), albumPlanName(base).c_str(), 0) == 0) fsync(dir.get());
        break;
    case CopyRead::None:
        break;
    }
    // A run cut short as it wrote the plan leaves copies beside the files
    // before this one only: the folder's other plans are looked through.
    const auto key = std::make_pair(uint64_t(self.st_dev), uint64_t(self.st_ino));
    // Keyed by the folder's device and inode, so each folder is scanned once per finder whatever
    // path leads to it. Copies added or removed later are not noticed by the same finder.
    auto scanned = scanned_.find(key);
    if (scanned == scanned_.end()) {
        std::vector<AlbumPlan> found;
        // closedir() closes the descriptor it was given, and dir is still needed for the lookups
        // by name, so the listing gets a duplicate.
        const int listFd = dup(dir.get());
        DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
        // fdopendir() takes the descriptor over only when it succeeds.
        if (!d && listFd >= 0) close(listFd);
        const size_t suffix = std::strlen(kPlanSuffix);
        while (d) {
            const dirent* e = readdir(d);
            if (!e) break;
            const std::string entry = e->d_name;
            // The name has to hold at least one character between the dot and the suffix.
            if (entry.size() <= suffix + 1 || entry[0] != '.' ||
                entry.compare(entry.size() - suffix, suffix, kPlanSuffix) != 0)
                continue;
            AlbumPlan p;
            std::string ignored;
            // From .a.flac.quelmor-album this takes a.flac, the file whose owner the copy is
            // checked against. A copy that fails the checks is skipped without a report, since it
            // is not the one beside the file asked for.
            const CopyRead r = readPlanCopy(dir.get(), folder, entry.substr(1, entry.size() - suffix - 1), p, ignored);
            if (r == CopyRead::Valid) found.push_back(std::move(p));
            if (r == CopyRead::Empty && unlinkat(dir.get(), entry.c_str(), 0) == 0) fsync(dir.get());
        }
        if (d) closedir(d);
        // Stored even when the folder could not be listed; the empty list then stands for it.
        scanned = scanned_.emplace(key, std::move(found)).first;
    }
    // The first plan that lists the file wins, in the order readdir() gave the copies. plan is
    // written only on a match, so None leaves it as the caller passed it.
    for (const AlbumPlan& p : scanned->second) {
        if (!listsFile(p, base, self, file)) continue;
        plan = p;
        return AlbumPlanFound::Found;
    }
    return AlbumPlanFound::None;
}
