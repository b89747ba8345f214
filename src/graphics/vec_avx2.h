// The vector operations the AVX2 row kernels share (8 pixels per register). Each kernel's
// vector type derives from VecAvx2 and adds what only it needs. Internal linkage, so that
// these functions, built for AVX2, never stand in for another build's.
#pragma once
#include <immintrin.h>

#include <cstdint>

namespace {

struct VecAvx2 {
  using R = __m256i;
  static constexpr int N = 8;
  static R load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, R v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static R set32(uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static R and_(R a, R b) { return _mm256_and_si256(a, b); }
  static R or_(R a, R b) { return _mm256_or_si256(a, b); }
  static R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
  static R add16(R a, R b) { return _mm256_add_epi16(a, b); }
  static R mulhi_u16(R a, R b) { return _mm256_mulhi_epu16(a, b); }
  static R adds_u8(R a, R b) { return _mm256_adds_epu8(a, b); }
  static R srli16(R a, int n) { return _mm256_srli_epi16(a, n); }
  static R slli16(R a, int n) { return _mm256_slli_epi16(a, n); }
  // Pixel pairs q[j] = (first, second) split into a vector of firsts and one of seconds.
  static void deinterleave(const uint64_t* q, R& first, R& second) {
    const __m256 a = _mm256_castsi256_ps(_mm256_set_epi64x(int64_t(q[5]), int64_t(q[4]),
                                                           int64_t(q[1]), int64_t(q[0])));
    const __m256 b = _mm256_castsi256_ps(_mm256_set_epi64x(int64_t(q[7]), int64_t(q[6]),
                                                           int64_t(q[3]), int64_t(q[2])));
    first = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    second = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
};

}  // namespace
