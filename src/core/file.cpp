/*
 * Implements the FileHandle operation slots for three sources: bytes held by a preload cache
 * entry, a disk stream, and the inert slots of a cleared handle. file_open clears the handle and
 * gives it inert slots, then tries file_cache_lookup, then archive_open_entry, and falls back to
 * the disk slots; pack, unpack and release are common to all sources. The cache is a fixed table
 * of entries guarded by one mutex. Each entry counts its bound handles in users, and whoever drops
 * the last use of an entry already marked unloaded frees it, outside the lock.
 */
#include "core/file.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/archive.h"
#include "core/archive_format.h"
#include "core/container.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/codepage.h"
#include "platform/files.h"

FileTextureHooks g_file_texture;

namespace {

// The preload cache. Entries leave the table under the lock; an entry that handles still
// read stays alive (marked unloaded) until the last of them lets go.
FileCacheEntry* g_file_cache[FILE_CACHE_SIZE];
int g_file_cache_count = 0;  // entries in the table, so that lookups skip an empty cache
std::mutex g_file_cache_lock;

// disk_load compares the first four bytes of a loaded disk file with these to decide whether to
// unpack it.
constexpr char CONTAINER_MAGIC[4] = {'Q', 'V', 'S', 'F'};

// Slots of a cleared handle.
int inert_handle(FileHandle*) { return 0; }
size_t inert_read(FileHandle*, void*, size_t, size_t) { return 0; }
size_t inert_write(FileHandle*, const void*, size_t, size_t) { return 0; }
// Seek, tell and close return -1 and the rest return 0, so a caller of a cleared handle sees the
// same failure values as from a real source.
int inert_seek(FileHandle*, int32_t, int) { return -1; }
int32_t inert_tell(FileHandle*) { return -1; }
int inert_close(FileHandle*) { return -1; }

// Every caller runs this after leaving g_file_cache_lock, because the texture release and the
// memory frees need not happen under it.
void free_entry(FileCacheEntry* entry) {
  entry->file.release(&entry->file);
  // The cache's share of the texture: images that still show it keep it alive.
  if (entry->texture && g_file_texture.release) g_file_texture.release(entry->texture);
  mem_free(entry);
}

// Lets go of a handle's cache entry; frees the entry when it has left the table and this was
// its last reader.
void unbind_entry(FileHandle* handle) {
  FileCacheEntry* entry = handle->cache_entry;
  if (!entry) return;
  handle->cache_entry = nullptr;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(g_file_cache_lock);
    // Decrement and test share the lock with file_unload's mark-and-test, so exactly one side
    // frees. Example: an unloaded entry with users 2 survives the first unbind (1) and is freed by
    // the second (0).
    last = --entry->users == 0 && entry->unloaded;
  }
  if (last) free_entry(entry);
}

// Copy of a path in the cache's form for comparisons: lower case (double-byte characters
// untouched). 0 when it does not fit.
int lowered_copy(const char* path, char* out) {
  size_t length = std::strlen(path);
  // The copy needs room for its terminator, so a 260-byte path is refused.
  if (length >= FILE_PATH_SIZE) return 0;
  std::memcpy(out, path, length + 1);
  str_lower_sjis(out);
  return 1;
}

// --- preload cache slots ---

int cache_open(FileHandle* h) {
  if (!h || !h->cache_entry) return 0;
  // Nothing is copied here; reads come straight from the entry's bytes, and position is kept per
  // handle so several handles read one entry independently.
  h->position = 0;
  h->size = h->cache_entry->file.size;
  return 1;
}

int cache_load(FileHandle* h) {
  if (!h || !h->cache_entry) return 0;
  const FileHandle& cached = h->cache_entry->file;
  // The handle gets its own copy because its release frees data, while the entry's bytes stay
  // owned by the entry.
  uint8_t* copy = static_cast<uint8_t*>(mem_alloc(cached.size));
  if (!copy) return 0;
  std::memcpy(copy, cached.data, cached.size);
  mem_free(h->data);
  h->data = copy;
  h->size = cached.size;
  return 1;
}

size_t cache_read(FileHandle* h, void* buffer, size_t item_size, size_t count) {
  if (!h || !h->cache_entry) return 0;
  const FileHandle& cached = h->cache_entry->file;
  return file_memory_read(cached.data, cached.size, &h->position, buffer, item_size, count);
}

int cache_seek(FileHandle* h, int32_t offset, int origin) {
  if (!h || !h->cache_entry) return -1;
  return file_memory_seek(h->cache_entry->file.size, &h->position, offset, origin);
}

