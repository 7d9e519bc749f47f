// rgpcm: WAV parsing, bad files, rate switching within one album, results as printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/gain_analysis.h"
#include "tests/analysis/tool_helpers.h"

namespace {

using namespace analysis_test;

// Runs the built rgpcm program on WAV files made in memory and checks its exit status and printed
// text. Samples from tone are wrapped by wavBytes, written to a folder that belongs to the test,
// and passed to the program with standard error merged into the captured output. For expected
// gains, feed drives the analysis engine in-process and expected formats the result; its first
// call must have first set, and later calls share the same state until the album gain is read. The
// format tests cut, patch or extend a plain WAV image at fixed header offsets, so they depend on
// the exact layout wavBytes produces.
std::vector<std::int16_t> tone(int channels, long frames, double amp) {
    std::vector<std::int16_t> v;
    // The angle per frame is fixed, so the pitch follows the rate: the first channel is about 2106
    // Hz at 44100 and 382 Hz at 8000. The second channel has twice that frequency.
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(static_cast<std::int16_t>(std::lround(amp * std::sin(0.3 * (c + 1) * static_cast<double>(i)))));
    return v;
}

// The engine fed directly, formatted as rgpcm prints it.
std::string expected(Float_t gain) {
    // The sentinel has to be caught before formatting, or it would be printed as an ordinary
    // number.
    if (gain == GAIN_NOT_ENOUGH_SAMPLES) return "NA";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", gain);
    return buf;
}
// Puts one track through the engine and returns its title gain. Only the first track initialises
// the analysis and the album histogram; a later one just switches the rate, so that the album
// keeps what earlier tracks added.
Float_t feed(GainAnalysis& g, LoudnessHistogram& album, long rate, int channels,
             const std::vector<std::int16_t>& pcm, bool first) {
    EXPECT_EQ(first ? InitGainAnalysis(g, album, rate) : ResetSampleFrequency(g, rate), 1);
    std::vector<Float_t> l, r;
    for (std::size_t i = 0; i < pcm.size(); i += static_cast<std::size_t>(channels)) {
        l.push_back(pcm[i]);
        // The last channel of the frame: the right one in stereo, and in mono index i + 0, the
        // same sample as on the left.
        r.push_back(pcm[i + static_cast<std::size_t>(channels) - 1]);
    }
    EXPECT_EQ(AnalyzeSamples(g, l.data(), r.data(), l.size(), channels), 1);
    return GetTitleGain(g, album);
}

// googletest builds a new fixture object for each test, so each gets an empty folder that is
// removed when the test ends.
class Rgpcm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(rgpcmPath())) << rgpcmPath() << " is not built"; }
    Result rgpcm(const std::vector<std::string>& files) {
        std::string cmd = rgpcmPath();
        for (const auto& f : files) cmd.append(" ").append(quote(f));
        // Error messages join the rows in one string, so a test can look for either, and a
        // comparison of the whole output also rules out stray warnings.
        return run(cmd + " 2>&1");
    }
    TempDir dir;
};

TEST_F(Rgpcm, AnAlbumAcrossRatesMatchesTheEngine) {
    const auto a = tone(2, 44100 * 2, 9000);
    const auto b = tone(1, 8000 * 3, 2000);
    // A block at 44100 Hz is 44100 / 20 = 2205 frames, so this is one frame short.
    const auto c = tone(2, 2204, 9000);  // too short for one block
    writeFile(dir.file("a.wav"), wavBytes(44100, 2, a));
    writeFile(dir.file("b.wav"), wavBytes(8000, 1, b));
    writeFile(dir.file("c.wav"), wavBytes(44100, 2, c));
    const Result r = rgpcm({dir.file("a.wav"), dir.file("b.wav"), dir.file("c.wav")});
    ASSERT_EQ(r.status, 0) << r.out;

    GainAnalysis g;
    LoudnessHistogram albumHistogram;
    // The three calls follow the order of the files on the command line and carry state from one
    // to the next, which is why they are separate statements.
    const std::string ta = expected(feed(g, albumHistogram, 44100, 2, a, true));
    const std::string tb = expected(feed(g, albumHistogram, 8000, 1, b, false));
    const std::string tc = expected(feed(g, albumHistogram, 44100, 2, c, false));
    const std::string album = expected(GetAlbumGain(albumHistogram));
    EXPECT_EQ(tc, "NA");
    // Compares the full text, which fixes the order of the rows, the tab, the two decimals and the
    // closing album line.
    EXPECT_EQ(r.out, dir.file("a.wav") + "\t" + ta + "\n" + dir.file("b.wav") + "\t" + tb + "\n" +
                         dir.file("c.wav") + "\t" + tc + "\n" + "album\t" + album + "\n");

    // An album without a single block still gets its rows, with NA in both.
    const Result shortOnly = rgpcm({dir.file("c.wav")});
    EXPECT_EQ(shortOnly.out, dir.file("c.wav") + "\tNA\nalbum\tNA\n");
}

