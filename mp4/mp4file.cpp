// Opening, querying, modifying and rewriting MP4 files.
#include "mp4/mp4file.h"

#include "mp4/mp4tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joins the parts as "where: message", with the system's text for errnum added when it is not 0,
// for example "MP4File::Read: failed to open a.mp4: No such file or directory". An errnum of 0
// means no system call is to blame.
std::string joinReport(const std::string& message, const std::string& where, int errnum) {
    std::string s = where + ": " + message;
    if (errnum) s += std::string(": ") + std::strerror(errnum);
    return s;
}

// Packs up to four characters big-endian, as box types lie in the file. A shorter string is filled
// with zero bytes, so "ab" gives 0x61620000, and characters after the fourth are ignored.
uint32_t typeOf(const char* s) {
    uint8_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && s[i]; ++i) b[i] = uint8_t(s[i]);
    return be32(b);
}

// Boxes whose content means nothing. FinishWriteRoot may write a new movie box over them.
bool isPadding(const char* type) { return !std::strcmp(type, "free") || !std::strcmp(type, "skip"); }

// Field positions in the movie header for its two versions.
struct MvhdField {
    const char* path;
    // Byte offsets within the box payload, counted from its version byte: pos0 for version 0, pos1
    // for version 1.
    size_t pos0, pos1;
    bool wide1;  // 64 bits in version 1
};
// Version 1 widens the two times to 8 bytes, which moves what follows: 4 + 8 = 12 for the
// modification time, 12 + 8 = 20 for the time scale, 20 + 4 = 24 for the duration.
constexpr MvhdField kMvhdFields[] = {
    {"moov.mvhd.creationTime", 4, 4, true},
    {"moov.mvhd.modificationTime", 8, 12, true},
    {"moov.mvhd.timeScale", 12, 20, false},
    {"moov.mvhd.duration", 16, 24, true},
};

// Takes only the exact paths of the table. Any other path throws under the caller's name, passed
// in `where`.
const MvhdField& mvhdField(const char* path, const char* where) {
    for (auto& f : kMvhdFields)
        if (!std::strcmp(f.path, path)) return f;
    throw MP4Error(std::string("no property ") + path, where);
}

// A descriptor of the elementary stream descriptor box: tag, then a length
// of up to four 7-bit groups. False when it does not fit.
bool readDescriptor(const uint8_t* p, size_t n, size_t& pos, uint8_t& tag, size_t& len) {
    if (pos >= n) return false;
    tag = p[pos++];
    len = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= n) return false;
        const uint8_t b = p[pos++];
        // Seven bits per byte, the highest group first: 0x81 0x05 gives (1 << 7) | 5 = 133. A
        // clear top bit marks the last byte, and a fourth byte ends the length whatever its top
        // bit says.
        len = (len << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    // pos is at most n here, so the subtraction cannot wrap. On success the caller may step over
    // `len` bytes and still be inside n.
    return len <= n - pos;
}

// The decoder-specific info inside an "esds" payload.
bool esdsConfig(const std::vector<uint8_t>& esds, std::vector<uint8_t>& config) {
    const uint8_t* p = esds.data();
    const size_t n = esds.size();
    size_t pos = 4;  // version and flags
    uint8_t tag;
    size_t len;
    // The outermost descriptor must be the elementary stream descriptor (tag 3). The test of n
    // comes first because reading starts after the four bytes of version and flags.
    if (n < 4 || !readDescriptor(p, n, pos, tag, len) || tag != 0x03) return false;
    size_t end = pos + len;
    if (end - pos < 3) return false;
    const uint8_t flags = p[pos + 2];
    // Steps over the stream id and the flags byte. The optional fields below may push pos beyond
    // `end`; the loop then does not run and the result is false.
    pos += 3;
    if (flags & 0x80) pos += 2;                              // depends on another stream
    if (flags & 0x40) pos += (pos < end ? p[pos] : 0) + 1;   // URL
    if (flags & 0x20) pos += 2;                              // OCR stream
    while (pos < end) {
        if (!readDescriptor(p, end, pos, tag, len)) return false;
        if (tag != 0x04) {
            pos += len;
            continue;
        }
        const size_t dcEnd = pos + len;
        // A decoder configuration descriptor (tag 4) has 13 fixed bytes before its nested
        // descriptors, so a shorter one cannot hold the decoder-specific info (tag 5).
        if (len < 13) return false;
        pos += 13;
        while (pos < dcEnd) {
            if (!readDescriptor(p, dcEnd, pos, tag, len)) return false;
            if (tag == 0x05) {
                config.assign(p + pos, p + pos + len);
                return true;
            }
            pos += len;
        }
        // The first decoder configuration decides: when it holds no tag 5, nothing after it is
        // looked at.
        return false;
    }
    return false;
}

// Scans child boxes in [pos, end) of `d` for an "esds" box, looking inside a
// QuickTime "wave" box too.
bool findEsds(const std::vector<uint8_t>& d, size_t pos, size_t end, std::vector<uint8_t>& config,
              int depth = 0) {
    // The subtraction is unsigned and relies on pos <= end. Callers start inside the range, and
    // the size test below keeps every step within it.
    while (end - pos >= 8) {
        const uint64_t size = be32(d.data() + pos);
        const uint32_t type = be32(d.data() + pos + 4);
        // The special sizes 0 (to the end) and 1 (64-bit) are refused here too. Accepting 0 would
        // leave pos where it is and the loop would never end.
        if (size < 8 || size > end - pos) return false;
        if (type == fourcc("esds")) {
            std::vector<uint8_t> esds(d.begin() + pos + 8, d.begin() + pos + size);
            return esdsConfig(esds, config);
        }
        // Depth 1 stops a "wave" inside a "wave" from being entered, which bounds the recursion.
        // When the inner search fails, the scan goes on with the next sibling.
        if (type == fourcc("wave") && depth == 0 && findEsds(d, pos + 8, pos + size, config, 1)) return true;
        pos += size;
    }
    return false;
}

// Position and size of the first sample description entry in "stsd".
bool firstSampleEntry(const Box& stsd, size_t& pos, size_t& size) {
    const auto& d = stsd.data;
    // The payload is version and flags (4 bytes), the entry count (4), then the entries, each
    // opening with size and type (8). So 16 bytes are the least that can hold an entry header,
    // which starts at byte 8.
    if (d.size() < 16 || be32(d.data() + 4) == 0) return false;
    pos = 8;
    size = be32(d.data() + 8);
    return size >= 8 && size <= d.size() - 8;
}

// A freeform item's parts, located in its payload.
struct FreeForm {
    std::string mean, name;
    // Points into the data of the parsed item, so it is valid only until that data is replaced or
    // the item is erased.
    const uint8_t* value = nullptr;
    size_t valueSize = 0;
};

