// The vector row kernel shared by the SSE2 and AVX2 builds. Each including file defines a
// vector type V (SSE2: 4 pixels, AVX2: 8 pixels) and then includes this file; everything
// here has internal linkage so that the two instruction sets never mix.
//
// Every blend is done on 16-bit lanes with one weight per channel in 0..256: 256 stands for
// the full form (a plain copy, a plain sum...), 0 for an unchanged pixel, so the pair rules
// only set lanes to 256 or 0. Pairs start at the row's first pixel and chunks are loaded
// from there, so a pair never straddles two chunks.
#pragma once
#include <cstdint>
#include <cstring>

#include "graphics/image.h"
#include "graphics/span.h"

namespace {

template <class V>
struct Consts {
  typename V::R c256 = V::set16(256);
  typename V::R c255 = V::set16(255);
  typename V::R low_byte = V::set16(0xFF);
  typename V::R overlay_threshold = V::set64_16(0, 127, 127, 127);
  typename V::R alpha_lanes = V::set64_16(-1, 0, 0, 0);
  typename V::R bgr_bits = V::set32(0x00FFFFFF);
  typename V::R ones = V::set32(0xFFFFFFFFu);
};

template <class V>
inline typename V::R mul8(typename V::R a, typename V::R b) {
  return V::srli16(V::mullo16(a, b), 8);
}

template <class V>
inline typename V::R lerp16(const Consts<V>& k, typename V::R x, typename V::R y,
                            typename V::R w) {
  return V::srli16(V::add16(V::mullo16(x, V::sub16(k.c256, w)), V::mullo16(y, w)), 8);
}

template <class V, int MODE>
inline typename V::R combine16(const Consts<V>& k, typename V::R x, typename V::R s,
                               typename V::R w) {
  using R = typename V::R;
  if constexpr (MODE == SPAN_ADD) {
    return V::add16(x, mul8<V>(s, w));
  } else if constexpr (MODE == SPAN_SUB) {
    return V::sub16(x, mul8<V>(s, w));
  } else if constexpr (MODE == SPAN_MUL) {
    return lerp16<V>(k, x, mul8<V>(s, x), w);
  } else if constexpr (MODE == SPAN_OVERLAY) {
    const R light = V::cmpgt16(x, k.overlay_threshold);
    const R screen = V::and_(
        V::sub16(k.c255, V::srli16(V::mullo16(V::sub16(k.c255, s), V::sub16(k.c255, x)), 7)),
        k.low_byte);
    const R multiply = V::and_(V::srli16(V::mullo16(s, x), 7), k.low_byte);
    return lerp16<V>(k, x, V::select(light, screen, multiply), w);
  } else {
    return lerp16<V>(k, x, s, w);
  }
}

// lerp(x, s, w) on all four bytes without widening: w per 16-bit lane in 0..256 (the same in
// both lanes of a pixel). Even and odd bytes each take bits 8..15 of (s - x) * w, added to x
// mod 256.
template <class V>
inline typename V::R lerp_bytes(const Consts<V>& k, typename V::R x, typename V::R s,
                                typename V::R w) {
  using R = typename V::R;
  const R even = V::srli16(V::mullo16(V::sub16(V::and_(s, k.low_byte), V::and_(x, k.low_byte)), w), 8);
  const R odd = V::andnot(k.low_byte, V::mullo16(V::sub16(V::srli16(s, 8), V::srli16(x, 8)), w));
  return V::add8(x, V::or_(even, odd));
}

// M(s, w) on all four bytes, with w << 8 per 16-bit lane (w <= 255): the high half of an even
// byte times w << 8 is its M, which fills the lane; that of an odd byte (in place) times
// w << 8 is s x w, whose bits 8..15, its M, lie in the odd byte.
template <class V>
inline typename V::R scale_bytes(const Consts<V>& k, typename V::R s, typename V::R w8) {
  using R = typename V::R;
  const R even = V::mulhi_u16(V::and_(s, k.low_byte), w8);
  const R odd = V::mulhi_u16(V::andnot(k.low_byte, s), w8);
  return V::odd_bytes_over(even, odd);
}

// Rows without mask or transition where each pixel takes its own weight (normal, add, sub;
// filtered rows when translucent). Returns false when an opaque chunk mixes alpha 255 with
// other alphas, so that the pair rule decides.
template <class V, int MODE, int VARIANT, bool ALPHA>
inline bool simple_chunk(const Consts<V>& k, const uint32_t* src, uint32_t* dst,
                         typename V::R o16, typename V::R o8) {
  using R = typename V::R;
  constexpr int kMode = MODE == SPAN_SMOOTH ? SPAN_NORMAL : MODE;
  const R s = V::load(src);
  bool full = VARIANT == SPAN_OPAQUE && !ALPHA;
  if constexpr (ALPHA) {
    // Texel alpha 0 everywhere: every weight is 0.
    if (V::alpha_all_zero(s)) return true;
    if constexpr (VARIANT == SPAN_OPAQUE) {
      const uint32_t opaque = V::movemask8(V::cmpeq8(s, k.ones)) & V::kAlphaBits;
      if (opaque == V::kAlphaBits) {
        full = true;
      } else if (opaque != 0) {
        return false;
      }
    }
  }
  if (full && kMode == SPAN_NORMAL) {
    V::store(dst, s);
    return true;
  }
  const R x = V::load(dst);
  if constexpr (kMode == SPAN_NORMAL) {
    R w;
    if constexpr (VARIANT == SPAN_OPAQUE) w = V::alpha16(s);
    else if constexpr (ALPHA) w = V::mulhi_u16(V::alpha16(s), o8);
    else w = o16;
    V::store(dst, lerp_bytes<V>(k, x, s, w));
  } else {
    R add = s;
    if (!full) {
      R w8;
      if constexpr (VARIANT == SPAN_OPAQUE) w8 = V::alpha16_hi(s);
      else if constexpr (ALPHA) w8 = V::andnot(k.low_byte, V::mullo16(V::alpha16(s), o16));
      else w8 = o8;
      add = scale_bytes<V>(k, s, w8);
    }
    V::store(dst, kMode == SPAN_ADD ? V::adds_u8(x, add) : V::subs_u8(x, add));
  }
  return true;
}

// The steps that opaque add and subtract by texel alpha test together.
constexpr int kWeightedGroup = 4;

// Opaque add or subtract by texel alpha of a group of steps at src and dst, all tested at
// once: with no alpha 255 among them no pair rule applies, and each pixel is weighted by its
// own alpha (all alpha 0: nothing changes). Returns false when some alpha is 255, so that
// each step is decided on its own.
template <class V, int MODE>
inline bool weighted_group(const Consts<V>& k, const uint32_t* src, uint32_t* dst) {
  using R = typename V::R;
  constexpr int G = kWeightedGroup;
  R s[G];
  for (int j = 0; j < G; ++j) s[j] = V::load(src + j * V::N);
  R top = s[0];
  for (int j = 1; j < G; ++j) top = V::max_u8(top, s[j]);
  if (V::movemask8(V::cmpeq8(top, k.ones)) & V::kAlphaBits) return false;
  if (V::alpha_all_zero(top)) return true;
  for (int j = 0; j < G; ++j) {
    const R add = scale_bytes<V>(k, s[j], V::alpha16_hi(s[j]));
    const R x = V::load(dst + j * V::N);
    V::store(dst + j * V::N, MODE == SPAN_ADD ? V::adds_u8(x, add) : V::subs_u8(x, add));
  }
  return true;
}

// Groups of steps from pixel i on by weighted_group while it draws them; returns the index of
// the first group it did not draw (none left when fewer than a group's pixels remain). A loop
// without calls, so that it keeps its constants in registers.
template <class V, int MODE>
__attribute__((noinline)) int weighted_steps(const uint32_t* src, uint32_t* dst, int i, int n) {
  const Consts<V> k;
  for (; i + kWeightedGroup * V::N <= n; i += kWeightedGroup * V::N)
    if (!weighted_group<V, MODE>(k, src + i, dst + i)) break;
  return i;
}

// Per-pixel masks (32-bit lanes) of pairs where both pixels pass, the lone pixel excluded.
template <class V>
inline typename V::R both(typename V::R p, typename V::R lone) {
  return V::andnot(lone, V::and_(p, V::swap_pairs(p)));
}

struct Chunk {
  const uint32_t* x;
  const uint32_t* s;
  const uint32_t* p00;   // unfiltered texels (the filtering masked routine)
  const uint32_t* mask;
  const uint32_t* weight;  // masked: M(o, t) per pixel, in both 16-bit halves
  uint32_t* out;
};

template <class V, int MODE, int VARIANT, bool ALPHA, bool MASK>
inline void blend_chunk(const Consts<V>& k, const Chunk& c, typename V::R lone, int opacity) {
  using R = typename V::R;
  constexpr bool kFiltered = MODE == SPAN_SMOOTH;
  constexpr int kMode = kFiltered ? SPAN_NORMAL : MODE;
  constexpr bool kPairs = kMode != SPAN_OVERLAY && VARIANT != SPAN_MASKED;
  constexpr bool kRaise = kFiltered && VARIANT == SPAN_OPAQUE && ALPHA && !MASK;
  R x = V::load(c.x);
  R s = V::load(c.s);
  R m = V::zero();
  if constexpr (MASK) m = V::load(c.mask);
  R full = V::zero(), zero = V::zero();
  if constexpr (kRaise) {
    const R fa = V::srli32(s, 24);
    zero = both<V>(V::cmpeq32(fa, V::zero()), lone);
    full = both<V>(V::cmpgt32(fa, V::set32(250)), lone);
    s = V::select(lone, s, V::adds_u8(s, V::set32(0x04000000)));
  } else if constexpr (kPairs) {
    if constexpr (MASK) {
      const R mb = V::and_(m, k.bgr_bits);
      zero = both<V>(V::cmpeq32(mb, V::zero()), lone);
      if constexpr (VARIANT == SPAN_OPAQUE && !ALPHA) full = both<V>(V::cmpeq32(mb, k.bgr_bits), lone);
    } else if constexpr (VARIANT == SPAN_OPAQUE && ALPHA) {
      full = both<V>(V::cmpeq32(V::or_(s, k.bgr_bits), k.ones), lone);
    }
  } else if constexpr (kMode == SPAN_OVERLAY && MASK && VARIANT != SPAN_MASKED) {
    zero = V::cmpeq32(V::and_(m, k.bgr_bits), V::zero());
  }
  const R aw = (VARIANT == SPAN_MASKED && kFiltered) ? V::load(c.p00) : s;
  R halves[2];
  for (int h = 0; h < 2; ++h) {
    const R x16 = h ? V::hi16(x) : V::lo16(x);
    const R s16 = h ? V::hi16(s) : V::lo16(s);
    const R a16 = V::bcast_alpha(h ? V::hi16(aw) : V::lo16(aw));
    const R m16 = h ? V::hi16(m) : V::lo16(m);
    const R o16 = V::set16(int16_t(opacity));
    R w;
    if constexpr (VARIANT == SPAN_OPAQUE) {
      if constexpr (!MASK) {
        w = ALPHA ? a16 : k.c256;
      } else {
        w = ALPHA ? mul8<V>(a16, m16) : m16;
        if constexpr (kMode == SPAN_OVERLAY) {
          w = V::select(k.alpha_lanes, ALPHA ? mul8<V>(a16, a16) : V::zero(), w);
        }
      }
    } else if constexpr (VARIANT == SPAN_TRANSLUCENT) {
      if constexpr (!MASK) {
        w = ALPHA ? mul8<V>(a16, o16) : o16;
      } else if constexpr (kMode == SPAN_OVERLAY) {
        const R ao = mul8<V>(a16, o16);
        w = ALPHA ? mul8<V>(ao, m16) : mul8<V>(m16, o16);
        w = V::select(k.alpha_lanes, ALPHA ? mul8<V>(ao, a16) : V::zero(), w);
      } else {
        w = ALPHA ? mul8<V>(mul8<V>(a16, m16), o16) : mul8<V>(m16, o16);
      }
    } else {
      const R wt = V::load(c.weight);
      const R t16 = h ? V::dup_hi32(wt) : V::dup_lo32(wt);
      const R inner = MASK ? mul8<V>(V::bcast_b(m16), t16) : t16;
      w = mul8<V>(ALPHA ? a16 : k.c255, inner);
    }
    if constexpr (kPairs || kRaise) {
      const R f16 = h ? V::dup_hi32(full) : V::dup_lo32(full);
      w = V::select(f16, k.c256, w);
    }
    if constexpr (kPairs || kRaise || (kMode == SPAN_OVERLAY && MASK && VARIANT != SPAN_MASKED)) {
      const R z16 = h ? V::dup_hi32(zero) : V::dup_lo32(zero);
      w = V::andnot(z16, w);
    }
    halves[h] = combine16<V, kMode>(k, x16, s16, w);
  }
  V::store(c.out, V::pack(halves[0], halves[1]));
}

// A group of steps of an opaque add or subtract by texel alpha, each on its own, the pair
// rule deciding where its alphas mix 255 with others. Out of line, so that the loop of the
// usual case keeps its constants in registers.
template <class V, int MODE>
__attribute__((noinline)) void opaque_steps_with_full_alpha(const uint32_t* src, uint32_t* dst) {
  const Consts<V> k;
  const typename V::R o16 = V::set16(255), o8 = V::set16(int16_t(255 << 8));
  for (int j = 0; j < kWeightedGroup * V::N; j += V::N) {
    if (simple_chunk<V, MODE, SPAN_OPAQUE, true>(k, src + j, dst + j, o16, o8)) continue;
    Chunk c{};
    c.x = c.out = dst + j;
    c.s = src + j;
    blend_chunk<V, MODE, SPAN_OPAQUE, true, false>(k, c, V::zero(), 255);
  }
}

template <class V, int MODE, int VARIANT, bool ALPHA, bool MASK>
void blend_row(const SpanRow& row, const uint32_t* src, const uint32_t* p00) {
  using R = typename V::R;
  constexpr int N = V::N;
  const Consts<V> k;
  const int n = row.count;
  uint32_t* dst = row.dst;
  alignas(32) uint32_t weight[N];
  Chunk c;
  c.p00 = p00;
  c.weight = weight;
  constexpr int kMode = MODE == SPAN_SMOOTH ? SPAN_NORMAL : MODE;
  constexpr bool kSimple = !MASK && VARIANT != SPAN_MASKED &&
                           (kMode == SPAN_ADD || kMode == SPAN_SUB || kMode == SPAN_NORMAL) &&
                           (MODE != SPAN_SMOOTH || VARIANT == SPAN_TRANSLUCENT);
  const R o16 = V::set16(int16_t(row.opacity));
  const R o8 = V::set16(int16_t(row.opacity << 8));
  int i = 0;
  // Opaque add and subtract by texel alpha take a group of steps at a time while the row's
  // texels and target do not overlap (where they do, a group read before its first step is
  // written could give other bytes); a group with some alpha 255 goes step by step.
  if constexpr (kSimple && VARIANT == SPAN_OPAQUE && ALPHA && kMode != SPAN_NORMAL) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst), t = reinterpret_cast<uintptr_t>(src);
    if (d + size_t(n) * 4 <= t || t + size_t(n) * 4 <= d) {
      for (;;) {
        i = weighted_steps<V, kMode>(src, dst, i, n);
        if (i + kWeightedGroup * N > n) break;
        opaque_steps_with_full_alpha<V, MODE>(src + i, dst + i);
        i += kWeightedGroup * N;
      }
    }
  }
  for (; i + N <= n; i += N) {
    if constexpr (kSimple) {
      if (simple_chunk<V, MODE, VARIANT, ALPHA>(k, src + i, dst + i, o16, o8)) continue;
    } else if constexpr (ALPHA && !MASK && VARIANT != SPAN_MASKED) {
      const R s = V::load(src + i);
      // Texel alpha 0 everywhere: every weight is 0.
      if (V::all_zero(V::srli32(s, 24))) continue;
    }
    if constexpr (VARIANT == SPAN_MASKED) {
      for (int j = 0; j < N; ++j) weight[j] = uint32_t(row.weight[row.rule[i + j]]) * 0x10001u;
    }
    c.x = dst + i;
    c.s = src + i;
    c.p00 = p00 ? p00 + i : nullptr;
    c.mask = MASK ? row.mask + i : nullptr;
    c.out = dst + i;
    blend_chunk<V, MODE, VARIANT, ALPHA, MASK>(k, c, V::zero(), row.opacity);
  }
  const int rest = n - i;
  if (rest == 0) return;
  alignas(32) uint32_t tx[N] = {}, ts[N] = {}, tp[N] = {}, tm[N] = {}, lone[N] = {};
  std::memcpy(tx, dst + i, rest * 4);
  std::memcpy(ts, src + i, rest * 4);
  if (p00) std::memcpy(tp, p00 + i, rest * 4);
  if constexpr (MASK) std::memcpy(tm, row.mask + i, rest * 4);
  if constexpr (VARIANT == SPAN_MASKED) {
    for (int j = 0; j < N; ++j) weight[j] = j < rest ? uint32_t(row.weight[row.rule[i + j]]) * 0x10001u : 0;
  }
  // The last pixel of an odd row is alone: no pair rule applies to it.
  if (n % 2 == 1) lone[rest - 1] = 0xFFFFFFFFu;
  c.x = tx;
  c.s = ts;
  c.p00 = tp;
  c.mask = tm;
  c.out = tx;
  blend_chunk<V, MODE, VARIANT, ALPHA, MASK>(k, c, V::load(lone), row.opacity);
  std::memcpy(dst + i, tx, rest * 4);
}

