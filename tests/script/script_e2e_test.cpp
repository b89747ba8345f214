// Scripts end to end: a start script, an include and a second file of scenes compute into
// '$' and '#' variables, branch, loop, call and shift inside the running engine; a restart
// keeps the '$' variables and reads the '#' ones back from common/val.qvf; a hostile
// common/val.qvf leaves the persistent variables empty and the game running.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/file.h"
#include "core/input.h"
#include "core/wndproc.h"
#include "e2e_helpers.h"
#include "platform/message.h"
#include "pointer_input.h"
#include "platform/sync.h"
#include "core/settings.h"
#include "core/system.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "scoped.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=ScriptE2E\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "#include \"lib.txt\"\n"
    "chapter main\n{\n"
    "\t#starts++;\n"
    "\t$runs++;\n"
    "\t$sum = 0;\n"
    "\t$i = 0;\n"
    "\twhile ($i < 5) {\n\t\t$i++;\n\t\t$sum += $i;\n\t}\n"
    "\tif ($sum == 15) {\n\t\t$branch = \"fifteen\";\n\t} else {\n\t\t$branch = \"other\";\n\t}\n"
    "\taddTwo();\n"
    "\tcall_scene scenes.txt->First\n"
    "\t$after = \"back\";\n"
    "\t$done = 1;\n"
    "}\n";

// Each file starts with a line break: a definition at a file's first byte is not one.
const char kLib[] = "\nfunction addTwo()\n{\n\t$sum += 2;\n}\n";

const char kScenes[] =
    "\nscene First\n{\n\t$visited = \"first\";\n\tshift_scene scenes.txt->Second;\n"
    "\t$never = 1;\n}\n"
    "scene Second\n{\n\t$shifted = 1;\n\tcall_cut Inner;\n\t$cut_returned = 1;\n}\n"
    "cut Inner\n{\n\t$cut = 1;\n}\n";

std::string text_of(const char* name) {
  Variable* v = var_find(name);
  if (!v) return "<none>";
  char buffer[VAR_TEXT_SIZE];
  var_copy_text(v, buffer, sizeof buffer);
  return buffer;
}

class ScriptEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("start.txt", kStart);
    folder_.write("lib.txt", kLib);
    folder_.write("scenes.txt", kScenes);
    vars_clear_scene();
  }
  void TearDown() override {
    vars_clear_scene();
    vars_clear_persistent();
  }
  // The bytes a script wrote into a file of the game folder.
  std::string written(const char* name) const {
    const std::vector<uint8_t> bytes = folder_.read(name);
    return std::string(bytes.begin(), bytes.end());
  }
  bool done(EngineHarness& engine) {
    return engine.wait_until([] { return number_of("$done") == 1; }, 10);
  }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

TEST_F(ScriptEndToEnd, ComputesBranchesCallsAndKeepsVariablesOverARestart) {
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("#starts"), 1);
  EXPECT_EQ(number_of("$runs"), 1);
  EXPECT_EQ(number_of("$sum"), 17);
  EXPECT_EQ(text_of("$branch"), "fifteen");
  EXPECT_EQ(text_of("$visited"), "first");
  EXPECT_EQ(number_of("$shifted"), 1);
  EXPECT_EQ(number_of("$cut"), 1);
  EXPECT_EQ(number_of("$cut_returned"), 1);
  EXPECT_EQ(var_find("$never"), nullptr);  // the shift ended the first scene
  EXPECT_EQ(text_of("$after"), "back");

  // As Save(0) will: the persistent variables go to common/val.qvf; then a restart.
  ASSERT_TRUE(vars_save_common());
  var_set_number(var_get_or_create("$done"), 0);
  var_set_number(var_get_or_create("#starts"), 40);  // not saved: the file's value comes back
  engine_set_state(STATE_RESET);
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("$runs"), 2);    // scene variables survive
  EXPECT_EQ(number_of("#starts"), 2);  // read back from the file, then counted
  engine.stop();
}

