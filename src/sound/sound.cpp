// Sound channels: a mixer buffer of two halves per sound, refilled by a stream thread of the
// channel as playback passes each half; fades of volume, pan and frequency on threads of
// their own; the permanent SILENT channel; the master factors of the three kinds.
#include "sound/sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "core/mem.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "scene/animate.h"
#include "scene/create.h"
#include "scene/ease.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "scene/scene.h"

SoundGlobals g_sound;

namespace {

constexpr int NOTIFY_HALF0 = 0;
constexpr int NOTIFY_HALF1 = 1;
constexpr int NOTIFY_STOP = 2;
// Waits that also look at the channel's state end at least this often (on the engine clock).
constexpr uint32_t POLL_MS = 100;

Handle or_none(Handle h) { return h == 0 ? HANDLE_NONE : h; }

bool quitting() { return g_quit.load() != 0; }

bool engine_running() { return engine_state_is_running(g_state.load()); }

float kind_factor(int kind) {
  switch (kind) {
    case SOUND_BGM: return g_sound.bgm_factor.load();
    case SOUND_SE: return g_sound.se_factor.load();
    case SOUND_VOICE: return g_sound.voice_factor.load();
    default: return 1.0f;
  }
}

int half_ms(int kind) {
  switch (kind) {
    case SOUND_BGM: return 500;
    case SOUND_SILENT: return 4000;
    default: return 64;
  }
}

void apply_volume(SoundChannel* ch) {
  audio_buffer_set_volume(ch->buffer, sound_attenuation(ch->master.load(), ch->volume.load()));
}

// Frequency in Hz for a per-mille value of the data's rate.
uint32_t frequency_hz(const SoundChannel* ch, int per_mille) {
  return uint32_t(int64_t(per_mille) * ch->format.samples_per_sec / 1000);
}

void apply_frequency(SoundChannel* ch) {
  const int per_mille = ch->frequency.load();
  audio_buffer_set_frequency(ch->buffer, per_mille == 1000 ? 0 : frequency_hz(ch, per_mille));
}

// Waits for one of the handles or the quit event, at most `ms` on the engine clock.
uint32_t wait_for(Handle a, Handle b, uint32_t ms) {
  const Handle handles[3] = {or_none(a), or_none(b), or_none(g_quit_event)};
  return wait_any(handles, 3, ms);
}

bool held(const SoundChannel* ch) {
  const uint8_t state = ch->state.load();
  return state == SOUND_PAUSED || state == SOUND_FROZEN;
}

// Waits while the channel is paused or frozen (its buffer held) until resume, a stop, the
// end of the engine's running or a quit.
void wait_while_held(SoundChannel* ch) {
  while (held(ch) && !quitting() && engine_running() && !event_is_set(ch->pause_event)) {
    ch->waiting.store(SOUND_WAIT_PAUSE);
    wait_for(ch->pause_event, HANDLE_NONE, POLL_MS);
    ch->waiting.store(SOUND_WAIT_BUSY);
  }
}

// Milliseconds since `begin` less the time spent paused since `paused_before` was read.
int64_t unpaused_since(const SoundChannel* ch, uint32_t begin, uint32_t paused_before) {
  const int64_t elapsed = int64_t(uint32_t(clock_ms() - begin));
  const int64_t paused = int64_t(uint32_t(ch->paused_total.load() - paused_before));
  return elapsed > paused ? elapsed - paused : 0;
}

// Pause and freeze: a playing channel takes the new state and its buffer is held.
int hold_from_playing(SoundChannel* ch, uint8_t to) {
  uint8_t expected = SOUND_PLAYING;
  if (!ch->state.compare_exchange_strong(expected, to)) return 0;
  ch->paused_since.store(clock_ms());
  event_reset(ch->pause_event);
  audio_buffer_hold(ch->buffer, 1);
  return 1;
}

// A channel made during a load waits until the load is over; false when the channel was
// stopped or the program quits meanwhile.
bool wait_out_loading(SoundChannel* ch, Handle wake) {
  while (g_state.load() == STATE_LOADING) {
    if (quitting() || ch->state.load() == SOUND_STOPPED) return false;
    ch->waiting.store(SOUND_WAIT_TIME);
    wait_for(wake, HANDLE_NONE, 32);
    ch->waiting.store(SOUND_WAIT_BUSY);
  }
  return !quitting() && ch->state.load() != SOUND_STOPPED;
}

// Fills `bytes` at `out` from the decoder up to the end of the data, restarting at the data
// start (or the loop start) while plays remain. Counts the plays; `*ended` is set when the
// data ended and no play remains.
void fill_part(SoundChannel* ch, uint8_t* out, int bytes, int* plays, bool* ended) {
  const uint8_t silence = ch->format.bits_per_sample == 8 ? 0x80 : 0;
  std::memset(out, silence, size_t(bytes));
  int done = 0;
  int restarts = 0;
  while (done < bytes && !*ended) {
    const int start = ch->loop_start.load(), stop = ch->loop_end.load();
    const int data = ch->data_bytes.load();
    const bool region = start != stop && stop > start && start >= 0 && stop <= data;
    const int end = region ? stop : data;
    int played = ch->played.load();
    if (played < end) {
      const int want = std::min(bytes - done, end - played);
      const int got = ch->read ? ch->read(ch, out + done, want) : 0;
      if (got > 0) {
        ch->level.store(sound_level(out + done, got, ch));
        done += got;
        played += got;
        ch->played.store(played);
      }
      if (got < want) {
        // A short read ends the data here: a cut file would otherwise play silence forever.
        if (!region) ch->data_bytes.store(played);
        else ch->loop_end.store(played);
        if (played <= (region ? start : 0)) {  // nothing to play at all
          *ended = true;
          break;
        }
      }
      continue;
    }
    // The end of the data inside this part.
    const int count = ch->loop_count.load();
    if (count == 0 || (count > 0 && *plays >= count) || ++restarts > 64) {
      *ended = true;
      ch->last_fill_ms = ch->format.avg_bytes_per_sec
                             ? uint32_t(int64_t(done) * 1000 / ch->format.avg_bytes_per_sec)
                             : 0;
      break;
    }
    const int from = region ? start : 0;
    ch->seek(ch, int64_t(ch->data_start) + from);
    ch->played.store(from);
    if (count > 0) ++*plays;
  }
}

// Refills one half of the buffer (the one just played).
void refill(SoundChannel* ch, int half, int* plays, bool* ended) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  uint32_t n1 = 0, n2 = 0;
  if (!audio_buffer_lock(ch->buffer, uint32_t(half * ch->half_bytes), uint32_t(ch->half_bytes),
                         &p1, &n1, &p2, &n2, 0))
    return;  // a failed lock skips the round
  ch->last_fill_ms = 0;
  fill_part(ch, static_cast<uint8_t*>(p1), int(n1), plays, ended);
  if (p2 && n2) fill_part(ch, static_cast<uint8_t*>(p2), int(n2), plays, ended);
  audio_buffer_unlock(ch->buffer, p1, n1, p2, n2);
}

