// Memory helpers: zeroed blocks from the heap in 64-byte granules.
#pragma once
#include <cstddef>

// A zeroed block of ((n + 63) & ~63) + 64 bytes, or null.
void* mem_alloc(size_t n);
// As mem_alloc, but only the 64 spare bytes are zero: for records whose every field the
// caller writes before anyone reads it.
void* mem_alloc_uninit(size_t n);
void mem_free(void* block);
// Zero and copy exactly n bytes; 0 for a null pointer, else 1.
int mem_zero(void* block, size_t n);
int mem_copy(void* dst, const void* src, size_t n);

// Allocates a zeroed record of type T from mem_alloc.
template <typename T>
T* mem_new() {
  return static_cast<T*>(mem_alloc(sizeof(T)));
}
