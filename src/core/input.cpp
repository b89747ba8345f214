// Input events: the two event sets and the codes' slots.
#include "core/input.h"

#include <atomic>
#include <mutex>

#include "core/cursor.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/wndproc.h"
#include "platform/clock.h"
#include "platform/message.h"

InputEventSet g_input_events[2] = {};

namespace {
Handle g_click_events[2] = {HANDLE_NONE, HANDLE_NONE};
Handle g_enter_events[2] = {HANDLE_NONE, HANDLE_NONE};

// The waiters' own latches: a pair of events per owner, made once and kept for the process
// (a pair given back is reused by the next owner).
struct PressWatch {
  const void* owner;
  int set;
  Handle click, enter, moved;
};
constexpr int kPressWatches = 64;
std::mutex g_watch_mutex;
PressWatch g_watches[kPressWatches] = {};
}  // namespace

namespace {
// The codes in slot order.
constexpr int kSlotCodes[INPUT_SLOT_COUNT] = {
    INPUT_ENTER,     INPUT_SPACE,        INPUT_CTRL,         INPUT_SHIFT,      INPUT_TAB,
    INPUT_ESC,       INPUT_ENTER_UP,     274,                276,              275,
    277,             278,                INPUT_KEY_LEFT,     INPUT_KEY_RIGHT,  INPUT_KEY_UP,
    INPUT_KEY_DOWN,  INPUT_PAGE_UP,      INPUT_PAGE_DOWN,    INPUT_HOME,       INPUT_END,
    INPUT_LETTER,    INPUT_RBUTTON_DOWN, INPUT_LBUTTON_DOWN, INPUT_RBUTTON_UP, INPUT_LBUTTON_UP,
    774,             773,                INPUT_WHEEL_DOWN,   INPUT_WHEEL_UP,   INPUT_ANY,
};

// A focused object that used a code gets this long to show it before the event is set.
constexpr uint32_t kFocusUsedMs = 32;

Handle g_idle_thread = HANDLE_NONE;
// Set once the events of both sets exist, which is then for the life of the process: any
// thread that sees it set may read the handles.
std::atomic<bool> g_events_made{false};

int current_set() { return g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0; }
bool absent(Handle h) { return h == 0 || h == HANDLE_NONE; }
}  // namespace

int input_code_slot(int code) {
  for (int i = 0; i < INPUT_SLOT_COUNT; i++)
    if (kSlotCodes[i] == code) return i;
  return -1;
}

int input_events_create() {
  if (!g_events_made.load()) {
    for (InputEventSet& set : g_input_events)
      for (Handle& e : set.events) e = HANDLE_NONE;
    for (InputEventSet& set : g_input_events)
      for (Handle& e : set.events) {
        e = event_create(0);
        if (absent(e)) {
          e = HANDLE_NONE;
          return 0;
        }
      }
    for (Handle* latches : {g_click_events, g_enter_events})
      for (int i = 0; i < 2; i++) {
        Handle& e = latches[i];
        e = event_create(0);
        if (absent(e)) {
          e = HANDLE_NONE;
          return 0;
        }
      }
    g_events_made.store(true);
  } else {
    for (InputEventSet& set : g_input_events)
      for (Handle e : set.events) event_reset(e);
    for (Handle e : g_click_events) event_reset(e);
    for (Handle e : g_enter_events) event_reset(e);
  }
  if (!absent(g_idle_thread)) return 1;
  // Reset here rather than in the thread: a close that comes before the thread runs must
  // still stop it.
  if (g_cursor && !absent(g_cursor->idle_event)) event_reset(g_cursor->idle_event);
  g_idle_thread = thread_create(1, cursor_idle_thread, nullptr);
  if (absent(g_idle_thread)) {
    g_idle_thread = HANDLE_NONE;
    return 0;
  }
  return 1;
}

int input_events_close() {
  if (!absent(g_idle_thread)) {
    if (g_cursor && !absent(g_cursor->idle_event)) event_set(g_cursor->idle_event);
    wait_one(g_idle_thread, WAIT_INFINITE);
    thread_forget(g_idle_thread);
    g_idle_thread = HANDLE_NONE;
  }
  if (g_events_made.load()) {
    for (InputEventSet& set : g_input_events)
      for (Handle e : set.events) event_reset(e);
    for (Handle e : g_click_events) event_reset(e);
    for (Handle e : g_enter_events) event_reset(e);
  }
  return 1;
}

