// Tweens stepped as the render thread steps them: the test clock and the object's step time
// advance 16 ms per call (one frame at the engine's 60 frames per second).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/settings.h"
#include "image_writer.h"
#include "scene/tween.h"
#include "scene_fixture.h"
#include "scoped.h"

namespace {

class TweenTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_tween_hooks = TweenHooks{};
  }
  void TearDown() override {
    g_tween_hooks = TweenHooks{};
    SceneFixture::TearDown();
  }

  // An object with a 64x64 Sprite at (x, y), its step clock at the test clock.
  SceneObject* sprite_object(const char* name, int x = 0, int y = 0) {
    scene_lock();
    SceneObject* o = make(name);
    give_sprite(o, 64, 64, x, y);
    o->on_draw = obj_draw_image;
    o->x = x;
    o->y = y;
    o->last_step_time = g_fixture_now;
    scene_unlock();
    return o;
  }

  static SceneRequest request(int time, const char* easing = nullptr) {
    SceneRequest r{};
    r.time = time;
    r.easing = easing;
    return r;
  }

  // One frame of one step slot.
  static int frame(SceneObject* o, ObjSlot SceneObject::*slot) {
    g_fixture_now += 16;
    int result = (o->*slot)(o);
    o->last_step_time = g_fixture_now;
    return result;
  }

  static void enable(SceneObject* o) {
    o->fade.enabled = o->move.enabled = o->zoom.enabled = 1;
    o->rotate.enabled = o->shake.enabled = o->transition.enabled = 1;
  }
  ScopedRestore<TweenHooks> tween_hooks_{g_tween_hooks};
};

TEST_F(TweenTest, FadeFollowsTheTableAndEndsOnTheTarget) {
  SceneObject* o = sprite_object("a");
  SceneRequest r = request(1000);
  r.texts[0] = "0";
  tween_setup_fade(o, &r);
  ASSERT_EQ(o->on_fade, tween_step_fade);
  EXPECT_EQ(o->fade.steps, 60);
  // Not yet enabled: reports a change, shows nothing new, does not count frames.
  EXPECT_EQ(frame(o, &SceneObject::on_fade), 1);
  EXPECT_EQ(o->fade.frame, 0u);
  enable(o);
  std::vector<int> shown;
  for (int call = 1; call <= 61; call++) {
    frame(o, &SceneObject::on_fade);
    shown.push_back(o->sprite->opacity);
  }
  // Call n shows table index n - 1.
  EXPECT_EQ(shown[0], 255);
  EXPECT_EQ(shown[1], 251);
  EXPECT_EQ(shown[15], 192);
  EXPECT_EQ(shown[30], 128);
  EXPECT_EQ(shown[59], 5);
  EXPECT_EQ(shown[60], 0);
  EXPECT_EQ(o->on_fade, obj_cb_idle);
  EXPECT_EQ(o->fade.table, nullptr);
}

// The play speed scales the frames a step advances: at factor 2 a 60-step fade ends 30 frame
// periods after its first step, while skipping (factor 32) 2 periods after it.
TEST_F(TweenTest, PlaySpeedShortensTheFrames) {
  struct {
    int speed_index, skip, periods;
  } cases[] = {{3, 0, 60}, {5, 0, 30}, {3, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed_index * 10 + c.skip);
    g_play_speed_index.store(c.speed_index);
    g_skip_mode.store(c.skip);
    SceneObject* o = sprite_object("a");
    SceneRequest r = request(1000);
    r.texts[0] = "0";
    tween_setup_fade(o, &r);
    enable(o);
    int calls = 0;
    while (o->on_fade == tween_step_fade && calls < 100) {
      frame(o, &SceneObject::on_fade);
      calls++;
    }
    EXPECT_EQ(calls - 1, c.periods);
    EXPECT_EQ(o->sprite->opacity, 0);
  }
  g_play_speed_index.store(0);
  g_skip_mode.store(0);
}

