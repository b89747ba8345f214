// The evaluator's queries of other modules, end to end: a game script asks them at points
// the test holds it (WaitKey) and writes what it got with WriteFile; the test reads the
// files. Save slots and their mount, the time of tweens and sounds on the test clock, scroll
// bars, the level of a playing sound and the bounded wait of a polling call, and the read
// flags behind Conquest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/input.h"
#include "core/settings.h"
#include "core/system.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "sound_settled.h"
#include "fake_font.h"
#include "game_folder.h"
#include "image_writer.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scoped.h"
#include "core/thread.h"
#include "script/read_flags.h"
#include "script/script.h"
#include "script/var.h"
#include "sound/sound.h"
#include "text/text.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

namespace fs = std::filesystem;

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=BuiltinE2E\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

Bytes white_png() {
  PngSpec spec;
  spec.width = spec.height = 16;
  spec.colour_type = 2;
  spec.pixels.assign(size_t(16) * 16 * 3, 255);
  return png_write(spec);
}

class BuiltinEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("white.png", white_png());
    vars_clear_scene();
    vars_clear_persistent();
  }
  void TearDown() override {
    vars_clear_scene();
    vars_clear_persistent();
  }

  // What the script wrote to a file of the game folder, as text.
  std::string out(const std::string& name) const {
    std::vector<uint8_t> bytes = folder_.read(name);
    return std::string(bytes.begin(), bytes.end());
  }

  fs::path save_folder() const {
    std::string folder = g_settings.save_folder;
    for (char& c : folder)
      if (c == '\\') c = '/';
    return folder;
  }

  // Waits (without moving the clock) until the script reached `phase`.
  static bool reach(EngineHarness& engine, int phase) {
    return engine.wait_until([&] { return number_of("$phase") == phase; }, 10);
  }

  // Waits until the script reached `phase`, moving the clock only by what the render
  // thread's frame pacing still needs, and only while a thread queues for the scene lock the
  // render thread holds through that pacing (the script waits for that pass to freeze the
  // scene): a script slow to get there on a busy machine does not see the clock run ahead.
  static bool reach_with_passes(EngineHarness& engine, int phase) {
    return engine.wait_until(
        [&] {
          if (number_of("$phase") == phase) return true;
          if (lock_waiters(LOCK_SCENE) == 0) return false;
          const Handle render = g_wait_sources.scene_thread;
          const uint32_t left = render != HANDLE_NONE ? thread_clock_wait_left(render) : WAIT_INFINITE;
          if (left != WAIT_INFINITE && left > 0) engine.advance(left);
          return false;
        },
        10);
  }

  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

// ---- ExistSave and MountSavedata ----

TEST_F(BuiltinEndToEnd, ExistSaveAndMountSeeTheSlotFiles) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203040);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\t$never = ExistSave(2);\n"
                "\tSave(1);\n"
                "\t$saved = ExistSave(1);\n"
                "\t$mount_saved = MountSavedata(1);\n"
                "\t$mount_empty = MountSavedata(2);\n"
                "\tSave(3);\n"
                "\tDeleteSaveFile(3);\n"
                "\t$deleted = ExistSave(3);\n"
                "\tSave(4);\n"
                "\tSave(5);\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n"
                "\t$no_thumb = ExistSave(4);\n"
                "\t$no_backlog = ExistSave(5);\n"
                "\t$inverted = !ExistSave(1);\n"
                "\t$s = String(\"%d %d %d %d %d %d %d %d\", $never, $saved, $mount_saved, "
                "$mount_empty, $deleted, $no_thumb, $no_backlog, $inverted);\n"
                "\tWriteFile(\"out.txt\", $s, FALSE);\n"
                "\t$phase = 3;\n"
                "\tWaitKey();\n"
                "\t$c = String(\"%d\", ExistSave(1));\n"
                "\tWriteFile(\"common.txt\", $c, FALSE);\n"
                "\t$phase = 4;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // The scene is drawn once, so the saves have a picture to make thumbnails of.
  ASSERT_TRUE(engine.step(3));
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  const fs::path save = save_folder();
  // A save made outside the menus (no system script captured the scene) has no thumbnail
  // anyway; either way slot 4 has none now.
  fs::remove(save / "0004/thum.qvf");
  ASSERT_TRUE(fs::exists(save / "0004/script.qvf"));
  fs::remove(save / "0005/bklg.qvf");
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 3; }));
  // never saved, saved, mounted, empty mount, deleted, without thumbnail, without backlog,
  // and '!' before the call.
  EXPECT_EQ(out("out.txt"), "0 1 1 0 0 1 0 0");
  // Slot 1 whole, but the common variables gone: no save to load.
  fs::remove(save / "common/val.qvf");
  ASSERT_TRUE(fs::exists(save / "0001/script.qvf"));
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 4; }));
  EXPECT_EQ(out("common.txt"), "0");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// A slot's files under a number no Load takes (0, below it, past the last slot) are no save:
