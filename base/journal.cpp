#include "base/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/fileutil.h"

// Layout, all numbers little-endian:
//   header: "QMJOURN2", kind ('P' in place, 'C' through a copy) and three
//           zero bytes, the file's device (8), inode (8), length (8) and
//           change time (8 + 8), the copy's name length (4) and bare name,
//           checksum of everything before it (8)
//   then records: tag (4), payload length (4), payload, checksum of the
//           record (8); the tags:
//     "QMJB" a batch of ranges: count (4), then per range its offset (8),
//            length before (4) and after (4), the bytes before and after
//     "QMJS" the length the change leaves the file (8)
//     "QMJC" the copy's device (8) and inode (8)
// A record that is cut short or does not add up was never synced, so none
// of its ranges was overwritten: reading stops there.

namespace {

constexpr char kMagic[8] = {'Q', 'M', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr char kBatch[4] = {'Q', 'M', 'J', 'B'};
constexpr char kSize[4] = {'Q', 'M', 'J', 'S'};
constexpr char kCopy[4] = {'Q', 'M', 'J', 'C'};
constexpr size_t kNameMax = 255;
constexpr size_t kHeaderFixed = 8 + 4 + 40 + 4;
constexpr uint64_t kMaxRange = uint64_t(1) << 30;
constexpr char kCopyInfix[] = ".quelmor-";

uint64_t checksum(const unsigned char* p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void putBytes(std::vector<unsigned char>& v, const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    v.insert(v.end(), b, b + n);
}

void put(std::vector<unsigned char>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

uint64_t get(const unsigned char* p, int bytes) {
    uint64_t x = 0;
    for (int i = bytes; i-- > 0;) x = (x << 8) | p[i];
    return x;
}

// A record of the journal: tag, length, payload, checksum.
std::vector<unsigned char> record(const char tag[4], const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> r(tag, tag + 4);
    r.reserve(16 + payload.size());
    put(r, payload.size(), 4);
    putBytes(r, payload.data(), payload.size());
    put(r, checksum(r.data(), r.size()), 8);
    return r;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name><suffix>" beside path; a name too long for that is replaced by its checksum.
std::string hiddenBeside(const std::string& path, const std::string& suffix) {
    const std::string base = baseOf(path);
    std::string own = "." + base;
    if (own.size() + suffix.size() > kNameMax) {
        char h[24];
        std::snprintf(h, sizeof h, ".%016llx",
                      static_cast<unsigned long long>(
                          checksum(reinterpret_cast<const unsigned char*>(base.data()), base.size())));
        own = h;
    }
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + own + suffix;
}

std::string keyName(uint64_t dev, uint64_t ino) {
    char name[64];
    std::snprintf(name, sizeof name, ".quelmor-journal-%llx-%llx", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino));
    return name;
}

bool syncFolder(int dirFd) { return dirFd >= 0 && fsync(dirFd) == 0; }

int openFolder(const std::string& path) {
    return open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The name a link leads to, so that the journal lies beside the file itself.
std::string resolved(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    char* r = realpath(name.c_str(), nullptr);
    if (!r) return name;
    std::string s = r;
    std::free(r);
    return s;
}

bool sameInode(const struct stat& a, uint64_t dev, uint64_t ino) {
    return uint64_t(a.st_dev) == dev && uint64_t(a.st_ino) == ino;
}

// Removes `name` from the folder only when it still leads to the inode of `st`.
bool unlinkIfSame(int dirFd, const std::string& name, const struct stat& st) {
    struct stat there;
    if (fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (there.st_dev != st.st_dev || there.st_ino != st.st_ino) return true;  // not ours any more
    return unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

struct Range {
    uint64_t offset;
    std::vector<unsigned char> before, after;
};

struct Parsed {
    char kind = 0;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t ctimeSec = 0, ctimeNsec = 0;
    std::string copyName;
    bool haveCopy = false;
    uint64_t copyDev = 0, copyIno = 0;
    std::vector<uint64_t> sizes;  // the lengths the change may leave
    std::vector<Range> ranges;
};

bool readAll(int fd, std::vector<unsigned char>& all, uint64_t limit) {
    unsigned char buf[65536];
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (all.size() + size_t(r) > limit) return false;
        all.insert(all.end(), buf, buf + r);
    }
}

bool parseBatch(const unsigned char* p, size_t n, std::vector<Range>& out) {
    if (n < 4) return false;
    const uint64_t count = get(p, 4);
    size_t at = 4;
    std::vector<Range> batch;
    for (uint64_t i = 0; i < count; ++i) {
        if (n - at < 16) return false;
        const uint64_t off = get(p + at, 8), before = get(p + at + 8, 4), after = get(p + at + 12, 4);
        at += 16;
        if (before > n - at || after > n - at - before) return false;
        if (off > uint64_t(INT64_MAX) - std::max(before, after)) return false;
        Range r{off, {p + at, p + at + before}, {p + at + before, p + at + before + after}};
        at += before + after;
        batch.push_back(std::move(r));
    }
    if (at != n) return false;
    for (Range& r : batch) out.push_back(std::move(r));
    return true;
}

// Reads a whole journal; false when its header is not there whole or is
// not one of ours.
bool parseJournal(const std::vector<unsigned char>& all, Parsed& out) {
    const unsigned char* p = all.data();
    const size_t n = all.size();
    if (n < kHeaderFixed + 8 || std::memcmp(p, kMagic, 8) != 0) return false;
    out.kind = char(p[8]);
    if ((out.kind != 'P' && out.kind != 'C') || p[9] || p[10] || p[11]) return false;
    out.dev = get(p + 12, 8);
    out.ino = get(p + 20, 8);
    out.size = get(p + 28, 8);
    out.ctimeSec = int64_t(get(p + 36, 8));
    out.ctimeNsec = int64_t(get(p + 44, 8));
    const uint64_t nameLen = get(p + 52, 4);
    if (nameLen > kNameMax || kHeaderFixed + nameLen + 8 > n) return false;
    if (get(p + kHeaderFixed + nameLen, 8) != checksum(p, kHeaderFixed + nameLen)) return false;
    out.copyName.assign(reinterpret_cast<const char*>(p + kHeaderFixed), nameLen);
    if ((out.kind == 'C') != !out.copyName.empty()) return false;
    if (out.size > uint64_t(INT64_MAX)) return false;
    size_t at = kHeaderFixed + nameLen + 8;
    while (n - at >= 16) {
        const unsigned char* r = p + at;
        const uint64_t len = get(r + 4, 4);
        if (len > n - at - 16 || get(r + 8 + len, 8) != checksum(r, 8 + len)) break;
        const unsigned char* payload = r + 8;
        if (std::memcmp(r, kBatch, 4) == 0) {
            if (!parseBatch(payload, len, out.ranges)) break;
        } else if (std::memcmp(r, kSize, 4) == 0 && len == 8) {
            out.sizes.push_back(get(payload, 8));
        } else if (std::memcmp(r, kCopy, 4) == 0 && len == 16 && out.kind == 'C') {
            out.haveCopy = true;
            out.copyDev = get(payload, 8);
            out.copyIno = get(payload + 8, 8);
        } else {
            break;
        }
        at += 16 + len;
    }
    return true;
}

// Whether some range other than `skip` may have left `c` at `pos`.
bool otherRangeAllows(const Parsed& j, size_t skip, uint64_t pos, unsigned char c) {
    for (size_t k = 0; k < j.ranges.size(); ++k) {
        if (k == skip) continue;
        const Range& r = j.ranges[k];
        if (pos < r.offset) continue;
        const uint64_t i = pos - r.offset;
        if ((i < r.before.size() && r.before[i] == c) || (i < r.after.size() && r.after[i] == c)) return true;
    }
    return false;
}

// Whether the union of [from, to) spans covers [lo, hi).
bool covered(std::vector<std::pair<uint64_t, uint64_t>> spans, uint64_t lo, uint64_t hi) {
    std::sort(spans.begin(), spans.end());
    uint64_t reach = lo;
    for (const auto& [from, to] : spans) {
        if (from > reach) break;
        reach = std::max(reach, to);
        if (reach >= hi) return true;
    }
    return reach >= hi;
}

// Whether the file open as fd is in a state the journaled change could have
// left: a length it had or was given, and in every range, byte by byte,
// what was there before or what the change was writing (or, past the old
// end, the zeros of room taken for it). Whatever the file holds past its
// old end must be the change's own, and whatever it lacks of its old
// length must be in the journal.
bool consistent(int fd, const Parsed& j, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::string("it cannot be looked at: ") + std::strerror(errno);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    if (size != j.size && std::find(j.sizes.begin(), j.sizes.end(), size) == j.sizes.end()) {
        why = "its length is not one the change could have left";
        return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> before, after;
    std::vector<unsigned char> now;
    for (size_t k = 0; k < j.ranges.size(); ++k) {
        const Range& r = j.ranges[k];
        const uint64_t n = r.before.size(), m = r.after.size();
        if (r.offset + n > j.size) {
            why = "it holds bytes the file never had";
            return false;
        }
        before.emplace_back(r.offset, r.offset + n);
        after.emplace_back(r.offset, r.offset + m);
        const uint64_t span = std::max(n, m);
        const uint64_t present = r.offset >= size ? 0 : std::min(span, size - r.offset);
        now.resize(size_t(present));
        if (present && !preadAll(fd, now.data(), size_t(present), off_t(r.offset))) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        for (uint64_t i = 0; i < span; ++i) {
            bool ok;
            if (i >= present) {
                ok = i >= std::min(n, m);
            } else {
                const unsigned char c = now[size_t(i)];
                ok = (i < n && c == r.before[size_t(i)]) || (i < m && c == r.after[size_t(i)]) || (i >= n && c == 0) ||
                     otherRangeAllows(j, k, r.offset + i, c);
            }
            if (!ok) {
                why = "its bytes at offset " + std::to_string(r.offset + i) +
                      " are neither what the change found nor what it wrote";
                return false;
            }
        }
    }
    if ((size > j.size && !covered(after, j.size, size)) || (size < j.size && !covered(before, size, j.size))) {
        why = "its length is not one the change could have left";
        return false;
    }
    return true;
}

bool applyRollback(int fd, const Parsed& j) {
    bool ok = true;
    // Only what differs is written back: the ranges a change never reached
    // may lie where writing is no longer possible.
    std::vector<unsigned char> now;
    for (size_t i = j.ranges.size(); i-- > 0;) {
        const Range& r = j.ranges[i];
        if (r.before.empty()) continue;
        now.resize(r.before.size());
        if (preadAll(fd, now.data(), now.size(), off_t(r.offset)) && now == r.before) continue;
        if (!pwriteAll(fd, r.before.data(), r.before.size(), off_t(r.offset))) ok = false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (uint64_t(st.st_size) != j.size && ftruncate(fd, off_t(j.size)) != 0) ok = false;
    if (fsync(fd) != 0) ok = false;
    return ok;
}

// The file again, open for writing: the very inode of `fd`, never another
// one that a name may lead to by now.
int reopenForWriting(int fd, const std::string& file) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int w = open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (w < 0 && errno != ENOENT) return -1;
    if (w < 0) w = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat a, b;
    if (w >= 0 && (fstat(w, &a) != 0 || fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
        close(w);
        errno = ESTALE;
        return -1;
    }
    return w;
}

// Removes the copy an interrupted rewrite left, but only that copy: a bare
// name of the copy pattern in the folder, a regular file that is the very
// copy the journal recorded (or, made before its identity reached the
// journal, an empty file of the journal's owner), never the file itself.
enum class CopyState { Absent, Removed, NotOurs, Failed };
CopyState removeCopy(int dirFd, const Parsed& j, const struct stat& journal, const struct stat& file) {
    if (!isCopyName(j.copyName)) return CopyState::NotOurs;
    struct stat cs;
    if (fstatat(dirFd, j.copyName.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? CopyState::Absent : CopyState::Failed;
    if (!S_ISREG(cs.st_mode) || (cs.st_dev == file.st_dev && cs.st_ino == file.st_ino)) return CopyState::NotOurs;
    const bool recorded = j.haveCopy && sameInode(cs, j.copyDev, j.copyIno);
    const bool empty = !j.haveCopy && cs.st_size == 0 && cs.st_nlink == 1 && cs.st_uid == journal.st_uid;
    if (!recorded && !empty) return j.haveCopy ? CopyState::Absent : CopyState::NotOurs;
    return unlinkat(dirFd, j.copyName.c_str(), 0) == 0 || errno == ENOENT ? CopyState::Removed : CopyState::Failed;
}

}  // namespace

std::string RollbackJournal::nameFor(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return std::string();
    return keyName(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

std::string RollbackJournal::pathFor(const std::string& target, int fd) {
    const std::string file = resolved(target);
    const size_t slash = file.rfind('/');
    return (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + nameFor(fd);
}

std::string copyNameFor(const std::string& target) {
    // From the system's generator, which every thread may call at once.
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != sizeof bits) {
        static std::atomic<uint64_t> counter{0};
        bits = (uint64_t(getpid()) << 32) ^ uint64_t(clock()) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%s%012llx", kCopyInfix,
                  static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
    return hiddenBeside(target, suffix);
}

bool isCopyName(const std::string& name) {
    constexpr size_t infix = sizeof kCopyInfix - 1;
    if (name.size() < 2 + infix + 12 || name.size() > kNameMax || name[0] != '.' ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    const size_t hex = name.size() - 12;
    if (name.compare(hex - infix, infix, kCopyInfix) != 0) return false;
    for (size_t i = hex; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

static_assert(sizeof(sigset_t) <= 128, "room for a signal mask");

DeferredSignals::DeferredSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
    blocked_ = sigprocmask(SIG_BLOCK, &ending, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

DeferredSignals::~DeferredSignals() {
    if (blocked_) sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

RollbackJournal::~RollbackJournal() { closeAll(); }

void RollbackJournal::closeAll() {
    if (fd_ >= 0) close(fd_);
    if (dirFd_ >= 0) close(dirFd_);
    fd_ = dirFd_ = -1;
    pending_.clear();
    sizes_.clear();
    pendingRanges_ = 0;
    copyKey_.clear();
}

bool RollbackJournal::fail(int e) {
    error_ = e ? e : EIO;
    errno = error_;
    return false;
}

bool RollbackJournal::begin(const std::string& target, int fd) { return create(target, fd, std::string()); }

bool RollbackJournal::beginCopy(const std::string& target, int fd, const std::string& copyName) {
    if (!isCopyName(baseOf(copyName)) || folderOf(resolved(target)) != folderOf(copyName)) {
        closeAll();
        return fail(EINVAL);
    }
    return create(target, fd, baseOf(copyName));
}

bool RollbackJournal::create(const std::string& target, int fd, const std::string& copyName) {
    closeAll();
    error_ = 0;
    copyName_ = copyName;
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(errno);
    name_ = keyName(uint64_t(st.st_dev), uint64_t(st.st_ino));
    targetName_ = baseOf(resolved(target));
    dirFd_ = openFolder(resolved(target));
    if (dirFd_ < 0) return fail(errno);
    std::vector<unsigned char> h;
    putBytes(h, kMagic, 8);
    h.push_back(copyName.empty() ? 'P' : 'C');
    put(h, 0, 3);
    put(h, uint64_t(st.st_dev), 8);
    put(h, uint64_t(st.st_ino), 8);
    put(h, uint64_t(st.st_size), 8);
    put(h, uint64_t(st.st_ctim.tv_sec), 8);
    put(h, uint64_t(st.st_ctim.tv_nsec), 8);
    put(h, copyName.size(), 4);
    putBytes(h, copyName.data(), copyName.size());
    put(h, checksum(h.data(), h.size()), 8);
    // Written where no name leads to it, and named only when whole: a name
    // under which something is already there is never taken over.
    const bool copy = !copyName.empty();
    fd_ = openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = fd_ >= 0;
    if (!unnamed) fd_ = openat(dirFd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int e = errno;
        closeAll();
        return fail(e);
    }
    bool ok = pwriteAll(fd_, h.data(), h.size(), 0);
    // A journal that names a copy must be on disk before the copy is made;
    // one of ranges reaches the disk with its first batch, before any of
    // them is overwritten.
    if (ok && copy) ok = fdatasync(fd_) == 0;
    if (ok && unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        ok = linkat(AT_FDCWD, self.c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    folderSynced_ = false;
    if (ok && copy) ok = folderSynced_ = syncFolder(dirFd_);
    if (!ok) {
        const int e = errno;
        if (!unnamed || e != EEXIST) {
            struct stat mine;
            if (fstat(fd_, &mine) == 0) unlinkIfSame(dirFd_, name_, mine);
        }
        closeAll();
        return fail(e);
    }
    written_ = h.size();
    return true;
}

bool RollbackJournal::noteCopy(int copyFd) {
    if (fd_ < 0 || copyName_.empty()) return fail(EINVAL);
    struct stat cs;
    if (fstat(copyFd, &cs) != 0) return fail(errno);
    std::vector<unsigned char> payload;
    put(payload, uint64_t(cs.st_dev), 8);
    put(payload, uint64_t(cs.st_ino), 8);
    const std::vector<unsigned char> r = record(kCopy, payload);
    if (!pwriteAll(fd_, r.data(), r.size(), off_t(written_)) || fdatasync(fd_) != 0) return fail(errno);
    written_ += r.size();
    // After the rename the file is the copy: its journal is found under the
    // copy's name for it too, until the change is done.
    const std::string key = keyName(uint64_t(cs.st_dev), uint64_t(cs.st_ino));
    if (linkat(dirFd_, name_.c_str(), dirFd_, key.c_str(), 0) != 0) return fail(errno);
    copyKey_ = key;
    if (!syncFolder(dirFd_)) return fail(errno);
    return true;
}

void RollbackJournal::save(uint64_t offset, const unsigned char* before, size_t n, const unsigned char* after,
                           size_t m) {
    if (fd_ < 0) return;
    while (n > 0 || m > 0) {
        const size_t pn = std::min<size_t>(n, kMaxRange), pm = std::min<size_t>(m, kMaxRange);
        if (pending_.empty()) {
            for (const char c : kBatch) pending_.push_back(static_cast<unsigned char>(c));
            put(pending_, 0, 4);  // payload length, set at sync
            put(pending_, 0, 4);  // count, set at sync
        }
        put(pending_, offset, 8);
        put(pending_, pn, 4);
        put(pending_, pm, 4);
        pending_.insert(pending_.end(), before, before + pn);
        pending_.insert(pending_.end(), after, after + pm);
        ++pendingRanges_;
        offset += std::max(pn, pm);
        before += pn, n -= pn;
        after += pm, m -= pm;
    }
}

void RollbackJournal::expectSize(uint64_t size) {
    if (fd_ < 0) return;
    std::vector<unsigned char> payload;
    put(payload, size, 8);
    const std::vector<unsigned char> r = record(kSize, payload);
    sizes_.insert(sizes_.end(), r.begin(), r.end());
}

bool RollbackJournal::sync() {
    if (fd_ < 0) return fail(EBADF);
    if (pending_.empty() && sizes_.empty()) return true;
    std::vector<unsigned char> out = std::move(sizes_);
    sizes_.clear();
    if (!pending_.empty()) {
        const uint64_t len = pending_.size() - 8;
        for (int i = 0; i < 4; ++i) {
            pending_[4 + i] = static_cast<unsigned char>(len >> (8 * i));
            pending_[8 + i] = static_cast<unsigned char>(pendingRanges_ >> (8 * i));
        }
        put(pending_, checksum(pending_.data(), pending_.size()), 8);
        out.insert(out.end(), pending_.begin(), pending_.end());
    }
    pending_.clear();
    pendingRanges_ = 0;
    bool ok = pwriteAll(fd_, out.data(), out.size(), off_t(written_)) && fdatasync(fd_) == 0;
    // The journal's name must be on disk too before the file changes.
    if (ok && !folderSynced_) ok = folderSynced_ = syncFolder(dirFd_);
    if (!ok) return fail(errno);
    written_ += out.size();
    return true;
}

bool RollbackJournal::end() {
    if (fd_ < 0) return true;
    // Not synced: should the removal be lost with power, the journal takes
    // the finished change back at the next run, which is consistent too.
    // Only our own journal goes, never what another program put under its
    // names; one that is gone already protects nothing any more.
    struct stat mine;
    if (fstat(fd_, &mine) != 0) return false;
    // The name for the file the target's name leads to goes last, so that
    // the journal stays findable from it until the very end: the copy's
    // after the rename, the old file's before it.
    struct stat now;
    const bool renamed = !copyKey_.empty() && fstatat(dirFd_, targetName_.c_str(), &now, 0) == 0 &&
                         keyName(uint64_t(now.st_dev), uint64_t(now.st_ino)) == copyKey_;
    for (const std::string& name :
         renamed ? std::vector<std::string>{name_, copyKey_} : std::vector<std::string>{copyKey_, name_}) {
        if (name.empty()) continue;
        // Once more after a failure: a journal left behind takes the change back.
        if (!unlinkIfSame(dirFd_, name, mine) && !unlinkIfSame(dirFd_, name, mine))
            return false;  // still open, so that the change can be taken back now
    }
    closeAll();
    return true;
}

bool RollbackJournal::rollback(int fd) {
    if (fd_ < 0) return false;
    std::vector<unsigned char> all;
    Parsed j;
    struct stat mine;
    bool ok =
        lseek(fd_, 0, SEEK_SET) == 0 && readAll(fd_, all, UINT64_MAX) && parseJournal(all, j) && fstat(fd_, &mine) == 0;
    if (ok && j.kind == 'P') ok = applyRollback(fd, j);
    if (ok && j.kind == 'C') {
        struct stat file;
        ok = fstat(fd, &file) == 0 && removeCopy(dirFd_, j, mine, file) != CopyState::Failed;
    }
    return ok && end();
}

JournalRecovery recoverInterruptedChange(const std::string& target, int fd, std::string& why) {
    struct stat fst;
    if (fstat(fd, &fst) != 0) {
        why = std::string("it cannot be looked at: ") + std::strerror(errno);
        return JournalRecovery::Failed;
    }
    const std::string file = resolved(target);
    const std::string name = keyName(uint64_t(fst.st_dev), uint64_t(fst.st_ino));
    const int dirFd = openFolder(file);
    if (dirFd < 0) {
        why = std::string("its folder cannot be opened: ") + std::strerror(errno);
        return JournalRecovery::Failed;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeDir{dirFd};
    const int jfd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (jfd < 0 && errno == ENOENT) {
        // Earlier versions named the journal for the file's name and kept
        // nothing that ties it to the file: one left by them is said, never
        // obeyed, so that its owner can look at the file.
        const std::string old = baseOf(hiddenBeside(file, ".quelmor-journal"));
        struct stat os;
        if (fstatat(dirFd, old.c_str(), &os, AT_SYMLINK_NOFOLLOW) != 0) return JournalRecovery::None;
        why = "it has a journal of an earlier version, " + old + ", that cannot show it belongs to it";
        return JournalRecovery::Mismatch;
    }
    if (jfd < 0) {
        why = errno == ELOOP ? "its journal " + name + " is a symbolic link"
                             : "its journal " + name + " cannot be read: " + std::strerror(errno);
        return errno == ELOOP ? JournalRecovery::Mismatch : JournalRecovery::Failed;
    }
    struct stat js;
    std::vector<unsigned char> all;
    Parsed j;
    bool regular = fstat(jfd, &js) == 0 && S_ISREG(js.st_mode);
    const bool trusted = regular && (js.st_uid == fst.st_uid || js.st_uid == geteuid()) && (js.st_mode & 022) == 0;
    // No journal of ours is larger than a few times the file it protects.
    const uint64_t limit = 64 * 1024 + 4 * uint64_t(fst.st_size);
    const bool parsed = trusted && uint64_t(js.st_size) <= limit && readAll(jfd, all, limit) && parseJournal(all, j);
    close(jfd);
    if (!parsed) {
        why = "its journal " + name +
              (!regular   ? " is not a regular file"
               : !trusted ? " belongs to another user or may be written by others"
                          : " is not a journal of this file");
        return JournalRecovery::Mismatch;
    }
    const bool isFile = sameInode(fst, j.dev, j.ino);
    const bool isCopy = j.kind == 'C' && j.haveCopy && sameInode(fst, j.copyDev, j.copyIno);
    if (!isFile && !isCopy) {
        why = "its journal " + name + " was made for another file";
        return JournalRecovery::Mismatch;
    }
    // The names the journal has: the file's, and the copy's once it was
    // made. The name for the file the run was given goes last, so that a run
    // cut short here leaves the journal findable from it.
    const std::string copyKey = j.haveCopy ? keyName(j.copyDev, j.copyIno) : std::string();
    const std::string fileKey = keyName(j.dev, j.ino);
    const std::string names[2] = {isFile ? copyKey : fileKey, isFile ? fileKey : copyKey};
    auto removeJournal = [&]() {
        bool ok = syncFolder(dirFd);
        for (const std::string& n : names)
            if (!n.empty() && !unlinkIfSame(dirFd, n, js)) ok = false;
        return syncFolder(dirFd) && ok;
    };
    if (j.kind == 'C') {
        // The rename is the change: the file is either the old one or the
        // whole new one, and only the copy may be left over.
        CopyState copy = CopyState::Absent;
        if (isFile) {
            copy = removeCopy(dirFd, j, js, fst);
            if (copy == CopyState::NotOurs) {
                why = "its journal " + name + " names a copy that is not its own";
                return JournalRecovery::Mismatch;
            }
        }
        if (copy == CopyState::Failed || !removeJournal()) {
            why = "an interrupted change could not be cleaned up";
            return JournalRecovery::Failed;
        }
        return copy == CopyState::Removed ? JournalRecovery::CopyRemoved : JournalRecovery::None;
    }
    if (!consistent(fd, j, why)) {
        why = "its journal " + name + " does not match it: " + why;
        return JournalRecovery::Mismatch;
    }
    const int w = reopenForWriting(fd, file);
    if (w < 0) {
        why = std::string("it cannot be opened to take back an interrupted change: ") + std::strerror(errno);
        return JournalRecovery::Failed;
    }
    const bool ok = applyRollback(w, j);
    close(w);
    if (!ok || !removeJournal()) {
        why = "an interrupted change could not be taken back";
        return JournalRecovery::Failed;
    }
    return JournalRecovery::RolledBack;
}