// Walks the sub-boxes of a "----" item. A sub-box that does not fit makes the whole item
// unreadable, and the callers then treat it as no match and leave it as it is.
bool parseFreeForm(const Box& item, FreeForm& ff) {
    if (item.type != fourcc("----") || item.container) return false;
    const auto& d = item.data;
    size_t pos = 0;
    bool haveValue = false;
    while (d.size() - pos >= 8) {
        const uint64_t size = be32(d.data() + pos);
        const uint32_t type = be32(d.data() + pos + 4);
        if (size < 8 || size > d.size() - pos) return false;
        const uint8_t* body = d.data() + pos + 8;
        const size_t len = size_t(size) - 8;
        // Four bytes of version and flags come before the text. If a sub-box is repeated, the last
        // "mean" or "name" counts, whereas the first "data" does.
        if ((type == fourcc("mean") || type == fourcc("name")) && len >= 4) {
            std::string text(reinterpret_cast<const char*>(body + 4), len - 4);
            (type == fourcc("mean") ? ff.mean : ff.name) = text;
        } else if (type == fourcc("data") && len >= 8 && !haveValue) {
            // Skips the type indicator and the locale, four bytes each, which freeFormPayload
            // writes in front of the value.
            ff.value = body + 8;
            ff.valueSize = len - 8;
            haveValue = true;
        }
        pos += size;
    }
    // An item without a "data" box does not count as a freeform item, so getting, setting and
    // deleting all pass it by. An empty value is still a value: haveValue tells the two apart.
    return haveValue;
}

std::unique_ptr<Box> makeLeaf(const char* type, std::vector<uint8_t> data) {
    auto b = std::make_unique<Box>();
    b->type = typeOf(type);
    b->data = std::move(data);
    return b;
}

// A container can carry data of its own besides its children: `prefix` is used for the version and
// flags of the "meta" box.
std::unique_ptr<Box> makeContainer(const char* type, std::vector<uint8_t> prefix = {}) {
    auto b = makeLeaf(type, std::move(prefix));
    b->container = true;
    return b;
}

void putSubBox(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    // The size field counts its own 8-byte header: a body of 5 bytes is written as size 13.
    putBe32(out, uint32_t(body.size() + 8));
    putType(out, typeOf(type));
    out.insert(out.end(), body.begin(), body.end());
}

// Builds the payload of a "----" item without that item's own header, in the layout parseFreeForm
// reads back. The fixed parts take 12 + 12 + 16 = 40 bytes, so a 3-byte mean, a 2-byte name and a
// 4-byte value give 49.
std::vector<uint8_t> freeFormPayload(const char* mean, const char* name, const uint8_t* value, uint32_t size) {
    std::vector<uint8_t> out, body;
    body.assign(4, 0);
    body.insert(body.end(), mean, mean + std::strlen(mean));
    putSubBox(out, "mean", body);
    body.assign(4, 0);
    body.insert(body.end(), name, name + std::strlen(name));
    putSubBox(out, "name", body);
    body.clear();
    putBe32(body, 1);  // UTF-8 text
    putBe32(body, 0);  // locale
    body.insert(body.end(), value, value + size);
    putSubBox(out, "data", body);
    return out;
}

// Prints one line per box, indented two spaces per level, and recurses into the children. "(kept)"
// marks a box that was not split into children; a line starting with "+" tells of bytes left over
// after the last child.
void dumpBox(const Box& b, int depth, std::string& out) {
    char line[160];
    std::snprintf(line, sizeof line, "%*s%s %llu%s\n", depth * 2, "", fourccText(b.type).c_str(),
                  static_cast<unsigned long long>(b.totalSize()), b.container ? "" : " (kept)");
    out += line;
    for (auto& c : b.children) dumpBox(*c, depth + 1, out);
    if (!b.trailing.empty()) out += std::string(depth * 2 + 2, ' ') + "+" + std::to_string(b.trailing.size()) + " bytes\n";
}

// Upper limit for the buffer when copying to the output or writing zeros, so that memory use does
// not grow with the size of the media data.
constexpr uint64_t kCopyBlock = 1 << 20;
// Bytes read at once for the samples of a walk or a batch of patches.
constexpr uint64_t kReadAhead = 256 << 10;

}  // namespace

// joinReport gets the members, not the parameters, which have been moved from by then. This needs
// message, where and errnum to be declared before m_text in the class, as members are initialized
// in the order of their declaration.
MP4Error::MP4Error(std::string message_, std::string where_, int errnum_)
    : message(std::move(message_)), where(std::move(where_)), errnum(errnum_),
      m_text(joinReport(message, where, errnum)) {}

MP4File::MP4File(uint32_t verbosity) : m_verbosity(verbosity) {}

MP4File::~MP4File() { CloseHandles(); }

// Puts the object back into the state where no file is open (m_mode 0). The tree and the box list
// are left alone: callers that give up on a file reset them separately, and after
// FinishOptimalWrite the parsed data can still be queried.
void MP4File::CloseHandles() {
    DropReadAhead();
    if (m_fd >= 0) close(m_fd);
    // A descriptor handed in through UseOutput belongs to the caller and stays open.
    if (m_outFd >= 0 && m_outOwned) close(m_outFd);
    m_fd = m_outFd = -1;
    m_outOwned = true;
    m_fixedFd = false;
    m_staged = false;
    m_overlay.clear();
    m_overlay.shrink_to_fit();
    m_mode = 0;
}

void MP4File::Read(const char* fileName) { OpenOrClose(fileName, false); }

void MP4File::Read(int fd, const char* fileName) {
    const char* where = "MP4File::Read";
    if (m_mode) throw MP4Error("a file is already open", where);
    // Works on a duplicate, so the caller keeps its own descriptor and may close it at any time.
    // The two share one file offset, which does not matter because all reading is done with pread.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw MP4Error(std::string("failed to open ") + fileName, where, errno);
    try {
        Open(fileName, false, own);
    } catch (const MP4Error&) {
        CloseHandles();
        m_tree.reset();
        m_topBoxes.clear();
        throw;
    }
}

// Lets a file opened with Read be changed without touching it: WriteAt collects the bytes in
// m_overlay and the reads lay them over the file's content. BeginOptimalWrite and
// CopyChunksToOutput then carry them into a new file, since FinishWriteRoot refuses a staged one.
void MP4File::StageChanges() {
    if (m_mode != 'r') throw MP4Error(m_mode ? "already modified" : "no file open", "MP4File::StageChanges");
    m_mode = 'w';
    m_staged = true;
}

bool MP4File::IsFragmented() const {
    for (auto& b : m_topBoxes)
        if (!std::strcmp(b.type, "moof")) return true;
    // A movie box with an "mvex" child announces fragments, even when no "moof" box is present
    // yet.
    return m_tree && m_tree->moov->child(fourcc("mvex"));
}

