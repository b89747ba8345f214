/*
 * Tests the control bar strip. control_bar_init reads the enable key under the menu section of
 * system/System.ini and, only for a case-insensitive TRUE, loads every strip image from Data/ctrl,
 * then places and projects each one. If any image is missing, init returns 0 and releases whatever
 * it had loaded. The helpers write the ini and small generated pictures into a GameFolder, and
 * bar_images gives the load order and positions that the tests compare slot by slot with
 * g_control_bar.images. The start-up tests run the whole engine to check the sub window and a
 * failed start.
 */
#include "graphics/control_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "scoped.h"

namespace {

// [メニュー] in code page 932.
const std::string kMenuSection = "[\x83\x81\x83\x6A\x83\x85\x81\x5B]\r\n";
// [プロダクト] name and [スクリプト] start, for a game that starts.
const std::string kGameIni =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=BarTest\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";
// A start script with one empty chapter, enough for the engine to start.
const char kStart[] = "\nchapter main\n{\n}\n";

// Every image of the bar, in load order, with the place the bar gives it; the scroll strip
// has none of its own (0, 0).
struct Expected {
  std::string name;
  int x, y;
};
std::vector<Expected> bar_images() {
  struct Group {
    const char* pattern;
    int count, x, y;
  } groups[] = {{"br.png", 1, 0, 0},      {"slbr.png", 1, 178, 6},  {"sltb.png", 1, 221, 2},
                {"at%02d.png", 15, 72, 6}, {"nr%02d.png", 2, 72, 6}, {"ct%02d.png", 12, 157, 6},
                {"sv%02d.png", 3, 338, 6}, {"ld%02d.png", 3, 388, 6}, {"bt01.png", 1, 438, 7},
                {"bt02.png", 1, 178, 7},  {"mv%02d.jpg", 7, 39, 1},  {"wt%02d.jpg", 3, 39, 1},
                {"cs%02d.png", 18, 0, 0}};
  std::vector<Expected> out;
  for (const Group& g : groups)
    for (int n = 1; n <= g.count; n++) {
      char name[32];
      std::snprintf(name, sizeof name, g.pattern, n);
      out.push_back({name, g.x, g.y});
    }
  return out;
}

// Small pictures: PNG with alpha, and baseline JFIF JPEG for the .jpg names. The
// background is taller than the strip, to show the projection stops at its 30 rows.
void write_images(const GameFolder& folder, const std::string& leave_out = "") {
  for (const Expected& e : bar_images()) {
    if (e.name == leave_out) continue;
    // Only the background gets 40 rows; every other PNG has 3.
    const bool tall = e.name == "br.png";
    if (e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".jpg") == 0) {
      JpegSpec spec;
      spec.width = 6;
      spec.height = 4;
      // Three bytes per pixel for the 6 by 4 RGB JPEG.
      spec.pixels = pattern_bytes(6 * 4 * 3, 7);
      folder.write("Data/ctrl/" + e.name, jpeg_write(spec));
    } else {
      PngSpec spec;
      spec.width = 5;
      spec.height = tall ? 40 : 3;
      // PNG colour type 6 is RGBA, hence the four bytes per pixel on the next line.
      spec.colour_type = 6;
      spec.pixels = pattern_bytes(size_t(spec.width) * spec.height * 4, 3);
      folder.write("Data/ctrl/" + e.name, png_write(spec));
    }
  }
}

// True when every slot is null, which is how the tests see that a failed or disabled init released
// everything.
bool no_image_loaded() {
  for (Sprite* s : g_control_bar.images)
    if (s) return false;
  return true;
}

class ControlBarTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test at once if threads_init fails.
  void SetUp() override { ASSERT_EQ(threads_init(), 1); }
  void TearDown() override {
    // Frees the bar so that no images carry over into the next test.
    control_bar_free();
    threads_shutdown();
  }
};

