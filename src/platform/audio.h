// Sound output: one mixer over secondary buffers, in the manner of DirectSound. A buffer is
// a ring of PCM bytes in its own format (8 or 16 bits, mono or stereo, any rate); the mixer
// plays every started buffer into the device's 16-bit stereo 44,100 Hz output.
//
// Devices: SDL's audio callback; or the null device, which mixes and discards the output in
// real time on a thread of its own (no SDL device opened), or, while a test clock is
// installed, mixes as the test clock moves (clock_advance) and keeps the output for tests.
//
// Mixing (bit-exact): 8-bit samples become (s - 128) << 8; mono feeds both sides. A buffer
// steps through its frames by frequency / 44,100 in 32.32 fixed point and interpolates
// s0 + (((s1 - s0) * f) >> 16) with the top 16 bits f of the fraction; s1 is the next frame,
// frame 0 after the last when looping, the last frame itself otherwise. Attenuation left =
// volume - max(pan, 0), right = volume - max(-pan, 0), in hundredths of a dB; -10,000 or
// less is silent; gain = round(65,536 * 10^(att / 2000)). Each buffer adds
// (sample * gain) >> 16 into a 32-bit sum per side, saturated to 16 bits once. Changes made
// between two mixed frames apply from the next frame, without ramps.
//
// Threads: every function may be called from any thread. The mixer reads a buffer's bytes
// under the mixer's lock. A lock hands out a private copy of the locked bytes and the unlock
// copies what was written back under the same lock, so a writer never meets the mixer in the
// same bytes (also where the region holds the play cursor): the mixer plays the old bytes
// until the unlock and the new ones from the next frame on. Notification events are set from the mixing
// thread (for the stepped device: the thread that moves the test clock).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/sync.h"

constexpr uint32_t AUDIO_RATE = 44100;
constexpr int AUDIO_CHANNELS = 2;

// The PCM format of a buffer (WAVEFORMATEX without the extra bytes).
struct AudioFormat {
  uint16_t format_tag;  // 1 (PCM)
  uint16_t channels;    // 1 or 2
  uint32_t samples_per_sec;
  uint32_t avg_bytes_per_sec;
  uint16_t block_align;  // channels * bits / 8
  uint16_t bits_per_sample;  // 8 or 16
};

enum AudioDevice {
  AUDIO_DEVICE_AUTO = 0,     // audio_open: stepped when a test clock is installed, else SDL, else null
  AUDIO_DEVICE_SDL = 1,      // SDL's audio callback
  AUDIO_DEVICE_NULL = 2,     // real-time thread, output discarded
  AUDIO_DEVICE_STEPPED = 3,  // mixed as the test clock moves, output captured
};

// Opens the device and starts the mixer; 1 on success (also when already open). AUTO falls
// back to the null device when SDL opens none; 0 only when no mixer can start.
int audio_open(int device);
// Stops the mixer and closes the device. Buffers still alive stay valid but silent; they
// play again on the next audio_open.
void audio_close();
// The device in use (AudioDevice), 0 while closed.
int audio_device();

// Stepped device: mixes `frames` output frames now (as clock_advance does for its
// milliseconds) and returns the frames mixed; 0 for any other device.
uint32_t audio_step_frames(uint32_t frames);
// Stepped device: the output mixed since the last take, interleaved left/right (at most
// about 95 s of it; later output is dropped until the next take).
std::vector<int16_t> audio_capture_take();
// Mixes `frames` frames into `out` (interleaved stereo) while no device is open: for
// benchmarks and offline use. Returns the frames mixed, 0 while a device is open.
uint32_t audio_render(int16_t* out, uint32_t frames);
// The output frames mixed since the device opened (every device).
uint64_t audio_frames_mixed();

typedef struct AudioBuffer AudioBuffer;

