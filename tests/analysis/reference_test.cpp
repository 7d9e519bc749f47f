// rgpcm against two independent implementations of the same loudness method, on the same
// PCM: metaflac's ReplayGain tags of a FLAC copy, and ffmpeg's replaygain filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/analysis/tool_helpers.h"

namespace {

using namespace analysis_test;

// Both references take the loudest 5 % as exactly 5 %; we round 1 - 0.95 in double, which
// reaches one block further whenever the block count is a multiple of 20. Every count
// below (per track and per album) avoids those multiples, so the methods must agree; the
// divergence itself is shown separately.
struct Signal {
    // Also names the WAV and FLAC files, and the name "silence" selects a branch of its own in
    // makeSignal.
    const char* name;
    int channels;
    int blocks;             // whole 50 ms blocks; half a block more is added
    const char* synth;      // sox synth arguments after the length, or null for special ones
    bool ffmpeg;            // ffmpeg clamps near-silence at +64 dB, so silence is skipped
};

// Each list is analysed as one album, so its files share a channel count. The counts add up to 47
// + 43 + 37 = 127, which is 7 past a multiple of 20. makeSignal replaces %H with a frequency that
// suits the rate.
const std::vector<Signal> kStereo = {
    {"sine", 2, 47, "sine 1000 sine 1500 gain -6", true},
    {"sweep", 2, 43, "sine 40:%H sine %H:60 gain -3", true},
    {"clipped", 2, 37, "sine 440 square 330 gain 12", true},
};
// The album has 45 + 35 + 53 + 26 = 159 blocks, again no multiple of 20. Silence still counts
// towards that sum although its ffmpeg comparison is skipped.
const std::vector<Signal> kMono = {
    {"pink", 1, 45, "pinknoise gain -12", true},
    {"white", 1, 35, "whitenoise gain -20", true},
    {"speech", 1, 53, nullptr, true},
    {"silence", 1, 26, nullptr, false},
};

// Parsing starts just after the equals sign, and strtod stops at the unit that follows the number.
// A missing tag gives NAN, which fails an EXPECT_NEAR instead of passing as a gain of 0.
double tagValue(const std::string& out, const std::string& tag) {
    const auto at = out.find(tag + "=");
    if (at == std::string::npos) return NAN;
    return std::strtod(out.c_str() + at + tag.size() + 1, nullptr);
}

double metaflacTag(const std::string& flac, const std::string& tag) {
    const Result r = run("metaflac --show-tag=" + tag + " " + quote(flac));
    return r.status == 0 ? tagValue(r.out, tag) : NAN;
}

double ffmpegTrackGain(const std::string& wav, int channels) {
    // The filter would treat mono as stereo at -3 dB; duplicate the channel instead.
    const std::string af = channels == 1 ? "'pan=stereo|c0=c0|c1=c0,replaygain'" : "replaygain";
    // ffmpeg logs the filter's result to standard error, and run captures only standard output,
    // hence the 2>&1. The null muxer discards the audio.
    const Result r = run("ffmpeg -hide_banner -nostats -nostdin -i " + quote(wav) + " -af " + af +
                         " -f null - 2>&1");
    const auto at = r.out.find("track_gain = ");
    if (r.status != 0 || at == std::string::npos) return NAN;
    // 13 is the length of "track_gain = ", so parsing starts at the sign or first digit.
    return std::strtod(r.out.c_str() + at + 13, nullptr);
}

// A missing row and a printed "NA" both become NAN, so neither can satisfy a comparison with a
// reference.
double number(const std::map<std::string, std::string>& rows, const std::string& key) {
    const auto it = rows.find(key);
    if (it == rows.end() || it->second == "NA") return NAN;
    return std::strtod(it->second.c_str(), nullptr);
}

// The folder, the speech recording and the list of missing programs are static because they are
// made once per suite and shared by its tests. The parameterised suite inherits the same set-up
// and tear-down.
class ReferenceTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Names are collected instead of stopping at the first, so one failure message lists all
        // the programs to install.
        for (const char* p : {"sox", "flac", "metaflac", "ffmpeg", "espeak-ng"})
            if (!haveProgram(p)) missing_ += std::string(" ") + p;
        dir_ = new TempDir;
        speech_ = dir_->file("speech.wav");
        // The exit status is not looked at here; SetUp checks that the file exists before each
        // test.
        run("espeak-ng -w " + quote(speech_) +
            " 'Seven quiet islands drift beneath a silver evening sky, while the ferry hums along"
            " the harbour wall.' 2>/dev/null");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A failed ASSERT here keeps the test body from running, so a missing tool is reported by name
    // and not as a string of wrong gains.
    void SetUp() override {
        ASSERT_TRUE(missing_.empty()) << "missing programs (tools/install-deps.sh installs them):" << missing_;
        ASSERT_TRUE(std::filesystem::exists(rgpcmPath())) << rgpcmPath() << " is not built";
        ASSERT_TRUE(std::filesystem::exists(speech_)) << "espeak-ng made no speech";
    }
    static inline TempDir* dir_ = nullptr;
    static inline std::string speech_;
    static inline std::string missing_;
};

