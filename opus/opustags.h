// The OpusTags packet of an Ogg Opus file (RFC 7845 5.2): its Vorbis
// comment, written in place over the packet and its padding.
#pragma once

#include <string>

#include "vorbiscomment/comment.h"

namespace opus {

// Reads the comment of the OpusTags packet of the file open as fd. False
// with `why` set when the file's first packets do not read.
bool readTags(int fd, vorbiscomment::Comment& out, std::string& why);

// Writes `comment` over the OpusTags packet of the file open as fd (read
// and write, locked by the caller, reached as `target`), in place under the
// rollback journal: the packet must be alone on the file's second page,
// and the new comment must fit its length, the rest of the packet being
// padding (binary data the RFC says to keep, marked by its first byte, is
// kept only by a rewrite: refused here). The packet keeps its length, so
// only that page's body and CRC change. False with `why` set, the file
// untouched, otherwise.
bool writeTagsInPlace(const std::string& target, int fd, const vorbiscomment::Comment& comment, std::string& why);

}  // namespace opus
