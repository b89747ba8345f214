// The text wait icons: frame lists from System.ini and from variable texts, the icon of the
// current scene, its position, and a reload while the render thread steps the icon.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "image_writer.h"
#include "scene/scene.h"
#include "text/wait_icon.h"

namespace {

const char kIconSection[] = "[\x83\x41\x83\x43\x83\x52\x83\x93]\r\n";  // [アイコン]

Bytes icon_png(int width, int height) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.colour_type = 6;
  spec.pixels.assign(size_t(width) * height * 4, 0xFF);
  return png_write(spec);
}

std::vector<int> widths(Sprite* const* list) {
  std::vector<int> out;
  for (int i = 0; list && list[i]; i++) out.push_back(list[i]->image->nominal_width);
  return out;
}

class WaitIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_init();
    g_quit.store(0);  // the numbered locks lock nothing while a quit is pending
    file_unload(nullptr);
    // Frames 0, 1, 3 and 4 of the line icon (frame 2 is missing), 4 x (j + 1) pixels wide; two
    // page frames; one auto frame.
    for (int j : {0, 1, 3, 4}) folder_.write("icon/l" + std::to_string(j) + ".png", icon_png(4 * (j + 1), 8));
    for (int j : {0, 1}) folder_.write("icon/p" + std::to_string(j) + ".png", icon_png(16, 16));
    folder_.write("icon/100%_00.png", icon_png(40, 40));
    folder_.write("system/System.ini", std::string(kIconSection) +
                                           "icon_line=icon/l%d.png#4\r\n"
                                           "icon_page=icon/p%d.png#2\r\n"
                                           "icon_auto=icon/100%%_%02d.png#1\r\n");
    saved_state_ = g_state.load();
    g_state.store(STATE_RUNNING);
    std::memset(g_wait_icons, 0, sizeof g_wait_icons);
    for (WaitIconState& s : g_wait_icons) s.step = 0x10000;
    g_system.text_icon_x.store(WAIT_ICON_UNSET);
    g_system.text_icon_y.store(WAIT_ICON_UNSET);
  }
  void TearDown() override {
    wait_icon_free(&g_wait_icon_frames);
    g_state.store(saved_state_);
    file_unload(nullptr);
  }
  GameFolder folder_;
  int saved_state_ = 0;
};

TEST_F(WaitIconTest, FramesFromSystemIni) {
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  EXPECT_EQ(widths(g_wait_icon_frames.line_frames), (std::vector<int>{4, 8, 16, 20}));
  EXPECT_EQ(widths(g_wait_icon_frames.page_frames), (std::vector<int>{16, 16}));
  EXPECT_EQ(widths(g_wait_icon_frames.auto_frames), (std::vector<int>{40}));
  // Each kind's frames are clipped to the kind's own rectangle.
  EXPECT_EQ(g_wait_icon_frames.line_frames[0]->clip, &g_wait_icon_frames.line_rect);
  EXPECT_EQ(g_wait_icon_frames.page_frames[1]->clip, &g_wait_icon_frames.page_rect);
  // A second load replaces the lists.
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  EXPECT_EQ(widths(g_wait_icon_frames.line_frames).size(), 4u);
}

TEST_F(WaitIconTest, AGameWithoutSystemIniDoesNotStart) {
  std::remove((folder_.path() + "/system/System.ini").c_str());
  EXPECT_EQ(wait_icon_load(&g_wait_icon_frames), 0);
}

