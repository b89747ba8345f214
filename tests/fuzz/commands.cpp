// Command sequences: the input chooses 10 to 60 statements (fewer when it ends first) from a table of every command
// family and of script shapes (scenes of other files, messages with code, processes, omitted
// arguments, odd sizes, thousands of objects), each argument from a few values that tend to break things (names that collide,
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
#include "core/settings.h"
#include "core/system.h"
#include "core/window.h"
#include "engine_harness.h"
#include "fuzz_folder.h"
#include "game_folder.h"
#include "image_writer.h"
#include "load_failed_box.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "sound_writer.h"
#include "text/text.h"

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
// The script shapes' pools: scenes and chapters of shapes.txt, cuts of the start script,
// other files (two whose scans fail), message lines, odd sides, object counts, and the
// statement's own first name.
const char* const kScenes[] = {"Saver", "Shifter", "LastCall", "Talker", "Chap", "Includer", "missing"};
const char* const kCuts[] = {"worker", "saver_cut", "last_call_cut", "maker", "nothing"};
const char* const kOtherFiles[] = {"broken.txt", "open.txt", "lib.txt", "shapes.txt", "missing.txt"};
const char* const kLines[] = {"f2", "f3", "f4", "f1", "zz"};
const char* const kOddSizes[] = {"101", "65", "39", "1", "3", "63", "100", "64"};
const char* const kCounts[] = {"300", "3000", "1000"};
const char* const kFirst[] = {"=first"};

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
    POOL('V', kScenes),     POOL('c', kCuts),     POOL('k', kOtherFiles), POOL('U', kLines),
    POOL('G', kOddSizes),   POOL('X', kCounts),   POOL('Y', kFirst),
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
  const uint8_t family = in.next();
  const char* pattern =
      family < 128 ? kStatements[family % kFamilies] : kShapes[(family - 128) % kShapeFamilies];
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
    if (value == "=first") value = first_name;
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

// The start script of an input: the statements, a message that waits for a click, the
// scene saved and loaded while it waits and saved again at once, the statements that must
// run after the load, a redraw of all, a mark the run waits for, and a park.
std::string script_of(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int count = 10 + in.next() % 51;
  std::string body, head;
  Recent recent;
  for (int i = 0; i < count && in.at < size; i++) {
    const std::string line = statement(in, recent);
    if (line.rfind("#include", 0) == 0)
      head += line + "\n";
    else
      body += "\t" + line + "\n";
  }
  // At the end the scene is saved and loaded once, so that every scene the statements
  // build meets the snapshot; a message typed up to its click wait is part of it. The
  // loaded scene is saved again in slot 2 at once, so that the run can compare the two
  // saves. The loaded game must go on: the message's WaitText and a WaitKey, which the
  // run gives Enter, end. Then a cover over the whole frame comes and goes: every object
  // left is drawn again, so that pixels freed under one of them are read while the
  // sanitizers watch. Last the objects go one at a time, newest first, as a script takes a
  // scene down: an object that shares a picture goes before the one it shares it from, so
  // that a picture one of them freed wrongly is met again by the other.
  std::string takedown;
  for (auto name = recent.made.rbegin(); name != recent.made.rend(); ++name)
    takedown += "\tDelete(\"" + *name + "\");\n";
  return head + "\nchapter main\n{\n" + body +
         "\tCreateName(\"fuzz_msg\");\n"
         "\tLoadText(\"main\", \"fuzz_msg\", \"f1\", 1024, 576, 0, 16);\n"
         "\tRequest(\"fuzz_msg/*\", Enter);\n"
         "\t$fuzz_i = 0;\n"
         "\twhile ($fuzz_i < 20) {\n\t\tWait(50);\n\t\t$fuzz_i = $fuzz_i + 1;\n\t}\n"
         "\t" + kFinalSaveAndLoad + "\n"
         "\tSave(2);\n\t$fuzz_loaded = 1;\n"
         "\tWaitText(\"fuzz_msg/*\");\n\tWaitKey();\n\t$fuzz_went_on = 1;\n"
         "\tCreateColor(\"fuzz_cover\", 0, 0, 0, 1024, 576, #000000);\n\tWait(100);\n"
         "\tDelete(\"fuzz_cover\");\n\tWait(100);\n" + takedown + "\tWait(100);\n"
         "\t$done = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
         "<PRE fuzz_msg>\n[f1]A<K>B\n"
         "[f2]\x82\xa0{Wait(100);}\x82\xa2\x82\xa4{$fuzz_c = 1;}\x82\xa6\n"
         "[f3]\x82\xa9{Wait(30);}\x82\xab{Wait(30);}\x82\xad\n"
         "[f4]{Draw(1);}\x82\xb3{$fuzz_c = 2;}\n</PRE>\n}\n"
         "cut maker\n{\n\tCreateColor(\"box\", 5, 800, 10, 4, 4, #0000FF);\nbegin:\n}\n"
         "cut worker\n{\nbegin:\n\t$fuzz_w = 0;\n\twhile ($fuzz_w < 3) {\n\t\t$fuzz_w = $fuzz_w + 1;\n"
         "\t\tWait(30);\n\t}\n\tCreateColor(\"worker_box\", 2, 200, 200, 30, 30, #00FFFF);\n}\n"
         "cut saver_cut\n{\nbegin:\n\tWait(20);\n\t" + kSaveAndLoad + "\n\t$fuzz_in_process = 1;\n}\n"
         "cut last_call_cut\n{\n\t$fuzz_cut = 1;\n\tcall_scene shapes.txt->Saver\n}\n";
}

