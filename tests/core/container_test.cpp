#include "core/container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container_writer.h"
#include "core/mem.h"

namespace {

std::string random_text(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text(length, '\0');
  for (char& c : text) c = char(rng());
  return text;
}

// Unpacks with the engine; the result, or "<refused>".
std::string unpack(const std::vector<uint8_t>& bytes, uint8_t key) {
  uint8_t* block = nullptr;
  uint32_t length = 0;
  if (!container_unpack(&length, bytes.data(), uint32_t(bytes.size()), key, &block))
    return "<refused>";
  std::string out(reinterpret_cast<char*>(block), length);
  EXPECT_EQ(block[length], 0);  // text stays NUL-terminated
  mem_free(block);
  return out;
}

std::vector<uint8_t> pack(const std::string& data, uint8_t key) {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(container_pack(data.data(), uint32_t(data.size()), key, &block, &size), 1);
  std::vector<uint8_t> out(block, block + size);
  mem_free(block);
  return out;
}

TEST(Container, PackedBytesFollowTheFormatBothWays) {
  // Small (payload wholly scrambled) and large (only the first 4,096 payload bytes
  // scrambled: the independent reader undoes exactly that many).
  const std::string inputs[] = {"0123456789", random_text(20000, 1) + std::string(50000, 'x')};
  for (const std::string& data : inputs) {
    std::vector<uint8_t> packed = pack(data, 0x5A);
    ASSERT_GE(packed.size(), 16u);
    EXPECT_EQ(std::memcmp(packed.data(), "QVSF\0\0", 4), 0);
    EXPECT_EQ(packed[8], 1);
    EXPECT_EQ(packed[12], 1);
    std::string read;
    ASSERT_TRUE(container_read(packed, 0x5A, read));
    EXPECT_EQ(read, data);
    EXPECT_EQ(unpack(packed, 0x5A), data);
    EXPECT_EQ(unpack(container_build(data, 0x5A), 0x5A), data);
  }
  EXPECT_EQ(pack("payload", 1) == pack("payload", 2), false);
}

TEST(Container, StoredPayloadIsTakenAsIs) {
  for (uint32_t scrambled : {0u, 1u}) {
    std::vector<uint8_t> bytes = container_build("plain bytes", 9, {scrambled, 0});
    EXPECT_EQ(unpack(bytes, 9), "plain bytes") << scrambled;
  }
}

TEST(Container, PackRefusesEmptyInput) {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(container_pack("x", 0, 1, &block, &size), 0);
  EXPECT_EQ(container_pack(nullptr, 4, 1, &block, &size), 0);
  EXPECT_EQ(container_pack("data", 4, 1, nullptr, &size), 0);
  EXPECT_EQ(block, nullptr);
}

TEST(Container, DamagedAndHostileContainersAreRefusedUnchanged) {
  const std::string data = random_text(3000, 7) + std::string(3000, 'a');
  const std::vector<uint8_t> good = container_build(data, 0x33);
  auto with = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = good;
    for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
    return bytes;
  };
  auto truncated = [&](size_t size) {
    return std::vector<uint8_t>(good.begin(), good.begin() + long(size));
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t key;
  } cases[] = {
      {"shorter than the header", truncated(15), 0x33},
      {"header only", truncated(16), 0x33},
      {"stream cut short", truncated(good.size() - 9), 0x33},
      {"wrong magic", with(0, 0x46535652), 0x33},
      {"scrambled flag 2", with(8, 2), 0x33},
      {"compressed flag 2", with(12, 2), 0x33},
      {"unpacked length over the cap", with(4, (256u << 20) + 1), 0x33},
      {"unpacked length huge", with(4, 0xFFFFFFFFu), 0x33},
      // A 16-byte container claiming 256 MiB, and one claiming one byte more than its
      // stream could ever inflate to: refused before the block is allocated.
      {"unpacked length at the cap, no payload",
       [&] {
         std::vector<uint8_t> bytes = with(4, 256u << 20);
         bytes.resize(16);
         return bytes;
       }(),
       0x33},
      {"unpacked length past what the stream can give",
       with(4, uint32_t(good.size() - 16) * 1032 + 1), 0x33},
      {"unpacked length too small", with(4, uint32_t(data.size()) - 1), 0x33},
      {"unpacked length too large", with(4, uint32_t(data.size()) + 1), 0x33},
      {"wrong key", good, 0x34},
      {"stored payload of another length", container_build("abc", 1, {1, 0}), 1},
  };
  cases[std::size(cases) - 1].bytes[4] = 5;
  for (Case& c : cases) {
    std::vector<uint8_t> before = c.bytes;
    EXPECT_TRUE(unpack(c.bytes, c.key) == "<refused>") << c.what;
    EXPECT_EQ(c.bytes, before) << c.what;
  }
  uint8_t* block = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(container_unpack(&length, nullptr, 100, 1, &block), 0);
  EXPECT_EQ(container_unpack(nullptr, good.data(), uint32_t(good.size()), 0x33, &block), 0);
}

// A payload of exactly the largest unpacked size (256 MiB) unpacks; one byte more is refused
// before anything is read (see the table above).
TEST(Container, PayloadOfTheLargestSizeUnpacks) {
  constexpr uint32_t kLargest = 256u << 20;
  std::vector<uint8_t> bytes = {'Q', 'V', 'S', 'F'};
  for (uint32_t word : {kLargest, 0u, 1u})  // unpacked length, not scrambled, compressed
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(word >> (8 * i)));
  // The zlib stream of 256 MiB of zeros. After a full flush a piece of zeros deflates to the
  // same bytes every time, so the second piece's bytes stand for every later one; the
  // trailer's checksum is that of the whole.
  constexpr uint32_t kPiece = 1 << 20;
  const std::vector<uint8_t> zeros(kPiece, 0);
  auto deflate_piece = [&zeros](z_stream& z, int flush) {
    std::vector<uint8_t> out(deflateBound(&z, kPiece) + 64);
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = kPiece;
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  const std::vector<uint8_t> first = deflate_piece(z, Z_FULL_FLUSH);
  const std::vector<uint8_t> middle = deflate_piece(z, Z_FULL_FLUSH);
  std::vector<uint8_t> last = deflate_piece(z, Z_FINISH);
  deflateEnd(&z);
  uLong piece_sum = adler32(adler32(0, nullptr, 0), zeros.data(), kPiece), sum = piece_sum;
  for (uint32_t i = 1; i < kLargest / kPiece; ++i) sum = adler32_combine(sum, piece_sum, kPiece);
  for (int i = 0; i < 4; ++i) last[last.size() - 4 + size_t(i)] = uint8_t(sum >> (24 - 8 * i));
  bytes.insert(bytes.end(), first.begin(), first.end());
  for (uint32_t i = 2; i < kLargest / kPiece; ++i) bytes.insert(bytes.end(), middle.begin(), middle.end());
  bytes.insert(bytes.end(), last.begin(), last.end());
  uint8_t* block = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(container_unpack(&length, bytes.data(), uint32_t(bytes.size()), 0, &block), 1);
  EXPECT_EQ(length, kLargest);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[kLargest - 1], 0);
  EXPECT_EQ(block[kLargest], 0);  // the terminating zero
  mem_free(block);
}

}  // namespace
