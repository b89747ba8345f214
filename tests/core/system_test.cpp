#include "core/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "blocked_call.h"
#include "platform/clock.h"

namespace {

using Clock = std::chrono::steady_clock;

Handle g_input[2][3];

Handle input_event(int set, int code) {
  int slot = code == 257 ? 0 : code == 769 ? 1 : code == 1026 ? 2 : -1;
  return slot < 0 ? HANDLE_NONE : g_input[set][slot];
}

class EngineWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_block_clear();
    ASSERT_EQ(system_events_create(), 1);
    system_block_defaults();
    for (auto& set : g_input)
      for (auto& e : set) e = event_create(0);
    g_wait_sources.input_event = input_event;
    // Click waits use the button-down event here, whatever an earlier engine installed.
    g_wait_sources.click_event = nullptr;
  }
  void TearDown() override {
    g_wait_sources = EngineWaitSources{};
    for (auto& set : g_input)
      for (auto& e : set) handle_close(e);
    system_events_close();
  }
};

// engine_wait with `flags` on a thread of its own; `raise` runs once that thread sleeps in
// the wait, so the signal comes after the wait's own resets. The wait's result.
uint32_t wait_raised(uint32_t flags, const std::function<void()>& raise) {
  BlockedCall waiter([flags] { return intptr_t(engine_wait(flags, HANDLE_NONE, 60000)); });
  EXPECT_TRUE(waiter.asleep());
  raise();
  intptr_t got = -1;
  EXPECT_TRUE(waiter.returned(60000, &got));
  return uint32_t(got);
}

TEST_F(EngineWaitTest, DefaultsAndInitialEventStates) {
  EXPECT_EQ(g_play_speed_index.load(), 3);
  EXPECT_EQ(g_system.play_speed_factors[g_play_speed_index - 1], 1.0);
  EXPECT_EQ(g_saving_enabled.load(), 1);
  EXPECT_EQ(g_system.text_icon_x.load(), -32768);
  EXPECT_EQ(g_system.text_icon_y.load(), -32768);
  EXPECT_GE(g_system.render_worker_count.load(), 1);
  EXPECT_LE(g_system.render_worker_count.load(), 2);
  EXPECT_EQ(event_is_set(g_script_gate), 1);
  EXPECT_EQ(event_is_set(g_command_lock), 1);
  EXPECT_EQ(event_is_set(g_quit_event), 0);
  EXPECT_EQ(event_try_take(g_command_lock), 1);  // the command handlers' try-lock
  EXPECT_EQ(event_try_take(g_command_lock), 0);
}

TEST_F(EngineWaitTest, AnOldSignalIsResetBeforeTheWait) {
  event_set(g_quit_event);
  auto start = Clock::now();
  EXPECT_EQ(engine_wait(EW_QUIT, HANDLE_NONE, 100), EW_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(EngineWaitTest, AQuitRaisedBeforeTheWaitEndsItAtOnce) {
  // The quit landed before the call: its event was set, then reset by someone else.
  g_quit.store(1);
  event_set(g_quit_event);
  event_reset(g_quit_event);
  EXPECT_EQ(engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, WAIT_INFINITE), EW_QUIT);
  event_set(g_quit_event);  // set and reset by the wait itself
  EXPECT_EQ(engine_wait(EW_QUIT, HANDLE_NONE, WAIT_INFINITE), EW_QUIT);
  // A wait that does not ask for the quit is not ended by it.
  EXPECT_EQ(engine_wait(EW_STATE, HANDLE_NONE, 0), EW_TIMEOUT);
  g_quit.store(0);
}

// A quit raised as a wait begins (after the wait looked at g_quit, before it sleeps) ends
// that wait, though another thread that begins a wait at that moment clears the quit
// event's signal first, as every wait clears an old one. The clearing never takes back a
// raised quit's signal.
TEST_F(EngineWaitTest, AQuitRaisedAsTheWaitBeginsEndsItWhateverOtherWaitsClear) {
  const EngineWaitHooks saved = g_engine_wait_hooks;
  static std::atomic<int> raised;
  raised = 0;
  g_engine_wait_hooks.before = [] {
    if (raised.exchange(1)) return;
    engine_request_quit();
    std::thread other([] { EXPECT_EQ(engine_wait(EW_QUIT, HANDLE_NONE, 0), EW_QUIT); });
    other.join();
  };
  g_engine_wait_hooks.after = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 3000), EW_QUIT);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(raised.load(), 1);
  g_engine_wait_hooks = saved;
  // The clearing itself: an old signal goes, a raised quit's stays.
  engine_clear_event(g_quit_event);
  EXPECT_EQ(event_is_set(g_quit_event), 1);
  g_quit.store(0);
  engine_clear_event(g_quit_event);
  EXPECT_EQ(event_is_set(g_quit_event), 0);
}

