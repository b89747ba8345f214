// Fonts and the glyph cache over the fixed-metric fake backend: the attribute hash, coverage
// into pixels, blanks, pairs, the buffer limit, and the cache's ids, sharing and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "fake_font.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "platform/codepage.h"
#include "text/font.h"

namespace {

constexpr uint32_t kMarker = 0x12345678;

class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_init();
    g_quit.store(0);  // the numbered locks lock nothing while a quit is pending
    saved_codepage_ = codepage_get();
    codepage_set(932);
    glyph_cache_init();
  }
  void TearDown() override {
    glyph_cache_init();
    codepage_set(saved_codepage_);
  }
  // A font of the fake backend with the given height and attributes.
  Font make(int height, int style = 0, int inline_colour = 0x102030, const char* face = "F") {
    Font font{};
    font.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
    font.style = style;
    font.inline_colour = inline_colour;
    EXPECT_EQ(font_create(&font, face, height, 400, 0, 0, 0), 1);
    return font;
  }

  FakeFontScope fake_;
  int saved_codepage_ = 932;
};

// A pixel block with a marker everywhere and guard rows below, so writes past it show.
struct Canvas {
  int width, height;
  std::vector<uint32_t> px;
  Canvas(int w, int h) : width(w), height(h), px(size_t(w) * (h + 4), kMarker) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(px.data()); }
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
  bool guard_intact() const {
    for (size_t i = size_t(width) * height; i < px.size(); i++)
      if (px[i] != kMarker) return false;
    return true;
  }
};

// ---- The attribute hash ----

TEST_F(FontTest, HashFollowsTheAttributes) {
  Font a{}, b{};
  std::strcpy(a.desc.face, "A");
  a.desc.height = 10;
  a.desc.weight = 400;
  b = a;
  EXPECT_EQ(font_hash(&a), 2 * (1 + 80 + 2800 + 65));
  EXPECT_EQ(font_hash(&a), font_hash(&b));
  b.desc.italic = 1;
  EXPECT_NE(font_hash(&a), font_hash(&b));
  EXPECT_EQ(font_hash(&b) - font_hash(&a), 2 * 6);

  struct Case {
    const char* name;
    Font font;
    int expected;
  } cases[] = {
      // The face's bytes count unsigned: 0x82 + 0xA0 = 290, two bytes.
      {"bytes above 0x7F", {}, 3 * (1 + 290)},
      // 8 x 0x10000000 wraps to 0x80000000.
      {"wrap", {}, static_cast<int>(0x80000001u)},
      {"all fields", {}, 4 * (1 + 3 * 0x1111 + 2 * 0xFF + 0x10 + 8 * 24 + 7 * 700 + 6 + 5 + 4 +
                              'a' + 'b' + 'c')},
  };
  std::strcpy(cases[0].font.desc.face, "\x82\xA0");
  cases[1].font.desc.height = 0x10000000;
  Font& all = cases[2].font;
  std::strcpy(all.desc.face, "abc");
  all.style = 0x1111;
  all.inline_colour = 0xFF;
  all.outline_colour = 0x10;
  all.desc.height = 24;
  all.desc.weight = 700;
  all.desc.italic = all.desc.underline = all.desc.strike_out = 1;
  for (const Case& c : cases) EXPECT_EQ(font_hash(&c.font), c.expected) << c.name;
  EXPECT_EQ(font_hash(nullptr), 0);
}

// ---- Creation ----

