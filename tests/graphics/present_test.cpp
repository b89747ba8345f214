/*
 * Checks how the 1024x576 frame reaches the window. ScaledPathTest runs the two CPU scaling paths
 * on a patterned frame and a viewport buffer of chosen size, and compares every output pixel with
 * closed-form nearest and bilinear models built from the same 16.16 fixed-point steps. Pixels
 * outside the expected area must keep a sentinel value. PresentWindowTest brings up the window,
 * the renderer and the display in that order on SDL's headless driver, and takes them down in
 * reverse. It checks the path installed for each full-screen mode, paint and device-reset
 * handling, and the alpha byte in the presented picture.
 */
#include "graphics/present.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace {

// Filler for every viewport pixel, so any pixel a path never wrote still equals it.
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

// Gives neighbouring pixels different values, so a copy from the wrong source column or row
// changes the result.
uint32_t pattern(int x, int y) {
  uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
  return v ^ (v >> 13) ^ (v << 7);
}

// The CPU paths on a frame filled with a pattern and a viewport of the given size, with no
// renderer: their output is the viewport buffer.
class ScaledPathTest : public ::testing::Test {
 protected:
  // Globals are reset first so state left by an earlier test cannot change which pixels are
  // presented.
  void SetUp() override {
    g_display = DisplayState{};
    g_dirty_rect.empty = 1;
    g_window = MainWindow{};
    g_display.frame_fb = framebuffer_create(nullptr, 1024, 576);
    ASSERT_NE(g_display.frame_fb, nullptr);
    g_display.current_fb = g_display.frame_fb;
    for (int y = 0; y < 576; y++)
      for (int x = 0; x < 1024; x++) frame(x, y) = pattern(x, y);
  }
  void TearDown() override {
    framebuffer_free(g_display.frame_fb);
    framebuffer_free(g_display.window_fb);
    g_display = DisplayState{};
    g_window = MainWindow{};
  }
  // Rebuilds the viewport buffer and sets the scale and step fields by hand, as the window code
  // would for this size.
  void use_viewport(int width, int height) {
    framebuffer_free(g_display.window_fb);
    g_display.window_fb = framebuffer_create(nullptr, width, height);
    ASSERT_NE(g_display.window_fb, nullptr);
    uint32_t* px = reinterpret_cast<uint32_t*>(g_display.window_fb->bits);
    // Two rows past the viewport height are filled as well, so a write below the last row shows up
    // in the checks.
    for (int i = 0; i < width * (height + 2); i++) px[i] = UNTOUCHED;
    g_window.viewport[2] = width;
    g_window.viewport[3] = height;
    g_window.scale_x = width / 1024.0;
    g_window.scale_y = height / 576.0;
    // The steps are 16.16 fixed-point source advances: 67108864 is 1024 << 16 and 37748736 is 576
    // << 16. For a width of 1280 the step is 52428, and x = 1279 maps to column 1279 * 52428 >> 16
    // = 1023.
    g_display.step_x = 67108864 / width;
    g_display.step_y = 37748736 / height;
  }
  static uint32_t& frame(int x, int y) {
    return reinterpret_cast<uint32_t*>(g_display.frame_fb->rows[y])[x];
  }
  static uint32_t out(int x, int y) {
    return reinterpret_cast<uint32_t*>(g_display.window_fb->rows[y])[x];
  }
  // Writes the rectangle as left, top, right, bottom with the empty flag cleared, without going
  // through dirty_rect_add.
  static void mark(int left, int top, int right, int bottom) {
    g_dirty_rect = DirtyRect{left, top, right, bottom, 0};
  }
};

// Byte-wise weighted pair with the weights 255 - f and f, each product shifted down.
uint32_t blend_pair(uint32_t a, uint32_t b, uint32_t f) {
  uint32_t r = 0;
  for (int k = 0; k < 32; k += 8) {
    // Each product is shifted down separately and the weights add up to 255, so blending two full
    // bytes gives 254, not 255. With a = 0, b = 255 and f = 128 the byte is 255 * 128 >> 8 = 127.
    uint32_t v = ((((a >> k) & 255) * (255 - f)) >> 8) + ((((b >> k) & 255) * f) >> 8);
    r |= (v > 255 ? 255 : v) << k;
  }
  return r;
}

