// FLAC metadata of any content: the blocks and the Vorbis comment are read
// without reading outside the file, and a comment written to a file whose
// head reads (in place or through the copy) leaves a file that reads back
// with that comment and the very audio bytes it had.
//
// The first byte steers the length of the value written (short: it fits
// the padding; long: a copy).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flac/metadata.h"
#include "fuzz/fuzz_util.h"

namespace {

std::vector<unsigned char> tail(int fd, uint64_t from, uint64_t size) {
    std::vector<unsigned char> b(size - from);
    if (!b.empty() && pread(fd, b.data(), b.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(b.size()))
        std::abort();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t valueLength = data[0] < 128 ? data[0] % 16 : 300 + data[0] * 40;
    (void)flac::parseComment(data + 1, size - 1);

    const std::string path = fuzzutil::scratchFile("in.flac");
    fuzzutil::writeFile(path, data + 1, size - 1);
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) std::abort();
    flac::Layout layout;
    flac::Comment comment;
    std::string why;
    if (flac::readLayout(fd, layout, why) && flac::readComment(fd, comment, why)) {
        const std::vector<unsigned char> audio = tail(fd, layout.audioStart, layout.fileSize);
        comment.set("REPLAYGAIN_TRACK_GAIN", std::string(valueLength, '7'));
        flac::WriteWay way;
        if (flac::writeComment(path, fd, comment, way, why)) {
            close(fd);
            fd = open(path.c_str(), O_RDWR);
            flac::Layout after;
            flac::Comment back;
            if (!flac::readLayout(fd, after, why) || !flac::readComment(fd, back, why)) std::abort();
            if (back.fields != comment.fields || back.vendor != comment.vendor) std::abort();
            if (tail(fd, after.audioStart, after.fileSize) != audio) std::abort();
            if (way == flac::WriteWay::InPlace && after.fileSize != layout.fileSize) std::abort();
        }
    }
    close(fd);
    fuzzutil::clearScratch();
    return 0;
}
