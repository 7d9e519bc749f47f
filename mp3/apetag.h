// The APE tag store of MP3 files: the gain record kept in an APE tag at the
// end of the file, beside Lyrics3 v2 and ID3v1 tags that are kept as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "id3/id3v2tag.h"
#include "record/gainrecord.h"

// Header or footer of an APE tag; the 32-bit fields are little-endian in
// file order (see Read_LE_Uint32 / Write_LE_Uint32).
struct APETagFooterStruct {
    char ID[8];
    unsigned char Version[4];
    unsigned char Length[4];    // item bytes + footer, header excluded
    unsigned char TagCount[4];
    unsigned char Flags[4];
    char Reserved[8];
};
static_assert(sizeof(APETagFooterStruct) == 32, "APE header and footer are 32 bytes on disk");

// A file's APE tag as read, reduced to the items that are not gain items.
struct APETagStruct {
    uint32_t originalTagSize = 0;  // bytes the tag occupied in the file
    int haveHeader = 0;
    APETagFooterStruct header{};
    APETagFooterStruct footer{};
    std::unique_ptr<unsigned char[]> otherFields;  // kept items, raw, in file order
    uint32_t otherFieldsSize = 0;
};

// What a write of the record does with the ReplayGain TXXX frames of the
// ID3v2 tag an MP3 file starts with.
enum class Id3v2Frames {
    Leave,   // nothing: the tag is never touched
    Follow,  // a change of the audio brings the frames the tag has in line with the record
    Write,   // every write of the record writes them (making the tag where there is none)
};

// The leading ID3v2 tag as the write under way leaves it (planHead).
struct HeadPlan {
    id3v2::Outcome outcome = id3v2::Outcome::Same;  // Same: the tag is not written
    uint64_t oldLength = 0;                         // bytes of the tag now; 0: none
    std::vector<unsigned char> bytes;               // the new tag, for Fits and Rewrite
    int64_t growth() const {
        return outcome == id3v2::Outcome::Rewrite ? int64_t(bytes.size()) - int64_t(oldLength) : 0;
    }
};

// Where an MP3 file's trailing tags begin and copies of the tags that must
// survive a rewrite of the APE tag. Owns its copies.
struct FileTagsStruct {
    // Start of the trailing tags = end of the audio; the file size when there
    // are none. -1 until ReadTavrickAPETag has looked at the file, and then a
    // write refuses to touch it.
    int32_t tagOffset = -1;
    std::unique_ptr<APETagStruct> apeTag;
    // Lyrics3 v2 block from "LYRICSBEGIN" through its 15-byte footer, followed
    // by the 128-byte ID3v1 tag that ends it.
    std::unique_ptr<unsigned char[]> lyrics3tag;
    uint32_t lyrics3TagSize = 0;
    std::unique_ptr<unsigned char[]> id31tag;  // 128 bytes starting with "TAG"
    // The ReplayGain frames of the leading ID3v2 tag, and the version it is
    // converted to (3 or 4; 0 keeps it, and a new tag is 2.4).
    Id3v2Frames id3v2 = Id3v2Frames::Leave;
    int id3v2Version = 0;
    // The plan of the write under way: the leading tag is written with the
    // tag area (in place when it Fits; a Rewrite goes through a copy).
    HeadPlan head;
};

// Releases the saved copies and forgets the tag offset.
void releaseFileTags(FileTagsStruct& fileTags);

class Report;
class RollbackJournal;

// Reads the trailing tags of `filename`: the gain items into `info` (only the
// flags of values found are set), the rest into `fileTags` (earlier copies
// are replaced; the ID3v2 wishes stay). Returns 1 when the file could be
// opened, else 0.
int ReadTavrickAPETag(const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags);

// Writes the tag area anew from fileTags->tagOffset: APE tag (kept items, then
// the gain items of `info`), then the saved Lyrics3 block or ID3v1 tag, and
// the ReplayGain frames of the leading ID3v2 tag as fileTags->id3v2 asks
// (through a copy that replaces the file when the tag must grow). The file
// is cut when it gets shorter. Returns 1 on success, 0 on failure. Errors
// are told to `report`.
int WriteTavrickAPETag(Report& report, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                       int saveTimeStamp);

