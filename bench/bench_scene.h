// The headless scene the scene-level benchmarks draw into: the display's frame behind the
// given lock (none for a benchmark that never draws), no present, the engine running, a root
// window of w x h and scene root 1.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/system.h"
#include "graphics/display.h"
#include "scene/object.h"
#include "scene/scene.h"

inline void bench_scene_start(int w, int h, void (*lock)(int*, int*, uint32_t**),
                              void (*unlock)()) {
  g_display.frame_lock = lock;
  g_display.frame_unlock = unlock;
  g_display.present = nullptr;
  g_state.store(STATE_RUNNING);
  std::memset(&g_scene_roots, 0, sizeof(g_scene_roots));
  g_scene_roots.context_id = -1;
  g_root_window.screen_w = g_root_window.rect_w = g_root_window.width = w;
  g_root_window.screen_h = g_root_window.rect_h = g_root_window.height = h;
  g_root_window.clip32 = ClipRect{0, 0, w * 4, h};
  transform_init(w, h, &g_root_window.transform);
  g_scene_running.store(1);
  scene_root_add(1);
}
