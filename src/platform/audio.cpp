/*
 * Mixes every registered AudioBuffer into interleaved 16-bit stereo at AUDIO_RATE and feeds one of
 * three devices. The SDL device is fed from its callback. The null device is a thread that mixes
 * on the steady clock and discards the result. The stepped device is driven by the test clock and
 * keeps its output for audio_capture_take. One mutex in the mixer state guards the buffer list and
 * every buffer's fields. Notification events found while mixing go into a Fired list and are set
 * only after that lock is released. Writers change a buffer through a shadow copy that
 * audio_buffer_lock hands out and audio_buffer_unlock copies back.
 */
#include "platform/audio.h"

#include "platform/clock.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// One sound: its PCM bytes, a playhead that advances by step for each output frame, gains derived
// from volume and pan, and up to 64 notifications by byte offset. held keeps a playing buffer out
// of the mix without stopping it.
struct AudioBuffer {
  AudioFormat format{};
  uint8_t* data = nullptr;
  uint32_t bytes = 0;
  uint32_t frames = 0;
  uint64_t pos = 0;   // frame position, 32.32 fixed point
  uint64_t step = 0;  // frames per output frame, 32.32
  int playing = 0;
  int looping = 0;
  int held = 0;
  int locked = 0;
  // Writers never touch `data`, which the mixer may be reading: a lock hands out the same
  // offsets in `shadow` (a copy of the locked bytes) and the unlock copies them back under
  // the mixer's lock.
  uint8_t* shadow = nullptr;
  uint32_t lock_offset = 0;
  uint32_t lock_bytes1 = 0;
  uint32_t lock_bytes2 = 0;
  // Volume and pan are in hundredths of a decibel: volume runs from -10000 to 0, and pan from
  // -10000 to 10000.
  int32_t volume = 0;
  int32_t pan = 0;
  // 0 plays at the format's own rate.
  uint32_t frequency = 0;
  // 65536 is unit gain, which audio_gain gives for volume 0 and pan 0.
  int32_t gain_left = 65536;
  int32_t gain_right = 65536;
  AudioNotify notify[64]{};
  int notify_count = 0;
};

