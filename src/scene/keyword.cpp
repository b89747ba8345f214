// Request keywords: each handler looks the keyword up in its own table and, when none of its
// words matches, hands it to the handler it falls back to, so the first match along the
// chain wins (text -> generic, image -> generic, process -> generic, media -> image ->
// generic, scroll bar -> image -> generic).
#include "scene/block.h"
#include "scene/keyword.h"

#include <cstring>

#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/scrollbar.h"

// Function pointers for the text, sound and movie operations; every caller checks its pointer and
// returns 0 when it is unset.
KeywordHooks g_keyword_hooks;

namespace {

// An image whose format has this low byte refuses smoothing.
constexpr uint32_t kImageKindUnsmoothable = 5;

// One table row: when the keyword matches the word, run's return value becomes the result of the
// request.
struct KeywordEntry {
  const char* word;
  int (*run)(SceneObject* object);
};

// The handler's table, then its fall-back; 0 when neither knows the keyword.
template <size_t N>
int dispatch(const KeywordEntry (&table)[N], SceneObject* object, const char* keyword,
             ObjRequestSlot fallback) {
  // Rows are tried in table order and the first match wins; generic passes no fall-back, so a
  // keyword unknown along the whole chain gives 0.
  if (!object || !keyword) return 0;
  for (const KeywordEntry& e : table)
    if (keyword_matches(keyword, e.word)) return e.run(object);
  return fallback ? fallback(object, keyword) : 0;
}

// ---- Flags ----

int set_flag(int* flag, int value) {
  *flag = value;
  return 1;
}
int set_clickable(SceneObject* o) { return set_flag(&o->clickable, 1); }
int clear_clickable(SceneObject* o) { return set_flag(&o->clickable, 0); }
int set_disused(SceneObject* o) { return set_flag(&o->disused, 1); }
int set_hideable(SceneObject* o) { return set_flag(&o->hideable, 1); }
int set_lock(SceneObject* o) { return set_flag(&o->locked, 1); }
int clear_lock(SceneObject* o) { return set_flag(&o->locked, 0); }

int text_flag(SceneObject* o, int flag, int value) {
  // 0 when the object has no text or no text hook is installed; nothing is changed then.
  if (!o->text || !g_keyword_hooks.text_set_flag) return 0;
  g_keyword_hooks.text_set_flag(o->text, flag, value);
  return 1;
}
int no_log(SceneObject* o) { return text_flag(o, TEXT_FLAG_LOG, 0); }
int no_icon(SceneObject* o) { return text_flag(o, TEXT_FLAG_ICON, 0); }
int push_text(SceneObject* o) { return text_flag(o, TEXT_FLAG_PUSH, 1); }

// ---- Blending ----

int blend(SceneObject* o, int mode) {
  // Marking the object dirty makes the new blend mode show on the next redraw.
  if (!o->sprite) return 0;
  sprite_set_blend_mode(o->sprite, mode);
  obj_mark_dirty(o);
  return 1;
}
int add_render(SceneObject* o) { return blend(o, BLEND_ADD); }
int sub_render(SceneObject* o) { return blend(o, BLEND_SUB); }
int mul_render(SceneObject* o) { return blend(o, BLEND_MUL); }
int normal_render(SceneObject* o) { return blend(o, BLEND_NORMAL); }
int overlay_render(SceneObject* o) { return blend(o, BLEND_OVERLAY); }

// ---- Processes ----

SceneBlock* block_of(const SceneObject* o) {
  return o && o->process ? o->process->block : nullptr;
}

// The new state is stored before the pulse: the woken script thread reads it.
void block_signal(SceneBlock* block, int state) {
  // With no event (0 or HANDLE_NONE) the state is still stored, but no waiting thread is woken.
  block->state.store(state);
  if (block->event != 0 && block->event != HANDLE_NONE) event_pulse(block->event);
}

// ---- Media ----

int set_suspend(SceneObject* o, int flag) {
  if (!o->sound || !g_keyword_hooks.sound_set_suspend) return 0;
  g_keyword_hooks.sound_set_suspend(o->sound, flag);
  return 1;
}
int compulsory_suspend(SceneObject* o) { return set_suspend(o, 1); }
int entrust_suspend(SceneObject* o) { return set_suspend(o, 0); }

// ---- Scroll bars ----

int thumb_to_object(SceneObject* o, int result) {
  // Copies the thumb's position into the object and passes the operation's result through
  // unchanged.
  if (o->scrollbar && o->scrollbar->thumb) {
    o->x = o->scrollbar->thumb->x;
    o->y = o->scrollbar->thumb->y;
  }
  return result;
}

// Runs one of the bar's widget slots, so a bar bound to a backlog scrolls the backlog; the
// plain operation when the slot is empty.
int run_widget(SceneObject* o, ObjSlot Scrollbar::*slot, int (*plain)(Scrollbar*)) {
  // The bar must be non-null, which every caller checks first; the slot receives the object, while
  // the plain operation receives only the bar.
  Scrollbar* bar = o->scrollbar;
  if (ObjSlot run = bar->*slot) return run(o);
  return plain(bar);
}

// The end of every chain: a keyword missing here is unknown to the object.
const KeywordEntry kGeneric[] = {
    {"Clickable", set_clickable}, {"UnClickable", clear_clickable}, {"Disused", set_disused},
    {"Hideable", set_hideable},   {"Lock", set_lock},               {"UnLock", clear_lock},
    {"Passive", obj_set_passive},
};
const KeywordEntry kText[] = {
    {"Erase", obj_erase},        {"Enter", obj_enter},           {"NoLog", no_log},
    {"NoIcon", no_icon},         {"PushText", push_text},        {"Smoothing", obj_smoothing_on},
    {"UnSmoothing", obj_smoothing_off},
};
// Media and scroll bars fall back to this table, so they also take the render modes, Erase, Enter
// and smoothing.
const KeywordEntry kImage[] = {
    {"AddRender", add_render},       {"SubRender", sub_render},
    {"MulRender", mul_render},       {"NormalRender", normal_render},
    {"OverlayRender", overlay_render}, {"Erase", obj_erase},
    {"Enter", obj_enter},            {"Smoothing", obj_smoothing_on},
    {"UnSmoothing", obj_smoothing_off},
};
// Stop here is media_stop, which for a process signals the block as finished.
const KeywordEntry kProcess[] = {
    {"Open", process_open},   {"Start", process_start}, {"Stop", media_stop},
    {"Pause", obj_pause},     {"Resume", obj_resume},
};
const KeywordEntry kMedia[] = {
    {"Play", media_play},  {"Stop", media_stop},
    {"Pause", obj_pause},  {"Resume", obj_resume},
    {"CompulsorySuspend", compulsory_suspend}, {"EntrustSuspend", entrust_suspend},
};
const KeywordEntry kScrollbar[] = {
    {"Next", scrollbar_request_next},           {"Prev", scrollbar_request_prev},
    {"Increment", scrollbar_request_increment}, {"Decrement", scrollbar_request_decrement},
};

}  // namespace

