// Text that must reach the screen, end to end: CreateText boxes (AUTO and fixed heights),
// centred message lines, characters the font has no glyph for, skip mode over page breaks
// and the texts a save brings back. Each game draws white text on black; the tests look at
// the frame where the layout puts the glyphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/input.h"
#include "core/system.h"
#include "core/thread.h"
#include "e2e_fixture.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scoped.h"
#include "script/mode.h"
#include "script/script.h"
#include "script/var.h"
#include "text/font.h"
#include "text/text.h"
#include "text/wait_icon.h"
#include "var_read.h"

namespace {

// System.ini: [プロダクト] name, [セーブ] enable, [スクリプト] start, [フォント] size (and
// face when given), in CP932.
std::string system_ini(int font_size, const char* face = nullptr, const char* extra = "") {
  std::string ini =
      "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=TextShown\r\n"
      "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
      "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
      "[\x83t\x83H\x83\x93\x83g]\r\nsize=" +
      std::to_string(font_size) + "\r\n";
  if (face) ini += std::string("face=") + face + "\r\n";
  return ini + extra;
}

// A start script: a black background, the body, $ready, then a loop until the test ends.
// `after` runs once $ready is set.
std::string start_script(const std::string& body, const std::string& pre = "",
                         const std::string& after = "") {
  return "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n" + body +
         "\t$ready = 1;\n" + after + "\twhile ($done == 0) {\n\t}\n" + pre + "}\n";
}

struct Rect {
  int x, y, w, h;
};

// The smallest rectangle holding every lit pixel of the area (w 0 when none is lit).
Rect lit_box(const std::vector<uint32_t>& frame, Rect area) {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  for (int y = area.y; y < area.y + area.h && y < FRAME_HEIGHT; y++)
    for (int x = area.x; x < area.x + area.w && x < FRAME_WIDTH; x++)
      if (frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return {0, 0, 0, 0};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

int lit_count(const std::vector<uint32_t>& frame, Rect area) {
  int n = 0;
  for (int y = area.y; y < area.y + area.h && y < FRAME_HEIGHT; y++)
    for (int x = area.x; x < area.x + area.w && x < FRAME_WIDTH; x++)
      if (frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF) n++;
  return n;
}

::testing::AssertionResult same_box(Rect got, Rect want) {
  if (got.x == want.x && got.y == want.y && got.w == want.w && got.h == want.h)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "lit " << got.x << "," << got.y << " " << got.w << "x" << got.h << ", want "
         << want.x << "," << want.y << " " << want.w << "x" << want.h;
}

// Runs the game until its script stands, then lets the render thread type for `frames`.
class ShownGame {
 public:
  ShownGame(const std::string& ini, const std::string& script) {
    folder_.write("system/System.ini", ini);
    folder_.write("start.txt", script);
    vars_clear_scene();
    vars_clear_persistent();
    // The text settings are read once a process: this game reads its own.
    g_text_settings.loaded = 0;
  }
  ~ShownGame() {
    if (engine_) {
      engine_request_quit();
      engine_->pump();
      engine_->stop();
    }
    g_quit.store(0);
    g_skip_mode.store(0);
    g_system.skip_absolute.store(0);
    vars_clear_scene();
    vars_clear_persistent();
    g_text_settings = settings_;
  }
  GameFolder& folder() { return folder_; }
  bool start() {
    engine_ = std::make_unique<EngineHarness>(folder_);
    return engine_->start() && wait_ready(*engine_);
  }
  EngineHarness& engine() { return *engine_; }
  // The scene goes live (the script parks in a loop, which draws nothing by itself) and
  // the render thread types `frames` frames.
  std::vector<uint32_t> typed(int frames = 90) {
    if (!engine_->lock_scene()) return {};
    scene_set_live(1);
    engine_->unlock_scene();
    EXPECT_TRUE(engine_->step(frames));
    return engine_->frame();
  }

 private:
  TextSettings settings_ = g_text_settings;
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
  std::unique_ptr<EngineHarness> engine_;
};

// The fake font (tests/support/fake_font.h) at cell S: a single-byte glyph is S / 2 - 1 wide
// and S - S / 4 high at (x + 1, line y + 1) and advances S / 2; lines start at the 10-pixel
// ruby band.
int narrow_width(int s) { return s / 2 - 1; }
int glyph_height(int s) { return s - s / 4; }

TEST(TextShown, CreateTextBoxesShowEveryLineThatFits) {
  FakeFontScope fake;
  // AUTO boxes at four sizes in a row at y 0; fixed 150-wide boxes of "AB<BR>CD" at size 24
  // (a line needs 10 + 24 rows, two need 10 + 48, and the margin row of 16 stays free).
  const int sizes[] = {12, 16, 24, 40};
  struct Fixed {
    int height;
    int lines;
  } fixed[] = {{49, 0}, {50, 1}, {73, 1}, {74, 2}};
  std::string body;
  for (int k = 0; k < 4; k++)
    body += "\tCreateText(\"auto" + std::to_string(k) + "\", 100, " + std::to_string(k * 250) +
            ", 0, AUTO, AUTO, \"<FONT SIZE=" + std::to_string(sizes[k]) + ">auto\");\n";
  for (int k = 0; k < 4; k++)
    body += "\tCreateText(\"fixed" + std::to_string(k) + "\", 100, " + std::to_string(k * 200) +
            ", 200, 150, " + std::to_string(fixed[k].height) + ", \"AB<BR>CD\");\n";
  body += "\tDraw(100);\n";
  ShownGame game(system_ini(24), start_script(body));
  ASSERT_TRUE(game.start());
  const std::vector<uint32_t> frame = game.typed();
  ASSERT_FALSE(frame.empty());
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE("AUTO at size " + std::to_string(sizes[k]));
    const int s = sizes[k];
    // Four glyphs from x + 1, one advance apart, their tops one row below the ruby band.
    EXPECT_TRUE(same_box(lit_box(frame, {k * 250, 0, 250, 150}),
                         {k * 250 + 1, 11, 3 * (s / 2) + narrow_width(s), glyph_height(s)}));
  }
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE("fixed height " + std::to_string(fixed[k].height));
    const int x = k * 200;
    const Rect line1{x, 200 + 10, 150, 24}, line2{x, 200 + 34, 150, 24};
    if (fixed[k].lines >= 1) {
      EXPECT_TRUE(same_box(lit_box(frame, line1),
                           {x + 1, 211, 12 + narrow_width(24), glyph_height(24)}));
    } else {
      EXPECT_EQ(lit_count(frame, {x, 200, 150, 100}), 0);
    }
    if (fixed[k].lines >= 2) {
      EXPECT_TRUE(same_box(lit_box(frame, line2),
                           {x + 1, 235, 12 + narrow_width(24), glyph_height(24)}));
    } else {
      EXPECT_EQ(lit_count(frame, line2), 0);
    }
  }
}

// With a margin column the builder adds it to every advance and keeps it free at the right
// (twice: the box is the surface less it, and a glyph fits while its advance and the margin
// column stay inside the box). An AUTO width holds the whole line, and an AUTO height holds
// every line the builder makes in a given width.
TEST(TextShown, AutoBoxesHoldTheirTextWithAMarginColumn) {
  FakeFontScope fake;
  // [テキスト] margin_line=4
  const std::string margin = "[\x83\x65\x83\x4C\x83\x58\x83\x67]\r\nmargin_line=4\r\n";
  const std::string body =
      "\tCreateText(\"wide\", 100, 0, 0, AUTO, AUTO, \"abcdefghij\");\n"
      "\tCreateText(\"tall\", 100, 0, 200, 100, AUTO, \"abcdefghijklmno\");\n"
      "\tDraw(100);\n";
  ShownGame game(system_ini(24, nullptr, margin.c_str()), start_script(body));
  ASSERT_TRUE(game.start());
  const std::vector<uint32_t> frame = game.typed();
  ASSERT_FALSE(frame.empty());
  // Glyphs every 12 + 4 pixels: ten on one line.
  EXPECT_TRUE(same_box(lit_box(frame, {0, 0, 1024, 100}), {1, 11, 9 * 16 + narrow_width(24), 18}));
  // In 100 pixels a glyph fits while x + 12 + 4 < 96: five a line, three lines.
  EXPECT_TRUE(same_box(lit_box(frame, {0, 200, 1024, 200}), {1, 211, 4 * 16 + narrow_width(24), 66}));
}

TEST(TextShown, CentredLinesLandInsideTheirSurface) {
  FakeFontScope fake;
  // One message of two centred lines (sizes 24 and 40) at two box widths, and a CreateText
  // whose CENTER tag is taken and ignored.
  for (const int box : {600, 1000}) {
    SCOPED_TRACE("box " + std::to_string(box));
    const std::string body =
        "\tCreateName(\"msg\");\n"
        "\tLoadText(\"main\", \"msg\", \"c1\", " +
        std::to_string(box) +
        ", 576, 0, 16);\n"
        "\tRequest(\"msg/*\", Enter);\n"
        "\tCreateText(\"plain\", 100, 0, 400, 600, AUTO, \"<CENTER>ab</CENTER>\");\n"
        "\tDraw(100);\n";
    const std::string pre =
        "<PRE msg>\n"
        "[c1]<CENTER>ab</CENTER>\n<CENTER><FONT SIZE=40>abcd</FONT></CENTER>\n"
        "</PRE>\n";
    ShownGame game(system_ini(24), start_script(body, pre));
    ASSERT_TRUE(game.start());
    const std::vector<uint32_t> frame = game.typed();
    ASSERT_FALSE(frame.empty());
    // Line 1 (size 24, y 10): its last glyph b at x 13, its bitmap 12 wide (11 rounded up to
    // 4); the shift is (box - 12 - 13) / 2. Line 2 (size 40, y 34): d at x 61, 20 wide.
    const int shift1 = (box - 12 - 13) / 2, shift2 = (box - 20 - 61) / 2;
    EXPECT_TRUE(same_box(lit_box(frame, {0, 0, 1024, 34}), {1 + shift1, 11, 23, 18}));
    EXPECT_TRUE(same_box(lit_box(frame, {0, 34, 1024, 100}), {1 + shift2, 35, 79, 30}));
    EXPECT_TRUE(same_box(lit_box(frame, {0, 400, 1024, 100}), {1, 411, 23, 18}));
  }
}

TEST(TextShown, SkipModeShowsOnlyTheLastPage) {
  FakeFontScope fake;
  // Three pages: six characters, two, then one; every page starts at the box's top left.
  const std::string body =
      "\tCreateName(\"msg\");\n"
      "\tLoadText(\"main\", \"msg\", \"p1\", 1024, 576, 0, 16);\n"
      "\tRequest(\"msg/*\", Enter);\n"
      "\tDraw(100);\n";
  const std::string pre = "<PRE msg>\n[p1]ABCDEF\n\nAB\n\nA\n</PRE>\n";
  ShownGame game(system_ini(24), start_script(body, pre));
  ASSERT_TRUE(game.start());
  g_system.skip_absolute.store(1);
  g_skip_mode.store(1);
  // Long frames, so each step reveals many characters at once.
  ASSERT_TRUE(game.engine().lock_scene());
  scene_set_live(1);
  game.engine().unlock_scene();
  for (int i = 0; i < 40; i++) {
    game.engine().advance(500);
    ASSERT_TRUE(game.engine().step(1));
  }
  const std::vector<uint32_t> frame = game.engine().frame();
  ASSERT_FALSE(frame.empty());
  EXPECT_TRUE(same_box(lit_box(frame, {0, 0, 1024, 100}), {1, 11, narrow_width(24), 18}))
      << "only the A of the last page";
}

// A game that saves slot 1 at its checkpoint and loads it once: the texts shown at the save
// come back as they were.
TEST(TextShown, TextsShownAtASaveComeBackAfterTheLoad) {
  FakeFontScope fake;
  const std::string body =
      "\tCreateText(\"ct\", 100, 0, 300, 400, AUTO, \"created text\");\n"
      "\tCreateName(\"msg\");\n"
      "\tLoadText(\"main\", \"msg\", \"s1\", 1024, 576, 0, 16);\n"
      "\tCreateName(\"half\");\n"
      "\tLoadText(\"main\", \"half\", \"h1\", 1024, 576, 0, 16);\n"
      "\tRequest(\"msg/*\", Enter);\n"
      "\tRequest(\"half/*\", Enter);\n"
      "\tDraw(100);\n";
  // The checkpoint: the test looks, then the clock passes the Wait.
  const std::string after =
      "\tWait(600000);\n"
      "\tSave(1);\n"
      "\tif (#loaded == 0) {\n"
      "\t\t#loaded = 1;\n"
      "\t\tDelete(\"ct\");\n\t\tDelete(\"msg\");\n"
      "\t\tLoad(1);\n"
      "\t}\n"
      "\t$phase = 2;\n";
  const std::string pre =
      "<PRE msg>\n[s1]a message\nof two lines\n</PRE>\n"
      "<PRE half>\n[h1]<BR><BR><BR><BR><BR><BR>typed<K>not yet\n</PRE>\n";
  ShownGame game(system_ini(24), start_script(body, pre, after));
  ASSERT_TRUE(game.start());
  const std::vector<uint32_t> before = game.typed(60);
  ASSERT_NE(number_of("$phase"), 2) << "the checkpoint still stands";
  const Rect message{0, 0, 1024, 100}, half{0, 100, 1024, 100}, created{0, 300, 1024, 100};
  ASSERT_GT(lit_count(before, message), 0);
  ASSERT_GT(lit_count(before, half), 0);
  ASSERT_GT(lit_count(before, created), 0);
  // "typed" only: the rest waits for a click.
  ASSERT_TRUE(same_box(lit_box(before, half), {1, 107, 4 * 12 + narrow_width(24), 18}));

  ASSERT_TRUE(game.engine().wait_until(
      [&] {
        game.engine().advance(1000);
        return number_of("$phase") == 2;
      },
      30));
  ASSERT_EQ(number_of("#loaded"), 1);
  const std::vector<uint32_t> loaded = game.typed(10);
  for (const Rect& r : {message, half, created}) {
    SCOPED_TRACE(r.y);
    EXPECT_EQ(lit_count(loaded, r), lit_count(before, r));
    EXPECT_TRUE(same_box(lit_box(loaded, r), lit_box(before, r)));
  }
}

// A single picture named without a conversion is the click wait's icon.
TEST(TextShown, ASinglePictureWaitIconShowsAtAClickWait) {
  FakeFontScope fake;
  PngSpec spec;
  spec.width = spec.height = 8;
  spec.colour_type = 2;
  spec.pixels.assign(8 * 8 * 3, 0);
  for (size_t i = 0; i < spec.pixels.size(); i += 3) spec.pixels[i] = 255;  // red
  // [アイコン] icon_line=image\one.png#1
  const std::string icon = "[\x83\x41\x83\x43\x83\x52\x83\x93]\r\nicon_line=image\\one.png#1\r\n";
  const std::string body =
      "\tCreateName(\"msg\");\n"
      "\tLoadText(\"main\", \"msg\", \"k1\", 1024, 576, 0, 16);\n"
      "\tRequest(\"msg/*\", Enter);\n"
      "\tDraw(100);\n";
  const std::string pre = "<PRE msg>\n[k1]AB<K>CD\n</PRE>\n";
  ShownGame game(system_ini(24, nullptr, icon.c_str()), start_script(body, pre));
  game.folder().write("image/one.png", png_write(spec));
  ASSERT_TRUE(game.start());
  const std::vector<uint32_t> frame = game.typed(60);
  ASSERT_FALSE(frame.empty());
  // The icon stands right of B (x 13 + 11) at the line's top.
  int red = 0;
  for (int y = 0; y < 60; y++)
    for (int x = 20; x < 60; x++)
      if ((frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF) == 0xFF0000) red++;
  EXPECT_EQ(red, 64);
}

// In auto mode a click wait lasts 100 ms for each character shown since the wait before it:
// three runs of ten characters, each ended by a K, wait about a second each, not one, two
// and three seconds.
TEST(TextShown, AutoModeWaitsCountTheCharactersSinceTheLastWait) {
  FakeFontScope fake;
  const std::string body =
      "\t#SYSTEM_auto_wait_per_character = 100;\n"
      "\t$SYSTEM_text_auto = 1;\n"
      "\tCreateName(\"msg\");\n"
      "\tLoadText(\"main\", \"msg\", \"a1\", 1024, 576, 0, 16);\n"
      "\tRequest(\"msg/*\", Enter);\n"
      "\tDraw(100);\n";
  const std::string pre =
      "<PRE msg>\n[a1]abcdefghij<K>klmnopqrst<K>uvwxyzabcd<K>efg\n</PRE>\n";
  ShownGame game(system_ini(24), start_script(body, pre));
  ASSERT_TRUE(game.start());
  EngineHarness& engine = game.engine();
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* o = find_text_object();
  std::vector<int> waits;
  for (int i = 0; o && o->text && i < TEXT_SLOTS && waits.size() < 3; i++)
    if (o->text->wait[i] == TEXT_WAIT_CLICK) waits.push_back(i);
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_EQ(waits.size(), 3u);
  // The clock when each wait began its timed run and when the text went past it.
  uint32_t began[3] = {0, 0, 0}, ended[3] = {0, 0, 0};
  for (int frame = 0; frame < 600 && !ended[2]; frame++) {
    ASSERT_TRUE(engine.step(1));
    ASSERT_TRUE(engine.lock_scene());
    for (int k = 0; k < 3; k++) {
      const int slot = waits[size_t(k)];
      if (!began[k] && o->text->wait[slot] == TEXT_WAIT_TIMED) began[k] = engine.now();
      if (began[k] && !ended[k] && o->text->cursor > slot) ended[k] = engine.now();
    }
    engine.unlock_scene();
  }
  g_auto_mode.store(0);
  for (int k = 0; k < 3; k++) {
    ASSERT_NE(ended[k], 0u) << "wait " << k;
    const uint32_t held = ended[k] - began[k];
    EXPECT_GE(held, 960u) << "wait " << k;
    EXPECT_LE(held, 1100u) << "wait " << k;
  }
}

// The player hides the message window at a click wait; auto mode (when its wait runs out)
// and skip mode (when it reaches the wait) bring the window back before the text goes on.
TEST(TextShown, AutoAndSkipModesShowAHiddenMessageWindowAgainAtItsWait) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "auto");
    FakeFontScope fake;
    const std::string body =
        "\t#SYSTEM_auto_wait_per_character = 100;\n"
        "\tCreateName(\"msg\");\n"
        "\tLoadText(\"main\", \"msg\", \"a1\", 1024, 576, 0, 16);\n"
        "\tRequest(\"msg/*\", Enter);\n"
        "\tRequest(\"msg/*\", Hideable);\n"
        "\tDraw(100);\n";
    const std::string pre = "<PRE msg>\n[a1]abcdefghij<K>klmnopqrst<K>uvw\n</PRE>\n";
    ShownGame game(system_ini(24), start_script(body, pre));
    ASSERT_TRUE(game.start());
    EngineHarness& engine = game.engine();
    ASSERT_TRUE(engine.lock_scene());
    SceneObject* o = find_text_object();
    int wait = -1;
    for (int i = 0; o && o->text && i < TEXT_SLOTS && wait < 0; i++)
      if (o->text->wait[i] == TEXT_WAIT_CLICK) wait = i;
    scene_set_live(1);
    engine.unlock_scene();
    ASSERT_GE(wait, 0);
    const Rect area{0, 0, 1024, 100};
    // Typed up to the first wait, which stands: the window shows the first ten characters.
    auto at_wait = [&] {
      EXPECT_TRUE(engine.lock_scene());
      const bool there = o->text->cursor == wait;
      engine.unlock_scene();
      return there;
    };
    for (int frame = 0; frame < 300 && !at_wait(); frame++) ASSERT_TRUE(engine.step(1));
    ASSERT_TRUE(engine.step(3));
    ASSERT_TRUE(at_wait());
    const std::vector<uint32_t> shown = engine.frame();
    ASSERT_GT(lit_count(shown, area), 0);
    // The player hides it, as the Space key does: the flag, and the screen drawn anew.
    mode_set_text_erase(1);
    ASSERT_TRUE(engine.lock_scene());
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    engine.unlock_scene();
    ASSERT_TRUE(engine.step(2));
    EXPECT_EQ(lit_count(engine.frame(), area), 0) << "the window did not hide";
    if (skip) {
      g_system.skip_absolute.store(1);
      g_skip_mode.store(1);
    } else {
      g_auto_mode.store(1);
    }
    for (int frame = 0; frame < 300 && g_text_erase.load(); frame++) ASSERT_TRUE(engine.step(1));
    EXPECT_EQ(g_text_erase.load(), 0);
    ASSERT_TRUE(engine.step(2));
    EXPECT_GT(lit_count(engine.frame(), area), 0) << "the window stayed hidden";
    g_auto_mode.store(0);
    g_skip_mode.store(0);
    g_system.skip_absolute.store(0);
  }
}

