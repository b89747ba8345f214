#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "core/system.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "game_folder.h"
#include "scoped.h"

namespace {

std::vector<std::string> g_calls;

int failing_step() {
  g_calls.push_back("fail");
  return 0;
}
int record_stop() {
  g_calls.push_back("stop");
  return 1;
}
int record_shutdown() {
  g_calls.push_back("shutdown");
  return 1;
}
int quit_step() {
  g_calls.push_back("reset");
  engine_request_quit();
  return 1;
}

uint32_t no_features() { return 0; }
uint32_t all_features() { return 0x2800000; }

// Runs the program's entry with its chains swapped for the test and puts them back after.
class AppChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up reads system/System.ini (the wait icons): a game folder without icons.
    game_.write("system/System.ini", "[x]\r\n");
    setenv("OSTREVAN_NO_DIALOGS", "1", 1);
    // Tests run in parallel processes: each takes its own instance name.
    instance_name_ = "ostrevan-app-test-" + std::to_string(getpid());
    setenv("OSTREVAN_INSTANCE_NAME", instance_name_.c_str(), 1);
    for (int i = 0; i < APP_MAX_STEPS; i++) {
      init_[i] = g_app_init_steps[i];
      reset_[i] = g_app_reset_steps[i];
      stop_[i] = g_app_stop_steps[i];
      shutdown_[i] = g_app_shutdown_steps[i];
    }
    // The chains run here without a game: the game script's start (which needs a start
    // script) is left out.
    for (int i = 0, j = 0; i < APP_MAX_STEPS; i++) {
      AppStep step = reset_[i];
      if (step.name && std::string(step.name) == "script_start") continue;
      g_app_reset_steps[j++] = step;
      if (i == APP_MAX_STEPS - 1 || !step.run) break;
    }
    for (int i = count(g_app_reset_steps); i < APP_MAX_STEPS; i++) g_app_reset_steps[i] = AppStep{};
    g_calls.clear();
  }
  void TearDown() override {
    for (int i = 0; i < APP_MAX_STEPS; i++) {
      g_app_init_steps[i] = init_[i];
      g_app_reset_steps[i] = reset_[i];
      g_app_stop_steps[i] = stop_[i];
      g_app_shutdown_steps[i] = shutdown_[i];
    }
    g_cpu_features = all_features;
  }
  static int count(const AppStep* steps) {
    int n = 0;
    while (n < APP_MAX_STEPS && steps[n].run) n++;
    return n;
  }
  static void append(AppStep* steps, AppStep step) { steps[count(steps)] = step; }
  int run() {
    char* command_line = nullptr;
    return win_main(nullptr, nullptr, &command_line, 1);
  }
  GameFolder game_;
  std::string instance_name_;
  AppStep init_[APP_MAX_STEPS], reset_[APP_MAX_STEPS], stop_[APP_MAX_STEPS], shutdown_[APP_MAX_STEPS];
};

TEST_F(AppChainTest, AFailureAtEveryStartUpStepRunsTheWholeShutdownChain) {
  int steps = count(init_);
  for (int k = 0; k <= steps; k++) {
    SCOPED_TRACE("failing at start-up step " + std::to_string(k));
    for (int i = 0; i < APP_MAX_STEPS; i++) g_app_init_steps[i] = AppStep{nullptr, nullptr};
    for (int i = 0, j = 0; i <= steps; i++)
      g_app_init_steps[i] = i == k ? AppStep{"fail", failing_step} : init_[j++];
    // The real chains stay; a recorder at the end of each shows that they ran to the end.
    for (int i = 0; i < APP_MAX_STEPS; i++) {
      g_app_stop_steps[i] = stop_[i];
      g_app_shutdown_steps[i] = shutdown_[i];
    }
    append(g_app_stop_steps, {"stop", record_stop});
    append(g_app_shutdown_steps, {"shutdown", record_shutdown});
    g_calls.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"fail", "stop", "shutdown"}));
    EXPECT_EQ(g_system.initialised.load(), 0);
  }
}

TEST_F(AppChainTest, FirstStartSkipsTheStopSequenceAndQuitEndsWithZero) {
  append(g_app_stop_steps, {"stop", record_stop});
  append(g_app_reset_steps, {"reset", quit_step});
  EXPECT_EQ(run(), 0);
  // app_reset ran without stopping anything first; the shutdown chain ran the stop steps.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reset", "stop"}));
  EXPECT_EQ(g_prev_state.load(), STATE_RESET);
  EXPECT_EQ(g_state.load(), STATE_RUNNING);
}