TEST_F(ControlBarTest, OnOnlyForTrueInAnyCaseAndNothingMore) {
  GameFolder folder;
  write_images(folder);
  struct Case {
    const char* ini;  // null: no System.ini
    bool on;
  } cases[] = {
      // The reader drops trailing spaces, so "TRUE " in the file reads as TRUE.
      {"enable=TRUE", true},      {"enable=true", true},   {"enable=TrUe", true},
      {"enable=TRUE ", true},     {"enable=TRUE x", false},  {"enable=1", false},     {"enable=", false},
      {"other=TRUE", false},      {"enable=TRUEE", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no file)");
    // Each case starts without a file, so the null case really tests a missing System.ini.
    std::remove((folder.path() + "/system/System.ini").c_str());
    if (c.ini) folder.write("system/System.ini", kMenuSection + c.ini + "\r\n");
    // Init succeeds even when the bar ends up off; only a failed image load makes it return 0.
    ASSERT_EQ(control_bar_init(), 1);
    EXPECT_EQ(g_control_bar.enabled, c.on ? 1 : 0);
    if (!c.on) {
      EXPECT_TRUE(no_image_loaded());
      continue;
    }
    const std::vector<Expected> images = bar_images();
    ASSERT_EQ(images.size(), size_t(CTRL_IMAGE_COUNT));
    for (int i = 0; i < CTRL_IMAGE_COUNT; i++) {
      SCOPED_TRACE(images[i].name);
      Sprite* s = g_control_bar.images[i];
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->x, images[i].x);
      EXPECT_EQ(s->y, images[i].y);
      // Projected where it sits in the strip.
      EXPECT_EQ(s->transform->span.edge[images[i].y].min_x, images[i].x);
    }
    // The projection is for the strip's 30 rows: the tall background ends there.
    const SpanTable& back = g_control_bar.images[CTRL_BACKGROUND]->transform->span;
    // Row 29 still has a span while row 30 has none, although br.png is 40 rows tall.
    EXPECT_GT(back.length[CONTROL_BAR_ROWS - 1], 0);
    EXPECT_EQ(back.length[CONTROL_BAR_ROWS], 0);
    EXPECT_EQ(g_control_bar.step, control_bar_step_idle);
    EXPECT_EQ(g_control_bar.extra, control_bar_step_none);
    EXPECT_EQ(g_control_bar.draw, control_bar_draw);
  }
}

TEST_F(ControlBarTest, AMissingImageReleasesWhatWasLoaded) {
  GameFolder folder;
  folder.write("system/System.ini", kMenuSection + "enable=TRUE\r\n");
  // The missing image is the first, one in the middle, a JPEG, and the last in load order.
  for (const char* missing : {"br.png", "ct12.png", "wt03.jpg", "cs18.png"}) {
    SCOPED_TRACE(missing);
    // Rewritten each round because the previous round deleted one image.
    write_images(folder);
    std::remove((folder.path() + "/Data/ctrl/" + missing).c_str());
    EXPECT_EQ(control_bar_init(), 0);
    EXPECT_EQ(g_control_bar.enabled, 0);
    EXPECT_TRUE(no_image_loaded());
  }
}

TEST_F(ControlBarTest, WaitKeySwitchesBetweenTheWaitingAndTheIdleSteps) {
  GameFolder folder;
  folder.write("system/System.ini", kMenuSection + "enable=TRUE\r\n");
  write_images(folder);
  ASSERT_EQ(control_bar_init(), 1);
  // Nonzero values, so the test can see that wait mode resets the position and sets the step.
  g_control_bar.idle_frame = 4;
  g_control_bar.scroll_position = 0x30000;
  g_control_bar.scroll_step = 0;
  control_bar_wait_mode();
  EXPECT_EQ(g_control_bar.step, control_bar_step_wait);
  EXPECT_EQ(g_control_bar.extra, control_bar_step_scroll);
  EXPECT_EQ(g_control_bar.scroll_position, 0);
  EXPECT_EQ(g_control_bar.scroll_step, CONTROL_BAR_SCROLL_STEP);
  // The strip wraps once it has passed 18 pixels.
  for (int i = 0; i < 18 * 4; i++) control_bar_step_scroll();
  EXPECT_EQ(g_control_bar.scroll_position, 18 << 16);
  control_bar_step_scroll();
  EXPECT_EQ(g_control_bar.scroll_position, 0);
  control_bar_idle_mode();
  EXPECT_EQ(g_control_bar.step, control_bar_step_idle);
  EXPECT_EQ(g_control_bar.extra, control_bar_step_none);
  EXPECT_EQ(g_control_bar.idle_frame, 0);

  // With the bar off both do nothing.
  control_bar_free();
  // A default ControlBar has enabled at 0, so wait mode must leave step null.
  g_control_bar = ControlBar{};
  control_bar_wait_mode();
  EXPECT_EQ(g_control_bar.step, nullptr);
}

