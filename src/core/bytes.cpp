/*
 * Writes values into a ByteWriter and reads them back from a ByteReader, least significant byte
 * first. Every put goes through bytes_put, which either grows an owned block or refuses to pass
 * the end of a caller's fixed block. Each get is checked against the reader's end before anything
 * is copied. Once a call sets `failed`, later puts or gets on the same writer or reader return 0,
 * so a run of calls can be checked once at the end.
 */
#include "core/bytes.h"

#include <cstring>

#include "core/mem.h"

// Capacity starts at 256 and doubles until the bytes fit: size 200 plus 100 in a 256-byte block
// grows it to 512. Doubling fails once capacity passes a quarter of SIZE_MAX, so it cannot
// overflow. The old contents are copied before the old block is freed.
int bytes_put(ByteWriter* out, const void* data, size_t n) {
  if (!out || out->failed) return 0;
  if (n == 0) return 1;
  if (out->size + n > out->capacity) {
    if (out->fixed) {
      out->failed = 1;
      return 0;
    }
    size_t capacity = out->capacity ? out->capacity : 256;
    while (capacity < out->size + n) {
      if (capacity > (SIZE_MAX >> 2)) {
        out->failed = 1;
        return 0;
      }
      capacity *= 2;
    }
    uint8_t* grown = static_cast<uint8_t*>(mem_alloc(capacity));
    if (!grown) {
      out->failed = 1;
      return 0;
    }
    if (out->size) std::memcpy(grown, out->data, out->size);
    mem_free(out->data);
    out->data = grown;
    out->capacity = capacity;
  }
  std::memcpy(out->data + out->size, data, n);
  out->size += n;
  return 1;
}

int bytes_put_u32(ByteWriter* out, uint32_t value) {
  // Low byte first: 0x01020304 is written as 04 03 02 01.
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
  return bytes_put(out, b, 4);
}

void bytes_writer_free(ByteWriter* out) {
  if (!out) return;
  // A fixed block belongs to the caller and is left alone; zeroing the writer makes a second free
  // harmless.
  if (!out->fixed) mem_free(out->data);
  *out = ByteWriter{};
}

ByteWriter bytes_writer_over(void* block, size_t capacity) {
  ByteWriter w{};
  w.data = static_cast<uint8_t*>(block);
  // A null block gives a writer that has already failed, so every put returns 0.
  w.capacity = block ? capacity : 0;
  w.failed = block ? 0 : 1;
  w.fixed = 1;
  return w;
}

ByteReader bytes_reader(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return ByteReader{p, p ? p + size : p, 0};
}

int bytes_get(ByteReader* in, void* data, size_t n) {
  if (!in || in->failed) return 0;
  // end - pos is the bytes left; the check comes before copying, so a short read moves nothing.
  if (size_t(in->end - in->pos) < n) {
    in->failed = 1;
    return 0;
  }
  if (n) std::memcpy(data, in->pos, n);
  in->pos += n;
  return 1;
}

int bytes_get_u32(ByteReader* in, uint32_t* value) {
  uint8_t b[4];
  if (!bytes_get(in, b, 4)) return 0;
  *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return 1;
}

int bytes_get_i32(ByteReader* in, int32_t* value) {
  uint32_t v = 0;
  if (!bytes_get_u32(in, &v)) return 0;
  *value = int32_t(v);
  return 1;
}

int bytes_skip(ByteReader* in, size_t n) {
  if (!in || in->failed) return 0;
  if (size_t(in->end - in->pos) < n) {
    in->failed = 1;
    return 0;
  }
  in->pos += n;
  return 1;
}

int bytes_get_text(ByteReader* in, char* buffer, size_t size) {
  if (!in || in->failed || !buffer || size == 0) return 0;
  const void* nul = std::memchr(in->pos, 0, size_t(in->end - in->pos));
  if (!nul) {
    in->failed = 1;
    return 0;
  }
  const size_t length = size_t(static_cast<const uint8_t*>(nul) - in->pos);
  // A text too long for the buffer is cut but still consumed whole: with size 4 and "hello",
  // buffer gets "hel" and the cursor moves 6 bytes.
  const size_t kept = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, in->pos, kept);
  buffer[kept] = '\0';
  in->pos += length + 1;
  return 1;
}

int bytes_put_u16(ByteWriter* out, uint16_t value) {
  const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
  return bytes_put(out, b, 2);
}

int bytes_put_u8(ByteWriter* out, uint8_t value) { return bytes_put(out, &value, 1); }

int bytes_put_f64(ByteWriter* out, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = uint8_t(bits >> (8 * i));
  return bytes_put(out, b, 8);
}

int bytes_put_text4(ByteWriter* out, const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  // The zero u32 supplies the NUL and three more zero bytes; a null text writes only the four
  // zeros.
  return bytes_put(out, text, n) && bytes_put_u32(out, 0);
}

int bytes_get_u16(ByteReader* in, uint16_t* value) {
  uint8_t b[2];
  if (!bytes_get(in, b, 2)) return 0;
  *value = uint16_t(b[0] | b[1] << 8);
  return 1;
}

int bytes_get_u8(ByteReader* in, uint8_t* value) { return bytes_get(in, value, 1); }

int bytes_get_f64(ByteReader* in, double* value) {
  uint8_t b[8];
  if (!bytes_get(in, b, 8)) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits |= uint64_t(b[i]) << (8 * i);
  std::memcpy(value, &bits, 8);
  return 1;
}

int bytes_get_text4(ByteReader* in, char* buffer, size_t size) {
  if (!in || in->failed || !buffer || size == 0) return 0;
  const void* nul = std::memchr(in->pos, 0, size_t(in->end - in->pos));
  const size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - in->pos) : 0;
  // Example: "abc" with size 8 passes because length 3 < 8 and seven bytes remain; the cursor then
  // moves past the text and all four zero bytes.
  if (!nul || length >= size || size_t(in->end - in->pos) < length + 4) {
    in->failed = 1;
    return 0;
  }
  std::memcpy(buffer, in->pos, length);
  buffer[length] = '\0';
  in->pos += length + 4;
  return 1;
}
