// Afterimage trails stepped frame by frame as the render thread steps them: the test clock
// and the object's step time advance 16 ms per call (one frame at 60 frames per second), so
// a 32 ms interval lags copy k by 2 (k + 1) frames.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/mem.h"
#include "scene/tween.h"
#include "scene_fixture.h"

namespace {

struct DrawCall {
  const Transform* transform;
  int opacity;
};
std::vector<DrawCall> g_draws;

int record_effect_draw(Sprite* sprite, uint8_t* const*, const TransitionMap*, void*) {
  g_draws.push_back({sprite->transform, sprite->opacity});
  return 1;
}

class TrailTest : public SceneFixture {
 protected:
  void TearDown() override {
    g_draws.clear();
    SceneFixture::TearDown();
  }

  SceneObject* sprite_object(const char* name) {
    SceneObject* o = make(name);
    give_sprite(o, 64, 64, 0, 0);
    o->on_draw = obj_draw_image;
    o->drawing_enabled = 1;
    o->last_step_time = g_fixture_now;
    return o;
  }

  // A 160 ms Move to (320, 48), enabled: nine frames of table.
  static void start_move(SceneObject* o) {
    SceneRequest r{};
    r.time = 160;
    r.texts[1] = "320";
    r.texts[2] = "48";
    tween_setup_move(o, &r);
    ASSERT_EQ(o->on_move, tween_step_move);
    o->move.enabled = 1;
  }

  static void frame(SceneObject* o) {
    g_fixture_now += 16;
    o->on_move(o);
    o->last_step_time = g_fixture_now;
  }

  // The object's x, y after each call until the move slot goes idle.
  std::vector<std::pair<int, int>> oracle() {
    SceneObject* o = sprite_object("oracle");
    start_move(o);
    std::vector<std::pair<int, int>> xy;
    while (o->on_move == tween_step_move && xy.size() < 100) {
      frame(o);
      xy.push_back({o->x, o->y});
    }
    return xy;
  }
};

TEST_F(TrailTest, CopiesReplayTheMoveLateAndHoldTheMoveUntilTheyConverge) {
  const auto truth = oracle();
  ASSERT_EQ(truth.size(), 10u);  // nine steps, the target on the tenth call
  SceneObject* o = sprite_object("a");
  ASSERT_EQ(trail_start(&o->trail, o->sprite, 3, 500, 32, 0), 1);
  start_move(o);
  const int steps = o->move.steps;
  ASSERT_EQ(steps, 9);
  for (int f = 0; f < steps; f++) {
    frame(o);
    SCOPED_TRACE(f);
    ASSERT_EQ(std::make_pair(o->x, o->y), truth[size_t(f)]);
    for (int k = 0; k < 3; k++) {
      const auto want = truth[size_t(std::max(0, f - 2 * (k + 1)))];
      EXPECT_EQ(std::make_pair(o->trail.copy_x[k], o->trail.copy_y[k]), want) << "copy " << k;
      // Each copy is projected at its own place.
      const Transform& c = o->trail.copies[k];
      EXPECT_EQ(*std::min_element(c.proj_x, c.proj_x + 4), o->trail.copy_x[k]);
      EXPECT_EQ(*std::min_element(c.proj_y, c.proj_y + 4), o->trail.copy_y[k]);
    }
    EXPECT_EQ(o->trail.flags[0], 1);
  }

  // Drawn oldest first at half the sprite's opacity (255 x 0.5 truncated), through the
  // effect slot; the Sprite gets its own Transform and opacity back.
  Transform* own = o->sprite->transform;
  o->on_effect_draw = record_effect_draw;
  ASSERT_EQ(trail_draw(o), 1);
  ASSERT_EQ(g_draws.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g_draws[size_t(i)].transform, &o->trail.copies[2 - i]);
    EXPECT_EQ(g_draws[size_t(i)].opacity, 127);
  }
  EXPECT_EQ(o->sprite->transform, own);
  EXPECT_EQ(o->sprite->opacity, 255);

  // Past the end the object sits on the target while the copies catch up; the move slot
  // stays busy until a frame in which no copy moved.
  const auto target = truth.back();
  int lagging_frames = 0;
  for (int f = 0; f < 20 && o->on_move == tween_step_move; f++) {
    bool converged = true;
    for (int k = 0; k < 3; k++)
      if (std::make_pair(o->trail.copy_x[k], o->trail.copy_y[k]) != target) converged = false;
    if (!converged) lagging_frames++;
    frame(o);
    EXPECT_EQ(std::make_pair(o->x, o->y), target);
    if (o->on_move != tween_step_move) {
      EXPECT_TRUE(converged) << "ended before the copies met";
    }
  }
  EXPECT_GE(lagging_frames, 2);
  EXPECT_EQ(o->on_move, obj_cb_idle);
  EXPECT_EQ(o->trail.flags[0], 0);
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(std::make_pair(o->trail.copy_x[k], o->trail.copy_y[k]), target);
  // Nothing is catching up: no copies are drawn.
  g_draws.clear();
  EXPECT_EQ(trail_draw(o), 0);
  EXPECT_TRUE(g_draws.empty());
}

