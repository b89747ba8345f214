// Ripple's rows: the scalar row against the per-pixel formula in double, and the vector row
// against the scalar one over random pictures, pivots, step counts and amplitudes.
#include "graphics/effect_ripple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "graphics/blend.h"

namespace {

// A saved picture and its tables as the effect builds them, for one pivot.
struct Fixture {
  int width, height, wave_number;
  std::vector<uint32_t> saved;
  std::vector<float> distance;
  std::vector<uint8_t> angle;
  std::vector<int32_t> phase;
  std::vector<float> cosine, sine;

  Fixture(int w, int h, int cx, int cy, std::mt19937& rng)
      : width(w), height(h), wave_number(int(256.0 / w * 20.0)) {
    saved.resize(size_t(w) * h);
    for (uint32_t& p : saved) p = rng() | 1u;  // never 0, so a miss shows
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double dx = double(cx - x), dy = double(cy - y);
        distance.push_back(float(std::sqrt(dx * dx + dy * dy)));
        const double a = std::atan2(double(y - cy), double(cx - x)) / 3.141592653589793 * 128.0;
        angle.push_back(uint8_t(int(a + 256.0) & 255));
        phase.push_back(int32_t(effect_ripple_phase_key(distance.back(), wave_number)));
        cosine.push_back(g_cosine_table[angle.back()]);
        sine.push_back(g_sine_table[angle.back()]);
      }
    }
  }

  RippleRow row(int y, uint32_t* out, int steps, uint32_t amplitude) const {
    RippleRow r{};
    const size_t at = size_t(y) * width;
    r.distance = distance.data() + at;
    r.phase = phase.data() + at;
    r.angle = angle.data() + at;
    r.out = out;
    r.count = width;
    r.y = y;
    r.wave_number = wave_number;
    r.shift = int64_t(steps) * wave_number;
    r.amplitude = double(amplitude);
    r.saved = saved.data();
    r.saved_width = width;
    r.saved_height = height;
    return r;
  }
};

