// Helpers for the driver's end-to-end tests: short lame-made files, stored
// records written by another program, the data rows quelmor prints, and the
// independent loudness and peak figures of ffmpeg and metaflac.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace driver_test {

// The line that clears a progress line after a file was measured.
inline const std::string kClearAnalysis = std::string(49, ' ') + "\r";
// The same after a rewrite.
inline const std::string kClearWrite = std::string(51, ' ') + "\r";

// The summary that ends standard error of a run over more than one file.
// `checked`: files whose stored results were shown (-s c); `failed` names
// failed files only.
inline std::string summaryText(int files, int analysed, int reused, int changed, int notAudio,
                               const std::vector<std::string>& failed = {}, int checked = 0) {
    std::string t = "Summary: " + std::to_string(files) + " files: " + std::to_string(analysed) + " analysed, " +
                    std::to_string(reused) + " up to date (stored results reused), " + std::to_string(changed) +
                    " changed" + (checked ? ", " + std::to_string(checked) + " checked" : std::string()) + ", " +
                    std::to_string(notAudio) + " not audio (passed over), " + std::to_string(failed.size()) +
                    " failed\n";
    for (const std::string& f : failed) t += "Failed: " + f + "\n";
    return t;
}

// A short stereo file (1 s unless asked otherwise) at the given amplitude.
inline std::string shortMp3(const TempDir& dir, const std::string& name, double amplitude = 0.3,
                            double seconds = 1.0) {
    Mp3Spec s;
    s.seconds = seconds;
    s.amplitude = amplitude;
    return makeMp3(dir.path(), name, s);
}

// A full stored record, as quelmor would have written it.
struct Stored {
    double trackGain = -3.76;
    double trackPeak = 0.5;
    int minGain = 100, maxGain = 200;
};

inline std::string gainText(double g) {
    char b[32];
    std::snprintf(b, sizeof b, "%+f dB", g);
    return b;
}
inline std::string numText(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%f", v);
    return b;
}
inline std::string rangeText(int lo, int hi) {
    char b[32];
    std::snprintf(b, sizeof b, "%03d,%03d", lo, hi);
    return b;
}

inline ApeItems trackItems(const Stored& s) {
    return {{"REPLAYGAIN_TRACK_GAIN", gainText(s.trackGain)},
            {"REPLAYGAIN_TRACK_PEAK", numText(s.trackPeak)},
            {"TAVRICK_MINMAX", rangeText(s.minGain, s.maxGain)}};
}

// Track items plus album items (gain, peak, range).
inline ApeItems albumItems(const Stored& s, double albumGain, double albumPeak, int lo, int hi) {
    ApeItems items = trackItems(s);
    items.push_back({"REPLAYGAIN_ALBUM_GAIN", gainText(albumGain)});
    items.push_back({"REPLAYGAIN_ALBUM_PEAK", numText(albumPeak)});
    items.push_back({"TAVRICK_ALBUM_MINMAX", rangeText(lo, hi)});
    return items;
}

// One data row of -o output split at the tabs.
inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '\t')) cells.push_back(cell);
    return cells;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string l;
    std::istringstream in(text);
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// The row of `name` (first cell) in -o output; empty when absent.
inline std::vector<std::string> rowOf(const std::string& out, const std::string& name) {
    for (const std::string& l : lines(out)) {
        auto cells = splitTabs(l);
        if (!cells.empty() && cells[0] == name) return cells;
    }
    return {};
}

struct Row {
    int steps = 0;
    double dB = 0, maxSample = 0;
    int maxGain = 0, minGain = 0;
};

inline Row parseRow(const std::vector<std::string>& cells) {
    Row r;
    if (cells.size() != 6) {
        ADD_FAILURE() << "not a data row of six cells";
        return r;
    }
    r.steps = std::atoi(cells[1].c_str());
    r.dB = std::atof(cells[2].c_str());
    r.maxSample = std::atof(cells[3].c_str());
    r.maxGain = std::atoi(cells[4].c_str());
    r.minGain = std::atoi(cells[5].c_str());
    return r;
}

// The -o row of `name` in a run of quelmor `args`.
inline Row rowFor(const std::string& out, const std::string& name) {
    auto cells = rowOf(out, name);
    EXPECT_FALSE(cells.empty()) << "no row for " << name << " in\n" << out;
    return cells.empty() ? Row{} : parseRow(cells);
}

// ReplayGain figures by metaflac of ffmpeg's untrimmed 16-bit decode of the
// files (one album): per file, then the album.
struct Reference {
    std::vector<double> track;
    double album = 0;
};

inline double tagNumber(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return NAN;
    return std::atof(text.c_str() + at + key.size() + 1);
}

inline Reference metaflacReference(const TempDir& dir, const std::vector<std::string>& mp3s) {
    Reference ref;
    std::vector<std::string> flacs;
    for (const std::string& m : mp3s) {
        const std::string flac = m + ".ref.flac";
        RunResult r = runProgram("ffmpeg", {"-v", "error", "-y", "-flags2", "+skip_manual", "-i", m, "-map", "0:a:0",
                                            "-c:a", "flac", "-sample_fmt", "s16", flac});
        EXPECT_EQ(r.status, 0) << r.err;
        flacs.push_back(flac);
    }
    std::vector<std::string> args = {"--add-replay-gain"};
    args.insert(args.end(), flacs.begin(), flacs.end());
    RunResult r = runProgram("metaflac", args, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& f : flacs) {
        RunResult t = runProgram("metaflac", {"--show-tag=REPLAYGAIN_TRACK_GAIN", "--show-tag=REPLAYGAIN_ALBUM_GAIN", f});
        ref.track.push_back(tagNumber(t.out, "REPLAYGAIN_TRACK_GAIN"));
        ref.album = tagNumber(t.out, "REPLAYGAIN_ALBUM_GAIN");
    }
    return ref;
}

// Largest |sample| of ffmpeg's floating-point decode, full scale 1.0.
inline double ffmpegPeak(const std::string& path) {
    const std::vector<float> s = decodeWithFfmpeg(path);
    double m = 0;
    for (float v : s) m = std::max(m, static_cast<double>(std::fabs(v)));
    return m;
}

// The first `n` bytes of the file (its audio, before any tag appended later).
inline std::vector<unsigned char> head(const std::string& path, size_t n) {
    auto b = readFileBytes(path);
    b.resize(std::min(b.size(), n));
    return b;
}

}  // namespace driver_test
