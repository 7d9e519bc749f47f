// The analysis path of a file's turn: measuring (unless the stored results
// make it needless), the suggested change, the record and the report.
#include "cli/analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "aac/aacfile.h"
#include "aac/adtsmeasure.h"
#include "cli/ahead.h"
#include "analysis/gain_analysis.h"
#include "cli/clipping.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "base/fileutil.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"
#include "mp3/measure.h"

namespace {

// Gets a file's levels from its stored record, from a measurement made earlier on a worker thread,
// or from a walk done on the spot, and turns them into a gain suggestion. All three fill a
// FileMeasure, whose peak is in 16-bit sample units, while the loudness travels separately through
// the run's GainAnalysis, an R128Loudness or the finished job. analyseFile then picks the matching
// loudness figure, updates the record and reports or applies the change. The turns share the
// analysis set up by feedRate and the growing album data, so they must run one after another.
// measureAdtsFile is handed its report, analysis and callbacks as arguments and so does not depend
// on DriverRun.
constexpr double kFullScale = 32768.0;

// End of a turn on the analysis path. An MP4 file's located fields go
// until a change needs them again: a run over many files keeps none.
void endTurn(DriverRun& run, GainData* h) {
    if (h) aac_release_walk(h);
    std::fflush(stderr);
    std::fflush(stdout);
    run.path.closeInput();
}

// The run's loudness analysis, fed by the MP3 measuring walk.
class RunLoudness : public Mp3Loudness {
public:
    explicit RunLoudness(DriverRun& run) : run_(run) {}
    // Every Layer III rate can be analysed.
    void rate(double kHz) override { feedRate(run_, kHz, std::lround(kHz * 1000.0)); }
    void samples(const Float_t* left, const Float_t* right, size_t count, int channels) override {
        AnalyzeSamples(run_.gain(), left, right, count, channels);
    }

private:
    DriverRun& run_;
};

// The MP3 measurement of file i: false when the file turned out to hold no
// frames to measure.
bool measureMp3File(DriverRun& run, int i, FileMeasure& m, int32_t gFilesize) {
    const RunSettings& rs = runSettings;
    // The recalc bits of this record decide what is measured; what they leave out keeps its stored
    // value.
    const TavrickTagInfo& rec = run.files[i].record;
    Mp3File& file = run.mp3;
    file.open(run.argv[i], run.files[i].tagPlaces.tagOffset);
    if (run.files[i].adts) {
        const auto setRate = [&](uint32_t hz) { return feedRate(run, hz / 1000.0, long(hz)); };
        // Called once the stream's rate has been accepted, which is before the walk has ended.
        const auto counted = [&] {
            run.files[i].usable = 1;
            ++runStatus.numFiles;
        };
        const bool measured = measureAdtsFile(run.path.inf, run.argv[i], file.audioEnd(), rec.recalc, run.report,
                                              run.gain(), setRate, counted,
                                              rs.QuietMode ? nullptr : reportPercentAnalyzed, m, run.r128Track);
        // The walk can fail after the file was counted. Both steps are then taken back, or the
        // album would include a file without a measurement.
        if (!measured && run.files[i].usable) {
            run.files[i].usable = 0;
            --runStatus.numFiles;
        }
        return measured;
    }
    Mp3Measure measure;
    // An empty range, with the maximum at the bottom and the minimum at the top, so that the first
    // gain field met sets both.
    m.maxgain = 0;
    m.mingain = 255;
    // A file without frames leaves here before it is marked usable or counted, so there is nothing
    // to take back.
    if (!measure.start(file, run.path.inf, rs.Reckless)) return false;
    run.files[i].usable = 1;
    ++runStatus.numFiles;

    RunLoudness loudness(run);
    Mp3MeasureRequest what;
    // Samples are needed for loudness and for the peak, but not for the range of gain fields, so a
    // request for the range alone avoids decoding.
    what.decode = rec.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
    what.analyse = !rs.maxAmpOnly && (rec.recalc & RECALC_TRACK_GAIN);
    what.scanRange = rec.recalc & RECALC_MIN_MAX;
    what.loudness = rs.maxAmpOnly ? nullptr : &loudness;
    what.progress = rs.QuietMode ? nullptr : reportPercentAnalyzed;
    what.fileSize = gFilesize;
    // Null unless --r128 has something to measure in this file; the walk then feeds the run's
    // ordinary analysis through RunLoudness.
    run.r128Track = newR128Measure(what.analyse, what.decode);
    // Declared outside the block because the walk calls it through the raw pointer in the request.
    std::unique_ptr<R128Feed> feed;
    if (run.r128Track) {
        feed = std::make_unique<R128Feed>(*run.r128Track);
        // Forced on even when only the true peak is wanted, since the feed gets its samples
        // through the analysis calls. It takes the place of RunLoudness, so the ordinary analysis
        // gets nothing from this file.
        what.analyse = true;
        what.lastFrame = true;
        what.loudness = feed.get();
    }
    measure.walk(file, what, Mp3Levels{&m.maxsample, &m.maxgain, &m.mingain});
    if (run.r128Track) {
        // The measurement is finished before its peak is read; runPeak then replaces the sample
        // peak only if true peaks are on and samples were fed.
        run.r128Track->finish();
        m.maxsample = runPeak(run.r128Track.get(), m.maxsample);
    }
    return true;
}

// Brings the record in step with the measurement where it moved by more
// than the stored precision.
void updateTrackRecord(TavrickTagInfo& rec, double dB, const FileMeasure& m, double peakSlack) {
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
    // A move within what an MP4 item holds is taken by the run's figures
    // but leaves the file as it is.
    const double moved = std::fabs(m.maxsample - rec.trackPeak * kFullScale);
    if (!rec.haveTrackPeak || moved >= 3.3) {
        if (!rec.haveTrackPeak || moved >= peakSlack) rec.dirty = 1;
        rec.trackPeak = m.maxsample * 3.0517578125e-05;
        rec.haveTrackPeak = 1;
    }
}

// Prints what file i's measurement, made ahead of its turn, told while it
// ran, counting the file where a run on one thread counts it. False when
// nothing of the file was measured (reported as that run reports it).
bool takeMeasurement(DriverRun& run, int i, AheadJob& job, FileMeasure& m) {
    if (job.aac) return takeMp4Measurement(run, i, job, m);
    // The held messages come out before the exception or the failure below is acted on, so the
    // output reads as if the file had been measured now.
    job.told.replay(run.report, [&] {
        run.files[i].usable = 1;
        ++runStatus.numFiles;
    });
    // An exception caught on the worker thread continues here, on the driver's thread, at the
    // file's own turn.
    if (job.thrown) std::rethrow_exception(job.thrown);
    if (job.outcome != AheadOutcome::Measured) return false;
    m = job.m;
    return true;
}

}  // namespace

