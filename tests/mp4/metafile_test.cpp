// Tracks and their decoder configuration, padding measurement and
// temporary names.
#include "mp4/mp4metafile.h"
#include "mp4fixtures.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace mp4test;

namespace {

// Checks what the MP4 layer reports about a file against facts obtained without it: ffprobe's
// packet list, the file system, and values the tests wrote themselves. Fixtures that are only read
// are used in place, while a test that changes bytes works on a copy in its own scratch directory.
// Where writing matters, the file is closed and opened again through a second object, so the check
// sees what reached the disk. All tests here are skipped without ffmpeg and ffprobe.
class MetaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    }
    TempDir tmp;
};

TEST_F(MetaFileTest, AudioTrackAndItsConfiguration) {
    struct {
        const char* kind;
        unsigned channelConfig;
        uint32_t tracks;
    } cases[] = {{"mono", 1, 1}, {"stereo_tagged", 2, 1}, {"surround_fast", 6, 1}, {"chapters", 2, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string file = Fixtures::get().path(c.kind);
        MP4MetaFile f(3);
        f.Read(file.c_str());
        EXPECT_EQ(f.GetNumberOfTracks(), c.tracks);
        // This is an assertion because the track id looked up next is used by the rest of the
        // loop.
        ASSERT_EQ(f.GetNumberOfTracks(MP4_AUDIO_TRACK_TYPE), 1u);
        const MP4TrackId track = f.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
        EXPECT_EQ(f.GetTrackType(track), "soun");
        EXPECT_EQ(f.GetTrackMediaDataName(track), "mp4a");
        // The index counts only tracks of the requested type, so 1 is already out of range, even
        // for the fixture with two tracks.
        EXPECT_THROW(f.FindTrackId(1, MP4_AUDIO_TRACK_TYPE), MP4Error);
        std::vector<uint8_t> asc;
        ASSERT_TRUE(f.GetTrackESConfiguration(track, asc));
        ASSERT_GE(asc.size(), 2u);
        // The configuration starts with five bits of object type, four of sampling frequency index
        // and four of channel configuration. The bytes 12 10 (hex) give 0x12 >> 3 = 2 here and
        // (0x10 >> 3) & 0x0F = 2 for the channels in the next check.
        EXPECT_EQ(asc[0] >> 3, 2) << "AAC LC";
        EXPECT_EQ((asc[1] >> 3) & 0x0F, c.channelConfig);
        EXPECT_EQ(f.GetTrackNumberOfSamples(track), packets(file, "a:0").size());
        EXPECT_EQ(f.GetFileSize(), fs::file_size(file));
        EXPECT_EQ(f.GetTrackTimeScale(track), 44100u);
        // The second track of the chapters fixture is not audio. Having no decoder configuration
        // is reported by false, not by an MP4Error.
        if (c.tracks == 2) {
            std::vector<uint8_t> none;
            const MP4TrackId other = f.FindTrackId(1);
            EXPECT_NE(other, track);
            EXPECT_FALSE(f.GetTrackESConfiguration(other, none));
        }
    }
}

// The expected sizes are payload sizes without the 8-byte header: 345 appended bytes count as 345.
// The two cases with two boxes show that the last one decides, not the largest or the sum.
TEST_F(MetaFileTest, FreeAtomSizeIsTheLastTopLevelFreeBox) {
    const std::string base = Fixtures::get().path("mono");
    struct {
        const char* name;
        std::vector<uint32_t> appended;
        bool renameOwnFree;  // ffmpeg's empty free box becomes "skip"
        uint64_t expected;
    } cases[] = {
        {"none", {}, true, 0},
        {"one empty", {}, false, 0},
        {"one", {345}, true, 345},
        {"two", {100, 2000}, true, 2000},
        {"two, last smaller", {2000, 100}, false, 100},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tmp / "f.m4a";
        fs::copy_file(base, file, fs::copy_options::overwrite_existing);
        if (c.renameOwnFree) {
            auto d = readBytes(file);
            for (auto& b : topBoxes(file))
                if (b.type == "free") std::copy_n("skip", 4, d.begin() + b.start + 4);
            writeBytes(file, d);
        }
        for (uint32_t n : c.appended) appendBox(file, "free", std::vector<uint8_t>(n, 0));
        MP4MetaFile f;
        f.Read(file.c_str());
        EXPECT_EQ(f.GetFreeAtomSize(), c.expected);
        f.Close();
        const std::string out = tmp / "o.m4a";
        MP4MetaFile o(0);
        o.Optimize(file.c_str(), out.c_str(), uint32_t(c.expected));
        // A padding of 0 leaves out the free box altogether instead of writing an empty one. The
        // free and skip boxes of the input do not reappear in either case.
        EXPECT_EQ(typeList(topBoxes(out)), c.expected ? "ftyp moov free mdat" : "ftyp moov mdat");
    }
}

TEST_F(MetaFileTest, TempFileNameCreatesTheFileBesideTheInput) {
    const std::string pid = std::to_string(getpid());
    const std::string input = tmp / "a.m4a";
    {
        // The unnamed stream is destroyed at the end of the statement, so the byte is written and
        // the file closed before its name is used.
        std::ofstream(input) << "x";
    }
    // An unusual mode, so that the check below shows it was taken from the input.
    chmod(input.c_str(), 0640);
    const std::string first = MP4MetaFile::TempFileName(input.c_str());
    EXPECT_EQ(first, tmp / ("tmp" + pid + ".mp4"));
    ASSERT_TRUE(fs::exists(first));
    EXPECT_EQ(fs::file_size(first), 0u);
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The first file still exists, so its name is taken and the number after the process id is
    // used.
    const std::string second = MP4MetaFile::TempFileName(input.c_str());
    EXPECT_EQ(second, tmp / ("tmp" + std::to_string(getpid() + 1) + ".mp4"));
    EXPECT_TRUE(fs::exists(second));

    // A name without a directory: the working directory.
    const auto cwd = fs::current_path();
    fs::create_directory(tmp / "cwd");
    fs::current_path(tmp / "cwd");
    const std::string local = MP4MetaFile::TempFileName("a.m4a");
    // The working directory belongs to the whole process, so it is put back before the checks.
    fs::current_path(cwd);
    EXPECT_EQ(local, "tmp" + pid + ".mp4");
    EXPECT_TRUE(fs::exists(tmp / ("cwd/" + local)));

    try {
        MP4MetaFile::TempFileName((tmp / "missing/a.m4a").c_str());
        FAIL() << "no error";
    } catch (const MP4Error& e) {
        EXPECT_EQ(e.message, "can't create temporary file");
        EXPECT_EQ(e.where, "TempFileName");
        EXPECT_EQ(e.errnum, ENOENT);
    }
}

TEST_F(MetaFileTest, MovieHeaderProperties) {
    const std::string file = Fixtures::get().copy("mono", tmp / "p.m4a");
    MP4MetaFile f;
    f.Modify(file.c_str());
    EXPECT_EQ(f.GetIntegerProperty("moov.mvhd.timeScale"), 1000u);
    f.SetIntegerProperty("moov.mvhd.modificationTime", 0x12345678u);
    EXPECT_THROW(f.SetIntegerProperty("moov.trak.tkhd.duration", 1), MP4Error);
    // Writes the changes out now. Had Close stamped the time once more, the second object would
    // read the current time instead of 0x12345678.
    f.FinishWrite();
    f.Close();  // finished already: not stamped again
    MP4MetaFile g;
    g.Read(file.c_str());
    EXPECT_EQ(g.GetIntegerProperty("moov.mvhd.modificationTime"), 0x12345678u);
}

// A version-1 movie header (64-bit times): the mono fixture's header
// widened in place, its movie box being last.
TEST_F(MetaFileTest, VersionOneMovieHeader) {
    const std::string original = Fixtures::get().path("mono");
    const std::string file = tmp / "v1.m4a";
    auto d = readBytes(original);
    const TopBox moov = topBoxes(original).back();
    ASSERT_EQ(moov.type, "moov");
    // The movie box's 8-byte header is skipped; its first child has to be the movie header, as the
    // next assertion checks.
    const size_t h = moov.start + 8;
    ASSERT_EQ(std::string(d.begin() + h + 4, d.begin() + h + 8), "mvhd");
    ASSERT_EQ(d[h + 8], 0);
    const uint32_t size = rd32(d, h);
    const uint32_t ctime = rd32(d, h + 12), mtime = rd32(d, h + 16), scale = rd32(d, h + 20),
                   duration = rd32(d, h + 24);
    // Version 1 with zero flags. Both times and the duration grow from 4 to 8 bytes, while the
    // time scale stays at 4, so the box gains 12 bytes: 108 become 120.
    std::vector<uint8_t> v1 = {1, 0, 0, 0};
    auto put64 = [&](uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) v1.push_back(uint8_t(v >> s));
    };
    put64(ctime);
    put64(mtime);
    for (int s = 24; s >= 0; s -= 8) v1.push_back(uint8_t(scale >> s));
    put64(duration);
    // Everything after the duration is the same in both versions and is copied as it stands.
    v1.insert(v1.end(), d.begin() + h + 28, d.begin() + h + size);
    std::vector<uint8_t> box(8);
    wr32(box, 0, uint32_t(v1.size() + 8));
    std::copy_n("mvhd", 4, box.begin() + 4);
    box.insert(box.end(), v1.begin(), v1.end());
    d.erase(d.begin() + h, d.begin() + h + size);
    d.insert(d.begin() + h, box.begin(), box.end());
    // The parent must grow by the same 12 bytes. The media data lies in front of the movie box, so
    // no chunk offset changes.
    wr32(d, moov.start, uint32_t(moov.size + box.size() - size));
    writeBytes(file, d);
    // Makes sure the hand-made header is accepted by ffprobe before the library is judged on it.
    ASSERT_EQ(probeComplaints(file), "");

    MP4MetaFile f;
    f.Read(file.c_str());
    EXPECT_EQ(f.GetIntegerProperty("moov.mvhd.timeScale"), scale);
    EXPECT_EQ(f.GetIntegerProperty("moov.mvhd.duration"), duration);
    f.Close();
    const std::string out = tmp / "out.m4a";
    // Optimize stamps the modification time, so it must lie between this moment and the time of
    // the check.
    const uint64_t before = MP4MetaFile::CurrentMP4Time();
    MP4MetaFile o(0);
    o.Optimize(file.c_str(), out.c_str(), 0);
    MP4MetaFile g;
    g.Read(out.c_str());
    EXPECT_GE(g.GetIntegerProperty("moov.mvhd.modificationTime"), before);
    EXPECT_LE(g.GetIntegerProperty("moov.mvhd.modificationTime"), MP4MetaFile::CurrentMP4Time());
    EXPECT_EQ(g.GetIntegerProperty("moov.mvhd.duration"), duration);
    EXPECT_EQ(audioMd5(out), audioMd5(original));
    EXPECT_EQ(probeComplaints(out), "");
}

}  // namespace
