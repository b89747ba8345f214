#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {
std::atomic<ClockSource> g_source{nullptr};
thread_local uint32_t t_rand_state = 1;
}  // namespace

uint32_t clock_ms() {
  ClockSource source = g_source.load();
  if (source) return source();
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint32_t(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

void clock_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void clock_set_source(ClockSource source) { g_source.store(source); }

int64_t clock_unix_seconds() { return int64_t(std::time(nullptr)); }

void crt_srand(uint32_t seed) { t_rand_state = seed; }

int crt_rand() {
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return int((t_rand_state >> 16) & 0x7FFF);
}
