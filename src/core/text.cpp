/*
 * Helpers for NUL-terminated code-page text: comparison, case folding, copying, integer
 * formatting, path checks, colour parsing and bounded number conversion. Most walkers step by
 * cp_char_len, so a trail byte is never read as a letter or separator; the case folders use their
 * own lead-byte test instead. colour_parse splits a colour text and reads each part through
 * colour_from_name.
 */
#include "core/text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace {

// The case-folding functions treat every byte from 0x81 up as the first byte of a
// double-byte character, whatever the code page.
bool fold_lead(unsigned char c) { return c > 0x80; }

// Shifts single-byte characters in from_first..from_last by delta and skips two-byte pairs, so a
// trail byte 0x61 stays as it is; 0 for null or empty text.
int fold_case(char* text, char from_first, char from_last, int delta) {
  if (!text || !*text) return 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  while (*p) {
    if (fold_lead(*p)) {
      // Step over the pair; a lead byte right before the terminator ends the text.
      if (!p[1]) break;
      p += 2;
      continue;
    }
    if (*p >= static_cast<unsigned char>(from_first) && *p <= static_cast<unsigned char>(from_last))
      *p = static_cast<unsigned char>(*p + delta);
    ++p;
  }
  return 1;
}

// p[1] is read only after p[0] is 0x81, so the terminator is never passed.
bool is_blank_at(const unsigned char* p, size_t* length) {
  if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
    *length = 1;
    return true;
  }
  if (p[0] == 0x81 && p[1] == 0x40) {
    *length = 2;
    return true;
  }
  return false;
}

// Skips blanks and, when `separators` is set, ')' and ',' as well.
const unsigned char* skip_blanks(const unsigned char* p, bool separators) {
  for (;;) {
    size_t length = 0;
    if (is_blank_at(p, &length)) {
      p += length;
    } else if (separators && (*p == ')' || *p == ',')) {
      ++p;
    } else {
      return p;
    }
  }
}

// One colour component: two characters read as hexadecimal digits; the text may end early.
uint32_t read_component(const unsigned char** cursor) {
  // "F," reads as F and comma; colour_from_name skips the comma, giving 0x0F with the comma
  // consumed.
  char pair[3] = {0, 0, 0};
  const unsigned char* p = *cursor;
  for (int i = 0; i < 2 && *p; ++i) pair[i] = static_cast<char>(*p++);
  *cursor = p;
  return colour_from_name(pair);
}

// One character doubled ("a" reads as "aa").
uint32_t read_doubled(char c) {
  // 'a' reads as "aa", 0xAA.
  char pair[3] = {c, c, 0};
  return colour_from_name(pair);
}

uint32_t read_pair(const char* p) {
  char pair[3] = {p[0], p[1], 0};
  return colour_from_name(pair);
}

// 0x12, 0x34 and 0x56 pack to 0x123456.
uint32_t pack_rgb(uint32_t red, uint32_t green, uint32_t blue) {
  return (((red << 8) | green) << 8) | blue;
}

struct NamedColour {
  const char* name;
  uint32_t value;
};

// Matched as prefixes in this order, so "REDDISH" gives RED.
const NamedColour kNamedColours[] = {
    {"CLEAR", 0x000000},  {"BLACK", 0x000000},   {"GRAY", 0x808080},   {"SILVER", 0xC0C0C0},
    {"WHITE", 0xFFFFFF},  {"RED", 0xFF0000},     {"LIME", 0x00FF00},   {"BLUE", 0x0000FF},
    {"AQUA", 0x00FFFF},   {"FUCHSIA", 0xFF00FF}, {"MAROON", 0x800000}, {"GREEN", 0x008000},
    {"NAVY", 0x000080},   {"OLIVE", 0x808000},   {"TEAL", 0x008080},   {"PURPLE", 0x800080},
    {"YELLOW", 0xFFFF00},
};

}  // namespace

// Null or empty on either side is unequal, even for two empty strings.
int str_equal(const char* a, const char* b) {
  if (!a || !b || !*a || !*b) return 0;
  return std::strcmp(a, b) == 0 ? 1 : 0;
}

// ASCII letters compare without case and two-byte characters byte for byte; a text that is a
// prefix of the other gives 0.
int str_equal_fold(const char* a, const char* b) {
  while (*a && *b) {
    const size_t len = cp_char_len(a);
    if (len > 1) {
      // A two-byte character matches only itself: its trail byte is no letter.
      if (std::strncmp(a, b, len) != 0) return 0;
      a += len;
      b += len;
      continue;
    }
    char x = *a++, y = *b++;
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return 0;
  }
  return *a == *b;
}

