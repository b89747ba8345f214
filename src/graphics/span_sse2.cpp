// The row kernel with SSE2 (every x86-64 processor has it): 4 pixels per step.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "graphics/vec_sse2.h"

namespace {

// Supplies the SSE2 form of each primitive that the templates span_row_vector, pick_kernel and
// copy_rows call with V as their argument. Each register holds four 32-bit pixels, or two pixels
// once they are widened to 16-bit lanes.
struct V : VecSse2 {
  static R zero() { return _mm_setzero_si128(); }
  static R set16(int16_t x) { return _mm_set1_epi16(x); }
  static R set64_16(int16_t a, int16_t r, int16_t g, int16_t b) {
    // _mm_set_epi16 takes its lanes highest first, so b fills lane 0 and a fills lane 3 of each
    // 64-bit half. That matches a pixel whose bytes, widened by lo16 or hi16, come in the order b,
    // g, r, a.
    return _mm_set_epi16(a, r, g, b, a, r, g, b);
  }
  static R lo16(R x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
  static R hi16(R x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }
  // Saturates each signed 16-bit lane to 0..255, so 300 becomes 255 and -5 becomes 0.
  static R pack(R lo, R hi) { return _mm_packus_epi16(lo, hi); }
  static R mullo16(R a, R b) { return _mm_mullo_epi16(a, b); }
  static R sub16(R a, R b) { return _mm_sub_epi16(a, b); }
  static R srli32(R a, int n) { return _mm_srli_epi32(a, n); }
  static R slli32(R a, int n) { return _mm_slli_epi32(a, n); }
  static R add32(R a, R b) { return _mm_add_epi32(a, b); }
  static R ramp(uint32_t x, uint32_t dx) {
    // The additions wrap modulo 2^32. For example, x 0x10000 and dx 0x8000 give 0x10000, 0x18000,
    // 0x20000 and 0x28000.
    return _mm_setr_epi32(int(x), int(x + dx), int(x + 2 * dx), int(x + 3 * dx));
  }
  static R andnot(R a, R b) { return _mm_andnot_si128(a, b); }
  // A bitwise blend that takes a where m is set and b elsewhere, so m should be a whole-lane mask
  // from a comparison.
  static R select(R m, R a, R b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  static R cmpeq32(R a, R b) { return _mm_cmpeq_epi32(a, b); }
  static R cmpgt32(R a, R b) { return _mm_cmpgt_epi32(a, b); }
  static R cmpgt16(R a, R b) { return _mm_cmpgt_epi16(a, b); }
  static R subs_u8(R a, R b) { return _mm_subs_epu8(a, b); }
  static R max_u8(R a, R b) { return _mm_max_epu8(a, b); }
  // The even bytes of `even` and the odd bytes of `odd`.
  static R odd_bytes_over(R even, R odd) {
    // The 0x00FF mask clears the even bytes of odd, and even is ORed in unchanged, so the odd
    // bytes of even must already be zero.
    return _mm_or_si128(even, _mm_andnot_si128(_mm_set1_epi16(0xFF), odd));
  }
  static R add8(R a, R b) { return _mm_add_epi8(a, b); }
  static R cmpeq8(R a, R b) { return _mm_cmpeq_epi8(a, b); }
  static uint32_t movemask8(R x) { return uint32_t(_mm_movemask_epi8(x)); }
  // Movemask bits 3, 7, 11 and 15 are the top byte of each 32-bit pixel, which is its alpha.
  static constexpr uint32_t kAlphaBits = 0x8888u;
  static bool alpha_all_zero(R s) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(s, _mm_setzero_si128())) & kAlphaBits) == kAlphaBits;
  }
  // The texel alpha in both 16-bit lanes of its pixel, as a, and as a << 8.
  static R alpha16(R s) {
    const R a = _mm_srli_epi32(s, 24);
    // For example, alpha 0x80 becomes 0x00800080.
    return _mm_or_si128(a, _mm_slli_epi32(a, 16));
  }
  static R alpha16_hi(R s) {
    const R a = _mm_and_si128(s, _mm_set1_epi32(int(0xFF000000u)));
    // Keeping only the top byte and shifting it down 16 puts a << 8 in both halves, so alpha 0x80
    // becomes 0x80008000.
    return _mm_or_si128(a, _mm_srli_epi32(a, 16));
  }
  // Within each 64-bit half, selector 0xFF copies word 3 (alpha after widening) into all four
  // words, and 0x00 copies word 0 (blue).
  static R bcast_alpha(R x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xFF), 0xFF); }
  static R bcast_b(R x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x00), 0x00); }
  static R dup_lo32(R x) { return _mm_unpacklo_epi32(x, x); }
  static R dup_hi32(R x) { return _mm_unpackhi_epi32(x, x); }
  // Lanes 0, 1, 2, 3 become 1, 0, 3, 2.
  static R swap_pairs(R x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
  static bool all_zero(R x) { return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) == 0xFFFF; }
  // Only the top bit of each byte is tested, so this fits the all-ones masks that comparisons
  // produce.
  static bool all_ones(R x) { return _mm_movemask_epi8(x) == 0xFFFF; }
  static void gather_row(const uint32_t* row, uint32_t u, int32_t du, int n, int64_t,
                         uint32_t* out) {
    for (int i = 0; i < n; ++i) {
      // u is 16.16 fixed point and only its whole part picks the texel. With u 0x18000 and du
      // 0x8000, the texels read are 1, 2, 2, 3.
      out[i] = row[u >> 16];
      // Unsigned addition wraps, so a negative du steps u backwards.
      u += uint32_t(du);
    }
  }
  static void copy(uint32_t* dst, const uint32_t* src, int n) { std::memcpy(dst, src, size_t(n) * 4); }
};

}  // namespace

#include "graphics/span_simd.h"

void span_row_sse2(const SpanRow& row) { span_row_vector<V>(row); }

SpanRowKernel span_pick_sse2(int mode, int variant, int alpha, int mask) {
  return pick_kernel<V>(mode, variant, alpha, mask);
}

void span_copy_rows_sse2(const SpanCopy* rows, int count, int64_t width) {
  copy_rows<V>(rows, count, width);
}
