// Texture movies and the full-window movie over the platform's movie player.
#include "sound/movie.h"

#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/system.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "graphics/sprite.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/movie.h"
#include "platform/window.h"
#include "scene/animate.h"
#include "scene/create.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "scene/scene.h"

std::atomic<int> g_movie_state{MOVIE_STOPPED};
std::atomic<int> g_movie_click_stops{0};

namespace {

constexpr int64_t kUnitsPerMs = 10000;
constexpr uint32_t kCopyIntervalMs = 31;   // frames reach the texture at most every 32 ms
constexpr uint32_t kWindowWaitMs = 20;     // the full-window loop looks at its state this often
constexpr uint32_t kImageKind = 22;

// The full-window movie: its player while one plays, and the event that wakes its loop when
// the window procedures change its state.
std::mutex g_window_lock;
MoviePlayer* g_window_player = nullptr;
Handle g_window_wake = 0;

// The full-window movie's sound: a looping mixer buffer of two seconds that the player's
// thread fills as it decodes. What has been played is cleared behind the play cursor, so a
// sound track that ends (or falls behind) leaves silence, not the old data going round.
constexpr uint32_t kWindowSoundBytes = AUDIO_RATE * 4 * 2;
struct WindowSound {
  std::mutex lock;
  AudioBuffer* buffer = nullptr;
  uint32_t write = 0;      // where the next data goes
  uint32_t last_play = 0;  // the play cursor at the last look
  uint32_t ahead = 0;      // bytes written and not yet played
};
WindowSound g_window_sound;

void sound_fill(WindowSound* s, uint32_t offset, const uint8_t* data, uint32_t bytes) {
  if (bytes == 0) return;
  void *part1 = nullptr, *part2 = nullptr;
  uint32_t bytes1 = 0, bytes2 = 0;
  if (!audio_buffer_lock(s->buffer, offset, bytes, &part1, &bytes1, &part2, &bytes2, 0)) return;
  if (data) {
    std::memcpy(part1, data, bytes1);
    if (part2) std::memcpy(part2, data + bytes1, bytes2);
  } else {
    std::memset(part1, 0, bytes1);
    if (part2) std::memset(part2, 0, bytes2);
  }
  audio_buffer_unlock(s->buffer, part1, bytes1, part2, bytes2);
}

// Clears what the mixer played since the last look. Under the sound's lock.
void sound_catch_up(WindowSound* s) {
  uint32_t play = 0, write = 0;
  if (!s->buffer || !audio_buffer_get_position(s->buffer, &play, &write)) return;
  const uint32_t played = (play + kWindowSoundBytes - s->last_play) % kWindowSoundBytes;
  sound_fill(s, s->last_play, nullptr, played);
  s->last_play = play;
  if (played >= s->ahead) {
    // It ran out of data: the next data plays from where the cursor stands.
    s->ahead = 0;
    s->write = play;
  } else {
    s->ahead -= played;
  }
}

// The player's audio sink: 16-bit stereo frames into the ring; what does not fit is dropped.
void sound_sink(void* context, const int16_t* frames, int count) {
  WindowSound* s = static_cast<WindowSound*>(context);
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->buffer || count <= 0) return;
  sound_catch_up(s);
  uint32_t bytes = uint32_t(count) * 4;
  if (bytes > kWindowSoundBytes - s->ahead) bytes = kWindowSoundBytes - s->ahead;
  sound_fill(s, s->write, reinterpret_cast<const uint8_t*>(frames), bytes);
  s->write = (s->write + bytes) % kWindowSoundBytes;
  s->ahead += bytes;
}

int sound_open(WindowSound* s) {
  const AudioFormat format{1, 2, AUDIO_RATE, AUDIO_RATE * 4, 4, 16};
  std::lock_guard<std::mutex> lock(s->lock);
  s->buffer = audio_buffer_create(&format, kWindowSoundBytes);
  s->write = s->last_play = s->ahead = 0;
  return s->buffer != nullptr;
}

void sound_close(WindowSound* s) {
  std::lock_guard<std::mutex> lock(s->lock);
  audio_buffer_release(s->buffer);
  s->buffer = nullptr;
}

void sound_run(WindowSound* s, int on) {
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->buffer) return;
  if (on)
    audio_buffer_play(s->buffer, 1);
  else
    audio_buffer_stop(s->buffer);
}

void sound_tidy(WindowSound* s) {
  std::lock_guard<std::mutex> lock(s->lock);
  sound_catch_up(s);
}

}  // namespace

