// Brenvask undoes a file patch of a game installation. Run from the installation's root
// folder, it reads Patch/manifest.json, restores every changed and deleted file from the
// backup the patch applier left beside it (name + ".backup_before_patch"), deletes that
// backup, deletes every file the patch added, reports each step on standard output and waits
// for Enter before it ends.

#include "brenvask.h"
#include "utf8.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace {

using json = nlohmann::json;

constexpr const char *MANIFEST_NAME = "manifest.json";
constexpr const char *BACKUP_SUFFIX = ".backup_before_patch";

// The program name shown in the error trace.
std::string g_program = "brenvask";

// An error that stops the run; its message is shown after the "unexpected error" line.
class RunError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what, const std::string &path, const std::string &reason) {
  throw RunError(what + " '" + path + "': " + reason);
}

[[noreturn]] void fail_errno(const std::string &what, const std::string &path, int err) {
  fail(what, path, std::strerror(err));
}

// ---------------------------------------------------------------------------------------
// Text

// Wide strings are UTF-32 code points; U+DC80..U+DCFF carry raw bytes that were not UTF-8.
std::string utf8_from_wide(const wchar_t *text) {
  std::string out;
  for (; *text; ++text) {
    auto c = static_cast<unsigned long>(*text);
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c - 0xDC00);
      continue;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    utf8_append(out, static_cast<char32_t>(c));
  }
  return out;
}

// Decodes UTF-8; a byte that does not start a valid sequence becomes 0x110000 + byte, so
// that it only ever equals itself.
std::u32string decode_utf8(const std::string &text) {
  std::u32string out;
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_decode_one(s + i, text.size() - i);
    out += step.ok ? step.code : static_cast<char32_t>(0x110000 + step.code);
    i += step.length;
  }
  return out;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that what
// is printed is always UTF-8 (file names on disk and parser messages may hold any bytes).
std::string valid_utf8(const std::string &text) {
  std::string out;
  for (const char32_t c : decode_utf8(text)) utf8_append(out, c >= 0x110000 ? 0xFFFD : c);
  return out;
}

size_t count_chars(const std::string &text) {
  size_t count = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Upper-cases every letter, as Windows compares file names. Uses the full Unicode tables of
// the C.UTF-8 locale where it is installed, ASCII otherwise.
std::u32string fold_case(const std::string &name) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string chars = decode_utf8(name);
  for (char32_t &c : chars) {
    if (c >= 0x110000) continue;
    if (unicode != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode));
    } else if (c >= U'a' && c <= U'z') {
      c -= 0x20;
    }
  }
  return chars;
}

// ---------------------------------------------------------------------------------------
// Console

void out(const std::string &text) {
  const std::string printed = valid_utf8(text);
  std::fwrite(printed.data(), 1, printed.size(), stdout);
}

void out_line(const std::string &line) {
  out(line);
  out("\n");
}

void print_header(const std::string &title) {
  const std::string rule(60, '=');
  const size_t width = 54;
  const size_t chars = count_chars(title);
  const size_t surplus = chars < width ? width - chars : 0;
  const size_t left = surplus / 2;
  out_line(rule);
  out_line("== " + std::string(left, ' ') + title + std::string(surplus - left, ' ') + " ==");
  out_line(rule);
  out_line("");
}

[[noreturn]] void pause_and_exit(int exit_code = 0) {
  out_line("\n按 Enter 键退出...");
  std::fflush(stdout);
  // One line, or whatever is there before the end of input (or a closed descriptor).
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF || c == '\n') break;
  }
  std::exit(exit_code);
}

// ---------------------------------------------------------------------------------------
// Files

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a late write-back may give.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR *dir) : dir_(dir) {}
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;
  ~Dir() {
    if (dir_) closedir(dir_);
  }
  DIR *get() const { return dir_; }

 private:
  DIR *dir_;
};

// Whether an entry exists at path, looking at the entry itself: a dangling link exists.
bool exists(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
  fail_errno("cannot examine", path, errno);
}

std::string join(const std::string &folder, const std::string &name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Finds the entry called name in folder: its exact spelling when that exists, otherwise the
// first entry (in byte order) equal to it regardless of case.
std::optional<std::string> find_entry(const std::string &folder, const std::string &name) {
  if (exists(join(folder, name))) return name;
  Dir dir(opendir(folder.c_str()));
  if (!dir.get()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::nullopt;
    fail_errno("cannot list folder", folder, errno);
  }
  const std::u32string key = fold_case(name);
  std::optional<std::string> best;
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) fail_errno("cannot list folder", folder, errno);
      break;
    }
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if ((!best || candidate < *best) && fold_case(candidate) == key) best = candidate;
  }
  return best;
}

