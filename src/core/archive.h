// Game archives: files in the working folder with the magic "QVA" whose entries the file
// access layer serves. The first component of a requested path selects the archives whose
// file names begin with it; the rest of the path names the entry.
#pragma once
#include <cstddef>
#include <cstdint>

struct FileHandle;
struct FileStream;

struct ArchiveEntry {
  char* name;  // descrambled, NUL-terminated (mem_alloc block)
  uint8_t type;
  uint8_t scrambled;
  uint8_t compressed;
  uint32_t scrambled_length;  // min(stored size, name length + 4,096)
  uint32_t key;
  uint32_t offset;
  uint32_t stored_size;
  uint32_t unpacked_size;
  uint64_t data_base;  // data offset + 41
  uint32_t name_hash;
  ArchiveEntry* prev;
  ArchiveEntry* next;
};

constexpr int ARCHIVE_PATH_SIZE = 1024;
constexpr int ARCHIVE_NAME_SIZE = 260;

struct Archive {
  char magic[4];
  uint32_t version;
  uint32_t key1;
  uint32_t key2;
  uint8_t compressed;
  uint8_t scrambled;
  uint32_t entry_count;
  uint32_t unused[4];
  uint32_t data_offset;
  uint64_t file_size;
  char base_name[ARCHIVE_NAME_SIZE];  // the file name in the game's code page
  char path[ARCHIVE_PATH_SIZE];       // the full path on disk
  ArchiveEntry* first;
  // The entries ordered by name hash (table order among equal hashes), for lookups.
  ArchiveEntry** by_hash;
  uint32_t by_hash_count;
  Archive* prev;
  Archive* next;
};

extern Archive* g_archives;

// Scans the working folder (sorted by file name) for archives and reads their entry tables.
// Returns 1; 0 when called a second time or when memory runs out.
int archive_init();
// Frees every archive, so that archive_init may scan again.
void archive_shutdown();

// Binds the handle to the archive entry of its path (1), or returns 0 so that the disk is
// used. The handle's path is not changed.
int archive_open_entry(FileHandle* handle);
// The first entry of the archive with that name hash whose name begins with `name`.
ArchiveEntry* archive_find_entry(Archive* archive, uint32_t hash, const char* name);
// Reads the entry table of an archive from its open file; 1 or 0.
int archive_read_entry_table(FileStream* file, Archive* archive);
// Reads one archive file (a UTF-8 path on disk) without the folder scan: its header and
// entry table, with `base_name` (the file name in the game's code page, shorter than 260
// bytes) as its name. A new Archive, not yet in g_archives, or null when the file is no
// archive or its table is bad. archive_init reads each archive of the folder through it.
Archive* archive_load(const char* native_path, const char* base_name);
// The same over an archive's bytes held in memory; the path stays empty, so its entries can
// be looked up but not opened.
Archive* archive_parse(const uint8_t* data, size_t size, const char* base_name);
// Frees an archive that archive_load or archive_parse gave (not one in g_archives).
void archive_free(Archive* archive);
uint32_t archive_name_hash(const char* name);
