// Script contexts and blocks, the loader and its scanners, the lookups over the root chains.
// The run loop and the threads are in the second half of the file.
#include "script/script.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cursor.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "scene/object.h"
#include "scene/choice.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "script/command.h"
#include "script/expr.h"
#include "script/mode.h"
#include "script/stmt.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "text/backlog.h"

ScriptContext g_script_roots[2];
std::atomic<int> g_script_gate_open{1};
Handle g_choice_event = HANDLE_NONE;
uint32_t g_script_stop_timeout_ms = 10000;

namespace {

// Guards the links of the root chains and of every context's block list, and the fields
// lookups compare. A leaf: nothing else is taken or waited for while it is held.
std::mutex g_chain_mutex;
std::atomic<uint32_t> g_next_id{1};
int g_first_start = 0;
uint32_t g_last_system_request = 0;
int g_have_system_request = 0;
thread_local int t_script_thread = 0;
// Set while a saved state is checked: its scans build no read-flag maps.
thread_local int t_scan_without_read_flags = 0;
// Set to walk byte by byte only, without the 16-byte searches (the reference they follow).
thread_local int t_scan_bytewise = 0;

// Why the load running on this thread failed first: the file, the place in its text where
// the scan stopped (null when the failure is no place of the text) and what was wrong.
// The scanners note the place and the reason (the innermost first, and only that one);
// load_one ties them to the file.
struct LoadFailure {
  char file[SCRIPT_PATH_SIZE];
  int64_t offset;  // -1: none
  char what[128];  // empty: no failure yet
};
thread_local LoadFailure t_load_failure;
thread_local const char* t_scan_fail_at = nullptr;
thread_local const char* t_scan_fail_what = nullptr;

// Notes where and why a scan stops; the first note of a scan stands.
void scan_fail(const char* at, const char* what) {
  if (t_scan_fail_what) return;
  t_scan_fail_at = at;
  t_scan_fail_what = what;
}

// The load's first failure: in `file`, at `at` of its text `text` (null: no place).
void load_fail(const char* file, const char* text, const char* at, const char* what) {
  if (t_load_failure.what[0]) return;
  std::snprintf(t_load_failure.file, sizeof t_load_failure.file, "%s", file);
  t_load_failure.offset = text && at && at >= text ? int64_t(at - text) : -1;
  std::snprintf(t_load_failure.what, sizeof t_load_failure.what, "%s", what);
}

// The script threads still running (script_thread_create): each counts itself out as its
// very last act, so a stop judges them by this count, not by the thread registry, which
// forgets a thread given up on while it still runs.
std::mutex g_live_mutex;
std::condition_variable g_live_changed;
int g_live_threads = 0;

void live_threads_add(int n) {
  {
    std::lock_guard<std::mutex> guard(g_live_mutex);
    g_live_threads += n;
  }
  g_live_changed.notify_all();
}

struct CountedStart {
  ThreadProc proc;
  void* arg;
};

uint32_t counted_thread_proc(void* arg) {
  const CountedStart start = *static_cast<CountedStart*>(arg);
  mem_free(arg);
  const uint32_t result = start.proc(start.arg);
  live_threads_add(-1);
  return result;
}

constexpr int MAX_NESTING = 16;

// Texts held by text objects: the last release frees a text whose slot was unloaded.
struct TextHold {
  char* text;
  int holders;
  int orphan;
};
constexpr int TEXT_HOLD_COUNT = 256;
std::mutex g_text_mutex;
TextHold g_text_holds[TEXT_HOLD_COUNT];

inline bool is_running_state(int s) { return engine_state_is_running(s); }

// The page's full-width blank: 81 40 in 932, A1 A1 in 936.
inline bool full_width_blank(const char* p) {
  unsigned char a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  return codepage_get() == 936 ? (a == 0xA1 && b == 0xA1) : (a == 0x81 && b == 0x40);
}

// The lead-byte table of the scan in progress on this thread, taken at each scanner's entry.
thread_local const uint8_t* t_lead = nullptr;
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

char* skip_spaces(char* p) {
  size_t n;
  while ((n = space_len(p)) != 0) p += n;
  return p;
}

// Case-insensitive ASCII prefix test.
bool starts_nocase(const char* p, const char* word) {
  for (; *word; p++, word++) {
    char a = *p, b = *word;
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Copies at most size - 1 bytes of whole characters from [from, to) and terminates; `lead`
// is the page's lead-byte table. Returns the bytes copied.
size_t copy_chars(char* out, size_t size, const char* from, const char* to, const uint8_t* lead) {
  // Most ranges go whole: no NUL in them, shorter than the room, and their last character
  // ends inside them (an odd run of lead bytes at the end would take the byte after it).
  if (to >= from && size_t(to - from) < size) {
    const size_t length = size_t(to - from);
    size_t i = 0;
    while (i < length && from[i]) i++;
    size_t leads = 0;
    for (const char* r = to; r > from && lead[static_cast<unsigned char>(r[-1])]; r--) leads++;
    if (i == length && !(leads & 1)) {
      std::memcpy(out, from, length);
      out[length] = '\0';
      return length;
    }
  }
  size_t n = 0;
  const char* p = from;
  while (p < to && *p) {
    size_t len = script_char_len(lead, p);
    if (n + len > size - 1) break;
    std::memcpy(out + n, p, len);
    n += len;
    p += len;
  }
  out[n] = '\0';
  return n;
}

void copy_chars(char* out, size_t size, const char* from, const char* to) {
  copy_chars(out, size, from, to, script_lead_table());
}

// The definition keyword at p: its kind and length, 0 for none. The keyword must be
// followed by white space.
int definition_keyword(const char* p, int* length) {
  static const struct {
    const char* word;
    int length;
    int kind;
  } words[] = {{"chapter", 7, BLOCK_CHAPTER},
               {"scene", 5, BLOCK_SCENE},
               {"cut", 3, BLOCK_CUT},
               {"function", 8, BLOCK_FUNCTION}};
  char first = *p;
  if (first != 'c' && first != 's' && first != 'f') return 0;
  for (const auto& w : words) {
    if (w.word[0] == first && std::strncmp(p, w.word, size_t(w.length)) == 0 &&
        space_len(p + w.length)) {
      *length = w.length;
      return w.kind;
    }
  }
  return 0;
}

// Whether the character before p (p > file start) is white space. Bytes below 0x40 never
// trail a double-byte character; a full-width blank is only taken when the walk says so.
bool space_before(const char* p, const char* file_start, bool previous_was_wide_blank) {
  if (p <= file_start) return false;
  char c = p[-1];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return previous_was_wide_blank;
}

ScriptFile* slot_file(ScriptContext* ctx, int slot) {
  if (!ctx || slot < 0 || slot >= SCRIPT_SLOT_COUNT) return nullptr;
  return &ctx->files[slot];
}

}  // namespace

// Block records in chunks: a load registers thousands of blocks, each record some kilobytes.
// A record is cleared when handed out (block_clear); a freed one goes on the free list.
struct ScriptBlockPool {
  struct Chunk {
    Chunk* next;
    int used;
  };
  Chunk* chunks;
  ScriptBlock* free_list;  // linked through list_next
  // The skip tables and line arrays that the scans make for heap blocks, by the blocks' file
  // slot: handed out in order from parts of their own, freed with the slot's blocks when the
  // file is unloaded, or with the pool.
  struct Part {
    Part* next;
    size_t size;
    size_t used;
  };
  Part* parts[SCRIPT_SLOT_COUNT];
};

namespace {

constexpr int POOL_CHUNK_BLOCKS = 16;

// A block extends the scene's SceneBlock, a plain base without virtual functions: the
// compilers lay it out first and offsetof keeps its plain meaning in the block record and in
// the context that holds one, though the language calls it only conditionally supported
// once a base has fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t kBlockName = offsetof(ScriptBlock, name);
constexpr size_t kBlockNameSpace = offsetof(ScriptBlock, name_space);
constexpr size_t kBlockParamNames = offsetof(ScriptBlock, param_names);
constexpr size_t kBlockParamValues = offsetof(ScriptBlock, param_values);
constexpr size_t kBlockPlace = offsetof(ScriptBlock, place);
constexpr size_t kBlockPlaceValid = offsetof(ScriptBlock, place_valid);
constexpr size_t kContextFirstBlock = offsetof(ScriptContext, first_block);
#pragma GCC diagnostic pop

// The parts of a record that a new block needs cleared; the rest is written before it is
// read. The name is written whole by whoever makes the block (it ends in its NUL; nothing
// reads past it). Of the parameter names only the first is cleared (a call reads it when
// there is none); the scan writes each one it records and sets param_index to the last. The
// published place is read only once place_valid says it was written.
struct RecordRange {
  size_t from;
  size_t to;
};
constexpr RecordRange kClearedParts[] = {
    {0, kBlockName},
    {kBlockNameSpace, kBlockParamNames + SCRIPT_PARAM_NAME_SIZE},
    {kBlockParamValues, kBlockPlace},
    {kBlockPlaceValid, sizeof(ScriptBlock)},
};

void block_clear(ScriptBlock* block) {
  char* base = reinterpret_cast<char*>(static_cast<void*>(block));
  for (const RecordRange& r : kClearedParts) std::memset(base + r.from, 0, r.to - r.from);
  block->name[0] = '\0';
}

size_t pool_chunk_header() {
  return (sizeof(ScriptBlockPool::Chunk) + alignof(ScriptBlock) - 1) & ~(alignof(ScriptBlock) - 1);
}

// Asks for the lines of the record handed out next, for writing: they arrive while the scan
// goes on, where a clear of cold lines would hold up the chain lock's release.
void prefetch_record(const void* record) {
  const char* p = static_cast<const char*>(record);
  __builtin_prefetch(p + kBlockName, 1, 3);
  for (const RecordRange& r : kClearedParts)
    for (size_t at = r.from; at < r.to; at += 64) __builtin_prefetch(p + at, 1, 3);
}

// Room for a record of ctx, or null. Under the chain lock.
void* pool_take_locked(ScriptContext* ctx) {
  ScriptBlockPool* pool = ctx->block_pool;
  if (!pool) {
    pool = ctx->block_pool = mem_new<ScriptBlockPool>();
    if (!pool) return nullptr;
  }
  ScriptBlock* block = pool->free_list;
  if (block) {
    pool->free_list = block->list_next;
  } else {
    ScriptBlockPool::Chunk* chunk = pool->chunks;
    if (!chunk || chunk->used == POOL_CHUNK_BLOCKS) {
      chunk = static_cast<ScriptBlockPool::Chunk*>(
          mem_alloc_unzeroed(pool_chunk_header() + sizeof(ScriptBlock) * POOL_CHUNK_BLOCKS));
      if (!chunk) return nullptr;
      chunk->used = 0;
      chunk->next = pool->chunks;
      pool->chunks = chunk;
    }
    char* records = reinterpret_cast<char*>(chunk) + pool_chunk_header();
    block = reinterpret_cast<ScriptBlock*>(records + sizeof(ScriptBlock) * size_t(chunk->used++));
    if (chunk->used < POOL_CHUNK_BLOCKS) prefetch_record(block + 1);
  }
  if (pool->free_list) prefetch_record(pool->free_list);
  return block;
}

// Puts a heap block's record back. Under the chain lock.
void pool_give_locked(ScriptContext* ctx, ScriptBlock* block) {
  block->~ScriptBlock();
  block->list_next = ctx->block_pool->free_list;
  ctx->block_pool->free_list = block;
}

constexpr size_t POOL_PART_SIZE = 32768;

size_t pool_part_header() { return (sizeof(ScriptBlockPool::Part) + 15) & ~size_t(15); }

// Room for `bytes` in the parts of a slot (16-byte aligned, not cleared), or null.
void* pool_part_take(ScriptContext* ctx, int slot, size_t bytes) {
  if (slot < 0 || slot >= SCRIPT_SLOT_COUNT) return nullptr;
  bytes = (bytes + 15) & ~size_t(15);
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  ScriptBlockPool* pool = ctx->block_pool;
  if (!pool) {
    pool = ctx->block_pool = mem_new<ScriptBlockPool>();
    if (!pool) return nullptr;
  }
  ScriptBlockPool::Part* part = pool->parts[slot];
  if (!part || part->size - part->used < bytes) {
    const size_t size = std::max(POOL_PART_SIZE, bytes);
    part = static_cast<ScriptBlockPool::Part*>(mem_alloc_unzeroed(pool_part_header() + size));
    if (!part) return nullptr;
    part->next = pool->parts[slot];
    part->size = size;
    part->used = 0;
    pool->parts[slot] = part;
  }
  void* at = reinterpret_cast<char*>(part) + pool_part_header() + part->used;
  part->used += bytes;
  return at;
}

// Frees the parts of a slot whose blocks are all freed. Under the chain lock.
void pool_release_parts_locked(ScriptBlockPool* pool, int slot) {
  for (ScriptBlockPool::Part* part = pool->parts[slot]; part;) {
    ScriptBlockPool::Part* next = part->next;
    mem_free(part);
    part = next;
  }
  pool->parts[slot] = nullptr;
}

void pool_release(ScriptContext* ctx) {
  ScriptBlockPool* pool = ctx->block_pool;
  if (!pool) return;
  for (int slot = 0; slot < SCRIPT_SLOT_COUNT; slot++)
    if (pool->parts[slot]) pool_release_parts_locked(pool, slot);
  for (ScriptBlockPool::Chunk* chunk = pool->chunks; chunk;) {
    ScriptBlockPool::Chunk* next = chunk->next;
    mem_free(chunk);
    chunk = next;
  }
  mem_free(pool);
  ctx->block_pool = nullptr;
}

void block_unlink_locked(ScriptContext* ctx, ScriptBlock* block) {
  if (ctx->last_block == block)
    ctx->last_block = block->list_prev == &ctx->first_block ? nullptr : block->list_prev;
  if (block->list_prev) block->list_prev->list_next = block->list_next;
  if (block->list_next) block->list_next->list_prev = block->list_prev;
  block->list_prev = block->list_next = nullptr;
}

// Frees what a block holds besides its record: lines, skip table, command texts.
void block_release_parts(ScriptBlock* block) {
  script_block_free_pre_lines(block);
  if (block->skip && !block->skip->in_pool) mem_free(block->skip);
  block->skip = nullptr;
  mem_free(block->command_texts);
  block->command_texts = nullptr;
  mem_free(block->param_values);
  block->param_values = nullptr;
}

// Frees one block: its lines and event; a heap block is unlinked and freed, the embedded
// first block is cleared (keeping its place at the head of the list).
void block_free(ScriptContext* ctx, ScriptBlock* block) {
  block_release_parts(block);
  if (block->event != HANDLE_NONE && block->event != 0) handle_close(block->event);
  block->event = HANDLE_NONE;
  if (block == &ctx->first_block) {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    ScriptBlock* next = block->list_next;
    script_block_reset(block);
    block->list_next = next;
    return;
  }
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  block_unlink_locked(ctx, block);
  pool_give_locked(ctx, block);
}

// Frees every block allocated after `mark` (null: every block, the first one included).
void blocks_free_after(ScriptContext* ctx, ScriptBlock* mark) {
  ScriptBlock* b = mark ? mark->list_next : (ctx->first_block.in_use ? &ctx->first_block : nullptr);
  while (b) {
    ScriptBlock* next = b->list_next;
    block_free(ctx, b);
    b = next;
  }
  if (mark) {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    mark->list_next = nullptr;
  }
}

ScriptBlock* last_block(ScriptContext* ctx) {
  if (!ctx->first_block.in_use) return nullptr;
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  return ctx->last_block ? ctx->last_block : &ctx->first_block;
}

// Releases a slot's text, unless a text object holds it: then the text is handed to its
// holders and freed with the last of them.
void slot_release(ScriptFile* file) {
  if (!file->release) return;
  if (file->data) {
    std::lock_guard<std::mutex> guard(g_text_mutex);
    for (TextHold& h : g_text_holds) {
      if (h.text == reinterpret_cast<char*>(file->data) && h.holders > 0) {
        h.orphan = 1;
        file->data = nullptr;
        break;
      }
    }
  }
  file->release(file);
  std::memset(static_cast<void*>(file), 0, sizeof *file);
}

uint32_t load_time(ScriptContext* ctx) {
  uint32_t now = clock_ms();
  uint32_t latest = 0;
  int any = 0;
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    if (!ctx->files[i].data) continue;
    if (!any || ctx->load_times[i] > latest) latest = ctx->load_times[i];
    any = 1;
  }
  if (any && now <= latest) now = latest + 1;
  return now;
}

// Loads one resolved path into a slot and scans its definitions; includes are left to the
// caller. Returns the slot, with *fresh set when the file was loaded now; -1 on failure (a
// failed scan leaves the file bound in its slot).
int load_one(ScriptContext* ctx, const char* resolved, int* fresh) {
  *fresh = 0;
  int slot = script_slot_find_by_name(ctx, const_cast<char*>(resolved));
  if (slot >= 0) return slot;
  slot = script_slot_find_free(ctx);
  if (slot < 0) return -1;
  ScriptFile* f = &ctx->files[slot];
  if (!file_open(f, resolved)) {
    std::memset(static_cast<void*>(f), 0, sizeof *f);
    load_fail(resolved, nullptr, nullptr, "cannot be read");
    return -1;
  }
  if (!f->load(f) || !f->data) {
    f->release(f);
    std::memset(static_cast<void*>(f), 0, sizeof *f);
    // Missing, empty, or there and unreadable.
    FileHandle probe;
    const bool opens = file_open(&probe, resolved) && probe.open(&probe);
    const bool empty = opens && probe.size == 0;
    probe.release(&probe);
    load_fail(resolved, nullptr, nullptr,
              !opens ? "does not exist" : empty ? "is empty" : "cannot be read");
    return -1;
  }
  f->close(f);
  ctx->load_times[slot] = load_time(ctx);
  ScriptBlock* mark = last_block(ctx);
  t_scan_fail_at = t_scan_fail_what = nullptr;
  if (!script_scan_definitions(ctx, slot, reinterpret_cast<char*>(f->data))) {
    load_fail(resolved, reinterpret_cast<char*>(f->data), t_scan_fail_at,
              t_scan_fail_what ? t_scan_fail_what : "cannot be scanned");
    blocks_free_after(ctx, mark);
    return -1;
  }
  *fresh = 1;
  return slot;
}

// A walk over a file's text for its includes that can be left and taken up again, so a
// depth-first load keeps one per open file on a stack of its own.
struct IncludeWalk {
  char* p;
  bool quoted;
  bool prev_backslash;
};

// Starts a walk. `size` bounds the bytes that hold the text (its NUL included or not),
// SIZE_MAX when unknown.
void include_walk_begin(IncludeWalk* w, char* text, size_t size) {
  w->quoted = w->prev_backslash = false;
  // Most files include nothing. A bounded search needs no pass to find the NUL first; one
  // found after a NUL in the middle is not reached by the walk either.
  const bool any = size != SIZE_MAX
                       ? std::string_view(text, size).find("#include") != std::string_view::npos
                       : std::strstr(text, "#include") != nullptr;
  w->p = any ? text : nullptr;
}

// The next include's name into `name` (SCRIPT_PATH_SIZE bytes): 1; 0 at the end of the
// text; -1 when an "#include" is followed only by white space.
int include_walk_next(IncludeWalk* w, char* name) {
  char* p = w->p;
  if (!p) return 0;
  while (*p) {
    if (!w->quoted && (*p == '/' || *p == '\r' || *p == '\n')) {
      char* c = p;
      if (script_skip_comment(&c)) {
        p = c;
        w->prev_backslash = false;
        continue;
      }
    }
    if (*p == '"' && !w->prev_backslash) {
      w->quoted = !w->quoted;
      p++;
      continue;
    }
    if (!w->quoted && *p == '#' && std::strncmp(p, "#include", 8) == 0) {
      p = skip_spaces(p + 8);
      if (!*p) {
        w->p = p;
        return -1;
      }
      if (*p == '"') p++;
      char* start = p;
      while (*p && *p != '"') p = step(p);
      copy_chars(name, SCRIPT_PATH_SIZE, start, p);
      if (*p == '"') p++;
      w->prev_backslash = false;
      w->p = p;
      return 1;
    }
    w->prev_backslash = (*p == '\\');
    p = step(p);
  }
  w->p = p;
  return 0;
}

// Reads the includes of a file: calls `take` with each include name in order. Returns 0
// when an "#include" is followed only by white space.
template <typename Take>
int walk_includes(char* text, size_t size, Take take) {
  IncludeWalk w;
  include_walk_begin(&w, text, size);
  char name[SCRIPT_PATH_SIZE];
  int r;
  while ((r = include_walk_next(&w, name)) > 0) take(name);
  return r == 0 ? 1 : 0;
}

// Loads a file and, unless a load restores them, its includes depth first in the order the
// files name them: every file's own includes are loaded before the next include of the file
// that named it, as nested loads would go, but on a stack of its own (a chain of includes as
// long as the script table needs no deep C++ stack). A file whose include step fails returns
// no slot to the file that named it (no include flag), and the files after it still load
// their own. Returns the first file's slot, or -1 when it or its own include step fails.
int load_with_includes(ScriptContext* ctx, const char* resolved) {
  LeadScope lead_scope;
  int fresh = 0;
  int first = load_one(ctx, resolved, &fresh);
  if (first < 0 || !fresh) return first;
  if (g_state.load() == STATE_LOADING) return first;
  struct Frame {
    int slot;
    IncludeWalk walk;
  };
  // Each file on the stack was loaded fresh into a slot of its own: the slots bound it.
  Frame* frames = static_cast<Frame*>(mem_alloc(sizeof(Frame) * SCRIPT_SLOT_COUNT));
  if (!frames) return -1;
  int depth = 0;
  auto push = [&](int slot) {
    Frame& f = frames[depth++];
    f.slot = slot;
    include_walk_begin(&f.walk, reinterpret_cast<char*>(ctx->files[slot].data),
                       ctx->files[slot].size);
  };
  push(first);
  int result = first;
  while (depth > 0) {
    Frame& top = frames[depth - 1];
    char name[SCRIPT_PATH_SIZE];
    const int r = include_walk_next(&top.walk, name);
    if (r > 0) {
      char path[SCRIPT_PATH_SIZE];
      if (!script_resolve_path(name, path)) continue;
      int new_fresh = 0;
      const int s = load_one(ctx, path, &new_fresh);
      if (s < 0) continue;
      if (new_fresh && depth < SCRIPT_SLOT_COUNT)
        push(s);
      else
        ctx->include_flags[s] = 1;
      continue;
    }
    // The file's includes are done (or its walk failed): back to the file that named it.
    const int slot = top.slot;
    depth--;
    if (r < 0)
      load_fail(ctx->files[slot].path, reinterpret_cast<char*>(ctx->files[slot].data), top.walk.p,
                "an #include has no file name");
    if (depth == 0) {
      if (r < 0) result = -1;
    } else if (r == 0) {
      ctx->include_flags[slot] = 1;
    }
  }
  mem_free(frames);
  return result;
}

// Registers one definition whose keyword stands at p. Returns the position after its
// closing brace, or null on failure.
char* scan_one_definition(ScriptContext* ctx, int slot, char* p, int kind, int keyword_length,
                          int depth);


}  // namespace

// ---------------------------------------------------------------------------------------
// Roots, ids and records

ScriptContext* script_current_root() {
  return g_state.load() == STATE_SYSTEM_SCRIPT ? &g_script_roots[1] : &g_script_roots[0];
}

uint32_t script_next_id() {
  uint32_t id = g_next_id.fetch_add(1);
  if (id == 0) id = g_next_id.fetch_add(1);
  return id;
}

void script_ids_raise_past(uint32_t id) {
  uint32_t next = g_next_id.load();
  while (id != UINT32_MAX && next <= id && !g_next_id.compare_exchange_weak(next, id + 1)) {
  }
}

int script_on_script_thread() { return t_script_thread; }

int script_gate_set(int open) {
  g_script_gate_open.store(open ? 1 : 0, std::memory_order_release);
  Handle gate = g_script_gate;
  if (gate == 0 || gate == HANDLE_NONE) return 1;
  return open ? event_set(gate) : event_reset(gate);
}

void script_chain_lock() { g_chain_mutex.lock(); }
void script_chain_unlock() { g_chain_mutex.unlock(); }

void script_context_reset(ScriptContext* ctx) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->unique_id = -1;
  ctx->thread = HANDLE_NONE;
  ctx->event = HANDLE_NONE;
  ctx->first_block.thread = HANDLE_NONE;
  ctx->first_block.event = HANDLE_NONE;
}

