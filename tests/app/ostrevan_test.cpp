// The ostrevan program as a user starts it: a game folder, a stop from the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "container_writer.h"
#include "game_folder.h"
#include "image_writer.h"
#include "save_writer.h"
#include "scoped.h"

namespace {

// Starts the program on a game folder with its own instance name; returns its pid. With
// `error_file`, its standard error goes there.
pid_t start(const std::string& folder, const std::string& instance,
            const std::string& error_file = "") {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("OSTREVAN_INSTANCE_NAME", instance.c_str(), 1);
    if (!error_file.empty()) {
      const int fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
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

// A player sets no instance name: with none set, or an empty one, the program takes the game's
// own name, holds it while it runs, turns a second start away with 1 and ends cleanly. Run in
// a network namespace of its own (abstract sockets live there), so no other start on the
// machine shares the name; a child process does it and reports through its exit status.
TEST(Ostrevan, WithNoInstanceNameSetItHoldsTheGamesOwnName) {
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(setting ? "set empty" : "not set");
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(77);
      auto start_plain = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
          setenv("SDL_VIDEODRIVER", "dummy", 1);
          setenv("SDL_AUDIODRIVER", "dummy", 1);
          if (setting) setenv("OSTREVAN_INSTANCE_NAME", setting, 1);
          else unsetenv("OSTREVAN_INSTANCE_NAME");
          const std::string demo = std::string(OSTREVAN_SOURCE_DIR) + "/examples/demo";
          execl(OSTREVAN_EXE, OSTREVAN_EXE, demo.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        return pid;
      };
      const pid_t first = start_plain();
      if (!instance_held("QVS-0001", 120)) {
        kill(first, SIGKILL);
        _exit(10);
      }
      if (finish(start_plain(), 120) != 1) {
        kill(first, SIGKILL);
        _exit(11);
      }
      kill(first, SIGTERM);
      const int code = finish(first, 120);
      if (code != 0) std::fprintf(stderr, "the first start ended with %d\n", code);
      _exit(code == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
    // 10: the name was never held; 11: a second start was not turned away; 12: no clean end.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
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

namespace fs = std::filesystem;

// A fresh game folder below the temporary folder, removed with the object.
struct TempGame {
  explicit TempGame(const char* what)
      : path(fs::temp_directory_path() / ("ostrevan-" + std::string(what) + "-" + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "system");
  }
  ~TempGame() { fs::remove_all(path); }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << bytes;
  }
  fs::path path;
};

// [セーブ] enable, [スクリプト] start, in CP932; no product strings: the save folder is the
// game's "save".
const char kSavingIni[] =
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// A kill leaves half-done work in the save folder and beside a file the game writes: the
// next start completes or drops what the save folder holds, and a write removes what was
// left beside its file. Only the program's own leftovers go: its temporaries that no
// running program holds, the images of a slot past its count (also beyond a gap), the
// slot's temporaries of an unfinished save (also beyond a gap).
TEST(Ostrevan, LeftoversOfAKilledRunGoAtTheNextStartAndWriteAndNothingElse) {
  TempGame game("leftovers");
  game.write("system/System.ini", kSavingIni);
  game.write("start.txt",
             "\nchapter main\n{\n"
             "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
             "\tCreateTexture(\"a\", 1, 0, 0, \"SCREEN\");\n"
             "\tCreateTexture(\"b\", 1, 0, 0, \"SCREEN\");\n"
             "\tCreateTexture(\"c\", 1, 0, 0, \"SCREEN\");\n"
             "\tSave(1);\n"
             "\tExit();\n"
             "}\n");
  ASSERT_EQ(finish(start(game.path.string(), instance_name("leftovers")), 120), 0);
  const fs::path save = game.path / "save";
  for (const char* name : {"0001/frames.qvf", "images/0001_0000.qvf", "images/0001_0001.qvf",
                           "images/0001_0002.qvf"})
    ASSERT_TRUE(fs::exists(save / name)) << name;

  // Slot 1 was being saved again with one image and committed; the kill came after the
  // stale image 1 was deleted, before image 2. Slot 2's temporaries were being removed
  // when the kill came: its image 0 temporary is gone, image 1's is left.
  const std::vector<uint8_t> commit = container_build(save_commit(1, 1), container_key_for("commit.qvf"));
  game.write("save/0001/commit.qvf", std::string(commit.begin(), commit.end()));
  fs::remove(save / "images/0001_0001.qvf");
  fs::create_directories(save / "0002");
  const std::vector<std::string> gone = {
      "save/0001/.ostrevan-k1Ll3d", "save/common/.ostrevan-ZZ0099", "save/.ostrevan-aaaaaa",
      "save/images/0002_0001.qvf.tmp", "notes/.ostrevan-Wr1teF"};
  const std::vector<std::string> kept = {
      "save/0001/.ostrevan-short",  "save/0001/.ostrevan-abc!ef", "save/0001/.ostrevan-k1Ll3d.x",
      "save/0001/ostrevan-k1Ll3d",  "save/images/0002_0003.qvf",  "save/images/0001_0002.qvf.x",
      "notes/.ostrevan-other.txt", "keep/.ostrevan-NotHere"};
  for (const std::string& name : gone) game.write(name, "half written");
  for (const std::string& name : kept) game.write(name, "kept");
  fs::create_directories(save / "0001/.ostrevan-Folder");
  fs::create_symlink("../keep/.ostrevan-NotHere", save / "0001/.ostrevan-Linked");
  // A temporary another program is writing now: it holds it locked.
  game.write("save/0001/.ostrevan-Locked", "being written");
  const int locked = open((save / "0001/.ostrevan-Locked").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(flock(locked, LOCK_EX), 0);

  game.write("start.txt",
             "\nchapter main\n{\n"
             "\tWriteFile(\"notes\\\\out.txt\", \"x\");\n"
             "\tExit();\n"
             "}\n");
  const int code = finish(start(game.path.string(), instance_name("leftovers")), 120);
  close(locked);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(game.path / "notes/out.txt"));
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(game.path / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(game.path / name)) << name;
  EXPECT_FALSE(fs::exists(save / "images/0001_0002.qvf")) << "the stale image beyond the gap";
  EXPECT_TRUE(fs::exists(save / "images/0001_0000.qvf"));
  EXPECT_FALSE(fs::exists(save / "0001/commit.qvf"));
  EXPECT_TRUE(fs::is_directory(save / "0001/.ostrevan-Folder"));
  EXPECT_TRUE(fs::is_symlink(save / "0001/.ostrevan-Linked"));
  EXPECT_TRUE(fs::exists(save / "0001/.ostrevan-Locked"));
}

// One run of the program on a game folder that ends by itself: its exit code (-1 when it
// did not end) and what it wrote to standard error. With `file_limit`, no file it writes may
// grow past that many bytes (a full disk; SIGXFSZ ignored).
struct GameRun {
  int code = -1;
  std::string error;
};

GameRun run_game(const fs::path& folder, const std::string& instance,
                 rlim_t file_limit = RLIM_INFINITY) {
  GameRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("OSTREVAN_INSTANCE_NAME", instance.c_str(), 1);
    if (dup2(fds[1], 2) < 0) _exit(126);
    if (file_limit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {file_limit, file_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execl(OSTREVAN_EXE, OSTREVAN_EXE, folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return run;
  }
  // Standard error to its end (the program's end closes it), then the exit code.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[4096];
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      run.error.append(buffer, size_t(n));
    }
    if (std::chrono::steady_clock::now() > end) break;
  }
  close(fds[0]);
  run.code = finish(pid, 5);
  return run;
}

// A game that does not start still ends with 1, and says in one line on standard error what
// failed and where: the file, and for a script the line where the loader stopped.
TEST(Ostrevan, AGameThatDoesNotStartSaysWhyInOneLine) {
  struct Case {
    const char* what;
    const char* ini;     // null: no System.ini
    const char* script;  // null: no start script
    const char* line;
  } cases[] = {
      {"no System.ini", nullptr, "\nchapter main\n{\n\tExit();\n}\n",
       "cannot start: system/System.ini cannot be read"},
      {"no start script", kSavingIni, nullptr, "cannot start: the script 'start.txt' does not exist"},
      {"an empty start script", kSavingIni, "", "cannot start: the script 'start.txt' is empty"},
      {"a script in UTF-8", kSavingIni,
       "\nchapter main\n{\n\t$name = \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\";\n\tExit();\n}\n",
       "cannot start: the script 'start.txt' line 3: the '{' here has no closing '}' (the file "
       "looks like UTF-8; scripts are read in code page 932)"},
      {"a missing }", kSavingIni, "\nchapter main\n{\n\tWait(100);\n\n",
       "cannot start: the script 'start.txt' line 3: the '{' here has no closing '}'"},
      {"a <PRE> without its end", kSavingIni,
       "\nchapter main\n{\n\tExit();\n\t<PRE a>\n\t[m]text\n}\n",
       "cannot start: the script 'start.txt' line 5: the <PRE> text block here has no </PRE>"},
      {"no main chapter", kSavingIni, "\nchapter other\n{\n\tExit();\n}\n",
       "cannot start: the script 'start.txt' has no chapter or scene \"main\""},
      {"a definition at byte 0", kSavingIni, "chapter main\n{\n\tExit();\n}\n",
       "cannot start: the script 'start.txt' has no chapter or scene \"main\" (a definition at "
       "the very first byte of a file is not read: put a line break before it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempGame game("no-start");
    if (c.ini) game.write("system/System.ini", c.ini);
    if (c.script) game.write("start.txt", c.script);
    const GameRun run = run_game(game.path, instance_name("no-start"));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.error, std::string("ostrevan: ") + c.line + "\n");
  }
}

// A Save that cannot be written leaves the slot as it was and says so in one line: the slot,
// the file that could not be written and why. The game goes on. So do the persistent
// variables' write at Exit and a DeleteSaveFile that leaves a file.
TEST(Ostrevan, ASaveThatCannotBeWrittenSaysSoInOneLine) {
  TempGame game("save-fails");
  game.write("system/System.ini", kSavingIni);
  game.write("start.txt", "\nchapter main\n{\n\t$a = 1;\n\tSave(1);\n\tExit();\n}\n");
  GameRun run = run_game(game.path, instance_name("save-fails"));
  ASSERT_EQ(run.code, 0);
  ASSERT_EQ(run.error, "");
  auto slot = [&] {
    std::string bytes;
    for (const char* name : {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf"}) {
      std::ifstream in(game.path / "save/0001" / name, std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "|";
    }
    return bytes;
  };
  const std::string saved = slot();

  // A full disk: no file may grow past 100 bytes.
  game.write("start.txt", "\nchapter main\n{\n\t$a = 2;\n\tSave(1);\n\tExit();\n}\n");
  run = run_game(game.path, instance_name("save-fails"), 100);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.error.rfind("ostrevan: the game was not saved in slot 1: cannot write 'save/0001/", 0), 0u)
      << run.error;
  EXPECT_NE(run.error.find("': File too large\nostrevan: the common save data were not saved: "
                           "cannot write 'save/common/val.qvf': File too large\n"),
            std::string::npos)
      << run.error;
  EXPECT_EQ(std::count(run.error.begin(), run.error.end(), '\n'), 2) << run.error;
  EXPECT_EQ(slot(), saved);

  // A slot file that cannot be removed: the deletion says which and the game goes on.
  fs::remove(game.path / "save/0001/val.qvf");
  fs::create_directories(game.path / "save/0001/val.qvf/x");
  game.write("start.txt", "\nchapter main\n{\n\tDeleteSaveFile(1);\n\t$a = 3;\n\tSave(2);\n\tExit();\n}\n");
  run = run_game(game.path, instance_name("save-fails"));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.error, "ostrevan: save slot 1 was not deleted: cannot remove 'save/0001/val.qvf': Is a directory\n");
  EXPECT_FALSE(fs::exists(game.path / "save/0001/script.qvf"));
  EXPECT_TRUE(fs::exists(game.path / "save/0002/script.qvf"));

  // A file where the save folder should be.
  fs::remove_all(game.path / "save");
  game.write("save", "not a folder");
  run = run_game(game.path, instance_name("save-fails"));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.error,
            "ostrevan: the game was not saved in slot 2: cannot write 'save': Not a directory\n"
            "ostrevan: the common save data were not saved: cannot write 'save/common/val.qvf': Not a directory\n");
}

// A Load of a slot that cannot be restored says in one line which slot and why (the file,
// and the record in it that did not hold: a context or block of the script state, an object
// record, the backlog's header, a variable record), shows entry 113 (printed without a display)
// and ends the program with 1. The slot as written loads and the game goes on to its end.
TEST(Ostrevan, ALoadThatFailsSaysWhyInOneLineAndEndsWithOne) {
  // The first run saves two objects and ends; the next loads the slot, whose saved script
  // goes on after the Save and ends the game.
  const char* script =
      "\nchapter main\n{\n"
      "\tif (#saved == 1) {\n\t\tLoad(1);\n\t\tWait(600000);\n\t}\n"
      "\t#saved = 1;\n"
      "\t$a = 1;\n\t$b = 2;\n"
      "\tCreateColor(\"a\", 0, 0, 0, 100, 100, #FF0000);\n"
      "\tCreateColor(\"b\", 0, 10, 10, 100, 100, #00FF00);\n"
      "\tSave(1);\n"
      "\tExit();\n"
      "}\n"
      "cut other\n{\n\t$c = 3;\n}\n";
  // A little-endian word put into a payload.
  static auto set_word = [](std::string& p, size_t at, uint32_t v) {
    if (at + 4 > p.size()) return;
    for (int i = 0; i < 4; i++) p[at + size_t(i)] = char(v >> (8 * i));
  };
  // Reads a slot file's payload, lets `change` alter it and packs it again.
  auto repack = [](const fs::path& path, void (*change)(std::string&)) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    const uint8_t key = container_key_for(path.filename().c_str());
    std::string payload;
    ASSERT_TRUE(container_read(bytes, key, payload)) << path;
    change(payload);
    const std::vector<uint8_t> packed = container_build(payload, key);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
  };
  struct Case {
    const char* what;
    const char* line;  // null: the load succeeds
    void (*spoil)(const fs::path& slot, decltype(repack)& repack);
  } cases[] = {
      {"the slot as written", nullptr, [](const fs::path&, decltype(repack)&) {}},
      {"a missing file", "'save/0001/val.qvf' does not exist",
       [](const fs::path& slot, decltype(repack)&) { fs::remove(slot / "val.qvf"); }},
      {"a file cut short",
       "'save/0001/bklg.qvf' cannot be read (cut short, or not a block this engine packed)",
       [](const fs::path& slot, decltype(repack)&) { fs::resize_file(slot / "bklg.qvf", 20); }},
      {"a scene record that does not hold", "'save/0001/frames.qvf' is refused at object record 2",
       [](const fs::path& slot, decltype(repack)& repack) {
         // The second record (after the 16-byte header and the first 30,720-byte record):
         // every byte 0xFF, so no text in it ends.
         repack(slot / "frames.qvf", [](std::string& p) {
           if (p.size() >= 16 + 2 * 30720) std::fill(p.begin() + 16 + 30720, p.begin() + 16 + 2 * 30720, '\xFF');
         });
       }},
      {"a script state cut short", "'save/0001/script.qvf' is refused at its header",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "script.qvf", [](std::string& p) { p.resize(p.size() / 2); });
       }},
      // The last block's record (cut other, the second) ends with its sixteenth command text
      // (empty: a length of 0), its next and its return-to ids.
      {"a block record that does not hold", "'save/0001/script.qvf' is refused at context 1, block 2",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "script.qvf", [](std::string& p) { set_word(p, p.size() - 12, 0xFFFFFFFF); });
       }},
      {"a block linked to an id no record has",
       "'save/0001/script.qvf' is refused at context 1, block 2 (its links)",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "script.qvf", [](std::string& p) { set_word(p, p.size() - 4, 0x7FFFFFF0); });
       }},
      {"bytes after the last context", "'save/0001/script.qvf' is refused at the bytes after its last context",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "script.qvf", [](std::string& p) {
           p.append(4, '\0');
           set_word(p, 8, uint32_t(p.size()));
         });
       }},
      {"an object record of no context",
       "'save/0001/frames.qvf' is refused at object record 2: it names a script context that "
       "'save/0001/script.qvf' does not hold",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "frames.qvf", [](std::string& p) {
           if (p.size() >= 16 + 2 * 30720) set_word(p, 16 + 30720, 0x5A5A5A5A);
         });
       }},
      {"a backlog header that does not hold", "'save/0001/bklg.qvf' is refused at its header (length)",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "bklg.qvf", [](std::string& p) { set_word(p, 8, uint32_t(p.size()) + 1); });
       }},
      {"a variable block of another kind", "'save/0001/val.qvf' is refused at its header",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "val.qvf", [](std::string& p) { p[0] = 'X'; });
       }},
      // $a, $b (type, then the name's '$'), 1,024 bytes each after the 16-byte header.
      {"a variable record that does not hold", "'save/0001/val.qvf' is refused at variable record 2",
       [](const fs::path& slot, decltype(repack)& repack) {
         repack(slot / "val.qvf", [](std::string& p) {
           if (p.size() >= 16 + 2 * 1024) p[16 + 1024 + 1] = '#';
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempGame game("load-fails");
    game.write("system/System.ini", kSavingIni);
    game.write("start.txt", script);
    GameRun run = run_game(game.path, instance_name("load-fails"));
    ASSERT_EQ(run.code, 0);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(fs::exists(game.path / "save/0001/frames.qvf"));
    c.spoil(game.path / "save/0001", repack);
    run = run_game(game.path, instance_name("load-fails"));
    if (!c.line) {
      EXPECT_EQ(run.code, 0);
      EXPECT_EQ(run.error, "");
      continue;
    }
    EXPECT_EQ(run.code, 1);
    const std::string line = std::string("ostrevan: the game could not be loaded from slot 1: ") + c.line + "\n";
    EXPECT_EQ(run.error.substr(0, line.size()), line) << run.error;
    // Then the box: its caption, and entry 113's two lines.
    EXPECT_NE(run.error.find("\n\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF\xE3\x82\x92"
                             "\xE3\x83\xAD\xE3\x83\xBC\xE3\x83\x89\xE4\xB8\xAD\xE3\x81\xAB"),
              std::string::npos)
        << run.error;
    EXPECT_EQ(std::count(run.error.begin(), run.error.end(), '\n'), 4) << run.error;
  }
}

// What the player has read stays read: a scene run before the game was stopped from the
// terminal (no Exit() of the script's own) is known as read at the next start.
TEST(Ostrevan, TextReadBeforeTheGameWasStoppedIsReadAtTheNextStart) {
  TempGame game("read-flags");
  game.write("system/System.ini", kSavingIni);
  game.write("story.txt", "\nscene intro\n{\n\t$a = 1;\n\t$b = 2;\n}\n");
  game.write("start.txt",
             "\nchapter main\n{\n"
             "\t$seen = Conquest(\"story.txt\", \"intro\");\n"
             "\tWriteFile(\"seen.txt\", $seen, FALSE);\n"
             "\tcall_scene story.txt->intro\n"
             "\tWriteFile(\"done.txt\", \"1\", FALSE);\n"
             "\twhile (1) {\n\t\tWait(1000);\n\t}\n"
             "}\n");
  auto text_of = [&](const char* name) {
    std::ifstream in(game.path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const char* expected : {"0", "1"}) {
    SCOPED_TRACE(std::string("run seeing ") + expected);
    fs::remove(game.path / "done.txt");
    const pid_t pid = start(game.path.string(), instance_name("read-flags"));
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 12000 && text_of("done.txt") != "1"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    ASSERT_EQ(finish(pid, 120), 0);
    EXPECT_EQ(text_of("seen.txt"), expected);
  }
}

TEST(Ostrevan, AMissingGameFolderIsRefused) {
  EXPECT_EQ(finish(start("/nonexistent/game/folder", instance_name("missing")), 120), 1);
}

}  // namespace
