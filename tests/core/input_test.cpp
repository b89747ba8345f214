#include "core/input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/cursor.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "scoped.h"

namespace {

constexpr WindowId kMain = 77;  // no procedure: posted messages only queue

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msg_init();
    system_block_clear();
    ASSERT_EQ(system_events_create(), 1);
    system_block_defaults();
    ASSERT_EQ(threads_init(), 1);
    clock_set_test(1000);
    ASSERT_EQ(cursor_init(&g_system.cursor), 1);
    g_window.main = kMain;
    g_state.store(STATE_RUNNING);
    g_wndproc_hooks = WndProcHooks{};
  }
  void TearDown() override {
    input_events_close();
    g_wndproc_hooks = WndProcHooks{};
    g_window.main = 0;
    g_wait_sources = EngineWaitSources{};
    threads_shutdown();
    handle_close(g_system.cursor.idle_event);
    g_cursor = nullptr;
    system_events_close();
    clock_set_source(nullptr);
    msg_shutdown();
  }

  // Waits in real time until the idle thread blocks in a clock wait with `left` ms to go.
  static bool idle_waits(uint32_t left) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (thread_clock_wait_left(input_idle_thread()) == left) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The private messages queued for the main window since the last call.
  static std::vector<uint32_t> posted() {
    std::vector<uint32_t> out;
    Message m;
    while (msg_peek(&m, kMain, 1)) out.push_back(m.message);
    return out;
  }
  ScopedRestore<WndProcHooks> wndproc_hooks_{g_wndproc_hooks};
};

TEST_F(InputTest, EachCodeHasItsSlotAndUnknownCodesNone) {
  ASSERT_EQ(input_events_create(), 1);
  const int codes[INPUT_SLOT_COUNT] = {257,  258,  260,  259,  261, 262, 273, 274, 276, 275,
                                       277,  278,  1283, 1284, 1281, 1282, 1285, 1286, 1287, 1288,
                                       1296, 770,  769,  772,  771, 774, 773, 1026, 1025, 768};
  for (int slot = 0; slot < INPUT_SLOT_COUNT; slot++) {
    SCOPED_TRACE(codes[slot]);
    EXPECT_EQ(input_code_slot(codes[slot]), slot);
    Handle e = input_event_handle(codes[slot]);
    ASSERT_EQ(e, g_input_events[0].events[slot]);
    EXPECT_EQ(input_event_set(1, codes[slot]), 1);
    EXPECT_EQ(event_is_set(e), 1);
    EXPECT_EQ(input_event_set(0, codes[slot]), 1);
    EXPECT_EQ(event_is_set(e), 0);
  }
  EXPECT_EQ(input_event_handle(999), HANDLE_NONE);
  EXPECT_EQ(input_event_set(1, 999), 0);

  // Shift down then up leaves Shift reset and Tab untouched.
  input_event_set(1, INPUT_TAB);
  input_event_set(1, INPUT_SHIFT);
  input_event_set(0, INPUT_SHIFT);
  EXPECT_EQ(event_is_set(input_event_handle(INPUT_SHIFT)), 0);
  EXPECT_EQ(event_is_set(input_event_handle(INPUT_TAB)), 1);
}

TEST_F(InputTest, ASystemScriptHasTheSecondSet) {
  ASSERT_EQ(input_events_create(), 1);
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(input_event_handle(INPUT_LBUTTON_DOWN), g_input_events[1].events[22]);
  input_event_set(1, INPUT_LBUTTON_DOWN);
  EXPECT_EQ(event_is_set(g_input_events[1].events[22]), 1);
  EXPECT_EQ(event_is_set(g_input_events[0].events[22]), 0);
  // engine_wait of a system script takes its click from the second set.
  EXPECT_EQ(g_wait_sources.input_event(1, INPUT_LBUTTON_DOWN), g_input_events[1].events[22]);
  g_state.store(STATE_RUNNING);
  EXPECT_EQ(event_is_set(input_event_handle(INPUT_LBUTTON_DOWN)), 0);
}

int g_offered[8];
int g_offer_count;
int offer(int code) {
  if (g_offer_count < 8) g_offered[g_offer_count] = code;
  g_offer_count++;
  return 0;
}

