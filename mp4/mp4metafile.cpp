// The gain engine's own operations on an MP4 file.
#include "mp4/mp4metafile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint64_t MP4MetaFile::CurrentMP4Time() {
    // Seconds from 1904 to 1970.
    return uint64_t(std::time(nullptr)) + 2082844800ull;
}

std::string MP4MetaFile::TempFileName(const char* inputFile) {
    std::string dir(inputFile);
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    // The copy of a file is as private as the file itself (and stays
    // writable for us) until it takes the file's place.
    struct stat st;
    const mode_t mode = stat(inputFile, &st) == 0 ? ((st.st_mode & 0777) | 0600) : 0666;
    for (uint32_t n = uint32_t(getpid());; ++n) {
        char num[16];
        std::snprintf(num, sizeof num, "%u", n);
        const std::string name = dir + "tmp" + num + ".mp4";
        // Choosing the name and creating the file are one step, so no other
        // process can take the name in between.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            close(fd);
            return name;
        }
        if (errno != EEXIST || n >= 4294967294u) throw MP4Error("can't create temporary file", "TempFileName", errno);
    }
}

uint64_t MP4MetaFile::GetFreeAtomSize() const {
    const auto& boxes = GetTopLevelBoxes();
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it)
        if (!std::strcmp(it->type, "free")) return it->payloadSize();
    return 0;
}

namespace {

constexpr const char* kModifyWhere = "MP4MetaFile::ModifySampleByte";

// The patched bits must lie inside the sample: a wrong position must not
// damage its neighbours or the boxes around it.
void checkPatch(uint64_t offset, uint32_t size, uint64_t fileSize, MP4SampleId sampleId, uint32_t byteOffset,
                uint8_t bitOffset) {
    const uint64_t touched = uint64_t(byteOffset) + (bitOffset ? 2 : 1);
    if (bitOffset > 7 || touched > size || offset + touched > fileSize) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "byte %u bit %u lies outside sample %u of %u bytes", byteOffset,
                      unsigned(bitOffset), sampleId, size);
        throw MP4Error(msg, kModifyWhere);
    }
}

// Puts `byte` at b (b[1] too when bitOffset is not 0).
void placeByte(uint8_t* b, uint8_t byte, uint8_t bitOffset) {
    if (bitOffset == 0) {
        b[0] = byte;
        return;
    }
    const unsigned keepFirst = 0xFFu << bitOffset;  // high 8-b bits of the first byte
    b[0] = uint8_t((b[0] & keepFirst) | (byte >> (8 - bitOffset)));
    b[1] = uint8_t((b[1] & ((1u << bitOffset) - 1)) | (byte << bitOffset));
}

}  // namespace

void MP4MetaFile::ModifySampleByte(MP4TrackId trackId, MP4SampleId sampleId, uint8_t byte, uint32_t byteOffset,
                                   uint8_t bitOffset) {
    CheckWriteMode(kModifyWhere);
    FindTrackIndex(trackId);
    const uint64_t offset = GetSampleFileOffset(trackId, sampleId);
    const uint32_t size = GetSampleSize(trackId, sampleId);
    checkPatch(offset, size, m_currentSize, sampleId, byteOffset, bitOffset);
    const uint64_t pos = offset + byteOffset;
    if (bitOffset == 0) {
        WriteAt(pos, &byte, 1);
        return;
    }
    uint8_t b[2];
    ReadAt(pos, b, 2);
    placeByte(b, byte, bitOffset);
    WriteAt(pos, b, 2);
}

void MP4MetaFile::ModifySampleBytes(MP4TrackId trackId, MP4SampleId sampleId, const SamplePatch* patches,
                                    size_t count) {
    CheckWriteMode(kModifyWhere);
    FindTrackIndex(trackId);
    const uint64_t offset = GetSampleFileOffset(trackId, sampleId);
    const uint32_t size = GetSampleSize(trackId, sampleId);
    if (count == 0) return;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t i = 0; i < count; ++i) {
        const SamplePatch& p = patches[i];
        checkPatch(offset, size, m_currentSize, sampleId, p.byteOffset, p.bitOffset);
        lo = std::min<uint64_t>(lo, p.byteOffset);
        hi = std::max<uint64_t>(hi, uint64_t(p.byteOffset) + (p.bitOffset ? 2 : 1));
    }
    // Within the sample, so no larger than it; bytes between the patches
    // are written back as read.
    m_patchSpan.resize(size_t(hi - lo));
    ReadSampleBytes(offset + lo, m_patchSpan.data(), m_patchSpan.size());
    if (IsStaged()) m_patchBefore = m_patchSpan;
    for (size_t i = 0; i < count; ++i)
        placeByte(m_patchSpan.data() + (patches[i].byteOffset - lo), patches[i].byte, patches[i].bitOffset);
    if (!IsStaged()) {
        WriteAt(offset + lo, m_patchSpan.data(), m_patchSpan.size());
        return;
    }
    // Only the bytes that change are kept: a sample's fields may lie far apart.
    for (size_t i = 0; i < m_patchSpan.size(); ++i)
        if (m_patchSpan[i] != m_patchBefore[i]) StageByte(offset + lo + i, m_patchSpan[i]);
}

void MP4MetaFile::FinishWrite() {
    CheckWriteMode("MP4MetaFile::FinishWrite");
    // Nothing is buffered per track and nothing in the tracks is recomputed:
    // the decoder configuration stays exactly as stored.
    const uint64_t end = FinishWriteRoot();
    if (end < m_openingSize) {
        // The stale bytes up to the former end become padding; less than a
        // box header's worth still gets a whole (empty) box.
        const uint64_t total = std::max<uint64_t>(m_openingSize - end, 8);
        WriteFreeBox(end, total);
        m_currentSize = end + total;
    }
}

void MP4MetaFile::Close() {
    if (GetMode() == 'w' && !m_finished && !IsStaged()) {
        SetIntegerProperty("moov.mvhd.modificationTime", CurrentMP4Time());
        FinishWrite();
    }
    CloseHandles();
}

void MP4MetaFile::Optimize(const char* orgFileName, const char* newFileName, uint32_t freeAtomSize) {
    Read(orgFileName);
    RefuseFragmented();
    OpenOutput(newFileName);
    SetIntegerProperty("moov.mvhd.modificationTime", CurrentMP4Time());
    BeginOptimalWrite(freeAtomSize);
    CopyChunksToOutput();
    FinishOptimalWrite();
}

void MP4MetaFile::OptimizeInto(int outFd, uint32_t freeAtomSize) {
    if (!GetMode()) throw MP4Error("no file open", "MP4MetaFile::Optimize");
    try {
        RefuseFragmented();
        UseOutput(outFd);
        SetIntegerProperty("moov.mvhd.modificationTime", CurrentMP4Time());
        BeginOptimalWrite(freeAtomSize);
        CopyChunksToOutput();
        FinishOptimalWrite();
    } catch (const MP4Error&) {
        CloseHandles();
        throw;
    }
}

void MP4MetaFile::RefuseFragmented() const {
    // The rewrite keeps what the movie box describes: the samples of the
    // fragments would be lost.
    if (IsFragmented()) throw MP4Error("a fragmented file cannot be rewritten", "MP4MetaFile::Optimize");
}