void script_block_reset(ScriptBlock* block) {
  std::memset(static_cast<void*>(block), 0, sizeof *block);
  block->mode = BLOCK_MODE_MAIN;
  block->delete_objects = 1;
  block->thread = HANDLE_NONE;
  block->event = HANDLE_NONE;
}

ScriptContext* script_context_alloc(ScriptContext* after) {
  ScriptContext* root = script_current_root();
  if (!after) after = root;
  Handle event = event_create(1);
  if (event == 0) return nullptr;
  ScriptContext* ctx = nullptr;
  if (after == root && !root->in_use) {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    script_context_reset(root);
    ctx = root;
    ctx->in_use = 1;
    ctx->event = event;
    ctx->id = script_next_id();
    return ctx;
  }
  void* memory = mem_alloc(sizeof(ScriptContext));
  if (!memory) {
    handle_close(event);
    return nullptr;
  }
  ctx = new (memory) ScriptContext();
  script_context_reset(ctx);
  ctx->in_use = 1;
  ctx->event = event;
  ctx->id = script_next_id();
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  ctx->prev = after;
  ctx->next = after->next;
  if (after->next) after->next->prev = ctx;
  after->next = ctx;
  return ctx;
}

// The block's event is made when the block first runs (script_block_event): a load
// registers thousands of blocks, few of which ever run.
ScriptBlock* script_block_alloc(ScriptContext* ctx) {
  if (!ctx) return nullptr;
  if (!ctx->first_block.in_use) {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    ScriptBlock* next = ctx->first_block.list_next;
    script_block_reset(&ctx->first_block);
    ctx->first_block.list_next = next;
    ctx->first_block.in_use = 1;
    ctx->first_block.event = 0;
    ctx->first_block.id = script_next_id();
    return &ctx->first_block;
  }
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  void* memory = pool_take_locked(ctx);
  if (!memory) return nullptr;
  // Cleared once made (a clear before would end with the old record's life): only the
  // fields that are not 0 are set.
  ScriptBlock* block = new (memory) ScriptBlock;
  block_clear(block);
  block->mode = BLOCK_MODE_MAIN;
  block->delete_objects = 1;
  block->thread = HANDLE_NONE;
  block->in_use = 1;
  block->id = script_next_id();
  ScriptBlock* last = ctx->last_block ? ctx->last_block : &ctx->first_block;
  last->list_next = block;
  block->list_prev = last;
  ctx->last_block = block;
  return block;
}

