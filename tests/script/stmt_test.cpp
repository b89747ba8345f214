// Control statements through the run loop: commands are recorded, variables computed, and
// the order of what ran is the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cursor.h"
#include "core/wndproc.h"
#include "scene/create.h"
#include "scene/object.h"
#include "script/script.h"
#include "script/stmt.h"
#include "script/var.h"
#include "script_fixture.h"
#include "scoped.h"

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

// The loops end where they end whatever white space stands around their braces: the run
// loop steps over a run of blanks and line breaks at once, never past a loop's end.
TEST_F(StmtRun, LoopsRunAlikeInWideWhiteSpace) {
  const std::string bodies[] = {
      "$i=0;\nwhile ($i<3) {\n$i++;\nWait($i);\n}\nWait(end);",
      "$i=0;\nwhile ($i<2) {\n$i++;\n$j=0;\nwhile ($j<2) {\n$j++;\nWait($i,$j);\n}\n}\nWait(end);",
      "$i=0;\nwhile (1) {\n$i++;\nif ($i==2) {\nbreak;\n}\nWait($i);\n}\nWait(end);",
      "$i=0;\nwhile ($i<2) {\n$i++;\nif ($i==1) {\nWait(one);\n} else {\nWait(other);\n}\n}\nWait(end);",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    g_recorder.clear();
    free_all();
    const List narrow = run(body);
    EXPECT_EQ(narrow.back(), "Wait:end");
    std::string wide;
    for (char c : body) wide += c == '\n' ? std::string("  \r\n\t \r\n\n\t\t") : std::string(1, c);
    g_recorder.clear();
    free_all();
    EXPECT_EQ(run(wide), narrow);
  }
}

// A save and a load before a statement, as the run loop's hook takes them: the block's
// published place is read and the block resumed there (its variables are that moment's
// already). Each place is loaded once: the next call that finds the place moved saves again.
ScriptBlockPlace g_loaded;
bool g_any_loaded = false;

bool same_place(const ScriptBlockPlace& a, const ScriptBlockPlace& b) {
  bool same = a.statement_start == b.statement_start && a.while_depth == b.while_depth &&
              a.select_depth == b.select_depth;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++)
    same = same && a.while_cond[i] == b.while_cond[i] && a.while_end[i] == b.while_end[i] &&
           a.select_pos[i] == b.select_pos[i] && a.select_end[i] == b.select_end[i] &&
           a.select_done[i] == b.select_done[i];
  return same;
}

int save_and_resume(ScriptContext*, ScriptBlock* b) {
  ScriptBlockPlace place;
  script_block_place(b, &place);
  if (g_any_loaded && same_place(place, g_loaded)) return 0;
  g_loaded = place;
  g_any_loaded = true;
  b->cursor = b->statement_start = place.statement_start;
  std::memcpy(b->while_cond, place.while_cond, sizeof b->while_cond);
  std::memcpy(b->while_end, place.while_end, sizeof b->while_end);
  std::memcpy(b->select_pos, place.select_pos, sizeof b->select_pos);
  std::memcpy(b->select_end, place.select_end, sizeof b->select_end);
  std::memcpy(b->select_done, place.select_done, sizeof b->select_done);
  b->while_depth = place.while_depth;
  b->select_depth = place.select_depth;
  script_block_publish(b);
  return 1;
}

