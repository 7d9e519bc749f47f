// Finding, reading and rewriting the APE, Lyrics3 v2 and ID3v1 tags at the end of an MP3 file.
#include "mp3/apetag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/filelock.h"
#include "base/fileutil.h"
#include "base/journal.h"
#include "base/report.h"

namespace {

constexpr uint32_t kFooterSize = 32;
constexpr uint32_t kMaxItemValue = 0x100000;  // larger values mark a damaged item
constexpr uint32_t kHasHeader = 0x80000000u;
constexpr uint32_t kIsHeader = 0x20000000u;
constexpr long kId3v1Size = 128;
constexpr long kLyrics3FooterSize = 15;  // 6 digits + "LYRICS200"
constexpr long kLyricsBeginSize = 11;    // "LYRICSBEGIN"

bool readAt(FILE* fp, long offset, void* buf, size_t n) {
    if (offset < 0 || std::fseek(fp, offset, SEEK_SET) != 0) return false;
    return std::fread(buf, 1, n, fp) == n;
}

bool fileSize(FILE* fp, long* size) {
    if (std::fseek(fp, 0, SEEK_END) != 0) return false;
    long pos = std::ftell(fp);
    if (pos < 0) return false;
    *size = pos;
    return true;
}

std::unique_ptr<unsigned char[]> copyBytes(const unsigned char* p, size_t n) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(out.get(), p, n);
    return out;
}

// A Lyrics3 v2 block ending in front of the ID3v1 tag that ends at e.
void readLyrics3Tag(FILE* fp, FileTagsStruct* fileTags, long* tag_offset) {
    const long e = *tag_offset;
    if (e < kId3v1Size) return;
    unsigned char id3[kId3v1Size];
    if (!readAt(fp, e - kId3v1Size, id3, sizeof id3) || std::memcmp(id3, "TAG", 3) != 0) return;
    fileTags->id31tag = copyBytes(id3, sizeof id3);

    const long footerAt = e - kId3v1Size - kLyrics3FooterSize;
    unsigned char footer[kLyrics3FooterSize];
    if (footerAt < 0 || !readAt(fp, footerAt, footer, sizeof footer)) return;
    if (std::memcmp(footer + 6, "LYRICS200", 9) != 0) return;
    // The size field is not checked to be digits; anything that does not
    // describe a block inside the file is no block.
    const long s = Lyrics3GetNumber6(footer);
    if (s < kLyricsBeginSize || s > footerAt) return;
    const long start = footerAt - s;
    char begin[kLyricsBeginSize];
    if (!readAt(fp, start, begin, sizeof begin) || std::memcmp(begin, "LYRICSBEGIN", kLyricsBeginSize) != 0) return;
    const long total = s + kLyrics3FooterSize + kId3v1Size;
    std::unique_ptr<unsigned char[]> block(new unsigned char[total]);
    if (!readAt(fp, start, block.get(), static_cast<size_t>(total))) return;
    fileTags->lyrics3tag = std::move(block);
    fileTags->lyrics3TagSize = static_cast<uint32_t>(total);
    *tag_offset = start;
}

// One gain item: value length, zero flags, key with its terminator, value.
void appendItem(std::string& out, const char* key, const std::string& value) {
    unsigned char head[8];
    Write_LE_Uint32(head, static_cast<uint32_t>(value.size()));
    Write_LE_Uint32(head + 4, 0);
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(key, std::strlen(key) + 1);
    out.append(value);
}

APETagFooterStruct newHeaderOrFooter(uint32_t flags) {
    APETagFooterStruct f{};
    std::memcpy(f.ID, "APETAGEX", 8);
    Write_LE_Uint32(f.Version, 2000);
    Write_LE_Uint32(f.Flags, flags);
    return f;
}

// The kept items without those named `key` (kept items are whole: they were
// copied from items that were walked), and how many were left out.
std::string itemsWithout(const unsigned char* items, size_t bytes, const char* key, uint32_t& dropped) {
    std::string out;
    size_t pos = 0;
    while (bytes - pos >= 8) {
        const unsigned char* item = items + pos;
        const size_t n = Read_LE_Uint32(item);
        const char* name = reinterpret_cast<const char*>(item + 8);
        const size_t k = strlen_max(name, bytes - pos - 8);
        const size_t size = std::min(bytes - pos, 8 + k + 1 + n);
        if (k < bytes - pos - 8 && strcasecmp(name, key) == 0)
            ++dropped;
        else
            out.append(reinterpret_cast<const char*>(item), size);
        pos += size;
    }
    out.append(reinterpret_cast<const char*>(items + pos), bytes - pos);
    return out;
}

