#include "platform/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xserver.h"

namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    msg_init();
    ASSERT_EQ(wnd_init(), 1);
  }
  void TearDown() override {
    wnd_quit();
    msg_shutdown();
  }
};

std::vector<uint32_t> g_seen;

intptr_t recording_proc(WindowId, uint32_t message, uintptr_t, intptr_t) {
  g_seen.push_back(message);
  return 0;
}

intptr_t refusing_proc(WindowId, uint32_t message, uintptr_t, intptr_t) {
  return message == WM_CREATE ? -1 : 0;
}

TEST_F(Window, CreateAndDestroyCallTheProcedure) {
  g_seen.clear();
  WindowId window = wnd_create("\x83\x65\x83\x58\x83\x67", 200, 100, WND_HIDDEN, recording_proc);
  ASSERT_NE(window, 0u);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], WM_CREATE);
  EXPECT_EQ(msg_get_proc(window), recording_proc);
  EXPECT_EQ(wnd_is_shown(window), 0);
  EXPECT_EQ(wnd_show(window, 1), 1);
  EXPECT_EQ(wnd_is_shown(window), 1);

  // The default procedure's WM_CLOSE destroys the window, with WM_DESTROY first.
  EXPECT_EQ(msg_default(window, WM_CLOSE, 0, 0), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1], WM_DESTROY);
  EXPECT_EQ(wnd_exists(window), 0);
  EXPECT_EQ(msg_get_proc(window), nullptr);
  EXPECT_EQ(wnd_destroy(window), 0);

  EXPECT_EQ(wnd_create("refused", 200, 100, WND_HIDDEN, refusing_proc), 0u);
}

TEST_F(Window, ExclusiveFullScreenNeedsTheExactMode) {
  WindowId window = wnd_create("t", 1024, 576, 0, nullptr);
  ASSERT_NE(window, 0u);
  int width = 0, height = 0;
  ASSERT_EQ(wnd_display_size(window, &width, &height), 1);
  EXPECT_EQ(wnd_display_has_mode(width, height), 1);
  EXPECT_EQ(wnd_display_has_mode(width + 1, height), 0);
  EXPECT_EQ(wnd_set_fullscreen(window, WND_FULLSCREEN_EXCLUSIVE, width + 1, height), 0);
  EXPECT_EQ(wnd_get_fullscreen(window), WND_WINDOWED);
  EXPECT_EQ(wnd_set_fullscreen(window, WND_FULLSCREEN_EXCLUSIVE, width, height), 1);
  EXPECT_EQ(wnd_get_fullscreen(window), WND_FULLSCREEN_EXCLUSIVE);
  EXPECT_EQ(wnd_set_fullscreen(window, WND_WINDOWED, 0, 0), 1);
  EXPECT_EQ(wnd_get_fullscreen(window), WND_WINDOWED);
  wnd_destroy(window);
}

TEST_F(Window, CursorPositionIsInClientCoordinates) {
  WindowId window = wnd_create("t", 300, 200, 0, nullptr);
  ASSERT_NE(window, 0u);
  ASSERT_EQ(wnd_set_position(window, 40, 30), 1);
  ASSERT_EQ(wnd_cursor_set_pos(window, 123, 45), 1);
  int x = -1, y = -1;
  ASSERT_EQ(wnd_cursor_pos(window, &x, &y), 1);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);
  // The window hears of the move: WM_MOUSEMOVE at the client point.
  bool moved = false;
  Message m;
  while (msg_peek(&m, window, 1))
    if (m.message == WM_MOUSEMOVE) moved = msg_x_lparam(m.lparam) == 123 && msg_y_lparam(m.lparam) == 45;
  EXPECT_TRUE(moved);
  wnd_destroy(window);
}

// Runs the test named by `filter` again under xvfb-run with SDL's X11 driver (skipped
// without it); the test passes when that run does.
void run_under_xvfb(const char* filter) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && xvfb-run -a true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no usable xvfb-run";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Leak checks stay with the headless tests: the X libraries keep memory of their own.
  const std::string command = std::string("OSTREVAN_XVFB_CHILD=1 SDL_VIDEODRIVER=x11 ") +
                              "ASAN_OPTIONS=detect_leaks=0 xvfb-run -a '" + self +
                              "' --gtest_filter=" + filter;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// On an X server the pointer moved by the program is where a read finds it at once, before
