// The variable store: one table allocated once, a name index per part, a leaf lock around
// every find-or-create and every copy of a value, and the readers and writers of the
// variable blocks.
#include "script/var.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/wndproc.h"
#include "platform/codepage.h"
#include "scene/tween.h"
#include "script/command.h"
#include "script/expr.h"
#include "script/save.h"
#include "script/read_flags.h"
#include "script/sysvar.h"

// This table is allocated lazily by var_table and then shared by both parts.
VariableTable* g_variable_table = nullptr;

namespace {

// One part of the table: its records, its capacity, the run of records in use and the index
// from name to record (keys point into the records' names, which never move).
struct VarPart {
  // This points into the shared table, so the records never move.
  Variable* records;
  int capacity;
  // Records 0..used-1 are in use and form one run; new records are always appended at used.
  int used;
  // The keys are string_views of the records' own name fields, so clearing a record's name
  // requires the index to be cleared or rebuilt as well.
  std::unordered_map<std::string_view, Variable*> index;
};

// The store's leaf lock: nothing is called and nothing is waited for while it is held.
std::mutex g_var_mutex;
// Part 0 holds the # (persistent) names and part 1 the $ (scene) names. The same numbering is used
// by serialize, check and load.
VarPart g_parts[2];
// This lock guards only the lazy allocation in var_table.
std::mutex g_table_mutex;

// A name is its sigil and at least one more byte.
VarPart* part_of(const char* name) {
  // Example: "#" alone and "x1" both give nullptr, while "#a" maps to part 0.
  if (!name || !name[0] || !name[1]) return nullptr;
  if (name[0] == '#') return &g_parts[0];
  if (name[0] == '$') return &g_parts[1];
  return nullptr;
}

void clear_record(Variable* v) {
  v->type = 0;
  v->in_use = 0;
  v->name_hash = 0;
  v->key_hash = 0;
  v->number = 0.0;
  std::memset(v->name, 0, sizeof v->name);
  std::memset(v->text, 0, sizeof v->text);
  std::memset(v->key, 0, sizeof v->key);
}

// Clears every record of a part in use; the lock is held.
void clear_part_locked(VarPart* part) {
  // Only the run in use is cleared. The index goes as well, because its keys point at the names
  // just zeroed.
  for (int i = 0; i < part->used; i++) clear_record(&part->records[i]);
  part->used = 0;
  part->index.clear();
}

// The name with its subscripts resolved, cut to 127 bytes.
void resolve_name(const char* name, char* out) {
  // The copy is cut on a character boundary. The scan below steps whole characters, so a trail
  // byte that equals '[' is not taken as a subscript.
  str_copy_chars(out, VAR_NAME_SIZE, name);
  for (const char* p = out; *p; p += cp_char_len(p)) {
    if (*p == '[') {
      // Subscripts are resolved in place on the whole copy, once, at the first '['.
      expr_resolve_subscripts(out);
      break;
    }
  }
}

Variable* find_locked(VarPart* part, const char* name) {
  auto it = part->index.find(std::string_view(name));
  return it == part->index.end() ? nullptr : it->second;
}

// Takes the first free record of the part for name; the lock is held.
Variable* create_locked(VarPart* part, const char* name, int type) {
  // Records are never freed one at a time, so a full part refuses every create until it is
  // cleared.
  if (part->used >= part->capacity) return nullptr;
  Variable* v = &part->records[part->used];
  clear_record(v);
  v->in_use = 1;
  v->type = uint8_t(type);
  v->name_hash = str_byte_sum(name);
  str_copy_chars(v->name, sizeof v->name, name);
  part->used++;
  // If the name is already indexed, emplace leaves the existing entry in place.
  part->index.emplace(std::string_view(v->name), v);
  return v;
}

bool has_slash(const char* name) {
  for (const char* p = name; *p; p += cp_char_len(p))
    if (*p == '/') return true;
  return false;
}

// The first lookup is done under the lock. The lock is then dropped, because creating the array
// may recurse into this function, and std::mutex is not recursive.
Variable* get_or_create_resolved(VarPart* part, const char* resolved) {
  {
    std::lock_guard<std::mutex> lock(g_var_mutex);
    if (Variable* v = find_locked(part, resolved)) return v;
  }
  int type = 0;
  if (has_slash(resolved)) {
    // A member takes the type of its array variable, which is made first.
    char base[VAR_NAME_SIZE];
    size_t n = 0;
    while (resolved[n] && resolved[n] != '/') n += cp_char_len(resolved + n);
    std::memcpy(base, resolved, n);
    base[n] = '\0';
    Variable* array = get_or_create_resolved(part, base);
    if (array) type = var_type(array);
  }
  std::lock_guard<std::mutex> lock(g_var_mutex);
  // The name is checked again, because another thread may have created it while the lock was
  // released.
  if (Variable* v = find_locked(part, resolved)) return v;
  return create_locked(part, resolved, type);
}

void install_parts(VariableTable* table) {
  g_parts[0].records = table->persistent;
  g_parts[0].capacity = VAR_PERSISTENT_COUNT;
  g_parts[1].records = table->scene;
  g_parts[1].capacity = VAR_SCENE_COUNT;
}

// --- variable blocks ---

const char MAGIC_PERSISTENT[4] = {'Q', 'V', 'S', 'G'};
const char MAGIC_SCENE[4] = {'Q', 'V', 'S', 'L'};

// Block integers are stored little-endian. get_u32 reads them back in the same order.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Length of the NUL-terminated field at offset within the record, or -1 when no NUL ends it
// inside the record.
int field_length(const uint8_t* record, uint32_t offset) {
  // Example: a field at offset 7 whose first byte is a NUL has length 0. A field with no NUL
  // before the end of the record gives -1.
  if (offset >= VAR_RECORD_SIZE) return -1;
  const void* nul = std::memchr(record + offset, 0, VAR_RECORD_SIZE - offset);
  return nul ? int(static_cast<const uint8_t*>(nul) - (record + offset)) : -1;
}

// The fields of one record of a block; null pointers until parsed.
struct RecordView {
  // The pointers point into the block itself, so a caller must copy them before the block is
  // freed.
  uint8_t type;
  const char* name;
  double number;
  const char* text;
  const char* key;
};

bool parse_record(const uint8_t* r, char sigil, RecordView* out) {
  // The type byte must be 0, 1 or 2, and the name must be non-empty and start with the part's
  // sigil.
  if (r[0] > 2) return false;
  int n = field_length(r, 1);
  if (n < 1 || char(r[1]) != sigil) return false;
  // The layout is type, name, NUL, 3 pad bytes, an 8-byte double, text, NUL, 3 pad bytes, key,
  // NUL. Example: for name "$a" (n=2), the double is at 7 and the text at 15.
  uint32_t pos = 1 + uint32_t(n) + 1 + 3;
  if (pos + 8 > VAR_RECORD_SIZE) return false;
  double number;
  std::memcpy(&number, r + pos, 8);
  pos += 8;
  int t = field_length(r, pos);
  if (t < 0) return false;
  uint32_t text_at = pos;
  pos += uint32_t(t) + 1 + 3;
  int k = field_length(r, pos);
  if (k < 0) return false;
  out->type = r[0];
  out->name = reinterpret_cast<const char*>(r + 1);
  out->number = number;
  out->text = reinterpret_cast<const char*>(r + text_at);
  out->key = reinterpret_cast<const char*>(r + pos);
  return true;
}

uint8_t* serialize(int which, const char* magic, uint32_t* size) {
  if (!var_table()) return nullptr;
  VarPart* part = &g_parts[which];
  // The store lock is held for the whole copy, so the block is one consistent snapshot of the
  // part.
  std::lock_guard<std::mutex> lock(g_var_mutex);
  const uint32_t count = uint32_t(part->used);
  const uint32_t total = VAR_BLOCK_HEADER_SIZE + VAR_RECORD_SIZE * count;
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(total));
  if (!block) return nullptr;
  std::memcpy(block, magic, 4);
  put_u32(block + 4, BLOCK_SIGNATURE);
  put_u32(block + 8, total);
  put_u32(block + 12, count);
  for (uint32_t i = 0; i < count; i++) {
    const Variable* v = &part->records[i];
    uint8_t* r = block + VAR_BLOCK_HEADER_SIZE + VAR_RECORD_SIZE * i;
    size_t n = strnlen(v->name, VAR_NAME_SIZE - 1);
    size_t k = strnlen(v->key, VAR_KEY_SIZE - 1);
    // The text gives way first, on a character boundary, so all three fields fit.
    char text[VAR_TEXT_SIZE];
    // The name and the key are written whole. The text is cut so that the three fields fit
    // together: a longer name or key leaves less room for the text.
    str_copy_chars(text, VAR_RECORD_FIELDS_MAX - n - k + 1, v->text);
    size_t t = std::strlen(text);
    uint32_t pos = 0;
    r[pos++] = v->type;
    std::memcpy(r + pos, v->name, n);
    // The +1 skips the NUL and the +3 the padding, matching the offsets that parse_record reads.
    pos += uint32_t(n) + 1 + 3;
    std::memcpy(r + pos, &v->number, 8);
    pos += 8;
    std::memcpy(r + pos, text, t);
    pos += uint32_t(t) + 1 + 3;
    std::memcpy(r + pos, v->key, k);
  }
  // size is optional; a null pointer is ignored.
  if (size) *size = total;
  return block;
}

