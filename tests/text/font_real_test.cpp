// The FreeType backend over the installed IPA and Noto CJK fonts: characters of each code
// page, the cell height asked for, the faces games name, and vertical ('@') faces.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/thread.h"
#include "platform/codepage.h"
#include "platform/font.h"
#include "text/font.h"

namespace {

const char kMsPGothic[] = "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E";  // ＭＳ Ｐゴシック
const char kMsGothic[] = "\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E";  // ＭＳ ゴシック
const char kSimHei[] = "\xBA\xDA\xCC\xE5";  // 黑体 (936)

class RealFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_init();
    saved_codepage_ = codepage_get();
    previous_ = font_backend_set(nullptr);
  }
  void TearDown() override {
    font_backend_set(previous_);
    codepage_set(saved_codepage_);
  }
  const FontBackend* previous_ = nullptr;
  int saved_codepage_ = 932;
};

FontDesc desc_of(const char* face, int height) {
  FontDesc d{};
  d.height = height;
  d.weight = 400;
  d.charset = 134;
  d.pitch_and_family = 1;
  std::snprintf(d.face, sizeof d.face, "%s", face);
  return d;
}

struct Glyph {
  GlyphMetrics m{};
  std::vector<uint8_t> coverage;
  uint32_t size = GLYPH_ERROR;
};

Glyph outline(FontFace* face, uint32_t code, int turn) {
  Glyph g;
  uint32_t need = g_font_backend->glyph_outline(face, code, turn, &g.m, 0, nullptr);
  if (need == GLYPH_ERROR) return g;
  g.coverage.assign(need ? need : 1, 0);
  g.size = need ? g_font_backend->glyph_outline(face, code, turn, &g.m, need, g.coverage.data())
                : 0;
  return g;
}

