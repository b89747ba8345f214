// The sound and movie Set executors on objects of one context: loop points and positions in
// bytes of the channel's data, looping of sounds and movies, and the broadcast that stops the
// voices of message texts.
#include "sound/set_sound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "movie_writer.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "sound/movie.h"
#include "sound_fixture.h"
#include "text/text.h"

namespace {

constexpr int kWavHeader = 44;  // RIFF, fmt and data headers of wav_write

// Sound channels on the stepped device, held by objects of context 1.
class SetSoundTest : public SoundFixture {
 protected:
  void SetUp() override {
    SoundFixture::SetUp();
    // Zeroing the root list and render lists, with the head root marked by context -1, leaves no
    // context but the one added next, so objects of earlier tests cannot be found.
    std::memset(&g_scene_roots, 0, sizeof(g_scene_roots));
    g_scene_roots.context_id = -1;
    std::memset(g_render_lists, 0, sizeof(g_render_lists));
    g_scene_running.store(1);
    ASSERT_EQ(scene_root_add(1), 1);
    // Default WavFormat is 16-bit stereo at 44,100 Hz (176,400 bytes a second): long.wav holds
    // 3,704,400 data bytes and short.wav 352,800. mono.wav has 22,060 one-byte frames at 22,050
    // Hz, just over 1,000 ms.
    folder_.write("long.wav", wav_write(WavFormat{}, pcm_pattern(2, 16, 21 * 44100)));
    folder_.write("short.wav", wav_write(WavFormat{}, pcm_pattern(2, 16, 2 * 44100)));
    WavFormat mono;
    mono.channels = 1;
    mono.rate = 22050;
    mono.bits = 8;
    folder_.write("mono.wav", wav_write(mono, pcm_pattern(1, 8, 22060)));
  }
  void TearDown() override {
    // Text pointers are dropped before the root goes, since the TextObjects belong to the test
    // that made them. The voice hook is reset so no later test calls another test's lambda.
    for (SceneObject* o = root_first_object(1); o; o = o->next) o->text = nullptr;
    scene_root_remove(1);
    g_scene_running.store(0);
    g_scene_hooks.text_voice = nullptr;
    SoundFixture::TearDown();
  }