int g_resets = 0;
int g_reset_from = STATE_RUNNING;
int reset_once_then_quit() {
  g_calls.push_back("reset");
  // The first start asks for a restart from the running game (or from a system script it
  // entered); the second one ends.
  if (++g_resets == 1) {
    std::thread([] {
      while (g_state.load() != STATE_RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (g_reset_from != STATE_RUNNING) engine_set_state(g_reset_from);
      engine_set_state(STATE_RESET);
    }).detach();
  } else {
    engine_request_quit();
  }
  return 1;
}

TEST_F(AppChainTest, AResetFromTheGameStopsEverythingBeforeStartingAgain) {
  for (int from : {STATE_RUNNING, STATE_SYSTEM_SCRIPT}) {
    SCOPED_TRACE(from == STATE_RUNNING ? "from the game" : "from a system script");
    g_resets = 0;
    g_reset_from = from;
    g_calls.clear();
    for (int i = 0; i < APP_MAX_STEPS; i++) g_app_stop_steps[i] = stop_[i];
    for (int i = 0; i < APP_MAX_STEPS; i++) g_app_reset_steps[i] = AppStep{};
    for (int i = 0, j = 0; i < APP_MAX_STEPS && reset_[i].run; i++)
      if (std::string(reset_[i].name ? reset_[i].name : "") != "script_start")
        g_app_reset_steps[j++] = reset_[i];
    append(g_app_stop_steps, {"stop", record_stop});
    append(g_app_reset_steps, {"reset", reset_once_then_quit});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"reset", "stop", "reset", "stop"}));
  }
}

TEST_F(AppChainTest, AFailingResetEndsTheProgramWithOne) {
  append(g_app_reset_steps, {"fail", failing_step});
  EXPECT_EQ(run(), 1);
}

int g_answer = 0;
std::string g_box_text;
int answer_box(uint32_t, const char* text, const char*, uint32_t type) {
  g_box_text = text;
  EXPECT_EQ(type, MB_YESNO | MB_ICONWARNING);
  return g_answer;
}

TEST_F(AppChainTest, ProcessorWarningYesStopsTheStartUpAndNoGoesOn) {
  ScopedMessageBox box(answer_box);
  g_cpu_features = no_features;
  append(g_app_reset_steps, {"reset", quit_step});
  g_answer = IDYES;
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_FALSE(g_box_text.empty());  // entry 122 was shown
  g_answer = IDNO;
  g_box_text.clear();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reset"}));
  // A processor with both extensions asks nothing.
  g_cpu_features = all_features;
  g_box_text.clear();
  EXPECT_EQ(system_check_cpu(), 1);
  EXPECT_TRUE(g_box_text.empty());
}

TEST_F(AppChainTest, ASecondStartExitsWithOneAndRaisesTheFirst) {
  static int raised = 0;
  raised = 0;
  g_app_raise = [] { raised++; };
  char* command_line = nullptr;
  ASSERT_EQ(system_init(nullptr, nullptr, &command_line, 1), 1);
  // The program started beside this one (same instance name) asks it to come forward.
  std::string command = "OSTREVAN_INSTANCE_NAME=" + instance_name_ + " SDL_VIDEODRIVER=dummy " +
                        OSTREVAN_EXE + " " + OSTREVAN_SOURCE_DIR + "/examples/demo";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  Message msg;
  for (int i = 0; i < 400 && !raised; i++) {
    while (msg_peek(&msg, 0, 1)) msg_dispatch(&msg);
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(raised, 1);
  system_shutdown();
  g_app_raise = nullptr;
}

// Once the game asks to end, the waits of the message loop see it (a box or a call handed
// to the main thread ends rather than waiting on): the program's quit check follows the
// game's quit flag from the start-up on.
TEST_F(AppChainTest, TheMessageLoopSeesTheGameAskToEnd) {
  char* command_line = nullptr;
  ASSERT_EQ(system_init(nullptr, nullptr, &command_line, 1), 1);
  EXPECT_EQ(msg_quit_requested(), 0);
  engine_request_quit();
  EXPECT_EQ(msg_quit_requested(), 1);
  system_shutdown();
}

TEST(AppOsCode, OurPlatformIsAVersionTheEngineDoesNotKnow) { EXPECT_EQ(system_os_code(), 0xFFFF); }

}  // namespace
