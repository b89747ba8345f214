// Helpers the script module's files share: the chain lock, the script-thread flag, the
// text scanners' character steps, and the block records' release. Private to src/script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "script/command.h"
#include "script/script.h"

namespace script_private {

// Guards the links of the root chains and of every context's block list, and the fields
// lookups compare. A leaf: nothing else is taken or waited for while it is held.
extern std::mutex g_chain_mutex;
// Set on the threads that run scripts.
extern thread_local int t_script_thread;

// The page's full-width blank: 81 40 in 932, A1 A1 in 936.
inline bool full_width_blank(const char* p) {
  unsigned char a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  return codepage_get() == 936 ? (a == 0xA1 && b == 0xA1) : (a == 0x81 && b == 0x40);
}

// The lead-byte table of the scan in progress on this thread, taken at each scanner's entry.
extern thread_local const uint8_t* t_lead;
struct LeadScope {
  LeadScope() { t_lead = script_lead_table(); }
};
inline char* step(char* p) {
  if (!t_lead) t_lead = script_lead_table();
  return p + script_char_len(t_lead, p);
}

// Bytes of the white-space character at p (0 when it is none), as script_space_len.
inline size_t space_len(const char* p) {
  const char c = *p;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  return static_cast<unsigned char>(c) >= 0x81 && full_width_blank(p) ? 2 : 0;
}

inline char* skip_spaces(char* p) {
  size_t n;
  while ((n = space_len(p)) != 0) p += n;
  return p;
}

// Copies at most size - 1 bytes of whole characters from [from, to) and terminates; `lead`
// is the page's lead-byte table. Returns the bytes copied.
size_t copy_chars(char* out, size_t size, const char* from, const char* to, const uint8_t* lead);
void copy_chars(char* out, size_t size, const char* from, const char* to);

// The file in a context's slot, or null for a slot out of range.
inline ScriptFile* slot_file(ScriptContext* ctx, int slot) {
  if (!ctx || slot < 0 || slot >= SCRIPT_SLOT_COUNT) return nullptr;
  return &ctx->files[slot];
}

// Block records (script.cpp).
void block_release_parts(ScriptBlock* block);
void block_free(ScriptContext* ctx, ScriptBlock* block);
void blocks_free_after(ScriptContext* ctx, ScriptBlock* mark);
ScriptBlock* last_block(ScriptContext* ctx);
void* pool_part_take(ScriptContext* ctx, int slot, size_t bytes);

// The player's line for a start that failed to load `path` (the last load on this thread):
// the file, the line where the loader stopped and what it found wrong, with a hint where
// the cause is a common one (script_load.cpp).
std::string load_failure_line(const char* path);

}  // namespace script_private
