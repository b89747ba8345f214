#include "scene/create.h"

#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "scene/block.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/scrollbar.h"

CreateHooks g_create_hooks;

namespace {

constexpr int kPositionBytes = 512;
constexpr int kProxyBytes = FRAME_WIDTH * FRAME_HEIGHT * 4;

// Positions wrap as the 32-bit arithmetic they come from does, never overflow.
int add_wrap(int a, int b) { return int(uint32_t(a) + uint32_t(b)); }
int sub_wrap(int a, int b) { return int(uint32_t(a) - uint32_t(b)); }


// A width, height or depth text: digits, '+' and '-' only.
bool int_text(const char* text, int* value) {
  if (!text || !str_is_integer(text)) return false;
  *value = to_int(text);
  return true;
}


void copy_text(char* dst, size_t size, const char* src) {
  std::memset(dst, 0, size);
  if (src) std::strncpy(dst, src, size - 1);
}

ClipWindow* window_of(const SceneObject* object) {
  return object && object->window ? object->window : &g_root_window;
}

// Steps 3 and 4 of every constructor: the object and its texts.
SceneObject* begin_object(int id, const char* path, const char* name_space, const char* command) {
  SceneObject* object = obj_create_named(id, path);
  if (!object) return nullptr;
  copy_text(object->command_text, sizeof(object->command_text), command);
  copy_text(object->name_space, sizeof(object->name_space), name_space);
  return object;
}

// A failed constructor deletes its half-built object under the lock it holds (a Delete
// here would wait on the gates while holding the lock); 0.
int discard(SceneObject* object, int id) {
  obj_delete(object, id);
  return 0;
}

// The end of a constructor that succeeded: what the object holds of other objects is noted
// (their pictures, windows, proxies...), so that it lets go of them when they are freed; 1.
int made(SceneObject* object) {
  obj_note_borrows(object);
  return 1;
}

// A handed-in Sprite and the owners it had, so that a failed constructor gives it back to
// its caller untouched.
struct SpriteHold {
  Sprite* sprite = nullptr;
  SceneObject* owner = nullptr;
  SceneObject* image_owner = nullptr;
};

SpriteHold hold_sprite(Sprite* sprite) {
  SpriteHold hold;
  hold.sprite = sprite;
  if (sprite) {
    hold.owner = sprite->owner;
    hold.image_owner = sprite->image ? sprite->image->owner : nullptr;
  }
  return hold;
}

void give_back(SceneObject* object, const SpriteHold& hold) {
  if (!hold.sprite) return;
  if (object->sprite == hold.sprite) object->sprite = nullptr;
  hold.sprite->owner = hold.owner;
  if (hold.sprite->image) hold.sprite->image->owner = hold.image_owner;
}

// Places a Sprite on its object: ownership, position, the window's clipping, the camera's
// depth, and the projection.
void place_sprite(SceneObject* object, Sprite* sprite, int z) {
  sprite->owner = object;
  // An Image shared from another object keeps its owner.
  if (sprite->owns_image && sprite->image) sprite->image->owner = object;
  sprite->x = object->x;
  sprite->y = object->y;
  ClipWindow* window = window_of(object);
  sprite->clip = &window->clip32;
  if (!sprite->transform) return;
  sprite->transform->clip_shape = window->row_range;
  if (object->camera) {
    sprite->transform->depth = double(z);
    object->z_order = add_wrap(object->z_order, object->camera->z);
  }
  sprite_project(sprite->transform, object->camera, SPAN_ROWS, sprite->x, sprite->y);
}

void slots_idle_activate(SceneObject* object) { object->on_activate = obj_cb_idle; }

void slots_all_idle(SceneObject* object) {
  object->on_fade = object->on_zoom = object->on_move = obj_cb_idle;
  object->on_rotate = object->on_shake = object->on_transition = obj_cb_idle;
  object->on_movie = object->on_text = object->on_draw = obj_cb_idle;
  object->on_effect_step = obj_cb_idle;
  object->on_activate = obj_cb_idle;
}

// ---- Position parser ----

struct Reference {
  int ox, oy, width, height;  // the rectangle keywords place against
  int own_w, own_h;           // the object's own size
  int parent_x, parent_y;
};

Reference reference_of(const SceneObject* object) {
  Reference r{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0, 0, 0, 0};
  const SceneObject* parent = object->parent;
  if (parent) {
    r.parent_x = parent->x;
    r.parent_y = parent->y;
    if (parent->sprite && parent->sprite->image) {
      r.ox = parent->x;
      r.oy = parent->y;
      r.width = parent->sprite->image->width;
      r.height = parent->sprite->image->height;
    } else if (parent->relative && parent->window) {
      r.ox = parent->window->rect_x;
      r.oy = parent->window->rect_y;
      r.width = parent->window->rect_w;
      r.height = parent->window->rect_h;
    }
  }
  if (object->sprite && object->sprite->image) {
    r.own_w = object->sprite->image->width;
    r.own_h = object->sprite->image->height;
  } else if (object->window) {
    r.own_w = object->window->rect_w;
    r.own_h = object->window->rect_h;
  }
  return r;
}

bool keyword_is(const char* text, const char* keyword) {
  size_t n = std::strlen(keyword);
  if (std::strncmp(text, keyword, n) != 0) return false;
  char after = text[n];
  return after == 0 || after == '\t' || after == ' ';
}

// The first '%' or 'P' of an '@' or '#' text; every other character is skipped. 0 when
// there is neither.
char unit_of(const char* text) {
  for (const char* p = text; *p; p++)
    if (*p == '%' || *p == 'P') return *p;
  return 0;
}

// One coordinate. `axis` 0 is x, 1 is y.
bool parse_coordinate(const char* source, int axis, SceneObject* object, const Reference& r) {
  char text[kPositionBytes];
  std::memcpy(text, source, std::strlen(source) + 1);
  str_upper_sjis(text);
  int* value = axis == 0 ? &object->x : &object->y;
  const int span = axis == 0 ? FRAME_WIDTH : FRAME_HEIGHT;
  const int centre = span / 2;
  const int origin = axis == 0 ? r.ox : r.oy;
  const int extent = axis == 0 ? r.width : r.height;
  const int own = axis == 0 ? r.own_w : r.own_h;
  const int parent = axis == 0 ? r.parent_x : r.parent_y;
  const int half = own >> 1;

  if (str_is_integer(text)) {
    *value = add_wrap(*value, to_int(text));
    return true;
  }
  if (text[0] == '@') {
    if (str_is_integer(text + 1)) {
      *value = add_wrap(parent, to_int(text + 1));
      return true;
    }
    const int n = to_int(text + 1);
    switch (unit_of(text + 1)) {
      case '%':
        *value = add_wrap(*value, trunc_to_int(n / 100.0 * span));
        break;
      case 'P':
        *value = add_wrap(*value, n);
        break;
      default:
        break;  // no unit: the coordinate stays
    }
    return true;
  }
  if (text[0] == '#') {
    if (!object->sprite) return false;
    const int n = to_int(text + 1);
    switch (unit_of(text + 1)) {
      case '%':
        *value = add_wrap(sub_wrap(trunc_to_int(n / 100.0 * span), half), centre);
        break;
      case 'P':
        *value = add_wrap(sub_wrap(n, half), centre);
        break;
      default:
        break;
    }
    return true;
  }
  struct Keyword {
    const char* name;
    int result;
  };
  const Keyword keywords[2][8] = {
      {{"INLEFT", origin},
       {"INRIGHT", sub_wrap(add_wrap(origin, extent), own)},
       {"ONLEFT", sub_wrap(origin, half)},
       {"ONRIGHT", sub_wrap(add_wrap(origin, extent), half)},
       {"OUTLEFT", sub_wrap(origin, own)},
       {"OUTRIGHT", add_wrap(origin, extent)},
       {"INHERIT", sub_wrap(add_wrap(parent, extent >> 1), half)},
       {"CENTER", sub_wrap(centre, half)}},
      {{"INTOP", origin},
       {"INBOTTOM", sub_wrap(add_wrap(origin, extent), own)},
       {"ONTOP", sub_wrap(origin, half)},
       {"ONBOTTOM", sub_wrap(add_wrap(origin, extent), half)},
       {"OUTTOP", sub_wrap(origin, own)},
       {"OUTBOTTOM", add_wrap(origin, extent)},
       {"INHERIT", sub_wrap(add_wrap(parent, extent >> 1), half)},
       {"MIDDLE", sub_wrap(centre, half)}},
  };
  for (const Keyword& k : keywords[axis]) {
    if (keyword_is(text, k.name)) {
      *value = k.result;
      return true;
    }
  }
  return false;
}

// ---- Windows ----

struct Box {
  int x, y, w, h;
};

Box window_rectangle(const SceneObject* object, const ClipWindow* window) {
  const Transform& t = window->transform;
  const bool scaled = t.scale_x != 1000 || t.scale_y != t.scale_x;
  const bool rotated = t.rot_x != 0 || t.rot_y != 0 || t.rot_z != 0;
  if (!scaled && !rotated) return {object->x, object->y, window->width, window->height};
  const int count = t.corner_count == 3 ? 3 : 4;
  int left = t.proj_x[0], right = t.proj_x[0], top = t.proj_y[0], bottom = t.proj_y[0];
  for (int i = 1; i < count; i++) {
    if (t.proj_x[i] < left) left = t.proj_x[i];
    if (t.proj_x[i] > right) right = t.proj_x[i];
    if (t.proj_y[i] < top) top = t.proj_y[i];
    if (t.proj_y[i] > bottom) bottom = t.proj_y[i];
  }
  if (right - left == 1) right = left;
  if (t.scale_x == 1000 && t.scale_y == 1000 && t.rot_x == 0 && t.rot_z == 0 &&
      ((window->height >> 1) & 1))
    bottom++;
  return {left, top, right - left, bottom - top};
}

// ---- Cubes ----

// A face texture: a copy of the Image's pixels that the cube owns.
Image* cube_texture(const Image* face) {
  if (!face || !face->rows || face->width <= 0 || face->height <= 0) return nullptr;
  Image* texture = image_alloc();
  if (!texture) return nullptr;
  texture->pixels = image_alloc_pixels(face->width, face->height);
  texture->width = texture->nominal_width = face->width;
  texture->height = texture->nominal_height = face->height;
  texture->format = IMAGE_HAS_ALPHA;
  if (!texture->pixels || !image_build_rows(texture)) {
    image_release(&texture);
    return nullptr;
  }
  for (int y = 0; y < face->height; y++)
    std::memcpy(texture->rows[y], face->rows[y], size_t(face->width) * 4);
  return texture;
}

void matrix_identity(float* m) {
  for (int i = 0; i < 16; i++) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// ---- Process threads ----

// A process thread that was ended under the lock and is joined once its deleter holds no
// part of LOCK_SCENE. Each thread keeps its own list.
struct PendingJoin {
  Handle thread;
  SceneBlock* block;
  PendingJoin* next;
};
thread_local PendingJoin* t_pending_joins = nullptr;

constexpr uint32_t kJoinFirstMs = 100;

bool thread_is_caller(Handle thread) {
  const uint32_t self = thread_current_id();
  LockGuard guard(LOCK_THREADS);
  for (ThreadRecord* r = &g_threads; r; r = r->next)
    if (r->handle == thread) return r->thread_id == self;
  return false;
}

// Binds a thread the join gave up on to its block again, unless the block has a new one.
bool give_back(SceneBlock* block, Handle thread) {
  LockGuard guard(LOCK_SCENE);
  if (block->thread != HANDLE_NONE && block->thread != 0) return false;
  block->thread = thread;
  return true;
}

void end_block(SceneBlock* block, Handle thread) {
  block->state.store(BLOCK_ENDED);
  thread_resume(thread);
  if (block->event != HANDLE_NONE && block->event != 0) event_set(block->event);
}

}  // namespace

// ---- Position and windows ----

int obj_parse_position(const char* x, const char* y, SceneObject* object) {
  if (!object || !x || !y) return 0;
  if (std::strlen(x) >= size_t(kPositionBytes) || std::strlen(y) >= size_t(kPositionBytes))
    return 0;
  const Reference r = reference_of(object);
  if (!parse_coordinate(x, 0, object, r) || !parse_coordinate(y, 1, object, r)) return 0;
  const SceneObject* parent = object->parent;
  if (parent && parent->relative) {
    object->base_x = parent->x;
    object->base_y = parent->y;
  } else {
    object->base_x = object->base_y = 0;
  }
  return 1;
}

int obj_update_clip(SceneObject* object) {
  if (!object || !object->window) return 0;
  ClipWindow* w = object->window;
  sprite_project(&w->transform, object->camera, SPAN_ROWS, object->x, object->y);
  const Box box = window_rectangle(object, w);
  w->rect_x = box.x;
  w->rect_y = box.y;
  w->rect_w = box.w;
  w->rect_h = box.h;

  const ClipWindow* parent =
      object->parent && object->parent->window && object->parent->window != w
          ? object->parent->window
          : &g_root_window;
  const long long right = (long long)box.x + box.w;
  const long long bottom = (long long)box.y + box.h;
  const long long parent_right = (long long)parent->parent_x + parent->parent_w;
  const long long parent_bottom = (long long)parent->parent_y + parent->parent_h;
  w->parent_x = box.x > parent->parent_x ? box.x : parent->parent_x;
  w->parent_y = box.y > parent->parent_y ? box.y : parent->parent_y;
  long long pw = (right < parent_right ? right : parent_right) - w->parent_x;
  long long ph = (bottom < parent_bottom ? bottom : parent_bottom) - w->parent_y;
  w->parent_w = int(pw > 0 ? pw : 0);
  w->parent_h = int(ph > 0 ? ph : 0);

  // Cut to the screen: a part left of or above the screen is cut off the size as well.
  w->screen_x = w->parent_x > 0 ? w->parent_x : 0;
  w->screen_y = w->parent_y > 0 ? w->parent_y : 0;
  long long sr = (long long)w->parent_x + w->parent_w;
  long long sb = (long long)w->parent_y + w->parent_h;
  if (sr > FRAME_WIDTH) sr = FRAME_WIDTH;
  if (sb > FRAME_HEIGHT) sb = FRAME_HEIGHT;
  w->screen_w = sr - w->screen_x > 0 ? int(sr - w->screen_x) : 0;
  w->screen_h = sb - w->screen_y > 0 ? int(sb - w->screen_y) : 0;

  // A window far off the screen keeps its (wrapped) place; its width is 0 anyway.
  auto bytes = [](int pixels, uint32_t size) { return int(uint32_t(pixels) * size); };
  w->clip24 = ClipRect{bytes(w->screen_x, 3), w->screen_y, w->screen_w * 3, w->screen_h};
  w->clip32 = ClipRect{bytes(w->screen_x, 4), w->screen_y, w->screen_w * 4, w->screen_h};

  SceneObject* child = object->first_child;
  if (child && child->window && child->window->owner == child)
    obj_update_clip(child);
  if (child && child->on_proxy_render && child->proxy) {
    child->proxy->redraw = 1;
    child->on_proxy_render(child->proxy, object->proxy);
  }
  return 1;
}

int obj_choose_draw(SceneObject* object) {
  if (!object) return 0;
  object->on_draw = object->on_proxy_render ? obj_cb_idle : obj_draw_image;
  if (object->on_text == obj_cb_erased) object->on_text = obj_text_step;
  return 1;
}

int obj_erase(SceneObject* object) {
  if (!object) return 0;
  // Only the draw and text slots change: the step slots of a scroll bar, which re-choose
  // its draw slot, give it back on the next frame. The area it covered is drawn again without it; otherwise an erased object would stay
  // on screen until something else there changes.
  if (object->on_draw != obj_cb_erased) obj_mark_dirty(object);
  object->on_draw = obj_cb_erased;
  if (object->text) {
    if (object->on_text != obj_cb_idle && object->on_text != obj_cb_finished)
      object->on_text = obj_cb_erased;
  } else {
    object->on_text = obj_cb_idle;
  }
  return 1;
}

// ---- Resource records ----

int proxy_create(Sprite* sprite, SceneObject* object, MovieTexture* movie, int mode) {
  if (!object) return 0;
  const SceneHooks& h = g_scene_hooks;
  Sprite* source = sprite;
  if (!source) {
    if (!movie || !h.movie_sprite) return 0;
    source = h.movie_sprite(movie);
    if (!source) return 0;
  }
  DrawProxy* proxy = mem_new<DrawProxy>();
  if (!proxy) return 0;
  proxy->pixels = static_cast<uint8_t*>(mem_alloc(size_t(kProxyBytes)));
  proxy->rows = static_cast<uint8_t**>(mem_alloc(sizeof(uint8_t*) * FRAME_HEIGHT));
  if (!proxy->pixels || !proxy->rows) {
    // The Sprite is not the proxy's yet: it stays with the caller.
    proxy_release(&proxy);
    return 0;
  }
  for (int r = 0; r < FRAME_HEIGHT; r++) proxy->rows[r] = proxy->pixels + size_t(r) * FRAME_PITCH;

  // Pixels without alpha are cleared whole, so the composite sees no colour there.
  if (sprite && sprite->image && sprite->image->rows) {
    Image* image = sprite->image;
    for (int y = 0; y < image->height; y++) {
      uint32_t* row = image_row(image, y);
      for (int x = 0; x < image->width; x++)
        if ((row[x] >> 24) == 0) row[x] = 0;
    }
  }
  if (!sprite) {
    object->movie = movie;
    object->on_movie = movie_step;
  }
  proxy->owner = object;
  proxy->byte_size = kProxyBytes;
  proxy->redraw = 1;
  proxy->mode = mode;
  proxy->sprite = source;
  proxy->movie = movie;
  proxy->release = proxy_release;
  object->proxy = proxy;
  object->sprite = source;
  place_sprite(object, source, object->z_order);
  object->on_proxy_render = render_stencil_composite;
  obj_note_borrows(object);
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  return 1;
}

int proxy_release(DrawProxy** holder) {
  if (!holder || !*holder) return 0;
  DrawProxy* proxy = *holder;
  sprite_drop(&proxy->sprite);
  mem_free(proxy->rows);
  mem_free(proxy->pixels);
  std::memset(proxy, 0, sizeof(DrawProxy));
  mem_free(proxy);
  *holder = nullptr;
  return 1;
}

uint32_t g_process_join_patience_ms = 10000;

int process_release(int root_id, ProcessLink** holder) {
  (void)root_id;
  if (!holder || !*holder) return 0;
  ProcessLink* link = *holder;
  SceneBlock* block = link->block;
  // A starting process is ended too: the creator binds the thread only after the object is
  // made, so a thread on the block is always this object's, and one left running would
  // outlive the block it runs.
  if (block && block->thread != HANDLE_NONE && block->thread != 0) {
    const Handle thread = block->thread;
    // Under the lock the block is only ended; others must not see a half-freed scene, so
    // the waits for its thread run once the deleting thread holds no part of LOCK_SCENE.
    end_block(block, thread);
    block->thread = HANDLE_NONE;
    PendingJoin* join = thread_is_caller(thread) ? nullptr : mem_new<PendingJoin>();
    if (join) {
      join->thread = thread;
      join->block = block;
      join->next = t_pending_joins;
      t_pending_joins = join;
    } else {
      // Deleted from its own thread (or no room to wait for it): the thread ends alone.
      thread_forget(thread);
    }
  }
  std::memset(link, 0, sizeof(ProcessLink));
  mem_free(link);
  *holder = nullptr;
  return 1;
}

void process_join_pending() {
  if (!t_pending_joins) return;
  // A wait like the engine's: a save may take the game meanwhile (the joined thread may
  // itself wait to go on until that save is over).
  const EngineWaitHooks hooks = g_engine_wait_hooks;
  if (hooks.before) hooks.before();
  while (PendingJoin* join = t_pending_joins) {
    t_pending_joins = join->next;
    const Handle thread = join->thread;
    if (wait_one_real(thread, kJoinFirstMs) != WAIT_OBJECT_0 && !thread_has_ended(thread)) {
      // Still running: end it again (it may have been between its checks) and wait longer.
      // A thread that survives that too is left to end alone; threads are never killed.
      end_block(join->block, thread);
      const Handle quit = g_quit_event != 0 ? g_quit_event : HANDLE_NONE;
      const Handle handles[2] = {thread, quit};
      wait_any_real(handles, 2, g_process_join_patience_ms);
    }
    // One that outlives both waits stays its block's, and registered: a new start of the
    // process then finds it running and waits for it, rather than run a second thread on
    // the block while it still runs there.
    if (thread_has_ended(thread) || !give_back(join->block, thread)) thread_forget(thread);
    mem_free(join);
  }
  if (hooks.after) hooks.after();
}

int scrollbar_release(Scrollbar** holder) {
  if (!holder || !*holder) return 0;
  Scrollbar* bar = *holder;
  sprite_drop(&bar->thumb);
  mem_free(bar->track);
  std::memset(bar, 0, sizeof(Scrollbar));
  mem_free(bar);
  *holder = nullptr;
  return 1;
}

int cube_release(Cube** holder) {
  if (!holder || !*holder) return 0;
  Cube* cube = *holder;
  mem_free(cube->surface);
  for (Image*& face : cube->faces)
    if (face) image_release(&face);
  sprite_drop(&cube->sprite);
  std::memset(cube, 0, sizeof(Cube));
  mem_free(cube);
  *holder = nullptr;
  return 1;
}

// ---- Constructors ----

int obj_create_name(int id, const char* path, const char* name_space, const char* command) {
  if (!path || !*path) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  slots_idle_activate(o);
  o->appeared = 1;
  o->relative = 0;
  o->steps_off = 1;
  return made(o);
}

int obj_create_choice(int id, const char* path, const char* name_space, const char* command,
                      const int params[6]) {
  if (!path || !*path || !params) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  for (int i = 0; i < 6; i++) o->choice_params[i] = params[i];
  slots_idle_activate(o);
  o->is_choice = 1;
  o->appeared = 1;
  o->relative = 0;
  o->steps_off = 1;
  return made(o);
}

int obj_create_process(int id, const char* path, const char* name_space, const char* command,
                       int z, const char* x, const char* y, SceneBlock* block) {
  if (!path || !*path || !block) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  ProcessLink* link = mem_new<ProcessLink>();
  if (!link) return discard(o, id);
  link->owner = o;
  link->event = block->event;
  link->block = block;
  link->release = process_release;
  o->process = link;
  if (!obj_parse_position(x, y, o)) {
    link->block = nullptr;  // the block stays with the caller
    return discard(o, id);
  }
  o->z_order = z;
  slots_idle_activate(o);
  o->on_request = obj_request_process;
  o->appeared = 1;
  return made(o);
}

int obj_own_replaced_image(int id, const char* path, Sprite* sprite) {
  if (!sprite || !sprite->image || sprite->owns_image || !sprite->image->owner) return 1;
  const SceneObject* old = obj_find_path(root_first_object(id), path);
  for (const SceneObject* o = sprite->image->owner; old && o; o = o->parent) {
    if (o != old) continue;
    Image* copy = image_copy_exact(sprite->image);
    if (!copy) return 0;
    sprite->image = copy;
    sprite->owns_image = 1;
    return 1;
  }
  return 1;
}

int obj_create_image(int id, const char* path, const char* name_space, const char* command,
                     int z, const char* x, const char* y, Sprite* sprite) {
  if (!path || !*path || !sprite) return 0;
  SceneLockGuard lock;
  if (!obj_own_replaced_image(id, path, sprite)) return 0;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  const SpriteHold hold = hold_sprite(sprite);
  o->z_order = z;
  o->sprite = sprite;
  if (!obj_parse_position(x, y, o)) {
    give_back(o, hold);
    return discard(o, id);
  }
  // A framed image (kind 2 with alpha) carries an 8-pixel shadow border at its top left.
  if (sprite->image && sprite->image->format == 258) {
    o->x = sub_wrap(o->x, 8);
    o->y = sub_wrap(o->y, 8);
  }
  place_sprite(o, sprite, z);
  o->on_activate = obj_choose_draw;
  o->on_activate(o);
  o->on_request = obj_request_image;
  if (!scene_is_live()) obj_mark_dirty(o);
  return made(o);
}

int obj_create_loaded_image(int id, const char* path, const char* name_space,
                            const char* command, Image* image) {
  if (!path || !*path || !image) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  o->image = image;
  image->owner = o;
  slots_idle_activate(o);
  o->appeared = 1;
  return made(o);
}

int obj_create_text(int id, const char* path, const char* name_space, const char* command,
                    TextObject* text, int z, const char* x, const char* y, Sprite* sprite) {
  if (!path || !*path || !text || !sprite) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  const CreateHooks& h = g_create_hooks;
  // Without the text module nothing can own a text record.
  if (!h.text_set_owner) return discard(o, id);
  const SpriteHold hold = hold_sprite(sprite);
  o->z_order = z < 0 && o->parent ? o->parent->z_order : z;
  o->sprite = sprite;
  if (!obj_parse_position(x, y, o)) {
    give_back(o, hold);
    return discard(o, id);
  }
  o->text = text;
  h.text_set_owner(text, o);
  place_sprite(o, sprite, z);
  o->on_text = obj_text_step;
  o->on_activate = obj_choose_draw;
  o->on_activate(o);
  o->on_request = obj_request_text;
  if (z == -1) obj_erase(o);
  obj_mark_dirty(o);
  return made(o);
}

int obj_create_window(int id, const char* path, const char* name_space, const char* command,
                      const char* relative, int z, const char* x, const char* y,
                      const char* width, const char* height) {
  if (!path || !*path) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  int w = 0, h = 0;
  // A window of 0 x 0 is a container whose children are clipped away; a negative size is
  // refused.
  if (!int_text(width, &w) || !int_text(height, &h) || w < 0 || h < 0) return discard(o, id);
  ClipWindow* window = mem_new<ClipWindow>();
  if (!window) return discard(o, id);
  const ClipWindow* parent_window = window_of(o);
  window->owner = o;
  window->width = window->rect_w = w;
  window->height = window->rect_h = h;
  window->row_range = window->transform.span.edge;
  o->window = window;
  o->z_order = z;
  if (!obj_parse_position(x, y, o)) return discard(o, id);
  if (!str_is_true(relative)) {
    o->relative = 0;
    o->base_x = o->base_y = o->base_z = 0;
  }
  window->origin_x = window->rect_x = o->x;
  window->origin_y = window->rect_y = o->y;
  transform_init(w, h, &window->transform);
  window->transform.clip_shape = parent_window->row_range;
  if (o->camera) window->transform.depth = double(z);
  sprite_project(&window->transform, o->camera, SPAN_ROWS, o->x, o->y);
  obj_update_clip(o);
  slots_idle_activate(o);
  obj_mark_dirty(o);
  return made(o);
}

int obj_create_mask(int id, const char* path, const char* name_space, const char* command,
                    const char* relative, int z, const char* x, const char* y, Sprite* sprite,
                    MovieTexture* movie) {
  if (!path || !*path || (!sprite && !movie)) return 0;
  SceneLockGuard lock;
  if (!obj_own_replaced_image(id, path, sprite)) return 0;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  const CreateHooks& ch = g_create_hooks;
  const SceneHooks& sh = g_scene_hooks;
  Sprite* shown = sprite;
  if (!shown) {
    // A movie mask: only with the movie module present.
    if (!ch.movie_set_owner || !sh.movie_sprite || !(shown = sh.movie_sprite(movie)))
      return discard(o, id);
  }
  const SpriteHold hold = hold_sprite(shown);
  o->z_order = z;
  o->sprite = shown;
  if (!obj_parse_position(x, y, o)) {
    give_back(o, hold);
    return discard(o, id);
  }
  if (!str_is_true(relative)) {
    o->relative = 0;
    o->base_x = o->base_y = o->base_z = 0;
  }
  if (!proxy_create(sprite, o, sprite ? nullptr : movie, 0)) {
    give_back(o, hold);
    o->movie = nullptr;
    o->on_movie = obj_cb_idle;
    return discard(o, id);
  }
  // The movie hands its frame Sprite to the object with itself.
  if (!sprite) ch.movie_set_owner(movie, o);
  o->on_draw = obj_draw_proxy;
  obj_mark_dirty(o);
  if (!scene_is_live() && o->on_proxy_render)
    o->on_proxy_render(o->proxy, o->parent ? o->parent->proxy : nullptr);
  return made(o);
}

int obj_create_movie(int id, const char* path, const char* name_space, const char* command,
                     int z, const char* x, const char* y, MovieTexture* movie) {
  if (!movie) return 0;
  const CreateHooks& ch = g_create_hooks;
  const SceneHooks& sh = g_scene_hooks;
  // Unlike every other resource, the movie is the constructor's to release on failure,
  // its frame Sprite with it.
  auto fail = [&](SceneObject* o) {
    if (o) discard(o, id);
    if (sh.movie_close) sh.movie_close(&movie);
    return 0;
  };
  if (!path || !*path) return fail(nullptr);
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  Sprite* frame = sh.movie_sprite ? sh.movie_sprite(movie) : nullptr;
  if (!o || !ch.movie_set_owner || !frame) return fail(o);
  o->z_order = z;
  o->sprite = frame;
  if (!obj_parse_position(x, y, o)) {
    o->sprite = nullptr;
    return fail(o);
  }
  o->movie = movie;
  ch.movie_set_owner(movie, o);
  place_sprite(o, frame, z);
  o->on_movie = movie_step;
  o->on_activate = obj_choose_draw;
  o->on_activate(o);
  o->on_request = obj_request_media;
  obj_mark_dirty(o);
  return made(o);
}

int obj_create_effect(int id, const char* path, const char* name_space, const char* command,
                      int z, const char* x, const char* y, const char* width,
                      const char* height, const char* effect) {
  if (!path || !*path || !effect) return 0;
  if (std::strlen(path) >= size_t(REQUEST_PATTERN_BYTES)) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  o->z_order = z;
  o->on_activate = obj_choose_draw;
  o->on_request = obj_request_image;
  const int w = width ? to_int(width) : 0;
  const int h = height ? to_int(height) : 0;
  SceneRequest request{};
  request.owner_id = id;
  std::memcpy(request.pattern, path, std::strlen(path) + 1);
  request.name = effect;
  request.params[0] = w;
  request.params[1] = h;
  request.apply = req_draw_effect;
  if (!scene_walk(root_first_object(id), &request)) return discard(o, id);
  if (!obj_parse_position(x, y, o)) return discard(o, id);
  if (o->sprite) {
    place_sprite(o, o->sprite, z);
  }
  o->on_activate(o);
  if (o->sprite)
    dirty_rect_add(o->sprite->x, o->sprite->y, w, h);
  else
    dirty_rect_add(o->x, o->y, w, h);
  return made(o);
}

int obj_create_cube(int id, const char* path, const char* name_space, const char* command,
                    int z, Image* const faces[6]) {
  if (!path || !*path || !faces) return 0;
  for (int i = 0; i < 6; i++)
    if (!faces[i]) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  if (o->camera) return discard(o, id);
  const int size = faces[0]->width;
  for (int i = 0; i < 6; i++)
    if (faces[i]->width != size || faces[i]->height != size || size <= 0) return discard(o, id);
  Cube* cube = mem_new<Cube>();
  if (!cube) return discard(o, id);
  cube->release = cube_release;
  o->cube = cube;
  o->z_order = z;
  for (int i = 0; i < 6; i++) {
    cube->faces[i] = cube_texture(faces[i]);
    if (!cube->faces[i]) return discard(o, id);
  }
  // The back-buffer copy of the 3D device: no device or no memory ends the construction.
  const D3dDevice* device = g_d3d_device;
  if (!device || device->width <= 0 || device->height <= 0) return discard(o, id);
  cube->surface = mem_alloc(size_t(device->width) * size_t(device->height) * 4);
  if (!cube->surface) return discard(o, id);
  cube->sprite = sprite_from_new_image(FRAME_WIDTH, FRAME_HEIGHT, 0, 255);
  if (!cube->sprite) return discard(o, id);
  o->sprite = cube->sprite;
  cube->sprite->owner = o;
  if (cube->sprite->image) cube->sprite->image->owner = o;
  cube->sprite->clip = &window_of(o)->clip32;
  cube->sprite->transform->clip_shape = window_of(o)->row_range;
  sprite_project(cube->sprite->transform, nullptr, SPAN_ROWS, 0, 0);

  cube->fov = 60;
  cube->scale_x = cube->scale_y = cube->scale_z = 1000;
  matrix_identity(cube->world);
  matrix_identity(cube->rotation);
  matrix_identity(cube->inverse_world);
  matrix_identity(cube->projection);
  cube_update_matrices(cube);
  const float edge = 0.5f / float(size);
  const float uv[4][2] = {{edge, edge}, {edge, 1 - edge}, {1 - edge, edge}, {1 - edge, 1 - edge}};
  for (int f = 0; f < 6; f++) {
    for (int v = 0; v < 4; v++) {
      float* vertex = cube->vertices[f * 4 + v];
      vertex[0] = CUBE_FACES[f][v][0];
      vertex[1] = CUBE_FACES[f][v][1];
      vertex[2] = CUBE_FACES[f][v][2];
      vertex[3] = uv[v][0];
      vertex[4] = uv[v][1];
    }
  }
  o->on_activate = obj_cb_idle;
  o->on_draw = obj_draw_cube;
  o->on_request = obj_request_image;
  obj_mark_dirty(o);
  return made(o);
}

int obj_create_sound(int id, const char* path, const char* name_space, const char* command,
                     SoundChannel* sound) {
  if (!path || !*path || !sound) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  if (!g_create_hooks.sound_set_owner) return discard(o, id);
  o->sound = sound;
  g_create_hooks.sound_set_owner(sound, o);
  slots_all_idle(o);
  o->on_request = obj_request_media;
  o->appeared = 1;
  return made(o);
}

int obj_create_font(int id, const char* path, const char* name_space, const char* command,
                    int* glyphs) {
  if (!path || !*path || !glyphs) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  o->glyphs = glyphs;
  slots_all_idle(o);
  o->appeared = 1;
  o->z_order = o->parent ? o->parent->z_order : 0;
  return made(o);
}

int obj_create_backlog(int id, const char* path, const char* name_space, const char* command,
                       int z) {
  if (!path || !*path) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  o->z_order = z;
  slots_idle_activate(o);
  o->on_text = obj_backlog_step;
  o->on_draw = obj_draw_backlog;
  o->appeared = 1;
  if (!g_create_hooks.backlog_read_layout || !g_create_hooks.backlog_read_layout()) {
    o->on_draw = obj_cb_idle;  // nothing to reset in a backlog that never showed
    return discard(o, id);
  }
  return made(o);
}

int obj_create_scrollbar(int id, const char* path, const char* name_space,
                         const char* command, int z, int x1, int y1, int x2, int y2, int value,
                         const char* style, Sprite* thumb) {
  if (!path || !*path || !thumb) return 0;
  SceneLockGuard lock;
  if (!obj_own_replaced_image(id, path, thumb)) return 0;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  Scrollbar* bar = mem_new<Scrollbar>();
  if (!bar) return discard(o, id);
  bar->release = scrollbar_release;
  o->scrollbar = bar;
  scrollbar_bind_slots(bar);
  bar->track = static_cast<Point3*>(mem_alloc(sizeof(Point3) * SCROLL_TRACK_POINTS));
  if (!bar->track) return discard(o, id);
  bar->orientation = style && std::strlen(style) > 6 && std::strncmp(style, "HORIZON", 7) == 0
                         ? SCROLL_HORIZONTAL
                         : SCROLL_VERTICAL;
  bar->drag_x = bar->drag_y = -32768;
  bar->step = 1;
  bar->min_x = x1 < x2 ? x1 : x2;
  bar->max_x = x1 < x2 ? x2 : x1;
  bar->min_y = y1 < y2 ? y1 : y2;
  bar->max_y = y1 < y2 ? y2 : y1;
  for (int i = 0; i < SCROLL_TRACK_POINTS; i++) bar->track[i] = Point3{-32768, -32768, 0};
  int points = line3d_walk(bar->track, SCROLL_TRACK_POINTS, x1, y1, 0, x2, y2, 0);
  if (points <= 0) {
    // Coincident ends: a track of the one point.
    bar->track[0] = Point3{x1, y1, 0};
    points = 1;
  }
  bar->last_index = points - 1;
  const int v = value < 0 ? 0 : value > 1000 ? 1000 : value;
  bar->current_index = int(v / 1000.0 * bar->last_index);
  o->z_order = z;
  o->x = bar->track[bar->current_index].x;
  o->y = bar->track[bar->current_index].y;
  bar->thumb = thumb;
  o->sprite = thumb;
  place_sprite(o, thumb, z);
  // Every step slot re-chooses the draw slot each frame, so an Erase lasts until the next
  // frame's step.
  o->on_activate = o->on_text = o->on_effect_step = obj_choose_draw;
  o->on_fade = o->on_zoom = o->on_move = obj_choose_draw;
  o->on_rotate = o->on_shake = o->on_transition = obj_choose_draw;
  o->on_activate(o);
  o->on_request = obj_request_scrollbar;
  obj_mark_dirty(o);
  return made(o);
}

int obj_create_camera(int id, const char* path, const char* name_space, const char* command,
                      const char* x, const char* y, const char* z) {
  if (!path || !*path) return 0;
  SceneLockGuard lock;
  SceneObject* o = begin_object(id, path, name_space, command);
  if (!o) return 0;
  int depth = 0;
  if (!int_text(z, &depth)) return discard(o, id);
  Camera* camera = mem_new<Camera>();
  if (!camera) return discard(o, id);
  camera->owner = o;
  o->camera = camera;
  if (!obj_parse_position(x, y, o)) return discard(o, id);
  o->z = depth;
  camera->x0 = camera->x = o->x;
  camera->y0 = camera->y = o->y;
  camera->z0 = camera->z = depth;
  slots_idle_activate(o);
  o->z_order = -1;
  o->relative = 0;
  o->appeared = 1;
  return made(o);
}

int req_draw_effect(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return 0;
  void* record = effect_create(request->name, object, request);
  if (!record) return 0;
  object->effect = record;
  if (object->on_effect_step) object->on_effect_step(object);
  return 1;
}