void fill_silence(SoundChannel* ch, int half) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  uint32_t n1 = 0, n2 = 0;
  if (!audio_buffer_lock(ch->buffer, uint32_t(half * ch->half_bytes), uint32_t(ch->half_bytes),
                         &p1, &n1, &p2, &n2, 0))
    return;
  std::memset(p1, ch->format.bits_per_sample == 8 ? 0x80 : 0, n1);
  audio_buffer_unlock(ch->buffer, p1, n1, p2, n2);
}

void notify_init(SoundChannel* ch) {
  audio_buffer_stop(ch->buffer);
  for (Handle e : ch->notify) event_reset(e);
  const AudioNotify list[3] = {{0, ch->notify[NOTIFY_HALF0]},
                               {uint32_t(ch->half_bytes), ch->notify[NOTIFY_HALF1]},
                               {AUDIO_NOTIFY_STOP, ch->notify[NOTIFY_STOP]}};
  audio_buffer_set_notify(ch->buffer, list, 3);
}

void prime(SoundChannel* ch) {
  if (ch->kind == SOUND_SILENT) return;
  const uint8_t state = ch->state.load();
  const bool restoring = g_state.load() == STATE_LOADING;
  // A restore fills the buffer with the data from the saved place. A stopped channel keeps
  // silence and nothing played, as a stop leaves it: its next play starts from the start.
  const bool refill = restoring && state != SOUND_STOPPED;
  if (restoring) {
    if (state == SOUND_READY || state == SOUND_STOPPED) ch->played.store(0);
    ch->seek(ch, int64_t(ch->data_start) + ch->played.load());
  } else {
    const int played = ch->played.load();
    const int start = ch->loop_start.load(), stop = ch->loop_end.load();
    if (played != 0 && start != stop && played >= start) {
      ch->seek(ch, int64_t(ch->data_start) + start);
      ch->played.store(start);
    } else {
      ch->seek(ch, ch->data_start);
      ch->played.store(0);
    }
  }
  audio_buffer_set_position(ch->buffer, 0);
  void* p1 = nullptr;
  void* p2 = nullptr;
  uint32_t n1 = 0, n2 = 0;
  if (!audio_buffer_lock(ch->buffer, 0, 0, &p1, &n1, &p2, &n2, AUDIO_LOCK_ENTIRE_BUFFER)) return;
  if (refill) {
    int plays = 1;
    bool ended = false;
    fill_part(ch, static_cast<uint8_t*>(p1), int(n1), &plays, &ended);
  } else {
    std::memset(p1, ch->format.bits_per_sample == 8 ? 0x80 : 0, n1);
  }
  audio_buffer_unlock(ch->buffer, p1, n1, p2, n2);
}

// Lets the stream thread of a stopped channel end and forgets it; a play makes a new one.
void end_stream_thread(SoundChannel* ch) {
  if (ch->thread == HANDLE_NONE) return;
  thread_resume(ch->thread);
  wait_one(ch->thread, WAIT_INFINITE);
  thread_forget(ch->thread);
  ch->thread = HANDLE_NONE;
}

// Takes the notification that woke a wait: its index, or -1 when none was set.
int take_notification(SoundChannel* ch) {
  for (int i = 0; i < 3; ++i)
    if (event_try_take(ch->notify[i])) return i;
  return -1;
}

// Waits for a notification; -1 when the wait ended otherwise (time, quit).
int wait_notification(SoundChannel* ch, uint32_t ms) {
  const Handle handles[4] = {ch->notify[0], ch->notify[1], ch->notify[2], or_none(g_quit_event)};
  const int taken = take_notification(ch);
  if (taken >= 0) return taken;
  ch->waiting.store(SOUND_WAIT_NOTIFY);
  const uint32_t r = wait_any(handles, 4, ms);
  ch->waiting.store(SOUND_WAIT_BUSY);
  if (r < 3) return take_notification(ch);
  return -1;
}

