// Scene objects: the named nodes of every script context's display tree, the roots of the
// trees, the two render lists that hold every object in drawing order, name lookup, the
// pattern walk that applies a request to the objects a name selects, and deletion.
// Trees, lists and objects are guarded by LOCK_SCENE (scene_lock).
#pragma once
#include <cstdint>

#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "platform/sync.h"
#include "scene/tween.h"

struct Image;
struct TextObject;
struct SoundChannel;
struct MovieTexture;
struct SceneBlock;
struct SceneRequest;
struct SceneObject;
struct RenderNode;
struct TransitionMap;
struct Borrow;

constexpr int OBJ_NAME_BYTES = 128;      // names and components: at most 127 bytes
constexpr int OBJ_COMMAND_BYTES = 2048;
constexpr int OBJ_EFFECT_NAME_BYTES = 64;

// Results of the per-frame, draw and effect slots; a positive value means "changed".
enum SlotResult : int {
  SLOT_IDLE = -1,
  SLOT_ERASED = -2,
  SLOT_HIDDEN = -3,
  SLOT_TEXT_WAITING = -4,
  SLOT_TEXT_FINISHED = -5,
  SLOT_EFFECT_EARLY = -6,
};

typedef int (*ObjSlot)(SceneObject* object);
typedef int (*ObjRequestSlot)(SceneObject* object, const char* keyword);
typedef int (*ProxyRenderSlot)(DrawProxy* proxy, const DrawProxy* parent);
// The effect draw slot: the Sprite, the mask rows of the object's DrawProxy (or null), the
// running transition (or null) and the effect record.
typedef int (*EffectDrawSlot)(Sprite* sprite, uint8_t* const* mask,
                              const TransitionMap* transition, void* effect);
typedef int (*EffectReleaseSlot)(SceneObject* object, int replaced);

// Ownership: a resource whose owner field names the object is the object's; every other
// object holding it only shares it. obj_free frees an owned ClipWindow or Camera (mem_new
// records) with mem_free, and the DrawProxy, Scrollbar, ProcessLink and Cube through
// proxy_release, scrollbar_release, process_release and cube_release. A Cube's Sprite is
// the Cube's (cube_release frees it); the thumb Sprite is the Scrollbar's.

// A window object's clipping: its rectangle cut by its parent window and by the screen, the
// byte rectangles its objects' Sprites clip to, and the projected shape (row ranges).
struct ClipWindow {
  SceneObject* owner;
  int origin_x, origin_y;
  int width, height;
  int rect_x, rect_y, rect_w, rect_h;
  int parent_x, parent_y, parent_w, parent_h;   // cut by the parent window
  int screen_x, screen_y, screen_w, screen_h;   // then cut to 1024x576
  ClipRect clip24;                              // (x*3, y, w*3, h)
  ClipRect clip32;                              // (x*4, y, w*4, h)
  const SpanExtent* row_range;                  // transform.span.edge; null for g_root_window
  Transform transform;                          // its clip_shape: the parent window's rows
};

// The bound script block of a process object.
struct ProcessLink {
  SceneObject* owner;
  Handle event;
  SceneBlock* block;
  int (*release)(int root_id, ProcessLink** holder);
};

constexpr int SCROLL_TRACK_POINTS = 16000;
constexpr int SCROLL_HORIZONTAL = 4097;
constexpr int SCROLL_VERTICAL = 4098;

struct Scrollbar {
  int orientation;        // SCROLL_HORIZONTAL or SCROLL_VERTICAL
  int hover;              // 0x10 while the cursor is on the thumb
  int active;
  int dragging;
  int drag_x, drag_y;     // -32768 at creation
  int last_index;
  int current_index;
  int step;               // 1 at creation
  int min_x, min_y, max_x, max_y;
  Point3* track;          // SCROLL_TRACK_POINTS points, x and y preset to -32768
  Sprite* thumb;
  ObjSlot decrement, increment, page_prev, page_next, to_end, to_start;
  // Follows the pointer; pressed: the select's press (a tap released before the pass
  // looked still counts), or the button held now.
  int (*drag)(SceneObject* object, int pressed);
  int (*release)(Scrollbar** holder);
  // While one press on the track pages: 1 forward, -1 back (0 none). The press pages only
  // that way, so a thumb that jumped past the pointer is not paged back while it is held.
  int paging;
};

