// Keys, clicks and the close box end to end: the engine runs through win_main on a thread
// of its own with the test clock, on a game folder with a start and a menu script; this
// thread pushes SDL events as a player would and watches the scripts' variables, the input
// events and the frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/input.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scoped.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name and [スクリプト] start and menu in CP932; the close script is added
// where a test wants one.
const std::string kSystemIni =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=InputE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\nmenu=menu.txt\r\n";

// Red, then green once a key has ended the first WaitKey.
const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
    "\t$step = 1;\n"
    "\tWaitKey();\n"
    "\tCreateColor(\"second\", 1, 0, 0, 1024, 576, #00FF00);\n"
    "\t$step = 2;\n"
    "\tWaitKey();\n"
    "\t$SYSTEM_menu_lock = 1;\n"
    "\t$step = 3;\n"
    "\tWaitKey();\n"
    "}\n";

const char kMenu[] =
    "\nchapter main\n{\n"
    "\t$opened = $opened + 1;\n"
    "\t$menu = 1;\n"
    "\tWaitKey();\n"
    "\t$menu = 2;\n"
    "}\n";

const char kClose[] =
    "\nchapter main\n{\n"
    "\t$closed = 1;\n"
    "}\n";

constexpr auto kPatience = std::chrono::seconds(20);
// Longer waits are idle timers and the shutdown's bounded joins: the driver never forces
// them, so a join is not cut short while the thread it waits for is still on its way out.
constexpr uint32_t kLongestDrivenWaitMs = 5000;

// Polls `done` in real time; false when it does not come true within the patience.
bool soon(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread is blocked waiting for the code's event of the set.
bool waits_for(int set, int code) {
  Handle e = input_event_of_set(set, code);
  return e != HANDLE_NONE && event_waiter_count(e) > 0;
}

// A quit leaves every numbered lock that a thread held at that moment taken (releases after
// a quit do nothing, so that no thread waits at the end), which ends with the process. The
// next engine started in this process gets fresh locks in their place.
void renew_held_locks() {
  for (LockSlot& slot : g_locks) {
    if (slot.mutex == 0 || slot.mutex == HANDLE_NONE) continue;
    if (mutex_lock(slot.mutex, 0)) {
      mutex_unlock_all(slot.mutex);
      continue;
    }
    slot.mutex = mutex_create();
  }
}

// A thread is blocked in a click wait of the set (click waits wait on the set's click event).
bool clicks_awaited(int set) {
  Handle e = input_click_event(set);
  return e != HANDLE_NONE && event_waiter_count(e) > 0;
}

// Runs the engine through win_main on this thread, its main thread, while `player` acts on
// a second thread; a driver keeps every timed wait of the engine going by moving the test
// clock on to the soonest one. A player that fails, or leaves the engine running, asks it
// to quit, so win_main always returns. The result of win_main.
int play(const GameFolder& folder, const std::function<void(EngineHarness&)>& player) {
  // The engine's environment and the test clock; each run in this process starts its
  // clock far from the last one's, so that nothing timed in one run reaches the next
  // (a system script asked for within 300 ms of the last is refused).
  static uint32_t runs = 0;
  EngineHarness harness(folder, 10000 + 10000000 * ++runs);
  std::atomic<int> ended{0};
  std::thread driver([&] {
    while (!ended.load()) {
      const uint32_t left = clock_wait_soonest();
      if (left > 0 && left <= kLongestDrivenWaitMs) clock_advance(left);
      std::this_thread::yield();
    }
  });
  std::thread second([&] {
    player(harness);
    if (::testing::Test::HasFailure() || !soon([&] { return ended.load() != 0; }))
      engine_request_quit();
  });
  static char* no_arguments[] = {nullptr};
  const int result = win_main(nullptr, nullptr, no_arguments, 1);
  ended.store(1);
  second.join();
  driver.join();
  renew_held_locks();
  return result;
}

void push_key(uint32_t type, SDL_Scancode scancode, SDL_Keycode sym) {
  SDL_Event event{};
  event.key.type = type;
  event.key.windowID = uint32_t(g_window.main);
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.scancode = scancode;
  event.key.keysym.sym = sym;
  SDL_PushEvent(&event);
}

void push_button(uint32_t type, uint8_t button, int x, int y) {
  SDL_Event event{};
  event.button.type = type;
  event.button.windowID = uint32_t(g_window.main);
  event.button.button = button;
  event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.button.x = x;
  event.button.y = y;
  SDL_PushEvent(&event);
}

void push_wheel_up() {
  SDL_Event event{};
  event.wheel.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = uint32_t(g_window.main);
  event.wheel.y = 1;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&event);
}