TEST_F(EngineWaitTest, ASignalAfterTheCallEndsTheWait) {
  EXPECT_EQ(wait_raised(EW_QUIT | EW_VAR, [] { event_set(g_var_changed); }), EW_VAR);
}

TEST_F(EngineWaitTest, PulseWakesAWaiter) {
  EXPECT_EQ(wait_raised(EW_SKIP, [] { event_pulse(g_skip_event); }), EW_SKIP);
}

TEST_F(EngineWaitTest, ClickComesFromEnterOrLeftButtonOfTheCurrentSet) {
  const int state = g_state.load();
  EXPECT_EQ(wait_raised(EW_CLICK, [] { event_set(g_input[0][1]); }), EW_CLICK);
  EXPECT_EQ(wait_raised(EW_CLICK, [] { event_set(g_input[0][0]); }), EW_CLICK);
  // In a system script the second set is the current one: the first set's Enter, kept or
  // raised during the wait, does not end it (a click would win over the wheel after it).
  g_state = STATE_SYSTEM_SCRIPT;
  event_set(g_input[0][0]);
  EXPECT_EQ(engine_wait(EW_CLICK | EW_KEEP_INPUT, HANDLE_NONE, 0), EW_TIMEOUT);
  EXPECT_EQ(wait_raised(EW_WHEEL_DOWN | EW_CLICK,
                        [] {
                          event_set(g_input[0][0]);
                          event_set(g_input[1][2]);
                        }),
            EW_WHEEL_DOWN);
  g_state = state;
}

TEST_F(EngineWaitTest, AKeptKeyCountsAndTheCallersStateChoosesTheSet) {
  // An input already signalled (a key, a button, the wheel) ends a wait that keeps input;
  // without keeping it is reset.
  struct Kept {
    int slot;
    uint32_t flag;
  } kept[] = {{0, EW_CLICK}, {1, EW_CLICK}, {2, EW_WHEEL_DOWN}};
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.slot);
    event_set(g_input[0][k.slot]);
    EXPECT_EQ(engine_wait(k.flag | EW_KEEP_INPUT, HANDLE_NONE, 0), k.flag);
    EXPECT_EQ(engine_wait(k.flag, HANDLE_NONE, 0), EW_TIMEOUT);
  }
  // The caller read the running state, then a menu was entered (its signal gone): the wait
  // ends on the state at once, and never takes the menu's keys.
  g_state = STATE_SYSTEM_SCRIPT;
  event_set(g_input[1][0]);
  EXPECT_EQ(engine_wait(EW_STATE | EW_CLICK | EW_KEEP_INPUT, HANDLE_NONE, 0, STATE_RUNNING),
            EW_STATE);
  EXPECT_EQ(engine_wait(EW_CLICK | EW_KEEP_INPUT, HANDLE_NONE, 0, STATE_RUNNING), EW_TIMEOUT);
  g_state = STATE_RUNNING;
}

uint32_t short_thread(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return 0;
}

TEST_F(EngineWaitTest, ExtraHandleAndAbsentSceneThread) {
  Handle t = thread_start(short_thread, nullptr, 1, nullptr);
  EXPECT_EQ(engine_wait(EW_QUIT | EW_SCENE_THREAD, t, 60000), EW_HANDLE);
  handle_close(t);
  // No render thread and no extra handle: only the time-out ends the wait.
  EXPECT_EQ(engine_wait(EW_SCENE_THREAD, HANDLE_NONE, 20), EW_TIMEOUT);
}

