// A frame of the scene: an opaque 1024x576 background and twelve 64-256 px sprites (alpha,
// translucent, add, mul, overlay, rotated smooth), composed by the render pass
// (scene_update_frame + scene_compose) against the same thirteen sprite_draw calls over the
// same dirty rectangle, with one and two render workers; and a pass with nothing dirty.
// Presenting does nothing and the clock is stepped so that pacing never waits.
#include <benchmark/benchmark.h>
#include "bench_scene.h"
#include "bench_workers.h"
#include "ratio.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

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
  for (auto* b : {benchmark::RegisterBenchmark("scene_pass", BM_ScenePass),
                  benchmark::RegisterBenchmark("sprite_draws", BM_SpriteDraws),
                  benchmark::RegisterBenchmark("scene_pass_clean", BM_ScenePassClean)})
    b->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (ours / reference; target at most):\n");
  for (int workers = 1; workers <= 2; ++workers) {
    struct Pair {
      const char *ours, *reference;
      double target;
    };
    const Pair pairs[] = {{"scene_pass", "sprite_draws", 1.10},
                          {"scene_pass_clean", "scene_pass", 0.01}};
    for (const Pair& p : pairs) {
      char ours[64], reference[64];
      std::snprintf(ours, sizeof(ours), "%s/%d", p.ours, workers);
      std::snprintf(reference, sizeof(reference), "%s/%d", p.reference, workers);
      if (!reporter.times.count(ours) || !reporter.times.count(reference)) continue;
      const double ratio = reporter.times[ours] / reporter.times[reference];
      std::printf("%-22s vs %-16s %6.3f  (target %.2f) %s\n", ours, reference, ratio, p.target,
                  ratio <= p.target ? "met" : "NOT met");
    }
  }
  render_stop();
  return 0;
}
