// Tweens against their effect applied by hand: 1,000 objects with 64x64 Sprites, each with one
// running 60 s linear tween (250 each of fade, move, zoom and rotate). An iteration advances
// the test clock one frame (16 ms) and runs all six step slots of every object, as the render
// thread does. The reference, in the same run, applies the values those frames show,
// precomputed, directly where they change (the opacity, or the position, scale or angles and
// one sprite_project) with the two obj_mark_dirty calls around the change. Both clear the
// dirty rectangle before each object and run with the scene system marked stopped, so a mark
// into a non-empty rectangle skips the cover search over all 2,000 objects, which both would
// share and which would swamp what is compared.
#include <benchmark/benchmark.h>
#include "bench_scene.h"
#include "ratio.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/tween.h"

namespace {

constexpr int kObjects = 1000;
constexpr int kTime = 60000;
constexpr int kSteps = 3600;  // 60 s at 60 frames per second
// Tweens are wound back before they end, so every iteration steps a running tween.
constexpr int kWindBack = kSteps - 10;

uint32_t g_now = 1000;
uint32_t bench_clock() { return g_now; }

enum Kind { FADE, MOVE, ZOOM, ROTATE };

struct Object {
  SceneObject* tweened;
  SceneObject* direct;
  Kind kind;
  std::vector<int> a, b;  // per frame: opacity, x and y, scale, or (b unused)
  std::vector<double> angle;
};

std::vector<Object> g_objects;

SceneObject* add(int id, int index, int x, int y) {
  char name[16];
  std::snprintf(name, sizeof(name), "o%d", index);
  SceneObject* o = obj_create_named(id, name);
  Sprite* s = sprite_from_new_image(64, 64, 0x336699, 255);
  s->owner = o;
  s->image->owner = o;
  s->opacity = 255;
  s->x = x;
  s->y = y;
  s->clip = &g_root_window.clip32;
  sprite_project(s->transform, nullptr, FRAME_HEIGHT, x, y);
  o->sprite = s;
  o->on_draw = obj_draw_image;
  o->drawing_enabled = 1;
  o->appeared = 1;
  o->x = x;
  o->y = y;
  o->last_step_time = g_now;
  return o;
}

void build() {
  static bool built = false;
  if (built) return;
  built = true;
  clock_set_source(bench_clock);
  threads_init();
  display_init_rate_tables();
  bench_scene_start(FRAME_WIDTH, FRAME_HEIGHT, nullptr, nullptr);  // nothing is drawn
  scene_root_add(2);
  g_objects.resize(kObjects);
  double* table = nullptr;
  ease_linear(&table, kSteps, 255);
  std::vector<double> fade(table, table + kSteps + 1);
  for (int i = 0; i < kObjects; i++) {
    Object& b = g_objects[i];
    int x = (i * 37) % 900, y = (i * 53) % 480;
    b.tweened = add(1, i, x, y);
    b.direct = add(2, i, x, y);
    b.kind = Kind(i % 4);
    SceneRequest r{};
    r.time = kTime;
    char tx[16], ty[16];
    std::snprintf(tx, sizeof(tx), "%d", x + 200);
    std::snprintf(ty, sizeof(ty), "%d", y + 100);
    switch (b.kind) {
      case FADE:
        r.texts[0] = "0";
        tween_setup_fade(b.tweened, &r);
        for (int k = 0; k < kSteps; k++) b.a.push_back(255 - trunc_to_int(fade[k]));
        break;
      case MOVE: {
        r.texts[1] = tx;
        r.texts[2] = ty;
        tween_setup_move(b.tweened, &r);
        const MoveTween& m = b.tweened->move;
        for (int k = 0; k < kSteps; k++) {
          int index = trunc_to_int(m.table[k]);
          if (index > m.path_count - 1) index = m.path_count - 1;
          b.a.push_back(m.path[index].x);
          b.b.push_back(m.path[index].y);
        }
        break;
      }
      case ZOOM:
        r.texts[1] = "2000";
        r.texts[2] = "2000";
        tween_setup_zoom(b.tweened, &r);
        for (int k = 0; k < kSteps; k++)
          b.a.push_back(1000 + trunc_to_int(b.tweened->zoom.table_h[k]));
        break;
      case ROTATE:
        r.texts[1] = "0";
        r.texts[2] = "0";
        r.texts[3] = "360";
        tween_setup_rotate(b.tweened, &r);
        for (int k = 0; k < kSteps; k++) b.angle.push_back(b.tweened->rotate.table[2][k]);
        break;
    }
    SceneObject* o = b.tweened;
    o->fade.enabled = o->move.enabled = o->zoom.enabled = 1;
    o->rotate.enabled = o->shake.enabled = o->transition.enabled = 1;
  }
  mem_free(table);
  g_scene_running.store(0);
}

void clear_dirty() { g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1}; }

