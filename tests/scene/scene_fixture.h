// A scene with one context root (id 1) and no render thread: the trees, lists and gates
// as scene_init leaves them, a test clock, and a check that teardown leaves nothing behind.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

inline uint32_t g_fixture_now = 0;
inline uint32_t fixture_clock() { return g_fixture_now; }

// Moves the test clock on; timed waits of other threads look at it again.
inline void fixture_advance(uint32_t ms) {
  g_fixture_now += ms;
  clock_source_changed();
}

// Looks every real millisecond, for at most ten seconds, until `done` holds; each look moves
// the test clock on by `step_ms`, so that paced frames of the render thread go on.
inline bool poll_until(const std::function<bool()>& done, uint32_t step_ms = 0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (step_ms) fixture_advance(step_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SceneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_state.store(STATE_RUNNING);
    g_fixture_now = 100000;
    clock_set_source(fixture_clock);
    display_init_rate_tables();
    std::memset(&g_scene_roots, 0, sizeof(g_scene_roots));
    g_scene_roots.context_id = -1;
    std::memset(g_render_lists, 0, sizeof(g_render_lists));
    std::memset(&g_root_window, 0, sizeof(g_root_window));
    g_root_window.screen_w = g_root_window.rect_w = g_root_window.width = FRAME_WIDTH;
    g_root_window.screen_h = g_root_window.rect_h = g_root_window.height = FRAME_HEIGHT;
    g_root_window.clip32 = ClipRect{0, 0, FRAME_WIDTH * 4, FRAME_HEIGHT};
    g_root_window.clip24 = ClipRect{0, 0, FRAME_WIDTH * 3, FRAME_HEIGHT};
    transform_init(FRAME_WIDTH, FRAME_HEIGHT, &g_root_window.transform);
    g_scene_hooks = SceneHooks{};
    g_scene_running.store(1);
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
    ASSERT_EQ(scene_root_add(1), 1);
  }

  void TearDown() override {
    g_state.store(STATE_RUNNING);
    g_scene_hooks = SceneHooks{};
    scene_root_remove(1);
    EXPECT_EQ(g_render_lists[0].head.next, nullptr);
    EXPECT_EQ(g_render_lists[1].head.next, nullptr);
    for (SceneRoot* r = g_scene_roots.next; r;) {
      SceneRoot* next = r->next;
      scene_root_remove(r->context_id);
      r = next;
    }
    for (Handle* gate : {&g_walk_gate, &g_delete_gate, &g_request_gate}) {
      if (*gate != HANDLE_NONE) handle_close(*gate);
      *gate = HANDLE_NONE;
    }
    g_scene_running.store(0);
    g_hover_object = nullptr;
    clock_set_source(nullptr);
  }

  static SceneObject* make(const char* path, int id = 1) { return obj_create_named(id, path); }

  static SceneObject* find(const char* path, int id = 1) {
    return obj_find_path(root_first_object(id), path);
  }

  // Names of the objects of a list in drawing order.
  static std::vector<std::string> list_names(int index) {
    std::vector<std::string> names;
    for (RenderNode* n = g_render_lists[index].head.next; n; n = n->next)
      names.push_back(n->object->name);
    return names;
  }

  // An opaque w x h Sprite owned by the object, placed at (x, y).
  static Sprite* give_sprite(SceneObject* o, int w, int h, int x = 0, int y = 0) {
    Sprite* s = sprite_from_new_image(w, h, 0x336699, 255);
    s->owner = o;
    s->image->owner = o;
    s->image->format = 0;
    s->opacity = 255;
    sprite_set_blend_mode(s, BLEND_NORMAL);
    s->x = x;
    s->y = y;
    s->clip = &g_root_window.clip32;
    sprite_project(s->transform, nullptr, FRAME_HEIGHT, x, y);
    o->sprite = s;
    return s;
  }
};
