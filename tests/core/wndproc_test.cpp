/*
 * Drives the main window procedure wndproc_main message by message. The fixture builds the engine
 * pieces it needs in turn: message queue, system events, threads, a test clock, the cursor and
 * wndproc_init. It then switches from the loading procedure to the game one and installs stub
 * hooks that record into g_calls, g_vars and the message-box globals. Each test sends messages
 * through send, which runs the procedure on the test thread while a helper pays off its timed
 * waits on the test clock. Tests then check input events, skip mode, the quit flag, cursor
 * position and window state, some of them through a real dummy-driver window.
 */
#include "core/wndproc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/input.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "scoped.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// An arbitrary window id used as the main window until a test creates a real one.
constexpr WindowId kMain = 77;

std::map<std::string, double> g_vars;
int g_acknowledge = 0;
int g_click_stops = 0;
std::vector<std::string> g_calls;
// The answer every stubbed message box returns; tests set IDYES to take the confirming branch.
int g_box_answer = IDNO;
std::string g_box_caption;
uint32_t g_box_type = 0;

// Tells the procedure the scene accepts input, so events are delivered unless a test swaps this
// hook.
int scene_live() { return 1; }
void set_var(const char* name, double v) { g_vars[name] = v; }
int text_acknowledge() { return g_acknowledge; }
void set_text_erase(int on) { g_text_erase.store(on); }
void set_skip(int on) {
  g_skip_mode.store(on);
  g_calls.push_back(on ? "skip on" : "skip off");
}
int run_script(const char* name, const char*) {
  g_calls.push_back(std::string("script ") + name);
  return 1;
}
void movie_pause() { g_calls.push_back("pause"); }
void movie_run() { g_calls.push_back("run"); }
void movie_stop() { g_calls.push_back("stop"); }
int click_stops() { return g_click_stops; }
// Stands in for the platform message box. It keeps the caption and type the procedure chose and
// returns the scripted answer without showing anything.
int message_box(uint32_t, const char*, const char* caption, uint32_t type) {
  g_box_caption = caption;
  g_box_type = type;
  g_calls.push_back("box");
  return g_box_answer;
}

class WndProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msg_init();
    system_block_clear();
    ASSERT_EQ(system_events_create(), 1);
    system_block_defaults();
    ASSERT_EQ(threads_init(), 1);
    // The test clock replaces real time, so repeat guards and pauses depend only on clock_advance
    // and the helper in send.
    clock_set_test(1000);
    ASSERT_EQ(cursor_init(&g_system.cursor), 1);
    g_window.main = kMain;
    ASSERT_EQ(wndproc_init(), 1);
    // wndproc_init leaves the procedure in its loading mode; the tests start from the game mode.
    EXPECT_EQ(wndproc_mode(), WNDPROC_LOADING);
    wndproc_set_mode(WNDPROC_GAME);
    g_state.store(STATE_RUNNING);
    g_vars.clear();
    g_calls.clear();
    g_acknowledge = g_click_stops = 0;
    g_text_erase.store(0);
    g_box_answer = IDNO;
    g_wndproc_hooks = WndProcHooks{};
    g_wndproc_hooks.scene_live = scene_live;
    g_wndproc_hooks.set_var = set_var;
    g_wndproc_hooks.text_acknowledge = text_acknowledge;
    g_wndproc_hooks.set_text_erase = set_text_erase;
    g_wndproc_hooks.set_skip = set_skip;
    g_wndproc_hooks.run_system_script = run_script;
    g_wndproc_hooks.movie_pause = movie_pause;
    g_wndproc_hooks.movie_run = movie_run;
    g_wndproc_hooks.movie_stop = movie_stop;
    g_wndproc_hooks.movie_click_stops = click_stops;
    g_settings.script_close[0] = 0;
    // The hooks are filled before the idle thread starts, as the engine's modules do.
    ASSERT_EQ(input_events_create(), 1);
  }
  // Undoes SetUp roughly in reverse. A real window, if a test made one, goes first while the
  // platform layer is still up. g_window is cleared before that window is destroyed, since it
  // still names it as main.
  void TearDown() override {
    g_text_erase.store(0);
    if (window_) {
      g_window = MainWindow{};
      wnd_destroy(window_);
      wnd_quit();
    }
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

  // Runs the main procedure on this thread; a helper moves the test clock through the
  // handler's pauses, so the clock ends `ms` later than the pauses alone would put it.
  intptr_t send(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0) {
    std::atomic<int> done{0};
    const uint32_t id = thread_current_id();
    std::thread mover([&] {
      while (!done.load()) {
        // clock_wait_left reports how long the test thread still has to wait on the test clock.
        // Advancing exactly that much ends each pause at once. WAIT_INFINITE waits are left alone,
        // since no amount of time ends them.
        uint32_t left = clock_wait_left(id);
        if (left != WAIT_INFINITE && left > 0) clock_advance(left);
        // The short real sleep keeps the helper from spinning while the procedure runs.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    intptr_t r = wndproc_main(main_, message, wparam, lparam);
    // done is set only after the procedure returns, so every pause it made has been paid off
    // before the helper stops.
    done.store(1);
    mover.join();
    return r;
  }
  // True when the procedure has signalled the event of that input code.
  static bool is_set(int code) { return event_is_set(input_event_handle(code)) != 0; }
  // The cursor idle thread resets the INPUT_ANY it wakes on: tests that read that event
  // stop it first (the events stay).
  static void stop_idle_thread() { input_events_close(); }
  // Clears every input event of every set, so a check sees only what the next message signals.
  static void reset_all() {
    for (InputEventSet& set : g_input_events)
      for (Handle e : set.events) event_reset(e);
  }

  // A dummy-driver window of the given client size becomes the main window; messages go to
  // it from then on.
  WindowId real_main_window(int width, int height) {
    // Returning 0 makes the caller's ASSERT fail. A failed create undoes wnd_init here, because
    // TearDown only quits when a window was created.
    if (!wnd_init()) return 0;
    window_ = wnd_create("main", width, height, 0, wndproc_main);
    if (!window_) {
      wnd_quit();
      return 0;
    }
    // The global main window and the fixture's target change together, so the procedure and send
    // agree on the window.
    g_window.main = main_ = window_;
    return window_;
  }

  // Installs message_box as the platform box for the fixture's lifetime.
  ScopedMessageBox box_{message_box};
  WindowId main_ = kMain;
  WindowId window_ = 0;
  // Constructed before SetUp runs, so it holds the hooks as they were before SetUp overwrote them.
  ScopedRestore<WndProcHooks> wndproc_hooks_{g_wndproc_hooks};
};

// Enter twice, 50 ms apart, drops the second; 64 ms apart, it counts, so the key guard is shorter
// than 64 ms. The wheel after Shift needs 65 ms, so its guard is longer. Down then Left 10 ms
// apart shows the guard starts at any accepted key, not only the same key.
TEST_F(WndProcTest, TheRepeatGuardCountsFromTheLastAcceptedKey) {
  struct Case {
    uint32_t first, second;  // virtual keys; 0 is the wheel down
    uint32_t gap;
    int code;                // the second input's code
    bool delivered;
  } cases[] = {
      {VK_RETURN, VK_RETURN, 50, INPUT_ENTER, false},
      {VK_RETURN, VK_RETURN, 64, INPUT_ENTER, true},
      {VK_SHIFT, 0, 64, INPUT_WHEEL_DOWN, false},
      {VK_SHIFT, 0, 65, INPUT_WHEEL_DOWN, true},
      {VK_DOWN, VK_LEFT, 10, INPUT_KEY_LEFT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << " after " << c.gap);
    // Advancing 1000 ms clears the previous case's key from the guard before the first input.
    clock_advance(1000);
    send(WM_KEYDOWN, c.first);
    reset_all();
    clock_advance(c.gap);
    // A second key of 0 means the wheel: WM_MOUSEWHEEL carries -120 in the high word of wParam.
    if (c.second) send(WM_KEYDOWN, c.second);
    else send(WM_MOUSEWHEEL, uintptr_t(uint32_t(-120) << 16));
    EXPECT_EQ(is_set(c.code), c.delivered);
  }
  // Releases are never guarded.
  clock_advance(1000);
  send(WM_KEYDOWN, VK_RETURN);
  // The key up clears the down event and ends the hold, even right after the press.
  send(WM_KEYUP, VK_RETURN);
  EXPECT_TRUE(is_set(INPUT_ENTER_UP));
  EXPECT_FALSE(is_set(INPUT_ENTER));
  EXPECT_EQ(g_input_held.load(), 0);
}

// With a typing text on screen, Enter only completes it: no event and no script variable. Once
// nothing acknowledges it, Enter sets the event, the keydown variable and the controller button
// variable, and counts as held.
TEST_F(WndProcTest, EnterThatCompletesATypingTextIsUsedUp) {
  g_acknowledge = 1;
  send(WM_KEYDOWN, VK_RETURN);
  EXPECT_FALSE(is_set(INPUT_ENTER));
  EXPECT_EQ(g_vars.count("$SYSTEM_keydown_enter"), 0u);
  g_acknowledge = 0;
  // 64 ms keeps the second Enter outside the repeat guard.
  clock_advance(64);
  send(WM_KEYDOWN, VK_RETURN);
  EXPECT_TRUE(is_set(INPUT_ENTER));
  EXPECT_EQ(g_vars["$SYSTEM_keydown_enter"], 1);
  EXPECT_EQ(g_vars["$SYSTEM_XBOX360_button_a_down"], 1);
  EXPECT_EQ(g_input_held.load(), 1);
  // Tab, Enter and the wheel set no INPUT_ANY.
  clock_advance(100);
  send(WM_KEYDOWN, VK_TAB);
  clock_advance(100);
  // A positive 120 in the high word is a wheel up.
  send(WM_MOUSEWHEEL, uintptr_t(120) << 16);
  EXPECT_TRUE(is_set(INPUT_TAB));
  EXPECT_TRUE(is_set(INPUT_WHEEL_UP));
  EXPECT_FALSE(is_set(INPUT_ANY));
}

// A select of a system script takes the scene off live as soon as it wakes on a variable
// change; the wheel sets its variable and announces the change, and the select may wake
// before the handler goes on.
int live_until_var_change() { return event_is_set(g_var_changed) ? 0 : 1; }
// The focused object is asked to move: whether the scene was live then.
std::vector<int> g_navigated_live;
// Returns 0 whatever the scene's state; only the recorded liveness is checked.
int navigate_while_live(int) {
  g_navigated_live.push_back(live_until_var_change());
  return 0;
}

// The focused object must move while the scene still counts as live, although the wheel's own
// variable change sets g_var_changed and so ends liveness under this hook. The second wheel of
// each pass relies on g_var_changed still being set from the first. The scene is then no longer
// live, so only the variable is written.
TEST_F(WndProcTest, TheWheelReachesTheSceneThatWasLiveWhenItCameAlthoughItsVariableChangeEndsThat) {
  g_wndproc_hooks.scene_live = live_until_var_change;
  g_wndproc_hooks.focus_navigate = navigate_while_live;
  for (int delta : {120, -120}) {
    SCOPED_TRACE(delta);
    const int code = delta > 0 ? INPUT_WHEEL_UP : INPUT_WHEEL_DOWN;
    clock_advance(100);
    reset_all();
    // Without this reset the scene would start the pass not live.
    event_reset(g_var_changed);
    g_navigated_live.clear();
    send(WM_MOUSEWHEEL, uintptr_t(uint32_t(delta) << 16));
    EXPECT_TRUE(is_set(code));
    EXPECT_EQ(g_navigated_live, std::vector<int>{1}) << "the focused object moves in the live scene";
    EXPECT_TRUE(event_is_set(g_var_changed));
    EXPECT_EQ(g_vars[delta > 0 ? "$SYSTEM_mousewheel_up" : "$SYSTEM_mousewheel_down"], 1);
    // A wheel that comes while the scene is not live only sets its variable.
    g_vars.clear();
    reset_all();
    clock_advance(100);
    g_navigated_live.clear();
    send(WM_MOUSEWHEEL, uintptr_t(uint32_t(delta) << 16));
    EXPECT_FALSE(is_set(code));
    EXPECT_TRUE(g_navigated_live.empty());
    EXPECT_EQ(g_vars[delta > 0 ? "$SYSTEM_mousewheel_up" : "$SYSTEM_mousewheel_down"], 1);
  }
}

// An arrow cursor means no clickable object: the click shows the hidden text (erase goes to 0) and
// delivers no button-down. A hand cursor is over a clickable object: the click goes through as a
// button-down and the text stays hidden. Either way the press counts as held until the button-up.
TEST_F(WndProcTest, AClickOnAHiddenMessageWindowShowsItUnlessOverAClickableObject) {
  stop_idle_thread();
  for (int shape : {IDC_ARROW, IDC_HAND}) {
    SCOPED_TRACE(shape);
    reset_all();
    g_text_erase.store(1);
    g_cursor->shape.store(shape);
    send(WM_LBUTTONDOWN, MK_LBUTTON);
    EXPECT_TRUE(is_set(INPUT_ANY));
    EXPECT_EQ(is_set(INPUT_LBUTTON_DOWN), shape == IDC_HAND);
    EXPECT_EQ(g_text_erase.load(), shape == IDC_HAND ? 1 : 0);
    EXPECT_EQ(g_input_held.load(), 1);
    send(WM_LBUTTONUP);
    EXPECT_TRUE(is_set(INPUT_LBUTTON_UP));
    EXPECT_FALSE(is_set(INPUT_LBUTTON_DOWN));
    EXPECT_EQ(g_input_held.load(), 0);
  }
}

// Each Ctrl press toggles skip through the set_skip hook, with 64 ms between presses to clear the
// repeat guard. The release of Escape also ends a running skip.
TEST_F(WndProcTest, CtrlStartsAndEndsSkipAndEscsReleaseEndsIt) {
  send(WM_KEYDOWN, VK_CONTROL);
  EXPECT_EQ(g_skip_mode.load(), 1);
  EXPECT_TRUE(is_set(INPUT_CTRL));
  clock_advance(64);
  send(WM_KEYDOWN, VK_CONTROL);
  EXPECT_EQ(g_skip_mode.load(), 0);
  clock_advance(64);
  send(WM_KEYDOWN, VK_CONTROL);
  ASSERT_EQ(g_skip_mode.load(), 1);
  send(WM_KEYUP, VK_ESCAPE);
  EXPECT_EQ(g_skip_mode.load(), 0);
  EXPECT_EQ((std::vector<std::string>{"skip on", "skip off", "skip on", "skip off"}), g_calls);
}

// Under the skip lock (a scene the game keeps unskippable) Ctrl is still a key the script
// sees, but starts no skip.
TEST_F(WndProcTest, CtrlUnderTheSkipLockStartsNoSkip) {
  g_system.skip_lock.store(1);
  send(WM_KEYDOWN, VK_CONTROL);
  EXPECT_EQ(g_skip_mode.load(), 0);
  EXPECT_TRUE(is_set(INPUT_CTRL));
  EXPECT_TRUE(g_calls.empty());
  // Without the lock the same key starts it.
  g_system.skip_lock.store(0);
  clock_advance(64);
  send(WM_KEYDOWN, VK_CONTROL);
  EXPECT_EQ(g_skip_mode.load(), 1);
}

// Every case returns 0, writes the close variable and signals INPUT_ANY. Only in the running state
// does the close box act. There a running skip is ended instead of quitting; otherwise a
// configured close script runs; otherwise g_quit is set. The system-script and reset states do
// nothing more.
TEST_F(WndProcTest, TheCloseBoxActsOnlyWhileRunningAndNeverDestroysTheWindow) {
  stop_idle_thread();
  for (int state : {STATE_RUNNING, STATE_SYSTEM_SCRIPT, STATE_RESET})
    for (int skip : {0, 1})
      for (int script : {0, 1}) {
        SCOPED_TRACE(testing::Message() << state << " skip " << skip << " script " << script);
        g_state.store(state);
        // Storing skip directly bypasses the set_skip hook, so only the procedure's own calls
        // appear in g_calls.
        g_skip_mode.store(skip);
        std::strcpy(g_settings.script_close, script ? "close.txt" : "");
        g_calls.clear();
        g_vars.clear();
        g_quit.store(0);
        reset_all();
        EXPECT_EQ(send(WM_CLOSE), 0);
        EXPECT_EQ(g_vars["$SYSTEM_buttondown_close"], 1);
        EXPECT_TRUE(is_set(INPUT_ANY));
        std::vector<std::string> expect;
        int quit = 0;
        if (state == STATE_RUNNING) {
          if (skip) expect = {"skip off"};
          else if (script) expect = {"script close.txt"};
          else quit = 1;
        }
        EXPECT_EQ(g_calls, expect);
        EXPECT_EQ(g_quit.load(), quit);
      }
  g_quit.store(0);
  g_settings.script_close[0] = 0;
}

// In the movie procedure, Enter and a click do nothing while clicks do not stop the movie. Close
// pauses, asks with a yes/no box, and on yes stops and quits. With click_stops set, a click asks
// the same way, and a no resumes the movie.
TEST_F(WndProcTest, TheMovieProcedureAsksBeforeStopping) {
  wndproc_set_mode(WNDPROC_MOVIE);
  send(WM_KEYDOWN, VK_RETURN);
  send(WM_LBUTTONDOWN);
  EXPECT_TRUE(g_calls.empty());
  g_box_answer = IDYES;
  send(WM_CLOSE);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pause", "box", "stop"}));
  EXPECT_EQ(g_quit.load(), 1);
  EXPECT_EQ(g_box_type & MB_TYPEMASK, uint32_t(MB_YESNO));
  g_quit.store(0);
  g_calls.clear();
  g_click_stops = 1;
  g_box_answer = IDNO;
  send(WM_LBUTTONDOWN);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pause", "box", "run"}));
}

// The caption array has no terminator. The procedure ends it at the last byte, so the box sees
// size - 1 characters, and the request's type gains MB_TOPMOST.
TEST_F(WndProcTest, AMessageBoxRequestGetsItsCaptionEndedAndIsTopmost) {
  MessageBoxRequest request{};
  request.type = MB_OK;
  std::memset(request.caption, 'x', sizeof request.caption);
  std::strcpy(request.text, "hello");
  send(UM_MESSAGE_BOX, reinterpret_cast<uintptr_t>(&request));
  EXPECT_EQ(g_box_caption.size(), sizeof request.caption - 1);
  EXPECT_EQ(g_box_type, uint32_t(MB_OK | MB_TOPMOST));
}

// The test thread holds the message lock while a script thread, holding the scene lock, switches
// the procedure. The join would hang if the switch waited for the message lock.
TEST_F(WndProcTest, AScriptThreadSwitchesTheProcedureWhileHoldingTheSceneLock) {
  std::atomic<int> switched{0};
  lock_acquire(LOCK_MESSAGE);
  std::thread script([&] {
    LockGuard scene(LOCK_SCENE);
    wndproc_set_mode(WNDPROC_MOVIE);
    switched.store(1);
  });
  script.join();
  lock_release(LOCK_MESSAGE);
  EXPECT_EQ(switched.load(), 1);
  EXPECT_EQ(wndproc_mode(), WNDPROC_MOVIE);
  // Space takes the scene lock inside the message lock; the switch never waits for either.
  wndproc_set_mode(WNDPROC_GAME);
  // Space in the game procedure takes both locks and sets text erase from 0 to 1.
  send(WM_KEYDOWN, VK_SPACE);
  EXPECT_EQ(g_text_erase.load(), 1);
}

}  // namespace

namespace {

// A fake xdg-open placed first on PATH writes its argument count and first argument. A folder name
// with spaces, quotes and a semicolon must still arrive as one argument, and the game's backslash
// path must arrive as the folder on disk.
TEST_F(WndProcTest, F1GivesTheSaveFolderToTheOpenerAsOneArgument) {
  char dir_template[] = "/tmp/wndproc_f1_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string out = dir + "/args";
  {
    FILE* f = std::fopen((dir + "/xdg-open").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script writes to a .tmp file and renames it, so the test never reads a half-written
    // result.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > '%s.tmp'\nmv '%s.tmp' '%s'\n",
                 out.c_str(), out.c_str(), out.c_str());
    std::fclose(f);
    // The fake opener must be executable to be run from PATH.
    chmod((dir + "/xdg-open").c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  ScopedEnv search("PATH", dir + ":" + (path ? path : ""));
  // The folder as the game names it (backslashes) reaches the opener as the folder on disk.
  for (const char* name : {"save", "my saves/it's \"here\"; rm -rf x"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir + "/" + name;
    std::filesystem::create_directories(folder);
    std::string game_name = folder;
    for (char& c : game_name)
      if (c == '/') c = '\\';
    // The previous name's result is removed, so the wait below sees only this F1.
    std::remove(out.c_str());
    std::strcpy(g_settings.save_folder, game_name.c_str());
    send(WM_KEYDOWN, VK_F1);
    std::string got;
    // The opener is another process: wait for its file in real time, bounded.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        char buffer[512] = {};
        size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        got.assign(buffer, n);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, std::string("1|") + folder);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Windows are created hidden. Each procedure but the minimal one shows a window created with
// wndproc_main as its procedure.
TEST_F(WndProcTest, EveryProcedureButTheMinimalShowsTheWindowItIsCreatedWith) {
  ASSERT_EQ(wnd_init(), 1);
  for (int mode : {WNDPROC_LOADING, WNDPROC_GAME, WNDPROC_MOVIE, WNDPROC_MINIMAL}) {
    SCOPED_TRACE(mode);
    wndproc_set_mode(mode);
    WindowId w = wnd_create("created", 64, 32, WND_HIDDEN, wndproc_main);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(wnd_is_shown(w), mode == WNDPROC_MINIMAL ? 0 : 1);
    wnd_destroy(w);
  }
  wnd_quit();
}

std::vector<double> g_window_full;
// Records only the values stored into #SYSTEM_window_full; every other number store reports
// success and is dropped.
int record_number(const char* name, double value) {
  if (std::string(name) == "#SYSTEM_window_full") g_window_full.push_back(value);
  return 1;
}

// wParam 1 always ends in full screen and stores 1, lock or not. wParam 0 toggles: from full
// screen it returns to the window and stores 0, even under the lock. From the window it goes full
// and stores 1, unless the lock is set, when nothing changes and nothing is stored. Game and
// loading procedures behave the same.
TEST_F(WndProcTest, TheWindowModeMessageOverItsArgumentTheModeAndTheLock) {
  ASSERT_NE(real_main_window(SCREEN_WIDTH, SCREEN_HEIGHT), 0u);
  // Gives the full-screen switch a 1280x720 display mode and the matching viewport.
  g_window.display_mode = DisplayModeInfo{1280, 720, 0};
  window_compute_viewport(1280, 720, g_window.viewport, &g_window.scale_x, &g_window.scale_y,
                          &g_window.is_4_3);
  g_system.fullscreen_fit.store(1);
  // The store is copied so it can be put back at the end, while set_number is redirected to record
  // the window-full variable.
  const SettingsVarStore saved_vars = g_settings_vars;
  g_settings_vars.set_number = record_number;
  struct Case {
    uintptr_t wparam;
    int full, lock;
    int full_after;
    std::vector<double> stored;  // what #SYSTEM_window_full receives
  } cases[] = {
      {1, 0, 0, 1, {1}}, {1, 0, 1, 1, {1}}, {1, 1, 0, 1, {1}}, {1, 1, 1, 1, {1}},
      {0, 1, 0, 0, {0}}, {0, 1, 1, 0, {0}}, {0, 0, 0, 1, {1}}, {0, 0, 1, 0, {}},
  };
  for (int mode : {WNDPROC_GAME, WNDPROC_LOADING})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " wParam " << c.wparam << " full "
                                      << c.full << " lock " << c.lock);
      wndproc_set_mode(mode);
      if (c.full) window_enter_fullscreen();
      else window_leave_fullscreen();
      g_system.window_full_lock.store(c.lock);
      g_window_full.clear();
      EXPECT_EQ(send(UM_WINDOW_MODE, c.wparam), 0);
      EXPECT_EQ(g_window.fullscreen, c.full_after);
      EXPECT_EQ(wnd_get_fullscreen(main_) != WND_WINDOWED, c.full_after == 1);
      EXPECT_EQ(g_window_full, c.stored);
    }
  window_leave_fullscreen();
  g_system.window_full_lock.store(0);
  g_settings_vars = saved_vars;
}

// WM_MOUSEMOVE is sent with lParam 0, yet nonzero positions are expected, so the procedure takes
// the pointer from the window itself and stores the logical point. Fit on 1024x768 puts the
// 1024x576 viewport 96 rows down, so client (512, 384) is logical (512, 288).
TEST_F(WndProcTest, APointerMoveStoresTheLogicalPositionInEveryWindowMode) {
  ASSERT_NE(real_main_window(1920, 1080), 0u);
  struct Case {
    int full, fit;
    int display_w, display_h;
    int client_x, client_y;
    int x, y;
  } cases[] = {
      {0, 0, 1920, 1080, 100, 50, 100, 50},
      // Fit mode on a 16:9 display of 1920x1080: the picture fills it.
      {1, 1, 1920, 1080, 960, 540, 512, 288},
      // Fit mode on a 4:3 display: the 16:9 picture sits in the middle, 1024x576.
      {1, 1, 1024, 768, 512, 96 + 288, 512, 288},
      // Without fit mode the 1024x768 display mode shows the picture 96 rows down.
      {1, 0, 1024, 768, 0, 96, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.full << c.fit << " " << c.display_w << "x" << c.display_h);
    g_window.fullscreen = c.full;
    g_system.fullscreen_fit.store(c.fit);
    window_compute_viewport(c.display_w, c.display_h, g_window.viewport, &g_window.scale_x,
                            &g_window.scale_y, &g_window.is_4_3);
    window_place_picture(c.full, c.fit, c.display_w, c.display_h);
    ASSERT_EQ(wnd_cursor_set_pos(main_, c.client_x, c.client_y), 1);
    send(WM_MOUSEMOVE);
    EXPECT_EQ(g_cursor->x.load(), c.x);
    EXPECT_EQ(g_cursor->y.load(), c.y);
    EXPECT_TRUE(is_set(INPUT_ANY));
    // And back: the pointer is put on the same logical point.
    ASSERT_EQ(cursor_set_game_pos(main_, c.x, c.y), 1);
    int cx = -1, cy = -1;
    ASSERT_EQ(wnd_cursor_pos(main_, &cx, &cy), 1);
    EXPECT_EQ(cx, c.client_x);
    EXPECT_EQ(cy, c.client_y);
  }
  g_window.fullscreen = 0;
  g_system.fullscreen_fit.store(0);
}

// msg_set_proc lets msg_send from another thread reach wndproc_main for kMain. The first request
// is served by the test thread's msg_get loop and returns the stub's IDYES; msg_wake lets that
// loop look at answer again. The second is never served: engine_request_quit makes the quit check
// true, msg_send gives up with 0, and no second box is shown.
TEST_F(WndProcTest, AMessageBoxSentFromAScriptThreadIsAnsweredOrGivenUpOnQuit) {
  msg_set_proc(kMain, wndproc_main);
  msg_set_quit_check([] { return g_quit.load(); });
  g_box_answer = IDYES;
  MessageBoxRequest request{};
  request.type = MB_YESNO;
  std::strcpy(request.caption, "caption");
  std::strcpy(request.text, "text");
  std::atomic<intptr_t> answer{-1};
  // Served while the main thread takes its messages.
  std::thread first([&] {
    answer = msg_send(kMain, UM_MESSAGE_BOX, reinterpret_cast<uintptr_t>(&request), 0);
    msg_wake();
  });
  Message m;
  // The test thread takes messages, serving the pending send, until the first thread has its
  // answer.
  while (answer.load() == -1 && msg_get(&m)) {
  }
  first.join();
  EXPECT_EQ(answer.load(), IDYES);
  EXPECT_EQ(g_calls, std::vector<std::string>{"box"});
  // Not served: the quit gives the sender up.
  answer = -1;
  std::thread second([&] {
    answer = msg_send(kMain, UM_MESSAGE_BOX, reinterpret_cast<uintptr_t>(&request), 0);
  });
  engine_request_quit();
  second.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(g_calls, std::vector<std::string>{"box"});
  g_quit.store(0);
  msg_set_quit_check(nullptr);
}

}  // namespace
