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

// The C runtime's random generator with the Windows sequence and range 0..32767,
// one state per thread (the seed of a new thread is 1).
void crt_srand(uint32_t seed);
int crt_rand();
