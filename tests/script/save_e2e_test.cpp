// Save and load end to end: a game script builds a scene (a background, an image in mid-fade,
// a screen capture shown by an object), sets '$' and '#' variables and waits at a checkpoint
// where the test captures frame, objects and variables; the script saves slot 1 and, on the
// first pass only (a persistent variable tells: loads do not restore it), changes everything
// and loads slot 1 again. The resumed script goes on after its Save to a second checkpoint,
// where scene and variables equal the first capture. A loading picture fades in and out
// around the load. The same round trip with a movie object playing, with a full-window movie
// playing when the load comes, and with a process looping while the render thread draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/input.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/wndproc.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "movie_writer.h"
#include "present_centres.h"
#include "platform/movie.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "scoped.h"
#include "script/script.h"
#include "script/var.h"
#include "sound/movie.h"
#include "var_read.h"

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

std::string text_of(const char* name) {
  Variable* v = var_find(name);
  char buffer[256] = {};
  if (v) var_copy_text(v, buffer, sizeof buffer);
  return buffer;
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

// Steps render passes until pixel (x, y) of the frame is drawn (no longer the cleared 0 of a
// frame nothing was drawn into yet, or of the loading picture's clear), and returns that
// frame; empty when it is not drawn within a few hundred passes. A pass that only woke the
// render thread (the scene was not live) draws nothing, so one step is not enough.
std::vector<uint32_t> drawn_frame(EngineHarness& engine, int x, int y) {
  for (int pass = 0; pass < 300; pass++) {
    std::vector<uint32_t> frame = engine.frame();
    if (!frame.empty() && frame[size_t(y) * FRAME_WIDTH + size_t(x)] != 0) return frame;
    if (!engine.step(1)) break;
  }
  return {};
}

// A movie whose frames tell their index: frame f is grey 0x20 + 0x10 f all over. Four
// frames a second, so a frame stays while the clock moves on in small steps.
constexpr int kMovieFrames = 8;
uint32_t movie_grey(int f) { return 0x202020u + 0x101010u * uint32_t(f); }
int frame_of(uint32_t pixel) {
  const int blue = int(pixel & 0xFF);
  return (blue - 0x20) % 0x10 == 0 ? (blue - 0x20) / 0x10 : -1;
}
bool write_movie(const std::string& path, int fps) {
  MovieClipSpec spec;
  spec.width = 16;
  spec.height = 8;
  spec.frames = kMovieFrames;
  spec.fps = fps;
  spec.pixel = [](int f, int, int) { return movie_grey(f); };
  return movie_clip_write(path, spec);
}

class SaveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("start.txt", kStart);
    folder_.write("white.png", white_png());
    vars_clear_scene();
    vars_clear_persistent();
  }
  void TearDown() override {
    present_centres_stop();
    vars_clear_scene();
    vars_clear_persistent();
  }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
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
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// What a checkpoint sees of the movie object "mv".
struct MovieLook {
  bool found = false;
  int state = -1;
  int64_t position = -1;
  int texture_frame = -1;
  // The player's thread has put the frame due into its slot and waits for the next one.
  bool player_settled = false;
};

MovieLook look_at_movie(EngineHarness& engine) {
  MovieLook m;
  if (!engine.lock_scene()) return m;
  SceneObject* o = find_object("mv");
  if (o && o->movie && o->sprite && o->sprite->image) {
    m.found = true;
    m.state = o->movie->state.load();
    m.position = o->movie->position;
    m.texture_frame = frame_of(image_row(o->sprite->image, 4)[8]);
    const uint32_t id = o->movie->player ? movie_player_thread_id(o->movie->player) : 0;
    m.player_settled = id != 0 && (clock_wait_left(id) != WAIT_INFINITE ||
                                   movie_player_parked(o->movie->player));
  }
  engine.unlock_scene();
  return m;
}

// The main loop's load handling, counted: once a load ran, the clock is held so the
// restored movie is seen where the load left it.
std::atomic<int> g_loads{0};
int (*g_load_before)() = nullptr;
int counted_load() {
  const int r = g_load_before ? g_load_before() : 0;
  g_loads.fetch_add(1);
  return r;
}

