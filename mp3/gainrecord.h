// The stored gain record of one file and the places of an MP3 file's trailing tags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What is known about one file's loudness, peaks, global_gain range and how
// to undo the changes made to it. A value counts only while its flag is set.
struct TavrickTagInfo {
    int haveTrackGain = 0;
    int haveTrackPeak = 0;
    int haveAlbumGain = 0;
    int haveAlbumPeak = 0;
    int haveUndo = 0;
    int haveMinMaxGain = 0;
    int haveAlbumMinMaxGain = 0;
    double trackGain = 0.0;  // dB
    double trackPeak = 0.0;  // largest |sample| / 32768
    double albumGain = 0.0;  // dB
    double albumPeak = 0.0;
    int undoLeft = 0;   // gain steps that undo every change so far, channel 0
    int undoRight = 0;  // the same for channel 1
    int undoWrap = 0;   // 1: the changes wrapped global_gain, 0: they were limited
    uint8_t minGain = 0;
    uint8_t maxGain = 0;
    uint8_t albumMinGain = 0;
    uint8_t albumMaxGain = 0;
    int dirty = 0;   // differs from the file's tag and must be written back
    int recalc = 0;  // RECALC_* bits: what analysis must measure again
};

enum { RECALC_TRACK_GAIN = 1, RECALC_PEAK = 2, RECALC_MIN_MAX = 4 };

// True when any of the seven value groups is present.
bool haveAnyGainItem(const TavrickTagInfo& info);

// Brings the record up to date after a successful change of leftgainchange
// steps on channel 0 and rightgainchange on channel 1, made with wrapGain:
// the negated change joins the undo values, and when both channels moved
// alike the stored gains, peaks and global_gain ranges follow the file (a
// range is that of the fields with audio data; an empty one stays empty).
// Sets `dirty`; a change of 0 and 0 leaves the record alone.
void recordGainChange(TavrickTagInfo& info, int leftgainchange, int rightgainchange, int wrapGain);

// True when the undo values after such a change still fit the tag.
bool gainChangeFitsRecord(const TavrickTagInfo& info, int leftgainchange, int rightgainchange);

// Undo steps are stored in four characters ("+999" .. "-999"); a change that
// would take them further must be refused before the file is touched.
constexpr int TAVRICK_UNDO_LIMIT = 999;
bool undoFitsTag(int undoLeft, int undoRight);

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
};

// Releases the saved copies and forgets the tag offset.
void releaseFileTags(FileTagsStruct& fileTags);

// Value texts of the APE items.
std::string gainValueText(double gain);          // "+2.340000 dB": 9 characters of %-+9.6f, " dB"
std::string peakValueText(double peak);          // "0.987654": 8 characters of %-8.6f
std::string minMaxValueText(int lo, int hi);     // "098,211"
std::string undoValueText(int left, int right, int wrap);  // "+003,+003,N"

// Reads the value of one of the seven gain items into `info`, setting its
// flag. `key` is compared ignoring case; returns false (and leaves `info`
// alone) when it is not a gain item.
bool readGainItem(TavrickTagInfo& info, const char* key, const unsigned char* value, uint32_t length);
