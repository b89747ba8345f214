// The backlog in the running engine: the wheel opens it from the game, its script makes the
// backlog object, and the render thread draws the rows and the voice icon into the frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "e2e_fixture.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "pointer_input.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/script.h"
#include "script/var.h"
#include "text/backlog.h"
#include "var_read.h"

namespace {

const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=BacklogE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
    "[\x83t\x83H\x83\x93\x83g]\r\nface=Fake\r\nsize=20\r\ninline=#FFFFFF\r\n"
    "[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\nscript=backlog.txt\r\nicon_voice=icon%d.png#3\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

const char kBacklogScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"shade\", 0, 0, 0, 1024, 576, #000040);\n"
    "\tCreateBacklog(\"log\", 10);\n"
    "\t$opened = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

Bytes icon_png() {
  PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.colour_type = 6;
  for (int i = 0; i < 16 * 16; i++) spec.pixels.insert(spec.pixels.end(), {255, 0, 0, 255});
  return png_write(spec);
}

TEST(BacklogEndToEnd, TheWheelOpensTheBacklogWhoseObjectDrawsTheRowsAndTheVoiceIcon) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("backlog.txt", std::string(kBacklogScript));
  for (int i = 0; i < 3; i++) folder.write("icon" + std::to_string(i) + ".png", icon_png());
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_NE(g_backlog, nullptr);
  ASSERT_TRUE(wait_ready(engine));
  // What the text would have revealed: a voiced row and a plain one.
  BacklogVoice voice{"Ann", "ann01.ogg"};
  backlog_append_char(0, &voice);
  for (char c : std::string("AB\nCD")) backlog_append_char(uint8_t(c), nullptr);
  ASSERT_EQ(backlog_row_count(), 1);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();

  engine.advance(200);
  ASSERT_TRUE(open_backlog_with_wheel(engine));
  EXPECT_EQ(g_state.load(), STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(g_backlog->open.load(), 1);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(3));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  auto at = [&](int x, int y) { return frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF; };
  const uint32_t shade = 0x000040;
  // Rows at y 100 and 124, characters from x 120 every 19 pixels: each cell holds glyph
  // pixels brighter than the shade, and nothing is drawn left of the text or right of it.
  auto lit = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++) n += at(x, y) != shade && ((at(x, y) >> 8) & 0xFF) > 0x80;
    return n;
  };
  for (int row = 0; row < 2; row++)
    for (int c = 0; c < 2; c++)
      EXPECT_GT(lit(120 + 19 * c, 100 + 24 * row, 19, 24), 10) << "row " << row << " cell " << c;
  EXPECT_EQ(lit(120 + 38, 100, 40, 48), 0);
  EXPECT_EQ(at(110, 110), shade);
  // The voiced row shows its icon (red) at x 82; the plain row none.
  EXPECT_EQ(at(85, 105), 0xFF0000u);
  EXPECT_EQ(at(85, 129), shade);
  // The scripts stay parked in their selects until the shutdown's quit wakes them: the stop
  // does not wait the whole watchdog for them.
  const uint32_t stop_timeout = g_script_stop_timeout_ms;
  g_script_stop_timeout_ms = 100;
  engine.stop();
  g_script_stop_timeout_ms = stop_timeout;
  g_quit.store(0);  // for the tests after this one in the same run
  vars_clear_scene();
}


// A log of 40 lines, 17 shown: line n (0..39) holds n + 1 letters (30 at most), so the
// letters drawn on the first shown row tell which line the view starts at (23 at the newest
// end, 0 at the oldest). The backlog script binds a vertical scroll bar (track from y 100
// down to y 500, the newest end at the top) and keeps testing it as its select's choice
// until the backlog closes; its Request line runs when the test sets $request.
std::string log_start_script() {
  std::string s = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  for (int n = 0; n < 40; n++)
    s += "\tSetBacklog(\"" + std::string(size_t(n < 30 ? n + 1 : 30), 'A') + "\", NULL);\n";
  // What the game sees of the backlog while it is closed.
  s += "\t$game_rows = BacklogRow();\n\t$game_open = EnableBacklog();\n"
       "\t$game_line = BacklogLine();\n";
  s += "\t$ready = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n";
  return s;
}

