// Save and load at scale: a game whose scene holds 1,000 objects in slot 1 and 10,000 in
// slot 2 (colour fields, each with its own place, depth, size and colour). In every round
// the load and the save of each slot run in turn, and the 10,000-object figures are held
// against the 1,000-object ones per object: both should cost the same per object.
//
// Afterwards, once each, the peak memory a save and a load of the 10,000 objects take above
// the scene (the process's resident peak, reset before each), against the payload the save
// writes (the unpacked bytes of every file of the slot). The save folder lies in
// memory-backed storage when there is some.
#include <benchmark/benchmark.h>
#include "ratio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "frame_pacing.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "save_game.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// The two scenes; SAVE_SCALE_OBJECTS gives another large one (the small one is a tenth).
int kLarge = 10000;
int kSmall = 1000;

void add_objects(std::string& s, int from, int to) {
  char line[128];
  for (int i = from; i < to; i++) {
    std::snprintf(line, sizeof line, "\tCreateColor(\"n%d\", %d, %d, %d, %d, %d, #%06X);\n", i,
                  i % 97, (i * 13) % 1000, (i * 7) % 570, 1 + i % 13, 1 + i % 11,
                  unsigned(i * 2654435761u) & 0xFFFFFFu);
    s += line;
  }
}

// 1,000 objects, a wait the bench ends by setting $go, 9,000 more, a long wait.
std::string game_script() {
  std::string s = "\nchapter main\n{\n";
  add_objects(s, 0, kSmall);
  s += "\t$stage = 1;\n\twhile ($go == 0) {\n\t\tWait(6000000);\n\t}\n";
  add_objects(s, kSmall, kLarge);
  s += "\t$stage = 2;\n\tWait(6000000);\n}\n";
  return s;
}

SaveGame* g_game = nullptr;

int slot_of(int objects) { return objects == kLarge ? 2 : 1; }

bool save(int slot) {
  EngineHarness& e = *g_game->engine;
  if (!e.lock_scene()) return false;
  const int saved = save_slot_write(slot);
  e.unlock_scene();
  return saved == 1;
}

// The load as the main loop runs it, without its loading picture and pauses; then the
// restored script is resumed and goes back into its Wait. What lies between `pause` and
// `resume` is not measured.
template <class Pause, class Resume>
bool load(int slot, Pause&& pause, Resume&& resume) {
  g_load_slot.store(slot);
  if (!save_slot_load()) return false;
  if (!scene_restore_after_load()) {
    std::fprintf(stderr, "save_scale_bench: the final pass after the load of slot %d failed\n", slot);
    return false;
  }
  pause();
  scene_resume_media();
  const Handle thread = g_script_roots[0].thread;
  if (thread != HANDLE_NONE) thread_resume(thread);
  engine_set_state(STATE_RUNNING);
  g_load_slot.store(0);
  // The restored script steps on the test clock (in frame-long waits) before it is back in
  // its Wait: the clock moves a frame at a time until it is.
  EngineHarness& e = *g_game->engine;
  const bool back = e.wait_until(
      [&] {
        if (save_game_script_waits()) return true;
        e.advance(16);
        return false;
      },
      60);
  resume();
  return back;
}

bool start_game() {
  SaveGame* g = g_game = new SaveGame;
  if (!save_game_start(g, "SaveScaleBench", game_script())) return false;
  EngineHarness& e = *g->engine;
  auto reach = [&](int stage) {
    return e.wait_until(
        [&] {
          if (number_of("$stage") == stage && save_game_script_waits()) return true;
          e.advance(4);
          return false;
        },
        300);
  };
  if (!reach(1) || !save(1)) return false;
  var_set_number(var_get_or_create("$go"), 1);
  e.advance(6000000);
  if (!reach(2) || !save(2)) return false;
  g->ok = true;
  return true;
}

void stop_game() {
  save_game_stop(g_game);
  delete g_game;
  g_game = nullptr;
}

void BM_Load(benchmark::State& state) {
  if (!g_game || !g_game->ok) return state.SkipWithError("the game did not start");
  const int objects = int(state.range(0));
  for (auto _ : state) {
    if (!load(slot_of(objects), [&] { state.PauseTiming(); }, [&] { state.ResumeTiming(); }))
      return state.SkipWithError("the load failed");
  }
  state.counters["objects"] = objects;
}

