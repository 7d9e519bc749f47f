// Value texts of the stored gain record, both ways.
#include "record/gainrecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Round trips rely on these texts: the forms "098,211" and "+003,-002,N" are also fed to
// readGainItem below.
TEST(GainRecordText, FixedWidthForms) {
    EXPECT_EQ(gainValueText(2.34), "+2.340000 dB");
    EXPECT_EQ(gainValueText(-12.345678), "-12.34567 dB");  // cut to 9 characters
    EXPECT_EQ(gainValueText(0.0), "+0.000000 dB");
    EXPECT_EQ(peakValueText(0.987654), "0.987654");
    // With six decimals this is 12.345679, and keeping 8 characters leaves 12.34567. Rounding to
    // five decimals would give 12.34568, so the test tells a cut from a rounding.
    EXPECT_EQ(peakValueText(12.3456789), "12.34567");
    EXPECT_EQ(minMaxValueText(98, 211), "098,211");
    EXPECT_EQ(minMaxValueText(0, 255), "000,255");
    EXPECT_EQ(undoValueText(3, 3, 0), "+003,+003,N");
    // A sign and three digits hold at most 999 either way, the same bound that undoFitsTag is
    // tested for below. A nonzero wrap argument gives W, zero gives N.
    EXPECT_EQ(undoValueText(-5, 999, 1), "-005,+999,W");
}

struct ItemCase {
    const char* key;
    const char* value;
    TavrickTagInfo expect;
};

// Value-initialising leaves all other have flags and values at zero, so comparing with this record
// also shows that reading an undo item set none of the other compared fields.
TavrickTagInfo undo(int l, int r, int w) {
    TavrickTagInfo t{};
    t.haveUndo = 1;
    t.undoLeft = l;
    t.undoRight = r;
    t.undoWrap = w;
    return t;
}