void push_close() {
  SDL_Event event{};
  event.window.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = uint32_t(g_window.main);
  SDL_PushEvent(&event);
}

// A pixel of the frame as the render thread last drew it, as 0xRRGGBB.
uint32_t pixel(EngineHarness& harness, int x, int y) {
  std::vector<uint32_t> frame = harness.frame();
  return frame.empty() ? 0 : frame[size_t(y) * 1024 + size_t(x)] & 0xFFFFFF;
}
uint32_t middle_pixel(EngineHarness& harness) { return pixel(harness, 512, 288); }

// A text is still typing (or waits in a message): an Enter or a click then finishes it
// instead of reaching the script's wait.
bool text_typing(EngineHarness& harness) {
  if (!harness.lock_scene()) return true;
  bool typing = false;
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next)
    if (node->object->text && node->object->on_text == obj_text_step) typing = true;
  harness.unlock_scene();
  return typing;
}

void write_game(const GameFolder& folder, bool close_script) {
  folder.write("system/System.ini", kSystemIni + (close_script ? "close=close.txt\r\n" : ""));
  folder.write("start.txt", std::string(kStart));
  folder.write("menu.txt", std::string(kMenu));
  folder.write("close.txt", std::string(kClose));
}

TEST(InputEndToEnd, EnterRightClickAndTheCloseBoxReachTheScripts) {
  GameFolder folder;
  write_game(folder, false);
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness& engine) {
    // The variable is written after the engine's start: from then on its window and input
    // events are there to read.
    ASSERT_TRUE(soon([] { return number_of("$step") == 1 && waits_for(0, INPUT_ENTER); }));

    // Enter ends the first WaitKey; the next picture reaches the frame.
    push_key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
    push_key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([] { return number_of("$step") == 2 && waits_for(0, INPUT_ENTER); }));
    EXPECT_TRUE(soon([&] { return middle_pixel(engine) == 0x00FF00; }));

    // A right click runs the menu script as a system script, with input of its own. The
    // buttons go up once the menu is over (see the demo's test below).
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 100, 100);
    ASSERT_TRUE(soon([] {
      return g_state.load() == STATE_SYSTEM_SCRIPT && number_of("$menu") == 1 &&
             clicks_awaited(1);
    }));
    // Another right click while the menu is open does not open it again.
    engine.advance(400);  // past the least time between two menu requests
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 100, 100);
    ASSERT_TRUE(soon([] { return number_of("$SYSTEM_r_button_down") == 0; }));
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 100, 100);
    ASSERT_TRUE(soon([] { return number_of("$SYSTEM_r_button_down") == 1; }));
    EXPECT_EQ(number_of("$opened"), 1);
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 200, 200);
    ASSERT_TRUE(soon([] { return number_of("$menu") == 2; }));
    EXPECT_EQ(event_is_set(input_event_of_set(1, INPUT_LBUTTON_DOWN)), 1);
    EXPECT_EQ(event_is_set(input_event_of_set(0, INPUT_LBUTTON_DOWN)), 0);
    // The menu's end gives the game back, whose WaitKey still waits.
    ASSERT_TRUE(soon([] { return g_state.load() == STATE_RUNNING && waits_for(0, INPUT_ENTER); }));
    EXPECT_EQ(number_of("$step"), 2);
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 200, 200);
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 100, 100);

    // Once the script locks the menu, Space no longer hides the message window. The wheel
    // after it shows when the main thread has handled both (a hidden window would take the
    // wheel to show itself again, and the wheel's variable would never be set).
    push_key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
    push_key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([] { return number_of("$step") == 3 && waits_for(0, INPUT_ENTER); }));
    engine.advance(WNDPROC_KEY_GUARD_MS + 1);  // past the key repeat guard of the Enter
    push_key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE);
    push_key(SDL_KEYUP, SDL_SCANCODE_SPACE, SDLK_SPACE);
    push_wheel_up();
    ASSERT_TRUE(soon([] { return number_of("$SYSTEM_mousewheel_up") == 1; }));
    EXPECT_EQ(g_text_erase.load(), 0);

    // The close box ends the program.
    push_close();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(g_quit.load(), 1);
}

