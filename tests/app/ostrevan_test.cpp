// The ostrevan program as a user starts it: a game folder, a stop from the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game_folder.h"
#include "image_writer.h"
#include "scoped.h"

namespace {

// Starts the program on a game folder with its own instance name; returns its pid.
pid_t start(const std::string& folder, const std::string& instance) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("OSTREVAN_INSTANCE_NAME", instance.c_str(), 1);
    execl(OSTREVAN_EXE, OSTREVAN_EXE, folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits for the program to end (up to `seconds`); its exit code, or -1.
int finish(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string instance_name(const char* what) {
  return std::string("ostrevan-test-") + what + "-" + std::to_string(getpid());
}

// Waits (up to `seconds`) until a program holds the instance `name`: its abstract socket
// (the name and the user id) is listed by the kernel. False when it does not come.
bool instance_held(const std::string& name, int seconds) {
  const std::string socket = "@" + name + "." + std::to_string(getuid());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
      const size_t at = line.rfind(' ');
      if (at != std::string::npos && line.compare(at + 1, std::string::npos, socket) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Ostrevan, RunsTheDemoUntilStoppedAndEndsCleanly) {
  const std::string name = instance_name("demo");
  pid_t first = start(std::string(OSTREVAN_SOURCE_DIR) + "/examples/demo", name);
  ASSERT_GT(first, 0);
  // Once it holds its instance: still running, and a second start beside it is turned away
  // with 1. (The bounds only stop a program that hangs; a busy machine is slow to start.)
  const bool held = instance_held(name, 120);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, WNOHANG), 0);
  if (!held) kill(first, SIGKILL);
  ASSERT_TRUE(held);
  EXPECT_EQ(finish(start(std::string(OSTREVAN_SOURCE_DIR) + "/examples/demo", name), 120), 1);
  kill(first, SIGTERM);
  EXPECT_EQ(finish(first, 120), 0);
}

TEST(Ostrevan, ABrokenStartScriptEndsTheDemoAtOnceWithOne) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("ostrevan-broken-demo-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::copy(fs::path(OSTREVAN_SOURCE_DIR) / "examples/demo", folder, fs::copy_options::recursive);
  {
    std::ofstream broken(folder / "demo.txt", std::ios::binary | std::ios::trunc);
    broken << "\nchapter main\n{\n\tWait(100);\n";  // no closing brace
  }
  EXPECT_EQ(finish(start(folder.string(), instance_name("broken")), 120), 1);
  fs::remove_all(folder);
}

// Two preloads of one picture under two paths: with the current path "image/", the picture
// of "a.png" is looked up as "image/a.png", the first preload's. Unloading the second must
// leave the first one's picture whole while a moving texture draws it; the game then ends
// with 0 (under the sanitizers a picture freed under a drawing ends it otherwise).
TEST(Ostrevan, APreloadFoundUnderAnotherPreloadsPathLeavesItsPictureWhenUnloaded) {
  GameFolder folder;
  // [プロダクト] name, [スクリプト] start, in CP932.
  folder.write("system/System.ini",
               std::string("[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=PreloadTwice\r\n"
                           "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\t$SYSTEM_current_path = \"image/\";\n"
               "\tLoadFile(\"image/a.png\", TRUE);\n"
               "\tLoadFile(\"a.png\", TRUE);\n"
               "\tUnloadFile(\"a.png\");\n"
               "\tCreateTexture(\"pic\", 10, 0, 0, \"a.png\");\n"
               "\tMove(\"pic\", 300, 200, 100, NULL, TRUE);\n"
               "\tWait(500);\n"
               "\tExit();\n"
               "}\n");
  std::vector<uint32_t> words(64 * 64);
  for (size_t i = 0; i < words.size(); i++) words[i] = 0xFF000000u | uint32_t(0x102030 + 7 * i);
  folder.write("image/a.png", png_write_words(64, 64, words));
  folder.write("a.png", png_write_words(64, 64, words));
  ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/xdg");
  EXPECT_EQ(finish(start(folder.path(), instance_name("preload")), 120), 0);
}

TEST(Ostrevan, AMissingGameFolderIsRefused) {
  EXPECT_EQ(finish(start("/nonexistent/game/folder", instance_name("missing")), 120), 1);
}

}  // namespace
