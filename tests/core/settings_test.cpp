/*
 * Tests the settings module against System.ini texts and a temporary game folder. First it checks
 * the quirks of ini_get_value's key lookup. Then it checks how settings_load, settings_parse and
 * the per-section readers fill g_settings, choose and create the save folder, and exchange values
 * with a variable store. The fixture zeroes g_settings and points the data and documents folders
 * into the game folder. It also installs a fake store backed by two maps, so each test can preload
 * variables and inspect what was written.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/system.h"
#include "game_folder.h"
#include "scoped.h"
#include "script/save.h"

namespace {

// Section names as System.ini writes them (Shift-JIS).
const char PRODUCT[] = "\x83\x76\x83\x8D\x83\x5F\x83\x4E\x83\x67";
const char SAVE[] = "\x83\x5A\x81\x5B\x83\x75";
const char SCRIPT[] = "\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67";
const char FONT[] = "\x83\x74\x83\x48\x83\x93\x83\x67";
const char SOUND[] = "\x83\x54\x83\x45\x83\x93\x83\x68";
const char VOICE[] = "\x83\x7B\x83\x43\x83\x58";
const char WINDOW[] = "\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45";
const char TEXT[] = "\x83\x65\x83\x4C\x83\x58\x83\x67";
const char FULL_WIDTH_BLANK[] = "\x81\x40";

// An INI text from lines joined by `eol`.
std::string ini(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  // Every line, the last one included, is followed by `eol`, so the text always ends on a line
  // break.
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

std::string section(const char* name) { return std::string("[") + name + "]"; }

// A variable store the tests can look into.
std::map<std::string, double> g_numbers;
std::map<std::string, std::string> g_texts;
// This is what the fake store's init reports; setting it to 0 makes settings_load fail.
int g_init_result = 1;

// Getters report 0 for any name never set. Setters record into g_numbers and g_texts, which lets
// the tests both override file values and see what was written back.
SettingsVarStore fake_store() {
  SettingsVarStore store;
  store.init = [] { return g_init_result; };
  store.get_number = [](const char* name, double* value) {
    auto it = g_numbers.find(name);
    if (it == g_numbers.end()) return 0;
    *value = it->second;
    return 1;
  };
  store.get_text = [](const char* name, char* buffer, size_t size) {
    auto it = g_texts.find(name);
    if (it == g_texts.end()) return 0;
    // snprintf cuts the text to `size` and always terminates it, just as a short buffer would.
    std::snprintf(buffer, size, "%s", it->second.c_str());
    return 1;
  };
  store.set_number = [](const char* name, double value) {
    g_numbers[name] = value;
    return 1;
  };
  store.set_text = [](const char* name, const char* text) {
    g_texts[name] = text;
    return 1;
  };
  return store;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game.write("home/placeholder", "");
    // Zeroing g_settings matters because some fields are read only while empty, such as
    // start_script.
    std::memset(&g_settings, 0, sizeof g_settings);
    g_system.os_code = OS_UNKNOWN;
    g_prev_state.store(STATE_NONE);
    g_saving_enabled.store(1);
    g_numbers.clear();
    g_texts.clear();
    g_init_result = 1;
    g_settings_vars = fake_store();
    // With the real folder maker installed, the save folders are actually created on disk, which
    // the exists checks depend on.
    g_settings_save_dirs = save_dirs_ensure;
  }
  void TearDown() override {
    g_settings_vars = SettingsVarStore{};
    std::memset(&g_settings, 0, sizeof g_settings);
    g_system.os_code = 0;
  }
  // Writes the text as system/System.ini inside the game folder, where settings_load reads it.
  void write_ini(const std::string& text) { game.write("system/System.ini", text); }
  GameFolder game;
  // These are declared after `game`, and members are initialised in declaration order, so
  // game.path() is already valid here.
  ScopedEnv data_home{"XDG_DATA_HOME", game.path() + "/home/data"};
  ScopedEnv documents{"XDG_DOCUMENTS_DIR", game.path() + "/home/documents"};
};

std::string get(const std::string& text, const char* sect, const char* key, int size = 512) {
  // The buffer starts filled with 'z', so a miss that left it untouched fails the check that the
  // first byte is cleared.
  std::vector<char> out(size_t(size), 'z');
  if (!ini_get_value(text.c_str(), sect, key, out.data(), size, INI_STRING)) {
    EXPECT_EQ(out[0], '\0') << key;  // cleared even when not found
    return "<absent>";
  }
  return out.data();
}

TEST(IniGetValue, LookupQuirksWithCrLfAndLf) {
  const std::vector<std::string> lines = {
      std::string("; ") + section(SOUND) + " hidden=1",
      section(WINDOW),
      "; comment=skipped",
      "comment=kept",
      "title=My Game ;comment",
      "title2=My Game;x",
      "title3=A  B",
      std::string("title4=A") + FULL_WIDTH_BLANK + "B",
      "title5=",
      "next line value",
      "blank_in=Hello World   ",
      section(TEXT),
      "margin_line=12",
      "word=abc",
      "long=" + std::string(600, 'x'),
  };
  // Every case runs once with CR LF endings and once with LF endings, and the results must agree.
  for (const char* eol : {"\r\n", "\n"}) {
    const std::string text = ini(lines, eol);
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    struct Case {
      const char* section;
      const char* key;
      std::string expected;
    } cases[] = {
        {WINDOW, "comment", "kept"},
        {WINDOW, "title", "My Game"},           // a blank before ';' starts a comment
        {WINDOW, "title2", "My Game;x"},        // no blank: part of the value
        {WINDOW, "title3", "A"},                // two blanks end the value
        {WINDOW, "title4", std::string("A") + FULL_WIDTH_BLANK + "B"},
        {WINDOW, "title5", "next line value"},  // an empty value takes the next line
        {WINDOW, "blank", "Hello World"},       // a key matches as a prefix
        {WINDOW, "margin_line", "<absent>"},    // stands in the next section
        {TEXT, "margin", "12"},
        {TEXT, "long", std::string(511, 'x')},  // cut at 511 bytes
        {SOUND, "hidden", "<absent>"},          // the header stands in a comment
        {VOICE, "title", "<absent>"},
    };
    // The 1024-byte buffer is big enough that only ini_get_value's own 511-byte cap shortens the
    // long value.
    for (const Case& c : cases) EXPECT_EQ(get(text, c.section, c.key, 1024), c.expected) << c.key;

    // "word" has 3 bytes and needs a fourth for the terminator: size 3 is refused and size 4
    // returns "abc".
    EXPECT_EQ(get(text, TEXT, "word", 3), "<absent>");  // exactly the size: refused
    EXPECT_EQ(get(text, TEXT, "word", 4), "abc");
    // A value of 511 bytes in a 511-byte buffer is refused rather than cut.
    EXPECT_EQ(get(text, TEXT, "long", 511), "<absent>");
    int number = -1;
    // In its own section "margin_line" is found, and INI_INT parses it into the 4-byte int.
    EXPECT_EQ(ini_get_value(text.c_str(), TEXT, "margin_line", &number, 4, INI_INT), 1);
    EXPECT_EQ(number, 12);
    // Text that is not a number still counts as found and gives 0.
    EXPECT_EQ(ini_get_value(text.c_str(), TEXT, "word", &number, 4, INI_INT), 1);
    EXPECT_EQ(number, 0);  // not a number
    // Type 3 is not a known type, so the lookup reports failure.
    EXPECT_EQ(ini_get_value(text.c_str(), TEXT, "word", &number, 4, 3), 0);
  }
  char out[8] = "keep";
  // Empty or null text fails before the output is cleared, so "keep" survives; this is unlike the
  // not-found cases checked in get.
  EXPECT_EQ(ini_get_value("", TEXT, "word", out, 8, INI_STRING), 0);
  EXPECT_EQ(ini_get_value(nullptr, TEXT, "word", out, 8, INI_STRING), 0);
  EXPECT_STREQ(out, "keep");
  // A key met before its '=' is found on another line gives up.
  EXPECT_EQ(get("[s]\r\nkey\r\nkey=1\r\n", "s", "key"), "<absent>");
  EXPECT_EQ(get("[s]\nkey\nkey=1\n", "s", "key"), "<absent>");
  // The lookup gives up even when the later line holds a different key.
  EXPECT_EQ(get("[s]\nkey\nother=1\n", "s", "key"), "<absent>");
  // The scan stops at the end of the text.
  EXPECT_EQ(get("[s]\r\nkey=", "s", "key"), "<absent>");
  EXPECT_EQ(get("[s]\r\nke", "s", "key"), "<absent>");
}

// The section header is built in a 520-byte buffer: a name of 517 bytes is the longest
// looked for; one longer is never found.
TEST(IniGetValue, SectionNameAtItsLimit) {
  // The header "[" + 517 bytes + "]" plus its terminator is exactly 520 bytes; a 518-byte name
  // would need 521.
  for (size_t length : {size_t{517}, size_t{518}}) {
    const std::string name(length, 's');
    const std::string text = ini({"[" + name + "]", "key=v"});
    EXPECT_EQ(get(text, name.c_str(), "key"), length == 517 ? "v" : "<absent>") << length;
  }
}

// With no System.ini, settings_load falls back to defaults. The empty product strings send saves
// to .\save, whose folders are created, and the values are written into the store.
TEST_F(SettingsTest, DefaultsWithoutSystemIni) {
  ASSERT_EQ(settings_load(), 1);
  EXPECT_STREQ(g_settings.font_face, "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E");
  EXPECT_EQ(g_settings.font_size, 16);
  EXPECT_EQ(g_settings.font_weight, 400);
  EXPECT_EQ(g_settings.font_inline, 0xFFFFFF);
  EXPECT_EQ(g_settings.font_outline, 0);
  EXPECT_EQ(g_settings.font_shadow, 0);
  EXPECT_EQ(g_settings.bgm_volume, 1000);
  EXPECT_EQ(g_settings.se_volume, 1000);
  EXPECT_EQ(g_settings.voice_volume, 1000);
  // The three sound switches must all be on.
  EXPECT_EQ(g_settings.bgm_on + g_settings.se_on + g_settings.voice_on, 3);
  EXPECT_EQ(g_settings.pan_bgm, 0);
  EXPECT_EQ(g_settings.frequency_voice, 1000);
  EXPECT_EQ(g_settings.voice_enable_another, 1);
  EXPECT_STREQ(g_settings.start_script, "");
  EXPECT_STREQ(g_settings.save_folder, ".\\save");
  EXPECT_TRUE(game.exists("save/common"));
  EXPECT_TRUE(game.exists("save/images"));
  EXPECT_EQ(g_saving_enabled.load(), 1);
  EXPECT_EQ(g_texts["#SYSTEM_save_path"], ".\\save");
  EXPECT_EQ(g_numbers["#SYSTEM_sound_volume_bgm"], 1000);
  EXPECT_EQ(g_numbers["#SYSTEM_voice_enable_another"], 1);
}

// The same lines are loaded once with each line ending. The whole records are then compared byte
// for byte.
TEST_F(SettingsTest, CrLfAndLfFilesGiveTheSameSettings) {
  const std::vector<std::string> lines = {
      section(PRODUCT), "bland=Studio", "name=Tale", "version=1.0",
      section(SAVE), "enable=true",
      section(SCRIPT), "start=main.txt", "menu=menu.txt",
      section(FONT), "face=Sans Serif", "size=24", "weight=700", "inline=#F0A",
      "outline=#102030",
      section(SOUND), "bgm_volume=500", "se_volume=600",
      section(VOICE), "all_name=\x83\x41\x83\x8A\x83\x58,Bob",
  };
  // The menu name is kept only when its file exists, so the file is made first.
  game.write("menu.txt", "menu");
  Settings results[2];
  const char* endings[] = {"\r\n", "\n"};
  for (int i = 0; i < 2; ++i) {
    // Calling SetUp again clears g_settings and the store between the two loads; the game folder
    // and its files stay.
    SetUp();
    write_ini(ini(lines, endings[i]));
    ASSERT_EQ(settings_load(), 1);
    results[i] = g_settings;
  }
  EXPECT_EQ(std::memcmp(&results[0], &results[1], sizeof(Settings)), 0);
  const Settings& s = results[1];
  EXPECT_STREQ(s.product_brand, "Studio");
  EXPECT_STREQ(s.start_script, "main.txt");
  EXPECT_STREQ(s.script_menu, "menu.txt");
  EXPECT_STREQ(s.font_face, "Sans Serif");
  EXPECT_EQ(s.font_size, 24);
  EXPECT_EQ(s.font_weight, 700);
  // The short form "#F0A" doubles each digit: F to FF, 0 to 00 and A to AA, which gives 0xFF00AA.
  EXPECT_EQ(s.font_inline, 0xFF00AA);
  EXPECT_EQ(s.font_outline, 0x102030);
  EXPECT_EQ(s.bgm_volume, 500);
  EXPECT_EQ(s.se_volume, 600);
  // The file has no voice volume, so the default of 1000 stays.
  EXPECT_EQ(s.voice_volume, 1000);
  EXPECT_STREQ(s.all_name, "\x83\x41\x83\x8A\x83\x58,Bob");
  // The save path joins the data folder to brand, name and version with backslashes, while on disk
  // the folders are made nested.
  EXPECT_STREQ(s.save_folder, (game.path() + "/home/data\\Studio\\Tale\\1.0").c_str());
  EXPECT_TRUE(game.exists("home/data/Studio/Tale/1.0/common"));
}

TEST_F(SettingsTest, SaveFolderForEachKindOfProductString) {
  const std::string data = game.path() + "/home/data\\";
  const std::string long_name(240, 'n');
  // `rest` counts every byte of the joined path except the name, so a name of 259 - rest bytes
  // makes the whole path exactly 259 bytes.
  const size_t rest = data.size() + std::strlen("Studio\\") + std::strlen("\\2");
  // This keeps both computed name lengths positive.
  ASSERT_LT(rest, 200u);
  const std::string name_to_259(259 - rest, 'n'), name_to_260(260 - rest, 'n');
  struct Case {
    const char* brand;
    const char* name;
    const char* version;
    std::string expected;
  } cases[] = {
      {"Studio", "Tale", "2", data + "Studio\\Tale\\2"},
      // "ソフト": its first character ends in the byte '\' and is no separator.
      {"\x83\x5C\x83\x74\x83\x67", "Tale", "2", data + "\x83\x5C\x83\x74\x83\x67\\Tale\\2"},
      {"", "Tale", "2", ".\\save"},
      {"Studio", "Tale", "", ".\\save"},
      {"Stu/dio", "Tale", "2", ".\\save"},
      {"Studio", "Ta\\le", "2", ".\\save"},
      {"Studio", "C:", "2", ".\\save"},
      {"Studio", "..", "2", ".\\save"},
      {"Studio", "Tale", "1..2", ".\\save"},
      {"Studio", long_name.c_str(), "2", ".\\save"},  // too long to join
      // Joined to exactly 259 bytes it fits; one more does not.
      {"Studio", name_to_259.c_str(), "2", data + "Studio\\" + name_to_259 + "\\2"},
      {"Studio", name_to_260.c_str(), "2", ".\\save"},
  };
  for (const Case& c : cases) {
    // The product strings are set directly, and an empty text then leaves only them to decide the
    // folder.
    std::strcpy(g_settings.product_brand, c.brand);
    std::strcpy(g_settings.product_name, c.name);
    std::strcpy(g_settings.product_version, c.version);
    ASSERT_EQ(settings_read_save(""), 1);
    EXPECT_EQ(std::string(g_settings.save_folder), c.expected) << c.brand << "|" << c.name;
    EXPECT_EQ(g_texts["#SYSTEM_save_path"], c.expected);
  }
  EXPECT_TRUE(game.exists("home/data/\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88/Tale/2/images"));

  // A data folder that cannot be made sends saves to the documents folder.
  game.write("home/blocked", "a file");
  // The data folder now names an existing file, so no folder can be made under it.
  data_home.set(game.path() + "/home/blocked");
  std::strcpy(g_settings.product_brand, "Studio");
  std::strcpy(g_settings.product_name, "Tale");
  std::strcpy(g_settings.product_version, "3");
  ASSERT_EQ(settings_read_save(""), 1);
  EXPECT_EQ(std::string(g_settings.save_folder), game.path() + "/home/documents\\Studio\\Tale\\3");
  EXPECT_TRUE(game.exists("home/documents/Studio/Tale/3/common"));

  // A data folder whose name the code page cannot write is not used.
  data_home.set(game.path() + "/home/caf\xC3\xA9");
  // A data folder that is rejected by name falls back to .\save, not to the documents folder that
  // is still set.
  ASSERT_EQ(settings_read_save(""), 1);
  EXPECT_STREQ(g_settings.save_folder, ".\\save");
}

// With OS_NT4 set, the path key of the save section is honoured. Relative paths are kept as
// written as long as they never climb above their start. For example, a\.\..\..\outside goes to
// depth 1, stays at 1, then drops to 0 and then to -1, so it is rejected; .\.\a\.. only returns to
// 0 and is kept.
TEST_F(SettingsTest, SavePathAndEnableOnOldSystems) {
  g_system.os_code = OS_NT4;
  const std::string path_259 = "path=" + std::string(259, 'p');
  const std::string path_260 = "path=" + std::string(260, 'p');
  struct Case {
    const char* line;
    const char* folder;
  } cases[] = {
      {"path=savedata", "savedata"},
      {"path=a\\..\\b", "a\\..\\b"},
      {"path=..\\outside", ".\\save"},
      {"path=.\\..\\outside", ".\\save"},  // '.' is no folder to climb out of
      {"path=a\\.\\..\\..\\outside", ".\\save"},
      {"path=.\\.\\a\\..", ".\\.\\a\\.."},
      {"path=a/../../outside", ".\\save"},
      {"path=/tmp/x", ".\\save"},
      {"path=\\x", ".\\save"},
      {"path=C:\\x", ".\\save"},
      {"other=1", ".\\save"},
      {path_259.c_str(), path_259.c_str() + 5},  // the longest path that fits
      {path_260.c_str(), ".\\save"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(settings_read_save(ini({section(SAVE), c.line}).c_str()), 1);
    EXPECT_STREQ(g_settings.save_folder, c.folder) << c.line;
  }
  // The first accepted folder was created, relative to the game folder.
  EXPECT_TRUE(game.exists("savedata/common"));

  // "true" in any letter case sets the flag to 1. Any other value, even "TRUE1", sets it to 0. A
  // missing key leaves the flag as it was.
  struct Enable {
    const char* line;
    int before, after;
  } enables[] = {
      {"enable=true", 0, 1}, {"enable=TrUe", 0, 1}, {"enable=TRUE1", 1, 0},
      {"enable=yes", 1, 0},  {"other=1", 1, 1},     {"other=1", 0, 0},
  };
  for (const Enable& e : enables) {
    g_saving_enabled.store(e.before);
    settings_read_save(ini({section(SAVE), e.line}).c_str());
    EXPECT_EQ(g_saving_enabled.load(), e.after) << e.line << " " << e.before;
  }
}

// settings_parse fills a record from text alone. It makes no folders and touches neither the store
// nor g_settings, yet it gives the same record that settings_load does.
TEST_F(SettingsTest, ParseReadsTheTextAsLoadDoesWithoutDiskOrStore) {
  const std::string text = ini({
      section(PRODUCT), "bland=Studio", "name=Tale", "version=1.0",
      section(SAVE), "enable=true",
      section(SCRIPT), "start=main.txt", "menu=menu.txt", "save=missing.txt",
      section(FONT), "face=Sans Serif", "size=24", "inline=#F0A",
      section(SOUND), "bgm_volume=500",
      section(VOICE), "all_name=Ann,Bob",
  });
  auto parsed = std::make_unique<Settings>();
  int saving = -1;
  ASSERT_EQ(settings_parse(text.c_str(), parsed.get(), &saving), 1);
  EXPECT_EQ(saving, 1);
  // The save path is computed even though no folder is made.
  EXPECT_STREQ(parsed->save_folder, (game.path() + "/home/data\\Studio\\Tale\\1.0").c_str());
  EXPECT_FALSE(game.exists("home/data")) << "no folder is made";
  EXPECT_STREQ(parsed->script_save, "missing.txt") << "names kept without their files";
  EXPECT_TRUE(g_numbers.empty() && g_texts.empty()) << "the store is not touched";
  EXPECT_EQ(g_settings.font_size, 0) << "g_settings is not touched";
  EXPECT_EQ(parsed->bgm_volume, 500);
  EXPECT_EQ(parsed->se_on, 1);
  EXPECT_STREQ(parsed->voice_enable_list, "Ann,Bob");

  // With the scripts on disk and an empty store, settings_load gives the same record.
  game.write("menu.txt", "m");
  game.write("missing.txt", "now here");
  write_ini(text);
  ASSERT_EQ(settings_load(), 1);
  // This matches only because the script files now exist, so settings_load keeps the same names
  // that the parse kept.
  EXPECT_EQ(std::memcmp(&g_settings, parsed.get(), sizeof(Settings)), 0);

  // No `enable` key leaves the flag alone; a null record is refused.
  saving = 7;
  // Empty text yields the missing-file defaults and leaves the saving flag at 7.
  ASSERT_EQ(settings_parse("", parsed.get(), &saving), 1);
  EXPECT_EQ(saving, 7);
  EXPECT_STREQ(parsed->font_face, "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E")
      << "defaults as for a missing file";
  EXPECT_EQ(settings_parse(text.c_str(), nullptr, &saving), 0);
}

// The save folder's "images" folder is the longest path made for it: up to 259 bytes the
// folders are made, from 260 none is.
TEST_F(SettingsTest, SaveFoldersAreMadeUpToTheLongestPath) {
  // A 252-byte folder plus "/images" is 259 bytes, so both folders are made. At 253 bytes the path
  // reaches 260, and neither folder is made, although save_folder is still set.
  g_system.os_code = OS_NT4;
  for (size_t length : {size_t{252}, size_t{253}}) {
    const std::string folder(length, 'f');
    ASSERT_EQ(settings_read_save(ini({section(SAVE), "path=" + folder}).c_str()), 1);
    EXPECT_STREQ(g_settings.save_folder, folder.c_str());
    EXPECT_EQ(game.exists(folder + "/images"), length == 252) << length;
    EXPECT_EQ(game.exists(folder + "/common"), length == 252) << length;
  }
}

// Product strings are cut to their fields: 255 bytes of brand and version, 511 of name.
TEST_F(SettingsTest, ProductStringsAtTheirFieldSizes) {
  // With extra 0 each string fits exactly. With extra 1 each is cut by one byte, leaving room for
  // the terminator in fields of 256 and 512.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    const std::string brand(255 + extra, 'b'), name(511 + extra, 'n'), version(255 + extra, 'v');
    ASSERT_EQ(settings_read_product(
                  ini({section(PRODUCT), "bland=" + brand, "name=" + name, "version=" + version})
                      .c_str()),
              1);
    EXPECT_EQ(std::string(g_settings.product_brand), brand.substr(0, 255)) << extra;
    EXPECT_EQ(std::string(g_settings.product_name), name.substr(0, 511)) << extra;
    EXPECT_EQ(std::string(g_settings.product_version), version.substr(0, 255)) << extra;
  }
}

TEST_F(SettingsTest, ScriptNamesNeedTheirFiles) {
  game.write("script/Menu.txt", "m");
  std::strcpy(g_settings.script_save, "old save");
  std::strcpy(g_settings.script_load, "old load");
  std::strcpy(g_settings.start_script, "first.txt");
  ASSERT_EQ(settings_read_script(
                ini({section(SCRIPT), "menu=script/menu.txt", "save=script/missing.txt",
                     "start=other.txt"})
                    .c_str()),
            1);
  // The file on disk is script/Menu.txt, so the name matched it without regard to letter case.
  EXPECT_STREQ(g_settings.script_menu, "script/menu.txt");
  EXPECT_STREQ(g_settings.script_save, "");            // present but no such file
  EXPECT_STREQ(g_settings.script_load, "old load");    // absent: unchanged
  EXPECT_STREQ(g_settings.start_script, "first.txt");  // read only while empty
}

// Variables already in the store override the file. Values missing from the store are created from
// the file. Where the store wins, the file's value is kept under a name ending in _default.
TEST_F(SettingsTest, VariablesTakePrecedenceOverTheFile) {
  write_ini(ini({section(SOUND), "bgm_volume=500", "se_volume=500"}));
  g_numbers["#SYSTEM_sound_volume_se"] = 800;
  g_numbers["#SYSTEM_sound_se"] = 0;
  g_texts["#SYSTEM_voice_enable_list"] = "Bob";
  g_numbers["#SYSTEM_voice_enable_another"] = 0;
  ASSERT_EQ(settings_load(), 1);
  EXPECT_EQ(g_settings.bgm_volume, 500);
  EXPECT_EQ(g_numbers["#SYSTEM_sound_volume_bgm"], 500);  // created from the file
  EXPECT_EQ(g_settings.se_volume, 800);
  EXPECT_EQ(g_numbers["#SYSTEM_sound_volume_se_default"], 500);
  EXPECT_EQ(g_settings.se_on, 0);
  EXPECT_EQ(g_settings.bgm_on, 1);
  EXPECT_EQ(g_numbers["#SYSTEM_sound_bgm"], 1);
  EXPECT_STREQ(g_settings.voice_enable_list, "Bob");
  EXPECT_EQ(g_settings.voice_enable_another, 0);

  // If the store's init fails, the whole load fails.
  g_init_result = 0;
  EXPECT_EQ(settings_load(), 0);
}

TEST_F(SettingsTest, VoiceSwitches) {
  std::strcpy(g_settings.all_name, "\x83\x41\x83\x8A\x83\x58,Bob,Carol");  // アリス
  std::strcpy(g_settings.voice_enable_list, "Bob,\x83\x41\x83\x8A\x83\x58");
  g_settings.voice_enable_another = 0;
  // A name in all_name counts only if it is also in voice_enable_list. Names outside all_name
  // follow voice_enable_another, and a null name gives 1 here, with voice_enable_another at 1.
  EXPECT_EQ(settings_voice_enabled("Bob"), 1);
  EXPECT_EQ(settings_voice_enabled("\x83\x41\x83\x8A\x83\x58"), 1);
  EXPECT_EQ(settings_voice_enabled("Carol"), 0);  // named, but switched off
  EXPECT_EQ(settings_voice_enabled("Dave"), 0);   // not named: voice_enable_another
  g_settings.voice_enable_another = 1;
  EXPECT_EQ(settings_voice_enabled("Dave"), 1);
  EXPECT_EQ(settings_voice_enabled(nullptr), 1);
}

TEST_F(SettingsTest, SettersAndResetKeepingTheBlock) {
  // current_path refuses 260 bytes and keeps its previous 259-byte value, whereas script_menu cuts
  // its 300 bytes to 259 and reports success.
  EXPECT_EQ(settings_set_current_path(std::string(259, 'p').c_str()), 1);
  EXPECT_EQ(settings_set_current_path(std::string(260, 'p').c_str()), 0);
  EXPECT_EQ(settings_set_current_path(nullptr), 0);
  EXPECT_EQ(std::strlen(g_settings.current_path), 259u);

  EXPECT_EQ(settings_set_script_menu(std::string(300, 'm').c_str()), 1);
  EXPECT_EQ(std::strlen(g_settings.script_menu), 259u);
  EXPECT_EQ(settings_set_script_menu(""), 1);
  EXPECT_STREQ(g_settings.script_menu, "");
  EXPECT_EQ(settings_set_script_close("close.txt"), 1);
  EXPECT_STREQ(g_settings.script_close, "close.txt");

  // Key scripts are kept per letter with case ignored, so 'q' and 'Q' share one slot.
  EXPECT_EQ(settings_set_key_script('q', "quick save"), 1);
  EXPECT_STREQ(settings_key_script('Q'), "quick save");
  EXPECT_EQ(settings_key_script('q'), settings_key_script('Q'));
  EXPECT_EQ(settings_set_key_script('1', "x"), 0);
  // '{' is just after 'z' and '@' is just before 'A' in ASCII, so both test the edges of the
  // letter range.
  EXPECT_EQ(settings_set_key_script('{', "x"), 0);
  EXPECT_EQ(settings_key_script('@'), nullptr);
  // A null script clears the slot to empty text instead of removing it.
  EXPECT_EQ(settings_set_key_script('Q', nullptr), 1);
  EXPECT_STREQ(settings_key_script('Q'), "");

  EXPECT_EQ(settings_set_font("Face", 20, 0x123456, 0x654321, 500, 0x1000), 1);
  // The last argument lands in font_shadow.
  EXPECT_EQ(g_settings.font_shadow, 0x1000);

  // A reset from the running game reads the file over the block; any other clears it.
  settings_set_key_script('A', "kept");
  settings_set_current_path("gone");
  // Loaded after the running game, the key script set before survives, while current_path and
  // font_shadow return to their defaults. After a system script the key scripts are cleared as
  // well.
  g_prev_state.store(STATE_RUNNING);
  ASSERT_EQ(settings_load(), 1);
  EXPECT_STREQ(settings_key_script('A'), "kept");
  EXPECT_STREQ(g_settings.current_path, "");
  EXPECT_EQ(g_settings.font_shadow, 0);
  g_prev_state.store(STATE_SYSTEM_SCRIPT);
  ASSERT_EQ(settings_load(), 1);
  EXPECT_STREQ(settings_key_script('A'), "");
}

}  // namespace
