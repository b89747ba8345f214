// A whole save and load of a busy game against the packing they do. The engine runs a game
// whose script builds 200 image objects (40 of them fading), 10 texts typed half way, a
// screen capture (a run-time image) and 1,000 scene variables, then waits; the test clock
// stands still, so every tween and text stays in mid-run. The save folder lies in
// memory-backed storage (/dev/shm when there is one), so the figures are the engine's, not
// the disk's.
//
// save_slot_write of that game is held against container_pack of the payloads it wrote
// (every file of the slot, the run-time image, the thumbnail and the common variables);
// save_slot_load plus scene_restore_after_load against container_unpack of the same
// containers that the load reads.
#include <benchmark/benchmark.h>
#include "ratio.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "frame_pacing.h"
#include "game_folder.h"
#include "image_writer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "save_game.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "scene/tween.h"
#include "text/text.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "var_read.h"

namespace fs = std::filesystem;

namespace {

constexpr int kImages = 200;
constexpr int kFading = 40;
constexpr int kTexts = 10;
constexpr int kVariables = 1000;
constexpr int kSlot = 1;

std::string game_script() {
  std::string s = "\nchapter main\n{\n";
  s += "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #203040);\n";
  // Texts type one character every 40 ms.
  s += "\tSetBaseTextInterval(40);\n";
  char line[256];
  for (int i = 0; i < kImages; i++) {
    std::snprintf(line, sizeof line, "\tCreateTexture(\"i%d\", 1, %d, %d, \"a.png\");\n", i,
                  (i * 37) % 960, (i * 53) % 512);
    s += line;
  }
  for (int i = 0; i < kFading; i++) {
    std::snprintf(line, sizeof line, "\tFade(\"i%d\", 6000, 0, NULL, FALSE);\n", i);
    s += line;
  }
  // The texts are lines of a message block, typed out once the Enter request starts them.
  s += "\tCreateName(\"msg\");\n";
  for (int i = 0; i < kTexts; i++) {
    std::snprintf(line, sizeof line, "\tLoadText(\"main\", \"msg\", \"t%d\", 1000, 48, 0, 16);\n",
                  i);
    s += line;
  }
  s += "\tRequest(\"msg/*\", Enter);\n";
  s += "\tCreateTexture(\"shot\", 4, 600, 300, \"SCREEN\");\n";
  for (int i = 0; i < kVariables; i++) {
    std::snprintf(line, sizeof line, (i % 3) ? "\t$v%d = %d;\n" : "\t$v%d = \"value %d\";\n",
                  i, i * 7);
    s += line;
  }
  s += "\t$ready = 1;\n\tWait(600000);\n";
  s += "<PRE msg>\n";
  for (int i = 0; i < kTexts; i++) {
    std::snprintf(line, sizeof line,
                  "[t%d]The text number %d is typed one character at a time, and the save "
                  "comes half way through it.\n",
                  i, i);
    s += line;
  }
  s += "</PRE>\n}\n";
  return s;
}

Bytes picture_png() {
  PngSpec spec;
  spec.width = spec.height = 64;
  spec.colour_type = 6;
  spec.pixels.resize(size_t(64) * 64 * 4);
  for (size_t i = 0; i < spec.pixels.size(); i++) spec.pixels[i] = uint8_t(i * 13 + i / 256);
  return png_write(spec);
}

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

SaveGame* g_game = nullptr;

bool start_game() {
  SaveGame* g = g_game = new SaveGame;
  if (!save_game_start(g, "SaveBench", game_script(),
                       [](GameFolder& folder) { folder.write("a.png", picture_png()); }))
    return false;
  EngineHarness& e = *g->engine;
  if (!e.wait_until(
          [&] {
            if (number_of("$ready") == 1) return true;
            e.advance(4);
            return false;
          },
          60))
    return false;
  // The fades and the texts run a little (the texts about half of their 89 characters, one
  // every 40 ms), then stand still with the clock.
  if (!e.step(110)) return false;
  g->ok = true;
  return true;
}

SceneObject* find_object(const char* path) {
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), path)) return o;
  return nullptr;
}

// What the scene holds at the save: printed once, so a figure never stands for an idle
// scene.
void describe_scene() {
  EngineHarness& e = *g_game->engine;
  if (!e.lock_scene()) return;
  int images = 0, fading = 0, texts = 0, typed = 0, revealed = 0;
  char name[16];
  for (int i = 0; i < kImages; i++) {
    std::snprintf(name, sizeof name, "i%d", i);
    SceneObject* o = find_object(name);
    images += o != nullptr;
    fading += o && o->on_fade == tween_step_fade && o->fade.frame > 0;
  }
  for (int i = 0; i < kTexts; i++) {
    std::snprintf(name, sizeof name, "msg/t%d", i);
    SceneObject* o = find_object(name);
    if (o && o->text) {
      texts++;
      typed += o->text->cursor;
      revealed += o->text->revealed;
    }
  }
  const bool shot = find_object("shot") != nullptr;
  e.unlock_scene();
  std::printf("scene: %d images, %d fading, %d texts (%d characters typed in all, %d shown), capture %s, "
              "$v999 = %g\n",
              images, fading, texts, typed, revealed, shot ? "shown" : "missing", number_of("$v999"));
}

void stop_game() {
  save_game_stop(g_game);
  delete g_game;
  g_game = nullptr;
}

// A save-folder file: its container bytes, its key and the payload they hold.
struct Packed {
  std::vector<uint8_t> container;
  std::vector<uint8_t> payload;
  uint8_t key = 0;
};

