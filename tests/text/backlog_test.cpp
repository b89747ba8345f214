#include "text/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "fake_font.h"
#include "game_folder.h"
#include "image_writer.h"
#include "platform/codepage.h"
#include "platform/window.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "text/font.h"

namespace {

// System.ini with the バックログ section: rows of four characters and three 16x16 icons.
std::string system_ini(const char* backlog) {
  return std::string("[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n") +
         "[\x83o\x83\x62\x83N\x83\x8D\x83O]\r\n" + backlog;
}
const char kBacklog4[] = "script=backlog.txt\r\nicon_voice=icon%d.png#3\r\nword_in_row=4\r\n";

Bytes icon_png(uint8_t shade) {
  PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.colour_type = 6;
  spec.pixels.assign(16 * 16 * 4, shade);
  return png_write(spec);
}

// The glyph source the engine starts with: the default font.
const BacklogGlyphSource kFontGlyphs = g_backlog_glyphs;

int bad_start(uint32_t code) { return code == ',' || code == ')'; }
int bad_end(uint32_t code) { return code == '('; }

std::vector<std::string> g_played;
int g_released = 0;
int play(const char* file) {
  g_played.push_back(file);
  return 1;
}
void release() { g_released++; }

int g_mouse_x = 0, g_mouse_y = 0;
int pointer(int* x, int* y) {
  *x = g_mouse_x;
  *y = g_mouse_y;
  return 1;
}

// The units as text: characters as they are; 9 '~', 10 '|', 13 '/', 16 '[', 17 ':'.
std::string units() {
  std::string out;
  for (int i = 0; i < g_backlog->write; i++) {
    uint16_t u = g_backlog->text[i];
    switch (u) {
      case 9: out += '~'; break;
      case 10: out += '|'; break;
      case 13: out += '/'; break;
      case 16: out += '['; break;
      case 17: out += ':'; break;
      default:
        if (u < 0x100) out += char(u);
        else out += "{" + std::to_string(u) + "}";
    }
  }
  return out;
}

// Appends each byte of the text as a code ('\n' is the line end 10).
void append_text(const std::string& text) {
  for (unsigned char c : text) backlog_append_char(c, nullptr);
}

class BacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide hooks (the engine's, installed at start-up) come back at the end.
    saved_hooks_ = g_backlog_hooks;
    saved_pointer_ = g_backlog_pointer;
    start(kBacklog4);
  }
  void TearDown() override {
    backlog_free();
    g_backlog_hooks = saved_hooks_;
    g_backlog_pointer = saved_pointer_;
    g_backlog_glyphs = kFontGlyphs;
    g_display.frame_lock = nullptr;
    g_display.frame_unlock = nullptr;
    std::memset(g_system.backlog_ignore_voice, 0, sizeof g_system.backlog_ignore_voice);
    g_input_held.store(0);
  }
  void start(const char* section) {
    codepage_set(932);
    g_state.store(STATE_RUNNING);
    folder_.write("system/System.ini", system_ini(section));
    for (int i = 0; i < 3; i++) folder_.write("icon" + std::to_string(i) + ".png", icon_png(uint8_t(60 * i)));
    g_backlog_hooks = BacklogHooks{};
    g_backlog_hooks.is_bad_start = bad_start;
    g_backlog_hooks.is_bad_end = bad_end;
    g_backlog_hooks.voice_play = play;
    g_backlog_hooks.voice_release = release;
    g_backlog_pointer = pointer;
    g_played.clear();
    g_released = 0;
    ASSERT_EQ(backlog_init(), 1);
  }
  // An open backlog showing `rows` rows.
  void open(int rows) {
    g_backlog->layout.rows_shown = rows;
    g_backlog->open = 1;
  }
  GameFolder folder_;
  BacklogHooks saved_hooks_{};
  int (*saved_pointer_)(int*, int*) = nullptr;
};

// ---- Appends ----

struct AppendCase {
  const char* name;
  std::string text;
  const char* units;
  int rows;
  int column;
};

TEST_F(BacklogTest, AppendRulesWrapRowsAndKeepLineStartAndEndCharactersInPlace) {
  const AppendCase cases[] = {
      {"a short row", "ab", "ab", 0, 2},
      {"a full row ends with a row end", "abcd", "abcd/", 1, 0},
      {"the fifth character starts a new row", "abcde", "abcd/e", 1, 1},
      {"a bad_start character stays on the full row", "abcd,", "abcd,~", 1, 0},
      {"a second one breaks", "abcd,)", "abcd,~)", 1, 1},
      {"a bad_end character moves to the next row", "abc(xyz", "abc~(xyz/", 2, 0},
      {"a line end after a wrap adds no row", "abcd\n", "abcd|", 1, 0},
      {"a line end after a soft wrap adds no row", "abcd,\n", "abcd,|", 1, 0},
      {"a bad_start character after a line end", "ab\n,", "ab,~", 1, 0},
      {"an empty line is a row", "ab\n\nc", "ab||c", 2, 1},
      {"bad_start on an empty buffer is appended plainly", ",", ",", 0, 1},
      {"a line end on an empty buffer", "\n", "|", 1, 0},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    backlog_clear();
    append_text(c.text);
    EXPECT_EQ(units(), c.units);
    EXPECT_EQ(g_backlog->row_count, c.rows);
    EXPECT_EQ(g_backlog->column, c.column);
  }
}

