// Sound channels: every sound is one mixer buffer of two halves that a stream thread of its
// own refills from a decoder (RIFF WAVE or Ogg Vorbis) as playback passes each half. Volume,
// pan and frequency change at once or fade along an easing curve on fade threads.
//
// Threads: play, pause, resume, stop and the setters run on script threads (often under the
// scene or text lock); stream and fade threads never take those locks. The state byte is the
// shared control; each change of it is followed by the event that wakes the thread it
// concerns (a notification or the pause event).
#pragma once
#include <atomic>
#include <cstdint>

#include "core/file.h"
#include "platform/audio.h"
#include "platform/sync.h"

struct SceneObject;

enum SoundKind : int {
  SOUND_NONE = 0,
  SOUND_BGM = 0x10000000,
  SOUND_SE = 0x20000000,
  SOUND_VOICE = 0x30000000,
  SOUND_SILENT = int(0x90000000u),
};

enum SoundState : uint8_t {
  SOUND_STOPPED = 0,
  SOUND_READY = 2,
  SOUND_PLAYING = 17,
  SOUND_PAUSED = 19,
  SOUND_FROZEN = 20,
};
constexpr uint8_t SOUND_ACTIVE_BIT = 0x10;  // set in the playing, paused and frozen states

// What a stream thread is waiting for, so that a test stepping the clock knows it is idle.
enum SoundWait { SOUND_WAIT_BUSY = 0, SOUND_WAIT_NOTIFY = 1, SOUND_WAIT_PAUSE = 2, SOUND_WAIT_TIME = 3 };

enum SoundFadeKind { SOUND_FADE_VOLUME = 0, SOUND_FADE_PAN = 1, SOUND_FADE_FREQUENCY = 2 };

struct SoundChannel;

struct SoundFade {
  int step;   // 16.16: the integer part is the current step
  int rate;   // 1
  std::atomic<int> stop;
  int from;
  int to;
  int duration;  // ms
  double* delta;  // step count entries (ease table)
  int steps;
  Handle thread;  // HANDLE_NONE when none
  Handle idle;    // manual reset: set while no fade thread owns the record
  Handle wake;
  char curve[16];
  SoundChannel* channel;
  int kind;  // SoundFadeKind
};

struct SoundChannel {
  char file_name[FILE_PATH_SIZE];
  std::atomic<uint8_t> state;
  int16_t format_flag;  // 1 accepted, -2 WAVE_FORMAT_EXTENSIBLE
  std::atomic<int> played;  // bytes handed to the buffer since the data start
  int kind;
  std::atomic<int> loop_count;  // -1 forever; n plays n times in all (0 and 1 once)
  std::atomic<float> master;
  std::atomic<int> volume;     // 0..1000
  std::atomic<int> pan;        // -10000..10000
  std::atomic<int> frequency;  // per mille of the data's rate
  int data_start;
  std::atomic<int> data_bytes;
  int half_bytes;
  int64_t total_ms;
  std::atomic<int> suspend;  // 1: the scene freeze holds it whatever its kind
  int buffer_bytes;
  int bytes_per_ms;
  int block_bytes;
  std::atomic<int> level;
  std::atomic<int> loop_start, loop_end;  // bytes from the data start; equal: no region
  Handle thread;
  Handle notify[3];  // start of half 0, start of half 1, stopped
  Handle pause_event;
  FileHandle file;
  SoundFade fades[3];
  AudioFormat format;
  AudioBuffer* buffer;
  void* ogg;  // the Ogg decoder's state, owned by the channel
  int (*seek)(SoundChannel* channel, int64_t position);
  int (*close)(SoundChannel* channel);
  int (*read)(SoundChannel* channel, void* buffer, int bytes);
  int (*release)(SoundChannel** holder);
  SceneObject* owner;
  uint32_t last_fill_ms;  // length of a last partial refill
  std::atomic<int> waiting;  // SoundWait: what the stream thread waits for (tests read it)
  // Pause and freeze: the clock when the channel last stopped to wait, and the ms spent
  // paused or frozen in all, so the play-out and fade clocks leave that time out.
  std::atomic<uint32_t> paused_since;
  std::atomic<uint32_t> paused_total;
};

// Process-wide sound state.
struct SoundGlobals {
  std::atomic<int> initialised;
  SoundChannel* silent;
  std::atomic<float> bgm_factor, se_factor, voice_factor;
  std::atomic<int> channels;  // channels made and not yet freed, whatever module holds them
};
extern SoundGlobals g_sound;

// sound_init opens the device (once per process), fills the scene's sound hooks and starts
// the SILENT channel; sound_shutdown releases the SILENT channel, clears the hooks and closes
// the device only when the program quits.
int sound_init();
int sound_shutdown();
int sound_update_master_volumes();

// The kind a channel name gives, SOUND_NONE for none.
int sound_kind(const char* name);
// Attenuation in hundredths of a dB for a master factor and a volume 0..1000.
int32_t sound_attenuation(float master, int volume);

SoundChannel* sound_channel_create(const char* name, const char* file);
int sound_channel_destroy(SoundChannel** holder);
int sound_channel_play(SoundChannel* channel);
// Pause holds the buffer at the mixer's next mix: the played bytes, the remaining time and
// the fade clocks stand still until resume plays on from the same sample.
int sound_channel_pause(SoundChannel* channel);
int sound_channel_resume(SoundChannel* channel);
int sound_channel_stop(SoundChannel* channel);
// The scene freeze: a playing channel becomes FROZEN (resume brings it back).
int sound_channel_freeze(SoundChannel* channel);
int sound_channel_set_volume(const char* text, SoundChannel* channel, int duration,
                             const char* curve);
int sound_channel_set_pan(const char* text, SoundChannel* channel, int duration,
                          const char* curve);
int sound_channel_set_frequency(const char* text, SoundChannel* channel, int duration,
                                const char* curve);
int sound_channel_set_loop(const char* text, int fallback, SoundChannel* channel);
// Loop region in bytes from the data start; equal values clear it.
int sound_channel_set_loop_point(SoundChannel* channel, int start, int end);
int sound_channel_is_playing(const SoundChannel* channel);
int sound_channel_remaining_ms(const SoundChannel* channel);
int sound_channel_restore(SoundChannel* channel);
int sound_level(const void* samples, int bytes, const SoundChannel* channel);

// Decoders (wave.cpp, ogg.cpp).
int wave_open(SoundChannel* channel);
int wave_read_format(AudioFormat* format, FileHandle* file, int16_t* format_flag);
int wave_read(SoundChannel* channel, void* buffer, int bytes);
int wave_seek(SoundChannel* channel, int64_t position);
int wave_close(SoundChannel* channel);
int ogg_stream_open(SoundChannel* channel);
int ogg_stream_read(SoundChannel* channel, void* buffer, int bytes);
int ogg_stream_seek(SoundChannel* channel, int64_t position);
int ogg_stream_close(SoundChannel* channel);

// The Ogg reader's I/O over the channel's FileHandle (vorbisfile's callback record; tests
// may replace an entry).
struct OggFileCallbacks {
  size_t (*read)(void* ptr, size_t size, size_t count, void* source);
  int (*seek)(void* source, int64_t offset, int origin);
  int (*close)(void* source);
  long (*tell)(void* source);
};
extern OggFileCallbacks OGG_FILE_CALLBACKS;
