// The statement loop and the script threads with recording handlers: busy command locks,
// process block states, function calls, and threads that meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "script/read_flags.h"
#include "script_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (bounded in real time) until the condition holds.
bool eventually(const std::function<bool()>& done, int seconds = 10) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::string> list(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// A handler that stops its thread inside the statement until the test lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      released = true;
    }
    changed.notify_all();
  }
};
Hold* g_hold = nullptr;

char* hold_handler(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  char* after = record_handler(ctx, block, cursor);
  std::unique_lock<std::mutex> lock(g_hold->mutex);
  g_hold->changed.wait_for(lock, std::chrono::seconds(20), [] { return g_hold->released; });
  return after;
}

std::atomic<int> g_lock_attempts{0};
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};

// Takes the command lock as object-changing commands do; busy: the statement comes again.
// The holder stays inside until another attempt has come (a bounded number of yields once
// no other thread tries): the threads meet at the lock on every statement, and a holder
// never hands the processor to a retrying thread more often than it needs to, which on a
// loaded machine made each statement cost dozens of time slices.
char* lock_handler(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CommandLockGuard lock;
  g_lock_attempts++;
  if (!lock.try_take()) return cursor;
  if (g_inside.fetch_add(1) != 0) g_overlaps++;
  const int attempts = g_lock_attempts.load();
  for (int i = 0; i < 50 && g_lock_attempts.load() == attempts; i++) std::this_thread::yield();
  g_inside.fetch_sub(1);
  return record_handler(ctx, block, cursor);
}

class ScriptRun : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    record_all();
    hold_ = new Hold;
    g_hold = hold_;
    g_lock_attempts = 0;
    g_overlaps = 0;
  }
  void TearDown() override {
    hold_->release();
    // Every script thread ends once the engine leaves the running states.
    engine_set_state(STATE_RESET);
    for (Handle h : threads_) {
      EXPECT_EQ(wait_one(h, 10000), WAIT_OBJECT_0);
    }
    script_stop_all();
    ScriptTest::TearDown();
    g_hold = nullptr;
    delete hold_;
  }
  Handle start_process(ScriptBlock* block) {
    Handle h = thread_create(1, script_process_thread_proc, block);
    block->thread = h;
    threads_.push_back(h);
    return h;
  }
  Hold* hold_ = nullptr;
  std::vector<Handle> threads_;
};

