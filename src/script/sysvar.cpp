// Until the table of system variables exists, a write of a system name only wakes the
// threads that wait for a variable change, and nothing is bound.
#include "script/sysvar.h"

#include "core/system.h"
#include "script/var.h"

int sysvar_apply(const char* name) {
  if (!var_is_system_name(name)) return 0;
  event_pulse(g_var_changed);
  return 1;
}

int system_vars_bind() { return 1; }