TEST_F(InputTest, OnlySetCodesOtherThanAnyAndCtrlAreOfferedToTheFocus) {
  ASSERT_EQ(input_events_create(), 1);
  g_offer_count = 0;
  g_wndproc_hooks.focus_navigate = offer;
  input_event_set(1, INPUT_ANY);
  input_event_set(1, INPUT_CTRL);
  input_event_set(0, INPUT_KEY_DOWN);
  input_event_set(1, INPUT_KEY_DOWN);
  input_event_set(1, 999);
  ASSERT_EQ(g_offer_count, 1);
  EXPECT_EQ(g_offered[0], INPUT_KEY_DOWN);
}

// Two waiters side by side (a main block's select and a process block's) each have latches
// of their own: every press, Enter and input of their set sets them, and what one waiter or
// the pointer's idle thread takes or resets leaves the other's set.
TEST_F(InputTest, EachWaitersOwnLatchesSeeEveryInputOfItsSetWhateverTheOthersReset) {
  ASSERT_EQ(input_events_create(), 1);
  struct Latches {
    Handle click = HANDLE_NONE, enter = HANDLE_NONE, moved = HANDLE_NONE;
  } main_block, process_block, system_script;
  int owners[3] = {};
  ASSERT_EQ(input_press_watch(&owners[0], 0, &main_block.click, &main_block.enter, &main_block.moved), 1);
  ASSERT_EQ(input_press_watch(&owners[1], 0, &process_block.click, &process_block.enter,
                              &process_block.moved), 1);
  ASSERT_EQ(input_press_watch(&owners[2], 1, &system_script.click, &system_script.enter,
                              &system_script.moved), 1);
  auto set = [](const Latches& l) {
    return std::vector<int>{event_is_set(l.click), event_is_set(l.enter), event_is_set(l.moved)};
  };
  const std::vector<int> none{0, 0, 0};
  // A pointer move of the game's set: the any-input latches only, of that set's waiters.
  input_event_set(1, INPUT_ANY);
  EXPECT_EQ(set(main_block), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(set(process_block), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(set(system_script), none);
  // The shared event reset by another waiter, the main block's taken by itself: the
  // process block's latch is still set.
  event_reset(input_event_handle(INPUT_ANY));
  input_event_set(0, INPUT_ANY);
  EXPECT_EQ(event_try_take(main_block.moved), 1);
  EXPECT_EQ(set(process_block), (std::vector<int>{0, 0, 1}));
  event_reset(process_block.moved);
  // A press and an Enter set their own latches, and the any-input latches as every input
  // does (a process block's select wakes on nothing else).
  input_event_set(1, INPUT_LBUTTON_DOWN);
  EXPECT_EQ(set(main_block), (std::vector<int>{1, 0, 1}));
  input_event_set(1, INPUT_ENTER);
  EXPECT_EQ(set(process_block), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(set(system_script), none);
  for (const Latches* l : {&main_block, &process_block}) event_reset(l->moved);
  // So do the inputs that set no shared any-input event: the wheel, and the left release,
  // which a select that saw the button down waits for on its own latch though another
  // waiter reset the shared release event.
  input_event_set(1, INPUT_WHEEL_DOWN);
  EXPECT_EQ(set(process_block), (std::vector<int>{1, 1, 1}));
  for (const Latches* l : {&main_block, &process_block}) event_reset(l->moved);
  input_event_set(1, INPUT_LBUTTON_UP);
  event_reset(input_event_handle(INPUT_LBUTTON_UP));
  EXPECT_EQ(event_is_set(input_event_handle(INPUT_ANY)), 0);
  EXPECT_EQ(set(main_block), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(set(process_block), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(set(system_script), none);
  for (const Latches* l : {&main_block, &process_block}) event_reset(l->moved);
  // The system script's set has its own.
  g_state.store(STATE_SYSTEM_SCRIPT);
  input_event_set(1, INPUT_ANY);
  EXPECT_EQ(set(system_script), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(event_is_set(main_block.moved), 0);
  g_state.store(STATE_RUNNING);
  for (const int& owner : owners) input_press_unwatch(&owner);
}

TEST_F(InputTest, EventsOutliveACloseAndARestartResetsThem) {
  ASSERT_EQ(input_events_create(), 1);
  Handle enter = input_event_handle(INPUT_ENTER);
  input_event_set(1, INPUT_ENTER);
  ASSERT_EQ(input_events_close(), 1);
  EXPECT_EQ(input_idle_thread(), HANDLE_NONE);
  EXPECT_EQ(event_is_set(enter), 0);
  ASSERT_EQ(input_events_create(), 1);
  EXPECT_EQ(input_event_handle(INPUT_ENTER), enter);
  EXPECT_NE(input_idle_thread(), HANDLE_NONE);
}

TEST_F(InputTest, CursorIdleHidesAfterFiveSecondsAndTheNextMoveShowsItOnce) {
  ASSERT_EQ(input_events_create(), 1);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_MS));
  clock_advance(CURSOR_IDLE_MS - 1);
  ASSERT_TRUE(idle_waits(1));
  EXPECT_EQ(g_system.cursor.visible.load(), 1);
  clock_advance(1);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_STEP_MS));
  EXPECT_EQ(g_system.cursor.visible.load(), 0);
  EXPECT_EQ(posted(), std::vector<uint32_t>{UM_HIDE_CURSOR});
  clock_advance(CURSOR_IDLE_STEP_MS);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_MS));

  // A key alone keeps it hidden.
  input_event_set(1, INPUT_ANY);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_STEP_MS));
  clock_advance(CURSOR_IDLE_STEP_MS);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_SETTLE_MS));
  EXPECT_EQ(event_is_set(input_event_handle(INPUT_ANY)), 0);
  clock_advance(CURSOR_IDLE_SETTLE_MS);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_MS));
  EXPECT_EQ(g_system.cursor.visible.load(), 0);
  EXPECT_TRUE(posted().empty());

  // A move shows it, with one message.
  g_system.cursor.x.store(40);
  input_event_set(1, INPUT_ANY);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_STEP_MS));
  EXPECT_EQ(g_system.cursor.visible.load(), 1);
  clock_advance(CURSOR_IDLE_STEP_MS);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_SETTLE_MS));
  EXPECT_EQ(posted(), std::vector<uint32_t>{UM_SHOW_CURSOR});
}

