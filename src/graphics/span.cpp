#include "graphics/span.h"

#include <algorithm>
#include <atomic>

#include "graphics/image.h"
#include "graphics/vec.h"

namespace {

constexpr int kTargetWidth = 1024;

inline int mul8(int a, int b) { return (a * b) >> 8; }
inline int lerp8(int x, int y, int w) { return x + ((y - x) * w >> 8); }
inline int chan(uint32_t p, int c) { return int(p >> (8 * c)) & 255; }
inline uint32_t bgr(uint32_t p) { return p & 0x00FFFFFFu; }

int overlay_value(int s, int x, int c) {
  const int threshold = (c == 3) ? 0 : 127;
  if (x > threshold) return (255 - (((255 - s) * (255 - x)) >> 7)) & 255;
  return ((s * x) >> 7) & 255;
}

int combine(int mode, int x, int s, int w, int c) {
  switch (mode) {
    case SPAN_ADD: return std::min(255, x + mul8(s, w));
    case SPAN_SUB: return std::max(0, x - mul8(s, w));
    case SPAN_MUL: return lerp8(x, mul8(s, x), w);
    case SPAN_OVERLAY: return lerp8(x, overlay_value(s, x, c), w);
    default: return lerp8(x, s, w);
  }
}

int full_form(int mode, int x, int s, int c) {
  switch (mode) {
    case SPAN_ADD: return std::min(255, x + s);
    case SPAN_SUB: return std::max(0, x - s);
    case SPAN_MUL: return mul8(s, x);
    case SPAN_OVERLAY: return overlay_value(s, x, c);
    default: return s;
  }
}

uint32_t full_pixel(int mode, uint32_t x, uint32_t s) {
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) out |= uint32_t(full_form(mode, chan(x, c), chan(s, c), c)) << (8 * c);
  return out;
}

// The weighted formula of one pixel. `a` is the alpha that weights the texel (the texel's
// own, or for the filtering masked routine the unfiltered texel's); `m` is the mask pixel.
uint32_t formula(const SpanRow& row, int mode, uint32_t x, uint32_t s, int a, const uint32_t* m,
                 int rule) {
  const int o = row.opacity;
  int w[4];
  if (row.variant == SPAN_OPAQUE) {
    if (!m) {
      if (!row.alpha) return full_pixel(mode, x, s);
      for (int c = 0; c < 4; ++c) w[c] = a;
    } else {
      for (int c = 0; c < 4; ++c) w[c] = row.alpha ? mul8(a, chan(*m, c)) : chan(*m, c);
      if (mode == SPAN_OVERLAY) w[3] = row.alpha ? mul8(a, a) : 0;
    }
  } else if (row.variant == SPAN_TRANSLUCENT) {
    if (!m) {
      for (int c = 0; c < 4; ++c) w[c] = row.alpha ? mul8(a, o) : o;
    } else if (mode == SPAN_OVERLAY) {
      for (int c = 0; c < 3; ++c) w[c] = row.alpha ? mul8(mul8(a, o), chan(*m, c)) : mul8(chan(*m, c), o);
      w[3] = row.alpha ? mul8(mul8(a, o), a) : 0;
    } else {
      for (int c = 0; c < 4; ++c) w[c] = row.alpha ? mul8(mul8(a, chan(*m, c)), o) : mul8(chan(*m, c), o);
    }
  } else {
    const int t = row.weight[rule];
    const int inner = m ? mul8(chan(*m, 0), t) : t;
    const int weight = mul8(row.alpha ? a : 255, inner);
    for (int c = 0; c < 4; ++c) w[c] = weight;
  }
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) out |= uint32_t(combine(mode, chan(x, c), chan(s, c), w[c], c)) << (8 * c);
  return out;
}

uint32_t bilinear(const Image* image, uint32_t u, uint32_t v, uint32_t* p00_out) {
  const uint32_t c = u >> 16, r = v >> 16;
  const int fx = (u >> 8) & 255, fy = (v >> 8) & 255;
  const uint32_t p00 = span_texel_clamped(image, r, c);
  const uint32_t p01 = span_texel_clamped(image, r, c + 1);
  const uint32_t p10 = span_texel_clamped(image, r + 1, c);
  const uint32_t p11 = span_texel_clamped(image, r + 1, c + 1);
  *p00_out = p00;
  uint32_t out = 0;
  for (int k = 0; k < 4; ++k) {
    const int top = mul8(chan(p00, k), 255 - fx) + mul8(chan(p01, k), fx);
    const int bottom = mul8(chan(p10, k), 255 - fx) + mul8(chan(p11, k), fx);
    const int s = std::min(255, mul8(top, 255 - fy) + mul8(bottom, fy));
    out |= uint32_t(s) << (8 * k);
  }
  return out;
}

