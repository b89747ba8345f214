// Waits on the test clock: a wait runs on a thread of its own and the test moves the clock
// through each of its timed waits; every wait is joined with a failing real-time deadline.
#include <atomic>
#include <thread>

#include "core/thread.h"
#include "scene/animate.h"
#include "scene/block.h"
#include "scene/tween.h"
#include "scene_fixture.h"
#include "wait_thread.h"
#include "scoped.h"

namespace {

class WaitTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    system_events_create();
    // The waits read the clock on their own threads: the platform's test clock is atomic.
    clock_set_test(clock_ms());
    g_quit.store(0);
    g_animate_hooks = AnimateHooks{};
    // No render thread here: letting it run only says it is live.
    g_scene_live_event = event_create(0);
    g_animate_hooks.render_sync = [](int flag, SceneBlock*) {
      flag ? event_set(g_scene_live_event) : event_reset(g_scene_live_event);
      return 1;
    };
    block_.state = BLOCK_RUNNING;
    block_.event = event_create(0);
  }
  void TearDown() override {
    g_quit.store(0);
    g_play_speed_index.store(0);
    g_animate_hooks = AnimateHooks{};
    handle_close(block_.event);
    handle_close(g_scene_live_event);
    g_scene_live_event = HANDLE_NONE;
    system_events_close();
    SceneFixture::TearDown();
  }

  // A 64x64 image object with a fade that never steps (no render thread): busy for good.
  SceneObject* busy_object(const char* name) {
    scene_lock();
    SceneObject* o = make(name);
    give_sprite(o, 64, 64);
    o->on_draw = obj_draw_image;
    o->last_step_time = clock_ms();
    SceneRequest r{};
    r.time = 100000;
    r.texts[0] = "0";
    tween_setup_fade(o, &r);
    scene_unlock();
    return o;
  }

  static void set_state(int state) {
    g_state.store(state);
    event_set(g_state_event);
  }

  SceneBlock block_;
  ScopedRestore<AnimateHooks> animate_hooks_{g_animate_hooks};
};

// "500" waits 500 ms of script time: 250 ms of engine clock at play speed 2; the tween runs on.
TEST_F(WaitTest, TimedWaitCountsScriptTime) {
  struct {
    int speed_index;
    uint32_t clock_ms;
  } cases[] = {{3, 500}, {5, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed_index);
    g_play_speed_index.store(c.speed_index);
    SceneObject* o = busy_object("a");
    uint32_t start = clock_ms();
    WaitThread w([&] { return scene_fade(1, &block_, "a", "500", 2000, "0", nullptr); });
    ASSERT_TRUE(w.run_out());
    EXPECT_EQ(w.result(), 1);
    EXPECT_GE(clock_ms() - start, c.clock_ms);
    EXPECT_LT(clock_ms() - start, c.clock_ms + 16);
    EXPECT_EQ(o->on_fade, tween_step_fade) << "the tween runs on after the wait";
  }
}

// A wait begun while the game runs stands still while a system script runs; that time does
// not count toward its time-out.
TEST_F(WaitTest, SystemScriptTimeDoesNotCount) {
  busy_object("a");
  uint32_t start = clock_ms();
  WaitThread w([&] { return scene_wait("a", &block_, 1, 500, TWEEN_FADE); });
  ASSERT_TRUE(w.run_for(200));
  // run_for moves the clock by whole waits, so the first leg may pass 200 ms.
  const uint32_t first_leg = clock_ms() - start;
  set_state(STATE_SYSTEM_SCRIPT);
  ASSERT_TRUE(w.run_for(2000)) << "paused: the wait outlives the system script's time";
  uint32_t paused_end = clock_ms();
  set_state(STATE_RUNNING);
  ASSERT_TRUE(w.run_out());
  EXPECT_EQ(w.result(), 1);
  uint32_t counted = first_leg + (clock_ms() - paused_end);
  EXPECT_GE(counted, 500u);
  EXPECT_LT(counted, 500u + 120u);
}

