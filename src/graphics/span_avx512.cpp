// The row kernel with AVX-512 for the rows that are most of a frame's work: unscaled image
// rows in normal, add and subtract, without a mask, 16 pixels per step through the same
// per-pixel routine as the AVX2 kernel, whose bytes these are. The target is walked in
// 64-byte aligned blocks (the row's ends through lane masks), so no load or store of the
// frame splits a cache line; the pair rule of opaque rows is worked out on the lane masks,
// without a branch per pair. Every other row goes to the AVX2 kernel; so do plain copies,
// which run at the speed of memory there.
// GCC 12 takes the undefined upper halves inside some AVX-512 intrinsics for uninitialised
// reads; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graphics/span.h"

namespace {

struct V {
  using R = __m512i;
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
  // The even bytes of `even` and the odd bytes of `odd`.
  static R odd_bytes_over(R even, R odd) {
    return _mm512_mask_blend_epi8(0xAAAAAAAAAAAAAAAAull, even, odd);
  }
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

// Lanes [lo, hi) of a 16-pixel block.
inline __mmask16 lanes(int lo, int hi) {
  return __mmask16((0xFFFFu >> (16 - hi)) & (0xFFFFu << lo));
}

// The pair rule of an opaque row on one block: the lanes whose pixel and its pair partner
// both have alpha 255. `opaque` has the block's lanes of alpha 255 (pixels of the row only);
// pairs start at even lanes when `odd` is false, else at odd lanes, lane 0 then pairing with
// the last lane of the block before (`before`) and the last lane with the first pixel after
// the block (`after`). A lone last pixel of an odd row has no partner in the row: never full.
inline __mmask16 full_pairs(uint32_t opaque, bool odd, uint32_t before, uint32_t after) {
  if (!odd) {
    const uint32_t both = opaque & (opaque >> 1) & 0x5555u;
    return __mmask16(both | both << 1);
  }
  const uint32_t wide = opaque << 1 | before | after << 17;
  const uint32_t both = wide & (wide >> 1) & 0x15555u;
  return __mmask16((both | both << 1) >> 1);
}

// One block of 16 target pixels, 64-byte aligned, with its texels s: the AVX2 kernel's bytes
// in the lanes `live` (all of them when LIVE_ALL), the rest of the block neither read nor
// written. dst points at lane 0; `full` has the lanes that take the full form (opaque rows with
// per-pixel alpha, from the pair rule; ignored otherwise).
template <int MODE, int VARIANT, bool ALPHA, bool LIVE_ALL>
inline void block(const Consts<V>& k, uint32_t* dst, __mmask16 live, __mmask16 full, __m512i s,
                  __m512i o16, __m512i o8) {
  __m512i x;
  if constexpr (LIVE_ALL) x = _mm512_load_si512(dst);
  else x = _mm512_maskz_loadu_epi32(live, dst);
  // A block of opaque pairs only takes the texels' full form, without the weighted one.
  const bool all_full = VARIANT == SPAN_OPAQUE && ALPHA && full == 0xFFFF;
  __m512i out;
  if constexpr (MODE == SPAN_NORMAL) {
    if (all_full) {
      out = s;
    } else {
      __m512i w;
      if constexpr (VARIANT == SPAN_OPAQUE) w = V::alpha16(s);
      else if constexpr (ALPHA) w = V::mulhi_u16(V::alpha16(s), o8);
      else w = o16;
      out = lerp_bytes<V>(k, x, s, w);
      if constexpr (VARIANT == SPAN_OPAQUE) out = _mm512_mask_mov_epi32(out, full, s);
    }
  } else {
    __m512i add = s;
    if constexpr (VARIANT != SPAN_OPAQUE || ALPHA) {
      if (!all_full) {
        __m512i w8;
        if constexpr (VARIANT == SPAN_OPAQUE) w8 = V::alpha16_hi(s);
        else if constexpr (ALPHA) w8 = V::andnot(k.low_byte, V::mullo16(V::alpha16(s), o16));
        else w8 = o8;
        add = scale_bytes<V>(k, s, w8);
        if constexpr (VARIANT == SPAN_OPAQUE) add = _mm512_mask_mov_epi32(add, full, s);
      }
    }
    out = MODE == SPAN_ADD ? V::adds_u8(x, add) : V::subs_u8(x, add);
  }
  if constexpr (LIVE_ALL) _mm512_store_si512(dst, out);
  else _mm512_mask_storeu_epi32(dst, live, out);
}

template <int MODE, int VARIANT, bool ALPHA>
void row_simple(const SpanRow& row) {
  // Scaled rows, and rows drawn into their own image (where 16 texels read before any is
  // written could give other bytes than 8), go to the AVX2 kernel.
  const Image* image = row.image;
  const uint8_t* block_start = image->pixels;
  const uint8_t* block_end =
      block_start + (size_t(image->height) + 2) * size_t(image->width) * 4;
  const uint8_t* target = reinterpret_cast<const uint8_t*>(row.dst);
  if (row.dv != 0 || row.du != 0x10000 ||
      !(target >= block_end || target + size_t(row.count) * 4 <= block_start)) {
    span_pick_avx2(MODE, VARIANT, ALPHA ? 1 : 0, 0)(row);
    return;
  }
  constexpr bool kPairs = VARIANT == SPAN_OPAQUE && ALPHA;
  const Consts<V> k;
  const __m512i o16 = V::set16(int16_t(row.opacity));
  const __m512i o8 = V::set16(int16_t(row.opacity << 8));
  const __m512i alpha_bits = V::set32(0xFF000000u);
  const uint32_t* src =
      reinterpret_cast<const uint32_t*>(row.image->rows[row.v >> 16]) + (row.u >> 16);
  const int n = row.count;
  // The target is walked in 64-byte blocks: the first starts `head` pixels before the row
  // (its lanes before the row left alone), the last may end past it. Lane j of the block at
  // pixel b is the row's pixel b + j; texels are read unaligned, only in the row's lanes.
  const int head = int((reinterpret_cast<uintptr_t>(row.dst) / 4) & 15);
  const bool odd = (head & 1) != 0;
  auto at = [](const uint32_t* p, int i) {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<uintptr_t>(p) + intptr_t(i) * 4);
  };
  auto opaque_at = [&](int i) -> uint32_t { return i < n && (src[i] >> 24) == 255 ? 1 : 0; };
  uint32_t before = 0;  // the last lane of the block before is opaque
  auto edge = [&](int b, __mmask16 live) {
    const __m512i s = _mm512_maskz_loadu_epi32(live, at(src, b));
    uint32_t* d = const_cast<uint32_t*>(at(row.dst, b));
    __mmask16 full = 0;
    if constexpr (kPairs) {
      const uint32_t opaque = _mm512_mask_cmpge_epu32_mask(live, s, alpha_bits);
      full = full_pairs(opaque, odd, before, odd ? opaque_at(b + 16) : 0);
      before = opaque >> 15;
    }
    if constexpr (ALPHA) {
      if (_mm512_mask_test_epi32_mask(live, s, alpha_bits) == 0) return;
    }
    block<MODE, VARIANT, ALPHA, false>(k, d, live, full, s, o16, o8);
  };
  int b = -head;
  if (head != 0) {
    edge(b, lanes(head, std::min(16, head + n)));
    b += 16;
  }
  uint32_t* const dst = row.dst;
  for (; b + 16 <= n; b += 16) {
    const __m512i s = _mm512_loadu_si512(src + b);
    __mmask16 full = 0;
    if constexpr (kPairs) {
      const uint32_t opaque = _mm512_cmpge_epu32_mask(s, alpha_bits);
      if ((opaque | before) != 0) {
        full = full_pairs(opaque, odd, before, odd && (opaque & 0x8000) ? opaque_at(b + 16) : 0);
        before = odd ? opaque >> 15 : 0;
      }
    }
    if constexpr (ALPHA) {
      if (_mm512_test_epi32_mask(s, alpha_bits) == 0) continue;
    }
    block<MODE, VARIANT, ALPHA, true>(k, dst + b, 0xFFFF, full, s, o16, o8);
  }
  if (b < n) edge(b, lanes(0, n - b));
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
