// The ostrevan program on a real X server, with the player's input sent through the X server
// (xdotool's XTest), never through the engine's queue: the engine's main thread must see
// every wake, every quick click and every key there. Each test starts an Xvfb of its own;
// without Xvfb or xdotool it is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "xserver.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(60);  // a start-up on a loaded machine

// A page of n click waits; after each the script counts in count.txt, then it exits.
std::string click_waits_script(int n) {
  std::string s =
      "\nchapter main\n{\n"
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateName(\"msg\");\n"
      "\t$n = 0;\n"
      "\tWriteFile(\"count.txt\", \"0\", \"FALSE\");\n"
      "\twhile ($n < " + std::to_string(n) + ") {\n"
      "\t\tLoadText(\"main\", \"msg\", \"l1\", 1024, 576, 0, 16);\n"
      "\t\tRequest(\"msg/*\", Enter);\n"
      "\t\tWaitText(\"msg/l1\");\n"
      "\t\t$n = $n + 1;\n"
      "\t\tWriteFile(\"count.txt\", $n, \"FALSE\");\n"
      "\t}\n"
      "\tExit();\n"
      "<PRE msg>\n"
      "[l1]a<K>b\n"
      "</PRE>\n"
      "}\n";
  return s;
}

class XServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_present()) GTEST_SKIP() << "no Xvfb and xdotool";
    ASSERT_TRUE(x_.ok()) << x_.why_not();
  }
  pid_t start(const XGame& game, const std::string& extra_path = "") {
    return game.start(x_.display(), extra_path);
  }
  int xdotool(const std::string& arguments) { return x_.xdotool(arguments); }
  // The engine's window is centred on the 1280x800 screen: its middle is the screen's.
  void pointer_to_window() { xdotool("mousemove 640 400"); }

  XPrivateServer x_;
};

TEST_F(XServer, ExitAfterAShortWaitEndsTheProgramEveryTime) {
  XGame game("\nchapter main\n{\n"
            "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
            "\tWait(300);\n"
            "\tWriteFile(\"done.txt\", \"1\", \"FALSE\");\n"
            "\tExit();\n"
            "}\n");
  // A lost wake left the program waiting until the next input came, however long: each run
  // must end with none. On a quiet machine every exit takes well under 2 s; a loaded one
  // (the checked build's leak check at exit) can take longer, so the bound only catches
  // the hang and the slowest exit is printed.
  auto slowest = std::chrono::milliseconds(0);
  for (int run = 0; run < 30; run++) {
    const pid_t pid = start(game);
    ASSERT_GT(pid, 0);
    // The start-up is not timed; the exit counts from the script's own mark.
    ASSERT_TRUE(x_file_becomes(game, "game/done.txt", "1", pid)) << "run " << run;
    const auto marked = std::chrono::steady_clock::now();
    EXPECT_EQ(x_finish_within(pid, std::chrono::seconds(30)), 0) << "run " << run;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - marked));
    fs::remove(game.path("game/done.txt"));
  }
  std::printf("slowest exit after the script's mark: %lld ms\n", static_cast<long long>(slowest.count()));
}

// Each click ends one click wait: quick clicks (press and release sent together) and
// clicks held 150 ms.
TEST_F(XServer, EveryClickEndsOneClickWait) {
  for (const char* click : {"click 1", "mousedown 1 sleep 0.15 mouseup 1"}) {
    SCOPED_TRACE(click);
    XGame game(click_waits_script(20));
    const pid_t pid = start(game);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(x_file_becomes(game, "game/count.txt", "0", pid));
    for (int i = 1; i <= 20; i++) {
      // A second for the next page to reach its wait.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      pointer_to_window();
      xdotool(click);
      ASSERT_TRUE(x_file_becomes(game, "game/count.txt", std::to_string(i), pid)) << "click " << i;
    }
    EXPECT_EQ(x_finish_within(pid, std::chrono::seconds(10)), 0);
  }
}

TEST_F(XServer, ReturnEndsEveryWaitKey) {
  XGame game("\nchapter main\n{\n"
            "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
            "\t$n = 0;\n"
            "\tWriteFile(\"count.txt\", \"0\", \"FALSE\");\n"
            "\twhile ($n < 20) {\n"
            "\t\tWaitKey();\n"
            "\t\t$n = $n + 1;\n"
            "\t\tWriteFile(\"count.txt\", $n, \"FALSE\");\n"
            "\t}\n"
            "\tExit();\n"
            "}\n");
  const pid_t pid = start(game);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(x_file_becomes(game, "game/count.txt", "0", pid));
  for (int i = 1; i <= 20; i++) {
    // A Return that comes before the next WaitKey has begun is not that wait's (each wait
    // starts from no key): on a busy machine the player presses again, after long enough
    // that a taken key has shown its count.
    bool counted = false;
    for (int press = 0; press < 6 && !counted; press++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      pointer_to_window();
      xdotool("key Return");
      counted = x_file_becomes(game, "game/count.txt", std::to_string(i), pid, std::chrono::seconds(5));
    }
    ASSERT_TRUE(counted) << "key " << i;
  }
  EXPECT_EQ(x_finish_within(pid, std::chrono::seconds(10)), 0);
}

TEST_F(XServer, F1OpensTheRealSaveFolder) {
  XGame game("\nchapter main\n{\n"
            "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
            "\tWriteFile(\"ready.txt\", \"1\", \"FALSE\");\n"
            "\tWaitKey();\n"
            "}\n");
  // The stub xdg-open writes what it was given.
  const std::string stub_folder = game.path("bin").string();
  fs::create_directories(stub_folder);
  const std::string seen = game.path("seen.txt").string();
  game.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + ".part' && mv '" +
                                 seen + ".part' '" + seen + "'\n");
  chmod((stub_folder + "/xdg-open").c_str(), 0755);
  const pid_t pid = start(game, stub_folder);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(x_file_becomes(game, "game/ready.txt", "1", pid));
  // A key sent before the new window has the input focus is lost: on a loaded machine the
  // focus can come after the script's mark, so F1 is sent again until the folder opens.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < end) {
    pointer_to_window();
    xdotool("key F1");
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string folder = game.read("seen.txt");
  EXPECT_EQ(folder, game.path("home/data/XBrand/XGame/1.0").string());
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  kill(pid, SIGTERM);
  EXPECT_EQ(x_finish_within(pid, std::chrono::seconds(10)), 0);
}

}  // namespace
