// The APE tag store of MP3 files: the gain record kept in an APE tag at the
// end of the file, beside Lyrics3 v2 and ID3v1 tags that are kept as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "mp3/gainrecord.h"

class RollbackJournal;

// Reads the trailing tags of `filename`: the gain items into `info` (only the
// flags of values found are set), the rest into `fileTags` (earlier copies
// are replaced). Returns 1 when the file could be opened, else 0.
int ReadTavrickAPETag(const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags);

// Writes the tag area anew from fileTags->tagOffset: APE tag (kept items, then
// the gain items of `info`), then the saved Lyrics3 block or ID3v1 tag. The
// file is cut when it gets shorter. Returns 1 on success, 0 on failure.
int WriteTavrickAPETag(const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags, int saveTimeStamp);

// The same onto the open descriptor `fd` of that file (named `filename` in
// messages), cut or extended to its new end and synced. With an active
// `journal`, the old tag area is kept in it (and synced) before it is
// overwritten. Returns 1 on success, 0 on failure (reported).
int writeTagArea(int fd, const char* filename, TavrickTagInfo* info, FileTagsStruct* fileTags,
                 RollbackJournal* journal);

// Keeps the tag area of the file as it is now (from fileTags->tagOffset to
// the end) in `journal`, to be synced with its next batch. False when it
// cannot be read.
bool saveTagArea(int fd, const FileTagsStruct* fileTags, RollbackJournal& journal);

// Takes the gain items out of the file's APE tag, if it has any. Always 1.
int RemoveTavrickAPETag(const char* filename, int saveTimeStamp);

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
int truncate_file(const char* filename, long truncLength);
