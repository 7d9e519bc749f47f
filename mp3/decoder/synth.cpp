// Polyphase synthesis filter bank (ISO/IEC 11172-3 Annex A) with unclipped
// double outputs on the 16-bit scale, and the peak tracker.
#include <cmath>
#include <cstring>

#include "mp3/decoder/internal.h"
#include "mp3/decoder/tables.h"

namespace {

struct SynthTables {
    double decwin[512];  // the full window D[0..511], times the output scale
    // 1 / (2 cos(pi (2k + 1) / (2N))) for the fast DCT of sizes N = 32 ... 2.
    double inv2cos32[16], inv2cos16[8], inv2cos8[4], inv2cos4[2], inv2cos2[1];

    SynthTables();
};

// Built on first use, once, whichever thread comes first; read-only after.
const SynthTables& synthTables() {
    static const SynthTables tables;
    return tables;
}

template <int N>
const double* inv2cos(const SynthTables& S) {
    if constexpr (N == 32) return S.inv2cos32;
    if constexpr (N == 16) return S.inv2cos16;
    if constexpr (N == 8) return S.inv2cos8;
    if constexpr (N == 4) return S.inv2cos4;
    return S.inv2cos2;
}

// X[m] = sum_k x[k] cos(pi m (2k + 1) / (2N)), by splitting into even and odd
// outputs: the even ones are the half-size transform of x[k] + x[N-1-k], the
// odd ones neighbour sums of the half-size transform of the weighted
// differences.
template <int N>
void dct2(const SynthTables& S, const double* x, double* X) {
    if constexpr (N == 1) {
        X[0] = x[0];
    } else {
        constexpr int H = N / 2;
        const double* f = inv2cos<N>(S);
        double a[H], b[H], A[H], C[H];
        for (int k = 0; k < H; ++k) {
            a[k] = x[k] + x[N - 1 - k];
            b[k] = (x[k] - x[N - 1 - k]) * f[k];
        }
        dct2<H>(S, a, A);
        dct2<H>(S, b, C);
        for (int m = 0; m < H; ++m) {
            X[2 * m] = A[m];
            X[2 * m + 1] = m + 1 < H ? C[m] + C[m + 1] : C[m];
        }
    }
}

// The window is scaled to the 16-bit range.
SynthTables::SynthTables() {
    const double scaleval = 32768.0;
    const double pi = 3.14159265358979323846;
    // The window is symmetric about 256 once the sign of every odd block of
    // 64 coefficients is undone.
    for (int i = 0; i < 512; ++i) {
        double d;
        if (i <= 256) {
            d = dewin[i];
        } else {
            int j = 512 - i;
            double c = ((j / 64) & 1) ? -dewin[j] : dewin[j];
            d = ((i / 64) & 1) ? -c : c;
        }
        decwin[i] = d * scaleval;
    }
    auto fill = [&](double* t, int n) {
        for (int k = 0; k < n / 2; ++k) t[k] = 1.0 / (2.0 * std::cos(pi * (2 * k + 1) / (2.0 * n)));
    };
    fill(inv2cos32, 32);
    fill(inv2cos16, 16);
    fill(inv2cos8, 8);
    fill(inv2cos4, 4);
    fill(inv2cos2, 2);
}

// Sixteen 64-value vectors per channel; bo is the slot of the newest.
inline double* ring(SynthState& synth, int channel) { return synth.buffs[channel]; }

}  // namespace

MP3_FILTERBANK_CLONES int synth_1to1(SynthState& synth, MP3DecoderOutput& out, const double* bandPtr, int channel,
                                     int* pnt) {
    const SynthTables& S = synthTables();
    if (channel == 0) synth.bo = (synth.bo + 15) & 15;
    double* V = ring(synth, channel);
    const int bo = synth.bo * 64;

    // Matrixing into V[0..63] of the newest slot: V[i] is the 64-point
    // cosine sum at 16 + i, which symmetry maps onto a 32-point DCT.
    double X[32];
    dct2<32>(S, bandPtr, X);
    double* v = V + bo;
    for (int i = 0; i < 16; ++i) {
        v[i] = X[16 + i];
        v[32 - i] = -X[16 + i];
        v[33 + i] = -X[15 - i];
    }
    v[16] = 0.0;
    for (int j = 1; j < 16; ++j) v[48 + j] = v[48 - j];

    // Windowing: sample j sums V[128i + j] D[64i + j] and V[128i + 96 + j] D[64i + 32 + j].
    // Eight outputs at a time, their sums held in registers over the eight
    // steps of i, each sum still added up from 0.0 in the order of i.
    double pcm[32];
    const double* p1s[8];
    const double* p2s[8];
    for (int i = 0; i < 8; ++i) {
        p1s[i] = V + ((bo + 128 * i) & 1023);
        p2s[i] = V + ((bo + 128 * i + 96) & 1023);
    }
    for (int j0 = 0; j0 < 32; j0 += 8) {
        double acc[8];
        for (int j = 0; j < 8; ++j) acc[j] = 0.0;
        for (int i = 0; i < 8; ++i) {
            const double* p1 = p1s[i] + j0;
            const double* p2 = p2s[i] + j0;
            const double* d1 = S.decwin + 64 * i + j0;
            const double* d2 = d1 + 32;
            for (int j = 0; j < 8; ++j) acc[j] += p1[j] * d1[j] + p2[j] * d2[j];
        }
        for (int j = 0; j < 8; ++j) pcm[j0 + j] = acc[j];
    }
    Float_t*& cursor = channel == 0 ? out.lSamp : out.rSamp;
    if (cursor) {
        std::memcpy(cursor, pcm, sizeof pcm);
        cursor += 32;
        out.procSamp += 32;
    }
    // The largest |x|, by four running maxima: every candidate is +0.0 or
    // more (NaN never wins a comparison), so the order does not matter.
    double m4[4] = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < 32; j += 4) {
        for (int k = 0; k < 4; ++k) {
            const double a = std::fabs(pcm[j + k]);
            m4[k] = a > m4[k] ? a : m4[k];
        }
    }
    double m = m4[0];
    for (int k = 1; k < 4; ++k) m = m4[k] > m ? m4[k] : m;
    if (out.maxSamp && m > *out.maxSamp) *out.maxSamp = m;
    *pnt += 128;
    return 0;
}

int synth_1to1_mono(SynthState& synth, MP3DecoderOutput& out, const double* bandPtr, int* pnt) {
    int p = *pnt;
    synth_1to1(synth, out, bandPtr, 0, &p);
    *pnt += 64;
    return 0;
}

void InitSynth(SynthState& synth) {
    std::memset(&synth, 0, sizeof synth);
    synth.bo = 1;
}

void SynthesiseSlot(SynthState& synth, MP3DecoderOutput& out, const double* left, const double* right) {
    int pnt = 0;
    if (!right) {
        synth_1to1_mono(synth, out, left, &pnt);
    } else {
        int p1 = pnt;
        synth_1to1(synth, out, left, 0, &p1);
        synth_1to1(synth, out, right, 1, &pnt);
    }
}
