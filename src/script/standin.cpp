// Idle stand-ins for the modules the script engine calls before they exist.
#include "script/standin.h"

#include <cstring>

#include "script/command.h"

int backlog_clear() { return 1; }

// Commands of later modules: they skip their statement.
#define SCRIPT_STANDIN_LIST(X) \
  X(CreateMovie) X(CreateSound) X(CreateText) X(CreateBacklog) X(LoadText) \
  X(Request) X(Delete) X(Disable) X(SetChip) X(SetAlias) X(SetVertex) X(SetShade) X(SetTone) \
  X(SetImage) X(SetSurface) X(SetComposite) X(SetBlur) X(SetStream) X(SetFov) \
  X(SetNextFocus) X(SetScrollbar) X(SetScrollSpeed) X(SetBacklog) X(DrawEffect) X(SetVolume) \
  X(SetPan) X(SetFrequency) X(SetLoop) X(SetLoopPoint) X(MoviePlay) X(ClearScore) \
  X(ClearBacklog) X(SetBaseTextInterval) X(SetFont) \
  X(Position) X(CursorPosition) X(MoveCursor) X(DateTime) X(WriteFile) X(SetShortcut) \
  X(Escape) X(Reset) X(Exit) X(System)
#define SCRIPT_STANDIN_COMMAND(name)                                       \
  char* cmd_##name(ScriptContext* ctx, ScriptBlock* block, char* cursor) { \
    return command_skip(ctx, block, cursor);                               \
  }
SCRIPT_STANDIN_LIST(SCRIPT_STANDIN_COMMAND)
#undef SCRIPT_STANDIN_COMMAND
#undef SCRIPT_STANDIN_LIST