// With the installed fonts: a tab, DEL, a character the face lacks (∑, 0x8794) and one of
// the user-defined area (0xF040) leave the other characters of the line, and the later
// lines, where the font's advances put them.
TEST(TextShown, CharactersWithoutAGlyphLeaveTheRestInPlace) {
  font_backend_set(nullptr);
  const char kMsPGothic[] = "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E";
  const std::string line = "a\tb\x7F\x87\x94\xF0\x40x";
  const std::string body =
      "\tCreateName(\"msg\");\n"
      "\tLoadText(\"main\", \"msg\", \"g\", 1024, 576, 0, 16);\n"
      "\tRequest(\"msg/*\", Enter);\n"
      "\tCreateText(\"ct\", 100, 0, 300, 600, AUTO, \"" + line + "\");\n"
      "\tDraw(100);\n";
  const std::string pre = "<PRE msg>\n[g1]" + line + "\nlast\n[g2]<BR><BR><BR>more\n</PRE>\n";
  ShownGame game(system_ini(24, kMsPGothic), start_script(body, pre));
  ASSERT_TRUE(game.start());
  const std::vector<uint32_t> frame = game.typed(120);
  ASSERT_FALSE(frame.empty());
  // Where the x lands: the advances of the characters before it.
  int x_at = 0, x_width = 0, x_origin = 0;
  {
    LockGuard lock(LOCK_TEXT);
    Font font = {};
    ASSERT_EQ(font_create_default(&font), 1);
    for (size_t k = 0; k < line.size();) {
      const bool wide = (uint8_t(line[k]) >= 0x81 && uint8_t(line[k]) <= 0x9F) ||
                        uint8_t(line[k]) >= 0xE0;
      const int code = wide ? (uint8_t(line[k]) << 8) | uint8_t(line[k + 1]) : uint8_t(line[k]);
      GlyphSlotMetrics m = {};
      ASSERT_EQ(glyph_get_metrics(&font, code, &m), 1) << std::hex << code;
      if (k + 1 == line.size()) {
        x_width = m.width;
        x_origin = m.origin_x;
      } else {
        x_at += m.advance_x;
      }
      k += wide ? 2 : 1;
    }
    font_destroy(&font);
  }
  for (const int top : {0, 300}) {
    SCOPED_TRACE(top);
    // The x is drawn where its advance puts it, and nothing lies beyond it on its line.
    EXPECT_GT(lit_count(frame, {x_at + x_origin, top + 10, x_width, 24}), 0);
    EXPECT_EQ(lit_count(frame, {x_at + x_origin + x_width + 2, top + 10, 300, 24}), 0);
  }
  // The block's later line and its later message.
  EXPECT_GT(lit_count(frame, {0, 34, 200, 24}), 0) << "last";
  EXPECT_GT(lit_count(frame, {0, 58, 200, 60}), 0) << "more";
}

