#include "core/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Every block is the request rounded up to 64 bytes plus 64 spare bytes, all zero: callers
// rely on the spare for terminators and for copies that run to the end of a granule.
void* mem_alloc(size_t n) {
  // A request so large that the rounding would wrap around is refused.
  if (n > size_t(PTRDIFF_MAX) - 128) return nullptr;
  size_t size = ((n + 63) & ~size_t(63)) + 64;
  return std::calloc(1, size);
}

void* mem_alloc_uninit(size_t n) {
  if (n > size_t(PTRDIFF_MAX) - 128) return nullptr;
  size_t body = (n + 63) & ~size_t(63);
  char* block = static_cast<char*>(std::malloc(body + 64));
  if (block) std::memset(block + body, 0, 64);
  return block;
}

void mem_free(void* block) { std::free(block); }

int mem_zero(void* block, size_t n) {
  if (!block) return 0;
  if (n) std::memset(block, 0, n);
  return 1;
}

// Overlapping ranges are allowed: the copy behaves as if the source were read first.
int mem_copy(void* dst, const void* src, size_t n) {
  if (!dst || !src) return 0;
  if (n) std::memmove(dst, src, n);
  return 1;
}
