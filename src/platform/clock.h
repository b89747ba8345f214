// The engine's clock: a 32-bit millisecond count that wraps, as the multimedia timer does.
#pragma once
#include <cstdint>

uint32_t clock_ms();
void clock_sleep_ms(uint32_t ms);
// Tests replace the clock with their own function; null restores the real clock.
typedef uint32_t (*ClockSource)();
void clock_set_source(ClockSource source);
// Seconds since 1970, as time(NULL).
int64_t clock_unix_seconds();

// The C runtime's random generator with the Windows sequence and range 0..32767,
// one state per thread (the seed of a new thread is 1).
void crt_srand(uint32_t seed);
int crt_rand();