TEST_F(TweenTest, FadeShortAndImmediateCases) {
  // A 1 ms fade has one step: the start in the first frame, the target in the next.
  SceneObject* o = sprite_object("a");
  SceneRequest r = request(1);
  r.texts[0] = "500";
  tween_setup_fade(o, &r);
  enable(o);
  EXPECT_EQ(o->fade.steps, 1);
  frame(o, &SceneObject::on_fade);
  EXPECT_EQ(o->sprite->opacity, 255);
  frame(o, &SceneObject::on_fade);
  EXPECT_EQ(o->sprite->opacity, 127);
  EXPECT_EQ(o->on_fade, obj_cb_idle);

  // Time 0 to 0: invisible, but drawing stays enabled.
  o->drawing_enabled = 0;
  r = request(0);
  r.texts[0] = "0";
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->sprite->opacity, 0);
  EXPECT_EQ(o->drawing_enabled, 1);
  EXPECT_EQ(o->on_fade, obj_cb_idle);

  // "@0" is relative to the opacity in per mille, truncated twice: 128 becomes 127.
  o->sprite->opacity = 128;
  r.texts[0] = "@0";
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->sprite->opacity, 127);

  // The target equal to the start ends at once even with a time.
  r = request(1000);
  r.texts[0] = "@0";
  o->sprite->opacity = 255;
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->on_fade, obj_cb_idle);

  // A relative variable: found through the hook, missing starts nothing.
  g_tween_hooks.var_value = [](const char* name, double* number, const char** text) {
    *text = nullptr;
    if (std::strcmp(name, "$half") != 0) return 0;
    *number = -500.9;
    return 1;
  };
  r.texts[0] = "@$half";
  tween_setup_fade(o, &r);
  ASSERT_EQ(o->on_fade, tween_step_fade);
  EXPECT_EQ(o->fade.target, 127);  // (1000 - 500) x 0.255
  r.texts[0] = "@$missing";
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->on_fade, obj_cb_idle) << "the running fade was freed, nothing new started";
}

TEST_F(TweenTest, RestoreFlagKeepsTheRebuiltTweenOnce) {
  SceneObject* o = sprite_object("a");
  SceneRequest r = request(1000);
  r.texts[0] = "0";
  tween_setup_fade(o, &r);
  o->fade.restore = 1;
  r.texts[0] = "1000";
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->fade.restore, 0);
  EXPECT_EQ(o->fade.target, 0) << "the restored fade runs on";
  tween_setup_fade(o, &r);
  EXPECT_EQ(o->on_fade, obj_cb_idle) << "the next set-up works: 1000 is the current opacity";
  // A step clears the flag too.
  r.texts[0] = "0";
  tween_setup_fade(o, &r);
  o->fade.restore = 1;
  enable(o);
  frame(o, &SceneObject::on_fade);
  EXPECT_EQ(o->fade.restore, 0);
}

TEST_F(TweenTest, MoveWalksTheLineAndEndsOnTheTarget) {
  SceneObject* o = sprite_object("a");
  SceneRequest r = request(1000);
  r.texts[1] = "100";
  r.texts[2] = "0";
  tween_setup_move(o, &r);
  ASSERT_EQ(o->on_move, tween_step_move);
  EXPECT_EQ(o->move.path_count, 101);
  enable(o);
  std::vector<int> xs;
  for (int call = 1; call <= 61; call++) {
    frame(o, &SceneObject::on_move);
    xs.push_back(o->x);
    EXPECT_EQ(o->sprite->x, o->x);
  }
  EXPECT_EQ(xs[30], 50);
  EXPECT_EQ(xs[59], 99);
  EXPECT_EQ(xs[60], 100);
  EXPECT_EQ(o->on_move, obj_cb_idle);

  // To the current position: a path of the target alone, still the whole duration.
  tween_setup_move(o, &r);
  enable(o);
  EXPECT_EQ(o->move.path_count, 1);
  for (int call = 1; call <= 60; call++) EXPECT_EQ(frame(o, &SceneObject::on_move), 0);
  EXPECT_EQ(o->on_move, tween_step_move);
  frame(o, &SceneObject::on_move);
  EXPECT_EQ(o->on_move, obj_cb_idle);
}

// A line longer than the path is cut; quart_out reaches the path's end long before the last
// step, and the index stays on the path.
TEST_F(TweenTest, LongMoveNeverLeavesItsLine) {
  scene_lock();
  SceneObject* o = make("far");
  o->last_step_time = g_fixture_now;
  scene_unlock();
  SceneRequest r = request(300000, "ano");  // byte sum 415 with the first letter twice
  ASSERT_EQ(ease_select(r.easing), ease_quart_out);
  r.texts[1] = "20000";
  tween_setup_move(o, &r);
  ASSERT_EQ(o->move.path_count, MOVE_PATH_POINTS);
  enable(o);
  int calls = 0;
  while (o->on_move == tween_step_move && calls < 20000) {
    frame(o, &SceneObject::on_move);
    calls++;
    ASSERT_GE(o->x, 0);
    ASSERT_LE(o->x, 20000);
    ASSERT_EQ(o->y, 0);
  }
  EXPECT_EQ(calls, 18001);
  EXPECT_EQ(o->x, 20000);
}

