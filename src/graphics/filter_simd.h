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
// the other bytes 0. Each product is the high half of channel x (weight << 8).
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
    // Chunks wholly outside the circle (the corners) are the frame pixels under them.
    if (V::all_set(t.outside + base + i)) {
      V::store(row.dst + i, V::load(line + i));
      continue;
    }
    R q1, q, p1, p;
    V::samples(frame, t.dx + base + i, t.dy + base + i, row.x + i, row.y, q1, q, p1, p);
    const R w0 = V::weights(t.w0 + base + i), w1 = V::weights(t.w1 + base + i);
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