// A full-width blank (CP932 81 40) between the parts of a statement is a blank, as a space
// or a tab is: scripts written in Japanese editors put them there.
TEST_F(ScriptEndToEnd, FullWidthBlanksInsideAStatementAreBlanks) {
  // '~' stands for the full-width blank.
  std::string script =
      "\nchapter main\n{\n"
      "\t$fw~=~7~+~5;\n"
      "\t$n = 0;\n"
      "\twhile ($n~<~3) {\n\t\t$n~+=~2;\n\t}\n"
      "\t$done = 1;\n"
      "}\n";
  for (size_t at; (at = script.find('~')) != std::string::npos;) script.replace(at, 1, "\x81\x40");
  folder_.write("start.txt", script);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("$fw"), 12);
  EXPECT_EQ(number_of("$n"), 4);
  engine.stop();
}

// A chapter called in another file runs in a context of its own, which its return ends: its
// objects go with it, and the caller's chain (what a save writes, what every later call adds
// to) holds no context of the call afterwards.
TEST_F(ScriptEndToEnd, AReturnedChapterCallLeavesNeitherItsObjectsNorItsContext) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"own\", 0, 0, 0, 64, 32, #203040);\n"
                "\tcall_chapter other.txt\n"
                "\t$back = $made + 1;\n"
                "\t$done = 1;\n"
                "\tWaitKey();\n"
                "}\n");
  folder_.write("other.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"called\", 0, 0, 0, 48, 16, #C08040);\n"
                "\t$made = 1;\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("$back"), 2);
  ASSERT_TRUE(engine.lock_scene());
  const bool own = find_object("own") != nullptr;
  const bool called = find_object("called") != nullptr;
  engine.unlock_scene();
  EXPECT_TRUE(own);
  EXPECT_FALSE(called);
  EXPECT_EQ(g_script_roots[0].next, nullptr);
  EXPECT_EQ(g_script_roots[0].callee, nullptr);
  ASSERT_TRUE(end_script(engine));
  engine.stop();
}

TEST_F(ScriptEndToEnd, AHostileCommonFileLeavesThePersistentVariablesEmpty) {
  std::string common;
  {
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(done(engine));
    common = std::string(g_settings.save_folder) + "/common/val.qvf";
    engine.stop();
  }
  // A block that claims more records than it holds, written as it stands.
  std::string block(16 + 1024, '\0');
  std::memcpy(block.data(), "QVSG\xC5\x57\xF2\xF1", 8);
  const uint32_t total = 16 + 1024, count = 2;
  std::memcpy(block.data() + 8, &total, 4);
  std::memcpy(block.data() + 12, &count, 4);
  FileHandle handle;
  ASSERT_TRUE(file_open(&handle, common.c_str()));
  ASSERT_TRUE(handle.open_write(&handle));
  ASSERT_EQ(handle.write(&handle, block.data(), 1, block.size()), block.size());
  ASSERT_EQ(handle.close(&handle), 0);
  handle.release(&handle);

  vars_clear_scene();
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("#starts"), 1);  // empty at start, counted once
  EXPECT_TRUE(engine.pump());          // still running
  engine.stop();
}

// A chapter (no name space of its own) that shifts to a scene: the shift deletes the
// chapter's objects and makes the scene's root; the scene's objects are made under it and
// drawn, and the chapter's end takes none of them.
TEST_F(ScriptEndToEnd, AChapterShiftsToASceneWhoseObjectsAreMadeAndShown) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"old\", 0, 0, 0, 1024, 576, #0000FF);\n"
                "\tshift_scene shifted.txt->Shown\n"
                "\tWriteFile(\"never.txt\", \"1\", FALSE);\n}\n");
  folder_.write("shifted.txt",
                "\nscene Shown\n{\n"
                "\tCreateColor(\"box\", 10, 100, 100, 50, 40, #FF0000);\n"
                "\t$x = \"none\";\n"
                "\tPosition(\"box\", $x, $y);\n"
                "\tWriteFile(\"made.txt\", $x, FALSE);\n"
                "\tselect {\n\t\tcase never {\n\t\t}\n\t}\n}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  // The scene waits in its select: the frame it let the render thread show is there.
  ASSERT_TRUE(advance_until(
      engine, [&] { return !written("made.txt").empty() && event_waiter_count(g_var_changed) > 0; },
      4, 10));
  ASSERT_TRUE(advance_until(
      engine,
      [&] {
        const std::vector<uint32_t> frame = engine.frame();
        return !frame.empty() && (frame[size_t(120) * 1024 + 120] & 0xFFFFFF) == 0xFF0000 &&
               (frame[size_t(300) * 1024 + 500] & 0xFFFFFF) == 0;
      },
      4, 10));
  // The scene found its box where it made it; the chapter never went on after the shift.
  EXPECT_EQ(written("made.txt"), "100");
  EXPECT_FALSE(folder_.exists("never.txt"));
  ASSERT_TRUE(engine.lock_scene());
  int found = 0;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1) {
      found += obj_find_path(root_first_object(r->context_id), "Shown/box") != nullptr;
      EXPECT_EQ(obj_find_path(root_first_object(r->context_id), "old"), nullptr);
    }
  engine.unlock_scene();
  EXPECT_EQ(found, 1);
  engine_request_quit();
  engine.stop();
}