// Copies whole characters only: with size 4, "ab" followed by a two-byte character stops at "ab",
// since 2 + 2 exceeds 3. Returns the bytes copied.
size_t str_copy_chars(char* dst, size_t size, const char* src) {
  if (!size) return 0;
  size_t n = 0;
  if (src) {
    for (const char* p = src; *p;) {
      size_t len = cp_char_len(p);
      if (n + len > size - 1) break;
      std::memcpy(dst + n, p, len);
      n += len;
      p += len;
    }
  }
  dst[n] = '\0';
  return n;
}

// Accepts "TRUE" in any case and nothing else: "TRU" and "TRUEX" give 0.
int str_is_true(const char* text) {
  if (!text) return 0;
  for (const char* word = "TRUE"; *word; text++, word++) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != *word) return 0;
  }
  return *text == 0;
}

// Signs count anywhere, so "1-2" gives 1; empty or null text gives 0.
int str_is_integer(const char* text) {
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || *p == '+' || *p == '-')) return 0;
  }
  return 1;
}

// Returns text just past a case-blind match of prefix, or null; two-byte characters must match
// exactly. "Script.txt" with "script" gives ".txt"; an empty prefix gives null.
const char* str_after_prefix_fold(const char* text, const char* prefix) {
  if (!text || !prefix || !*prefix) return nullptr;
  const char* p = text;
  while (*prefix) {
    size_t n = cp_char_len(prefix);
    if (cp_char_len(p) != n) return nullptr;
    if (n == 1) {
      char a = *prefix, b = *p;
      if (a >= 'A' && a <= 'Z') a = char(a + 32);
      if (b >= 'A' && b <= 'Z') b = char(b + 32);
      if (a != b) return nullptr;
    } else if (std::memcmp(prefix, p, n) != 0) {
      return nullptr;
    }
    prefix += n;
    p += n;
  }
  return p;
}

int str_upper_sjis(char* text) { return fold_case(text, 'a', 'z', 'A' - 'a'); }

int str_lower_sjis(char* text) { return fold_case(text, 'A', 'Z', 'a' - 'A'); }

// Wraps modulo 2^32: "AB" gives 131.
uint32_t str_byte_sum(const char* text) {
  uint32_t sum = 0;
  if (!text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) sum += *p;
  return sum;
}

// Allows at most one d, i, u, x or X conversion, with flags and a width of up to three digits;
// "%%" is literal. Anything else, a precision or an overlong result gives 0 with out left empty.
// "No.%03d" with 7 gives "No.007".
int str_format_int(char* out, size_t size, const char* pattern, int value) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!pattern) return 0;
  std::string result;
  int conversions = 0;
  for (const char* p = pattern; *p; p++) {
    if (*p != '%') {
      result += *p;
      continue;
    }
    if (p[1] == '%') {
      result += '%';
      p++;
      continue;
    }
    // %[flags][width]conversion
    std::string spec = "%";
    const char* q = p + 1;
    while (*q && std::strchr("-+ #0", *q)) spec += *q++;
    int digits = 0;
    while (*q >= '0' && *q <= '9') {
      // Widths up to 999 keep every piece within the 1100-byte buffer.
      if (++digits > 3) return 0;
      spec += *q++;
    }
    if (!*q || !std::strchr("diuxX", *q) || ++conversions > 1) return 0;
    spec += *q;
    char piece[1100];
    // u, x and X take the value as unsigned: -1 with %x gives ffffffff.
    int n = std::strchr("di", *q) ? std::snprintf(piece, sizeof piece, spec.c_str(), value)
                                  : std::snprintf(piece, sizeof piece, spec.c_str(),
                                                  static_cast<unsigned>(value));
    if (n < 0 || size_t(n) >= sizeof piece) return 0;
    result += piece;
    p = q;
  }
  if (result.size() >= size) return 0;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

// Returns 1 for a relative path that never climbs above its start: "a/../b" goes to depth 1, 0, 1
// and passes, while "../a" reaches -1 and fails. A leading separator or any colon fails.
int path_stays_inside(const char* path) {
  if (!path || !*path || *path == '/' || *path == '\\') return 0;
  int depth = 0;
  const char* component = path;
  for (const char* p = path;; p += cp_char_len(p)) {
    bool end = !*p;
    if (!end && cp_char_len(p) == 1 && *p == ':') return 0;
    if (end || (cp_char_len(p) == 1 && (*p == '/' || *p == '\\'))) {
      size_t length = size_t(p - component);
      if (length == 2 && std::strncmp(component, "..", 2) == 0) {
        if (--depth < 0) return 0;
      } else if (length && !(length == 1 && *component == '.')) {
        ++depth;
      }
      if (end) break;
      component = p + 1;
    }
  }
  return 1;
}

