// The evaluator: its grammar and assignment rules, subscripts and keys, the built-ins, and a
// table of hostile statements that must each give a defined value without a fault.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "script/expr.h"
#include "script/var.h"

namespace {

std::string cp(const std::string& utf8) {
  std::string out;
  utf8_to_cp(utf8.data(), utf8.size(), out);
  return out;
}

struct Result {
  int value;
  std::string text;
};

Result eval(const std::string& statement) {
  std::vector<char> buffer(statement.begin(), statement.end());
  buffer.push_back('\0');
  char text[EXPR_TEXT_SIZE];
  int value = expr_eval(text, nullptr, buffer.data());
  return {value, text};
}

// "type:number:text" of a variable, "<none>" when it does not exist.
std::string show(const char* name) {
  Variable* v = var_find(name);
  if (!v) return "<none>";
  VarValue value;
  var_read(v, &value);
  char number[32];
  std::snprintf(number, sizeof number, "%g", value.number);
  return std::to_string(value.type) + ":" + number + ":" + value.text;
}

class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage_set(932);
    vars_clear_scene();
    vars_clear_persistent();
  }
  void TearDown() override {
    codepage_set(932);
    vars_clear_scene();
    vars_clear_persistent();
  }
  // Runs statements in order; each case checks the last value and, when given, a variable.
  struct Case {
    std::vector<std::string> statements;
    int value;
    const char* variable;
    std::string expected;  // show() of the variable
  };
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      vars_clear_scene();
      Result r{};
      for (const std::string& s : c.statements) r = eval(s);
      EXPECT_EQ(r.value, c.value) << c.statements.back();
      if (c.variable) {
        EXPECT_EQ(show(c.variable), c.expected) << c.statements.back();
      }
    }
  }
};

TEST_F(ExprTest, GrammarComparisonsAndIncrements) {
  run({
      {{"2+3*4"}, 20, nullptr, ""},
      {{"10-2-3"}, 5, nullptr, ""},
      {{"1+2<4"}, 1, nullptr, ""},
      {{"1<2+3"}, 1, nullptr, ""},   // 1 against 5
      {{"5<2+1"}, 0, nullptr, ""},
      {{"2==2.7"}, 1, nullptr, ""},  // integers
      {{"2<2.7"}, 1, nullptr, ""},   // doubles
      {{"3!=4"}, 1, nullptr, ""},
      {{"(2+3)*(1+1)"}, 10, nullptr, ""},
      {{"-(4)"}, -4, nullptr, ""},
      {{"!0"}, 0, nullptr, ""},  // not evaluated: no such start
      {{"$x=!0"}, 1, nullptr, ""},
      {{"1&&0"}, 0, nullptr, ""},
      {{"0||2"}, 1, nullptr, ""},
      {{"$s=\"abc\"", "$s==\"abc\""}, 1, nullptr, ""},
      {{"$s=\"abc\"", "$s==\"ABC\""}, 0, nullptr, ""},
      {{"$s=\"abc\"", "$t=\"abc\"", "$s==$t"}, 1, nullptr, ""},
      {{"$n=5", "$n==5"}, 1, nullptr, ""},
      {{"$n=5", "$n==TRUE"}, 0, nullptr, ""},
      {{"$n=1", "$n==true"}, 1, nullptr, ""},
      {{"$n=5", "$n++"}, 5, "$n", "2:6:"},
      {{"$n=5", "++$n"}, 6, "$n", "2:6:"},
      {{"$n=5", "$n--"}, 5, "$n", "2:4:"},
      {{"$c=10", "$c+=5"}, 15, "$c", "2:15:"},
      {{"$c=10", "$c-=3+1"}, 6, "$c", "2:6:"},
      {{"$c=10", "$c*=2"}, 20, "$c", "2:20:"},
      {{"$c=10", "$c/=4"}, 2, "$c", "2:2.5:"},
      {{"$c=10", "$c%=4"}, 2, "$c", "2:2:"},
      {{"$c=10", "$c%=0"}, 0, "$c", "2:0:"},     // by 1 instead
      {{"$s=\"a\"", "$s.=\"bc\""}, 0, "$s", "1:0:abc"},
      {{"$s=\"a\"", "$s+=\"b\""}, 0, "$s", "1:0:ab"},
      {{"$s=\"a\"", "$s++"}, 0, "$s", "1:0:a"},  // no effect on a string
      {{"$a=1", "$b=2", "$a==1&&$b==2"}, 1, nullptr, ""},
  });
}

