// The MP4 file object of the AAC gain engine: patches bits inside stored
// samples, measures padding, names temporary files and rewrites a file as
// ftyp, moov, udta, free, mdat.
#pragma once

#include "mp4/mp4file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MP4MetaFile : public MP4File {
public:
    // `verbosity` is kept for the caller's reference; the layer never prints.
    explicit MP4MetaFile(uint32_t verbosity = 0) : MP4File(verbosity) {}

    // The file's size when opened; while writing, the current end.
    uint64_t GetFileSize() const { return m_currentSize; }

    // Creates, exclusively, an empty file named "tmp<n>.mp4" in the directory
    // of `inputFile` (the working directory when it has no '/'), n counting
    // from the process id, and returns its name. Throws "can't create
    // temporary file" / "TempFileName" when no name can be had.
    static std::string TempFileName(const char* inputFile);

    // Payload size of the last top-level "free" box, 0 when there is none.
    uint64_t GetFreeAtomSize() const;

    // Writes the 8-bit `byte` into sample `sampleId` of `trackId`, starting
    // `byteOffset` bytes into the sample, straight into the file.
    // bitOffset 0: the whole byte. bitOffset b in 1..7: the value's high b
    // bits become the low b bits of that byte and its low 8-b bits the high
    // 8-b bits of the next byte; all other bits keep their values.
    // Only on a file opened with Modify.
    void ModifySampleByte(MP4TrackId trackId, MP4SampleId sampleId, uint8_t byte,
                          uint32_t byteOffset, uint8_t bitOffset);

    // One byte for ModifySampleBytes, placed as ModifySampleByte places it.
    struct SamplePatch {
        uint8_t byte;
        uint32_t byteOffset;
        uint8_t bitOffset;
    };

    // Makes the `count` patches in sample `sampleId` of `trackId`, in the
    // order given, with one read and one write of the bytes they span: the
    // file comes out as from ModifySampleByte called for each in turn. Every
    // patch is checked first; one that ModifySampleByte would refuse throws
    // the same error and nothing is written.
    void ModifySampleBytes(MP4TrackId trackId, MP4SampleId sampleId, const SamplePatch* patches, size_t count);

    // Completes a modified file: writes the movie box (with the changed
    // metadata; nothing in the tracks is recomputed) and, when the file
    // became shorter, a "free" box reaching to its former end.
    void FinishWrite();

    // Stamps the movie's modification time and finishes when writing, then
    // closes the file.
    void Close();

    // Reads `orgFileName` and writes its content to `newFileName` as ftyp,
    // moov, every top-level udta, "free" with `freeAtomSize` zero bytes
    // (none when 0) and mdat with the chunks of all tracks in time order.
    // The movie's modification time becomes the time of the rewrite.
    // `orgFileName` is not changed; on failure a partial `newFileName` stays.
    // `newFileName` is created, or emptied when it is a regular file with
    // no other name, never written through a symbolic link. A fragmented
    // file is refused ("a fragmented file cannot be rewritten").
    void Optimize(const char* orgFileName, const char* newFileName, uint32_t freeAtomSize);

    // The same rewrite of this open file (read or staged, its changes
    // included) into the empty file open on `outFd`, which stays open. The
    // object is closed afterwards, also on failure.
    void OptimizeInto(int outFd, uint32_t freeAtomSize);

    // Seconds since 1904-01-01 00:00 UTC now.
    static uint64_t CurrentMP4Time();

private:
    void RefuseFragmented() const;
    std::vector<uint8_t> m_patchSpan;    // the bytes ModifySampleBytes changes
    std::vector<uint8_t> m_patchBefore;  // and as they were, in a staged file
};
