// The sound commands (SetVolume, SetPan, SetFrequency, SetLoop, SetLoopPoint), SetStream and
// SetBacklog. The handlers take the command lock, parse and qualify; the scene's executors
// change every sound or movie object the pattern names in the running context's tree.
#include <cstring>

#include "core/text.h"
#include "platform/codepage.h"
#include "scene/object.h"
#include "sound/set_sound.h"
#include "script/cmd_create.h"
#include "script/command.h"
#include "script/var.h"
#include "text/backlog.h"
#include "text/text.h"

namespace {

// The time, value and easing commands share their form: pattern, time (an integer), value,
// easing.
template <typename F>
char* timed_command(ScriptContext* ctx, ScriptBlock* block, char* cursor, F executor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* pattern = c.str();
  char* time_text = c.plain();
  char* value = c.plain();
  char* easing = c.plain();
  int time = 0;
  char path[OBJ_NAME_BYTES];
  if (cmd_integer(time_text, &time) && c.qualify(pattern, path))
    executor(c.id(), path, time, value, easing);
  return c.result();
}

// Copies whole characters of the text while they fit `limit` bytes; the copy ends with a NUL.
void copy_whole_chars(char* out, size_t limit, const char* text) {
  size_t n = 0;
  while (text[n]) {
    const size_t step = cp_char_len(text + n);
    if (n + step > limit) break;
    n += step;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// "NULL" in any letter case at the start of the text.
bool starts_null(const char* text) {
  for (const char* word = "NULL"; *word; text++, word++) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != *word) return false;
  }
  return true;
}

}  // namespace

char* cmd_SetVolume(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return timed_command(ctx, block, cursor, scene_set_volume);
}

char* cmd_SetPan(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return timed_command(ctx, block, cursor, scene_set_pan);
}

char* cmd_SetFrequency(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return timed_command(ctx, block, cursor, scene_set_frequency);
}

char* cmd_SetLoop(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* pattern = c.str();
  char* loop = c.plain();
  char path[OBJ_NAME_BYTES];
  if (c.qualify(pattern, path)) scene_set_loop(c.id(), path, loop);
  return c.result();
}

char* cmd_SetLoopPoint(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* pattern = c.str();
  char* start_text = c.plain();
  char* end_text = c.plain();
  int start = 0, end = 0;
  char path[OBJ_NAME_BYTES];
  if (cmd_integer(start_text, &start) && cmd_integer(end_text, &end) && c.qualify(pattern, path))
    scene_set_loop_point(c.id(), path, start, end);
  return c.result();
}

char* cmd_SetStream(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* pattern = c.str();
  char* position = c.plain();
  char path[OBJ_NAME_BYTES];
  if (c.qualify(pattern, path)) scene_set_stream(c.id(), path, cmd_number(position));
  return c.result();
}

char* cmd_SetBacklog(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  const char* text = c.str();
  const char* file = c.str();
  const char* speaker = c.str();
  // A voice entry keeps the speaker and the file name cut to their fields, whole characters.
  if (file && *file && !starts_null(file)) {
    char speaker_field[BACKLOG_CLASS_BYTES + 1];
    char file_field[BACKLOG_FILE_BYTES + 1];
    copy_whole_chars(speaker_field, BACKLOG_CLASS_BYTES, speaker ? speaker : "");
    copy_whole_chars(file_field, BACKLOG_FILE_BYTES, file);
    const BacklogVoice voice{speaker_field, file_field};
    backlog_append_char(0, &voice);
  }
  if (text && *text) {
    last_text_append(0);
    for (const char* p = text; *p;) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      uint32_t code = u[0];
      size_t step = cp_char_len(p);
      if (step >= 2 && p[1]) {
        code = uint32_t(u[0]) << 8 | u[1];
      } else {
        step = 1;
      }
      last_text_append(code);
      backlog_append_char(code, nullptr);
      p += step;
    }
    backlog_append_char(BACKLOG_LINE_END, nullptr);
  }
  return c.result();
}

namespace {
// Message playback silences the other texts' voices through the scene's broadcast.
[[maybe_unused]] const bool g_stop_voices_installed =
    (g_text_hooks.stop_voices = scene_stop_voices, true);
}  // namespace