int32_t cache_tell(FileHandle* h) {
  if (!h || !h->cache_entry) return -1;
  return int32_t(h->position);
}

int cache_close(FileHandle* h) {
  if (!h) return -1;
  // After unbinding, cache_entry is null, so every cache slot of this handle returns its failure
  // value.
  h->position = 0;
  unbind_entry(h);
  return 0;
}

// --- disk slots ---

// The path without a leading current_path (compared regardless of ASCII case, whole
// characters); null when current_path is empty or is not a prefix.
const char* strip_current_path(const char* path) {
  return str_after_prefix_fold(path, g_settings.current_path);
}

// Opens the file for loading: the path, then the path without current_path, then that path
// inside the save folder.
FileStream* open_for_load(const char* path) {
  if (FileStream* stream = files_open_read(path)) return stream;
  const char* stripped = strip_current_path(path);
  if (stripped) {
    if (FileStream* stream = files_open_read(stripped)) return stream;
  } else {
    // When no prefix matched, the whole path is tried under the save folder.
    stripped = path;
  }
  const char* folder = g_settings.save_folder;
  size_t folder_length = std::strlen(folder);
  size_t rest_length = std::strlen(stripped);
  // An empty save folder skips the third try. Folder, '/', rest and the terminator must fit: a
  // folder of 10 allows a rest of at most 248.
  if (!folder_length || folder_length + 1 + rest_length >= FILE_PATH_SIZE) return nullptr;
  char joined[FILE_PATH_SIZE];
  std::memcpy(joined, folder, folder_length);
  joined[folder_length] = '/';
  std::memcpy(joined + folder_length + 1, stripped, rest_length + 1);
  return files_open_read(joined);
}

int disk_open(FileHandle* h) {
  if (!h) return 0;
  // Reopening closes a previous stream first.
  if (h->stream) {
    files_close(h->stream);
    h->stream = nullptr;
  }
  // Only the path as given is opened here; the current_path and save-folder fallbacks belong to
  // disk_load.
  h->stream = files_open_read(h->path);
  int64_t size = files_size(h->stream);
  // A failure releases the whole handle, leaving inert slots. Sizes past 32 bits are refused
  // because size is a uint32_t.
  if (!h->stream || size < 0 || size > int64_t(UINT32_MAX)) {
    h->release(h);
    return 0;
  }
  h->size = uint32_t(size);
  return 1;
}

uint32_t unpack_limit_of(const FileHandle* h) {
  return h->unpack_limit ? h->unpack_limit : UNPACKED_SIZE_LIMIT;
}

int disk_load(FileHandle* h) {
  if (!h) return 0;
  FileStream* file = open_for_load(h->path);
  if (!file) return 0;
  int64_t size = files_size(file);
  // An empty file is refused. The cap of 128 below UINT32_MAX keeps size + 64 and the 32-bit
  // length from overflowing.
  if (size <= 0 || size > int64_t(UINT32_MAX) - 128) {
    files_close(file);
    return 0;
  }
  // The block has 64 bytes past the file's end.
  uint8_t* data = static_cast<uint8_t*>(mem_alloc(size_t(size) + 64));
  if (!data || files_read(file, data, size_t(size)) != size_t(size)) {
    mem_free(data);
    files_close(file);
    return 0;
  }
  files_close(file);
  uint32_t length = uint32_t(size);
  // The key passed to the container is the low byte of name_hash; keep_packed keeps the container
  // bytes as loaded.
  if (!h->keep_packed && length >= 4 && std::memcmp(data, CONTAINER_MAGIC, 4) == 0) {
    uint8_t* unpacked = nullptr;
    uint32_t unpacked_length = 0;
    int ok = container_unpack_within(&unpacked_length, data, length, uint8_t(h->name_hash),
                                     &unpacked, unpack_limit_of(h));
    // The raw bytes are freed either way; on failure h->data and size stay as they were.
    mem_free(data);
    if (!ok) return 0;
    data = unpacked;
    length = unpacked_length;
  }
  mem_free(h->data);
  h->data = data;
  h->size = length;
  return 1;
}

size_t disk_read(FileHandle* h, void* buffer, size_t item_size, size_t count) {
  // Only whole items count. Example: item 4, count 3, with 10 bytes read, returns 2.
  if (!h || !h->stream || !buffer || !item_size || count > SIZE_MAX / item_size) return 0;
  return files_read(h->stream, buffer, item_size * count) / item_size;
}

