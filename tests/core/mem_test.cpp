/*
 * Tests the allocator and byte helpers from the mem module. mem_alloc is checked for the size of
 * the block it returns, for zeroing it and for refusing requests whose size would wrap. mem_zero
 * and mem_copy are checked to write exactly the count given, to refuse null blocks and to handle
 * overlapping ranges. Each test stands alone and shares no state with the others.
 */
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

TEST(Mem, AllocGivesRoundedZeroedBlockWithSpare) {
  struct Case {
    size_t request;
    size_t block;
  };
  // A block is the request rounded up to a multiple of 64, plus 64 bytes of spare: 65 rounds to
  // 128, plus 64 gives 192; 0 gives 0 plus 64.
  const Case cases[] = {{0, 64}, {1, 128}, {63, 128}, {64, 128}, {65, 192}, {1000, 1088}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto* block = static_cast<unsigned char*>(mem_alloc(c.request));
    ASSERT_NE(block, nullptr);
    // The whole block is there and zero (the sanitizer catches a short block).
    for (size_t i = 0; i < c.block; ++i) ASSERT_EQ(block[i], 0) << i;
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the last byte of the block is addressable and the byte after it is
    // poisoned, so the block ends exactly at the expected size.
    EXPECT_FALSE(__asan_address_is_poisoned(block + c.block - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(block + c.block));
#endif
    mem_free(block);
  }
}

TEST(Mem, AllocRefusesSizesThatWouldWrap) {
  EXPECT_EQ(mem_alloc(SIZE_MAX), nullptr);
  // SIZE_MAX - 63 is already a multiple of 64, so adding the 64-byte spare would wrap past zero.
  EXPECT_EQ(mem_alloc(SIZE_MAX - 63), nullptr);
  mem_free(nullptr);
}

TEST(Mem, ZeroAndCopyTouchExactlyTheCount) {
  const size_t counts[] = {0, 1, 5, 63, 64, 65, 130};
  for (size_t n : counts) {
    SCOPED_TRACE(n);
    // Writing from offset 1 into 0xAA guard bytes shows that nothing before or after the n bytes
    // is touched; the counts straddle the 64-byte boundaries.
    std::vector<unsigned char> buffer(260, 0xAA);
    EXPECT_EQ(mem_zero(buffer.data() + 1, n), 1);
    for (size_t i = 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], (i >= 1 && i <= n) ? 0 : 0xAA) << i;

    std::vector<unsigned char> source(260);
    // Each source byte is its index plus one, so a copy from the wrong offset shows up as a wrong
    // value.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i + 1);
    std::vector<unsigned char> target(260, 0xAA);
    EXPECT_EQ(mem_copy(target.data() + 1, source.data(), n), 1);
    for (size_t i = 0; i < target.size(); ++i)
      ASSERT_EQ(target[i], (i >= 1 && i <= n) ? source[i - 1] : 0xAA) << i;
  }
}

TEST(Mem, NullBlocksAreRefused) {
  unsigned char byte = 7;
  EXPECT_EQ(mem_zero(nullptr, 4), 0);
  EXPECT_EQ(mem_copy(nullptr, &byte, 1), 0);
  EXPECT_EQ(mem_copy(&byte, nullptr, 1), 0);
  EXPECT_EQ(byte, 7);
}

TEST(Mem, CopyBetweenOverlappingRanges) {
  unsigned char buffer[200];
  for (int i = 0; i < 200; ++i) buffer[i] = static_cast<unsigned char>(i);
  // Shift up by 3 and back down: the original bytes come back.
  ASSERT_EQ(mem_copy(buffer + 3, buffer, 150), 1);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(buffer[i + 3], i) << i;
  // The second copy runs downward over the same overlap.
  ASSERT_EQ(mem_copy(buffer, buffer + 3, 150), 1);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(buffer[i], i) << i;
}

}  // namespace
