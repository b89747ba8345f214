// A scene with a test frame and the effect tables, and helpers that create effects through
// the request callback and step them the way the render thread does.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../graphics/span_fixture.h"
#include "core/mem.h"
#include "core/settings.h"
#include "graphics/effect_particle.h"
#include "graphics/filter.h"
#include "scene/create.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene_fixture.h"

struct EffectFixture : SceneFixture {
  TestTarget target;
  std::unique_ptr<TestFrame> frame;
  SettingsVarStore saved_vars{};

  void SetUp() override {
    SceneFixture::SetUp();
    render_init_tables();
    frame = std::make_unique<TestFrame>(target);
    display_init_rate_tables();  // 60 frames a second: one frame per 16 ms
    g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
    saved_vars = g_settings_vars;
  }
  void TearDown() override {
    g_settings_vars = saved_vars;
    frame.reset();
    SceneFixture::TearDown();
  }

  // Creates the named effect through the request callback: a and b are width and height
  // (CreateEffect) or start and end strength (DrawEffect).
  static int apply(SceneObject* o, const char* name, int a, int b, int time = 0,
                   const char* easing = nullptr) {
    SceneRequest request{};
    request.name = name;
    request.params[0] = a;
    request.params[1] = b;
    request.time = time;
    request.easing = easing;
    return req_draw_effect(o, &request);
  }

  static void place(SceneObject* o, int x, int y) {
    o->sprite->x = x;
    o->sprite->y = y;
    sprite_project(o->sprite->transform, nullptr, FRAME_HEIGHT, x, y);
  }

  static int draw(SceneObject* o) {
    return o->on_effect_draw(o->sprite, nullptr, nullptr, o->effect);
  }

  // One pass of the render thread after `ms` of clock: the step, then the step time.
  static int step(SceneObject* o, uint32_t ms = 16) {
    fixture_advance(ms);
    const uint32_t t = clock_ms();
    const int r = o->on_effect_step ? o->on_effect_step(o) : 0;
    o->last_step_time = t;
    return r;
  }

  // An image of exactly w x h (no raising to a multiple of 4), pixel (x, y) = f(x, y).
  template <typename F>
  static Image* exact_image(int w, int h, F f) {
    Image* image = image_alloc();
    image->pixels = image_alloc_pixels(w, h);
    image->width = image->nominal_width = w;
    image->height = image->nominal_height = h;
    image->format = 4;
    image_build_rows(image);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image_row(image, y)[x] = f(x, y);
    return image;
  }

  // An object whose Sprite (owned) shows the image, at (x, y).
  static Sprite* give_image(SceneObject* o, Image* image, int x = 0, int y = 0) {
    Sprite* s = sprite_alloc();
    s->image = image;
    s->owner = o;
    image->owner = o;
    transform_init(image->nominal_width, image->nominal_height, s->transform);
    s->clip = &g_root_window.clip32;
    o->sprite = s;
    o->x = x;
    o->y = y;
    place(o, x, y);
    return s;
  }

  void fill(uint32_t colour) {
    for (uint32_t& p : target.pixels) p = colour;
  }
};
