// Screen effects: the registry, the colour filters, Plain and Lens, on a scene without a
// render thread and a test frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "effect_fixture.h"

namespace {

using EffectRegistry = EffectFixture;

// A lookup reads the name up to the first NUL, tab or space and compares it case-sensitively with
// whole names. That is why "SepiaX" and "sepia" miss, while "Rain more" finds Rain.
TEST_F(EffectRegistry, ANameEndsAtNulTabOrBlankAndMatchesCase) {
  struct Case {
    const char* name;
    const char* row;
  } cases[] = {
      {"Sepia", "Sepia"},   {"Sepia\tx", "Sepia"}, {"Sepia x", "Sepia"}, {"sepia", nullptr},
      {"SepiaX", nullptr},  {"Rain more", "Rain"}, {"", nullptr},       {"Lens", "Lens"},
      {"HardSplit", "HardSplit"}, {"Split", "Split"}, {"LowWave 3", "LowWave"},
  };
  for (const Case& c : cases) {
    const EffectEntry* e = effect_find(c.name);
    if (!c.row) {
      EXPECT_EQ(e, nullptr) << c.name;
      // A miss gives the no-op create, save and restore functions rather than null pointers.
      EXPECT_EQ(effect_find_create(c.name), static_cast<EffectCreate>(effect_none)) << c.name;
      EXPECT_EQ(effect_find_save(c.name), static_cast<EffectSave>(effect_state_none)) << c.name;
      EXPECT_EQ(effect_find_restore(c.name), static_cast<EffectRestore>(effect_state_none))
          << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->name, c.row);
    EXPECT_EQ(effect_find_create(c.name), e->create);
    EXPECT_EQ(effect_find_save(c.name), e->save);
    EXPECT_EQ(effect_find_restore(c.name), e->restore);
  }
  // A null name finds nothing.
  EXPECT_EQ(effect_find(nullptr), nullptr);
}

TEST_F(EffectRegistry, AnUnknownNameCreatesNothingAndKeepsTheDrawing) {
  SceneObject* o = make("a");
  give_sprite(o, 8, 8);
  // An unknown name leaves no effect and keeps sprite_draw as the draw slot.
  EXPECT_EQ(apply(o, "Sparkle", 10, 10), 0);
  EXPECT_EQ(o->effect, nullptr);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));
}

// The stored name is the full text passed in, parameters included, cut to its first 63 bytes.
TEST_F(EffectRegistry, ALongNameIsCutTo63Bytes) {
  for (const char* row : {"Plain", "Drop", "Rain", "Lens"}) {
    const std::string name = std::string(row) + " " + std::string(200, 'x');
    SceneObject* o = make("a");
    ASSERT_EQ(apply(o, name.c_str(), 64, 64), 1) << row;
    EXPECT_EQ(std::strlen(o->effect_name), 63u) << row;
    EXPECT_EQ(std::string(o->effect_name), name.substr(0, 63));
    obj_delete(o, 1);
  }
}

using ColourFilters = EffectFixture;

