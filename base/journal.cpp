#include "base/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>

#include "base/fileutil.h"

// Layout, all numbers little-endian:
//   header: "QMJOURN1", original length (8), copy name length (4), copy
//           name, checksum of everything before it (8)
//   batch:  "QMJB", range count (4), then per range offset (8), length (4)
//           and the bytes, then the checksum of the batch (8)
// A batch that is cut short or does not add up was never synced, so none
// of its ranges was overwritten: reading stops there.

namespace {

constexpr char kMagic[8] = {'Q', 'M', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr char kBatch[4] = {'Q', 'M', 'J', 'B'};
constexpr size_t kNameMax = 255;
constexpr uint64_t kMaxRange = uint64_t(1) << 31;

uint64_t checksum(const unsigned char* p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void putBytes(std::vector<unsigned char>& v, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(p[i]));
}

void put(std::vector<unsigned char>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

uint64_t get(const unsigned char* p, int bytes) {
    uint64_t x = 0;
    for (int i = bytes; i-- > 0;) x = (x << 8) | p[i];
    return x;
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

struct Range {
    uint64_t offset;
    std::vector<unsigned char> bytes;
};

struct Parsed {
    uint64_t originalSize = 0;
    std::string copyName;
    std::vector<Range> ranges;
};

// Reads a whole journal; false when even its header is not there whole.
bool parseJournal(int fd, Parsed& out) {
    std::vector<unsigned char> all;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        all.insert(all.end(), buf, buf + r);
    }
    const unsigned char* p = all.data();
    const size_t n = all.size();
    if (n < 28 || std::memcmp(p, kMagic, 8) != 0) return false;
    out.originalSize = get(p + 8, 8);
    const uint64_t nameLen = get(p + 16, 4);
    if (nameLen > 4096 || 20 + nameLen + 8 > n) return false;
    if (get(p + 20 + nameLen, 8) != checksum(p, 20 + nameLen)) return false;
    out.copyName.assign(reinterpret_cast<const char*>(p + 20), nameLen);
    size_t at = 28 + nameLen;
    while (n - at >= 8 && std::memcmp(p + at, kBatch, 4) == 0) {
        const size_t start = at;
        const uint64_t count = get(p + at + 4, 4);
        at += 8;
        std::vector<Range> batch;
        bool whole = true;
        for (uint64_t i = 0; i < count && whole; ++i) {
            if (n - at < 12) {
                whole = false;
                break;
            }
            const uint64_t off = get(p + at, 8), len = get(p + at + 8, 4);
            at += 12;
            if (len > n - at) {
                whole = false;
                break;
            }
            batch.push_back({off, std::vector<unsigned char>(p + at, p + at + len)});
            at += len;
        }
        if (!whole || n - at < 8 || get(p + at, 8) != checksum(p + start, at - start)) break;
        at += 8;
        for (Range& r : batch) out.ranges.push_back(std::move(r));
    }
    return true;
}

// True when [at, at + n) of the file already holds exactly `want`.
bool holds(int fd, const unsigned char* want, size_t n, off_t at) {
    std::vector<unsigned char> now(n);
    return preadAll(fd, now.data(), n, at) && std::memcmp(now.data(), want, n) == 0;
}

bool applyRollback(int fd, const Parsed& j) {
    bool ok = true;
    // Only what differs is written back: the ranges a change never reached
    // may lie where writing is no longer possible.
    for (size_t i = j.ranges.size(); i-- > 0;) {
        const Range& r = j.ranges[i];
        if (r.offset > uint64_t(INT64_MAX) - r.bytes.size()) {
            ok = false;
            continue;
        }
        if (holds(fd, r.bytes.data(), r.bytes.size(), off_t(r.offset))) continue;
        if (!pwriteAll(fd, r.bytes.data(), r.bytes.size(), off_t(r.offset))) ok = false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (uint64_t(st.st_size) != j.originalSize && ftruncate(fd, off_t(j.originalSize)) != 0) ok = false;
    if (fsync(fd) != 0) ok = false;
    return ok;
}

}  // namespace

std::string RollbackJournal::pathFor(const std::string& target) { return hiddenBeside(target, ".quelmor-journal"); }

std::string copyNameFor(const std::string& target) {
    // From the system's generator, which every thread may call at once.
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != sizeof bits) {
        static std::atomic<uint64_t> counter{0};
        bits = (uint64_t(getpid()) << 32) ^ uint64_t(clock()) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".quelmor-%012llx", static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
    return hiddenBeside(target, suffix);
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
    pendingRanges_ = 0;
}

bool RollbackJournal::begin(const std::string& target, uint64_t originalSize, const std::string& copyName) {
    closeAll();
    path_ = pathFor(target);
    copyName_ = copyName;
    originalSize_ = originalSize;
    dirFd_ = openFolder(path_);
    if (dirFd_ < 0) return false;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int e = errno;
        closeAll();
        errno = e;
        return false;
    }
    std::vector<unsigned char> h;
    putBytes(h, kMagic, 8);
    put(h, originalSize, 8);
    put(h, copyName.size(), 4);
    putBytes(h, copyName.data(), copyName.size());
    put(h, checksum(h.data(), h.size()), 8);
    // A journal of ranges reaches the disk with its first batch, before any
    // of them is overwritten; one that names a copy must be there first.
    folderSynced_ = false;
    if (!pwriteAll(fd_, h.data(), h.size(), 0) ||
        (!copyName.empty() && (fdatasync(fd_) != 0 || !(folderSynced_ = syncFolder(dirFd_))))) {
        const int e = errno;
        unlink(path_.c_str());
        closeAll();
        errno = e ? e : EIO;
        return false;
    }
    written_ = h.size();
    return true;
}

void RollbackJournal::save(uint64_t offset, const unsigned char* bytes, size_t n) {
    if (fd_ < 0) return;
    while (n > 0) {
        const size_t part = n > kMaxRange ? size_t(kMaxRange) : n;
        if (pending_.empty()) {
            putBytes(pending_, kBatch, 4);
            put(pending_, 0, 4);
        }
        put(pending_, offset, 8);
        put(pending_, part, 4);
        pending_.insert(pending_.end(), bytes, bytes + part);
        ++pendingRanges_;
        offset += part;
        bytes += part;
        n -= part;
    }
}

bool RollbackJournal::sync() {
    if (fd_ < 0) return false;
    if (pending_.empty()) return true;
    for (int i = 0; i < 4; ++i) pending_[4 + i] = static_cast<unsigned char>(pendingRanges_ >> (8 * i));
    put(pending_, checksum(pending_.data(), pending_.size()), 8);
    bool ok = pwriteAll(fd_, pending_.data(), pending_.size(), off_t(written_)) && fdatasync(fd_) == 0;
    // The journal's name must be on disk too before the file changes.
    if (ok && !folderSynced_) ok = folderSynced_ = syncFolder(dirFd_);
    if (ok) written_ += pending_.size();
    pending_.clear();
    pendingRanges_ = 0;
    return ok;
}

bool RollbackJournal::end() {
    if (fd_ < 0) return true;
    // Not synced: should the removal be lost with power, the journal takes
    // the finished change back at the next run, which is consistent too.
    // Only our own journal goes: never one another run made under the name.
    struct stat mine, there;
    const bool ours = fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
                      mine.st_ino == there.st_ino;
    if (!ours) {
        closeAll();
        return false;
    }
    // Once more after a failure: a journal left behind takes the change back.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT && unlink(path_.c_str()) != 0 && errno != ENOENT)
        return false;  // still open, so that the change can be taken back now
    closeAll();
    return true;
}

bool RollbackJournal::rollback(int fd) {
    if (fd_ < 0) return false;
    Parsed j;
    bool ok = lseek(fd_, 0, SEEK_SET) == 0 && parseJournal(fd_, j) && (!j.copyName.empty() || applyRollback(fd, j));
    if (ok && !copyName_.empty() && unlink(copyName_.c_str()) != 0 && errno != ENOENT) ok = false;
    if (ok) return end();
    return false;
}

JournalRecovery recoverInterruptedChange(const std::string& target, std::string& why) {
    const std::string file = resolved(target);
    const std::string path = RollbackJournal::pathFor(file);
    const int jfd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return JournalRecovery::None;
        why = std::string("its journal ") + path + " cannot be read: " + std::strerror(errno);
        return JournalRecovery::Failed;
    }
    struct stat js;
    Parsed j;
    const bool regular = fstat(jfd, &js) == 0 && S_ISREG(js.st_mode);
    const bool parsed = regular && parseJournal(jfd, j);
    close(jfd);
    const int dirFd = openFolder(path);
    if (!parsed) {
        // A journal whose header never reached the disk was made before the
        // file was touched: it stands for no change at all.
        if (regular && js.st_size < 28 + 4096 + 8) {
            const bool gone = unlink(path.c_str()) == 0;
            syncFolder(dirFd);
            if (dirFd >= 0) close(dirFd);
            if (gone) return JournalRecovery::None;
        } else if (dirFd >= 0) {
            close(dirFd);
        }
        why = std::string("its journal ") + path + " is damaged";
        return JournalRecovery::Failed;
    }
    bool ok = true;
    bool copyLeft = false;
    if (j.copyName.empty()) {
        const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = std::string("it cannot be opened to take back an interrupted change: ") + std::strerror(errno);
            if (fd >= 0) close(fd);
            if (dirFd >= 0) close(dirFd);
            return JournalRecovery::Failed;
        }
        ok = applyRollback(fd, j);
        close(fd);
    } else {
        // The rename is the change: the file is either the old one or the
        // whole new one, and only the copy may be left over.
        struct stat cs;
        copyLeft = lstat(j.copyName.c_str(), &cs) == 0;
        if (copyLeft && unlink(j.copyName.c_str()) != 0 && errno != ENOENT) ok = false;
    }
    if (ok) syncFolder(dirFd);
    if (ok && unlink(path.c_str()) != 0) ok = false;
    if (ok) syncFolder(dirFd);
    if (dirFd >= 0) close(dirFd);
    if (!ok) {
        why = "an interrupted change could not be taken back";
        return JournalRecovery::Failed;
    }
    if (!j.copyName.empty()) return copyLeft ? JournalRecovery::CopyRemoved : JournalRecovery::None;
    return JournalRecovery::RolledBack;
}
