// Screen effects in a frame of heavy work: the step with the clock past its gate, then the
// draw over a full dirty rectangle (Lens over 576 x 576), against sprite_draw of an opaque
// image without the alpha flag over the same area, with one and two render workers. The
// ratio of each effect to that copy is printed at the end with its target in passes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_scene.h"
#include "bench_workers.h"
#include "ratio.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/create.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

namespace {

constexpr int W = 1024, H = 576;
std::vector<uint32_t> g_frame(size_t(W) * H);
uint32_t g_now = 1000;

uint32_t bench_clock() { return g_now; }
void bench_lock(int* width, int* height, uint32_t** pixels) {
  *width = W;
  *height = H;
  *pixels = g_frame.data();
}
void bench_unlock() {}

void fill(Image* image, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < image->height; ++y) {
    uint32_t* row = image_row(image, y);
    for (int x = 0; x < image->width; ++x) row[x] = (rng() & 0x00FFFFFF) | 0xFF000000u;
  }
  image->format = 0;
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  clock_set_source(bench_clock);
  threads_init();
  display_init_rate_tables();
  render_init_tables();
  bench_scene_start(W, H, bench_lock, bench_unlock);
  std::mt19937 rng(7);
  for (uint32_t& p : g_frame) p = rng() | 0xFF000000u;
}

Sprite* opaque_sprite(SceneObject* owner) {
  Sprite* s = sprite_from_new_image(W, H, 0, 255);
  fill(s->image, 11);
  s->owner = owner;
  s->image->owner = owner;
  s->clip = &g_root_window.clip32;
  sprite_project(s->transform, nullptr, H, 0, 0);
  return s;
}

// The frame step of the clock: every gate (32 and 42 ms) is past.
constexpr uint32_t kFrameMs = 50;

// The object an effect runs on: eased effects over an opaque picture, the others created
// as CreateEffect makes them (the request's width and height). An effect measured over its
// course (`course` frames, 0: one that never ends) runs for that many frames and is then
// made again on the same object, its picture back at the top.
SceneObject* make_effect(const char* name, bool eased, int course = 0, SceneObject* o = nullptr) {
  static int n = 0;
  char path[16];
  std::snprintf(path, sizeof path, "e%d", n++);
  if (!o) {
    o = obj_create_named(1, path);
    o->on_draw = obj_draw_image;
    o->drawing_enabled = 1;
  }
  SceneRequest r{};
  r.name = name;
  if (eased) {
    if (!o->sprite) o->sprite = opaque_sprite(o);
    o->y = o->sprite->y = 0;
    r.params[0] = 500;
    r.params[1] = 1000;
    r.time = course ? int(course * kFrameMs) : 100000000;
  } else {
    const bool lens = std::strcmp(name, "Lens") == 0;
    r.params[0] = lens ? H : W;
    r.params[1] = H;
  }
  if (!req_draw_effect(o, &r)) return nullptr;
  if (o->sprite) {
    o->sprite->clip = &g_root_window.clip32;
    sprite_project(o->sprite->transform, nullptr, H, o->sprite->x, o->sprite->y);
  }
  return o;
}

// A copy takes well under a millisecond: each iteration draws a batch of them.
void copy_batched(benchmark::State& state, Sprite* s) {
  auto copy = [s] {
    g_dirty_rect = DirtyRect{0, 0, W, H, 0};
    sprite_draw(s, nullptr);
  };
  const int units = ratio_units_for_ms(copy);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) copy();
  ratio_batch(state, units);
}

void BM_Copy(benchmark::State& state) {
  setup();
  bench_set_workers(int(state.range(0)));
  static Sprite* s = opaque_sprite(nullptr);
  copy_batched(state, s);
}

// The copy over Lens's area (576 x 576), its ratio's baseline.
void BM_CopyLensArea(benchmark::State& state) {
  setup();
  bench_set_workers(int(state.range(0)));
  static Sprite* s = [] {
    Sprite* square = sprite_from_new_image(H, H, 0, 255);
    fill(square->image, 12);
    square->clip = &g_root_window.clip32;
    sprite_project(square->transform, nullptr, H, 0, 0);
    return square;
  }();
  copy_batched(state, s);
}

void BM_Effect(benchmark::State& state, const char* name, bool eased, int course) {
  setup();
  bench_set_workers(int(state.range(0)));
  struct Running {
    SceneObject* object = nullptr;
    int frame = 0;
  };
  static std::map<std::string, Running> objects;
  Running& run = objects[name];
  SceneObject*& o = run.object;
  if (!o) o = make_effect(name, eased, course);
  if (!o) {
    state.SkipWithError("not created");
    return;
  }
  for (auto _ : state) {
    if (course && run.frame++ == course) {
      state.PauseTiming();
      run.frame = 1;
      if (!make_effect(name, eased, course, o)) state.SkipWithError("not made again");
      state.ResumeTiming();
    }
    g_now += kFrameMs;
    if (o->on_effect_step) o->on_effect_step(o);
    o->last_step_time = g_now;
    g_dirty_rect = DirtyRect{0, 0, W, H, 0};
    if (o->sprite) o->on_effect_draw(o->sprite, nullptr, nullptr, o->effect);
  }
}

struct Target {
  const char* name;
  bool eased;
  double passes;
  int course = 0;  // frames of one run of the effect; 0: measured as it runs on
};
const Target kTargets[] = {
    {"NegaPosi", false, 3},   {"Monochrome", false, 3}, {"Sepia", false, 3},
    {"MorvikBlue", false, 3}, {"Plain", false, 3},      {"LowWave", true, 1.5},
    {"SuperWave", true, 1.5}, {"Mosaic", true, 4},      {"Rain", false, 4},
    // The pieces and tiles keep moving, turning and growing frame after frame: measured over
    // whole runs of 64 frames, not in whatever state a long run leaves them.
    {"LookupRain", false, 4}, {"HardSplit", true, 6, 64}, {"Split", true, 6, 64},
    {"TurnOver", true, 6, 64}, {"Drop", false, 6},      {"Lens", false, 8},
    {"Ripple", true, 8},
};

}  // namespace

int main(int argc, char** argv) {
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("copy" + round).c_str(), BM_Copy)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("copy576" + round).c_str(), BM_CopyLensArea)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kMicrosecond);
    for (const Target& t : kTargets)
      benchmark::RegisterBenchmark((t.name + round).c_str(), BM_Effect, t.name, t.eased, t.course)
          ->Arg(1)
          ->Arg(2)
          ->MinTime(kRatioMinTime)
          ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (effect frame / opaque copy of the same area, median of the rounds "
              "[lowest .. highest]; target in passes):\n");
  for (int workers = 1; workers <= 2; ++workers) {
    const std::string w = "/" + std::to_string(workers);
    for (const Target& t : kTargets) {
      // Lens draws 576 x 576: its baseline is the copy of that area.
      const bool square = std::strcmp(t.name, "Lens") == 0;
      print_ratio(reporter, t.name + w, t.name + w, (square ? "copy576" : "copy") + w, t.passes);
    }
  }
  render_stop();
  return 0;
}
