// The script loader: paths, slots and includes, and the scanners that register a file's
// definitions, blocks, skip tables and message lines.
#include "script/script.h"
#include "script/script_private.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/cursor.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/read_flags.h"

using namespace script_private;

namespace script_private {

thread_local const uint8_t* t_lead = nullptr;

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

}  // namespace script_private

namespace {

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

constexpr int MAX_NESTING = 16;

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

// Whether the text at p starts with `word`, as strncmp would say over the word's length:
// the walk stops at the first byte that differs, so it never reads past the text's NUL.
template <size_t N>
inline bool starts_with(const char* p, const char (&word)[N]) {
  for (size_t i = 0; i + 1 < N; i++)
    if (p[i] != word[i]) return false;
  return true;
}

// The definition keyword at p: its kind and length, 0 for none. The keyword must be
// followed by white space.
int definition_keyword(const char* p, int* length) {
  int kind = 0, n = 0;
  switch (*p) {
    case 'c':
      if (starts_with(p, "chapter")) kind = BLOCK_CHAPTER, n = 7;
      else if (starts_with(p, "cut")) kind = BLOCK_CUT, n = 3;
      break;
    case 's':
      if (starts_with(p, "scene")) kind = BLOCK_SCENE, n = 5;
      break;
    case 'f':
      if (starts_with(p, "function")) kind = BLOCK_FUNCTION, n = 8;
      break;
    default:
      return 0;
  }
  if (!kind || !space_len(p + n)) return 0;
  *length = n;
  return kind;
}

// Whether the character before p (p > file start) is white space. Bytes below 0x40 never
// trail a double-byte character; a full-width blank is only taken when the walk says so.
bool space_before(const char* p, const char* file_start, bool previous_was_wide_blank) {
  if (p <= file_start) return false;
  char c = p[-1];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return previous_was_wide_blank;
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
  // Runs are a byte or two per line: stores, not a call.
  while ((n = space_len(p)) != 0) {
    p[0] = 0x10;
    if (n == 2) p[1] = 0x10;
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
  block->file_slot = slot;
  std::snprintf(block->name, sizeof block->name, "%u", block->id);
  block->start = block->body = block->cursor = block->statement_start = start;
  block->end = close - 1;
  block->name_space[0] = '\0';
  script_block_made(block, BLOCK_ANONYMOUS);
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
  // The lines of one text block share its name: cut to whole characters once, here, and
  // copied from here to each line (not from the line before, whose bytes may still be on
  // their way to memory).
  char name[sizeof lines->pre_name];
  size_t name_length = 0;
  const char* name_from = nullptr;
  for (size_t i = 0; i < count; i++) {
    const LineDraft& d = t_lines[first + i];
    PreTextLine* line = &lines[i];
    line->block_number = nested + d.ordinal;
    if (!i || d.pre_name != name_from) {
      name_length = copy_chars(name, sizeof name, d.pre_name, d.pre_name_end, lead);
      name_from = d.pre_name;
    }
    std::memcpy(line->pre_name, name, name_length + 1);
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
      if (!label && starts_with(p, "begin:") && space_len(p + 6)) label = p + 6;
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
  script_block_made(block, kind);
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

}  // namespace

namespace script_private {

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

}  // namespace script_private