void script_block_free_pre_lines(ScriptBlock* block) {
  // The scan makes a block's lines as one array, on the heap or in the context's pool.
  if (!block->skip || !block->skip->lines_in_pool) mem_free(block->lines);
  block->lines = nullptr;
  if (block->skip) block->skip->lines_in_pool = 0;
}

int script_skip_count(const ScriptBlock* block) {
  if (!block || !block->skip) return 0;
  return block->skip->count;
}

int script_skip_add(ScriptBlock* block, char* start, char* end) {
  if (!block || !start) return -1;
  ScriptSkipTable* table = block->skip;
  int n = table ? table->count : 0;
  if (n >= SCRIPT_SKIP_COUNT) return -1;
  if (!table || n == table->capacity) {
    int capacity = table ? std::min(table->capacity * 2, SCRIPT_SKIP_COUNT) : 4;
    auto* grown = static_cast<ScriptSkipTable*>(
        mem_alloc(sizeof(ScriptSkipTable) + 2 * sizeof(char*) * size_t(capacity)));
    if (!grown) return -1;
    grown->capacity = capacity;
    grown->start = reinterpret_cast<char**>(grown + 1);
    grown->end = grown->start + capacity;
    if (table) {
      grown->count = n;
      grown->lines_in_pool = table->lines_in_pool;
      std::memcpy(grown->start, table->start, sizeof(char*) * size_t(n));
      std::memcpy(grown->end, table->end, sizeof(char*) * size_t(n));
      if (!table->in_pool) mem_free(table);
    }
    block->skip = table = grown;
  }
  table->start[n] = start;
  table->end[n] = end;
  table->count = n + 1;
  return n;
}

char (*script_block_command_texts(ScriptBlock* block))[SCRIPT_COMMAND_TEXT_SIZE] {
  if (!block) return nullptr;
  if (!block->command_texts)
    block->command_texts = static_cast<char (*)[SCRIPT_COMMAND_TEXT_SIZE]>(
        mem_alloc(SCRIPT_COMMAND_TEXTS * SCRIPT_COMMAND_TEXT_SIZE));
  return block->command_texts;
}

char (*script_block_param_values(ScriptBlock* block))[SCRIPT_PARAM_VALUE_SIZE] {
  if (!block) return nullptr;
  if (!block->param_values)
    block->param_values = static_cast<char (*)[SCRIPT_PARAM_VALUE_SIZE]>(
        mem_alloc(SCRIPT_PARAM_COUNT * SCRIPT_PARAM_VALUE_SIZE));
  return block->param_values;
}

int script_blocks_free(ScriptBlock* first) {
  if (!first) return 0;
  // The first block is the one embedded in its context: the heap blocks go back to its pool.
  ScriptContext* ctx =
      reinterpret_cast<ScriptContext*>(reinterpret_cast<char*>(first) - kContextFirstBlock);
  block_release_parts(first);
  ScriptBlock* b = first->list_next;
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    first->list_next = nullptr;
  }
  // Unlinked from the list above, the blocks are this walk's alone: their parts and events
  // go first, then every record goes back under one hold of the lock.
  for (ScriptBlock* r = b; r; r = r->list_next) {
    block_release_parts(r);
    if (r->event != HANDLE_NONE && r->event != 0) handle_close(r->event);
  }
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  while (b) {
    ScriptBlock* next = b->list_next;
    pool_give_locked(ctx, b);
    b = next;
  }
  return 1;
}

int script_context_free(ScriptContext* ctx) {
  if (!ctx) return 0;
  if (ctx->event != HANDLE_NONE && ctx->event != 0) event_set(ctx->event);
  if (ctx->thread != HANDLE_NONE) {
    thread_forget(ctx->thread);
    ctx->thread = HANDLE_NONE;
  }
  bool is_root = ctx == &g_script_roots[0] || ctx == &g_script_roots[1];
  {
    // Unlinked first: no lookup reaches it from here on.
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    if (!is_root) {
      if (ctx->prev) ctx->prev->next = ctx->next;
      if (ctx->next) ctx->next->prev = ctx->prev;
      ctx->prev = ctx->next = nullptr;
    }
    ctx->in_use = 0;
  }
  if (ctx->unique_id != -1) scene_root_remove(ctx->unique_id);
  script_blocks_free(&ctx->first_block);
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    ctx->last_block = nullptr;
  }
  if (ctx->first_block.event != HANDLE_NONE && ctx->first_block.event != 0)
    handle_close(ctx->first_block.event);
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    pool_release(ctx);
  }
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++)
    if (ctx->files[i].data || ctx->files[i].release) slot_release(&ctx->files[i]);
  if (ctx->event != HANDLE_NONE && ctx->event != 0) handle_close(ctx->event);
  // A render-thread lookup that began under the scene lock has finished once the lock was
  // free once.
  lock_acquire(LOCK_SCENE);
  lock_release(LOCK_SCENE);
  if (is_root) {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    ScriptContext* next = ctx->next;
    script_context_reset(ctx);
    ctx->next = next;
    if (next) next->prev = ctx;
  } else {
    script_context_reset(ctx);
    ctx->~ScriptContext();
    mem_free(ctx);
  }
  return 1;
}

ScriptContext* script_context_last() {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  ScriptContext* c = script_current_root();
  while (c->next) c = c->next;
  return c;
}

int script_slot_find_free(ScriptContext* ctx) {
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++)
    if (!ctx->files[i].data && !ctx->files[i].release) return i;
  return -1;
}

namespace {
// A path in its comparable form: '/' as '\', ASCII letters in upper case, whole characters.
void path_fold(const char* in, char* out, size_t size) {
  size_t n = 0;
  while (*in && n + 2 < size) {
    size_t len = cp_char_len(in);
    if (len == 2) {
      out[n++] = in[0];
      out[n++] = in[1];
    } else {
      char c = *in;
      if (c == '/') c = '\\';
      if (c >= 'a' && c <= 'z') c = char(c - 32);
      out[n++] = c;
    }
    in += len;
  }
  out[n] = '\0';
}
}  // namespace

int script_slot_find_by_name(ScriptContext* ctx, char* path) {
  if (!ctx || !path) return -1;
  char wanted[SCRIPT_PATH_SIZE * 2], have[SCRIPT_PATH_SIZE * 2];
  path_fold(path, wanted, sizeof wanted);
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    if (!ctx->files[i].data) continue;
    path_fold(ctx->files[i].path, have, sizeof have);
    if (std::strcmp(wanted, have) == 0) return i;
  }
  return -1;
}

int script_unload_finished_file(ScriptBlock* block, ScriptContext* ctx) {
  if (!block || !ctx) return 0;
  if (block->kind != BLOCK_SCENE && block->kind != BLOCK_CUT) return 0;
  int slot = block->file_slot;
  if (slot < 0 || slot >= SCRIPT_SLOT_COUNT || ctx->include_flags[slot]) return 0;
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next)
    if (b->in_use && b->file_slot == slot && b->state.load() != 0) return 0;
  ScriptBlock* b = ctx->first_block.list_next;
  while (b) {
    ScriptBlock* next = b->list_next;
    if (b->file_slot == slot) block_free(ctx, b);
    b = next;
  }
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    if (ctx->block_pool) pool_release_parts_locked(ctx->block_pool, slot);
  }
  slot_release(&ctx->files[slot]);
  return 1;
}

char* script_text_hold(ScriptContext* ctx, int slot) {
  ScriptFile* f = slot_file(ctx, slot);
  if (!f || !f->data) return nullptr;
  char* text = reinterpret_cast<char*>(f->data);
  std::lock_guard<std::mutex> guard(g_text_mutex);
  TextHold* empty = nullptr;
  for (TextHold& h : g_text_holds) {
    if (h.text == text) {
      h.holders++;
      return text;
    }
    if (!h.text && !empty) empty = &h;
  }
  if (!empty) return nullptr;
  *empty = TextHold{text, 1, 0};
  return text;
}

void script_text_release(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(g_text_mutex);
  for (TextHold& h : g_text_holds) {
    if (h.text != text) continue;
    if (--h.holders <= 0) {
      if (h.orphan) mem_free(h.text);
      h = TextHold{};
    }
    return;
  }
}

// ---------------------------------------------------------------------------------------
// Loading

