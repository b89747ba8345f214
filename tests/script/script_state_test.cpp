// The script state: the block byte for byte against a fixture written field by field, a
// restore that runs on from the saved statement, and a table of damaged blocks that the
// check refuses without touching the engine's chain or the read flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "platform/sync.h"
#include "save_writer.h"
#include "script/read_flags.h"
#include "script/script_state.h"
#include "script_fixture.h"

namespace {

const char* const SCRIPT = "\nchapter main\n{\n\tDraw();\n\tWaitKey();\n}\n";

// Where the fields of the one-block fixture lie.
struct Layout {
  std::string bytes;
  size_t total, count, path, text_size, context, current, block, state, thread, statement,
      while_cond, depths, done, command, next;
};

// The state of one context with one file and its one block, as the writer must lay it out.
Layout fixture(uint32_t load_time, uint32_t ctx_id, int32_t unique_id, uint32_t block_id,
               const ScriptBlock* b, uint32_t statement, uint32_t while_cond) {
  Layout l;
  SaveWriter w;
  w.bytes("QVSS").u32(0xF1F257C5u);
  l.total = w.size();
  w.u32(0);
  l.count = w.size();
  w.u32(1);
  w.u32(load_time);
  l.path = w.size();
  w.str("start.txt");
  l.text_size = w.size();
  w.u32(uint32_t(std::strlen(SCRIPT))).bytes(SCRIPT);
  for (int i = 1; i < 512; i++) w.u32(0);
  l.context = w.size();
  w.u32(ctx_id).i32(unique_id).u32(1).u32(1);
  l.current = w.size();
  w.u32(block_id).u32(0).u32(0);
  l.block = w.size();
  w.str("ns").u32(block_id).u32(1);
  l.state = w.size();
  w.i32(b->state.load()).i32(b->delete_objects).i32(b->spare_word).i32(b->kind).i32(b->mode);
  l.thread = w.size();
  w.u32(0);
  w.u32(1).str("value");
  for (int i = 1; i < 16; i++) w.u32(0);
  l.statement = w.size();
  w.u32(statement);
  l.while_cond = w.size();
  w.u32(while_cond);
  for (int i = 1; i < 32; i++) w.u32(0);
  l.depths = w.size();
  w.u32(1).u32(0);
  l.done = w.size();
  for (int i = 0; i < 8; i++) w.u32(0);
  l.command = w.size();
  w.u32(8).bytes(std::string("Draw();\0", 8));
  for (int i = 1; i < 16; i++) w.u32(0);
  l.next = w.size();
  w.u32(0).u32(0);
  w.patch(l.total, uint32_t(w.size()));
  l.bytes = w.data();
  return l;
}

class ScriptStateTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    read_flags_free();
  }
  void TearDown() override {
    read_flags_free();
    ScriptTest::TearDown();
  }
  // Loads the script with its block in mid-run at WaitKey(), a while entry and a parameter.
  ScriptBlock* load_and_stop_at_b() {
    write("start.txt", SCRIPT);
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    if (!ctx) return nullptr;
    ScriptBlock* b = block_named(ctx, "main");
    b->statement_start = std::strstr(b->start, "WaitKey();");
    b->while_cond[0] = b->start + 1;
    b->while_depth = 1;
    std::strcpy(script_block_param_values(b)[0], "value");
    std::strcpy(b->name_space, "ns");
    std::strcpy(script_block_command_texts(b)[0], "Draw();");
    b->state.store(BLOCK_RUNNING);
    // The block's five state words, neighbours unequal, so a swap or a wrong offset shows:
    // running (1), objects kept (0), a spare word of 42, a scene (2) and the main mode (1).
    b->delete_objects = 0;
    b->spare_word = 42;
    b->kind = BLOCK_SCENE;
    ctx->running.store(1);
    return b;
  }
  static std::string serialize() {
    uint32_t size = 0;
    uint8_t* block = script_state_serialize(&size);
    std::string out = block ? std::string(reinterpret_cast<char*>(block), size) : "<none>";
    mem_free(block);
    return out;
  }
  static int check(const std::string& bytes) {
    return script_state_check(reinterpret_cast<const uint8_t*>(bytes.data()),
                              uint32_t(bytes.size()));
  }
};

TEST_F(ScriptStateTest, TheBlockIsItsFieldsAndTheFixtureIsRead) {
  ScriptBlock* b = load_and_stop_at_b();
  ASSERT_NE(b, nullptr);
  ScriptContext* ctx = &g_script_roots[0];
  const std::string bytes = serialize();
  Layout l = fixture(ctx->load_times[0], ctx->id, ctx->unique_id, b->id, b,
                     uint32_t(b->statement_start - b->start), 1);
  EXPECT_EQ(bytes, l.bytes);
  EXPECT_EQ(check(l.bytes), 1);
}

