// CreateSound end to end: a start script makes a BGM object from an Ogg file named without
// its extension; the engine keeps the channel ready and shuts down cleanly. Sounds a script
// starts come out of the mixer after their primed silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "core/input.h"
#include "core/system.h"
#include "game_folder.h"
#include "platform/audio.h"
#include "platform/sync.h"
#include "scene/animate.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "scoped.h"
#include "sound/sound.h"
#include "sound_settled.h"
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

// A fresh channel plays its primed buffer of silence before its data: a script's SE is heard
// 128 ms after its play (two halves of 64 ms), its BGM 1 s after (two of 500 ms). The two
// files play one channel each; the mixer's output on the test clock tells when each began.
TEST(SoundEndToEnd, AScriptsSoundsBeginAfterTheirPrimedSilence) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               // The render thread stands still: nothing the script does waits for the clock.
               "\t$lock = LockVideo(TRUE);\n"
               "\tCreateSound(\"se\", SE, \"se\");\n"
               "\tCreateSound(\"bgm\", BGM, \"bgm\");\n"
               "\tRequest(\"se\", Play);\n"
               "\tRequest(\"bgm\", Play);\n"
               "\tWriteFile(\"played.txt\", \"1\", FALSE);\n"
               "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
               "}\n");
  // 16-bit stereo at the mixer's rate: the effect on the left only, the music on the right.
  auto one_side = [](int frames, bool left) {
    Bytes pcm(size_t(frames) * 4, 0);
    for (int i = 0; i < frames; i++) pcm[size_t(i) * 4 + (left ? 1 : 3)] = 0x20;
    return pcm;
  };
  folder.write("se.wav", wav_write(WavFormat{}, one_side(66150, true)));
  folder.write("bgm.wav", wav_write(WavFormat{}, one_side(66150, false)));
  vars_clear_scene();
  vars_clear_persistent();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(audio_device(), AUDIO_DEVICE_STEPPED);
  SoundChannel* channels[2] = {};
  // Each channel's stream thread sits in its wait for the next notification.
  auto settled = [&] {
    for (const SoundChannel* ch : channels) {
      if (!ch || ch->state.load() != SOUND_PLAYING) return false;
      const uint32_t left = thread_clock_wait_left(ch->thread);
      if (left == WAIT_INFINITE || left == 0 || ch->waiting.load() != SOUND_WAIT_NOTIFY)
        return false;
      for (Handle e : ch->notify)
        if (event_is_set(e)) return false;
    }
    return true;
  };
  // The clock has not moved since the plays: both began at the first frame mixed from here.
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (!folder.exists("played.txt")) return false;
        if (!channels[0]) {
          if (!engine.lock_scene()) return false;
          SceneObject* se = find_object("se");
          SceneObject* bgm = find_object("bgm");
          channels[0] = se ? se->sound : nullptr;
          channels[1] = bgm ? bgm->sound : nullptr;
          engine.unlock_scene();
        }
        return settled();
      },
      10));
  audio_capture_take();
  std::vector<int16_t> out;
  for (uint32_t moved = 0; moved < 1100; moved += 4) {
    engine.advance(4);
    ASSERT_TRUE(engine.wait_until(settled, 10)) << "at " << moved;
    const std::vector<int16_t> more = audio_capture_take();
    out.insert(out.end(), more.begin(), more.end());
  }
  auto first_heard = [&](size_t side) {
    for (size_t i = side; i < out.size(); i += 2)
      if (out[i] != 0) return (i - side) / 2;
    return out.size();
  };
  // 176 bytes a millisecond (44,100 four-byte frames a second, cut to whole bytes per ms).
  EXPECT_EQ(first_heard(0), size_t(176 * 64 / 4) * 2);
  EXPECT_EQ(first_heard(1), size_t(176 * 500 / 4) * 2);
  engine_request_quit();
  engine.stop();
  vars_clear_scene();
}

// A stopped sound with a loop region, saved and loaded: played after the load it starts
// from its start, as it does after a plain stop. (The rebuilt channel's stream thread ends
// while the load primes the channel; its end and the priming once raced, and the play
// then began at the loop start.) Eight loads in a row, each followed by a play, catch the
// race: the start of the data is heard once for the first play and once for each play
// after the save.
TEST(SoundEndToEnd, AStoppedLoopingSoundPlaysFromItsStartAfterALoad) {
  GameFolder folder;
  ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/xdg");
  // [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
  folder.write("system/System.ini",
               std::string("[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SoundLoad\r\n"
                           "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
                           "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               // The render thread stands still (the game's, and the loaded game's): no
               // statement waits on the clock for a frame.
               "\t$lock = LockVideo(TRUE);\n"
               "\tCreateSound(\"s\", SE, \"s\");\n"
               "\tSetLoop(\"s\", TRUE);\n"
               "\tSetLoopPoint(\"s\", 100, 200);\n"
               "\tRequest(\"s\", Play);\n"
               "\tWait(400);\n"
               "\tRequest(\"s\", Stop);\n"
               "\tSave(1);\n"
               "\t#round = #round + 1;\n"
               "\t$lock = LockVideo(TRUE);\n"
               "\tRequest(\"s\", Play);\n"
               "\tWait(300);\n"
               "\tRequest(\"s\", Stop);\n"
               "\tif (#round < 9) {\n\t\tLoad(1);\n\t}\n"
               "\t$done = 1;\n"
               "\tWaitKey();\n"
               "}\n");
  // Half a second of 16-bit stereo: the loop region is 100 to 200 ms in.
  const Bytes pcm = pcm_pattern(2, 16, 22050);
  folder.write("s.wav", wav_write(WavFormat{}, pcm));
  vars_clear_scene();
  vars_clear_persistent();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  SoundChannel* ch = nullptr;
  int32_t gain[2] = {};
  // Steps the clock 4 ms at a time, each step once the sound's threads have refilled what
  // the mixer plays next, keeping the output.
  std::vector<int16_t> out;
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (number_of("$done") == 1) return true;
        if (!engine.lock_scene()) return false;
        SceneObject* o = find_object("s");
        ch = o ? o->sound : nullptr;
        const bool settled = sound_channel_settled(ch);
        if (ch) {
          const int32_t volume = audio_buffer_volume(ch->buffer), pan = audio_buffer_pan(ch->buffer);
          gain[0] = audio_gain(volume - std::max(pan, 0));
          gain[1] = audio_gain(volume - std::max(-pan, 0));
        }
        engine.unlock_scene();
        if (!settled) return false;
        engine.advance(4);
        const std::vector<int16_t> more = audio_capture_take();
        out.insert(out.end(), more.begin(), more.end());
        return false;
      },
      60));
  EXPECT_EQ(number_of("#round"), 9);
  // The first 256 frames of the data at the channel's gains.
  std::vector<int16_t> start;
  for (size_t i = 0; i < 256 * 2; ++i) {
    const int16_t sample = int16_t(uint16_t(pcm[2 * i] | pcm[2 * i + 1] << 8));
    start.push_back(int16_t((sample * gain[i % 2]) >> 16));
  }
  int starts = 0;
  for (auto at = out.begin(); (at = std::search(at, out.end(), start.begin(), start.end())) != out.end(); ++at)
    starts++;
  EXPECT_EQ(starts, 10) << "plays that began at the data's start";
  engine_request_quit();
  engine.stop();
  vars_clear_scene();
  vars_clear_persistent();
}

}  // namespace
