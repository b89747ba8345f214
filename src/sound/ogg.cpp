// The Ogg Vorbis reader: vorbisfile over the bytes held in the channel's FileHandle, giving
// 16-bit signed little-endian PCM.
#include <vorbis/vorbisfile.h>

#include <climits>
#include <cstdio>

#include "core/mem.h"
#include "sound/sound.h"

namespace {

size_t io_read(void* ptr, size_t size, size_t count, void* source) {
  FileHandle* f = static_cast<FileHandle*>(source);
  if (!f->data || size == 0) return 0;
  return file_memory_read(f->data, f->size, &f->position, ptr, size, count);
}

// As fseek: 0, or -1 for an unknown origin or a position before the start. A position past
// the end is clamped to the end (the bytes there read as the end of the data).
int io_seek(void* source, int64_t offset, int origin) {
  FileHandle* f = static_cast<FileHandle*>(source);
  int64_t base;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->position; break;
    case SEEK_END: base = f->size; break;
    default: return -1;
  }
  const int64_t at = base + offset;
  if (at < 0) return -1;
  f->position = at > int64_t(f->size) ? f->size : uint32_t(at);
  return 0;
}

long io_tell(void* source) { return long(static_cast<FileHandle*>(source)->position); }

size_t cb_read(void* ptr, size_t size, size_t count, void* source) {
  return OGG_FILE_CALLBACKS.read(ptr, size, count, source);
}
int cb_seek(void* source, ogg_int64_t offset, int origin) {
  return OGG_FILE_CALLBACKS.seek(source, int64_t(offset), origin);
}
long cb_tell(void* source) { return OGG_FILE_CALLBACKS.tell(source); }

OggVorbis_File* vf(SoundChannel* ch) { return static_cast<OggVorbis_File*>(ch->ogg); }

}  // namespace

// No close entry: the channel releases its FileHandle itself.
OggFileCallbacks OGG_FILE_CALLBACKS = {io_read, io_seek, nullptr, io_tell};

int ogg_stream_open(SoundChannel* ch) {
  if (!ch || !ch->file.data) return 0;
  ch->file.position = 0;
  OggVorbis_File* file = static_cast<OggVorbis_File*>(mem_alloc(sizeof(OggVorbis_File)));
  if (!file) return 0;
  ov_callbacks callbacks{};
  callbacks.read_func = cb_read;
  callbacks.seek_func = cb_seek;
  callbacks.close_func = nullptr;
  callbacks.tell_func = cb_tell;
  if (ov_open_callbacks(&ch->file, file, nullptr, 0, callbacks) != 0) {
    mem_free(file);
    return 0;
  }
  vorbis_info* info = ov_seekable(file) ? ov_info(file, -1) : nullptr;
  const ogg_int64_t samples = info ? ov_pcm_total(file, -1) : -1;
  // Refused: a stream that cannot seek, more than two channels, more than 2^31 - 1 bytes.
  if (!info || info->channels < 1 || info->channels > 2 || info->rate < 1 || samples < 0 ||
      samples * info->channels * 2 > INT_MAX) {
    ov_clear(file);
    mem_free(file);
    return 0;
  }
  AudioFormat& fmt = ch->format;
  fmt.format_tag = 1;
  fmt.channels = uint16_t(info->channels);
  fmt.samples_per_sec = uint32_t(info->rate);
  fmt.bits_per_sample = 16;
  fmt.block_align = uint16_t(info->channels * 2);
  fmt.avg_bytes_per_sec = uint32_t(info->rate) * fmt.block_align;
  ch->data_bytes.store(int(samples * fmt.block_align));
  ch->format_flag = 1;
  ch->data_start = int(ov_pcm_tell(file) * fmt.block_align);
  ch->ogg = file;
  ch->seek = ogg_stream_seek;
  ch->close = ogg_stream_close;
  ch->read = ogg_stream_read;
  ov_pcm_seek(file, 0);
  return 1;
}

int ogg_stream_read(SoundChannel* ch, void* buffer, int bytes) {
  if (!ch || !ch->ogg || !buffer || bytes <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < bytes) {
    const int ask = bytes - done < 4096 ? bytes - done : 4096;
    int section = 0;
    const long got = ov_read(vf(ch), out + done, ask, 0, 2, 1, &section);
    if (got <= 0) break;
    done += int(got);
  }
  return done;
}

int ogg_stream_seek(SoundChannel* ch, int64_t position) {
  if (!ch || !ch->ogg || ch->format.block_align == 0) return 0;
  ov_pcm_seek(vf(ch), position / ch->format.block_align);
  return 1;
}

int ogg_stream_close(SoundChannel* ch) {
  if (!ch || !ch->ogg) return 0;
  ov_clear(vf(ch));
  return 1;
}
