// Scripts through the engine's real start-up and shutdown (the engine harness: a temporary
// game folder, SDL's dummy drivers, the test clock): a game that starts from its start
// script, and broken or hostile start scripts that are refused or survived.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "core/system.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "scene/object.h"
#include "script/script.h"
#include "script/var.h"
#include "script_fixture.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

// A command that runs on until the test lets it go (a heavy filter on a slow machine).
struct LongCommand {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool let_go = false;
};
LongCommand g_long;

char* long_handler(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  char* after = record_handler(ctx, block, cursor);
  std::unique_lock<std::mutex> lock(g_long.mutex);
  g_long.inside = true;
  g_long.changed.notify_all();
  g_long.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_long.let_go; });
  return after;
}

// System.ini naming start.txt as the start script.
std::string system_ini() { return cp("[スクリプト]\r\nstart=start.txt\r\n"); }

// The game folder of a game whose SetShade runs on in the long command, with the stop's
// watchdog at 50 ms and the command not yet entered.
void write_long_game(GameFolder& folder, const char* game) {
  g_recorder.clear();
  g_script_stop_timeout_ms = 50;
  g_long.inside = g_long.let_go = false;
  folder.write("system/System.ini", system_ini());
  folder.write("start.txt", game);
}

// Starts the game and runs it until its script is inside the long command.
::testing::AssertionResult start_into_long_command(EngineHarness& engine) {
  if (!engine.start()) return ::testing::AssertionFailure() << "the engine did not start";
  if (!advance_until(engine, [] {
        std::lock_guard<std::mutex> guard(g_long.mutex);
        return g_long.inside;
      }))
    return ::testing::AssertionFailure() << ::testing::PrintToString(g_recorder.snapshot());
  return ::testing::AssertionSuccess();
}

// Lets the long command end.
void let_long_command_go() {
  {
    std::lock_guard<std::mutex> guard(g_long.mutex);
    g_long.let_go = true;
  }
  g_long.changed.notify_all();
}

class ScriptEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(saved_, g_commands, sizeof saved_);
    saved_watchdog_ = g_script_stop_timeout_ms;
    g_recorder.clear();
    codepage_set(932);
  }
  void TearDown() override {
    std::memcpy(g_commands, saved_, sizeof saved_);
    command_table_changed();
    g_script_stop_timeout_ms = saved_watchdog_;
  }
  // Nothing of the scripts is left: no context in either chain, no display-tree root.
  static void expect_nothing_left() {
    for (ScriptContext& root : g_script_roots) {
      EXPECT_EQ(root.in_use, 0);
      EXPECT_EQ(root.next, nullptr);
    }
    EXPECT_EQ(g_scene_roots.context_id, -1);
    EXPECT_EQ(g_scene_roots.next, nullptr);
  }
  // The game's script thread has come to the end of its chapter and ended. The clock moves
  // on meanwhile, for the waits that a lost wake-up would leave to their time-out.
  static bool game_ended(EngineHarness& engine) {
    ScriptContext* root = &g_script_roots[0];
    if (root->in_use && root->thread != HANDLE_NONE && thread_has_ended(root->thread)) return true;
    engine.advance(10);
    return false;
  }
  CommandEntry saved_[COMMAND_COUNT];
  uint32_t saved_watchdog_ = 0;
};

