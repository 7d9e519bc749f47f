// Damaged files end in an MP4Error, never in a crash, an allocation beyond
// the file's size or a read outside it (run under the sanitizers too).
#include "mp4/mp4metafile.h"
#include "mp4fixtures.h"

#include <functional>
#include <random>

using namespace mp4test;

namespace {

// Start of the first box of the given type inside [from, to).
size_t findBox(const std::vector<uint8_t>& d, const char* type, size_t from = 0, size_t to = SIZE_MAX) {
    // The default end of SIZE_MAX is cut down to the buffer here, so the scan cannot run past it.
    // The scan goes byte by byte and knows nothing of box structure, so callers that look inside
    // the movie box pass its start and skip earlier bytes that happen to spell the type.
    to = std::min(to, d.size());
    for (size_t p = from + 4; p + 4 <= to; ++p)
        if (std::equal(type, type + 4, d.begin() + p)) return p - 4;
    // ADD_FAILURE marks the test as failed but lets it run on; unlike FAIL it may be used in a
    // function that returns a value.
    ADD_FAILURE() << "no " << type << " box";
    return 0;
}

// Everything a caller might do with a file; only MP4Error may come out.
void exercise(const std::string& file, const std::string& out) {
    // Reading, modifying and optimising each have their own try block, so an error in one does not
    // keep the next from being tried. An exception of another type leaves this function and fails
    // the test.
    try {
        MP4MetaFile f(3);
        f.Read(file.c_str());
        f.Dump();
        std::vector<uint8_t> buf;
        f.GetMetadataFreeForm("replaygain_track_gain", buf);
        f.GetFreeAtomSize();
        for (uint32_t i = 0; i < f.GetNumberOfTracks(); ++i) {
            const MP4TrackId t = f.FindTrackId(uint16_t(i));
            f.GetTrackESConfiguration(t, buf);
            f.GetTrackMediaDataName(t);
            // A damaged table can claim a huge number of samples, so at most 3000 per track are
            // read.
            const MP4SampleId n = std::min<MP4SampleId>(f.GetTrackNumberOfSamples(t), 3000);
            for (MP4SampleId s = 1; s <= n; ++s) {
                // One unreadable sample must not end the loop: the error is dropped here and the
                // next sample id is tried.
                try {
                    f.ReadSample(t, s, buf);
                } catch (const MP4Error&) {
                }
            }
        }
        f.Close();
    } catch (const MP4Error&) {
    }
    // Modify works on the file itself, so the Optimize block below gets the file as this block
    // left it.
    try {
        MP4MetaFile f(3);
        f.Modify(file.c_str());
        if (f.GetNumberOfTracks()) {
            const MP4TrackId t = f.FindTrackId(0);
            if (f.GetTrackNumberOfSamples(t)) f.ModifySampleByte(t, 1, 0x55, 1, 3);
        }
        const uint8_t v[] = {'1'};
        f.SetMetadataFreeForm("replaygain_undo", v, 1);
        f.Close();
    } catch (const MP4Error&) {
    }
    try {
        MP4MetaFile o(0);
        o.Optimize(file.c_str(), out.c_str(), 16);
    } catch (const MP4Error&) {
    }
}

// One table entry: the fixture to copy and the change to make to its bytes. The name becomes part
// of the test's name, so it must be unique and use only letters, digits and underscores. The box
// handed to apply describes the movie box before the damage.
struct Damage {
    const char* name;
    const char* kind;
    bool readFails;  // Read itself must refuse the file
    std::function<void(std::vector<uint8_t>&, const TopBox& moov)> apply;
};

class DamagedTest : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    }
    TempDir tmp;
};

// The movie box is located while the copy is still sound, because the damage may make its header
// unusable. The fixture itself stays untouched, as other tests share it.
TEST_P(DamagedTest, FailsCleanly) {
    const Damage& c = GetParam();
    const std::string file = Fixtures::get().copy(c.kind, tmp / "d.m4a");
    TopBox moov{};
    for (auto& b : topBoxes(file))
        if (b.type == "moov") moov = b;
    auto d = readBytes(file);
    c.apply(d, moov);
    writeBytes(file, d);
    if (c.readFails) {
        MP4MetaFile f;
        try {
            f.Read(file.c_str());
            ADD_FAILURE() << "read without an error";
        } catch (const MP4Error& e) {
            // rfind with position 0 matches only at the very start, so this checks a prefix and
            // the message may go on with details.
            EXPECT_EQ(e.message.rfind("not a valid MP4 file", 0), 0u) << e.report();
        }
        // Nothing stays open: the same object reads a sound file next.
        EXPECT_NO_THROW(f.Read(Fixtures::get().path("mono").c_str()));
    }
    // Refused files come here too, since Modify and Optimize have to cope with the same damage as
    // Read.
    exercise(file, tmp / "out.m4a");
}

void set32(std::vector<uint8_t>& d, size_t p, uint32_t v) { wr32(d, p, v); }

