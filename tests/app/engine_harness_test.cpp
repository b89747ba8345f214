#include "engine_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace {

// The product section and a start script (the engine starts its game from one).
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=Harness\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";
const char kStartScript[] = "\nchapter main\n{\n}\n";

struct EngineWaitJob {
  uint32_t result = 0;
};

uint32_t wait_half_a_second(void* arg) {
  static_cast<EngineWaitJob*>(arg)->result = engine_wait(EW_QUIT, HANDLE_NONE, 500);
  return 0;
}

TEST(EngineHarness, StartsAndStopsTheEngineAndMovesItsWaitsByTheTestClock) {
  GameFolder folder;
  folder.write("system/System.ini", kSystemIni);
  folder.write("start.txt", kStartScript);
  {
    EngineHarness engine(folder, 20000);
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(g_state.load(), STATE_RUNNING);
    // The start-up chain paced one frame on the test clock.
    const uint32_t started = engine.now();
    EXPECT_EQ(started, 20000u + uint32_t(g_display.frame_ms[g_display.frame_rate_index]));
    EXPECT_TRUE(engine.pump());
    // Without a render thread there is nothing to step.
    EXPECT_FALSE(engine.step());

    EngineWaitJob job;
    Handle t = thread_create(1, wait_half_a_second, &job);
    ASSERT_NE(t, HANDLE_NONE);
    ASSERT_TRUE(engine.advance_through_wait(t));
    ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(job.result, uint32_t(EW_TIMEOUT));
    EXPECT_EQ(engine.now(), started + 500);
    engine.stop();
    EXPECT_EQ(g_system.initialised.load(), 0);
    EXPECT_FALSE(engine.pump());
  }
  EXPECT_EQ(clock_source(), nullptr);  // the real clock again
}

// A render loop standing in for the scene's: each pass takes LOCK_SCENE, writes the pass
// number into the frame's first pixel and presents, whose pacing waits on the clock while
// the lock is held; then it lets go and counts the pass.
struct StandIn {
  std::atomic<uint32_t> passes{0};
  std::atomic<int> stop{0};
};
StandIn g_stand_in;

uint32_t stand_in_render_loop(void*) {
  while (!g_quit.load() && !g_stand_in.stop.load()) {
    lock_acquire(LOCK_SCENE);
    int width = 0, height = 0;
    uint32_t* pixels = nullptr;
    DirtyRect* dirty = nullptr;
    display_lock_frame(&width, &height, &pixels, &dirty);
    if (pixels) pixels[0] = g_stand_in.passes.load() + 1;
    display_unlock_frame();
    display_present();
    lock_release(LOCK_SCENE);
    g_stand_in.passes++;
  }
  return 0;
}

TEST(EngineHarness, StepsRenderPassesAndCopiesTheFrameUnderTheSceneLock) {
  GameFolder folder;
  folder.write("system/System.ini", kSystemIni);
  folder.write("start.txt", kStartScript);
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  g_stand_in.passes = 0;
  g_stand_in.stop = 0;
  Handle render = thread_create(1, stand_in_render_loop, nullptr);
  ASSERT_NE(render, HANDLE_NONE);
  g_wait_sources.scene_thread = render;
  g_render_pass_counter = &g_stand_in.passes;

  const uint32_t start = engine.now();
  const uint32_t period = uint32_t(g_display.frame_ms[g_display.frame_rate_index]);
  ASSERT_TRUE(engine.step(3));
  EXPECT_EQ(g_stand_in.passes.load(), 3u);
  // The first pass may find its period already over; every later one waits it out.
  EXPECT_GE(engine.now() - start, 2 * period);
  EXPECT_LE(engine.now() - start, 3 * period);

  // The render thread holds the lock through its pacing: the copy gets in at its next
  // release, ahead of the render thread's retake, and sees the frame of a finished pass.
  ASSERT_TRUE(engine.wait_until([&] { return thread_waits_on_clock(render) == 1; }));
  const uint32_t before = g_stand_in.passes.load();
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(g_stand_in.passes.load(), before + 1);
  EXPECT_EQ(frame[0], before + 1);

  ASSERT_TRUE(engine.lock_scene());
  const uint32_t held = g_stand_in.passes.load();
  EXPECT_FALSE(engine.step());  // no pass while the test holds the lock
  EXPECT_EQ(g_stand_in.passes.load(), held);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(2));

  g_stand_in.stop = 1;
  ASSERT_TRUE(engine.advance_through_wait(render));
  ASSERT_EQ(wait_one_real(render, 5000), WAIT_OBJECT_0);
  g_render_pass_counter = nullptr;
  g_wait_sources.scene_thread = HANDLE_NONE;
  engine.stop();
}

// A thread other than the render thread that holds LOCK_SCENE through a frame it paces
// on the clock, as a script thread making the scene live again does (it presents at once):
// the frame it paces begins right after the last one, so it waits a whole frame.
struct PacedElsewhere {
  std::atomic<int> holding{0};
  std::atomic<int> done{0};
};
PacedElsewhere g_paced;

uint32_t pace_a_frame_under_the_scene_lock(void*) {
  lock_acquire(LOCK_SCENE);
  g_display.last_frame_time = clock_ms();
  g_paced.holding = 1;
  display_present();
  lock_release(LOCK_SCENE);
  g_paced.done = 1;
  return 0;
}

// The main thread queues for the scene lock behind it: in a handler the pump dispatches
// (a paint marks the screen dirty under the lock), in a load's picture, or in a test's own
// lock. The harness moves the clock through the holder's pacing, or nobody would. A
// watchdog breaks a stall after some seconds of real time, so a fault fails the test
// instead of hanging it.
TEST(EngineHarness, PassesAFramePacedUnderTheSceneLockByAnotherThread) {
  GameFolder folder;
  folder.write("system/System.ini", kSystemIni);
  folder.write("start.txt", kStartScript);
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  const uint32_t period = uint32_t(g_display.frame_ms[g_display.frame_rate_index]);
  const struct {
    const char* how;
    std::function<bool()> take;
  } rows[] = {
      {"a paint pumped",
       [&] {
         msg_post(g_window.main, WM_PAINT, 0, 0);
         return engine.pump_passing_waits();
       }},
      {"the test's own lock",
       [&] {
         const bool got = engine.lock_scene();
         engine.unlock_scene();
         return got;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    g_paced.holding = 0;
    g_paced.done = 0;
    Handle t = thread_create(1, pace_a_frame_under_the_scene_lock, nullptr);
    ASSERT_NE(t, HANDLE_NONE);
    ASSERT_TRUE(engine.wait_until([&] { return g_paced.holding.load() && thread_waits_on_clock(t); }));
    const uint32_t before = engine.now();
    std::atomic<int> stop{0}, broke{0};
    std::thread watchdog([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stop.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      if (!stop.load()) {
        broke = 1;
        engine.advance(period);
      }
    });
    const bool taken = row.take();
    stop = 1;
    watchdog.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(broke.load(), 0) << "the clock stood still while the main thread queued";
    ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_paced.done.load(), 1);
    // The clock moved by the one frame the holder paced.
    EXPECT_EQ(engine.now() - before, period);
  }
  engine.stop();
}

}  // namespace
