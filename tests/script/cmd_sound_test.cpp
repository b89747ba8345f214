// The sound commands and SetBacklog, their handlers called as the dispatcher calls them:
// which arguments reach the executors and what a line written into the backlog holds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../scene/scene_fixture.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "game_folder.h"
#include "platform/codepage.h"
#include "script/block.h"
#include "script/command.h"
#include "script/var.h"
#include "script_fixture.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "text/backlog.h"

namespace {

// Context the handlers run in; TearDown and fresh_music remove and re-add its scene root.
constexpr int kCtxId = 1;

// [スクリプト] start and a バックログ section, in CP932.
const char kSystemIni[] =
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
    "[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\nscript=backlog.txt\r\n";

class SoundCommands : public SceneFixture, protected HandlerContext {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    system_events_close();
    ASSERT_TRUE(system_events_create());
    // Threads are started before sound_init and shut down only after sound_shutdown in TearDown.
    ASSERT_TRUE(threads_init());
    event_set(g_command_lock);
    vars_install();
    vars_clear_scene();
    codepage_set(932);
    g_quit.store(0);
    // BGM settings are pinned before sound_init; the table's untouched columns expect volume 1000,
    // pan 0 and frequency 1000.
    Settings& s = g_settings;
    s.bgm_on = 1;
    s.bgm_volume = 1000;
    s.frequency_bgm = 1000;
    s.pan_bgm = 0;
    ASSERT_EQ(sound_init(), 1);
    // Both files are written before backlog_init runs; "music.wav" is the file fresh_music opens.
    folder_.write("system/System.ini", std::string(kSystemIni));
    folder_.write("music.wav", wav_write(WavFormat{}, pcm_pattern(2, 16, 2 * 44100)));
    ASSERT_EQ(backlog_init(), 1);
    open_context(kCtxId);
  }
  void TearDown() override {
    // The root goes before the channel is destroyed, so no "music" object is left pointing at a
    // freed channel.
    scene_root_remove(kCtxId);
    ASSERT_EQ(scene_root_add(kCtxId), 1);
    sound_channel_destroy(&music_);
    backlog_free();
    // g_quit is 1 only around sound_shutdown and goes back to 0 after.
    g_quit.store(1);
    sound_shutdown();
    g_quit.store(0);
    vars_clear_scene();
    threads_shutdown();
    system_events_close();
    SceneFixture::TearDown();
  }

  // A fresh "music" object holding a BGM channel.
  SoundChannel* fresh_music() {
    // Dropping and re-adding the root clears the previous row's "music" object before its channel
    // is destroyed and replaced.
    scene_root_remove(kCtxId);
    scene_root_add(kCtxId);
    sound_channel_destroy(&music_);
    music_ = sound_channel_create("BGM", "music.wav");
    SceneObject* o = make("music");
    // If make fails, the channel is still returned without an owner; callers check only the
    // channel.
    if (o) o->sound = music_;
    return music_;
  }

  // The backlog units as text: characters as they are, 10 '|', 16 '[', 17 ':'.
  static std::string units() {
    std::string out;
    // Only units below g_backlog->write are read, so anything past the last write is ignored.
    for (int i = 0; i < g_backlog->write; i++) {
      const uint16_t u = g_backlog->text[i];
      if (u == BACKLOG_LINE_END) out += '|';
      else if (u == BACKLOG_VOICE) out += '[';
      else if (u == BACKLOG_FIELD) out += ':';
      else if (u < 0x100) out += char(u);
      else out += "{" + std::to_string(u) + "}";
    }
    return out;
  }
  static std::string last_text() {
    // An empty buffer makes a missing variable read as "".
    char buffer[256] = "";
    if (Variable* v = var_find("$SYSTEM_last_text")) var_copy_text(v, buffer, sizeof buffer);
    return buffer;
  }

  GameFolder folder_;
  SoundChannel* music_ = nullptr;
};

