// The system variables: each write of a $SYSTEM_ or #SYSTEM_ name in the table reaches the
// engine at once; the persistent ones are bound again at every start.
#include "script/sysvar.h"

#include <cstring>

#include "core/settings.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/sync.h"
#include "scene/scene.h"
#include "sound/sound.h"
#include "script/mode.h"
#include "script/var.h"
#include "text/text.h"
#include "text/wait_icon.h"

namespace {

// The names after the 8-character prefix, by index.
constexpr const char* SYSTEM_VARIABLE_NAMES[] = {
    "play_speed",          "sound_bgm",
    "sound_se",            "sound_voice",
    "sound_volume_bgm",    "sound_volume_se",
    "sound_volume_voice",  "window_full",
    "menu_lock",           "backlog_lock",
    "text_auto",           "text_speed",
    "text_erase",          "spt_name",
    "skip",                "keep_skip",
    "skip_absolute",       "voice_enable_list",
    "voice_enable_another", "product_code",
    "text_interval",       "current_path",
    "auto_wait_per_character", "auto_text_break_voice",
    "click_break_voice",   "save_last_select",
    "last_text",           "show_cursor",
    "break_play_movie",    "low_thread_priority",
    "text_erase_lock",     "skip_lock",
    "video_aspect_fixed",  "save_lock",
    "load_lock",           "script_close",
    "position_x_text_icon", "position_y_text_icon",
    "text_auto_lock",      "script_menu",
    "script_save",         "script_load",
    "script_config",       "script_return",
    "script_reset",        "script_debug",
    "window_full_lock",    "save_thumbnail_width",
    "save_thumbnail_height", "skip_express",
    "skip_express_minimum_time", "text_icon_page",
    "text_icon_line",      "auto_ignore_key_cancel",
    "interrupt_play_speed", "backlog_ignore_character_voice",
    "text_margin_column",  "text_margin_row",
    "text_waitkey",        "text_icon_disable",
    "text_icon_auto",      "express_skip_animation_fps",
};
// The count comes from the table itself, and apply_row's switch cases are numbered by position in
// this list, so the order of the names must not change.
constexpr int SYSTEM_VARIABLE_COUNT = int(sizeof SYSTEM_VARIABLE_NAMES / sizeof *SYSTEM_VARIABLE_NAMES);
// This fails the build if a name is added or removed without the switch in apply_row being
// renumbered to match.
static_assert(SYSTEM_VARIABLE_COUNT == 62);

// Copies text into a field, cut on a character boundary.
void copy_field(char* field, size_t size, const char* text) {
  // The field is filled one whole character at a time, and one byte is always kept for the
  // terminating NUL.
  size_t n = 0;
  while (text[n]) {
    size_t step = cp_char_len(text + n);
    // A zero length from cp_char_len is treated as one byte, so the walk always moves forward.
    if (step == 0) step = 1;
    // Example: size 8 and two-byte characters: n goes 0, 2, 4, 6; the next step would reach 8,
    // which is not below 8, so the copy stops at 6 bytes.
    if (n + step >= size) break;
    n += step;
  }
  // The field is zeroed first, so the bytes after the copied text are NULs and no stale text
  // remains.
  std::memset(field, 0, size);
  std::memcpy(field, text, n);
}

// A current path from a variable stays inside the game folder: relative, no "..".
bool safe_relative_path(const char* path) {
  // A path starting with a slash or a backslash, or with a drive letter followed by a colon, is
  // refused.
  if (path[0] == '/' || path[0] == '\\') return false;
  if (path[0] && path[1] == ':') return false;
  const char* p = path;
  while (*p) {
    // Each path segment ends at either kind of slash; only a segment that is exactly ".." is
    // refused, so "..a" passes and "a/../b" fails.
    const char* end = p + std::strcspn(p, "/\\");
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

// Sent while the engine resets (the main thread is the caller), posted otherwise.
void window_mode_message(uintptr_t wparam) {
  if (g_state.load() == STATE_RESET)
    msg_send(g_window.main, UM_WINDOW_MODE, wparam, 0);
  else
    msg_post(g_window.main, UM_WINDOW_MODE, wparam, 0);
}

// Any nonzero value stores 1. The master volumes are then recomputed so the change takes effect at
// once.
void set_sound_flag(int* field, double value) {
  *field = value != 0.0;
  sound_update_master_volumes();
}

void set_sound_volume(int* field, double value) {
  int v = to_int(value);
  *field = v < 0 ? 0 : v > 1000 ? 1000 : v;
  sound_update_master_volumes();
}

void reload_icon(int kind, const char* text) {
  // Every icon kind is reloaded into the shared g_wait_icon_frames.
  wait_icon_reload(kind, text, &g_wait_icon_frames);
}

void rebuild_last_text(const char* text) {
  // A code of 0 empties the mirror, so the text replaces the old contents instead of adding to
  // them.
  last_text_append(0);
  for (const char* p = text; *p;) {
    size_t n = cp_char_len(p);
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // A multi-byte character is packed with its first byte high. Example: bytes 0x82 0xA0 give
    // 0x82A0. If the second byte is a NUL, only the first byte is sent, which stops the walk from
    // skipping the terminator.
    if (n >= 2 && p[1]) {
      last_text_append(uint32_t(u[0]) << 8 | u[1]);
      p += 2;
    } else {
      last_text_append(u[0]);
      p += 1;
    }
  }
}

// video_aspect_fixed: the display mode and the fit flag.
void apply_display_mode(Variable* v, double value) {
  int mode = to_int(value);
  // Mode 1 is refused while d3d_present_ready is false. The variable drops to 0 and the function
  // returns before the fit flag or the redraw.
  if (mode == 1 && !g_system.d3d_present_ready.load()) {
    show_message_box(reinterpret_cast<void*>(uintptr_t(g_window.main)), STR_NO_INTERPOLATION,
                     MB_OK | MB_ICONWARNING);
    var_set_number(v, 0);
    return;
  }
  // Any value outside 1..3 is written back as 0, and mode 0 leaves display_quality unchanged.
  if (mode < 1 || mode > 3) {
    var_set_number(v, 0);
    mode = 0;
  }
  const int old_mode = g_system.display_quality.load();
  if (mode) g_system.display_quality.store(mode);
  const int old_fit = g_system.fullscreen_fit.load();
  // The fit flag is read back from the variable after any reset, so it is nonzero exactly when the
  // mode was accepted. Example: 5 becomes 0, so fit becomes 0.
  const int fit = to_int(var_number(v));
  g_system.fullscreen_fit.store(fit);
  // Messages are sent only in fullscreen. A change of the fit flag takes priority over a change of
  // quality. Example: going from fit 0 to value 2 sends UM_DISPLAY_TOGGLE, not UM_WINDOW_MODE.
  if (g_window.fullscreen) {
    if (!old_fit && fit)
      msg_send(g_window.main, UM_DISPLAY_TOGGLE, 0, 0);
    else if (old_fit && !fit)
      msg_send(g_window.main, UM_FULLSCREEN, 0, 0);
    else if (mode && mode != old_mode)
      msg_send(g_window.main, UM_WINDOW_MODE, 1, 0);
  }
  // The whole frame is marked dirty under the scene lock, so the next frame repaints with the new
  // mode.
  LockGuard guard(LOCK_SCENE);
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
}

// The effect of one row; false when the row ends the program (no pulse follows).
bool apply_row(int index, Variable* v, bool loaded) {
  // Cases 12 and 30 use this pointer, so a restored block goes through the restore variant of the
  // text-erase setter.
  int (*const set_text_erase)(int) = loaded ? mode_restore_text_erase : mode_set_text_erase;
  // The number and the text are each read once under the store lock. Every case works on these
  // copies, except where it writes the variable back.
  const double value = var_number(v);
  char text[VAR_TEXT_SIZE];
  var_copy_text(v, text, sizeof text);
  SystemBlock& s = g_system;
  switch (index) {
    case 0:
      // Only positive values change the speed; 0 and negative values are ignored.
      if (value > 0) mode_set_play_speed(to_int(value));
      break;
    case 1: set_sound_flag(&g_settings.bgm_on, value); break;
    case 2: set_sound_flag(&g_settings.se_on, value); break;
    case 3: set_sound_flag(&g_settings.voice_on, value); break;
    case 4: set_sound_volume(&g_settings.bgm_volume, value); break;
    case 5: set_sound_volume(&g_settings.se_volume, value); break;
    case 6: set_sound_volume(&g_settings.voice_volume, value); break;
    case 7: {
      double v7 = value;
      // While window_full_lock is set, a request for fullscreen is written back as 0 and then
      // treated as a request for windowed mode.
      if (s.window_full_lock.load() && v7 == 1.0) {
        var_set_number(v, 0);
        v7 = 0;
      }
      // A message goes out only when the requested state differs from the current one. A value
      // other than 0 or 1, such as 2, does nothing.
      if ((v7 == 1.0 && !g_window.fullscreen && !s.window_full_lock.load()) ||
          (v7 == 0.0 && g_window.fullscreen))
        window_mode_message(0);
      break;
    }
    case 8:
      if (value != 0) {
        // A nonzero menu lock also turns skipping off.
        mode_set_skip(0);
        // A loaded block's own $SYSTEM_text_erase says whether the window is shown.
        if (!loaded) mode_set_text_erase(0);
      }
      break;
    // The auto mode setter takes no value here; it reads its own state.
    case 10: mode_apply_text_auto(); break;
    // The value is divided by 1000 before it is stored: 500 stores 0.5.
    case 11: s.text_speed.store(float(value / 1000.0)); break;
    case 12: {
      set_text_erase(value != 0);
      // Showing or hiding the message window repaints the whole frame.
      LockGuard guard(LOCK_SCENE);
      dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
      break;
    }
    case 14: mode_set_skip(to_int(value)); break;
    case 15: s.keep_skip.store(value != 0); break;
    case 16: s.skip_absolute.store(value != 0); break;
    case 17: copy_field(g_settings.voice_enable_list, sizeof g_settings.voice_enable_list, text); break;
    case 18: g_settings.voice_enable_another = to_int(value); break;
    case 19:
      // A product code that does not pass the check asks the engine to quit. Returning false makes
      // apply skip the pulse of g_var_changed.
      if (!sysvar_check_product_code(text)) {
        engine_request_quit();
        return false;
      }
      break;
    case 20: text_set_interval(to_int(value)); break;
    case 21:
      // A path that fails the check is not applied: the variable keeps its text, but the setting
      // does not change.
      if (safe_relative_path(text)) settings_set_current_path(text);
      break;
    case 22: s.auto_wait_per_character.store(trunc_to_int(value)); break;
    case 23: s.auto_text_break_voice.store(to_int(value)); break;
    case 24: s.click_break_voice.store(to_int(value)); break;
    case 25: s.save_last_select.store(to_int(value)); break;
    case 26: rebuild_last_text(text); break;
    case 27:
      s.show_cursor.store(to_int(value));
      if (value != 0) msg_post(g_window.main, WM_MOUSEMOVE, 0, 0);
      break;
    case 28: s.break_play_movie.store(to_int(value)); break;
    case 29:
      // Only exactly 0 or exactly 1 is accepted. The render thread's priority is changed only if
      // that thread exists yet.
      if (value == 1.0 || value == 0.0) {
        s.low_thread_priority.store(int(value));
        if (g_render_thread)
          thread_set_priority(g_render_thread, value == 1.0 ? THREAD_PRIORITY_BELOW_NORMAL
                                                            : THREAD_PRIORITY_NORMAL);
      }
      break;
    case 30:
      s.text_erase_lock.store(to_int(value));
      // Turning the lock on also turns the erase state off.
      if (value != 0) set_text_erase(0);
      break;
    case 31:
      s.skip_lock.store(to_int(value));
      // Turning the lock on also turns skipping off.
      if (value != 0) mode_set_skip(0);
      break;
    case 32: apply_display_mode(v, value); break;
    case 33: s.save_lock.store(to_int(value)); break;
    case 34: s.load_lock.store(to_int(value)); break;
    case 35: settings_set_script_close(text); break;
    case 36: s.text_icon_x.store(to_int(value)); break;
    case 37: s.text_icon_y.store(to_int(value)); break;
    case 38:
      s.text_auto_lock.store(to_int(value));
      mode_apply_text_auto();
      break;
    case 39: settings_set_script_menu(text); break;
    case 40: settings_set_script_save(text); break;
    case 41: settings_set_script_load(text); break;
    case 42: settings_set_script_config(text); break;
    case 43: settings_set_script_return(text); break;
    case 44: settings_set_script_reset(text); break;
    case 46:
      s.window_full_lock.store(to_int(value));
      // When the lock is turned on while already in fullscreen, a command is posted to the main
      // window.
      if (value != 0 && g_window.fullscreen) msg_post(g_window.main, WM_COMMAND, 32784, 0);
      break;
    case 47:
      // A value of zero or below is ignored and the previous width stays. The same rule applies to
      // the height below.
      if (value > 0) s.save_thumbnail_width.store(trunc_to_int(value));
      break;
    case 48:
      if (value > 0) s.save_thumbnail_height.store(trunc_to_int(value));
      break;
    case 49: s.skip_express.store(to_int(value)); break;
    case 50:
      // Negative values are ignored; zero is accepted.
      if (value >= 0) s.skip_express_minimum_time.store(to_int(value));
      break;
    case 51: reload_icon(WAIT_ICON_PAGE, text); break;
    case 52: reload_icon(WAIT_ICON_LINE, text); break;
    case 53: s.auto_ignore_key_cancel.store(to_int(value)); break;
    case 54:
      if (value > 0) s.interrupt_play_speed.store(to_int(value));
      break;
    case 55: copy_field(s.backlog_ignore_voice, sizeof s.backlog_ignore_voice, text); break;
    case 56: g_text_settings.margin_column = to_int(value); break;
    case 57: g_text_settings.margin_row = to_int(value); break;
    case 58: s.text_waitkey.store(to_int(value)); break;
    case 59: s.text_icon_disable.store(to_int(value)); break;
    case 60: reload_icon(WAIT_ICON_AUTO, text); break;
    case 61:
      if (value > 0) s.express_skip_animation_fps.store(trunc_to_int(value));
      break;
    default:  // 9, 13, 45: read where they are used
      break;
  }
  // Every row except a failed product code returns true, so the caller pulses g_var_changed.
  return true;
}

// The number of a persistent variable, created with `initial` when missing; the setter
// takes the value found.
template <typename Apply>
void bind_number(const char* name, double initial, Apply apply) {
  // If the variable already exists, its stored value is given to the engine, so a saved setting
  // wins. If it is missing, it is created holding the engine's current value, and the engine is
  // left as it was.
  if (Variable* v = var_find(name)) {
    apply(var_number(v));
  } else if ((v = var_get_or_create(name)) != nullptr) {
    var_set_number(v, initial);
  }
}

void bind_string(const char* name, const char* text) {
  // Unlike bind_number, this always overwrites the variable, so these values are refreshed at
  // every start.
  if (Variable* v = var_get_or_create(name)) var_set_string(v, text);
}

// The texture size scripts may count on: our renderer draws any side up to IMAGE_MAX_SIDE
// from ordinary memory, which counts as ample.
int max_texture_size() {
  // IMAGE_MAX_SIDE is rounded up to a power of two between 256 and 2048: 300 gives 512, and 4096
  // gives 2048.
  const int width = IMAGE_MAX_SIDE;
  if (width <= 256) return 256;
  if (width <= 512) return 512;
  if (width <= 1024) return 1024;
  return 2048;
}

}  // namespace

namespace {

int apply(const char* name, bool loaded) {
  // Only the bytes after the sigil are checked here. var_find_stored rejects any sigil other than
  // # or $, and the suffix starts after the eighth byte. Example: "$SYSTEM_skip" gives "skip",
  // which is index 14.
  if (!name || std::strlen(name) < 8 || std::strncmp(name + 1, "SYSTEM", 6) != 0) return 0;
  // The name is a record's own: looking it up again must not evaluate its subscripts a second
  // time nor create the members they name.
  Variable* v = var_find_stored(name);
  // A name that is not stored returns 0 and does not pulse.
  if (!v) return 0;
  const char* suffix = name + 8;
  int index = 0;
  while (index < SYSTEM_VARIABLE_COUNT && std::strcmp(suffix, SYSTEM_VARIABLE_NAMES[index]) != 0)
    index++;
  // A SYSTEM name that is not in the table still pulses g_var_changed, but the function returns 0.
  if (index == SYSTEM_VARIABLE_COUNT) {
    event_pulse(g_var_changed);
    return 0;
  }
  // Only a failed product code ends up here; it returns 1 without a pulse.
  if (!apply_row(index, v, loaded)) return 1;
  event_pulse(g_var_changed);
  return 1;
}

}  // namespace

int sysvar_apply(const char* name) { return apply(name, false); }
int sysvar_apply_loaded(const char* name) { return apply(name, true); }

int system_vars_bind() {
  // The engine's current values become the initial values of variables that do not exist yet.
  SystemBlock& s = g_system;
  bind_number("#SYSTEM_text_speed", double(s.text_speed.load()) * 1000.0,
              [&](double v) { s.text_speed.store(float(v / 1000.0)); });
  bind_number("#SYSTEM_keep_skip", s.keep_skip.load(),
              [&](double v) { s.keep_skip.store(to_int(v)); });
  bind_number("#SYSTEM_skip_absolute", s.skip_absolute.load(),
              [&](double v) { s.skip_absolute.store(to_int(v)); });
  bind_number("#SYSTEM_play_speed", g_play_speed_index.load(),
              [](double v) { mode_set_play_speed(to_int(v)); });
  bind_string("#SYSTEM_save_path", g_settings.save_folder);
  bind_number("#SYSTEM_auto_wait_per_character", s.auto_wait_per_character.load(),
              [&](double v) { s.auto_wait_per_character.store(trunc_to_int(v)); });
  bind_number("#SYSTEM_auto_text_break_voice", s.auto_text_break_voice.load(),
              [&](double v) { s.auto_text_break_voice.store(to_int(v)); });
  bind_number("#SYSTEM_click_break_voice", s.click_break_voice.load(),
              [&](double v) { s.click_break_voice.store(to_int(v)); });
  bind_string("#SYSTEM_information_os", s.os_name);
  bind_string("#SYSTEM_information_cpu", s.processor);
  bind_string("#SYSTEM_information_memory", s.memory);
  bind_string("#SYSTEM_information_video", s.display_device);
  bind_string("#SYSTEM_information_directx", s.directx_version);
  bind_string("#SYSTEM_version", "1.00");
  // The texture size is rewritten at every start, whatever was stored.
  if (Variable* v = var_get_or_create("#SYSTEM_max_texture_size"))
    var_set_number(v, max_texture_size());
  struct Thumb {
    const char* name;
    std::atomic<int>* field;
    int fallback;
  };
  // A stored thumbnail side of zero or below is replaced by the fallback of 100 by 75. A newly
  // created variable starts at 0, so it takes the fallback too. A positive value is kept and
  // truncated into the field.
  for (const Thumb& t : {Thumb{"#SYSTEM_save_thumbnail_width", &s.save_thumbnail_width, 100},
                         Thumb{"#SYSTEM_save_thumbnail_height", &s.save_thumbnail_height, 75}}) {
    Variable* v = var_get_or_create(t.name);
    if (!v) continue;
    double value = var_number(v);
    if (value <= 0) {
      var_set_number(v, t.fallback);
      t.field->store(t.fallback);
    } else {
      var_set_number(v, value);
      t.field->store(trunc_to_int(value));
    }
  }
  // Always 1; a variable that cannot be created is skipped.
  return 1;
}
