// The WAV and Ogg Vorbis readers over hostile input, and one sound from every source.
#include <vorbis/vorbisfile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "archive_writer.h"
#include "core/archive.h"
#include "core/mem.h"
#include "sound/sound.h"
#include "sound_fixture.h"

namespace {

// A channel record over bytes held in memory, as a loaded FileHandle holds them.
struct Reader {
  // Copies the bytes and pads the copy with 64 zero bytes, while `file.size` reports only the
  // unpadded length. A read a few bytes past the reported end therefore lands in zeroed memory
  // inside the buffer.
  explicit Reader(const Bytes& bytes) : data(bytes) {
    data.resize(bytes.size() + 64, 0);
    ch.file.data = data.data();
    ch.file.size = uint32_t(bytes.size());
  }
  // Only a channel that `ogg_stream_open` accepted holds `ch.ogg`. A refused or WAV channel leaves
  // it null, so the destructor does nothing for those.
  ~Reader() {
    if (ch.ogg) {
      ogg_stream_close(&ch);
      mem_free(ch.ogg);
    }
  }
  // Reads from `data_start` in 3000-byte pieces until the channel's read returns zero or less. The
  // cap of 64u << 20 (67,108,864 bytes) ends the loop if a reader keeps returning data.
  Bytes read_all() {
    Bytes out;
    uint8_t buffer[3000];
    // Goes through the channel's own function pointers, which `wave_open` or `ogg_stream_open`
    // set. It must not be called on a refused channel, whose `read` stays null.
    ch.seek(&ch, ch.data_start);
    for (;;) {
      const int got = ch.read(&ch, buffer, sizeof buffer);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
      if (out.size() > (64u << 20)) break;
    }
    return out;
  }
  Bytes data;
  SoundChannel ch{};
};

// Each case gives the expected open result, the data offset and length, the channel count and the
// format flag. For "plain", the 12-byte RIFF header, 8 + 16 bytes of fmt and the 8-byte data
// header put the data at 44. The 200 bytes are 50 frames of 2 channels at 2 bytes.
TEST(WaveReader, HostileFilesTable) {
  const Bytes pcm = pcm_pattern(2, 16, 50);  // 200 bytes
  const Bytes fmt = wav_fmt_body(WavFormat{});
  // Sixteen bytes: the list type, then an INAM subchunk of size 4 holding "abc" and a zero. As the
  // first chunk it moves fmt and data on by 24, so the data starts at 68.
  const Bytes list = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 4, 0, 0, 0, 'a', 'b', 'c', 0};
  // A list type, then a "data" word with size 8 and eight bytes of 7. Inside this LIST the word
  // sits at 48, so the "LIST holding data" case expects data at 56 with 8 bytes.
  Bytes list_data = {'x', 'x', 'x', 'x', 'd', 'a', 't', 'a', 8, 0, 0, 0};
  list_data.resize(list_data.size() + 8, 7);
  auto with_fmt = [&](WavFormat f) { return riff_write({{"fmt ", wav_fmt_body(f)}, {"data", pcm}}); };
  // Each format starts from the defaults and changes only the fields set below. The table expects
  // 999 bytes a second at 200 Hz to be refused and 1000 at 250 Hz to be accepted.
  WavFormat tag3, ch3, ch0, bits24, align, slow, extensible, mono8, slowest;
  tag3.tag = 3;
  ch3.channels = 3;
  ch0.channels = 0;
  bits24.bits = 24;
  align.block = 2;
  slow.rate = 200;
  slow.avg_bytes = 999;
  slowest.rate = 250;
  slowest.avg_bytes = 1000;
  extensible.tag = 0xFFFE;
  mono8.channels = 1;
  mono8.bits = 8;
  mono8.rate = 11025;
  Bytes plain = wav_write(WavFormat{}, pcm);
  // Five bytes and a pad byte: the chunk after it starts 2 bytes off a 4-byte boundary.
  const Bytes odd = {1, 2, 3, 4, 5};
  // The junk chunk takes 8 + 5 + 1 pad bytes, so the data header starts at 50 and the data at 58.
  // Cutting this file at 54 leaves the "data" word but not its size.
  const Bytes odd_file = riff_write({{"fmt ", fmt}, {"junk", odd}, {"data", pcm}});
  struct Case {
    const char* what;
    Bytes file;
    int result;
    int start;
    int bytes;
    int channels;
    int flag;
  } cases[] = {
      {"plain", plain, 1, 44, 200, 2, 1},
      {"mono 8-bit", riff_write({{"fmt ", wav_fmt_body(mono8)}, {"data", Bytes(100, 0x80)}}), 1, 44, 100, 1, 1},
      {"LIST before fmt", riff_write({{"LIST", list}, {"fmt ", fmt}, {"data", pcm}}), 1, 68, 200, 2, 1},
      // The walk looks at every word: a "data" word inside a chunk is taken as the data.
      {"LIST holding data", riff_write({{"fmt ", fmt}, {"LIST", list_data}, {"data", pcm}}), 1, 56, 8, 2, 1},
      {"RIFX", riff_write({{"fmt ", fmt}, {"data", pcm}}, "RIFX"), 0, 0, 0, 0, 0},
      {"WAVF", riff_write({{"fmt ", fmt}, {"data", pcm}}, "RIFF", "WAVF"), 0, 0, 0, 0, 0},
      {"EXTENSIBLE", with_fmt(extensible), 0, 0, 0, 0, -2},
      {"fmt of 18", riff_write({{"fmt ", wav_fmt_body(WavFormat{}, 2)}, {"data", pcm}}), 1, 46, 200, 2, 1},
      {"fmt of 17, padded", riff_write({{"fmt ", wav_fmt_body(WavFormat{}, 1)}, {"data", pcm}}), 1, 46, 200, 2, 1},
      {"fmt of 14", riff_write({{"fmt ", Bytes(fmt.begin(), fmt.begin() + 14)}, {"data", pcm}}), 0, 0, 0, 0, 0},
      {"fmt of 15", riff_write({{"fmt ", Bytes(fmt.begin(), fmt.begin() + 15)}, {"data", pcm}}), 0, 0, 0, 0, 0},
      {"tag 3", with_fmt(tag3), 0, 0, 0, 0, 1},
      {"3 channels", with_fmt(ch3), 0, 0, 0, 0, 1},
      {"0 channels", with_fmt(ch0), 0, 0, 0, 0, 1},
      {"24 bits", with_fmt(bits24), 0, 0, 0, 0, 1},
      {"block align", with_fmt(align), 0, 0, 0, 0, 1},
      {"999 bytes a second", with_fmt(slow), 0, 0, 0, 0, 1},
      {"1000 bytes a second", with_fmt(slowest), 1, 44, 200, 2, 1},
      {"data before fmt", riff_write({{"data", pcm}, {"fmt ", fmt}}), 0, 0, 0, 0, 1},
      {"data past the end", riff_write({{"fmt ", fmt}, {"data", pcm, 1000000}}), 1, 44, 200, 2, 1},
      {"no data", riff_write({{"fmt ", fmt}}), 0, 0, 0, 0, 1},
      {"cut in a header", Bytes(plain.begin(), plain.begin() + 30), 0, 0, 0, 0, 1},
      {"cut in the data size", Bytes(plain.begin(), plain.begin() + 42), 0, 0, 0, 0, 1},
      {"empty", Bytes(), 0, 0, 0, 0, 1},
      // Where the words meet no "data", the chunks' sizes lead to it.
      {"ffmpeg's LIST", wav_write_ffmpeg(WavFormat{}, pcm), 1, 78, 200, 2, 1},
      {"odd chunk and its pad byte", riff_write({{"fmt ", fmt}, {"junk", odd}, {"data", pcm}}), 1, 58, 200, 2, 1},
      {"odd chunk, data past the end", riff_write({{"fmt ", fmt}, {"junk", odd}, {"data", pcm, 1000000}}), 1, 58, 200, 2, 1},
      {"odd chunk before fmt", riff_write({{"junk", odd}, {"fmt ", fmt}, {"data", pcm}}), 1, 58, 200, 2, 1},
      {"odd chunk, data before fmt", riff_write({{"junk", odd}, {"data", pcm}, {"fmt ", fmt}}), 0, 0, 0, 0, 0},
      {"odd chunk, no data", riff_write({{"fmt ", fmt}, {"junk", odd}}), 0, 0, 0, 0, 1},
      {"odd chunk, EXTENSIBLE", riff_write({{"junk", odd}, {"fmt ", wav_fmt_body(extensible)}, {"data", pcm}}), 0, 0, 0, 0, -2},
      {"odd chunk, 24 bits", riff_write({{"junk", odd}, {"fmt ", wav_fmt_body(bits24)}, {"data", pcm}}), 0, 0, 0, 0, 1},
      {"odd chunk of a size past the end", riff_write({{"fmt ", fmt}, {"junk", odd, 0xFFFFFFF0}, {"data", pcm}}), 0, 0, 0, 0, 1},
      {"odd chunk, cut in the data header", Bytes(odd_file.begin(), odd_file.begin() + 54), 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.file);
    // ASSERT ends the whole test at the first wrong result, because the checks below read fields
    // that only a successful open sets.
    ASSERT_EQ(wave_open(&r.ch), c.result);
    if (c.flag == -2) {
      EXPECT_EQ(r.ch.format_flag, -2);
    }
    // A refused open must leave `read` null, so nothing can read the channel.
    if (!c.result) {
      EXPECT_EQ(r.ch.read, nullptr);
      continue;
    }
    EXPECT_EQ(r.ch.format_flag, 1);
    EXPECT_EQ(r.ch.data_start, c.start);
    EXPECT_EQ(r.ch.data_bytes.load(), c.bytes);
    EXPECT_EQ(r.ch.format.channels, c.channels);
    const Bytes data = r.read_all();
    // The reader may return more than `data_bytes`. Only the first `c.bytes` are compared, and
    // they must be the file's own bytes at `data_start`.
    ASSERT_GE(data.size(), size_t(c.bytes));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.bytes, c.file.begin() + c.start));
  }
}