TEST_F(ScriptEngine, AGameStartsFromItsStartScriptAndQuitsCleanly) {
  for (CommandEntry& e : g_commands) e.handler = record_handler;
  GameFolder folder;
  folder.write("system/System.ini", system_ini());
  folder.write("start.txt",
               cp("// The game starts here.\n"
                  "#include \"Script\\LIB.txt\"\n"
                  "chapter main\n{\n"
                  "\tCreateColor(\"back\", 0, 0, 0, 1024, 576, \"#203040\");\n"
                  "<PRE opening>\n[op01]\tようこそ、表の世界へ。\n[op02]\tボタンを押してください。\n</PRE>\n"
                  "\tShowLine(\"一行目\", 40);\n"
                  "\tShowLine(\"二行目\", 80);\n"
                  "\tWaitKey();\n}\n"));
  folder.write("script/lib.txt",
               cp("// Shared functions.\n"
                  "function ShowLine(\"line\", y)\n{\n\tCreateText(\"t\", line, y);\n\tDraw(200);\n}\n"));
  {
    EngineHarness engine(folder);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.wait_until([&] { return game_ended(engine); }));
    EXPECT_EQ(g_recorder.snapshot(),
              (std::vector<std::string>{
                  "CreateColor:back|0|0|0|1024|576|#203040",
                  cp("CreateText:t|一行目|40"), "Draw:200",
                  cp("CreateText:t|二行目|80"), "Draw:200",
                  "WaitKey",
              }));
    ScriptContext* root = &g_script_roots[0];
    EXPECT_EQ(root->files[1].data != nullptr, true);
    EXPECT_EQ(root->include_flags[1], 1);
    EXPECT_NE(root->unique_id, -1);
    engine_request_quit();
    EXPECT_EQ(app_main_loop(), 0);  // the loop ends through the quit: exit code 0
    engine.stop();
  }
  expect_nothing_left();
}

// A statement that holds the game's thread until the test lets it go.
std::atomic<int> g_released{0};
char* held_handler(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  char* after = record_handler(ctx, block, cursor);
  while (!g_released.load() && !g_quit.load()) std::this_thread::yield();
  return after;
}

struct Request {
  int result = -1;
};
uint32_t request_system_script(void* arg) {
  static_cast<Request*>(arg)->result = script_run_system_script("sys.txt", "");
  return 0;
}

TEST_F(ScriptEngine, ASystemScriptEntersFromTheRunningGameAndHandsBack) {
  for (CommandEntry& e : g_commands) e.handler = record_handler;
  command_find("WaitKey")->handler = held_handler;
  g_released = 0;
  GameFolder folder;
  folder.write("system/System.ini", system_ini());
  folder.write("start.txt", "\nchapter main\n{\n\tWait(g1);\n\tWaitKey();\n\tWait(g2);\n}\n");
  folder.write("sys.txt", "\nchapter main\n{\n\tWait(s1);\n\tWait(s2);\n}\n");
  // Each run in this process starts its clock far from the last one's: a system script
  // asked for within 300 ms of the last is refused.
  static uint32_t runs = 0;
  EngineHarness engine(folder, 10000 + 10000000 * ++runs);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([&] {
    engine.advance(10);
    return g_recorder.snapshot().size() == 2;
  }));
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_EQ(scene_is_live(), 1);

  // The game is inside WaitKey: the request switches to the system script at once.
  Request request;
  Handle thread = thread_create(1, request_system_script, &request);
  ASSERT_TRUE(engine.wait_until([&] {
    engine.advance(10);
    return thread_has_ended(thread) != 0;
  }));
  EXPECT_EQ(request.result, 1);
  g_released = 1;
  ASSERT_TRUE(engine.wait_until([&] {
    engine.advance(10);
    return g_recorder.snapshot().size() == 5 && g_state.load() == STATE_RUNNING;
  }));
  EXPECT_EQ(g_recorder.snapshot(),
            (std::vector<std::string>{"Wait:g1", "WaitKey", "Wait:s1", "Wait:s2", "Wait:g2"}));
  EXPECT_TRUE(engine.wait_until([&] {
    engine.advance(10);
    return !g_script_roots[1].in_use;
  }));
  ASSERT_TRUE(engine.wait_until([&] { return game_ended(engine); }));
  engine_request_quit();
  engine.stop();
  expect_nothing_left();
}

struct EngineCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  bool starts;
};