TEST_F(RealFontTest, ACharacterOfEachCodePage) {
  struct Case {
    const char* name;
    int codepage;
    const char* face;
    uint32_t code;
    int height;
  } cases[] = {
      {"932 hiragana", 932, kMsPGothic, 0x82A0, 24},
      {"932 kanji", 932, kMsGothic, 0x8ABF, 32},
      {"932 latin", 932, kMsPGothic, 'A', 16},
      {"932 half-width katakana", 932, kMsGothic, 0xB1, 20},
      {"936 hanzi", 936, kSimHei, 0xD6D0, 24},
      {"936 latin", 936, kSimHei, 'g', 40},
      {"unknown face", 932, "NoSuchFace", 0x82A0, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codepage_set(c.codepage);
    FontDesc d = desc_of(c.face, c.height);
    FontFace* face = g_font_backend->create(&d);
    ASSERT_NE(face, nullptr);
    TextMetrics tm{};
    ASSERT_EQ(g_font_backend->text_metrics(face, &tm), 1);
    EXPECT_NEAR(tm.height, c.height, 1);
    EXPECT_EQ(tm.height, tm.ascent + tm.descent);
    Glyph g = outline(face, c.code, GLYPH_UPRIGHT);
    ASSERT_NE(g.size, GLYPH_ERROR);
    const uint32_t pitch = (g.m.black_box_x + 3) & ~3u;
    ASSERT_EQ(g.size, pitch * g.m.black_box_y);
    int max = 0;
    for (uint8_t v : g.coverage) max = std::max<int>(max, v);
    EXPECT_LE(max, 64);
    EXPECT_EQ(max, 64) << "a solid stroke is fully covered";
    for (uint32_t y = 0; y < g.m.black_box_y; y++)
      for (uint32_t x = g.m.black_box_x; x < pitch; x++) EXPECT_EQ(g.coverage[y * pitch + x], 0);
    EXPECT_GT(g.m.cell_inc_x, 0);
    EXPECT_LE(g.m.origin_y, tm.ascent + 1);
    // A buffer one byte short is refused.
    std::vector<uint8_t> short_buffer(g.size - 1);
    EXPECT_EQ(g_font_backend->glyph_outline(face, c.code, GLYPH_UPRIGHT, nullptr, g.size - 1,
                                            short_buffer.data()),
              GLYPH_ERROR);
    g_font_backend->destroy(face);
  }
}

// Each coverage level is FreeType's own 256-level rendering of the same outline, rounded to
// 0..64: (gray * 64 + 127) / 255.
TEST_F(RealFontTest, CoverageLevelsAreFreeTypesGreysRounded) {
  codepage_set(932);
  FontDesc d = desc_of(kMsGothic, -27);  // an em of 27 pixels
  char path[512], family[128];
  ASSERT_EQ(font_resolve(&d, path, sizeof path, family, sizeof family), 1);
  FontFace* face = g_font_backend->create(&d);
  ASSERT_NE(face, nullptr);
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face ft = nullptr;
  for (FT_Long index = 0; ft == nullptr || index < ft->num_faces; index++) {
    FT_Face candidate;
    ASSERT_EQ(FT_New_Face(library, path, index, &candidate), 0);
    if (candidate->family_name && std::strcmp(candidate->family_name, family) == 0) {
      ft = candidate;
      break;
    }
    const FT_Long faces = candidate->num_faces;
    FT_Done_Face(candidate);
    ASSERT_LT(index + 1, faces) << "no face of family " << family;
  }
  ASSERT_EQ(FT_Set_Char_Size(ft, 0, 27 * 64, 72, 72), 0);
  int rounded_up = 0;  // levels where truncating would give one less
  for (uint32_t code : {uint32_t('A'), uint32_t('g'), uint32_t('@')}) {
    SCOPED_TRACE(code);
    Glyph g = outline(face, code, GLYPH_UPRIGHT);
    ASSERT_NE(g.size, GLYPH_ERROR);
    ASSERT_EQ(FT_Load_Glyph(ft, FT_Get_Char_Index(ft, code), FT_LOAD_NO_BITMAP), 0);
    FT_Outline* o = &ft->glyph->outline;
    FT_BBox box;
    FT_Outline_Get_CBox(o, &box);
    const FT_Pos x0 = box.xMin & ~63, y0 = box.yMin & ~63;
    const uint32_t width = uint32_t((((box.xMax + 63) & ~63) - x0) >> 6);
    const uint32_t rows = uint32_t((((box.yMax + 63) & ~63) - y0) >> 6);
    ASSERT_EQ(g.m.black_box_x, width);
    ASSERT_EQ(g.m.black_box_y, rows);
    const uint32_t pitch = (width + 3) & ~3u;
    std::vector<unsigned char> grey(size_t(pitch) * rows, 0);
    FT_Bitmap bitmap;
    FT_Bitmap_Init(&bitmap);
    bitmap.rows = rows;
    bitmap.width = width;
    bitmap.pitch = int(pitch);
    bitmap.buffer = grey.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    FT_Outline_Translate(o, -x0, -y0);
    ASSERT_EQ(FT_Outline_Get_Bitmap(library, o, &bitmap), 0);
    for (uint32_t y = 0; y < rows; y++)
      for (uint32_t x = 0; x < width; x++) {
        const unsigned v = grey[size_t(y) * pitch + x];
        const int level = int((v * 64 + 127) / 255);
        rounded_up += level != int(v * 64 / 255);
        ASSERT_EQ(g.coverage[size_t(y) * pitch + x], level) << x << "," << y << " grey " << v;
      }
  }
  EXPECT_GT(rounded_up, 0) << "the glyphs have greys that round up";
  FT_Done_Face(ft);
  FT_Done_FreeType(library);
  g_font_backend->destroy(face);
}

TEST_F(RealFontTest, TheFacesGamesNameResolveToInstalledFamilies) {
  struct Case {
    int codepage;
    const char* face;
    const char* family;
  } cases[] = {
      {932, kMsPGothic, "IPAPGothic"},  // the demo's face
      {932, kMsGothic, "IPAGothic"},
      {932, "MS Mincho", "IPAMincho"},
      {936, kSimHei, "Noto Sans CJK SC"},
      {936, "SimSun", "Noto Serif CJK SC"},
  };
  for (const Case& c : cases) {
    codepage_set(c.codepage);
    FontDesc d = desc_of(c.face, 24);
    char path[512], family[128];
    ASSERT_EQ(font_resolve(&d, path, sizeof path, family, sizeof family), 1) << c.family;
    EXPECT_STREQ(family, c.family);
  }
}

// Under an '@' face a full-width character comes a quarter turn counter-clockwise: the
// upright glyph's pixel (row r, column c) lands on row width - 1 - c, column r, and the pen
// moves along y. Single-byte characters stay upright.
TEST_F(RealFontTest, AnAtFaceTurnsFullWidthGlyphs) {
  codepage_set(932);
  FontDesc up = desc_of(kMsGothic, 32);
  FontDesc at = desc_of((std::string("@") + kMsGothic).c_str(), 32);
  FontFace* upright = g_font_backend->create(&up);
  FontFace* vertical = g_font_backend->create(&at);
  ASSERT_TRUE(upright && vertical);
  const uint32_t kanji = 0x8ABF;  // a character without a vertical form
  Glyph a = outline(upright, kanji, GLYPH_UPRIGHT);
  Glyph b = outline(vertical, kanji, GLYPH_UPRIGHT);
  ASSERT_NE(a.size, GLYPH_ERROR);
  ASSERT_NE(b.size, GLYPH_ERROR);
  ASSERT_EQ(b.m.black_box_x, a.m.black_box_y);
  ASSERT_EQ(b.m.black_box_y, a.m.black_box_x);
  EXPECT_EQ(b.m.cell_inc_x, 0);
  EXPECT_EQ(b.m.cell_inc_y, a.m.cell_inc_x);
  const uint32_t pa = (a.m.black_box_x + 3) & ~3u, pb = (b.m.black_box_x + 3) & ~3u;
  int mismatches = 0, worst = 0;
  for (uint32_t r = 0; r < a.m.black_box_y; r++)
    for (uint32_t c = 0; c < a.m.black_box_x; c++) {
      int d = std::abs(a.coverage[r * pa + c] - b.coverage[(a.m.black_box_x - 1 - c) * pb + r]);
      mismatches += d != 0;
      worst = std::max(worst, d);
    }
  // The rasteriser may round a pixel's coverage one level apart after the turn.
  EXPECT_LE(worst, 1) << mismatches;
  // The same turn as asking the upright face for a turned glyph.
  Glyph t = outline(upright, kanji, GLYPH_TURNED);
  EXPECT_EQ(t.coverage, b.coverage);
  EXPECT_EQ(t.m.cell_inc_y, b.m.cell_inc_y);
  // 'A' stays upright.
  Glyph la = outline(upright, 'A', GLYPH_UPRIGHT), lb = outline(vertical, 'A', GLYPH_UPRIGHT);
  EXPECT_EQ(la.coverage, lb.coverage);
  EXPECT_EQ(lb.m.cell_inc_x, la.m.cell_inc_x);
  g_font_backend->destroy(upright);
  g_font_backend->destroy(vertical);

  // Punctuation takes its vertical form (the font's vertical alternates): not the turned
  // horizontal glyph. The ideographic full stop and the opening corner bracket, in an IPA
  // and a Noto family.
  for (const char* face : {kMsGothic, "Meiryo"}) {
    FontDesc plain = desc_of(face, 32), at_face = desc_of((std::string("@") + face).c_str(), 32);
    upright = g_font_backend->create(&plain);
    vertical = g_font_backend->create(&at_face);
    ASSERT_TRUE(upright && vertical);
    for (uint32_t code : {0x8142u, 0x8175u}) {
      Glyph turned = outline(upright, code, GLYPH_TURNED);
      Glyph alternate = outline(vertical, code, GLYPH_UPRIGHT);
      ASSERT_NE(alternate.size, GLYPH_ERROR);
      EXPECT_NE(turned.coverage, alternate.coverage) << face << " " << std::hex << code;
    }
    g_font_backend->destroy(upright);
    g_font_backend->destroy(vertical);
  }
}

TEST_F(RealFontTest, BoldAndItalicChangeTheGlyph) {
  codepage_set(932);
  FontDesc plain = desc_of(kMsGothic, 24), bold = plain, italic = plain;
  bold.weight = 700;
  italic.italic = 1;
  FontFace* p = g_font_backend->create(&plain);
  FontFace* b = g_font_backend->create(&bold);
  FontFace* i = g_font_backend->create(&italic);
  ASSERT_TRUE(p && b && i);
  Glyph gp = outline(p, 'l', GLYPH_UPRIGHT), gb = outline(b, 'l', GLYPH_UPRIGHT),
        gi = outline(i, 'l', GLYPH_UPRIGHT);
  auto ink = [](const Glyph& g) {
    int sum = 0;
    for (uint8_t v : g.coverage) sum += v;
    return sum;
  };
  EXPECT_GT(ink(gb), ink(gp));
  EXPECT_GT(gi.m.black_box_x, gp.m.black_box_x);
  // Equal descriptions share one face.
  FontFace* again = g_font_backend->create(&plain);
  EXPECT_EQ(again, p);
  for (FontFace* f : {p, b, i, again}) g_font_backend->destroy(f);
}

// The engine's fonts over the real backend: the demo's default face at its size.
TEST_F(RealFontTest, DefaultFontRendersThroughTheCache) {
  codepage_set(932);
  glyph_cache_init();
  Font font{};
  font.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
  ASSERT_EQ(font_create(&font, kMsPGothic, 24, 400, 0, 0, 0), 1);
  EXPECT_NEAR(font.metrics.height, 24, 1);
  int id = glyph_cache_add(&font, 0x82A0);
  ASSERT_GT(id, 0);
  GlyphSlotMetrics slot;
  ASSERT_EQ(glyph_get_metrics(&font, 0x82A0, &slot), 1);
  EXPECT_GT(slot.advance_x, 0);
  EXPECT_GE(slot.top, 0);
  ASSERT_EQ(glyph_get_metrics(&font, CHAR_PAIR_BANG_QUERY, &slot), 1);
  EXPECT_GT(slot.height, 0);
  EXPECT_EQ(glyph_cache_remove(id), 1);
  font_destroy(&font);
}

}  // namespace

