/*
 * Draws particle values from the C generator, reseeding it on each call, and hands out record
 * numbers from a shared atomic counter that the reset sets back to zero.
 */
#include "graphics/effect_particle.h"

#include <atomic>

#include "platform/clock.h"

namespace {
// Counted under LOCK_SCENE, reset by the render start.
std::atomic<uint32_t> g_particle_numbers{0};
}

int effect_particle_draw(uint32_t seed) {
  crt_srand(uint32_t(clock_unix_seconds()) + seed);
  return crt_rand() + 1;
}

// fetch_add returns the count before the increment, so the first number after a reset is 1.
uint32_t effect_particle_number() { return g_particle_numbers.fetch_add(1) + 1; }
void effect_particle_numbers_reset() { g_particle_numbers.store(0); }
