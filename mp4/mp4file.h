// MP4/M4A file access for the AAC side: the box tree, tracks, samples,
// freeform metadata items and the error type every failure is thrown as.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

typedef uint32_t MP4TrackId;   // a track's id as stored in its track header
typedef uint32_t MP4SampleId;  // 1-based sample number within a track

constexpr MP4TrackId MP4_INVALID_TRACK_ID = 0;

// Handler type of audio tracks, for GetNumberOfTracks / FindTrackId.
#define MP4_AUDIO_TRACK_TYPE "soun"

// The one error type of the MP4 layer. `message` says what went wrong,
// `where` names the operation, `errnum` is the errno of a failed system call
// (0 otherwise).
class MP4Error : public std::exception {
public:
    MP4Error(std::string message, std::string where, int errnum = 0);
    const char* what() const noexcept override { return m_text.c_str(); }
    // "where: message" with ": <system error text>" when errnum is set.
    const std::string& report() const { return m_text; }

    std::string message;
    std::string where;
    int errnum;

private:
    std::string m_text;
};

// One top-level box as found in the file.
struct MP4BoxInfo {
    char type[5];         // four-character type, zero-terminated
    uint64_t start;       // file offset of the box header
    uint64_t size;        // total size, header included
    uint32_t headerSize;  // 8, 16 with a 64-bit size; +16 for "uuid"
    bool sizeToEnd;       // declared with size 0: reaches to the end of the file
    uint64_t payloadSize() const { return size - headerSize; }
};

struct MP4Tree;  // the parsed movie box and the tracks (private to the library)

// An MP4 file opened for reading or for modification.
//
// Read() parses every top-level box header and the whole movie box ("moov")
// into memory; boxes that are not interpreted are kept byte for byte, so a
// rewrite reproduces them. Sizes, entry counts and nesting are checked
// against their parent box and the file: anything that does not fit throws
// an MP4Error whose message starts with "not a valid MP4 file".
//
// The file's descriptor is open only while bytes are read or written: Read()
// and Modify() let it go once the tree is parsed, sample reads and writes
// open it again on demand, and Release() lets it go when a walk or a batch
// of patches is over, so any number of files can be kept ready at once.
// Opening it again checks that the name still leads to the file that was
// parsed (same device, inode, size and modification time; our own writes
// excepted), and throws "<name> was replaced or changed after it was read"
// / "MP4File::Reopen" when it does not.
//
// Modify() does the same on a file opened for reading and writing. Sample
// bytes may then be patched in place (MP4MetaFile::ModifySampleByte);
// metadata and property changes are kept in memory and written when the
// file is finished (MP4MetaFile::Close): the movie box is rewritten where it
// is when nothing but padding follows it, otherwise the old one becomes a
// "free" box and the new one goes after the existing media data.
//
// Every failure is thrown as MP4Error: an unknown track id as
// "Track id %d doesn't exist" / "FindTrackIndex", a sample id outside
// 1..GetTrackNumberOfSamples as "index %u of %u" / "MP4Array::[]" with
// errnum ERANGE, a change on a file opened with Read as
// "operation not permitted in read mode".
class MP4File {
public:
    explicit MP4File(uint32_t verbosity = 0);
    virtual ~MP4File();
    MP4File(const MP4File&) = delete;
    MP4File& operator=(const MP4File&) = delete;

    void Read(const char* fileName);
    void Modify(const char* fileName);
    // Reads the file open on `fd` (a duplicate of it is kept until Close and
    // used for every read; the file is never opened by name). `fileName`
    // only names it in messages.
    void Read(int fd, const char* fileName);

    // Turns a file opened with Read into a modified one whose changes are
    // all kept in memory: sample patches (ModifySampleByte[s]) lie over the
    // file's bytes for every later read, metadata changes stay in the tree,
    // and the file itself is never written. The changed file comes into
    // being only as an optimised rewrite (MP4MetaFile::OptimizeInto).
    void StageChanges();
    bool IsStaged() const { return m_staged; }