// Bilinear sampling of `count` texels into out (and the unfiltered texels into p00). Each
// pixel reads its two neighbour pairs (p00 p01 and p10 p11) as 8-byte loads straight into
// registers; the filter works on even and odd bytes in 16-bit lanes, each M with its own floor.
template <class V>
void fetch_bilinear(const SpanRow& row, uint32_t* out, uint32_t* p00) {
  using R = typename V::R;
  constexpr int N = V::N;
  const Consts<V> k;
  uint8_t* const* rows = row.image->rows;
  const int n = row.count;
  uint32_t u = row.u, v = row.v;
  const uint32_t du = uint32_t(row.du), dv = uint32_t(row.dv);
  R uu = V::ramp(u, du), vv = V::ramp(v, dv);
  const R step_u = V::set32(du * uint32_t(N)), step_v = V::set32(dv * uint32_t(N));
  const R frac = V::set32(0xFF00), flip = V::set32(0xFF00FF00u);
  for (int i = 0; i < n; i += N) {
    uint64_t top[N], bottom[N];
    const int live = n - i < N ? n - i : N;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      // Past the row's end the lanes repeat the row's first texels: nothing outside is read.
      const uint32_t uj = j < live ? u : row.u, vj = j < live ? v : row.v;
      const uint8_t* t = rows[vj >> 16] + size_t(uj >> 16) * 4;
      const uint8_t* b = rows[(vj >> 16) + 1] + size_t(uj >> 16) * 4;
      std::memcpy(&top[j], t, 8);
      std::memcpy(&bottom[j], b, 8);
      u += du;
      v += dv;
    }
    R q00, q01, q10, q11;
    V::deinterleave(top, q00, q01);
    V::deinterleave(bottom, q10, q11);
    R fx = V::and_(uu, frac), fy = V::and_(vv, frac);
    fx = V::or_(fx, V::slli32(fx, 16));
    fy = V::or_(fy, V::slli32(fy, 16));
    const R ifx = V::xor_(fx, flip), ify = V::xor_(fy, flip);
    uu = V::add32(uu, step_u);
    vv = V::add32(vv, step_v);
    R s[2];
    for (int h = 0; h < 2; ++h) {
      auto part = [&](R p) { return h ? V::srli16(p, 8) : V::and_(p, k.low_byte); };
      const R upper = V::add16(V::mulhi_u16(part(q00), ifx), V::mulhi_u16(part(q01), fx));
      const R lower = V::add16(V::mulhi_u16(part(q10), ifx), V::mulhi_u16(part(q11), fx));
      s[h] = V::add16(V::mulhi_u16(upper, ify), V::mulhi_u16(lower, fy));
    }
    // Each sum of two floored products of weights summing to 255 stays below 255.
    const R texels = V::or_(s[0], V::slli16(s[1], 8));
    if (live == N) {
      V::store(out + i, texels);
      if (p00) V::store(p00 + i, q00);
    } else {
      alignas(32) uint32_t tmp[N];
      V::store(tmp, texels);
      std::memcpy(out + i, tmp, size_t(live) * 4);
      if (p00) {
        V::store(tmp, q00);
        std::memcpy(p00 + i, tmp, size_t(live) * 4);
      }
    }
  }
}

