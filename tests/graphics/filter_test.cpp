// The vector rows of the colour filters and of Lens against the scalar rows, which define
// the bytes, over random frames.
#include "graphics/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graphics/blend.h"
#include "graphics/display.h"

namespace {

// The first pixel where two rows differ, or -1.
int first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return int(i);
  return -1;
}

std::vector<const FilterImpl*> vector_impls() {
  std::vector<const FilterImpl*> all = {filter_impl_sse2()};
  if (filter_impl_avx2()) all.push_back(filter_impl_avx2());
  return all;
}

// Channel values with the ends and the saturation points of Sepia and MorvikBlue frequent.
uint32_t random_pixel(std::mt19937& rng) {
  auto byte = [&]() -> uint32_t {
    static const uint32_t edges[] = {0, 1, 254, 255, 175, 176, 225, 226, 235, 236};
    return rng() % 3 == 0 ? edges[rng() % 10] : rng() & 255;
  };
  return byte() | byte() << 8 | byte() << 16 | byte() << 24;
}

TEST(FilterDifferential, ColourRowsGiveTheScalarBytes) {
  render_init_tables();
  std::mt19937 rng(24);
  const FilterImpl* scalar = filter_impl_scalar();
  std::vector<uint32_t> src(1024), want(1024), got(1024);
  for (const FilterImpl* impl : vector_impls()) {
    for (int iteration = 0; iteration < 2000; ++iteration) {
      // Short rows of every length (the tails) and full rows, from unaligned starts.
      const int n = iteration % 4 == 0 ? 1024 - int(rng() % 8) : int(rng() % 40);
      const int start = 1024 - n > 0 ? int(rng() % uint32_t(1024 - n + 1)) : 0;
      for (uint32_t& p : src) p = random_pixel(rng);
      for (int c = FILTER_MONOCHROME; c <= FILTER_NEGAPOSI; ++c) {
        std::fill(want.begin(), want.end(), 0x12345678u);
        std::fill(got.begin(), got.end(), 0x12345678u);
        scalar->colour[c](src.data() + start, want.data() + start, n);
        impl->colour[c](src.data() + start, got.data() + start, n);
        const int at = first_difference(got, want);
        ASSERT_EQ(at, -1) << impl->name << " filter " << c << " n " << n << ": " << std::hex
                          << got[at] << " for " << want[at] << " from " << src[at];
      }
    }
  }
}

TEST(FilterDifferential, LensRowsGiveTheScalarBytes) {
  std::mt19937 rng(2024);
  const FilterImpl* scalar = filter_impl_scalar();
  // Exactly the frame's size, so that the sanitizer sees any read outside it.
  std::vector<uint32_t> frame(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  for (uint32_t& p : frame) p = random_pixel(rng);
  struct Lens {
    int side;
    double curvature, distance;
  } lenses[] = {{1, 1, 1},     {2, 1, 1},       {7, 1.5, 0.5},   {9, 1, 1},  {31, 3, 2},
                {64, 1.2, 0.3}, {200, 1, 1},    {200, 0.5, 0},   {333, 2, 4}};
  for (const Lens& lens : lenses) {
    LensRecord record{};
    record.width = record.height = lens.side;
    record.curvature = lens.curvature;
    record.distance = lens.distance;
    ASSERT_EQ(filter_lens_build(&record), 1);
    const int n = lens.side;
    std::vector<uint32_t> want(size_t(n) * n), got(size_t(n) * n);
    for (int trial = 0; trial < 6; ++trial) {
      // Corners and edges of the screen (the sample clamps), partly off it, and inside.
      const int xs[] = {-n / 2, 0, FRAME_WIDTH - n, FRAME_WIDTH - n / 2, int(rng() % 900) - 40,
                        int(rng() % 1000)};
      const int ys[] = {-n / 3, 0, FRAME_HEIGHT - n, FRAME_HEIGHT - n / 3, int(rng() % 500) - 40,
                        int(rng() % 560)};
      const int sx = xs[trial], sy = ys[(trial + int(rng() % 6)) % 6];
      // A dirty rectangle that cuts the lens at unaligned columns.
      const int left = std::max({sx, 0, sx + int(rng() % 5)});
      const int right = std::min({sx + n, FRAME_WIDTH, sx + n - int(rng() % 5)});
      const int top = std::max(sy, 0), bottom = std::min(sy + n, FRAME_HEIGHT);
      if (left >= right || top >= bottom) continue;
      for (const FilterImpl* impl : vector_impls()) {
        std::fill(want.begin(), want.end(), 0xA5A5A5A5u);
        std::fill(got.begin(), got.end(), 0xA5A5A5A5u);
        for (int y = top; y < bottom; ++y) {
          LensRow row{frame.data(), nullptr, &record, left, y, left - sx, y - sy, right - left};
          row.dst = want.data() + size_t(row.ly) * n + row.lx;
          scalar->lens(row);
          row.dst = got.data() + size_t(row.ly) * n + row.lx;
          impl->lens(row);
        }
        const int at = first_difference(got, want);
        ASSERT_EQ(at, -1) << impl->name << " side " << n << " at " << sx << "," << sy
                          << ", lens pixel " << at % n << "," << at / n << ": " << std::hex
                          << got[at] << " for " << want[at];
      }
    }
    filter_lens_free(&record);
  }
}

}  // namespace
