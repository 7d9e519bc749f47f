// The album steps end to end: when stored album values are trusted, the
// album result stored in every record, its report, and the album change
// (-a) with -k, its questions and its 0-step case.
#include <gtest/gtest.h>

#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

class AlbumRun : public testing::Test {
protected:
    void SetUp() override {
        a = shortMp3(dir, "a.mp3", 0.4);
        b = shortMp3(dir, "b.mp3", 0.1);
        ASSERT_FALSE(a.empty() || b.empty());
        aOrig = readFileBytes(a);
        bOrig = readFileBytes(b);
    }
    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        return runQuelmor(args, input, dir.path());
    }
    // Both files carry the same album values beside their own track values.
    void storeAlbum(const Stored& sa, const Stored& sb, double gain, double peak, int lo, int hi) {
        ASSERT_TRUE(writeFileBytes(a, aOrig));
        ASSERT_TRUE(writeFileBytes(b, bOrig));
        ASSERT_TRUE(writeApeItems(a, albumItems(sa, gain, peak, lo, hi)));
        ASSERT_TRUE(writeApeItems(b, albumItems(sb, gain, peak, lo, hi)));
    }
    TempDir dir;
    std::string a, b;
    std::vector<unsigned char> aOrig, bOrig;
};

// One file alone: the album recommendation is its track one, or the album
// gain it carries; no album values are stored.
TEST_F(AlbumRun, OneFileAlone) {
    RunResult r = run({"-q", "a.mp3"});
    const ApeItems items = readApeItems(a);
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_ALBUM_GAIN"), "");
    EXPECT_EQ(apeValue(items, "REPLAYGAIN_ALBUM_PEAK"), "");
    EXPECT_EQ(apeValue(items, "TAVRICK_ALBUM_MINMAX"), "");
    const std::string dB = numText(std::atof(apeValue(items, "REPLAYGAIN_TRACK_GAIN").c_str()));
    EXPECT_NE(r.out.find("Recommended \"Track\" dB change: " + dB + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nRecommended \"Album\" dB change for all files: " + dB + "\n"), std::string::npos);

    ASSERT_TRUE(writeApeItems(a, albumItems({}, -1.0, 0.5, 100, 200)));
    r = run({"-q", "a.mp3"});
    EXPECT_EQ(r.out.substr(r.out.find("\n\n\n") + 3),
              "Recommended \"Album\" dB change for all files: -1.000000\n"
              "Recommended \"Album\" mp3 gain change for all files: -1\n");
}

