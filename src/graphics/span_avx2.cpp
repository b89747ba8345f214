// The row kernel with AVX2: 8 pixels per step, texels of scaled rows gathered.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "graphics/vec_avx2.h"

namespace {

// Supplies the operations that the span_simd.h templates call on V for the AVX2 build, where one
// 256-bit register holds 8 pixels of four bytes each.
struct V : VecAvx2 {
  static R zero() { return _mm256_setzero_si256(); }
  static R set16(int16_t x) { return _mm256_set1_epi16(x); }
  // _mm256_set_epi16 takes its arguments highest lane first, so b lands in the lowest 16-bit lane
  // of each 64-bit group and a in the highest. This matches a pixel widened to 16-bit lanes; for
  // example, set64_16(0, 127, 127, 127) leaves the alpha lane 0.
  static R set64_16(int16_t a, int16_t r, int16_t g, int16_t b) {
    return _mm256_set_epi16(a, r, g, b, a, r, g, b, a, r, g, b, a, r, g, b);
  }
  // Unpacking works inside each 128-bit half, so lo16 widens pixels 0, 1, 4 and 5, and hi16 widens
  // pixels 2, 3, 6 and 7. pack recombines them in the same order with unsigned saturation, so
  // blend_chunk's two halves return to their places.
  static R lo16(R x) { return _mm256_unpacklo_epi8(x, _mm256_setzero_si256()); }
  static R hi16(R x) { return _mm256_unpackhi_epi8(x, _mm256_setzero_si256()); }
  static R pack(R lo, R hi) { return _mm256_packus_epi16(lo, hi); }
  static R mullo16(R a, R b) { return _mm256_mullo_epi16(a, b); }
  static R sub16(R a, R b) { return _mm256_sub_epi16(a, b); }
  static R srli32(R a, int n) { return _mm256_srli_epi32(a, n); }
  static R slli32(R a, int n) { return _mm256_slli_epi32(a, n); }
  static R add32(R a, R b) { return _mm256_add_epi32(a, b); }
  // Lane i holds x + i × dx mod 2^32; for example, x = 0x8000 and dx = 0x10000 give 0x8000,
  // 0x18000, 0x28000 and so on.
  static R ramp(uint32_t x, uint32_t dx) {
    return _mm256_add_epi32(_mm256_set1_epi32(int(x)),
                            _mm256_mullo_epi32(_mm256_set1_epi32(int(dx)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  }
  static R andnot(R a, R b) { return _mm256_andnot_si256(a, b); }
  // blendv chooses by the top bit of each byte, so m must be whole-lane masks (as the comparisons
  // give) for whole lanes to switch; set lanes take a.
  static R select(R m, R a, R b) { return _mm256_blendv_epi8(b, a, m); }
  static R cmpeq32(R a, R b) { return _mm256_cmpeq_epi32(a, b); }
  static R cmpgt32(R a, R b) { return _mm256_cmpgt_epi32(a, b); }
  static R cmpgt16(R a, R b) { return _mm256_cmpgt_epi16(a, b); }
  static R subs_u8(R a, R b) { return _mm256_subs_epu8(a, b); }
  static R max_u8(R a, R b) { return _mm256_max_epu8(a, b); }
  // The even bytes of `even` and the odd bytes of `odd`.
  static R odd_bytes_over(R even, R odd) {
    // 0xFF00 sets the top bit of the high byte of each 16-bit lane only, so the odd bytes come
    // from odd.
    return _mm256_blendv_epi8(even, odd, _mm256_set1_epi16(int16_t(0xFF00)));
  }
  static R add8(R a, R b) { return _mm256_add_epi8(a, b); }
  static R cmpeq8(R a, R b) { return _mm256_cmpeq_epi8(a, b); }
  static uint32_t movemask8(R x) { return uint32_t(_mm256_movemask_epi8(x)); }
  // These are movemask8 bits 3, 7, …, 31: the top bit of each of the 8 pixels' alpha bytes.
  static constexpr uint32_t kAlphaBits = 0x88888888u;
  static bool alpha_all_zero(R s) {
    // testz is nonzero only when s has no bit inside any alpha byte, that is, when all 8 alphas
    // are 0.
    return _mm256_testz_si256(s, _mm256_set1_epi32(int(0xFF000000u))) != 0;
  }
  // The texel alpha in both 16-bit lanes of its pixel, as a, and as a << 8.
  static R alpha16(R s) {
    // The byte shuffle indexes only within its own 128-bit half, so both halves use 3, 7, 11 and
    // 15 (the alpha bytes of that half's four pixels). An index of -128 has its top bit set and
    // writes zero, so each lane holds a, from 0 to 255.
    const __m256i c = _mm256_setr_epi8(3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128,
                                       15, -128, 15, -128, 3, -128, 3, -128, 7, -128, 7, -128,
                                       11, -128, 11, -128, 15, -128, 15, -128);
    return _mm256_shuffle_epi8(s, c);
  }
  static R alpha16_hi(R s) {
    // The zero sits in the low byte here, so each lane holds a << 8, the w8 form that scale_bytes
    // takes.
    const __m256i c = _mm256_setr_epi8(-128, 3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11,
                                       -128, 15, -128, 15, -128, 3, -128, 3, -128, 7, -128, 7,
                                       -128, 11, -128, 11, -128, 15, -128, 15);
    return _mm256_shuffle_epi8(s, c);
  }
  static R bcast_alpha(R x) {
    // Immediate 0xFF copies 16-bit lane 3 of each group of four (a widened pixel's alpha) into all
    // four; bcast_b's 0x00 copies lane 0 instead.
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xFF), 0xFF);
  }
  static R bcast_b(R x) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0x00), 0x00); }
  static R dup_lo32(R x) { return _mm256_unpacklo_epi32(x, x); }
  static R dup_hi32(R x) { return _mm256_unpackhi_epi32(x, x); }
  // Exchanges 32-bit lanes 0↔1 and 2↔3, so each pixel meets its pair partner; both() relies on
  // this.
  static R swap_pairs(R x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
  static bool all_zero(R x) { return _mm256_testz_si256(x, x) != 0; }
  static bool all_ones(R x) { return _mm256_movemask_epi8(x) == -1; }
  // Texels row[(u + i x du) >> 16] for i below n, from a row of `width` texels. Where a
  // pixel steps at most one texel, eight pixels read at most eight neighbouring texels: one
  // load of those and a permute, in place of a gather (which costs several times more); at
  // most two texels, two loads.
  static void gather_row(const uint32_t* row, uint32_t u, int32_t du, int n, int64_t width,
                         uint32_t* out) {
    // uv holds the 16.16 coordinate of each of the 8 current pixels; u tracks pixel i alone, for
    // the window base and the scalar tail.
    const __m256i steps = _mm256_mullo_epi32(_mm256_set1_epi32(du), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i uv = _mm256_add_epi32(_mm256_set1_epi32(int(u)), steps);
    const __m256i step8 = _mm256_set1_epi32(int(uint32_t(du) * 8u));
    int i = 0;
    // With |du| at most one texel, the 8 pixels span at most 8 texels, starting at pixel 0's texel
    // for du ≥ 0 and at pixel 7's for du < 0. For example, u = 0x90000 and du = -0x8000 give base
    // 5 and indices 4, 3, 3, 2, 2, 1, 1, 0.
    if (du >= -0x10000 && du <= 0x10000) {
      for (; i + 8 <= n; i += 8) {
        const uint32_t base = (du >= 0 ? u : u + uint32_t(du) * 7u) >> 16;
        // The 8-texel load must stay within the row; when it would not, the loop stops and the
        // gather loop below takes the rest.
        if (int64_t(base) + 8 > width) break;
        const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base));
        const __m256i index = _mm256_sub_epi32(_mm256_srli_epi32(uv, 16), _mm256_set1_epi32(int(base)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(window, index));
        uv = _mm256_add_epi32(uv, step8);
        u += uint32_t(du) * 8u;
      }
      // The last pixels of the row the same way, stored under a mask.
      const int rest = n - i;
      // For du < 0 the base comes from the last live pixel, rest - 1. The permute uses only the
      // low 3 bits of each index, and the mask store drops lanes from rest on.
      if (rest > 0 && rest < 8) {
        const uint32_t base = (du >= 0 ? u : u + uint32_t(du) * uint32_t(rest - 1)) >> 16;
        if (int64_t(base) + 8 <= width) {
          const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base));
          const __m256i index = _mm256_sub_epi32(_mm256_srli_epi32(uv, 16), _mm256_set1_epi32(int(base)));
          _mm256_maskstore_epi32(reinterpret_cast<int*>(out + i), first_lanes(rest),
                                 _mm256_permutevar8x32_epi32(window, index));
          // When the window would pass the row's end, control falls through instead, and with
          // fewer than 8 pixels left the scalar loop does them.
          return;
        }
      }
    } else if (du >= -0x20000 && du <= 0x20000) {
      // At most two texels a pixel: fifteen neighbouring texels, from two loads.
      const __m256i seven = _mm256_set1_epi32(7);
      for (; i + 8 <= n; i += 8) {
        const uint32_t base = (du >= 0 ? u : u + uint32_t(du) * 7u) >> 16;
        if (int64_t(base) + 16 > width) break;
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base + 8));
        const __m256i index = _mm256_sub_epi32(_mm256_srli_epi32(uv, 16), _mm256_set1_epi32(int(base)));
        const __m256i from_low = _mm256_permutevar8x32_epi32(low, index);
        const __m256i from_high = _mm256_permutevar8x32_epi32(high, index);
        // Both permutes read the same slot, the index's low 3 bits; lanes whose index is above 7
        // take the high window. For example, index 10 reads slot 2 of high, which is texel base +
        // 10.
        const __m256i texels = _mm256_blendv_epi8(from_low, from_high, _mm256_cmpgt_epi32(index, seven));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), texels);
        uv = _mm256_add_epi32(uv, step8);
        u += uint32_t(du) * 8u;
      }
    }
    for (; i + 8 <= n; i += 8) {
      const __m256i index = _mm256_srli_epi32(uv, 16);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), index, 4));
      uv = _mm256_add_epi32(uv, step8);
      u += uint32_t(du) * 8u;
    }
    for (; i < n; ++i) {
      out[i] = row[u >> 16];
      u += uint32_t(du);
    }
  }
  // Lanes below n (0 to 8) set.
  static __m256i first_lanes(int n) {
    // For example, n = 3 sets lanes 0 to 2.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The masked load and store for the last fewer-than-8 pixels neither read nor write past n;
  // lanes left out of a maskload do not fault.
  static void copy(uint32_t* dst, const uint32_t* src, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    }
    if (i < n) {
      const __m256i lanes = first_lanes(n - i);
      _mm256_maskstore_epi32(reinterpret_cast<int*>(dst + i), lanes,
                             _mm256_maskload_epi32(reinterpret_cast<const int*>(src + i), lanes));
    }
  }
};

}  // namespace

#include "graphics/span_simd.h"

void span_row_avx2(const SpanRow& row) { span_row_vector<V>(row); }

// span_avx512.cpp also calls this for the rows and combinations it leaves to AVX2.
SpanRowKernel span_pick_avx2(int mode, int variant, int alpha, int mask) {
  return pick_kernel<V>(mode, variant, alpha, mask);
}

// width bounds gather_row's window loads; rows with du of exactly 0x10000 are copied straight from
// the line.
void span_copy_rows_avx2(const SpanCopy* rows, int count, int64_t width) {
  copy_rows<V>(rows, count, width);
}
