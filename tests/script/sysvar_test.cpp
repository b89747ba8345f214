// System variables and play modes: what each write reaches in the engine, the messages it
// sends or posts to the main window, the start-up binding, and the play-mode functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "game_folder.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "script/mode.h"
#include "script/sysvar.h"
#include "script/var.h"
#include "scoped.h"
#include "text/wait_icon.h"

namespace {

constexpr WindowId MAIN = 5;
std::vector<Message> g_seen;

intptr_t recorder(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  g_seen.push_back(Message{window, message, wparam, lparam});
  return 0;
}

class SysvarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage_set(932);
    threads_init();
    system_events_create();
    system_block_defaults();
    g_state.store(STATE_RUNNING);
    g_quit.store(0);
    vars_clear_persistent();
    vars_clear_scene();
    msg_init();
    msg_set_proc(MAIN, recorder);
    saved_main_ = g_window.main;
    g_window.main = MAIN;
    g_window.fullscreen = 0;
    g_seen.clear();
  }
  void TearDown() override {
    g_window.main = saved_main_;
    msg_shutdown();
    vars_clear_persistent();
    vars_clear_scene();
    g_skip_mode.store(0);
    g_auto_mode.store(0);
    g_text_erase.store(0);
    g_quit.store(0);
    system_block_defaults();
    // The flags the table writes that the defaults leave alone: a later test must not meet
    // a lock or a switch a row here set.
    SystemBlock& s = g_system;
    for (std::atomic<int>* flag :
         {&s.text_auto_lock, &s.text_erase_lock, &s.skip_lock, &s.save_lock, &s.load_lock,
          &s.window_full_lock, &s.skip_express, &s.skip_express_minimum_time, &s.keep_skip,
          &s.skip_absolute, &s.show_cursor, &s.break_play_movie, &s.low_thread_priority,
          &s.auto_ignore_key_cancel, &s.text_icon_disable, &s.click_break_voice,
          &s.auto_text_break_voice, &s.save_last_select})
      flag->store(0);
  }
  // Writes the variable as the evaluator does, then applies it.
  int write(const char* name, double value) {
    var_set_number(var_get_or_create(name), value);
    return sysvar_apply(name);
  }
  int write_text(const char* name, const char* text) {
    var_set_string(var_get_or_create(name), text);
    return sysvar_apply(name);
  }
  double number(const char* name) {
    Variable* v = var_find(name);
    return v ? var_number(v) : -999;
  }
  // Every message sent or posted so far, dispatched to the recorder.
  std::vector<Message> messages() {
    Message m;
    while (msg_peek(&m, 0, 1)) msg_dispatch(&m);
    return g_seen;
  }
  WindowId saved_main_ = 0;
};

TEST_F(SysvarTest, WritesReachTheEngineClampedAsTheTableSays) {
  struct Row {
    const char* name;
    double value;
    std::function<double()> read;
    double expected;
  };
  const Row rows[] = {
      {"$SYSTEM_play_speed", 5, [] { return g_play_speed_index.load(); }, 5},
      {"$SYSTEM_play_speed", 0, [] { return g_play_speed_index.load(); }, 5},  // unchanged
      {"$SYSTEM_play_speed", 20, [] { return g_play_speed_index.load(); }, 12},
      {"#SYSTEM_sound_volume_bgm", 1500, [] { return g_settings.bgm_volume; }, 1000},
      {"$SYSTEM_sound_volume_bgm", -5, [] { return g_settings.bgm_volume; }, 0},
      {"$SYSTEM_sound_voice", 7, [] { return g_settings.voice_on; }, 1},
      {"$SYSTEM_text_speed", 250, [] { return g_system.text_speed.load(); }, 0.25},
      {"$SYSTEM_auto_wait_per_character", 42.9, [] { return g_system.auto_wait_per_character.load(); }, 42},
      {"$SYSTEM_save_thumbnail_width", 0, [] { return g_system.save_thumbnail_width.load(); }, 100},
      {"$SYSTEM_save_thumbnail_width", 160.5, [] { return g_system.save_thumbnail_width.load(); }, 160},
      {"$SYSTEM_skip_express_minimum_time", -1, [] { return g_system.skip_express_minimum_time.load(); }, 0},
      {"$SYSTEM_interrupt_play_speed", 0, [] { return g_system.interrupt_play_speed.load(); }, 3},
      {"$SYSTEM_low_thread_priority", 2, [] { return g_system.low_thread_priority.load(); }, 0},
      {"$SYSTEM_low_thread_priority", 1, [] { return g_system.low_thread_priority.load(); }, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(write(r.name, r.value), 1) << r.name;
    EXPECT_DOUBLE_EQ(r.read(), r.expected) << r.name << " = " << r.value;
  }
  // Not in the table: an ordinary variable; not a system name: nothing at all.
  EXPECT_EQ(write("$SYSTEM_menu_enable", 1), 0);
  EXPECT_EQ(write("$SYSTEMx_play_speed", 1), 0);
  EXPECT_EQ(sysvar_apply("$SYSTEM_never_written"), 0);
  // Writing show_cursor changes only the cursor setting and posts a move.
  EXPECT_EQ(write("$SYSTEM_show_cursor", 1), 1);
  EXPECT_EQ(g_system.show_cursor.load(), 1);
  auto seen = messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_MOUSEMOVE);
}

