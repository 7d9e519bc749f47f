// Sample location and ModifySampleByte, checked against the packet
// positions ffprobe reports, on a file with many sample-to-chunk runs.
#include "mp4/mp4metafile.h"
#include "mp4fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

using namespace mp4test;

namespace {

// Puts the 8 bits of v into the bit stream at byte pos, starting (8 - b) bits
// into that byte (b = 0: the whole byte).
void placeBits(std::vector<uint8_t>& d, size_t pos, uint8_t v, int b) {
    // A value with b = 3 starts 5 bits in, so its top 3 bits become the low bits of byte pos and
    // the other 5 the high bits of pos + 1. For b = 0 only byte pos is touched; otherwise pos + 1
    // must exist too.
    const size_t start = b == 0 ? 0 : size_t(8 - b);
    for (size_t k = 0; k < 8; ++k) {
        const int bit = (v >> (7 - k)) & 1;
        const size_t s = start + k;
        uint8_t& byte = d[pos + s / 8];
        const int shift = 7 - int(s % 8);
        byte = uint8_t((byte & ~(1 << shift)) | (bit << shift));
    }
}

// googletest builds a new fixture object for each test, so each one works on its own copy and may
// patch it without disturbing the shared original.
class SamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
        file = Fixtures::get().copy("av", tmp / "av.m4a");
    }
    TempDir tmp;
    std::string file;
};

TEST_F(SamplesTest, OffsetsSizesAndBytesMatchThePackets) {
    MP4MetaFile f;
    f.Read(file.c_str());
    const auto bytes = readBytes(file);
    for (const char* type : {"soun", "vide"}) {
        SCOPED_TRACE(type);
        const MP4TrackId track = f.FindTrackId(0, type);
        const auto ps = packets(file, std::string(type) == "soun" ? "a:0" : "v:0");
        ASSERT_EQ(f.GetTrackNumberOfSamples(track), ps.size());
        std::vector<uint8_t> sample;
        for (size_t i = 0; i < ps.size(); ++i) {
            const MP4SampleId id = MP4SampleId(i + 1);
            ASSERT_EQ(f.GetSampleFileOffset(track, id), ps[i].pos) << "sample " << id;
            ASSERT_EQ(f.GetSampleSize(track, id), ps[i].size) << "sample " << id;
            f.ReadSample(track, id, sample);
            ASSERT_TRUE(std::equal(sample.begin(), sample.end(), bytes.begin() + ps[i].pos)) << "sample " << id;
        }
    }
}

// Samples of a track larger than a read-ahead block, read in any order and
// over staged patches, are the bytes the packets name, with the patches.
TEST(LongTrackSamples, AnyOrderOfReadsGivesThePacketBytes) {
    if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    const TempDir tmp;
    const std::string file = Fixtures::get().copy("long", tmp / "long.m4a");
    auto bytes = readBytes(file);
    const auto ps = packets(file, "a:0");
    ASSERT_GT(bytes.size(), size_t(1) << 20) << "the track must span several blocks";
    MP4MetaFile f;
    f.Read(file.c_str());
    const MP4TrackId track = f.FindTrackId(0, "soun");
    ASSERT_EQ(f.GetTrackNumberOfSamples(track), ps.size());
    const size_t n = ps.size();
    const struct {
        const char* name;
        // Turns step i of a pass into a sample index below n. The leaping order, 0, 389, 778, 167
        // and so on for n = 1000, jumps through the file and, 389 being prime, still visits each
        // sample once unless n is a multiple of 389.
        size_t (*at)(size_t i, size_t n);
    } orders[] = {
        {"forward", [](size_t i, size_t) { return i; }},
        {"backward", [](size_t i, size_t n) { return n - 1 - i; }},
        {"leaping", [](size_t i, size_t n) { return i * 389 % n; }},
    };
    std::vector<uint8_t> sample;
    // The unpatched round has to come first: staging stays on in f, and bytes is changed along
    // with it, for the rest of the test.
    for (bool staged : {false, true}) {
        if (staged) {
            // Every seventh sample's first byte and a straddling byte inside it.
            f.StageChanges();
            for (size_t i = 0; i < n; i += 7) {
                ASSERT_GE(ps[i].size, 3u);
                // Fields are the value, the byte offset and the bit offset. For i = 7 the list
                // writes 7 to byte 0 and 35 (00100011) as 001 at the end of byte 1 and 00011 at
                // the start of byte 2, hence the three bytes required above.
                const MP4MetaFile::SamplePatch list[] = {{uint8_t(i), 0, 0}, {uint8_t(i * 5), 1, 3}};
                f.ModifySampleBytes(track, MP4SampleId(i + 1), list, 2);
                bytes[ps[i].pos] = uint8_t(i);
                placeBits(bytes, ps[i].pos + 1, uint8_t(i * 5), 3);
            }
        }
        for (const auto& order : orders) {
            SCOPED_TRACE(std::string(order.name) + (staged ? ", staged" : ""));
            for (size_t k = 0; k < n; ++k) {
                const size_t i = order.at(k, n);
                f.ReadSample(track, MP4SampleId(i + 1), sample);
                // The comparison below covers only sample.size() bytes, so a short read would pass
                // it without this check.
                ASSERT_EQ(sample.size(), ps[i].size);
                ASSERT_TRUE(std::equal(sample.begin(), sample.end(), bytes.begin() + ps[i].pos)) << "sample " << i + 1;
            }
        }
    }
}

