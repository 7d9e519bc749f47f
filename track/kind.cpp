#include "track/kind.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "aac/aacfile.h"
#include "aac/syntax/adts.h"
#include "mp3/sniff.h"

namespace track {

namespace {

// Up to buf.size() bytes from offset `at`; fewer only at the end of the file
// or on a read error.
size_t readAt(int fd, uint64_t at, std::vector<unsigned char>& buf) {
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

}  // namespace

TrackKind recogniseTrack(int fd) {
    if (fd < 0) return TrackKind::Mpeg;
    std::vector<unsigned char> head(LAYER3_SNIFF_BYTES);
    size_t got = readAt(fd, 0, head);
    if (aac_is_mp4_head(head.data(), got)) return TrackKind::Mp4;
    const uint64_t tag = id3v2Length(head.data(), got);
    if (tag > 0) got = readAt(fd, tag, head);
    return holdsAdtsFrames(head.data(), got) ? TrackKind::Adts : TrackKind::Mpeg;
}

}  // namespace track