bool stream_goes_on(const SoundChannel* ch) {
  if (quitting() || ch->state.load() == SOUND_STOPPED) return false;
  return ch->kind == SOUND_SILENT || engine_running();
}

void update_master(SoundChannel* ch) {
  float factor = ch->master.load();
  if (g_skip_mode.load() && g_system.skip_express.load())
    factor = 0.01f;
  else if (ch->kind == SOUND_BGM || ch->kind == SOUND_SE || ch->kind == SOUND_VOICE)
    factor = kind_factor(ch->kind);
  if (factor != ch->master.load()) {
    ch->master.store(factor);
    apply_volume(ch);
  }
}

// Lets the last data play out: up to the next notification after a full last half, else
// for the length of the last part.
void play_out(SoundChannel* ch) {
  if (ch->last_fill_ms == 0 || ch->last_fill_ms >= uint32_t(ch->half_bytes) * 1000 /
                                                         std::max(1u, ch->format.avg_bytes_per_sec)) {
    while (stream_goes_on(ch) && wait_notification(ch, POLL_MS) < 0) {
    }
    return;
  }
  const uint32_t ms = ch->last_fill_ms;
  const uint32_t begin = clock_ms();
  const uint32_t paused_before = ch->paused_total.load();
  // A pause holds the data where it is: its time does not count.
  while (stream_goes_on(ch)) {
    if (held(ch)) {
      wait_while_held(ch);
      continue;
    }
    const int64_t gone = unpaused_since(ch, begin, paused_before);
    if (gone >= int64_t(ms)) break;
    ch->waiting.store(SOUND_WAIT_TIME);
    wait_for(ch->notify[NOTIFY_STOP], HANDLE_NONE, uint32_t(int64_t(ms) - gone));
    ch->waiting.store(SOUND_WAIT_BUSY);
  }
}

uint32_t stream_thread(void* arg) {
  SoundChannel* ch = static_cast<SoundChannel*>(arg);
  int plays = 1;
  if (!wait_out_loading(ch, ch->notify[NOTIFY_STOP])) goto done;
  if (ch->state.load() != SOUND_PLAYING) goto done;
  audio_buffer_play(ch->buffer, 1);
  // The notification at the buffer's start comes with the play itself and is taken here:
  // the first refill follows the first half, so a fresh sound begins after the whole
  // primed buffer of silence, and a restore's buffer (both halves data) plays on whole.
  event_try_take(ch->notify[NOTIFY_HALF0]);
  while (stream_goes_on(ch)) {
    update_master(ch);
    const int n = wait_notification(ch, POLL_MS);
    if (n < 0) continue;
    if (n == NOTIFY_STOP) break;
    const int half = n == NOTIFY_HALF0 ? 1 : 0;
    if (ch->kind == SOUND_SILENT) {
      fill_silence(ch, half);
      continue;
    }
    if (held(ch)) {
      // Paused just as the notification came: the buffer is held already; the half is
      // refilled only once the channel plays on, so the played bytes stand still.
      wait_while_held(ch);
      if (!stream_goes_on(ch)) break;
    }
    const int start = ch->loop_start.load(), stop = ch->loop_end.load();
    const bool region = start != stop && stop > start && start >= 0 && stop <= ch->data_bytes.load();
    const int end = region ? stop : ch->data_bytes.load();
    if (ch->played.load() >= end) {
      const int count = ch->loop_count.load();
      if (count == 0 || (count > 0 && plays >= count)) {
        // The whole of the last data is heard before the buffer stops; the half after it
        // is silenced first, so a late stop plays nothing old.
        fill_silence(ch, half);
        play_out(ch);
        break;
      }
      // Plays remain: the refill starts the next play in this half, as it does when the
      // data ends inside a half, so data that ended exactly at a half's end loops without
      // a gap too (priming the buffer again would put a whole buffer of silence there).
    }
    bool ended = false;
    refill(ch, half, &plays, &ended);
    if (ch->kind == SOUND_VOICE && ch->level.load() > 99 && g_voice_event != 0)
      event_set(g_voice_event);
  }
done:
  audio_buffer_stop(ch->buffer);
  ch->played.store(0);
  ch->level.store(0);
  ch->state.store(SOUND_STOPPED);
  return 0;
}

// ---- Fades ----

void fade_apply(SoundChannel* ch, int kind, int value) {
  switch (kind) {
    case SOUND_FADE_VOLUME:
      ch->volume.store(value);
      apply_volume(ch);
      break;
    case SOUND_FADE_PAN:
      audio_buffer_set_pan(ch->buffer, value);
      ch->pan.store(value);
      break;
    default:
      if (audio_buffer_set_frequency(ch->buffer, uint32_t(std::max(value, 0))) &&
          ch->format.samples_per_sec)
        ch->frequency.store(int(int64_t(value) * 1000 / ch->format.samples_per_sec));
      break;
  }
}

