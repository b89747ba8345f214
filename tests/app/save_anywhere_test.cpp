// Saves taken anywhere: each game below, and the demo, plays once as it is and once with a
// save and a load of that save before every Nth statement any block runs (the main block,
// the process blocks, the inline code of messages), taken through the run loop's statement
// hook as a script's Save and Load would. Every load must succeed and the game must reach
// the same end: the same files written, and the same frame where the scene stands still.
// N is 1 for the small games; for the demo it is larger in the test run (see kDemoEvery);
// OSTREVAN_SAVE_EVERY sets it for all (scripts/save-anywhere sets 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/input.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "image_writer.h"
#include "load_failed_box.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "scoped.h"
#include "script/block.h"
#include "script/command.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "var_read.h"

namespace {

namespace fs = std::filesystem;

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveAnywhere\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// The slot the hook saves in, apart from any the games use.
constexpr int kSlot = 9999;

// ---- The hook ----

constexpr int kSavesAtAPlace = 8;

struct HookState {
  std::mutex mutex;
  int every = 1;
  long calls = 0;
  long next = 0;
  // The blocks that came to the hook since the last load: a save waits for a block that
  // has run a statement since, so that each load is followed by progress.
  std::set<const ScriptBlock*> went;
  bool loading = false;
  bool stopped = false;  // the game reached its end: no more saves
  // Statements beyond which the game counts as going round without reaching its end (a
  // loaded game that waits for what never comes); 0 for no bound.
  long limit = 0;
  std::atomic<bool> runaway{false};
  // Saves taken at each place: a loop that a loaded game cannot leave (it waits for what
  // never comes) is saved at a few times, then the game runs on without saves.
  std::map<std::string, int> places;
  int saves = 0;
  std::string last;  // where the last save was taken
};
HookState* g_hook = nullptr;
// "file:line: statement" of the block's next statement.
std::string where(ScriptContext* ctx, ScriptBlock* b) {
  std::string out = "?";
  if (b->file_slot >= 0 && b->file_slot < SCRIPT_SLOT_COUNT) {
    const ScriptFile& f = ctx->files[b->file_slot];
    const char* data = reinterpret_cast<const char*>(f.data);
    if (data && b->statement_start >= data && b->statement_start <= data + f.size) {
      const int line = 1 + int(std::count(data, static_cast<const char*>(b->statement_start), '\n'));
      out = std::string(f.path) + ":" + std::to_string(line);
    }
  }
  std::string text;
  for (const char* p = b->statement_start; p && *p && *p != '\n' && text.size() < 60; p++)
    text += *p;
  return out + (b->kind == BLOCK_ANONYMOUS ? " (inline code) " : b->mode == BLOCK_MODE_PROCESS ? " (process) " : " ") +
         text;
}

// The load the hook asked for is done once the engine runs again (the caller holds the
// mutex); true also when none was asked for.
bool load_done(HookState& h) {
  if (!h.loading) return true;
  if (g_state.load() != STATE_RUNNING || g_load_slot.load() != 0) return false;
  h.loading = false;
  h.went.clear();
  return true;
}

int save_and_load(ScriptContext* ctx, ScriptBlock* b) {
  HookState& h = *g_hook;
  std::unique_lock<std::mutex> lock(h.mutex, std::defer_lock);
  {
    // Another block may be saving under the mutex, and its save waits until every block
    // stands between statements: this one sets its hold aside while it waits.
    ScriptStatementsPaused waiting;
    lock.lock();
  }
  // Until the load is done no statement runs.
  if (!load_done(h)) return 1;
  if (g_state.load() != STATE_RUNNING) return 0;
  h.calls++;
  if (h.limit && h.calls > h.limit) h.runaway.store(true);
  if (h.stopped) return 0;
  // Past half the bound no save is taken: a game going round then reaches the bound fast.
  if (h.every == 0 || (h.limit && h.calls > h.limit / 2)) return 0;
  const bool went = !h.went.insert(b).second;
  if (h.calls < h.next || !went) return 0;
  int held = 0;
  if (!command_lock_try(&held)) return 0;
  h.last = where(ctx, b);
  if (++h.places[h.last] > kSavesAtAPlace) {
    h.stopped = true;
    command_lock_release(&held);
    return 0;
  }
  const int saved = save_slot_write(kSlot);
  if (saved) {
    h.saves++;
    h.next = h.calls + h.every;
    h.loading = true;
    // As the command Load asks for it.
    g_load_delete_slot.store(0);
    g_load_slot.store(kSlot);
    wndproc_set_mode(WNDPROC_LOADING);
    engine_set_state(STATE_LOAD_REQUEST);
  }
  command_lock_release(&held);
  return saved;
}

// ---- The games ----

struct Game {
  const char* name;
  std::map<std::string, std::string> files;
};

// A white 8x8 picture with a red quarter.
Bytes picture_png() {
  std::vector<uint32_t> words(64, 0xFFFFFFFFu);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) words[size_t(y) * 8 + x] = 0xFFFF0000u;
  return png_write_words(8, 8, words);
}

