#include "graphics/raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "graphics/image.h"
#include "graphics/vec.h"

namespace {

std::atomic<int> g_avx2{vec_has_avx2() ? 1 : 0};

// A vertex after the matrix: clip coordinates and texture coordinates.
struct ClipVertex {
  double x, y, z, w, u, v;
};

// A vertex on the target: screen position and the attributes that vary linearly there.
struct ScreenVertex {
  double x, y;
  double inv_w, u_w, v_w;
};

constexpr int kMaxPolygon = 9;  // a triangle cut by two planes has at most 5 corners

ClipVertex transform(const float* m, const float* p) {
  const double x = p[0], y = p[1], z = p[2];
  ClipVertex c;
  c.x = x * m[0] + y * m[4] + z * m[8] + m[12];
  c.y = x * m[1] + y * m[5] + z * m[9] + m[13];
  c.z = x * m[2] + y * m[6] + z * m[10] + m[14];
  c.w = x * m[3] + y * m[7] + z * m[11] + m[15];
  c.u = p[3];
  c.v = p[4];
  return c;
}

ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, double t) {
  return ClipVertex{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                    a.w + (b.w - a.w) * t, a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t};
}

// Keeps the part of the polygon where distance(vertex) >= 0 (Sutherland-Hodgman).
template <typename F>
int clip_polygon(const ClipVertex* in, int n, ClipVertex* out, F distance) {
  int m = 0;
  for (int i = 0; i < n; i++) {
    const ClipVertex& a = in[i];
    const ClipVertex& b = in[(i + 1) % n];
    const double da = distance(a), db = distance(b);
    if (da >= 0) out[m++] = a;
    // The crossing is always worked out from the inside end, so that two faces sharing
    // the edge get the very same point and leave no gap between them.
    if ((da >= 0) != (db >= 0))
      out[m++] = da >= 0 ? lerp(a, b, da / (da - db)) : lerp(b, a, db / (db - da));
  }
  return m;
}

// The texture sampler: bilinear at texel centres with 8-bit weights. `texels` is set when
// the rows lie one after another (row y at texels + y x width), which the vector path needs.
struct Sampler {
  const Image* texture;
  const uint32_t* texels;
  double scale_u, scale_v;  // 256 x the texture's width and height
  float max_s, max_t;       // 256 x (width - 1), 256 x (height - 1)
};

// The filtered colour of texel (x0, y0) with weights fx, fy (0..255) towards the next
// column and row (the last column and row repeat); alpha 255.
[[maybe_unused]] inline uint32_t bilinear(const Sampler& s, int x0, int y0, int fx, int fy) {
  const Image* t = s.texture;
  const int x1 = x0 + (x0 < t->width - 1 ? 1 : 0);
  const int y1 = y0 + (y0 < t->height - 1 ? 1 : 0);
  const uint8_t* r0 = t->rows[y0];
  const uint8_t* r1 = t->rows[y1];
  const uint8_t* c00 = r0 + x0 * 4;
  const uint8_t* c01 = r0 + x1 * 4;
  const uint8_t* c10 = r1 + x0 * 4;
  const uint8_t* c11 = r1 + x1 * 4;
  uint32_t out = 0xFF000000u;
  for (int k = 0; k < 3; k++) {
    const int top = (c00[k] * (256 - fx) + c01[k] * fx) >> 8;
    const int bottom = (c10[k] * (256 - fx) + c11[k] * fx) >> 8;
    out |= uint32_t((top * (256 - fy) + bottom * fy) >> 8) << (8 * k);
  }
  return out;
}

// Texel position and weights of one pixel from its interpolated 1/w and 256 x width x u/w,
// 256 x height x v/w: texel centres lie at 128 + 256 x k, the whole part of the clamped
// position splits into texel (high bits) and weight (low 8 bits). The same float operations
// in the same order as the vector paths.
[[maybe_unused]] inline void texel_of(const Sampler& s, float a, float b, float c, int* x0,
                                      int* y0, int* fx, int* fy) {
  const float w = 1.0f / a;
  float u = b * w - 128.0f;
  float v = c * w - 128.0f;
  u = std::min(std::max(u, 0.0f), s.max_s);
  v = std::min(std::max(v, 0.0f), s.max_t);
  *x0 = int(u) >> 8;
  *y0 = int(v) >> 8;
  *fx = int(u) & 255;
  *fy = int(v) & 255;
}

