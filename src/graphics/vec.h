// Run-time choice among the instruction-set builds of the pixel rows: the processor check,
// and the set in use, chosen on first call unless a test or benchmark picked one.
#pragma once
#include <atomic>

// True when the processor runs AVX2 (the *_avx2.cpp builds).
inline bool vec_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// True when the processor runs the AVX-512 subsets the *_avx512.cpp builds use (F, BW, VL,
// DQ).
inline bool vec_has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#else
  return false;
#endif
}

// The set in `slot`; when none is there yet, `avx2` where the processor has it, else
// `fallback`, kept in `slot` for the next call.
template <class T>
const T* vec_current(std::atomic<const T*>& slot, const T* avx2, const T* fallback) {
  const T* impl = slot.load(std::memory_order_acquire);
  if (!impl) {
    impl = vec_has_avx2() ? avx2 : fallback;
    slot.store(impl, std::memory_order_release);
  }
  return impl;
}
