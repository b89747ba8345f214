// Ripple's row with AVX2: 8 pixels per step, the same double products as the scalar row
// (this file is built without fused multiply-adds), the wave index from the phase keys.
#include <immintrin.h>

#include "graphics/blend.h"
#include "graphics/effect_ripple.h"

namespace {

// The sample indices of the 8 pixels from x (-1 outside) into the saved picture, and the
// pixels read from them by scalar loads (faster than a gather here).
inline void fetch(const RippleRow& row, int x, __m256i index, __m256i inside, int32_t* at) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                     _mm256_or_si256(index, _mm256_xor_si256(inside, _mm256_set1_epi32(-1))));
  uint32_t* out = row.out + x;
  if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xFF) {
    for (int j = 0; j < 8; ++j) out[j] = row.saved[at[j]];
  } else {
    for (int j = 0; j < 8; ++j) out[j] = at[j] < 0 ? 0 : row.saved[at[j]];
  }
}

// The wave index of 8 pixels from their phase keys: floor - shift, plus 1 below the shift
// where the product is not whole; taken modulo 256.
inline __m256i wave_index(const RippleRow& row, int x, __m256i shift, __m256i shift2) {
  const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.phase + x));
  const __m256i below = _mm256_and_si256(_mm256_cmpgt_epi32(shift2, key), key);
  return _mm256_and_si256(_mm256_add_epi32(_mm256_sub_epi32(_mm256_srli_epi32(key, 1), shift),
                                           _mm256_and_si256(below, _mm256_set1_epi32(1))),
                          _mm256_set1_epi32(255));
}

// With the amplitude's offset table: integer offsets, the few samples the table marks as near
// a whole number done in double.
void row_offsets(const RippleRow& row) {
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i shift = _mm256_set1_epi32(int32_t(row.shift));
  const __m256i shift2 = _mm256_set1_epi32(int32_t(row.shift * 2));
  const __m256i width = _mm256_set1_epi32(row.saved_width);
  const __m256i last_column = _mm256_set1_epi32(row.saved_width - 1);
  const __m256i last_row = _mm256_set1_epi32(row.saved_height - 1);
  const __m256i y = _mm256_set1_epi32(row.y);
  const int* table = row.offsets;
  int x = row.first;
  __m256i column =
      _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  alignas(32) int32_t at[8];
  for (; x + 8 <= row.count; x += 8) {
    const __m256i e = wave_index(row, x, shift, shift2);
    const __m256i angle =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.angle + x)));
    const __m256i t =
        _mm256_i32gather_epi32(table, _mm256_or_si256(_mm256_slli_epi32(angle, 8), e), 4);
    // Columns and rows: x + floor(p), and -1 becomes 0 where p is not whole.
    __m256i col = _mm256_add_epi32(column, _mm256_srai_epi32(_mm256_slli_epi32(t, 24), 24));
    __m256i line = _mm256_add_epi32(y, _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 24));
    col = _mm256_sub_epi32(col, _mm256_and_si256(_mm256_cmpeq_epi32(col, minus_one),
                                                 _mm256_srai_epi32(_mm256_slli_epi32(t, 15), 31)));
    line =
        _mm256_sub_epi32(line, _mm256_and_si256(_mm256_cmpeq_epi32(line, minus_one),
                                                _mm256_srai_epi32(_mm256_slli_epi32(t, 14), 31)));
    column = _mm256_add_epi32(column, _mm256_set1_epi32(8));
    // Inside: both as unsigned numbers at most the last column and row.
    const __m256i inside =
        _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(col, last_column), col),
                         _mm256_cmpeq_epi32(_mm256_min_epu32(line, last_row), line));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(line, width), col);
    const int near = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(t, 13)));
    if (near == 0) {
      fetch(row, x, index, inside, at);
      continue;
    }
    alignas(32) int32_t waves[8], angles[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(waves), e);
    _mm256_store_si256(reinterpret_cast<__m256i*>(angles), angle);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_or_si256(index, _mm256_xor_si256(inside, minus_one)));
    for (int j = 0; j < 8; ++j) {
      if (near >> j & 1)
        at[j] = int32_t(effect_ripple_source(x + j, row.y, waves[j], uint8_t(angles[j]),
                                             row.amplitude, row.saved_width, row.saved_height));
      row.out[x + j] = at[j] < 0 ? 0 : row.saved[at[j]];
    }
  }
  if (x < row.count) {
    RippleRow rest = row;
    rest.first = x;
    effect_ripple_row_scalar(rest);
  }
}

