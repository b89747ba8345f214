#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

struct FileStream {
  FILE* file = nullptr;
  int writing = 0;
  int failed = 0;
  std::string temp_path;
  std::string final_path;
};

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool equal_fold(const std::string& a, const char* b) {
  size_t n = a.size();
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Splits a game path at '\' and '/' (never at the second byte of a double-byte character)
// into UTF-8 components; "." and empty components are dropped and ".." takes the previous
// component away.
bool split(const char* game_path, bool& absolute, std::vector<std::string>& parts) {
  parts.clear();
  absolute = false;
  if (!game_path || !*game_path) return false;
  absolute = game_path[0] == '/' || game_path[0] == '\\';
  std::string current;
  auto flush = [&]() -> bool {
    if (current.empty() || current == ".") {
      current.clear();
      return true;
    }
    if (current == "..") {
      current.clear();
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back("..");
      return true;
    }
    std::string utf8;
    if (!cp_to_utf8(current.data(), current.size(), utf8) || utf8.empty()) return false;
    parts.push_back(utf8);
    current.clear();
    return true;
  };
  for (const char* p = game_path; *p;) {
    size_t n = cp_char_len(p);
    if (n == 1 && (*p == '/' || *p == '\\')) {
      if (!flush()) return false;
    } else {
      current.append(p, n);
    }
    p += n;
  }
  return flush();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of folder `dir` called `name`: the exact name when it exists, else the first name
// in byte order that differs only in ASCII case.
bool match_in(const std::string& dir, const std::string& name, std::string& found) {
  if (exists(join(dir, name))) {
    found = name;
    return true;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    if (!equal_fold(name, e->d_name)) continue;
    if (!any || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
    any = true;
  }
  ::closedir(d);
  return any;
}

int resolve(const char* game_path, std::string& native, bool for_create) {
  bool absolute = false;
  std::vector<std::string> parts;
  if (!split(game_path, absolute, parts)) return 0;
  std::string current = absolute ? "/" : "";
  if (parts.empty()) {
    native = std::string(absolute ? "/" : ".");
    return 1;
  }
  std::string whole = current;
  for (const std::string& part : parts) whole = join(whole, part);
  if (exists(whole)) {
    native = whole;
    return 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string found;
    if (!match_in(current, parts[i], found)) {
      if (!for_create) return 0;
      for (size_t j = i; j < parts.size(); ++j) current = join(current, parts[j]);
      native = current;
      return 1;
    }
    current = join(current, found);
  }
  native = current;
  return 1;
}

bool is_regular(FILE* file) {
  struct stat st;
  return ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool has_wildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

size_t utf8_length(const char* p) {
  unsigned char c = static_cast<unsigned char>(*p);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  for (size_t i = 1; i < n; ++i) {
    if (!p[i]) return i;
  }
  return n;
}

// '*' matches any run of characters, '?' any one character; letters match regardless of
// ASCII case.
bool glob(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = ++pattern;
      resume = name;
    } else if (*pattern == '?') {
      ++pattern;
      name += utf8_length(name);
    } else if (*pattern && fold(*pattern) == fold(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star;
      resume += utf8_length(resume);
      name = resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// The last write, rename or folder creation of this thread that failed.
struct Failure {
  std::string path;
  int error = 0;
};
thread_local Failure t_failure;

void note_failure(const std::string& path, int error) {
  t_failure.path = path;
  t_failure.error = error ? error : EIO;
}

// The temporaries of files_open_write: ".ostrevan-" and the six letters or digits mkstemp
// puts in. Each is locked (flock) while it is written; one that a killed process left is not.
constexpr char TEMP_PREFIX[] = ".ostrevan-";
constexpr size_t TEMP_PREFIX_LENGTH = sizeof TEMP_PREFIX - 1;

bool is_temporary_name(const char* name) {
  if (std::strncmp(name, TEMP_PREFIX, TEMP_PREFIX_LENGTH) != 0 ||
      std::strlen(name) != TEMP_PREFIX_LENGTH + 6)
    return false;
  for (const char* p = name + TEMP_PREFIX_LENGTH; *p; ++p) {
    const bool alnum = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Locks the file open as `fd` that was made as `path`; false when the lock is held elsewhere
// or the name no longer leads to that file (a sweep removed it before the lock came).
bool hold_temporary(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat mine, named;
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Removes the temporaries that a killed process left in the folder: regular files of this
// user with the temporary name that nothing holds locked. Nothing else is touched.
void remove_leftovers_native(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (is_temporary_name(e->d_name)) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = join(folder, name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        hold_temporary(fd, path))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

std::atomic<void (*)(const char*)> g_files_before_rename{nullptr};

void files_failure_clear() { t_failure = Failure{}; }

int files_failure(std::string& path, std::string& reason) {
  if (!t_failure.error) return 0;
  if (!utf8_to_cp(t_failure.path.data(), t_failure.path.size(), path)) path = t_failure.path;
  reason = std::strerror(t_failure.error);
  return 1;
}

int files_remove_leftovers(const char* game_path) {
  std::string native;
  if (!files_resolve(game_path, native)) return 0;
  remove_leftovers_native(native);
  return 1;
}

int files_resolve(const char* game_path, std::string& native) {
  return resolve(game_path, native, false);
}

int files_resolve_for_create(const char* game_path, std::string& native) {
  return resolve(game_path, native, true);
}

FileStream* files_open_native(const char* native_path) {
  if (!native_path || !*native_path) return nullptr;
  FILE* file = std::fopen(native_path, "rb");
  if (!file) return nullptr;
  if (!is_regular(file)) {
    std::fclose(file);
    return nullptr;
  }
  FileStream* stream = new FileStream;
  stream->file = file;
  return stream;
}

FileStream* files_open_read(const char* game_path) {
  std::string native;
  if (!files_resolve(game_path, native)) return nullptr;
  return files_open_native(native.c_str());
}

FileStream* files_open_write(const char* game_path) {
  std::string native;
  if (!files_resolve_for_create(game_path, native)) {
    note_failure(game_path ? game_path : "", EINVAL);
    return nullptr;
  }
  struct stat st;
  mode_t mode = 0644;
  if (::stat(native.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      note_failure(native, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return nullptr;
    }
    mode = st.st_mode & 07777;
  }
  // What earlier processes left half written in this folder goes first.
  const std::string folder = parent_of(native);
  remove_leftovers_native(folder);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = join(folder, std::string(TEMP_PREFIX) + "XXXXXX");
    fd = ::mkstemp(temp.data());
    if (fd < 0) {
      note_failure(native, errno);
      return nullptr;
    }
    if (!hold_temporary(fd, temp)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    note_failure(native, EBUSY);
    return nullptr;
  }
  ::fchmod(fd, mode);
  FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    note_failure(native, errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  FileStream* stream = new FileStream;
  stream->file = file;
  stream->writing = 1;
  stream->temp_path = temp;
  stream->final_path = native;
  return stream;
}

size_t files_read(FileStream* stream, void* buffer, size_t bytes) {
  if (!stream || !buffer || !bytes) return 0;
  return std::fread(buffer, 1, bytes, stream->file);
}

size_t files_write(FileStream* stream, const void* buffer, size_t bytes) {
  if (!stream || !buffer || !bytes) return 0;
  size_t written = std::fwrite(buffer, 1, bytes, stream->file);
  if (written != bytes) {
    if (!stream->failed) note_failure(stream->final_path, errno);
    stream->failed = 1;
  }
  return written;
}

int files_seek(FileStream* stream, int64_t offset, int origin) {
  if (!stream) return -1;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return -1;
  return ::fseeko(stream->file, off_t(offset), whence) == 0 ? 0 : -1;
}

int64_t files_tell(FileStream* stream) {
  if (!stream) return -1;
  return int64_t(::ftello(stream->file));
}

int64_t files_size(FileStream* stream) {
  if (!stream) return -1;
  if (stream->writing && std::fflush(stream->file) != 0) return -1;
  struct stat st;
  if (::fstat(::fileno(stream->file), &st) != 0) return -1;
  return int64_t(st.st_size);
}

int files_close(FileStream* stream) {
  if (!stream) return -1;
  int result = 0;
  if (!stream->writing) {
    result = std::fclose(stream->file) == 0 ? 0 : -1;
  } else {
    // A write error met by a seek or a size query (which push the buffered bytes out and
    // drop them when that fails) shows only in the stream's error flag.
    errno = 0;
    bool ok = !stream->failed && std::fflush(stream->file) == 0 && !std::ferror(stream->file) &&
              ::fsync(::fileno(stream->file)) == 0;
    // The temporary is renamed (or removed) while it is still open and locked: a leftover
    // sweep of another thread or process that gets the lock after the close finds the name
    // gone, so it never removes a temporary this write still owns.
    if (ok) {
      if (void (*hook)(const char*) = g_files_before_rename.load()) hook(stream->temp_path.c_str());
      ok = std::rename(stream->temp_path.c_str(), stream->final_path.c_str()) == 0;
    }
    if (!ok && !stream->failed) note_failure(stream->final_path, errno);
    if (!ok) ::unlink(stream->temp_path.c_str());
    // The bytes were synced before the rename: a close that fails now loses nothing.
    std::fclose(stream->file);
    if (ok) {
      sync_folder(parent_of(stream->final_path));
    } else {
      result = -1;
    }
  }
  delete stream;
  return result;
}

int files_remove(const char* game_path) {
  std::string native;
  if (!files_resolve(game_path, native)) return 0;
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    note_failure(native, EISDIR);
    return 0;
  }
  if (::unlink(native.c_str()) != 0) {
    note_failure(native, errno);
    return 0;
  }
  return 1;
}

int files_rename_replace(const char* from_game_path, const char* to_game_path) {
  std::string from, to;
  if (!files_resolve(from_game_path, from) || !files_resolve_for_create(to_game_path, to)) return 0;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    note_failure(to, errno);
    return 0;
  }
  sync_folder(parent_of(to));
  return 1;
}

int files_find(const char* game_path) {
  bool absolute = false;
  std::vector<std::string> parts;
  if (!split(game_path, absolute, parts) || parts.empty()) return 0;
  std::string last = parts.back();
  if (!has_wildcard(last)) {
    std::string native;
    return files_resolve(game_path, native);
  }
  parts.pop_back();
  std::string folder = absolute ? "/" : "";
  for (const std::string& part : parts) {
    std::string found;
    if (!match_in(folder, part, found)) return 0;
    folder = join(folder, found);
  }
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return 0;
  int result = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (glob(last.c_str(), e->d_name)) {
      result = 1;
      break;
    }
  }
  ::closedir(d);
  return result;
}

int files_is_folder(const char* game_path) {
  std::string native;
  if (!files_resolve(game_path, native)) return 0;
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int files_make_folders(const char* game_path) {
  std::string native;
  if (!files_resolve_for_create(game_path, native)) return 0;
  for (size_t slash = native.find('/', 1); slash != std::string::npos;
       slash = native.find('/', slash + 1)) {
    ::mkdir(native.substr(0, slash).c_str(), 0755);
  }
  const int error = ::mkdir(native.c_str(), 0755) == 0 ? 0 : errno;
  struct stat st;
  if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  // A file in the folder's place, or in the place of one above it.
  note_failure(native, error == EEXIST || error == ENOENT ? ENOTDIR : error);
  return 0;
}

int files_list(const char* game_path, std::vector<FilesEntry>& out) {
  out.clear();
  std::string native;
  if (!files_resolve(game_path, native)) return 0;
  DIR* d = ::opendir(native.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  ::closedir(d);
  // Windows lists a folder in the order of the upper-cased names; the same names in another
  // case follow in byte order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = uint8_t(upper(a[i])), y = uint8_t(upper(b[i]));
      if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  for (const std::string& name : names) {
    FilesEntry entry;
    entry.native_path = join(native, name);
    if (!utf8_to_cp(name.data(), name.size(), entry.name)) return 0;
    struct stat st;
    entry.is_folder = ::stat(entry.native_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(std::move(entry));
  }
  return 1;
}

int files_is_regular(const char* native_path, int* executable) {
  struct stat st;
  if (!native_path || ::stat(native_path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (executable) *executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 1 : 0;
  return 1;
}

int files_full_path(const char* native_path, std::string& out) {
  if (!native_path || !*native_path) return 0;
  char* full = ::realpath(native_path, nullptr);
  if (!full) return 0;
  out = full;
  std::free(full);
  return 1;
}
