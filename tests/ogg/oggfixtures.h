// Ogg fixtures made at test time: a synthesised WAV signal, encoded by
// opusenc or oggenc, and ffmpeg's floating-point decode of any file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace oggtest {

// dir/name.wav: tones with a slow level change, different in the channels.
inline std::string makeWav(const std::string& dir, const std::string& name, int rate = 48000, int channels = 2,
                           double seconds = 2.0, double amplitude = 0.3) {
    const std::string wav = dir + "/" + name + ".wav";
    const std::string len = std::to_string(seconds);
    const std::string vol = std::to_string(amplitude);
    const std::string expr = "0.5*(1+0.6*sin(2*PI*0.7*t))*sin(2*PI*440*t)+0.5*sin(2*PI*1230*t)";
    const std::string expr2 = "0.5*(1+0.6*cos(2*PI*0.5*t))*sin(2*PI*554*t)+0.4*sin(2*PI*3100*t)";
    std::string exprs = expr;
    if (channels == 2) exprs += "|" + expr2;
    RunResult r = runProgram("ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                        "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=" + len, "-af",
                                        "volume=" + vol, "-c:a", "pcm_s16le", wav});
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << wav << ": " << r.err;
        return "";
    }
    return wav;
}

// dir/name.opus from a fresh signal; `options` go to opusenc.
inline std::string makeOpus(const std::string& dir, const std::string& name, std::vector<std::string> options = {},
                            int rate = 48000, int channels = 2, double seconds = 2.0) {
    const std::string wav = makeWav(dir, name, rate, channels, seconds);
    if (wav.empty()) return "";
    const std::string out = dir + "/" + name + ".opus";
    options.insert(options.begin(), "--quiet");
    options.push_back(wav);
    options.push_back(out);
    RunResult r = runProgram("opusenc", options);
    if (r.status != 0) {
        ADD_FAILURE() << "opusenc could not make " << out << ": " << r.err;
        return "";
    }
    return out;
}

// dir/name.ogg (Vorbis) from a fresh signal.
inline std::string makeVorbis(const std::string& dir, const std::string& name, int rate = 44100, int channels = 2,
                              double seconds = 2.0) {
    const std::string wav = makeWav(dir, name, rate, channels, seconds);
    if (wav.empty()) return "";
    const std::string out = dir + "/" + name + ".ogg";
    RunResult r = runProgram("oggenc", {"--quiet", "-q", "3", "-o", out, wav});
    if (r.status != 0) {
        ADD_FAILURE() << "oggenc could not make " << out << ": " << r.err;
        return "";
    }
    return out;
}

// ffmpeg's decode of any file as interleaved floats (the support library's).
using ::decodeFloat;

// ffmpeg's ebur128 integrated loudness of the file's decode, in LUFS.
inline double ffmpegLoudness(const std::string& path) {
    RunResult r = runProgram("ffmpeg", {"-nostdin", "-hide_banner", "-i", path, "-af", "ebur128", "-f", "null", "-"});
    const size_t summary = r.err.rfind("Integrated loudness:");
    const size_t at = summary == std::string::npos ? summary : r.err.find("I:", summary);
    if (r.status != 0 || at == std::string::npos) {
        ADD_FAILURE() << "ffmpeg ebur128 failed on " << path << ": " << r.err;
        return 0;
    }
    return std::stod(r.err.substr(at + 2));
}

}  // namespace oggtest
