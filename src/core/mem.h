// Memory helpers: zeroed blocks from the heap in 64-byte granules.
#pragma once
#include <cstddef>

// A zeroed block of ((n + 63) & ~63) + 64 bytes, or null.
void* mem_alloc(size_t n);
void mem_free(void* block);
// A block of the same size as mem_alloc's for a caller that writes all of its first n bytes
// itself: only the spare past them is zeroed. Null when it cannot be had.
void* mem_alloc_unzeroed(size_t n);
// Zero and copy exactly n bytes; 0 for a null pointer, else 1.
int mem_zero(void* block, size_t n);
int mem_copy(void* dst, const void* src, size_t n);

// Allocates a zeroed record of type T from mem_alloc.
template <typename T>
T* mem_new() {
  return static_cast<T*>(mem_alloc(sizeof(T)));
}