namespace {

constexpr uint32_t kMaxBufferBytes = 256u << 20;
// Events beyond this many in one mix or one call are dropped.
constexpr int kMaxFired = 256;
// The stepped device keeps at most this many samples between takes (about 95 s); a run
// that never takes its output (an engine test) does not grow without end.
constexpr size_t kMaxCapture = size_t(AUDIO_RATE) * 2 * 95;

// The mixer's shared state. It is never destroyed: a device thread may still be mixing
// while the process runs its exit handlers.
struct MixerState {
  std::mutex mutex;  // guards the buffer list, every buffer's fields and the capture
  std::vector<AudioBuffer*> buffers;
  std::vector<int32_t> accum;
  std::vector<int16_t> capture;
};
MixerState& mixer() {
  static MixerState* state = new MixerState;
  return *state;
}
// The open device, 0 when none. audio_open stores it last and audio_close clears it first.
std::atomic<int> g_device{0};
// Counts frames mixed since audio_open by any device or by audio_render, including those
// discarded.
std::atomic<uint64_t> g_frames_mixed{0};

// SDL device.
SDL_AudioDeviceID g_sdl_device = 0;

// Null device thread; its state outlives the exit handlers, as the mixer's does.
struct NullDevice {
  std::thread* thread = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};
NullDevice& null_device() {
  static NullDevice* device = new NullDevice;
  return *device;
}

// Stepped device: milliseconds the test clock has moved and frames mixed for them.
uint64_t g_step_ms = 0;
// Both values are totals since audio_open, so the rounding in on_clock_advance never drifts.
uint64_t g_step_frames = 0;

// Events to set once the mixer's lock is released.
struct Fired {
  Handle events[kMaxFired];
  int count = 0;
  void add(Handle event) {
    if (count < kMaxFired) events[count++] = event;
  }
  void fire() {
    for (int i = 0; i < count; ++i) event_set(events[i]);
  }
};

void update_gains(AudioBuffer* b) {
  // Pan attenuates only the far side: volume -500 with pan 1000 gives left audio_gain(-1500) and
  // right audio_gain(-500). Neither gain exceeds unit, because the setters keep volume at or below
  // 0.
  b->gain_left = audio_gain(b->volume - std::max(b->pan, 0));
  b->gain_right = audio_gain(b->volume - std::max(-b->pan, 0));
}

void update_step(AudioBuffer* b) {
  const uint64_t hz = b->frequency ? b->frequency : b->format.samples_per_sec;
  // The buffer's rate over the device's rate, in 32.32. A buffer at AUDIO_RATE steps exactly 1 <<
  // 32, which the plain run in mix_buffer needs; a buffer at half that rate steps 1 << 31.
  b->step = (hz << 32) / AUDIO_RATE;
}

inline void read_frame(const AudioBuffer* b, uint32_t frame, int32_t* left, int32_t* right) {
  const uint8_t* p = b->data + size_t(frame) * b->format.block_align;
  if (b->format.bits_per_sample == 16) {
    const int32_t l = int16_t(uint16_t(p[0] | (p[1] << 8)));
    *left = l;
    *right = b->format.channels == 2 ? int16_t(uint16_t(p[2] | (p[3] << 8))) : l;
  } else {
    // 8-bit samples are unsigned around 128 and are widened to the 16-bit range, so 255 becomes
    // 127 * 256 = 32512. A mono frame gives the same value to both sides.
    const int32_t l = (int32_t(p[0]) - 128) * 256;
    *left = l;
    *right = b->format.channels == 2 ? (int32_t(p[1]) - 128) * 256 : l;
  }
}

// Fires the notifications whose frame lies in (from, to], counted cyclically.
void notify_crossed(AudioBuffer* b, uint32_t from, uint32_t to, Fired* fired) {
  for (int i = 0; i < b->notify_count; ++i) {
    const AudioNotify& n = b->notify[i];
    if (n.offset == AUDIO_NOTIFY_STOP) continue;
    const uint32_t frame = n.offset / b->format.block_align;
    // Offsets are in bytes, so a notification fires with the frame that holds its offset. After a
    // wrap, from is above to: with 100 frames, from 98 and to 2 fire frames 99, 0, 1 and 2. The
    // from frame itself never fires.
    const bool hit = from <= to ? (frame > from && frame <= to) : (frame > from || frame <= to);
    if (hit) fired->add(n.event);
  }
}

// Fires the notifications that lie exactly on the frame where play starts, which notify_crossed
// leaves out.
void notify_at(AudioBuffer* b, uint32_t frame_now, Fired* fired) {
  for (int i = 0; i < b->notify_count; ++i) {
    const AudioNotify& n = b->notify[i];
    if (n.offset != AUDIO_NOTIFY_STOP && n.offset / b->format.block_align == frame_now)
      fired->add(n.event);
  }
}

// Runs on every stop: from audio_buffer_stop, and at the end of a buffer that does not loop.
void notify_stop(AudioBuffer* b, Fired* fired) {
  for (int i = 0; i < b->notify_count; ++i)
    if (b->notify[i].offset == AUDIO_NOTIFY_STOP) fired->add(b->notify[i].event);
}

// The frame after the last frame mixed whose next step may fire a notification or end the
// buffer, so the plain runs between them need no checks.
uint32_t next_event_frame(const AudioBuffer* b, uint32_t idx) {
  uint32_t next = b->frames;
  for (int i = 0; i < b->notify_count; ++i) {
    const AudioNotify& n = b->notify[i];
    if (n.offset == AUDIO_NOTIFY_STOP) continue;
    const uint32_t frame = n.offset / b->format.block_align;
    if (frame > idx && frame < next) next = frame;
  }
  return next;
}

// Adds `frames` output frames of one playing buffer into the sums.
void mix_buffer(AudioBuffer* b, int32_t* acc, uint32_t frames, Fired* fired) {
  // With both gains at 0 nothing is read, but the playhead still moves and notifications still
  // fire.
  const int32_t gl = b->gain_left, gr = b->gain_right;
  const bool silent = gl == 0 && gr == 0;
  uint32_t n = 0;
  while (n < frames) {
    uint32_t idx = uint32_t(b->pos >> 32);
    // Plain run: the device's rate and no fraction, up to the next notification or the end.
    if (b->step == (uint64_t(1) << 32) && uint32_t(b->pos) == 0) {
      const uint32_t limit = next_event_frame(b, idx);
      uint32_t run = std::min(limit - idx, frames - n);
      // The last frame before the limit still has to step through the checks below.
      if (run > 1) {
        // With idx 10, a notification at frame 20 and 100 frames to go, run is 10 and is cut to 9.
        // Frames 10 to 18 are added here, and frame 19 takes the checked step, whose
        // notify_crossed(19, 20) fires the notification.
        run -= 1;
        if (!silent) {
          const uint8_t* p = b->data + size_t(idx) * b->format.block_align;
          int32_t* a = acc + 2 * size_t(n);
          if (b->format.bits_per_sample == 16 && b->format.channels == 2) {
            for (uint32_t k = 0; k < run; ++k, p += 4, a += 2) {
              const int32_t l = int16_t(uint16_t(p[0] | (p[1] << 8)));
              const int32_t r = int16_t(uint16_t(p[2] | (p[3] << 8)));
              // Gains are at most 65536, so a sample times a gain stays inside int32.
              a[0] += (l * gl) >> 16;
              a[1] += (r * gr) >> 16;
            }
          } else {
            for (uint32_t k = 0; k < run; ++k, a += 2) {
              int32_t l, r;
              read_frame(b, idx + k, &l, &r);
              a[0] += (l * gl) >> 16;
              a[1] += (r * gr) >> 16;
            }
          }
        }
        b->pos += uint64_t(run) << 32;
        n += run;
        continue;
      }
    }
    if (!silent) {
      // Interpolation also reads the next frame: frame 0 when a looping buffer passes its end, and
      // the last frame itself when the buffer does not loop.
      const uint32_t next = idx + 1 < b->frames ? idx + 1 : (b->looping ? 0 : idx);
      int32_t l0, r0, l1, r1;
      read_frame(b, idx, &l0, &r0);
      read_frame(b, next, &l1, &r1);
      // The top 16 bits of the fraction: a pos whose low half is 0x80000000 mixes halfway between
      // the two frames.
      const int32_t f = int32_t((b->pos >> 16) & 0xFFFF);
      const int32_t l = l0 + (((l1 - l0) * f) >> 16);
      const int32_t r = r0 + (((r1 - r0) * f) >> 16);
      acc[2 * n] += (l * gl) >> 16;
      acc[2 * n + 1] += (r * gr) >> 16;
    }
    ++n;
    b->pos += b->step;
    uint32_t now = uint32_t(b->pos >> 32);
    if (now >= b->frames) {
      // A buffer that does not loop ends here. Notifications up to its last frame fire, the
      // playhead goes back to 0 and stop notifications fire; the rest of this output gets nothing
      // from the buffer.
      if (!b->looping) {
        notify_crossed(b, idx, b->frames - 1, fired);
        b->playing = 0;
        b->pos = 0;
        notify_stop(b, fired);
        return;
      }
      // A looping buffer wraps, and the crossing below is then counted cyclically.
      b->pos %= uint64_t(b->frames) << 32;
      now = uint32_t(b->pos >> 32);
    }
    if (now != idx) notify_crossed(b, idx, now, fired);
  }
}

// Mixes `frames` output frames into `out` (interleaved stereo; may be null to discard).
void mix(int16_t* out, uint32_t frames, bool capture) {
  Fired fired;
  {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    // The sums only grow, so later calls of the same size allocate nothing.
    if (mixer().accum.size() < size_t(frames) * 2) mixer().accum.resize(size_t(frames) * 2);
    int32_t* acc = mixer().accum.data();
    std::memset(acc, 0, size_t(frames) * 2 * sizeof(int32_t));
    for (AudioBuffer* b : mixer().buffers)
      if (b->playing && !b->held && b->frames > 0) mix_buffer(b, acc, frames, &fired);
    size_t base = 0;
    // A chunk that would take the capture past kMaxCapture is left out of it whole; the output is
    // still produced.
    if (capture && mixer().capture.size() + size_t(frames) * 2 > kMaxCapture) capture = false;
    if (capture) {
      base = mixer().capture.size();
      mixer().capture.resize(base + size_t(frames) * 2);
    }
    for (size_t i = 0; i < size_t(frames) * 2; ++i) {
      const int16_t s = int16_t(std::clamp(acc[i], -32768, 32767));
      if (out) out[i] = s;
      if (capture) mixer().capture[base + i] = s;
    }
    g_frames_mixed.fetch_add(frames);
  }
  // Events are set after the lock is released, so a thread they wake that calls these functions is
  // not held up by this mix.
  fired.fire();
}

void sdl_callback(void*, Uint8* stream, int len) {
  // The device was opened for 16-bit stereo with no changes allowed, so every frame is 4 bytes.
  mix(reinterpret_cast<int16_t*>(stream), uint32_t(len) / 4, false);
}

void null_thread() {
  // Frames due are counted from the thread's start, so mixing keeps pace with the steady clock
  // however late each wake comes.
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  NullDevice& d = null_device();
  std::unique_lock<std::mutex> lock(d.mutex);
  while (!d.stop) {
    // Wakes every 10 ms, or at once when audio_close notifies.
    d.wake.wait_for(lock, std::chrono::milliseconds(10));
    if (d.stop) break;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const uint64_t due = uint64_t(us) * AUDIO_RATE / 1000000;
    // After a long stall (a debugger, a suspended process) catch up at most 100 ms.
    if (due > done + AUDIO_RATE / 10) done = due - AUDIO_RATE / 10;
    while (done < due) {
      // Chunks are at most 1024 frames. The device mutex is released while mixing, so audio_close
      // can set stop in the meantime; the output is discarded and not captured.
      const uint32_t chunk = uint32_t(std::min<uint64_t>(due - done, 1024));
      lock.unlock();
      mix(nullptr, chunk, false);
      lock.lock();
      done += chunk;
    }
  }
}

void stepped_mix(uint32_t frames) {
  while (frames > 0) {
    // Chunks are at most 4096 frames, each mixed and captured under its own hold of the mixer
    // lock.
    const uint32_t chunk = std::min<uint32_t>(frames, 4096);
    mix(nullptr, chunk, true);
    frames -= chunk;
  }
}

// The test clock moved by `ms`: mix the frames that belong to the time passed.
void on_clock_advance(uint32_t ms) {
  if (g_device.load() != AUDIO_DEVICE_STEPPED) return;
  uint32_t frames;
  {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    g_step_ms += ms;
    // Totals are converted, not each advance: three advances of 1 ms mix floor(3 * AUDIO_RATE /
    // 1000) frames in all. The mix itself waits until this lock is released, because mix takes the
    // lock again.
    const uint64_t due = g_step_ms * AUDIO_RATE / 1000;
    frames = uint32_t(due - g_step_frames);
    g_step_frames = due;
  }
  stepped_mix(frames);
}

bool open_sdl() {
  // Keeps SDL from installing its own signal handlers.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{};
  want.freq = int(AUDIO_RATE);
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = sdl_callback;
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts to the spec asked for, which the 4-byte frames in
  // sdl_callback rely on.
  g_sdl_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (g_sdl_device == 0) {
    // On failure the subsystem is shut again, and audio_open falls back to the null device.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  // Unpausing starts the callbacks.
  SDL_PauseAudioDevice(g_sdl_device, 0);
  return true;
}

bool open_null() {
  NullDevice& d = null_device();
  d.stop = false;
  d.thread = new std::thread(null_thread);
  return d.thread->joinable();
}

bool valid_format(const AudioFormat* f) {
  // Accepts only PCM (tag 1) with 1 or 2 channels of 8 or 16 bits, a block_align of exactly one
  // frame, and 100 to 200,000 frames per second.
  if (f == nullptr || f->format_tag != 1) return false;
  if (f->channels != 1 && f->channels != 2) return false;
  if (f->bits_per_sample != 8 && f->bits_per_sample != 16) return false;
  if (f->block_align != f->channels * f->bits_per_sample / 8) return false;
  return f->samples_per_sec >= 100 && f->samples_per_sec <= 200000;
}

}  // namespace

int32_t audio_gain(int32_t attenuation) {
  // Attenuation in hundredths of a decibel becomes a 16.16 gain of 10^(attenuation/2000): -2000
  // gives 6554. Values of -10000 and below are silent.
  if (attenuation <= -10000) return 0;
  return int32_t(std::lround(65536.0 * std::pow(10.0, double(attenuation) / 2000.0)));
}

int audio_open(int device) {
  // A second open keeps the device already open and reports success.
  if (g_device.load() != 0) return 1;
  if (device == AUDIO_DEVICE_AUTO)
    device = clock_source() != nullptr ? AUDIO_DEVICE_STEPPED : AUDIO_DEVICE_SDL;
  if (device == AUDIO_DEVICE_SDL && !open_sdl()) device = AUDIO_DEVICE_NULL;
  // If the null thread also fails, 0 is returned and no device is open.
  if (device == AUDIO_DEVICE_NULL && !open_null()) return 0;
  if (device == AUDIO_DEVICE_STEPPED) {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    g_step_ms = 0;
    g_step_frames = 0;
    mixer().capture.clear();
    clock_set_advance_listener(on_clock_advance);
  }
  g_frames_mixed.store(0);
  // Stored last, so on_clock_advance ignores advances until the stepped state has been reset.
  g_device.store(device);
  return 1;
}

void audio_close() {
  // Cleared first, so clock advances and audio_step_frames stop mixing and a new audio_open may go
  // ahead.
  const int device = g_device.exchange(0);
  if (device == AUDIO_DEVICE_SDL) {
    SDL_CloseAudioDevice(g_sdl_device);
    g_sdl_device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  } else if (device == AUDIO_DEVICE_NULL) {
    NullDevice& d = null_device();
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // Set under the device mutex, which the thread holds while it checks stop, so the notify
      // cannot be missed.
      d.stop = true;
    }
    d.wake.notify_all();
    d.thread->join();
    delete d.thread;
    d.thread = nullptr;
  } else if (device == AUDIO_DEVICE_STEPPED) {
    clock_set_advance_listener(nullptr);
    std::lock_guard<std::mutex> lock(mixer().mutex);
    mixer().capture.clear();
    mixer().capture.shrink_to_fit();
  }
}

