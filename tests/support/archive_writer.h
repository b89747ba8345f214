// Builds game archives the way the game's archive tool does, for tests and benchmarks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ArchiveWriterEntry {
  std::string name;  // in the game's code page, relative to the archive ('/' or '\')
  std::vector<uint8_t> data;
  uint8_t type = 0;
};

struct ArchiveWriterOptions {
  uint32_t key1 = 0x3C6EF372u;
  uint32_t key2 = 0xA54FF53Au;
  bool compressed = false;
  bool scrambled = false;
  uint8_t version = 1;
};

// Where the pieces of a built archive lie, for tests that damage them.
struct ArchiveLayout {
  std::vector<size_t> record_offsets;  // start of each table record
  std::vector<size_t> data_offsets;    // start of each entry's bytes in the file
  std::vector<uint32_t> stored_sizes;
};

std::vector<uint8_t> archive_build(const std::vector<ArchiveWriterEntry>& entries,
                                   const ArchiveWriterOptions& options,
                                   ArchiveLayout* layout = nullptr);

void archive_put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