TEST(RippleRows, TheScalarRowGivesThePerPixelFormula) {
  render_init_tables();
  std::mt19937 rng(32);
  // Pivots inside, on the edges and outside; amplitudes up to the largest and one above.
  const struct {
    int w, h, cx, cy;
  } cases[] = {
      {64, 48, 32, 24}, {37, 11, 0, 0}, {50, 30, 49, 29}, {20, 90, -15, 120}, {300, 7, 150, 3}};
  for (const auto& c : cases) {
    const Fixture f(c.w, c.h, c.cx, c.cy, rng);
    std::vector<uint32_t> out(size_t(c.w));
    for (int steps : {1, 2, 7, 40, 333}) {
      for (uint32_t amplitude : {0u, 1u, 7u, 20u, 21u}) {
        for (int y = 0; y < c.h; ++y) {
          effect_ripple_row_scalar(f.row(y, out.data(), steps, amplitude));
          for (int x = 0; x < c.w; ++x) {
            const size_t i = size_t(y) * c.w + x;
            const int e = int((double(f.distance[i]) - steps) * f.wave_number);
            const double s = double(g_sine_table[e & 255]) * double(amplitude);
            const double fx = x + s * double(g_cosine_table[f.angle[i]]);
            const double fy = y - s * double(g_sine_table[f.angle[i]]);
            const int sx = int(fx), sy = int(fy);
            const bool in = sx >= 0 && sx < c.w && sy >= 0 && sy < c.h;
            ASSERT_EQ(out[x], in ? f.saved[size_t(sy) * c.w + sx] : 0u)
                << c.w << "x" << c.h << " steps " << steps << " amplitude " << amplitude << " at "
                << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(RippleRows, PhaseKeysTruncateTowardZero) {
  // (distance - steps) x wave number, truncated: from above and below the shift, whole
  // and not.
  const struct {
    float distance;
    int wave_number, steps, e;
  } cases[] = {{2.5f, 3, 1, 4},          {2.5f, 3, 3, -1},         {2.5f, 3, 10, -22},
               {4.0f, 2, 5, -2},         {4.0f, 2, 2, 4},          {0.0f, 80, 3, -240},
               {1.41421354f, 80, 1, 33}, {1.41421354f, 80, 2, -46}};
  for (const auto& c : cases) {
    const int64_t key = effect_ripple_phase_key(c.distance, c.wave_number);
    const int64_t shift = int64_t(c.steps) * c.wave_number;
    const int64_t whole = key >> 1;
    const int64_t e = whole - shift + (whole < shift && (key & 1) ? 1 : 0);
    EXPECT_EQ(e, c.e) << c.distance << " " << c.wave_number << " " << c.steps;
    EXPECT_EQ(e, int64_t((double(c.distance) - c.steps) * c.wave_number));
  }
}

// The vector rows this processor has, by name.
std::vector<std::pair<const char*, RippleRowKernel>> vector_rows() {
  std::vector<std::pair<const char*, RippleRowKernel>> rows;
  if (RippleRowKernel k = effect_ripple_row_vector()) rows.emplace_back("AVX2", k);
  if (RippleRowKernel k = effect_ripple_row_wide()) rows.emplace_back("AVX-512", k);
  return rows;
}

TEST(RippleRows, TheVectorRowsGiveTheScalarBytes) {
  render_init_tables();
  if (vector_rows().empty()) GTEST_SKIP() << "no AVX2";
  for (const auto& [name, vector] : vector_rows()) {
    SCOPED_TRACE(name);
    std::mt19937 rng(2026);
    for (int trial = 0; trial < 40; ++trial) {
      // Widths that leave every tail length, a few rows, the pivot anywhere near the picture.
      const int w = 1 + int(rng() % 97) + (trial % 4 == 0 ? 300 : 0);
      const int h = 1 + int(rng() % 23);
      const int cx = int(rng() % (w + 40)) - 20, cy = int(rng() % (h + 40)) - 20;
      const Fixture f(w, h, cx, cy, rng);
      // Step counts on both sides of the phases, and amplitudes: small, large and a negative
      // one read as unsigned.
      const int steps = trial % 3 == 0 ? 1 + int(rng() % 4) : int(rng() % 5000);
      const uint32_t amplitudes[] = {0u,   1u,           20u,         uint32_t(rng() % 101),
                                     100u, uint32_t(-3), 0x80000000u, uint32_t(rng() % 1000)};
      const uint32_t amplitude = amplitudes[trial % 8];
      // Without and, where the amplitude has one, with the offset table.
      std::vector<int32_t> table(RIPPLE_OFFSET_ENTRIES);
      const bool offsets = effect_ripple_offsets(table.data(), amplitude) == 1;
      EXPECT_EQ(offsets, amplitude <= RIPPLE_OFFSET_AMPLITUDE_MAX);
      std::vector<uint32_t> want(size_t(w) + 1, 0xA5A5A5A5u), got(size_t(w) + 1, 0xA5A5A5A5u);
      for (int y = 0; y < h; ++y) {
        const int first = trial % 5 == 0 ? int(rng() % w) : 0;
        RippleRow row = f.row(y, want.data(), steps, amplitude);
        row.first = first;
        effect_ripple_row_scalar(row);
        // Then with the table, and with the angles' cosines and sines read from the row.
        for (const char* how : {"", " table", " read"}) {
          const bool with_table = how[0] && how[1] == 't', read = how[0] && how[1] == 'r';
          if (with_table && !offsets) continue;
          std::fill(got.begin(), got.end(), 0xA5A5A5A5u);
          row.out = got.data();
          row.offsets = with_table ? table.data() : nullptr;
          row.cosine = read ? f.cosine.data() + size_t(y) * w : nullptr;
          row.sine = read ? f.sine.data() + size_t(y) * w : nullptr;
          vector(row);
          for (int x = first; x <= w; ++x)
            ASSERT_EQ(got[x], want[x])
                << w << "x" << h << " pivot " << cx << "," << cy << " steps " << steps
                << " amplitude " << amplitude << how << " at " << x << "," << y << " from "
                << first;
        }
      }
    }
  }
}

// The samples near a whole number: for every wave index and angle, columns and rows across
// the picture, the vector rows with the table (the AVX-512 row has none, and reads the
// angles' cosines and sines) against the scalar row.
TEST(RippleRows, TheOffsetTableHoldsAtEveryIndexAndAngle) {
  render_init_tables();
  if (vector_rows().empty()) GTEST_SKIP() << "no AVX2";
  for (const auto& [name, vector] : vector_rows()) {
    SCOPED_TRACE(name);
    constexpr int w = 1024, h = 4;
    std::vector<uint32_t> saved(size_t(w) * h);
    for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint32_t(i + 1);
    // Every (index, angle) pair over 256 rows of 256 pixels, placed at columns 0, 256, 512 and
    // 768 and on each row of the picture.
    std::vector<float> distance(w);
    std::vector<uint8_t> angle(w);
    std::vector<int32_t> phase(w);
    std::vector<float> cosine(w), sine(w);
    for (int x = 0; x < w; ++x) {
      cosine[x] = g_cosine_table[x & 255];
      sine[x] = g_sine_table[x & 255];
    }
    std::vector<int32_t> table(RIPPLE_OFFSET_ENTRIES);
    std::vector<uint32_t> want(w), got(w);
    for (uint32_t amplitude : {1u, 3u, 20u, 77u}) {
      ASSERT_EQ(effect_ripple_offsets(table.data(), amplitude), 1);
      for (int e = 0; e < 256; ++e) {
        // Wave number 1 and 1 step: distance e + 1 gives the index e.
        for (int x = 0; x < w; ++x) {
          distance[x] = float(e + 1);
          angle[x] = uint8_t(x);
          phase[x] = int32_t(effect_ripple_phase_key(distance[x], 1));
        }
        for (int y = 0; y < h; ++y) {
          RippleRow row{};
          row.distance = distance.data();
          row.phase = phase.data();
          row.angle = angle.data();
          row.count = w;
          row.y = y;
          row.wave_number = 1;
          row.shift = 1;
          row.amplitude = double(amplitude);
          row.saved = saved.data();
          row.saved_width = w;
          row.saved_height = h;
          row.out = want.data();
          effect_ripple_row_scalar(row);
          row.out = got.data();
          row.offsets = table.data();
          for (bool read : {false, true}) {
            row.cosine = read ? cosine.data() : nullptr;
            row.sine = read ? sine.data() : nullptr;
            vector(row);
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(got[x], want[x]) << "amplitude " << amplitude << " index " << e
                                         << " angle " << x % 256 << " at " << x << "," << y
                                         << (read ? " read" : "");
          }
        }
      }
    }
  }
}

}  // namespace