int g_boxes = 0;
// Stands in for the message box: it counts each call and answers IDOK.
int count_box(uint32_t, const char*, const char*, uint32_t) {
  g_boxes++;
  return IDOK;
}

TEST(ControlBarStart, TheBarGetsASubWindowBelowTheMainWindow) {
  GameFolder folder;
  folder.write("system/System.ini", kGameIni + kMenuSection + "enable=TRUE\r\n");
  folder.write("start.txt", std::string(kStart));
  write_images(folder);
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(g_control_bar.enabled, 1);
  ASSERT_NE(g_window.sub_window, 0u);
  WndRect main{}, sub{};
  ASSERT_EQ(wnd_get_client_rect(g_window.main, &main), 1);
  ASSERT_EQ(wnd_get_client_rect(g_window.sub_window, &sub), 1);
  EXPECT_EQ(sub.width, SUB_WINDOW_WIDTH);
  EXPECT_EQ(sub.height, SUB_WINDOW_HEIGHT);
  // The sub window is centred under the main client area. For a main area at x 100 of width 640,
  // it starts at 420 - SUB_WINDOW_WIDTH / 2.
  EXPECT_EQ(sub.x, main.x + main.width / 2 - SUB_WINDOW_WIDTH / 2);
  // Its top edge meets the bottom of the main client area.
  EXPECT_EQ(sub.y, main.y + main.height);
  EXPECT_EQ(wnd_is_shown(g_window.sub_window), 1);
  // Stopping the engine frees the images and clears the sub window handle.
  engine.stop();
  EXPECT_TRUE(no_image_loaded());
  EXPECT_EQ(g_window.sub_window, 0u);
}

TEST(ControlBarStart, WithoutTheBarThereIsNoSubWindow) {
  GameFolder folder;
  folder.write("system/System.ini", kGameIni + kMenuSection + "enable=FALSE\r\n");
  folder.write("start.txt", std::string(kStart));
  write_images(folder);
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(g_control_bar.enabled, 0);
  EXPECT_EQ(g_window.sub_window, 0u);
  EXPECT_TRUE(no_image_loaded());
}

TEST(ControlBarStart, AMissingSpeedIndicatorEndsTheStartUpWithOneAndNoBox) {
  GameFolder folder;
  folder.write("system/System.ini", kGameIni + kMenuSection + "enable=true\r\n");
  folder.write("start.txt", std::string(kStart));
  // ct12.png is the last of the twelve ct images.
  write_images(folder, "ct12.png");
  EngineHarness engine(folder);  // the engine's environment and the test clock
  g_boxes = 0;
  char* command_line = nullptr;
  {
    ScopedMessageBox box(count_box);
    // Start-up fails with 1 before the main window exists and shows no box, so
    // g_system.initialised stays 0.
    EXPECT_EQ(win_main(nullptr, nullptr, &command_line, 1), 1);
  }
  EXPECT_EQ(g_boxes, 0);
  EXPECT_TRUE(no_image_loaded());
  EXPECT_EQ(g_window.main, 0u);
  EXPECT_EQ(g_system.initialised.load(), 0);
}

}  // namespace
