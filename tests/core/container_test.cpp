#include "core/container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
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

namespace {

// Packs in pieces of the given sizes (the last repeated to the end).
std::vector<uint8_t> pack_in_pieces(const std::string& data, uint8_t key,
                                    const std::vector<uint32_t>& pieces) {
  ContainerPacker p;
  EXPECT_EQ(container_packer_begin(&p, uint32_t(data.size()), key), 1);
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    const uint32_t n = uint32_t(std::min<size_t>(pieces[std::min(i, pieces.size() - 1)], data.size() - at));
    EXPECT_EQ(container_packer_feed(&p, data.data() + at, n), 1);
    at += n;
  }
  uint8_t* block = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(container_packer_finish(&p, &block, &size), 1);
  std::vector<uint8_t> out(block, block + size);
  mem_free(block);
  return out;
}

// Reads the payload in pieces of the given sizes; "<refused>" when a read or the finish
// fails.
std::string read_in_pieces(const std::vector<uint8_t>& bytes, uint8_t key,
                           const std::vector<uint32_t>& pieces) {
  ContainerReader r;
  uint32_t length = 0;
  if (!container_reader_begin(&r, bytes.data(), uint32_t(bytes.size()), key, 256u << 20,
                              &length))
    return "<refused>";
  std::string out(length, '\0');
  size_t at = 0;
  for (size_t i = 0; at < length; i++) {
    const uint32_t n = uint32_t(std::min<size_t>(pieces[std::min(i, pieces.size() - 1)], length - at));
    if (!container_reader_read(&r, out.data() + at, n)) {
      container_reader_end(&r);
      return "<refused>";
    }
    at += n;
  }
  return container_reader_finish(&r) ? out : "<refused>";
}

// A snapshot-shaped payload: a 16-byte header and two 30,720-byte records, each a few bytes
// of its own followed by zeros.
std::string two_records() {
  std::string data("QVSF\xC5\x57\xF2\xF1\x10\xF0\x00\x00\x02\x00\x00\x00", 16);
  for (int record = 0; record < 2; record++) {
    std::string slot(30720, '\0');
    for (int i = 0; i < 40; i++) slot[size_t(i)] = char(record * 101 + i * 7);
    slot.replace(40, 9, record ? "second!!!" : "first rec");
    data += slot;
  }
  return data;
}

// The container of two_records() under key 0x5D, as the whole-buffer packer has always
// written it.
const uint8_t kTwoRecordsContainer[] = {
    0x51, 0x56, 0x53, 0x46, 0x10, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x7F, 0x56, 0x23, 0x9D, 0x26, 0x98, 0x12, 0x76,
    0x54, 0x54, 0x29, 0x84, 0xED, 0xF7, 0xAF, 0x03, 0x13, 0xAB, 0xC3, 0x97,
    0xCC, 0xDF, 0x5A, 0x19, 0xCF, 0x0E, 0x9E, 0x45, 0x2A, 0x0E, 0x6B, 0xCC,
    0x89, 0x56, 0xD5, 0x97, 0x7B, 0x6D, 0x9E, 0x7B, 0x6D, 0x9E, 0x7B, 0x6D,
    0x9E, 0x7B, 0x6D, 0x9E, 0x7B, 0x6D, 0x8D, 0x89, 0xB3, 0xAD, 0x59, 0x7B,
    0x6D, 0x9E, 0x1F, 0xB8, 0xD1, 0x38, 0xB8, 0x45, 0xE8, 0x9E, 0x4D, 0xD2,
    0x46, 0x7D, 0xA8, 0x0D, 0x29, 0x44, 0x92, 0xDA, 0x99, 0x79, 0x2D, 0xD4,
    0x77, 0xA7, 0xD2, 0xB8, 0x2C, 0x84, 0xD6, 0xE3, 0x5E, 0x8F, 0x03, 0x28,
    0x9A, 0xAE, 0xAB, 0xAB, 0x42, 0x06, 0xBA, 0x6C, 0x42, 0x96, 0x07, 0x33,
    0x21, 0xBF, 0x23, 0x91, 0x70, 0x8D, 0x4B, 0x4C, 0x71, 0x0C, 0x18, 0xED,
    0x66, 0x47, 0x40, 0xB9, 0xED, 0x70, 0x22, 0xCA, 0xD7, 0x03, 0x6A, 0xCD,
    0xD9, 0x10, 0x80, 0x1E, 0xFC, 0x6A, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54,
    0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54,
    0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0xC4,
    0x39, 0x30, 0x95, 0xA3, 0xDE, 0xCB, 0x48, 0xA4, 0x66, 0x04, 0xCE, 0x45,
    0x9D, 0x6A, 0x6A, 0x74, 0xF6, 0x14, 0x33, 0x5B, 0x6B, 0xF1, 0x5B, 0x69,
    0x57, 0x6C, 0x78, 0x2B, 0xF8, 0xD3, 0xD2, 0x8B, 0x09, 0x5E, 0x56, 0xEE,
    0x56, 0xB5, 0x30, 0xD0, 0xEA, 0xFC, 0x79, 0x49, 0x81, 0x44, 0x6F, 0x40,
    0xCD, 0xA1, 0x76, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54,
    0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54,
    0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x54, 0x29, 0x84, 0x0B, 0xE0, 0x6C,
    0x2A, 0x7B, 0x0E
};

}  // namespace

