#include "graphics/span.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "span_fixture.h"

namespace {

// The arithmetic as the blend rules state it, written independently of the engine.
int floor256(int v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }
int M(int a, int b) { return a * b / 256; }
int lerp(int x, int y, int w) { return x + floor256((y - x) * w); }
int overlay(int s, int x, int threshold) {
  const int v = x > threshold ? 255 - (255 - s) * (255 - x) / 128 : s * x / 128;
  return ((v % 256) + 256) % 256;
}
int bilinear(int p00, int p01, int p10, int p11, int fx, int fy) {
  const int top = M(p00, 255 - fx) + M(p01, fx);
  const int bottom = M(p10, 255 - fx) + M(p11, fx);
  return std::min(255, M(top, 255 - fy) + M(bottom, fy));
}

std::vector<const SpanImpl*> impls() {
  std::vector<const SpanImpl*> all = {span_impl_scalar(), span_impl_sse2()};
  if (span_impl_avx2()) all.push_back(span_impl_avx2());
  if (span_impl_avx512()) all.push_back(span_impl_avx512());
  return all;
}

// One primitive driven through the row kernels over all 256^3 combinations of (z, p, q):
// z is the outer loop (a per-row value), p and q vary per pixel.
struct Sweep {
  const char* name;
  int mode, variant;
  bool alpha, mask;
  int channel;
  bool (*row_ok)(int z);
  int (*opacity)(int z);
  void (*build)(int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t* rule);
  int (*expect)(int z, int p, int q);
};

bool any_z(int) { return true; }
bool translucent_z(int z) { return z >= 1 && z <= 254; }
int opacity_255(int) { return 255; }
int opacity_z(int z) { return z; }

const Sweep kSweeps[] = {
    {"lerp", SPAN_NORMAL, SPAN_OPAQUE, false, true, 3, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(7, 7, 7, p), *x = bgra(9, 9, 9, q), *m = bgra(1, 1, 1, z);
     },
     [](int z, int p, int q) { return lerp(q, p, z); }},
    {"add", SPAN_ADD, SPAN_OPAQUE, false, true, 3, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(7, 7, 7, p), *x = bgra(9, 9, 9, q), *m = bgra(1, 1, 1, z);
     },
     [](int z, int p, int q) { return std::min(255, q + M(p, z)); }},
    {"sub", SPAN_SUB, SPAN_OPAQUE, false, true, 3, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(7, 7, 7, p), *x = bgra(9, 9, 9, q), *m = bgra(1, 1, 1, z);
     },
     [](int z, int p, int q) { return std::max(0, q - M(p, z)); }},
    {"mul", SPAN_MUL, SPAN_OPAQUE, false, true, 3, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(7, 7, 7, p), *x = bgra(9, 9, 9, q), *m = bgra(1, 1, 1, z);
     },
     [](int z, int p, int q) { return lerp(q, M(p, q), z); }},
    {"overlay colour", SPAN_OVERLAY, SPAN_OPAQUE, false, true, 0, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(p, 7, 7, 7), *x = bgra(q, 9, 9, 9), *m = bgra(z, 1, 1, 0);
     },
     [](int z, int p, int q) { return lerp(q, overlay(p, q, 127), z); }},
    {"overlay alpha", SPAN_OVERLAY, SPAN_MASKED, false, false, 3, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t* rule) {
       *s = bgra(7, 7, 7, p), *x = bgra(9, 9, 9, q), *rule = uint8_t(z);
     },
     [](int z, int p, int q) { return lerp(q, overlay(p, q, 0), M(255, M(255, z))); }},
    {"translucent weights", SPAN_NORMAL, SPAN_TRANSLUCENT, true, true, 0, translucent_z, opacity_z,
     [](int, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t*) {
       *s = bgra(0, 7, 7, p), *x = bgra(255, 9, 9, 9), *m = bgra(q, 1, 1, 1);
     },
     [](int z, int p, int q) { return lerp(255, 0, M(M(p, q), z)); }},
    // Rows without a mask, alpha images: the texel's alpha weighs each pixel; a pair (here
    // always two pixels of one alpha) of alpha 255 takes the full form.
    {"normal by texel alpha", SPAN_NORMAL, SPAN_OPAQUE, true, false, 0, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t*) {
       *s = bgra(z, 7, 7, p), *x = bgra(q, 9, 9, 9);
     },
     [](int z, int p, int q) { return p == 255 ? z : lerp(q, z, p); }},
    {"add by texel alpha", SPAN_ADD, SPAN_OPAQUE, true, false, 0, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t*) {
       *s = bgra(z, 7, 7, p), *x = bgra(q, 9, 9, 9);
     },
     [](int z, int p, int q) { return std::min(255, q + (p == 255 ? z : M(z, p))); }},
    {"sub by texel alpha", SPAN_SUB, SPAN_OPAQUE, true, false, 0, any_z, opacity_255,
     [](int z, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t*) {
       *s = bgra(z, 7, 7, p), *x = bgra(q, 9, 9, 9);
     },
     [](int z, int p, int q) { return std::max(0, q - (p == 255 ? z : M(z, p))); }},
    {"normal translucent by texel alpha", SPAN_NORMAL, SPAN_TRANSLUCENT, true, false, 0,
     translucent_z, opacity_z,
     [](int, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t*) {
       *s = bgra(255 - p, 7, 7, p), *x = bgra(q, 9, 9, 9);
     },
     [](int z, int p, int q) { return lerp(q, 255 - p, M(p, z)); }},
    {"add translucent by texel alpha", SPAN_ADD, SPAN_TRANSLUCENT, true, false, 0, translucent_z,
     opacity_z,
     [](int, int p, int q, uint32_t* s, uint32_t* x, uint32_t*, uint8_t*) {
       *s = bgra(255 - p, 7, 7, p), *x = bgra(q, 9, 9, 9);
     },
     [](int z, int p, int q) { return std::min(255, q + M(255 - p, M(p, z))); }},
    {"transition weights", SPAN_NORMAL, SPAN_MASKED, false, true, 0, any_z, opacity_z,
     [](int, int p, int q, uint32_t* s, uint32_t* x, uint32_t* m, uint8_t* rule) {
       *s = bgra(0, 7, 7, 7), *x = bgra(255, 9, 9, 9), *m = bgra(q, 1, 1, 1), *rule = uint8_t(p);
     },
     [](int z, int p, int q) { return lerp(255, 0, M(255, M(q, M(z, p)))); }},
};