SpanRowKernel pick_reference(int, int, int, int) { return span_row_reference; }

const SpanImpl kScalar = {"scalar", span_row_reference, pick_reference, nullptr};
const SpanImpl kSse2 = {"sse2", span_row_sse2, span_pick_sse2, span_copy_rows_sse2};
const SpanImpl kAvx2 = {"avx2", span_row_avx2, span_pick_avx2, span_copy_rows_avx2};
const SpanImpl kAvx512 = {"avx512", span_row_avx512, span_pick_avx512, span_copy_rows_avx2};

// 1 when every texel a row of n pixels reads lies in an image of w x h (rows up to 4h
// through the spare rows); filtered rows also read the next column and row.
inline bool row_in_bounds(uint32_t u, uint32_t v, int32_t du, int32_t dv, int n, int64_t w,
                          int64_t h, bool filtered) {
  const int64_t n1 = n - 1;
  const int64_t u_end = int64_t(u) + n1 * du;
  const int64_t v_end = int64_t(v) + n1 * dv;
  if (u_end < 0 || u_end > 0xFFFFFFFFLL || v_end < 0 || v_end > 0xFFFFFFFFLL) return false;
  const int64_t col = std::max<int64_t>(u, u_end) >> 16;
  const int64_t r = std::max<int64_t>(v, v_end) >> 16;
  if (filtered) return col < w && r + 1 < 4 * h && (col + 1 < w || r + 1 < h);
  return col < w && r < 4 * h;
}

// One row left after clipping, as the draw loop hands it to a kernel.
struct RowPlan {
  int32_t row, start, count;
  int32_t first;  // pixels of the first part: count, or fewer when pairs restart after them
  uint32_t u, v;
  int32_t du, dv;
  int32_t kernel;  // kFiltering, kUnfiltered or kReference
};

// 1 when none of 8 rows has a span.
inline bool no_span8(const int32_t* length) {
  int32_t any = 0;
  for (int i = 0; i < 8; ++i) any |= length[i];
  return any == 0;
}

constexpr int kFiltering = 0, kUnfiltered = 1, kReference = 2;

std::atomic<const SpanImpl*> g_span_impl{nullptr};

}  // namespace

int span_row_in_bounds(const SpanRow& row) {
  return row_in_bounds(row.u, row.v, row.du, row.dv, row.count, row.image->width,
                       row.image->height, row.mode == SPAN_SMOOTH);
}

void span_row_reference(const SpanRow& row) {
  const int n = row.count;
  const bool filtered = row.mode == SPAN_SMOOTH;
  const int mode = filtered ? SPAN_NORMAL : row.mode;
  uint32_t s[kTargetWidth], p00[kTargetWidth];
  uint32_t u = row.u, v = row.v;
  for (int i = 0; i < n; ++i) {
    if (filtered) {
      s[i] = bilinear(row.image, u, v, &p00[i]);
    } else {
      s[i] = p00[i] = span_texel_clamped(row.image, v >> 16, u >> 16);
    }
    u += uint32_t(row.du);
    v += uint32_t(row.dv);
  }
  uint32_t* x = row.dst;
  const uint32_t* m = row.mask;
  auto weight_alpha = [&](int i) {
    return int((row.variant == SPAN_MASKED ? p00[i] : s[i]) >> 24);
  };
  auto one = [&](int i) {
    return formula(row, mode, x[i], s[i], weight_alpha(i), m ? &m[i] : nullptr,
                   row.rule ? row.rule[i] : 0);
  };
  const bool pairs = mode != SPAN_OVERLAY && row.variant != SPAN_MASKED;
  if (!pairs) {
    for (int i = 0; i < n; ++i) {
      if (mode == SPAN_OVERLAY && m && row.variant != SPAN_MASKED && bgr(m[i]) == 0) continue;
      x[i] = one(i);
    }
    return;
  }
  int i = 0;
  for (; i + 1 < n; i += 2) {
    if (m && bgr(m[i]) == 0 && bgr(m[i + 1]) == 0) continue;
    const bool opaque = row.variant == SPAN_OPAQUE;
    if (opaque && !m && row.alpha && !filtered && (s[i] >> 24) == 255 && (s[i + 1] >> 24) == 255) {
      x[i] = full_pixel(mode, x[i], s[i]);
      x[i + 1] = full_pixel(mode, x[i + 1], s[i + 1]);
      continue;
    }
    if (opaque && m && !row.alpha && bgr(m[i]) == 0x00FFFFFFu && bgr(m[i + 1]) == 0x00FFFFFFu) {
      x[i] = full_pixel(mode, x[i], s[i]);
      x[i + 1] = full_pixel(mode, x[i + 1], s[i + 1]);
      continue;
    }
    if (opaque && !m && row.alpha && filtered) {
      // Filtered pairs: both transparent stay; otherwise each alpha is raised by 4 and is
      // both the weight and the texel's alpha; two near-opaque texels are written as they are.
      const int fa0 = int(s[i] >> 24), fa1 = int(s[i + 1] >> 24);
      if (fa0 == 0 && fa1 == 0) continue;
      for (int k = 0; k < 2; ++k) {
        const int fa = k ? fa1 : fa0;
        const int raised = std::min(255, fa + 4);
        const uint32_t texel = bgr(s[i + k]) | uint32_t(raised) << 24;
        if (fa0 >= 251 && fa1 >= 251) {
          x[i + k] = texel;
        } else {
          uint32_t out = 0;
          for (int c = 0; c < 4; ++c) out |= uint32_t(lerp8(chan(x[i + k], c), chan(texel, c), raised)) << (8 * c);
          x[i + k] = out;
        }
      }
      continue;
    }
    x[i] = one(i);
    x[i + 1] = one(i + 1);
  }
  if (i < n) x[i] = one(i);
}

