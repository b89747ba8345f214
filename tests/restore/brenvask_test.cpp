// Runs the built brenvask launcher as a user would: in a temporary installation folder, with
// standard input closed, at its end or carrying a line, and checks what it prints, its exit
// code and the files it leaves.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The banner every run prints first, whether it ends normally or with exit code 1; every expected
// output below starts with it.
const std::string kHeader =
    "============================================================\n"
    "==                        整包补丁回滚脚本                        ==\n"
    "============================================================\n"
    "\n";
// Printed last on every run, success or failure, before the tool waits for a line on standard
// input; WaitsForEnterAfterPrintingEverything polls the output for it to know the tool has reached
// its wait.
const std::string kPrompt = "\n按 Enter 键退出...\n";

// The line after the banner giving how many changed, added and deleted entries the manifest holds,
// in that order. Entry.IsHandled passes comparisons that convert to 0 or 1, so a single "added"
// entry gives counts_line(0, 1, 0).
std::string counts_line(int changed, int added, int deleted) {
  return "检测到可回滚内容: 变更 " + std::to_string(changed) + "，新增 " + std::to_string(added) + "，删除 " +
         std::to_string(deleted) + "\n";
}

// The closing block: backups restored (changed and deleted entries together), added files removed,
// then the prompt. In the full-manifest run a.txt and lib/c.so are restored and added.txt removed,
// giving summary(2, 1).
std::string summary(int restored, int removed) {
  return "\n补丁回滚完成！\n- 恢复备份文件: " + std::to_string(restored) + "\n- 删除新增文件: " +
         std::to_string(removed) + "\n说明：已恢复的 *.backup_before_patch 备份文件会被自动删除。\n" + kPrompt;
}

