#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kUnset = -32768;

bool operator==(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::vector<Point3> unset_points(size_t count) {
  return std::vector<Point3>(count, Point3{kUnset, kUnset, kUnset});
}

TEST(Geometry, FixedMul16) {
  struct Case {
    int32_t a, b, product;
  };
  const Case cases[] = {
      {1 << 16, 1 << 16, 1 << 16},
      {-(1 << 16), 3 << 15, -(3 << 15)},
      {3 << 15, 3 << 15, 9 << 14},
      // The shift floors: -1/65536 becomes -1.
      {-1, 1, -1},
      // Only the low 32 bits of the shifted product are kept.
      {0x7FFF0000, 2 << 16, int32_t(0xFFFE0000u)},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_mul16(c.a, c.b), c.product) << c.a << " " << c.b;
}

TEST(Geometry, RandomNextSeedsWithTimePlusValue) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t before = clock_unix_seconds();
    const int value = random_next(12345);
    if (clock_unix_seconds() != before) continue;  // crossed a second: try again
    // The first draw of the Windows generator for that seed.
    const uint32_t state = uint32_t(before + 12345) * 214013u + 2531011u;
    EXPECT_EQ(value, int((state >> 16) & 0x7FFF));
    return;
  }
  FAIL() << "the clock kept changing seconds";
}

TEST(Geometry, Line3dWalk) {
  struct Case {
    int x0, y0, z0, x1, y1, z1;
    std::vector<Point3> points;
  };
  const Case cases[] = {
      {0, 0, 0, 3, 1, 0, {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}}},
      {3, 1, 0, 0, 0, 0, {{3, 1, 0}, {2, 1, 0}, {1, 0, 0}}},
      // z drives, both other axes step.
      {0, 0, 0, 1, 2, 4, {{0, 0, 0}, {0, 1, 1}, {1, 1, 2}, {1, 2, 3}}},
      // y and z tie: y drives.
      {0, 0, 0, 1, 3, 3, {{0, 0, 0}, {0, 1, 1}, {1, 2, 2}}},
      {5, -2, 7, 5, -5, 7, {{5, -2, 7}, {5, -3, 7}, {5, -4, 7}}},
      {4, 4, 4, 4, 4, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << "," << c.z0 << " -> " << c.x1 << ","
                                    << c.y1 << "," << c.z1);
    std::vector<Point3> out = unset_points(c.points.size() + 2);
    const int n = line3d_walk(out.data(), int(out.size()), c.x0, c.y0, c.z0, c.x1, c.y1, c.z1);
    ASSERT_EQ(n, int(c.points.size()));
    for (size_t i = 0; i < c.points.size(); ++i) EXPECT_TRUE(out[i] == c.points[i]) << i;
    EXPECT_EQ(out[c.points.size()].x, kUnset);
    // Without an array the walk only counts.
    EXPECT_EQ(line3d_walk(nullptr, 0, c.x0, c.y0, c.z0, c.x1, c.y1, c.z1), n);
  }

  // The walk stops at the capacity of its output.
  std::vector<Point3> out = unset_points(3);
  EXPECT_EQ(line3d_walk(out.data(), 2, 0, 0, 0, 100, 0, 0), 2);
  EXPECT_TRUE(out[1] == (Point3{1, 0, 0}));
  EXPECT_EQ(out[2].x, kUnset);
  EXPECT_EQ(line3d_walk(out.data(), 0, 0, 0, 0, 100, 0, 0), 0);

  // Extreme ends do not overflow.
  EXPECT_EQ(line3d_walk(nullptr, 0, INT_MIN, 0, 0, INT_MAX, 0, 0), INT_MAX);
  EXPECT_EQ(line3d_walk(out.data(), 3, INT_MAX, 0, 0, INT_MIN, 0, 0), 3);
  EXPECT_TRUE(out[2] == (Point3{INT_MAX - 2, 0, 0}));
}

TEST(Geometry, BezierSample) {
  // x = 64 t^3, y = -30 s t: quarter steps are exact in binary, and y truncates toward zero.
  std::vector<Point3> out = unset_points(6);
  EXPECT_EQ(bezier_sample(out.data(), 6, 0, 0, 0, -10, 0, -10, 64, 0, 4), 4);
  const Point3 expected[] = {{0, 0, kUnset}, {1, -5, kUnset}, {8, -7, kUnset}, {27, -5, kUnset}};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(out[i] == expected[i]) << i;
  EXPECT_EQ(out[4].x, kUnset);

  // Capacity bounds the output; no points for n <= 0.
  out = unset_points(3);
  EXPECT_EQ(bezier_sample(out.data(), 2, 0, 0, 0, -10, 0, -10, 64, 0, 4), 2);
  EXPECT_TRUE(out[1] == expected[1]);
  EXPECT_EQ(out[2].x, kUnset);
  EXPECT_EQ(bezier_sample(out.data(), 3, 0, 0, 1, 1, 2, 2, 3, 3, 0), 0);
  EXPECT_EQ(bezier_sample(out.data(), 3, 0, 0, 1, 1, 2, 2, 3, 3, -1), 0);
  EXPECT_EQ(out[2].x, kUnset);
}

