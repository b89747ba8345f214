/*
 * Checks the stencil compositor and the glyph blitter on 1024x576 buffers of four-byte pixels.
 * render_stencil_composite is driven through DrawProxy values that make_proxy builds over a
 * caller's TestTarget, with the sprite owned by the fixture; a second proxy, when given, supplies
 * the parent pixels the sprite is combined with. Glyph tests read their results from frame_, the
 * target frame_in_place_ is built over. The dirty rectangle is reset to the whole screen before
 * each test because one test narrows it.
 */
#include "graphics/stencil.h"

#include <gtest/gtest.h>

#include <vector>

#include "graphics/display.h"
#include "span_fixture.h"

namespace {

class StencilTest : public ::testing::Test {
 protected:
  void SetUp() override { g_dirty_rect = DirtyRect{0, 0, 1024, 576, 0}; }
  // A proxy over its own buffer whose Sprite is `image` placed at (x, y).
  DrawProxy make_proxy(TestTarget& buffer, TestImage& image, int x, int y, int mode) {
    // The proxy keeps only the raw pointer from get(), so sprites_ holds the owner until the test
    // ends.
    sprites_.push_back(make_sprite(image, x, y));
    DrawProxy p{};
    // 1024 × 576 pixels × 4 bytes, the whole buffer.
    p.byte_size = 1024 * 576 * 4;
    p.redraw = 1;
    p.mode = mode;
    p.pixels = buffer.bytes();
    p.rows = buffer.rows.data();
    p.sprite = sprites_.back().get();
    return p;
  }
  TestTarget frame_;
  TestFrame frame_in_place_{frame_};
  std::vector<SpritePtr> sprites_;
};

TEST_F(StencilTest, WithoutParentTheTexelsOnBlack) {
  TestImage image(4, 2, true);
  image.fill(0x80402010);
  TestTarget buffer;
  std::fill(buffer.pixels.begin(), buffer.pixels.end(), 0xDEADBEEF);
  DrawProxy proxy = make_proxy(buffer, image, 10, 20, 0);
  // With redraw cleared the call still returns 1 but must leave the buffer and frame_touched
  // alone.
  proxy.redraw = 0;
  EXPECT_EQ(render_stencil_composite(&proxy, nullptr), 1);
  EXPECT_EQ(buffer.at(0, 0), 0xDEADBEEFu);  // nothing to redraw
  EXPECT_EQ(g_display.frame_touched, 0);
  proxy.redraw = 1;
  EXPECT_EQ(render_stencil_composite(&proxy, nullptr), 1);
  // A draw clears redraw, so the proxy is not drawn again until marked.
  EXPECT_EQ(proxy.redraw, 0);
  EXPECT_EQ(g_display.frame_touched, 1);
  // The 4x2 image covers columns 10..13 and rows 20..21; (14, 21) just past it and (0, 0) far from
  // it come out 0, as no parent was given.
  EXPECT_EQ(buffer.at(10, 20), 0x80402010u);
  EXPECT_EQ(buffer.at(13, 21), 0x80402010u);
  EXPECT_EQ(buffer.at(14, 21), 0u);
  EXPECT_EQ(buffer.at(0, 0), 0u);
}

TEST_F(StencilTest, ParentBlendsOrMultipliesByPairs) {
  struct Case {
    int mode;
    uint32_t parent[3];  // a pair and a lone last pixel
    uint32_t texel;
    uint32_t expected[3];
  };
  const uint32_t grey = bgra(128, 128, 128, 255), white = 0xFFFFFFFF;
  // Worked numbers: in mode 0, grey 128 moved toward texel 0 by 128/256 gives 64, and the lone
  // alpha 200 moved toward 0 by 200/256 gives 43.75, kept as 43; in mode 1 a lone white times 200
  // is 255 × 200 / 256 = 199.2, kept as 199, and grey gives 128 × 200 / 256 = 100.
  const Case cases[] = {
      // Mode 0: each channel moves toward the texel by the parent's own value.
      {0, {grey, grey, grey}, bgra(0, 0, 0, 255), {bgra(64, 64, 64, 255), bgra(64, 64, 64, 255),
                                                   bgra(64, 64, 64, 255)}},
      // Black pairs stay; a lone black pixel takes the formula (alpha included).
      {0, {bgra(0, 0, 0, 200), bgra(0, 0, 0, 9), bgra(0, 0, 0, 200)}, bgra(50, 50, 50, 0),
       {bgra(0, 0, 0, 200), bgra(0, 0, 0, 9), bgra(0, 0, 0, 43)}},
      // Other modes multiply; a white pair shows the texels, white beside grey multiplies.
      {1, {white, white, white}, bgra(200, 200, 200, 100),
       {bgra(200, 200, 200, 100), bgra(200, 200, 200, 100), bgra(199, 199, 199, 99)}},
      {1, {white, grey, grey}, bgra(200, 200, 200, 255),
       {bgra(199, 199, 199, 254), bgra(100, 100, 100, 254), bgra(100, 100, 100, 254)}},
  };
  for (const Case& c : cases) {
    TestImage image(3, 1, true);
    image.fill(c.texel);
    TestTarget parent_buffer, buffer;
    for (int i = 0; i < 3; ++i) parent_buffer.at(100 + i, 50) = c.parent[i];
    DrawProxy parent{};
    parent.byte_size = 1024 * 576 * 4;
    parent.pixels = parent_buffer.bytes();
    DrawProxy proxy = make_proxy(buffer, image, 0, 0, c.mode);
    // The anchor and projection put the 3x1 sprite on (100..102, 50), where parent_buffer holds
    // the case's pixels.
    transform_set_anchor("left", "top", proxy.sprite->transform, 3, 1);
    sprite_project(proxy.sprite->transform, nullptr, 576, 100, 50);
    render_stencil_composite(&proxy, &parent);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(buffer.at(100 + i, 50), c.expected[i]) << "mode " << c.mode << " pixel " << i
                                                       << std::hex << " got " << buffer.at(100 + i, 50);
    }
    // The column just past the sprite stays 0.
    EXPECT_EQ(buffer.at(103, 50), 0u);
  }
}