struct SceneObject {
  char name[OBJ_NAME_BYTES];
  char name_space[OBJ_NAME_BYTES];
  char alias[OBJ_NAME_BYTES];
  char command_text[OBJ_COMMAND_BYTES];
  int not_saved;
  int locked;
  int drawing_enabled;
  int appeared;
  int disused;
  int hideable;
  int steps_off;
  int clickable;
  int focused;
  int choice_state;
  uint32_t name_hash;
  int z_order;
  int creation_seq;
  uint32_t identity;                  // nonzero id from a counter (or from a snapshot)
  uint32_t saved_up, saved_down, saved_left, saved_right;
  uint32_t saved_render_target;
  int relative;
  int saveable;
  int owner_id;
  int* glyphs;                        // glyph cache ids ended by 0, or null
  int trim_top, trim_bottom;
  int base_x, base_y, base_z;
  // What the render thread's steps and draws read of every object each frame lies together
  // from here to the trail's header, some 750 bytes, rather than in lines spread over the
  // object's five kilobytes: the step clock, the position, the parts, the slots and the
  // animation records.
  uint32_t last_step_time;
  int x, y, z;
  ClipWindow* window;
  DrawProxy* proxy;
  Image* image;
  Sprite* sprite;
  TextObject* text;
  SoundChannel* sound;
  MovieTexture* movie;
  ProcessLink* process;
  Camera* camera;
  Cube* cube;
  ObjSlot on_fade, on_zoom, on_move, on_rotate, on_shake, on_transition, on_movie, on_text,
      on_draw;
  ObjSlot on_activate;
  ObjRequestSlot on_request;
  ProxyRenderSlot on_proxy_render;
  EffectDrawSlot on_effect_draw;
  FadeTween fade;
  MoveTween move;
  ZoomTween zoom;
  RotateTween rotate;
  ShakeTween shake;
  Trail trail;  // its header first, its copy tables after
  TransitionTween transition;
  int is_choice;
  int choice_params[6];
  Scrollbar* scrollbar;
  char effect_name[OBJ_EFFECT_NAME_BYTES];
  void* effect;
  ObjSlot on_effect_step;
  EffectReleaseSlot on_effect_release;
  // The width and height (the request's params 0 and 1) the effect was made with: what a
  // load makes an effect with a Sprite of its own again from.
  int effect_size[2];
  SceneObject *up, *down, *left, *right;
  SceneObject *parent, *prev, *next, *first_child;
  // Kept so that adding, finding and removing an object does not walk the scene: the last
  // child, the render-list node that holds the object, and whether the name index holds it
  // under its parent and name.
  SceneObject* last_child;
  RenderNode* node;
  int indexed;
  int indexed_children;  // children of this object in the index
  // The borrow record: the objects that hold something this object owns or name it as a
  // neighbour (lent), and the objects this one holds something of (borrowed).
  Borrow* lent;
  Borrow* borrowed;
};

struct SceneRoot {
  int object_count;
  int context_id;       // -1: free
  SceneObject root;     // named "ROOT"; its first_child is the first top-level object
  SceneRoot* next;
  SceneRoot* prev;
};

struct RenderList;
struct RenderNode {
  int in_use;
  SceneObject* object;
  RenderNode* prev;
  RenderNode* next;
  RenderList* list;     // the list the node is linked into
};

struct RenderList {
  int sorted;
  int creation_counter;
  RenderNode* first_visible;
  RenderNode head;      // head.next is the first node
  RenderNode* last;     // the last node (null: the list is empty)
  SceneObject* newest;  // the object of the highest creation_seq (null: not known)
};

extern SceneRoot g_scene_roots;
extern RenderList g_render_lists[2];
extern ClipWindow g_root_window;