// Everything that goes from tagOffset to the new end of the file.
std::vector<unsigned char> buildTagArea(const TavrickTagInfo& info, const FileTagsStruct& fileTags) {
    const APETagStruct* ape = fileTags.apeTag.get();
    uint32_t count = ape ? Read_LE_Uint32(ape->footer.TagCount) : 0;
    // With our method item the reference level is ours as well: the one
    // written below, or none once the method is gone.
    std::string filtered;
    const bool ownReference = info.haveMethod || info.methodStored;
    if (ape && ownReference) {
        uint32_t dropped = 0;
        filtered = itemsWithout(ape->otherFields.get(), ape->otherFieldsSize, REFERENCE_LOUDNESS_KEY, dropped);
        count -= dropped;
    }
    std::string gainItems;
    auto add = [&](int have, const char* key, const std::string& value) {
        if (!have) return;
        appendItem(gainItems, key, value);
        ++count;
    };
    add(info.haveMinMaxGain, "TAVRICK_MINMAX", minMaxValueText(info.minGain, info.maxGain));
    add(info.haveAlbumMinMaxGain, "TAVRICK_ALBUM_MINMAX", minMaxValueText(info.albumMinGain, info.albumMaxGain));
    add(info.haveUndo, "TAVRICK_UNDO", undoValueText(info.undoLeft, info.undoRight, info.undoWrap));
    add(info.haveTrackGain, "REPLAYGAIN_TRACK_GAIN", gainValueText(info.trackGain));
    add(info.haveTrackPeak, "REPLAYGAIN_TRACK_PEAK", peakValueText(info.trackPeak));
    add(info.haveAlbumGain, "REPLAYGAIN_ALBUM_GAIN", gainValueText(info.albumGain));
    add(info.haveAlbumPeak, "REPLAYGAIN_ALBUM_PEAK", peakValueText(info.albumPeak));
    add(info.haveMethod, "TAVRICK_METHOD", info.method);
    add(info.haveInfoGain, INFO_GAIN_KEY, info.infoGain);
    double target = 0.0;
    bool truePeak = false;
    const bool r128 = info.haveMethod && parseR128Method(info.method, target, truePeak);
    add(r128, REFERENCE_LOUDNESS_KEY, referenceLoudnessText(target));

    const unsigned char* keptItems = ape ? ape->otherFields.get() : nullptr;
    size_t keptBytes = ape ? ape->otherFieldsSize : 0;
    if (ape && ownReference) {
        keptItems = reinterpret_cast<const unsigned char*>(filtered.data());
        keptBytes = filtered.size();
    }
    const size_t apeBytes = count > 0 ? keptBytes + gainItems.size() + 2 * kFooterSize : 0;
    const unsigned char* trailer = nullptr;
    size_t trailerBytes = 0;
    if (fileTags.lyrics3TagSize > 0 && fileTags.lyrics3tag) {
        trailer = fileTags.lyrics3tag.get();
        trailerBytes = fileTags.lyrics3TagSize;
    } else if (fileTags.id31tag) {
        trailer = fileTags.id31tag.get();
        trailerBytes = kId3v1Size;
    }

    std::vector<unsigned char> area(apeBytes + trailerBytes);
    unsigned char* out = area.data();
    if (count > 0) {
        const uint32_t length = static_cast<uint32_t>(apeBytes - kFooterSize);
        APETagFooterStruct header, footer;
        if (ape) {
            footer = ape->footer;
            if (ape->haveHeader) {
                header = ape->header;
            } else {
                header = newHeaderOrFooter(kHasHeader | kIsHeader);
                Write_LE_Uint32(footer.Flags, Read_LE_Uint32(footer.Flags) | kHasHeader);
            }
        } else {
            header = newHeaderOrFooter(kHasHeader | kIsHeader);
            footer = newHeaderOrFooter(kHasHeader);
        }
        for (APETagFooterStruct* f : {&header, &footer}) {
            Write_LE_Uint32(f->Length, length);
            Write_LE_Uint32(f->TagCount, count);
        }
        std::memcpy(out, &header, kFooterSize);
        out += kFooterSize;
        if (keptBytes) std::memcpy(out, keptItems, keptBytes);
        out += keptBytes;
        std::memcpy(out, gainItems.data(), gainItems.size());
        out += gainItems.size();
        std::memcpy(out, &footer, kFooterSize);
        out += kFooterSize;
    }
    if (trailerBytes) std::memcpy(out, trailer, trailerBytes);
    return area;
}