bool measureAdtsFile(std::FILE* f, const char* name, uint32_t audioEnd, int recalc, Report& report, GainAnalysis& gain,
                     const std::function<bool(uint32_t hz)>& setRate, const std::function<void()>& counted,
                     int (*progress)(uint32_t, uint32_t), FileMeasure& m, std::unique_ptr<R128Loudness>& r128,
                     bool beside) {
    const RunSettings& rs = runSettings;
    const bool loudness = !rs.maxAmpOnly && (recalc & RECALC_TRACK_GAIN);
    AdtsMeasureRequest what;
    what.decode = recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
    what.progress = progress;
    what.beside = beside;
    r128 = newR128Measure(loudness, what.decode);
    if (r128)
        what.r128 = r128.get();
    else if (loudness)
        what.analysis = &gain;
    uint32_t rate = 0;
    what.start = [&](uint32_t hz, unsigned channels) {
        rate = hz;
        const bool ready = r128 ? r128->start(channels, hz, ChannelOrder::CentreFirst) : setRate(hz);
        if (!ready && loudness) return false;
        counted();
        return true;
    };
    AdtsLevels levels;
    levels.peak = m.maxsample;
    m.maxgain = 0;
    m.mingain = 255;
    const AdtsMeasureResult r = measureAdts(f, audioEnd, name, report, what, levels);
    if (r == AdtsMeasureResult::Refused) {
        report.error(std::string(name) + ": the sample rate of " + std::to_string(rate) +
                     " Hz cannot be analysed; the file is left as it is\n");
    }
    if (r != AdtsMeasureResult::Measured) return false;
    m.maxsample = levels.peak;
    m.maxgain = levels.maxGain;
    m.mingain = levels.minGain;
    if (r128) {
        r128->finish();
        m.maxsample = runPeak(r128.get(), m.maxsample);
    }
    return true;
}

std::string runMethod() {
    const RunSettings& rs = runSettings;
    return rs.r128 ? r128MethodText(rs.r128Target, rs.truePeak != 0) : std::string();
}

std::unique_ptr<R128Loudness> newR128Measure(bool loudness, bool peak) {
    const RunSettings& rs = runSettings;
    // True peaks need decoded samples, so they are measured only if this file's peak is being
    // measured at all.
    const bool truePeak = rs.truePeak && peak;
    if (!rs.r128 || !(loudness || truePeak)) return nullptr;
    return std::make_unique<R128Loudness>(loudness, truePeak);
}

