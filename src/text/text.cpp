// Message text layout: the text settings, the line-breaking rules and the markup walker that
// the two builders (CreateText's text_build, LoadText's text_build_message) and the two
// measurers share. A mode record tells the walker which rules apply and whether it makes
// glyph sprites; the measurers walk the same text with the same font changes and report the
// size it needs.
#include "text/text.h"

#include <cstdio>
#include <cstring>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "platform/clock.h"
#include "platform/codepage.h"

TextHooks g_text_hooks;
TextSettings g_text_settings;

namespace {

// テキスト
const char SECTION_TEXT[] = "\x83\x65\x83\x4C\x83\x58\x83\x67";

// The multibyte code of the character at p (a lead byte before NUL counts alone).
int char_code(const char* p, size_t* length) {
  size_t n = cp_char_len(p);
  if (length) *length = n;
  if (n == 2) return (uint8_t(p[0]) << 8) | uint8_t(p[1]);
  return uint8_t(p[0]);
}

bool code_in_set(const char* set, int code) {
  for (const char* p = set; *p;) {
    size_t n = 0;
    if (char_code(p, &n) == code) return true;
    p += n;
  }
  return false;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// 1 when the text at p, bounded by end, begins with word in any letter case.
bool starts_nocase(const char* p, const char* end, const char* word) {
  for (; *word; p++, word++)
    if (p >= end || upper(*p) != *word) return false;
  return true;
}

// Copies a value cut at a character boundary to fit size bytes with its NUL.
void copy_cut(char* out, size_t size, const char* from, size_t n) {
  size_t kept = 0;
  while (kept < n && from[kept]) {
    size_t c = cp_char_len(from + kept);
    if (c == 0 || kept + c > n || kept + c >= size) break;
    kept += c;
  }
  std::memcpy(out, from, kept);
  out[kept] = '\0';
}

// ---------------------------------------------------------------------------------------
// Tag attributes

enum ValueKind : int {
  VALUE_WORD = 0,    // ends at a blank, a tab, a double quote or a comma
  VALUE_NUMBER = 1,  // also at CR, LF, the full-width blank and '>'
  VALUE_NAME = 2,    // only at a double quote or a comma
};

bool wide_blank(const char* p) { return uint8_t(p[0]) == 0x81 && uint8_t(p[1]) == 0x40; }

// The value after the first '=' at or after from; 1 when one was copied (possibly empty).
int value_after(const char* from, int kind, char* out, size_t size) {
  out[0] = '\0';
  const char* p = std::strchr(from, '=');
  if (!p) return 0;
  p++;
  for (;;) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      p++;
    } else if (wide_blank(p)) {
      p += 2;
    } else {
      break;
    }
  }
  if (*p == '"') p++;
  const char* start = p;
  while (*p) {
    char c = *p;
    if (c == '"' || c == ',') break;
    if (kind != VALUE_NAME && (c == ' ' || c == '\t')) break;
    if (kind == VALUE_NUMBER && (c == '\r' || c == '\n' || c == '>' || wide_blank(p))) break;
    size_t n = cp_char_len(p);
    if (n == 0) break;
    p += n;
  }
  copy_cut(out, size, start, size_t(p - start));
  return 1;
}

// The value of a named attribute (found in any letter case).
int attribute(const char* attrs, const char* name, int kind, char* out, size_t size) {
  out[0] = '\0';
  const size_t n = std::strlen(name);
  for (const char* p = attrs; *p;) {
    bool match = true;
    for (size_t i = 0; i < n; i++)
      if (upper(p[i]) != name[i]) {
        match = false;
        break;
      }
    if (match) return value_after(p + n, kind, out, size);
    size_t c = cp_char_len(p);
    if (c == 0) break;
    p += c;
  }
  return 0;
}

// An integer attribute value after the first '=' whatever the attribute is called.
bool any_integer(const char* attrs, int* value) {
  char text[64];
  if (!value_after(attrs, VALUE_NUMBER, text, sizeof text) || !str_is_integer(text)) return false;
  *value = to_int(text);
  return true;
}

// ---------------------------------------------------------------------------------------
// The walker

enum TagName : int {
  TAG_FONT, TAG_I, TAG_U, TAG_S, TAG_K, TAG_CENTER, TAG_MIDDLE, TAG_PRE, TAG_SPAN, TAG_WAIT,
  TAG_INTERVAL, TAG_RUBY, TAG_VALUE, TAG_VOICE, TAG_COUNT,
};

const char* const TAG_NAMES[TAG_COUNT] = {
    "FONT", "I", "U", "S", "K", "CENTER", "MIDDLE", "PRE", "SPAN", "WAIT",
    "INTERVAL", "RUBY", "VALUE", "VOICE",
};