std::string current_dir() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return buffer.data();
    if (errno != ERANGE) fail_errno("cannot read the current folder", ".", errno);
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> real_path(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

bool is_within(const std::string &path, const std::string &folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// A manifest path resolved below the base folder.
struct Target {
  // False when the path is absolute, leaves the base folder or names the base folder itself:
  // it then names no file.
  bool inside = false;
  // The full path shown in messages.
  std::string shown;
  // The real path of the folder holding the file, when that folder exists inside the base.
  std::optional<std::string> folder;
  // The file name: its spelling on disk when an entry of that name exists, else as written.
  std::string name;
  bool found = false;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Absolute in POSIX or Windows form: a leading separator (also UNC "\\server"), or a drive.
bool is_absolute(const std::string &path) {
  if (!path.empty() && is_separator(path[0])) return true;
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = static_cast<char>(path[0] | 0x20);
  return letter >= 'a' && letter <= 'z';
}

std::vector<std::string> split_path(const std::string &path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (is_separator(c)) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

std::string with_slashes(std::string path) {
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

Target resolve_target(const std::string &base, const std::string &base_real, const std::string &relative) {
  Target target;
  std::vector<std::string> parts;
  bool escapes = false;
  for (const std::string &part : split_path(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) escapes = true;
      else parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (is_absolute(relative) || escapes || parts.empty() || relative.find('\0') != std::string::npos) {
    target.shown = is_absolute(relative) ? relative : join(base, with_slashes(relative));
    for (const std::string &part : split_path(relative)) {
      if (!part.empty() && part != ".") target.name = part;
    }
    return target;
  }

  // Walk the folders, taking each one's spelling on disk.
  std::string folder = base;
  std::string shown = base;
  bool folder_exists = true;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (folder_exists) {
      const std::optional<std::string> entry = find_entry(folder, parts[i]);
      struct stat st;
      if (entry && stat(join(folder, *entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folder = join(folder, *entry);
        shown = join(shown, *entry);
        continue;
      }
      folder_exists = false;
    }
    shown = join(shown, parts[i]);
  }
  target.name = parts.back();
  if (folder_exists) {
    // A folder reached through a link that leads out of the base names no file.
    const std::optional<std::string> real = real_path(folder);
    if (!real || !is_within(*real, base_real)) {
      target.shown = join(shown, target.name);
      return target;
    }
    target.folder = real;
    if (const std::optional<std::string> entry = find_entry(*real, target.name)) {
      target.name = *entry;
      target.found = true;
    }
  }
  target.inside = true;
  target.shown = join(shown, target.name);
  return target;
}

// Creates the folder that holds file_path, with every missing folder above it.
void ensure_parent_dir(const std::string &file_path) {
  const size_t slash = file_path.rfind('/');
  if (slash == std::string::npos) return;
  // Every prefix that ends before a '/' is a folder (a backslash in file_path is part of a name).
  for (size_t end = file_path.find('/', 1); end != std::string::npos && end <= slash;
       end = file_path.find('/', end + 1)) {
    if (file_path[end - 1] == '/') continue;
    const std::string path = file_path.substr(0, end);
    if (mkdir(path.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail_errno("cannot create folder", path, err);
  }
}

void write_all(int fd, const char *data, size_t size, const std::string &path) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Temporary copies are named ".brenvask-<pid>-<n>.tmp" and locked (flock) while they are
// written. One left by a run that was killed is no longer locked.
bool is_temporary_name(const std::string &name) {
  const std::string prefix = ".brenvask-", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i != dash && (middle[i] < '0' || middle[i] > '9')) return false;
  }
  return true;
}

// Locks a temporary just created as `name` in the folder; false when the name no longer
// leads to it (a sweep removed it before the lock).
bool hold_temporary(int dir_fd, const std::string &name, int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat mine, named;
  return fstat(fd, &mine) == 0 && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Removes the temporary copies that earlier runs left in the folder when they were killed:
// regular files of this user with the temporary name that no running copy holds locked.
// Anything else is left alone; a folder that cannot be read is not swept.
void remove_leftovers(const std::string &folder) {
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  Dir list(opendir(folder.c_str()));
  if (!list.get()) return;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(list.get())) {
    if (is_temporary_name(entry->d_name)) names.push_back(entry->d_name);
  }
  for (const std::string &name : names) {
    Fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // Unlocked, and still the file of that name: then it is a left-over one.
    if (hold_temporary(dir.get(), name, file.get())) unlinkat(dir.get(), name.c_str(), 0);
  }
}

// Replaces target_name in folder by a copy of backup_name (data, permission bits and times),
// then deletes the backup. The copy is written to a temporary file beside the target and
// renamed over it, so a failure leaves both the target and the backup as they were; a link
// at the target is replaced, never written through.
void copy_backup_over(const std::string &folder, const std::string &backup_name, const std::string &target_name) {
  const std::string backup_path = join(folder, backup_name);
  const std::string target_path = join(folder, target_name);
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("cannot open folder", folder, errno);

  Fd in(openat(dir.get(), backup_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    const int err = errno;
    struct stat link;
    if (err == ELOOP && fstatat(dir.get(), backup_name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      fail("cannot open backup", backup_path, "the backup is a symbolic link");
    }
    fail_errno("cannot open backup", backup_path, err);
  }
  struct stat st;
  if (fstat(in.get(), &st) != 0) fail_errno("cannot examine", backup_path, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot copy backup", backup_path, "the backup is a folder");
  if (!S_ISREG(st.st_mode)) fail("cannot copy backup", backup_path, "the backup is not a regular file");

  std::string temp_name;
  int temp_fd = -1;
  for (unsigned attempt = 0; temp_fd < 0; ++attempt) {
    temp_name = ".brenvask-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
    temp_fd = openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp_fd < 0 && (errno != EEXIST || attempt >= 1000)) fail_errno("cannot create a file in", folder, errno);
    // The lock marks the file as being written until it is closed (or the process ends);
    // a file a sweep took and removed before the lock came is given up for another name.
    if (temp_fd >= 0 && !hold_temporary(dir.get(), temp_name, temp_fd)) {
      ::close(temp_fd);
      temp_fd = -1;
    }
  }
  Fd temp(temp_fd);
  const std::string temp_path = join(folder, temp_name);
  try {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("cannot read", backup_path, errno);
      }
      if (n == 0) break;
      write_all(temp.get(), buffer.data(), static_cast<size_t>(n), temp_path);
    }
    if (fchmod(temp.get(), st.st_mode & 07777) != 0) fail_errno("cannot set permissions of", temp_path, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(temp.get(), times) != 0) fail_errno("cannot set times of", temp_path, errno);
    if (fsync(temp.get()) != 0) fail_errno("cannot write", temp_path, errno);
    if (temp.close() != 0) fail_errno("cannot write", temp_path, errno);
    if (renameat(dir.get(), temp_name.c_str(), dir.get(), target_name.c_str()) != 0) {
      fail_errno("cannot replace", target_path, errno);
    }
  } catch (...) {
    unlinkat(dir.get(), temp_name.c_str(), 0);
    throw;
  }
  if (unlinkat(dir.get(), backup_name.c_str(), 0) != 0) fail_errno("cannot delete backup", backup_path, errno);
}

// Each folder the run works in is swept once, before its first entry.
void sweep_folder(const Target &target) {
  static std::set<std::string> swept;
  if (target.inside && target.folder && swept.insert(*target.folder).second) remove_leftovers(*target.folder);
}

bool restore_backup_file(const Target &target) {
  sweep_folder(target);
  const std::string wanted = target.name + BACKUP_SUFFIX;
  std::optional<std::string> backup;
  if (target.inside && target.folder) backup = find_entry(*target.folder, wanted);
  if (!backup) {
    out_line("  跳过：未找到备份文件 " + wanted);
    return false;
  }
  ensure_parent_dir(target.shown);
  copy_backup_over(*target.folder, *backup, target.name);
  out_line("  已恢复备份: " + *backup + " -> " + target.name);
  return true;
}

bool remove_added_file(const Target &target) {
  sweep_folder(target);
  struct stat st;
  const bool present = target.inside && target.folder && target.found &&
                       lstat(join(*target.folder, target.name).c_str(), &st) == 0;
  if (!present) {
    out_line("  跳过：新增文件不存在 " + target.shown);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    out_line("  跳过：目标是目录，未删除 " + target.shown);
    return false;
  }
  const std::string path = join(*target.folder, target.name);
  if (unlink(path.c_str()) != 0) fail_errno("cannot delete", path, errno);
  out_line("  已删除新增文件: " + target.shown);
  return true;
}

// ---------------------------------------------------------------------------------------
// Manifest

json load_manifest(const std::string &patch_dir) {
  const std::string manifest_path = join(patch_dir, MANIFEST_NAME);
  if (!exists(manifest_path)) {
    out_line("错误: 未找到补丁清单文件 '" + manifest_path + "'");
    pause_and_exit(1);
  }
  Fd fd(open(manifest_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail_errno("cannot open", manifest_path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) fail_errno("cannot examine", manifest_path, errno);
  if (!S_ISREG(st.st_mode)) fail_errno("cannot read", manifest_path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string text;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read", manifest_path, errno);
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  // The parser would skip a byte-order mark; the manifest must not have one.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw RunError("'" + manifest_path + "' begins with a UTF-8 byte-order mark");
  }
  return json::parse(text);
}

// The entries of one member, checked before anything is changed: the member is an array (an
// absent one is empty) and every entry is an object with a string "path".
std::vector<std::string> entry_paths(const json &manifest, const char *member) {
  std::vector<std::string> paths;
  const auto it = manifest.find(member);
  if (it == manifest.end()) return paths;
  const std::string name = std::string("\"") + member + "\"";
  if (!it->is_array()) throw RunError("manifest member " + name + " is not an array");
  size_t index = 0;
  for (const json &entry : *it) {
    ++index;
    const std::string where = "entry " + std::to_string(index) + " of " + name;
    if (!entry.is_object()) throw RunError(where + " is not an object");
    const auto path = entry.find("path");
    if (path == entry.end()) throw RunError(where + " has no \"path\"");
    if (!path->is_string()) throw RunError(where + ": \"path\" is not a string");
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

// ---------------------------------------------------------------------------------------
// The run

[[noreturn]] void report_error(const std::string &message, const std::string &context) {
  out_line("\n发生未预料错误: " + message);
  std::fflush(stdout);
  const std::string trace = g_program + ": stopped by an unexpected error\n  while " + context + "\n  " + message + "\n";
  const std::string printed = valid_utf8(trace);
  std::fwrite(printed.data(), 1, printed.size(), stderr);
  std::fflush(stderr);
  pause_and_exit(1);
}

[[noreturn]] void brenvask_main() {
  print_header("整包补丁回滚脚本");
  std::string context = "looking for the patch folder";
  std::optional<std::string> failure;
  try {
    const std::string base_dir = current_dir();
    const std::string base_real = real_path(base_dir).value_or(base_dir);
    const std::string patch_dir = join(base_dir, "Patch");
    if (!exists(patch_dir)) {
      out_line("错误: 当前目录下未找到 Patch 文件夹: " + patch_dir);
      out_line("请把 Patch 文件夹复制到旧版本根目录后，再运行 Brenvask / Brenvask.exe。");
      pause_and_exit(1);
    }

    context = "reading the manifest";
    std::vector<std::string> changed, added, deleted;
    {
      const json manifest = load_manifest(patch_dir);
      if (!manifest.is_object()) throw RunError("the manifest is not a JSON object");
      changed = entry_paths(manifest, "changed");
      added = entry_paths(manifest, "added");
      deleted = entry_paths(manifest, "deleted");
    }
    out_line("检测到可回滚内容: 变更 " + std::to_string(changed.size()) + "，新增 " + std::to_string(added.size()) +
             "，删除 " + std::to_string(deleted.size()));

    unsigned long restored_count = 0;
    unsigned long removed_count = 0;
    for (const std::string &relative_path : changed) {
      context = "restoring the changed file '" + relative_path + "'";
      out_line("[恢复变更] " + relative_path);
      if (restore_backup_file(resolve_target(base_dir, base_real, relative_path))) ++restored_count;
    }
    for (const std::string &relative_path : deleted) {
      context = "restoring the deleted file '" + relative_path + "'";
      out_line("[恢复删除] " + relative_path);
      if (restore_backup_file(resolve_target(base_dir, base_real, relative_path))) ++restored_count;
    }
    for (const std::string &relative_path : added) {
      context = "deleting the added file '" + relative_path + "'";
      out_line("[删除新增] " + relative_path);
      if (remove_added_file(resolve_target(base_dir, base_real, relative_path))) ++removed_count;
    }

    out_line("");
    out_line("补丁回滚完成！");
    out_line("- 恢复备份文件: " + std::to_string(restored_count));
    out_line("- 删除新增文件: " + std::to_string(removed_count));
    out_line("说明：已恢复的 *.backup_before_patch 备份文件会被自动删除。");
  } catch (const std::exception &error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) report_error(*failure, context);
  pause_and_exit(0);
}

}  // namespace

extern "C" void run_code(int argc, wchar_t **argv, const wchar_t *exe_path) {
  if (exe_path) {
    g_program = utf8_from_wide(exe_path);
  } else if (argc > 0 && argv && argv[0]) {
    g_program = utf8_from_wide(argv[0]);
  }
  brenvask_main();
}
