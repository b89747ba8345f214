// The software rasteriser: strip winding and culling, bilinear sampling at texel centres,
// perspective-correct texture walk, clipping at the near plane, and the AVX2 filler held to
// the plain one byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "graphics/image.h"
#include "graphics/matrix.h"
#include "graphics/raster.h"
#include "graphics/sprite.h"

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct Images {
  Image* target = image_create(1024, 576, 0, 0);
  Image* texture = nullptr;
  ~Images() {
    image_release(&target);
    image_release(&texture);
  }
  uint32_t at(int x, int y) const { return image_row(target, y)[x]; }
};

// A quad over the whole target in clip space (w = 1) as a strip: top left, bottom left,
// top right, bottom right, texture corners to match.
const RasterVertex kScreenQuad[4] = {
    {-1, 1, 0.5f, 0, 0}, {-1, -1, 0.5f, 0, 1}, {1, 1, 0.5f, 1, 0}, {1, -1, 0.5f, 1, 1}};

TEST(RasterTest, StripsKeepTheWindingOfTheirFirstTriangleForCulling) {
  Images im;
  im.texture = image_create(2, 2, 0x808080, 255);
  // The same quad mirrored: every triangle turns the other way.
  RasterVertex reversed[4];
  for (int i = 0; i < 4; i++) std::memcpy(reversed[i], kScreenQuad[i ^ 1], sizeof(RasterVertex));
  struct Case {
    const RasterVertex* strip;
    int cull, drawn;
  } cases[] = {
      {kScreenQuad, RASTER_CULL_NONE, 2}, {kScreenQuad, RASTER_CULL_CW, 2},
      {kScreenQuad, RASTER_CULL_CCW, 0},  {reversed, RASTER_CULL_CW, 0},
      {reversed, RASTER_CULL_CCW, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cull << " " << (c.strip == reversed));
    raster_clear(im.target, 0xFF000000u);
    EXPECT_EQ(raster_strip(im.target, im.texture, kIdentity, c.strip, 4, c.cull, nullptr), c.drawn);
    // Both triangles together cover every pixel once drawn, and none when culled.
    bool all = true, none = true;
    for (int y = 0; y < 576; y++)
      for (int x = 0; x < 1024; x++) {
        const bool set = im.at(x, y) == 0xFF808080u;
        all = all && set;
        none = none && !set;
      }
    EXPECT_EQ(all, c.drawn == 2);
    EXPECT_EQ(none, c.drawn == 0);
  }
}

TEST(RasterTest, BilinearSamplesAtTexelCentresAndClampsAtTheEdges) {
  Images im;
  im.texture = image_create(2, 2, 0, 255);
  im.texture->width = im.texture->nominal_width = 2;  // allocated 4 wide: rows spaced apart
  // Blue channel only: texels 0, 200 on the top row and 100, 50 below.
  image_row(im.texture, 0)[0] = 0xFF000000u;
  image_row(im.texture, 0)[1] = 0xFF0000C8u;
  image_row(im.texture, 1)[0] = 0xFF000064u;
  image_row(im.texture, 1)[1] = 0xFF000032u;
  raster_strip(im.target, im.texture, kIdentity, kScreenQuad, 4, RASTER_CULL_NONE, nullptr);
  // Pixel x maps to texel position x / 512 - 0.5, pixel y to y / 288 - 0.5.
  struct Case {
    int x, y;
    uint32_t blue;
  } cases[] = {
      {256, 144, 0},    // the centre of texel (0, 0)
      {768, 144, 200},  // texel (1, 0)
      {0, 0, 0},        // before the first centre: clamped
      {1023, 575, 50},  // past the last: clamped
      {512, 144, 100},  // halfway along the top row: (0 + 200) / 2
      {512, 288, 87},   // the middle: top 100, bottom 75, (100 + 75) / 2 floored
      {256, 288, 50},   // halfway down the first column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(im.at(c.x, c.y), 0xFF000000u | c.blue);
  }
}

// A floor receding from the eye with texture u along the depth: each pixel shows the texel
// where its ray meets the floor (an affine walk would be far off at these depths).
TEST(RasterTest, TexturesFollowPerspective) {
  Images im;
  im.texture = image_create(256, 4, 0, 255);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 256; x++) image_row(im.texture, y)[x] = 0xFF000000u | uint32_t(x);
  float projection[16];
  matrixf_perspective_fov_rh(projection, 1.0471976f, 1.7777778f, 0.1f, 2000.0f);
  // The floor y = -100 from z = -200 to z = -1800, u from 0 to 1 along it.
  const RasterVertex floor[4] = {{-300, -100, -200, 0, 0},
                                 {300, -100, -200, 0, 1},
                                 {-300, -100, -1800, 1, 0},
                                 {300, -100, -1800, 1, 1}};
  ASSERT_EQ(raster_strip(im.target, im.texture, projection, floor, 4, RASTER_CULL_NONE, nullptr), 2);
  for (double u : {0.25, 0.5, 0.75}) {
    SCOPED_TRACE(u);
    const double z = -200 - 1600 * u;
    double c[4];
    const double p[3] = {0, -100, z};
    for (int j = 0; j < 4; j++)
      c[j] = p[0] * projection[j] + p[1] * projection[4 + j] + p[2] * projection[8 + j] +
             projection[12 + j];
    const int x = int(std::lround((c[0] / c[3] + 1) * 512));
    const int y = int(std::lround((1 - c[1] / c[3]) * 288));
    const int blue = int(im.at(x, y) & 0xFF);
    // The texture position at that pixel's centre: where its ray meets the floor.
    const double ndc_y = 1 - y / 288.0;
    const double hit_z = 100 * projection[5] / ndc_y;
    const double hit_u = (-200 - hit_z) / 1600;
    EXPECT_NEAR(blue, hit_u * 256 - 0.5, 1.0);
  }
}

