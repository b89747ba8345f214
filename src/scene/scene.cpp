#include "scene/scene.h"

#include <algorithm>
#include <cstring>

#include "core/input.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/window.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/request.h"

Handle g_scene_live_event = HANDLE_NONE;
Handle g_walk_gate = HANDLE_NONE;
Handle g_delete_gate = HANDLE_NONE;
Handle g_request_gate = HANDLE_NONE;
Handle g_render_thread = HANDLE_NONE;
std::atomic<int> g_scene_started{0};
std::atomic<int> g_scene_running{0};
std::atomic<int> g_scene_paused{0};
std::atomic<int> g_video_locked{0};
std::atomic<int> g_deleting{0};
std::atomic<SceneObject*> g_hover_object{nullptr};
Sprite* g_overlay_frames[OVERLAY_MAX_FRAMES];
MovieTexture* g_overlay_movie = nullptr;
int g_overlay_position = 0;
int g_overlay_interval = 0;
uint32_t g_overlay_last_step = 0;
WaitIconState g_wait_icons[2];
char g_restoring_text_name[128];
std::atomic<uint32_t> g_scene_pass_count{0};

namespace {

constexpr int kFullBufferImage = 277;
constexpr int kCursorArrow = 32512;
constexpr uint32_t kShutdownJoinMs = 15000;

// Set by scene_shutdown and never reset while the render thread runs: the thread's own
// frame waits end on it, so a stop never waits out a frame period (or a frozen test clock).
Handle g_scene_stop = HANDLE_NONE;

bool absent(Handle h) { return h == 0 || h == HANDLE_NONE; }

void close_event(Handle& h) {
  if (!absent(h)) handle_close(h);
  h = HANDLE_NONE;
}

int call(ObjSlot slot, SceneObject* object) { return slot ? slot(object) : SLOT_IDLE; }

uint32_t frame_period_ms() {
  int index = g_display.frame_rate_index;
  int ms = index < FRAME_RATE_COUNT ? g_display.frame_ms[index] : 0;
  return ms > 0 ? uint32_t(ms) : 16u;
}

// One frame period on the quit and state events (only a state change after the call
// counts, as in engine_wait) and on the stop of the scene system.
void frame_wait() {
  if (!absent(g_state_event) && event_is_set(g_state_event)) event_reset(g_state_event);
  Handle handles[3] = {absent(g_quit_event) ? HANDLE_NONE : g_quit_event,
                       absent(g_state_event) ? HANDLE_NONE : g_state_event,
                       absent(g_scene_stop) ? HANDLE_NONE : g_scene_stop};
  wait_any(handles, 3, frame_period_ms());
}

void mark_all_dirty() { dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT); }

// The icon state of the current scene: the system scene's while a system script runs.
WaitIconState* icon_state() {
  return &g_wait_icons[g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0];
}

// The frame the state's position shows, or null (an index outside the frame table too).
Sprite* icon_frame(const WaitIconState& s) {
  int index = s.position >> 16;
  if (!s.frames || index < 0 || index >= s.frame_count) return nullptr;
  return s.frames[index];
}

// Zeroes a full-screen buffer image (kind 277) over its own size.
void clear_full_buffer(Image* image) {
  if (!image || (image->format & 0xFFF) != uint32_t(kFullBufferImage) || !image->rows) return;
  for (int y = 0; y < image->height; y++)
    if (image->rows[y]) std::memset(image->rows[y], 0, size_t(image->width) * 4);
}

// Clears the frame buffer; a cleared frame counts as drawn, so the present shows it.
void clear_frame() {
  if (!g_display.frame_clear) return;
  g_display.frame_clear();
  g_display.frame_touched = 1;
}

void present() { display_present(); }

