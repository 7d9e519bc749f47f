/*
 * Checks reading and writing of FLAC metadata, with the flac, metaflac and ffmpeg programs as
 * independent witnesses. makeFlac builds a file from a row of kFixtures, and the tests read its
 * block layout, parse and render comments in memory, or write a changed comment back to the file.
 * A write may happen in place or through a copy, depending on the room there is, and the tests
 * compare the way reported, the tags, the other blocks, the audio and the names left in the
 * folder. Damaged heads have to be refused with the file untouched.
 */
#include "flac/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "ogg/oggfixtures.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A nonzero status is recorded as a failure but does not stop the test; the output is returned all
// the same.
std::string must(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = runProgram(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    return r.out;
}

// metaflac's view of the blocks: "type length" per block.
std::vector<std::pair<int, uint32_t>> metaflacBlocks(const std::string& path) {
    std::istringstream in(must("metaflac", {"--list", path}));
    std::vector<std::pair<int, uint32_t>> blocks;
    std::string line;
    // Needed because the contents of a PICTURE block are listed with a type line of their own,
    // which would otherwise count as another block.
    bool header = false;  // the lines after "METADATA block #n" up to its length
    while (std::getline(in, line)) {
        int v;
        if (line.rfind("METADATA block #", 0) == 0) header = true;
        if (header && std::sscanf(line.c_str(), "  type: %d", &v) == 1) blocks.emplace_back(v, 0);
        if (header && std::sscanf(line.c_str(), "  length: %d", &v) == 1) {
            // metaflac prints the type before the length, so the entry to fill in is already the
            // last one.
            blocks.back().second = uint32_t(v);
            header = false;
        }
    }
    return blocks;
}

// What metaflac says about the blocks other than the comment and padding,
// their numbers and last-block flags left out.
std::string otherBlocks(const std::string& path) {
    // Padding and comment are left out because a write is meant to change them. Block numbers and
    // last flags go too, as an added comment block can shift them.
    std::istringstream in(must("metaflac", {"--list", "--block-type=STREAMINFO,SEEKTABLE,PICTURE,APPLICATION", path}));
    std::string kept, line;
    while (std::getline(in, line))
        if (line.rfind("METADATA block #", 0) != 0 && line.rfind("  is last:", 0) != 0) kept += line + "\n";
    return kept;
}

// Hashes the decoded audio rather than the file, so the value stays the same when the metadata
// alone changes.
std::string decodeMd5(const std::string& path) {
    return must("ffmpeg", {"-v", "error", "-nostdin", "-i", path, "-f", "md5", "-"});
}

struct Fixture {
    const char* name;
    std::vector<std::string> flacOptions;
    std::function<void(const std::string& path)> then;  // metaflac edits after encoding
};

// Each file starts with an ARTIST field and a lower-case gain field, unless the row's later edits
// remove them. The WAV is deleted so that a.flac is alone in the folder, which the checks for
// leftover files rely on.
std::string makeFlac(const TempDir& dir, const Fixture& f) {
    const std::string wav = oggtest::makeWav(dir.path(), "src", 44100, 2, 2.0);
    const std::string path = dir.file("a.flac");
    std::vector<std::string> args = {"-s", "-f", "-T", "ARTIST=Someone", "-T", "replaygain_track_gain=-1.00 dB",
                                     "-o", path};
    args.insert(args.end(), f.flacOptions.begin(), f.flacOptions.end());
    args.push_back(wav);
    must("flac", args);
    unlink(wav.c_str());
    if (f.then) f.then(path);
    return path;
}

void withPicture(const std::string& path) {
    const std::string png = path + ".png";
    must("ffmpeg",
         {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", png});
    // Without --dont-use-padding metaflac could take room from padding; this row is meant to have
    // none.
    must("metaflac", {"--dont-use-padding", "--import-picture-from=" + png, path});
    unlink(png.c_str());
}

// The tests pick rows by index (0 has padding, 1 has none, 3 has padding but no comment), so a row
// added or moved here changes what those cases mean.
const Fixture kFixtures[] = {
    {"padding of 8192 bytes", {}, {}},
    {"no padding", {"--no-padding"}, {}},
    {"no padding, a picture and a seek table", {"--no-padding", "-S", "1s"}, withPicture},
    {"padding, no comment",
     {"-P", "4096"},
     [](const std::string& p) {
         // metaflac puts padding in place of a removed block by default, so the file keeps that
         // room as well.
         must("metaflac", {"--remove", "--block-type=VORBIS_COMMENT", p});
     }},
    {"no padding, no comment",
     {"--no-padding"},
     [](const std::string& p) {
         // Here the block is taken out with nothing left in its place, so a new comment has no
         // room at all.
         must("metaflac", {"--remove", "--block-type=VORBIS_COMMENT", "--dont-use-padding", p});
     }},
};

TEST(FlacLayout, ReadsTheBlocksMetaflacLists) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = makeFlac(dir, f);
        const int fd = open(path.c_str(), O_RDONLY);
        flac::Layout layout;
        std::string why;
        ASSERT_TRUE(flac::readLayout(fd, layout, why)) << why;
        close(fd);
        const auto theirs = metaflacBlocks(path);
        ASSERT_EQ(layout.blocks.size(), theirs.size());
        for (size_t i = 0; i < theirs.size(); ++i) {
            EXPECT_EQ(layout.blocks[i].type, theirs[i].first);
            EXPECT_EQ(layout.blocks[i].length, theirs[i].second);
        }
        EXPECT_TRUE(layout.blocks.back().last);
    }
}

TEST(FlacLayout, RefusesWhatIsNoWholeFlacHead) {
    TempDir dir;
    const Bytes good = readFileBytes(makeFlac(dir, kFixtures[0]));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* why;
    };
    // The offsets follow the head of a FLAC file: 4 bytes of magic, a 4-byte block header, then 34
    // bytes of STREAMINFO. b[7] is the low byte of the block's length, so 33 makes it one short.
    // Cutting to 4 + 38 + 10 leaves the next block's header and 6 bytes of its body.
    const Case cases[] = {
        {"another magic", [](Bytes& b) { b[0] = 'x'; }, "no FLAC file"},
        {"an ID3v2 tag in front",
         [](Bytes& b) {
             b.insert(b.begin(), {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0});
         },
         "ID3v2"},
        {"STREAMINFO of another length", [](Bytes& b) { b[7] = 33; }, "STREAMINFO"},
        {"a block past the end", [](Bytes& b) { b.resize(4 + 38 + 10); }, "past its end"},
        {"no block marked last",
         [](Bytes& b) {
             // Only the magic and STREAMINFO remain, 42 bytes, and the top bit of b[4], the
             // last-block flag, is clear. A further header is therefore expected just where the
             // file ends.
             b.resize(8 + 34);
             b[4] &= 0x7f;
         },
         "past its end"},
        {"cut", [](Bytes& b) { b.resize(20); }, "no FLAC file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        const std::string p = dir.file("bad.flac");
        ASSERT_TRUE(writeFileBytes(p, b));
        // Opened for writing too, so that writeComment is refused for the contents and not for the
        // descriptor's mode.
        const int fd = open(p.c_str(), O_RDWR);
        flac::Layout layout;
        std::string why;
        EXPECT_FALSE(flac::readLayout(fd, layout, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        flac::Comment comment;
        flac::WriteWay way;
        EXPECT_FALSE(flac::writeComment(p, fd, comment, way, why));
        close(fd);
        // A refused write must leave the file exactly as the damage made it.
        EXPECT_EQ(readFileBytes(p), b);
    }
}

TEST(FlacComment, ParsesAndRendersFieldsAndRefusesBadLengths) {
    flac::Comment c;
    c.vendor = "reference libFLAC";
    c.fields = {"ARTIST=A", "replaygain_track_gain=-1.00 dB", "TITLE=T", "REPLAYGAIN_TRACK_GAIN=x"};
    // Names match whatever their case, and all values come back in file order.
    EXPECT_EQ(c.values("ReplayGain_Track_Gain"), (std::vector<std::string>{"-1.00 dB", "x"}));
    // The new field takes the place of the first match, with the name as given here, and the
    // second match at the end is dropped.
    c.set("REPLAYGAIN_TRACK_GAIN", "+2.50 dB");
    EXPECT_EQ(c.fields, (std::vector<std::string>{"ARTIST=A", "REPLAYGAIN_TRACK_GAIN=+2.50 dB", "TITLE=T"}));
    // An empty value removes the field, while a name not yet present is added at the end.
    c.set("TITLE", "");
    c.set("REPLAYGAIN_TRACK_PEAK", "0.5");
    EXPECT_EQ(c.fields,
              (std::vector<std::string>{"ARTIST=A", "REPLAYGAIN_TRACK_GAIN=+2.50 dB", "REPLAYGAIN_TRACK_PEAK=0.5"}));
    const Bytes body = flac::renderComment(c);
    const auto back = flac::parseComment(body.data(), body.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->vendor, c.vendor);
    EXPECT_EQ(back->fields, c.fields);
    // The body must be used up exactly: one byte too few is refused, and so is one too many below.
    EXPECT_FALSE(flac::parseComment(body.data(), body.size() - 1));
    Bytes longer = body;
    longer.push_back(0);
    EXPECT_FALSE(flac::parseComment(longer.data(), longer.size()));
    Bytes huge = body;
    // The first four bytes are the vendor length, little-endian: 17 becomes 0x7f0000ff.
    huge[0] = 0xff, huge[3] = 0x7f;  // a vendor string longer than the block
    EXPECT_FALSE(flac::parseComment(huge.data(), huge.size()));
}

TEST(FlacComment, WritesInPlaceOrThroughACopyKeepingEveryOtherByte) {
    struct Case {
        size_t fixture;
        size_t valueLength;
        flac::WriteWay way;
    };
    // Each case gives the fixture's index, the length of the gain value and the way expected. On
    // fixture 0 the short value makes the comment 38 bytes longer, 4 for the gain and 34 for the
    // new peak field, which 8192 bytes of padding can take; 20000 bytes cannot fit, so that case
    // needs a copy. Fixture 1 has no padding, so even 38 bytes force one.
    const Case cases[] = {
        {0, 12, flac::WriteWay::InPlace}, {0, 20000, flac::WriteWay::Copy}, {1, 12, flac::WriteWay::Copy},
        {2, 12, flac::WriteWay::Copy},    {3, 12, flac::WriteWay::InPlace}, {4, 12, flac::WriteWay::Copy},
    };
    for (const Case& c : cases) {
        const Fixture& f = kFixtures[c.fixture];
        SCOPED_TRACE(std::string(f.name) + ", a value of " + std::to_string(c.valueLength));
        TempDir dir;
        const std::string path = makeFlac(dir, f);
        const Bytes before = readFileBytes(path);
        const std::string md5 = decodeMd5(path);
        const auto blocksBefore = metaflacBlocks(path);
        const std::string othersBefore = otherBlocks(path);
        // Set so that the check below can tell whether a copy takes over the permissions of the
        // file it replaces.
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);

        int fd = open(path.c_str(), O_RDWR);
        flac::Comment comment, original;
        std::string why;
        ASSERT_TRUE(flac::readComment(fd, comment, why)) << why;
        // Kept for the second write, which puts the old fields back. For a file with no comment
        // block the read still succeeds, and the fields are empty.
        original = comment;
        // The literal is 12 characters long, which is why 12 selects it.
        const std::string value = c.valueLength == 12 ? "-3.456789 dB" : std::string(c.valueLength, 'v');
        comment.set("REPLAYGAIN_TRACK_GAIN", value);
        comment.set("REPLAYGAIN_TRACK_PEAK", "0.912345");
        flac::WriteWay way;
        ASSERT_TRUE(flac::writeComment(path, fd, comment, way, why)) << why;
        close(fd);
        EXPECT_EQ(way, c.way);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.flac"}));  // no journal, no copy left

        EXPECT_EQ(must("metaflac", {"--show-tag=REPLAYGAIN_TRACK_GAIN", path}),
                  "REPLAYGAIN_TRACK_GAIN=" + value + "\n");
        const bool hadComment = !original.fields.empty();
        EXPECT_EQ(must("metaflac", {"--show-tag=ARTIST", path}), hadComment ? "ARTIST=Someone\n" : "");
        EXPECT_EQ(decodeMd5(path), md5);
        RunResult test = runProgram("flac", {"-t", "-s", path});
        EXPECT_EQ(test.status, 0) << test.err;
        EXPECT_EQ(otherBlocks(path), othersBefore);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const Bytes after = readFileBytes(path);
        if (c.way == flac::WriteWay::InPlace) {
            EXPECT_EQ(after.size(), before.size());
            // Fixture 3 had no comment block, so it gains one; in the other in-place case the
            // existing block is reused.
            EXPECT_EQ(metaflacBlocks(path).size(), blocksBefore.size() + (c.fixture == 3 ? 1 : 0));
        }
        // The audio frames: the same bytes at the end of the file.
        const size_t audio = before.size() - 8 * 44100 / 10;  // well inside the frames
        // The last 35280 bytes (8 * 44100 / 10) are compared, counted from each file's end because
        // a longer head moves the frames. The new file must be longer than that, or the iterator
        // below would start before its beginning.
        ASSERT_GT(after.size(), before.size() - audio);
        EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(audio), before.end(),
                               after.end() - static_cast<long>(before.size() - audio)));

        // The old comment written back: in place, every byte as it was.
        fd = open(path.c_str(), O_RDWR);
        ASSERT_TRUE(flac::writeComment(path, fd, original, way, why)) << why;
        close(fd);
        // c.way is the way of the first write; way now holds that of the second. Fixture 3 is left
        // out because it began without a comment block, so identical bytes are not asked for
        // there.
        if (c.way == flac::WriteWay::InPlace && c.fixture == 0) {
            EXPECT_EQ(readFileBytes(path), before);
        }
        EXPECT_EQ(decodeMd5(path), md5);
    }
}

}  // namespace

