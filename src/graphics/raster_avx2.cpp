// The AVX2 span filler of the rasteriser: eight pixels at a time, the same arithmetic in the
// same order as the plain vector path (two steps of four per eight pixels, no fused
// multiply-add), so both give the same bytes.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "graphics/raster.h"

namespace {

// a + floor((b - a) x w / 256) per 16-bit channel, w in 0..256 given doubled: the same value
// as (a x (256 - w) + b x w) >> 8.
inline __m256i lerp16(__m256i a, __m256i b, __m256i w2) {
  return _mm256_add_epi16(a, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, a), 7), w2));
}

// Per-pixel weights doubled and spread over the pixel's four 16-bit channels, for the pixel
// pairs (0, 1 | 4, 5) and (2, 3 | 6, 7).
inline void spread(__m256i w, __m256i* first, __m256i* second) {
  const __m256i doubled = _mm256_slli_epi32(w, 1);
  const __m256i both = _mm256_or_si256(doubled, _mm256_slli_epi32(doubled, 16));
  *first = _mm256_unpacklo_epi32(both, both);
  *second = _mm256_unpackhi_epi32(both, both);
}

// Eight pixels from the texel pairs (column x0 and x0 + 1) of their two rows, loaded in the
// pixel order 0, 1, 4, 5 (`top_a`, `bottom_a`) and 2, 3, 6, 7 (`top_b`, `bottom_b`). A byte
// shuffle puts the first texels of two pixels before their second texels, so one unpack
// gives the left column and the other the right column of the same pixels.
inline __m256i filter8(__m256i top_a, __m256i top_b, __m256i bottom_a, __m256i bottom_b,
                       __m256i fx, __m256i fy) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i split = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,
                                         0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  __m256i wx_a, wx_b, wy_a, wy_b;
  spread(fx, &wx_a, &wx_b);
  spread(fy, &wy_a, &wy_b);
  auto row = [&](__m256i pairs, __m256i w) {
    pairs = _mm256_shuffle_epi8(pairs, split);
    return lerp16(_mm256_unpacklo_epi8(pairs, zero), _mm256_unpackhi_epi8(pairs, zero), w);
  };
  const __m256i a = lerp16(row(top_a, wx_a), row(bottom_a, wx_a), wy_a);
  const __m256i b = lerp16(row(top_b, wx_b), row(bottom_b, wx_b), wy_b);
  return _mm256_or_si256(_mm256_packus_epi16(a, b), _mm256_set1_epi32(int32_t(0xFF000000u)));
}

// Four texel pairs (8 bytes from each index) in one register; plain loads, which beat the
// gather instructions on several processors.
inline __m256i load_pairs(const uint32_t* texels, const int32_t* index) {
  const __m128i low = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + index[0]))),
                   reinterpret_cast<const double*>(texels + index[1])));
  const __m128i high = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + index[2]))),
                   reinterpret_cast<const double*>(texels + index[3])));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

}  // namespace

void raster_fill_span_avx2(uint32_t* row, int x_begin, int x_end, float a, float b, float c,
                           float da, float db, float dc, const uint32_t* texels, int width,
                           int height) {
  const __m128 lane = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  const __m128 a4 = _mm_add_ps(_mm_set1_ps(a), _mm_mul_ps(lane, _mm_set1_ps(da)));
  const __m128 b4 = _mm_add_ps(_mm_set1_ps(b), _mm_mul_ps(lane, _mm_set1_ps(db)));
  const __m128 c4 = _mm_add_ps(_mm_set1_ps(c), _mm_mul_ps(lane, _mm_set1_ps(dc)));
  const __m128 sa4 = _mm_set1_ps(4.0f * da), sb4 = _mm_set1_ps(4.0f * db),
               sc4 = _mm_set1_ps(4.0f * dc);
  __m256 va = _mm256_setr_m128(a4, _mm_add_ps(a4, sa4));
  __m256 vb = _mm256_setr_m128(b4, _mm_add_ps(b4, sb4));
  __m256 vc = _mm256_setr_m128(c4, _mm_add_ps(c4, sc4));
  const __m256 step_a = _mm256_set1_ps(4.0f * da), step_b = _mm256_set1_ps(4.0f * db),
               step_c = _mm256_set1_ps(4.0f * dc);
  const __m256 one = _mm256_set1_ps(1.0f), centre = _mm256_set1_ps(128.0f),
               zero = _mm256_setzero_ps();
  const __m256 mu = _mm256_set1_ps(256.0f * float(width - 1));
  const __m256 mv = _mm256_set1_ps(256.0f * float(height - 1));
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i madd_width = _mm256_set1_epi32(int32_t(uint32_t(width) | 1u << 16));
  alignas(32) int32_t top_index[8];
  for (int x = x_begin; x < x_end; x += 8) {
    const __m256 w = _mm256_div_ps(one, va);
    __m256 u = _mm256_sub_ps(_mm256_mul_ps(vb, w), centre);
    __m256 v = _mm256_sub_ps(_mm256_mul_ps(vc, w), centre);
    u = _mm256_min_ps(_mm256_max_ps(u, zero), mu);
    v = _mm256_min_ps(_mm256_max_ps(v, zero), mv);
    // The whole part splits into the texel (high bits) and the 8-bit weight (low bits).
    const __m256i su256 = _mm256_cvttps_epi32(u);
    const __m256i sv256 = _mm256_cvttps_epi32(v);
    const __m256i ix = _mm256_srli_epi32(su256, 8), iy = _mm256_srli_epi32(sv256, 8);
    const __m256i fx = _mm256_and_si256(su256, low_byte);
    const __m256i fy = _mm256_and_si256(sv256, low_byte);
    // At the last column the pair starts one column back, at the last row the two rows
    // start one row back, their weight moved onto the second texel or row: the same
    // colours, no read past the texture, and the lower row always one row down.
    // The last column or row is where the clamped position reached its maximum.
    const __m256i back = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cmp_ps(u, mu, _CMP_EQ_OQ)), 31);
    const __m256i up = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cmp_ps(v, mv, _CMP_EQ_OQ)), 31);
    const __m256i fx_pair = _mm256_add_epi32(fx, _mm256_slli_epi32(back, 8));
    const __m256i fy_pair = _mm256_add_epi32(fy, _mm256_slli_epi32(up, 8));
    const __m256i base = _mm256_madd_epi16(
        _mm256_or_si256(_mm256_sub_epi32(iy, up), _mm256_slli_epi32(_mm256_sub_epi32(ix, back), 16)),
        madd_width);
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    _mm256_store_si256(reinterpret_cast<__m256i*>(top_index),
                       _mm256_permutevar8x32_epi32(base, order));
    // Read the indices back from memory: cheaper than extracting eight lanes.
    asm volatile("" ::: "memory");
    const __m256i top_a = load_pairs(texels, top_index);
    const __m256i top_b = load_pairs(texels, top_index + 4);
    const __m256i bottom_a = load_pairs(texels + width, top_index);
    const __m256i bottom_b = load_pairs(texels + width, top_index + 4);
    const __m256i out = filter8(top_a, top_b, bottom_a, bottom_b, fx_pair, fy_pair);
    const int n = std::min(8, x_end - x);
    if (n == 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), out);
    } else {
      alignas(32) uint32_t pixels[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(pixels), out);
      for (int k = 0; k < n; k++) row[x + k] = pixels[k];
    }
    va = _mm256_add_ps(_mm256_add_ps(va, step_a), step_a);
    vb = _mm256_add_ps(_mm256_add_ps(vb, step_b), step_b);
    vc = _mm256_add_ps(_mm256_add_ps(vc, step_c), step_c);
  }
}
