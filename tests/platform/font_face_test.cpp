// The FreeType backend's face cache: faces nobody holds are kept up to an allowance and the
// oldest beyond it are freed, never one that is still held.
#include <gtest/gtest.h>

#include <vector>

#include "platform/font.h"
#include "platform/msgbox.h"

namespace {

struct Glyph {
  uint32_t size;
  GlyphMetrics metrics;
  std::vector<uint8_t> coverage;
};

Glyph glyph_of(const FontBackend* ft, FontFace* face, uint32_t code) {
  Glyph g{};
  g.size = ft->glyph_outline(face, code, GLYPH_UPRIGHT, &g.metrics, 0, nullptr);
  if (g.size == GLYPH_ERROR) return g;
  g.coverage.resize(g.size);
  if (g.size) ft->glyph_outline(face, code, GLYPH_UPRIGHT, &g.metrics, g.size, g.coverage.data());
  return g;
}

// Forty faces opened and let go one after the other, more than the cache keeps idle: the
// face held through it all still answers as before, and a face freed as idle comes back
// whole when asked for again.
TEST(FontFaceCache, IdleFacesBeyondTheAllowanceGoButAHeldFaceStays) {
  const FontBackend* ft = font_backend_freetype();
  FontDesc desc;
  msgbox_font(&desc);
  desc.height = 61;
  FontFace* held = ft->create(&desc);
  if (!held) GTEST_SKIP() << "no font installed";
  TextMetrics before{};
  ASSERT_EQ(ft->text_metrics(held, &before), 1);
  EXPECT_EQ(before.height, 61);
  const Glyph a = glyph_of(ft, held, 'A');
  ASSERT_NE(a.size, GLYPH_ERROR);

  for (int height = 10; height < 50; height++) {
    desc.height = height;
    FontFace* face = ft->create(&desc);
    ASSERT_NE(face, nullptr) << height;
    ft->destroy(face);
  }

  TextMetrics after{};
  ASSERT_EQ(ft->text_metrics(held, &after), 1);
  EXPECT_EQ(after.height, 61);
  EXPECT_EQ(after.ascent, before.ascent);
  const Glyph again = glyph_of(ft, held, 'A');
  EXPECT_EQ(again.size, a.size);
  EXPECT_EQ(again.coverage, a.coverage);
  ft->destroy(held);

  // The first of the forty was freed; asked for again it is made anew at its own size.
  desc.height = 10;
  FontFace* first = ft->create(&desc);
  ASSERT_NE(first, nullptr);
  TextMetrics small{};
  ASSERT_EQ(ft->text_metrics(first, &small), 1);
  EXPECT_EQ(small.height, 10);
  ft->destroy(first);
}

}  // namespace