const char kScrollingBacklogScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"shade\", 0, 0, 0, 1024, 576, #000040);\n"
    "\tCreateBacklog(\"log\", 10);\n"
    "\tCreateScrollbar(\"bar\", 20, 1000, 100, 1000, 500, 0, VERTICAL, \"thumb.png\");\n"
    "\tSetScrollbar(\"bar\", \"log\");\n"
    "\t$SYSTEM_backlog_enable = 1;\n"
    "\t$rows = BacklogRow();\n"
    "\t$open = EnableBacklog();\n"
    "\t$line = BacklogLine();\n"
    "\t$opened = 1;\n"
    "\twhile ($SYSTEM_backlog_enable) {\n"
    "\t\tselect {\n"
    "\t\t\tcase bar: {\n\t\t\t}\n"
    "\t\t\tif ($request == 1) {\n\t\t\t\t$request = 0;\n\t\t\t\tRequest(\"bar\", Increment);\n\t\t\t}\n"
    "\t\t\tif ($request == 2) {\n\t\t\t\t$line = BacklogLine();\n\t\t\t\t$request = 0;\n\t\t\t}\n"
    "\t\t\tif ($SYSTEM_backlog_enable == 0) {\n\t\t\t\tbreak;\n\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "\t$closed = 1;\n"
    "}\n";

Bytes thumb_png() {
  PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.colour_type = 6;
  for (int i = 0; i < 16 * 16; i++) spec.pixels.insert(spec.pixels.end(), {0, 255, 0, 255});
  return png_write(spec);
}

// The line the first shown row holds, read from the frame: one less than the cells of that
// row (y 100, x from 120 every 19 pixels) that hold letter pixels; -1 without a frame.
int top_line_drawn(EngineHarness& engine) {
  const std::vector<uint32_t> frame = engine.frame();
  if (frame.empty()) return -1;
  int cells = 0;
  for (int c = 0; c < 32; c++) {
    int lit = 0;
    for (int y = 100; y < 124; y++)
      for (int x = 120 + 19 * c; x < 139 + 19 * c; x++) {
        const uint32_t p = frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF;
        lit += p != 0x000040 && ((p >> 8) & 0xFF) > 0x80;
      }
    cells += lit > 10;
  }
  return cells - 1;
}