// The mode record: which builder's rules apply and whether sprites, voices and ruby glyphs
// are made.
struct WalkMode {
  bool message;    // LoadText's rules; else CreateText's
  bool building;   // makes sprites, voices and ruby glyphs, and fills the slots
  bool measuring_create;  // text_measure: no box height, a width limit only when given
};

struct Walk {
  WalkMode mode;
  TextObject* t;         // the object being built (null when measuring)
  Font* font;
  Font own_font;         // the measurers' font
  // The text being read: the source, or a VALUE expansion with the source to return to.
  const char* p;
  const char* end;
  const char* resume_p;
  const char* resume_end;
  bool expanding;
  char expansion[TEXT_EXPANSION_BYTES];
  int n;                 // slots laid out
  int x, y, line_height, min_line_height, ruby_band;
  int widest, bottom;
  int needed;            // the furthest right a glyph's advance reaches where it was placed
  int spacing;
  int box_width, box_height;
  int margin_column, margin_row;   // CreateText's margins
  int max_width, max_height;       // text_measure's limits (0: none)
  int line_first;        // first slot of the current line
  // The last glyph of the current line: its x in the surface and its width (width -1: the
  // line has none yet). Centring shifts the line by them in the builder and the measurer.
  int line_last_x, line_last_width;
  bool overhang_used;
  bool centre, centre_remembered, middle;
  bool line_end_marker, join_marker, continue_marker;
  bool after_line_end;   // the previous unit read was a line end
  bool stop;
  bool failed;
  int fixed_advance;
  int pre;
  bool voiced;
};

bool slot_ok(const Walk& w, int i) { return w.t && i >= 0 && i < TEXT_SLOTS; }

void mark_read(const Walk& w, const char* position) {
  if (w.mode.building && w.mode.message && !w.expanding && g_text_hooks.mark_read && w.t)
    g_text_hooks.mark_read(w.t->script_file, position);
}

// Records a source position in the current slot and counts it (message builder).
void record_slot(Walk& w, const char* position) {
  if (w.n >= TEXT_SLOTS) {
    w.stop = true;
    return;
  }
  if (slot_ok(w, w.n) && !w.expanding) w.t->position[w.n] = position;
  w.n++;
}

void note_bottom(Walk& w) {
  if (w.y + w.line_height > w.bottom) w.bottom = w.y + w.line_height;
}

// Starts a new line's record of its last glyph.
void begin_line(Walk& w) {
  w.line_first = w.n;
  w.line_last_x = 0;
  w.line_last_width = -1;
}

// Shifts the glyphs of the line just ended to centre it in the box. The measurers shift the
// line's extent the same way, so the surface they size holds the line where it lands.
void centre_line(Walk& w) {
  if (w.line_last_width < 0) return;
  const int shift = (w.box_width - w.line_last_width - w.line_last_x) / 2 - w.spacing;
  const int glyph_right = w.line_last_x + w.line_last_width;
  const int right = (w.x > glyph_right ? w.x : glyph_right) + shift;
  if (right > w.widest) w.widest = right;
  if (!w.t) return;
  for (int i = w.line_first; i < w.n && i < TEXT_SLOTS; i++)
    if (w.t->slots[i].sprite) w.t->slots[i].sprite->x += shift;
}

// Ends the line. wrap_at_equal: a <BR> wraps when y reaches the box height, a line end only
// when it passes it.
void end_line(Walk& w, bool wrap_at_equal) {
  if (w.mode.message && (w.centre || w.centre_remembered)) centre_line(w);
  note_bottom(w);
  w.x = 0;
  w.y += w.line_height;
  w.line_height = w.min_line_height;
  begin_line(w);
  w.overhang_used = false;
  if (w.mode.message) {
    if (wrap_at_equal ? w.y >= w.box_height : w.y > w.box_height) w.y = w.ruby_band;
  } else if (w.max_height > 0 && w.y >= w.max_height) {
    w.stop = true;  // text_measure: the next line would start below the limit
  }
}

// The next unit is a line end at p (CR, LF or CR LF); its length.
size_t line_end_length(const Walk& w, const char* p) {
  if (p >= w.end) return 0;
  if (*p == '\r') return p + 1 < w.end && p[1] == '\n' ? 2 : 1;
  return *p == '\n' ? 1 : 0;
}

// Records a line end unit's one or two characters, each in its own slot.
void record_line_end(Walk& w, const char* p, size_t length) {
  for (size_t i = 0; i < length && !w.stop; i++) {
    mark_read(w, p + i);
    record_slot(w, p + i);
  }
}

// Recreates the font with its current attributes and another face or height.
bool refont(Walk& w, const char* face, int height) {
  char copy[32];
  copy_cut(copy, sizeof copy, face, std::strlen(face));
  const FontDesc& d = w.font->desc;
  return font_create(w.font, copy, height, d.weight, d.italic, d.underline, d.strike_out) != 0;
}

