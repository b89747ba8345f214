// Skip-express pictures end to end: a game script names its pictures in
// #SYSTEM_skip_express_image and turns absolute skip mode on (unread text would end a plain
// one at once); the overlay takes the pictures the
// pattern names, up to the first missing one and at most the 63 the overlay holds, and turning
// skip mode off takes them away again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "image_writer.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=ExpressE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

int overlay_count(EngineHarness& engine) {
  EXPECT_TRUE(engine.lock_scene());
  int n = 0;
  for (Sprite* frame : g_overlay_frames) n += frame != nullptr;
  engine.unlock_scene();
  return n;
}

TEST(ExpressEndToEnd, TheOverlayTakesThePicturesUpToTheFirstMissingAndAtMost63) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  for (int i = 0; i < 64; i++)
    folder.write("ex" + std::to_string(i) + ".png",
                 png_write_words(2, 2, std::vector<uint32_t>(4, 0xFF000000u | uint32_t(i))));
  for (int i = 0; i < 3; i++)
    folder.write("few" + std::to_string(i) + ".png",
                 png_write_words(2, 2, std::vector<uint32_t>(4, 0xFF102030u)));
  const struct {
    const char* image;
    int frames;
  } rows[] = {
      {"few%d.png#2", 3},   // the last number is included
      {"few%d.png#1", 2},
      {"few%d.png#5", 3},   // ends at the first picture that does not load
      {"ex%d.png#62", 63},  // as many as the overlay holds
      {"ex%d.png#63", 63},  // one more picture than it holds
      {"ex7.png", 1},       // a name without a count is one picture
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.image);
    vars_clear_scene();
    vars_clear_persistent();
    folder.write("start.txt", std::string("\nchapter main\n{\n"
                                          "\t#SYSTEM_skip_express_image = \"") +
                                  row.image +
                                  "\";\n"
                                  "\t#SYSTEM_skip_express = 1;\n"
                                  "\t#SYSTEM_skip_absolute = 1;\n"
                                  "\t$SYSTEM_skip = 1;\n"
                                  "\t$phase = 1;\n"
                                  "\twhile ($done == 0) {\n\t\tWait(16);\n\t}\n"
                                  "\t$SYSTEM_skip = 0;\n"
                                  "\t#SYSTEM_skip_absolute = 0;\n"
                                  "\t$phase = 2;\n"
                                  "\tWait(600000);\n"
                                  "}\n");
    EngineHarness engine(folder);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
    EXPECT_EQ(overlay_count(engine), row.frames);
    var_set_number(var_get_or_create("$done"), 1);
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
    EXPECT_EQ(overlay_count(engine), 0);
    EXPECT_EQ(number_of("#SYSTEM_skip_express"), 0);
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
  g_system.skip_absolute.store(0);
  g_system.skip_express.store(0);
}

// With a minimum time the pictures stay that long after skip mode came on: turning it off
// sooner waits (the scene running meanwhile) until the time is up, then takes them away.
TEST(ExpressEndToEnd, TurningSkipOffWaitsOutThePicturesMinimumTime) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  for (int i = 0; i < 2; i++)
    folder.write("ex" + std::to_string(i) + ".png",
                 png_write_words(2, 2, std::vector<uint32_t>(4, 0xFF405060u)));
  vars_clear_scene();
  vars_clear_persistent();
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
               "\t#SYSTEM_skip_express_image = \"ex%d.png#1\";\n"
               "\t#SYSTEM_skip_express_minimum_time = 4000;\n"
               "\t#SYSTEM_skip_express = 1;\n"
               "\t#SYSTEM_skip_absolute = 1;\n"
               // Read before skip mode comes on: the clock may move between two statements.
               "\t$on_at = MilliTime();\n"
               "\t$SYSTEM_skip = 1;\n"
               "\t$phase = 1;\n"
               "\twhile ($done == 0) {\n\t\tWait(16);\n\t}\n"
               "\t$asked_at = MilliTime();\n"
               "\t$asked = 1;\n"
               "\t$SYSTEM_skip = 0;\n"
               "\t$off_at = MilliTime();\n"
               "\t#SYSTEM_skip_absolute = 0;\n"
               "\t$phase = 2;\n"
               "\tWait(600000);\n"
               "}\n");
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  EXPECT_EQ(overlay_count(engine), 2);
  // Skip mode ends before the clock moves on (the script's loop does not wait in skip mode).
  var_set_number(var_get_or_create("$done"), 1);
  ASSERT_TRUE(engine.wait_until([] { return number_of("$asked") == 1; }, 20));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  const double on = number_of("$on_at"), asked = number_of("$asked_at"),
               off = number_of("$off_at");
  // Asked inside the time (long enough that a busy machine's clock steps stay inside it);
  // let go only once it was up.
  ASSERT_LT(asked - on, 4000);
  EXPECT_GE(off - on, 4000);
  EXPECT_EQ(overlay_count(engine), 0);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
  g_system.skip_absolute.store(0);
  g_system.skip_express.store(0);
  g_system.skip_express_minimum_time.store(0);
}

}  // namespace
