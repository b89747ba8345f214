#include "sound/set_sound.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/system.h"
#include "core/text.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "sound/movie.h"
#include "sound/sound.h"

namespace {

constexpr int64_t kMovieUnitsPerMs = 10000;  // movie positions count 100-ns units

// Walks the owner's tree with the filled request under the scene lock.
int execute(SceneRequest& request, int owner_id, const char* pattern) {
  if (!pattern || !*pattern) return 0;
  if (std::strlen(pattern) >= sizeof(request.pattern)) return 0;
  std::strcpy(request.pattern, pattern);
  request.owner_id = owner_id;
  if (owner_id == -1) return 1;  // no context: no objects
  scene_lock();
  scene_walk(root_first_object(owner_id), &request);
  scene_unlock();
  return 1;
}

// Bytes of `ms` milliseconds at `per_second` bytes a second, truncated; saturates far past
// any data a channel can hold.
int64_t bytes_at(int64_t ms, int64_t per_second) {
  const int64_t seconds = ms / 1000;
  if (per_second > 0 && seconds > INT64_MAX / 4 / per_second) return INT64_MAX;
  return seconds * per_second + ms % 1000 * per_second / 1000;
}

int64_t bytes_per_second(const SoundChannel* ch) {
  return int64_t(ch->block_bytes) * int64_t(ch->format.samples_per_sec);
}

// Waits until the channel's stream thread is out of a refill (in one of its waits), so that
// the decoder is not read while it is moved; bounded, in case the thread never comes back.
void wait_stream_idle(const SoundChannel* ch) {
  if (!(ch->state.load() & SOUND_ACTIVE_BIT)) return;  // ready: suspended; stopped: ending
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (ch->waiting.load() == SOUND_WAIT_BUSY && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

bool in_current_list(const SceneObject* object) {
  for (RenderNode* n = render_list_head()->head.next; n; n = n->next)
    if (n->in_use && n->object == object) return true;
  return false;
}

void stop_if_voice(SoundChannel* ch) {
  if (ch && ch->kind == SOUND_VOICE && ch->state.load() == SOUND_PLAYING)
    sound_channel_stop(ch);
}

}  // namespace

// ---- Apply callbacks ----

int req_set_volume(SceneObject* object, SceneRequest* request) {
  SoundChannel* ch = object->sound;
  if (!ch) return 0;
  // A system script addressing the game's scene brings a sound it paused back to life.
  if (request->from_system) {
    const uint8_t state = ch->state.load();
    if (state == SOUND_PAUSED || state == SOUND_FROZEN) sound_channel_resume(ch);
  }
  return sound_channel_set_volume(request->texts[0], ch, request->time, request->easing);
}

int req_set_pan(SceneObject* object, SceneRequest* request) {
  if (!object->sound) return 0;
  return sound_channel_set_pan(request->texts[0], object->sound, request->time,
                               request->easing);
}

int req_set_frequency(SceneObject* object, SceneRequest* request) {
  if (!object->sound) return 0;
  return sound_channel_set_frequency(request->texts[0], object->sound, request->time,
                                     request->easing);
}

int req_set_loop(SceneObject* object, SceneRequest* request) {
  const char* text = request->texts[0];
  if (object->sound) {
    // A variable that does not exist leaves the count as it is.
    return sound_channel_set_loop(text, object->sound->loop_count.load(), object->sound);
  }
  if (object->movie) {
    object->movie->loop = str_is_true(text) ? 1 : 0;
    return 1;
  }
  return 0;
}

int req_set_loop_point(SceneObject* object, SceneRequest* request) {
  SoundChannel* ch = object->sound;
  if (!ch) return 0;
  const int64_t per_second = bytes_per_second(ch);
  const int64_t data = ch->data_bytes.load();
  const int end_ms = request->params[13];
  const int start_ms = request->params[14];
  // A negative start loops from the beginning, like one past the data.
  int64_t start = start_ms < 0 ? 0 : bytes_at(start_ms, per_second);
  int64_t end = end_ms < 0 ? -1 : bytes_at(end_ms, per_second);
  if (start > data) start = 0;
  if (end > data || (end >= 0 && data - end < per_second / 1000)) end = data;
  if (start >= end) return 0;  // an empty or inverted region leaves the old one
  return sound_channel_set_loop_point(ch, int(start), int(end));
}

int req_set_stream(SceneObject* object, SceneRequest* request) {
  const int ms = request->time;
  if (ms < 0) return 0;
  if (SoundChannel* ch = object->sound) {
    if (ms >= ch->total_ms || !ch->seek) return 0;
    const int64_t rate = ch->format.samples_per_sec;
    const int64_t frames = ms % 1000 * rate / 1000 + ms / 1000 * rate;
    const int64_t position = frames * ch->block_bytes;
    if (position > ch->data_bytes.load()) return 0;
    // Paused first: the stream thread, once out of its refill, reads nothing until resumed.
    const bool was_playing = sound_channel_pause(ch) != 0;
    wait_stream_idle(ch);
    ch->played.store(int(position));
    ch->seek(ch, ch->data_start + position);
    if (was_playing) sound_channel_resume(ch);
    return 1;
  }
  if (MovieTexture* movie = object->movie) {
    if (ms >= movie->duration) return 0;
    const int64_t position = int64_t(ms) * kMovieUnitsPerMs;
    return movie->seek ? movie->seek(movie, position) : movie_texture_seek(movie, position);
  }
  return 0;
}

int req_stop_voice(SceneObject* object, SceneRequest*) {
  if (!object->text) return 0;
  stop_if_voice(object->sound);
  if (g_scene_hooks.text_voice) stop_if_voice(g_scene_hooks.text_voice(object->text));
  object->sound = nullptr;
  return 1;
}

// ---- Executors ----

int scene_set_volume(int owner_id, const char* pattern, int time, const char* volume,
                     const char* easing) {
  SceneRequest request{};
  request.time = time;
  request.texts[0] = volume;
  request.easing = easing;
  request.apply = req_set_volume;
  return execute(request, owner_id, pattern);
}

int scene_set_pan(int owner_id, const char* pattern, int time, const char* pan,
                  const char* easing) {
  SceneRequest request{};
  request.time = time;
  request.texts[0] = pan;
  request.easing = easing;
  request.apply = req_set_pan;
  return execute(request, owner_id, pattern);
}

int scene_set_frequency(int owner_id, const char* pattern, int time, const char* frequency,
                        const char* easing) {
  SceneRequest request{};
  request.time = time;
  request.texts[0] = frequency;
  request.easing = easing;
  request.apply = req_set_frequency;
  return execute(request, owner_id, pattern);
}

int scene_set_loop(int owner_id, const char* pattern, const char* loop) {
  SceneRequest request{};
  request.texts[0] = loop;
  request.apply = req_set_loop;
  return execute(request, owner_id, pattern);
}

int scene_set_loop_point(int owner_id, const char* pattern, int start_ms, int end_ms) {
  SceneRequest request{};
  request.params[13] = end_ms;
  request.params[14] = start_ms;
  request.apply = req_set_loop_point;
  return execute(request, owner_id, pattern);
}

int scene_set_stream(int owner_id, const char* pattern, int position_ms) {
  SceneRequest request{};
  request.time = position_ms;
  request.apply = req_set_stream;
  return execute(request, owner_id, pattern);
}

void scene_stop_voices() {
  scene_lock();
  // Every tree whose first object is in the current render list is the current scene.
  for (SceneRoot* root = &g_scene_roots; root; root = root->next) {
    SceneObject* first = root->root.first_child;
    if (root->context_id == -1 || !first || !in_current_list(first)) continue;
    SceneRequest request{};
    std::strcpy(request.pattern, "*");
    request.all = 1;
    request.owner_id = root->context_id;
    request.apply = req_stop_voice;
    scene_walk(first, &request);
  }
  if (g_voice_event != HANDLE_NONE && g_voice_event != 0) event_reset(g_voice_event);
  scene_unlock();
}