size_t disk_write(FileHandle* h, const void* buffer, size_t item_size, size_t count) {
  if (!h || !h->stream || !buffer || !item_size || count > SIZE_MAX / item_size) return 0;
  return files_write(h->stream, buffer, item_size * count) / item_size;
}

int disk_seek(FileHandle* h, int32_t offset, int origin) {
  if (!h || !h->stream) return -1;
  return files_seek(h->stream, offset, origin);
}

int32_t disk_tell(FileHandle* h) {
  if (!h || !h->stream) return -1;
  int64_t position = files_tell(h->stream);
  // A position outside the int32 range reads as -1.
  return position < 0 || position > INT32_MAX ? -1 : int32_t(position);
}

int disk_close(FileHandle* h) {
  if (!h || !h->stream) return -1;
  int result = files_close(h->stream);
  h->stream = nullptr;
  return result;
}

int disk_open_write(FileHandle* h) {
  if (!h) return 0;
  // An open reading stream is closed before the write stream replaces it.
  if (h->stream) disk_close(h);
  h->stream = files_open_write(h->path);
  if (!h->stream) {
    h->release(h);
    return 0;
  }
  return 1;
}

int disk_remove(FileHandle* h) {
  if (!h) return 0;
  if (h->stream) disk_close(h);
  return files_remove(h->path);
}

// --- slots shared by every source ---

int common_pack(FileHandle* h) {
  if (!h || !h->data) return 0;
  uint8_t* packed = nullptr;
  uint32_t packed_size = 0;
  // The key passed to the container is the low byte of name_hash; on failure data is left as it
  // was.
  if (!container_pack(h->data, h->size, uint8_t(h->name_hash), &packed, &packed_size)) return 0;
  mem_free(h->data);
  h->data = packed;
  h->size = packed_size;
  h->memory_stream = 0;  // data no longer hold an inflated entry
  return 1;
}

int common_unpack(FileHandle* h) {
  if (!h || !h->data) return 0;
  uint8_t* unpacked = nullptr;
  uint32_t length = 0;
  if (!container_unpack_within(&length, h->data, h->size, uint8_t(h->name_hash), &unpacked,
                               unpack_limit_of(h)))
    return 0;
  mem_free(h->data);
  h->data = unpacked;
  h->size = length;
  h->memory_stream = 0;
  return 1;
}

int common_release(FileHandle* h) {
  if (!h) return 0;
  mem_free(h->data);
  h->data = nullptr;
  // The stream is closed through the bound slot, so each source closes its own way; this and the
  // freeing must come before the memset wipes the pointers.
  if (h->stream) h->close(h);
  unbind_entry(h);
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  // A released handle can still be called: every slot returns failure.
  file_bind_inert_slots(h);
  return 1;
}

// Cached files are read-only, so write, open_write and remove stay inert; file_open adds pack,
// unpack and release afterwards.
void bind_cache_slots(FileHandle* h) {
  h->open = cache_open;
  h->load = cache_load;
  h->read = cache_read;
  h->write = inert_write;
  h->seek = cache_seek;
  h->tell = cache_tell;
  h->close = cache_close;
  h->open_write = inert_handle;
  h->remove = inert_handle;
}

void bind_disk_slots(FileHandle* h) {
  h->open = disk_open;
  h->load = disk_load;
  h->read = disk_read;
  h->write = disk_write;
  h->seek = disk_seek;
  h->tell = disk_tell;
  h->close = disk_close;
  h->open_write = disk_open_write;
  h->remove = disk_remove;
}

}  // namespace

void file_bind_inert_slots(FileHandle* h) {
  h->open = inert_handle;
  h->load = inert_handle;
  h->read = inert_read;
  h->write = inert_write;
  h->seek = inert_seek;
  h->tell = inert_tell;
  h->close = inert_close;
  h->open_write = inert_handle;
  h->remove = inert_handle;
  h->pack = inert_handle;
  h->unpack = inert_handle;
  h->release = inert_handle;
}

size_t file_memory_read(const uint8_t* data, uint32_t size, uint32_t* position, void* buffer,
                        size_t item_size, size_t count) {
  if (!data || !position || !buffer || !item_size || *position >= size) return 0;
  size_t available = size - *position;
  // An overflowing item_size * count saturates and is then clipped to what is left.
  size_t wanted = count > SIZE_MAX / item_size ? SIZE_MAX : item_size * count;
  size_t bytes = wanted < available ? wanted : available;
  std::memcpy(buffer, data + *position, bytes);
  *position += uint32_t(bytes);
  // Example: size 10, position 6, item 3, count 5: 4 bytes are copied and position becomes 10, but
  // only 1 is returned, since the partial item is not counted.
  return bytes / item_size;
}

