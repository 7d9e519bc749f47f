#include "flac/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileutil.h"

namespace flac {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
bool sameName(const std::string& field, const std::string& name) {
    if (field.size() <= name.size() || field[name.size()] != '=') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto a = static_cast<unsigned char>(field[i]), b = static_cast<unsigned char>(name[i]);
        if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b)) return false;
    }
    return true;
}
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
        b.length = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        if (b.end() > layout.fileSize || b.type == 127) {
            why = "its metadata blocks run past its end";
            return false;
        }
        const bool first = layout.blocks.empty();
        if (first != (b.type == StreamInfo) || (first && b.length != 34)) {
            why = "its first metadata block is not a STREAMINFO block";
            return false;
        }
        if (b.type == VorbisComment && layout.find(VorbisComment)) {
            why = "it has two Vorbis comment blocks";
            return false;
        }
        layout.blocks.push_back(b);
        at = b.end();
    }
    layout.audioStart = at;
    out = std::move(layout);
    return true;
}

std::vector<std::string> Comment::values(const std::string& name) const {
    std::vector<std::string> v;
    for (const std::string& f : fields)
        if (sameName(f, name)) v.push_back(f.substr(name.size() + 1));
    return v;
}

void Comment::set(const std::string& name, const std::string& value) {
    size_t place = fields.size();
    for (size_t i = fields.size(); i-- > 0;) {
        if (sameName(fields[i], name)) {
            fields.erase(fields.begin() + static_cast<long>(i));
            place = i;
        }
    }
    if (!value.empty())
        fields.insert(fields.begin() + static_cast<long>(std::min(place, fields.size())), name + "=" + value);
}

std::optional<Comment> parseComment(const unsigned char* p, size_t n) {
    Comment c;
    size_t at = 0;
    auto text = [&](std::string& out) {
        if (n - at < 4) return false;
        const uint32_t len = le32(p + at);
        at += 4;
        if (n - at < len) return false;
        out.assign(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return true;
    };
    if (!text(c.vendor) || n - at < 4) return std::nullopt;
    const uint32_t count = le32(p + at);
    at += 4;
    if (count > (n - at) / 4) return std::nullopt;
    c.fields.resize(count);
    for (std::string& f : c.fields)
        if (!text(f)) return std::nullopt;
    if (at != n) return std::nullopt;
    return c;
}

std::vector<unsigned char> renderComment(const Comment& c) {
    size_t size = 8 + c.vendor.size();
    for (const std::string& f : c.fields) size += 4 + f.size();
    std::vector<unsigned char> b(size);
    size_t at = 0;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at++] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto text = [&](const std::string& t) {
        put(static_cast<uint32_t>(t.size()));
        std::memcpy(b.data() + at, t.data(), t.size());
        at += t.size();
    };
    text(c.vendor);
    put(static_cast<uint32_t>(c.fields.size()));
    for (const std::string& f : c.fields) text(f);
    return b;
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