// Puts the dirty part of the game's picture, as the system scene was entered over it (the
// complete snapshot taken then), back into the frame. Without that snapshot the frame is
// left as it is.
void restore_game_picture() {
  const Image* snapshot = g_display.video_snapshot;
  const DirtyRect d = g_dirty_rect;
  if (!snapshot || !snapshot->rows || snapshot->width < FRAME_WIDTH ||
      snapshot->height < FRAME_HEIGHT || d.empty || !g_display.frame_lock)
    return;
  int width = 0, height = 0;
  uint32_t* pixels = nullptr;
  g_display.frame_lock(&width, &height, &pixels);
  const int left = std::max(d.left, 0), right = std::min({d.right, width, FRAME_WIDTH});
  const int top = std::max(d.top, 0), bottom = std::min({d.bottom, height, FRAME_HEIGHT});
  if (pixels && left < right) {
    for (int y = top; y < bottom; y++)
      std::memcpy(pixels + size_t(y) * FRAME_WIDTH + left, image_row(snapshot, y) + left,
                  size_t(right - left) * 4);
    g_display.frame_touched = 1;
  }
  if (g_display.frame_unlock) g_display.frame_unlock();
}

// The frame of a scene with nothing to draw. The game's scene shows its cleared frame, so
// that the last picture deleted leaves the screen; the system scene shows the game's
// picture it was entered over, so that a system script that draws nothing (a key script,
// a close question) leaves the game on the screen.
void show_empty_scene() {
  if (g_state.load() == STATE_SYSTEM_SCRIPT)
    restore_game_picture();
  else
    clear_frame();
}

Sprite* overlay_current() {
  int index = g_overlay_position >> 16;
  if (index < 0 || index >= OVERLAY_MAX_FRAMES) return nullptr;
  return g_overlay_frames[index];
}

bool overlay_exists(int index) {
  return index >= 0 && index < OVERLAY_MAX_FRAMES && g_overlay_frames[index];
}

// Lets the overlay movie draw its next frame into the first overlay image.
void overlay_movie_update() {
  if (!g_overlay_movie || !g_overlay_frames[0] || !g_scene_hooks.movie_update) return;
  if (g_scene_hooks.movie_update(g_overlay_movie, g_overlay_frames[0]->image)) mark_all_dirty();
}

void draw_overlay(Sprite* frame) {
  g_display.frame_touched = 1;
  sprite_draw(frame, nullptr);
}

bool is_stub(ObjSlot slot) {
  return !slot || slot == obj_cb_idle || slot == obj_cb_erased || slot == obj_cb_hidden;
}

EffectDrawSlot plain_effect_draw() { return sprite_draw; }

// The opaque-object test of the cover search; `full` adds the trail, render-target and
// image-kind conditions.
bool opaque_candidate(const SceneObject* o, bool full) {
  const Sprite* s = o->sprite;
  if (!s || !(s->blend_mode & 0x100) || !s->image || !s->transform) return false;
  uint32_t format = s->image->format & 0xFFF;
  if (format & IMAGE_HAS_ALPHA) return false;
  if (full && (format == uint32_t(kFullBufferImage) || format == 8)) return false;
  if (is_stub(o->on_draw)) return false;
  if (s->opacity != 255) return false;
  if (o->on_effect_draw && o->on_effect_draw != plain_effect_draw()) return false;
  if (full && (o->trail.enabled || s->render_target)) return false;
  if (o->proxy) return false;
  if (o->hideable && g_text_erase.load()) return false;
  const Transform* t = s->transform;
  return t->proj_y[0] == t->proj_y[1] || t->proj_y[0] == t->proj_y[3];
}

struct Extent {
  int left, top, right, bottom;  // right and bottom exclusive
};

// The projected quad's extent: x from corners 0 and 1 (the right one is an edge), y from
// corners 0 and 2 (the bottom one is the last row).
Extent quad_extent(const Transform* t) {
  int x0 = t->proj_x[0], x1 = t->proj_x[1], y0 = t->proj_y[0], y2 = t->proj_y[2];
  return Extent{x0 < x1 ? x0 : x1, y0 < y2 ? y0 : y2, x0 < x1 ? x1 : x0, (y0 < y2 ? y2 : y0) + 1};
}

bool window_contains(const SceneObject* o, const Extent& d, bool rotation_matters) {
  const ClipWindow* w = o->window ? o->window : &g_root_window;
  if (rotation_matters &&
      (w->transform.rot_x || w->transform.rot_y || w->transform.rot_z))
    return false;
  return w->screen_x <= d.left && w->screen_y <= d.top && w->screen_x + w->screen_w >= d.right &&
         w->screen_y + w->screen_h >= d.bottom;
}

