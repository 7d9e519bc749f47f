// The kind of track a file holds, told from its content through a descriptor.
#include "track/kind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using track::TrackKind;
using Bytes = std::vector<unsigned char>;

// An AAC LC frame of `length` bytes at 44.1 kHz, stereo, without a CRC; the
// payload is zero.
Bytes adtsFrame(unsigned length) {
    Bytes f(length, 0);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x50;
    f[3] = static_cast<unsigned char>(0x80 | ((length >> 11) & 3));
    f[4] = static_cast<unsigned char>(length >> 3);
    f[5] = static_cast<unsigned char>(((length & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

Bytes adtsStream(int frames) {
    Bytes s;
    for (int i = 0; i < frames; ++i) {
        const Bytes f = adtsFrame(200);
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

// An ID3v2.4 tag of `body` zero bytes after its header.
Bytes id3v2Tag(unsigned body) {
    Bytes t(10 + body, 0);
    t[0] = 'I';
    t[1] = 'D';
    t[2] = '3';
    t[3] = 4;
    for (int i = 0; i < 4; ++i) t[size_t(6 + i)] = static_cast<unsigned char>((body >> (21 - 7 * i)) & 127);
    return t;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes in a file of their own, open for reading, removed at the end.
class OpenFile {
public:
    explicit OpenFile(const Bytes& bytes) {
        char name[] = "/tmp/quelmor-kind-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) return;
        unlink(name);
        if (write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~OpenFile() {
        if (fd_ >= 0) close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct KindCase {
    const char* name;
    Bytes bytes;
    TrackKind kind;
};

TEST(TrackKind, ToldFromTheContent) {
    // An ID3v2 tag longer than the first look, so that the frames after it
    // are read from where it ends.
    const Bytes bigTag = id3v2Tag(100000);
    const Bytes cutTag(bigTag.begin(), bigTag.begin() + 300);
    const std::vector<KindCase> cases = {
        {"MP4 head", Bytes{0, 0, 0, 24} + text("ftypM4A ") + Bytes(12, 0), TrackKind::Mp4},
        {"ADTS frames", adtsStream(4), TrackKind::Adts},
        {"ADTS frames after a short ID3v2 tag", id3v2Tag(300) + adtsStream(4), TrackKind::Adts},
        {"ADTS frames after a long ID3v2 tag", bigTag + adtsStream(4), TrackKind::Adts},
        {"one ADTS frame that ends the file", adtsFrame(200), TrackKind::Adts},
        {"an ID3v2 tag that runs past the end", cutTag + adtsStream(4), TrackKind::Mpeg},
        {"an ADTS header not followed by another", adtsFrame(200) + text("not a header at all"), TrackKind::Mpeg},
        {"an MP4 head after an ID3v2 tag", id3v2Tag(30) + Bytes{0, 0, 0, 24} + text("ftypM4A "), TrackKind::Mpeg},
        {"text", text("Not audio at all.\n"), TrackKind::Mpeg},
        {"an empty file", Bytes{}, TrackKind::Mpeg},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const OpenFile f(c.bytes);
        ASSERT_GE(f.fd(), 0);
        const off_t before = lseek(f.fd(), 0, SEEK_CUR);
        EXPECT_EQ(track::recogniseTrack(f.fd()), c.kind);
        EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), before) << "the descriptor's offset moved";
    }
}

TEST(TrackKind, UnreadableDescriptorIsLeftToTheMp3Engine) {
    EXPECT_EQ(track::recogniseTrack(-1), TrackKind::Mpeg);
    const OpenFile f(adtsStream(4));
    ASSERT_GE(f.fd(), 0);
    const int writeOnly = open(("/proc/self/fd/" + std::to_string(f.fd())).c_str(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    EXPECT_EQ(track::recogniseTrack(writeOnly), TrackKind::Mpeg);
    close(writeOnly);
}

}  // namespace
