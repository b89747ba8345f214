/*
 * Checks the audio mixer, mostly on the stepped device driven by a test clock. A buffer is made
 * from a PCM AudioFormat, filled between audio_buffer_lock and audio_buffer_unlock and started
 * with audio_buffer_play; audio_step_frames then mixes a given number of output frames, whose
 * interleaved 16-bit stereo samples audio_capture_take returns and clears. expected_output models
 * the same resampling, gain, pan and looping on its own, so captured output can be compared
 * exactly. The fixture sets the test clock and opens the device before each test and undoes both
 * after; the null-device test runs without it, in real time.
 */
#include "platform/audio.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// block_align is the bytes of one frame and the byte rate follows from it: 16 bits × 2 channels
// gives 4, and 4 × 44100 = 176400.
AudioFormat pcm(int bits, int channels, uint32_t rate) {
  AudioFormat f{};
  f.format_tag = 1;
  f.channels = uint16_t(channels);
  f.samples_per_sec = rate;
  f.bits_per_sample = uint16_t(bits);
  f.block_align = uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

// The stepped device on a test clock, closed again after each test.
class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_set_test(1000);
    // With the test clock set, the automatic choice must come out as the stepped device; a fatal
    // failure here skips the test body.
    ASSERT_EQ(audio_open(AUDIO_DEVICE_AUTO), 1);
    ASSERT_EQ(audio_device(), AUDIO_DEVICE_STEPPED);
  }
  void TearDown() override {
    audio_close();
    // nullptr puts the real clock back.
    clock_set_source(nullptr);
  }
  // Fills a buffer with a byte pattern from a small generator.
  static void fill(AudioBuffer* b, uint32_t seed) {
    void* p1;
    void* p2;
    uint32_t n1, n2;
    // The offset and size are 0 under AUDIO_LOCK_ENTIRE_BUFFER and only p1/n1 are written; a
    // failing ASSERT here returns from fill, not from the calling test.
    ASSERT_EQ(audio_buffer_lock(b, 0, 0, &p1, &n1, &p2, &n2, AUDIO_LOCK_ENTIRE_BUFFER), 1);
    uint8_t* bytes = static_cast<uint8_t*>(p1);
    for (uint32_t i = 0; i < n1; ++i) {
      // A linear congruential step; bits 16..23 of the seed become each byte, so equal seeds give
      // equal data.
      seed = seed * 1103515245u + 12345u;
      bytes[i] = uint8_t(seed >> 16);
    }
    ASSERT_EQ(audio_buffer_unlock(b, p1, n1, p2, n2), 1);
  }
};

// One buffer's output computed from the mixing rules, looping.
std::vector<int16_t> expected_output(const std::vector<uint8_t>& data, const AudioFormat& f,
                                     uint32_t hz, int32_t volume, int32_t pan, uint32_t frames) {
  const uint32_t count = uint32_t(data.size()) / f.block_align;
  auto sample = [&](uint32_t frame, int side) {
    const uint8_t* p = data.data() + size_t(frame) * f.block_align;
    // A mono buffer feeds the same sample to both sides.
    const int ch = f.channels == 2 ? side : 0;
    // Unsigned 8-bit data is centred on 128 and raised to 16-bit scale: byte 200 gives 72 << 8 =
    // 18432.
    if (f.bits_per_sample == 8) return (int32_t(p[ch]) - 128) << 8;
    return int32_t(int16_t(uint16_t(p[2 * ch] | (p[2 * ch + 1] << 8))));
  };
  auto gain = [](int32_t att) {
    // Attenuation in hundredths of a decibel, as a 16.16 factor: −600 gives 65536 × 10^−0.3 ≈
    // 32846, about half, and −10000 or below is silence.
    return att <= -10000 ? 0 : int32_t(std::lround(65536.0 * std::pow(10.0, att / 2000.0)));
  };
  // A positive pan lowers only g[0] by its amount and a negative pan only g[1]; pan 2500 at volume
  // 0 gives g[0] = gain(−2500) and g[1] = 65536.
  const int32_t g[2] = {gain(volume - std::max(pan, 0)), gain(volume - std::max(-pan, 0))};
  // The read position moves in 32.32 fixed point by hz / 44100 frames per output frame: 22050 Hz
  // steps half a frame, 66150 Hz one and a half.
  const uint64_t step = (uint64_t(hz) << 32) / 44100;
  uint64_t pos = 0;
  std::vector<int16_t> out;
  for (uint32_t n = 0; n < frames; ++n) {
    const uint32_t i = uint32_t(pos >> 32);
    const int32_t frac = int32_t((pos >> 16) & 0xFFFF);
    for (int side = 0; side < 2; ++side) {
      // The next frame wraps to 0 at the end, so interpolation across the loop point uses the
      // first frame.
      const int32_t s0 = sample(i, side), s1 = sample((i + 1) % count, side);
      // With s0 = 0, s1 = 1000 and frac = 0x8000 this gives 500.
      const int32_t s = s0 + (((s1 - s0) * frac) >> 16);
      // Gain is applied after interpolation and the result clamped once to 16 bits.
      out.push_back(int16_t(std::clamp((s * g[side]) >> 16, -32768, 32767)));
    }
    pos = (pos + step) % (uint64_t(count) << 32);
  }
  return out;
}