TEST_F(ScriptRun, AStatementWhoseLockWasBusyRunsOnceWhenItFrees) {
  set_handler("SetTone", lock_handler);
  write("start.txt", "\nchapter main\n{\n\tWait(before);\n\tSetTone(1);\n\tWait(after);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(event_try_take(g_command_lock), 1);
  std::thread runner([&] { run_to_end(ctx); });
  EXPECT_TRUE(eventually([] { return g_lock_attempts.load() >= 5; }));
  EXPECT_EQ(g_recorder.snapshot(), list({"Wait:before"}));
  event_set(g_command_lock);
  runner.join();
  EXPECT_EQ(g_recorder.snapshot(), list({"Wait:before", "SetTone:1", "Wait:after"}));
}

TEST_F(ScriptRun, FunctionCallsBindParametersResumeTheCallerAndStepOverBusyOnes) {
  write("start.txt",
        "\n#include \"lib.txt\"\n"
        "chapter main\n{\n"
        "\tgreet(Alice, \"hi, there\");\n"
        "\tgreet (Bob,\"x\")\n;\n"
        "\tloop();\n"
        "\tWait(end);\n}\n");
  write("lib.txt",
        "\nfunction greet(who, \"what\")\n{\n\tWait(who, what);\n}\n"
        "function loop()\n{\n\tWait(in);\n\tloop();\n\tWait(out);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_EQ(g_recorder.snapshot(),
            list({"Wait:Alice|hi, there", "Wait:Bob|x", "Wait:in", "Wait:out", "Wait:end"}));
  ScriptBlock* greet = block_named(ctx, "greet");
  EXPECT_EQ(greet->state.load(), BLOCK_ENDED);
  EXPECT_STREQ(greet->param_values[0], "Bob");
  EXPECT_STREQ(greet->param_values[1], "x");
  EXPECT_EQ(greet->return_to, nullptr);
}

// White space between statements: runs of blanks, tabs, CR and LF are stepped over, a line
// that starts with '.' after a line break is skipped, and while running every line break the
// loop passes is marked read (in another state none is). Outside the body, and in the text
// of a message block, line breaks stay unread.
TEST_F(ScriptRun, BlankRunsAreSteppedOverAndTheirLineBreaksMarkedRead) {
  struct Case {
    int state;
    std::string body;
    std::vector<std::string> records;
  } cases[] = {
      {STATE_RUNNING, "\n\tWait(a);\n\n\n  \t Wait(b);\n\t\n", list({"Wait:a", "Wait:b"})},
      {STATE_RUNNING, "\r\n\tWait(a);\r\n\r\n\tWait(b);\r\n", list({"Wait:a", "Wait:b"})},
      {STATE_RUNNING, "\n.Wait(x);\n\tWait(a);\n.Wait(y);\r\n.Wait(z);\n\tWait(b);\n",
       list({"Wait:a", "Wait:b"})},
      {STATE_RUNNING, "\n\tWait(a);\n<PRE t>\n[1]one\n[2]two\n</PRE>\n\tWait(b);\n",
       list({"Wait:a", "Wait:b"})},
      {STATE_RUNNING, "\tWait(a);\t\tWait(b);  Wait(c);", list({"Wait:a", "Wait:b", "Wait:c"})},
      {STATE_SYSTEM_SCRIPT, "\r\n\tWait(a);\r\n.Wait(x);\n\n\tWait(b);\n",
       list({"Wait:a", "Wait:b"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    read_flags_free();
    g_recorder.clear();
    const std::string text = "\nchapter main\n{" + c.body + "}\n";
    write_raw("start.txt", text);
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx, nullptr);
    g_state.store(c.state);
    run_to_end(ctx);
    g_state.store(STATE_RUNNING);
    EXPECT_EQ(g_recorder.snapshot(), c.records);
    const size_t open = text.find('{'), close = text.rfind('}');
    const size_t pre = text.find("<PRE"), pre_end = text.find("</PRE>");
    std::string expected;
    bool passed = false;
    for (size_t i = 0; i < text.size(); i++) {
      const bool line_break = text[i] == '\r' || text[i] == '\n';
      const bool in_text = pre != std::string::npos && i > pre && i < pre_end;
      // The loader takes the line break after the opening tag for blanking: not text.
      const bool blanked = in_text && i == text.find('>', pre) + 1;
      // A definition's end is the byte before its closing brace: the loop stops there, but
      // a run of line breaks that starts before it is taken whole.
      passed = line_break && c.state == STATE_RUNNING && !in_text && i > open &&
               (i + 1 < close || (passed && i < close));
      expected += !line_break || passed || blanked ? '1' : '0';
    }
    uint32_t length = 0;
    const uint8_t* flags = read_flags_lookup("start.txt", &length);
    ASSERT_NE(flags, nullptr);
    std::string seen;
    for (uint32_t i = 0; i < length; i++) seen += char('0' + flags[i]);
    EXPECT_EQ(seen, expected);
    free_all();
  }
  read_flags_free();
}

// A save reads a running block's place from another thread: what it reads is always one
// boundary's place, whole. The stacks here change at every fourth statement and the start at
// every one, so both the full and the start-only publishes are met.
TEST_F(ScriptRun, APlaceReadWhileItsBlockRunsIsOneBoundarysPlace) {
  static char text[1 << 17];
  ScriptBlock* block = new ScriptBlock();
  constexpr int STATEMENTS = 100000;
  // Published once before its thread starts, as the process constructor does.
  script_block_publish(block);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    for (int k = 1; k <= STATEMENTS; k++) {
      const int g = k / 4;
      block->statement_start = text + k;
      for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
        block->while_cond[i] = text + g + i;
        block->while_end[i] = text + g + 2 * i;
        block->select_pos[i] = text + g + 3 * i;
        block->select_end[i] = text + g + 4 * i;
        block->select_done[i] = uint8_t((g + i) & 1);
      }
      block->while_depth = uint8_t(g % 8);
      block->select_depth = uint8_t((g + 1) % 8);
      script_block_publish(block);
    }
    done.store(true);
  });
  int reads = 0, torn = 0;
  while (!done.load() || reads == 0) {
    ScriptBlockPlace place;
    script_block_place(block, &place);
    reads++;
    if (!place.statement_start) continue;  // the first, empty place
    const int k = int(place.statement_start - text);
    const int g = k / 4;
    bool whole = place.while_depth == g % 8 && place.select_depth == (g + 1) % 8;
    for (int i = 0; i < SCRIPT_STACK_DEPTH; i++)
      whole = whole && place.while_cond[i] == text + g + i && place.while_end[i] == text + g + 2 * i &&
              place.select_pos[i] == text + g + 3 * i && place.select_end[i] == text + g + 4 * i &&
              place.select_done[i] == ((g + i) & 1);
    if (!whole) torn++;
  }
  runner.join();
  EXPECT_EQ(torn, 0) << "of " << reads;
  ScriptBlockPlace last;
  script_block_place(block, &last);
  EXPECT_EQ(last.statement_start, text + STATEMENTS);
  EXPECT_EQ(last.while_cond[7], text + STATEMENTS / 4 + 7);
  delete block;
}