TEST_F(StencilTest, ClipIsHeldToTheScreen) {
  TestImage image(64, 64, false);
  image.fill(0xFF123456);
  TestTarget buffer;
  DrawProxy proxy = make_proxy(buffer, image, 1000, 560, 0);
  // The sprite at (1000, 560) runs 40 columns and 48 rows off screen and the clip reaches past
  // every edge, so only (1000..1023, 560..575) may be written.
  const ClipRect clip = {-400, -100, 100000, 100000};
  proxy.sprite->clip = &clip;
  render_stencil_composite(&proxy, nullptr);
  EXPECT_EQ(buffer.at(1023, 575), 0xFF123456u);
  EXPECT_EQ(buffer.at(999, 575), 0u);
}

// A glyph of coverage bytes, rows padded to 4.
struct Glyph {
  std::vector<uint8_t> coverage;
  GlyphBlit blit{};
  // Rows round up to a multiple of 4 bytes, so a 2-wide glyph takes 4 bytes a row; the padding
  // bytes hold value too.
  Glyph(int w, int h, uint8_t value) : coverage(size_t((w + 3) & ~3) * h, value) {
    blit.width = w;
    blit.height = h;
    blit.coverage = coverage.data();
    blit.inline_colour = 0xFFFFFF;
    blit.outline_colour = 0x000080;  // blue 0x80 (0xRRGGBB)
  }
};

TEST_F(StencilTest, GlyphBlendsColourAndKeepsAlpha) {
  Glyph g(2, 1, 255);
  // Coverage 255 gives 255 × 255 / 256 = 254 of white and coverage 3 gives 2, while the frame's
  // alpha 77 is kept.
  g.coverage[1] = 3;
  std::fill(frame_.pixels.begin(), frame_.pixels.end(), bgra(0, 0, 0, 77));
  g.blit.ascent = 10;
  g.blit.origin_y = 4;
  render_blit_glyph(100, &g.blit, 200);  // top-left at (100, 206)
  EXPECT_EQ(frame_.at(100, 206), bgra(254, 254, 254, 77));
  EXPECT_EQ(frame_.at(101, 206), bgra(2, 2, 2, 77));
  // Column 102 is padding holding 255, yet stays black: only width columns are drawn.
  EXPECT_EQ(frame_.at(102, 206), bgra(0, 0, 0, 77));
  EXPECT_EQ(g_display.frame_touched, 1);
}

