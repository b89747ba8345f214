#include "engine_harness.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/app.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "script/script.h"

namespace {

using RealClock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

std::atomic<int> g_harness_count{0};

// Set by the harness's own thread once the engine's start is through, cleared before its
// shutdown begins.
std::atomic<int> g_engine_up{0};

bool before(RealClock::time_point end) { return RealClock::now() < end; }

Handle scene_lock_mutex() { return g_locks[LOCK_SCENE - 1].mutex; }

// While a thread is queued for LOCK_SCENE, the clock moves on through the timed wait of the
// thread that holds it: the render thread pacing its frame, or a script thread that made
// the scene live again and presents at once, pacing that frame under the lock. Neither lets
// go before the clock moves. The render thread's wait is passed too when another thread
// holds the lock.
void pass_scene_lock_holder() {
  // The locks are made by the engine's start and the engine's records are cleared by its
  // start and its shutdown: only between them does the helper look at the lock.
  if (!g_engine_up.load() || lock_waiters(LOCK_SCENE) == 0) return;
  const uint32_t holder = lock_holder(LOCK_SCENE);
  if (holder != 0) {
    const uint32_t left = clock_wait_left(holder);
    if (left != WAIT_INFINITE && left > 0) {
      clock_advance(left);
      return;
    }
  }
  const Handle render = g_wait_sources.scene_thread;
  if (render != HANDLE_NONE && render != 0) {
    const uint32_t left = thread_clock_wait_left(render);
    if (left != WAIT_INFINITE && left > 0) clock_advance(left);
  }
}

// Runs `work` on this thread while a helper passes the time of this thread's own timed
// waits (the start-up and shutdown chains pace frames on the main thread), and of the
// scene lock's holder while a thread queues for it (a load draws its picture under it).
template <class Work>
auto passing_own_waits(Work work) {
  const uint32_t me = thread_current_id();
  std::atomic<int> done{0};
  std::thread helper([&] {
    while (!done.load()) {
      const uint32_t left = clock_wait_left(me);
      if (left != WAIT_INFINITE && left > 0) clock_advance(left);
      pass_scene_lock_holder();
      std::this_thread::yield();
    }
  });
  auto result = work();
  done = 1;
  helper.join();
  return result;
}

}  // namespace

EngineHarness::EngineHarness(const GameFolder& folder, uint32_t start_ms) : folder_(folder) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("OSTREVAN_NO_DIALOGS", "1", 1);
  // Tests run in parallel processes, and one process may start the engine more than once.
  instance_name_ = "ostrevan-harness-" + std::to_string(getpid()) + "-" +
                   std::to_string(g_harness_count.fetch_add(1));
  setenv("OSTREVAN_INSTANCE_NAME", instance_name_.c_str(), 1);
  clock_set_test(start_ms);
}

EngineHarness::~EngineHarness() {
  stop();
  // A script thread the stop's watchdog gave up on still runs on this engine's game: the
  // next engine in the process must not meet it, nor the chain kept for it.
  if (script_threads_wait(120000) && (g_script_roots[0].in_use || g_script_roots[1].in_use))
    script_stop_all();
  clock_set_source(nullptr);
}

bool EngineHarness::start() {
  if (started_) return running_;
  started_ = true;
  static char* no_arguments[] = {nullptr};
  running_ = passing_own_waits([] {
    if (app_init(nullptr, nullptr, no_arguments, 1) != 0 || !g_system.initialised.load()) return false;
    g_engine_up = 1;
    // The main loop's first round: the start of the game.
    if (g_state.load() == STATE_RESET && !app_reset()) return false;
    return g_state.load() == STATE_RUNNING;
  });
  return running_;
}

void EngineHarness::stop() {
  if (!started_) return;
  if (scene_locked_) unlock_scene();
  g_engine_up = 0;
  passing_own_waits(app_shutdown);
  started_ = running_ = false;
}

bool EngineHarness::end_game() {
  if (!running_ || g_quit.load()) return false;
  const int state = g_state.load();
  if (state != STATE_RUNNING && state != STATE_SYSTEM_SCRIPT) return false;
  if (scene_locked_) unlock_scene();
  // The script threads end from whatever they wait in: a wait that polls the state in timed
  // slices ends only as the clock moves, so the clock runs on in frame steps until the stop
  // steps are through, as real time does.
  std::atomic<int> done{0};
  std::thread helper([&] {
    while (!done.load()) {
      clock_advance(16);
      std::this_thread::yield();
    }
  });
  // As Reset() does: the threads waiting on a variable or the state see the change.
  event_set(g_var_changed);
  engine_set_state(STATE_RESET);
  for (int i = 0; i < APP_MAX_STEPS && g_app_stop_steps[i].run; i++) g_app_stop_steps[i].run();
  done = 1;
  helper.join();
  running_ = false;
  return true;
}

bool EngineHarness::begin_game() {
  if (!started_ || running_ || g_quit.load() || g_state.load() != STATE_RESET) return false;
  running_ = passing_own_waits([] {
    for (int i = 0; i < APP_MAX_STEPS && g_app_reset_steps[i].run; i++)
      if (!g_app_reset_steps[i].run()) return false;
    engine_set_state(STATE_RUNNING);
    return true;
  });
  return running_;
}