TEST_F(ExprTest, TheSixAssignmentRulesAndTextBuilding) {
  run({
      // 1: the right side names a variable.
      {{"$w=\"x\"", "$v=$w"}, 0, "$v", "1:0:x"},
      {{"$w=4", "$v=$w"}, 4, "$v", "2:4:"},
      // 2: empty, TRUE or FALSE, or a sigil text.
      {{"$v=\"s\"", "$v=TRUE"}, 1, "$v", "2:1:"},
      {{"$v=7"}, 7, "$v", "2:7:"},
      // 3: a string keeps being a string.
      {{"$v=\"a\"", "$v=\"12\""}, 0, "$v", "1:0:12"},
      // 4: a text that is no integer makes a string.
      {{"$v=\"word\""}, 0, "$v", "1:0:word"},
      // 5: a quoted integer into a new variable: a string (a literal's value is 0).
      {{"$v=\"12\""}, 0, "$v", "1:0:12"},
      // 6: a number stays a number with the right value.
      {{"$v=1", "$v=\"7\""}, 0, "$v", "2:0:"},
      // '+' builds text.
      {{"$t=\"ab\"", "$u=$t+\"cd\""}, 0, "$u", "1:0:abcd"},
      {{"$t=\"ab\"", "$u=$t+5"}, 5, "$u", "1:0:ab5"},
      {{"$k=3", "$u=\"x\"+$k"}, 3, "$u", "1:0:x3"},
      {{"$k=3", "$u=$k+\"z\""}, 3, "$u", "1:0:3z"},
      {{"$k=3", "$u=$k+$k"}, 6, "$u", "2:6:"},  // "33" is an integer text of value 6
      {{"$u=\"a\"+\"b\"+\"c\""}, 0, "$u", "1:0:abc"},
      // Subscripts and keys.
      {{"$arr[1]=5"}, 5, "$arr/1", "2:5:"},
      {{"$arr[1]=5", "$i=1", "$x=$arr[$i]"}, 5, "$x", "2:5:"},
      {{"$m[2][3]=4"}, 4, "$m/2/3", "2:4:"},
      // An index naming a variable that was never given a value counts as 0, read or written.
      {{"$arr[0]=5", "$arr[1]=8", "$x=$arr[$nobody]"}, 5, "$x", "2:5:"},
      {{"$arr[$nobody]=6"}, 6, "$arr/0", "2:6:"},
      {{"$h=0", "AssocArray($h,\"red\",\"blue\")", "$h[\"blue\"]=7"}, 7, "$h/1", "2:7:"},
      {{"$h=0", "AssocArray($h,\"red\",\"blue\")", "$key=\"red\"", "$h[$key]=9"}, 9, "$h/0", "2:9:"},
  });
}

TEST_F(ExprTest, EntryFilterAndNamesWithTrailBytes) {
  // A statement that begins with another letter is not evaluated and keeps its text.
  Result r = eval("Random(3)");
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.text, "Random(3)");
  for (int i = 0; i < 20; i++) {
    eval("$x=-Random(5)");
    int x = int(var_number(var_find("$x")));
    EXPECT_TRUE(x >= 0 && x < 5) << x;  // '-' does not negate a built-in
  }
  // ー and ソ end in '[' and '\' under 932: they stay parts of the name.
  std::string name = cp("$ソー");
  EXPECT_EQ(eval(name + "=3").value, 3);
  EXPECT_EQ(eval(name + "+1").value, 4);
  EXPECT_EQ(show(name.c_str()), "2:3:");
  std::string member = cp("$配列ー");
  EXPECT_EQ(eval(member + "[2]=8").value, 8);
  EXPECT_EQ(show((member + "/2").c_str()), "2:8:");
}

TEST_F(ExprTest, ArgumentCommasBecomeGroupsAndEvaluateTheSameAgain) {
  std::string statement = "$r=Strstr(\"abcd\",\"cd\")";
  std::vector<char> buffer(statement.begin(), statement.end());
  buffer.push_back('\0');
  EXPECT_EQ(expr_eval(nullptr, nullptr, buffer.data()), 3);
  EXPECT_EQ(std::string(buffer.data()), "$r=Strstr(\"abcd\"(\"cd\")");
  EXPECT_EQ(expr_eval(nullptr, nullptr, buffer.data()), 3);
}