int file_memory_seek(uint32_t size, uint32_t* position, int32_t offset, int origin) {
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t(*position) + offset; break;
    // Offset counts back from the end: size 100 with offset 10 gives 90.
    case 2: target = int64_t(size) - offset; break;
    default: return -1;
  }
  // Known origins never fail; a target out of range is clamped to 0 or to size.
  if (target < 0) target = 0;
  if (target > int64_t(size)) target = size;
  *position = uint32_t(target);
  return 0;
}

uint32_t file_name_hash(const char* path) {
  if (!path) return 0;
  const char* start = path;
  const char* p = path;
  while (*p) {
    // Stepping by whole characters keeps a trailing byte of a double-byte character from being
    // taken as a separator.
    size_t n = cp_char_len(p);
    if (n == 1 && (*p == '/' || *p == '\\')) start = p + 1;
    p += n;
  }
  return archive_hash_bytes(start, size_t(p - start));
}

int file_open(FileHandle* handle, const char* path) {
  if (!handle) return 0;
  // A refused path leaves a cleared handle whose slots do nothing.
  std::memset(static_cast<void*>(handle), 0, sizeof *handle);
  file_bind_inert_slots(handle);
  if (!path) return 0;
  size_t length = std::strlen(path);
  if (length >= FILE_PATH_SIZE) return 0;
  std::memcpy(handle->path, path, length + 1);
  handle->name_hash = file_name_hash(path);
  // The order sets precedence: a preloaded copy wins over an archive entry, and an archive entry
  // wins over a file on disk.
  if (!file_cache_lookup(handle) && !archive_open_entry(handle)) bind_disk_slots(handle);
  handle->pack = common_pack;
  handle->unpack = common_unpack;
  handle->release = common_release;
  return 1;
}

int file_cache_lookup(FileHandle* handle) {
  if (!handle) return 0;
  char lowered[FILE_PATH_SIZE];
  if (!lowered_copy(handle->path, lowered)) return 0;
  uint32_t hash = file_name_hash(lowered);
  std::lock_guard<std::mutex> guard(g_file_cache_lock);
  // The count is checked under the lock, so an empty table skips the scan.
  if (!g_file_cache_count) return 0;
  for (FileCacheEntry* entry : g_file_cache) {
    if (!entry || !entry->file.data || entry->file.name_hash != hash ||
        !str_equal(entry->file.path, lowered))
      continue;
    // Raised under the lock, so file_unload only marks this entry and leaves freeing to its last
    // unbind.
    ++entry->users;
    handle->cache_entry = entry;
    handle->position = 0;
    bind_cache_slots(handle);
    return 1;
  }
  return 0;
}

int file_preload(const char* path, int texture) {
  if (!path) return 0;
  char lowered[FILE_PATH_SIZE];
  if (!lowered_copy(path, lowered)) return 0;
  uint32_t hash = file_name_hash(lowered);
  auto cached = [&]() {
    for (FileCacheEntry* entry : g_file_cache) {
      if (entry && entry->file.data && entry->file.name_hash == hash &&
          str_equal(entry->file.path, lowered))
        return true;
    }
    return false;
  };
  auto free_slot = [&]() -> int {
    for (int i = 0; i < FILE_CACHE_SIZE; ++i) {
      if (!g_file_cache[i]) return i;
    }
    return -1;
  };
  {
    std::lock_guard<std::mutex> guard(g_file_cache_lock);
    // Already cached counts as success before any loading; a full table fails early.
    if (cached()) return 1;
    if (free_slot() < 0) return 0;
  }

  // Loading runs without the lock, so two preloads of one path may both load; the recheck below
  // keeps the first to insert.
  FileCacheEntry* entry = mem_new<FileCacheEntry>();
  if (!entry) return 0;
  FileHandle* file = &entry->file;
  if (!file_open(file, path) || !file->load(file)) {
    file->release(file);
    mem_free(entry);
    return 0;
  }
  // The entry serves reads from data, so its stream is not kept open.
  if (file->stream) file->close(file);
  // The stored path has '/' separators and is lower case.
  for (char* p = file->path; *p;) {
    size_t n = cp_char_len(p);
    if (n == 1 && *p == '\\') *p = '/';
    p += n;
  }
  str_lower_sjis(file->path);
  // Rehashed after normalising, to match how file_cache_lookup hashes its lowered copy.
  file->name_hash = file_name_hash(file->path);

  {
    std::lock_guard<std::mutex> guard(g_file_cache_lock);
    int slot = cached() ? -2 : free_slot();
    if (slot < 0) {
      file->release(file);
      mem_free(entry);
      // -2 means another thread inserted the path meanwhile: this copy is dropped, but the file is
      // cached, so 1 is returned.
      return slot == -2 ? 1 : 0;
    }
    g_file_cache[slot] = entry;
    ++g_file_cache_count;
    // This extra share covers the unlocked decode below, so an unload in between only marks the
    // entry.
    if (texture && g_file_texture.load) ++entry->users;
  }

  if (texture && g_file_texture.load) {
    // Decoded from this entry's own bytes (a lookup by name could find another entry and
    // share its texture); the entry holds one share of it until it is unloaded.
    Image* image = g_file_texture.load(file);
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(g_file_cache_lock);
      entry->texture = image;
      // Dropping that share frees the entry here if it was unloaded during the decode.
      last = --entry->users == 0 && entry->unloaded;
    }
    if (last) free_entry(entry);
  }
  return 1;
}