class AgreesWithReferences : public ReferenceTools, public ::testing::WithParamInterface<long> {};

std::string makeSignal(const TempDir& dir, const Signal& s, long rate, const std::string& speech) {
    // Rounds rate / 20 up to whole samples: 11025 / 20 = 551.25 gives 552, and 48000 gives exactly
    // 2400.
    const long window = (rate + 19) / 20;
    // The extra half block keeps the length away from a block boundary, so the number of whole
    // blocks is certain. The sine at 48000 Hz has 47 * 2400 + 1200 = 114000 samples.
    const long samples = s.blocks * window + window / 2;
    const std::string out = dir.file(std::string(s.name) + "-" + std::to_string(rate) + ".wav");
    // The "s" suffix makes sox count samples; a bare number would mean seconds.
    const std::string n = std::to_string(samples) + "s";
    // Must come before the test for a null synth, which would otherwise cut this signal from the
    // speech recording.
    if (std::string(s.name) == "silence") {
        writeFile(out, wavBytes(rate, 1, std::vector<std::int16_t>(static_cast<std::size_t>(samples), 0)));
        return out;
    }
    std::string cmd;
    if (s.synth == nullptr) {
        // Resampling comes before the trim, so the length counts samples at the target rate. The
        // -R option makes sox's random numbers repeatable from run to run.
        cmd = "sox -R -V1 " + quote(speech) + " -b 16 -c 1 " + quote(out) + " rate " + std::to_string(rate) +
              " trim 0 " + n;
    } else {
        std::string synth = s.synth;
        // 45 % of the rate stays below the Nyquist limit of half the rate: 3600 Hz at 8000, 21600
        // Hz at 48000.
        const std::string high = std::to_string(rate * 45 / 100);
        // Replaces each %H in turn, as the sweep has two. The loop ends because the inserted text
        // is digits only.
        for (std::size_t at; (at = synth.find("%H")) != std::string::npos;) synth.replace(at, 2, high);
        // Used twice in the command: once to describe the null input and once for the output file.
        const std::string format = "-r " + std::to_string(rate) + " -c " + std::to_string(s.channels);
        cmd = "sox -R -V1 " + format + " -n " + format + " -b 16 " + quote(out) + " synth " + n + " " + synth;
    }
    EXPECT_EQ(run(cmd).status, 0) << cmd;
    // A speech recording that is too short would give a shorter file without an error from sox,
    // and the block counts in the tables would no longer hold.
    const Result count = run("soxi -s " + quote(out));
    EXPECT_EQ(std::atol(count.out.c_str()), samples) << out << " is not " << samples << " samples long";
    return out;
}