// The word must match the keyword's start and be followed by its end, a tab or a space: "Lock 1"
// matches "Lock", "Locked" does not, and neither does "UnLock". A keyword of KEYWORD_BYTES or more
// characters never matches.
int keyword_matches(const char* keyword, const char* word) {
  if (!keyword || !word) return 0;
  // Read through a bounded copy: a longer text is refused, never read past its end.
  char text[KEYWORD_BYTES] = {};
  const size_t length = strnlen(keyword, KEYWORD_BYTES);
  if (length >= size_t(KEYWORD_BYTES)) return 0;
  std::memcpy(text, keyword, length);
  size_t i = 0;
  for (; word[i]; i++)
    if (i >= size_t(KEYWORD_BYTES) - 1 || text[i] != word[i]) return 0;
  const char after = text[i];
  return after == '\0' || after == '\t' || after == ' ' ? 1 : 0;
}

// ---- Handlers ----

int obj_request_generic(SceneObject* object, const char* keyword) {
  return dispatch(kGeneric, object, keyword, nullptr);
}

int obj_request_text(SceneObject* object, const char* keyword) {
  return dispatch(kText, object, keyword, obj_request_generic);
}

int obj_request_image(SceneObject* object, const char* keyword) {
  return dispatch(kImage, object, keyword, obj_request_generic);
}

int obj_request_process(SceneObject* object, const char* keyword) {
  return dispatch(kProcess, object, keyword, obj_request_generic);
}

int obj_request_media(SceneObject* object, const char* keyword) {
  return dispatch(kMedia, object, keyword, obj_request_image);
}

int obj_request_scrollbar(SceneObject* object, const char* keyword) {
  return dispatch(kScrollbar, object, keyword, obj_request_image);
}

// ---- Keyword functions ----

int obj_set_passive(SceneObject* object) {
  // Needs an effect record; all objects are enabled, the effect is made passive, and the whole
  // scene is redrawn.
  if (!object || !object->effect) return 0;
  scene_enable_all(1);
  // Only a colour filter keeps an active flag; other records hold other fields there.
  effect_plain_passive(object);
  scene_redraw_all(0);
  return 1;
}

// Restarts the text clock and installs the text step before the activation callback; returns 1
// even when the object has neither.
int obj_enter(SceneObject* object) {
  if (!object) return 0;
  if (object->text) {
    if (g_scene_hooks.text_touch_clock) g_scene_hooks.text_touch_clock(object->text);
    object->on_text = obj_text_step;
  }
  if (object->on_activate) object->on_activate(object);
  return 1;
}

