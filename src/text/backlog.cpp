// The backlog: every revealed character, line end and voice of the message text as 16-bit
// units wrapped into rows; the view the backlog object draws; scrolling, the voice icons and
// their replay; the serialised block of the save slots.
//
// Locking: the record is guarded by one mutex, always taken last and never held while
// another lock is taken or a hook runs. Sprites and the frame are touched under LOCK_SCENE;
// the cells' coverage belongs to the render thread's draw.
#include "text/backlog.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/cursor.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "sound/sound.h"
#include "text/font.h"

// The one backlog record; it is null before backlog_init and after backlog_free, and every entry
// point returns early while it is null. backlog_free nulls it under g_mutex.
Backlog* g_backlog = nullptr;
// Hooks filled by other modules; backlog_init sets voice_release and voice_play only when they are
// still empty, so a hook set before it is kept.
BacklogHooks g_backlog_hooks;
namespace {

// The glyph source over the fonts: the default font made for one draw; a glyph from the
// glyph cache when the font's attributes and the code are cached, else rendered by the font
// backend into the cell.
void* default_font_begin(BacklogFontInfo* info) {
  // Allocates a Font with mem_alloc and builds the default font in it. The font's style and
  // colours are copied into info for the blits. The Font is returned as the opaque handle that the
  // glyph and end entries take. On failure the result is null and draw_rows then draws no glyph.
  Font* font = static_cast<Font*>(mem_alloc(sizeof(Font)));
  if (!font) return nullptr;
  if (!font_create_default(font)) {
    mem_free(font);
    return nullptr;
  }
  info->style = font->style;
  info->inline_colour = uint32_t(font->inline_colour);
  info->outline_colour = uint32_t(font->outline_colour);
  return font;
}

// Fills one cell with the coverage, box size, origin and ascent of a code. It returns 0 when the
// glyph would not fit BACKLOG_CELL_BYTES or the backend fails, which ends the whole draw_rows
// pass.
int default_font_glyph(void* handle, int code, BacklogCell* cell) {
  Font* font = static_cast<Font*>(handle);
  GlyphMetrics m{};
  TextMetrics tm = font->metrics;
  const uint8_t* cached = nullptr;
  // On a cache hit the cached rows are copied and converted: alpha 255 gives coverage (255 + 1) /
  // 4 = 64, and alpha 3 gives 1.
  if (glyph_cache_find(&tm, font, code, &cached, &m) && cached) {
    // Rows are padded to 4 bytes. For example, a 10 x 12 box takes ((10 + 3) & ~3) * 12 = 144
    // bytes.
    const int64_t bytes = int64_t((int64_t(m.black_box_x) + 3) & ~int64_t(3)) * m.black_box_y;
    if (bytes > BACKLOG_CELL_BYTES) return 0;
    // The cache keeps alpha (4c - 1 of coverage c); the cell takes the coverage itself, which
    // the draw turns into the backlog's alpha once.
    for (int64_t i = 0; i < bytes; i++)
      cell->coverage[i] = uint8_t(cached[i] ? (cached[i] + 1) / 4 : 0);
  } else {
    // The first call passes a zero size and no buffer and takes the size the backend reports. The
    // second call renders into the cell only after that size is known to fit.
    const uint32_t need = g_font_backend->glyph_outline(font->handle, uint32_t(code), GLYPH_UPRIGHT,
                                                        &m, 0, nullptr);
    if (need == GLYPH_ERROR || need > uint32_t(BACKLOG_CELL_BYTES)) return 0;
    // A glyph with no outline bytes gets a zero box: the cell succeeds and draws nothing.
    if (need == 0) {
      m.black_box_x = m.black_box_y = 0;  // nothing to draw
    } else if (g_font_backend->glyph_outline(font->handle, uint32_t(code), GLYPH_UPRIGHT, &m,
                                             uint32_t(BACKLOG_CELL_BYTES),
                                             cell->coverage) == GLYPH_ERROR) {
      return 0;
    }
  }
  // Both paths end here; the ascent comes from the text metrics copied before the cache lookup.
  cell->width = int(m.black_box_x);
  cell->height = int(m.black_box_y);
  cell->origin_x = m.origin_x;
  cell->origin_y = m.origin_y;
  cell->ascent = tm.ascent;
  return 1;
}

// Destroys the font that default_font_begin built and frees its block; draw_rows calls this once,
// after its last glyph.
void default_font_end(void* handle) {
  Font* font = static_cast<Font*>(handle);
  font_destroy(font);
  mem_free(font);
}

}  // namespace

// The glyph source draw_rows uses. It is a writable table, so its entries can be replaced; with no
// begin or glyph entry the rows draw no text.
BacklogGlyphSource g_backlog_glyphs = {default_font_begin, default_font_glyph, default_font_end};
// Reports the pointer in game coordinates. The callers preset both coordinates to -32768, so while
// this pointer is null the pointer lies outside every icon and thumb.
int (*g_backlog_pointer)(int* x, int* y) = [](int* x, int* y) {
  return cursor_game_pos(g_window.main, x, y);
};

