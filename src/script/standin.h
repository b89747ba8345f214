// Entry points of modules that are not built yet, as the script engine calls them. Each
// stand-in is idle: it changes nothing and gives the answer of an empty or default engine.
#pragma once
#include <cstdint>

#include "script/block.h"


// Read flags: no maps yet; read_flags_build already turns each byte 0x10 the loader blanked
// back into LF.
int read_flags_build(ScriptFile* file);
int read_flags_mark(ScriptFile* file, uint32_t position);
int read_flags_mark_range(const char* path, uint32_t from, uint32_t to);
int read_flags_save();
int read_flags_load();
int read_flags_free();

// Play modes and system variables.
int mode_menu_unlocked();
int mode_set_skip(int on);
// Until the play modes exist: skip or auto mode is on (the two flags of the system block).
int mode_auto_or_skip();
// The menu is allowed while the game runs (STATE_RUNNING).
int mode_menu_allowed();
// Sleeps ms divided by the speed factor, truncated, until more than that has passed on the
// engine clock; ends early on quit or when the state leaves 256..511.
int mode_sleep(int ms);
// Shows (0) or hides (1) the message window: g_text_erase, held at 0 by the text-erase lock.
int mode_set_text_erase(int on);
int sysvar_clear_flag(const char* name);


// Backlog.
int backlog_clear();