int script_resolve_path(const char* path, char* out) {
  if (!path || !out) return 0;
  std::memset(out, 0, SCRIPT_PATH_SIZE);
  const char* prefix = "";
  const char* rest = path;
  if (std::strlen(path) >= 5 && std::strncmp(path, "file:", 5) == 0)
    rest = path + 5;
  else
    prefix = g_settings.current_path;
  size_t a = std::strlen(prefix), b = std::strlen(rest);
  if (a + b >= SCRIPT_PATH_SIZE) return 0;
  std::memcpy(out, prefix, a);
  std::memcpy(out + a, rest, b);
  out[a + b] = '\0';
  if (!out[0]) return 0;
  // Save data reaches these paths through variables: nothing outside the game folder.
  if (out[0] == '/' || out[0] == '\\') return 0;
  if (((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z')) && out[1] == ':')
    return 0;
  const char* component = out;
  for (const char* p = out;; p += cp_char_len(p)) {
    if (*p == '\0' || *p == '/' || *p == '\\') {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return 0;
      if (*p == '\0') break;
      component = p + 1;
    }
  }
  return 1;
}

ScriptContext* script_context_load(const char* path, const char* label, ScriptContext* caller) {
  t_load_failure.what[0] = '\0';
  if (!path || !*path) return nullptr;
  LockGuard guard(LOCK_SCRIPT);
  char resolved[SCRIPT_PATH_SIZE];
  if (!script_resolve_path(path, resolved)) {
    load_fail(path, nullptr, nullptr, "does not name a file inside the game folder");
    return nullptr;
  }
  ScriptContext* ctx = script_context_alloc(script_context_last());
  if (!ctx) return nullptr;
  if (load_with_includes(ctx, resolved) < 0) {
    script_context_free(ctx);
    return nullptr;
  }
  ctx->caller = caller;
  if (label && *label) {
    ScriptBlock* found = nullptr;
    for (ScriptBlock* b = &ctx->first_block; b && b->in_use; b = b->list_next) {
      if ((b->kind == BLOCK_CHAPTER || b->kind == BLOCK_SCENE) && std::strcmp(b->name, label) == 0) {
        found = b;
        break;
      }
    }
    if (!found) {
      char what[sizeof t_load_failure.what];
      std::snprintf(what, sizeof what, "has no chapter or scene \"%.64s\"", label);
      load_fail(resolved, nullptr, nullptr, what);
      script_context_free(ctx);
      return nullptr;
    }
    ctx->current = found;
  }
  if (!script_new_id(ctx)) {
    script_context_free(ctx);
    return nullptr;
  }
  return ctx;
}

int script_file_load(const char* path, ScriptContext* ctx) {
  if (!path || !*path || !ctx) return -1;
  LockGuard guard(LOCK_SCRIPT);
  char resolved[SCRIPT_PATH_SIZE];
  if (!script_resolve_path(path, resolved)) return -1;
  return load_with_includes(ctx, resolved);
}

int script_mark_includes(ScriptContext* ctx) {
  if (!ctx) return 0;
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    char* text = reinterpret_cast<char*>(ctx->files[i].data);
    if (!text) continue;
    walk_includes(text, ctx->files[i].size, [&](const char* name) {
      char path[SCRIPT_PATH_SIZE];
      if (!script_resolve_path(name, path)) return;
      const int s = script_slot_find_by_name(ctx, path);
      if (s >= 0) ctx->include_flags[s] = 1;
    });
  }
  return 1;
}

int script_load_includes(ScriptContext* ctx, char* text) {
  LeadScope lead_scope;
  if (!ctx || !text) return 0;
  if (g_state.load() == STATE_LOADING) return 1;
  return walk_includes(text, SIZE_MAX, [&](const char* name) {
    int s = script_file_load(name, ctx);
    if (s >= 0) ctx->include_flags[s] = 1;
  });
}

int script_new_id(ScriptContext* ctx) {
  if (!ctx) return 0;
  crt_srand(uint32_t(clock_unix_seconds()) + ctx->id);
  int id = crt_rand();
  for (int tries = 0; tries < 100000; tries++) {
    bool taken = id == -1;
    if (!taken) {
      scene_lock();
      for (SceneRoot* r = &g_scene_roots; r; r = r->next)
        if (r->context_id == id) taken = true;
      scene_unlock();
    }
    if (!taken) break;
    id = crt_rand();
  }
  if (!scene_root_add(id)) return 0;
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  ctx->unique_id = id;
  return 1;
}

// ---------------------------------------------------------------------------------------
// Scanners

int script_scan_definitions(ScriptContext* ctx, int slot, char* text) {
  LeadScope lead_scope;
  ScriptFile* f = slot_file(ctx, slot);
  if (!f || !text) return 0;
  const char* file_start = reinterpret_cast<char*>(f->data);
  if (!file_start) file_start = text;
  char* p = text;
  const uint8_t* lead = t_lead;
  bool quoted = false, prev_backslash = false, prev_wide_blank = false;
  while (*p) {
    if (!quoted && (*p == '/' || *p == '\r' || *p == '\n')) {
      char* c = p;
      if (script_skip_comment(&c)) {
        p = c;
        prev_backslash = prev_wide_blank = false;
        continue;
      }
    }
    if (*p == '"' && !prev_backslash) {
      quoted = !quoted;
      p++;
      prev_wide_blank = false;
      continue;
    }
    if (!quoted && space_before(p, file_start, prev_wide_blank)) {
      int length = 0;
      int kind = definition_keyword(p, &length);
      if (kind && (kind != BLOCK_CHAPTER || slot == 0)) {
        char* after = scan_one_definition(ctx, slot, p, kind, length, 0);
        if (!after) return 0;
        p = after;
        prev_backslash = prev_wide_blank = false;
        continue;
      }
    }
    prev_backslash = *p == '\\';
    prev_wide_blank = static_cast<unsigned char>(*p) >= 0x81 && full_width_blank(p);
    p += script_char_len(lead, p);
  }
  return t_scan_without_read_flags ? 1 : read_flags_build(f);
}

void script_scan_without_read_flags(int on) { t_scan_without_read_flags = on; }
void script_scan_bytewise(int on) { t_scan_bytewise = on; }

namespace {

// Overwrites the white-space run at p with 0x10 and returns the byte after it.
char* blank_run(char* p) {
  size_t n;
  while ((n = space_len(p)) != 0) {
    std::memset(p, 0x10, n);
    p += n;
  }
  return p;
}

// The last closing brace of an inline code block whose '{' is at p: its match, continued
// over blocks that follow after nothing but line breaks (which become 0x10). Null when a
// brace has no match.
char* inline_block_end(char* p) {
  char* end = script_skip_block(p);
  while (end) {
    char* q = end + 1;
    while (*q == '\r' || *q == '\n') *q++ = 0x10;
    if (*q != '{') break;
    end = script_skip_block(q);
  }
  return end;
}

// Registers an inline code block running from start to its last closing brace.
ScriptBlock* inline_block_register(ScriptContext* ctx, int slot, char* start, char* close) {
  ScriptBlock* block = script_block_alloc(ctx);
  if (!block) return nullptr;
  block->kind = BLOCK_ANONYMOUS;
  block->file_slot = slot;
  std::snprintf(block->name, sizeof block->name, "%u", block->id);
  block->start = block->body = block->cursor = block->statement_start = start;
  block->end = close - 1;
  block->name_space[0] = '\0';
  return block;
}

// What a body walk found that is registered once the walk is over: text blocks enter the
// skip table after the nested definitions, inline code blocks the block list after the
// nested definitions' blocks, and the lines become one array. One stack each per thread;
// each walk keeps its own top part.
enum PendingKind : int {
  PENDING_INLINE = 0,  // inline code, from after its '{' to its last '}'
  PENDING_TEXT = 1,    // a text block, "<PRE" to the '>' of its closing tag
  PENDING_NESTED = 2,  // a nested definition, its keyword to its closing brace
};
struct PendingRegion {
  char* start;
  char* end;
  int kind;  // PendingKind
};
struct LineDraft {
  int ordinal;  // of its text block among the body's
  const char* pre_name;
  const char* pre_name_end;
  const char* marker;
  const char* marker_end;
  char* text_start;
  char* text_end;
};
thread_local std::vector<PendingRegion> t_pending;
thread_local std::vector<LineDraft> t_lines;

class PendingScope {
 public:
  PendingScope() : regions_(t_pending.size()), lines_(t_lines.size()) {}
  ~PendingScope() {
    t_pending.resize(regions_);
    t_lines.resize(lines_);
  }
  size_t regions() const { return regions_; }
  size_t lines() const { return lines_; }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;

 private:
  size_t regions_;
  size_t lines_;
};

// The block's lines from the drafts after `first`, written into `lines` (room for all of
// them) and linked in order; their block numbers count the nested definitions' skip entries
// first.
void lines_fill(PreTextLine* lines, size_t first, int nested, const uint8_t* lead) {
  const size_t count = t_lines.size() - first;
  size_t name_length = 0;
  for (size_t i = 0; i < count; i++) {
    const LineDraft& d = t_lines[first + i];
    PreTextLine* line = &lines[i];
    line->block_number = nested + d.ordinal;
    // The lines of one text block share its name: copied once.
    if (i && d.pre_name == t_lines[first + i - 1].pre_name)
      std::memcpy(line->pre_name, lines[i - 1].pre_name, name_length + 1);
    else
      name_length = copy_chars(line->pre_name, sizeof line->pre_name, d.pre_name, d.pre_name_end, lead);
    copy_chars(line->marker, sizeof line->marker, d.marker, d.marker_end, lead);
    line->text_start = d.text_start;
    line->text_end = d.text_end;
    line->prev = i ? &lines[i - 1] : nullptr;
    line->next = i + 1 < count ? &lines[i + 1] : nullptr;
  }
}

// The bytes each walk steps over without a look, as tables (1: step over): every byte but
// the NUL and the ones the walk acts on. Lead bytes are looked up besides: a walk steps a
// double-byte character whole, whatever its trail byte.
struct PlainBytes {
  uint8_t body[256];    // code outside strings
  uint8_t quoted[256];  // inside a string
  uint8_t text[256];    // the text of a <PRE> block
  uint8_t line[256];    // a line comment
  uint8_t comment[256]; // a block comment
};
constexpr PlainBytes make_plain_bytes() {
  PlainBytes t{};
  for (int i = 1; i < 256; i++) t.body[i] = t.quoted[i] = t.text[i] = t.line[i] = t.comment[i] = 1;
  for (unsigned char c : {'/', '\r', '\n', '"', '{', '}', '<', 'b', 'c', 's', 'f', '\\'}) t.body[c] = 0;
  for (unsigned char c : {'"', '\\'}) t.quoted[c] = 0;
  for (unsigned char c : {'<', '{', '['}) t.text[c] = 0;
  for (unsigned char c : {'\r', '\n'}) t.line[c] = 0;
  for (unsigned char c : {'/', '*'}) t.comment[c] = 0;
  return t;
}
constexpr PlainBytes kPlain = make_plain_bytes();

// The first byte from p that the table does not mark plain; four at a time while they all
// are. A byte is read only after a plain one before it: never past the NUL.
inline char* skip_plain(const uint8_t* table, char* p) {
  const auto at = [&](int i) { return table[static_cast<unsigned char>(p[i])]; };
  while (at(0) && at(1) && at(2) && at(3)) p += 4;
  while (at(0)) p++;
  return p;
}

// The 16-byte searches below read only whole 16-byte runs that end at or before `limit`,
// the file's terminating NUL (null: no search, the byte walk only), and leave the rest to
// the byte walk: nothing past the NUL is read. Each finds the first byte the walk acts on
// within the run, never a later one; the byte walk then looks at it as before.
#if defined(__SSE2__)
inline __m128i bytes_equal(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
#endif

// As skip_plain with a table whose only stops are the NUL and a, b, c.
inline char* skip_plain3(const uint8_t* table, char* p, const char* limit, char a, char b, char c) {
#if defined(__SSE2__)
  if (limit) {
    const __m128i zero = _mm_setzero_si128();
    while (limit - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(_mm_or_si128(bytes_equal(x, a), bytes_equal(x, b)),
                                       _mm_or_si128(bytes_equal(x, c), _mm_cmpeq_epi8(x, zero)));
      if (const int bits = _mm_movemask_epi8(hit)) return p + __builtin_ctz(unsigned(bits));
      p += 16;
    }
  }
#else
  (void)limit, (void)a, (void)b, (void)c;
#endif
  return skip_plain(table, p);
}

// A line comment from the "//" at p: the byte after the line break that ends it (CR LF
// taken as one), or its NUL. Steps whole characters: a lead byte takes the byte after it,
// a line break too, as script_skip_comment does; the break is told from a trail byte by
// the lead bytes before it, as the text walk does.
char* skip_line_comment(char* p, const uint8_t* lead, const char* limit) {
  p += 2;
  for (;;) {
    char* q = skip_plain3(kPlain.line, p, limit, '\r', '\n', '\n');
    if (!*q) return q;
    size_t leads = 0;
    for (char* r = q; r > p && lead[static_cast<unsigned char>(r[-1])]; r--) leads++;
    if (!(leads & 1)) {
      q++;
      if (*q == '\n') q++;
      return q;
    }
    p = q + 1;
  }
}

// A block comment from the "/*" at p, the ones inside it counted: the byte after its last
// "*/" and a line break after that (CR LF as one), or the NUL when it is left open. As
// script_skip_comment does, with the bytes looked at told from trail bytes by the lead
// bytes before them.
char* skip_block_comment(char* p, const uint8_t* lead, const char* limit) {
  p += 2;
  int depth = 1;
  while (depth) {
    char* q = skip_plain3(kPlain.comment, p, limit, '/', '*', '*');
    if (!*q) return q;
    size_t leads = 0;
    for (char* r = q; r > p && lead[static_cast<unsigned char>(r[-1])]; r--) leads++;
    if (leads & 1) {
      p = q + 1;
    } else if (q[0] == '/' && q[1] == '*') {
      depth++;
      p = q + 2;
    } else if (q[0] == '*' && q[1] == '/') {
      depth--;
      p = q + 2;
    } else {
      p = q + 1;
    }
  }
  if (*p == '\r') p++;
  if (*p == '\n') p++;
  return p;
}

// The body walk's plain bytes with the page's lead bytes taken out, outside strings and
// inside, for the lead table they were made from (one pair per thread).
struct CodePlainBytes {
  const uint8_t* lead;
  uint8_t body[256];
  uint8_t quoted[256];
};
thread_local CodePlainBytes t_code_plain;

const CodePlainBytes& code_plain_bytes(const uint8_t* lead) {
  CodePlainBytes& t = t_code_plain;
  if (t.lead != lead) {
    for (int b = 0; b < 256; b++) {
      t.body[b] = kPlain.body[b] & !lead[b];
      t.quoted[b] = kPlain.quoted[b] & !lead[b];
    }
    t.lead = lead;
  }
  return t;
}

// A text block from its "<PRE" at p: its line drafts and inline code. Returns the byte
// after its closing tag, or null when it has none.
char* scan_text_block(char* p, int ordinal, const uint8_t* lead, const char* limit) {
  char* tag = p;
  p = skip_spaces(p + 4);
  const char* name = p;
  while (*p && *p != '>' && !space_len(p)) p = step(p);
  const char* name_end = p;
  if (*p == '>') p++;
  p = blank_run(p);
  size_t line = SIZE_MAX;
  bool nested = false;
  while (*p) {
    // To the next byte the walk acts on, by bytes; p is where a character starts. That
    // byte is the trail of a double-byte character when an odd number of lead bytes runs
    // up to it from the last place known to start one (the byte before such a run ends a
    // character). The NUL is never a trail byte.
    char* q = skip_plain3(kPlain.text, p, limit, '<', '{', '[');
    if (*q) {
      size_t leads = 0;
      for (char* r = q; r > p && lead[static_cast<unsigned char>(r[-1])]; r--) leads++;
      if (leads & 1) {
        p = q + 1;
        continue;
      }
    }
    p = q;
    if (!*p) break;
    if (*p == '<') {
      if (starts_nocase(p + 1, "/PRE>")) {
        if (!nested) break;
        nested = false;
        p += 6;
        continue;
      }
      if (starts_nocase(p + 1, "PRE")) {
        nested = !nested;
        p = skip_spaces(p + 4);
        continue;
      }
    } else if (*p == '{') {
      char* close = inline_block_end(p);
      if (!close) {
        scan_fail(p, "the '{' of the code in this text block has no closing '}'");
        return nullptr;
      }
      t_pending.push_back({p + 1, close, PENDING_INLINE});
      p = step(close);
      continue;
    } else if (*p == '[') {
      if (line != SIZE_MAX) t_lines[line].text_end = p - 1;
      char* marker = ++p;
      while (*p && *p != ']' && !space_len(p)) p = step(p);
      char* marker_end = p;
      if (*p == ']') p++;
      p = blank_run(p);
      line = t_lines.size();
      t_lines.push_back({ordinal, name, name_end, marker, marker_end, p, nullptr});
      continue;
    }
    p += script_char_len(lead, p);
  }
  if (!*p) {
    scan_fail(tag, "the <PRE> text block here has no </PRE>");
    return nullptr;
  }
  if (line != SIZE_MAX) t_lines[line].text_end = p - 1;
  t_pending.push_back({tag, p + 5, PENDING_TEXT});
  return p + 6;
}

// The skip table and lines of a walked body: the nested definitions' regions first, then the
// text blocks'; the lines carry their text block's index. A heap block that has neither yet
// gets both in one piece of its context's pool; any other block, on the heap.
bool skips_register(ScriptContext* ctx, ScriptBlock* block, const PendingScope& pending,
                    const uint8_t* lead) {
  int nested = 0, texts = 0;
  for (size_t i = pending.regions(); i < t_pending.size(); i++) {
    nested += t_pending[i].kind == PENDING_NESTED;
    texts += t_pending[i].kind == PENDING_TEXT;
  }
  if (!nested && !texts) return true;
  const size_t line_count = t_lines.size() - pending.lines();
  const int before = script_skip_count(block);
  if (before + nested + texts > SCRIPT_SKIP_COUNT) return false;
  // The pool's piece: the table with room for exactly these entries, then the lines.
  PreTextLine* pool_lines = nullptr;
  if (!block->skip && !block->lines && block != &ctx->first_block) {
    const size_t count = size_t(nested + texts);
    const size_t table_bytes = (sizeof(ScriptSkipTable) + 2 * sizeof(char*) * count + 15) & ~size_t(15);
    char* piece = static_cast<char*>(
        pool_part_take(ctx, block->file_slot, table_bytes + sizeof(PreTextLine) * line_count));
    if (piece) {
      auto* table = reinterpret_cast<ScriptSkipTable*>(piece);
      table->capacity = int(count);
      table->count = 0;
      table->start = reinterpret_cast<char**>(table + 1);
      table->end = table->start + count;
      table->in_pool = 1;
      table->lines_in_pool = line_count != 0;
      block->skip = table;
      if (line_count) pool_lines = reinterpret_cast<PreTextLine*>(piece + table_bytes);
    }
  }
  for (int kind : {PENDING_NESTED, PENDING_TEXT})
    for (size_t i = pending.regions(); i < t_pending.size(); i++)
      if (t_pending[i].kind == kind && script_skip_add(block, t_pending[i].start, t_pending[i].end) < 0)
        return false;
  if (!line_count) return true;
  PreTextLine* lines = pool_lines;
  if (!lines) {
    // Every field of every line is written: the array is not cleared first.
    lines = static_cast<PreTextLine*>(mem_alloc_unzeroed(sizeof(PreTextLine) * line_count));
    if (!lines) return false;
    script_block_free_pre_lines(block);
  }
  block->lines = lines;
  lines_fill(lines, pending.lines(), before + nested, lead);
  return true;
}

// One walk over a definition's body from its opening brace finds the matching closing
// brace, the first "begin:" label of the block's own code, the nested definitions (each
// scanned by a walk of its own that this one then steps over) and the text blocks with
// their lines and inline code. Strings, comments and text blocks hide braces, keywords and
// labels from it; it steps whole characters of the game's code page and stops at the NUL.
// Returns the closing brace, or null when the body or a part of it is broken.
char* scan_body(ScriptContext* ctx, ScriptBlock* block, int slot, char* brace, int depth) {
  const ScriptFile* file = slot_file(ctx, slot);
  const char* file_start = reinterpret_cast<char*>(file->data);
  // The searches run to the file's NUL when the body lies in the slot's text.
  const char* limit = nullptr;
  if (!file_start)
    file_start = brace;
  else if (!t_scan_bytewise && brace >= file_start && brace < file_start + file->size)
    limit = file_start + file->size;
  if (!t_lead) t_lead = script_lead_table();
  const uint8_t* lead = t_lead;
  const bool page936 = codepage_get() == 936;
  const unsigned char blank_first = page936 ? 0xA1 : 0x81;
  const unsigned char blank_second = page936 ? 0xA1 : 0x40;
  PendingScope pending;
  int texts = 0;
  char* label = nullptr;
  char* close = nullptr;
  int level = 1;
  bool quoted = false, prev_backslash = false, prev_wide_blank = false;
  char* p = brace + 1;
  const CodePlainBytes& code = code_plain_bytes(lead);
  for (;;) {
    // A run of bytes the walk does not act on leaves no backslash or blank behind it.
    const uint8_t* table = quoted ? code.quoted : code.body;
    if (table[static_cast<unsigned char>(*p)]) {
      p = skip_plain(table, p + 1);
      prev_backslash = prev_wide_blank = false;
    }
    const char c = *p;
    if (!c) break;
    if (quoted) {
      if (c == '"' && !prev_backslash) quoted = false;
    } else if (c == '\r' || c == '\n') {
      // A line break, and the comment line when the next line starts with '.'.
      char* after = p + 1;
      if (*after == '\n') after++;
      if (*after == '.') {
        after = p;
        script_skip_comment(&after);
      }
      p = after;
      prev_backslash = prev_wide_blank = false;
      continue;
    } else if (c == '/' && (p[1] == '/' || p[1] == '*')) {
      p = p[1] == '/' ? skip_line_comment(p, lead, limit) : skip_block_comment(p, lead, limit);
      prev_backslash = prev_wide_blank = false;
      continue;
    } else if (c == '"') {
      if (!prev_backslash) quoted = true;
    } else if (c == '{') {
      level++;
    } else if (c == '}') {
      if (--level == 0) {
        close = p;
        break;
      }
    } else if (c == '<') {
      if (starts_nocase(p + 1, "PRE")) {
        p = scan_text_block(p, texts++, lead, limit);
        if (!p) return nullptr;
        prev_backslash = prev_wide_blank = false;
        continue;
      }
    } else if (c == 'b') {
      if (!label && std::strncmp(p, "begin:", 6) == 0 && space_len(p + 6)) label = p + 6;
    } else if ((c == 'c' || c == 's' || c == 'f') && space_before(p, file_start, prev_wide_blank)) {
      int length = 0;
      int kind = definition_keyword(p, &length);
      if (kind && (kind != BLOCK_CHAPTER || slot == 0)) {
        char* after = scan_one_definition(ctx, slot, p, kind, length, depth + 1);
        if (!after) return nullptr;
        t_pending.push_back({p, after - 1, PENDING_NESTED});
        p = after;
        prev_backslash = prev_wide_blank = false;
        continue;
      }
    }
    prev_backslash = c == '\\';
    prev_wide_blank = static_cast<unsigned char>(c) == blank_first &&
                      static_cast<unsigned char>(p[1]) == blank_second;
    p += script_char_len(lead, p);
  }
  if (!close) {
    scan_fail(brace, "the '{' here has no closing '}'");
    return nullptr;
  }
  block->start = block->body = block->cursor = block->statement_start = brace + 1;
  block->end = close;
  if (label) block->body = label;
  if (!skips_register(ctx, block, pending, lead)) {
    scan_fail(brace, "the block here holds too many definitions and text blocks");
    return nullptr;
  }
  for (size_t i = pending.regions(); i < t_pending.size(); i++)
    if (t_pending[i].kind == PENDING_INLINE &&
        !inline_block_register(ctx, slot, t_pending[i].start, t_pending[i].end)) {
      scan_fail(t_pending[i].start, "the code block here cannot be kept (no memory)");
      return nullptr;
    }
  return close;
}

char* scan_one_definition(ScriptContext* ctx, int slot, char* p, int kind, int keyword_length,
                          int depth) {
  char* const keyword = p;
  if (depth > MAX_NESTING) {
    scan_fail(keyword, "the definition here is nested too deep");
    return nullptr;
  }
  ScriptBlock* block = script_block_alloc(ctx);
  if (!block) {
    scan_fail(keyword, "the definition here cannot be kept (no memory)");
    return nullptr;
  }
  block->file_slot = slot;
  block->kind = kind;
  p = skip_spaces(p + keyword_length);
  char* name = p;
  while (*p && !space_len(p) && *p != '{' && !(kind == BLOCK_FUNCTION && *p == '('))
    p = step(p);
  if (p == name) {  // an empty name would match every statement
    scan_fail(keyword, "the definition here has no name");
    return nullptr;
  }
  copy_chars(block->name, sizeof block->name, name, p, t_lead);
  if (kind == BLOCK_FUNCTION) {
    p = skip_spaces(p);
    if (*p != '(') {
      scan_fail(keyword, "the function here has no parameter list");
      return nullptr;
    }
    p = script_parse_params(block, p);
    if (!p) {
      scan_fail(keyword, "the function's parameter list here has no closing ')'");
      return nullptr;
    }
  }
  while (*p && *p != '{') p = step(p);
  if (*p != '{') {
    scan_fail(keyword, "the definition here has no '{'");
    return nullptr;
  }
  char* close = scan_body(ctx, block, slot, p, depth);
  if (!close) return nullptr;
  block->end = close - 1;
  block->name_space[0] = '\0';
  return close + 1;
}

}  // namespace

int script_scan_body(ScriptContext* ctx, ScriptBlock* block, int slot, char* text) {
  LeadScope lead_scope;
  if (!ctx || !block || !text || !slot_file(ctx, slot)) return 0;
  char* p = text;
  while (*p && *p != '{') p = step(p);
  if (*p != '{') return 0;
  return scan_body(ctx, block, slot, p, 0) ? 1 : 0;
}

char* script_parse_params(ScriptBlock* block, char* cursor) {
  LeadScope lead_scope;
  if (!block || !cursor || *cursor != '(') return nullptr;
  char* p = cursor + 1;
  int count = 0;
  for (;;) {
    for (;;) {
      char* c = p;
      if (script_skip_comment(&c)) {
        p = c;
        continue;
      }
      size_t n = space_len(p);
      if (!n) break;
      p += n;
    }
    if (!*p) return nullptr;
    if (*p == ')') return p + 1;
    if (count >= SCRIPT_PARAM_COUNT) {
      // Parameters past the sixteenth are not read.
      bool quoted = false;
      while (*p && (quoted || *p != ')')) {
        if (*p == '"') quoted = !quoted;
        p = step(p);
      }
      return *p ? p + 1 : nullptr;
    }
    char* name = block->param_names[count];
    char* from;
    char* to;
    if (*p == '"') {
      block->param_kinds[count] = 1;
      from = ++p;
      while (*p && *p != '"') p = step(p);
      to = p;
      if (*p == '"') p++;
    } else {
      block->param_kinds[count] = 2;
      from = p;
      while (*p && *p != ')' && *p != ',') p = step(p);
      to = p;
      // Trailing blanks are not part of the name.
      while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r' || to[-1] == '\n'))
        to--;
    }
    copy_chars(name, SCRIPT_PARAM_NAME_SIZE, from, to, t_lead);
    block->param_index = count;
    count++;
    p = skip_spaces(p);
    if (*p == ')') return p + 1;
    if (*p == ',') p++;
    if (!*p) return nullptr;
  }
}

char* script_scan_anonymous_block(char* text, ScriptContext* ctx, int slot) {
  LeadScope lead_scope;
  if (!text || !ctx) return nullptr;
  char* p = text;
  while (*p && *p != '{') p = step(p);
  if (*p != '{') return nullptr;
  char* end = inline_block_end(p);
  if (!end || !inline_block_register(ctx, slot, p + 1, end)) return nullptr;
  return end;
}

// ---------------------------------------------------------------------------------------
// Lookups

ScriptContext* script_context_by_id(int unique_id) {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  for (ScriptContext* c = script_current_root(); c; c = c->next)
    if (c->in_use && c->unique_id == unique_id) return c;
  return nullptr;
}

ScriptContext* script_context_active_by_id(int unique_id) {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  ScriptContext* c = script_current_root();
  for (; c; c = c->next)
    if (c->in_use && c->unique_id == unique_id) break;
  if (!c) return nullptr;
  ScriptContext* last = c;
  for (int guard_count = 0; c && guard_count < 100000; c = c->callee, guard_count++) {
    if (c->running.load()) return c;
    last = c;
  }
  return last;
}

ScriptContext* script_context_by_saved_id(int saved_unique_id) {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  for (ScriptContext* c = script_current_root(); c; c = c->next)
    if (c->in_use && c->saved_unique_id == saved_unique_id) return c;
  return nullptr;
}

ScriptBlock* script_block_by_id(int id) {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  for (ScriptContext* c = script_current_root(); c; c = c->next) {
    if (!c->in_use) continue;
    for (ScriptBlock* b = &c->first_block; b; b = b->list_next)
      if (b->in_use && b->saved_id == id) return b;
  }
  return nullptr;
}

ScriptContext* script_context_of_block(const ScriptBlock* block) {
  if (!block) return nullptr;
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  for (int r = 0; r < 2; r++) {
    for (ScriptContext* c = &g_script_roots[r]; c; c = c->next) {
      if (!c->in_use) continue;
      for (const ScriptBlock* b = &c->first_block; b; b = b->list_next)
        if (b == block) return c;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Object names

int object_path(const char* name, char* out, const char* name_space) {
  if (!out) return 0;
  std::memset(out, 0, SCRIPT_NAME_SPACE_SIZE);
  if (!name || !*name) return 0;
  char buffer[SCRIPT_NAME_SPACE_SIZE * 3];
  if (name[0] == '@' || name[0] == '<' || !name_space || !name_space[0]) {
    copy_chars(out, SCRIPT_NAME_SPACE_SIZE, name, name + std::strlen(name));
    size_t n = std::strlen(out);
    if (n && out[n - 1] == '>') out[n - 1] = '\0';
    return 1;
  }
  if (name_space[0] == 1) {
    const char* component = name;
    for (const char* p = name; *p; p += cp_char_len(p))
      if (*p == '/') component = p + 1;
    if (!name_space[1])
      std::snprintf(buffer, sizeof buffer, "%s", component);
    else
      std::snprintf(buffer, sizeof buffer, "%.127s/%.127s", name_space + 1, component);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.127s/%.200s", name_space, name);
  }
  copy_chars(out, SCRIPT_NAME_SPACE_SIZE, buffer, buffer + std::strlen(buffer));
  return 1;
}

// ---------------------------------------------------------------------------------------
// The run loop

namespace {

inline bool gate_open() { return g_script_gate_open.load(std::memory_order_acquire) != 0; }

// Whether a script thread started in run_state may run a statement now, in engine state s.
inline bool runnable_now(int s, int run_state) {
  return gate_open() && s == run_state && (s == STATE_SYSTEM_SCRIPT || s % 256 == 0);
}

bool select_open(const ScriptBlock* b) {
  return b->select_pos[b->select_depth & 7] != nullptr;
}

// The hovered choice is the scene's: it is forgotten under the scene lock.
void forget_hover() {
  scene_lock();
  g_hover_object = nullptr;
  scene_unlock();
}

void forget_choice() {
  forget_hover();
  cursor_set_arrow();
}

void clear_stacks(ScriptBlock* b) {
  b->next = nullptr;
  b->return_to = nullptr;
  std::memset(b->while_cond, 0, sizeof b->while_cond);
  std::memset(b->while_end, 0, sizeof b->while_end);
  b->while_depth = 0;
  std::memset(b->select_pos, 0, sizeof b->select_pos);
  std::memset(b->select_end, 0, sizeof b->select_end);
  std::memset(b->select_done, 0, sizeof b->select_done);
  b->select_depth = 0;
  b->spare_ptr[0] = b->spare_ptr[1] = nullptr;
}

uint32_t file_offset(ScriptContext* ctx, ScriptBlock* b, const char* p) {
  ScriptFile* f = slot_file(ctx, b->file_slot);
  if (!f || !f->data) return 0;
  return uint32_t(p - reinterpret_cast<char*>(f->data));
}

void mark_read(ScriptContext* ctx, ScriptBlock* b, const char* p) {
  ScriptFile* f = slot_file(ctx, b->file_slot);
  if (f && f->data) read_flags_mark(f, file_offset(ctx, b, p));
}

void set_var_string(const char* name, const char* text) {
  if (g_script_vars.set_string) g_script_vars.set_string(name, text);
}

// The ends of open loops and selects: step c of the statement loop. True when the cursor
// met one (the stacks may have changed).
bool loop_ends(ScriptContext* ctx, ScriptBlock* b) {
  int wd = b->while_depth & 7, sd = b->select_depth & 7;
  char* w = b->while_cond[wd];
  char* s = b->select_pos[sd];
  if (!w && !s && !b->spare_ptr[0]) return false;
  bool while_inner = w && (!s || w > s);
  if (while_inner) {
    if (b->while_end[wd] && b->cursor >= b->while_end[wd]) {
      b->cursor = w;
      if (script_scan_statement(b, ctx)) return true;
      char* loop_end = b->while_end[wd];
      b->cursor = loop_end;
      b->while_cond[wd] = nullptr;
      b->while_end[wd] = nullptr;
      if (b->while_depth) b->while_depth--;
      if (s && s > w && b->select_end[sd] && b->select_end[sd] < loop_end) {
        b->select_pos[sd] = b->select_end[sd] = nullptr;
        b->select_done[sd] = 0;
        forget_choice();
      }
      b->statement_start = b->cursor;
      return true;
    }
  } else if (s && b->select_end[sd] && b->cursor >= b->select_end[sd]) {
    if (b->select_done[sd]) {
      b->cursor = b->select_end[sd];
      b->select_pos[sd] = b->select_end[sd] = nullptr;
      b->select_done[sd] = 0;
      if (b->select_depth) b->select_depth--;
    } else {
      b->cursor = s;
    }
    b->statement_start = b->cursor;
    return true;
  }
  return false;
}

// One statement that neither the control statements nor the commands took. (White space is
// skip_blank's: a statement never starts with it.)
void step_other(ScriptContext* ctx, ScriptBlock* b) {
  char* c = b->cursor;
  if (script_skip_comment(&c)) {
    b->cursor = c;
    return;
  }
  unsigned char ch = static_cast<unsigned char>(*b->cursor);
  if (ch == '(' || ch == '+' || ch == '-' || ch == '$' || ch == '#' ||
      (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
    script_scan_statement(b, ctx);
    return;
  }
  for (int i = 0; i < script_skip_count(b); i++) {
    if (b->skip->start[i] == b->cursor) {
      b->cursor = b->skip->end[i];
      script_set_present_text(b->lines, i);
      return;
    }
  }
  size_t n = script_char_len(script_lead_table(), b->cursor);
  b->cursor += n ? n : 1;
}

// A run of white space between statements, stepped over in one turn of the loop: blanks and
// tabs one by one; line breaks a run at a time, each marked read while running, and a line
// that starts with '.' after them skipped (as the comment scanner does). The first character
// is always taken; the run stops before any later place where the loop has more to do than
// step on: the block's end, the end of its innermost loop or select, the body a process parks
// at.
void skip_blank(ScriptContext* ctx, ScriptBlock* b, int engine_state, bool process) {
  char* limit = b->end;
  auto bound = [&limit](char* at) {
    if (at && at < limit) limit = at;
  };
  bound(b->while_end[b->while_depth & 7]);
  bound(b->select_end[b->select_depth & 7]);
  if (process && b->body > b->cursor) bound(b->body);
  ScriptFile* file = nullptr;
  if (engine_state == STATE_RUNNING) {
    file = slot_file(ctx, b->file_slot);
    if (file && !file->data) file = nullptr;
  }
  const char* data = file ? reinterpret_cast<const char*>(file->data) : nullptr;
  char* p = b->cursor;
  for (bool first = true; first || p < limit; first = false) {
    char c = *p;
    if (c == ' ' || c == '\t') {
      p++;
      continue;
    }
    if (c != '\r' && c != '\n') break;
    if (engine_state == STATE_RUNNING) {
      // The whole run of newlines is marked; the cursor goes past it.
      for (;; p++) {
        if (data) read_flags_mark(file, uint32_t(p - data));
        if (p[1] != '\r' && p[1] != '\n') break;
      }
      p++;
    } else {
      p++;
      if (*p == '\n') p++;
    }
    if (*p == '.')
      while (*p && *p != '\r' && *p != '\n') p = step(p);
  }
  b->cursor = p;
}

}  // namespace

int script_block_enter(ScriptBlock* block) {
  if (!block) return 0;
  if (block->state.load() <= 16) block->state.store(BLOCK_RUNNING);
  if (block->mode != BLOCK_MODE_PROCESS && block->kind != BLOCK_ANONYMOUS)
    set_var_string("$SYSTEM_present_process", block->name);
  return 1;
}

int script_block_leave(ScriptBlock* block, ScriptContext* ctx) {
  if (!block || block->mode == BLOCK_MODE_PROCESS) return 1;
  if (scene_is_live()) scene_set_live(0);
  block->state.store(BLOCK_ENDED);
  if (block->delete_objects && ctx)
    scene_delete(ctx->unique_id, block->name_space[0] ? block->name_space : "*");
  return 1;
}

namespace {

// The published place is a sequence-counted copy: a publisher takes the count from even to
// odd, writes the fields and makes it even again; a reader copies the fields between two
// reads of the count and copies again when the count was odd or moved. Every field is reached
// through an atomic reference (release stores, acquire loads), so a copy in mid-change is
// seen by its count and never read as a race. Most statements leave the loop and select
// stacks as they were: then only the statement start is stored, without the count. A reader
// still gets one boundary's place: the stacks it copied held from the last counted publish
// up to any start it can see (a start stored after a later counted publish moves the count).
template <class T>
inline void put(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <class T>
inline T get(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
void place_of(const ScriptBlock* b, ScriptBlockPlace* p) {
  p->statement_start = b->statement_start;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    p->while_cond[i] = b->while_cond[i];
    p->while_end[i] = b->while_end[i];
    p->select_pos[i] = b->select_pos[i];
    p->select_end[i] = b->select_end[i];
    p->select_done[i] = b->select_done[i];
  }
  p->while_depth = b->while_depth;
  p->select_depth = b->select_depth;
}

bool same_words(char* const* a, char* const* b) {
  uintptr_t diff = 0;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++)
    diff |= reinterpret_cast<uintptr_t>(a[i]) ^ reinterpret_cast<uintptr_t>(b[i]);
  return diff == 0;
}

// Whether the published stacks are the block's own (and published at all). Plain reads: only
// publishers write the copy, and they follow one another (the thread that runs the block, the
// one that prepares it before its thread starts), as their plain writes of the block do.
bool stacks_published(const ScriptBlock* b) {
  const ScriptBlockPlace& p = b->place;
  return b->place_valid && p.while_depth == b->while_depth && p.select_depth == b->select_depth &&
         std::memcmp(p.select_done, b->select_done, sizeof p.select_done) == 0 &&
         same_words(p.while_cond, b->while_cond) && same_words(p.while_end, b->while_end) &&
         same_words(p.select_pos, b->select_pos) && same_words(p.select_end, b->select_end);
}

// The next statement's start when the stacks are as last published: one store.
inline void publish_start(ScriptBlock* b) { put(b->place.statement_start, b->statement_start); }

}  // namespace

void script_block_publish(ScriptBlock* block) {
  if (!block) return;
  if (stacks_published(block)) {
    publish_start(block);
    return;
  }
  // One counted publisher at a time: the count is taken from even to odd, never stepped blindly.
  uint32_t seq = block->place_seq.load(std::memory_order_relaxed);
  for (;;) {
    if (seq & 1) {
      std::this_thread::yield();
      seq = block->place_seq.load(std::memory_order_relaxed);
    } else if (block->place_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
      break;
    }
  }
  ScriptBlockPlace& p = block->place;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    put(p.while_cond[i], block->while_cond[i]);
    put(p.while_end[i], block->while_end[i]);
    put(p.select_pos[i], block->select_pos[i]);
    put(p.select_end[i], block->select_end[i]);
    put(p.select_done[i], block->select_done[i]);
  }
  put(p.while_depth, block->while_depth);
  put(p.select_depth, block->select_depth);
  put(p.statement_start, block->statement_start);
  put(block->place_valid, 1);
  block->place_seq.store(seq + 2, std::memory_order_release);
}

void script_block_place(const ScriptBlock* block, ScriptBlockPlace* out) {
  for (;;) {
    uint32_t seq = block->place_seq.load(std::memory_order_acquire);
    if (seq & 1) {
      std::this_thread::yield();
      continue;
    }
    if (!get(block->place_valid)) {
      place_of(block, out);
      return;
    }
    const ScriptBlockPlace& p = block->place;
    out->statement_start = get(p.statement_start);
    for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
      out->while_cond[i] = get(p.while_cond[i]);
      out->while_end[i] = get(p.while_end[i]);
      out->select_pos[i] = get(p.select_pos[i]);
      out->select_end[i] = get(p.select_end[i]);
      out->select_done[i] = get(p.select_done[i]);
    }
    out->while_depth = get(p.while_depth);
    out->select_depth = get(p.select_depth);
    if (block->place_seq.load(std::memory_order_relaxed) == seq) return;
  }
}

int script_run_block(ScriptContext* ctx, ScriptBlock* b) {
  if (!ctx || !b || !b->start) return 0;
  script_block_event(b);  // made before the loop waits on it or hands it out
  LeadScope lead_scope;
  script_block_enter(b);
  if (select_open(b)) {
    scene_reset_buttons();
    b->select_x = b->select_y = -1;
  }
  b->cursor = b->statement_start;
  script_block_publish(b);
  const bool process = b->mode == BLOCK_MODE_PROCESS && b->kind != BLOCK_ANONYMOUS;
  for (;;) {
    int st = b->state.load();
    if (!(st == BLOCK_RUNNING || (st & 0x10))) break;
    int es = g_state.load();
    if (!is_running_state(es) || g_quit.load()) break;
    // The common case, runnable at once, is seen here without the call.
    const int run_state = ctx->run_state.load();
    if (!runnable_now(es, run_state)) {
      if (!script_wait_runnable(ctx, run_state)) break;
      es = g_state.load();
    }
    bool parked = false;
    if (!b->return_to && process && b->cursor == b->body) {
      b->cursor = b->body + 1;
      b->state.store(BLOCK_PROCESS_PARKED);
      event_pulse(b->event);
      engine_wait(EW_QUIT | EW_STATE, b->event, 100);
      parked = true;
    }
    if (!parked) {
      char first = *b->cursor;
      const bool blank = first == ' ' || first == '\t' || first == '\r' || first == '\n';
      if (blank) {
        // No statement starts with white space: it is stepped over without a dispatch.
        if (b->cursor < b->end && st != 0) skip_blank(ctx, b, es, process);
      } else if (b->cursor < b->end && st != 0) {
        char* c = b->cursor;
        if (script_dispatch_control(b, ctx, &c)) {
          b->cursor = c;
        } else {
          c = b->cursor;
          int taken = script_dispatch_command(b, &c, ctx);
          if (taken || c != b->cursor)
            b->cursor = c;
          else
            step_other(ctx, b);
        }
      }
      b->statement_start = b->cursor;
      // White space leaves the stacks as published: only the start moves, unless a loop or
      // select ended there.
      if (loop_ends(ctx, b) || !blank)
        script_block_publish(b);
      else
        publish_start(b);
      st = b->state.load();
      if (b->cursor >= b->end || st == 0) {
        if (process && st == BLOCK_RUNNING) {
          if (b->return_to) {
            script_block_leave(b, ctx);
            if (b->kind == BLOCK_FUNCTION) b->state.store(BLOCK_ENDED);
            break;
          }
          event_set(b->event);
          b->state.store(BLOCK_PROCESS_FINISHED);
        } else if ((process && !(st & 0x10)) || (!process && st != BLOCK_WAITING_CALL)) {
          bool keep = (b->kind == BLOCK_SCENE || b->kind == BLOCK_ANONYMOUS) && st != 0;
          if (!keep) script_block_leave(b, ctx);
          b->state.store(BLOCK_ENDED);
          break;
        }
      }
    }
    // The next step.
    if (!process) {
      if (!ctx->running.load()) break;
      continue;
    }
    st = b->state.load();
    if (st != BLOCK_RUNNING && select_open(b)) forget_choice();
    while (!(st == 0 || st == 1 || st == 2 || st == 16) && is_running_state(g_state.load()) &&
           !g_quit.load()) {
      switch (st) {
        case BLOCK_RESTART_REQUEST:
          clear_stacks(b);
          b->cursor = b->statement_start = b->start;
          b->state.store(BLOCK_PROCESS_PARKED);
          break;
        case BLOCK_RUN_REQUEST:
          clear_stacks(b);
          b->cursor = b->statement_start = b->body + 1;
          b->state.store(BLOCK_RUNNING);
          engine_wait(EW_QUIT | EW_STATE, b->event, 32);
          break;
        case BLOCK_RESUME_REQUEST:
          b->state.store(BLOCK_RUNNING);
          break;
        case BLOCK_PROCESS_FINISHED:
          clear_stacks(b);
          b->cursor = b->statement_start = b->body;
          engine_wait(EW_QUIT | EW_STATE, b->event, 100);
          break;
        default:
          engine_wait(EW_QUIT | EW_STATE, b->event, 50);
          break;
      }
      script_block_publish(b);
      st = b->state.load();
    }
  }
  if (select_open(b)) forget_choice();
  b->spare_word = 0;
  return 1;
}

int script_scan_statement(ScriptBlock* block, ScriptContext* ctx) {
  LeadScope lead_scope;
  if (!block || !block->cursor) return 0;
  constexpr size_t SIZE = 32768;
  char* buffer = static_cast<char*>(mem_alloc(SIZE));
  if (!buffer) return 0;
  size_t n = 0;
  bool quoted = false, prev_backslash = false;
  char* p = block->cursor;
  while (p < block->end && *p) {
    if (n + 3 > SIZE) {
      p = step(p);
      break;
    }
    char c = *p;
    if (!quoted && c == ';') {
      p++;
      break;
    }
    if (!quoted && c == '{') break;
    size_t len = cp_char_len(p);
    if (!quoted) {
      if (c == ' ' || c == '\t' || (len == 2 && full_width_blank(p))) {
        p += len;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (ctx) mark_read(ctx, block, p);
        p++;
        continue;
      }
    }
    if (c == '"' && !(quoted && prev_backslash)) quoted = !quoted;
    prev_backslash = c == '\\';
    std::memcpy(buffer + n, p, len);
    n += len;
    p += len;
  }
  buffer[n] = '\0';
  block->cursor = p;
  int value = expr_eval(nullptr, block, buffer);
  mem_free(buffer);
  return value;
}

int script_wait_runnable(ScriptContext* ctx, int run_state) {
  auto ready = [&] { return runnable_now(g_state.load(), run_state); };
  // Each wait is given the state read before the last look, so a change in between ends it.
  int seen = g_state.load();
  if (!is_running_state(seen) || g_quit.load()) return 0;
  if (ready()) return 1;
  for (;;) {
    engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 100, seen);
    seen = g_state.load();
    if (gate_open()) {
      if (ready() || g_quit.load() || !is_running_state(seen)) break;
    }
    if (ctx && !ctx->running.load()) break;
  }
  return is_running_state(g_state.load()) && !g_quit.load() ? 1 : 0;
}

int script_render_sync(int flag, SceneBlock* block) {
  if (!block) return 0;
  if (block->mode != BLOCK_MODE_PROCESS) {
    if (!flag) {
      if (!scene_is_live()) return 0;
      scene_set_live(0);
      return 1;
    }
    if (!scene_is_live()) {
      scene_set_live(1);
      return 1;
    }
  } else if (!flag) {
    return 0;
  }
  scene_lock();
  // Once quitting the lock holds nothing back from the render thread: leave the scene alone.
  if (!g_quit.load()) scene_enable_all(1);
  scene_unlock();
  return 0;
}

int script_set_present_text(PreTextLine* lines, int n) {
  for (PreTextLine* l = lines; l; l = l->next) {
    if (l->block_number != n) continue;
    char marker[PRE_NAME_SIZE + 2];
    std::snprintf(marker, sizeof marker, "@%s", l->marker);
    set_var_string("$SYSTEM_present_process", l->pre_name);
    set_var_string("$SYSTEM_present_text", marker);
    return 1;
  }
  return 0;
}

int script_set_intrude(int n) {
  if (g_script_vars.set_number_keep_text)
    g_script_vars.set_number_keep_text("$SYSTEM_intrude", double(n));
  return 1;
}

int script_exec_text(const char* name_space, ScriptContext* ctx, char* cursor) {
  if (!cursor) return 0;
  void* memory = mem_alloc(sizeof(ScriptBlock));
  if (!memory) return 0;
  ScriptBlock* scratch = new (memory) ScriptBlock;
  scratch->thread = scratch->event = HANDLE_NONE;
  if (name_space) copy_chars(scratch->name_space, sizeof scratch->name_space, name_space,
                             name_space + std::strlen(name_space));
  scratch->start = scratch->body = scratch->cursor = scratch->statement_start = cursor;
  scratch->end = cursor + std::strlen(cursor);
  char* c = cursor;
  int result = script_dispatch_command(scratch, &c, ctx);
  block_release_parts(scratch);
  scratch->~ScriptBlock();
  mem_free(memory);
  return result;
}

// ---------------------------------------------------------------------------------------
// Threads

namespace {

// The quit check of window-message sends: a script thread also gives up once the engine
// state leaves the running range, so a stop never waits on it.
int script_quit_check() {
  if (g_quit.load()) return 1;
  return t_script_thread && !is_running_state(g_state.load()) ? 1 : 0;
}

void take_command_lock() {
  // The lock is closed at shutdown, perhaps under a thread that outlived the stop: a wait
  // that fails after the quit ends the loop rather than spin on a handle that is gone.
  for (Handle lock = g_command_lock; lock != 0 && lock != HANDLE_NONE; lock = g_command_lock) {
    if (event_try_take(lock)) return;
    if (wait_one(lock, 100) == WAIT_FAILED && g_quit.load()) return;
  }
}

void give_command_lock() {
  Handle lock = g_command_lock;
  if (lock != 0 && lock != HANDLE_NONE) event_set(lock);
}

void free_chain(ScriptContext* root) {
  for (;;) {
    ScriptContext* last;
    {
      std::lock_guard<std::mutex> guard(g_chain_mutex);
      last = root;
      while (last->next) last = last->next;
    }
    if (last == root) break;
    script_context_free(last);
  }
  if (root->in_use) script_context_free(root);
}

}  // namespace

Handle script_thread_create(int run, ThreadProc proc, void* arg) {
  CountedStart* start = mem_new<CountedStart>();
  if (!start) return HANDLE_NONE;
  start->proc = proc;
  start->arg = arg;
  live_threads_add(1);
  const Handle thread = thread_create(run, counted_thread_proc, start);
  if (thread == HANDLE_NONE) {
    mem_free(start);
    live_threads_add(-1);
  }
  return thread;
}

int script_threads_wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_live_mutex);
  return g_live_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [] { return g_live_threads == 0; })
             ? 1
             : 0;
}

namespace {

// True when the bytes read as UTF-8 with at least one character beyond ASCII (or begin with
// its byte-order mark): a script saved in UTF-8 rather than the game's code page.
bool looks_like_utf8(const uint8_t* p, size_t n) {
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return true;
  bool wide = false;
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (!len || i + len > n || (len == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < len; k++)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    wide = wide || len > 1;
    i += len;
  }
  return wide;
}

// The player's line for a start that failed to load `path`: the file, the line where the
// loader stopped and what it found wrong, with a hint where the cause is a common one.
std::string load_failure_line(const char* path) {
  const LoadFailure& f = t_load_failure;
  std::string line = "cannot start: the script '";
  line += f.what[0] ? f.file : path;
  line += "'";
  if (!f.what[0]) return line + " cannot be loaded";
  // The file as it is on disk (the loader's copy was changed and freed).
  FileHandle h;
  std::string text;
  if (file_open(&h, f.file) && h.load(&h) && h.data) text.assign(reinterpret_cast<char*>(h.data), h.size);
  h.release(&h);
  const bool no_label = std::strncmp(f.what, "has no chapter", 14) == 0;
  if (f.offset >= 0 && size_t(f.offset) <= text.size()) {
    const auto newlines = std::count(text.begin(), text.begin() + f.offset, '\n');
    line += " line " + std::to_string(newlines + 1) + ": ";
  } else {
    line += " ";
  }
  line += f.what;
  int length = 0;
  if (looks_like_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    line += " (the file looks like UTF-8; scripts are read in code page " +
            std::to_string(codepage_get()) + ")";
  } else if (no_label && definition_keyword(text.c_str(), &length)) {
    line += " (a definition at the very first byte of a file is not read: put a line break before it)";
  }
  return line;
}

}  // namespace

int script_start() {
  if (!g_choice_hit_test) g_choice_hit_test = choice_hit_test;
  if (!g_first_start) {
    for (ScriptContext& root : g_script_roots) script_context_reset(&root);
    if (g_choice_event == HANDLE_NONE || g_choice_event == 0) g_choice_event = event_create(1);
    // A save cut short by a crash is completed or dropped before anything reads the folder.
    save_recover_all();
    read_flags_load();
  }
  // A chain still in use was kept by a stop for a thread that outlived it: nothing starts
  // on it (the next stop frees it once the thread has ended, before a scene is made anew).
  if (g_script_roots[0].in_use || g_script_roots[1].in_use) {
    msgbox_print_line("a script thread of the last game still runs");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    for (ScriptContext& root : g_script_roots) root.next = root.prev = nullptr;
  }
  backlog_clear();
  msg_set_quit_check(script_quit_check);
  ScriptContext* ctx = script_context_load(g_settings.start_script, "main", nullptr);
  if (!ctx) {
    if (!g_settings.start_script[0])
      msgbox_print_line("cannot start: system/System.ini names no start script");
    else
      msgbox_print_line(load_failure_line(g_settings.start_script).c_str());
    return 0;
  }
  wndproc_set_mode(WNDPROC_GAME);
  ScriptContext* root = script_current_root();
  // Started suspended: the thread may end (and free its chain, reading the handle) before
  // a running start would let the handle be stored.
  Handle thread = script_thread_create(0, script_thread_proc, root);
  root->thread = thread;
  if (thread == HANDLE_NONE) return 0;
  thread_resume(thread);
  g_first_start = 1;
  return 1;
}

uint32_t script_thread_proc(void* arg) {
  t_script_thread = 1;
  ScriptContext* ctx = static_cast<ScriptContext*>(arg);
  // The wait is given the state the loop saw: a change to running that lands between the
  // look and the wait's reset of the state event still ends the wait at once.
  for (int seen = g_state.load(); !is_running_state(seen) && !g_quit.load(); seen = g_state.load())
    engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 100, seen);
  if (!g_quit.load()) {
    ctx->running.store(1);
    ctx->run_state = g_state.load();
  }
  ScriptContext* cur = ctx;
  while (is_running_state(g_state.load()) && !g_quit.load()) {
    ScriptBlock* b = cur->current;
    if (b) {
      script_run_block(cur, b);
      if (!is_running_state(g_state.load()) || g_quit.load()) break;
      if (cur->running.load()) {
        if (b->next) {
          cur->current = b->next;
          b->next = nullptr;
          continue;
        }
        if (b->return_to) {
          cur->current = b->return_to;
          b->return_to = nullptr;
          script_unload_finished_file(b, cur);
          continue;
        }
      }
    }
    ScriptContext* callee;
    ScriptContext* caller;
    {
      std::lock_guard<std::mutex> guard(g_chain_mutex);
      callee = cur->callee;
      caller = cur->caller;
    }
    if (callee) {
      callee->run_state.store(cur->run_state.load());
      callee->running.store(1);
      cur->running.store(0);
      cur = callee;
      continue;
    }
    if (caller) {
      {
        std::lock_guard<std::mutex> guard(g_chain_mutex);
        caller->callee = nullptr;
        cur->caller = nullptr;
      }
      caller->run_state.store(cur->run_state.load());
      caller->running.store(1);
      cur->running.store(0);
      script_context_free(cur);
      cur = caller;
      continue;
    }
    break;
  }
  if (g_state.load() != STATE_SYSTEM_SCRIPT) cursor_refresh_pos(g_window.main);
  take_command_lock();
  if (g_state.load() == STATE_SYSTEM_SCRIPT) {
    if (!g_quit.load()) {
      scene_set_live(0);
      wndproc_set_mode(WNDPROC_MINIMAL);
      free_chain(&g_script_roots[1]);
    }
    script_set_intrude(0);
    wndproc_set_mode(WNDPROC_GAME);
    engine_set_state(STATE_RUNNING);
    forget_hover();
    scene_resume_media();
    dirty_rect_add(0, 0, 1024, 576);
    cursor_refresh_pos(g_window.main);
  }
  give_command_lock();
  return 0;
}