int menu_locked() { return 0; }

TEST_F(InputTest, CursorIdleNeverHidesWithShowCursorOrTheMenuLocked) {
  for (int locked = 0; locked < 2; locked++) {
    SCOPED_TRACE(locked);
    g_system.show_cursor.store(locked ? 0 : 1);
    g_wndproc_hooks.menu_allowed = locked ? menu_locked : nullptr;
    ASSERT_EQ(input_events_create(), 1);
    ASSERT_TRUE(idle_waits(CURSOR_IDLE_MS));
    clock_advance(CURSOR_IDLE_MS);
    ASSERT_TRUE(idle_waits(CURSOR_IDLE_STEP_MS));
    EXPECT_EQ(g_system.cursor.visible.load(), 1);
    EXPECT_TRUE(posted().empty());
    input_events_close();
  }
}

TEST_F(InputTest, AHiddenCursorIsShownWhenTheIdleThreadStops) {
  ASSERT_EQ(input_events_create(), 1);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_MS));
  clock_advance(CURSOR_IDLE_MS);
  ASSERT_TRUE(idle_waits(CURSOR_IDLE_STEP_MS));
  ASSERT_EQ(posted(), std::vector<uint32_t>{UM_HIDE_CURSOR});
  input_events_close();
  EXPECT_EQ(g_system.cursor.visible.load(), 1);
  EXPECT_EQ(posted(), std::vector<uint32_t>{UM_SHOW_CURSOR});
}

TEST_F(InputTest, CloseWhileAnEngineWaitWaitsOnAClick) {
  ASSERT_EQ(input_events_create(), 1);
  std::atomic<uint32_t> id{0};
  std::atomic<uint32_t> result{0};
  std::thread waiter([&] {
    id = thread_current_id();
    result = engine_wait(EW_CLICK, HANDLE_NONE, 60000);
  });
  auto blocked = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (id.load() && clock_wait_left(id.load()) == 60000) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  bool waiting = blocked() && idle_waits(CURSOR_IDLE_MS);
  input_events_close();
  // The events live on: a click after the close still ends the wait.
  input_event_set(1, INPUT_LBUTTON_DOWN);
  if (!waiting) clock_advance(60000);
  waiter.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(result.load(), uint32_t(EW_CLICK));
  EXPECT_EQ(cursor_shape(), IDC_ARROW);
}

}  // namespace
