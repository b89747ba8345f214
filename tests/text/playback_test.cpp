// Message playback on the test clock: the typewriter's timing, click waits and the input
// that ends them, auto and skip modes, voices, inline code and the restore of a save.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/input.h"
#include "core/cursor.h"
#include "core/mem.h"
#include "graphics/image.h"
#include "platform/window.h"
#include "scene/create.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "game_folder.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "scoped.h"
#include "text_fixture.h"

namespace {

// What the hooks saw.
struct Seen {
  std::vector<int> icons;
  std::vector<int> backlog;     // codes; 0 for a voice entry
  std::vector<const SoundChannel*> played;
  std::vector<const SoundChannel*> stopped;
  int inline_started = 0;
  bool inline_alive = false;
};
Seen g_seen;

// Fake voice channels: distinct addresses that play until stopped.
char g_channels[8];
int g_next_channel = 0;
bool g_playing[8];

int channel_index(const SoundChannel* c) {
  return int(reinterpret_cast<const char*>(c) - g_channels);
}

class PlaybackTest : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    ASSERT_EQ(system_events_create(), 1);
    g_state.store(STATE_RUNNING);
    g_skip_mode.store(0);
    g_auto_mode.store(0);
    g_text_erase.store(0);
    g_play_speed_index.store(0);
    g_system.text_speed.store(1.0f);
    g_system.auto_wait_per_character.store(100);
    g_system.text_waitkey.store(1);
    g_system.auto_ignore_key_cancel.store(0);
    g_system.auto_text_break_voice.store(0);
    g_system.click_break_voice.store(0);
    // The input events live for the process once made; without a cursor the idle thread
    // ends at once.
    g_cursor = nullptr;
    ASSERT_EQ(input_events_create(), 1);
    input_events_close();
    // The voices here are stand-ins, not the sound module's channels: a sound module
    // started and stopped by an earlier test of the process leaves its owner hooks, which
    // would read them as channels.
    g_scene_hooks.sound_owner = nullptr;
    g_scene_hooks.sound_release = nullptr;
    g_seen = Seen{};
    g_next_channel = 0;
    for (bool& p : g_playing) p = false;
    g_text_hooks.wait_icon_select = [](int kind) { g_seen.icons.push_back(kind); };
    g_text_hooks.backlog_append = [](int code, const TextVoice*) {
      g_seen.backlog.push_back(code);
      return 1;
    };
    g_text_hooks.voice_create = [](const char*) {
      return reinterpret_cast<SoundChannel*>(&g_channels[g_next_channel++ % 8]);
    };
    g_text_hooks.voice_play = [](SoundChannel* c) {
      g_seen.played.push_back(c);
      g_playing[channel_index(c)] = true;
      return 1;
    };
    g_text_hooks.voice_stop = [](SoundChannel* c) {
      g_seen.stopped.push_back(c);
      g_playing[channel_index(c)] = false;
      return 1;
    };
    g_text_hooks.voice_playing = [](const SoundChannel* c) { return g_playing[channel_index(c)] ? 1 : 0; };
    g_text_hooks.voice_release = [](SoundChannel** holder) { *holder = nullptr; };
    g_text_hooks.speed_factor = nullptr;
    std::strcpy(g_settings.all_name, "Aya,Ben");
    std::strcpy(g_settings.voice_enable_list, "Aya");
    object_ = static_cast<SceneObject*>(std::calloc(1, sizeof(SceneObject)));
  }
  void TearDown() override {
    if (object_) {
      text_free(&object_->text);
      std::free(object_);
    }
    input_events_close();
    g_cursor = nullptr;
    g_state.store(STATE_NONE);
    g_skip_mode.store(0);
    g_auto_mode.store(0);
    system_events_close();
    TextTest::TearDown();
  }

  // Builds the message into the test's text object, started at the current time.
  TextObject* play(const std::string& source) {
    text_free(&object_->text);
    TextObject* t = message(source);
    object_->text = t;
    object_->sprite = t ? t->target : nullptr;
    if (t) t->owner = object_;
    return t;
  }
  int step() { return text_update(object_); }
  // Steps at the test clock's time now + ms (from the clock's start when absolute).
  int step_at(uint32_t ms) {
    clock_set_test(1000 + ms);
    return step();
  }
  int cursor() const { return object_->text->cursor; }
  static Handle input(int code) { return input_event_handle(code); }

  // Any pixel of the surface under slot i's glyph drawn.
  bool drawn(int i) const {
    const TextObject* t = object_->text;
    const Sprite* g = t->slots[i].sprite;
    if (!g || !g->image) return false;
    for (int y = 0; y < g->image->height; y++)
      for (int x = 0; x < g->image->width; x++) {
        const int sx = g->x + x, sy = g->y + y;
        if (sx < 0 || sy < 0 || sx >= t->surface->width || sy >= t->surface->height) continue;
        if (reinterpret_cast<const uint32_t*>(t->surface->rows[sy])[sx]) return true;
      }
    return false;
  }

  static constexpr int kInputs[4] = {INPUT_ENTER, INPUT_LBUTTON_DOWN, INPUT_WHEEL_DOWN,
                                     INPUT_KEY_DOWN};
  SceneObject* object_ = nullptr;
  // What text_install and the sound module write, put back whatever a test's ASSERTs do.
  ScopedRestore<SceneHooks> scene_hooks_{g_scene_hooks};
  ScopedRestore<KeywordHooks> keyword_hooks_{g_keyword_hooks};
  ScopedRestore<CreateHooks> create_hooks_{g_create_hooks};
};

