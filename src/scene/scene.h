// The scene system: start and stop, display-tree roots, the render thread that steps and
// composes the current render list every frame, the full-screen overlay, the media pause
// around system scripts and the animation clock.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

struct SceneObject;
struct RenderNode;
struct Sprite;
struct MovieTexture;

constexpr int OVERLAY_MAX_FRAMES = 64;

// One per render list: the text wait icon's animation (filled by the text engine).
struct WaitIconState {
  int text_words[2];
  int opacity;
  int word;
  int position;         // 16.16: the high 16 bits are the frame index
  int step;             // 16.16 per frame
  int last_frame;
  int frame_count;
  Sprite** frames;      // null: no icon
};

extern Handle g_scene_live_event;
extern Handle g_walk_gate;
extern Handle g_delete_gate;
extern Handle g_request_gate;
extern Handle g_render_thread;
extern std::atomic<int> g_scene_started;
extern std::atomic<int> g_scene_running;
extern std::atomic<int> g_scene_paused;
extern std::atomic<int> g_video_locked;
extern std::atomic<int> g_deleting;
// The choice (or scroll bar) under the pointer; script threads and the render thread meet here.
extern std::atomic<SceneObject*> g_hover_object;
extern Sprite* g_overlay_frames[OVERLAY_MAX_FRAMES];
extern MovieTexture* g_overlay_movie;
extern int g_overlay_position;
extern int g_overlay_interval;
extern uint32_t g_overlay_last_step;
extern WaitIconState g_wait_icons[2];
extern char g_restoring_text_name[128];
// Render-loop passes completed since the process started; tests step the loop by it.
extern std::atomic<uint32_t> g_scene_pass_count;

int scene_init();
int scene_shutdown();
// Closes the scene's events once nothing waits on them any more: after the script threads
// have stopped (a stop step), or before scene_init makes new ones.
int scene_close_events();
int scene_root_add(int id);
int scene_root_remove(int id);
int scene_thread_set_low_priority(int flag);
void scene_lock();
void scene_unlock();
// Holds the scene lock for a scope (scene_lock / scene_unlock, so the outermost release
// joins ended process threads).
class SceneLockGuard {
 public:
  SceneLockGuard() { scene_lock(); }
  ~SceneLockGuard() { scene_unlock(); }
  SceneLockGuard(const SceneLockGuard&) = delete;
  SceneLockGuard& operator=(const SceneLockGuard&) = delete;
};
int scene_set_live(int flag);
int scene_is_live();
void scene_enable_all(int flag);
// Pause and restart the media and timers of every object in the render list; each takes the
// scene lock for its walk.
void scene_pause_media();
void scene_resume_media();
void scene_reset_buttons();
int scene_redraw_all(int skip_hideable);
int scene_any_visible();
int scene_set_overlay(Sprite* const* frames, MovieTexture* movie);
uint32_t scene_render_thread(void* arg);
void scene_update_frame();
void scene_compose();
int scene_compose_now();
RenderNode* scene_first_visible(int* clear);
int scene_dirty_uncovered();
void obj_mark_dirty(SceneObject* object);
uint32_t anim_time_step(int* counter, const int* rate, uint32_t start);

// Zeroes the pixels of every full-screen buffer image of the current render list.
void scene_clear_full_buffers();
// The text wait icon of a scene (the render thread passes the current scene's). The step
// advances the frame position and marks the frame dirty when the shown frame changes (1);
// the draw draws the current frame at the state's opacity (1 when it drew).
int scene_icon_step(WaitIconState* state);
int scene_icon_draw(WaitIconState* state);
