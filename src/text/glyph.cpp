// Glyphs: measuring, rendering into coverage and pixels, and the cache of rendered glyphs.
#include "text/font.h"

int glyph_measure(Font*, int, int*, int*) { return 0; }
int glyph_render(Font*, GlyphMetrics*, uint8_t*, int, int, int) { return 0; }
int glyph_get_metrics(Font*, int, GlyphSlotMetrics*) { return 0; }
int glyph_cache_init() { return 1; }
int glyph_cache_add(Font*, int) { return -1; }
int glyph_cache_find(TextMetrics*, const Font*, int, const uint8_t**, GlyphMetrics*) { return 0; }
int glyph_cache_remove(int) { return 0; }
int glyph_cache_count() { return 0; }
