// The backlog: the history of the message text the player has seen, as 16-bit units
// wrapped into rows, its view with voice icons on voiced rows, its scroll operations, and
// its serialised block for the save slots.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct SceneObject;
struct SoundChannel;
struct Sprite;
struct Image;

// Units of the text buffer besides the characters (a double-byte character is one unit).
enum BacklogUnit : uint16_t {
  BACKLOG_SOFT_WRAP = 9,   // a row break made by the wrap rules
  BACKLOG_LINE_END = 10,   // a line end of the text
  BACKLOG_ROW_END = 13,    // a row break made by the row width
  BACKLOG_VOICE = 16,      // start and end of a voice entry
  BACKLOG_FIELD = 17,      // field separator inside a voice entry
};

constexpr int BACKLOG_UNITS = 2097152;     // capacity of the text buffer
constexpr int BACKLOG_RESERVE = 522;       // an append needs this many free units
constexpr int BACKLOG_MAX_ROWS = 32;       // shown rows
constexpr int BACKLOG_CELLS = 33;          // characters drawn per row
constexpr int BACKLOG_CELL_BYTES = 1024;   // coverage of one drawn character
constexpr int BACKLOG_CLASS_BYTES = 63;    // speaker bytes kept in a voice entry
constexpr int BACKLOG_FILE_BYTES = 259;    // file-name bytes kept in a voice entry
constexpr uint32_t BACKLOG_MAGIC = 0x42535651;  // "QVSB"
constexpr uint32_t BACKLOG_SIGNATURE = 0xF1F257C5u;
constexpr int BACKLOG_HEADER_BYTES = 20;

// What a voice entry keeps of a message voice: its speaker CLASS and the file name of its
// channel (both code-page text; longer texts are cut).
struct BacklogVoice {
  const char* speaker;
  const char* file;
};

// The glyph last drawn in a cell: its coverage (0..255) and metrics.
struct BacklogCell {
  int code;            // 0: nothing drawn here yet
  int width, height;   // black box; rows are padded to 4 bytes
  int origin_x, origin_y;
  int ascent;
  uint8_t coverage[BACKLOG_CELL_BYTES];
};

// State of one shown row's voice icon.
struct BacklogRowIcon {
  int voiced;
  int replayed;
  int state;   // 0x10 pointer over the icon, 0x1000 pressed, 0x10000 clicked
  int shown;   // 0 normal, 1 over, 2 pressed
  char file[BACKLOG_FILE_BYTES + 1];  // the voice the row replays
  Sprite* sprites[3];  // normal, over, pressed
};

// The layout values the backlog object draws with.
struct BacklogLayout {
  int rows_shown;      // $SYSTEM_backlog_row_max, 17
  int icon_x;          // $SYSTEM_backlog_voice_icon_x, 82
  int text_x;          // $SYSTEM_backlog_position_x, 120
  int first_y;         // $SYSTEM_backlog_position_y, 100
  int row_pitch;       // $SYSTEM_backlog_row_interval, 24
  int char_pitch;      // $SYSTEM_backlog_character_width, 19
  int per_row;         // word_in_row of System.ini, 32 (at most 32)
};

// The process-wide record (one zeroed heap block). The text buffer and the view are guarded
// by the backlog lock; the row icons and the cells by LOCK_SCENE (hover, scroll and the
// render thread's draw all hold it).
struct Backlog {
  std::atomic<int> initialised;
  std::atomic<int> changed;  // the shown rows must be drawn again
  std::atomic<int> open;
  int column;
  int view;          // 0 or negative: rows scrolled back from the newest
  int row_count;
  int anchor_x, anchor_y;
  int drawn_y;
  int write;         // index of the next unit
  uint16_t text[BACKLOG_UNITS];
  int hovered_row;
  int cursor_pending;
  int cursor_shape;
  char script[260];
  BacklogRowIcon rows[BACKLOG_MAX_ROWS];
  BacklogCell cells[BACKLOG_MAX_ROWS][BACKLOG_CELLS];
  Image** frames;    // null-terminated voice icon frames
  SceneObject* scrollbar;  // the scroll bar bound to the backlog (null: none)
  BacklogLayout layout;
  SoundChannel* voice;     // the replay channel (VOICE kind), under its own lock
};

extern Backlog* g_backlog;

