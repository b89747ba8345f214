// The demo game: it plays unattended from its start to its last choice, every wait of it
// timed; and its own rule image, made by our PNG writer, is a diagonal ramp of green from the
// top left to the bottom right, so a transition through it wipes across the screen. With
// OSTREVAN_WRITE_DEMO_IMAGES set in the environment the image test writes the file first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/input.h"
#include "core/system.h"
#include "engine_harness.h"
#include "pointer_input.h"
#include "game_folder.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "scoped.h"
#include "var_read.h"
#include "script/block.h"
#include "script/save.h"
#include "script/script.h"
#include "sound/sound.h"
#include "platform/audio.h"
#include "platform/sync.h"

#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "image_writer.h"

namespace {

// The main loop's load handling, counted.
int g_loads = 0;
int g_loaded_slot = 0;  // the slot of the last load
int (*g_load_before)() = nullptr;
int counted_load() {
  g_loaded_slot = g_load_slot.load();
  const int r = g_load_before ? g_load_before() : 0;
  g_loads++;
  return r;
}

int ramp(int x, int y) { return (x + y) * 255 / (FRAME_WIDTH - 1 + FRAME_HEIGHT - 1); }

Bytes rule_png() {
  PngSpec spec;
  spec.width = FRAME_WIDTH;
  spec.height = FRAME_HEIGHT;
  spec.colour_type = 2;  // grey in RGB: the transition reads the green byte
  for (int y = 0; y < FRAME_HEIGHT; y++)
    for (int x = 0; x < FRAME_WIDTH; x++) spec.pixels.insert(spec.pixels.end(), 3, uint8_t(ramp(x, y)));
  return png_write(spec);
}

TEST(DemoImages, TheRuleImageIsADiagonalRampOfGreen) {
  const std::string path = std::string(OSTREVAN_SOURCE_DIR) + "/examples/demo/image/rule.png";
  if (std::getenv("OSTREVAN_WRITE_DEMO_IMAGES")) {
    const Bytes png = rule_png();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct Decoded {
    Image* image = image_alloc();
    ~Decoded() { image_release(&image); }
  } decoded;
  Image* image = decoded.image;
  ASSERT_EQ(png_decode(file.data(), file.size(), image), 1);
  ASSERT_EQ(image->width, FRAME_WIDTH);
  ASSERT_EQ(image->height, FRAME_HEIGHT);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(image->pixels);
  int wrong = 0;
  for (int y = 0; y < FRAME_HEIGHT; y++)
    for (int x = 0; x < FRAME_WIDTH; x++)
      wrong += int((words[size_t(y) * FRAME_WIDTH + x] >> 8) & 0xFF) != ramp(x, y);
  EXPECT_EQ(wrong, 0);
}

// The demo, copied into a game folder, runs on the test clock until its main chapter waits
// in the last select. Its first pictures wait for a key: the test presses Enter every second
// of clock; every later wait of the demo ends on its own.
TEST(DemoPlay, PlaysUnattendedToItsLastChoice) {
  namespace fs = std::filesystem;
  GameFolder folder;
  const fs::path demo = fs::path(OSTREVAN_SOURCE_DIR) / "examples/demo";
  for (const auto& entry : fs::recursive_directory_iterator(demo)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    folder.write(fs::relative(entry.path(), demo).generic_string(), bytes);
  }
  // The demo counts its visits in the save folder: one of the test's own.
  ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/save");
  {
    EngineHarness engine(folder);
    ASSERT_TRUE(engine.start());
    ScriptBlock* main = &g_script_roots[0].first_block;
    uint32_t moved = 0;
    bool arc_seen = false, wipe_seen = false, cube_seen = false, badge_seen = false;
    auto find = [](const char* path) -> SceneObject* {
      for (SceneRoot* r = &g_scene_roots; r; r = r->next)
        if (r->context_id != -1)
          if (SceneObject* o = obj_find_path(root_first_object(r->context_id), path)) return o;
      return nullptr;
    };
    const bool reached = engine.wait_until(
        [&] {
          if (__atomic_load_n(&main->select_end[0], __ATOMIC_ACQUIRE)) return true;
          // A look at the objects every 64 ms of clock: the arc and the wipe last 1.5 s.
          if (moved % 64 == 0 && engine.lock_scene()) {
            SceneObject* figure = find("Anim/anim/figure");
            SceneObject* cover = find("Anim/anim/cover");
            arc_seen |= figure && figure->on_move == tween_step_move && figure->move.points;
            wipe_seen |= cover && cover->on_transition == tween_step_transition;
            // The turning cube: rendered, a wall in the middle of its picture.
            SceneObject* cube = find("Anim/anim/cube");
            if (cube && cube->cube && cube->cube->rendered && cube->on_rotate == tween_step_rotate)
              cube_seen |= image_row(cube->cube->sprite->image, 288)[512] != 0xFF000000u;
            badge_seen |= find("seen") != nullptr;
            engine.unlock_scene();
          }
          if (moved % 1000 == 0) input_event_set(1, INPUT_ENTER);
          engine.advance(8);
          moved += 8;
          return false;
        },
        240);
    EXPECT_TRUE(reached) << "still playing after " << moved << " ms of the demo's clock";
    EXPECT_TRUE(arc_seen) << "the figure's arc";
    EXPECT_TRUE(wipe_seen) << "the wipe through the rule image";
    EXPECT_TRUE(cube_seen) << "the turning cube";
    // The animations were never read before: no "seen" badge over them.
    EXPECT_FALSE(badge_seen);
    // The volume slider's value, read with ScrollbarValue once its thumb was paged and
    // stepped: off both ends of the track.
    EXPECT_GT(number_of("$volume"), 0);
    EXPECT_LT(number_of("$volume"), 1000);
    // Labels are drawn white on their boxes: each area of the frame holds white text.
    struct Label {
      int x, y, width;
    };
    auto expect_labels = [&](const std::vector<Label>& labels) {
      // The last select makes the scene live again and presents at once, pacing that frame
      // on the clock from its own thread: the first passes are let through it.
      ASSERT_TRUE(engine.step(30, true));
      const std::vector<uint32_t> frame = engine.frame();
      ASSERT_FALSE(frame.empty());
      for (const Label& at : labels) {
        int white = 0;
        for (int y = at.y; y < at.y + 40; y++)
          for (int x = at.x; x < at.x + at.width; x++) {
            const uint32_t p = frame[size_t(y) * 1024 + size_t(x)];
            white += (p & 0xFF) > 0xC0 && (p >> 8 & 0xFF) > 0xC0 && (p >> 16 & 0xFF) > 0xC0;
          }
        EXPECT_GT(white, 50) << "the label at " << at.x << "," << at.y;
      }
    };
    // The last menu's eight labels.
    expect_labels({{48, 342, 384}, {48, 402, 384}, {48, 462, 384}, {508, 342, 384},
                   {508, 402, 384}, {508, 462, 384}, {508, 522, 384}, {48, 522, 384}});
    // The last menu's buttons: the button menu, one of its scenes, and back.
    auto state_of = [&](const char* path) {
      int state = -1;
      if (!engine.lock_scene()) return state;
      if (SceneObject* o = find(path)) state = o->choice_state;
      engine.unlock_scene();
      return state;
    };
    auto until = [&](const std::function<bool()>& done) {
      return engine.wait_until(
          [&] {
            if (done()) return true;
            engine.advance(8);
            return false;
          },
          60);
    };
    // Each input comes again until the choice shows it: one that lands between the select's
    // look at the pointer and its wait is not seen (a player moves or clicks again).
    auto again_until = [&](const std::function<bool()>& input, const std::function<bool()>& done) {
      return until([&] { return done() || (input() && false); });
    };
    auto click = [&](const char* path, int x, int y) {
      return again_until([&] { return pointer_move(engine, x, y); },
                         [&] { return state_of(path) == 0x10; }) &&
             again_until([&] { return pointer_button(engine, true); },
                         [&] { return state_of(path) == 0x1000; }) &&
             again_until([&] { return pointer_button(engine, false); },
                         [&] { return state_of(path) != 0x1000; });
    };
    if (reached) {
      ASSERT_TRUE(click("tour", 240, 362));
      ASSERT_TRUE(until([&] { return state_of("Choices/walk") == 0; }));
      // The button menu's title and its seven labels.
      expect_labels({{40, 40, 944}, {92, 140, 360}, {92, 220, 360}, {92, 300, 360},
                     {572, 140, 360}, {572, 220, 360}, {572, 300, 360}, {332, 380, 360}});

      // The music, faded out and stopped before the last menu, plays again in the button menu.
      struct Music {
        int state = -1;
        uint32_t play = 0;
        int remaining = -1;
        bool held = false;
        bool quiet = false;  // the stream thread waits, no refill in flight
      };
      auto music = [&] {
        Music m;
        if (!engine.lock_scene()) return m;
        SceneObject* o = find("music");
        if (SoundChannel* ch = o ? o->sound : nullptr) {
          m.state = ch->state.load();
          uint32_t write = 0;
          audio_buffer_get_position(ch->buffer, &m.play, &write);
          m.remaining = sound_channel_remaining_ms(ch);
          m.held = !audio_buffer_is_playing(ch->buffer);
          m.quiet = ch->waiting.load() != SOUND_WAIT_BUSY && !event_is_set(ch->notify[0]) &&
                    !event_is_set(ch->notify[1]);
        }
        engine.unlock_scene();
        return m;
      };
      ASSERT_TRUE(until([&] { return music().state == SOUND_PLAYING; }));
      const uint32_t heard_from = music().play;
      ASSERT_TRUE(until([&] { return music().play != heard_from; })) << "the music plays on";

      // The walker: a click starts its process, which carries its picture across and back
      // while the menu waits; a second click stops it, and the picture comes to rest.
      auto walker = [&](int* x) {
        int state = -1;
        if (!engine.lock_scene()) return state;
        SceneObject* process = find("Choices/walker");
        SceneObject* pic = find("Choices/walker/pic");
        if (process && process->process) state = process->process->block->state.load();
        if (pic && x) *x = pic->x;
        engine.unlock_scene();
        return state;
      };
      int x = 0;
      EXPECT_EQ(walker(&x), BLOCK_PROCESS_PARKED);
      EXPECT_EQ(x, 72);
      ASSERT_TRUE(click("Choices/walk", 752, 158));
      bool across = false;
      ASSERT_TRUE(until([&] {
        across |= walker(&x) == BLOCK_RUNNING && x >= 880;
        return across && x <= 80;
      })) << "the picture went across " << across << " and is at " << x;
      ASSERT_TRUE(click("Choices/walk", 752, 158));
      // The move under way ends (1.6 s at most); no next one starts. Moves stand still while
      // the main block runs its case and the scene is not live: the clock counts from when
      // the menu waits again.
      ASSERT_TRUE(until([&] { return walker(nullptr) == BLOCK_PROCESS_FINISHED && scene_is_live(); }));
      uint32_t from = engine.now();
      ASSERT_TRUE(until([&] { return engine.now() - from >= 1700; }));
      // The render thread steps the move on that clock only at its next pass, which a busy
      // machine may not have run yet.
      ASSERT_TRUE(engine.step(1, true));
      walker(&x);
      const int rest = x;
      EXPECT_TRUE(rest == 72 || rest == 888) << rest;
      from = engine.now();
      ASSERT_TRUE(until([&] { return engine.now() - from >= 2000; }));
      ASSERT_TRUE(engine.step(1, true));
      EXPECT_EQ(walker(&x), BLOCK_PROCESS_FINISHED);
      EXPECT_EQ(x, rest);

      // Pause: the music stands still, its play cursor and remaining time with it, over two
      // seconds of clock (four of its buffer halves); resume plays on from there.
      ASSERT_TRUE(click("Choices/pause", 752, 238));
      ASSERT_TRUE(until([&] { return music().state == SOUND_PAUSED; }));
      ASSERT_TRUE(engine.wait_until([&] {
        const Music m = music();
        return m.held && m.quiet;
      }));
      const Music paused = music();
      from = engine.now();
      ASSERT_TRUE(until([&] { return engine.now() - from >= 2000; }));
      ASSERT_TRUE(engine.wait_until([&] { return music().quiet; }));
      const Music later = music();
      EXPECT_EQ(later.state, SOUND_PAUSED);
      EXPECT_EQ(later.play, paused.play);
      EXPECT_EQ(later.remaining, paused.remaining);
      ASSERT_TRUE(click("Choices/resume", 752, 318));
      ASSERT_TRUE(until([&] { return music().state == SOUND_PLAYING; }));
      ASSERT_TRUE(until([&] { return music().play != paused.play; })) << "the music plays on";

      ASSERT_TRUE(click("Choices/move", 272, 238));
      // The scene's picture runs across, then the menu waits again under the pointer.
      bool ran = false;
      ASSERT_TRUE(until([&] {
        if (engine.lock_scene()) {
          for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
            ran |= std::string(n->object->name) == "runner" && n->object->on_move == tween_step_move;
          engine.unlock_scene();
        }
        return ran && state_of("Choices/move") == 0x10;
      })) << "ran " << ran << " state " << state_of("Choices/move");
      // Paused again, then back: the music plays on to fade out and stops.
      ASSERT_TRUE(click("Choices/pause", 752, 238));
      ASSERT_TRUE(until([&] { return music().state == SOUND_PAUSED; }));
      ASSERT_TRUE(click("Choices/back", 512, 398));
      EXPECT_TRUE(until([&] { return music().state == SOUND_STOPPED; }));
      // Back in the last menu, whose buttons answer the pointer again.
      ASSERT_TRUE(pointer_move(engine, 240, 362));
      EXPECT_TRUE(until([&] { return state_of("tour") == 0x10; }));

      // The menu's save and load: slot 2 keeps the picture SetImage changed and the toned
      // one, and its load composes them as they were.
      auto pictures = [&] {
        std::vector<uint32_t> part;
        const std::vector<uint32_t> frame = engine.frame();
        for (int y = 20; y < 68 && !frame.empty(); y++)
          for (int x = 860; x < 1004; x++) part.push_back(frame[size_t(y) * FRAME_WIDTH + x] & 0xFFFFFF);
        return part;
      };
      auto image_of = [&](const char* path, int* width, uint32_t* format, int* tone) {
        if (!engine.lock_scene()) return;
        if (SceneObject* o = find(path); o && o->sprite && o->sprite->image) {
          *width = o->sprite->image->width;
          *format = o->sprite->image->format;
          *tone = o->sprite->image->tone_code;
        }
        engine.unlock_scene();
      };
      ASSERT_TRUE(engine.step(2));
      const std::vector<uint32_t> saved_look = pictures();
      ASSERT_FALSE(saved_look.empty());
      const std::string slot2 = "save/Ostrevan/Demo/1.0/";
      ASSERT_TRUE(click("save", 700, 482));
      // The save is complete once its commit file is gone.
      ASSERT_TRUE(until([&] {
        return folder.exists(slot2 + "0002/frames.qvf") && !folder.exists(slot2 + "0002/commit.qvf") &&
               folder.exists(slot2 + "common/val.qvf") && !folder.exists(slot2 + "0002/val.qvf.tmp");
      }));
      EXPECT_TRUE(folder.exists(slot2 + "images/0002_0000.qvf")) << "the SetImage picture";
      g_loads = 0;
      g_load_before = g_app_load_request;
      g_app_load_request = counted_load;
      const bool clicked = click("resume", 700, 542);
      const bool loaded = until([&] { return g_loads > 0 && g_load_slot.load() == 0; });
      g_app_load_request = g_load_before;
      ASSERT_TRUE(clicked);
      ASSERT_TRUE(loaded) << "loads " << g_loads << " quit " << g_quit.load();
      ASSERT_TRUE(engine.step(3));
      int width = 0, tone = 0;
      uint32_t format = 0;
      image_of("menu_pic", &width, &format, &tone);
      EXPECT_EQ(width, 64);
      EXPECT_NE(format & IMAGE_KIND_RUNTIME, 0u);
      image_of("menu_toned", &width, &format, &tone);
      EXPECT_NE(tone, 0);
      EXPECT_EQ(pictures(), saved_look);

      // The menu's load: slot 1 holds the opening, which plays again; the animations, read
      // through since, now show the "seen" badge.
      g_loads = 0;
      g_loaded_slot = 0;
      g_app_load_request = counted_load;
      const bool load_clicked = click("load", 700, 362);
      const bool opening = until([&] { return g_loads > 0 && g_load_slot.load() == 0; });
      g_app_load_request = g_load_before;
      ASSERT_TRUE(load_clicked);
      ASSERT_TRUE(opening) << "loads " << g_loads << " quit " << g_quit.load();
      EXPECT_EQ(g_loaded_slot, 1);
      uint32_t replayed = 0;
      EXPECT_TRUE(engine.wait_until(
          [&] {
            if (replayed % 64 == 0 && engine.lock_scene()) {
              badge_seen |= find("seen") != nullptr;
              engine.unlock_scene();
            }
            if (badge_seen) return true;
            if (replayed % 1000 == 0) input_event_set(1, INPUT_ENTER);
            engine.advance(8);
            replayed += 8;
            return false;
          },
          120))
          << "no badge after " << replayed << " ms of the demo's clock";
    }
    engine.stop();
  }
  // Today's date, written as a plain note in the save folder.
  const std::vector<uint8_t> note = folder.read("save/Ostrevan/Demo/1.0/note.txt");
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const std::string year = std::to_string(1900 + local.tm_year);
  EXPECT_EQ(std::string(note.begin(), note.end()).substr(0, year.size()), year);
  // The opening, saved in slot 1 for the menu's load.
  for (const char* name : {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf"})
    EXPECT_TRUE(folder.exists(std::string("save/Ostrevan/Demo/1.0/0001/") + name)) << name;
  g_quit.store(0);
}

}  // namespace
