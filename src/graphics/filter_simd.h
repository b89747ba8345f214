// The vector rows of the colour filters and of Lens, shared by the SSE2 and AVX2 builds. Each
// including file defines a vector type V (N pixels) and then includes this file; everything
// here has internal linkage so that the two instruction sets never mix.
//
// Every floor((a x w) / 256) of the scalar rows is one 16-bit multiply: the high half of
// a x (w << 8), which is the same for a and w below 256.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graphics/display.h"
#include "graphics/filter.h"

namespace {

// The grey of each pixel (77 on B, 151 on G, 28 on R, each product floored) in its low byte,
// the other bytes 0.
template <class V>
inline typename V::R grey(typename V::R p) {
  using R = typename V::R;
  const R br = V::mulhi_u16(V::and_(p, V::set32(0x00FF00FFu)), V::set32(77u << 8 | 28u << 24));
  const R ga = V::mulhi_u16(V::srli16(p, 8), V::set32(151u << 8));  // the alpha times 0
  // B + G in the low 16-bit half, R in the high one; the pair sum is at most 253.
  return V::madd16(V::add16(br, ga), V::set32(0x00010001u));
}

template <class V, int COLOUR>
inline typename V::R convert(typename V::R p) {
  using R = typename V::R;
  if constexpr (COLOUR == FILTER_NEGAPOSI) {
    return V::or_(V::xor_(p, V::set32(0xFFFFFFFFu)), V::set32(0xFF000000u));
  } else {
    const R g = grey<V>(p);
    const R g3 = V::spread3(g);
    // Saturating adds: g + 30 below 226 else 255 is min(g + 30, 255), and the alpha goes to 255.
    if constexpr (COLOUR == FILTER_MONOCHROME) return V::or_(g3, V::set32(0xFF000000u));
    if constexpr (COLOUR == FILTER_SEPIA) return V::adds_u8(g3, V::set32(0xFF1E1E00u));
    return V::adds_u8(g3, V::set32(0xFF001450u));  // MorvikBlue: B + 80, G + 20
  }
}

template <class V, int COLOUR>
void colour_row(const uint32_t* src, uint32_t* dst, int n) {
  constexpr int N = V::N;
  int i = 0;
  for (; i + N <= n; i += N) V::store(dst + i, convert<V, COLOUR>(V::load(src + i)));
  if (i < n) {
    alignas(32) uint32_t tmp[N] = {};
    std::memcpy(tmp, src + i, size_t(n - i) * 4);
    V::store(tmp, convert<V, COLOUR>(V::load(tmp)));
    std::memcpy(dst + i, tmp, size_t(n - i) * 4);
  }
}

// The four pixels of N samples at line + delta[j] + j, where no clamp applies: (x - 1, y - 1),
// (x, y - 1), (x - 1, y), (x, y), each pair read as 8 bytes.
template <class V>
inline void samples_at(const uint32_t* line, const int32_t* delta, typename V::R& q1,
                       typename V::R& q, typename V::R& p1, typename V::R& p) {
  constexpr int N = V::N;
  uint64_t top[N], bottom[N];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    const uint32_t* s = line + j + delta[j];
    std::memcpy(&top[j], s - FRAME_WIDTH - 1, 8);
    std::memcpy(&bottom[j], s - 1, 8);
  }
  V::deinterleave(top, q1, q);
  V::deinterleave(bottom, p1, p);
}

// Each sample mixes its pixel p, the left neighbour p1 and the two above (q, q1): across by
// w0, then down by w1; every product is floored alone, as the scalar mix does. Sums of two
// floored products of weights summing to 255 stay below 255, so no lane saturates.
template <class V>
void lens_row(const LensRow& row) {
  using R = typename V::R;
  constexpr int N = V::N;
  const LensRecord* record = row.record;
  const LensTaps t = filter_lens_taps(record);
  const int16_t* run = t.runs + size_t(row.ly) * LENS_RUN_FIELDS;
  const uint32_t* frame = row.frame;
  const int ox = row.x - row.lx;  // the screen column of lens column 0
  const uint32_t* line = frame + int64_t(row.y) * FRAME_WIDTH;  // by screen column
  uint32_t* dst = row.dst - row.lx;                               // by lens column
  const int l0 = row.lx, l1 = row.lx + row.count;
  const int a = std::clamp<int>(run[LENS_RUN_START], l0, l1);
  const int b = std::clamp<int>(run[LENS_RUN_END], a, l1);
  // Outside the circle: the frame pixels under the lens.
  std::memcpy(dst + l0, line + ox + l0, size_t(a - l0) * 4);
  std::memcpy(dst + b, line + ox + b, size_t(l1 - b) * 4);
  // Whether every sample of the run lies within the columns and rows the clamps allow.
  const bool unclamped =
      ox + run[LENS_RUN_MIN_X] >= 1 && ox + run[LENS_RUN_MAX_X] < FRAME_WIDTH &&
      row.y + run[LENS_RUN_MIN_DY] >= 1 && row.y + run[LENS_RUN_MAX_DY] < FRAME_HEIGHT;
  const size_t base = size_t(row.ly) * size_t(record->width);
  const R low_bytes = V::set32(0x00FF00FFu), flip = V::set32(0xFF00FF00u);
  // The last step of a run of N or more pixels ends at b, going over pixels already done
  // with the same bytes; shorter runs go to the scalar row.
  for (int lx = a; lx < b && b - a >= N; lx += N) {
    if (lx + N > b) lx = b - N;
    R q1, q, p1, p;
    if (unclamped) {
      samples_at<V>(line + ox + lx, t.delta + base + lx, q1, q, p1, p);
    } else {
      V::samples(frame, t.dx + base + lx, t.dy + base + lx, ox + lx, row.y, q1, q, p1, p);
    }
    const R w0 = V::weights(t.w0 + base + lx), w1 = V::weights(t.w1 + base + lx);
    const R n0 = V::xor_(w0, flip), n1 = V::xor_(w1, flip);  // 255 - w
    R v[2];
    for (int h = 0; h < 2; ++h) {
      auto part = [&](R x) { return h ? V::srli16(x, 8) : V::and_(x, low_bytes); };
      const R upper = V::add16(V::mulhi_u16(part(p), n0), V::mulhi_u16(part(p1), w0));
      const R lower = V::add16(V::mulhi_u16(part(q), n0), V::mulhi_u16(part(q1), w0));
      v[h] = V::add16(V::mulhi_u16(upper, n1), V::mulhi_u16(lower, w1));
    }
    V::store(dst + lx, V::or_(v[0], V::slli16(v[1], 8)));
  }
  if (a < b && b - a < N) {
    LensRow rest = row;
    rest.dst = dst + a;
    rest.x = ox + a;
    rest.lx = a;
    rest.count = b - a;
    filter_lens_row_scalar(rest);
  }
}

template <class V>
constexpr FilterImpl make_impl(const char* name) {
  return FilterImpl{name,
                    {colour_row<V, FILTER_MONOCHROME>, colour_row<V, FILTER_SEPIA>,
                     colour_row<V, FILTER_MORVIKBLUE>, colour_row<V, FILTER_NEGAPOSI>},
                    lens_row<V>};
}

}  // namespace