// A buffer of `bytes` (at least one block, at most 256 MiB), zeroed to silence, stopped at
// position 0, volume 0, pan 0, the format's own frequency. Null for a format it cannot play
// (tag not 1, channels not 1 or 2, bits not 8 or 16, block align not channels * bits / 8,
// rate outside 100..200,000).
AudioBuffer* audio_buffer_create(const AudioFormat* format, uint32_t bytes);
// Stops (without notification) and frees the buffer. Null does nothing.
void audio_buffer_release(AudioBuffer* buffer);
uint32_t audio_buffer_bytes(const AudioBuffer* buffer);
AudioFormat audio_buffer_format(const AudioBuffer* buffer);

// Lock flags.
constexpr uint32_t AUDIO_LOCK_FROM_WRITE_CURSOR = 1;  // offset ignored: start at the write cursor
constexpr uint32_t AUDIO_LOCK_ENTIRE_BUFFER = 2;      // bytes ignored: the whole buffer
// Locks `bytes` from `offset` for writing: part 1 runs to the end of the buffer at most, part 2
// is the wrap from byte 0 (null and 0 when there is none). 0 for an offset or size outside
// the buffer or a buffer already locked.
int audio_buffer_lock(AudioBuffer* buffer, uint32_t offset, uint32_t bytes, void** part1,
                      uint32_t* bytes1, void** part2, uint32_t* bytes2, uint32_t flags);
int audio_buffer_unlock(AudioBuffer* buffer, void* part1, uint32_t bytes1, void* part2,
                        uint32_t bytes2);

// Plays from the play cursor, once to the end (then stops, with the stop notification) or
// looping. A notification at the play cursor fires when play starts.
int audio_buffer_play(AudioBuffer* buffer, int looping);
// Stops at the current position. Always fires the stop notification, also when the buffer
// was not playing, so a thread waiting for it never waits forever.
int audio_buffer_stop(AudioBuffer* buffer);
// 1 while the buffer plays and is not held.
int audio_buffer_is_playing(const AudioBuffer* buffer);
// Hold 1: a playing buffer stays where it is from the mixer's next mix on, mixing nothing
// and firing no notification, until hold 0 lets it play on from that frame. A stop ends
// the hold.
int audio_buffer_hold(AudioBuffer* buffer, int hold);
// Byte offsets: play is the frame the mixer reads next; write is where writing is safe
// from (the mixer reads the buffer at mixing time, so it equals play).
int audio_buffer_get_position(const AudioBuffer* buffer, uint32_t* play, uint32_t* write);
// Moves the play cursor (rounded down to a block); 0 outside the buffer.
int audio_buffer_set_position(AudioBuffer* buffer, uint32_t play);

// Volume in hundredths of a dB, -10,000..0; pan -10,000 (left) .. 10,000 (right); frequency
// 100..200,000 Hz, 0 for the format's own. Values outside are refused (0) and change nothing.
int audio_buffer_set_volume(AudioBuffer* buffer, int32_t volume);
int audio_buffer_set_pan(AudioBuffer* buffer, int32_t pan);
int audio_buffer_set_frequency(AudioBuffer* buffer, uint32_t frequency);
int32_t audio_buffer_volume(const AudioBuffer* buffer);
int32_t audio_buffer_pan(const AudioBuffer* buffer);
uint32_t audio_buffer_frequency(const AudioBuffer* buffer);

// Notifications: the event is set when the play cursor reaches the byte offset (the frame
// holding it), or, for AUDIO_NOTIFY_STOP, when the buffer stops. Replaces any earlier list;
// at most 64 entries; count 0 clears. Offsets outside the buffer are refused.
constexpr uint32_t AUDIO_NOTIFY_STOP = 0xFFFFFFFFu;
struct AudioNotify {
  uint32_t offset;
  Handle event;
};
int audio_buffer_set_notify(AudioBuffer* buffer, const AudioNotify* list, int count);

// The volume law's gain for an attenuation: round(65,536 * 10^(att / 2000)), 0 at -10,000
// or below.
int32_t audio_gain(int32_t attenuation);