TEST_F(ScriptEngine, BrokenStartScriptsFailTheStartAndHostileOnesRunOn) {
  std::string long_line = "\nchapter main\n{\n\tX(\"" + std::string(1 << 20, 'a') + "\");\n}\n";
  std::string long_statement = "\nchapter main\n{\n\t" + std::string(40000, 'b') + ";\n}\n";
  std::string long_args = "\nchapter main\n{\n\tWait(" + std::string(2048, 'c') + ");\n}\n";
  std::string params = "\nfunction f(";
  for (int i = 0; i < 17; i++) params += (i ? ",p" : "p") + std::to_string(i);
  params += ", " + std::string(70, 'z') + ")\n{\n\tWait(p0);\n}\nchapter main\n{\n\tf(1,2,3);\n}\n";
  std::vector<EngineCase> cases = {
      {"missing start script", {}, false},
      {"no chapter main", {{"start.txt", "\nchapter other\n{\n}\n"}}, false},
      {"missing brace", {{"start.txt", "\nchapter main\n{\n\tWait(1);\n"}}, false},
      {"open string", {{"start.txt", "\nchapter main\n{\n\tWait(\"open);\n}\n"}}, false},
      {"open comment", {{"start.txt", "\nchapter main\n{\n\t/* Wait(1);\n}\n"}}, false},
      {"pre without end", {{"start.txt", "\nchapter main\n{\n<PRE a>\n[1]x\n}\n"}}, false},
      {"include at end", {{"start.txt", "\nchapter main\n{\n}\n#include \n"}}, false},
      {"self include", {{"start.txt", "\n#include \"start.txt\"\nchapter main\n{\n}\n"}}, true},
      {"include cycle",
       {{"start.txt", "\n#include \"b.txt\"\nchapter main\n{\n\tf();\n}\n"},
        {"b.txt", "\n#include \"START.TXT\"\nfunction f()\n{\n\tWait(1);\n}\n"}},
       true},
      {"missing include", {{"start.txt", "\n#include \"none.txt\"\nchapter main\n{\n}\n"}}, true},
      {"1 MiB line", {{"start.txt", long_line}}, true},
      {"40,000-byte statement", {{"start.txt", long_statement}}, true},
      {"2,048-byte argument list", {{"start.txt", long_args}}, true},
      {"17 parameters and a 70-byte one", {{"start.txt", params}}, true},
      {"NUL mid-file",
       {{"start.txt", std::string("\nchapter main\n{\n\tWait(1);\n}\n") + '\0' + "x {"}}, true},
      {"lead byte last", {{"start.txt", "\nchapter main\n{\n\tWait(1);\n}\n\x95"}}, true},
      {"functions calling themselves and each other",
       {{"start.txt",
         "\nfunction a()\n{\n\tb();\n\ta();\n}\nfunction b()\n{\n\ta();\n\tb();\n}\n"
         "chapter main\n{\n\ta();\n\tb();\n}\n"}},
       true},
      {"file: absolute and ..",
       {{"start.txt",
         "\n#include \"file:/etc/hostname\"\n#include \"file:../x.txt\"\nchapter main\n{\n}\n"}},
       true},
  };
  EngineCase chain{"600 chained includes", {}, true};
  chain.files.push_back({"start.txt", "\n#include \"i0.txt\"\nchapter main\n{\n}\n"});
  for (int i = 0; i < 600; i++)
    chain.files.push_back({"i" + std::to_string(i) + ".txt",
                           "\n#include \"i" + std::to_string(i + 1) + ".txt\"\n"});
  cases.push_back(chain);

  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder folder;
    folder.write("system/System.ini", system_ini());
    for (const auto& [name, bytes] : c.files) folder.write(name, bytes);
    {
      EngineHarness engine(folder);
      EXPECT_EQ(engine.start(), c.starts);
      if (c.starts) {
        EXPECT_TRUE(engine.wait_until([&] { return game_ended(engine); }));
        engine_request_quit();
        EXPECT_EQ(app_main_loop(), 0);
      }
      engine.stop();
    }
    expect_nothing_left();
  }
}


// A game stopped while its script waits (a long Wait, a select, WaitKey) leaves nothing
// behind that keeps the next start in the same process from running its script.
TEST_F(ScriptEngine, AStartAfterAStopMidScriptRunsItsScript) {
  const char* parks[] = {"Wait(100000);", "select {\n\t\tcase \"never\" {\n\t\t}\n\t}",
                         "WaitKey();"};
  for (const char* park : parks) {
    SCOPED_TRACE(park);
    for (int run = 1; run <= 2; run++) {
      SCOPED_TRACE(run);
      GameFolder folder;
      folder.write("system/System.ini", system_ini());
      folder.write("start.txt", "\nchapter main\n{\n\t$run = " + std::to_string(run) +
                                    ";\n\t" + park + "\n}\n");
      EngineHarness engine(folder);
      ASSERT_TRUE(engine.start());
      EXPECT_TRUE(engine.wait_until([&] {
        Variable* v = var_find("$run");
        engine.advance(10);
        return v && var_number(v) == run;
      }));
      engine.stop();
      expect_nothing_left();
    }
  }
}

