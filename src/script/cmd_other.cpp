// Commands that reach beyond the scene: the backlog's ClearBacklog. The script engine also
// lends the backlog its entry into the system-script state and the play-mode checks here.
#include "script/command.h"
#include "script/script.h"
#include "script/mode.h"
#include "script/standin.h"
#include "text/backlog.h"

char* cmd_ClearBacklog(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  char* after = command_skip(ctx, block, cursor);
  backlog_clear();
  return after;
}

namespace {

void install_backlog_hooks() {
  g_backlog_hooks.enter_system_script = script_enter_backlog;
  g_backlog_hooks.menu_allowed = mode_menu_unlocked;
  g_backlog_hooks.clear_flag = sysvar_clear_flag;
}

// The hooks stand from the start of the process, as the command table does.
[[maybe_unused]] const bool g_backlog_hooks_installed = (install_backlog_hooks(), true);

}  // namespace