// Reads the whole file as bytes, so contents holding a zero byte, as in DeletedInSubfolder,
// compare whole; a file that cannot be opened yields nothing to copy and so reads as an empty
// string.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parent folders are made first so layouts may name files deep below the root; the temporary
// stream is closed, and the bytes written, at the end of the statement.
void write_file(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again; expanding "{game}" into a path therefore ends after one pass.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Checks only the byte structure: each lead byte must give a length of 1 to 4 and be followed by
// that many continuation bytes of the form 10xxxxxx. "ä" as 0xC3 0xA4 passes with length 2; a lone
// 0xFF matches no lead pattern and fails.
bool is_utf8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    // 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; anything else,
    // including a stray continuation byte, gives 0.
    const size_t len = s[i] < 0x80 ? 1 : (s[i] & 0xE0) == 0xC0 ? 2 : (s[i] & 0xF0) == 0xE0 ? 3 : (s[i] & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text fails just like a bad lead byte.
    if (len == 0 || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Closed: file descriptor 0 is closed in the tool. AtEnd: an empty pipe whose write end is closed
// at once, so a read sees end of file. Line: a pipe holding "\nsecond line\n", then closed.
// HeldOpen: the test keeps the write end and sends later.
enum class Input { Closed, AtEnd, Line, HeldOpen };

// What a program needs of the real root inside a folder that becomes the root: the system's
// folders (links stay links) and the folder of the built tool and its library.
std::vector<std::string> root_mounts() {
  // The same list is walked again after the at-root run to check that each bound folder is empty
  // once the tool's namespace is gone.
  return {"/usr", "/lib", "/lib64", "/bin", "/proc", fs::path(BRENVASK_PATH).parent_path().string()};
}

// In a child process: a mount namespace of its own (a user namespace too when not privileged),
// nothing shared back, root_mounts() bound below the folder, and the folder made the root.
bool become_root_at(const fs::path &folder) {
  // Read before unshare: once the process is in a new user namespace its ids no longer read as the
  // outside ones until the maps below are written.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // A plain mount namespace needs privilege; when that fails, a user namespace created together
  // with it gives an unprivileged process the rights to mount and chroot inside.
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char *file, const std::string &text) {
      const int fd = open(file, O_WRONLY);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    // "deny" must be written here before an unprivileged process may write gid_map; its own result
    // is not checked, and a failure shows as the gid_map write failing.
    put("/proc/self/setgroups", "deny");
    // Maps id 0 inside to the caller's own uid and gid, one id each, so the child acts as root
    // within its namespaces while the files it makes still belong to the test's user.
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return false;
  }
  // Nothing mounted from here on may reach the test's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Each path is recreated below the folder, e.g. "/usr" becomes folder/usr, either as a link with
  // the same target or as a bound folder.
  for (const std::string &path : root_mounts()) {
    const fs::path inside = folder / fs::path(path).relative_path();
    std::error_code error;
    // A link is copied rather than bound so it keeps resolving inside the new root, through
    // whatever is bound there; create_directories reports no error for an existing folder, and
    // only the error after create_symlink is checked.
    if (fs::is_symlink(path)) {
      fs::create_directories(inside.parent_path(), error);
      fs::create_symlink(fs::read_symlink(path), inside, error);
      if (error) return false;
      continue;
    }
    // MS_REC binds the mounts below each folder too, so e.g. what is mounted below /proc stays
    // visible inside.
    fs::create_directories(inside, error);
    if (error || mount(path.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  }
  // After chroot the working directory must be moved into the new root; the tool then sees its
  // installation as "/", which is why the at-root test expects "/data/new.txt" in the output.
  return chroot(folder.c_str()) == 0 && chdir("/") == 0;
}

// code stays -1 until finish(); a run ended by a signal is recorded as 128 plus its number.
struct Result {
  std::string out;
  std::string err;
  int code = -1;
};

// One run of the launcher in cwd. Standard output and error go to files; standard input is
// closed, an empty pipe, a pipe holding a line, or a pipe the test writes to later.
class ToolRun {
 public:
  // `taken` names a folder in cwd that the child makes under the temporary name the tool's first
  // copy would take (".brenvask-<its pid>-0.tmp" in that folder), before it starts the tool.
  // With `at_root`, cwd becomes the root of the file system the tool sees (see
  // become_root_at); when that cannot be done here the tool is not run and ends with 77.
  ToolRun(const fs::path &cwd, const fs::path &scratch, Input input, const std::vector<std::string> &args = {},
          const std::string &taken = {}, bool at_root = false)
      : out_path_(scratch / "stdout"), err_path_(scratch / "stderr") {
    // A pipe is needed only when standard input stays open; a failure here aborts the whole test
    // binary rather than running the tool with the wrong input.
    int pipe_fds[2] = {-1, -1};
    if (input != Input::Closed && pipe(pipe_fds) != 0) std::abort();
    // The argument strings are built before fork; argv holds pointers into argv_text, which the
    // child's copy of memory keeps alive until execv.
    std::vector<std::string> argv_text = {BRENVASK_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Output goes to files in the scratch folder, outside the installation, so capturing it
      // never adds names to the folders the tool lists or cleans.
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Exit code 127 marks any failure of the child's own setup, so it cannot be taken for the
      // tool's 0 or 1.
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
      // 77 is the code AnInstallationAtTheRootOfTheFileSystemIsWorkedIn turns into a skip.
      if (at_root && !become_root_at(cwd)) _exit(77);
      if (!taken.empty()) {
        char name[4096];
        // getpid() in the child is the pid the tool keeps after execv, so with counter 0 this is
        // exactly the first temporary name the tool tries in that folder.
        std::snprintf(name, sizeof name, "%s/.brenvask-%ld-0.tmp", taken.c_str(), static_cast<long>(getpid()));
        if (mkdir(name, 0700) != 0) _exit(127);
      }
      // With no descriptor 0 at all the tool starts without any standard input, not merely an
      // empty one.
      if (input == Input::Closed) {
        close(0);
      } else {
        // The pipe's read end becomes descriptor 0 and both original descriptors are closed, so
        // the child holds no write end; otherwise the tool would never see end of file.
        dup2(pipe_fds[0], 0);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent keeps only the write end, in stdin_.
    if (input != Input::Closed) {
      close(pipe_fds[0]);
      stdin_ = pipe_fds[1];
      // The first line is empty, so a tool that reads one line at its prompt returns at the first
      // newline; the second line is left unread.
      if (input == Input::Line) send("\nsecond line\n");
      // For AtEnd and Line the write end is closed now, so the tool sees end of file after
      // whatever was sent; HeldOpen leaves it to send() and close_input().
      if (input != Input::HeldOpen) close_input();
    }
  }
  // A run never collected by finish() still has pid_ > 0 and is killed and reaped here, so a
  // failed assertion leaves neither a running tool nor a zombie behind; after finish() pid_ is -1
  // and nothing is sent.
  ~ToolRun() {
    close_input();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A short write aborts the test binary rather than leaving the tool waiting for text that never
  // comes.
  void send(const std::string &text) {
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  // Safe to call again: -1 marks the end as already closed, which the destructor relies on.
  void close_input() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Whether the tool is still running; an ended one is left for finish() to collect.
  bool running() const {
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so finish() still gets its status; info is zeroed
    // first, so si_pid stays 0 exactly when no child has ended, meaning the tool is still running.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  std::string output() const { return read_file(out_path_); }

  Result finish() {
    Result result;
    int status = 0;
    // Polling every 5 ms against a 60 s deadline, instead of a blocking wait, lets a tool stuck at
    // its prompt be killed and reported as a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      // A failing waitpid records the failure and leaves the loop; status then keeps its initial
      // 0.
      if (done < 0) {
        ADD_FAILURE() << "cannot wait for brenvask";
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ADD_FAILURE() << "brenvask did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Marks the child as collected so the destructor does not kill or wait for it again.
    pid_ = -1;
    // A normal exit gives its code; SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Both files are read only after the tool has ended, so they hold its complete output.
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
  }

 private:
  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Markers for expected entries: a folder, a symbolic link, or nothing at all.
const std::string kFolder = "\x01folder";
// The markers begin with byte 0x01, which no file content written by these tests contains, so they
// cannot be confused with real contents.
const std::string kLink = "\x01link";
// An expected entry with no value means the path must not exist at all, not even as a dangling
// link.
const std::optional<std::string> kAbsent = std::nullopt;

// What lies below the test's root folder, which holds the installation, where the tool runs
// ({game}: a name with a blank and a backslash, which are no separators there) and "outside".
// Paths and texts may use {root} and {game}.
struct Layout {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Lets cases write a layout as a braced list, files first and links second, either of which may
  // be left out.
  Layout(Pairs files_ = {}, Pairs links_ = {}) : files(std::move(files_)), links(std::move(links_)) {}
  Pairs files;  // path → content
  Pairs links;  // link → where it points
};
using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each test gets a fresh temporary root holding the installation folder, a sibling "outside" that
// escape attempts aim at, and "scratch" for the captured output; all of it is removed afterwards.
class BrenvaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, hence pattern.data().
    std::string pattern = (fs::temp_directory_path() / "brenvask-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // canonical removes any links in the temporary directory's path, so {game} expands to the same
    // absolute path the tool gets as its working directory.
    root_ = fs::canonical(pattern);
    fs::create_directories(game());
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "scratch");
  }
  // remove_all removes links themselves and does not follow them into their targets.
  void TearDown() override { fs::remove_all(root_); }

  // The backslash is an ordinary character on this system, so "old game\v1" is a single folder
  // name directly below the root.
  fs::path game() const { return root_ / "old game\\v1"; }
  // {root} is replaced first, then {game}; both are plain text substitutions that work the same in
  // paths, contents and expected messages.
  std::string expand(const std::string &text) const {
    return replace_all(replace_all(text, "{root}", root_.string()), "{game}", game().string());
  }

  // Files come first so link targets already exist; a relative target resolves from the link's
  // folder, so "{game}/dirlink" pointing to "../outside/dir" reaches root/outside/dir.
  void make(const Layout &layout) {
    for (const auto &[path, content] : layout.files) write_file(root_ / expand(path), content);
    for (const auto &[link, to] : layout.links) {
      fs::create_directories((root_ / expand(link)).parent_path());
      fs::create_symlink(expand(to), root_ / expand(link));
    }
  }
  // The bytes are written unchanged, so error cases can hand the tool malformed JSON, a byte-order
  // mark or invalid UTF-8.
  void manifest(const std::string &bytes) { write_file(game() / "Patch" / "manifest.json", bytes); }

  // Each expected path below the root holds the given content (a regular file, not a link),
  // is a folder or a link, or does not exist.
  void expect_files(const Expected &expected) const {
    for (const auto &[relative, content] : expected) {
      const fs::path path = root_ / expand(relative);
      // symlink_status judges a link as itself, so a link where a regular file is expected fails,
      // as ChangedLinkIsReplacedNotWrittenThrough needs.
      const fs::file_status status = fs::symlink_status(path);
      if (!content) {
        EXPECT_FALSE(fs::exists(status)) << relative << " should not exist";
      } else if (*content == kFolder) {
        EXPECT_TRUE(fs::is_directory(status)) << relative << " should be a folder";
      } else if (*content == kLink) {
        EXPECT_TRUE(fs::is_symlink(status)) << relative << " should be a link";
      } else {
        EXPECT_TRUE(fs::is_regular_file(status)) << relative << " should be a regular file";
        EXPECT_EQ(read_file(path), *content) << relative;
      }
    }
  }

  // Runs the tool in the installation folder with standard input closed unless told otherwise, and
  // waits for it.
  Result run(Input input = Input::Closed, const std::vector<std::string> &args = {}) {
    return ToolRun(game(), root_ / "scratch", input, args).finish();
  }

  fs::path root_;
};

// --- Runs that end normally ------------------------------------------------------------

struct InputCase {
  const char *label;
  Input input;
  std::vector<std::string> args;
};

// Makes gtest print the case's label instead of its bytes in failure messages.
void PrintTo(const InputCase &c, std::ostream *os) { *os << c.label; }

class EmptyManifest : public BrenvaskTest, public ::testing::WithParamInterface<InputCase> {};

// "{}" names no member at all, and the output must be the same for every input state and argument
// list, including an argument that is not valid UTF-8.
TEST_P(EmptyManifest, PrintsZeroCountsAndExitsWithZero) {
  manifest("{}");
  const Result result = run(GetParam().input, GetParam().args);
  EXPECT_EQ(result.out, kHeader + counts_line(0, 0, 0) + summary(0, 0));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EmptyManifest,
                         ::testing::Values(InputCase{"StdinClosed", Input::Closed, {}},
                                           InputCase{"StdinAtEnd", Input::AtEnd, {"--help"}},
                                           InputCase{"StdinLine", Input::Line, {"x", "\xff", "ä"}}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(BrenvaskTest, WaitsForEnterAfterPrintingEverything) {
  // An empty "added" array counts as zero entries, the same as a missing member.
  manifest(R"({"added": []})");
  ToolRun tool(game(), root_ / "scratch", Input::HeldOpen);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for the prompt for up to 30 s; the tool may print it some time after starting.
  while (tool.output().find(kPrompt) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tool.output(), kHeader + counts_line(0, 0, 0) + summary(0, 0));
  // Still running 200 ms after printing everything shows the tool is waiting on its open standard
  // input rather than ending; the newline then lets it exit with 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(tool.running());
  tool.send("\n");
  const Result result = tool.finish();
  EXPECT_EQ(result.code, 0);
}

// One manifest entry per case: the lines printed for it, the counts and the files after.
struct EntryCase {
  const char *label;
  const char *member;
  std::string path;  // as written in the manifest
  Layout before;
  std::string report;  // printed after the entry's own line
  int restored;
  int removed;
  Expected after;
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.label; }

class Entry : public BrenvaskTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, IsHandled) {
  const EntryCase &c = GetParam();
  make(c.before);
  const std::string path = expand(c.path);
  // Builds e.g. {"added":[{"path":"new.txt","size":3}]}; the "size" member is present in every
  // case here.
  manifest(json{{c.member, json::array({json{{"path", path}, {"size", 3}}})}}.dump());
  const std::string member = c.member;
  // Each entry's own line starts with the tag of its member; the expected output puts it before
  // the path exactly as written in the manifest.
  const std::string tag = member == "changed" ? "[恢复变更] " : member == "deleted" ? "[恢复删除] " : "[删除新增] ";

  const Result result = run();
  EXPECT_EQ(result.out, kHeader +
                            counts_line(member == "changed", member == "added", member == "deleted") +
                            tag + path + "\n" + expand(c.report) + "\n" + summary(c.restored, c.removed));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 0);
  expect_files(c.after);
}

// The suffix of backup files; a backup sits beside its target under the target's name plus this
// suffix.
const std::string kSuffix = ".backup_before_patch";

// Paths that leave the installation (by "..", as absolute paths, by a leading backslash, drive
// letter or UNC-style prefix, or through a link out or into a sibling whose name starts with the
// same text) are skipped with the same report as a missing backup or added file and touch nothing.
// Backslashes and "." parts are normalised, names match across case when the exact one is missing
// (exact case wins), and links are removed or replaced, never followed.
INSTANTIATE_TEST_SUITE_P(
    Entries, Entry,
    ::testing::Values(
        EntryCase{"ChangedWithBackup", "changed", "a.txt",
                  {{{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, "old"}}},
                  "  已恢复备份: a.txt.backup_before_patch -> a.txt", 1, 0,
                  {{"{game}/a.txt", "old"}, {"{game}/a.txt" + kSuffix, kAbsent}}},
        EntryCase{"ChangedWithoutBackup", "changed", "a.txt",
                  {{{"{game}/a.txt", "new"}}},
                  "  跳过：未找到备份文件 a.txt.backup_before_patch", 0, 0,
                  {{"{game}/a.txt", "new"}}},
        EntryCase{"DeletedInSubfolder", "deleted", "data/b.bin",
                  {{{"{game}/data/b.bin" + kSuffix, std::string("B\0b", 3)}}},
                  "  已恢复备份: b.bin.backup_before_patch -> b.bin", 1, 0,
                  {{"{game}/data/b.bin", std::string("B\0b", 3)}, {"{game}/data/b.bin" + kSuffix, kAbsent}}},
        EntryCase{"DeletedIntoMissingFolder", "deleted", "gone/c.txt", {},
                  "  跳过：未找到备份文件 c.txt.backup_before_patch", 0, 0,
                  {{"{game}/gone", kAbsent}}},
        EntryCase{"AddedFile", "added", "new.txt",
                  {{{"{game}/new.txt", "x"}}},
                  "  已删除新增文件: {game}/new.txt", 0, 1,
                  {{"{game}/new.txt", kAbsent}}},
        EntryCase{"AddedMissing", "added", "sub/none.txt", {},
                  "  跳过：新增文件不存在 {game}/sub/none.txt", 0, 0, {}},
        EntryCase{"AddedFolder", "added", "dir",
                  {{{"{game}/dir/f", "keep"}}},
                  "  跳过：目标是目录，未删除 {game}/dir", 0, 0,
                  {{"{game}/dir/f", "keep"}}},
        EntryCase{"AddedLinkToFolderDeletesOnlyTheLink", "added", "dirlink",
                  {{{"outside/dir/f", "keep"}}, {{"{game}/dirlink", "../outside/dir"}}},
                  "  已删除新增文件: {game}/dirlink", 0, 1,
                  {{"{game}/dirlink", kAbsent}, {"outside/dir/f", "keep"}}},
        EntryCase{"AddedDanglingLink", "added", "dangling",
                  {{}, {{"{game}/dangling", "nowhere"}}},
                  "  已删除新增文件: {game}/dangling", 0, 1,
                  {{"{game}/dangling", kAbsent}}},
        EntryCase{"ChangedLinkIsReplacedNotWrittenThrough", "changed", "cfg.ini",
                  {{{"outside/secret", "secret"}, {"{game}/cfg.ini" + kSuffix, "orig"}},
                   {{"{game}/cfg.ini", "../outside/secret"}}},
                  "  已恢复备份: cfg.ini.backup_before_patch -> cfg.ini", 1, 0,
                  {{"{game}/cfg.ini", "orig"}, {"outside/secret", "secret"}}},
        EntryCase{"ChangedEscapingRelative", "changed", "../outside/x.txt",
                  {{{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}}},
                  "  跳过：未找到备份文件 x.txt.backup_before_patch", 0, 0,
                  {{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}}},
        EntryCase{"AddedEscapingRelative", "added", "../outside/victim",
                  {{{"outside/victim", "v"}}},
                  "  跳过：新增文件不存在 {game}/../outside/victim", 0, 0,
                  {{"outside/victim", "v"}}},
        EntryCase{"AddedEscapingAfterNormalising", "added", "data\\..\\..\\outside/victim",
                  {{{"{game}/data/f", "f"}, {"outside/victim", "v"}}},
                  "  跳过：新增文件不存在 {game}/data/../../outside/victim", 0, 0,
                  {{"outside/victim", "v"}}},
        EntryCase{"AddedNamingTheFolderItself", "added", "sub/..",
                  {{{"{game}/sub/f", "f"}}},
                  "  跳过：新增文件不存在 {game}/sub/..", 0, 0,
                  {{"{game}/sub/f", "f"}}},
        EntryCase{"AddedAbsolute", "added", "{root}/outside/victim",
                  {{{"outside/victim", "v"}}},
                  "  跳过：新增文件不存在 {root}/outside/victim", 0, 0,
                  {{"outside/victim", "v"}}},
        EntryCase{"ChangedAbsolute", "changed", "{root}/outside/x.txt",
                  {{{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}}},
                  "  跳过：未找到备份文件 x.txt.backup_before_patch", 0, 0,
                  {{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}}},
        EntryCase{"AddedLeadingBackslash", "added", "\\victim",
                  {{{"{game}/victim", "v"}}},
                  "  跳过：新增文件不存在 \\victim", 0, 0,
                  {{"{game}/victim", "v"}}},
        EntryCase{"AddedDriveLetter", "added", "C:\\victim",
                  {{{"{game}/C:/victim", "v"}}},
                  "  跳过：新增文件不存在 C:\\victim", 0, 0,
                  {{"{game}/C:/victim", "v"}}},
        // The ends of the drive letters, in both cases.
        EntryCase{"AddedDriveLetterA", "added", "a:\\victim",
                  {{{"{game}/a:/victim", "v"}}},
                  "  跳过：新增文件不存在 a:\\victim", 0, 0,
                  {{"{game}/a:/victim", "v"}}},
        EntryCase{"AddedDriveLetterLowerZ", "added", "z:\\victim",
                  {{{"{game}/z:/victim", "v"}}},
                  "  跳过：新增文件不存在 z:\\victim", 0, 0,
                  {{"{game}/z:/victim", "v"}}},
        EntryCase{"AddedDriveLetterUpperZ", "added", "Z:\\victim",
                  {{{"{game}/Z:/victim", "v"}}},
                  "  跳过：新增文件不存在 Z:\\victim", 0, 0,
                  {{"{game}/Z:/victim", "v"}}},
        EntryCase{"ChangedUncPath", "changed", "\\\\server\\share\\x.txt", {},
                  "  跳过：未找到备份文件 x.txt.backup_before_patch", 0, 0, {}},
        EntryCase{"AddedThroughLinkLeavingTheFolder", "added", "out/victim",
                  {{{"outside/victim", "v"}}, {{"{game}/out", "../outside"}}},
                  "  跳过：新增文件不存在 {game}/out/victim", 0, 0,
                  {{"outside/victim", "v"}}},
        EntryCase{"ChangedThroughLinkLeavingTheFolder", "changed", "out/x.txt",
                  {{{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}},
                   {{"{game}/out", "../outside"}}},
                  "  跳过：未找到备份文件 x.txt.backup_before_patch", 0, 0,
                  {{"outside/x.txt", "keep"}, {"outside/x.txt" + kSuffix, "o"}}},
        // A sibling whose name starts with the installation folder's name is outside it.
        EntryCase{"AddedThroughLinkIntoSiblingWithTheSameStart", "added", "out/victim",
                  {{{"{game}-x/victim", "v"}}, {{"{game}/out", "{game}-x"}}},
                  "  跳过：新增文件不存在 {game}/out/victim", 0, 0,
                  {{"{game}-x/victim", "v"}}},
        EntryCase{"ChangedThroughLinkIntoSiblingWithTheSameStart", "changed", "out/x.txt",
                  {{{"{game}-x/x.txt", "keep"}, {"{game}-x/x.txt" + kSuffix, "o"}},
                   {{"{game}/out", "{game}-x"}}},
                  "  跳过：未找到备份文件 x.txt.backup_before_patch", 0, 0,
                  {{"{game}-x/x.txt", "keep"}, {"{game}-x/x.txt" + kSuffix, "o"}}},
        EntryCase{"ChangedThroughLinkStayingInside", "changed", "alias/f.txt",
                  {{{"{game}/real/f.txt" + kSuffix, "r"}}, {{"{game}/alias", "real"}}},
                  "  已恢复备份: f.txt.backup_before_patch -> f.txt", 1, 0,
                  {{"{game}/real/f.txt", "r"}, {"{game}/real/f.txt" + kSuffix, kAbsent}}},
        EntryCase{"ChangedBackslashPath", "changed", "data\\sub\\f.txt",
                  {{{"{game}/data/sub/f.txt" + kSuffix, "b"}}},
                  "  已恢复备份: f.txt.backup_before_patch -> f.txt", 1, 0,
                  {{"{game}/data/sub/f.txt", "b"}, {"{game}/data/sub/f.txt" + kSuffix, kAbsent}}},
        EntryCase{"AddedBackslashAndDotPath", "added", ".\\data//sub\\.\\new.txt",
                  {{{"{game}/data/sub/new.txt", "n"}}},
                  "  已删除新增文件: {game}/data/sub/new.txt", 0, 1,
                  {{"{game}/data/sub/new.txt", kAbsent}}},
        EntryCase{"ChangedOtherCase", "changed", "data/FILE.TXT",
                  {{{"{game}/Data/File.txt", "new"}, {"{game}/Data/file.TXT" + kSuffix, "old"}}},
                  "  已恢复备份: file.TXT.backup_before_patch -> File.txt", 1, 0,
                  {{"{game}/Data/File.txt", "old"}, {"{game}/Data/file.TXT" + kSuffix, kAbsent},
                   {"{game}/Data/FILE.TXT", kAbsent}, {"{game}/data", kAbsent}}},
        EntryCase{"DeletedOtherCase", "deleted", "DATA/x.dat",
                  {{{"{game}/Data/X.DAT" + kSuffix, "x"}}},
                  "  已恢复备份: X.DAT.backup_before_patch -> x.dat", 1, 0,
                  {{"{game}/Data/x.dat", "x"}, {"{game}/Data/X.DAT" + kSuffix, kAbsent}}},
        EntryCase{"AddedOtherCase", "added", "sub/new.txt",
                  {{{"{game}/Sub/New.TXT", "n"}}},
                  "  已删除新增文件: {game}/Sub/New.TXT", 0, 1,
                  {{"{game}/Sub/New.TXT", kAbsent}}},
        EntryCase{"AddedExactCaseWins", "added", "README.TXT",
                  {{{"{game}/readme.txt", "keep"}, {"{game}/README.TXT", "go"}}},
                  "  已删除新增文件: {game}/README.TXT", 0, 1,
                  {{"{game}/readme.txt", "keep"}, {"{game}/README.TXT", kAbsent}}},
        EntryCase{"AddedOtherCaseBeyondAscii", "added", "ärger/ΣΟΦΙΑ.txt",
                  {{{"{game}/Ärger/σοφια.txt", "n"}}},
                  "  已删除新增文件: {game}/Ärger/σοφια.txt", 0, 1,
                  {{"{game}/Ärger/σοφια.txt", kAbsent}}}),
    [](const auto &info) { return std::string(info.param.label); });

// A whole manifest, in the order changed, deleted, added whatever the document's order; the
// second run finds nothing left to do and changes nothing.
TEST_F(BrenvaskTest, RunsAllEntriesAndSkipsEverythingTheSecondTime) {
  // Backups exist only for a.txt and lib/c.so; b.txt has none, and "added dir" is a folder, which
  // is skipped rather than removed.
  make({{{"{game}/a.txt", "new"},
         {"{game}/a.txt" + kSuffix, "old"},
         {"{game}/b.txt", "b"},
         {"{game}/lib/c.so" + kSuffix, "c"},
         {"{game}/added.txt", "n"},
         {"{game}/added dir/x", "x"}}});
  // The members are written as added, deleted, changed, plus an unknown member; the run still
  // handles changed, then deleted, then added, and ignores "note".
  manifest(R"({"added": [{"path": "added.txt"}, {"path": "added dir"}],
               "deleted": [{"path": "lib/c.so"}],
               "changed": [{"path": "a.txt"}, {"path": "b.txt"}],
               "note": "ignored"})");
  const std::string g = game().string();

  // The first line on standard input ends the wait at the prompt.
  const Result first = run(Input::Line);
  EXPECT_EQ(first.out, kHeader + counts_line(2, 2, 1) +
                           "[恢复变更] a.txt\n"
                           "  已恢复备份: a.txt.backup_before_patch -> a.txt\n"
                           "[恢复变更] b.txt\n"
                           "  跳过：未找到备份文件 b.txt.backup_before_patch\n"
                           "[恢复删除] lib/c.so\n"
                           "  已恢复备份: c.so.backup_before_patch -> c.so\n"
                           "[删除新增] added.txt\n"
                           "  已删除新增文件: " + g + "/added.txt\n"
                           "[删除新增] added dir\n"
                           "  跳过：目标是目录，未删除 " + g + "/added dir\n" +
                           summary(2, 1));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.code, 0);
  const Expected after = {{"{game}/a.txt", "old"},       {"{game}/a.txt" + kSuffix, kAbsent},
                          {"{game}/b.txt", "b"},         {"{game}/lib/c.so", "c"},
                          {"{game}/lib/c.so" + kSuffix, kAbsent}, {"{game}/added.txt", kAbsent},
                          {"{game}/added dir/x", "x"}};
  expect_files(after);

  // Every backup is gone and added.txt removed, so each entry is skipped, while the counts line
  // still counts the manifest's entries: 2, 2, 1.
  const Result second = run(Input::Closed);
  EXPECT_EQ(second.out, kHeader + counts_line(2, 2, 1) +
                            "[恢复变更] a.txt\n"
                            "  跳过：未找到备份文件 a.txt.backup_before_patch\n"
                            "[恢复变更] b.txt\n"
                            "  跳过：未找到备份文件 b.txt.backup_before_patch\n"
                            "[恢复删除] lib/c.so\n"
                            "  跳过：未找到备份文件 c.so.backup_before_patch\n"
                            "[删除新增] added.txt\n"
                            "  跳过：新增文件不存在 " + g + "/added.txt\n"
                            "[删除新增] added dir\n"
                            "  跳过：目标是目录，未删除 " + g + "/added dir\n" +
                            summary(0, 0));
  EXPECT_EQ(second.code, 0);
  expect_files(after);
  // Nothing else appeared in the folders the tool wrote to (no temporary files left over).
  std::set<std::string> names;
  // The recursive listing proves no backup or temporary copy is left anywhere below the
  // installation.
  for (const auto &entry : fs::recursive_directory_iterator(game())) {
    names.insert(fs::relative(entry.path(), game()).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Patch", "Patch/manifest.json", "a.txt", "b.txt", "lib", "lib/c.so",
                                          "added dir", "added dir/x"}));
  names.clear();
  // Nothing appeared beside the installation in the test's root either.
  for (const auto &entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{game().filename().string(), "outside", "scratch"}));
}

TEST_F(BrenvaskTest, RestoredFileKeepsTheBackupsTimesAndPermissionBits) {
  make({{{"{game}/bin/tool", "patched"}, {"{game}/bin/tool" + kSuffix, "original"},
         {"{game}/ro.dat" + kSuffix, "read only"}}});
  const fs::path backup = game() / ("bin/tool" + kSuffix);
  const fs::path ro_backup = game() / ("ro.dat" + kSuffix);
  // The backups get modes unlike the target's 0600, so the test can tell which file's bits the
  // restored file carries.
  ASSERT_EQ(chmod(backup.c_str(), 0751), 0);
  ASSERT_EQ(chmod(ro_backup.c_str(), 0444), 0);
  ASSERT_EQ(chmod((game() / "bin/tool").c_str(), 0600), 0);
  // utimensat takes the access time first and the modification time second, each to the
  // nanosecond.
  const struct timespec times[2] = {{1000000000, 987654321}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, backup.c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, ro_backup.c_str(), times, 0), 0);
  // ro.dat has no target at all, so the deleted entry is restored from the read-only backup alone.
  manifest(R"({"changed": [{"path": "bin/tool"}], "deleted": [{"path": "ro.dat"}]})");

  const Result result = run();
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  for (const char *name : {"bin/tool", "ro.dat"}) {
    struct stat st;
    ASSERT_EQ(lstat((game() / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    // The restored file takes the backup's permission bits, not the bits of the file it replaces.
    EXPECT_EQ(st.st_mode & 07777, std::string(name) == "bin/tool" ? 0751u : 0444u) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << name;
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << name;
    EXPECT_EQ(st.st_atim.tv_nsec, 987654321) << name;
  }
  expect_files({{"{game}/bin/tool", "original"}, {"{game}/ro.dat", "read only"}});
}

// --- Runs that end with exit code 1 ----------------------------------------------------

// A copy that cannot be written (here: a file size limit the tool inherits, with SIGXFSZ
// ignored) stops the run; the target and its backup stay as they were and no temporary
// file is left.
TEST_F(BrenvaskTest, ACopyThatCannotBeWrittenLeavesTargetAndBackup) {
  // 200000 bytes is more than the 100000-byte limit below, so the copy of the backup must fail
  // partway.
  const std::string original(200000, 'o');
  make({{{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, original}}});
  manifest(R"({"changed": [{"path": "a.txt"}]})");
  Result result;
  {
    struct sigaction ignore {}, previous_action {};
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
    // tool.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Only the soft limit is lowered, so it can be raised back afterwards; the forked tool
    // inherits it.
    struct rlimit limit = previous;
    limit.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    result = run(Input::AtEnd);
    // The limit and the signal action are put back at once, so the test's own file writes and
    // clean-up are not held to them.
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previous_action, nullptr);
  }
  EXPECT_EQ(result.code, 1);
  // The tool reports the failed write as an unexpected error and exits with 1.
  EXPECT_NE(result.out.find("发生未预料错误: cannot write"), std::string::npos) << result.out;
  expect_files({{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, original}});
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(game())) names.insert(entry.path().filename().string());
  // Only the manifest folder, the target and its backup remain; the partial copy is gone.
  EXPECT_EQ(names, (std::set<std::string>{"Patch", "a.txt", "a.txt" + kSuffix}));
}

// A run killed while it copied leaves its temporary copy beside the target. The next run
// removes such copies from each folder it works in, and nothing else: not a copy that a
// running tool still writes (it holds the copy locked), not a file, link or folder of
// another name or kind, not a copy in a folder the run does not touch.
TEST_F(BrenvaskTest, ARunRemovesTheCopiesThatKilledRunsLeftInItsFolders) {
  // Regular files named ".brenvask-<digits>-<digits>.tmp" in sub, the folder the run restores
  // into, count as copies left by killed runs.
  const std::vector<std::string> left = {"{game}/sub/.brenvask-4242-0.tmp", "{game}/sub/.brenvask-1-17.tmp"};
  // Names that almost match are kept: text after ".tmp", a non-numeric or empty pid, an empty
  // counter, no leading dot, a match in the installation folder the run does not touch, and a
  // folder of that name holding a file.
  const std::vector<std::string> kept = {
      "{game}/sub/.brenvask-4242-0.tmp.x", "{game}/sub/.brenvask-x-0.tmp", "{game}/sub/.brenvask--0.tmp",
      "{game}/sub/.brenvask-1-.tmp",       "{game}/sub/brenvask-1-0.tmp",  "{game}/.brenvask-1-0.tmp",
      "{game}/sub/.brenvask-3-0.tmp/f"};
  // A link whose name matches the pattern, pointing at one of the kept files, must stay a link.
  Layout layout({{"{game}/sub/a.txt", "new"}, {"{game}/sub/a.txt" + kSuffix, "old"}},
                {{"{game}/sub/.brenvask-6-6.tmp", "{game}/sub/.brenvask-4242-0.tmp.x"}});
  for (const std::string &path : left) layout.files.push_back({path, "half a copy"});
  for (const std::string &path : kept) layout.files.push_back({path, "kept"});
  make(layout);
  // A copy another run is writing right now.
  const fs::path busy = game() / "sub" / ".brenvask-77-0.tmp";
  // O_CLOEXEC keeps the forked tool from holding this same lock through an inherited descriptor.
  const int busy_fd = open(busy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(busy_fd, 0);
  // The exclusive lock stands for a run still writing this copy; it is held for the whole run and
  // released by close() afterwards.
  ASSERT_EQ(flock(busy_fd, LOCK_EX), 0);
  manifest(R"({"changed": [{"path": "sub/a.txt"}]})");

  const Result result = run();
  close(busy_fd);
  EXPECT_EQ(result.code, 0) << result.out;
  Expected after = {{"{game}/sub/a.txt", "old"},
                    {"{game}/sub/a.txt" + kSuffix, kAbsent},
                    {"{game}/sub/.brenvask-6-6.tmp", kLink},
                    {"{game}/sub/.brenvask-3-0.tmp", kFolder}};
  for (const std::string &path : left) after.push_back({path, kAbsent});
  for (const std::string &path : kept) after.push_back({path, "kept"});
  expect_files(after);
  EXPECT_TRUE(fs::exists(busy));
}

// A temporary name already taken by something that is no left-over copy (here a folder) is
// passed over for the next one; the restore goes on and the other entry is left alone.
TEST_F(BrenvaskTest, ACopyWhoseTemporaryNameIsTakenUsesAnother) {
  make({{{"{game}/sub/a.txt", "new"}, {"{game}/sub/a.txt" + kSuffix, "old"}}});
  manifest(R"({"changed": [{"path": "sub/a.txt"}]})");
  // The child makes sub/.brenvask-<tool's pid>-0.tmp as a folder before the tool starts, so the
  // first temporary name the tool tries is taken.
  const Result result = ToolRun(game(), root_ / "scratch", Input::Closed, {}, "sub").finish();
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_EQ(result.err, "");
  expect_files({{"{game}/sub/a.txt", "old"}, {"{game}/sub/a.txt" + kSuffix, kAbsent}});
  std::set<std::string> names;
  // The taken folder's name holds the tool's pid, which the test does not know, so any folder
  // whose name starts with ".brenvask-" is listed as "(taken)".
  for (const auto &entry : fs::directory_iterator(game() / "sub")) {
    const std::string name = entry.path().filename().string();
    names.insert(name.rfind(".brenvask-", 0) == 0 && entry.is_directory() ? "(taken)" : name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "(taken)"}));
}

// An installation at the root of the file system: every entry lies inside it.
TEST_F(BrenvaskTest, AnInstallationAtTheRootOfTheFileSystemIsWorkedIn) {
  make({{{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, "old"}, {"{game}/data/new.txt", "n"}}});
  manifest(R"({"changed": [{"path": "a.txt"}], "added": [{"path": "data/new.txt"}]})");
  // With at_root the installation folder becomes the root of the file system the tool sees.
  const Result result = ToolRun(game(), root_ / "scratch", Input::Closed, {}, {}, true).finish();
  // The folders bound in are empty again once the tool's namespace is gone; anything else
  // would be the real system's, which the test's clean-up must never reach.
  for (const std::string &path : root_mounts()) {
    const fs::path inside = game() / fs::path(path).relative_path();
    // If a bound folder still holds anything, a mount reached the test's own namespace, and
    // removing the root in TearDown would delete the real system's files; aborting stops the whole
    // binary before that.
    if (!fs::is_symlink(inside) && fs::is_directory(inside) && !fs::is_empty(inside)) std::abort();
  }
  // Checked only after the mount check, so even a skipped run is first proved harmless to clean
  // up.
  if (result.code == 77) GTEST_SKIP() << "no folder can be made the root here";
  EXPECT_EQ(result.out, kHeader + counts_line(1, 1, 0) +
                            "[恢复变更] a.txt\n"
                            "  已恢复备份: a.txt.backup_before_patch -> a.txt\n"
                            "[删除新增] data/new.txt\n"
                            "  已删除新增文件: /data/new.txt\n" +
                            summary(1, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 0);
  expect_files({{"{game}/a.txt", "old"}, {"{game}/a.txt" + kSuffix, kAbsent}, {"{game}/data/new.txt", kAbsent}});
}

struct MissingCase {
  const char *label;
  Layout before;
  std::string message;
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.label; }

class MissingInput : public BrenvaskTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInput, ExplainsAndExitsWithOne) {
  make(GetParam().before);
  const Result result = run(Input::Line);
  // No counts line and no summary: the run stops right after its explanation and waits at the
  // prompt.
  EXPECT_EQ(result.out, kHeader + expand(GetParam().message) + kPrompt);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 1);
}

// A lowercase "patch" folder does not count as the Patch folder, and a Patch that is a file is
// reported as a missing manifest.
INSTANTIATE_TEST_SUITE_P(
    Missing, MissingInput,
    ::testing::Values(
        MissingCase{"NoPatchFolder", {{{"{game}/patch/manifest.json", "{}"}}},
                    "错误: 当前目录下未找到 Patch 文件夹: {game}/Patch\n"
                    "请把 Patch 文件夹复制到旧版本根目录后，再运行 Brenvask / Brenvask.exe。\n"},
        MissingCase{"NoManifest", {{{"{game}/Patch/other.json", "{}"}}},
                    "错误: 未找到补丁清单文件 '{game}/Patch/manifest.json'\n"},
        MissingCase{"PatchIsAFile", {{{"{game}/Patch", "{}"}}},
                    "错误: 未找到补丁清单文件 '{game}/Patch/manifest.json'\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// An error stops the run where it happens: what was done stays done, the entry that failed
// and everything after it are left as they were.
struct ErrorCase {
  const char *label;
  std::string manifest;
  Layout before;
  // Empty when the error is found before any entry is acted on; otherwise the counts line and the
  // lines of the entries handled so far.
  std::string printed;  // between the header and the error line
  std::string message_part;
  Expected after;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.label; }

class UnexpectedError : public BrenvaskTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(UnexpectedError, StopsWithTheMessageAndExitsWithOne) {
  const ErrorCase &c = GetParam();
  make(c.before);
  manifest(c.manifest);
  const Result result = run(Input::AtEnd);

  // The output before the message: banner, what was printed, a blank line and the error prefix.
  const std::string start = kHeader + expand(c.printed) + "\n发生未预料错误: ";
  ASSERT_EQ(result.out.substr(0, start.size()), start) << result.out;
  ASSERT_GT(result.out.size(), start.size() + kPrompt.size());
  EXPECT_EQ(result.out.substr(result.out.size() - kPrompt.size()), kPrompt);
  const std::string message =
      result.out.substr(start.size(), result.out.size() - start.size() - kPrompt.size());
  // The message is a single line: its only newline is its last character.
  EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
  EXPECT_NE(message.find(expand(c.message_part)), std::string::npos) << message;
  // The same message also goes to standard error.
  EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  // The output stays valid UTF-8 even when the manifest held invalid bytes, as in InvalidUtf8.
  EXPECT_TRUE(is_utf8(result.out)) << result.out;
  EXPECT_EQ(result.code, 1);
  expect_files(c.after);
}

// A restorable a.txt and an existing x, so any action taken before the error would show in the
// files.
const Layout kAFile = {{{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, "old"}, {"{game}/x", "x"}}};
const Expected kAUntouched = {{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, "old"}, {"{game}/x", "x"}};

INSTANTIATE_TEST_SUITE_P(
    Errors, UnexpectedError,
    ::testing::Values(
        ErrorCase{"NotJson", R"({"changed": [{"path": "a.txt"}])", kAFile, "", "parse error", kAUntouched},
        ErrorCase{"EmptyFile", "", kAFile, "", "parse error", kAUntouched},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{\"changed\": [{\"path\": \"a.txt\"}]}", kAFile, "",
                  "byte-order mark", kAUntouched},
        ErrorCase{"InvalidUtf8", "{\"added\": [{\"path\": \"x\xFF\"}]}", kAFile, "", "UTF-8", kAUntouched},
        ErrorCase{"NotAnObject", R"([{"path": "a.txt"}])", kAFile, "", "not a JSON object", kAUntouched},
        ErrorCase{"MemberNotAnArray", R"({"changed": {"path": "a.txt"}})", kAFile, "", "\"changed\"",
                  kAUntouched},
        ErrorCase{"MemberNull", R"({"changed": [{"path": "a.txt"}], "added": null})", kAFile, "",
                  "\"added\"", kAUntouched},
        ErrorCase{"EntryNotAnObject", R"({"changed": [{"path": "a.txt"}], "deleted": ["x"]})", kAFile, "",
                  "\"deleted\"", kAUntouched},
        ErrorCase{"EntryWithoutPath", R"({"added": [{"file": "x"}], "changed": [{"path": "a.txt"}]})", kAFile,
                  "", "\"path\"", kAUntouched},
        ErrorCase{"PathNotAString", R"({"changed": [{"path": "a.txt"}], "added": [{"path": ["x"]}]})", kAFile,
                  "", "\"path\"", kAUntouched},
        ErrorCase{"FolderInTheWayOfARestore",
                  R"({"changed": [{"path": "a.txt"}, {"path": "dir"}], "added": [{"path": "x"}]})",
                  {{{"{game}/a.txt", "new"}, {"{game}/a.txt" + kSuffix, "old"}, {"{game}/x", "x"},
                    {"{game}/dir/f", "f"}, {"{game}/dir" + kSuffix, "backup"}}},
                  counts_line(2, 1, 0) +
                      "[恢复变更] a.txt\n  已恢复备份: a.txt.backup_before_patch -> a.txt\n[恢复变更] dir\n",
                  "{game}/dir", {{"{game}/a.txt", "old"}, {"{game}/a.txt" + kSuffix, kAbsent}, {"{game}/dir/f", "f"},
                   {"{game}/dir" + kSuffix, "backup"}, {"{game}/x", "x"}}},
        ErrorCase{"BackupIsAFolder", R"({"deleted": [{"path": "b"}]})",
                  {{{"{game}/b.backup_before_patch/f", "f"}}},
                  counts_line(0, 0, 1) + "[恢复删除] b\n",
                  "cannot copy backup '{game}/b.backup_before_patch': the backup is a folder",
                  {{"{game}/b", kAbsent}, {"{game}/b" + kSuffix + "/f", "f"}}},
        ErrorCase{"BackupIsADanglingLink", R"({"changed": [{"path": "c"}]})",
                  {{{"{game}/c", "c"}}, {{"{game}/c.backup_before_patch", "nowhere"}}},
                  counts_line(1, 0, 0) + "[恢复变更] c\n",
                  "cannot open backup '{game}/c.backup_before_patch': the backup is a symbolic link",
                  {{"{game}/c", "c"}, {"{game}/c" + kSuffix, kLink}}},
        ErrorCase{"BackupIsALinkToAFile", R"({"changed": [{"path": "c"}]})",
                  {{{"{game}/c", "c"}, {"{game}/old", "old"}}, {{"{game}/c.backup_before_patch", "{game}/old"}}},
                  counts_line(1, 0, 0) + "[恢复变更] c\n",
                  "cannot open backup '{game}/c.backup_before_patch': the backup is a symbolic link",
                  {{"{game}/c", "c"}, {"{game}/c" + kSuffix, kLink}, {"{game}/old", "old"}}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(BrenvaskLibrary, ExportsOnlyRunCode) {
  // nm with -D and --defined-only lists the dynamic symbols the library defines, one per line as
  // address, kind and name.
  const std::string command = std::string(NM_PATH) + " -D --defined-only " + BRENVASK_LIB_PATH;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // Only the third field, the symbol's name, is kept.
    fields >> address >> kind >> name;
    names.push_back(name);
  }
  // pclose returning 0 means nm itself ran and succeeded, so an empty list cannot come from a
  // failed command.
  ASSERT_EQ(pclose(pipe), 0);
  // run_code must be the library's one exported symbol.
  EXPECT_EQ(names, std::vector<std::string>{"run_code"});
}

}  // namespace
