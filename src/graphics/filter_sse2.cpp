// The colour filter and Lens rows with SSE2 (every x86-64 processor has it): 4 pixels per step.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "graphics/display.h"
#include "graphics/vec_sse2.h"

namespace {

struct V : VecSse2 {
  // Sums of adjacent signed 16-bit products in 32-bit lanes.
  static R madd16(R a, R b) { return _mm_madd_epi16(a, b); }
  // The low byte of each pixel (the others 0) copied into its bytes 1 and 2.
  static R spread3(R g) {
    return _mm_or_si128(g, _mm_or_si128(_mm_slli_epi32(g, 8), _mm_slli_epi32(g, 16)));
  }
  // 4 bytes, each in its own 32-bit lane.
  static R bytes32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    const R z = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z);
  }
  // N weight bytes as w << 8 in both 16-bit halves of each pixel's lane.
  static R weights(const uint8_t* p) {
    const R w = bytes32(p);
    return _mm_or_si128(_mm_slli_epi32(w, 8), _mm_slli_epi32(w, 24));
  }
  // Frame offsets of the 4 samples from screen (x + j, y) displaced by dx[j], dy[j], the
  // column clamped to 1..FRAME_WIDTH - 1 and the row to 1..FRAME_HEIGHT - 1. Done on 16-bit
  // lanes: every value fits.
  static void sample_index(const int16_t* dx, const int16_t* dy, int x, int y, int32_t* out) {
    const R ramp = _mm_setr_epi16(0, 1, 2, 3, 0, 0, 0, 0);
    R sx = _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dx)),
                         _mm_add_epi16(_mm_set1_epi16(int16_t(x)), ramp));
    R sy = _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dy)),
                         _mm_set1_epi16(int16_t(y)));
    sx = _mm_max_epi16(_mm_min_epi16(sx, _mm_set1_epi16(FRAME_WIDTH - 1)), _mm_set1_epi16(1));
    sy = _mm_max_epi16(_mm_min_epi16(sy, _mm_set1_epi16(FRAME_HEIGHT - 1)), _mm_set1_epi16(1));
    const R k = _mm_set1_epi32(1 | FRAME_WIDTH << 16);
    const R index = _mm_madd_epi16(_mm_unpacklo_epi16(sx, sy), k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), index);
  }
  // The four pixels of each sample: (x - 1, y - 1), (x, y - 1), (x - 1, y), (x, y), each
  // pair read as 8 bytes (the clamps keep x and y at 1 or more).
  static void samples(const uint32_t* frame, const int16_t* dx, const int16_t* dy, int x, int y,
                      R& q1, R& q, R& p1, R& p) {
    alignas(16) int32_t index[N];
    sample_index(dx, dy, x, y, index);
    uint64_t top[N], bottom[N];
    for (int j = 0; j < N; ++j) {
      std::memcpy(&top[j], frame + index[j] - FRAME_WIDTH - 1, 8);
      std::memcpy(&bottom[j], frame + index[j] - 1, 8);
    }
    deinterleave(top, q1, q);
    deinterleave(bottom, p1, p);
  }
};

}  // namespace

#include "graphics/filter_simd.h"

const FilterImpl g_filter_sse2 = make_impl<V>("sse2");