TEST_F(ScriptStateTest, ARestoredStateRunsOnFromItsSavedStatement) {
  ScriptBlock* b = load_and_stop_at_b();
  ASSERT_NE(b, nullptr);
  const uint32_t ctx_id = g_script_roots[0].id, block_id = b->id;
  const std::vector<int> words = {b->state.load(), b->delete_objects, b->spare_word, b->kind,
                                  b->mode};
  // Neighbours differ (the running state and the main mode are both 1 by nature).
  for (size_t i = 0; i + 1 < words.size(); i++) ASSERT_NE(words[i], words[i + 1]) << i;
  const std::string bytes = serialize();
  free_all();
  ASSERT_FALSE(g_script_roots[0].in_use);
  record_all();
  ASSERT_EQ(script_state_restore(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 uint32_t(bytes.size())),
            1);
  ScriptContext* ctx = &g_script_roots[0];
  ScriptBlock* main = block_named(ctx, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ctx->id, ctx_id);
  EXPECT_EQ(main->id, block_id);
  EXPECT_EQ(ctx->current, main);
  EXPECT_EQ(std::string(main->statement_start, 10), "WaitKey();");
  EXPECT_EQ(main->while_cond[0], main->start + 1);
  EXPECT_EQ(main->while_depth, 1);
  EXPECT_EQ((std::vector<int>{main->state.load(), main->delete_objects, main->spare_word,
                              main->kind, main->mode}),
            words);
  EXPECT_STREQ(main->param_values[0], "value");
  EXPECT_STREQ(main->name_space, "ns");
  EXPECT_STREQ(main->command_texts[0], "Draw();");
  EXPECT_GT(script_next_id(), block_id);
  // The restored text builds its read-flag map again.
  EXPECT_NE(read_flags_lookup("start.txt", nullptr), nullptr);
  // The thread waits suspended; resumed, it runs the rest of the block.
  ASSERT_NE(ctx->thread, HANDLE_NONE);
  thread_resume(ctx->thread);
  ASSERT_TRUE(g_recorder.wait_count(1));
  ASSERT_EQ(wait_one_real(ctx->thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_recorder.snapshot(), std::vector<std::string>{"WaitKey"});
}

TEST_F(ScriptStateTest, IncludedFilesAreIncludedAgainAfterARestore) {
  write("lib.txt", "\nfunction helper()\n{\n\t$x = 1;\n}\n");
  write("start.txt", "#include \"lib.txt\"\nchapter main\n{\n\tWaitKey();\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ctx->running.store(1);
  block_named(ctx, "main")->state.store(BLOCK_RUNNING);
  const std::string bytes = serialize();
  free_all();
  record_all();
  ASSERT_EQ(script_state_restore(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 uint32_t(bytes.size())),
            1);
  ctx = &g_script_roots[0];
  int included = 0, loaded = 0;
  for (int i = 0; i < SCRIPT_SLOT_COUNT; i++) {
    if (!ctx->files[i].data) continue;
    loaded++;
    const bool lib = std::strstr(ctx->files[i].path, "lib.txt") != nullptr;
    EXPECT_EQ(ctx->include_flags[i], lib ? 1 : 0) << ctx->files[i].path;
    included += ctx->include_flags[i];
  }
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(included, 1);
  // The restored thread runs its recorded WaitKey and ends.
  ASSERT_NE(ctx->thread, HANDLE_NONE);
  thread_resume(ctx->thread);
  ASSERT_EQ(wait_one_real(ctx->thread, 10000), WAIT_OBJECT_0);
}

// A process the game asked to run (Start) just before the save, whose thread had not yet
// taken the request, is saved asking to run at its body. The load's restart of its thread
// runs it: the request is not lost to the park the thread makes first.
TEST_F(ScriptStateTest, AProcessAskedToRunBeforeItsThreadSawItRunsAfterARestore) {
  write("start.txt",
        "\nchapter main\n{\n\tWaitKey();\n}\ncut P\n{\n\tDraw();\nbegin:\n\tWaitKey();\n}\n");
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  ctx->running.store(1);
  block_named(ctx, "main")->state.store(BLOCK_RUNNING);
  ScriptBlock* p = block_named(ctx, "P");
  ASSERT_NE(p, nullptr);
  p->mode = BLOCK_MODE_PROCESS;
  p->statement_start = p->body;
  p->state.store(BLOCK_RUN_REQUEST);
  const std::string bytes = serialize();
  free_all();
  record_all();
  engine_set_state(STATE_LOADING);
  ASSERT_EQ(script_state_restore(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 uint32_t(bytes.size())),
            1);
  ctx = &g_script_roots[0];
  p = block_named(ctx, "P");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state.load(), BLOCK_RUN_REQUEST);
  // The rebuild starts the thread while the load runs; it runs once the game does.
  const Handle thread = script_thread_create(1, script_process_restart_thread_proc, p);
  ASSERT_NE(thread, HANDLE_NONE);
  engine_set_state(STATE_RUNNING);
  EXPECT_TRUE(g_recorder.wait_count(1)) << "the process never ran";
  EXPECT_EQ(g_recorder.snapshot(), std::vector<std::string>{"WaitKey"}) << "it ran from its body";
  g_quit.store(1);
  event_set(g_quit_event);
  thread_resume(ctx->thread);
  EXPECT_EQ(wait_one_real(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_one_real(ctx->thread, 10000), WAIT_OBJECT_0);
}

TEST_F(ScriptStateTest, DamagedBlocksAreRefusedAndTouchNothing) {
  ScriptBlock* b = load_and_stop_at_b();
  ASSERT_NE(b, nullptr);
  ScriptContext* ctx = &g_script_roots[0];
  const uint32_t span = uint32_t(b->end - b->start);
  Layout l = fixture(ctx->load_times[0], ctx->id, ctx->unique_id, b->id, b,
                     uint32_t(b->statement_start - b->start), 1);
  free_all();
  read_flags_free();
  ASSERT_EQ(check(l.bytes), 1);
  auto with = [&l](size_t at, uint32_t v) {
    SaveWriter w;
    w.bytes(l.bytes).patch(at, v);
    return w.data();
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", l.bytes.substr(0, l.bytes.size() - 1)},
      {"trailing byte", with(l.total, uint32_t(l.bytes.size() + 1)) + "x"},
      {"total size", with(l.total, uint32_t(l.bytes.size() - 4))},
      {"signature", with(4, 0xF1F257C6u)},
      {"no contexts", with(l.count, 0)},
      {"two contexts", with(l.count, 2)},
      {"count that wraps", with(l.count, 0x80000001u)},
      {"text size", with(l.text_size, 0xFFFFFFF0u)},
      {"unterminated path", [&] {
         std::string s = l.bytes;
         s[l.path + 9] = 'x';
         return s;
       }()},
      {"dangling current", with(l.current, 0x7FFFFFFFu)},
      {"dangling callee", with(l.current + 4, 0x7FFFFFFFu)},
      {"dangling next", with(l.next, 0x7FFFFFFFu)},
      {"dangling return-to", with(l.next + 4, 1)},
      {"stack offset outside", with(l.while_cond, 0xFFFFFFFFu)},
      {"while depth", with(l.depths, 9)},
      {"select depth", with(l.depths + 4, 0xFFFFFFFFu)},
      {"done flag", with(l.done, 2)},
      {"state", with(l.state, 3)},
      {"thread word", with(l.thread, 5)},
      {"command text too long", with(l.command, 2049)},
      {"command text without NUL", [&] {
         std::string s = l.bytes;
         s[l.command + 11] = ';';
         return s;
       }()},
      {"nothing running", with(l.context + 12, 0)},
      {"id used twice", with(l.context, uint32_t(l.bytes[l.block + 6] & 0xFF) |
                                            uint32_t(l.bytes[l.block + 7] & 0xFF) << 8 |
                                            uint32_t(l.bytes[l.block + 8] & 0xFF) << 16 |
                                            uint32_t(l.bytes[l.block + 9] & 0xFF) << 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.bytes), 0);
    EXPECT_FALSE(g_script_roots[0].in_use);
    EXPECT_EQ(g_script_roots[0].next, nullptr);
    EXPECT_EQ(read_flags_lookup("start.txt", nullptr), nullptr);
  }
  // A statement start past the block's end (a call or an inline code block that ends its
  // block leaves the cursor there) is the end, not a damaged slot.
  for (uint32_t past : {span + 1, span + 40, 0xFFFFFFFFu})
    EXPECT_EQ(check(with(l.statement, past)), 1) << past;
  // Every cut of the block is refused.
  for (size_t n = 0; n < l.bytes.size(); n += 97) EXPECT_EQ(check(l.bytes.substr(0, n)), 0) << n;
}

}  // namespace