double r128Figure(double lufs) {
    // Silence or too little sound has no finite loudness; it becomes the marker that callers
    // compare with exactly.
    if (!std::isfinite(lufs)) return GAIN_NOT_ENOUGH_SAMPLES;
    // The gain is the distance to the target: with a target of -18, a track at -23 gets +5 dB and
    // one at -10 gets -8 dB.
    return runSettings.r128Target - lufs;
}

// Only remembers the rate; the measurement starts with the first samples, when the channel count
// is known too.
void R128Feed::rate(double kHz) { hz_ = static_cast<unsigned long>(std::lround(kHz * 1000.0)); }

void R128Feed::samples(const Float_t* left, const Float_t* right, size_t count, int channels) {
    // Starting is tried once per feed, even if the first block lies wholly outside the wanted
    // window.
    if (!tried_) {
        tried_ = true;
        r128_.start(static_cast<unsigned>(channels), hz_, ChannelOrder::LeftRight);
    }
    // The part of [seen, seen + count) within [skip, skip + length).
    const uint64_t from = std::max(seen_, skip_);
    // The end is held at the largest value when skip plus length would overflow, so a huge length
    // means up to the end of the stream.
    const uint64_t end = length_ > UINT64_MAX - skip_ ? UINT64_MAX : skip_ + length_;
    const uint64_t to = std::min(seen_ + count, end);
    // With 1000 samples seen, a block of 1152, a skip of 1500 and a length of 500, the window is
    // 1500 to 2000: at is 500, and 500 samples are fed. If the window starts beyond the block, at
    // is larger than the block but the return below comes before its use.
    const uint64_t at = from - seen_;
    seen_ += count;
    if (to <= from) return;
    r128_.add16(left + at, right ? right + at : nullptr, size_t(to - from), channels);
}

Float_t runPeak(const R128Loudness* r128, Float_t samplePeak) {
    // Falls back to the sample peak if true peaks are off, there is no measurement, or it got no
    // samples.
    if (!runSettings.truePeak || !r128 || !r128->fed()) return samplePeak;
    return r128->truePeak() * kFullScale;
}

bool feedRate(DriverRun& run, double rate, long hz) {
    AnalysisPathState& a = run.path;
    // The first accepted rate sets up the track and album analysis together; later files only
    // switch the rate, and only when it differs. If the setup fails, first stays set and the next
    // file tries again.
    if (a.first) {
        if (!InitGainAnalysis(run.gain(), run.album(), hz)) return false;
        a.lastfreq = rate;
    } else if (rate != a.lastfreq) {
        if (!ResetSampleFrequency(run.gain(), hz)) return false;
        a.lastfreq = rate;
    }
    a.first = 0;
    return true;
}

int roundGainSteps(double dB) {
    // One step is 5*log10(2), about 1.505 dB. A change of 2.3 dB is 1.53 steps and gives 2, 2.2 dB
    // is 1.46 and gives 1, and -2.3 dB gives -2: halves round away from zero.
    const double x = dB / (5.0 * std::log10(2.0));
    const double a = std::fabs(x);
    double r = std::trunc(x);
    if (a - std::trunc(a) >= 0.5) r += x >= 0 ? 1.0 : -1.0;
    // The negated comparison also catches NaN, which fails every comparison. It must come before
    // the cast, because converting NaN or an out-of-range value to int is undefined.
    if (!(r > INT_MIN)) return r < 0 ? INT_MIN : 0;  // NaN from a -d value of "nan" gives 0
    if (r >= INT_MAX) return INT_MAX;
    return static_cast<int>(r);
}

