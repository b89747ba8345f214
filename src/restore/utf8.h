// UTF-8 encoding and decoding shared by the tool's library and its launcher.
#pragma once
#include <cstddef>
#include <string>

// One decoded character: its code point and length, or ok = false when the byte at the
// start does not begin a valid sequence (then length is 1).
struct Utf8Step {
  char32_t code;
  size_t length;
  bool ok;
};

inline Utf8Step utf8_decode_one(const unsigned char *s, size_t available) {
  const unsigned char b = s[0];
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b < 0x80) {
    len = 1, c = b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  }
  bool ok = len > 0 && len <= available;
  for (size_t k = 1; ok && k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) ok = false;
    else c = (c << 6) | (s[k] & 0x3F);
  }
  if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
  return ok ? Utf8Step{c, len, true} : Utf8Step{b, 1, false};
}

// Appends one code point (at most U+10FFFF) in UTF-8.
inline void utf8_append(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
