// Idle stand-ins for the modules the script engine calls before they exist.
#include "script/standin.h"

#include <cstring>

#include "script/command.h"


int read_flags_build(ScriptFile* file) {
  if (!file || !file->data) return 0;
  for (uint32_t i = 0; i < file->size; i++)
    if (file->data[i] == 0x10) file->data[i] = '\n';
  return 1;
}
int read_flags_mark(ScriptFile*, uint32_t) { return 0; }
int read_flags_mark_range(const char*, uint32_t, uint32_t) { return 0; }
int read_flags_save() { return 1; }
int read_flags_load() { return 1; }
int read_flags_free() { return 1; }



// Commands of later modules: they skip their statement.
#define SCRIPT_STANDIN_LIST(X) \
  X(Request) X(Delete) X(Disable) X(SetChip) X(SetAlias) X(SetVertex) X(SetShade) X(SetTone) \
  X(SetImage) X(SetSurface) X(SetComposite) X(SetBlur) X(SetStream) X(SetFov) \
  X(SetNextFocus) X(SetScrollbar) X(SetScrollSpeed) X(SetBacklog) X(DrawEffect) X(SetVolume) \
  X(SetPan) X(SetFrequency) X(SetLoop) X(SetLoopPoint) X(MoviePlay) \
  X(SetBaseTextInterval) X(SetFont) X(Save) X(Load) X(DeleteSaveFile)
#define SCRIPT_STANDIN_COMMAND(name)                                       \
  char* cmd_##name(ScriptContext* ctx, ScriptBlock* block, char* cursor) { \
    return command_skip(ctx, block, cursor);                               \
  }
SCRIPT_STANDIN_LIST(SCRIPT_STANDIN_COMMAND)
#undef SCRIPT_STANDIN_COMMAND
#undef SCRIPT_STANDIN_LIST
