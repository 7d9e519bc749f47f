// Native FLAC files: the metadata blocks before the audio frames, the
// Vorbis comment block, and a rewrite of that block that keeps every other
// byte of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorbiscomment/comment.h"

namespace flac {

enum BlockType : uint8_t {
    StreamInfo = 0,
    Padding = 1,
    Application = 2,
    SeekTable = 3,
    VorbisComment = 4,
    CueSheet = 5,
    Picture = 6
};

struct Block {
    uint8_t type = 0;
    bool last = false;
    uint64_t offset = 0;  // of its 4-byte header in the file
    uint32_t length = 0;  // of its body
    uint64_t end() const { return offset + 4 + length; }
};

struct Layout {
    std::vector<Block> blocks;
    uint64_t audioStart = 0;  // the first byte after the last block
    uint64_t fileSize = 0;
    const Block* find(uint8_t type) const;
};

// Reads the metadata blocks of the file open as fd: "fLaC", a STREAMINFO
// block of 34 bytes first, then blocks up to the one marked last, all
// inside the file, type 127 refused, one Vorbis comment block at most.
// False with `why` set otherwise. (A file with an ID3v2 tag in front is
// refused.)
bool readLayout(int fd, Layout& out, std::string& why);

// The file's tags, as in Vorbis and Opus.
using vorbiscomment::Comment;
using vorbiscomment::parseComment;
using vorbiscomment::renderComment;

// Reads the Vorbis comment of the file (an empty one with no vendor when
// it has none). False with `why` set when the file's layout or the block
// does not read.
bool readComment(int fd, Comment& out, std::string& why);

enum class WriteWay { InPlace, Copy };

// Writes `comment` as the file's Vorbis comment. The file open as fd (read
// and write, locked by the caller) is reached as `target`.
// - In place, under the rollback journal, when the new block fits where
//   the old one and the padding block after it (or, with no comment yet,
//   the first padding block) were: only those bytes change, and the file
//   keeps its length.
// - Otherwise through a copy in an unnamed file of the same folder: the
//   same blocks in the same order with the comment replaced (or put after
//   STREAMINFO), and the audio frames after them. Before it is renamed over
//   the file it is read back: every block other than the comment byte for
//   byte the original's (its header's last-block flag aside), the comment
//   the one asked for, and every byte of the audio the original's.
// False with `why` set when nothing was changed (or the change was taken
// back); `way` says how it was written. After a copy, fd still reads the
// file as it was (no name leads to it any more): the caller opens the name
// again for what follows.
bool writeComment(const std::string& target, int fd, const Comment& comment, WriteWay& way, std::string& why);

}  // namespace flac