const SpanImpl* span_impl_scalar() { return &kScalar; }
const SpanImpl* span_impl_sse2() { return &kSse2; }
const SpanImpl* span_impl_avx2() { return vec_has_avx2() ? &kAvx2 : nullptr; }

const SpanImpl* span_impl_avx512() { return vec_has_avx512() ? &kAvx512 : nullptr; }

const SpanImpl* span_impl_current() {
  const SpanImpl* impl = g_span_impl.load(std::memory_order_acquire);
  if (!impl) {
    impl = vec_has_avx512() ? &kAvx512 : vec_has_avx2() ? &kAvx2 : &kSse2;
    g_span_impl.store(impl, std::memory_order_release);
  }
  return impl;
}

void span_use(const SpanImpl* impl) { g_span_impl.store(impl, std::memory_order_release); }

namespace {

// What a draw may write: columns [left_col, right_col) and rows [row_begin, row_end) of the
// target, from the Sprite's clip rectangle, the band and the target's rows.
struct DrawLimits {
  int64_t left_col, right_col, row_begin, row_end;
};

// The limits of a draw; false when it draws nothing (no image or target to draw with).
bool draw_limits(const Sprite* sprite, const SpanBand* band, DrawLimits* out) {
  const Image* image = sprite->image;
  if (!image || !image->rows || !image->pixels || image->width <= 0 || image->height <= 0) {
    return false;
  }
  int target_rows = SPAN_ROWS;
  if (sprite->render_target) {
    // The span routines address rows 4,096 bytes apart; a narrower target is refused.
    if (sprite->render_target->width != kTargetWidth) return false;
    target_rows = std::min(target_rows, sprite->render_target->height);
  }
  // A band that ends left of the screen or above it draws nothing (its right edge or its
  // bottom row, taken as unsigned below, would otherwise reach across the whole target).
  if (band->right <= 0 || band->bottom < 0) return false;
  const ClipRect* clip = sprite->clip ? sprite->clip : &g_full_screen_clip;
  const int64_t left_bytes = std::max<int64_t>(clip->x, int64_t(band->left) * 4);
  const uint32_t right_bytes = std::min(uint32_t(int64_t(clip->x) + std::max(clip->width, 0)),
                                        uint32_t(int64_t(band->right) * 4));
  const int64_t row_begin = std::max(clip->y, band->top);
  const uint32_t row_end_u = std::min(uint32_t(int64_t(clip->y) + std::max(clip->height, 0)),
                                      uint32_t(int64_t(band->bottom) + 1));
  out->row_end = std::min<int64_t>(row_end_u, target_rows);
  out->row_begin = std::max<int64_t>(row_begin, 0);
  // Column limits of every row: the clip rectangle, the band and the target, in pixels.
  out->left_col = left_bytes > 0 ? left_bytes / 4 : 0;
  out->right_col = std::min<int64_t>(right_bytes / 4, kTargetWidth);
  return true;
}

// What every row of a draw shares when it is planned.
struct PlanContext {
  DrawLimits limits;
  const SpanExtent* shape;
  int64_t split;
  int mode;
  bool vector;
  int64_t image_w, image_h;
};

// Clips span-table row `tr` of `table`, drawn on target row r, into a plan (the texture walk
// advanced from the row's left edge to its first drawn pixel, mod 2^32, with v_offset added
// to its v); false when nothing of it is drawn.
inline bool plan_row(const PlanContext& c, const SpanTable& table, int64_t tr, int64_t r,
                     uint32_t v_offset, RowPlan* p) {
  const SpanExtent& e = table.edge[tr];
  int64_t lo = c.limits.left_col, hi = c.limits.right_col;
  if (c.shape) {
    const SpanExtent& k = c.shape[r];
    if (k.min_x > k.max_x) return false;
    lo = std::max<int64_t>(lo, k.min_x);
    hi = k.max_x < 0 ? 0 : std::min<int64_t>(hi, k.max_x);
  }
  const int64_t start = std::max<int64_t>(e.min_x, lo);
  const int64_t end = std::min<int64_t>(e.max_x, hi);
  if (end <= start) return false;
  const int32_t du = table.du[tr], dv = table.dv[tr];
  const uint32_t advance = uint32_t(start - e.min_x);
  const uint32_t u = uint32_t(table.start_u[tr]) + uint32_t(du) * advance;
  const uint32_t v = uint32_t(table.start_v[tr]) + v_offset + uint32_t(dv) * advance;
  p->row = int32_t(r);
  p->start = int32_t(start);
  p->count = int32_t(end - start);
  // Pairs restarting at the split an odd number of pixels in: the row goes to the kernel
  // in two parts. At an even distance the row's own pairs already start there.
  const int64_t split = c.split;
  p->first = split > start && split < end && ((split - start) & 1) != 0 ? int32_t(split - start)
                                                                       : p->count;
  p->u = u;
  p->v = v;
  p->du = du;
  p->dv = dv;
  // Smooth rows that walk the image one texel per pixel do not filter.
  const bool filtered = c.mode == SPAN_SMOOTH && !(du == 0x10000 && dv == 0);
  p->kernel = filtered ? kFiltering : kUnfiltered;
  if (!c.vector || !row_in_bounds(u, v, du, dv, p->count, c.image_w, c.image_h, filtered)) {
    p->kernel += kReference;
  }
  return true;
}

// The kernels of one draw and the row record they are handed, filled once per draw.
struct RowRunner {
  SpanRowKernel kernels[4];
  int modes[4];
  SpanRow row;
  uint32_t* target;
  uint8_t* const* mask;
  const TransitionMap* transition;
  int variant;

