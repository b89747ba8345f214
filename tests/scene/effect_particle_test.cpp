// Particle effects: Drop, Rain, LookupRain and FloatBubble on fixed clocks, their clamps,
// state blocks and hostile blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "effect_fixture.h"
#include "graphics/blend.h"
#include "platform/clock.h"

namespace {

// Backing store for the settings variables the effects read. It is a function-local static, so it
// lives across tests, and SetUp clears it so each test sees only the names it sets itself.
std::map<std::string, double>& vars() {
  static std::map<std::string, double> v;
  return v;
}
// Lookup installed as the settings store's get_number. For a name that has been set it writes the
// value and returns 1; for any other name it returns 0 and leaves *value untouched.
int get_var(const char* name, double* value) {
  auto it = vars().find(name);
  if (it == vars().end()) return 0;
  *value = it->second;
  return 1;
}
// Clock source that never moves, so every value the effects derive from the clock is the same in
// every run.
int64_t fixed_seconds() { return 1700000000; }

// SetUp order matters: the base fixture first, then an empty variable map and a fresh settings
// store that reads it, then the fixed clock, then a reset particle-number sequence, so each test
// starts from the same numbers.
struct ParticleEffects : EffectFixture {
  void SetUp() override {
    EffectFixture::SetUp();
    vars().clear();
    g_settings_vars = SettingsVarStore{};
    g_settings_vars.get_number = get_var;
    clock_set_unix_source(fixed_seconds);
    effect_particle_numbers_reset();
  }
  void TearDown() override {
    clock_set_unix_source(nullptr);
    EffectFixture::TearDown();
  }
  // Counts leading path points up to the first one whose x and y are both PATH_UNSET, capped at
  // PATH_POINTS. A point with only one coordinate unset still counts. Example: (5,-10), (5,-9),
  // (UNSET,UNSET) gives 2.
  static int set_points(const Point3* path) {
    int n = 0;
    while (n < PATH_POINTS && !(path[n].x == PATH_UNSET && path[n].y == PATH_UNSET)) ++n;
    return n;
  }
};

// Pins the generator's first outputs for this seed, so a change in the random source fails here
// before the drop table below is compared.
TEST_F(ParticleEffects, TheFirstTwoDropsWorkedByHand) {
  crt_srand(1700000000u + 128u);
  EXPECT_EQ(crt_rand() + 1, 28881);
  EXPECT_EQ(effect_particle_draw(401), 29773);
  SceneObject* o = make("d");
  ASSERT_EQ(apply(o, "Drop", 640, 480), 1);
  auto* r = static_cast<DropRecord*>(o->effect);
  ASSERT_NE(o->sprite, nullptr);
  EXPECT_EQ(o->sprite->image->width, 640);
  EXPECT_EQ(o->sprite->image->format & IMAGE_HAS_ALPHA, IMAGE_HAS_ALPHA);
  EXPECT_EQ(r->count, 256u);
  struct Drop {
    int size, x, y, end_x, speed;
  } drops[2] = {{400, 81, -81, 0, 3}, {400, 333, -13, 410, 2}};
  for (int i = 0; i < 2; ++i) {
    const Drop& d = drops[i];
    EXPECT_EQ(r->size[i], d.size) << i;
    EXPECT_EQ(r->start[i].x, d.x) << i;
    EXPECT_EQ(r->start[i].y, d.y) << i;
    EXPECT_EQ(r->speed[i], d.speed) << i;
    std::vector<Point3> want(PATH_POINTS, Point3{PATH_UNSET, PATH_UNSET, 0});
    // Builds the expected path with the same 3D line walker, from the drop's start to (end_x, 480
    // + 128, 0).
    const int n = line3d_walk(want.data(), PATH_POINTS, d.x, d.y, 0, d.end_x, 480 + 128, 0);
    EXPECT_EQ(set_points(r->path[i]), n) << i;
    // Comparing all PATH_POINTS entries also checks that every point past the walk is still
    // PATH_UNSET.
    EXPECT_EQ(std::memcmp(want.data(), r->path[i], sizeof(Point3) * PATH_POINTS), 0) << i;
  }
  EXPECT_STREQ(o->effect_name, "Drop");
  obj_delete(o, 1);
}

// For each effect, two runs from the same fixture time and a freshly reset number sequence must
// leave identical layers after 20 steps of 50 ms.
TEST_F(ParticleEffects, SameClocksGiveTheSameLayers) {
  for (const char* name : {"Drop", "Rain", "LookupRain"}) {
    std::vector<uint32_t> layers[2];
    const uint32_t start = g_fixture_now;
    for (auto& layer : layers) {
      // Rewinds the fixture time so the second run starts exactly where the first did.
      g_fixture_now = start;
      // Without this reset, the second run would continue the sequence the first run consumed.
      effect_particle_numbers_reset();
      SceneObject* o = make("p");
      ASSERT_EQ(apply(o, name, 300, 200), 1) << name;
      for (int i = 0; i < 20; ++i) step(o, 50);
      const Image* image = o->sprite->image;
      // Copies all width*height 32-bit pixels before the object and its image are deleted.
      layer.assign(reinterpret_cast<uint32_t*>(image->pixels),
                   reinterpret_cast<uint32_t*>(image->pixels) + image->width * image->height);
      obj_delete(o, 1);
    }
    EXPECT_TRUE(layers[0] == layers[1]) << name;
  }
}

// Drop density cases: values above 256 give 256, 17.9 truncates to 17 and 0 gives 0.
TEST_F(ParticleEffects, VariableClamps) {
  for (auto [value, count] : {std::pair{300.0, 256u}, {-5.0, 256u}, {0.0, 0u}, {17.9, 17u},
                              {255.0, 255u}, {256.0, 256u}, {257.0, 256u}}) {
    vars()["$SYSTEM_effect_drop_dencity"] = value;
    SceneObject* o = make("d");
    ASSERT_EQ(apply(o, "Drop", 100, 100), 1);
    EXPECT_EQ(static_cast<DropRecord*>(o->effect)->count, count) << value;
    obj_delete(o, 1);
  }
  // Rain density cases: the count is capped at 128, fractions are not involved here, and 0 or any
  // negative value gives 0.
  for (auto [value, count] : {std::pair{200.0, 128}, {0.0, 0}, {-5.0, 0}, {40.0, 40},
                              {127.0, 127}, {128.0, 128}, {129.0, 128}, {1.0, 1}, {-1.0, 0}}) {
    vars()["$SYSTEM_effect_rain_dencity"] = value;
    SceneObject* o = make("r");
    ASSERT_EQ(apply(o, "Rain", 100, 100), 1);
    EXPECT_EQ(static_cast<RainRecord*>(o->effect)->count, count) << value;
    // With no streaks, a draw pass must leave every pixel of the layer at 0.
    if (count == 0) {
      step(o, 50);  // a step sees the pass before it: the create's own step was at this time
      EXPECT_EQ(step(o, 50), 1);
      const Image* image = o->sprite->image;
      for (int i = 0; i < image->width * image->height; ++i)
        ASSERT_EQ(reinterpret_cast<uint32_t*>(image->pixels)[i], 0u);
    }
    obj_delete(o, 1);
  }
  // With a rain speed of 20, each streak's speed must be one of four values. At least one streak
  // must get the slowest value, 1, so that end of the spread is exercised.
  vars()["$SYSTEM_effect_rain_speed"] = 20;
  SceneObject* o = make("r");
  ASSERT_EQ(apply(o, "Rain", 640, 480), 1);
  auto* r = static_cast<RainRecord*>(o->effect);
  int ones = 0;
  for (int s : r->speed) {
    EXPECT_TRUE(s == 20 || s == 12 || s == 4 || s == 1) << s;
    ones += s == 1;
  }
  EXPECT_GT(ones, 0);
  obj_delete(o, 1);
  // A negative drop speed makes speeds of 0, which never move.
  vars().clear();
  // The map was just cleared, so only the drop speed differs from the defaults here.
  vars()["$SYSTEM_effect_drop_speed"] = -100;
  o = make("d");
  ASSERT_EQ(apply(o, "Drop", 100, 100), 1);
  // All 256 slots are checked, not only the ones in use.
  for (int s : static_cast<DropRecord*>(o->effect)->speed) ASSERT_EQ(s, 0);
  obj_delete(o, 1);
}

// A hand-built streak at column 5 starts 10 rows above a 300-row layer. It is 196 rows long, so
// rows 0 to 185 are drawn (196 - 10 = 186). The ramp index counts from the clipped top, so row y
// gets g_rain_ramp[y].
TEST_F(ParticleEffects, AStreakAboveTheLayerStartsTheRampAtRowZero) {
  SceneObject* o = make("r");
  ASSERT_EQ(apply(o, "Rain", 16, 300), 1);
  auto* r = static_cast<RainRecord*>(o->effect);
  // One streak, counter 0 selects path point 0, and speed 0 keeps it from advancing between
  // passes.
  r->count = 1;
  r->counter[0] = 0;
  r->path[0][0] = Point3{5, -10, 0};
  r->path[0][1] = Point3{5, -9, 0};
  r->speed[0] = 0;
  // This step still draws the pass before the edit. The next step draws the hand-built streak.
  step(o, 50);
  EXPECT_EQ(step(o, 50), 1);
  const Image* layer = o->sprite->image;
  for (int y = 0; y < 186; ++y) ASSERT_EQ(image_row(layer, y)[5], g_rain_ramp[y]) << y;
  EXPECT_EQ(image_row(layer, 186)[5], 0u);
  // The neighbouring column stays empty, so the streak is exactly one pixel wide.
  EXPECT_EQ(image_row(layer, 0)[4], 0u);
  // An unset point ends the pass: nothing is drawn.
  r->path[0][0] = Point3{PATH_UNSET, PATH_UNSET, 0};
  EXPECT_EQ(step(o, 50), 1);
  // The pixel written by the previous pass is gone, so the layer is cleared before each pass.
  EXPECT_EQ(image_row(layer, 0)[5], 0u);
  obj_delete(o, 1);
}

// Here the object's sprite is the one Sepia made. The refusal also releases Sepia, leaving no
// effect and an empty name.
TEST_F(ParticleEffects, RainAndLookupRainRefuseAnObjectWithASprite) {
  for (const char* name : {"Rain", "LookupRain"}) {
    SceneObject* o = make("x");
    give_sprite(o, 8, 8);
    ASSERT_EQ(apply(o, "Sepia", 8, 8), 1);
    EXPECT_EQ(apply(o, name, 100, 100), 0) << name;
    EXPECT_EQ(o->effect, nullptr);
    EXPECT_EQ(o->effect_name[0], '\0');
    obj_delete(o, 1);
  }
}

TEST_F(ParticleEffects, DropStepsEvery42MsAndTurnsOnlyWhenItMoves) {
  vars()["$SYSTEM_effect_drop_rotate_z"] = 5;
  vars()["$SYSTEM_effect_drop_dencity"] = 3;
  SceneObject* o = make("d");
  ASSERT_EQ(apply(o, "Drop", 200, 200), 1);
  auto* r = static_cast<DropRecord*>(o->effect);
  // For this fixed clock, drop 2 gets a z increment of 3, and the create's own step has already
  // applied it once.
  EXPECT_EQ(r->rotate_z[2], 3);
  const int turned = r->drops[2]->transform->rot_z;
  EXPECT_EQ(turned, 3);  // the create's own step moved it to its start
  // 41 ms after advance_time is one short of the 42 ms period, so the step returns early.
  o->last_step_time = r->advance_time + 41;
  EXPECT_EQ(o->on_effect_step(o), SLOT_EFFECT_EARLY);
  // With speed 0 the drop does not move at exactly 42 ms, so its rotation must not change either.
  r->speed[2] = 0;
  o->last_step_time = r->advance_time + 42;
  o->on_effect_step(o);
  EXPECT_EQ(r->drops[2]->transform->rot_z, turned);  // it stood still
  obj_delete(o, 1);
}

TEST_F(ParticleEffects, StateBlocksRoundTrip) {
  vars()["$SYSTEM_effect_drop_dencity"] = 10;
  vars()["$SYSTEM_effect_drop_rotate_y"] = 4;
  SceneObject* a = make("a");
  ASSERT_EQ(apply(a, "Drop", 320, 240), 1);
  for (int i = 0; i < 5; ++i) step(a, 50);
  auto* ra = static_cast<DropRecord*>(a->effect);
  ByteWriter out{};
  ASSERT_EQ(effect_find_save("Drop")(a, &out), 1);
  // 8 + 2048 + 3072 + 4 = 5132 bytes. The size does not depend on the count of 10, because all 256
  // slots of each array are written.
  EXPECT_EQ(out.size, 8u + 256 * 4 * 2 + 256 * 12 + 4);
  vars().clear();
  SceneObject* b = make("b");
  // b is created with default variables, so a count of 10 and matching rotate_y values can only
  // come from the block.
  ASSERT_EQ(apply(b, "Drop", 320, 240), 1);
  ByteReader in = bytes_reader(out.data, out.size);
  ASSERT_EQ(effect_find_restore("Drop")(b, &in), 1);
  // The restore reads the block to its last byte.
  EXPECT_EQ(in.pos, in.end);
  auto* rb = static_cast<DropRecord*>(b->effect);
  EXPECT_EQ(rb->count, 10u);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(rb->speed[i], ra->speed[i]);
    ASSERT_EQ(rb->rotate_y[i], ra->rotate_y[i]);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rb->counter[i], ra->counter[i]);  // same clocks, same paths
  bytes_writer_free(&out);

