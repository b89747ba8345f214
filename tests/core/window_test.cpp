/*
 * Checks the window geometry helpers. window_compute_viewport picks the largest 16:9 viewport and
 * its scale against the 1024x576 logical screen. window_place_picture positions the picture on the
 * display for a given mode. window_client_to_game and window_game_to_client convert pointer
 * coordinates through that placement, which they read from the globals g_window and g_system. The
 * title reader is checked against a System.ini written in a temporary working folder.
 */
#include "core/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/system.h"

namespace {

// A width-limited display keeps its width: 1280x1024 gives 1280x720 at scale 1280/1024 = 1.25. A
// height-limited one keeps its height: 1366x768 gives 768*16/9 = 1365.3, truncated to 1365. The
// offsets stay 0, because centring is left to window_place_picture.
TEST(WindowViewport, LargestSixteenByNineThatFitsTheDisplay) {
  struct Case {
    // Display size, expected viewport size, and whether the display counts as 4:3. That holds for
    // 1024x768, 800x600 and 1600x1200, but not for the 5:4 1280x1024.
    int dw, dh, vw, vh, is_4_3;
  } cases[] = {
      {1280, 1024, 1280, 720, 0},  {1920, 1200, 1920, 1080, 0}, {1024, 768, 1024, 576, 1},
      {1920, 1080, 1920, 1080, 0}, {2560, 1080, 1920, 1080, 0}, {800, 600, 800, 450, 1},
      {1366, 768, 1365, 768, 0},   {1600, 1200, 1600, 900, 1},
  };
  for (const Case& c : cases) {
    int viewport[4] = {-1, -1, -1, -1};
    double sx = 0, sy = 0;
    int is_4_3 = -1;
    window_compute_viewport(c.dw, c.dh, viewport, &sx, &sy, &is_4_3);
    SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
    EXPECT_EQ(viewport[0], 0);
    EXPECT_EQ(viewport[1], 0);
    EXPECT_EQ(viewport[2], c.vw);
    EXPECT_EQ(viewport[3], c.vh);
    EXPECT_DOUBLE_EQ(sx, c.vw / 1024.0);
    EXPECT_DOUBLE_EQ(sy, c.vh / 576.0);
    EXPECT_EQ(is_4_3, c.is_4_3);
  }
}

class PointerMapping : public ::testing::Test {
 protected:
  // The tests write the global window and the fit setting, so both are cleared for later tests.
  void TearDown() override {
    g_window = MainWindow{};
    g_system.fullscreen_fit = 0;
  }
  // The window state after entering the given mode on a display of that size.
  static void mode(int full, int fit, int dw, int dh) {
    g_window = MainWindow{};
    window_compute_viewport(dw, dh, g_window.viewport, &g_window.scale_x, &g_window.scale_y,
                            &g_window.is_4_3);
    g_window.fullscreen = full;
    g_system.fullscreen_fit = fit;
    window_place_picture(full, fit, dw, dh);
  }
};

// Worked case: fit on 1280x1024 puts the 1280x720 viewport 152 rows down, so (640, 512) becomes
// (640/1.25, 360/1.25) = (512, 288). Without fit on the same display, the 1024x768 picture is
// scaled by 1.25 to 1280x960 and sits 32 rows down. The 576-row screen starts 96 picture rows into
// it, so (640, 152) gives 120/1.25 - 96 = 0. Points outside the picture map outside the screen
// rather than being clamped.
TEST_F(PointerMapping, ClientPointsMapToTheLogicalScreenInEveryMode) {
  struct Case {
    int full, fit, dw, dh;
    int cx, cy, x, y;
  } cases[] = {
      // In a window the client area is the logical screen.
      {0, 0, 1280, 1024, 10, 20, 10, 20},
      {0, 0, 1280, 1024, -3, 600, -3, 600},
      // Fit: the viewport in the middle of the display, scaled and rounded.
      {1, 1, 1280, 1024, 0, 152, 0, 0},
      {1, 1, 1280, 1024, 640, 512, 512, 288},
      {1, 2, 1280, 1024, 1279, 871, 1023, 575},
      {1, 3, 1920, 1200, 960, 600, 512, 288},
      {1, 1, 1920, 1200, 1, 61, 1, 1},  // 0.533 + 0.5 -> 1
      {1, 1, 2560, 1080, 320, 0, 0, 0},
      {1, 1, 2560, 1080, 300, 0, -10, 0},  // left of the picture
      // No fit with the display's own 1024x768 mode: 96 rows down, 1:1.
      {1, 0, 1024, 768, 5, 96, 5, 0},
      {1, 0, 1024, 768, 5, 50, 5, -46},
      {1, 0, 1024, 768, 1023, 671, 1023, 575},
      // No fit on a display without that mode: the 4:3 picture letterboxed.
      {1, 0, 1280, 1024, 640, 152, 512, 0},
      {1, 0, 1280, 1024, 0, 32, 0, -96},
      {1, 0, 1920, 1080, 240, 135, 0, 0},
      {1, 0, 1920, 1080, 1679, 944, 1023, 575},
  };
  for (const Case& c : cases) {
    mode(c.full, c.fit, c.dw, c.dh);
    int x = 12345, y = 12345;
    window_client_to_game(c.cx, c.cy, &x, &y);
    EXPECT_EQ(x, c.x) << c.full << c.fit << " " << c.dw << "x" << c.dh << " " << c.cx << "," << c.cy;
    EXPECT_EQ(y, c.y) << c.full << c.fit << " " << c.dw << "x" << c.dh << " " << c.cx << "," << c.cy;
  }
}

TEST_F(PointerMapping, LogicalPointsSurviveTheWayToTheClientAreaAndBack) {
  const int displays[][2] = {{1280, 1024}, {1920, 1200}, {1024, 768}, {2560, 1440}, {800, 600}};
  for (int full_fit : {0, 1, 2}) {
    for (const auto& d : displays) {
      // full_fit 0 is a window, 1 is full screen without fit, and 2 is full screen with fit.
      mode(full_fit > 0, full_fit == 2, d[0], d[1]);
      for (int y = 0; y < 576; y += 7) {
        for (int x = 0; x < 1024; x += 5) {
          int cx, cy, gx, gy;
          window_game_to_client(x, y, &cx, &cy);
          window_client_to_game(cx, cy, &gx, &gy);
          // A display smaller than the logical screen cannot hold every point apart.
          if (d[0] >= 1024 || full_fit == 0) {
            ASSERT_EQ(gx, x) << full_fit << " " << d[0] << "x" << d[1];
            ASSERT_EQ(gy, y) << full_fit << " " << d[0] << "x" << d[1];
          } else {
            ASSERT_LE(std::abs(gx - x), 1);
            ASSERT_LE(std::abs(gy - y), 1);
          }
        }
      }
    }
  }
  // Hand-checked points of the inverse mapping.
  mode(1, 1, 1920, 1200);
  int cx, cy;
  // 512 * 1.875 = 960, and 288 * 1.875 plus the 60-row border gives 600.
  window_game_to_client(512, 288, &cx, &cy);
  EXPECT_EQ(cx, 960);
  EXPECT_EQ(cy, 600);
  mode(1, 0, 1024, 768);
  // One to one, so 9 + 96 = 105.
  window_game_to_client(7, 9, &cx, &cy);
  EXPECT_EQ(cx, 7);
  EXPECT_EQ(cy, 105);
}

TEST(WindowTitle, TakenFromTheWindowSectionOfSystemIniElseTheStringTable) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / ("ostrevan_title_" + std::to_string(getpid()));
  fs::create_directories(dir / "system");
  // The title reader is given paths relative to the working folder, so the test moves into a fresh
  // one. With no System.ini present, the string-table title is expected.
  fs::current_path(dir);
  char title[256];
  ASSERT_EQ(window_read_title(title, sizeof title), 1);
  EXPECT_STREQ(title, "Ostrevan");
  {
    // [ウィンドウ] in code page 932, then a title in the same code page.
    std::ofstream ini(dir / "system" / "System.ini", std::ios::binary);
    // The title line under another section must be ignored; lines end in CRLF.
    ini << "[Other]\r\ntitle=Wrong\r\n"
        << "[\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45]\r\ntitle=My Game \x83\x51\x81\x5b\x83\x80\r\n";
  }
  ASSERT_EQ(window_read_title(title, sizeof title), 1);
  EXPECT_STREQ(title, "My Game \x83\x51\x81\x5b\x83\x80");
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