int audio_device() { return g_device.load(); }

uint32_t audio_step_frames(uint32_t frames) {
  // Mixes at once, without the test clock; returns 0 when the stepped device is not open.
  if (g_device.load() != AUDIO_DEVICE_STEPPED) return 0;
  stepped_mix(frames);
  return frames;
}

std::vector<int16_t> audio_capture_take() {
  std::lock_guard<std::mutex> lock(mixer().mutex);
  std::vector<int16_t> out;
  // Hands over every sample since the last take or open, and leaves the capture empty.
  out.swap(mixer().capture);
  return out;
}

uint32_t audio_render(int16_t* out, uint32_t frames) {
  // Works only with no device open, so the caller's pulls are the only mixing; these frames are
  // not captured.
  if (g_device.load() != 0 || out == nullptr) return 0;
  mix(out, frames, false);
  return frames;
}

uint64_t audio_frames_mixed() { return g_frames_mixed.load(); }

AudioBuffer* audio_buffer_create(const AudioFormat* format, uint32_t bytes) {
  // A buffer holds at least one frame. Bytes past its last whole frame are never played.
  if (!valid_format(format) || bytes < format->block_align || bytes > kMaxBufferBytes)
    return nullptr;
  AudioBuffer* b = new AudioBuffer;
  b->format = *format;
  b->bytes = bytes;
  b->frames = bytes / format->block_align;
  b->data = new uint8_t[bytes];
  // Starts silent; 0x80 is the midpoint of 8-bit samples.
  std::memset(b->data, format->bits_per_sample == 8 ? 0x80 : 0, bytes);
  update_gains(b);
  update_step(b);
  std::lock_guard<std::mutex> lock(mixer().mutex);
  // Registered stopped at frame 0 with unit gain; it adds nothing to the mix until
  // audio_buffer_play.
  mixer().buffers.push_back(b);
  return b;
}

