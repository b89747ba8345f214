// The span routines through sprite_draw, full screen and at a typical sprite size, with one
// and two render workers, beside the nearest pixman operations and a plain copy of the frame.
// The run ends with one line per pair: our time divided by the reference's, and one line per
// draw: its time with two workers divided by its time on one thread, each judged over rounds
// run in alternation (ratio.h).
#include <benchmark/benchmark.h>
#include "bench_workers.h"
#include "ratio.h"
#include <pixman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"

namespace {

constexpr int W = 1024, H = 576;

std::vector<uint32_t> g_frame(W * H);

void bench_lock(int* width, int* height, uint32_t** pixels) {
  *width = W;
  *height = H;
  *pixels = g_frame.data();
}
void bench_unlock() {}

// An engine image with random colours; alpha random in 1..254 (no pair shortcut applies),
// or 255 everywhere.
Image* make_image(int w, int h, bool alpha, uint32_t seed) {
  Image* image = image_create(w, h, 0, alpha ? 0 : 255);
  std::mt19937 rng(seed);
  for (int y = 0; y < h + 2; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(image->pixels) + size_t(y) * image->width;
    for (int x = 0; x < image->width; ++x) {
      const uint32_t a = alpha ? 1 + rng() % 254 : 255;
      row[x] = (rng() & 0x00FFFFFF) | a << 24;
    }
  }
  return image;
}

// Shared one-time state for every blend case: a random rule byte per frame pixel for the masked
// draws, a 0..255 threshold table, the transition map over both, random frame contents, the frame
// lock hooks and the threads.
struct Scene {
  std::vector<uint8_t> rules = std::vector<uint8_t>(W * H);
  uint8_t thresholds[256];
  TransitionMap transition;
  Scene() {
    std::mt19937 rng(9);
    for (uint8_t& r : rules) r = uint8_t(rng());
    for (int i = 0; i < 256; ++i) thresholds[i] = uint8_t(i);
    // The map points into this Scene's own arrays, so it stays valid only because scene() keeps
    // the Scene alive until the program ends.
    transition = {W, rules.data(), thresholds};
    // Random destination pixels, so every blend reads a non-uniform background rather than a
    // constant frame.
    for (uint32_t& p : g_frame) p = rng();
    g_display.frame_lock = bench_lock;
    g_display.frame_unlock = bench_unlock;
    // Runs on the first scene() call, which BM_Ours makes before bench_set_workers, so threads are
    // initialised before any render workers start.
    threads_init();
  }
};

Scene& scene() {
  // Built on the first call from whichever benchmark runs first; BM_Pixman calls scene() only for
  // this side effect, so the frame is filled before pixman reads it.
  static Scene s;
  return s;
}

// OPAQUE draws at opacity 255, TRANSLUCENT at 160, and MASKED goes through sprite_draw_masked with
// the scene's transition map.
enum Variant { OPAQUE, TRANSLUCENT, MASKED };

// Ours: mode, variant, alpha image, size (0 full screen, else a square), smooth transform,
// workers.
void BM_Ours(benchmark::State& state, int mode, Variant variant, bool alpha, int size,
             bool transformed) {
  Scene& s = scene();
  // The worker count comes from the benchmark argument, 1 or 2; the threads restart only when it
  // differs from the previous case's.
  bench_set_workers(int(state.range(0)));
  // Size 0 means the whole frame, W x H; otherwise a square, so 256 gives 256 x 256.
  const int w = size ? size : W, h = size ? size : H;
  Image* image = make_image(w, h, alpha, 1);
  Sprite* sprite = sprite_share_image(image);
  sprite_set_blend_mode(sprite, mode);
  // The smooth variant ORs BLEND_SMOOTH into the mode and sets the mode a second time with that
  // flag included.
  if (mode == BLEND_NORMAL_SMOOTH) {
    sprite->blend_mode |= BLEND_SMOOTH;
    sprite_set_blend_mode(sprite, sprite->blend_mode);
  }
  sprite->opacity = variant == TRANSLUCENT ? 160 : 255;
  // Squares sit at (300, 150), so a 256 square covers x 300..555 and y 150..405, inside the 1024 x
  // 576 frame.
  const int x = size ? 300 : 0, y = size ? 150 : 0;
  // The pixman case applies the inverse of this transform (1/1.3 and -10 degrees), because a
  // pixman transform maps destination coordinates back to the source.
  if (transformed) {
    sprite->transform->scale_x = sprite->transform->scale_y = 1300;
    sprite->transform->rot_z = 10;
  }
  sprite_project(sprite->transform, nullptr, 576, x, y);
  // Full-frame draws mark the whole frame dirty; sized draws start from a zero-size rectangle and
  // add only the sprite's area.
  g_dirty_rect = DirtyRect{0, 0, W, H, 0};
  if (size) {
    g_dirty_rect = DirtyRect{0, 0, 0, 0, 1};
    dirty_rect_add_sprite(sprite);
  }
  auto draw = [&] {
    if (variant == MASKED) {
      sprite_draw_masked(sprite, nullptr, &s.transition);
    } else {
      sprite_draw(sprite, nullptr);
    }
    // Keeps the compiler from treating the frame writes as dead and removing them.
    benchmark::ClobberMemory();
  };
  // Finds how many draws make up one timed iteration; each iteration runs that many, and
  // ratio_batch records the count for the ratios.
  const int units = ratio_units_for_ms(draw);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) draw();
  ratio_batch(state, units);
  // Counts drawn pixels: a 256 square with 10 units gives 655,360 items per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h * units);
  // The sprite shares the image, so it is released before the image itself.
  sprite_release(&sprite);
  image->release(&image);
}