TEST_F(FontTest, DefaultsComeFromTheSettingsAndFacesAreCutAtACharacter) {
  Settings saved = g_settings;
  // 20 double-byte characters: 40 bytes, cut to 15 characters (30 bytes).
  std::string face;
  for (int i = 0; i < 20; i++) face += "\x82\xA0";
  std::snprintf(g_settings.font_face, sizeof g_settings.font_face, "%s", face.c_str());
  g_settings.font_size = 28;
  g_settings.font_weight = 700;
  g_settings.font_inline = 0xABCDEF;
  g_settings.font_outline = 0x123456;
  g_settings.font_shadow = 0x1001;
  Font font;
  ASSERT_EQ(font_create_default(&font), 1);
  EXPECT_EQ(font.desc.height, 28);
  EXPECT_EQ(font.desc.weight, 700);
  EXPECT_EQ(font.desc.charset, FONT_CHARSET);
  EXPECT_EQ(font.desc.pitch_and_family, 1);
  EXPECT_EQ(std::string(font.desc.face), face.substr(0, 30));
  EXPECT_EQ(std::string(g_fake_font.last_desc.face), face.substr(0, 30));
  EXPECT_EQ(font.inline_colour, 0xABCDEF);
  EXPECT_EQ(font.outline_colour, 0x123456);
  EXPECT_EQ(font.style, 0x1001);
  EXPECT_EQ(font.metrics.height, 28);
  ASSERT_NE(font.buffer, nullptr);

  // A single-byte face of 40 bytes keeps 31.
  EXPECT_EQ(font_create(&font, std::string(40, 'x').c_str(), 20, 400, 1, 0, 0), 1);
  EXPECT_EQ(std::strlen(font.desc.face), 31u);
  EXPECT_EQ(font.desc.italic, 1);
  EXPECT_EQ(font.inline_colour, 0xABCDEF);  // kept
  EXPECT_EQ(font_create(&font, "", 20, 400, 0, 0, 0), 0);
  EXPECT_EQ(font_recreate_default(&font), 1);
  EXPECT_EQ(font.desc.height, 28);
  font_destroy(&font);
  EXPECT_EQ(font.buffer, nullptr);
  EXPECT_EQ(g_fake_font.creates, g_fake_font.destroys);
  g_settings = saved;
}

// ---- Rendering ----

