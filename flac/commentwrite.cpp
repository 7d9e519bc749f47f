// Writing a FLAC file's Vorbis comment: in place over the old block and
// its padding where the new one fits, otherwise through a checked copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/filelock.h"
#include "base/fileutil.h"
#include "base/journal.h"
#include "flac/metadata.h"

namespace flac {

namespace {

// Replaces the Vorbis comment of a FLAC file while leaving its audio as it is. writeComment()
// reads the block layout and renders the new comment, and inPlaceBytes() tries to fit it into the
// old block and the padding after it. If it fits, writeInPlace() overwrites that span under a
// rollback journal; if not, Copy builds an unnamed file beside the target, compares it with the
// original and renames it over the target. Bodies are limited to the 24 bits a metadata block
// header has for its length.
constexpr size_t kMaxBody = (1u << 24) - 1;
constexpr size_t kChunk = 1 << 20;

// The length goes out in three bytes, high byte first: 300 becomes 0x00 0x01 0x2C. Bits above 24
// would be dropped silently, so callers must keep to kMaxBody.
void putHeader(std::vector<unsigned char>& b, uint8_t type, bool last, size_t length) {
    b.push_back(static_cast<unsigned char>(type | (last ? 0x80 : 0)));
    b.push_back(static_cast<unsigned char>(length >> 16));
    b.push_back(static_cast<unsigned char>(length >> 8));
    b.push_back(static_cast<unsigned char>(length));
}

// Reads errno, so it must be called before anything else can change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Resizes `out` even when the read fails, so its contents count only on true. An empty block needs
// no read.
bool readAt(int fd, uint64_t at, size_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    return n == 0 || preadAll(fd, out.data(), n, static_cast<off_t>(at));
}

// "song.flac" gives ".", "/song.flac" gives "/", and "/music/song.flac" gives "/music".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The bytes [start, end) of the file rewritten as the new comment block,
// and a padding block after it when room is left; nothing when it does not
// fit.
std::vector<unsigned char> inPlaceBytes(const Layout& layout, const std::vector<unsigned char>& body, uint64_t& start) {
    // `first` and `lastIn` bound the run of blocks to be overwritten; a `first` equal to the
    // number of blocks means none was found.
    size_t first = layout.blocks.size(), lastIn = 0;
    for (size_t i = 0; i < layout.blocks.size(); ++i)
        if (layout.blocks[i].type == VorbisComment) first = i;
    if (first < layout.blocks.size()) {
        lastIn = first;
        // Only padding directly behind the comment can be joined to it, since the span must be
        // contiguous.
        if (first + 1 < layout.blocks.size() && layout.blocks[first + 1].type == Padding) lastIn = first + 1;
    } else {
        // Without a comment, the first padding block gives up its room for one.
        for (size_t i = 0; i < layout.blocks.size() && first == layout.blocks.size(); ++i)
            if (layout.blocks[i].type == Padding) first = lastIn = i;
        if (first == layout.blocks.size()) return {};
    }
    start = layout.blocks[first].offset;
    const uint64_t room = layout.blocks[lastIn].end() - start;
    // The last-block flag of the old span passes to whichever new block ends it; otherwise a
    // reader would stop early or take audio for metadata.
    const bool last = layout.blocks[lastIn].last;
    // Say the old comment has 100 bytes and the padding after it 50: room is 104 + 54 = 158. A new
    // body of 120 needs 124 and leaves padding of 30 behind its own header. A body of 154 fits
    // exactly, without padding. A body of 152 leaves 2 bytes, too few for a padding header, so the
    // result is empty and the copy is made.
    const uint64_t need = 4 + body.size();
    std::vector<unsigned char> bytes;
    if (room == need) {
        putHeader(bytes, VorbisComment, last, body.size());
        bytes.insert(bytes.end(), body.begin(), body.end());
    } else if (room >= need + 4 && room - need - 4 <= kMaxBody) {
        putHeader(bytes, VorbisComment, false, body.size());
        bytes.insert(bytes.end(), body.begin(), body.end());
        putHeader(bytes, Padding, last, static_cast<size_t>(room - need - 4));
        // Fills the padding's body with zeros up to the full room, so the audio behind it does not
        // move.
        bytes.resize(static_cast<size_t>(room), 0);
    }
    return bytes;
}

// Keeps to a strict order: save the old bytes in the journal, sync it, overwrite, sync the file,
// read back, and only then drop the journal. A failure after the journal has begun leads to the
// rollback at the end.
bool writeInPlace(const std::string& target, int fd, uint64_t start, const std::vector<unsigned char>& bytes,
                  std::string& why) {
    std::vector<unsigned char> old;
    if (!readAt(fd, start, bytes.size(), old)) {
        why = errnoText("it cannot be read");
        return false;
    }
    // An unchanged comment costs no write and no journal.
    if (old == bytes) return true;
    DeferredSignals held;
    RollbackJournal journal;
    if (!journal.begin(target, fd)) {
        why = std::string("its rollback journal cannot be made: ") + std::strerror(journal.error());
        return false;
    }
    journal.save(start, old.data(), old.size(), bytes.data(), bytes.size());
    // The journal must be synced before the first byte of the file changes, or a crash midway
    // could leave nothing to restore from.
    bool ok = journal.sync();
    if (!ok) why = std::string("its rollback journal cannot be written: ") + std::strerror(journal.error());
    if (ok && !(pwriteAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(start)) && fsync(fd) == 0)) {
        why = errnoText("it cannot be written");
        ok = false;
    }
    std::vector<unsigned char> back;
    if (ok && !(readAt(fd, start, bytes.size(), back) && back == bytes)) {
        why = "the bytes read back are not the ones written";
        ok = false;
    }
    if (ok && !journal.end()) {
        why = std::string("its rollback journal cannot be removed: ") + std::strerror(errno);
        ok = false;
    }
    // Reached with the journal still in place, as end() is tried only when all else went well. If
    // the rollback fails too, the journal is what the next run works from.
    if (!ok && !journal.rollback(fd)) why += "; it could not be taken back yet: the next run takes it back";
    return ok;
}

// The copy: every block of the file in order, the comment replaced (or
// put after STREAMINFO), then the audio.
class Copy {
public:
    // The layout and the body are kept as references, so they must outlive the object; the
    // descriptor is borrowed and not closed here.
    Copy(const std::string& target, int fd, const Layout& layout, const std::vector<unsigned char>& body)
        : target_(target), in_(fd), layout_(layout), body_(body) {}
    ~Copy() {
        if (out_ >= 0) close(out_);
        // Before linkat the copy has no name and vanishes when closed; after the rename its name
        // is the target's. Only in between is there a name to remove.
        if (named_ && !renamed_) unlink(copyName_.c_str());
    }

