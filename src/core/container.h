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