TEST_F(TweenTest, BezierTextsAreCheckedAndResolved) {
  SceneObject* o = sprite_object("a", 10, 20);
  o->z = 7;
  g_tween_hooks.var_value = [](const char* name, double* number, const char** text) {
    *text = nullptr;
    if (std::strcmp(name, "$v") == 0) {
      *number = 5.9;
      return 1;
    }
    if (std::strcmp(name, "$t") == 0) {
      *text = "40";
      return 1;
    }
    return 0;
  };
  auto chain = [](int segments) {
    std::string s = "(0,0)";
    for (int i = 0; i < segments; i++) s += "{1,1}{2,2}(3,3)";
    return s;
  };
  std::string segments255 = chain(255), segments256 = chain(256);
  struct {
    const char* text;
    bool starts;
  } cases[] = {{"", false},
               {"(1,2", false},
               {"{1,2}", false},
               {"(1,2)", false},  // one point, no segment
               {"(1,2){3,4}(5,6)", false},  // a segment short of a control point
               {segments256.c_str(), false},
               {"(0,0){1,1}{2,2}(@$missing,3)", false},
               {segments255.c_str(), true},
               {"(@0,@0){@10,$v}{$t,@$v}(100,@-20)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 40));
    SceneRequest r = request(1000);
    r.texts[4] = c.text;
    tween_setup_bezier(o, &r);
    EXPECT_EQ(o->on_move == tween_step_move, c.starts);
  }
  ASSERT_NE(o->move.points, nullptr);
  EXPECT_STREQ(o->move.points, "(10,20){20,5}{40,25}(100,0)");
  EXPECT_EQ(o->move.path_count, BEZIER_SEGMENT_POINTS);
  EXPECT_EQ(o->move.target_x, 100);
  EXPECT_EQ(o->move.target_y, 0);
  for (int i = 0; i < o->move.path_count; i += 97) EXPECT_EQ(o->move.path[i].z, 7);
  enable(o);
  for (int call = 1; call <= 61; call++) {
    frame(o, &SceneObject::on_move);
    ASSERT_EQ(o->z, 7) << "the depth is the object's, not the empty marker";
  }
  EXPECT_EQ(o->on_move, obj_cb_idle);
  EXPECT_EQ(o->x, 100);
  EXPECT_EQ(o->y, 0);
}

TEST_F(TweenTest, ZoomAndRotateEndExactly) {
  SceneObject* o = sprite_object("a", 100, 100);
  SceneRequest r = request(1000);
  r.texts[1] = "1500";
  r.texts[2] = "@-500";
  tween_setup_zoom(o, &r);
  ASSERT_EQ(o->on_zoom, tween_step_zoom);
  r.texts[1] = "0";
  r.texts[2] = "@90";
  r.texts[3] = "359";
  tween_setup_rotate(o, &r);
  ASSERT_EQ(o->on_rotate, tween_step_rotate);
  enable(o);
  Transform* t = o->sprite->transform;
  double last_z = 0;
  for (int call = 1; call <= 61; call++) {
    // Both slots in the same frame.
    g_fixture_now += 16;
    o->on_zoom(o);
    o->on_rotate(o);
    o->last_step_time = g_fixture_now;
    EXPECT_GE(t->angle_z, last_z);
    EXPECT_EQ(t->rot_z, trunc_to_int(t->angle_z));
    last_z = t->angle_z;
  }
  EXPECT_EQ(o->on_zoom, obj_cb_idle);
  EXPECT_EQ(o->on_rotate, obj_cb_idle);
  EXPECT_EQ(t->scale_x, 1500);
  EXPECT_EQ(t->scale_y, 500);
  EXPECT_EQ(t->rot_x, 0);
  EXPECT_EQ(t->rot_y, 90);
  EXPECT_EQ(t->rot_z, 359);
  EXPECT_EQ(t->angle_z, 359.0);
  // Both texts are needed.
  r.texts[2] = nullptr;
  tween_setup_zoom(o, &r);
  EXPECT_EQ(o->on_zoom, obj_cb_idle);
}

// Every frame of a zoom and a rotate shows each value eased over its own distance and way:
// scales moving apart by different distances, by one distance in opposite ways, or one not
// moving; angles not moving, turning up and turning down.
TEST_F(TweenTest, ZoomAndRotateEaseEachValueOverItsOwnDistance) {
  struct Case {
    const char *h, *v;
  };
  const Case cases[] = {{"1600", "@-300"}, {"1600", "400"}, {"@250", "1000"}};
  for (const Case& c : cases) {
    const std::string name = "z" + std::to_string(&c - cases);
    SceneObject* o = sprite_object(name.c_str(), 10, 10);
    Transform* t = o->sprite->transform;
    const int start_h = t->scale_x, start_v = t->scale_y;
    SceneRequest r = request(700, "ajk");  // byte sum 407 with the first letter twice: quad in
    r.texts[1] = c.h;
    r.texts[2] = c.v;
    tween_setup_zoom(o, &r);
    r.texts[1] = "0";
    r.texts[2] = "@90";
    r.texts[3] = "-45";
    tween_setup_rotate(o, &r);
    ASSERT_EQ(o->on_zoom, tween_step_zoom);
    ASSERT_EQ(o->on_rotate, tween_step_rotate);
    const int target_h = o->zoom.target_h, target_v = o->zoom.target_v, steps = o->zoom.steps;
    const int angles[3] = {0, 90, -45};
    auto curve = [&](int distance) {
      double* table = nullptr;
      ease_quad_in(&table, steps, distance);
      std::vector<double> values(table, table + steps + 1);
      mem_free(table);
      return values;
    };
    const std::vector<double> ease_h = curve(std::abs(target_h - start_h));
    const std::vector<double> ease_v = curve(std::abs(target_v - start_v));
    std::vector<double> ease_a[3];
    for (int i = 0; i < 3; i++) ease_a[i] = curve(std::abs(angles[i]));
    enable(o);
    int frames = 0;
    while (o->on_zoom == tween_step_zoom && frames++ < 100) {
      const uint32_t index = o->zoom.frame >> 16;
      g_fixture_now += 16;
      o->on_zoom(o);
      o->on_rotate(o);
      o->last_step_time = g_fixture_now;
      if (index >= uint32_t(steps)) break;
      auto eased = [&](int from, int to, const std::vector<double>& e) {
        const int k = trunc_to_int(e[index]);
        return to > from ? from + k : from - k;
      };
      ASSERT_EQ(t->scale_x, eased(start_h, target_h, ease_h)) << c.h << " frame " << index;
      ASSERT_EQ(t->scale_y, eased(start_v, target_v, ease_v)) << c.v << " frame " << index;
      const double* got[3] = {&t->angle_x, &t->angle_y, &t->angle_z};
      for (int i = 0; i < 3; i++) {
        const double want = angles[i] > 0 ? ease_a[i][index] : -ease_a[i][index];
        ASSERT_EQ(*got[i], want) << "axis " << i << " frame " << index;
      }
    }
    EXPECT_GT(frames, 10);
    EXPECT_EQ(t->scale_x, target_h);
    EXPECT_EQ(t->scale_y, target_v);
  }
}

// Swings need more than the interval since the last one: at 16 ms frames an interval of 16
// swings every 2nd frame, 33 every 3rd, 100 every 7th, 0 or less every frame. The stored
// positions never move; the projected quad alternates about them.
TEST_F(TweenTest, ShakeCadenceAndAlternation) {
  struct {
    int interval, cadence;
  } cases[] = {{16, 2}, {33, 3}, {100, 7}, {0, 1}, {INT32_MIN, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    SceneObject* o = sprite_object("s", 200, 100);
    SceneRequest r = request(2000);
    r.params[0] = int((10u << 16) | 4u);
    r.params[1] = int((10u << 16) | 4u);
    r.params[17] = c.interval;
    tween_setup_shake(o, &r);
    ASSERT_EQ(o->on_shake, tween_step_shake);
    enable(o);
    std::vector<int> swings;
    std::vector<int> offsets;
    const int rest = o->sprite->transform->proj_x[0];
    for (int call = 1; call <= 40; call++) {
      if (frame(o, &SceneObject::on_shake) == 1) {
        swings.push_back(call);
        offsets.push_back(o->sprite->transform->proj_x[0] - rest);
      }
      ASSERT_EQ(o->x, 200);
      ASSERT_EQ(o->sprite->x, 200);
    }
    ASSERT_GE(swings.size(), 4u);
    for (size_t i = 1; i < swings.size(); i++) EXPECT_EQ(swings[i] - swings[i - 1], c.cadence);
    for (size_t i = 0; i < offsets.size(); i++) EXPECT_EQ(offsets[i], i % 2 ? -10 : 10);
    // The end puts the quad back.
    for (int call = 0; call < 200 && o->on_shake == tween_step_shake; call++)
      frame(o, &SceneObject::on_shake);
    EXPECT_EQ(o->on_shake, obj_cb_idle);
    EXPECT_EQ(o->sprite->transform->proj_x[0], rest);
  }
}

class TransitionTest : public TweenTest {
 protected:
  void SetUp() override {
    TweenTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() /
              ("ostrevan_tween_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
    saved_ = g_settings;
    std::snprintf(g_settings.current_path, SETTINGS_PATH_SIZE, "%s/", folder_.string().c_str());
    // Green rises by one every 4 columns; red and blue are noise the map must not take.
    write_rule("rule.png", 1024, 576);
    write_rule("half.png", 512, 576);
  }
  void TearDown() override {
    g_settings = saved_;
    std::filesystem::remove_all(folder_);
    TweenTest::TearDown();
  }
  void write_rule(const char* name, int width, int height) {
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.pixels.resize(size_t(width) * height * 3);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        uint8_t* p = &spec.pixels[(size_t(y) * width + x) * 3];
        p[0] = uint8_t(x * 7 + y);
        p[1] = uint8_t(x / 4);
        p[2] = uint8_t(y * 3);
      }
    Bytes png = png_write(spec);
    FILE* f = std::fopen((folder_ / name).string().c_str(), "wb");
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  }
  SceneObject* start(int from, int to, int softness, const char* rule = "rule.png",
                     int time = 1000) {
    SceneObject* o = find("t");
    if (!o) o = sprite_object("t");
    SceneRequest r = request(time);
    r.params[0] = from;
    r.params[1] = to;
    r.params[17] = softness;
    r.name = rule;
    tween_setup_transition(o, &r);
    return o;
  }
  std::filesystem::path folder_;
  Settings saved_;
};

TEST_F(TransitionTest, RuleMapTakesTheGreenByteAtItsColumn) {
  SceneObject* o = start(0, 1000, 1000);
  ASSERT_EQ(o->on_transition, tween_step_transition);
  const uint8_t* map = o->transition.rule_map;
  for (int y : {0, 300, 575})
    for (int x : {0, 1, 4, 513, 1023}) EXPECT_EQ(map[y * 1024 + x], x / 4) << x << "," << y;
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw_masked));
  EXPECT_EQ(tween_transition_map(o), &o->transition.map);
  // A narrower rule image leaves the columns it does not reach at 0.
  o = start(0, 1000, 1000, "half.png");
  map = o->transition.rule_map;
  EXPECT_EQ(map[100 * 1024 + 511], 511 / 4);
  EXPECT_EQ(map[100 * 1024 + 512], 0);
  EXPECT_EQ(map[100 * 1024 + 1023], 0);
  // No rule image, or a "NULL" name: nothing starts.
  tween_free_transition(o);
  o = start(0, 1000, 1000, "missing.png");
  EXPECT_EQ(o->on_transition, obj_cb_idle);
  o = start(0, 1000, 1000, "null");
  EXPECT_EQ(o->on_transition, obj_cb_idle);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));
}