namespace {

// Guards the record's text, counters, view, layout, scroll bar and row-icon states.
std::mutex g_mutex;
using Guard = std::lock_guard<std::mutex>;
// Guards the replay channel; taken alone (the channel's calls take no engine lock).
std::mutex g_voice_mutex;

// Destroys the current replay channel under g_voice_mutex.
void replay_release() {
  Guard guard(g_voice_mutex);
  if (g_backlog) sound_channel_destroy(&g_backlog->voice);
}

// A replay plays on a new VOICE channel in place of the last one.
int replay_play(const char* file) {
  // The previous replay is destroyed before the new channel is made, so at most one replay plays
  // at a time. A failed create leaves voice null and returns 0.
  Guard guard(g_voice_mutex);
  Backlog* b = g_backlog;
  if (!b) return 0;
  sound_channel_destroy(&b->voice);
  b->voice = sound_channel_create("VOICE", file);
  return b->voice ? sound_channel_play(b->voice) : 0;
}

// kNoAnchor marks that no drag anchor is set. The kState values are the bits of a row icon's
// state: over, pressed and clicked. kMaxIconFrames caps the count after "#" in icon_voice.
constexpr int kNoAnchor = -32768;
constexpr int kStateOver = 0x10;
constexpr int kStatePressed = 0x1000;
constexpr int kStateClicked = 0x10000;
constexpr int kMaxIconFrames = 1024;

// These are the three units that end a row: a soft wrap placed to keep a character off a row's
// start or end, the text's own line end, and the automatic break at the row width.
bool is_break(uint16_t u) {
  return u == BACKLOG_SOFT_WRAP || u == BACKLOG_LINE_END || u == BACKLOG_ROW_END;
}

// The code page's blanks: they advance without a glyph.
bool is_blank(uint32_t code) {
  // draw_rows skips these codes, so they leave an empty column and use no cell.
  if (code == 32) return true;
  return codepage_get() == 936 ? code == 0xA1A1 : code == 0x8140;
}

// These are the line-breaking rules. Without a hook, no character is refused at a row's start or
// end.
bool bad_start(uint32_t code) {
  return g_backlog_hooks.is_bad_start && g_backlog_hooks.is_bad_start(code);
}
bool bad_end(uint32_t code) { return g_backlog_hooks.is_bad_end && g_backlog_hooks.is_bad_end(code); }

// These values match the fallbacks backlog_read_layout gives when its variables are absent, with
// per_row taken from word_in_row.
BacklogLayout default_layout(int per_row) {
  return BacklogLayout{17, 82, 120, 100, 24, 19, per_row};
}

// The oldest view offset: rows shown - row count, 0 when the text fits.
int oldest_view(const Backlog* b) {
  // The view is 0 at the newest row and negative going older. For example, 17 rows shown and 50
  // stored give -33, the furthest back the view goes; 10 rows stored give 0.
  int o = b->layout.rows_shown - b->row_count;
  return o < 0 ? o : 0;
}

// ---- Appends (mutex held) ----

void put(Backlog* b, uint16_t unit) { b->text[b->write++] = unit; }

// Writes the voice mark, a field mark, the speaker bytes, a field mark, the file bytes and a
// closing voice mark, one byte per unit. put writes at write and advances it with no bound; the
// reserve test in backlog_append_char runs before this. A voice entry adds no row and no column.
void append_voice(Backlog* b, const BacklogVoice* voice) {
  put(b, BACKLOG_VOICE);
  put(b, BACKLOG_FIELD);
  // Bytes that would end the entry or open a field are left out.
  auto field = [b](const char* text, int limit) {
    // Each field is capped at the number of bytes read_voice copies back, so the round trip stays
    // within its arrays.
    for (int i = 0; text && i < limit && text[i]; i++) {
      uint8_t byte = uint8_t(text[i]);
      if (byte != BACKLOG_VOICE && byte != BACKLOG_FIELD) put(b, byte);
    }
  };
  field(voice->speaker, BACKLOG_CLASS_BYTES);
  put(b, BACKLOG_FIELD);
  field(voice->file, BACKLOG_FILE_BYTES);
  put(b, BACKLOG_VOICE);
  b->changed = 1;
}

// Keeps column and row_count in step with the breaks it writes. For example, with per_row 32 the
// 32nd character of a row is followed by a row end and column returns to 0. If that character may
// not end a row, a soft wrap goes before it and it opens the next row with column 1.
void append_unit(Backlog* b, uint32_t code) {
  const int per_row = b->layout.per_row;
  uint16_t last = b->write > 0 ? b->text[b->write - 1] : 0;
  // A character that may not start a row overwrites the break before it and joins the previous
  // row, so that row can hold per_row + 1 characters. The row_count-- here is restored by the soft
  // wrap that is then written as a break.
  if ((last == BACKLOG_LINE_END || last == BACKLOG_ROW_END) && bad_start(code)) {
    // The character stays at the end of the previous row, a soft wrap after it.
    b->text[b->write - 1] = uint16_t(code);
    b->row_count--;
    code = BACKLOG_SOFT_WRAP;
  } else if (code == BACKLOG_LINE_END && (last == BACKLOG_ROW_END || last == BACKLOG_SOFT_WRAP)) {
    // The text's line end takes the place of the automatic break.
    b->write--;
    b->row_count--;
  }
  // A break resets the column; any other unit counts toward per_row.
  if (is_break(uint16_t(code))) {
    put(b, uint16_t(code));
    b->row_count++;
    b->column = 0;
  } else if (++b->column >= per_row) {
    if (bad_end(code)) {
      put(b, BACKLOG_SOFT_WRAP);
      put(b, uint16_t(code));
      b->column = 1;  // the moved character starts the new row
    } else {
      put(b, uint16_t(code));
      put(b, BACKLOG_ROW_END);
      b->column = 0;
    }
    b->row_count++;
  } else {
    put(b, uint16_t(code));
  }
  // With changed set, the next render redraws every cell and backlog_redraw_check marks the screen
  // dirty.
  b->changed = 1;
}

// ---- Walking the units ----

// From the unit after an opening 16: the speaker and file of the entry, and the index after
// its closing 16 (or the end).
int read_voice(const uint16_t* text, int i, int end, char* speaker, char* file) {
  // Units whose low byte is 0 are skipped. The first field mark starts the speaker and any later
  // one starts the file. The callers' arrays need one byte more than each cap for the terminator.
  // With no closing mark the read runs to end and returns end.
  int field = 0, ns = 0, nf = 0;
  for (; i < end; i++) {
    uint16_t u = text[i];
    if (u == BACKLOG_VOICE) {
      // This steps past the closing mark, so the caller resumes on the unit after the entry.
      i++;
      break;
    }
    if (u == BACKLOG_FIELD) {
      field++;
      continue;
    }
    char byte = char(u & 0xFF);
    if (byte == 0) continue;
    if (field == 1 && ns < BACKLOG_CLASS_BYTES) speaker[ns++] = byte;
    if (field >= 2 && nf < BACKLOG_FILE_BYTES) file[nf++] = byte;
  }
  speaker[ns] = '\0';
  file[nf] = '\0';
  return i;
}

// Rows stored in units [0, end): the row breaks outside voice entries.
int count_rows(const uint16_t* text, int end) {
  // Each voice entry is skipped whole, so no byte inside it is taken for a break. backlog_restore
  // rebuilds row_count with this count.
  int rows = 0;
  for (int i = 0; i < end;) {
    uint16_t u = text[i];
    if (u == BACKLOG_VOICE) {
      i++;
      while (i < end && text[i] != BACKLOG_VOICE) i++;
      i++;
      continue;
    }
    if (is_break(u)) rows++;
    i++;
  }
  return rows;
}

// The index where the row `back` rows before the newest begins (0 when the text has fewer).
int window_start(const uint16_t* text, int end, int back) {
  // Walks back from end, counting breaks. For "ab|cd|ef", back 0 returns the index of 'e', just
  // after the last break, and back 1 returns the index of 'c'.
  int pos = end;
  int count = 0;
  while (pos > 0) {
    uint16_t u = text[pos - 1];
    if (u == BACKLOG_VOICE) {
      // Step over the entry whole: back to its opening 16, or to the buffer's start.
      pos--;
      while (pos > 0 && text[pos - 1] != BACKLOG_VOICE) pos--;
      // With no opening mark before it, pos stays 0 and the walk ends, returning 0.
      if (pos > 0) pos--;
      continue;
    }
    if (is_break(u)) {
      if (count == back) return pos;
      count++;
    }
    pos--;
  }
  return 0;
}

// A plain substring search of the speaker within the ignore list, so a speaker matches when it
// appears anywhere in it. An empty speaker never matches. strnlen keeps the search inside the
// array.
bool ignored_speaker(const char* speaker) {
  if (!speaker[0]) return false;
  const char* list = g_system.backlog_ignore_voice;
  size_t n = strnlen(list, sizeof g_system.backlog_ignore_voice);
  size_t k = std::strlen(speaker);
  for (size_t i = 0; i + k <= n; i++)
    if (std::memcmp(list + i, speaker, k) == 0) return true;
  return false;
}

// Fills rows with the rows of the current view and returns how many were filled. A trailing break
// is dropped first so no empty newest row shows. With 17 rows shown and view -5, back is 16 + 5 =
// 21, which leaves the newest 5 rows below the window. With no text, rows is left untouched and
// the result is 0.
int window_locked(const Backlog* b, BacklogShownRow* rows, int capacity) {
  int end = b->write;
  if (end <= 0 || capacity <= 0) return 0;
  if (is_break(b->text[end - 1])) end--;
  const int shown = std::min(b->layout.rows_shown, capacity);
  int back = shown - 1 + (-b->view);
  int i = window_start(b->text, end, back);
  int r = 0;
  std::memset(&rows[0], 0, sizeof rows[0]);
  while (i < end) {
    uint16_t u = b->text[i];
    if (is_break(u)) {
      if (++r >= shown) break;
      std::memset(&rows[r], 0, sizeof rows[r]);
      i++;
    } else if (u == BACKLOG_VOICE) {
      char speaker[BACKLOG_CLASS_BYTES + 1], file[BACKLOG_FILE_BYTES + 1];
      // A voice entry marks the row it lies in. A later entry in the same row replaces the speaker
      // and file of an earlier one.
      i = read_voice(b->text, i + 1, end, speaker, file);
      if (!ignored_speaker(speaker)) {
        rows[r].voiced = 1;
        std::memcpy(rows[r].speaker, speaker, sizeof speaker);
        std::memcpy(rows[r].file, file, sizeof file);
      }
    } else {
      // A row longer than the cells (from a restored block) is cut.
      if (rows[r].count < BACKLOG_CELLS) rows[r].codes[rows[r].count++] = u;
      i++;
    }
  }
  // When the loop stops at the window's end, r has reached shown. Otherwise the text held fewer
  // rows, and r + 1 rows were filled.
  return std::min(r + 1, shown);
}

// ---- View, icons and the scroll bar ----

void mark_area(const BacklogLayout& l) {
  // Marks the icon column through one character column past per_row, from half a row above the
  // first row, for rows_shown + 1 rows. With the defaults this is x 82, y 88, width 33 * 19 + 120
  // - 82 = 665 and height 18 * 24 = 432.
  int half = l.row_pitch / 2;
  dirty_rect_add(l.icon_x, l.first_y - half,
                 (l.per_row + 1) * l.char_pitch + l.text_x - l.icon_x,
                 (l.rows_shown + 1) * l.row_pitch);
}

// Puts each icon sprite of a row at the icon column and the row's y, then projects it again. A
// sprite without a transform is left where it is.
void place_icons(Backlog* b, int row, const BacklogLayout& l) {
  for (Sprite* s : b->rows[row].sprites) {
    if (!s || !s->transform) continue;
    s->x = l.icon_x;
    s->y = l.first_y + row * l.row_pitch;
    sprite_project(s->transform, nullptr, SPAN_ROWS, s->x, s->y);
  }
}

// Clears hover, press, click and shown state, so a scroll or a new view drops any click not yet
// replayed. voiced and file are rebuilt by the next hover or render.
void reset_row_states(Backlog* b) {
  for (BacklogRowIcon& r : b->rows) {
    r.state = 0;
    r.shown = 0;
    r.replayed = 0;
  }
}

// Moves the bound scroll bar's thumb to the view (LOCK_SCENE held).
void move_thumb(SceneObject* object, int view, int rows, int shown) {
  // Maps the view onto a track index. For example, last_index 100, view -10, 50 rows and 17 shown
  // give 100 * 10 / 33 = 30. The clamp keeps the index within both last_index and the track array.
  // Both the old and the new thumb rectangles are marked dirty.
  Scrollbar* bar = object ? object->scrollbar : nullptr;
  if (!bar || !bar->track || !bar->thumb) return;
  int64_t index = 0;
  if (rows > shown) index = int64_t(bar->last_index) * -int64_t(view) / (rows - shown);
  index = std::clamp<int64_t>(index, 0, std::clamp(bar->last_index, 0, SCROLL_TRACK_POINTS - 1));
  bar->current_index = int(index);
  Sprite* thumb = bar->thumb;
  dirty_rect_add_sprite(thumb);
  if (bar->orientation == SCROLL_HORIZONTAL)
    thumb->x = bar->track[index].x;
  else
    thumb->y = bar->track[index].y;
  if (thumb->transform) sprite_project(thumb->transform, nullptr, SPAN_ROWS, thumb->x, thumb->y);
  dirty_rect_add_sprite(thumb);
}

// The newer kinds move the view toward 0; the older kinds move it toward oldest_view.
enum ScrollKind { LINE_NEWER, LINE_OLDER, PAGE_NEWER, PAGE_OLDER, NEWEST, OLDEST };

// Computes the new view under g_mutex, then leaves the guard before it closes or takes the scene
// lock. A newer scroll from the newest row closes the backlog instead. PAGE_OLDER and OLDEST count
// as moved even at the oldest row, so they still reset row states and return 1. It returns 0 when
// the backlog is not open or a line scroll is already at the oldest row.
int scroll(SceneObject* scrollbar, ScrollKind kind) {
  Backlog* b = g_backlog;
  if (!b || !b->open) return 0;
  bool close = false, moved = true;
  int view, rows, shown;
  BacklogLayout layout;
  {
    Guard guard(g_mutex);
    const int o = oldest_view(b);
    const int v = b->view;
    shown = b->layout.rows_shown;
    switch (kind) {
      case LINE_NEWER:
        if (v >= 0) close = true;
        else b->view = v + 1;
        break;
      case LINE_OLDER:
        if (v <= o) moved = false;
        else b->view = std::max(v - 1, o);
        break;
      case PAGE_NEWER:
        if (v >= 0) close = true;
        else b->view = std::min(v + shown, 0);
        break;
      case PAGE_OLDER:
        b->view = std::max(v - shown, o);
        break;
      case NEWEST:
        if (v >= 0) close = true;
        else b->view = 0;
        break;
      case OLDEST:
        b->view = o;
        break;
    }
    if (!close && moved) {
      b->changed = 1;
      reset_row_states(b);
    }
    view = b->view;
    rows = b->row_count;
    layout = b->layout;
    // A null object falls back on the bar bound by backlog_bind_scrollbar.
    if (!scrollbar) scrollbar = b->scrollbar;
  }
  if (close) {
    backlog_close();
    return 1;
  }
  if (!moved) return 0;
  scene_lock();
  move_thumb(scrollbar, view, rows, shown);
  mark_area(layout);
  scene_unlock();
  // The rows under the pointer changed, so the icons' hover state is worked out again with the
  // current press.
  backlog_hover_update(g_input_held.load());
  return 1;
}

// Releases each row's sprites before the frame images they share. The frame loop stops at the
// first null entry.
void free_frames(Backlog* b) {
  for (BacklogRowIcon& r : b->rows)
    for (Sprite*& s : r.sprites)
      if (s) sprite_release(&s);
  if (b->frames) {
    for (int i = 0; b->frames[i]; i++) image_release(&b->frames[i]);
    mem_free(b->frames);
    b->frames = nullptr;
  }
}

// The frames of "pattern#N": N images at most, from indices 0..N (missing ones skipped).
// -1 for a malformed value (a start-up failure), else the count loaded.
int load_frames(Backlog* b, const char* value) {
  // The last '#' splits the value into a pattern and a count; str_format_int fills the pattern
  // with each index. For a count of 3, indices 0 to 3 are tried and loading stops after 3 images,
  // so a missing index 1 yields frames 0, 2 and 3. One leading sign is accepted, but a negative
  // count fails. On a failure after the allocation, frames stays set for free_frames.
  const char* hash = std::strrchr(value, '#');
  if (!hash) return -1;
  const char* count_text = hash + 1;
  if (!*count_text) return -1;
  for (const char* p = count_text; *p; p++)
    if ((*p < '0' || *p > '9') && !(p == count_text && (*p == '+' || *p == '-'))) return -1;
  long n = std::strtol(count_text, nullptr, 10);
  if (n < 0 || n > kMaxIconFrames) return -1;
  char pattern[SETTINGS_PATH_SIZE];
  size_t length = size_t(hash - value);
  if (length >= sizeof pattern) return -1;
  std::memcpy(pattern, value, length);
  pattern[length] = '\0';
  b->frames = static_cast<Image**>(mem_alloc(sizeof(Image*) * size_t(n + 1)));
  if (!b->frames) return -1;
  int loaded = 0;
  for (int j = 0; j <= n && loaded < n; j++) {
    char name[FILE_PATH_SIZE];
    if (!str_format_int(name, sizeof name, pattern, j)) return -1;
    if (Image* image = image_load(name)) b->frames[loaded++] = image;
  }
  return loaded;
}

// Reads script, icon_voice and word_in_row from the backlog section. Every row then gets three
// sprites sharing frames 0, 1 and 2, which backlog_render picks by the row's shown state.
int read_settings(Backlog* b) {
  FileHandle handle;
  if (!file_open(&handle, "system/System.ini") || !handle.load(&handle)) {
    handle.release(&handle);
    msgbox_print_line("cannot start: system/System.ini cannot be read");
    return 0;
  }
  const char* ini = reinterpret_cast<const char*>(handle.data);
  // バックログ in code page 932.
  const char* section = "\x83o\x83\x62\x83N\x83\x8D\x83O";
  ini_get_value(ini, section, "script", b->script, sizeof b->script, INI_STRING);
  char icons[SETTINGS_PATH_SIZE] = {};
  bool have_icons = ini_get_value(ini, section, "icon_voice", icons, sizeof icons, INI_STRING);
  int per_row = 32;
  int value = 0;
  if (ini_get_value(ini, section, "word_in_row", &value, sizeof value, INI_INT))
    per_row = value > 32 ? 32 : value <= 0 ? 32 : value;
  handle.release(&handle);
  // The layout is set before the icon test, so a run without icons still keeps the per_row it
  // read.
  b->layout = default_layout(per_row);
  if (!have_icons) return 1;  // no voice icons: voiced rows show none
  // A pattern that gives fewer than the three icon states fails start-up.
  if (load_frames(b, icons) < 3) {
    const std::string line = std::string("cannot start: the backlog's voice icons '") + icons +
                             "' (system/System.ini) give fewer than three pictures";
    msgbox_print_line(line.c_str());
    return 0;
  }
  for (BacklogRowIcon& r : b->rows)
    for (int k = 0; k < 3; k++)
      if (!(r.sprites[k] = sprite_share_image(b->frames[k]))) return 0;
  return 1;
}

// NaN gives 0, values beyond the int range clamp to its ends, and fractions truncate toward zero.
// With no getter, or no such variable, the fallback is returned.
int var_int(const char* name, int fallback) {
  double v = 0;
  if (!g_settings_vars.get_number || !g_settings_vars.get_number(name, &v)) return fallback;
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

// The shape is applied by the next backlog_render, which posts WM_SETCURSOR after leaving g_mutex.
void request_cursor(Backlog* b, int shape) {
  b->cursor_pending = 1;
  b->cursor_shape = shape;
}

// Holds LOCK_TEXT across the begin, glyph and end calls, without g_mutex. Cells are cached per
// screen position, and a cell is rendered again only when changed is set or its code differs. The
// mapping turns coverage 0 to 0, 1 to 19 and 60 to 255; anything above 60 also gives 255.
void draw_rows(Backlog* b, const BacklogShownRow* shown, int count, const BacklogLayout& l,
               bool changed) {
  BacklogFontInfo info{0, uint32_t(g_settings.font_inline), uint32_t(g_settings.font_outline)};
  void* font = nullptr;
  bool have_source = g_backlog_glyphs.begin && g_backlog_glyphs.glyph;
  if (have_source) {
    lock_acquire(LOCK_TEXT);
    font = g_backlog_glyphs.begin(&info);
  }
  for (int r = 0; r < count; r++) {
    const int y = l.first_y + r * l.row_pitch;
    for (int c = 0; c < shown[r].count; c++) {
      const int code = shown[r].codes[c];
      const int x = l.text_x + c * l.char_pitch;
      if (is_blank(uint32_t(code))) continue;
      BacklogCell& cell = b->cells[r][c];
      if (changed || cell.code != code) {
        // The code is zeroed first, so a render that fails is not taken as cached by a later pass.
        cell.code = 0;
        // One failed glyph ends the whole pass at done; the remaining cells stay undrawn this
        // frame.
        if (!font || !g_backlog_glyphs.glyph(font, code, &cell)) goto done;
        if (cell.width < 0 || cell.height < 0 ||
            int64_t((int64_t(cell.width) + 3) & ~int64_t(3)) * cell.height > BACKLOG_CELL_BYTES)
          goto done;
        const int bytes = ((cell.width + 3) & ~3) * cell.height;
        for (int i = 0; i < bytes; i++) {
          int v = cell.coverage[i];
          cell.coverage[i] = uint8_t(v == 0 ? 0 : v > 60 ? 255 : 4 * v + 15);
        }
        cell.code = code;
      }
      // An unchanged cell is blitted from its cached coverage.
      GlyphBlit g{info.style, info.inline_colour, info.outline_colour, cell.ascent,
                  cell.width, cell.height, cell.origin_x, cell.origin_y, cell.coverage};
      render_blit_glyph(x, &g, y);
    }
  }
// The end call and the LOCK_TEXT release run on every path out of the loops.
done:
  if (have_source) {
    if (font && g_backlog_glyphs.end) g_backlog_glyphs.end(font);
    lock_release(LOCK_TEXT);
  }
}

}  // namespace

// ---- Start-up and shutdown ----

int backlog_init() {
  // A second call returns 1 and changes nothing. The record is built with placement new in a
  // mem_alloc block, and torn down with an explicit destructor call.
  if (g_backlog) return 1;
  void* block = mem_alloc(sizeof(Backlog));
  if (!block) return 0;
  Backlog* b = new (block) Backlog;
  b->anchor_x = b->anchor_y = kNoAnchor;
  b->cursor_shape = IDC_ARROW;
  if (!read_settings(b)) {
    free_frames(b);
    b->~Backlog();
    mem_free(b);
    return 0;
  }
  // The hooks are installed only after the record is complete and published in g_backlog.
  b->initialised = 1;
  g_backlog = b;
  g_wndproc_hooks.backlog_open = backlog_open;
  g_wndproc_hooks.backlog_invalidate = backlog_invalidate;
  g_create_hooks.backlog_read_layout = backlog_read_layout;
  g_scene_hooks.backlog_reset_view = [] { backlog_reset_view(); };
  if (!g_backlog_hooks.voice_release) g_backlog_hooks.voice_release = replay_release;
  if (!g_backlog_hooks.voice_play) g_backlog_hooks.voice_play = replay_play;
  g_scene_hooks.backlog_bind_scrollbar = backlog_bind_scrollbar;
  g_scene_hooks.backlog_step = backlog_redraw_check;
  g_scene_hooks.backlog_draw = backlog_draw;
  return 1;
}

// Stops any replay through the hook; it returns 1 whether or not a backlog exists.
int backlog_stop_voice() {
  if (g_backlog && g_backlog_hooks.voice_release) g_backlog_hooks.voice_release();
  return 1;
}

// The hooks are cleared first, so no window, create or scene hook reaches the record afterwards.
// The replay is released while g_backlog is still set, since replay_release reaches the channel
// through it. g_backlog is nulled under g_mutex before the record is freed.
int backlog_free() {
  Backlog* b = g_backlog;
  if (!b) return 1;
  g_wndproc_hooks.backlog_open = nullptr;
  g_wndproc_hooks.backlog_invalidate = nullptr;
  g_create_hooks.backlog_read_layout = nullptr;
  g_scene_hooks.backlog_reset_view = nullptr;
  g_scene_hooks.backlog_step = nullptr;
  g_scene_hooks.backlog_draw = nullptr;
  if (g_backlog_hooks.voice_release) g_backlog_hooks.voice_release();
  {
    Guard guard(g_mutex);
    g_backlog = nullptr;
  }
  free_frames(b);
  b->~Backlog();
  mem_free(b);
  return 1;
}

// ---- The buffer ----

int backlog_clear() {
  // Zeroes only the units written so far. voice_release runs after the guard ends.
  Backlog* b = g_backlog;
  if (!b) return 1;
  {
    Guard guard(g_mutex);
    std::memset(b->text, 0, sizeof(uint16_t) * size_t(b->write));
    b->write = 0;
    b->anchor_x = b->anchor_y = kNoAnchor;
    b->view = 0;
    b->column = 0;
    b->row_count = 0;
    b->changed = 0;
    b->hovered_row = 0;
    reset_row_states(b);
    for (BacklogRowIcon& r : b->rows) r.voiced = 0;
  }
  if (g_backlog_hooks.voice_release) g_backlog_hooks.voice_release();
  return 1;
}

// Returns 1 once the voice entry and the characters are stored. It returns 0 in
// STATE_SYSTEM_SCRIPT, for a code that holds a voice mark, for an empty call, or when room is
// short.
int backlog_append_char(uint32_t code, const BacklogVoice* voice) {
  Backlog* b = g_backlog;
  if (!b || !b->initialised || g_state.load() == STATE_SYSTEM_SCRIPT) return 0;
  uint32_t first = code, second = 0;
  // For example, 0x12345678 gives 0x1234 then 0x5678. A pair with one half 0 appends only the
  // other half.
  if (code > 0xFFFF) {
    // A packed pair of a vertical font: its two characters.
    first = code >> 16;
    second = code & 0xFFFF;
  }
  // The voice-entry marks never come from text.
  if (first == BACKLOG_VOICE || first == BACKLOG_FIELD || second == BACKLOG_VOICE ||
      second == BACKLOG_FIELD)
    return 0;
  // A zero code with a voice stores the voice entry alone.
  if (!code && !voice) return 0;
  Guard guard(g_mutex);
  // put writes with no bound, so this test is what keeps the call within text. The reserve has to
  // cover one voice entry plus two characters with their breaks.
  if (BACKLOG_UNITS - b->write < BACKLOG_RESERVE) return 0;
  if (voice) append_voice(b, voice);
  if (first) append_unit(b, first);
  if (second) append_unit(b, second);
  return 1;
}

// Writes, little-endian, the magic, the signature, the total length, the column and the row count,
// then two bytes per unit up to the first 0 unit. For example, 100 units give BACKLOG_HEADER_BYTES
// + 200 bytes. The record does not keep the block, so the caller must free it. On failure size is
// left as it was.
uint8_t* backlog_serialize(uint32_t* size) {
  Backlog* b = g_backlog;
  if (!b) return nullptr;
  Guard guard(g_mutex);
  int units = 0;
  while (units < b->write && b->text[units] != 0) units++;
  const uint32_t length = uint32_t(BACKLOG_HEADER_BYTES + 2 * units);
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(length));
  if (!block) return nullptr;
  auto put32 = [block](int at, uint32_t v) {
    for (int i = 0; i < 4; i++) block[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, BACKLOG_MAGIC);
  put32(4, BACKLOG_SIGNATURE);
  put32(8, length);
  put32(12, uint32_t(b->column));
  put32(16, uint32_t(b->row_count));
  for (int i = 0; i < units; i++) {
    block[BACKLOG_HEADER_BYTES + 2 * i] = uint8_t(b->text[i]);
    block[BACKLOG_HEADER_BYTES + 2 * i + 1] = uint8_t(b->text[i] >> 8);
  }
  if (size) *size = length;
  return block;
}

namespace {
// A little-endian word at offset at; the callers have checked that the header fits.
uint32_t block_word(const uint8_t* block, int at) {
  return uint32_t(block[at]) | uint32_t(block[at + 1]) << 8 | uint32_t(block[at + 2]) << 16 |
         uint32_t(block[at + 3]) << 24;
}
}  // namespace

// Checks only the header; where names the field that failed. A length below size leaves the extra
// bytes unused, and an odd byte after the units is dropped by the halving.
int backlog_check(const uint8_t* block, size_t size, std::string* where) {
  auto refuse = [where](const char* field) {
    if (where) *where = std::string("its header (") + field + ")";
    return 0;
  };
  if (!block || size < BACKLOG_HEADER_BYTES) return refuse("cut short");
  if (block_word(block, 0) != BACKLOG_MAGIC) return refuse("magic");
  if (block_word(block, 4) != BACKLOG_SIGNATURE) return refuse("signature");
  const uint32_t length = block_word(block, 8);
  if (length < uint32_t(BACKLOG_HEADER_BYTES) || length > size) return refuse("length");
  const uint32_t units = (length - BACKLOG_HEADER_BYTES) / 2;
  // The same bound as the writer's: an accepted append may fill the reserve, so a full
  // buffer holds up to every unit, and what the engine saves it loads again.
  return units <= uint32_t(BACKLOG_UNITS) ? 1 : refuse("length: more units than the backlog holds");
}

// Clears first, so a refused block still leaves the backlog empty, the view at 0 and any replay
// stopped. Units stop at the first 0. The row count is rebuilt from the units rather than read
// from the block. The stored column is clamped: 40 with per_row 32 gives 31, and a negative value
// gives 0.
int backlog_restore(const uint8_t* block, size_t size) {
  backlog_clear();
  Backlog* b = g_backlog;
  if (!b || !backlog_check(block, size)) return 0;
  auto get32 = [block](int at) { return block_word(block, at); };
  const uint32_t length = get32(8);
  const uint32_t units = (length - BACKLOG_HEADER_BYTES) / 2;
  Guard guard(g_mutex);
  int n = 0;
  for (; n < int(units); n++) {
    uint16_t u = uint16_t(block[BACKLOG_HEADER_BYTES + 2 * n] |
                          block[BACKLOG_HEADER_BYTES + 2 * n + 1] << 8);
    if (u == 0) break;  // no unit is 0: the text ends here
    b->text[n] = u;
  }
  b->write = n;
  // The row count is the rows the units hold; the column stays within a row.
  b->row_count = count_rows(b->text, n);
  int column = int32_t(get32(12));
  b->column = std::clamp(column, 0, b->layout.per_row - 1);
  b->changed = 1;
  return 1;
}

// A snapshot taken under g_mutex.
int backlog_row_count() {
  Backlog* b = g_backlog;
  if (!b) return 0;
  Guard guard(g_mutex);
  return b->row_count;
}

int backlog_view() {
  Backlog* b = g_backlog;
  if (!b) return 0;
  Guard guard(g_mutex);
  return b->view;
}

// Fills rows for the current view under g_mutex; see window_locked for the rows and the count.
int backlog_window(BacklogShownRow* rows, int capacity) {
  Backlog* b = g_backlog;
  if (!b || !rows) return 0;
  Guard guard(g_mutex);
  return window_locked(b, rows, capacity);
}

// ---- Opening and closing ----

int backlog_invalidate() {
  // Returns whether the backlog is open. The area is marked only while a change waits, with the
  // layout copied under g_mutex and marked after the guard ends.
  Backlog* b = g_backlog;
  if (!b) return 0;
  int open = b->open.load();
  if (open && b->changed.load()) {
    BacklogLayout l;
    {
      Guard guard(g_mutex);
      l = b->layout;
    }
    mark_area(l);
  }
  return open;
}

// Two paths reach this. In a live scene with the menu allowed, the command lock set, the game
// running and a backlog script named, the view resets to newest and the script is entered.
// Otherwise, message 516 with $SYSTEM_backlog_enable set clears that flag, pauses and returns 1. A
// set $SYSTEM_backlog_lock, skip mode or an unset script gate returns 0 first.
int backlog_open(int message) {
  Backlog* b = g_backlog;
  if (!b || !b->initialised) return 0;
  if (var_int("$SYSTEM_backlog_lock", 0) != 0) return 0;
  if (g_skip_mode.load()) return 0;
  if (!g_script_gate || !event_is_set(g_script_gate)) return 0;
  bool menu = !g_backlog_hooks.menu_allowed || g_backlog_hooks.menu_allowed();
  if (scene_is_live() && menu && g_command_lock && event_is_set(g_command_lock) &&
      g_state.load() == STATE_RUNNING && b->script[0] && g_backlog_hooks.enter_system_script) {
    {
      Guard guard(g_mutex);
      b->view = 0;
      b->changed = 1;
      reset_row_states(b);
    }
    // The backlog counts as open once its script has made the backlog object.
    return g_backlog_hooks.enter_system_script(b->script) ? 1 : 0;
  }
  if (message == 516 && var_int("$SYSTEM_backlog_enable", 0) != 0) {
    if (g_backlog_hooks.clear_flag) g_backlog_hooks.clear_flag("$SYSTEM_backlog_enable");
    msg_pause(200);
    return 1;
  }
  return 0;
}

// Clears open and $SYSTEM_backlog_enable, then sets g_var_changed so that the change of the
// variable is signalled.
void backlog_close() {
  Backlog* b = g_backlog;
  if (b) b->open = 0;
  if (g_settings_vars.set_number) g_settings_vars.set_number("$SYSTEM_backlog_enable", 0);
  if (g_var_changed) event_set(g_var_changed);
}

// ---- The view ----

int backlog_read_layout() {
  // Refuses while the backlog is open. It reads the layout variables, with row_max outside 1 to
  // BACKLOG_MAX_ROWS - 1 giving 17, and syncs drawn_y to first_y. open is set after the guard. The
  // icons are placed under the scene lock alone.
  Backlog* b = g_backlog;
  if (!b || b->open) return 0;
  BacklogLayout l;
  {
    Guard guard(g_mutex);
    l = b->layout;
    int rows = var_int("$SYSTEM_backlog_row_max", 17);
    l.rows_shown = rows >= BACKLOG_MAX_ROWS || rows <= 0 ? 17 : rows;
    l.icon_x = var_int("$SYSTEM_backlog_voice_icon_x", 82);
    l.text_x = var_int("$SYSTEM_backlog_position_x", 120);
    l.first_y = var_int("$SYSTEM_backlog_position_y", 100);
    l.row_pitch = var_int("$SYSTEM_backlog_row_interval", 24);
    l.char_pitch = var_int("$SYSTEM_backlog_character_width", 19);
    b->layout = l;
    b->drawn_y = l.first_y;
    b->anchor_x = b->anchor_y = kNoAnchor;
    b->hovered_row = 0;
    b->cursor_shape = IDC_ARROW;
    b->changed = 1;
  }
  b->open = 1;
  scene_lock();
  for (int r = 0; r < BACKLOG_MAX_ROWS; r++) place_icons(b, r, l);
  scene_unlock();
  // Unlike mark_area, this rectangle starts one pixel above the first row rather than half a row.
  dirty_rect_add(l.icon_x, l.first_y - 1, (l.per_row + 1) * l.char_pitch + l.text_x - l.icon_x,
                 (l.rows_shown + 1) * l.row_pitch);
  // The next hover pass starts with no press held.
  g_input_held.store(0);
  return 1;
}

// Runs when the backlog object goes. It resets the view and the row states, drops the bound bar,
// clears open, stops any replay and marks the area.
int backlog_reset_view() {
  Backlog* b = g_backlog;
  if (!b) return 1;
  BacklogLayout l;
  {
    Guard guard(g_mutex);
    b->view = 0;
    b->anchor_x = b->anchor_y = kNoAnchor;
    b->hovered_row = 0;
    reset_row_states(b);
    b->changed = 1;
    b->scrollbar = nullptr;
    l = b->layout;
  }
  // The object is gone: a later backlog script makes a new one.
  b->open = 0;
  if (g_backlog_hooks.voice_release) g_backlog_hooks.voice_release();
  mark_area(l);
  return 1;
}

void backlog_set_scrollbar(SceneObject* scrollbar) {
  Backlog* b = g_backlog;
  if (!b) return;
  Guard guard(g_mutex);
  // Later scroll calls with a null object move this bar's thumb.
  b->scrollbar = scrollbar;
}

// Wires the bar's callbacks to the backlog: decrement scrolls a line newer and increment a line
// older, with the page and end callbacks to match. The bar is also kept as the default for scroll
// calls with a null object.
int backlog_bind_scrollbar(SceneObject* scrollbar) {
  if (!g_backlog || !scrollbar || !scrollbar->scrollbar) return 0;
  Scrollbar* bar = scrollbar->scrollbar;
  bar->decrement = backlog_scroll_line_newer;
  bar->increment = backlog_scroll_line_older;
  bar->page_prev = backlog_scroll_page_newer;
  bar->page_next = backlog_scroll_page_older;
  bar->to_end = backlog_scroll_newest;
  bar->to_start = backlog_scroll_oldest;
  bar->drag = backlog_scroll_drag;
  backlog_set_scrollbar(scrollbar);
  return 1;
}

// Reads the pointer before taking any lock, then takes the scene lock before g_mutex. It rebuilds
// the voiced rows from the window and hit-tests each row against the size of frame 0. A press over
// an icon gives pressed, with shown 2. A release over a pressed icon gives clicked, which render
// replays. Otherwise the state is over, with shown 1. hovered_row is the row + 1, or 0 for none.
void backlog_hover_update(int pressed) {
  Backlog* b = g_backlog;
  if (!b) return;
  int mx = -32768, my = -32768;
  if (g_backlog_pointer) g_backlog_pointer(&mx, &my);
  const bool held = pressed != 0;
  scene_lock();
  bool redraw = false;
  BacklogLayout l;
  {
    Guard guard(g_mutex);
    l = b->layout;
    BacklogShownRow shown[BACKLOG_MAX_ROWS];
    const int count = window_locked(b, shown, l.rows_shown);
    int hovered = 0;
    for (int r = 0; r < l.rows_shown && r < BACKLOG_MAX_ROWS; r++) {
      BacklogRowIcon& row = b->rows[r];
      place_icons(b, r, l);
      row.voiced = r < count && shown[r].voiced;
      if (row.voiced) std::memcpy(row.file, shown[r].file, sizeof row.file);
      const int was_shown = row.shown, was_state = row.state;
      const Sprite* s = row.sprites[0];
      const Image* image = s ? s->image : nullptr;
      bool inside = false;
      if (image) {
        const int x = l.icon_x, y = l.first_y + r * l.row_pitch;
        // With the defaults and a 24 x 24 icon, row 2 covers x 82 to 105 and y 148 to 171.
        inside = mx >= x && mx < x + image->width && my >= y && my < y + image->height;
      }
      if (b->open && row.voiced && inside) {
        if (held) {
          row.shown = 2;
          row.state = kStatePressed;
        } else {
          row.shown = 1;
          if (row.state & kStatePressed) {
            row.state = kStateClicked;  // released over the icon: replayed by the next draw
            row.replayed = 0;
          } else if (!(row.state & kStateClicked)) {
            // A click waiting for its replay is kept while the pointer hovers without a press.
            row.state = kStateOver;
          }
        }
        hovered = r + 1;
      } else {
        // A click not yet replayed survives the pointer leaving.
        row.state &= kStateClicked;
        row.shown = 0;
      }
      // A changed icon, or a click to replay, needs the backlog drawn again.
      if (row.shown != was_shown || row.state != was_state) redraw = true;
    }
    if (hovered) {
      // The cursor request goes out only when the hovered row changes, or when the pointer leaves
      // every icon.
      if (b->hovered_row != hovered) request_cursor(b, IDC_HAND);
      b->hovered_row = hovered;
    } else if (b->hovered_row) {
      request_cursor(b, IDC_ARROW);
      b->hovered_row = 0;
    }
  }
  if (redraw) mark_area(l);
  scene_unlock();
}

// Takes a snapshot under g_mutex: the window, the cursor request, and the file of the first
// clicked row not yet replayed. It then posts the cursor, plays the replay, draws the icons and
// draws the text after the guard ends. With no text it returns 0 before the request is taken, so
// the request stays pending.
int backlog_render() {
  Backlog* b = g_backlog;
  if (!b) return 0;
  BacklogShownRow shown[BACKLOG_MAX_ROWS];
  int count = 0, cursor = 0, shape = IDC_ARROW;
  bool changed = false;
  BacklogLayout l;
  struct Replay {
    bool play;
    char file[BACKLOG_FILE_BYTES + 1];
  } replay{};
  int icons[BACKLOG_MAX_ROWS] = {};  // shown icon state + 1 of each voiced row
  {
    Guard guard(g_mutex);
    if (b->write == 0) return 0;
    l = b->layout;
    cursor = b->cursor_pending;
    shape = b->cursor_shape;
    b->cursor_pending = 0;
    count = window_locked(b, shown, l.rows_shown);
    changed = b->changed.load() != 0;
    for (int r = 0; r < count; r++) {
      BacklogRowIcon& row = b->rows[r];
      row.voiced = shown[r].voiced;
      if (!row.voiced) continue;
      std::memcpy(row.file, shown[r].file, sizeof row.file);
      // Only the first clicked row replays in a pass; other clicked rows keep their state for a
      // later pass.
      if ((row.state & kStateClicked) && !row.replayed && !replay.play) {
        replay.play = true;
        std::memcpy(replay.file, row.file, sizeof replay.file);
        row.replayed = 1;
        row.state &= ~kStateClicked;
      }
      // 0 means no icon. 1 to 3 pick sprite 0 for idle, 1 for over and 2 for pressed.
      icons[r] = std::clamp(row.shown, 0, 2) + 1;
    }
  }
  if (cursor) {
    g_system.cursor.shape = shape;
    if (g_window.main) msg_post(g_window.main, WM_SETCURSOR, 0, 0);
  }
  if (replay.play) {
    if (g_backlog_hooks.voice_release) g_backlog_hooks.voice_release();
    if (g_backlog_hooks.voice_play) g_backlog_hooks.voice_play(replay.file);
  }
  for (int r = 0; r < count; r++) {
    if (!icons[r]) continue;
    Sprite* s = b->rows[r].sprites[icons[r] - 1];
    if (!s) continue;
    place_icons(b, r, l);
    sprite_draw(s, nullptr);
  }
  draw_rows(b, shown, count, l, changed);
  {
    // changed is cleared only when first_y matches the y of the last pass. Otherwise the new y is
    // recorded and changed stays set, so one more full pass follows.
    Guard guard(g_mutex);
    if (b->drawn_y == l.first_y)
      b->changed = 0;
    else
      b->drawn_y = l.first_y;
  }
  return 1;
}

// ---- Scrolling ----

int backlog_scroll_line_newer(SceneObject* s) { return scroll(s, LINE_NEWER); }
// Each wrapper is one of the bar callbacks installed by backlog_bind_scrollbar. With a null
// object, the bound bar's thumb moves.
int backlog_scroll_line_older(SceneObject* s) { return scroll(s, LINE_OLDER); }
int backlog_scroll_page_newer(SceneObject* s) { return scroll(s, PAGE_NEWER); }
int backlog_scroll_page_older(SceneObject* s) { return scroll(s, PAGE_OLDER); }
int backlog_scroll_newest(SceneObject* s) { return scroll(s, NEWEST); }
int backlog_scroll_oldest(SceneObject* s) { return scroll(s, OLDEST); }

// Takes the scene lock first and g_mutex inside it. A release ends dragging and paging and sets
// the cursor by whether it lies on the thumb. A press on the thumb, or during a drag, sets the
// view from the pointer's place on the track. A press elsewhere on the track pages toward the
// pointer.
int backlog_scroll_drag(SceneObject* object, int pressed_now) {
  Backlog* b = g_backlog;
  if (!b || !b->open || !object) return 0;
  int mx = -32768, my = -32768;
  if (g_backlog_pointer) g_backlog_pointer(&mx, &my);
  // The select's press: a tap released before its pass looked pages and replays too.
  const bool pressed = pressed_now != 0;
  scene_lock();
  Scrollbar* bar = object->scrollbar;
  Sprite* thumb = bar ? bar->thumb : nullptr;
  if (!bar || !thumb || !thumb->image) {
    scene_unlock();
    return 0;
  }
  const bool horizontal = bar->orientation == SCROLL_HORIZONTAL;
  const int tw = thumb->image->width, th = thumb->image->height;
  const bool on_thumb = mx >= thumb->x && mx < thumb->x + tw && my >= thumb->y && my < thumb->y + th;
  int result = 0;
  if (!pressed) {
    bar->dragging = 0;
    bar->paging = 0;
    {
      Guard guard(g_mutex);
      request_cursor(b, on_thumb ? IDC_HAND : IDC_ARROW);
      b->anchor_x = b->anchor_y = kNoAnchor;
    }
  } else if (bar->dragging || on_thumb) {
    // The thumb's place on the track gives the view: 0 at the newest end, O at the oldest.
    const int64_t start = horizontal ? bar->min_x : bar->min_y;
    const int64_t span = (horizontal ? bar->max_x - bar->min_x : bar->max_y - bar->min_y);
    const int64_t at = (horizontal ? mx : my) - start;
    int view, rows, shown;
    {
      Guard guard(g_mutex);
      const int o = oldest_view(b);
      // For example, min_y 100, max_y 500 and my 300 with oldest -33 give -33 * 200 / 400 = -16,
      // truncated toward zero.
      if (span <= 0 || at <= 0) b->view = 0;
      else if (at >= span) b->view = o;
      else b->view = int(int64_t(o) * at / span);
      b->anchor_x = mx;
      b->anchor_y = my;
      b->changed = 1;
      reset_row_states(b);
      request_cursor(b, IDC_HAND);
      view = b->view;
      rows = b->row_count;
      shown = b->layout.rows_shown;
    }
    // The drag follows the pointer even after it leaves the thumb, until the release.
    bar->dragging = 1;
    move_thumb(object, view, rows, shown);
    result = 1;
  } else {
    const int pos = horizontal ? mx : my;
    const int thumb_pos = horizontal ? thumb->x : thumb->y;
    const int start = horizontal ? bar->min_x : bar->min_y;
    // The paging region runs from the track start to the thumb's far edge at its last place; a
    // press beyond it does nothing.
    const int end = (horizontal ? bar->max_x + tw : bar->max_y + th);
    // -1 before the thumb pages toward newer with page_prev; 1 from the thumb on pages toward
    // older with page_next.
    const int way = pos >= start && pos < thumb_pos ? -1 : pos >= thumb_pos && pos < end ? 1 : 0;
    // One press pages toward the pointer only: once the thumb has passed it, holding on.
    if (way && (bar->paging == 0 || bar->paging == way)) {
      bar->paging = way;
      if (way < 0)
        result = bar->page_prev ? bar->page_prev(object) : backlog_scroll_page_newer(object);
      else
        result = bar->page_next ? bar->page_next(object) : backlog_scroll_page_older(object);
    }
  }
  BacklogLayout l;
  {
    Guard guard(g_mutex);
    l = b->layout;
  }
  // The area is marked only when the view moved or a page scroll reported a move.
  if (result) mark_area(l);
  scene_unlock();
  // The pointer moved over the backlog: the voice icons follow it, with the same press.
  backlog_hover_update(pressed_now);
  return result;
}

// ---- The backlog object's slots ----

int backlog_redraw_check(SceneObject*) {
  // While a change waits, the full 1024 x 576 area is marked dirty.
  if (g_backlog && g_backlog->changed.load()) dirty_rect_add(0, 0, 1024, 576);
  return 1;
}

// Discards the result of backlog_render and always returns 0.
int backlog_draw(SceneObject*) {
  backlog_render();
  return 0;
}
