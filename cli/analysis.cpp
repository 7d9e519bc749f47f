// The analysis path of a file's turn: measuring (unless the stored results
// make it needless), the suggested change, the record and the report.
#include "cli/analysis.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "aac/aacfile.h"
#include "analysis/gain_analysis.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "base/fileutil.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"
#include "mp3/reader.h"

AnalysisPathState analysisPath;

namespace {

// Sampling rate in kHz by header version bits and sampling index (ISO/IEC
// 11172-3 and 13818-3, MPEG-2.5 in row 0); the frame search never accepts
// the reserved row or column.
constexpr double kFrameRateKHz[4][4] = {
    {11.025, 12.0, 8.0, 0.0},
    {0.0, 0.0, 0.0, 0.0},
    {22.05, 24.0, 16.0, 0.0},
    {44.1, 48.0, 32.0, 0.0},
};
static_assert(sizeof kFrameRateKHz / sizeof kFrameRateKHz[0][0] == 16);

constexpr double kFullScale = 32768.0;

void closeInput() {
    AnalysisPathState& a = analysisPath;
    if (a.inf) {
        std::fclose(a.inf);
        a.inf = nullptr;
        mp3Reader.inf = nullptr;
    }
}

// End of a turn on the analysis path. An MP4 file's located fields go
// until a change needs them again: a run over many files keeps none.
void endTurn(GainData* h) {
    if (h)
        aac_release_walk(h);
    else
        ExitMP3(&analysisPath.mp);
    std::fflush(stderr);
    std::fflush(stdout);
    closeInput();
}

// The rate of an MP3 file, by its first frame: every Layer III rate can be analysed.
void feedMp3Rate(DriverRun& run, const unsigned char* header) {
    const double rate = kFrameRateKHz[(header[1] >> 3) & 3][(header[2] >> 2) & 3];
    feedRate(run, rate, std::lround(rate * 1000.0));
}

// The MP3 measurement of file i: false when the file turned out to hold no
// frames to measure.
bool measureMp3File(DriverRun& run, int i, FileMeasure& m, int32_t gFilesize) {
    AnalysisPathState& a = analysisPath;
    MP3ReaderState& s = mp3Reader;
    const RunSettings& rs = runSettings;
    TavrickTagInfo& rec = run.t.fileRecords[i];
    const char* name = run.argv[i];

    // False headers inside the trailing tags are no audio.
    int32_t tagsAt = run.t.fileTagPlaces[i].tagOffset;
    if (tagsAt < 0) tagsAt = trailingTagsOffset(name);
    startMP3File(a.inf, tagsAt >= 0 ? static_cast<uint32_t>(tagsAt) : NO_AUDIO_END);
    m.maxgain = 0;
    m.mingain = 255;

    if (fillBuffer(0) == 0) return false;
    s.wrdpntr = s.buffer;
    skipID3v2();
    uint32_t ok = frameSearch(1);
    if (!ok) {
        if (!s.BadLayer) {
            std::printf("Can't find any valid MP3 frames in file %s\n", name);
            std::fflush(stdout);
        }
        return false;
    }
    s.LayerSet = 1;
    run.t.fileUsable[i] = 1;
    ++runSettings.numFiles;

    if (isInformationFrame(s.curframe)) {
        s.wrdpntr = s.curframe + frameLength(s.curframe);
        ok = frameSearch(0);
    }
    if (!rs.maxAmpOnly && ok) feedMp3Rate(run, s.curframe);

    const bool decode = rec.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
    const bool analyse = !rs.maxAmpOnly && (rec.recalc & RECALC_TRACK_GAIN);
    gainRewrite.minGain = &m.mingain;
    gainRewrite.maxGain = &m.maxgain;
    int frame = 1;
    MP3DecoderOutput out;
    while (ok) {
        unsigned char* cur = s.curframe;
        const int32_t bytesinframe = frameLength(cur);
        if (bytesinframe <= s.inbuffer) {
            // Peak only (-x): the decoder stores no samples.
            out.lSamp = rs.maxAmpOnly ? nullptr : a.lsamples;
            out.rSamp = rs.maxAmpOnly ? nullptr : a.rsamples;
            out.maxSamp = &m.maxsample;
            out.maxGain = &m.maxgain;
            out.minGain = &m.mingain;
            out.procSamp = 0;
            if (decode) {
                int nprocsamp = 0;
                const int ret = decodeMP3(&a.mp, cur, bytesinframe, &nprocsamp, out);
                if (out.diagnostic) std::fputs(out.diagnostic, stderr);
                if (ret == MP3DEC_OK && analyse) {
                    // The decoder hands out the frame before this one, so its
                    // own header tells how the samples are laid out.
                    const int channels = a.mp.fr.stereo == 1 ? 1 : 2;
                    int perChannel = out.procSamp / channels;
                    if (perChannel > SAMPLES_PER_FRAME_MAX) perChannel = SAMPLES_PER_FRAME_MAX;
                    AnalyzeSamples(run.gain, a.lsamples, a.rsamples, static_cast<size_t>(perChannel), channels);
                }
            } else if (rec.recalc & RECALC_MIN_MAX) {
                scanFrameGain();
            }
        }
        s.wrdpntr = cur + bytesinframe;
        ok = frameSearch(0);
        if (!rs.QuietMode && ++frame % 200 == 0 && gFilesize > 0) {
            const double done = (static_cast<double>(windowFileOffset(s.curframe)) + bytesinframe) * 100.0 / gFilesize;
            reportPercentAnalyzed(static_cast<uint32_t>(done), static_cast<uint32_t>(gFilesize));
        }
    }
    gainRewrite.minGain = gainRewrite.maxGain = nullptr;
    return true;
}

// Brings the record in step with the measurement where it moved by more
// than the stored precision.
void updateTrackRecord(TavrickTagInfo& rec, double dB, const FileMeasure& m) {
    if (!runSettings.maxAmpOnly && (!rec.haveTrackGain || std::fabs(dB - rec.trackGain) >= 0.01)) {
        rec.trackGain = dB;
        rec.haveTrackGain = 1;
        rec.dirty = 1;
    }
    if (!rec.haveMinMaxGain || rec.minGain != m.mingain || rec.maxGain != m.maxgain) {
        rec.minGain = m.mingain;
        rec.maxGain = m.maxgain;
        rec.haveMinMaxGain = 1;
        rec.dirty = 1;
    }
    if (!rec.haveTrackPeak || std::fabs(m.maxsample - rec.trackPeak * kFullScale) >= 3.3) {
        rec.trackPeak = m.maxsample * 3.0517578125e-05;
        rec.haveTrackPeak = 1;
        rec.dirty = 1;
    }
}

}  // namespace