uint64_t MP4File::GetTrackSampleBytes(MP4TrackId trackId) const {
    const Track& t = m_tree->tracks[FindTrackIndex(trackId)];
    // Samples are numbered from 1, so the sum starts at sample 1 and takes sampleCount of them.
    return t.sampleCount ? t.bytesOf(1, t.sampleCount) : 0;
}

bool MP4File::ChunksLieInsideFile() const {
    if (!m_tree) return false;
    for (const Track& t : m_tree->tracks) {
        for (const StscRun& run : t.stsc) {
            for (uint64_t k = 0; k < run.chunks; ++k) {
                // With 10 samples per chunk and a run starting at sample 1, chunk k = 2 begins at
                // sample 21. If the track has 25 samples, that chunk holds min(10, 25 - 21 + 1) =
                // 5, and the next one would begin past the end and stops the run.
                const uint64_t first = run.firstSample + k * run.samplesPerChunk;
                if (first > t.sampleCount) break;
                const uint64_t count = std::min<uint64_t>(run.samplesPerChunk, t.sampleCount - first + 1);
                const uint64_t size = t.bytesOf(first, count);
                const uint64_t source = t.chunkOffsets[size_t(run.firstChunk - 1 + k)];
                // Compared by subtraction because source + size could wrap around in 64 bits and
                // look as if it fitted.
                if (source > m_openingSize || size > m_openingSize - source) return false;
            }
        }
    }
    return true;
}

void MP4File::Modify(const char* fileName) { OpenOrClose(fileName, true); }

// Device and inode say which file it is; size and modification time show whether its content was
// changed since. False when fstat fails, with errno set by it.
bool MP4File::IdentityOf(int fd, Identity& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.mtimeSec = int64_t(st.st_mtim.tv_sec);
    id.mtimeNsec = int64_t(st.st_mtim.tv_nsec);
    return true;
}

bool MP4File::IsSameFile(int fd) const {
    Identity id;
    return m_mode && IdentityOf(fd, id) && id.dev == m_identity.dev && id.ino == m_identity.ino &&
           id.size == m_identity.size && id.mtimeSec == m_identity.mtimeSec && id.mtimeNsec == m_identity.mtimeNsec;
}