// The same onto the open descriptor `fd` of that file (named `filename` in
// messages), cut or extended to its new end and synced, with the leading
// tag of fileTags->head when it Fits. With an active `journal`, the old
// tag area (and that tag) is kept in it (and synced) before it is
// overwritten. Returns 1 on success, 0 on failure (reported).
int writeTagArea(Report& report, int fd, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                 RollbackJournal* journal);

// Keeps the tag area of the file as it is now (from fileTags->tagOffset to
// the end), and the leading tag when fileTags->head Fits, in `journal`,
// beside what writeTagArea will write there for `info`, to be synced with
// its next batch. False when it cannot be read.
bool saveTagArea(int fd, const TavrickTagInfo* info, const FileTagsStruct* fileTags, RollbackJournal& journal);

// Says that a change of `filename` is not made because its rollback
// journal cannot be made (errno e): no change goes unprotected.
void reportNoJournal(Report& report, const char* filename, int e);

// Takes the gain items out of the file's APE tag, if it has any, and the
// ReplayGain frames out of its leading ID3v2 tag: always with
// Id3v2Frames::Write, with Follow when the APE tag held our record. A tag
// left without a frame is removed whole.
// Always 1.
int RemoveTavrickAPETag(Report& report, const char* filename, int saveTimeStamp,
                        Id3v2Frames id3v2 = Id3v2Frames::Leave);

// Plans what a write of `info` does to the leading ID3v2 tag of the open
// file `fd`, as fileTags.id3v2 asks; `audioChanges`: the write goes with a
// change of the audio. A tag that cannot be rewritten exactly is told to
// `report` (the record is still written) and left alone.
HeadPlan planHead(Report& report, int fd, const char* filename, const TavrickTagInfo& info,
                  const FileTagsStruct& fileTags, bool audioChanges);
// The same for the file `filename` (nothing for one that is not a regular file).
HeadPlan planHead(Report& report, const char* filename, const TavrickTagInfo& info, const FileTagsStruct& fileTags,
                  bool audioChanges);

// Whether a write of `info` would write the leading ID3v2 tag of
// `filename` (or would be told it cannot), as fileTags.id3v2 asks of a
// write without a change of the audio.
bool leadingTagWanted(const char* filename, const TavrickTagInfo& info, const FileTagsStruct& fileTags);

// The ReplayGain frames of the leading ID3v2 tag of `filename`: the
// description as stored and the text, in tag order. `read` (when given)
// tells whether the tag could be read at all.
std::vector<std::pair<std::string, std::string>> leadingReplayGainFrames(const char* filename, bool* read = nullptr);

// Where the audio of `filename` ends (the start of its trailing tags), or -1
// when the file cannot be read.
int32_t trailingTagsOffset(const char* filename);

// Internals, exposed for the tests.
uint32_t Read_LE_Uint32(const unsigned char* p);
void Write_LE_Uint32(unsigned char* p, uint32_t value);
long Lyrics3GetNumber6(const unsigned char* string);
size_t strlen_max(const char* ptr, size_t max);

// APE tag ending at *tag_offset: on success fills `info` and replaces
// `apeTag`, lowers *tag_offset to the tag's start and returns 1; otherwise 0
// with everything left as it was.
int ReadMP3APETag(FILE* fp, TavrickTagInfo* info, std::unique_ptr<APETagStruct>& apeTag, long* tag_offset);

// ID3v1 tag ending at *tag_offset: replaces `tagbuff` by it, lowers
// *tag_offset by 128 and returns 1; otherwise 0.
int ReadMP3ID3v1Tag(FILE* fi, std::unique_ptr<unsigned char[]>& tagbuff, long* tag_offset);

// Keeps the first truncLength bytes of the file, cutting it in place.
// Returns 1 on success; on failure reports the reason and returns 0.
int truncate_file(Report& report, const char* filename, long truncLength);