TEST_F(BacklogTest, VoicesPairsAndDoubleByteCharactersGoInAsUnits) {
  BacklogVoice voice{"Ann", "v\x10" "1.ogg"};  // a mark byte in the name is left out
  EXPECT_EQ(backlog_append_char(0, &voice), 1);
  EXPECT_EQ(backlog_append_char(0x210021, nullptr), 1);  // "!!" of a vertical font
  EXPECT_EQ(backlog_append_char(0x82A0, nullptr), 1);    // a double-byte character
  EXPECT_EQ(units(), "[:Ann:v1.ogg[!!{33440}");
  EXPECT_EQ(g_backlog->column, 3);
  // A long speaker and file name are cut to their fields.
  backlog_clear();
  std::string speaker(200, 's'), file(600, 'f');
  BacklogVoice long_voice{speaker.c_str(), file.c_str()};
  EXPECT_EQ(backlog_append_char('a', &long_voice), 1);
  EXPECT_EQ(units(), "[:" + std::string(BACKLOG_CLASS_BYTES, 's') + ":" +
                         std::string(BACKLOG_FILE_BYTES, 'f') + "[a");
}

TEST_F(BacklogTest, AppendsAreRefusedInASystemScriptForMarksAndWhenTheBufferIsFull) {
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(backlog_append_char('a', nullptr), 0);
  g_state.store(STATE_RUNNING);
  EXPECT_EQ(backlog_append_char(0, nullptr), 0);
  EXPECT_EQ(backlog_append_char(16, nullptr), 0);
  EXPECT_EQ(backlog_append_char(17, nullptr), 0);
  EXPECT_EQ(units(), "");
  // Fill up to the reserve: the last append that fits, then refusals.
  g_backlog->write = BACKLOG_UNITS - BACKLOG_RESERVE;
  std::fill(g_backlog->text, g_backlog->text + g_backlog->write, uint16_t('x'));
  EXPECT_EQ(backlog_append_char('a', nullptr), 1);
  EXPECT_EQ(backlog_append_char('b', nullptr), 0);
  BacklogVoice voice{"A", "v.ogg"};
  EXPECT_EQ(backlog_append_char(0, &voice), 0);
  EXPECT_LE(g_backlog->write, BACKLOG_UNITS);
}

