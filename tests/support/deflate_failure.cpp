#include "deflate_failure.h"

#include <dlfcn.h>
#include <zlib.h>

#include <atomic>

namespace {
std::atomic<int> g_refusing{0};
}  // namespace

DeflateFailure::DeflateFailure() { g_refusing.fetch_add(1); }
DeflateFailure::~DeflateFailure() { g_refusing.fetch_sub(1); }

// Stands in front of zlib's own entry (the one deflateInit2 expands to) in every program that
// links this file; the real one is found behind it.
extern "C" int deflateInit2_(z_streamp stream, int level, int method, int window_bits,
                             int memory_level, int strategy, const char* version,
                             int stream_size) {
  if (g_refusing.load()) return Z_MEM_ERROR;
  using Init = int (*)(z_streamp, int, int, int, int, int, const char*, int);
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "deflateInit2_"));
  if (!real) return Z_VERSION_ERROR;
  return real(stream, level, method, window_bits, memory_level, strategy, version, stream_size);
}