  SceneObject* c = make("c");
  vars()["$SYSTEM_effect_rain_dencity"] = 77;
  ASSERT_EQ(apply(c, "Rain", 320, 240), 1);
  ASSERT_EQ(effect_find_save("Rain")(c, &out), 1);
  // Rain block: a 4-byte count followed by all 128 speeds, 516 bytes in total.
  EXPECT_EQ(out.size, 4u + 128 * 4);
  vars().clear();
  SceneObject* d = make("e");
  ASSERT_EQ(apply(d, "Rain", 320, 240), 1);
  in = bytes_reader(out.data, out.size);
  ASSERT_EQ(effect_find_restore("Rain")(d, &in), 1);
  // The variables were cleared before d was created, so 77 comes from the block.
  EXPECT_EQ(static_cast<RainRecord*>(d->effect)->count, 77);
  EXPECT_EQ(std::memcmp(static_cast<RainRecord*>(d->effect)->speed,
                        static_cast<RainRecord*>(c->effect)->speed, sizeof(int) * 128),
            0);
  // A record of another effect only steps over the block.
  in = bytes_reader(out.data, out.size);
  // It still reports success, even though b is a Drop.
  EXPECT_EQ(effect_find_restore("Rain")(b, &in), 1);
  EXPECT_EQ(in.pos, in.end);
  EXPECT_EQ(effect_kind(b), EFFECT_KIND_DROP);
  bytes_writer_free(&out);
  for (SceneObject* o : {a, b, c, d}) obj_delete(o, 1);
}