TEST_F(BacklogTest, TwoThreadsAppendingLoseNoUnit) {
  constexpr int kEach = 20000;
  auto writer = [](uint32_t code) {
    for (int i = 0; i < kEach; i++) backlog_append_char(code, nullptr);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // A reader meanwhile: the view and the serialised block.
  for (int i = 0; i < 50; i++) {
    BacklogShownRow rows[BACKLOG_MAX_ROWS];
    backlog_window(rows, BACKLOG_MAX_ROWS);
    uint32_t size = 0;
    mem_free(backlog_serialize(&size));
  }
  a.join();
  b.join();
  int count_a = 0, count_b = 0, breaks = 0;
  for (int i = 0; i < g_backlog->write; i++) {
    uint16_t u = g_backlog->text[i];
    count_a += u == 'a';
    count_b += u == 'b';
    breaks += u == 13;
  }
  EXPECT_EQ(count_a, kEach);
  EXPECT_EQ(count_b, kEach);
  EXPECT_EQ(breaks, 2 * kEach / 4);
  EXPECT_EQ(g_backlog->row_count, breaks);
}

// ---- The serialised block ----

std::string hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

TEST_F(BacklogTest, AnEmptyBacklogSerialisesToTheTwentyByteBlock) {
  uint32_t size = 0;
  uint8_t* block = backlog_serialize(&size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(hex(block, 20), "51 56 53 42 C5 57 F2 F1 14 00 00 00 00 00 00 00 00 00 00 00");
  // The block is zeroed past the length, up to its 64-byte granule and the spare 64 bytes.
  for (int i = 20; i < 128; i++) ASSERT_EQ(block[i], 0) << i;
  mem_free(block);
}

TEST_F(BacklogTest, ABlockRoundTripsItsUnitsColumnAndRows) {
  BacklogVoice voice{"Ann", "v1.ogg"};
  backlog_append_char(0, &voice);
  append_text("hello world\nab(cd,ef\n");
  backlog_append_char(0x82A0, nullptr);
  const std::string before = units();
  const int rows = g_backlog->row_count, column = g_backlog->column;
  uint32_t size = 0;
  uint8_t* block = backlog_serialize(&size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 20u + 2u * (before.size() - 6));  // "{33440}" is one unit
  backlog_clear();
  EXPECT_EQ(units(), "");
  EXPECT_EQ(backlog_restore(block, size), 1);
  EXPECT_EQ(units(), before);
  EXPECT_EQ(g_backlog->row_count, rows);
  EXPECT_EQ(g_backlog->column, column);
  uint32_t again_size = 0;
  uint8_t* again = backlog_serialize(&again_size);
  ASSERT_EQ(again_size, size);
  EXPECT_EQ(std::memcmp(again, block, size), 0);
  mem_free(again);
  mem_free(block);
}

std::vector<uint8_t> block_of(const std::vector<uint16_t>& units_in, uint32_t column = 0,
                              uint32_t rows = 0) {
  std::vector<uint8_t> b(20 + 2 * units_in.size());
  auto put = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, BACKLOG_MAGIC);
  put(4, BACKLOG_SIGNATURE);
  put(8, uint32_t(b.size()));
  put(12, column);
  put(16, rows);
  for (size_t i = 0; i < units_in.size(); i++) {
    b[20 + 2 * i] = uint8_t(units_in[i]);
    b[21 + 2 * i] = uint8_t(units_in[i] >> 8);
  }
  return b;
}

void set_length(std::vector<uint8_t>& b, uint32_t length) {
  for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(length >> (8 * i));
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> block;
  int result;
  const char* units;  // what the backlog holds after
  int rows;
};

TEST_F(BacklogTest, HostileBlocksAreRefusedOrCutAndNeverReadOrDrawnOutOfBounds) {
  const std::vector<uint16_t> ab = {'a', 'b', 13, 'c'};
  std::vector<HostileCase> cases;
  {
    auto b = block_of(ab);
    set_length(b, 0x7FFFFFF0);
    cases.push_back({"length 0x7FFFFFF0", b, 0, "", 0});
  }
  {
    auto b = block_of(ab);
    set_length(b, 10);
    cases.push_back({"length 10", b, 0, "", 0});
  }
  {
    auto b = block_of(ab);
    set_length(b, uint32_t(b.size() + 2));
    cases.push_back({"length past the block", b, 0, "", 0});
  }
  {
    auto b = block_of(ab);
    set_length(b, uint32_t(b.size() - 1));
    cases.push_back({"odd length: the half unit is dropped", b, 1, "ab/", 1});
  }
  {
    auto b = block_of(ab);
    b[0] = 'X';
    cases.push_back({"bad magic", b, 0, "", 0});
  }
  {
    auto b = block_of(ab);
    b[4] ^= 1;
    cases.push_back({"bad signature", b, 0, "", 0});
  }
  {
    auto b = block_of(ab);
    std::memset(b.data(), 0, 4);
    cases.push_back({"first word 0", b, 0, "", 0});
  }
  cases.push_back({"shorter than the header", std::vector<uint8_t>(12, 0x51), 0, "", 0});
  cases.push_back({"unbalanced voice entry", block_of({'a', 10, 16, 17, 'x', 17, 'v', 10, 'b'}),
                   1, "a|[:x:v|b", 1});
  cases.push_back({"voice end without start", block_of({'a', 16, 10, 'b', 16}), 1, "a[|b[", 0});
  cases.push_back({"40-unit row", block_of(std::vector<uint16_t>(40, 'w')), 1,
                   "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww", 0});
  cases.push_back({"a 0 unit ends the text", block_of({'a', 0, 'b'}), 1, "a", 0});
  cases.push_back({"column and rows out of range", block_of({'a', 13, 'b'}, 0x7FFFFFFF, 0x80000000u),
                   1, "a/b", 1});
  {
    // More units than the buffer holds.
    std::vector<uint16_t> many(BACKLOG_UNITS + 1, 'm');
    cases.push_back({"more units than the buffer", block_of(many), 0, "", 0});
  }
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    append_text("old text\n");
    // The block is copied into a heap block of exactly its size, so that any read past it
    // is a sanitizer report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size()]);
    std::memcpy(exact.get(), c.block.data(), c.block.size());
    EXPECT_EQ(backlog_restore(exact.get(), c.block.size()), c.result);
    EXPECT_EQ(units(), c.units);
    EXPECT_EQ(g_backlog->row_count, c.rows);
    EXPECT_GE(g_backlog->column, 0);
    EXPECT_LT(g_backlog->column, 4);
    // Whatever was kept is walked, shown and appended to within bounds.
    open(17);
    BacklogShownRow rows[BACKLOG_MAX_ROWS];
    int n = backlog_window(rows, BACKLOG_MAX_ROWS);
    if (!*c.units) {
      EXPECT_EQ(n, 0) << "nothing kept, no row shown";
    }
    for (int r = 0; r < n; r++) EXPECT_LE(rows[r].count, BACKLOG_CELLS);
    backlog_scroll_oldest(nullptr);
    n = backlog_window(rows, BACKLOG_MAX_ROWS);
    for (int r = 0; r < n; r++) EXPECT_LE(rows[r].count, BACKLOG_CELLS);
    backlog_append_char('z', nullptr);
    g_backlog->open = 0;
  }
  EXPECT_EQ(backlog_restore(nullptr, 100), 0);
}

