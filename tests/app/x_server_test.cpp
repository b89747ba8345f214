// The ostrevan program on a real X server, with the player's input sent through the X server
// (xdotool's XTest), never through the engine's queue: the engine's main thread must see
// every wake, every quick click and every key there. The test runs itself again under
// xvfb-run; without xvfb-run or xdotool it is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* CHILD_ENV = "OSTREVAN_X_SERVER_CHILD";
constexpr auto kPatience = std::chrono::seconds(60);  // a start-up on a loaded machine

// [プロダクト] bland, name and version, [スクリプト] start, in CP932.
const std::string kSystemIni =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nbland=XBrand\r\nname=XGame\r\nversion=1.0\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// A game folder and a home of its own (save folder, configuration) in a fresh temporary
// folder; removed at the end.
class Game {
 public:
  explicit Game(const std::string& start_script) {
    root_ = fs::temp_directory_path() /
            ("ostrevan-x-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(root_);
    fs::create_directories(root_ / "game/system");
    fs::create_directories(root_ / "home");
    write("game/system/System.ini", kSystemIni);
    write("game/start.txt", start_script);
  }
  ~Game() { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(root_ / relative, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  fs::path path(const std::string& relative) const { return root_ / relative; }

  // Starts the engine on the game folder; extra_path goes first on PATH when given.
  pid_t start(const std::string& extra_path = "") const {
    const std::string game = (root_ / "game").string(), home = (root_ / "home").string();
    const std::string instance = "ostrevan-x-" + std::to_string(getpid()) + "-" + std::to_string(count_);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      setenv("SDL_VIDEODRIVER", "x11", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      // X and D-Bus keep allocations to the end of the process; they are not ours to report.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      setenv("OSTREVAN_INSTANCE_NAME", instance.c_str(), 1);
      if (!extra_path.empty()) {
        const char* old = std::getenv("PATH");
        setenv("PATH", (extra_path + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
      }
      execl(OSTREVAN_EXE, OSTREVAN_EXE, game.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

 private:
  fs::path root_;
  static int count_;
};
int Game::count_ = 0;

// The exit code once the program ended within the time, else -1 (and it is stopped).
int finish_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits (up to the patience, or until the program ended) for the file to hold the text.
bool file_becomes(const Game& game, const std::string& relative, const std::string& text, pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (game.read(relative) == text) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return game.read(relative) == text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int xdotool(const std::string& arguments) {
  return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str());
}

// The engine's window is centred on the 1280x800 screen: its middle is the screen's.
void pointer_to_window() { xdotool("mousemove 640 400"); }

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
    if (!std::getenv(CHILD_ENV)) GTEST_SKIP() << "runs under xvfb-run (XServerRun)";
  }
};

TEST_F(XServer, ExitAfterAShortWaitEndsTheProgramEveryTime) {
  Game game("\nchapter main\n{\n"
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
    const pid_t pid = game.start();
    ASSERT_GT(pid, 0);
    // The start-up is not timed; the exit counts from the script's own mark.
    ASSERT_TRUE(file_becomes(game, "game/done.txt", "1", pid)) << "run " << run;
    const auto marked = std::chrono::steady_clock::now();
    EXPECT_EQ(finish_within(pid, std::chrono::seconds(30)), 0) << "run " << run;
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
    Game game(click_waits_script(20));
    const pid_t pid = game.start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(file_becomes(game, "game/count.txt", "0", pid));
    for (int i = 1; i <= 20; i++) {
      // A second for the next page to reach its wait.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      pointer_to_window();
      xdotool(click);
      ASSERT_TRUE(file_becomes(game, "game/count.txt", std::to_string(i), pid)) << "click " << i;
    }
    EXPECT_EQ(finish_within(pid, std::chrono::seconds(10)), 0);
  }
}

TEST_F(XServer, ReturnEndsEveryWaitKey) {
  Game game("\nchapter main\n{\n"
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
  const pid_t pid = game.start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_becomes(game, "game/count.txt", "0", pid));
  for (int i = 1; i <= 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pointer_to_window();
    xdotool("key Return");
    ASSERT_TRUE(file_becomes(game, "game/count.txt", std::to_string(i), pid)) << "key " << i;
  }
  EXPECT_EQ(finish_within(pid, std::chrono::seconds(10)), 0);
}

TEST_F(XServer, F1OpensTheRealSaveFolder) {
  Game game("\nchapter main\n{\n"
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
  const pid_t pid = game.start(stub_folder);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_becomes(game, "game/ready.txt", "1", pid));
  pointer_to_window();
  xdotool("key F1");
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string folder = game.read("seen.txt");
  EXPECT_EQ(folder, game.path("home/data/XBrand/XGame/1.0").string());
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  kill(pid, SIGTERM);
  EXPECT_EQ(finish_within(pid, std::chrono::seconds(10)), 0);
}

// Runs each test above on a private X server of its own.
class XServerRun : public ::testing::TestWithParam<const char*> {};

TEST_P(XServerRun, OnAPrivateXServer) {
  if (std::getenv(CHILD_ENV)) GTEST_SKIP() << "already on the X server";
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 && "
                  "xvfb-run -a true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no usable xvfb-run and xdotool";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string command = std::string(CHILD_ENV) + "=1 xvfb-run -a -s '-screen 0 1280x800x24' '" +
                              self + "' --gtest_filter=XServer." + GetParam();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Each, XServerRun,
                         ::testing::Values("ExitAfterAShortWaitEndsTheProgramEveryTime",
                                           "EveryClickEndsOneClickWait", "ReturnEndsEveryWaitKey",
                                           "F1OpensTheRealSaveFolder"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