// A transition counts as running until it reaches its end: one that holds its end level
// (set at once, or stepped through) lets a wait go at once, one still stepping keeps it
// until its time-out; alike for a wait on anything and a wait on transitions.
TEST_F(WaitTest, ATransitionHeldAtItsEndIsNoLongerWaitedFor) {
  for (int code : {0, int(TWEEN_TRANSITION)}) {
    for (int hold : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "code " << code << ", hold " << hold);
      scene_lock();
      SceneObject* o = make("a");
      give_sprite(o, 64, 64);
      o->on_draw = obj_draw_image;
      o->on_transition = tween_step_transition;
      o->transition.hold = hold;
      scene_unlock();
      const uint32_t start = clock_ms();
      WaitThread w([&] { return scene_wait("a", &block_, 1, 500, code); });
      ASSERT_TRUE(w.run_out(2000));
      EXPECT_EQ(w.result(), 1);
      if (hold)
        EXPECT_LT(clock_ms() - start, 50u);
      else
        EXPECT_GE(clock_ms() - start, 500u);
      scene_lock();
      o->on_transition = obj_cb_idle;
      scene_unlock();
      scene_delete(1, "a");
    }
  }
}

// No wait hangs: each ends on quit (before or during), on its block's event or stop, when
// the object it waits for is deleted or replaced by another script thread, or on a load.
TEST_F(WaitTest, NoWaitHangs) {
  enum Trigger { QUIT_BEFORE, QUIT_DURING, DELETED, REPLACED, BLOCK_EVENT, BLOCK_STOPPED, LOADING };
  struct {
    const char* name;
    bool paused;
    Trigger trigger;
  } cases[] = {
      {"quit before", false, QUIT_BEFORE},    {"quit during", false, QUIT_DURING},
      {"deleted", false, DELETED},            {"replaced", false, REPLACED},
      {"block event", false, BLOCK_EVENT},    {"paused, quit before", true, QUIT_BEFORE},
      {"paused, quit during", true, QUIT_DURING}, {"paused, block stopped", true, BLOCK_STOPPED},
      {"paused, loading", true, LOADING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    block_.state = BLOCK_RUNNING;
    busy_object("a");
    if (c.trigger == QUIT_BEFORE) g_quit.store(1);
    {
      WaitThread w([&] { return scene_wait("a", &block_, 1, WAIT_UNLIMITED, 0); });
      if (c.trigger != QUIT_BEFORE) {
        ASSERT_TRUE(w.run_for(64));
        if (c.paused) {
          set_state(STATE_SYSTEM_SCRIPT);
          ASSERT_TRUE(w.run_for(300));
        }
        // The trigger comes while the wait sleeps (a bare event set between two passes is
        // reset by the next one; a process stop changes the block's state as well).
        ASSERT_TRUE(w.asleep());
        switch (c.trigger) {
          case QUIT_DURING:
            g_quit.store(1);
            event_set(g_quit_event);
            break;
          case DELETED:
            std::thread([] { scene_delete(1, "a"); }).join();
            break;
          case REPLACED:
            std::thread([] {
              scene_lock();
              obj_create_named(1, "a");
              scene_unlock();
            }).join();
            break;
          case BLOCK_EVENT:
            event_set(block_.event);
            break;
          case BLOCK_STOPPED:
            block_.state = BLOCK_PROCESS_FINISHED;
            event_set(block_.event);
            break;
          case LOADING:
            set_state(STATE_LOADING);
            break;
          default:
            break;
        }
      }
      EXPECT_TRUE(w.run_out(2000)) << "the wait did not end";
      EXPECT_EQ(w.result(), 1);
    }
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    scene_delete(1, "a");
  }
}


// A wait's walks meet deletions from another thread: the owner's first object (which a
// deletion replaces or clears) is read under the scene lock with the rest of the walk, and
// neither side waits on the other for good.
TEST_F(WaitTest, WalksWhileAnotherThreadDeletesTheFirstObjects) {
  ASSERT_TRUE(threads_init());  // the numbered locks
  std::atomic<int> done{0};
  std::thread deleter([&] {
    for (int i = 0; i < 200; i++) {
      busy_object("b");
      busy_object("a");
      scene_delete(1, i % 2 ? "b" : "*");
      scene_delete(1, "a");
    }
    done = 1;
  });
  int walks = 0;
  // A time-out of 0: one walk per call, no timed wait.
  while (!done.load()) {
    EXPECT_EQ(scene_wait("a", &block_, 1, 0, TWEEN_FADE), 1);
    walks++;
  }
  deleter.join();
  EXPECT_GT(walks, 0);
  scene_lock();
  EXPECT_EQ(root_first_object(1), nullptr);
  scene_unlock();
}

}  // namespace