// A block of exactly the buffer's units is the fullest the writer makes: it is taken, and
// serialised again it gives a block that is taken once more; one unit more is refused.
TEST_F(BacklogTest, ABlockOfExactlyTheBuffersUnitsIsTakenAndWrittenBack) {
  const std::vector<uint8_t> full = block_of(std::vector<uint16_t>(BACKLOG_UNITS, 'm'));
  EXPECT_EQ(backlog_check(full.data(), full.size()), 1);
  ASSERT_EQ(backlog_restore(full.data(), full.size()), 1);
  EXPECT_EQ(g_backlog->write, BACKLOG_UNITS);
  uint32_t size = 0;
  uint8_t* again = backlog_serialize(&size);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(size, full.size());
  EXPECT_EQ(backlog_check(again, size), 1);
  mem_free(again);
  const std::vector<uint8_t> over = block_of(std::vector<uint16_t>(BACKLOG_UNITS + 1, 'm'));
  EXPECT_EQ(backlog_check(over.data(), over.size()), 0);
}

TEST_F(BacklogTest, AWindowShowsTheRowsOfTheViewWithTheirVoices) {
  // Rows: "r0", voiced "r1" (Ann), "r2", voiced "r3" (Bob, ignored), "r4".
  BacklogVoice ann{"Ann", "a.ogg"}, bob{"Bob", "b.ogg"};
  append_text("r0\n");
  backlog_append_char(0, &ann);
  append_text("r1\nr2\n");
  backlog_append_char(0, &bob);
  append_text("r3\nr4\n");
  std::strcpy(g_system.backlog_ignore_voice, "Carl,Bob");
  open(3);
  auto shown = [] {
    BacklogShownRow rows[BACKLOG_MAX_ROWS];
    int n = backlog_window(rows, BACKLOG_MAX_ROWS);
    std::string out;
    for (int r = 0; r < n; r++) {
      if (r) out += ' ';
      for (int c = 0; c < rows[r].count; c++) out += char(rows[r].codes[c]);
      if (rows[r].voiced) out += std::string("(") + rows[r].speaker + ":" + rows[r].file + ")";
    }
    return out;
  };
  EXPECT_EQ(shown(), "r2 r3 r4");
  g_backlog->view = -1;
  EXPECT_EQ(shown(), "r1(Ann:a.ogg) r2 r3");
  g_backlog->view = -2;
  EXPECT_EQ(shown(), "r0 r1(Ann:a.ogg) r2");
  g_backlog->layout.rows_shown = 17;
  g_backlog->view = 0;
  EXPECT_EQ(shown(), "r0 r1(Ann:a.ogg) r2 r3 r4");
}

// ---- Scrolling ----

// A vertical scroll bar on an object of its own: a 101-point track from (700, 100) down to
// (700, 200) (last index 100) and a white thumb `width` x `height` at (700, `y`).
struct ThumbOnTrack {
  Point3 track[101];
  Scrollbar bar{};
  SceneObject* object = new SceneObject{};
  ThumbOnTrack(int width, int height, int y) {
    for (int i = 0; i < 101; i++) track[i] = Point3{700, 100 + i, 0};
    bar.orientation = SCROLL_VERTICAL;
    bar.last_index = 100;
    bar.track = track;
    bar.min_x = bar.max_x = 700;
    bar.min_y = 100;
    bar.max_y = 200;
    bar.thumb = sprite_from_new_image(width, height, 0xFFFFFF, 255);
    if (bar.thumb) {
      bar.thumb->x = 700;
      bar.thumb->y = y;
    }
    object->scrollbar = &bar;
  }
  ~ThumbOnTrack() {
    delete object;
    sprite_release(&bar.thumb);
  }
  ThumbOnTrack(const ThumbOnTrack&) = delete;
  ThumbOnTrack& operator=(const ThumbOnTrack&) = delete;
};

struct ScrollCase {
  const char* name;
  int rows;    // rows stored
  int view;    // before
  int (*op)(SceneObject*);
  int result;
  int after;   // view after
  bool open;   // still open after
  int thumb;   // thumb index after (-1: not moved)
};