Handle input_idle_thread() { return g_idle_thread; }

Handle input_event_of_set(int set, int code) {
  int slot = input_code_slot(code);
  if (slot < 0 || set < 0 || set > 1 || !g_events_made.load()) return HANDLE_NONE;
  return g_input_events[set].events[slot];
}

Handle input_event_handle(int code) { return input_event_of_set(current_set(), code); }

Handle input_click_event(int set) {
  if (set < 0 || set > 1 || !g_events_made.load()) return HANDLE_NONE;
  return g_click_events[set];
}

Handle input_click_event_current() { return input_click_event(current_set()); }

Handle input_enter_event(int set) {
  if (set < 0 || set > 1 || !g_events_made.load()) return HANDLE_NONE;
  return g_enter_events[set];
}

Handle input_enter_event_current() { return input_enter_event(current_set()); }

int input_event_set(int flag, int code) {
  int slot = input_code_slot(code);
  if (slot < 0) return 0;
  if (flag && code != INPUT_ANY && code != INPUT_CTRL && g_wndproc_hooks.focus_navigate &&
      g_wndproc_hooks.focus_navigate(code))
    msg_pause(kFocusUsedMs);
  const int set = current_set();
  Handle e = input_event_of_set(set, code);
  if (absent(e)) return 0;
  if (!flag) return event_reset(e);
  // The latches first: a waiter woken by the button-down or Enter event finds them set too.
  if (code == INPUT_LBUTTON_DOWN || code == INPUT_ENTER) {
    const bool click = code == INPUT_LBUTTON_DOWN;
    {
      std::lock_guard<std::mutex> lock(g_watch_mutex);
      for (const PressWatch& w : g_watches)
        if (w.owner && w.set == set) event_set(click ? w.click : w.enter);
    }
    Handle latch = click ? g_click_events[set] : g_enter_events[set];
    if (!absent(latch)) event_set(latch);
  }
  const int result = event_set(e);
  // Then every input sets the waiters' own any-input latches, those that set no shared
  // INPUT_ANY too (the releases, the wheel): a select that saw the button still down waits
  // for its release, a process block's select waits on nothing else (and finds the shared
  // event up when it wakes), and the shared events may be reset by another waiter (a main
  // block's select) before it looks.
  {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    for (const PressWatch& w : g_watches)
      if (w.owner && w.set == set) event_set(w.moved);
  }
  return result;
}

int input_press_watch(const void* owner, int set, Handle* click, Handle* enter, Handle* moved) {
  if (!owner || set < 0 || set > 1 || !click || !enter || !moved) return 0;
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  PressWatch* free_pair = nullptr;
  for (PressWatch& w : g_watches) {
    if (w.owner == owner) {
      // The owner changed sets: its latches start over in the new one.
      if (w.set != set) {
        w.set = set;
        event_reset(w.click);
        event_reset(w.enter);
        event_reset(w.moved);
      }
      *click = w.click;
      *enter = w.enter;
      *moved = w.moved;
      return 1;
    }
    if (!w.owner && !free_pair) free_pair = &w;
  }
  if (!free_pair) return 0;
  if (absent(free_pair->click)) free_pair->click = event_create(0);
  if (absent(free_pair->enter)) free_pair->enter = event_create(0);
  if (absent(free_pair->moved)) free_pair->moved = event_create(0);
  if (absent(free_pair->click) || absent(free_pair->enter) || absent(free_pair->moved)) return 0;
  event_reset(free_pair->click);
  event_reset(free_pair->enter);
  event_reset(free_pair->moved);
  free_pair->owner = owner;
  free_pair->set = set;
  *click = free_pair->click;
  *enter = free_pair->enter;
  *moved = free_pair->moved;
  return 1;
}

void input_press_unwatch(const void* owner) {
  if (!owner) return;
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  for (PressWatch& w : g_watches)
    if (w.owner == owner) w.owner = nullptr;
}