// Texels of a nearest-sampled row: straight from the image row when it walks it one texel per
// pixel, otherwise gathered into buf.
template <class V>
inline const uint32_t* fetch_nearest(const SpanRow& row, uint32_t* buf) {
  const int n = row.count;
  if (row.dv == 0) {
    const uint32_t* line = reinterpret_cast<const uint32_t*>(row.image->rows[row.v >> 16]);
    if (row.du == 0x10000) return line + (row.u >> 16);
    V::gather_row(line, row.u, row.du, n, row.image->width, buf);
    return buf;
  }
  uint8_t* const* rows = row.image->rows;
  uint32_t u = row.u, v = row.v;
  for (int i = 0; i < n; ++i) {
    buf[i] = reinterpret_cast<const uint32_t*>(rows[v >> 16])[u >> 16];
    u += uint32_t(row.du);
    v += uint32_t(row.dv);
  }
  return buf;
}

// The whole row of one combination: fetch, then blend (or copy where the result is the
// texel itself). MODE is SPAN_SMOOTH only for rows that filter.
template <class V, int MODE, int VARIANT, bool ALPHA, bool MASK>
__attribute__((noinline)) void row_kernel_buffered(const SpanRow& row) {
  constexpr bool kCopy = VARIANT == SPAN_OPAQUE && !ALPHA && !MASK &&
                         (MODE == SPAN_NORMAL || MODE == SPAN_SMOOTH);
  constexpr bool kUnfiltered = MODE == SPAN_SMOOTH && VARIANT == SPAN_MASKED;
  alignas(32) uint32_t texels[1024 + 8];
  alignas(32) uint32_t unfiltered[kUnfiltered ? 1024 + 8 : 1];
  const uint32_t* src = texels;
  if constexpr (MODE == SPAN_SMOOTH) {
    fetch_bilinear<V>(row, texels, kUnfiltered ? unfiltered : nullptr);
  } else {
    src = fetch_nearest<V>(row, texels);
  }
  if constexpr (kCopy) {
    V::copy(row.dst, src, row.count);
  } else {
    blend_row<V, MODE, VARIANT, ALPHA, MASK>(row, src, kUnfiltered ? unfiltered : nullptr);
  }
}

