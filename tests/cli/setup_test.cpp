// The setup pass: what is read from every file and what must be measured again.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "support/fixtures.h"
#include "support/tags.h"

namespace {

// A complete record: track values, album values and undo. Files that all carry it agree on their
// album, so the tests below make their variants by changing one entry.
const ApeItems kFull = {{"REPLAYGAIN_TRACK_GAIN", "-3.000000 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.600000"},
                        {"TAVRICK_MINMAX", "080,190"},             {"REPLAYGAIN_ALBUM_GAIN", "-2.500000 dB"},
                        {"REPLAYGAIN_ALBUM_PEAK", "0.700000"},     {"TAVRICK_ALBUM_MINMAX", "070,200"},
                        {"TAVRICK_UNDO", "+001,+001,N"}};

// Works on its own copy, so kFull stays whole. A key that is not there changes nothing.
ApeItems without(ApeItems items, const std::string& key) {
    std::erase_if(items, [&](const auto& kv) { return kv.first == key; });
    return items;
}

// Replaces the value of an entry that exists; a missing key is not added.
ApeItems with(ApeItems items, const std::string& key, const std::string& value) {
    for (auto& kv : items)
        if (kv.first == key) kv.second = value;
    return items;
}

// Holds a run together with the storage its pointers need: run.argv points into argv, and argv
// points into words. It is filled in place and must not be copied or moved afterwards, or the
// pointers would still refer to the old object.
struct PreparedRun {
    DriverRun run;
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Parses options + file names and runs the setup pass.
void prepare(PreparedRun& s, std::vector<std::string> options, const std::vector<std::string>& files) {
    s.words = {"quelmor"};
    s.words.insert(s.words.end(), options.begin(), options.end());
    s.words.insert(s.words.end(), files.begin(), files.end());
    // words is complete before its addresses are taken, since a later insert could move the
    // strings. argv is appended to and not cleared, so a PreparedRun serves for one call.
    for (std::string& w : s.words) s.argv.push_back(w.data());
    s.argv.push_back(nullptr);
    resetRunSettings();
    s.run.argc = static_cast<int>(s.words.size());
    s.run.argv = s.argv.data();
    // ASSERT_EQ can only be used in a function that returns void, so the run is handed back
    // through the reference s.
    ASSERT_EQ(static_cast<int>(parseOptions(s.run.argc, s.run.argv, s.run.d)), static_cast<int>(ParseOutcome::Run));
    // With -s r and two files, argc is 5 and fileStart is 3, which leaves 2 files.
    runStatus.totFiles = s.run.argc - s.run.d.fileStart;
    setupFiles(s.run);
}

// Checks which values setupFiles marks for measuring, for each file and for the album, from the
// tags and options alone.
TEST(Setup, RecalculationBits) {
    TempDir dir;
    Mp3Spec spec;
    spec.seconds = 0.5;
    const std::string base = makeMp3(dir.path(), "base.mp3", spec);
    const auto baseBytes = readFileBytes(base);
    // Every file gets the same audio bytes, so differing results come from the tags. With no
    // items, no tag is written.
    auto file = [&](const std::string& name, const ApeItems& items) {
        const std::string p = dir.file(name);
        EXPECT_TRUE(writeFileBytes(p, baseBytes));
        if (!items.empty()) {
            EXPECT_TRUE(writeApeItems(p, items));
        }
        return p;
    };
    const std::string full = file("full.mp3", kFull);
    const std::string full2 = file("full2.mp3", kFull);
    // This file and the next two each differ from kFull in one album value: peak, gain or range.
    const std::string noAlbumPeak = file("nopeak.mp3", without(kFull, "REPLAYGAIN_ALBUM_PEAK"));
    const std::string otherAlbum = file("other.mp3", with(kFull, "REPLAYGAIN_ALBUM_GAIN", "-2.400000 dB"));
    const std::string otherRange = file("range.mp3", with(kFull, "TAVRICK_ALBUM_MINMAX", "070,201"));
    const std::string gainOnly = file("gain.mp3", {{"REPLAYGAIN_TRACK_GAIN", "-1.000000 dB"}});
    const std::string bare = file("bare.mp3", {});

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> files;
        int albumRecalc;
        // The expected bits of each file, in the order of files.
        std::vector<int> fileRecalc;
    };
    // The values are bits that are combined with or; 0 means nothing to measure.
    const int G = RECALC_TRACK_GAIN, P = RECALC_PEAK, M = RECALC_MIN_MAX;
    // In "track values missing", gain.mp3 has only its gain and needs P | M, bare.mp3 needs all
    // three, and so does the album. With -x the gain bit drops out everywhere. A single file or a
    // -r run leaves the album at 0 even where a file has bits set. With -s r and -s s the files
    // show 0 and the album G.
    const Case cases[] = {
        {"consistent album", {}, {full, full2}, 0, {0, 0}},
        {"album peak missing", {}, {full, noAlbumPeak}, P, {0, 0}},
        {"album gain differs", {}, {full, otherAlbum}, G, {0, 0}},
        {"album range differs", {}, {full, otherRange}, M, {0, 0}},
        {"track values missing", {}, {full, gainOnly, bare}, G | P | M, {0, P | M, G | P | M}},
        {"peak only", {"-x"}, {gainOnly, bare}, P | M, {P | M, P | M}},
        {"one file is never compared", {}, {gainOnly}, 0, {P | M}},
        {"track runs never compare", {"-r"}, {full, bare}, 0, {0, G | P | M}},
        {"recalculate", {"-s", "r"}, {full, bare}, G, {0, 0}},
        {"skip", {"-s", "s"}, {full, bare}, G, {0, 0}},
        {"delete", {"-s", "d"}, {full, bare}, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedRun s;
        prepare(s, c.options, c.files);
        EXPECT_EQ(s.run.albumRecalc, c.albumRecalc);
        // run.files is indexed like argv, so the first file sits at fileStart, not at 0.
        for (size_t k = 0; k < c.files.size(); ++k)
            EXPECT_EQ(s.run.files[s.run.d.fileStart + k].record.recalc, c.fileRecalc[k]) << c.files[k];
        releaseFiles(s.run);
    }
}

TEST(Setup, ReadsRecordsUnlessSkippedAndDropsAnalysisWhenRecalculating) {
    TempDir dir;
    Mp3Spec spec;
    spec.seconds = 0.5;
    const std::string p = makeMp3(dir.path(), "a.mp3", spec);
    ASSERT_TRUE(writeApeItems(p, kFull));

    PreparedRun read;
    prepare(read, {}, {p});
    // Without options the file is word 1. The reference points into run.files, so the checks come
    // before releaseFiles.
    const TavrickTagInfo& r = read.run.files[1].record;
    EXPECT_TRUE(r.haveTrackGain && r.haveTrackPeak && r.haveAlbumGain && r.haveAlbumPeak && r.haveUndo &&
                r.haveMinMaxGain && r.haveAlbumMinMaxGain);
    EXPECT_EQ(r.trackGain, -3.0);
    // The stored text is "080": it has to be read as decimal, as a leading zero would otherwise
    // mean octal.
    EXPECT_EQ(r.minGain, 80);
    EXPECT_EQ(r.undoLeft, 1);
    EXPECT_EQ(r.dirty, 0);
    EXPECT_GT(read.run.files[1].tagPlaces.tagOffset, 0);
    releaseFiles(read.run);

    PreparedRun again;
    prepare(again, {"-s", "r"}, {p});
    const TavrickTagInfo& f = again.run.files[again.run.d.fileStart].record;
    EXPECT_FALSE(f.haveTrackGain || f.haveTrackPeak || f.haveAlbumGain || f.haveAlbumPeak || f.haveMinMaxGain ||
                 f.haveAlbumMinMaxGain);
    // Recalculating drops the analysis values but keeps the undo record, and dirty is 1 where the
    // plain read above left 0.
    EXPECT_TRUE(f.haveUndo);
    EXPECT_EQ(f.undoRight, 1);
    EXPECT_EQ(f.dirty, 1);
    releaseFiles(again.run);

    // The file still carries the full tag, yet with either letter neither undo nor track gain
    // reaches the record.
    for (const char* letter : {"s", "d"}) {
        PreparedRun none;
        prepare(none, {"-s", letter}, {p});
        const TavrickTagInfo& n = none.run.files[none.run.d.fileStart].record;
        EXPECT_FALSE(n.haveUndo || n.haveTrackGain) << letter;
        releaseFiles(none.run);
    }
}

}  // namespace
