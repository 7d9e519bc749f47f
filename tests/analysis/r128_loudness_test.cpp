// The R128 measurement of one track and of an album: the channel weights of
// BS.1770 by decoder layout, the 16-bit input scale, the true peak, and the
// album of finished tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "analysis/r128_loudness.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr unsigned long kRate = 48000;

// `seconds` of a 997 Hz sine of amplitude `a` (full scale 1.0) in the channels
// marked in `on`, interleaved.
std::vector<double> sine(const std::vector<int>& on, double a, double seconds) {
    const size_t n = size_t(seconds * kRate), ch = on.size();
    std::vector<double> s(n * ch, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < ch; ++c)
            if (on[c]) s[i * ch + c] = a * std::sin(2 * kPi * 997.0 * double(i) / kRate);
    return s;
}

double measure(const std::vector<int>& on, ChannelOrder order, double a) {
    R128Loudness r(true, false);
    EXPECT_TRUE(r.start(unsigned(on.size()), kRate, order));
    const std::vector<double> s = sine(on, a, 3.0);
    EXPECT_TRUE(r.addInterleaved(s.data(), s.size() / on.size()));
    return r.integrated();
}

}  // namespace

// A 997 Hz sine at -20 dBFS reads -20 LUFS in both channels of a stereo
// pair; one channel weighs 1 (3 dB less), a surround channel +1.5 dB, and
// the LFE channel nothing.
TEST(R128Loudness, ChannelWeights) {
    const double a = 0.1;  // -20 dBFS
    const struct {
        const char* name;
        std::vector<int> on;
        ChannelOrder order;
        double lufs;
    } cases[] = {
        {"stereo", {1, 1}, ChannelOrder::LeftRight, -20.0},
        {"left only", {1, 0}, ChannelOrder::LeftRight, -23.01},
        {"mono", {1}, ChannelOrder::LeftRight, -23.01},
        {"5.1 centre", {1, 0, 0, 0, 0, 0}, ChannelOrder::CentreFirst, -23.01},
        {"5.1 front pair", {0, 1, 1, 0, 0, 0}, ChannelOrder::CentreFirst, -20.0},
        {"5.1 surround left", {0, 0, 0, 1, 0, 0}, ChannelOrder::CentreFirst, -21.51},
        {"5.1 all but LFE", {1, 1, 1, 1, 1, 0}, ChannelOrder::CentreFirst,
         10 * std::log10(3 * std::pow(10, -2.301) + 2 * std::pow(10, -2.151))},
    };
    for (const auto& c : cases) EXPECT_NEAR(measure(c.on, c.order, a), c.lufs, 0.05) << c.name;
    EXPECT_TRUE(std::isinf(measure({0, 0, 0, 0, 0, 1}, ChannelOrder::CentreFirst, a))) << "LFE only";
}

// Planar 16-bit input reads as its interleaved full-scale equivalent; a mono
// frame fed to a stereo measurement counts on both channels.
TEST(R128Loudness, SixteenBitFrames) {
    const std::vector<double> s = sine({1}, 0.1, 3.0);
    std::vector<double> sixteen(s.size());
    for (size_t i = 0; i < s.size(); ++i) sixteen[i] = s[i] * 32768.0;
    R128Loudness mono(true, false), stereo(true, false);
    ASSERT_TRUE(mono.start(1, kRate, ChannelOrder::LeftRight));
    ASSERT_TRUE(stereo.start(2, kRate, ChannelOrder::LeftRight));
    for (size_t at = 0; at < s.size(); at += 1152) {
        const size_t n = std::min<size_t>(1152, s.size() - at);
        ASSERT_TRUE(mono.add16(sixteen.data() + at, nullptr, n, 1));
        ASSERT_TRUE(stereo.add16(sixteen.data() + at, nullptr, n, 1));
    }
    EXPECT_NEAR(mono.integrated(), -23.01, 0.05);
    EXPECT_NEAR(stereo.integrated(), -20.0, 0.05);
    EXPECT_FALSE(mono.add16(sixteen.data(), sixteen.data(), 10, 3));
}

// A tone at a quarter of the rate whose samples fall between its crests:
// the true peak is the crest, 3 dB above every sample.
TEST(R128Loudness, TruePeak) {
    const size_t n = kRate;
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.5 * std::sin(2 * kPi * double(i) / 4 + kPi / 4);
    R128Loudness r(true, true);
    ASSERT_TRUE(r.start(1, kRate, ChannelOrder::LeftRight));
    ASSERT_TRUE(r.addInterleaved(s.data(), n));
    EXPECT_NEAR(r.truePeak(), 0.5, 0.01);
    R128Loudness none(true, false);
    ASSERT_TRUE(none.start(1, kRate, ChannelOrder::LeftRight));
    ASSERT_TRUE(none.addInterleaved(s.data(), n));
    EXPECT_EQ(none.truePeak(), 0.0);
}

// Finished tracks keep their figures and their gating blocks: the album of a
// loud and a quiet track is their blocks' integrated loudness (the quiet one
// falls under the relative gate), the album of a track with itself is the
// track, and silence or a track shorter than one block adds nothing.
TEST(R128Loudness, AlbumOfFinishedTracks) {
    auto track = [](double a, double seconds) {
        auto r = std::make_unique<R128Loudness>(true, true);
        EXPECT_TRUE(r->start(2, kRate, ChannelOrder::LeftRight));
        const std::vector<double> s = sine({1, 1}, a, seconds);
        EXPECT_TRUE(r->addInterleaved(s.data(), s.size() / 2));
        r->finish();
        return r;
    };
    const auto loud = track(0.1, 4.0), quiet = track(0.001, 4.0), silent = track(0.0, 4.0), blip = track(0.1, 0.2);
    EXPECT_NEAR(loud->integrated(), -20.0, 0.05);
    EXPECT_NEAR(loud->truePeak(), 0.1, 0.001);
    EXPECT_FALSE(loud->addInterleaved(std::vector<double>(2, 0.5).data(), 1));
    EXPECT_TRUE(std::isinf(silent->integrated()));
    EXPECT_TRUE(std::isinf(blip->integrated()));
    EXPECT_NEAR(R128Loudness::album({loud.get(), loud.get()}), loud->integrated(), 1e-9);
    EXPECT_NEAR(R128Loudness::album({loud.get(), quiet.get(), silent.get(), blip.get()}), -20.0, 0.05);
    EXPECT_NEAR(R128Loudness::album({loud.get(), track(0.1 / std::sqrt(2.0), 4.0).get()}),
                10 * std::log10((1.0 + 0.5) / 2) - 20.0, 0.05);
    EXPECT_TRUE(std::isinf(R128Loudness::album({silent.get()})));
    EXPECT_TRUE(std::isinf(R128Loudness::album({})));
}
