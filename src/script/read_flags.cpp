// The read-flag maps and common\cqst.qvf. Script threads, process threads and the text
// engine mark flags without a lock (one relaxed byte store each); the list itself and the
// flag arrays of a map change under a mutex, and arrays a rebuild replaced stay alive until
// read_flags_free, so a marker holding an old array never writes into freed memory.
#include "script/read_flags.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "platform/codepage.h"
#include "script/command.h"
#include "script/mode.h"
#include "script/save.h"
#include "script/script.h"

namespace {

struct ReadFlagMap {
  uint32_t length;
  uint8_t* flags;
  char name[READ_FLAGS_NAME_SIZE];
};

std::mutex g_read_flags_mutex;
// Kept for the life of the process (never destroyed at exit: a thread may still mark).
std::vector<ReadFlagMap>& g_read_flags = *new std::vector<ReadFlagMap>;
std::vector<uint8_t*>& g_retired_flags = *new std::vector<uint8_t*>;
// Counts the changes of the map list and of its flag arrays (a build, a load, a free), made
// under the mutex: what a marker found stays good while the count is unchanged, so the next
// mark of the same file reads the count and takes no lock.
std::atomic<uint32_t> g_generation{0};
// What the last lookup on this thread found for a file: its map's flags and length, or
// null flags when the file has no map of its length.
struct MarkCache {
  const ScriptFile* file;
  const uint8_t* data;
  uint32_t size;
  uint32_t generation;
  uint8_t* flags;
  uint32_t length;
};
// Every line break reads it: the initial-exec model reaches it without the lookup call that
// position-independent code otherwise makes (the engine's code is linked into executables).
__attribute__((tls_model("initial-exec"))) thread_local MarkCache t_mark_cache{
    nullptr, nullptr, 0, 0, nullptr, 0};

// The last component of a path ('/' or '\', stepping whole characters so a trail byte is
// never taken for a separator).
const char* last_component(const char* path) {
  const char* base = path;
  const uint8_t* lead = script_lead_table();  // read per statement line: no call per byte
  for (const char* p = path; *p;) {
    size_t n = script_char_len(lead, p);
    if (n == 0) break;
    if (n == 1 && (*p == '/' || *p == '\\')) base = p + 1;
    p += n;
  }
  return base;
}

void copy_name(char* out, const char* name) {
  std::memset(out, 0, READ_FLAGS_NAME_SIZE);
  size_t n = std::strlen(name);
  if (n >= READ_FLAGS_NAME_SIZE) n = READ_FLAGS_NAME_SIZE - 1;
  std::memcpy(out, name, n);
}

ReadFlagMap* find_locked(const char* name) {
  for (ReadFlagMap& m : g_read_flags)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

void store_flag(uint8_t* flags, uint32_t i) {
  std::atomic_ref<uint8_t>(flags[i]).store(1, std::memory_order_relaxed);
}

// Fresh flags of a text: 1 for every byte but CR and LF, then 1 for every comment outside
// quotes together with the line end the comment scanner takes with it.
uint8_t* fresh_flags(char* text, uint32_t length) {
  uint8_t* flags = static_cast<uint8_t*>(mem_alloc(length ? length : 1));
  if (!flags) return nullptr;
  for (uint32_t i = 0; i < length; i++) flags[i] = text[i] == '\r' || text[i] == '\n' ? 0 : 1;
  const uint8_t* lead = script_lead_table();
  char* end = text + length;
  bool quoted = false, prev_backslash = false;
  for (char* p = text; p < end && *p;) {
    if (*p == '"' && !prev_backslash) {
      quoted = !quoted;
      prev_backslash = false;
      p++;
      continue;
    }
    prev_backslash = *p == '\\';
    if (!quoted && p[0] == '/' && (p[1] == '/' || p[1] == '*')) {
      char* after = p;
      if (script_skip_comment(&after) && after > p) {
        if (after > end) after = end;
        std::memset(flags + (p - text), 1, size_t(after - p));
        p = after;
        prev_backslash = false;
        continue;
      }
    }
    size_t n = script_char_len(lead, p);
    p += n ? n : 1;
  }
  return flags;
}

bool cqst_path(char* out) {
  int n = std::snprintf(out, FILE_PATH_SIZE, "%s/common/cqst.qvf", g_settings.save_folder);
  return g_settings.save_folder[0] && n > 0 && n < FILE_PATH_SIZE;
}

void put32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}

uint32_t get32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void free_all_locked() {
  g_generation.fetch_add(1, std::memory_order_release);
  for (ReadFlagMap& m : g_read_flags) mem_free(m.flags);
  for (uint8_t* f : g_retired_flags) mem_free(f);
  g_read_flags.clear();
  g_retired_flags.clear();
}

// What a query found: the map's key, a block's range and, when the query clears flags, the
// flags the file's text starts with (a mem_alloc block of its length).
struct QueryTarget {
  bool found;
  char name[READ_FLAGS_NAME_SIZE];  // the file's own last component
  uint32_t from, to;
  uint8_t* fresh;
  uint32_t fresh_length;
};

// A block's range: from its start up to the byte before its end. The statement loop stops
// when its cursor reaches the end (the byte before the closing brace), so reading a block
// marks every byte of the range and never that last one: counting it would keep every block
// unread for good.
bool block_range(ScriptContext* ctx, int slot, const char* label, QueryTarget* out) {
  const char* data = reinterpret_cast<const char*>(ctx->files[slot].data);
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next) {
    if (!b->in_use || !b->kind || b->file_slot != slot || !b->start || !b->end) continue;
    if (std::strcmp(b->name, label) != 0) continue;
    out->found = true;
    if (b->end <= b->start) {
      out->from = 1;  // empty
      out->to = 0;
    } else {
      out->from = uint32_t(b->start - data);
      out->to = uint32_t(b->end - data) - 1;
    }
    return true;
  }
  return false;
}

