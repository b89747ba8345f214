/*
 * Checks that crt_rand keeps its sequence per thread, restarting at seed 1 in each new thread, and
 * that clock_ms can be swapped for a function and back to the real clock with nullptr.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Random, FollowsTheWindowsSequencePerThread) {
  crt_srand(1);
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int want : expected) EXPECT_EQ(crt_rand(), want);
  // A new thread starts from seed 1 and does not disturb this one's sequence.
  int other = -1;
  // Joined before other is read, so the write is seen.
  std::thread([&] { other = crt_rand(); }).join();
  EXPECT_EQ(other, 41);
  EXPECT_EQ(crt_rand(), 15724);
  crt_srand(12345);
  for (int i = 0; i < 1000; i++) {
    int r = crt_rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

uint32_t g_now = 0;
uint32_t test_clock() { return g_now; }

TEST(Clock, TestSourceReplacesTheClockAndWraps) {
  clock_set_source(test_clock);
  g_now = 0xFFFFFFF0u;
  uint32_t start = clock_ms();
  // 0xFFFFFFF0 + 0x20 wraps to 0x10; the unsigned difference still gives 0x20.
  g_now += 0x20;  // past the wrap
  EXPECT_EQ(clock_ms() - start, 0x20u);
  clock_set_source(nullptr);
  uint32_t a = clock_ms();
  clock_sleep_ms(20);
  EXPECT_GE(clock_ms() - a, 19u);
}

}  // namespace