// Every covered pixel becomes (4c - 1) << 24 | colour; coverage 0 leaves the pixel as it was;
// the pitch padding is never written; the font's buffer holds the alpha rows after it.
TEST_F(FontTest, CoverageBecomesAlpha) {
  struct Case {
    const char* name;
    int codepage;
    int code;
    bool bar_fix;
  } cases[] = {
      {"single-byte", 932, 'A', false},
      {"double-byte", 932, 0x82A0, false},
      {"bar under 932", 932, 0x815C, true},
      {"same code under 936", 936, 0x815C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codepage_set(c.codepage);
    Font font = make(20, 0, 0x405060);
    GlyphMetrics expect;
    fake_font_metrics(uint32_t(c.code), GLYPH_UPRIGHT, 20, &expect);
    const int w = int(expect.black_box_x), h = int(expect.black_box_y);
    const int pitch = (w + 3) & ~3;
    Canvas canvas(pitch + 4, h);
    GlyphMetrics got;
    ASSERT_EQ(glyph_render(&font, &got, canvas.bytes(), canvas.width, canvas.height, c.code), 1);
    EXPECT_EQ(got.black_box_x, expect.black_box_x);
    EXPECT_EQ(got.black_box_y, expect.black_box_y);
    EXPECT_EQ(got.cell_inc_x, expect.cell_inc_x);
    bool seen1 = false, seen64 = false;
    for (int y = 0; y < h; y++) {
      std::vector<uint32_t> want(size_t(canvas.width), kMarker);
      int covered = 0;
      for (int x = 0; x < w; x++) {
        int cov = fake_font_coverage(uint32_t(c.code), x, y);
        seen1 |= cov == 1;
        seen64 |= cov == 64;
        EXPECT_EQ(font.buffer[y * pitch + x], cov ? 4 * cov - 1 : 0);
        if (!cov) continue;
        want[size_t(x)] = uint32_t(4 * cov - 1) << 24 | 0x405060;
        // The bar fix: the third covered pixel of the row is copied onto the two before it.
        if (c.bar_fix && ++covered == 3)
          for (int k = std::max(0, x - 2); k < x; k++) want[size_t(k)] = want[size_t(x)];
      }
      for (int x = 0; x < canvas.width; x++)
        EXPECT_EQ(canvas.at(x, y), want[size_t(x)]) << x << "," << y;
    }
    EXPECT_TRUE(seen1 && seen64) << "the fixture covers 1 and 64";
    EXPECT_TRUE(canvas.guard_intact());
    font_destroy(&font);
  }
}

TEST_F(FontTest, BlanksFollowTheCodePage) {
  struct Case {
    int codepage;
    int code;
    bool blank;
  } cases[] = {
      {932, 32, true},     {932, 0x8140, true},  {932, 0xA1A1, false},
      {936, 32, true},     {936, 0xA1A1, true},  {936, 0x8140, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codepage << " " << std::hex << c.code);
    codepage_set(c.codepage);
    Font font = make(20);
    EXPECT_EQ(font_is_blank(c.code), c.blank ? 1 : 0);
    Canvas canvas(24, 20);
    ASSERT_EQ(glyph_render(&font, nullptr, canvas.bytes(), canvas.width, canvas.height, c.code), 1);
    bool touched = false;
    for (int i = 0; i < 24 * 20; i++) touched |= canvas.px[size_t(i)] != kMarker;
    EXPECT_EQ(touched, !c.blank);
    int w = 0, h = 0;
    ASSERT_EQ(glyph_measure(&font, c.code, &w, &h), 1);
    GlyphSlotMetrics slot;
    ASSERT_EQ(glyph_get_metrics(&font, c.code, &slot), 1);
    if (c.blank) {
      EXPECT_EQ(w, c.code == 32 ? 10 : 20);  // one cell
      EXPECT_EQ(h, 20);                      // the text height
      EXPECT_EQ(slot.height, 1);             // the black box
      // A blit of the blank's glyph shows nothing.
      GlyphBlit blit;
      ASSERT_EQ(font_glyph_blit(&font, &blit), 1);
      EXPECT_EQ(blit.coverage[0], 0);
    } else {
      EXPECT_EQ(w, 20 - 2 + 2);  // 18 rounded up to 4
      EXPECT_EQ(h, 15);
    }
    font_destroy(&font);
  }
}

TEST_F(FontTest, SlotMetrics) {
  Font font = make(40);
  GlyphSlotMetrics m;
  ASSERT_EQ(glyph_get_metrics(&font, 0x82A0, &m), 1);
  // Fake: cell 40, ascent 32, box 38 x 30, origin (1, 31), advance 40.
  EXPECT_EQ(m.origin_x, 1);
  EXPECT_EQ(m.top, 32 - 31);
  EXPECT_EQ(m.width, 40);
  EXPECT_EQ(m.height, 30);
  EXPECT_EQ(m.advance_x, 40);
  EXPECT_EQ(m.advance_y, 0);
  EXPECT_EQ(m.text_height, 40);

  // Pairs: turned glyphs of '!' and '?' (box 30 x 19 turned: 19 wide... see the fake), the
  // advance of the second glyph is 0 in x, so the width stands in.
  struct Case {
    int code;
    int top;
  } pairs[] = {{CHAR_PAIR_BANG_BANG, 4},
               {CHAR_PAIR_BANG_QUERY, 2},
               {CHAR_PAIR_QUERY_BANG, 4},
               {CHAR_PAIR_QUERY_QUERY, 1}};
  GlyphMetrics turned;
  fake_font_metrics('!', GLYPH_TURNED, 40, &turned);
  const int tw = int((turned.black_box_x + 3) & ~3u), th = int(turned.black_box_y);
  for (const Case& c : pairs) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(glyph_get_metrics(&font, c.code, &m), 1);
    EXPECT_EQ(m.width, tw);
    EXPECT_EQ(m.height, 2 * th);
    EXPECT_EQ(m.text_height, th + 2 * th);
    EXPECT_EQ(m.top, c.top);
    EXPECT_EQ(m.advance_x, tw);
    EXPECT_EQ(m.advance_y, 20);
    int w = 0, h = 0;
    ASSERT_EQ(glyph_measure(&font, c.code, &w, &h), 1);
    EXPECT_EQ(w, tw);
    EXPECT_EQ(h, 2 * th + 8);
  }
  font_destroy(&font);
}

