// The arithmetic the game archives and the packed containers share with the tools that
// write them: the substitution table, the hashes, the name scrambling and the entry keys.
// Changing anything here makes every existing archive and save file unreadable.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/codepage.h"

constexpr uint32_t ARCHIVE_HEADER_SIZE = 41;
constexpr uint32_t ARCHIVE_NAME_LIMIT = 260;      // a name length must stay below this
constexpr uint32_t ARCHIVE_RECORD_MIN_SIZE = 21;  // a table record with an empty name
constexpr uint32_t ARCHIVE_SCRAMBLE_EXTRA = 4096;
constexpr uint32_t CONTAINER_SCRAMBLE_LENGTH = 4096;
constexpr uint32_t UNPACKED_SIZE_LIMIT = 256u << 20;
// Inflate never gives more than 1,032 bytes per stored byte (a 258-byte match coded in two
// bits), so an unpacked size above that is refused before its block is allocated.
constexpr uint64_t INFLATE_RATIO_LIMIT = 1032;

// 1 when `stored` bytes of a zlib stream can inflate to `unpacked` bytes within the cap.
constexpr bool unpacked_size_possible(uint32_t unpacked, uint32_t stored) {
  return unpacked <= UNPACKED_SIZE_LIMIT && unpacked <= uint64_t(stored) * INFLATE_RATIO_LIMIT;
}

namespace archive_format_detail {

// A fixed permutation of the byte values: Fisher-Yates driven by xorshift32.
constexpr std::array<uint8_t, 256> make_subst() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[size_t(i)] = uint8_t(i);
  uint32_t state = 0x5EB1C3A7u;
  for (int i = 255; i > 0; --i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    int j = int(state % uint32_t(i + 1));
    uint8_t t = table[size_t(i)];
    table[size_t(i)] = table[size_t(j)];
    table[size_t(j)] = t;
  }
  return table;
}

constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& table) {
  std::array<uint8_t, 256> inverse{};
  for (int i = 0; i < 256; ++i) inverse[table[size_t(i)]] = uint8_t(i);
  return inverse;
}

}  // namespace archive_format_detail

// S and its inverse.
inline constexpr std::array<uint8_t, 256> ARCHIVE_SUBST = archive_format_detail::make_subst();
inline constexpr std::array<uint8_t, 256> ARCHIVE_SUBST_INVERSE =
    archive_format_detail::invert(ARCHIVE_SUBST);

// Final avalanche of a 32-bit word.
constexpr uint32_t archive_mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// The hash of a name from its bytes and its length (FNV-1a seeded with the length).
constexpr uint32_t archive_hash_bytes(const char* bytes, size_t length) {
  uint32_t h = 0x811C9DC5u ^ archive_mix32(uint32_t(length));
  for (size_t i = 0; i < length; ++i) {
    h ^= uint8_t(bytes[i]);
    h *= 0x01000193u;
  }
  return archive_mix32(h);
}

// The byte XORed into name byte `position` of table entry `index`.
constexpr uint8_t archive_name_mask(uint32_t key1, uint32_t key2, uint32_t index,
                                    uint32_t position) {
  return uint8_t(archive_mix32(key1 ^ (index * 0x9E3779B1u) ^ (key2 + position * 0x7F4A7C15u)));
}

// The key of an entry's scrambled prefix.
constexpr uint32_t archive_entry_key(uint32_t name_hash, uint32_t key1, uint32_t key2,
                                     uint32_t unpacked_size) {
  return archive_mix32(name_hash ^ archive_mix32(key1 + 0x632BE5ABu) ^ (key2 * 0x27D4EB2Fu) ^
                       (unpacked_size * 0x165667B1u));
}

// A byte of an entry's scrambled prefix at entry-relative `position`; each byte can be
// undone by itself.
constexpr uint8_t archive_scramble_byte(uint8_t plain, uint32_t key, uint32_t position) {
  return ARCHIVE_SUBST[uint8_t(plain ^ uint8_t(key + position))];
}
constexpr uint8_t archive_unscramble_byte(uint8_t stored, uint32_t key, uint32_t position) {
  return uint8_t(ARCHIVE_SUBST_INVERSE[stored] ^ uint8_t(key + position));
}

// A byte of a packed container's scrambled prefix.
constexpr uint8_t container_scramble_byte(uint8_t plain, uint8_t key) {
  return ARCHIVE_SUBST[uint8_t(plain ^ key)];
}
constexpr uint8_t container_unscramble_byte(uint8_t stored, uint8_t key) {
  return uint8_t(ARCHIVE_SUBST_INVERSE[stored] ^ key);
}

// The form entry names take in an archive and requests take for the lookup: '/' becomes '\'
// and ASCII capitals become small; the second byte of a double-byte character of the game's
// code page is left alone.
inline void archive_normalise_name(char* text) {
  while (*text) {
    size_t length = cp_char_len(text);
    if (length == 1) {
      if (*text == '/') *text = '\\';
      else if (*text >= 'A' && *text <= 'Z') *text = char(*text + 32);
    }
    text += length;
  }
}