TEST_P(AgreesWithReferences, TracksAndAlbumWithinAHundredthOrTwo) {
    const long rate = GetParam();
    // ffmpeg's block at 22.05 and 11.025 kHz is one sample shorter than ceil(rate / 20).
    const bool ffmpegComparable = rate != 22050 && rate != 11025;
    for (const std::vector<Signal>* group : {&kStereo, &kMono}) {
        std::vector<const Signal*> signals;
        for (const Signal& s : *group) signals.push_back(&s);
        int albumBlocks = 0;
        std::string wavs, flacs;
        std::vector<std::string> wavNames, flacNames;
        for (const Signal* s : signals) {
            // Guards the tables: a new signal with, say, 40 blocks stops here instead of failing
            // later with a puzzling difference in gain.
            ASSERT_NE(s->blocks % 20, 0) << s->name;
            albumBlocks += s->blocks;
            const std::string wav = makeSignal(*dir_, *s, rate, speech_);
            // Swaps the four characters of ".wav" for ".flac".
            std::string flac = wav.substr(0, wav.size() - 4) + ".flac";
            ASSERT_EQ(run("flac -s -f -o " + quote(flac) + " " + quote(wav)).status, 0);
            wavs.append(" ").append(quote(wav));
            flacs.append(" ").append(quote(flac));
            wavNames.push_back(wav);
            flacNames.push_back(flac);
        }
        ASSERT_NE(albumBlocks % 20, 0);

        // Each name in wavs already starts with a space, so the list follows the program path
        // directly. One call for the whole group is what makes it an album.
        const Result ours = run(rgpcmPath() + wavs);
        ASSERT_EQ(ours.status, 0) << ours.out;
        const auto rows = parseRows(ours.out);
        // Writes the tags into the FLAC files, so it has to run before metaflacTag reads them, and
        // with the whole group at once to get a common album gain.
        ASSERT_EQ(run("metaflac --add-replay-gain" + flacs).status, 0);

        for (std::size_t i = 0; i < signals.size(); ++i) {
            SCOPED_TRACE(wavNames[i]);
            const double track = number(rows, wavNames[i]);
            ASSERT_FALSE(std::isnan(track)) << ours.out;
            // Both sides are rounded to two decimals. The 1e-9 lets a difference of exactly 0.02
            // pass when its double comes out slightly larger.
            EXPECT_NEAR(track, metaflacTag(flacNames[i], "REPLAYGAIN_TRACK_GAIN"), 0.02 + 1e-9);
            if (ffmpegComparable && signals[i]->ffmpeg) {
                EXPECT_NEAR(track, ffmpegTrackGain(wavNames[i], signals[i]->channels), 0.03 + 1e-9);
            }
        }
        // metaflac stores the same album gain in each file of the group, so reading the first is
        // enough.
        EXPECT_NEAR(number(rows, "album"), metaflacTag(flacNames[0], "REPLAYGAIN_ALBUM_GAIN"), 0.02 + 1e-9)
            << ours.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AgreesWithReferences,
                         ::testing::Values(48000L, 44100L, 32000L, 24000L, 22050L, 16000L, 12000L, 11025L, 8000L),
                         [](const auto& info) { return std::to_string(info.param); });

// Blocks of a 1 kHz tone rising 0.5 dB each: with 20 blocks we stop at the second
// loudest and both references at the loudest, 0.5 dB apart; with 21 all take the second.
TEST_F(ReferenceTools, AtMultiplesOfTwentyBlocksWeReachOneBlockFurther) {
    for (int blocks : {20, 21}) {
        SCOPED_TRACE(blocks);
        std::vector<std::int16_t> pcm;
        for (int b = 0; b < blocks; ++b) {
            // Turns 0.5 dB per block into a factor: block 20 is 10 dB up, about 3000 * 3.16 =
            // 9487, well inside the 16-bit range.
            const double amp = 3000.0 * std::pow(10.0, 0.5 * b / 20.0);
            for (int i = 0; i < 2205; ++i) {
                // The sine's argument counts samples from the start of the file, not of the block,
                // so the phase runs on across block borders and only the level steps.
                const auto v = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * 1000 * (b * 2205 + i) / 44100.0)));
                pcm.push_back(v);
                pcm.push_back(v);
            }
        }
        const std::string wav = dir_->file("steps" + std::to_string(blocks) + ".wav");
        const std::string flac = dir_->file("steps" + std::to_string(blocks) + ".flac");
        writeFile(wav, wavBytes(44100, 2, pcm));
        ASSERT_EQ(run("flac -s -f -o " + quote(flac) + " " + quote(wav) + " && metaflac --add-replay-gain " + quote(flac)).status, 0);
        const Result ours = run(rgpcmPath() + " " + quote(wav));
        ASSERT_EQ(ours.status, 0);
        const double track = number(parseRows(ours.out), wav);
        // Stopping at a block 0.5 dB quieter yields a gain 0.5 dB higher, which is taken off
        // before comparing. With 21 blocks there is nothing to take off.
        const double shift = blocks == 20 ? 0.5 : 0.0;
        EXPECT_NEAR(track - shift, metaflacTag(flac, "REPLAYGAIN_TRACK_GAIN"), 0.02 + 1e-9);
        EXPECT_NEAR(track - shift, ffmpegTrackGain(wav, 2), 0.03 + 1e-9);
    }
}

}  // namespace
