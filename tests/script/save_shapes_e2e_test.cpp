// Saves made in every shape a script takes load and go on to the same end, end to end through
// game folders on the test clock: a message whose line ran an inline code block, a call or a
// shift that is the last statement of its block, a file whose scan failed, a process started
// just before the save. Each game counts its steps in $trace (one digit a step), saves once
// and loads that save once; after the load it goes on from the save to its end, where the
// trace must be the one a game without the load gives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/system.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "save_load_helpers.h"
#include "scoped.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveShapes\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// The save and the one load: the game goes on after the Save both times.
const char kSaveLoad[] =
    "\tSave(1);\n"
    "\tif (#loaded == 0) {\n"
    "\t\t#loaded = 1;\n"
    "\t\t$trace = $trace * 10 + 9;\n"
    "\t\tLoad(1);\n"
    "\t}\n";

class SaveShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    clear();
  }
  void TearDown() override { clear(); }
  void clear() { clear_saved_game(folder_); }
  // Plays the game in the folder until it sets $phase to 9 (its end) or quits; the load
  // must have come and the trace must be `trace`.
  void play_to_end(double trace) {
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 9 || g_quit.load(); }))
        << "the game did not reach its end; $trace " << number_of("$trace");
    EXPECT_FALSE(g_quit.load()) << "the load failed";
    EXPECT_EQ(number_of("#loaded"), 1) << "the game never loaded";
    EXPECT_EQ(number_of("$trace"), trace);
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

// A message line that runs an inline code block while it types; the save comes after the
// line was played to its end (and, in a second row, while the code block waits).
TEST_F(SaveShapes, AMessageWithAnInlineCodeBlockLoads) {
  FakeFontScope fake;
  const struct {
    const char* name;
    const char* line;
  } rows[] = {
      {"code block", "[m1]ABCDE{Wait(100);}FGHIJ\n"},
      {"two code blocks", "[m1]AB{$x = 5;}CD{$y = 6;}EF\n"},
      {"no code block", "[m1]ABCDEFGHIJ\n"},
      {"kana", "[m1]\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8{Wait(100);}\x82\xa9\x82\xab\x82\xad\x82\xaf\x82\xb1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    folder_.write("start.txt", std::string("\nchapter main\n{\n") +
                                   "\t$trace = 1;\n"
                                   "\tCreateName(\"msg\");\n"
                                   "\tLoadText(\"main\", \"msg\", \"m1\", 1024, 576, 0, 16);\n\tRequest(\"msg/*\", Enter);\n"
                                   "\tWaitText(\"msg/*\");\n"
                                   "\t$trace = $trace * 10 + 2;\n" +
                                   kSaveLoad +
                                   "\t$trace = $trace * 10 + 4;\n"
                                   "\t$phase = 9;\n"
                                   "\tWait(600000);\n"
                                   "<PRE msg>\n" + row.line + "</PRE>\n"
                                   "}\n");
    const bool counts = std::string(row.line).find("$trace") != std::string::npos;
    play_to_end(counts ? 1324 : 124);
  }
}

// A call or shift as the last statement of its block: the calling block waits (or has
// ended) with its cursor at or past its end. The scene, cut or chapter it enters saves.
TEST_F(SaveShapes, ACallOrShiftThatEndsItsBlockLoads) {
  const std::string called = std::string("\t$trace = $trace * 10 + 2;\n") + kSaveLoad +
                             "\t$trace = $trace * 10 + 4;\n"
                             "\t$phase = 9;\n";
  const std::string cut = "cut C\n{\n" + called + "}\n";
  const std::string scene = "\nscene X\n{\n" + called + "}\n";
  const std::string chapter = "\nchapter main\n{\n" + called + "}\n";
  const struct {
    const char* name;
    std::string statement;  // the last of chapter main, after $trace = 1
    std::string tail;       // further definitions of start.txt
  } rows[] = {
      {"call_scene, then the brace", "\tcall_scene x.txt->X\n}\n", ""},
      {"call_scene with the brace on it", "\tcall_scene x.txt->X}\n", ""},
      {"call_scene quoted, ';'", "\tcall_scene \"x.txt->X\";\n}\n", ""},
      {"call_scene inside if", "\tif (1) {\n\t\tcall_scene x.txt->X\n\t}\n}\n", ""},
      {"call_cut", "\tcall_cut C\n}\n", cut},
      {"call", "\tcall C}\n", cut},
      {"call_chapter", "\tcall_chapter y.txt\n}\n", ""},
      {"shift_scene", "\tshift_scene x.txt->X\n}\n", ""},
      {"shift_cut", "\tshift_cut C;\n}\n", cut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    folder_.write("x.txt", scene);
    folder_.write("y.txt", chapter);
    folder_.write("start.txt",
                  "\nchapter main\n{\n\t$trace = 1;\n" + row.statement + row.tail);
    play_to_end(124);
  }
}

// A file whose scan fails stays bound in its slot: a save made after it was met loads.
TEST_F(SaveShapes, AFileWhoseScanFailedLoads) {
  const char* const broken[] = {
      "\nfunction broken($y)\n",
      "\nscene Y\n{\n\t$z = 1;\n",
      "\nscene X\n{\n\t$trace = $trace * 10 + 5;\n}\nfunction broken($y)\n",
      "\nscene X\n{\n<PRE m>\n[a] open\n}\n",
  };
  const struct {
    const char* name;
    std::string head;  // start.txt before its chapter
    std::string met;   // how the chapter meets bad.txt
  } ways[] = {
      {"#include", "#include \"bad.txt\"\n", ""},
      {"call_scene", "", "\tcall_scene bad.txt->X\n"},
      {"missing file", "", "\tcall_scene none.txt->X\n"},
  };
  for (const char* text : broken) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + " of:" + text);
      clear();
      folder_.write("bad.txt", text);
      folder_.write("start.txt", way.head + "\nchapter main\n{\n\t$trace = 1;\n" + way.met +
                                     "\t$trace = $trace * 10 + 2;\n" + kSaveLoad +
                                     "\t$trace = $trace * 10 + 4;\n"
                                     "\t$phase = 9;\n"
                                     "\tWait(600000);\n"
                                     "}\n");
      // The scan's blocks went with its failure: the scene in the broken file never runs.
      play_to_end(124);
    }
  }
}

