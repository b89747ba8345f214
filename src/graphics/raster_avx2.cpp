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

// (a x (256 - w) + b x w) >> 8 on every byte of eight pixels, w in 0..256 per 16-bit half of
// each pixel's lane. The result lies between a and b, so a plus bits 8..15 of (b - a) x w,
// added modulo 256, is exact; even and odd bytes are worked out in place, without widening.
inline __m256i lerp_bytes(__m256i a, __m256i b, __m256i w) {
  const __m256i low = _mm256_set1_epi16(0xFF);
  const __m256i even = _mm256_srli_epi16(
      _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_and_si256(b, low), _mm256_and_si256(a, low)), w), 8);
  const __m256i odd = _mm256_andnot_si256(
      low, _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_srli_epi16(b, 8), _mm256_srli_epi16(a, 8)), w));
  return _mm256_add_epi8(a, _mm256_or_si256(even, odd));
}

// The four texels of eight pixels in pixel order (column x0 and x0 + 1 of rows y0 and
// y0 + 1) and the weights towards the second column and row, in both 16-bit halves.
struct Group {
  __m256i c00, c01, c10, c11, wx, wy;
};

inline __m256i filter8(const Group& g) {
  const __m256i top = lerp_bytes(g.c00, g.c01, g.wx);
  const __m256i bottom = lerp_bytes(g.c10, g.c11, g.wx);
  return _mm256_or_si256(lerp_bytes(top, bottom, g.wy), _mm256_set1_epi32(int32_t(0xFF000000u)));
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

// The first (0) or second (1) texel of each pair, back in pixel order, from pairs loaded in
// the pixel order 0, 1, 4, 5 (`a`) and 2, 3, 6, 7 (`b`).
template <int second>
inline __m256i texel_of_pairs(__m256i a, __m256i b) {
  constexpr int order = second ? _MM_SHUFFLE(3, 1, 3, 1) : _MM_SHUFFLE(2, 0, 2, 0);
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), order));
}

// The constants of one span.
struct SpanSetup {
  __m256i last_su, last_sv, low_byte, madd_width, order, halves, window_limit, window_mask, next_column;
  const uint32_t* texels;
  int width;
  bool window;  // the texture is at least 8 columns and 3 rows
};

// Each pixel's four texels from three rows of 8 texels loaded whole (`r0` to `r2`), where
// `first` holds each pixel's row (0 or 1) and column (0..6) in them.
inline void pick_texels(Group* g, __m256i r0, __m256i r1, __m256i r2, __m256i first,
                        __m256i second) {
  // The row bit moved to the sign picks the lower of each two rows.
  const __m256 lower = _mm256_castsi256_ps(_mm256_slli_epi32(first, 15));
  auto pick = [&](__m256i upper_row, __m256i lower_row, __m256i column) {
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(upper_row, column)),
                         _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(lower_row, column)),
                         lower));
  };
  g->c00 = pick(r0, r1, first);
  g->c01 = pick(r0, r1, second);
  g->c10 = pick(r1, r2, first);
  g->c11 = pick(r1, r2, second);
}

// Three rows of 8 texels from the column and row in the low and high half of lane 0.
inline void load_window(const SpanSetup& k, __m256i corner, __m256i* r0, __m256i* r1,
                        __m256i* r2) {
  const uint32_t at = uint32_t(_mm256_cvtsi256_si32(corner));
  const uint32_t* p = k.texels + size_t(at >> 16) * size_t(k.width) + (at & 0xFFFF);
  *r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  *r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k.width));
  *r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * k.width));
}

// The 8 x 3 texel window of eight pixels: from the smallest column and row of their
// texture positions `su`, `sv` (256 x texel + weight), kept inside the texture.
struct Window {
  __m256i su, sv;
  __m256i first;  // each pixel's row (high half) and column (low half) in the window
  __m256i r0, r1, r2;
  bool inside;  // every pixel's texels lie in the window
};

