// What players read from a file after each step of quelmor, with their own
// readers as the judges: ffprobe's ReplayGain side data, GStreamer's
// rgvolume (the gain it applies) and mutagen. Every gain one of them reports
// describes the audio as it now is: our record's within 0.1 dB, or the
// encoder's own in LAME's information frame while the audio is as encoded.
// After a change that frame's fields are cleared (ffmpeg, MPD and mutagen
// read them first); the undo puts back their bytes. And the loudness of
// GStreamer's playback after rgvolume, by ffmpeg's ebur128, is the target.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "cli/driver_fixtures.h"

using namespace driver_test;

namespace {

using Gain = std::optional<double>;

std::string text(const Gain& g) { return g ? std::to_string(*g) : std::string("none"); }

bool haveGstreamer() { return runProgram("gst-launch-1.0", {"--version"}).status == 0; }

// ffprobe's ReplayGain side data (from LAME's frame, ID3v2 frames or MP4 items).
Gain ffprobeGain(const std::string& path) {
    const RunResult r = runProgram("ffprobe", {"-v", "verbose", path});
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("replaygain: track gain - (-?[0-9.]+)"))) return std::nullopt;
    return std::stod(m[1]);
}

// rgvolume's gain for a stream without ReplayGain tags: a value no record here holds.
const std::string kFallback = "-33.3";

std::string gstPipeline(const std::string& path, const std::string& sink) {
    return "GST_DEBUG=rgvolume:5 gst-launch-1.0 -q filesrc location=" + aactest::q(path) +
           " ! decodebin ! audioconvert ! rgvolume album-mode=false fallback-gain=" + kFallback + " ! audioconvert ! " +
           sink + " 2>&1";
}

// The track gain rgvolume applies; none when it falls back to its default.
Gain gstreamerGain(const std::string& path) {
    const aactest::Cmd r = aactest::sh(gstPipeline(path, "fakesink"));
    Gain g;
    std::istringstream in(r.out);
    bool first = true;  // the element's gain as it is made, before its properties are set
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("result gain is ([-+][0-9.]+) dB"))) continue;
        if (!first && m[1] != kFallback + "0") g = std::stod(m[1]);
        first = false;
    }
    return g;
}

// The integrated loudness (LUFS) of GStreamer's playback after rgvolume.
double playbackLoudness(const TempDir& dir, const std::string& path) {
    const std::string wav = dir.file("playback.wav");
    aactest::sh(gstPipeline(path, "audio/x-raw,format=F32LE ! wavenc ! filesink location=" + aactest::q(wav)));
    const aactest::Cmd r =
        aactest::sh("ffmpeg -nostdin -v error -i " + aactest::q(wav) +
                    " -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- -f null -");
    const size_t at = r.out.rfind("lavfi.r128.I=");
    return at == std::string::npos ? NAN : std::atof(r.out.c_str() + at + 13);
}

// mutagen's view: our record's track gain (APEv2, or the MP4 item), and the
// gain of LAME's information frame.
struct MutagenView {
    Gain record;
    Gain lame;
};
MutagenView mutagenGains(const std::string& path) {
    const RunResult r = runProgram("/usr/bin/python3",
                                   {"-c",
                                    "import sys\n"
                                    "p = sys.argv[1]\n"
                                    "if p.endswith('.m4a'):\n"
                                    "    from mutagen.mp4 import MP4\n"
                                    "    v = (MP4(p).tags or {}).get('----:com.apple.iTunes:replaygain_track_gain')\n"
                                    "    print('record', bytes(v[0]).decode().split()[0] if v else 'none')\n"
                                    "    sys.exit(0)\n"
                                    "from mutagen.apev2 import APEv2, APENoHeaderError\n"
                                    "try:\n"
                                    "    print('record', str(APEv2(p)['REPLAYGAIN_TRACK_GAIN']).split()[0])\n"
                                    "except (APENoHeaderError, KeyError):\n"
                                    "    print('record none')\n"
                                    "if p.endswith('.mp3'):\n"
                                    "    from mutagen.mp3 import MP3\n"
                                    "    g = MP3(p).info.track_gain\n"
                                    "    print('lame', 'none' if g is None else g)\n",
                                    path});
    EXPECT_EQ(r.status, 0) << r.err;
    MutagenView v;
    std::istringstream in(r.out);
    for (std::string key, value; in >> key >> value;) {
        const Gain g = value == "none" ? Gain{} : Gain{std::stod(value)};
        (key == "record" ? v.record : v.lame) = g;
    }
    return v;
}

// The stored track gain, as -s c -o shows it; none without a record.
Gain recordGain(const TempDir& dir, const std::string& name) {
    const RunResult r = runQuelmor({"-q", "-s", "c", "-o", name}, "", dir.path());
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto cells = splitTabs(line);
        if (cells.size() > 2 && cells[0] == name) return cells[2] == "NA" ? Gain{} : Gain{std::stod(cells[2])};
    }
    return std::nullopt;
}

