// A trail of 128 copies of a 128x128 alpha sprite spread over the screen, drawn by
// trail_draw, against 128 sprite_draw calls of separate sprites over the same image with the
// same geometry, over the same dirty rectangle. Presenting does nothing. On a busy machine
// run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the ratio
// takes the fastest repetition of each.
#include <benchmark/benchmark.h>
#include "bench_scene.h"
#include "ratio.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"

namespace {

constexpr int W = 1024, H = 576, kCopies = 128, kSize = 128;
std::vector<uint32_t> g_frame(size_t(W) * H);
uint32_t g_now = 1000;

// Each read moves the clock 16 on, so every call sees a later time.
uint32_t bench_clock() { return g_now += 16; }
// Drawing goes into g_frame and unlocking does nothing, so no frame is ever presented.
void bench_lock(int* width, int* height, uint32_t** pixels) {
  *width = W;
  *height = H;
  *pixels = g_frame.data();
}
void bench_unlock() {}

SceneObject* g_object = nullptr;
std::vector<Sprite*> g_reference;

Sprite* make_sprite() {
  Sprite* s = sprite_from_new_image(kSize, kSize, 0, 255);
  // A fixed seed makes the sprite's pixels the same on every run.
  std::mt19937 rng(7);
  for (int y = 0; y < kSize; ++y) {
    uint32_t* row = image_row(s->image, y);
    // Alpha is 1 + rng() % 254, from 1 to 254, never fully clear or fully opaque.
    for (int x = 0; x < kSize; ++x) row[x] = (rng() & 0x00FFFFFF) | (1 + rng() % 254) << 24;
  }
  s->image->format = IMAGE_HAS_ALPHA;
  sprite_set_blend_mode(s, BLEND_NORMAL);
  s->opacity = 255;
  s->clip = &g_root_window.clip32;
  return s;
}

void build() {
  // Both benchmarks call build; the scene, trail and reference sprites are made only once.
  if (g_object) return;
  clock_set_source(bench_clock);
  display_init_rate_tables();
  bench_scene_start(W, H, bench_lock, bench_unlock);
  g_object = obj_create_named(1, "trail");
  Sprite* s = make_sprite();
  s->owner = g_object;
  g_object->sprite = s;
  sprite_project(s->transform, nullptr, H, 0, 0);
  trail_start(&g_object->trail, s, kCopies, 1000, 16, 0);
  Trail& t = g_object->trail;
  t.flags[0] = 1;
  Transform* own = s->transform;
  for (int i = 0; i < kCopies; i++) {
    // Modulo W - kSize (896) and H - kSize (448) keeps each copy on screen: for i = 20, x = 1220 %
    // 896 = 324 and y = 740 % 448 = 292.
    t.copy_x[i] = (i * 61) % (W - kSize);
    t.copy_y[i] = (i * 37) % (H - kSize);
    sprite_project(&t.copies[i], nullptr, H, t.copy_x[i], t.copy_y[i]);
    // Each reference sprite shares the trail sprite's image and is projected at the same copy
    // position, so both sides draw identical pixels.
    Sprite* r = sprite_share_image(s->image);
    sprite_set_blend_mode(r, BLEND_NORMAL);
    r->opacity = s->opacity;
    r->clip = &g_root_window.clip32;
    sprite_project(r->transform, nullptr, H, t.copy_x[i], t.copy_y[i]);
    g_reference.push_back(r);
  }
  s->transform = own;
}

void BM_TrailDraw(benchmark::State& state) {
  build();
  ratio_run_batched(state, [] {
    // Each pass resets the dirty rectangle to the full screen, so both sides draw over the same
    // area.
    g_dirty_rect = DirtyRect{0, 0, W, H, 0};
    trail_draw(g_object);
  });
}

void BM_SpriteDraws(benchmark::State& state) {
  build();
  ratio_run_batched(state, [] {
    g_dirty_rect = DirtyRect{0, 0, W, H, 0};
    // References are drawn from the last copy to the first.
    for (int i = kCopies - 1; i >= 0; i--) sprite_draw(g_reference[size_t(i)], nullptr);
  });
}

}  // namespace

int main(int argc, char** argv) {
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("trail_draw" + round).c_str(), BM_TrailDraw)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("sprite_draws" + round).c_str(), BM_SpriteDraws)
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  // 1.05 is the target for trail_draw's time over the separate draws.
  print_ratio(reporter, "trail_draw of 128 copies vs 128 sprite_draw calls", "trail_draw",
              "sprite_draws", 1.05);
  return 0;
}
