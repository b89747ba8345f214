// Screen effects end to end: a start script makes effect objects with CreateEffect over
// coloured patches and parks in a select; the test lets the render thread draw and reads
// the frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=EffectE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

std::string script(const std::string& body) {
  return "\nchapter main\n{\n" + body + "\t$ready = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n";
}

// Starts the engine on the script, waits for its park and lets `passes` frames be drawn;
// the frame, or empty on failure.
std::vector<uint32_t> run(const std::string& body, int passes) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", script(body));
  vars_clear_scene();
  std::vector<uint32_t> frame;
  {
    EngineHarness engine(folder);
    if (!engine.start()) return frame;
    // The script takes the scene lock, which the render thread holds through its paced
    // waits: the clock moves on in 4 ms steps until the script is in.
    EXPECT_TRUE(engine.wait_until(
        [&] {
          if (number_of("$ready") == 1) return true;
          engine.advance(4);
          return false;
        },
        20));
    if (!engine.lock_scene()) return frame;
    scene_set_live(1);
    engine.unlock_scene();
    EXPECT_TRUE(engine.step(passes));
    frame = engine.frame();
    engine.stop();
  }
  vars_clear_scene();
  return frame;
}

int64_t fixed_seconds() { return 1700000000; }

uint32_t at(const std::vector<uint32_t>& frame, int x, int y) {
  return frame[size_t(y) * FRAME_WIDTH + size_t(x)];
}

TEST(EffectEndToEnd, SepiaOverTheTableColoursShowsItsRow) {
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateColor(\"red\", 1, 100, 100, 8, 8, #FF0000);\n"
      "\tCreateColor(\"white\", 1, 200, 100, 8, 8, #FFFFFF);\n"
      "\tCreateColor(\"mixed\", 1, 300, 100, 8, 8, #64C80A);\n"
      "\tCreateEffect(\"sepia\", 10, 0, 0, 1024, 576, \"Sepia\");\n",
      2);
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  struct Point {
    int x, y;
    uint32_t bgra;
  } points[] = {
      {100, 100, 0xFF39391B}, {107, 107, 0xFF39391B},  // (0, 0, 255): 27, 57, 57
      {200, 100, 0xFFFFFFFD}, {300, 100, 0xFFA0A082},  // white; (10, 200, 100): 130, 160, 160
      {50, 50, 0xFF1E1E00},                           // black: 0, 30, 30
  };
  for (const Point& p : points) EXPECT_EQ(at(frame, p.x, p.y), p.bgra) << p.x << "," << p.y;
}

// The same frames on the same clocks are held by the scene's own tests: an engine started a
// second time in one process does not reach its script's park, so one run here.
TEST(EffectEndToEnd, RainStreaksFallInsideItsLayer) {
  clock_set_unix_source(fixed_seconds);
  const std::string body =
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203040);\n"
      "\tCreateEffect(\"storm\", 5, 100, 50, 640, 480, \"Rain\");\n";
  const std::vector<uint32_t> first = run(body, 12);
  clock_set_unix_source(nullptr);
  ASSERT_EQ(first.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  // Streaks show over the background inside the layer, none outside it.
  int streaked = 0, outside = 0;
  for (int y = 0; y < FRAME_HEIGHT; ++y)
    for (int x = 0; x < FRAME_WIDTH; ++x) {
      if (at(first, x, y) == 0xFF203040) continue;
      ++streaked;
      outside += !(x >= 100 && x < 740 && y >= 50);
    }
  EXPECT_GT(streaked, 0);
  EXPECT_EQ(outside, 0);
}

}  // namespace