bool EngineHarness::pump() {
  if (!started_ || g_quit.load()) return false;
  if (g_state.load() == STATE_RESET && !passing_own_waits(app_reset)) return false;
  // A Load asked for by a script runs here, as the main loop runs it.
  if (g_state.load() == STATE_LOAD_REQUEST && g_app_load_request)
    passing_own_waits(g_app_load_request);
  Message msg;
  while (msg_peek(&msg, 0, 1)) {
    if (msg.message == WM_QUIT) return false;
    LockGuard guard(LOCK_MESSAGE);
    msg_dispatch(&msg);
  }
  return !g_quit.load();
}

bool EngineHarness::pump_passing_waits(const std::function<bool()>& ready) {
  // The handlers may pause on this thread, or queue for LOCK_SCENE while another thread
  // holds it through its frame pacing: the clock moves on for both.
  const uint32_t me = thread_current_id();
  std::atomic<int> done{0};
  std::thread helper([&] {
    while (!done.load()) {
      if (ready && !ready()) {
        std::this_thread::yield();
        continue;
      }
      const uint32_t left = clock_wait_left(me);
      if (left != WAIT_INFINITE && left > 0) clock_advance(left);
      pass_scene_lock_holder();
      std::this_thread::yield();
    }
  });
  const bool result = pump();
  done = 1;
  helper.join();
  return result;
}

bool EngineHarness::wait_until(const std::function<bool()>& done, int seconds) {
  const auto end = RealClock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pump();
    if (done()) return true;
    if (!before(end)) return false;
    std::this_thread::yield();
  }
}

uint32_t EngineHarness::now() const { return clock_ms(); }

void EngineHarness::advance(uint32_t ms) { clock_advance(ms); }

bool EngineHarness::advance_through_wait(intptr_t thread) {
  uint32_t left = WAIT_INFINITE;
  if (!wait_until([&] { return (left = thread_clock_wait_left(thread)) != WAIT_INFINITE; })) {
    return false;
  }
  if (left > 0) clock_advance(left);
  return true;
}

bool EngineHarness::step(int passes, bool through_frame_paced_elsewhere) {
  // A frame's pacing wait (display_pace_frame) is at most this long.
  constexpr uint32_t kFrameMs = 16;
  for (int i = 0; i < passes; i++) {
    const std::atomic<uint32_t>* counter = g_render_pass_counter.load();
    const Handle render = g_wait_sources.scene_thread;
    if (!counter || render == HANDLE_NONE || render == 0) return false;
    const uint32_t start = counter->load();
    // The render thread's wait runs out when the clock has moved on by what it still
    // needs; a thread that is drawing is left to reach its wait. The wait is looked at
    // before the counter: a wait seen while the counter still reads `start` belongs to
    // this pass, not to the next one.
    const bool passed = wait_until([&] {
      const uint32_t left = thread_clock_wait_left(render);
      if (counter->load() != start) return true;
      if (left != WAIT_INFINITE && left > 0) {
        clock_advance(left);
      } else if (through_frame_paced_elsewhere && left == WAIT_INFINITE) {
        const uint32_t soonest = clock_wait_soonest();
        if (soonest > 0 && soonest <= kFrameMs) clock_advance(soonest);
      }
      return false;
    });
    if (!passed) return false;
  }
  return true;
}

bool EngineHarness::lock_scene() {
  if (scene_locked_ || g_quit.load()) return false;
  const Handle mutex = scene_lock_mutex();
  if (mutex == HANDLE_NONE || mutex == 0) return false;
  // A helper moves the clock while this thread waits in the queue: the holder of the lock
  // (the render thread, or a script thread making the scene live) paces its frame under
  // it, which ends only when the clock moves.
  std::atomic<int> give_up{0}, done{0};
  const Handle give_up_event = event_create(0);
  std::thread helper([&] {
    const auto end = RealClock::now() + kPatience;
    while (!done.load()) {
      if (!before(end)) {
        give_up = 1;
        event_set(give_up_event);
        return;
      }
      pass_scene_lock_holder();
      std::this_thread::yield();
    }
  });
  const int got = mutex_lock_unless(mutex, WAIT_INFINITE, give_up_event, &give_up);
  done = 1;
  helper.join();
  handle_close(give_up_event);
  scene_locked_ = got == 1;
  return scene_locked_;
}

void EngineHarness::unlock_scene() {
  if (!scene_locked_) return;
  mutex_unlock(scene_lock_mutex());
  scene_locked_ = false;
}

std::vector<uint32_t> EngineHarness::frame() {
  std::vector<uint32_t> copy;
  if (!lock_scene()) return copy;
  if (g_display.frame_lock) {
    int width = 0, height = 0;
    uint32_t* pixels = nullptr;
    g_display.frame_lock(&width, &height, &pixels);
    if (pixels && width >= FRAME_WIDTH && height >= FRAME_HEIGHT) {
      copy.resize(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
      for (int y = 0; y < FRAME_HEIGHT; y++) {
        std::memcpy(&copy[size_t(y) * FRAME_WIDTH], pixels + size_t(y) * (FRAME_PITCH / 4),
                    FRAME_WIDTH * 4);
      }
    }
    if (g_display.frame_unlock) g_display.frame_unlock();
  }
  unlock_scene();
  return copy;
}
