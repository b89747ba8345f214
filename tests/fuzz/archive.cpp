// Game archives: the input's table read through the in-memory parse; an archive it accepts is
// written as one file in a private folder and read through the one-path entry point (which
// must agree), then every entry found is reached through file_open: whole loads, stream
// reads, seeks and tells.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/archive.h"
#include "core/file.h"
#include "fuzz_folder.h"

namespace {

// Bounds on the work one input may ask for: the entries tried and the bytes streamed from
// each (an entry may claim the whole file, and many may).
constexpr int kEntryLimit = 64;
constexpr size_t kStreamLimit = 64 * 1024;

void exercise(const char* path) {
  FileHandle h;
  if (!file_open(&h, path)) std::abort();
  if (!h.archive_entry) {
    // Not served from the archive (an odd name): the disk is not the reader under test.
    h.release(&h);
    return;
  }
  if (h.open(&h)) {
    uint8_t buffer[509];
    size_t streamed = 0;
    while (streamed < kStreamLimit) {
      size_t n = h.read(&h, buffer, 1, sizeof buffer);
      if (n == 0) break;
      if (n > sizeof buffer) std::abort();
      streamed += n;
    }
    const int32_t offsets[] = {0, 1, 4095, 4096, 4097, -1, 0x7FFFFFFF};
    for (int origin = 0; origin < 3; ++origin) {
      for (int32_t offset : offsets) {
        h.seek(&h, offset, origin);
        h.tell(&h);
        h.read(&h, buffer, 3, 7);
      }
    }
  }
  h.release(&h);

  if (!file_open(&h, path)) std::abort();
  if (h.load(&h) && (!h.data || h.data[h.size] != 0)) std::abort();
  h.release(&h);
}

bool same_entries(const Archive* a, const Archive* b) {
  const ArchiveEntry* x = a->first;
  const ArchiveEntry* y = b->first;
  for (; x && y; x = x->next, y = y->next) {
    if (std::strcmp(x->name, y->name) != 0 || x->offset != y->offset ||
        x->stored_size != y->stored_size || x->key != y->key)
      return false;
  }
  return !x && !y && a->by_hash_count == b->by_hash_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The table from memory first; only an archive it accepts goes to disk (writing a file per
  // input would slow every run down to the speed of the file system).
  Archive* parsed = archive_parse(data, size, "data.qva");
  if (!parsed) return 0;
  std::string path = fuzz_write_file("data.qva", data, size);
  Archive* loaded = archive_load(path.c_str(), "data.qva");
  if (!loaded || !same_entries(loaded, parsed)) std::abort();
  archive_free(parsed);

  g_archives = loaded;
  int tried = 0;
  for (const ArchiveEntry* entry = loaded->first; entry && tried < kEntryLimit;
       entry = entry->next, ++tried) {
    std::string game_path = std::string("data\\") + entry->name;
    if (game_path.size() >= size_t(FILE_PATH_SIZE)) continue;
    exercise(game_path.c_str());
  }
  g_archives = nullptr;
  archive_free(loaded);
  return 0;
}
