/*
 * Builds an archive image in memory, one entry at a time: each entry's name goes through
 * archive_normalise_name, its bytes are optionally deflated, and then a prefix of them is
 * optionally scrambled with a key derived from the name hash, the keys and the unpacked size. Each
 * entry adds a record to a table buffer and its stored bytes to a data buffer. The header goes
 * first, then the table, then the data. The optional ArchiveLayout is filled with offsets relative
 * to each buffer, and these are shifted to file offsets at the end.
 */
#include "archive_writer.h"

#include <zlib.h>

#include <algorithm>

#include "core/archive_format.h"

namespace {

// Little-endian, low byte first: 0x01020304 is pushed as 04 03 02 01.
void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// The buffer is sized by compressBound, and compress2 then lowers size to the bytes actually
// written.
std::vector<uint8_t> deflate_all(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

}  // namespace

void archive_put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> archive_build(const std::vector<ArchiveWriterEntry>& entries,
                                   const ArchiveWriterOptions& options, ArchiveLayout* layout) {
  std::vector<uint8_t> table;
  std::vector<uint8_t> data;
  ArchiveLayout where;
  for (size_t index = 0; index < entries.size(); ++index) {
    const ArchiveWriterEntry& entry = entries[index];
    std::string name = entry.name;
    archive_normalise_name(name.data());
    std::vector<uint8_t> stored = options.compressed ? deflate_all(entry.data) : entry.data;
    // The size before compression, which the scramble key and the record both use.
    uint32_t unpacked = uint32_t(entry.data.size());
    if (options.scrambled) {
      uint32_t hash = archive_hash_bytes(name.data(), name.size());
      uint32_t key = archive_entry_key(hash, options.key1, options.key2, unpacked);
      // Only the first name.size() + ARCHIVE_SCRAMBLE_EXTRA bytes are scrambled, and min keeps a
      // short payload within bounds.
      size_t prefix = std::min(stored.size(), name.size() + ARCHIVE_SCRAMBLE_EXTRA);
      for (size_t i = 0; i < prefix; ++i)
        stored[i] = archive_scramble_byte(stored[i], key, uint32_t(i));
    }
    where.record_offsets.push_back(table.size());
    // Record: name length, masked name, type byte, a zero word, data offset, stored size and
    // unpacked size. That is 21 + n bytes for an n-byte name.
    append_u32(table, uint32_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
      table.push_back(uint8_t(uint8_t(name[i]) ^ archive_name_mask(options.key1, options.key2,
                                                                   uint32_t(index), uint32_t(i))));
    table.push_back(entry.type);
    append_u32(table, 0);
    // The offset counts from the start of the data area, not from the start of the file.
    append_u32(table, uint32_t(data.size()));
    append_u32(table, uint32_t(stored.size()));
    append_u32(table, unpacked);
    where.data_offsets.push_back(data.size());
    where.stored_sizes.push_back(uint32_t(stored.size()));
    data.insert(data.end(), stored.begin(), stored.end());
  }

  // The header is 41 bytes: magic 3, version, key1 and key2 at 4 each, two flag bytes, count 4,
  // four zero words and the table size 4.
  std::vector<uint8_t> out = {'Q', 'V', 'A'};
  append_u32(out, options.version);
  append_u32(out, options.key1);
  append_u32(out, options.key2);
  out.push_back(options.compressed ? 1 : 0);
  out.push_back(options.scrambled ? 1 : 0);
  append_u32(out, uint32_t(entries.size()));
  for (int i = 0; i < 4; ++i) append_u32(out, 0);
  append_u32(out, uint32_t(table.size()));  // entry data follow the table
  size_t table_start = out.size();
  out.insert(out.end(), table.begin(), table.end());
  size_t data_start = out.size();
  out.insert(out.end(), data.begin(), data.end());
  if (layout) {
    // This turns the buffer-relative offsets into file offsets.
    for (size_t& offset : where.record_offsets) offset += table_start;
    for (size_t& offset : where.data_offsets) offset += data_start;
    *layout = where;
  }
  return out;
}