// A scene and a chapter of other files called over and over while a process runs and looks
// its picture up: each scene call loads its file again (it was let go when its scene
// ended) and scans its definitions into the context whose blocks the process looks its
// statements up in; each chapter call adds a context of its own to the scene. The process
// never meets a block or a context half made (the thread checks of scripts/test watch the
// two meet).
TEST_F(ScriptEndToEnd, FilesLoadForCallsWhileAProcessLooksUpItsStatementsAndPicture) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bar\", 0, 0, 0, 16, 576, #FFFFFF);\n"
                "\tCreateProcess(\"walker\", 5, 0, 0, \"Walk\");\n"
                "\tRequest(\"walker\", Start);\n"
                "\twhile ($x == 0) {\n\t\tWait(1);\n\t}\n"
                "\t$i = 0;\n"
                "\twhile ($i < 50) {\n\t\t$i++;\n\t\tcall_scene scenes.txt->Visit\n"
                "\t\tcall_chapter chapter.txt->main\n\t}\n"
                "\t$stop = 1;\n"
                "\tWaitKey();\n}\n"
                "cut Walk\n{\nbegin:\n"
                "\t$x = 0;\n"
                "\twhile ($stop == 0) {\n\t\t$x++;\n\t\tMove(\"bar\", 0, $x, 0, NULL, FALSE);\n\t}\n"
                "\t$done = 1;\n}\n");
  folder_.write("scenes.txt", "\nscene Visit\n{\n\t$visits++;\n}\n");
  folder_.write("chapter.txt", "\nchapter main\n{\n\t$chapters++;\n}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$done") == 1; }, 4, 20));
  EXPECT_EQ(number_of("$visits"), 50);
  EXPECT_EQ(number_of("$chapters"), 50);
  engine_request_quit();
  engine.stop();
}