int obj_smoothing_on(SceneObject* object) {
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!sprite) return 0;
  if (sprite->image && (sprite->image->format & 0xFF) == kImageKindUnsmoothable) return 0;
  // Already smoothed: succeeds without reselecting routines or marking the object dirty.
  if (sprite->blend_mode & BLEND_SMOOTH) return 1;
  // The bit goes into the word first: the routines are chosen from the word with it.
  sprite->blend_mode |= BLEND_SMOOTH;
  sprite_set_blend_mode(sprite, sprite->blend_mode);
  obj_mark_dirty(object);
  return 1;
}

int obj_smoothing_off(SceneObject* object) {
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!sprite) return 0;
  // Keeps only the low 12 bits of the word, dropping every flag above them, then the routines are
  // chosen again from it.
  sprite->blend_mode &= 0xFFF;
  sprite_set_blend_mode(sprite, sprite->blend_mode);
  obj_mark_dirty(object);
  return 1;
}

int process_open(SceneObject* object) {
  SceneBlock* block = block_of(object);
  if (!block) return 0;
  // A parked process is left as it is; any other state gets a restart request.
  if (block->state.load() == BLOCK_PROCESS_PARKED) return 1;
  block_signal(block, BLOCK_RESTART_REQUEST);
  return 1;
}

int process_start(SceneObject* object) {
  SceneBlock* block = block_of(object);
  if (!block) return 0;
  const int state = block->state.load();
  // A running process or one waiting on a call refuses; a paused one is asked to resume, any other
  // to run.
  if (state == BLOCK_RUNNING || state == BLOCK_WAITING_CALL) return 0;
  block_signal(block, state == BLOCK_PAUSED ? BLOCK_RESUME_REQUEST : BLOCK_RUN_REQUEST);
  return 1;
}

// A process block takes precedence over sound, and sound over movie; 0 when the object has none of
// them or the needed hook is missing.
int media_stop(SceneObject* object) {
  if (!object) return 0;
  if (SceneBlock* block = block_of(object)) {
    block_signal(block, BLOCK_PROCESS_FINISHED);
    return 1;
  }
  const KeywordHooks& h = g_keyword_hooks;
  if (object->sound) {
    if (!h.sound_stop) return 0;
    h.sound_stop(object->sound);
    return 1;
  }
  if (object->movie) {
    if (!h.movie_stop) return 0;
    h.movie_stop(object->movie);
    return 1;
  }
  return 0;
}

int media_play(SceneObject* object) {
  if (!object) return 0;
  const KeywordHooks& h = g_keyword_hooks;
  if (object->sound) return h.sound_play ? h.sound_play(object->sound) : 0;
  if (object->movie) {
    if (!h.movie_play || !h.movie_play(object->movie)) return 0;
    // Only a successful start installs the per-frame movie step.
    object->on_movie = movie_step;
    return 1;
  }
  return 0;
}

int scrollbar_request_increment(SceneObject* object) {
  if (!object || !object->scrollbar) return 0;
  // Each scroll request marks the bar active before moving it.
  object->scrollbar->active = 1;
  return thumb_to_object(object, run_widget(object, &Scrollbar::increment, scrollbar_increment));
}

int scrollbar_request_decrement(SceneObject* object) {
  if (!object || !object->scrollbar) return 0;
  object->scrollbar->active = 1;
  // The object keeps its place: only the thumb moves.
  return run_widget(object, &Scrollbar::decrement, scrollbar_decrement);
}

int scrollbar_request_next(SceneObject* object) {
  if (!object || !object->scrollbar) return 0;
  object->scrollbar->active = 1;
  return thumb_to_object(object, run_widget(object, &Scrollbar::page_next, scrollbar_page_next));
}

int scrollbar_request_prev(SceneObject* object) {
  if (!object || !object->scrollbar) return 0;
  object->scrollbar->active = 1;
  return thumb_to_object(object, run_widget(object, &Scrollbar::page_prev, scrollbar_page_prev));
}

// ---- Pause and resume ----

int obj_pause(SceneObject* object) {
  if (!object) return 0;
  const KeywordHooks& h = g_keyword_hooks;
  if (SceneBlock* block = block_of(object)) {
    // Only a running block is paused, yet any object with a block reports success.
    if (block->state.load() == BLOCK_RUNNING) block_signal(block, BLOCK_PAUSED);
    return 1;
  }
  if (object->sound) return h.sound_pause ? h.sound_pause(object->sound) : 0;
  if (object->movie) return h.movie_pause ? h.movie_pause(object->movie) : 0;
  return 0;
}

int obj_resume(SceneObject* object) {
  if (!object) return 0;
  const KeywordHooks& h = g_keyword_hooks;
  if (SceneBlock* block = block_of(object)) {
    // Only a paused block is asked to resume; other states are left alone, though the call still
    // succeeds.
    if (block->state.load() == BLOCK_PAUSED) block_signal(block, BLOCK_RESUME_REQUEST);
    return 1;
  }
  if (object->sound) return h.sound_resume ? h.sound_resume(object->sound) : 0;
  if (object->movie) return h.movie_resume ? h.movie_resume(object->movie) : 0;
  return 0;
}