// Any amplitude: the products in double.
void row_double(const RippleRow& row) {
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i shift = _mm256_set1_epi32(int32_t(row.shift));
  const __m256i shift2 = _mm256_set1_epi32(int32_t(row.shift * 2));
  const __m256i width = _mm256_set1_epi32(row.saved_width);
  const __m256i height = _mm256_set1_epi32(row.saved_height);
  const __m256d amplitude = _mm256_set1_pd(row.amplitude);
  const __m256d y = _mm256_set1_pd(double(row.y));
  const __m256d four = _mm256_set1_pd(4.0), eight = _mm256_set1_pd(8.0);
  int x = row.first;
  __m256d x_low = _mm256_add_pd(_mm256_set1_pd(double(x)), _mm256_setr_pd(0, 1, 2, 3));
  __m256d x_high = _mm256_add_pd(x_low, four);
  for (; x + 8 <= row.count; x += 8) {
    const __m256i e = wave_index(row, x, shift, shift2);
    const __m256 wave = _mm256_i32gather_ps(g_sine_table, e, 4);
    const __m256i angle =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.angle + x)));
    const __m256 cosine = _mm256_i32gather_ps(g_cosine_table, angle, 4);
    const __m256 sine = _mm256_i32gather_ps(g_sine_table, angle, 4);
    __m128i sx[2], sy[2];
    for (int h = 0; h < 2; ++h) {
      const __m128 w = h ? _mm256_extractf128_ps(wave, 1) : _mm256_castps256_ps128(wave);
      const __m128 c = h ? _mm256_extractf128_ps(cosine, 1) : _mm256_castps256_ps128(cosine);
      const __m128 n = h ? _mm256_extractf128_ps(sine, 1) : _mm256_castps256_ps128(sine);
      const __m256d s = _mm256_mul_pd(_mm256_cvtps_pd(w), amplitude);
      const __m256d fx = _mm256_add_pd(h ? x_high : x_low, _mm256_mul_pd(s, _mm256_cvtps_pd(c)));
      const __m256d fy = _mm256_sub_pd(y, _mm256_mul_pd(s, _mm256_cvtps_pd(n)));
      // Out of the int range the conversion gives INT_MIN, which the bounds below refuse.
      sx[h] = _mm256_cvttpd_epi32(fx);
      sy[h] = _mm256_cvttpd_epi32(fy);
    }
    x_low = _mm256_add_pd(x_low, eight);
    x_high = _mm256_add_pd(x_high, eight);
    const __m256i col = _mm256_set_m128i(sx[1], sx[0]), line = _mm256_set_m128i(sy[1], sy[0]);
    const __m256i inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(col, minus_one), _mm256_cmpgt_epi32(width, col)),
        _mm256_and_si256(_mm256_cmpgt_epi32(line, minus_one), _mm256_cmpgt_epi32(height, line)));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(line, width), col);
    alignas(32) int32_t at[8];
    fetch(row, x, index, inside, at);
  }
  if (x < row.count) {
    RippleRow rest = row;
    rest.first = x;
    effect_ripple_row_scalar(rest);
  }
}

}  // namespace

void effect_ripple_row_avx2(const RippleRow& row) {
  if (row.offsets) {
    row_offsets(row);
  } else {
    row_double(row);
  }
}