TEST_F(SysvarTest, TextsAndScriptNames) {
  // Each system script name lands in its own setting: every one written with its own file.
  const struct {
    const char* variable;
    const char* file;
    const char* (*setting)();
  } scripts[] = {
      {"$SYSTEM_script_menu", "menu.txt", [] { return (const char*)g_settings.script_menu; }},
      {"$SYSTEM_script_save", "save.txt", [] { return (const char*)g_settings.script_save; }},
      {"$SYSTEM_script_load", "load.txt", [] { return (const char*)g_settings.script_load; }},
      {"$SYSTEM_script_config", "config.txt",
       [] { return (const char*)g_settings.script_config; }},
      {"$SYSTEM_script_return", "return.txt",
       [] { return (const char*)g_settings.script_return; }},
      {"$SYSTEM_script_close", "close.txt", [] { return (const char*)g_settings.script_close; }},
      {"$SYSTEM_script_reset", "reset.txt", [] { return (const char*)g_settings.script_reset; }},
  };
  for (const auto& s : scripts) write_text(s.variable, s.file);
  for (const auto& s : scripts) EXPECT_STREQ(s.setting(), s.file) << s.variable;
  write_text("$SYSTEM_voice_enable_list", "a,b");
  EXPECT_STREQ(g_settings.voice_enable_list, "a,b");
  // A current path from a variable stays relative and inside the game folder.
  settings_set_current_path("");
  for (const char* refused : {"/etc", "\\x", "C:\\x", "a/../../x", ".."}) {
    write_text("$SYSTEM_current_path", refused);
    EXPECT_STREQ(g_settings.current_path, "") << refused;
  }
  write_text("$SYSTEM_current_path", "scene\\two");
  EXPECT_STREQ(g_settings.current_path, "scene\\two");
  write_text("$SYSTEM_last_text", "ab");
  Variable* last = var_find("$SYSTEM_last_text");
  ASSERT_NE(last, nullptr);
  char text[64];
  var_copy_text(last, text, sizeof text);
  EXPECT_STREQ(text, "ab");
}