int movie_copy_frame(const uint8_t* frame, int stride, int width, int height, int half_height,
                     Image* texture) {
  if (!frame || !texture || !texture->rows || width < 1 || height < 1) return 0;
  if (int64_t{stride} < int64_t{width} * 4) return 0;
  const int rows = half_height ? height / 2 : height;
  // Images are whole groups of 4 pixels wide: the columns past the frame keep their fill.
  if (rows < 1 || texture->height != rows || texture->width < width || texture->width - width > 3)
    return 0;
  const int mask_top = height - rows;
  for (int y = 0; y < rows; y++) {
    const uint32_t* in = reinterpret_cast<const uint32_t*>(frame + size_t(y) * size_t(stride));
    uint32_t* out = image_row(texture, y);
    if (!half_height) {
      for (int x = 0; x < width; x++) out[x] = in[x] | 0xFF000000u;
    } else {
      const uint8_t* mask = frame + size_t(mask_top + y) * size_t(stride);
      for (int x = 0; x < width; x++)
        out[x] = (in[x] & 0x00FFFFFFu) | (uint32_t(mask[size_t(x) * 4 + 1]) << 24);
    }
  }
  return 1;
}

// ---- Texture movies ----

int movie_texture_update(MovieTexture* movie, Image* target) {
  if (!movie || !movie->player) return 0;
  if (!target && movie->sprite) target = movie->sprite->image;
  MoviePlayer* player = movie->player;
  const int64_t position = movie_player_position(player);
  const uint32_t now = clock_ms();
  int stride = 0;
  uint32_t serial = 0;
  const uint8_t* frame = movie_player_lock_frame(player, &stride, &serial);
  if (serial != movie->copied_serial &&
      (position == 0 || uint32_t(now - movie->last_copy) > kCopyIntervalMs)) {
    if (movie_copy_frame(frame, stride, movie_player_width(player), movie_player_height(player),
                         movie->half_height, target))
      movie->new_frame = 1;
    movie->copied_serial = serial;
    movie->last_copy = now;
  }
  movie_player_unlock_frame(player);
  movie->position = position;
  if (movie_player_take_end(player)) {
    if (movie->loop) {
      movie->position = movie_player_seek(player, movie->loop_start);
    } else {
      movie_player_pause(player);
      movie->state.store(MOVIE_STOPPED);
    }
  }
  return movie->new_frame;
}

int movie_texture_seek(MovieTexture* movie, int64_t position) {
  if (!movie || !movie->player) return 0;
  movie->position = position;
  // The player holds its decoding while it seeks and plays on afterwards when it ran.
  movie->position = movie_player_seek(movie->player, position);
  // The frame sought to goes into the texture at the next update, however soon.
  movie->last_copy = clock_ms() - kCopyIntervalMs - 1;
  return 1;
}

int movie_texture_stop(MovieTexture* movie) {
  if (!movie || !movie->player) return 0;
  if (movie->state.load() == MOVIE_STOPPED) return 1;
  movie_player_pause(movie->player);
  movie_texture_seek(movie, 0);
  movie->state.store(MOVIE_STOPPED);
  return 1;
}

int movie_texture_play(MovieTexture* movie) {
  if (!movie || !movie->player) return 0;
  movie_texture_stop(movie);
  movie_texture_seek(movie, 0);
  // An end left from before the stop belongs to the old run.
  while (movie_player_take_end(movie->player)) {
  }
  movie_player_run(movie->player);
  movie->state.store(MOVIE_PLAYING);
  return 1;
}

int movie_texture_pause(MovieTexture* movie) {
  if (!movie || !movie->player) return 0;
  std::lock_guard<std::mutex> lock(movie->lock);
  if (movie->state.load() != MOVIE_PLAYING) return 0;
  movie_player_pause(movie->player);
  movie->state.store(MOVIE_PAUSED);
  return 1;
}

int movie_texture_resume(MovieTexture* movie) {
  if (!movie || !movie->player) return 0;
  std::lock_guard<std::mutex> lock(movie->lock);
  const int state = movie->state.load();
  if (state != MOVIE_PAUSED && state != MOVIE_FROZEN) return 0;
  movie_player_run(movie->player);
  movie->state.store(MOVIE_PLAYING);
  return 1;
}

int64_t movie_texture_position(MovieTexture* movie) {
  return movie ? movie->position / kUnitsPerMs : 0;
}

void movie_texture_close(MovieTexture** holder) {
  if (!holder || !*holder) return;
  MovieTexture* movie = *holder;
  *holder = nullptr;
  movie_player_close(movie->player);
  movie->player = nullptr;
  // Once the movie has an owner the texture is the owner's to release.
  if (!movie->owner && movie->sprite) {
    if (movie->sprite->release)
      movie->sprite->release(&movie->sprite);
    else
      sprite_release(&movie->sprite);
  }
  delete movie;
}

