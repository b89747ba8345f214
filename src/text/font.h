// Fonts and the glyph cache: the Font record a text object, the backlog or a pre-rendered
// font object embeds; rendering one character into 8-bit coverage and BGRA pixels; glyph
// measuring; and the cache of pre-rendered glyph images keyed by the font's attributes and
// the character code.
//
// Every function here is called with LOCK_TEXT held (the cache functions take it
// themselves as well). Character codes are code-page codes: a double-byte character is
// lead x 256 + trail; a pair of '!'/'?' turned on its side is one code, first character
// x 65,536 + second ("?!" is 0x3F0021), as the layout packs it and the backlog and the
// last-text mirror unpack it.
#pragma once
#include <cstdint>

#include "graphics/sprite.h"  // sprite_from_glyph
#include "platform/font.h"

struct GlyphBlit;
struct Image;

// The four '!'/'?' pairs drawn as one turned glyph.
constexpr int char_pair(char first, char second) { return first << 16 | second; }
constexpr int CHAR_PAIR_BANG_BANG = char_pair('!', '!');
constexpr int CHAR_PAIR_BANG_QUERY = char_pair('!', '?');
constexpr int CHAR_PAIR_QUERY_BANG = char_pair('?', '!');
constexpr int CHAR_PAIR_QUERY_QUERY = char_pair('?', '?');
inline bool char_is_pair(int code) {
  return code == CHAR_PAIR_BANG_BANG || code == CHAR_PAIR_BANG_QUERY ||
         code == CHAR_PAIR_QUERY_BANG || code == CHAR_PAIR_QUERY_QUERY;
}

// Style bits: shadow or outline directions. Any of them makes cached glyph images 4 pixels
// wider and higher.
constexpr int FONT_STYLE_LEFT = 0x1;
constexpr int FONT_STYLE_RIGHT = 0x10;
constexpr int FONT_STYLE_DOWN = 0x100;
constexpr int FONT_STYLE_UP = 0x1000;
constexpr int FONT_STYLE_ANY = 0x1111;

constexpr int FONT_BUFFER_BYTES = 4096;  // the glyph buffer (GLYPH_BUFFER_BYTES)
constexpr int FONT_CHARSET = 134;

struct Font {
  int style;
  int inline_colour;    // 0xRRGGBB
  int outline_colour;   // 0xRRGGBB
  FontFace* handle;
  FontFace* previous;   // the shared device context's previous selection: always null here
  TextMetrics metrics;
  GlyphMetrics glyph;   // of the last rendered character
  FontDesc desc;        // the LOGFONT
  uint8_t* buffer;      // FONT_BUFFER_BYTES of coverage, mem_alloc
};

// A laid-out character's metrics (the glyph fields of a text slot).
struct GlyphSlotMetrics {
  int origin_x;
  int top;              // tmAscent - glyph origin y
  int width;            // black box rounded up to 4
  int height;           // rows
  int advance_x;
  int advance_y;
  int text_height;
};

// The blanks of the code page in force: 32 and the full-width blank (0x8140 under 932,
// 0xA1A1 under 936).
int font_is_blank(int code);

int font_create_default(Font* font);
int font_recreate_default(Font* font);
int font_create(Font* font, const char* face, int height, int weight, int italic, int underline,
                int strike_out);
int font_release_handle(Font* font);
int font_destroy(Font* font);
int font_hash(const Font* font);
// Fills a glyph blit of the font's last rendered character: style, colours, ascent, black box,
// origin and the font's coverage buffer; 0 for a null font or a font without buffer.
int font_glyph_blit(const Font* font, GlyphBlit* blit);

// The measuring and rendering functions take the font they use (the device context's
// selection is the font itself here).
// The image size the glyph needs; 1, or 0 when the glyph cannot be had.
int glyph_measure(Font* font, int code, int* width, int* height);
// Renders the glyph into a BGRA block of width x height pixels (every write clipped to it):
// covered pixels become alpha (4c - 1) << 24 | inline colour. metrics (may be null) gets the
// glyph metrics (of the second glyph for a pair). 1, or 0 when the glyph cannot be had or
// needs more than FONT_BUFFER_BYTES.
int glyph_render(Font* font, GlyphMetrics* metrics, uint8_t* pixels, int width, int height,
                 int code);
// The slot metrics of a character; 1, or 0 on failure.
int glyph_get_metrics(Font* font, int code, GlyphSlotMetrics* out);

// The cache. glyph_cache_init (a start-up step; tests call it) empties the list and installs
// the cache in the scene's and the sprites' hooks.
int glyph_cache_init();
// Renders the character and keeps it; the new entry's id (> 0), or -1.
int glyph_cache_add(Font* font, int code);
// 1 when an entry with the font's attributes and the code exists: coverage gets the entry's
// coverage (the caller reads it under LOCK_TEXT, black_box_x rounded up to 4 times
// black_box_y bytes), metrics and text_metrics copies of its metrics. Any out may be null.
int glyph_cache_find(TextMetrics* text_metrics, const Font* font, int code,
                     const uint8_t** coverage, GlyphMetrics* metrics);
// Removes an entry; 0 for -1 or an unknown id. A cached image that glyph sprites still share
// lives until the last of them is released.
int glyph_cache_remove(int id);
// Entries in the cache (for tests).
int glyph_cache_count();

// sprite_from_glyph (graphics/sprite.h) gives a Sprite of the glyph: the cached image shared
// (owns_image 0; the sprite's release function drops the share) when the font's attributes and
// the code are cached, else a new image the sprite owns.
