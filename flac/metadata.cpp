/*
 * Walks the chain of metadata blocks at the head of a FLAC file, header by header, and decodes the
 * Vorbis comment found among them. readComment runs readLayout first, so the block it loads is
 * already known to lie inside the file. Results reach the caller's out only on success; a failure
 * sets why instead.
 */
#include "flac/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileutil.h"

namespace flac {

namespace {

bool readBytes(int fd, uint64_t at, size_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    return n == 0 || preadAll(fd, out.data(), n, static_cast<off_t>(at));
}

}  // namespace

const Block* Layout::find(uint8_t type) const {
    for (const Block& b : blocks)
        if (b.type == type) return &b;
    return nullptr;
}

bool readLayout(int fd, Layout& out, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    }
    Layout layout;
    layout.fileSize = static_cast<uint64_t>(st.st_size);
    unsigned char magic[4] = {0, 0, 0, 0};
    // The least size is 42: 4 bytes of marker, a 4-byte block header and 34 of STREAMINFO. A
    // shorter file is not read, so the ID3 test below then compares the zeros set above.
    if (layout.fileSize < 8 + 34 || !preadAll(fd, magic, 4, 0) || std::memcmp(magic, "fLaC", 4) != 0) {
        why = std::memcmp(magic, "ID3", 3) == 0 ? "it has an ID3v2 tag in front of its FLAC stream"
                                                : "it is no FLAC file";
        return false;
    }
    uint64_t at = 4;
    for (bool last = false; !last;) {
        unsigned char h[4];
        if (at + 4 > layout.fileSize || !preadAll(fd, h, 4, static_cast<off_t>(at))) {
            why = "its metadata blocks run past its end";
            return false;
        }
        Block b;
        b.type = h[0] & 0x7f;
        b.last = last = (h[0] & 0x80) != 0;
        b.offset = at;
        // Big-endian, 24 bits: 00 00 22 gives 34, so a first block at 4 ends at 42.
        b.length = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        if (b.end() > layout.fileSize || b.type == 127) {
            why = "its metadata blocks run past its end";
            return false;
        }
        const bool first = layout.blocks.empty();
        // This also refuses a second STREAMINFO, where first is false but the type matches.
        if (first != (b.type == StreamInfo) || (first && b.length != 34)) {
            why = "its first metadata block is not a STREAMINFO block";
            return false;
        }
        if (b.type == VorbisComment && layout.find(VorbisComment)) {
            why = "it has two Vorbis comment blocks";
            return false;
        }
        layout.blocks.push_back(b);
        // Even an empty block moves at by 4, so a chain with no last flag still runs into the size
        // check.
        at = b.end();
    }
    layout.audioStart = at;
    out = std::move(layout);
    return true;
}

bool readComment(int fd, Comment& out, std::string& why) {
    Layout layout;
    if (!readLayout(fd, layout, why)) return false;
    const Block* b = layout.find(VorbisComment);
    if (!b) {
        out = Comment{};
        return true;
    }
    std::vector<unsigned char> body;
    // The offset is that of the block's header; the body starts 4 bytes later.
    if (!readBytes(fd, b->offset + 4, b->length, body)) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    }
    const std::optional<Comment> c = parseComment(body.data(), body.size());
    if (!c) {
        why = "its Vorbis comment block is damaged";
        return false;
    }
    out = *c;
    return true;
}

}  // namespace flac