// A payload packed in pieces is byte for byte the container the whole buffer packs to, and
// read back in pieces it is the payload the whole-buffer reader gives; the fixed container
// of a snapshot-shaped payload reads and repacks exactly.
TEST(Container, PiecesMatchTheWholeBufferFormBothWays) {
  const std::string inputs[] = {"0123456789", random_text(5000, 3),
                                random_text(20000, 1) + std::string(50000, 'x'), two_records()};
  const std::vector<uint32_t> splits[] = {{1}, {7, 4096, 13}, {16, 30720}, {1u << 30}};
  for (const std::string& data : inputs) {
    const std::vector<uint8_t> whole = pack(data, 0x5D);
    for (const std::vector<uint32_t>& split : splits) {
      EXPECT_TRUE(pack_in_pieces(data, 0x5D, split) == whole) << data.size() << " " << split[0];
      EXPECT_TRUE(read_in_pieces(whole, 0x5D, split) == data) << data.size() << " " << split[0];
    }
    EXPECT_EQ(container_check(whole.data(), uint32_t(whole.size()), 0x5D, 256u << 20), 1);
  }
  const std::vector<uint8_t> fixture(std::begin(kTwoRecordsContainer), std::end(kTwoRecordsContainer));
  const std::string payload = two_records();
  EXPECT_TRUE(pack(payload, 0x5D) == fixture);
  EXPECT_TRUE(pack_in_pieces(payload, 0x5D, {16, 30720}) == fixture);
  EXPECT_TRUE(read_in_pieces(fixture, 0x5D, {16, 30720}) == payload);
  EXPECT_TRUE(unpack(fixture, 0x5D) == payload);
  // A stored (not compressed) payload, scrambled or not, reads in pieces too.
  for (uint32_t scrambled : {0u, 1u})
    EXPECT_TRUE(read_in_pieces(container_build(payload, 9, {scrambled, 0}), 9, {7, 4000, 30720}) == payload)
        << scrambled;
}

// The reader refuses in pieces what the whole-buffer reader refuses, and a read past the
// payload; the packer refuses more or fewer bytes than it announced.
TEST(Container, PiecesRefuseWhatTheWholeBufferFormRefuses) {
  const std::string data = random_text(3000, 7) + std::string(30000, 'a');
  const std::vector<uint8_t> good = container_build(data, 0x33);
  auto with = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = good;
    for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
    return bytes;
  };
  std::vector<uint8_t> garbled = good;
  garbled[good.size() / 2] ^= 0x55;
  const std::vector<uint8_t> cases[] = {
      std::vector<uint8_t>(good.begin(), good.begin() + 15),
      std::vector<uint8_t>(good.begin(), good.end() - 9),
      with(4, uint32_t(data.size()) - 1),
      with(4, uint32_t(data.size()) + 1),
      with(4, (256u << 20) + 1),
      with(8, 2),
      garbled,
  };
  for (const std::vector<uint8_t>& c : cases) {
    EXPECT_EQ(unpack(c, 0x33), "<refused>");
    EXPECT_EQ(read_in_pieces(c, 0x33, {16, 30720}), "<refused>") << &c - cases;
    EXPECT_EQ(container_check(c.data(), uint32_t(c.size()), 0x33, 256u << 20), 0) << &c - cases;
  }
  EXPECT_EQ(read_in_pieces(good, 0x34, {100}), "<refused>");
  // A read past the payload's end fails and every later read fails too.
  ContainerReader r;
  uint32_t length = 0;
  ASSERT_EQ(container_reader_begin(&r, good.data(), uint32_t(good.size()), 0x33, 256u << 20, &length), 1);
  std::string out(length + 1, '\0');
  EXPECT_EQ(container_reader_read(&r, out.data(), length + 1), 0);
  EXPECT_EQ(container_reader_read(&r, out.data(), 1), 0);
  EXPECT_EQ(container_reader_finish(&r), 0);
  // The packer: more than announced, or fewer.
  ContainerPacker p;
  uint8_t* block = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(container_packer_begin(&p, 4, 1), 1);
  EXPECT_EQ(container_packer_feed(&p, "abcde", 5), 0);
  EXPECT_EQ(container_packer_finish(&p, &block, &size), 0);
  ASSERT_EQ(container_packer_begin(&p, 4, 1), 1);
  EXPECT_EQ(container_packer_feed(&p, "abc", 3), 1);
  EXPECT_EQ(container_packer_finish(&p, &block, &size), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(container_packer_begin(&p, 0, 1), 0);
}
