/*
 * Swaps the engine's g_message_box for watch_box. watch_box sets g_load_failed when a box's text
 * equals the STR_LOAD_FAILED string, then hands every box on to the previous hook, or returns 1
 * when there was none.
 */
#include "load_failed_box.h"

#include <cstdint>
#include <cstring>

#include "core/strings.h"

std::atomic<int> g_load_failed{0};

namespace {

int (*g_engine_box)(uint32_t, const char*, const char*, uint32_t) = nullptr;

int watch_box(uint32_t owner, const char* text, const char* caption, uint32_t type) {
  char failed[512];
  string_load(STR_LOAD_FAILED, failed, sizeof failed);
  if (text && std::strcmp(text, failed) == 0) g_load_failed.store(1);
  return g_engine_box ? g_engine_box(owner, text, caption, type) : 1;
}

}  // namespace

void load_failed_watch() {
  // Without this check, a second call would store watch_box as its own successor.
  if (g_message_box == watch_box) return;
  g_engine_box = g_message_box;
  g_message_box = watch_box;
}

void load_failed_unwatch() {
  if (g_message_box != watch_box) return;
  g_message_box = g_engine_box;
  g_engine_box = nullptr;
}