uint32_t fade_thread(void* arg) {
  SoundFade* fade = static_cast<SoundFade*>(arg);
  SoundChannel* ch = fade->channel;
  bool all_steps = false;
  if (wait_out_loading(ch, fade->wake)) {
    uint32_t previous = clock_ms();
    while (engine_running() && !quitting() && ch->state.load() != SOUND_STOPPED &&
           !fade->stop.load()) {
      if (held(ch)) {
        // The time up to the pause counts, the paused time does not.
        const uint32_t since = ch->paused_since.load();
        const int32_t before_pause = int32_t(since - previous);
        if (before_pause > 0)
          anim_time_step(&fade->step, &fade->rate, clock_ms() - uint32_t(before_pause));
        while (held(ch) && engine_running() && !quitting() && !fade->stop.load()) {
          wait_for(ch->pause_event, fade->wake, POLL_MS);
          event_try_take(fade->wake);
        }
        previous = clock_ms();
        continue;
      }
      const int step = fade->step >> 16;
      if (step >= fade->steps) {
        all_steps = true;
        break;
      }
      const int delta = int(fade->delta[step]);
      fade_apply(ch, fade->kind, fade->from > fade->to ? fade->from - delta : fade->from + delta);
      const uint32_t now = clock_ms();
      anim_time_step(&fade->step, &fade->rate, previous);
      previous = now;
      wait_for(fade->wake, HANDLE_NONE, 50);
      event_try_take(fade->wake);
    }
    if ((fade->step >> 16) >= fade->steps) all_steps = true;
  }
  if (fade->kind == SOUND_FADE_VOLUME) {
    if (all_steps) {
      fade_apply(ch, fade->kind, fade->to);
      if (fade->to == 0 && (ch->state.load() & SOUND_ACTIVE_BIT)) sound_channel_stop(ch);
    }
  } else {
    fade_apply(ch, fade->kind, fade->to);
  }
  fade->stop.store(1);
  return 0;
}

double frames_per_second() {
  const int index = g_display.frame_rate_index;
  return index >= 0 && index < FRAME_RATE_COUNT && g_display.frame_fps[index] > 0
             ? g_display.frame_fps[index]
             : 60.0;
}

int fade_setup(SoundFade* fade, const char* curve, int duration) {
  int steps = int(int64_t(duration) * int64_t(frames_per_second()) / 1000);
  if (steps < 1) steps = 1;
  EaseCurve ease = ease_select(curve);
  if (!ease || !ease(&fade->delta, steps, std::abs(fade->to - fade->from))) return 0;
  fade->steps = steps;
  std::memset(fade->curve, 0, sizeof fade->curve);
  if (curve) std::strncpy(fade->curve, curve, sizeof fade->curve - 1);
  fade->duration = duration;
  fade->step = 0;
  fade->rate = 1;
  fade->stop.store(0);
  return 1;
}

void fade_stop(SoundFade* fade) {
  if (!fade->stop.load() || fade->thread == HANDLE_NONE) return;
  event_reset(fade->idle);
  thread_resume(fade->thread);
  event_set(fade->wake);
  wait_one(fade->thread, WAIT_INFINITE);
  thread_forget(fade->thread);
  fade->thread = HANDLE_NONE;
  if (fade->delta) {
    mem_free(fade->delta);
    fade->delta = nullptr;
  }
  fade->steps = 0;
  fade->step = 0;
  event_reset(fade->wake);
  event_set(fade->idle);
}

void fade_cancel(SoundFade* fade) {
  fade->stop.store(1);
  fade_stop(fade);
}

int fade_start(SoundChannel* ch, int kind, int from, int to, int duration, const char* curve) {
  SoundFade* fade = &ch->fades[kind];
  fade->from = from;
  fade->to = to;
  if (!fade_setup(fade, curve, duration)) return 0;
  fade->thread = thread_create(0, fade_thread, fade);
  if (fade->thread == HANDLE_NONE) {
    fade->stop.store(1);
    return 0;
  }
  thread_set_priority(fade->thread, THREAD_PRIORITY_TIME_CRITICAL);
  thread_resume(fade->thread);
  return 1;
}

// Reads a setter's text: a number, '@' and a number (relative) or '@' and a '#'/'$'
// variable. False for a missing variable (nothing changes).
bool parse_change(const char* text, bool* relative, int* value) {
  *relative = false;
  *value = 0;
  if (!text) return false;
  if (*text == '@') {
    *relative = true;
    ++text;
    if (*text == '#' || *text == '$') {
      double number = 0;
      if (!g_settings_vars.get_number || !g_settings_vars.get_number(text, &number)) return false;
      *value = to_int(number);
      return true;
    }
  }
  *value = to_int(text);
  return true;
}

bool load_file(SoundChannel* ch, const char* name) {
  if (std::strlen(name) >= FILE_PATH_SIZE) return false;
  if (!file_open(&ch->file, name)) return false;
  if (ch->file.load && ch->file.load(&ch->file) && ch->file.data) {
    std::memcpy(ch->file_name, name, std::strlen(name) + 1);
    return true;
  }
  if (ch->file.release) ch->file.release(&ch->file);
  std::memset(&ch->file, 0, sizeof ch->file);
  return false;
}

bool find_data(SoundChannel* ch, const char* file) {
  if (load_file(ch, file)) return true;
  char name[FILE_PATH_SIZE + 8];
  const size_t n = std::strlen(file);
  if (n + 5 > FILE_PATH_SIZE) return false;
  for (const char* ext : {".wav", ".ogg"}) {
    std::memcpy(name, file, n);
    std::memcpy(name + n, ext, 5);
    if (load_file(ch, name)) return true;
  }
  return false;
}

