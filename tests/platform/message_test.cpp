#include "platform/message.h"

#include <SDL.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "blocked_call.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace {

using namespace std::chrono_literals;

// The queue without SDL: posts, wakes and sends between threads.
class MessageQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    msg_init();
    msg_set_quit_check(nullptr);
  }
  void TearDown() override {
    msg_set_quit_check(nullptr);
    msg_shutdown();
  }
};

std::thread::id g_proc_thread;
int g_proc_calls = 0;

intptr_t doubling_proc(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  g_proc_thread = std::this_thread::get_id();
  ++g_proc_calls;
  return static_cast<intptr_t>(window) + static_cast<intptr_t>(message) + static_cast<intptr_t>(wparam) * 2 + lparam;
}

TEST_F(MessageQueue, PostFromAnotherThreadWakesGetAndQuitEndsIt) {
  std::thread poster([] {
    std::this_thread::sleep_for(50ms);
    msg_post(7, WM_USER + 2, 0xFFFFFFFFFFFFFFF0u, -3);
    msg_post_quit();
  });
  Message message{};
  ASSERT_EQ(msg_get(&message), 1);
  EXPECT_EQ(message.window, 7u);
  EXPECT_EQ(message.message, WM_USER + 2);
  EXPECT_EQ(message.wparam, 0xFFFFFFFFFFFFFFF0u);
  EXPECT_EQ(message.lparam, -3);
  EXPECT_EQ(msg_get(&message), 0);
  EXPECT_EQ(message.message, WM_QUIT);
  poster.join();
}

// A window procedure's pause keeps doing the work other threads hand to the main thread: a
// kick while the pause sleeps runs that work at once, on the main thread, before the pause's
// time has passed. Under the test clock nothing but the kick can wake the pause early; the
// other thread acts only once the main thread sleeps, and should the kick not wake it, it
// moves the clock on, which ends the pause and fails the test instead of hanging it.
std::atomic<int> g_work_pending{0};
std::atomic<uint32_t> g_work_done_at{0};
std::atomic<int> g_work_done{0};
std::thread::id g_work_thread;

void pending_work() {
  if (!g_work_pending.exchange(0)) return;
  g_work_thread = std::this_thread::get_id();
  g_work_done_at = clock_ms();
  g_work_done = 1;
}

TEST_F(MessageQueue, AKickDuringAPauseRunsTheHandedOverWorkAtOnce) {
  const int main_tid = int(syscall(SYS_gettid));
  clock_set_test(5000);
  msg_set_main_work(pending_work);
  g_work_pending = 0;
  g_work_done = 0;
  std::atomic<int> acted{0};
  std::thread other([&] {
    if (threads_asleep({main_tid}, 10000)) {
      g_work_pending = 1;
      msg_kick();
      acted = 1;
    }
    for (int i = 0; i < 10000 && !g_work_done.load(); ++i) std::this_thread::sleep_for(1ms);
    // Ends the pause whatever happened (the work then runs late, at 5100).
    clock_advance(100);
  });
  msg_pause(100);
  other.join();
  msg_set_main_work(nullptr);
  clock_set_source(nullptr);
  EXPECT_EQ(acted.load(), 1);
  EXPECT_EQ(g_work_done.load(), 1);
  EXPECT_EQ(g_work_thread, std::this_thread::get_id());
  EXPECT_EQ(g_work_done_at.load(), 5000u) << "the work waited for the pause to end";
}

TEST_F(MessageQueue, PeekFiltersByWindowAndKeepsOrder) {
  msg_post(1, WM_USER, 10, 0);
  msg_post(2, WM_USER, 20, 0);
  msg_post(1, WM_USER, 11, 0);
  Message message{};
  ASSERT_EQ(msg_peek(&message, 2, 0), 1);  // look without taking
  EXPECT_EQ(message.wparam, 20u);
  ASSERT_EQ(msg_peek(&message, 1, 1), 1);
  EXPECT_EQ(message.wparam, 10u);
  ASSERT_EQ(msg_peek(&message, 1, 1), 1);
  EXPECT_EQ(message.wparam, 11u);
  EXPECT_EQ(msg_peek(&message, 1, 1), 0);
  ASSERT_EQ(msg_get(&message), 1);
  EXPECT_EQ(message.wparam, 20u);
  EXPECT_EQ(msg_peek(&message, 0, 0), 0);
}