// libvorbisfile straight over the bytes, for comparison.
struct Memory {
  const Bytes* bytes;
  size_t at;
};
// Returns whole items only: n = min(left / size, count). With size 1 it copies min(left, count)
// bytes. At the end `left` is 0, so it returns 0, which libvorbisfile takes as end of file.
size_t mem_read(void* ptr, size_t size, size_t count, void* source) {
  Memory* m = static_cast<Memory*>(source);
  const size_t left = m->bytes->size() - m->at;
  const size_t n = std::min(left / size, count);
  std::memcpy(ptr, m->bytes->data() + m->at, n * size);
  m->at += n * size;
  return n;
}
// Picks the base from `whence` and refuses a negative target with -1. A target past the end is
// clamped to the size. Example: SEEK_END with -10 on 100 bytes gives 90.
int mem_seek(void* source, ogg_int64_t offset, int whence) {
  Memory* m = static_cast<Memory*>(source);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->bytes->size());
  int64_t at = base + offset;
  if (at < 0) return -1;
  m->at = size_t(std::min<int64_t>(at, int64_t(m->bytes->size())));
  return 0;
}
long mem_tell(void* source) { return long(static_cast<Memory*>(source)->at); }

// Decodes the whole file with libvorbisfile alone, as little-endian signed 16-bit samples
// (`ov_read` arguments 0, 2, 1). The close callback is null, so only `ov_clear` releases decoder
// state. A stream it cannot open yields empty output.
Bytes bare_decode(const Bytes& file) {
  Memory m{&file, 0};
  OggVorbis_File vf;
  ov_callbacks cb{mem_read, mem_seek, nullptr, mem_tell};
  Bytes out;
  if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return out;
  char buffer[4096];
  int section = 0;
  long got;
  while ((got = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &section)) > 0)
    out.insert(out.end(), buffer, buffer + got);
  ov_clear(&vf);
  return out;
}