// Checks a whole block (header, sizes, every record) without touching the table; the
// count of its records, or -1 when it is refused.
int64_t check(int which, const char* magic, const uint8_t* block, uint32_t size,
              std::string* where = nullptr) {
  // where is set to the header first, so every early refusal reports the header.
  if (where) *where = "its header";
  if (!block || size < VAR_BLOCK_HEADER_SIZE) return -1;
  if (std::memcmp(block, magic, 4) != 0 || get_u32(block + 4) != BLOCK_SIGNATURE) return -1;
  const uint32_t total = get_u32(block + 8);
  const uint32_t count = get_u32(block + 12);
  // Limiting the count to the part's capacity means load can never write past the records.
  if (count > uint32_t(which ? VAR_SCENE_COUNT : VAR_PERSISTENT_COUNT)) return -1;
  // The size in the header must equal both the real size and the size implied by the record count.
  if (total != size || total != VAR_BLOCK_HEADER_SIZE + VAR_RECORD_SIZE * count) return -1;
  const char sigil = which ? '$' : '#';
  RecordView view;
  for (uint32_t i = 0; i < count; i++) {
    if (parse_record(block + VAR_BLOCK_HEADER_SIZE + VAR_RECORD_SIZE * i, sigil, &view)) continue;
    if (where) *where = "variable record " + std::to_string(i + 1);
    return -1;
  }
  return count;
}