// How many objects above a marked object are looked at for a full-screen cover.
constexpr int kCoverLookLimit = 64;

// An opaque candidate whose quad spans the rectangle and whose window contains it.
bool covers(const SceneObject* o, const Extent& d) {
  if (!o || !opaque_candidate(o, true)) return false;
  const Extent q = quad_extent(o->sprite->transform);
  return window_contains(o, d, true) && q.left <= d.left && q.right >= d.right &&
         q.top <= d.top && q.bottom >= d.bottom;
}

RenderNode* last_node(RenderList* list) {
  RenderNode* node = list->head.next;
  if (!node) return nullptr;
  if (list->last && !list->last->next) return list->last;
  while (node->next) node = node->next;
  return node;
}

}  // namespace

// ---- Lock ----

namespace {
// How deep the calling thread is in scene_lock; the outermost scene_unlock joins the process
// threads that deletions under the lock have ended.
thread_local int t_scene_depth = 0;
}  // namespace

void scene_lock() {
  lock_acquire(LOCK_SCENE);
  t_scene_depth++;
}

void scene_unlock() {
  lock_release(LOCK_SCENE);
  if (t_scene_depth > 0 && --t_scene_depth == 0) process_join_pending();
}

// ---- Start and stop ----

int scene_init() {
  scene_lock();
  std::memset(g_restoring_text_name, 0, sizeof(g_restoring_text_name));
  std::memset(&g_scene_roots.root, 0, sizeof(SceneObject));
  g_scene_roots.object_count = 0;
  g_scene_roots.context_id = -1;
  g_scene_roots.next = g_scene_roots.prev = nullptr;
  std::memset(g_render_lists, 0, sizeof(g_render_lists));
  obj_index_clear();
  std::memset(g_overlay_frames, 0, sizeof(g_overlay_frames));
  g_overlay_movie = nullptr;
  g_overlay_position = 0;

  std::memset(&g_root_window, 0, sizeof(g_root_window));
  g_root_window.width = g_root_window.rect_w = g_root_window.parent_w = FRAME_WIDTH;
  g_root_window.height = g_root_window.rect_h = g_root_window.parent_h = FRAME_HEIGHT;
  g_root_window.screen_w = FRAME_WIDTH;
  g_root_window.screen_h = FRAME_HEIGHT;
  g_root_window.clip24 = ClipRect{0, 0, FRAME_WIDTH * 3, FRAME_HEIGHT};
  g_root_window.clip32 = ClipRect{0, 0, FRAME_WIDTH * 4, FRAME_HEIGHT};
  transform_init(FRAME_WIDTH, FRAME_HEIGHT, &g_root_window.transform);

  std::memset(g_wait_icons, 0, sizeof(g_wait_icons));
  for (WaitIconState& icon : g_wait_icons) icon.step = 8192;

  input_events_create();

  scene_close_events();
  g_scene_live_event = event_create(0);
  g_walk_gate = event_create(1);
  g_delete_gate = event_create(1);
  g_request_gate = event_create(1);
  g_scene_stop = event_create(0);
  Handle* events[5] = {&g_scene_live_event, &g_walk_gate, &g_delete_gate, &g_request_gate,
                       &g_scene_stop};
  bool created = true;
  for (Handle* h : events) created = created && !absent(*h);
  if (created) {
    g_render_thread = thread_create(1, scene_render_thread, nullptr);
    created = !absent(g_render_thread);
  }
  if (!created) {
    for (Handle* h : events) close_event(*h);
    g_render_thread = HANDLE_NONE;
    scene_unlock();
    return 0;
  }
  if (g_system.low_thread_priority.load())
    thread_set_priority(g_render_thread, THREAD_PRIORITY_BELOW_NORMAL);
  g_image_redraw_scene = scene_redraw_all;
  g_wait_sources.scene_thread = g_render_thread;
  g_render_pass_counter.store(&g_scene_pass_count);
  scene_set_live(0);
  g_scene_paused.store(0);
  g_video_locked.store(0);
  g_scene_running.store(1);
  g_scene_started.store(1);
  scene_unlock();
  return 1;
}