// The two documented patterns of a straddling value.
TEST_F(SamplesTest, StraddlingValueKeepsTheNeighbouringBits) {
    const auto ps = packets(file, "a:0");
    ASSERT_GT(ps.size(), 250u);
    MP4MetaFile f;
    f.Modify(file.c_str());
    const MP4TrackId track = f.FindTrackId(0, "soun");
    struct {
        uint8_t fill;
        // 0xAB is 101 01011. Over 0xFF the two bytes become 11111 101 = 0xFD and 01011 111 = 0x5F;
        // over 0x00 they become 0x05 and 0x58.
        uint8_t first, second;
    } cases[] = {{0xFF, 0xFD, 0x5F}, {0x00, 0x05, 0x58}};
    for (MP4SampleId id : {1u, 5u, 250u}) {  // first run, inside a chunk, the last runs
        for (auto& c : cases) {
            SCOPED_TRACE(id);
            // Both bytes are filled first, so the neighbouring bits are known whatever the sample
            // held, and the second case inherits nothing from the first.
            f.ModifySampleByte(track, id, c.fill, 7, 0);
            f.ModifySampleByte(track, id, c.fill, 8, 0);
            f.ModifySampleByte(track, id, 0xAB, 7, 3);
            // Read while f is still open: a patch in modify mode is in the file when the call
            // returns, not first at Close.
            const auto d = readBytes(file);
            EXPECT_EQ(d[ps[id - 1].pos + 7], c.first);
            EXPECT_EQ(d[ps[id - 1].pos + 8], c.second);
        }
    }
}

// Every bit offset at many positions across all chunks and runs changes
// exactly the described bits and nothing else in the file.
TEST_F(SamplesTest, PatchesChangeExactlyTheirBits) {
    const auto ps = packets(file, "a:0");
    auto expected = readBytes(file);
    MP4MetaFile f;
    f.Modify(file.c_str());
    const MP4TrackId track = f.FindTrackId(0, "soun");
    int patches = 0;
    // Steps of 3 share no factor with 8, so id % 8 runs through 1, 4, 7, 2, 5, 0, 3, 6 and every
    // bit offset comes up within eight patches.
    for (MP4SampleId id = 1; id <= ps.size(); id += 3) {
        const int bit = int(id % 8);
        const uint32_t size = uint32_t(ps[id - 1].size);
        ASSERT_GE(size, 3u);
        // At most size - 2, which leaves room for the second byte of a straddling value. With size
        // 11 and id 4, 52 % 10 gives offset 2, written at bit offset 4.
        const uint32_t offset = (id * 13) % (size - 1);
        const uint8_t value = uint8_t(id * 37 + 5);
        placeBits(expected, ps[id - 1].pos + offset, value, bit);
        f.ModifySampleByte(track, id, value, offset, uint8_t(bit));
        ++patches;
    }
    EXPECT_GT(patches, 80);
    // Whole files are compared, so a stray write anywhere shows, and this is done before Close,
    // which may change the movie box.
    EXPECT_EQ(readBytes(file), expected);

    // Closing rewrites only the movie box, which comes last here.
    const TopBox moov = topBoxes(file).back();
    ASSERT_EQ(moov.type, "moov");
    f.Close();
    const auto after = readBytes(file);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + moov.start, after.begin()));
    EXPECT_EQ(probeComplaints(file), "");
}