TEST_F(ExprTest, TextBuiltinsUnderBothCodePages) {
  for (int page : {932, 936}) {
    codepage_set(page);
    vars_clear_scene();
    std::string two = cp("表");  // one double-byte character in either page
    EXPECT_EQ(eval("$l=Strlen(\"" + two + "a" + two + "\")").value, 3) << page;
    eval("$s=\"" + two + two + "xy\"");
    EXPECT_EQ(eval("$l=Strlen($s)").value, 4) << page;
    EXPECT_EQ(eval("$p=Strstr($s,\"xy\")").value, 3) << page;
    EXPECT_EQ(eval("$p=Strstr($s,\"q\")").value, 0) << page;
    EXPECT_EQ(eval("$p=Strstr($s,\"\")").value, 0) << page;
    eval("$n=5");
    EXPECT_EQ(eval("$l=Strlen($n)").value, 0) << page;  // a number has no text
  }
  codepage_set(932);
  struct Case {
    std::string statement;
    std::string expected;
  } cases[] = {
      {"$f=String(\"%d/%d\",3,4)", "3/4"},
      {"$f=String(\"[%s]\",5)", "[5]"},
      {"$f=String(\"[%d]\",\"abc\")", "[abc]"},
      {"$f=String(\"%n\",1)", "%n"},
      {"$f=String(\"%5.2d|%-4x|%o%%\",7)", "   07|%-4x|%o%%"},
      {"$f=String(\"%-4x|\",255)", "ff  |"},
      {"$f=String(\"%*d\",3)", "%*d"},
      {"$f=String(\"%c%c\",65,66)", "AB"},
  };
  for (const Case& c : cases) {
    vars_clear_scene();
    eval(c.statement);
    EXPECT_EQ(show("$f"), "1:0:" + c.expected) << c.statement;
  }
  eval("$f=String(\"%99999d\",1)");
  Variable* f = var_find("$f");
  ASSERT_NE(f, nullptr);
  char text[VAR_TEXT_SIZE];
  EXPECT_EQ(var_copy_text(f, text, sizeof text), 1023u);
}

TEST_F(ExprTest, ArraysCountsValuesAndPlatform) {
  eval("$k=3");
  eval("$w=\"word\"");
  eval("$arr=0");
  eval("Array($arr,1,\"x\",TRUE,$k,$w)");
  EXPECT_EQ(show("$arr/0"), "2:1:");
  EXPECT_EQ(show("$arr/1"), "1:0:x");
  EXPECT_EQ(show("$arr/2"), "2:1:");
  EXPECT_EQ(show("$arr/3"), "2:3:");
  EXPECT_EQ(show("$arr/4"), "1:0:word");
  EXPECT_EQ(eval("$c=Count($arr)").value, 5);
  EXPECT_EQ(eval("$c=Count($k)").value, 1);
  EXPECT_EQ(eval("$c=Count($nothing)").value, 1);  // reading it made it

  eval("$vv=7");
  EXPECT_EQ(eval("$r=VariableValue(\"$\",\"vv\")").value, 7);
  EXPECT_EQ(eval("VariableValue(\"$\",\"fresh\",\"hello\")").value, 0);
  EXPECT_EQ(show("$fresh"), "1:0:hello");
  eval("VariableValue(\"$\",\"vv\",TRUE)");
  EXPECT_EQ(show("$vv"), "2:1:");
  EXPECT_EQ(eval("$r=VariableValue(\"x\",\"vv\")").value, 0);

  const int saved = g_system.os_code;
  const int codes[][2] = {{0xFFFF, 0}, {0, 1}, {16, 2}, {352, 7}, {384, 9}, {385, 0}, {61441, 100}};
  for (const auto& c : codes) {
    g_system.os_code = c[0];
    EXPECT_EQ(eval("$p=Platform(0)").value, c[1]) << c[0];
  }
  g_system.os_code = saved;
  EXPECT_EQ(eval("$i=Integer(-2.7)").value, -2);
}

intptr_t g_answer = 0;
MessageBoxRequest g_request;
intptr_t message_box_proc(WindowId, uint32_t message, uintptr_t wparam, intptr_t) {
  if (message != UM_MESSAGE_BOX) return 0;
  g_request = *reinterpret_cast<MessageBoxRequest*>(wparam);
  return g_answer;
}