// the motion event comes back: a script's MoveCursor then CursorPosition reads the new place.
// The test runs itself again under xvfb-run with SDL's X11 driver (skipped without it).
TEST(WindowXvfb, AMovedPointerIsReadBackAtOnce) {
  if (std::getenv("OSTREVAN_XVFB_CHILD")) {
    msg_init();
    ASSERT_EQ(wnd_init(), 1);
    ASSERT_STREQ(wnd_video_driver(), "x11");
    WindowId window = wnd_create("t", 300, 200, 0, nullptr);
    ASSERT_NE(window, 0u);
    ASSERT_EQ(wnd_set_position(window, 40, 30), 1);
    // The first warp's motion is taken in, so the pointer is over the window from then on.
    ASSERT_EQ(wnd_cursor_set_pos(window, 5, 5), 1);
    Message m;
    for (int i = 0; i < 2000 && SDL_GetMouseFocus() == nullptr; i++) {
      while (msg_peek(&m, 0, 1)) {
      }
      SDL_Delay(1);
    }
    ASSERT_NE(SDL_GetMouseFocus(), nullptr);
    const int points[][2] = {{123, 45}, {10, 190}, {299, 0}, {150, 100}};
    for (const auto& p : points) {
      ASSERT_EQ(wnd_cursor_set_pos(window, p[0], p[1]), 1);
      int x = -1, y = -1;
      ASSERT_EQ(wnd_cursor_pos(window, &x, &y), 1);
      EXPECT_EQ(x, p[0]);
      EXPECT_EQ(y, p[1]);
    }
    wnd_destroy(window);
    wnd_quit();
    msg_shutdown();
    return;
  }
  run_under_xvfb("WindowXvfb.AMovedPointerIsReadBackAtOnce");
}

// X reports an error after the request that made it: one about a window destroyed meanwhile
// (SDL wakes the waiting main thread by an event sent to a window, which may be a message
// box just closed) does not end the program, as the X library's own handler would.
TEST(WindowXvfb, ARequestAboutAWindowGoneMeanwhileDoesNotEndTheProgram) {
  if (std::getenv("OSTREVAN_XVFB_CHILD")) {
    msg_init();
    ASSERT_EQ(wnd_init(), 1);
    ASSERT_STREQ(wnd_video_driver(), "x11");
    WindowId window = wnd_create("t", 64, 48, 0, nullptr);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(x_send_to_gone_window());
    // Still here, and the video goes on.
    Message m;
    while (msg_peek(&m, 0, 1)) {
    }
    wnd_destroy(window);
    wnd_quit();
    msg_shutdown();
    return;
  }
  run_under_xvfb("WindowXvfb.ARequestAboutAWindowGoneMeanwhileDoesNotEndTheProgram");
}

// A frame with a row pitch wider than the picture and an alpha byte that must not show.
std::vector<uint32_t> make_frame(int width, int height, int pitch_pixels, uint32_t salt) {
  std::vector<uint32_t> frame(static_cast<size_t>(pitch_pixels) * height, 0xDEADBEEF);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = ((x * 37 + salt) & 0xFF) << 16 | ((y * 59 + salt) & 0xFF) << 8 | ((x ^ y) & 0xFF);
      frame[static_cast<size_t>(y) * pitch_pixels + x] = ((x + y) & 1 ? 0x00000000u : 0x7F000000u) | rgb;
    }
  }
  return frame;
}

class PresenterTest : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    window_ = wnd_create("t", 128, 96, 0, nullptr);
    ASSERT_NE(window_, 0u);
    presenter_ = presenter_create(window_, kWidth, kHeight);
    ASSERT_NE(presenter_, nullptr);
  }
  void TearDown() override {
    presenter_destroy(presenter_);
    wnd_destroy(window_);
    Window::TearDown();
  }
  std::vector<uint32_t> read_all() {
    std::vector<uint32_t> pixels(128 * 96);
    WndRect all{0, 0, 128, 96};
    EXPECT_EQ(presenter_read(presenter_, &all, pixels.data(), 128 * 4), 1);
    return pixels;
  }
  static constexpr int kWidth = 64, kHeight = 48, kPitch = 80;
  WindowId window_ = 0;
  Presenter* presenter_ = nullptr;
};

