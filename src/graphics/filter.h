// The records of the colour filters and of Lens, and the Lens pixel mix, for the effect
// modules and their tests.
#pragma once
#include <cstdint>

// Plain, NegaPosi, Monochrome, Sepia, MorvikBlue (a 128-byte block).
struct FilterRecord {
  int kind;
  int width, height;   // from the request
  int active;          // Plain: 1 refreshes every draw, 0 freezes at the next one
};

struct LensRecord {
  int kind;
  int width, height;   // equal
  double curvature;
  double distance;
  int stride;          // 2 x width ints per displacement row
  int* displacement;   // (width + 4) rows of width pairs dx, dy
  int* weights;        // (width + 4) rows of width quads w0, 255 - w0, w1, 255 - w1; w0 -1 outside
};

// T28, T151, T77: (w x i) >> 8.
extern uint8_t g_filter_t28[256];
extern uint8_t g_filter_t151[256];
extern uint8_t g_filter_t77[256];

// The grey of a B, G, R pixel (77 on B, 151 on G, 28 on R).
inline int filter_grey(uint32_t p) {
  return g_filter_t151[(p >> 8) & 255] + g_filter_t77[p & 255] + g_filter_t28[(p >> 16) & 255];
}
// Filter conversions of one frame pixel; the alpha byte of the result is 0.
uint32_t filter_monochrome_pixel(uint32_t p);
uint32_t filter_sepia_pixel(uint32_t p);
uint32_t filter_morvikblue_pixel(uint32_t p);
uint32_t filter_negaposi_pixel(uint32_t p);
// The Lens mix of a sample p, its left neighbour p1 and the two above them (q, q1) with the
// weights w0 (across) and w1 (down), all four bytes.
uint32_t filter_lens_mix(uint32_t p, uint32_t p1, uint32_t q, uint32_t q1, int w0, int w1);
