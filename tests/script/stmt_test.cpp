// Control statements through the run loop: commands are recorded, variables computed, and
// the order of what ran is the result.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "script/stmt.h"
#include "script/var.h"
#include "script_fixture.h"

namespace {

class StmtRun : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    record_all();
    vars_install();
    vars_clear_scene();
  }
  void TearDown() override {
    vars_clear_scene();
    ScriptTest::TearDown();
  }
  std::vector<std::string> run(const std::string& body, const std::string& more = "") {
    write("start.txt", "\nchapter main\n{\n" + body + "\n}\n" + more);
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    run_to_end(ctx);
    return g_recorder.snapshot();
  }
};

using List = std::vector<std::string>;

TEST_F(StmtRun, IfElseChains) {
  struct Case {
    std::string body;
    List expected;
  } cases[] = {
      {"if (0) {\nWait(A);\n} else if (1) {\nWait(B);\n} else {\nWait(C);\n}\nWait(end);",
       {"Wait:B", "Wait:end"}},
      {"if (1) {\nWait(A);\n} else {\nWait(B);\n}\nWait(end);", {"Wait:A", "Wait:end"}},
      {"if (0) {\nWait(A);\n} else if (0) {\nWait(B);\n} else {\nWait(C);\n}\nWait(end);",
       {"Wait:C", "Wait:end"}},
      {"if (1) {\nWait(A);\n} else if (1) {\nWait(B);\n} else {\nWait(C);\n}\nWait(end);",
       {"Wait:A", "Wait:end"}},
      {"$v=2;\nif ($v==2) {\nWait(two);\n}\nWait(end);", {"Wait:two", "Wait:end"}},
      {"if (TRUE) {\nWait(A);\n}\nWait(end);", {"Wait:end"}},  // kept: TRUE alone is false here
      {"wait(x);\ndebugmessage(y);\nWait(end);", {"Wait:end"}},
  };
  for (const Case& c : cases) {
    g_recorder.clear();
    free_all();
    EXPECT_EQ(run(c.body), c.expected) << c.body;
  }
}

TEST_F(StmtRun, WhileLoopsBreakAndReturn) {
  EXPECT_EQ(run("$i=0;\nwhile ($i<3) {\n$i++;\nWait($i);\n}\nWait(end);"),
            (List{"Wait:1", "Wait:2", "Wait:3", "Wait:end"}));
  g_recorder.clear();
  free_all();
  EXPECT_EQ(run("while (0) {\nWait(never);\n}\nWait(end);"), (List{"Wait:end"}));
  g_recorder.clear();
  free_all();
  EXPECT_EQ(run("$i=0;\nwhile (1) {\n$i++;\nif ($i==2) {\nbreak;\n}\n}\nWait($i);"),
            (List{"Wait:2"}));
  g_recorder.clear();
  free_all();
  EXPECT_EQ(run("while (1) {\nWait(once);\nreturn;\n}\nWait(never);"), (List{"Wait:once"}));
  g_recorder.clear();
  free_all();
  // Nine nested whiles: each counts to 2.
  std::string body = "$n=0;\n";
  for (int i = 0; i < 9; i++)
    body += "$w" + std::to_string(i) + "=0;\nwhile ($w" + std::to_string(i) + "<1) {\n$w" +
            std::to_string(i) + "++;\n";
  body += "$n++;\n";
  for (int i = 0; i < 9; i++) body += "}\n";
  body += "Wait($n);";
  EXPECT_EQ(run(body).back(), "Wait:1");
}

TEST_F(StmtRun, CallsAndShiftsOfScenesAndCuts) {
  const std::string more =
      "scene Main\n{\nWait(scene);\ncall_cut c1;\nWait(back);\n}\n"
      "cut c1\n{\nWait(cut);\n}\n"
      "cut c2\n{\nWait(plain);\n}\n"
      "scene other\n{\nWait(other);\nshift_cut c2\nWait(never);\n}\n";
  EXPECT_EQ(run("call_scene @\nWait(main);\ncall c2;\nWait(after);\n"
                "call_scene \"@->other\"\nWait(end);\ncall_scene missing.txt\ncall_cut nope\n"
                "Wait(on);",
                more),
            (List{"Wait:scene", "Wait:cut", "Wait:back", "Wait:main", "Wait:plain", "Wait:after",
                  "Wait:other", "Wait:plain", "Wait:end", "Wait:on"}));
}

TEST_F(StmtRun, ChapterCallsAndTheirCap) {
  write("other.txt", "\nchapter main\n{\nWait(other);\n}\nchapter second\n{\nWait(second);\n}\n");
  EXPECT_EQ(run("call_chapter other.txt\nWait(back);\ncall_chapter \"other.txt->second\"\n"
                "call_chapter @->local\nWait(end);",
                "chapter local\n{\nWait(local);\n}\n"),
            (List{"Wait:other", "Wait:back", "Wait:second", "Wait:local", "Wait:end"}));
  g_recorder.clear();
  free_all();
  // A chapter that calls its own file stops at the cap instead of allocating without end.
  write("self.txt", "\nchapter main\n{\n$d++;\ncall_chapter self.txt\n}\n");
  ScriptContext* ctx = script_context_load("self.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_EQ(int(var_number(var_find("$d"))), STMT_MAX_CHAPTER_DEPTH);
}

TEST_F(StmtRun, ASelectWithoutAClickWaitsUntilQuit) {
  write("start.txt",
        "\nchapter main\n{\n$n=0;\nwhile ($n<2) {\n$n++;\nselect {\ncase one: {\nWait(one);\n}\n"
        "}\n}\nWait(end);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  std::thread runner([&] { run_to_end(ctx); });
  // No click arrives: after its first pass the select waits, and a quit ends the wait.
  ScriptBlock* main = &ctx->first_block;
  while (!__atomic_load_n(&main->select_end[0], __ATOMIC_ACQUIRE)) std::this_thread::yield();
  g_quit.store(1);
  event_set(g_quit_event);
  runner.join();
  event_reset(g_quit_event);
  EXPECT_EQ(g_recorder.snapshot(), List{});
}

}  // namespace
