// Script variables: the fixed table of '#' (persistent) and '$' (scene) variables, their
// lookups and member paths, the two variable files (common/val.qvf and a slot's val.qvf),
// the displayed-text mirror and the gallery flags.
//
// Records never move, so a Variable pointer stays valid for the life of the process. A
// record's name and hashes are fixed once it is in use; its type, number, text and key are
// read and written only through the functions below, which copy under the store's leaf
// lock (a writer on another thread never leaves torn text behind).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "graphics/decode.h"  // BLOCK_SIGNATURE

constexpr int VAR_NAME_SIZE = 128;
constexpr int VAR_TEXT_SIZE = 1024;
constexpr int VAR_KEY_SIZE = 128;
constexpr int VAR_PERSISTENT_COUNT = 8192;
constexpr int VAR_SCENE_COUNT = 10240;
constexpr uint32_t VAR_RECORD_SIZE = 1024;
constexpr uint32_t VAR_BLOCK_HEADER_SIZE = 16;
// Name, text and key of one file record hold at most this many bytes together.
constexpr uint32_t VAR_RECORD_FIELDS_MAX = 1003;

enum VariableType : int {
  VAR_UNTYPED = 0,
  VAR_STRING = 1,
  VAR_NUMBER = 2,
};

struct Variable {
  uint8_t type;
  int in_use;
  uint32_t name_hash;  // str_byte_sum of the name
  uint32_t key_hash;   // str_byte_sum of the key
  double number;
  char name[VAR_NAME_SIZE];
  char text[VAR_TEXT_SIZE];
  char key[VAR_KEY_SIZE];
};

struct VariableTable {
  Variable persistent[VAR_PERSISTENT_COUNT];
  Variable scene[VAR_SCENE_COUNT];
};

extern VariableTable* g_variable_table;

// A copy of a variable's value taken in one piece.
struct VarValue {
  int type;
  double number;
  char text[VAR_TEXT_SIZE];
};

// The table, allocated and zeroed on first use; null when the heap is exhausted.
VariableTable* var_table();

// Finds or creates; null for a name without '#' or '$' or when its part is full.
Variable* var_get_or_create(const char* name);
// Finds without creating; a member name ('/' after resolving subscripts) is created.
Variable* var_find(const char* name);
// Set members of name (the built-in Count): 1 for a plain existing variable, else 0.
int var_count_members(const char* name);
// The first member of name whose associative key is key.
Variable* var_find_by_key(const char* name, const char* key);

// Copies out under the lock.
int var_read(const Variable* v, VarValue* out);
int var_type(const Variable* v);
double var_number(const Variable* v);
// Copies the text cut to whole characters within size - 1 bytes; returns its length.
size_t var_copy_text(const Variable* v, char* buffer, size_t size);
int var_text_empty(const Variable* v);

// Writes in one step under the lock: type (-1 keeps it), number (null keeps it), text (null
// keeps it; cut to 1,023 bytes on a character boundary).
void var_write(Variable* v, int type, const double* number, const char* text);
inline void var_set_string(Variable* v, const char* text) { var_write(v, VAR_STRING, nullptr, text); }
inline void var_set_number(Variable* v, double value) { var_write(v, VAR_NUMBER, &value, ""); }
// Appends to the text, cut on a character boundary within 1,023 bytes.
void var_append_text(Variable* v, const char* text);
// Adds delta to the number in one step (a type-0 variable becomes a number); the old value.
double var_add_number(Variable* v, double delta);
// Sets the associative key (cut to 127 bytes) and its hash.
void var_set_key(Variable* v, const char* key);

// 1 when the text at name starts a $SYSTEM_ or #SYSTEM_ name.
int var_is_system_name(const char* name);
// The variable stored under exactly this name, or null: no subscript is evaluated and nothing
// is created (for names already resolved, such as a record's own).
Variable* var_find_stored(const char* name);

int vars_init();
int vars_clear_persistent();
int vars_clear_scene();
// Clears n records from first (all fields zero, not in use).
int vars_clear_records(Variable* first, int n);

// The block of a part: a mem_alloc block of 16 + 1,024 x count bytes (its size in *size),
// or null.
uint8_t* vars_serialize_persistent(uint32_t* size);
uint8_t* vars_serialize_scene(uint32_t* size);
// Loads a block of size bytes into its part. Everything is checked first; a block that
// fails any check is refused (0) and the variables keep their values.
int vars_load_persistent(const uint8_t* block, uint32_t size);
int vars_load_scene(const uint8_t* block, uint32_t size);
// The checks of vars_load_scene alone: 1 when the block would load; nothing changes. A
// refused block names what did not hold in `where` ("its header", "variable record 4").
int vars_check_scene(const uint8_t* block, uint32_t size, std::string* where = nullptr);

// Writes common/val.qvf and the read flags; 1 also when saving is disabled.
int vars_save_common();

// Mirror of the displayed text in $SYSTEM_last_text; 0 in the system script state.
int last_text_append(uint32_t code);
// Sets #<base name> to 1 for the "ev" and "bg" images; 1 when the name was handled.
int gallery_flag_set(const char* path);

// Installs the store behind the settings and the statement dispatcher.
void vars_install();
