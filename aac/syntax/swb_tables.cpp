// Scale factor band starts and band counts of AAC long, short and low-delay windows.
#include "aac/syntax/swb_tables.h"

// Supplies the constant band layouts of the AAC window sizes. A layout is a band count plus a
// pointer to band starts, both picked by the same sampling frequency index, and several indexes
// can share one array. Each offset array has one entry more than its full-size window has bands,
// so band b runs from entry b up to entry b + 1. The arrays are private to this file and reached
// through the pointer tables at the end. Including the header matters: its extern declarations
// give these constexpr tables external linkage, without which other files could not link to them.
constexpr uint8_t num_swb_1024_window[12] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40};
// 960-line frames have counts of their own but no offset table; their band starts can be read from
// the 1024 tables. At index 0, entry 40 is exactly 960. At index 3, band 48 starts at 928 and
// entry 49 is 1024, past the frame, so the end of the last band has to come from the frame length
// instead.
constexpr uint8_t num_swb_960_window[12] = {40, 40, 45, 49, 49, 49, 46, 46, 42, 42, 42, 40};
// One count serves both frame sizes: a 960-line frame has short windows of 960 / 8 = 120 lines,
// and the last band starts at 112 or lower in every short table.
constexpr uint8_t num_swb_128_window[12] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15};
// A zero marks an index without a low-delay layout and pairs with a null pointer in the offset
// table, here and for 480 lines.
constexpr uint8_t num_swb_512_window[12] = {0, 0, 0, 36, 36, 37, 31, 31, 0, 0, 0, 0};
constexpr uint8_t num_swb_480_window[12] = {0, 0, 0, 35, 35, 37, 30, 30, 0, 0, 0, 0};
// Prediction band limit of AAC Main.
constexpr uint8_t max_pred_sfb[12] = {33, 33, 38, 40, 40, 40, 41, 41, 37, 37, 37, 34};

