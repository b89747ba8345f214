// Blend span routines: draw one Sprite into one band of a 1024-wide target by walking its
// span table. The row clipping and texture walk are shared; the per-row pixel work has a
// scalar reference (the definition of the result) and SSE2 and AVX2 versions that give the
// same bytes, chosen once at start.
#pragma once
#include <cstdint>

#include "graphics/image.h"
#include "graphics/sprite.h"

struct Image;

// {left, top, right, bottom} in pixels: right exclusive, bottom drawn too. Pixel pairs start
// where each row's part in the band starts; when `split` lies inside a row's part they start
// there once more, so that one call gives the bytes of two bands meeting at `split` (0: none).
struct SpanBand {
  int left, top, right, bottom;
  int split = 0;
};

// What the masked routines read of a running transition: the rule map (one byte per target
// pixel, rows map_width apart) and the 256-byte threshold table.
struct TransitionMap {
  int map_width;
  const uint8_t* rule_map;
  const uint8_t* threshold;
};

enum SpanMode : int { SPAN_ADD, SPAN_SUB, SPAN_MUL, SPAN_OVERLAY, SPAN_NORMAL, SPAN_SMOOTH };
enum SpanVariant : int { SPAN_OPAQUE, SPAN_TRANSLUCENT, SPAN_MASKED };

// One clipped row as the pixel kernels see it.
struct SpanRow {
  uint32_t* dst;          // first pixel written
  int count;              // pixels, at least 1; pairs start at dst
  uint32_t u, v;          // 16.16 texture coordinates of the first pixel
  int32_t du, dv;
  const Image* image;
  const uint32_t* mask;   // mask pixels under dst, or null
  const uint8_t* rule;    // rule bytes under dst (masked routines)
  const uint8_t* weight;  // M(opacity, threshold[r]) by rule byte (masked routines)
  int opacity;
  int mode;               // SpanMode; SPAN_SMOOTH only for rows that filter
  int variant;            // SpanVariant
  int alpha;              // the image has IMAGE_HAS_ALPHA
};

typedef void (*SpanRowKernel)(const SpanRow& row);
// The kernel of one mode, variant, alpha flag and mask presence (mask: 1 when rows carry a
// mask): the bytes of `row` for rows of that kind, without choosing per row.
typedef SpanRowKernel (*SpanKernelPicker)(int mode, int variant, int alpha, int mask);

// One row of opaque texels copied along one image row (dv 0): count pixels from line[u >> 16]
// on, u stepping du (16.16), into dst, which does not overlap the image.
struct SpanCopy {
  uint32_t* dst;
  const uint32_t* line;
  uint32_t u;
  int32_t du;
  int32_t count;
};
// Rows of copies, in order, from an image `width` texels wide whose texels each row reads all
// lie in its line: the bytes of the row kernels for such rows, without a call per row.
typedef void (*SpanCopyRows)(const SpanCopy* rows, int count, int64_t width);

struct SpanImpl {
  const char* name;
  SpanRowKernel row;
  SpanKernelPicker pick;
  SpanCopyRows copy_rows;  // null: every row goes to the kernels
};

// The implementations; null when the processor lacks the instructions.
const SpanImpl* span_impl_scalar();
const SpanImpl* span_impl_sse2();
const SpanImpl* span_impl_avx2();
// AVX-512 (F, BW, VL, DQ) for unscaled normal, add and subtract rows; AVX2 for the rest.
const SpanImpl* span_impl_avx512();
// The implementation in use (the best the processor has unless span_use chose another).
const SpanImpl* span_impl_current();
void span_use(const SpanImpl* impl);

// Draws one Sprite with the given mode and variant through an implementation; what every
// blend_* routine does with the current one. Returns 1.
int span_draw(const SpanImpl* impl, int mode, int variant, Sprite* sprite, uint8_t* const* mask,
              const TransitionMap* transition, const SpanBand* band);

// One piece of a draw of many pieces of one image: its span rows are those of `table` moved
// down by `shift` rows (screen row r reads table row r - shift), its texture rows by
// `v_offset` (16.16, added mod 2^32). It has spans only in screen rows [top, bottom); a
// piece without a table draws nothing.
struct SpanPiece {
  const SpanTable* table;
  int top, bottom;
  int shift;
  uint32_t v_offset;
};

// The bytes of span_draw of a Sprite for each piece in turn, the Sprite's span table
// replaced by the piece's rows (its image, clip, clip shape, opacity and target kept), with
// the set-up done once and plain copies along image rows batched (SpanImpl::copy_rows). Not
// for the masked variant. Returns 1.
int span_draw_pieces(const SpanImpl* impl, int mode, int variant, Sprite* sprite,
                     const SpanPiece* pieces, int count, uint8_t* const* mask,
                     const SpanBand* band);

// Reads a texel the way the kernels do, but never outside the image's pixel block: rows at
// or beyond 4 x height land on the last spare row, and any address past the block on its
// last pixel.
// Inline: per-pixel loops outside this file call it, and exported functions are not inlined.
inline uint32_t span_texel_clamped(const Image* image, uint32_t row, uint32_t column) {
  const uint64_t h = uint64_t(image->height), w = uint64_t(image->width);
  const uint8_t* row_start = row < 4 * h ? image->rows[row] : image->rows[4 * h - 1];
  const uint64_t last = (h + 2) * w - 1;
  uint64_t offset = uint64_t(row_start - image->pixels) / 4 + column;
  if (offset > last) offset = last;
  return reinterpret_cast<const uint32_t*>(image->pixels)[offset];
}
// The nearest texels of span-table row r, unblended, for the columns of the row's extent
// that lie in [left, right) (left >= 0): texels[x - left] is column x; nothing else is
// written. Returns the count and the first column, 0 when the row has none there.
int span_row_texels(const Image* image, const SpanTable& table, int r, int64_t left, int64_t right,
                    uint32_t* texels, int64_t* first);
// 1 when every texel the row reads (the bilinear neighbours included) lies in the block,
// so that a kernel may read through the row table unchecked.
int span_row_in_bounds(const SpanRow& row);

// The reference row kernel (scalar, reads through span_texel_clamped).
void span_row_reference(const SpanRow& row);
void span_row_sse2(const SpanRow& row);
void span_row_avx2(const SpanRow& row);
void span_row_avx512(const SpanRow& row);
SpanRowKernel span_pick_sse2(int mode, int variant, int alpha, int mask);
SpanRowKernel span_pick_avx2(int mode, int variant, int alpha, int mask);
SpanRowKernel span_pick_avx512(int mode, int variant, int alpha, int mask);
void span_copy_rows_sse2(const SpanCopy* rows, int count, int64_t width);
void span_copy_rows_avx2(const SpanCopy* rows, int count, int64_t width);

int blend_add_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_add_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_add_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                     const SpanBand* band);
int blend_sub_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_sub_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_sub_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                     const SpanBand* band);
int blend_mul_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_mul_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_mul_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                     const SpanBand* band);
int blend_overlay_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_overlay_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_overlay_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                         const SpanBand* band);
int blend_normal_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_normal_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_normal_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                        const SpanBand* band);
int blend_smooth_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_smooth_translucent(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
int blend_smooth_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                        const SpanBand* band);
