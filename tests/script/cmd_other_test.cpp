// The other commands, their handlers called as the dispatcher calls them: variables and
// shortcuts they change, the paths WriteFile may write and the targets System may open, the
// date split, Escape over blocks and threads, and Reset against the command lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../scene/scene_fixture.h"
#include "blocked_call.h"
#include "core/container.h"
#include "core/file.h"
#include "core/settings.h"
#include "core/system.h"
#include "game_folder.h"
#include "platform/clock.h"
#include "scoped.h"
#include "script/block.h"
#include "script/cmd_other.h"
#include "script/command.h"
#include "script/var.h"
#include "script_fixture.h"
#include "text/text.h"

namespace {

// Every handler call in the fixture runs in the context opened with this id.
constexpr int kCtxId = 1;

// SceneFixture supplies the scene and its lock. HandlerContext supplies call, block_, ctx_ and
// text_, which the tests use to run one statement the way the dispatcher does.
class OtherCommands : public SceneFixture, protected HandlerContext {
 protected:
  // The events are closed and made again before the command lock is set, so every test starts with
  // the lock free. Both variable stores are emptied, quit and state are put back to running, and
  // the settings are copied so TearDown can undo what SetFont and SetShortcut change.
  void SetUp() override {
    SceneFixture::SetUp();
    system_events_close();
    ASSERT_TRUE(system_events_create());
    event_set(g_command_lock);
    vars_install();
    vars_clear_scene();
    vars_clear_persistent();
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    g_saving_enabled.store(0);
    saved_settings_ = g_settings;
    open_context(kCtxId);
  }
  void TearDown() override {
    g_settings = saved_settings_;
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    vars_clear_scene();
    vars_clear_persistent();
    system_events_close();
    SceneFixture::TearDown();
  }

  // The offset just after the statement (its ";").
  static int after(const std::string& statement) { return int(statement.size()); }

  // Creates the variable if it is missing. The ASSERT returns only from this helper.
  static void set(const char* name, double value) {
    Variable* v = var_get_or_create(name);
    ASSERT_NE(v, nullptr);
    var_set_number(v, value);
  }
  // The number of an existing variable; "none" when it does not exist.
  static std::string value(const char* name) {
    Variable* v = var_find(name);
    // A variable that exists but is no longer in use also reads as "none", so a cleared variable
    // cannot pass as set.
    if (!v || !v->in_use) return "none";
    std::ostringstream out;
    out << var_number(v);
    return out.str();
  }