// A process started (and asked to run) just before the save runs after the load: it counts
// to its end, where the main block waits for it.
TEST_F(SaveShapes, AProcessStartedJustBeforeTheSaveRunsAfterTheLoad) {
  const struct {
    const char* name;
    const char* start;  // between CreateProcess and the save
  } rows[] = {
      {"Start", "\tRequest(\"p\", Start);\n"},
      {"Start, then a wait", "\tRequest(\"p\", Start);\n\tWait(50);\n"},
      {"not started", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    const bool started = row.start[0] != 0;
    folder_.write("start.txt", std::string("\nchapter main\n{\n") +
                                   "\t$trace = 1;\n"
                                   "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n" + row.start +
                                   kSaveLoad +
                                   (started ? "" : "\tRequest(\"p\", Start);\n") +
                                   "\twhile ($done == 0) {\n\t\tWait(10);\n\t}\n"
                                   "\t$trace = $trace * 10 + 4;\n"
                                   "\t$phase = 9;\n"
                                   "\tWait(600000);\n"
                                   "}\n"
                                   "cut P\n{\n"
                                   "begin:\n"
                                   "\t$count = 0;\n"
                                   "\twhile ($count < 5) {\n"
                                   "\t\t$count = $count + 1;\n"
                                   "\t\tWait(10);\n"
                                   "\t}\n"
                                   "\t$done = 1;\n"
                                   "}\n");
    play_to_end(14);
    EXPECT_EQ(number_of("$count"), 5);
  }
}

// A slot is one moment of the game, whichever block saves while others run: each block
// counts two variables up one after the other, without a wait, so between its statements
// they differ by what its place says. After the load every block goes on from its saved
// place with the saved variables, and when it stops the two are equal again.
TEST_F(SaveShapes, ASaveWhileOtherBlocksRunIsOneMomentOfTheGame) {
  const struct {
    const char* name;
    std::string main;     // the chapter's body
    std::string process;  // cut P's body after begin:
  } rows[] = {
      {"a process saves while the main block counts",
       "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n"
       "\tRequest(\"p\", Start);\n"
       "\twhile ($saved == 0 || $b < 3000) {\n\t\t$a = $a + 1;\n\t\t$b = $b + 1;\n\t}\n",
       "\tWait(5);\n" + std::string(kSaveLoad) + "\t$saved = 1;\n"},
      {"the main block saves while a process counts",
       "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n"
       "\tRequest(\"p\", Start);\n"
       "\twhile ($b == 0) {\n\t\tWait(10);\n\t}\n" + std::string(kSaveLoad) +
           "\t$stop = 1;\n"
           "\twhile ($stopped == 0) {\n\t\tWait(10);\n\t}\n",
       "\twhile ($stop == 0) {\n\t\t$a = $a + 1;\n\t\t$b = $b + 1;\n\t}\n\t$stopped = 1;\n"},
  };
  for (int round = 0; round < 3; round++) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      clear();
      folder_.write("start.txt", "\nchapter main\n{\n\t$a = 0;\n\t$b = 0;\n" + row.main +
                                     "\t$phase = 9;\n\tWait(600000);\n}\n"
                                     "cut P\n{\nbegin:\n" + row.process + "}\n");
      EngineHarness engine(folder_);
      ASSERT_TRUE(engine.start());
      ASSERT_TRUE(
          advance_until(engine, [] { return number_of("$phase") == 9 || g_quit.load(); }));
      EXPECT_FALSE(g_quit.load()) << "the load failed";
      EXPECT_EQ(number_of("#loaded"), 1);
      EXPECT_GT(number_of("$b"), 0);
      EXPECT_EQ(number_of("$a"), number_of("$b"));
      EXPECT_TRUE(end_script(engine));
      engine.stop();
    }
  }
}