// A pair of the text (first x 65,536 + second) is drawn into an image of its measured size:
// turned, it reads upwards, so its second character is on top and the first starts the
// pair's gap below it (beyond the 8 spare rows for "!!" at 40 and 32); nothing is written
// outside the image.
TEST_F(FontTest, PairsStayInsideTheImage) {
  struct Case {
    int height;
    const char* text;
    int gap;
  } cases[] = {
      {40, "!!", 12}, {40, "!?", 8}, {40, "?!", 4}, {40, "??", 2},
      {32, "!!", 12}, {32, "!?", 7}, {32, "?!", 3}, {32, "??", 1},
      {20, "!!", 6},  {20, "!?", 4}, {20, "?!", 2}, {20, "??", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.text);
    const int code = (c.text[0] << 16) + c.text[1];
    ASSERT_TRUE(char_is_pair(code));
    Font font = make(c.height, 0, 0xFFFFFF);
    int w = 0, h = 0;
    ASSERT_EQ(glyph_measure(&font, code, &w, &h), 1);
    Canvas canvas(w, h);
    GlyphMetrics m;
    ASSERT_EQ(glyph_render(&font, &m, canvas.bytes(), w, h, code), 1);
    EXPECT_TRUE(canvas.guard_intact());
    const int first = c.text[1], second = c.text[0];  // top, below
    GlyphMetrics t1;
    fake_font_metrics(uint32_t(first), GLYPH_TURNED, c.height, &t1);
    const int rows1 = int(t1.black_box_y), start = rows1 + c.gap;
    auto expect_pixel = [&](int code, int col0, int row0, int x, int y) {
      int cov = fake_font_coverage(uint32_t(code), x, y);
      if (row0 + y >= h) return;
      uint32_t want = cov ? uint32_t(4 * cov - 1) << 24 | 0xFFFFFF : kMarker;
      if (x + col0 < w) {
        EXPECT_EQ(canvas.at(x + col0, row0 + y), want) << x << "," << y;
      }
    };
    // A '?' sits one pixel to the right of its column.
    for (int x = 0; x < int(t1.black_box_x); x++) {
      expect_pixel(first, first == '?', 0, x, 0);
      expect_pixel(second, second == '?', start, x, 0);
    }
    EXPECT_EQ(m.black_box_y, t1.black_box_y);  // metrics of the second glyph
    font_destroy(&font);
  }
}

TEST_F(FontTest, AGlyphLargerThanTheBufferIsRefused) {
  // 98 x 75 at height 100: 100 x 75 = 7,500 bytes of coverage.
  Font font = make(100);
  Canvas canvas(100, 75);
  EXPECT_EQ(glyph_render(&font, nullptr, canvas.bytes(), 100, 75, 0x82A0), 0);
  EXPECT_EQ(glyph_cache_add(&font, 0x82A0), -1);
  EXPECT_EQ(glyph_cache_count(), 0);
  // A glyph the backend has not got fails the same way.
  Font small = make(20);
  g_fake_font.refused_code = 'Q';
  EXPECT_EQ(glyph_render(&small, nullptr, canvas.bytes(), 100, 75, 'Q'), 0);
  EXPECT_EQ(glyph_cache_add(&small, 'Q'), -1);
  font_destroy(&font);
  font_destroy(&small);
}

// ---- The cache ----

