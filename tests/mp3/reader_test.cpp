// The frame search on made-up streams whose every frame position is known.
#include <gtest/gtest.h>

#include "mp3_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A frame of `len` bytes: the header, then zeros.
void addFrame(Bytes& b, unsigned char b1, unsigned char b2, size_t len, unsigned char b3 = 0x00) {
    const size_t at = b.size();
    // len must be at least 4, since the four header bytes are written into the new room; exactly 4
    // gives a bare header with no body.
    b.resize(at + len, 0);
    b[at] = 0xFF;
    b[at + 1] = b1;
    b[at + 2] = b2;
    b[at + 3] = b3;
}

// Second header byte. M1L3, M2L3 and M25L3 differ only in the version bits; M1L3, M1L2 and M1L1
// only in the layer bits.
constexpr unsigned char M1L3 = 0xFB, M2L3 = 0xF3, M25L3 = 0xE3, M1L2 = 0xFD, M1L1 = 0xFF;
// Third header byte: bitrate index in the high four bits, then the sample rate. FREE_44 has index
// 0, which gives no bitrate, so a frame's length cannot be computed from its header. PAD is or-ed
// in and makes a Layer III frame one byte longer.
constexpr unsigned char FREE_44 = 0x00, K128_44 = 0x90, K128_48 = 0x94, K320_32 = 0xE8, K8 = 0x18, PAD = 0x02;

struct Walk {
    std::vector<uint32_t> offsets;
    std::string out;
    int badLayer = 0;
    int freeBroken = 0;
    int freeRefused = 0;
};

// The calling order every user of the reader follows.
Walk walk(const std::string& path, bool reckless = false, uint32_t audioEnd = NO_AUDIO_END) {
    resetRunSettings();
    Mp3Reader r(stdioReport());
    Walk w;
    FILE* f = std::fopen(path.c_str(), "rb");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Walk.
    EXPECT_NE(f, nullptr);
    if (!f) return w;
    r.start(f, audioEnd, reckless);
    r.curfilename = path;
    testing::internal::CaptureStdout();
    // The first window must be loaded before wrdpntr is set to its start, and a leading tag is
    // passed before the first search, so that bytes inside it are not taken for headers.
    if (r.fillBuffer(0) != 0) {
        r.wrdpntr = r.buffer;
        r.skipID3v2();
        if (r.frameSearch(1) != 0) {
            r.LayerSet = 1;
            do {
                // curframe points into the window, so it is turned into a file offset that can be
                // compared with the positions the case laid out.
                w.offsets.push_back(r.windowFileOffset(r.curframe));
                // The next search starts just past this frame: after one of 417 bytes at offset
                // 417, it starts at 834.
                r.wrdpntr = r.curframe + r.frameLength(r.curframe);
            } while (r.frameSearch(0) != 0);
        }
    }
    w.out = testing::internal::GetCapturedStdout();
    w.badLayer = r.BadLayer;
    w.freeBroken = r.freeStreamBroken;
    w.freeRefused = r.freeStreamRefused;
    std::fclose(f);
    return w;
}

// n offsets at equal distance: run(10, 417, 3) gives 10, 427, 844.
std::vector<uint32_t> run(uint32_t start, uint32_t step, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(start + step * static_cast<uint32_t>(i));
    return v;
}

// One made-up stream and what the walk must report for it. Empty frames means that no frame may be
// found. message is the text after the path; when it is empty, nothing may be printed and BadLayer
// must stay 0.
struct Case {
    const char* name = "";
    Bytes bytes;
    std::vector<uint32_t> frames;
    bool reckless = false;
    const char* message = "";
    uint32_t audioEnd = NO_AUDIO_END;
    int freeBroken = 0;   // a free-format stream ends short of the end of the audio
    int freeRefused = 0;  // the first frames of a free-format stream cannot be walked exactly
};

