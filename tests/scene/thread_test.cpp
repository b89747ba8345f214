// The scene shared between the render thread and script threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

namespace {

constexpr int kId = 5;

class SceneThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_init();
    g_state.store(STATE_RUNNING);
    display_init_rate_tables();
    ASSERT_EQ(scene_init(), 1);
    ASSERT_EQ(scene_root_add(kId), 1);
  }
  void TearDown() override {
    scene_set_live(0);
    scene_root_remove(kId);
    EXPECT_EQ(g_render_lists[0].head.next, nullptr);
    scene_shutdown();
    // As the engine does once its script threads are gone: a set stop event left open
    // would cut short the frame waits of the tests that follow.
    scene_close_events();
    threads_shutdown();
    g_state.store(STATE_NONE);
  }

  // Every object of the tree is in a list and every listed object is in the tree.
  static void expect_lists_match_tree() {
    std::set<SceneObject*> in_tree, in_lists;
    std::vector<SceneObject*> stack;
    for (SceneObject* o = root_first_object(kId); o; o = o->next) stack.push_back(o);
    while (!stack.empty()) {
      SceneObject* o = stack.back();
      stack.pop_back();
      in_tree.insert(o);
      for (SceneObject* c = o->first_child; c; c = c->next) {
        EXPECT_EQ(c->parent, o);
        stack.push_back(c);
      }
    }
    for (RenderList& list : g_render_lists)
      for (RenderNode* n = list.head.next; n; n = n->next) {
        EXPECT_EQ(n->prev->next, n);
        in_lists.insert(n->object);
      }
    EXPECT_EQ(in_tree, in_lists);
  }
};

Sprite* small_sprite(SceneObject* owner, int x, int y) {
  Sprite* s = sprite_from_new_image(8, 8, 0x808080, 255);
  s->owner = owner;
  s->image->owner = owner;
  s->opacity = 255;
  sprite_set_blend_mode(s, BLEND_NORMAL);
  s->x = x;
  s->y = y;
  s->clip = &g_root_window.clip32;
  sprite_project(s->transform, nullptr, FRAME_HEIGHT, x, y);
  return s;
}

