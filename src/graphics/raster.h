// A small software rasteriser: textured triangles in the manner of a fixed-function 3D device
// with depth test off, used by cube objects. Vertices go through one 4x4 float matrix (row
// vectors, the world x view x projection product), are clipped to the near and far planes,
// mapped onto the whole target (pixel centres at whole coordinates) and filled with the
// texture's colour: perspective-correct bilinear sampling at texel centres, coordinates
// clamped to the texture, alpha 255 in every written pixel.
#pragma once
#include <cstdint>

struct Image;

// The cull modes of the device: none, triangles that appear clockwise on the target, or
// counter-clockwise ones, are dropped.
enum RasterCull : int { RASTER_CULL_NONE = 1, RASTER_CULL_CW = 2, RASTER_CULL_CCW = 3 };

// One vertex: position x, y, z and texture coordinates u, v (0..1 across the texture).
typedef float RasterVertex[5];

// Every pixel of the target becomes the colour (0xAARRGGBB).
void raster_clear(Image* target, uint32_t colour);

// The pixels of one target row that strips wrote: [min_x, max_x), or min_x > max_x for
// none. Where what was drawn covers each row in one piece (the far side of a closed convex
// shape), clearing only the rest gives the picture of a clear before the drawing.
struct RasterCover {
  int16_t min_x, max_x;
};
void raster_cover_reset(RasterCover* cover, int rows);
// 1 when no vertex lies beyond the far plane: then the far side of a closed convex shape,
// even cut by the near plane, covers each row in one piece.
int raster_within_far(const float matrix[16], const RasterVertex* vertices, int count);
// The pixels of each row outside its covered extent become the colour.
void raster_clear_uncovered(Image* target, const RasterCover* cover, uint32_t colour);

// Draws a triangle strip of `count` vertices: triangle k takes vertices k, k+1, k+2, with
// the first two swapped for odd k so that every triangle of the strip keeps the winding of
// the first. With `cover` (one entry per target row) the extents of the written pixels grow
// to take them in. Returns the number of triangles that reached the rasteriser (not culled
// or clipped away); 0 also for a missing target or texture.
int raster_strip(Image* target, const Image* texture, const float matrix[16],
                 const RasterVertex* vertices, int count, int cull, RasterCover* cover);

// The span filler in use: on 1 the AVX2 one where the processor has AVX2, on 0 the plain
// vector one; both give the same bytes. Returns whether the AVX2 filler is now in use.
int raster_select_avx2(int on);

// The AVX2 filler of one row: pixels [x_begin, x_end) from 1/w, 256 x width x u/w and
// 256 x height x v/w at x_begin and their steps per pixel, sampling a texture of at least
// two rows and columns whose rows follow one another.
void raster_fill_span_avx2(uint32_t* row, int x_begin, int x_end, float a, float b, float c,
                           float da, float db, float dc, const uint32_t* texels, int width,
                           int height);
