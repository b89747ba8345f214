// Ripple's per-row pixel loop: a scalar row that defines the bytes and AVX2 and AVX-512 rows
// chosen at run time, held to it by a differential test.
#pragma once
#include <cstdint>

#include "graphics/blend.h"

// One row of a ripple step: work pixels [first, count) of row y.
struct RippleRow {
  const float* distance;   // the row's distances to the pivot
  const int32_t* phase;    // the row's phase keys (vector rows only; see below)
  const uint8_t* angle;    // the row's angles
  const float* cosine;     // their cosines and sines (AVX-512 row), or null
  const float* sine;
  const int32_t* offsets;  // the amplitude's offset table (vector rows only), or null
  uint32_t* out;           // the work image's row
  int first, count;
  int y;
  int wave_number;
  int64_t shift;          // steps x wave number
  double amplitude;       // the current amplitude as an unsigned 32-bit number
  const uint32_t* saved;  // the saved picture's first row; rows of saved_width pixels
  int saved_width, saved_height;
};

// Phase key of a distance: 2 x floor(distance x wave number), plus 1 when the product is not
// whole. The wave index of a step is then floor - shift, plus 1 where the product lies below
// the shift and is not whole (the truncation toward 0 of a negative value).
inline int64_t effect_ripple_phase_key(float distance, int wave_number) {
  const double a = double(distance) * double(wave_number);  // exact: 24 x 13 bits
  const int64_t whole = int64_t(a);                         // a >= 0
  return 2 * whole + (double(whole) != a ? 1 : 0);
}

// The index into the saved picture of the sample for work pixel (x, y) at wave index e, or -1
// when the sample lies outside: s = sin[e & 255] x amplitude, column trunc(x + s cos[angle]),
// row trunc(y - s sin[angle]), in double; inside when -1 < column < width, -1 < row < height
// before the truncation.
inline int64_t effect_ripple_source(int x, int y, int64_t e, uint8_t angle, double amplitude,
                                    int width, int height) {
  const double s = double(g_sine_table[e & 255]) * amplitude;
  const double sx = double(x) + s * double(g_cosine_table[angle]);
  const double sy = double(y) - s * double(g_sine_table[angle]);
  if (!(sx > -1.0 && sx < double(width) && sy > -1.0 && sy < double(height))) return -1;
  return int64_t(int(sy)) * width + int(sx);
}

// Offset table of an amplitude for the vector rows: entry angle x 256 + e holds, for each of
// the column and row offsets p (s cos[angle] and -s sin[angle]), floor(p) as a signed byte
// (bits 0-7 column, 8-15 row), whether p is not whole (bits 16, 17), and bit 18 when either
// lies so close below a whole number that x + p may round up to it. Then, where bit 18 is
// clear, the sample column is x + floor(p), or 0 when that is -1 and p not whole (the
// truncation toward 0 of a value in (-1, 0)); the same for rows. Amplitudes up to
// RIPPLE_OFFSET_AMPLITUDE_MAX and pictures up to RIPPLE_OFFSET_SIDE_MAX pixels a side. Along a
// row the angle changes slowly and the wave index fast, so the entries a row reads lie in a
// few kilobytes of the table.
constexpr int RIPPLE_OFFSET_ENTRIES = 65536;
constexpr uint32_t RIPPLE_OFFSET_AMPLITUDE_MAX = 100;
constexpr int RIPPLE_OFFSET_SIDE_MAX = 1 << 20;
// Fills the table; 0 (nothing written) for an amplitude above the limit.
int effect_ripple_offsets(int32_t* table, uint32_t amplitude);

// The vector rows read the keys as 32-bit lanes: keys below 2^30, shifts below 2^29 and a
// saved picture of fewer than 2^31 pixels.
constexpr int64_t RIPPLE_VECTOR_KEY_LIMIT = int64_t(1) << 30;
constexpr int64_t RIPPLE_VECTOR_SHIFT_LIMIT = int64_t(1) << 29;

using RippleRowKernel = void (*)(const RippleRow& row);
void effect_ripple_row_scalar(const RippleRow& row);
void effect_ripple_row_avx2(const RippleRow& row);
// Needs no offset table: the sines and cosines are looked up in registers.
void effect_ripple_row_avx512(const RippleRow& row);
// The AVX2 row when the processor has it, else null.
RippleRowKernel effect_ripple_row_vector();
// The AVX-512 row (F, BW, VL, DQ) when the processor has it, else null.
RippleRowKernel effect_ripple_row_wide();
// The row in use for rows the vector limits allow: the best the processor has unless
// effect_ripple_use chose another.
RippleRowKernel effect_ripple_row_current();
void effect_ripple_use(RippleRowKernel kernel);
