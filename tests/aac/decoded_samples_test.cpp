// The samples an AAC analysis measures: quelmor's track and album figures and
// peaks against metaflac and ffmpeg on ffmpeg's decode of the same samples
// (every access unit's output but the first one's), and against libfaad's
// decode of the file, over mono, stereo and 5.1 files at several rates; the
// same access units in ADTS frames measure as the MP4 file does.
#include <neaacdec.h>

#include <cmath>
#include <memory>

#include "aac/syntax/faaddecoder.h"
#include "aac_test_util.h"
#include "analysis/gain_analysis.h"
#include "mp4/mp4file.h"
#include "support/run.h"

using namespace aactest;

namespace {

M4aSpec spec(const char* profile, int channels, int rate, double seconds, bool noiseBands = false) {
    M4aSpec s;
    s.noiseBands = noiseBands;
    s.profile = profile;
    s.channels = channels;
    s.rate = rate;
    s.seconds = seconds;
    if (channels == 6) s.level = 0.1;
    return s;
}

// Lengths chosen so that no track, and no album below, has a multiple of 20
// blocks: there the method's 95 % is one block away from the references'.
const std::vector<M4aSpec> kFiles = {
    spec("lc", 1, 44100, 3.3),  spec("lc", 2, 44100, 4.1),  spec("lc", 2, 44100, 47.3), spec("lc", 2, 48000, 6.3, true),
    spec("lc", 6, 48000, 6.3),  spec("lc", 6, 44100, 2.3),  spec("lc", 1, 22050, 5.3),  spec("lc", 2, 16000, 4.3),
    spec("lc", 2, 8000, 5.3),   spec("main", 2, 32000, 5.3), spec("ltp", 1, 24000, 5.3), spec("lc", 1, 11025, 5.3),
};
// Indexes into kFiles of the album measured against metaflac's (same rate and channels).
const std::vector<size_t> kAlbum = {1, 2};
// Indexes into kFiles whose access units are measured again as an ADTS
// stream (ffmpeg's copy of them into ADTS frames, without re-encoding).
const std::vector<size_t> kAdts = {0, 3, 4, 6, 8, 9, 10};

// ffmpeg's decode of every access unit but the first, as the analysis sees
// it (5.1 mixed down to two channels).
struct Samples {
    std::vector<float> values;
    int channels = 0;
    size_t blocks(int rate) const {
        const size_t block = size_t(std::ceil(rate * 0.05));
        return values.size() / size_t(channels) / block;
    }
};

Samples analysedSamples(const std::string& path, const M4aSpec& s, float& peak) {
    // An ADTS stream has no edit list to hide the priming samples.
    const bool mp4 = path.size() > 4 && path.compare(path.size() - 4, 4, ".m4a") == 0;
    auto all = decode(path, mp4);
    all.erase(all.begin(), all.begin() + std::min(all.size(), size_t(1024 * s.channels)));
    peak = 0;
    for (float v : all) peak = std::max(peak, std::fabs(v));
    Samples out;
    out.values = analysedChannels(all, s.channels, out.channels);
    return out;
}

// metaflac's track and album gain over the given sample sets, one FLAC file each.
std::vector<double> metaflacFigures(const std::string& dir, const std::vector<const Samples*>& sets, int rate) {
    std::string names;
    for (size_t i = 0; i < sets.size(); ++i) {
        const std::string raw = dir + "/set" + std::to_string(i) + ".s24", flac = dir + "/set" + std::to_string(i) + ".flac";
        std::vector<uint8_t> b;
        for (float v : sets[i]->values) {
            const long x = std::max(-8388608L, std::min(8388607L, std::lround(double(v) * 8388608.0)));
            b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16)});
        }
        writeBytes(raw, b);
        if (sh("flac -s -f --force-raw-format --endian=little --sign=signed --bps=24 --channels=" +
               std::to_string(sets[i]->channels) + " --sample-rate=" + std::to_string(rate) + " -o " + q(flac) + " " +
               q(raw))
                .status != 0)
            return {};
        names += " " + q(flac);
    }
    if (sh("metaflac --add-replay-gain" + names).status != 0) return {};
    std::vector<double> figures;
    for (size_t i = 0; i <= sets.size(); ++i) {
        const std::string tag = i < sets.size() ? "TRACK" : "ALBUM";
        const std::string flac = dir + "/set" + std::to_string(i < sets.size() ? i : 0) + ".flac";
        const Cmd t = sh("metaflac --show-tag=REPLAYGAIN_" + tag + "_GAIN " + q(flac));
        const auto eq = t.out.find('=');
        figures.push_back(eq == std::string::npos ? NAN : std::atof(t.out.c_str() + eq + 1));
    }
    return figures;
}