void audio_buffer_release(AudioBuffer* buffer) {
  if (buffer == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    // Taken out of the list under the lock before its memory is freed, so no later mix reaches it.
    mixer().buffers.erase(std::remove(mixer().buffers.begin(), mixer().buffers.end(), buffer), mixer().buffers.end());
  }
  delete[] buffer->data;
  delete[] buffer->shadow;
  delete buffer;
}

uint32_t audio_buffer_bytes(const AudioBuffer* buffer) { return buffer ? buffer->bytes : 0; }

AudioFormat audio_buffer_format(const AudioBuffer* buffer) {
  return buffer ? buffer->format : AudioFormat{};
}

int audio_buffer_lock(AudioBuffer* b, uint32_t offset, uint32_t bytes, void** part1,
                      uint32_t* bytes1, void** part2, uint32_t* bytes2, uint32_t flags) {
  if (b == nullptr || part1 == nullptr || bytes1 == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  // One lock at a time per buffer. The shadow is made on the first lock and kept until release.
  if (b->locked) return 0;
  if (b->shadow == nullptr) b->shadow = new uint8_t[b->bytes];
  // The write cursor is the playhead's current frame, in bytes.
  if (flags & AUDIO_LOCK_FROM_WRITE_CURSOR) offset = uint32_t(b->pos >> 32) * b->format.block_align;
  if (flags & AUDIO_LOCK_ENTIRE_BUFFER) bytes = b->bytes;
  if (offset >= b->bytes || bytes == 0 || bytes > b->bytes) return 0;
  // A lock that runs past the end wraps: with 1000 bytes, offset 800 and 300 bytes, part1 is 200
  // bytes at shadow + 800 and part2 is the first 100 bytes. A wrap with no place for the second
  // part fails.
  const uint32_t first = std::min(bytes, b->bytes - offset);
  if (first < bytes && (part2 == nullptr || bytes2 == nullptr)) return 0;
  // The writer gets the current bytes to change as it likes, in the shadow.
  std::memcpy(b->shadow + offset, b->data + offset, first);
  // Copies nothing when the lock does not wrap.
  std::memcpy(b->shadow, b->data, bytes - first);
  *part1 = b->shadow + offset;
  *bytes1 = first;
  if (part2) *part2 = first < bytes ? b->shadow : nullptr;
  if (bytes2) *bytes2 = bytes - first;
  b->lock_offset = offset;
  b->lock_bytes1 = first;
  b->lock_bytes2 = bytes - first;
  b->locked = 1;
  return 1;
}

int audio_buffer_unlock(AudioBuffer* b, void* part1, uint32_t bytes1, void* part2,
                        uint32_t bytes2) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  if (!b->locked) return 0;
  // The lock ends even when the parts given back do not match those handed out; such parts are not
  // copied.
  b->locked = 0;
  // Only the parts handed out, and of them only the bytes the writer says it wrote.
  if (part1 == b->shadow + b->lock_offset) {
    const uint32_t n = std::min(bytes1, b->lock_bytes1);
    // Copying under the mixer lock means a mix never sees a half-written part.
    std::memcpy(b->data + b->lock_offset, b->shadow + b->lock_offset, n);
  }
  if (part2 != nullptr && part2 == b->shadow && b->lock_bytes2 > 0) {
    const uint32_t n = std::min(bytes2, b->lock_bytes2);
    std::memcpy(b->data, b->shadow, n);
  }
  return 1;
}

