/*
 * Finds the user's data and documents folders: an absolute environment variable wins, else a fixed
 * subfolder of the home folder, which comes from HOME or else the password entry of the real user
 * ID.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// An absolute path from the environment, without trailing '/'; 0 when unset or relative.
int absolute_from_environment(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so the caller falls back to the home folder.
  if (!value || value[0] != '/') return 0;
  out = value;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return 1;
}

int home_folder(std::string& out) {
  if (absolute_from_environment("HOME", out)) return 1;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !result->pw_dir || result->pw_dir[0] != '/')
    return 0;
  out = result->pw_dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return 1;
}

int under_home(const char* relative, std::string& out) {
  std::string home;
  if (!home_folder(home)) return 0;
  // A home of "/" yields "/Documents", not "//Documents".
  out = (home == "/" ? "" : home) + "/" + relative;
  return 1;
}

}  // namespace

int folders_data_home(std::string& out) {
  if (absolute_from_environment("XDG_DATA_HOME", out)) return 1;
  return under_home(".local/share", out);
}

int folders_documents(std::string& out) {
  if (absolute_from_environment("XDG_DOCUMENTS_DIR", out)) return 1;
  return under_home("Documents", out);
}