  RowRunner(const SpanImpl* impl, int mode, int variant_, const Sprite* sprite, bool alpha,
            uint8_t* const* mask_, const TransitionMap* transition_, const uint8_t* weight)
      : mask(mask_), transition(transition_), variant(variant_) {
    const int unfiltered_mode = mode == SPAN_SMOOTH ? SPAN_NORMAL : mode;
    kernels[0] = impl->pick(mode, variant, alpha, mask != nullptr);
    kernels[1] = impl->pick(unfiltered_mode, variant, alpha, mask != nullptr);
    kernels[2] = kernels[3] = span_row_reference;
    modes[0] = modes[2] = mode;
    modes[1] = modes[3] = unfiltered_mode;
    row.image = sprite->image;
    row.mask = nullptr;
    row.rule = nullptr;
    row.weight = weight;
    row.opacity = sprite->opacity;
    row.variant = variant;
    row.alpha = alpha;
    target = reinterpret_cast<uint32_t*>(sprite->destination);
  }

  void run(const RowPlan& p) {
    row.dst = target + int64_t(p.row) * kTargetWidth + p.start;
    row.count = p.count;
    row.u = p.u;
    row.v = p.v;
    row.du = p.du;
    row.dv = p.dv;
    if (mask) row.mask = reinterpret_cast<const uint32_t*>(mask[p.row]) + p.start;
    if (variant == SPAN_MASKED) {
      row.rule = transition->rule_map + p.row * int64_t(transition->map_width) + p.start;
    }
    row.mode = modes[p.kernel];
    if (p.first == p.count) {
      kernels[p.kernel](row);
      return;
    }
    row.count = p.first;
    kernels[p.kernel](row);
    const uint32_t steps = uint32_t(p.first);
    row.dst += p.first;
    row.count = p.count - p.first;
    row.u = p.u + uint32_t(p.du) * steps;
    row.v = p.v + uint32_t(p.dv) * steps;
    if (row.mask) row.mask += p.first;
    if (row.rule) row.rule += p.first;
    kernels[p.kernel](row);
  }
};

}  // namespace