// A command that runs past the stop's watchdog keeps its script whole, on the game's thread
// or on a process's: the game's end keeps the chain for it, and so does the engine's
// shutdown after it, though the thread registry forgot the thread at the first stop. Once
// it has ended, the next game in the process starts and leaves nothing behind.
// A command that holds the game's moment as a save does, for as long as the test lets it.
char* saving_handler(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  script_statements_hold();
  char* after = long_handler(ctx, block, cursor);
  script_statements_release();
  return after;
}

// A save in progress when the game is stopped (for a load, a reset or the end) is let finish
// before the stop's watchdog starts: its thread then ends and nothing of its chain is kept,
// however much longer than the watchdog the save took.
TEST_F(ScriptEngine, AStopWaitsForASaveInProgressBeforeItsWatchdog) {
  command_find("SetShade")->handler = saving_handler;
  command_table_changed();
  const char* games[] = {
      "\nchapter main\n{\n\tSetShade(\"a\", HEAVY);\n\t$after = 1;\n}\n",
      "\nchapter main\n{\n\tCreateProcess(\"p\", 0, 0, 0, \"busy\");\n"
      "\tRequest(\"p\", Start);\n\tWait(100000);\n}\n"
      "cut busy\n{\nbegin:\n\tSetShade(\"a\", HEAVY);\n\t$after = 1;\n}\n"};
  for (const char* game : games) {
    SCOPED_TRACE(game);
    GameFolder folder;
    write_long_game(folder, game);
    EngineHarness engine(folder);
    ASSERT_TRUE(start_into_long_command(engine));
    // The save ends well after the watchdog's 50 ms.
    std::thread finisher([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      let_long_command_go();
    });
    const bool ended = engine.end_game();
    finisher.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(g_script_roots[0].in_use, 0) << "the stop gave up on the saving thread";
    EXPECT_EQ(script_threads_wait(0), 1);
    engine.stop();
  }
  expect_nothing_left();
}

TEST_F(ScriptEngine, AThreadTheStopGaveUpOnKeepsItsScriptUntilItEnds) {
  command_find("SetShade")->handler = long_handler;
  command_table_changed();
  const char* games[] = {
      "\nchapter main\n{\n\tSetShade(\"a\", HEAVY);\n\t$after = 1;\n}\n",
      "\nchapter main\n{\n\tCreateProcess(\"p\", 0, 0, 0, \"busy\");\n\tWait(100000);\n}\n"
      "cut busy\n{\n\tSetShade(\"a\", HEAVY);\n\t$after = 1;\nbegin:\n}\n"};
  for (const char* game : games) {
    SCOPED_TRACE(game);
    GameFolder folder;
    write_long_game(folder, game);
    {
      EngineHarness engine(folder);
      ASSERT_TRUE(start_into_long_command(engine));
      ASSERT_TRUE(engine.end_game());
      EXPECT_EQ(g_script_roots[0].in_use, 1);
      engine.stop();
      ScriptContext* root = &g_script_roots[0];
      EXPECT_EQ(root->in_use, 1);
      ASSERT_NE(root->current, nullptr);
      EXPECT_STREQ(root->current->name, "main");
      let_long_command_go();
      // The harness waits for the thread as it goes.
    }
    EXPECT_EQ(script_threads_wait(0), 1);
    g_script_stop_timeout_ms = saved_watchdog_;
    folder.write("start.txt", "\nchapter main\n{\n\t$second = 1;\n}\n");
    {
      EngineHarness engine(folder);
      ASSERT_TRUE(engine.start());
      EXPECT_TRUE(advance_until(engine, [] { return number_of("$second") == 1; }));
      engine.stop();
    }
    expect_nothing_left();
  }
}