TEST_F(BacklogTest, ScrollOperationsMoveTheViewAndTheThumbAndCloseAtTheNewestRow) {
  // Three rows shown; a thumb on a 101-point track (last index 100).
  const ScrollCase cases[] = {
      {"line newer at the newest closes", 10, 0, backlog_scroll_line_newer, 1, 0, false, -1},
      {"line newer", 10, -2, backlog_scroll_line_newer, 1, -1, true, 14},
      {"line older", 10, 0, backlog_scroll_line_older, 1, -1, true, 14},
      {"line older at the oldest does nothing", 10, -7, backlog_scroll_line_older, 0, -7, true, -1},
      {"page newer stops at the newest", 10, -2, backlog_scroll_page_newer, 1, 0, true, 0},
      {"page newer at the newest closes", 10, 0, backlog_scroll_page_newer, 1, 0, false, -1},
      {"page older", 10, 0, backlog_scroll_page_older, 1, -3, true, 42},
      {"page older stops at the oldest", 10, -5, backlog_scroll_page_older, 1, -7, true, 100},
      {"newest", 10, -4, backlog_scroll_newest, 1, 0, true, 0},
      {"newest at the newest closes", 10, 0, backlog_scroll_newest, 1, 0, false, -1},
      {"oldest", 10, 0, backlog_scroll_oldest, 1, -7, true, 100},
      {"rows = rows shown: line older does nothing", 3, 0, backlog_scroll_line_older, 0, 0, true, -1},
      {"rows = rows shown: page older stays", 3, 0, backlog_scroll_page_older, 1, 0, true, 0},
      {"rows = rows shown: oldest stays", 3, 0, backlog_scroll_oldest, 1, 0, true, 0},
      {"fewer rows: oldest stays", 1, 0, backlog_scroll_oldest, 1, 0, true, 0},
  };
  threads_init();
  ThumbOnTrack thumb(8, 8, 100);
  ASSERT_NE(thumb.bar.thumb, nullptr);
  Scrollbar& bar = thumb.bar;
  SceneObject* object = thumb.object;
  for (const ScrollCase& c : cases) {
    SCOPED_TRACE(c.name);
    backlog_clear();
    for (int i = 0; i < c.rows; i++) append_text("x\n");
    open(3);
    g_backlog->view = c.view;
    bar.current_index = -1;
    EXPECT_EQ(c.op(object), c.result);
    EXPECT_EQ(g_backlog->view, c.after);
    EXPECT_EQ(g_backlog->open.load() != 0, c.open);
    EXPECT_EQ(bar.current_index, c.thumb);
    if (c.thumb >= 0) {
      EXPECT_EQ(bar.thumb->y, 100 + c.thumb);
    }
  }
  // A closed backlog does not scroll.
  g_backlog->open = 0;
  g_backlog->view = -2;
  EXPECT_EQ(backlog_scroll_line_newer(object), 0);
  EXPECT_EQ(backlog_scroll_oldest(object), 0);
  EXPECT_EQ(g_backlog->view, -2);
}

TEST_F(BacklogTest, DraggingTheThumbMapsItsPlaceOnTheTrackToTheView) {
  threads_init();
  ThumbOnTrack thumb(8, 8, 100);
  ASSERT_NE(thumb.bar.thumb, nullptr);
  const Scrollbar& bar = thumb.bar;
  SceneObject* object = thumb.object;
  for (int i = 0; i < 10; i++) append_text("x\n");
  open(3);  // the oldest view is -7
  struct Step {
    int x, y, held;
    int result, view, dragging;
  };
  const Step steps[] = {
      {704, 104, 0, 0, 0, 0},    // over the thumb: nothing moves
      {704, 104, 1, 1, 0, 1},    // pressed on the thumb: a drag starts at the newest end
      {704, 150, 1, 1, -3, 1},   // half way: -7 x 50 / 100
      {704, 300, 1, 1, -7, 1},   // past the end: the oldest
      {704, 300, 0, 0, -7, 0},   // released
      {704, 120, 1, 1, -4, 0},   // a press on the track before the thumb pages newer
      {704, 300, 0, 0, -4, 0},   // released, the thumb at y 157
      {704, 180, 1, 1, -7, 0},   // a press after the thumb pages older: the thumb to y 200
      {704, 180, 1, 0, -7, 0},   // held on: the thumb went past the pointer, no page back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.y) + (s.held ? " held" : ""));
    g_mouse_x = s.x;
    g_mouse_y = s.y;
    g_input_held.store(s.held);
    EXPECT_EQ(backlog_scroll_drag(object, s.held), s.result);
    EXPECT_EQ(g_backlog->view, s.view);
    EXPECT_EQ(bar.dragging, s.dragging);
  }
}