int span_draw(const SpanImpl* impl, int mode, int variant, Sprite* sprite, uint8_t* const* mask,
              const TransitionMap* transition, const SpanBand* band) {
  if (!sprite || !band || !sprite->transform || !sprite->destination) return 1;
  if (variant == SPAN_MASKED && (!transition || !transition->rule_map || !transition->threshold)) {
    return 1;
  }
  PlanContext c;
  if (!draw_limits(sprite, band, &c.limits)) return 1;
  const Image* image = sprite->image;
  uint8_t weight[256];
  if (variant == SPAN_MASKED) {
    for (int r = 0; r < 256; ++r) weight[r] = uint8_t((sprite->opacity * transition->threshold[r]) >> 8);
  }
  const Transform* t = sprite->transform;
  const SpanTable& table = t->span;
  const bool alpha = (image->format & IMAGE_HAS_ALPHA) != 0;
  c.shape = t->clip_shape;
  c.split = band->split;
  c.mode = mode;
  c.vector = impl->row != span_row_reference;
  c.image_w = image->width;
  c.image_h = image->height;

  // First every row is clipped into a plan: a loop without calls, so the table reads of
  // many rows overlap; then each planned row goes to the kernel chosen for this draw.
  RowPlan plans[SPAN_ROWS];
  int planned = 0;
  const int64_t row_end = c.limits.row_end;
  for (int64_t r = c.limits.row_begin; r < row_end; ++r) {
    if (table.length[r] == 0) {
      // Rows without a span come in long runs above and below a sprite: 8 at a time.
      while (r + 8 < row_end && no_span8(&table.length[r + 1])) r += 8;
      continue;
    }
    if (!plan_row(c, table, r, r, 0, &plans[planned])) continue;
    if (mask && !mask[r]) continue;
    ++planned;
  }
  RowRunner runner(impl, mode, variant, sprite, alpha, mask, transition, weight);
  for (int i = 0; i < planned; ++i) runner.run(plans[i]);
  return 1;
}

