// The scanners under both code pages, each with characters of its own page whose trail byte
// is a quote-breaking '\', a brace or a bracket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "platform/codepage.h"
#include "script_fixture.h"

namespace {

// A code page number paired with UTF-8 text to be converted to that page.
struct PageText {
  int page;
  const char* text;  // UTF-8, converted to the page
};

// Switches the process-wide code page for one scope. It always sets 932 back on exit, even when an
// ASSERT leaves the scope early.
class PageGuard {
 public:
  explicit PageGuard(int page) { codepage_set(page); }
  ~PageGuard() { codepage_set(932); }
};

// The trail bytes the fixtures rely on, checked once so a converter change cannot hide them.
TEST(ScannerFixtures, TrailBytesAreTheOnesTheCasesNeed) {
  {
    // cp converts UTF-8 to the current page. ｱ is a single byte in 932, and the full-width blank
    // has different bytes in 932 and 936.
    PageGuard page(932);
    EXPECT_EQ(cp("表"), "\x95\x5C");
    EXPECT_EQ(cp("ボ"), "\x83\x7B");
    EXPECT_EQ(cp("マ"), "\x83\x7D");
    EXPECT_EQ(cp("ー"), "\x81\x5B");
    EXPECT_EQ(cp("ｱ"), "\xB1");
    EXPECT_EQ(cp("　"), "\x81\x40");
  }
  {
    PageGuard page(936);
    EXPECT_EQ(cp("乗"), "\x81\x5C");
    EXPECT_EQ(cp("倉"), "\x82\x7D");
    EXPECT_EQ(cp("　"), "\xA1\xA1");
  }
}

struct SkipBlockCase {
  int page;
  const char* text;
  // In every closing case, the matching brace is the text's last '}' byte, so rfind gives the
  // expected offset.
  bool closes;  // true: the result is the text's last '}'
};

TEST(ScriptSkipBlock, FindsTheClosingBraceStepWholeCharacters) {
  const SkipBlockCase cases[] = {
      {932, "{a}", true},
      {932, "{ \"}\" }", true},
      {932, "{ // }\n }", true},
      {932, "{ /* } */ }", true},
      {932, "{ { } x }", true},
      {932, "{ \"表\" }", true},  // trail '\' before the closing quote
      {932, "{ ボ }", true},      // trail '{'
      {932, "{ マ }", true},      // trail '}'
      {932, "{ \"ｱ\" }", true},   // a single-byte katakana does not swallow the quote
      {932, "{ \"\\\"}\" }", true},  // an escaped quote inside a string
      {932, "}", false},
      {932, "{", false},
      {932, "{ \"", false},
      {932, "", false},
      {936, "{ \"乗\" }", true},
      {936, "{ 倉 }", true},
      {936, "{ \"乗}\" }", true},
  };
  // script_skip_block starts at a '{' and returns its matching '}'. It skips strings, escaped
  // quotes and both comment forms, steps over nested blocks, and moves by whole characters of the
  // current page. A stray '}', an unclosed block, an open string and an empty text all give null.
  for (const SkipBlockCase& c : cases) {
    PageGuard page(c.page);
    std::string text = cp(c.text);
    char* result = script_skip_block(text.data());
    if (c.closes) {
      ASSERT_NE(result, nullptr) << c.page << " " << c.text;
      EXPECT_EQ(result - text.data(), std::ptrdiff_t(text.rfind('}'))) << c.page << " " << c.text;
    } else {
      EXPECT_EQ(result, nullptr) << c.page << " " << c.text;
    }
  }
  // Never past a NUL.
  char cut[] = {'{', ' ', '\0', '}', '\0'};
  EXPECT_EQ(script_skip_block(cut), nullptr);
  EXPECT_EQ(script_skip_block(nullptr), nullptr);
}

struct CommentCase {
  int page;
  const char* text;
  int moved;
  // The text expected at the cursor afterwards, converted with cp like the input.
  const char* rest;  // UTF-8 of what follows the cursor
};

TEST(ScriptSkipComment, CommentsAndLineEnds) {
  const CommentCase cases[] = {
      {932, "// 表\nA", 1, "A"},
      {932, "// ー", 1, ""},
      {932, "// a\r\nA", 1, "A"},
      {932, "/* /* */ */A", 1, "A"},
      {932, "/* a */\r\nA", 1, "A"},
      {932, "/* マ open", 1, ""},
      {932, "\r\n.dot line\nA", 1, "\nA"},
      {932, "\nA", 1, "A"},
      {932, "A", 0, "A"},
      {932, "/A", 0, "/A"},
      {932, "", 0, ""},
      {936, "// 乗\nA", 1, "A"},
      {936, "/* 倉 */A", 1, "A"},
  };
  for (const CommentCase& c : cases) {
    PageGuard page(c.page);
    std::string text = cp(c.text);
    char* cursor = text.data();
    EXPECT_EQ(script_skip_comment(&cursor), c.moved) << c.text;
    EXPECT_EQ(std::string(cursor), cp(c.rest)) << c.text;
  }
  char* none = nullptr;
  EXPECT_EQ(script_skip_comment(&none), 0);
}

TEST(ScriptKeywords, FollowedByParenthesisBlankTabFullWidthBlankOrLineEnd) {
  const struct {
    int page;
    const char* text;
    const char* keyword;
    int match;
  } cases[] = {
      {932, "Move(", "Move", 1},     {932, "Move (", "Move", 1},   {932, "Move\t(", "Move", 1},
      {932, "Move\r\n", "Move", 1},  {932, "Move　(", "Move", 1}, {932, "Movex(", "Move", 0},
      {932, "move(", "Move", 0},     {932, "Move;", "Move", 0},    {932, "Move", "Move", 0},
      {936, "Move　(", "Move", 1}, {936, "Move\x81\x40", "Move", 0},
  };
  // A keyword matches only with the exact case and only when '(', a blank, a tab, a line end or
  // the page's full-width blank follows. ';' or the end of the text gives 0.
  for (const auto& c : cases) {
    PageGuard page(c.page);
    // The 936 case with 0x81 is passed as raw bytes, because cp would read them as UTF-8. Those
    // bytes are the full-width blank in 932 but not in 936, so they give no match.
    std::string text = c.page == 936 && std::strchr(c.text, '\x81') ? c.text : cp(c.text);
    EXPECT_EQ(command_keyword_at(text.c_str(), c.keyword, std::strlen(c.keyword)), c.match)
        << c.page << " " << c.text;
  }
}

struct ExtractCase {
  int page;
  const char* text;
  int ok;
  const char* args;
  const char* rest;
};

TEST(CommandArgsExtract, BetweenTheFirstParenthesisAndTheLastBeforeTheSemicolon) {
  const ExtractCase cases[] = {
      {932, "CreateName(\"a;b\", 1);", 1, "\"a;b\", 1", ";"},
      {932, "Move(a, (1+2)) ;", 1, "a, (1+2)", " ;"},
      {932, "Reset ;Wait(500);", 1, "", ";Wait(500);"},  // the next statement is not taken
      {932, "X(\"表\", 1);", 1, "\"表\", 1", ";"},
      {932, "X(\"ｱ\", 1);", 1, "\"ｱ\", 1", ";"},
      {932, "X(1", 1, "", "1"},
      {932, "X", 1, "", ""},
      {936, "X(\"乗\", 1);", 1, "\"乗\", 1", ";"},
  };
  // The buffer gets the text between the first '(' and its closing ')'; the cursor is left at what
  // follows the ')'. Without a ')', the buffer is empty and the cursor stays just past the '('.
  // "Reset ;Wait(500);" has no '(' before its ';', so it gets empty arguments and the next
  // statement is untouched.
  for (const ExtractCase& c : cases) {
    PageGuard page(c.page);
    std::string text = cp(c.text);
    char buffer[COMMAND_ARGS_SIZE];
    char* cursor = text.data();
    EXPECT_EQ(command_args_extract(&cursor, buffer), c.ok) << c.text;
    EXPECT_EQ(std::string(buffer), cp(c.args)) << c.text;
    EXPECT_EQ(std::string(cursor), cp(c.rest)) << c.text;
  }
  // 2,047 bytes of arguments are taken; 2,048 leave the cursor where it was.
  for (size_t n : {size_t(2047), size_t(2048)}) {
    std::string text = "X(" + std::string(n, 'a') + ");";
    char buffer[COMMAND_ARGS_SIZE];
    char* cursor = text.data();
    int ok = command_args_extract(&cursor, buffer);
    EXPECT_EQ(ok, n < 2048 ? 1 : 0);
    // For n = 2047, the cursor ends just past the ')': 2 bytes for "X(", n bytes, then 1 for ')'.
    // For 2048 it stays at the start.
    EXPECT_EQ(cursor, n < 2048 ? text.data() + 2 + n + 1 : text.data());
    if (ok) {
      EXPECT_EQ(std::strlen(buffer), n);
    }
  }
}

struct ArgCase {
  int page;
  const char* args;           // argument text, UTF-8
  // Modes for more arguments than the text holds make the extra calls return null.
  std::vector<int> modes;     // one per argument taken
  std::vector<const char*> expected;  // nullptr for null
  const char* command_text;   // after command_text_begin(text, "X")
};

// Installed as g_script_vars.text. $n reads as "5" and $long as a 1024-byte value. Unknown names
// return 0.
int fake_var_text(const char* name, char* buffer, size_t size) {
  if (std::strcmp(name, "$n") == 0) {
    std::snprintf(buffer, size, "5");
    return 1;
  }
  if (std::strcmp(name, "$long") == 0) {
    std::string v;
    while (v.size() + 2 <= 1024) v += cp("表");
    std::snprintf(buffer, size, "%s", v.c_str());
    return 1;
  }
  return 0;
}

class CommandArgNext : public ScriptTest {};

TEST_F(CommandArgNext, SplitsSubstitutesAndComposesTheCommandText) {
  g_script_vars.text = fake_var_text;
  const ArgCase cases[] = {
      {932, "\"\"", {ARG_STRING}, {nullptr}, "X(\"\");"},
      {932, "a,,b", {ARG_PLAIN, ARG_PLAIN, ARG_PLAIN}, {"a", "", "b"}, "X(a,,b);"},
      {932, "\\\"esc\\\"", {ARG_STRING}, {"esc"}, "X(\"esc\");"},
      {932, "\"a\\\"b\"", {ARG_STRING}, {"a\\\"b"}, "X(\"a\\\"b\");"},
      {932, "　abc", {ARG_PLAIN}, {"abc"}, "X(abc);"},
      {932, "\"表\",2", {ARG_STRING, ARG_PLAIN}, {"表", "2"}, "X(\"表\",2);"},
      {932, "\"q, r\" , s", {ARG_PLAIN, ARG_PLAIN}, {"\"q, r\" ", "s"}, "X(\"q, r\" ,s);"},
      {932, "a", {ARG_PLAIN, ARG_PLAIN, ARG_STRING}, {"a", nullptr, nullptr}, "X(a,,);"},
      {932, "$n, 1", {ARG_STRING, ARG_PLAIN}, {"5", "1"}, "X(\"5\",1);"},
      {932, "$n, $missing", {ARG_NAME, ARG_PLAIN}, {"$n", "$missing"}, "X($n,$missing);"},
      {936, "\"乗\",　倉", {ARG_STRING, ARG_PLAIN}, {"乗", "倉"}, "X(\"乗\",倉);"},
  };
  for (const ArgCase& c : cases) {
    codepage_set(c.page);
    CommandArgs args;
    std::string statement = "X(" + cp(c.args) + ");";
    char* cursor = statement.data();
    ASSERT_TRUE(command_args_begin(&cursor, &args)) << c.args;
    CommandText text;
    command_text_begin(&text, "X");
    for (size_t i = 0; i < c.modes.size(); i++) {
      // The last argument is read up to ')', the others up to ','.
      int separator = i + 1 == c.modes.size() ? ')' : ',';
      char* a = command_arg_next(&args, nullptr, &text, separator, c.modes[i]);
      if (!c.expected[i]) {
        EXPECT_EQ(a, nullptr) << c.args << " #" << i;
      } else {
        ASSERT_NE(a, nullptr) << c.args << " #" << i;
        EXPECT_EQ(std::string(a), cp(c.expected[i])) << c.args << " #" << i;
      }
    }
    // The command text is rebuilt from the parsed arguments: blanks between arguments are dropped,
    // strings and substituted values are quoted, and omitted arguments leave empty places.
    EXPECT_EQ(std::string(text.text), cp(c.command_text)) << c.args;
    codepage_set(932);
  }
}

TEST_F(CommandArgNext, ParametersOfAFunctionAndLongValuesNeverOverrun) {
  g_script_vars.text = fake_var_text;
  ScriptBlock* block = new ScriptBlock();
  block->kind = BLOCK_FUNCTION;
  block->param_index = 1;
  std::strcpy(block->param_names[0], "who");
  std::strcpy(script_block_param_values(block)[0], "Alice");
  std::strcpy(block->param_names[1], "$v");
  std::strcpy(script_block_param_values(block)[1], "$v");
  CommandArgs args;
  std::string statement = "X(who, \"who\", other, $long, $long);";
  char* cursor = statement.data();
  ASSERT_TRUE(command_args_begin(&cursor, &args));
  CommandText text;
  command_text_begin(&text, "X");
  // The parameter name who is replaced by its value, whether written plain or quoted. other is not
  // a parameter and stays as written.
  EXPECT_STREQ(command_arg_next(&args, block, &text, ',', ARG_PLAIN), "Alice");
  EXPECT_STREQ(command_arg_next(&args, block, &text, ',', ARG_STRING), "Alice");
  EXPECT_STREQ(command_arg_next(&args, block, &text, ',', ARG_PLAIN), "other");
  char* long1 = command_arg_next(&args, block, &text, ',', ARG_STRING);
  char* long2 = command_arg_next(&args, block, &text, ')', ARG_STRING);
  ASSERT_NE(long1, nullptr);
  ASSERT_NE(long2, nullptr);
  // Both values are whole and apart, more than the old shared room's worth together.
  EXPECT_EQ(std::strlen(long1), 1024u);
  EXPECT_EQ(std::strlen(long2), 1024u);
  EXPECT_NE(long1, long2);
  EXPECT_EQ(std::string(long1), std::string(long2));
  // The command text cannot hold the second: it keeps the pieces that fitted, within its
  // 2,048 bytes, and tells that the statement must be refused.
  EXPECT_EQ(text.overflow, 1);
  // An overflowed text makes the arguments not whole. Without a text, the same arguments count as
  // whole.
  EXPECT_EQ(command_args_whole(&args, &text), 0);
  EXPECT_EQ(command_args_whole(&args, nullptr), 1);
  EXPECT_LE(text.length, size_t(COMMAND_TEXT_SIZE - 1));
  EXPECT_EQ(std::strlen(text.text), text.length);
  // The text ends after the opening quote of the second long value, because the value itself did
  // not fit.
  EXPECT_EQ(std::string(text.text), cp("X(Alice,\"Alice\",other,\"") + long1 + "\",\"");
  mem_free(block->param_values);
  delete block;
}

TEST(ScriptParseParams, KindsNamesAndLimits) {
  struct Case {
    std::string text;
    int index;
    std::vector<std::pair<int, std::string>> params;
  };
  // Builds "(p0, p1, ..., p16)": seventeen parameters, one more than a block takes.
  std::string seventeen = "(";
  for (int i = 0; i < 17; i++) seventeen += (i ? ", p" : "p") + std::to_string(i);
  seventeen += ")";
  const Case cases[] = {
      {"(a, \"b\", c) {", 2, {{2, "a"}, {1, "b"}, {2, "c"}}},
      {"() {", 0, {{0, ""}}},
      {"( $x ) {", 0, {{2, "$x"}}},
      {"(// first\n a,\n b) {", 1, {{2, "a"}, {2, "b"}}},
      {"(" + std::string(70, 'q') + ") {", 0, {{2, std::string(63, 'q')}}},
      {seventeen + " {", 15, {{2, "p0"}, {2, "p15"}}},
      // The blank after a lead byte is its trail: the name keeps the whole character.
      {"(a\x81 ) {", 0, {{2, "a\x81 "}}},
  };
  // after points at " {", just past ')'. Kind 2 is a plain name and 1 a quoted one; an empty list
  // gives one kind-0 entry. param_index is the last parameter's index. Names are cut at 63 bytes,
  // and only p0 to p15 are kept.
  for (const Case& c : cases) {
    ScriptBlock* block = new ScriptBlock();
    std::string text = c.text;
    char* after = script_parse_params(block, text.data());
    ASSERT_NE(after, nullptr) << c.text;
    EXPECT_EQ(std::string(after), " {") << c.text;
    EXPECT_EQ(block->param_index, c.index) << c.text;
    for (size_t i = 0; i < c.params.size(); i++) {
      // In the seventeen-parameter case, the second expected pair is checked at index 15, the last
      // one kept.
      int at = i == 1 && c.index == 15 ? 15 : int(i);
      EXPECT_EQ(block->param_kinds[at], c.params[i].first) << c.text;
      EXPECT_EQ(std::string(block->param_names[at]), c.params[i].second) << c.text;
    }
    delete block;
  }
  ScriptBlock* block = new ScriptBlock();
  std::string open = "(a, b";
  // A list without ')' gives null.
  EXPECT_EQ(script_parse_params(block, open.data()), nullptr);
  delete block;
}

TEST(ObjectPath, NameSpacesAliasesAndScenePatterns) {
  const struct {
    const char* name;
    const char* name_space;
    int result;
    const char* out;
  } cases[] = {
      {"X", "N", 1, "N/X"},
      {"@a", "N", 1, "@a"},
      {"<a>", "N", 1, "<a"},
      {"X>", "", 1, "X"},
      {"X", "", 1, "X"},
      {"a/b", "\x01", 1, "b"},
      {"a/b", "\x01N", 1, "N/b"},
      {"", "N", 0, ""},
  };
  // A plain name gets the name space and '/'. Names starting with '@' or '<' keep no name space,
  // and a trailing '>' is dropped. A name space starting with byte 0x01 drops the name's prefix up
  // to '/' and uses the rest of the name space as its prefix. An empty name gives 0 and an empty
  // result.
  for (const auto& c : cases) {
    char out[128];
    EXPECT_EQ(object_path(c.name, out, c.name_space), c.result) << c.name;
    EXPECT_STREQ(out, c.out) << c.name;
  }
  // A long result is cut at 127 bytes, on a character boundary.
  std::string wide;
  // "N/" plus 80 two-byte characters is 162 bytes. 127 bytes would split a character, since "N/"
  // plus 62 characters is 126, so the cut is at 126, and byte 125 is the '\' trail of the last
  // whole 表.
  for (int i = 0; i < 80; i++) wide += cp("表");
  char out[128];
  ASSERT_EQ(object_path(wide.c_str(), out, "N"), 1);
  EXPECT_EQ(std::strlen(out), 126u);
  EXPECT_EQ(out[125], '\x5C');
}

}  // namespace