// The window rectangle the CPU paths fill for a dirty rectangle, from the shrink and the
// scale arithmetic, and the source pixel of every destination pixel in closed form.
struct Area {
  int x0, y0, x1, y1;
};
// Clamps the rectangle to the frame, then moves every edge that is not on the frame border inward
// by one. For {98, 48, 302, 202} at 1280x720 (scale 1.25) it becomes 99..301 by 49..201, so x runs
// 123..376 and y runs 61..251. The rounded variant adds 0.5 to the rows only.
Area expected_area(int left, int top, int right, int bottom, bool rounded) {
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > 1024) right = 1024;
  if (bottom > 576) bottom = 576;
  // A bottom of 575 or more and a right of 1023 or more are left alone, so an area that reaches
  // the frame edge is not cut short.
  if (top > 0) top++;
  if (left > 0) left++;
  if (bottom < 575) bottom--;
  if (right < 1023) right--;
  double r = rounded ? 0.5 : 0;
  Area a{int(left * g_window.scale_x), int(top * g_window.scale_y + r),
         int(right * g_window.scale_x), int(bottom * g_window.scale_y + r)};
  // The far edges are capped at the viewport, since scaling the edge 1024 can land on or past the
  // viewport width.
  if (a.x1 > g_window.viewport[2]) a.x1 = g_window.viewport[2];
  if (a.y1 > g_window.viewport[3]) a.y1 = g_window.viewport[3];
  return a;
}

uint32_t expected_nearest(int x, int y) {
  // The products stay within 32 bits for every tested size. At 2048 wide the step is 32768, and
  // 2047 * 32768 is 67076096.
  uint32_t col = uint32_t(x) * uint32_t(g_display.step_x);
  uint32_t row = uint32_t(y) * uint32_t(g_display.step_y);
  return reinterpret_cast<uint32_t*>(g_display.frame_fb->rows[row >> 16])[col >> 16];
}

uint32_t expected_smooth(int x, int y) {
  uint32_t col = uint32_t(x) * uint32_t(g_display.step_x);
  uint32_t row = uint32_t(y) * uint32_t(g_display.step_y);
  // Bits 8..15 of the fixed-point position are the blend fraction. The row and column are the
  // whole part.
  uint32_t c = col >> 16, r = row >> 16, fx = (col >> 8) & 255, fy = (row >> 8) & 255;
  // The second sample is clamped at the last column and the last row, so an edge pixel blends with
  // itself.
  uint32_t c1 = c == 1023 ? c : c + 1, r1 = r >= 575 ? r : r + 1;
  auto px = [](uint32_t cc, uint32_t rr) {
    return reinterpret_cast<uint32_t*>(g_display.frame_fb->rows[rr])[cc];
  };
  // Blends across first and down second, which matches the byte rounding the smooth path produces.
  return blend_pair(blend_pair(px(c, r), px(c1, r), fx), blend_pair(px(c, r1), px(c1, r1), fx), fy);
}

TEST_F(ScaledPathTest, BothCpuPathsFillExactlyTheirAreaWithTheExactBytes) {
  const int sizes[][2] = {{1280, 720}, {1920, 1080}, {1365, 768}, {800, 450}, {1024, 576}};
  const int rects[][4] = {{0, 0, 1024, 576}, {98, 48, 302, 202}, {-5, 570, 40, 600},
                          {1000, 0, 1024, 3}};
  for (bool smooth : {false, true}) {
    for (const auto& size : sizes) {
      for (const auto& rect : rects) {
        use_viewport(size[0], size[1]);
        mark(rect[0], rect[1], rect[2], rect[3]);
        // The rectangle is marked again for every case because a present rewrites it.
        smooth ? present_smooth() : present_scaled();
        Area a = expected_area(rect[0], rect[1], rect[2], rect[3], smooth);
        int wrong = 0;
        // The scan runs two rows past the viewport and stops after five mismatches, which keeps
        // the failure output short.
        for (int y = 0; y < size[1] + 2 && wrong < 5; y++) {
          for (int x = 0; x < size[0] && wrong < 5; x++) {
            bool inside = x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1;
            // Only the smooth path uses the rounded rows, which is why the two paths are given
            // different areas.
            uint32_t want = !inside ? UNTOUCHED : smooth ? expected_smooth(x, y) : expected_nearest(x, y);
            if (out(x, y) != want) {
              ADD_FAILURE() << (smooth ? "smooth " : "nearest ") << size[0] << "x" << size[1]
                            << " rect " << rect[0] << "," << rect[1] << " at " << x << "," << y
                            << ": " << std::hex << out(x, y) << " != " << want;
              wrong++;
            }
          }
        }
      }
    }
  }
}

