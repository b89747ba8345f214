// The file access layer: every file the engine reads or writes goes through a FileHandle that
// file_open binds to one of three sources, tried in order: the preload cache, the game
// archives and the disk. Each source fills the handle's operation slots with its own
// functions, so callers use one interface whatever the source.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int FILE_PATH_SIZE = 260;
constexpr int FILE_CACHE_SIZE = 1024;

struct FileStream;
struct FileCacheEntry;
struct ArchiveEntry;
struct Image;

struct FileHandle {
  char path[FILE_PATH_SIZE];  // the requested path, as the caller gave it
  uint32_t size;              // bytes of the file or entry; after load, bytes of `data`
  uint32_t name_hash;         // file_name_hash of the path
  uint32_t position;          // read position of in-memory data (cache, inflated entry)
  FileStream* stream;         // open stream of a disk file or of the archive file
  uint8_t* data;              // loaded data (mem_alloc block, followed by >= 64 zero bytes)

  // Prepares reading and sets size; 1 or 0.
  int (*open)(FileHandle* handle);
  // Reads the whole file into data and size; 1 or 0.
  int (*load)(FileHandle* handle);
  // Returns the number of whole items read or written.
  size_t (*read)(FileHandle* handle, void* buffer, size_t item_size, size_t count);
  size_t (*write)(FileHandle* handle, const void* buffer, size_t item_size, size_t count);
  // Origin 0 from the start, 1 from the current position, 2 back from the end.
  // Returns 0, or -1 on failure.
  int (*seek)(FileHandle* handle, int32_t offset, int origin);
  // The position, or -1.
  int32_t (*tell)(FileHandle* handle);
  // Closes the stream; 0 on success. A stream opened for writing replaces the file on disk
  // here, and only when every write succeeded.
  int (*close)(FileHandle* handle);
  // Opens the file for writing (disk only); 1 or 0 (the handle is then released).
  int (*open_write)(FileHandle* handle);
  // Deletes the file (disk only); 1 or 0.
  int (*remove)(FileHandle* handle);
  // Turns data into a packed container, or a packed container held in data back into its
  // bytes; 1, or 0 with the handle unchanged.
  int (*pack)(FileHandle* handle);
  int (*unpack)(FileHandle* handle);
  // Frees data, closes the stream, lets go of the cache entry and clears the handle. The
  // slots of a cleared handle do nothing and return their failure value.
  int (*release)(FileHandle* handle);

  FileCacheEntry* cache_entry;    // the preloaded file this handle reads
  ArchiveEntry* archive_entry;    // the archive entry this handle reads
  int memory_stream;              // 1 when read/seek/tell work on data (inflated entry)
  uint32_t unpack_limit;          // the largest payload a packed file unpacks to; 0: 256 MiB
  int keep_packed;                // 1: a packed file on disk loads as its container bytes
};

// A preloaded file: its loaded handle, the texture decoded from it (or null), and the count
// of handles bound to it, which keep it alive after it leaves the table.
struct FileCacheEntry {
  FileHandle file;
  Image* texture;
  int users;
  int unloaded;
};

// Binds the handle to the path (shorter than FILE_PATH_SIZE); 0 only for a null handle or
// path or a path too long. Whether the file exists is told by the open and load slots.
int file_open(FileHandle* handle, const char* path);

// Packs a block as the file of `path` (its key is the path's last component) and writes it
// to `write_path` (null: `path` itself) whole; the file there is replaced only when every
// byte was written. The block stays the caller's. 1 or 0.
int file_write_packed(const char* path, const char* write_path, const uint8_t* block,
                      uint32_t size);
// As file_write_packed, without a copy: the block (mem_alloc or mem_alloc_unzeroed, with
// its spare) is taken and freed here whatever the result.
int file_write_packed_owned(const char* path, const char* write_path, uint8_t* block,
                            uint32_t size);

// Writes a block that is already a packed container to `write_path` whole, as
// file_write_packed_owned writes what it packs; the block (mem_alloc) is taken and freed
// here whatever the result. 1 or 0.
int file_write_container_owned(const char* write_path, uint8_t* block, uint32_t size);

// Binds the handle to the cached file of its path; 1 when found.
int file_cache_lookup(FileHandle* handle);

// Loads a file into the preload cache (with its texture when `texture` is set); 1 when it
// is cached, also when it already was; 0 when the cache is full or the file cannot be loaded.
int file_preload(const char* path, int texture);
// Drops the first cached file of that name (1, or 0 when there is none); null drops every
// entry and returns 1. The name is not changed.
int file_unload(const char* name);

// 1 when the path (wildcards '*' and '?' allowed in the last component) names a file or
// folder on disk; 0 for a null or empty path.
int file_exists(const char* path);
// Loads the file and copies its first min(size, 1024) bytes into the cleared 1,024-byte
// buffer; 0 when it cannot be loaded.
int file_read_head(char* buffer, const char* path);

// 32-bit hash of the path's last component (after the last '/' or '\').
uint32_t file_name_hash(const char* path);

// Reading and seeking in bytes held in memory (preloaded files, inflated archive entries):
// reads are clipped at the end and return the bytes copied / item size; seeks are clamped to
// the data and return 0, or -1 for an unknown origin.
size_t file_memory_read(const uint8_t* data, uint32_t size, uint32_t* position, void* buffer,
                        size_t item_size, size_t count);
int file_memory_seek(uint32_t size, uint32_t* position, int32_t offset, int origin);
// Binds the slots that do nothing and return their failure value.
void file_bind_inert_slots(FileHandle* handle);

// The textures of preloaded files belong to the image module, which installs these when it
// starts. While `load` is null the texture flag of file_preload is ignored.
struct FileTextureHooks {
  // Decodes the texture of a preloaded file from its own cached bytes, marked as a texture
  // with the cache's one share.
  Image* (*load)(const FileHandle* file) = nullptr;
  // Gives back the cache's share of a texture.
  void (*release)(Image* texture) = nullptr;
};
extern FileTextureHooks g_file_texture;
