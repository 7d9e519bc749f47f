/*
 * Checks the audio decoders against ffmpeg's output and against streams they have to refuse.
 * Fixtures are encoded on the spot with outside tools; decodeAll then hands an open descriptor to
 * one decoder's open function and gathers its blocks into a Decoded, which is compared with
 * ffmpeg's samples or measured for loudness. Other tests rewrite the gain in an Opus header, join
 * two streams, or damage and cut a file before decoding it. A refusal has to arrive as a
 * QuelmorError.
 */
#include "decode/decoder.h"

#include <ebur128.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "base/report.h"
#include "ogg/page.h"
#include "ogg/oggfixtures.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace {

// The samples are interleaved, so 6 values at 2 channels make 3 frames.
struct Decoded {
    unsigned rate = 0, channels = 0;
    std::vector<float> samples;
};

using Open = std::unique_ptr<decode::Decoder> (*)(int);

// Reads until the decoder leaves the block empty, which marks the end of the stream. An exception
// goes on to the caller once the descriptor is closed, which is how the refusal tests see it. On
// both paths the decoder, local to the try block, is destroyed before close runs.
Decoded decodeAll(Open open, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Decoded d;
    try {
        auto decoder = open(fd);
        d.rate = decoder->rate();
        d.channels = decoder->channels();
        std::vector<float> block;
        for (decoder->read(block); !block.empty(); decoder->read(block)) {
            // A block has to hold whole frames: a partial one would shift the channels of all
            // samples appended after it.
            EXPECT_EQ(block.size() % d.channels, 0u);
            d.samples.insert(d.samples.end(), block.begin(), block.end());
        }
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return d;
}

// Integrated loudness of the whole decode. libebur128 counts frames, not values, hence the
// division: 288000 values at 2 channels are 144000 frames.
double loudness(const Decoded& d) {
    ebur128_state* st = ebur128_init(d.channels, d.rate, EBUR128_MODE_I);
    ebur128_add_frames_float(st, d.samples.data(), d.samples.size() / d.channels);
    double l = 0;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = runProgram(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    return r.err;
}

// One row of the decoder table. make writes the file into dir and returns its path; rate and
// channels are what the decoder must report, which need not be those of the source.
struct Format {
    const char* name;
    Open open;
    // The same samples as ffmpeg's decode (libavcodec's own decoders, or
    // lossless), else the same length and loudness.
    bool exact;
    std::function<std::string(const std::string& dir)> make;
    unsigned rate, channels;
};

// flac keeps the bit depth of its input, so ffmpeg first converts the WAV to the sample format in
// bits. With the name f24 and pcm_s24le, f24-in.wav becomes f24.flac; with ogg set the ending is
// .oga instead.
std::string flac(const std::string& dir, const char* name, int rate, int channels, bool ogg, const char* bits) {
    const std::string wav = oggtest::makeWav(dir, name, rate, channels, 3.0);
    const std::string in = dir + "/" + name + "-in.wav";
    run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", wav, "-c:a", bits, in});
    const std::string out = dir + "/" + name + (ogg ? ".oga" : ".flac");
    std::vector<std::string> args = {"-s", "-f", "--no-keep-foreign-metadata", "-o", out, in};
    if (ogg) args.insert(args.begin(), "--ogg");
    run("flac", args);
    return out;
}

const Format kFormats[] = {
    {"FLAC 16-bit 44.1 kHz stereo", decode::openFlac, true,
     [](const std::string& d) { return flac(d, "f16", 44100, 2, false, "pcm_s16le"); }, 44100, 2},
    {"FLAC 24-bit 96 kHz mono", decode::openFlac, true,
     [](const std::string& d) { return flac(d, "f24", 96000, 1, false, "pcm_s24le"); }, 96000, 1},
    {"FLAC in Ogg", decode::openOggFlac, true,
     [](const std::string& d) { return flac(d, "og", 48000, 2, true, "pcm_s16le"); }, 48000, 2},
    {"Vorbis 44.1 kHz stereo", decode::openVorbis, true,
     [](const std::string& d) { return oggtest::makeVorbis(d, "v", 44100, 2, 3.0); }, 44100, 2},
    {"Vorbis 22.05 kHz mono", decode::openVorbis, true,
     [](const std::string& d) { return oggtest::makeVorbis(d, "vm", 22050, 1, 3.0); }, 22050, 1},
    {"Vorbis 44.1 kHz stereo, libvorbisfile", decode::openVorbisFile, false,
     [](const std::string& d) { return oggtest::makeVorbis(d, "v", 44100, 2, 3.0); }, 44100, 2},
    {"Opus stereo, libopusfile", decode::openOpusFile, false,
     [](const std::string& d) {
         // Opus is decoded at 48 kHz whatever the source had, so a 44100 Hz input is expected back
         // as 48000.
         return oggtest::makeOpus(d, "o", {"--bitrate", "96"}, 44100, 2, 3.0);
     },
     48000, 2},
    {"Opus 5.1", decode::openOpus, true,
     [](const std::string& d) {
         const std::string wav = d + "/six.wav";
         // The sine source is mono; -ac 6 is what makes the six channels the row expects.
         run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=3", "-af",
                        "volume=0.3", "-ac", "6", wav});
         run("opusenc", {"--quiet", wav, d + "/six.opus"});
         return d + "/six.opus";
     },
     48000, 6},
    {"Opus stereo from 44.1 kHz", decode::openOpus, true,
     [](const std::string& d) {
         return oggtest::makeOpus(d, "o", {"--bitrate", "96"}, 44100, 2, 3.0);
     },
     48000, 2},
    {"Opus mono", decode::openOpus, true,
     [](const std::string& d) { return oggtest::makeOpus(d, "om", {}, 48000, 1, 3.0); }, 48000, 1},
};

