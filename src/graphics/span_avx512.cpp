// The row kernel with AVX-512 for the rows that are most of a frame's work: unscaled image
// rows in normal, add and subtract, without a mask. 16 pixels per step through the same
// per-pixel routine as the AVX2 kernel; a step where the pair rule decides, the row's tail
// and every other row go to the AVX2 kernel, whose bytes these are; so do plain copies, which
// run at the speed of memory there.
// GCC 12 takes the undefined upper halves inside some AVX-512 intrinsics for uninitialised
// reads; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "graphics/span.h"

namespace {

struct V {
  using R = __m512i;
  static constexpr int N = 16;
  static R load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, R v) { _mm512_storeu_si512(p, v); }
  static R zero() { return _mm512_setzero_si512(); }
  static R set16(int16_t x) { return _mm512_set1_epi16(x); }
  static R set32(uint32_t x) { return _mm512_set1_epi32(int(x)); }
  static R set64_16(int16_t a, int16_t r, int16_t g, int16_t b) {
    return _mm512_set1_epi64(int64_t(uint64_t(uint16_t(a)) << 48 | uint64_t(uint16_t(r)) << 32 |
                                     uint64_t(uint16_t(g)) << 16 | uint64_t(uint16_t(b))));
  }
  static R and_(R a, R b) { return _mm512_and_si512(a, b); }
  static R or_(R a, R b) { return _mm512_or_si512(a, b); }
  static R andnot(R a, R b) { return _mm512_andnot_si512(a, b); }
  static R add8(R a, R b) { return _mm512_add_epi8(a, b); }
  static R sub16(R a, R b) { return _mm512_sub_epi16(a, b); }
  static R mullo16(R a, R b) { return _mm512_mullo_epi16(a, b); }
  static R mulhi_u16(R a, R b) { return _mm512_mulhi_epu16(a, b); }
  static R adds_u8(R a, R b) { return _mm512_adds_epu8(a, b); }
  static R subs_u8(R a, R b) { return _mm512_subs_epu8(a, b); }
  static R srli16(R a, int n) { return _mm512_srli_epi16(a, unsigned(n)); }
  static bool alpha_all_zero(R s) {
    return _mm512_test_epi32_mask(s, _mm512_set1_epi32(int(0xFF000000u))) == 0;
  }
  // The texel alpha in both 16-bit lanes of its pixel, as a, and as a << 8.
  static R alpha16(R s) {
    return _mm512_shuffle_epi8(s, _mm512_broadcast_i32x4(_mm_setr_epi8(
                                      3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128,
                                      15, -128, 15, -128)));
  }
  static R alpha16_hi(R s) {
    return _mm512_shuffle_epi8(s, _mm512_broadcast_i32x4(_mm_setr_epi8(
                                      -128, 3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11,
                                      -128, 15, -128, 15)));
  }
};

}  // namespace

#include "graphics/span_simd.h"