TEST_F(MessageQueue, WakesGiveOneNullMessage) {
  std::thread waker([] {
    std::this_thread::sleep_for(50ms);
    msg_wake();
    msg_wake();
  });
  Message message{};
  ASSERT_EQ(msg_get(&message), 1);
  waker.join();
  EXPECT_EQ(message.message, WM_NULL);
  EXPECT_EQ(message.window, 0u);
  EXPECT_EQ(msg_peek(&message, 0, 1), 0);
  // A wake with messages queued is answered by the first of them.
  msg_wake();
  msg_post(3, WM_USER, 1, 0);
  ASSERT_EQ(msg_get(&message), 1);
  EXPECT_EQ(message.window, 3u);
  msg_post_quit();
  EXPECT_EQ(msg_get(&message), 0);
}

TEST_F(MessageQueue, SendRunsOnTheMainThreadAndReturnsTheResult) {
  msg_set_proc(5, doubling_proc);
  g_proc_calls = 0;
  // On the main thread the call is direct.
  EXPECT_EQ(msg_send(5, 100, 1, 0), 5 + 100 + 2);
  EXPECT_EQ(g_proc_calls, 1);

  std::atomic<intptr_t> result{0};
  std::thread sender([&result] {
    result = msg_send(5, 1000, 21, 4);
    msg_post_quit();
  });
  Message message{};
  // The sent call runs inside msg_get and is not returned by it.
  EXPECT_EQ(msg_get(&message), 0);
  sender.join();
  EXPECT_EQ(result.load(), 5 + 1000 + 42 + 4);
  EXPECT_EQ(g_proc_thread, std::this_thread::get_id());
  EXPECT_EQ(g_proc_calls, 2);
}

std::atomic<int> g_quit_flag{0};
int quit_flag() { return g_quit_flag.load(); }

TEST_F(MessageQueue, SendGivesUpOnQuitAndIsNeverRunAfterwards) {
  msg_set_proc(5, doubling_proc);
  g_proc_calls = 0;
  g_quit_flag = 0;
  msg_set_quit_check(quit_flag);
  std::atomic<int> returned{0};
  std::atomic<intptr_t> result{-1};
  std::thread sender([&] {
    result = msg_send(5, WM_USER, 1, 0);
    returned = 1;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 0);  // nobody pumps: the sender waits
  g_quit_flag = 1;
  msg_wake();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  // The abandoned call is gone: pumping now must not run it with the sender's data.
  Message message{};
  while (msg_peek(&message, 0, 1)) {
  }
  EXPECT_EQ(g_proc_calls, 0);
  g_quit_flag = 0;
}

TEST_F(MessageQueue, ShutdownReleasesWaitingSenders) {
  std::atomic<intptr_t> result{-1};
  std::thread sender([&result] { result = msg_send(5, WM_USER, 1, 0); });
  std::this_thread::sleep_for(50ms);
  msg_shutdown();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(msg_post(1, WM_USER, 0, 0), 0);
}

// A main thread already asleep in msg_get wakes for each kind of arrival. The main thread
// is the blocked call's own (it calls msg_init first).
intptr_t init_and_get() {
  msg_init();
  Message message{};
  int more = msg_get(&message);
  return more ? intptr_t(message.message) : -1;
}

TEST_F(MessageQueue, AGetAlreadyAsleepWakesForEveryArrival) {
  struct Arrival {
    const char* name;
    void (*arrive)();
    intptr_t expected;
  } arrivals[] = {
      {"post", [] { msg_post(7, WM_USER + 5, 0, 0); }, WM_USER + 5},
      {"wake", [] { msg_wake(); }, intptr_t(WM_NULL)},
      {"quit", [] { msg_post_quit(); }, -1},
      {"shutdown", [] { msg_shutdown(); }, -1},
  };
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.name);
    BlockedCall main_thread(init_and_get);
    ASSERT_TRUE(main_thread.asleep());
    a.arrive();
    intptr_t got = -2;
    EXPECT_TRUE(main_thread.returned(10000, &got));
    EXPECT_EQ(got, a.expected);
    msg_shutdown();  // lets a get that missed the arrival go
  }
}