// Chunks other writers add, the extensible format header and an unknown data size.
TEST_F(Rgpcm, ReadsTheWavVariantsOfOtherWriters) {
    const auto pcm = tone(2, 32000, 7000);
    const std::string plain = wavBytes(32000, 2, pcm);
    writeFile(dir.file("plain.wav"), plain);
    const Result base = rgpcm({dir.file("plain.wav")});
    ASSERT_EQ(base.status, 0) << base.out;
    // The gain is kept as text; each variant holds the same samples and must print exactly this.
    const std::string value = parseRows(base.out)[dir.file("plain.wav")];

    std::vector<std::pair<std::string, std::string>> variants;
    {   // an odd-sized LIST chunk with its pad byte before fmt
        std::string w = plain;
        std::string list = "LIST";
        // The size is 5, without the pad byte. A reader that skips only 5 bytes would look for the
        // next chunk one byte too early.
        put32(list, 5);
        list += std::string("INFOx") + '\0';
        // Offset 12 is just after "RIFF", the size and "WAVE". The RIFF size is left as it was, so
        // it is now 14 bytes too small.
        w.insert(12, list);
        variants.emplace_back("list", w);
    }
    {   // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format
        std::string fmt;
        put16(fmt, 0xFFFE);
        // Bytes 22 to 35 of the plain header: channels, rate, byte rate, frame size and bits per
        // sample, unchanged between the two formats.
        fmt += plain.substr(22, 14);
        // The length of the extension that follows: 2 bytes of valid bits, 4 of channel mask and
        // 16 of sub-format.
        put16(fmt, 22);
        put16(fmt, 16);
        put32(fmt, 3);
        put16(fmt, 1);
        // The length 14 is given because the literal contains zero bytes, and a plain C string
        // would end at the first.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        std::string w = "RIFF";
        put32(w, 0);
        w += "WAVEfmt ";
        put32(w, static_cast<std::uint32_t>(fmt.size()));
        // Offset 36 is where the plain file's data chunk begins, header included.
        w += fmt + plain.substr(36);
        variants.emplace_back("extensible", w);
    }
    {   // a streaming writer's unknown data size
        std::string w = plain;
        // Bytes 40 to 43 hold the data size, which becomes 0xFFFFFFFF.
        for (int i = 40; i < 44; ++i) w[static_cast<std::size_t>(i)] = '\xFF';
        variants.emplace_back("unknown-size", w);
    }
    for (const auto& [name, bytes] : variants) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name + ".wav");
        writeFile(path, bytes);
        const Result r = rgpcm({path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(parseRows(r.out)[path], value);
    }
}

TEST_F(Rgpcm, BadFilesGiveAMessageAndFailure) {
    const std::string good = wavBytes(44100, 2, tone(2, 4410, 5000));
    // Overwrites bytes in place without changing the length, so each case differs from the good
    // file only in the named field.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string w = good;
        w.replace(at, bytes.size(), bytes);
        return w;
    };
    auto le16 = [](unsigned v) { std::string s; put16(s, v); return s; };
    auto le32 = [](std::uint32_t v) { std::string s; put32(s, v); return s; };
    // Offsets into the 44-byte header: 12 is the fmt tag, 16 its size, 20 the format code, 22 the
    // channels, 24 the rate, 34 the bits per sample and 40 the data size. The header-only case
    // keeps 36 bytes, which ends exactly after the fmt chunk.
    const struct { const char* name; std::string bytes; const char* message; } cases[] = {
        {"empty", "", "not a RIFF WAVE file"},
        {"aiff", patched(0, "FORM"), "not a RIFF WAVE file"},
        {"header-only", good.substr(0, 36), "no data chunk"},
        {"24-bit", patched(34, le16(24)), "only 16-bit integer PCM"},
        {"float", patched(20, le16(3)), "only 16-bit integer PCM"},
        {"three-channels", patched(22, le16(3)), "3 channels"},
        {"96k", patched(24, le32(96000)), "sample rate 96000 Hz is not supported"},
        {"data-past-end", patched(40, le32(1u << 30)), "runs past the end"},
        {"fmt-past-end", patched(16, le32(0x7FFFFFF0)), "bad fmt chunk"},
        {"fmt-too-small", patched(16, le32(8)), "bad fmt chunk"},
        {"data-before-fmt", patched(12, "data"), "data chunk before fmt chunk"},
        {"chunk-past-end", patched(12, "junk" + le32(1u << 30)), "chunk runs past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".wav");
        writeFile(path, c.bytes);
        const Result r = rgpcm({path});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("album"), std::string::npos) << r.out;
    }

    // A bad file after a good one stops the run before any album line.
    writeFile(dir.file("good.wav"), good);
    // The second file is never created. The first one's row must still appear, so results are
    // printed before the failure.
    const Result mixed = rgpcm({dir.file("good.wav"), dir.file("missing.wav")});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find(dir.file("good.wav") + "\t"), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find("cannot open"), std::string::npos) << mixed.out;
    EXPECT_EQ(mixed.out.find("album"), std::string::npos) << mixed.out;

    // Without file arguments the status is 2, distinct from the 1 of a bad file.
    EXPECT_EQ(run(rgpcmPath() + " 2>/dev/null").status, 2);
}

// Every cut of a file with an extra chunk ends in a result or a message, never a crash.
TEST_F(Rgpcm, EveryTruncationEndsCleanly) {
    std::string w = wavBytes(8000, 1, tone(1, 450, 3000));
    std::string list = "LIST";
    put32(list, 3);
    list += std::string("abc") + '\0';
    w.insert(12, list);
    // The LIST chunk fills bytes 12 to 23, fmt 24 to 47 and the data header 48 to 55. The cuts
    // therefore fall in each of the headers and up to 24 bytes into the samples.
    for (std::size_t len = 0; len <= 80; ++len) {
        SCOPED_TRACE(len);
        const std::string path = dir.file("cut.wav");
        writeFile(path, w.substr(0, len));
        const Result r = rgpcm({path});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("rgpcm: "), std::string::npos) << r.out;
    }
    // A cut well inside the samples leaves a data chunk longer than the file: refused.
    const std::string path = dir.file("cut.wav");
    // The file has 956 bytes, so 855 remain: 799 bytes of samples where the header announces 900,
    // with the last sample split in half.
    writeFile(path, w.substr(0, w.size() - 101));
    const Result r = rgpcm({path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("runs past the end"), std::string::npos) << r.out;
}

}  // namespace