// Each icon variable reloads its own kind of wait icon from the game's images, clipped to
// that kind's rectangle: the lists differ in length (page 3, line 1, auto 2), so a write
// that reaches another kind fails.
TEST_F(SysvarTest, IconVariablesReloadTheirOwnKindOfWaitIcon) {
  GameFolder folder;
  PngSpec spec;
  spec.width = 4;
  spec.height = 2;
  spec.colour_type = 6;
  spec.pixels.assign(size_t(4) * 2 * 4, 200);
  for (const char* name : {"p0.png", "p1.png", "p2.png", "l0.png", "a0.png", "a1.png"})
    folder.write(name, png_write(spec));
  const WaitIcons saved = g_wait_icon_frames;
  g_wait_icon_frames.line_frames = g_wait_icon_frames.page_frames =
      g_wait_icon_frames.auto_frames = nullptr;
  auto count = [](Sprite** list, const ClipRect* rect) {
    int n = 0;
    for (; list && list[n]; n++)
      if (list[n]->clip != rect) return -1;
    return n;
  };
  WaitIcons& icons = g_wait_icon_frames;
  write_text("$SYSTEM_text_icon_page", "p%d.png#3");
  write_text("$SYSTEM_text_icon_line", "l%d.png#1");
  write_text("$SYSTEM_text_icon_auto", "a%d.png#2");
  EXPECT_EQ(count(icons.page_frames, &icons.page_rect), 3);
  EXPECT_EQ(count(icons.line_frames, &icons.line_rect), 1);
  EXPECT_EQ(count(icons.auto_frames, &icons.auto_rect), 2);
  // Another list for one kind leaves the others as they were.
  write_text("$SYSTEM_text_icon_line", "p%d.png#2");
  EXPECT_EQ(count(icons.line_frames, &icons.line_rect), 2);
  EXPECT_EQ(count(icons.page_frames, &icons.page_rect), 3);
  EXPECT_EQ(count(icons.auto_frames, &icons.auto_rect), 2);
  wait_icon_free(&g_wait_icon_frames);
  g_wait_icon_frames = saved;
}

TEST_F(SysvarTest, WindowModeMessagesFollowTheLockAndTheState) {
  struct Row {
    int fullscreen, lock;
    double value;
    bool message;
    double stored;
  };
  const Row rows[] = {
      {0, 0, 1, true, 1},  {0, 1, 1, false, 0}, {1, 0, 0, true, 0},
      {1, 0, 1, false, 1}, {0, 0, 0, false, 0},
  };
  for (const Row& r : rows) {
    g_seen.clear();
    g_window.fullscreen = r.fullscreen;
    g_system.window_full_lock.store(r.lock);
    write("$SYSTEM_window_full", r.value);
    auto seen = messages();
    EXPECT_EQ(!seen.empty(), r.message) << r.fullscreen << r.lock << r.value;
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].message, UM_WINDOW_MODE);
    }
    EXPECT_EQ(number("$SYSTEM_window_full"), r.stored);
  }
  g_window.fullscreen = 0;
  g_system.window_full_lock.store(0);
  // The window-full lock while full screen posts the menu command.
  g_window.fullscreen = 1;
  g_seen.clear();
  write("$SYSTEM_window_full_lock", 1);
  auto seen = messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_COMMAND);
  EXPECT_EQ(seen[0].wparam, 32784u);
  g_window.fullscreen = 0;
}

int g_boxes_shown = 0;
int count_box(uint32_t, const char*, const char*, uint32_t) {
  g_boxes_shown++;
  return 1;
}

// video_aspect_fixed: the quality mode (1 only with the Direct3D objects, else a warning and
// 0), the fit flag, and in full screen the message that the change of fit or mode needs.
// Each row starts from its own fit and quality, so the values tell the two apart.
TEST_F(SysvarTest, TheDisplayModeVariableSetsTheFitAndTheQualityAndTellsTheFullScreen) {
  ScopedMessageBox box(count_box);
  struct Row {
    int fullscreen, d3d, old_fit, old_quality;
    double value;
    double stored;
    int fit, quality;
    uint32_t message;  // 0: none
    int boxes;
  };
  const Row rows[] = {
      {0, 0, 0, 2, 1, 0, 0, 2, 0, 1},                  // no Direct3D: warned, nothing changes
      {1, 0, 3, 3, 1, 0, 3, 3, 0, 1},                  // the same in full screen
      {0, 1, 0, 2, 1, 1, 1, 1, 0, 0},                  // Direct3D there: mode 1
      {0, 0, 0, 1, 2, 2, 2, 2, 0, 0},                  // windowed: no message
      {1, 0, 0, 1, 3, 3, 3, 3, UM_DISPLAY_TOGGLE, 0},  // fit comes on
      {1, 0, 3, 3, 0, 0, 0, 3, UM_FULLSCREEN, 0},      // fit goes off, the quality stays
      {1, 0, 2, 2, 3, 3, 3, 3, UM_WINDOW_MODE, 0},     // another mode
      {1, 0, 3, 3, 3, 3, 3, 3, 0, 0},                  // the same mode
      {1, 0, 2, 2, 4, 0, 0, 2, UM_FULLSCREEN, 0},      // past the last mode: off
      {0, 0, 2, 3, -1, 0, 0, 3, 0, 0},                 // below the first
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "full " << r.fullscreen << " d3d " << r.d3d << " fit "
                                    << r.old_fit << " quality " << r.old_quality << " value "
                                    << r.value);
    g_seen.clear();
    g_boxes_shown = 0;
    g_window.fullscreen = r.fullscreen;
    g_system.d3d_present_ready.store(r.d3d);
    g_system.fullscreen_fit.store(r.old_fit);
    g_system.display_quality.store(r.old_quality);
    write("$SYSTEM_video_aspect_fixed", r.value);
    const auto seen = messages();
    EXPECT_EQ(number("$SYSTEM_video_aspect_fixed"), r.stored);
    EXPECT_EQ(g_system.fullscreen_fit.load(), r.fit);
    EXPECT_EQ(g_system.display_quality.load(), r.quality);
    EXPECT_EQ(g_boxes_shown, r.boxes);
    ASSERT_EQ(seen.size(), r.message ? 1u : 0u);
    if (r.message) {
      EXPECT_EQ(seen[0].message, r.message);
      if (r.message == UM_WINDOW_MODE) {
        EXPECT_EQ(seen[0].wparam, 1u);
      }
    }
  }
  g_window.fullscreen = 0;
  g_system.d3d_present_ready.store(0);
  g_system.fullscreen_fit.store(0);
  g_system.display_quality.store(0);
}