TEST_F(MessageQueue, ASendRunsInAGetAlreadyAsleep) {
  msg_set_proc(5, doubling_proc);
  g_proc_calls = 0;
  std::thread::id main_id;
  BlockedCall main_thread([&main_id] {
    main_id = std::this_thread::get_id();
    return init_and_get();
  });
  ASSERT_TRUE(main_thread.asleep());
  std::atomic<intptr_t> result{-1};
  std::thread sender([&result] {
    result = msg_send(5, 1000, 21, 4);
    msg_post(7, WM_USER + 6, 0, 0);
  });
  intptr_t got = -2;
  EXPECT_TRUE(main_thread.returned(10000, &got));
  EXPECT_EQ(got, WM_USER + 6);  // the sent call ran inside msg_get and was not returned
  msg_shutdown();                // lets a sender that was never answered go
  sender.join();
  EXPECT_EQ(result.load(), 5 + 1000 + 42 + 4);
  EXPECT_EQ(g_proc_thread, main_id);
}

// A sender already asleep waiting for the main thread gives up on a quit or a shutdown.
TEST_F(MessageQueue, ASenderAlreadyAsleepIsReleased) {
  for (int by_shutdown : {0, 1}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "quit check");
    msg_init();
    msg_set_proc(5, doubling_proc);
    g_proc_calls = 0;
    g_quit_flag = 0;
    msg_set_quit_check(quit_flag);
    BlockedCall sender([] { return msg_send(5, WM_USER, 1, 0); });
    ASSERT_TRUE(sender.asleep());
    if (by_shutdown) {
      msg_shutdown();
    } else {
      g_quit_flag = 1;
      msg_wake();
    }
    intptr_t got = -1;
    EXPECT_TRUE(sender.returned(10000, &got));
    EXPECT_EQ(got, 0);
    Message message{};
    while (msg_peek(&message, 0, 1)) {
    }
    EXPECT_EQ(g_proc_calls, 0);
    msg_shutdown();
    g_quit_flag = 0;
    msg_set_quit_check(nullptr);
  }
}

// Translation of SDL's events into Windows messages.
class MessageTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    msg_init();
    ASSERT_EQ(wnd_init(), 1);
    window_ = wnd_create("test", 320, 200, 0, nullptr);
    ASSERT_NE(window_, 0u);
    ASSERT_EQ(wnd_get_client_rect(window_, &rect_), 1);
    drain();
  }
  void TearDown() override {
    wnd_destroy(window_);
    wnd_quit();
    msg_shutdown();
  }
  void drain() {
    Message message;
    while (msg_peek(&message, 0, 1)) {
    }
  }
  // Pushes one event and returns the one message it became (message 0xFFFF if none).
  Message translate(SDL_Event event) {
    EXPECT_EQ(SDL_PushEvent(&event), 1);
    Message message{0, 0xFFFF, 0, 0};
    if (!msg_peek(&message, 0, 1)) message = Message{0, 0xFFFF, 0, 0};
    Message extra;
    EXPECT_EQ(msg_peek(&extra, 0, 1), 0) << "a second message " << extra.message;
    return message;
  }
  SDL_Event key(uint32_t type, SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod, uint8_t repeat) {
    SDL_Event event{};
    event.key.type = type;
    event.key.windowID = window_;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = sym;
    event.key.keysym.mod = mod;
    return event;
  }
  WindowId window_ = 0;
  WndRect rect_{};
};