TEST_F(TransitionTest, ThresholdTablesAtTheStart) {
  // Level 1 toward full, softness 1000: one level below the start, then the ramp.
  SceneObject* o = start(4, 1000, 1000);
  const uint8_t* th = o->transition.threshold;
  EXPECT_EQ(std::vector<int>(th, th + 6), (std::vector<int>{255, 255, 189, 124, 59, 0}));
  // Level 128, softness 100: a 51-entry ramp 255, 249, 244, ... from the start level.
  o = start(502, 1000, 100);
  th = o->transition.threshold;
  EXPECT_EQ(th[127], 255);
  EXPECT_EQ(th[128], 255);
  EXPECT_EQ(th[129], 249);
  EXPECT_EQ(th[130], 244);
  EXPECT_EQ(th[128 + 49], 6);
  EXPECT_EQ(th[128 + 50], 0);  // the 51st entry, 0.99 truncated
  EXPECT_EQ(th[128 + 51], 0);
  // Softness 0: a hard edge, one 255.
  o = start(502, 1000, 0);
  th = o->transition.threshold;
  EXPECT_TRUE(std::isinf(o->transition.softness));
  EXPECT_EQ(th[128], 255);
  EXPECT_EQ(th[129], 0);
}

TEST_F(TransitionTest, ThresholdsFollowTheLevelAndTheEnd) {
  SceneObject* o = start(0, 1000, 1000);
  enable(o);
  for (int call = 1; call <= 30; call++) frame(o, &SceneObject::on_transition);
  ASSERT_EQ(trunc_to_int(o->transition.table[30]), 127);
  const uint8_t* th = o->transition.threshold;
  for (int i = 0; i <= 128; i++) ASSERT_EQ(th[i], 255) << i;
  EXPECT_EQ(th[129], 254);
  EXPECT_EQ(th[200], 218);
  EXPECT_EQ(th[255], 190);
  for (int call = 31; call <= 61; call++) frame(o, &SceneObject::on_transition);
  for (int i = 0; i <= 255; i++) ASSERT_EQ(th[i], 255) << i;
  EXPECT_EQ(o->on_transition, tween_step_transition);
  frame(o, &SceneObject::on_transition);
  EXPECT_EQ(o->on_transition, obj_cb_idle) << "a transition to full level frees itself";
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));

  // Reversed: the last update leaves the ramp from level 1, then the end holds all zeros.
  o = start(1000, 0, 1000);
  enable(o);
  th = o->transition.threshold;
  for (int call = 1; call <= 61; call++) frame(o, &SceneObject::on_transition);
  EXPECT_EQ(std::vector<int>(th + 1, th + 6), (std::vector<int>{255, 189, 124, 59, 0}));
  for (int i = 6; i <= 255; i++) ASSERT_EQ(th[i], 0) << i;
  EXPECT_EQ(frame(o, &SceneObject::on_transition), 1);
  EXPECT_EQ(o->transition.hold, 1);
  for (int i = 0; i <= 255; i++) ASSERT_EQ(th[i], 0) << i;
  EXPECT_EQ(frame(o, &SceneObject::on_transition), 0);
  EXPECT_EQ(o->on_transition, tween_step_transition) << "held until replaced or freed";

  // Time 0 reaches the end at once: gone to nothing and held, or shown and freed.
  o = start(1000, 0, 1000, "rule.png", 0);
  EXPECT_EQ(o->transition.hold, 1);
  for (int i = 0; i <= 255; i++) ASSERT_EQ(o->transition.threshold[i], 0) << i;
  o = start(0, 1000, 1000, "rule.png", 0);
  EXPECT_EQ(o->on_transition, obj_cb_idle);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));
}

}  // namespace

namespace {

// A tween's step count is its time at the frame rate, truncated: at least 1 and at most
// 65535 steps, each taken at the exact time that reaches it and one time unit either side.
TEST_F(TweenTest, StepCountsAtTheirLimits) {
  const uint8_t held = g_display.frame_rate_index;
  g_display.frame_rate_index = 4;  // 60 frames a second
  ASSERT_EQ(g_display.frame_fps[4], 60.0);
  const struct {
    int time, steps;
  } rows[] = {
      {-5, 1},           {0, 1},           {16, 1},          {34, 2},
      {1092249, 65534},  {1092250, 65535}, {1092267, 65535}, {1092284, 65535},
      {2147483647, 65535},
  };
  for (const auto& r : rows) EXPECT_EQ(tween_steps(r.time), r.steps) << r.time;
  g_display.frame_rate_index = 0;  // 960 frames a second: the cap at a faster rate
  EXPECT_EQ(tween_steps(68265), 65534);
  EXPECT_EQ(tween_steps(68266), 65535);
  EXPECT_EQ(tween_steps(68267), 65535);
  g_display.frame_rate_index = held;
}

}  // namespace
