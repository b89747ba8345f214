// Message boxes: a window of our own drawn with the engine's font backend, or standard
// error when there is no display.
#include "platform/msgbox.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/window.h"

namespace {

struct ButtonSet {
  int count;
  int answers[3];
};

ButtonSet buttons_of(uint32_t type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {2, {IDOK, IDCANCEL, 0}};
    case MB_ABORTRETRYIGNORE: return {3, {IDABORT, IDRETRY, IDIGNORE}};
    case MB_YESNOCANCEL: return {3, {IDYES, IDNO, IDCANCEL}};
    case MB_YESNO: return {2, {IDYES, IDNO, 0}};
    case MB_RETRYCANCEL: return {2, {IDRETRY, IDCANCEL, 0}};
    case MB_CANCELTRYCONTINUE: return {3, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    default: return {1, {IDOK, 0, 0}};
  }
}

int default_index(uint32_t type, const ButtonSet& set) {
  int index = static_cast<int>((type & MB_DEFMASK) >> 8);
  return index < set.count ? index : 0;
}

std::string to_utf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  if (!cp_to_utf8(text, std::strlen(text), out)) out = text;
  return out;
}

std::atomic<unsigned> g_printed{0};

void print_box(const std::string& caption, const std::string& text) {
  g_printed.fetch_add(1);
  std::fputs(caption.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool dialogs_disabled() {
  const char* value = std::getenv("OSTREVAN_NO_DIALOGS");
  return value != nullptr && value[0] != '\0';
}

bool real_display() {
  const char* driver = wnd_video_driver();
  return driver != nullptr && std::strcmp(driver, "dummy") != 0 &&
         std::strcmp(driver, "offscreen") != 0;
}

std::atomic<MsgboxShow> g_show{nullptr};

int show_here(WindowId owner, const char* text, const char* caption, uint32_t type);

// A box handed to the main thread; it lives on the asking thread's stack.
struct BoxRequest {
  WindowId owner;
  const char* text;
  const char* caption;
  uint32_t type;
  int answer;
};

int show_box(WindowId owner, const char* text, const char* caption, uint32_t type) {
  MsgboxShow show = g_show.load();
  return show != nullptr ? show(owner, text, caption, type) : show_here(owner, text, caption, type);
}

void show_requested(void* data) {
  BoxRequest* request = static_cast<BoxRequest*>(data);
  request->answer = show_box(request->owner, request->text, request->caption, request->type);
}

}  // namespace

int msgbox_default_answer(uint32_t type) {
  ButtonSet set = buttons_of(type);
  return set.answers[default_index(type, set)];
}

void msgbox_set_show(MsgboxShow show) { g_show.store(show); }

void msgbox_print_line(const char* text) {
  const std::string line = "ostrevan: " + to_utf8(text) + "\n";
  g_printed.fetch_add(1);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

unsigned msgbox_print_count() { return g_printed.load(); }

int msgbox_show(WindowId owner, const char* text, const char* caption, uint32_t type) {
  // Only the thread that owns the video may open a box (the box's window and its owner are
  // video calls): other threads hand it over and wait, and the default button answers
  // when the engine quits before the box opened.
  if (wnd_video_ready() && !wnd_on_video_thread()) {
    BoxRequest request{owner, text, caption, type, msgbox_default_answer(type)};
    msg_call(show_requested, &request);
    return request.answer;
  }
  return show_box(owner, text, caption, type);
}

namespace {

// ---- Labels, keys and answers ----

struct ButtonName {
  int answer;
  char letter;          // the key that answers with it (0: none)
  const char* ja;       // UTF-8
  const char* zh;
  const char* en;
};
const ButtonName kButtonNames[] = {
    {IDOK, 0, "OK", "\xe7\xa1\xae\xe5\xae\x9a", "OK"},
    {IDCANCEL, 0, "\xe3\x82\xad\xe3\x83\xa3\xe3\x83\xb3\xe3\x82\xbb\xe3\x83\xab",
     "\xe5\x8f\x96\xe6\xb6\x88", "Cancel"},
    {IDABORT, 'A', "\xe4\xb8\xad\xe6\xad\xa2(A)", "\xe4\xb8\xad\xe6\xad\xa2(A)", "Abort"},
    {IDRETRY, 'R', "\xe5\x86\x8d\xe8\xa9\xa6\xe8\xa1\x8c(R)", "\xe9\x87\x8d\xe8\xaf\x95(R)", "Retry"},
    {IDIGNORE, 'I', "\xe7\x84\xa1\xe8\xa6\x96(I)", "\xe5\xbf\xbd\xe7\x95\xa5(I)", "Ignore"},
    {IDYES, 'Y', "\xe3\x81\xaf\xe3\x81\x84(Y)", "\xe6\x98\xaf(Y)", "Yes"},
    {IDNO, 'N', "\xe3\x81\x84\xe3\x81\x84\xe3\x81\x88(N)", "\xe5\x90\xa6(N)", "No"},
    {IDTRYAGAIN, 'T', "\xe5\x86\x8d\xe5\xae\x9f\xe8\xa1\x8c(T)", "\xe9\x87\x8d\xe8\xaf\x95(T)", "Try Again"},
    {IDCONTINUE, 'C', "\xe7\xb6\x9a\xe8\xa1\x8c(C)", "\xe7\xbb\xa7\xe7\xbb\xad(C)", "Continue"},
};

const ButtonName& name_of(int answer) {
  for (const ButtonName& name : kButtonNames)
    if (name.answer == answer) return name;
  return kButtonNames[0];
}

// The button's label in the code page, as the game's language labels it.
std::string label_of(int answer) {
  const ButtonName& name = name_of(answer);
  const char* utf8 = codepage_get() == 936 ? name.zh : name.ja;
  std::string out;
  if (!utf8_to_cp(utf8, std::strlen(utf8), out)) out = name.en;
  return out;
}

// The answer of Esc and of closing the window: Cancel, else No, else OK for a lone OK;
// 0 when the box has none of them (it is answered by its buttons alone).
int escape_answer(const ButtonSet& set) {
  for (int want : {IDCANCEL, IDNO}) {
    for (int i = 0; i < set.count; ++i)
      if (set.answers[i] == want) return want;
  }
  if (set.count == 1 && set.answers[0] == IDOK) return IDOK;
  return 0;
}

// ---- Text ----

// One character's glyph as the font backend draws it.
struct Glyph {
  uint32_t code;
  GlyphMetrics metrics;
  std::vector<uint8_t> coverage;  // rows of (black_box_x + 3) & ~3 bytes, 0..64
};

// The glyphs a box draws, each made once.
struct GlyphSet {
  const FontBackend* backend;
  FontFace* face;
  std::vector<Glyph> glyphs;
};

const Glyph* glyph_of(GlyphSet* set, uint32_t code) {
  for (const Glyph& glyph : set->glyphs)
    if (glyph.code == code) return &glyph;
  Glyph glyph{code, {}, {}};
  const uint32_t size = set->backend->glyph_outline(set->face, code, GLYPH_UPRIGHT, &glyph.metrics, 0, nullptr);
  if (size == GLYPH_ERROR) return nullptr;
  if (size > 0) {
    glyph.coverage.resize(size);
    if (set->backend->glyph_outline(set->face, code, GLYPH_UPRIGHT, &glyph.metrics, size,
                                    glyph.coverage.data()) != size)
      return nullptr;
  }
  set->glyphs.push_back(std::move(glyph));
  return &set->glyphs.back();
}

// The code of the character at text[at] (a double-byte one as lead x 256 + trail) and its
// length in bytes.
uint32_t code_at(const std::string& text, size_t at, size_t* length) {
  *length = cp_char_len(text.c_str() + at);
  if (*length == 2)
    return uint32_t(static_cast<unsigned char>(text[at])) << 8 | static_cast<unsigned char>(text[at + 1]);
  return static_cast<unsigned char>(text[at]);
}

int advance_of(GlyphSet* set, uint32_t code) {
  const Glyph* glyph = glyph_of(set, code);
  return glyph != nullptr ? glyph->metrics.cell_inc_x : 0;
}

int text_width(GlyphSet* set, const std::string& text) {
  int width = 0;
  for (size_t at = 0, n = 0; at < text.size(); at += n) width += advance_of(set, code_at(text, at, &n));
  return width;
}

// The text's lines: its own line breaks (CR LF, LF or CR), and a break wherever a line would
// pass max_width (at the last space when the line has one, else before the character).
std::vector<std::string> wrap_lines(GlyphSet* set, const std::string& text, int max_width) {
  std::vector<std::string> lines;
  std::string line;
  int width = 0;
  size_t last_space = std::string::npos;
  for (size_t at = 0, n = 0; at < text.size(); at += n) {
    const uint32_t code = code_at(text, at, &n);
    if (code == '\r' || code == '\n') {
      if (code == '\r' && at + 1 < text.size() && text[at + 1] == '\n') n = 2;
      lines.push_back(line);
      line.clear();
      width = 0;
      last_space = std::string::npos;
      continue;
    }
    const uint32_t shown = code == '\t' ? ' ' : code;
    const int advance = advance_of(set, shown);
    if (width + advance > max_width && !line.empty() && shown != ' ') {
      std::string rest;
      if (last_space != std::string::npos) {
        rest = line.substr(last_space + 1);
        line.resize(last_space);
      }
      lines.push_back(line);
      line = rest;
      width = text_width(set, line);
      last_space = std::string::npos;
    }
    if (shown == ' ') last_space = line.size();
    if (shown == ' ' && code == '\t') line += ' ';
    else line.append(text, at, n);
    width += advance;
  }
  lines.push_back(line);
  return lines;
}

// ---- Layout ----

constexpr int kMargin = 24;       // around the icon and the text
constexpr int kIconSize = 32;
constexpr int kIconGap = 12;      // between the icon and the text
constexpr int kTextMaxWidth = 520;
constexpr int kMinButtonWidth = 88;
constexpr int kButtonGap = 10;
constexpr int kBandPadding = 11;  // above, below and to the right of the buttons
constexpr int kMinWidth = 240;

struct HeldKey {
  SDL_Scancode key;
  uint32_t pressed_at;  // SDL ticks when it was last seen down
};

struct Box {
  uint32_t type;
  ButtonSet set;
  MsgboxLayout layout;
  std::vector<std::string> lines;
  std::string labels[3];
  GlyphSet glyphs;
  GlyphSet icon_glyphs;  // the larger bold face of the icons' marks
  int focus;
  int pressed;  // the button held down (-1: none)
  bool pressed_inside;
  // Keys that were down as the box opened (the Enter that asked for it, say): the box
  // takes them only once they were let go, so a held key answers nothing.
  std::vector<HeldKey> held;
};

int icon_kind(uint32_t type) {
  const uint32_t icon = type & MB_ICONMASK;
  return icon == MB_ICONERROR || icon == MB_ICONQUESTION || icon == MB_ICONWARNING ||
                 icon == MB_ICONINFORMATION
             ? int(icon)
             : 0;
}

void face_desc(FontDesc* desc, int em, int weight) {
  *desc = FontDesc{};
  desc->height = -em;
  desc->weight = weight;
  desc->charset = codepage_get() == 936 ? 134 : 128;
  // The families of the Windows boxes, found through the engine's face table.
  const char* face = codepage_get() == 936 ? "Microsoft YaHei" : "Meiryo UI";
  std::strncpy(desc->face, face, sizeof desc->face - 1);
}

constexpr int kTextEm = 15;

bool open_faces(Box* box) {
  const FontBackend* backend = font_backend_freetype();
  FontDesc desc;
  face_desc(&desc, kTextEm, 400);
  box->glyphs = GlyphSet{backend, backend->create(&desc), {}};
  face_desc(&desc, 24, 700);
  box->icon_glyphs = GlyphSet{backend, backend->create(&desc), {}};
  return box->glyphs.face != nullptr;
}

void close_faces(Box* box) {
  for (GlyphSet* set : {&box->glyphs, &box->icon_glyphs})
    if (set->face != nullptr) set->backend->destroy(set->face);
  box->glyphs.face = box->icon_glyphs.face = nullptr;
}

bool lay_out(Box* box, const char* text, uint32_t type) {
  box->type = type;
  box->set = buttons_of(type);
  box->focus = default_index(type, box->set);
  box->pressed = -1;
  box->pressed_inside = false;
  MsgboxLayout& l = box->layout;
  l = MsgboxLayout{};
  TextMetrics metrics{};
  if (box->glyphs.face == nullptr || !box->glyphs.backend->text_metrics(box->glyphs.face, &metrics))
    return false;
  l.ascent = metrics.ascent;
  l.line_height = metrics.height + 3;
  box->lines = wrap_lines(&box->glyphs, text != nullptr ? text : "", kTextMaxWidth);
  l.line_count = int(box->lines.size());
  int text_w = 0;
  for (const std::string& line : box->lines) text_w = std::max(text_w, text_width(&box->glyphs, line));
  const int text_h = l.line_count * l.line_height;
  l.icon = icon_kind(type);
  const int content_h = std::max(text_h, l.icon ? kIconSize : 0);
  int text_x = kMargin;
  if (l.icon) {
    l.icon_rect = {kMargin, kMargin + (content_h - kIconSize) / 2, kIconSize, kIconSize};
    text_x += kIconSize + kIconGap;
  }
  l.text_rect = {text_x, kMargin + (content_h - text_h) / 2, text_w, text_h};

  // The buttons, right-aligned in the band under the text.
  const int button_h = std::max(28, metrics.height + 10);
  int row_w = 0;
  int widths[3] = {};
  for (int i = 0; i < box->set.count; ++i) {
    box->labels[i] = label_of(box->set.answers[i]);
    widths[i] = std::max(kMinButtonWidth, text_width(&box->glyphs, box->labels[i]) + 24);
    row_w += widths[i] + (i ? kButtonGap : 0);
  }
  const int band_top = kMargin + content_h + kMargin;
  l.width = std::max({text_x + text_w + kMargin, row_w + 2 * kBandPadding, kMinWidth});
  l.height = band_top + button_h + 2 * kBandPadding;
  int x = l.width - kBandPadding - row_w;
  l.button_count = box->set.count;
  for (int i = 0; i < box->set.count; ++i) {
    l.buttons[i] = {x, band_top + kBandPadding, widths[i], button_h};
    l.answers[i] = box->set.answers[i];
    x += widths[i] + kButtonGap;
  }
  l.default_button = box->focus;
  return true;
}

// ---- Drawing (pixels 0x00RRGGBB) ----

struct Canvas {
  int width, height;
  std::vector<uint32_t> pixels;
};

uint32_t mix(uint32_t under, uint32_t over, int alpha /* 0..255 */) {
  uint32_t out = 0;
  for (int shift : {0, 8, 16}) {
    const int a = int(under >> shift & 0xFF), b = int(over >> shift & 0xFF);
    out |= uint32_t((a * (255 - alpha) + b * alpha + 127) / 255) << shift;
  }
  return out;
}

void blend(Canvas* c, int x, int y, uint32_t color, int alpha) {
  if (x < 0 || y < 0 || x >= c->width || y >= c->height || alpha <= 0) return;
  uint32_t& p = c->pixels[size_t(y) * size_t(c->width) + size_t(x)];
  p = alpha >= 255 ? color : mix(p, color, alpha);
}

void fill(Canvas* c, const MsgboxRect& r, uint32_t color) {
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) blend(c, x, y, color, 255);
}

void frame(Canvas* c, const MsgboxRect& r, uint32_t color, int thickness) {
  fill(c, {r.x, r.y, r.width, thickness}, color);
  fill(c, {r.x, r.y + r.height - thickness, r.width, thickness}, color);
  fill(c, {r.x, r.y, thickness, r.height}, color);
  fill(c, {r.x + r.width - thickness, r.y, thickness, r.height}, color);
}

// A dotted rectangle, the keyboard focus's mark.
void dotted(Canvas* c, const MsgboxRect& r, uint32_t color) {
  for (int x = r.x; x < r.x + r.width; x += 2) {
    blend(c, x, r.y, color, 255);
    blend(c, x, r.y + r.height - 1, color, 255);
  }
  for (int y = r.y; y < r.y + r.height; y += 2) {
    blend(c, r.x, y, color, 255);
    blend(c, r.x + r.width - 1, y, color, 255);
  }
}

void draw_glyph(Canvas* c, const Glyph& glyph, int pen_x, int baseline, uint32_t color) {
  if (glyph.coverage.empty()) return;
  const GlyphMetrics& m = glyph.metrics;
  const uint32_t pitch = (m.black_box_x + 3) & ~3u;
  const int left = pen_x + m.origin_x, top = baseline - m.origin_y;
  for (uint32_t row = 0; row < m.black_box_y; ++row)
    for (uint32_t col = 0; col < m.black_box_x; ++col) {
      const int level = glyph.coverage[row * pitch + col];
      blend(c, left + int(col), top + int(row), color, level * 255 / GLYPH_LEVELS);
    }
}

void draw_text(Canvas* c, GlyphSet* set, const std::string& text, int x, int baseline, uint32_t color) {
  for (size_t at = 0, n = 0; at < text.size(); at += n) {
    const Glyph* glyph = glyph_of(set, code_at(text, at, &n));
    if (glyph == nullptr) continue;
    draw_glyph(c, *glyph, x, baseline, color);
    x += glyph->metrics.cell_inc_x;
  }
}

// A shape's coverage of each pixel of the rectangle, from 4 x 4 samples.
template <typename Inside>
void paint_shape(Canvas* c, const MsgboxRect& r, uint32_t color, Inside inside) {
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) hits++;
      blend(c, x, y, color, hits * 255 / 16);
    }
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

// A mark of the icon's face drawn centred on the icon.
void draw_mark(Canvas* c, GlyphSet* set, char mark, const MsgboxRect& r, int lift, uint32_t color) {
  if (set->face == nullptr) return;
  const Glyph* glyph = glyph_of(set, static_cast<unsigned char>(mark));
  if (glyph == nullptr) return;
  const GlyphMetrics& m = glyph->metrics;
  const int left = r.x + (r.width - int(m.black_box_x)) / 2;
  const int top = r.y + (r.height - int(m.black_box_y)) / 2 - lift;
  draw_glyph(c, *glyph, left - m.origin_x, top + m.origin_y, color);
}

void draw_icon(Canvas* c, Box* box) {
  const MsgboxRect& r = box->layout.icon_rect;
  const double cx = r.x + r.width / 2.0, cy = r.y + r.height / 2.0, radius = r.width / 2.0 - 0.5;
  auto disc = [&](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
  switch (box->layout.icon) {
    case MB_ICONERROR: {
      paint_shape(c, r, 0xE81123, disc);
      const double arm = r.width * 0.2;
      paint_shape(c, r, 0xFFFFFF, [&](double x, double y) {
        return segment_distance(x, y, cx - arm, cy - arm, cx + arm, cy + arm) <= 1.6 ||
               segment_distance(x, y, cx - arm, cy + arm, cx + arm, cy - arm) <= 1.6;
      });
      break;
    }
    case MB_ICONWARNING: {
      const double top = r.y + 1.0, bottom = r.y + r.height - 2.0;
      paint_shape(c, r, 0xFFB900, [&](double x, double y) {
        if (y < top || y > bottom) return false;
        const double half = (y - top) / (bottom - top) * (r.width / 2.0 - 0.5);
        return std::fabs(x - cx) <= half;
      });
      draw_mark(c, &box->icon_glyphs, '!', r, -3, 0x000000);
      break;
    }
    case MB_ICONQUESTION:
    case MB_ICONINFORMATION:
      paint_shape(c, r, 0x0063B1, disc);
      draw_mark(c, &box->icon_glyphs, box->layout.icon == MB_ICONQUESTION ? '?' : 'i', r, 0, 0xFFFFFF);
      break;
    default:
      break;
  }
}

void draw_box(Canvas* c, Box* box) {
  const MsgboxLayout& l = box->layout;
  c->width = l.width;
  c->height = l.height;
  c->pixels.assign(size_t(l.width) * size_t(l.height), 0xFFFFFF);
  const int band_top = l.button_count ? l.buttons[0].y - kBandPadding : l.height;
  fill(c, {0, band_top, l.width, l.height - band_top}, 0xF0F0F0);
  if (l.icon) draw_icon(c, box);
  for (int i = 0; i < l.line_count; ++i)
    draw_text(c, &box->glyphs, box->lines[size_t(i)], l.text_rect.x, l.text_rect.y + i * l.line_height + l.ascent,
              0x000000);
  for (int i = 0; i < l.button_count; ++i) {
    const MsgboxRect& b = l.buttons[i];
    const bool down = box->pressed == i && box->pressed_inside;
    const bool focused = box->focus == i;
    fill(c, b, down ? 0xCCE4F7 : 0xE1E1E1);
    frame(c, b, down ? 0x005499 : focused ? 0x0078D7 : 0xADADAD, focused ? 2 : 1);
    if (focused) dotted(c, {b.x + 4, b.y + 4, b.width - 8, b.height - 8}, 0x000000);
    const int label_w = text_width(&box->glyphs, box->labels[i]);
    const int baseline = b.y + (b.height - (l.line_height - 3)) / 2 + l.ascent;
    draw_text(c, &box->glyphs, box->labels[i], b.x + (b.width - label_w) / 2, baseline, 0x000000);
  }
}

// ---- The window ----

bool present(SDL_Window* window, const Canvas& canvas) {
  SDL_Surface* target = SDL_GetWindowSurface(window);
  if (target == nullptr) return false;
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint32_t*>(canvas.pixels.data()), canvas.width, canvas.height, 32, canvas.width * 4,
      SDL_PIXELFORMAT_RGB888);
  if (source == nullptr) return false;
  SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
  const bool drawn = SDL_BlitSurface(source, nullptr, target, nullptr) == 0;
  SDL_FreeSurface(source);
  return drawn && SDL_UpdateWindowSurface(window) == 0;
}

int button_at(const Box& box, int x, int y) {
  for (int i = 0; i < box.layout.button_count; ++i) {
    const MsgboxRect& b = box.layout.buttons[i];
    if (x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height) return i;
  }
  return -1;
}

// Keys held as the box opens.
void note_held_keys(Box* box) {
  int count = 0;
  const Uint8* state = SDL_GetKeyboardState(&count);
  for (int i = 0; state != nullptr && i < count; ++i)
    if (state[i]) box->held.push_back({SDL_Scancode(i), SDL_GetTicks()});
}

// A held key is let go when the box hears it released, or when it has looked up and sent
// nothing for longer than a key takes to repeat: SDL may lose a key's state as the keyboard
// moves to the box, so its state alone does not tell that the key was let go.
constexpr uint32_t kHeldQuietMs = 600;

void forget_released_keys(Box* box) {
  if (box->held.empty()) return;
  const Uint8* state = SDL_GetKeyboardState(nullptr);
  const uint32_t now = SDL_GetTicks();
  std::erase_if(box->held, [&](HeldKey& held) {
    if (state != nullptr && state[held.key]) held.pressed_at = now;
    return now - held.pressed_at >= kHeldQuietMs;
  });
}

// True when the key was held as the box opened and is not known to be let go since.
bool held_since_open(Box* box, SDL_Scancode key) {
  for (HeldKey& held : box->held)
    if (held.key == key) {
      held.pressed_at = SDL_GetTicks();
      return true;
    }
  return false;
}

// What a key does: an answer (> 0), a redraw (0), or nothing (-1).
int on_key(Box* box, const SDL_KeyboardEvent& event) {
  const SDL_Keysym& key = event.keysym;
  const int count = box->set.count;
  // Only a fresh press answers: not a key held since before the box, nor its repeats.
  const bool fresh = !held_since_open(box, key.scancode) && event.repeat == 0;
  if (!fresh && key.sym != SDLK_TAB && key.sym != SDLK_LEFT && key.sym != SDLK_RIGHT &&
      key.sym != SDLK_UP && key.sym != SDLK_DOWN)
    return -1;
  switch (key.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE:
      return box->set.answers[box->focus];
    case SDLK_ESCAPE: {
      const int answer = escape_answer(box->set);
      return answer != 0 ? answer : -1;
    }
    case SDLK_TAB:
      box->focus = (key.mod & KMOD_SHIFT) ? (box->focus + count - 1) % count : (box->focus + 1) % count;
      return 0;
    case SDLK_LEFT:
    case SDLK_UP:
      box->focus = (box->focus + count - 1) % count;
      return 0;
    case SDLK_RIGHT:
    case SDLK_DOWN:
      box->focus = (box->focus + 1) % count;
      return 0;
    default:
      break;
  }
  if (key.sym >= 'a' && key.sym <= 'z' && (key.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) == 0) {
    for (int i = 0; i < count; ++i)
      if (name_of(box->set.answers[i]).letter == char(key.sym - 'a' + 'A')) return box->set.answers[i];
  }
  return -1;
}

// Runs the box's window until it is answered; false when no window could be made.
bool run_window(WindowId owner, const std::string& caption_utf8, Box* box, int* answer) {
  Canvas canvas{};
  draw_box(&canvas, box);
  SDL_Window* owner_window = owner != 0 ? SDL_GetWindowFromID(owner) : nullptr;
  uint32_t flags = SDL_WINDOW_HIDDEN;
  if (owner_window != nullptr) flags |= SDL_WINDOW_SKIP_TASKBAR;
  if (box->type & MB_TOPMOST) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  SDL_Window* window = SDL_CreateWindow(caption_utf8.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        canvas.width, canvas.height, flags);
  if (window == nullptr) return false;
  if (owner_window != nullptr) {
    // Centred over the game's window, and kept above it by the window manager.
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(owner_window, &x, &y);
    SDL_GetWindowSize(owner_window, &w, &h);
    SDL_SetWindowPosition(window, x + (w - canvas.width) / 2, y + (h - canvas.height) / 2);
    SDL_SetWindowModalFor(window, owner_window);
  }
  note_held_keys(box);
  SDL_ShowWindow(window);
  SDL_RaiseWindow(window);
  SDL_SetWindowInputFocus(window);
  present(window, canvas);
  const WindowId id = SDL_GetWindowID(window);
  int result = 0;
  while (result == 0) {
    if (msg_quit_requested()) {
      result = msgbox_default_answer(box->type);
      break;
    }
    forget_released_keys(box);
    SDL_Event event;
    if (!msg_modal_wait(id, &event, 100)) continue;
    int outcome = -1;  // an answer, 0 to redraw, -1 for nothing
    switch (event.type) {
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
          const int escape = escape_answer(box->set);
          if (escape != 0) outcome = escape;
        } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                   event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                   event.window.event == SDL_WINDOWEVENT_SHOWN) {
          outcome = 0;
        }
        break;
      case SDL_KEYDOWN:
        outcome = on_key(box, event.key);
        break;
      case SDL_KEYUP:
        std::erase_if(box->held, [&](const HeldKey& held) { return held.key == event.key.keysym.scancode; });
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT) {
          const int hit = button_at(*box, event.button.x, event.button.y);
          if (hit >= 0) {
            box->pressed = box->focus = hit;
            box->pressed_inside = true;
            outcome = 0;
          }
        }
        break;
      case SDL_MOUSEMOTION:
        if (box->pressed >= 0) {
          const bool inside = button_at(*box, event.motion.x, event.motion.y) == box->pressed;
          if (inside != box->pressed_inside) {
            box->pressed_inside = inside;
            outcome = 0;
          }
        }
        break;
      case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT && box->pressed >= 0) {
          const int hit = button_at(*box, event.button.x, event.button.y);
          outcome = hit == box->pressed ? box->set.answers[hit] : 0;
          box->pressed = -1;
          box->pressed_inside = false;
        }
        break;
      default:
        break;
    }
    if (outcome > 0) result = outcome;
    else if (outcome == 0) {
      draw_box(&canvas, box);
      present(window, canvas);
    }
  }
  SDL_DestroyWindow(window);
  // The keyboard goes back to the game's window.
  if (owner_window != nullptr && (SDL_GetWindowFlags(owner_window) & SDL_WINDOW_SHOWN)) {
    SDL_RaiseWindow(owner_window);
    SDL_SetWindowInputFocus(owner_window);
  }
  *answer = result;
  return true;
}