    // The target keeps its old contents until the rename in replace(), so a failure in writing or
    // verifying leaves it as it was.
    bool run(std::string& why) {
        struct stat& st = original_;
        if (fstat(in_, &st) != 0) return fail(why, errnoText("it cannot be read"));
        // Made in the target's own folder because linkat and rename work only within one file
        // system. O_TMPFILE gives it no name, so a crash leaves no stray file.
        out_ = open(folderOf(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (out_ < 0) return fail(why, errnoText("no temporary file can be made beside it"));
        // Only a privileged process may give a file away, so the group alone is tried next. This
        // comes before fchmod, because a change of owner can clear the set-ID bits.
        if (fchown(out_, st.st_uid, st.st_gid) != 0 && fchown(out_, uid_t(-1), st.st_gid) != 0) { /* keep ours */
        }
        if (fchmod(out_, st.st_mode & 07777) != 0) return fail(why, errnoText("the copy's mode cannot be set"));
        if (!write(why) || !verify(why)) return false;
        return replace(why);
    }

private:
    std::string target_;
    int in_;
    const Layout& layout_;
    const std::vector<unsigned char>& body_;
    int out_ = -1;
    std::string copyName_;
    bool named_ = false, renamed_ = false;
    RollbackJournal journal_;
    struct stat original_ {};
    FileLock successor_;  // the copy's lock, taken before a name leads to it
    // What the copy's blocks are to be: an index into the file's blocks, or
    // -1 for the new comment.
    std::vector<long> order_;

    static bool fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }

    bool write(std::string& why) {
        for (size_t i = 0; i < layout_.blocks.size(); ++i) {
            // Blocks of STREAMINFO, padding and seek table without a comment give the order 0, -1,
            // 1, 2. With a comment as the third of four blocks it is 0, 1, -1, 3.
            order_.push_back(layout_.blocks[i].type == VorbisComment ? -1 : static_cast<long>(i));
            if (i == 0 && !layout_.find(VorbisComment)) order_.push_back(-1);
        }
        std::vector<unsigned char> head = {'f', 'L', 'a', 'C'}, block;
        for (size_t k = 0; k < order_.size(); ++k) {
            // The flag is worked out afresh, since a comment put in after the sole block makes
            // that block no longer the last.
            const bool last = k + 1 == order_.size();
            if (order_[k] < 0) {
                putHeader(head, VorbisComment, last, body_.size());
                head.insert(head.end(), body_.begin(), body_.end());
            } else {
                const Block& b = layout_.blocks[static_cast<size_t>(order_[k])];
                // A block's offset is that of its 4-byte header, so the body starts 4 further on.
                if (!readAt(in_, b.offset + 4, b.length, block)) return fail(why, errnoText("it cannot be read"));
                putHeader(head, b.type, last, b.length);
                head.insert(head.end(), block.begin(), block.end());
            }
        }
        if (!pwriteAll(out_, head.data(), head.size(), 0)) return fail(why, errnoText("the copy cannot be written"));
        // The audio starts right after the new metadata. Seek points count from the first audio
        // frame, so the seek table stays right although the audio moves.
        audioAt_ = head.size();
        std::vector<unsigned char> chunk;
        for (uint64_t at = layout_.audioStart; at < layout_.fileSize; at += kChunk) {
            // The last chunk is cut to what is left: 2.5 MiB of audio goes as 1, 1 and 0.5 MiB.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, layout_.fileSize - at));
            if (!readAt(in_, at, n, chunk)) return fail(why, errnoText("it cannot be read"));
            if (!pwriteAll(out_, chunk.data(), n, static_cast<off_t>(audioAt_ + (at - layout_.audioStart))))
                return fail(why, errnoText("the copy cannot be written"));
        }
        // Synced before the copy gets a name, so that the rename cannot put a file with unwritten
        // data in the target's place.
        if (fsync(out_) != 0) return fail(why, errnoText("the copy cannot be synced"));
        return true;
    }
    uint64_t audioAt_ = 0;

    // The copy read back against the file.
    bool verify(std::string& why) {
        // The layout is parsed again from the copy itself, so wrong headers or flags show up here
        // and not after the original has gone.
        Layout copy;
        std::string reason;
        if (!readLayout(out_, copy, reason)) return fail(why, "the copy does not read back: " + reason);
        if (copy.blocks.size() != order_.size() || copy.audioStart != audioAt_ ||
            copy.fileSize - copy.audioStart != layout_.fileSize - layout_.audioStart)
            return fail(why, "the copy's blocks are not the file's");
        std::vector<unsigned char> a, b;
        for (size_t k = 0; k < order_.size(); ++k) {
            const Block& c = copy.blocks[k];
            if (order_[k] < 0) {
                if (c.type != VorbisComment || !readAt(out_, c.offset + 4, c.length, a) || a != body_)
                    return fail(why, "the copy's comment is not the one written");
                continue;
            }
            const Block& o = layout_.blocks[static_cast<size_t>(order_[k])];
            if (c.type != o.type || c.length != o.length || !readAt(out_, c.offset + 4, c.length, a) ||
                !readAt(in_, o.offset + 4, o.length, b) || a != b)
                return fail(why, "a metadata block of the copy is not the file's");
        }
        // Equal audio lengths were checked above, so one count serves both files though their
        // audio starts at different offsets.
        for (uint64_t at = 0; at < layout_.fileSize - layout_.audioStart; at += kChunk) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kChunk, layout_.fileSize - layout_.audioStart - at));
            if (!readAt(out_, copy.audioStart + at, n, a) || !readAt(in_, layout_.audioStart + at, n, b) || a != b)
                return fail(why, "the copy's audio frames are not the file's");
        }
        return true;
    }

    // The order matters: the journal is told the copy's name, the copy is locked, and only then
    // does it get that name and replace the target.
    bool replace(std::string& why) {
        DeferredSignals held;
        copyName_ = copyNameFor(target_);
        if (!journal_.beginCopy(target_, in_, copyName_) || !journal_.noteCopy(out_))
            return fail(why, std::string("its rollback journal cannot be made: ") + std::strerror(journal_.error()));
        if (!successor_.lockDescriptor(out_)) {
            // The message is built before the rollback, whose own calls may change errno.
            const std::string text = errnoText("the copy cannot be locked");
            journal_.rollback(in_);
            return fail(why, text);
        }
        const std::string self = "/proc/self/fd/" + std::to_string(out_);
        // An unnamed file gets its name through its /proc link, which must be followed to reach
        // the file. linkat refuses a name that exists, so the target itself has to be replaced by
        // the rename below.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, copyName_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const std::string text = errnoText("the copy cannot be named");
            journal_.rollback(in_);
            return fail(why, text);
        }
        named_ = true;
        // The rename is atomic: whoever opens the path finds either the whole old file or the
        // whole copy.
        if (rename(copyName_.c_str(), target_.c_str()) != 0) {
            const std::string text = errnoText("the copy cannot replace it");
            journal_.rollback(in_);
            // Keeps the destructor from unlinking the name; it is left to the journal's rollback.
            named_ = false;
            return fail(why, text);
        }
        renamed_ = true;
        // The run's lock on the file follows it to the copy.
        FileLock::handOver(uint64_t(original_.st_dev), uint64_t(original_.st_ino), std::move(successor_));
        // The rename is an entry in the folder, so the folder is synced before the journal is
        // dropped.
        syncFolderOf(target_);
        if (!journal_.end()) {
            // The file is whole either way; a journal left over names a copy
            // that is now the file, which the next run leaves standing.
        }
        return true;
    }
};

}  // namespace