TEST_F(WaitIconTest, ValuesThatGiveNoFrames) {
  struct Case {
    const char* value;
    size_t frames;
  } cases[] = {
      {"icon/l%d.png#4", 4},
      {"icon/l%d.png#2", 2},
      {"icon/l%1d.png#0", 0},
      {"icon/l%d.png", 0},          // no '#'
      {"icon/l%d.png#x", 0},        // no count
      {"icon/%s.png#2", 0},         // not an integer conversion
      {"icon/l%d.png#-1", 0},       // count below 0
      {"icon/l%d.png#1025", 0},     // count above 1,024
      {"icon/l%d.png#1024", 4},     // the largest count: the pictures there are
      {"icon/l0.png#1", 1},         // no conversion: one picture
      {"icon/l%d%d.png#1", 0},      // two conversions
      {"icon/l%.1d.png#1", 0},      // a precision
      {"icon/l%n.png#1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    wait_icon_reload(WAIT_ICON_LINE, c.value, &g_wait_icon_frames);
    EXPECT_EQ(widths(g_wait_icon_frames.line_frames).size(), c.frames);
  }
  // A missing or empty text changes nothing.
  wait_icon_reload(WAIT_ICON_LINE, "icon/l%d.png#4", &g_wait_icon_frames);
  EXPECT_EQ(wait_icon_reload(WAIT_ICON_LINE, "", &g_wait_icon_frames), 0);
  EXPECT_EQ(wait_icon_reload(WAIT_ICON_LINE, nullptr, &g_wait_icon_frames), 0);
  EXPECT_EQ(widths(g_wait_icon_frames.line_frames).size(), 4u);
}

TEST_F(WaitIconTest, Formatter) {
  struct Case {
    const char* pattern;
    int value;
    const char* out;  // null: refused
  } cases[] = {
      {"a%d", 7, "a7"},      {"a%03d", 7, "a007"}, {"a%-3d|", 7, "a7  |"},
      {"%x", 255, "ff"},     {"%X", 255, "FF"},    {"%u", 3, "3"},
      {"%i%%", 5, "5%"},     {"%+d", 5, "+5"},     {"%s", 1, nullptr},
      {"%", 1, nullptr},     {"%d%d", 1, nullptr}, {"%%", 1, "%"},
      {"%1000d", 1, nullptr}, {"%ld", 1, nullptr}, {"none", 1, "none"},
      {"%n", 1, nullptr},    {"%.2d", 1, nullptr}, {"%x_%%", 255, "ff_%"},
      {"%i%%", -2, "-2%"},
  };
  for (const Case& c : cases) {
    char out[64];
    int ok = str_format_int(out, sizeof out, c.pattern, c.value);
    EXPECT_EQ(ok, c.out ? 1 : 0) << c.pattern;
    if (ok && c.out) {
      EXPECT_STREQ(out, c.out);
    }
  }
  char tiny[3];
  EXPECT_EQ(str_format_int(tiny, sizeof tiny, "ab%d", 1), 0);
}

TEST_F(WaitIconTest, SelectShowsAKindAtThePosition) {
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  wait_icon_set_position(100, 50);
  ASSERT_EQ(wait_icon_select(WAIT_ICON_LINE), 1);
  const WaitIconState& s = g_wait_icons[0];
  EXPECT_EQ(s.word, 2);
  EXPECT_EQ(s.frames, g_wait_icon_frames.line_frames);
  EXPECT_EQ(s.frame_count, 4);
  EXPECT_EQ(s.opacity, 255);
  EXPECT_EQ(s.last_frame, -1);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(s.frames[i]->x, 100);
    EXPECT_EQ(s.frames[i]->y, 50);
  }
  // The last frame placed sets the kind's rectangle.
  const ClipRect& r = g_wait_icon_frames.line_rect;
  EXPECT_EQ(r.x, 400);
  EXPECT_EQ(r.y, 50);
  EXPECT_EQ(r.width, 20 * 4);
  EXPECT_EQ(r.height, 8);

  ASSERT_EQ(wait_icon_select(WAIT_ICON_AUTO), 1);
  EXPECT_EQ(s.word, 3);
  EXPECT_EQ(s.frames, g_wait_icon_frames.auto_frames);
  ASSERT_EQ(wait_icon_select(WAIT_ICON_PAGE), 1);
  EXPECT_EQ(s.frames, g_wait_icon_frames.page_frames);
  ASSERT_EQ(wait_icon_select(WAIT_ICON_NONE), 1);
  EXPECT_EQ(s.word, 0);
  EXPECT_EQ(s.frames, nullptr);
  EXPECT_EQ(g_wait_icons[1].frames, nullptr);  // the system scene's state is untouched

  // Near the screen's corner the rectangle is clamped to the screen.
  wait_icon_set_position(1000, 560);
  wait_icon_select(WAIT_ICON_AUTO);
  const ClipRect& a = g_wait_icon_frames.auto_rect;
  EXPECT_EQ(a.x, 4000);
  EXPECT_EQ(a.y, 560);
  EXPECT_EQ(a.width, 24 * 4);
  EXPECT_EQ(a.height, 16);
}