#if defined(__SSE2__)
// The channels of one pixel (32-bit lanes) mixed from the pixel's two colours packed in the
// low halves of each 32-bit lane pair: lanes hold (first | second << 16) per channel.
inline __m128i mix_channels(__m128i pairs, __m128i weights) {
  return _mm_srli_epi32(_mm_madd_epi16(pairs, weights), 8);
}

// Four pixels from four texel quads: each argument holds one corner of the four pixels.
inline __m128i filter4(__m128i c00, __m128i c01, __m128i c10, __m128i c11, __m128i wx,
                       __m128i wy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top_lo = _mm_unpacklo_epi8(c00, c01), top_hi = _mm_unpackhi_epi8(c00, c01);
  const __m128i bot_lo = _mm_unpacklo_epi8(c10, c11), bot_hi = _mm_unpackhi_epi8(c10, c11);
  const __m128i top[4] = {_mm_unpacklo_epi8(top_lo, zero), _mm_unpackhi_epi8(top_lo, zero),
                          _mm_unpacklo_epi8(top_hi, zero), _mm_unpackhi_epi8(top_hi, zero)};
  const __m128i bot[4] = {_mm_unpacklo_epi8(bot_lo, zero), _mm_unpackhi_epi8(bot_lo, zero),
                          _mm_unpacklo_epi8(bot_hi, zero), _mm_unpackhi_epi8(bot_hi, zero)};
  __m128i out[4];
  for (int k = 0; k < 4; k++) {
    __m128i kx, ky;
    switch (k) {
      case 0: kx = _mm_shuffle_epi32(wx, 0x00); ky = _mm_shuffle_epi32(wy, 0x00); break;
      case 1: kx = _mm_shuffle_epi32(wx, 0x55); ky = _mm_shuffle_epi32(wy, 0x55); break;
      case 2: kx = _mm_shuffle_epi32(wx, 0xAA); ky = _mm_shuffle_epi32(wy, 0xAA); break;
      default: kx = _mm_shuffle_epi32(wx, 0xFF); ky = _mm_shuffle_epi32(wy, 0xFF); break;
    }
    const __m128i t = mix_channels(top[k], kx);
    const __m128i b = mix_channels(bot[k], kx);
    out[k] = mix_channels(_mm_or_si128(t, _mm_slli_epi32(b, 16)), ky);
  }
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(out[0], out[1]),
                                          _mm_packs_epi32(out[2], out[3]));
  return _mm_or_si128(packed, _mm_set1_epi32(int32_t(0xFF000000u)));
}
#endif