void resetAnalysisPath() {
    closeInput();
    analysisPath.first = 1;
    analysisPath.lastfreq = -1.0;
    std::memset(&analysisPath.mp, 0, sizeof analysisPath.mp);
}

bool feedRate(DriverRun& run, double rate, long hz) {
    AnalysisPathState& a = analysisPath;
    if (a.first) {
        if (!InitGainAnalysis(run.gain, run.album, hz)) return false;
        a.lastfreq = rate;
    } else if (rate != a.lastfreq) {
        if (!ResetSampleFrequency(run.gain, hz)) return false;
        a.lastfreq = rate;
    }
    a.first = 0;
    return true;
}

int roundGainSteps(double dB) {
    const double x = dB / (5.0 * std::log10(2.0));
    const double a = std::fabs(x);
    double r = std::trunc(x);
    if (a - std::trunc(a) >= 0.5) r += x >= 0 ? 1.0 : -1.0;
    if (!(r > INT_MIN)) return r < 0 ? INT_MIN : 0;  // NaN from a -d value of "nan" gives 0
    if (r >= INT_MAX) return INT_MAX;
    return static_cast<int>(r);
}

int addSteps(int steps, int more) {
    const long long v = static_cast<long long>(steps) + more;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void startAnalysisTurn(DriverRun&, int) { std::memset(&analysisPath.mp, 0, sizeof analysisPath.mp); }

void analyseFile(DriverRun& run, int i) {
    AnalysisPathState& a = analysisPath;
    const RunSettings& rs = runSettings;
    const DriverSettings& d = run.d;
    const char* name = run.argv[i];
    TavrickTagInfo& rec = run.t.fileRecords[i];
    GainData* h = run.t.aacHandles[i];

    if (!d.databaseFormat) std::printf("%s\n", name);
    int32_t gFilesize = 0;
    if (rec.recalc != 0) {
        gFilesize = getSizeOfFile(name);
        if (!h) {
            a.inf = openRegularFile(name, "rb");
            if (!a.inf) {
                std::printf("Can't open %s for reading\n", name);
                std::fflush(stdout);
                noteFileFailure();
                return;
            }
        }
    }
    if (!h) InitMP3(&a.mp);

    FileMeasure m;
    if (rec.recalc == 0) {
        m.maxsample = rec.trackPeak * kFullScale;
        m.maxgain = rec.maxGain;
        m.mingain = rec.minGain;
        run.t.fileUsable[i] = 1;
        ++runSettings.numFiles;
    } else {
        const bool fresh = rec.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
        m.maxsample = fresh ? 0.0 : rec.trackPeak * kFullScale;
        const bool measured = h ? measureMp4File(run, i, m) : measureMp3File(run, i, m, gFilesize);
        if (!measured) {
            // Empty, no Layer III frame, a Layer I/II file, or an MP4 file
            // whose rate cannot be analysed: nothing of the file was measured.
            noteFileFailure();
            endTurn(h);
            return;
        }
    }
    if (!rs.QuietMode) std::fprintf(stderr, "%49s\r", "");

    double dB;
    if (rec.recalc & RECALC_TRACK_GAIN)
        dB = rs.maxAmpOnly ? 0.0 : GetTitleGain(run.gain, run.album);
    else
        dB = rec.haveTrackGain ? rec.trackGain : 0.0;
    if (dB == GAIN_NOT_ENOUGH_SAMPLES) {
        std::printf("Not enough samples in %s to do analysis\n", name);
        std::fflush(stdout);
        --runSettings.numFiles;
        noteFileFailure();
        endTurn(h);
        return;
    }
    updateTrackRecord(rec, dB, m);

    const double dBchange = dB + d.dBGainMod;
    const int intGainChange = addSteps(roundGainSteps(dBchange), d.tavrickMod);
    if (d.databaseFormat) {
        std::printf("%s\t%d\t%f\t%f\t%d\t%d\n", name, intGainChange, dBchange, m.maxsample, m.maxgain, m.mingain);
        std::fflush(stdout);
    }
    if (d.applyTrack) {
        closeInput();
        applyTrackChange(run, i, m.maxsample, intGainChange);
    } else if (!d.applyAlbum && !d.databaseFormat) {
        std::printf("Recommended \"Track\" dB change: %f\n", dBchange);
        std::printf("Recommended \"Track\" mp3 gain change: %d\n", intGainChange);
        if (m.maxsample * std::pow(2.0, intGainChange / 4.0) > 32767.0)
            std::printf("WARNING: some clipping may occur with this gain change!\n");
        std::printf("Max PCM sample at current gain: %f\n", m.maxsample);
        std::printf("Max mp3 global gain field: %d\n", m.maxgain);
        std::printf("Min mp3 global gain field: %d\n", m.mingain);
        std::printf("\n");
    }
    endTurn(h);
}