TEST(Decoders, GiveFfmpegsSamplesOrItsLoudness) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = f.make(dir.path());
        ASSERT_FALSE(path.empty());
        const Decoded d = decodeAll(f.open, path);
        EXPECT_EQ(d.rate, f.rate);
        EXPECT_EQ(d.channels, f.channels);
        const std::vector<float> theirs = oggtest::decodeFloat(path);
        if (f.exact) {
            // Vector equality asks for the same length and equal floats with no tolerance. A
            // mismatch ends the test here, so later rows are not run.
            ASSERT_EQ(d.samples, theirs);
        } else {
            // The same length (pre-skip and end trimmed alike), the same loudness.
            EXPECT_EQ(d.samples.size(), theirs.size());
            EXPECT_NEAR(loudness(d), oggtest::ffmpegLoudness(path), 0.05);
        }
    }
}

TEST(Decoders, OpusIsDecodedWithTheHeadersOutputGain) {
    TempDir dir;
    const std::string path = oggtest::makeOpus(dir.path(), "o", {}, 48000, 2, 3.0);
    // Each decoder is measured against its own result before the header changes, so what encoding
    // did to the level cancels out.
    const double before = loudness(decodeAll(decode::openOpus, path));
    const double beforeFile = loudness(decodeAll(decode::openOpusFile, path));
    // The output gain field (bytes 16-17 of OpusHead, just after the 28-byte
    // page header of a one-segment page), +2 dB, and the page's CRC made again.
    std::vector<unsigned char> b = readFileBytes(path);
    // One segment makes the page header 27 + 1 = 28 bytes, which the offsets below rely on. The
    // gain is little-endian in steps of 1/256 dB: bytes 00 02 are 512, and 512 / 256 = 2 dB.
    ASSERT_EQ(b[26], 1);
    b[28 + 16] = 0x00, b[28 + 17] = 0x02;
    // b[27] is the length of the only segment, so 28 + b[27] is the whole page, the range its
    // checksum covers.
    ogg::storePageCrc(b.data(), 28 + b[27]);
    ASSERT_TRUE(writeFileBytes(path, b));
    EXPECT_NEAR(loudness(decodeAll(decode::openOpus, path)) - before, 2.0, 0.01);
    EXPECT_NEAR(loudness(decodeAll(decode::openOpusFile, path)) - beforeFile, 2.0, 0.01);
}

TEST(Decoders, RefuseOtherKindsAndDamagedStreams) {
    TempDir dir;
    const std::string fl = flac(dir.path(), "f", 44100, 2, false, "pcm_s16le");
    const std::string vorbis = oggtest::makeVorbis(dir.path(), "v");
    const std::string opus = oggtest::makeOpus(dir.path(), "o");
    const std::string chained = dir.file("chained.opus");
    std::vector<unsigned char> two = readFileBytes(opus);
    const std::vector<unsigned char> other = readFileBytes(oggtest::makeOpus(dir.path(), "p", {}, 48000, 2, 0.5));
    // Two complete Opus streams back to back, each with headers of its own, form a chained file.
    two.insert(two.end(), other.begin(), other.end());
    ASSERT_TRUE(writeFileBytes(chained, two));
    struct Case {
        const char* name;
        Open open;
        std::string path;
    };
    const Case refused[] = {
        {"Vorbis as FLAC", decode::openFlac, vorbis},
        {"FLAC as Opus", decode::openOpus, fl},
        {"Opus as Vorbis", decode::openVorbis, opus},
        {"Opus as FLAC in Ogg", decode::openOggFlac, opus},
        {"a WAV file as Opus", decode::openOpus, dir.file("o.wav")},
        {"Opus as Vorbis, libvorbisfile", decode::openVorbisFile, opus},
        {"Vorbis as Opus, libopusfile", decode::openOpusFile, vorbis},
        {"a chained Opus stream", decode::openOpus, chained},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // decodeAll drains the stream, so a refusal may come at opening or at any later read. The
        // chained file counts as refused either way.
        EXPECT_THROW(decodeAll(c.open, c.path), QuelmorError);
    }
    // Damage in the middle: a refusal or a decode, never anything worse; a
    // FLAC frame with a wrong CRC is refused.
    const Case damaged[] = {{"FLAC", decode::openFlac, fl},
                            {"Vorbis", decode::openVorbis, vorbis},
                            {"Opus", decode::openOpus, opus},
                            {"Vorbis, libvorbisfile", decode::openVorbisFile, vorbis},
                            {"Opus, libopusfile", decode::openOpusFile, opus}};
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> b = readFileBytes(c.path);
        // XOR with a nonzero mask changes each of the 64 bytes, so the damage cannot leave the
        // data as it was.
        for (size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) b[i] ^= 0x5a;
        const std::string p = dir.file("damaged");
        ASSERT_TRUE(writeFileBytes(p, b));
        if (c.open == decode::openFlac) {
            EXPECT_THROW(decodeAll(c.open, p), QuelmorError);
        } else {
            // Both outcomes pass here, but an exception of another type escapes the handler and
            // fails the test.
            try {
                decodeAll(c.open, p);
            } catch (const QuelmorError&) {
            }
        }
        // The cut is made on top of the flipped bytes: the file keeps its first three quarters, so
        // the damaged middle is still in it and the end is missing.
        b.resize(b.size() * 3 / 4);
        ASSERT_TRUE(writeFileBytes(p, b));
        try {
            decodeAll(c.open, p);
        } catch (const QuelmorError&) {
        }
    }
}

}  // namespace
