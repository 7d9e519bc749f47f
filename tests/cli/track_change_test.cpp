// The Track change (-r) with -k, -c and the clipping question, the
// stored-result modes (-s c, -s d, -s s, -s r) and undo (-u), end to end.
#include <gtest/gtest.h>

#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

// Drives the command line program in a temporary folder and compares its exit status, its messages
// and the bytes of the files with what a Track change, a stored-result mode or an undo should
// leave. The fixture makes a short MP3 for each test and keeps its untagged bytes, the reference
// for the audio checks. A test either lets the program measure the file or plants a stored gain
// and peak first, which fixes the number of steps. One step scales the amplitude by 2^(1/4), about
// 1.505 dB, and a gain is rounded to the nearest step.
class TrackChange : public testing::Test {
protected:
    void SetUp() override {
        path = shortMp3(dir, "a.mp3");
        ASSERT_FALSE(path.empty());
        orig = readFileBytes(path);
    }
    // The program starts inside the temporary folder, so file names need no path and the expected
    // messages can hold the bare "a.mp3".
    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        return runQuelmor(args, input, dir.path());
    }
    // The tag lies behind the MP3 frames, so the first orig.size() bytes are the audio with or
    // without one. A rewritten tag does not show here; compare the whole file for that.
    std::vector<unsigned char> audio() const { return head(path, orig.size()); }
    // A stored gain and peak without a range: only the frame headers are
    // read, the peak is the stored one, and the record turns dirty.
    void storeGainAndPeak(double gain, double peak) {
        // Putting the untagged bytes back first drops the tag and the gain change of an earlier
        // round, so each case of a loop starts from the same file. A failed assertion leaves only
        // this helper, not the calling test.
        ASSERT_TRUE(writeFileBytes(path, orig));
        ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", gainText(gain)},
                                         {"REPLAYGAIN_TRACK_PEAK", numText(peak)}}));
    }
    TempDir dir;
    std::string path;
    std::vector<unsigned char> orig;
};

// Each file gets its own change; measured again, it needs none, and one
// undo restores every audio byte.
TEST_F(TrackChange, ApplyMeasureAgainAndUndo) {
    ASSERT_FALSE(shortMp3(dir, "quiet.mp3", 0.04).empty());
    const auto quietOrig = readFileBytes(dir.file("quiet.mp3"));
    // With -s s no tag is read or written, so this run yields the expected steps and leaves both
    // files as they were for the real change.
    const RunResult before = run({"-o", "-q", "-s", "s", "a.mp3", "quiet.mp3"});
    const int na = rowFor(before.out, "a.mp3").steps, nq = rowFor(before.out, "quiet.mp3").steps;
    // A file that needs 0 steps gets another message and no undo values, so everything below
    // relies on a real change for both files.
    ASSERT_NE(na, 0);
    ASSERT_GT(nq, 0);

    const RunResult r = run({"-r", "a.mp3", "quiet.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.mp3\nApplying mp3 gain change of " + std::to_string(na) + " to a.mp3...\n" +
                         "quiet.mp3\nApplying mp3 gain change of " + std::to_string(nq) + " to quiet.mp3...\n");
    // Standard error is compared whole: each file clears its analysis line and then its write line
    // before the next file follows, and the summary comes last. A run on one file prints no
    // summary.
    EXPECT_EQ(r.err, kClearAnalysis + kClearWrite + kClearAnalysis + kClearWrite +
                         summaryText(2, 2, 0, 2, 0));
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, na, na, false));
    EXPECT_TRUE(head(dir.file("quiet.mp3"), quietOrig.size()) == expectedAfterRecordedChange(quietOrig, nq, nq, false));
    char undoText[32];
    // The undo values are the change with its sign reversed, one per channel. The width of 4
    // includes the sign, so a change of -3 is stored as "+003,+003,N".
    std::snprintf(undoText, sizeof undoText, "%+04d,%+04d,N", -na, -na);
    EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), undoText);

    // -s r measures the changed audio instead of trusting the stored figures. It also keeps the
    // undo values, which the -u run below depends on.
    const RunResult again = run({"-o", "-q", "-s", "r", "a.mp3", "quiet.mp3"});
    EXPECT_EQ(rowFor(again.out, "a.mp3").steps, 0);
    EXPECT_EQ(rowFor(again.out, "quiet.mp3").steps, 0);

    const RunResult undo = run({"-u", "a.mp3", "quiet.mp3"});
    EXPECT_EQ(undo.status, 0);
    EXPECT_EQ(undo.out, "");
    const std::string ua = std::to_string(-na), uq = std::to_string(-nq);
    EXPECT_EQ(undo.err, "Undoing tavrick changes (" + ua + "," + ua + ") to a.mp3...\n" + kClearWrite +
                            "Undoing tavrick changes (" + uq + "," + uq + ") to quiet.mp3...\n" + kClearWrite +
                            summaryText(2, 0, 0, 2, 0));
    EXPECT_TRUE(audio() == orig);
    EXPECT_TRUE(head(dir.file("quiet.mp3"), quietOrig.size()) == quietOrig);
    const RunResult none = run({"-u", "a.mp3", "quiet.mp3"});
    EXPECT_EQ(none.err, "No changes to undo in a.mp3\nNo changes to undo in quiet.mp3\n" + summaryText(2, 0, 0, 0, 0));
}

