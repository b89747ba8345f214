// The script-state block ("QVSS"). Positions inside a text are offsets from the start of
// their block (0: none); ids stand for the addresses of contexts and blocks. The reader
// trusts nothing: every size is checked in 64 bits, every text against its field, every
// offset against its block and every id against the records read.
#include "script/script_state.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "script/read_flags.h"
#include "script/script.h"
#include "script/script_private.h"

namespace {

constexpr char MAGIC[4] = {'Q', 'V', 'S', 'S'};
constexpr uint32_t HEADER_SIZE = 16;
constexpr int CONTEXT_WORDS = 7;

// The growing block.
struct Writer {
  std::vector<uint8_t> out;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void bytes(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
  }
  // The text within its field (up to the NUL or the field's end) and four zero bytes.
  void str(const char* text, size_t field) {
    bytes(text, strnlen(text, field));
    out.insert(out.end(), 4, 0);
  }
};

// A bounded reader: every read past the end fails and leaves ok false for good.
struct Reader {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
  bool ok = true;
  uint32_t u32() {
    if (!ok || size - at < 4) {
      ok = false;
      return 0;
    }
    const uint8_t* p = data + at;
    at += 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  int32_t i32() { return int32_t(u32()); }
  const uint8_t* take(uint64_t n) {
    if (!ok || size - at < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = data + at;
    at += n;
    return p;
  }
  // A string of at most field - 1 bytes followed by its four zero bytes, copied into out
  // (field bytes, NUL-padded).
  bool str(char* out, size_t field) {
    if (!ok) return false;
    uint64_t left = size - at;
    uint64_t limit = std::min<uint64_t>(left, field);
    const void* nul = std::memchr(data + at, 0, size_t(limit));
    if (!nul) return ok = false;
    size_t n = size_t(static_cast<const uint8_t*>(nul) - (data + at));
    if (left - n < 4 || std::memcmp(data + at + n, "\0\0\0\0", 4) != 0) return ok = false;
    std::memset(out, 0, field);
    std::memcpy(out, data + at, n);
    at += n + 4;
    return true;
  }
};

// A place past the block's end is saved as its end: a statement that closes the block (a
// call whose name runs into the closing brace, an inline code block's last statement before
// its brace) leaves the cursor beyond it, and the block ends there all the same.
uint32_t offset_of(const ScriptBlock* b, const char* p) {
  if (!p || !b->start || p < b->start) return 0;
  if (b->end && b->end >= b->start && p > b->end) p = b->end;
  return uint32_t(p - b->start);
}

ScriptBlock* next_in_list(ScriptContext* ctx, ScriptBlock* b) {
  if (!b) return ctx->first_block.in_use ? &ctx->first_block : nullptr;
  return b->list_next;
}

void write_block(Writer& w, const ScriptBlock* b) {
  w.str(b->name_space, SCRIPT_NAME_SPACE_SIZE);
  w.u32(b->id);
  w.i32(b->in_use);
  w.i32(b->state.load());
  w.i32(b->delete_objects);
  w.i32(b->spare_word);
  w.i32(b->kind);
  w.i32(b->mode);
  // The thread handle has no meaning in another run: only whether there was one.
  w.i32(b->thread != HANDLE_NONE && b->thread != 0 ? -1 : 0);
  for (int i = 0; i < SCRIPT_PARAM_COUNT; i++) {
    const char* value = b->param_values ? b->param_values[i] : "";
    if (value[0]) {
      w.u32(1);
      w.str(value, SCRIPT_PARAM_VALUE_SIZE);
    } else {
      w.u32(0);
    }
  }
  // The place its thread last published: a process may be in mid-statement.
  ScriptBlockPlace place;
  script_block_place(b, &place);
  w.u32(offset_of(b, place.statement_start));
  for (char* const* stack : {place.while_cond, place.while_end, place.select_pos, place.select_end})
    for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) w.u32(offset_of(b, stack[i]));
  w.u32(place.while_depth);
  w.u32(place.select_depth);
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) w.u32(place.select_done[i]);
  for (int i = 0; i < SCRIPT_COMMAND_TEXTS; i++) {
    const char* text = b->command_texts ? b->command_texts[i] : "";
    size_t n = strnlen(text, SCRIPT_COMMAND_TEXT_SIZE - 1);
    if (n == 0) {
      w.u32(0);
    } else {
      w.u32(uint32_t(n + 1));
      w.bytes(text, n);
      w.out.push_back(0);
    }
  }
  w.u32(b->next ? b->next->id : 0);
  w.u32(b->return_to ? b->return_to->id : 0);
}

void write_context(Writer& w, ScriptContext* ctx) {
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    const ScriptFile& f = ctx->files[i];
    if (!f.data) {
      w.u32(0);
      continue;
    }
    w.u32(ctx->load_times[i] ? ctx->load_times[i] : 1);
    w.str(f.path, FILE_PATH_SIZE);
    w.u32(f.size);
    w.bytes(f.data, f.size);
  }
  w.u32(ctx->id);
  w.i32(ctx->unique_id);
  w.i32(ctx->in_use);
  w.i32(ctx->running.load());
  w.u32(ctx->current ? ctx->current->id : 0);
  w.u32(ctx->callee ? ctx->callee->id : 0);
  w.u32(ctx->caller ? ctx->caller->id : 0);
  for (ScriptBlock* b = next_in_list(ctx, nullptr); b; b = b->list_next) write_block(w, b);
}