// The other files of the game: scenes, a chapter and a cut that save and load, shift,
// call as their last statement and show a message with inline code; a library; and two
// files whose scans fail (a function without its body, a scene without its '}').
const std::string kShapesFile =
    std::string("\nscene Saver\n{\n\tCreateColor(\"shape_box\", 3, 20, 20, 50, 50, #00FF00);\n\t") +
    kSaveAndLoad +
    "\n\t$shape = 1;\n}\n"
    "scene Shifter\n{\n\t$shape = 2;\n\tshift_scene shapes.txt->Saver\n}\n"
    "scene LastCall\n{\n\t$shape = 3;\n\tcall_scene shapes.txt->Saver\n}\n"
    "scene Talker\n{\n\tCreateName(\"shape_msg\");\n"
    "\tLoadText(\"Talker\", \"shape_msg\", \"s1\", 640, 200, 0, 16);\n"
    "\tRequest(\"shape_msg/*\", Enter);\n\tWaitText(\"shape_msg/*\");\n\t" +
    kSaveAndLoad +
    "\n<PRE shape_msg>\n[s1]\x82\xa0\x82\xa2{Wait(100);}\x82\xa4{$shape = 5;}\x82\xa6\n</PRE>\n}\n"
    "chapter Chap\n{\n\t$shape = 4;\n\tcall_cut Piece;\n}\n"
    "cut Piece\n{\n\tCreateColor(\"piece\", 4, 0, 0, 10, 10, #0000FF);\n\t" +
    kSaveAndLoad +
    "\n}\n"
    "scene Includer\n{\n\tcall_scene broken.txt->Any\n}\n";
const char kLibFile[] = "\nfunction lib_twice(n)\n{\n\t$lib = n * 2;\n}\n";
const char kBrokenFile[] = "\nscene Any\n{\n\t$broken = 1;\n}\nfunction broken($y)\n";
const char kOpenFile[] = "\nscene Any\n{\n\t$open = 1;\n";

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=CommandFuzz\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