// Returns the text between the tag's end and the next closing RUBY tag, in characters; 0
// when there is none.
int ruby_base_count(const Walk& w, const char* from) {
  int count = 0;
  for (const char* p = from; p < w.end && *p;) {
    if (p[0] == '<' && p + 1 < w.end && p[1] == '/' && starts_nocase(p + 2, w.end, "RUBY") &&
        p + 6 < w.end && p[6] == '>')
      return count;
    size_t n = cp_char_len(p);
    if (n == 0) break;
    p += n;
    count++;
  }
  return 0;
}

// Lays out the ruby text of a RUBY tag into ruby slots for the next slot.
void start_ruby(Walk& w, const char* attrs, const char* after_tag) {
  const char* eq = std::strchr(attrs, '=');
  if (!eq || !w.mode.building || !w.t || w.n >= TEXT_SLOTS) return;
  char ruby[TEXT_ATTRIBUTE_BYTES];
  size_t k = 0;
  for (const char* p = eq + 1; *p && k + 2 < sizeof ruby;) {
    if (*p == '"') {
      p++;
      continue;
    }
    size_t n = cp_char_len(p);
    if (n == 0) break;
    std::memcpy(ruby + k, p, n);
    k += n;
    p += n;
  }
  ruby[k] = '\0';
  TextObject* t = w.t;
  const int height = w.font->desc.height;
  char face[32];
  copy_cut(face, sizeof face, w.font->desc.face, std::strlen(w.font->desc.face));
  if (!refont(w, face, text_ruby_size(height))) return;
  const int first = t->ruby_count;
  int length = 0;
  for (const char* p = ruby; *p;) {
    size_t n = 0;
    int code = char_code(p, &n);
    p += n;
    if (t->ruby_count >= TEXT_SLOTS) break;
    TextCharSlot& r = t->ruby[t->ruby_count];
    GlyphSlotMetrics m = {};
    Sprite* sprite = sprite_from_glyph(w.font, code);
    if (!sprite || !glyph_get_metrics(w.font, code, &m)) {
      if (sprite) sprite->release(&sprite);
      continue;
    }
    r.code = code;
    r.origin_x = m.origin_x;
    r.top = m.top;
    r.width = m.width;
    r.height = m.height;
    r.advance_x = m.advance_x;
    r.advance_y = m.advance_y;
    r.text_height = m.text_height;
    r.sprite = sprite;
    t->ruby_count++;
    length++;
  }
  refont(w, face, height);
  if (length == 0) return;
  t->ruby_start[w.n] = first;
  t->ruby_length[w.n] = length;
  t->ruby_bases[w.n] = ruby_base_count(w, after_tag);
}

// A VOICE tag: a voice record for the next slot free of one.
void start_voice(Walk& w, const char* attrs) {
  if (!w.mode.building || !w.t) return;
  TextVoice voice = {};
  voice.mode = 1;
  char value[TEXT_ATTRIBUTE_BYTES];
  if (attribute(attrs, "NAME", VALUE_NAME, value, sizeof value))
    copy_cut(voice.name, 32, value, std::strlen(value));
  if (attribute(attrs, "CLASS", VALUE_NAME, value, sizeof value))
    copy_cut(voice.class_name, 32, value, std::strlen(value));
  if (attribute(attrs, "MODE", VALUE_WORD, value, sizeof value) && upper(value[0]) == 'O' &&
      upper(value[1]) == 'F' && upper(value[2]) == 'F' && value[3] == '\0')
    voice.mode = 0;
  if (attribute(attrs, "SRC", VALUE_NAME, value, sizeof value) && value[0] &&
      g_text_hooks.voice_create)
    voice.channel = g_text_hooks.voice_create(value);
  if (!voice.channel) return;
  while (w.n < TEXT_SLOTS && w.t->voice[w.n]) w.n++;
  TextVoice* record = w.n < TEXT_SLOTS ? mem_new<TextVoice>() : nullptr;
  if (!record) {
    if (g_text_hooks.voice_release) g_text_hooks.voice_release(&voice.channel);
    if (w.n >= TEXT_SLOTS) w.stop = true;
    return;
  }
  *record = voice;
  w.t->voice[w.n] = record;
  w.voiced = true;
}

// A VALUE tag: the variable's text into the expansion buffer.
void start_value(Walk& w, const char* attrs) {
  if (w.expanding) return;
  char name[TEXT_ATTRIBUTE_BYTES];
  if (!attribute(attrs, "NAME", VALUE_NAME, name, sizeof name)) return;
  char cut[32];
  copy_cut(cut, sizeof cut, name, std::strlen(name));
  char text[TEXT_EXPANSION_BYTES];
  text[0] = '\0';
  if (!g_text_hooks.value_text || !g_text_hooks.value_text(cut, text, sizeof text)) return;
  copy_cut(w.expansion, sizeof w.expansion, text, std::strlen(text));
  if (!w.expansion[0]) return;
  w.resume_p = w.p;
  w.resume_end = w.end;
  w.p = w.expansion;
  w.end = w.expansion + std::strlen(w.expansion);
  w.expanding = true;
}