// Appends v as four bytes, lowest byte first, which is the field layout the restores read.
void put(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

TEST_F(ParticleEffects, HostileBlocksAndSizes) {
  SceneObject* o = make("d");
  ASSERT_EQ(apply(o, "Drop", 64, 1), 1);
  for (int i = 0; i < 3; ++i) step(o, 50);
  // Count 300, every counter at 0x7FFFFFFF, negative speeds, a name that loads nothing.
  std::vector<uint8_t> block;
  put(block, 300);
  put(block, 5);
  for (int i = 0; i < 256; ++i) put(block, uint32_t(-7));
  for (int i = 0; i < 256; ++i) put(block, 0x7FFFFFFF);
  for (int i = 0; i < 256 * 3; ++i) put(block, 0x7FFFFFFF);
  for (char c : std::string("nothing/there.png")) block.push_back(uint8_t(c));
  put(block, 0);
  ByteReader in = bytes_reader(block.data(), block.size());
  // The block is accepted with its values clamped: a count of 300 becomes 256, a counter of
  // 0x7FFFFFFF becomes 0 and a speed of -7 becomes 0. The three steps after it must run on these
  // values.
  ASSERT_EQ(effect_drop_restore(o, &in), 1);
  auto* r = static_cast<DropRecord*>(o->effect);
  EXPECT_EQ(r->count, 256u);
  EXPECT_EQ(r->counter[0], 0);
  EXPECT_EQ(r->speed[0], 0);
  for (int i = 0; i < 3; ++i) step(o, 50);
  // Cut anywhere, or a name without terminator: refused, nothing changes.
  for (size_t n : {size_t(0), size_t(7), size_t(3000), block.size() - 4, block.size() - 1}) {
    ByteReader cut = bytes_reader(block.data(), n);
    EXPECT_EQ(effect_drop_restore(o, &cut), 0) << n;
    EXPECT_EQ(r->swing, 5);
  }
  obj_delete(o, 1);

  o = make("r");
  ASSERT_EQ(apply(o, "Rain", 50, 700), 1);
  // A requested height of 700 gives a layer only 576 rows tall.
  EXPECT_EQ(o->sprite->image->height, 576);
  std::vector<uint8_t> rain;
  put(rain, 300);
  for (int i = 0; i < 128; ++i) put(rain, i % 2 ? 0x7FFFFFFF : uint32_t(-3));
  in = bytes_reader(rain.data(), rain.size());
  // A count of 300 is capped at 128, and a speed of -3 becomes 0.
  ASSERT_EQ(effect_rain_restore(o, &in), 1);
  EXPECT_EQ(static_cast<RainRecord*>(o->effect)->count, 128);
  EXPECT_EQ(static_cast<RainRecord*>(o->effect)->speed[0], 0);
  for (int i = 0; i < 5; ++i) step(o, 50);
  // One byte short of the full block is refused.
  ByteReader cut = bytes_reader(rain.data(), rain.size() - 1);
  EXPECT_EQ(effect_rain_restore(o, &cut), 0);
  obj_delete(o, 1);

  for (const char* name : {"Drop", "Rain", "LookupRain"}) {
    for (auto [w, h] : {std::pair{1, 1}, {3, 700}, {0, 10}, {10, -1}}) {
      o = make("h");
      const int made = apply(o, name, w, h);
      // Only sizes with both sides positive create an effect. Three steps then run whether or not
      // one was made.
      EXPECT_EQ(made, w > 0 && h > 0 ? 1 : 0) << name << " " << w << "x" << h;
      for (int i = 0; i < 3; ++i) step(o, 50);
      obj_delete(o, 1);
    }
  }
  // FloatBubble without data/particle.png creates nothing.
  o = make("b");
  EXPECT_EQ(apply(o, "FloatBubble", 10, 10), 0);
  EXPECT_EQ(o->effect, nullptr);
  obj_delete(o, 1);
}

TEST_F(ParticleEffects, LookupRainDrawsOneTurnedWhiteBar) {
  SceneObject* o = make("l");
  ASSERT_EQ(apply(o, "LookupRain", 100, 100), 1);
  auto* r = static_cast<LookupRainRecord*>(o->effect);
  const uint32_t n = 1;
  // For n = 1 the seed is the clock plus 5. The streak's turn must be that seed's first crt_rand()
  // taken mod 360.
  crt_srand(1700000000u + n * (n + 4));
  EXPECT_EQ(r->streak->transform->rot_z, crt_rand() % 360);
  EXPECT_EQ(o->effect_name[0], '\0');
  int white = 0;
  const Image* layer = o->sprite->image;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) white += image_row(layer, y)[x] == 0xFFFFFFFFu;
  // The turned white bar covers part of the 100x100 layer: more than 40 and fewer than 90 of its
  // 10000 pixels.
  EXPECT_GT(white, 40);
  EXPECT_LT(white, 90);
  // LookupRain's period exceeds 31 ms, so this step returns early.
  o->last_step_time = r->advance_time + 31;
  EXPECT_EQ(o->on_effect_step(o), SLOT_EFFECT_EARLY);
  obj_delete(o, 1);
}

}  // namespace