int addSteps(int steps, int more) {
    // Added in a wider type and then held to the range of int, so a large step adjustment cannot
    // wrap round to the opposite sign.
    const long long v = static_cast<long long>(steps) + more;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void analyseFile(DriverRun& run, int i, AheadJob* ahead) {
    AnalysisPathState& a = run.path;
    const RunSettings& rs = runSettings;
    const DriverSettings& d = run.d;
    const char* name = run.argv[i];
    TavrickTagInfo& rec = run.files[i].record;
    GainData* h = run.files[i].aac;

    if (ahead && !stillMeasured(*ahead)) {
        // Changed since it was measured: measured again, now.
        if (h) aac_forget_measurement(h);
        ahead = nullptr;
    }
    if (!d.databaseFormat) textf("%s\n", name);
    int32_t gFilesize = 0;
    if (rec.recalc != 0) {
        if (!ahead) gFilesize = getSizeOfFile(name);
        if (!h) {
            if (!ahead) a.inf = openRegularFile(name, "rb");
            if (ahead ? ahead->outcome == AheadOutcome::CantOpen : !a.inf) {
                std::fprintf(errorOutput(), "Can't open %s for reading\n", name);
                std::fflush(stdout);
                noteFileFailure(std::string("Can't open ") + name + " for reading");
                return;
            }
        }
    }
    FileMeasure m;
    if (rec.recalc == 0) {
        m.maxsample = rec.trackPeak * kFullScale;
        m.maxgain = rec.maxGain;
        m.mingain = rec.minGain;
        run.files[i].usable = 1;
        ++runStatus.numFiles;
        run.outcomes[i].action = FileAction::Reused;
        run.outcomes[i].reused = true;
    } else {
        const bool fresh = rec.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
        m.maxsample = fresh ? 0.0 : rec.trackPeak * kFullScale;
        const bool measured = ahead ? takeMeasurement(run, i, *ahead, m)
                              : h   ? measureMp4File(run, i, m)
                                    : measureMp3File(run, i, m, gFilesize);
        if (!measured) {
            // Empty, no Layer III frame, a Layer I/II file, or an MP4 file
            // whose rate cannot be analysed: nothing of the file was measured.
            keepStoredRecord(run.files[i]);
            noteFileFailure();
            endTurn(run, h);
            return;
        }
        run.outcomes[i].action = FileAction::Analysed;
        run.outcomes[i].measured = true;
    }
    if (!rs.QuietMode) std::fprintf(stderr, "%49s\r", "");

    double dB;
    bool silent = false;
    if (rec.recalc & RECALC_TRACK_GAIN && !rs.maxAmpOnly && rs.r128) {
        // The album is measured from the tracks' gating blocks, kept in file order.
        std::unique_ptr<R128Loudness> track = ahead ? std::move(ahead->r128) : std::move(run.r128Track);
        dB = track ? r128Figure(track->integrated()) : GAIN_NOT_ENOUGH_SAMPLES;
        silent = track && dB == GAIN_NOT_ENOUGH_SAMPLES && track->heldABlock();
        if (track && dB != GAIN_NOT_ENOUGH_SAMPLES) run.r128Album.push_back(std::move(track));
    } else if (rec.recalc & RECALC_TRACK_GAIN && !rs.maxAmpOnly && ahead) {
        // The album is the sum of the tracks' histograms, whatever thread measured them.
        run.album().add(ahead->track);
        dB = ahead->title;
    } else if (rec.recalc & RECALC_TRACK_GAIN)
        dB = rs.maxAmpOnly ? 0.0 : GetTitleGain(run.gain(), run.album());
    else
        dB = rec.haveTrackGain ? rec.trackGain : 0.0;
    if (silent) {
        // Silence has no loudness to bring to the target: nothing to change,
        // no part in the album, and no failure of the run.
        std::fprintf(errorOutput(), "%s is silent: it has no R128 loudness\n", name);
        std::fflush(stdout);
        --runStatus.numFiles;
        run.files[i].usable = 0;
        run.outcomes[i].silent = true;
        keepStoredRecord(run.files[i]);
        endTurn(run, h);
        return;
    }
    if (dB == GAIN_NOT_ENOUGH_SAMPLES) {
        keepStoredRecord(run.files[i]);
        std::fprintf(errorOutput(), "Not enough samples in %s to do analysis\n", name);
        std::fflush(stdout);
        --runStatus.numFiles;
        noteFileFailure(std::string("Not enough samples in ") + name + " to do analysis");
        endTurn(run, h);
        return;
    }
    updateTrackRecord(rec, dB, m, peakSlack(run.files[i], 3.3 / kFullScale) * kFullScale);

    const double dBchange = dB + d.dBGainMod;
    const int intGainChange = addSteps(roundGainSteps(dBchange), d.tavrickMod);
    FileOutcome& o = run.outcomes[i];
    o.haveTrack = true;
    o.trackDb = dBchange;
    o.trackSteps = intGainChange;
    o.maxSample = m.maxsample;
    o.maxGain = m.maxgain;
    o.minGain = m.mingain;
    if (d.databaseFormat) {
        textf("%s\t%d\t%f\t%f\t%d\t%d\n", name, intGainChange, dBchange, m.maxsample, m.maxgain, m.mingain);
        std::fflush(stdout);
    }
    if (d.applyTrack) {
        run.path.closeInput();
        applyTrackChange(run, i, m.maxsample, intGainChange);
    } else if (!d.applyAlbum && !d.databaseFormat) {
        textf("Recommended \"Track\" dB change: %f\n", dBchange);
        textf("Recommended \"Track\" mp3 gain change: %d\n", intGainChange);
        if (clipsAt(m.maxsample, intGainChange, 32767.0))
            textf("WARNING: some clipping may occur with this gain change!\n");
        textf("Max PCM sample at current gain: %f\n", m.maxsample);
        textf("Max mp3 global gain field: %d\n", m.maxgain);
        textf("Min mp3 global gain field: %d\n", m.mingain);
        textf("\n");
    }
    endTurn(run, h);
}