int load(int which, const char* magic, const uint8_t* block, uint32_t size) {
  // The whole block is checked before anything is cleared, so a refused block leaves the part
  // unchanged.
  const int64_t checked = check(which, magic, block, size);
  if (checked < 0) return 0;
  const uint32_t count = uint32_t(checked);
  VarPart* part = &g_parts[which];
  const char sigil = which ? '$' : '#';
  RecordView view;
  if (!var_table()) return 0;
  std::vector<std::string> system_names;
  {
    std::lock_guard<std::mutex> lock(g_var_mutex);
    clear_part_locked(part);
    for (uint32_t i = 0; i < count; i++) {
      // The result is not tested, because check has already parsed every record successfully.
      parse_record(block + VAR_BLOCK_HEADER_SIZE + VAR_RECORD_SIZE * i, sigil, &view);
      char name[VAR_NAME_SIZE];
      str_copy_chars(name, sizeof name, view.name);
      Variable* v = &part->records[part->used];
      clear_record(v);
      v->in_use = 1;
      v->type = view.type;
      v->number = view.number;
      std::memcpy(v->name, name, sizeof name);
      str_copy_chars(v->text, sizeof v->text, view.text);
      str_copy_chars(v->key, sizeof v->key, view.key);
      v->name_hash = str_byte_sum(v->name);
      v->key_hash = str_byte_sum(v->key);
      part->used++;
      // If the block holds the same name twice, emplace keeps the first record in the index.
      part->index.emplace(std::string_view(v->name), v);
      // System names are only collected here. Applying them takes the store lock again, which is
      // not recursive, so that happens after this scope ends.
      if (var_is_system_name(v->name)) system_names.emplace_back(v->name);
    }
  }
  // The system variables among them take effect again; the lock is not held here.
  for (const std::string& name : system_names) sysvar_apply_loaded(name.c_str());
  return 1;
}

