// Reading and rewriting the global_gain fields of MP3 frames, in place
// through a write buffer or through a temporary copy of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/journal.h"
#include "mp3/apetag.h"
#include "mp3/reader.h"

class Report;

constexpr uint32_t WRITEBUFFERSIZE = 100000;

// Two bytes to be written back at a file offset.
struct wbuffer {
    uint32_t fileposition;
    unsigned char val[2];
};

// Pairs of replaced bytes held in memory before they go to the spill file.
constexpr uint32_t ORIGINALSBLOCKPAIRS = 32768;

// The pairs a change replaced, as they were, in the order changed, packed
// six bytes a pair: the block being filled stays in memory, full blocks go
// to an unnamed file in the MP3's folder, so that memory stays bounded
// whatever the file's length. Blocks stay in memory only when no such file
// can be made or written.
struct OriginalPairs {
    uint32_t blockPairs = ORIGINALSBLOCKPAIRS;  // pairs per block (tests lower it)
    bool unnamedFile = true;     // false: use a named file, unlinked at once
    std::string beside;          // the spill file is made beside this file
    uint64_t count = 0;          // pairs kept
    uint32_t spilledBlocks = 0;  // leading blocks that are in the spill file
    int spillFd = -1;
    bool spillFailed = false;    // no spill file could be made or written
    std::vector<std::vector<unsigned char>> blocks;  // the blocks after the spilled ones
};

// The rewrite of one MP3 file's global_gain fields through `reader`, owned by
// its caller.
class GainRewrite {
public:
    explicit GainRewrite(Mp3Reader& reader);
    GainRewrite(const GainRewrite&) = delete;
    GainRewrite& operator=(const GainRewrite&) = delete;

    // Widens *minGain / *maxGain by the global_gain fields of the frame at
    // the reader's curframe, of the granules with spectral data (the fields a
    // change moves).
    void scanFrameGain();
    // Writes 8 bits at the reader's bit position without moving it.
    void set8Bits(uint16_t val);
    void addWriteBuff(uint32_t pos, const unsigned char* vals);
    void flushWriteBuff();

    Mp3Reader& reader;
    std::unique_ptr<wbuffer[]> writebuffer;  // WRITEBUFFERSIZE pairs, made on the first one
    uint32_t writebuffercnt = 0;
    std::vector<unsigned char> spanBuffer;  // a span of the file that flushWriteBuff patches
    int writeFailed = 0;         // an in-place seek or write failed during this change
    uint32_t framesChanged = 0;  // audio frames the last changeGain rewrote
    // The pairs the last changeGain replaced, and how many of them were
    // written in place. They take back a change that failed part-way or
    // whose record could not be stored.
    OriginalPairs originals;
    uint32_t pairsWritten = 0;
    // The journal of the in-place change under way: the original pairs reach
    // it, synced, before each batch of them is overwritten.
    RollbackJournal journal;
    unsigned char journalBefore[2] = {0, 0};  // the pair rememberOriginal kept last, for the journal
    uint8_t* minGain = nullptr;  // running range cells widened by scanFrameGain
    uint8_t* maxGain = nullptr;
    // Fields with spectral data that the last change found held by the
    // limits (at 0 or 255 short of the change), which its opposite cannot
    // bring back; told through onLimitedFields before anything was written.
    uint64_t limitedFields = 0;
    void (*onLimitedFields)(const char* filename, uint64_t fields) = nullptr;
    bool throughCopy = false;    // the change goes into a copy: nothing is written in place
    // The record stored with the change under way (brought up to date for
    // it), whose copy of the information frame's ReplayGain fields the
    // change keeps; null: the frame is left as it is.
    TavrickTagInfo* infoRecord = nullptr;
};

// How a change is made, from the run's options.
struct Mp3ChangeOptions {
    bool throughCopy = false;  // rewrite through a temporary copy that replaces the file
    bool keepTimes = false;    // give the file back its access and modification times
    bool adts = false;         // the file is an ADTS stream (AAC), not MPEG audio
    bool reckless = false;     // take every MPEG audio header for Layer III (skip Layer I/II headers silently)
    // Told the share of the file written every 200 frames; null: quiet (no
    // progress and no clearing of the progress line).
    int (*progress)(uint32_t percent, uint32_t bytes) = nullptr;
};