// The thumb's edges: its first column and row and its last are on it (the hand, and a press
// there drags), the pixel past each edge is not (the arrow, and a press there pages). The
// thumb is wider than high, so a width and a height taken one for the other show.
TEST_F(BacklogTest, TheThumbsEdgePixelsAreOnItAndThePixelsPastThemAreNot) {
  threads_init();
  ThumbOnTrack thumb(12, 5, 140);
  ASSERT_NE(thumb.bar.thumb, nullptr);
  Scrollbar& bar = thumb.bar;
  SceneObject* object = thumb.object;
  for (int i = 0; i < 10; i++) append_text("x\n");
  open(3);
  struct Point {
    int x, y;
    bool on;
  };
  const Point points[] = {
      {700, 140, true},  {711, 144, true},  {711, 140, true},  {700, 144, true},
      {699, 142, false}, {712, 142, false}, {705, 139, false}, {705, 145, false},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    g_mouse_x = p.x;
    g_mouse_y = p.y;
    g_input_held.store(0);
    backlog_scroll_drag(object, 0);
    EXPECT_EQ(g_backlog->cursor_shape, p.on ? IDC_HAND : IDC_ARROW);
    g_input_held.store(1);
    backlog_scroll_drag(object, 1);
    EXPECT_EQ(bar.dragging, p.on ? 1 : 0);
    g_input_held.store(0);
    backlog_scroll_drag(object, 0);
    bar.thumb->x = 700;
    bar.thumb->y = 140;
  }
}

// ---- Layout, hover, replay and drawing ----

std::vector<uint32_t> g_frame;
void frame_lock(int* w, int* h, uint32_t** p) {
  *w = 1024;
  *h = 576;
  *p = g_frame.data();
}
void frame_unlock() {}

// A fixed 6x4 glyph: coverage 0 in its first column, 1 in the second, 64 elsewhere; code
// 'B' is too large for a cell.
int g_glyph_calls = 0;
int glyph(void*, int code, BacklogCell* cell) {
  g_glyph_calls++;
  cell->width = code == 'B' ? 64 : 6;
  cell->height = code == 'B' ? 20 : 4;
  cell->origin_x = 0;
  cell->origin_y = 10;
  cell->ascent = 12;
  if (code == 'B') return 1;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 8; c++) cell->coverage[r * 8 + c] = uint8_t(c == 0 ? 0 : c == 1 ? 1 : 64);
  return 1;
}
int g_font = 0;
void* begin(BacklogFontInfo* info) {
  info->style = 0;
  info->inline_colour = 0x102030;
  return &g_font;
}
void end(void*) {}

class BacklogDrawTest : public BacklogTest {
 protected:
  void SetUp() override {
    BacklogTest::SetUp();
    threads_init();
    g_frame.assign(1024 * 576, 0xFF000000u);
    g_display.frame_lock = frame_lock;
    g_display.frame_unlock = frame_unlock;
    g_backlog_glyphs = BacklogGlyphSource{begin, glyph, end};
    ASSERT_EQ(backlog_read_layout(), 1);
    open(3);
    dirty_rect_add(0, 0, 1024, 576);
  }
  uint32_t px(int x, int y) const { return g_frame[size_t(y) * 1024 + x] & 0xFFFFFF; }
  // The inline colour 0x102030 blended over black at coverage c.
  static uint32_t ink(int c) {
    return uint32_t(0x30 * c >> 8) | uint32_t(0x20 * c >> 8) << 8 | uint32_t(0x10 * c >> 8) << 16;
  }
};

TEST_F(BacklogDrawTest, RowsAreDrawnIntoTheFrameAtTheLayoutsPlaces) {
  append_text("A A\nA");
  EXPECT_EQ(backlog_render(), 1);
  // Row 0 at y 100: the glyph's top is y + ascent - origin y = 102; x from 120, pitch 19.
  EXPECT_EQ(px(122, 102), ink(255));          // coverage 64 -> 255
  EXPECT_EQ(px(120, 102), 0u);                 // coverage 0 leaves the frame alone
  EXPECT_EQ(px(121, 102), ink(19));             // coverage 1 -> 4 x 1 + 15
  EXPECT_EQ(px(122 + 19, 102), 0u);            // the blank advances without a glyph
  EXPECT_EQ(px(122 + 38, 102), ink(255));
  EXPECT_EQ(px(122, 102 + 24), ink(255));     // row 1
  // A glyph that does not fit its cell ends the draw: nothing after it.
  g_frame.assign(1024 * 576, 0xFF000000u);
  backlog_clear();
  append_text("AB\nA");
  g_backlog->changed = 1;
  backlog_render();
  EXPECT_EQ(px(122, 102), ink(255));
  EXPECT_EQ(px(122, 126), 0u);
  // Nothing is drawn from an empty backlog.
  backlog_clear();
  EXPECT_EQ(backlog_render(), 0);
}

TEST_F(BacklogDrawTest, AnUnchangedViewDrawsFromItsCellsWithoutTheFont) {
  append_text("AA");
  backlog_render();
  backlog_render();
  EXPECT_EQ(g_backlog->changed.load(), 0);
  g_glyph_calls = 0;
  g_frame.assign(1024 * 576, 0xFF000000u);
  backlog_render();
  EXPECT_EQ(px(122, 102), ink(255));
  EXPECT_EQ(g_glyph_calls, 0);
  // A changed view rasterises again.
  append_text("A");
  backlog_render();
  EXPECT_EQ(g_glyph_calls, 3);
}