struct Files {
  Bytes a, b, square, particle, sound, odd;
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
// Rounds (at least kStepMs of the clock each) within which a loaded game reaches the
// statements after its load, and its waits end once given their input. Only rounds at whose
// end the script thread has caught up with the clock count: on a busy machine it may get no
// time for many rounds. A game that hangs without ever catching up fails once this much real
// time has passed since the load was asked for (within libFuzzer's 30 s per input).
constexpr int kRoundsToGoOn = 200;
constexpr auto kGoOnCap = std::chrono::seconds(20);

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

// The script thread has run as far as the clock lets it: it waits for time still to come on
// the clock (a wait whose time is up but that has not woken yet does not count), or it has
// ended.
bool script_caught_up() {
  const Handle thread = g_script_roots[0].thread;
  if (thread == HANDLE_NONE || thread == 0) return false;
  const uint32_t left = thread_clock_wait_left(thread);
  return (left != WAIT_INFINITE && left > 0) || thread_has_ended(thread);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_files.a = png_write_words(8, 6, picture(8, 6, 3));
  g_files.b = png_write_words(8, 6, picture(8, 6, 7));
  g_files.square = png_write_words(4, 4, picture(4, 4, 11));
  g_files.odd = png_write_words(101, 65, picture(101, 65, 13));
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
  folder.write("image/odd.png", g_files.odd);
  folder.write("shapes.txt", kShapesFile);
  folder.write("lib.txt", std::string(kLibFile));
  folder.write("broken.txt", std::string(kBrokenFile));
  folder.write("open.txt", std::string(kOpenFile));
}

// What a game leaves beyond its objects.
void clear_game_leftovers() {
  file_unload(nullptr);
  vars_clear_scene();
  vars_clear_persistent();
  read_flags_free();
  std::error_code error;
  std::filesystem::remove_all(g_folder->path() + "/xdg", error);
  // Without product strings the save folder is the game folder's own.
  std::filesystem::remove_all(g_folder->path() + "/save", error);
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

// ---- The judges of the saves ----
//
// A save the engine has just written is never broken, so the run fails when: a load of a
// slot the engine wrote fails; the loaded game does not go on (the statements after the
// last load do not run in time, its WaitText and WaitKey given Enter); or the scene stood
// still at the last save before the load and at the save right after it, and the two
// saves' records differ.

[[noreturn]] void judged(const std::string& what) {
  std::fprintf(stderr, "fuzz_commands: %s\n", what.c_str());
  std::abort();
}

bool is_tween(ObjSlot slot) {
  return slot == tween_step_fade || slot == tween_step_move || slot == tween_step_zoom ||
         slot == tween_step_rotate || slot == tween_step_shake || slot == tween_step_transition;
}

// Nothing in the game's scene changes by itself: no tween, typing, effect step, sound,
// movie, trail, process or scroll bar.
bool scene_still() {
  scene_lock();
  bool still = true;
  for (RenderNode* n = g_render_lists[0].head.next; n && still; n = n->next) {
    const SceneObject* o = n->object;
    if (!o) continue;
    for (ObjSlot slot : {o->on_fade, o->on_zoom, o->on_move, o->on_rotate, o->on_shake,
                         o->on_transition})
      if (is_tween(slot)) still = false;
    if (o->effect && o->on_effect_step && o->on_effect_step != obj_cb_idle &&
        o->on_effect_step != static_cast<ObjSlot>(effect_none))
      still = false;
    if (const TextObject* t = o->text)
      if (o->on_text == obj_text_step &&
          !(t->cursor >= 0 && t->cursor < TEXT_SLOTS && t->wait[t->cursor] == TEXT_WAIT_INPUT))
        still = false;
    // A sound channel counts as moving even when stopped: its restore primes the stream,
    // which moves the saved position of a stopped channel (a known difference, not judged).
    if (o->sound) still = false;
    // A scroll bar's step slots choose its draw slot again every frame.
    if (o->movie || o->trail.enabled || o->process || o->scrollbar) still = false;
  }
  scene_unlock();
  return still;
}

// Each save of the run, in order: whether the scene stood still at it, and whether it was
// written whole.
struct SaveSeen {
  bool still;
  bool written;
};
std::vector<SaveSeen> g_saves;

int watch_save(int step) {
  if (step == SAVE_STEP_TEMP_SCRIPT) g_saves.push_back({scene_still(), false});
  if (step == SAVE_STEP_COMMON_VAL && !g_saves.empty()) g_saves.back().written = true;
  return 1;
}

// A slot's unpacked frames.qvf; empty when it cannot be read.
std::vector<uint8_t> frames_of(int slot) {
  char path[FILE_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/%04d/frames.qvf", g_settings.save_folder, slot);
  std::vector<uint8_t> out;
  FileHandle h;
  if (!file_open(&h, path)) return out;
  if (h.load(&h) && h.data) out.assign(h.data, h.data + h.size);
  h.release(&h);
  return out;
}

// The two saves' records, the slot number of their run-time image references made alike.
void compare_saves() {
  std::vector<uint8_t> first = frames_of(1), second = frames_of(2);
  if (first.empty() || second.empty()) return;
  const std::string from = "images\\0002_", to = "images\\0001_";
  for (size_t at = 0; at + from.size() <= second.size(); at++)
    if (std::memcmp(second.data() + at, from.data(), from.size()) == 0)
      std::memcpy(second.data() + at, to.data(), to.size());
  // A record whose command makes no object at the load (its picture came from the object it
  // replaced) is skipped by the rebuild, so the count may fall: a known difference, not
  // judged; the records are compared when the counts agree.
  if (first.size() != second.size()) return;
  constexpr size_t kHeader = 16, kRecord = 30720;
  // A record's first word is the unique id of its object's script context, which a load
  // gives anew.
  for (size_t at = kHeader; at + 4 <= first.size(); at += kRecord) {
    std::memset(first.data() + at, 0, 4);
    std::memset(second.data() + at, 0, 4);
  }
  for (size_t at = kHeader; at < first.size(); at += kRecord) {
    const size_t end = std::min(at + kRecord, first.size());
    if (std::memcmp(first.data() + at, second.data() + at, end - at) == 0) continue;
    size_t byte = at;
    while (first[byte] == second[byte]) byte++;
    std::string command;
    for (size_t i = at + 12; i < end && first[i] >= 0x20 && first[i] < 0x7F; i++)
      command += char(first[i]);
    // The words about the first difference, first save / second save.
    std::string words;
    const size_t from = std::max(at, byte - byte % 4 - 8);
    auto word = [](const std::vector<uint8_t>& b, size_t i) {
      return unsigned(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | unsigned(b[i + 3]) << 24);
    };
    for (size_t i = from; i + 4 <= end && i < from + 24; i += 4) {
      char pair[40];
      std::snprintf(pair, sizeof pair, " %08x/%08x", word(first, i), word(second, i));
      words += pair;
    }
    judged("the scene stood still, yet the save after the load differs in record " +
           std::to_string((at - kHeader) / kRecord) + " (" + command + ") at byte " +
           std::to_string(byte - at) + ", words from " + std::to_string(from - at) + ":" +
           words);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The game runs in its folder; libFuzzer's own paths are relative to where it started.
  std::error_code error;
  const std::filesystem::path previous = std::filesystem::current_path(error);
  if (!g_folder) {
    load_failed_watch();
    g_save_disk_step = watch_save;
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
  g_load_failed.store(0);
  g_saves.clear();
  // Rounds in which the script caught up since the last load was asked for (after a save
  // written whole: it loads that save) and since the loaded game set its mark; -1 before.
  int since_load = -1, since_loaded = -1;
  if (running) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point load_asked{}, loaded_at{};
    int after_done = 0;
    for (int round = 0; round < kRounds && after_done < kRoundsAfterDone; round++) {
      if (!g_engine->pump_passing_waits()) break;
      const auto now = std::chrono::steady_clock::now();
      const bool caught_up = script_caught_up();
      if (number_of("$done") == 1 || script_ended()) after_done++;
      if (since_load < 0 &&
          number_of("#fuzz_loading") == 1 && !g_saves.empty() && g_saves.back().written) {
        since_load = 0;
        load_asked = now;
      }
      const bool loaded = number_of("$fuzz_loaded") == 1;
      const bool went_on = number_of("$fuzz_went_on") == 1;
      if (loaded && since_loaded < 0) {
        since_loaded = 0;
        loaded_at = now;
      }
      if (caught_up) {
        if (since_load >= 0) since_load++;
        if (since_loaded >= 0) since_loaded++;
      }
      // The loaded game goes on: its WaitText and WaitKey take Enter.
      if (loaded && !went_on) msg_post(g_window.main, WM_KEYDOWN, VK_RETURN, 0);
      // A game on its way back from a load is waited for, whatever its patience, until it
      // has caught up that many rounds or the cap has passed.
      const bool loading = since_load >= 0 && !loaded && !g_load_failed.load() && !g_quit.load();
      const bool going_on = since_loaded >= 0 && !went_on && !g_quit.load();
      if (loading && (since_load > kRoundsToGoOn || now - load_asked > kGoOnCap))
        judged("the loaded game never reached the statement after its load");
      if (going_on && (since_loaded > kRoundsToGoOn || now - loaded_at > kGoOnCap))
        judged("the loaded game's WaitText and WaitKey never ended, given Enter");
      if (!loading && !going_on && now - start > kPatience) break;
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
  // A load of a slot the engine wrote never fails.
  if (g_load_failed.load() && save_slot_exists(1))
    judged("the load of a slot the engine had written failed");
  // The last two saves are the one the last load read and the one right after it.
  const size_t saves = g_saves.size();
  if (since_load >= 0 && since_loaded >= 0 && saves >= 2 && g_saves[saves - 2].still &&
      g_saves[saves - 1].still && g_saves[saves - 2].written && g_saves[saves - 1].written)
    compare_saves();
  if (running && g_engine->end_game() && ended_clean()) {
    clear_game_leftovers();
  } else {
    drop_engine();
  }
  std::filesystem::current_path(previous, error);
  return 0;
}
