#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class CodePageTest : public ::testing::Test {
 protected:
  void TearDown() override { codepage_set(932); }
};

TEST_F(CodePageTest, LeadBytesFollowTheChosenCodePage) {
  struct Row {
    unsigned char byte;
    int lead932, lead936;
  };
  const Row rows[] = {{0x41, 0, 0}, {0x80, 0, 0}, {0x81, 1, 1}, {0x9F, 1, 1}, {0xA0, 0, 1},
                      {0xDF, 0, 1}, {0xE0, 1, 1}, {0xFC, 1, 1}, {0xFD, 0, 1}, {0xFE, 0, 1},
                      {0xFF, 0, 0}};
  for (const Row& r : rows) {
    ASSERT_EQ(codepage_set(932), 1);
    EXPECT_EQ(cp_is_lead(r.byte), r.lead932) << int(r.byte);
    ASSERT_EQ(codepage_set(936), 1);
    EXPECT_EQ(cp_is_lead(r.byte), r.lead936) << int(r.byte);
  }
  EXPECT_EQ(codepage_set(1252), 0);
  EXPECT_EQ(codepage_get(), 936);
}

TEST_F(CodePageTest, CharacterLengthNeverStepsPastTheEnd) {
  EXPECT_EQ(cp_char_len("\x82\xA0x"), 2u);
  EXPECT_EQ(cp_char_len("\x82"), 1u);  // a lead byte right before the NUL
  EXPECT_EQ(cp_char_len("a"), 1u);
  EXPECT_EQ(cp_char_len(""), 0u);
  EXPECT_EQ(cp_char_len(nullptr), 0u);
}

TEST_F(CodePageTest, ConversionsRoundTripAndMarkWhatTheyCannotWrite) {
  const std::string utf8 = "セーブ\\save 表";  // 表's second byte is '\' in code page 932
  std::string cp, back;
  ASSERT_EQ(utf8_to_cp(utf8.data(), utf8.size(), cp), 1);
  EXPECT_EQ(cp, "\x83\x5A\x81\x5B\x83\x75\\save \x95\x5C");
  ASSERT_EQ(cp_to_utf8(cp.data(), cp.size(), back), 1);
  EXPECT_EQ(back, utf8);
  // A character the code page lacks, and a broken double-byte character.
  ASSERT_EQ(utf8_to_cp("a\xF0\x9F\x98\x80" "b", 6, cp), 1);
  EXPECT_EQ(cp, "a?b");
  ASSERT_EQ(cp_to_utf8("x\x82", 2, back), 1);
  EXPECT_EQ(back, "x?");
  // The Chinese code page reads the same bytes differently.
  ASSERT_EQ(codepage_set(936), 1);
  ASSERT_EQ(cp_to_utf8("\xC4\xE3", 2, back), 1);
  EXPECT_EQ(back, "你");
}

// A lead byte whose next byte cannot trail it is broken on its own: it becomes one '?' and
// the next byte is read afresh, also in the middle of the text. A pair of a lead and a
// trail byte that names no character is one '?'.
TEST_F(CodePageTest, ABrokenPairLosesOnlyItsLeadByte) {
  struct Row {
    int codepage;
    std::string bytes;
    std::string utf8;
  } rows[] = {
      {932, "x\x82 y", "x? y"},
      {932, "x\x82\x0Ay", "x?\ny"},
      {932, "\x82\x3F\x82\xA0", "??あ"},          // below 0x40 nothing trails ('?' itself kept)
      {932, "\x82\x7F" "a", "?\x7F" "a"},         // 0x7F never trails
      {932, "\x82\xFC" "a", "?a"},                // 0xFC is the last that trails
      {932, "\x82\xFD" "a", "??a"},               // 0xFD does not
      {932, "\x82\x82\xA0", "\xEF\xBD\x82?"},      // a lead byte may trail: one pair (ｂ)
      {932, "\x85\x40z", "?z"},                   // a whole pair without a character
      {936, "\xC4\x20\xC4\xE3", "? 你"},
      {936, "\x81\xFF" "a", "??a"},               // 0xFF never trails
  };
  for (const Row& r : rows) {
    ASSERT_EQ(codepage_set(r.codepage), 1);
    std::string out;
    ASSERT_EQ(cp_to_utf8(r.bytes.data(), r.bytes.size(), out), 1);
    EXPECT_EQ(out, r.utf8) << r.codepage << " " << ::testing::PrintToString(r.bytes);
  }
}

}  // namespace