int file_unload(const char* name) {
  char lowered[FILE_PATH_SIZE];
  if (name && !lowered_copy(name, lowered)) return 0;
  std::vector<FileCacheEntry*> unused;
  int found = 0;
  {
    std::lock_guard<std::mutex> guard(g_file_cache_lock);
    for (FileCacheEntry*& entry : g_file_cache) {
      // Matches the full lowered path only, without the hash.
      if (!entry || (name && !str_equal(entry->file.path, lowered))) continue;
      entry->unloaded = 1;
      // Entries still bound are only marked; their last unbind_entry frees them.
      if (entry->users == 0) unused.push_back(entry);
      entry = nullptr;
      --g_file_cache_count;
      found = 1;
      if (name) break;
    }
  }
  for (FileCacheEntry* entry : unused) free_entry(entry);
  return name ? found : 1;
}

int file_exists(const char* path) {
  if (!path || !*path) return 0;
  return files_find(path);
}

int file_read_head(char* buffer, const char* path) {
  if (!buffer) return 0;
  FileHandle handle;
  if (!file_open(&handle, path)) return 0;
  if (!handle.load(&handle)) {
    handle.release(&handle);
    return 0;
  }
  // The buffer must hold 1,024 bytes; clearing it leaves zeros after a shorter file.
  std::memset(buffer, 0, 1024);
  std::memcpy(buffer, handle.data, handle.size < 1024 ? handle.size : 1024);
  handle.release(&handle);
  return 1;
}

namespace {

// Writes the bytes as the whole file; the file on disk is replaced only when the close sees
// every write succeed.
bool write_whole(const char* write_path, const uint8_t* data, uint32_t size) {
  FileStream* out = files_open_write(write_path);
  bool ok = out && files_write(out, data, size) == size;
  // A failed close also fails the write.
  if (out && files_close(out) != 0) ok = false;
  return ok;
}

}  // namespace

int file_write_packed(const char* path, const char* write_path, const uint8_t* block,
                      uint32_t size) {
  // The copy lets the owned variant free its block while the caller's stays untouched.
  if (!path || !block || !size) return 0;
  uint8_t* copy = static_cast<uint8_t*>(mem_alloc_unzeroed(size));
  if (!copy) return 0;
  std::memcpy(copy, block, size);
  return file_write_packed_owned(path, write_path, copy, size);
}

int file_write_packed_owned(const char* path, const char* write_path, uint8_t* block,
                            uint32_t size) {
  // Every early return still frees the block, since ownership passed on entry.
  if (!path || !block || !size || std::strlen(write_path ? write_path : path) >= FILE_PATH_SIZE) {
    mem_free(block);
    return 0;
  }
  if (!write_path) write_path = path;
  FileHandle h;
  if (!file_open(&h, path)) {
    mem_free(block);
    return 0;
  }
  // The handle owns the block from here: its release frees it, or the pack slot that
  // replaces it with the packed bytes.
  h.data = block;
  h.size = size;
  // A successful pack replaces h.data with the packed block, so release frees the packed bytes;
  // after a failed pack it frees the original block.
  int ok = h.pack(&h) != 0 && write_whole(write_path, h.data, h.size);
  h.release(&h);
  return ok;
}

// No pack step runs: the block is written as given, then freed whatever the result.
int file_write_container_owned(const char* write_path, uint8_t* block, uint32_t size) {
  const int ok = write_path && block && size && std::strlen(write_path) < FILE_PATH_SIZE &&
                 write_whole(write_path, block, size);
  mem_free(block);
  return ok;
}
