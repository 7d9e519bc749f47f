// The ReplayGain items of AAC files: their exact texts as other programs
// read them, reading back within a run, foreign texts and deletion.
#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "aac_test_util.h"
#include "cli/runtime/settings.h"

using namespace aactest;

namespace {

// Tells what the engine reports as the program does.
StdioReport stdio;

// Each test works on its own copy of a generated M4A in its own temporary folder, so rewriting the
// file leaves the cached original alone. The tests change tags through the engine and check the
// result with separate readers, or the other way round.
class AacTags : public testing::Test {
protected:
    void SetUp() override {
        resetRunSettings();
        M4aSpec s;
        s.tagged = true;
        path = copyOf(cachedM4a(s), dir.file("t.m4a"));
    }

    // The caller must pass the handle to aac_close, which is also the step that writes changed
    // tags to the file. A failed open is only recorded here, so the test goes on with whatever
    // handle came back.
    GainData* open() {
        GainData* gh = nullptr;
        EXPECT_EQ(aac_open(path.c_str(), 0, stdio, &gh), 0);
        EXPECT_NE(gh, nullptr);
        return gh;
    }

    TempDir dir;
    std::string path;
};

TEST_F(AacTags, WrittenTextsAsMutagenAndFfprobeReadThem) {
    // Taken before any change and compared at the end, to show that writing the tags leaves these
    // other properties as they were.
    const std::string basics = mutagenBasics(path);
    GainData* gh = open();
    for (int t = 0; t < num_rg_tags; ++t) {
        // The 7s are markers: a missing item must return 1 and leave the output variables as the
        // caller set them, for both kinds of getter.
        double v = 7;
        int a = 7, b = 7;
        EXPECT_EQ(aac_get_tag_float(gh, rg_tag_e(t), &v), 1);
        EXPECT_EQ(aac_get_tag_int_2(gh, rg_tag_e(t), &a, &b), 1);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(a + b, 14);
    }
    // Values are stored as text with two decimals, so -3.456 becomes "-3.46", and the read below
    // gives -3.46 rather than the number passed in.
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_track_gain, -3.456), 0);
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_album_gain, 0.5), 0);
    // Rounding to two decimals keeps the sign, so this small negative value is expected as
    // "-0.00".
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_track_peak, -0.001), 0);
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_album_peak, 89), 0);
    EXPECT_EQ(aac_set_tag_int_2(gh, replaygain_track_minmax, 100, 210), 0);
    EXPECT_EQ(aac_set_tag_int_2(gh, replaygain_album_minmax, 90, 215), 0);
    EXPECT_EQ(aac_set_tag_int_2(gh, replaygain_undo, -2, 3), 0);
    // Set values are read back from the copy within the run.
    double v = 0;
    EXPECT_EQ(aac_get_tag_float(gh, replaygain_track_gain, &v), 0);
    EXPECT_EQ(v, -3.46);
    int a = 0, b = 0;
    EXPECT_EQ(aac_get_tag_int_2(gh, replaygain_undo, &a, &b), 0);
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 3);
    // Setting again replaces the value.
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_album_gain, -1.25), 0);
    EXPECT_EQ(aac_set_tag_float(gh, replaygain_album_gain, 0.5), 0);
    // The file must be closed before the other programs look at it, because the new values reach
    // the disk only then.
    aac_close(gh);

    const std::map<std::string, std::string> want = {
        {"replaygain_track_gain", "-3.46"},   {"replaygain_album_gain", "0.50"},
        {"replaygain_track_peak", "-0.00"},   {"replaygain_album_peak", "89.00"},
        {"replaygain_track_minmax", "100,210"}, {"replaygain_album_minmax", "90,215"},
        {"replaygain_undo", "-2,3"}};
    const auto probed = probeTags(path);
    for (const auto& [name, text] : want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mutagenItem(path, name), text);  // one value, no terminating zero
        auto it = probed.find(name);
        // This must stop the test when the item is missing, since the next line would otherwise
        // dereference the end iterator.
        ASSERT_NE(it, probed.end());
        EXPECT_EQ(it->second, text);
    }
    EXPECT_EQ(mutagenBasics(path), basics);
}

TEST_F(AacTags, ForeignTextsAreReadAsFarAsTheyScan) {
    // An item that is present but holds no number still returns 0, and the caller's 1.5 stays in
    // place. Return value 1 is kept for a missing item.
    mutagenSet(path, "replaygain_track_gain", "abc");
    // Half a pair is accepted: the 5 goes into the first output and the second keeps its 9.
    mutagenSet(path, "replaygain_undo", "5");
    mutagenSet(path, "replaygain_album_gain", "-6.5 dB");
    mutagenSet(path, "replaygain_track_minmax", "12,200");
    // Taken after the outside edits, which rewrite the file themselves, so that a later difference
    // could only come from opening, reading or closing.
    const auto bytes = bytesOf(path);
    GainData* gh = open();
    double v = 1.5;
    EXPECT_EQ(aac_get_tag_float(gh, replaygain_track_gain, &v), 0);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(aac_get_tag_float(gh, replaygain_album_gain, &v), 0);
    EXPECT_EQ(v, -6.5);
    int a = 9, b = 9;
    EXPECT_EQ(aac_get_tag_int_2(gh, replaygain_undo, &a, &b), 0);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 9);
    // The outputs still hold 5 and 9 from the read before, so 12 and 200 show that a full pair
    // replaces both.
    EXPECT_EQ(aac_get_tag_int_2(gh, replaygain_track_minmax, &a, &b), 0);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 200);
    aac_close(gh);
    EXPECT_EQ(bytesOf(path), bytes) << "reading does not rewrite";
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(AacTags, ClearingRemovesOnlyTheSevenItems) {
    // The undo item makes sure there is something to clear, while the unrelated item must survive.
    mutagenSet(path, "replaygain_undo", "1,1");
    mutagenSet(path, "other_item", "kept");
    const std::string basics = mutagenBasics(path);
    GainData* gh = open();
    EXPECT_EQ(aac_clear_rg_tags(gh), 0);
    EXPECT_TRUE(tempFiles(dir.path()).empty()) << "the changes stay in memory until close";
    int a = 0, b = 0;
    // The cleared item already counts as missing within the run, although the file has not been
    // rewritten yet.
    EXPECT_EQ(aac_get_tag_int_2(gh, replaygain_undo, &a, &b), 1);
    aac_close(gh);
    for (int t = 0; t < num_rg_tags; ++t) EXPECT_EQ(mutagenItem(path, RGTags[t]), "ABSENT") << RGTags[t];
    EXPECT_EQ(mutagenItem(path, "other_item"), "kept");
    EXPECT_EQ(mutagenBasics(path), basics);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

}  // namespace
