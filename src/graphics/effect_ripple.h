// Ripple's per-row pixel loop: a scalar row that defines the bytes and an AVX2 row chosen at
// run time, held to it by a differential test.
#pragma once
#include <cstdint>

// One row of a ripple step: work pixels [first, count) of row y.
struct RippleRow {
  const float* distance;  // the row's distances to the pivot
  const int32_t* phase;   // the row's phase keys (vector rows only; see below)
  const uint8_t* angle;   // the row's angles
  uint32_t* out;          // the work image's row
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

// The vector rows read the keys as 32-bit lanes: keys below 2^30, shifts below 2^29 and a
// saved picture of fewer than 2^31 pixels.
constexpr int64_t RIPPLE_VECTOR_KEY_LIMIT = int64_t(1) << 30;
constexpr int64_t RIPPLE_VECTOR_SHIFT_LIMIT = int64_t(1) << 29;

using RippleRowKernel = void (*)(const RippleRow& row);
void effect_ripple_row_scalar(const RippleRow& row);
void effect_ripple_row_avx2(const RippleRow& row);
// The AVX2 row when the processor has it, else null.
RippleRowKernel effect_ripple_row_vector();
// The row in use for rows the vector limits allow: the best the processor has unless
// effect_ripple_use chose another.
RippleRowKernel effect_ripple_row_current();
void effect_ripple_use(RippleRowKernel kernel);