int call(ObjSlot slot, SceneObject* o) { return slot(o); }

// Frames shown so far by each side; they persist across the runs the library makes, as the
// tweens' own counters do.
int g_tween_frame = 0;
int g_direct_frame = 0;

void BM_Tweens(benchmark::State& state) {
  build();
  int& frame = g_tween_frame;
  // The other side's runs moved the clock on: restart the step clocks, as a resume does.
  for (Object& b : g_objects) b.tweened->last_step_time = g_now;
  for (auto _ : state) {
    g_now += 16;
    for (Object& b : g_objects) {
      SceneObject* o = b.tweened;
      clear_dirty();
      call(o->on_fade, o);
      call(o->on_move, o);
      call(o->on_zoom, o);
      call(o->on_rotate, o);
      call(o->on_transition, o);
      call(o->on_shake, o);
      o->last_step_time = g_now;
    }
    if (++frame == kWindBack) {
      frame = 0;
      for (Object& b : g_objects) {
        SceneObject* o = b.tweened;
        o->fade.frame = o->move.frame = o->zoom.frame = o->rotate.frame = 0;
      }
    }
  }
}

void BM_Direct(benchmark::State& state) {
  build();
  int& frame = g_direct_frame;
  for (auto _ : state) {
    g_now += 16;
    for (Object& b : g_objects) {
      SceneObject* o = b.direct;
      Sprite* s = o->sprite;
      Transform* t = s->transform;
      clear_dirty();
      switch (b.kind) {
        case FADE:
          if (s->opacity != b.a[frame]) {
            obj_mark_dirty(o);
            s->opacity = uint8_t(b.a[frame]);
            obj_mark_dirty(o);
          }
          break;
        case MOVE:
          if (o->x != b.a[frame] || o->y != b.b[frame]) {
            obj_mark_dirty(o);
            o->x = s->x = b.a[frame];
            o->y = s->y = b.b[frame];
            sprite_project(t, nullptr, FRAME_HEIGHT, s->x, s->y);
            obj_mark_dirty(o);
          }
          break;
        case ZOOM:
          if (t->scale_x != b.a[frame]) {
            obj_mark_dirty(o);
            t->scale_x = t->scale_y = b.a[frame];
            sprite_project(t, nullptr, FRAME_HEIGHT, s->x, s->y);
            obj_mark_dirty(o);
          }
          break;
        case ROTATE:
          if (t->angle_z != b.angle[frame]) {
            obj_mark_dirty(o);
            t->angle_z = b.angle[frame];
            t->rot_z = trunc_to_int(t->angle_z);
            sprite_project(t, nullptr, FRAME_HEIGHT, s->x, s->y);
            obj_mark_dirty(o);
          }
          break;
      }
      o->last_step_time = g_now;
    }
    if (++frame == kWindBack) frame = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("tweens" + round).c_str(), BM_Tweens)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("direct" + round).c_str(), BM_Direct)
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "tweens / direct calls, 1,000 objects", "tweens", "direct", 1.2);
  return 0;
}