// A change marked as drawing code marks it, then presented, leaves the viewport as a
// present of the whole frame does: every window pixel that reads a changed frame pixel is
// computed again, at every scale and on both CPU paths.
TEST_F(ScaledPathTest, APresentedChangeLeavesTheViewportAsAWholePresentDoes) {
  const int sizes[][2] = {{1280, 720}, {1920, 1080}, {1365, 768}, {800, 450}, {1366, 768}, {2048, 1152}};
  const int rects[][4] = {{98, 48, 20, 20}, {301, 77, 40, 30}, {0, 0, 7, 5}, {1003, 560, 21, 16},
                          {512, 287, 1, 1}, {17, 300, 990, 3}};
  for (bool smooth : {false, true}) {
    for (const auto& size : sizes) {
      for (const auto& rect : rects) {
        SCOPED_TRACE(::testing::Message() << (smooth ? "smooth " : "nearest ") << size[0] << "x"
                                          << size[1] << " rect " << rect[0] << "," << rect[1]
                                          << " " << rect[2] << "x" << rect[3]);
        use_viewport(size[0], size[1]);
        // Both presents below go through the installed pointer, as drawing code would.
        g_display.present = smooth ? present_smooth : present_scaled;
        for (int y = 0; y < 576; y++)
          for (int x = 0; x < 1024; x++) frame(x, y) = pattern(x, y);
        mark(0, 0, 1024, 576);
        g_display.present();
        for (int y = rect[1]; y < rect[1] + rect[3]; y++)
          for (int x = rect[0]; x < rect[0] + rect[2]; x++) frame(x, y) = ~pattern(x, y);
        // The rectangle is emptied before adding, so the changed block is the only region marked.
        // Here dirty_rect_add takes a position and a size.
        g_dirty_rect.empty = 1;
        dirty_rect_add(rect[0], rect[1], rect[2], rect[3]);
        g_display.present();
        // Snapshot after the partial present. A later full present must reproduce it exactly, or
        // some window pixel reading a changed frame pixel was not rewritten.
        std::vector<uint32_t> partial(size_t(size[0]) * size[1]);
        for (int y = 0; y < size[1]; y++)
          for (int x = 0; x < size[0]; x++) partial[size_t(y) * size[0] + x] = out(x, y);
        mark(0, 0, 1024, 576);
        g_display.present();
        int stale = 0;
        for (int y = 0; y < size[1]; y++)
          for (int x = 0; x < size[0]; x++)
            if (partial[size_t(y) * size[0] + x] != out(x, y) && stale++ < 3)
              ADD_FAILURE() << "stale at " << x << "," << y;
        EXPECT_EQ(stale, 0);
      }
    }
  }
}

TEST_F(ScaledPathTest, DirtyRectangleIsClippedAndWrittenBack) {
  use_viewport(1280, 720);
  // Edges outside the frame on all four sides must come back clamped to 0..1024 by 0..576.
  mark(-10, -3, 2000, 900);
  present_scaled();
  EXPECT_EQ(g_dirty_rect.left, 0);
  EXPECT_EQ(g_dirty_rect.top, 0);
  EXPECT_EQ(g_dirty_rect.right, 1024);
  EXPECT_EQ(g_dirty_rect.bottom, 576);
  // An empty rectangle copies nothing.
  use_viewport(1280, 720);
  g_dirty_rect.empty = 1;
  present_scaled();
  present_smooth();
  EXPECT_EQ(out(0, 0), UNTOUCHED);
  EXPECT_EQ(out(640, 360), UNTOUCHED);
}