int scene_shutdown() {
  if (!g_scene_started.load()) return 1;
  g_scene_running.store(0);
  event_set(g_scene_stop);
  event_set(g_scene_live_event);
  // The thread ends by itself once it sees the stop; it is never killed. One that does not
  // end in time is left to finish alone, with what it may still draw left in place.
  bool ended = absent(g_render_thread) || wait_one(g_render_thread, kShutdownJoinMs) == WAIT_OBJECT_0;
  g_image_redraw_scene = nullptr;
  g_wait_sources.scene_thread = HANDLE_NONE;
  g_render_pass_counter.store(nullptr);
  thread_forget(g_render_thread);
  g_render_thread = HANDLE_NONE;
  // The events stay open, the live one set, until the script threads are gone: they may
  // still test them on their way out (scene_close_events runs after them).
  if (ended) {
    // A script thread on its way out may still make the scene live, which looks at the
    // overlay under the scene lock.
    scene_lock();
    g_overlay_position = 0;
    for (Sprite*& frame : g_overlay_frames) sprite_drop(&frame);
    if (g_overlay_movie && g_scene_hooks.movie_close) g_scene_hooks.movie_close(&g_overlay_movie);
    g_overlay_movie = nullptr;
    scene_unlock();
  } else {
    g_overlay_position = 0;
  }
  input_events_close();
  g_system.low_thread_priority.store(0);
  g_scene_started.store(0);
  return 1;
}

int scene_root_add(int id) {
  if (id == -1) return 0;
  scene_lock();
  SceneRoot* last = &g_scene_roots;
  if (last->context_id != -1)
    while (last->next) last = last->next;
  int result = root_add_node(last, id) ? 1 : 0;
  scene_unlock();
  return result;
}

int scene_root_remove(int id) {
  if (id == -1) return 0;
  scene_lock();
  SceneRoot* root = nullptr;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id == id) root = r;
  if (root) {
    // Request "UnLock" on "*": the top-level objects lose their Lock through their handlers
    // (the flag itself when an object has none).
    for (SceneObject* o = root->root.first_child; o; o = o->next)
      if (!o->on_request || !o->on_request(o, "UnLock")) o->locked = 0;
  }
  scene_unlock();
  if (!root) return 0;
  scene_delete(id, "*");
  scene_lock();
  // Objects that stayed (a Lock put back by a handler) are no longer found by name.
  if (root->root.indexed_children) obj_index_forget_children(&root->root);
  if (root == &g_scene_roots) {
    root->context_id = -1;
  } else {
    if (root->prev) root->prev->next = root->next;
    if (root->next) root->next->prev = root->prev;
    mem_free(root);
  }
  scene_unlock();
  return 1;
}

int scene_thread_set_low_priority(int flag) {
  if (absent(g_render_thread)) return 0;
  thread_set_priority(g_render_thread,
                      flag ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
  return 1;
}

int scene_close_events() {
  close_event(g_scene_live_event);
  close_event(g_walk_gate);
  close_event(g_delete_gate);
  close_event(g_request_gate);
  close_event(g_scene_stop);
  return 1;
}

// ---- Live switch ----

int scene_is_live() {
  return g_scene_running.load() && !absent(g_scene_live_event) && event_is_set(g_scene_live_event)
             ? 1
             : 0;
}

int scene_set_live(int flag) {
  if (!g_scene_running.load() || g_quit.load()) return 1;
  if (flag) {
    scene_lock();
    scene_enable_all(1);
    if (scene_dirty_uncovered()) {
      mark_all_dirty();
      scene_compose_now();
    }
    scene_resume_media();
    event_set(g_scene_live_event);
    scene_unlock();
    g_scene_paused.store(0);
  } else {
    g_scene_paused.store(1);
    scene_lock();
    event_reset(g_scene_live_event);
    if (!scene_any_visible()) {
      mark_all_dirty();
      scene_compose_now();
    }
    scene_unlock();
  }
  return 1;
}

void scene_enable_all(int flag) {
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    o->fade.enabled = o->move.enabled = o->zoom.enabled = flag;
    o->rotate.enabled = o->shake.enabled = o->transition.enabled = flag;
    o->drawing_enabled = flag;
    if (flag && !o->appeared) {
      o->appeared = 1;
      obj_mark_dirty(o);
    }
  }
}

// ---- Media pause and buttons ----