// ---------------------------------------------------------------------------------------
// Reading

struct SavedIds {
  ScriptContext* ctx;
  uint32_t current, callee, caller;
  std::vector<std::pair<ScriptBlock*, std::pair<uint32_t, uint32_t>>> links;  // next, return-to
};

bool valid_state(int s) {
  switch (s) {
    case BLOCK_ENDED: case BLOCK_RUNNING: case BLOCK_WAITING_CALL: case BLOCK_PROCESS_STARTING:
    case BLOCK_PROCESS_PARKED: case BLOCK_RESTART_REQUEST: case BLOCK_RUN_REQUEST:
    case BLOCK_PAUSED: case BLOCK_RESUME_REQUEST: case BLOCK_PROCESS_FINISHED:
      return true;
    default:
      return false;
  }
}

bool valid_kind(int k) {
  return k == BLOCK_CHAPTER || k == BLOCK_SCENE || k == BLOCK_CUT || k == BLOCK_FUNCTION ||
         k == BLOCK_ANONYMOUS;
}

bool flag(int v) { return v == 0 || v == 1; }

// Names the record a read has come to, for the refusal of a load: the last one named is
// the one that did not hold.
void name_record(std::string* where, const std::string& record) {
  if (where) *where = record;
}
std::string context_name(uint32_t index) { return "context " + std::to_string(index + 1); }

// A position from its offset: 0 gives none (or the block start where `zero_is_start`); an
// offset outside the block is refused, except a statement start (`zero_is_start`) past the
// end, which is the end (a slot written before the writer put such a place at the end).
bool position(const ScriptBlock* b, uint32_t off, bool zero_is_start, char** out) {
  if (off == 0) {
    *out = zero_is_start ? b->start : nullptr;
    return true;
  }
  if (!b->start || !b->end || b->end < b->start) return false;
  const uint64_t last = uint64_t(b->end - b->start);
  if (off > last && !zero_is_start) return false;
  *out = b->start + (off > last ? last : off);
  return true;
}