TEST_F(PresenterTest, UploadsOnlyTheDirtyRectangleAndDrawsOneToOne) {
  std::vector<uint32_t> first = make_frame(kWidth, kHeight, kPitch, 0);
  std::vector<uint32_t> second = make_frame(kWidth, kHeight, kPitch, 101);
  ASSERT_EQ(presenter_upload(presenter_, first.data(), kPitch * 4, -10, -10, 1000, 1000), 1);
  // Only 10..30 x 5..20 of the second frame goes up.
  ASSERT_EQ(presenter_upload(presenter_, second.data(), kPitch * 4, 10, 5, 30, 20), 1);
  ASSERT_EQ(presenter_clear(presenter_), 1);
  WndRect destination{0, 0, kWidth, kHeight};
  ASSERT_EQ(presenter_draw(presenter_, &destination, PRESENT_LINEAR), 1);
  std::vector<uint32_t> shown = read_all();
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 128; ++x) {
      uint32_t expected = 0xFF000000u;
      if (x < kWidth && y < kHeight) {
        const bool dirty = x >= 10 && x < 30 && y >= 5 && y < 20;
        expected = 0xFF000000u | ((dirty ? second : first)[static_cast<size_t>(y) * kPitch + x] & 0xFFFFFFu);
      }
      ASSERT_EQ(shown[static_cast<size_t>(y) * 128 + x], expected) << x << "," << y;
    }
  }
  EXPECT_EQ(presenter_present(presenter_), 1);
  EXPECT_EQ(presenter_lost(presenter_), 0);
}

TEST_F(PresenterTest, ScalesIntoTheDestination) {
  std::vector<uint32_t> frame = make_frame(kWidth, kHeight, kPitch, 7);
  ASSERT_EQ(presenter_upload(presenter_, frame.data(), kPitch * 4, 0, 0, kWidth, kHeight), 1);
  presenter_clear(presenter_);
  WndRect doubled{0, 0, 128, 96};
  ASSERT_EQ(presenter_draw(presenter_, &doubled, PRESENT_NEAREST), 1);
  std::vector<uint32_t> shown = read_all();
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 128; ++x) {
      uint32_t expected = 0xFF000000u | (frame[static_cast<size_t>(y / 2) * kPitch + x / 2] & 0xFFFFFFu);
      ASSERT_EQ(shown[static_cast<size_t>(y) * 128 + x], expected) << x << "," << y;
    }
  }
  // Linear filtering blends neighbours: a black and white frame gets greys.
  std::vector<uint32_t> stripes(static_cast<size_t>(kPitch) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) stripes[static_cast<size_t>(y) * kPitch + x] = (x & 1) ? 0xFFFFFFu : 0;
  }
  presenter_upload(presenter_, stripes.data(), kPitch * 4, 0, 0, kWidth, kHeight);
  presenter_clear(presenter_);
  ASSERT_EQ(presenter_draw(presenter_, &doubled, PRESENT_LINEAR), 1);
  shown = read_all();
  int greys = 0;
  for (uint32_t pixel : shown) {
    uint32_t red = (pixel >> 16) & 0xFF;
    if (red > 0x10 && red < 0xF0) ++greys;
  }
  EXPECT_GT(greys, 128 * 96 / 4);
}

// Frames handed over by another thread reach the screen only through the main thread's
// message look, joined into one upload that keeps what lies between their rectangles.
TEST_F(PresenterTest, AnotherThreadHandsItsFramesToTheMainThread) {
  std::vector<uint32_t> first = make_frame(kWidth, kHeight, kPitch, 3);
  std::vector<uint32_t> second = make_frame(kWidth, kHeight, kPitch, 211);
  const WndRect destination{0, 0, kWidth, kHeight};
  PresentJob whole{first.data(), kPitch * 4, 0, 0, kWidth, kHeight, destination, PRESENT_NEAREST};
  ASSERT_EQ(presenter_show(presenter_, &whole), 1);  // the main thread shows at once
  std::thread drawer([&] {
    PresentJob left{second.data(), kPitch * 4, 0, 0, 8, 8, destination, PRESENT_NEAREST};
    PresentJob right{second.data(), kPitch * 4, 40, 30, 64, 48, destination, PRESENT_NEAREST};
    EXPECT_EQ(presenter_show(presenter_, &left), 1);
    EXPECT_EQ(presenter_show(presenter_, &right), 1);
  });
  drawer.join();
  auto expected = [&](int x, int y) {
    const bool from_second = (x < 8 && y < 8) || (x >= 40 && y >= 30);
    const std::vector<uint32_t>& f = from_second ? second : first;
    return 0xFF000000u | (f[size_t(y) * kPitch + size_t(x)] & 0xFFFFFFu);
  };
  std::vector<uint32_t> shown = read_all();
  // Nothing handed over is drawn before the main thread looks.
  EXPECT_EQ(shown[size_t(47) * 128 + 63], 0xFF000000u | (first[47 * kPitch + 63] & 0xFFFFFFu));
  Message message;
  EXPECT_EQ(msg_peek(&message, 0, 1), 0);  // the look serves the frames
  shown = read_all();
  int wrong = 0;
  for (int y = 0; y < kHeight && wrong < 5; y++)
    for (int x = 0; x < kWidth && wrong < 5; x++)
      if (shown[size_t(y) * 128 + size_t(x)] != expected(x, y)) {
        ADD_FAILURE() << x << "," << y << ": " << std::hex << shown[size_t(y) * 128 + size_t(x)];
        wrong++;
      }
}