MovieTexture* movie_texture_open(const char* name, int loop, int half_height) {
  std::string native;
  if (!movie_resolve_name(name, g_settings.current_path, native)) return nullptr;
  MovieOpenOptions options;
  MoviePlayer* player = movie_player_open(native.c_str(), options);
  if (!player) return nullptr;
  MovieTexture* movie = new MovieTexture;
  movie->player = player;
  movie->loop = loop;
  movie->half_height = half_height;
  const int width = movie_player_width(player);
  const int height = half_height ? movie_player_height(player) / 2 : movie_player_height(player);
  movie->sprite = height >= 1 ? sprite_from_new_image(width, height, 0, 255) : nullptr;
  if (!movie->sprite) {
    movie_texture_close(&movie);
    return nullptr;
  }
  movie->sprite->image->format = half_height ? (kImageKind | IMAGE_HAS_ALPHA) : kImageKind;
  movie->duration = movie_player_duration_ms(player);
  movie->play = movie_texture_play;
  movie->stop = movie_texture_stop;
  movie->pause = movie_texture_pause;
  movie->resume = movie_texture_resume;
  movie->seek = movie_texture_seek;
  movie->position_ms = movie_texture_position;
  movie->close = movie_texture_close;
  // The player opened with its first frame in the slot: it goes into the texture at once.
  movie->state.store(MOVIE_PLAYING);
  movie->last_copy = clock_ms() - kCopyIntervalMs - 1;
  movie_texture_update(movie, nullptr);
  movie_player_run(player);
  return movie;
}

// ---- The full-window movie ----

namespace {

// Puts the frame in the player's slot (already 1024x576) into the frame and presents it.
void show_window_frame(MoviePlayer* player) {
  int width = 0, height = 0;
  uint32_t* pixels = nullptr;
  display_lock_frame(&width, &height, &pixels, nullptr);
  if (pixels && width >= FRAME_WIDTH && height >= FRAME_HEIGHT) {
    int stride = 0;
    const uint8_t* frame = movie_player_lock_frame(player, &stride, nullptr);
    for (int y = 0; y < FRAME_HEIGHT; y++)
      std::memcpy(pixels + size_t(y) * FRAME_WIDTH, frame + size_t(y) * size_t(stride),
                  size_t(FRAME_WIDTH) * 4);
    movie_player_unlock_frame(player);
  }
  display_unlock_frame();
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  display_present();
}

void set_window_state(int state) {
  g_movie_state.store(state);
  if (g_window_wake > 0) event_set(g_window_wake);
}

}  // namespace

int movie_window_stop() {
  std::lock_guard<std::mutex> lock(g_window_lock);
  if (!g_window_player) return 0;
  movie_player_pause(g_window_player);
  sound_run(&g_window_sound, 0);
  set_window_state(MOVIE_STOPPED);
  return 1;
}

int movie_window_pause() {
  std::lock_guard<std::mutex> lock(g_window_lock);
  if (!g_window_player) return 0;
  movie_player_pause(g_window_player);
  sound_run(&g_window_sound, 0);
  set_window_state(MOVIE_PAUSED);
  return 1;
}

int movie_window_run() {
  std::lock_guard<std::mutex> lock(g_window_lock);
  if (!g_window_player) return 0;
  // A movie stopped meanwhile stays stopped.
  if (g_movie_state.load() == MOVIE_STOPPED) return 0;
  movie_player_run(g_window_player);
  sound_run(&g_window_sound, 1);
  set_window_state(MOVIE_PLAYING);
  return 1;
}

uint32_t movie_window_thread_id() {
  std::lock_guard<std::mutex> lock(g_window_lock);
  return g_window_player ? movie_player_thread_id(g_window_player) : 0;
}

int movie_window_decoder_parked() {
  std::lock_guard<std::mutex> lock(g_window_lock);
  return !g_window_player || movie_player_parked(g_window_player);
}