void scene_pause_media() {
  LockGuard scene(LOCK_SCENE);
  const SceneHooks& h = g_scene_hooks;
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    if (g_quit.load()) return;
    SceneObject* o = node->object;
    if (o->movie && h.movie_pause) h.movie_pause(o->movie);
    if (g_quit.load()) return;
    if (o->sound && h.sound_pause) h.sound_pause(o->sound);
  }
}

void scene_resume_media() {
  if (g_quit.load()) return;
  LockGuard scene(LOCK_SCENE);
  const SceneHooks& h = g_scene_hooks;
  uint32_t now = clock_ms();
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    o->last_step_time = now;
    if (o->text && h.text_touch_clock) h.text_touch_clock(o->text);
    if (o->trail.enabled)
      for (uint32_t& c : o->trail.clocks) c = now;
    if (o->sound && h.sound_resume) h.sound_resume(o->sound);
    if (o->movie && h.movie_resume) h.movie_resume(o->movie);
    if (o->cube) o->cube->redraw = 1;
  }
}

void scene_reset_buttons() {
  if (g_quit.load()) return;
  scene_lock();
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    // Over, pressed and clicked all leave: a press from before cannot click afterwards.
    if (!(o->choice_state & (0x10 | 0x1000 | 0x10000))) continue;
    choice_enter_leave(o);
    o->choice_state = 0x100;
  }
  g_system.cursor.shape = kCursorArrow;
  if (g_window.main) msg_post(g_window.main, WM_SETCURSOR, 0, 0);
  g_hover_object = nullptr;
  scene_unlock();
}

// ---- Redraw and queries ----

int scene_redraw_all(int skip_hideable) {
  if (!g_scene_running.load()) return 0;
  scene_lock();
  if (g_display.frame_clear) g_display.frame_clear();
  mark_all_dirty();
  render_list_sort(0);
  scene_clear_full_buffers();
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    if (skip_hideable && o->hideable) continue;
    call(o->on_draw, o);
  }
  scene_unlock();
  return 1;
}

int scene_any_visible() {
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next)
    if (node->object->sprite && node->object->sprite->opacity) return 1;
  return 0;
}

int scene_set_overlay(Sprite* const* frames, MovieTexture* movie) {
  g_overlay_position = 0;
  g_overlay_last_step = 0;
  bool released = false;
  for (Sprite*& frame : g_overlay_frames) {
    if (!frame) continue;
    if (!(g_overlay_movie && g_scene_hooks.movie_sprite &&
          g_scene_hooks.movie_sprite(g_overlay_movie) == frame))
      sprite_drop(&frame);
    frame = nullptr;
    released = true;
  }
  if (g_overlay_movie) {
    if (g_scene_hooks.movie_close) g_scene_hooks.movie_close(&g_overlay_movie);
    g_overlay_movie = nullptr;
    released = true;
  }
  if (!frames && !movie) {
    mark_all_dirty();
    g_display.frame_touched = 1;
    if (released) {
      if (g_display.frame_clear) g_display.frame_clear();
      if (g_display.present) g_display.present();
      g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
      g_display.frame_touched = 0;
      display_pace_frame();
    }
    mark_all_dirty();
    return 0;
  }
  if (movie) {
    g_overlay_movie = movie;
    g_overlay_frames[0] = g_scene_hooks.movie_sprite ? g_scene_hooks.movie_sprite(movie) : nullptr;
  } else {
    for (int i = 0; i < OVERLAY_MAX_FRAMES && frames[i]; i++) g_overlay_frames[i] = frames[i];
  }
  for (Sprite* frame : g_overlay_frames) {
    if (!frame) continue;
    frame->x = frame->y = 0;
    frame->clip = &g_root_window.clip32;
    if (frame->transform) sprite_project(frame->transform, nullptr, FRAME_HEIGHT, 0, 0);
  }
  mark_all_dirty();
  scene_compose();
  mark_all_dirty();
  return 1;
}

// ---- Render thread ----

namespace {
// The render thread leaves once quitting: a hold of the scene lock it was handed just as the
// quit came is given up, so that a later start can take the lock.
uint32_t leave_quitting() {
  lock_release_all(LOCK_SCENE);
  g_scene_pass_count.fetch_add(1);
  return 0;
}
}  // namespace