// The end of every game: its counts written to out.txt, then $end set and a wait that
// holds the last scene on screen.
const char kWriteOut[] =
    "\t$out = String(\"%d %d %d %d\", $a, $b, $c, $d);\n\tWriteFile(\"out.txt\", $out, \"FALSE\");\n"
    "\t$end = 1;\n\tWait(600000);\n";

const Game kGames[] = {
    {"Statements",
     {{"start.txt",
       std::string("\nfunction add()\n{\n\t$b = $b + $a;\n}\n"
                   "chapter main\n{\n"
                   "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203040);\n"
                   "\tCreateTexture(\"pic\", 1, 100, 50, \"a.png\");\n"
                   "\t$a = 0;\n"
                   "\twhile ($a < 4) {\n\t\t$a = $a + 1;\n"
                   "\t\tif ($a == 2) {\n\t\t\tMove(\"pic\", 100, 300, 60, NULL, TRUE);\n\t\t} else {\n"
                   "\t\t\tadd();\n\t\t}\n\t}\n"
                   "\tFade(\"pic\", 100, 128, NULL, TRUE);\n"
                   "\tcall_cut side;\n"
                   "\tWait(50);\n"
                   "\t$d = $c * 10 + 1;\n") +
           kWriteOut + "}\ncut side\n{\n\tCreateColor(\"box\", 2, 300, 300, 40, 40, #FF0000);\n\t$c = 7;\n}\n"}}},
    // A message whose line runs code in the middle: a save after it is a save like any other.
    {"MessageWithInlineCode",
     {{"start.txt",
       std::string("\nchapter main\n{\n"
                   "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
                   "\tCreateName(\"msg\");\n"
                   "\tLoadText(\"main\", \"msg\", \"m1\", 1024, 576, 0, 16);\n"
                   "\tRequest(\"msg/*\", Enter);\n"
                   "\tWaitText(\"msg/*\");\n"
                   "\t$a = 1;\n"
                   "\tCreateColor(\"after\", 3, 40, 300, 100, 20, #00FF00);\n"
                   "\t$b = 2;\n\t$c = 3;\n") +
           kWriteOut +
           "<PRE msg>\n[m1]\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8{Wait(100);}"
           "\x82\xa9\x82\xab\x82\xad\x82\xaf\x82\xb1\n</PRE>\n}\n"}}},
    // A chapter that ends with a call: the scene it enters saves like any other block.
    {"CallSceneLastInItsBlock",
     {{"start.txt",
       "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #102030);\n\t$a = 1;\n"
       "\tcall_scene scenes.txt->Last\n}\n"},
      {"scenes.txt", std::string("\nscene Last\n{\n\t$b = 2;\n"
                                 "\tCreateColor(\"box\", 1, 50, 50, 64, 64, #FFFF00);\n"
                                 "\tWait(30);\n\t$c = 3;\n") +
                         kWriteOut + "}\n"}}},
    // A process started and run beside the main block, which waits for it to finish.
    {"ProcessStartedAndRun",
     {{"start.txt",
       std::string("\nchapter main\n{\n"
                   "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #301020);\n"
                   "\tCreateProcess(\"p\", 0, 0, 0, \"Worker\");\n"
                   "\tRequest(\"p\", Start);\n"
                   "\t$a = 1;\n"
                   "\twhile ($c == 0) {\n\t\tWait(20);\n\t}\n"
                   "\t$d = 4;\n") +
           kWriteOut +
           "}\ncut Worker\n{\nbegin:\n\t$b = 0;\n\twhile ($b < 3) {\n\t\t$b = $b + 1;\n"
           "\t\tWait(30);\n\t}\n\tCreateColor(\"made\", 2, 200, 200, 30, 30, #00FFFF);\n"
           "\t$c = 1;\n}\n"}}},
    // Scenes, chapters and cuts of other files, entered every way and included.
    {"OtherFiles",
     {{"start.txt",
       std::string("\n#include \"lib.txt\"\nchapter main\n{\n"
                   "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203020);\n"
                   "\tcall_scene scenes.txt->First\n"
                   "\tlib_add();\n"
                   "\tcall_chapter chapter.txt->main\n"
                   "\t$d = $d + 1;\n") +
           kWriteOut + "}\n"},
      {"lib.txt", "\nfunction lib_add()\n{\n\t$a = $a + 5;\n}\n"},
      {"scenes.txt",
       "\nscene First\n{\n\t$b = 1;\n\tshift_scene scenes.txt->Second\n}\n"
       "scene Second\n{\n\t$b = $b + 10;\n\tcall_cut Inner;\n\t$b = $b + 100;\n}\n"
       "cut Inner\n{\n\tCreateColor(\"inner\", 1, 10, 10, 20, 20, #FF00FF);\n\t$c = 3;\n}\n"},
      {"chapter.txt", "\nchapter main\n{\n\t$d = 10;\n\tif (1) {\n\t\tcall_cut Deep;\n\t}\n}\n"
                      "cut Deep\n{\n\t$d = $d + 20;\n}\n"}}},
};