namespace {

// ISO/IEC 14496-3 swb_offset_long_window for 96 and 88.2 kHz.
constexpr uint16_t swb_offset_1024_96[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,
    56,  64,  72,  80,  88,  96,  108, 120, 132, 144, 156, 172, 188, 212,
    240, 276, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 64 kHz.
constexpr uint16_t swb_offset_1024_64[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,
    72,  80,  88,  100, 112, 124, 140, 156, 172, 192, 216, 240, 268, 304, 344, 384,
    424, 464, 504, 544, 584, 624, 664, 704, 744, 784, 824, 864, 904, 944, 984, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 48 and 44.1 kHz.
constexpr uint16_t swb_offset_1024_48[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
    96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
    480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 32 kHz.
constexpr uint16_t swb_offset_1024_32[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,  96,
    108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448, 480, 512,
    544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 24 and 22.05 kHz.
constexpr uint16_t swb_offset_1024_24[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  76,
    84,  92,  100, 108, 116, 124, 136, 148, 160, 172, 188, 204, 220, 240, 260, 284,
    308, 336, 364, 396, 432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 16, 12 and 11.025 kHz.
constexpr uint16_t swb_offset_1024_16[] = {
    0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  100, 112, 124,
    136, 148, 160, 172, 184, 196, 212, 228, 244, 260, 280, 300, 320, 344, 368,
    396, 424, 456, 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024};
// ISO/IEC 14496-3 swb_offset_long_window for 8 kHz.
constexpr uint16_t swb_offset_1024_8[] = {
    0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120, 132, 144, 156,
    172, 188, 204, 220, 236, 252, 268, 288, 308, 328, 348, 372, 396, 420,
    448, 476, 508, 544, 580, 620, 664, 712, 764, 820, 880, 944, 1024};

// Entries are two bytes wide, so half the size is the entry count: 41 bands need 42 entries, the
// last being the window's end. The numbers are written out rather than read from the count tables,
// so a changed count has to be updated in both places.
static_assert(sizeof swb_offset_1024_96 / 2 == 41 + 1 && sizeof swb_offset_1024_64 / 2 == 47 + 1);
// The 49th band at 48 kHz is wider than its neighbours: it runs from 928 to 1024, 96 lines against
// 32.
static_assert(sizeof swb_offset_1024_48 / 2 == 49 + 1 && sizeof swb_offset_1024_32 / 2 == 51 + 1);
static_assert(sizeof swb_offset_1024_24 / 2 == 47 + 1 && sizeof swb_offset_1024_16 / 2 == 43 + 1);
// No entry falls between 944 and 1024 here, which is why index 11 has 40 bands for both 1024 and
// 960 lines.
static_assert(sizeof swb_offset_1024_8 / 2 == 40 + 1);

// ISO/IEC 14496-3 swb_offset_short_window for 96, 88.2 and 64 kHz.
constexpr uint16_t swb_offset_128_96[] = {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 92, 128};
// ISO/IEC 14496-3 swb_offset_short_window for 48, 44.1 and 32 kHz.
constexpr uint16_t swb_offset_128_48[] = {0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128};
// ISO/IEC 14496-3 swb_offset_short_window for 24 and 22.05 kHz.
constexpr uint16_t swb_offset_128_24[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128};
// ISO/IEC 14496-3 swb_offset_short_window for 16, 12 and 11.025 kHz.
constexpr uint16_t swb_offset_128_16[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 60, 72, 88, 108, 128};
// ISO/IEC 14496-3 swb_offset_short_window for 8 kHz.
constexpr uint16_t swb_offset_128_8[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 60, 72, 88, 108, 128};

static_assert(sizeof swb_offset_128_96 / 2 == 12 + 1 && sizeof swb_offset_128_48 / 2 == 14 + 1);
static_assert(sizeof swb_offset_128_24 / 2 == 15 + 1 && sizeof swb_offset_128_16 / 2 == 15 + 1);
static_assert(sizeof swb_offset_128_8 / 2 == 15 + 1);

// ISO/IEC 14496-3 low-delay swb_offset_512_window for 48 and 44.1 kHz.
constexpr uint16_t swb_offset_512_48[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  60,  68,  76,  84,
    92,  100, 112, 124, 136, 148, 164, 184, 208, 236, 268, 300, 332, 364, 396, 428, 460, 512};
// ISO/IEC 14496-3 low-delay swb_offset_512_window for 32 kHz.
constexpr uint16_t swb_offset_512_32[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,  72,  80,  88,
    96,  108, 120, 132, 144, 160, 176, 192, 212, 236, 260, 288, 320, 352, 384, 416, 448, 480, 512};
// ISO/IEC 14496-3 low-delay swb_offset_512_window for 24 and 22.05 kHz.
constexpr uint16_t swb_offset_512_24[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  80,
    92,  104, 120, 140, 164, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480, 512};
// ISO/IEC 14496-3 low-delay swb_offset_480_window for 48 and 44.1 kHz.
constexpr uint16_t swb_offset_480_48[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,  72,  80,
    88,  96,  108, 120, 132, 144, 156, 172, 188, 212, 240, 272, 304, 336, 368, 400, 432, 480};
// ISO/IEC 14496-3 low-delay swb_offset_480_window for 32 kHz.
constexpr uint16_t swb_offset_480_32[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  60,  64,  72,  80,
    88,  96,  104, 112, 124, 136, 148, 164, 180, 200, 224, 256, 288, 320, 352, 384, 416, 448, 480};
// ISO/IEC 14496-3 low-delay swb_offset_480_window for 24 and 22.05 kHz.
constexpr uint16_t swb_offset_480_24[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  80,
    92,  104, 120, 140, 164, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480};

static_assert(sizeof swb_offset_512_48 / 2 == 36 + 1 && sizeof swb_offset_512_32 / 2 == 37 + 1);
static_assert(sizeof swb_offset_512_24 / 2 == 31 + 1);
static_assert(sizeof swb_offset_480_48 / 2 == 35 + 1 && sizeof swb_offset_480_32 / 2 == 37 + 1);
// Matches the 512-line table for these rates without its final entry, hence one band fewer.
static_assert(sizeof swb_offset_480_24 / 2 == 30 + 1);

}  // namespace

// The order has to agree with the count tables: index 5 pairs 51 bands with the 32 kHz array of 52
// entries. A mismatch would compile and let a band loop read past the array or stop short.
constexpr const uint16_t* swb_offset_1024_window[12] = {
    swb_offset_1024_96, swb_offset_1024_96, swb_offset_1024_64, swb_offset_1024_48,
    swb_offset_1024_48, swb_offset_1024_32, swb_offset_1024_24, swb_offset_1024_24,
    swb_offset_1024_16, swb_offset_1024_16, swb_offset_1024_16, swb_offset_1024_8};
// The grouping differs from the long windows: index 2 shares the 96 kHz array and index 5 the 48
// kHz one.
constexpr const uint16_t* swb_offset_128_window[12] = {
    swb_offset_128_96, swb_offset_128_96, swb_offset_128_96, swb_offset_128_48,
    swb_offset_128_48, swb_offset_128_48, swb_offset_128_24, swb_offset_128_24,
    swb_offset_128_16, swb_offset_128_16, swb_offset_128_16, swb_offset_128_8};
// Only indexes 3 to 7 have an array, so the pointer has to be tested before it is used.
constexpr const uint16_t* swb_offset_512_window[12] = {
    nullptr, nullptr, nullptr, swb_offset_512_48, swb_offset_512_48, swb_offset_512_32,
    swb_offset_512_24, swb_offset_512_24, nullptr, nullptr, nullptr, nullptr};
// The same indexes are null as for 512 lines, but the arrays are separate, so the frame length has
// to choose both the count table and the offset table.
constexpr const uint16_t* swb_offset_480_window[12] = {
    nullptr, nullptr, nullptr, swb_offset_480_48, swb_offset_480_48, swb_offset_480_32,
    swb_offset_480_24, swb_offset_480_24, nullptr, nullptr, nullptr, nullptr};