// Rows give the channel values after each statement. A rejected statement, such as 1.5 where an
// integer goes or an empty name, leaves every default. Pan -40 lands as -400, and loop points
// scale 1000 ms to 176400, so 500 gives 88200.
TEST_F(SoundCommands, ArgumentsReachTheExecutorsOnlyWhenTheyParse) {
  struct Case {
    CommandHandler handler;
    const char* statement;
    int volume, pan, frequency;
    int loop_start, loop_end;
    int loop_count;
    int played;
  } cases[] = {
      {cmd_SetVolume, "SetVolume(\"music\", 1.5, 300);", 1000, 0, 1000, 0, 0, 0, 0},
      {cmd_SetVolume, "SetVolume(\"music\", 0, 300);", 300, 0, 1000, 0, 0, 0, 0},
      {cmd_SetVolume, "SetVolume(\"\", 0, 300);", 1000, 0, 1000, 0, 0, 0, 0},
      {cmd_SetPan, "SetPan(\"music\", 0, -40);", 1000, -400, 1000, 0, 0, 0, 0},
      {cmd_SetFrequency, "SetFrequency(\"music\", 0, 500);", 1000, 0, 500, 0, 0, 0, 0},
      {cmd_SetLoopPoint, "SetLoopPoint(\"music\", 0, 1.5);", 1000, 0, 1000, 0, 0, 0, 0},
      {cmd_SetLoopPoint, "SetLoopPoint(\"music\", 500, 1000);", 1000, 0, 1000, 88200, 176400, 0, 0},
      {cmd_SetLoop, "SetLoop(\"music\", true);", 1000, 0, 1000, 0, 0, -1, 0},
      {cmd_SetStream, "SetStream(\"music\", 1000);", 1000, 0, 1000, 0, 0, 0, 176400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    SoundChannel* ch = fresh_music();
    ASSERT_NE(ch, nullptr);
    // Even the rejected rows consume the whole statement.
    EXPECT_EQ(call(c.handler, c.statement), int(std::strlen(c.statement)));
    EXPECT_EQ(ch->volume.load(), c.volume);
    EXPECT_EQ(ch->pan.load(), c.pan);
    EXPECT_EQ(ch->frequency.load(), c.frequency);
    EXPECT_EQ(ch->loop_start.load(), c.loop_start);
    EXPECT_EQ(ch->loop_end.load(), c.loop_end);
    EXPECT_EQ(ch->loop_count.load(), c.loop_count);
    EXPECT_EQ(ch->played.load(), c.played);
  }
  // A busy command lock leaves the statement to be dispatched again.
  SoundChannel* ch = fresh_music();
  // Taking the lock must succeed since SetUp left it set; holding it makes the handler find it
  // busy.
  ASSERT_TRUE(event_try_take(g_command_lock));
  // 0 and an unchanged volume of 1000 mean nothing ran, and the statement stays for the next pass.
  EXPECT_EQ(call(cmd_SetVolume, "SetVolume(\"music\", 0, 300);"), 0);
  EXPECT_EQ(ch->volume.load(), 1000);
  event_set(g_command_lock);
}

// An empty text writes only the voice entry and leaves last_text alone. A voice of "null" or
// "NULLvoice" writes no entry, just the line.
TEST_F(SoundCommands, SetBacklogWritesTheVoiceEntryAndTheLine) {
  struct Case {
    const char* statement;
    const char* units;
    const char* last_text;  // null: unchanged
  } cases[] = {
      {"SetBacklog(\"ab\");", "ab|", "ab"},
      {"SetBacklog(\"\", \"v01\", \"Aoi\");", "[:Aoi:v01[", nullptr},
      {"SetBacklog(\"cd\", \"null\", \"Aoi\");", "cd|", "cd"},
      {"SetBacklog(\"e\x82\xa0\", \"NULLvoice\");", "e{33440}|", "e\x82\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // Each row starts from an empty backlog and last_text "before", so a row that does not set
    // last_text shows "before".
    backlog_clear();
    var_set_string(var_get_or_create("$SYSTEM_last_text"), "before");
    EXPECT_EQ(call(cmd_SetBacklog, c.statement), int(std::strlen(c.statement)));
    EXPECT_EQ(units(), c.units);
    EXPECT_EQ(last_text(), c.last_text ? c.last_text : "before");
  }
  // Speaker and file are cut to 63 and 259 bytes, never inside a character.
  backlog_clear();
  // 62 's' followed by a two-byte character puts the 63-byte cut inside that character, so the
  // speaker keeps only the 62 's'.
  const std::string speaker = std::string(62, 's') + "\x82\xa0" + "tail";
  // 300 'f' overruns the limit, so the file name is cut to 259 bytes.
  const std::string file = std::string(300, 'f');
  call(cmd_SetBacklog, "SetBacklog(\"\", \"" + file + "\", \"" + speaker + "\");");
  EXPECT_EQ(units(), "[:" + std::string(62, 's') + ":" + std::string(259, 'f') + "[");
}

}  // namespace