// Copies along one image row go straight to the target (no texel buffer and its frame):
// unscaled ones as they are, scaled ones gathered, unless the target is that image's own
// pixel block. Every other row goes through the buffer.
template <class V, int MODE, int VARIANT, bool ALPHA, bool MASK>
void row_kernel(const SpanRow& row) {
  constexpr bool kCopy = VARIANT == SPAN_OPAQUE && !ALPHA && !MASK && MODE == SPAN_NORMAL;
  if constexpr (kCopy) {
    const Image* image = row.image;
    if (row.dv == 0) {
      const uint32_t* line = reinterpret_cast<const uint32_t*>(image->rows[row.v >> 16]);
      if (row.du == 0x10000) {
        V::copy(row.dst, line + (row.u >> 16), row.count);
        return;
      }
      const uint8_t* block = image->pixels;
      const uint8_t* block_end = block + (size_t(image->height) + 2) * size_t(image->width) * 4;
      const uint8_t* dst = reinterpret_cast<const uint8_t*>(row.dst);
      if (dst >= block_end || dst + size_t(row.count) * 4 <= block) {
        V::gather_row(line, row.u, row.du, row.count, image->width, row.dst);
        return;
      }
    }
  }
  row_kernel_buffered<V, MODE, VARIANT, ALPHA, MASK>(row);
}