// Hands out the open descriptor or reopens the file by name, since Open and Release leave an idle
// file closed. ReadAt, ReadSampleBytes and WriteAt call it for every transfer, so no caller has to
// open anything first.
int MP4File::Descriptor() const {
    if (m_fd >= 0) return m_fd;
    const char* where = "MP4File::Reopen";
    // A file given by descriptor is never reopened by name: the name passed along with it is not
    // proof that it leads to the same file.
    if (!m_mode || m_fixedFd) throw MP4Error("no file open", where);
    // A staged file is only ever read.
    const bool writes = m_mode == 'w' && !m_staged;
    const int fd = open(m_fileName.c_str(), (writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw MP4Error(std::string("failed to open ") + m_fileName, where, errno);
    // The tree and every position taken from it describe the parsed file:
    // anything else under its name is refused, never read or patched.
    if (!IsSameFile(fd)) {
        close(fd);
        throw MP4Error(m_fileName + " was replaced or changed after it was read", where);
    }
    m_fd = fd;
    return m_fd;
}

// Gives up the descriptor between uses; the next access reopens it through Descriptor. The block
// read ahead goes too, since the file may change while it is closed. A descriptor passed to Read
// stays open, as there would be no way to get it back.
void MP4File::Release() {
    DropReadAhead();
    if (m_fd < 0 || m_fixedFd) return;
    const int fd = m_fd;
    // Cleared before closing, so that an exception below cannot leave a closed descriptor number
    // behind to be used or closed again.
    m_fd = -1;
    if (m_mode != 'w' || m_staged) {
        close(fd);
        return;
    }
    // Our own writes change the size and time the next reopen expects.
    const bool known = IdentityOf(fd, m_identity);
    // The identity has to be taken while the descriptor is still open. A failing close is reported
    // because it can be the first sign that written data did not reach the file.
    if (close(fd) != 0 || !known) throw MP4Error("close failed", "MP4File::Release", errno);
}

void MP4File::OpenOrClose(const char* fileName, bool writable) {
    // Tested outside the try block: the refusal must not run the cleanup below, which would close
    // the file that is already open.
    if (m_mode) throw MP4Error("a file is already open", writable ? "MP4File::Modify" : "MP4File::Read");
    try {
        Open(fileName, writable);
    } catch (const MP4Error&) {
        // Nothing stays open after a file that cannot be read.
        CloseHandles();
        m_tree.reset();
        m_topBoxes.clear();
        throw;
    }
}

void MP4File::Open(const char* fileName, bool writable, int fd) {
    const char* where = writable ? "MP4File::Modify" : "MP4File::Read";
    m_fileName = fileName;
    m_topBoxes.clear();
    m_tree.reset();
    m_finished = false;
    m_staged = false;
    m_overlay.clear();
    DropReadAhead();
    m_fixedFd = fd >= 0;
    // Non-blocking, so that a FIFO without a writer is refused below
    // instead of stopping the program; reads of a regular file are not affected.
    m_fd = m_fixedFd ? fd : open(fileName, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) throw MP4Error(std::string("failed to open ") + fileName, where, errno);
    struct stat st;
    if (fstat(m_fd, &st) != 0 || !IdentityOf(m_fd, m_identity)) throw MP4Error("fstat failed", where, errno);
    if (!S_ISREG(st.st_mode)) throw MP4Error(std::string(fileName) + " is not a regular file", where);
    m_openingSize = m_currentSize = uint64_t(st.st_size);
    // Reading mode holds until the movie is parsed. Write mode is set at the very end, so a file
    // that fails to parse never counts as writable.
    m_mode = 'r';

    uint64_t pos = 0;
    const MP4BoxInfo* moov = nullptr;
    // Lists the top-level boxes without reading their payloads. Each accepted size is at least its
    // header and at most what is left, so pos always moves forward and ends exactly at the end of
    // the file.
    while (pos < m_openingSize) {
        const uint64_t left = m_openingSize - pos;
        if (left < 8) throw invalidFile("truncated box header at the end of the file", where);
        uint8_t h[16];
        ReadAt(pos, h, 8);
        MP4BoxInfo b{};
        std::memcpy(b.type, h + 4, 4);
        b.start = pos;
        b.headerSize = 8;
        b.size = be32(h);
        if (b.size == 1) {
            // Size 1 announces a 64-bit size in the 8 bytes after the type, so 16 bytes must be
            // there before it is read.
            if (left < 16) throw invalidFile("truncated box header at the end of the file", where);
            ReadAt(pos + 8, h + 8, 8);
            b.size = be64(h + 8);
            b.headerSize = 16;
        } else if (b.size == 0) {
            b.size = left;
            b.sizeToEnd = true;
        }
        // The 16-byte extended type counts as part of the header: 24 bytes in all, or 32 with a
        // 64-bit size.
        if (!std::memcmp(b.type, "uuid", 4)) b.headerSize += 16;
        if (b.size < b.headerSize || b.size > left)
            throw invalidFile(std::string("top-level box '") + fourccText(be32(h + 4)) + "' does not fit the file", where);
        m_topBoxes.push_back(b);
        pos += b.size;
    }
    for (auto& b : m_topBoxes) {
        if (!std::strcmp(b.type, "moov")) {
            // A pointer into m_topBoxes, taken only after the list is complete, because adding
            // boxes could move the elements. The first movie box wins.
            moov = &b;
            break;
        }
    }
    if (!moov) throw invalidFile("no movie box", where);
    std::vector<uint8_t> payload(moov->payloadSize());
    ReadAt(moov->start + moov->headerSize, payload.data(), payload.size());
    m_tree = parseMovie(payload, moov->headerSize == 16, m_openingSize);
    // Kept as an index, which tells FinishWriteRoot and Dump which top-level box the tree came
    // from.
    m_tree->moovIndex = size_t(moov - m_topBoxes.data());
    if (writable) m_mode = 'w';
    // An idle file holds no descriptor.
    Release();
}

// Guards the methods that change metadata or write to the input. A staged file passes, since
// StageChanges sets mode 'w' as well.
void MP4File::CheckWriteMode(const char* where) const {
    if (m_mode == 'r') throw MP4Error("operation not permitted in read mode", where);
    if (m_mode != 'w') throw MP4Error("no file open", where);
}

static void requireOpen(const std::unique_ptr<MP4Tree>& tree, const char* where) {
    if (!tree) throw MP4Error("no file open", where);
}

// Counts the tracks whose handler equals `type`, or all of them when `type` is null. The second
// argument has no effect. Without an open file the answer is 0, not an error.
uint32_t MP4File::GetNumberOfTracks(const char* type, uint8_t) const {
    if (!m_tree) return 0;
    uint32_t n = 0;
    for (auto& t : m_tree->tracks)
        if (!type || t.handler == typeOf(type)) ++n;
    return n;
}

MP4TrackId MP4File::FindTrackId(uint16_t index, const char* type, uint8_t) const {
    requireOpen(m_tree, "FindTrackId");
    uint32_t n = 0;
    for (auto& t : m_tree->tracks) {
        if (type && t.handler != typeOf(type)) continue;
        // The index counts from 0 among the matching tracks only: index 1 with type "soun" is the
        // second sound track, wherever it stands in the movie.
        if (n++ == index) return t.id;
    }
    throw MP4Error("Track index doesn't exist", "FindTrackId");
}

size_t MP4File::FindTrackIndex(MP4TrackId trackId) const {
    if (m_tree) {
        for (size_t i = 0; i < m_tree->tracks.size(); ++i)
            if (m_tree->tracks[i].id == trackId) return i;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "Track id %d doesn't exist", int(trackId));
    throw MP4Error(msg, "FindTrackIndex");
}

std::string MP4File::GetTrackType(MP4TrackId trackId) const {
    return fourccText(m_tree->tracks[FindTrackIndex(trackId)].handler);
}

std::string MP4File::GetTrackMediaDataName(MP4TrackId trackId) const {
    const Track& t = m_tree->tracks[FindTrackIndex(trackId)];
    size_t pos, size;
    if (!firstSampleEntry(*t.stsd, pos, size)) return std::string();
    // The type of the first sample entry, for example "mp4a", follows its 4-byte size. Further
    // entries of the table are not looked at.
    return fourccText(be32(t.stsd->data.data() + pos + 4));
}

bool MP4File::GetTrackESConfiguration(MP4TrackId trackId, std::vector<uint8_t>& config) const {
    const Track& t = m_tree->tracks[FindTrackIndex(trackId)];
    config.clear();
    size_t pos, size;
    if (!firstSampleEntry(*t.stsd, pos, size)) return false;
    const auto& d = t.stsd->data;
    const uint32_t type = be32(d.data() + pos + 4);
    if (type != fourcc("mp4a") && type != fourcc("enca")) return false;
    // Sample entry (8 bytes) and audio fields (20); QuickTime sound
    // descriptions of version 1 and 2 carry 16 or 36 more.
    size_t fixed = 8 + 8 + 20;
    // Must come before the version is read at offset 16. The fixed part is 8 + 8 + 20 = 36 bytes,
    // 52 for version 1 and 72 for version 2, and child boxes start after it; the second test
    // covers the longer forms.
    if (size < fixed) return false;
    const uint32_t version = be16(d.data() + pos + 16);
    fixed += version == 1 ? 16 : version == 2 ? 36 : 0;
    if (size < fixed) return false;
    if (!findEsds(d, pos + fixed, pos + size, config)) {
        config.clear();
        return false;
    }
    return true;
}

uint32_t MP4File::GetTrackTimeScale(MP4TrackId trackId) const {
    return m_tree->tracks[FindTrackIndex(trackId)].timescale;
}

MP4SampleId MP4File::GetTrackNumberOfSamples(MP4TrackId trackId) const {
    return m_tree->tracks[FindTrackIndex(trackId)].sampleCount;
}

// Sample ids run from 1 to sampleCount. The message counts from 0, so id 11 of a track with 10
// samples reads "index 10 of 10", and id 0 shows as 4294967295.
static void checkSampleId(const Track& t, MP4SampleId id) {
    if (id == 0 || id > t.sampleCount) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "index %u of %u", id == 0 ? 0xFFFFFFFFu : id - 1, t.sampleCount);
        throw MP4Error(msg, "MP4Array::[]", ERANGE);
    }
}

uint32_t MP4File::GetSampleSize(MP4TrackId trackId, MP4SampleId sampleId) const {
    const Track& t = m_tree->tracks[FindTrackIndex(trackId)];
    checkSampleId(t, sampleId);
    return t.sampleSize(sampleId);
}

// Finds the run that holds the sample, then the chunk within the run, and adds the sizes of the
// samples before it in that chunk. The binary search needs the runs ordered by firstSample.
uint64_t MP4File::GetSampleFileOffset(MP4TrackId trackId, MP4SampleId sampleId) const {
    const Track& t = m_tree->tracks[FindTrackIndex(trackId)];
    checkSampleId(t, sampleId);
    // The last run that starts at or before the sample and holds samples.
    auto it = std::upper_bound(t.stsc.begin(), t.stsc.end(), uint64_t(sampleId),
                               [](uint64_t s, const StscRun& r) { return s < r.firstSample; });
    while (it != t.stsc.begin() && (it - 1)->samplesPerChunk == 0) --it;
    if (it == t.stsc.begin()) throw invalidFile("sample outside the sample-to-chunk table", "GetSampleFileOffset");
    const StscRun& run = *(it - 1);
    // For a run with firstChunk 3, firstSample 21 and 10 samples per chunk, sample 35 gives (35 -
    // 21) / 10 = 1, so chunk 4. That chunk begins at sample 31, and the sizes of samples 31 to 34
    // are added to its offset. Runs with 0 samples per chunk were passed over above, or this would
    // divide by zero.
    const uint64_t inRun = (sampleId - run.firstSample) / run.samplesPerChunk;
    if (inRun >= run.chunks) throw invalidFile("sample outside the sample-to-chunk table", "GetSampleFileOffset");
    const uint64_t chunk = run.firstChunk + inRun;  // 1-based, within the offset table
    const uint64_t first = run.firstSample + inRun * run.samplesPerChunk;
    return t.chunkOffsets[chunk - 1] + t.bytesOf(first, sampleId - first);
}