TEST_F(BacklogDrawTest, HoverPressAndReleaseOverAVoiceIconReplaysItOnce) {
  BacklogVoice ann{"Ann", "a.ogg"};
  append_text("r0\n");
  backlog_append_char(0, &ann);
  append_text("r1\nr2");
  // Row 1's icon lies at (82, 124), 16x16.
  g_mouse_x = 90;
  g_mouse_y = 130;
  backlog_hover_update(g_input_held.load());
  EXPECT_EQ(g_backlog->rows[1].shown, 1);
  EXPECT_EQ(g_backlog->rows[0].shown, 0);
  EXPECT_EQ(g_backlog->cursor_shape, IDC_HAND);
  g_input_held.store(1);
  backlog_hover_update(g_input_held.load());
  EXPECT_EQ(g_backlog->rows[1].shown, 2);
  backlog_render();
  EXPECT_TRUE(g_played.empty());  // a press alone plays nothing
  g_input_held.store(0);
  backlog_hover_update(g_input_held.load());
  EXPECT_EQ(g_backlog->rows[1].shown, 1);
  backlog_render();
  backlog_render();
  EXPECT_EQ(g_played, std::vector<std::string>{"a.ogg"});
  EXPECT_GE(g_released, 1);
  // Leaving the icon asks for the arrow; the unvoiced row 0 never shows a state.
  g_mouse_y = 105;
  backlog_hover_update(g_input_held.load());
  EXPECT_EQ(g_backlog->rows[1].shown, 0);
  EXPECT_EQ(g_backlog->rows[0].shown, 0);
  EXPECT_EQ(g_backlog->cursor_shape, IDC_ARROW);
  backlog_render();
  EXPECT_EQ(g_system.cursor.shape.load(), IDC_ARROW);
  EXPECT_EQ(g_played.size(), 1u);
}

TEST_F(BacklogDrawTest, DrawingHoverScrollingAndAppendsMeetOnTheirLocks) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    BacklogVoice voice{"Ann", "a.ogg"};
    for (int i = 0; i < 4000; i++) backlog_append_char(i % 7 ? 'A' : '\n', i % 50 ? nullptr : &voice);
    done = true;
  });
  std::thread render([&] {
    while (!done) {
      scene_lock();
      backlog_render();
      scene_unlock();
    }
  });
  g_mouse_x = 90;
  g_mouse_y = 106;
  for (int i = 0; !done || i < 50; i++) {
    g_input_held.store(i & 1);
    backlog_hover_update(g_input_held.load());
    backlog_scroll_line_older(nullptr);
    g_backlog->open = 1;
    backlog_scroll_page_newer(nullptr);
    g_backlog->open = 1;
    backlog_invalidate();
  }
  writer.join();
  render.join();
  EXPECT_EQ(g_backlog->row_count, backlog_row_count());
  EXPECT_GT(g_backlog->row_count, 0);
}

// The shown rows come from $SYSTEM_backlog_row_max: 1 to 31 as given, 32 (the most the view
// holds) or more and 0 or less give the 17 of the default.
double g_row_max = 0;
TEST_F(BacklogTest, ShownRowsUpToOneBelowTheViewsRows) {
  const SettingsVarStore held = g_settings_vars;
  g_settings_vars.get_number = [](const char* name, double* value) {
    if (std::strcmp(name, "$SYSTEM_backlog_row_max") != 0) return 0;
    *value = g_row_max;
    return 1;
  };
  for (auto [given, shown] : {std::pair{1, 1}, {20, 20}, {31, 31}, {32, 17}, {33, 17}, {0, 17},
                              {-1, 17}}) {
    g_row_max = given;
    ASSERT_EQ(backlog_read_layout(), 1);
    EXPECT_EQ(g_backlog->layout.rows_shown, shown) << given;
    g_backlog->open = 0;  // reading the layout opens the view
  }
  g_settings_vars = held;
}

TEST_F(BacklogTest, LayoutIsRefusedWhileOpenAndOpeningIsRefusedWhereItMustBe) {
  g_backlog->open = 1;
  EXPECT_EQ(backlog_read_layout(), 0);
  EXPECT_EQ(backlog_invalidate(), 1);
  backlog_close();
  EXPECT_EQ(g_backlog->open.load(), 0);
  EXPECT_EQ(backlog_invalidate(), 0);
  EXPECT_EQ(backlog_read_layout(), 1);
  // No live scene, no gate: opening is refused, a right click included.
  EXPECT_EQ(backlog_open(516), 0);
  g_skip_mode.store(1);
  EXPECT_EQ(backlog_open(38), 0);
  g_skip_mode.store(0);
}

