// Freeform items set, replaced and deleted through Modify, Close and
// Optimize, read back by ffprobe and python3-mutagen; the modified copy is a
// valid file on its own.
#include "mp4/mp4metafile.h"
#include "mp4fixtures.h"

#include <cstring>

using namespace mp4test;

namespace {

// The way the gain engine changes a file: a modified copy, then an
// optimised rewrite that takes the file's place.
template <class Change>
void engineRewrite(const std::string& file, Change change) {
    uint32_t padding;
    {
        MP4MetaFile in(3);
        in.Read(file.c_str());
        padding = uint32_t(in.GetFreeAtomSize());
        in.Close();
    }
    const std::string t1 = MP4MetaFile::TempFileName(file.c_str());
    fs::copy_file(file, t1, fs::copy_options::overwrite_existing);
    {
        MP4MetaFile copy(3);
        copy.Modify(t1.c_str());
        change(copy);
        copy.Close();
    }
    const std::string t2 = MP4MetaFile::TempFileName(file.c_str());
    {
        MP4MetaFile out(0);
        out.Optimize(t1.c_str(), t2.c_str(), padding);
    }
    fs::rename(t2, file);
    fs::remove(t1);
}

void set(MP4File& f, const char* name, const std::string& value) {
    f.SetMetadataFreeForm(name, reinterpret_cast<const uint8_t*>(value.data()), uint32_t(value.size()));
}

std::string get(const std::string& file, const char* name) {
    MP4MetaFile f;
    f.Read(file.c_str());
    std::vector<uint8_t> v;
    if (!f.GetMetadataFreeForm(name, v)) return "ABSENT";
    return std::string(v.begin(), v.end());
}

class ItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    }
    TempDir tmp;
};

TEST_F(ItemsTest, SetReplaceDeleteAreSeenByOtherReaders) {
    const std::string file = Fixtures::get().copy("stereo_tagged", tmp / "song.m4a");
    const std::string md5 = audioMd5(file), cover = packetMd5(file, "0:v");
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \xc2\xa9 \xe2\x82\xac";
    // An item of another program under our mean and one under another mean
    // with a name we use.
    ASSERT_EQ(run("/usr/bin/python3 -c " +
                  q("import sys\nfrom mutagen.mp4 import MP4, MP4FreeForm\nm=MP4(sys.argv[1])\n"
                    "m['----:com.apple.iTunes:foreign_item']=[MP4FreeForm(b'keep me')]\n"
                    "m['----:org.example:replaygain_track_gain']=[MP4FreeForm(b'other mean')]\nm.save()") +
                  " " + q(file))
                  .status,
              0);

    engineRewrite(file, [&](MP4MetaFile& f) {
        set(f, "replaygain_track_gain", "-3.46");
        set(f, "replaygain_undo", "-2,3");
        set(f, "note", utf8);
        std::vector<uint8_t> v;  // visible at once in the same file object
        ASSERT_TRUE(f.GetMetadataFreeForm("replaygain_undo", v));
        EXPECT_EQ(std::string(v.begin(), v.end()), "-2,3");
    });
    auto tags = probeTags(file);
    EXPECT_EQ(tags["replaygain_track_gain"], "-3.46");
    EXPECT_EQ(tags["replaygain_undo"], "-2,3");
    EXPECT_EQ(tags["note"], utf8);
    EXPECT_EQ(tags["title"], "T\xc3\xaftle");
    EXPECT_EQ(tags["artist"], "An Artist");
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_track_gain"), "-3.46");
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "note"), utf8);
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "foreign_item"), "keep me");
    EXPECT_EQ(mutagenItem(file, "org.example", "replaygain_track_gain"), "other mean");
    EXPECT_EQ(get(file, "replaygain_track_gain"), "-3.46");

    // Replacing keeps one item with the new text.
    engineRewrite(file, [&](MP4MetaFile& f) { set(f, "replaygain_track_gain", "1.00"); });
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_track_gain"), "1.00");
    EXPECT_EQ(probeTags(file)["replaygain_track_gain"], "1.00");

    engineRewrite(file, [&](MP4MetaFile& f) {
        EXPECT_TRUE(f.DeleteMetadataFreeForm("replaygain_track_gain"));
        EXPECT_TRUE(f.DeleteMetadataFreeForm("replaygain_undo"));
        EXPECT_FALSE(f.DeleteMetadataFreeForm("replaygain_album_gain"));
    });
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_track_gain"), "ABSENT");
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_undo"), "ABSENT");
    EXPECT_EQ(probeTags(file).count("replaygain_undo"), 0u);
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "note"), utf8);
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "foreign_item"), "keep me");
    EXPECT_EQ(mutagenItem(file, "org.example", "replaygain_track_gain"), "other mean");
    EXPECT_EQ(probeTags(file)["title"], "T\xc3\xaftle");
    EXPECT_EQ(audioMd5(file), md5);
    EXPECT_EQ(packetMd5(file, "0:v"), cover);
    EXPECT_EQ(probeComplaints(file), "");
}