// Extends the file from size to newEnd with allocated space. False only when
// there is no room; the file then keeps its length. Filesystems that cannot
// reserve space are written as they are.
bool reserveRoom(int fd, long size, long newEnd) {
    const int rc = posix_fallocate(fd, size, newEnd - size);
    if (rc == 0) return true;
    if (rc != ENOSPC && rc != EFBIG && rc != EDQUOT) return true;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size != size) {
        if (ftruncate(fd, size) != 0) { /* the extra bytes lie past every tag */ }
    }
    return false;
}

}  // namespace

uint32_t Read_LE_Uint32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Write_LE_Uint32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

long Lyrics3GetNumber6(const unsigned char* string) {
    long n = 0;
    for (int i = 0; i < 6; ++i) n = n * 10 + (static_cast<long>(string[i]) - '0');
    return n;
}

size_t strlen_max(const char* ptr, size_t max) {
    size_t n = 0;
    while (n < max && ptr[n] != '\0') ++n;
    return n;
}

int ReadMP3ID3v1Tag(FILE* fi, std::unique_ptr<unsigned char[]>& tagbuff, long* tag_offset) {
    if (*tag_offset < kId3v1Size) return 0;
    unsigned char tag[kId3v1Size];
    if (!readAt(fi, *tag_offset - kId3v1Size, tag, sizeof tag) || std::memcmp(tag, "TAG", 3) != 0) return 0;
    tagbuff = copyBytes(tag, sizeof tag);
    *tag_offset -= kId3v1Size;
    return 1;
}

int ReadMP3APETag(FILE* fp, TavrickTagInfo* info, std::unique_ptr<APETagStruct>& apeTag, long* tag_offset) {
    const long e = *tag_offset;
    if (e < static_cast<long>(kFooterSize)) return 0;
    APETagFooterStruct footer;
    if (!readAt(fp, e - kFooterSize, &footer, sizeof footer)) return 0;
    if (std::memcmp(footer.ID, "APETAGEX", 8) != 0) return 0;
    const uint32_t version = Read_LE_Uint32(footer.Version);
    if (version != 1000 && version != 2000) return 0;
    const uint32_t length = Read_LE_Uint32(footer.Length);
    // The tag must lie inside the file before e: its length decides what is
    // read and allocated.
    if (length < kFooterSize || static_cast<long>(length) > e) return 0;
    const size_t itemBytes = length - kFooterSize;
    std::unique_ptr<unsigned char[]> items(new unsigned char[itemBytes ? itemBytes : 1]);
    if (itemBytes && !readAt(fp, e - static_cast<long>(length), items.get(), itemBytes)) return 0;

    auto tag = std::make_unique<APETagStruct>();
    tag->footer = footer;
    tag->otherFields.reset(new unsigned char[itemBytes ? itemBytes : 1]);

    const uint32_t tagCount = Read_LE_Uint32(footer.TagCount);
    size_t pos = 0;
    uint32_t walked = 0, kept = 0;
    while (walked < tagCount && itemBytes - pos >= 8) {
        const unsigned char* item = items.get() + pos;
        const uint32_t n = Read_LE_Uint32(item);
        const size_t r = itemBytes - pos - 8;
        const char* key = reinterpret_cast<const char*>(item + 8);
        const size_t k = strlen_max(key, r);
        if (k >= r || n > kMaxItemValue || n + k + 1 > r) break;
        const size_t itemSize = 8 + k + 1 + n;
        if (!readGainItem(*info, key, item + 8 + k + 1, n)) {
            std::memcpy(tag->otherFields.get() + tag->otherFieldsSize, item, itemSize);
            tag->otherFieldsSize += static_cast<uint32_t>(itemSize);
            ++kept;
        }
        pos += itemSize;
        ++walked;
    }

    long start = e - static_cast<long>(length);
    tag->originalTagSize = length;
    if (Read_LE_Uint32(footer.Flags) & kHasHeader) {
        // Only a real header moves the start of the tag: a stray flag must not
        // make the next write overwrite 32 bytes of audio.
        APETagFooterStruct header;
        if (start >= static_cast<long>(kFooterSize) && readAt(fp, start - kFooterSize, &header, sizeof header) &&
            std::memcmp(header.ID, "APETAGEX", 8) == 0) {
            tag->header = header;
            tag->haveHeader = 1;
            tag->originalTagSize += kFooterSize;
            start -= kFooterSize;
        }
    }

    // From here on the saved footer (and header) describe the kept items only.
    for (APETagFooterStruct* f : {&tag->footer, &tag->header}) {
        if (f == &tag->header && !tag->haveHeader) continue;
        Write_LE_Uint32(f->Length, tag->otherFieldsSize + kFooterSize);
        Write_LE_Uint32(f->TagCount, kept);
    }
    apeTag = std::move(tag);
    *tag_offset = start;
    return 1;
}