// The names of the sound files reported as unplayable since the game started.
std::mutex g_reported_lock;
std::set<std::string> g_reported;

// One line on standard error for a sound file that was found but that neither decoder
// opens (the sound stays silent), once per file name in a game's run.
void report_unplayable(const SoundChannel* ch) {
  {
    const std::lock_guard<std::mutex> guard(g_reported_lock);
    if (!g_reported.insert(ch->file_name).second) return;
  }
  const FileHandle& f = ch->file;
  const char* why = "it is neither a RIFF WAVE file nor an Ogg Vorbis stream";
  if (ch->format_flag == -2)
    why = "its WAVE format is WAVE_FORMAT_EXTENSIBLE";
  else if (f.data && f.size >= 12 && std::memcmp(f.data, "RIFF", 4) == 0 &&
           std::memcmp(f.data + 8, "WAVE", 4) == 0)
    why = "its RIFF WAVE chunks give no 8-bit or 16-bit PCM format of 1 or 2 channels and its data";
  std::string line = "sound file ";
  line += ch->file_name;
  line += " cannot be played: ";
  line += why;
  msgbox_print_line(line.c_str());
}

int channel_open(SoundChannel* ch) {
  if (ch->kind == SOUND_SILENT) {
    AudioFormat& f = ch->format;
    f.format_tag = 1;
    f.channels = 2;
    f.samples_per_sec = AUDIO_RATE;
    f.bits_per_sample = 16;
    f.block_align = 4;
    f.avg_bytes_per_sec = AUDIO_RATE * 4;
    ch->format_flag = 1;
  } else if (!ogg_stream_open(ch) && !wave_open(ch)) {
    report_unplayable(ch);
    return 0;
  }
  const AudioFormat& f = ch->format;
  if (f.block_align == 0 || f.samples_per_sec == 0) return 0;
  ch->bytes_per_ms = int(f.avg_bytes_per_sec / 1000);
  const int64_t half = int64_t(ch->bytes_per_ms) * half_ms(ch->kind);
  if (half <= 0 || half * 2 > (int64_t(256) << 20)) return 0;
  ch->half_bytes = int(half);
  ch->buffer_bytes = int(half * 2);
  ch->block_bytes = f.channels * f.bits_per_sample / 8;
  ch->total_ms = int64_t(ch->data_bytes.load()) * 1000 / (int64_t(f.samples_per_sec) * ch->block_bytes);
  ch->buffer = audio_buffer_create(&f, uint32_t(ch->buffer_bytes));
  if (!ch->buffer) return 0;
  notify_init(ch);
  prime(ch);
  apply_volume(ch);
  audio_buffer_set_pan(ch->buffer, ch->pan.load());
  apply_frequency(ch);
  return 1;
}

void channel_free(SoundChannel* ch) {
  for (SoundFade& fade : ch->fades) {
    if (fade.idle != 0 && fade.idle != HANDLE_NONE) handle_close(fade.idle);
    if (fade.wake != 0 && fade.wake != HANDLE_NONE) handle_close(fade.wake);
    mem_free(fade.delta);
  }
  for (Handle e : ch->notify)
    if (e != 0 && e != HANDLE_NONE) handle_close(e);
  if (ch->pause_event != 0 && ch->pause_event != HANDLE_NONE) handle_close(ch->pause_event);
  audio_buffer_release(ch->buffer);
  if (ch->close) ch->close(ch);
  if (ch->ogg) mem_free(ch->ogg);
  if (ch->file.release) ch->file.release(&ch->file);
  ch->~SoundChannel();
  mem_free(ch);
  g_sound.channels.fetch_sub(1);
}

// ---- Hooks the scene calls ----

SceneObject* hook_owner(const SoundChannel* ch) { return ch ? ch->owner : nullptr; }
void hook_set_owner(SoundChannel* ch, SceneObject* owner) {
  if (ch) ch->owner = owner;
}
void hook_release(SoundChannel** holder) { sound_channel_destroy(holder); }
int hook_is_playing(const SoundChannel* ch) { return sound_channel_is_playing(ch); }
// The scene freeze holds sound effects, voices and channels with the suspend flag; music
// without it plays on. Its resume brings back only what it froze: a channel paused by its
// object's Pause keyword stays paused.
void hook_pause(SoundChannel* ch) {
  if (ch && (ch->suspend.load() || ch->kind == SOUND_SE || ch->kind == SOUND_VOICE))
    sound_channel_freeze(ch);
}
void hook_resume(SoundChannel* ch) {
  if (ch && ch->state.load() == SOUND_FROZEN) sound_channel_resume(ch);
}
int hook_suspends(const SoundChannel* ch) { return ch && ch->suspend.load() ? 1 : 0; }
int hook_remaining(const SceneObject* o) { return o ? sound_channel_remaining_ms(o->sound) : 0; }
int hook_length(const SceneObject* o) {
  return o && o->sound ? int(std::min<int64_t>(o->sound->total_ms, 0x7FFFFFFF)) : 0;
}

void hook_set_suspend(SoundChannel* ch, int flag) {
  if (ch) ch->suspend.store(flag);
}