TEST_F(ScriptRun, KeywordsFollowRulesAndMoveCubeSharesMoveCamerasHandler) {
  static std::vector<std::string>* seen;
  std::vector<std::string> local;
  seen = &local;
  auto move = [](ScriptContext*, ScriptBlock*, char* c) -> char* {
    seen->push_back("Move");
    return command_skip(nullptr, nullptr, c);
  };
  auto camera = [](ScriptContext*, ScriptBlock*, char* c) -> char* {
    seen->push_back("Camera");
    return command_skip(nullptr, nullptr, c);
  };
  set_handler("Move", move);
  set_handler("MoveCamera", camera);
  CommandEntry* cube = command_find("MoveCube");
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(saved_commands_[cube - g_commands].handler, cmd_MoveCamera);
  cube->handler = camera;
  write("start.txt",
        "\nchapter main\n{\n\tMove(1);\n\tMove (2);\n\tMove　(3);\n\tMoveCamera(4);\n"
        "\tMoveCube (5);\n\tMoveable(6);\n\tmove(7);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_EQ(local, list({"Move", "Move", "Move", "Camera", "Camera"}));
  int count = 0;
  for (const CommandEntry& e : saved_commands_) {
    EXPECT_NE(e.handler, nullptr) << e.keyword;
    count++;
  }
  EXPECT_EQ(count, 91);
}

// One table of the process states: each row writes a request (0: none) and waits for the
// block to settle in a state with its cursor at a place and the records seen so far. (The
// cursor is read while the thread may rewrite it with the same value, so this test stays
// out of the ThreadSanitizer run; the records show the same places.)
enum Place { AT_START, AT_BODY, PAST_BODY, ANYWHERE };
struct ProcessRow {
  int request;
  int settles_in;
  Place cursor;
  std::vector<std::string> records;
};

void run_process_rows(ScriptRun* test, ScriptBlock* block, const std::vector<ProcessRow>& rows) {
  for (size_t i = 0; i < rows.size(); i++) {
    const ProcessRow& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " request " + std::to_string(row.request));
    if (row.request) {
      block->state.store(row.request);
      event_set(block->event);
    }
    char* want = row.cursor == AT_START ? block->start
                 : row.cursor == AT_BODY ? block->body
                 : row.cursor == PAST_BODY ? block->body + 1
                                           : nullptr;
    bool settled = eventually([&] {
      return block->state.load() == row.settles_in && (!want || block->cursor == want) &&
             g_recorder.snapshot().size() == row.records.size();
    });
    EXPECT_TRUE(settled) << "state " << block->state.load();
    EXPECT_EQ(g_recorder.snapshot(), row.records);
  }
  (void)test;
}