// Loaded before every statement, loops run as without saves. A loop that goes round again
// resumes inside it: a place at its end with the loop still open ran what follows the loop
// (here Wait(after)) before the loop was done, the first char past its end once more at each
// load.
TEST_F(StmtRun, ALoadBeforeEveryStatementLeavesLoopsAsTheyRan) {
  const std::string bodies[] = {
      "\t$i=0;\n\twhile ($i<3) {\n\t\t$i++;\n\t\tWait($i);\n\t}\n\tWait(after);\n\tWait(end);",
      "$i=0;\nwhile ($i<2) {\n$i++;\n}Wait(after);\nWait($i);",
      "$i=0;\nwhile ($i<2) {\n$i++;\n$j=0;\nwhile ($j<2) {\n$j++;\nWait($i,$j);\n}\nWait(after,$i);\n}\nWait(end);",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    g_recorder.clear();
    free_all();
    const List plain = run(body);
    ASSERT_FALSE(plain.empty());
    g_recorder.clear();
    free_all();
    vars_clear_scene();
    g_any_loaded = false;
    List loaded;
    {
      ScopedRestore<int (*)(ScriptContext*, ScriptBlock*)> hook(g_script_statement_hook);
      g_script_statement_hook = save_and_resume;
      loaded = run(body);
    }
    EXPECT_EQ(loaded, plain);
  }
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

// A called cut whose root object cannot be made (its name asks for a parent that does not
// exist) ends the program: the cut does not run without its root, nor does the caller go on.
TEST_F(StmtRun, ACallWhoseRootCannotBeMadeEndsTheProgram) {
  EXPECT_EQ(run("Wait(before);\ncall_cut nowhere/c\nWait(after);", "cut nowhere/c\n{\nWait(inside);\n}\n"),
            (List{"Wait:before"}));
  EXPECT_EQ(g_quit.load(), 1);
}

// CreateName(name): the object under the block's name space, as the command will make it.
char* make_object(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  char* open = std::strchr(cursor, '(');
  char* close = open ? std::strchr(open, ')') : nullptr;
  if (!close) return cursor + 1;
  std::string name(open + 1, close);
  char path[128] = "";
  object_path(name.c_str(), path, block->name_space);
  if (obj_create_name(ctx->unique_id, path, block->name_space, "CreateName();"))
    g_recorder.add(std::string("made:") + path);
  return close + 2;
}

// Wait(): which of the objects exist at that point of the script.
char* record_objects(ScriptContext* ctx, ScriptBlock*, char* cursor) {
  std::string seen;
  for (const char* path : {"a", "gone", "gone/b"})
    seen += std::string(path) + (obj_exists(path, "", ctx->unique_id) ? "+ " : "- ");
  g_recorder.add(seen);
  return std::strchr(cursor, ';') + 1;
}

TEST_F(StmtRun, ACallKeepsTheCutsObjectsAndCallCutDeletesThem) {
  set_handler("CreateName", make_object);
  set_handler("Wait", record_objects);
  write("start.txt",
        "\nchapter main\n{\ncall kept;\ncall_cut gone;\nWait();\n}\n"
        "cut kept\n{\nCreateName(a);\n}\n"
        "cut gone\n{\nCreateName(b);\nWait();\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  // The called cut works in the caller's name space and its object stays; call_cut gives
  // the cut a root of its own, and both go when the cut ends.
  EXPECT_EQ(g_recorder.snapshot(),
            (List{"made:a", "made:gone/b", "a+ gone+ gone/b+ ", "a+ gone- gone/b- "}));
}

// A shift leaves the block it shifts from: that block's objects go at once (its root and
// what it made under it), the new cut gets a root of its own, and both go when it ends.
TEST_F(StmtRun, AShiftDeletesTheObjectsOfTheBlockItLeaves) {
  set_handler("CreateName", make_object);
  set_handler("Wait", [](ScriptContext* ctx, ScriptBlock*, char* cursor) -> char* {
    std::string seen;
    for (const char* path : {"gone", "gone/b", "next", "next/c"})
      seen += std::string(path) + (obj_exists(path, "", ctx->unique_id) ? "+ " : "- ");
    g_recorder.add(seen);
    return std::strchr(cursor, ';') + 1;
  });
  write("start.txt",
        "\nchapter main\n{\ncall_cut gone;\nWait();\n}\n"
        "cut gone\n{\nCreateName(b);\nshift_cut next\n}\n"
        "cut next\n{\nCreateName(c);\nWait();\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_EQ(g_recorder.snapshot(),
            (List{"made:gone/b", "made:next/c", "gone- gone/b- next+ next/c+ ",
                  "gone- gone/b- next- next/c- "}));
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

// Fake input events of both sets and a hit test that clicks the choices named in a list.
// (Made on first use by whichever thread asks first: the select's or the test's.)
struct FakeInput {
  std::mutex mutex;
  Handle events[2][2048] = {};
  Handle get(int set, int code) {
    if (code < 0 || code >= 2048) return HANDLE_NONE;
    std::lock_guard<std::mutex> lock(mutex);
    if (!events[set][code]) events[set][code] = event_create(0);
    return events[set][code];
  }
};
FakeInput* g_input = nullptr;
Handle fake_input_event(int set, int code) { return g_input->get(set, code); }

std::mutex g_hits_mutex;
std::vector<std::string> g_hits;   // "choice@code" per case met with input
std::string g_clicked;             // the choice that reports a click (on 769)
std::atomic<int> g_hit_calls{0};
int fake_hit_test(int, SceneBlock* block, const char* choice, int) {
  g_hit_calls++;
  std::lock_guard<std::mutex> guard(g_hits_mutex);
  if (block->select_input) g_hits.push_back(std::string(choice) + "@" + std::to_string(block->select_input));
  return block->select_input == 769 && g_clicked == choice;
}

class StmtThreads : public StmtRun {
 protected:
  void SetUp() override {
    StmtRun::SetUp();
    input_ = new FakeInput();
    g_input = input_;
    g_wait_sources.input_event = fake_input_event;
    // The fake has no click event: click waits use its button-down event, whatever click
    // event an engine started earlier in this process left installed.
    g_wait_sources.click_event = nullptr;
    g_choice_hit_test = fake_hit_test;
    g_hits.clear();
    g_hit_calls = 0;
  }
  void TearDown() override {
    g_wait_sources.input_event = nullptr;
    g_choice_hit_test = nullptr;
    StmtRun::TearDown();
    delete input_;
  }
  // Sets an input event once (the select resets it only after it woke on it) and waits
  // until a case has met it.
  void deliver(int code) {
    const std::string tail = "@" + std::to_string(code);
    event_set(input_->get(0, code));
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(g_hits_mutex);
        for (const std::string& hit : g_hits)
          if (hit.size() > tail.size() && hit.compare(hit.size() - tail.size(), tail.size(), tail) == 0)
            return;
      }
      std::this_thread::yield();
    }
  }
  FakeInput* input_ = nullptr;
};

TEST_F(StmtThreads, SelectTakesTheClickedCaseOnceAndRecordsEachCode) {
  write("start.txt",
        "\nchapter main\n{\nselect {\ncase a: {\nWait(a);\n}\ncase \"b\" {\nWait(b);\n}\n"
        "case b: {\nWait(again);\n}\n}\nWait(end);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  g_clicked = "b";
  std::thread runner([&] { run_to_end(ctx); });
  ScriptBlock* main = &ctx->first_block;
  while (!__atomic_load_n(&main->select_end[0], __ATOMIC_ACQUIRE)) std::this_thread::yield();
  deliver(1025);  // the wheel: no case matches, the select waits again
  deliver(769);   // a click on b
  runner.join();
  EXPECT_EQ(g_recorder.snapshot(), (List{"Wait:b", "Wait:end"}));
  std::lock_guard<std::mutex> guard(g_hits_mutex);
  // The done flag skips the second b without a hit test.
  EXPECT_EQ(g_hits, (List{"a@1025", "b@1025", "b@1025", "a@769", "b@769"}));
}

// A select's own latches, as the input gives them to one waiter.
Handle g_own[3] = {HANDLE_NONE, HANDLE_NONE, HANDLE_NONE};
int own_latches(const void*, int, Handle* click, Handle* enter, Handle* moved) {
  *click = g_own[0], *enter = g_own[1], *moved = g_own[2];
  return 1;
}

// A pointer move that another waiter's reset took from the shared any-input event still
// wakes the select through its own latch, and its cases look again.
TEST_F(StmtThreads, ASelectWakesOnItsOwnAnyInputLatchWhateverTheSharedEventSays) {
  for (Handle& h : g_own) h = event_create(0);
  g_wait_sources.press_watch = own_latches;
  write("start.txt",
        "\nchapter main\n{\nselect {\ncase a: {\nWait(a);\n}\n}\nWait(end);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  g_clicked = "a";
  const Handle shared_any = input_->get(0, 768);
  std::thread runner([&] { run_to_end(ctx); });
  ScriptBlock* main = &ctx->first_block;
  while (!__atomic_load_n(&main->select_end[0], __ATOMIC_ACQUIRE)) std::this_thread::yield();
  while (event_waiter_count(shared_any) == 0) std::this_thread::yield();
  event_set(g_own[2]);
  bool looked = false;
  for (int i = 0; i < 5000 && !looked; i++) {
    {
      std::lock_guard<std::mutex> guard(g_hits_mutex);
      looked = std::find(g_hits.begin(), g_hits.end(), "a@768") != g_hits.end();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(looked) << "the select slept through its own latch";
  EXPECT_EQ(event_is_set(shared_any), 0);
  deliver(769);
  runner.join();
  EXPECT_EQ(g_recorder.snapshot(), (List{"Wait:a", "Wait:end"}));
  g_wait_sources.press_watch = nullptr;
  for (Handle& h : g_own) {
    handle_close(h);
    h = HANDLE_NONE;
  }
}

// A choice on one spot, lit, pressed and clicked as the real one is: the pointer on it with
// the button up lights it, the button down on it while lit presses it, and the button up on
// it while pressed clicks it (the case is picked).
struct SpotChoice {
  std::mutex mutex;
  int x = 0, y = 0;
  bool lit = false, pressed = false, ever_pressed = false;
  int passes = 0;
};
SpotChoice* g_spot = nullptr;
int spot_hit_test(int, SceneBlock* block, const char*, int pressed) {
  std::lock_guard<std::mutex> guard(g_spot->mutex);
  g_spot->passes++;
  const bool on = block->select_x == g_spot->x && block->select_y == g_spot->y;
  if (!on) {
    g_spot->lit = g_spot->pressed = false;
  } else if (pressed) {
    if (g_spot->lit) g_spot->pressed = g_spot->ever_pressed = true;
  } else if (g_spot->pressed) {
    return 1;
  } else {
    g_spot->lit = true;
  }
  return 0;
}

// A press that is on its way in as a select opens (noted, its hold and click latch not set
// yet), made off the choice the pointer now lies on: the choice, lit by the opening pass,
// is not pressed by it, and the release picks nothing.
TEST_F(StmtThreads, APressArrivingAsTheSelectOpensPressesOnlyWhereItCame) {
  for (Handle& h : g_own) h = event_create(0);
  g_wait_sources.press_watch = own_latches;
  SpotChoice spot;
  g_spot = &spot;
  g_choice_hit_test = spot_hit_test;
  // Without a window the select reads the pointer as -1, -1: the choice lies there.
  spot.x = spot.y = -1;
  CursorState cursor;
  ScopedRestore<CursorState*> restore_cursor{g_cursor};
  g_cursor = &cursor;
  write("start.txt", "\nchapter main\n{\nselect {\ncase a: {\nWait(a);\n}\n}\nWait(end);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  // The press off the choice, noted before the select opens; the button not held yet.
  g_input_held.store(0);
  cursor_note_press(300, 200);
  std::thread runner([&] { run_to_end(ctx); });
  auto passes = [&] {
    std::lock_guard<std::mutex> guard(spot.mutex);
    return spot.passes;
  };
  // Until the select has run a pass more than `seen` and sleeps in its wait (or has ended).
  auto settled = [&](int seen) {
    for (int i = 0; i < 5000 && g_recorder.snapshot().empty(); i++) {
      if (passes() > seen && event_waiter_count(g_own[0]) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  EXPECT_TRUE(settled(0));
  {
    std::lock_guard<std::mutex> guard(spot.mutex);
    EXPECT_TRUE(spot.lit) << "the opening pass did not light the choice under the pointer";
  }
  // The press arrives: the button is held, then its latches are set.
  int seen = passes();
  g_input_held.store(1);
  event_set(g_own[2]);
  event_set(g_own[0]);
  settled(seen);
  // The release.
  seen = passes();
  g_input_held.store(0);
  event_set(g_own[2]);
  event_set(input_->get(0, 771));
  settled(seen);
  g_quit.store(1);
  event_set(g_quit_event);
  runner.join();
  g_quit.store(0);
  event_reset(g_quit_event);
  EXPECT_EQ(g_recorder.snapshot(), List{}) << "the press carried onto the choice picked it";
  EXPECT_FALSE(spot.ever_pressed);
  g_spot = nullptr;
  g_wait_sources.press_watch = nullptr;
  for (Handle& h : g_own) {
    handle_close(h);
    h = HANDLE_NONE;
  }
}

TEST_F(StmtThreads, SelectWakesOnAVariableChangeAndBreakLeavesOnlyTheSelect) {
  write("start.txt",
        "\nchapter main\n{\n$n=0;\nwhile ($n<1) {\n$n++;\nselect {\ncase a: {\nWait(a);\n"
        "break;\n}\n}\nWait(inside);\n}\nWait(end);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  g_clicked = "a";
  std::thread runner([&] { run_to_end(ctx); });
  ScriptBlock* main = &ctx->first_block;
  while (!__atomic_load_n(&main->select_end[0], __ATOMIC_ACQUIRE)) std::this_thread::yield();
  // Another thread's variable change makes the select test its cases again.
  std::thread changer([] {
    int before = g_hit_calls.load();
    while (g_hit_calls.load() == before) {
      event_pulse(g_var_changed);
      std::this_thread::yield();
    }
  });
  changer.join();
  deliver(769);
  runner.join();
  EXPECT_EQ(g_recorder.snapshot(), (List{"Wait:a", "Wait:inside", "Wait:end"}));
}

TEST_F(StmtThreads, AnEndlessEmptyWhileEndsOnQuitAndOnReset) {
  for (int how = 0; how < 2; how++) {
    free_all();
    write("start.txt", "\nchapter main\n{\nwhile (1) {\n}\n}\n");
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx, nullptr);
    Handle thread = thread_start(script_thread_proc, ctx, 1, nullptr);
    ASSERT_NE(thread, HANDLE_NONE);
    // The thread marks its context running once it begins the script, which then loops.
    for (int i = 0; i < 10000 && ctx->running.load() == 0; i++) wait_one(thread, 1);
    ASSERT_EQ(ctx->running.load(), 1);
    ASSERT_EQ(wait_one(thread, 0), WAIT_TIMEOUT);
    if (how == 0) {
      g_quit.store(1);
      event_set(g_quit_event);
    } else {
      engine_set_state(STATE_RESET);
    }
    EXPECT_EQ(wait_one(thread, g_script_stop_timeout_ms), WAIT_OBJECT_0) << how;
    handle_close(thread);
    g_quit.store(0);
    event_reset(g_quit_event);
    g_state.store(STATE_RUNNING);
  }
}

TEST(StmtSelect, ANinthNestedSelectTouchesNoEntryAndSkipsItsBody) {
  ScriptContext* ctx = new ScriptContext();
  ScriptBlock* b = new ScriptBlock();
  char text[] = "select {\ncase a: {\nWait(a);\n}\n}\nrest";
  char fake[8][4];
  for (int i = 0; i < 8; i++) {
    b->select_pos[i] = fake[i];
    b->select_end[i] = fake[i] + 1;
  }
  b->select_depth = 7;
  char* after = stmt_select(b, ctx, text);
  EXPECT_EQ(std::string(after), "\nrest");
  for (int i = 0; i < 8; i++) EXPECT_EQ(b->select_pos[i], fake[i]);
  EXPECT_EQ(b->select_depth, 7);
  delete b;
  delete ctx;
}

// The body's brace is the first '{' standing as a character of its own after the keyword:
// words before it are stepped over whole, and the second byte of a double-byte character
// (0x81 0x7B here) is never taken for it.
TEST(StmtSelect, TheBodyStartsAtTheFirstBraceThatIsACharacter) {
  const char* heads[] = {"select {", "select junk (1) {", "select \x81{ {", "select a\x81{b {"};
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    ScriptContext* ctx = new ScriptContext();
    ScriptBlock* b = new ScriptBlock();
    std::string source = std::string(head) + "\ncase a: {\nWait(a);\n}\n}\nrest";
    std::vector<char> text(source.begin(), source.end());
    text.push_back('\0');
    char fake[8][4];
    for (int i = 0; i < 8; i++) {
      b->select_pos[i] = fake[i];
      b->select_end[i] = fake[i] + 1;
    }
    char* after = stmt_select(b, ctx, text.data());
    EXPECT_EQ(std::string(after), "\nrest");
    delete b;
    delete ctx;
  }
}

}  // namespace
