// Little-endian byte streams for records that reach files: a writer that grows its own block
// and a reader that never reads past its end.
#pragma once
#include <cstddef>
#include <cstdint>

// A growing block (mem_alloc). `failed` is set once a block could not grow; later writes
// do nothing. A writer made by bytes_writer_over (`fixed`) writes into the caller's block
// instead: a write that would pass its end sets `failed`, and the block is never freed here.
struct ByteWriter {
  uint8_t* data;
  size_t size;
  size_t capacity;
  int failed;
  int fixed;
};

// A cursor over [pos, end). A read past the end reads nothing, sets `failed` and leaves the
// cursor where it was; every later read then fails too.
struct ByteReader {
  const uint8_t* pos;
  const uint8_t* end;
  int failed;
};

int bytes_put(ByteWriter* out, const void* data, size_t n);
int bytes_put_u32(ByteWriter* out, uint32_t value);
inline int bytes_put_i32(ByteWriter* out, int32_t value) {
  return bytes_put_u32(out, uint32_t(value));
}
int bytes_put_u16(ByteWriter* out, uint16_t value);
int bytes_put_u8(ByteWriter* out, uint8_t value);
// A double as its eight bytes, little-endian.
int bytes_put_f64(ByteWriter* out, double value);
// The text's bytes and four zero bytes (its NUL and three more).
int bytes_put_text4(ByteWriter* out, const char* text);
void bytes_writer_free(ByteWriter* out);
// A writer over the caller's block of `capacity` bytes, which it never grows.
ByteWriter bytes_writer_over(void* block, size_t capacity);

ByteReader bytes_reader(const void* data, size_t size);
int bytes_get(ByteReader* in, void* data, size_t n);
int bytes_get_u32(ByteReader* in, uint32_t* value);
int bytes_get_i32(ByteReader* in, int32_t* value);
int bytes_get_u16(ByteReader* in, uint16_t* value);
int bytes_get_u8(ByteReader* in, uint8_t* value);
int bytes_get_f64(ByteReader* in, double* value);
int bytes_skip(ByteReader* in, size_t n);
// A text written by bytes_put_text4: refused (0, failed) when it has no NUL, when it does
// not fit `size` with its NUL, or when the three bytes after the NUL are missing.
int bytes_get_text4(ByteReader* in, char* buffer, size_t size);
// Reads a text up to its NUL (the NUL is consumed): at most size - 1 bytes are kept, the
// rest up to the NUL skipped. 0 (nothing consumed) when no NUL comes before the end.
int bytes_get_text(ByteReader* in, char* buffer, size_t size);