int ReadTavrickAPETag(const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags) {
    FILE* fp = openRegularFile(filename, "rb");
    if (!fp) {
        fileTags->tagOffset = -1;
        return 0;
    }
    long e = 0;
    // Offsets are 32-bit: a larger file is left without tags rather than
    // written at a wrong place.
    if (!fileSize(fp, &e) || e > INT32_MAX) {
        std::fclose(fp);
        fileTags->tagOffset = -1;
        return 0;
    }
    // A reading describes the file as it is now.
    fileTags->apeTag.reset();
    fileTags->lyrics3tag.reset();
    fileTags->lyrics3TagSize = 0;
    fileTags->id31tag.reset();

    for (;;) {
        const long before = e;
        ReadMP3APETag(fp, info, fileTags->apeTag, &e);
        readLyrics3Tag(fp, fileTags, &e);
        ReadMP3ID3v1Tag(fp, fileTags->id31tag, &e);
        if (e == before) break;
    }
    fileTags->tagOffset = static_cast<int32_t>(e);
    std::fclose(fp);
    return 1;
}

int truncate_file(Report& report, const char* filename, long truncLength) {
    int fd = open(filename, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        report.error(std::string("Can't open ") + filename + " for modifying\n");
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || truncLength < 0 || truncLength > st.st_size) {
        close(fd);
        report.error(std::string("Can't shorten ") + filename + ": it is not as long as expected\n");
        return 0;
    }
    if (ftruncate(fd, truncLength) != 0 || fsync(fd) != 0) {
        close(fd);
        report.error(std::string("Can't shorten ") + filename + "\n");
        return 0;
    }
    if (close(fd) != 0) {
        report.error(std::string("Can't shorten ") + filename + "\n");
        return 0;
    }
    return 1;
}

bool saveTagArea(int fd, const TavrickTagInfo* info, const FileTagsStruct* fileTags, RollbackJournal& journal) {
    struct stat st;
    if (fileTags->tagOffset < 0 || fstat(fd, &st) != 0 || st.st_size < fileTags->tagOffset) return false;
    std::vector<unsigned char> old(static_cast<size_t>(st.st_size - fileTags->tagOffset));
    if (!old.empty() && !preadAll(fd, old.data(), old.size(), fileTags->tagOffset)) return false;
    const std::vector<unsigned char> area = buildTagArea(*info, *fileTags);
    const uint64_t at = static_cast<uint64_t>(fileTags->tagOffset);
    journal.save(at, old.data(), old.size(), area.data(), area.size());
    if (at + area.size() != uint64_t(st.st_size)) journal.expectSize(at + area.size());
    const HeadPlan& head = fileTags->head;
    if (head.outcome == id3v2::Outcome::Fits) {
        std::vector<unsigned char> tag(head.oldLength);
        if (!preadAll(fd, tag.data(), tag.size(), 0)) return false;
        journal.save(0, tag.data(), tag.size(), head.bytes.data(), head.bytes.size());
    }
    return true;
}

void reportNoJournal(Report& report, const char* filename, int e) {
    report.error(std::string("\nCan't change ") + filename + ": its rollback journal cannot be made (" +
                 std::strerror(e) + "); the file was not changed\n");
}

// Whether the record can be written where the tags were read; said when not.
static bool tagsCanBeWritten(Report& report, const char* filename, const TavrickTagInfo* info, const FileTagsStruct* fileTags) {
    if (fileTags->tagOffset < 0) {
        report.error(std::string("\nThe end of the audio in ") + filename + " is not known; its tags were not written\n");
        return false;
    }
    if (info->haveUndo && !undoFitsTag(info->undoLeft, info->undoRight)) {
        report.error(std::string("\nThe undo information of ") + filename +
                     " does not fit its tag; the tag was not written\n");
        return false;
    }
    return true;
}