// One MP3 file's engine, owned by its caller: the reader, the rewrite and
// where the file's audio ends. Messages go to `report`.
class Mp3File {
public:
    explicit Mp3File(Report& report);
    Mp3File(const Mp3File&) = delete;
    Mp3File& operator=(const Mp3File&) = delete;

    // Takes up `filename`; `tagsStart` is where its trailing tags begin when
    // the caller has read them already (ReadTavrickAPETag), else -1.
    void open(const char* filename, int32_t tagsStart = -1);
    // Where the audio ends; the trailing tags are read here when not known yet.
    uint32_t audioEnd();

    Report& report;
    Mp3Reader reader;
    GainRewrite rewrite;
    std::string name;
    int32_t tagsStart = -1;
};

// Results of changeGain besides 0 (done, or a frame-level problem reported).
enum ChangeGainResult {
    CHANGEGAIN_CANT_OPEN = -1,      // cannot open the file for modifying
    CHANGEGAIN_NO_TEMP = -2,        // cannot create the temporary file
    CHANGEGAIN_SHORT_TEMP = -3,     // the temporary copy could not be written whole
    CHANGEGAIN_RENAME_FAILED = -4,  // the finished copy could not take the file's name
    CHANGEGAIN_WRITE_FAILED = -5,   // writing in place failed; the file may be partly changed
    CHANGEGAIN_REFUSED = -6,        // the frames cannot all be found exactly; nothing was written
    CHANGEGAIN_RECORD_TAKEN_BACK = -7,  // the record could not be stored; the file is as it was
    CHANGEGAIN_RECORD_LOST = -8,        // the record could not be stored nor the change taken back
    CHANGEGAIN_RECORD_PENDING = -9,     // the same, but the journal is left for the next run to take it back
};

// The record a change stores with it (the caller has brought it up to date
// for the change): written into the copy before the copy replaces the file,
// or in place under the change's journal, so that the file never holds the
// changed audio without it. Not written when no frame was changed.
struct RecordToStore {
    TavrickTagInfo* info;
    FileTagsStruct* places;
};

// Adds leftgainchange to every channel-0 global_gain and rightgainchange to
// every channel-1 field of the file (modulo 256 with wrapGain, else limited
// to 0..255, a field at 0 staying 0), fixing frame CRCs. Fields of granules
// without spectral data (part2_3_length 0) are not heard and are left as
// they are. Frames are sought only in the audio, before the trailing tags
// (APE, Lyrics3, ID3v1), so that a false frame header inside a tag is never
// rewritten. The frames are looked at before anything is written: a
// free-format stream whose frames do not follow one another from the start
// to the end of the audio, or are longer than the decoder holds, is refused
// (CHANGEGAIN_REFUSED, file untouched),
// and fields the limits would hold are counted and told through
// onLimitedFields.
int changeGain(Mp3File& file, const char* filename, int leftgainchange, int rightgainchange, bool wrapGain,
               const Mp3ChangeOptions& options);

// The same for an MP3 file, storing `record` as part of the change: the audio
// and the record are changed together or not at all, whatever stops the run
// (a change cut short is rolled back by the next run through its journal).
int changeGainWithRecord(Mp3File& file, const char* filename, int leftgainchange, int rightgainchange, bool wrapGain,
                         const Mp3ChangeOptions& options, const RecordToStore& record);

// Writes back, in place, every pair the last successful changeGain of this
// file replaced: for a change whose record could not be stored. 0 when the
// file is as it was before that change.
int revertGainChange(GainRewrite& rewrite, const char* filename);

// MPEG audio CRC-16 (polynomial 0x8005), one byte, most significant bit first.
int crcUpdate(int value, int crc);

// Stores the CRC of header bytes 2-3 and the side information into bytes 4-5.
void crcWriteHeader(int headerlength, unsigned char* header);
