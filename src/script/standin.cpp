// Idle stand-ins for the commands whose modules are not built yet.

#include <cstring>

#include "script/command.h"


// Commands of later modules: they skip their statement.
#define SCRIPT_STANDIN_LIST(X) \
  X(SetStream) X(SetBacklog) X(SetVolume) \
  X(SetPan) X(SetFrequency) X(SetLoop) X(SetLoopPoint) X(MoviePlay) \
  X(SetBaseTextInterval) X(SetFont)
#define SCRIPT_STANDIN_COMMAND(name)                                       \
  char* cmd_##name(ScriptContext* ctx, ScriptBlock* block, char* cursor) { \
    return command_skip(ctx, block, cursor);                               \
  }
SCRIPT_STANDIN_LIST(SCRIPT_STANDIN_COMMAND)
#undef SCRIPT_STANDIN_COMMAND
#undef SCRIPT_STANDIN_LIST