// Magnified textures: eight pixels mostly read within 8 columns of 3 rows, loaded whole.
inline Window window_of(const SpanSetup& k, __m256i su, __m256i sv) {
  Window w;
  w.su = su;
  w.sv = sv;
  const __m256i at =
      _mm256_or_si256(_mm256_srli_epi32(su, 8), _mm256_slli_epi32(_mm256_srli_epi32(sv, 8), 16));
  __m256i least = _mm256_min_epu16(at, _mm256_permute2x128_si256(at, at, 1));
  least = _mm256_min_epu16(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
  least = _mm256_min_epu16(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
  least = _mm256_min_epu16(least, k.window_limit);
  w.first = _mm256_sub_epi16(at, least);
  // Every pixel's second column within the 8, its rows within the 3 (differences below 0
  // wrap round to large values).
  const __m256i second = _mm256_add_epi16(w.first, k.next_column);
  w.inside = k.window && _mm256_testz_si256(_mm256_or_si256(w.first, second), k.window_mask);
  load_window(k, least, &w.r0, &w.r1, &w.r2);
  return w;
}

// The texels and weights of the window's eight pixels.
inline Group fetch(const SpanSetup& k, const Window& win) {
  Group g;
  const __m256i su = win.su, sv = win.sv;
  if (win.inside) {
    pick_texels(&g, win.r0, win.r1, win.r2, win.first, _mm256_add_epi16(win.first, k.next_column));
    g.wx = _mm256_shuffle_epi8(su, k.halves);
    g.wy = _mm256_shuffle_epi8(sv, k.halves);
    return g;
  }
  const __m256i ix = _mm256_srli_epi32(su, 8), iy = _mm256_srli_epi32(sv, 8);
  const __m256i fx = _mm256_and_si256(su, k.low_byte);
  const __m256i fy = _mm256_and_si256(sv, k.low_byte);
  // At the last column the pair starts one column back, at the last row the two rows
  // start one row back, their weight moved onto the second texel or row: the same
  // colours, no read past the texture, and the lower row always one row down.
  // The last column or row is where the clamped position reached its maximum.
  const __m256i back = _mm256_srli_epi32(_mm256_cmpeq_epi32(su, k.last_su), 31);
  const __m256i up = _mm256_srli_epi32(_mm256_cmpeq_epi32(sv, k.last_sv), 31);
  const __m256i wx = _mm256_add_epi32(fx, _mm256_slli_epi32(back, 8));
  const __m256i wy = _mm256_add_epi32(fy, _mm256_slli_epi32(up, 8));
  g.wx = _mm256_or_si256(wx, _mm256_slli_epi32(wx, 16));
  g.wy = _mm256_or_si256(wy, _mm256_slli_epi32(wy, 16));
  const __m256i base = _mm256_madd_epi16(
      _mm256_or_si256(_mm256_sub_epi32(iy, up), _mm256_slli_epi32(_mm256_sub_epi32(ix, back), 16)),
      k.madd_width);
  alignas(32) int32_t index[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_permutevar8x32_epi32(base, k.order));
  // Read the indices back from memory: cheaper than extracting eight lanes.
  asm volatile("" ::: "memory");
  const __m256i top_a = load_pairs(k.texels, index);
  const __m256i top_b = load_pairs(k.texels, index + 4);
  const __m256i bottom_a = load_pairs(k.texels + k.width, index);
  const __m256i bottom_b = load_pairs(k.texels + k.width, index + 4);
  g.c00 = texel_of_pairs<0>(top_a, top_b);
  g.c01 = texel_of_pairs<1>(top_a, top_b);
  g.c10 = texel_of_pairs<0>(bottom_a, bottom_b);
  g.c11 = texel_of_pairs<1>(bottom_a, bottom_b);
  return g;
}

}  // namespace

void raster_fill_span_avx2(uint32_t* row, int x_begin, int x_end, float a, float b, float c,
                           float da, float db, float dc, const uint32_t* texels, int width,
                           int height) {
  if (x_begin >= x_end) return;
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
  SpanSetup k;
  k.last_su = _mm256_cvttps_epi32(mu);
  k.last_sv = _mm256_cvttps_epi32(mv);
  k.low_byte = _mm256_set1_epi32(0xFF);
  k.madd_width = _mm256_set1_epi32(int32_t(uint32_t(width) | 1u << 16));
  k.order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // The weight byte of each lane into the low bytes of both its halves.
  k.halves = _mm256_setr_epi8(0, -1, 0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12, -1, 0, -1,
                              0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12, -1);
  k.window = width >= 8 && height >= 3;
  k.window_limit = _mm256_set1_epi32(k.window ? int32_t(uint32_t(height - 3) << 16 | uint32_t(width - 8)) : 0);
  // Set bits of row << 16 | column, or of the column after, beyond row 1 and column 7.
  k.window_mask = _mm256_set1_epi32(int32_t(0xFFFEFFF8u));
  k.next_column = _mm256_set1_epi32(1);
  k.texels = texels;
  k.width = width;
  // In chunks: first every pixel's texture position (the divisions, each group on its
  // own), then the texels and the filter, so that neither waits on the other's latency.
  constexpr int kChunk = 32;
  alignas(32) int32_t su[kChunk][8], sv[kChunk][8];
  for (int x = x_begin; x < x_end; x += 8 * kChunk) {
    const int groups = std::min(kChunk, (x_end - x + 7) / 8);
    for (int i = 0; i < groups; i++) {
      const __m256 w = _mm256_div_ps(one, va);
      __m256 u = _mm256_sub_ps(_mm256_mul_ps(vb, w), centre);
      __m256 v = _mm256_sub_ps(_mm256_mul_ps(vc, w), centre);
      u = _mm256_min_ps(_mm256_max_ps(u, zero), mu);
      v = _mm256_min_ps(_mm256_max_ps(v, zero), mv);
      // The whole part splits into the texel (high bits) and the 8-bit weight (low bits).
      _mm256_store_si256(reinterpret_cast<__m256i*>(su[i]), _mm256_cvttps_epi32(u));
      _mm256_store_si256(reinterpret_cast<__m256i*>(sv[i]), _mm256_cvttps_epi32(v));
      va = _mm256_add_ps(_mm256_add_ps(va, step_a), step_a);
      vb = _mm256_add_ps(_mm256_add_ps(vb, step_b), step_b);
      vc = _mm256_add_ps(_mm256_add_ps(vc, step_c), step_c);
    }
    // The next group's window is read while this group filters.
    Window next = window_of(k, _mm256_load_si256(reinterpret_cast<const __m256i*>(su[0])),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(sv[0])));
    for (int i = 0; i < groups; i++) {
      const Window win = next;
      if (i + 1 < groups)
        next = window_of(k, _mm256_load_si256(reinterpret_cast<const __m256i*>(su[i + 1])),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(sv[i + 1])));
      const Group g = fetch(k, win);
      const __m256i out = filter8(g);
      uint32_t* at = row + x + 8 * i;
      const int n = x_end - (x + 8 * i);
      if (n >= 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), out);
      } else {
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_epi32(reinterpret_cast<int*>(at), mask, out);
      }
    }
  }
}
