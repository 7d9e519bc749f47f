// The Vorbis comment (the tags of FLAC, Vorbis and Opus files): a vendor
// string and "NAME=value" fields, each with a little-endian length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorbiscomment {

struct Comment {
    std::string vendor;
    std::vector<std::string> fields;

    // The values of the fields named `name` (compared without regard to
    // ASCII case).
    std::vector<std::string> values(const std::string& name) const;
    // Replaces the fields named `name` by one with `value` (where the first
    // of them was, or at the end); an empty value only removes them.
    void set(const std::string& name, const std::string& value);
};

// The comment at p (n bytes). With `size` null, the lengths must fill the
// n bytes exactly; otherwise bytes may follow, and *size is the comment's
// own length. nullopt when the lengths do not fit.
std::optional<Comment> parseComment(const unsigned char* p, size_t n, size_t* size = nullptr);
std::vector<unsigned char> renderComment(const Comment& c);

}  // namespace vorbiscomment