// Sepia adds 30 to green and red of the Monochrome value, and MorvikBlue adds 80 to blue and 20 to
// green, capped at 255. Example: white becomes 253 grey, so Sepia gives (253, 255, 255). NegaPosi
// inverts each channel: (10, 200, 100) becomes (245, 55, 155).
TEST_F(ColourFilters, GoldenPixelsFromTheWeights) {
  struct Row {
    const char* name;
    uint32_t expected[4];  // as B, G, R packed
  };
  const uint32_t inputs[4] = {bgra(0, 0, 255, 255), bgra(255, 255, 255, 255), bgra(0, 0, 0, 255),
                              bgra(10, 200, 100, 255)};
  const Row rows[] = {
      {"Monochrome",
       {bgra(27, 27, 27, 255), bgra(253, 253, 253, 255), bgra(0, 0, 0, 255),
        bgra(130, 130, 130, 255)}},
      {"Sepia",
       {bgra(27, 57, 57, 255), bgra(253, 255, 255, 255), bgra(0, 30, 30, 255),
        bgra(130, 160, 160, 255)}},
      {"MorvikBlue",
       {bgra(107, 47, 27, 255), bgra(255, 255, 253, 255), bgra(80, 20, 0, 255),
        bgra(210, 150, 130, 255)}},
      {"NegaPosi",
       {bgra(255, 255, 0, 255), bgra(0, 0, 0, 255), bgra(255, 255, 255, 255),
        bgra(245, 55, 155, 255)}},
  };
  for (const Row& row : rows) {
    SceneObject* o = make("f");
    ASSERT_EQ(apply(o, row.name, 4, 1), 1) << row.name;
    ASSERT_NE(o->sprite, nullptr);
    // Filters have no per-step work.
    EXPECT_EQ(o->on_effect_step, static_cast<ObjSlot>(effect_none));
    place(o, 10, 20);
    // The frame under the object is set before the draw, because the filter converts what is
    // already there.
    for (int i = 0; i < 4; ++i) target.at(10 + i, 20) = inputs[i];
    EXPECT_EQ(draw(o), 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(image_row(o->sprite->image, 0)[i], row.expected[i]) << row.name << " " << i;
      // The opaque surface is drawn over the frame as it stands.
      EXPECT_EQ(target.at(10 + i, 20), row.expected[i]) << row.name << " " << i;
    }
    obj_delete(o, 1);
  }
}

TEST_F(ColourFilters, OnlyThePartInsideTheDirtyRectangleAndTheScreenIsConverted) {
  SceneObject* o = make("f");
  ASSERT_EQ(apply(o, "NegaPosi", 64, 64), 1);
  place(o, 100, 100);
  fill(bgra(0, 0, 0, 255));
  // The dirty rectangle starts 30 columns and 20 rows into the 64x64 surface placed at (100, 100).
  g_dirty_rect = DirtyRect{130, 120, 400, 400, 0};
  draw(o);
  const Image* s = o->sprite->image;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Only the left and top edges matter here, because the surface ends at 163, inside the
      // rectangle's right and bottom edges at 400.
      const bool inside = x + 100 >= 130 && y + 100 >= 120;
      ASSERT_EQ(image_row(s, y)[x], inside ? bgra(255, 255, 255, 255) : bgra(0, 0, 0, 255))
          << x << "," << y;
    }
  }
  // Near the screen's corner the area stops at the screen (the surface reaches past it).
  obj_delete(o, 1);
  o = make("g");
  ASSERT_EQ(apply(o, "Sepia", 64, 64), 1);
  // At (1000, 560) only columns 0 to 23 and rows 0 to 15 of the surface lie on the 1024x576
  // screen. (23, 15) is the last converted pixel, where black becomes Sepia (0, 30, 30); (24, 16)
  // stays black.
  place(o, 1000, 560);
  g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
  draw(o);
  EXPECT_EQ(image_row(o->sprite->image, 15)[23], bgra(0, 30, 30, 255));
  EXPECT_EQ(image_row(o->sprite->image, 16)[24], bgra(0, 0, 0, 255));
  obj_delete(o, 1);
}

