// The row kernel with AVX-512 for the sums and differences of opaque Sprites with per-pixel
// alpha along an image row (16 pixels per step); every other row goes to the AVX2 kernels.
// The bytes are those of the AVX2 rows: each pixel adds or takes M(s, a) per channel, or s
// itself where it and its pair partner both have alpha 255; the row's last pixels go to
// the AVX2 kernel, which handles a lone last pixel.
// GCC 12 takes the undefined upper halves inside some AVX-512 intrinsics for uninitialised
// reads; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "graphics/span.h"

namespace {

template <int MODE>
void row_sum(const SpanRow& row) {
  const SpanRowKernel rest = span_pick_avx2(MODE, SPAN_OPAQUE, 1, 0);
  if (row.dv != 0 || row.du != 0x10000) {
    rest(row);
    return;
  }
  const uint32_t* src = reinterpret_cast<const uint32_t*>(row.image->rows[row.v >> 16]) + (row.u >> 16);
  uint32_t* dst = row.dst;
  const int n = row.count;
  const __m512i low_byte = _mm512_set1_epi16(0xFF);
  // The alpha byte of each pixel moved to bits 8..15 of both its 16-bit lanes: a << 8.
  const __m512i alpha_hi = _mm512_set4_epi32(0x0F800F80, 0x0B800B80, 0x07800780, 0x03800380);
  // Per pixel: alpha 255, and the same for its pair partner.
  const __m512i alpha_bits = _mm512_set1_epi32(int(0xFF000000u));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i s = _mm512_loadu_si512(src + i);
    const __mmask16 some = _mm512_test_epi32_mask(s, alpha_bits);
    // Texel alpha 0 everywhere: every weight is 0.
    if (some == 0) continue;
    const __m512i x = _mm512_loadu_si512(dst + i);
    const __mmask16 opaque =
        _mm512_cmpeq_epi32_mask(_mm512_and_si512(s, alpha_bits), alpha_bits);
    // Both pixels of a pair (lanes 2k and 2k + 1) opaque.
    const __mmask16 full = __mmask16(opaque & (opaque >> 1) & 0x5555u);
    const __mmask16 whole = __mmask16(full | (full << 1));
    __m512i add = s;
    if (whole != 0xFFFF) {
      const __m512i w8 = _mm512_shuffle_epi8(s, alpha_hi);
      const __m512i even = _mm512_mulhi_epu16(_mm512_and_si512(s, low_byte), w8);
      const __m512i odd = _mm512_andnot_si512(low_byte, _mm512_mulhi_epu16(_mm512_andnot_si512(low_byte, s), w8));
      add = _mm512_mask_mov_epi32(_mm512_or_si512(even, odd), whole, s);
    }
    const __m512i out = MODE == SPAN_ADD ? _mm512_adds_epu8(x, add) : _mm512_subs_epu8(x, add);
    _mm512_storeu_si512(dst + i, out);
  }
  if (i < n) {
    SpanRow tail = row;
    tail.dst = dst + i;
    tail.count = n - i;
    tail.u = row.u + (uint32_t(i) << 16);
    rest(tail);
  }
}

}  // namespace

SpanRowKernel span_pick_avx512(int mode, int variant, int alpha, int mask) {
  if ((mode == SPAN_ADD || mode == SPAN_SUB) && variant == SPAN_OPAQUE && alpha && !mask)
    return mode == SPAN_ADD ? row_sum<SPAN_ADD> : row_sum<SPAN_SUB>;
  return span_pick_avx2(mode, variant, alpha, mask);
}

void span_row_avx512(const SpanRow& row) {
  span_pick_avx512(row.mode, row.variant, row.alpha, row.mask != nullptr)(row);
}