// Fills pixels [x_begin, x_end) of one row; a, b, c are 1/w and the scaled u/w, v/w at
// x_begin.
void fill_span(uint32_t* row, int x_begin, int x_end, float a, float b, float c, float da,
               float db, float dc, const Sampler& s) {
#if defined(__SSE2__)
  const __m128 lane = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  __m128 va = _mm_add_ps(_mm_set1_ps(a), _mm_mul_ps(lane, _mm_set1_ps(da)));
  __m128 vb = _mm_add_ps(_mm_set1_ps(b), _mm_mul_ps(lane, _mm_set1_ps(db)));
  __m128 vc = _mm_add_ps(_mm_set1_ps(c), _mm_mul_ps(lane, _mm_set1_ps(dc)));
  const __m128 step_a = _mm_set1_ps(4.0f * da), step_b = _mm_set1_ps(4.0f * db),
               step_c = _mm_set1_ps(4.0f * dc);
  const __m128 one = _mm_set1_ps(1.0f), centre = _mm_set1_ps(128.0f), zero = _mm_setzero_ps();
  const __m128 mu = _mm_set1_ps(s.max_s), mv = _mm_set1_ps(s.max_t);
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const __m128i k256_i = _mm_set1_epi32(256);
  const int width = s.texture->width;
  const __m128i last_x = _mm_set1_epi32(width - 1), last_y = _mm_set1_epi32(s.texture->height - 1);
  const __m128i row_step = _mm_set1_epi32(width);
  const __m128i madd_width = _mm_set1_epi32(int32_t(uint32_t(width) | 1u << 16));
  const uint32_t* texels = s.texels;
  alignas(16) int32_t i00[4], i01[4], i10[4], i11[4], xs[4], ys[4], fxs[4], fys[4];
  for (int x = x_begin; x < x_end; x += 4) {
    const __m128 w = _mm_div_ps(one, va);
    __m128 u = _mm_sub_ps(_mm_mul_ps(vb, w), centre);
    __m128 v = _mm_sub_ps(_mm_mul_ps(vc, w), centre);
    u = _mm_min_ps(_mm_max_ps(u, zero), mu);
    v = _mm_min_ps(_mm_max_ps(v, zero), mv);
    const __m128i iu = _mm_cvttps_epi32(u), iv = _mm_cvttps_epi32(v);
    const __m128i ix = _mm_srli_epi32(iu, 8), iy = _mm_srli_epi32(iv, 8);
    const __m128i fx = _mm_and_si128(iu, low_byte), fy = _mm_and_si128(iv, low_byte);
    const int n = std::min(4, x_end - x);
    if (texels) {
      // Texel index y x width + x in one multiply-add of the 16-bit halves.
      const __m128i base = _mm_madd_epi16(_mm_or_si128(iy, _mm_slli_epi32(ix, 16)), madd_width);
      const __m128i right = _mm_srli_epi32(_mm_cmplt_epi32(ix, last_x), 31);
      const __m128i down = _mm_and_si128(_mm_cmplt_epi32(iy, last_y), row_step);
      _mm_store_si128(reinterpret_cast<__m128i*>(i00), base);
      _mm_store_si128(reinterpret_cast<__m128i*>(i01), _mm_add_epi32(base, right));
      _mm_store_si128(reinterpret_cast<__m128i*>(i10), _mm_add_epi32(base, down));
      _mm_store_si128(reinterpret_cast<__m128i*>(i11),
                      _mm_add_epi32(_mm_add_epi32(base, down), right));
      const __m128i c00 = _mm_setr_epi32(int32_t(texels[i00[0]]), int32_t(texels[i00[1]]),
                                         int32_t(texels[i00[2]]), int32_t(texels[i00[3]]));
      const __m128i c01 = _mm_setr_epi32(int32_t(texels[i01[0]]), int32_t(texels[i01[1]]),
                                         int32_t(texels[i01[2]]), int32_t(texels[i01[3]]));
      const __m128i c10 = _mm_setr_epi32(int32_t(texels[i10[0]]), int32_t(texels[i10[1]]),
                                         int32_t(texels[i10[2]]), int32_t(texels[i10[3]]));
      const __m128i c11 = _mm_setr_epi32(int32_t(texels[i11[0]]), int32_t(texels[i11[1]]),
                                         int32_t(texels[i11[2]]), int32_t(texels[i11[3]]));
      const __m128i wx = _mm_or_si128(_mm_sub_epi32(k256_i, fx), _mm_slli_epi32(fx, 16));
      const __m128i wy = _mm_or_si128(_mm_sub_epi32(k256_i, fy), _mm_slli_epi32(fy, 16));
      const __m128i out = filter4(c00, c01, c10, c11, wx, wy);
      if (n == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), out);
      } else {
        alignas(16) uint32_t pixels[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(pixels), out);
        for (int k = 0; k < n; k++) row[x + k] = pixels[k];
      }
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(xs), ix);
      _mm_store_si128(reinterpret_cast<__m128i*>(ys), iy);
      _mm_store_si128(reinterpret_cast<__m128i*>(fxs), fx);
      _mm_store_si128(reinterpret_cast<__m128i*>(fys), fy);
      for (int k = 0; k < n; k++) row[x + k] = bilinear(s, xs[k], ys[k], fxs[k], fys[k]);
    }
    va = _mm_add_ps(va, step_a);
    vb = _mm_add_ps(vb, step_b);
    vc = _mm_add_ps(vc, step_c);
  }