std::vector<Case> cases() {
    std::vector<Case> cs;
    {
        Case c;
        c.name = "frame_lengths_by_rate";
        // 144 * 128000 / 44100 is 417.9, cut to 417; the padded frame has 418, so the last one
        // starts at 1251 + 418 = 1669.
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        addFrame(c.bytes, M1L3, K128_44 | PAD, 418);
        addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = {0, 417, 834, 1251, 1669};
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "mpeg1_320k_32khz";
        // 144 * 320000 / 32000 = 1440 bytes.
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K320_32, 1440);
        c.frames = run(0, 1440, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "mpeg25_8k_8khz_mono";
        // The lower versions have half the samples in a Layer III frame, hence 72 * 8000 / 8000 =
        // 72 bytes.
        for (int i = 0; i < 4; ++i) addFrame(c.bytes, M25L3, K8, 72, 0xC0);
        c.frames = run(0, 72, 4);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "id3_with_version_ff_is_no_tag";
        c.bytes = {'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = run(10, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "id3v2_skipped_once";
        c.bytes = {'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0};  // 128 bytes of tag
        c.bytes.resize(10 + 128, 0xFF);                   // sync-like bytes inside the tag
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        // Tag sizes hold seven bits a byte, so 1, 0 means 128; with the ten header bytes the audio
        // starts at 138.
        c.frames = run(138, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "id3v2_past_the_end";
        // The largest size the field can hold, 268435455, points far past the end, so the real
        // frames behind the header must not be reported.
        c.bytes = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "later_rate_change_ends_the_stream";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_48, 384);
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M2L3, K8, 26);
        c.frames = run(0, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "stray_layer2_header_skipped";
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        // Only four bytes long, so the next Layer III frame starts at 834 + 4 = 838.
        addFrame(c.bytes, M1L2, K128_44, 4);
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = {0, 417, 838, 1255};
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "layer2_file_rejected";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L2, K128_44, 417);
        c.message = " is an MPEG Layer II file, not a layer III file\n";
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "layer1_file_rejected";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L1, K128_44, 417);
        c.message = " is an MPEG Layer I file, not a layer III file\n";
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "layer2_skipped_when_reckless";
        addFrame(c.bytes, M1L2, K128_44, 100);
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        // Without reckless such a start rejects the file; here the 100 bytes are passed over and
        // no message is expected.
        c.frames = run(100, 417, 2);
        c.reckless = true;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_length_from_the_next_header";
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        addFrame(c.bytes, M1L3, FREE_44 | PAD, 418);
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        // The distance between the first two headers gives 417; the padded frame adds one byte, so
        // the frame after it starts at 834 + 418 = 1252.
        c.frames = {0, 417, 834, 1252, 1669};
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_false_header_inside_a_frame";
        for (int i = 0; i < 12; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        // Offsets 200, 507 and 1256 lie inside the first, second and fourth frames. The bytes
        // there match a real header in full, so only the steady distance of 417 tells them apart.
        for (size_t at : {size_t(200), size_t(417 + 90), size_t(3 * 417 + 5)}) {
            c.bytes[at] = 0xFF, c.bytes[at + 1] = M1L3, c.bytes[at + 2] = FREE_44;
        }
        c.frames = run(0, 417, 12);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_stops_where_frames_stop_following";
        for (int i = 0; i < 10; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        // The gap starts at 4170, where the eleventh header was due. The ten frames after it are
        // not picked up again, and the stream counts as broken.
        c.bytes.resize(c.bytes.size() + 300, 0);
        for (int i = 0; i < 10; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        c.frames = run(0, 417, 10);
        c.freeBroken = 1;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_other_rate_ends_the_stream";
        for (int i = 0; i < 10; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = run(0, 417, 10);
        c.freeBroken = 1;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_cut_last_frame_dropped";
        for (int i = 0; i < 4; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        // Leaves 1568 bytes, while the frame at 1251 needs 1668. A cut at the very end drops that
        // frame but does not count as a broken stream.
        c.bytes.resize(c.bytes.size() - 100);
        c.frames = run(0, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_stops_where_the_audio_ends";
        for (int i = 0; i < 4; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        addFrame(c.bytes, M1L3, FREE_44, 417);  // a false one inside the tags
        c.frames = run(0, 417, 4);
        // Equals 1668, exactly where the false frame starts. It would follow at the right
        // distance, so only this limit keeps it out.
        c.audioEnd = 4 * 417;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_one_frame_has_no_length";
        // With no second header there is no distance to measure; the frame is dropped without
        // setting either flag.
        addFrame(c.bytes, M1L3, FREE_44, 417);
        cs.push_back(c);
    }
    {
        // A false header with a bitrate inside the audio is not taken instead.
        Case c;
        c.name = "free_format_frames_longer_than_the_decoder_holds";
        // One byte over the limit, so the stream is refused as a whole and no frame is reported.
        for (int i = 0; i < 12; ++i) addFrame(c.bytes, M1L3, FREE_44, MAX_FREE_FRAME_BYTES + 1);
        c.bytes[100] = 0xFF, c.bytes[101] = M1L3, c.bytes[102] = K128_44;
        c.freeRefused = 1;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_first_frames_not_following_gives_up";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        // The third frame ends at 1251 but the next header is at 1301. The break comes so early
        // that nothing is reported, not even the later steady run or the frames with a bitrate.
        c.bytes.resize(c.bytes.size() + 50, 0);
        for (int i = 0; i < 12; ++i) addFrame(c.bytes, M1L3, FREE_44, 417);
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.freeRefused = 1;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_lookalike_before_a_stream_skipped";
        // A lone free-format header with no partner at a steady distance is passed over, unlike a
        // refused stream, and the real frames are found from offset 6.
        c.bytes = {0xFF, M1L3, FREE_44, 0x00, 0x11, 0x22};
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = run(6, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "free_format_header_inside_a_stream_with_bitrates_skipped";
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        addFrame(c.bytes, M1L3, FREE_44, 417);
        for (int i = 0; i < 2; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        // The free-format frame at 834 is missing from the list: once frames with a bitrate are
        // being followed, the search goes on to 1251.
        c.frames = {0, 417, 1251, 1668};
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "cut_last_frame_dropped";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.bytes.resize(c.bytes.size() - 100);
        c.frames = run(0, 417, 2);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "header_in_the_last_bytes_of_the_window";
        // Puts the first two header bytes at the end of one window and the other two in the next,
        // so the header is found only if the refill keeps the bytes not yet used.
        c.bytes.assign(BUFFERSIZE - 2, 0);
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = run(BUFFERSIZE - 2, 417, 3);
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "frames_stop_where_the_audio_ends";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        const Bytes tag = {'T', 'A', 'G', 0xFF, 0xFB, 0x90, 0x00};  // a false header in a tag
        c.bytes.insert(c.bytes.end(), tag.begin(), tag.end());
        // The false header at 1254 has room for its full 417 bytes, so it is not ruled out by the
        // end of the file but by audioEnd alone.
        c.bytes.resize(c.bytes.size() + 500, 0);
        c.frames = run(0, 417, 3);
        c.audioEnd = 3 * 417;
        cs.push_back(c);
    }
    {
        Case c;
        c.name = "frame_running_into_the_tags_is_no_frame";
        for (int i = 0; i < 3; ++i) addFrame(c.bytes, M1L3, K128_44, 417);
        c.frames = run(0, 417, 2);
        // The third frame covers 834 to 1250 and the audio ends before byte 1250, so one missing
        // byte is enough to drop it.
        c.audioEnd = 3 * 417 - 1;
        cs.push_back(c);
    }
    return cs;
}

TEST(FrameSearch, FindsExactlyTheFramesOfMadeUpStreams) {
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mp3");
        ASSERT_TRUE(writeFileBytes(path, c.bytes));
        const Walk w = walk(path, c.reckless, c.audioEnd);
        EXPECT_EQ(w.offsets, c.frames);
        EXPECT_EQ(w.out, *c.message ? path + c.message : "");
        EXPECT_EQ(w.badLayer, *c.message ? 1 : 0);
        EXPECT_EQ(w.freeBroken, c.freeBroken);
        EXPECT_EQ(w.freeRefused, c.freeRefused);
    }
}

TEST(PassError, JoinsItsPiecesAndClearsTheSuccessFlag) {
    struct P {
        int n;
        const char* expected;
    };
    // All three pieces are passed each time and the count decides how many are printed. With 0
    // nothing is printed, yet the success flag must still be cleared.
    for (const P& p : {P{0, ""}, P{1, "a"}, P{3, "abc"}}) {
        resetRunSettings();
        testing::internal::CaptureStdout();
        passError(1, p.n, "a", "b", "c");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), p.expected);
        EXPECT_EQ(runStatus.gSuccess, 0);
    }
}

}  // namespace
