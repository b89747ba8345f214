// Command sequences: the input chooses 10 to 60 statements (fewer when it ends first) from a table of every command
// family, each argument from a few values that tend to break things (names that collide,
// a child of a missing parent, negative and huge numbers, every effect name, preloaded and
// unloaded files). The statements become a game's start script, which runs in the engine
// through its real entry points on the test clock for a bounded number of rounds; the
// sanitizers watch what the commands do to the scene, the file cache and the saves. The
// engine starts once per process and each input is a fresh game in it (see below).
// FUZZ_SHOW_SCRIPT=1 fuzz_commands INPUT prints the script an input makes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_table.h"
#include "core/file.h"
#include "core/system.h"
#include "engine_harness.h"
#include "fuzz_folder.h"
#include "game_folder.h"
#include "image_writer.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "script/read_flags.h"
#include "script/script.h"
#include "script/var.h"
#include "sound_writer.h"

namespace {

// Argument pools; a statement's pattern names one by its letter in braces.
// Few names, so that they collide. "=object" is the object the last creating statement
// named, "=image" the last one a Load command made and "=file" the last file LoadFile named,
// so that later statements meet what earlier ones made far more often than by chance: the
// statements that act on an object name one already made (M) more often than a create
// names one (N), and pictures come from loaded images as often as from files.
const char* const kNames[] = {"a", "=object", "b", "L", "=object", "a/c", "none/d", "@al", "L", "a"};
const char* const kMade[] = {"=object", "=object", "a", "b", "L", "=object", "a/c", "none/d", "@al"};
const char* const kImages[] = {"image/a.png", "=object", "=file",       "L",
                               "a",           "image/a.png", "image/sq.png", "missing.png",
                               "data/particle.png", "SCREEN", "=image", "=image"};
const char* const kFiles[] = {"image/a.png", "=file", "image/a.png", "data/particle.png", "image/sq.png",
                              "sound/s.ogg", "missing.png"};
// A picture of what was made last: textures made from it share it with its maker. And the
// object made last, for the second SetShade and SetTone, which meet a shared picture then.
const char* const kLast[] = {"=image", "=object", "=image"};
const char* const kLastObject[] = {"=object"};
const char* const kFaces[] = {"image/sq.png", "image/sq.png", "image/a.png", "L"};
const char* const kSizes[] = {"0", "1", "4", "8", "100", "-1", "2147483647", "99999"};
const char* const kPlaces[] = {"0", "10", "100", "-100", "2000", "-2147483648"};
const char* const kDepths[] = {"0", "1", "5", "-1", "100000"};
const char* const kTimes[] = {"0", "16", "100", "300", "1000"};
const char* const kBools[] = {"TRUE", "FALSE"};
const char* const kEffects[] = {
    "Plain",      "NegaPosi", "Monochrome", "Sepia",     "MorvikBlue", "Lens",     "Mosaic",
    "LowWave",    "MiddleWave", "HighWave", "SuperWave", "Spiral",     "SoftSplit", "Split",
    "HardSplit",  "TurnOver", "Ripple",     "Drop",      "FloatBubble", "Rain",    "LookupRain",
    "Bogus"};
const char* const kEasings[] = {"NULL", "Dxl1", "Axl2"};
const char* const kShades[] = {"LIGHT", "MIDDLE", "HEAVY", "NULL", "bogus"};
const char* const kTones[] = {"SEPIA", "MONOCHROME", "NEGAPOSI", "NULL", "bogus"};
const char* const kKeywords[] = {"Play", "Stop", "Lock", "UnLock", "Erase", "Enter",
                                 "AddRender", "Smoothing", "Disused", "Start", "Next", "Pause"};
const char* const kOpacities[] = {"0", "128", "255", "1000", "-5"};
const char* const kDirections[] = {"VERTICAL", "HORIZONTAL"};
const char* const kColours[] = {"#FF0000", "#00FF0080", "#000000"};

struct Pool {
  char letter;
  const char* const* values;
  size_t count;
};
#define POOL(letter, array) {letter, array, sizeof array / sizeof array[0]}
const Pool kPools[] = {
    POOL('N', kNames),      POOL('M', kMade),     POOL('I', kImages),   POOL('F', kFiles),    POOL('C', kFaces),
    POOL('S', kSizes),      POOL('P', kPlaces),   POOL('Z', kDepths),   POOL('T', kTimes),
    POOL('B', kBools),      POOL('E', kEffects),  POOL('W', kEasings),  POOL('H', kShades),
    POOL('O', kTones),      POOL('K', kKeywords), POOL('A', kOpacities), POOL('D', kDirections),
    POOL('R', kColours),    POOL('J', kLast),     POOL('Q', kLastObject),
};
#undef POOL

// Reads the input a byte at a time; past its end every byte is 0.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

const Pool* pool_of(char letter) {
  for (const Pool& p : kPools)
    if (p.letter == letter) return &p;
  return nullptr;
}

// Each statement takes a fixed stride of the input: its family, then one byte per argument
// (the rest unused), so that a change to one statement leaves the others as they were.
constexpr size_t kStride = 12;

// What the statements so far made last, for the "=object", "=image" and "=file" values, and
// every name a statement made, in the order first made.
struct Recent {
  std::string object = "a";
  std::string image = "L";
  std::string file = "image/a.png";
  std::vector<std::string> made;
};

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string statement(Input& in, Recent& recent) {
  const size_t start = in.at;
  const char* pattern = kStatements[in.next() % kFamilies];
  std::string out, first_name, first_file;
  for (const char* p = pattern; *p; p++) {
    const Pool* pool = p[0] == '{' && p[1] && p[2] == '}' ? pool_of(p[1]) : nullptr;
    if (!pool) {
      out += *p;
      continue;
    }
    std::string value = pool->values[in.next() % pool->count];
    if (value == "=object") value = recent.object;
    if (value == "=file") value = recent.file;
    if (value == "=image") value = recent.image;
    if ((pool->letter == 'N' || pool->letter == 'M') && first_name.empty()) first_name = value;
    if (pool->letter == 'F' && first_file.empty()) first_file = value;
    out += value;
    p += 2;
  }
  const bool loads = starts_with(pattern, "Load") && !starts_with(pattern, "LoadFile");
  const bool creates = starts_with(pattern, "Create") || loads;
  if (creates && !first_name.empty()) {
    recent.object = first_name;
    if (std::find(recent.made.begin(), recent.made.end(), first_name) == recent.made.end())
      recent.made.push_back(first_name);
  }
  if (loads && !first_name.empty()) recent.image = first_name;
  if (starts_with(pattern, "LoadFile")) recent.file = first_file;
  in.at = start + kStride;
  return out;
}

// The start script of an input: the statements, a redraw of all, a mark the run waits for,
// and a park.
std::string script_of(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int count = 10 + in.next() % 51;
  std::string body;
  Recent recent;
  for (int i = 0; i < count && in.at < size; i++) body += "\t" + statement(in, recent) + "\n";
  // At the end the scene is saved and loaded once, so that every scene the statements
  // build meets the snapshot; then a cover over the whole frame comes and goes: every object
  // left is drawn again, so that pixels freed under one of them are read while the
  // sanitizers watch. Last the objects go one at a time, newest first, as a script takes a
  // scene down: an object that shares a picture goes before the one it shares it from, so
  // that a picture one of them freed wrongly is met again by the other.
  std::string takedown;
  for (auto name = recent.made.rbegin(); name != recent.made.rend(); ++name)
    takedown += "\tDelete(\"" + *name + "\");\n";
  return "\nchapter main\n{\n" + body + "\t" + kSaveAndLoad + "\n" +
         "\tCreateColor(\"fuzz_cover\", 0, 0, 0, 1024, 576, #000000);\n\tWait(100);\n"
         "\tDelete(\"fuzz_cover\");\n\tWait(100);\n" + takedown + "\tWait(100);\n"
         "\t$done = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n"
         "cut maker\n{\n\tCreateColor(\"box\", 5, 800, 10, 4, 4, #0000FF);\nbegin:\n}\n";
}

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=CommandFuzz\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

struct Files {
  Bytes a, b, square, particle, sound;
};
Files g_files;

std::vector<uint32_t> picture(int width, int height, uint32_t seed) {
  std::vector<uint32_t> words(size_t(width) * size_t(height));
  for (size_t i = 0; i < words.size(); i++) words[i] = 0xFF000000u | (seed * uint32_t(i + 1) * 2654435761u >> 8);
  return words;
}

double number_of(const char* name) {
  Variable* v = var_find(name);
  return v ? var_number(v) : -1;
}

// Bounds of one run: rounds of the main loop, each moving the clock on by at least
// kStepMs (by what the script's timed wait still needs when it waits longer), a few rounds
// more once the script is through, and a few seconds of real time for scripts that wait on
// what never comes.
constexpr int kRounds = 20000;
constexpr uint32_t kStepMs = 48;
constexpr int kRoundsAfterDone = 4;
constexpr auto kPatience = std::chrono::seconds(4);

// What the script thread's timed wait still needs, or 0 when it is not in one.
uint32_t script_wait_left() {
  const Handle thread = g_script_roots[0].thread;
  if (thread == HANDLE_NONE || thread == 0) return 0;
  const uint32_t left = thread_clock_wait_left(thread);
  return left == WAIT_INFINITE ? 0 : left;
}

// The script thread has ended (a failed load ends the game).
bool script_ended() {
  const Handle thread = g_script_roots[0].thread;
  return thread != HANDLE_NONE && thread != 0 && thread_has_ended(thread);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_files.a = png_write_words(8, 6, picture(8, 6, 3));
  g_files.b = png_write_words(8, 6, picture(8, 6, 7));
  g_files.square = png_write_words(4, 4, picture(4, 4, 11));
  g_files.particle = png_write_words(8, 8, std::vector<uint32_t>(64, 0x80FFFFFFu));
  g_files.sound = ogg_write(1, 22050, pcm_sine(1, 22050, 2205, 440, 4000));
  // FUZZ_SHOW_SCRIPT with one file argument: print the script it makes and stop.
  if (argc && argv && *argc == 2 && (*argv)[1][0] != '-' && std::getenv("FUZZ_SHOW_SCRIPT")) {
    FILE* f = std::fopen((*argv)[1], "rb");
    std::vector<uint8_t> bytes;
    for (int c; f && (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    if (f) std::fclose(f);
    std::fputs(script_of(bytes.data(), bytes.size()).c_str(), stdout);
    std::exit(0);
  }
  return 0;
}

// One engine start serves every input of the process: the first input starts it, each input
// then runs its script as a fresh game and ends it through the engine's own restart, which
// deletes every object; what else a game leaves (the file cache, the variables, the save
// folder, the read flags) is cleared before the next one begins. An input thus meets the
// engine as it is right after a start, and a failing input fails alone in a fresh process.
namespace {

GameFolder* g_folder = nullptr;
EngineHarness* g_engine = nullptr;

void write_folder(const GameFolder& folder) {
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("image/a.png", g_files.a);
  folder.write("image/b.png", g_files.b);
  folder.write("image/sq.png", g_files.square);
  folder.write("data/particle.png", g_files.particle);
  folder.write("sound/s.ogg", g_files.sound);
}

// What a game leaves beyond its objects.
void clear_game_leftovers() {
  file_unload(nullptr);
  vars_clear_scene();
  vars_clear_persistent();
  read_flags_free();
  std::error_code error;
  std::filesystem::remove_all(g_folder->path() + "/xdg", error);
}

// The whole engine stops (a game it could not end cleanly); the next input starts it anew.
void drop_engine() {
  delete g_engine;
  g_engine = nullptr;
  clear_game_leftovers();
}

// The game ended cleanly: no script thread lives on and no object is left.
bool ended_clean() {
  for (const ScriptContext& root : g_script_roots)
    if (root.in_use) return false;
  for (const SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->root.first_child) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The game runs in its folder; libFuzzer's own paths are relative to where it started.
  std::error_code error;
  const std::filesystem::path previous = std::filesystem::current_path(error);
  if (!g_folder) {
    g_folder = new GameFolder;
    write_folder(*g_folder);
    setenv("XDG_DATA_HOME", (g_folder->path() + "/xdg").c_str(), 1);
  }
  std::filesystem::current_path(g_folder->path(), error);
  g_folder->write("start.txt", script_of(data, size));
  bool running = false;
  if (!g_engine) {
    clear_game_leftovers();
    g_engine = new EngineHarness(*g_folder);
    running = g_engine->start();
  } else {
    running = g_engine->begin_game();
  }
  if (running) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    int after_done = 0;
    for (int round = 0; round < kRounds && after_done < kRoundsAfterDone; round++) {
      if (!g_engine->pump_passing_waits() || std::chrono::steady_clock::now() > end) break;
      if (number_of("$done") == 1 || script_ended()) after_done++;
      const uint32_t left = script_wait_left();
      g_engine->advance(left > kStepMs ? left : kStepMs);
      std::this_thread::yield();
    }
    // A load the script asked for last is carried out before the game ends.
    for (int round = 0; round < kRoundsAfterDone && g_state.load() != STATE_RUNNING &&
                        g_state.load() != STATE_SYSTEM_SCRIPT;
         round++) {
      if (!g_engine->pump_passing_waits()) break;
      g_engine->advance(kStepMs);
    }
  }
  if (running && g_engine->end_game() && ended_clean()) {
    clear_game_leftovers();
  } else {
    drop_engine();
  }
  std::filesystem::current_path(previous, error);
  return 0;
}