// Patches of one sample made together leave the file as the same patches
// made one by one (overlapping ones, every bit offset, across all chunks);
// one outside the sample refuses the whole list with the single patch's
// error and writes nothing.
TEST_F(SamplesTest, PatchListsMatchSinglePatches) {
    const std::string other = Fixtures::get().copy("av", tmp / "other.m4a");
    MP4MetaFile one, many;
    one.Modify(file.c_str());
    many.Modify(other.c_str());
    const MP4TrackId track = one.FindTrackId(0, "soun");
    const MP4SampleId n = one.GetTrackNumberOfSamples(track);
    ASSERT_GT(n, 100u);
    std::vector<MP4MetaFile::SamplePatch> list;
    for (MP4SampleId id = 1; id <= n; ++id) {
        const uint32_t size = one.GetSampleSize(track, id);
        ASSERT_GE(size, 3u);
        list.clear();
        uint32_t offset = (id * 7) % (size - 1);
        for (uint32_t j = 0; j < 1 + id % 5; ++j) {
            // For id 2 in a sample of 100 bytes the offsets are 14, 17 and 17 with bit offsets 2,
            // 3 and 4: the offset moves on by 1 + id % 9 after an even j and stays after an odd
            // one. The cap at size - 2 keeps a straddling patch inside the sample.
            list.push_back({uint8_t(id * 31 + j * 17), offset, uint8_t((id + j) % 8)});
            // The next patch may overlap this one, as two fields of a sample never do.
            offset = std::min(offset + (j % 2 ? 0 : 1 + id % 9), size - 2);
        }
        // Singles go in list order, and since patches may overlap, the files agree only if later
        // entries of the batch win in the same way.
        for (const auto& p : list) one.ModifySampleByte(track, id, p.byte, p.byteOffset, p.bitOffset);
        many.ModifySampleBytes(track, id, list.data(), list.size());
    }
    const auto changed = readBytes(file);
    EXPECT_EQ(readBytes(other), changed);
    EXPECT_NE(changed, readBytes(Fixtures::get().path("av")));

    const uint32_t size = many.GetSampleSize(track, 2);
    // Each list begins with a valid patch and then breaks one limit: a start past the last byte, a
    // straddle past the end, a bit offset above 7. The valid entry must not reach the file either.
    const MP4MetaFile::SamplePatch outside[][2] = {
        {{0x11, 0, 0}, {0x22, size, 0}}, {{0x11, 0, 0}, {0x22, size - 1, 1}}, {{0x11, 0, 0}, {0x22, 1, 8}}};
    for (const auto& bad : outside) {
        SCOPED_TRACE(bad[1].byteOffset);
        std::string single, batch;
        try {
            one.ModifySampleByte(track, 2, bad[1].byte, bad[1].byteOffset, bad[1].bitOffset);
        } catch (const MP4Error& e) {
            single = e.where + ": " + e.message;
        }
        try {
            many.ModifySampleBytes(track, 2, bad, 2);
        } catch (const MP4Error& e) {
            batch = e.where + ": " + e.message;
        }
        // Two empty strings would also be equal, so this proves that the single patch did throw.
        EXPECT_NE(single, "");
        EXPECT_EQ(batch, single);
        EXPECT_EQ(readBytes(other), changed);
    }
    MP4MetaFile reader;
    reader.Read(other.c_str());
    try {
        // A count of 1 passes just the valid first patch, so the error comes from the open mode
        // and not from the range check. The reported place is ModifySampleByte although the list
        // call was made.
        reader.ModifySampleBytes(track, 1, outside[0], 1);
        FAIL() << "no error";
    } catch (const MP4Error& e) {
        EXPECT_EQ(e.message, "operation not permitted in read mode");
        EXPECT_EQ(e.where, "MP4MetaFile::ModifySampleByte");
    }
}

