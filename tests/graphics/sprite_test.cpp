#include "graphics/sprite.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "graphics/matrix.h"
#include "span_fixture.h"

namespace {

void expect_corners(const Transform* t, std::initializer_list<std::pair<int, int>> want,
                    const char* what) {
  int i = 0;
  for (auto [x, y] : want) {
    EXPECT_EQ(t->proj_x[i], x) << what << " corner " << i;
    EXPECT_EQ(t->proj_y[i], y) << what << " corner " << i;
    ++i;
  }
}

TEST(SpriteRecord, ConstructorsAndRelease) {
  SpritePtr s(sprite_alloc());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->opacity, 255);
  EXPECT_EQ(s->owns_image, 1);
  EXPECT_EQ(s->blend_mode, BLEND_NORMAL);
  EXPECT_EQ(s->opaque, blend_normal_opaque);
  EXPECT_EQ(s->release, sprite_release);
  EXPECT_EQ(s->clip, &g_full_screen_clip);
  EXPECT_EQ(s->image, nullptr);

  // A shared image outlives its Sprite; a Sprite's own image goes with it.
  TestImage image(8, 4, false);
  Sprite* shared = sprite_share_image(&image.image);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->owns_image, 0);
  EXPECT_EQ(shared->transform->width, 8);
  EXPECT_EQ(sprite_release(&shared), 1);
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(sprite_release(&shared), 0);
  EXPECT_EQ(sprite_share_image(nullptr), nullptr);

  Sprite* own = sprite_from_new_image(10, 5, 0x112233, 255);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->owns_image, 1);
  EXPECT_EQ(own->transform->width, 12);  // images are a multiple of 4 wide
  EXPECT_EQ(sprite_release(&own), 1);
  EXPECT_EQ(sprite_from_new_image(0, 5, 0, 255), nullptr);

  const int quad[4][3] = {{1, 2, 9}, {3, 4, 9}, {5, 6, 9}, {7, 8, 9}};
  SpritePtr q(sprite_from_quad(&image.image, quad, 20, 10));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->transform->tex_u[2], 5);
  EXPECT_EQ(q->transform->tex_v[3], 8);
  EXPECT_EQ(q->transform->width, 20);
}

TEST(SpriteRecord, TriangleCornersFollowTheSharedTextureCoordinates) {
  TestImage image(8, 8, false);
  struct Case {
    int tex[3][2];
    double pos[3][2];
  };
  // width 10, height 6: A = 5, B = 3.
  const Case cases[] = {
      {{{0, 0}, {7, 0}, {0, 7}}, {{-5, 3}, {5, 3}, {-5, -3}}},
      {{{0, 0}, {0, 7}, {7, 7}}, {{5, 3}, {5, -3}, {-5, -3}}},
      {{{0, 0}, {7, 7}, {0, 7}}, {{-5, 3}, {5, -3}, {-5, -3}}},
      {{{0, 0}, {7, 0}, {7, 7}}, {{-5, 3}, {5, 3}, {5, -3}}},
      {{{0, 0}, {3, 5}, {7, 2}}, {{-5, 3}, {5, 3}, {5, -2}}},  // stays as initialised
  };
  for (const Case& c : cases) {
    const int corners[3][3] = {{c.tex[0][0], c.tex[0][1], 0},
                               {c.tex[1][0], c.tex[1][1], 0},
                               {c.tex[2][0], c.tex[2][1], 0}};
    SpritePtr s(sprite_from_corners(&image.image, corners, 10, 6));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transform->corner_count, 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s->transform->corners[i][0], c.pos[i][0]) << i;
      EXPECT_EQ(s->transform->corners[i][1], c.pos[i][1]) << i;
    }
  }
}

