// The sound commands end to end: a start script loops a WAV between two points, fades it with
// SetVolume and sets a variable; on the test clock the fade reaches its target.
#include <gtest/gtest.h>

#include <string>

#include "engine_harness.h"
#include "game_folder.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SetSoundE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateSound(\"music\", BGM, \"sound/music\");\n"
    "\tSetLoop(\"music\", TRUE);\n"
    "\tSetLoopPoint(\"music\", 250, 1500);\n"
    "\tSetVolume(\"music\", 400, 250, \"SineOut\");\n"
    "\t$faded = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

SoundChannel* music_channel() {
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), "music"))
        return o->sound;
  return nullptr;
}

TEST(SetSoundEndToEnd, AFadeOfALoopingWavReachesItsTarget) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("sound/music.wav", wav_write(WavFormat{}, pcm_sine(2, 44100, 2 * 44100, 220, 8000)));
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (number_of("$faded") == 1) return true;
        engine.advance(4);
        return false;
      },
      20));
  // The script went on at once; the fade runs on the clock.
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (!engine.lock_scene()) return false;
        SoundChannel* ch = music_channel();
        const bool done = ch && ch->volume.load() == 250;
        engine.unlock_scene();
        if (!done) engine.advance(10);
        return done;
      },
      20));
  ASSERT_TRUE(engine.lock_scene());
  SoundChannel* ch = music_channel();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->loop_count.load(), -1);
  EXPECT_EQ(ch->loop_start.load(), 44100);   // 250 ms of 176,400 bytes a second
  EXPECT_EQ(ch->loop_end.load(), 264600);
  EXPECT_EQ(ch->state.load(), SOUND_READY);
  engine.unlock_scene();
  engine.stop();
  vars_clear_scene();
}

}  // namespace