int audio_buffer_play(AudioBuffer* b, int looping) {
  if (b == nullptr) return 0;
  Fired fired;
  {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    b->looping = looping ? 1 : 0;
    // On a buffer already playing, only looping changes. The position is kept, so play resumes
    // where the buffer stopped, which is 0 after a natural end.
    if (!b->playing) {
      b->playing = 1;
      notify_at(b, uint32_t(b->pos >> 32), &fired);
    }
  }
  fired.fire();
  return 1;
}

int audio_buffer_stop(AudioBuffer* b) {
  if (b == nullptr) return 0;
  Fired fired;
  {
    std::lock_guard<std::mutex> lock(mixer().mutex);
    // Stop keeps the position and clears held. Stop notifications fire even when the buffer was
    // not playing.
    b->playing = 0;
    b->held = 0;
    notify_stop(b, &fired);
  }
  fired.fire();
  return 1;
}

int audio_buffer_is_playing(const AudioBuffer* b) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  // A held buffer counts as not playing.
  return b->playing && !b->held ? 1 : 0;
}

int audio_buffer_hold(AudioBuffer* b, int hold) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  // Holding keeps the playing flag and the position; the mix skips the buffer until the hold is
  // released.
  b->held = hold ? 1 : 0;
  return 1;
}

int audio_buffer_get_position(const AudioBuffer* b, uint32_t* play, uint32_t* write) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  // Play and write are the same: the byte offset of the current whole frame.
  const uint32_t at = uint32_t(b->pos >> 32) * b->format.block_align;
  if (play) *play = at;
  if (write) *write = at;
  return 1;
}