TEST_F(ColourFilters, PlainRefreshesUntilPassiveThenKeepsItsPicture) {
  SceneObject* o = make("p");
  // The name is kept verbatim, double space included.
  ASSERT_EQ(apply(o, "Plain  more", 16, 16), 1);
  EXPECT_STREQ(o->effect_name, "Plain  more");
  place(o, 0, 0);
  fill(bgra(1, 2, 3, 255));
  draw(o);
  EXPECT_EQ(image_row(o->sprite->image, 5)[5], bgra(1, 2, 3, 255));
  fill(bgra(9, 9, 9, 255));
  draw(o);
  // While active, each draw copies the current frame again.
  EXPECT_EQ(image_row(o->sprite->image, 5)[5], bgra(9, 9, 9, 255));
  EXPECT_EQ(effect_plain_passive(o), 1);
  g_dirty_rect = DirtyRect{0, 0, 4, 4, 0};
  // The dirty rectangle covers only 4x4 pixels, yet the freezing draw still takes the whole
  // picture.
  draw(o);
  // The freeze copies the whole rectangle and dirties the whole screen.
  EXPECT_EQ(g_dirty_rect.right, FRAME_WIDTH);
  EXPECT_EQ(image_row(o->sprite->image, 10)[10], bgra(9, 9, 9, 255));
  fill(bgra(200, 0, 0, 255));
  draw(o);
  // Once frozen, later frame contents no longer reach the picture, and the picture is drawn back
  // over the frame.
  EXPECT_EQ(image_row(o->sprite->image, 10)[10], bgra(9, 9, 9, 255));
  EXPECT_EQ(target.at(10, 10), bgra(9, 9, 9, 255));
  // The active flag is its state block.
  ByteWriter out{};
  ASSERT_EQ(effect_find_save(o->effect_name)(o, &out), 1);
  ASSERT_EQ(out.size, 4u);
  // The passive object's active flag is 0, saved as four zero bytes.
  EXPECT_EQ(std::memcmp(out.data, "\0\0\0\0", 4), 0);
  // Set to a non-zero value so that the restore's write can be seen.
  static_cast<FilterRecord*>(o->effect)->active = 7;
  ByteReader in = bytes_reader(out.data, out.size);
  ASSERT_EQ(effect_find_restore(o->effect_name)(o, &in), 1);
  EXPECT_EQ(static_cast<FilterRecord*>(o->effect)->active, 0);
  // A block one byte short is refused.
  ByteReader cut = bytes_reader(out.data, 3);
  EXPECT_EQ(effect_plain_restore(o, &cut), 0);
  bytes_writer_free(&out);
  obj_delete(o, 1);
}

TEST_F(ColourFilters, AnEffectReplacesTheOneBeforeAndTheSpriteTheObjectOwned) {
  SceneObject* o = make("f");
  give_sprite(o, 20, 20);
  ASSERT_EQ(apply(o, "Sepia", 8, 8), 1);
  EXPECT_EQ(o->sprite->image->width, 8);
  // Monochrome replaces Sepia, and its 12x4 size takes the place of Sepia's 8x8.
  ASSERT_EQ(apply(o, "Monochrome", 12, 4), 1);
  EXPECT_EQ(effect_kind(o), EFFECT_KIND_MONOCHROME);
  EXPECT_EQ(o->sprite->image->width, 12);
  // Monochrome is released before Lens refuses these dimensions, so the object ends with no effect
  // and plain sprite drawing.
  EXPECT_EQ(apply(o, "Lens", 10, 20), 0);  // refused after the release
  EXPECT_EQ(o->effect, nullptr);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));
  obj_delete(o, 1);
}

TEST_F(ColourFilters, AnEffectWithItsOwnSpriteLeavesASpriteThatARecordHolds) {
  // Only the pointers are looked at: a stand-in for each record is enough.
  alignas(16) static unsigned char stand_in[64];
  const char* kinds[] = {"own proxy", "scroll bar", "cube", "movie", "text"};
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(kinds[k]);
    SceneObject* o = make("r");
    Sprite* own = give_sprite(o, 20, 20);
    // A mask's or stencil's proxy names it as its owner.
    DrawProxy mask{};
    mask.owner = o;
    void** field[] = {reinterpret_cast<void**>(&o->proxy), reinterpret_cast<void**>(&o->scrollbar),
                      reinterpret_cast<void**>(&o->cube), reinterpret_cast<void**>(&o->movie),
                      reinterpret_cast<void**>(&o->text)};
    *field[k] = k == 0 ? static_cast<void*>(&mask) : static_cast<void*>(stand_in);
    // Any one of the five fields being set blocks replacement.
    EXPECT_EQ(effect_sprite_replaceable(o), 0);
    for (const char* name : {"Sepia", "Plain", "Lens", "Drop", "FloatBubble", "Rain", "LookupRain"}) {
      EXPECT_EQ(apply(o, name, 8, 8), 0) << name;
      // Every refused effect leaves the object's own sprite in place.
      EXPECT_EQ(o->sprite, own) << name;
      EXPECT_EQ(o->effect, nullptr) << name;
    }
    *field[k] = nullptr;
    obj_delete(o, 1);
  }
}

