// Text forms of the stored gain record and its flags.
#include "record/gainrecord.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Leading-number reading of the characters [from, from + count) of a value;
// characters past the value's end are absent, so an empty field reads as 0.
long fieldNumber(const unsigned char* value, uint32_t length, uint32_t from, uint32_t count) {
    // At most 15 characters are copied, so the zeroed buffer stays terminated for strtol.
    char buf[16] = {0};
    for (uint32_t i = 0; i < count && from + i < length && i < sizeof buf - 1; ++i)
        buf[i] = static_cast<char>(value[from + i]);
    // Base 10 is given outright because the fields have leading zeros: "098" must read as 98 and
    // not be taken for octal.
    return std::strtol(buf, nullptr, 10);
}

// The value comes with a length and need not end in a zero byte, hence the copy. strtod stops at
// the first character that is not part of the number, so "+2.340000 dB" gives 2.34.
double valueNumber(const unsigned char* value, uint32_t length) {
    std::string text(reinterpret_cast<const char*>(value), length);
    return std::strtod(text.c_str(), nullptr);
}

enum class GainKey { None, TrackGain, TrackPeak, AlbumGain, AlbumPeak, Undo, MinMax, AlbumMinMax, Method, InfoGain };

// Matches whole names, ignoring case. REFERENCE_LOUDNESS_KEY is not in the table, so readGainItem
// reports that item as not its own.
GainKey classify(const char* key) {
    static const struct {
        const char* name;
        GainKey id;
    } keys[] = {
        {"REPLAYGAIN_TRACK_GAIN", GainKey::TrackGain},
        {"REPLAYGAIN_TRACK_PEAK", GainKey::TrackPeak},
        {"REPLAYGAIN_ALBUM_GAIN", GainKey::AlbumGain},
        {"REPLAYGAIN_ALBUM_PEAK", GainKey::AlbumPeak},
        {"TAVRICK_UNDO", GainKey::Undo},
        {"TAVRICK_MINMAX", GainKey::MinMax},
        {"TAVRICK_ALBUM_MINMAX", GainKey::AlbumMinMax},
        {"TAVRICK_METHOD", GainKey::Method},
        {INFO_GAIN_KEY, GainKey::InfoGain},
    };
    for (const auto& k : keys)
        if (strcasecmp(key, k.name) == 0) return k.id;
    return GainKey::None;
}

}  // namespace

bool haveAnyGainItem(const TavrickTagInfo& info) {
    return info.haveTrackGain || info.haveTrackPeak || info.haveAlbumGain || info.haveAlbumPeak || info.haveUndo ||
           info.haveMinMaxGain || info.haveAlbumMinMaxGain || info.haveMethod || info.haveInfoGain;
}

bool undoFitsTag(int undoLeft, int undoRight) {
    auto fits = [](int v) { return v >= -TAVRICK_UNDO_LIMIT && v <= TAVRICK_UNDO_LIMIT; };
    return fits(undoLeft) && fits(undoRight);
}

namespace {

void shiftRange(int& have, uint8_t& lo, uint8_t& hi, int n, int wrapGain) {
    // An empty range (no field with audio data, nothing a change moves) stays empty.
    if (!have || lo > hi) return;
    // Kept as int so that an overshoot shows before narrowing: under limiting, 211 moved by 50
    // gives 261, which is stored as 255.
    const int newLo = lo + n, newHi = hi + n;
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    if (wrapGain) {
        // Wrapped fields no longer have a known range once any crossed over.
        if (newLo < 0 || newLo > 255 || newHi < 0 || newHi > 255) have = 0;
        return;
    }
    if (lo != 0) lo = clamp(newLo);  // fields at 0 stay at 0 under limiting
    hi = clamp(newHi);
}

}  // namespace

void recordGainChange(TavrickTagInfo& info, int leftgainchange, int rightgainchange, int wrapGain) {
    if (leftgainchange == 0 && rightgainchange == 0) return;
    // Values whose flag is unset do not count, so the sums below must start from 0.
    if (!info.haveUndo) info.undoLeft = info.undoRight = 0;
    info.dirty = 1;
    // The undo values add up over changes: two changes of +3 leave -6, and applying that -6 brings
    // them back to 0.
    info.undoRight -= rightgainchange;
    info.undoLeft -= leftgainchange;
    info.undoWrap = wrapGain ? 1 : 0;
    info.haveUndo = 1;
    // One gain or peak figure cannot describe channels that moved by different amounts, so those
    // values stay as they were and only the undo part is updated.
    if (leftgainchange != rightgainchange) return;

    const int n = leftgainchange;
    // A louder file needs less gain, hence the subtraction: after 2 steps a stored -5.00 dB
    // becomes -8.01 dB.
    const double d = n * 1.505;  // dB per step as stored, not 5*log10(2)
    if (info.haveTrackGain) info.trackGain -= d;
    if (info.haveAlbumGain) info.albumGain -= d;
    // Four steps double the amplitude: a peak of 0.4 becomes 0.8 for n = 4 and 0.2 for n = -4. The
    // result is not capped, so a peak above 1.0 is kept as such.
    const double factor = std::pow(2.0, n * 0.25);
    if (info.haveTrackPeak) info.trackPeak *= factor;
    if (info.haveAlbumPeak) info.albumPeak *= factor;
    shiftRange(info.haveMinMaxGain, info.minGain, info.maxGain, n, wrapGain);
    shiftRange(info.haveAlbumMinMaxGain, info.albumMinGain, info.albumMaxGain, n, wrapGain);
}