// A cleared range takes the flags of unread text (line breaks 0, the rest 1), so that
// reading it again marks it read; clearing every byte would leave it unread for good.
void keep_fresh(const ScriptFile& f, QueryTarget* out, bool wanted) {
  if (!wanted || out->fresh || !f.data) return;
  out->fresh = fresh_flags(reinterpret_cast<char*>(f.data), f.size);
  out->fresh_length = out->fresh ? f.size : 0;
}

// Looks for the file among the files the current chain holds (names compared as the file
// layer does, regardless of ASCII case), and in it for the label when one is given. Returns
// whether the file is held.
bool find_loaded(const char* key, const char* label, QueryTarget* out, bool clearing) {
  LockGuard loader(LOCK_SCRIPT);
  ScriptChainGuard chain;
  bool held = false;
  for (ScriptContext* ctx = script_current_root(); ctx; ctx = ctx->next) {
    if (!ctx->in_use) continue;
    for (int slot = 0; slot < SCRIPT_SLOT_COUNT; slot++) {
      const ScriptFile& f = ctx->files[slot];
      if (!f.data || !str_equal_fold(last_component(f.path), key)) continue;
      if (!held) copy_name(out->name, last_component(f.path));
      held = true;
      if (!label) {
        keep_fresh(f, out, clearing);
        return true;
      }
      if (block_range(ctx, slot, label, out)) {
        copy_name(out->name, last_component(f.path));
        keep_fresh(f, out, clearing);
        return true;
      }
    }
  }
  return held;
}

// Reads the file into a context of its own (outside every chain); with a label, scans its
// definitions, which builds or reuses its map, and takes the label's range. Releases it all.
bool find_in_file(const char* file, const char* label, QueryTarget* out, bool clearing) {
  char resolved[SCRIPT_PATH_SIZE];
  if (!script_resolve_path(file, resolved)) return false;
  void* memory = mem_alloc(sizeof(ScriptContext));
  if (!memory) return false;
  ScriptContext* ctx = new (memory) ScriptContext();
  script_context_reset(ctx);
  ctx->in_use = 1;
  ScriptFile* f = &ctx->files[0];
  bool ok = false;
  if (file_open(f, resolved)) {
    if (f->load(f) && f->data) {
      f->close(f);
      ok = !label || (script_scan_definitions(ctx, 0, reinterpret_cast<char*>(f->data)) &&
                      block_range(ctx, 0, label, out));
      if (ok) {
        copy_name(out->name, last_component(f->path));
        keep_fresh(*f, out, clearing);
      }
    }
  } else {
    std::memset(static_cast<void*>(f), 0, sizeof *f);
  }
  script_context_free(ctx);
  return ok;
}

// Sets (1) or clears (0) positions from..to of a map; a clear gives each byte its unread
// state when the text was at hand.
void store_range(ReadFlagMap* m, uint32_t from, uint32_t to, int set, const QueryTarget& t) {
  const bool fresh = set == 0 && t.fresh && t.fresh_length == m->length;
  for (uint32_t i = from; i <= to; i++)
    std::atomic_ref<uint8_t>(m->flags[i])
        .store(fresh ? t.fresh[i] : uint8_t(set), std::memory_order_relaxed);
}

}  // namespace

