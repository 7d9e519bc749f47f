/*
 * Reads and replaces the Vorbis comment of an Ogg Opus file without changing the file's length.
 * Both entry points go through findTagsPage, which has the file surveyed and then yields its
 * second page with the packet's place in it. writeTagsInPlace renders the new comment into that
 * buffer, fills the rest of the packet with zeros and passes the page to ogg::rewritePage, which
 * needs the packet length unchanged.
 */
#include "opus/opustags.h"

#include <cstring>
#include <optional>

#include "ogg/page.h"
#include "ogg/patch.h"
#include "opus/opushead.h"

namespace opus {

namespace {

constexpr size_t kMagic = 8;  // "OpusTags"

// The second page, when it holds the OpusTags packet alone.
struct TagsPage {
    uint64_t offset = 0;
    std::vector<unsigned char> bytes;
    ogg::PageHeader header;
    size_t packetAt = 0, packetLength = 0;  // within the page
};

bool findTagsPage(int fd, TagsPage& out, std::string& why) {
    OpusFileHead head;
    if (!surveyOpusFile(fd, head, why)) return false;
    ogg::PageReader reader(fd);
    ogg::PageInfo info;
    // Both reads fill the same buffer and `info`, so the second leaves the comment page there and
    // the identification page is dropped.
    if (reader.next(info, out.bytes) != ogg::PageReader::Step::Page ||
        reader.next(info, out.bytes) != ogg::PageReader::Step::Page) {
        why = "its second page does not read";
        return false;
    }
    out.offset = info.offset;
    out.header = info.header;
    const auto parts = ogg::packetParts(out.bytes.data(), info.header);
    // A continued page starts with the rest of an earlier packet, and an incomplete part runs on
    // into the next page; neither can be replaced by changing this page alone.
    if (info.header.continued() || parts.size() != 1 || !parts[0].complete) {
        why = "its comment packet is not alone on its second page";
        return false;
    }
    out.packetAt = info.header.headerSize + parts[0].offset;
    out.packetLength = parts[0].length;
    if (out.packetLength < kMagic || std::memcmp(out.bytes.data() + out.packetAt, "OpusTags", kMagic) != 0) {
        why = "it has no OpusTags packet";
        return false;
    }
    return true;
}

}  // namespace

bool readTags(int fd, vorbiscomment::Comment& out, std::string& why) {
    TagsPage page;
    if (!findTagsPage(fd, page, why)) return false;
    size_t used = 0;
    const unsigned char* p = page.bytes.data() + page.packetAt + kMagic;
    const auto comment = vorbiscomment::parseComment(p, page.packetLength - kMagic, &used);
    if (!comment) {
        why = "its OpusTags packet is damaged";
        return false;
    }
    out = *comment;
    return true;
}

bool writeTagsInPlace(const std::string& target, int fd, const vorbiscomment::Comment& comment, std::string& why) {
    TagsPage page;
    if (!findTagsPage(fd, page, why)) return false;
    unsigned char* packet = page.bytes.data() + page.packetAt;
    size_t used = 0;
    // Parsed only for `used`, the length of the old comment, which tells where the padding begins.
    if (!vorbiscomment::parseComment(packet + kMagic, page.packetLength - kMagic, &used)) {
        why = "its OpusTags packet is damaged";
        return false;
    }
    // A packet of 1000 bytes with a comment of 300 leaves 1000 - 8 - 300 = 692 bytes behind it.
    // The lowest bit of the first of them, when set, marks data to be preserved.
    const size_t extra = page.packetLength - kMagic - used;
    if (extra > 0 && (packet[kMagic + used] & 1)) {
        why = "its OpusTags packet holds data to be kept after the comment";
        return false;
    }
    const std::vector<unsigned char> body = vorbiscomment::renderComment(comment);
    // Checked before the copy, which would otherwise run past the packet in the page's buffer.
    if (kMagic + body.size() > page.packetLength) {
        why = "the comment does not fit the room of its OpusTags packet";
        return false;
    }
    std::memcpy(packet + kMagic, body.data(), body.size());
    // Clears what is left of a longer old comment. With a body of 500 in a packet of 1000, 492
    // bytes become zero, and the first of them has its lowest bit clear, so a later call sees
    // plain padding.
    std::memset(packet + kMagic + body.size(), 0, page.packetLength - kMagic - body.size());

    return ogg::rewritePage(target, fd, page.offset, std::move(page.bytes), why);
}

}  // namespace opus
