// Bounded MSB-first bit reader over one AAC access unit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Reads past the end of the unit yield zero bits while the position keeps
// counting; the two flags report how far past the end the reader went.
class bitfile {
public:
    // Copies the unit (size bytes) and puts the position at its first bit.
    void start(const uint8_t* bytes, size_t size) {
        S = size;
        buf.assign(size + kPad, 0);
        if (size) std::memcpy(buf.data(), bytes, size);
        P = 0;
        // Both flags depend on the position only: precompute their thresholds.
        exhaustedAt = 32ull * ((S + 3) / 4);
        // An empty unit counts as overrun from the start.
        overrunAt = S ? 32ull * (S / 4 + 1) : 0;
    }

    // Next n bits (0..32) without moving.
    uint32_t peek(unsigned n) const {
        if (n == 0) return 0;
        uint64_t byte = P >> 3;
        if (byte >= S) return 0;
        uint64_t w;  // S + kPad bytes exist, so 8 are readable from any byte below S
        std::memcpy(&w, buf.data() + byte, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        w <<= (P & 7);
        return (uint32_t)(w >> (64 - n));
    }
    // Next 64 bits without moving: at least 57 of them are the unit's (or the
    // zeros after it); 0 once the position is past the unit.
    uint64_t peek64() const {
        uint64_t byte = P >> 3;
        if (byte >= S) return 0;
        uint64_t w;
        std::memcpy(&w, buf.data() + byte, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w << (P & 7);
    }
    uint32_t read(unsigned n) {
        uint32_t v = peek(n);
        P += n;
        return v;
    }
    uint32_t read1() {
        uint64_t byte = P >> 3;
        uint32_t v = byte < S ? (buf[byte] >> (7 - (P & 7))) & 1u : 0u;
        ++P;
        return v;
    }
    void skip(uint64_t n) { P += n; }
    void byte_align() { P = (P + 7) & ~uint64_t(7); }
    uint64_t consumed() const { return P; }
    size_t size() const { return S; }

    // Exhausted: the end of the last 32-bit word holding any byte of the unit is reached.
    bool no_more_reading() const { return P >= exhaustedAt; }
    // Overrun: a 32-bit word beginning past the unit's last byte is reached.
    bool error() const { return P >= overrunAt; }

private:
    static constexpr size_t kPad = 16;  // zero bytes after the unit (at least 12)
    std::vector<uint8_t> buf;
    size_t S = 0;
    uint64_t P = 0;
    uint64_t exhaustedAt = 0, overrunAt = 32;
};