namespace {

// Every double-byte code of both code pages (each lead byte with every trail byte 0x40..0xFE
// but 0x7F, so codes without a character are asked for too) gives metrics and a glyph,
// possibly blank, never an error; as GDI does, a character the face lacks is drawn from
// another face or as the face's missing glyph. The counts of each source are printed.
TEST_F(RealFontTest, EveryDoubleByteCodeHasAGlyph) {
  // Each code page upright and in its '@' face, whose double-byte glyphs are turned.
  const std::string at_gothic = std::string("@") + kMsGothic;
  const std::string at_simhei = std::string("@") + kSimHei;
  struct Case {
    int codepage;
    const char* face;
    bool vertical;
  } cases[] = {{932, kMsGothic, false},
               {932, at_gothic.c_str(), true},
               {936, kSimHei, false},
               {936, at_simhei.c_str(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codepage) + (c.vertical ? " @" : ""));
    codepage_set(c.codepage);
    FontDesc d = desc_of(c.face, 16);
    FontFace* face = g_font_backend->create(&d);
    ASSERT_NE(face, nullptr);
    int kinds[4] = {};
    int errors = 0, codes = 0;
    std::vector<uint8_t> buffer(64 * 1024);
    for (int lead = 0x81; lead <= 0xFE; lead++) {
      if (!cp_is_lead(uint8_t(lead))) continue;
      for (int trail = 0x40; trail <= 0xFE; trail++) {
        if (trail == 0x7F) continue;
        const uint32_t code = uint32_t(lead << 8 | trail);
        codes++;
        GlyphMetrics m{};
        const uint32_t need = g_font_backend->glyph_outline(face, code, GLYPH_UPRIGHT, &m, 0, nullptr);
        const uint32_t got =
            need == GLYPH_ERROR || need == 0
                ? need
                : g_font_backend->glyph_outline(face, code, GLYPH_UPRIGHT, &m,
                                                uint32_t(buffer.size()), buffer.data());
        const bool blank = got == 0 && m.black_box_x == 1 && m.black_box_y == 1;
        const bool ok = got != GLYPH_ERROR &&
                        (blank || got == ((m.black_box_x + 3) & ~3u) * m.black_box_y);
        if (!ok || (c.vertical ? m.cell_inc_y : m.cell_inc_x) <= 0) {
          if (errors++ < 5)
            ADD_FAILURE() << std::hex << code << std::dec << " gave " << got << " of " << need
                          << ", box " << m.black_box_x << "x" << m.black_box_y << ", advance "
                          << m.cell_inc_x << "," << m.cell_inc_y;
          continue;
        }
        kinds[font_glyph_kind(face, code)]++;
      }
    }
    EXPECT_EQ(errors, 0);
    EXPECT_GT(kinds[FONT_GLYPH_OWN], codes / 2);
    std::printf("code page %d%s: %d codes, %d in the mapped face, %d from other faces, %d drawn "
                "as the missing glyph\n",
                c.codepage, c.vertical ? " (@ face)" : "", codes, kinds[FONT_GLYPH_OWN],
                kinds[FONT_GLYPH_FALLBACK], kinds[FONT_GLYPH_MISSING]);
    g_font_backend->destroy(face);
  }
}

}  // namespace
