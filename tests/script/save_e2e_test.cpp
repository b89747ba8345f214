// Save and load end to end: a game script builds a scene (a background, an image in mid-fade,
// a screen capture shown by an object), sets '$' and '#' variables and waits at a checkpoint
// where the test captures frame, objects and variables; the script saves slot 1 and, on the
// first pass only (a persistent variable tells: loads do not restore it), changes everything
// and loads slot 1 again. The resumed script goes on after its Save to a second checkpoint,
// where scene and variables equal the first capture. A loading picture fades in and out
// around the load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/input.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "script/script.h"
#include "script/var.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveE2E\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
    "\tCreateTexture(\"w\", 1, 100, 80, \"white.png\");\n"
    "\tCreateTexture(\"shot\", 2, 600, 300, \"SCREEN\");\n"
    "\tZoom(\"shot\", 0, 250, 250, NULL, FALSE);\n"
    "\t#SYSTEM_loading_image = \"white.png\";\n"
    "\t$a = 5;\n"
    "\t$name = \"kept\";\n"
    "\tFade(\"w\", 2000, 0, NULL, FALSE);\n"
    "\tMove(\"w\", 2000, 300, 200, NULL, FALSE);\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tSave(1);\n"
    "\tif (#loaded == 0) {\n"
    "\t\t#loaded = 1;\n"
    "\t\t$a = 9;\n"
    "\t\t$name = \"changed\";\n"
    "\t\tDelete(\"w\");\n"
    "\t\tCreateColor(\"red\", 3, 0, 0, 1024, 576, #FF0000);\n"
    "\t\tLoad(1);\n"
    "\t}\n"
    "\t$phase = 2;\n"
    "\tWait(600000);\n"
    "}\n";

constexpr int kSide = 64;

Bytes white_png() {
  PngSpec spec;
  spec.width = spec.height = kSide;
  spec.colour_type = 2;
  spec.pixels.assign(size_t(kSide) * kSide * 3, 255);
  return png_write(spec);
}

double number_of(const char* name) {
  Variable* v = var_find(name);
  return v ? var_number(v) : -1;
}

std::string text_of(const char* name) {
  Variable* v = var_find(name);
  char buffer[256] = {};
  if (v) var_copy_text(v, buffer, sizeof buffer);
  return buffer;
}

SceneObject* find_object(const char* path) {
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), path)) return o;
  return nullptr;
}

// What a checkpoint sees of the scene.
struct Capture {
  std::vector<uint32_t> frame;
  uint32_t fade_frame = 0, move_frame = 0;
  int opacity = -1, x = 0, y = 0, shot_scale = 0;
  bool fading = false, moving = false, red = false;
  double a = 0;
  std::string name;
};

Capture capture(EngineHarness& engine) {
  Capture c;
  c.frame = engine.frame();
  EXPECT_TRUE(engine.lock_scene());
  if (SceneObject* w = find_object("w")) {
    c.fading = w->on_fade == tween_step_fade;
    c.moving = w->on_move == tween_step_move;
    c.fade_frame = w->fade.frame;
    c.move_frame = w->move.frame;
    c.opacity = w->sprite ? w->sprite->opacity : -1;
    c.x = w->x;
    c.y = w->y;
  }
  if (SceneObject* s = find_object("shot"); s && s->sprite && s->sprite->transform)
    c.shot_scale = s->sprite->transform->scale_x;
  c.red = find_object("red") != nullptr;
  engine.unlock_scene();
  c.a = number_of("$a");
  c.name = text_of("$name");
  return c;
}

class SaveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_xdg_ = old ? old : "";
    had_xdg_ = old != nullptr;
    setenv("XDG_DATA_HOME", (folder_.path() + "/xdg").c_str(), 1);
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("start.txt", kStart);
    folder_.write("white.png", white_png());
    vars_clear_scene();
    vars_clear_persistent();
  }
  void TearDown() override {
    vars_clear_scene();
    vars_clear_persistent();
    if (had_xdg_)
      setenv("XDG_DATA_HOME", saved_xdg_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  GameFolder folder_;
  std::string saved_xdg_;
  bool had_xdg_ = false;
};

TEST_F(SaveEndToEnd, ALoadedSlotShowsTheSavedSceneAndVariables) {
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([] { return number_of("$phase") == 1; }, 10));
  // The fade and the move run a few frames, then stand still with the clock.
  ASSERT_TRUE(engine.step(20));
  const Capture first = capture(engine);
  ASSERT_TRUE(first.fading);
  ASSERT_TRUE(first.moving);
  ASSERT_GT(first.fade_frame, 0u);
  ASSERT_GT(first.opacity, 0);
  ASSERT_LT(first.opacity, 255);
  ASSERT_EQ(first.shot_scale, 250);

  // Enter ends the wait; the clock moves on until the script has saved, changed everything,
  // loaded and gone on to its second checkpoint.
  event_set(input_event_handle(INPUT_ENTER));
  ASSERT_TRUE(engine.wait_until(
      [&] {
        engine.advance(4);
        return number_of("$phase") == 2;
      },
      30))
      << "#loaded " << number_of("#loaded") << " $a " << number_of("$a");
  ASSERT_TRUE(engine.step(1));
  const Capture second = capture(engine);
  EXPECT_EQ(number_of("#loaded"), 1);
  EXPECT_EQ(second.a, first.a);
  EXPECT_EQ(second.name, first.name);
  EXPECT_FALSE(second.red) << "the object made after the save is gone";
  EXPECT_TRUE(second.fading);
  EXPECT_TRUE(second.moving);
  EXPECT_EQ(second.shot_scale, first.shot_scale);
  // The tweens go on from where they stood at the save, a little after the first capture.
  EXPECT_GE(second.fade_frame, first.fade_frame);
  EXPECT_LE(second.opacity, first.opacity);
  EXPECT_GT(second.opacity, 0);
  EXPECT_GE(second.x, first.x);
  EXPECT_LT(second.x, 300);
  // The background shows where the red screen was drawn before the load.
  ASSERT_FALSE(second.frame.empty());
  EXPECT_EQ(second.frame[10 * FRAME_WIDTH + 10], first.frame[10 * FRAME_WIDTH + 10]);

  // The slot's files, with the screen capture as the slot's first run-time image.
  std::string folder = g_settings.save_folder;
  for (char& c : folder)
    if (c == '\\') c = '/';
  const std::filesystem::path save = folder;
  for (const char* name : {"0001/script.qvf", "0001/frames.qvf", "0001/bklg.qvf",
                           "0001/val.qvf", "common/val.qvf", "images/0001_0000.qvf"})
    EXPECT_TRUE(std::filesystem::exists(save / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(save / "0001/commit.qvf"));
  // The script ends before the engine stops: skip mode ends its last Wait (absolute skip, so
  // unread text after it does not end skipping).
  g_system.skip_absolute.store(1);
  g_skip_mode.store(1);
  EXPECT_TRUE(engine.wait_until([&] {
    event_set(g_skip_event);
    engine.advance(10000);
    const ScriptContext* root = &g_script_roots[0];
    return root->thread != HANDLE_NONE && thread_has_ended(root->thread) != 0;
  }));
  g_skip_mode.store(0);
  g_system.skip_absolute.store(0);
  engine.stop();
}

}  // namespace