struct Format {
    const char* label;
    const char* name;
    const char* options;  // given to every step ("" for none)
    bool ffprobeReadsRecord;
    bool gstreamerReadsRecord;
};

const Format kFormats[] = {
    {"mp3_id3v2", "a.mp3", "--id3v2", true, true},  // ffmpeg reads no APE tag of an MP3 file: the ID3v2 frames
    {"mp3", "a.mp3", "", false, true},
    {"m4a", "a.m4a", "", true, true},
    {"adts", "a.aac", "", false, false},  // neither reads the APE tag of an ADTS stream; mutagen does
};

class PlayerReaders : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        if (!haveGstreamer()) GTEST_SKIP() << "GStreamer is not installed";
        const Format& f = GetParam();
        const std::string path = dir.file(f.name);
        // Quiet enough that -r changes it.
        const std::string source = "aevalsrc=0.1*sin(2*PI*440*t)*(0.7+0.3*sin(2*PI*0.5*t))|0.08*sin(2*PI*550*t):d=4";
        std::string encode;
        if (std::string(f.name).find(".mp3") != std::string::npos)
            encode = "-f wav - | lame --quiet -b 128 - " + aactest::q(path);  // lame stores its ReplayGain
        else
            encode = std::string("-c:a aac -b:a 128k ") + (f.label == std::string("adts") ? "-f adts " : "") +
                     aactest::q(path);
        ASSERT_EQ(
            aactest::sh("(ffmpeg -nostdin -v error -f lavfi -i " + aactest::q(source) + " " + encode + ")").status, 0);
        original = readFileBytes(path);
    }

    RunResult step(std::vector<std::string> args) {
        if (*GetParam().options) args.insert(args.begin(), GetParam().options);
        args.insert(args.begin(), "-q");
        args.push_back(GetParam().name);
        return runQuelmor(args, "", dir.path());
    }

    TempDir dir;
    std::vector<unsigned char> original;
};

TEST_P(PlayerReaders, EveryGainTheyReportDescribesTheAudio) {
    const Format& f = GetParam();
    const std::string path = dir.file(f.name);
    const bool mp3 = std::string(f.name).find(".mp3") != std::string::npos;
    // The encoder's own figure, while the audio is as it made it.
    const Gain encoder = ffprobeGain(path);
    EXPECT_EQ(encoder.has_value(), mp3) << text(encoder);
    const Gain lameBefore = mp3 ? mutagenGains(path).lame : Gain{};

    const std::vector<std::vector<std::string>> steps = {{},          {"-r", "-c"}, {"-a", "-c"},
                                                         {"-g", "2"}, {"-u"},       {"-s", "d"}};
    for (const auto& args : steps) {
        std::string label = "analysis";
        if (!args.empty()) label = args[0] + (args.size() > 1 ? " " + args[1] : "");
        SCOPED_TRACE(label);
        ASSERT_EQ(step(args).status, 0);
        const Gain record = recordGain(dir, f.name);
        const bool deleted = args.size() == 2 && args[1] == "d";
        EXPECT_EQ(record.has_value(), !deleted);
        // The audio is as encoded before the first change and after the undo.
        const bool asEncoded = args.empty() || args[0] == "-u" || deleted;
        const auto judge = [&](const char* reader, const Gain& got, bool readsRecord, const Gain& own) {
            SCOPED_TRACE(reader);
            if (readsRecord && record) {
                ASSERT_TRUE(got.has_value());
                EXPECT_NEAR(*got, *record, 0.1);
            } else if (asEncoded) {
                EXPECT_EQ(text(got), text(own));
            } else {
                EXPECT_EQ(text(got), "none");
            }
        };
        judge("ffprobe", ffprobeGain(path), f.ffprobeReadsRecord, encoder);
        judge("gstreamer", gstreamerGain(path), f.gstreamerReadsRecord, Gain{});
        const MutagenView m = mutagenGains(path);
        judge("mutagen", m.record, true, Gain{});
        if (mp3) judge("mutagen, LAME frame", m.lame, false, lameBefore);
    }
    // -u and -s d give back the file, its information frame included (an
    // MP4 file's metadata is written anew, in its own layout).
    if (std::string(f.name).find(".m4a") == std::string::npos) {
        EXPECT_TRUE(readFileBytes(path) == original);
    }
}

// An R128 record played through rgvolume is at the target, after the
// analysis, the Track change and a fixed change alike.
TEST_P(PlayerReaders, PlaybackIsAtTheTarget) {
    if (!GetParam().gstreamerReadsRecord) GTEST_SKIP() << "GStreamer reads no record of this format";
    const std::string path = dir.file(GetParam().name);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--r128"}, {"--r128", "-r", "-c"}, {"-g", "-1"}}) {
        SCOPED_TRACE(args.back());
        ASSERT_EQ(step(args).status, 0);
        EXPECT_NEAR(playbackLoudness(dir, path), -18.0, 0.2);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayerReaders, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