void set_next_wait(Walk& w, int kind) {
  if (!slot_ok(w, w.n)) return;
  w.t->wait[w.n] = TEXT_WAIT_CLICK;
  w.t->icon_kind[w.n] = kind;
}

// Handles the tag at w.p (its '<'); the read position ends after its '>' or at the end.
void parse_tag(Walk& w) {
  const char* p = w.p + 1;
  bool closing = false;
  while (p < w.end && *p && *p != '>') {
    int best = -1;
    size_t best_length = 0;
    for (int i = 0; i < TAG_COUNT; i++) {
      const size_t n = std::strlen(TAG_NAMES[i]);
      if (n > best_length && starts_nocase(p, w.end, TAG_NAMES[i]) &&
          !(p + n < w.end && is_letter(p[n]))) {
        best = i;
        best_length = n;
      }
    }
    if (best < 0 || (w.pre && !(best == TAG_PRE && closing))) {
      closing = *p == '/';
      size_t n = cp_char_len(p);
      p += n ? n : 1;
      continue;
    }
    // The attribute text, up to the '>'.
    const char* a = p + best_length;
    const char* close = a;
    while (close < w.end && *close && *close != '>') {
      size_t n = cp_char_len(close);
      close += n ? n : 1;
    }
    if (close > w.end) close = w.end;
    char attrs[TEXT_ATTRIBUTE_BYTES];
    copy_cut(attrs, sizeof attrs, a, size_t(close - a));
    const char* after = close < w.end && *close == '>' ? close + 1 : close;
    w.p = after;
    const bool was_centre = w.centre;
    int value = 0;
    Font* f = w.font;
    switch (best) {
      case TAG_FONT:
        if (closing) {
          font_recreate_default(f);
        } else {
          char text[TEXT_ATTRIBUTE_BYTES];
          uint32_t colour = 0;
          if (attribute(attrs, "INCOLOR", VALUE_NUMBER, text, sizeof text) &&
              colour_parse(text, &colour, nullptr))
            f->inline_colour = int(colour & 0xFFFFFF);
          if (attribute(attrs, "OUTCOLOR", VALUE_NUMBER, text, sizeof text) &&
              colour_parse(text, &colour, nullptr))
            f->outline_colour = int(colour & 0xFFFFFF);
          if (attribute(attrs, "SIZE", VALUE_NUMBER, text, sizeof text) && str_is_integer(text)) {
            char face[32];
            copy_cut(face, sizeof face, f->desc.face, std::strlen(f->desc.face));
            if (!refont(w, face, to_int(text))) break;
          }
          if (attribute(attrs, "FACE", VALUE_NAME, text, sizeof text) && text[0])
            refont(w, text, f->desc.height);
        }
        break;
      case TAG_I:
      case TAG_U:
      case TAG_S: {
        uint8_t& flag = best == TAG_I ? f->desc.italic
                        : best == TAG_U ? f->desc.underline
                                        : f->desc.strike_out;
        flag = closing ? 0 : 1;
        char face[32];
        copy_cut(face, sizeof face, f->desc.face, std::strlen(f->desc.face));
        refont(w, face, f->desc.height);
        break;
      }
      case TAG_K:
        if (!closing) set_next_wait(w, TEXT_ICON_LINE);
        break;
      case TAG_CENTER:
        if (w.mode.message) w.centre = !closing;
        break;
      case TAG_MIDDLE:
        w.middle = !closing;
        break;
      case TAG_PRE:
        w.pre = closing ? 0 : 1;
        break;
      case TAG_SPAN:
        if (closing) {
          w.fixed_advance = 0;
        } else if (any_integer(attrs, &value)) {
          w.fixed_advance = value < 1 ? 0 : value;
        }
        break;
      case TAG_WAIT:
        if (!closing && any_integer(attrs, &value) && slot_ok(w, w.n)) w.t->pause[w.n] += value;
        break;
      case TAG_INTERVAL:
        if (slot_ok(w, w.n)) {
          if (closing) {
            w.t->slot_interval[w.n] = 0;
          } else if (any_integer(attrs, &value)) {
            w.t->slot_interval[w.n] = value;
          }
        }
        break;
      case TAG_RUBY:
        if (!closing) start_ruby(w, attrs, after);
        break;
      case TAG_VALUE:
        if (!closing) start_value(w, attrs);
        break;
      case TAG_VOICE:
        if (!closing) {
          start_voice(w, attrs);
          if (!w.expanding) {
            size_t le = line_end_length(w, w.p);
            for (size_t i = 0; i < le; i++) mark_read(w, w.p + i);
            w.p += le;
          }
        }
        break;
      default:
        break;
    }
    w.centre_remembered = was_centre;
    return;
  }
  // No tag name: the tag is consumed and prints nothing.
  w.p = p < w.end && *p == '>' ? p + 1 : (p < w.end ? p : w.end);
  if (w.p < w.end && !*w.p) w.p = w.end;
}

