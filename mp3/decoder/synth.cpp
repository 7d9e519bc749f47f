// Polyphase synthesis filter bank (ISO/IEC 11172-3 Annex A) with unclipped
// double outputs on the 16-bit scale, and the peak tracker.
#include <cmath>

#include "cli/runtime/settings.h"
#include "mp3/decoder/internal.h"
#include "mp3/decoder/tables.h"

namespace {

struct SynthTables {
    double decwin[512];  // the full window D[0..511], times the output scale
    // Rows V[0..15] and V[33..48] of the matrixing; coefficient k of a row
    // also serves subband 31 - k, with the sign of the row's parity.
    double matrix[32][16];
    int odd[32];
};
SynthTables S;

// Sixteen 64-value vectors per channel; synth_bo is the slot of the newest.
inline double* ring(PMPSTR mp, int channel) { return mp->synth_buffs[channel]; }

}  // namespace

void make_decode_tables(long scaleval) {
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
        S.decwin[i] = d * static_cast<double>(scaleval);
    }
    for (int r = 0; r < 32; ++r) {
        int i = r < 16 ? r : r - 16 + 33;
        for (int k = 0; k < 16; ++k) S.matrix[r][k] = std::cos((16 + i) * (2 * k + 1) * pi / 64);
        S.odd[r] = i & 1;
    }
}

int synth_1to1(PMPSTR mp, double* bandPtr, int channel, int* pnt) {
    if (channel == 0) mp->synth_bo = (mp->synth_bo + 15) & 15;
    double* V = ring(mp, channel);
    const int bo = mp->synth_bo * 64;

    // Matrixing into V[0..63] of the newest slot.
    double sum[16], dif[16];
    for (int k = 0; k < 16; ++k) {
        sum[k] = bandPtr[k] + bandPtr[31 - k];
        dif[k] = bandPtr[k] - bandPtr[31 - k];
    }
    double u[32];
    for (int r = 0; r < 32; ++r) {
        const double* m = S.matrix[r];
        const double* x = S.odd[r] ? dif : sum;
        double s = 0.0;
        for (int k = 0; k < 16; ++k) s += m[k] * x[k];
        u[r] = s;
    }
    double* v = V + bo;
    for (int i = 0; i < 16; ++i) {
        v[i] = u[i];
        v[32 - i] = -u[i];
    }
    v[16] = 0.0;
    for (int j = 0; j < 16; ++j) {
        v[33 + j] = u[16 + j];  // V[33..48]
    }
    for (int j = 1; j < 16; ++j) v[48 + j] = v[48 - j];

    // Windowing: sample j sums V[128i + j] D[64i + j] and V[128i + 96 + j] D[64i + 32 + j].
    double m = 0.0;
    Float_t*& cursor = channel == 0 ? mp3Out.lSamp : mp3Out.rSamp;
    const bool store = !runSettings.maxAmpOnly && cursor;
    for (int j = 0; j < 32; ++j) {
        double s = 0.0;
        for (int i = 0; i < 8; ++i) {
            s += V[(bo + 128 * i + j) & 1023] * S.decwin[64 * i + j];
            s += V[(bo + 128 * i + 96 + j) & 1023] * S.decwin[64 * i + 32 + j];
        }
        if (store) {
            *cursor++ = s;
            ++mp3Out.procSamp;
        }
        if (s > m)
            m = s;
        else if (-s > m)
            m = -s;
    }
    if (mp3Out.maxSamp && m > *mp3Out.maxSamp) *mp3Out.maxSamp = m;
    *pnt += 128;
    return 0;
}

int synth_1to1_mono(PMPSTR mp, double* bandPtr, int* pnt) {
    int p = *pnt;
    synth_1to1(mp, bandPtr, 0, &p);
    *pnt += 64;
    return 0;
}
