// A cube object drawn full screen (its six faces rendered into its 1024x576 image, then that
// image drawn into the frame) against sprite_draw of a rotated, smoothed 1024x576 sprite,
// both on one thread. The run ends with the ratio against its target. On a busy machine run
// with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the ratio
// takes the fastest repetition of each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/raster.h"
#include "graphics/sprite.h"
#include "ratio.h"
#include "scene/object.h"

namespace {

constexpr int W = 1024, H = 576;

std::vector<uint32_t> g_frame(W * H);

void bench_lock(int* width, int* height, uint32_t** pixels) {
  *width = W;
  *height = H;
  *pixels = g_frame.data();
}
void bench_unlock() {}

Image* random_image(int w, int h, uint32_t seed) {
  Image* image = image_create(w, h, 0, 255);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = image_row(image, y);
    for (int x = 0; x < w; ++x) row[x] = (rng() & 0x00FFFFFF) | 0xFF000000u;
  }
  return image;
}

void setup_frame() {
  g_display.frame_lock = bench_lock;
  g_display.frame_unlock = bench_unlock;
  g_dirty_rect = DirtyRect{0, 0, W, H, 0};
}

// The eye inside the cube, turned so that three faces share the screen.
void BM_CubeDraw(benchmark::State& state) {
  setup_frame();
  const int avx2 = raster_select_avx2(1);
  if (state.range(0) == 0) raster_select_avx2(0);
  Cube cube{};
  cube.fov = 60;
  cube.scale_x = cube.scale_y = cube.scale_z = 1000;
  cube.angle_x = 20;
  cube.angle_y = 35;
  const int size = 256;
  const float h = 0.5f / size;
  const float uv[4][2] = {{h, h}, {h, 1 - h}, {1 - h, h}, {1 - h, 1 - h}};
  for (int f = 0; f < 6; f++) {
    cube.faces[f] = random_image(size, size, 10 + f);
    for (int v = 0; v < 4; v++) {
      float* p = cube.vertices[f * 4 + v];
      std::memcpy(p, CUBE_FACES[f][v], sizeof(CUBE_FACES[f][v]));
      p[3] = uv[v][0];
      p[4] = uv[v][1];
    }
  }
  cube_update_matrices(&cube);
  cube.sprite = sprite_from_new_image(W, H, 0, 255);
  cube.sprite->opacity = 255;
  sprite_set_blend_mode(cube.sprite, BLEND_NORMAL);
  sprite_project(cube.sprite->transform, nullptr, SPAN_ROWS, 0, 0);
  SceneObject* object = new SceneObject();
  object->drawing_enabled = 1;
  object->cube = &cube;
  object->sprite = cube.sprite;
  object->on_draw = obj_draw_cube;
  for (auto _ : state) {
    cube.redraw = 1;
    obj_draw_cube(object);
    benchmark::ClobberMemory();
  }
  raster_select_avx2(avx2);
  delete object;
  sprite_release(&cube.sprite);
  for (Image*& face : cube.faces) image_release(&face);
}

void BM_SpriteRotatedSmooth(benchmark::State& state) {
  setup_frame();
  Image* image = random_image(W, H, 3);
  Sprite* sprite = sprite_share_image(image);
  sprite_set_blend_mode(sprite, BLEND_NORMAL_SMOOTH);
  sprite->blend_mode |= BLEND_SMOOTH;
  sprite_set_blend_mode(sprite, sprite->blend_mode);
  sprite->opacity = 255;
  sprite->transform->scale_x = sprite->transform->scale_y = 1300;
  sprite->transform->rot_z = 10;
  sprite_project(sprite->transform, nullptr, SPAN_ROWS, 0, 0);
  for (auto _ : state) {
    sprite_draw(sprite, nullptr);
    benchmark::ClobberMemory();
  }
  sprite_release(&sprite);
  image_release(&image);
}

}  // namespace

int main(int argc, char** argv) {
  g_system.render_worker_count.store(1);
  ratio_register_rounds([](const std::string& round) {
    // Argument 1: the filler the engine picks (AVX2 where there is AVX2); 0: the plain one.
    benchmark::RegisterBenchmark(("cube_draw" + round).c_str(), BM_CubeDraw)
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("sprite_rotated_smooth" + round).c_str(), BM_SpriteRotatedSmooth)
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "cube_draw / sprite_rotated_smooth", "cube_draw/1", "sprite_rotated_smooth",
              2.0);
  return 0;
}
