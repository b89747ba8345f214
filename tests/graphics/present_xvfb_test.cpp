// The real window on an X server: a known picture drawn into the frame is found in a
// screenshot of the screen, in the window, in full screen and back in the window. The frame
// is presented by another thread, as the render thread does, and reaches the screen through
// the main thread's message look. The test
// runs itself again under xvfb-run with SDL's X11 driver; without xvfb-run or xwd it is
// skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "core/window.h"
#include "graphics/display.h"
#include "graphics/present.h"
#include "platform/message.h"
#include "platform/window.h"

namespace {

constexpr const char* CHILD_ENV = "OSTREVAN_XVFB_CHILD";

// A 4 x 4 grid of blocks of distinct colours; the alpha byte varies and must not show.
uint32_t block_colour(int bx, int by) {
  const uint32_t rgb = (uint32_t(40 + bx * 60) << 16) | (uint32_t(30 + by * 65) << 8) |
                       uint32_t(200 - (bx + by) * 20);
  return rgb | (uint32_t(bx * 64 + by) << 24);
}
uint32_t frame_colour(int x, int y) { return block_colour(x / 256, y / 144); }

struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// The root window through xwd (ZPixmap, 3 or 4 bytes a pixel).
bool take_screenshot(Screenshot* shot) {
  FILE* pipe = popen("xwd -root -silent", "r");
  if (!pipe) return false;
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) data.insert(data.end(), buffer, buffer + n);
  if (pclose(pipe) != 0 || data.size() < 100) return false;
  const uint32_t header = be32(data, 0), format = be32(data, 8), width = be32(data, 16),
                 height = be32(data, 20), byte_order = be32(data, 28), bpp = be32(data, 44),
                 line = be32(data, 48), red = be32(data, 56), green = be32(data, 60),
                 blue = be32(data, 64), colours = be32(data, 76);
  const uint32_t stride = bpp / 8;
  if (format != 2 || (stride != 3 && stride != 4) || width > 8192 || height > 8192 ||
      line < width * stride || red != 0xFF0000 || green != 0xFF00 || blue != 0xFF)
    return false;
  const size_t start = size_t(header) + size_t(colours) * 12;
  if (data.size() < start + size_t(line) * height) return false;
  shot->width = int(width);
  shot->height = int(height);
  shot->pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      const uint8_t* p = &data[start + size_t(y) * line + x * stride];
      const uint8_t* q = p + stride - 3;  // most significant first: skip the unused byte
      uint32_t v = byte_order == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                   : uint32_t(q[2]) | uint32_t(q[1]) << 8 | uint32_t(q[0]) << 16;
      shot->pixels[size_t(y) * width + x] = v;
    }
  }
  return true;
}

void pump_and_present() {
  for (int i = 0; i < 10; i++) {
    Message m;
    while (msg_peek(&m, 0, 1)) msg_dispatch(&m);
    int w, h;
    uint32_t* px;
    DirtyRect* dirty;
    display_lock_frame(&w, &h, &px, &dirty);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) px[y * (FRAME_PITCH / 4) + x] = frame_colour(x, y);
    display_unlock_frame();
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    g_display.frame_touched = 1;
    std::thread drawer(display_present);
    drawer.join();
    while (msg_peek(&m, 0, 1)) msg_dispatch(&m);
    usleep(20000);
  }
}

// Where the picture is on the screen: the client area's place plus the picture's place in it.
void picture_on_screen(int* x, int* y, int* w, int* h) {
  WndRect client{};
  ASSERT_EQ(wnd_get_client_rect(g_window.main, &client), 1);
  *x = client.x + g_window.picture[0];
  *y = client.y + g_window.picture[1];
  *w = g_window.picture[2];
  *h = g_window.picture[3];
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int k = 0; k < 24; k += 8)
    if (std::abs(int((a >> k) & 255) - int((b >> k) & 255)) > tolerance) return false;
  return true;
}

