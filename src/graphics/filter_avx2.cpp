// The colour filter and Lens rows with AVX2: 8 pixels per step.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "graphics/display.h"
#include "graphics/vec_avx2.h"

namespace {

struct V : VecAvx2 {
  // Sums of adjacent signed 16-bit products in 32-bit lanes.
  static R madd16(R a, R b) { return _mm256_madd_epi16(a, b); }
  // The low byte of each pixel (the others 0) copied into its bytes 1 and 2.
  static R spread3(R g) {
    const __m256i bytes = _mm256_setr_epi8(0, 0, 0, -128, 4, 4, 4, -128, 8, 8, 8, -128, 12, 12, 12,
                                           -128, 0, 0, 0, -128, 4, 4, 4, -128, 8, 8, 8, -128, 12,
                                           12, 12, -128);
    return _mm256_shuffle_epi8(g, bytes);
  }
  // N weight bytes as w << 8 in both 16-bit halves of each pixel's lane.
  static R weights(const uint8_t* p) {
    int64_t bytes;
    std::memcpy(&bytes, p, 8);
    const __m256i spread = _mm256_setr_epi8(-128, 0, -128, 0, -128, 1, -128, 1, -128, 2, -128, 2,
                                            -128, 3, -128, 3, -128, 4, -128, 4, -128, 5, -128, 5,
                                            -128, 6, -128, 6, -128, 7, -128, 7);
    return _mm256_shuffle_epi8(_mm256_set1_epi64x(bytes), spread);
  }
  // Frame offsets of the 8 samples from screen (x + j, y) displaced by dx[j], dy[j], the
  // column clamped to 1..FRAME_WIDTH - 1 and the row to 1..FRAME_HEIGHT - 1. Done on 16-bit
  // lanes: every value fits.
  static void sample_index(const int16_t* dx, const int16_t* dy, int x, int y, int32_t* out) {
    const __m128i ramp = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i sx = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dx)),
                               _mm_add_epi16(_mm_set1_epi16(int16_t(x)), ramp));
    __m128i sy = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dy)),
                               _mm_set1_epi16(int16_t(y)));
    sx = _mm_max_epi16(_mm_min_epi16(sx, _mm_set1_epi16(FRAME_WIDTH - 1)), _mm_set1_epi16(1));
    sy = _mm_max_epi16(_mm_min_epi16(sy, _mm_set1_epi16(FRAME_HEIGHT - 1)), _mm_set1_epi16(1));
    const __m256i pairs =
        _mm256_set_m128i(_mm_unpackhi_epi16(sx, sy), _mm_unpacklo_epi16(sx, sy));
    const __m256i index = _mm256_madd_epi16(pairs, _mm256_set1_epi32(1 | FRAME_WIDTH << 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), index);
  }
  // The four pixels of each sample: (x - 1, y - 1), (x, y - 1), (x - 1, y), (x, y), each
  // pair read as 8 bytes (the clamps keep x and y at 1 or more). Gathers are slower here.
  static void samples(const uint32_t* frame, const int16_t* dx, const int16_t* dy, int x, int y,
                      R& q1, R& q, R& p1, R& p) {
    alignas(32) int32_t index[N];
    sample_index(dx, dy, x, y, index);
    uint64_t top[N], bottom[N];
#pragma GCC unroll 8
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

const FilterImpl g_filter_avx2 = make_impl<V>("avx2");