bool read_block(Reader& r, ScriptBlock* b, SavedIds& ids) {
  char name_space[SCRIPT_NAME_SPACE_SIZE];
  if (!r.str(name_space, sizeof name_space)) return false;
  uint32_t id = r.u32();
  int in_use = r.i32(), state = r.i32(), delete_objects = r.i32(), spare = r.i32();
  int kind = r.i32(), mode = r.i32(), thread = r.i32();
  if (!r.ok || id == 0 || !flag(in_use) || !valid_state(state) || !flag(delete_objects) ||
      !valid_kind(kind) || (mode != BLOCK_MODE_MAIN && mode != BLOCK_MODE_PROCESS) ||
      (thread != 0 && thread != 1 && thread != -1))
    return false;
  char params[SCRIPT_PARAM_COUNT][SCRIPT_PARAM_VALUE_SIZE] = {};
  for (int i = 0; i < SCRIPT_PARAM_COUNT; i++) {
    uint32_t present = r.u32();
    if (present > 1) return false;
    if (present && !r.str(params[i], SCRIPT_PARAM_VALUE_SIZE)) return false;
  }
  char* statement = nullptr;
  if (!position(b, r.u32(), true, &statement)) return false;
  char* stacks[4][SCRIPT_STACK_DEPTH];
  for (auto& stack : stacks)
    for (char*& p : stack)
      if (!position(b, r.u32(), false, &p)) return false;
  uint32_t while_depth = r.u32(), select_depth = r.u32();
  uint8_t done[SCRIPT_STACK_DEPTH];
  for (uint8_t& d : done) {
    uint32_t v = r.u32();
    if (v > 1) return false;
    d = uint8_t(v);
  }
  if (!r.ok || while_depth > SCRIPT_STACK_DEPTH || select_depth > SCRIPT_STACK_DEPTH) return false;
  const uint8_t* texts[SCRIPT_COMMAND_TEXTS];
  uint32_t lengths[SCRIPT_COMMAND_TEXTS];
  bool any_text = false;
  for (int i = 0; i < SCRIPT_COMMAND_TEXTS; i++) {
    lengths[i] = r.u32();
    if (lengths[i] > SCRIPT_COMMAND_TEXT_SIZE) return false;
    texts[i] = r.take(lengths[i]);
    if (!r.ok || (lengths[i] && texts[i][lengths[i] - 1] != 0)) return false;
    any_text |= lengths[i] > 1;
  }
  uint32_t next = r.u32(), return_to = r.u32();
  if (!r.ok) return false;
  if (any_text && !script_block_command_texts(b)) return false;
  bool any_param = false;
  for (const auto& value : params) any_param |= value[0] != 0;
  if ((any_param || b->param_values) && !script_block_param_values(b)) return false;

  std::memcpy(b->name_space, name_space, sizeof name_space);
  b->id = id;
  b->in_use = in_use;
  b->state.store(state);
  b->delete_objects = delete_objects;
  b->spare_word = spare;
  b->kind = kind;
  b->mode = mode;
  b->thread = HANDLE_NONE;
  if (b->param_values) std::memcpy(b->param_values, params, sizeof params);
  b->statement_start = statement;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    b->while_cond[i] = stacks[0][i];
    b->while_end[i] = stacks[1][i];
    b->select_pos[i] = stacks[2][i];
    b->select_end[i] = stacks[3][i];
    b->select_done[i] = done[i];
  }
  b->while_depth = uint8_t(while_depth);
  b->select_depth = uint8_t(select_depth);
  b->place_valid = 0;
  for (int i = 0; any_text && i < SCRIPT_COMMAND_TEXTS; i++) {
    std::memset(b->command_texts[i], 0, SCRIPT_COMMAND_TEXT_SIZE);
    if (lengths[i]) std::memcpy(b->command_texts[i], texts[i], lengths[i]);
  }
  b->saved_id = int(id);
  b->saved_next = int(next);
  b->saved_return_to = int(return_to);
  ids.links.push_back({b, {next, return_to}});
  return true;
}

struct SlotRecord {
  uint32_t time;
  int index;
  char path[FILE_PATH_SIZE];
  const uint8_t* text;
  uint32_t size;
};

bool read_context(Reader& r, ScriptContext* ctx, SavedIds& ids, uint32_t index,
                  std::string* where) {
  std::vector<SlotRecord> slots;
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    name_record(where, context_name(index) + ", file slot " + std::to_string(i + 1));
    uint32_t time = r.u32();
    if (!r.ok) return false;
    if (time == 0) continue;
    SlotRecord s{};
    s.time = time;
    s.index = i;
    if (!r.str(s.path, sizeof s.path)) return false;
    s.size = r.u32();
    s.text = r.take(s.size);
    if (!r.ok || s.size > UINT32_MAX - 128) return false;
    slots.push_back(s);
  }
  // Loaded in the order they were first loaded, so the blocks come back in the saved order.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const SlotRecord& a, const SlotRecord& b) { return a.time < b.time; });
  for (const SlotRecord& s : slots) {
    name_record(where, context_name(index) + ", file slot " + std::to_string(s.index + 1) +
                           " ('" + s.path + "')");
    ScriptFile file;
    if (!file_open(&file, s.path)) return false;
    file.data = static_cast<uint8_t*>(mem_alloc(size_t(s.size) + 64));
    if (!file.data) {
      file.release(&file);
      return false;
    }
    std::memcpy(file.data, s.text, s.size);
    file.size = s.size;
    int slot = script_slot_load(&file, ctx);
    if (file.release) file.release(&file);
    if (slot < 0) return false;
  }
  name_record(where, context_name(index) + "'s own record");
  uint32_t words[CONTEXT_WORDS];
  for (uint32_t& w : words) w = r.u32();
  if (!r.ok || words[0] == 0 || !flag(int(words[2])) || !flag(int(words[3]))) return false;
  ctx->id = words[0];
  ctx->saved_address = int(words[0]);
  ctx->saved_unique_id = int(words[1]);
  ctx->in_use = 1;
  ctx->running.store(int(words[3]));
  ids.ctx = ctx;
  ids.current = words[4];
  ids.callee = words[5];
  ids.caller = words[6];
  ctx->saved_current = int(words[4]);
  ctx->saved_callee = int(words[5]);
  ctx->saved_caller = int(words[6]);
  int block = 0;
  for (ScriptBlock* b = next_in_list(ctx, nullptr); b; b = b->list_next) {
    name_record(where, context_name(index) + ", block " + std::to_string(++block));
    if (!read_block(r, b, ids)) return false;
  }
  return true;
}

