// A game folder for one test: a fresh temporary folder that becomes the working folder until
// the object goes away, with helpers to put files into it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class GameFolder {
 public:
  GameFolder();
  ~GameFolder();
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;

  // The folder's absolute path.
  const std::string& path() const { return path_; }
  // Writes a file (relative UTF-8 path, '/' separators), creating its folders.
  void write(const std::string& relative, const std::string& bytes) const;
  void write(const std::string& relative, const std::vector<uint8_t>& bytes) const;
  // The bytes of a file, or an empty vector when it cannot be read.
  std::vector<uint8_t> read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
  std::string previous_;
};

// The bytes of a game path loaded through the file layer; "<none>" when it cannot be loaded.
std::string load_game_file(const char* path);
