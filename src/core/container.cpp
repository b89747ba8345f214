/*
 * Builds and reads containers made of a 16-byte header (magic, unpacked length, scrambled flag,
 * compressed flag) and a payload whose first bytes, up to CONTAINER_SCRAMBLE_LENGTH, are passed
 * through the key's scrambling. Whole buffers go through container_pack and
 * container_unpack_within, built on zbuf_compress and inflate_pieces. ContainerPacker and
 * ContainerReader do the same work piece by piece, with the same header layout and checks. Readers
 * undo the scrambling in a copy and feed it to inflate ahead of the caller's remaining bytes, so
 * input is never changed. Packers and readers must be begun, then fed or read in order, then
 * finished or ended to release their zlib state.
 */
#include "core/container.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/archive_format.h"
#include "core/mem.h"

namespace {

constexpr char CONTAINER_MAGIC[4] = {'Q', 'V', 'S', 'F'};
// zbuf_compress feeds deflate at most this many input bytes at a time and keeps this much free
// output room before each deflate call.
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
  // The two pieces let a caller pass an unscrambled prefix copy and then the untouched rest;
  // inflate keeps its state across them, so they are read as one stream.
  const uint8_t* pieces[2] = {first, rest};
  uint32_t lengths[2] = {first_length, rest_length};
  int status = Z_OK;
  for (int i = 0; i < 2 && status == Z_OK; ++i) {
    if (!lengths[i]) continue;
    z.next_in = const_cast<Bytef*>(pieces[i]);
    z.avail_in = lengths[i];
    while (z.avail_in > 0 && status == Z_OK) {
      status = inflate(&z, Z_NO_FLUSH);
      // Output room used up while the stream wants more means the data are longer than out_size,
      // and Z_BUF_ERROR ends both loops. With out_size 0 the spare byte plays this role: a stream
      // that writes into it gives total_out 1 > 0, refused below.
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
    // For length 2500 the pieces are 1024, 1024 and 452, the last given with Z_FINISH. For length
    // 0 the first piece is already the last.
    uint32_t piece = left < ZBUF_PIECE ? left : ZBUF_PIECE;
    int flush = piece == left ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = piece;
    do {
      // The block starts at 4096 bytes and doubles. Stopping at INT_MAX keeps the returned length
      // representable as an int.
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
    // A Z_FINISH pass that did not reach Z_STREAM_END ends the outer loop as a failure instead of
    // feeding the last piece again.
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
  // zbuf_compress caps its output at INT_MAX, so adding the 16 header bytes cannot wrap in 32
  // bits.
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
  // Scrambling covers min(compressed, 4096) bytes of the stream after the header: a 1000-byte
  // stream is scrambled whole, a 10000-byte one only in its first 4096 bytes.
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
  // Flags must be exactly 0 or 1, and the announced length is capped before any memory is taken
  // for it.
  if (scrambled_flag > 1 || compressed_flag > 1 || unpacked > limit) return 0;
  const uint8_t* payload = bytes + CONTAINER_HEADER_SIZE;
  uint32_t payload_length = size - CONTAINER_HEADER_SIZE;
  if (!compressed_flag && payload_length != unpacked) return 0;
  // A stored payload must be exactly the announced length. A compressed one may expand at most
  // INFLATE_RATIO_LIMIT times, computed in 64 bits so the product cannot wrap.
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

  // One byte more than the payload, computed in size_t so that unpacked + 1 cannot wrap.
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(size_t(unpacked) + 1));
  if (!block) return 0;
  if (compressed_flag) {
    uint32_t produced = 0;
    // A stream that ends cleanly but short is refused here; a longer one already fails inside
    // inflate_pieces.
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

// ---- Packing and unpacking in pieces ----

namespace {

constexpr uint32_t PACKER_OUT_PIECE = 16384;

z_stream* deflate_of(ContainerPacker* p) { return static_cast<z_stream*>(p->stream); }
z_stream* inflate_of(ContainerReader* r) { return static_cast<z_stream*>(r->stream); }

// Makes room for at least one more output piece; false when the container would pass what
// a 32-bit size holds or memory runs out.
bool packer_room(ContainerPacker* p) {
  if (p->capacity - p->used >= PACKER_OUT_PIECE) return true;
  // Doubling is done in 64 bits and refused past UINT32_MAX, because used, capacity and the
  // returned size are 32-bit: 65536 grows to 131072, then 262144.
  const uint64_t grown = uint64_t(p->capacity) * 2;
  if (grown > UINT32_MAX) return false;
  uint8_t* bigger = static_cast<uint8_t*>(std::realloc(p->block, size_t(grown)));
  if (!bigger) return false;
  p->block = bigger;
  p->capacity = uint32_t(grown);
  return true;
}

// Runs deflate over what is fed (flush Z_NO_FLUSH) or to its end (Z_FINISH); false on any
// failure.
bool packer_run(ContainerPacker* p, int flush) {
  z_stream* z = deflate_of(p);
  // With Z_NO_FLUSH the loop ends once deflate has taken all input and still left output room, so
  // nothing more is pending; with Z_FINISH it repeats until Z_STREAM_END. Z_BUF_ERROR only means
  // no progress and is not treated as failure.
  for (;;) {
    if (!packer_room(p)) return false;
    z->next_out = p->block + p->used;
    z->avail_out = PACKER_OUT_PIECE;
    const int status = deflate(z, flush);
    p->used += PACKER_OUT_PIECE - z->avail_out;
    if (flush == Z_FINISH) {
      if (status == Z_STREAM_END) return true;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      continue;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    if (z->avail_in == 0 && z->avail_out != 0) return true;
  }
}

// Every owned field is reset, so dropping twice, or finishing after an abort, finds nothing to
// free.
void packer_drop(ContainerPacker* p) {
  if (z_stream* z = deflate_of(p)) {
    deflateEnd(z);
    delete z;
  }
  std::free(p->block);
  p->stream = nullptr;
  p->block = nullptr;
  p->used = p->capacity = 0;
}

}  // namespace

int container_packer_begin(ContainerPacker* p, uint32_t length, uint8_t key) {
  if (!p) return 0;
  // Zeroing first leaves a packer whose begin failed with null stream and block, so finish or
  // abort on it is harmless.
  std::memset(p, 0, sizeof *p);
  if (!length) return 0;
  z_stream* z = new (std::nothrow) z_stream;
  if (!z) return 0;
  std::memset(z, 0, sizeof *z);
  // The parameters of zbuf_compress, so the stream is the one a whole-buffer pack makes.
  if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z;
    return 0;
  }
  p->stream = z;
  p->capacity = 4 * PACKER_OUT_PIECE;
  p->block = static_cast<uint8_t*>(std::malloc(p->capacity));
  if (!p->block) {
    packer_drop(p);
    return 0;
  }
  // The header room is skipped here and filled only in finish, once the stream is complete.
  p->used = CONTAINER_HEADER_SIZE;
  p->length = length;
  p->key = key;
  return 1;
}

int container_packer_feed(ContainerPacker* p, const void* data, uint32_t n) {
  if (!p || !p->stream || p->failed) return 0;
  if (!n) return 1;
  // fed never exceeds length, so length - fed cannot wrap. Overfeeding or null data marks the
  // packer failed for good, and fed grows only after deflate has taken all n bytes.
  if (!data || n > p->length - p->fed) {
    p->failed = 1;
    return 0;
  }
  z_stream* z = deflate_of(p);
  z->next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
  z->avail_in = n;
  if (!packer_run(p, Z_NO_FLUSH)) {
    p->failed = 1;
    return 0;
  }
  p->fed += n;
  return 1;
}

int container_packer_finish(ContainerPacker* p, uint8_t** out_block, uint32_t* out_size) {
  if (!p) return 0;
  // && stops at the first false check, so the Z_FINISH run happens only for a healthy packer fed
  // exactly its announced length.
  const bool ok = p->stream && !p->failed && p->fed == p->length && out_block && out_size &&
                  packer_run(p, Z_FINISH);
  // The container is copied into an exactly sized block so the working block's spare capacity is
  // not handed out. The header then overwrites the reserved room, and the prefix is scrambled as
  // container_pack does.
  uint8_t* block = ok ? static_cast<uint8_t*>(mem_alloc_unzeroed(p->used)) : nullptr;
  if (block) {
    std::memcpy(block, p->block, p->used);
    std::memcpy(block, CONTAINER_MAGIC, 4);
    write_u32(block + 4, p->length);
    write_u32(block + 8, 1);
    write_u32(block + 12, 1);
    uint8_t* payload = block + CONTAINER_HEADER_SIZE;
    const uint32_t compressed = p->used - CONTAINER_HEADER_SIZE;
    const uint32_t scrambled =
        compressed < CONTAINER_SCRAMBLE_LENGTH ? compressed : CONTAINER_SCRAMBLE_LENGTH;
    for (uint32_t i = 0; i < scrambled; ++i) payload[i] = container_scramble_byte(payload[i], p->key);
    *out_block = block;
    *out_size = p->used;
  }
  packer_drop(p);
  return block ? 1 : 0;
}

void container_packer_abort(ContainerPacker* p) {
  if (p) packer_drop(p);
}

int container_reader_begin(ContainerReader* r, const void* data, uint32_t size, uint8_t key,
                           uint32_t limit, uint32_t* out_length) {
  if (!r) return 0;
  std::memset(r, 0, sizeof *r);
  // failed is set before any check, so every early return leaves a reader that refuses reads.
  // stream is null after the memset, so ending the reader is harmless.
  r->failed = 1;
  if (!data || !out_length || size < CONTAINER_HEADER_SIZE) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (std::memcmp(bytes, CONTAINER_MAGIC, 4) != 0) return 0;
  const uint32_t unpacked = read_u32(bytes + 4);
  const uint32_t scrambled_flag = read_u32(bytes + 8);
  const uint32_t compressed_flag = read_u32(bytes + 12);
  if (scrambled_flag > 1 || compressed_flag > 1 || unpacked > limit) return 0;
  const uint8_t* payload = bytes + CONTAINER_HEADER_SIZE;
  const uint32_t payload_length = size - CONTAINER_HEADER_SIZE;
  if (!compressed_flag && payload_length != unpacked) return 0;
  if (compressed_flag && unpacked > uint64_t(payload_length) * INFLATE_RATIO_LIMIT) return 0;
  static_assert(sizeof r->prefix == CONTAINER_SCRAMBLE_LENGTH);
  if (scrambled_flag) {
    r->prefix_length =
        payload_length < CONTAINER_SCRAMBLE_LENGTH ? payload_length : CONTAINER_SCRAMBLE_LENGTH;
    for (uint32_t i = 0; i < r->prefix_length; ++i)
      r->prefix[i] = container_unscramble_byte(payload[i], key);
  }
  r->rest = payload + r->prefix_length;
  r->rest_length = payload_length - r->prefix_length;
  r->length = unpacked;
  r->compressed = int(compressed_flag);
  if (r->compressed) {
    z_stream* z = new (std::nothrow) z_stream;
    if (!z) return 0;
    std::memset(z, 0, sizeof *z);
    if (inflateInit(z) != Z_OK) {
      delete z;
      return 0;
    }
    // The unscrambled prefix first, then the rest straight from the caller's bytes.
    z->next_in = r->prefix_length ? r->prefix : const_cast<Bytef*>(r->rest);
    z->avail_in = r->prefix_length ? r->prefix_length : r->rest_length;
    // Without a prefix the rest goes to inflate now and rest_length is cleared so reader_inflate
    // does not feed it twice. Otherwise rest_length stays set until the prefix is used up.
    if (!r->prefix_length) r->rest_length = 0;
    r->stream = z;
  }
  r->failed = 0;
  *out_length = unpacked;
  return 1;
}

namespace {

// Inflates into out[0, n): 1 when all n bytes came; `at_end` asks that the stream end
// exactly there.
int reader_inflate(ContainerReader* r, uint8_t* out, uint32_t n, bool at_end) {
  z_stream* z = inflate_of(r);
  z->next_out = out;
  z->avail_out = n;
  int status = Z_OK;
  while (z->avail_out > 0 || (at_end && status != Z_STREAM_END)) {
    if (z->avail_in == 0 && r->rest_length) {
      z->next_in = const_cast<Bytef*>(r->rest);
      z->avail_in = r->rest_length;
      r->rest_length = 0;
    }
    // A spare byte past the end shows a stream longer than its announced length.
    uint8_t spare = 0;
    const bool past = z->avail_out == 0;
    if (past) {
      z->next_out = &spare;
      z->avail_out = 1;
    }
    status = inflate(z, Z_NO_FLUSH);
    // A byte landing in the spare means more payload than the header announced. avail_out goes
    // back to 0 so the loop still sees the output as full.
    if (past && z->avail_out == 0) return 0;
    if (past) z->avail_out = 0;
    if (status == Z_STREAM_END) {
      if (z->avail_out > 0) return 0;
      break;
    }
    // Any other status fails. This includes Z_BUF_ERROR when input runs out before the stream
    // ends, which is a truncated payload.
    if (status != Z_OK) return 0;
  }
  if (at_end && status != Z_STREAM_END) return 0;
  return 1;
}

}  // namespace

int container_reader_read(ContainerReader* r, void* out, uint32_t n) {
  if (!r || r->failed) return 0;
  if (!n) return 1;
  // produced never exceeds length, so the subtraction cannot wrap.
  if (!out || n > r->length - r->produced) {
    r->failed = 1;
    return 0;
  }
  uint8_t* to = static_cast<uint8_t*>(out);
  if (r->compressed) {
    if (!reader_inflate(r, to, n, false)) {
      r->failed = 1;
      return 0;
    }
  } else {
    // Prefix bytes come first, then offset locates the read in rest. With prefix 4096, produced
    // 4000 and n 200, 96 bytes come from the prefix and 104 from rest at offset 0.
    uint32_t from_prefix = r->prefix_length - r->prefix_used;
    if (from_prefix > n) from_prefix = n;
    std::memcpy(to, r->prefix + r->prefix_used, from_prefix);
    r->prefix_used += from_prefix;
    if (n > from_prefix) {
      const uint32_t offset = r->produced + from_prefix - r->prefix_length;
      std::memcpy(to + from_prefix, r->rest + offset, n - from_prefix);
    }
  }
  r->produced += n;
  return 1;
}

int container_reader_finish(ContainerReader* r) {
  if (!r) return 0;
  bool ok = !r->failed;
  uint8_t scratch[16384];
  while (ok && r->produced < r->length) {
    const uint32_t left = r->length - r->produced;
    ok = container_reader_read(r, scratch, left < sizeof scratch ? left : uint32_t(sizeof scratch));
  }
  // The stream must end exactly at the payload's length.
  if (ok && r->compressed) ok = reader_inflate(r, scratch, 0, true);
  // The reader is ended on every path, so the zlib state is released even after a failed read.
  container_reader_end(r);
  return ok ? 1 : 0;
}

void container_reader_end(ContainerReader* r) {
  if (!r) return;
  if (z_stream* z = inflate_of(r)) {
    inflateEnd(z);
    delete z;
  }
  r->stream = nullptr;
  // Nulling stream lets end run twice; container_check relies on this after finish has already
  // ended the reader.
  r->failed = 1;
}

int container_check(const void* data, uint32_t size, uint8_t key, uint32_t limit) {
  // The reader holds a 4096-byte prefix array and is allocated with new instead of on the stack.
  // finish runs only when begin succeeded.
  ContainerReader* r = new (std::nothrow) ContainerReader;
  if (!r) return 0;
  uint32_t length = 0;
  const int ok = container_reader_begin(r, data, size, key, limit, &length) &&
                 container_reader_finish(r);
  container_reader_end(r);
  delete r;
  return ok;
}
