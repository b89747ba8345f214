#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace {

TEST(Text, StrEqualAndIsInteger) {
  struct Case {
    const char* a;
    const char* b;
    int equal;
  };
  const Case equal_cases[] = {
      {"", "", 0},           {nullptr, "a", 0}, {"a", nullptr, 0},
      {nullptr, nullptr, 0}, {"abc", "abc", 1}, {"abc", "abd", 0},
      {"abc", "ab", 0},      {"ab", "abc", 0},  {"ABC", "abc", 0},
  };
  for (const Case& c : equal_cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(str_equal(c.a, c.b), c.equal);
  }

  struct IntCase {
    const char* text;
    int result;
  };
  const IntCase int_cases[] = {{"-12", 1}, {"+7", 1},    {"0", 1},   {"1.5", 0},
                               {"", 0},    {nullptr, 0}, {"12a", 0}, {" 1", 0}};
  for (const IntCase& c : int_cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(str_is_integer(c.text), c.result);
  }
}

TEST(Text, CaseFoldingStepsOverDoubleByteCharacters) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"abcXYZ09", "ABCXYZ09", "abcxyz09"},
      // The trail byte of a double-byte character stays as it is, even when it is a letter.
      {"a\x83\x41z", "A\x83\x41Z", "a\x83\x41z"},
      {"B\x82\x61y", "B\x82\x61Y", "b\x82\x61y"},
      // 0xFF is a lead byte for folding too; 0x80 is a single byte.
      {"\xff\x62q\x80m", "\xff\x62Q\x80M", "\xff\x62q\x80m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string upper = c.text;
    std::string lower = c.text;
    EXPECT_EQ(str_upper_sjis(upper.data()), 1);
    EXPECT_EQ(str_lower_sjis(lower.data()), 1);
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(lower, c.lower);
  }

  char empty[1] = {0};
  EXPECT_EQ(str_upper_sjis(nullptr), 0);
  EXPECT_EQ(str_lower_sjis(empty), 0);

  // A lead byte right before the terminator: nothing after the terminator is touched.
  char tail[] = {'a', '\x81', '\0', 'b', '\0'};
  EXPECT_EQ(str_upper_sjis(tail), 1);
  EXPECT_EQ(tail[0], 'A');
  EXPECT_EQ(tail[3], 'b');
  char tail_lower[] = {'A', '\x81', '\0', 'B', '\0'};
  EXPECT_EQ(str_lower_sjis(tail_lower), 1);
  EXPECT_EQ(tail_lower[0], 'a');
  EXPECT_EQ(tail_lower[3], 'B');
}

