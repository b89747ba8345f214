// The vector rows of the colour filters and of Lens, shared by the SSE2 and AVX2 builds. Each
// including file defines a vector type V (N pixels) and then includes this file; everything
// here has internal linkage so that the two instruction sets never mix.
//
// Every floor((a x w) / 256) of the scalar rows is one 16-bit multiply: either the low half
// shifted down by 8, or the high half of a x (w << 8), which is the same for a, w below 256.
#pragma once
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
  // B and R in the two 16-bit halves, times 77 and 28; G alone, times 151.
  const R br = V::srli16(V::mullo16(V::and_(p, V::set32(0x00FF00FFu)), V::set32(77u | 28u << 16)), 8);
  const R g = V::srli16(V::mullo16(V::and_(V::srli32(p, 8), V::set32(0xFFu)), V::set32(151u)), 8);
  const R sum = V::add32(br, g);  // the sum is at most 253: no carry leaves the low byte
  return V::and_(V::add32(sum, V::srli32(sum, 16)), V::set32(0xFFu));
}

template <class V, int COLOUR>
inline typename V::R convert(typename V::R p) {
  using R = typename V::R;
  if constexpr (COLOUR == FILTER_NEGAPOSI) {
    return V::or_(V::xor_(p, V::set32(0xFFFFFFFFu)), V::set32(0xFF000000u));
  } else {
    const R g = grey<V>(p);
    const R g3 = V::or_(g, V::or_(V::slli32(g, 8), V::slli32(g, 16)));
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

// (w << 8) in both 16-bit halves of each 32-bit lane, for w below 256.
template <class V>
inline typename V::R weight_hi(typename V::R w) {
  return V::or_(V::slli32(w, 8), V::slli32(w, 24));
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
  const size_t base = size_t(row.ly) * size_t(record->width) + size_t(row.lx);
  const uint32_t* frame = row.frame;
  const uint32_t* line = frame + int64_t(row.y) * FRAME_WIDTH + row.x;
  const R low_bytes = V::set32(0x00FF00FFu), flip = V::set32(0xFF00FF00u);
  int i = 0;
  for (; i + N <= row.count; i += N) {
    alignas(32) int32_t index[N];
    V::sample_index(t.dx + base + i, t.dy + base + i, row.x + i, row.y, index);
    uint64_t top[N], bottom[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      // (x - 1, y - 1) and (x - 1, y): the clamps keep x, y at 1 or more.
      std::memcpy(&top[j], frame + index[j] - FRAME_WIDTH - 1, 8);
      std::memcpy(&bottom[j], frame + index[j] - 1, 8);
    }
    R q1, q, p1, p;
    V::deinterleave(top, q1, q);
    V::deinterleave(bottom, p1, p);
    const R w0 = weight_hi<V>(V::bytes32(t.w0 + base + i));
    const R w1 = weight_hi<V>(V::bytes32(t.w1 + base + i));
    const R n0 = V::xor_(w0, flip), n1 = V::xor_(w1, flip);  // 255 - w
    R v[2];
    for (int h = 0; h < 2; ++h) {
      auto part = [&](R x) { return h ? V::srli16(x, 8) : V::and_(x, low_bytes); };
      const R upper = V::add16(V::mulhi_u16(part(p), n0), V::mulhi_u16(part(p1), w0));
      const R lower = V::add16(V::mulhi_u16(part(q), n0), V::mulhi_u16(part(q1), w0));
      v[h] = V::add16(V::mulhi_u16(upper, n1), V::mulhi_u16(lower, w1));
    }
    const R mixed = V::or_(v[0], V::slli16(v[1], 8));
    // Pixels outside the circle take the frame pixel under them.
    const R outside = V::cmpgt32(V::bytes32(t.outside + base + i), V::zero());
    V::store(row.dst + i, V::select(outside, V::load(line + i), mixed));
  }
  if (i < row.count) {
    LensRow rest = row;
    rest.dst += i;
    rest.x += i;
    rest.lx += i;
    rest.count -= i;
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
