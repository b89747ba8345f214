// System variables: the $SYSTEM_ and #SYSTEM_ names whose writes reach the engine.
#pragma once

// Applies a written system variable to the engine and pulses g_var_changed; 1 when the
// name is a system name.
int sysvar_apply(const char* name);
// Creates the bound settings at every start and restart.
int system_vars_bind();