TEST_F(SysvarTest, TheProductWordEndsTheProgramOutsideAReset) {
  EXPECT_EQ(write_text("$SYSTEM_product_code", "OSTREVAN"), 1);
  EXPECT_EQ(g_quit.load(), 0);
  g_state.store(STATE_RESET);
  write_text("$SYSTEM_product_code", "ANYTHING");
  EXPECT_EQ(g_quit.load(), 0);
  g_state.store(STATE_RUNNING);
  write_text("$SYSTEM_product_code", "OSTREVAM");
  EXPECT_EQ(g_quit.load(), 1);
}

TEST_F(SysvarTest, SpeedFactorAndPlaySpeed) {
  g_play_speed_index.store(3);
  EXPECT_EQ(mode_speed_factor(), 1.0);
  mode_set_play_speed(20);
  EXPECT_EQ(mode_speed_factor(), 32.0);
  mode_set_play_speed(-4);
  EXPECT_EQ(g_play_speed_index.load(), 1);
  EXPECT_EQ(mode_speed_factor(), 0.5);
  var_set_number(var_get_or_create("#SYSTEM_play_speed"), 3);
  mode_set_play_speed(5);
  EXPECT_EQ(number("#SYSTEM_play_speed"), 5);
  g_skip_mode.store(1);
  g_system.os_code = OS_WIN7;
  EXPECT_EQ(mode_speed_factor(), 16.0);
  g_system.os_code = 0;
  EXPECT_EQ(mode_speed_factor(), 32.0);
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(mode_speed_factor(), 1.0);
}