TEST(Text, FoldedEqualityAndWholeCharacterCopies) {
  ASSERT_EQ(codepage_set(932), 1);
  struct FoldCase {
    const char* a;
    const char* b;
    int equal;
  };
  const FoldCase fold_cases[] = {
      {"true", "TRUE", 1}, {"TrUe", "tRuE", 1}, {"", "", 1},      {"TRU", "TRUE", 0},
      {"TRUEX", "TRUE", 0}, {"@", "`", 0},      {"[", "{", 0},     {"\x82\x61", "\x82\x41", 0},
  };
  for (const FoldCase& c : fold_cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(str_equal_fold(c.a, c.b), c.equal);
  }

  // A two-byte character that does not fit whole is left out; the NUL always fits.
  struct CopyCase {
    const char* src;
    size_t size;
    const char* out;
  };
  const CopyCase copy_cases[] = {
      {"a\x82\xa0" "b", 3, "a"},      {"a\x82\xa0" "b", 4, "a\x82\xa0"},
      {"a\x82\xa0" "b", 9, "a\x82\xa0" "b"}, {"abc", 1, ""},
      {nullptr, 4, ""},
  };
  for (const CopyCase& c : copy_cases) {
    SCOPED_TRACE(c.size);
    char out[16];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(str_copy_chars(out, c.size, c.src), std::strlen(c.out));
    EXPECT_STREQ(out, c.out);
  }
  char untouched = 'x';
  EXPECT_EQ(str_copy_chars(&untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched, 'x');
}

TEST(Text, ByteSumCountsBytesUnsigned) {
  EXPECT_EQ(str_byte_sum(nullptr), 0u);
  EXPECT_EQ(str_byte_sum(""), 0u);
  EXPECT_EQ(str_byte_sum("AB"), 131u);
  EXPECT_EQ(str_byte_sum("\xff\x01"), 256u);
}

TEST(Text, PathLastComponent) {
  ASSERT_EQ(codepage_get(), 932);
  struct Case {
    const char* path;
    size_t size;
    int result;
    const char* component;
  };
  const Case cases[] = {
      {"a/b\\c.png", 260, 1, "c.png"},
      {"c.png", 260, 1, "c.png"},
      {"a/b/", 260, 0, ""},
      {"a\\", 260, 0, ""},
      {"", 260, 0, ""},
      {nullptr, 260, 0, ""},
      // The component must be shorter than the buffer.
      {"dir/abcd", 5, 1, "abcd"},
      {"dir/abcde", 5, 0, ""},
      // 0x95 0x5C is one character whose second byte is '\': not a separator.
      {"dir\\\x95\x5c.png", 260, 1, "\x95\x5c.png"},
      {"dir/\x95\x5c", 260, 1, "\x95\x5c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    char buffer[260];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(path_last_component(c.path, c.size, buffer), c.result);
    if (c.result) {
      EXPECT_STREQ(buffer, c.component);
      // The rest of the buffer is cleared.
      for (size_t i = std::strlen(c.component); i < c.size; ++i) ASSERT_EQ(buffer[i], 0) << i;
    }
  }
  EXPECT_EQ(path_last_component("a/b", 10, nullptr), 0);
}

TEST(Text, ColourParse) {
  struct Case {
    const char* text;
    int result;
    uint32_t colour;
    uint32_t alpha;
  };
  const Case cases[] = {
      {"#F0A", 1, 0xFF00AA, 255},
      {"#f0a", 1, 0xFF00AA, 255},
      {"#1234", 1, 0x112233, 0x44},
      {"#12345", 1, 0x112233, 0x55},
      {"#123456", 1, 0x123456, 255},
      {"#11223344", 1, 0x112233, 0x44},
      {"#", 1, 0, 0},
      {"#12", 1, 0, 0},
      {"#1234567", 1, 0, 0},
      {"#123456789", 1, 0, 0},
      {"RGB(ff,80,00)", 1, 0xFF8000, 255},
      {"RGBA(10, 20, 30, 40)", 1, 0x102030, 0x40},
      // Blanks after the parenthesis, including the full-width blank, and runs of separators.
      {"RGB( \x81\x40\t10\r\n20),,30", 1, 0x102030, 255},
      // The text ends early: missing components are 0 and nothing past the end is read.
      {"RGB(1", 1, 0x010000, 255},
      {"RGB(", 1, 0, 255},
      {"RGB(ff, 80", 1, 0xFF8000, 255},
      {"RGBA(ff,ff,ff", 1, 0xFFFFFF, 0},
      {"RGB(ff,\x81", 1, 0xFF0000, 255},
      {"white", 1, 0xFFFFFF, 255},
      {"0x00ff00", 1, 0x00FF00, 255},
      {"", 0, 0, 0},
      {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    uint32_t colour = 0xDEADBEEF;
    uint32_t alpha = 0xDEADBEEF;
    EXPECT_EQ(colour_parse(c.text, &colour, &alpha), c.result);
    EXPECT_EQ(colour, c.colour);
    EXPECT_EQ(alpha, c.alpha);
    // Either output may be omitted.
    EXPECT_EQ(colour_parse(c.text, nullptr, &alpha), c.result);
    EXPECT_EQ(alpha, c.alpha);
    EXPECT_EQ(colour_parse(c.text, &colour, nullptr), c.result);
    EXPECT_EQ(colour, c.colour);
  }

  // Nothing past the terminator is read: a buffer that ends right after "RGB(1".
  char cut[] = {'R', 'G', 'B', '(', '1', '\0', 'f', 'f'};
  uint32_t colour = 0;
  EXPECT_EQ(colour_parse(cut, &colour, nullptr), 1);
  EXPECT_EQ(colour, 0x010000u);
}

TEST(Text, ColourFromName) {
  struct Case {
    const char* text;
    uint32_t colour;
  };
  const std::string long_skipped_digit = std::string(255, 'x') + "F";
  const std::string long_kept_digit = std::string(254, 'x') + "F";
  const Case cases[] = {
      {"0x00ff00", 0x00FF00},
      {"REDDISH", 0xFF0000},
      {"red", 0xFF0000},
      {"\"navy\"", 0x000080},
      {"#Fuchsia", 0xFF00FF},
      {"0XTeal", 0x008080},
      {"silver", 0xC0C0C0},
      {"clear", 0x000000},
      {"yellow", 0xFFFF00},
      // A leading 0 without X: hexadecimal, other characters skipped.
      {"0red", 0xED},
      {"12 34", 0x1234},
      {"#123456", 0x123456},
      {"zz", 0},
      {"", 0},
      {nullptr, 0},
      // Only the first 255 bytes are read.
      {long_skipped_digit.c_str(), 0},
      {long_kept_digit.c_str(), 0xF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 20) : "(null)");
    EXPECT_EQ(colour_from_name(c.text), c.colour);
  }
}

}  // namespace