  // An object of context 1 that holds (not owns) a new channel of the file.
  SoundChannel* object_with(const char* path, const char* kind, const char* file) {
    // The channel comes from make, so the fixture destroys it. The object is still created when
    // make fails, and then nullptr is returned.
    SoundChannel* ch = make(kind, file);
    SceneObject* o = obj_create_named(1, path);
    if (!ch || !o) return nullptr;
    o->sound = ch;
    return ch;
  }
  static SceneObject* find(const char* path) {
    return obj_find_path(root_first_object(1), path);
  }
};

// Bytes are milliseconds times bytes per millisecond, cut down. For example, 20,000 ms × 176.4 =
// 3,528,000. For mono.wav, 998 ms × 22.05 = 22,005.9, which becomes 22,005. 1,000 ms gives 22,050,
// which lies within 22 bytes (one millisecond) of 22,060 and so snaps to the data's end.
TEST_F(SetSoundTest, LoopPointsAreBytesOfTheDataCutToItsLength) {
  struct Case {
    const char* what;
    const char* file;
    int start_ms, end_ms;
    int start, end;  // bytes; -1: the region stays (4, 8)
  } cases[] = {
      {"20 s at 176,400 bytes/s", "long.wav", 0, 20000, 0, 3528000},
      {"a start past the data loops from the beginning", "long.wav", 25000, 20000, 0, 3528000},
      {"an end past the data ends with it", "long.wav", 1000, 30000, 176400, 3704400},
      {"an end within a millisecond of the data's end ends with it", "mono.wav", 0, 1000, 0,
       22060},
      {"an end further off stays", "mono.wav", 0, 998, 0, 22005},
      {"an inverted pair changes nothing", "long.wav", 20000, 1000, -1, -1},
      {"an empty region changes nothing", "long.wav", 1000, 1000, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundChannel* ch = object_with("music", "BGM", c.file);
    ASSERT_NE(ch, nullptr);
    // The region is preset to (4, 8) so that a rejected pair shows as the region left as it was.
    sound_channel_set_loop_point(ch, 4, 8);
    EXPECT_EQ(scene_set_loop_point(1, "music", c.start_ms, c.end_ms), 1);
    EXPECT_EQ(ch->loop_start.load(), c.start < 0 ? 4 : c.start);
    EXPECT_EQ(ch->loop_end.load(), c.end < 0 ? 8 : c.end);
    // The object is deleted so the next case can create "music" again; its channel stays in made_
    // for TearDown.
    scene_delete(1, "music");
  }
  // An empty path and an overlong path both find no object and return 0.
  EXPECT_EQ(scene_set_loop_point(1, "", 0, 1000), 0);
  EXPECT_EQ(scene_set_loop_point(1, std::string(200, 'm').c_str(), 0, 1000), 0);
}

TEST_F(SetSoundTest, StreamPositionMovesTheDataReadOnlyBeforeTheEnd) {
  SoundChannel* ready = object_with("ready", "BGM", "short.wav");
  SoundChannel* end = object_with("end", "BGM", "short.wav");
  SoundChannel* playing = object_with("playing", "BGM", "long.wav");
  SoundChannel* paused = object_with("paused", "BGM", "long.wav");
  ASSERT_TRUE(ready && end && playing && paused);
  ASSERT_EQ(ready->total_ms, 2000);
  ASSERT_EQ(sound_channel_play(playing), 1);
  ASSERT_EQ(sound_channel_play(paused), 1);
  step(20);
  ASSERT_EQ(sound_channel_pause(paused), 1);
  step(5);

  // 1500 ms at 44,100 Hz with 4-byte blocks.
  EXPECT_EQ(scene_set_stream(1, "ready", 1500), 1);
  // 1,500 ms × 176.4 = 264,600 bytes, a whole number of 4-byte blocks. The file offset also counts
  // the 44 header bytes before the data.
  EXPECT_EQ(ready->played.load(), 264600);
  EXPECT_EQ(ready->file.position, uint32_t(kWavHeader + 264600));
  EXPECT_EQ(ready->state.load(), SOUND_READY);
  // At the exact length nothing moves.
  const uint32_t before = end->file.position;
  // 2,000 ms is the whole length of short.wav, and -1 lies before its start. Neither moves the
  // data read.
  scene_set_stream(1, "end", 2000);
  scene_set_stream(1, "end", -1);
  EXPECT_EQ(end->played.load(), 0);
  EXPECT_EQ(end->file.position, before);

  // Playing: paused for the move and playing on from the new place; paused stays paused.
  scene_set_stream(1, "playing", 20000);
  scene_set_stream(1, "paused", 20000);
  EXPECT_EQ(playing->played.load(), 3528000);
  EXPECT_EQ(playing->state.load(), SOUND_PLAYING);
  EXPECT_EQ(paused->played.load(), 3528000);
  EXPECT_EQ(paused->state.load(), SOUND_PAUSED);
  step(600);
  EXPECT_GT(playing->played.load(), 3528000);
  EXPECT_EQ(playing->state.load(), SOUND_PLAYING);
  EXPECT_EQ(paused->played.load(), 3528000);
}

// Both channels are frozen first. The "<@" path with the alias sets the volume and also wakes the
// channel to playing. The plain "@" path sets only the volume.
TEST_F(SetSoundTest, ASystemScriptsVolumeWakesAPausedGameSound) {
  SoundChannel* game = object_with("game", "BGM", "short.wav");
  SoundChannel* own = object_with("own", "BGM", "short.wav");
  ASSERT_TRUE(game && own);
  std::strcpy(find("game")->alias, "music");
  std::strcpy(find("own")->alias, "mine");
  for (SoundChannel* ch : {game, own}) {
    ASSERT_EQ(sound_channel_play(ch), 1);
    step(10);
    ASSERT_EQ(sound_channel_freeze(ch), 1);
  }
  EXPECT_EQ(scene_set_volume(1, "<@music", 0, "500", nullptr), 1);
  EXPECT_EQ(scene_set_volume(1, "@mine", 0, "500", nullptr), 1);
  EXPECT_EQ(game->state.load(), SOUND_PLAYING);
  EXPECT_EQ(game->volume.load(), 500);
  EXPECT_EQ(own->state.load(), SOUND_FROZEN);
  EXPECT_EQ(own->volume.load(), 500);
}

// Collects every position handed to the movie's seek callback, in call order.
std::vector<int64_t> g_seeks;
int record_seek(MovieTexture*, int64_t position) {
  g_seeks.push_back(position);
  return 1;
}

TEST_F(SetSoundTest, MovieStreamSeeksInHundredNanosecondUnits) {
  // Past 214,748 ms the 100-ns position no longer fits 32 bits.
  MovieTexture movie;
  movie.duration = 400000;
  movie.seek = record_seek;
  SceneObject* o = obj_create_named(1, "film");
  ASSERT_NE(o, nullptr);
  o->movie = &movie;
  g_seeks.clear();
  scene_set_stream(1, "film", 300000);
  scene_set_stream(1, "film", 400000);
  scene_set_stream(1, "film", 1);
  EXPECT_EQ(g_seeks, (std::vector<int64_t>{3000000000LL, 10000}));
  // The object must not keep pointing at this stack MovieTexture once the test ends.
  o->movie = nullptr;
}

TEST_F(SetSoundTest, LoopTurnsAMovieOnOnlyForExactlyTrue) {
  MovieClipSpec spec;
  spec.pixel = [](int f, int x, int y) { return uint32_t(f * 40 + x + y); };
  ASSERT_TRUE(movie_clip_write(folder_.path() + "/clip.mkv", spec));
  movie_init();
  MovieTexture* movie = movie_texture_open(("file:" + folder_.path() + "/clip.mkv").c_str(), 0, 0);
  ASSERT_NE(movie, nullptr);
  SoundChannel* music = object_with("music", "BGM", "short.wav");
  ASSERT_NE(music, nullptr);
  SceneObject* o = obj_create_named(1, "film");
  ASSERT_NE(o, nullptr);
  o->movie = movie;
  struct Case {
    const char* text;
    int movie_loop;
    int sound_count;
  } cases[] = {{"true", 1, -1}, {"TRUEx", 0, 0}, {"TRUE", 1, -1}, {"2", 0, 2}, {"FALSE", 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(scene_set_loop(1, "film", c.text), 1);
    EXPECT_EQ(scene_set_loop(1, "music", c.text), 1);
    EXPECT_EQ(movie->loop, c.movie_loop) << c.text;
    EXPECT_EQ(music->loop_count.load(), c.sound_count) << c.text;
  }
  // The object lets go of the movie under the scene lock, before the movie is closed.
  scene_lock();
  o->movie = nullptr;
  scene_unlock();
  movie_texture_close(&movie);
}

TEST_F(SetSoundTest, StopVoicesStopsOnlyPlayingVoicesOfTexts) {
  // The event starts set, so the check at the end shows that scene_stop_voices clears it.
  g_voice_event = event_create(1);
  SoundChannel* spoken = object_with("spoken", "VOICE", "short.wav");
  SoundChannel* waiting = object_with("waiting", "VOICE", "short.wav");
  SoundChannel* effect = object_with("effect", "SE", "short.wav");
  SoundChannel* held = object_with("held", "VOICE", "short.wav");  // not a text
  // This channel belongs to no object and is reached only through text_voice on texts[3].
  SoundChannel* behind = make("VOICE", "short.wav");  // the text's own record of its voice
  ASSERT_TRUE(spoken && waiting && effect && held && behind);
  TextObject* texts = new TextObject[4]();
  texts[3].voice_channel = behind;
  g_scene_hooks.text_voice = [](const TextObject* t) { return t->voice_channel; };
  find("spoken")->text = &texts[0];
  find("waiting")->text = &texts[1];
  find("effect")->text = &texts[2];
  SceneObject* quiet = obj_create_named(1, "quiet");
  quiet->text = &texts[3];
  // "waiting" is never played and so stays READY through the stop.
  for (SoundChannel* ch : {spoken, effect, held, behind}) ASSERT_EQ(sound_channel_play(ch), 1);
  step(10);

  scene_stop_voices();
  EXPECT_EQ(spoken->state.load(), SOUND_STOPPED);
  EXPECT_EQ(behind->state.load(), SOUND_STOPPED);
  EXPECT_EQ(waiting->state.load(), SOUND_READY);
  EXPECT_EQ(effect->state.load(), SOUND_PLAYING);
  EXPECT_EQ(held->state.load(), SOUND_PLAYING);
  // Every object that holds a text loses its sound pointer, whatever its channel's kind or state.
  // "held" has no text and keeps its channel.
  for (const char* name : {"spoken", "waiting", "effect"}) EXPECT_EQ(find(name)->sound, nullptr);
  EXPECT_EQ(find("held")->sound, held);
  EXPECT_EQ(event_is_set(g_voice_event), 0);
  // Text pointers are cleared before the array is freed, so no object keeps a dangling text.
  for (SceneObject* o = root_first_object(1); o; o = o->next) o->text = nullptr;
  delete[] texts;
  handle_close(g_voice_event);
  g_voice_event = HANDLE_NONE;
}

}  // namespace