namespace {

// The link is given both as the path and for the descriptor. Were the copy renamed over the link
// itself, the link would become a regular file and a.flac would stay without the new tag.
TEST(FlacComment, ACopyReachedThroughASymbolicLinkReplacesTheFileItLeadsTo) {
    TempDir dir;
    const std::string path = makeFlac(dir, kFixtures[1]);  // no padding: a copy
    const std::string link = dir.file("link.flac");
    ASSERT_EQ(symlink("a.flac", link.c_str()), 0);
    const int fd = open(link.c_str(), O_RDWR);
    flac::Comment comment;
    std::string why;
    ASSERT_TRUE(flac::readComment(fd, comment, why)) << why;
    comment.set("REPLAYGAIN_ALBUM_GAIN", "+1.000000 dB");
    flac::WriteWay way;
    ASSERT_TRUE(flac::writeComment(link, fd, comment, way, why)) << why;
    close(fd);
    EXPECT_EQ(way, flac::WriteWay::Copy);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the file behind it.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Read through the real path, which shows that the tag reached the file the link points to.
    EXPECT_EQ(must("metaflac", {"--show-tag=REPLAYGAIN_ALBUM_GAIN", path}), "REPLAYGAIN_ALBUM_GAIN=+1.000000 dB\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.flac", "link.flac"}));
}

}  // namespace