int writeTagArea(Report& report, int fd, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                 RollbackJournal* journal) {
    if (!tagsCanBeWritten(report, filename, info, fileTags)) return 0;
    const std::vector<unsigned char> area = buildTagArea(*info, *fileTags);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < fileTags->tagOffset) {
        report.error(std::string("\n") + filename + " is shorter than when its tags were read; they were not written\n");
        return 0;
    }
    const long size = static_cast<long>(st.st_size);
    const long newEnd = fileTags->tagOffset + static_cast<long>(area.size());
    // The old tags are kept before any of their bytes is overwritten.
    if (journal && journal->active() && (!saveTagArea(fd, info, fileTags, *journal) || !journal->sync())) {
        report.error(std::string("\nError writing the tags of ") + filename + "\n");
        return 0;
    }
    // A growing tag area takes its room on disk before the old tags are
    // overwritten, so that a full disk leaves them as they were.
    if (newEnd > size && !reserveRoom(fd, size, newEnd)) {
        report.error(std::string("\nNot enough space on disk to write the tags of ") + filename +
                     "\nPlease free some space\n");
        return 0;
    }
    if (!area.empty() && !pwriteAll(fd, area.data(), area.size(), fileTags->tagOffset)) {
        report.error(std::string("\nError writing the tags of ") + filename + "\n");
        return 0;
    }
    const HeadPlan& head = fileTags->head;
    if (head.outcome == id3v2::Outcome::Fits && !pwriteAll(fd, head.bytes.data(), head.bytes.size(), 0)) {
        report.error(std::string("\nError writing the ID3v2 tag of ") + filename + "\n");
        return 0;
    }
    if (newEnd < size && ftruncate(fd, newEnd) != 0) {
        report.error(std::string("Can't shorten ") + filename + "\n");
        return 0;
    }
    if (fdatasync(fd) != 0) {
        report.error(std::string("\nError writing the tags of ") + filename + "\n");
        return 0;
    }
    return 1;
}

// Writes the record through a copy that replaces the file: the new leading
// tag, the audio, then the tag area. The journal names the copy, so that
// whatever stops the write, the next run finds the file as it was.
static int rewriteWithHead(Report& report, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                           int saveTimeStamp) {
    const HeadPlan& head = fileTags->head;
    const std::string target = replacementTarget(filename);
    const std::string copyName = copyNameFor(target);
    SavedTimes times;
    if (saveTimeStamp) times.take(filename);
    const int in = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat original {};
    if (in < 0 || fstat(in, &original) != 0 || original.st_size < fileTags->tagOffset ||
        uint64_t(fileTags->tagOffset) < head.oldLength) {
        if (in >= 0) close(in);
        report.error(std::string("\nCan't open ") + filename + " for modifying\n");
        return 0;
    }
    RollbackJournal journal;
    if (!journal.beginCopy(target, in, copyName)) {
        close(in);
        reportNoJournal(report, filename, journal.error());
        return 0;
    }
    const int out = createCopyBeside(target, copyName);
    // Known to the journal before a byte goes into it.
    if (out >= 0 && !journal.noteCopy(out)) {
        close(out), deleteFile(copyName.c_str());
        close(in);
        journal.end();
        reportNoJournal(report, filename, journal.error());
        return 0;
    }
    FileLock successor;
    if (out < 0 || !successor.lockDescriptor(out)) {
        if (out >= 0) close(out), deleteFile(copyName.c_str());
        close(in);
        journal.end();
        report.error("\nCan't open " + copyName + " for temp writing\n");
        return 0;
    }
    bool ok = pwriteAll(out, head.bytes.data(), head.bytes.size(), 0);
    std::vector<unsigned char> buf(1 << 20);
    off_t from = off_t(head.oldLength), to = off_t(head.bytes.size());
    while (ok && from < fileTags->tagOffset) {
        const size_t n = size_t(std::min<off_t>(off_t(buf.size()), fileTags->tagOffset - from));
        ok = preadAll(in, buf.data(), n, from) && pwriteAll(out, buf.data(), n, to);
        from += off_t(n), to += off_t(n);
    }
    close(in);
    const int32_t tagOffset = fileTags->tagOffset;
    const HeadPlan plan = std::move(fileTags->head);
    fileTags->head = HeadPlan{};
    fileTags->tagOffset = static_cast<int32_t>(to);
    // The tag area joins the copy where its audio ends.
    if (ok)
        ok = writeTagArea(report, out, filename, info, fileTags, nullptr) == 1;
    else
        report.error(std::string("Not enough temp space on disk to modify ") + filename + "\n");
    if (close(out) != 0) ok = false;
    if (ok && moveFile(copyName.c_str(), target.c_str()) != 0) {
        report.error("Problem re-naming " + copyName + " to " + filename + "\n");
        ok = false;
    }
    if (!ok) {
        deleteFile(copyName.c_str());
        journal.end();
        fileTags->tagOffset = tagOffset;
        fileTags->head = plan;
        return 0;
    }
    syncFolderOf(target);
    journal.end();
    FileLock::handOver(uint64_t(original.st_dev), uint64_t(original.st_ino), std::move(successor));
    if (saveTimeStamp) times.putBack(filename);
    return 1;
}

