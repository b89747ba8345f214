// Read flags: one map per script file name with a byte per byte of the file's text (1 read,
// or not a line break of message text; 0 a line break not yet passed), kept for the life of
// the process and stored in the save folder's common\cqst.qvf.
#pragma once
#include <cstdint>

#include "script/block.h"

constexpr int READ_FLAGS_NAME_SIZE = 260;

// Builds or reuses the map of the file (keyed by its path's last component): a map of the
// same length is kept, another length gets fresh flags. Also turns each byte 0x10 the loader
// blanked back into LF. 1, or 0 for a file without text or out of memory.
int read_flags_build(ScriptFile* file);
// Marks one position read in the map of the file's name and size; turns skip mode off first
// when the position was unread (unless absolute skip, and only in STATE_RUNNING). 1 when the
// map exists.
int read_flags_mark(ScriptFile* file, uint32_t position);
// Marks every position from `from` to `to` inclusive (clipped to the map); 1 when the map exists.
int read_flags_mark_range(const char* path, uint32_t from, uint32_t to);
// Conquest: whether a block of a script file has been read, and optionally marks it. The
// file is named by its path's last component; a label beginning with NULL (any case) means
// the whole map, any other names a block, whose range runs from its start up to the byte
// before its end (the bytes reading the block marks). A file that no context of the current
// chain holds, or that holds no such block, is read into a context of its own for the query
// and released. 1 when every flag of the range is set (for NULL: when the map exists); then
// a flag "TRUE" (any case) sets the range and any other flag makes it unread again (line
// breaks 0, the rest 1, as a fresh map has it). Null flag: only asks.
int read_flags_query(const char* file, const char* label, const char* flag);
// Writes common\cqst.qvf (1 with nothing written when saving is disabled).
int read_flags_save();
// Replaces the maps with those of common\cqst.qvf; a missing or damaged file leaves none.
int read_flags_load();
// Frees every map and every flag array a rebuild replaced.
int read_flags_free();

// The payload of common\cqst.qvf for the maps held now (a mem_alloc block), or null.
uint8_t* read_flags_serialize(uint32_t* size);
// Replaces the maps with those of a payload; 0 (and no maps) when it is damaged.
int read_flags_parse(const uint8_t* block, uint32_t size);
// The flags of the map of that name (a path's last component), with its length; null when
// there is none. The bytes stay valid until read_flags_free.
const uint8_t* read_flags_lookup(const char* name, uint32_t* length);