// Three process blocks write their own files in one folder 300 times each, reading each
// back at once; every write opens with a sweep of the folder's leftover temporaries, which
// must never take another block's write under way: nothing is lost.
TEST_F(ScriptEndToEnd, ProcessBlocksWritingInOneFolderLoseNoWrite) {
  std::string s = "\nchapter main\n{\n";
  for (const char* p : {"1", "2", "3"})
    s += std::string("\tCreateProcess(\"w") + p + "\", 0, 0, 0, \"Writer" + p + "\");\n" +
         "\tRequest(\"w" + p + "\", Start);\n";
  s += "\twhile ($done1 + $done2 + $done3 < 3) {\n\t\tWait(1);\n\t}\n"
       "\t$done = 1;\n"
       "\tWaitKey();\n}\n";
  for (const char* p : {"1", "2", "3"}) {
    const std::string i = std::string("$i") + p, file = std::string("\"out\\\\w") + p + ".txt\"";
    s += std::string("cut Writer") + p + "\n{\nbegin:\n" +
         "\t" + i + " = 0;\n" +
         "\t$lost" + p + " = 0;\n" +
         "\twhile (" + i + " < 300) {\n" +
         "\t\t" + i + "++;\n" +
         "\t\tWriteFile(" + file + ", " + i + ", FALSE);\n" +
         "\t\t$back" + p + " = ReadFile(" + file + ");\n" +
         "\t\tif (" + i + " != $back" + p + ") {\n\t\t\t$lost" + p + "++;\n\t\t}\n" +
         "\t}\n" +
         "\t$done" + p + " = 1;\n}\n";
  }
  folder_.write("start.txt", s);
  folder_.write("out/readme.txt", "the writers' folder");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$done") == 1; }, 4, 120));
  for (const char* p : {"1", "2", "3"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(number_of((std::string("$lost") + p).c_str()), 0);
    EXPECT_EQ(written((std::string("out/w") + p + ".txt").c_str()), "300");
  }
  // Nothing but the files is left in the folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder_.path() + "/out")) files += !e.path().empty();
  EXPECT_EQ(files, 4u);
  engine_request_quit();
  engine.stop();
}

// Substituted values reach their commands whole: a function taking six variables, five of
// them 1,000-byte strings, gets every one of them and hands each on to WriteFile. A
// statement whose values its stored command text cannot hold is refused as a whole (nothing
// made, the script goes on), never made with a cut text. A number variable's text is
// refreshed when it is substituted, so a later comparison with its digits holds. The script
// writes what it saw; the test reads the files.
TEST_F(ScriptEndToEnd, SubstitutedValuesArriveWholeOrTheStatementIsRefused) {
  std::string s = "\nfunction six($pa, $pb, $pc, $pd, $pe, $pf)\n{\n";
  for (const char* p : {"a", "b", "c", "d", "e", "f"})
    s += std::string("\tWriteFile(\"") + p + ".txt\", $p" + p + ", FALSE);\n";
  s += "}\n";
  s += "chapter main\n{\n";
  for (int i = 1; i <= 5; i++)
    s += "\t$v" + std::to_string(i) + " = \"" + std::string(1000, char('k' + i)) + "\";\n";
  s += "\t$v6 = \"hello\";\n"
       "\tsix($v1, $v2, $v3, $v4, $v5, $v6);\n"
       "\t$p = \"1" + std::string(900, ' ') + "\";\n"
       "\t$wide = \"none\";\n"
       "\t$narrow = \"none\";\n"
       "\tCreateChoice(\"wide\", $p, $p, $p, $p, $p, $p);\n"
       "\tCreateChoice(\"narrow\", 1, 1, 1, 1, 1, 1);\n"
       "\tPosition(\"wide\", $wide, $y);\n"
       "\tPosition(\"narrow\", $narrow, $y);\n"
       "\tWriteFile(\"wide.txt\", $wide, FALSE);\n"
       "\tWriteFile(\"narrow.txt\", $narrow, FALSE);\n"
       "\t$n = 5;\n"
       "\t$before = $n == \"5\";\n"
       "\tCreateName($n);\n"
       "\t$after = $n == \"5\";\n"
       "\t$five = \"none\";\n"
       "\tPosition(\"5\", $five, $y);\n"
       "\tWriteFile(\"before.txt\", $before, FALSE);\n"
       "\tWriteFile(\"after.txt\", $after, FALSE);\n"
       "\tWriteFile(\"five.txt\", $five, FALSE);\n"
       "\tWriteFile(\"done.txt\", \"1\", FALSE);\n"
       "\tselect {\n\t\tcase never {\n\t\t}\n\t}\n}\n";
  folder_.write("start.txt", s);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(
      engine, [&] { return folder_.exists("done.txt") && event_waiter_count(g_var_changed) > 0; },
      4, 10));
  int i = 1;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
    EXPECT_EQ(written(name), std::string(1000, char('k' + i++))) << name;
  EXPECT_EQ(written("f.txt"), "hello");
  EXPECT_EQ(written("wide.txt"), "none");
  EXPECT_EQ(written("narrow.txt"), "0");
  EXPECT_EQ(written("before.txt"), "0");
  EXPECT_EQ(written("after.txt"), "1");
  // The substituted number named the object CreateName made.
  EXPECT_EQ(written("five.txt"), "0");
  engine_request_quit();
  engine.stop();
}

