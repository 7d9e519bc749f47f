// The AAC syntax walker on arbitrary access units, under every stream
// configuration the engine accepts; the first three bytes choose it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aac/syntax/decode.h"

namespace {

[[noreturn]] void fail(const char* what, const GainFixup* f) {
    std::fprintf(stderr, "aacwalk: %s (offset %u, bit %u, value %u)\n", what, f ? f->sample_offset : 0u,
                 f ? f->bit_offset : 0u, f ? f->orig_gain : 0u);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static constexpr uint8_t kObjectTypes[] = {1, 2, 4, 17, 19, 23};
    stream_config cfg;
    cfg.object_type = kObjectTypes[data[0] % 6];
    cfg.sf_index = static_cast<uint8_t>((data[1] & 0x0F) % 12);
    cfg.channelConfiguration = static_cast<uint8_t>(data[1] >> 4);  // 0-15, the reserved ones too
    const bool shortFrame = data[2] & 1;
    if (cfg.object_type == 23)
        cfg.frameLength = shortFrame ? 480 : 512;
    else
        cfg.frameLength = shortFrame ? 960 : 1024;
    cfg.aacSectionDataResilienceFlag = (data[2] >> 1) & 1;
    cfg.aacScalefactorDataResilienceFlag = (data[2] >> 2) & 1;
    cfg.aacSpectralDataResilienceFlag = (data[2] >> 3) & 1;

    // An exact-size copy, so that any read past the unit is caught.
    std::vector<uint8_t> unit(data + 3, data + size);
    GainFixupSink gd;
    gd.sampleId = 1;
    WalkStats stats;
    const WalkResult r = quelmorWalk(cfg, unit.data(), unit.size(), &gd, &stats);
    // Every record must point inside the unit.
    for (const GainFixup& field : gd.fixups) {
        const GainFixup* f = &field;
        const uint32_t last = f->sample_offset + (f->bit_offset ? 1u : 0u);
        if (last >= unit.size()) fail("gain record outside the unit", f);
        if (f->orig_gain == 0) fail("gain record of a zero field", f);
        const unsigned o = f->sample_offset, b = f->bit_offset;
        const unsigned v = b == 0 ? unit[o] : (((unit[o] & ((1u << b) - 1u)) << (8 - b)) | (unit[o + 1] >> b));
        if (v != f->orig_gain) fail("gain record does not match the unit's bits", f);
    }
    // As in libfaad, a walk may end inside the 32-bit word that holds the
    // unit's last byte; anything further is an overrun.
    if (r.error == 0 && r.bytesconsumed > 4 * (unit.size() / 4 + 1)) fail("walk ran past the unit", nullptr);
    quelmorWalk(cfg, unit.data(), unit.size(), nullptr);
    return 0;
}