void MP4File::ReadSample(MP4TrackId trackId, MP4SampleId sampleId, std::vector<uint8_t>& bytes) const {
    const uint64_t offset = GetSampleFileOffset(trackId, sampleId);
    const uint32_t size = GetSampleSize(trackId, sampleId);
    // Checked before the buffer is resized, so a wrong size in the tables cannot ask for more
    // memory than the file is long.
    if (offset > m_openingSize || size > m_openingSize - offset)
        throw invalidFile("sample lies outside the file", "MP4File::ReadSample");
    bytes.resize(size);
    ReadSampleBytes(offset, bytes.data(), size);
}

// Reads exactly `len` bytes or throws: a short read continues, an interrupted one is repeated and
// the end of the file is an error.
void MP4File::ReadAt(uint64_t pos, void* buf, size_t len) const {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (len) {
        const ssize_t r = pread(Descriptor(), p, len, off_t(pos));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw MP4Error("read failed", "MP4File::ReadAt", errno);
        }
        if (r == 0) throw MP4Error("read beyond the end of the file", "MP4File::ReadAt");
        p += r;
        pos += uint64_t(r);
        len -= size_t(r);
    }
    // The loop has moved pos and counted len down to 0, so start and length are worked out again
    // from how far p has come.
    const size_t got = size_t(p - static_cast<uint8_t*>(buf));
    ApplyOverlay(pos - got, static_cast<uint8_t*>(buf), got);
}

// Each entry is position << 8 | value in ascending order, so position 5 with value 0x41 is 0x541.
// Searching for pos << 8 finds the first entry at or after pos whatever its value, and the cast to
// uint8_t takes the value back out.
void MP4File::ApplyOverlay(uint64_t pos, uint8_t* buf, size_t len) const {
    // Staged bytes lie over what the file holds.
    for (auto it = std::lower_bound(m_overlay.begin(), m_overlay.end(), pos << 8);
         it != m_overlay.end() && (*it >> 8) < pos + len; ++it)
        buf[(*it >> 8) - pos] = uint8_t(*it);
}

// Serves small neighbouring reads from one block held in m_ahead. A request that is not wholly
// inside the block replaces it with one starting at pos, so going through the samples in file
// order needs few system calls.
void MP4File::ReadSampleBytes(uint64_t pos, void* buf, size_t len) const {
    if (pos < m_aheadPos || pos - m_aheadPos > m_ahead.size() || len > m_ahead.size() - (pos - m_aheadPos)) {
        // The bytes asked for must all be read; those after them only as far
        // as the file has them.
        const uint64_t rest = pos < m_currentSize ? m_currentSize - pos : 0;
        // At least the bytes asked for, even if that is more than the read-ahead size, otherwise
        // up to 256 KiB but not past the known end of the file.
        const size_t want = size_t(std::max<uint64_t>(len, std::min<uint64_t>(kReadAhead, rest)));
        m_ahead.clear();
        m_ahead.resize(want);
        size_t got = 0;
        try {
            while (got < want) {
                const ssize_t r = pread(Descriptor(), m_ahead.data() + got, want - got, off_t(pos + got));
                if (r < 0 && errno == EINTR) continue;
                // Once the requested bytes are there, an error or the end of the file merely ends
                // the reading ahead. Before that point either one is thrown.
                if (r <= 0 && got >= len) break;
                if (r < 0) throw MP4Error("read failed", "MP4File::ReadAt", errno);
                if (r == 0) throw MP4Error("read beyond the end of the file", "MP4File::ReadAt");
                got += size_t(r);
            }
        } catch (const MP4Error&) {
            // The block was resized before reading, so its unread part is zeros. It must not stay
            // behind, or a later call would take it for file content.
            m_ahead.clear();
            throw;
        }
        m_ahead.resize(got);
        m_aheadPos = pos;
    }
    std::memcpy(buf, m_ahead.data() + (pos - m_aheadPos), len);
    // Applied to the caller's copy and not to m_ahead, which holds the plain content of the file.
    // Bytes staged after the block was read therefore show up as well.
    ApplyOverlay(pos, static_cast<uint8_t*>(buf), len);
}

void MP4File::DropReadAhead() const {
    m_ahead.clear();
    m_ahead.shrink_to_fit();
    m_aheadPos = 0;
}

void MP4File::StageByte(uint64_t pos, uint8_t value) {
    // The position shares a 64-bit key with the value's 8 bits, which leaves 56 bits for it.
    if (pos >= (uint64_t(1) << 56)) throw MP4Error("position beyond the staged range", "MP4File::WriteAt");
    const uint64_t key = (pos << 8) | value;
    // Writing in ascending order just appends. Any other order needs the search below and may
    // shift the entries behind it, which gets slow with a large overlay.
    if (m_overlay.empty() || (m_overlay.back() >> 8) < pos) {
        m_overlay.push_back(key);
        return;
    }
    auto it = std::lower_bound(m_overlay.begin(), m_overlay.end(), pos << 8);
    // A position staged before gets its new value in place, so there is one entry per position and
    // the order holds.
    if (it != m_overlay.end() && (*it >> 8) == pos)
        *it = key;
    else
        m_overlay.insert(it, key);
}

void MP4File::WriteAt(uint64_t pos, const void* buf, size_t len) {
    CheckWriteMode("MP4File::WriteAt");
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    if (m_staged) {
        // Staged bytes can replace existing ones but not lengthen the file, because the reads
        // fetch from the file first and lay the overlay on top.
        if (pos > m_currentSize || len > m_currentSize - pos)
            throw MP4Error("write beyond the end of the file", "MP4File::WriteAt");
        for (size_t i = 0; i < len; ++i) StageByte(pos + i, p[i]);
        return;
    }
    // The block read ahead keeps what the file holds now.
    const uint64_t from = std::max(pos, m_aheadPos), to = std::min(pos + len, m_aheadPos + m_ahead.size());
    // Copies just the overlap. With a block of 500 bytes at 1000 and a write of 20 bytes at 990,
    // from is 1000 and to is 1010, so ten bytes starting at p + 10 go to the front of the block.
    if (from < to) std::memcpy(m_ahead.data() + (from - m_aheadPos), p + (from - pos), size_t(to - from));
    while (len) {
        const ssize_t r = pwrite(Descriptor(), p, len, off_t(pos));
        if (r < 0) {
            if (errno == EINTR) continue;
            // The block already has the new bytes, but how many of them reached the file is
            // unknown. Dropping it makes the next read fetch what is really there.
            DropReadAhead();
            throw MP4Error("write failed", "MP4File::WriteAt", errno);
        }
        p += r;
        pos += uint64_t(r);
        len -= size_t(r);
    }
}