int movie_play_window(const char* name, int click_stops) {
  std::string native;
  if (!movie_resolve_name(name, g_settings.current_path, native)) return 0;
  {
    std::lock_guard<std::mutex> lock(g_window_lock);
    if (g_window_player || g_movie_state.load() != MOVIE_STOPPED) return 0;
  }
  g_movie_click_stops.store(click_stops);
  wndproc_set_mode(WNDPROC_LOADING);
  // The first audio stream goes into one mixer buffer; without one the movie plays silent.
  const bool with_sound = sound_open(&g_window_sound);
  MovieOpenOptions options;
  options.out_width = FRAME_WIDTH;
  options.out_height = FRAME_HEIGHT;
  if (with_sound) {
    options.audio_sink = sound_sink;
    options.audio_context = &g_window_sound;
  }
  MoviePlayer* player = movie_player_open(native.c_str(), options);
  Handle wake = player ? event_create(0) : 0;
  if (!player || wake <= 0) {
    movie_player_close(player);
    sound_close(&g_window_sound);
    g_movie_click_stops.store(0);
    wndproc_set_mode(WNDPROC_GAME);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_window_lock);
    g_window_player = player;
    g_window_wake = wake;
    g_movie_state.store(MOVIE_PLAYING);
  }
  // The clock starts with the first frame on screen: the player runs from its present.
  Handle frame_event = movie_player_frame_event(player);
  event_reset(frame_event);
  movie_player_run(player);
  sound_run(&g_window_sound, 1);
  show_window_frame(player);
  wndproc_set_mode(WNDPROC_MOVIE);
  const Handle waits[4] = {wake, frame_event, movie_player_end_event(player),
                           g_quit_event > 0 ? g_quit_event : HANDLE_NONE};
  while (!g_quit.load() && g_movie_state.load() != MOVIE_STOPPED) {
    // A last frame that came together with the end is shown before the loop leaves. The
    // player publishes that frame before it signals the end, so the end is looked at first:
    // a frame and an end that both arrive while a frame is shown are both seen.
    const bool ended = movie_player_take_end(player) != 0;
    if (event_try_take(frame_event)) show_window_frame(player);
    if (ended) break;
    sound_tidy(&g_window_sound);
    event_reset(wake);
    if (g_movie_state.load() == MOVIE_STOPPED) break;
    wait_any(waits, 4, kWindowWaitMs);
  }
  {
    std::lock_guard<std::mutex> lock(g_window_lock);
    g_window_player = nullptr;
    g_window_wake = 0;
    g_movie_state.store(MOVIE_STOPPED);
    g_movie_click_stops.store(0);
  }
  movie_player_close(player);
  sound_close(&g_window_sound);
  handle_close(wake);
  // The movie's frames took the scene's place in the frame: the whole scene is drawn again.
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  wndproc_set_mode(WNDPROC_GAME);
  return 1;
}

// ---- Hooks ----

namespace {

SceneObject* hook_owner(const MovieTexture* movie) { return movie ? movie->owner : nullptr; }
Sprite* hook_sprite(const MovieTexture* movie) { return movie ? movie->sprite : nullptr; }
void hook_set_owner(MovieTexture* movie, SceneObject* owner) {
  if (movie) movie->owner = owner;
}
// The scene's media pause freezes a playing movie; its resume plays a frozen one again.
void hook_pause(MovieTexture* movie) {
  if (movie && movie->state.load() == MOVIE_PLAYING && movie_texture_pause(movie))
    movie->state.store(MOVIE_FROZEN);
}
void hook_resume(MovieTexture* movie) {
  if (movie && movie->state.load() == MOVIE_FROZEN) movie_texture_resume(movie);
}
int hook_update(MovieTexture* movie, Image* target) {
  if (!movie) return 0;
  int fresh = movie_texture_update(movie, target);
  movie->new_frame = 0;
  return fresh;
}
int hook_stopped(const MovieTexture* movie) {
  return movie && movie->state.load() == MOVIE_STOPPED;
}
int hook_duration(const SceneObject* object) {
  return object && object->movie ? int(object->movie->duration) : 0;
}
int hook_position(const SceneObject* object) {
  return object && object->movie ? int(movie_texture_position(object->movie)) : 0;
}
void hook_window_pause() { movie_window_pause(); }
void hook_window_run() { movie_window_run(); }
void hook_window_stop() { movie_window_stop(); }
int hook_click_stops() { return g_movie_click_stops.load(); }

}  // namespace

int movie_init() {
  g_keyword_hooks.movie_play = movie_texture_play;
  g_keyword_hooks.movie_stop = movie_texture_stop;
  g_keyword_hooks.movie_pause = movie_texture_pause;
  g_keyword_hooks.movie_resume = movie_texture_resume;
  g_scene_hooks.movie_owner = hook_owner;
  g_scene_hooks.movie_close = movie_texture_close;
  g_scene_hooks.movie_sprite = hook_sprite;
  g_scene_hooks.movie_pause = hook_pause;
  g_scene_hooks.movie_resume = hook_resume;
  g_scene_hooks.movie_update = hook_update;
  g_scene_hooks.movie_stopped = hook_stopped;
  g_create_hooks.movie_set_owner = hook_set_owner;
  g_animate_hooks.movie_duration_ms = hook_duration;
  g_animate_hooks.movie_position_ms = hook_position;
  g_wndproc_hooks.movie_pause = hook_window_pause;
  g_wndproc_hooks.movie_run = hook_window_run;
  g_wndproc_hooks.movie_stop = hook_window_stop;
  g_wndproc_hooks.movie_click_stops = hook_click_stops;
  return 1;
}
