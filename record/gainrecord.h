// The stored gain record of one file, whatever its format, and the texts of its values.
#pragma once

#include <cstdint>
#include <string>

// What is known about one file's loudness, peaks, global_gain range and how
// to undo the changes made to it. A value counts only while its flag is set.
struct TavrickTagInfo {
    int haveTrackGain = 0;
    int haveTrackPeak = 0;
    int haveAlbumGain = 0;
    int haveAlbumPeak = 0;
    int haveUndo = 0;
    int haveMinMaxGain = 0;
    int haveAlbumMinMaxGain = 0;
    double trackGain = 0.0;  // dB
    double trackPeak = 0.0;  // largest |sample| / 32768
    double albumGain = 0.0;  // dB
    double albumPeak = 0.0;
    int undoLeft = 0;   // gain steps that undo every change so far, channel 0
    int undoRight = 0;  // the same for channel 1
    int undoWrap = 0;   // 1: the changes wrapped global_gain, 0: they were limited
    uint8_t minGain = 0;
    uint8_t maxGain = 0;
    uint8_t albumMinGain = 0;
    uint8_t albumMaxGain = 0;
    // How the gains and peaks were measured: absent for ReplayGain 1 with
    // sample peaks, otherwise the text of methodText (or whatever the file
    // held). methodStored: the file held such an item when it was read, so
    // the items that go with it are the record's own.
    int haveMethod = 0;
    int methodStored = 0;
    std::string method;
    // The ReplayGain fields of the encoder's information frame as the
    // encoder wrote them (16 hex digits), kept while a change has them cleared.
    int haveInfoGain = 0;
    std::string infoGain;
    int dirty = 0;   // differs from the file's tag and must be written back
    int recalc = 0;  // RECALC_* bits: what analysis must measure again
};

enum { RECALC_TRACK_GAIN = 1, RECALC_PEAK = 2, RECALC_MIN_MAX = 4 };

// True when any of the seven value groups (or the method, or the
// information frame's fields) is present.
bool haveAnyGainItem(const TavrickTagInfo& info);

// Brings the record up to date after a successful change of leftgainchange
// steps on channel 0 and rightgainchange on channel 1, made with wrapGain:
// the negated change joins the undo values, and when both channels moved
// alike the stored gains, peaks and global_gain ranges follow the file (a
// range is that of the fields with audio data; an empty one stays empty).
// Sets `dirty`; a change of 0 and 0 leaves the record alone.
void recordGainChange(TavrickTagInfo& info, int leftgainchange, int rightgainchange, int wrapGain);

// True when the undo values after such a change still fit the tag.
bool gainChangeFitsRecord(const TavrickTagInfo& info, int leftgainchange, int rightgainchange);

// Undo steps are stored in four characters ("+999" .. "-999"); a change that
// would take them further must be refused before the file is touched.
constexpr int TAVRICK_UNDO_LIMIT = 999;
bool undoFitsTag(int undoLeft, int undoRight);

// Value texts of the record's items.
std::string gainValueText(double gain);          // "+2.340000 dB": 9 characters of %-+9.6f, " dB"
std::string peakValueText(double peak);          // "0.987654": 8 characters of %-8.6f
std::string minMaxValueText(int lo, int hi);     // "098,211"
std::string undoValueText(int left, int right, int wrap);  // "+003,+003,N"
// The method of an EBU R128 measurement at target LUFS: "R128,-18.00,S", with
// T instead of S when the peaks are true peaks.
std::string r128MethodText(double target, bool truePeak);
// The target and peak kind of such a text; false for any other text.
bool parseR128Method(const std::string& method, double& target, bool& truePeak);
// The reference level players read beside R128 figures: "-18.00 LUFS".
std::string referenceLoudnessText(double target);
// The item that names the reference level. Stored with an R128 record; in a
// file without our method item it belongs to someone else and is kept.
inline constexpr const char* REFERENCE_LOUDNESS_KEY = "REPLAYGAIN_REFERENCE_LOUDNESS";
// The item of the information frame's fields (haveInfoGain).
inline constexpr const char* INFO_GAIN_KEY = "TAVRICK_INFO_GAIN";

// Reads the value of one of the seven gain items (or the method item) into `info`, setting its
// flag. `key` is compared ignoring case; returns false (and leaves `info`
// alone) when it is not a gain item.
bool readGainItem(TavrickTagInfo& info, const char* key, const unsigned char* value, uint32_t length);
