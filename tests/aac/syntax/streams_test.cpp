// ffmpeg-made ADTS streams of every kind its AAC encoder makes: every unit
// walks to its exact end, and the recorded fields are the global_gains (a
// change of n scales libfaad's decode by 2^(n/4)).
#include <algorithm>
#include <cmath>
#include <functional>

#include "walk_test_util.h"

namespace {

// Decaying tones with noise bursts every 0.3 s (eight-short-window blocks,
// TNS), noise (PNS) and two similar channels (M/S, intensity).
std::string signal(int rate = 44100) {
    return "aevalsrc=exprs='0.25*sin(2*PI*440*t)*exp(-8*mod(t\\,0.3))"
           "+0.3*(random(0)-0.5)*lt(mod(t\\,0.3)\\,0.02)+0.05*sin(2*PI*3000*t)"
           "|0.2*sin(2*PI*445*t)*exp(-8*mod(t\\,0.3))+0.05*(random(1)-0.5)':s=" +
           std::to_string(rate) + ":d=1.5";
}

const std::string kSurround = ",pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=c0|BL=c1|BR=0.7*c0";

struct Kind {
    std::string name;
    std::vector<std::string> args;
    std::string filter;  // appended to the source
    int rate = 44100;
    // Coding tools the stream must contain, so the walk is known to have met them.
    std::function<bool(const WalkStats&)> uses = [](const WalkStats& s) { return s.shortStreams > 0; };
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

bool shortAnd(const WalkStats& s, bool more) { return s.shortStreams > 0 && more; }

std::vector<Kind> kinds() {
    std::vector<Kind> k = {
        {"lc", {"-b:a", "128k"}, ""},
        {"main", {"-profile:a", "aac_main", "-aac_pred", "1", "-b:a", "128k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.prediction > 0); }},
        {"ltp", {"-profile:a", "aac_ltp", "-aac_ltp", "1", "-strict", "-2", "-b:a", "96k"}, ""},
        {"pns", {"-aac_pns", "1", "-b:a", "48k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.sections[13] > 0); }},
        {"no_pns", {"-aac_pns", "0", "-b:a", "48k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.sections[13] == 0); }},
        {"is", {"-aac_is", "1", "-b:a", "48k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.sections[14] + s.sections[15] > 0); }},
        {"no_is", {"-aac_is", "0", "-b:a", "48k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.sections[14] + s.sections[15] == 0); }},
        {"ms", {"-aac_ms", "1", "-b:a", "96k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.msMask > 0); }},
        {"no_ms", {"-aac_ms", "0", "-aac_is", "0", "-b:a", "96k"}, ""},
        {"tns", {"-aac_tns", "1", "-b:a", "96k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.tns > 0); }},
        {"no_tns", {"-aac_tns", "0", "-b:a", "96k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.tns == 0); }},
        {"pce", {"-aac_pce", "1", "-b:a", "96k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.pce > 0); }},
        {"mono", {"-ac", "1", "-b:a", "64k"}, ""},
        {"surround", {"-b:a", "320k"}, kSurround},
        {"surround_pce", {"-aac_pce", "1", "-b:a", "320k"}, kSurround, 44100,
         [](const WalkStats& s) { return shortAnd(s, s.pce > 0); }},
        {"high_rate_escapes", {"-b:a", "320k"}, "", 44100,
         [](const WalkStats& s) { return shortAnd(s, s.escapes > 100); }},
    };
    for (int rate : {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 48000, 64000, 88200, 96000})
        k.push_back({"rate" + std::to_string(rate), {}, "", rate,
                     [](const WalkStats& s) { return s.streams > 0; }});
    return k;
}

class AdtsStreams : public ::testing::TestWithParam<Kind> {};

// Adds n to every recorded field of a copy of the stream.
std::vector<uint8_t> shifted(std::vector<uint8_t> stream, const std::vector<UnitWalk>& units,
                             const StreamWalk& gd, int n) {
    for (const GainFixup& g : gd.fixups) {
        uint8_t* unit = stream.data() + units[g.sampleId - 1].offset;
        writeGainField(unit, g, (uint8_t)(g.orig_gain + n));
    }
    return stream;
}

TEST_P(AdtsStreams, WalkEndsAtUnitEndAndRecordsEveryGlobalGain) {
    const Kind& kind = GetParam();
    TempDir dir;
    std::vector<std::string> args = kind.args;
    std::string path = makeAdts(dir, kind.name, signal(kind.rate) + kind.filter, args);
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> stream = readFileBytes(path);

    StreamWalk gd;
    WalkStats stats;
    std::vector<UnitWalk> units = walkAdts(stream, gd, &stats);
    ASSERT_GT(units.size(), 5u);
    EXPECT_TRUE(kind.uses(stats)) << "short " << stats.shortStreams << " pns " << stats.sections[13]
                                  << " is " << stats.sections[14] + stats.sections[15] << " ms "
                                  << stats.msMask << " tns " << stats.tns << " pce " << stats.pce;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_EQ(units[i].result.error, 0);
        EXPECT_EQ(units[i].result.bytesconsumed, units[i].size);
        EXPECT_EQ(units[i].result.bitsconsumed % 8, 0u);
        // Without counts the walk takes its value-less spectral path: the same end.
        WalkResult plain = quelmorWalk(gd.config, stream.data() + units[i].offset, units[i].size, nullptr);
        EXPECT_EQ(plain.error, 0);
        EXPECT_EQ(plain.bitsconsumed, units[i].result.bitsconsumed);
    }

    // File order: by unit, then by position; each field reads back as recorded.
    size_t records = 0;
    for (auto g = gd.fixups.begin(); g != gd.fixups.end(); ++g, ++records) {
        ASSERT_GE(g->sampleId, 1u);
        ASSERT_LE(g->sampleId, units.size());
        EXPECT_LT(g->sample_offset + (g->bit_offset ? 1u : 0u), units[g->sampleId - 1].size);
        EXPECT_EQ(readGainField(stream.data() + units[g->sampleId - 1].offset, *g), g->orig_gain);
        EXPECT_NE(g->orig_gain, 0);
        if (g + 1 != gd.fixups.end()) {
            const auto n = g + 1;
            const uint64_t pos = 8ull * g->sample_offset + (8 - g->bit_offset) % 8;
            const uint64_t npos = 8ull * n->sample_offset + (8 - n->bit_offset) % 8;
            EXPECT_TRUE(n->sampleId > g->sampleId || (n->sampleId == g->sampleId && npos > pos));
        }
    }
    EXPECT_GT(records, units.size() / 2);

    // The change of every recorded field scales the decoded audio: exactly for
    // 4 steps, to float precision otherwise. Main-profile prediction is not
    // linear in the level (in libfaad and ffmpeg alike), so there only the
    // doubling is checked, to float precision.
    // libfaad has no 7350 Hz support; ffmpeg decodes that one, and a few more
    // kinds as a second decoder.
    const bool viaFfmpeg = kind.rate == 7350 || kind.name == "lc" || kind.name == "surround_pce" ||
                           kind.name == "is";
    const bool predicted = kind.name == "main";
    auto decode = [&](const std::vector<uint8_t>& s) {
        return viaFfmpeg ? decodeAdtsFfmpeg(dir, s) : decodeAdtsFaad(s);
    };
    std::vector<double> base = decode(stream);
    ASSERT_FALSE(base.empty());
    for (int n : {4, 1, -2}) {
        SCOPED_TRACE("change " + std::to_string(n));
        if (gd.max_gain + n > 255 || gd.min_gain + n < 1) continue;
        if (predicted && n != 4) continue;
        std::vector<double> changed = decode(shifted(stream, units, gd, n));
        ASSERT_EQ(changed.size(), base.size());
        const double factor = std::pow(2.0, n / 4.0);
        double worst = 0;
        size_t bad = 0;
        for (size_t i = 0; i < base.size(); ++i) {
            double err = std::fabs(changed[i] - base[i] * factor);
            worst = std::max(worst, err);
            if (n == 4 && !predicted ? err != 0 : err > 1e-5) ++bad;
        }
        EXPECT_EQ(bad, 0u) << "largest difference " << worst;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdtsStreams, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
