// Line breaking and ruby with the installed fonts on 932 and 936 text: every glyph sits where
// the font's own advances put it.
#include <string>

#include "text_fixture.h"

namespace {

class TextRealFontTest : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    font_backend_set(nullptr);  // FreeType and fontconfig
  }
};

struct RealRow {
  int codepage;
  const char* face;
  std::string text;  // double-byte characters only
  int box_width;
};

TEST_F(TextRealFontTest, LinesBreakOnTheFontsOwnAdvances) {
  const RealRow rows[] = {
      // ＭＳ ゴシック; あいうえおかきくけこさしすせそ
      {932, "\x82\x6C\x82\x72 \x83\x53\x83\x56\x83\x62\x83\x4E",
       "\x82\xA0\x82\xA2\x82\xA4\x82\xA6\x82\xA8\x82\xA9\x82\xAB\x82\xAD\x82\xAF\x82\xB1"
       "\x82\xB3\x82\xB5\x82\xB7\x82\xB9\x82\xBB",
       100},
      // SimSun; 中文的文字排版测试行
      {936, "SimSun",
       "\xD6\xD0\xCE\xC4\xB5\xC4\xCE\xC4\xD7\xD6\xC5\xC5\xB0\xE6\xB2\xE2\xCA\xD4\xD0\xD0", 90},
  };
  for (const RealRow& row : rows) {
    SCOPED_TRACE(row.codepage);
    codepage_set(row.codepage);
    std::strcpy(g_settings.font_face, row.face);
    g_settings.font_size = 24;
    TextHolder t(message(row.text, row.box_width));
    ASSERT_NE(t.t, nullptr);
    // The same walk by hand over the font's metrics.
    Font font = {};
    ASSERT_EQ(font_create_default(&font), 1);
    int x = 0, y = text_ruby_size(24), line = 16, lines = 1;
    for (size_t k = 0; k < row.text.size() / 2; k++) {
      const int code = (uint8_t(row.text[2 * k]) << 8) | uint8_t(row.text[2 * k + 1]);
      GlyphSlotMetrics m = {};
      ASSERT_EQ(glyph_get_metrics(&font, code, &m), 1) << k;
      EXPECT_GT(m.advance_x, 0);
      if (x + m.advance_x >= row.box_width) {
        x = 0;
        y += line;
        line = 16;
        lines++;
      }
      const TextCharSlot& s = t->slots[k];
      ASSERT_NE(s.sprite, nullptr) << k;
      EXPECT_EQ(s.code, code);
      EXPECT_EQ(s.sprite->x, x + m.origin_x) << k;
      EXPECT_EQ(s.sprite->y, y + m.top) << k;
      x += m.advance_x;
      if (m.text_height > line) line = m.text_height;
    }
    EXPECT_GE(lines, 2) << "the text breaks";
    // tmHeight follows the height asked for.
    EXPECT_NEAR(t->slots[0].text_height, 24, 1);
    font_destroy(&font);
  }
}

TEST_F(TextRealFontTest, RubyGlyphsComeAtTheRubySize) {
  // 漢字 with the ruby かんじ.
  TextHolder t(message("<RUBY=\"\x82\xA9\x82\xF1\x82\xB6\">\x8A\xBF\x8E\x9A</RUBY>"));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(t->ruby_length[0], 3);
  EXPECT_EQ(t->ruby_bases[0], 2);
  for (int k = 0; k < 3; k++) {
    ASSERT_NE(t->ruby[k].sprite, nullptr);
    EXPECT_NEAR(t->ruby[k].text_height, 10, 1) << k;
  }
}

}  // namespace