// The clipping question: answers from standard input.
TEST_F(TrackChange, ClippingQuestion) {
    const std::string prompt = "Make change? [y/n]:";
    const std::string warn = "\nWARNING: a.mp3 may clip with mp3 gain change 4\n";
    // The question is asked once for each character read until a y or n of either case arrives.
    // "x\nN" therefore asks three times: for the x, for the line end and for the N. When the input
    // ends without an answer, that counts as no.
    struct Case {
        const char* input;
        int prompts;
        bool changed;
    } cases[] = {{"y", 1, true}, {"Y\n", 1, true}, {"n", 1, false}, {"", 1, false}, {"x\nN", 3, false},
                 {"\ny", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        storeGainAndPeak(6.03, 0.8);  // 4 steps: 0.8 x 2 clips
        const RunResult t = run({"-r", "a.mp3"}, c.input);
        EXPECT_EQ(t.status, 0);
        std::string expectedErr = kClearAnalysis + warn;
        for (int k = 0; k < c.prompts; ++k) expectedErr += prompt;
        if (c.changed) expectedErr += kClearWrite;
        EXPECT_EQ(t.err, expectedErr);
        if (c.changed) {
            EXPECT_EQ(t.out, "a.mp3\nApplying mp3 gain change of 4 to a.mp3...\n");
            EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 4, 4, false));
        } else {
            EXPECT_TRUE(audio() == orig);
        }
    }
    // Refused, a record that the analysis changed is still written.
    storeGainAndPeak(6.03, 0.8);
    // The planted record has no range of global gain. The analysis adds it, so the tag is written
    // although the audio stays, and there must be no undo value because nothing was changed.
    const RunResult r = run({"-r", "a.mp3"}, "n");
    EXPECT_EQ(r.out, "a.mp3\nWriting tag information for a.mp3\n");
    EXPECT_FALSE(apeValue(readApeItems(path), "TAVRICK_MINMAX").empty());
    EXPECT_EQ(apeValue(readApeItems(path), "TAVRICK_UNDO"), "");
}

// The line end left after the first answer is read by the second question.
TEST_F(TrackChange, LeftoverLineEndAsksAgain) {
    ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", "+6.030000 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.800000"}}));
    ASSERT_TRUE(writeFileBytes(dir.file("b.mp3"), readFileBytes(path)));
    const RunResult r = run({"-r", "a.mp3", "b.mp3"}, "y\nn\n");
    EXPECT_EQ(r.status, 0);
    const std::string prompt = "Make change? [y/n]:";
    // b.mp3 prompts twice, for the line end and for the n. Only a.mp3 is changed, so the fourth
    // figure of the summary is 1 and not 2.
    EXPECT_EQ(r.err, kClearAnalysis + "\nWARNING: a.mp3 may clip with mp3 gain change 4\n" + prompt + kClearWrite +
                         kClearAnalysis + "\nWARNING: b.mp3 may clip with mp3 gain change 4\n" + prompt + prompt +
                         summaryText(2, 2, 0, 1, 0));
    EXPECT_EQ(r.out, "a.mp3\nApplying mp3 gain change of 4 to a.mp3...\n"
                     "b.mp3\nWriting tag information for b.mp3\n");
    EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, 4, 4, false));
    EXPECT_TRUE(head(dir.file("b.mp3"), orig.size()) == orig);
}