TEST(SpriteProjection, UnscaledImageCopiesTexelForTexel) {
  TestImage image(640, 480, false);
  SpritePtr s = make_sprite(image, 100, 50);
  const SpanTable& t = s->transform->span;
  for (int r = 0; r < 576; ++r) {
    if (r < 50 || r > 529) {
      EXPECT_EQ(t.length[r], 0) << r;
      continue;
    }
    EXPECT_EQ(t.edge[r].min_x, 100) << r;
    EXPECT_EQ(t.edge[r].max_x, 740) << r;
    EXPECT_EQ(t.start_u[r], 0) << r;
    EXPECT_EQ(t.du[r], 0x10000) << r;
    EXPECT_EQ(t.dv[r], 0) << r;
    EXPECT_EQ(t.start_v[r], (r - 50) << 16) << r;
  }
  // Anchored at its top-left the quad spans one row more, repeating the last texel row.
  transform_set_anchor("left", "top", s->transform, 640, 480);
  sprite_project(s->transform, nullptr, 576, 100, 50);
  EXPECT_EQ(t.length[530], 640);
  EXPECT_EQ(t.start_v[529], 479 << 16);
  EXPECT_EQ(t.start_v[530], 479 << 16);
  EXPECT_EQ(t.length[531], 0);
  EXPECT_EQ(t.edge[530].min_x, 100);

  // An odd width of 5 covers 4 columns.
  TestImage odd(5, 3, false);
  SpritePtr o = make_sprite(odd, 0, 0);
  EXPECT_EQ(o->transform->span.length[0], 4);
  // Rows left of the screen keep their negative start.
  SpritePtr left = make_sprite(image, -50, 0);
  EXPECT_EQ(left->transform->span.edge[10].min_x, -50);
}

TEST(SpriteProjection, RotationScaleCameraAndDepth) {
  TestImage image(100, 50, false);  // pivot (50, 25); corners (+-50, 25) and (+-50, -24)
  SpritePtr s = make_sprite(image, 200, 200);
  Transform* t = s->transform;
  expect_corners(t, {{200, 200}, {300, 200}, {300, 249}, {200, 249}}, "plain");

  t->scale_x = 2000;
  t->scale_y = 500;
  sprite_project(t, nullptr, 576, 200, 200);
  expect_corners(t, {{150, 213}, {350, 213}, {350, 237}, {150, 237}}, "scaled");

  // 90 degrees about z turns clockwise on the screen: (x, y) becomes (y, -x). cos 90 is not
  // exactly 0 in doubles, so a coordinate that lands just short of an integer truncates.
  t->scale_x = t->scale_y = 1000;
  t->rot_z = 90;
  sprite_project(t, nullptr, 576, 200, 200);
  expect_corners(t, {{274, 175}, {275, 275}, {227, 275}, {226, 175}}, "rotated z");

  // 180 degrees flips both axes: rows start at the right edge and walk backwards.
  t->rot_z = 180;
  sprite_project(t, nullptr, 576, 200, 200);
  const int r = t->proj_y[2] + 5;
  EXPECT_LT(t->span.du[r], 0);
  EXPECT_GE(t->span.start_u[r], 98 << 16);

  // 60 degrees about x tips the top away from the eye (perspective at distance 1000).
  t->rot_z = 0;
  t->rot_x = 60;
  sprite_project(t, nullptr, 576, 0, 0);
  // Corner 0: X = -50, Y = 12.5, Z = 1000 - 21.65; corner 2: X = 50, Y = -12, Z = 1000 + 20.78.
  expect_corners(t, {{50 - 51, 25 - 12}, {50 + 51, 25 - 12}, {50 + 48, 25 + 11}, {50 - 48, 25 + 11}},
                 "rotated x");
  t->rot_x = 0;

  // Under a camera with focal distance 1000: depth 0 is unscaled, depth 500 doubles the
  // distances from the screen centre (512, 288).
  Camera camera{};
  camera.z = 1000;
  t->depth = 0;
  sprite_project(t, &camera, 576, 462, 263);
  expect_corners(t, {{462, 263}, {562, 263}, {562, 312}, {462, 312}}, "camera depth 0");
  t->depth = 500;
  sprite_project(t, &camera, 576, 462, 263);
  expect_corners(t, {{412, 238}, {612, 238}, {612, 336}, {412, 336}}, "camera depth 500");
  // A camera angle is subtracted from the sprite's, on each axis.
  struct AxisCase {
    const char* name;
    int Camera::*camera_angle;
    int Transform::*rot;
    int angle;
  };
  const AxisCase axes[] = {{"camera angle x", &Camera::angle_x, &Transform::rot_x, 30},
                           {"camera angle y", &Camera::angle_y, &Transform::rot_y, 45},
                           {"camera angle z", &Camera::angle_z, &Transform::rot_z, 90}};
  t->depth = 0;
  for (const AxisCase& axis : axes) {
    camera.*axis.camera_angle = axis.angle;
    t->*axis.rot = axis.angle;
    sprite_project(t, &camera, 576, 462, 263);
    expect_corners(t, {{462, 263}, {562, 263}, {562, 312}, {462, 312}}, axis.name);
    camera.*axis.camera_angle = 0;
    t->*axis.rot = 0;
  }

  // A corner at the eye (Z = 0) projects through the x86 conversion result, without traps.
  t->depth = 1000;
  sprite_project(t, &camera, 576, 462, 263);
  EXPECT_EQ(t->proj_x[0], 0);
  t->depth = 1000;
  for (int i = 0; i < 4; ++i) t->corners[i][2] = -1000;
  sprite_project(t, nullptr, 576, 7, 9);
  EXPECT_EQ(t->proj_x[0], 7 + 50);
}