TEST_F(MessageTranslation, KeysBecomeKeyMessagesWithWindowsPacking) {
  struct Case {
    uint32_t type;
    SDL_Scancode scancode;
    SDL_Keycode sym;
    uint16_t mod;
    uint8_t repeat;
    uint32_t message;
    uintptr_t vk;
    uint32_t lparam;
  };
  const Case cases[] = {
      {SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, 0, 0, WM_KEYDOWN, VK_RETURN, 0x001C0001},
      {SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, 0, 1, WM_KEYDOWN, VK_RETURN, 0x401C0001},
      {SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN, 0, 0, WM_KEYUP, VK_RETURN, 0xC01C0001},
      {SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, 0, 0, WM_KEYDOWN, VK_RETURN, 0x011C0001},
      {SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, 0, 0, WM_KEYDOWN, VK_ESCAPE, 0x00010001},
      {SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE, 0, 0, WM_KEYDOWN, VK_SPACE, 0x00390001},
      {SDL_KEYDOWN, SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, KMOD_RSHIFT, 0, WM_KEYDOWN, VK_SHIFT, 0x00360001},
      {SDL_KEYDOWN, SDL_SCANCODE_RCTRL, SDLK_RCTRL, KMOD_RCTRL, 0, WM_KEYDOWN, VK_CONTROL, 0x011D0001},
      {SDL_KEYDOWN, SDL_SCANCODE_TAB, SDLK_TAB, 0, 0, WM_KEYDOWN, VK_TAB, 0x000F0001},
      {SDL_KEYDOWN, SDL_SCANCODE_LEFT, SDLK_LEFT, 0, 0, WM_KEYDOWN, VK_LEFT, 0x014B0001},
      {SDL_KEYDOWN, SDL_SCANCODE_PAGEUP, SDLK_PAGEUP, 0, 0, WM_KEYDOWN, VK_PRIOR, 0x01490001},
      {SDL_KEYDOWN, SDL_SCANCODE_END, SDLK_END, 0, 0, WM_KEYDOWN, VK_END, 0x014F0001},
      {SDL_KEYDOWN, SDL_SCANCODE_F1, SDLK_F1, 0, 0, WM_KEYDOWN, VK_F1, 0x003B0001},
      {SDL_KEYDOWN, SDL_SCANCODE_F12, SDLK_F12, 0, 0, WM_KEYDOWN, VK_F12, 0x00580001},
      {SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0, 0, WM_KEYDOWN, 'A', 0x001E0001},
      // The letter follows the layout: the key at Q's place typing 'a' is 'A'.
      {SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a, 0, 0, WM_KEYDOWN, 'A', 0x00100001},
      {SDL_KEYUP, SDL_SCANCODE_Z, SDLK_z, 0, 0, WM_KEYUP, 'Z', 0xC02C0001},
      {SDL_KEYDOWN, SDL_SCANCODE_7, SDLK_7, 0, 0, WM_KEYDOWN, '7', 0x00080001},
      // Alt, Alt combinations and F10 are system keys; Ctrl+Alt is not.
      {SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT, 0, WM_SYSKEYDOWN, VK_MENU, 0x20380001},
      {SDL_KEYDOWN, SDL_SCANCODE_X, SDLK_x, KMOD_LALT, 0, WM_SYSKEYDOWN, 'X', 0x202D0001},
      {SDL_KEYUP, SDL_SCANCODE_X, SDLK_x, KMOD_LALT, 0, WM_SYSKEYUP, 'X', 0xE02D0001},
      {SDL_KEYDOWN, SDL_SCANCODE_F10, SDLK_F10, 0, 0, WM_SYSKEYDOWN, VK_F10, 0x00440001},
      {SDL_KEYDOWN, SDL_SCANCODE_X, SDLK_x, KMOD_LALT | KMOD_LCTRL, 0, WM_KEYDOWN, 'X', 0x202D0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scancode " << c.scancode << " type " << c.type);
    Message message = translate(key(c.type, c.scancode, c.sym, c.mod, c.repeat));
    EXPECT_EQ(message.window, window_);
    EXPECT_EQ(message.message, c.message);
    EXPECT_EQ(message.wparam, c.vk);
    EXPECT_EQ(static_cast<uint32_t>(message.lparam), c.lparam);
  }
  // A key without a Windows counterpart gives nothing.
  EXPECT_EQ(translate(key(SDL_KEYDOWN, SDL_SCANCODE_AUDIONEXT, SDLK_AUDIONEXT, 0, 0)).message, 0xFFFFu);
}

TEST_F(MessageTranslation, MouseMessagesCarryClientPointAndButtons) {
  SDL_Event move{};
  move.motion.type = SDL_MOUSEMOTION;
  move.motion.windowID = window_;
  move.motion.state = SDL_BUTTON_LMASK;
  move.motion.x = -5;
  move.motion.y = 300;
  // The cursor shape is asked first, for the client area.
  ASSERT_EQ(SDL_PushEvent(&move), 1);
  Message shape{0, 0xFFFF, 0, 0};
  ASSERT_EQ(msg_peek(&shape, 0, 1), 1);
  EXPECT_EQ(shape.message, WM_SETCURSOR);
  EXPECT_EQ(shape.window, window_);
  EXPECT_EQ(shape.lparam & 0xFFFF, HTCLIENT);
  Message message{0, 0xFFFF, 0, 0};
  ASSERT_EQ(msg_peek(&message, 0, 1), 1);
  EXPECT_EQ(message.message, WM_MOUSEMOVE);
  EXPECT_EQ(message.wparam, MK_LBUTTON);
  EXPECT_EQ(message.lparam, 0x012CFFFB);
  EXPECT_EQ(msg_x_lparam(message.lparam), -5);
  EXPECT_EQ(msg_y_lparam(message.lparam), 300);

  auto button = [this](uint32_t type, uint8_t which, int x, int y) {
    SDL_Event event{};
    event.button.type = type;
    event.button.windowID = window_;
    event.button.button = which;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.x = x;
    event.button.y = y;
    return translate(event);
  };
  // The motion said the left button is down; the right press adds to it.
  message = button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 100, 200);
  EXPECT_EQ(message.message, WM_RBUTTONDOWN);
  EXPECT_EQ(message.wparam, MK_LBUTTON | MK_RBUTTON);
  EXPECT_EQ(message.lparam, msg_make_lparam(100, 200));
  message = button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 101, 201);
  EXPECT_EQ(message.message, WM_LBUTTONUP);
  EXPECT_EQ(message.wparam, MK_RBUTTON);
  message = button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 101, 201);
  EXPECT_EQ(message.message, WM_RBUTTONUP);
  EXPECT_EQ(message.wparam, 0u);
  message = button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 2);
  EXPECT_EQ(message.message, WM_LBUTTONDOWN);
  EXPECT_EQ(message.wparam, MK_LBUTTON);
  message = button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 1, 2);
  EXPECT_EQ(message.message, WM_MBUTTONDOWN);
  EXPECT_EQ(message.wparam, MK_LBUTTON | MK_MBUTTON);
}