TEST_F(SaveEndToEnd, AMovieObjectComesBackAtItsSavedFrameAndPlaysOn) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
                "\tCreateMovie(\"mv\", 1, 10, 20, FALSE, FALSE, \"clip.mkv\");\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\tSave(1);\n"
                "\tif (#loaded == 0) {\n"
                "\t\t#loaded = 1;\n"
                "\t\tWait(1000);\n"
                "\t\t#waited = 1;\n"
                "\t\twhile (#go == 0) {\n\t\t\tWait(10);\n\t\t}\n"
                "\t\tLoad(1);\n"
                "\t}\n"
                "\t$phase = 2;\n"
                "\tWait(600000);\n"
                "}\n");
  folder_.write("clip.mkv", std::string());
  ASSERT_TRUE(write_movie(folder_.path() + "/clip.mkv", 4));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // The movie plays on with the clock to its third frame (500 ms). The clock moves 1 ms a
  // look, and only while the player's thread waits for its next frame: however slow the
  // machine, the third frame is seen before the clock reaches the fourth (250 ms later).
  MovieLook saved;
  ASSERT_TRUE(engine.wait_until([&] {
    saved = look_at_movie(engine);
    // The movie thread draws the frame before it moves its position on.
    if (saved.texture_frame >= 2 && saved.position >= 5000000) return true;
    if (saved.player_settled) engine.advance(1);
    return false;
  }));
  ASSERT_EQ(saved.state, MOVIE_PLAYING);
  ASSERT_EQ(saved.texture_frame, 2);
  ASSERT_EQ(saved.position, 5000000);

  // The save comes within the saved frame's quarter second; then the first pass lets the
  // movie run on for a second (to its seventh frame) and loads. The WaitKey's end and the
  // Save wait for render passes through the scene lock, which the render thread holds
  // through its pacing: the clock moves on one pass at a time, only while the script waits
  // for the lock, and at most 200 ms into the frame. A script thread slow to take the key
  // spends none of that time.
  const uint32_t seen_at = engine.now();
  const Handle enter = input_event_handle(INPUT_ENTER);
  const Handle scene_mutex = g_locks[LOCK_SCENE - 1].mutex;
  ASSERT_TRUE(engine.wait_until([&] { return event_waiter_count(enter) > 0; }));
  event_set(enter);
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (number_of("#loaded") == 1) return true;
        if (engine.now() - seen_at < 200 && mutex_waiting(scene_mutex) > 0) engine.step(1);
        return false;
      },
      60));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("#waited") == 1; }));
  // The movie and render threads follow the clock on their own: the frame shows once they
  // have caught up with it.
  EXPECT_TRUE(advance_until(engine, [&] { return look_at_movie(engine).texture_frame >= 5; }));
  Variable* go = var_get_or_create("#go");
  ASSERT_NE(go, nullptr);
  g_loads.store(0);
  g_load_before = g_app_load_request;
  g_app_load_request = counted_load;
  var_set_number(go, 1);
  const bool resumed = engine.wait_until(
      [&] {
        if (number_of("$phase") == 2) return true;
        if (g_loads.load() == 0) engine.advance(4);
        return false;
      },
      30);
  g_app_load_request = g_load_before;
  ASSERT_TRUE(resumed);

  // Back at the saved frame and position, playing.
  const MovieLook loaded = look_at_movie(engine);
  ASSERT_TRUE(loaded.found);
  EXPECT_EQ(loaded.texture_frame, saved.texture_frame);
  EXPECT_EQ(loaded.position, saved.position);
  EXPECT_EQ(loaded.state, MOVIE_PLAYING);
  ASSERT_TRUE(engine.step(1));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame_of(frame[size_t(24) * FRAME_WIDTH + 18]), saved.texture_frame);
  // It plays on from there: the next frame comes a quarter second on.
  MovieLook later;
  ASSERT_TRUE(advance_until(engine, [&] {
    later = look_at_movie(engine);
    return later.texture_frame > saved.texture_frame;
  }, 10));
  EXPECT_EQ(later.texture_frame, saved.texture_frame + 1);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