// Every pixel of the 1:1 window picture, or the middle of every block of a scaled one; the
// filtered paths may darken a flat area by a few steps (their weights sum to 255, and
// each product is rounded down).
// The CPU-scaled nearest path: the picture on screen is the viewport buffer, pixel for pixel.
void expect_viewport_buffer(const char* what) {
  Screenshot shot;
  ASSERT_TRUE(take_screenshot(&shot)) << what;
  int px, py, pw, ph;
  picture_on_screen(&px, &py, &pw, &ph);
  const FrameBuffer* fb = g_display.window_fb;
  ASSERT_NE(fb, nullptr);
  ASSERT_LE(pw, fb->width);
  ASSERT_LE(ph, fb->height);
  ASSERT_LE(px + pw, shot.width);
  ASSERT_LE(py + ph, shot.height);
  int wrong = 0;
  for (int y = 0; y < ph && wrong < 5; y++)
    for (int x = 0; x < pw && wrong < 5; x++) {
      const uint32_t want = reinterpret_cast<const uint32_t*>(fb->rows[y])[x] & 0xFFFFFF;
      if (shot.at(px + x, py + y) != want) {
        ADD_FAILURE() << what << " at " << x << "," << y << ": " << std::hex << shot.at(px + x, py + y)
                      << " want " << want;
        wrong++;
      }
    }
}

void expect_picture(const char* what, bool exact, int tolerance = 0) {
  pump_and_present();
  Screenshot shot;
  ASSERT_TRUE(take_screenshot(&shot)) << what;
  int px, py, pw, ph;
  picture_on_screen(&px, &py, &pw, &ph);
  ASSERT_GE(px, 0) << what;
  ASSERT_GE(py, 0) << what;
  ASSERT_LE(px + pw, shot.width) << what;
  ASSERT_LE(py + ph, shot.height) << what;
  int wrong = 0;
  if (exact) {
    ASSERT_EQ(pw, 1024);
    ASSERT_EQ(ph, 576);
    for (int y = 0; y < 576 && wrong < 5; y++)
      for (int x = 0; x < 1024 && wrong < 5; x++)
        if (shot.at(px + x, py + y) != (frame_colour(x, y) & 0xFFFFFF)) {
          ADD_FAILURE() << what << " at " << x << "," << y << ": " << std::hex << shot.at(px + x, py + y);
          wrong++;
        }
  } else {
    for (int by = 0; by < 4; by++)
      for (int bx = 0; bx < 4; bx++) {
        const int sx = px + (bx * 256 + 128) * pw / 1024, sy = py + (by * 144 + 72) * ph / 576;
        EXPECT_TRUE(near(shot.at(sx, sy), block_colour(bx, by), tolerance))
            << what << " block " << bx << "," << by << ": " << std::hex << shot.at(sx, sy);
      }
    // Around the picture the screen is black.
    if (py > 0) {
      EXPECT_EQ(shot.at(px + pw / 2, py - 1), 0u) << what;
    }
    if (px > 0) {
      EXPECT_EQ(shot.at(px - 1, py + ph / 2), 0u) << what;
    }
  }
}

void run_on_x_server() {
  g_system.initialised = 1;
  ASSERT_EQ(msg_init(), 1);
  ASSERT_EQ(window_init(), 1);
  ASSERT_STREQ(wnd_video_driver(), "x11");
  ASSERT_EQ(d3d_create(), 1);
  ASSERT_EQ(display_init(), 1);

  expect_picture("window", true);
  const struct {
    int fit, quality, tolerance;
    const char* what;
  } modes[] = {{2, 2, 0, "full screen, nearest"},
               {3, 3, 5, "full screen, filtered"},
               {1, 1, 3, "full screen, GPU"},
               {0, 0, 0, "display mode"}};
  for (const auto& m : modes) {
    g_system.fullscreen_fit = m.fit;
    g_system.display_quality = m.quality;
    ASSERT_EQ(window_enter_fullscreen(), 1);
    expect_picture(m.what, false, m.tolerance);
    if (m.quality == 2 && m.fit == 2) expect_viewport_buffer(m.what);
    ASSERT_EQ(window_leave_fullscreen(), 1);
    expect_picture("window again", true);
  }

  display_shutdown();
  d3d_shutdown();
  window_shutdown();
  msg_shutdown();
}

TEST(PresentXvfb, PictureReachesTheScreenInTheWindowAndInFullScreen) {
  if (std::getenv(CHILD_ENV)) {
    run_on_x_server();
    return;
  }
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xwd >/dev/null 2>&1 && "
                  "xvfb-run -a true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no usable xvfb-run and xwd";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Leak checks stay with the headless tests: the X libraries keep memory of their own.
  const std::string command = std::string(CHILD_ENV) +
                              "=1 SDL_VIDEODRIVER=x11 ASAN_OPTIONS=detect_leaks=0 "
                              "xvfb-run -a -s '-screen 0 1280x1024x24' '" + self +
                              "' --gtest_filter=PresentXvfb.*";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