TEST_F(MessageTranslation, WheelGivesSignedDeltaAndDesktopPoint) {
  struct Case {
    int y;
    uint32_t direction;
    int delta;
  };
  const Case cases[] = {{1, SDL_MOUSEWHEEL_NORMAL, 120},
                        {-1, SDL_MOUSEWHEEL_NORMAL, -120},
                        {2, SDL_MOUSEWHEEL_NORMAL, 240},
                        {1, SDL_MOUSEWHEEL_FLIPPED, -120}};
  for (const Case& c : cases) {
    SDL_Event event{};
    event.wheel.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = window_;
    event.wheel.y = c.y;
    event.wheel.direction = c.direction;
    event.wheel.mouseX = 10;
    event.wheel.mouseY = 20;
    Message message = translate(event);
    EXPECT_EQ(message.message, WM_MOUSEWHEEL);
    EXPECT_EQ(msg_wheel_delta(message.wparam), c.delta);
    // Read as a signed 32-bit value, up is positive and down negative.
    EXPECT_EQ(static_cast<int32_t>(message.wparam) > 0, c.delta > 0);
    EXPECT_EQ(message.lparam, msg_make_lparam(rect_.x + 10, rect_.y + 20));
  }
  SDL_Event sideways{};
  sideways.wheel.type = SDL_MOUSEWHEEL;
  sideways.wheel.windowID = window_;
  sideways.wheel.x = 1;
  EXPECT_EQ(translate(sideways).message, 0xFFFFu);
}