// A replacement waits for a deletion in progress with the scene lock let go at every depth,
// so the deletion (which needs the lock) can finish.
TEST_F(SceneThreadTest, ReplacementWaitsWithEveryHoldReleased) {
  scene_lock();
  ASSERT_NE(obj_create_named(kId, "a"), nullptr);
  scene_lock();  // held twice, as a command inside a command would
  std::atomic<int> deleter_locked{0};
  std::thread deleter([&] {
    ASSERT_EQ(event_try_take(g_delete_gate), 1);
    scene_lock();
    deleter_locked.store(1);
    scene_unlock();
    event_set(g_delete_gate);
  });
  while (event_is_set(g_delete_gate)) std::this_thread::yield();
  SceneObject* fresh = obj_create_named(kId, "a");
  deleter.join();
  EXPECT_EQ(deleter_locked.load(), 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(obj_find_path(root_first_object(kId), "a"), fresh);
  EXPECT_EQ(fresh->next, nullptr) << "one object of the name";
  const int holds = lock_release_all(LOCK_SCENE);
  EXPECT_EQ(holds, 2) << "both holds were taken back";
  // Given back through scene_unlock, so this thread's count of its holds ends at 0 too and a
  // later test's outermost unlock is the one that joins its process threads.
  lock_retake(LOCK_SCENE, holds);
  for (int i = 0; i < holds; i++) scene_unlock();
}

// Script threads create, replace, move and delete objects while the render thread runs
// frames and the live switch flips; two of them replace the same name.
TEST_F(SceneThreadTest, ScriptThreadsAndRenderThreadShareTheScene) {
  scene_set_live(1);
  std::atomic<int> stop{0};
  auto worker = [&](int seed) {
    uint32_t r = uint32_t(seed) * 2654435761u;
    for (int i = 0; i < 150; i++) {
      r = r * 1103515245u + 12345u;
      char name[16];
      std::snprintf(name, sizeof(name), "n%u", (r >> 8) % 6);
      switch ((r >> 16) % 6) {
        case 0:
        case 1: {
          scene_lock();
          SceneObject* o = obj_create_named(kId, (r >> 20) & 1 ? "same" : name);
          if (o) {
            o->sprite = small_sprite(o, int(r % 900), int((r >> 4) % 500));
            o->on_draw = obj_draw_image;
            if ((r >> 24) % 4 == 0) o->disused = 1;
          }
          scene_unlock();
          break;
        }
        case 2: {
          scene_lock();
          SceneObject* parent = obj_find_path(root_first_object(kId), name);
          if (parent) {
            char child[32];
            std::snprintf(child, sizeof(child), "%s/c", name);
            // A replacement waits with the lock released, so the parent looked up before
            // may be gone: the new child's own parent is the one to read.
            SceneObject* c = obj_create_named(kId, child);
            // The child draws the parent's image: a sharer that loses it with the parent.
            if (c && c->parent->sprite) {
              c->sprite = sprite_share_image(c->parent->sprite->image);
              c->sprite->owner = c;
              c->on_draw = obj_draw_image;
            }
          }
          scene_unlock();
          break;
        }
        case 3: {
          scene_lock();
          SceneObject* o = obj_find_path(root_first_object(kId), name);
          if (o && o->sprite) {
            obj_mark_dirty(o);
            o->sprite->x = int(r % 900);
            sprite_project(o->sprite->transform, nullptr, FRAME_HEIGHT, o->sprite->x, 0);
            obj_mark_dirty(o);
          }
          scene_unlock();
          break;
        }
        case 4:
          scene_delete(kId, (r >> 20) & 1 ? "n*" : name);
          break;
        default:
          scene_set_live(int((r >> 20) & 1));
          break;
      }
      if (stop.load()) return;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i <= 3; i++) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  scene_set_live(1);
  uint32_t passes = g_scene_pass_count.load();
  for (int i = 0; i < 3000 && g_scene_pass_count.load() < passes + 2; i++) clock_sleep_ms(1);
  scene_set_live(0);
  scene_lock();
  expect_lists_match_tree();
  int same = 0;
  for (SceneObject* o = root_first_object(kId); o; o = o->next)
    if (std::strcmp(o->name, "same") == 0) same++;
  EXPECT_LE(same, 1);
  scene_unlock();
}

// The render thread holds the scene lock for whole frames and takes it again at once; a
// script thread already waiting must get it before the loop completes two more passes.
// Enabled once a release lets a waiting thread in first.
TEST_F(SceneThreadTest, WaitingThreadGetsTheLockWithinTwoPasses) {
  scene_lock();
  SceneObject* o = obj_create_named(kId, "o");
  o->sprite = small_sprite(o, 0, 0);
  o->on_draw = obj_draw_image;
  scene_unlock();
  scene_set_live(1);
  for (int round = 0; round < 10; round++) {
    // Counted from the moment the waiter is queued on the lock (a loaded machine may take
    // long to start the thread at all).
    std::atomic<uint32_t> got{0};
    std::atomic<int> done{0};
    std::thread waiter([&] {
      scene_lock();
      got = g_scene_pass_count.load();
      scene_unlock();
      done = 1;
    });
    uint32_t start = 0;
    bool queued = false;
    while (!done.load() && !queued) {
      if (lock_waiters(LOCK_SCENE) > 0) {
        start = g_scene_pass_count.load();
        queued = true;
      }
      std::this_thread::yield();
    }
    waiter.join();
    // A waiter seen while the render thread queued behind the script thread gives a start
    // after `got`: a difference at or below 0.
    if (queued) {
      EXPECT_LE(int32_t(got.load() - start), 2) << round;
    }
  }
}

TEST_F(SceneThreadTest, ShutdownWhileLiveEndsTheRenderThread) {
  scene_lock();
  SceneObject* o = obj_create_named(kId, "o");
  o->sprite = small_sprite(o, 0, 0);
  o->on_draw = obj_draw_image;
  scene_unlock();
  scene_set_live(1);
  Handle thread = g_render_thread;
  EXPECT_EQ(thread_is_alive(thread, nullptr), 1);
  EXPECT_EQ(scene_shutdown(), 1);
  EXPECT_EQ(g_scene_started.load(), 0);
  EXPECT_EQ(thread_is_alive(HANDLE_NONE, scene_render_thread), 0);
  // The objects stay until their root goes.
  EXPECT_EQ(obj_find_path(root_first_object(kId), "o"), o);
  EXPECT_EQ(scene_root_remove(kId), 1);
  ASSERT_EQ(scene_init(), 1);
  ASSERT_EQ(scene_root_add(kId), 1);
}

}  // namespace