TEST_F(ScriptRun, ProcessBlockStatesAsOneTable) {
  write("start.txt",
        "\nchapter main\n{\n}\n"
        "scene withbegin\n{\n\tWait(P);\nbegin:\n\tWait(A);\n}\n"
        "scene without\n{\n\tWait(B);\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ctx->running.store(1);

  ScriptBlock* with = block_named(ctx, "withbegin");
  with->state.store(BLOCK_RUNNING);
  start_process(with);
  run_process_rows(this, with,
                   {
                       {0, 17, PAST_BODY, list({"Wait:P"})},                   // prelude, park
                       {20, 20, PAST_BODY, list({"Wait:P"})},                  // paused
                       {19, 22, AT_BODY, list({"Wait:P", "Wait:A"})},           // run, finish
                       {18, 17, AT_START, list({"Wait:P", "Wait:A"})},          // restart: park
                       {21, 17, PAST_BODY, list({"Wait:P", "Wait:A", "Wait:P"})},  // resume
                       {21, 22, AT_BODY, list({"Wait:P", "Wait:A", "Wait:P", "Wait:A"})},
                       {22, 22, AT_BODY, list({"Wait:P", "Wait:A", "Wait:P", "Wait:A"})},
                   });
  with->state.store(BLOCK_ENDED);
  event_set(with->event);
  EXPECT_EQ(wait_one(with->thread, 10000), WAIT_OBJECT_0);
  g_recorder.clear();

  ScriptBlock* without = block_named(ctx, "without");
  EXPECT_EQ(without->body, without->start);
  without->state.store(BLOCK_RUNNING);
  start_process(without);
  run_process_rows(this, without,
                   {
                       {0, 17, PAST_BODY, {}},  // parks at once
                       {19, 22, AT_BODY, list({"Wait:B"})},
                   });
  without->state.store(BLOCK_ENDED);
  event_set(without->event);
}

TEST_F(ScriptRun, TwoThreadsTakingTheCommandLockNeverOverlap) {
  set_handler("SetTone", lock_handler);
  std::string body;
  for (int i = 0; i < 40; i++) body += "\tSetTone(" + std::to_string(i) + ");\n";
  write("start.txt", "\nchapter main\n{\n}\nscene p1\n{\n" + body + "}\nscene p2\n{\n" + body + "}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ctx->running.store(1);
  ScriptBlock* p1 = block_named(ctx, "p1");
  ScriptBlock* p2 = block_named(ctx, "p2");
  for (ScriptBlock* p : {p1, p2}) {
    p->state.store(BLOCK_RUNNING);
    start_process(p);
  }
  ASSERT_TRUE(eventually([&] {
    return p1->state.load() == BLOCK_PROCESS_PARKED && p2->state.load() == BLOCK_PROCESS_PARKED;
  }));
  p1->state.store(BLOCK_RUN_REQUEST);
  p2->state.store(BLOCK_RUN_REQUEST);
  // Retries of a lock the other thread holds are slow on a loaded machine.
  EXPECT_TRUE(g_recorder.wait_count(80, 60));
  EXPECT_TRUE(eventually([&] {
    return p1->state.load() == BLOCK_PROCESS_FINISHED && p2->state.load() == BLOCK_PROCESS_FINISHED;
  }));
  EXPECT_EQ(g_recorder.snapshot().size(), 80u);
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(event_is_set(g_command_lock), 1);
}

TEST_F(ScriptRun, ASystemScriptRunsBetweenTheGamesStatements) {
  set_handler("Reset", hold_handler);
  write("start.txt", "\nchapter main\n{\n\tReset();\n\tWait(g2);\n}\n");
  write("sys.txt", "\nchapter main\n{\n\tWait(s1);\n\tWait(s2);\n}\n");
  std::strcpy(g_settings.start_script, "start.txt");
  ASSERT_EQ(script_start(), 1);
  threads_.push_back(g_script_roots[0].thread);
  ASSERT_TRUE(g_recorder.wait_count(1));
  // The main thread switches into the system script while the game is inside Reset.
  engine_set_state(STATE_SYSTEM_SCRIPT);
  ASSERT_EQ(script_start_system_context("sys.txt"), 1);
  hold_->release();
  ASSERT_TRUE(g_recorder.wait_count(4));
  EXPECT_EQ(g_recorder.snapshot(), list({"Reset", "Wait:s1", "Wait:s2", "Wait:g2"}));
  EXPECT_EQ(g_state.load(), STATE_RUNNING);
  EXPECT_TRUE(eventually([] { return !g_script_roots[1].in_use; }));
}

TEST_F(ScriptRun, AStopWithAThreadThatNeverEndsFreesNothingUnderIt) {
  set_handler("Reset", hold_handler);
  write("start.txt", "\nchapter main\n{\n\tReset();\n}\n");
  std::strcpy(g_settings.start_script, "start.txt");
  ASSERT_EQ(script_start(), 1);
  Handle thread = g_script_roots[0].thread;
  ASSERT_TRUE(g_recorder.wait_count(1));
  g_script_stop_timeout_ms = 50;
  engine_set_state(STATE_RESET);
  EXPECT_EQ(script_stop_all(), 0);
  ScriptContext* root = &g_script_roots[0];
  EXPECT_EQ(root->in_use, 1);
  ASSERT_NE(root->current, nullptr);
  EXPECT_STREQ(root->current->name, "main");
  hold_->release();
  EXPECT_EQ(wait_one(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(script_stop_all(), 1);
  EXPECT_EQ(root->in_use, 0);
}

// A stop (a load, a reset) ends the script threads that have not yet begun their script,
// which wait for a running state that comes only once the stop is through: the main thread
// made while a load was asked for, and a process block a load restored.
TEST_F(ScriptRun, AStopEndsTheThreadsThatHaveNotYetBegunTheirScript) {
  write("start.txt", "\nchapter main\n{\n\tWait(main);\n}\ncut P\n{\nbegin:\n\tWait(process);\n}\n");
  std::strcpy(g_settings.start_script, "start.txt");
  // Short of the default, so that a thread left waiting fails the test soon.
  g_script_stop_timeout_ms = 5000;
  for (int stop : {STATE_LOADING, STATE_RESET}) {
    SCOPED_TRACE(stop == STATE_LOADING ? "a load" : "a reset");
    g_recorder.clear();
    engine_set_state(STATE_LOAD_REQUEST);
    ASSERT_EQ(script_start(), 1);
    ScriptBlock* process = block_named(&g_script_roots[0], "P");
    ASSERT_NE(process, nullptr);
    process->state.store(BLOCK_RUNNING);
    ASSERT_NE(script_thread_create(1, script_process_restart_thread_proc, process), HANDLE_NONE);
    engine_set_state(stop);
    EXPECT_EQ(script_stop_all(), 1) << "a thread that had not begun did not stop";
    EXPECT_EQ(g_script_roots[0].in_use, 0);
    EXPECT_TRUE(g_recorder.snapshot().empty()) << "a stopped thread ran its script";
  }
}

// A block's skip table grows as entries come and keeps every one of them; it takes 512 and
// refuses the 513th, leaving the first 512 as they were.
TEST_F(ScriptRun, TheSkipTableTakesItsLimitAndRefusesOneMore) {
  write("start.txt", "\nchapter main\n{\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ScriptBlock* b = block_named(ctx, "main");
  ASSERT_NE(b, nullptr);
  std::vector<char> text(2 * SCRIPT_SKIP_COUNT + 2);
  const int before = script_skip_count(b);
  for (int i = before; i < SCRIPT_SKIP_COUNT; i++)
    ASSERT_EQ(script_skip_add(b, &text[size_t(2 * i)], &text[size_t(2 * i + 1)]), i);
  EXPECT_EQ(script_skip_count(b), SCRIPT_SKIP_COUNT);
  EXPECT_EQ(script_skip_add(b, &text[0], &text[1]), -1);
  EXPECT_EQ(script_skip_count(b), SCRIPT_SKIP_COUNT);
  for (int i = before; i < SCRIPT_SKIP_COUNT; i++) {
    EXPECT_EQ(b->skip->start[i], &text[size_t(2 * i)]) << i;
    EXPECT_EQ(b->skip->end[i], &text[size_t(2 * i + 1)]) << i;
  }
}

}  // namespace
