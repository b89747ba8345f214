// Request keywords: the handlers that the constructors install in an object's Request slot,
// the keyword functions behind them, and the pause and resume of one object's activity (its
// process block, its sound or its movie). Handlers run under LOCK_SCENE.
#pragma once

struct SceneObject;
struct SoundChannel;
struct MovieTexture;
struct TextObject;

// The longest keyword text that can match: the text is read through a 64-byte buffer.
constexpr int KEYWORD_BYTES = 64;

// 1 when the keyword text names the word: every letter equal (with case), and the byte after
// it NUL, a tab or a blank (what follows is ignored). A text of 64 bytes or more matches
// nothing.
int keyword_matches(const char* keyword, const char* word);

// The TextObject flags the text keywords set.
enum TextKeywordFlag : int { TEXT_FLAG_LOG = 0, TEXT_FLAG_ICON = 1, TEXT_FLAG_PUSH = 2 };

// What the keywords need from the modules above the scene; each module fills its entries
// when it starts. An empty entry makes the keyword refuse (0).
struct KeywordHooks {
  int (*sound_play)(SoundChannel* sound);
  int (*sound_stop)(SoundChannel* sound);
  int (*sound_pause)(SoundChannel* sound);     // a playing channel pauses; else 0
  int (*sound_resume)(SoundChannel* sound);    // a paused or frozen channel plays on
  void (*sound_set_suspend)(SoundChannel* sound, int flag);
  int (*movie_play)(MovieTexture* movie);
  int (*movie_stop)(MovieTexture* movie);
  int (*movie_pause)(MovieTexture* movie);
  int (*movie_resume)(MovieTexture* movie);
  void (*text_set_flag)(TextObject* text, int flag, int value);
};
extern KeywordHooks g_keyword_hooks;

// Keyword functions; each returns 1 when done, 0 when refused or not applicable.
int obj_set_passive(SceneObject* object);
int obj_enter(SceneObject* object);
int obj_smoothing_on(SceneObject* object);
int obj_smoothing_off(SceneObject* object);
int process_open(SceneObject* object);
int process_start(SceneObject* object);
int media_stop(SceneObject* object);
int media_play(SceneObject* object);
int scrollbar_request_increment(SceneObject* object);
int scrollbar_request_decrement(SceneObject* object);
int scrollbar_request_next(SceneObject* object);
int scrollbar_request_prev(SceneObject* object);

// Pause and resume: a running process block is paused (its event pulsed, which also ends a
// wait of the block), a playing sound holds at the mixer's next mix, a movie holds its frame
// and clock. Resume plays on from where it stood.
int obj_pause(SceneObject* object);
int obj_resume(SceneObject* object);