// Lays out one character (or a packed pair) at w.p.
void print_char(Walk& w, const char* p, size_t length, int code) {
  w.p = p + length;
  if (w.n >= TEXT_SLOTS) {
    w.stop = true;
    return;
  }
  GlyphSlotMetrics m = {};
  if (!glyph_get_metrics(w.font, code, &m)) {
    if (w.mode.building) w.failed = true;
    return;
  }
  // Line breaking.
  const int room = w.mode.message ? w.box_width : w.box_width - w.margin_column;
  const bool limited = w.mode.message || !w.mode.measuring_create || w.max_width > 0;
  if (limited && w.x + m.advance_x >= room) {
    if (!w.overhang_used && text_is_bad_start(code) && !text_is_bad_end(code)) {
      w.overhang_used = true;
    } else {
      end_line(w, false);
      if (w.stop) return;
    }
  }
  if (w.x + m.advance_x > w.needed) w.needed = w.x + m.advance_x;
  if (!w.mode.message && !w.mode.measuring_create && w.y + m.text_height > w.box_height) {
    w.stop = true;  // CreateText: a line that does not fit inside the box is dropped
    return;
  }
  if (w.mode.building && w.t) {
    TextObject* t = w.t;
    Sprite* sprite = sprite_from_glyph(w.font, code);
    if (!sprite) {
      w.failed = true;
      return;
    }
    if (sprite->transform) {
      mem_free(sprite->transform);
      sprite->transform = nullptr;
    }
    sprite->x = w.x + m.origin_x;
    sprite->y = w.y + m.top;
    TextCharSlot& s = t->slots[w.n];
    s.code = code;
    s.origin_x = m.origin_x;
    s.top = m.top;
    s.width = m.width;
    s.height = m.height;
    s.advance_x = m.advance_x;
    s.advance_y = m.advance_y;
    s.text_height = m.text_height;
    s.sprite = sprite;
    t->outline_flags[w.n] = w.font->style;
    t->inline_colour[w.n] = w.font->inline_colour;
    t->outline_colour[w.n] = w.font->outline_colour;
  }
  w.line_last_x = w.x + m.origin_x;
  w.line_last_width = m.width;
  const int advance = w.fixed_advance ? w.fixed_advance : w.spacing + m.advance_x;
  w.x += advance;
  if (w.x > w.widest) w.widest = w.x;
  if (m.text_height > w.line_height) w.line_height = m.text_height;
  note_bottom(w);
  w.n++;
  w.line_end_marker = w.join_marker = w.continue_marker = w.centre_remembered = false;
}

// The message builder's line end at p.
void message_line_end(Walk& w, bool previous_line_end) {
  const char* p = w.p;
  size_t le = line_end_length(w, p);
  if (previous_line_end) {
    // An empty line: a page break.
    if (w.centre || w.centre_remembered) centre_line(w);
    note_bottom(w);
    w.y = w.ruby_band;
    w.line_height = w.min_line_height;
    w.x = 0;
    begin_line(w);
    w.overhang_used = false;
    const bool continued = w.continue_marker;
    mark_read(w, p);
    record_slot(w, p);
    w.p = p + 1;
    while (w.p < w.end && (*w.p == '\r' || *w.p == '\n')) {
      mark_read(w, w.p);
      w.p++;
    }
    set_next_wait(w, TEXT_ICON_PAGE);
    if (slot_ok(w, w.n) && w.p < w.end && *w.p && !continued) w.t->clear_before[w.n] = 1;
    w.after_line_end = true;
    return;
  }
  if (!w.join_marker) {
    end_line(w, false);
    if (slot_ok(w, w.n + 1)) w.t->line_break[w.n + 1] = 1;
  }
  w.line_end_marker = true;
  record_line_end(w, p, le);
  w.p = p + le;
  w.after_line_end = true;
}