// The sizes an effect with a Sprite of its own takes are exactly those effect_size_accepted
// gives (what a load checks before it tears the scene down), at both ends of every range.
TEST_F(ColourFilters, EveryOwnSpriteEffectTakesExactlyTheSizesItsCheckAccepts) {
  // The sizes cover zero and negative sides, 1, the 1024 and 16384 limits and one past each, and
  // odd, non-square and tall shapes.
  const int sizes[][2] = {{0, 0},     {-1, 5},     {5, -1},      {1, 1},      {39, 39},
                          {101, 57},  {64, 65},    {1024, 1024}, {1025, 1025}, {16384, 1},
                          {16385, 1}, {1, 16384}, {1, 16385},   {3, 700}};
  for (const char* name : {"Plain", "NegaPosi", "Monochrome", "Sepia", "MorvikBlue", "Lens",
                           "Drop", "Rain", "LookupRain"}) {
    const int kind = effect_find(name)->kind;
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size[0]) + " x " +
                   std::to_string(size[1]));
      SceneObject* o = make("o");
      // For every effect and size, apply must succeed exactly when the check accepts.
      EXPECT_EQ(apply(o, name, size[0], size[1]), effect_size_accepted(kind, size[0], size[1]));
      obj_delete(o, 1);
    }
  }
}

TEST_F(ColourFilters, AnObjectShowingAReplacedPictureLetsGoOfIt) {
  SceneObject* owner = make("owner");
  give_sprite(owner, 20, 20);
  SceneObject* viewer = make("viewer");
  Sprite* shared = sprite_share_image(owner->sprite->image);
  ASSERT_NE(shared, nullptr);
  shared->owner = viewer;
  viewer->sprite = shared;
  // Registers viewer's borrow of the shared picture before the owner's sprite is replaced.
  obj_note_borrows(viewer);
  ASSERT_EQ(apply(owner, "Sepia", 8, 8), 1);
  // Replacing the owner's sprite drops the viewer's sprite, and the viewer can no longer be saved.
  EXPECT_EQ(viewer->sprite, nullptr) << "its Sprite went with the picture";
  EXPECT_EQ(viewer->saveable, 0);
  obj_delete(viewer, 1);
  obj_delete(owner, 1);
}

using LensEffect = EffectFixture;

TEST_F(LensEffect, WeightsAndDisplacementsWithoutVariables) {
  g_settings_vars = SettingsVarStore{};
  SceneObject* o = make("l");
  ASSERT_EQ(apply(o, "Lens", 200, 200), 1);
  const LensRecord* r = static_cast<const LensRecord*>(o->effect);
  // With no variables, curvature and distance both default to 1.0.
  EXPECT_EQ(r->curvature, 1.0);
  EXPECT_EQ(r->distance, 1.0);
  struct Case {
    int x, y, ax, ay, w0, w1;
  } cases[] = {{120, 100, -40, 0, 212, 0}, {60, 40, 68, 102, 117, 176}};
  for (const Case& c : cases) {
    // Displacement rows are stride ints apart, with two ints per pixel. Weight rows hold four ints
    // per pixel.
    const int* d = r->displacement + c.y * r->stride + c.x * 2;
    const int* w = r->weights + c.y * 4 * r->width + c.x * 4;
    EXPECT_EQ(d[0], c.ax) << c.x << "," << c.y;
    EXPECT_EQ(d[1], c.ay) << c.x << "," << c.y;
    EXPECT_EQ(w[0], c.w0);
    EXPECT_EQ(w[1], 255 - c.w0);
    EXPECT_EQ(w[2], c.w1);
    EXPECT_EQ(w[3], 255 - c.w1);
  }
  // A first weight of -1 marks a pixel outside the circle.
  EXPECT_EQ(r->weights[0], -1);  // the corner lies outside the circle
  obj_delete(o, 1);
}

