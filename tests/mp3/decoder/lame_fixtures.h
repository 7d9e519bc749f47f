// Test streams made at test time: a few seconds of sox-made audio encoded
// with lame, and ffmpeg's floating-point decode of each as the oracle.
#pragma once

#include "decoder_helpers.h"

namespace mp3test {

struct LameCase {
    const char* name;
    int rate;
    int channels;
    const char* lameArgs;
    // ffmpeg 5.1 decodes 24 kHz streams slightly wrongly (it also misses the
    // 24 kHz conformance reference), so those are checked against lame's own
    // decoder instead, which agrees with the reference.
    bool lameOracle = false;
};

// Every MPEG version, channel mode, CRC and bitrate mode the tests need.
inline const LameCase kLameCases[] = {
    {"mpeg1_stereo_cbr", 44100, 2, "-m s -b 192"},
    {"mpeg1_joint_vbr", 44100, 2, "-m j -V 2"},
    {"mpeg1_joint_crc", 44100, 2, "-m j -b 128 -p"},
    {"mpeg1_dual", 48000, 2, "-m d -b 160"},
    {"mpeg1_mono_crc", 32000, 1, "-m m -b 96 -p"},
    {"mpeg2_joint", 22050, 2, "-m j -b 64"},
    {"mpeg2_mono_vbr", 16000, 1, "-m m -V 4"},
    {"mpeg2_stereo_crc", 24000, 2, "-m s -b 96 -p", true},
    {"mpeg25_joint", 11025, 2, "-m j -b 32"},
    {"mpeg25_mono", 8000, 1, "-m m -b 16"},
    {"mpeg25_stereo_vbr", 12000, 2, "-m s -V 3"},
};

inline bool haveEncoders() { return haveTool("sox") && haveTool("lame") && haveTool("ffmpeg"); }

// Makes dir/NAME.mp3 from 3 s of a sweep (left) and pink noise bursts (right).
inline std::string makeLameFile(const TempDir& dir, const LameCase& c, double seconds = 3.0) {
    std::string wav = dir / (std::string(c.name) + ".wav");
    std::string mp3 = dir / (std::string(c.name) + ".mp3");
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "sox -R -q -n -r %d -c 2 -b 16 '%s' synth %.2f sine 100:%d pinknoise tremolo 2.5 80 gain -10 %s "
                  ">/dev/null 2>&1",
                  c.rate, wav.c_str(), seconds, c.rate * 7 / 20, c.channels == 1 ? "remix -" : "");
    if (run(cmd) != 0) return "";
    std::snprintf(cmd, sizeof cmd, "lame --quiet %s '%s' '%s' >/dev/null 2>&1", c.lameArgs, wav.c_str(), mp3.c_str());
    if (run(cmd) != 0) return "";
    return mp3;
}

// ffmpeg's decode of every frame (no gapless trimming), on the 16-bit scale.
inline std::vector<double> ffmpegDecode(const TempDir& dir, const std::string& mp3) {
    std::string out = dir / "ffmpeg.f64";
    std::string cmd = "ffmpeg -v error -y -flags2 +skip_manual -i '" + mp3 + "' -f f64le -acodec pcm_f64le '" + out +
                      "' </dev/null >/dev/null 2>&1";
    if (run(cmd) != 0) return {};
    std::vector<double> v = readF64(out);
    for (double& x : v) x *= 32768.0;
    return v;
}

// lame's decode, 16-bit; it starts after the encoder and decoder delay.
inline std::vector<double> lameDecode(const TempDir& dir, const std::string& mp3) {
    std::string out = dir / "lame.s16";
    if (run("lame --quiet --decode -t '" + mp3 + "' '" + out + "' </dev/null >/dev/null 2>&1") != 0) return {};
    return toDouble(readPcm16(out));
}

// Samples per channel that lame's decode leaves out at the start.
constexpr size_t kLameDecodeDelay = 576 + 529;

}  // namespace mp3test
