// The backlog in the running engine: the wheel opens it from the game, its script makes the
// backlog object, and the render thread draws the rows and the voice icon into the frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/system.h"
#include "core/window.h"
#include "e2e_fixture.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "platform/message.h"
#include "scene/scene.h"
#include "script/script.h"
#include "script/var.h"
#include "text/backlog.h"

namespace {

const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=BacklogE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
    "[\x83t\x83H\x83\x93\x83g]\r\nface=Fake\r\nsize=20\r\ninline=#FFFFFF\r\n"
    "[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\nscript=backlog.txt\r\nicon_voice=icon%d.png#3\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

const char kBacklogScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"shade\", 0, 0, 0, 1024, 576, #000040);\n"
    "\tCreateBacklog(\"log\", 10);\n"
    "\t$opened = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

Bytes icon_png() {
  PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.colour_type = 6;
  for (int i = 0; i < 16 * 16; i++) spec.pixels.insert(spec.pixels.end(), {255, 0, 0, 255});
  return png_write(spec);
}

TEST(BacklogEndToEnd, TheWheelOpensTheBacklogWhoseObjectDrawsTheRowsAndTheVoiceIcon) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("backlog.txt", std::string(kBacklogScript));
  for (int i = 0; i < 3; i++) folder.write("icon" + std::to_string(i) + ".png", icon_png());
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_NE(g_backlog, nullptr);
  ASSERT_TRUE(wait_ready(engine));
  // What the text would have revealed: a voiced row and a plain one.
  BacklogVoice voice{"Ann", "ann01.ogg"};
  backlog_append_char(0, &voice);
  for (char c : std::string("AB\nCD")) backlog_append_char(uint8_t(c), nullptr);
  ASSERT_EQ(backlog_row_count(), 1);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();

  engine.advance(200);
  ASSERT_TRUE(open_backlog_with_wheel(engine));
  EXPECT_EQ(g_state.load(), STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(g_backlog->open.load(), 1);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(3));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  auto at = [&](int x, int y) { return frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF; };
  const uint32_t shade = 0x000040;
  // Rows at y 100 and 124, characters from x 120 every 19 pixels: each cell holds glyph
  // pixels brighter than the shade, and nothing is drawn left of the text or right of it.
  auto lit = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++) n += at(x, y) != shade && ((at(x, y) >> 8) & 0xFF) > 0x80;
    return n;
  };
  for (int row = 0; row < 2; row++)
    for (int c = 0; c < 2; c++)
      EXPECT_GT(lit(120 + 19 * c, 100 + 24 * row, 19, 24), 10) << "row " << row << " cell " << c;
  EXPECT_EQ(lit(120 + 38, 100, 40, 48), 0);
  EXPECT_EQ(at(110, 110), shade);
  // The voiced row shows its icon (red) at x 82; the plain row none.
  EXPECT_EQ(at(85, 105), 0xFF0000u);
  EXPECT_EQ(at(85, 129), shade);
  // The scripts stay parked in their selects until the shutdown's quit wakes them: the stop
  // does not wait the whole watchdog for them.
  const uint32_t stop_timeout = g_script_stop_timeout_ms;
  g_script_stop_timeout_ms = 100;
  engine.stop();
  g_script_stop_timeout_ms = stop_timeout;
  g_quit.store(0);  // for the tests after this one in the same run
  vars_clear_scene();
}

}  // namespace