// A sound object whose script ran past the stop's watchdog goes with that script's chain,
// freed by a later stop after the sound module has shut down: its channel goes with it,
// whichever block made it, and nothing of the sound module is left in the process.
TEST_F(ScriptEngine, TheChannelOfAScriptTheStopGaveUpOnIsFreedWithIt) {
  command_find("SetShade")->handler = long_handler;
  command_table_changed();
  const std::string sound = "\tCreateSound(\"s\", SE, \"tone\");\n\tRequest(\"s\", Play);\n";
  const std::string games[] = {
      "\nchapter main\n{\n" + sound + "\tSetShade(\"a\", HEAVY);\n}\n",
      "\nchapter main\n{\n\tCreateProcess(\"p\", 0, 0, 0, \"busy\");\n\tWait(100000);\n}\n"
      "cut busy\n{\n" + sound + "\tSetShade(\"a\", HEAVY);\nbegin:\n}\n"};
  for (const std::string& game : games) {
    SCOPED_TRACE(game);
    const int before = g_sound.channels.load();
    GameFolder folder;
    write_long_game(folder, game.c_str());
    folder.write("tone.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                       pcm_sine(1, 22050, 22050, 440, 2000)));
    {
      EngineHarness engine(folder);
      ASSERT_TRUE(start_into_long_command(engine));
      // The SILENT channel and the game's.
      EXPECT_EQ(g_sound.channels.load(), before + 2);
      engine.stop();
      EXPECT_EQ(g_script_roots[0].in_use, 1) << "the stop did not give up on the thread";
      EXPECT_EQ(g_sound.channels.load(), before + 1) << "the kept chain's channel went early";
      let_long_command_go();
      // The harness frees the kept chain once its thread has ended.
    }
    EXPECT_EQ(g_sound.channels.load(), before) << "the kept chain's channel was not freed";
    expect_nothing_left();
  }
}

// A process made again over one that was stopped inside its loops starts with none open:
// the place a save takes of it before it is asked to run holds no loop or select of the
// body it ran before.
TEST_F(ScriptEngine, AProcessMadeAgainStartsWithNoLoopOpen) {
  GameFolder folder;
  write_long_game(folder,
                  "\nchapter main\n{\n"
                  "\tCreateProcess(\"p\", 0, 0, 0, \"Loops\");\n"
                  "\tRequest(\"p\", Start);\n"
                  "\twhile ($go != 1) {\n\t\tWait(10);\n\t}\n"
                  "\tCreateProcess(\"p\", 0, 0, 0, \"Loops\");\n"
                  "\t$made = 1;\n"
                  "\tWait(100000);\n}\n"
                  "cut Loops\n{\nbegin:\n"
                  "\twhile (1) {\n\t\tselect {\n\t\t\tcase never: {\n\t\t\t}\n"
                  "\t\t\t$inside = 1;\n\t\t}\n\t}\n}\n");
  // Made before the engine runs: the test writes $go while the scripts read it.
  for (const char* name : {"$go", "$inside", "$made"}) var_set_number(var_get_or_create(name), 0);
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ScriptBlock* loops = nullptr;
  ASSERT_TRUE(advance_until(engine, [&] {
    for (ScriptBlock* b = &g_script_roots[0].first_block; b && b->in_use; b = b->list_next)
      if (std::string(b->name) == "Loops") loops = b;
    return loops && number_of("$inside") == 1;
  }));
  ScriptBlockPlace place{};
  script_block_place(loops, &place);
  ASSERT_NE(place.while_cond[0], nullptr) << "the first run is not inside its loop";
  ASSERT_NE(place.select_end[0], nullptr) << "nor inside its select";
  // Only now is the process made again.
  var_set_number(var_get_or_create("$go"), 1);
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$made") == 1; }));
  script_block_place(loops, &place);
  EXPECT_EQ(place.while_depth, 0);
  EXPECT_EQ(place.select_depth, 0);
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    EXPECT_EQ(place.while_cond[i], nullptr) << i;
    EXPECT_EQ(place.select_end[i], nullptr) << i;
  }
  engine.stop();
  expect_nothing_left();
}

}  // namespace
