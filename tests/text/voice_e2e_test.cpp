// A voiced message end to end: the VOICE tag's WAV plays on a VOICE channel into the audio
// output as the text reaches it, the backlog keeps the voice entry, and a press and release
// over the row's icon in the open backlog plays the voice again on the backlog's channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "core/wndproc.h"
#include "core/system.h"
#include "core/window.h"
#include "e2e_fixture.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "image_writer.h"
#include "sound_settled.h"
#include "platform/audio.h"
#include "platform/message.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/script.h"
#include "script/var.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "text/backlog.h"
#include "text/text.h"

namespace {

const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=VoiceE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
    "[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\nscript=backlog.txt\r\nicon_voice=icon%d.png#3\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateName(\"msg\");\n"
    "\tLoadText(\"main\", \"msg\", \"l1\", 1024, 576, 0, 16);\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "<PRE msg>\n"
    "[l1]ab<VOICE NAME=\"Aya\" CLASS=\"Aya\" SRC=\"v01\">cd\n"
    "</PRE>\n"
    "}\n";

// The backlog with a scroll bar that its select keeps testing: the bar's drag follows the
// pointer over the voice icons too.
const char kBacklogScript[] =
    "\nchapter main\n{\n"
    "\tCreateBacklog(\"log\", 10);\n"
    "\tCreateScrollbar(\"bar\", 20, 1000, 100, 1000, 500, 0, VERTICAL, \"icon0.png\");\n"
    "\tSetScrollbar(\"bar\", \"log\");\n"
    "\t$opened = 1;\n"
    "\twhile (1) {\n\t\tselect {\n\t\t\tcase bar: {\n\t\t\t}\n\t\t}\n\t}\n"
    "}\n";

// Whether `part` (interleaved stereo) occurs in `out`.
bool heard(const std::vector<int16_t>& out, const std::vector<int16_t>& part) {
  return std::search(out.begin(), out.end(), part.begin(), part.end()) != out.end();
}

// One game with the voice file `wav` (half a second of `pcm`).
void play_voiced_line(const Bytes& pcm, const Bytes& wav) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("backlog.txt", std::string(kBacklogScript));
  PngSpec icon;
  icon.width = icon.height = 16;
  icon.colour_type = 6;
  icon.pixels.assign(16 * 16 * 4, 255);
  for (int i = 0; i < 3; i++) folder.write("icon" + std::to_string(i) + ".png", png_write(icon));
  folder.write("v01.wav", wav);
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(wait_ready(engine));
  SceneObject* o = start_typing(engine);
  ASSERT_NE(o, nullptr);
  // The tag made a VOICE channel of the file for the third slot (the render thread has not
  // stepped the text yet: the test clock stands still).
  SoundChannel* voice = o->text->voice[2] ? o->text->voice[2]->channel : nullptr;
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->kind, SOUND_VOICE);
  EXPECT_STREQ(voice->file_name, "v01.wav");

  // The voice at the output's gains (the VOICE master factor of the settings).
  const int32_t volume = audio_buffer_volume(voice->buffer), pan = audio_buffer_pan(voice->buffer);
  const int32_t gain[2] = {audio_gain(volume - std::max(pan, 0)),
                           audio_gain(volume - std::max(-pan, 0))};
  std::vector<int16_t> want;
  const std::vector<int16_t> samples = [&] {
    std::vector<int16_t> s(pcm.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(pcm[2 * i] | pcm[2 * i + 1] << 8));
    return s;
  }();
  // 256 frames from a tenth of a second in.
  for (size_t i = 4410 * 2; i < 4666 * 2; ++i) want.push_back(int16_t((samples[i] * gain[i % 2]) >> 16));

  // The clock moves the mixer no further until both channels' stream threads have filled
  // what comes next.
  auto settled = [&] {
    return sound_channel_settled(voice) && (!g_backlog || sound_channel_settled(g_backlog->voice));
  };
  // Frames for at most `ms` of the clock, the output kept, until `done` holds.
  std::vector<int16_t> out;
  auto run = [&](uint32_t ms, const std::function<bool()>& done) {
    const uint32_t begin = engine.now();
    while (!done() && engine.now() - begin < ms) {
      // The backlog's select presents a frame itself as it makes the scene live again.
      if (!engine.wait_until(settled) || !engine.step(1, true)) return false;
      const std::vector<int16_t> more = audio_capture_take();
      out.insert(out.end(), more.begin(), more.end());
    }
    return done();
  };
  audio_capture_take();
  EXPECT_TRUE(run(2000, [&] { return sound_channel_is_playing(voice) != 0; }));
  EXPECT_TRUE(run(2000, [&] { return heard(out, want); })) << "the voice reached the output";

  // The backlog holds "ab", the voice entry and "cd" on one voiced row.
  BacklogShownRow rows[4];
  ASSERT_EQ(backlog_window(rows, 4), 1);
  EXPECT_EQ(rows[0].count, 4);
  EXPECT_EQ(rows[0].voiced, 1);
  EXPECT_STREQ(rows[0].speaker, "Aya");
  EXPECT_STREQ(rows[0].file, "v01.wav");

  // Let the voice end, then open the backlog with the wheel.
  EXPECT_TRUE(run(3000, [&] { return !sound_channel_is_playing(voice); }));
  ASSERT_TRUE(open_backlog_with_wheel(engine));
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(2));

  // A tap on the row's icon (x 82, first row at y 100): the press and its release come
  // together, both taken before the backlog's select looks, and the next draw replays the
  // voice on the backlog's own channel (it may come while the tap is handled: what is heard
  // from the tap on counts).
  ASSERT_TRUE(engine.pump_passing_waits());
  ASSERT_TRUE(cursor_set_game_pos(g_window.main, 90, 106));
  ASSERT_TRUE(engine.pump_passing_waits());
  audio_capture_take();
  out.clear();
  {
    int cx = 0, cy = 0;
    window_game_to_client(90, 106, &cx, &cy);
    ASSERT_TRUE(msg_post(g_window.main, WM_LBUTTONDOWN, MK_LBUTTON, msg_make_lparam(cx, cy)));
    ASSERT_TRUE(msg_post(g_window.main, WM_LBUTTONUP, 0, msg_make_lparam(cx, cy)));
    ASSERT_TRUE(engine.pump_passing_waits(settled));
  }
  out = audio_capture_take();
  EXPECT_TRUE(run(2000, [&] { return heard(out, want); })) << "the replay reached the output";
  ASSERT_NE(g_backlog->voice, nullptr);
  EXPECT_EQ(g_backlog->voice->kind, SOUND_VOICE);
  EXPECT_STREQ(g_backlog->voice->file_name, "v01.wav");

  const uint32_t stop_timeout = g_script_stop_timeout_ms;
  g_script_stop_timeout_ms = 100;
  engine.stop();
  g_script_stop_timeout_ms = stop_timeout;
  g_quit.store(0);
  vars_clear_scene();
}

// The plain layout, and ffmpeg's, whose data lies 2 bytes off a 4-byte boundary.
TEST(VoiceEndToEnd, AVoicedLinePlaysItsVoiceAndTheBacklogReplaysIt) {
  // Half a second of 16-bit stereo at the device's rate.
  const Bytes pcm = pcm_pattern(2, 16, 22050);
  const struct {
    const char* layout;
    Bytes file;
  } files[] = {{"plain", wav_write(WavFormat{}, pcm)}, {"ffmpeg", wav_write_ffmpeg(WavFormat{}, pcm)}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.layout);
    play_voiced_line(pcm, f.file);
  }
}

}  // namespace