// Every file the save wrote (`for_load`: only those a load reads), unpacked. The paths are
// spelt as the slot writer spells them: the key comes from the name.
std::vector<Packed> saved_files(bool for_load) {
  const std::string base = g_settings.save_folder;
  char slot[8];
  std::snprintf(slot, sizeof slot, "%04d", kSlot);
  std::vector<std::string> paths;
  for (const char* name : {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf"})
    paths.push_back(base + "/" + slot + "/" + name);
  if (!for_load) {
    paths.push_back(base + "/" + slot + "/thum.qvf");
    paths.push_back(base + "/common/val.qvf");
  }
  for (int i = 0; i < 1000; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "%s_%04d.qvf", slot, i);
    const std::string p = base + "/images/" + name;
    std::string native;
    if (!files_resolve(p.c_str(), native) || !fs::exists(native)) break;
    paths.push_back(p);
  }
  std::vector<Packed> out;
  for (const std::string& p : paths) {
    std::string native;
    if (!files_resolve(p.c_str(), native) || !fs::exists(native)) continue;
    Packed f;
    f.container = read_all(native);
    f.key = uint8_t(file_name_hash(p.c_str()));
    uint8_t* block = nullptr;
    uint32_t length = 0;
    if (!container_unpack(&length, f.container.data(), uint32_t(f.container.size()), f.key,
                          &block))
      continue;
    f.payload.assign(block, block + length);
    mem_free(block);
    out.push_back(std::move(f));
  }
  return out;
}

bool ensure_saved() {
  static int saved = -1;
  if (saved < 0) {
    saved = 0;
    if (g_game && g_game->ok && g_game->engine->lock_scene()) {
      saved = save_slot_write(kSlot) ? 1 : 0;
      g_game->engine->unlock_scene();
    }
  }
  return saved == 1;
}

void BM_SaveSlot(benchmark::State& state) {
  if (!g_game || !g_game->ok) return state.SkipWithError("the game did not start");
  EngineHarness& e = *g_game->engine;
  for (auto _ : state) {
    // The render thread paces its frames on the (test) clock holding the scene: it is
    // taken from it first, as a frame's end would on the real clock.
    state.PauseTiming();
    const bool locked = e.lock_scene();
    state.ResumeTiming();
    const int saved = locked && save_slot_write(kSlot);
    state.PauseTiming();
    if (locked) e.unlock_scene();
    state.ResumeTiming();
    if (!saved) return state.SkipWithError("save_slot_write failed");
  }
}

void BM_PackPayloads(benchmark::State& state) {
  if (!ensure_saved()) return state.SkipWithError("no save");
  const std::vector<Packed> files = saved_files(false);
  for (auto _ : state) {
    for (const Packed& f : files) {
      uint8_t* packed = nullptr;
      uint32_t size = 0;
      container_pack(f.payload.data(), uint32_t(f.payload.size()), f.key, &packed, &size);
      mem_free(packed);
    }
  }
  state.counters["files"] = double(files.size());
}

// The load as the main loop runs it, without its loading picture and pauses: the slot is
// read, checked and rebuilt, and the final pass re-links it. Then, untimed, the restored
// script is resumed as the main loop resumes it and goes back into its Wait, where the next
// round's stop finds it.
void BM_LoadSlot(benchmark::State& state) {
  if (!ensure_saved()) return state.SkipWithError("no save");
  EngineHarness& e = *g_game->engine;
  FramePacing pacing;
  for (auto _ : state) {
    g_load_slot.store(kSlot);
    if (!save_slot_load() || !scene_restore_after_load())
      return state.SkipWithError("the load failed");
    state.PauseTiming();
    scene_resume_media();
    Handle thread = g_script_roots[0].thread;
    if (thread != HANDLE_NONE) thread_resume(thread);
    engine_set_state(STATE_RUNNING);
    g_load_slot.store(0);
    const bool back = e.wait_until(save_game_script_waits, 30);
    state.ResumeTiming();
    if (!back) return state.SkipWithError("the restored script did not go back into its Wait");
  }
}

void BM_UnpackContainers(benchmark::State& state) {
  if (!ensure_saved()) return state.SkipWithError("no save");
  const std::vector<Packed> files = saved_files(true);
  for (auto _ : state) {
    for (const Packed& f : files) {
      uint8_t* out = nullptr;
      uint32_t length = 0;
      container_unpack(&length, f.container.data(), uint32_t(f.container.size()), f.key, &out);
      mem_free(out);
    }
  }
  state.counters["files"] = double(files.size());
}

}  // namespace

int main(int argc, char** argv) {
  ratio_register_rounds([](const std::string& round) {
    for (auto* b : {benchmark::RegisterBenchmark(("BM_SaveSlot" + round).c_str(), BM_SaveSlot),
                    benchmark::RegisterBenchmark(("BM_PackPayloads" + round).c_str(), BM_PackPayloads),
                    benchmark::RegisterBenchmark(("BM_LoadSlot" + round).c_str(), BM_LoadSlot),
                    benchmark::RegisterBenchmark(("BM_UnpackContainers" + round).c_str(),
                                                 BM_UnpackContainers)})
      b->Unit(benchmark::kMillisecond);
  });
  benchmark::Initialize(&argc, argv);
  if (!start_game())
    std::fprintf(stderr, "save_bench: the game did not start\n");
  else
    describe_scene();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "save_slot_write / container_pack of its payloads", "BM_SaveSlot",
              "BM_PackPayloads", 2.0);
  print_ratio(reporter, "save_slot_load + final pass / container_unpack of the same", "BM_LoadSlot",
              "BM_UnpackContainers", 4.0);
  stop_game();
  return 0;
}
