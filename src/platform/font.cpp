// The FreeType + fontconfig font backend.
#include "platform/font.h"

namespace {

FontFace* ft_create(const FontDesc*) { return nullptr; }
void ft_destroy(FontFace*) {}
int ft_metrics(FontFace*, TextMetrics*) { return 0; }
uint32_t ft_outline(FontFace*, uint32_t, int, GlyphMetrics*, uint32_t, uint8_t*) {
  return GLYPH_ERROR;
}

const FontBackend kFreeType = {ft_create, ft_destroy, ft_metrics, ft_outline};

}  // namespace

const FontBackend* g_font_backend = &kFreeType;

const FontBackend* font_backend_freetype() { return &kFreeType; }

const FontBackend* font_backend_set(const FontBackend* backend) {
  const FontBackend* old = g_font_backend;
  g_font_backend = backend ? backend : &kFreeType;
  return old;
}

int font_resolve(const FontDesc*, char*, int, char*, int) { return 0; }