TEST_F(FontTest, CacheRoundTrip) {
  Font font = make(20, 0, 0x0000FF);
  int id = glyph_cache_add(&font, 'A');
  ASSERT_GT(id, 0);
  Font twin = make(20, 0, 0x0000FF);  // equal attributes share the entry
  const uint8_t* coverage = nullptr;
  GlyphMetrics m;
  TextMetrics tm;
  ASSERT_EQ(glyph_cache_find(&tm, &twin, 'A', &coverage, &m), 1);
  EXPECT_EQ(m.black_box_x, 9u);
  EXPECT_EQ(m.black_box_y, 15u);
  EXPECT_EQ(tm.height, 20);
  {
    LockGuard lock(LOCK_TEXT);
    for (int y = 0; y < 15; y++)
      for (int x = 0; x < 9; x++) {
        int cov = fake_font_coverage('A', x, y);
        EXPECT_EQ(coverage[y * 12 + x], cov ? 4 * cov - 1 : 0);
      }
  }
  EXPECT_EQ(glyph_cache_find(nullptr, &twin, 'B', nullptr, nullptr), 0);
  Font italic = make(20, 0, 0x0000FF);
  font_create(&italic, "F", 20, 400, 1, 0, 0);
  EXPECT_EQ(glyph_cache_find(nullptr, &italic, 'A', nullptr, nullptr), 0);

  // Cached glyphs cost no backend calls.
  int calls = g_fake_font.outline_calls;
  Sprite* s = sprite_from_glyph(&twin, 'A');
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(g_fake_font.outline_calls, calls);
  EXPECT_EQ(s->owns_image, 0);
  s->release(&s);

  EXPECT_EQ(glyph_cache_remove(-1), 0);
  EXPECT_EQ(glyph_cache_count(), 1);
  EXPECT_EQ(glyph_cache_remove(id), 1);
  EXPECT_EQ(glyph_cache_remove(id), 0);
  EXPECT_EQ(glyph_cache_find(nullptr, &font, 'A', nullptr, nullptr), 0);
  EXPECT_EQ(glyph_cache_count(), 0);
  for (Font* f : {&font, &twin, &italic}) font_destroy(f);
}

// Fonts whose hashes are equal but whose attributes differ never share glyphs.
TEST_F(FontTest, CollidingHashesKeepTheirOwnGlyphs) {
  Font a = make(7), b{};
  b.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
  b.inline_colour = a.inline_colour;
  ASSERT_EQ(font_create(&b, "F", 0, 408, 0, 0, 0), 1);  // 8 x 7 == 7 x 8
  ASSERT_EQ(font_create(&a, "F", 7, 400, 0, 0, 0), 1);
  ASSERT_EQ(font_hash(&a), font_hash(&b));
  ASSERT_GT(glyph_cache_add(&a, 'A'), 0);
  EXPECT_EQ(glyph_cache_find(nullptr, &b, 'A', nullptr, nullptr), 0);
  font_destroy(&a);
  font_destroy(&b);
}

TEST_F(FontTest, StyledGlyphImagesAreFourPixelsLarger) {
  Font plain = make(20, 0), styled = make(20, 0x1111);
  int w = 0, h = 0;
  ASSERT_EQ(glyph_measure(&styled, 'A', &w, &h), 1);
  ASSERT_GT(glyph_cache_add(&plain, 'A'), 0);
  ASSERT_GT(glyph_cache_add(&styled, 'A'), 0);
  Sprite* p = sprite_from_glyph(&plain, 'A');
  Sprite* s = sprite_from_glyph(&styled, 'A');
  ASSERT_TRUE(p && s);
  EXPECT_EQ(p->image->width, w);
  EXPECT_EQ(p->image->height, h);
  EXPECT_EQ(s->image->width, (w + 4 + 3) & ~3);  // images are 4-pixel aligned
  EXPECT_EQ(s->image->height, h + 4);
  // Uncached: a new image of the same size, owned by the sprite.
  Sprite* n = sprite_from_glyph(&styled, 'B');
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->owns_image, 1);
  EXPECT_EQ(n->image->height, h + 4);
  for (Sprite* sp : {p, s, n}) sp->release(&sp);
  font_destroy(&plain);
  font_destroy(&styled);
}