int read_flags_query(const char* file, const char* label, const char* flag) {
  if (!file || !label || !*file) return 0;
  const int set = flag ? (str_is_true(flag) ? 1 : 0) : -1;
  QueryTarget target{};
  copy_name(target.name, last_component(file));
  struct Release {
    QueryTarget* t;
    ~Release() { mem_free(t->fresh); }
  } release{&target};
  if (str_after_prefix_fold(label, "NULL")) {
    // The whole map; its text is read only to clear it.
    if (!find_loaded(target.name, nullptr, &target, set == 0) && set == 0)
      find_in_file(file, nullptr, &target, true);
    std::lock_guard<std::mutex> lock(g_read_flags_mutex);
    ReadFlagMap* m = find_locked(target.name);
    if (!m) return 0;
    if (set >= 0 && m->length) store_range(m, 0, m->length - 1, set, target);
    return 1;
  }
  if (!find_loaded(target.name, label, &target, set == 0) || !target.found) {
    if (!find_in_file(file, label, &target, set == 0)) return 0;
  }
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  ReadFlagMap* m = find_locked(target.name);
  if (!m || m->length == 0 || target.from > target.to || target.from >= m->length) return 0;
  const uint32_t to = target.to < m->length ? target.to : m->length - 1;
  int all = 1;
  for (uint32_t i = target.from; i <= to && all; i++)
    if (std::atomic_ref<uint8_t>(m->flags[i]).load(std::memory_order_relaxed) == 0) all = 0;
  if (set >= 0) store_range(m, target.from, to, set, target);
  return all;
}

int read_flags_build(ScriptFile* file) {
  if (!file || !file->data) return 0;
  char* text = reinterpret_cast<char*>(file->data);
  const uint32_t length = file->size;
  const char* name = last_component(file->path);
  int ok = 1;
  {
    std::lock_guard<std::mutex> lock(g_read_flags_mutex);
    g_generation.fetch_add(1, std::memory_order_release);
    ReadFlagMap* m = find_locked(name);
    if (!m || m->length != length) {
      uint8_t* flags = fresh_flags(text, length);
      if (!flags) {
        ok = 0;
      } else if (m) {
        g_retired_flags.push_back(m->flags);
        m->flags = flags;
        m->length = length;
      } else {
        ReadFlagMap added{};
        added.length = length;
        added.flags = flags;
        copy_name(added.name, name);
        g_read_flags.push_back(added);
      }
    }
  }
  // The scans' 0x10 bytes become line breaks. A text block leaves one on each of its lines:
  // 16 bytes are compared at once and each one found is written, with no call per find.
  uint8_t* end = file->data + length;
  uint8_t* p = file->data;
#if defined(__SSE2__)
  const __m128i mark = _mm_set1_epi8(0x10);
  for (; end - p >= 16; p += 16) {
    unsigned bits = unsigned(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mark)));
    for (; bits; bits &= bits - 1) p[__builtin_ctz(bits)] = '\n';
  }
#endif
  for (; p < end; p++)
    if (*p == 0x10) *p = '\n';
  return ok;
}

namespace {
// A line not read before ends a skip that is not absolute, then is marked; out of line, as
// the other paths of a mark make no call.
__attribute__((noinline)) int end_skip_and_mark(uint8_t* flag) {
  mode_set_skip(0);
  std::atomic_ref<uint8_t>(*flag).store(1, std::memory_order_relaxed);
  return 1;
}

// Marks the position read through the thread's cache, which is the file's.
inline int mark_cached(const MarkCache& cache, uint32_t position) {
  if (!cache.flags) return 0;
  if (position >= cache.length) return 1;
  std::atomic_ref<uint8_t> flag(cache.flags[position]);
  if (flag.load(std::memory_order_relaxed) == 0 && g_skip_mode.load() &&
      !g_system.skip_absolute.load() && g_state.load() == STATE_RUNNING)
    return end_skip_and_mark(&cache.flags[position]);
  flag.store(1, std::memory_order_relaxed);
  return 1;
}

// Looks the file's map up again under the lock, then marks. Kept out of line: the mark of
// every line break takes the cached path and then saves no registers for the lookup.
__attribute__((noinline)) int mark_after_lookup(ScriptFile* file, uint32_t position) {
  MarkCache& cache = t_mark_cache;
  {
    std::lock_guard<std::mutex> lock(g_read_flags_mutex);
    ReadFlagMap* m = find_locked(last_component(file->path));
    const bool fits = m && m->length == file->size;
    cache = {file, file->data, file->size, g_generation.load(std::memory_order_relaxed),
             fits ? m->flags : nullptr, fits ? m->length : 0};
  }
  return mark_cached(cache, position);
}
}  // namespace