#else
  for (int base = x_begin; base < x_end; base += 4) {
    const int n = std::min(4, x_end - base);
    for (int k = 0; k < n; k++) {
      const float fk = float(k);
      int x0, y0, fx, fy;
      texel_of(s, a + fk * da, b + fk * db, c + fk * dc, &x0, &y0, &fx, &fy);
      row[base + k] = bilinear(s, x0, y0, fx, fy);
    }
    a += 4.0f * da;
    b += 4.0f * db;
    c += 4.0f * dc;
  }
#endif
}

// Fills one triangle of the target; pixel (px, py) is inside when its centre (px, py) lies
// in the triangle, left and top edges included, right and bottom edges left out.
void fill_triangle(Image* target, const ScreenVertex& p0, const ScreenVertex& p1,
                   const ScreenVertex& p2, const Sampler& s, RasterCover* cover) {
  const double det = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
  if (det == 0 || !std::isfinite(det)) return;
  auto gradient = [&](double a0, double a1, double a2, double* ddx, double* ddy) {
    *ddx = ((a1 - a0) * (p2.y - p0.y) - (a2 - a0) * (p1.y - p0.y)) / det;
    *ddy = ((a2 - a0) * (p1.x - p0.x) - (a1 - a0) * (p2.x - p0.x)) / det;
  };
  double dadx, dady, dbdx, dbdy, dcdx, dcdy;
  gradient(p0.inv_w, p1.inv_w, p2.inv_w, &dadx, &dady);
  gradient(p0.u_w, p1.u_w, p2.u_w, &dbdx, &dbdy);
  gradient(p0.v_w, p1.v_w, p2.v_w, &dcdx, &dcdy);

  const ScreenVertex* v[3] = {&p0, &p1, &p2};
  const double y_min = std::min({p0.y, p1.y, p2.y});
  const double y_max = std::max({p0.y, p1.y, p2.y});
  const int row_begin = int(std::max(0.0, std::ceil(y_min)));
  const int row_end = int(std::min(double(target->height), std::ceil(y_max)));
  const int width = target->width;
  for (int py = row_begin; py < row_end; py++) {
    const double y = py;
    double xl = 1e300, xr = -1e300;
    for (int e = 0; e < 3; e++) {
      const ScreenVertex* a = v[e];
      const ScreenVertex* b = v[(e + 1) % 3];
      if (a->y > b->y) std::swap(a, b);
      if (!(y >= a->y && y < b->y)) continue;
      const double x = a->x + (y - a->y) * (b->x - a->x) / (b->y - a->y);
      xl = std::min(xl, x);
      xr = std::max(xr, x);
    }
    if (xl > xr) continue;
    const int x_begin = int(std::max(0.0, std::ceil(xl)));
    const int x_end = int(std::min(double(width), std::ceil(xr)));
    if (x_begin >= x_end) continue;
    if (cover) {
      RasterCover& c = cover[py];
      if (x_begin < c.min_x) c.min_x = int16_t(x_begin);
      if (x_end > c.max_x) c.max_x = int16_t(x_end);
    }
    const double dx = x_begin - p0.x, dy = y - p0.y;
    const float a = float(p0.inv_w + dx * dadx + dy * dady);
    const float b = float((p0.u_w + dx * dbdx + dy * dbdy) * s.scale_u);
    const float c = float((p0.v_w + dx * dcdx + dy * dcdy) * s.scale_v);
    const float db = float(dbdx * s.scale_u), dc = float(dcdx * s.scale_v);
    uint32_t* row = reinterpret_cast<uint32_t*>(target->rows[py]);
    if (s.texels && s.texture->width > 1 && s.texture->height > 1 &&
        g_avx2.load(std::memory_order_relaxed))
      raster_fill_span_avx2(row, x_begin, x_end, a, b, c, float(dadx), db, dc, s.texels,
                            s.texture->width, s.texture->height);
    else
      fill_span(row, x_begin, x_end, a, b, c, float(dadx), db, dc, s);
  }
}