TEST(BacklogStartUp, StartUpNeedsSystemIniAndThreeIconFramesWhenIconsAreNamed) {
  codepage_set(932);
  struct Case {
    const char* name;
    bool ini;
    const char* section;
    int frames;  // icon files written
    int result;
    int per_row;
  };
  const Case cases[] = {
      {"no System.ini", false, "", 0, 0, 0},
      {"no icons named", true, "script=b.txt\r\n", 0, 1, 32},
      {"three frames of four asked, one missing", true, "icon_voice=icon%d.png#4\r\n", 3, 1, 32},
      {"two frames", true, "icon_voice=icon%d.png#3\r\n", 2, 0, 0},
      {"no '#'", true, "icon_voice=icon%d.png\r\n", 3, 0, 0},
      {"a count that is no integer", true, "icon_voice=icon%d.png#x\r\n", 3, 0, 0},
      {"a negative count", true, "icon_voice=icon%d.png#-1\r\n", 3, 0, 0},
      {"a string conversion", true, "icon_voice=icon%s.png#3\r\n", 3, 0, 0},
      {"no conversion: one picture for every frame", true, "icon_voice=icon0.png#3\r\n", 1, 1, 32},
      {"word_in_row above 32", true, "word_in_row=40\r\n", 0, 1, 32},
      {"word_in_row 10", true, "word_in_row=10\r\n", 0, 1, 10},
      {"word_in_row 31", true, "word_in_row=31\r\n", 0, 1, 31},
      {"word_in_row 33", true, "word_in_row=33\r\n", 0, 1, 32},
      {"word_in_row 1", true, "word_in_row=1\r\n", 0, 1, 1},
      {"word_in_row 0", true, "word_in_row=0\r\n", 0, 1, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder folder;
    if (c.ini) folder.write("system/System.ini", system_ini(c.section));
    for (int i = 0; i < c.frames; i++)
      folder.write("icon" + std::to_string(i) + ".png", icon_png(10));
    EXPECT_EQ(backlog_init(), c.result);
    EXPECT_EQ(g_backlog != nullptr, c.result == 1);
    if (g_backlog) {
      EXPECT_EQ(g_backlog->layout.per_row, c.per_row);
    }
    backlog_free();
    EXPECT_EQ(g_backlog, nullptr);
  }
}

}  // namespace

namespace {

// The rows drawn with the default font over the fixed-metric fake backend.
class BacklogFontTest : public BacklogDrawTest {
 protected:
  void SetUp() override {
    BacklogDrawTest::SetUp();
    g_backlog_glyphs = kFontGlyphs;
    glyph_cache_init();
    saved_settings_ = g_settings;
    std::strcpy(g_settings.font_face, "Fake");
    g_settings.font_size = 20;
    g_settings.font_inline = 0x102030;
    g_settings.font_shadow = 0;
  }
  void TearDown() override {
    g_settings = saved_settings_;
    BacklogDrawTest::TearDown();
  }
  FakeFontScope fake_;
  Settings saved_settings_;
};

TEST_F(BacklogFontTest, GlyphsOfTheDefaultFontAreDrawnWithTheirCoverageLevels) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "glyphs a LoadFont with the default attributes cached" : "rendered");
    if (cached) {
      // The cache keeps the glyphs as alpha; the backlog draws them with the same levels.
      Font font = {};
      ASSERT_EQ(font_create_default(&font), 1);
      ASSERT_NE(glyph_cache_add(&font, 'A'), -1);
      ASSERT_NE(glyph_cache_add(&font, 'b'), -1);
      font_destroy(&font);
      g_frame.assign(1024 * 576, 0xFF000000u);
      backlog_clear();
      g_backlog->changed = 1;
    }
    append_text("Ab");
    ASSERT_EQ(backlog_render(), 1);
    const int cell = fake_font_cell(20), ascent = cell - cell / 5;
    for (int k = 0; k < 2; k++) {
      const uint32_t code = k ? 'b' : 'A';
      GlyphMetrics m{};
      fake_font_metrics(code, GLYPH_UPRIGHT, 20, &m);
      const int gx = 120 + 19 * k + m.origin_x, gy = 100 + ascent - m.origin_y;
      int checked = 0;
      for (uint32_t y = 0; y < m.black_box_y; y++) {
        for (uint32_t x = 0; x < m.black_box_x; x++) {
          const int c = fake_font_coverage(code, int(x), int(y));
          const uint32_t want = c == 0 ? 0 : ink(c > 60 ? 255 : 4 * c + 15);
          ASSERT_EQ(px(gx + int(x), gy + int(y)), want) << code << " at " << x << "," << y;
          checked++;
        }
      }
      EXPECT_GT(checked, 0);
    }
  }
}

TEST_F(BacklogFontTest, AGlyphLargerThanItsCellEndsTheDraw) {
  g_settings.font_size = 60;  // a 29x45 black box: 32 x 45 bytes do not fit 1,024
  append_text("A");
  g_frame.assign(1024 * 576, 0xFF000000u);
  backlog_render();
  for (uint32_t p : g_frame) ASSERT_EQ(p, 0xFF000000u);
}

}  // namespace
