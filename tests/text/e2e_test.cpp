// A message end to end: a start script loads a line of a message block (ruby, a K wait, a
// page break) and parks in a loop (a select would take the clicks meant for the text); the
// render thread types it out on the test clock, posted clicks
// end its waits, and the frame and $SYSTEM_last_text show what was revealed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/window.h"
#include "e2e_fixture.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "platform/message.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "text/text.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=TextE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// The line: 仮名 with ruby, "ab", a K wait, "cd", an empty line, "ef".
const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateName(\"msg\");\n"
    "\tLoadText(\"main\", \"msg\", \"l1\", 1024, 576, 0, 16);\n"
    "\t$ready = 1;\n"
    "\twhile ($done == 0) {\n\t}\n"
    "<PRE msg>\n"
    "[l1]<RUBY=\"kana\">\x89\xBC\x96\xBC</RUBY>ab<K>cd\n\nef\n"
    "</PRE>\n"
    "}\n";

std::string text_of(const char* name) {
  Variable* v = var_find(name);
  if (!v) return "";
  char buffer[VAR_TEXT_SIZE];
  var_copy_text(v, buffer, sizeof buffer);
  return buffer;
}

// Any pixel that is not black in the w x h box at (x, y) of the frame.
bool shows(const std::vector<uint32_t>& frame, int x, int y, int w, int h) {
  for (int j = y; j < y + h; j++)
    for (int i = x; i < x + w; i++)
      if (frame[size_t(j) * FRAME_WIDTH + size_t(i)] & 0xFFFFFF) return true;
  return false;
}

// Glyph boxes with the fake font (cell 16, lines at the 10-pixel ruby band): 仮 at x 1, a at
// 33, b at 41, c at 49; ruby above the first line.
struct Box {
  int x, y, w, h;
};
const Box kKana = {1, 11, 14, 12};
const Box kA = {33, 11, 7, 12};
const Box kB = {41, 11, 7, 12};
const Box kC = {49, 11, 7, 12};
const Box kE = {1, 11, 7, 12};
const Box kRuby = {0, 0, 40, 10};

bool shows(const std::vector<uint32_t>& frame, const Box& b) {
  return shows(frame, b.x, b.y, b.w, b.h);
}

// A click, posted while this thread holds the scene (which the window procedure takes to
// offer the click to a typing text). The release is not posted: its handler pauses on the
// clock that this thread moves.
void click(EngineHarness& engine) {
  ASSERT_TRUE(engine.lock_scene());
  msg_post(g_window.main, WM_LBUTTONDOWN, 0, (20 << 16) | 20);
  engine.pump();
  engine.unlock_scene();
}

// The main loop ends through the quit flag: the program's exit code 0.
void end_game(EngineHarness& engine) {
  engine_request_quit();
  EXPECT_FALSE(engine.pump());
  engine.stop();
  g_quit.store(0);
  vars_clear_scene();
}

TEST(TextEndToEnd, AMessageTypesOutWaitsForClicksAndLeavesItsLastLine) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(wait_ready(engine));
  // The object starts erased; the Enter request (not built yet) starts its typing: the
  // text's clock and its text step, then its draw slot.
  SceneObject* o = start_typing(engine);
  ASSERT_NE(o, nullptr);

  // Steps frames until the text's state holds (read under the scene lock), at most 60.
  auto step_until = [&](const std::function<bool(const TextObject*)>& done) {
    for (int i = 0; i < 60; i++) {
      if (!engine.step(1) || !engine.lock_scene()) return false;
      const bool ok = done(o->text);
      engine.unlock_scene();
      if (ok) return true;
    }
    return false;
  };
  // 15 ms per character (speed 0.5 x 30 ms) at about 17 ms a frame: the characters come one
  // or two a frame.
  ASSERT_TRUE(step_until([](const TextObject* t) { return t->cursor >= 1; }));
  std::vector<uint32_t> frame = engine.frame();
  EXPECT_TRUE(shows(frame, kKana));
  EXPECT_FALSE(shows(frame, kB));
  // Then the K wait holds the text.
  ASSERT_TRUE(step_until([](const TextObject* t) { return t->wait[4] == TEXT_WAIT_INPUT; }));
  ASSERT_TRUE(engine.step(4));
  frame = engine.frame();
  EXPECT_TRUE(shows(frame, kA));
  EXPECT_TRUE(shows(frame, kB));
  EXPECT_TRUE(shows(frame, kRuby));
  EXPECT_FALSE(shows(frame, kC));
  EXPECT_EQ(text_of("$SYSTEM_last_text"), "\x89\xBC\x96\xBC" "ab");

  ASSERT_NO_FATAL_FAILURE(click(engine));
  // On to the page break, which waits too.
  ASSERT_TRUE(step_until([](const TextObject* t) { return t->wait[8] == TEXT_WAIT_INPUT; }));
  frame = engine.frame();
  EXPECT_TRUE(shows(frame, kC));
  EXPECT_EQ(text_of("$SYSTEM_last_text"), "cd");
  // The next click clears the page and types the second one.
  ASSERT_NO_FATAL_FAILURE(click(engine));
  ASSERT_TRUE(step_until([](const TextObject* t) { return t->cursor >= 10; }));
  ASSERT_TRUE(engine.step(1));
  frame = engine.frame();
  EXPECT_FALSE(shows(frame, kA)) << "the first page was cleared";
  EXPECT_TRUE(shows(frame, kE));
  EXPECT_EQ(text_of("$SYSTEM_last_text"), "ef");

  end_game(engine);
}