// The layer holds each drop's texels as the span copier gives them, later drops over
// earlier ones: turned, scaled and clipped drops over a patterned image, step after step.
TEST_F(ParticleEffects, DropLayerMatchesTheSpanCopier) {
  // Turned drops, and unturned ones whose full-size rows walk one texel per pixel.
  for (const int turn : {1, 0}) {
    // With turn 0 all three rotation variables are 0. Speed 9 applies in both passes.
    vars()["$SYSTEM_effect_drop_rotate_x"] = 7 * turn;
    vars()["$SYSTEM_effect_drop_rotate_y"] = 11 * turn;
    vars()["$SYSTEM_effect_drop_rotate_z"] = 13 * turn;
    vars()["$SYSTEM_effect_drop_speed"] = 9;
    SceneObject* o = make("d");
    ASSERT_EQ(apply(o, "Drop", 300, 170), 1);
    auto* r = static_cast<DropRecord*>(o->effect);
    // Fills the drop texels from a linear congruential sequence so that neighbouring texels
    // differ. The loop also writes two rows past the stated height.
    uint32_t seed = 12345;
    auto* texels = reinterpret_cast<uint32_t*>(r->image->pixels);
    for (size_t i = 0; i < size_t(r->image->width) * (r->image->height + 2); ++i)
      texels[i] = seed = seed * 1664525u + 1013904223u;
    Image* layer = o->sprite->image;
    std::vector<uint32_t> want(size_t(layer->width) * layer->height);
    for (int step = 0; step < 40; ++step) {
      // Setting the time exactly 42 ms past advance_time makes every call a full step.
      o->last_step_time = r->advance_time + 42;
      o->on_effect_step(o);
      // The expected layer is cleared and then each active drop is rendered in index order, so
      // later drops overwrite earlier ones.
      std::fill(want.begin(), want.end(), 0u);
      for (uint32_t i = 0; i < r->count; ++i)
        sprite_render_to_image(layer->height, want.data(), layer->width, r->drops[i]);
      ASSERT_EQ(0, std::memcmp(want.data(), layer->pixels, want.size() * 4))
          << "turn " << turn << " step " << step;
    }
    obj_delete(o, 1);
  }
}