  GameFolder folder_;
  Settings saved_settings_;
};

// The argument is compared as one upper-cased whole word. "local" and "Local" clear the $ scene
// variables, "GLOBAL" clears the # persistent ones, and "all" clears both. "LOCALS" and an empty
// argument clear nothing. Each case still returns the offset past the statement.
TEST_F(OtherCommands, ClearScoreUpperCasesOneWholeWord) {
  struct Case {
    const char* which;
    const char* scene;
    const char* persistent;
  } cases[] = {
      {"local", "none", "2"}, {"Local", "none", "2"}, {"LOCALS", "1", "2"},
      {"GLOBAL", "1", "none"}, {"all", "none", "none"}, {"", "1", "2"},
  };
  // Both variables are set again before every case, so each case sees only what its own call
  // cleared.
  for (const Case& c : cases) {
    set("$s", 1);
    set("#p", 2);
    std::string statement = std::string("ClearScore(") + c.which + ");";
    EXPECT_EQ(call(cmd_ClearScore, statement), after(statement)) << c.which;
    EXPECT_EQ(value("$s"), c.scene) << c.which;
    EXPECT_EQ(value("#p"), c.persistent) << c.which;
  }
}

// Only an integer, optionally followed by blanks, replaces the interval. "40ms", "4 0", an empty
// argument and -1 all leave the starting 7.
TEST_F(OtherCommands, SetBaseTextIntervalTakesOnlyAnIntegerWithTrailingBlanks) {
  struct Case {
    const char* statement;
    int interval;  // after the call, from 7
  } cases[] = {
      {"SetBaseTextInterval(40  );", 40},
      {"SetBaseTextInterval(40ms);", 7},
      {"SetBaseTextInterval(4 0);", 7},
      {"SetBaseTextInterval();", 7},
      {"SetBaseTextInterval(-1);", 7},
  };
  // g_text_settings is not restored by TearDown, so the test saves and restores the interval
  // itself.
  const int saved = g_text_settings.interval;
  for (const Case& c : cases) {
    g_text_settings.interval = 7;
    EXPECT_EQ(call(cmd_SetBaseTextInterval, c.statement), after(c.statement)) << c.statement;
    EXPECT_EQ(g_text_settings.interval, c.interval) << c.statement;
  }
  g_text_settings.interval = saved;
}

// SetFont applies all of its arguments or none of them. A fractional size, an empty inline colour
// or a missing outline colour leaves the face "Before" and size 10. In the good case, BOLD and
// AROUND become 700 and 0x1111 through the same word tables tested in the load tests.
TEST_F(OtherCommands, SetFontNeedsBothColoursAndAnIntegerSize) {
  struct Case {
    const char* statement;
    bool set;
  } cases[] = {
      {"SetFont(\"Serif\", 28, #FF0000, #000080, BOLD, AROUND);", true},
      {"SetFont(\"Serif\", 28.5, #FF0000, #000080, BOLD, AROUND);", false},
      {"SetFont(\"Serif\", 28, , #000080, BOLD, AROUND);", false},
      {"SetFont(\"Serif\", 28, #FF0000);", false},
  };
  for (const Case& c : cases) {
    // Every case starts from the same known font, so a partly applied call would show up as a
    // changed face or size.
    settings_set_font("Before", 10, 1, 2, 400, 0);
    EXPECT_EQ(call(cmd_SetFont, c.statement), after(c.statement)) << c.statement;
    if (c.set) {
      EXPECT_STREQ(g_settings.font_face, "Serif");
      EXPECT_EQ(g_settings.font_size, 28);
      EXPECT_EQ(g_settings.font_inline, 0xFF0000);
      EXPECT_EQ(g_settings.font_outline, 0x000080);
      EXPECT_EQ(g_settings.font_weight, 700);
      EXPECT_EQ(g_settings.font_shadow, 0x1111);
    } else {
      EXPECT_STREQ(g_settings.font_face, "Before") << c.statement;
      EXPECT_EQ(g_settings.font_size, 10) << c.statement;
    }
  }
}

// Even when the movie file is missing, the handler returns past the statement, and releasing every
// scene lock afterwards finds none left held.
TEST_F(OtherCommands, MoviePlayOfAMissingFileReturnsWithTheSceneUnlocked) {
  const std::string statement = "MoviePlay(\"missing.mpg\", TRUE);";
  EXPECT_EQ(call(cmd_MoviePlay, statement), after(statement));
  EXPECT_EQ(lock_release_all(LOCK_SCENE), 0);
}

// ClearScore reads "local" from #which and clears $s. The variable still reads "local" afterwards,
// so the comparison does not upper-case the variable's own text.
TEST_F(OtherCommands, ClearScoreLeavesTheVariableItReadsAlone) {
  Variable* v = var_get_or_create("#which");
  ASSERT_NE(v, nullptr);
  var_set_string(v, "local");
  set("$s", 1);
  call(cmd_ClearScore, "ClearScore(#which);");
  EXPECT_EQ(value("$s"), "none");
  char text[16] = {};
  var_copy_text(v, text, sizeof text);
  EXPECT_STREQ(text, "local");
}

// Only one letter binds a script, and the letter is folded to upper case ("a" binds 'A'). "AB",
// "1" and an empty key bind nothing, and then every slot is checked to be empty, not just slot
// 'A'.
TEST_F(OtherCommands, SetShortcutBindsOneLetterOnly) {
  struct Case {
    const char* key;
    char letter;
    const char* bound;
  } cases[] = {
      {"a", 'A', "key.txt"}, {"AB", 'A', ""}, {"1", 'A', ""}, {"", 'A', ""}, {"Z", 'Z', "key.txt"},
  };
  for (const Case& c : cases) {
    // Every slot is emptied before each case, so a binding left by an earlier case cannot pass.
    std::memset(g_settings.key_scripts, 0, sizeof g_settings.key_scripts);
    std::string statement = std::string("SetShortcut(\"") + c.key + "\", \"key.txt\");";
    EXPECT_EQ(call(cmd_SetShortcut, statement), after(statement)) << c.key;
    EXPECT_STREQ(settings_key_script(c.letter), c.bound) << c.key;
    if (!*c.bound) {
      for (auto& slot : g_settings.key_scripts) EXPECT_STREQ(slot, "") << c.key;
    }
  }
}

// While another holder has the command lock, the handler returns 0, the offset of the statement
// itself, so the dispatcher runs it again; nothing is bound. Once the lock is free, the same
// statement binds 'A' and the lock is set again afterwards.
TEST_F(OtherCommands, ABusyCommandLockDispatchesSetShortcutAgain) {
  std::memset(g_settings.key_scripts, 0, sizeof g_settings.key_scripts);
  ASSERT_TRUE(event_try_take(g_command_lock));
  EXPECT_EQ(call(cmd_SetShortcut, "SetShortcut(\"a\", \"key.txt\");"), 0);
  EXPECT_STREQ(settings_key_script('A'), "");
  event_set(g_command_lock);
  call(cmd_SetShortcut, "SetShortcut(\"a\", \"key.txt\");");
  EXPECT_STREQ(settings_key_script('A'), "key.txt");
  EXPECT_TRUE(event_is_set(g_command_lock)) << "the lock is given back";
}

// The name is looked up under the block's name space: "obj" with space "ns" finds ns/obj at (5,
// -7). A missing name or a 200-byte name writes neither output variable. With x written without $,
// $x stays unset while $y still gets -7.
TEST_F(OtherCommands, PositionReadsTheObjectOfTheNameSpace) {
  // The objects are made and placed under the scene lock, which is dropped before any handler
  // runs.
  scene_lock();
  ASSERT_NE(make("ns"), nullptr);
  SceneObject* o = make("ns/obj");
  ASSERT_NE(o, nullptr);
  o->x = 5;
  o->y = -7;
  SceneObject* top = make("top");
  ASSERT_NE(top, nullptr);
  top->x = 11;
  top->y = 12;
  scene_unlock();
  std::strcpy(block_->name_space, "ns");
  const std::string long_name(200, 'n');
  struct Case {
    std::string statement;
    const char* x;
    const char* y;
  } cases[] = {
      {"Position(\"obj\", $x, $y);", "5", "-7"},
      {"Position(\"missing\", $x, $y);", "none", "none"},
      {"Position(\"" + long_name + "\", $x, $y);", "none", "none"},
      // The name is joined under the name space, never cut to another name.
      {"Position(\"obj\", x, $y);", "none", "-7"},
  };
  for (const Case& c : cases) {
    // The outputs are cleared before each case, so a value left by an earlier case cannot pass as
    // this case's result.
    vars_clear_scene();
    EXPECT_EQ(call(cmd_Position, c.statement), after(c.statement)) << c.statement;
    EXPECT_EQ(value("$x"), c.x) << c.statement;
    EXPECT_EQ(value("$y"), c.y) << c.statement;
  }
  // An alias name is used as written, whatever the name space.
  scene_lock();
  std::strcpy(top->alias, "al");
  // top gets its alias and joins the render list before the "@al" call, and leaves the list again
  // under the lock before the next case.
  render_list_add(top);
  scene_unlock();
  vars_clear_scene();
  call(cmd_Position, "Position(\"@al\", $x, $y);");
  EXPECT_EQ(value("$x"), "11");
  EXPECT_EQ(value("$y"), "12");
  scene_lock();
  render_list_remove(top);
  scene_unlock();
  // With an empty name space, the plain name "top" is looked up as written.
  block_->name_space[0] = '\0';
  vars_clear_scene();
  call(cmd_Position, "Position(\"top\", $x, $y);");
  EXPECT_EQ(value("$x"), "11");
  EXPECT_EQ(value("$y"), "12");
}

TEST_F(OtherCommands, PositionCutsNoPathToAnotherName) {
  // A name space of 120 bytes and a name of 10: the joined path does not fit in 127 bytes,
  // and cut, it would name the object "<space>/abcdef".
  const std::string space(120, 's');
  scene_lock();
  ASSERT_NE(make(space.c_str()), nullptr);
  ASSERT_NE(make((space + "/abcdef").c_str()), nullptr);
  scene_unlock();
  std::strcpy(block_->name_space, space.c_str());
  call(cmd_Position, "Position(\"abcdefghij\", $x, $y);");
  // No output is written, so the 131-byte joined path was refused whole, not cut to fit.
  EXPECT_EQ(value("$x"), "none");
}

// The block has an end and one open while. For 0, -2, a non-number and an empty argument, the
// handler only steps past the statement and the while depth stays 1.
TEST_F(OtherCommands, EscapeIgnoresLevelsBelowOne) {
  static char body[] = "x";
  block_->end = body;
  block_->while_depth = 1;
  for (const char* levels : {"0", "-2", "abc", ""}) {
    std::string statement = std::string("Escape(") + levels + ");";
    EXPECT_EQ(call(cmd_Escape, statement), after(statement)) << levels;
    EXPECT_EQ(block_->while_depth, 1) << levels;
  }
}

// The callee has one open while and two open selects, and its return_to is a caller with two open
// whiles. Escape(1) must clear only the callee; Escape(2) must also reach the caller through
// return_to.
TEST_F(OtherCommands, EscapeEndsTheBlockAndTheBlocksThatWaitForIt) {
  static char caller_text[] = "caller body";
  static char callee_text[] = "callee body";
  ScriptBlock caller{};
  caller.end = caller_text + 6;
  caller.while_depth = 2;
  caller.while_cond[0] = caller.while_cond[1] = caller_text;
  caller.while_end[0] = caller.while_end[1] = caller_text + 3;
  block_->end = callee_text + 6;
  block_->return_to = &caller;
  block_->while_depth = 1;
  block_->while_cond[0] = callee_text;
  block_->select_depth = 2;
  block_->select_pos[1] = callee_text;
  block_->select_done[1] = 1;
  text_ = "Escape(1);";
  // The handler is called directly so its result can be compared with block_->end: the block goes
  // on from its end, which finishes it.
  EXPECT_EQ(cmd_Escape(ctx_.get(), block_, text_.data()), block_->end);
  // Both the cursor and the statement start move to the end, and the whole while and select state
  // is cleared, including the saved position and done flag at select index 1.
  EXPECT_EQ(block_->cursor, block_->end);
  EXPECT_EQ(block_->statement_start, block_->end);
  EXPECT_EQ(block_->while_depth, 0);
  EXPECT_EQ(block_->select_depth, 0);
  EXPECT_EQ(block_->select_pos[1], nullptr);
  EXPECT_EQ(block_->select_done[1], 0);
  EXPECT_EQ(caller.while_depth, 2) << "one level leaves the caller running";
  EXPECT_EQ(caller.cursor, nullptr);
  // The callee is already at its end. Two levels now also end the caller, leaving its cursor at
  // its end and its whiles cleared.
  call(cmd_Escape, "Escape(2);");
  EXPECT_EQ(caller.while_depth, 0);
  EXPECT_EQ(caller.cursor, caller.end);
}

// With TZ set to UTC0, local time equals UTC. The clock source returns a fixed second count, so
// each part of the date is known in advance. The outputs mix $ and # variables, and all six must
// come back as numbers.
TEST(DateTime, SplitsTheWallClockInLocalTime) {
  {
    ScopedEnv tz("TZ", "UTC0");
    tzset();
    // 2008-03-05 14:07:09 UTC.
    clock_set_unix_source([] { return int64_t(1204726029); });
    vars_install();
    vars_clear_scene();
    static std::string statement = "DateTime($y, $mo, $d, $h, $mi, #s);";
    cmd_DateTime(nullptr, nullptr, statement.data());
    // The clock source is put back before leaving the scope, and tzset runs again once ScopedEnv
    // has restored TZ, so later local-time calls use the restored zone.
    clock_set_unix_source(nullptr);
  }
  tzset();
  const char* names[] = {"$y", "$mo", "$d", "$h", "$mi", "#s"};
  const double expected[] = {2008, 3, 5, 14, 7, 9};
  for (int i = 0; i < 6; i++) {
    Variable* v = var_find(names[i]);
    ASSERT_NE(v, nullptr) << names[i];
    EXPECT_EQ(var_type(v), VAR_NUMBER) << names[i];
    EXPECT_EQ(var_number(v), expected[i]) << names[i];
  }
  // This test has no fixture, so it empties both variable stores itself.
  vars_clear_scene();
  vars_clear_persistent();
}

// ---- WriteFile ----

class WriteFileTest : public OtherCommands {
 protected:
  // The save folder is set to the absolute path of user/Save inside the game folder. The .keep
  // file makes that folder and its common subfolder exist.
  void SetUp() override {
    OtherCommands::SetUp();
    save_ = folder_.path() + "/user/Save";
    folder_.write("user/Save/common/.keep", std::string());
    std::memset(g_settings.save_folder, 0, sizeof g_settings.save_folder);
    std::strcpy(g_settings.save_folder, save_.c_str());
  }
  std::string save_;
};

// Allowed: relative paths in the game folder with either separator, and paths under the save
// folder, whose prefix matches in any ASCII case. Refused: parent steps (also after the save
// folder), absolute paths, a leading backslash, a drive letter, a sibling name that only starts
// with the save folder's name, the save folder itself, an empty path and null.
TEST_F(WriteFileTest, OnlyGameAndSaveFolderPathsPass) {
  struct Case {
    std::string path;
    int allowed;
  } cases[] = {
      {"note.txt", 1},
      {"sub\\note.txt", 1},
      {save_ + "\\note.txt", 1},
      {save_ + "/note.txt", 1},
      // The save folder is compared regardless of ASCII case, as the file layer does.
      {folder_.path() + "/USER/save\\note.txt", 1},
      {"..\\x", 0},
      {"sub\\..\\..\\x", 0},
      {"/etc/x", 0},
      {"\\x", 0},
      {"C:\\x", 0},
      {save_ + "\\..\\..\\x", 0},
      {save_ + "x\\note.txt", 0},
      {save_, 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd_write_path_allowed(c.path.c_str()), c.allowed) << c.path;
  EXPECT_EQ(cmd_write_path_allowed(nullptr), 0);
}

// Any third argument other than "false", in any letter case, packs the data; a packed file starts
// with "QVSF" and reads back as "hello". "FALSE" writes the bytes as they are. Empty data with
// "FALSE" makes an empty file, while empty data packed makes no file at all. An absolute path
// inside the save folder is written there.
TEST_F(WriteFileTest, WritesPackedUnlessFalse) {
  call(cmd_WriteFile, "WriteFile(\"packed.txt\", \"hello\");");
  call(cmd_WriteFile, "WriteFile(\"true.txt\", \"hello\", \"true\");");
  call(cmd_WriteFile, "WriteFile(\"plain.txt\", \"hello\", \"FALSE\");");
  call(cmd_WriteFile, "WriteFile(\"lower.txt\", \"hello\", \"false\");");
  call(cmd_WriteFile, "WriteFile(\"empty.txt\", \"\", \"FALSE\");");
  call(cmd_WriteFile, "WriteFile(\"nothing.txt\", \"\");");
  call(cmd_WriteFile, ("WriteFile(\"" + save_ + "/s.txt\", \"saved\", \"FALSE\");").c_str());
  for (const char* name : {"packed.txt", "true.txt"}) {
    std::vector<uint8_t> bytes = folder_.read(name);
    ASSERT_GE(bytes.size(), 4u) << name;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVSF") << name;
    EXPECT_EQ(load_game_file(name), "hello") << name;
  }
  for (const char* name : {"plain.txt", "lower.txt"}) {
    std::vector<uint8_t> bytes = folder_.read(name);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello") << name;
  }
  EXPECT_TRUE(folder_.exists("empty.txt"));
  EXPECT_TRUE(folder_.read("empty.txt").empty());
  EXPECT_FALSE(folder_.exists("nothing.txt")) << "empty data cannot be packed";
  std::vector<uint8_t> saved = folder_.read("user/Save/s.txt");
  EXPECT_EQ(std::string(saved.begin(), saved.end()), "saved");
}

TEST_F(WriteFileTest, HostilePathsWriteNothing) {
  folder_.write("inside/.keep", std::string());
  // The game folder's parent is the temporary root: nothing may appear there or anywhere.
  const std::string parent = folder_.path().substr(0, folder_.path().rfind('/'));
  // A unique file name, so any stray write can be found by name.
  const std::string marker = "ostrevan-writefile-escape";
  const std::string paths[] = {
      "..\\" + marker,
      "inside\\..\\..\\" + marker,
      parent + "/" + marker,
      save_ + "\\..\\..\\..\\" + marker,
      "C:\\" + marker,
  };
  // A refused path still returns the offset past the statement, so the script goes on.
  for (const std::string& path : paths) {
    std::string statement = "WriteFile(\"" + path + "\", \"x\", \"FALSE\");";
    EXPECT_EQ(call(cmd_WriteFile, statement), after(statement)) << path;
  }
  struct stat st;
  EXPECT_NE(::stat((parent + "/" + marker).c_str(), &st), 0);
  // On POSIX, "C:\" plus the name is an ordinary relative name, so it is looked for both in the
  // working folder and in the game folder.
  EXPECT_NE(::stat(("C:\\" + marker).c_str(), &st), 0);
  EXPECT_FALSE(folder_.exists("C:\\" + marker));
}

// ---- System ----

class SystemTest : public OtherCommands {
 protected:
  // The files cover each kind of target: a name in mixed case, a plain file, an executable script,
  // a .desktop file, and a name with a blank and a semicolon.
  void SetUp() override {
    OtherCommands::SetUp();
    folder_.write("docs/ReadMe.TXT", std::string("manual"));
    folder_.write("readme.txt", std::string("manual"));
    folder_.write("run.sh", std::string("#!/bin/sh\n"));
    ::chmod((folder_.path() + "/run.sh").c_str(), 0755);
    folder_.write("a.desktop", std::string("[Desktop Entry]\n"));
    folder_.write("my file;x.txt", std::string("blanks"));
  }
  struct Shell {
    int ok;
    std::string target, folder;
  };
  static Shell shell(const std::string& command) {
    char target[CMD_SHELL_PATH_SIZE], folder[CMD_SHELL_PATH_SIZE];
    int ok = cmd_shell_target(command.c_str(), target, folder);
    return {ok, target, folder};
  }
};

TEST_F(SystemTest, OpensAddressesAndPlainGameFilesOnly) {
  const std::string& root = folder_.path();
  struct Case {
    std::string command;
    int ok;
    std::string target;
    std::string folder;
  } cases[] = {
      {"OPEN:http://x", 1, "http://x", ""},
      {"OPEN:https://example.org/a?b=c", 1, "https://example.org/a?b=c", ""},
      {"OPEN:https://a b", 0, "", ""},
      {"OPEN:http://", 0, "", ""},
      {"OPEN:httpx", 0, "", ""},
      {"OPEN:docs\\readme.txt", 1, root + "/docs/ReadMe.TXT", root + "/docs"},
      {"OPEN:readme.txt", 1, root + "/readme.txt", root},
      {"OPEN:my file;x.txt", 1, root + "/my file;x.txt", root},
      {"open:readme.txt", 0, "", ""},
      {"OPEN:..\\x", 0, "", ""},
      {"OPEN:/etc/hosts", 0, "", ""},
      {"OPEN:run.sh", 0, "", ""},
      {"OPEN:a.desktop", 0, "", ""},
      {"OPEN:docs", 0, "", ""},
      {"OPEN:missing.txt", 0, "", ""},
      {"OPEN:" + std::string(1100, 'a'), 0, "", ""},
      {"OPEN:http://" + std::string(1100, 'a'), 0, "", ""},
  };
  for (const Case& c : cases) {
    Shell s = shell(c.command);
    EXPECT_EQ(s.ok, c.ok) << c.command.substr(0, 40);
    EXPECT_EQ(s.target, c.target) << c.command.substr(0, 40);
    EXPECT_EQ(s.folder, c.folder) << c.command.substr(0, 40);
  }
}

// A fake opener first on PATH records its argument count, each argument and its working
// folder, one line each, in a record file of its own: the openers run at once, and lines
// appended to one shared file would interleave. A record shows up whole (renamed in place).
TEST_F(SystemTest, TheOpenerGetsOneArgumentInTheFilesFolder) {
  const std::string bin = folder_.path() + "/bin";
  const std::string records = folder_.path() + "/opened";
  std::filesystem::create_directories(records);
  folder_.write("bin/xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd; } > '" +
                                    records + "/'$$.tmp && mv '" + records + "/'$$.tmp '" +
                                    records + "/'$$.rec\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  {
    const char* path = std::getenv("PATH");
    // bin goes first on PATH so the fake opener is found; ScopedEnv puts PATH back at the end of
    // the block.
    ScopedEnv search("PATH", bin + ":" + (path ? path : ""));
    call(cmd_System, "System(\"OPEN:docs\\readme.txt\");");
    call(cmd_System, "System(\"open:readme.txt\");");
    // Of the five calls, the lower-case prefix and run.sh (which also has extra arguments) are
    // refused, so three openers should run.
    call(cmd_System, "System(\"OPEN:run.sh\", \"LABEL\", \"setup.exe\");");
    call(cmd_System, "System(\"OPEN:my file;x.txt\");");
    call(cmd_System, "System(\"OPEN:http://x\");");
  }
  // The opener runs detached: wait (bounded, in real time) for its three records.
  std::string lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int count = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    int whole = 0;
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
      if (entry.path().extension() != ".rec") continue;
      std::ifstream in(entry.path());
      std::stringstream s;
      s << in.rdbuf();
      lines += s.str();
      whole++;
    }
    count = 0;
    for (char c : lines) count += c == '\n';
    // Each record has three lines (the argument count, the one argument, the working folder), so
    // three whole records give 9 lines.
    if (whole >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count, 9) << lines;
  // The three calls may finish in any order: each record is whole.
  EXPECT_NE(lines.find("1\n" + folder_.path() + "/docs/ReadMe.TXT\n" + folder_.path() + "/docs\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("1\n" + folder_.path() + "/my file;x.txt\n" + folder_.path() + "\n"),
            std::string::npos)
      << lines;
  // For the address, only the argument count and the address are checked; its working folder is
  // not.
  EXPECT_NE(lines.find("1\nhttp://x\n"), std::string::npos) << lines;
}

// ---- Escape over script blocks ----

class EscapeRun : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    vars_install();
    vars_clear_scene();
  }
  void TearDown() override {
    vars_clear_scene();
    ScriptTest::TearDown();
  }
  // main runs its while once and calls f, which escapes from inside two nested whiles. With 1,
  // only f ends, and main goes on to set $after and $end. With 2, main ends too, so only $n is
  // set. $bad is never set, so the levels count blocks, not while loops. Each variable prints as
  // name=value, or "-" when unset.
  std::string run(const std::string& levels) {
    write("start.txt",
          "\nchapter main\n{\n$n=0;\nwhile ($n<1) {\n$n++;\nf();\n$after=1;\n}\n$end=1;\n}\n"
          "function f()\n{\nwhile (1) {\nwhile (1) {\nEscape(" + levels +
              ");\n$bad=1;\n}\n$bad=2;\n}\n$bad=3;\n}\n");
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    if (!ctx) return "no context";
    run_to_end(ctx);
    std::string out;
    for (const char* name : {"$n", "$after", "$end", "$bad"}) {
      Variable* v = var_find(name);
      out += std::string(name) + "=" + (v && v->in_use ? std::to_string(int(var_number(v))) : "-") + " ";
    }
    return out;
  }
};

