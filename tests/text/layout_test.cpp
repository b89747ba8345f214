// Message layout with the fake font: the markup table, line breaking with bad_start and
// bad_end, '@' pairs, ruby, CreateText's stop and the measurers.
#include <functional>
#include <string>

#include "text_fixture.h"

namespace {

using LayoutTest = TextTest;

// Glyph position of slot i (the sprite's place in the surface).
int gx(const TextObject* t, int i) { return t->slots[i].sprite ? t->slots[i].sprite->x : -1; }
int gy(const TextObject* t, int i) { return t->slots[i].sprite ? t->slots[i].sprite->y : -1; }

struct MarkupRow {
  const char* what;
  std::string source;
  const char* slots;  // see TextTest::slots; null: the build fails
  std::function<void(const TextObject*)> check;
};

// The fake cell is 16 high with a top offset of 1; lines start at the 10-pixel ruby band:
// the first line's glyphs sit at y 11, the second's at 27, the third's at 43. Single-byte
// glyphs advance 8 and sit 1 pixel right of the pen.
TEST_F(LayoutTest, MarkupTable) {
  const MarkupRow rows[] = {
      {"five letters and a full stop", "Hello.", "Hello",
       [](const TextObject* t) {
         EXPECT_EQ(t->pause[5], 100);
         for (int i = 0; i < 5; i++) EXPECT_EQ(t->pause[i], 0) << i;
       }},
      {"'&.' prints the stop", "ab&.c", "ab.c",
       [](const TextObject* t) { EXPECT_EQ(t->pause[2] + t->pause[3], 0); }},
      {"a comma pauses 500 ms", "a,b", "ab", [](const TextObject* t) { EXPECT_EQ(t->pause[1], 500); }},
      {"an empty line is a page break", "ab\n\ncd", "ab__cd",
       [](const TextObject* t) {
         EXPECT_EQ(t->line_break[3], 1);
         EXPECT_EQ(t->wait[4], TEXT_WAIT_CLICK);
         EXPECT_EQ(t->icon_kind[4], TEXT_ICON_PAGE);
         EXPECT_EQ(t->clear_before[4], 1);
         EXPECT_EQ(gx(t, 4), 1);
         EXPECT_EQ(gy(t, 4), 11);
       }},
      {"CR LF ends a line in two slots", "ab\r\ncd", "ab__cd",
       [](const TextObject* t) {
         EXPECT_EQ(t->wait[4], 0);
         EXPECT_EQ(gy(t, 4), 27);
         EXPECT_EQ(gx(t, 4), 1);
       }},
      {"two line ends after <? do not clear", "ab<?\n\ncd", "ab__cd",
       [](const TextObject* t) {
         EXPECT_EQ(t->wait[4], TEXT_WAIT_CLICK);
         EXPECT_EQ(t->clear_before[4], 0);
       }},
      {"<! joins the lines", "ab<!\ncd", "ab_cd",
       [](const TextObject* t) {
         EXPECT_EQ(gy(t, 3), 11);
         EXPECT_EQ(gx(t, 3), 17);
       }},
      {"<br> and <BR> break lines, <Br> prints nothing", "a<br>b<BR>c<Br>d", "abcd",
       [](const TextObject* t) {
         EXPECT_EQ(gy(t, 1), 27);
         EXPECT_EQ(gy(t, 2), 43);
         EXPECT_EQ(gy(t, 3), 43);
         EXPECT_EQ(t->line_break[1], 1);
       }},
      {"<XI> sets italic", "a<XI>b", "ab",
       [](const TextObject*) { EXPECT_EQ(g_fake_font.last_desc.italic, 1); }},
      {"<ITALIC> prints nothing and changes nothing", "a<ITALIC>b", "ab",
       [](const TextObject*) { EXPECT_EQ(g_fake_font.last_desc.italic, 0); }},
      {"a SIZE that is not an integer changes nothing", "a<FONT SIZE=abc>b", "ab",
       [](const TextObject* t) { EXPECT_EQ(t->slots[1].text_height, 16); }},
      {"SIZE re-creates the font", "a<FONT SIZE=32 INCOLOR=#FF0000>b</FONT>c", "abc",
       [](const TextObject* t) {
         EXPECT_EQ(t->slots[1].text_height, 32);
         EXPECT_EQ(t->inline_colour[1], 0xFF0000);
         EXPECT_EQ(t->slots[2].text_height, 16);
         EXPECT_EQ(t->inline_colour[2], 0xFFFFFF);
       }},
      {"WAIT takes the value of any attribute", "<WAIT TIME=200>a", "a",
       [](const TextObject* t) { EXPECT_EQ(t->pause[0], 200); }},
      {"K waits for a click with the line icon", "ab<K>cd", "abcd",
       [](const TextObject* t) {
         EXPECT_EQ(t->wait[2], TEXT_WAIT_CLICK);
         EXPECT_EQ(t->icon_kind[2], TEXT_ICON_LINE);
       }},
      {"backslash escapes once", "a\\<b\\\\c", "a<b\\c", nullptr},
      {"'\\', '{' and '}' as second bytes", "\x95\x5C" "a\x81\x7B\x81\x7D", "#a##",
       [](const TextObject* t) { EXPECT_EQ(t->slots[0].code, 0x955C); }},
      {"an unclosed '<' ends at the source end", "ab<FONT SIZE=20", "ab", nullptr},
      {"'{' without '}' fails the build", "ab{ x", nullptr, nullptr},
      {"inline code takes a slot with its line end", "ab{ $x = 1; }\ncd", "ab_cd",
       [](const TextObject* t) {
         ASSERT_NE(t->code[2], nullptr);
         EXPECT_EQ(std::string(t->code[2], 4), " $x ");
         EXPECT_EQ(gy(t, 3), 11);
       }},
      {"PRE prints marks, escapes and braces", "<PRE>a.b{c}\\</PRE>d.", "a.b{c}\\d",
       [](const TextObject* t) { EXPECT_EQ(t->pause[8], 100); }},
      {"CENTER shifts the line", "<CENTER>ab\n", "ab__",
       [](const TextObject* t) {
         // (400 - 8 - 9) / 2 = 191
         EXPECT_EQ(gx(t, 0), 192);
         EXPECT_EQ(gx(t, 1), 200);
       }},
      {"INTERVAL marks the next slots", "a<INTERVAL=50>b</INTERVAL>c", "abc",
       [](const TextObject* t) {
         EXPECT_EQ(t->slot_interval[0], -1);
         EXPECT_EQ(t->slot_interval[1], 50);
         EXPECT_EQ(t->slot_interval[2], 0);
       }},
      {"SPAN fixes the advance", "<SPAN=20>ab</SPAN>c", "abc",
       [](const TextObject* t) {
         EXPECT_EQ(gx(t, 1), 21);
         EXPECT_EQ(gx(t, 2), 41);
       }},
      {"2,100 characters keep the 2,048 that fit", std::string(2100, 'a') + "\n",
       nullptr, [](const TextObject* t) {
         EXPECT_NE(t->slots[TEXT_SLOTS - 1].sprite, nullptr);
         EXPECT_EQ(t->slots[TEXT_SLOTS - 1].code, 'a');
       }},
      {"VALUE lays out the variable", "<VALUE NAME=$v>!", "xy!", nullptr},
      {"a 40-byte NAME keeps 31 bytes", "<VALUE NAME=\"$" + std::string(39, 'n') + "\">", "ok",
       nullptr},
      {"a 1,024-byte VALUE is cut to fit", "<VALUE NAME=$long>", nullptr,
       [](const TextObject* t) {
         EXPECT_NE(t->slots[1022].sprite, nullptr);
         EXPECT_EQ(t->slots[1023].sprite, nullptr);
       }},
  };
  var_set_string(var_get_or_create("$v"), "xy");
  var_set_string(var_get_or_create(("$" + std::string(30, 'n')).c_str()), "ok");
  var_set_string(var_get_or_create("$long"), std::string(1100, 'b').c_str());
  for (const MarkupRow& row : rows) {
    SCOPED_TRACE(row.what);
    const bool expect_null = row.slots == nullptr && !row.check;
    TextHolder t(message(row.source));
    if (expect_null) {
      EXPECT_EQ(t.t, nullptr);
      continue;
    }
    ASSERT_NE(t.t, nullptr);
    if (row.slots) {
      EXPECT_EQ(slots(t.t), row.slots);
    }
    if (row.check) row.check(t.t);
  }
}

TEST_F(LayoutTest, SecondBytesUnder936) {
  codepage_set(936);
  // GBK characters whose second bytes are '\', '{' and '}'.
  TextHolder t(message("\x81\x5C" "a\x81\x7B\x81\x7D" "b"));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(slots(t.t), "#a##b");
  EXPECT_EQ(t->slots[2].code, 0x817B);
}

// A box 49 wide holds three 16-pixel characters: the fourth overhangs when it may not start
// a line, a second one on the same line breaks.
TEST_F(LayoutTest, BadStartOverhangsOnceAndBadEndKeepsTheBreak) {
  std::strcpy(g_text_settings.bad_start, "\x81\x41");  // 、
  const std::string a = "\x82\xA0";                   // あ
  const std::string comma = "\x81\x41";
  {
    TextHolder t(message(a + a + a + comma + comma + a, 49));
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(gy(t.t, 3), 11) << "the first 、 overhangs";
    EXPECT_EQ(gy(t.t, 4), 27) << "the second breaks";
  }
  {
    std::strcpy(g_text_settings.bad_end, "\x81\x41");
    TextHolder t(message(a + a + a + comma, 49));
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(gy(t.t, 3), 27) << "a character also in bad_end breaks";
  }
  EXPECT_EQ(text_is_bad_start(0x8141), 1);
  EXPECT_EQ(text_is_bad_start(0x82A0), 0);
}

TEST_F(LayoutTest, AVerticalFacePacksBangAndQueryPairs) {
  std::strcpy(g_settings.font_face, "@Fake");
  TextHolder t(message("a?!!?b"));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(slots(t.t), "a##b");
  EXPECT_EQ(t->slots[1].code, 0x3F0021);
  EXPECT_EQ(t->slots[2].code, 0x21003F);
  // The glyph side names the same codes: "?!" draws as the pair it is.
  EXPECT_EQ(t->slots[1].code, CHAR_PAIR_QUERY_BANG);
  EXPECT_EQ(t->slots[2].code, CHAR_PAIR_BANG_QUERY);
  EXPECT_EQ(t->vertical, 1);
  std::strcpy(g_settings.font_face, "Fake");
  TextHolder upright(message("?!"));
  EXPECT_EQ(slots(upright.t), "?!");
}

// Ruby: the run starts at the next slot, its glyphs are made at the ruby size (10 with a
// rate of 0), the base count runs to the closing tag.
TEST_F(LayoutTest, RubyRunsOverTheBaseCharacters) {
  TextHolder t(message("x<RUBY=\"abc\">\x8A\xBF\x8E\x9A</RUBY>y"));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(slots(t.t), "x##y");
  EXPECT_EQ(t->ruby_start[1], 0);
  EXPECT_EQ(t->ruby_length[1], 3);
  EXPECT_EQ(t->ruby_bases[1], 2);
  EXPECT_EQ(t->ruby_count, 3);
  EXPECT_EQ(t->ruby[0].code, 'a');
  EXPECT_EQ(t->ruby[0].text_height, 10);
  EXPECT_EQ(gy(t.t, 1), 11) << "the first line starts below the ruby band";
  // A rate of 50 gives a band of half the font height.
  g_text_settings.ruby_factor = 0.5f;
  TextHolder half(message("<RUBY=k>a</RUBY>"));
  EXPECT_EQ(half->ruby[0].text_height, 8);
  EXPECT_EQ(gy(half.t, 0), 9);
}

// CreateText: line ends are characters, the margin row is kept free twice at the bottom, and
// what does not fit is dropped.
TEST_F(LayoutTest, CreateTextStopsWhereTheBoxEnds) {
  // 100 x 60 with margin row 8: lines at y 10 and 26 fit (y + 16 < 60 - 8 - 8), the third
  // at 42 does not. 12 characters of 8 pixels fit on a line of 100.
  Sprite* target = surface(100, 60);
  TextHolder t(text_build(target, std::string(40, 'a').c_str(), 0, 8));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(slots(t.t), std::string(24, 'a'));
  EXPECT_EQ(gy(t.t, 12), 27);
  EXPECT_EQ(t->owns_source, 1);
  // Line ends are characters; the third line does not fit after two <BR>.
  TextHolder br(text_build(surface(100, 60), "a\nb<BR>c<BR>d", 0, 8));
  EXPECT_EQ(slots(br.t), "a#bc");
  EXPECT_EQ(br->slots[1].code, '\n');
}

TEST_F(LayoutTest, MeasurersReportTheSizeTheTextNeeds) {
  int w = 0, h = 0;
  // Three 8-pixel characters; the line starts at the 10-pixel band and is 16 high.
  ASSERT_EQ(text_measure("abc", &w, &h, 0, 0), 1);
  EXPECT_EQ(w, 24 + 32);
  EXPECT_EQ(h, 26 + 32);
  // A width limit of 20 breaks after two characters.
  ASSERT_EQ(text_measure("abc", &w, &h, 20, 0), 1);
  EXPECT_EQ(w, 16 + 32);
  EXPECT_EQ(h, 42 + 32);
  // A height limit stops at the line that would start at or below it.
  ASSERT_EQ(text_measure("ab<BR>cd<BR>ef", &w, &h, 0, 40), 1);
  EXPECT_EQ(h, 42 + 32);
  EXPECT_EQ(text_measure("", &w, &h, 0, 0), 0);
  EXPECT_EQ(text_measure(std::string(2048, 'a').c_str(), &w, &h, 0, 0), 0);
  // The message measurer raises and never lowers.
  const std::string text = "ab\ncde";
  int mw = 0, mh = 0;
  ASSERT_EQ(text_measure_message(text.data(), text.data() + text.size(), &mw, &mh, 0, 16, 400,
                                 200),
            1);
  EXPECT_EQ(mw, 25);
  EXPECT_EQ(mh, 43);
  mw = 500;
  text_measure_message(text.data(), text.data() + text.size(), &mw, &mh, 0, 16, 400, 200);
  EXPECT_EQ(mw, 500);
  // It measures what the builder lays out.
  TextHolder t(message(text));
  EXPECT_EQ(gy(t.t, 5) - 1 + 16 + 1, mh);
}

TEST_F(LayoutTest, TheContinuationMarkerReportsWhereTheTextStopped) {
  int x = -1, y = -1;
  TextHolder t(message("abc\nde<?", 400, 200, &x, &y));
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 16);
  TextHolder plain(message("abc", 400, 200, &x, &y));
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

}  // namespace