uint32_t script_process_thread_proc(void* arg) {
  t_script_thread = 1;
  ScriptBlock* b = static_cast<ScriptBlock*>(arg);
  if (!b || b->state.load() == 0) return 255;
  if (g_state.load() == STATE_LOADING) {
    for (int guard = 0; b->next && guard < 100000; guard++) b = b->next;
    while (g_state.load() == STATE_LOADING && !g_quit.load())
      engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 100, STATE_LOADING);
    dirty_rect_add(0, 0, 1024, 576);
  } else {
    b->state.store(BLOCK_PROCESS_STARTING);
    b->mode = b->kind == BLOCK_ANONYMOUS ? BLOCK_MODE_MAIN : BLOCK_MODE_PROCESS;
  }
  ScriptContext* ctx = script_context_of_block(b);
  if (!ctx) return 255;
  if (b->kind != BLOCK_ANONYMOUS) {
    ScriptFile* f = slot_file(ctx, b->file_slot);
    if (f && f->data)
      read_flags_mark_range(f->path, file_offset(ctx, b, b->start), file_offset(ctx, b, b->end));
  }
  ctx->run_state = g_state.load();
  while (is_running_state(g_state.load()) && !g_quit.load()) {
    script_run_block(ctx, b);
    if (!is_running_state(g_state.load())) break;
    if (b->next) {
      ScriptBlock* n = b->next;
      n->return_to = b;
      b = n;
    } else if (b->return_to) {
      ScriptBlock* r = b->return_to;
      b->return_to = nullptr;
      r->next = nullptr;
      b = r;
    } else {
      break;
    }
  }
  return 255;
}