// --- the displayed-text mirror ---

// Room for the last two-byte append at 119 bytes and for the 128-byte read.
char g_last_text[132];
// This is the length of the text in g_last_text. last_text_append keeps it below 122.
size_t g_last_text_length = 0;
// This lock is separate from the store lock. last_text_append releases it before writing the
// variable.
std::mutex g_last_text_mutex;

// Only ASCII A-Z in the text is folded to lowercase, so tail must be given in lowercase.
bool ends_with_nocase(const char* text, size_t n, const char* tail) {
  size_t t = std::strlen(tail);
  if (n < t) return false;
  for (size_t i = 0; i < t; i++) {
    char c = text[n - t + i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != tail[i]) return false;
  }
  return true;
}

// --- the stores of the settings and of the dispatcher ---

int settings_get_number(const char* name, double* value) {
  // A missing variable returns 0 and leaves *value unchanged.
  Variable* v = var_find(name);
  if (!v) return 0;
  if (value) *value = var_number(v);
  return 1;
}

int settings_get_text(const char* name, char* buffer, size_t size) {
  Variable* v = var_find(name);
  if (!v) return 0;
  var_copy_text(v, buffer, size);
  return 1;
}

int settings_set_number(const char* name, double value) {
  Variable* v = var_get_or_create(name);
  if (!v) return 0;
  var_set_number(v, value);
  event_pulse(g_var_changed);
  return 1;
}

// The window procedures' input variables: created when missing and set, without a signal
// (the handlers signal where they mean to).
void wndproc_set_var(const char* name, double value) {
  if (Variable* v = var_get_or_create(name)) var_set_number(v, value);
}

int settings_set_text(const char* name, const char* text) {
  Variable* v = var_get_or_create(name);
  if (!v) return 0;
  var_set_string(v, text);
  event_pulse(g_var_changed);
  return 1;
}

// A variable the tweens name in a relative target: its number, and its text when it holds
// one (copied per thread: the tween reads it at once).
int tween_var_value(const char* name, double* number, const char** text) {
  Variable* v = var_find(name);
  if (!v) return 0;
  // The returned text pointer stays valid until the same thread calls this function again.
  thread_local VarValue value;
  var_read(v, &value);
  *number = value.number;
  *text = value.type == VAR_STRING ? value.text : nullptr;
  return 1;
}

int script_var_text(const char* name, char* buffer, size_t size) {
  Variable* v = var_find(name);
  if (!v || !size) return 0;
  VarValue value;
  {
    // A number's text is refreshed in the variable itself, under the same lock as the
    // read: a later comparison of that text sees the value's digits.
    std::lock_guard<std::mutex> lock(g_var_mutex);
    // A number's text is rewritten only when it differs. Example: 3.7 is truncated and gives "3".
    if (v->type == VAR_NUMBER) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%d", trunc_to_int(v->number));
      if (std::strcmp(v->text, digits) != 0) std::memcpy(v->text, digits, std::strlen(digits) + 1);
    }
    value.type = v->type;
    value.number = v->number;
    std::memcpy(value.text, v->text, std::strlen(v->text) + 1);
  }
  // An untyped variable with empty text is shown as the digits of its number.
  if (value.type == VAR_UNTYPED && !value.text[0])
    std::snprintf(buffer, size, "%d", trunc_to_int(value.number));
  else
    str_copy_chars(buffer, size, value.text);
  return 1;
}

int script_var_set_string(const char* name, const char* text) {
  Variable* v = var_get_or_create(name);
  if (!v) return 0;
  var_set_string(v, text);
  return 1;
}

int script_var_set_number(const char* name, double value, const char* text) {
  Variable* v = var_get_or_create(name);
  if (!v) return 0;
  var_write(v, VAR_NUMBER, &value, text);
  return 1;
}

int script_var_set_number_keep_text(const char* name, double value) {
  Variable* v = var_get_or_create(name);
  if (!v) return 0;
  // An untyped variable becomes a number. A typed one keeps its type (-1), and its text is left
  // untouched.
  var_write(v, var_type(v) == VAR_UNTYPED ? VAR_NUMBER : -1, &value, nullptr);
  return 1;
}

}  // namespace