TEST(SpriteProjection, ConversionAndExtremeGeometry) {
  EXPECT_EQ(trunc_to_int(1.9), 1);
  EXPECT_EQ(trunc_to_int(-1.9), -1);
  EXPECT_EQ(trunc_to_int(-2147483648.5), INT_MIN);
  EXPECT_EQ(trunc_to_int(2147483647.9), INT_MAX);
  EXPECT_EQ(trunc_to_int(3e9), INT_MIN);
  EXPECT_EQ(trunc_to_int(NAN), INT_MIN);
  EXPECT_EQ(trunc_to_int(-INFINITY), INT_MIN);

  // Huge scales wrap the 16-bit corners; the edge walk stays defined.
  TestImage image(640, 480, false);
  SpritePtr s = make_sprite(image, 0, 0);
  s->transform->scale_x = 100000;
  s->transform->scale_y = 90000;
  s->transform->rot_z = 33;
  sprite_project(s->transform, nullptr, 576, 0, 0);
  s->transform->rot_z = 0;
  s->transform->scale_x = 1000000;
  sprite_project(s->transform, nullptr, 576, 0, 0);

  // Seen exactly edge-on, the quad draws nothing rather than its previous spans.
  s->transform->scale_x = s->transform->scale_y = 1000;
  sprite_project(s->transform, nullptr, 576, 0, 0);
  ASSERT_GT(s->transform->span.length[100], 0);
  s->transform->rot_x = 90;
  sprite_project(s->transform, nullptr, 576, 0, 0);
  for (int r = 0; r < 576; ++r) ASSERT_EQ(s->transform->span.length[r], 0) << r;

  // A row count above 576 is held to the table.
  s->transform->rot_x = 0;
  sprite_project(s->transform, nullptr, 100000, 0, 200);
  EXPECT_EQ(s->transform->span.length[575], 640);
}

TEST(SpriteProjection, TriangleLeavesItsLowestRowEmpty) {
  TestImage image(8, 8, false);
  const int corners[3][3] = {{0, 0, 0}, {7, 0, 0}, {0, 7, 0}};
  SpritePtr s(sprite_from_corners(&image.image, corners, 8, 8));
  sprite_project(s->transform, nullptr, 576, 100, 100);
  const Transform* t = s->transform;
  const int lowest = t->proj_y[2];
  EXPECT_EQ(lowest, 108);
  EXPECT_EQ(t->span.length[lowest], 0);
  EXPECT_GT(t->span.length[lowest - 1], 0);
  EXPECT_EQ(t->span.length[100], 8);
}

TEST(SpriteAnchor, KeywordsNumbersAndRefusals) {
  Transform t{};
  transform_init(100, 40, &t);
  struct Case {
    const char* h;
    const char* v;
    int result;
    double pivot_x, left, right, pivot_y, top, bottom;
  };
  const Case cases[] = {
      {"left", "top", 1, 0, 0, 100, 0, 0, -40},
      {"leftover", "bottomless", 1, 0, 0, 100, 40, 40, 0},
      {"right", "middle", 1, 100, -100, 0, 20, 20, -20},
      {"center", "10", 1, 50, -50, 50, 10, 10, -30},
      {"30", "41", 1, 30, -30, 70, 10, 10, -30},   // 41 is beyond the height: kept
      {"-5", "top", 1, 30, -30, 70, 0, 0, -40},    // negative: kept
      {"Left", "top", 1, 0, 0, 100, 0, 0, -40},  // not a keyword: the number 0
      {"0123456789abcdef", "middle", 0, 0, 0, 100, 0, 0, -40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transform_set_anchor(c.h, c.v, &t, 100, 40), c.result) << c.h << " " << c.v;
    EXPECT_EQ(t.pivot_x, c.pivot_x) << c.h;
    EXPECT_EQ(t.corners[0][0], c.left) << c.h;
    EXPECT_EQ(t.corners[3][0], c.left) << c.h;
    EXPECT_EQ(t.corners[1][0], c.right) << c.h;
    EXPECT_EQ(t.pivot_y, c.pivot_y) << c.v;
    EXPECT_EQ(t.corners[0][1], c.top) << c.v;
    EXPECT_EQ(t.corners[2][1], c.bottom) << c.v;
  }
  EXPECT_EQ(transform_set_anchor(nullptr, "top", &t, 100, 40), 0);
}