TEST_F(LensEffect, SampleMix) {
  // The two results are pinned as they stand, the second with all samples at 0xFFFFFFFF and both
  // weights 0.
  EXPECT_EQ(filter_lens_mix(200, 100, 50, 0, 100, 50), 133u);
  EXPECT_EQ(filter_lens_mix(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0), 0xFDFDFDFDu);
}

TEST_F(LensEffect, RefusalsAndHostileSizesAndVariables) {
  SceneObject* o = make("l");
  // The refused cases are a non-square 200x100, zero and negative sides, and sizes past the limit
  // (1025 and 20000).
  for (auto [w, h] : {std::pair{200, 100}, {0, 0}, {-4, -4}, {20000, 20000}, {1025, 1025}})
    EXPECT_EQ(apply(o, "Lens", w, h), 0) << w << "x" << h;
  // A curvature below 1000 and a distance of 0 make k not finite: it counts as 0.
  g_settings_vars.get_number = [](const char* name, double* v) {
    *v = std::strstr(name, "curvature") ? 500.0 : 0.0;
    return 1;
  };
  // 1024x1024 is still accepted, and drawing and updating with a zero factor must succeed.
  ASSERT_EQ(apply(o, "Lens", 1024, 1024), 1);
  place(o, 0, 0);
  fill(bgra(5, 6, 7, 8));
  EXPECT_EQ(draw(o), 1);
  EXPECT_EQ(effect_lens_update(o), 1);
  ASSERT_EQ(apply(o, "Lens", 1, 1), 1);
  // A 1x1 lens on the screen's last pixel, (1023, 575).
  place(o, 1023, 575);
  draw(o);
  obj_delete(o, 1);
}

TEST_F(LensEffect, InsideTheCircleSamplesAroundTheShiftedPixelOutsideCopies) {
  g_settings_vars = SettingsVarStore{};
  SceneObject* o = make("l");
  ASSERT_EQ(apply(o, "Lens", 200, 200), 1);
  place(o, 300, 200);
  for (int y = 0; y < 576; ++y)
    for (int x = 0; x < 1024; ++x) target.at(x, y) = bgra(x & 255, y & 255, (x + y) & 255, 255);
  const TestTarget before = target;
  ASSERT_EQ(draw(o), 1);
  const LensRecord* r = static_cast<const LensRecord*>(o->effect);
  const Image* s = o->sprite->image;
  for (auto [lx, ly] : {std::pair{120, 100}, {60, 40}, {0, 0}, {100, 100}, {150, 170}}) {
    const int* d = r->displacement + ly * r->stride + lx * 2;
    const int* w = r->weights + ly * 4 * r->width + lx * 4;
    const int X = 300 + lx, Y = 200 + ly;
    uint32_t want;
    // Outside the circle the frame pixel is copied. Inside, the displaced pixel is mixed with its
    // left, upper and upper-left neighbours using weights w0 and w2.
    if (w[0] == -1) {
      want = before.pixels[size_t(Y) * 1024 + X];
    } else {
      const int sx = X + d[0], sy = Y + d[1];
      auto at = [&](int x, int y) { return before.pixels[size_t(y) * 1024 + x]; };
      want = filter_lens_mix(at(sx, sy), at(sx - 1, sy), at(sx, sy - 1), at(sx - 1, sy - 1), w[0],
                             w[2]);
    }
    EXPECT_EQ(image_row(s, ly)[lx], want) << lx << "," << ly;
  }
  obj_delete(o, 1);
}

}  // namespace
