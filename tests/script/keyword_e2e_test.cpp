// Pause, Resume and Stop of a process object end to end: a process in Wait(1000) is paused
// at 400 ms on the test clock, stays paused, and runs its next statement on Resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "platform/sync.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/block.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=KeywordE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\t$a = 0;\n\t$b = 0;\n"
    "\tCreateProcess(\"proc\", 0, 0, 0, \"worker\");\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n"
    "cut worker\n{\n"
    "begin:\n"
    "\t$a = $a + 1;\n"
    "\tWait(1000);\n"
    "\t$b = $b + 1;\n"
    "}\n";

class ProcessPause : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", std::string(kSystemIni));
    folder_.write("start.txt", std::string(kStart));
    vars_clear_scene();
    engine_ = std::make_unique<EngineHarness>(folder_);
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(engine_->wait_until(
        [&] {
          if (number_of("$ready") == 1) return true;
          engine_->advance(4);
          return false;
        },
        20));
    ASSERT_TRUE(engine_->lock_scene());
    object_ = obj_find_path(root_first_object(root_id()), "proc");
    engine_->unlock_scene();
    ASSERT_NE(object_, nullptr);
    ASSERT_NE(object_->process, nullptr);
    block_ = object_->process->block;
    ASSERT_EQ(block_->state.load(), BLOCK_PROCESS_PARKED);
  }
  void TearDown() override { engine_.reset(); }

  static int root_id() {
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (r->context_id != -1 && obj_find_path(root_first_object(r->context_id), "proc"))
        return r->context_id;
    return -1;
  }
  // A keyword function on the process object, under the scene lock as Request runs it.
  int request(int (*keyword)(SceneObject*)) {
    if (!engine_->lock_scene()) return -1;
    const int result = keyword(object_);
    engine_->unlock_scene();
    return result;
  }
  // The time the process thread's wait still needs once it waits on the clock.
  uint32_t wait_left() const { return thread_clock_wait_left(block_->thread); }
  // Runs the process into its Wait(1000) and on to 400 ms inside it. The waits before it
  // are stepped through; while the process waits for the scene lock that the render thread
  // holds through its frame pacing, the clock moves on by the soonest wait, at most 10 ms:
  // the process may enter its Wait just after the look, and that wait may be the soonest.
  bool into_the_wait(double a) {
    const bool in = engine_->wait_until([&] {
      const uint32_t left = wait_left();
      const bool past = number_of("$a") == a;
      if (past && left != WAIT_INFINITE && left > 0) return true;
      if (!past && left != WAIT_INFINITE && left > 0) engine_->advance(left);
      if (past && left == WAIT_INFINITE) {
        const uint32_t soonest = clock_wait_soonest();
        if (soonest != WAIT_INFINITE) engine_->advance(std::clamp(soonest, 1u, 10u));
      }
      return false;
    });
    if (!in) return false;
    const uint32_t left = wait_left();
    if (left <= 600 || left > 1000) return false;
    engine_->advance(left - 600);
    return engine_->wait_until([&] { return wait_left() == 600; });
  }

  GameFolder folder_;
  std::unique_ptr<EngineHarness> engine_;
  SceneObject* object_ = nullptr;
  SceneBlock* block_ = nullptr;
};