// Does the same subtraction as recordGainChange without storing anything, so the two must stay in
// step. With undoLeft at -990, a left change of 9 gives -999 and fits, while 10 gives -1000 and
// does not.
bool gainChangeFitsRecord(const TavrickTagInfo& info, int leftgainchange, int rightgainchange) {
    const long left = (info.haveUndo ? info.undoLeft : 0) - static_cast<long>(leftgainchange);
    const long right = (info.haveUndo ? info.undoRight : 0) - static_cast<long>(rightgainchange);
    return left >= -TAVRICK_UNDO_LIMIT && left <= TAVRICK_UNDO_LIMIT && right >= -TAVRICK_UNDO_LIMIT &&
           right <= TAVRICK_UNDO_LIMIT;
}

// The minimum width of 9 guarantees the characters that the cut takes. Longer numbers lose their
// last decimals: -12.5 prints as "-12.500000" and is stored as "-12.50000 dB".
std::string gainValueText(double gain) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-+9.6f", gain);
    return std::string(buf, 9) + " dB";
}

// Cut to 8 characters in the same way: 10.5 prints as "10.500000" and is stored as "10.50000".
std::string peakValueText(double peak) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-8.6f", peak);
    return std::string(buf, 8);
}

std::string minMaxValueText(int lo, int hi) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03d,%03d", lo, hi);
    return buf;
}

// The width of 4 includes the sign, so -12 becomes "-012". readGainItem reads these fields by
// position, and a value beyond TAVRICK_UNDO_LIMIT would take a fifth character and shift all that
// follows.
std::string undoValueText(int left, int right, int wrap) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%+04d,%+04d,%c", left, right, wrap ? 'W' : 'N');
    return buf;
}

std::string r128MethodText(double target, bool truePeak) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "R128,%.2f,%c", target, truePeak ? 'T' : 'S');
    return buf;
}

// %n stores how many characters were consumed and is not counted in the result of 2.
// "R128,-18.00,S" gives 13, its full length; with one more character behind it the lengths differ
// and the text is refused. %lf also accepts "inf" and "nan", hence the finiteness test. The
// outputs are written only on success.
bool parseR128Method(const std::string& method, double& target, bool& truePeak) {
    double t = 0.0;
    char kind = 0;
    int end = 0;
    if (std::sscanf(method.c_str(), "R128,%lf,%c%n", &t, &kind, &end) != 2 || size_t(end) != method.size() ||
        (kind != 'S' && kind != 'T') || !std::isfinite(t))
        return false;
    target = t;
    truePeak = kind == 'T';
    return true;
}

std::string referenceLoudnessText(double target) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f LUFS", target);
    return buf;
}

// The last item wins when a key occurs twice. A numeric value without a readable number still sets
// its flag, with 0 as the value.
bool readGainItem(TavrickTagInfo& info, const char* key, const unsigned char* value, uint32_t length) {
    switch (classify(key)) {
    case GainKey::None:
        return false;
    case GainKey::TrackGain:
        info.trackGain = valueNumber(value, length);
        info.haveTrackGain = 1;
        break;
    case GainKey::TrackPeak:
        info.trackPeak = valueNumber(value, length);
        info.haveTrackPeak = 1;
        break;
    case GainKey::AlbumGain:
        info.albumGain = valueNumber(value, length);
        info.haveAlbumGain = 1;
        break;
    case GainKey::AlbumPeak:
        info.albumPeak = valueNumber(value, length);
        info.haveAlbumPeak = 1;
        break;
    case GainKey::Undo:
        // In "+003,-012,N" the left value is at 0..3, the right one at 5..8 and the mode letter at
        // 10. A value too short to have the letter counts as not wrapped.
        info.undoLeft = static_cast<int>(fieldNumber(value, length, 0, 4));
        info.undoRight = static_cast<int>(fieldNumber(value, length, 5, 4));
        info.undoWrap = (length > 10 && (value[10] == 'W' || value[10] == 'w')) ? 1 : 0;
        info.haveUndo = 1;
        break;
    case GainKey::MinMax:
        // In "098,211" the two numbers start at 0 and 4, with the comma between them skipped.
        info.minGain = static_cast<uint8_t>(fieldNumber(value, length, 0, 3));
        info.maxGain = static_cast<uint8_t>(fieldNumber(value, length, 4, 3));
        info.haveMinMaxGain = 1;
        break;
    case GainKey::AlbumMinMax:
        info.albumMinGain = static_cast<uint8_t>(fieldNumber(value, length, 0, 3));
        info.albumMaxGain = static_cast<uint8_t>(fieldNumber(value, length, 4, 3));
        info.haveAlbumMinMaxGain = 1;
        break;
    case GainKey::Method:
        info.method.assign(reinterpret_cast<const char*>(value), length);
        info.haveMethod = 1;
        info.methodStored = 1;
        break;
    case GainKey::InfoGain:
        info.infoGain.assign(reinterpret_cast<const char*>(value), length);
        info.haveInfoGain = 1;
        break;
    }
    return true;
}