void install_hooks() {
  g_keyword_hooks.sound_play = sound_channel_play;
  g_keyword_hooks.sound_stop = sound_channel_stop;
  g_keyword_hooks.sound_pause = sound_channel_pause;
  g_keyword_hooks.sound_resume = sound_channel_resume;
  g_keyword_hooks.sound_set_suspend = hook_set_suspend;
  g_scene_hooks.sound_owner = hook_owner;
  g_scene_hooks.sound_release = hook_release;
  g_scene_hooks.sound_is_playing = hook_is_playing;
  g_scene_hooks.sound_pause = hook_pause;
  g_scene_hooks.sound_resume = hook_resume;
  g_scene_hooks.sound_suspends = hook_suspends;
  g_create_hooks.sound_set_owner = hook_set_owner;
  g_animate_hooks.sound_remaining_ms = hook_remaining;
  g_animate_hooks.sound_length_ms = hook_length;
}

// Clears the entries that are still this module's, but for the owner and release hooks: a
// sound object may outlive the module's shutdown (its script ran past the stop's watchdog,
// and a later stop frees its chain), and its channel must still be freed with it.
void remove_hooks() {
  SceneHooks& h = g_scene_hooks;
  if (h.sound_is_playing == hook_is_playing) h.sound_is_playing = nullptr;
  if (h.sound_pause == hook_pause) h.sound_pause = nullptr;
  if (h.sound_resume == hook_resume) h.sound_resume = nullptr;
  if (h.sound_suspends == hook_suspends) h.sound_suspends = nullptr;
  if (g_create_hooks.sound_set_owner == hook_set_owner) g_create_hooks.sound_set_owner = nullptr;
  if (g_animate_hooks.sound_remaining_ms == hook_remaining) g_animate_hooks.sound_remaining_ms = nullptr;
  if (g_animate_hooks.sound_length_ms == hook_length) g_animate_hooks.sound_length_ms = nullptr;
  KeywordHooks& k = g_keyword_hooks;
  if (k.sound_play == sound_channel_play) k.sound_play = nullptr;
  if (k.sound_stop == sound_channel_stop) k.sound_stop = nullptr;
  if (k.sound_pause == sound_channel_pause) k.sound_pause = nullptr;
  if (k.sound_resume == sound_channel_resume) k.sound_resume = nullptr;
  if (k.sound_set_suspend == hook_set_suspend) k.sound_set_suspend = nullptr;
}

}  // namespace

int sound_kind(const char* name) {
  if (!name) return SOUND_NONE;
  struct Prefix {
    const char* text;
    int kind;
  };
  static const Prefix prefixes[] = {{"BGM", SOUND_BGM}, {"SE", SOUND_SE}, {"VOICE", SOUND_VOICE}};
  for (const Prefix& p : prefixes) {
    const size_t n = std::strlen(p.text);
    if (std::strncmp(name, p.text, n) == 0 && (name[n] == '\0' || (name[n] >= '0' && name[n] <= '9')))
      return p.kind;
  }
  return std::strcmp(name, "SILENT") == 0 ? SOUND_SILENT : SOUND_NONE;
}

int32_t sound_attenuation(float master, int volume) {
  const double v = double(master) * volume;
  if (!(v > 0)) return -10000;
  const double att = 3322.0 * std::log10(v / 1000.0);
  if (!(att > -10000.0)) return -10000;
  return att > 0 ? 0 : int32_t(att);
}

int sound_update_master_volumes() {
  const Settings& s = g_settings;
  g_sound.bgm_factor.store(s.bgm_on ? float(s.bgm_volume) / 1000.0f : 0.0f);
  g_sound.se_factor.store(s.se_on ? float(s.se_volume) / 1000.0f : 0.0f);
  g_sound.voice_factor.store(s.voice_on ? float(s.voice_volume) / 1000.0f : 0.0f);
  return 1;
}

int sound_init() {
  if (g_sound.initialised.load()) return 1;
  if (!audio_open(AUDIO_DEVICE_AUTO)) {
    show_message_box(nullptr, STR_SOUND_FAILED, MB_ICONERROR);
    return 0;
  }
  sound_update_master_volumes();
  {
    const std::lock_guard<std::mutex> guard(g_reported_lock);
    g_reported.clear();
  }
  install_hooks();
  g_sound.silent = sound_channel_create("SILENT", "SILENT");
  if (!g_sound.silent) return 0;
  g_sound.silent->loop_count.store(-1);
  sound_channel_play(g_sound.silent);
  g_sound.initialised.store(1);
  return 1;
}

int sound_shutdown() {
  if (!g_sound.initialised.load()) return 1;
  sound_channel_destroy(&g_sound.silent);
  // A restart keeps the device; the quitting shutdown closes it.
  if (g_quit.load()) audio_close();
  // The scene's sound objects went with the scene before this step, but for those of a chain
  // kept for a thread the stop gave up on: remove_hooks leaves them a way to free their channels.
  remove_hooks();
  g_sound.initialised.store(0);
  return 1;
}