TEST_F(Mixer, OneBufferFollowsTheMixingRules) {
  struct Case {
    int bits, channels;
    uint32_t rate;
    int32_t volume, pan;
  } cases[] = {
      {16, 2, 44100, 0, 0},      {16, 1, 44100, -600, 0},    {8, 2, 44100, 0, 2500},
      {8, 1, 44100, -100, -700}, {16, 2, 22050, -300, 1000}, {16, 1, 66150, 0, -10000},
      {8, 2, 22050, 0, 0},       {8, 1, 66150, -2000, 300},  {16, 2, 66150, -9999, 0},
      {16, 2, 44100, 0, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.channels << " channels, "
                                      << c.rate << " Hz, volume " << c.volume << ", pan "
                                      << c.pan);
    const AudioFormat f = pcm(c.bits, c.channels, c.rate);
    // 997 frames; every rate tested reads past the end within 3000 output frames, the slowest,
    // 22050 Hz, reading 1500.
    const uint32_t bytes = 997 * f.block_align;
    AudioBuffer* b = audio_buffer_create(&f, bytes);
    ASSERT_NE(b, nullptr);
    fill(b, c.rate + uint32_t(c.bits));
    void* p1;
    uint32_t n1;
    void* p2;
    uint32_t n2;
    // Reads the stored bytes back so the model uses exactly what the mixer plays.
    ASSERT_EQ(audio_buffer_lock(b, 0, bytes, &p1, &n1, &p2, &n2, 0), 1);
    std::vector<uint8_t> data(static_cast<uint8_t*>(p1), static_cast<uint8_t*>(p1) + n1);
    audio_buffer_unlock(b, p1, n1, p2, n2);
    ASSERT_EQ(audio_buffer_set_volume(b, c.volume), 1);
    ASSERT_EQ(audio_buffer_set_pan(b, c.pan), 1);
    // Discards anything mixed earlier, so the capture starts at the buffer's first frame.
    audio_capture_take();
    ASSERT_EQ(audio_buffer_play(b, 1), 1);
    // Uneven steps: the result does not depend on how the output is cut.
    audio_step_frames(1);
    audio_step_frames(700);
    audio_step_frames(2299);
    // 1 + 700 + 2299 = 3000 frames, the count the model produces.
    EXPECT_EQ(audio_capture_take(), expected_output(data, f, c.rate, c.volume, c.pan, 3000));
    audio_buffer_release(b);
  }
}

