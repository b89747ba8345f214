#include "core/container.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/archive_format.h"
#include "core/mem.h"

namespace {

constexpr char CONTAINER_MAGIC[4] = {'Q', 'V', 'S', 'F'};
constexpr uint32_t ZBUF_PIECE = 1024;

uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Inflates one zlib stream given as two consecutive pieces of input into out[0, out_size).
// 1 when the stream ends cleanly without needing more room.
int inflate_pieces(uint8_t* out, uint32_t out_size, const uint8_t* first, uint32_t first_length,
                   const uint8_t* rest, uint32_t rest_length, uint32_t* produced) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return 0;
  // One spare byte shows a stream that is longer than the room given.
  uint8_t spare = 0;
  z.next_out = out_size ? out : &spare;
  z.avail_out = out_size ? out_size : 1;
  const uint8_t* pieces[2] = {first, rest};
  uint32_t lengths[2] = {first_length, rest_length};
  int status = Z_OK;
  for (int i = 0; i < 2 && status == Z_OK; ++i) {
    if (!lengths[i]) continue;
    z.next_in = const_cast<Bytef*>(pieces[i]);
    z.avail_in = lengths[i];
    while (z.avail_in > 0 && status == Z_OK) {
      status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_OK && z.avail_out == 0) status = Z_BUF_ERROR;
    }
  }
  uint32_t written = uint32_t(z.total_out);
  inflateEnd(&z);
  if (status != Z_STREAM_END || written > out_size) return 0;
  if (produced) *produced = written;
  return 1;
}

}  // namespace

int zbuf_compress(uint32_t length, uint8_t** out_block, const void* data) {
  if (!out_block || (!data && length)) return -1;
  *out_block = nullptr;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return -1;
  uint8_t* block = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  int status = Z_OK;
  while (status == Z_OK) {
    uint32_t piece = left < ZBUF_PIECE ? left : ZBUF_PIECE;
    int flush = piece == left ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = piece;
    do {
      if (capacity - used < ZBUF_PIECE) {
        size_t grown = capacity ? capacity * 2 : 4 * ZBUF_PIECE;
        if (grown > size_t(INT_MAX)) {
          status = Z_MEM_ERROR;
          break;
        }
        uint8_t* bigger = static_cast<uint8_t*>(std::realloc(block, grown));
        if (!bigger) {
          status = Z_MEM_ERROR;
          break;
        }
        block = bigger;
        capacity = grown;
      }
      z.next_out = block + used;
      z.avail_out = ZBUF_PIECE;
      status = deflate(&z, flush);
      used += ZBUF_PIECE - z.avail_out;
    } while (status == Z_OK && (z.avail_in > 0 || (flush == Z_FINISH && z.avail_out == 0)));
    in += piece - z.avail_in;
    left -= piece - z.avail_in;
    if (status == Z_OK && flush == Z_FINISH) status = Z_BUF_ERROR;
  }
  deflateEnd(&z);
  if (status != Z_STREAM_END) {
    std::free(block);
    return -1;
  }
  *out_block = block;
  return int(used);
}

int zbuf_decompress(void* out, uint32_t out_size, const void* data, uint32_t length,
                    uint32_t* produced) {
  if (!out || !data || !length) return 0;
  return inflate_pieces(static_cast<uint8_t*>(out), out_size,
                        static_cast<const uint8_t*>(data), length, nullptr, 0, produced);
}

int container_pack(const void* data, uint32_t length, uint8_t key, uint8_t** out_block,
                   uint32_t* out_size) {
  if (!data || !length || !out_block || !out_size) return 0;
  uint8_t* stream = nullptr;
  int compressed = zbuf_compress(length, &stream, data);
  if (compressed <= 0) {
    std::free(stream);
    return 0;
  }
  uint32_t total = uint32_t(compressed) + CONTAINER_HEADER_SIZE;
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(total));
  if (!block) {
    std::free(stream);
    return 0;
  }
  std::memcpy(block, CONTAINER_MAGIC, 4);
  write_u32(block + 4, length);
  write_u32(block + 8, 1);
  write_u32(block + 12, 1);
  std::memcpy(block + CONTAINER_HEADER_SIZE, stream, size_t(compressed));
  std::free(stream);
  uint8_t* payload = block + CONTAINER_HEADER_SIZE;
  uint32_t scrambled = uint32_t(compressed) < CONTAINER_SCRAMBLE_LENGTH
                           ? uint32_t(compressed)
                           : CONTAINER_SCRAMBLE_LENGTH;
  for (uint32_t i = 0; i < scrambled; ++i) payload[i] = container_scramble_byte(payload[i], key);
  *out_block = block;
  *out_size = total;
  return 1;
}

int container_unpack(uint32_t* out_length, const void* data, uint32_t size, uint8_t key,
                     uint8_t** out_block) {
  return container_unpack_within(out_length, data, size, key, out_block, UNPACKED_SIZE_LIMIT);
}

int container_unpack_within(uint32_t* out_length, const void* data, uint32_t size, uint8_t key,
                            uint8_t** out_block, uint32_t limit) {
  if (!out_length || !data || !out_block || size < CONTAINER_HEADER_SIZE) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (std::memcmp(bytes, CONTAINER_MAGIC, 4) != 0) return 0;
  uint32_t unpacked = read_u32(bytes + 4);
  uint32_t scrambled_flag = read_u32(bytes + 8);
  uint32_t compressed_flag = read_u32(bytes + 12);
  if (scrambled_flag > 1 || compressed_flag > 1 || unpacked > limit) return 0;
  const uint8_t* payload = bytes + CONTAINER_HEADER_SIZE;
  uint32_t payload_length = size - CONTAINER_HEADER_SIZE;
  if (!compressed_flag && payload_length != unpacked) return 0;
  if (compressed_flag && unpacked > uint64_t(payload_length) * INFLATE_RATIO_LIMIT) return 0;

  // The scrambled prefix is undone in a copy, so the caller's data stay as they are.
  uint8_t prefix[CONTAINER_SCRAMBLE_LENGTH];
  uint32_t prefix_length = 0;
  if (scrambled_flag) {
    prefix_length =
        payload_length < CONTAINER_SCRAMBLE_LENGTH ? payload_length : CONTAINER_SCRAMBLE_LENGTH;
    for (uint32_t i = 0; i < prefix_length; ++i)
      prefix[i] = container_unscramble_byte(payload[i], key);
  }
  const uint8_t* head = scrambled_flag ? prefix : payload;
  const uint8_t* rest = payload + prefix_length;
  uint32_t rest_length = payload_length - prefix_length;

  uint8_t* block = static_cast<uint8_t*>(mem_alloc(size_t(unpacked) + 1));
  if (!block) return 0;
  if (compressed_flag) {
    uint32_t produced = 0;
    if (!inflate_pieces(block, unpacked, head, prefix_length, rest, rest_length, &produced) ||
        produced != unpacked) {
      mem_free(block);
      return 0;
    }
  } else {
    std::memcpy(block, head, prefix_length);
    std::memcpy(block + prefix_length, rest, rest_length);
  }
  *out_block = block;
  *out_length = unpacked;
  return 1;
}