namespace {

// A character whose advance reaches the box's width exactly starts the next line; one
// pixel more of box keeps it. A line end wraps to the top once y passes the box's height,
// a <BR> already when y reaches it.
TEST_F(LayoutTest, BreaksAndWrapsAtTheBoxEdges) {
  struct Row {
    const char* what;
    std::string source;
    int box_w, box_h;
    int slot, x, y;  // where that slot's glyph lands
  } rows[] = {
      {"third a ends at 24 in 24", "aaaa", 24, 200, 2, 1, 27},
      {"third a ends at 24 in 25", "aaaa", 25, 200, 2, 17, 11},
      {"fourth a ends at 32 in 32", "aaaa", 32, 200, 3, 1, 27},
      {"fourth a ends at 32 in 33", "aaaa", 33, 200, 3, 25, 11},
      {"line ends: y 42 in 42 stays", "a\nb\nc", 400, 42, 4, 1, 43},
      {"line ends: y 42 in 41 wraps", "a\nb\nc", 400, 41, 4, 1, 11},
      {"<BR>: y 42 in 42 wraps", "a<BR>b<BR>c", 400, 42, 2, 1, 11},
      {"<BR>: y 42 in 43 stays", "a<BR>b<BR>c", 400, 43, 2, 1, 43},
  };
  for (const Row& r : rows) {
    TextHolder t(message(r.source, r.box_w, r.box_h));
    ASSERT_NE(t.t, nullptr) << r.what;
    EXPECT_EQ(gx(t.t, r.slot), r.x) << r.what;
    EXPECT_EQ(gy(t.t, r.slot), r.y) << r.what;
  }
}

}  // namespace