// Writes a "free" box filled with zeros. totalSize includes the header and must be at least 8, or
// the subtraction for the payload below would wrap. Beyond 32 bits the header takes the 16-byte
// form.
void MP4File::WriteFreeBox(uint64_t pos, uint64_t totalSize) {
    std::vector<uint8_t> h;
    if (totalSize > 0xFFFFFFFFull) {
        putBe32(h, 1);
        putType(h, fourcc("free"));
        putBe64(h, totalSize);
    } else {
        putBe32(h, uint32_t(totalSize));
        putType(h, fourcc("free"));
    }
    WriteAt(pos, h.data(), h.size());
    pos += h.size();
    uint64_t left = totalSize - h.size();
    const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(left, kCopyBlock)), 0);
    while (left) {
        const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
        WriteAt(pos, zeros.data(), n);
        pos += n;
        left -= n;
    }
}

// Writes the changed movie box into the file itself and returns the offset where it ends. If
// nothing but padding follows the old movie box, the new one starts at the same place; otherwise
// it is appended, so media data never moves and chunk offsets stay valid. Bytes beyond the
// returned offset are not cut off here.
uint64_t MP4File::FinishWriteRoot() {
    CheckWriteMode("MP4File::FinishWrite");
    if (m_staged) throw MP4Error("a staged file is finished by a rewrite", "MP4File::FinishWrite");
    std::vector<uint8_t> moov;
    m_tree->moov->serialize(moov);
    const size_t idx = m_tree->moovIndex;
    bool lastOfAll = true;
    for (size_t i = idx + 1; i < m_topBoxes.size(); ++i)
        if (!isPadding(m_topBoxes[i].type)) lastOfAll = false;
    uint64_t pos;
    if (lastOfAll) {
        pos = m_topBoxes[idx].start;
    } else {
        // The old movie box becomes padding; the new one goes after the
        // media data, so a box reaching to the end of the file gets its
        // size written out first.
        const MP4BoxInfo& last = m_topBoxes.back();
        if (last.sizeToEnd) {
            // The size is patched into the 4-byte field that held 0, so it has to fit 32 bits. A
            // "uuid" box, whose header is longer than 8, is refused as well.
            if (last.headerSize != 8 || last.size > 0xFFFFFFFFull)
                throw MP4Error("cannot append to a file whose last box reaches to its end", "MP4File::FinishWrite");
            std::vector<uint8_t> s;
            putBe32(s, uint32_t(last.size));
            WriteAt(last.start, s.data(), 4);
        }
        // Overwrites the type alone. The size stays, so the old box becomes a "free" box of the
        // same length and the boxes after it are still found.
        WriteAt(m_topBoxes[idx].start + 4, "free", 4);
        pos = m_openingSize;
    }
    WriteAt(pos, moov.data(), moov.size());
    m_currentSize = pos + moov.size();
    m_finished = true;
    return m_currentSize;
}

uint64_t MP4File::GetIntegerProperty(const char* path) const {
    requireOpen(m_tree, "GetIntegerProperty");
    const MvhdField& f = mvhdField(path, "GetIntegerProperty");
    const auto& d = m_tree->mvhd->data;
    // The first payload byte is the version. Whatever is not 1 is read with the version 0 layout,
    // where each of these fields has 32 bits.
    if (d[0] == 1) return f.wide1 ? be64(d.data() + f.pos1) : be32(d.data() + f.pos1);
    return be32(d.data() + f.pos0);
}

// Changes the parsed movie header in memory and writes nothing to the file. In a 32-bit field just
// the low 32 bits of the value are kept, so the caller has to stay within that range.
void MP4File::SetIntegerProperty(const char* path, uint64_t value) {
    requireOpen(m_tree, "SetIntegerProperty");
    const MvhdField& f = mvhdField(path, "SetIntegerProperty");
    auto& d = m_tree->mvhd->data;
    std::vector<uint8_t> bytes;
    size_t pos = f.pos0;
    if (d[0] == 1) {
        pos = f.pos1;
        if (f.wide1) putBe64(bytes, value);
        else putBe32(bytes, uint32_t(value));
    } else {
        putBe32(bytes, uint32_t(value));
    }
    std::copy(bytes.begin(), bytes.end(), d.begin() + pos);
}

// Looks through moov.udta.meta.ilst for the first item whose mean and name both match exactly.
// `value` is left untouched when the result is false.
bool MP4File::GetMetadataFreeForm(const char* name, std::vector<uint8_t>& value, const char* mean) const {
    requireOpen(m_tree, "GetMetadataFreeForm");
    const Box* udta = m_tree->moov->child(fourcc("udta"));
    const Box* meta = udta ? udta->child(fourcc("meta")) : nullptr;
    const Box* ilst = meta ? meta->child(fourcc("ilst")) : nullptr;
    if (!ilst) return false;
    for (auto& item : ilst->children) {
        FreeForm ff;
        if (parseFreeForm(*item, ff) && ff.mean == mean && ff.name == name) {
            value.assign(ff.value, ff.value + ff.valueSize);
            return true;
        }
    }
    return false;
}

