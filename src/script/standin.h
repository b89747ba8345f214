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

