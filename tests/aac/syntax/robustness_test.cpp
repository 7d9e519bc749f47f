// Random and mutated access units under every stream configuration: the walk
// ends in a defined result, never reads or writes out of bounds (run under the
// sanitizers), and records only fields inside the unit.
#include <random>
#include <set>

#include "walk_test_util.h"

namespace {

const std::set<int> kResults = {0, 1, 2, 4, 6, 7, 10, 12, 14, 15, 16, 18, 24};

stream_config randomConfig(std::mt19937& rng) {
    static const uint8_t types[] = {1, 2, 4, 17, 19, 23};
    stream_config c;
    c.object_type = types[rng() % 6];
    c.sf_index = (uint8_t)(rng() % 16);
    c.channelConfiguration = (uint8_t)(rng() % 9);
    c.frameLength = (rng() & 1) ? 1024 : 960;
    if (c.object_type == 23) c.frameLength /= 2;
    if (c.object_type >= 17) {
        c.aacSectionDataResilienceFlag = rng() & 1;
        c.aacScalefactorDataResilienceFlag = rng() & 1;
        c.aacSpectralDataResilienceFlag = rng() & 1;
    }
    return c;
}

void checkWalk(const stream_config& cfg, const std::vector<uint8_t>& unit) {
    GainFixupSink gd;
    // A copy of exactly the unit's size, so the sanitizers see any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[unit.size() ? unit.size() : 1]);
    std::copy(unit.begin(), unit.end(), exact.get());
    WalkResult w = quelmorWalk(cfg, exact.get(), unit.size(), &gd);
    EXPECT_TRUE(kResults.count(w.error)) << "result " << int(w.error);
    if (w.error == 0) {
        EXPECT_LE(w.bytesconsumed, 4 * (unit.size() / 4 + 1));
    }
    for (const GainFixup& g : gd.fixups) {
        EXPECT_LT(g.sample_offset + (g.bit_offset ? 1u : 0u), unit.size());
        EXPECT_NE(g.orig_gain, 0);
    }
}

TEST(Robustness, RandomUnits) {
    std::mt19937 rng(20261221);
    for (int i = 0; i < 30000; ++i) {
        stream_config cfg = randomConfig(rng);
        std::vector<uint8_t> unit(rng() % 700);
        // Mostly sparse bytes: long runs of zeros reach deep into the syntax.
        const unsigned density = rng() % 4;
        for (auto& b : unit) b = (uint8_t)(density == 0 ? rng() : (rng() % (density * 4) == 0 ? rng() : 0));
        checkWalk(cfg, unit);
        if (HasFailure()) {
            ADD_FAILURE() << "at iteration " << i;
            return;
        }
    }
}

TEST(Robustness, MutatedRealUnits) {
    TempDir dir;
    std::vector<std::vector<uint8_t>> units;
    std::vector<stream_config> configs;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-b:a", "128k"},
             {"-profile:a", "aac_main", "-aac_pred", "1", "-ac", "1"},
             {"-af", "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-aac_pce", "1", "-b:a", "192k"}}) {
        std::string name = "m";
        name += std::to_string(units.size());
        std::string path = makeAdts(dir, name,
                                    "aevalsrc=exprs='0.3*sin(2*PI*330*t)+0.3*(random(0)-0.5)*lt(mod(t\\,0.2)\\,0.01)'"
                                    ":s=32000:d=1",
                                    args);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> s = readFileBytes(path);
        for (const AdtsFrame& f : splitAdts(s.data(), s.size())) {
            units.emplace_back(s.begin() + f.offset + f.headerLength, s.begin() + f.offset + f.frameLength);
            configs.push_back(adtsStreamConfig(f));
        }
    }
    ASSERT_GT(units.size(), 30u);
    std::mt19937 rng(7);
    for (int i = 0; i < 30000; ++i) {
        size_t k = rng() % units.size();
        std::vector<uint8_t> u = units[k];
        stream_config cfg = configs[k];
        switch (rng() % 4) {
        case 0:  // flip a few bits
            for (int n = 1 + rng() % 4; n-- > 0 && !u.empty();) u[rng() % u.size()] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 1:  // cut short
            u.resize(rng() % (u.size() + 1));
            break;
        case 2:  // overwrite a run with random bytes
            for (size_t p = rng() % (u.size() + 1), n = rng() % 16; n-- > 0 && p < u.size(); ++p) u[p] = (uint8_t)rng();
            break;
        default:  // the same bytes under another configuration
            cfg = randomConfig(rng);
            break;
        }
        checkWalk(cfg, u);
        if (HasFailure()) {
            ADD_FAILURE() << "at iteration " << i;
            return;
        }
    }
}

}  // namespace
