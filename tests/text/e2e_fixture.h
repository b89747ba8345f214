// The text end-to-end tests' helpers: the engine runs a game folder whose start script sets
// $ready once its scene stands; the helpers read variables, start the message's typing and
// open the backlog with the wheel, moving the test clock as the engine's waits need.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/window.h"
#include "engine_harness.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/script.h"
#include "script/var.h"
#include "text/text.h"
#include "var_read.h"

// The first object of the render list with a text (read under the scene lock).
inline SceneObject* find_text_object() {
  for (RenderNode* n = render_list_head()->head.next; n; n = n->next)
    if (n->in_use && n->object && n->object->text) return n->object;
  return nullptr;
}

// Pumps, the clock 4 ms on each round, until the start script has set $ready.
inline bool wait_ready(EngineHarness& engine) {
  return engine.wait_until(
      [&] {
        if (number_of("$ready") == 1) return true;
        engine.advance(4);
        return false;
      },
      20);
}

// Starts the message's typing as its Enter request will (not built yet): the text's clock
// and text step, then its draw slot; the scene goes live. The message object, or null.
inline SceneObject* start_typing(EngineHarness& engine) {
  if (!engine.lock_scene()) return nullptr;
  SceneObject* o = find_text_object();
  if (o && o->text) {
    o->text->start_time = engine.now();
    obj_choose_draw(o);
    scene_set_live(1);
  }
  engine.unlock_scene();
  return o && o->text ? o : nullptr;
}

// Pumps until `done`, 4 ms of the clock a round. The clock also passes the main thread's own
// waits and the render thread's hold of the scene lock while a handler waits for it (the
// wheel's does); false after 20 s of real time.
inline bool pump_until(EngineHarness& engine, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    engine.pump_passing_waits();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    engine.advance(4);
  }
}

// The wheel up over the game opens the backlog: true once its script (the system script,
// one chapter) has set $opened and waits in its select. The select's first pass shows the
// scene, pacing a frame on the clock with the scene lock held.
inline bool open_backlog_with_wheel(EngineHarness& engine) {
  msg_post(g_window.main, WM_MOUSEWHEEL, uintptr_t(120) << 16, 0);
  return pump_until(engine, [] {
    if (number_of("$opened") != 1) return false;
    const Handle select = g_script_roots[1].first_block.event;
    return select != HANDLE_NONE && select != 0 && event_waiter_count(select) > 0;
  });
}