// Tree and roots.
SceneObject* root_object_of(int id);
SceneObject* root_first_object(int id);
void root_set_first_object(int id, SceneObject* object);
SceneRoot* root_add_node(SceneRoot* after, int id);
void root_init_object(SceneObject* object, int id);
int obj_is_root(const SceneObject* object);
int obj_root_id(const SceneObject* object);
int obj_full_path(const SceneObject* object, char* buffer, int size);
// 1 when the object's DrawProxy is its own (a mask or stencil), 0 when it has none or
// draws through its parent's.
int obj_owns_proxy(const SceneObject* object);

// Creation.
// New identities come after `past` (a restored scene keeps its saved identities).
void obj_identity_raise(uint32_t past);
SceneObject* obj_create_named(int id, const char* path);
SceneObject* obj_append_sibling(SceneObject* object);
SceneObject* obj_append_child(SceneObject* object);
void obj_init_defaults(SceneObject* object);

// Lookup.
SceneObject* obj_find_path(SceneObject* first, const char* path);
SceneObject* obj_match_sibling(SceneObject* first, const char* component);
// The name index (under the scene lock): objects by parent and exact name, in sibling order.
// The first indexed child of `parent` named `name`, and the next one after `object`.
SceneObject* obj_index_find(const SceneObject* parent, const char* name);
SceneObject* obj_index_next(const SceneObject* object);
// Empties the index (a new scene); forgets the children of one ROOT (a root made anew, or
// one that goes while objects of its tree remain).
void obj_index_clear();
void obj_index_forget_children(SceneObject* parent);
int* obj_find_position(const char* path);
TextObject* obj_find_text(const char* path);
SoundChannel* obj_find_sound(const char* path);
Image* obj_find_surface(const char* name, const char* name_space, int id);
int obj_exists(const char* name, const char* name_space, int id);
// The object of the current scene whose alias the text names ('*' at the end: a prefix).
SceneObject* obj_find_alias(const char* text);

// Walks (the caller holds the scene lock).
int scene_walk(SceneObject* first, SceneRequest* request);
int scene_walk_siblings(SceneObject* first, SceneRequest* request);

// Deletion.
int obj_delete(SceneObject* object, int id);
void obj_delete_children(SceneObject* first);
void obj_free(SceneObject* object);
void obj_forget_references(SceneObject* object);
void obj_drop_shared(SceneObject* other, SceneObject* owner);
// The owner's image goes while the owner stays: every other object lets go of it (a Sprite
// over it goes, as when its owner is deleted).
void obj_forget_image(SceneObject* owner, const Image* image);
// The borrow record (under the scene lock). Every place that gives an object a pointer to
// what another object owns (its Image, Sprite image or render target, DrawProxy, ClipWindow,
// Camera, text, sound channel or process) or to another object (a focus neighbour) notes the
// object afterwards; freeing an object then visits only the objects that borrow from it.
// A pair stays recorded until one of the two goes: a borrow that ended costs one check.
void obj_note_borrows(SceneObject* object);
// Calls `visit` for each object that may hold something `owner` owns (every object of both
// render lists once the record is incomplete). `visit` may change what the objects hold but
// must free no object.
void obj_each_borrower(SceneObject* owner, void (*visit)(SceneObject* other, void* data),
                       void* data);
int obj_delete_deferred(SceneObject* object);

// Render lists.
RenderList* render_list_head();
int render_list_add(SceneObject* object);
int render_list_remove(SceneObject* object);
void render_list_sort(int snapshot);
void render_list_sort_by_creation();
RenderNode* render_list_last_saveable();
// The current list's saved object made last (the highest creation_seq not marked not_saved),
// or null; at once while the object made last is saved.
SceneObject* render_list_newest_saveable();

