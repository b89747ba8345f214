// system/System.ini: the one INI lookup every reader uses, and the Settings block that holds
// the sections read at every (re)start, with the setters scripts change it through.
#pragma once
#include <cstddef>

enum IniValueType : int {
  INI_STRING = 1,  // the value copied as text, shorter than the buffer
  INI_INT = 2,     // atoi of the value into a 4-byte int
};

// Looks `key` up in `[section]` of the NUL-terminated INI text. Returns 1 when the key was
// found with a non-empty value that fits; the output is cleared to `size` bytes first in
// every case but a null or empty text.
int ini_get_value(const char* text, const char* section, const char* key, void* out, int size,
                  int type);

constexpr int SETTINGS_PATH_SIZE = 260;

struct Settings {
  char start_script[SETTINGS_PATH_SIZE];
  char current_path[SETTINGS_PATH_SIZE];
  char save_folder[SETTINGS_PATH_SIZE];
  char script_menu[SETTINGS_PATH_SIZE];
  char script_save[SETTINGS_PATH_SIZE];
  char script_load[SETTINGS_PATH_SIZE];
  char script_config[SETTINGS_PATH_SIZE];
  char script_return[SETTINGS_PATH_SIZE];
  char script_close[SETTINGS_PATH_SIZE];
  char script_reset[SETTINGS_PATH_SIZE];
  char key_scripts[26][SETTINGS_PATH_SIZE];  // letter keys A to Z
  char product_brand[256];
  char product_name[512];
  char product_version[256];
  char font_face[256];
  int font_size;
  int font_inline;   // 0xRRGGBB
  int font_outline;  // 0xRRGGBB
  int font_shadow;
  int font_weight;
  int voice_on, se_on, bgm_on;
  int voice_volume, se_volume, bgm_volume;  // per mille
  int pan_voice, pan_se, pan_bgm;
  int frequency_voice, frequency_se, frequency_bgm;
  int voice_enable_another;
  char all_name[512];
  char voice_enable_list[512];
};

extern Settings g_settings;

// The variable store the settings read and write (the persistent #SYSTEM_ variables). The
// variable module installs it; while a function is null the store counts as empty and
// writes go nowhere.
struct SettingsVarStore {
  int (*init)();  // vars_init: 1, or 0 when the store cannot be set up
  // 1 when the variable exists, with its number or its text (cut to the buffer).
  int (*get_number)(const char* name, double* value);
  int (*get_text)(const char* name, char* buffer, size_t size);
  // Create the variable when missing, store the value and signal g_var_changed.
  int (*set_number)(const char* name, double value);
  int (*set_text)(const char* name, const char* text);
};
extern SettingsVarStore g_settings_vars;

// Makes sure the save folder exists with its common and images folders (slot 0); the save
// slots fill it when they start. Empty: no folder is made.
extern int (*g_settings_save_dirs)(int slot);

// Reads system/System.ini into the block (every (re)start, before the main window exists).
// Returns 1, or 0 when the variable store cannot be set up.
int settings_load();

// Reads a System.ini text into a cleared record the way settings_load fills g_settings, but
// with no side effects: no folder is made (the save folder is the one chosen before that),
// the variable store is neither read nor written (it counts as empty), and script names are
// kept whether or not their files exist. *saving (when given) receives the `enable` value and
// is left alone when the key is absent. 0 only for a null record.
int settings_parse(const char* ini, Settings* out, int* saving);

// The section readers settings_load runs, over the whole INI text (null or empty when there
// is no file: every key takes its default).
int settings_read_product(const char* ini);
int settings_read_save(const char* ini);
int settings_read_script(const char* ini);
int settings_read_font(const char* ini);
int settings_read_sound(const char* ini);
int settings_read_voice(const char* ini);

int settings_set_font(const char* face, int size, int inline_colour, int outline_colour,
                      int weight, int shadow);
// 0 for a null path or one of 260 bytes or more.
int settings_set_current_path(const char* path);
// Each clears its field and copies a non-empty text, cut to 259 bytes.
int settings_set_script_menu(const char* text);
int settings_set_script_save(const char* text);
int settings_set_script_load(const char* text);
int settings_set_script_config(const char* text);
int settings_set_script_return(const char* text);
int settings_set_script_close(const char* text);
int settings_set_script_reset(const char* text);
// Binds script text to a letter key (lower case folded); 0 for a letter outside A..Z. A null
// text only clears the slot.
int settings_set_key_script(int letter, const char* text);
// The slot of a letter A..Z (lower case folded), else null.
char* settings_key_script(int letter);
// Whether a speaker's voice plays: named in all_name -> named in voice_enable_list too;
// otherwise voice_enable_another.
int settings_voice_enabled(const char* speaker);