int span_draw_pieces(const SpanImpl* impl, int mode, int variant, Sprite* sprite,
                     const SpanPiece* pieces, int count, uint8_t* const* mask,
                     const SpanBand* band) {
  if (!sprite || !band || !sprite->transform || !sprite->destination || !pieces) return 1;
  if (variant == SPAN_MASKED) return 1;
  PlanContext c;
  if (!draw_limits(sprite, band, &c.limits)) return 1;
  const Image* image = sprite->image;
  const bool alpha = (image->format & IMAGE_HAS_ALPHA) != 0;
  c.shape = sprite->transform->clip_shape;
  c.split = band->split;
  c.mode = mode;
  c.vector = impl->row != span_row_reference;
  c.image_w = image->width;
  c.image_h = image->height;
  RowRunner runner(impl, mode, variant, sprite, alpha, mask, nullptr, nullptr);

  // Plain copies (opaque texels without alpha, no mask) along one image row are gathered
  // into batches and copied without a kernel call each; any other row first lets the batch
  // out, so that rows still write in their order. Not when the target is the image itself.
  const uint8_t* block = image->pixels;
  const uint8_t* block_end = block + (size_t(image->height) + 2) * size_t(image->width) * 4;
  const uint8_t* target = sprite->destination;
  const uint8_t* target_end = target + size_t(kTargetWidth) * 4 * size_t(c.limits.row_end);
  const bool batch = impl->copy_rows && c.vector && variant == SPAN_OPAQUE &&
                     mode == SPAN_NORMAL && !alpha && !mask && !c.shape &&
                     (target >= block_end || target_end <= block);
  constexpr int kBatch = 64;
  SpanCopy copies[kBatch];
  int batched = 0;
  uint32_t* const frame = reinterpret_cast<uint32_t*>(sprite->destination);
  uint8_t* const* image_rows = image->rows;

  const int64_t row_begin = c.limits.row_begin, row_end = c.limits.row_end;
  for (int i = 0; i < count; ++i) {
    const SpanPiece& p = pieces[i];
    if (!p.table) continue;
    const int64_t top = std::max<int64_t>({p.top, row_begin, int64_t(p.shift)});
    const int64_t bottom = std::min<int64_t>({p.bottom, row_end, int64_t(p.shift) + SPAN_ROWS});
    const SpanTable& table = *p.table;
    for (int64_t r = top; r < bottom; ++r) {
      const int64_t tr = r - p.shift;
      if (table.length[tr] == 0) continue;
      if (batch && table.dv[tr] == 0) {
        // plan_row's clipping and walk for such a row (no mask or clip shape; a copy writes
        // each pixel alone, so the split does not matter).
        const SpanExtent& e = table.edge[tr];
        const int64_t start = std::max<int64_t>(e.min_x, c.limits.left_col);
        const int64_t end = std::min<int64_t>(e.max_x, c.limits.right_col);
        if (end <= start) continue;
        const int32_t du = table.du[tr];
        const uint32_t u = uint32_t(table.start_u[tr]) + uint32_t(du) * uint32_t(start - e.min_x);
        const uint32_t v = uint32_t(table.start_v[tr]) + p.v_offset;
        const int n = int(end - start);
        if (row_in_bounds(u, v, du, 0, n, c.image_w, c.image_h, false)) {
          copies[batched++] = SpanCopy{frame + r * kTargetWidth + start,
                                       reinterpret_cast<const uint32_t*>(image_rows[v >> 16]), u,
                                       du, n};
          if (batched == kBatch) {
            impl->copy_rows(copies, batched, c.image_w);
            batched = 0;
          }
          continue;
        }
      }
      if (mask && !mask[r]) continue;
      RowPlan plan;
      if (!plan_row(c, table, tr, r, p.v_offset, &plan)) continue;
      if (batched) {
        impl->copy_rows(copies, batched, c.image_w);
        batched = 0;
      }
      runner.run(plan);
    }
  }
  if (batched) impl->copy_rows(copies, batched, c.image_w);
  return 1;
}

#define SPAN_ROUTINES(name, mode)                                                          \
  int blend_##name##_opaque(Sprite* sprite, uint8_t* const* mask, const SpanBand* band) {  \
    return span_draw(span_impl_current(), mode, SPAN_OPAQUE, sprite, mask, nullptr, band); \
  }                                                                                        \
  int blend_##name##_translucent(Sprite* sprite, uint8_t* const* mask,                     \
                                 const SpanBand* band) {                                   \
    return span_draw(span_impl_current(), mode, SPAN_TRANSLUCENT, sprite, mask, nullptr,   \
                     band);                                                                \
  }                                                                                        \
  int blend_##name##_masked(Sprite* sprite, uint8_t* const* mask,                          \
                            const TransitionMap* transition, const SpanBand* band) {       \
    return span_draw(span_impl_current(), mode, SPAN_MASKED, sprite, mask, transition,     \
                     band);                                                                \
  }

SPAN_ROUTINES(add, SPAN_ADD)
SPAN_ROUTINES(sub, SPAN_SUB)
SPAN_ROUTINES(mul, SPAN_MUL)
SPAN_ROUTINES(overlay, SPAN_OVERLAY)
SPAN_ROUTINES(normal, SPAN_NORMAL)
SPAN_ROUTINES(smooth, SPAN_SMOOTH)

int span_row_texels(const Image* image, const SpanTable& t, int r, int64_t left, int64_t right,
                    uint32_t* texels, int64_t* first) {
  const SpanExtent& e = t.edge[r];
  if (e.min_x >= right || e.max_x < 0 || t.length[r] == 0) return 0;
  uint32_t u = uint32_t(t.start_u[r]), v = uint32_t(t.start_v[r]);
  const uint32_t du = uint32_t(t.du[r]), dv = uint32_t(t.dv[r]);
  const int64_t start = std::max<int64_t>({int64_t(e.min_x), 0, left});
  u += du * uint32_t(start - e.min_x);
  v += dv * uint32_t(start - e.min_x);
  const int64_t end = std::min<int64_t>(e.max_x, right);
  if (end <= start) return 0;
  const int count = int(end - start);
  uint32_t* out = texels + (start - left);
  for (int i = 0; i < count; ++i) {
    out[i] = span_texel_clamped(image, v >> 16, u >> 16);
    u += du;
    v += dv;
  }
  *first = start;
  return count;
}
