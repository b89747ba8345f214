// Idle stand-ins for the commands whose modules are not built yet.

#include <cstring>

#include "script/command.h"


// Commands of later modules: they skip their statement.
#define SCRIPT_STANDIN_LIST(X) \
  X(Request) X(Delete) X(Disable) X(SetChip) X(SetAlias) X(SetVertex) X(SetShade) X(SetTone) \
  X(SetImage) X(SetSurface) X(SetComposite) X(SetBlur) X(SetFov) \
  X(SetNextFocus) X(SetScrollbar) X(SetScrollSpeed) X(DrawEffect)
#define SCRIPT_STANDIN_COMMAND(name)                                       \
  char* cmd_##name(ScriptContext* ctx, ScriptBlock* block, char* cursor) { \
    return command_skip(ctx, block, cursor);                               \
  }
SCRIPT_STANDIN_LIST(SCRIPT_STANDIN_COMMAND)
#undef SCRIPT_STANDIN_COMMAND
#undef SCRIPT_STANDIN_LIST
