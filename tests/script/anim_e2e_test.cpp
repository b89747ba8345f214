// Animation commands end to end: a start script fades a white image to half over black and
// waits, moves it, runs a rule-image transition in and out, then sets a variable and waits;
// the test steps the render thread frame by frame and watches the object, the frame and the
// variable, then ends the last wait by switching skip mode on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../graphics/span_fixture.h"
#include "core/system.h"
#include "core/thread.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "platform/sync.h"
#include "script/script.h"
#include "script/var.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=AnimE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateTexture(\"w\", 1, 0, 0, \"white.png\");\n"
    "\tFade(\"w\", 1000, 500, NULL, TRUE);\n"
    "\tMove(\"w\", 500, 200, 100, NULL, TRUE);\n"
    "\tDrawTransition(\"w\", 1000, 0, 1000, 1000, NULL, \"rule.png\", TRUE);\n"
    "\t$between = 1;\n"
    "\tWait(500);\n"
    "\tDrawTransition(\"w\", 1000, 1000, 0, 1000, NULL, \"rule.png\", TRUE);\n"
    "\t$done = 1;\n"
    "\tWait(600000);\n"
    "}\n";

constexpr int kSide = 64;
constexpr uint32_t kBlack = 0xFF000000;

Bytes white_png() {
  PngSpec spec;
  spec.width = spec.height = kSide;
  spec.colour_type = 2;
  spec.pixels.assign(size_t(kSide) * kSide * 3, 255);
  return png_write(spec);
}

// A full-screen rule image whose green rises with the column.
Bytes rule_png() {
  PngSpec spec;
  spec.width = FRAME_WIDTH;
  spec.height = FRAME_HEIGHT;
  spec.colour_type = 2;
  for (int y = 0; y < FRAME_HEIGHT; y++)
    for (int x = 0; x < FRAME_WIDTH; x++) {
      spec.pixels.push_back(0);
      spec.pixels.push_back(uint8_t(x * 255 / (FRAME_WIDTH - 1)));
      spec.pixels.push_back(0);
    }
  return png_write(spec);
}

double number_of(const char* name) {
  Variable* v = var_find(name);
  return v ? var_number(v) : 0;
}

