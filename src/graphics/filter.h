// The records of the colour filters and of Lens, the Lens pixel mix, the per-row pixel loops
// (a scalar set that defines the bytes, SSE2 and AVX2 sets chosen once at start) and the
// filters' effect draws.
#pragma once
#include <cstdint>

struct Sprite;
struct TransitionMap;

// The format kind (the low byte of Image::format) of a filter's surface, and of Plain's once
// it froze what lies behind it.
constexpr uint32_t FILTER_SURFACE_KIND = 6;
constexpr uint32_t FILTER_FROZEN_KIND = 22;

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
  // The same displacements and weights packed for the vector routines (filter_lens_taps).
  uint8_t* taps;
};
static_assert(sizeof(LensRecord) <= 128, "the record lives in a 128-byte block");

// Planes of width x width entries, and one run per row. Within a row the pixels inside the
// circle are one run of columns [start, end); the others show the frame under them.
struct LensTaps {
  const int16_t* dx;     // displacements (0 outside the circle)
  const int16_t* dy;
  const int32_t* delta;  // dy x FRAME_WIDTH + dx: the sample's offset where no clamp applies
  const uint8_t* w0;     // weights (0 outside)
  const uint8_t* w1;
  // Per row: start, end, the least and greatest column + dx and the least and greatest dy
  // over the run (no run: start = end = 0).
  const int16_t* runs;
};
enum { LENS_RUN_START, LENS_RUN_END, LENS_RUN_MIN_X, LENS_RUN_MAX_X, LENS_RUN_MIN_DY,
       LENS_RUN_MAX_DY, LENS_RUN_FIELDS };

// The planes of a record's packed block (all null when it has none).
LensTaps filter_lens_taps(const LensRecord* record);
// Builds the displacement, weight and packed tables of a record whose width, height,
// curvature and distance are set; 0 when memory runs out (what was allocated stays for
// filter_lens_free). filter_lens_free frees them and leaves the pointers null.
int filter_lens_build(LensRecord* record);
void filter_lens_free(LensRecord* record);

// The filters' weight tables; called by render_init_tables.
int filter_init_luma_tables();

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

// The per-pixel loops, one set per instruction set. A colour row converts n frame pixels into
// n surface pixels with alpha 255. A Lens row draws `count` surface pixels from the frame
// (1024 x 576, rows 1024 apart): screen (x + i, y) is lens pixel (lx + i, ly).
enum FilterColour : int { FILTER_MONOCHROME, FILTER_SEPIA, FILTER_MORVIKBLUE, FILTER_NEGAPOSI };
typedef void (*FilterRowKernel)(const uint32_t* src, uint32_t* dst, int n);
struct LensRow {
  const uint32_t* frame;
  uint32_t* dst;  // surface pixel of (lx, ly)
  const LensRecord* record;
  int x, y, lx, ly, count;
};
typedef void (*LensRowKernel)(const LensRow& row);

struct FilterImpl {
  const char* name;
  FilterRowKernel colour[4];  // by FilterColour
  LensRowKernel lens;
};

// The implementations (null when the processor lacks the instructions); the scalar one
// defines the bytes.
const FilterImpl* filter_impl_scalar();
const FilterImpl* filter_impl_sse2();
const FilterImpl* filter_impl_avx2();
// The one in use: the best the processor has unless filter_use chose another.
const FilterImpl* filter_impl_current();
void filter_use(const FilterImpl* impl);

// The scalar Lens row (the vector rows hand it the runs shorter than one vector step).
void filter_lens_row_scalar(const LensRow& row);
// The vector sets' entries (filter_sse2.cpp, filter_avx2.cpp).
extern const FilterImpl g_filter_sse2;
extern const FilterImpl g_filter_avx2;

// The effect draws of the colour filters and Lens (the record is the effect argument): each
// fills the Sprite's surface from the frame under the record's rectangle (Plain copies it, or
// freezes it once passive; the colours convert it; Lens bends it), then draws the Sprite.
int filter_draw_plain(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                      void* effect);
int filter_draw_negaposi(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                         void* effect);
int filter_draw_monochrome(Sprite* sprite, uint8_t* const* mask,
                           const TransitionMap* transition, void* effect);
int filter_draw_sepia(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                      void* effect);
int filter_draw_morvikblue(Sprite* sprite, uint8_t* const* mask,
                           const TransitionMap* transition, void* effect);
int filter_draw_lens(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                     void* effect);