VariableTable* var_table() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // If the allocation fails, nullptr is returned and the next call tries again.
  if (!g_variable_table) {
    g_variable_table = static_cast<VariableTable*>(mem_alloc(sizeof(VariableTable)));
    if (g_variable_table) install_parts(g_variable_table);
  }
  return g_variable_table;
}

int var_is_system_name(const char* name) {
  // This requires the underscore after SYSTEM, which apply does not check.
  return name && (name[0] == '$' || name[0] == '#') && std::strncmp(name + 1, "SYSTEM_", 7) == 0;
}

// Subscripts are not resolved, so the name must match the stored record exactly.
Variable* var_find_stored(const char* name) {
  VarPart* part = part_of(name);
  if (!part || !var_table()) return nullptr;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return find_locked(part, name);
}

Variable* var_get_or_create(const char* name) {
  VarPart* part = part_of(name);
  if (!part || !var_table()) return nullptr;
  char resolved[VAR_NAME_SIZE];
  resolve_name(name, resolved);
  return get_or_create_resolved(part, resolved);
}

Variable* var_find(const char* name) {
  VarPart* part = part_of(name);
  if (!part || !var_table()) return nullptr;
  char resolved[VAR_NAME_SIZE];
  resolve_name(name, resolved);
  // A member name is created if missing, not only found, so looking up an array member always
  // gives a record while the part has room.
  if (has_slash(resolved)) return get_or_create_resolved(part, resolved);
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return find_locked(part, resolved);
}

// Only direct members "name/x" are counted, and only those that hold a type, a number or a text.
// With none, the result is 1 if the base name exists, else 0.
int var_count_members(const char* name) {
  VarPart* part = part_of(name);
  if (!part || !var_table()) return 0;
  char resolved[VAR_NAME_SIZE];
  resolve_name(name, resolved);
  size_t n = std::strlen(resolved);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(g_var_mutex);
    for (int i = 0; i < part->used; i++) {
      const Variable* v = &part->records[i];
      // Example: "$a/1"=5, an empty "$a/2" and "$a/1/1"=3 count as 1.
      if (std::strncmp(v->name, resolved, n) != 0 || v->name[n] != '/') continue;
      if (has_slash(v->name + n + 1)) continue;
      if (v->type != 0 || v->number != 0.0 || v->text[0]) count++;
    }
    if (count == 0) return find_locked(part, resolved) ? 1 : 0;
  }
  return count;
}

Variable* var_find_by_key(const char* name, const char* key) {
  VarPart* part = part_of(name);
  if (!part || !key || !var_table()) return nullptr;
  uint32_t hash = str_byte_sum(key);
  size_t n = std::strlen(name);
  std::lock_guard<std::mutex> lock(g_var_mutex);
  for (int i = 0; i < part->used; i++) {
    Variable* v = &part->records[i];
    // The key must match exactly, while the name only has to be a prefix. The first match in
    // record order is returned.
    if (v->key_hash == hash && std::strcmp(v->key, key) == 0 &&
        std::strncmp(v->name, name, n) == 0)
      return v;
  }
  return nullptr;
}

int var_read(const Variable* v, VarValue* out) {
  if (!v || !out) return 0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  out->type = v->type;
  out->number = v->number;
  std::memcpy(out->text, v->text, std::strlen(v->text) + 1);
  return 1;
}

int var_type(const Variable* v) {
  if (!v) return 0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return v->type;
}

double var_number(const Variable* v) {
  if (!v) return 0.0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return v->number;
}