// What the backlog needs from the modules above it; each fills its entries when it starts.
// An empty entry means the feature is absent.
struct BacklogHooks {
  // The characters that may not begin or end a row (the text settings' bad_start, bad_end).
  int (*is_bad_start)(uint32_t code);
  int (*is_bad_end)(uint32_t code);
  // Enters the system-script state in its backlog form and starts the backlog script; 1
  // when it started.
  int (*enter_system_script)(const char* script);
  int (*menu_allowed)();
  int (*clear_flag)(const char* name);  // clears a flag variable; 1 when it was set
  // Voice replay: release the backlog's channel, play a voice file on a new one. Filled by
  // backlog_init with the record's VOICE channel when empty.
  void (*voice_release)();
  int (*voice_play)(const char* file);
};
extern BacklogHooks g_backlog_hooks;

// The style and colours of the font the rows are drawn with.
struct BacklogFontInfo {
  int style;
  uint32_t inline_colour, outline_colour;
};
// One glyph rasterised for a cell: coverage 0..64 written into `cell->coverage` (rows of
// width rounded up to 4, within BACKLOG_CELL_BYTES), metrics into the cell; 0 when the
// glyph cannot be made or does not fit the cell (the draw ends). The font module installs
// it over the default font, used under LOCK_TEXT.
struct BacklogGlyphSource {
  void* (*begin)(BacklogFontInfo* info);  // the default font for one draw, or null
  int (*glyph)(void* font, int code, BacklogCell* cell);
  void (*end)(void* font);
};
extern BacklogGlyphSource g_backlog_glyphs;

// The pointer in game coordinates (cursor_game_pos of the main window); tests replace it.
extern int (*g_backlog_pointer)(int* x, int* y);

int backlog_init();
int backlog_free();
// Releases the replay channel (a stop step before the sound shuts down, while its stream
// thread can still be waited for).
int backlog_stop_voice();
int backlog_clear();
// Marks the backlog's area dirty when it is open and changed; the open flag.
int backlog_invalidate();
// The window procedures' request (516 a right click, 38 the wheel or a key): enters the
// system-script state and starts the backlog script; 1 when taken.
int backlog_open(int message);
// Open flag 0, $SYSTEM_backlog_enable 0 (the backlog script ends on it).
void backlog_close();
// Appends one character (code not 0) and/or a voice entry; 0 when refused.
int backlog_append_char(uint32_t code, const BacklogVoice* voice);
int backlog_render();
// The backlog object's constructor: reads the layout variables, places the icons and opens
// the backlog; 0 while it is open.
int backlog_read_layout();
// The backlog object's release: the view back to the newest row, hover and replay cleared,
// the backlog closed.
int backlog_reset_view();
// The backlog object's slots: the step marks the screen dirty when the backlog changed (1);
// the draw renders it (0).
int backlog_redraw_check(SceneObject* object);
int backlog_draw(SceneObject* object);
// A block of round-up-to-64(length) + 64 zeroed bytes from mem_alloc (the caller frees it),
// its length at offset 8 and in *size when given; null when there is no backlog.
uint8_t* backlog_serialize(uint32_t* size);
// Clears the backlog, then takes a block of `size` bytes; 0 (backlog left empty) for a
// null or refused block.
int backlog_restore(const uint8_t* block, size_t size);
// 1 when the block's header holds (magic, signature, length within the block, units within
// the buffer); nothing changes. A refused block names the field of its header that did not
// hold in `where` when it is given.
int backlog_check(const uint8_t* block, size_t size, std::string* where = nullptr);
void backlog_hover_update(int pressed);

// Scroll callbacks, bound to the backlog's scroll bar object.
int backlog_scroll_line_newer(SceneObject* scrollbar);
int backlog_scroll_line_older(SceneObject* scrollbar);
int backlog_scroll_page_newer(SceneObject* scrollbar);
int backlog_scroll_page_older(SceneObject* scrollbar);
int backlog_scroll_newest(SceneObject* scrollbar);
int backlog_scroll_oldest(SceneObject* scrollbar);
int backlog_scroll_drag(SceneObject* scrollbar, int pressed);
// Records the scroll bar object whose thumb follows the view (null: none).
void backlog_set_scrollbar(SceneObject* scrollbar);
// The scroll bar object's widget slots take the scroll operations above and the backlog
// records it; 1, or 0 without a backlog or a Scrollbar.
int backlog_bind_scrollbar(SceneObject* scrollbar);

// Queries of the script functions: row count and view offset.
int backlog_row_count();
int backlog_view();

// The rows the view shows: for each shown row its characters (at most BACKLOG_CELLS, a
// longer row is cut) and its voice (speaker and file of the row's last voice entry).
struct BacklogShownRow {
  int count;
  uint16_t codes[BACKLOG_CELLS];
  int voiced;
  char speaker[BACKLOG_CLASS_BYTES + 1];
  char file[BACKLOG_FILE_BYTES + 1];
};
// Fills up to `capacity` rows of the window the view offset selects; returns how many.
int backlog_window(BacklogShownRow* rows, int capacity);
