// The Ogg Vorbis and RIFF WAVE readers over the input bytes, as a channel opens them: Ogg
// first, then WAVE; whatever opens is read to its end (at most 8 MiB).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mem.h"
#include "sound/sound.h"

namespace {

void read_all(SoundChannel* ch) {
  static uint8_t buffer[16384];
  size_t total = 0;
  ch->seek(ch, ch->data_start);
  while (total < (8u << 20)) {
    const int got = ch->read(ch, buffer, int(sizeof buffer));
    if (got < 0 || got > int(sizeof buffer)) std::abort();
    if (got == 0) break;
    total += size_t(got);
  }
}

void check_format(const SoundChannel* ch) {
  const AudioFormat& f = ch->format;
  if (f.format_tag != 1 || (f.channels != 1 && f.channels != 2) ||
      (f.bits_per_sample != 8 && f.bits_per_sample != 16) ||
      f.block_align != f.channels * f.bits_per_sample / 8 || ch->data_bytes.load() < 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFu) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(size + 64, 0);  // loaded data is followed by zero bytes
  {
    SoundChannel ch{};
    ch.file.data = bytes.data();
    ch.file.size = uint32_t(size);
    if (ogg_stream_open(&ch)) {
      check_format(&ch);
      read_all(&ch);
      ogg_stream_close(&ch);
      mem_free(ch.ogg);
    } else if (ch.ogg) {
      std::abort();
    }
  }
  {
    SoundChannel ch{};
    ch.file.data = bytes.data();
    ch.file.size = uint32_t(size);
    if (wave_open(&ch)) {
      check_format(&ch);
      if (int64_t(ch.data_start) + ch.data_bytes.load() > int64_t(size)) std::abort();
      read_all(&ch);
    }
  }
  return 0;
}
