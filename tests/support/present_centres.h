// Records the centre pixel of every frame presented, through the display's present hook.
// A thread that presents holds the scene lock: start and stop under it when one may.
#pragma once
#include <cstdint>
#include <vector>

// Clears the record and puts the recording hook in front of the present in use.
void present_centres_start();
// Puts the earlier present back; nothing when recording is off.
void present_centres_stop();
// The centres recorded so far, in order (RGB).
std::vector<uint32_t> present_centres();