int audio_buffer_set_position(AudioBuffer* b, uint32_t play) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  if (play >= b->bytes) return 0;
  // Rounds down to a frame start and drops the fraction. For 16-bit stereo, 1003 becomes frame
  // 250, byte 1000.
  b->pos = uint64_t(play / b->format.block_align) << 32;
  return 1;
}

int audio_buffer_set_volume(AudioBuffer* b, int32_t volume) {
  if (b == nullptr || volume < -10000 || volume > 0) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  b->volume = volume;
  update_gains(b);
  return 1;
}

int audio_buffer_set_pan(AudioBuffer* b, int32_t pan) {
  if (b == nullptr || pan < -10000 || pan > 10000) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  b->pan = pan;
  update_gains(b);
  return 1;
}

int audio_buffer_set_frequency(AudioBuffer* b, uint32_t frequency) {
  // 0 goes back to the format's own rate. A new rate takes effect from the next mixed frame.
  if (b == nullptr || (frequency != 0 && (frequency < 100 || frequency > 200000))) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  b->frequency = frequency;
  update_step(b);
  return 1;
}

int32_t audio_buffer_volume(const AudioBuffer* b) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  return b->volume;
}

int32_t audio_buffer_pan(const AudioBuffer* b) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  return b->pan;
}

uint32_t audio_buffer_frequency(const AudioBuffer* b) {
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  return b->frequency ? b->frequency : b->format.samples_per_sec;
}

int audio_buffer_set_notify(AudioBuffer* b, const AudioNotify* list, int count) {
  if (b == nullptr || count < 0 || count > 64 || (count > 0 && list == nullptr)) return 0;
  for (int i = 0; i < count; ++i)
    if (list[i].offset != AUDIO_NOTIFY_STOP && list[i].offset >= b->bytes) return 0;
  std::lock_guard<std::mutex> lock(mixer().mutex);
  for (int i = 0; i < count; ++i) b->notify[i] = list[i];
  b->notify_count = count;
  return 1;
}
