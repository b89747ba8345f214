/*
 * Loads the game archives of the working folder into a list of Archive records and binds file
 * handles to their entries, so reads come from an archive rather than from the disk. archive_init
 * scans the folder once and passes each file through load_archive_file, load_archive and
 * read_table. A file that fails the header or table checks is skipped, and only a failed Archive
 * allocation ends the scan with 0. archive_open_entry resolves a handle's path to an entry and
 * installs the slot functions. Those functions either stream an uncompressed entry straight from
 * its own file stream, unscrambling its prefix as it is read, or serve a compressed entry's
 * inflated bytes from memory.
 */
#include "core/archive.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/archive_format.h"
#include "core/container.h"
#include "core/file.h"
#include "core/mem.h"
#include "platform/codepage.h"
#include "platform/files.h"

// Head of the doubly linked list, in folder-listing order; lookups walk it in this order, so an
// earlier archive wins when two hold the same name.
Archive* g_archives = nullptr;

namespace {

// Makes a second archive_init return 0 until archive_shutdown clears it.
bool g_archives_scanned = false;

// Little-endian whatever the host order: bytes 01 02 00 00 give 0x201 = 513.
uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where a table is read from: an open file, or an archive's bytes held in memory.
struct ArchiveSource {
  // When file is set, reads and seeks go to the file and position is not kept; size still bounds
  // the table checks in read_table.
  FileStream* file;
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};

// The memory path clamps to the bytes left: with size 10 and position 8, a request for 4 copies 2,
// and a position past the end copies nothing.
size_t source_read(ArchiveSource* source, void* buffer, size_t bytes) {
  if (source->file) return files_read(source->file, buffer, bytes);
  uint64_t left = source->position < source->size ? source->size - source->position : 0;
  size_t count = bytes < left ? bytes : size_t(left);
  if (count) std::memcpy(buffer, source->data + source->position, count);
  source->position += count;
  return count;
}

// The memory path accepts any position, even past size; later reads then return 0.
bool source_seek(ArchiveSource* source, uint64_t position) {
  if (source->file) return files_seek(source->file, int64_t(position), 0) == 0;
  source->position = position;
  return true;
}

// A short read returns false, so a truncated table fails instead of yielding garbage values.
bool read_word(ArchiveSource* source, uint32_t* value) {
  uint8_t bytes[4];
  if (source_read(source, bytes, 4) != 4) return false;
  *value = read_u32(bytes);
  return true;
}

// Leaves the archive with no entries and no index, ready to be freed.
void free_entries(Archive* archive) {
  ArchiveEntry* entry = archive->first;
  while (entry) {
    ArchiveEntry* next = entry->next;
    mem_free(entry->name);
    mem_free(entry);
    entry = next;
  }
  archive->first = nullptr;
  mem_free(archive->by_hash);
  archive->by_hash = nullptr;
  archive->by_hash_count = 0;
}

// Runs after the whole table is read, because the index points into the entry list.
bool build_hash_index(Archive* archive) {
  uint32_t count = 0;
  for (ArchiveEntry* entry = archive->first; entry; entry = entry->next) ++count;
  archive->by_hash = static_cast<ArchiveEntry**>(mem_alloc(sizeof(ArchiveEntry*) * count));
  if (!archive->by_hash) return false;
  uint32_t i = 0;
  for (ArchiveEntry* entry = archive->first; entry; entry = entry->next)
    archive->by_hash[i++] = entry;
  // stable_sort keeps table order among equal hashes, so archive_find_entry meets the earlier
  // table entry first.
  std::stable_sort(archive->by_hash, archive->by_hash + count,
                   [](const ArchiveEntry* a, const ArchiveEntry* b) {
                     return a->name_hash < b->name_hash;
                   });
  archive->by_hash_count = count;
  return true;
}

// The absolute file offset of the entry's bytes: the data area's base (header plus data_offset)
// plus the entry's own offset.
uint64_t entry_start(const ArchiveEntry* entry) { return entry->data_base + entry->offset; }

// 1 when `text` begins with the `length` bytes of `prefix`, ASCII letters compared
// regardless of case and double-byte characters exactly.
bool begins_with_fold(const char* text, const char* prefix, size_t length) {
  size_t i = 0;
  while (i < length) {
    size_t n = cp_char_len(prefix + i);
    // Fails when the prefix ends inside a character, or when text and prefix have characters of
    // different byte lengths at the same place.
    if (n == 0 || i + n > length || cp_char_len(text + i) != n) return false;
    if (n == 1) {
      char a = text[i], b = prefix[i];
      // Only ASCII capitals are folded, so "Data" begins with "da" but bytes outside A-Z must
      // match exactly.
      if (a >= 'A' && a <= 'Z') a = char(a + 32);
      if (b >= 'A' && b <= 'Z') b = char(b + 32);
      if (a != b) return false;
    } else if (std::memcmp(text + i, prefix + i, n) != 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// Reads, unscrambles and (for a compressed archive) inflates an entry's bytes into a new
// mem_alloc block; *length receives the size.
uint8_t* read_entry(FileHandle* h, uint32_t* length) {
  const ArchiveEntry* entry = h->archive_entry;
  if (!entry || !h->stream) return nullptr;
  // Rejects an unpacked size that the stored bytes could not inflate to before anything is
  // allocated.
  if (entry->compressed && !unpacked_size_possible(entry->unpacked_size, entry->stored_size))
    return nullptr;
  uint8_t* stored = static_cast<uint8_t*>(mem_alloc(size_t(entry->stored_size) + 1));
  if (!stored) return nullptr;
  if (files_seek(h->stream, int64_t(entry_start(entry)), 0) != 0 ||
      files_read(h->stream, stored, entry->stored_size) != entry->stored_size) {
    mem_free(stored);
    return nullptr;
  }
  // Only the first scrambled_length stored bytes are scrambled, and they are undone before
  // inflating, with entry-relative positions starting at 0.
  if (entry->scrambled) {
    for (uint32_t i = 0; i < entry->scrambled_length; ++i)
      stored[i] = archive_unscramble_byte(stored[i], entry->key, i);
  }
  if (!entry->compressed) {
    *length = entry->stored_size;
    return stored;
  }
  uint8_t* unpacked = static_cast<uint8_t*>(mem_alloc(size_t(entry->unpacked_size) + 1));
  uint32_t produced = 0;
  // The result counts only if inflating produced exactly unpacked_size bytes; a short stream is a
  // failure. The caller owns the returned block.
  bool ok = unpacked && zbuf_decompress(unpacked, entry->unpacked_size, stored,
                                        entry->stored_size, &produced) &&
            produced == entry->unpacked_size;
  mem_free(stored);
  if (!ok) {
    mem_free(unpacked);
    return nullptr;
  }
  *length = entry->unpacked_size;
  return unpacked;
}

// --- archive slots ---

int slot_open(FileHandle* h) {
  if (!h || !h->archive_entry || !h->stream) return 0;
  const ArchiveEntry* entry = h->archive_entry;
  // Compressed entries are inflated once and kept in h->data; memory_stream then routes slot_read,
  // slot_seek and slot_tell to the memory path.
  if (entry->compressed) {
    // A compressed entry is streamed from its inflated bytes.
    if (!h->memory_stream) {
      uint32_t length = 0;
      uint8_t* data = read_entry(h, &length);
      if (!data) return 0;
      mem_free(h->data);
      h->data = data;
      h->memory_stream = 1;
    }
    h->position = 0;
    h->size = entry->unpacked_size;
    return 1;
  }
  h->size = entry->stored_size;
  // An uncompressed entry is rewound to its start in the archive file.
  return files_seek(h->stream, int64_t(entry_start(entry)), 0) == 0 ? 1 : 0;
}

int slot_load(FileHandle* h) {
  if (!h || !h->archive_entry) return 0;
  // Reuses the bytes slot_open already inflated instead of reading the entry again.
  if (h->memory_stream && h->data) {
    h->size = h->archive_entry->unpacked_size;
    return 1;
  }
  uint32_t length = 0;
  uint8_t* data = read_entry(h, &length);
  if (!data) return 0;
  // Any earlier block held by the handle is freed before being replaced.
  mem_free(h->data);
  h->data = data;
  h->size = length;
  return 1;
}

size_t slot_read(FileHandle* h, void* buffer, size_t item_size, size_t count) {
  if (!h || !buffer || !item_size) return 0;
  if (h->memory_stream) {
    return file_memory_read(h->data, h->size, &h->position, buffer, item_size, count);
  }
  const ArchiveEntry* entry = h->archive_entry;
  if (!entry || !h->stream) return 0;
  // The entry-relative position comes from the file's own position, so a position outside the
  // entry gives 0 items.
  int64_t position = files_tell(h->stream) - int64_t(entry_start(entry));
  if (position < 0 || position >= int64_t(entry->stored_size)) return 0;
  size_t available = size_t(entry->stored_size - uint64_t(position));
  // Guards the multiplication: a product that would overflow is clamped to SIZE_MAX, and the read
  // is then limited to the bytes the entry has left.
  size_t wanted = count > SIZE_MAX / item_size ? SIZE_MAX : item_size * count;
  size_t bytes = files_read(h->stream, buffer, wanted < available ? wanted : available);
  if (entry->scrambled) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Positions are entry-relative, so a read starting mid-prefix unscrambles the same way a whole
    // read would.
    for (size_t i = 0; i < bytes && uint64_t(position) + i < entry->scrambled_length; ++i)
      p[i] = archive_unscramble_byte(p[i], entry->key, uint32_t(position + int64_t(i)));
  }
  // Whole items only: with item_size 4 and 10 bytes read, 2 is returned although all 10 bytes were
  // consumed.
  return bytes / item_size;
}

// Archive entries cannot be written; no items are ever accepted.
size_t slot_write(FileHandle*, const void*, size_t, size_t) { return 0; }

int slot_seek(FileHandle* h, int32_t offset, int origin) {
  if (!h) return -1;
  if (h->memory_stream) return file_memory_seek(h->size, &h->position, offset, origin);
  const ArchiveEntry* entry = h->archive_entry;
  if (!entry || !h->stream) return -1;
  int64_t start = int64_t(entry_start(entry));
  int64_t target;
  switch (origin) {
    case 0: target = start + offset; break;
    case 1: target = files_tell(h->stream) + offset; break;
    case 2: target = start + int64_t(entry->stored_size) - offset; break;
    default: return -1;
  }
  // Only a negative target is refused; a target past the entry's end is accepted, and slot_read
  // then returns 0 there.
  if (target < 0) return -1;
  return files_seek(h->stream, target, 0);
}

int32_t slot_tell(FileHandle* h) {
  if (!h) return -1;
  if (h->memory_stream) return int32_t(h->position);
  if (!h->archive_entry || !h->stream) return -1;
  int64_t position = files_tell(h->stream) - int64_t(entry_start(h->archive_entry));
  // Gives -1 when the entry-relative position does not fit an int32.
  return position < INT32_MIN || position > INT32_MAX ? -1 : int32_t(position);
}

int slot_close(FileHandle* h) {
  if (!h || !h->stream) return -1;
  // Closes the stream archive_open_entry opened for this handle and clears the entry, so later
  // slot calls fail; h->data is not freed here.
  int result = files_close(h->stream);
  h->stream = nullptr;
  h->archive_entry = nullptr;
  return result;
}

// Opening for writing and removing are refused for archive entries.
int slot_refuse(FileHandle*) { return 0; }

}  // namespace

uint32_t archive_name_hash(const char* name) {
  if (!name) return 0;
  // Hashes the bytes without the terminating NUL, as read_table hashes stored names; a null name
  // gives 0.
  return archive_hash_bytes(name, std::strlen(name));
}

ArchiveEntry* archive_find_entry(Archive* archive, uint32_t hash, const char* name) {
  if (!archive || !name) return nullptr;
  size_t length = std::strlen(name);
  ArchiveEntry** end = archive->by_hash + archive->by_hash_count;
  // lower_bound finds the first entry with this hash, and the loop then walks only the run of
  // equal hashes.
  ArchiveEntry** it = std::lower_bound(
      archive->by_hash, end, hash,
      [](const ArchiveEntry* entry, uint32_t value) { return entry->name_hash < value; });
  for (; it != end && (*it)->name_hash == hash; ++it) {
    // Compares only the request's length, so a stored name that begins with the request also
    // matches.
    if (std::strncmp((*it)->name, name, length) == 0) return *it;
  }
  return nullptr;
}

namespace {

// Reads the entry table that follows the header; 1 or 0.
int read_table(ArchiveSource* file, Archive* archive) {
  // Each record is at least 21 bytes, so a count that cannot fit after the header is refused
  // before reading: a 100-byte file leaves 59 bytes, enough for at most 2 records.
  if (archive->file_size < ARCHIVE_HEADER_SIZE ||
      uint64_t(archive->entry_count) * ARCHIVE_RECORD_MIN_SIZE >
          archive->file_size - ARCHIVE_HEADER_SIZE)
    return 0;
  if (!source_seek(file, ARCHIVE_HEADER_SIZE)) return 0;
  // Entry offsets count from the end of the header plus data_offset.
  uint64_t data_base = uint64_t(archive->data_offset) + ARCHIVE_HEADER_SIZE;
  ArchiveEntry* last = nullptr;
  for (uint32_t index = 0; index < archive->entry_count; ++index) {
    uint32_t name_length = 0;
    // Name lengths must stay below the limit because the name buffer on the stack has that size.
    if (!read_word(file, &name_length) || name_length >= ARCHIVE_NAME_LIMIT) return 0;
    char name[ARCHIVE_NAME_LIMIT];
    if (source_read(file, name, name_length) != name_length) return 0;
    for (uint32_t i = 0; i < name_length; ++i)
      name[i] = char(uint8_t(name[i]) ^ archive_name_mask(archive->key1, archive->key2, index, i));
    uint8_t type = 0;
    uint32_t unused = 0, offset = 0, stored_size = 0, unpacked_size = 0;
    if (source_read(file, &type, 1) != 1 || !read_word(file, &unused) ||
        !read_word(file, &offset) || !read_word(file, &stored_size) ||
        !read_word(file, &unpacked_size))
      return 0;
    // An entry whose bytes lie outside the file is left out.
    if (data_base + offset + stored_size > archive->file_size) continue;

    ArchiveEntry* entry = mem_new<ArchiveEntry>();
    char* stored_name = static_cast<char*>(mem_alloc(name_length + 1));
    if (!entry || !stored_name) {
      mem_free(entry);
      mem_free(stored_name);
      return 0;
    }
    std::memcpy(stored_name, name, name_length);
    entry->name = stored_name;
    entry->type = type;
    entry->scrambled = archive->scrambled == 1;
    entry->compressed = archive->compressed == 1;
    // The smaller of the stored size and name length plus 4,096: a 10-byte name gives 100 for a
    // 100-byte entry and 4,106 for a 10,000-byte one.
    entry->scrambled_length = stored_size < name_length + ARCHIVE_SCRAMBLE_EXTRA
                                  ? stored_size
                                  : name_length + ARCHIVE_SCRAMBLE_EXTRA;
    entry->name_hash = archive_hash_bytes(name, name_length);
    // The key depends on the name hash and the unpacked size, so renaming an entry or changing its
    // size changes its scrambling.
    entry->key = archive_entry_key(entry->name_hash, archive->key1, archive->key2, unpacked_size);
    entry->offset = offset;
    entry->stored_size = stored_size;
    entry->unpacked_size = unpacked_size;
    entry->data_base = data_base;
    entry->prev = last;
    if (last) last->next = entry;
    else archive->first = entry;
    last = entry;
  }
  return build_hash_index(archive) ? 1 : 0;
}

// Only LOAD_NO_MEMORY stops archive_init; a refused file is just not an archive.
enum LoadResult { LOAD_OK, LOAD_REFUSED, LOAD_NO_MEMORY };

// Reads an archive's header and table from the source into a new Archive named `base_name`.
LoadResult load_archive(ArchiveSource* source, const char* base_name, Archive** out) {
  *out = nullptr;
  // The name and its NUL must fit base_name.
  if (!base_name || std::strlen(base_name) >= ARCHIVE_NAME_SIZE) return LOAD_REFUSED;
  uint8_t header[ARCHIVE_HEADER_SIZE];
  // The version is read as a 32-bit word from offset 3, so its low byte must be 1.
  if (source_read(source, header, ARCHIVE_HEADER_SIZE) != ARCHIVE_HEADER_SIZE ||
      std::memcmp(header, "QVA", 3) != 0 || header[3] != 1)
    return LOAD_REFUSED;
  Archive* archive = mem_new<Archive>();
  if (!archive) return LOAD_NO_MEMORY;
  std::memcpy(archive->magic, header, 3);
  archive->version = read_u32(header + 3);
  archive->key1 = read_u32(header + 7);
  archive->key2 = read_u32(header + 11);
  archive->compressed = header[15];
  archive->scrambled = header[16];
  archive->entry_count = read_u32(header + 17);
  // The header layout: magic 0-2, version 3, keys 7 and 11, flags 15 and 16, count 17, four unused
  // words 21-36, data offset 37, 41 bytes in all.
  for (int i = 0; i < 4; ++i) archive->unused[i] = read_u32(header + 21 + 4 * i);
  archive->data_offset = read_u32(header + 37);
  // The source's size bounds both the table check and each entry's extent.
  archive->file_size = source->size;
  std::memcpy(archive->base_name, base_name, std::strlen(base_name) + 1);
  if (!read_table(source, archive)) {
    archive_free(archive);
    return LOAD_REFUSED;
  }
  *out = archive;
  return LOAD_OK;
}

LoadResult load_archive_file(const char* native_path, const char* base_name, Archive** out) {
  *out = nullptr;
  if (!native_path) return LOAD_REFUSED;
  std::string full;
  // Falls back to the given path when no full path is available, so path is never empty for a
  // loaded file.
  if (!files_full_path(native_path, full)) full = native_path;
  if (full.size() >= ARCHIVE_PATH_SIZE) return LOAD_REFUSED;
  FileStream* file = files_open_native(native_path);
  if (!file) return LOAD_REFUSED;
  int64_t size = files_size(file);
  // A negative size becomes 0, which read_table then refuses because it is smaller than the
  // header.
  ArchiveSource source = {file, nullptr, size > 0 ? uint64_t(size) : 0, 0};
  LoadResult result = load_archive(&source, base_name, out);
  // The file is closed once the table is read; archive_open_entry later reopens it through path
  // for each handle.
  files_close(file);
  if (*out) std::memcpy((*out)->path, full.c_str(), full.size() + 1);
  return result;
}

}  // namespace

int archive_read_entry_table(FileStream* file, Archive* archive) {
  if (!file || !archive) return 0;
  // The caller must have set archive->file_size; read_table seeks to the table itself.
  ArchiveSource source = {file, nullptr, archive->file_size, 0};
  return read_table(&source, archive);
}

Archive* archive_load(const char* native_path, const char* base_name) {
  Archive* archive = nullptr;
  load_archive_file(native_path, base_name, &archive);
  return archive;
}

Archive* archive_parse(const uint8_t* data, size_t size, const char* base_name) {
  if (!data) return nullptr;
  ArchiveSource source = {nullptr, data, size, 0};
  Archive* archive = nullptr;
  load_archive(&source, base_name, &archive);
  return archive;
}

void archive_free(Archive* archive) {
  if (!archive) return;
  free_entries(archive);
  mem_free(archive);
}

int archive_init() {
  if (g_archives_scanned) return 0;
  g_archives_scanned = true;
  std::vector<FilesEntry> names;
  files_list(".", names);
  Archive* tail = nullptr;
  for (const FilesEntry& name : names) {
    // Folders are skipped, and files that are no archive are skipped silently.
    if (name.is_folder) continue;
    Archive* archive = nullptr;
    if (load_archive_file(name.native_path.c_str(), name.name.c_str(), &archive) ==
        LOAD_NO_MEMORY)
      return 0;
    if (!archive) continue;
    archive->prev = tail;
    if (tail) tail->next = archive;
    else g_archives = archive;
    tail = archive;
  }
  return 1;
}

void archive_shutdown() {
  Archive* archive = g_archives;
  while (archive) {
    Archive* next = archive->next;
    archive_free(archive);
    archive = next;
  }
  g_archives = nullptr;
  g_archives_scanned = false;
}

int archive_open_entry(FileHandle* handle) {
  if (!handle || !g_archives) return 0;
  // The lookup works on a normalised copy; the handle keeps the caller's path.
  char copy[FILE_PATH_SIZE];
  // The path must end with a NUL within FILE_PATH_SIZE, or the handle is left to the disk.
  const void* end = std::memchr(handle->path, 0, FILE_PATH_SIZE);
  if (!end) return 0;
  size_t length = size_t(static_cast<const char*>(end) - handle->path);
  std::memcpy(copy, handle->path, length + 1);
  archive_normalise_name(copy);
  const char* first = copy;
  while (*first == '.' || *first == '\\') ++first;
  const char* separator = nullptr;
  for (const char* p = first; *p; p += cp_char_len(p)) {
    if (*p == '\\') {
      separator = p;
      break;
    }
  }
  // A path without a separator, or ending at one, is never looked up in an archive.
  if (!separator || !separator[1]) return 0;
  size_t first_length = size_t(separator - first);
  const char* name = separator + 1;
  uint32_t hash = archive_name_hash(name);

  Archive* owner = nullptr;
  ArchiveEntry* entry = nullptr;
  // First pass: archives whose file name begins with the first component, letter case ignored.
  for (Archive* a = g_archives; a && !entry; a = a->next) {
    if (begins_with_fold(a->base_name, first, first_length) &&
        (entry = archive_find_entry(a, hash, name)))
      owner = a;
  }
  // Second pass: any archive, so the first component only sets a preference.
  for (Archive* a = g_archives; a && !entry; a = a->next) {
    if ((entry = archive_find_entry(a, hash, name))) owner = a;
  }
  if (!entry) return 0;
  // Each handle gets its own stream, so handles on the same archive do not share a file position.
  FileStream* stream = files_open_native(owner->path);
  if (!stream) return 0;
  if (files_seek(stream, int64_t(entry_start(entry)), 0) != 0) {
    files_close(stream);
    return 0;
  }
  handle->archive_entry = entry;
  handle->stream = stream;
  // memory_stream starts at 0; a compressed entry is inflated only when slot_open or slot_load
  // runs.
  handle->memory_stream = 0;
  handle->open = slot_open;
  handle->load = slot_load;
  handle->read = slot_read;
  handle->write = slot_write;
  handle->seek = slot_seek;
  handle->tell = slot_tell;
  handle->close = slot_close;
  handle->open_write = slot_refuse;
  handle->remove = slot_refuse;
  return 1;
}