TEST_F(ParticleEffects, RainLayerHoldsEachStreakOverTheOnesBefore) {
  // Streaks crowded into a few columns, so that later ones cover earlier ones across row
  // bands; each step's layer is the streaks drawn in order into a cleared layer.
  SceneObject* o = make("r");
  ASSERT_EQ(apply(o, "Rain", 8, 400), 1);
  auto* r = static_cast<RainRecord*>(o->effect);
  const Image* layer = o->sprite->image;
  std::vector<uint32_t> want(size_t(layer->width) * layer->height);
  // This step sets the time the loop's first step compares against.
  step(o, 50);  // the step time the next step reads
  for (int step = 0; step < 30; ++step) {
    std::fill(want.begin(), want.end(), 0u);
    for (int i = 0; i < r->count; ++i) {
      // The upper 16 bits of the counter select the path point. An index out of range falls back
      // to point 0.
      uint32_t index = uint32_t(r->counter[i]) >> 16;
      if (index >= PATH_POINTS) index = 0;
      const Point3 p = r->path[i][index];
      // An unset point stops the whole pass (break, not continue), so no later streak is drawn.
      if (p.x == PATH_UNSET && p.y == PATH_UNSET) break;
      // Streaks outside the layer's columns, or more than 196 rows above or below it, draw
      // nothing.
      if (p.x < 0 || p.x >= layer->width || p.y < -196 || p.y > layer->height + 196) continue;
      // Clips the 196-row streak to the layer. The ramp is indexed from the clipped top: at p.y =
      // -10, rows 0 to 185 get ramp entries 0 to 185.
      const int top = std::max(p.y, 0), bottom = std::min(p.y + 196, layer->height);
      for (int y = top; y < bottom; ++y) want[size_t(y) * layer->width + p.x] = g_rain_ramp[y - top];
    }
    // The step draws the counters the model above read, then advances them.
    ASSERT_EQ(this->step(o, 50), 1);
    ASSERT_EQ(0, std::memcmp(want.data(), layer->pixels, want.size() * 4)) << "step " << step;
  }
  obj_delete(o, 1);
}