TEST_F(WaitIconTest, FixedPositionNeedsBothCoordinates) {
  struct Case {
    int fixed_x, fixed_y;
    int x, y;
  } cases[] = {
      {300, 200, 300, 200},
      {300, WAIT_ICON_UNSET, 5, 6},
      {WAIT_ICON_UNSET, 200, 5, 6},
      {WAIT_ICON_UNSET, WAIT_ICON_UNSET, 5, 6},
  };
  for (const Case& c : cases) {
    g_system.text_icon_x.store(c.fixed_x);
    g_system.text_icon_y.store(c.fixed_y);
    wait_icon_set_position(5, 6);
    EXPECT_EQ(g_wait_icons[0].text_words[0], c.x);
    EXPECT_EQ(g_wait_icons[0].text_words[1], c.y);
  }
}

TEST_F(WaitIconTest, TheSystemSceneHasItsOwnIcon) {
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  wait_icon_select(WAIT_ICON_LINE);
  g_state.store(STATE_SYSTEM_SCRIPT);
  wait_icon_set_position(7, 9);
  wait_icon_select(WAIT_ICON_PAGE);
  EXPECT_EQ(g_wait_icons[1].frames, g_wait_icon_frames.page_frames);
  EXPECT_EQ(g_wait_icons[1].text_words[0], 7);
  EXPECT_EQ(g_wait_icons[0].frames, g_wait_icon_frames.line_frames);
  EXPECT_EQ(g_wait_icons[0].text_words[0], 0);
  // Refresh acts on the game's icon only.
  wait_icon_refresh(WAIT_ICON_AUTO);
  EXPECT_EQ(g_wait_icons[0].word, 3);
  EXPECT_EQ(g_wait_icons[0].opacity, 0);
  EXPECT_EQ(g_wait_icons[0].frames, g_wait_icon_frames.auto_frames);
  EXPECT_EQ(g_wait_icons[1].word, 1);
  // A kind that is not shown is not refreshed.
  wait_icon_refresh(WAIT_ICON_LINE);
  EXPECT_EQ(g_wait_icons[0].word, 3);
}

TEST_F(WaitIconTest, TheSceneStepsThroughTheFrames) {
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  wait_icon_select(WAIT_ICON_LINE);
  std::vector<int> shown;
  for (int i = 0; i < 6; i++) {
    shown.push_back(g_wait_icons[0].position >> 16);
    scene_icon_step(&g_wait_icons[0]);
    EXPECT_EQ(g_wait_icons[0].last_frame, shown.back());
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 0, 1}));
}

// A script thread reloads the line icon while the render thread steps it and reads the
// frames it shows, both under the scene lock.
TEST_F(WaitIconTest, ReloadWhileTheRenderThreadDraws) {
  ASSERT_EQ(wait_icon_load(&g_wait_icon_frames), 1);
  wait_icon_select(WAIT_ICON_LINE);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread render([&] {
    while (!done.load()) {
      scene_lock();
      WaitIconState& s = g_wait_icons[0];
      scene_icon_step(&g_wait_icons[0]);
      for (int i = 0; i < s.frame_count; i++)
        if (!s.frames || !s.frames[i] || !s.frames[i]->image || s.frames[i]->image->width < 4)
          bad++;
      scene_unlock();
    }
  });
  for (int i = 0; i < 40; i++)
    wait_icon_reload(WAIT_ICON_LINE, i % 2 ? "icon/l%d.png#4" : "icon/p%d.png#2",
                     &g_wait_icon_frames);
  done.store(true);
  render.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(g_wait_icons[0].frames, g_wait_icon_frames.line_frames);
  EXPECT_EQ(g_wait_icons[0].frame_count, 4);
}

}  // namespace
