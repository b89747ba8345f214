// Ripple's row with AVX-512: 16 pixels per step, the products in double as the scalar row
// takes them (this file is built without fused multiply-adds), the sines and cosines looked
// up in registers instead of gathered, and one masked gather for the samples.
// GCC 12 takes the undefined upper halves inside some AVX-512 intrinsics for uninitialised
// reads; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "graphics/blend.h"
#include "graphics/effect_ripple.h"

namespace {

// A 256-entry float table held in sixteen registers, loaded once a row: a lookup from memory
// inside the loop goes through the stack every step and costs more than the rest of it.
struct FloatTable {
  __m512 v[16];
};

inline FloatTable load_table(const float* table) {
  FloatTable t;
  for (int p = 0; p < 16; ++p) t.v[p] = _mm512_loadu_ps(table + 16 * p);
  return t;
}

// Entry i & 255 for 16 lanes: pairs of 16-entry blocks by the low five bits, then the three
// high bits choose among the eight.
inline __m512 lookup(const FloatTable& t, __m512i i) {
  const __m512 p0 = _mm512_permutex2var_ps(t.v[0], i, t.v[1]);
  const __m512 p1 = _mm512_permutex2var_ps(t.v[2], i, t.v[3]);
  const __m512 p2 = _mm512_permutex2var_ps(t.v[4], i, t.v[5]);
  const __m512 p3 = _mm512_permutex2var_ps(t.v[6], i, t.v[7]);
  const __m512 p4 = _mm512_permutex2var_ps(t.v[8], i, t.v[9]);
  const __m512 p5 = _mm512_permutex2var_ps(t.v[10], i, t.v[11]);
  const __m512 p6 = _mm512_permutex2var_ps(t.v[12], i, t.v[13]);
  const __m512 p7 = _mm512_permutex2var_ps(t.v[14], i, t.v[15]);
  const __mmask16 b5 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(32));
  const __mmask16 b6 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(64));
  const __mmask16 b7 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(128));
  const __m512 q0 = _mm512_mask_blend_ps(b5, p0, p1);
  const __m512 q1 = _mm512_mask_blend_ps(b5, p2, p3);
  const __m512 q2 = _mm512_mask_blend_ps(b5, p4, p5);
  const __m512 q3 = _mm512_mask_blend_ps(b5, p6, p7);
  return _mm512_mask_blend_ps(b7, _mm512_mask_blend_ps(b6, q0, q1),
                              _mm512_mask_blend_ps(b6, q2, q3));
}

inline __m512d low_half(__m512 v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
inline __m512d high_half(__m512 v) {
  return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

}  // namespace

namespace {

// kRead: the angles' cosines and sines read from the row, else looked up.
template <bool kRead>
void row_avx512(const RippleRow& row) {
  const __m512i one = _mm512_set1_epi32(1), byte = _mm512_set1_epi32(255);
  const __m512i shift = _mm512_set1_epi32(int32_t(row.shift));
  const __m512i shift2 = _mm512_set1_epi32(int32_t(row.shift * 2));
  const __m512i width = _mm512_set1_epi32(row.saved_width);
  const __m512i height = _mm512_set1_epi32(row.saved_height);
  const __m512d amplitude = _mm512_set1_pd(row.amplitude);
  const __m512d y = _mm512_set1_pd(double(row.y));
  const __m512d eight = _mm512_set1_pd(8.0), sixteen = _mm512_set1_pd(16.0);
  const FloatTable sines = load_table(g_sine_table);
  FloatTable cosines{};
  if (!kRead) cosines = load_table(g_cosine_table);
  int x = row.first;
  __m512d x_low =
      _mm512_add_pd(_mm512_set1_pd(double(x)), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
  for (; x + 16 <= row.count; x += 16) {
    // The wave index: floor - shift, plus 1 below the shift where the product is not whole.
    const __m512i key = _mm512_loadu_si512(row.phase + x);
    const __mmask16 below =
        _mm512_mask_cmpgt_epi32_mask(_mm512_test_epi32_mask(key, one), shift2, key);
    __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(key, 1), shift);
    e = _mm512_and_si512(_mm512_mask_add_epi32(e, below, e, one), byte);
    const __m512 wave = lookup(sines, e);
    __m512 cosine, sine;
    if (kRead) {
      cosine = _mm512_loadu_ps(row.cosine + x);
      sine = _mm512_loadu_ps(row.sine + x);
    } else {
      const __m512i angle = _mm512_cvtepu8_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.angle + x)));
      cosine = lookup(cosines, angle);
      sine = lookup(sines, angle);
    }
    const __m512d s_low = _mm512_mul_pd(low_half(wave), amplitude);
    const __m512d s_high = _mm512_mul_pd(high_half(wave), amplitude);
    const __m512d x_high = _mm512_add_pd(x_low, eight);
    // Out of the int range the conversion gives INT_MIN, which the bounds below refuse.
    const __m256i col_low =
        _mm512_cvttpd_epi32(_mm512_add_pd(x_low, _mm512_mul_pd(s_low, low_half(cosine))));
    const __m256i col_high =
        _mm512_cvttpd_epi32(_mm512_add_pd(x_high, _mm512_mul_pd(s_high, high_half(cosine))));
    const __m256i line_low =
        _mm512_cvttpd_epi32(_mm512_sub_pd(y, _mm512_mul_pd(s_low, low_half(sine))));
    const __m256i line_high =
        _mm512_cvttpd_epi32(_mm512_sub_pd(y, _mm512_mul_pd(s_high, high_half(sine))));
    x_low = _mm512_add_pd(x_low, sixteen);
    const __m512i col = _mm512_inserti64x4(_mm512_castsi256_si512(col_low), col_high, 1);
    const __m512i line = _mm512_inserti64x4(_mm512_castsi256_si512(line_low), line_high, 1);
    // Inside: a truncation in (-1, width) and (-1, height) is 0 up to the last column and
    // row, which as unsigned numbers lie below the width and height.
    const __mmask16 inside =
        _mm512_mask_cmplt_epu32_mask(_mm512_cmplt_epu32_mask(col, width), line, height);
    const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(line, width), col);
    _mm512_storeu_si512(row.out + x, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), inside,
                                                                 index, row.saved, 4));
  }
  if (x < row.count) {
    RippleRow rest = row;
    rest.first = x;
    effect_ripple_row_scalar(rest);
  }
}

}  // namespace

void effect_ripple_row_avx512(const RippleRow& row) {
  if (row.cosine && row.sine) {
    row_avx512<true>(row);
  } else {
    row_avx512<false>(row);
  }
}