// Saves the scene the load before it left: the slot's own.
void BM_Save(benchmark::State& state) {
  if (!g_game || !g_game->ok) return state.SkipWithError("the game did not start");
  const int objects = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const bool locked = g_game->engine->lock_scene();
    state.ResumeTiming();
    const int saved = locked && save_slot_write(slot_of(objects));
    state.PauseTiming();
    if (locked) g_game->engine->unlock_scene();
    state.ResumeTiming();
    if (!saved) return state.SkipWithError("save_slot_write failed");
  }
  state.counters["objects"] = objects;
}

// ---- Peak memory ----

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Resets the resident peak to what is resident now; false where the kernel cannot.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// The peak resident memory `work` takes above what was resident before it, in bytes; -1
// where it cannot be told.
template <class Work>
double peak_above(Work&& work) {
  const long before = status_kb("VmRSS:");
  if (before < 0 || !reset_peak()) return -1;
  if (!work()) return -1;
  const long peak = status_kb("VmHWM:");
  return peak < 0 ? -1 : double(peak - before) * 1024.0;
}

uint32_t unpacked_length(const std::string& path) {
  std::string native;
  if (!files_resolve(path.c_str(), native)) return 0;
  std::ifstream in(native, std::ios::binary);
  uint8_t head[8] = {};
  if (!in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, "QVSF", 4) != 0) return 0;
  return uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
         uint32_t(head[7]) << 24;
}

// The payload a save of the slot writes: the unpacked bytes of every file of it.
double payload_of(int slot) {
  const std::string base = g_settings.save_folder;
  char folder[8];
  std::snprintf(folder, sizeof folder, "%04d", slot);
  double total = unpacked_length(base + "/common/val.qvf");
  for (const char* name : {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf", "thum.qvf"})
    total += unpacked_length(base + "/" + folder + "/" + name);
  for (int i = 0; i < 1000; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/images/%04d_%04d.qvf", slot, i);
    const uint32_t n = unpacked_length(base + name);
    if (!n) break;
    total += n;
  }
  return total;
}

void print_memory() {
  if (!g_game || !g_game->ok) return;
  auto nothing = [] {};
  // The load first, so the save after it saves the scene the load made.
  const double load_peak = peak_above([&] { return load(2, nothing, nothing); });
  const double save_peak = peak_above([] { return save(2); });
  const double payload = payload_of(2);
  const double mb = 1e6;
  std::printf("\npeak memory above the scene, %d objects (payload %.1f MB):\n", kLarge, payload / mb);
  std::printf("  save: %8.1f MB  %.3f of the payload\n", save_peak / mb, save_peak / payload);
  std::printf("  load: %8.1f MB  %.3f of the payload\n", load_peak / mb, load_peak / payload);
  std::printf("  resident after both: %.1f MB\n", double(status_kb("VmRSS:")) * 1024.0 / mb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("SAVE_SCALE_OBJECTS"); n && std::atoi(n) >= 10) {
    kLarge = std::atoi(n);
    kSmall = kLarge / 10;
  }
  ratio_register_rounds([](const std::string& round) {
    for (int objects : {kLarge, kSmall}) {
      benchmark::RegisterBenchmark(("BM_Load" + round).c_str(), BM_Load)
          ->Arg(objects)->Unit(benchmark::kMillisecond)->Iterations(2);
      benchmark::RegisterBenchmark(("BM_Save" + round).c_str(), BM_Save)
          ->Arg(objects)->Unit(benchmark::kMillisecond)->Iterations(2);
    }
  });
  benchmark::Initialize(&argc, argv);
  bool started = false;
  {
    started = start_game();
    if (!started) std::fprintf(stderr, "save_scale_bench: the game did not start\n");
  }
  RatioReporter reporter;
  {
    FramePacing pacing;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_memory();
  }
  ratio_print_heading();
  // Per object: the 10,000-object time over ten times the 1,000-object time.
  const double per_object = double(kSmall) / kLarge;
  print_ratio(reporter, "Save per object, 10,000 / 1,000 objects",
              "BM_Save/" + std::to_string(kLarge), "BM_Save/" + std::to_string(kSmall), 1.5,
              per_object);
  print_ratio(reporter, "Load per object, 10,000 / 1,000 objects",
              "BM_Load/" + std::to_string(kLarge), "BM_Load/" + std::to_string(kSmall), 1.5,
              per_object);
  stop_game();
  return 0;
}