// ExistSave says so, as it says yes for the first and the last slot with the same files.
TEST_F(BuiltinEndToEnd, ExistSaveSeesOnlySlotsALoadTakes) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203040);\n"
                "\tSave(1);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\t$s = String(\"%d %d %d %d %d\", ExistSave(1), ExistSave(9999), ExistSave(0), "
                "ExistSave(-1), ExistSave(10000));\n"
                "\tWriteFile(\"out.txt\", $s, FALSE);\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  const fs::path save = save_folder();
  ASSERT_TRUE(fs::exists(save / "0001/script.qvf"));
  for (const char* folder : {"9999", "0000", "-001", "10000"})
    fs::copy(save / "0001", save / folder, fs::copy_options::recursive);
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  EXPECT_EQ(out("out.txt"), "1 1 0 0 0");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

TEST_F(BuiltinEndToEnd, ALoadAfterASaveOverTheMountedSlotRestoresTheNewState) {
  // #passes counts the passes after the first Save (loads leave '#' variables alone): a
  // load of the mount, taken before the second Save, would resume after the first one and
  // count again.
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$v = 1;\n"
                "\tSave(1);\n"
                "\t#passes = #passes + 1;\n"
                "\t$mounted = MountSavedata(1);\n"
                "\t$v = 2;\n"
                "\tSave(1);\n"
                "\tif (#loaded == 0) {\n"
                "\t\t#loaded = 1;\n"
                "\t\t$v = 3;\n"
                "\t\tLoad(1);\n"
                "\t}\n"
                "\t$s = String(\"%d %d %d\", $mounted, $v, #passes);\n"
                "\tWriteFile(\"out.txt\", $s, FALSE);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  EXPECT_EQ(number_of("#loaded"), 1);
  EXPECT_EQ(out("out.txt"), "1 2 1");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

TEST_F(BuiltinEndToEnd, AFailedMountLeavesNoEarlierMountBehind) {
  // Slot 1 is saved at A ($v = 1), kept aside by the test, saved again at B ($v = 2) and
  // mounted; the test puts A's files back, and a mount of an empty slot fails. The load of
  // slot 1 must read the disk and resume after A; the stale mount would resume after B.
  // '#' variables count the passes after each Save (loads leave them alone).
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$v = 1;\n"
                "\tSave(1);\n"
                "\t#after_a = #after_a + 1;\n"
                "\tif (#stage == 0) {\n"
                "\t\t$phase = 1;\n"
                "\t\tWaitKey();\n"
                "\t\t$v = 2;\n"
                "\t}\n"
                "\tSave(1);\n"
                "\t#after_b = #after_b + 1;\n"
                "\tif (#stage == 0) {\n"
                "\t\t#stage = 1;\n"
                "\t\t$m1 = MountSavedata(1);\n"
                "\t\t$phase = 2;\n"
                "\t\tWaitKey();\n"
                "\t\t$m7 = MountSavedata(7);\n"
                "\t\t$t = String(\"%d %d\", $m1, $m7);\n"
                "\t\tWriteFile(\"mount.txt\", $t, FALSE);\n"
                "\t\tLoad(1);\n"
                "\t}\n"
                "\t$s = String(\"%d %d %d\", $v, #after_a, #after_b);\n"
                "\tWriteFile(\"out.txt\", $s, FALSE);\n"
                "\t$phase = 3;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  const fs::path save = save_folder();
  const fs::path aside = fs::path(folder_.path()) / "aside";
  fs::create_directories(aside);
  const char* const files[] = {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf"};
  for (const char* name : files) fs::copy_file(save / "0001" / name, aside / name);
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  for (const char* name : files)
    fs::copy_file(aside / name, save / "0001" / name, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 3; }));
  EXPECT_EQ(out("mount.txt"), "1 0");
  // Resumed after A: $v back to 1, A counted twice and B passed again.
  EXPECT_EQ(out("out.txt"), "1 2 2");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- RemainTime, DurationTime, PassageTime ----

// The script starts a 2,000 ms Fade and Move and a 2,000 ms sound at one instant and writes
// the three times of each (remaining, duration, passed) at the checkpoints the test holds.
const char kTimes[] =
    "\nchapter main\n{\n"
    "\tCreateTexture(\"f\", 1, 0, 0, \"white.png\");\n"
    "\tCreateTexture(\"m\", 1, 100, 0, \"white.png\");\n"
    "\tCreateSound(\"s\", SE, \"tone\");\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tFade(\"f\", 2000, 0, NULL, FALSE);\n"
    "\tMove(\"m\", 2000, 500, 0, NULL, FALSE);\n"
    "\tRequest(\"s\", Play);\n"
    "\twhile ($phase < 5) {\n"
    "\t\t$s = String(\"%d %d %d %d %d %d %d %d %d %d\", MilliTime(), RemainTime(\"f\"), "
    "DurationTime(\"f\"), PassageTime(\"f\"), RemainTime(\"m\"), DurationTime(\"m\"), "
    "PassageTime(\"m\"), RemainTime(\"s\"), DurationTime(\"s\"), PassageTime(\"s\"));\n"
    "\t\t$name = String(\"t%d.txt\", $phase);\n"
    "\t\tWriteFile($name, $s, FALSE);\n"
    "\t\t$phase = $phase + 1;\n"
    "\t\tWaitKey();\n"
    "\t}\n"
    "}\n";

// True once the channel's stream thread waits for the buffer to be played on, with no
// refill due (or the channel has stopped).
bool stream_settled(const SoundChannel* ch) {
  if (ch->state.load() != SOUND_PLAYING) return true;
  bool settled = ch->waiting.load() == SOUND_WAIT_NOTIFY;
  for (Handle e : ch->notify) settled = settled && !event_is_set(e);
  return settled;
}

TEST_F(BuiltinEndToEnd, TimesOfTweensAndASoundFollowTheClock) {
  folder_.write("start.txt", kTimes);
  // Two seconds of a quiet tone, 22,050 frames a second, mono.
  folder_.write("tone.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                      pcm_sine(1, 22050, 44100, 440, 2000)));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  // The script waits for the key with the scene live.
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1 && scene_is_live(); }));
  // The sound object lives to the end of the script; its channel is watched without the
  // scene lock later, since a wait for that lock moves the clock.
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* sound = find_object("s");
  const SoundChannel* channel = sound ? sound->sound : nullptr;
  engine.unlock_scene();
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(engine.step(2));
  ASSERT_TRUE(press_enter(engine));
  // The script freezes the scene after the render pass that ends the current frame: the
  // tweens and the sound start at that instant, and the first line is written there.
  ASSERT_TRUE(reach_with_passes(engine, 2));
  const uint32_t t0 = engine.now();
  // Then the clock moves on in render passes (16 ms each) up to each checkpoint and on to
  // its time without a pass; the script writes what it sees there.
  for (const auto& [ms, phase] : {std::pair{500u, 3}, {1000u, 4}, {5000u, 5}}) {
    // Tweens stand still until the script's WaitKey makes the scene live again: the clock
    // waits for that (a busy machine may not have run the script there yet).
    ASSERT_TRUE(engine.wait_until([] { return scene_is_live(); })) << ms;
    // The sound's stream thread starts and refills in real time: each pass waits for it.
    while (engine.now() - t0 + 16 <= ms) {
      ASSERT_TRUE(engine.wait_until([&] { return sound_channel_settled(channel); }));
      ASSERT_TRUE(engine.step(1));
    }
    if (engine.now() - t0 < ms) engine.advance(ms - (engine.now() - t0));
    ASSERT_TRUE(engine.wait_until([&] { return stream_settled(channel); }));
    ASSERT_TRUE(press_enter(engine));
    ASSERT_TRUE(reach_with_passes(engine, phase)) << ms;
  }
  // Each line: the clock, then remaining, duration and passed time of the fade, the move
  // and the sound; the clock counts from the first line, written when they started. The
  // checkpoints: the start, 500 ms, 1,000 ms, and 5,000 ms when everything has ended.
  struct Line {
    int ms, time[9];
  };
  auto line = [&](int i) {
    Line l{};
    const std::string text = out("t" + std::to_string(i) + ".txt");
    EXPECT_EQ(std::sscanf(text.c_str(), "%d %d %d %d %d %d %d %d %d %d", &l.ms, &l.time[0],
                          &l.time[1], &l.time[2], &l.time[3], &l.time[4], &l.time[5],
                          &l.time[6], &l.time[7], &l.time[8]),
              10)
        << text;
    return l;
  };
  const int start = line(1).ms;
  const Line first = line(1), half = line(2), later = line(3), last = line(4);
  // Tweens: 2,000 ms at 60 frames a second are 120 frames of 16 ms: 1,920 ms remain before
  // the first frame, then 16 ms less with every frame the render passes counted, never
  // more frames than the clock holds (time while the scene is held for the script does not
  // count); a tween that ended has no time left.
  for (int k : {0, 3}) {
    SCOPED_TRACE(k ? "move" : "fade");
    EXPECT_EQ(first.time[k], 1920) << "no frame yet";
    for (const Line* l : {&first, &half, &later}) {
      const int remaining = l->time[k], duration = l->time[k + 1], passed = l->time[k + 2];
      EXPECT_EQ(duration, 2000);
      EXPECT_EQ(remaining % 16, 0);
      EXPECT_EQ(remaining + passed, 2000);
      EXPECT_LE(1920 - remaining, l->ms - start);
    }
    EXPECT_LT(half.time[k], first.time[k]);
    EXPECT_LT(later.time[k], half.time[k]);
    EXPECT_EQ(last.time[k], 0);
    EXPECT_EQ(last.time[k + 1], 0);
    EXPECT_EQ(last.time[k + 2], 0);
  }
  // The sound: its length, and the time the decoder has not yet reached, which runs ahead
  // of the clock by at most what the buffer holds; nothing is left once it played out. The
  // stream thread may still be refilling from the render pass the script waited for, so
  // between RemainTime and PassageTime one refill (64 ms of an SE channel) may come in.
  for (const Line* l : {&first, &half, &later, &last}) {
    const int remaining = l->time[6], duration = l->time[7], passed = l->time[8];
    EXPECT_EQ(duration, 2000);
    EXPECT_GE(remaining + passed, 2000);
    EXPECT_LE(remaining + passed, 2064);
    EXPECT_GE(remaining, std::max(0, 2000 - (l->ms - start) - 250));
  }
  EXPECT_GT(first.time[6], 1750);
  EXPECT_LT(half.time[6], first.time[6]);
  EXPECT_LT(later.time[6], half.time[6]);
  EXPECT_EQ(last.time[6], 0);
  EXPECT_GE(half.ms - start, 500);
  EXPECT_GE(last.ms - start, 5000);
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- ScrollbarValue ----