struct TimedEngineWait {
  uint32_t flags;
  std::atomic<uint32_t> result{0};
};

uint32_t run_engine_wait(void* arg) {
  auto* w = static_cast<TimedEngineWait*>(arg);
  w->result = engine_wait(w->flags, HANDLE_NONE, 500);
  return 0;
}

TEST_F(EngineWaitTest, UnderATestClockTheTimeRunsOutOnlyWhenTheClockMoves) {
  clock_set_test(7);
  TimedEngineWait w{EW_QUIT | EW_STATE};
  Handle t = thread_start(run_engine_wait, &w, 1, nullptr);
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (!thread_waits_on_clock(t) && Clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(thread_waits_on_clock(t), 1);
  clock_advance(499);
  EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT);
  clock_advance(1);
  ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(w.result.load(), uint32_t(EW_TIMEOUT));
  handle_close(t);
  clock_set_source(nullptr);
}

TEST_F(EngineWaitTest, SetStateAlwaysSignalsAndKeepsThePreviousState) {
  engine_set_state(STATE_RESET);
  engine_set_state(STATE_RUNNING);
  EXPECT_EQ(g_prev_state.load(), STATE_RESET);
  event_reset(g_state_event);
  engine_set_state(STATE_RUNNING);
  EXPECT_EQ(g_prev_state.load(), STATE_RUNNING);
  EXPECT_EQ(event_is_set(g_state_event), 1);
}

Handle g_gate = 0;
uint32_t wait_for_gate(void*) {
  wait_one(g_gate, WAIT_INFINITE);
  return 0;
}

// A wait already asleep ends for each of its sources, with that source's flag.
TEST_F(EngineWaitTest, AWaitAlreadyAsleepEndsForEachSource) {
  g_gate = event_create(0);
  Handle extra = event_create(0);
  Handle scene = thread_start(wait_for_gate, nullptr, 1, nullptr);
  ASSERT_NE(scene, 0);
  g_wait_sources.scene_thread = scene;
  struct Source {
    const char* name;
    uint32_t flags;
    void (*raise)(Handle extra);
    uint32_t expected;
  } sources[] = {
      {"quit", EW_QUIT | EW_VAR, [](Handle) { event_set(g_quit_event); }, EW_QUIT},
      {"variable", EW_QUIT | EW_VAR, [](Handle) { event_set(g_var_changed); }, EW_VAR},
      {"state", EW_QUIT | EW_STATE, [](Handle) { engine_set_state(STATE_RUNNING); }, EW_STATE},
      {"skip pulse", EW_SKIP, [](Handle) { event_pulse(g_skip_event); }, EW_SKIP},
      {"enter", EW_CLICK, [](Handle) { event_set(g_input[0][0]); }, EW_CLICK},
      {"wheel", EW_CLICK | EW_WHEEL_DOWN, [](Handle) { event_set(g_input[0][2]); }, EW_WHEEL_DOWN},
      {"extra, set and reset", EW_QUIT, [](Handle e) { event_set(e); event_reset(e); }, EW_HANDLE},
      {"scene thread end", EW_QUIT | EW_SCENE_THREAD, [](Handle) { event_set(g_gate); },
       EW_SCENE_THREAD},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const uint32_t flags = source.flags;
    BlockedCall waiter([flags, extra] { return intptr_t(engine_wait(flags, extra, 30000)); });
    ASSERT_TRUE(waiter.asleep());
    source.raise(extra);
    intptr_t got = -1;
    EXPECT_TRUE(waiter.returned(10000, &got));
    EXPECT_EQ(got, intptr_t(source.expected));
    event_set(g_quit_event);  // lets a wait that missed its source go
    ASSERT_TRUE(waiter.returned(30000));
  }
  g_wait_sources.scene_thread = HANDLE_NONE;
  for (Handle h : {g_gate, extra, scene}) handle_close(h);
}

}  // namespace