// A builtin given a variable's name as text with a subscript ("$m[$i]") resolves the index
// before it reaches the name: rows 0 and 2 (the first and last of $m) get their own members.
TEST_F(ExprTest, NameBuiltinsResolveASubscriptInTheNameTheyAreGiven) {
  struct Row {
    int index;
    const char* array;      // the members Array gives the row
    int count;              // Count of the row
    int value;              // the row's own value, read through VariableValue
    const char* first;      // show() of the row's first member
    const char* last_name;  // the row's last member
    const char* last;
  };
  const Row rows[] = {
      {0, "Array(\"$m[$i]\",4,\"p\")", 2, 10, "2:4:", "$m/0/1", "1:0:p"},
      {2, "Array(\"$m[$i]\",6,7,\"q\")", 3, 30, "2:6:", "$m/2/2", "1:0:q"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    vars_clear_scene();
    eval("$m=0");
    eval("Array($m,10,20,30)");
    eval("$i=" + std::to_string(r.index));
    eval(r.array);
    EXPECT_EQ(show((std::string("$m/") + std::to_string(r.index) + "/0").c_str()), r.first);
    EXPECT_EQ(show(r.last_name), r.last);
    EXPECT_EQ(eval("$c=Count(\"$m[$i]\")").value, r.count);
    EXPECT_EQ(eval("$c=Count($m)").value, 3);  // the rows themselves are untouched
    EXPECT_EQ(eval("$r=VariableValue(\"$\",\"m[$i]\")").value, r.value);
    eval("VariableValue(\"$\",\"m[$i]\",55)");
    EXPECT_EQ(show((std::string("$m/") + std::to_string(r.index)).c_str()), "2:55:");
    EXPECT_EQ(show("$m/1"), "2:20:");
    eval("$h=0");
    eval("Array($h,0,0,0)");
    eval("AssocArray(\"$h[$i]\",\"red\",\"blue\")");
    eval("$h[$i][\"blue\"]=9");
    EXPECT_EQ(show((std::string("$h/") + std::to_string(r.index) + "/1").c_str()), "2:9:");
    EXPECT_EQ(eval("$r=$h[$i][\"blue\"]").value, 9);
  }
}

TEST_F(ExprTest, MessageFlagsAndAnswersThroughTheMainWindow) {
  msg_init();
  const WindowId saved = g_window.main;
  g_window.main = 77;
  msg_set_proc(77, message_box_proc);
  struct Case {
    std::string args;
    int flags;
    intptr_t answer;
    int value;
  } cases[] = {
      {"\"T\",\"Hi\"", 0, 1, 1},
      {"\"T\",\"Hi\",\"okcancel\"", 1, 2, 0},
      {"\"T\",\"Hi\",\"YESNO\",\"QUESTION\"", 0x24, 6, 2},
      {"\"T\",\"Hi\",\"YESNOCANCEL\",\"information\"", 0x43, 7, 3},
      {"\"T\",\"Hi\",\"ABORTRETRYIGNORE\",\"STOP\"", 0x12, 5, 6},
      {"\"T\",\"Hi\",\"RETRYCANCEL\",\"EXCLAMATION\"", 0x35, 4, 5},
      {"\"T\",\"Hi\",\"bogus\"", 0, 99, 0},
  };
  for (const Case& c : cases) {
    g_answer = c.answer;
    EXPECT_EQ(eval("Message(" + c.args + ")").value, c.value) << c.args;
    EXPECT_EQ(g_request.type, c.flags) << c.args;
    EXPECT_STREQ(g_request.caption, "T");
    EXPECT_STREQ(g_request.text, "Hi");
  }
  msg_set_proc(77, nullptr);
  g_window.main = saved;
}

TEST_F(ExprTest, HostileStatementsGiveDefinedValues) {
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::string digits = "$big=" + std::string(400, '9');
  std::string chain = "$a", compare = "1";
  for (int i = 0; i < 20000; i++) {
    chain += "+=$a";
    compare += "<1";
  }
  struct Case {
    std::vector<std::string> statements;
    int value;
    const char* variable;
    std::string expected;
  } cases[] = {
      {{"7/0+5"}, 0, nullptr, ""},
      {{"7%0.5"}, 0, nullptr, ""},
      {{"-2147483648%-1"}, 0, nullptr, ""},
      {{"$a=9", "$a/=0"}, 9, "$a", "2:9:"},
      {{"$a=INT", "$a=-2147483648", "$a%=-1"}, 0, "$a", "2:0:"},
      {{digits}, INT_MIN, nullptr, ""},
      {{deep}, 0, nullptr, ""},
      {{chain}, 0, nullptr, ""},
      {{compare}, 0, nullptr, ""},
      {{"$o=\"open"}, 0, "$o", "1:0:open"},
      {{"$a[-1]=3"}, 3, nullptr, ""},
      {{"$h=0", "$x=$h[\"missing\"]"}, 0, "$x", "2:0:"},
      {{"$x=(1]"}, 1, nullptr, ""},
      {{"$x=(1"}, 0, nullptr, ""},
      {{"))"}, 0, nullptr, ""},
      {{"$"}, 0, nullptr, ""},
      {{"=5"}, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    vars_clear_scene();
    Result r{};
    for (const std::string& s : c.statements) r = eval(s);
    EXPECT_EQ(r.value, c.value) << c.statements.back().substr(0, 40);
    if (c.variable) {
      EXPECT_EQ(show(c.variable), c.expected) << c.statements.back().substr(0, 40);
    }
  }
  // A failed subscript makes no member.
  vars_clear_scene();
  eval("$a[-1]=3");
  uint32_t size = 0;
  uint8_t* block = vars_serialize_scene(&size);
  EXPECT_EQ(size, 16u);  // nothing is made
  mem_free(block);
  // A 500-byte name is cut to 127 bytes.
  vars_clear_scene();
  std::string name = "$" + std::string(499, 'n');
  EXPECT_EQ(eval(name + "=4").value, 4);
  EXPECT_EQ(show(("$" + std::string(126, 'n')).c_str()), "2:4:");
  // .= stops within 1,023 bytes.
  eval("$s=\"x\"");
  for (int i = 0; i < 40; i++) eval("$s.=\"" + std::string(50, 'y') + "\"");
  char text[VAR_TEXT_SIZE];
  EXPECT_EQ(var_copy_text(var_find("$s"), text, sizeof text), 1023u);
  // The 10,241st scene variable is not made; the statement still has its value.
  vars_clear_scene();
  for (int i = 0; i < VAR_SCENE_COUNT; i++) {
    std::string s = "$f" + std::to_string(i) + "=1";
    eval(s);
  }
  EXPECT_EQ(eval("$over=5").value, 5);
  EXPECT_EQ(var_find("$over"), nullptr);
  EXPECT_EQ(eval("$over+1").value, 1);
}

}  // namespace

namespace {

// Each ordering operator at the tie and on both sides of it, over integers and doubles: an
// operator that takes the tie the wrong way shows.
TEST_F(ExprTest, OrderingOperatorsAtTheTieAndOnEachSide) {
  run({
      {{"2<=2"}, 1, nullptr, ""},     {{"3<=2"}, 0, nullptr, ""},
      {{"1<=2"}, 1, nullptr, ""},     {{"2>=2"}, 1, nullptr, ""},
      {{"1>=2"}, 0, nullptr, ""},     {{"3>=2"}, 1, nullptr, ""},
      {{"2>2"}, 0, nullptr, ""},      {{"3>2"}, 1, nullptr, ""},
      {{"1>2"}, 0, nullptr, ""},      {{"2<2"}, 0, nullptr, ""},
      {{"2.5<=2.5"}, 1, nullptr, ""}, {{"2.7<=2.5"}, 0, nullptr, ""},
      {{"2.5>=2.5"}, 1, nullptr, ""}, {{"2.5>=2.7"}, 0, nullptr, ""},
      {{"2.5>2.5"}, 0, nullptr, ""},  {{"2.7>2.5"}, 1, nullptr, ""},
      {{"2.5<2.5"}, 0, nullptr, ""},  {{"2.5<2.7"}, 1, nullptr, ""},
      {{"$a=4", "$a<=4"}, 1, nullptr, ""},
      {{"$a=5", "$a<=4"}, 0, nullptr, ""},
  });
}

}  // namespace

namespace {

// Groups nest 256 deep; the 257th gives the statement up with a 0 and assigns nothing more.
TEST_F(ExprTest, GroupsNestUpToTheDepthLimit) {
  auto nested = [](int k) {
    return "$x=" + std::string(size_t(k), '(') + "7" + std::string(size_t(k), ')');
  };
  EXPECT_EQ(eval(nested(256)).value, 7);
  EXPECT_EQ(show("$x"), "2:7:");
  EXPECT_EQ(eval(nested(257)).value, 0);
  EXPECT_EQ(show("$x"), "2:0:");
}

}  // namespace

namespace {

// A number literal is read whole up to 400 characters; a longer one is taken as infinitely
// large. Leading zeros make the two sides of the limit differ in value.
TEST_F(ExprTest, NumberLiteralsUpToTheirLengthLimit) {
  const std::string at = std::string(399, '0') + "3";
  const std::string past = std::string(400, '0') + "3";
  const std::string decimal = std::string(397, '0') + "2.5";  // 400 characters with its point
  ASSERT_EQ(at.size(), 400u);
  ASSERT_EQ(decimal.size(), 400u);
  eval("$a=" + at);
  EXPECT_EQ(show("$a"), "2:3:");
  eval("$b=" + past);
  EXPECT_EQ(show("$b"), "2:inf:");
  eval("$c=" + decimal);
  EXPECT_EQ(show("$c"), "2:2.5:");
  eval("$d=0" + decimal);
  EXPECT_EQ(show("$d"), "2:inf:");
}

}  // namespace
