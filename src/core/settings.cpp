/*
 * Reads the System.ini text into the Settings record one section at a time, each value found by
 * ini_get_value. settings_load opens the file and clears the record unless the previous state was
 * STATE_RUNNING. It then reads product and save, calls the variable store's init, and reads
 * script, font, sound and voice, so the save path is written to the store before init runs. The
 * sound and voice readers keep values already in g_settings_vars and write defaults for missing
 * ones. settings_parse runs the same readers on a caller's record with an empty store, and the
 * setters change g_settings afterwards.
 */
#include "core/settings.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/system.h"
#include "core/text.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/folders.h"

Settings g_settings;
SettingsVarStore g_settings_vars;
// Called with 0 by ensure_save_folders; while it is null, the save folders count as not made.
int (*g_settings_save_dirs)(int slot) = nullptr;

namespace {

// Section names of System.ini (Shift-JIS).
const char SECTION_PRODUCT[] = "\x83\x76\x83\x8D\x83\x5F\x83\x4E\x83\x67";  // プロダクト
const char SECTION_SAVE[] = "\x83\x5A\x81\x5B\x83\x75";                      // セーブ
const char SECTION_SCRIPT[] = "\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67";   // スクリプト
const char SECTION_FONT[] = "\x83\x74\x83\x48\x83\x93\x83\x67";             // フォント
const char SECTION_SOUND[] = "\x83\x54\x83\x45\x83\x93\x83\x68";            // サウンド
const char SECTION_VOICE[] = "\x83\x7B\x83\x43\x83\x58";                    // ボイス
// ＭＳ Ｐゴシック
const char DEFAULT_FONT_FACE[] = "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E";
const char DEFAULT_SAVE_FOLDER[] = ".\\save";

// Longer values are cut to this many bytes, and the cut may fall inside a double-byte character.
constexpr size_t INI_VALUE_LIMIT = 511;

// Length of the blank at p: space, tab, CR, LF (1) or the full-width blank (2); else 0.
size_t blank_length(const char* p) {
  if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') return 1;
  if (uint8_t(p[0]) == 0x81 && uint8_t(p[1]) == 0x40) return 2;
  return 0;
}

// A line break followed by '[' (the next section): CR LF '[' or LF '['.
bool at_section_end(const char* p) {
  // The tests short-circuit, so no byte past a terminator is read; a '[' that opens the text with
  // no break before it is not caught here.
  return (p[0] == '\r' && p[1] == '\n' && p[2] == '[') || (p[0] == '\n' && p[1] == '[');
}

// From a ';' to the end of its line.
const char* skip_comment(const char* p) {
  while (*p && *p != '\r' && *p != '\n') p += cp_char_len(p);
  // Stops on the line break rather than past it, so the caller's next step can still see the break
  // and test it with at_section_end.
  return p;
}

// Copies text into a field of `size` bytes, cut to size - 1.
void copy_cut(char* field, size_t size, const char* text) {
  size_t length = std::strlen(text);
  // size must be at least 1: a 600-byte text into a 512-byte field keeps 511 bytes and the
  // terminator.
  if (length >= size) length = size - 1;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

// Multibyte-aware substring test: matches start only on whole characters.
bool contains(const char* text, const char* part) {
  size_t length = std::strlen(part);
  if (!length) return true;
  // Stepping by whole characters means a match never starts on the trail byte of a double-byte
  // character.
  for (const char* p = text; *p; p += cp_char_len(p)) {
    if (std::strncmp(p, part, length) == 0) return true;
  }
  return false;
}

// --- the variable store ---
// A store whose functions are null counts as empty, and writes to it go nowhere.

int var_number(const SettingsVarStore* store, const char* name, double* value) {
  // A null getter returns 0, which the readers treat as "not stored" and so fall back to a
  // default.
  return store->get_number ? store->get_number(name, value) : 0;
}

int var_text(const SettingsVarStore* store, const char* name, char* buffer, size_t size) {
  return store->get_text ? store->get_text(name, buffer, size) : 0;
}

void var_set_number(const SettingsVarStore* store, const char* name, double value) {
  if (store->set_number) store->set_number(name, value);
}

void var_set_text(const SettingsVarStore* store, const char* name, const char* text) {
  if (store->set_text) store->set_text(name, text);
}

// --- the save folder ---

// A product string may name one folder: no separators, no drive colon, no "..".
bool product_string_safe(const char* text) {
  if (!*text || std::strstr(text, "..")) return false;
  for (const char* p = text; *p; p += cp_char_len(p)) {
    // Separators are tested only on single-byte characters, so a trail byte of a double-byte
    // character does not reject the string.
    if (cp_char_len(p) == 1 && (*p == '/' || *p == '\\' || *p == ':')) return false;
  }
  return true;
}

// "%s\%s\%s\%s" of a user folder (UTF-8) and the three product strings, when it fits and
// the folder's name can be written in the game's code page.
bool build_product_folder(const Settings* settings, const std::string& folder, char* out) {
  std::string base, back;
  // The round trip back to UTF-8 must give the same folder, so a user folder with characters the
  // code page cannot hold is refused.
  if (!utf8_to_cp(folder.data(), folder.size(), base) ||
      !cp_to_utf8(base.data(), base.size(), back) || back != folder)
    return false;
  std::string joined = base + "\\" + settings->product_brand + "\\" + settings->product_name +
                       "\\" + settings->product_version;
  // out must hold SETTINGS_PATH_SIZE bytes; a joined path of that length or more is refused, so
  // the copy with its terminator fits.
  if (joined.size() >= SETTINGS_PATH_SIZE) return false;
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return true;
}

bool product_strings_safe(const Settings* settings) {
  return product_string_safe(settings->product_brand) &&
         product_string_safe(settings->product_name) &&
         product_string_safe(settings->product_version);
}

// The save folder with its common and images folders, through the save slots' hook.
bool ensure_save_folders() { return g_settings_save_dirs && g_settings_save_dirs(0); }

struct ScriptKey {
  const char* key;
  char* field;
};

}  // namespace

int ini_get_value(const char* text, const char* section, const char* key, void* out, int size,
                  int type) {
  // On empty text, out is left as it was, not zeroed; read_voice depends on this.
  if (!text || !*text) return 0;
  if (out && size > 0) std::memset(out, 0, size_t(size));
  if (!section || !key || !*key || !out || size <= 0) return 0;

  char header[520];
  size_t section_length = std::strlen(section);
  // Keeps '[', the name and ']' inside header; no terminator is needed because only header_length
  // bytes are compared.
  if (section_length + 3 > sizeof header) return 0;
  header[0] = '[';
  std::memcpy(header + 1, section, section_length);
  header[section_length + 1] = ']';
  size_t header_length = section_length + 2;
  size_t key_length = std::strlen(key);

  // The header, anywhere outside a comment.
  const char* p = text;
  // (The first byte is tested before the whole comparison: most positions fail there.)
  while (*p && (*p != '[' || std::strncmp(p, header, header_length) != 0)) {
    // A header inside a ';' comment is skipped, so "; [Save]" is never taken for the section.
    p = *p == ';' ? skip_comment(p) : p + cp_char_len(p);
  }
  if (!*p) return 0;
  p += header_length;

  // The key, anywhere (also as the start of longer text) before the next section.
  while (*p && (*p != *key || std::strncmp(p, key, key_length) != 0)) {
    // Checked before each step, so a key missing from its section returns 0 at the next header
    // instead of matching in a later one.
    if (at_section_end(p)) return 0;
    p = *p == ';' ? skip_comment(p) : p + cp_char_len(p);
  }
  if (!*p) return 0;
  p += key_length;

  // Any text may stand between the key and '=' on the same line, so "size  = 16" is read as well.
  while (*p != '=') {
    if (!*p || *p == '\r' || *p == '\n') return 0;
    p += cp_char_len(p);
  }
  ++p;
  while (size_t n = blank_length(p)) p += n;

  // The value ends at its line break, or at a blank followed by a blank, a line break or a
  // ';' (a single blank between words belongs to it).
  char value[INI_VALUE_LIMIT + 1];
  size_t length = 0;
  while (*p && *p != '\n' && length < INI_VALUE_LIMIT) {
    size_t blank = blank_length(p);
    // For "MS Gothic  ; x" the single blank after "MS" is kept, and the two blanks after "Gothic"
    // end the value. A CR before LF also ends it, because LF counts as a blank.
    if (blank && (blank_length(p + blank) || p[blank] == ';')) break;
    size_t n = cp_char_len(p);
    for (size_t i = 0; i < n && length < INI_VALUE_LIMIT; ++i) value[length++] = p[i];
    p += n;
  }
  while (length && value[length - 1] == ' ') --length;
  value[length] = '\0';
  // An empty value fails like a missing key, and out stays zeroed.
  if (!length) return 0;

  if (type == INI_STRING) {
    // A string needs room for its terminator; one that does not fit returns 0 with out zeroed.
    if (length >= size_t(size)) return 0;
    std::memcpy(out, value, length + 1);
    return 1;
  }
  if (type == INI_INT) {
    // Only a 4-byte out receives the number from to_int.
    if (size == 4) {
      int number = to_int(value);
      std::memcpy(out, &number, sizeof number);
    }
    return 1;
  }
  // Any other type returns 0.
  return 0;
}

namespace {

// The section readers over a record and a variable store. Each reads its keys as the
// settings_read_* function of its name describes, but without touching the disk: the save
// folder is chosen and not made, and script names are kept whether or not their files exist
// unless `script_exists` is given.

void read_product(const char* ini, Settings* out) {
  char value[1024];
  const ScriptKey keys[] = {{"bland", out->product_brand},
                            {"name", out->product_name},
                            {"version", out->product_version}};
  const size_t sizes[] = {sizeof out->product_brand, sizeof out->product_name,
                          sizeof out->product_version};
  for (int i = 0; i < 3; ++i) {
    // A missing key leaves the field empty rather than keeping its old text.
    if (!ini_get_value(ini, SECTION_PRODUCT, keys[i].key, value, sizeof value, INI_STRING))
      value[0] = '\0';
    copy_cut(keys[i].field, sizes[i], value);
  }
}

// The `enable` key into *saving (left alone when absent) and the save folder before any
// folder is made.
void read_save(const char* ini, Settings* out, int* saving) {
  char value[512];
  // *saving is untouched when the key is absent; settings_read_save passes -1 to tell that case
  // apart.
  if (ini_get_value(ini, SECTION_SAVE, "enable", value, sizeof value, INI_STRING))
    *saving = str_is_true(value);

  char* folder = out->save_folder;
  std::memset(folder, 0, SETTINGS_PATH_SIZE);
  // Before OS_WIN2000 the path key is used, but only when path_stays_inside accepts it. Later
  // systems build the data-home folder with brand, name and version under it. Both fall back to
  // ".\save".
  if (g_system.os_code < OS_WIN2000) {
    if (ini_get_value(ini, SECTION_SAVE, "path", value, SETTINGS_PATH_SIZE, INI_STRING) &&
        path_stays_inside(value))
      copy_cut(folder, SETTINGS_PATH_SIZE, value);
    else
      copy_cut(folder, SETTINGS_PATH_SIZE, DEFAULT_SAVE_FOLDER);
  } else {
    std::string user;
    if (!product_strings_safe(out) || !folders_data_home(user) ||
        !build_product_folder(out, user, folder))
      copy_cut(folder, SETTINGS_PATH_SIZE, DEFAULT_SAVE_FOLDER);
  }
}

void read_script(const char* ini, Settings* out, bool (*script_exists)(const char* name)) {
  const ScriptKey keys[] = {
      {"menu", out->script_menu},     {"save", out->script_save},
      {"load", out->script_load},     {"config", out->script_config},
      {"back", out->script_return},   {"close", out->script_close},
      {"reset", out->script_reset},
  };
  char value[SETTINGS_PATH_SIZE];
  for (const ScriptKey& key : keys) {
    // A missing key leaves the field as it was. A found key clears the field, which stays empty
    // when script_exists rejects the name.
    if (!ini_get_value(ini, SECTION_SCRIPT, key.key, value, sizeof value, INI_STRING)) continue;
    std::memset(key.field, 0, SETTINGS_PATH_SIZE);
    if (!script_exists || script_exists(value)) copy_cut(key.field, SETTINGS_PATH_SIZE, value);
  }
  // "start" is read only when no start script is set yet, straight into the field.
  if (!out->start_script[0])
    ini_get_value(ini, SECTION_SCRIPT, "start", out->start_script, SETTINGS_PATH_SIZE,
                  INI_STRING);
}

// A script name counts when file_open and the open slot find the file.
bool script_file_opens(const char* name) {
  FileHandle handle;
  bool found = file_open(&handle, name) && handle.open(&handle);
  // Released on both paths, whether or not the open succeeded.
  handle.release(&handle);
  return found;
}

void set_font(Settings* out, const char* face, int size, int inline_colour, int outline_colour,
              int weight, int shadow) {
  // A null face keeps the current face, while the other values are always replaced.
  if (face) copy_cut(out->font_face, sizeof out->font_face, face);
  out->font_size = size;
  out->font_inline = inline_colour;
  out->font_outline = outline_colour;
  out->font_weight = weight;
  out->font_shadow = shadow;
}

void read_font(const char* ini, Settings* out) {
  char face[256];
  if (!ini_get_value(ini, SECTION_FONT, "face", face, sizeof face, INI_STRING))
    copy_cut(face, sizeof face, DEFAULT_FONT_FACE);
  int size = 0, weight = 0;
  if (!ini_get_value(ini, SECTION_FONT, "size", &size, 4, INI_INT)) size = 16;
  if (!ini_get_value(ini, SECTION_FONT, "weight", &weight, 4, INI_INT)) weight = 400;
  char text[64];
  uint32_t colour = 0;
  // The colour defaults are white inline and black outline. A parsed colour keeps its low 24 bits,
  // so 0x80FF0000 becomes 0xFF0000.
  int inline_colour = 0xFFFFFF, outline_colour = 0;
  if (ini_get_value(ini, SECTION_FONT, "inline", text, sizeof text, INI_STRING) &&
      colour_parse(text, &colour, nullptr))
    inline_colour = int(colour & 0xFFFFFF);
  if (ini_get_value(ini, SECTION_FONT, "outline", text, sizeof text, INI_STRING) &&
      colour_parse(text, &colour, nullptr))
    outline_colour = int(colour & 0xFFFFFF);
  // The shadow is always 0 when read from the file; only settings_set_font sets it.
  set_font(out, face, size, inline_colour, outline_colour, weight, 0);
}

void read_sound(const char* ini, Settings* out, const SettingsVarStore* store) {
  struct Kind {
    const char* flag_variable;
    const char* key;
    const char* default_variable;
    const char* volume_variable;
    int* on;
    int* volume;
  };
  const Kind kinds[] = {
      {"#SYSTEM_sound_bgm", "bgm_volume", "#SYSTEM_sound_volume_bgm_default",
       "#SYSTEM_sound_volume_bgm", &out->bgm_on, &out->bgm_volume},
      {"#SYSTEM_sound_se", "se_volume", "#SYSTEM_sound_volume_se_default",
       "#SYSTEM_sound_volume_se", &out->se_on, &out->se_volume},
      {"#SYSTEM_sound_voice", "voice_volume", "#SYSTEM_sound_volume_voice_default",
       "#SYSTEM_sound_volume_voice", &out->voice_on, &out->voice_volume},
  };
  int on[3], volume[3];
  for (int i = 0; i < 3; ++i) {
    double number = 0;
    // A flag already in the store wins; a missing one is stored as 1 and used as 1.
    if (var_number(store, kinds[i].flag_variable, &number)) {
      on[i] = to_int(number);
    } else {
      var_set_number(store, kinds[i].flag_variable, 1);
      on[i] = 1;
    }
  }
  for (int i = 0; i < 3; ++i) {
    int from_file = 0;
    if (!ini_get_value(ini, SECTION_SOUND, kinds[i].key, &from_file, 4, INI_INT))
      from_file = 1000;
    // The file's volume, or 1000 without the key, is always written as the default variable, even
    // when a stored volume is used below.
    var_set_number(store, kinds[i].default_variable, from_file);
    double number = 0;
    if (var_number(store, kinds[i].volume_variable, &number)) {
      volume[i] = to_int(number);
    } else {
      var_set_number(store, kinds[i].volume_variable, from_file);
      volume[i] = from_file;
    }
  }
  // Written to the record only after both loops, so each kind's flag and volume are stored
  // together.
  for (int i = 0; i < 3; ++i) {
    *kinds[i].on = on[i];
    *kinds[i].volume = volume[i];
  }
  // Pan and frequency are not read from the file; they are always reset to 0 and 1000.
  out->pan_voice = out->pan_se = out->pan_bgm = 0;
  out->frequency_voice = out->frequency_se = out->frequency_bgm = 1000;
}

void read_voice(const char* ini, Settings* out, const SettingsVarStore* store) {
  ini_get_value(ini, SECTION_VOICE, "all_name", out->all_name, sizeof out->all_name,
                INI_STRING);
  // ini_get_value does not clear out on empty text, so the name is cleared here to keep no earlier
  // value.
  if (!ini || !*ini) out->all_name[0] = '\0';
  char list[sizeof out->voice_enable_list];
  // A stored list wins; without one, the all_name text becomes the list and is stored.
  if (var_text(store, "#SYSTEM_voice_enable_list", list, sizeof list)) {
    copy_cut(out->voice_enable_list, sizeof list, list);
  } else {
    copy_cut(out->voice_enable_list, sizeof list, out->all_name);
    var_set_text(store, "#SYSTEM_voice_enable_list", out->all_name);
  }
  double number = 0;
  if (var_number(store, "#SYSTEM_voice_enable_another", &number)) {
    out->voice_enable_another = to_int(number);
  } else {
    var_set_number(store, "#SYSTEM_voice_enable_another", 1);
    out->voice_enable_another = 1;
  }
}

}  // namespace

int settings_parse(const char* ini, Settings* out, int* saving) {
  if (!out) return 0;
  // The record is zeroed first, and the empty store makes every sound and voice value its default
  // without writing anything.
  std::memset(out, 0, sizeof *out);
  int enable = 0;
  const SettingsVarStore empty = {};
  read_product(ini, out);
  read_save(ini, out, saving ? saving : &enable);
  read_script(ini, out, nullptr);
  read_font(ini, out);
  read_sound(ini, out, &empty);
  read_voice(ini, out, &empty);
  return 1;
}

int settings_read_product(const char* ini) {
  read_product(ini, &g_settings);
  return 1;
}

int settings_read_save(const char* ini) {
  // -1 marks "key absent", so g_saving_enabled keeps its value unless the file sets it.
  int saving = -1;
  read_save(ini, &g_settings, &saving);
  if (saving >= 0) g_saving_enabled.store(saving);
  char* folder = g_settings.save_folder;
  if (g_system.os_code >= OS_WIN2000) {
    std::string user;
    // When the hook cannot make the folder chosen by read_save, the documents folder with the same
    // product path replaces it. The hook then runs again below on whichever folder was kept.
    if (!ensure_save_folders() && product_strings_safe(&g_settings) &&
        folders_documents(user)) {
      char documents[SETTINGS_PATH_SIZE];
      if (build_product_folder(&g_settings, user, documents))
        copy_cut(folder, SETTINGS_PATH_SIZE, documents);
    }
  }
  var_set_text(&g_settings_vars, "#SYSTEM_save_path", folder);
  ensure_save_folders();
  return 1;
}

int settings_read_script(const char* ini) {
  read_script(ini, &g_settings, script_file_opens);
  return 1;
}

int settings_read_font(const char* ini) {
  read_font(ini, &g_settings);
  return 1;
}

int settings_read_sound(const char* ini) {
  read_sound(ini, &g_settings, &g_settings_vars);
  return 1;
}

int settings_read_voice(const char* ini) {
  read_voice(ini, &g_settings, &g_settings_vars);
  return 1;
}

int settings_load() {
  FileHandle handle;
  file_open(&handle, "system/System.ini");
  // Without the file, every reader gets empty text and falls back to its defaults.
  const char* ini = handle.load(&handle) ? reinterpret_cast<const char*>(handle.data) : "";
  // The record survives while the previous state was STATE_RUNNING; the current path is cleared in
  // every case.
  if (g_prev_state.load() != STATE_RUNNING) std::memset(&g_settings, 0, sizeof g_settings);
  std::memset(g_settings.current_path, 0, sizeof g_settings.current_path);
  settings_read_product(ini);
  settings_read_save(ini);
  // A failing init returns 0 after releasing the file, and the script, font, sound and voice
  // sections are not read.
  if (g_settings_vars.init && !g_settings_vars.init()) {
    handle.release(&handle);
    return 0;
  }
  settings_read_script(ini);
  settings_read_font(ini);
  settings_read_sound(ini);
  settings_read_voice(ini);
  handle.release(&handle);
  return 1;
}

int settings_set_font(const char* face, int size, int inline_colour, int outline_colour,
                      int weight, int shadow) {
  set_font(&g_settings, face, size, inline_colour, outline_colour, weight, shadow);
  return 1;
}

int settings_set_current_path(const char* path) {
  // A path that would be cut is refused rather than shortened.
  if (!path || std::strlen(path) >= SETTINGS_PATH_SIZE) return 0;
  copy_cut(g_settings.current_path, SETTINGS_PATH_SIZE, path);
  return 1;
}

namespace {
int set_script(char* field, const char* text) {
  std::memset(field, 0, SETTINGS_PATH_SIZE);
  // Null or empty text leaves the script field empty.
  if (text && *text) copy_cut(field, SETTINGS_PATH_SIZE, text);
  return 1;
}

// Folds a letter to A..Z (codes above 90 lose 32); -1 outside.
int letter_index(int letter) {
  // 'a' (97) becomes 65, giving 0, and 'Z' gives 25. '{' (123) becomes 91 and gives -1.
  if (letter > 90) letter -= 32;
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
}
}  // namespace

int settings_set_script_menu(const char* text) { return set_script(g_settings.script_menu, text); }
int settings_set_script_save(const char* text) { return set_script(g_settings.script_save, text); }
int settings_set_script_load(const char* text) { return set_script(g_settings.script_load, text); }
int settings_set_script_config(const char* text) {
  return set_script(g_settings.script_config, text);
}
int settings_set_script_return(const char* text) {
  return set_script(g_settings.script_return, text);
}
int settings_set_script_close(const char* text) {
  return set_script(g_settings.script_close, text);
}
int settings_set_script_reset(const char* text) {
  return set_script(g_settings.script_reset, text);
}

int settings_set_key_script(int letter, const char* text) {
  int index = letter_index(letter);
  if (index < 0) return 0;
  std::memset(g_settings.key_scripts[index], 0, SETTINGS_PATH_SIZE);
  // A null text clears the key's script.
  if (text) copy_cut(g_settings.key_scripts[index], SETTINGS_PATH_SIZE, text);
  return 1;
}

char* settings_key_script(int letter) {
  int index = letter_index(letter);
  return index < 0 ? nullptr : g_settings.key_scripts[index];
}

// With all_name "AB" and list "A", speaker "B" gives 0, "A" gives 1, and "C", absent from
// all_name, gives voice_enable_another. Matches are substring matches on whole characters.
int settings_voice_enabled(const char* speaker) {
  if (!speaker) return g_settings.voice_enable_another;
  if (contains(g_settings.all_name, speaker))
    return contains(g_settings.voice_enable_list, speaker) ? 1 : 0;
  return g_settings.voice_enable_another;
}