ScriptBlock* block_in(ScriptContext* ctx, uint32_t id) {
  for (ScriptBlock* b = next_in_list(ctx, nullptr); b; b = b->list_next)
    if (b->id == id) return b;
  return nullptr;
}

// Links the read records by their saved ids; a nonzero id that names nothing, or an id used
// twice, is refused. The highest id read goes to *highest.
bool relink(std::vector<SavedIds>& all, uint32_t* highest, std::string* where) {
  name_record(where, "its record ids (one is used twice)");
  std::vector<uint32_t> seen;
  for (SavedIds& s : all) {
    seen.push_back(s.ctx->id);
    for (auto& l : s.links) seen.push_back(l.first->id);
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
  *highest = seen.empty() ? 0 : seen.back();
  auto context = [&all](uint32_t id, ScriptContext** out) {
    *out = nullptr;
    if (id == 0) return true;
    for (SavedIds& s : all)
      if (s.ctx->id == id) *out = s.ctx;
    return *out != nullptr;
  };
  for (size_t index = 0; index < all.size(); index++) {
    SavedIds& s = all[index];
    name_record(where, context_name(uint32_t(index)) + "'s own record (its links)");
    ScriptBlock* current = s.current ? block_in(s.ctx, s.current) : nullptr;
    ScriptContext *callee = nullptr, *caller = nullptr;
    if ((s.current && !current) || !context(s.callee, &callee) || !context(s.caller, &caller))
      return false;
    int block = 0;
    for (auto& l : s.links) {
      name_record(where, context_name(uint32_t(index)) + ", block " + std::to_string(++block) +
                             " (its links)");
      ScriptBlock* next = l.second.first ? block_in(s.ctx, l.second.first) : nullptr;
      ScriptBlock* back = l.second.second ? block_in(s.ctx, l.second.second) : nullptr;
      if ((l.second.first && !next) || (l.second.second && !back)) return false;
      ScriptChainGuard guard;
      l.first->next = next;
      l.first->return_to = back;
    }
    ScriptChainGuard guard;
    s.ctx->current = current;
    s.ctx->callee = callee;
    s.ctx->caller = caller;
  }
  return true;
}

// A context of the scratch chain: linked behind `after`, never reachable from a root.
ScriptContext* scratch_alloc(ScriptContext* after) {
  void* memory = mem_alloc(sizeof(ScriptContext));
  if (!memory) return nullptr;
  ScriptContext* ctx = new (memory) ScriptContext();
  script_context_reset(ctx);
  ctx->in_use = 1;
  if (after) {
    ScriptChainGuard guard;
    after->next = ctx;
    ctx->prev = after;
  }
  return ctx;
}

// Reads the block into contexts from `alloc`; their ids and links are set. Contexts made
// are left in `made` for the caller to keep or free.
template <typename Alloc>
bool read_state(const uint8_t* block, uint32_t size, Alloc alloc, std::vector<ScriptContext*>& made,
                int* running_index, uint32_t* highest, std::string* where) {
  name_record(where, "its header");
  if (!block || size < HEADER_SIZE) return false;
  Reader r{block, size};
  const uint8_t* magic = r.take(4);
  uint32_t signature = r.u32(), total = r.u32(), count = r.u32();
  if (!r.ok || std::memcmp(magic, MAGIC, 4) != 0 || signature != SCRIPT_STATE_SIGNATURE ||
      total != size || count == 0)
    return false;
  // Each context takes at least its slot words and its context record.
  if (uint64_t(count) * (SCRIPT_SLOT_COUNT + CONTEXT_WORDS) * 4 > uint64_t(size) - HEADER_SIZE)
    return false;
  std::vector<SavedIds> all;
  *running_index = -1;
  for (uint32_t i = 0; i < count; i++) {
    ScriptContext* ctx = alloc(made.empty() ? nullptr : made.back());
    if (!ctx) return false;
    made.push_back(ctx);
    all.push_back(SavedIds{});
    if (!read_context(r, ctx, all.back(), i, where)) return false;
    if (*running_index < 0 && ctx->running.load()) *running_index = int(i);
  }
  name_record(where, "the bytes after its last context");
  if (r.at != size || !relink(all, highest, where)) return false;
  name_record(where, "its contexts (none was running)");
  return *running_index >= 0;
}

void free_scratch(std::vector<ScriptContext*>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) script_context_free(*it);
  made.clear();
}

}  // namespace

