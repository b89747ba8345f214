// Fonts: creation from the defaults and from arguments, the attribute hash, glyph blits.
// The device context of the original design is the font itself here: selecting a font and
// restoring the previous selection do nothing.
#include "text/font.h"

#include <cstring>

#include "core/mem.h"
#include "core/settings.h"
#include "graphics/stencil.h"
#include "platform/codepage.h"

namespace {

// Copies a code-page face name into the 32-byte field, cut at a character boundary so that
// at most 31 bytes and the NUL fit.
void copy_face(char (&dst)[32], const char* face) {
  std::memset(dst, 0, sizeof dst);
  if (!face) return;
  size_t at = 0;
  while (face[at]) {
    size_t len = cp_char_len(face + at);
    // A zero length from cp_char_len, or a character that would reach past byte 31, ends the copy,
    // so a double-byte character is never split and the earlier memset supplies the NUL. For
    // example, a 30-byte face followed by a two-byte character copies 30 bytes.
    if (len == 0 || at + len > sizeof dst - 1) break;
    at += len;
  }
  std::memcpy(dst, face, at);
}

void fill_desc(FontDesc* d, const char* face, int height, int weight, int italic, int underline,
               int strike_out) {
  // Zeroing first leaves every description field not set below at 0.
  std::memset(d, 0, sizeof *d);
  d->height = height;
  d->weight = weight;
  d->italic = static_cast<uint8_t>(italic);
  d->underline = static_cast<uint8_t>(underline);
  d->strike_out = static_cast<uint8_t>(strike_out);
  d->charset = FONT_CHARSET;
  d->pitch_and_family = 1;
  copy_face(d->face, face);
}

void fill_defaults(Font* font) {
  // Face, size and weight come from the settings with italic, underline and strike-out off;
  // colours and style come from the same settings.
  fill_desc(&font->desc, g_settings.font_face, g_settings.font_size, g_settings.font_weight, 0,
            0, 0);
  font->inline_colour = g_settings.font_inline;
  font->outline_colour = g_settings.font_outline;
  font->style = g_settings.font_shadow;
}

// Creates the face of the record's description and reads its metrics; 1 or 0.
int make_face(Font* font) {
  font->handle = g_font_backend->create(&font->desc);
  if (!font->handle) return 0;
  if (!g_font_backend->text_metrics(font->handle, &font->metrics)) {
    // A metrics failure releases the handle that was just made, so a 0 return always leaves the
    // handle null.
    font_release_handle(font);
    return 0;
  }
  return 1;
}

}  // namespace

int font_is_blank(int code) {
  // Any code page other than 936 takes 0x8140 as the full-width blank.
  return code == 32 || code == (codepage_get() == 936 ? 0xA1A1 : 0x8140);
}

int font_create_default(Font* font) {
  if (!font) return 0;
  // The font is zeroed before anything else, so a failed buffer allocation reaches font_destroy
  // with a null handle.
  std::memset(font, 0, sizeof *font);
  fill_defaults(font);
  font->buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
  if (!font->buffer || !make_face(font)) {
    font_destroy(font);
    return 0;
  }
  return 1;
}

int font_recreate_default(Font* font) {
  if (!font) return 0;
  // Only the face is replaced from the current settings; the coverage buffer is kept.
  font_release_handle(font);
  fill_defaults(font);
  return make_face(font);
}

int font_create(Font* font, const char* face, int height, int weight, int italic, int underline,
                int strike_out) {
  // A null or empty face name is refused before the old face is released; a later make_face
  // failure leaves the font with no face.
  if (!font || !face || !*face) return 0;
  font_release_handle(font);
  fill_desc(&font->desc, face, height, weight, italic, underline, strike_out);
  return make_face(font);
}

int font_release_handle(Font* font) {
  if (!font) return 0;
  if (font->handle) g_font_backend->destroy(font->handle);
  font->handle = nullptr;
  font->previous = nullptr;
  return 1;
}

int font_destroy(Font* font) {
  if (!font) return 0;
  font_release_handle(font);
  mem_free(font->buffer);
  font->buffer = nullptr;
  return 1;
}

int font_hash(const Font* font) {
  if (!font) return 0;
  const FontDesc& d = font->desc;
  uint32_t n = static_cast<uint32_t>(strnlen(d.face, sizeof d.face));
  uint32_t sum = 0;
  // The face's byte sum and the weighted attributes are multiplied by length plus one, and
  // unsigned arithmetic lets overflow wrap. For example, face "A" at height 16 and weight 400,
  // with everything else 0, gives 2 x (1 + 128 + 2800 + 65) = 5988.
  for (uint32_t i = 0; i < n; i++) sum += static_cast<uint8_t>(d.face[i]);
  auto u = [](int v) { return static_cast<uint32_t>(v); };
  uint32_t inner = 1 + u(font->style) * 3 + u(font->inline_colour) * 2 + u(font->outline_colour) +
                   u(d.height) * 8 + u(d.weight) * 7 + u(d.italic) * 6 + u(d.underline) * 5 +
                   u(d.strike_out) * 4 + sum;
  return static_cast<int>((1 + n) * inner);
}

int font_glyph_blit(const Font* font, GlyphBlit* blit) {
  if (!font || !font->buffer || !blit) return 0;
  blit->style = font->style;
  blit->inline_colour = static_cast<uint32_t>(font->inline_colour);
  blit->outline_colour = static_cast<uint32_t>(font->outline_colour);
  blit->ascent = font->metrics.ascent;
  blit->width = static_cast<int>(font->glyph.black_box_x);
  blit->height = static_cast<int>(font->glyph.black_box_y);
  blit->origin_x = font->glyph.origin_x;
  blit->origin_y = font->glyph.origin_y;
  // Coverage points at the font's own buffer rather than a copy, so the blit relies on the font
  // staying alive.
  blit->coverage = font->buffer;
  return 1;
}
