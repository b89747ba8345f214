/*
 * Wraps the display's present hook: each present first locks the frame, keeps the centre pixel's
 * RGB under g_lock, then calls the present it replaced, so the screen still updates while
 * recording.
 */
#include "present_centres.h"

#include <mutex>

#include "graphics/display.h"

namespace {

std::mutex g_lock;
std::vector<uint32_t> g_centres;
void (*g_before)() = nullptr;
bool g_on = false;

void record_centre() {
  int width = 0, height = 0;
  uint32_t* pixels = nullptr;
  if (g_display.frame_lock) g_display.frame_lock(&width, &height, &pixels);
  if (pixels && width >= FRAME_WIDTH && height >= FRAME_HEIGHT) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Masking drops the top byte, leaving 0xRRGGBB.
    g_centres.push_back(pixels[size_t(FRAME_HEIGHT / 2) * FRAME_WIDTH + FRAME_WIDTH / 2] &
                        0xFFFFFFu);
  }
  if (g_display.frame_unlock) g_display.frame_unlock();
  if (g_before) g_before();
}

}  // namespace

void present_centres_start() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_centres.clear();
  }
  // Hooking a second time would save record_centre as its own predecessor and make it recurse, so
  // a restart only clears the record.
  if (g_on) return;
  g_before = g_display.present;
  g_display.present = record_centre;
  g_on = true;
}

void present_centres_stop() {
  if (!g_on) return;
  g_display.present = g_before;
  g_before = nullptr;
  g_on = false;
}

std::vector<uint32_t> present_centres() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_centres;
}
