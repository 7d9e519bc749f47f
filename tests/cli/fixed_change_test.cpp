// The fixed changes -g and -l end to end: notices, audio bytes, and the
// record stored in the APE tag as another program reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace {

// Fifty-one blanks and a carriage return overwrite a progress line and put the cursor back at its
// start. Tests of runs without -q expect it in the error output after the notice of a file that
// was worked on.
const std::string kErase = std::string(51, ' ') + "\r";

// Each test gets its own directory with a fresh, untagged MP3, runs the program there, and
// compares the result with orig. Audio is checked through audio() and the stored record through
// readApeItems, so that a failure shows which of the two went wrong.
class FixedChange : public testing::Test {
protected:
    void SetUp() override {
        Mp3Spec s;
        // Plain stereo is needed by the -l tests: a single channel is refused for joint stereo, as
        // SingleChannelRefusedForJointStereo shows.
        s.mode = ChannelMode::Stereo;
        s.crc = true;
        s.seconds = 1.0;
        path = makeMp3(dir.path(), "a.mp3", s);
        ASSERT_FALSE(path.empty());
        // Taken before any test writes tags, so orig.size() is also the offset where appended tags
        // begin. audio() and the tag comparisons rely on that.
        orig = readFileBytes(path);
    }
    // The file's first orig.size() bytes: the audio and whatever preceded it.
    std::vector<unsigned char> audio() const {
        auto b = readFileBytes(path);
        // Cuts off tags written behind the audio. The minimum keeps a file that became shorter
        // from being padded with zeros, so it compares unequal by its size.
        b.resize(std::min(b.size(), orig.size()));
        return b;
    }
    RunResult run(std::vector<std::string> args) { return runQuelmor(args, "", dir.path()); }
    TempDir dir;
    std::string path;
    std::vector<unsigned char> orig;
};

TEST_F(FixedChange, BothChannelsStoreTheUndoValues) {
    const RunResult r = run({"-g", "2", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Applying gain change of 2 to a.mp3...\n" + kErase + "\ndone\n");
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 2, 2, false));
    // The undo values are the change to apply to get back, hence -002 for a gain of +2. The info
    // item is computed from orig, so it describes the file before the change.
    EXPECT_EQ(readApeItems(path),
              (ApeItems{{"TAVRICK_UNDO", "-002,-002,N"}, {"TAVRICK_INFO_GAIN", infoGainText(orig)}}));

    // Going back by hand adds +2 to the stored -2. The undo item stays with zeros, while the info
    // gain item is expected to be gone.
    const RunResult back = run({"-q", "-g", "-2", "a.mp3"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.err, "");
    EXPECT_TRUE(audio() == orig);
    EXPECT_EQ(readApeItems(path), (ApeItems{{"TAVRICK_UNDO", "+000,+000,N"}}));
}

// A change shifts the stored values so that they describe the changed file;
// items of other programs stay first.
TEST_F(FixedChange, ShiftsStoredGainsPeaksAndRanges) {
    // Every measured value has a known result for two steps. A step counts as 1.505 dB, so -4.00
    // becomes -7.01 and +1.00 becomes -2.01. Peaks grow by 2^(2/4), so 0.5 becomes 0.707107. The
    // undo goes from +1 to -1.
    ASSERT_TRUE(writeApeItems(path, {{"Artist", "Someone"},
                                     {"REPLAYGAIN_TRACK_GAIN", "-4.000000 dB"},
                                     {"REPLAYGAIN_TRACK_PEAK", "0.500000"},
                                     {"REPLAYGAIN_ALBUM_GAIN", "+1.000000 dB"},
                                     {"REPLAYGAIN_ALBUM_PEAK", "0.250000"},
                                     {"TAVRICK_MINMAX", "000,200"},
                                     {"TAVRICK_ALBUM_MINMAX", "003,250"},
                                     {"TAVRICK_UNDO", "+001,+001,N"}}));
    const RunResult r = run({"-g", "2", "a.mp3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 2, 2, false));
    // The order is part of the comparison. In the ranges 003,250 becomes 005,252, but in 000,200
    // only the maximum moves, since a minimum of 0 stays 0.
    EXPECT_EQ(readApeItems(path), (ApeItems{{"Artist", "Someone"},
                                            {"TAVRICK_MINMAX", "000,202"},
                                            {"TAVRICK_ALBUM_MINMAX", "005,252"},
                                            {"TAVRICK_UNDO", "-001,-001,N"},
                                            {"REPLAYGAIN_TRACK_GAIN", "-7.010000 dB"},
                                            {"REPLAYGAIN_TRACK_PEAK", "0.707107"},
                                            {"REPLAYGAIN_ALBUM_GAIN", "-2.010000 dB"},
                                            {"REPLAYGAIN_ALBUM_PEAK", "0.353553"},
                                            {"TAVRICK_INFO_GAIN", infoGainText(orig)}}));
}

// One channel: only its undo value moves, the measured values stay.
TEST_F(FixedChange, SingleChannelStoresItsOwnUndoValue) {
    ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", "-4.000000 dB"}, {"TAVRICK_MINMAX", "010,200"}}));
    RunResult r = run({"-l", "0", "3", "a.mp3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "Applying gain change of 3 to CHANNEL 0 of a.mp3...\n" + kErase + "\ndone\n");
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 3, 0, false));
    ApeItems items = readApeItems(path);
    EXPECT_EQ(apeValue(items, "TAVRICK_UNDO"), "-003,+000,N");
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_TRACK_GAIN"), "-4.000000 dB");
    EXPECT_EQ(apeValue(items, "TAVRICK_MINMAX"), "010,200");

    r = run({"-q", "-l", "7", "-2", "a.mp3"});  // any channel but 0 is the right one
    EXPECT_EQ(r.status, 0) << r.out;
    // The second change starts from the result of the first, so the expectation is nested the same
    // way: left +3, then right -2. The undo value of the left channel must survive the second run.
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(expectedAfterRecordedChange(orig, 3, 0, false), 0, -2, false));
    EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), "-003,+002,N");
}

