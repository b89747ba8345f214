// Sound files built at test time: RIFF WAVE by hand (with room for malformed variants) and
// Ogg Vorbis through libvorbisenc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The 16 bytes of a PCM "fmt " body; block align and bytes per second follow the others
// unless given.
struct WavFormat {
  uint16_t tag = 1;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  int64_t avg_bytes = -1;  // -1: rate * block
  int block = -1;          // -1: channels * bits / 8
};
Bytes wav_fmt_body(const WavFormat& format, size_t extra = 0);

struct WavChunk {
  std::string id;  // four characters
  Bytes body;
  int64_t declared = -1;  // the size written into the header; -1: the body's size
};
// "RIFF" size "WAVE" and the chunks (odd bodies padded); the magic words may be replaced.
Bytes riff_write(const std::vector<WavChunk>& chunks, const char* riff = "RIFF",
                 const char* wave = "WAVE");
// A plain file: fmt then data.
Bytes wav_write(const WavFormat& format, const Bytes& pcm);
// The layout ffmpeg writes by default: fmt, a 26-byte LIST chunk naming the writing tool,
// then data (which then starts 2 bytes off a 4-byte boundary, at byte 78).
Bytes wav_write_ffmpeg(const WavFormat& format, const Bytes& pcm);

// PCM of a deterministic signal: `frames` frames of the given layout (8-bit unsigned or
// 16-bit signed little-endian), distinct per channel and never constant.
Bytes pcm_pattern(int channels, int bits, int frames, uint32_t seed = 1);
// A sine of `hz` at `amplitude` (16-bit, both channels alike).
Bytes pcm_sine(int channels, uint32_t rate, int frames, double hz, int amplitude);

// An Ogg Vorbis file (quality 0.4) of 16-bit interleaved PCM. Channels 1..8 allowed.
Bytes ogg_write(int channels, uint32_t rate, const Bytes& pcm16);
