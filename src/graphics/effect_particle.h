// The particle effects' seeds: draws from the C generator reseeded for each one, and the
// numbers of the particle records, counted from the render start.
#pragma once
#include <cstdint>

// A draw with seed s: the generator reseeded with the calendar seconds plus s, then
// rand() + 1. Seed arithmetic wraps as 32-bit.
int effect_particle_draw(uint32_t seed);
// The number of the next particle record (counted from the engine's start): it stands in
// the seeds where an address would, so that fixed clocks give fixed frames.
uint32_t effect_particle_number();
void effect_particle_numbers_reset();
