// Fonts: creation from the defaults and from arguments, the attribute hash, glyph blits.
#include "text/font.h"

int font_is_blank(int) { return 0; }
int font_create_default(Font*) { return 0; }
int font_recreate_default(Font*) { return 0; }
int font_create(Font*, const char*, int, int, int, int, int) { return 0; }
int font_release_handle(Font*) { return 0; }
int font_destroy(Font*) { return 0; }
int font_hash(const Font*) { return 0; }
int font_glyph_blit(const Font*, GlyphBlit*) { return 0; }