TEST(GainRecordText, ReadsItemValues) {
    TavrickTagInfo gain{};
    gain.haveTrackGain = 1;
    gain.trackGain = 2.34;
    TavrickTagInfo albumPeak{};
    albumPeak.haveAlbumPeak = 1;
    albumPeak.albumPeak = 0.5;
    TavrickTagInfo minmax{};
    minmax.haveAlbumMinMaxGain = 1;
    minmax.albumMinGain = 98;
    minmax.albumMaxGain = 211;
    // Keys match in any letter case, the dB unit may be missing, and a lower-case w counts as
    // wrapping. Even an empty undo value marks the undo as present, with zeros for both channels.
    const ItemCase cases[] = {
        {"REPLAYGAIN_TRACK_GAIN", "+2.340000 dB", gain},
        {"replaygain_track_gain", "2.34", gain},
        {"Replaygain_Album_Peak", "0.500000", albumPeak},
        {"TAVRICK_UNDO", "-005,-005,W", undo(-5, -5, 1)},
        {"tavrick_undo", "+003,-002,w", undo(3, -2, 1)},
        {"TAVRICK_UNDO", "+003,-002,N", undo(3, -2, 0)},
        {"TAVRICK_UNDO", "+003,-00", undo(3, 0, 0)},  // short value: the missing part is absent
        {"TAVRICK_UNDO", "", undo(0, 0, 0)},
        {"TAVRICK_ALBUM_MINMAX", "098,211", minmax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        TavrickTagInfo got{};
        // The value goes in as bytes with an explicit length, and each case starts from a zeroed
        // record so nothing carries over from the case before.
        ASSERT_TRUE(readGainItem(got, c.key, reinterpret_cast<const unsigned char*>(c.value), std::strlen(c.value)));
        EXPECT_EQ(got.haveTrackGain, c.expect.haveTrackGain);
        EXPECT_DOUBLE_EQ(got.trackGain, c.expect.trackGain);
        EXPECT_EQ(got.haveAlbumPeak, c.expect.haveAlbumPeak);
        EXPECT_DOUBLE_EQ(got.albumPeak, c.expect.albumPeak);
        EXPECT_EQ(got.haveUndo, c.expect.haveUndo);
        EXPECT_EQ(got.undoLeft, c.expect.undoLeft);
        EXPECT_EQ(got.undoRight, c.expect.undoRight);
        EXPECT_EQ(got.undoWrap, c.expect.undoWrap);
        EXPECT_EQ(got.haveAlbumMinMaxGain, c.expect.haveAlbumMinMaxGain);
        EXPECT_EQ(got.albumMinGain, c.expect.albumMinGain);
        EXPECT_EQ(got.albumMaxGain, c.expect.albumMaxGain);
    }
}

TEST(GainRecordText, OtherKeysAreNotGainItems) {
    TavrickTagInfo got{};
    const unsigned char v[] = "x";
    EXPECT_FALSE(readGainItem(got, "Artist", v, 1));
    // One extra letter after a known key: the whole key has to match, not just its beginning.
    EXPECT_FALSE(readGainItem(got, "REPLAYGAIN_TRACK_GAINX", v, 1));
    EXPECT_FALSE(haveAnyGainItem(got));
}

// A change brings the record along with the file.
TEST(GainRecordChange, FollowsTheFile) {
    TavrickTagInfo t{};
    t.haveTrackGain = t.haveTrackPeak = t.haveAlbumGain = t.haveMinMaxGain = 1;
    t.trackGain = -4.0;
    t.trackPeak = 0.5;
    t.albumGain = 1.0;
    t.minGain = 0;
    t.maxGain = 200;
    // Two steps up are about 3.01 dB, so -4.0 becomes -7.01, and the peak grows by 2^(2/4), the
    // square root of 2. The undo is the opposite change, -2. A minimum of 0 stays at 0 without
    // wrapping, while 200 moves to 202.
    recordGainChange(t, 2, 2, 0);
    EXPECT_EQ(t.dirty, 1);
    EXPECT_EQ(t.haveUndo, 1);
    EXPECT_EQ(t.undoLeft, -2);
    EXPECT_EQ(t.undoRight, -2);
    EXPECT_EQ(t.undoWrap, 0);
    EXPECT_DOUBLE_EQ(t.trackGain, -7.01);
    EXPECT_DOUBLE_EQ(t.albumGain, 1.0 - 3.01);
    EXPECT_DOUBLE_EQ(t.trackPeak, 0.5 * std::sqrt(2.0));
    EXPECT_EQ(t.minGain, 0);
    EXPECT_EQ(t.maxGain, 202);
    EXPECT_EQ(t.haveAlbumPeak, 0);

    // One channel: only the undo values move, and they add up.
    const TavrickTagInfo before = t;
    // The left undo goes from -2 to -2 - 3 = -5, and the wrap flag takes the value of this latest
    // change.
    recordGainChange(t, 3, 0, 1);
    EXPECT_EQ(t.undoLeft, -5);
    EXPECT_EQ(t.undoRight, -2);
    EXPECT_EQ(t.undoWrap, 1);
    EXPECT_DOUBLE_EQ(t.trackGain, before.trackGain);
    EXPECT_DOUBLE_EQ(t.trackPeak, before.trackPeak);
    EXPECT_EQ(t.maxGain, before.maxGain);

    TavrickTagInfo none{};
    recordGainChange(none, 0, 0, 0);
    EXPECT_EQ(none.dirty + none.haveUndo, 0);
}

TEST(GainRecordChange, GlobalGainRangeUnderLimitingAndWrapping) {
    // fromLo > fromHi: a file without a field with audio data, which no
    // change moves, keeps its empty range.
    struct Case {
        // From the default range 3 to 250, limiting +10 gives 13 and 255, since 260 is held at
        // 255. With wrapping, +10 would carry 250 past 255 and -4 would carry 3 below 0, so the
        // range is no longer known and its have flag is cleared.
        int wrap, n, have, lo, hi, fromLo = 3, fromHi = 250;
    } cases[] = {
        {0, 10, 1, 13, 255}, {0, -5, 1, 0, 245}, {1, 10, 0, 3, 250}, {1, -2, 1, 3, 250}, {1, -3, 1, 3, 250},
        {1, -4, 0, 3, 250},  {0, 2, 1, 255, 0, 255, 0}, {0, -2, 1, 255, 0, 255, 0}, {1, 2, 1, 255, 0, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("wrap " + std::to_string(c.wrap) + " change " + std::to_string(c.n) + " from " +
                     std::to_string(c.fromLo) + "," + std::to_string(c.fromHi));
        TavrickTagInfo t{};
        t.haveMinMaxGain = t.haveAlbumMinMaxGain = 1;
        t.minGain = t.albumMinGain = static_cast<uint8_t>(c.fromLo);
        t.maxGain = t.albumMaxGain = static_cast<uint8_t>(c.fromHi);
        recordGainChange(t, c.n, c.n, c.wrap);
        EXPECT_EQ(t.haveMinMaxGain, c.have);
        EXPECT_EQ(t.haveAlbumMinMaxGain, c.have);
        // A dropped range has no meaningful bounds, so they are compared only while the flag is
        // set.
        if (c.have) {
            EXPECT_EQ(t.minGain, c.lo);
            EXPECT_EQ(t.maxGain, c.hi);
            EXPECT_EQ(t.albumMinGain, c.lo);
            EXPECT_EQ(t.albumMaxGain, c.hi);
        }
    }
}

TEST(GainRecordText, UndoRangeOfTheTag) {
    TavrickTagInfo t{};
    EXPECT_TRUE(gainChangeFitsRecord(t, 999, -999));
    EXPECT_FALSE(gainChangeFitsRecord(t, -1000, 0));
    t.haveUndo = 1;
    t.undoLeft = -990;
    // The limit applies to the accumulated undo, not to the change alone: -990 - 9 = -999 still
    // fits, but -990 - 10 = -1000 needs a fourth digit.
    EXPECT_TRUE(gainChangeFitsRecord(t, 9, 0));
    EXPECT_FALSE(gainChangeFitsRecord(t, 10, 0));
    // Negating INT32_MIN overflows a 32-bit int, so this extreme has to be refused without relying
    // on that result.
    EXPECT_FALSE(gainChangeFitsRecord(t, 0, INT32_MIN));
    EXPECT_TRUE(undoFitsTag(-999, 999));
    EXPECT_FALSE(undoFitsTag(-1000, 0));
    EXPECT_FALSE(undoFitsTag(0, 1000));
}

}  // namespace