// Every Nth statement: OSTREVAN_SAVE_EVERY, else the given default.
int save_every(int otherwise) {
  const char* every = std::getenv("OSTREVAN_SAVE_EVERY");
  const int n = every ? std::atoi(every) : 0;
  return n > 0 ? n : otherwise;
}

// ---- A play ----

struct Outcome {
  bool ended = false;
  bool load_failed = false;
  bool quit = false;
  int saves = 0;
  long statements = 0;  // the statements run (those run again after a load included)
  bool runaway = false;
  std::string last_save;
  std::map<std::string, std::string> files;  // what the game wrote, save slots aside
  std::vector<uint32_t> frame;
  bool still = false;  // the frame stood still over a few passes
};

// Every file under the folder but the saved slots' (their .qvf files).
std::map<std::string, std::string> files_of(const GameFolder& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".qvf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), folder.path()).generic_string()] =
        std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return out;
}

// How a game ends: it sets $end and waits, or (the demo) its main chapter waits in its last
// select.
enum class End { EndSet, LastSelect };

// Plays the game in the folder to its end, with the hook when `every` > 0.
Outcome play(const GameFolder& folder, End end, int every, long limit) {
  Outcome out;
  vars_clear_scene();
  vars_clear_persistent();
  read_flags_free();
  HookState hook;
  hook.every = every;
  hook.next = every;
  hook.limit = limit;
  g_load_failed.store(0);
  load_failed_watch();
  g_hook = &hook;
  g_script_statement_hook = save_and_load;
  {
    EngineHarness engine(folder);
    if (engine.start()) {
      uint32_t moved = 0;
      // At the end the hook stops saving; a load it asked for before is carried out first.
      auto ended = [&] {
        const bool at_end =
            end == End::LastSelect
                ? __atomic_load_n(&g_script_roots[0].first_block.select_end[0], __ATOMIC_ACQUIRE) != nullptr
                : number_of("$end") == 1;
        if (!at_end || g_state.load() != STATE_RUNNING) return false;
        // Only tried: a save in progress holds the mutex and may need this thread to pump.
        std::unique_lock<std::mutex> lock(hook.mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        hook.stopped = true;
        return load_done(hook);
      };
      // Asked once: a second ask may find the mutex taken for a moment by a block passing
      // the hook, and say the end was not reached.
      bool reached = false;
      out.ended = engine.wait_until(
          [&] {
            if (g_load_failed.load() || g_quit.load() || hook.runaway.load()) return true;
            if (ended()) return reached = true;
            // WaitKey and click waits: Enter once a second of clock.
            if (moved % 1000 == 0) input_event_set(1, INPUT_ENTER);
            engine.advance(8);
            moved += 8;
            return false;
          },
          600) &&
          reached;
      g_script_statement_hook = nullptr;
      out.load_failed = g_load_failed.load() != 0;
      out.quit = g_quit.load() != 0;
      // The last frame twice, some passes apart (the game's last wait keeps the scene
      // drawn): the scene stands still when the two agree.
      auto composed = [&] { return engine.step(4) ? engine.frame() : std::vector<uint32_t>{}; };
      // Two seconds of clock first: what a load or the last statements started settles.
      const uint32_t at_end = engine.now();
      if (out.ended && engine.wait_until([&] {
            engine.advance(8);
            return engine.now() - at_end >= 2000;
          })) {
        out.frame = composed();
        out.still = !out.frame.empty() && composed() == out.frame;
      }
      engine.stop();
    }
  }
  g_script_statement_hook = nullptr;
  load_failed_unwatch();
  g_hook = nullptr;
  g_quit.store(0);
  out.saves = hook.saves;
  out.statements = hook.calls;
  out.runaway = hook.runaway.load();
  out.last_save = hook.last;
  out.files = files_of(folder);
  return out;
}

// The files one play wrote and the other did not, or wrote otherwise.
std::string differing(const std::map<std::string, std::string>& a,
                      const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    const auto other = b.find(name);
    if (other == b.end()) out += " " + name + " (only with saves)";
    else if (other->second != bytes) out += " " + name + " (\"" + bytes.substr(0, 80) + "\", without saves \"" + other->second.substr(0, 80) + "\")";
  }
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out += " " + name + " (only without saves)";
  return out;
}

