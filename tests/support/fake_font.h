// A fixed-metric font backend for tests: glyph sizes follow from the asked height and the
// code's width class, and every coverage value from a formula, so tests know each pixel.
//
// Cell height H: the LOGFONT height when > 0, 5/4 of its size when < 0, 16 for 0; ascent
// H - H / 5, descent H / 5. Glyphs (upright): a double-byte code has a black box of H - 2 by
// H - H / 4 and advances H; a single-byte code H / 2 - 1 by H - H / 4 and advances H / 2; both
// have origin (1, ascent - 1). Turned glyphs swap the black box and advance (0, advance).
// 32 and the code page's full-width blank are blanks (no pixels, 1x1 black box); codes set
// with fake_font_refuse have no glyph.
#pragma once
#include <cstdint>

#include "platform/font.h"

struct FakeFontStats {
  int creates;
  int destroys;
  int outline_calls;
  FontDesc last_desc;
  int refused_code;  // no glyph for this code (0: none)
};
extern FakeFontStats g_fake_font;

// Installs the fake (zeroing the stats) and returns what it replaced.
const FontBackend* fake_font_install();
// The fake's cell height for a LOGFONT height.
int fake_font_cell(int height);
// The fake's metrics of a glyph; the coverage at (x, y) of its black box.
void fake_font_metrics(uint32_t code, int turn, int height, GlyphMetrics* out);
int fake_font_coverage(uint32_t code, int x, int y);

// Installs the fake for a scope and puts the previous backend back after it.
class FakeFontScope {
 public:
  FakeFontScope() : previous_(fake_font_install()) {}
  ~FakeFontScope() { font_backend_set(previous_); }
  FakeFontScope(const FakeFontScope&) = delete;
  FakeFontScope& operator=(const FakeFontScope&) = delete;

 private:
  const FontBackend* previous_;
};