int script_start_system_context(const char* name) {
  script_set_intrude(1);
  ScriptContext* ctx =
      g_script_roots[1].in_use ? nullptr : script_context_load(name, "main", nullptr);
  if (ctx) {
    ScriptContext* root = &g_script_roots[1];
    root->system_script = 1;
    if (ctx->current) ctx->current->statement_start = ctx->current->cursor = ctx->current->start;
    Handle thread = script_thread_create(0, script_thread_proc, ctx);
    ctx->thread = thread;
    if (thread != HANDLE_NONE) {
      thread_resume(thread);
      return 1;
    }
  }
  forget_hover();
  script_set_intrude(0);
  wndproc_set_mode(WNDPROC_GAME);
  engine_set_state(STATE_RUNNING);
  scene_resume_media();
  return 0;
}

int script_run_system_script(const char* name, const char* flag_name) {
  if (!name || !*name) return 0;
  uint32_t now = clock_ms();
  if (g_have_system_request && now - g_last_system_request < 300) return 0;
  g_have_system_request = 1;
  g_last_system_request = now;
  if (g_skip_mode.load()) {
    mode_set_skip(0);
    return 0;
  }
  if (!mode_menu_unlocked() && std::strcmp(name, g_settings.script_close) != 0) return 0;
  if (scene_is_live() && g_state.load() == STATE_RUNNING) {
    if (!event_try_take(g_command_lock)) return 0;
    script_gate_set(0);
    scene_set_live(0);
    lock_acquire(LOCK_SCENE);
    scene_pause_media();
    scene_reset_buttons();
    display_capture_snapshots();
    dirty_rect_add(0, 0, 1024, 576);
    g_display.frame_touched = 1;
    display_present();
    engine_set_state(STATE_SYSTEM_SCRIPT);
    script_gate_set(1);
    lock_release(LOCK_SCENE);
    scene_set_live(0);
    // The lock was only tested: it is free again for the system script's commands.
    event_set(g_command_lock);
    script_start_system_context(name);
    return 1;
  }
  return flag_name && sysvar_clear_flag(flag_name) ? 1 : 0;
}