// Clips, projects, culls and fills one triangle; 1 when it was filled.
int draw_triangle(Image* target, const Sampler& s, const ClipVertex& a, const ClipVertex& b,
                  const ClipVertex& c, int cull, RasterCover* cover) {
  ClipVertex poly[kMaxPolygon] = {a, b, c}, cut[kMaxPolygon];
  int n = clip_polygon(poly, 3, cut, [](const ClipVertex& p) { return p.z; });
  n = clip_polygon(cut, n, poly, [](const ClipVertex& p) { return p.w - p.z; });
  if (n < 3) return 0;
  ScreenVertex screen[kMaxPolygon];
  const double half_w = target->width * 0.5, half_h = target->height * 0.5;
  for (int i = 0; i < n; i++) {
    const ClipVertex& p = poly[i];
    if (!(p.w > 0)) return 0;
    const double inv = 1.0 / p.w;
    screen[i] = ScreenVertex{(p.x * inv + 1.0) * half_w, (1.0 - p.y * inv) * half_h, inv,
                             p.u * inv, p.v * inv};
  }
  // Twice the signed area with y pointing down: positive for a clockwise outline.
  double area = 0;
  for (int i = 0; i < n; i++) {
    const ScreenVertex& p = screen[i];
    const ScreenVertex& q = screen[(i + 1) % n];
    area += p.x * q.y - q.x * p.y;
  }
  if (area == 0 || !std::isfinite(area)) return 0;
  if (cull == RASTER_CULL_CW && area > 0) return 0;
  if (cull == RASTER_CULL_CCW && area < 0) return 0;
  for (int i = 1; i + 1 < n; i++) fill_triangle(target, screen[0], screen[i], screen[i + 1], s, cover);
  return 1;
}

bool usable(const Image* image) {
  return image && image->rows && image->width > 0 && image->height > 0;
}

}  // namespace

int raster_select_avx2(int on) {
  g_avx2.store(on && vec_has_avx2() ? 1 : 0);
  return g_avx2.load();
}

void raster_clear(Image* target, uint32_t colour) {
  if (!usable(target)) return;
  for (int y = 0; y < target->height; y++) {
    uint32_t* row = reinterpret_cast<uint32_t*>(target->rows[y]);
    std::fill(row, row + target->width, colour);
  }
}

void raster_cover_reset(RasterCover* cover, int rows) {
  for (int y = 0; y < rows; y++) cover[y] = RasterCover{32767, -32768};
}

int raster_within_far(const float matrix[16], const RasterVertex* vertices, int count) {
  for (int i = 0; i < count; i++) {
    const ClipVertex c = transform(matrix, vertices[i]);
    if (c.z > c.w) return 0;
  }
  return 1;
}

void raster_clear_uncovered(Image* target, const RasterCover* cover, uint32_t colour) {
  if (!usable(target) || !cover) return;
  for (int y = 0; y < target->height; y++) {
    uint32_t* row = reinterpret_cast<uint32_t*>(target->rows[y]);
    const int left = std::clamp(int(cover[y].min_x), 0, target->width);
    const int right = std::clamp(int(cover[y].max_x), left, target->width);
    if (cover[y].min_x >= cover[y].max_x) {
      std::fill(row, row + target->width, colour);
      continue;
    }
    std::fill(row, row + left, colour);
    std::fill(row + right, row + target->width, colour);
  }
}

int raster_strip(Image* target, const Image* texture, const float matrix[16],
                 const RasterVertex* vertices, int count, int cull, RasterCover* cover) {
  if (!usable(target) || !usable(texture) || !matrix || !vertices) return 0;
  // The vector path indexes the texels from the first row; rows elsewhere take the row table.
  const uint32_t* texels = reinterpret_cast<const uint32_t*>(texture->rows[0]);
  if (texture->width > 16384 || texture->height > 16384) texels = nullptr;
  for (int y = 1; texels && y < texture->height; y++)
    if (texture->rows[y] != texture->rows[0] + size_t(y) * size_t(texture->width) * 4)
      texels = nullptr;
  const Sampler s{texture, texels, 256.0 * texture->width, 256.0 * texture->height,
                  256.0f * float(texture->width - 1), 256.0f * float(texture->height - 1)};
  int drawn = 0;
  for (int k = 0; k + 2 < count; k++) {
    const int first = (k & 1) ? k + 1 : k, second = (k & 1) ? k : k + 1;
    drawn += draw_triangle(target, s, transform(matrix, vertices[first]),
                           transform(matrix, vertices[second]), transform(matrix, vertices[k + 2]),
                           cull, cover);
  }
  return drawn;
}