// Two files tagged in one album run agree, so a second run reads no audio
// (here: garbage) and prints the stored album values; an untagged third
// file makes all three be measured and compared anew.
TEST_F(AlbumRun, TaggedTogetherThenAThirdFile) {
    RunResult first = run({"-q", "-o", "a.mp3", "b.mp3"});
    ASSERT_EQ(first.status, 0);
    const ApeItems ia = readApeItems(a), ib = readApeItems(b);
    for (const char* key : {"REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK", "TAVRICK_ALBUM_MINMAX"}) {
        EXPECT_FALSE(apeValue(ia, key).empty()) << key;
        EXPECT_EQ(apeValue(ia, key), apeValue(ib, key)) << key;
    }
    EXPECT_EQ(apeValue(ia, "REPLAYGAIN_ALBUM_PEAK"), apeValue(ia, "REPLAYGAIN_TRACK_PEAK"));  // a is the louder
    const auto albumRow = rowOf(first.out, "\"Album\"");
    EXPECT_EQ(numText(std::atof(apeValue(ia, "REPLAYGAIN_ALBUM_GAIN").c_str())), albumRow.at(2));

    const auto taggedA = readFileBytes(a), taggedB = readFileBytes(b);
    auto garbage = [](std::vector<unsigned char> bytes, size_t audio) {
        for (size_t k = 0; k < audio; ++k) bytes[k] = static_cast<unsigned char>(k * 13 + 5);
        return bytes;
    };
    ASSERT_TRUE(writeFileBytes(a, garbage(taggedA, aOrig.size())));
    ASSERT_TRUE(writeFileBytes(b, garbage(taggedB, bOrig.size())));
    RunResult again = run({"-q", "-o", "a.mp3", "b.mp3"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(rowOf(again.out, "\"Album\"").at(1), albumRow.at(1));
    EXPECT_EQ(rowOf(again.out, "\"Album\"").at(2), albumRow.at(2));
    EXPECT_EQ(rowOf(again.out, "a.mp3").at(2), rowOf(first.out, "a.mp3").at(2));

    // Back to the real audio, with a's stored track gain made wrong: only a
    // measurement can mend it.
    ApeItems wrongA = ia;
    for (auto& kv : wrongA)
        if (kv.first == "REPLAYGAIN_TRACK_GAIN") kv.second = "+7.000000 dB";
    ASSERT_TRUE(writeFileBytes(a, aOrig));
    ASSERT_TRUE(writeApeItems(a, wrongA));
    ASSERT_TRUE(writeFileBytes(b, taggedB));
    ASSERT_FALSE(shortMp3(dir, "c.mp3", 0.02).empty());
    RunResult three = run({"-q", "-o", "a.mp3", "b.mp3", "c.mp3"});
    EXPECT_EQ(three.status, 0);
    EXPECT_EQ(apeValue(readApeItems(a), "REPLAYGAIN_TRACK_GAIN"), apeValue(ia, "REPLAYGAIN_TRACK_GAIN"));
    const std::string newAlbum = apeValue(readApeItems(a), "REPLAYGAIN_ALBUM_GAIN");
    EXPECT_NE(newAlbum, apeValue(ia, "REPLAYGAIN_ALBUM_GAIN"));  // the quiet third file raises it
    EXPECT_EQ(numText(std::atof(newAlbum.c_str())), rowOf(three.out, "\"Album\"").at(2));
    for (const std::string& f : {b, dir.file("c.mp3")}) {
        const ApeItems it = readApeItems(f);
        EXPECT_EQ(apeValue(it, "REPLAYGAIN_ALBUM_GAIN"), newAlbum) << f;
        EXPECT_EQ(apeValue(it, "REPLAYGAIN_ALBUM_PEAK"), apeValue(ia, "REPLAYGAIN_ALBUM_PEAK")) << f;
    }
}

// -a moves every file by the same steps, so their differences stay.
TEST_F(AlbumRun, AlbumChangeKeepsTheDifferences) {
    const RunResult before = run({"-q", "-o", "-s", "s", "a.mp3", "b.mp3"});
    const int n = parseRow(rowOf(before.out, "\"Album\"")).steps;
    ASSERT_NE(n, 0);
    const RunResult r = run({"-a", "-c", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.status, 0);
    const std::string ns = std::to_string(n);
    EXPECT_EQ(r.out, "a.mp3\nb.mp3\nApplying mp3 gain change of " + ns + " to a.mp3...\nApplying mp3 gain change of " +
                         ns + " to b.mp3...\n");
    EXPECT_TRUE(head(a, aOrig.size()) == expectedAfterRecordedChange(aOrig, n, n, false));
    EXPECT_TRUE(head(b, bOrig.size()) == expectedAfterRecordedChange(bOrig, n, n, false));
    const RunResult after = run({"-q", "-o", "-s", "r", "a.mp3", "b.mp3"});
    for (const char* f : {"a.mp3", "b.mp3"}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(rowFor(after.out, f).dB, rowFor(before.out, f).dB - n * 5 * std::log10(2.0), 0.05);
    }
    EXPECT_EQ(parseRow(rowOf(after.out, "\"Album\"")).steps, 0);
    // The stored album values followed the change.
    EXPECT_EQ(apeValue(readApeItems(a), "REPLAYGAIN_ALBUM_GAIN"), apeValue(readApeItems(b), "REPLAYGAIN_ALBUM_GAIN"));
}

// The album change from stored values: auto-clip to the album peak, the
// 0-step case, and the question for the file that would clip.
TEST_F(AlbumRun, AlbumChangeCases) {
    const Stored sa{.trackGain = 2.0, .trackPeak = 0.9, .minGain = 100, .maxGain = 200};
    const Stored sb{.trackGain = 6.0, .trackPeak = 0.5, .minGain = 110, .maxGain = 190};
    struct Case {
        std::vector<std::string> options;
        double albumGain;
        int lo, hi;  // stored album range; 100..200 is the true one
        std::string input, out;
        int aSteps, bSteps;
    } cases[] = {
        // Album peak 0.9: -k allows 0 steps of the suggested 3; the stale
        // album range is written.
        {{"-k"}, 4.6, 90, 210, "",
         "Applying auto-clipped mp3 gain change of 0 to album\n(Original suggested gain was 3)\n"
         "\nNo changes to a.mp3 are necessary\n...but tag needs update: Writing tag information for a.mp3\n"
         "\nNo changes to b.mp3 are necessary\n...but tag needs update: Writing tag information for b.mp3\n",
         0, 0},
        {{}, 0.3, 100, 200, "", "\nNo changes to a.mp3 are necessary\n\nNo changes to b.mp3 are necessary\n", 0, 0},
        // 2 steps: a would clip and is refused, b is changed.
        {{}, 3.01, 100, 200, "n",
         "Applying mp3 gain change of 2 to b.mp3...\n", 0, 2},
        {{}, 3.01, 100, 200, "y",
         "Applying mp3 gain change of 2 to a.mp3...\nApplying mp3 gain change of 2 to b.mp3...\n", 2, 2},
        {{"-k"}, -3.0, 100, 200, "",
         "Applying mp3 gain change of -2 to a.mp3...\nApplying mp3 gain change of -2 to b.mp3...\n", -2, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        storeAlbum(sa, sb, c.albumGain, 0.9, c.lo, c.hi);
        const auto taggedA = readFileBytes(a), taggedB = readFileBytes(b);
        std::vector<std::string> args = {"-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"a.mp3", "b.mp3"});
        const RunResult r = run(args, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "a.mp3\nb.mp3\n" + c.out);
        const bool asked = r.err.find("WARNING: a.mp3 may clip with mp3 gain change 2\n") != std::string::npos;
        EXPECT_EQ(asked, !c.input.empty());
        if (c.aSteps == 0 && c.lo == 100) {
            EXPECT_TRUE(readFileBytes(a) == taggedA);
        } else {
            EXPECT_TRUE(head(a, aOrig.size()) == expectedAfterRecordedChange(aOrig, c.aSteps, c.aSteps, false));
        }
        if (c.bSteps == 0 && c.lo == 100) {
            EXPECT_TRUE(readFileBytes(b) == taggedB);
        } else {
            EXPECT_TRUE(head(b, bOrig.size()) == expectedAfterRecordedChange(bOrig, c.bSteps, c.bSteps, false));
        }
        if (c.lo == 90) {
            EXPECT_EQ(apeValue(readApeItems(a), "TAVRICK_ALBUM_MINMAX"), "100,200");
        }
    }
}

// -o with -a: the file rows, the album row, then the album change.
TEST_F(AlbumRun, RowsBeforeTheAlbumChange) {
    storeAlbum({}, {.trackGain = -2.0, .trackPeak = 0.25, .minGain = 120, .maxGain = 180}, -3.0, 0.5, 100, 200);
    const RunResult r = run({"-a", "-o", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.out, "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n"
                     "a.mp3\t-2\t-3.760000\t16384.000000\t200\t100\n"
                     "b.mp3\t-1\t-2.000000\t8192.000000\t180\t120\n"
                     "\"Album\"\t-2\t-3.000000\t16384.000000\t200\t100\n"
                     "Applying mp3 gain change of -2 to a.mp3...\n"
                     "Applying mp3 gain change of -2 to b.mp3...\n");
}

// -x stores no album gain; the album figure is the first file's stored one,
// or 0 when -s r makes the album be measured again.
TEST_F(AlbumRun, PeakOnly) {
    storeAlbum({}, {.trackGain = -2.0, .trackPeak = 0.25, .minGain = 120, .maxGain = 180}, -3.0, 0.5, 100, 200);
    RunResult r = run({"-x", "-o", "-q", "a.mp3", "b.mp3"});
    EXPECT_EQ(lines(r.out).back(), "\"Album\"\t-2\t-3.000000\t16384.000000\t200\t100");

    r = run({"-x", "-o", "-q", "-s", "r", "a.mp3", "b.mp3"});
    const Row album = parseRow(rowOf(r.out, "\"Album\""));
    EXPECT_EQ(album.steps, 0);
    EXPECT_EQ(album.dB, 0.0);
    EXPECT_NEAR(album.maxSample / 32768.0, ffmpegPeak(a), 0.01 * ffmpegPeak(a));
    EXPECT_EQ(rowFor(r.out, "b.mp3").dB, 0.0);
    for (const std::string& f : {a, b}) {
        const ApeItems it = readApeItems(f);
        EXPECT_EQ(apeValue(it, "REPLAYGAIN_ALBUM_GAIN"), "") << f;
        EXPECT_EQ(apeValue(it, "REPLAYGAIN_TRACK_GAIN"), "") << f;
        EXPECT_FALSE(apeValue(it, "REPLAYGAIN_ALBUM_PEAK").empty()) << f;
    }
}

// A file that could not be read takes no part in the album.
TEST_F(AlbumRun, UnreadableFileIsLeftOut) {
    const RunResult r = run({"-q", "-o", "missing.mp3", "b.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rowOf(r.out, "\"Album\"").at(3), rowOf(r.out, "b.mp3").at(3));
    EXPECT_NE(r.out.find("Can't open missing.mp3 for reading\n"), std::string::npos);
    // Two files were named, one measured: no album values are stored.
    EXPECT_EQ(apeValue(readApeItems(b), "REPLAYGAIN_ALBUM_GAIN"), "");
}

}  // namespace