// The frame's pixels; under the scene lock.
std::vector<uint32_t> frame_locked() {
  std::vector<uint32_t> copy;
  if (!g_display.frame_lock) return copy;
  int width = 0, height = 0;
  uint32_t* pixels = nullptr;
  g_display.frame_lock(&width, &height, &pixels);
  if (pixels && width >= FRAME_WIDTH && height >= FRAME_HEIGHT) {
    copy.resize(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    for (int y = 0; y < FRAME_HEIGHT; y++)
      std::memcpy(&copy[size_t(y) * FRAME_WIDTH], pixels + size_t(y) * (FRAME_PITCH / 4),
                  FRAME_WIDTH * 4);
  }
  if (g_display.frame_unlock) g_display.frame_unlock();
  return copy;
}

// The Sprite drawn alone over black, by sprite_draw; under the scene lock.
std::vector<uint32_t> drawn_over_black(Sprite* sprite) {
  TestTarget target;
  for (uint32_t& p : target.pixels) p = kBlack;
  const DirtyRect saved = g_dirty_rect;
  {
    TestFrame frame(target);
    g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
    sprite_draw(sprite, nullptr);
  }
  g_dirty_rect = saved;
  return target.pixels;
}

uint32_t at(const std::vector<uint32_t>& frame, int x, int y) {
  return frame[size_t(y) * FRAME_WIDTH + size_t(x)];
}

TEST(AnimEndToEnd, FadeMoveAndTransitionsRunInOrderThroughTheScript) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("white.png", white_png());
  folder.write("rule.png", rule_png());
  vars_clear_scene();

  // The opacities a linear 60-step fade from 255 to 127 shows: 255 - trunc(128 t), t summed.
  std::vector<int> table;
  double t = 0;
  for (int i = 0; i <= 60; i++, t += 1.0 / 60) table.push_back(255 - int(std::trunc(128 * t)));

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([&] {
    if (!engine.lock_scene()) return false;
    SceneObject* o = find_object("w");
    const bool fading = o && o->on_fade == tween_step_fade;
    engine.unlock_scene();
    return fading;
  }));

  bool fade_ended = false, move_seen = false, mid_fade_checked = false, shown_checked = false;
  int transitions_seen = 0;
  bool in_transition = false;
  int passes = 0;
  for (; passes < 2000 && number_of("$done") != 1; passes++) {
    if (!engine.step()) {
      // The script froze the render thread for good only after its last wait.
      ASSERT_EQ(number_of("$done"), 1) << "the render thread stopped before the script ended";
      break;
    }
    ASSERT_TRUE(engine.lock_scene());
    SceneObject* o = find_object("w");
    ASSERT_NE(o, nullptr);
    const bool fading = o->on_fade == tween_step_fade;
    const bool moving = o->on_move == tween_step_move || o->x != 0;
    const bool transition = o->on_transition == tween_step_transition && !o->transition.hold;
    if (!fading) fade_ended = true;
    if (moving) {
      EXPECT_TRUE(fade_ended) << "the move began before the fade's last step";
      move_seen = true;
    }
    if (transition && !in_transition) transitions_seen++;
    in_transition = transition;
    // A mid-fade frame shows the opacity of the fade's table.
    if (fading && !mid_fade_checked && (o->fade.frame >> 16) >= 30) {
      mid_fade_checked = true;
      const int opacity = o->sprite->opacity;
      EXPECT_NE(std::find(table.begin() + 1, table.end() - 1, opacity), table.end() - 1) << opacity;
      const std::vector<uint32_t> frame = frame_locked();
      const std::vector<uint32_t> want = drawn_over_black(o->sprite);
      ASSERT_FALSE(frame.empty());
      EXPECT_EQ(at(frame, 10, 10), at(want, 10, 10));
      EXPECT_NE(at(frame, 10, 10), kBlack);
      EXPECT_NE(at(frame, 10, 10), 0xFFFFFFFFu);
    }
    // Between the transitions the image is shown whole at half opacity where it moved to.
    if (number_of("$between") == 1 && !shown_checked && !transition) {
      shown_checked = true;
      EXPECT_EQ(transitions_seen, 1);
      EXPECT_EQ(o->x, 200);
      EXPECT_EQ(o->y, 100);
      EXPECT_EQ(o->sprite->opacity, 127);
      const std::vector<uint32_t> frame = frame_locked();
      const std::vector<uint32_t> want = drawn_over_black(o->sprite);
      int differ = 0;
      for (int y = 100; y < 100 + kSide; y++)
        for (int x = 200; x < 200 + kSide; x++) differ += at(frame, x, y) != at(want, x, y);
      EXPECT_EQ(differ, 0) << "the first transition ends fully shown";
      EXPECT_NE(at(frame, 200, 100), kBlack);
    }
    engine.unlock_scene();
  }
  ASSERT_EQ(number_of("$done"), 1) << "the script did not finish within " << passes << " passes";
  EXPECT_TRUE(move_seen);
  EXPECT_TRUE(mid_fade_checked);
  EXPECT_TRUE(shown_checked);
  EXPECT_EQ(transitions_seen, 2);

  // After the second transition the image is gone: its area is the black background.
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* o = find_object("w");
  ASSERT_NE(o, nullptr);
  EXPECT_NE(o->on_fade, tween_step_fade);
  EXPECT_NE(o->on_move, tween_step_move);
  const std::vector<uint32_t> frame = frame_locked();
  engine.unlock_scene();
  int shown = 0;
  for (int y = 100; y < 100 + kSide; y++)
    for (int x = 200; x < 200 + kSide; x++) shown += at(frame, x, y) != kBlack;
  EXPECT_EQ(shown, 0) << "the second transition ends with the image gone";
  EXPECT_TRUE(end_script(engine));
  engine.stop();
  vars_clear_scene();
}

}  // namespace