    // Whether the file is fragmented (the movie box holds an "mvex" box, or
    // there is a top-level "moof" box): its samples are then not all
    // described by the movie box, and a rewrite would lose them.
    bool IsFragmented() const;
    // Total bytes of all samples of the track.
    uint64_t GetTrackSampleBytes(MP4TrackId trackId) const;
    // Whether every chunk of every track lies inside the file.
    bool ChunksLieInsideFile() const;

    const std::string& GetFileName() const { return m_fileName; }
    char GetMode() const { return m_mode; }  // 0 closed, 'r' or 'w'

    // Closes the descriptor until the next read or write needs it; the
    // parsed file stays. Throws when closing a file written to fails.
    void Release();
    // Whether `fd` is the file as it was parsed (see the class comment).
    bool IsSameFile(int fd) const;

    // Tracks whose handler type is `type` ("soun", "vide", "text", ...;
    // nullptr: all tracks). `subType` is accepted for compatibility and
    // must be 0.
    uint32_t GetNumberOfTracks(const char* type = nullptr, uint8_t subType = 0) const;
    // Id of the index-th such track (0-based); throws when there is none.
    MP4TrackId FindTrackId(uint16_t index, const char* type = nullptr, uint8_t subType = 0) const;
    // Handler type of the track ("soun" ...).
    std::string GetTrackType(MP4TrackId trackId) const;
    // Four-character type of the track's first sample description ("mp4a").
    std::string GetTrackMediaDataName(MP4TrackId trackId) const;
    // The decoder-specific information of the track's elementary stream
    // descriptor (for AAC the AudioSpecificConfig). False, with `config`
    // empty, when the track has none.
    bool GetTrackESConfiguration(MP4TrackId trackId, std::vector<uint8_t>& config) const;
    uint32_t GetTrackTimeScale(MP4TrackId trackId) const;

    MP4SampleId GetTrackNumberOfSamples(MP4TrackId trackId) const;
    uint32_t GetSampleSize(MP4TrackId trackId, MP4SampleId sampleId) const;
    // File offset of the sample's first byte, from the sample-to-chunk,
    // chunk offset and sample size tables.
    uint64_t GetSampleFileOffset(MP4TrackId trackId, MP4SampleId sampleId) const;
    // The sample's bytes; `bytes` is resized to the sample's size.
    void ReadSample(MP4TrackId trackId, MP4SampleId sampleId, std::vector<uint8_t>& bytes) const;

    // Freeform items ("----" in moov.udta.meta.ilst) with the given mean and
    // name. Get copies the first value out (false when absent). Set replaces
    // the value of the first such item, dropping any duplicates, or appends a
    // new item; the value is stored as UTF-8 text (data type 1). Delete
    // removes every such item and tells whether there was one. Set and
    // Delete need a file opened with Modify; the change reaches the file
    // when it is finished (MP4MetaFile::Close).
    bool GetMetadataFreeForm(const char* name, std::vector<uint8_t>& value,
                             const char* mean = "com.apple.iTunes") const;
    void SetMetadataFreeForm(const char* name, const uint8_t* value, uint32_t valueSize,
                             const char* mean = "com.apple.iTunes");
    bool DeleteMetadataFreeForm(const char* name, const char* mean = "com.apple.iTunes");

    // Integer fields of the movie header by path: "moov.mvhd.creationTime",
    // "moov.mvhd.modificationTime", "moov.mvhd.timeScale",
    // "moov.mvhd.duration". Values too wide for a version-0 header are cut
    // to 32 bits. Other paths throw.
    uint64_t GetIntegerProperty(const char* path) const;
    void SetIntegerProperty(const char* path, uint64_t value);

