/*
 * Packs and unpacks a single-payload container: a 16-byte header ("QVSF", unpacked length,
 * scrambled flag, compressed flag, each as a little-endian word) followed by the payload. Building
 * deflates first and then scrambles a prefix. Reading undoes the two in reverse order with the
 * same key byte, which container_key_for takes from the path's file-name hash.
 */
#include "container_writer.h"

#include <zlib.h>

#include <algorithm>

#include <cstring>

#include "core/archive_format.h"
#include "core/file.h"

namespace {

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Reads little-endian: it starts at the highest byte and shifts each lower one in after it.
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes[offset + size_t(i)];
  return v;
}

}  // namespace

std::vector<uint8_t> container_build(const std::string& data, uint8_t key,
                                     const ContainerWriterOptions& options) {
  std::vector<uint8_t> payload(data.begin(), data.end());
  if (options.compressed) {
    uLongf size = compressBound(uLong(data.size()));
    payload.assign(size, 0);
    compress2(payload.data(), &size, reinterpret_cast<const Bytef*>(data.data()),
              uLong(data.size()), Z_DEFAULT_COMPRESSION);
    payload.resize(size);
  }
  if (options.scrambled) {
    // At most CONTAINER_SCRAMBLE_LENGTH leading bytes are scrambled, so a shorter payload is
    // scrambled whole.
    size_t prefix = std::min<size_t>(payload.size(), CONTAINER_SCRAMBLE_LENGTH);
    for (size_t i = 0; i < prefix; ++i) payload[i] = container_scramble_byte(payload[i], key);
  }
  std::vector<uint8_t> out = {'Q', 'V', 'S', 'F'};
  // The stored length is the unpacked size, which the reader uses to size its output.
  append_u32(out, uint32_t(data.size()));
  append_u32(out, options.scrambled);
  append_u32(out, options.compressed);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool container_read(const std::vector<uint8_t>& bytes, uint8_t key, std::string& out) {
  if (bytes.size() < 16 || std::memcmp(bytes.data(), "QVSF", 4) != 0) return false;
  uint32_t length = get_u32(bytes, 4);
  uint32_t scrambled = get_u32(bytes, 8);
  uint32_t compressed = get_u32(bytes, 12);
  // Flags must be exactly 0 or 1.
  if (scrambled > 1 || compressed > 1) return false;
  std::vector<uint8_t> payload(bytes.begin() + 16, bytes.end());
  if (scrambled) {
    size_t prefix = std::min<size_t>(payload.size(), CONTAINER_SCRAMBLE_LENGTH);
    for (size_t i = 0; i < prefix; ++i) payload[i] = container_unscramble_byte(payload[i], key);
  }
  if (!compressed) {
    out.assign(payload.begin(), payload.end());
    // Unpacked payloads must match the declared length exactly.
    return out.size() == length;
  }
  // The output is sized to the declared length, and a shorter result fails the final check.
  out.assign(length, '\0');
  uLongf size = length;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, payload.data(),
                 uLong(payload.size())) != Z_OK)
    return false;
  return size == length;
}

// The key is the low 8 bits of the hash.
uint8_t container_key_for(const char* path) { return uint8_t(file_name_hash(path)); }