void press(SDL_Scancode scancode, SDL_Keycode sym) {
  push_key(SDL_KEYDOWN, scancode, sym);
  push_key(SDL_KEYUP, scancode, sym);
}

// Space hides and shows the message window, Ctrl starts skip mode and the next Ctrl ends it.
// Skip mode ends at the first statement not read yet: the game waits for a key over and
// over, and Enter takes it once round the loop first, so that skip mode, once on, stays on
// until the second Ctrl (the test looks at it in real time).
TEST(InputEndToEnd, SpaceHidesTheMessageWindowAndCtrlSkips) {
  GameFolder folder;
  write_game(folder, false);
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
               "\t$step = 1;\n"
               "\twhile (1) {\n\t\tWaitKey();\n\t\tWait(16);\n\t\t$rounds = $rounds + 1;\n\t}\n"
               "}\n");
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness& engine) {
    // Each key comes past the repeat guard of the one before on the test clock: a loaded
    // machine may handle two presses within one frame of the clock.
    auto press_later = [&](SDL_Scancode scancode, SDL_Keycode sym) {
      engine.advance(WNDPROC_KEY_GUARD_MS + 1);
      press(scancode, sym);
    };
    ASSERT_TRUE(soon([] { return number_of("$step") == 1 && waits_for(0, INPUT_ENTER); }));
    press_later(SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([] { return number_of("$rounds") == 1 && waits_for(0, INPUT_ENTER); }));
    press_later(SDL_SCANCODE_SPACE, SDLK_SPACE);
    ASSERT_TRUE(soon([] { return g_text_erase.load() == 1; }));
    press_later(SDL_SCANCODE_SPACE, SDLK_SPACE);
    ASSERT_TRUE(soon([] { return g_text_erase.load() == 0; }));
    press_later(SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    ASSERT_TRUE(soon([] { return g_skip_mode.load() == 1; }));
    press_later(SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    ASSERT_TRUE(soon([] { return g_skip_mode.load() == 0; }));
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

// A key while the text plays itself ends auto mode: the player takes the reading back, and
// the game's $SYSTEM_text_auto says so.
TEST(InputEndToEnd, AKeyEndsAutoMode) {
  GameFolder folder;
  write_game(folder, false);
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
               "\t$SYSTEM_text_auto = 1;\n"
               "\t$step = 1;\n"
               "\twhile (1) {\n\t\tWaitKey();\n\t\tWait(16);\n\t}\n"
               "}\n");
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness& engine) {
    ASSERT_TRUE(soon([] { return number_of("$step") == 1 && g_auto_mode.load() == 1; }));
    engine.advance(WNDPROC_KEY_GUARD_MS + 1);
    press(SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([] { return g_auto_mode.load() == 0 && number_of("$SYSTEM_text_auto") == 0; }));
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

// A script's MoveCursor puts the pointer on the game point it names, inside and at both
// corners of the game's area, and CursorPosition reads that point back.
TEST(InputEndToEnd, MoveCursorPutsThePointerWhereCursorPositionReadsIt) {
  GameFolder folder;
  write_game(folder, false);
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
               "\tMoveCursor(300, 200);\n\tCursorPosition($x1, $y1);\n"
               "\tMoveCursor(0, 0);\n\tCursorPosition($x2, $y2);\n"
               "\tMoveCursor(1023, 575);\n\tCursorPosition($x3, $y3);\n"
               "\t$step = 1;\n"
               "\twhile (1) {\n\t\tWaitKey();\n\t}\n"
               "}\n");
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness&) {
    ASSERT_TRUE(soon([] { return number_of("$step") == 1; }));
    EXPECT_EQ(number_of("$x1"), 300);
    EXPECT_EQ(number_of("$y1"), 200);
    EXPECT_EQ(number_of("$x2"), 0);
    EXPECT_EQ(number_of("$y2"), 0);
    EXPECT_EQ(number_of("$x3"), 1023);
    EXPECT_EQ(number_of("$y3"), 575);
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

TEST(InputEndToEnd, TheCloseBoxRunsTheCloseScriptWhenOneIsConfigured) {
  GameFolder folder;
  write_game(folder, true);
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness&) {
    ASSERT_TRUE(soon([] { return number_of("$step") == 1 && waits_for(0, INPUT_ENTER); }));
    push_close();
    ASSERT_TRUE(soon([] { return number_of("$closed") == 1; }));
    // The game goes on after the close script.
    ASSERT_TRUE(soon([] { return g_state.load() == STATE_RUNNING && waits_for(0, INPUT_ENTER); }));
    EXPECT_EQ(g_quit.load(), 0);
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

// A choice the right button cancels: with the menu locked, a right press during a select
// wakes it, so its body sees $SYSTEM_r_button_down and acts on it. Nothing else wakes the
// select (the variable is written without announcing a change), so the press alone must.
TEST(InputEndToEnd, ARightPressWakesASelectWhoseBodyReadsTheRightButton) {
  GameFolder folder;
  write_game(folder, false);
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
               "\t$SYSTEM_menu_lock = 1;\n"
               "\t$cancelled = 0;\n"
               "\t$step = 1;\n"
               "\tselect {\n\t\tcase never: {\n\t\t}\n"
               "\t\tif ($SYSTEM_r_button_down == 1) {\n"
               "\t\t\tCreateColor(\"cancel\", 1, 0, 0, 1024, 576, #0000FF);\n"
               "\t\t\t$cancelled = $cancelled + 1;\n"
               "\t\t}\n\t}\n"
               "}\n");
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness& engine) {
    // The select waits (its wait is the only one on the wheel) with the red picture up.
    ASSERT_TRUE(soon([] { return number_of("$step") == 1 && waits_for(0, INPUT_WHEEL_DOWN); }));
    ASSERT_TRUE(soon([&] { return middle_pixel(engine) == 0xFF0000; }));
    EXPECT_EQ(number_of("$cancelled"), 0);
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 100, 100);
    ASSERT_TRUE(soon([] { return number_of("$cancelled") >= 1; }));
    EXPECT_TRUE(soon([&] { return middle_pixel(engine) == 0x0000FF; }));
    // The locked menu stayed shut (its script never wrote its count).
    EXPECT_EQ(number_of("$opened"), -1);
    EXPECT_EQ(g_state.load(), STATE_RUNNING);
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 100, 100);
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

// A process block's select sleeps between inputs while the main block waits elsewhere: an
// input sets events of the set that only the main block's own waits reset, and the select
// goes round once for it, not again and again for as long as they stay set.
TEST(InputEndToEnd, AProcessSelectGoesRoundOncePerInputWhileTheMainBlockWaits) {
  GameFolder folder;
  write_game(folder, false);
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"first\", 0, 0, 0, 1024, 576, #FF0000);\n"
               "\t$SYSTEM_menu_lock = 1;\n"
               "\tCreateProcess(\"menu\", 5, 0, 0, \"Menu\");\n"
               "\tRequest(\"menu\", Start);\n"
               "\twhile (1) {\n\t\tWait(1000);\n\t}\n}\n"
               "cut Menu\n{\nbegin:\n"
               "\t$passes = 0;\n"
               "\tselect {\n\t\tcase never: {\n\t\t}\n"
               "\t\t$passes = $passes + 1;\n"
               "\t}\n"
               "}\n");
  vars_clear_scene();
  const int result = play(folder, [](EngineHarness&) {
    ASSERT_TRUE(soon([] { return number_of("$passes") >= 1; }));
    // The select went to sleep: its count holds still.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double settled = number_of("$passes");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_LE(number_of("$passes") - settled, 2) << "the select goes round with no input";
    struct Input {
      const char* name;
      std::function<void()> push;
    };
    const Input inputs[] = {
        {"wheel", [] { push_wheel_up(); }},
        {"left click",
         [] {
           push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 50, 50);
           push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 50, 50);
         }},
        {"key", [] {
           push_key(SDL_KEYDOWN, SDL_SCANCODE_DOWN, SDLK_DOWN);
           push_key(SDL_KEYUP, SDL_SCANCODE_DOWN, SDLK_DOWN);
         }},
    };
    for (const Input& input : inputs) {
      SCOPED_TRACE(input.name);
      const double before = number_of("$passes");
      input.push();
      ASSERT_TRUE(soon([&] { return number_of("$passes") > before; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_LE(number_of("$passes") - before, 4) << "the select went round without sleeping";
    }
    engine_request_quit();
  });
  EXPECT_EQ(result, 0);
}

// The demo game as it ships: its pictures advance on Enter or a click, a right click opens
// its menu, Esc ends it.
TEST(InputEndToEnd, TheDemoShowsItsPicturesOpensItsMenuAndEndsOnEsc) {
  namespace fs = std::filesystem;
  GameFolder folder;
  fs::copy(fs::path(OSTREVAN_SOURCE_DIR) / "examples/demo", folder.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The demo saves its persistent variables: into the test's folder.
  ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/xdg");
  vars_clear_scene();
  // The middle of each picture (image/show1.png to show3.png), and the menu's panel.
  constexpr uint32_t kShow1 = 0x32468C, kShow2 = 0xFFDC5A, kShow3 = 0x785AB4, kPanel = 0xE8D8A8;
  const int result = play(folder, [](EngineHarness& engine) {
    ASSERT_TRUE(soon([&] {
      return waits_for(0, INPUT_ENTER) && middle_pixel(engine) == kShow1 && !text_typing(engine);
    }));
    push_key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
    push_key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([&] {
      return waits_for(0, INPUT_ENTER) && middle_pixel(engine) == kShow2 && !text_typing(engine);
    }));
    // The buttons go up only at the end. A release signals a variable change 100 ms later,
    // which the test clock makes at once: a WaitKey woken by it together with a click takes
    // the change (the lower of its handles) and waits afresh, which resets the click; and
    // one that waits afresh just as a right click opens the menu waits on the menu's input.
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 512, 288);
    ASSERT_TRUE(soon([&] { return waits_for(0, INPUT_ENTER) && middle_pixel(engine) == kShow3; }));

    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 512, 288);
    ASSERT_TRUE(soon([&] {
      return g_state.load() == STATE_SYSTEM_SCRIPT && waits_for(1, INPUT_ENTER) &&
             pixel(engine, 330, 300) == kPanel;
    }));
    push_key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
    push_key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(soon([&] {
      return g_state.load() == STATE_RUNNING && waits_for(0, INPUT_ENTER) &&
             middle_pixel(engine) == kShow3;
    }));
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 512, 288);
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 512, 288);

    push_key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