// Sets one freeform item in the parsed tree and creates the boxes on the way to it that do not
// exist. Nothing reaches the file until the movie box is written by FinishWriteRoot or
// BeginOptimalWrite.
void MP4File::SetMetadataFreeForm(const char* name, const uint8_t* value, uint32_t valueSize, const char* mean) {
    const char* where = "MP4File::SetMetadataFreeForm";
    CheckWriteMode(where);
    Box& moov = *m_tree->moov;
    Box* udta = moov.child(fourcc("udta"));
    // The raw pointer stays good when `children` grows, because the vector moves the owning
    // pointers and not the boxes.
    if (!udta) udta = moov.children.emplace_back(makeContainer("udta")).get();
    // A box of this type exists but was not split into children. Throwing keeps its content, which
    // could not be merged with a new item.
    if (!udta->container) throw invalidFile("unreadable 'udta' box", where);
    Box* meta = udta->child(fourcc("meta"));
    if (!meta) {
        meta = udta->children.emplace_back(makeContainer("meta", {0, 0, 0, 0})).get();
        // The handler iTunes-style readers expect before the item list.
        meta->children.push_back(makeLeaf("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l',
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    if (!meta->container) throw invalidFile("unreadable 'meta' box", where);
    Box* ilst = meta->child(fourcc("ilst"));
    if (!ilst) ilst = meta->children.emplace_back(makeContainer("ilst")).get();
    if (!ilst->container) throw invalidFile("unreadable 'ilst' box", where);

    auto payload = freeFormPayload(mean, name, value, valueSize);
    bool placed = false;
    auto& items = ilst->children;
    for (auto it = items.begin(); it != items.end();) {
        FreeForm ff;
        if (parseFreeForm(**it, ff) && ff.mean == mean && ff.name == name) {
            // The first match takes the new value and keeps its place in the list; further items
            // with the same mean and name are removed, so that exactly one remains.
            if (!placed) {
                (*it)->data = payload;
                (*it)->large = false;
                placed = true;
            } else {
                it = items.erase(it);
                continue;
            }
        }
        ++it;
    }
    if (!placed) items.push_back(makeLeaf("----", std::move(payload)));
}

bool MP4File::DeleteMetadataFreeForm(const char* name, const char* mean) {
    const char* where = "MP4File::DeleteMetadataFreeForm";
    CheckWriteMode(where);
    Box* udta = m_tree->moov->child(fourcc("udta"));
    Box* meta = udta ? udta->child(fourcc("meta")) : nullptr;
    Box* ilst = meta ? meta->child(fourcc("ilst")) : nullptr;
    if (!ilst) return false;
    auto& items = ilst->children;
    const size_t before = items.size();
    // Removes every matching item, duplicates included. The item list itself stays even if it ends
    // up empty.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const std::unique_ptr<Box>& b) {
                                   FreeForm ff;
                                   return parseFreeForm(*b, ff) && ff.mean == mean && ff.name == name;
                               }),
                items.end());
    return items.size() != before;
}

std::string MP4File::Dump() const {
    std::string out;
    char line[200];
    for (auto& b : m_topBoxes) {
        std::snprintf(line, sizeof line, "%s at %llu size %llu%s\n", b.type,
                      static_cast<unsigned long long>(b.start), static_cast<unsigned long long>(b.size),
                      b.sizeToEnd ? " (to end of file)" : "");
        out += line;
        // Compares addresses, so only the movie box that was parsed gets its tree printed, not
        // another "moov" that may follow it.
        if (m_tree && &b == &m_topBoxes[m_tree->moovIndex])
            for (auto& c : m_tree->moov->children) dumpBox(*c, 1, out);
    }
    if (!m_tree) return out;
    for (auto& t : m_tree->tracks) {
        std::snprintf(line, sizeof line,
                      "track %u %s timescale %u: %u samples, %zu chunks (%s), %zu sample-to-chunk runs\n", t.id,
                      fourccText(t.handler).c_str(), t.timescale, t.sampleCount, t.chunkOffsets.size(),
                      t.co64 ? "co64" : "stco", t.stsc.size());
        out += line;
        for (auto& r : t.stsc) {
            std::snprintf(line, sizeof line, "  chunks %u.. (%llu) x %u samples from sample %llu\n", r.firstChunk,
                          static_cast<unsigned long long>(r.chunks), r.samplesPerChunk,
                          static_cast<unsigned long long>(r.firstSample));
            out += line;
        }
    }
    return out;
}

void MP4File::OpenOutput(const char* fileName) {
    const char* where = "MP4File::OpenOutput";
    // Never through a link, and emptied only once it is known to be a
    // regular file that no other name leads to.
    const int fd = open(fileName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) throw MP4Error(std::string("failed to open ") + fileName, where, errno);
    struct stat b;
    // Stays null while the output is acceptable. The tests run in order and ftruncate comes last,
    // so a file that is refused, the input itself above all, keeps its content.
    const char* refused = nullptr;
    int err = 0;
    if (fstat(fd, &b) != 0)
        refused = "fstat failed", err = errno;
    else if (uint64_t(b.st_dev) == m_identity.dev && uint64_t(b.st_ino) == m_identity.ino)
        refused = "cannot rewrite a file into itself";
    else if (!S_ISREG(b.st_mode) || b.st_nlink > 1)
        refused = "output is not a regular file of its own";
    else if (b.st_size != 0 && ftruncate(fd, 0) != 0)
        refused = "cannot empty the output", err = errno;
    if (refused) {
        close(fd);
        throw MP4Error(std::string(refused) + ": " + fileName, where, err);
    }
    // Stored only after all tests have passed; a refused descriptor is closed above and never
    // reaches CloseHandles.
    m_outFd = fd;
    m_outOwned = true;
    m_outName = fileName;
    m_outPos = 0;
}

// Writes to a descriptor that the caller owns and closes. Unlike OpenOutput it neither tests nor
// empties the file, so it must be empty already: BeginOptimalWrite leaves a gap in it that has to
// read as zeros.
void MP4File::UseOutput(int fd) {
    m_outFd = fd;
    m_outOwned = false;
    m_outName.clear();
    m_outPos = 0;
}

// Appends at m_outPos, which this class counts itself; pwrite leaves the descriptor's own offset
// alone.
void MP4File::WriteOut(const void* buf, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (len) {
        const ssize_t r = pwrite(m_outFd, p, len, off_t(m_outPos));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw MP4Error("write failed", "MP4File::WriteOut", errno);
        }
        p += r;
        m_outPos += uint64_t(r);
        len -= size_t(r);
    }
}

void MP4File::CopyToOutput(uint64_t source, uint64_t size) {
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, kCopyBlock)));
    while (size) {
        const size_t n = size_t(std::min<uint64_t>(size, buf.size()));
        // Goes through ReadAt, so staged bytes are part of what is copied.
        ReadAt(source, buf.data(), n);
        WriteOut(buf.data(), n);
        source += n;
        size -= n;
    }
}