// The same characters reach the other two users of glyphs: a font that LoadFont renders
// ahead keeps one glyph for each of them, and the backlog draws its row past them.
TEST(TextShown, CharactersWithoutAGlyphKeepLoadFontAndTheBacklogWhole) {
  font_backend_set(nullptr);
  const char kMsPGothic[] = "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E";
  // [バックログ] script; the default font draws white.
  const std::string extra =
      "inline=#FFFFFF\r\n[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\nscript=backlog.txt\r\n";
  const std::string body =
      "\tLoadFont(\"f\", \"" + std::string(kMsPGothic) +
      "\", 24, #FFFFFF, #000000, normal, NULL, \"a\t\x7F\x87\x94\xF0\x40x\");\n"
      "\tSetBacklog(\"a\x7F\x87\x94\xF0\x40x\", NULL, NULL);\n";
  ShownGame game(system_ini(24, kMsPGothic, extra.c_str()), start_script(body));
  game.folder().write("backlog.txt",
                      "\nchapter main\n{\n"
                      "\tCreateColor(\"shade\", 0, 0, 0, 1024, 576, #000040);\n"
                      "\tCreateBacklog(\"log\", 10);\n"
                      "\t$opened = 1;\n"
                      "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
                      "}\n");
  ASSERT_TRUE(game.start());
  // One glyph for each of the six characters.
  ASSERT_TRUE(game.engine().lock_scene());
  int glyphs = -1;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1)
      if (SceneObject* o = obj_find_path(root_first_object(r->context_id), "f"))
        for (glyphs = 0; o->glyphs && o->glyphs[glyphs];) glyphs++;
  game.engine().unlock_scene();
  EXPECT_EQ(glyphs, 6);

  game.typed(3);
  game.engine().advance(200);
  ASSERT_TRUE(open_backlog_with_wheel(game.engine()));
  const std::vector<uint32_t> frame = game.typed(3);
  ASSERT_FALSE(frame.empty());
  // The row at y 100, a cell every 19 pixels from x 120: a, DEL (blank), the two characters
  // the face lacks, then the x.
  auto cell = [](int c) { return Rect{120 + 19 * c, 100, 19, 24}; };
  auto bright = [&](Rect r) {
    int n = 0;
    for (int y = r.y; y < r.y + r.h; y++)
      for (int x = r.x; x < r.x + r.w; x++) n += (frame[size_t(y) * FRAME_WIDTH + size_t(x)] >> 8 & 0xFF) > 0x80;
    return n;
  };
  EXPECT_GT(bright(cell(0)), 10) << "a";
  EXPECT_EQ(bright(cell(1)), 0) << "DEL";
  EXPECT_GT(bright(cell(4)), 10) << "x";
}

}  // namespace