TEST_F(StencilTest, GlyphShadowCopiesByStyle) {
  struct Case {
    int style;
    std::vector<std::pair<int, int>> offsets;
  };
  // Each style lists exactly the neighbours two pixels away that get a shadow copy in the outline
  // colour.
  const Case cases[] = {
      {0x1010, {{0, -2}, {2, -2}, {2, 0}}},
      {0x1111, {{0, -2}, {2, -2}, {-2, -2}, {2, 0}, {-2, 0}, {0, 2}, {2, 2}, {-2, 2}}},
      {0x101, {{-2, 0}, {0, 2}, {-2, 2}}},
  };
  for (const Case& c : cases) {
    std::fill(frame_.pixels.begin(), frame_.pixels.end(), 0);
    Glyph g(1, 1, 255);
    g.blit.style = c.style;
    render_blit_glyph(500, &g.blit, 300);
    int marked = 0;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const bool want = std::find(c.offsets.begin(), c.offsets.end(), std::make_pair(dx, dy)) !=
                          c.offsets.end();
        // Outline blue 0x80 at full coverage gives 128 × 255 / 256 = 127; every unlisted cell of
        // the 5x5 square must stay 0.
        EXPECT_EQ(frame_.at(500 + dx, 300 + dy), want ? bgra(127, 0, 0, 0) : 0u)
            << "style " << std::hex << c.style << std::dec << " offset " << dx << "," << dy;
        marked += want;
      }
    }
    // Matching the count also proves each listed offset lies inside the square and none repeats.
    EXPECT_EQ(marked, int(c.offsets.size()));
    EXPECT_EQ(frame_.at(500, 300), bgra(254, 254, 254, 0));
  }
}

TEST_F(StencilTest, GlyphEdgesAndRefusals) {
  std::fill(frame_.pixels.begin(), frame_.pixels.end(), 0);
  // Reaching column 1024 or row 576 refuses the whole glyph.
  Glyph g(4, 4, 255);
  // 1020 + 4 = 1024 and 572 + 4 = 576, so both calls are refused although their pixels would lie
  // on screen.
  render_blit_glyph(1020, &g.blit, 0);
  render_blit_glyph(0, &g.blit, 572);
  EXPECT_EQ(frame_.at(1023, 0), 0u);
  EXPECT_EQ(frame_.at(0, 575), 0u);
  render_blit_glyph(1019, &g.blit, 571);
  // 1019 + 4 and 571 + 4 stay inside, and (1022, 574) is the glyph's last pixel.
  EXPECT_EQ(frame_.at(1022, 574), bgra(254, 254, 254, 0));
  // Shadow copies at the screen's corner are cut to the frame (the frame is exactly
  // 1024x576, so a stray write would be caught).
  g.blit.style = 0x1111;
  render_blit_glyph(0, &g.blit, 0);
  EXPECT_EQ(frame_.at(0, 0), bgra(254, 254, 254, 0));
  // Outside the dirty rectangle nothing is drawn; a glyph larger than its buffer is refused.
  std::fill(frame_.pixels.begin(), frame_.pixels.end(), 0);
  g_dirty_rect = DirtyRect{0, 0, 100, 100, 0};
  // (300, 300) lies outside the 100x100 dirty rectangle at the origin.
  render_blit_glyph(300, &g.blit, 300);
  EXPECT_EQ(frame_.at(300, 300), 0u);
  Glyph big(100, 41, 255);
  // By padded size this glyph has 100 × 41 = 4100 coverage bytes, the one drawn below 64 × 64 =
  // 4096.
  render_blit_glyph(10, &big.blit, 10);
  EXPECT_EQ(frame_.at(10, 10), 0u);
  Glyph fits(64, 64, 255);
  render_blit_glyph(10, &fits.blit, 10);
  EXPECT_EQ(frame_.at(10, 10), bgra(254, 254, 254, 0));
}

}  // namespace