int script_enter_backlog(const char* name) {
  if (!name || !*name) return 0;
  if (!scene_is_live() || g_state.load() != STATE_RUNNING) return 0;
  if (!event_try_take(g_command_lock)) return 0;
  script_gate_set(0);
  if (g_state_event) event_set(g_state_event);
  if (g_var_changed) event_set(g_var_changed);
  scene_set_live(0);
  lock_acquire(LOCK_SCENE);
  scene_pause_media();
  scene_reset_buttons();
  display_capture_snapshots();
  engine_set_state(STATE_SYSTEM_SCRIPT);
  script_gate_set(1);
  lock_release(LOCK_SCENE);
  event_set(g_command_lock);
  return script_start_system_context(name);
}

int script_stop_all() {
  if (!g_first_start) return 1;
  int s = g_state.load();
  bool both = g_quit.load() || s == STATE_RESET || s == STATE_LOADING;
  for (int r = 0; r < 2; r++) {
    ScriptContext* root = &g_script_roots[r];
    if (!both && root != script_current_root()) continue;
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    for (ScriptContext* c = root; c; c = c->next) c->running.store(0);
  }
  // A watchdog on real time (a test clock that stands still must not cut it short), for the
  // threads of both chains. A thread that lives on may still use every context of its chain:
  // nothing is freed under it; a later stop frees the chains once it has ended.
  const bool ended = script_threads_wait(g_script_stop_timeout_ms) != 0;
  for (int r = 0; ended && r < 2; r++) {
    ScriptContext* root = &g_script_roots[r];
    if (both || root == script_current_root()) free_chain(root);
  }
  read_flags_save();
  if (g_quit.load()) read_flags_free();
  return ended ? 1 : 0;
}