// Lets the engine run until the frame shows `line` at the top of the backlog; false (with
// what was last drawn) when it does not.
::testing::AssertionResult shows_line(EngineHarness& engine, int line) {
  int drawn = -1;
  if (pump_until(engine, [&] { return (drawn = top_line_drawn(engine)) == line; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the top row shows line " << drawn << ", not " << line;
}

// The backlog script's scroll bar has taken the press on its thumb.
bool thumb_held(EngineHarness& engine) {
  if (!engine.lock_scene()) return false;
  bool held = false;
  for (RenderNode* n = g_render_lists[1].head.next; n; n = n->next)
    if (n->object && n->object->scrollbar) held = n->object->scrollbar->dragging != 0;
  engine.unlock_scene();
  return held;
}

// Holds the select's choice tests at their gate, so inputs posted meanwhile all arrive before
// a case looks at them (the gate is taken like its other holders take it: one that holds it
// now lets go first). Opened again with event_set(g_walk_gate).
bool hold_choice_tests(EngineHarness& engine) {
  return pump_until(engine, [] { return event_try_take(g_walk_gate) != 0; });
}

// The select of the backlog script waits for input again.
bool select_waits() {
  const Handle select = g_script_roots[1].first_block.event;
  return select != HANDLE_NONE && select != 0 && event_waiter_count(select) > 0;
}

TEST(BacklogEndToEnd, EveryWayOfMovingItsScrollBarScrollsTheBacklogAndNewerAtTheNewestClosesIt) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", log_start_script());
  folder.write("backlog.txt", std::string(kScrollingBacklogScript));
  folder.write("thumb.png", thumb_png());
  for (int i = 0; i < 3; i++) folder.write("icon" + std::to_string(i) + ".png", icon_png());
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(wait_ready(engine));
  ASSERT_EQ(backlog_row_count(), 40);
  // Closed: the rows are there, the view at the newest end.
  EXPECT_EQ(number_of("$game_rows"), 40);
  EXPECT_EQ(number_of("$game_open"), 0);
  EXPECT_EQ(number_of("$game_line"), 0);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  engine.advance(200);
  ASSERT_TRUE(open_backlog_with_wheel(engine));
  ASSERT_TRUE(shows_line(engine, 23));
  // The backlog script sees it open, at the newest end.
  EXPECT_EQ(number_of("$rows"), 40);
  EXPECT_EQ(number_of("$open"), 1);
  EXPECT_EQ(number_of("$line"), 0);

  // Each input waits out the key-repeat guard, and the select takes it from its wait.
  auto ready = [&] {
    engine.advance(WNDPROC_KEY_GUARD_MS + 2);
    return pump_until(engine, select_waits);
  };
  // What BacklogLine gives the backlog script now (1, which no view is, when it did not run).
  // The script clears $request only once $line holds the value, so the wait sees it stored.
  auto line_seen = [&] {
    var_set_number(var_get_or_create("$line"), 1);
    if (!ready()) return 1.0;
    var_set_number(var_get_or_create("$request"), 2);
    event_set(g_var_changed);
    pump_until(engine, [] { return number_of("$request") == 0; });
    return number_of("$line");
  };
  auto wheel = [&](int delta) {
    msg_post(g_window.main, WM_MOUSEWHEEL, uintptr_t(uint32_t(delta) << 16), 0);
    return engine.pump_passing_waits();
  };
  struct Key {
    uint32_t vk, scan;
  };
  const Key kDown{VK_DOWN, 0x50}, kUp{VK_UP, 0x48}, kPageDown{VK_NEXT, 0x51},
      kPageUp{VK_PRIOR, 0x49}, kHome{VK_HOME, 0x47}, kEnd{VK_END, 0x4F};
  auto key = [&](Key k) { return key_press(engine, k.vk, k.scan, true); };

  // The script's Request: Increment is a line older.
  ASSERT_TRUE(ready());
  var_set_number(var_get_or_create("$request"), 1);
  event_set(g_var_changed);
  EXPECT_TRUE(shows_line(engine, 22)) << "Request Increment";
  EXPECT_EQ(line_seen(), -1);
  // The bar's decrement is a line newer, its increment a line older; a page is the rows
  // shown; Home is the newest end, End the oldest.
  struct Step {
    const char* what;
    std::function<bool()> input;
    int line;
  };
  const Step steps[] = {
      {"wheel down", [&] { return wheel(-120); }, 21},
      {"Down", [&] { return key(kDown); }, 20},
      {"wheel up", [&] { return wheel(120); }, 21},
      {"Up", [&] { return key(kUp); }, 22},
      {"Page Down", [&] { return key(kPageDown); }, 5},
      {"Page Up", [&] { return key(kPageUp); }, 22},
      {"End", [&] { return key(kEnd); }, 0},
      {"Home", [&] { return key(kHome); }, 23},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(step.input());
    EXPECT_TRUE(shows_line(engine, step.line));
    // At the oldest end the view is as far back as it goes.
    if (step.line == 0) {
      EXPECT_EQ(line_seen(), -23);
    }
  }

  // Dragging the thumb from the top of the track to its middle: half of the 23 older lines.
  // (While the thumb is held, every pass of the select reports its case.)
  ASSERT_TRUE(ready());
  ASSERT_TRUE(pointer_move(engine, 1008, 104));
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(pump_until(engine, [&] { return thumb_held(engine); }));
  // The dummy driver's move reports no button held, so the press is given again where the
  // pointer went; the choice tests wait at their gate until both have arrived.
  ASSERT_TRUE(hold_choice_tests(engine));
  // The select's next pass has read the held button and queues at the gate before the
  // pointer moves: the move comes without the button, and a pass reading the button between
  // the move and the press would end the drag.
  ASSERT_TRUE(pump_until(engine, [] { return event_waiter_count(g_walk_gate) > 0; }));
  ASSERT_TRUE(cursor_set_game_pos(g_window.main, 1008, 300));
  ASSERT_TRUE(pointer_button(engine, true));
  event_set(g_walk_gate);
  ASSERT_TRUE(pump_until(engine, [] { return backlog_view() == -11; }));
  ASSERT_TRUE(pointer_button(engine, false));
  EXPECT_TRUE(shows_line(engine, 12)) << "thumb dragged";
  // A click on the track below the thumb pages older.
  ASSERT_TRUE(ready());
  ASSERT_TRUE(pointer_move(engine, 1008, 480));
  ASSERT_TRUE(pointer_button(engine, true));
  EXPECT_TRUE(shows_line(engine, 0)) << "track clicked";
  ASSERT_TRUE(pointer_button(engine, false));
  // A tap on the track above the thumb (the press and its release come together, both taken
  // before the select's cases look: a press they see held pages again with every select
  // the loop starts, as holding the button does) pages newer all the same, once.
  ASSERT_TRUE(ready());
  ASSERT_TRUE(pointer_move(engine, 1008, 120));
  {
    int x = 0, y = 0, cx = 0, cy = 0;
    ASSERT_TRUE(cursor_game_pos(g_window.main, &x, &y));
    window_game_to_client(x, y, &cx, &cy);
    ASSERT_TRUE(hold_choice_tests(engine));
    ASSERT_TRUE(msg_post(g_window.main, WM_LBUTTONDOWN, MK_LBUTTON, msg_make_lparam(cx, cy)));
    ASSERT_TRUE(msg_post(g_window.main, WM_LBUTTONUP, 0, msg_make_lparam(cx, cy)));
    const bool pumped = engine.pump_passing_waits();
    event_set(g_walk_gate);
    ASSERT_TRUE(pumped);
  }
  EXPECT_TRUE(shows_line(engine, 17)) << "track tapped";

  // Back at the newest row, a line newer closes the backlog: its script leaves the select
  // and ends, and the game goes on.
  ASSERT_TRUE(ready());
  ASSERT_TRUE(key(kHome));
  ASSERT_TRUE(shows_line(engine, 23));
  EXPECT_EQ(g_backlog->open.load(), 1);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(wheel(120));
  EXPECT_TRUE(pump_until(engine, [] {
    return number_of("$closed") == 1 && g_state.load() == STATE_RUNNING;
  }));
  EXPECT_EQ(g_backlog->open.load(), 0);
  EXPECT_EQ(number_of("$SYSTEM_backlog_enable"), 0);

  const uint32_t stop_timeout = g_script_stop_timeout_ms;
  g_script_stop_timeout_ms = 100;
  engine.stop();
  g_script_stop_timeout_ms = stop_timeout;
  g_quit.store(0);
  vars_clear_scene();
}

// A right press while the backlog is open closes it, as its own way out: the backlog
// script leaves its loop and ends, and the game goes on.
TEST(BacklogEndToEnd, ARightPressClosesTheOpenBacklog) {
  FakeFontScope fake;
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", log_start_script());
  folder.write("backlog.txt", std::string(kScrollingBacklogScript));
  folder.write("thumb.png", thumb_png());
  for (int i = 0; i < 3; i++) folder.write("icon" + std::to_string(i) + ".png", icon_png());
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(wait_ready(engine));
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  engine.advance(200);
  ASSERT_TRUE(open_backlog_with_wheel(engine));
  ASSERT_TRUE(shows_line(engine, 23));
  EXPECT_EQ(number_of("$SYSTEM_backlog_enable"), 1);
  engine.advance(WNDPROC_KEY_GUARD_MS + 2);
  ASSERT_TRUE(pump_until(engine, select_waits));
  ASSERT_TRUE(msg_post(g_window.main, WM_RBUTTONDOWN, MK_RBUTTON, msg_make_lparam(500, 300)));
  ASSERT_TRUE(msg_post(g_window.main, WM_RBUTTONUP, 0, msg_make_lparam(500, 300)));
  EXPECT_TRUE(pump_until(engine, [] {
    return number_of("$closed") == 1 && g_state.load() == STATE_RUNNING;
  }));
  EXPECT_EQ(g_backlog->open.load(), 0);
  EXPECT_EQ(number_of("$SYSTEM_backlog_enable"), 0);

  const uint32_t stop_timeout = g_script_stop_timeout_ms;
  g_script_stop_timeout_ms = 100;
  engine.stop();
  g_script_stop_timeout_ms = stop_timeout;
  g_quit.store(0);
  vars_clear_scene();
}

}  // namespace