// -k lowers the change to what the peak allows; -c applies it unasked.
TEST_F(TrackChange, AutoClipAndIgnoredWarning) {
    // -k takes the largest change that keeps peak x 2^(steps/4) within 1. A peak of 20000/32768,
    // about 0.61, reaches 0.86 at 2 steps but 1.03 at 3, so 4 becomes 2. A peak of 1.2 is still
    // 1.009 at -1 and drops to 0.85 at -2. With -m -1 the 4 steps become 3 before the check, and
    // 0.5 then reaches only 0.84, so nothing is lowered.
    struct Case {
        std::vector<std::string> options;
        double gain, peak;
        std::string out;
        int applied;
    } cases[] = {
        {{"-k"}, 6.03, 20000.0 / 32768, "Applying auto-clipped mp3 gain change of 2 to a.mp3\n(Original suggested gain was 4)\n"
                                        "Applying mp3 gain change of 2 to a.mp3...\n", 2},
        // A peak that already clips: the increase becomes a decrease.
        {{"-k"}, 1.6, 1.2, "Applying auto-clipped mp3 gain change of -2 to a.mp3\n(Original suggested gain was 1)\n"
                           "Applying mp3 gain change of -2 to a.mp3...\n", -2},
        // Lowered to nothing: not even the record is written.
        {{"-k"}, 3.0, 0.95, "Applying auto-clipped mp3 gain change of 0 to a.mp3\n(Original suggested gain was 2)\n"
                            "Applying mp3 gain change of 0 to a.mp3...\n", 0},
        {{"-k"}, -3.0, 0.95, "Applying mp3 gain change of -2 to a.mp3...\n", -2},
        {{"-c"}, 6.03, 0.8, "Applying mp3 gain change of 4 to a.mp3...\n", 4},
        {{"-k", "-m", "-1"}, 6.03, 0.5, "Applying mp3 gain change of 3 to a.mp3...\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        storeGainAndPeak(c.gain, c.peak);
        // Taken with the planted tag in place, because the case that applies 0 must compare the
        // tag as well as the audio.
        const auto tagged = readFileBytes(path);
        std::vector<std::string> args = {"-r"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("a.mp3");
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "a.mp3\n" + c.out);
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
        if (c.applied == 0) {
            EXPECT_TRUE(readFileBytes(path) == tagged);
        } else {
            EXPECT_TRUE(audio() == expectedAfterRecordedChange(orig, c.applied, c.applied, false));
        }
    }
}

// No change needed: only a record that changed is written.
TEST_F(TrackChange, NothingToChange) {
    storeGainAndPeak(0.5, 0.5);
    RunResult r = run({"-r", "a.mp3"});
    EXPECT_EQ(r.out, "a.mp3\nNo changes to a.mp3 are necessary\n"
                     "...but tag needs update: Writing tag information for a.mp3\n");
    const auto tagged = readFileBytes(path);
    // The first run completed the record with the range of global gain, so this one has nothing
    // new to store and clears only the analysis line.
    r = run({"-r", "a.mp3"});
    EXPECT_EQ(r.out, "a.mp3\nNo changes to a.mp3 are necessary\n");
    EXPECT_EQ(r.err, kClearAnalysis);
    EXPECT_TRUE(readFileBytes(path) == tagged);
    EXPECT_TRUE(audio() == orig);
}

// With -o the row comes first and the change's messages follow it; a Track
// run prints no album row.
TEST_F(TrackChange, RowsThenMessages) {
    // -3.2 dB is 2.13 steps down, rounded to -2. The row shows the peak on the 16-bit scale: 0.5 x
    // 32768 = 16384.
    storeGainAndPeak(-3.2, 0.5);
    const RunResult r = run({"-o", "-r", "a.mp3"});
    const auto all = lines(r.out);
    // The three lines are the header, the row and the message. With -o the file's name is not
    // printed above its messages.
    ASSERT_EQ(all.size(), 3u) << r.out;
    EXPECT_EQ(all[1].rfind("a.mp3\t-2\t-3.200000\t16384.000000\t", 0), 0u);
    EXPECT_EQ(all[2], "Applying mp3 gain change of -2 to a.mp3...");
}

// -s s: measured in full, changed, no record read or written.
TEST_F(TrackChange, SkipStoredResults) {
    ASSERT_TRUE(writeApeItems(path, {{"REPLAYGAIN_TRACK_GAIN", "+9.000000 dB"}}));
    const auto tagged = readFileBytes(path);
    const auto tagBytes = std::vector<unsigned char>(tagged.begin() + static_cast<long>(orig.size()), tagged.end());
    const int n = rowFor(run({"-o", "-q", "-s", "s", "a.mp3"}).out, "a.mp3").steps;
    // The planted +9 dB stands for 6 steps. If the measurement gave 6 too, the message could not
    // show which of the two was used.
    ASSERT_NE(n, 6);
    const RunResult r = run({"-s", "s", "-r", "a.mp3"});
    EXPECT_EQ(r.out, "a.mp3\nApplying mp3 gain change of " + std::to_string(n) + " to a.mp3...\n");
    const auto after = readFileBytes(path);
    EXPECT_TRUE(audio() == expectedAfterChange(orig, n, n, false));
    EXPECT_TRUE(std::vector<unsigned char>(after.begin() + static_cast<long>(orig.size()), after.end()) == tagBytes);
}

// -s c shows the record alone, for people and as rows.
TEST_F(TrackChange, CheckStoredResults) {
    // The expected text follows from these figures: 3 dB is 2 steps, 0.9 x 2^(2/4) is 1.27 and so
    // brings the clipping warning, and 0.9 x 32768 is 29491.2. The album's -0.76 dB is 0.505 of a
    // step and rounds to -1.
    ASSERT_TRUE(writeApeItems(path, albumItems({.trackGain = 3.0, .trackPeak = 0.9, .minGain = 100, .maxGain = 200},
                                               -0.76, 0.95, 90, 210)));
    ASSERT_TRUE(writeFileBytes(dir.file("b.mp3"), orig));
    // -3.77 dB is 2.505 steps and rounds to -3. With no peak or range stored, their lines are left
    // out, and the row form shows NA.
    ASSERT_TRUE(writeApeItems(dir.file("b.mp3"), {{"REPLAYGAIN_TRACK_GAIN", "-3.770000 dB"}}));
    const auto before = readFileBytes(path);
    RunResult r = run({"-s", "c", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summaryText(2, 0, 0, 0, 0, {}, 2));
    EXPECT_EQ(r.out,
              "a.mp3\n"
              "Recommended \"Track\" dB change: 3.000000\n"
              "Recommended \"Track\" mp3 gain change: 2\n"
              "WARNING: some clipping may occur with this gain change!\n"
              "Max PCM sample at current gain: 29491.200000\n"
              "Max mp3 global gain field: 200\n"
              "Min mp3 global gain field: 100\n"
              "Recommended \"Album\" dB change: -0.760000\n"
              "Recommended \"Album\" mp3 gain change: -1\n"
              "Max Album PCM sample at current gain: 31129.600000\n"
              "Max Album mp3 global gain field: 210\n"
              "Min Album mp3 global gain field: 90\n"
              "\n"
              "b.mp3\n"
              "Recommended \"Track\" dB change: -3.770000\n"
              "Recommended \"Track\" mp3 gain change: -3\n"
              "\n");
    // -d and -m do not move stored figures: a.mp3 still shows 2 steps and 3 dB. c.mp3 was not
    // created in this test, yet it gets a row of NA.
    r = run({"-s", "c", "-o", "-d", "5", "-m", "3", "a.mp3", "b.mp3", "c.mp3"});
    EXPECT_EQ(r.out,
              "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\tAlbum gain\t"
              "Album dB gain\tAlbum Max Amplitude\tAlbum Max global_gain\tAlbum Min global_gain\n"
              "a.mp3\t2\t3.000000\t29491.200000\t200\t100\t-1\t-0.760000\t31129.600000\t210\t90\n"
              "b.mp3\t-3\t-3.770000\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\n"
              "c.mp3\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\tNA\n");
    EXPECT_TRUE(readFileBytes(path) == before);
}

// -s d takes the gain items out and keeps the others; -s r measures anew
// and keeps the undo information.
TEST_F(TrackChange, DeleteAndRecalculate) {
    ApeItems items = albumItems({}, -1.0, 0.6, 90, 210);
    items.push_back({"TAVRICK_UNDO", "+002,+002,N"});
    items.push_back({"Artist", "Someone"});
    ASSERT_TRUE(writeApeItems(path, items));

    RunResult r = run({"-s", "r", "-o", "-q", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    const Row fresh = rowFor(r.out, "a.mp3");
    EXPECT_NE(fresh.dB, -3.76);
    ApeItems after = readApeItems(path);
    // atof stops at the " dB" behind the number. The row and the tag must give the same figure, so
    // no tolerance is allowed.
    EXPECT_EQ(std::atof(apeValue(after, "REPLAYGAIN_TRACK_GAIN").c_str()), fresh.dB);
    EXPECT_EQ(apeValue(after, "TAVRICK_UNDO"), "+002,+002,N");
    EXPECT_EQ(apeValue(after, "Artist"), "Someone");
    EXPECT_EQ(apeValue(after, "REPLAYGAIN_ALBUM_GAIN"), "");  // one file: no album values

    // Unlike -s r, this mode removes the undo values too, so an earlier change can no longer be
    // taken back from the tag.
    r = run({"-s", "d", "a.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readApeItems(path), (ApeItems{{"Artist", "Someone"}}));
    EXPECT_TRUE(audio() == orig);
}

// Undo rows, undo of one-channel changes, and files without undo values.
TEST_F(TrackChange, UndoRowsAndChannels) {
    ASSERT_TRUE(writeFileBytes(dir.file("b.mp3"), orig));
    Mp3Spec stereo;
    // -l works on stereo files but not on joint stereo, so this file asks for plain stereo.
    stereo.mode = ChannelMode::Stereo;
    stereo.seconds = 0.5;
    const std::string c = makeMp3(dir.path(), "c.mp3", stereo);
    ASSERT_FALSE(c.empty());
    const auto cOrig = readFileBytes(c);
    ASSERT_EQ(run({"-q", "-g", "-3", "a.mp3"}).status, 0);
    // The two one-channel changes add up in one undo record: right +2, then left -1. A single -u
    // reverses both, hence 1 and -2 in the row of c.mp3.
    ASSERT_EQ(run({"-q", "-l", "1", "2", "c.mp3"}).status, 0);
    ASSERT_EQ(run({"-q", "-l", "0", "-1", "c.mp3"}).status, 0);

    RunResult r = run({"-u", "-o", "a.mp3", "b.mp3", "c.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "File\tleft global_gain change\tright global_gain change\n"
                     "a.mp3\t3\t3\nb.mp3\t0\t0\nc.mp3\t1\t-2\n");
    EXPECT_TRUE(audio() == orig);
    EXPECT_TRUE(head(c, cOrig.size()) == cOrig);
    // Undo sets the values to zero and keeps the item. That is why a second undo reports no
    // changes, while b.mp3, which never had the item, reports no undo information.
    EXPECT_EQ(apeValue(readApeItems(c), "TAVRICK_UNDO"), "+000,+000,N");

    r = run({"-u", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No changes to undo in a.mp3\nNo undo information in b.mp3\n" + summaryText(2, 0, 0, 0, 0));
    EXPECT_EQ(run({"-u", "-q", "a.mp3", "b.mp3"}).err, "");
}

}  // namespace