// Shows the box on this thread: its window, or the print when there is no display (the
// video is started for the box alone when nothing runs it).
int show_here(WindowId owner, const char* text, const char* caption, uint32_t type) {
  const std::string caption_utf8 = to_utf8(caption);
  const std::string text_utf8 = to_utf8(text);
  const int fallback = msgbox_default_answer(type);

  bool started_video = false;
  if (!dialogs_disabled() && !wnd_video_ready()) started_video = wnd_init() != 0;
  // A quit already asked for is not held up by a box: it is printed and answered at once.
  if (dialogs_disabled() || !real_display() || msg_quit_requested()) {
    if (started_video) wnd_quit();
    print_box(caption_utf8, text_utf8);
    return fallback;
  }
  Box box{};
  int answer = fallback;
  const bool shown = open_faces(&box) && lay_out(&box, text, type) &&
                     run_window(owner, caption_utf8, &box, &answer);
  close_faces(&box);
  if (started_video) wnd_quit();
  if (!shown) {
    print_box(caption_utf8, text_utf8);
    return fallback;
  }
  return answer;
}

}  // namespace

void msgbox_font(FontDesc* desc) {
  if (desc != nullptr) face_desc(desc, kTextEm, 400);
}

int msgbox_layout(const char* text, uint32_t type, MsgboxLayout* out) {
  if (out == nullptr) return 0;
  Box box{};
  const bool laid = open_faces(&box) && lay_out(&box, text, type);
  close_faces(&box);
  if (laid) *out = box.layout;
  return laid ? 1 : 0;
}