namespace {

// The AVX2 kernel's chunk of the simple rows for 16 pixels, with the opaque test on a mask
// register: the same bytes; false (nothing written) where the pair rule decides.
template <int MODE, int VARIANT, bool ALPHA>
inline bool chunk(const Consts<V>& k, const uint32_t* src, uint32_t* dst, __m512i o16,
                  __m512i o8) {
  const __m512i s = V::load(src);
  bool full = VARIANT == SPAN_OPAQUE && !ALPHA;
  if constexpr (ALPHA) {
    if (V::alpha_all_zero(s)) return true;
    if constexpr (VARIANT == SPAN_OPAQUE) {
      const __mmask16 opaque = _mm512_cmpge_epu32_mask(s, _mm512_set1_epi32(int(0xFF000000u)));
      if (opaque == 0xFFFF) {
        full = true;
      } else if (opaque != 0) {
        return false;
      }
    }
  }
  if (full && MODE == SPAN_NORMAL) {
    V::store(dst, s);
    return true;
  }
  const __m512i x = V::load(dst);
  if constexpr (MODE == SPAN_NORMAL) {
    __m512i w;
    if constexpr (VARIANT == SPAN_OPAQUE) w = V::alpha16(s);
    else if constexpr (ALPHA) w = V::mulhi_u16(V::alpha16(s), o8);
    else w = o16;
    V::store(dst, lerp_bytes<V>(k, x, s, w));
  } else {
    __m512i add = s;
    if (!full) {
      __m512i w8;
      if constexpr (VARIANT == SPAN_OPAQUE) w8 = V::alpha16_hi(s);
      else if constexpr (ALPHA) w8 = V::andnot(k.low_byte, V::mullo16(V::alpha16(s), o16));
      else w8 = o8;
      add = scale_bytes<V>(k, s, w8);
    }
    V::store(dst, MODE == SPAN_ADD ? V::adds_u8(x, add) : V::subs_u8(x, add));
  }
  return true;
}

template <int MODE, int VARIANT, bool ALPHA>
void row_simple(const SpanRow& row) {
  const SpanRowKernel narrow = span_pick_avx2(MODE, VARIANT, ALPHA ? 1 : 0, 0);
  // Scaled rows, and rows drawn into their own image (where 16 texels read before any is
  // written could give other bytes than 8), go to the AVX2 kernel whole.
  const Image* image = row.image;
  const uint8_t* block = image->pixels;
  const uint8_t* block_end = block + (size_t(image->height) + 2) * size_t(image->width) * 4;
  const uint8_t* target = reinterpret_cast<const uint8_t*>(row.dst);
  if (row.dv != 0 || row.du != 0x10000 ||
      !(target >= block_end || target + size_t(row.count) * 4 <= block)) {
    narrow(row);
    return;
  }
  // Part of the row through the AVX2 kernel: pairs start at the row's first pixel, and i is
  // even, so they fall as they do in the whole row.
  auto narrow_part = [&](int i, int count) {
    SpanRow part = row;
    part.dst = row.dst + i;
    part.u = row.u + (uint32_t(i) << 16);
    part.count = count;
    narrow(part);
  };
  const Consts<V> k;
  const uint32_t* src =
      reinterpret_cast<const uint32_t*>(row.image->rows[row.v >> 16]) + (row.u >> 16);
  uint32_t* dst = row.dst;
  const __m512i o16 = V::set16(int16_t(row.opacity));
  const __m512i o8 = V::set16(int16_t(row.opacity << 8));
  const int n = row.count;
  int i = 0;
  for (; i + V::N <= n; i += V::N)
    if (!chunk<MODE, VARIANT, ALPHA>(k, src + i, dst + i, o16, o8)) narrow_part(i, V::N);
  if (i < n) narrow_part(i, n - i);
}

template <int MODE, int VARIANT>
SpanRowKernel pick_alpha(int alpha) {
  return alpha ? row_simple<MODE, VARIANT, true> : row_simple<MODE, VARIANT, false>;
}

template <int MODE>
SpanRowKernel pick_variant512(int variant, int alpha) {
  return variant == SPAN_OPAQUE ? pick_alpha<MODE, SPAN_OPAQUE>(alpha)
                                : pick_alpha<MODE, SPAN_TRANSLUCENT>(alpha);
}

}  // namespace

SpanRowKernel span_pick_avx512(int mode, int variant, int alpha, int mask) {
  if (mask || (variant != SPAN_OPAQUE && variant != SPAN_TRANSLUCENT) ||
      (mode == SPAN_NORMAL && variant == SPAN_OPAQUE && !alpha))
    return span_pick_avx2(mode, variant, alpha, mask);
  switch (mode) {
    case SPAN_ADD: return pick_variant512<SPAN_ADD>(variant, alpha);
    case SPAN_SUB: return pick_variant512<SPAN_SUB>(variant, alpha);
    case SPAN_NORMAL: return pick_variant512<SPAN_NORMAL>(variant, alpha);
    default: return span_pick_avx2(mode, variant, alpha, mask);
  }
}

void span_row_avx512(const SpanRow& row) {
  span_pick_avx512(row.mode, row.variant, row.alpha, row.mask != nullptr)(row);
}
