// The vector operations the SSE2 row kernels share (4 pixels per register). Each kernel's
// vector type derives from VecSse2 and adds what only it needs. Internal linkage, so that
// no other build's copy of these functions stands in for them.
#pragma once
#include <emmintrin.h>

#include <cstdint>

namespace {

struct VecSse2 {
  using R = __m128i;
  static constexpr int N = 4;
  static R load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void store(void* p, R v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static R set32(uint32_t x) { return _mm_set1_epi32(int(x)); }
  static R and_(R a, R b) { return _mm_and_si128(a, b); }
  static R or_(R a, R b) { return _mm_or_si128(a, b); }
  static R xor_(R a, R b) { return _mm_xor_si128(a, b); }
  static R add16(R a, R b) { return _mm_add_epi16(a, b); }
  static R mulhi_u16(R a, R b) { return _mm_mulhi_epu16(a, b); }
  static R adds_u8(R a, R b) { return _mm_adds_epu8(a, b); }
  static R srli16(R a, int n) { return _mm_srli_epi16(a, n); }
  static R slli16(R a, int n) { return _mm_slli_epi16(a, n); }
  // Pixel pairs q[j] = (first, second) split into a vector of firsts and one of seconds.
  static void deinterleave(const uint64_t* q, R& first, R& second) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)));
    first = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    second = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
};

}  // namespace