// A drawer thread composes into its own frame and hands each change over while the main
// thread keeps looking at its messages (as the render thread and the message pump do): the
// picture in the end is the drawer's last frame, every rectangle of it.
TEST_F(PresenterTest, FramesHandedOverWhileTheMainThreadPumpsEndAsTheLastFrame) {
  std::vector<uint32_t> frame = make_frame(kWidth, kHeight, kPitch, 0);
  const WndRect destination{0, 0, kWidth, kHeight};
  PresentJob whole{frame.data(), kPitch * 4, 0, 0, kWidth, kHeight, destination, PRESENT_NEAREST};
  ASSERT_EQ(presenter_show(presenter_, &whole), 1);
  std::atomic<bool> done{false};
  std::thread drawer([&] {
    for (int i = 1; i <= 300; i++) {
      // A band of rows changes in each frame.
      const int top = (i * 7) % kHeight, bottom = top + 1 + i % 9 > kHeight ? kHeight : top + 1 + i % 9;
      const std::vector<uint32_t> next = make_frame(kWidth, kHeight, kPitch, uint32_t(i));
      for (int y = top; y < bottom; y++)
        for (int x = 0; x < kWidth; x++) frame[size_t(y) * kPitch + size_t(x)] = next[size_t(y) * kPitch + size_t(x)];
      PresentJob job{frame.data(), kPitch * 4, 0, top, kWidth, bottom, destination, PRESENT_NEAREST};
      EXPECT_EQ(presenter_show(presenter_, &job), 1);
    }
    done.store(true);
    msg_wake();
  });
  Message message;
  while (!done.load()) {
    // msg_get sleeps until the drawer hands a frame over (served, not returned) or wakes it.
    if (msg_get(&message) == 0) break;
  }
  drawer.join();
  msg_peek(&message, 0, 1);
  std::vector<uint32_t> shown = read_all();
  int wrong = 0;
  for (int y = 0; y < kHeight && wrong < 5; y++)
    for (int x = 0; x < kWidth && wrong < 5; x++) {
      const uint32_t want = 0xFF000000u | (frame[size_t(y) * kPitch + size_t(x)] & 0xFFFFFFu);
      if (shown[size_t(y) * 128 + size_t(x)] != want) {
        ADD_FAILURE() << x << "," << y << ": " << std::hex << shown[size_t(y) * 128 + size_t(x)];
        wrong++;
      }
    }
}

// A frame is lent to the main thread only while nothing can hold it up: here a call sent to
// the main thread waits for a lock that the presenting thread holds (as a window procedure
// waits for the scene lock the render thread holds while it presents). The present must
// return without the main thread, and the frame still reaches the screen.
struct LockedCall {
  std::mutex scene;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
};

TEST_F(PresenterTest, AnotherThreadPresentsWhileASentCallWaitsForItsLock) {
  const std::vector<uint32_t> frame = make_frame(kWidth, kHeight, kPitch, 77);
  const WndRect destination{0, 0, kWidth, kHeight};
  LockedCall call;
  std::atomic<bool> done{false};
  std::thread drawer([&] {
    std::unique_lock<std::mutex> scene(call.scene);
    std::thread sender([&] {
      msg_call(
          [](void* data) {
            LockedCall* c = static_cast<LockedCall*>(data);
            {
              std::lock_guard<std::mutex> lock(c->mutex);
              c->started = true;
            }
            c->changed.notify_all();
            std::lock_guard<std::mutex> scene_lock(c->scene);
          },
          &call);
    });
    {
      std::unique_lock<std::mutex> lock(call.mutex);
      call.changed.wait(lock, [&] { return call.started; });
    }
    PresentJob whole{frame.data(), kPitch * 4, 0, 0, kWidth, kHeight, destination, PRESENT_NEAREST};
    EXPECT_EQ(presenter_show(presenter_, &whole), 1);
    scene.unlock();
    sender.join();
    done.store(true);
    msg_wake();
  });
  Message message;
  while (!done.load())
    if (msg_get(&message) == 0) break;
  drawer.join();
  msg_peek(&message, 0, 1);
  const std::vector<uint32_t> shown = read_all();
  int wrong = 0;
  for (int y = 0; y < kHeight && wrong < 5; y++)
    for (int x = 0; x < kWidth && wrong < 5; x++) {
      const uint32_t want = 0xFF000000u | (frame[size_t(y) * kPitch + size_t(x)] & 0xFFFFFFu);
      if (shown[size_t(y) * 128 + size_t(x)] != want) {
        ADD_FAILURE() << x << "," << y << ": " << std::hex << shown[size_t(y) * 128 + size_t(x)];
        wrong++;
      }
    }
}