// Plans the new file and writes all of it up to the header of the media data. An output must have
// been set first, and CopyChunksToOutput and FinishOptimalWrite must follow in that order. Chunks
// are laid out by start time, so that tracks played together lie close together.
void MP4File::BeginOptimalWrite(uint32_t freeAtomSize) {
    const char* where = "MP4MetaFile::Optimize";
    requireOpen(m_tree, where);
    MP4Tree& tree = *m_tree;
    const uint64_t movieScale = GetIntegerProperty("moov.mvhd.timeScale");

    // Every chunk with its start time on the movie time scale.
    struct Candidate {
        uint64_t time;
        int rank;  // hint tracks win ties
        PlannedChunk c;
    };
    std::vector<Candidate> all;
    uint64_t mediaBytes = 0;
    for (size_t ti = 0; ti < tree.tracks.size(); ++ti) {
        const Track& t = tree.tracks[ti];
        size_t sttsIdx = 0;
        // Running state over the time table: cursor is the sample reached, dts its start time and
        // usedInEntry how many samples of the current entry are spent. It carries over from chunk
        // to chunk, so the table is walked once per track.
        uint64_t usedInEntry = 0, cursor = 1, dts = 0;
        for (const StscRun& run : t.stsc) {
            for (uint64_t k = 0; k < run.chunks; ++k) {
                const uint64_t first = run.firstSample + k * run.samplesPerChunk;
                uint64_t count = 0;
                // Chunks past the last sample get count 0. They stay in the plan with no bytes, so
                // that their table entries also receive an offset in the new file.
                if (first <= t.sampleCount) count = std::min<uint64_t>(run.samplesPerChunk, t.sampleCount - first + 1);
                while (cursor < first && sttsIdx < t.stts.size()) {
                    // With entries of 3 samples at 100 and then 50 each, going from sample 1 to 5
                    // takes a step of 3 (dts 300), then one of 1 (dts 350). An entry of 0 samples
                    // gives a step of 0 and is passed at once by the test below.
                    const uint64_t step = std::min<uint64_t>(t.stts[sttsIdx].first - usedInEntry, first - cursor);
                    dts += step * t.stts[sttsIdx].second;
                    cursor += step;
                    usedInEntry += step;
                    if (usedInEntry == t.stts[sttsIdx].first) {
                        ++sttsIdx;
                        usedInEntry = 0;
                    }
                }
                const uint64_t size = count ? t.bytesOf(first, count) : 0;
                const uint32_t chunk = uint32_t(run.firstChunk - 1 + k);
                const uint64_t source = t.chunkOffsets[chunk];
                if (source > m_openingSize || size > m_openingSize - source)
                    throw invalidFile("chunk lies outside the file", where);
                // The product is formed in 128 bits because dts times the movie scale can exceed
                // 64. At a track scale of 44100 and a movie scale of 600, dts 88200 becomes 1200.
                const uint64_t time =
                    t.timescale ? uint64_t((unsigned __int128)dts * movieScale / t.timescale) : dts;
                all.push_back({time, t.handler == fourcc("hint") ? 0 : 1, {ti, chunk, source, size}});
                mediaBytes += size;
            }
        }
    }
    // Equal times are ordered by rank and then by track. The sort is stable, so chunks of one
    // track that share a time keep their table order.
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.time != b.time) return a.time < b.time;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.c.track < b.c.track;
    });

    const MP4BoxInfo* ftyp = nullptr;
    uint64_t udtaBytes = 0;
    for (auto& b : m_topBoxes) {
        if (!ftyp && !std::strcmp(b.type, "ftyp")) ftyp = &b;
        if (!std::strcmp(b.type, "udta")) udtaBytes += b.size;
    }
    // Payload plus header: 8 bytes normally, 16 when the total no longer fits a 32-bit size. Zero
    // means no free box at all, not an empty one.
    const uint64_t freeBytes =
        freeAtomSize ? uint64_t(freeAtomSize) + (uint64_t(freeAtomSize) + 8 > 0xFFFFFFFFull ? 16 : 8) : 0;
    const bool wideMdat = mediaBytes + 8 > 0xFFFFFFFFull;
    const uint64_t mdatHeader = wideMdat ? 16 : 8;

    // Chunk offsets depend on the movie box's size, which grows when a track
    // needs 64-bit offsets; a track only ever switches once.
    for (;;) {
        // Stores the tables first so that totalSize below counts them in their present width. The
        // offset values are not final yet, but they do not alter the size.
        for (auto& t : tree.tracks) t.storeChunkOffsets();
        uint64_t pos = (ftyp ? ftyp->size : 0) + tree.moov->totalSize() + udtaBytes + freeBytes + mdatHeader;
        for (const Candidate& c : all) {
            // From here on the track tables describe the new file. The old positions survive in
            // the plan's `source`, so GetSampleFileOffset no longer fits the input after this
            // call.
            tree.tracks[c.c.track].chunkOffsets[c.c.chunk] = pos;
            pos += c.c.size;
        }
        tree.outputSize = pos;
        bool switched = false;
        for (auto& t : tree.tracks) {
            if (t.co64) continue;
            for (uint64_t off : t.chunkOffsets)
                if (off > 0xFFFFFFFFull) {
                    // No track goes back to 32 bits, so each further pass switches at least one
                    // more and the loop ends after at most one pass per track plus a last one.
                    t.co64 = switched = true;
                    break;
                }
        }
        if (!switched) break;
    }
    // The store at the top of the last pass came before its offsets were worked out, so the final
    // values are put into the boxes here.
    for (auto& t : tree.tracks) t.storeChunkOffsets();
    tree.plan.clear();
    tree.plan.reserve(all.size());
    for (auto& c : all) tree.plan.push_back(c.c);

    // The writing order has to match the sum that gave the first chunk its position: ftyp, moov,
    // udta, free box, mdat header. Other top-level boxes are left out, and of the media data just
    // the chunks the tracks refer to are taken over.
    if (ftyp) CopyToOutput(ftyp->start, ftyp->size);
    std::vector<uint8_t> moov;
    tree.moov->serialize(moov);
    WriteOut(moov.data(), moov.size());
    for (auto& b : m_topBoxes)
        if (!std::strcmp(b.type, "udta")) CopyToOutput(b.start, b.size);
    if (freeAtomSize) {
        std::vector<uint8_t> h;
        if (freeBytes - freeAtomSize == 16) {
            putBe32(h, 1);
            putType(h, fourcc("free"));
            putBe64(h, freeBytes);
        } else {
            putBe32(h, uint32_t(freeBytes));
            putType(h, fourcc("free"));
        }
        WriteOut(h.data(), h.size());
        // The new file starts empty and media data follows, so skipping
        // the payload leaves zeros there without writing them.
        m_outPos += freeAtomSize;
    }
    std::vector<uint8_t> h;
    if (wideMdat) {
        putBe32(h, 1);
        putType(h, fourcc("mdat"));
        putBe64(h, mediaBytes + 16);
    } else {
        putBe32(h, uint32_t(mediaBytes + 8));
        putType(h, fourcc("mdat"));
    }
    WriteOut(h.data(), h.size());
}

void MP4File::CopyChunksToOutput() {
    // Follows the order in which the offsets were handed out, so each chunk lands where its table
    // entry points.
    for (const PlannedChunk& c : m_tree->plan) CopyToOutput(c.source, c.size);
}

void MP4File::FinishOptimalWrite() {
    // m_outPos includes the skipped free space. A difference from the planned size would mean that
    // the chunk offsets already written are wrong.
    if (m_outPos != m_tree->outputSize)
        throw MP4Error("rewritten file has an unexpected size", "MP4MetaFile::Optimize");
    const int fd = m_outFd;
    // Cleared before closing, so CloseHandles below does not close the same number a second time.
    // The input is closed there as well and the object is ready for another file.
    m_outFd = -1;
    if (m_outOwned && close(fd) != 0) throw MP4Error("close failed", "MP4MetaFile::Optimize", errno);
    CloseHandles();
}
