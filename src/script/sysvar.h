// System variables: the $SYSTEM_ and #SYSTEM_ names whose writes reach the engine.
#pragma once

// Applies a written system variable to the engine and pulses g_var_changed; 1 when the
// name is a system name.
int sysvar_apply(const char* name);
// The same for a variable a block load restored: the effects that would write another
// restored system variable (showing or hiding the message window ends auto mode) are left
// out, so the restored state does not hang on the record order or the mode before the load.
int sysvar_apply_loaded(const char* name);
// Creates the bound settings at every start and restart.
int system_vars_bind();