// A '$' parameter takes TRUE and FALSE as the numbers 1 and 0 whatever it held before: after
// a call with a text, a call with true or FALSE takes the branch of its number. Each call
// adds a digit: 1 when the parameter equals one, 2 when it equals zero, 3 otherwise.
TEST_F(ScriptEndToEnd, TrueAndFalseMakeAParameterANumberAfterAText) {
  folder_.write("start.txt",
                "\nfunction judge($x)\n{\n"
                "\t$digit = 3;\n"
                "\tif ($x == 1) {\n\t\t$digit = 1;\n\t}\n"
                "\tif ($x == 0) {\n\t\t$digit = 2;\n\t}\n"
                "\t$seen = $seen * 10 + $digit;\n}\n"
                "chapter main\n{\n"
                "\t$seen = 0;\n"
                "\tjudge(\"yes\");\n\tjudge(true);\n"
                "\tjudge(\"no\");\n\tjudge(FALSE);\n"
                "\tjudge(\"maybe\");\n\tjudge(TRUE);\n"
                "\t$done = 1;\n}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(done(engine));
  EXPECT_EQ(number_of("$seen"), 313231);
  engine.stop();
}

// Includes load depth first in the order the files name them: start.txt names b, f and c;
// b names d; f names g and then fails its include step (an "#include" with nothing after
// it); c names e. The files come in as start, b, d, f, g, c, e: the first of the two who()
// functions is d's, and the failing f keeps neither the game from starting nor c from
// loading e. The script writes what each call left.
TEST_F(ScriptEndToEnd, IncludesLoadDepthFirstAndAFailingOneStopsOnlyItself) {
  folder_.write("start.txt",
                "\n#include \"b.txt\"\n#include \"f.txt\"\n#include \"c.txt\"\n"
                "chapter main\n{\n\t$g = 0;\n\t$e = 0;\n\twho();\n\tg_here();\n\te_here();\n"
                "\tWriteFile(\"out/who.txt\", $who, FALSE);\n"
                "\tWriteFile(\"out/g.txt\", $g, FALSE);\n"
                "\tWriteFile(\"out/e.txt\", $e, FALSE);\n"
                "\tWriteFile(\"out/done.txt\", \"1\", FALSE);\n}\n");
  folder_.write("b.txt", "\n#include \"d.txt\"\nfunction b_here()\n{\n}\n");
  folder_.write("c.txt", "\n#include \"e.txt\"\nfunction who()\n{\n\t$who = \"C\";\n}\n");
  folder_.write("d.txt", "\nfunction who()\n{\n\t$who = \"D\";\n}\n");
  folder_.write("e.txt", "\nfunction e_here()\n{\n\t$e = 1;\n}\n");
  folder_.write("f.txt", "\n#include \"g.txt\"\nfunction f_here()\n{\n}\n#include  \n");
  folder_.write("g.txt", "\nfunction g_here()\n{\n\t$g = 1;\n}\n");
  // The results go to a folder of their own: e.txt and g.txt are scripts of the game.
  folder_.write("out/.keep", "");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [&] { return folder_.exists("out/done.txt"); }));
  EXPECT_EQ(written("out/who.txt"), "D");
  EXPECT_EQ(written("out/g.txt"), "1");
  EXPECT_EQ(written("out/e.txt"), "1");
  engine.stop();
}

// An Enter pressed and released while WaitKey goes round its wait (woken by a variable
// change) still ends it. The test holds the scene lock, which WaitKey takes before it waits
// again, until both key messages are handled: by then the key-up has reset the Enter event,
// and only the Enter latch is left to end the wait.
TEST_F(ScriptEndToEnd, AnEnterPressedAndReleasedWhileWaitKeyGoesRoundEndsIt) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tWaitKey();\n"
                "\t$done = 1;\n"
                "}\n");
  constexpr uint32_t kEnterScan = 0x1C;
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  const Handle enter = input_event_handle(INPUT_ENTER);
  ASSERT_TRUE(engine.wait_until([&] { return event_waiter_count(enter) > 0; }, 10));
  engine.advance(WNDPROC_KEY_GUARD_MS + 1);
  ASSERT_TRUE(engine.lock_scene());
  // A variable changes (as any script's assignment signals it): WaitKey leaves its wait.
  event_set(g_var_changed);
  const bool left = engine.wait_until([&] { return event_waiter_count(enter) == 0; }, 10);
  const bool pressed = left && key_press(engine, VK_RETURN, kEnterScan, false);
  const bool released = event_is_set(enter) == 0;
  engine.unlock_scene();
  ASSERT_TRUE(left);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(released);
  EXPECT_TRUE(advance_until(engine, [] { return number_of("$done") == 1; }, 4, 10));
  engine.stop();
}

}  // namespace