TEST_F(BuiltinEndToEnd, ScrollbarValueFollowsTheThumb) {
  // Tracks of 200 points (x 100 up to 300): index / 199, written in thousandths.
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateScrollbar(\"b0\", 1, 100, 100, 300, 100, 0, HORIZONTAL, \"white.png\");\n"
                "\tCreateScrollbar(\"b5\", 1, 100, 200, 300, 200, 500, HORIZONTAL, \"white.png\");\n"
                "\tCreateScrollbar(\"b10\", 1, 100, 300, 300, 300, 1000, HORIZONTAL, \"white.png\");\n"
                "\t$name = \"b5\";\n"
                "\t$a = String(\"%d %d %d %d %d\", ScrollbarValue(\"b0\") * 1000, "
                "ScrollbarValue(\"b5\") * 1000, ScrollbarValue(\"b10\") * 1000, "
                "ScrollbarValue($name) * 1000, ScrollbarValue(\"none\") * 1000);\n"
                "\tWriteFile(\"start.txt.out\", $a, FALSE);\n"
                "\tSetScrollbar(\"b0\", \"b0\");\n"
                "\tRequest(\"b0\", Increment);\n"
                "\tSetScrollbar(\"b5\", \"b5\");\n"
                "\tSetScrollSpeed(\"b5\", 40);\n"
                "\tRequest(\"b5\", Increment);\n"
                "\tSetScrollbar(\"b10\", \"b10\");\n"
                "\tRequest(\"b10\", Decrement);\n"
                "\t$b = String(\"%d %d %d\", ScrollbarValue(\"b0\") * 1000, "
                "ScrollbarValue(\"b5\") * 1000, ScrollbarValue(\"b10\") * 1000);\n"
                "\tWriteFile(\"moved.txt\", $b, FALSE);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // Start values 0, 500 (index 99) and 1,000; a string variable naming the bar; no such
  // object.
  EXPECT_EQ(out("start.txt.out"), "0 497 1000 497 0");
  // One step of 1, one of 40, one back from the end.
  EXPECT_EQ(out("moved.txt"), "5 698 994");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- SoundAmplitude ----

TEST_F(BuiltinEndToEnd, SoundAmplitudeIsTheLevelOfThePlayingSound) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateSound(\"s\", SE, \"loud\");\n"
                "\tCreateTexture(\"w\", 1, 0, 0, \"white.png\");\n"
                "\t$before = SoundAmplitude(\"s\");\n"
                "\tRequest(\"s\", Play);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\t$playing = SoundAmplitude(\"s\");\n"
                "\t$no_sound = SoundAmplitude(\"w\");\n"
                // A class asked of a sound that is no voice: 0 while it plays.
                "\t$playing_class = SoundAmplitude(\"s\", \"SE\");\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n"
                "\t$ended = SoundAmplitude(\"s\");\n"
                "\t$a = String(\"%d %d %d %d %d\", $before, $playing, $no_sound, $ended, "
                "$playing_class);\n"
                "\tWriteFile(\"level.txt\", $a, FALSE);\n"
                // With a class no voice has: 0 after the 3,000 ms wait.
                "\t$t1 = MilliTime();\n"
                "\t$phase = 3;\n"
                "\t$c = SoundAmplitude(\"s\", \"NOBODY\");\n"
                "\t$t2 = MilliTime();\n"
                // Again; the state event ends the wait at once.
                "\t$phase = 4;\n"
                "\t$d = SoundAmplitude(\"s\", \"NOBODY\");\n"
                "\t$t3 = MilliTime();\n"
                "\t$b = String(\"%d %d %d %d\", $c, $t2 - $t1, $d, $t3 - $t2);\n"
                "\tWriteFile(\"class.txt\", $b, FALSE);\n"
                "\t$phase = 5;\n"
                "\tWaitKey();\n"
                "}\n");
  // Five seconds of a loud tone.
  folder_.write("loud.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                      pcm_sine(1, 22050, 5 * 22050, 440, 20000)));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* sound = find_object("s");
  const SoundChannel* channel = sound ? sound->sound : nullptr;
  engine.unlock_scene();
  ASSERT_NE(channel, nullptr);
  // The stream thread has handed on its first data; the script asks while it plays.
  ASSERT_TRUE(advance_until(engine, [&] { return channel->level.load() > 0; }, 1));
  ASSERT_TRUE(press_enter(engine));
  // The call with a class finds no voice and waits (on the clock) for one; the state event
  // ends that wait at once, with the sound still playing.
  const Handle script = g_script_roots[0].thread;
  ASSERT_TRUE(engine.wait_until(
      [&] {
        if (number_of("$phase") == 2 || thread_clock_wait_left(script) != WAIT_INFINITE)
          return true;
        const Handle render = g_wait_sources.scene_thread;
        const uint32_t left = render != HANDLE_NONE ? thread_clock_wait_left(render) : WAIT_INFINITE;
        if (left != WAIT_INFINITE && left > 0) engine.advance(left);
        return false;
      },
      10));
  if (number_of("$phase") != 2) event_set(g_state_event);
  ASSERT_TRUE(reach_with_passes(engine, 2));
  ASSERT_EQ(channel->state.load(), SOUND_PLAYING);
  // The sound plays out with the clock.
  ASSERT_TRUE(advance_until(engine, [&] { return channel->state.load() == SOUND_STOPPED; }));
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(reach_with_passes(engine, 3));
  // The call waits on the clock: it ends when the clock has moved on by 3,000 ms.
  ASSERT_TRUE(engine.advance_through_wait(script));
  ASSERT_TRUE(engine.wait_until([] { return number_of("$phase") == 4; }));
  ASSERT_TRUE(engine.wait_until([&] { return thread_clock_wait_left(script) != WAIT_INFINITE; }));
  event_set(g_state_event);
  ASSERT_TRUE(reach_with_passes(engine, 5));
  const std::string level = out("level.txt");
  int before = -1, playing = -1, no_sound = -1, ended = -1, playing_class = -1;
  ASSERT_EQ(std::sscanf(level.c_str(), "%d %d %d %d %d", &before, &playing, &no_sound, &ended,
                        &playing_class),
            5)
      << level;
  // Not yet played, playing (a tone of amplitude 20,000 reads in the thousands), an object
  // without a sound, played out.
  EXPECT_EQ(before, 0);
  EXPECT_GT(playing, 1000);
  EXPECT_EQ(no_sound, 0);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(playing_class, 0);
  EXPECT_EQ(out("class.txt"), "0 3000 0 0");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// Lip sync: a message's voice is the sound of its text object, and with a class only a voice
// of that class counts. The scene that shows the message counts as read once its text was
// typed.
TEST_F(BuiltinEndToEnd, SoundAmplitudeOfAVoicedMessageAsksItsVoiceClass) {
  FakeFontScope fake;
  folder_.write("talk.txt",
                "\nscene talk\n{\n"
                "\tCreateColor(\"msg\", 500, 0, 300, 1024, 200, #102040);\n"
                "\tLoadText(\"talk\", \"msg\", \"l1\", 900, 150, 0, 16);\n"
                "\tRequest(\"msg/*\", Enter);\n"
                "\twhile (SoundAmplitude(\"msg/l1\", \"Aya\") == 0) {\n"
                "\t\tWait(20);\n"
                "\t}\n"
                "\t$aya = SoundAmplitude(\"msg/l1\", \"Aya\");\n"
                "\t$part = SoundAmplitude(\"msg/l1\", \"ya\");\n"
                "\t$any = SoundAmplitude(\"msg/l1\", null);\n"
                "\t$plain = SoundAmplitude(\"msg/l1\");\n"
                "\t$phase = 1;\n"
                "\t$bob = SoundAmplitude(\"msg/l1\", \"Bob\");\n"
                "\t$s = String(\"%d %d %d %d %d\", $aya > 1000, $part > 1000, $any > 1000, "
                "$plain > 1000, $bob);\n"
                "\tWriteFile(\"voice.txt\", $s, FALSE);\n"
                "\tWaitText(\"msg/l1\");\n"
                "\t$ended = SoundAmplitude(\"msg/l1\");\n"
                "\t<PRE msg>\n"
                "[l1]ab<VOICE NAME=\"Aya\" CLASS=\"Aya\" SRC=\"loud\">cd\n"
                "</PRE>\n"
                "}\n");
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$before = Conquest(\"talk.txt\", \"talk\");\n"
                "\tcall_scene talk.txt->talk\n"
                "\t$after = Conquest(\"talk.txt\", \"talk\");\n"
                "\t$s = String(\"%d %d %d\", $ended, $before, $after);\n"
                "\tWriteFile(\"read.txt\", $s, FALSE);\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n"
                "}\n");
  // Ten seconds of a loud tone: long enough that a script thread lagging behind the clock on
  // a loaded machine still hears it.
  folder_.write("loud.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                      pcm_sine(1, 22050, 10 * 22050, 440, 20000)));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  // The text types up to its voice, which plays on the text object's channel; the script's
  // loop lets the scene run until it hears the voice (a look that hears nothing may wait its
  // 3,000 ms of the clock).
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }, 4, 120));
  // The voice plays to its end before the text is done.
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }, 8));
  // The voice's class, part of it, NULL (no class test) and no class all read the level;
  // a class the voice does not have reads 0.
  EXPECT_EQ(out("voice.txt"), "1 1 1 1 0");
  // No voice once the text is done; the scene was unread before and read after.
  EXPECT_EQ(out("read.txt"), "0 0 1");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- Code inside a message ----