int64_t fixed_seconds() { return 1700000000; }

// Plays the game twice in fresh copies of its folder and compares the ends.
void expect_same_end(const std::function<void(const GameFolder&)>& write, End end, int every) {
  FakeFontScope fake;
  // Dates written by a game are the same in both plays.
  clock_set_unix_source(fixed_seconds);
  Outcome plain, saved;
  {
    GameFolder folder;
    ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/save");
    write(folder);
    plain = play(folder, end, 0, 0);
  }
  ASSERT_TRUE(plain.ended) << "the game does not reach its end without saves";
  {
    GameFolder folder;
    ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/save");
    write(folder);
    // A save and a load before a statement runs it once more at most: far more statements
    // than that is a game going round after a load.
    saved = play(folder, end, every, 4 * plain.statements + 400);
  }
  clock_set_unix_source(nullptr);
  const std::string at = " (" + std::to_string(saved.saves) + " saves and loads, the last before " +
                         saved.last_save + ")";
  EXPECT_FALSE(saved.load_failed) << "a load failed" << at;
  EXPECT_FALSE(saved.quit && !saved.load_failed) << "the engine quit" << at;
  ASSERT_TRUE(saved.ended) << "the game did not reach its end"
                           << (saved.runaway ? " (it ran " + std::to_string(saved.statements) +
                                                   " statements, " + std::to_string(plain.statements) +
                                                   " without saves)"
                                             : std::string())
                           << at;
  EXPECT_GT(saved.saves, 0);
  EXPECT_TRUE(saved.files == plain.files) << "files differ:" << differing(saved.files, plain.files) << at;
  if (plain.still && saved.still) {
    size_t differ = 0;
    for (size_t i = 0; i < plain.frame.size() && i < saved.frame.size(); i++)
      differ += (plain.frame[i] & 0xFFFFFF) != (saved.frame[i] & 0xFFFFFF);
    EXPECT_EQ(differ, 0u) << "pixels of the last frame differ" << at;
  }
  EXPECT_EQ(plain.still, saved.still) << "the scene stood still in one play only" << at;
}

void PrintTo(const Game& game, std::ostream* out) { *out << game.name; }

class SaveAnywhere : public ::testing::TestWithParam<Game> {};

TEST_P(SaveAnywhere, EveryLoadGoesOnToTheSameEnd) {
  const Game& game = GetParam();
  expect_same_end(
      [&](const GameFolder& folder) {
        folder.write("system/System.ini", std::string(kSystemIni));
        folder.write("a.png", picture_png());
        for (const auto& [name, text] : game.files) folder.write(name, text);
      },
      End::EndSet, save_every(1));
}

INSTANTIATE_TEST_SUITE_P(Games, SaveAnywhere, ::testing::ValuesIn(kGames),
                         [](const ::testing::TestParamInfo<Game>& info) { return std::string(info.param.name); });

// The demo, played to its last choice: about 400 statements, each save and load taking
// most of a second in the checked build; the test run takes every 11th (a prime, so that
// the saves fall on every kind of statement the loops repeat), scripts/save-anywhere each.
constexpr int kDemoEvery = 11;

TEST(SaveAnywhereDemo, EveryLoadGoesOnToTheSameEnd) {
  const fs::path demo = fs::path(OSTREVAN_SOURCE_DIR) / "examples/demo";
  expect_same_end(
      [&](const GameFolder& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(demo)) {
          if (!entry.is_regular_file()) continue;
          std::ifstream in(entry.path(), std::ios::binary);
          folder.write(fs::relative(entry.path(), demo).generic_string(),
                       std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        }
      },
      End::LastSelect, save_every(kDemoEvery));
}

}  // namespace