SoundChannel* sound_channel_create(const char* name, const char* file) {
  if (!name || !*name || !file || !*file) return nullptr;
  const int kind = sound_kind(name);
  if (kind == SOUND_NONE) return nullptr;
  void* block = mem_alloc(sizeof(SoundChannel));
  if (!block) return nullptr;
  SoundChannel* ch = new (block) SoundChannel();
  g_sound.channels.fetch_add(1);
  ch->thread = HANDLE_NONE;
  ch->pause_event = HANDLE_NONE;
  for (Handle& e : ch->notify) e = HANDLE_NONE;
  ch->release = sound_channel_destroy;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    SoundFade& fade = ch->fades[i];
    fade.thread = HANDLE_NONE;
    fade.idle = event_create(1);
    fade.wake = event_create(0);
    fade.channel = ch;
    fade.kind = i;
    fade.rate = 1;
    if (!fade.idle || !fade.wake) ok = false;
  }
  for (Handle& e : ch->notify) {
    e = event_create(0);
    if (!e) ok = false;
  }
  ch->pause_event = event_create(0);
  if (!ch->pause_event) ok = false;
  ch->kind = kind;
  ch->master.store(kind_factor(kind));
  ch->volume.store(1000);
  const Settings& s = g_settings;
  int pan = 0, frequency = 1000;
  if (kind == SOUND_BGM) pan = s.pan_bgm, frequency = s.frequency_bgm;
  if (kind == SOUND_SE) pan = s.pan_se, frequency = s.frequency_se;
  if (kind == SOUND_VOICE) pan = s.pan_voice, frequency = s.frequency_voice;
  ch->pan.store(std::clamp(pan, -10000, 10000));
  ch->frequency.store(frequency > 0 ? frequency : 1000);
  if (ok && kind != SOUND_SILENT) ok = find_data(ch, file);
  if (ok && kind == SOUND_SILENT) std::strcpy(ch->file_name, "SILENT");
  if (ok) ok = channel_open(ch) != 0;
  if (ok) {
    ch->state.store(SOUND_READY);
    ch->thread = thread_create(0, stream_thread, ch);
    ok = ch->thread != HANDLE_NONE;
  }
  if (!ok) {
    ch->state.store(SOUND_STOPPED);
    channel_free(ch);
    return nullptr;
  }
  thread_set_priority(ch->thread, kind == SOUND_SILENT ? THREAD_PRIORITY_NORMAL
                                                       : THREAD_PRIORITY_TIME_CRITICAL);
  return ch;
}

int sound_channel_play(SoundChannel* ch) {
  if (!ch) return 0;
  const uint8_t state = ch->state.load();
  if (g_state.load() == STATE_LOADING || state == SOUND_READY) {
    ch->state.store(SOUND_PLAYING);
    event_set(ch->pause_event);
    thread_resume(ch->thread);
    return 1;
  }
  if (state != SOUND_STOPPED) return 0;
  end_stream_thread(ch);
  notify_init(ch);
  prime(ch);
  ch->state.store(SOUND_PLAYING);
  event_set(ch->pause_event);
  ch->thread = thread_create(1, stream_thread, ch);
  if (ch->thread == HANDLE_NONE) {
    ch->state.store(SOUND_STOPPED);
    return 0;
  }
  thread_set_priority(ch->thread, ch->kind == SOUND_SILENT ? THREAD_PRIORITY_NORMAL
                                                           : THREAD_PRIORITY_TIME_CRITICAL);
  return 1;
}

int sound_channel_pause(SoundChannel* ch) {
  return ch ? hold_from_playing(ch, SOUND_PAUSED) : 0;
}

int sound_channel_freeze(SoundChannel* ch) {
  return ch ? hold_from_playing(ch, SOUND_FROZEN) : 0;
}

int sound_channel_resume(SoundChannel* ch) {
  if (!ch) return 0;
  uint8_t state = ch->state.load();
  if (state != SOUND_PAUSED && state != SOUND_FROZEN) return 0;
  if (!ch->state.compare_exchange_strong(state, SOUND_PLAYING)) return 0;
  ch->paused_total.fetch_add(clock_ms() - ch->paused_since.load());
  audio_buffer_hold(ch->buffer, 0);
  event_set(ch->pause_event);
  return 1;
}

int sound_channel_stop(SoundChannel* ch) {
  if (!ch) return 0;
  const uint8_t state = ch->state.exchange(SOUND_STOPPED);
  switch (state) {
    case SOUND_READY:
      audio_buffer_stop(ch->buffer);
      thread_resume(ch->thread);
      return 1;
    case SOUND_PLAYING:
      // The stop notification wakes the stream thread, which sees the state and ends. A
      // channel a load rebuilt playing may not have been let run yet: it is let run first.
      audio_buffer_stop(ch->buffer);
      if (ch->kind == SOUND_VOICE && ch->thread != HANDLE_NONE) {
        thread_resume(ch->thread);
        wait_one(ch->thread, WAIT_INFINITE);
      }
      return 1;
    case SOUND_PAUSED:
    case SOUND_FROZEN:
      event_set(ch->pause_event);
      audio_buffer_stop(ch->buffer);
      return 1;
    default:
      return 0;
  }
}

int sound_channel_set_volume(const char* text, SoundChannel* ch, int duration, const char* curve) {
  if (!ch) return 0;
  fade_cancel(&ch->fades[SOUND_FADE_VOLUME]);
  bool relative;
  int value;
  if (!parse_change(text, &relative, &value)) return 0;
  const int current = ch->volume.load();
  const int target = int(std::clamp<int64_t>(int64_t(relative ? current : 0) + value, 0, 1000));
  if (duration > 0 && target != current)
    return fade_start(ch, SOUND_FADE_VOLUME, current, target, duration, curve);
  ch->volume.store(target);
  apply_volume(ch);
  if (target == 0 && (ch->state.load() & SOUND_ACTIVE_BIT)) sound_channel_stop(ch);
  return 1;
}