TEST(Geometry, CirclePointsOfDiameterFive) {
  // r = 2, centre (511, 2); one octant is (i, n) = (0, 2), (1, 2).
  const Point3 expected[16] = {
      {509, 2, kUnset}, {509, 3, kUnset},  // leftmost, downwards
      {511, 4, kUnset}, {510, 4, kUnset},  // bottom, leftwards
      {511, 4, kUnset}, {512, 4, kUnset},  // bottom, rightwards
      {513, 2, kUnset}, {513, 3, kUnset},  // rightmost, downwards
      {513, 2, kUnset}, {513, 1, kUnset},  // rightmost, upwards
      {511, 0, kUnset}, {512, 0, kUnset},  // top, rightwards
      {511, 0, kUnset}, {510, 0, kUnset},  // top, leftwards
      {509, 2, kUnset}, {509, 1, kUnset},  // leftmost, upwards
  };
  std::vector<Point3> out = unset_points(20);
  ASSERT_EQ(circle_points(5, out.data(), 20), 16);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(out[i] == expected[i]) << i;
  EXPECT_EQ(out[16].x, kUnset);

  out = unset_points(20);
  EXPECT_EQ(circle_points(5, out.data(), 5), 5);
  EXPECT_TRUE(out[4] == expected[4]);
  EXPECT_EQ(out[5].x, kUnset);
  EXPECT_EQ(circle_points(-3, out.data(), 20), 0);

  // Diameter 7: the octant reaches the 45-degree point (2, 2), which ends both runs that meet.
  out = unset_points(30);
  ASSERT_EQ(circle_points(7, out.data(), 30), 24);
  const Point3 first_runs[6] = {{508, 3, kUnset}, {508, 4, kUnset}, {509, 5, kUnset},
                                {511, 6, kUnset}, {510, 6, kUnset}, {509, 5, kUnset}};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(out[i] == first_runs[i]) << i;
}

TEST(Geometry, CirclePointsStayOnTheOutlineForLargeDiameters) {
  struct Case {
    int diameter, cx, cy, r;
  };
  // Below 1024 the circle is centred in the field; above, the radius stays 511 and it moves down.
  const Case cases[] = {{576, 511, 287, 287}, {1024, 511, 511, 511}, {1200, 511, 599, 511}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diameter);
    std::vector<Point3> out = unset_points(4000);
    const int n = circle_points(c.diameter, out.data(), 4000);
    ASSERT_GT(n, 0);
    ASSERT_EQ(n % 8, 0);
    EXPECT_TRUE(out[0] == (Point3{c.cx - c.r, c.cy, kUnset}));
    EXPECT_TRUE(out[n / 8] == (Point3{c.cx, c.cy + c.r, kUnset}));
    EXPECT_TRUE(out[5 * n / 8] == (Point3{c.cx, c.cy - c.r, kUnset}));
    for (int i = 0; i < n; ++i) {
      const int64_t dx = out[i].x - c.cx;
      const int64_t dy = out[i].y - c.cy;
      const int64_t d2 = dx * dx + dy * dy;
      ASSERT_LE(d2, int64_t(c.r + 1) * (c.r + 1)) << i;
      ASSERT_GE(d2, int64_t(c.r - 1) * (c.r - 1)) << i;
    }
  }
}

TEST(Geometry, BoxBlurInPlace) {
  // Blue and alpha start as one bright pixel in the top-left corner, green as one in the
  // bottom-right corner, red is even everywhere. Neighbours above and to the left are
  // already blurred when a pixel is computed.
  constexpr int kSize = 5;
  uint32_t pixels[kSize * kSize];
  for (uint32_t& p : pixels) p = 0x00400000;
  pixels[0] |= 0x90000090;
  pixels[kSize * kSize - 1] |= 0x0000FF00;
  ASSERT_EQ(box_blur3x3(pixels, kSize, kSize), 1);

  const uint32_t blue[kSize][kSize] = {
      {36, 6, 1, 0, 0}, {7, 5, 1, 0, 0}, {2, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  const uint32_t green[kSize][kSize] = {
      {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 28, 47}, {0, 0, 4, 55, 96}};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const uint32_t p = pixels[y * kSize + x];
      EXPECT_EQ(p & 0xFF, blue[y][x]) << x << "," << y;
      EXPECT_EQ((p >> 8) & 0xFF, green[y][x]) << x << "," << y;
      EXPECT_EQ((p >> 16) & 0xFF, 0x40u) << x << "," << y;
      EXPECT_EQ(p >> 24, blue[y][x]) << x << "," << y;
    }
  }
}

TEST(Geometry, BoxBlurRefusesSmallImages) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{4, 10}, {10, 4}, {0, 0}, {-5, 10}};
  for (const Case& c : cases) {
    std::vector<uint32_t> pixels(100);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint32_t(i * 0x01010101u);
    const std::vector<uint32_t> before = pixels;
    EXPECT_EQ(box_blur3x3(pixels.data(), c.width, c.height), 0) << c.width << "x" << c.height;
    EXPECT_EQ(pixels, before);
  }
  EXPECT_EQ(box_blur3x3(nullptr, 10, 10), 0);
}

}  // namespace