// Slot stubs and the draws the scene installs.
int obj_cb_idle(SceneObject* object);
int obj_cb_erased(SceneObject* object);
int obj_cb_hidden(SceneObject* object);
int obj_cb_finished(SceneObject* object);
int obj_draw_image(SceneObject* object);
int obj_draw_proxy(SceneObject* object);
// Renders the cube's faces into its own 1024x576 image when needed and draws that; nothing
// while the 3D device waits for a reset.
int obj_draw_cube(SceneObject* object);
// A text's step: the text module's text_update through the scene hooks.
int obj_text_step(SceneObject* object);
// Copies the movie's new frame into the object's image; the slot turns idle once the movie
// stopped.
int movie_step(SceneObject* object);
// Draws a Sprite (the object's, or a copy of it for one of its passes) through the object's
// effect draw slot with its mask, transition and effect; what the slot returns.
int obj_draw_through_slot(SceneObject* object, Sprite* sprite);
// 1 when the object's motion trail draws copies.
bool obj_trail_has_copies(const SceneObject* object);
// Built with the parts they belong to; idle until then.
int obj_request_generic(SceneObject* object, const char* keyword);
int obj_request_image(SceneObject* object, const char* keyword);
int obj_request_text(SceneObject* object, const char* keyword);
int obj_request_media(SceneObject* object, const char* keyword);
int obj_request_process(SceneObject* object, const char* keyword);
int obj_request_scrollbar(SceneObject* object, const char* keyword);
int choice_enter_leave(SceneObject* choice);
int choice_track_mouse(SceneObject* choice, SceneRequest* request);
// The parts of a new choice: the choice reacts to clicks; a state child is hidden (and not
// saved) and placed absolutely. The pattern names objects of the context's tree.
int choice_set_clickable(const char* pattern, int id);
int choice_hide_parts(const char* pattern, int id);
int choice_set_absolute(const char* pattern, int id);
// 1 when the cursor (game coordinates) lies inside the object's Sprite rectangle: its
// position to its position plus its Image's size, both ends included.
int obj_cursor_inside(SceneObject* object);
// The backlog object's step and draw: the backlog module's, through the scene hooks.
int obj_backlog_step(SceneObject* object);
int obj_draw_backlog(SceneObject* object);

// Hooks of the modules above the scene (text, sound, movies): each fills its entries
// when it starts; an empty entry means the feature is absent.
struct SceneHooks {
  SceneObject* (*text_owner)(const TextObject* text);
  void (*text_free)(TextObject** holder);
  void (*text_touch_clock)(TextObject* text);             // resume: the text's clock = now
  SoundChannel* (*text_voice)(const TextObject* text);
  SceneObject* (*sound_owner)(const SoundChannel* sound);
  void (*sound_release)(SoundChannel** holder);
  int (*sound_is_playing)(const SoundChannel* sound);
  void (*sound_pause)(SoundChannel* sound);               // media pause of a playing channel
  void (*sound_resume)(SoundChannel* sound);              // media resume of a frozen channel
  int (*sound_suspends)(const SoundChannel* sound);       // 1: a system script freezes it
  SceneObject* (*movie_owner)(const MovieTexture* movie);
  void (*movie_close)(MovieTexture** holder);
  Sprite* (*movie_sprite)(const MovieTexture* movie);
  void (*movie_pause)(MovieTexture* movie);
  void (*movie_resume)(MovieTexture* movie);
  int (*movie_update)(MovieTexture* movie, Image* target);  // 1 when a new frame was drawn
  int (*movie_stopped)(const MovieTexture* movie);         // 1 once the movie no longer plays
  int (*glyph_cache_remove)(int id);
  void (*backlog_reset_view)();
  // A click or key finishes a typing text at once: sets its finish-now flag when it is still
  // revealing characters (no inline code running, not already finishing); 1 when it did.
  int (*text_finish_now)(TextObject* text);
  // SetScrollbar onto the backlog: the scroll bar object's widget slots take the backlog's
  // scroll operations and the backlog records it; 1 when bound.
  int (*backlog_bind_scrollbar)(SceneObject* scrollbar);
  // A text object's per-frame step (the typewriter) and its draw (outline passes, then the
  // text, then its trail); the slots obj_text_step and obj_draw_image call them.
  int (*text_update)(SceneObject* object);
  int (*text_draw)(SceneObject* object);
  // The backlog object's step (marks the screen for redrawing when the backlog changed) and
  // its draw; the slots obj_backlog_step and obj_draw_backlog call them.
  int (*backlog_step)(SceneObject* object);
  int (*backlog_draw)(SceneObject* object);
};
extern SceneHooks g_scene_hooks;
