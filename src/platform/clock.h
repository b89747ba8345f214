// The engine's clock: a 32-bit millisecond count that wraps, as the multimedia timer does.
#pragma once
#include <cstdint>

uint32_t clock_ms();
// Sleeps on the clock: a test clock ends the sleep only by moving on.
void clock_sleep_ms(uint32_t ms);
// Tests replace the clock with their own function; null restores the real clock. Timed
// waits and sleeps that begin while a source is installed count on it (platform/sync.h).
typedef uint32_t (*ClockSource)();
void clock_set_source(ClockSource source);
// The installed source, null for the real clock.
ClockSource clock_source();
// A test that changes what its own source returns calls this afterwards: timed waits look
// at the clock again.
void clock_source_changed();
// The platform's test clock: installed at `now`; clock_advance moves it on by `ms` and
// wakes the timed waits whose time has come.
void clock_set_test(uint32_t now);
void clock_advance(uint32_t ms);
// One listener (the stepped audio device) hears every clock_advance with its milliseconds,
// before the timed waits wake; null removes it.
typedef void (*ClockAdvanceListener)(uint32_t ms);
void clock_set_advance_listener(ClockAdvanceListener listener);
// Seconds since 1970, as time(NULL).
int64_t clock_unix_seconds();
// Tests replace the calendar clock with their own function; null restores the real one.
typedef int64_t (*UnixSecondsSource)();
void clock_set_unix_source(UnixSecondsSource source);

// A moment split into local calendar fields (the TZ rules of the process).
struct ClockLocalTime {
  int year;    // e.g. 2008
  int month;   // 1..12
  int day;     // 1..31
  int hour, minute, second;
};
// 1, or 0 when the moment cannot be converted.
int clock_local_time(int64_t unix_seconds, ClockLocalTime* out);

// The C runtime's random generator with the Windows sequence and range 0..32767,
// one state per thread (the seed of a new thread is 1).
void crt_srand(uint32_t seed);
int crt_rand();