// Base interval 30 ms at speed 1: each row steps at the listed times (ms after the build)
// and expects the cursor and the result.
TEST_F(PlaybackTest, TimingTable) {
  struct Step {
    uint32_t at;
    int cursor;
    int result;
  };
  struct Row {
    const char* what;
    const char* source;
    std::vector<Step> steps;
  } rows[] = {
      {"three characters at 100 ms", "abcdef", {{29, 0, -4}, {100, 3, 1}, {129, 3, -4}, {130, 4, 1}}},
      {"a 500 ms pause ends at 530 ms", "<WAIT=500>abc", {{100, 0, -4}, {499, 0, -4}, {500, 0, -4}, {529, 0, -4}, {530, 1, 1}}},
      {"a comma pauses inside the run", "ab,cd", {{100, 2, 1}, {599, 2, -4}, {600, 2, -4}, {630, 3, 1}}},
      {"an interval tag slows the next characters", "a<INTERVAL=100>bc", {{30, 1, 1}, {129, 1, -4}, {130, 2, 1}, {230, 3, 1}}},
      {"the end of the text finishes it", "ab", {{60, 2, 1}, {61, 2, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clock_set_test(1000);
    ASSERT_NE(play(row.source), nullptr);
    for (const Step& s : row.steps) {
      SCOPED_TRACE(s.at);
      EXPECT_EQ(step_at(s.at), s.result);
      EXPECT_EQ(cursor(), s.cursor);
    }
  }
  // What was revealed is in the surface; what was not is not.
  clock_set_test(1000);
  play("abcdef");
  step_at(100);
  EXPECT_TRUE(drawn(2));
  EXPECT_FALSE(drawn(3));
}

// Installed into the engine, the text keeps the play speed the player chose: the time since
// the build counts as many times faster, 1 outside the speeds on offer. Base interval 30 ms:
// the third character comes once 90 ms have passed at that speed, and not a millisecond before.
TEST_F(PlaybackTest, InstalledTextFollowsThePlaySpeed) {
  text_install();
  struct Row {
    int speed_index;
    uint32_t at;
  } rows[] = {{0, 90}, {1, 180}, {5, 45}, {12, 3}, {13, 90}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.speed_index);
    g_play_speed_index.store(row.speed_index);
    for (const uint32_t at : {row.at - 1, row.at}) {
      clock_set_test(1000);
      ASSERT_NE(play("abcdef"), nullptr);
      step_at(at);
      EXPECT_EQ(cursor(), at == row.at ? 3 : 2) << at;
    }
  }
  g_play_speed_index.store(0);
}

struct ClickRow {
  const char* what;
  int event;          // input code set (0: none)
  bool hand, erased, waitkey_off, skip;
  bool ends;
};

TEST_F(PlaybackTest, ClickWaitTable) {
  const ClickRow rows[] = {
      {"Enter", INPUT_ENTER, false, false, false, false, true},
      {"left button", INPUT_LBUTTON_DOWN, false, false, false, false, true},
      {"wheel down", INPUT_WHEEL_DOWN, false, false, false, false, true},
      {"cursor down", INPUT_KEY_DOWN, false, false, false, false, true},
      {"nothing", 0, false, false, false, false, false},
      {"a click over a button", INPUT_LBUTTON_DOWN, true, false, false, false, false},
      {"a click while the window is hidden", INPUT_LBUTTON_DOWN, false, true, false, false, false},
      {"a click with text_waitkey 0", INPUT_LBUTTON_DOWN, false, false, true, false, false},
  };
  CursorState cursor_state;
  for (const ClickRow& row : rows) {
    SCOPED_TRACE(row.what);
    clock_set_test(1000);
    g_system.text_speed.store(0.0f);  // instant: only the waits stop the text
    TextObject* t = play("ab<K>cd\n\nef");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(step_at(0), 1);
    EXPECT_EQ(cursor(), 2);
    g_seen.icons.clear();
    EXPECT_EQ(step_at(1), -4);
    EXPECT_EQ(t->wait[2], TEXT_WAIT_INPUT);
    EXPECT_EQ(g_seen.icons, std::vector<int>{TEXT_ICON_LINE});
    cursor_state.shape.store(row.hand ? IDC_HAND : IDC_ARROW);
    g_cursor = &cursor_state;
    g_text_erase.store(row.erased ? 1 : 0);
    g_system.text_waitkey.store(row.waitkey_off ? 0 : 1);
    if (row.event) event_set(input(row.event));
    const int result = step_at(2);
    EXPECT_EQ(result, row.ends ? 1 : -4);
    EXPECT_EQ(t->wait[2], row.ends ? TEXT_WAIT_NONE : TEXT_WAIT_INPUT);
    if (row.ends) {
      EXPECT_FALSE(event_is_set(input(row.event))) << "the wait takes the input";
      EXPECT_EQ(g_seen.icons.back(), 0);
      // On to the page break: the page icon, then a click clears the page.
      for (uint32_t at = 3; at < 12 && t->wait[6] != TEXT_WAIT_INPUT; at++) step_at(at);
      EXPECT_EQ(t->wait[6], TEXT_WAIT_INPUT);
      EXPECT_EQ(g_seen.icons.back(), TEXT_ICON_PAGE);
      EXPECT_TRUE(drawn(0));
      event_set(input(INPUT_ENTER));
      EXPECT_EQ(step_at(20), 1);
      EXPECT_FALSE(drawn(0)) << "the page was cleared";
      step_at(21);
      EXPECT_TRUE(drawn(6));
    }
    g_cursor = nullptr;
    g_text_erase.store(0);
    g_system.text_waitkey.store(1);
    for (int code : kInputs) event_reset(input(code));
  }
}

// Auto mode turns a click wait after 20 characters into 20 x 100 ms with the auto icon;
// auto mode ending during the wait makes it a click wait again.
TEST_F(PlaybackTest, AutoModeWaitsPerCharacter) {
  g_system.text_speed.store(0.0f);
  TextObject* t = play(std::string(20, 'a') + "<K>b");
  ASSERT_NE(t, nullptr);
  step_at(0);
  ASSERT_EQ(cursor(), 20);
  g_auto_mode.store(1);
  EXPECT_EQ(step_at(0), -4);
  EXPECT_EQ(t->wait[20], TEXT_WAIT_TIMED);
  EXPECT_EQ(t->pause[20], 2000);
  EXPECT_EQ(g_seen.icons.back(), TEXT_ICON_AUTO);
  EXPECT_EQ(step_at(1999), -4);
  EXPECT_EQ(step_at(2000), 1);
  EXPECT_EQ(cursor(), 21);
  EXPECT_TRUE(drawn(20));

  clock_set_test(1000);
  play(std::string(20, 'a') + "<K>b");
  t = object_->text;
  step_at(0);
  step_at(0);
  ASSERT_EQ(t->wait[20], TEXT_WAIT_TIMED);
  g_auto_mode.store(0);
  EXPECT_EQ(step_at(500), -4);
  EXPECT_EQ(t->wait[20], TEXT_WAIT_CLICK);
  EXPECT_EQ(t->pause[20], 0);
  step_at(501);
  EXPECT_EQ(t->wait[20], TEXT_WAIT_INPUT);

  // Auto mode switched on while the line already waits for a click: the wait becomes the
  // auto wait, counted from the step that saw it, and the line goes on without a click.
  g_seen.icons.clear();
  g_auto_mode.store(1);
  EXPECT_EQ(step_at(700), -4);
  EXPECT_EQ(t->wait[20], TEXT_WAIT_TIMED);
  EXPECT_EQ(t->pause[20], 2000);
  ASSERT_FALSE(g_seen.icons.empty());
  EXPECT_EQ(g_seen.icons.back(), TEXT_ICON_AUTO);
  EXPECT_EQ(step_at(2699), -4);
  EXPECT_EQ(cursor(), 20);
  EXPECT_EQ(step_at(2700), 1);
  EXPECT_EQ(cursor(), 21);
}

// A window hidden during a pause in the text: when the pause ends, auto or skip mode shows
// it again (the text goes on by itself); a player reading alone keeps it hidden until they
// show it. Every mode ends the pause on time.
TEST_F(PlaybackTest, APauseEndingShowsAHiddenWindowOnlyInAutoOrSkipMode) {
  static std::vector<int> erase_calls;
  g_text_hooks.set_text_erase = [](int on) { erase_calls.push_back(on); };
  const struct {
    const char* what;
    int auto_mode, skip_mode;
    bool shown;
  } rows[] = {
      {"reading", 0, 0, false},
      {"auto mode", 1, 0, true},
      {"skip mode", 0, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    erase_calls.clear();
    clock_set_test(1000);
    ASSERT_NE(play("<WAIT=500>abc"), nullptr);
    g_auto_mode.store(row.auto_mode);
    g_skip_mode.store(row.skip_mode);
    g_text_erase.store(1);
    if (!row.skip_mode) {
      EXPECT_EQ(step_at(499), -4);
      EXPECT_TRUE(erase_calls.empty());
    }
    step_at(500);
    EXPECT_EQ(erase_calls, row.shown ? std::vector<int>{0} : std::vector<int>{});
    step_at(530);
    EXPECT_GE(cursor(), 1);
    g_auto_mode.store(0);
    g_skip_mode.store(0);
  }
  g_text_erase.store(0);
  g_text_hooks.set_text_erase = nullptr;
}

// Skip mode passes click waits and voices (logged, not played) and reveals everything in a
// step.
TEST_F(PlaybackTest, SkipModeRevealsAllAndLogsVoices) {
  std::string text = std::string(300, 'a') + "<K><VOICE NAME=Aya CLASS=Aya SRC=v.wav>" +
                     std::string(300, 'b');
  TextObject* t = play(text);
  ASSERT_NE(t, nullptr);
  g_skip_mode.store(1);
  step_at(100);
  EXPECT_EQ(cursor(), 600);
  EXPECT_TRUE(drawn(599));
  EXPECT_TRUE(g_seen.played.empty());
  int voices = 0;
  for (int code : g_seen.backlog) voices += code == 0;
  EXPECT_EQ(voices, 1);
  EXPECT_EQ(g_seen.backlog.size(), 601u);
}

// A voice plays once when its slot is reached; a disabled speaker's voice is not played but
// still goes into the backlog.
TEST_F(PlaybackTest, VoicesPlayUnlessTheirClassIsDisabled) {
  TextObject* t = play("<VOICE NAME=\"x\" CLASS=\"Aya\" SRC=\"a.wav\">ab<VOICE CLASS=\"Ben\" SRC=b.wav>cd");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->voiced, 1);
  step_at(30);
  ASSERT_EQ(g_seen.played.size(), 1u);
  EXPECT_EQ(g_seen.played[0], t->voice[0]->channel);
  EXPECT_EQ(object_->sound, t->voice[0]->channel);
  EXPECT_TRUE(event_is_set(g_voice_event));
  step_at(60);
  step_at(90);
  step_at(120);
  EXPECT_EQ(g_seen.played.size(), 1u) << "Ben is not in the enable list";
  int voices = 0;
  for (int code : g_seen.backlog) voices += code == 0;
  EXPECT_EQ(voices, 2);
  EXPECT_EQ(g_seen.stopped.size(), 1u) << "the second voice stops the first";
}

// Installed into the engine, a message's voices are sound channels: a voice reached while
// the one before still plays stops it, so two voices never speak at once.
TEST_F(PlaybackTest, InstalledTextStopsAVoiceTheNextOneReplaces) {
  GameFolder game;
  const Bytes tone = wav_write(WavFormat{1, 1, 22050, 16, -1, -1}, pcm_sine(1, 22050, 5 * 22050, 440, 20000));
  game.write("a.wav", tone);
  game.write("b.wav", tone);
  ScopedRestore<Settings> settings(g_settings);
  g_settings.voice_on = 1;
  g_settings.voice_volume = 1000;
  g_settings.frequency_voice = 1000;
  ASSERT_EQ(sound_init(), 1);
  TextHooks& h = g_text_hooks;
  h.voice_create = nullptr;
  h.voice_play = nullptr;
  h.voice_stop = nullptr;
  h.voice_playing = nullptr;
  h.voice_release = nullptr;
  text_install();

  TextObject* t = play("<VOICE CLASS=\"Aya\" SRC=\"a.wav\">ab<VOICE CLASS=\"Aya\" SRC=\"b.wav\">cd");
  ASSERT_NE(t, nullptr);
  step_at(30);
  SoundChannel* first = t->voice[0] ? t->voice[0]->channel : nullptr;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sound_channel_is_playing(first), 1);
  step_at(60);
  step_at(90);
  step_at(120);
  SoundChannel* second = object_->sound;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(sound_channel_is_playing(second), 1);
  EXPECT_EQ(sound_channel_is_playing(first), 0) << "the second voice stops the first";

  text_free(&object_->text);
  object_->sound = nullptr;
  g_quit.store(1);
  sound_shutdown();
  g_quit.store(0);
}

// Inline code holds the text until its thread ends.
TEST_F(PlaybackTest, InlineCodeHoldsTheText) {
  g_text_hooks.skip_block = hooks_.skip_block;
  g_text_hooks.start_inline = [](TextObject* text, const char*) {
    g_seen.inline_started++;
    g_seen.inline_alive = true;
    text->inline_thread = 12345;
    return 1;
  };
  g_text_hooks.inline_alive = [](Handle) { return g_seen.inline_alive ? 1 : 0; };
  g_text_hooks.inline_forget = [](Handle) {};
  TextObject* t = play("a{ $x = 1; }b");
  ASSERT_NE(t, nullptr);
  step_at(30);
  EXPECT_EQ(cursor(), 1);
  EXPECT_EQ(step_at(60), -4);
  EXPECT_EQ(g_seen.inline_started, 1);
  t->instant.store(1);
  EXPECT_EQ(step_at(500), -4);
  EXPECT_EQ(step_at(900), -4);
  g_seen.inline_alive = false;
  EXPECT_EQ(step_at(901), 1);
  EXPECT_EQ(t->inline_thread, HANDLE_NONE);
  EXPECT_EQ(t->instant.load(), 0) << "the end of the code clears the acknowledgement";
  EXPECT_EQ(cursor(), 2);
  EXPECT_EQ(g_seen.inline_started, 1);
  step_at(931);
  EXPECT_TRUE(drawn(2));
  // A block that cannot start ends the text.
  g_text_hooks.start_inline = [](TextObject*, const char*) { return 0; };
  clock_set_test(1000);
  play("a{ $x = 1; }b");
  step_at(30);
  EXPECT_EQ(step_at(60), 0);
}

// Restoring a save: waits pass, voices stay silent, nothing reaches the backlog, and each
// call reveals one slot.
TEST_F(PlaybackTest, LoadingRevealsOneSlotPerCallQuietly) {
  TextObject* t = play("ab<K><VOICE CLASS=\"Aya\", SRC=a.wav>c");
  ASSERT_NE(t, nullptr);
  g_state.store(STATE_LOADING);
  for (int i = 0; i < 3; i++) step_at(1000);
  EXPECT_EQ(cursor(), 3);
  EXPECT_TRUE(drawn(2));
  EXPECT_TRUE(g_seen.played.empty());
  EXPECT_TRUE(g_seen.backlog.empty());
  EXPECT_EQ(t->wait[2], TEXT_WAIT_NONE);
}

// The acknowledgement of a key or click: a typing text finishes its run at once; a text at
// a click wait keeps the click for the wait.
TEST_F(PlaybackTest, AnAcknowledgedTextRevealsToTheNextStop) {
  TextObject* t = play("abcdef<K>gh");
  ASSERT_NE(t, nullptr);
  step_at(30);
  t->instant.store(1);
  step_at(31);
  EXPECT_EQ(cursor(), 6);
  EXPECT_TRUE(drawn(5));
  step_at(32);
  EXPECT_EQ(t->wait[6], TEXT_WAIT_INPUT);
  EXPECT_EQ(t->instant.load(), 1);
  event_set(input(INPUT_ENTER));
  step_at(33);
  EXPECT_EQ(t->instant.load(), 0) << "a click wait clears it";
}

// A line end of the text reaches the backlog as the line end 10 (13 is a row end the backlog
// makes itself), whether the characters are revealed on time or all at once.
TEST_F(PlaybackTest, ALineEndGoesIntoTheBacklogAsTen) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "timed");
    g_seen.backlog.clear();
    clock_set_test(1000);
    g_skip_mode.store(skip ? 1 : 0);
    ASSERT_NE(play("ab\ncd"), nullptr);
    step_at(1000);
    EXPECT_EQ(g_seen.backlog, (std::vector<int>{'a', 'b', 10, 'c', 'd'}));
    // A <BR> before the first character marks the first slot itself.
    g_seen.backlog.clear();
    ASSERT_NE(play("<BR>ab"), nullptr);
    step_at(2000);
    EXPECT_EQ(g_seen.backlog, (std::vector<int>{10, 'a', 'b'}));
  }
}

}  // namespace
