// GameFolder for the fuzz targets, which build without GoogleTest: the same class as the
// tests' one, made below the fuzz target's private folder; a failure aborts.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/file.h"
#include "fuzz_folder.h"
#include "game_folder.h"

namespace fs = std::filesystem;

// Saves the working folder, makes a fresh game folder below the fuzz folder and changes into it,
// so relative paths the code under test opens land there.
GameFolder::GameFolder() {
  previous_ = fs::current_path().string();
  std::string pattern = fuzz_folder() + "/game-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
  fs::current_path(path_);
}

// The error_code overloads keep the destructor from throwing; the working folder is restored
// before the game folder is removed.
GameFolder::~GameFolder() {
  std::error_code error;
  fs::current_path(previous_, error);
  fs::remove_all(path_, error);
}

void GameFolder::write(const std::string& relative, const std::string& bytes) const {
  fs::path target = fs::path(path_) / relative;
  // Missing parent folders of a nested relative path are made first, and the file is truncated, so
  // no earlier content is left.
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out.good()) std::abort();
}

void GameFolder::write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
  write(relative, std::string(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> GameFolder::read(const std::string& relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool GameFolder::exists(const std::string& relative) const {
  return fs::exists(fs::path(path_) / relative);
}