uint32_t scene_render_thread(void*) {
  auto wait_live = [] {
    Handle handles[2] = {g_scene_live_event, absent(g_quit_event) ? HANDLE_NONE : g_quit_event};
    wait_any(handles, 2, WAIT_INFINITE);
  };
  wait_live();
  scene_lock();
  if (g_quit.load()) return leave_quitting();
  scene_resume_media();
  mark_all_dirty();
  scene_unlock();
  while (g_scene_running.load() && engine_state_is_running(g_state.load()) && !g_quit.load()) {
    if (!event_is_set(g_scene_live_event)) {
      wait_live();
      if (!g_scene_running.load() || g_quit.load()) break;
      scene_lock();
      if (g_quit.load()) return leave_quitting();
      scene_resume_media();
      scene_unlock();
    } else if (g_video_locked.load() || g_scene_paused.load()) {
      // Held without the live event reset yet, or video locked: wait a frame, no spin.
      frame_wait();
    } else {
      scene_lock();
      // Once quitting, leave without touching the scene.
      if (g_quit.load()) return leave_quitting();
      // A hold taken while this pass waited for the lock: nothing the holder changes may
      // reach the frame before the scene is live again.
      if (event_is_set(g_scene_live_event)) {
        scene_update_frame();
        scene_compose();
        }
      scene_unlock();
    }
    g_scene_pass_count.fetch_add(1);
  }
  g_scene_pass_count.fetch_add(1);
  return 0;
}

void scene_update_frame() {
  // Overlay: one image per interval, or half an image per frame without an interval.
  if (overlay_current()) {
    if (g_overlay_interval) {
      uint32_t now = clock_ms();
      if (now - g_overlay_last_step >= uint32_t(g_overlay_interval)) {
        g_overlay_position += 65536;
        g_overlay_last_step = now;
        mark_all_dirty();
        if (!overlay_current()) g_overlay_position = 0;
      }
    } else {
      int before = g_overlay_position >> 16;
      g_overlay_position += 32768;
      if (!overlay_exists(g_overlay_position >> 16)) g_overlay_position = 0;
      if ((g_overlay_position >> 16) != before) mark_all_dirty();
    }
  }
  scene_icon_step(icon_state());
  render_list_sort(0);
  RenderList* list = render_list_head();

  for (RenderNode* node = list->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    if (o->steps_off) continue;
    uint32_t t = clock_ms();
    call(o->on_movie, o);
    call(o->on_fade, o);
    int moved = call(o->on_move, o);
    int zoomed = call(o->on_zoom, o);
    int rotated = call(o->on_rotate, o);
    int transition = call(o->on_transition, o);
    int text = call(o->on_text, o);
    if (text <= 0 && text != SLOT_TEXT_WAITING && o->on_text == obj_text_step)
      o->on_text = obj_cb_finished;
    int shaken = call(o->on_shake, o);
    if (shaken <= 0 && moved <= 0 && zoomed <= 0 && rotated <= 0 && transition <= 0 &&
        o->camera && o->camera->reproject) {
      obj_mark_dirty(o);
      if (o->window && o->window->owner == o) obj_update_clip(o);
      if (o->sprite && o->sprite->transform)
        sprite_project(o->sprite->transform, o->camera, FRAME_HEIGHT, o->sprite->x, o->sprite->y);
      if (o->on_proxy_render && o->proxy)
        o->on_proxy_render(o->proxy, o->parent ? o->parent->proxy : nullptr);
      obj_mark_dirty(o);
    }
    int effect = call(o->on_effect_step, o);
    if (effect <= 0 && effect != SLOT_EFFECT_EARLY) o->on_effect_step = obj_cb_idle;
    o->last_step_time = t;
  }

  bool deleted = false;
  for (RenderNode* node = list->head.next; node;) {
    SceneObject* o = node->object;
    if (!o->steps_off || o->disused) {
      if (o->camera) o->camera->reproject = 0;
      if (o->disused && obj_delete_deferred(o)) {
        mark_all_dirty();
        deleted = true;
        node = list->head.next;
        continue;
      }
    }
    if (deleted) o->trim_top = o->trim_bottom = 0;
    if (o->effect && std::strncmp(o->effect_name, "Lens", 4) == 0 && !g_dirty_rect.empty)
      mark_all_dirty();
    if (!g_dirty_rect.empty && o->sprite) clear_full_buffer(o->sprite->image);
    node = node->next;
  }
}