uint8_t* script_state_serialize(uint32_t* size) {
  if (!size) return nullptr;
  Writer w;
  w.bytes(MAGIC, 4);
  w.u32(SCRIPT_STATE_SIGNATURE);
  w.u32(0);
  w.u32(0);
  uint32_t count = 0;
  {
    // The game's chain, also while a system script runs.
    ScriptChainGuard guard;
    for (ScriptContext* ctx = &g_script_roots[0]; ctx; ctx = ctx->next) {
      if (!ctx->in_use) continue;
      write_context(w, ctx);
      count++;
    }
  }
  if (w.out.size() > UINT32_MAX - 128) return nullptr;
  const uint32_t total = uint32_t(w.out.size());
  for (int i = 0; i < 4; i++) {
    w.out[8 + size_t(i)] = uint8_t(total >> (8 * i));
    w.out[12 + size_t(i)] = uint8_t(count >> (8 * i));
  }
  if (!read_flags_save()) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(mem_alloc(total));
  if (!out) return nullptr;
  std::memcpy(out, w.out.data(), total);
  *size = total;
  return out;
}

int script_state_check(const uint8_t* block, uint32_t size, std::vector<int>* unique_ids,
                       std::string* where) {
  std::vector<ScriptContext*> made;
  int running = -1;
  script_scan_without_read_flags(1);
  // Contexts of the scratch chain: the first one stands alone, the others follow it.
  uint32_t highest = 0;
  bool ok = read_state(block, size, scratch_alloc, made, &running, &highest, where);
  script_scan_without_read_flags(0);
  if (unique_ids) {
    unique_ids->clear();
    for (ScriptContext* ctx : made) unique_ids->push_back(ctx->saved_unique_id);
  }
  free_scratch(made);
  return ok && running >= 0 ? 1 : 0;
}

int script_state_restore(const uint8_t* block, uint32_t size, std::string* where) {
  g_settings.current_path[0] = '\0';
  std::vector<ScriptContext*> made;
  int running = -1;
  auto alloc = [](ScriptContext* after) {
    return script_context_alloc(after ? after : script_current_root());
  };
  uint32_t highest = 0;
  bool ok = read_state(block, size, alloc, made, &running, &highest, where) && running >= 0;
  if (ok) script_ids_raise_past(highest);
  name_record(where, "its contexts (their ids could not be given again)");
  for (size_t i = 0; ok && i < made.size(); i++) ok = script_new_id(made[i]) != 0;
  // Included files stay loaded when the scene that included them ends.
  for (size_t i = 0; ok && i < made.size(); i++) script_mark_includes(made[i]);
  if (ok) {
    name_record(where, context_name(uint32_t(running)) + " (its script thread could not start)");
    ScriptContext* root = &g_script_roots[0];
    Handle thread = script_thread_create(0, script_thread_proc, made[size_t(running)]);
    root->thread = thread;
    ok = thread != HANDLE_NONE;
  }
  if (!ok) {
    script_stop_all();
    return 0;
  }
  return 1;
}

int script_slot_load(ScriptFile* file, ScriptContext* ctx) {
  if (!file || !ctx || !file->data) return -1;
  int slot = script_slot_find_by_name(ctx, file->path);
  if (slot >= 0) return slot;
  slot = script_slot_find_free(ctx);
  if (slot < 0) return -1;
  ScriptFile* f = &ctx->files[slot];
  *f = *file;
  std::memset(static_cast<void*>(file), 0, sizeof *file);
  // Later than every text of the context, so the next save keeps this order.
  uint32_t latest = 0;
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++)
    if (i != slot && ctx->files[i].data && ctx->load_times[i] > latest) latest = ctx->load_times[i];
  uint32_t now = clock_ms();
  ctx->load_times[slot] = now > latest ? now : latest + 1;
  if (ctx->load_times[slot] == 0) ctx->load_times[slot] = 1;
  // A file whose scan failed stayed bound in its slot, without the blocks that scan had
  // made: the running game held it so and saved it so, and so it comes back.
  ScriptBlock* mark = script_private::last_block(ctx);
  if (!script_scan_definitions(ctx, slot, reinterpret_cast<char*>(f->data)))
    script_private::blocks_free_after(ctx, mark);
  return slot;
}