TEST_F(SysvarTest, SkipAutoAndTextErase) {
  var_set_number(var_get_or_create("$SYSTEM_skip"), 0);
  EXPECT_EQ(write("$SYSTEM_skip", 1), 1);
  EXPECT_EQ(g_skip_mode.load(), 1);
  EXPECT_EQ(mode_auto_or_skip(), 1);
  // The skip lock ends skip and its mirror follows.
  write("$SYSTEM_skip_lock", 1);
  EXPECT_EQ(g_skip_mode.load(), 0);
  EXPECT_EQ(number("$SYSTEM_skip"), 0);
  g_system.skip_lock.store(0);
  // Auto mode from $SYSTEM_text_auto; the auto lock holds it off.
  write("$SYSTEM_text_auto", 1);
  EXPECT_EQ(g_auto_mode.load(), 1);
  EXPECT_EQ(mode_auto_or_skip(), 1);
  // Hiding the message window ends auto mode.
  var_set_number(var_get_or_create("$SYSTEM_text_erase"), 0);
  write("$SYSTEM_text_erase", 1);
  EXPECT_EQ(g_text_erase.load(), 1);
  EXPECT_EQ(g_auto_mode.load(), 0);
  EXPECT_EQ(number("$SYSTEM_text_auto"), 0);
  write("$SYSTEM_text_auto_lock", 1);
  var_set_number(var_get_or_create("$SYSTEM_text_auto"), 1);
  mode_apply_text_auto();
  EXPECT_EQ(g_auto_mode.load(), 0);
  EXPECT_EQ(number("$SYSTEM_text_auto"), 0);
  // The text-erase lock shows the window and keeps it shown.
  write("$SYSTEM_text_erase_lock", 1);
  EXPECT_EQ(g_text_erase.load(), 0);
  mode_set_text_erase(1);
  EXPECT_EQ(g_text_erase.load(), 0);
  EXPECT_EQ(number("$SYSTEM_text_erase"), 0);
  // menu_lock ends skip and text erase.
  g_system.text_erase_lock.store(0);
  mode_set_skip(1);
  mode_set_text_erase(1);
  write("$SYSTEM_menu_lock", 1);
  EXPECT_EQ(g_skip_mode.load(), 0);
  EXPECT_EQ(g_text_erase.load(), 0);
}

TEST_F(SysvarTest, MenuFlags) {
  EXPECT_EQ(mode_menu_allowed(), 1);
  var_set_number(var_get_or_create("$SYSTEM_menu_enable"), 1);
  EXPECT_EQ(mode_menu_allowed(), 0);
  EXPECT_EQ(mode_menu_unlocked(), 1);
  var_set_number(var_get_or_create("$SYSTEM_menu_lock"), 2);
  EXPECT_EQ(mode_menu_unlocked(), 0);
  EXPECT_EQ(sysvar_clear_flag("$SYSTEM_menu_lock"), 1);
  EXPECT_EQ(sysvar_clear_flag("$SYSTEM_menu_lock"), 0);
  EXPECT_EQ(sysvar_clear_flag("$SYSTEM_absent"), 0);
  var_set_string(var_get_or_create("$SYSTEM_load_lock"), "x");
  sysvar_reset_menu_flags();
  EXPECT_EQ(number("$SYSTEM_menu_enable"), 0);
  EXPECT_EQ(var_text_empty(var_find("$SYSTEM_load_lock")), 1);
  EXPECT_EQ(var_find("$SYSTEM_save_lock"), nullptr);  // missing ones are not created
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(mode_menu_allowed(), 0);
}

TEST_F(SysvarTest, BindingAtStart) {
  // A fresh start publishes the defaults.
  std::strcpy(g_settings.save_folder, "/tmp/save");
  system_vars_bind();
  EXPECT_EQ(number("#SYSTEM_text_speed"), 500);
  EXPECT_EQ(number("#SYSTEM_play_speed"), 3);
  EXPECT_EQ(number("#SYSTEM_auto_wait_per_character"), 100);
  EXPECT_EQ(number("#SYSTEM_save_thumbnail_width"), 100);
  EXPECT_EQ(number("#SYSTEM_max_texture_size"), 2048);
  char text[64];
  var_copy_text(var_find("#SYSTEM_save_path"), text, sizeof text);
  EXPECT_STREQ(text, "/tmp/save");
  var_copy_text(var_find("#SYSTEM_version"), text, sizeof text);
  EXPECT_STREQ(text, "1.00");
  // Stored values are bound back; a thumbnail width of 0 becomes 100 at the next start.
  var_set_number(var_find("#SYSTEM_play_speed"), 7);
  var_set_number(var_find("#SYSTEM_text_speed"), 250);
  var_set_number(var_find("#SYSTEM_save_thumbnail_width"), 0);
  g_system.save_thumbnail_width.store(0);
  system_vars_bind();
  EXPECT_EQ(g_play_speed_index.load(), 7);
  EXPECT_FLOAT_EQ(g_system.text_speed.load(), 0.25f);
  EXPECT_EQ(number("#SYSTEM_save_thumbnail_width"), 100);
  EXPECT_EQ(g_system.save_thumbnail_width.load(), 100);
}