// Walks the whole text.
void walk(Walk& w) {
  while (!w.stop && !w.failed) {
    if (w.p >= w.end || !*w.p) {
      if (!w.expanding) break;
      w.expanding = false;
      w.p = w.resume_p;
      w.end = w.resume_end;
      continue;
    }
    if (w.n >= TEXT_SLOTS) break;
    const bool previous_line_end = w.after_line_end;
    w.after_line_end = false;
    const char* p = w.p;
    const char c = *p;
    if (w.mode.message && (c == '\r' || c == '\n')) {
      message_line_end(w, previous_line_end);
      continue;
    }
    if ((c == '<' && !w.pre) || (w.pre && c == '<' && p + 1 < w.end && p[1] == '/' &&
                                 starts_nocase(p + 2, w.end, "PRE"))) {
      if (p + 3 < w.end && (std::strncmp(p, "<BR>", 4) == 0 || std::strncmp(p, "<br>", 4) == 0)) {
        w.p = p + 4;
        end_line(w, true);
        if (w.mode.message) {
          if (slot_ok(w, w.n)) w.t->line_break[w.n] = 1;
        } else if (!w.mode.measuring_create && w.y >= w.box_height) {
          w.stop = true;
        }
        continue;
      }
      if (w.mode.message && !w.expanding && p + 1 < w.end && (p[1] == '!' || p[1] == '?')) {
        const bool join = p[1] == '!';
        w.p = p + 2;
        if (w.p < w.end && *w.p == '>') w.p++;
        size_t le = line_end_length(w, w.p);
        if (le) {
          record_line_end(w, w.p, le);
          w.p += le;
          if (join) {
            w.join_marker = true;
          } else {
            w.continue_marker = true;
          }
          w.after_line_end = true;
        } else if (!join) {
          w.continue_marker = true;
        } else {
          w.join_marker = true;
        }
        continue;
      }
      parse_tag(w);
      continue;
    }
    if (!w.pre && w.mode.message && c == '{') {
      if (w.expanding) {
        print_char(w, p, 1, c);
        continue;
      }
      char* close = g_text_hooks.skip_block ? g_text_hooks.skip_block(const_cast<char*>(p))
                                            : nullptr;
      if (!close || close >= w.end) {
        w.failed = true;
        break;
      }
      // The block's text is not laid out; line ends right after it share its slot.
      if (slot_ok(w, w.n)) w.t->code[w.n] = p + 1;
      w.p = close + 1;
      const char* after = w.p;
      const size_t le = line_end_length(w, after);
      for (size_t i = 0; i < le; i++) mark_read(w, after + i);
      w.p += le;
      record_slot(w, le ? after : nullptr);
      continue;
    }
    if (!w.pre && (c == '.' || c == ',')) {
      if (slot_ok(w, w.n)) w.t->pause[w.n] += c == '.' ? 100 : 500;
      w.p = p + 1;
      continue;
    }
    if (!w.pre && w.mode.message && !w.expanding && c == '/' && g_text_hooks.skip_comment) {
      char* cursor = const_cast<char*>(p);
      if (g_text_hooks.skip_comment(&cursor) && cursor > p) {
        w.p = cursor > w.end ? w.end : cursor;
        while (w.p < w.end && (*w.p == '\r' || *w.p == '\n')) w.p++;
        continue;
      }
    }
    // A printed character.
    const char* q = p;
    if (!w.pre && c == '&' && p + 1 < w.end && (p[1] == '.' || p[1] == ',')) {
      q = p + 1;
    } else if (!w.pre && c == '\\' && p + 1 < w.end && p[1]) {
      q = p + 1;
    }
    size_t length = 0;
    int code = char_code(q, &length);
    if (q + length > w.end) length = size_t(w.end - q);
    if (length == 0) {
      w.p = w.end;
      continue;
    }
    if (w.font->desc.face[0] == '@' && (*q == '!' || *q == '?') && q + 1 < w.end &&
        (q[1] == '!' || q[1] == '?')) {
      code = char_pair(q[0], q[1]);
      length = 2;
    }
    print_char(w, q, length, code);
  }
}

// Prepares a walk over [start, end).
void walk_begin(Walk& w, const char* start, const char* end, Font* font) {
  w.p = start;
  w.end = end;
  w.font = font;
  w.ruby_band = text_ruby_size(font->desc.height);
  w.x = 0;
  w.y = w.ruby_band;
  w.line_height = w.min_line_height;
  w.bottom = w.y;
  begin_line(w);
}

TextObject* text_alloc() {
  TextObject* t = static_cast<TextObject*>(mem_alloc(sizeof(TextObject)));
  if (!t) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof(TextObject));
  for (int i = 0; i < TEXT_SLOTS; i++) {
    t->slot_interval[i] = -1;
    t->ruby_start[i] = -1;
  }
  for (Handle& h : t->input) h = HANDLE_NONE;
  t->inline_thread = HANDLE_NONE;
  t->inline_index = -1;
  t->ruby_base = -1;
  t->pending_clear = -1;
  t->backlog = 1;
  t->wait_icon = 1;
  t->release = text_free;
  return t;
}

// The outline surface and the passes' transforms when the font has style flags.
bool text_prepare_outline(TextObject* t) {
  if (!(t->font.style & FONT_STYLE_ANY) || !t->surface) return true;
  t->outline = image_create(t->surface->width, t->surface->height, 0, 0);
  if (!t->outline) return false;
  for (Transform& pass : t->passes) transform_init(t->surface->width, t->surface->height, &pass);
  return true;
}