int failing_seek(void*, int64_t, int) { return -1; }

TEST(OggReader, HostileStreamsTable) {
  const Bytes mono = ogg_write(1, 22050, pcm_sine(1, 22050, 11025, 300, 12000));
  const Bytes stereo = ogg_write(2, 44100, pcm_pattern(2, 16, 30000));
  ASSERT_FALSE(mono.empty());
  Bytes corrupt = stereo;
  // XORs bytes 28 through 59 with 0x5A, so the stream's opening bytes no longer parse and the case
  // expects a refused open.
  for (size_t i = 28; i < 60 && i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  struct Case {
    const char* what;
    Bytes file;
    int result;
    int channels;
    uint32_t rate;
  } cases[] = {
      {"mono 22,050", mono, 1, 1, 22050},
      {"stereo 44,100", stereo, 1, 2, 44100},
      {"cut in half", Bytes(stereo.begin(), stereo.begin() + long(stereo.size() / 2)), 1, 2, 44100},
      {"corrupted header", corrupt, 0, 0, 0},
      {"three channels", ogg_write(3, 22050, pcm_pattern(3, 16, 4000)), 0, 0, 0},
      {"a WAV", wav_write(WavFormat{}, pcm_pattern(2, 16, 100)), 0, 0, 0},
      {"empty", Bytes(), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.file);
    ASSERT_EQ(ogg_stream_open(&r.ch), c.result);
    if (!c.result) {
      EXPECT_EQ(r.ch.ogg, nullptr);
      continue;
    }
    EXPECT_EQ(r.ch.format.channels, c.channels);
    EXPECT_EQ(r.ch.format.samples_per_sec, c.rate);
    // The channel reports 16-bit PCM, so a frame is 2 bytes a channel. Stereo at 44,100 gives
    // 4-byte blocks and 176,400 bytes a second.
    EXPECT_EQ(r.ch.format.block_align, c.channels * 2);
    EXPECT_EQ(r.ch.format.avg_bytes_per_sec, c.rate * c.channels * 2);
    EXPECT_EQ(r.ch.data_start, 0);
    const Bytes decoded = r.read_all();
    // The channel's output must match libvorbisfile's own decode byte for byte.
    EXPECT_EQ(decoded, bare_decode(c.file));
    // A cut stream decodes what the library gives; the channel ends its data at the first
    // short read.
    if (c.what[0] == 'c') continue;
    // For a whole stream, the length the channel reports equals what it actually decodes.
    EXPECT_EQ(int(decoded.size()), r.ch.data_bytes.load());
    // A seek goes to a byte position of the PCM.
    ASSERT_GE(decoded.size(), 4400u);
    ogg_stream_seek(&r.ch, 4000);
    uint8_t part[400];
    // After the seek, 400 bytes must come back and equal bytes 4000 to 4399 of the full decode.
    ASSERT_EQ(ogg_stream_read(&r.ch, part, sizeof part), 400);
    EXPECT_TRUE(std::equal(part, part + 400, decoded.begin() + 4000));
    // A zero-length read returns 0.
    EXPECT_EQ(ogg_stream_read(&r.ch, part, 0), 0);
  }
  // A stream whose seek fails is refused.
  auto seek = OGG_FILE_CALLBACKS.seek;
  OGG_FILE_CALLBACKS.seek = failing_seek;
  {
    Reader r(stereo);
    EXPECT_EQ(ogg_stream_open(&r.ch), 0);
    EXPECT_EQ(r.ch.ogg, nullptr);
  }
  OGG_FILE_CALLBACKS.seek = seek;
}

using SoundSources = SoundFixture;

// The same WAV and Ogg files are opened from three sources: loose in the folder, from a compressed
// archive, and from preloaded files. Each source must decode to identical bytes. Names are given
// without their extensions.
TEST_F(SoundSources, OneSoundFromEverySourceGivesTheSameBytes) {
  const Bytes pcm = pcm_pattern(2, 16, 3000);
  const Bytes wav = wav_write(WavFormat{}, pcm);
  const Bytes ogg = ogg_write(2, 44100, pcm_sine(2, 44100, 8000, 500, 10000));
  folder_.write("loose/s.wav", wav);
  folder_.write("loose/m.ogg", ogg);
  folder_.write("packed/p.wav", wav);
  folder_.write("packed/q.ogg", ogg);
  ArchiveWriterOptions options;
  options.compressed = true;
  folder_.write("arc.qva", archive_build({{"a/s.wav", wav, 0}, {"a/m.ogg", ogg, 0}}, options));
  // The archive and the preloads are set up only after the files are written.
  ASSERT_EQ(archive_init(), 1);
  ASSERT_EQ(file_preload("packed/p.wav", 0), 1);
  ASSERT_EQ(file_preload("packed/q.ogg", 0), 1);
  // Allocates `data_bytes`, seeks to the data and reads everything in one call. The result is
  // shrunk to the count that call returned.
  auto decoded = [](SoundChannel* ch) {
    Bytes out(size_t(ch->data_bytes.load()));
    ch->seek(ch, ch->data_start);
    out.resize(size_t(ch->read(ch, out.data(), int(out.size()))));
    return out;
  };
  for (const char* name : {"s", "m"}) {
    SCOPED_TRACE(name);
    const std::string loose = std::string("loose/") + name;
    const std::string archived = std::string("arc/a/") + name;
    // The preloaded WAV is named p and the Ogg q.
    const std::string cached = std::string("packed/") + (name[0] == 's' ? "p" : "q");
    SoundChannel* a = make("SE", loose.c_str());
    SoundChannel* b = make("SE", archived.c_str());
    SoundChannel* c = make("SE", cached.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes from_disk = decoded(a);
    EXPECT_FALSE(from_disk.empty());
    EXPECT_EQ(decoded(b), from_disk);
    EXPECT_EQ(decoded(c), from_disk);
  }
  // The WAV path must return the PCM exactly as written.
  EXPECT_EQ(decoded(made_[0]), pcm);
  // Preloads and the archive are torn down in the reverse of their set-up order.
  file_unload(nullptr);
  archive_shutdown();
}

}  // namespace