TEST_F(ScaledPathTest, SmoothPathWeightsAre255MinusFAndF) {
  // Doubling: every odd destination pixel lies half way between two source pixels.
  use_viewport(2048, 1152);
  for (int y = 0; y < 576; y++)
    for (int x = 0; x < 1024; x++) frame(x, y) = x == 1 ? 0xFFFFFFFFu : 0;
  mark(0, 0, 1024, 576);
  present_smooth();
  EXPECT_EQ(out(0, 0), 0u);
  // At double width, column 1 sits at 16.16 position 32768, which gives fraction 128 between
  // source columns 0 and 1.
  EXPECT_EQ(out(1, 0), 0x7E7E7E7Eu);  // (255 * 128 >> 8) = 127, then 127 * 255 >> 8
  EXPECT_EQ(out(2, 0), 0xFDFDFDFDu);  // full intensity comes out at 253
  EXPECT_EQ(out(3, 0), 0x7D7D7D7Du);  // 255 * 127 >> 8 = 126, then 126 * 255 >> 8
  EXPECT_EQ(out(2, 1), 0xFDFDFDFDu);  // row fraction 128: 254 * 127 >> 8 + 254 * 128 >> 8
  // Nearest scaling copies whole source pixels, so columns 2 and 3 both read source column 1 at
  // full value and column 4 reads column 2.
  present_scaled();
  EXPECT_EQ(out(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(out(3, 1), 0xFFFFFFFFu);
  EXPECT_EQ(out(4, 0), 0u);
}

TEST(D3dCreate, WithoutAnyRendererShowsTheDeviceMessageAndFails) {
  // A default window has no handle, so renderer creation fails. The test expects a message on
  // stderr and both globals left null.
  g_window = MainWindow{};  // no window: no renderer can be made
  testing::internal::CaptureStderr();
  EXPECT_EQ(d3d_create(), 0);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Direct3Dデバイスを作成できません。"), std::string::npos) << shown;
  EXPECT_EQ(g_presenter, nullptr);
  EXPECT_EQ(g_d3d_device, nullptr);
}

// The real window, renderer and frame buffer on SDL's headless driver.
class PresentWindowTest : public ::testing::Test {
 protected:
  // Window, renderer and display are set up in this order because each later step needs the
  // earlier ones.
  void SetUp() override {
    g_system.initialised = 1;
    g_system.fullscreen_fit = 0;
    g_system.display_quality = 0;
    ASSERT_EQ(window_init(), 1);
    ASSERT_EQ(d3d_create(), 1);
    ASSERT_EQ(display_init(), 1);
  }
  void TearDown() override {
    if (g_window.fullscreen) window_leave_fullscreen();
    display_shutdown();
    d3d_shutdown();
    window_shutdown();
    g_system.initialised = 0;
    g_system.fullscreen_fit = 0;
    g_system.display_quality = 0;
    g_system.device_reset_pending = 0;
  }
  static uint32_t* frame_pixels() {
    int w = 0, h = 0;
    uint32_t* p = nullptr;
    // frame_lock is called through the display pointer. The pointer it returns is where drawing
    // code writes the frame.
    g_display.frame_lock(&w, &h, &p);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 576);
    return p;
  }
  static bool whole_frame_marked() {
    // Counts as whole-frame marked only when the full 1024x576 rectangle is set and the touched
    // flag is raised.
    return !g_dirty_rect.empty && g_dirty_rect.left == 0 && g_dirty_rect.top == 0 &&
           g_dirty_rect.right == 1024 && g_dirty_rect.bottom == 576 && g_display.frame_touched;
  }
};

TEST_F(PresentWindowTest, StartsWindowedOnAClearedFrame) {
  EXPECT_EQ(g_window.initialised, 1);
  EXPECT_EQ(g_window.ready, 1);
  EXPECT_STREQ(g_window.class_name, "S2System");
  EXPECT_NE(g_window.main, 0u);
  EXPECT_EQ(g_display.ready, 1);
  EXPECT_EQ(g_display.present, present_gdi);
  EXPECT_EQ(g_display.current_fb, g_display.frame_fb);
  EXPECT_TRUE(g_dirty_rect.empty);
  EXPECT_EQ(g_display.frame_touched, 0);
  EXPECT_EQ(g_system.d3d_present_ready.load(), 1);
  EXPECT_EQ(g_display.step_x, 67108864 / g_window.viewport[2]);
  EXPECT_EQ(g_display.step_y, 37748736 / g_window.viewport[3]);
  EXPECT_EQ(g_display.window_fb->width, g_window.viewport[2]);
  uint32_t* p = frame_pixels();
  EXPECT_EQ(p, reinterpret_cast<uint32_t*>(g_display.frame_fb->bits));
  const uint8_t* bytes = g_display.frame_fb->bits;
  EXPECT_EQ(std::count(bytes, bytes + g_display.frame_fb->frame_bytes, 0), g_display.frame_fb->frame_bytes);
}

TEST_F(PresentWindowTest, EachFullScreenModeInstallsItsPathAndLeavingRestoresTheWindow) {
  struct Case {
    int fit, quality, gpu_ready;
    void (*path)();
    int frame_row;
  } cases[] = {
      {0, 0, 1, present_gdi, 96},    // the 1024x768 display mode
      {1, 1, 1, present_d3d, 0},
      {1, 1, 0, present_smooth, 0},  // no GPU path: the filtered CPU path
      {2, 2, 1, present_scaled, 0},
      {3, 3, 1, present_smooth, 0},
  };
  for (const Case& c : cases) {
    // The trace tags each case with fit * 10 + quality, for example 23 for fit 2 and quality 3.
    SCOPED_TRACE(c.fit * 10 + c.quality);
    g_system.fullscreen_fit = c.fit;
    g_system.display_quality = c.quality;
    // Clearing GPU readiness makes fit 1 fall back to the smooth CPU path instead of present_d3d.
    g_system.d3d_present_ready = c.gpu_ready;
    g_dirty_rect.empty = 1;
    g_display.frame_touched = 0;
    ASSERT_EQ(window_enter_fullscreen(), 1);
    EXPECT_EQ(g_window.fullscreen, 1);
    EXPECT_EQ(g_display.present, c.path);
    // Only the display mode (fit 0) takes exclusive mode, and leaving full screen must drop it.
    EXPECT_EQ(ddraw_exclusive(), c.fit == 0 ? 1 : 0);
    EXPECT_EQ(frame_pixels(), reinterpret_cast<uint32_t*>(g_display.frame_fb->bits + c.frame_row * 4096));
    // Scaled modes mark the whole frame on entry, and the picture fills the viewport.
    if (c.fit) {
      EXPECT_TRUE(whole_frame_marked());
      EXPECT_EQ(g_window.picture[2], g_window.viewport[2]);
      EXPECT_EQ(g_window.picture[3], g_window.viewport[3]);
    }
    ASSERT_EQ(window_leave_fullscreen(), 1);
    EXPECT_EQ(g_window.fullscreen, 0);
    EXPECT_EQ(g_display.present, present_gdi);
    EXPECT_EQ(ddraw_exclusive(), 0);
    EXPECT_EQ(frame_pixels(), reinterpret_cast<uint32_t*>(g_display.frame_fb->bits));
    EXPECT_TRUE(whole_frame_marked());
    const int window_picture[4] = {0, 0, 1024, 576};
    EXPECT_EQ(0, std::memcmp(g_window.picture, window_picture, sizeof window_picture));
  }
}

TEST_F(PresentWindowTest, DisplayModePaintsBlackAroundAClearedFrame) {
  // Outside full screen the call does nothing and returns 0.
  EXPECT_EQ(window_paint_black(), 0);  // not in full screen
  g_system.fullscreen_fit = 0;
  ASSERT_EQ(window_enter_fullscreen(), 1);
  uint32_t* p = frame_pixels();
  p[0] = 0x12345678;
  p[575 * 1024 + 1023] = 0x9ABCDEF0;
  EXPECT_EQ(window_paint_black(), 1);
  EXPECT_EQ(p[0], 0u);
  EXPECT_EQ(p[575 * 1024 + 1023], 0u);
  // The cleared frame is presented during the call, which leaves the dirty rectangle empty.
  EXPECT_TRUE(g_dirty_rect.empty);  // presented at once
}

// A window the game's procedure is told to paint again (uncovered, say): windowed, the
// frame keeps its picture and is marked to be drawn again; in the display mode it is
// cleared and shown at once, then marked, so nothing old shows until the scene is drawn.
TEST_F(PresentWindowTest, APaintMessageInTheDisplayModeClearsTheFrameAtOnce) {
  // The game procedure is installed for this test and the minimal one is put back at the end, so
  // later tests see the default handler.
  ASSERT_EQ(wndproc_init(), 1);
  wndproc_set_mode(WNDPROC_GAME);
  for (const int full : {0, 1}) {
    SCOPED_TRACE(full);
    if (full) {
      ASSERT_EQ(window_enter_fullscreen(), 1);
    }
    uint32_t* p = frame_pixels();
    p[0] = 0x12345678;
    p[575 * 1024 + 1023] = 0x9ABCDEF0;
    g_dirty_rect.empty = 1;
    g_display.frame_touched = 0;
    // Either way the paint marks the whole frame. Only the display mode also clears it.
    EXPECT_EQ(wndproc_main(g_window.main, WM_PAINT, 0, 0), 0);
    EXPECT_EQ(p[0], full ? 0u : 0x12345678u);
    EXPECT_EQ(p[575 * 1024 + 1023], full ? 0u : 0x9ABCDEF0u);
    EXPECT_FALSE(g_dirty_rect.empty);
    EXPECT_EQ(g_dirty_rect.left, 0);
    EXPECT_EQ(g_dirty_rect.top, 0);
    EXPECT_EQ(g_dirty_rect.right, 1024);
    EXPECT_EQ(g_dirty_rect.bottom, 576);
  }
  wndproc_set_mode(WNDPROC_MINIMAL);
}

TEST_F(PresentWindowTest, PendingResetRebuildsAndResendsTheWholeFrame) {
  // With no reset pending the call returns 1 and leaves the dirty rectangle empty.
  EXPECT_EQ(d3d_check_device(), 1);  // nothing lost: nothing done
  EXPECT_TRUE(g_dirty_rect.empty);
  g_system.device_reset_pending = 1;
  EXPECT_EQ(d3d_check_device(), 1);
  EXPECT_EQ(g_system.device_reset_pending.load(), 0);
  // A reset clears the pending flag and marks the whole frame, so it is sent again.
  EXPECT_TRUE(whole_frame_marked());
  ASSERT_NE(g_d3d_device, nullptr);
  EXPECT_EQ(g_d3d_device->width, 1024);
  // The rebuilt device starts with an opaque black target and its depth buffer filled to the
  // maximum.
  EXPECT_EQ(g_d3d_device->target[0], 0xFF000000u);
  EXPECT_EQ(g_d3d_device->depth[1024 * 576 - 1], 0xFFFF);
}

TEST_F(PresentWindowTest, PresentedPictureShowsTheFrameWithoutItsAlpha) {
  uint32_t* p = frame_pixels();
  for (int y = 0; y < 576; y++)
    for (int x = 0; x < 1024; x++) p[y * 1024 + x] = (pattern(x, y) & 0x00FFFFFFu) | 0x3C000000u;
  dirty_rect_add(0, 0, 1024, 576);
  g_display.frame_touched = 1;
  g_display.present();
  std::vector<uint32_t> shown(1024 * 576);
  WndRect all{0, 0, 1024, 576};
  // Reads the whole picture back with a pitch of 4096 bytes. Every pixel must keep its colour and
  // have alpha forced to 0xFF.
  ASSERT_EQ(presenter_read(g_presenter, &all, shown.data(), 4096), 1);
  int wrong = 0;
  for (int i = 0; i < 1024 * 576 && wrong < 5; i++)
    if (shown[i] != ((p[i] & 0x00FFFFFFu) | 0xFF000000u)) {
      ADD_FAILURE() << i << ": " << std::hex << shown[i];
      wrong++;
    }
}

}  // namespace
