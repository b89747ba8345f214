/*
 * Gives the engine a wrapping millisecond count read from the installed source, else the steady
 * clock, plus a per-thread C runtime random generator. Setting a source or advancing the test
 * clock ends in wait_clock_moved so timed waits look again; clock_advance moves the count before
 * the listener hears it.
 */
#include "platform/clock.h"

#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {
std::atomic<ClockSource> g_source{nullptr};
std::atomic<uint32_t> g_test_now{0};
std::atomic<ClockAdvanceListener> g_advance_listener{nullptr};
uint32_t test_source() { return g_test_now.load(); }
thread_local uint32_t t_rand_state = 1;
}  // namespace

uint32_t clock_ms() {
  ClockSource source = g_source.load();
  if (source) return source();
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Truncating to 32 bits wraps the count every 2^32 ms, about 49.7 days.
  return uint32_t(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

void clock_sleep_ms(uint32_t ms) {
  if (!g_source.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // A wait on nothing ends when its time has passed on the clock.
  if (ms != 0) wait_any(nullptr, 0, ms);
}

void clock_set_source(ClockSource source) {
  g_source.store(source);
  wait_clock_moved();
}

ClockSource clock_source() { return g_source.load(); }

void clock_source_changed() { wait_clock_moved(); }

void clock_set_test(uint32_t now) {
  g_test_now.store(now);
  clock_set_source(test_source);
}

void clock_advance(uint32_t ms) {
  g_test_now.fetch_add(ms);
  if (ClockAdvanceListener listener = g_advance_listener.load()) listener(ms);
  wait_clock_moved();
}

void clock_set_advance_listener(ClockAdvanceListener listener) { g_advance_listener.store(listener); }

int64_t clock_unix_seconds() { return int64_t(std::time(nullptr)); }

void crt_srand(uint32_t seed) { t_rand_state = seed; }

int crt_rand() {
  // Unsigned arithmetic wraps modulo 2^32; from seed 1 the state becomes 2,745,024 and the first
  // result is 41.
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return int((t_rand_state >> 16) & 0x7FFF);
}