// libfaad's decode of the file into the analysis, as quelmor measured AAC
// files before: libfaad's order C L R BL BR LFE for 5.1, at the rate it
// reports (twice the file's at 24 kHz and below, which it upsamples).
struct FaadFigures {
    double gain = NAN;
    double peak = 0;
    LoudnessHistogram track;
};

FaadFigures faadFigures(const std::string& path) {
    FaadFigures out;
    MP4File f;
    f.Read(path.c_str());
    const MP4TrackId track = f.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
    std::vector<uint8_t> asc, unit;
    f.GetTrackESConfiguration(track, asc);
    FaadDecoder d;
    uint32_t rate = 0;
    uint8_t channels = 0;
    if (!d.initConfig(asc.data(), asc.size(), rate, channels)) return out;
    const auto gain = std::make_unique<GainAnalysis>();
    if (!gain->setSampleFrequency(long(rate))) return out;
    std::vector<Float_t> left, right;
    for (MP4SampleId id = 1; id <= f.GetTrackNumberOfSamples(track); ++id) {
        f.ReadSample(track, id, unit);
        NeAACDecFrameInfo info{};
        const double* s = d.decode(unit.data(), unit.size(), info);
        if (info.error != 0) return out;
        if (!s || info.samples == 0) continue;
        const size_t ch = info.channels, steps = info.samples / ch;
        for (size_t i = 0; i < info.samples; ++i) out.peak = std::max(out.peak, std::fabs(s[i]));
        left.assign(steps, 0.0);
        right.assign(steps, 0.0);
        const double k = 0.7071067811865476;
        for (size_t i = 0; i < steps; ++i) {
            const double* v = s + i * ch;
            if (ch == 6) {
                left[i] = 32768.0 * v[5] + (k * 32768.0 * v[3] + (32768.0 * v[1] + k * 32768.0 * v[0]));
                right[i] = 32768.0 * v[5] + (k * 32768.0 * v[4] + (32768.0 * v[2] + k * 32768.0 * v[0]));
            } else {
                left[i] = 32768.0 * v[0];
                right[i] = 32768.0 * v[ch - 1];
            }
        }
        gain->analyze(left.data(), right.data(), steps, 2);
    }
    out.track = gain->track();
    LoudnessHistogram album;
    out.gain = gain->finishTrack(album);
    return out;
}

struct Row {
    double gain = NAN, peak = NAN;
};

// quelmor's rows (-o) for the files, and the album row last.
std::vector<Row> quelmorRows(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-o", "-s", "s"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult r = runQuelmor(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Row> rows;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const auto f = line.find('\t');
        Row row;
        int steps;
        if (f == std::string::npos || std::sscanf(line.c_str() + f, "\t%d\t%lf\t%lf", &steps, &row.gain, &row.peak) != 3)
            ADD_FAILURE() << line;
        rows.push_back(row);
    }
    EXPECT_EQ(rows.size(), files.size() + 1) << r.out;
    rows.resize(files.size() + 1);
    return rows;
}