TEST_F(Mixer, FullScaleBuffersSaturateOnceAndChangesApplyFromTheNextFrame) {
  const AudioFormat f = pcm(16, 1, 44100);
  AudioBuffer* b[3];
  for (int i = 0; i < 3; ++i) {
    b[i] = audio_buffer_create(&f, 200);
    void* p1;
    uint32_t n1;
    ASSERT_EQ(audio_buffer_lock(b[i], 0, 200, &p1, &n1, nullptr, nullptr, 0), 1);
    // +full scale, then -full scale.
    int16_t* s = static_cast<int16_t*>(p1);
    for (int k = 0; k < 100; ++k) s[k] = k < 50 ? 32767 : -32768;
    audio_buffer_unlock(b[i], p1, n1, nullptr, 0);
    audio_buffer_play(b[i], 1);
  }
  // Three at full scale: the 32-bit sum goes past 16 bits and is clamped once.
  audio_step_frames(100);
  std::vector<int16_t> out = audio_capture_take();
  // 100 mono frames give 200 samples with the value on both sides; 3 × 32767 = 98301 clamps to
  // 32767, and out[100] is frame 50, the first negative one.
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[99], 32767);
  EXPECT_EQ(out[100], -32768);
  // Silence the second and third buffers and cut the first to one half: no ramp.
  audio_buffer_set_volume(b[1], -10000);
  audio_buffer_set_volume(b[2], -10000);
  audio_buffer_set_volume(b[0], -602);
  audio_step_frames(1);
  out = audio_capture_take();
  const int32_t g = int32_t(std::lround(65536.0 * std::pow(10.0, -602 / 2000.0)));
  // −602 is just under half: g = 32770 and (32767 × 32770) >> 16 = 16384; the first frame after
  // the changes already carries it and the silenced buffers add nothing.
  EXPECT_EQ(out[0], (32767 * g) >> 16);
  EXPECT_EQ(out[1], (32767 * g) >> 16);
  for (AudioBuffer* x : b) audio_buffer_release(x);
}

TEST_F(Mixer, NotificationsAndCursorsAtTheirFrames) {
  const AudioFormat f = pcm(16, 2, 44100);
  // 4410 stereo 16-bit frames; bytes / 2 = 8820 is frame 2205.
  const uint32_t bytes = 4410 * 4;
  AudioBuffer* b = audio_buffer_create(&f, bytes);
  Handle at0 = event_create(0), at_half = event_create(0), stopped = event_create(0);
  const AudioNotify list[] = {{0, at0}, {bytes / 2, at_half}, {AUDIO_NOTIFY_STOP, stopped}};
  ASSERT_EQ(audio_buffer_set_notify(b, list, 3), 1);
  // An offset equal to the buffer size lies past its last byte and is refused.
  AudioNotify outside{bytes, at0};
  EXPECT_EQ(audio_buffer_set_notify(b, &outside, 1), 0);

  ASSERT_EQ(audio_buffer_play(b, 1), 1);
  // event_try_take also clears the event, so each later check sees only new firings.
  EXPECT_EQ(event_try_take(at0), 1);  // play starts on the frame of offset 0
  audio_step_frames(2204);
  uint32_t play = 0, write = 0;
  audio_buffer_get_position(b, &play, &write);
  EXPECT_EQ(play, 2204u * 4);
  // On this device the write cursor reads back equal to the play cursor.
  EXPECT_EQ(write, play);
  EXPECT_EQ(event_is_set(at_half), 0);
  audio_step_frames(1);  // the cursor reaches the frame of the half
  EXPECT_EQ(event_try_take(at_half), 1);
  audio_step_frames(2204);
  EXPECT_EQ(event_is_set(at0), 0);
  audio_step_frames(1);  // wraps to frame 0
  EXPECT_EQ(event_try_take(at0), 1);
  audio_buffer_get_position(b, &play, nullptr);
  EXPECT_EQ(play, 0u);

  // A step over many frames fires each notification it passes.
  audio_step_frames(4410 + 10);
  // From frame 0 the 4420 frames cross frame 2205 and then frame 0 at 4410, firing each once.
  EXPECT_EQ(event_try_take(at0), 1);
  EXPECT_EQ(event_try_take(at_half), 1);
  EXPECT_EQ(event_is_set(stopped), 0);
  ASSERT_EQ(audio_buffer_stop(b), 1);
  EXPECT_EQ(event_try_take(stopped), 1);
  EXPECT_EQ(audio_buffer_is_playing(b), 0);
  // Stop of a stopped buffer still notifies.
  audio_buffer_stop(b);
  EXPECT_EQ(event_try_take(stopped), 1);

  // Played once: it ends at the last frame, stops and notifies the stop.
  audio_buffer_set_position(b, bytes - 8);
  audio_buffer_play(b, 0);
  audio_capture_take();
  audio_step_frames(5);
  EXPECT_EQ(audio_buffer_is_playing(b), 0);
  EXPECT_EQ(event_try_take(stopped), 1);
  EXPECT_EQ(event_try_take(at0), 0);
  // Five frames were mixed though the buffer played only two: 5 × 2 = 10 samples.
  EXPECT_EQ(audio_capture_take().size(), 10u);

  audio_buffer_release(b);
  handle_close(at0);
  handle_close(at_half);
  handle_close(stopped);
}