void scene_compose() {
  Sprite* frame = overlay_current();
  if (frame) {
    overlay_movie_update();
    if (!g_dirty_rect.empty) {
      draw_overlay(frame);
      present();
      return;
    }
  } else if (!g_dirty_rect.empty) {
    int clear = 0;
    RenderNode* start = scene_first_visible(&clear);
    if (!start) {
      if (!g_scene_running.load()) return;
      // Nothing left to draw: the empty scene's frame is shown once, and the rectangle is
      // used up like any other.
      show_empty_scene();
    } else if (clear) {
      clear_frame();
    }
    for (RenderNode* node = start; node; node = node->next) {
      SceneObject* o = node->object;
      g_dirty_rect.top -= o->trim_top;
      g_dirty_rect.bottom += o->trim_bottom;
      call(o->on_draw, o);
    }
    scene_icon_draw(icon_state());
    present();
    return;
  }
  frame_wait();
  g_display.last_frame_time = clock_ms();
}

int scene_compose_now() {
  if (g_video_locked.load()) return 0;
  Sprite* frame = overlay_current();
  if (frame) {
    overlay_movie_update();
    draw_overlay(frame);
  } else {
    render_list_sort(0);
    scene_clear_full_buffers();
    // An empty list still shows its frame.
    RenderNode* start = scene_first_visible(nullptr);
    if (!start && !g_scene_running.load()) return 0;
    if (start)
      clear_frame();
    else
      show_empty_scene();
    for (RenderNode* node = start; node; node = node->next) call(node->object->on_draw, node->object);
  }
  g_display.frame_touched = 1;
  present();
  return 1;
}

// ---- Cover search ----

RenderNode* scene_first_visible(int* clear) {
  if (!g_scene_running.load()) return nullptr;
  RenderList* list = render_list_head();
  RenderNode* last = last_node(list);
  if (!last) return nullptr;
  for (RenderNode* node = list->head.next; node; node = node->next)
    node->object->trim_top = node->object->trim_bottom = 0;

  DirtyRect& dirty = g_dirty_rect;
  bool empty = dirty.empty != 0;
  Extent d = (!clear || empty) ? Extent{0, 0, FRAME_WIDTH, FRAME_HEIGHT}
                               : Extent{dirty.left, dirty.top, dirty.right, dirty.bottom};
  for (RenderNode* node = last; node && node != &list->head; node = node->prev) {
    SceneObject* o = node->object;
    if (!opaque_candidate(o, true)) continue;
    if (clear && empty) {
      *clear = 0;
      list->first_visible = node;
      return node;
    }
    Extent q = quad_extent(o->sprite->transform);
    if (!window_contains(o, d, true)) continue;
    bool spans_x = q.left <= d.left && q.right >= d.right;
    bool spans_y = q.top <= d.top && q.bottom >= d.bottom;
    if (spans_x && spans_y) {
      if (clear) *clear = 0;
      list->first_visible = node;
      return node;
    }
    if (!clear || !spans_x) continue;
    // A band across the whole width: the objects below it need not draw those rows.
    if (q.top <= d.top && q.bottom > d.top && q.bottom <= d.bottom) {
      o->trim_top = q.bottom - d.top;
      d.top = q.bottom;
      dirty.top = d.top;
    } else if (q.top >= d.top && q.top < d.bottom && q.bottom >= d.bottom) {
      o->trim_bottom = d.bottom - q.top;
      d.bottom = q.top;
      dirty.bottom = d.bottom;
    }
  }
  if (clear) *clear = empty ? 0 : 1;
  return list->head.next;
}

