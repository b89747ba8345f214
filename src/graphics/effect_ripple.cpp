// Ripple's rows: the scalar row that defines the bytes, the offset table of the AVX2 row and
// the choice among the rows.
#include <atomic>

#include "graphics/blend.h"
#include "graphics/effect_ripple.h"
#include "graphics/vec.h"

namespace {

std::atomic<RippleRowKernel> g_ripple_row{nullptr};

}  // namespace

// Per pixel: e = trunc((distance - steps) x wave number), then the sample of
// effect_ripple_source. The truncation is taken from distance x wave number, which is exact,
// so that any step count gives the true index.
void effect_ripple_row_scalar(const RippleRow& row) {
  const double wave_number = double(row.wave_number);
  for (int x = row.first; x < row.count; ++x) {
    const double a = double(row.distance[x]) * wave_number;
    const int64_t whole = int64_t(a);
    const int64_t e = whole - row.shift + (whole < row.shift && double(whole) != a ? 1 : 0);
    const int64_t at = effect_ripple_source(x, row.y, e, row.angle[x], row.amplitude,
                                            row.saved_width, row.saved_height);
    row.out[x] = at < 0 ? 0 : row.saved[at];
  }
}

namespace {

// floor(p) and the flags of one offset (see effect_ripple_offsets).
uint32_t offset_entry(double p, int shift) {
  int k = int(p);
  if (double(k) > p) --k;
  const bool whole = double(k) == p;
  // Exact where it is small: k + 1 and p are that close.
  const bool near = !whole && double(k + 1) - p <= 0x1p-30;
  return uint32_t(uint8_t(int8_t(k))) << shift | uint32_t(whole ? 0 : 1) << (16 + shift / 8) |
         uint32_t(near ? 1 : 0) << 18;
}

}  // namespace

int effect_ripple_offsets(int32_t* table, uint32_t amplitude) {
  if (amplitude > RIPPLE_OFFSET_AMPLITUDE_MAX) return 0;
  for (int angle = 0; angle < 256; ++angle) {
    for (int e = 0; e < 256; ++e) {
      const double s = double(g_sine_table[e]) * double(amplitude);
      const double px = s * double(g_cosine_table[angle]);
      const double py = -(s * double(g_sine_table[angle]));
      table[angle * 256 + e] = int32_t(offset_entry(px, 0) | offset_entry(py, 8));
    }
  }
  return 1;
}

RippleRowKernel effect_ripple_row_vector() { return vec_has_avx2() ? effect_ripple_row_avx2 : nullptr; }

RippleRowKernel effect_ripple_row_wide() {
  return vec_has_avx512() ? effect_ripple_row_avx512 : nullptr;
}

RippleRowKernel effect_ripple_row_current() {
  RippleRowKernel kernel = g_ripple_row.load(std::memory_order_acquire);
  if (!kernel) {
    kernel = vec_has_avx512() ? effect_ripple_row_avx512
             : vec_has_avx2() ? effect_ripple_row_avx2
                          : effect_ripple_row_scalar;
    g_ripple_row.store(kernel, std::memory_order_release);
  }
  return kernel;
}

void effect_ripple_use(RippleRowKernel kernel) {
  g_ripple_row.store(kernel, std::memory_order_release);
}