TEST(AacDecodedSamples, FiguresAgreeWithMetaflacAndLibfaadOnTheSameSamples) {
    TempDir dir;
    std::vector<std::string> files;
    std::vector<Samples> samples;
    std::vector<float> peaks;
    for (size_t i = 0; i < kFiles.size(); ++i) {
        files.push_back(copyOf(cachedM4a(kFiles[i]), dir.file("f" + std::to_string(i) + ".m4a")));
        float peak = 0;
        samples.push_back(analysedSamples(files.back(), kFiles[i], peak));
        peaks.push_back(peak);
        ASSERT_NE(samples.back().blocks(kFiles[i].rate) % 20, 0u) << describe(kFiles[i]) << ": choose another length";
    }
    const std::vector<Row> rows = quelmorRows(files);
    LoudnessHistogram faadAlbum;
    for (size_t i = 0; i < kFiles.size(); ++i) {
        const M4aSpec& s = kFiles[i];
        SCOPED_TRACE(describe(s));
        const std::vector<double> ref = metaflacFigures(dir.path(), {&samples[i]}, s.rate);
        ASSERT_EQ(ref.size(), 2u);
        EXPECT_NEAR(rows[i].gain, ref[0], 0.02);
        // The peak of the same samples, as ffmpeg decodes them; printed to six places.
        EXPECT_NEAR(rows[i].peak, peaks[i] * 32768.0, 2e-6);
        // libfaad decodes the same stream within an honest decoder's margin
        // (upsampled at 24 kHz and below); its peak moves by up to a tenth
        // where the decoders make the noise of noise-substituted bands.
        const FaadFigures faad = faadFigures(files[i]);
        EXPECT_NEAR(rows[i].gain, faad.gain, 0.02);
        const double margin = s.noiseBands ? 0.1 : 0.001;
        EXPECT_NEAR(rows[i].peak, faad.peak * 32768.0, margin * faad.peak * 32768.0);
        faadAlbum.add(faad.track);
    }
    EXPECT_NEAR(rows.back().gain, faadAlbum.gain(), 0.02);

    // The ADTS streams: the same decoder on the same units gives the MP4
    // file's figures, which are metaflac's on ffmpeg's decode of the stream.
    std::vector<std::string> streams;
    for (size_t i : kAdts) {
        streams.push_back(dir.file("s" + std::to_string(i) + ".aac"));
        ASSERT_EQ(
            sh("ffmpeg -nostdin -v error -y -i " + q(files[i]) + " -map 0:a:0 -c copy -f adts " + q(streams.back()))
                .status,
            0);
    }
    const std::vector<Row> adtsRows = quelmorRows(streams);
    for (size_t j = 0; j < kAdts.size(); ++j) {
        const size_t i = kAdts[j];
        SCOPED_TRACE("ADTS " + describe(kFiles[i]));
        EXPECT_EQ(adtsRows[j].gain, rows[i].gain);
        EXPECT_EQ(adtsRows[j].peak, rows[i].peak);
        float peak = 0;
        const Samples decoded = analysedSamples(streams[j], kFiles[i], peak);
        const std::vector<double> ref = metaflacFigures(dir.path(), {&decoded}, kFiles[i].rate);
        ASSERT_EQ(ref.size(), 2u);
        EXPECT_NEAR(adtsRows[j].gain, ref[0], 0.02);
        EXPECT_NEAR(adtsRows[j].peak, peak * 32768.0, 2e-6);
    }

    std::vector<const Samples*> album;
    size_t blocks = 0;
    for (size_t i : kAlbum) {
        album.push_back(&samples[i]);
        blocks += samples[i].blocks(kFiles[i].rate);
    }
    ASSERT_NE(blocks % 20, 0u);
    std::vector<std::string> albumFiles;
    for (size_t i : kAlbum) albumFiles.push_back(files[i]);
    const std::vector<Row> albumRows = quelmorRows(albumFiles);
    const std::vector<double> ref = metaflacFigures(dir.path(), album, kFiles[kAlbum[0]].rate);
    ASSERT_EQ(ref.size(), kAlbum.size() + 1);
    for (size_t j = 0; j <= kAlbum.size(); ++j) EXPECT_NEAR(albumRows[j].gain, ref[j], 0.02) << j;
}

}  // namespace