int sound_channel_set_pan(const char* text, SoundChannel* ch, int duration, const char* curve) {
  if (!ch) return 0;
  fade_cancel(&ch->fades[SOUND_FADE_PAN]);
  bool relative;
  int value;
  if (!parse_change(text, &relative, &value)) return 0;
  const int current = audio_buffer_pan(ch->buffer);
  const int target =
      int(std::clamp<int64_t>(int64_t(value) * 10 + (relative ? current : 0), -10000, 10000));
  if (duration > 0 && target != current)
    return fade_start(ch, SOUND_FADE_PAN, current, target, duration, curve);
  audio_buffer_set_pan(ch->buffer, target);
  ch->pan.store(target);
  return 1;
}

int sound_channel_set_frequency(const char* text, SoundChannel* ch, int duration,
                                const char* curve) {
  if (!ch) return 0;
  fade_cancel(&ch->fades[SOUND_FADE_FREQUENCY]);
  bool relative;
  int value;
  if (!parse_change(text, &relative, &value)) return 0;
  const int64_t current = audio_buffer_frequency(ch->buffer);
  int64_t hz = int64_t(value) * ch->format.samples_per_sec / 1000;
  if (relative) hz += current;
  hz = std::clamp<int64_t>(hz, INT32_MIN, INT32_MAX);
  if (duration > 0 && hz != current)
    return fade_start(ch, SOUND_FADE_FREQUENCY, int(current), hz > 0 ? int(hz) : 4, duration,
                      curve);
  if (hz < 0) return 0;
  if (!audio_buffer_set_frequency(ch->buffer, uint32_t(hz))) return 0;
  ch->frequency.store(hz == 0 ? 1000 : int(hz * 1000 / ch->format.samples_per_sec));
  return 1;
}

int sound_channel_set_loop(const char* text, int fallback, SoundChannel* ch) {
  if (!ch) return 0;
  int count;
  if (text && (*text == '#' || *text == '$')) {
    double number = 0;
    if (g_settings_vars.get_number && g_settings_vars.get_number(text, &number))
      count = to_int(number);
    else
      count = fallback;
  } else if (str_is_true(text)) {
    count = -1;
  } else if (text && std::strcmp(text, "FALSE") == 0) {
    count = 0;
  } else {
    count = text ? to_int(text) : 0;
  }
  ch->loop_count.store(count);
  return 1;
}

int sound_channel_set_loop_point(SoundChannel* ch, int start, int end) {
  if (!ch) return 0;
  ch->loop_start.store(start);
  ch->loop_end.store(end);
  return 1;
}

int sound_channel_is_playing(const SoundChannel* ch) {
  return ch && ch->state.load() == SOUND_PLAYING ? 1 : 0;
}

int sound_channel_remaining_ms(const SoundChannel* ch) {
  if (!ch || ch->state.load() == SOUND_STOPPED) return 0;
  const int64_t per_second = int64_t(ch->format.samples_per_sec) * ch->block_bytes;
  if (per_second <= 0) return 0;
  const int64_t left = ch->total_ms - int64_t(ch->played.load()) * 1000 / per_second;
  return int(std::clamp<int64_t>(left, 0, 0x7FFFFFFF));
}

int sound_channel_restore(SoundChannel* ch) {
  if (!ch) return 0;
  // A stopped channel's stream thread (the rebuilt channel's, let run by the stop) ends
  // first: its end clears the played bytes and would otherwise race the priming below.
  if (ch->state.load() == SOUND_STOPPED) end_stream_thread(ch);
  notify_init(ch);
  prime(ch);
  apply_volume(ch);
  audio_buffer_set_pan(ch->buffer, ch->pan.load());
  apply_frequency(ch);
  return 1;
}

int sound_level(const void* samples, int bytes, const SoundChannel* ch) {
  if (!samples || !ch || bytes <= 0 || ch->block_bytes <= 0) return 0;
  const int block = ch->block_bytes;
  const int frames = bytes / block;
  if (frames <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(samples);
  const int at[4] = {0, (bytes / 4) / block, (bytes * 3 / 4) / block, frames - 1};
  const int channels = ch->format.channels;
  int64_t sum = 0;
  for (int frame : at) {
    const uint8_t* f = p + size_t(frame) * block;
    for (int c = 0; c < channels; ++c) {
      if (ch->format.bits_per_sample == 16)
        sum += std::abs(int(int16_t(uint16_t(f[2 * c] | f[2 * c + 1] << 8))));
      else
        sum += std::abs(int(f[c]) - 128);
    }
  }
  return int(sum / (4 * channels));
}

int sound_channel_destroy(SoundChannel** holder) {
  if (!holder || !*holder) return 0;
  SoundChannel* ch = *holder;
  if (ch->state.load() != SOUND_STOPPED) sound_channel_stop(ch);
  for (SoundFade& fade : ch->fades) fade.stop.store(1);
  for (Handle e : ch->notify) event_set(e);
  event_set(ch->pause_event);
  if (ch->thread != HANDLE_NONE) {
    thread_resume(ch->thread);
    wait_one(ch->thread, WAIT_INFINITE);
  }
  for (SoundFade& fade : ch->fades) fade_stop(&fade);
  if (ch->thread != HANDLE_NONE) thread_forget(ch->thread);
  ch->thread = HANDLE_NONE;
  channel_free(ch);
  *holder = nullptr;
  return 1;
}
