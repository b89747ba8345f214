// Script contexts and block records, the root chains and ids, the lookups over the chains,
// and object names. The loader and its scanners are in script_load.cpp; the run loop and
// the threads in script_run.cpp.
#include "script/script.h"
#include "script/script_private.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "core/cursor.h"
#include "core/mem.h"
#include "core/thread.h"
#include "scene/scene.h"

using namespace script_private;

ScriptContext g_script_roots[2];
std::atomic<int> g_script_gate_open{1};
Handle g_choice_event = HANDLE_NONE;
uint32_t g_script_stop_timeout_ms = 10000;

namespace script_private {

// Guards the links of the root chains and of every context's block list, and the fields
// lookups compare. A leaf: nothing else is taken or waited for while it is held.
std::mutex g_chain_mutex;
thread_local int t_script_thread = 0;

}  // namespace script_private

namespace {

std::atomic<uint32_t> g_next_id{1};

// Texts held by text objects: the last release frees a text whose slot was unloaded.
struct TextHold {
  char* text;
  int holders;
  int orphan;
};
constexpr int TEXT_HOLD_COUNT = 256;
std::mutex g_text_mutex;
TextHold g_text_holds[TEXT_HOLD_COUNT];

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

}  // namespace

namespace script_private {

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

}  // namespace script_private

namespace {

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

}  // namespace

namespace script_private {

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
  // A select's own press latches go back for the next block's.
  if (g_wait_sources.press_unwatch) g_wait_sources.press_unwatch(block);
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

}  // namespace script_private

namespace {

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

void script_block_made(ScriptBlock* block, int kind) {
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  block->kind = kind;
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
  // go first, then the records, still linked in order through list_next, join the free list
  // whole under one hold of the lock (a record has nothing to destroy).
  static_assert(std::is_trivially_destructible_v<ScriptBlock>);
  ScriptBlock* last = nullptr;
  for (ScriptBlock* r = b; r; r = r->list_next) {
    block_release_parts(r);
    if (r->event != HANDLE_NONE && r->event != 0) handle_close(r->event);
    last = r;
  }
  if (!b) return 1;
  std::lock_guard<std::mutex> guard(g_chain_mutex);
  last->list_next = ctx->block_pool->free_list;
  ctx->block_pool->free_list = b;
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