TEST_F(FixedChange, SkippingTagsChangesTheAudioOnly) {
    const RunResult r = run({"-s", "s", "-g", "2", "a.mp3"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto now = readFileBytes(path);
    // Compares the whole file, not audio(), so even one byte appended as a tag would fail.
    EXPECT_TRUE(now == expectedAfterChange(orig, 2, 2, false));
    // Starts as true so that the check below passes only if readApeItems itself reports that there
    // is no tag.
    bool found = true;
    readApeItems(path, &found);
    EXPECT_FALSE(found);
}

// With -s s the trailing tags are not read, and still never taken for audio.
TEST_F(FixedChange, SkippingTagsLeavesTrailingTagsAlone) {
    ASSERT_TRUE(appendId3v1(path, "title"));
    // The cover data begins like an MPEG audio frame header, to tempt a frame search that runs on
    // into the tags. The explicit length of 4 keeps the final zero byte, at which a plain C string
    // would end.
    ASSERT_TRUE(writeApeItems(path, {{"Artist", "Someone"}},
                              {{"Cover Art (Front)", std::string("\xFF\xFB\x90\x00", 4) + std::string(500, 'U')}}));
    const auto before = readFileBytes(path);
    const std::vector<unsigned char> tags(before.begin() + orig.size(), before.end());
    // The second round works on the file the first one changed. That does no harm, as only the
    // size and the tag bytes are compared.
    for (const char* mode : {"-t", "-q"}) {
        const RunResult r = run({mode, "-s", "s", "-g", "3", "a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out;
        const auto now = readFileBytes(path);
        // Must be fatal: std::equal below reads as many bytes from now as tags holds, which is in
        // range only if the sizes match.
        ASSERT_EQ(now.size(), before.size());
        EXPECT_TRUE(std::equal(tags.begin(), tags.end(), now.begin() + orig.size())) << mode;
    }
}

// A file that can't be opened does not stop the run: a.mp3 is still changed and gets its undo
// record. The exit status is 1, and the summary naming the failed file takes the place of the done
// line.
TEST_F(FixedChange, NoDoneLineAfterAnEarlierError) {
    const RunResult r = run({"-g", "2", "missing.mp3", "a.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nCan't open missing.mp3 for modifying\n");
    EXPECT_EQ(r.err, "Applying gain change of 2 to missing.mp3...\nApplying gain change of 2 to a.mp3...\n" + kErase +
                         "Summary: 2 files: 0 analysed, 0 up to date (stored results reused), 1 changed, "
                         "0 not audio (passed over), 1 failed\nFailed: missing.mp3\n");
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 2, 2, false));
    EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), "-002,-002,N");
}

TEST_F(FixedChange, TempFileKeptTimesAndWrapEndToEnd) {
    // Access time first, then modification time. The two differ, so a mix-up of them would show in
    // the check of st_mtim.
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const RunResult r = run({"-t", "-p", "-w", "-q", "-g", "-3", "a.mp3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, -3, -3, true));
    // The last letter records the wrap mode: W for a change made with -w, N in the tests without
    // it.
    EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), "+003,+003,W");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The modification time is kept; the access time is the one after the
    // run's own reading of the tags (relatime moves it on at that read).
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    // The file written for -t must not be left behind in the directory.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3"}));
}

// Undo values beyond four characters cannot be stored: such a change is
// refused before anything is written.
TEST_F(FixedChange, RefusesChangesWhoseUndoWouldNotFit) {
    struct Case {
        const char* stored;  // TAVRICK_UNDO before, or "" for none
        std::vector<std::string> args;
        bool refused;
        const char* undoAfter;
    };
    // Values on both sides of the limit. -998 less 2 gives -1000 and is refused; -999 gives an
    // undo of exactly +999 and passes, as does +990 plus 9 on the left channel alone.
    const Case cases[] = {
        {"-998,-998,N", {"-g", "2"}, true, "-998,-998,N"},
        {"", {"-g", "1000"}, true, ""},
        {"", {"-l", "1", "-1000"}, true, ""},
        {"", {"-g", "-999"}, false, "+999,+999,N"},
        {"+990,+000,N", {"-l", "0", "-9"}, false, "+999,+000,N"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " " + c.args[1]);
        // Puts the untagged file back, so that no case sees the audio or the undo values of the
        // one before.
        ASSERT_TRUE(writeFileBytes(path, orig));
        if (*c.stored) {
            ASSERT_TRUE(writeApeItems(path, {{"TAVRICK_UNDO", c.stored}}));
        }
        const auto before = readFileBytes(path);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("a.mp3");
        const RunResult r = run(args);
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find("outside -999..+999"), std::string::npos) << r.out;
            // Covers audio and tag together, which is why undoAfter is not looked at for refused
            // cases.
            EXPECT_TRUE(readFileBytes(path) == before);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), c.undoAfter);
        }
    }
}