TEST_F(Mixer, AHeldBufferStandsAtItsFrameSilentlyAndPlaysOnFromIt) {
  const AudioFormat f = pcm(16, 2, 44100);
  const uint32_t bytes = 4410 * 4;
  AudioBuffer* b = audio_buffer_create(&f, bytes);
  fill(b, 7);
  std::vector<uint8_t> data(bytes);
  {
    void* p1;
    uint32_t n1;
    // A copy of the bytes the model works from.
    ASSERT_EQ(audio_buffer_lock(b, 0, 0, &p1, &n1, nullptr, nullptr, AUDIO_LOCK_ENTIRE_BUFFER), 1);
    std::memcpy(data.data(), p1, bytes);
    audio_buffer_unlock(b, p1, n1, nullptr, 0);
  }
  Handle at_half = event_create(0), stopped = event_create(0);
  const AudioNotify list[] = {{bytes / 2, at_half}, {AUDIO_NOTIFY_STOP, stopped}};
  ASSERT_EQ(audio_buffer_set_notify(b, list, 2), 1);
  ASSERT_EQ(audio_buffer_play(b, 1), 1);
  audio_capture_take();
  audio_step_frames(2000);
  ASSERT_EQ(audio_buffer_hold(b, 1), 1);
  EXPECT_EQ(audio_buffer_is_playing(b), 0);
  audio_step_frames(3000);  // past the half: no notification while held
  uint32_t play = 0;
  audio_buffer_get_position(b, &play, nullptr);
  // The cursor stays at frame 2000 (8000 bytes) through the held frames.
  EXPECT_EQ(play, 2000u * 4);
  EXPECT_EQ(event_is_set(at_half), 0);
  EXPECT_EQ(event_is_set(stopped), 0);
  ASSERT_EQ(audio_buffer_hold(b, 0), 1);
  EXPECT_EQ(audio_buffer_is_playing(b), 1);
  audio_step_frames(1000);
  std::vector<int16_t> out = audio_capture_take();
  const std::vector<int16_t> want = expected_output(data, f, 44100, 0, 0, 3000);
  ASSERT_EQ(out.size(), size_t(6000) * 2);
  // 6000 frames were mixed: the first 4000 samples are the model's frames 0..1999, the next 6000
  // are silence, and the last 2000 are frames 2000..2999, so play resumes at the held frame.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 4000, out.begin()));
  EXPECT_TRUE(
      std::all_of(out.begin() + 4000, out.begin() + 10000, [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::equal(want.begin() + 4000, want.end(), out.begin() + 10000));
  EXPECT_EQ(event_try_take(at_half), 1);  // passed once it played on
  // A stop ends the hold.
  audio_buffer_hold(b, 1);
  audio_buffer_stop(b);
  EXPECT_EQ(event_try_take(stopped), 1);
  audio_buffer_play(b, 1);
  EXPECT_EQ(audio_buffer_is_playing(b), 1);
  audio_buffer_release(b);
  handle_close(at_half);
  handle_close(stopped);
}

TEST_F(Mixer, TheTestClockMixesItsTimeAndLocksWrap) {
  const AudioFormat f = pcm(8, 1, 44100);
  AudioBuffer* b = audio_buffer_create(&f, 1000);
  audio_buffer_play(b, 1);
  audio_capture_take();
  clock_advance(10);
  clock_advance(3);
  // 13 ms at 44100 Hz is 573 frames (573.3 rounded down), 1146 samples.
  EXPECT_EQ(audio_capture_take().size(), 2u * (13 * 44100 / 1000));
  void *p1, *p2;
  uint32_t n1, n2;
  // 300 bytes from offset 900 of 1000 split into 100 at the end and 200 from the start; p1 − p2 =
  // 900 shows p2 is the buffer's start.
  ASSERT_EQ(audio_buffer_lock(b, 900, 300, &p1, &n1, &p2, &n2, 0), 1);
  EXPECT_EQ(n1, 100u);
  EXPECT_EQ(n2, 200u);
  EXPECT_EQ(static_cast<uint8_t*>(p1) - static_cast<uint8_t*>(p2), 900);
  EXPECT_EQ(audio_buffer_lock(b, 0, 10, &p1, &n1, &p2, &n2, 0), 0);  // already locked
  audio_buffer_unlock(b, p1, n1, p2, n2);
  // Offset 1000 starts past the last byte, and 1001 bytes exceed the buffer.
  EXPECT_EQ(audio_buffer_lock(b, 1000, 10, &p1, &n1, &p2, &n2, 0), 0);
  EXPECT_EQ(audio_buffer_lock(b, 0, 1001, &p1, &n1, &p2, &n2, 0), 0);
  // Refused settings change nothing.
  EXPECT_EQ(audio_buffer_set_frequency(b, 99), 0);
  EXPECT_EQ(audio_buffer_set_frequency(b, 200001), 0);
  EXPECT_EQ(audio_buffer_set_frequency(b, 200000), 1);
  EXPECT_EQ(audio_buffer_frequency(b), 200000u);
  // 0 restores the format's own rate.
  EXPECT_EQ(audio_buffer_set_frequency(b, 0), 1);
  EXPECT_EQ(audio_buffer_frequency(b), 44100u);
  EXPECT_EQ(audio_buffer_set_volume(b, 1), 0);
  EXPECT_EQ(audio_buffer_set_pan(b, -10001), 0);
  audio_buffer_release(b);
  AudioFormat bad = pcm(16, 2, 44100);
  // block_align 2 disagrees with 16 bits × 2 channels; 24 bits and 3 channels are refused as well.
  bad.block_align = 2;
  EXPECT_EQ(audio_buffer_create(&bad, 100), nullptr);
  bad = pcm(24, 2, 44100);
  EXPECT_EQ(audio_buffer_create(&bad, 100), nullptr);
  bad = pcm(16, 3, 44100);
  EXPECT_EQ(audio_buffer_create(&bad, 100), nullptr);
}

TEST_F(Mixer, AWriterMeetsTheMixerOnlyAtTheUnlock) {
  const AudioFormat f = pcm(16, 2, 44100);
  AudioBuffer* b = audio_buffer_create(&f, 4000);
  audio_buffer_play(b, 1);
  void *p1, *p2;
  uint32_t n1, n2;
  // The locked region holds the play cursor: the mixer keeps playing the old bytes.
  ASSERT_EQ(audio_buffer_lock(b, 0, 0, &p1, &n1, &p2, &n2, AUDIO_LOCK_ENTIRE_BUFFER), 1);
  std::memset(p1, 0x11, n1);
  audio_capture_take();
  audio_step_frames(10);
  std::vector<int16_t> out = audio_capture_take();
  // The buffer's earlier bytes are zeros, so all 20 samples of these 10 frames are 0.
  EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(0)), 20);
  ASSERT_EQ(audio_buffer_unlock(b, p1, n1, p2, n2), 1);
  audio_step_frames(10);
  out = audio_capture_take();
  // At 44100 Hz and volume 0 the gain is 65536 and frac is 0, so each sample passes through as
  // 0x1111.
  EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(0x1111)), 20);

  // A writer thread filling the region at the play cursor byte by byte while the mixer
  // steps: every sample heard is whole, never half old and half new.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round <= 400; ++round) {
      void *q1, *q2;
      uint32_t m1, m2;
      // A refused lock skips the round.
      if (!audio_buffer_lock(b, 0, 2000, &q1, &m1, &q2, &m2, AUDIO_LOCK_FROM_WRITE_CURSOR))
        continue;
      // volatile keeps each byte a separate store, so a sample stays whole only if the mixer never
      // reads mid-write.
      volatile uint8_t* bytes = static_cast<uint8_t*>(q1);
      for (uint32_t i = 0; i < m1; ++i) bytes[i] = uint8_t(round);
      bytes = static_cast<uint8_t*>(q2);
      for (uint32_t i = 0; q2 && i < m2; ++i) bytes[i] = uint8_t(round);
      audio_buffer_unlock(b, q1, m1, q2, m2);
    }
    done.store(true);
  });
  int torn = 0;
  while (!done.load()) {
    audio_step_frames(64);
    // All bytes of one round are equal, so a sample whose two bytes differ mixed two rounds.
    for (int16_t s : audio_capture_take())
      if ((uint16_t(s) >> 8) != (uint16_t(s) & 0xFF)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  audio_buffer_release(b);
}

TEST(AudioDevice, TheNullDeviceMixesInRealTimeWithoutAClock) {
  ASSERT_EQ(audio_open(AUDIO_DEVICE_NULL), 1);
  EXPECT_EQ(audio_device(), AUDIO_DEVICE_NULL);
  const AudioFormat f = pcm(16, 2, 44100);
  AudioBuffer* b = audio_buffer_create(&f, 4410 * 4);
  Handle half = event_create(0);
  // Offset 8820 is frame 2205, about 50 ms of play at 44100 Hz, reached only if the device mixes
  // on its own.
  const AudioNotify n{4410 * 2, half};
  audio_buffer_set_notify(b, &n, 1);
  audio_buffer_play(b, 1);
  EXPECT_EQ(wait_one_real(half, 5000), WAIT_OBJECT_0);
  audio_close();
  EXPECT_EQ(audio_device(), 0);
  audio_buffer_release(b);
  handle_close(half);
}

}  // namespace

