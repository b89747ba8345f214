// The other commands: MoviePlay, SetBaseTextInterval, SetFont, ClearScore, ClearBacklog,
// Position, CursorPosition, MoveCursor, DateTime, WriteFile, SetShortcut, Escape, Reset, Exit and System.
#include "script/cmd_other.h"

#include <cstring>
#include <string>

#include "core/cursor.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/process.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/cmd_create.h"
#include "script/cmd_load.h"
#include "script/command.h"
#include "script/mode.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "sound/movie.h"
#include "text/backlog.h"
#include "text/text.h"

namespace {

constexpr size_t kPositionPathSize = 128;

// A variable named by an argument receives a number; its text is refreshed when it is next
// used. A name without '$' or '#' receives nothing.
void set_result(const char* name, double value) {
  if (!name || !*name) return;
  if (Variable* v = var_get_or_create(name)) var_write(v, VAR_NUMBER, &value, nullptr);
}

bool is_web_address(const char* target) {
  size_t scheme;
  if (std::strncmp(target, "http://", 7) == 0)
    scheme = 7;
  else if (std::strncmp(target, "https://", 8) == 0)
    scheme = 8;
  else
    return false;
  if (!target[scheme]) return false;
  for (const char* p = target + scheme; *p; p++)
    if (*p < 0x21 || *p > 0x7E) return false;
  return true;
}

bool ends_with_fold(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

bool copy_fits(char* out, const std::string& text) {
  if (text.size() >= CMD_SHELL_PATH_SIZE) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Ends one block: its loops and selects are abandoned and its cursor stands at its end.
void end_block(ScriptBlock* b) {
  script_block_clear_stacks(b);
  b->statement_start = b->end;
  b->cursor = b->end;
}

}  // namespace

int cmd_write_path_allowed(const char* path) {
  if (!path || !*path) return 0;
  if (path_stays_inside(path)) return 1;
  const char* rest = str_after_prefix_fold(path, g_settings.save_folder);
  if (!rest || (*rest != '\\' && *rest != '/')) return 0;
  return path_stays_inside(rest + 1);
}

int cmd_shell_target(const char* command, char* target, char* working_folder) {
  if (!target || !working_folder) return 0;
  target[0] = working_folder[0] = '\0';
  if (!command || std::strncmp(command, "OPEN:", 5) != 0) return 0;
  const char* rest = command + 5;
  if (std::strlen(rest) >= CMD_SHELL_PATH_SIZE) return 0;
  if (is_web_address(rest)) return copy_fits(target, rest) ? 1 : 0;
  if (!path_stays_inside(rest)) return 0;
  std::string native, full;
  int executable = 1;
  if (!files_resolve(rest, native) || !files_is_regular(native.c_str(), &executable) ||
      executable || !files_full_path(native.c_str(), full) || ends_with_fold(full, ".desktop"))
    return 0;
  size_t slash = full.rfind('/');
  std::string folder = slash == 0 ? "/" : full.substr(0, slash);
  if (!copy_fits(target, full) || !copy_fits(working_folder, folder)) {
    target[0] = working_folder[0] = '\0';
    return 0;
  }
  return 1;
}

char* cmd_ClearScore(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* which = a.plain();
  if (!which) return a.result();
  char word[8];
  size_t n = std::strlen(which);
  if (n >= sizeof word) return a.result();
  std::memcpy(word, which, n + 1);
  str_upper_sjis(word);
  if (std::strcmp(word, "ALL") == 0) {
    vars_clear_persistent();
    vars_clear_scene();
  } else if (std::strcmp(word, "LOCAL") == 0) {
    vars_clear_scene();
  } else if (std::strcmp(word, "GLOBAL") == 0) {
    vars_clear_persistent();
  }
  return a.result();
}

char* cmd_ClearBacklog(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  backlog_clear();
  return a.result();
}

char* cmd_Position(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* name = a.str();
  const char* x_name = a.name();
  const char* y_name = a.name();
  if (!block || !name || !*name) return a.result();
  // The path is the name space and the name joined; one that does not fit names nothing
  // (cut, it could name another object).
  char path[kPositionPathSize];
  const char* space = block->name_space;
  if (space[0] == 1) space++;
  const size_t name_length = std::strlen(name);
  if (name[0] == '@' || !space[0]) {
    if (name_length >= sizeof path) return a.result();
    std::memcpy(path, name, name_length + 1);
  } else {
    const size_t space_length = std::strlen(space);
    if (space_length + 1 + name_length >= sizeof path) return a.result();
    std::memcpy(path, space, space_length);
    path[space_length] = '/';
    std::memcpy(path + space_length + 1, name, name_length + 1);
  }
  int x = 0, y = 0;
  {
    LockGuard scene(LOCK_SCENE);
    const int* position = obj_find_position(path);
    if (!position) return a.result();
    x = position[0];
    y = position[1];
  }
  set_result(x_name, x);
  set_result(y_name, y);
  return a.result();
}

char* cmd_CursorPosition(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* x_name = a.name();
  const char* y_name = a.name();
  int x = 0, y = 0;
  if (!cursor_game_pos(g_window.main, &x, &y)) return a.result();
  set_result(x_name, x);
  set_result(y_name, y);
  return a.result();
}

char* cmd_MoveCursor(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* x_text = a.plain();
  const char* y_text = a.plain();
  int x = 0, y = 0;
  if (cmd_integer(x_text, &x) && cmd_integer(y_text, &y)) cursor_set_game_pos(g_window.main, x, y);
  return a.result();
}

char* cmd_DateTime(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* names[6];
  for (const char*& n : names) n = a.name();
  ClockLocalTime t{};
  if (!clock_local_time(clock_unix_seconds(), &t)) return a.result();
  const int values[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  for (int i = 0; i < 6; i++) set_result(names[i], values[i]);
  return a.result();
}

char* cmd_WriteFile(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* file = a.str();
  const char* text = a.str();
  const char* packed = a.more() ? a.str() : nullptr;
  if (!cmd_write_path_allowed(file)) return a.result();
  char word[8] = {};
  if (packed && std::strlen(packed) == 5) {
    std::memcpy(word, packed, 5);
    str_upper_sjis(word);
  }
  const bool plain = std::strcmp(word, "FALSE") == 0;
  const size_t length = text ? std::strlen(text) : 0;
  FileHandle h;
  if (!file_open(&h, file)) return a.result();
  if (length) {
    h.data = static_cast<uint8_t*>(mem_alloc(length));
    if (!h.data) {
      h.release(&h);
      return a.result();
    }
    std::memcpy(h.data, text, length);
  }
  h.size = uint32_t(length);
  // Packed before the file is opened, so a text that cannot be packed leaves any old file
  // as it was.
  if ((plain || h.pack(&h)) && h.open_write(&h) && h.size) h.write(&h, h.data, h.size, 1);
  h.release(&h);
  return a.result();
}

char* cmd_SetShortcut(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  const char* key = c.str();
  const char* script = c.str(true);
  if (key && key[0] && !key[1]) settings_set_key_script(static_cast<unsigned char>(key[0]), script);
  return c.result();
}

char* cmd_Escape(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  int levels = 0;
  if (!block || !cmd_integer(a.plain(), &levels) || levels < 1) return a.result();
  char* result = block->end;
  ScriptBlock* b = block;
  for (int i = 0; i < levels; i++) {
    end_block(b);
    ScriptBlock* next = b->return_to;
    if (!next && ctx && ctx->caller) next = ctx->caller->current;
    // Once a level stays on the same block the rest of the levels change nothing.
    if (!next || next == b) break;
    b = next;
  }
  return result;
}

char* cmd_Reset(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  // A failed write of the persistent variables says so on standard error.
  save_slot_write(0);
  const Handle lock = g_command_lock;
  const bool with_lock = lock != HANDLE_NONE && lock != 0;
  // The lock, or a quit: a shutdown never leaves the thread waiting here. A save that holds
  // the lock may take the game's moment meanwhile.
  while (with_lock) {
    const Handle handles[2] = {lock, g_quit_event};
    uint32_t woke;
    {
      ScriptStatementsPaused waiting;
      woke = wait_any(handles, 2, WAIT_INFINITE);
    }
    if (g_quit.load() || woke == WAIT_FAILED) return a.result();
    if (woke == WAIT_OBJECT_0 && event_try_take(lock)) break;
  }
  event_set(g_state_event);
  event_set(g_var_changed);
  {
    LockGuard scene(LOCK_SCENE);
    engine_set_state(STATE_RESET);
    if (with_lock) event_set(lock);
  }
  return a.result();
}

char* cmd_Exit(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  // A failed write of the persistent variables says so on standard error.
  save_slot_write(0);
  engine_request_quit();
  return a.result();
}

char* cmd_System(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* command = a.str();
  const char* label = a.str();
  const char* disc = a.str();
  char target[CMD_SHELL_PATH_SIZE];
  char folder[CMD_SHELL_PATH_SIZE];
  if (!command || std::strncmp(command, "OPEN:", 5) != 0) return a.result();
  if (cmd_shell_target(command, target, folder) &&
      process_shell_open(target, folder[0] ? folder : nullptr))
    return a.result();
  // The disc fallback: there are no drive letters here, so it finds no disc.
  if (label && disc) find_cd_drive(label);
  return a.result();
}

char* cmd_MoviePlay(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* file = a.str();
  const char* click_stops = a.plain();
  if (!file) return a.result();
  // A movie over the whole window is watched, not skipped through.
  const bool was_skipping = g_skip_mode.load() != 0;
  if (mode_menu_allowed()) mode_set_skip(0);
  if (g_cursor && !g_cursor->visible.load()) msg_send(g_window.main, UM_SHOW_CURSOR, 0, 0);
  // The render thread stands still while the movie owns the window.
  scene_lock();
  if (!movie_play_window(file, str_is_true(click_stops))) {
    scene_unlock();
    return a.result();
  }
  scene_resume_media();
  scene_unlock();
  if (was_skipping) mode_set_skip(1);
  // Hover states follow the pointer where the movie left it: a move packed as a real one,
  // the buttons held in wParam and the client position in lParam.
  int x = 0, y = 0;
  if (cursor_game_pos(g_window.main, &x, &y)) {
    int cx = x, cy = y;
    window_game_to_client(x, y, &cx, &cy);
    const uintptr_t keys = g_input_held.load() ? MK_LBUTTON : 0;
    msg_post(g_window.main, WM_MOUSEMOVE, keys, msg_make_lparam(cx, cy));
  }
  return a.result();
}

char* cmd_SetBaseTextInterval(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* ms = a.plain();
  if (!ms || !*ms) return a.result();
  // Trailing blanks go; the first character always stays.
  for (size_t n = std::strlen(ms); n > 1 && (ms[n - 1] == ' ' || ms[n - 1] == '\t'); n--)
    ms[n - 1] = '\0';
  int value = 0;
  if (cmd_integer(ms, &value)) text_set_interval(value);
  return a.result();
}

char* cmd_SetFont(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  const char* face = a.str();
  const char* size = a.plain();
  const char* inline_text = a.plain();
  const char* outline_text = a.plain();
  const char* weight = a.plain();
  const char* style = a.plain();
  uint32_t inline_colour = 0, outline_colour = 0, alpha = 0;
  int height = 0;
  if (!face || !colour_parse(inline_text, &inline_colour, &alpha) ||
      !colour_parse(outline_text, &outline_colour, &alpha) || !cmd_integer(size, &height))
    return a.result();
  settings_set_font(face, height, int(inline_colour & 0xFFFFFF), int(outline_colour & 0xFFFFFF),
                    font_weight_of(weight), font_shadow_of(style));
  return a.result();
}

namespace {

// The backlog enters the system-script state and reads the menu flags through these.
void install_backlog_hooks() {
  g_backlog_hooks.enter_system_script = script_enter_backlog;
  g_backlog_hooks.menu_allowed = mode_menu_unlocked;
  g_backlog_hooks.clear_flag = sysvar_clear_flag;
}

// The hooks stand from the start of the process, as the command table does.
[[maybe_unused]] const bool g_backlog_hooks_installed = (install_backlog_hooks(), true);

}  // namespace