// Offsets count from a box's size field: 4 is the type, 8 the version and flags, 12 the first
// field after them. In stco, stsc and stts that field is the entry count and 16 starts the first
// entry; in stsz 12 is the common sample size and 16 the count. A size of 1 announces a 64-bit
// size after the type, so moov_size_64bit_absurd makes the first child's size and type be read as
// one huge number.
const Damage kDamages[] = {
    {"cut_in_moov", "mono", true, [](auto& d, const TopBox& m) { d.resize(m.start + m.size / 2); }},
    {"cut_in_moov_first", "surround_fast", true, [](auto& d, const TopBox& m) { d.resize(m.start + m.size - 9); }},
    {"cut_in_header", "mono", true, [](auto& d, const TopBox& m) { d.resize(m.start + 5); }},
    {"moov_size_absurd", "mono", true, [](auto& d, const TopBox& m) { set32(d, m.start, 0xFFFFFFF0u); }},
    {"moov_size_64bit_absurd", "surround_fast", true, [](auto& d, const TopBox& m) { set32(d, m.start, 1); }},
    {"moov_size_below_header", "mono", true, [](auto& d, const TopBox& m) { set32(d, m.start, 4); }},
    {"mdat_beyond_file", "surround_fast", true,
     [](auto& d, const TopBox&) { set32(d, findBox(d, "mdat"), 0x7FFFFFFFu); }},
    {"trailing_junk", "mono", true, [](auto& d, const TopBox&) { d.insert(d.end(), {1, 2, 3, 4, 5}); }},
    {"trak_beyond_moov", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "trak", m.start), uint32_t(m.size)); }},
    {"trak_size_3", "mono", true, [](auto& d, const TopBox& m) { set32(d, findBox(d, "trak", m.start), 3); }},
    {"stbl_child_to_end", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsd", m.start), 0); }},
    {"mvhd_short", "mono", true, [](auto& d, const TopBox& m) { set32(d, findBox(d, "mvhd", m.start), 12); }},
    {"tkhd_short", "surround_fast", true,
     [](auto& d, const TopBox& m) {
         const size_t p = findBox(d, "tkhd", m.start);
         // Shrink tkhd and hand its bytes to a filler box so sizes still add up.
         const uint32_t size = rd32(d, p);
         // A tkhd of 92 bytes, for example, becomes 16 bytes plus a filler of 76, so the parent's
         // size still fits and only the missing fields can give the damage away.
         set32(d, p, 16);
         set32(d, p + 16, size - 16);
         std::copy_n("junk", 4, d.begin() + p + 20);
     }},
    {"stsz_count_huge", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsz", m.start) + 16, 0x40000000u); }},
    {"stsz_const_size_huge", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsz", m.start) + 12, 0xFFFFFFF0u); }},
    {"stco_count_huge", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stco", m.start) + 12, 0xFFFFFFFFu); }},
    {"stsc_count_huge", "surround_fast", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsc", m.start) + 12, 0x20000000u); }},
    {"stsc_first_chunk_0", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsc", m.start) + 16, 0); }},
    {"stsc_too_few_samples", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsc", m.start) + 20, 3); }},
    {"stts_count_huge", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stts", m.start) + 12, 0x10000000u); }},
    {"udta_beyond_moov", "mono", true,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "udta", m.start), uint32_t(m.size) * 2); }},
    // Damage that leaves the structure readable: the operations fail or
    // cope one by one.
    {"chunk_offset_beyond_file", "mono", false,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stco", m.start) + 16, 0xFFFFFF00u); }},
    {"stsc_more_samples_than_listed", "mono", false,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "stsc", m.start) + 20, 0xFFFFFFFFu); }},
    {"esds_length_huge", "mono", false,
     [](auto& d, const TopBox& m) {
         // Skips the 12 bytes of size, type, version and flags and the first descriptor's tag
         // byte, which leads to its length.
         const size_t p = findBox(d, "esds", m.start) + 13;
         // Each length byte carries seven bits, and a set top bit means another follows. FF FF FF
         // 7F therefore reads as 0x0FFFFFFF, or 268435455 bytes.
         d[p] = d[p + 1] = d[p + 2] = 0xFF;
         d[p + 3] = 0x7F;
     }},
    {"ilst_garbage", "stereo_tagged", false,
     [](auto& d, const TopBox& m) { set32(d, findBox(d, "ilst", m.start) + 8, 0xFFFF0000u); }},
    {"nested_moov", "mono", false,
     [](auto& d, const TopBox& m) { std::copy_n("moov", 4, d.begin() + findBox(d, "trak", m.start) + 4); }},
    {"moov_size_to_end", "mono", false, [](auto& d, const TopBox& m) { set32(d, m.start, 0); }},
};
// The generator makes names such as Files/DamagedTest.FailsCleanly/cut_in_moov, so a single case
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Files, DamagedTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Random bytes changed anywhere in the movie box.
TEST(DamagedRandom, RandomChangesInTheMovieBox) {
    if (!haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    TempDir tmp;
    // The fixed seed gives the same changes on every run, so a failing round can be repeated. Both
    // fixtures draw from this one generator, so adding or dropping a draw shifts all later rounds.
    std::mt19937 rng(20261221);
    for (const char* kind : {"chapters", "stereo_tagged"}) {
        const auto base = readBytes(Fixtures::get().path(kind));
        TopBox moov{};
        for (auto& b : topBoxes(Fixtures::get().path(kind)))
            if (b.type == "moov") moov = b;
        for (int i = 0; i < 250; ++i) {
            SCOPED_TRACE(std::string(kind) + " round " + std::to_string(i));
            // Every round starts from the sound bytes, so damage does not pile up.
            auto d = base;
            const int changes = 1 + int(rng() % 4);
            for (int k = 0; k < changes; ++k) {
                // The range includes the movie box's own size and type fields.
                const size_t p = moov.start + rng() % moov.size;
                // Mostly small nudges and extreme values, which reach the
                // checks more often than uniform bytes.
                switch (rng() % 3) {
                case 0: d[p] = uint8_t(rng()); break;
                case 1: d[p] = (rng() & 1) ? 0xFF : 0x00; break;
                // Adds 1 when the random bit is 0 and subtracts 1 when it is 1. The cast wraps, so
                // 0 can become 255 and 255 can become 0.
                default: d[p] = uint8_t(d[p] + 1 - 2 * (rng() & 1)); break;
                }
            }
            const std::string file = tmp / "r.m4a";
            writeBytes(file, d);
            exercise(file, tmp / "r_out.m4a");
        }
    }
}

}  // namespace