// The largest trail runs a whole move and draws every copy into the frame.
TEST_F(TrailTest, HundredTwentyEightCopiesRunAndDraw) {
  static std::vector<uint32_t> frame_pixels(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  g_display.frame_lock = [](int* w, int* h, uint32_t** p) {
    *w = FRAME_WIDTH;
    *h = FRAME_HEIGHT;
    *p = frame_pixels.data();
  };
  g_display.frame_unlock = [] {};
  SceneObject* o = sprite_object("a");
  ASSERT_EQ(trail_start(&o->trail, o->sprite, 128, 1000, 16, 1), 1);
  start_move(o);
  int frames = 0;
  while (o->on_move == tween_step_move && frames < 200) {
    frame(o);
    g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
    trail_draw(o);
    frames++;
  }
  EXPECT_EQ(o->on_move, obj_cb_idle);
  EXPECT_GT(frames, 11);
  // The oldest copy stayed at the start for the whole move: its pixels are there.
  EXPECT_EQ(frame_pixels[0] & 0xFFFFFF, 0x336699u);
  g_display.frame_lock = nullptr;
  g_display.frame_unlock = nullptr;
}

// Copies that cross many frame rows and each other, drawn by trail_draw, leave the very
// frame bytes of drawing each copy alone with sprite_draw, last copy first, within the
// same dirty rectangle; the rectangle is left as it was.
TEST_F(TrailTest, CopiesDrawLikeOneDrawEachInTheirOrder) {
  static std::vector<uint32_t> frame_pixels(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  g_display.frame_lock = [](int* w, int* h, uint32_t** p) {
    *w = FRAME_WIDTH;
    *h = FRAME_HEIGHT;
    *p = frame_pixels.data();
  };
  g_display.frame_unlock = [] {};
  SceneObject* o = sprite_object("a");
  Sprite* s = o->sprite;
  std::mt19937 rng(5);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) image_row(s->image, y)[x] = rng();
  s->image->format = IMAGE_HAS_ALPHA;
  s->opacity = 200;
  ASSERT_EQ(trail_start(&o->trail, s, 7, 700, 16, 0), 1);
  Trail& t = o->trail;
  t.flags[0] = 1;
  for (int i = 0; i < t.count; i++) {
    t.copies[i].rot_z = 13 * i;
    t.copies[i].scale_x = 1000 + 150 * i;
    sprite_project(&t.copies[i], nullptr, SPAN_ROWS, 9 * i, 21 * i + 3);
  }
  const DirtyRect rects[] = {{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0},
                             {5, 37, 300, 101, 0},
                             {0, 70, FRAME_WIDTH, FRAME_HEIGHT + 40, 0}};
  for (const DirtyRect& rect : rects) {
    SCOPED_TRACE(rect.top);
    std::fill(frame_pixels.begin(), frame_pixels.end(), 0xFF203040u);
    Transform* own = s->transform;
    for (int i = t.count - 1; i >= 0; i--) {
      g_dirty_rect = rect;
      s->transform = &t.copies[i];
      s->opacity = 140;  // 200 at 700 per mille
      sprite_draw(s, nullptr);
    }
    s->transform = own;
    s->opacity = 200;
    const std::vector<uint32_t> expected = frame_pixels;
    std::fill(frame_pixels.begin(), frame_pixels.end(), 0xFF203040u);
    g_dirty_rect = rect;
    ASSERT_EQ(trail_draw(o), 1);
    EXPECT_TRUE(frame_pixels == expected);
    EXPECT_NE(frame_pixels[size_t(FRAME_WIDTH) * 80 + 40], 0xFF203040u);
    EXPECT_EQ(std::memcmp(&g_dirty_rect, &rect, sizeof(rect)), 0);
    EXPECT_EQ(s->transform, own);
  }
  g_display.frame_lock = nullptr;
  g_display.frame_unlock = nullptr;
}

TEST_F(TrailTest, StartRefusesOutOfRangeSettings) {
  SceneObject* o = sprite_object("a");
  struct Case {
    int count, opacity, interval, result;
  } cases[] = {{1, 1, 0, 1},   {128, 1000, 5, 1}, {0, 500, 32, 0},  {129, 500, 32, 0},
               {3, 0, 32, 0},  {3, 1001, 32, 0},  {3, 500, -1, 0}, {-5, 500, 32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count * 100000 + c.opacity * 10 + c.interval);
    o->trail = Trail{};
    EXPECT_EQ(trail_start(&o->trail, o->sprite, c.count, c.opacity, c.interval, 0), c.result);
    EXPECT_EQ(o->trail.enabled, c.result);
    mem_free(o->trail.copies);
    o->trail.copies = nullptr;
  }
  EXPECT_EQ(trail_start(&o->trail, nullptr, 3, 500, 32, 0), 0);
  // A refusal leaves a running trail as it was.
  ASSERT_EQ(trail_start(&o->trail, o->sprite, 4, 300, 20, 0), 1);
  Transform* copies = o->trail.copies;
  EXPECT_EQ(trail_start(&o->trail, o->sprite, 200, 300, 20, 0), 0);
  EXPECT_EQ(o->trail.copies, copies);
  EXPECT_EQ(o->trail.count, 4);
  // Every one of the 129 entries starts on the Sprite.
  EXPECT_EQ(o->trail.copy_x[TRAIL_SLOTS - 1], o->sprite->x);
  EXPECT_EQ(o->trail.copies[TRAIL_SLOTS - 1].scale_x, o->sprite->transform->scale_x);
}

// Copy opacity is the sprite's per mille in double: 36 at 750 gives 26, not 27.
TEST_F(TrailTest, CopyOpacityTruncatesInDouble) {
  SceneObject* o = sprite_object("a");
  ASSERT_EQ(trail_start(&o->trail, o->sprite, 1, 750, 0, 0), 1);
  o->sprite->opacity = 36;
  o->trail.flags[0] = 1;
  o->on_effect_draw = record_effect_draw;
  ASSERT_EQ(trail_draw(o), 1);
  ASSERT_EQ(g_draws.size(), 1u);
  EXPECT_EQ(g_draws[0].opacity, 26);
  EXPECT_EQ(o->sprite->opacity, 36);
}

}  // namespace