// A file without any user data gets the boxes an item needs. (ffmpeg always
// writes them, so they are cut out of a file whose movie box comes last.)
TEST_F(ItemsTest, FileWithoutUserData) {
    const std::string file = Fixtures::get().copy("mono", tmp / "bare.m4a");
    auto d = readBytes(file);
    const TopBox moov = topBoxes(file).back();
    ASSERT_EQ(moov.type, "moov");
    bool cut = false;
    for (uint64_t p = moov.start + 8; p + 8 <= moov.start + moov.size;) {
        const uint32_t size = rd32(d, p);
        ASSERT_GE(size, 8u);
        if (std::string(d.begin() + p + 4, d.begin() + p + 8) == "udta") {
            d.erase(d.begin() + p, d.begin() + p + size);
            wr32(d, moov.start, uint32_t(moov.size - size));
            cut = true;
            break;
        }
        p += size;
    }
    ASSERT_TRUE(cut);
    writeBytes(file, d);
    ASSERT_EQ(probeComplaints(file), "");
    ASSERT_EQ(probeTags(file).count("encoder"), 0u);

    engineRewrite(file, [&](MP4MetaFile& f) { set(f, "replaygain_album_peak", "0.99"); });
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_album_peak"), "0.99");
    EXPECT_EQ(probeTags(file)["replaygain_album_peak"], "0.99");
    EXPECT_EQ(probeComplaints(file), "");
    EXPECT_EQ(audioMd5(file), audioMd5(Fixtures::get().path("mono")));
}

TEST_F(ItemsTest, ToolPrintsSetsAndDeletes) {
    const std::string file = Fixtures::get().copy("chapters", tmp / "c.m4a");
    const std::string tool = QUELMOR_BUILD_DIR "/tools/mp4item " + q(file) + " replaygain_album_gain";
    EXPECT_EQ(run(tool + " 2>/dev/null").status, 1);
    EXPECT_EQ(run(tool + " -0.00").status, 0);
    EXPECT_EQ(run(tool).out, "-0.00\n");
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_album_gain"), "-0.00");
    EXPECT_EQ(run(tool + " --delete").status, 0);
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_album_gain"), "ABSENT");
    EXPECT_EQ(typeList(topBoxes(file)), "ftyp moov mdat");
    // No temporary files are left beside it.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(tmp.path)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(ItemsTest, ChangesNeedModifyMode) {
    MP4MetaFile f;
    f.Read(Fixtures::get().path("mono").c_str());
    try {
        set(f, "replaygain_undo", "0,0");
        FAIL() << "no error";
    } catch (const MP4Error& e) {
        EXPECT_EQ(e.message, "operation not permitted in read mode");
    }
    EXPECT_THROW(f.DeleteMetadataFreeForm("replaygain_undo"), MP4Error);
}

// The modified copy alone, before the optimised rewrite, is a valid file:
// the movie box is rewritten in place when it is last, or moved behind
// the media data with the old one left as padding.
TEST_F(ItemsTest, ModifiedCopyIsValid) {
    struct {
        const char* kind;
        bool mdatToEnd;  // the last box declared with size 0
        const char* layout;
    } cases[] = {{"mono", false, "ftyp free mdat moov"},
                 {"surround_fast", false, "ftyp free free mdat moov"},
                 {"surround_fast", true, "ftyp free free mdat moov"}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.mdatToEnd ? " mdat to end" : ""));
        const std::string file = Fixtures::get().copy(c.kind, tmp / "m.m4a");
        if (c.mdatToEnd) {
            auto d = readBytes(file);
            const TopBox mdat = topBoxes(file).back();
            ASSERT_EQ(mdat.type, "mdat");
            wr32(d, mdat.start, 0);
            writeBytes(file, d);
            ASSERT_EQ(audioMd5(file), audioMd5(Fixtures::get().path(c.kind)));
        }
        MP4MetaFile f;
        f.Modify(file.c_str());
        set(f, "replaygain_track_peak", "0.50");
        f.Close();
        EXPECT_EQ(typeList(topBoxes(file)), c.layout);
        EXPECT_EQ(probeComplaints(file), "");
        EXPECT_EQ(audioMd5(file), audioMd5(Fixtures::get().path(c.kind)));
        EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_track_peak"), "0.50");
    }
}

// A movie box that shrinks leaves a free box reaching the former end; one
// that lost fewer than 8 bytes still gets a whole 8-byte free box.
TEST_F(ItemsTest, ShrunkenMovieBoxEndsInFreeBox) {
    const std::string file = Fixtures::get().copy("mono", tmp / "s.m4a");
    engineRewrite(file, [&](MP4MetaFile& f) { set(f, "replaygain_undo", "12345678"); });
    // Make the movie box the last box again.
    {
        MP4MetaFile f;
        f.Modify(file.c_str());
        f.Close();
    }
    ASSERT_EQ(typeList(topBoxes(file)), "ftyp free mdat moov");
    const uint64_t size0 = fs::file_size(file);

    {
        MP4MetaFile f;
        f.Modify(file.c_str());
        set(f, "replaygain_undo", "123");  // 5 bytes shorter
        f.Close();
        EXPECT_EQ(f.GetFileSize(), size0 + 3);
    }
    auto boxes = topBoxes(file);
    EXPECT_EQ(typeList(boxes), "ftyp free mdat moov free");
    EXPECT_EQ(boxes.back().size, 8u);
    EXPECT_EQ(fs::file_size(file), size0 + 3);
    EXPECT_EQ(probeComplaints(file), "");

    const uint64_t size1 = fs::file_size(file);
    {
        MP4MetaFile f;
        f.Modify(file.c_str());
        EXPECT_TRUE(f.DeleteMetadataFreeForm("replaygain_undo"));
        f.Close();
    }
    boxes = topBoxes(file);
    EXPECT_EQ(typeList(boxes), "ftyp free mdat moov free");
    EXPECT_EQ(fs::file_size(file), size1);
    EXPECT_EQ(boxes.back().start + boxes.back().size, size1);
    EXPECT_EQ(mutagenItem(file, "com.apple.iTunes", "replaygain_undo"), "ABSENT");
    EXPECT_EQ(audioMd5(file), audioMd5(Fixtures::get().path("mono")));
    EXPECT_EQ(probeComplaints(file), "");
}

}  // namespace