TEST_F(SysvarTest, SleepFollowsTheSpeedAndEndsOnQuit) {
  clock_set_test(1000);
  g_play_speed_index.store(5);  // factor 2: 300 ms become 150
  std::atomic<int> done{0};
  std::thread sleeper([&] {
    mode_sleep(300);
    done.store(1);
  });
  while (wait_count_on_clock() == 0 && !done.load()) std::this_thread::yield();
  clock_advance(140);
  EXPECT_EQ(done.load(), 0);
  clock_advance(20);
  sleeper.join();
  EXPECT_EQ(done.load(), 1);
  // A quit ends it at once.
  std::thread second([&] { mode_sleep(100000); });
  g_quit.store(1);
  event_set(g_quit_event);
  second.join();
  event_reset(g_quit_event);
  g_quit.store(0);
  clock_set_source(nullptr);
}

// A play mode set from the engine (a key, a menu) changes its mirror variable and wakes the
// scripts that wait for a variable to change.
TEST_F(SysvarTest, ModeChangesWakeTheVariableWaiters) {
  struct Row {
    const char* name;
    double before;
    std::function<void()> change;
    double after;
  } rows[] = {
      {"$SYSTEM_skip", 0, [] { mode_set_skip(1); }, 1},
      {"$SYSTEM_skip", 1, [] { mode_set_skip(0); }, 0},
      {"$SYSTEM_text_erase", 0, [] { mode_set_text_erase(1); }, 1},
      {"#SYSTEM_play_speed", 3, [] { mode_set_play_speed(4); }, 4},
      {"$SYSTEM_menu_enable", 1, [] { sysvar_clear_flag("$SYSTEM_menu_enable"); }, 0},
  };
  for (const Row& r : rows) {
    var_set_number(var_get_or_create(r.name), r.before);
    event_reset(g_var_changed);
    r.change();
    EXPECT_EQ(number(r.name), r.after) << r.name;
    EXPECT_EQ(event_is_set(g_var_changed), 1) << r.name;
    g_skip_mode.store(0);
    g_text_erase.store(0);
  }
}

// Each clamped or guarded value at its limits and one past them, with a distinct field per
// volume so that a row writing the wrong one shows.
TEST_F(SysvarTest, ClampedValuesAtTheirLimitsAndOnePast) {
  struct Row {
    const char* name;
    double value;
    std::function<double()> read;
    double expected;
  };
  g_settings.bgm_volume = 11;
  g_settings.se_volume = 22;
  g_settings.voice_volume = 33;
  g_system.save_thumbnail_height.store(44);
  g_play_speed_index.store(3);
  const Row rows[] = {
      {"$SYSTEM_sound_volume_bgm", 1000, [] { return g_settings.bgm_volume; }, 1000},
      {"$SYSTEM_sound_volume_se", 1001, [] { return g_settings.se_volume; }, 1000},
      {"$SYSTEM_sound_volume_voice", 0, [] { return g_settings.voice_volume; }, 0},
      {"$SYSTEM_sound_volume_bgm", -1, [] { return g_settings.bgm_volume; }, 0},
      {"$SYSTEM_sound_volume_se", 999, [] { return g_settings.se_volume; }, 999},
      {"$SYSTEM_sound_volume_voice", 1, [] { return g_settings.voice_volume; }, 1},
      {"$SYSTEM_play_speed", 12, [] { return g_play_speed_index.load(); }, 12},
      {"$SYSTEM_play_speed", 13, [] { return g_play_speed_index.load(); }, 12},
      {"$SYSTEM_play_speed", 1, [] { return g_play_speed_index.load(); }, 1},
      {"$SYSTEM_save_thumbnail_height", 1, [] { return g_system.save_thumbnail_height.load(); }, 1},
      {"$SYSTEM_save_thumbnail_height", 0, [] { return g_system.save_thumbnail_height.load(); }, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(write(r.name, r.value), 1) << r.name;
    EXPECT_DOUBLE_EQ(r.read(), r.expected) << r.name << " = " << r.value;
  }
  EXPECT_EQ(g_settings.bgm_volume, 0);
  EXPECT_EQ(g_settings.se_volume, 999);
  EXPECT_EQ(g_settings.voice_volume, 1);
  g_play_speed_index.store(0);
  g_system.save_thumbnail_height.store(0);
}

}  // namespace