template <class V>
void copy_rows(const SpanCopy* rows, int count, int64_t width) {
  for (int i = 0; i < count; ++i) {
    const SpanCopy& r = rows[i];
    if (r.du == 0x10000) {
      V::copy(r.dst, r.line + (r.u >> 16), r.count);
    } else {
      V::gather_row(r.line, r.u, r.du, r.count, width, r.dst);
    }
  }
}

template <class V, int MODE, int VARIANT>
SpanRowKernel pick_flags(bool alpha, bool mask) {
  if (alpha) return mask ? row_kernel<V, MODE, VARIANT, true, true> : row_kernel<V, MODE, VARIANT, true, false>;
  return mask ? row_kernel<V, MODE, VARIANT, false, true> : row_kernel<V, MODE, VARIANT, false, false>;
}

template <class V, int MODE>
SpanRowKernel pick_variant(int variant, bool alpha, bool mask) {
  switch (variant) {
    case SPAN_OPAQUE: return pick_flags<V, MODE, SPAN_OPAQUE>(alpha, mask);
    case SPAN_TRANSLUCENT: return pick_flags<V, MODE, SPAN_TRANSLUCENT>(alpha, mask);
    default: return pick_flags<V, MODE, SPAN_MASKED>(alpha, mask);
  }
}

template <class V>
SpanRowKernel pick_kernel(int mode, int variant, int alpha, int mask) {
  switch (mode) {
    case SPAN_ADD: return pick_variant<V, SPAN_ADD>(variant, alpha != 0, mask != 0);
    case SPAN_SUB: return pick_variant<V, SPAN_SUB>(variant, alpha != 0, mask != 0);
    case SPAN_MUL: return pick_variant<V, SPAN_MUL>(variant, alpha != 0, mask != 0);
    case SPAN_OVERLAY: return pick_variant<V, SPAN_OVERLAY>(variant, alpha != 0, mask != 0);
    case SPAN_SMOOTH: return pick_variant<V, SPAN_SMOOTH>(variant, alpha != 0, mask != 0);
    default: return pick_variant<V, SPAN_NORMAL>(variant, alpha != 0, mask != 0);
  }
}

template <class V>
void span_row_vector(const SpanRow& row) {
  pick_kernel<V>(row.mode, row.variant, row.alpha, row.mask != nullptr)(row);
}

}  // namespace
