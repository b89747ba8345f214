/*
 * Serves a font backend whose numbers are all computed. fake_create copies the FontDesc into a
 * FontFace. fake_metrics and fake_outline derive sizes and pixels from its height through
 * fake_font_cell, fake_font_metrics and fake_font_coverage, the same public functions tests call
 * to predict the output. Creations, destructions and outline calls are counted in g_fake_font,
 * which fake_font_install zeroes before putting kFake in place.
 */
#include "fake_font.h"

#include <cstring>

#include "platform/codepage.h"

FakeFontStats g_fake_font;

struct FontFace {
  FontDesc desc;
};

namespace {

bool fake_blank(uint32_t code) {
  // Space is blank, and so is 0xA1A1 under code page 936 or 0x8140 under any other; the code page
  // is read on each call, so switching it changes which code is blank.
  return code == 32 || code == (codepage_get() == 936 ? 0xA1A1u : 0x8140u);
}

FontFace* fake_create(const FontDesc* desc) {
  if (!desc) return nullptr;
  auto* face = new FontFace{*desc};
  g_fake_font.creates++;
  g_fake_font.last_desc = *desc;
  return face;
}

void fake_destroy(FontFace* face) {
  if (!face) return;
  g_fake_font.destroys++;
  delete face;
}

int fake_metrics(FontFace* face, TextMetrics* out) {
  if (!face || !out) return 0;
  std::memset(out, 0, sizeof *out);
  int cell = fake_font_cell(face->desc.height);
  out->height = cell;
  out->ascent = cell - cell / 5;
  out->descent = cell / 5;
  out->ave_char_width = cell / 2;
  out->max_char_width = cell;
  out->weight = face->desc.weight;
  out->charset = face->desc.charset;
  return 1;
}

uint32_t fake_outline(FontFace* face, uint32_t code, int turn, GlyphMetrics* metrics,
                      uint32_t size, uint8_t* buffer) {
  g_fake_font.outline_calls++;
  if (!face) return GLYPH_ERROR;
  if (g_fake_font.refused_code && code == static_cast<uint32_t>(g_fake_font.refused_code))
    return GLYPH_ERROR;
  GlyphMetrics m;
  fake_font_metrics(code, turn, face->desc.height, &m);
  if (metrics) *metrics = m;
  if (fake_blank(code)) return 0;
  // Rows are padded to a multiple of 4 bytes: a single-byte glyph at cell 16 has a 7 by 12 black
  // box, so the pitch is 8 and the glyph needs 96 bytes.
  uint32_t pitch = (m.black_box_x + 3) & ~3u;
  uint32_t need = pitch * m.black_box_y;
  // Size 0 asks only for the byte count, and the metrics are already filled by then.
  if (size == 0) return need;
  if (!buffer || size < need) return GLYPH_ERROR;
  std::memset(buffer, 0, need);
  for (uint32_t y = 0; y < m.black_box_y; y++)
    for (uint32_t x = 0; x < m.black_box_x; x++)
      buffer[y * pitch + x] = static_cast<uint8_t>(fake_font_coverage(code, x, y));
  return need;
}

const FontBackend kFake = {fake_create, fake_destroy, fake_metrics, fake_outline};

}  // namespace

int fake_font_cell(int height) {
  if (height > 0) return height;
  // A negative height gains a quarter of its size: -12 gives 12 + 3 = 15.
  if (height < 0) return -height + -height / 4;
  return 16;
}

void fake_font_metrics(uint32_t code, int turn, int height, GlyphMetrics* out) {
  int cell = fake_font_cell(height);
  int ascent = cell - cell / 5;
  bool wide = code > 0xFF;
  int advance = wide ? cell : cell / 2;
  std::memset(out, 0, sizeof *out);
  if (fake_blank(code)) {
    out->black_box_x = out->black_box_y = 1;
  } else {
    out->black_box_x = static_cast<uint32_t>(wide ? cell - 2 : cell / 2 - 1);
    out->black_box_y = static_cast<uint32_t>(cell - cell / 4);
    out->origin_x = 1;
    out->origin_y = ascent - 1;
  }
  out->cell_inc_x = static_cast<int16_t>(advance);
  if (turn == GLYPH_TURNED) {
    uint32_t w = out->black_box_x;
    out->black_box_x = out->black_box_y;
    out->black_box_y = w;
    out->cell_inc_x = 0;
    out->cell_inc_y = static_cast<int16_t>(advance);
  }
}

int fake_font_coverage(uint32_t code, int x, int y) {
  // Values run from 0 to 64; code 65 at (1, 2) gives (7 + 6 + 65) % 65 = 13.
  return static_cast<int>((static_cast<uint32_t>(x) * 7 + static_cast<uint32_t>(y) * 3 + code) % 65);
}

const FontBackend* fake_font_install() {
  std::memset(&g_fake_font, 0, sizeof g_fake_font);
  return font_backend_set(&kFake);
}