int read_flags_mark(ScriptFile* file, uint32_t position) {
  if (!file) return 0;
  const MarkCache& cache = t_mark_cache;
  if (cache.file != file || cache.data != file->data || cache.size != file->size ||
      cache.generation != g_generation.load(std::memory_order_acquire))
    return mark_after_lookup(file, position);
  return mark_cached(cache, position);
}

int read_flags_mark_range(const char* path, uint32_t from, uint32_t to) {
  if (!path) return 0;
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  ReadFlagMap* m = find_locked(last_component(path));
  if (!m) return 0;
  if (m->length == 0) return 1;
  if (to >= m->length) to = m->length - 1;
  for (uint32_t i = from; i <= to; i++) store_flag(m->flags, i);
  return 1;
}

uint8_t* read_flags_serialize(uint32_t* size) {
  if (!size) return nullptr;
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  uint64_t total = 4;
  for (const ReadFlagMap& m : g_read_flags) total += 4 + READ_FLAGS_NAME_SIZE + uint64_t(m.length);
  if (total > UINT32_MAX - 128) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(size_t(total)));
  if (!block) return nullptr;
  uint8_t* at = block;
  put32(at, uint32_t(g_read_flags.size()));
  at += 4;
  for (const ReadFlagMap& m : g_read_flags) {
    put32(at, m.length);
    std::memcpy(at + 4, m.name, READ_FLAGS_NAME_SIZE);
    at += 4 + READ_FLAGS_NAME_SIZE;
    for (uint32_t i = 0; i < m.length; i++)
      at[i] = std::atomic_ref<uint8_t>(m.flags[i]).load(std::memory_order_relaxed);
    at += m.length;
  }
  *size = uint32_t(total);
  return block;
}

int read_flags_parse(const uint8_t* block, uint32_t size) {
  std::vector<ReadFlagMap> maps;
  auto refuse = [&maps] {
    for (ReadFlagMap& m : maps) mem_free(m.flags);
    std::lock_guard<std::mutex> lock(g_read_flags_mutex);
    free_all_locked();
    return 0;
  };
  if (!block || size < 4) return refuse();
  const uint32_t count = get32(block);
  uint64_t at = 4;
  // Each map takes at least its header: a count the block cannot hold is refused up front.
  if (uint64_t(count) * (4 + READ_FLAGS_NAME_SIZE) > uint64_t(size) - at) return refuse();
  for (uint32_t k = 0; k < count; k++) {
    if (uint64_t(size) - at < 4 + READ_FLAGS_NAME_SIZE) return refuse();
    ReadFlagMap m{};
    m.length = get32(block + at);
    const uint8_t* name = block + at + 4;
    if (!std::memchr(name, 0, READ_FLAGS_NAME_SIZE)) return refuse();
    std::memcpy(m.name, name, READ_FLAGS_NAME_SIZE);
    at += 4 + READ_FLAGS_NAME_SIZE;
    if (uint64_t(size) - at < m.length) return refuse();
    m.flags = static_cast<uint8_t*>(mem_alloc(m.length ? m.length : 1));
    if (!m.flags) return refuse();
    std::memcpy(m.flags, block + at, m.length);
    at += m.length;
    maps.push_back(m);
  }
  if (at != size) return refuse();
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  free_all_locked();
  g_read_flags = std::move(maps);
  return 1;
}

int read_flags_save() {
  if (!g_saving_enabled.load()) return 1;
  save_dirs_ensure(0);
  char path[FILE_PATH_SIZE];
  if (!cqst_path(path)) return 0;
  uint32_t size = 0;
  uint8_t* block = read_flags_serialize(&size);
  const int ok = block && file_write_packed(path, nullptr, block, size);
  mem_free(block);
  return ok;
}

int read_flags_load() {
  if (!g_saving_enabled.load()) return 1;
  {
    std::lock_guard<std::mutex> lock(g_read_flags_mutex);
    free_all_locked();
  }
  char path[FILE_PATH_SIZE];
  if (!cqst_path(path)) return 0;
  FileHandle handle;
  if (!file_open(&handle, path)) return 0;
  int ok = handle.load(&handle) && read_flags_parse(handle.data, handle.size);
  handle.release(&handle);
  return ok;
}

int read_flags_free() {
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  free_all_locked();
  return 1;
}

const uint8_t* read_flags_lookup(const char* name, uint32_t* length) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(g_read_flags_mutex);
  ReadFlagMap* m = find_locked(name);
  if (!m) return nullptr;
  if (length) *length = m->length;
  return m->flags;
}