TEST_F(SaveEndToEnd, ALoadStopsAFullWindowMoviePlayingInAProcess) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000040);\n"
                "\tCreateProcess(\"proc\", 0, 0, 0, \"player\");\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\tSave(1);\n"
                "\tif (#loaded == 0) {\n"
                "\t\t#loaded = 1;\n"
                "\t\tCreateColor(\"red\", 3, 0, 0, 1024, 576, #FF0000);\n"
                "\t\tRequest(\"proc\", Start);\n"
                "\t\twhile ($go == 0) {\n\t\t}\n"
                "\t\tLoad(1);\n"
                "\t}\n"
                "\t$phase = 2;\n"
                "\tWait(600000);\n"
                "}\n"
                "cut player\n{\n"
                "begin:\n"
                "\tMoviePlay(\"clip.mkv\", FALSE);\n"
                "\t$played = 1;\n"
                "}\n");
  folder_.write("clip.mkv", std::string());
  ASSERT_TRUE(write_movie(folder_.path() + "/clip.mkv", 1));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // The script sets $phase before its WaitKey lets the scene be drawn.
  const std::vector<uint32_t> first = drawn_frame(engine, 500, 300);
  ASSERT_FALSE(first.empty());
  // The presenting thread holds the scene lock: the hook changes under it.
  ASSERT_TRUE(engine.lock_scene());
  present_centres_start();
  engine.unlock_scene();
  event_set(input_event_handle(INPUT_ENTER));
  // The process plays the movie over the window, holding the scene; the load comes then.
  ASSERT_TRUE(advance_until(engine, [] { return wndproc_mode() == WNDPROC_MOVIE; }));
  Variable* go = var_get_or_create("$go");
  ASSERT_NE(go, nullptr);
  var_set_number(go, 1);
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  ASSERT_TRUE(engine.lock_scene());
  present_centres_stop();
  engine.unlock_scene();
  // The load did not wait for the eight-second movie to end: its last frame never showed.
  const std::vector<uint32_t> centres = present_centres();
  EXPECT_NE(std::find(centres.begin(), centres.end(), movie_grey(0)), centres.end());
  EXPECT_EQ(std::find(centres.begin(), centres.end(), movie_grey(kMovieFrames - 1)),
            centres.end());
  EXPECT_EQ(g_movie_state.load(), MOVIE_STOPPED);
  EXPECT_EQ(wndproc_mode(), WNDPROC_GAME);
  EXPECT_EQ(number_of("$played"), -1) << "the script after the movie ran before the load";
  ASSERT_TRUE(engine.lock_scene());
  const bool red = find_object("red") != nullptr;
  const bool proc = find_object("proc") != nullptr;
  engine.unlock_scene();
  EXPECT_FALSE(red);
  EXPECT_TRUE(proc);
  const std::vector<uint32_t> second = drawn_frame(engine, 500, 300);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[size_t(300) * FRAME_WIDTH + 500], first[size_t(300) * FRAME_WIDTH + 500]);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

TEST_F(SaveEndToEnd, ASaveWhileAProcessLoopsAndTheSceneDrawsLoads) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                "\tCreateTexture(\"w\", 1, 100, 80, \"white.png\");\n"
                "\tFade(\"w\", 600000, 0, NULL, FALSE);\n"
                "\tCreateProcess(\"proc\", 0, 0, 0, \"spin\");\n"
                "\tRequest(\"proc\", Start);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\tSave(1);\n"
                "\tif (#loaded == 0) {\n"
                "\t\t#loaded = 1;\n"
                "\t\t$a = 9;\n"
                "\t\tDelete(\"w\");\n"
                "\t\tLoad(1);\n"
                "\t}\n"
                "\t$phase = 2;\n"
                "\tWait(600000);\n"
                "}\n"
                "cut spin\n{\n"
                "begin:\n"
                "\twhile ($n >= 0) {\n"
                "\t\t$n = $n + 1;\n"
                "\t\tif ($n % 50 == 0) {\n"
                "\t\t\tCreateColor(\"box\", 2, $n % 900, 10, 16, 16, #00FF00);\n"
                "\t\t}\n"
                "\t}\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1 && number_of("$n") > 100; }));
  ASSERT_TRUE(engine.step(3));
  event_set(input_event_handle(INPUT_ENTER));
  // The clock moves on all the while: the render thread draws while the slot is written.
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  EXPECT_EQ(number_of("#loaded"), 1);
  EXPECT_EQ(number_of("$a"), -1);
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* w = find_object("w");
  const bool fading = w && w->on_fade == tween_step_fade;
  const bool proc = find_object("proc") != nullptr;
  engine.unlock_scene();
  EXPECT_TRUE(fading);
  EXPECT_TRUE(proc);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

}  // namespace
