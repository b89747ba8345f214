// The scene snapshot of a busy scene against the packing it feeds: 200 image objects with
// 64x64 Sprites, 40 of them in a running fade, and one run-time image (a 1024x576 capture)
// written beside the block into memory. snap_save of that scene is held against
// container_pack of the block it makes (what the slot writer does with it next), and the
// check a load runs first (snap_check, every record parsed, the image read back from memory)
// against container_unpack of the same packed block.
#include <benchmark/benchmark.h>
#include "ratio.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "scene/tween.h"

namespace {

constexpr int kObjects = 200;
constexpr int kFading = 40;

uint32_t g_now = 1000;
uint32_t bench_clock() { return g_now; }

// The run-time images of a save, kept in memory.
std::vector<std::vector<uint8_t>> g_images;

int write_image(void*, int index, const uint8_t* block, size_t size) {
  if (index < 0) return 0;
  if (size_t(index) >= g_images.size()) g_images.resize(size_t(index) + 1);
  g_images[size_t(index)].assign(block, block + size);
  return 1;
}

Image* read_image(void*, const char* reference) {
  const int index = std::atoi(reference + 12);
  if (index < 0 || size_t(index) >= g_images.size()) return nullptr;
  return qvsi_parse(g_images[size_t(index)].data(), g_images[size_t(index)].size());
}

SceneObject* add(int index, Image* image) {
  char name[16];
  std::snprintf(name, sizeof name, "o%d", index);
  SceneObject* o = obj_create_named(1, name);
  Sprite* s = image ? sprite_share_image(image) : sprite_from_new_image(64, 64, 0x336699, 255);
  s->owner = o;
  s->image->owner = o;
  s->opacity = 255;
  s->x = (index * 37) % 960;
  s->y = (index * 53) % 512;
  sprite_project(s->transform, nullptr, FRAME_HEIGHT, s->x, s->y);
  o->sprite = s;
  o->on_draw = obj_draw_image;
  o->drawing_enabled = 1;
  o->x = s->x;
  o->y = s->y;
  o->saveable = 1;
  std::snprintf(o->command_text, sizeof o->command_text,
                "CreateColor(\"%s\",%d,%d,%d,64,64,#336699);", name, index, o->x, o->y);
  if (index < kFading) {
    o->fade.start = 255;
    o->fade.target = 0;
    o->fade.frame = uint32_t(index) << 16;
    o->fade.rate = 1;
    o->fade.duration_ms = 2000;
    o->fade.steps = 120;
    std::strcpy(o->fade.easing, "Dxl1");
    o->on_fade = tween_step_fade;
  }
  return o;
}

void build() {
  static bool built = false;
  if (built) return;
  built = true;
  clock_set_source(bench_clock);
  threads_init();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  scene_root_add(1);
  for (int i = 0; i < kObjects; i++) add(i, nullptr);
  // The capture: a run-time image (kind 19) owned by its object.
  Image* capture = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0x204060, 255);
  capture->format = (capture->format & ~0xFFu) | 19;
  SceneObject* shot = add(kObjects, capture);
  shot->sprite->owns_image = 1;
}

SnapImages images() { return SnapImages{write_image, read_image, nullptr, 1, 0}; }

std::vector<uint8_t> block_once() {
  SnapImages i = images();
  uint32_t size = 0;
  uint8_t* block = snap_save(1, &size, &i);
  std::vector<uint8_t> out(block, block + size);
  mem_free(block);
  return out;
}

void BM_SnapSave(benchmark::State& state) {
  build();
  for (auto _ : state) {
    SnapImages i = images();
    uint32_t size = 0;
    uint8_t* block = snap_save(1, &size, &i);
    if (!block) state.SkipWithError("snap_save failed");
    mem_free(block);
  }
}

void BM_PackBlock(benchmark::State& state) {
  build();
  const std::vector<uint8_t> block = block_once();
  for (auto _ : state) {
    uint8_t* packed = nullptr;
    uint32_t size = 0;
    container_pack(block.data(), uint32_t(block.size()), 7, &packed, &size);
    mem_free(packed);
  }
}

void BM_SnapCheck(benchmark::State& state) {
  build();
  const std::vector<uint8_t> block = block_once();
  for (auto _ : state) {
    SnapImages i = images();
    if (!snap_check(block.data(), uint32_t(block.size()), &i))
      state.SkipWithError("snap_check refused its own block");
  }
}

void BM_UnpackBlock(benchmark::State& state) {
  build();
  const std::vector<uint8_t> block = block_once();
  uint8_t* packed = nullptr;
  uint32_t size = 0;
  container_pack(block.data(), uint32_t(block.size()), 7, &packed, &size);
  for (auto _ : state) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    container_unpack(&length, packed, size, 7, &out);
    mem_free(out);
  }
  mem_free(packed);
}

BENCHMARK(BM_SnapSave)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_PackBlock)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_SnapCheck)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_UnpackBlock)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  if (reporter.has("BM_SnapSave/repeats:3", "BM_PackBlock/repeats:3"))
    print_ratio("snapshot of the scene / packing its block",
                reporter.ratio("BM_SnapSave/repeats:3", "BM_PackBlock/repeats:3"), 2.0);
  if (reporter.has("BM_SnapCheck/repeats:3", "BM_UnpackBlock/repeats:3"))
    print_ratio("check of the snapshot / unpacking its block",
                reporter.ratio("BM_SnapCheck/repeats:3", "BM_UnpackBlock/repeats:3"), 4.0);
  return 0;
}