TEST_F(ProcessPause, AWaitPausedAt400MsEndsAndTheNextStatementRunsOnResume) {
  // Through the keyword functions: Start, Pause, then Start again resumes.
  ASSERT_EQ(request(process_start), 1);
  ASSERT_TRUE(into_the_wait(1));
  ASSERT_EQ(request(obj_pause), 1);
  EXPECT_EQ(block_->state.load(), BLOCK_PAUSED);
  // The pulse ends the Wait: the thread leaves it for the run loop's short paused waits.
  ASSERT_TRUE(engine_->wait_until([&] { return wait_left() <= 100; }));
  for (int i = 0; i < 20; i++) engine_->advance(100);  // two seconds, past the Wait's end
  EXPECT_EQ(number_of("$b"), 0);
  EXPECT_EQ(block_->state.load(), BLOCK_PAUSED);
  EXPECT_EQ(request(process_start), 1);
  // The clock stands still: the statement after the Wait runs at once.
  const uint32_t resumed_at = engine_->now();
  ASSERT_TRUE(engine_->wait_until([&] { return number_of("$b") == 1; }));
  EXPECT_EQ(engine_->now(), resumed_at);
  ASSERT_TRUE(engine_->wait_until(
      [&] { return block_->state.load() == BLOCK_PROCESS_FINISHED; }));

  // Through the Request handler: Start, Pause, Resume.
  auto keyword = [&](const char* word) {
    if (!engine_->lock_scene()) return -1;
    const int result = object_->on_request(object_, word);
    engine_->unlock_scene();
    return result;
  };
  ASSERT_EQ(keyword("Start"), 1);
  ASSERT_TRUE(into_the_wait(2));
  ASSERT_EQ(keyword("Pause"), 1);
  ASSERT_TRUE(engine_->wait_until([&] { return wait_left() <= 100; }));
  engine_->advance(1000);
  EXPECT_EQ(number_of("$b"), 1);
  ASSERT_EQ(keyword("Resume"), 1);
  ASSERT_TRUE(engine_->wait_until([&] { return number_of("$b") == 2; }));
  ASSERT_TRUE(engine_->wait_until(
      [&] { return block_->state.load() == BLOCK_PROCESS_FINISHED; }));

  // Stopped inside the Wait, it never reaches the statement after it.
  ASSERT_EQ(keyword("Start"), 1);
  ASSERT_TRUE(into_the_wait(3));
  ASSERT_EQ(keyword("Stop"), 1);
  EXPECT_EQ(block_->state.load(), BLOCK_PROCESS_FINISHED);
  for (int i = 0; i < 20; i++) engine_->advance(100);
  EXPECT_EQ(number_of("$b"), 2);
  EXPECT_EQ(block_->state.load(), BLOCK_PROCESS_FINISHED);
}

// A process deleted while it still runs toward its first park ends there: its thread does
// not run on after the object is gone, and the CreateProcess waiting for it goes on. A
// process made again under its name and label replaces the first and starts whole.
TEST(ProcessStarting, DeletedBeforeItsFirstParkItEndsAndMadeAgainItStarts) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateProcess(\"killer\", 0, 0, 0, \"killer\");\n"
               "\tRequest(\"killer\", Start);\n"
               "\tCreateProcess(\"killer/p\", 0, 0, 0, \"slow\");\n"
               "\t$after = 1;\n"
               "\tCreateProcess(\"q\", 0, 0, 0, \"count\");\n"
               "\tCreateProcess(\"q\", 0, 0, 0, \"count\");\n"
               "\tRequest(\"q\", Start);\n"
               "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n"
               "cut killer\n{\nbegin:\n\tWait(200);\n\tDelete(\"p\");\n\t$killed = 1;\n}\n"
               "cut slow\n{\n\tWait(30000);\n\t$late = 1;\nbegin:\n}\n"
               "cut count\n{\n\t$made = $made + 1;\nbegin:\n\t$ran = $ran + 1;\n}\n");
  vars_clear_scene();
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(
      engine, [] { return number_of("$killed") == 1 && number_of("$ran") == 1; }, 4, 20));
  // The deletion joined the slow process's thread before $killed was set. Its Wait is long
  // beside the killer's, so a killer thread slow to run on a loaded machine still deletes
  // it while it waits.
  for (int i = 0; i < 40; i++) engine.advance(1000);  // past the slow process's Wait
  EXPECT_NE(number_of("$late"), 1) << "the deleted process ran on";
  EXPECT_EQ(number_of("$after"), 1);
  EXPECT_EQ(number_of("$made"), 2);
  engine.stop();
  vars_clear_scene();
}

}  // namespace