// `way` is set just before the chosen path runs, so it stays as it was when the layout cannot be
// read or the comment is too long. Writing in place needs `fd` open for writing, while the copy
// only reads from it. After a copy, `fd` still leads to the replaced file, not to the new one.
bool writeComment(const std::string& name, int fd, const Comment& comment, WriteWay& way, std::string& why) {
    // A symbolic link stays a link: the copy replaces the file it leads to.
    const std::string target = replacementTarget(name.c_str());
    Layout layout;
    if (!readLayout(fd, layout, why)) return false;
    const std::vector<unsigned char> body = renderComment(comment);
    // Checked before any header is built, as putHeader() would cut a longer length to its low 24
    // bits.
    if (body.size() > kMaxBody) {
        why = "the Vorbis comment is too long for a metadata block";
        return false;
    }
    uint64_t start = 0;
    const std::vector<unsigned char> bytes = inPlaceBytes(layout, body, start);
    // Bytes that fit hold at least a block header, so an empty result can only mean that they did
    // not fit.
    if (!bytes.empty()) {
        way = WriteWay::InPlace;
        return writeInPlace(target, fd, start, bytes, why);
    }
    way = WriteWay::Copy;
    Copy copy(target, fd, layout, body);
    return copy.run(why);
}

}  // namespace flac
