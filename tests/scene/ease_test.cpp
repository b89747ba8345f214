// Easing tables against values worked out from the curve formulas with t accumulated by
// 1/steps, as the tables build it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/mem.h"
#include "graphics/sprite.h"
#include "scene/ease.h"

namespace {

struct EaseCase {
  const char* curve;
  EaseCurve build;
  int amplitude, steps;
  std::vector<std::pair<int, int>> entries;  // index -> truncated entry
};

TEST(Ease, TablesHoldTheTruncatedCurve) {
  const EaseCase cases[] = {
      {"linear", ease_linear, 100, 60, {{15, 24}, {45, 75}, {60, 100}}},
      {"linear", ease_linear, 100, 7, {{7, 99}}},
      {"linear", ease_linear, 100, 10, {{10, 99}}},
      {"quad_out", ease_quad_out, 100, 7, {{7, 100}}},
      {"sine_in", ease_sine_in, 100, 1, {{0, 0}, {1, 99}}},
      {"arc", ease_arc, 100, 60, {{1, 8}, {15, 33}, {60, 100}}},
      {"arc", ease_arc, 100, 7, {{7, 99}}},
      {"cubic_in", ease_cubic_in, 1000, 3, {{1, 37}, {2, 296}, {3, 1000}}},
      {"quad_in", ease_quad_in, 255, 60, {{45, 143}}},
      {"quart_in", ease_quart_in, 255, 60, {{45, 80}}},
      {"cubic_out", ease_cubic_out, 255, 60, {{15, 147}}},
      {"quart_out", ease_quart_out, 255, 60, {{15, 174}, {45, 254}}},
      {"sine_in", ease_sine_in, 255, 60, {{45, 157}}},
      {"sine_out", ease_sine_out, 255, 60, {{30, 180}}},
      {"sine_in_out", ease_sine_in_out, 255, 60, {{15, 37}, {45, 217}}},
  };
  for (const EaseCase& c : cases) {
    double* table = nullptr;
    ASSERT_EQ(c.build(&table, c.steps, c.amplitude), 1) << c.curve;
    for (auto [index, value] : c.entries)
      EXPECT_EQ(trunc_to_int(table[index]), value)
          << c.curve << " a=" << c.amplitude << " steps=" << c.steps << " [" << index << "]";
    mem_free(table);
  }
}

// Every curve, every step count: entries are numbers that stay within the amplitude, and
// the slot beyond the last entry still holds the -1.0 fill.
TEST(Ease, EveryCurveStaysInRangeWithoutNaN) {
  const EaseCurve curves[] = {ease_linear,    ease_quad_in,  ease_cubic_in, ease_quart_in,
                              ease_quad_out,  ease_cubic_out, ease_quart_out, ease_sine_in,
                              ease_sine_out, ease_sine_in_out, ease_arc};
  double* table = nullptr;
  for (EaseCurve curve : curves) {
    for (int steps = 1; steps <= 400; steps++) {
      ASSERT_EQ(curve(&table, steps, 255), 1);
      for (int i = 0; i <= steps; i++) {
        ASSERT_FALSE(std::isnan(table[i])) << steps << " [" << i << "]";
        ASSERT_GE(trunc_to_int(table[i]), 0);
        ASSERT_LE(trunc_to_int(table[i]), 255);
      }
      if (steps > 1) {
        ASSERT_EQ(table[steps + 1], -1.0);
      }
    }
  }
  mem_free(table);
}

TEST(Ease, AllocationReplacesTheSlotAndRefusesBadCounts) {
  double* table = nullptr;
  ASSERT_EQ(ease_table_alloc(&table, 5), 1);
  for (int i = 0; i < 10; i++) EXPECT_EQ(table[i], -1.0);
  EXPECT_EQ(table[10], 0.0);  // the zero-filled rest of the block
  ASSERT_EQ(ease_table_alloc(&table, 1), 1);  // frees the first block (ASan would see a leak)
  EXPECT_EQ(ease_table_alloc(&table, 0), 0);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(ease_linear(&table, -3, 10), 0);
  EXPECT_EQ(table, nullptr);
}

TEST(Ease, SelectByNameSum) {
  // Names built to a given sum: the first letter counts twice.
  auto name_of_sum = [](unsigned sum, bool quoted) {
    std::string s = quoted ? "\"" : "";
    // first letter 'a' (97) counted twice, then fill with bytes up to 'z'.
    unsigned rest = sum - 2 * 'a' - (quoted ? 2 * '"' : 0);
    s += 'a';
    while (rest > 'z') {
      s += 'z';
      rest -= 'z';
    }
    if (rest < 'a') {  // borrow so that every byte stays a letter
      s.back() = char(s.back() - ('a' - rest));
      rest = 'a';
    }
    s += char(rest);
    if (quoted) s += '"';
    return s;
  };
  struct {
    unsigned sum;
    EaseCurve curve;
  } sums[] = {{407, ease_quad_in},     {475, ease_quad_in},     {408, ease_cubic_in},
              {476, ease_cubic_in},    {409, ease_quart_in},    {477, ease_quart_in},
              {413, ease_quad_out},    {481, ease_quad_out},    {414, ease_cubic_out},
              {482, ease_cubic_out},   {415, ease_quart_out},   {483, ease_quart_out},
              {654, ease_sine_in_out}, {722, ease_sine_in_out}, {657, ease_arc},
              {725, ease_arc},         {767, ease_sine_in},     {835, ease_sine_in},
              {773, ease_sine_out},    {841, ease_sine_out},    {410, ease_linear}};
  for (auto [sum, curve] : sums) {
    std::string bare = name_of_sum(sum, false);
    unsigned check = unsigned(uint8_t(bare[0]));
    for (char c : bare) check += uint8_t(c);
    ASSERT_EQ(check, sum) << bare;
    EXPECT_EQ(ease_select(bare.c_str()), curve) << sum << " " << bare;
    // The quoted name counts its first letter in place of the quote, and the quotes add
    // 68: the curve of the bare name's first sum.
    if (sum == 407 || sum == 408 || sum == 409 || sum == 413 || sum == 414 || sum == 415 ||
        sum == 654 || sum == 657 || sum == 767 || sum == 773) {
      std::string quoted = "\"" + bare + "\"";
      EXPECT_EQ(ease_select(quoted.c_str()), ease_select(bare.c_str())) << quoted;
    }
  }
  EXPECT_EQ(ease_select(nullptr), ease_linear);
  EXPECT_EQ(ease_select("NULL"), ease_linear);
  EXPECT_EQ(ease_select("null"), ease_linear);
  EXPECT_EQ(ease_select("Nullify"), ease_linear);
}

}  // namespace
