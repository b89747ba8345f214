// A frame of the scene: an opaque 1024x576 background and twelve 64-256 px sprites (alpha,
// translucent, add, mul, overlay, rotated smooth), composed by the render pass
// (scene_update_frame + scene_compose) against the same thirteen sprite_draw calls over the
// same dirty rectangle, with one and two render workers; and a pass with nothing dirty.
// Presenting does nothing and the clock is stepped so that pacing never waits.
// Before those: the process CPU time of a running engine (a game folder through the test
// harness, on the real clock) during a 3 s Wait with nothing on the screen, against the same
// with one still picture: a render loop with nothing to draw still waits its frame period.
#include <benchmark/benchmark.h>
#include "bench_scene.h"
#include "bench_workers.h"
#include "ratio.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "var_read.h"

namespace {

constexpr int W = 1024, H = 576;
std::vector<uint32_t> g_frame(size_t(W) * H);
uint32_t g_now = 1000;

uint32_t bench_clock() { return g_now += 1000; }
void bench_lock(int* width, int* height, uint32_t** pixels) {
  *width = W;
  *height = H;
  *pixels = g_frame.data();
}
void bench_unlock() {}

void fill(Image* image, bool alpha, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < image->height; ++y) {
    uint32_t* row = image_row(image, y);
    for (int x = 0; x < image->width; ++x)
      row[x] = (rng() & 0x00FFFFFF) | (alpha ? 1 + rng() % 254 : 255u) << 24;
  }
  image->format = alpha ? IMAGE_HAS_ALPHA : 0;
}

SceneObject* add(const char* name, int w, int h, int x, int y, int mode, bool alpha, int opacity,
                 bool rotated) {
  SceneObject* o = obj_create_named(1, name);
  Sprite* s = sprite_from_new_image(w, h, 0, 255);
  fill(s->image, alpha, uint32_t(w * 7 + h));
  s->owner = o;
  s->image->owner = o;
  sprite_set_blend_mode(s, mode);
  if (mode == BLEND_NORMAL_SMOOTH) {
    s->blend_mode |= BLEND_SMOOTH;
    sprite_set_blend_mode(s, s->blend_mode);
  }
  s->opacity = uint8_t(opacity);
  if (rotated) {
    s->transform->rot_z = 12;
    s->transform->scale_x = s->transform->scale_y = 1200;
  }
  s->x = x;
  s->y = y;
  s->clip = &g_root_window.clip32;
  sprite_project(s->transform, nullptr, H, x, y);
  o->sprite = s;
  o->on_draw = obj_draw_image;
  o->drawing_enabled = 1;
  o->appeared = 1;
  return o;
}

void build_scene() {
  static bool built = false;
  if (built) return;
  built = true;
  clock_set_source(bench_clock);
  threads_init();
  display_init_rate_tables();
  bench_scene_start(W, H, bench_lock, bench_unlock);
  add("bg", W, H, 0, 0, BLEND_NORMAL, false, 255, false);
  struct Layer {
    int mode;
    bool alpha;
    int opacity;
    bool rotated;
  };
  const Layer layers[6] = {{BLEND_NORMAL, true, 255, false}, {BLEND_NORMAL, false, 160, false},
                           {BLEND_ADD, true, 255, false},    {BLEND_MUL, true, 255, false},
                           {BLEND_OVERLAY, true, 255, false}, {BLEND_NORMAL_SMOOTH, true, 255, true}};
  for (int i = 0; i < 12; i++) {
    const Layer& l = layers[i % 6];
    int size = 64 + (i * 37) % 193;
    char name[8];
    std::snprintf(name, sizeof(name), "s%d", i);
    add(name, size, size, 40 + (i * 83) % 700, 20 + (i * 59) % 300, l.mode, l.alpha, l.opacity,
        l.rotated);
  }
  render_list_sort(0);
}

// CPU seconds the whole process spends while the start script of a game sits in a 3 s Wait
// on the real clock, with one still picture or none; -1 when the engine does not get there.
double wait_cpu_seconds(bool picture) {
  GameFolder folder;
  folder.write("system/System.ini",
               "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SceneBench\r\n"
               "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n");
  std::string script = "\nchapter main\n{\n";
  if (picture) script += "\tCreateColor(\"still\", 0, 100, 100, 64, 64, #808080);\n";
  script += "\t$ready = 1;\n\tWait(3000);\n\t$done = 1;\n\tWait(600000);\n}\n";
  folder.write("start.txt", script);
  EngineHarness engine(folder);
  clock_set_source(nullptr);  // the real clock for every wait from the start on
  if (!engine.start()) return -1;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto pump_until = [&](const char* name) {
    while (number_of(name) != 1) {
      if (!engine.pump() || std::chrono::steady_clock::now() > patience) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  if (!pump_until("$ready")) return -1;
  const std::clock_t start = std::clock();
  if (!pump_until("$done")) return -1;
  const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
  engine.stop();
  g_quit.store(0);
  vars_clear_scene();
  return seconds;
}

void BM_WaitCpu(benchmark::State& state, bool picture) {
  for (auto _ : state) {
    const double seconds = wait_cpu_seconds(picture);
    if (seconds < 0) {
      state.SkipWithError("the engine did not run the game");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_ScenePass(benchmark::State& state) {
  build_scene();
  bench_set_workers(int(state.range(0)));
  for (auto _ : state) {
    g_dirty_rect = DirtyRect{0, 0, W, H, 0};
    scene_update_frame();
    scene_compose();
  }
}

void BM_SpriteDraws(benchmark::State& state) {
  build_scene();
  bench_set_workers(int(state.range(0)));
  for (auto _ : state) {
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
      g_dirty_rect = DirtyRect{0, 0, W, H, 0};
      sprite_draw(n->object->sprite, nullptr);
    }
  }
}

// Nothing dirty: the step pass alone (composition only waits a frame period then).
void BM_ScenePassClean(benchmark::State& state) {
  build_scene();
  bench_set_workers(int(state.range(0)));
  for (auto _ : state) {
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
    scene_update_frame();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The engine runs first: the benchmarks after it build a scene of their own in its globals.
  ratio_register_rounds([](const std::string& round) {
    for (auto* b : {benchmark::RegisterBenchmark(("wait_cpu_empty" + round).c_str(), BM_WaitCpu, false),
                    benchmark::RegisterBenchmark(("wait_cpu_still" + round).c_str(), BM_WaitCpu, true)})
      b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  });
  ratio_register_rounds([](const std::string& round) {
    for (auto* b : {benchmark::RegisterBenchmark(("scene_pass" + round).c_str(), BM_ScenePass),
                    benchmark::RegisterBenchmark(("sprite_draws" + round).c_str(), BM_SpriteDraws),
                    benchmark::RegisterBenchmark(("scene_pass_clean" + round).c_str(),
                                                 BM_ScenePassClean)})
      b->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  for (int workers = 1; workers <= 2; ++workers) {
    struct Pair {
      const char *ours, *reference;
      double target;
    };
    const Pair pairs[] = {{"scene_pass", "sprite_draws", 1.10},
                          {"scene_pass_clean", "scene_pass", 0.01}};
    for (const Pair& p : pairs) {
      const std::string w = "/" + std::to_string(workers);
      print_ratio(reporter, p.ours + w + " vs " + p.reference + w, p.ours + w, p.reference + w,
                  p.target);
    }
  }
  print_ratio(reporter, "3 s Wait, CPU: nothing on the screen vs one still picture",
              "wait_cpu_empty", "wait_cpu_still", 1.2);
  render_stop();
  return 0;
}
