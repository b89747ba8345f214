// The byte writer over a caller's block: writes stop at its end with `failed` set, nothing
// past the end is touched, and freeing the writer leaves the block alone.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bytes.h"

namespace {

TEST(ByteWriterOver, StopsAtTheEndOfTheBlockAndNeverFreesIt) {
  uint8_t block[12];
  std::memset(block, 0xEE, sizeof block);
  ByteWriter w = bytes_writer_over(block, 8);
  EXPECT_EQ(bytes_put_u32(&w, 0x04030201u), 1);
  EXPECT_EQ(bytes_put_u16(&w, 0x0605), 1);
  // Two bytes left: a word does not fit, and nothing after it is written either.
  EXPECT_EQ(bytes_put_u32(&w, 0x0A090807u), 0);
  EXPECT_EQ(w.failed, 1);
  EXPECT_EQ(bytes_put_u8(&w, 7), 0);
  EXPECT_EQ(w.size, 6u);
  const uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);
  bytes_writer_free(&w);
  EXPECT_EQ(w.data, nullptr);

  // Filled exactly: every byte fits.
  w = bytes_writer_over(block, 8);
  EXPECT_EQ(bytes_put_f64(&w, 1.5), 1);
  EXPECT_EQ(w.failed, 0);
  EXPECT_EQ(w.size, 8u);
  // No block: every write fails.
  ByteWriter none = bytes_writer_over(nullptr, 8);
  EXPECT_EQ(bytes_put_u8(&none, 1), 0);
}

}  // namespace