// Copies what the walk decided into the object and ends its font.
void walk_finish(Walk& w, TextObject* t) {
  t->vertical = t->font.desc.face[0] == '@';
  t->voiced = w.voiced ? 1 : 0;
  t->cursor = 0;
  t->start_time = clock_ms();
  font_destroy(&t->font);
}

// What a measurer sets in the walk before it starts; the rest stays zero.
struct MeasureSetup {
  WalkMode mode = {};
  int spacing = 0;
  int margin_column = 0;
  int min_line_height = 0;
  int box_width = 0, box_height = 0;
  int max_width = 0, max_height = 0;
};

struct MeasureResult {
  int widest = 0;
  int bottom = 0;
  int needed = 0;
  bool failed = false;
};

// The measurers' walk: [start, end) laid out with a default font of the walk's own and no
// sprites. False when no walk or font could be made.
bool measure(const MeasureSetup& setup, const char* start, const char* end, MeasureResult* out) {
  Walk* w = mem_new<Walk>();
  if (!w) return false;
  LockGuard lock(LOCK_TEXT);
  if (!font_create_default(&w->own_font)) {
    mem_free(w);
    return false;
  }
  w->mode = setup.mode;
  w->spacing = setup.spacing;
  w->margin_column = setup.margin_column;
  w->min_line_height = setup.min_line_height;
  w->box_width = setup.box_width;
  w->box_height = setup.box_height;
  w->max_width = setup.max_width;
  w->max_height = setup.max_height;
  walk_begin(*w, start, end, &w->own_font);
  walk(*w);
  out->widest = w->widest;
  out->needed = w->needed;
  out->bottom = w->bottom;
  out->failed = w->failed;
  font_destroy(&w->own_font);
  mem_free(w);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings

int text_ruby_size(int height) {
  if (g_text_settings.ruby_factor == 0.0f) return 10;
  return int(g_text_settings.ruby_factor * float(height));
}

int text_settings_load() {
  text_install();
  TextSettings& s = g_text_settings;
  if (s.loaded) return 1;
  const SettingsVarStore& v = g_settings_vars;
  double number = 0;
  if (v.get_number && !v.get_number("#SYSTEM_text_auto", &number) && v.set_number)
    v.set_number("#SYSTEM_text_auto", 0);
  s.interval = 30;
  if (v.get_number && v.get_number("$SYSTEM_text_interval", &number))
    s.interval = int(trunc_to_int(number));
  s.margin_column = 0;
  s.margin_row = 16;
  s.ruby_factor = 0.0f;
  std::memset(s.bad_start, 0, sizeof s.bad_start);
  std::memset(s.bad_end, 0, sizeof s.bad_end);
  FileHandle handle;
  if (file_open(&handle, "system/System.ini")) {
    if (handle.load(&handle) && handle.data) {
      const char* ini = reinterpret_cast<const char*>(handle.data);
      int value = 0;
      if (ini_get_value(ini, SECTION_TEXT, "margin_line", &value, sizeof value, INI_INT))
        s.margin_column = value;
      if (ini_get_value(ini, SECTION_TEXT, "margin_row", &value, sizeof value, INI_INT))
        s.margin_row = value;
      char set[TEXT_SET_BYTES];
      if (ini_get_value(ini, SECTION_TEXT, "bad_start", set, sizeof set, INI_STRING))
        copy_cut(s.bad_start, sizeof s.bad_start, set, std::strlen(set));
      if (ini_get_value(ini, SECTION_TEXT, "bad_end", set, sizeof set, INI_STRING))
        copy_cut(s.bad_end, sizeof s.bad_end, set, std::strlen(set));
      if (ini_get_value(ini, SECTION_TEXT, "ruby_rate", &value, sizeof value, INI_INT))
        s.ruby_factor = float(value) / 100.0f;
    }
    handle.release(&handle);
  }
  s.loaded = 1;
  return 1;
}

int text_set_interval(int ms) {
  if (ms < 0) return 0;
  g_text_settings.interval = ms;
  if (g_settings_vars.set_number) g_settings_vars.set_number("$SYSTEM_text_interval", ms);
  return 1;
}

int text_is_bad_start(int code) { return code_in_set(g_text_settings.bad_start, code) ? 1 : 0; }
int text_is_bad_end(int code) { return code_in_set(g_text_settings.bad_end, code) ? 1 : 0; }

// ---------------------------------------------------------------------------------------
// Builders and measurers

namespace {

// The font, the outline and a walk for a text being built, under the text lock. On failure
// the text is freed (and *t cleared) and null returned.
Walk* build_begin(TextObject** t) {
  if (font_create_default(&(*t)->font) && text_prepare_outline(*t)) {
    if (Walk* w = mem_new<Walk>()) return w;
  }
  font_destroy(&(*t)->font);
  text_free(t);
  return nullptr;
}

}  // namespace

TextObject* text_build(Sprite* target, const char* string, int margin_column, int margin_row) {
  if (!target || !target->image || !string) return nullptr;
  TextObject* t = text_alloc();
  if (!t) return nullptr;
  const size_t n = std::strlen(string);
  char* copy = static_cast<char*>(mem_alloc(n + 1));
  if (!copy) {
    text_free(&t);
    return nullptr;
  }
  std::memcpy(copy, string, n + 1);
  t->owns_source = 1;
  t->source_start = t->read_cursor = copy;
  t->target = target;
  t->surface = target->image;
  t->box_width = target->image->width - margin_column;
  t->box_height = target->image->height - margin_row;
  LockGuard lock(LOCK_TEXT);
  Walk* w = build_begin(&t);
  if (!w) return nullptr;
  w->mode = {false, true, false};
  w->t = t;
  w->spacing = margin_column;
  w->margin_column = margin_column;
  w->margin_row = margin_row;
  w->min_line_height = margin_row;
  w->box_width = t->box_width;
  w->box_height = t->box_height;
  walk_begin(*w, copy, copy + n, &t->font);
  walk(*w);
  const bool failed = w->failed;
  walk_finish(*w, t);
  mem_free(w);
  if (failed) text_free(&t);
  return t;
}

TextObject* text_build_message(char* source_start, void* script_file, char* source_end,
                               Sprite* target, int* out_x, int* out_y, int spacing,
                               int line_height, int box_width, int box_height) {
  if (out_x) *out_x = 0;
  if (out_y) *out_y = 0;
  if (!source_start || !source_end || source_end < source_start || !target || !target->image)
    return nullptr;
  TextObject* t = text_alloc();
  if (!t) return nullptr;
  t->source_start = t->read_cursor = source_start;
  t->script_file = script_file;
  t->box_width = box_width;
  t->box_height = box_height;
  t->target = target;
  t->surface = target->image;
  LockGuard lock(LOCK_TEXT);
  Walk* w = build_begin(&t);
  if (!w) return nullptr;
  w->mode = {true, true, false};
  w->t = t;
  w->spacing = spacing;
  w->min_line_height = line_height;
  w->box_width = box_width;
  w->box_height = box_height;
  walk_begin(*w, source_start, source_end, &t->font);
  walk(*w);
  const bool failed = w->failed;
  if (!failed && w->continue_marker) {
    if (out_x) *out_x = w->x;
    if (out_y) *out_y = w->y - w->ruby_band;
  }
  walk_finish(*w, t);
  mem_free(w);
  if (failed) text_free(&t);
  return t;
}

int text_measure(const char* string, int* width, int* height, int max_width, int max_height) {
  if (!string || !*string || !width || !height) return 0;
  const size_t n = std::strlen(string);
  if (n >= TEXT_SLOTS) return 0;
  // The walk is CreateText's: each advance takes the margin column too, and a given width
  // breaks lines where the builder will, so the height holds every line it makes.
  const int column = g_text_settings.margin_column;
  MeasureSetup setup;
  setup.mode = {false, false, true};
  setup.spacing = column;
  setup.margin_column = column;
  setup.min_line_height = g_text_settings.margin_row;
  setup.box_width = max_width > 0 ? max_width - column : 0;
  setup.max_width = max_width;
  setup.max_height = max_height;
  MeasureResult size;
  if (!measure(setup, string, string + n, &size)) return 0;
  // The builder keeps the margin row free below the text: the 32 rows added hold it for
  // every margin row up to 32, a larger one is added whole. At the right a glyph fits while
  // its advance and the margin column stay inside the surface less the margin column.
  const int below = g_text_settings.margin_row > 32 ? g_text_settings.margin_row : 32;
  const int fit = size.needed + 2 * column + 1;
  *width = size.widest + 32 > fit ? size.widest + 32 : fit;
  *height = size.bottom + below;
  return 1;
}

int text_measure_message(const char* source_start, const char* source_end, int* width,
                         int* height, int spacing, int line_height, int box_width,
                         int box_height) {
  if (!source_start || !source_end || source_end < source_start || !width || !height) return 0;
  MeasureSetup setup;
  setup.mode = {true, false, false};
  setup.spacing = spacing;
  setup.min_line_height = line_height;
  setup.box_width = box_width;
  setup.box_height = box_height;
  MeasureResult size;
  if (!measure(setup, source_start, source_end, &size)) return 0;
  if (size.widest + 1 > *width) *width = size.widest + 1;
  if (size.bottom + 1 > *height) *height = size.bottom + 1;
  return size.failed ? 0 : 1;
}
