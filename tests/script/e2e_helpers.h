// Helpers of the end-to-end script tests that run a game folder in the engine harness: the
// object at a path in any live scene, pumping while the test clock moves, ending the script
// before the engine stops, and comparing composed frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "core/input.h"
#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "graphics/display.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/script.h"

// The object at `path` in any live scene root; the caller holds the scene lock.
inline SceneObject* find_object(const char* path) {
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), path)) return o;
  return nullptr;
}

// Pumps, moving the clock on by `step_ms` each round, until `done`.
inline bool advance_until(EngineHarness& engine, const std::function<bool()>& done,
                          uint32_t step_ms = 4, int seconds = 30) {
  return engine.wait_until(
      [&] {
        if (done()) return true;
        engine.advance(step_ms);
        return false;
      },
      seconds);
}

// The script ends before the engine stops: skip mode ends its last Wait (absolute skip, so
// unread text after it does not end skipping).
inline bool end_script(EngineHarness& engine) {
  g_system.skip_absolute.store(1);
  g_skip_mode.store(1);
  const bool ended = engine.wait_until([&] {
    event_set(g_skip_event);
    engine.advance(10000);
    const ScriptContext* root = &g_script_roots[0];
    return root->thread != HANDLE_NONE && thread_has_ended(root->thread) != 0;
  });
  g_skip_mode.store(0);
  g_system.skip_absolute.store(0);
  return ended;
}

// Enter, once a wait waits on it: a wait resets an input event set before it began.
inline bool press_enter(EngineHarness& engine) {
  const Handle enter = input_event_handle(INPUT_ENTER);
  if (!engine.wait_until([&] { return event_waiter_count(enter) > 0; }, 10)) return false;
  event_set(enter);
  return true;
}

// Where two composed frames differ in colour (alpha aside) inside x < width, y < height,
// leaving out the pixels `skip` takes: how many, and the first in reading order.
struct FrameDiff {
  int count = 0;
  int first_x = -1;
  int first_y = -1;
  bool operator==(const FrameDiff&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FrameDiff& d) {
  return out << d.count << " pixels differ, the first at " << d.first_x << "," << d.first_y;
}

inline FrameDiff frame_diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                            int width = FRAME_WIDTH, int height = FRAME_HEIGHT,
                            const std::function<bool(int x, int y)>& skip = nullptr) {
  FrameDiff d;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      if (skip && skip(x, y)) continue;
      const size_t i = size_t(y) * FRAME_WIDTH + size_t(x);
      if ((a[i] & 0xFFFFFF) == (b[i] & 0xFFFFFF)) continue;
      if (d.count++ == 0) d.first_x = x, d.first_y = y;
    }
  return d;
}