// Staged patches are seen by every later read, leave the file untouched, and
// come out of the rewrite (into an open descriptor) as the same patches made
// in place do.
TEST_F(SamplesTest, StagedPatchesRewriteAsPatchesInPlace) {
    const std::string other = Fixtures::get().copy("av", tmp / "other.m4a");
    const auto original = readBytes(file);
    MP4MetaFile staged, inPlace;
    staged.Read(file.c_str());
    staged.StageChanges();
    inPlace.Modify(other.c_str());
    const MP4TrackId track = staged.FindTrackId(0, "soun");
    const MP4SampleId n = staged.GetTrackNumberOfSamples(track);
    std::vector<uint8_t> a, b;
    for (MP4SampleId id = 1; id <= n; ++id) {
        // The patch at size - 2 reaches the sample's last byte when id % 8 is not 0. The third
        // patch overlaps the first: for id 1, byte 1 becomes 0x01 and then 0x00, because the top
        // three bits of 5 are 000.
        const uint32_t size = staged.GetSampleSize(track, id);
        // Two fields far apart, the second straddling, then one patched twice.
        const MP4MetaFile::SamplePatch list[] = {
            {uint8_t(id), 1, 0}, {uint8_t(id * 3), size - 2, uint8_t(id % 8)}, {uint8_t(id * 5), 1, 3}};
        staged.ModifySampleBytes(track, id, list, 3);
        inPlace.ModifySampleBytes(track, id, list, 3);
        staged.ReadSample(track, id, a);
        inPlace.ReadSample(track, id, b);
        ASSERT_EQ(a, b) << "sample " << id;
    }
    // The staged patches outlast Release, as the rewrite below still has to contain them.
    // Finishing in place is refused instead of writing to the source.
    staged.Release();
    EXPECT_EQ(readBytes(file), original) << "a staged file is never written";
    EXPECT_THROW(staged.FinishWrite(), MP4Error);

    const std::string fromStaged = tmp / "staged.m4a", fromInPlace = tmp / "inplace.m4a";
    const int fd = open(fromStaged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    staged.OptimizeInto(fd, 0);
    close(fd);
    // Closed before Optimize reads the file, so the rewrite starts from a finished movie box.
    inPlace.Close();
    MP4MetaFile(0).Optimize(other.c_str(), fromInPlace.c_str(), 0);
    EXPECT_EQ(readBytes(file), original);
    EXPECT_EQ(packetMd5(fromStaged, "a:0"), packetMd5(fromInPlace, "a:0"));
    EXPECT_EQ(packetMd5(fromStaged, "v:0"), packetMd5(fromInPlace, "v:0"));
    // Without this the comparisons above would also hold if both rewrites had lost the patches.
    EXPECT_NE(packetMd5(fromStaged, "a:0"), packetMd5(file, "a:0"));
    EXPECT_EQ(typeList(topBoxes(fromStaged)), "ftyp moov mdat");
}

TEST_F(SamplesTest, Errors) {
    const auto original = readBytes(file);
    {
        MP4MetaFile f;
        f.Read(file.c_str());
        const MP4TrackId track = f.FindTrackId(0, "soun");
        try {
            f.ModifySampleByte(track, 1, 0, 0, 0);
            FAIL() << "no error";
        } catch (const MP4Error& e) {
            EXPECT_EQ(e.message, "operation not permitted in read mode");
            EXPECT_EQ(e.where, "MP4MetaFile::ModifySampleByte");
        }
    }
    MP4MetaFile f;
    f.Modify(file.c_str());
    const MP4TrackId track = f.FindTrackId(0, "soun");
    const MP4SampleId n = f.GetTrackNumberOfSamples(track);
    try {
        f.ModifySampleByte(99, 1, 0, 0, 0);
        FAIL() << "no error";
    } catch (const MP4Error& e) {
        EXPECT_EQ(e.message, "Track id 99 doesn't exist");
        EXPECT_EQ(e.where, "FindTrackIndex");
    }
    // The nearest ids outside 1 to n. The error comes from the array lookup, with ERANGE as its
    // number.
    for (MP4SampleId id : {0u, n + 1}) {
        SCOPED_TRACE(id);
        try {
            f.ModifySampleByte(track, id, 0, 0, 0);
            FAIL() << "no error";
        } catch (const MP4Error& e) {
            EXPECT_EQ(e.errnum, ERANGE);
            EXPECT_EQ(e.where, "MP4Array::[]");
        }
    }
    // Bits outside the sample are refused, not written into its neighbour.
    const uint32_t size = f.GetSampleSize(track, 2);
    EXPECT_THROW(f.ModifySampleByte(track, 2, 0, size, 0), MP4Error);
    EXPECT_THROW(f.ModifySampleByte(track, 2, 0, size - 1, 1), MP4Error);
    EXPECT_THROW(f.ModifySampleByte(track, 2, 0, 0, 8), MP4Error);
    // The last position that is accepted: a whole byte that ends exactly where the sample ends.
    f.ModifySampleByte(track, 2, 0x5A, size - 1, 0);
    EXPECT_EQ(readBytes(file)[f.GetSampleFileOffset(track, 2) + size - 1], 0x5A);
    // One changed byte is the only difference allowed, so the refused calls above are shown to
    // have written nothing.
    auto expected = original;
    expected[f.GetSampleFileOffset(track, 2) + size - 1] = 0x5A;
    EXPECT_EQ(readBytes(file), expected);
}

// Sample sizes in the compact table form with 16-bit fields: the mono
// fixture (movie box last, so no media moves) with its "stsz" rebuilt.
TEST(CompactSampleSizes, ReadLocatedAndKept) {
    if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    TempDir tmp;
    const std::string original = Fixtures::get().path("mono");
    const std::string file = tmp / "stz2.m4a";
    auto d = readBytes(original);
    const TopBox moov = topBoxes(original).back();
    ASSERT_EQ(moov.type, "moov");
    // Start offsets of the boxes around "stsz", outermost first; each of their sizes has to drop
    // when the table shrinks.
    std::vector<size_t> ancestors{moov.start};
    const std::set<std::string> containers{"trak", "mdia", "minf", "stbl"};
    size_t p = moov.start + 8, end = moov.start + moov.size, stsz = 0;
    // Steps over plain boxes by their size and goes into containers by their header alone,
    // narrowing end. It does not climb back out, so it searches only the first track; if the table
    // is not there, stsz stays 0 and the assertion below stops the test.
    while (p + 8 <= end) {
        const uint32_t size = rd32(d, p);
        const std::string type(d.begin() + p + 4, d.begin() + p + 8);
        if (type == "stsz") {
            stsz = p;
            break;
        }
        if (containers.count(type)) {
            ancestors.push_back(p);
            end = p + size;
            p += 8;
            continue;
        }
        p += size;
    }
    ASSERT_NE(stsz, 0u);
    ASSERT_EQ(rd32(d, stsz + 12), 0u) << "sizes listed one by one";
    const uint32_t count = rd32(d, stsz + 16);
    // Twenty zero bytes hold the fixed part: size, type, version and flags, field size and count.
    // The box size is filled in last, once the entries are in.
    std::vector<uint8_t> box(20);
    std::copy_n("stz2", 4, box.begin() + 4);
    box[15] = 16;  // field size
    wr32(box, 16, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = rd32(d, stsz + 20 + 4 * i);
        ASSERT_LT(size, 65536u);
        box.push_back(uint8_t(size >> 8));
        box.push_back(uint8_t(size));
    }
    wr32(box, 0, uint32_t(box.size()));
    const uint32_t oldSize = rd32(d, stsz);
    // Each entry goes from four bytes to two, so 100 samples take the box from 420 bytes to 220
    // and shrink is 200.
    const uint32_t shrink = oldSize - uint32_t(box.size());
    d.erase(d.begin() + stsz, d.begin() + stsz + oldSize);
    d.insert(d.begin() + stsz, box.begin(), box.end());
    for (size_t a : ancestors) wr32(d, a, rd32(d, a) - shrink);
    writeBytes(file, d);
    ASSERT_EQ(audioMd5(file), audioMd5(original)) << "fixture not readable by ffmpeg";

    const auto ps = packets(original, "a:0");
    MP4MetaFile f;
    f.Read(file.c_str());
    const MP4TrackId track = f.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
    ASSERT_EQ(f.GetTrackNumberOfSamples(track), ps.size());
    for (size_t i = 0; i < ps.size(); ++i) {
        ASSERT_EQ(f.GetSampleFileOffset(track, MP4SampleId(i + 1)), ps[i].pos);
        ASSERT_EQ(f.GetSampleSize(track, MP4SampleId(i + 1)), ps[i].size);
    }
    f.Close();
    const std::string out = tmp / "out.m4a";
    MP4MetaFile o(0);
    o.Optimize(file.c_str(), out.c_str(), 0);
    // Box 1 is the second at top level, where the rewrite puts the movie box. Optimize has to
    // carry the compact table over instead of expanding it.
    EXPECT_TRUE(contains(boxBytes(out, topBoxes(out)[1]), "stz2"));
    EXPECT_EQ(audioMd5(out), audioMd5(original));
}

}  // namespace
