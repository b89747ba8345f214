// Input events: one manual-reset event per input code in each of two sets. The window
// procedures set a code's event on a press and reset it on the release; scripts, the text
// engine and the render thread wait on them. The second set serves STATE_SYSTEM_SCRIPT,
// so a system script and the game never see each other's input.
#pragma once
#include <cstdint>

#include "platform/sync.h"

enum InputCode : int {
  INPUT_ANY = 768,
  INPUT_LBUTTON_DOWN = 769,
  INPUT_RBUTTON_DOWN = 770,
  INPUT_LBUTTON_UP = 771,
  INPUT_RBUTTON_UP = 772,
  INPUT_WHEEL_UP = 1025,
  INPUT_WHEEL_DOWN = 1026,
  INPUT_ENTER = 257,
  INPUT_SPACE = 258,
  INPUT_SHIFT = 259,
  INPUT_CTRL = 260,
  INPUT_TAB = 261,
  INPUT_ESC = 262,
  INPUT_ENTER_UP = 273,
  INPUT_KEY_UP = 1281,
  INPUT_KEY_DOWN = 1282,
  INPUT_KEY_LEFT = 1283,
  INPUT_KEY_RIGHT = 1284,
  INPUT_PAGE_UP = 1285,
  INPUT_PAGE_DOWN = 1286,
  INPUT_HOME = 1287,
  INPUT_END = 1288,
  INPUT_LETTER = 1296,
};

constexpr int INPUT_SLOT_COUNT = 30;

struct InputEventSet {
  Handle events[INPUT_SLOT_COUNT];  // -1 while absent
};

// The two sets: [0] for the game, [1] while the state is STATE_SYSTEM_SCRIPT.
extern InputEventSet g_input_events[2];


// The slot of a code in a set, -1 for a code not in the table.
int input_code_slot(int code);
// Makes (or resets) the events of both sets and starts the cursor idle thread; 0 on failure.
int input_events_create();
// Stops and joins the cursor idle thread, then resets every event. The events themselves
// live for the process, so threads still waiting on them never wait on a closed handle.
int input_events_close();
// The event of a code in the current set, -1 for a code not in the table.
Handle input_event_handle(int code);
// Sets (flag 1) or resets (flag 0) the code's event in the current set; 0 for an unknown code.
// A code being set (other than INPUT_ANY and INPUT_CTRL) is first offered to the focused
// scene objects (g_wndproc_hooks.focus_navigate).
int input_event_set(int flag, int code);
// The click event of a set: set with INPUT_LBUTTON_DOWN by every left-button press, but
// never reset by the release. A wait that looks at the button now and then (a click wait of
// the text, a select, WaitKey) resets it when it begins and takes it when it looks, so a
// press whose release came before the look is not lost. HANDLE_NONE before the events exist.
Handle input_click_event(int set);
Handle input_click_event_current();
// The Enter event of a set, the same latch for the Enter key: set with INPUT_ENTER by every
// press, never reset by the key-up (which resets INPUT_ENTER). The waits that look at Enter
// wait on it beside INPUT_ENTER, so an Enter pressed and released while a wait went round
// (woken by the $SYSTEM_keydown_enter change the press makes) still ends it.
Handle input_enter_event(int set);
Handle input_enter_event_current();
// The same two latches for one waiter alone (a select, keyed by its block), and a third
// that every input of the set sets (a pointer move, any key, button, release or wheel),
// after the input's own event: no other waiter resets or takes them, so waits that run side
// by side each see every press and every move (the shared INPUT_ANY event is reset by other
// waiters, the pointer's idle thread among them). The owner's latches are made on first use
// and kept until input_press_unwatch; 0 when all are in use.
int input_press_watch(const void* owner, int set, Handle* click, Handle* enter, Handle* moved);
void input_press_unwatch(const void* owner);

// The cursor idle thread while it runs, else HANDLE_NONE.
Handle input_idle_thread();
// The event of a code in a given set, for engine_wait.
Handle input_event_of_set(int set, int code);
