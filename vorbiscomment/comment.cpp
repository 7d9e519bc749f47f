/*
 * Reads a Vorbis comment block into a vendor string and a list of raw "NAME=value" strings, edits
 * that list, and writes it back in the same layout. Fields stay unsplit, so lookup and replacement
 * both match names through one helper, and fields without '=' survive a parse and render
 * unchanged.
 */
#include "vorbiscomment/comment.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorbiscomment {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The length test comes first so that the '=' lookup stays inside the field; "T=" still matches
// "T", with an empty value.
bool sameName(const std::string& field, const std::string& name) {
    if (field.size() <= name.size() || field[name.size()] != '=') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto a = static_cast<unsigned char>(field[i]), b = static_cast<unsigned char>(name[i]);
        if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b)) return false;
    }
    return true;
}
}  // namespace

std::vector<std::string> Comment::values(const std::string& name) const {
    std::vector<std::string> v;
    for (const std::string& f : fields)
        if (sameName(f, name)) v.push_back(f.substr(name.size() + 1));
    return v;
}

void Comment::set(const std::string& name, const std::string& value) {
    size_t place = fields.size();
    // Going backwards, an erase shifts only fields already visited, and place ends at the first
    // match: matches at 1 and 3 leave 1.
    for (size_t i = fields.size(); i-- > 0;) {
        if (sameName(fields[i], name)) {
            fields.erase(fields.begin() + static_cast<long>(i));
            place = i;
        }
    }
    if (!value.empty())
        fields.insert(fields.begin() + static_cast<long>(std::min(place, fields.size())), name + "=" + value);
}

std::optional<Comment> parseComment(const unsigned char* p, size_t n, size_t* size) {
    Comment c;
    size_t at = 0;
    auto text = [&](std::string& out) {
        // at never exceeds n, so the subtraction cannot wrap, whereas at + len could where size_t
        // is 32 bits.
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
    // Each field needs at least its 4-byte length, which bounds the resize by the input: 12 bytes
    // left allow at most 3 fields.
    if (count > (n - at) / 4) return std::nullopt;
    c.fields.resize(count);
    for (std::string& f : c.fields)
        if (!text(f)) return std::nullopt;
    if (size)
        *size = at;
    else if (at != n)
        return std::nullopt;
    return c;
}

std::vector<unsigned char> renderComment(const Comment& c) {
    // The 8 covers the vendor length and field count; put and text don't check bounds, so this sum
    // must match what they write.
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

}  // namespace vorbiscomment
