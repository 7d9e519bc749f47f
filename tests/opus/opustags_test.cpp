/*
 * Rewrites the tags of a freshly encoded Opus file within the space it already has, and checks the
 * outcome with ffprobe, ffmpeg and opusinfo as well as the library's own reader. The fixture opens
 * a new descriptor for each read or write, so no file position carries over between steps. The
 * last test covers the comment parser alone, on bytes built in memory.
 */
#include "opus/opustags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ogg/oggfixtures.h"
#include "ogg/page.h"
#include "opus/opushead.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace {

using Bytes = std::vector<unsigned char>;

// nokey=1 leaves just the value, and ffprobe ends it with a newline, which the expected strings
// include.
std::string ffprobeTag(const std::string& path, const std::string& name) {
    RunResult r = runProgram("ffprobe", {"-v", "error", "-show_entries", "stream_tags=" + name, "-of",
                                         "default=noprint_wrappers=1:nokey=1", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string decodeMd5(const std::string& path) {
    return runProgram("ffmpeg", {"-v", "error", "-nostdin", "-i", path, "-f", "md5", "-"}).out;
}

class OpusTags : public ::testing::Test {
protected:
    // The file starts with a track gain of 100, so the test that writes gains replaces one field
    // and adds another, the album gain.
    void SetUp() override {
        path_ = oggtest::makeOpus(dir_.path(), "a", {"--artist", "Someone", "--comment", "R128_TRACK_GAIN=100"});
        ASSERT_FALSE(path_.empty());
        original_ = readFileBytes(path_);
    }
    bool write(const vorbiscomment::Comment& c, std::string& why) {
        const int fd = open(path_.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        const bool ok = opus::writeTagsInPlace(path_, fd, c, why);
        close(fd);
        return ok;
    }
    vorbiscomment::Comment read() {
        const int fd = open(path_.c_str(), O_RDONLY);
        vorbiscomment::Comment c;
        std::string why;
        EXPECT_TRUE(opus::readTags(fd, c, why)) << why;
        close(fd);
        return c;
    }
    TempDir dir_;
    std::string path_;
    Bytes original_;
};

TEST_F(OpusTags, R128ValuesAreWrittenInThePaddingAndReadBackByFfprobeAndOpusinfo) {
    const std::string md5 = decodeMd5(path_);
    vorbiscomment::Comment c = read();
    EXPECT_EQ(c.values("ARTIST"), (std::vector<std::string>{"Someone"}));
    // c is changed below; this copy is what restores the file at the end.
    const vorbiscomment::Comment original = c;
    c.set("R128_TRACK_GAIN", opus::r128Text(-1234));
    c.set("R128_ALBUM_GAIN", opus::r128Text(512));
    std::string why;
    ASSERT_TRUE(write(c, why)) << why;
    EXPECT_EQ(ffprobeTag(path_, "R128_TRACK_GAIN"), "-1234\n");
    EXPECT_EQ(ffprobeTag(path_, "R128_ALBUM_GAIN"), "512\n");
    EXPECT_EQ(ffprobeTag(path_, "ARTIST"), "Someone\n");
    RunResult info = runProgram("opusinfo", {path_});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
    EXPECT_EQ(decodeMd5(path_), md5);
    const Bytes now = readFileBytes(path_);
    // The comment grew by a field, yet the size must not change: the padding behind it gives up
    // the room.
    EXPECT_EQ(now.size(), original_.size());
    const int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_TRUE(ogg::verifyFile(fd).ok);
    close(fd);

    // The old comment back: every byte as it was.
    ASSERT_TRUE(write(original, why)) << why;
    EXPECT_EQ(readFileBytes(path_), original_);
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"a.opus", "a.wav"}));
}

// The comment is refused whole, not cut down to what fits.
TEST_F(OpusTags, ACommentThatDoesNotFitIsRefusedAndTheFileLeftAlone) {
    vorbiscomment::Comment c = read();
    c.set("LYRICS", std::string(4000, 'l'));  // beyond opusenc's 512 bytes of padding
    std::string why;
    EXPECT_FALSE(write(c, why));
    EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
    EXPECT_EQ(readFileBytes(path_), original_);
}

// Padding follows the comment in an Opus packet, so a caller that passes a place for the length
// gets the end of the comment there and may have bytes left over. Without it, the same three extra
// bytes make the parse fail.
TEST(VorbisComment, ParsesWithBytesAfterItWhenAsked) {
    vorbiscomment::Comment c;
    c.vendor = "v";
    c.fields = {"A=1"};
    Bytes b = vorbiscomment::renderComment(c);
    const size_t length = b.size();
    b.insert(b.end(), {1, 2, 3});
    size_t used = 0;
    const auto back = vorbiscomment::parseComment(b.data(), b.size(), &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(used, length);
    EXPECT_EQ(back->fields, c.fields);
    EXPECT_FALSE(vorbiscomment::parseComment(b.data(), b.size()));
}

}  // namespace