// The six faces of a cube object around the eye: every face crosses or lies behind the
// near plane in some view.
struct CubeScene {
  Cube cube{};
  Image* faces[6] = {};
  CubeScene(uint32_t seed, int size) {
    std::mt19937 rng(seed);
    const float h = 0.5f / float(size);
    const float uv[4][2] = {{h, h}, {h, 1 - h}, {1 - h, h}, {1 - h, 1 - h}};
    for (int f = 0; f < 6; f++) {
      faces[f] = image_create(size, size, 0, 255);
      for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) image_row(faces[f], y)[x] = rng();
      for (int v = 0; v < 4; v++) {
        std::memcpy(cube.vertices[f * 4 + v], CUBE_FACES[f][v], sizeof(CUBE_FACES[f][v]));
        cube.vertices[f * 4 + v][3] = uv[v][0];
        cube.vertices[f * 4 + v][4] = uv[v][1];
      }
    }
    cube.fov = 60;
    cube.scale_x = cube.scale_y = cube.scale_z = 1000;
  }
  ~CubeScene() {
    for (Image*& f : faces) image_release(&f);
  }
  // Cleared first, or (with `covered`) cleared afterwards outside what the faces covered.
  void render(Image* target, bool covered = false) {
    float m[16];
    matrixf_multiply(m, cube.world, cube.projection);
    RasterCover cover[576];
    raster_cover_reset(cover, 576);
    raster_clear(target, covered ? 0x12345678u : 0xFF000000u);
    for (int f = 0; f < 6; f++)
      raster_strip(target, faces[f], m, &cube.vertices[f * 4], 4, RASTER_CULL_CW,
                   covered ? cover : nullptr);
    if (covered) raster_clear_uncovered(target, cover, 0xFF000000u);
  }
};

// Also: the faces of a box within the far plane leave no pixel between them, so clearing
// only what they did not cover gives the picture of a clear before drawing.
TEST(RasterTest, TheAvx2FillerGivesThePlainFillersBytes) {
  const int previous = raster_select_avx2(1);
  if (!previous && !raster_select_avx2(1)) GTEST_SKIP() << "no AVX2";
  Image* plain = image_create(1024, 576, 0, 0);
  Image* wide = image_create(1024, 576, 0, 0);
  struct View {
    int size;
    double ax, ay, az;
    int x, y, z, scale;
  } views[] = {
      {16, 0, 0, 0, 0, 0, 0, 1000},       {37, 20, 35, 0, 0, 0, 0, 1000},
      {64, -80, 10, 45, 0, 0, 0, 1000},   {5, 33, 200, 7, 100, -50, -1400, 1000},
      {2, 10, 20, 30, 0, 0, -900, 400},   {37, 0, 0, 0, 0, 0, 480, 1000},
      {8, 15, -25, 5, 0, 0, 0, 1000},  // the smallest texture read through whole rows
  };
  for (const View& v : views) {
    SCOPED_TRACE(testing::Message() << v.size << " " << v.ax << " " << v.ay << " " << v.z);
    CubeScene scene(uint32_t(v.size * 7 + v.z), v.size);
    scene.cube.angle_x = v.ax;
    scene.cube.angle_y = v.ay;
    scene.cube.angle_z = v.az;
    scene.cube.x = v.x;
    scene.cube.y = v.y;
    scene.cube.z = v.z;
    scene.cube.scale_x = scene.cube.scale_y = scene.cube.scale_z = v.scale;
    cube_update_matrices(&scene.cube);
    raster_select_avx2(0);
    scene.render(plain);
    raster_select_avx2(1);
    float m[16];
    matrixf_multiply(m, scene.cube.world, scene.cube.projection);
    const bool within = raster_within_far(m, scene.cube.vertices, 24);
    EXPECT_EQ(within, v.z != -1400);  // that box reaches past the far plane
    for (bool covered : {false, true}) {
      if (covered && !within) continue;
      scene.render(wide, covered);
      int differing = 0;
      for (int y = 0; y < 576; y++)
        differing += std::memcmp(plain->rows[y], wide->rows[y], 4096) != 0;
      EXPECT_EQ(differing, 0) << (covered ? "cleared around the faces" : "cleared first");
    }
  }
  raster_select_avx2(previous);
  image_release(&plain);
  image_release(&wide);
}

}  // namespace
