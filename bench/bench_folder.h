// A folder of the running program's own under the temporary folder (its name carries the
// process id, so that runs side by side never share one), emptied now and removed when the
// program ends.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

inline std::string bench_folder(const std::string& name) {
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
  };
  static Folder folder{std::filesystem::temp_directory_path() /
                       (name + "_" + std::to_string(getpid()))};
  std::error_code error;
  std::filesystem::remove_all(folder.path, error);
  std::filesystem::create_directories(folder.path, error);
  return folder.path.string();
}