// 2147483647 asks for far more levels than the two blocks that exist.
TEST_F(EscapeRun, OneLevelReturnsToTheCallerTwoEndItToo) {
  EXPECT_EQ(run("1"), "$n=1 $after=1 $end=1 $bad=- ");
  vars_clear_scene();
  EXPECT_EQ(run("2"), "$n=1 $after=- $end=- $bad=- ");
  vars_clear_scene();
  // More levels than blocks end everything at once.
  EXPECT_EQ(run("2147483647"), "$n=1 $after=- $end=- $bad=- ");
}

// ---- Reset against the command lock ----

TEST_F(OtherCommands, ResetWaitsForTheCommandLock) {
  ASSERT_TRUE(event_try_take(g_command_lock));
  const std::string statement = "Reset();";
  BlockedCall reset([&] { return intptr_t(call(cmd_Reset, statement)); });
  ASSERT_TRUE(reset.asleep());
  EXPECT_EQ(g_state.load(), STATE_RUNNING);
  event_set(g_command_lock);
  intptr_t result = 0;
  ASSERT_TRUE(reset.returned(10000, &result));
  EXPECT_EQ(result, after(statement));
  EXPECT_EQ(g_state.load(), STATE_RESET);
  EXPECT_EQ(g_prev_state.load(), STATE_RUNNING);
  EXPECT_TRUE(event_is_set(g_command_lock)) << "the lock is given back";
}

