// The RIFF WAVE reader: finds the format and the PCM data of a RIFF file held in the
// channel's FileHandle and hands the data out as it is.
//
// The walk looks at every 4-byte word after "WAVE" until it meets "fmt" and then "data"; the
// sizes of other chunks are not used. A format chunk of 16 bytes or more gives its first 16
// bytes and the walk resumes after the chunk (padded to an even size). A file where that walk
// meets no "data" (a chunk of a size that is not a multiple of 4 before it, as the LIST chunk
// common tools write) is walked again chunk by chunk, by the chunks' sizes, each odd size
// followed by its pad byte; every file the word walk opens opens as it did.
#include <cstring>

#include "sound/sound.h"

namespace {

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

size_t file_read(FileHandle* f, void* buffer, size_t bytes) {
  if (!f->data) return 0;
  return file_memory_read(f->data, f->size, &f->position, buffer, 1, bytes);
}

bool read_exact(FileHandle* f, void* buffer, size_t bytes) { return file_read(f, buffer, bytes) == bytes; }

bool read_u32(FileHandle* f, uint32_t* value) {
  uint8_t b[4];
  if (!read_exact(f, b, 4)) return false;
  *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int wave_read_format(AudioFormat* format, FileHandle* file, int16_t* format_flag) {
  if (!format || !file || !format_flag) return 0;
  uint32_t size = 0;
  if (!read_u32(file, &size) || size < 16) return 0;
  const uint32_t start = file->position;
  uint8_t b[16];
  if (!read_exact(file, b, 16)) return 0;
  AudioFormat f{};
  f.format_tag = le16(b);
  f.channels = le16(b + 2);
  f.samples_per_sec = le32(b + 4);
  f.avg_bytes_per_sec = le32(b + 8);
  f.block_align = le16(b + 12);
  f.bits_per_sample = le16(b + 14);
  if (f.format_tag == WAVE_FORMAT_EXTENSIBLE) {
    *format_flag = -2;
    return 0;
  }
  if (f.format_tag != WAVE_FORMAT_PCM) return 0;
  if (f.channels != 1 && f.channels != 2) return 0;
  if (f.bits_per_sample != 8 && f.bits_per_sample != 16) return 0;
  if (f.block_align != f.channels * f.bits_per_sample / 8) return 0;
  // Under 1,000 bytes a second the halves of a buffer would hold no bytes.
  if (f.avg_bytes_per_sec < 1000) return 0;
  *format = f;
  *format_flag = 1;
  // Past the chunk, padded to an even size.
  const uint64_t next = uint64_t(start) + size + (size & 1);
  if (next > file->size) return 0;
  file->position = uint32_t(next);
  return 1;
}

namespace {

enum class Walk { OPENED, REFUSED, NO_DATA };

// The "data" chunk's header was read: the data start is here, its size clamped to the file.
Walk take_data(SoundChannel* ch, uint32_t bytes) {
  FileHandle* f = &ch->file;
  const uint32_t start = f->position;
  const uint32_t left = f->size - start;
  if (bytes > left) bytes = left;
  if (bytes > 0x7FFFFFFFu) return Walk::REFUSED;
  ch->data_start = int(start);
  ch->data_bytes.store(int(bytes));
  return Walk::OPENED;
}

Walk take_format(SoundChannel* ch) {
  int16_t flag = 0;
  const int ok = wave_read_format(&ch->format, &ch->file, &flag);
  ch->format_flag = flag;
  return ok ? Walk::OPENED : Walk::REFUSED;
}

// Every 4-byte word from just after "WAVE".
Walk walk_words(SoundChannel* ch) {
  FileHandle* f = &ch->file;
  f->position = 12;
  bool have_format = false;
  uint8_t word[4];
  for (;;) {
    if (!read_exact(f, word, 4)) return Walk::NO_DATA;
    if (std::memcmp(word, "fmt", 3) == 0) {
      if (take_format(ch) != Walk::OPENED) return Walk::REFUSED;
      have_format = true;
    } else if (std::memcmp(word, "data", 4) == 0) {
      // Data before any format cannot be played.
      uint32_t bytes = 0;
      if (!have_format || !read_u32(f, &bytes)) return Walk::REFUSED;
      return take_data(ch, bytes);
    }
    if (f->position > f->size) return Walk::NO_DATA;
  }
}

// Chunk by chunk from just after "WAVE", by the sizes in the chunks' headers.
Walk walk_chunks(SoundChannel* ch) {
  FileHandle* f = &ch->file;
  bool have_format = false;
  uint64_t at = 12;
  while (at + 8 <= f->size) {
    const uint8_t* head = f->data + at;
    const uint32_t size = le32(head + 4);
    f->position = uint32_t(at + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (take_format(ch) != Walk::OPENED) return Walk::REFUSED;
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return Walk::REFUSED;
      f->position = uint32_t(at + 8);
      return take_data(ch, size);
    }
    at += 8 + uint64_t(size) + (size & 1);
  }
  return Walk::NO_DATA;
}

}  // namespace

int wave_open(SoundChannel* ch) {
  if (!ch) return 0;
  FileHandle* f = &ch->file;
  if (!f->data) return 0;
  f->position = 0;
  uint8_t word[4];
  if (!read_exact(f, word, 4) || std::memcmp(word, "RIFF", 4) != 0) return 0;
  if (file_memory_seek(f->size, &f->position, 4, 1) != 0) return 0;
  if (!read_exact(f, word, 4) || std::memcmp(word, "WAVE", 4) != 0) return 0;
  ch->format_flag = 0;
  Walk walk = walk_words(ch);
  if (walk == Walk::NO_DATA) {
    ch->format_flag = 0;
    walk = walk_chunks(ch);
  }
  if (walk != Walk::OPENED) return 0;
  ch->seek = wave_seek;
  ch->close = wave_close;
  ch->read = wave_read;
  return 1;
}

int wave_read(SoundChannel* ch, void* buffer, int bytes) {
  if (!ch || !buffer || bytes <= 0 || ch->format_flag != 1) return 0;
  return int(file_read(&ch->file, buffer, size_t(bytes)));
}

int wave_seek(SoundChannel* ch, int64_t position) {
  if (!ch) return 0;
  if (position < 0) position = 0;
  if (position > ch->file.size) position = ch->file.size;
  ch->file.position = uint32_t(position);
  return 1;
}

int wave_close(SoundChannel*) { return 1; }