TEST(SpriteMatrix, ProductsQuaternionsAndCubeMatrices) {
  // matrix4_multiply gives b x a.
  const double a[16] = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double b[16] = {1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double out[16];
  matrix4_multiply(a, b, out);
  EXPECT_EQ(out[4], 3);  // row 1 of b x a: (3, 1) x a = (3, 7)
  EXPECT_EQ(out[5], 7);
  EXPECT_EQ(out[1], 2);

  // The rotation of the quaternion product is the first rotation, then the second: 90 degrees
  // about x sends y to z, and z stays under 90 degrees about z.
  Quaternion qx, qz, q;
  quaternion_rotation_axis(&qx, 2, 0, 0, float(M_PI / 2));
  quaternion_rotation_axis(&qz, 0, 0, 1, float(M_PI / 2));
  quaternion_multiply(&q, &qx, &qz);
  float m[16];
  matrixf_rotation_quaternion(m, &q);
  EXPECT_NEAR(m[4], 0, 1e-6);  // (0, 1, 0) x M = row 1
  EXPECT_NEAR(m[5], 0, 1e-6);
  EXPECT_NEAR(m[6], 1, 1e-6);

  Cube cube{};
  cube.fov = 60;
  cube.scale_x = cube.scale_y = cube.scale_z = 1000;
  cube.x = 10;
  cube.y = 20;
  cube.z = 30;
  cube.angle_z = 90;
  cube_update_matrices(&cube);
  EXPECT_EQ(cube.matrices_valid, 1);
  EXPECT_EQ(cube.applied_z, 90);
  // Rotation about z by 90 degrees sends x to y.
  EXPECT_NEAR(cube.rotation[1], 1, 1e-6);
  EXPECT_NEAR(cube.rotation[4], -1, 1e-6);
  // world = rotation x translation x scale: the translation is rotated too.
  EXPECT_NEAR(cube.world[12], 10, 1e-4);
  EXPECT_NEAR(cube.world[13], 20, 1e-4);
  float check[16];
  matrixf_multiply(check, cube.world, cube.inverse_world);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(check[i], i % 5 == 0 ? 1 : 0, 1e-5) << i;
  EXPECT_NEAR(cube.projection[5], 1.7320508f, 1e-5);
  EXPECT_NEAR(cube.projection[0], 1.7320508f / 1.7777778f, 1e-5);
  EXPECT_NEAR(cube.projection[10], 2000.0f / (0.1f - 2000.0f), 1e-6);
  EXPECT_EQ(cube.projection[11], -1.0f);
  EXPECT_NEAR(cube.projection[14], 0.1f * 2000.0f / (0.1f - 2000.0f), 1e-6);
  const float singular[16] = {};
  EXPECT_EQ(matrixf_inverse(check, singular), 0);
}

}  // namespace