class SpanSweep : public ::testing::TestWithParam<int> {};

TEST_P(SpanSweep, EveryImplementationMatchesTheRuleOverAllInputs) {
  TestImage image(1024, 1, false);
  const std::vector<const SpanImpl*> all = impls();
  std::vector<uint32_t> x(1024), m(1024), out(1024);
  std::vector<int> want(1024);
  std::vector<uint8_t> rule(1024);
  {
    const Sweep& sweep = kSweeps[GetParam()];
    image.image.format = sweep.alpha ? (3 | IMAGE_HAS_ALPHA) : 4;
    int failures = 0;
    for (int z = 0; z < 256 && failures < 5; ++z) {
      if (!sweep.row_ok(z)) continue;
      const int opacity = sweep.opacity(z);
      uint8_t weight[256];
      for (int t = 0; t < 256; ++t) weight[t] = uint8_t(M(opacity, t));
      for (int block = 0; block < 64 && failures < 5; ++block) {
        for (int c = 0; c < 1024; ++c) {
          const int k = block * 1024 + c;
          sweep.build(z, k >> 8, k & 255, &image.at(c, 0), &x[c], &m[c], &rule[c]);
          want[c] = sweep.expect(z, k >> 8, k & 255);
        }
        for (const SpanImpl* impl : all) {
          out = x;
          SpanRow row{};
          row.dst = out.data();
          row.count = 1024;
          row.du = 0x10000;
          row.image = &image.image;
          row.mask = sweep.mask ? m.data() : nullptr;
          row.rule = rule.data();
          row.weight = weight;
          row.opacity = opacity;
          row.mode = sweep.mode;
          row.variant = sweep.variant;
          row.alpha = sweep.alpha;
          impl->row(row);
          for (int c = 0; c < 1024 && failures < 5; ++c) {
            const int got = byte_of(out[c], sweep.channel);
            if (got != want[c]) {
              ++failures;
              const int k = block * 1024 + c;
              ADD_FAILURE() << sweep.name << " " << impl->name << " z=" << z << " p=" << (k >> 8)
                            << " q=" << (k & 255) << ": " << got << " != " << want[c];
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPrimitives, SpanSweep,
                         ::testing::Range(0, int(sizeof kSweeps / sizeof kSweeps[0])),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = kSweeps[info.param].name;
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

// Filtered texels written as they are (smooth, opaque, no mask), of an image with the
// alpha flag or without it.
void run_filter(const SpanImpl* impl, TestImage& image, uint32_t u, uint32_t v, int32_t du,
                int32_t dv, int count, uint32_t* out, int alpha = 0) {
  SpanRow row{};
  row.dst = out;
  row.count = count;
  row.u = u;
  row.v = v;
  row.du = du;
  row.dv = dv;
  row.image = &image.image;
  row.opacity = 255;
  row.mode = SPAN_SMOOTH;
  row.variant = SPAN_OPAQUE;
  row.alpha = alpha;
  impl->row(row);
}

uint32_t filter_expected(TestImage& image, uint32_t u, uint32_t v) {
  const int c = int(u >> 16), r = int(v >> 16);
  const int fx = (u >> 8) & 255, fy = (v >> 8) & 255;
  uint32_t out = 0;
  for (int k = 0; k < 4; ++k) {
    const int s = bilinear(byte_of(image.at(c, r), k), byte_of(image.at(c + 1, r), k),
                           byte_of(image.at(c, r + 1), k), byte_of(image.at(c + 1, r + 1), k), fx, fy);
    out |= uint32_t(s) << (8 * k);
  }
  return out;
}

TEST(SpanPrimitives, BilinearFilterOverRandomSamplesAndEveryFraction) {
  std::mt19937 rng(7);
  TestImage image(1100, 600, false);
  for (int y = 0; y < 602; ++y)
    for (int x = 0; x < 1100; ++x) image.at(x, y) = rng();
  std::vector<uint32_t> out(1024);
  for (const SpanImpl* impl : impls()) {
    if (impl == span_impl_scalar()) continue;  // pinned by the fixed patterns below
    int failures = 0;
    for (int r = 0; r < 10000 && failures < 5; ++r) {
      const uint32_t u = rng() % (40u << 16), v = (20u << 16) + rng() % (540u << 16);
      const int32_t du = 0x4000 + int32_t(rng() % 0xC000), dv = int32_t(rng() % 0x800) - 0x400;
      run_filter(impl, image, u, v, du, dv, 1024, out.data());
      uint32_t uu = u, vv = v;
      for (int i = 0; i < 1024 && failures < 5; ++i, uu += du, vv += dv) {
        const uint32_t want = filter_expected(image, uu, vv);
        if (out[i] != want) {
          ++failures;
          ADD_FAILURE() << impl->name << " u=" << uu << " v=" << vv << std::hex << " " << out[i]
                        << " != " << want;
        }
      }
    }
  }
  // Every (fx, fy) over fixed corner patterns: 255 255 / 0 0 gives 125 at the centre (one floor
  // per product; a shared floor would give 126), and a uniform 255 never gives 255.
  const uint32_t patterns[][4] = {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
                                  {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                                  {0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
                                  {0x01020304, 0xF0E0D0C0, 0x80808080, 0x7F7F7F7F}};
  for (const auto& p : patterns) {
    TestImage tiny(2, 2, false);
    tiny.at(0, 0) = p[0], tiny.at(1, 0) = p[1], tiny.at(0, 1) = p[2], tiny.at(1, 1) = p[3];
    for (const SpanImpl* impl : impls()) {
      for (int fy = 0; fy < 256; ++fy) {
        run_filter(impl, tiny, 0, uint32_t(fy) << 8, 0x100, 0, 256, out.data());
        for (int fx = 0; fx < 256; ++fx) {
          ASSERT_EQ(out[fx], filter_expected(tiny, uint32_t(fx) << 8, uint32_t(fy) << 8))
              << impl->name << " fx=" << fx << " fy=" << fy;
          if (p[0] == 0xFFFFFFFF && p[3] == 0xFFFFFFFF) {
            EXPECT_GE(byte_of(out[fx], 0), 251);
            EXPECT_LE(byte_of(out[fx], 0), 253);
          }
        }
      }
    }
    if (p[0] == 0xFFFFFFFF && p[2] == 0) {
      run_filter(span_impl_scalar(), tiny, 128 << 8, 128 << 8, 0x100, 0, 1, out.data());
      EXPECT_EQ(byte_of(out[0], 0), 125);
    }
  }
}

// Drawing through the whole routine: a sprite over the given image at (x, y) into a target
// whose pixels are all `under`, with every implementation; returns the targets.
struct Draw {
  int mode = SPAN_NORMAL, variant = SPAN_OPAQUE, opacity = 255;
  uint32_t under = 0;
  const uint32_t* mask_value = nullptr;
  int threshold = -1;  // masked: every rule byte 0, threshold[0] = this
};

std::vector<TestTarget> draw_all(TestImage& image, SpritePtr& sprite, const Draw& d) {
  std::vector<TestTarget> results;
  TestTarget mask;
  if (d.mask_value) std::fill(mask.pixels.begin(), mask.pixels.end(), *d.mask_value);
  std::vector<uint8_t> rules(1024 * 576, 0);
  uint8_t thresholds[256] = {};
  thresholds[0] = uint8_t(d.threshold < 0 ? 255 : d.threshold);
  const TransitionMap transition = {1024, rules.data(), thresholds};
  (void)image;
  for (const SpanImpl* impl : impls()) {
    TestTarget target;
    std::fill(target.pixels.begin(), target.pixels.end(), d.under);
    sprite->destination = target.bytes();
    sprite->opacity = uint8_t(d.opacity);
    const SpanBand band = {0, 0, 1024, 575};
    span_draw(impl, d.mode, d.variant, sprite.get(), d.mask_value ? mask.table() : nullptr,
              d.variant == SPAN_MASKED ? &transition : nullptr, &band);
    results.push_back(target);
  }
  return results;
}

TEST(SpanGolden, ValuesOfTheBlendRules) {
  struct Case {
    const char* name;
    int mode, variant, opacity;
    bool alpha;
    uint32_t texel, under;
    int mask;  // -1 none
    uint32_t mask_value;
    int threshold;
    int width;               // pixels in the row span (anchored left)
    std::vector<uint32_t> expected;  // first pixels of row 0
  };
  const uint32_t none = 0;
  const Case cases[] = {
      {"normal translucent", SPAN_NORMAL, SPAN_TRANSLUCENT, 128, true, bgra(200, 100, 0, 255),
       bgra(0, 0, 0, 255), -1, none, -1, 2, {bgra(99, 49, 0, 255), bgra(99, 49, 0, 255)}},
      {"normal opaque pairs and a lone pixel", SPAN_NORMAL, SPAN_OPAQUE, 255, true,
       bgra(200, 200, 200, 255), 0, -1, none, -1, 5,
       {bgra(200, 200, 200, 255), bgra(200, 200, 200, 255), bgra(200, 200, 200, 255),
        bgra(200, 200, 200, 255), bgra(199, 199, 199, 254), 0}},
      {"add opaque", SPAN_ADD, SPAN_OPAQUE, 255, true, bgra(200, 200, 200, 255),
       bgra(10, 10, 10, 0), -1, none, -1, 3,
       {bgra(210, 210, 210, 255), bgra(210, 210, 210, 255), bgra(209, 209, 209, 254)}},
      {"sub opaque", SPAN_SUB, SPAN_OPAQUE, 255, true, bgra(200, 200, 200, 255),
       bgra(210, 210, 210, 255), -1, none, -1, 3,
       {bgra(10, 10, 10, 0), bgra(10, 10, 10, 0), bgra(11, 11, 11, 1)}},
      {"mul of white", SPAN_MUL, SPAN_OPAQUE, 255, false, 0xFFFFFFFF, 0xFFFFFFFF, -1, none, -1, 2,
       {0xFEFEFEFE, 0xFEFEFEFE}},
      {"overlay dark and light", SPAN_OVERLAY, SPAN_OPAQUE, 255, false, bgra(200, 200, 0, 0),
       bgra(100, 200, 0, 1), -1, none, -1, 1, {bgra(156, 232, 0, 5)}},
      {"overlay alpha modulo", SPAN_OVERLAY, SPAN_OPAQUE, 255, false, bgra(0, 0, 0, 0),
       bgra(0, 0, 0, 100), -1, none, -1, 1, {bgra(0, 0, 0, 203)}},
      {"overlay alpha screen", SPAN_OVERLAY, SPAN_OPAQUE, 255, false, bgra(0, 0, 0, 128),
       bgra(0, 0, 0, 200), -1, none, -1, 1, {bgra(0, 0, 0, 201)}},
      {"masked without alpha flag", SPAN_NORMAL, SPAN_MASKED, 255, false, bgra(200, 200, 200, 200),
       0, -1, none, 255, 1, {bgra(197, 197, 197, 197)}},
      {"masked with a mask", SPAN_NORMAL, SPAN_MASKED, 255, true, bgra(255, 255, 255, 200), 0, 1,
       bgra(128, 0, 0, 0), 255, 1, {bgra(98, 98, 98, 77)}},
      {"translucent with a mask", SPAN_NORMAL, SPAN_TRANSLUCENT, 200, true, bgra(0, 0, 0, 200),
       0xFFFFFFFF, 1, bgra(255, 128, 0, 255), -1, 1, {bgra(100, 177, 255, 221)}},
      {"normal nesting", SPAN_NORMAL, SPAN_TRANSLUCENT, 128, true, bgra(0, 0, 0, 255), 0xFFFFFFFF,
       1, 0xFFFFFFFF, -1, 1, {bgra(128, 128, 128, 255)}},
      {"overlay nesting", SPAN_OVERLAY, SPAN_TRANSLUCENT, 128, true, 0xFFFFFFFF,
       bgra(100, 100, 100, 100), 1, 0xFFFFFFFF, -1, 1, {bgra(148, 148, 148, 176)}},
  };
  for (const Case& c : cases) {
    TestImage image(c.width, 1, c.alpha);
    image.fill(c.texel);
    SpritePtr sprite(sprite_share_image(&image.image));
    transform_set_anchor("left", "top", sprite->transform, c.width, 1);
    sprite_project(sprite->transform, nullptr, 576, 10, 20);
    Draw d;
    d.mode = c.mode, d.variant = c.variant, d.opacity = c.opacity, d.under = c.under;
    d.mask_value = c.mask >= 0 ? &c.mask_value : nullptr;
    d.threshold = c.threshold;
    const auto results = draw_all(image, sprite, d);
    for (size_t k = 0; k < results.size(); ++k) {
      TestTarget t = results[k];
      for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(t.at(10 + int(i), 20), c.expected[i])
            << c.name << " pixel " << i << " impl " << k << std::hex << " got " << t.at(10 + int(i), 20);
      }
    }
  }
}

TEST(SpanGolden, FilteredPairRaisesAlphaByFour) {
  // Texel 0 is transparent, texel 1 opaque; rows that filter (dv != 0) with fx = fy = 0.
  TestImage image(4, 2, true);
  image.fill(0xFFFFFFFF);
  image.at(0, 0) = 0;
  for (const SpanImpl* impl : impls()) {
    uint32_t out[2] = {bgra(200, 200, 200, 255), bgra(200, 200, 200, 255)};
    run_filter(impl, image, 0, 0, 0x10000, 1, 2, out, 1);
    EXPECT_EQ(out[0], bgra(196, 196, 196, 251)) << impl->name;
    // A lone pixel is weighted by its filtered alpha without the raise: 0 leaves it.
    uint32_t lone = bgra(200, 200, 200, 255);
    run_filter(impl, image, 0, 0, 0x10000, 1, 1, &lone, 1);
    EXPECT_EQ(lone, bgra(200, 200, 200, 255)) << impl->name;
  }
}

TEST(SpanGolden, FilteredPairOfNearOpaqueTexelsIsWrittenAsItIs) {
  // Halfway between white texels the filter gives alpha 251, the lowest a pair written as it
  // is may have: the pixels take the filtered colour (251), not a blend towards black (250).
  TestImage image(4, 2, true);
  image.fill(0xFFFFFFFF);
  for (const SpanImpl* impl : impls()) {
    uint32_t out[2] = {0xFF000000, 0xFF000000};
    run_filter(impl, image, 0x8000, 0x8000, 0x10000, 0, 2, out, 1);
    EXPECT_EQ(out[0], 0xFFFBFBFBu) << impl->name;
    EXPECT_EQ(out[1], 0xFFFBFBFBu) << impl->name;
  }
}

TEST(SpanFrame, ClippingBandsAndTextureStart) {
  // A 64x8 image whose texel records its own column and row.
  TestImage image(64, 8, false);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) image.at(x, y) = bgra(x, y, 1, 255);
  SpritePtr sprite = make_sprite(image, -10, 100);
  TestTarget target;
  sprite->destination = target.bytes();
  // The band's bottom row is drawn too; its right column is not.
  SpanBand band = {0, 100, 20, 102};
  span_draw(span_impl_scalar(), SPAN_NORMAL, SPAN_OPAQUE, sprite.get(), nullptr, nullptr, &band);
  EXPECT_EQ(target.at(0, 100), bgra(10, 0, 1, 255));  // starts 10 texels in, at column 0
  EXPECT_EQ(target.at(19, 102), bgra(29, 2, 1, 255));
  EXPECT_EQ(target.at(20, 102), 0u);
  EXPECT_EQ(target.at(0, 103), 0u);
  // A clip rectangle in bytes cuts the left and top; a null one is the whole screen.
  std::fill(target.pixels.begin(), target.pixels.end(), 0);
  const ClipRect clip = {5 * 4, 104, 10 * 4, 2};
  sprite->clip = &clip;
  band = {0, 0, 1024, 575};
  span_draw(span_impl_scalar(), SPAN_NORMAL, SPAN_OPAQUE, sprite.get(), nullptr, nullptr, &band);
  EXPECT_EQ(target.at(4, 104), 0u);
  EXPECT_EQ(target.at(5, 104), bgra(15, 4, 1, 255));
  EXPECT_EQ(target.at(14, 105), bgra(24, 5, 1, 255));
  EXPECT_EQ(target.at(15, 105), 0u);
  EXPECT_EQ(target.at(5, 106), 0u);
  sprite->clip = nullptr;
  span_draw(span_impl_scalar(), SPAN_NORMAL, SPAN_OPAQUE, sprite.get(), nullptr, nullptr, &band);
  EXPECT_EQ(target.at(53, 107), bgra(63, 7, 1, 255));
  EXPECT_EQ(target.at(54, 107), 0u);
}

// A band that ends at or left of the screen's first column, or above its first row, draws
// nothing in any mode, while one column or one row of it is drawn.
TEST(SpanFrame, ABandLeftOfOrAboveTheScreenDrawsNothing) {
  TestImage image(64, 8, false);
  image.fill(0xFF406080);
  SpritePtr sprite = make_sprite(image, -10, 100);
  const struct {
    SpanBand band;
    int drawn;  // pixels written
  } cases[] = {
      {{-7, 100, -1, 102}, 0},  {{-20, 100, 0, 102}, 0}, {{0, -5, 20, -2}, 0},
      {{-1, -1, -1, -1}, 0},    {{0, 101, 1, 101}, 1},   {{-7, 100, 3, 100}, 3},
      {{40, 0, 1024, 0}, 0},    {{53, 107, 1024, 575}, 1},
  };
  for (const SpanImpl* impl : impls()) {
    for (int mode = SPAN_ADD; mode <= SPAN_SMOOTH; ++mode) {
      for (const auto& c : cases) {
        TestTarget target;
        std::fill(target.pixels.begin(), target.pixels.end(), 0xFF808080u);
        sprite->destination = target.bytes();
        span_draw(impl, mode, SPAN_OPAQUE, sprite.get(), nullptr, nullptr, &c.band);
        const int written = int(std::count_if(target.pixels.begin(), target.pixels.end(),
                                               [](uint32_t p) { return p != 0xFF808080u; }));
        EXPECT_EQ(written, c.drawn) << impl->name << " mode " << mode << " band " << c.band.left
                                    << "," << c.band.top << "-" << c.band.right << ","
                                    << c.band.bottom;
      }
    }
  }
}

TEST(SpanFrame, HostileCoordinatesReadOnlyTheImage) {
  // Rows whose texture walk runs far outside the image are drawn from clamped texels: the
  // pixel block is allocated to its exact size, so any stray read is caught.
  TestImage image(8, 4, true);
  image.fill(0xFF102030);
  SpritePtr sprite = make_sprite(image, 0, 0);
  SpanTable& t = sprite->transform->span;
  for (int r = 0; r < 4; ++r) {
    t.edge[r].min_x = -5;
    t.edge[r].max_x = 900;
    t.length[r] = 905;
    t.start_u[r] = int32_t(0xFFF00000u);
    t.start_v[r] = 0x7FFF0000 * (r & 1);
    t.du[r] = 0x12345 * (r + 1);
    t.dv[r] = r == 2 ? -0x10000 : 0x30000;
  }
  for (const SpanImpl* impl : impls()) {
    for (int mode = SPAN_ADD; mode <= SPAN_SMOOTH; ++mode) {
      TestTarget target;
      sprite->destination = target.bytes();
      const SpanBand band = {0, 0, 1024, 575};
      span_draw(impl, mode, SPAN_OPAQUE, sprite.get(), nullptr, nullptr, &band);
      if (mode == SPAN_NORMAL) {
        EXPECT_EQ(target.at(0, 0), 0xFF102030u) << impl->name;
      }
    }
  }
}

// An implementation that hands out one kernel: it counts the rows of each kind (mode,
// variant, alpha, mask) it is given and draws them with the kernel the wrapped
// implementation picks for that kind, so a test can tell which kernels its draws reached.
struct KernelTally {
  const SpanImpl* wrapped = nullptr;
  SpanImpl impl{};
  uint32_t rows[6][3][2][2] = {};
};
KernelTally* g_tally = nullptr;

void tallied_row(const SpanRow& row) {
  const int mask = row.mask != nullptr;
  g_tally->rows[row.mode][row.variant][row.alpha ? 1 : 0][mask]++;
  g_tally->wrapped->pick(row.mode, row.variant, row.alpha, mask)(row);
}

SpanRowKernel tallied_pick(int, int, int, int) { return tallied_row; }

// Random sprites, spans, clips, clip shapes, masks, transitions and band splits through every
// routine, each iteration in the next of the 72 kinds of row (mode, variant, alpha, mask):
// the vector implementations must give the scalar reference's bytes everywhere, and every
// kernel their pickers hand out must have drawn rows.
TEST(SpanDifferential, VectorRoutinesGiveTheReferenceBytes) {
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
  auto byte = [&]() {
    const int k = pick(0, 5);
    return k == 0 ? 0 : k == 1 ? 255 : pick(0, 255);
  };
  auto pixel = [&]() { return bgra(byte(), byte(), byte(), byte()); };
  const std::vector<const SpanImpl*> real = impls();
  ASSERT_GE(real.size(), 2u);
  // The vector implementations are drawn through tallies (their own row routine stays, so
  // the draw still treats them as vector ones).
  std::vector<KernelTally> tallies(real.size());
  std::vector<const SpanImpl*> all;
  for (size_t k = 0; k < real.size(); ++k) {
    tallies[k].wrapped = real[k];
    tallies[k].impl = *real[k];
    if (real[k] != span_impl_scalar()) tallies[k].impl.pick = tallied_pick;
    all.push_back(&tallies[k].impl);
  }
  TestTarget base, mask;
  std::vector<uint8_t> rules(1024 * 576);
  uint8_t thresholds[256];
  constexpr int kKinds = 6 * 3 * 2 * 2;
  for (int iteration = 0; iteration < 4 * kKinds; ++iteration) {
    const int kind = iteration % kKinds;
    const int mode = SPAN_ADD + kind % 6, variant = SPAN_OPAQUE + kind / 6 % 3;
    const bool alpha = kind / 18 % 2 != 0, with_mask = kind / 36 != 0;
    const int w = pick(1, 70), h = pick(1, 50);
    TestImage image(w, h, alpha);
    const int texture_kind = pick(0, 3);
    for (int y = 0; y < h + 2; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t p = pixel();
        if (texture_kind == 0) p |= 0xFF000000u;  // opaque
        if (texture_kind == 1) p &= 0x00FFFFFFu;  // transparent
        image.at(x, y) = p;
      }
    }
    SpritePtr sprite = make_sprite(image, 0, 0);
    Transform* t = sprite->transform;
    // The first round draws each kind once whole on the screen (scaled and turned, so its
    // rows filter and walk both ways), in one band: every kernel gets rows.
    const bool settled = iteration < kKinds;
    if (settled) {
      t->scale_x = 1500;
      t->scale_y = 1300;
      t->rot_z = 10;
      sprite_project(t, nullptr, 576, 300, 200);
    } else if (rng() & 1) {
      t->scale_x = pick(300, 2500);
      t->scale_y = (rng() & 1) ? t->scale_x : pick(300, 2500);
      t->rot_z = (rng() & 1) ? pick(-180, 180) : 0;
      t->rot_x = (rng() % 4 == 0) ? pick(-60, 60) : 0;
      t->rot_y = (rng() % 4 == 0) ? pick(-60, 60) : 0;
      sprite_project(t, nullptr, 576, pick(-100, 1000), pick(-50, 560));
    } else {
      // Hand-made spans near the screen edges.
      SpanTable& s = t->span;
      for (int r = 0; r < 576; ++r) {
        const int start = pick(-20, 1040), length = pick(0, 40);
        s.edge[r].min_x = int16_t(start);
        s.edge[r].max_x = int16_t(start + length);
        s.length[r] = length;
        s.start_u[r] = int32_t(rng() % (uint32_t(w) << 16));
        s.start_v[r] = int32_t(rng() % (uint32_t(h) << 16));
        const int kind = pick(0, 4);
        s.du[r] = kind == 0 ? 0x10000 : kind == 1 ? 0 : int32_t(rng() % 0x18000) - 0xC000;
        s.dv[r] = kind == 0 ? 0 : kind == 2 ? int32_t(rng() % 0x8000) - 0x4000 : 0;
      }
    }
    ClipRect clip = {pick(-10, 600) * 4, pick(-10, 400), pick(0, 800) * 4, pick(0, 400)};
    sprite->clip = (settled || rng() % 3 == 0) ? nullptr : &clip;
    std::vector<SpanExtent> shape(576);
    if (!settled && rng() % 4 == 0) {
      for (SpanExtent& k : shape) {
        k.min_x = int16_t(pick(-20, 700));
        k.max_x = int16_t(k.min_x + pick(-5, 400));
      }
      t->clip_shape = shape.data();
    }
    if (iteration % 50 == 0) {
      for (uint32_t& p : base.pixels) p = rng();
      const uint32_t choices[] = {0, 0x00FFFFFF, 0xFFFFFFFF, 0xFF000000};
      for (uint32_t& p : mask.pixels) p = (rng() & 1) ? choices[rng() % 4] : pixel();
      for (uint8_t& r : rules) r = uint8_t(rng());
    }
    for (uint8_t& v : thresholds) v = uint8_t(byte());
    const TransitionMap transition = {1024, rules.data(), thresholds};
    const int left = settled ? 0 : pick(-10, 1000), top = settled ? 0 : pick(-10, 560);
    const int right = settled ? 1024 : left + pick(0, 600);
    const int bottom = settled ? 575 : top + pick(0, 300);
    const int split = pick(left, right);
    const SpanBand bands[2] = {{left, top, split, bottom}, {split, top, right, bottom}};
    sprite->opacity = uint8_t(variant == SPAN_OPAQUE ? 255 : variant == SPAN_TRANSLUCENT ? pick(1, 254) : byte());
    // Each implementation draws the two bands; one of them, in turn, once more both in one
    // call whose pairs restart at the split: the same bytes.
    const SpanBand one_pass = {left, top, right, bottom, split};
    const SpanImpl* in_one_pass = all[size_t(iteration) % all.size()];
    std::vector<TestTarget> results;
    for (size_t n = 0; n < all.size(); ++n) {
      const SpanImpl* impl = all[n];
      auto draw = [&](TestTarget& t, const SpanBand& band) {
        g_tally = &tallies[n];
        sprite->destination = t.bytes();
        span_draw(impl, mode, variant, sprite.get(), with_mask ? mask.table() : nullptr,
                  variant == SPAN_MASKED ? &transition : nullptr, &band);
      };
      TestTarget target = base;
      for (const SpanBand& band : bands) draw(target, band);
      if (impl == in_one_pass) {
        TestTarget joined = base;
        draw(joined, one_pass);
        size_t first = 0;
        while (first < base.pixels.size() && joined.pixels[first] == target.pixels[first]) ++first;
        ASSERT_TRUE(joined.pixels == target.pixels)
            << impl->name << " in one pass, iteration " << iteration << " mode " << mode
            << " variant " << variant << " split " << split << " band " << left << "," << top
            << "-" << right << "," << bottom << " at x=" << first % 1024 << " y=" << first / 1024
            << std::hex << " got " << joined.pixels[first] << " want " << target.pixels[first];
      }
      results.push_back(target);
    }
    for (size_t k = 1; k < results.size(); ++k) {
      if (results[k].pixels == results[0].pixels) continue;
      size_t first = 0;
      while (first < base.pixels.size() && results[k].pixels[first] == results[0].pixels[first]) ++first;
      ASSERT_EQ(first, base.pixels.size())
          << all[k]->name << " iteration " << iteration << " mode " << mode << " variant " << variant
          << " alpha " << ((image.image.format & IMAGE_HAS_ALPHA) != 0) << " mask " << with_mask
          << " at x=" << first % 1024 << " y=" << first / 1024 << std::hex << " got "
          << results[k].pixels[first] << " want " << results[0].pixels[first];
    }
  }
  g_tally = nullptr;
  for (const KernelTally& t : tallies) {
    if (t.wrapped == span_impl_scalar()) continue;
    for (int m = SPAN_ADD; m <= SPAN_SMOOTH; ++m)
      for (int v = SPAN_OPAQUE; v <= SPAN_MASKED; ++v)
        for (int a = 0; a < 2; ++a)
          for (int k = 0; k < 2; ++k)
            EXPECT_GT(t.rows[m][v][a][k], 0u) << t.wrapped->name << " never drew a row of mode "
                                              << m << " variant " << v << " alpha " << a
                                              << " mask " << k;
  }
}

// Unscaled rows (the rows of most draws, which the widest kernels take in steps of many
// pixels) from every start against the frame's cache lines and of every length up to five
// steps, over texels in runs of transparent, opaque and partly transparent alpha, so that
// opaque pairs straddle every step boundary: the reference's bytes, and nothing written
// outside the row.
TEST(SpanDifferential, UnscaledRowsFromEveryStartGiveTheReferenceBytes) {
  std::mt19937 rng(77);
  constexpr int kWidth = 96, kLongest = 80, kStarts = 16;
  const uint32_t kFrame = 0xA5C3E1F7u;
  for (const SpanImpl* impl : impls()) {
    if (impl == span_impl_scalar()) continue;
    for (int mode : {SPAN_ADD, SPAN_SUB, SPAN_NORMAL}) {
      for (int variant : {SPAN_OPAQUE, SPAN_TRANSLUCENT}) {
        for (int alpha = 0; alpha < 2; ++alpha) {
          TestImage image(kWidth, 1, alpha != 0);
          for (int x = 0; x < kWidth;) {
            const int kind = int(rng() % 3), run = 1 + int(rng() % 19);
            for (int end = std::min(kWidth, x + run); x < end; ++x) {
              const uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : rng() % 256;
              image.at(x, 0) = (rng() & 0x00FFFFFFu) | a << 24;
            }
          }
          const SpanRowKernel kernel = impl->pick(mode, variant, alpha, 0);
          for (int start = 0; start < kStarts; ++start) {
            for (int count = 1; count <= kLongest; ++count) {
              alignas(64) uint32_t want[kStarts + kLongest + 16], got[kStarts + kLongest + 16];
              for (uint32_t& p : want) p = kFrame ^ rng();
              std::memcpy(got, want, sizeof want);
              SpanRow row{};
              row.count = count;
              row.u = uint32_t(rng() % uint32_t(kWidth - count + 1)) << 16;
              row.du = 0x10000;
              row.image = &image.image;
              row.opacity = variant == SPAN_OPAQUE ? 255 : 1 + int(rng() % 254);
              row.mode = mode;
              row.variant = variant;
              row.alpha = alpha;
              row.dst = want + start;
              span_row_reference(row);
              row.dst = got + start;
              kernel(row);
              for (size_t i = 0; i < sizeof want / 4; ++i) {
                ASSERT_EQ(got[i], want[i])
                    << impl->name << " mode " << mode << " variant " << variant << " alpha "
                    << alpha << " start " << start << " count " << count << " u "
                    << (row.u >> 16) << " at " << int(i) - start;
              }
            }
          }
        }
      }
    }
  }
}

// A row drawn over the image row it reads, its target anywhere from before its texels to
// after them, over texels in runs of transparent, opaque and partly transparent alpha: the
// bytes of its steps drawn one after another (each step's texels read after the steps before
// it are written, however many steps the kernel takes at once), and where the target starts
// at or before its texels, where every texel is read before it is drawn over, the
// reference's bytes.
TEST(SpanDifferential, RowsDrawnOverTheirOwnTexelsGiveTheBytesOfTheirSteps) {
  std::mt19937 rng(5);
  constexpr int kWidth = 200, kStart = 60, kCount = 96;
  for (const SpanImpl* impl : impls()) {
    if (impl == span_impl_scalar()) continue;
    // Pixels per step (the AVX-512 kernel hands rows over their own texels to AVX2).
    const int step = std::strcmp(impl->name, "sse2") == 0 ? 4 : 8;
    for (int mode : {SPAN_ADD, SPAN_SUB, SPAN_NORMAL}) {
      const SpanRowKernel kernel = impl->pick(mode, SPAN_OPAQUE, 1, 0);
      for (int offset = -50; offset <= 40; ++offset) {
        TestImage whole(kWidth, 1, true), steps(kWidth, 1, true), reference(kWidth, 1, true);
        for (int x = 0; x < kWidth;) {
          const int kind = int(rng() % 3), run = 1 + int(rng() % 40);
          for (int end = std::min(kWidth, x + run); x < end; ++x) {
            const uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : 1 + rng() % 254;
            whole.at(x, 0) = steps.at(x, 0) = reference.at(x, 0) = (rng() & 0x00FFFFFFu) | a << 24;
          }
        }
        auto draw = [&](TestImage& image, int first, int count, SpanRowKernel with) {
          SpanRow row{};
          row.count = count;
          row.u = uint32_t(kStart + first) << 16;
          row.du = 0x10000;
          row.opacity = 255;
          row.mode = mode;
          row.variant = SPAN_OPAQUE;
          row.alpha = 1;
          row.image = &image.image;
          row.dst = &image.at(kStart + offset + first, 0);
          with(row);
        };
        draw(whole, 0, kCount, kernel);
        for (int first = 0; first < kCount; first += step) draw(steps, first, step, kernel);
        draw(reference, 0, kCount, span_row_reference);
        for (int x = 0; x < kWidth; ++x) {
          ASSERT_EQ(whole.at(x, 0), steps.at(x, 0))
              << impl->name << " mode " << mode << " offset " << offset << " at " << x;
          if (offset <= 0) {
            ASSERT_EQ(whole.at(x, 0), reference.at(x, 0))
                << impl->name << " mode " << mode << " offset " << offset << " at " << x;
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

// Batched copies along image rows give the reference kernel's bytes, row after row, for
// every step size (a window of texels, two windows, a gather), either direction, rows that
// end near the image's right edge and every tail length; nothing past a row is written.
TEST(SpanCopyRows, EveryImplementationCopiesAsTheReferenceKernel) {
  std::mt19937 rng(41);
  auto pick = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
  const int32_t steps[] = {0x10000, 0x8000, -0x8000, 0xFFFF, -0x10000, 0x18000, -0x1C000,
                           0x20000, -0x20000, 0x34567, -0x50000, 0, 0x1};
  for (const SpanImpl* impl : impls()) {
    if (!impl->copy_rows) continue;
    for (int width : {5, 13, 40, 300}) {
      TestImage image(width, 4, false);
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < width; ++x) image.at(x, y) = rng() | 0xFF000000u;
      for (int round = 0; round < 300; ++round) {
        // Three rows into one line of pixels, the later ones over the earlier.
        std::vector<uint32_t> want(96 + 16, 0xDEADBEEF), got(want);
        SpanCopy rows[3];
        int made = 0;
        while (made < 3) {
          SpanRow row{};
          row.du = steps[rng() % (sizeof steps / sizeof steps[0])];
          row.count = pick(1, 40);
          row.u = uint32_t(pick(0, width - 1)) << 16 | (rng() & 0xFFFF);
          row.v = uint32_t(pick(0, 3)) << 16;
          row.image = &image.image;
          row.mode = SPAN_NORMAL;
          row.variant = SPAN_OPAQUE;
          row.opacity = 255;
          if (!span_row_in_bounds(row)) continue;
          const int at = 8 + pick(0, 96 - row.count);
          row.dst = want.data() + at;
          span_row_reference(row);
          rows[made++] = SpanCopy{got.data() + at, image_row(&image.image, int(row.v >> 16)),
                                  row.u, row.du, row.count};
        }
        impl->copy_rows(rows, 3, width);
        ASSERT_EQ(got, want) << impl->name << " width " << width << " round " << round;
      }
    }
  }
}

}  // namespace