int WriteTavrickAPETag(Report& report, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                       int saveTimeStamp) {
    SavedTimes times;
    if (saveTimeStamp) times.take(filename);
    if (!tagsCanBeWritten(report, filename, info, fileTags)) return 0;
    const DeferredSignals deferred;
    FILE* fp = openRegularFile(filename, "r+b");
    if (!fp) {
        report.error(std::string("\nCan't open ") + filename + " for modifying\n");
        return 0;
    }
    const int fd = fileno(fp);
    fileTags->head = planHead(report, fd, filename, *info, *fileTags, false);
    if (fileTags->head.outcome == id3v2::Outcome::Rewrite) {
        std::fclose(fp);
        const int ok = rewriteWithHead(report, filename, info, fileTags, saveTimeStamp);
        fileTags->head = HeadPlan{};
        return ok;
    }
    // The old tags go to a journal beside the file first, so that whatever
    // stops this write, the next run finds the tags as they were. Where no
    // journal can be made, nothing is written.
    RollbackJournal journal;
    if (!journal.begin(replacementTarget(filename), fd)) {
        reportNoJournal(report, filename, journal.error());
        std::fclose(fp);
        fileTags->head = HeadPlan{};
        return 0;
    }
    int ok = writeTagArea(report, fd, filename, info, fileTags, &journal);
    fileTags->head = HeadPlan{};
    if (ok && !journal.end()) {
        // A journal that cannot be removed would take the tags back at the
        // next run: they are taken back now, and the write fails.
        report.error(std::string("\nError writing the tags of ") + filename + "\n");
        ok = 0;
    }
    if (!ok && journal.active()) {
        // Every byte goes back, room reserved for the new tags included.
        journal.rollback(fd);
    }
    if (std::fclose(fp) != 0 && ok) {
        report.error(std::string("\nError writing the tags of ") + filename + "\n");
        ok = 0;
    }
    if (ok && saveTimeStamp) times.putBack(filename);
    return ok;
}

int RemoveTavrickAPETag(Report& report, const char* filename, int saveTimeStamp, Id3v2Frames id3v2) {
    TavrickTagInfo info{};
    FileTagsStruct fileTags{};
    fileTags.id3v2 = id3v2;
    // A record that cannot be read cannot be deleted: said, never passed over.
    bool framesRead = true;
    if (!ReadTavrickAPETag(filename, &info, &fileTags)) {
        report.error(std::string("\nThe stored results of ") + filename + " cannot be read; they were not deleted\n");
        return 0;
    }
    // Frames that follow our record go with it.
    const bool ours = id3v2 == Id3v2Frames::Write || (id3v2 == Id3v2Frames::Follow && haveAnyGainItem(info));
    const bool frames = ours && !leadingReplayGainFrames(filename, &framesRead).empty();
    if (!framesRead) {
        report.error(std::string("\nThe ID3v2 tag of ") + filename +
                     " cannot be read; its stored results were not deleted\n");
        return 0;
    }
    if (frames) fileTags.id3v2 = Id3v2Frames::Write;
    if (haveAnyGainItem(info) || frames) {
        info.haveTrackGain = info.haveTrackPeak = info.haveAlbumGain = info.haveAlbumPeak = 0;
        info.haveUndo = info.haveMinMaxGain = info.haveAlbumMinMaxGain = 0;
        info.haveMethod = 0;
        info.haveInfoGain = 0;
        info.dirty = 1;
        return WriteTavrickAPETag(report, filename, &info, &fileTags, saveTimeStamp) == 1 ? 1 : 0;
    }
    return 1;
}

void releaseFileTags(FileTagsStruct& fileTags) { fileTags = FileTagsStruct{}; }

int32_t trailingTagsOffset(const char* filename) {
    TavrickTagInfo info{};
    FileTagsStruct fileTags{};
    if (!ReadTavrickAPETag(filename, &info, &fileTags)) return -1;
    return fileTags.tagOffset;
}