namespace {

// A table rebuilt after projections that moved, turned, left the screen or stood edge-on,
// with the row count changing now and then, holds what a first build of the same corners
// gives.
TEST(SpanTableBuild, RebuildsMatchAFirstBuild) {
  TestImage image(40, 30, false);
  SpritePtr sprite = make_sprite(image, 0, 0);
  Transform* t = sprite->transform;
  uint32_t seed = 99;
  auto pick = [&](int lo, int hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + int((seed >> 8) % uint32_t(hi - lo + 1));
  };
  const int row_counts[] = {576, 576, 576, 300, 576, 0, 576};
  for (int i = 0; i < 600; ++i) {
    const int rows = row_counts[pick(0, 6)];
    t->scale_x = pick(100, 3000);
    t->scale_y = pick(100, 3000);
    t->rot_x = pick(0, 3) == 0 ? 90 : pick(-60, 60);
    t->rot_y = pick(-60, 60);
    t->rot_z = pick(-180, 180);
    sprite_project(t, nullptr, rows, pick(-200, 1100), pick(-300, 900));
    auto first = std::make_unique<Transform>(*t);
    first->span.built_rows = 0;
    span_table_build(first.get(), rows);
    const SpanTable &a = t->span, &b = first->span;
    for (int r = 0; r < SPAN_ROWS; ++r) {
      if (r < rows) {
        ASSERT_EQ(a.edge[r].min_x, b.edge[r].min_x) << i << " row " << r;
        ASSERT_EQ(a.edge[r].max_x, b.edge[r].max_x) << i << " row " << r;
        ASSERT_EQ(a.edge[r].u_min, b.edge[r].u_min) << i << " row " << r;
        ASSERT_EQ(a.edge[r].v_max, b.edge[r].v_max) << i << " row " << r;
      }
      ASSERT_EQ(a.length[r], b.length[r]) << i << " row " << r;
      ASSERT_EQ(a.start_u[r], b.start_u[r]) << i << " row " << r;
      ASSERT_EQ(a.start_v[r], b.start_v[r]) << i << " row " << r;
      ASSERT_EQ(a.du[r], b.du[r]) << i << " row " << r;
      ASSERT_EQ(a.dv[r], b.dv[r]) << i << " row " << r;
    }
  }
}

}  // namespace

TEST(SpriteProjection, ASharedMatrixProjectsAsTheSpriteItself) {
  // Every field of the Transform, span table included, as sprite_project leaves it.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    auto a = std::make_unique<Transform>(), b = std::make_unique<Transform>();
    std::memset(a.get(), 0, sizeof(Transform));
    transform_init(1 + int(rng() % 300), 1 + int(rng() % 300), a.get());
    a->scale_x = int(rng() % 5000);
    a->scale_y = int(rng() % 5000);
    a->scale_z = int(rng() % 5000);
    a->rot_x = int(rng() % 720) - 360;
    a->rot_y = int(rng() % 720) - 360;
    a->rot_z = int(rng() % 720) - 360;
    std::memcpy(b.get(), a.get(), sizeof(Transform));
    const int x = int(rng() % 1400) - 200, y = int(rng() % 800) - 100;
    sprite_project(a.get(), nullptr, 576, x, y);
    double m[16];
    sprite_matrix(b.get(), m);
    sprite_project_by(b.get(), m, 576, x, y);
    ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof(Transform)), 0) << i;
  }
}

TEST(SpanTableBuild, TextureStepsAreTheIntegerQuotients) {
  // Wide texture walks over short and long rows, both ways: each row's steps are its
  // texture span over its length as 64-bit integer division gives them (the u step may be
  // snapped to one texel a pixel).
  std::mt19937 rng(17);
  for (int i = 0; i < 300; ++i) {
    auto held = std::make_unique<Transform>();
    Transform& t = *held;
    transform_init(1 + int(rng() % 2000), 1 + int(rng() % 2000), &t);
    for (int c = 0; c < 4; ++c) {
      t.tex_u[c] = int16_t(rng() % 65536);
      t.tex_v[c] = int16_t(rng() % 65536);
      t.proj_x[c] = int16_t(int(rng() % 3000) - 1000);
      t.proj_y[c] = int16_t(int(rng() % 700) - 60);
    }
    if (i % 3 == 0) t.proj_x[1] = int16_t(t.proj_x[0] + 1 + int(rng() % 3));  // short rows
    span_table_build(&t, 576);
    for (int r = 0; r < 576; ++r) {
      const SpanExtent& e = t.span.edge[r];
      if (e.max_x <= e.min_x) continue;
      const int64_t length = e.max_x - e.min_x;
      const int32_t du = int32_t(uint32_t((int64_t(e.u_max) - e.u_min) / length));
      const int32_t dv = int32_t(uint32_t((int64_t(e.v_max) - e.v_min) / length));
      ASSERT_EQ(t.span.dv[r], dv) << i << " row " << r;
      if (t.span.du[r] != du) {
        ASSERT_EQ(t.span.du[r], 0x10000) << i << " row " << r;
      }
    }
  }
}