// pixman: op from src (optionally with a constant-opacity mask, optionally rotated and scaled
// with the bilinear filter) onto the frame.
void BM_Pixman(benchmark::State& state, pixman_op_t op, bool solid_mask, int size, bool transformed) {
  scene();
  const int w = size ? size : W, h = size ? size : H;
  Image* image = make_image(w, h, true, 1);
  // Wraps the image's own pixels with no copy, at a stride of image->width * 4 bytes.
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h,
                                                 reinterpret_cast<uint32_t*>(image->pixels),
                                                 image->width * 4);
  // The destination is the same g_frame that our draws write to.
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, g_frame.data(), W * 4);
  // An alpha of 0xA000 out of 0xFFFF is about 160/256, the same weight as the TRANSLUCENT opacity
  // of 160.
  pixman_color_t half = {0, 0, 0, 0xA000};
  pixman_image_t* mask = solid_mask ? pixman_image_create_solid_fill(&half) : nullptr;
  if (transformed) {
    pixman_transform_t t;
    // The angle is -10 degrees in radians and k = 1/1.3, giving the inverse rotation and scale of
    // our transformed sprite.
    const double a = -10 * M_PI / 180, k = 1 / 1.3;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = pixman_double_to_fixed(std::cos(a) * k);
    t.matrix[0][1] = pixman_double_to_fixed(-std::sin(a) * k);
    t.matrix[1][0] = pixman_double_to_fixed(std::sin(a) * k);
    t.matrix[1][1] = pixman_double_to_fixed(std::cos(a) * k);
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  const int x = size ? 300 : 0, y = size ? 150 : 0;
  auto draw = [&] {
    // The area is clipped to the frame: at x = 300 the width is min(256, 724) = 256; full screen
    // gives min(1024, 1024).
    pixman_image_composite32(op, src, mask, dst, 0, 0, 0, 0, x, y, std::min(w, W - x),
                             std::min(h, H - y));
    benchmark::ClobberMemory();
  };
  const int units = ratio_units_for_ms(draw);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) draw();
  ratio_batch(state, units);
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h * units);
  // A mask exists only for the solid-mask case.
  if (mask) pixman_image_unref(mask);
  pixman_image_unref(src);
  pixman_image_unref(dst);
  image->release(&image);
}

// A raw copy of one full frame, the reference for the opaque copy draw (target 1.5).
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint32_t> from(W * H, 0x12345678);
  auto copy = [&] {
    // Copies 1024 * 576 * 4 = 2,359,296 bytes per call.
    std::memcpy(g_frame.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  };
  const int units = ratio_units_for_ms(copy);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) copy();
  ratio_batch(state, units);
  state.SetItemsProcessed(state.iterations() * int64_t(W) * H * units);
}

struct OurCase {
  const char* name;
  int mode;
  Variant variant;
  bool alpha, transformed;
};

// Each case is registered at both sizes and with 1 and 2 workers, so its full names end in
// /full/1, /full/2, /256/1 and /256/2.
const OurCase kOurs[] = {
    {"normal_opaque_copy", BLEND_NORMAL, OPAQUE, false, false},
    {"normal_opaque_alpha", BLEND_NORMAL, OPAQUE, true, false},
    {"normal_translucent_alpha", BLEND_NORMAL, TRANSLUCENT, true, false},
    {"normal_masked", BLEND_NORMAL, MASKED, true, false},
    {"add_opaque_alpha", BLEND_ADD, OPAQUE, true, false},
    {"add_opaque_no_alpha", BLEND_ADD, OPAQUE, false, false},
    {"add_translucent", BLEND_ADD, TRANSLUCENT, true, false},
    {"add_masked", BLEND_ADD, MASKED, true, false},
    {"sub_opaque_alpha", BLEND_SUB, OPAQUE, true, false},
    {"mul_opaque_alpha", BLEND_MUL, OPAQUE, true, false},
    {"mul_translucent", BLEND_MUL, TRANSLUCENT, true, false},
    {"mul_masked", BLEND_MUL, MASKED, true, false},
    {"overlay_opaque_alpha", BLEND_OVERLAY, OPAQUE, true, false},
    {"overlay_translucent", BLEND_OVERLAY, TRANSLUCENT, true, false},
    {"overlay_masked", BLEND_OVERLAY, MASKED, true, false},
    {"smooth_opaque_rotated_scaled", BLEND_NORMAL_SMOOTH, OPAQUE, true, true},
    {"smooth_translucent_rotated_scaled", BLEND_NORMAL_SMOOTH, TRANSLUCENT, true, true},
    {"smooth_masked_rotated_scaled", BLEND_NORMAL_SMOOTH, MASKED, true, true},
};

