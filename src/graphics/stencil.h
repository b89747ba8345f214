// Two draws that do not blend a Sprite into the frame: the composite of a mask or stencil
// object's buffer, and the blit of one glyph with its shadow copies.
#pragma once
#include <cstdint>

struct SceneObject;
struct Sprite;
struct MovieTexture;

// A mask or stencil object's 1024x576 buffer (rows 4,096 bytes apart) and the Sprite it is
// made from; objects below it draw through the buffer.
struct DrawProxy {
  int byte_size;          // 2,359,296
  int redraw;
  int mode;               // 0 blends toward the texels by the parent's brightness, else multiplies
  SceneObject* owner;
  uint8_t* pixels;
  uint8_t** rows;         // 576 row pointers
  Sprite* sprite;
  MovieTexture* movie;
  int (*release)(DrawProxy** holder);
};

// The glyph as a font last rendered it: 8-bit coverage in rows of the black-box width
// padded to a multiple of 4, at most 4,096 bytes.
struct GlyphBlit {
  int style;              // shadow directions: left 0x1, right 0x10, down 0x100, up 0x1000
  uint32_t inline_colour; // 0xRRGGBB
  uint32_t outline_colour;
  int ascent;
  int width, height;      // black box
  int origin_x, origin_y;
  const uint8_t* coverage;
};

constexpr int GLYPH_BUFFER_BYTES = 4096;

// Rebuilds the proxy's buffer from its parent's (or from black) and its Sprite when the
// redraw flag is set; always 1.
int render_stencil_composite(DrawProxy* proxy, const DrawProxy* parent);
// Blends the glyph into the frame at pen position x and line top y.
void render_blit_glyph(int x, const GlyphBlit* glyph, int y);