// With $SYSTEM_text_waitkey on, a click while a line types shows the rest of it at once, up
// to its K wait, and is used up there: the K wait still holds the text. Without the click
// the twelve letters take about eleven frames.
TEST(TextEndToEnd, AClickWhileALineTypesShowsItWholeAndIsUsedUp) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
               "\t$SYSTEM_text_waitkey = 1;\n"
               "\tCreateName(\"msg\");\n"
               "\tLoadText(\"main\", \"msg\", \"l1\", 1024, 576, 0, 16);\n"
               "\t$ready = 1;\n"
               "\twhile ($done == 0) {\n\t}\n"
               "<PRE msg>\n"
               "[l1]abcabcabcabc<K>cd\n"
               "</PRE>\n"
               "}\n");
  vars_clear_scene();
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(wait_ready(engine));
  SceneObject* o = start_typing(engine);
  ASSERT_NE(o, nullptr);
  auto state = [&](int* cursor, bool* at_k) {
    if (!engine.lock_scene()) return false;
    *cursor = o->text->cursor;
    *at_k = false;
    for (int i = 0; i < TEXT_SLOTS; i++) *at_k |= o->text->wait[i] == TEXT_WAIT_INPUT;
    engine.unlock_scene();
    return true;
  };
  int cursor = 0;
  bool at_k = false;
  for (int i = 0; i < 60 && cursor < 1; i++) {
    ASSERT_TRUE(engine.step(1));
    ASSERT_TRUE(state(&cursor, &at_k));
  }
  ASSERT_GE(cursor, 1);
  ASSERT_FALSE(at_k);
  ASSERT_NO_FATAL_FAILURE(click(engine));
  for (int i = 0; i < 3 && !at_k; i++) {
    ASSERT_TRUE(engine.step(1));
    ASSERT_TRUE(state(&cursor, &at_k));
  }
  EXPECT_TRUE(at_k) << "the click did not show the line whole (cursor " << cursor << ")";
  ASSERT_TRUE(engine.step(4));
  ASSERT_TRUE(state(&cursor, &at_k));
  EXPECT_TRUE(at_k) << "the click also passed the K wait";
  EXPECT_EQ(text_of("$SYSTEM_last_text"), "abcabcabcabc");
  end_game(engine);
}

}  // namespace
