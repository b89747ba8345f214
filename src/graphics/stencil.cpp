/*
 * Builds the buffer of a mask or stencil object, and blends single glyphs into the frame.
 * render_stencil_composite starts the proxy's buffer as a copy of its parent's buffer, or as
 * black. It then walks the Sprite's span table row by row inside the clip and hands each run of
 * texels to composite_row, which copies them or combines them with the parent pixels through
 * stencil_formula. render_blit_glyph locks the frame and tests the glyph against the dirty
 * rectangle. It then draws up to eight 2-pixel shadow copies in the outline colour, and the glyph
 * over them in its inline colour, each through blend_glyph_copy.
 */
#include "graphics/stencil.h"

#include <algorithm>
#include <cstring>

#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kRows = 576;
constexpr int kBufferBytes = kWidth * kRows * 4;

inline int chan(uint32_t p, int c) { return int(p >> (8 * c)) & 255; }

// Works on all four bytes, alpha included. Mode 0 moves the parent value toward the texel by the
// parent's own value: pc 128 and sc 255 give 128 + (127 * 128 >> 8) = 191. Other modes multiply:
// 255 * 128 >> 8 = 127.
uint32_t stencil_formula(int mode, uint32_t p, uint32_t s) {
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const int pc = chan(p, c), sc = chan(s, c);
    const int v = mode == 0 ? pc + ((sc - pc) * pc >> 8) : (sc * pc) >> 8;
    out |= uint32_t(v) << (8 * c);
  }
  return out;
}

// Without a parent the texels replace the row. With a parent, pixels go in pairs. A pair whose
// parent colours (alpha ignored) are both black keeps the parent pixels, and a pair that is both
// white takes the texels outright. Every other pair, and an odd last pixel, goes through
// stencil_formula.
void composite_row(uint32_t* out, int count, const uint32_t* texels, bool parent, int mode) {
  if (!parent) {
    std::memcpy(out, texels, size_t(count) * 4);
    return;
  }
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const uint32_t p0 = out[i] & 0x00FFFFFFu, p1 = out[i + 1] & 0x00FFFFFFu;
    if (p0 == 0 && p1 == 0) continue;
    if (p0 == 0x00FFFFFFu && p1 == 0x00FFFFFFu) {
      out[i] = texels[i];
      out[i + 1] = texels[i + 1];
      continue;
    }
    out[i] = stencil_formula(mode, out[i], texels[i]);
    out[i + 1] = stencil_formula(mode, out[i + 1], texels[i + 1]);
  }
  if (i < count) out[i] = stencil_formula(mode, out[i], texels[i]);
}

void blend_glyph_copy(uint32_t* frame, int pitch_pixels, int frame_w, int frame_h, int gx, int gy,
                      const GlyphBlit* g, uint32_t colour) {
  // Coverage rows are padded to a multiple of 4 bytes, so a glyph 5 wide is read with stride 8.
  const int stride = (g->width + 3) & ~3;
  const int cb = colour & 255, cg = (colour >> 8) & 255, cr = (colour >> 16) & 255;
  for (int row = 0; row < g->height; ++row) {
    const int y = gy + row;
    if (y < 0 || y >= frame_h) continue;
    const uint8_t* cov = g->coverage + row * stride;
    for (int col = 0; col < g->width; ++col) {
      const int c = cov[col];
      const int x = gx + col;
      if (c == 0 || x < 0 || x >= frame_w) continue;
      uint32_t& px = frame[int64_t(y) * pitch_pixels + x];
      const int b = chan(px, 0), gr = chan(px, 1), r = chan(px, 2);
      // Each channel moves toward the colour by coverage/256: full coverage 255 from 0 toward 255
      // gives 254. The frame's alpha byte is kept.
      const uint32_t out = uint32_t(b + ((cb - b) * c >> 8)) |
                           uint32_t(gr + ((cg - gr) * c >> 8)) << 8 |
                           uint32_t(r + ((cr - r) * c >> 8)) << 16;
      px = (px & 0xFF000000u) | out;
    }
  }
}

}  // namespace