struct PixmanCase {
  const char* name;
  pixman_op_t op;
  bool solid_mask, transformed;
};

// Pixman cases are registered at both sizes with no worker argument.
const PixmanCase kPixman[] = {
    {"pixman_over", PIXMAN_OP_OVER, false, false},
    {"pixman_over_solid_mask", PIXMAN_OP_OVER, true, false},
    {"pixman_add", PIXMAN_OP_ADD, false, false},
    {"pixman_multiply", PIXMAN_OP_MULTIPLY, false, false},
    {"pixman_overlay", PIXMAN_OP_OVERLAY, false, false},
    {"pixman_over_bilinear_rotated_scaled", PIXMAN_OP_OVER, false, true},
};

// The pairs compared at the end, with the target ratio.
struct Pair {
  // Base name of our case; main appends the size and the worker count.
  const char* ours;
  const char* reference;
  // Ratio threshold, our time over the reference's, that is passed to print_ratio.
  double target;
};
const Pair kPairs[] = {
    {"normal_translucent_alpha", "pixman_over_solid_mask", 0.5},
    {"normal_opaque_alpha", "pixman_over", 0.5},
    {"add_opaque_alpha", "pixman_add", 1.0},
    // The same operation as pixman's ADD (a saturating sum, no weight per pixel).
    {"add_opaque_no_alpha", "pixman_add", 1.0},
    {"mul_opaque_alpha", "pixman_multiply", 0.2},
    {"overlay_opaque_alpha", "pixman_overlay", 0.2},
    {"smooth_opaque_rotated_scaled", "pixman_over_bilinear_rotated_scaled", 0.5},
    {"normal_opaque_copy", "memcpy", 1.5},
};

}  // namespace

int main(int argc, char** argv) {
  // Index 0 is the full frame (size 0) and index 1 is the 256 square; these strings appear in the
  // benchmark names.
  const char* sizes[] = {"full", "256"};
  ratio_register_rounds([&sizes](const std::string& round) {
    for (int s = 0; s < 2; ++s) {
      const int size = s ? 256 : 0;
      for (const OurCase& c : kOurs) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizes[s] + round).c_str(),
                                     [c, size](benchmark::State& st) {
                                       BM_Ours(st, c.mode, c.variant, c.alpha, size, c.transformed);
                                     })
            ->Arg(1)
            ->Arg(2)
            ->MinTime(kRatioMinTime)
            ->Unit(benchmark::kMicrosecond);
      }
      for (const PixmanCase& c : kPixman) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizes[s] + round).c_str(),
                                     [c, size](benchmark::State& st) {
                                       BM_Pixman(st, c.op, c.solid_mask, size, c.transformed);
                                     })
            ->MinTime(kRatioMinTime)
            ->Unit(benchmark::kMicrosecond);
      }
    }
    // memcpy is registered only at full size, which is why the lookup below always pairs it with
    // "full".
    benchmark::RegisterBenchmark(("memcpy/full" + round).c_str(), BM_Memcpy)
        ->MinTime(kRatioMinTime)
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  for (const char* size : sizes) {
    for (const Pair& p : kPairs) {
      const std::string reference =
          std::string(p.reference) + "/" + (std::strcmp(p.reference, "memcpy") == 0 ? "full" : size);
      for (int workers = 1; workers <= 2; ++workers) {
        // Each pair is printed twice, once for one worker and once for two.
        const std::string ours = std::string(p.ours) + "/" + size + "/" + std::to_string(workers);
        print_ratio(reporter, ours + " vs " + reference, ours, reference, p.target);
      }
    }
  }
  // Two workers must pay or step aside: each draw with workers on against the same draw on
  // one thread; the smooth full-frame draws must gain.
  std::printf("\nratios (two workers / one thread, median of the rounds [lowest .. highest]):\n");
  int unmet = 0;
  for (const char* size : sizes) {
    for (const OurCase& c : kOurs) {
      const std::string base = std::string(c.name) + "/" + size + "/";
      // Only the smooth draws at full size must gain from a second worker (target 0.6); every
      // other draw need only not lose (1.0).
      const bool must_gain = c.mode == BLEND_NORMAL_SMOOTH && std::strcmp(size, "full") == 0;
      const double target = must_gain ? 0.6 : 1.0;
      const RatioStats r = ratio_stats(reporter, base + "2", base + "1");
      // Skips draws that have no recorded rounds, so filtered-out cases are not counted as unmet.
      if (r.rounds == 0) continue;
      if (r.median > target) unmet++;
      print_ratio(base + "2 vs 1", r, target);
    }
  }
  std::printf("worker targets not met: %d\n", unmet);
  // Stops the render threads that bench_set_workers started.
  render_stop();
  return 0;
}
