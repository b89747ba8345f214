// Sound: the mixer's 16 channels of 44.1 kHz stereo at distinct gains beside a plain loop that
// applies the same gains with saturation (target: at most 1.5 times its time), and Ogg Vorbis
// decoding through the channel's reader beside bare libvorbisfile on the same bytes in
// memory (target: at most 1.1). Ratios of one run each (median of five alternating rounds).
#include <benchmark/benchmark.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "platform/audio.h"
#include "ratio.h"
#include "sound/sound.h"
#include "sound_writer.h"

namespace {

constexpr int kChannels = 16;
constexpr uint32_t kFrames = 44100;  // one second of each source
// One second is not a whole number of chunks: 43 chunks cover 44,032 frames, leaving 68 for a
// last, shorter chunk.
constexpr uint32_t kChunk = 1024;    // frames per mix call, as SDL asks

std::vector<Bytes>& sources() {
  static std::vector<Bytes> s = [] {
    std::vector<Bytes> v;
    // Each channel gets its own 16-bit stereo pattern of one second; the last argument differs per
    // channel so no two sources match.
    for (int i = 0; i < kChannels; ++i) v.push_back(pcm_pattern(2, 16, int(kFrames), uint32_t(i + 1)));
    return v;
  }();
  return s;
}

// Gains step down by 100 per channel, from 0 for channel 0 to -1500 for channel 15.
int32_t volume_of(int i) { return -100 * i; }

void BM_Mixer(benchmark::State& state) {
  // 2 channels of 16 bits make 4 bytes per frame, so one second is 44100 * 4 bytes.
  AudioFormat f{1, 2, 44100, 44100 * 4, 4, 16};
  std::vector<AudioBuffer*> buffers;
  for (int i = 0; i < kChannels; ++i) {
    AudioBuffer* b = audio_buffer_create(&f, kFrames * 4);
    void* p1;
    uint32_t n1;
    // The whole buffer is locked; n1 is its size, one second of frames, which equals the source's
    // length.
    audio_buffer_lock(b, 0, 0, &p1, &n1, nullptr, nullptr, AUDIO_LOCK_ENTIRE_BUFFER);
    std::memcpy(p1, sources()[size_t(i)].data(), n1);
    audio_buffer_unlock(b, p1, n1, nullptr, 0);
    audio_buffer_set_volume(b, volume_of(i));
    audio_buffer_play(b, 1);
    buffers.push_back(b);
  }
  // Stereo is interleaved, so a chunk holds kChunk * 2 samples.
  std::vector<int16_t> out(kChunk * 2);
  ratio_run_batched(state, [&] {
    for (uint32_t done = 0; done < kFrames; done += kChunk) audio_render(out.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  });
  for (AudioBuffer* b : buffers) audio_buffer_release(b);
}

void BM_PlainLoop(benchmark::State& state) {
  std::vector<const int16_t*> src;
  std::vector<int32_t> gains;
  for (int i = 0; i < kChannels; ++i) {
    src.push_back(reinterpret_cast<const int16_t*>(sources()[size_t(i)].data()));
    // The same volume-to-gain conversion as the mixer's, so both sides scale by equal factors.
    gains.push_back(audio_gain(volume_of(i)));
  }
  std::vector<int32_t> acc(kChunk * 2);
  std::vector<int16_t> out(kChunk * 2);
  ratio_run_batched(state, [&] {
    for (uint32_t done = 0; done < kFrames; done += kChunk) {
      const uint32_t n = std::min(kChunk, kFrames - done);
      // The 32-bit accumulator is cleared per chunk so the 16 channels can sum past the 16-bit
      // range before clamping.
      std::fill(acc.begin(), acc.end(), 0);
      for (int c = 0; c < kChannels; ++c) {
        // Samples are interleaved left and right, so frame `done` starts at sample done * 2.
        const int16_t* s = src[size_t(c)] + size_t(done) * 2;
        const int32_t g = gains[size_t(c)];
        // Gain is fixed point with 16 fractional bits: a sample of 1000 at gain 32768 adds (1000 *
        // 32768) >> 16 = 500.
        for (uint32_t k = 0; k < n * 2; ++k) acc[k] += (int32_t(s[k]) * g) >> 16;
      }
      // Saturation happens only after all channels are summed: 16 channels at 30000 give 480000,
      // clamped to 32767.
      for (uint32_t k = 0; k < n * 2; ++k) out[k] = int16_t(std::clamp(acc[k], -32768, 32767));
    }
    benchmark::DoNotOptimize(out.data());
  });
}

const Bytes& ogg_file() {
  // Five seconds of a 330 Hz stereo sine at amplitude 12000, encoded once and shared by both Ogg
  // benchmarks.
  static Bytes file = ogg_write(2, 44100, pcm_sine(2, 44100, 44100 * 5, 330, 12000));
  return file;
}

// The read size of a BGM refill: half a second of 44.1 kHz stereo.
constexpr int kRefill = 176 * 500;

void BM_OggChannel(benchmark::State& state) {
  Bytes data = ogg_file();
  // The copy gets 64 extra bytes, but the channel is handed the unpadded size so they lie past the
  // reported end.
  data.resize(data.size() + 64);
  std::vector<uint8_t> buffer(kRefill);
  for (auto _ : state) {
    SoundChannel ch{};
    ch.file.data = data.data();
    ch.file.size = uint32_t(ogg_file().size());
    if (!ogg_stream_open(&ch)) state.SkipWithError("open");
    while (ogg_stream_read(&ch, buffer.data(), kRefill) > 0) {
    }
    ogg_stream_close(&ch);
    // The decoder state in ch.ogg is freed with mem_free after ogg_stream_close.
    mem_free(ch.ogg);
  }
}

// An in-memory source for libvorbisfile: the shared bytes and a read offset the callbacks advance.
struct Memory {
  const Bytes* bytes;
  size_t at;
};
size_t mem_read(void* ptr, size_t size, size_t count, void* source) {
  Memory* m = static_cast<Memory*>(source);
  // Only whole items are copied: with 10 bytes left and size 4, n is 2 and 8 bytes are consumed.
  const size_t n = std::min((m->bytes->size() - m->at) / size, count);
  std::memcpy(ptr, m->bytes->data() + m->at, n * size);
  m->at += n * size;
  return n;
}
int mem_seek(void* source, ogg_int64_t offset, int whence) {
  Memory* m = static_cast<Memory*>(source);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->bytes->size());
  // A seek before the start fails; one past the end is clamped to the end.
  if (base + offset < 0) return -1;
  m->at = size_t(std::min<int64_t>(base + offset, int64_t(m->bytes->size())));
  return 0;
}
long mem_tell(void* source) { return long(static_cast<Memory*>(source)->at); }

void BM_OggBare(benchmark::State& state) {
  std::vector<char> buffer(kRefill);
  for (auto _ : state) {
    Memory m{&ogg_file(), 0};
    OggVorbis_File vf;
    // The close callback is null because the bytes belong to the static file and must outlive each
    // decoder.
    ov_callbacks cb{mem_read, mem_seek, nullptr, mem_tell};
    if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) state.SkipWithError("open");
    int section = 0;
    for (;;) {
      int filled = 0;
      long got = 0;
      // Reads of at most 4096 bytes fill one refill buffer, asking for little-endian (0), 16-bit
      // (2), signed (1) samples.
      while (filled < kRefill &&
             (got = ov_read(&vf, buffer.data() + filled, std::min(4096, kRefill - filled), 0, 2, 1, &section)) > 0)
        filled += int(got);
      // The stream is finished when a whole refill gets no bytes.
      if (filled == 0) break;
    }
    ov_clear(&vf);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("mixer" + round).c_str(), BM_Mixer)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plain" + round).c_str(), BM_PlainLoop)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ogg_channel" + round).c_str(), BM_OggChannel)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ogg_bare" + round).c_str(), BM_OggBare)
        ->Unit(benchmark::kMillisecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "16-channel mixer / plain loop", "mixer", "plain", 1.5);
  print_ratio(reporter, "Ogg through ogg_stream_read / bare libvorbisfile", "ogg_channel", "ogg_bare",
              1.1);
  return 0;
}