int render_stencil_composite(DrawProxy* proxy, const DrawProxy* parent) {
  // The flag is cleared at the end, so a second call does nothing until the flag is set again.
  if (!proxy || proxy->redraw <= 0) return 1;
  // When the display has a frame lock, the frame stays locked for the whole rebuild.
  const bool locked = g_display.frame_lock != nullptr;
  if (locked) {
    int w = 0, h = 0;
    uint32_t* pixels = nullptr;
    display_lock_frame(&w, &h, &pixels, nullptr);
  }
  if (proxy->pixels) {
    // Writes never pass the buffer's own byte size or 1024x576x4 bytes; the parent copy also stops
    // at the parent's size.
    const int size = std::clamp(proxy->byte_size, 0, kBufferBytes);
    const bool has_parent = parent && parent->pixels;
    if (has_parent) {
      std::memcpy(proxy->pixels, parent->pixels, size_t(std::min(size, std::clamp(parent->byte_size, 0, kBufferBytes))));
    } else {
      std::memset(proxy->pixels, 0, size_t(size));
    }
    const Sprite* sprite = proxy->sprite;
    const Image* image = sprite ? sprite->image : nullptr;
    if (sprite && sprite->transform && image && image->rows && image->pixels && image->width > 0 &&
        image->height > 0) {
      const ClipRect* clip = sprite->clip ? sprite->clip : &g_full_screen_clip;
      // The clip is held to the screen and to the buffer.
      const int64_t left = std::max<int64_t>(clip->x, 0) / 4;
      // Clip x and width are in bytes and are divided by 4 to get pixel columns: x 40 gives left
      // column 10.
      const int64_t right = std::min<int64_t>(int64_t(clip->x) + std::max(clip->width, 0), kWidth * 4) / 4;
      const int64_t top = std::max(clip->y, 0);
      // Rows also stop at the last whole 4,096-byte row the buffer holds.
      const int64_t bottom = std::min<int64_t>({int64_t(clip->y) + std::max(clip->height, 0), kRows,
                                                int64_t(size) / (kWidth * 4)});
      const SpanTable& t = sprite->transform->span;
      uint32_t texels[kWidth];
      for (int64_t r = top; r < bottom; ++r) {
        int64_t start = 0;
        // span_row_texels gives the count for row r and, in start, the screen column where the
        // texels begin; a row with none is skipped.
        const int count = span_row_texels(image, t, int(r), left, right, texels, &start);
        if (count == 0) continue;
        uint32_t* out = reinterpret_cast<uint32_t*>(proxy->pixels + r * kWidth * 4) + start;
        // The texel array is offset by start - left, so its element 0 stands for the clip's left
        // column.
        composite_row(out, count, texels + (start - left), has_parent, proxy->mode);
      }
    }
  }
  if (locked) display_unlock_frame();
  proxy->redraw = 0;
  return 1;
}

void render_blit_glyph(int x, const GlyphBlit* glyph, int y) {
  if (!glyph || !glyph->coverage || !g_display.frame_lock) return;
  const int w = glyph->width, h = glyph->height;
  if (w <= 0 || h <= 0) return;
  // A glyph larger than the glyph buffer cannot have come from it.
  if (int64_t((w + 3) & ~3) * h > GLYPH_BUFFER_BYTES) return;
  g_display.frame_touched = 1;
  int frame_w = 0, frame_h = 0;
  uint32_t* frame = nullptr;
  g_display.frame_lock(&frame_w, &frame_h, &frame);
  const DirtyRect d = g_dirty_rect;
  if (frame && !d.empty) {
    // The pitch is the frame's full width, taken before the width is cut to 1024.
    const int pitch = frame_w;
    frame_w = std::min(frame_w, kWidth);
    frame_h = std::min(frame_h, kRows);
    const uint32_t left = uint32_t(std::max(d.left, 0)), top = uint32_t(std::max(d.top, 0));
    // The dirty rectangle's right and bottom are inclusive, hence the + 1.
    const uint32_t right = uint32_t(std::min<int64_t>(int64_t(d.right) + 1, kWidth));
    const uint32_t bottom = uint32_t(std::min<int64_t>(int64_t(d.bottom) + 1, kRows));
    const int64_t gx = int64_t(x) + glyph->origin_x;
    const int64_t gy = int64_t(y) + glyph->ascent - glyph->origin_y;
    // The glyph must meet the dirty rectangle and end inside the screen. The comparison is
    // unsigned, so a gx or gy below zero wraps to a large value, fails the first tests and is not
    // drawn.
    const bool visible = uint32_t(gx) <= right && uint32_t(gy) <= bottom &&
                         uint32_t(gx + w) >= left && uint32_t(gy + h) >= top && gx + w < kWidth &&
                         gy + h < kRows && gx >= INT32_MIN && gy >= INT32_MIN;
    if (visible) {
      const int s = glyph->style;
      struct Offset {
        bool on;
        int dx, dy;
      };
      // A diagonal copy needs both of its direction bits, so 0x1111 draws all eight.
      auto has = [s](int bits) { return (s & bits) == bits; };
      // For example, style 0x110 draws the copies to the right, down, and down-right.
      const Offset copies[8] = {
          {has(0x1000), 0, -2}, {has(0x1010), 2, -2}, {has(0x1001), -2, -2},
          {has(0x10), 2, 0},    {has(0x1), -2, 0},    {has(0x100), 0, 2},
          {has(0x110), 2, 2},   {has(0x101), -2, 2}};
      if (s != 0) {
        for (const Offset& o : copies) {
          if (o.on) {
            blend_glyph_copy(frame, pitch, frame_w, frame_h, int(gx) + o.dx, int(gy) + o.dy, glyph,
                             glyph->outline_colour);
          }
        }
      }
      blend_glyph_copy(frame, pitch, frame_w, frame_h, int(gx), int(gy), glyph,
                       glyph->inline_colour);
    }
  }
  if (g_display.frame_unlock) g_display.frame_unlock();
}
