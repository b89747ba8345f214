// Packed containers: a 16-byte header followed by a zlib stream whose first bytes are
// scrambled with a key byte taken from the file's name. Every save-folder file is one.
#pragma once
#include <cstdint>

struct ContainerHeader {
  char magic[4];             // "QVSF"
  uint32_t unpacked_length;  // bytes before packing
  uint32_t scrambled;        // 1: the first min(payload, 4,096) bytes are scrambled
  uint32_t compressed;       // 1: the payload is a zlib stream
};
constexpr uint32_t CONTAINER_HEADER_SIZE = 16;

// Packs `length` bytes; on success *out_block is a new mem_alloc block holding the container
// and *out_size its size. 0 for null or empty input, null outputs or a compression failure.
int container_pack(const void* data, uint32_t length, uint8_t key, uint8_t** out_block,
                   uint32_t* out_size);
// Unpacks a container of `size` bytes; on success *out_block is a new zeroed mem_alloc block
// of unpacked length + 1 bytes and *out_length the unpacked length. The input is not changed.
// 0 for null arguments, a wrong magic or flag, an unpacked length over 256 MiB, or data that
// do not unpack to exactly the unpacked length.
int container_unpack(uint32_t* out_length, const void* data, uint32_t size, uint8_t key,
                     uint8_t** out_block);
// The same with another cap on the unpacked length: a file whose writer writes larger
// payloads (the scene snapshot) is read up to that writer's own cap.
int container_unpack_within(uint32_t* out_length, const void* data, uint32_t size, uint8_t key,
                            uint8_t** out_block, uint32_t limit);

// Compresses a whole buffer into one zlib stream (default level, 15-bit window); *out_block
// is a malloc block (free with free()). Returns the compressed length, or -1.
int zbuf_compress(uint32_t length, uint8_t** out_block, const void* data);
// Inflates a whole zlib stream into `out`; 1 when the stream ended cleanly within
// `out_size` bytes, with *produced (when given) the bytes written.
int zbuf_decompress(void* out, uint32_t out_size, const void* data, uint32_t length,
                    uint32_t* produced);

// Packing a payload piece by piece: the container is the same, byte for byte, as
// container_pack of the whole payload, but the payload is never held whole. The length is
// announced first and every byte of it must be fed before the finish.
struct ContainerPacker {
  void* stream;        // the deflate state (null once ended)
  uint8_t* block;      // the container so far: header room, then the zlib stream (mem_alloc)
  uint32_t used;       // bytes of `block` in use
  uint32_t capacity;
  uint32_t length;     // the payload length announced
  uint32_t fed;        // payload bytes fed so far
  uint8_t key;
  int failed;
};
// 1, or 0 (nothing held) for an empty length or no memory.
int container_packer_begin(ContainerPacker* packer, uint32_t length, uint8_t key);
// Feeds the next bytes of the payload; 0 once anything failed or more than the announced
// length is fed.
int container_packer_feed(ContainerPacker* packer, const void* data, uint32_t n);
// Ends the stream, writes the header and scrambles the prefix; on success the container is
// handed over as with container_pack. Fails unless exactly the announced length was fed.
// The packer holds nothing afterwards, whatever the result.
int container_packer_finish(ContainerPacker* packer, uint8_t** out_block, uint32_t* out_size);
// Drops what the packer holds (after a failure, or to give up).
void container_packer_abort(ContainerPacker* packer);

// Reading a container's payload piece by piece, in order, without unpacking it whole. The
// container's bytes stay the caller's and must outlive the reader.
struct ContainerReader {
  void* stream;              // the inflate state, null for a stored payload or once ended
  const uint8_t* rest;       // the payload after the scrambled prefix
  uint32_t rest_length;
  uint32_t length;           // the payload's length (the header's unpacked length)
  uint32_t produced;         // payload bytes handed out so far
  uint32_t prefix_length;
  uint32_t prefix_used;      // stored payloads: prefix bytes handed out
  int compressed;
  int failed;
  uint8_t prefix[4096];      // the payload's first bytes with the scrambling undone
};
// Checks the header as container_unpack_within does (magic, flags, `limit`, the inflate
// ratio) and starts reading; *out_length is the payload's length. 1 or 0 (nothing held).
int container_reader_begin(ContainerReader* reader, const void* data, uint32_t size,
                           uint8_t key, uint32_t limit, uint32_t* out_length);
// The next `n` bytes of the payload into `out`: 1 when all of them came, 0 (and every later
// read fails) for a read past the payload's length or a stream that breaks or ends early.
int container_reader_read(ContainerReader* reader, void* out, uint32_t n);
// Reads what is left of the payload and ends the reader: 1 when the payload was whole, so
// the container is one container_unpack accepts. The reader holds nothing afterwards.
int container_reader_finish(ContainerReader* reader);
// Ends the reader without reading the rest.
void container_reader_end(ContainerReader* reader);
// 1 when the whole container unpacks within `limit`: read through in pieces, never held.
int container_check(const void* data, uint32_t size, uint8_t key, uint32_t limit);
