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

const SpanImpl kScalar = {"scalar", span_row_reference, pick_reference};
const SpanImpl kSse2 = {"sse2", span_row_sse2, span_pick_sse2};
const SpanImpl kAvx2 = {"avx2", span_row_avx2, span_pick_avx2};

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

const SpanImpl* span_impl_current() { return vec_current(g_span_impl, &kAvx2, &kSse2); }

void span_use(const SpanImpl* impl) { g_span_impl.store(impl, std::memory_order_release); }

int span_draw(const SpanImpl* impl, int mode, int variant, Sprite* sprite, uint8_t* const* mask,
              const TransitionMap* transition, const SpanBand* band) {
  if (!sprite || !band || !sprite->transform || !sprite->destination) return 1;
  const Image* image = sprite->image;
  if (!image || !image->rows || !image->pixels || image->width <= 0 || image->height <= 0) return 1;
  if (variant == SPAN_MASKED && (!transition || !transition->rule_map || !transition->threshold)) {
    return 1;
  }
  int target_rows = SPAN_ROWS;
  if (sprite->render_target) {
    // The span routines address rows 4,096 bytes apart; a narrower target is refused.
    if (sprite->render_target->width != kTargetWidth) return 1;
    target_rows = std::min(target_rows, sprite->render_target->height);
  }
  const ClipRect* clip = sprite->clip ? sprite->clip : &g_full_screen_clip;
  const int64_t left_bytes = std::max<int64_t>(clip->x, int64_t(band->left) * 4);
  const uint32_t right_bytes = std::min(uint32_t(int64_t(clip->x) + std::max(clip->width, 0)),
                                        uint32_t(int64_t(band->right) * 4));
  int64_t row_begin = std::max(clip->y, band->top);
  const uint32_t row_end_u = std::min(uint32_t(int64_t(clip->y) + std::max(clip->height, 0)),
                                      uint32_t(int64_t(band->bottom) + 1));
  int64_t row_end = std::min<int64_t>(row_end_u, target_rows);
  row_begin = std::max<int64_t>(row_begin, 0);

  uint8_t weight[256];
  if (variant == SPAN_MASKED) {
    for (int r = 0; r < 256; ++r) weight[r] = uint8_t((sprite->opacity * transition->threshold[r]) >> 8);
  }
  const Transform* t = sprite->transform;
  const SpanTable& table = t->span;
  const bool alpha = (image->format & IMAGE_HAS_ALPHA) != 0;
  const bool vector = impl->row != span_row_reference;
  const int64_t image_w = image->width, image_h = image->height;

  // First every row is clipped into a plan: a loop without calls, so the table reads of
  // many rows overlap; then each planned row goes to the kernel chosen for this draw.
  RowPlan plans[SPAN_ROWS];
  const int64_t split = band->split;
  int planned = 0;
  // Column limits of every row: the clip rectangle, the band and the target, in pixels. The
  // texture walk is advanced from the row's left edge to its first drawn pixel (mod 2^32).
  const int64_t left_col = left_bytes > 0 ? left_bytes / 4 : 0;
  const int64_t right_col = std::min<int64_t>(right_bytes / 4, kTargetWidth);
  const SpanExtent* shape = t->clip_shape;
  for (int64_t r = row_begin; r < row_end; ++r) {
    if (table.length[r] == 0) {
      // Rows without a span come in long runs above and below a sprite: 8 at a time.
      while (r + 8 < row_end && no_span8(&table.length[r + 1])) r += 8;
      continue;
    }
    const SpanExtent& e = table.edge[r];
    int64_t lo = left_col, hi = right_col;
    if (shape) {
      const SpanExtent& k = shape[r];
      if (k.min_x > k.max_x) continue;
      lo = std::max<int64_t>(lo, k.min_x);
      hi = k.max_x < 0 ? 0 : std::min<int64_t>(hi, k.max_x);
    }
    const int64_t start = std::max<int64_t>(e.min_x, lo);
    const int64_t end = std::min<int64_t>(e.max_x, hi);
    if (end <= start) continue;
    const int32_t du = table.du[r], dv = table.dv[r];
    const uint32_t advance = uint32_t(start - e.min_x);
    const uint32_t u = uint32_t(table.start_u[r]) + uint32_t(du) * advance;
    const uint32_t v = uint32_t(table.start_v[r]) + uint32_t(dv) * advance;
    if (mask && !mask[r]) continue;
    RowPlan& p = plans[planned++];
    p.row = int32_t(r);
    p.start = int32_t(start);
    p.count = int32_t(end - start);
    // Pairs restarting at the split an odd number of pixels in: the row goes to the kernel
    // in two parts. At an even distance the row's own pairs already start there.
    p.first = split > start && split < end && ((split - start) & 1) != 0 ? int32_t(split - start)
                                                                         : p.count;
    p.u = u;
    p.v = v;
    p.du = du;
    p.dv = dv;
    // Smooth rows that walk the image one texel per pixel do not filter.
    const bool filtered = mode == SPAN_SMOOTH && !(du == 0x10000 && dv == 0);
    p.kernel = filtered ? kFiltering : kUnfiltered;
    if (!vector || !row_in_bounds(u, v, du, dv, p.count, image_w, image_h, filtered)) {
      p.kernel += kReference;
    }
  }

  const int unfiltered_mode = mode == SPAN_SMOOTH ? SPAN_NORMAL : mode;
  const SpanRowKernel kernels[4] = {
      impl->pick(mode, variant, alpha, mask != nullptr),
      impl->pick(unfiltered_mode, variant, alpha, mask != nullptr),
      span_row_reference, span_row_reference};
  const int modes[4] = {mode, unfiltered_mode, mode, unfiltered_mode};
  SpanRow row;
  row.image = image;
  row.mask = nullptr;
  row.rule = nullptr;
  row.weight = weight;
  row.opacity = sprite->opacity;
  row.variant = variant;
  row.alpha = alpha;
  uint32_t* const target = reinterpret_cast<uint32_t*>(sprite->destination);
  for (int i = 0; i < planned; ++i) {
    const RowPlan& p = plans[i];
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
      continue;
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