    // The top-level boxes in file order.
    const std::vector<MP4BoxInfo>& GetTopLevelBoxes() const { return m_topBoxes; }
    // A human-readable outline of the box tree and the tracks.
    std::string Dump() const;

protected:
    // Building blocks of MP4MetaFile.
    void CheckWriteMode(const char* where) const;
    size_t FindTrackIndex(MP4TrackId trackId) const;
    void ReadAt(uint64_t pos, void* buf, size_t len) const;
    // ReadAt for sample bytes, which walks and patches take in file order:
    // served from a block read ahead of them, so that consecutive samples
    // cost one read between them. Release drops the block; writes to the
    // file go into it too; staged bytes lie over it as over any read.
    void ReadSampleBytes(uint64_t pos, void* buf, size_t len) const;
    void WriteAt(uint64_t pos, const void* buf, size_t len);
    // The byte at `pos` as later reads see it, in a staged file.
    void StageByte(uint64_t pos, uint8_t value);
    // A zero-filled "free" box of `totalSize` bytes (at least 8) at `pos`.
    void WriteFreeBox(uint64_t pos, uint64_t totalSize);
    // Writes the movie box of a modified file (see the class comment) and
    // returns the end of the last thing written.
    uint64_t FinishWriteRoot();
    // Opens `fileName` as the target of an optimised write: created when
    // absent, emptied when it is a regular file with no other link; never
    // through a symbolic link.
    void OpenOutput(const char* fileName);
    // The same for an empty file open on `fd`, which stays the caller's.
    void UseOutput(int fd);
    // Lays out the target as ftyp, moov, every top-level udta, a "free" box
    // of `freeAtomSize` payload bytes (none when 0) and one mdat holding
    // every chunk of every track in time order; records the chunks' new
    // offsets (switching a track to 64-bit offsets when needed) and writes
    // everything up to the mdat header.
    void BeginOptimalWrite(uint32_t freeAtomSize);
    // Copies the chunks into the target's mdat in the planned order.
    void CopyChunksToOutput();
    // Checks the target's size and closes both files (the target only when
    // it was opened here).
    void FinishOptimalWrite();
    void WriteOut(const void* buf, size_t len);            // at the target's end
    void CopyToOutput(uint64_t source, uint64_t size);    // from this file
    void CloseHandles();

    uint32_t m_verbosity;
    std::string m_fileName;
    char m_mode = 0;
    bool m_finished = false;  // a modified file has been written out
    mutable int m_fd = -1;  // opened on demand by Descriptor()
    int m_outFd = -1;
    bool m_outOwned = true;  // m_outFd was opened here
    bool m_fixedFd = false;  // m_fd was handed over (Read(int)): kept until Close, never reopened
    bool m_staged = false;   // changes live in memory (StageChanges)
    // Staged sample bytes, (offset << 8) | value, sorted by offset.
    std::vector<uint64_t> m_overlay;
    // The file's bytes from m_aheadPos on, as ReadSampleBytes last read them.
    mutable std::vector<uint8_t> m_ahead;
    mutable uint64_t m_aheadPos = 0;
    std::string m_outName;
    uint64_t m_outPos = 0;
    uint64_t m_openingSize = 0;  // size when opened
    uint64_t m_currentSize = 0;  // size as known now; the write position while writing
    std::vector<MP4BoxInfo> m_topBoxes;
    std::unique_ptr<MP4Tree> m_tree;

private:
    // What identifies the parsed file when its name is opened again.
    struct Identity {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtimeSec = 0, mtimeNsec = 0;
    };
    static bool IdentityOf(int fd, Identity& id);
    // Lays the staged bytes over `len` bytes read from `pos` into buf.
    void ApplyOverlay(uint64_t pos, uint8_t* buf, size_t len) const;
    void DropReadAhead() const;
    // The open descriptor, reopened and checked when it was released.
    int Descriptor() const;
    void OpenOrClose(const char* fileName, bool writable);
    void Open(const char* fileName, bool writable, int fd = -1);
    void Parse(const char* where);

    Identity m_identity;
};