// A save from one process while the main block stops another that counts without a wait
// (so the save's wait holds it at a statement boundary): the main block replaces it with a
// new CreateProcess, deletes it, or asks it to stop, and each of those statements first
// freezes the scene, whose present paces its frame inside the scene lock. The save and the
// statement take turns; neither waits for the other past a bound counted on the test clock.
// The slot saved last then loads and the game goes on to its end again.
TEST_F(SaveShapes, ASaveWhileTheMainBlockStopsABusyProcessGoesOn) {
  const struct {
    const char* name;
    const char* stop;  // the main block's statement that stops process p
  } rows[] = {
      {"replaced", "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n"},
      {"deleted", "\tDelete(\"p\");\n"},
      {"asked to stop", "\tRequest(\"p\", Stop);\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    folder_.write("start.txt",
                  std::string("\nchapter main\n{\n") +
                      "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n\tRequest(\"p\", Start);\n"
                      "\tCreateProcess(\"s\", 0, 0, 0, \"S\");\n\tRequest(\"s\", Start);\n"
                      "\twhile ($saves < 3) {\n\t\tWait(1);\n\t}\n" +
                      row.stop +
                      "\t$stopped = 1;\n"
                      "\twhile ($saved == 0) {\n\t\tWait(1);\n\t}\n"
                      "\tif (#loaded == 0) {\n\t\t#loaded = 1;\n\t\tLoad(1);\n\t}\n"
                      "\t$phase = 9;\n\tWait(600000);\n}\n"
                      "cut P\n{\nbegin:\n\twhile (1) {\n\t\t$a = $a + 1;\n\t}\n}\n"
                      "cut S\n{\nbegin:\n"
                      "\twhile ($stopped == 0) {\n\t\tSave(1);\n\t\t$saves = $saves + 1;\n\t}\n"
                      "\t$saved = 1;\n}\n");
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    // From the process's first count, both runs (to the load, and from it to the end) come
    // within two minutes of the test clock, where they need well under a second of it. The clock moves
    // a frame at a time, each after a short pause, so that it cannot run far ahead of
    // threads a busy machine is slow to run.
    uint32_t moved = 0;
    const bool ended = engine.wait_until(
        [&] {
          if (number_of("$phase") == 9 || g_quit.load() || moved >= 120000) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          engine.advance(16);
          if (number_of("$a") >= 1) moved += 16;
          return false;
        },
        300);
    ASSERT_TRUE(ended);
    ASSERT_LT(moved, 120000u) << "the save or the stop stood still; $a " << number_of("$a")
                              << ", $saves " << number_of("$saves");
    EXPECT_FALSE(g_quit.load()) << "the load failed";
    EXPECT_EQ(number_of("#loaded"), 1);
    EXPECT_EQ(number_of("$phase"), 9);
    EXPECT_GE(number_of("$saves"), 3);
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
}

}  // namespace