// A sprite over a cached image keeps the image alive after its entry is removed (a pre-rendered
// font object released while its glyphs are still on screen).
TEST_F(FontTest, ASharedImageOutlivesItsEntry) {
  Font font = make(20, 0, 0xFF0000);
  int id = glyph_cache_add(&font, 'A');
  Sprite* s = sprite_from_glyph(&font, 'A');
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(glyph_cache_remove(id), 1);
  EXPECT_EQ(glyph_cache_find(nullptr, &font, 'A', nullptr, nullptr), 0);
  int cov = fake_font_coverage('A', 1, 0);
  ASSERT_NE(cov, 0);
  EXPECT_EQ(image_row(s->image, 0)[1], uint32_t(4 * cov - 1) << 24 | 0xFF0000);
  s->release(&s);
  EXPECT_EQ(s, nullptr);
  font_destroy(&font);
}

TEST_F(FontTest, FortyThousandEntriesGetUniqueIds) {
  Font font = make(6);
  std::set<int> ids;
  for (int code = 0x100; code < 0x100 + 40000; code++) {
    int id = glyph_cache_add(&font, code);
    ASSERT_GT(id, 0) << code;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 40000u);
  EXPECT_EQ(glyph_cache_count(), 40000);
  ASSERT_EQ(glyph_cache_find(nullptr, &font, 0x100 + 39999, nullptr, nullptr), 1);
  for (int id : ids) ASSERT_EQ(glyph_cache_remove(id), 1);
  EXPECT_EQ(glyph_cache_count(), 0);
  font_destroy(&font);
}

// Two threads add, find, share and remove glyphs of their own fonts at once.
TEST_F(FontTest, TwoThreadsShareTheCache) {
  std::vector<int> failures(2, 0);
  auto work = [&](int index) {
    Font font{};
    {
      LockGuard lock(LOCK_TEXT);
      font.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
      font.inline_colour = index;
      font_create(&font, "F", 12, 400, 0, 0, 0);
    }
    std::vector<int> ids;
    for (int code = 'A'; code < 'A' + 40; code++) {
      int id = glyph_cache_add(&font, code);
      if (id <= 0) failures[size_t(index)]++;
      ids.push_back(id);
      Sprite* s = sprite_from_glyph(&font, code);
      if (!s || glyph_cache_find(nullptr, &font, code, nullptr, nullptr) != 1)
        failures[size_t(index)]++;
      if (s) s->release(&s);
    }
    for (int id : ids)
      if (glyph_cache_remove(id) != 1) failures[size_t(index)]++;
    LockGuard lock(LOCK_TEXT);
    font_destroy(&font);
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
  EXPECT_EQ(glyph_cache_count(), 0);
}

TEST_F(FontTest, GlyphBlitCarriesTheLastGlyph) {
  Font font = make(20, 0x1010, 0x112233);
  font.outline_colour = 0x445566;
  Canvas canvas(12, 15);
  ASSERT_EQ(glyph_render(&font, nullptr, canvas.bytes(), 12, 15, 'A'), 1);
  GlyphBlit blit;
  ASSERT_EQ(font_glyph_blit(&font, &blit), 1);
  EXPECT_EQ(blit.style, 0x1010);
  EXPECT_EQ(blit.inline_colour, 0x112233u);
  EXPECT_EQ(blit.outline_colour, 0x445566u);
  EXPECT_EQ(blit.ascent, 16);
  EXPECT_EQ(blit.width, 9);
  EXPECT_EQ(blit.height, 15);
  EXPECT_EQ(blit.origin_x, 1);
  EXPECT_EQ(blit.origin_y, 15);
  EXPECT_EQ(blit.coverage, font.buffer);
  font_destroy(&font);
}

}  // namespace