// Code in a message's text runs once, on its own thread, in the scene that shows the
// message, when the typing reaches it; the text waits for it to end and then types on.
TEST_F(BuiltinEndToEnd, CodeInAMessageRunsOnceWhereTheTypingReachesIt) {
  FakeFontScope fake;
  folder_.write("talk.txt",
                "\nscene talk\n{\n"
                "\tCreateColor(\"msg\", 500, 0, 300, 1024, 200, #102040);\n"
                "\tLoadText(\"talk\", \"msg\", \"l1\", 900, 150, 0, 16);\n"
                "\tRequest(\"msg/*\", Enter);\n"
                "\tWaitText(\"msg/l1\");\n"
                "\t$typed = 1;\n"
                "\t<PRE msg>\n"
                "[l1]ab{ $runs = $runs + 1; $seen = $typed + 10; $file = ModuleFileName(0); }cd\n"
                "</PRE>\n"
                "}\n");
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$runs = 0;\n"
                "\t$typed = 0;\n"
                "\tcall_scene talk.txt->talk\n"
                "\t$s = String(\"%d %d %s\", $runs, $seen, $file);\n"
                "\tWriteFile(\"code.txt\", $s, FALSE);\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }, 8, 60));
  // Once, before the text was done, from the scene's own file.
  EXPECT_EQ(out("code.txt"), "1 10 talk.txt");
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- The file layer and the clock: ReadFile, AvailableFile, ModuleFileName, Time ----

TEST_F(BuiltinEndToEnd, FileQueriesReadTheGameFolderAndNameTheRunningScript) {
  // A head with a line break and a double-byte character; a file longer than a text holds.
  folder_.write("note.txt", std::string("Ab\r\n\x83\x41z"));
  folder_.write("long.txt", std::string(1100, 'q'));
  folder_.write("empty.txt", std::string());
  folder_.write("sub/inner.txt", "in");
  folder_.write("other.txt",
                "\nscene part\n{\n"
                "\t$other = ModuleFileName(7);\n"
                "}\n");
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$t0 = Time();\n"
                "\t$note = ReadFile(\"NOTE.TXT\");\n"
                "\t$path = \"sub\\\\inner.txt\";\n"
                "\t$inner = ReadFile($path);\n"
                "\t$missing = ReadFile(\"gone.txt\");\n"
                "\t$long = Strlen(ReadFile(\"long.txt\"));\n"
                "\t$read_value = ReadFile(5);\n"
                "\t$here = ModuleFileName(3);\n"
                "\tcall_scene other.txt->part\n"
                "\t$a = String(\"%d %d %d %d %d\", AvailableFile(\"note.txt\"), "
                "AvailableFile(\"Sub/Inner.txt\"), AvailableFile(\"gone.txt\"), "
                "AvailableFile(\"sub\"), AvailableFile(\"empty.txt\"));\n"
                "\tWriteFile(\"note.out\", $note, FALSE);\n"
                "\t$s = String(\"%s|%s|%d|%d|%s|%s\", $inner, $missing, $long, $read_value, "
                "$here, $other);\n"
                "\tWriteFile(\"out.txt\", $s, FALSE);\n"
                "\tWriteFile(\"available.txt\", $a, FALSE);\n"
                "\t$t1 = Time();\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "}\n");
  const double before = double(std::time(nullptr));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  const double after = double(std::time(nullptr));
  // The whole head, bytes as they are, found regardless of case.
  EXPECT_EQ(out("note.out"), "Ab\r\n\x83\x41z");
  // A path from a variable with a folder; a missing file gives no text, so the variable takes
  // the value, which is the argument's (0 for a name, 5 for a number); a long file is cut to
  // what a text holds. The script file's own name, from the start script and from a scene of
  // another file.
  EXPECT_EQ(out("out.txt"), "in|0|1023|5|start.txt|other.txt");
  // Loads, loads (any case), does not exist, exists but is not a file, exists but loads
  // nothing (empty).
  EXPECT_EQ(out("available.txt"), "1 1 -1 0 0");
  // Seconds of the wall clock, not the test clock.
  EXPECT_GE(number_of("$t0"), before);
  EXPECT_LE(number_of("$t1"), after);
  EXPECT_LE(number_of("$t0"), number_of("$t1"));
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- EnableDirect3DHAL ----

TEST_F(BuiltinEndToEnd, EnableDirect3DHALAnswersWhetherTheFilteredPresenterIsReady) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$hal = EnableDirect3DHAL();\n"
                "\t$not_hal = !EnableDirect3DHAL();\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\t$hal = EnableDirect3DHAL();\n"
                "\t$not_hal = !EnableDirect3DHAL();\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // The window's renderer is up once the game runs: the filtered path can be used.
  ASSERT_EQ(g_system.d3d_present_ready.load(), 1);
  EXPECT_EQ(number_of("$hal"), 1);
  EXPECT_EQ(number_of("$not_hal"), 0);
  // Without the presenter (a lost device not yet back) the answer follows at once.
  g_system.d3d_present_ready = 0;
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  EXPECT_EQ(number_of("$hal"), 0);
  EXPECT_EQ(number_of("$not_hal"), 1);
  g_system.d3d_present_ready = 1;
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

// ---- Conquest ----

// Blocks whose lines are run (and so read) or only asked about; side.txt is never loaded.
const char kStory[] =
    "\nscene intro\n{\n\t$in_intro = 1;\n\t$more = 2;\n}\n"
    "\nscene other\n{\n\t$x = 1;\n\t$y = 2;\n}\n"
    "\nscene third\n{\n\t$z = 1;\n\t$w = 2;\n}\n";
const char kSide[] =
    "\nscene part\n{\n\t$p = 1;\n\t$q = 2;\n}\n"
    "\nscene rest\n{\n\t$r = 1;\n\t$s = 2;\n}\n";

TEST_F(BuiltinEndToEnd, ConquestAsksAndMarksTheReadFlagsOfABlock) {
  folder_.write("story.txt", kStory);
  folder_.write("side.txt", kSide);
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\t$before = Conquest(\"story.txt\", \"intro\");\n"
                "\tcall_scene story.txt->intro\n"
                "\t$after = Conquest(\"story.txt\", \"intro\");\n"
                "\t$whole = Conquest(\"story.txt\", NULL);\n"
                "\t$whole_none = Conquest(\"never.txt\", null);\n"
                "\t$no_label = Conquest(\"story.txt\", \"nothing\");\n"
                "\t$s = String(\"%d %d %d %d %d\", $before, $after, $whole, $whole_none, "
                "$no_label);\n"
                "\tWriteFile(\"shown.txt\", $s, FALSE);\n"
                // TRUE answers the state before and marks; FALSE clears; a number variable.
                "\t$t1 = Conquest(\"story.txt\", \"other\", TRUE);\n"
                "\t$t2 = Conquest(\"story.txt\", \"other\");\n"
                "\t$t3 = Conquest(\"story.txt\", \"other\", false);\n"
                "\t$t4 = Conquest(\"story.txt\", \"other\");\n"
                "\t$one = 1;\n"
                "\t$t5 = Conquest(\"story.txt\", \"third\", $one);\n"
                "\t$t6 = Conquest(\"story.txt\", \"third\");\n"
                "\t$zero = 0;\n"
                "\t$t7 = Conquest(\"story.txt\", \"third\", $zero);\n"
                "\t$t8 = Conquest(\"story.txt\", \"third\");\n"
                // Made unread, then read again.
                "\tcall_scene story.txt->other\n"
                "\t$t9 = Conquest(\"story.txt\", \"other\");\n"
                "\t$s = String(\"%d %d %d %d %d %d %d %d %d\", $t1, $t2, $t3, $t4, $t5, $t6, $t7, "
                "$t8, $t9);\n"
                "\tWriteFile(\"flags.txt\", $s, FALSE);\n"
                // The whole map made unread, then read.
                "\t$w1 = Conquest(\"story.txt\", null, FALSE);\n"
                "\t$w2 = Conquest(\"story.txt\", \"intro\");\n"
                "\t$w3 = Conquest(\"story.txt\", NULL, TRUE);\n"
                "\t$w4 = Conquest(\"story.txt\", \"intro\");\n"
                "\t$s = String(\"%d %d %d %d\", $w1, $w2, $w3, $w4);\n"
                "\tWriteFile(\"whole.txt\", $s, FALSE);\n"
                // A file no context holds: read for the query alone.
                "\t$f1 = Conquest(\"side.txt\", \"part\");\n"
                "\t$f2 = Conquest(\"side.txt\", \"part\", TRUE);\n"
                "\t$f3 = Conquest(\"side.txt\", \"part\");\n"
                "\t$f4 = Conquest(\"side.txt\", \"rest\");\n"
                "\t$f5 = Conquest(\"missing.txt\", \"part\");\n"
                "\t$s = String(\"%d %d %d %d %d\", $f1, $f2, $f3, $f4, $f5);\n"
                "\tWriteFile(\"side.out\", $s, FALSE);\n"
                "\tExit();\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([&] {
    if (!engine.pump()) return true;
    engine.advance(4);
    return false;
  }, 30));
  const std::string cqst = save_folder().string() + "/common/cqst.qvf";
  engine.stop();
  // Unread before its lines ran, read after; the whole map exists for a file read, not for
  // one never seen (NULL in any case); a label the file does not have.
  EXPECT_EQ(out("shown.txt"), "0 1 1 0 0");
  // TRUE answers what was there and marks, FALSE makes it unread, a number variable not 0
  // is TRUE and 0 is FALSE; a cleared block that is read again counts as read.
  EXPECT_EQ(out("flags.txt"), "0 1 1 0 0 1 1 0 1");
  EXPECT_EQ(out("whole.txt"), "1 0 1 1");
  // A file that is not loaded: unread, marked (answering what was there), read; another
  // block of it untouched; a file that does not exist.
  EXPECT_EQ(out("side.out"), "0 0 1 0 0");
  // What Exit saved: side.txt's "part" marked, its "rest" not.
  const std::string saved = load_game_file(cqst.c_str());
  ASSERT_NE(saved, "<none>");
  ASSERT_EQ(read_flags_parse(reinterpret_cast<const uint8_t*>(saved.data()),
                             uint32_t(saved.size())),
            1);
  uint32_t length = 0;
  const uint8_t* flags = read_flags_lookup("side.txt", &length);
  ASSERT_NE(flags, nullptr);
  const std::string side = kSide;
  ASSERT_EQ(length, side.size());
  const size_t part = side.find('{'), part_end = side.find('}');
  const size_t rest = side.find('{', part_end), rest_end = side.find('}', rest);
  // The range: from after the brace up to the byte before the last line break.
  for (size_t i = part + 1; i + 1 < part_end; i++) EXPECT_EQ(flags[i], 1) << i;
  bool rest_unread = false;
  for (size_t i = rest + 1; i < rest_end; i++) rest_unread = rest_unread || flags[i] == 0;
  EXPECT_TRUE(rest_unread);
  read_flags_free();
}

}  // namespace