// A null variable still leaves an empty, terminated buffer.
size_t var_copy_text(const Variable* v, char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  if (!v) {
    buffer[0] = '\0';
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return str_copy_chars(buffer, size, v->text);
}

int var_text_empty(const Variable* v) {
  if (!v) return 1;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  return v->text[0] == '\0';
}

void var_write(Variable* v, int type, const double* number, const char* text) {
  if (!v) return;
  char cut[VAR_TEXT_SIZE];
  if (text) str_copy_chars(cut, sizeof cut, text);  // the source may be the record's own text
  std::lock_guard<std::mutex> lock(g_var_mutex);
  // A negative type, a null number or a null text each leave that part of the variable unchanged.
  if (type >= 0) v->type = uint8_t(type);
  if (number) v->number = *number;
  if (text) std::memcpy(v->text, cut, std::strlen(cut) + 1);
}

void var_append_text(Variable* v, const char* text) {
  if (!v || !text) return;
  char tail[VAR_TEXT_SIZE];
  // The text to append is copied before the lock is taken. The append is then cut on a character
  // boundary to the room left in the record.
  str_copy_chars(tail, sizeof tail, text);
  std::lock_guard<std::mutex> lock(g_var_mutex);
  size_t n = std::strlen(v->text);
  str_copy_chars(v->text + n, sizeof v->text - n, tail);
}

// This returns the value from before the addition. Only an untyped variable becomes a number; a
// string variable keeps its type.
double var_add_number(Variable* v, double delta) {
  if (!v) return 0.0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  double old = v->number;
  v->number = old + delta;
  if (v->type == VAR_UNTYPED) v->type = VAR_NUMBER;
  return old;
}

void var_set_key(Variable* v, const char* key) {
  if (!v) return;
  char cut[VAR_KEY_SIZE];
  // The key is cut to VAR_KEY_SIZE before it is hashed, so the stored hash matches the stored key.
  str_copy_chars(cut, sizeof cut, key);
  uint32_t hash = str_byte_sum(cut);
  std::lock_guard<std::mutex> lock(g_var_mutex);
  std::memcpy(v->key, cut, sizeof cut);
  v->key_hash = hash;
}

int vars_clear_records(Variable* first, int n) {
  if (!first || n <= 0 || !var_table()) return 0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  for (int i = 0; i < n; i++) clear_record(&first[i]);
  // Rebuild the runs and indexes of the parts: records in use stay one run from the first.
  for (VarPart& part : g_parts) {
    part.index.clear();
    int used = 0;
    // The new run ends at the first record not in use. Records after that point are cleared in the
    // next loop, even if they were in use. Example: used 5 and record 2 cleared leaves a run of 2
    // and clears records 3 and 4.
    while (used < part.capacity && part.records[used].in_use) {
      part.index.emplace(std::string_view(part.records[used].name), &part.records[used]);
      used++;
    }
    for (int i = used; i < part.used; i++) clear_record(&part.records[i]);
    part.used = used;
  }
  return 1;
}

int vars_clear_persistent() {
  if (!var_table()) return 0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  clear_part_locked(&g_parts[0]);
  return 1;
}

int vars_clear_scene() {
  if (!var_table()) return 0;
  std::lock_guard<std::mutex> lock(g_var_mutex);
  clear_part_locked(&g_parts[1]);
  return 1;
}

uint8_t* vars_serialize_persistent(uint32_t* size) { return serialize(0, MAGIC_PERSISTENT, size); }
uint8_t* vars_serialize_scene(uint32_t* size) { return serialize(1, MAGIC_SCENE, size); }
int vars_load_persistent(const uint8_t* block, uint32_t size) {
  return load(0, MAGIC_PERSISTENT, block, size);
}
int vars_load_scene(const uint8_t* block, uint32_t size) { return load(1, MAGIC_SCENE, block, size); }
int vars_check_scene(const uint8_t* block, uint32_t size, std::string* where) {
  return check(1, MAGIC_SCENE, block, size, where) >= 0 ? 1 : 0;
}

namespace {

bool common_file_path(char* out) {
  // This returns false when the save folder is empty or the path was cut short.
  int n = std::snprintf(out, FILE_PATH_SIZE, "%s/common/val.qvf", g_settings.save_folder);
  return g_settings.save_folder[0] && n > 0 && n < FILE_PATH_SIZE;
}

}  // namespace

int vars_init() {
  // The persistent part is emptied first, so a missing or refused common file starts from no
  // stored variables.
  if (!var_table() || !vars_clear_persistent()) return 0;
  char path[FILE_PATH_SIZE];
  if (g_saving_enabled.load() && common_file_path(path)) {
    FileHandle handle;
    if (file_open(&handle, path)) {
      if (handle.load(&handle)) vars_load_persistent(handle.data, handle.size);
      handle.release(&handle);
    }
  }
  // Binding runs after the load, so stored settings win over the engine's defaults.
  system_vars_bind();
  return 1;
}

int vars_save_common() {
  // With saving disabled, nothing is written and the call counts as success.
  if (!g_saving_enabled.load()) return 1;
  save_dirs_ensure(0);
  char path[FILE_PATH_SIZE];
  if (!common_file_path(path)) return 0;
  uint32_t size = 0;
  uint8_t* block = vars_serialize_persistent(&size);
  const int ok = block && file_write_packed(path, nullptr, block, size);
  mem_free(block);
  if (!ok) return 0;
  // The read flags belong to the common files: a failed write fails the save.
  return read_flags_save() ? 1 : 0;
}

int last_text_append(uint32_t code) {
  // While the system script runs, the mirror and $SYSTEM_last_text are left unchanged.
  if (g_state.load() == STATE_SYSTEM_SCRIPT) return 0;
  char copy[129];
  {
    std::lock_guard<std::mutex> lock(g_last_text_mutex);
    if (code == 0) {
      g_last_text_length = 0;
    } else if (g_last_text_length < 120) {
      char* at = g_last_text + g_last_text_length;
      // These four codes are written as two bytes taken from bits 16-23 and 0-7. Other codes from
      // 0x100 to 0xFFFF are written high byte first. Anything else is written as its low byte.
      if (code == 0x210021 || code == 0x21003F || code == 0x3F0021 || code == 0x3F003F) {
        at[0] = char(code >> 16);
        at[1] = char(code);
        g_last_text_length += 2;
      } else if (code >= 0x100 && code < 0x10000) {
        at[0] = char(code >> 8);
        at[1] = char(code);
        g_last_text_length += 2;
      } else {
        at[0] = char(code);
        g_last_text_length += 1;
      }
    }
    g_last_text[g_last_text_length] = '\0';
    std::memcpy(copy, g_last_text, 128);
    copy[128] = '\0';
  }
  // The variable is written after the mirror lock is released, so the store lock is never taken
  // while this one is held.
  if (Variable* v = var_get_or_create("$SYSTEM_last_text")) var_set_string(v, copy);
  return 1;
}

int gallery_flag_set(const char* path) {
  if (!path) return 0;
  size_t n = std::strlen(path);
  if (n <= 5) return 0;
  // A known image extension is stripped regardless of case. The base name is what follows the last
  // slash or backslash.
  if (ends_with_nocase(path, n, ".jpg") || ends_with_nocase(path, n, ".png") ||
      ends_with_nocase(path, n, ".bmp"))
    n -= 4;
  const char* base = path;
  for (const char* p = path; p < path + n && *p; p += cp_char_len(p))
    if (*p == '/' || *p == '\\') base = p + 1;
  size_t base_length = size_t(path + n - base);
  // The prefix test is case-sensitive. Example: "image/bg-01.jpg" sets "#bg-01" to 1, while
  // "EV01.png" sets nothing. The function returns 1 either way.
  if (base_length >= 2 && (std::strncmp(base, "ev", 2) == 0 || std::strncmp(base, "bg", 2) == 0)) {
    char whole[FILE_PATH_SIZE + 2] = "#";
    size_t k = base_length < FILE_PATH_SIZE ? base_length : FILE_PATH_SIZE;
    std::memcpy(whole + 1, base, k);
    whole[k + 1] = '\0';
    char name[VAR_NAME_SIZE];
    str_copy_chars(name, sizeof name, whole);
    // The name is written directly: the evaluator would read bg-01 as a subtraction.
    if (Variable* v = var_get_or_create(name)) var_set_number(v, 1.0);
  }
  return 1;
}

void vars_install() {
  // Each hook points at a function in this file. From then on, the settings, the dispatcher, the
  // window procedures and the tweens reach the store only through these hooks.
  g_settings_vars.init = vars_init;
  g_settings_vars.get_number = settings_get_number;
  g_settings_vars.get_text = settings_get_text;
  g_settings_vars.set_number = settings_set_number;
  g_settings_vars.set_text = settings_set_text;
  g_script_vars.text = script_var_text;
  g_script_vars.set_string = script_var_set_string;
  g_script_vars.set_number = script_var_set_number;
  g_script_vars.set_number_keep_text = script_var_set_number_keep_text;
  g_wndproc_hooks.set_var = wndproc_set_var;
  g_tween_hooks.var_value = tween_var_value;
}

namespace {
// The store stands behind the settings and the dispatcher from the start of the process.
[[maybe_unused]] const bool g_vars_installed = (vars_install(), true);
}  // namespace