int scene_dirty_uncovered() {
  if (!g_scene_running.load()) return 0;
  RenderList* list = render_list_head();
  RenderNode* last = last_node(list);
  if (!last) return 0;
  const DirtyRect& dirty = g_dirty_rect;
  Extent d = dirty.empty ? Extent{0, 0, FRAME_WIDTH, FRAME_HEIGHT}
                         : Extent{dirty.left, dirty.top, dirty.right, dirty.bottom};
  for (RenderNode* node = last; node && node != &list->head; node = node->prev) {
    SceneObject* o = node->object;
    if (!opaque_candidate(o, false)) continue;
    Extent q = quad_extent(o->sprite->transform);
    if (q.left <= d.left && q.right >= d.right && q.top <= d.top && q.bottom >= d.bottom &&
        window_contains(o, d, false))
      return 0;
  }
  return dirty.empty ? 0 : 1;
}

void obj_mark_dirty(SceneObject* object) {
  if (!object) return;
  if (object->proxy && object->on_draw == obj_draw_proxy) {
    object->proxy->redraw = 1;
    if (object->proxy->sprite) dirty_rect_add_sprite(object->proxy->sprite);
    SceneObject* parent = object->parent;
    if (parent && parent->proxy) {
      parent->proxy->redraw = 1;
      if (parent->proxy->sprite) dirty_rect_add_sprite(parent->proxy->sprite);
    }
  }
  if (!object->sprite || object->sprite->opacity == 0) {
    ClipWindow* w = object->window;
    if (w && w->owner == object) dirty_rect_add(w->screen_x, w->screen_y, w->screen_w, w->screen_h);
    return;
  }
  if (object->on_draw != obj_draw_image && !object->cube) return;
  if (g_dirty_rect.empty) {
    dirty_rect_add_sprite(object->sprite);
    return;
  }
  // An object below a full-screen opaque cover adds nothing: it adds when it is in the
  // current list and no object after it covers the screen (the cover search from the top
  // would stop at or below it). Only the objects above it are looked at, and only so many:
  // deeper down the area is added unseen, since drawing a hidden area again shows the same
  // pixels and costs less than looking at thousands of objects for each one marked.
  if (!g_scene_running.load()) return;
  RenderNode* node = object->node;
  if (!node || node->object != object) {
    // An object that does not know its node: the list is searched from the cover up.
    for (RenderNode* n = scene_first_visible(nullptr); n; n = n->next) {
      if (n->object == object) {
        dirty_rect_add_sprite(object->sprite);
        return;
      }
    }
    return;
  }
  if (node->list != render_list_head()) return;
  const Extent screen{0, 0, FRAME_WIDTH, FRAME_HEIGHT};
  int looked = 0;
  for (RenderNode* n = node->next; n && looked < kCoverLookLimit; n = n->next, looked++)
    if (covers(n->object, screen)) return;
  dirty_rect_add_sprite(object->sprite);
}

// ---- Animation clock ----

uint32_t anim_time_step(int* counter, const int* rate, uint32_t start) {
  int state = g_state.load();
  if (state != STATE_RUNNING && state != STATE_SYSTEM_SCRIPT) return uint32_t(state);
  double factor = display_speed_factor();
  uint32_t elapsed = clock_ms() - start;
  uint32_t scaled = uint32_t(int64_t(double(elapsed) * factor));
  uint32_t step = ((scaled << 16) / frame_period_ms()) * uint32_t(rate ? *rate : 1);
  *counter = int(uint32_t(*counter) + step);
  return step;
}

// ---- The text wait icon ----

int scene_icon_step(WaitIconState* state) {
  if (!state || g_text_erase.load() || overlay_current() || !state->frames) return 0;
  int index = state->position >> 16;
  int result = 0;
  if (index != state->last_frame) {
    if (Sprite* frame = icon_frame(*state)) dirty_rect_add_sprite(frame);
    result = 1;
  }
  state->last_frame = index;
  state->position += state->step;
  if ((state->position >> 16) >= state->frame_count) state->position = 0;
  return result;
}

int scene_icon_draw(WaitIconState* state) {
  if (!state || g_text_erase.load() || g_system.text_icon_disable.load()) return 0;
  Sprite* frame = icon_frame(*state);
  if (!frame) return 0;
  frame->opacity = uint8_t(std::clamp(state->opacity, 0, 255));
  sprite_draw(frame, nullptr);
  return 1;
}

// ---- Full-screen buffers ----

void scene_clear_full_buffers() {
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next)
    if (node->object->sprite) clear_full_buffer(node->object->sprite->image);
}