TEST_F(FixedChange, SingleChannelRefusedForJointStereo) {
    Mp3Spec s;
    s.mode = ChannelMode::JointStereo;
    s.seconds = 1.0;
    const std::string j = makeMp3(dir.path(), "j.mp3", s);
    const auto before = readFileBytes(j);
    const RunResult r = run({"-q", "-l", "1", "2", "j.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "j.mp3: Can't adjust single channel for mono or joint stereo");
    auto now = readFileBytes(j);
    // Limits the comparison to the original length, so it is about the bytes that were there
    // before the run.
    now.resize(before.size());
    EXPECT_TRUE(now == before);
}

// No file is named in these runs: the header alone is printed and the status is 0. Both of the
// last two cases give -u, but the undo columns are expected only for -u -o, and the album columns
// for -o -s c -u.
TEST(HeaderRows, DatabaseFormatPrintsTheHeaderFirst) {
    struct Case {
        std::vector<std::string> args;
        const char* header;
    };
    const Case cases[] = {
        {{"-o"}, "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n"},
        {{"-o", "-g", "1"}, "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n"},
        {{"-o", "-s", "c", "-u"},
         "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\tAlbum gain\tAlbum dB gain\t"
         "Album Max Amplitude\tAlbum Max global_gain\tAlbum Min global_gain\n"},
        {{"-u", "-o"}, "File\tleft global_gain change\tright global_gain change\n"},
    };
    for (const Case& c : cases) {
        // The number of arguments is different in each case, so it is enough to tell which one
        // failed.
        SCOPED_TRACE(c.args.size());
        const RunResult r = runQuelmor(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.header);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