// A frame lent to the main thread in its message wait that the main thread does not take
// within the lending thread's patience (here it is held up joining that thread) is taken
// back and handed over as a copy: the present returns, the caller may reuse its pixels,
// and when the wait ends the screen shows the frame as it was presented.
TEST_F(PresenterTest, ALentFrameNotTakenInTimeIsShownAsACopy) {
  const std::vector<uint32_t> first = make_frame(kWidth, kHeight, kPitch, 5);
  std::vector<uint32_t> second = make_frame(kWidth, kHeight, kPitch, 149);
  const std::vector<uint32_t> presented = second;
  const WndRect destination{0, 0, kWidth, kHeight};
  PresentJob whole{first.data(), kPitch * 4, 0, 0, kWidth, kHeight, destination, PRESENT_NEAREST};
  ASSERT_EQ(presenter_show(presenter_, &whole), 1);
  presenter_main_waiting(1);
  std::thread drawer([&] {
    PresentJob job{second.data(), kPitch * 4, 0, 0, kWidth, kHeight, destination, PRESENT_NEAREST};
    EXPECT_EQ(presenter_show(presenter_, &job), 1);
    // The caller's frame is its own again: a change after the present must not show.
    std::fill(second.begin(), second.end(), 0x00123456u);
  });
  drawer.join();
  presenter_main_waiting(0);
  const std::vector<uint32_t> shown = read_all();
  int wrong = 0;
  for (int y = 0; y < kHeight && wrong < 5; y++)
    for (int x = 0; x < kWidth && wrong < 5; x++) {
      const uint32_t want = 0xFF000000u | (presented[size_t(y) * kPitch + size_t(x)] & 0xFFFFFFu);
      if (shown[size_t(y) * 128 + size_t(x)] != want) {
        ADD_FAILURE() << x << "," << y << ": " << std::hex << shown[size_t(y) * 128 + size_t(x)];
        wrong++;
      }
    }
}

TEST_F(PresenterTest, ReportsALostDeviceAndRecovers) {
  for (uint32_t type : {static_cast<uint32_t>(SDL_RENDER_TARGETS_RESET), static_cast<uint32_t>(SDL_RENDER_DEVICE_RESET)}) {
    SDL_Event event{};
    event.type = type;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    EXPECT_EQ(presenter_lost(presenter_), 1);
    ASSERT_EQ(presenter_recover(presenter_), 1);
    EXPECT_EQ(presenter_lost(presenter_), 0);
    // After the recovery the whole frame goes up again and shows.
    std::vector<uint32_t> frame = make_frame(kWidth, kHeight, kPitch, type & 0xFF);
    ASSERT_EQ(presenter_upload(presenter_, frame.data(), kPitch * 4, 0, 0, kWidth, kHeight), 1);
    presenter_clear(presenter_);
    const WndRect destination{0, 0, kWidth, kHeight};
    ASSERT_EQ(presenter_draw(presenter_, &destination, PRESENT_NEAREST), 1);
    uint32_t seen = 0;
    const WndRect middle{20, 10, 1, 1};
    ASSERT_EQ(presenter_read(presenter_, &middle, &seen, 4), 1);
    EXPECT_EQ(seen, 0xFF000000u | (frame[static_cast<size_t>(10) * kPitch + 20] & 0xFFFFFFu));
  }
}

TEST_F(PresenterTest, RefusesBadInput) {
  std::vector<uint32_t> frame(16);
  EXPECT_EQ(presenter_upload(presenter_, nullptr, kPitch * 4, 0, 0, 1, 1), 0);
  // A pitch shorter than the rows it must cover.
  EXPECT_EQ(presenter_upload(presenter_, frame.data(), 8, 0, 0, 4, 2), 0);
  // An empty rectangle uploads nothing and is not an error.
  EXPECT_EQ(presenter_upload(presenter_, frame.data(), 16, 5, 5, 5, 9), 1);
  EXPECT_EQ(presenter_create(window_, 8, 8), nullptr);  // the window has its presenter
  EXPECT_EQ(presenter_create(0, 8, 8), nullptr);
}

}  // namespace
