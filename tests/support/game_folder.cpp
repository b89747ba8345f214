/*
 * Makes a temporary folder with mkdtemp and switches the working folder into it, and the helpers
 * resolve relative paths against path_. The destructor switches back and deletes the whole tree.
 */
#include "game_folder.h"

#include "core/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

GameFolder::GameFolder() {
  previous_ = fs::current_path().string();
  std::string pattern = (fs::temp_directory_path() / "ostrevan-game-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside pattern's own buffer, so path_ takes the name it made.
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
  fs::current_path(path_);
}

GameFolder::~GameFolder() {
  std::error_code error;
  // The error_code overloads keep the destructor from throwing when the folder is already gone.
  fs::current_path(previous_, error);
  fs::remove_all(path_, error);
}

void GameFolder::write(const std::string& relative, const std::string& bytes) const {
  fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_TRUE(out.good()) << target;
}

void GameFolder::write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
  write(relative, std::string(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> GameFolder::read(const std::string& relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool GameFolder::exists(const std::string& relative) const {
  return fs::exists(fs::path(path_) / relative);
}

std::string load_game_file(const char* path) {
  FileHandle h;
  file_open(&h, path);
  std::string out = "<none>";
  if (h.load(&h)) out.assign(reinterpret_cast<char*>(h.data), h.size);
  h.release(&h);
  return out;
}