// Copies the part after the last separator into the cleared buffer; 0 when the path ends in a
// separator or the part needs buffer_size bytes or more.
int path_last_component(const char* path, size_t buffer_size, char* buffer) {
  if (!path || !*path || !buffer) return 0;
  if (buffer_size) std::memset(buffer, 0, buffer_size);
  // Walk whole characters so that a trail byte equal to '\' is not taken for a separator.
  const char* start = path;
  const char* p = path;
  bool ends_with_separator = false;
  while (*p) {
    size_t length = cp_char_len(p);
    ends_with_separator = length == 1 && (*p == '/' || *p == '\\');
    p += length;
    if (ends_with_separator) start = p;
  }
  if (ends_with_separator) return 0;
  size_t length = size_t(p - start);
  if (length >= buffer_size) return 0;
  std::memcpy(buffer, start, length);
  return 1;
}

// Zeroes both outputs first and returns 1 for any non-empty text, even one left unread, such as
// '#' with seven digits. "#F80" gives 0xFF8800; "#12345678" gives 0x123456 with alpha 0x78.
int colour_parse(const char* text, uint32_t* colour, uint32_t* alpha) {
  if (colour) *colour = 0;
  if (alpha) *alpha = 0;
  if (!text || !*text) return 0;

  uint32_t rgb = 0;
  uint32_t a = 0;
  if (text[0] == '#') {
    const char* digits = text + 1;
    switch (std::strlen(digits)) {
      case 3:
        rgb = pack_rgb(read_doubled(digits[0]), read_doubled(digits[1]), read_doubled(digits[2]));
        a = 255;
        break;
      case 4:
      case 5:
        // Three components, then the last character gives the alpha.
        rgb = pack_rgb(read_doubled(digits[0]), read_doubled(digits[1]), read_doubled(digits[2]));
        // With five digits the fourth is skipped: "#F80A8" has alpha 0x88.
        a = read_doubled(digits[std::strlen(digits) - 1]);
        break;
      case 6:
        rgb = pack_rgb(read_pair(digits), read_pair(digits + 2), read_pair(digits + 4));
        a = 255;
        break;
      case 8:
        rgb = pack_rgb(read_pair(digits), read_pair(digits + 2), read_pair(digits + 4));
        a = read_pair(digits + 6);
        break;
      default:
        break;
    }
  } else if (std::strncmp(text, "RGB(", 4) == 0 || std::strncmp(text, "RGBA(", 5) == 0) {
    bool with_alpha = text[3] == 'A';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + (with_alpha ? 5 : 4);
    p = skip_blanks(p, false);
    uint32_t parts[4] = {0, 0, 0, 0};
    int count = with_alpha ? 4 : 3;
    // A component missing because the text ended stays 0.
    for (int i = 0; i < count && *p; ++i) {
      parts[i] = read_component(&p);
      p = skip_blanks(p, true);
    }
    rgb = pack_rgb(parts[0], parts[1], parts[2]);
    a = with_alpha ? parts[3] : 255;
  } else {
    rgb = colour_from_name(text);
    a = 255;
  }
  if (colour) *colour = rgb;
  if (alpha) *alpha = a;
  return 1;
}

// Upper-cases up to 255 characters, drops one leading '"', '#' or "0X" and tries the names.
// Otherwise it folds in every hex digit and skips other characters: "0x1g2" gives 0x12.
uint32_t colour_from_name(const char* text) {
  if (!text || !*text) return 0;
  char upper[256];
  size_t length = 0;
  while (length < 255 && text[length]) {
    char c = text[length];
    upper[length++] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  upper[length] = '\0';

  const char* rest = upper;
  if (rest[0] == '"' || rest[0] == '#') {
    rest += 1;
  } else if (rest[0] == '0' && rest[1] == 'X') {
    rest += 2;
  }
  for (const NamedColour& named : kNamedColours) {
    if (std::strncmp(rest, named.name, std::strlen(named.name)) == 0) return named.value;
  }
  uint32_t value = 0;
  for (const char* p = rest; *p; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = (value << 4) + uint32_t(*p - '0');
    } else if (*p >= 'A' && *p <= 'F') {
      value = (value << 4) + uint32_t(*p - 'A' + 10);
    }
  }
  return value;
}

// Linux has no drive letters, so no CD-ROM drive is ever found by its volume label.
int find_cd_drive(const char* volume_label) {
  (void)volume_label;
  return 0;
}

// Trailing text is ignored and the result clamped: "3000000000" gives INT_MAX.
int to_int(const char* text) {
  if (!text) return 0;
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

// NaN gives 0; the rest clamps and truncates toward zero, so -2.7 gives -2.
int to_int(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return int(value);
}

// Values outside int32, and NaN, give INT32_MIN rather than a clamp: 3e9 gives INT32_MIN.
int32_t trunc_to_int(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}
