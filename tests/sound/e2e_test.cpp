// CreateSound end to end: a start script makes a BGM object from an Ogg file named without
// its extension; the engine keeps the channel ready and shuts down cleanly.
#include <gtest/gtest.h>

#include <string>

#include "engine_harness.h"
#include "game_folder.h"
#include "scene/animate.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SoundE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateSound(\"music\", BGM, \"sound/music\");\n"
    "\tCreateSound(\"nothing\", BGM, \"sound/absent\");\n"
    "\tCreateSound(\"wrongkind\", bgm, \"sound/music\");\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

SceneObject* find_object(const char* name) {
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), name)) return o;
  return nullptr;
}

TEST(SoundEndToEnd, CreateSoundMakesAReadyBgmChannel) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("sound/music.ogg", ogg_write(2, 44100, pcm_sine(2, 44100, 22050, 220, 8000)));
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(g_sound.initialised.load(), 1);
  ASSERT_NE(g_sound.silent, nullptr);
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (number_of("$ready") == 1) return true;
        engine.advance(4);
        return false;
      },
      20));
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* music = find_object("music");
  ASSERT_NE(music, nullptr);
  ASSERT_NE(music->sound, nullptr);
  EXPECT_EQ(music->sound->kind, SOUND_BGM);
  EXPECT_EQ(music->sound->state.load(), SOUND_READY);
  EXPECT_STREQ(music->sound->file_name, "sound/music.ogg");
  EXPECT_EQ(music->sound->format.samples_per_sec, 44100u);
  // RemainTime and DurationTime of the object come from the channel: half a second.
  ASSERT_NE(g_animate_hooks.sound_remaining_ms, nullptr);
  EXPECT_EQ(g_animate_hooks.sound_remaining_ms(music), 500);
  EXPECT_EQ(g_animate_hooks.sound_length_ms(music), 500);
  EXPECT_EQ(g_scene_hooks.sound_is_playing(music->sound), 0);
  EXPECT_EQ(find_object("nothing"), nullptr);
  EXPECT_EQ(find_object("wrongkind"), nullptr);
  engine.unlock_scene();
  engine.stop();
  EXPECT_EQ(g_sound.initialised.load(), 0);
  vars_clear_scene();
}

}  // namespace