namespace {

// Every range a buffer checks, at each end and one past it: the value at the end is taken
// and reads back, the one past is refused and leaves the setting as it was.
TEST_F(Mixer, EachSettingAtBothEndsAndOnePast) {
  const AudioFormat f = pcm(16, 2, 22050);
  AudioBuffer* b = audio_buffer_create(&f, 400);
  ASSERT_NE(b, nullptr);
  struct Row {
    const char* what;
    // The lambdas capture nothing, so they convert to these function pointers; values are widened
    // to int64_t so one row type fits all three settings.
    int (*set)(AudioBuffer*, int64_t);
    int64_t (*get)(AudioBuffer*);
    int64_t low, high;
  } rows[] = {
      {"volume", [](AudioBuffer* x, int64_t v) { return audio_buffer_set_volume(x, int32_t(v)); },
       [](AudioBuffer* x) { return int64_t(audio_buffer_volume(x)); }, -10000, 0},
      {"pan", [](AudioBuffer* x, int64_t v) { return audio_buffer_set_pan(x, int32_t(v)); },
       [](AudioBuffer* x) { return int64_t(audio_buffer_pan(x)); }, -10000, 10000},
      {"frequency",
       [](AudioBuffer* x, int64_t v) { return audio_buffer_set_frequency(x, uint32_t(v)); },
       [](AudioBuffer* x) { return int64_t(audio_buffer_frequency(x)); }, 100, 200000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.set(b, r.low), 1);
    EXPECT_EQ(r.get(b), r.low);
    EXPECT_EQ(r.set(b, r.low - 1), 0);
    EXPECT_EQ(r.get(b), r.low);
    EXPECT_EQ(r.set(b, r.high), 1);
    EXPECT_EQ(r.get(b), r.high);
    EXPECT_EQ(r.set(b, r.high + 1), 0);
    EXPECT_EQ(r.get(b), r.high);
  }

  // 64 notifications are taken, 65 are not; the last byte of the buffer is a place for one,
  // the byte past it is none.
  std::vector<AudioNotify> list(65);
  // Offsets 0, 4, ..., 256 all lie inside the 400-byte buffer, so only the count decides.
  for (size_t i = 0; i < list.size(); i++) list[i].offset = uint32_t(i * 4);
  EXPECT_EQ(audio_buffer_set_notify(b, list.data(), 64), 1);
  EXPECT_EQ(audio_buffer_set_notify(b, list.data(), 65), 0);
  AudioNotify edge{};
  // 399 is the last byte, not a frame boundary, and is still taken.
  edge.offset = 399;
  EXPECT_EQ(audio_buffer_set_notify(b, &edge, 1), 1);
  edge.offset = 400;
  EXPECT_EQ(audio_buffer_set_notify(b, &edge, 1), 0);
  audio_buffer_release(b);

  // A buffer holds at least one frame; its rate lies in 100..200000.
  EXPECT_EQ(audio_buffer_create(&f, 3), nullptr);
  for (uint32_t rate : {100u, 200000u}) {
    const AudioFormat ok = pcm(16, 2, rate);
    AudioBuffer* one = audio_buffer_create(&ok, 4);
    EXPECT_NE(one, nullptr) << rate;
    audio_buffer_release(one);
  }
  for (uint32_t rate : {99u, 200001u}) {
    const AudioFormat past = pcm(16, 2, rate);
    EXPECT_EQ(audio_buffer_create(&past, 4), nullptr) << rate;
  }
}

}  // namespace