// Quit is flagged and its event signalled while Reset waits for the lock. Reset returns without
// resetting and without taking the lock, so the test sets the lock itself before ending.
TEST_F(OtherCommands, ResetReturnsWhenQuitComesDuringItsWait) {
  ASSERT_TRUE(event_try_take(g_command_lock));
  BlockedCall reset([&] { return intptr_t(call(cmd_Reset, "Reset();")); });
  ASSERT_TRUE(reset.asleep());
  g_quit.store(1);
  event_set(g_quit_event);
  ASSERT_TRUE(reset.returned(10000));
  EXPECT_EQ(g_state.load(), STATE_RUNNING) << "no reset once quitting";
  EXPECT_FALSE(event_is_set(g_command_lock)) << "the lock stays with its holder";
  event_set(g_command_lock);
}

// Exit returns past its statement, sets g_quit to 1 and signals the quit event.
TEST_F(OtherCommands, ExitRequestsTheQuit) {
  EXPECT_EQ(call(cmd_Exit, "Exit();"), after("Exit();"));
  EXPECT_EQ(g_quit.load(), 1);
  EXPECT_TRUE(event_is_set(g_quit_event));
}

}  // namespace

// ---- End to end: the ostrevan program ----

namespace e2e {

// [プロダクト] bland/name/version, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nbland=Brand\r\nname=OtherE2E\r\nversion=1\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// A persistent counter rises at each start; the first start resets, the second writes its
// files, asks the opener and quits.
const char kStart[] =
    "\nchapter main\n{\n"
    "\t#count++;\n"
    "\tif (#count == 1) {\n\t\tReset();\n\t}\n"
    "\tDateTime($y, $mo, $d, $h, $mi, $s);\n"
    "\tWriteFile(\"year.txt\", $y, \"FALSE\");\n"
    "\tWriteFile(\"packed.txt\", \"hello\");\n"
    "\tWriteFile(\"..\\escape.txt\", \"x\", \"FALSE\");\n"
    "\tWriteFile(\"sub\\..\\..\\escape.txt\", \"x\", \"FALSE\");\n"
    "\tSystem(\"OPEN:docs\\my file;1.txt\");\n"
    "\tSystem(\"OPEN:run.sh\");\n"
    "\tSystem(\"OPEN:..\\game\\docs\\my file;1.txt\");\n"
    "\tSystem(\"OPEN:http://example.org/a?b=c\");\n"
    "\tWriteFile(\"count.txt\", #count, \"FALSE\");\n"
    "\tExit();\n"
    "\tWriteFile(\"after.txt\", \"x\", \"FALSE\");\n"
    "}\n";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace e2e

// The program runs in a child process with dummy SDL drivers, its data under data/, and a fake
// opener first on PATH. The first start raises #count to 1 and resets. The restart raises it to 2,
// writes its files, tries two refused writes and four opens, then exits.
TEST(OtherEndToEnd, ResetRestartsAndExitEndsTheProgramWithZero) {
  namespace fs = std::filesystem;
  GameFolder root;
  const std::string game = root.path() + "/game";
  const std::string data_home = root.path() + "/data";
  const std::string bin = root.path() + "/bin";
  const std::string record = root.path() + "/opened.log";
  root.write("game/system/System.ini", std::string(e2e::kSystemIni));
  root.write("game/start.txt", std::string(e2e::kStart));
  root.write("game/docs/my file;1.txt", std::string("manual"));
  root.write("game/run.sh", std::string("#!/bin/sh\n"));
  ::chmod((game + "/run.sh").c_str(), 0755);
  root.write("data/.keep", std::string());
  // The two detached openers may run at once: each appends its record in one write.
  root.write("bin/xdg-open",
             "#!/bin/sh\nr=$(mktemp)\n"
             "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd; } > \"$r\"\n"
             "cat \"$r\" >> '" + record + "'\nrm -f \"$r\"\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string search = bin + ":" + (path ? path : "");
  // The child only sets its environment and execs the program. _exit(127) ends it if exec fails,
  // without running the test framework's exit code in the copy.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("PATH", search.c_str(), 1);
    setenv("OSTREVAN_INSTANCE_NAME", ("ostrevan-test-other-" + std::to_string(getpid())).c_str(), 1);
    execl(OSTREVAN_EXE, OSTREVAN_EXE, game.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The program's end is the event: on a busy machine the checked build takes its time, and
  // the bound only stops one that hangs (within ctest's own limit).
  int code = -1;
  // The child is polled every 10 ms with WNOHANG. Only a normal exit gives a status code; anything
  // else counts as -1.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // When no normal exit was seen, the child is killed and waited for, so no process is left
  // running after the test.
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(code, 0);
  // count.txt holds 2, showing one Reset and then the second start.
  EXPECT_EQ(e2e::read_text(game + "/count.txt"), "2") << "one Reset, then the second start";
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // year.txt must hold the year of the local clock, as written by DateTime.
  EXPECT_EQ(e2e::read_text(game + "/year.txt"), std::to_string(1900 + local.tm_year));
  EXPECT_EQ(e2e::read_text(game + "/packed.txt").substr(0, 4), "QVSF");
  // after.txt must not exist, because Exit ends the script.
  EXPECT_FALSE(fs::exists(game + "/after.txt")) << "Exit ends the script";
  // Nothing was written beside the game folder.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root.path())) top.push_back(entry.path().filename());
  std::sort(top.begin(), top.end());
  // Only these four names may exist at the top, so neither refused write escaped the game folder.
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "data", "game", "opened.log"}));
  // The persistent counter went to common/val.qvf in the save folder under XDG_DATA_HOME.
  std::string common;
  // val.qvf is looked for in a folder named common anywhere under data_home, because the folders
  // above it are chosen by the program.
  for (const auto& entry : fs::recursive_directory_iterator(data_home))
    if (entry.path().filename() == "val.qvf" && entry.path().parent_path().filename() == "common")
      common = entry.path().string();
  ASSERT_FALSE(common.empty());
  // The saved persistent variables are loaded into this process to check that #count was stored as
  // 2.
  vars_install();
  vars_clear_persistent();
  FileHandle h;
  ASSERT_TRUE(file_open(&h, common.c_str()));
  ASSERT_TRUE(h.load(&h));
  EXPECT_TRUE(vars_load_persistent(h.data, h.size));
  h.release(&h);
  Variable* count = var_find("#count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(var_number(count), 2);
  vars_clear_persistent();
  // The opener ran twice (detached: wait, bounded, for its records), one argument each.
  std::string lines;
  // Only the docs file and the address pass; run.sh and the path with a parent step are refused.
  // Two records of three lines each give 6 lines.
  const auto records_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < records_by) {
    lines = e2e::read_text(record);
    if (std::count(lines.begin(), lines.end(), '\n') >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;
  EXPECT_NE(lines.find("1\n" + game + "/docs/my file;1.txt\n" + game + "/docs\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("1\nhttp://example.org/a?b=c\n"), std::string::npos) << lines;
}
