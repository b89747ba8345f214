/*
 * Makes one temporary folder per process, under /dev/shm when present and the system temporary
 * folder otherwise, removes it with its contents at exit, and writes files into it, aborting on
 * any failure.
 */
#include "fuzz_folder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

std::string g_folder;

void remove_folder() {
  std::error_code error;
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, error);
}

}  // namespace

const std::string& fuzz_folder() {
  if (!g_folder.empty()) return g_folder;
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error))
    base = std::filesystem::temp_directory_path(error);
  std::string pattern = (base / "ostrevan-fuzz-XXXXXX").string();
  // mkdtemp rewrites the trailing X's in place, so pattern then holds the created folder's path.
  if (!mkdtemp(pattern.data())) std::abort();
  g_folder = pattern;
  std::atexit(remove_folder);
  return g_folder;
}

std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
  std::string path = fuzz_folder() + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
  return path;
}