TEST_F(MessageTranslation, WindowEvents) {
  auto window_event = [this](uint8_t what) {
    SDL_Event event{};
    event.window.type = SDL_WINDOWEVENT;
    event.window.windowID = window_;
    event.window.event = what;
    return event;
  };
  Message message = translate(window_event(SDL_WINDOWEVENT_CLOSE));
  EXPECT_EQ(message.message, WM_CLOSE);
  EXPECT_EQ(message.window, window_);
  message = translate(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
  EXPECT_EQ(message.message, WM_ACTIVATE);
  EXPECT_EQ(message.wparam, WA_ACTIVE);
  message = translate(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
  EXPECT_EQ(message.wparam, WA_INACTIVE);
  message = translate(window_event(SDL_WINDOWEVENT_SIZE_CHANGED));
  EXPECT_EQ(message.message, WM_SIZE);
  EXPECT_EQ(message.lparam, msg_make_lparam(320, 200));
  // Two exposes before the main thread looks give one paint.
  SDL_Event expose = window_event(SDL_WINDOWEVENT_EXPOSED);
  SDL_PushEvent(&expose);
  message = translate(expose);
  EXPECT_EQ(message.message, WM_PAINT);
}

// The main thread already asleep in its wait for SDL events wakes for a post and for a wake
// from another thread. The other thread acts only once the main thread sleeps; should its
// act not wake it, a key press does, which fails the test instead of hanging it.
TEST_F(MessageTranslation, AnEventWaitAlreadyAsleepWakesForPostsAndWakes) {
  const int main_tid = int(syscall(SYS_gettid));
  struct Row {
    const char* name;
    void (*act)();
    WindowId window;
    uint32_t message;
  } rows[] = {
      {"post", [] { msg_post(9, WM_USER + 1, 0, 0); }, 9, WM_USER + 1},
      {"wake", [] { msg_wake(); }, 0, WM_NULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drain();
    std::atomic<int> returned{0}, acted{0};
    std::thread other([&] {
      if (threads_asleep({main_tid}, 10000)) {
        row.act();
        acted = 1;
      }
      for (int i = 0; i < 10000 && !returned.load(); ++i) std::this_thread::sleep_for(1ms);
      if (!returned.load()) {
        SDL_Event press = key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0, 0);
        SDL_PushEvent(&press);
      }
    });
    Message message{};
    ASSERT_EQ(msg_get(&message), 1);
    returned = 1;
    other.join();
    EXPECT_EQ(acted.load(), 1);
    EXPECT_EQ(message.window, row.window);
    EXPECT_EQ(message.message, row.message);
  }
}

TEST_F(MessageTranslation, PostFromAnotherThreadWakesTheEventWait) {
  std::thread poster([] {
    std::this_thread::sleep_for(50ms);
    msg_post(9, WM_USER + 1, 0, 0);
  });
  Message message{};
  ASSERT_EQ(msg_get(&message), 1);
  poster.join();
  EXPECT_EQ(message.window, 9u);
  EXPECT_EQ(message.message, WM_USER + 1);
}

}  // namespace
