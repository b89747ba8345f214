#include "scene/set.h"

#include <cstring>

#include "core/cursor.h"
#include "core/input.h"
#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/tween.h"

namespace {

// The format word of an image written by SetComposite.
constexpr uint32_t COMPOSITE_FORMAT = 276;

bool pattern_ok(const char* pattern) {
  return pattern && *pattern && std::strlen(pattern) < size_t(REQUEST_PATTERN_BYTES);
}

// Fills the request's pattern and owner and walks the owner's tree under the scene lock.
int execute(SceneRequest& r, int owner_id, const char* pattern) {
  if (!pattern_ok(pattern)) return 0;
  std::strcpy(r.pattern, pattern);
  r.owner_id = owner_id;
  scene_lock();
  scene_walk(root_first_object(owner_id), &r);
  scene_unlock();
  return 1;
}

// The object a target path names below the owner's first object ('@': an alias). The caller
// holds the scene lock.
SceneObject* find_target(int owner_id, const char* path) {
  if (!path || !*path) return nullptr;
  if (path[0] == '@') return obj_find_alias(path + 1);
  return obj_find_path(root_first_object(owner_id), path);
}

ClipWindow* window_of(const SceneObject* object) {
  return object->window ? object->window : &g_root_window;
}

void project(SceneObject* o) {
  Sprite* s = o->sprite;
  if (s && s->transform) sprite_project(s->transform, o->camera, SPAN_ROWS, s->x, s->y);
}

bool shared_image(const SceneObject* owner, const Image* image) {
  return (image->format & IMAGE_NOT_OWNED) || image->owner != owner;
}

// The object's Sprite shows an image of its own from now on: a shared or preloaded image is
// copied first. False when the copy cannot be made.
bool own_sprite_image(SceneObject* o) {
  Sprite* s = o->sprite;
  Image* image = s->image;
  if (!shared_image(o, image)) return true;
  if (image->owner == o) {
    // The object's own image over a preloaded texture: its pixels become its own.
    effect_release_pieces(o);
    return image_unshare(image) != 0;
  }
  Image* copy = image_copy_exact(image);
  if (!copy) return false;
  copy->owner = o;
  // Another object's picture may change or go before a load runs the command again: the
  // snapshot keeps the copy's pixels.
  if (image->owner) copy->format |= IMAGE_KIND_RUNTIME;
  effect_release_pieces(o);
  // An image nobody owns and the Sprite held alone goes with the swap.
  if (s->owns_image && !image->owner) image_release(&image);
  s->image = copy;
  s->owns_image = 1;
  return true;
}

// Every other object that shows `image`, which `from` gives up, keeps it as a picture of its
// own made at run time (the snapshot keeps its pixels, as the command that made the object
// now shows `from`'s new picture): the first takes the image itself, each other one an exact
// copy, so that the deletion of one leaves the others theirs. False when none shows it.
struct HandOver {
  Image* image;
  SceneObject* from;
  bool taken;
};

void hand_over_to(SceneObject* other, void* data) {
  HandOver& h = *static_cast<HandOver*>(data);
  Image* image = h.image;
  if (other == h.from) return;
  Sprite* s = other->sprite;
  const bool shows = s && s->image == image;
  if (!shows && other->image != image) return;
  Image* own = h.taken ? image_copy_exact(image) : image;
  // Without memory for a copy the object shares the first one's, as before.
  if (!own) return;
  h.taken = true;
  own->owner = other;
  own->format |= IMAGE_KIND_RUNTIME;
  if (shows) {
    if (own != image) effect_release_pieces(other);
    s->image = own;
    s->owns_image = 1;
  }
  if (other->image == image) other->image = own;
  // A copy that another object shows later is that object's borrow of this one.
  obj_note_borrows(other);
}

bool hand_over(Image* image, SceneObject* from) {
  // The image is `from`'s: only the objects that borrow from it can show it.
  HandOver h{image, from, false};
  obj_each_borrower(from, hand_over_to, &h);
  return h.taken;
}

// Gives up an image the object owns: another object showing it keeps it alive.
void drop_own_image(SceneObject* o, Image** holder) {
  Image* image = *holder;
  *holder = nullptr;
  if (!image || image->owner != o || hand_over(image, o)) return;
  if (image->release)
    image->release(&image);
  else
    image_release(&image);
}

int filter(SceneObject* o, SceneRequest* r, int (*apply)(Image*, int)) {
  if (!o->sprite || !o->sprite->image) return 0;
  if (!own_sprite_image(o)) return 0;
  if (!apply(o->sprite->image, r->params[REQ_PARAM_CODE16])) return 0;
  obj_mark_dirty(o);
  return 1;
}

int shade_filter(Image* image, int code) { return image_blur(image, code); }
int tone_filter(Image* image, int code) { return image_tone(image, code); }

// The roots of the current scene: those whose first top-level object is in the current
// render list.
bool in_current_list(const SceneObject* object) {
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next)
    if (node->object == object) return true;
  return false;
}

bool scene_usable() { return g_scene_running.load() && scene_is_live(); }

bool navigation_code(int code) {
  switch (code) {
    case INPUT_WHEEL_UP:
    case INPUT_WHEEL_DOWN:
    case INPUT_KEY_UP:
    case INPUT_KEY_DOWN:
    case INPUT_KEY_LEFT:
    case INPUT_KEY_RIGHT:
    case INPUT_TAB:
    case INPUT_PAGE_UP:
    case INPUT_PAGE_DOWN:
    case INPUT_HOME:
    case INPUT_END:
      return true;
    default:
      return false;
  }
}

// The centre of an object's Sprite: its position plus half its Image's size.
bool sprite_centre(const SceneObject* o, int* x, int* y) {
  if (!o || !o->sprite || !o->sprite->image) return false;
  *x = o->sprite->x + o->sprite->image->width / 2;
  *y = o->sprite->y + o->sprite->image->height / 2;
  return true;
}

bool move_cursor_to(const SceneObject* o) {
  int x = 0, y = 0;
  if (!sprite_centre(o, &x, &y)) return false;
  cursor_set_game_pos(g_window.main, x, y);
  return true;
}

// Runs a scroll-bar operation with the active flag forced on.
void run_forced(SceneObject* o, ObjSlot op) {
  Scrollbar* bar = o->scrollbar;
  const int was = bar->active;
  bar->active = 1;
  if (op) op(o);
  // The operation may have replaced the scroll bar (its object re-created); look again.
  if (o->scrollbar == bar) bar->active = was;
}

struct NavMove {
  int orientation;       // the scroll bar that takes the code first; 0 none
  bool increment;
  SceneObject* SceneObject::*neighbour;
  bool centre_first;     // hovered but not inside: the cursor goes to the object first
};

bool nav_move(SceneObject* o, const NavMove& m) {
  SceneObject* next = o->*m.neighbour;
  if (next && !next->sprite) next = nullptr;
  const bool inside = obj_cursor_inside(o) != 0;
  Scrollbar* bar = o->scrollbar;
  if (m.orientation && bar && bar->orientation == m.orientation &&
      (bar->active || (!next && inside))) {
    const bool was_active = bar->active != 0;
    run_forced(o, m.increment ? bar->increment : bar->decrement);
    if (!was_active) move_cursor_to(o);
    return true;
  }
  const bool hovered = g_hover_object && o->parent && o->parent->parent == g_hover_object;
  if (!hovered && !inside) return false;
  bool moved = false;
  if (m.centre_first && hovered && !inside) moved = move_cursor_to(o);
  if (next && move_cursor_to(next)) moved = true;
  return moved;
}

bool nav_page(SceneObject* o, int code) {
  Scrollbar* bar = o->scrollbar;
  if (!bar || !bar->active) return false;
  ObjSlot op = code == INPUT_PAGE_UP     ? bar->page_prev
               : code == INPUT_PAGE_DOWN ? bar->page_next
               : code == INPUT_HOME      ? bar->to_end
                                         : bar->to_start;
  if (op) op(o);
  if (o->scrollbar && o->scrollbar->thumb) {
    o->x = o->scrollbar->thumb->x;
    o->y = o->scrollbar->thumb->y;
  }
  return true;
}

// The letters of a direction word compared without regard to case, whatever follows them.
bool direction_is(const char* text, const char* word) {
  for (; *word; text++, word++) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != *word) return false;
  }
  return true;
}

}  // namespace

// ---- Apply callbacks ----

int req_set_vertex(SceneObject* o, SceneRequest* r) {
  const bool own_window = o->window && o->window->owner == o;
  if (!o->sprite && !own_window) return 0;
  const char* h = r->texts[REQ_TEXT_ANCHOR_H];
  const char* v = r->texts[REQ_TEXT_ANCHOR_V];
  obj_mark_dirty(o);
  if (own_window) {
    ClipWindow* w = o->window;
    if (!transform_set_anchor(h, v, &w->transform, w->width, w->height)) return 0;
    obj_update_clip(o);
  }
  Sprite* s = o->sprite;
  if (s && s->transform && s->image) {
    if (!transform_set_anchor(h, v, s->transform, s->image->width, s->image->height)) return 0;
    project(o);
    Trail& t = o->trail;
    if (t.enabled) trail_start(&t, s, t.count, t.opacity, t.interval, t.order);
  }
  obj_mark_dirty(o);
  return 1;
}

int req_set_shade(SceneObject* o, SceneRequest* r) { return filter(o, r, shade_filter); }

int req_set_tone(SceneObject* o, SceneRequest* r) { return filter(o, r, tone_filter); }

int req_set_composite(SceneObject* o, SceneRequest* r) {
  const Image* src = r->image;
  if (!src || !src->rows) return 0;
  Image** holder = o->sprite ? &o->sprite->image : &o->image;
  Image* dst = *holder;
  if (!dst || !dst->rows) return 0;
  const int x = r->params[REQ_PARAM_X], y = r->params[REQ_PARAM_Y];
  if (x < 0 || y < 0 || x > dst->width || y > dst->height) return 0;
  // An image put onto itself is read from a copy, so that rows already written are not read.
  Image* own = src == dst ? image_copy_exact(src) : nullptr;
  if (own) src = own;
  // The preload cache's texture stays as loaded: the image gets pixels of its own.
  if (src == dst || !image_unshare(dst)) {
    image_release(&own);
    return 0;
  }
  const int w = src->width < dst->width - x ? src->width : dst->width - x;
  const int h = src->height < dst->height - y ? src->height : dst->height - y;
  for (int i = 0; i < h && w > 0; i++)
    std::memcpy(image_row(dst, y + i) + x, image_row(src, i), size_t(w) * 4);
  image_release(&own);
  dst->format = COMPOSITE_FORMAT;
  obj_mark_dirty(o);
  return 1;
}

int req_set_scrollbar(SceneObject* o, SceneRequest* r) {
  SceneObject* target = r->object;
  if (!o->scrollbar || !target) return 0;
  if (target->on_draw == obj_draw_backlog) {
    if (!g_scene_hooks.backlog_bind_scrollbar || !g_scene_hooks.backlog_bind_scrollbar(o))
      return 0;
  } else if (o != target) {
    return 0;
  }
  o->scrollbar->active = 1;
  return 1;
}

int req_set_scroll_speed(SceneObject* o, SceneRequest* r) {
  if (!o->scrollbar) return 0;
  o->scrollbar->step = r->params[REQ_PARAM_CODE];
  return 1;
}

int req_set_blur(SceneObject* o, SceneRequest* r) {
  if (!o->sprite) return 0;
  int done = 1;
  if (r->result == 1) {
    done = trail_start(&o->trail, o->sprite, r->params[REQ_PARAM_LOOP_END],
                       r->params[REQ_PARAM_OPACITY], r->time, r->params[REQ_PARAM_CODE]);
  } else {
    o->trail.enabled = 0;
  }
  obj_mark_dirty(o);
  return done;
}

int req_set_image(SceneObject* o, SceneRequest* r) {
  Image* image = r->image;
  // A mask's or stencil's Sprite is its proxy's; a picture inside one has its own.
  if (!image || !image->rows || obj_owns_proxy(o)) return 0;
  if (!o->sprite && !o->image) return 0;
  // A cube's, a movie's and a text's Sprite belong to their records (the text draws its
  // characters into its Sprite's image).
  if (o->cube || o->movie || o->text) return 0;
  if (image->owner || (image->format & IMAGE_NOT_OWNED)) {
    image = image_copy_exact(image);
    if (!image) return 0;
  }
  // The new image is made at run time: the snapshot saves its pixels, as it cannot be
  // loaded again by name.
  image->format |= IMAGE_KIND_RUNTIME;
  if (!o->sprite) {
    drop_own_image(o, &o->image);
    o->image = image;
    image->owner = o;
    obj_mark_dirty(o);
    return 1;
  }
  Sprite* old = o->sprite;
  Sprite* s = sprite_share_image(image);
  if (!s) {
    if (image != r->image) image_release(&image);
    return 0;
  }
  effect_release_pieces(o);
  obj_mark_dirty(o);
  // Only the place, the angles and the scale go over; the new Sprite starts opaque, in
  // the normal blend and drawing to the frame. The depth is the place under a camera.
  const Transform* t = old->transform;
  Transform* n = s->transform;
  if (t && n) {
    n->rot_x = t->rot_x, n->rot_y = t->rot_y, n->rot_z = t->rot_z;
    n->angle_x = t->angle_x, n->angle_y = t->angle_y, n->angle_z = t->angle_z;
    n->scale_x = t->scale_x, n->scale_y = t->scale_y, n->scale_z = t->scale_z;
    n->depth = t->depth;
  }
  s->x = old->x;
  s->y = old->y;
  s->owner = o;
  s->owns_image = 1;
  image->owner = o;
  // The old Sprite goes with its image unless another object shows that image.
  if (old->image && old->image->owner == o && hand_over(old->image, o)) old->owns_image = 0;
  Scrollbar* bar = o->scrollbar;
  if (bar && bar->thumb == old) bar->thumb = s;
  o->sprite = s;
  sprite_drop(&old);
  ClipWindow* w = window_of(o);
  s->clip = &w->clip32;
  if (n) n->clip_shape = w->row_range;
  project(o);
  obj_mark_dirty(o);
  return 1;
}

int req_set_surface(SceneObject* o, SceneRequest* r) {
  if (!o->sprite) return 0;
  SceneObject* target = r->object;
  Image* surface = nullptr;
  if (target) {
    if (!target->sprite || !target->sprite->image) return 0;
    surface = target->sprite->image;
    // The span routines write targets with the frame's pitch; never into a preloaded
    // texture.
    if (surface->width != FRAME_WIDTH || !surface->rows || !image_unshare(surface)) return 0;
  }
  obj_mark_dirty(o);
  o->sprite->render_target = surface;
  obj_note_borrows(o);
  obj_mark_dirty(o);
  return 1;
}

int req_set_fov(SceneObject* o, SceneRequest* r) {
  if (!o->cube) return 0;
  o->cube->fov = r->params[REQ_PARAM_CODE];
  cube_update_matrices(o->cube);
  o->cube->redraw = 1;
  obj_mark_dirty(o);
  return 1;
}

int req_clear_focus(SceneObject* o, SceneRequest*) {
  o->focused = 0;
  return 1;
}

int req_text_acknowledge(SceneObject* o, SceneRequest* r) {
  if (g_system.text_waitkey.load() == 0) return 0;
  if (!o->text || o->on_text != obj_text_step || !g_scene_hooks.text_finish_now) return 0;
  if (!g_scene_hooks.text_finish_now(o->text)) return 0;
  r->result = 1;
  return 1;
}

int req_focus_navigate(SceneObject* o, SceneRequest* r) {
  if (!o->focused) return 0;
  const int code = r->params[REQ_PARAM_CODE];
  bool used = false;
  switch (code) {
    case INPUT_WHEEL_UP:
    case INPUT_KEY_UP:
      used = nav_move(o, {SCROLL_VERTICAL, false, &SceneObject::up, false});
      break;
    case INPUT_WHEEL_DOWN:
    case INPUT_KEY_DOWN:
      used = nav_move(o, {SCROLL_VERTICAL, true, &SceneObject::down, true});
      break;
    case INPUT_KEY_LEFT:
      used = nav_move(o, {SCROLL_HORIZONTAL, false, &SceneObject::left, false});
      break;
    case INPUT_KEY_RIGHT:
      used = nav_move(o, {SCROLL_HORIZONTAL, true, &SceneObject::right, false});
      break;
    case INPUT_TAB:
      used = nav_move(o, {0, true, &SceneObject::right, false});
      break;
    case INPUT_PAGE_UP:
    case INPUT_PAGE_DOWN:
    case INPUT_HOME:
    case INPUT_END:
      used = nav_page(o, code);
      break;
    default:
      break;
  }
  if (!used) return 0;
  // One key press moves the focus once.
  r->apply = req_noop;
  r->result = 1;
  return 1;
}

int obj_cursor_inside(SceneObject* o) {
  if (!o || !o->sprite || !o->sprite->image) return 0;
  int x = 0, y = 0;
  if (!cursor_game_pos(g_window.main, &x, &y)) return 0;
  const Sprite* s = o->sprite;
  return x >= s->x && x <= s->x + s->image->width && y >= s->y &&
                 y <= s->y + s->image->height
             ? 1
             : 0;
}

// ---- Executors ----

int scene_request(int owner_id, const char* pattern, const char* keyword) {
  SceneRequest r{};
  r.keyword = keyword;
  r.apply = req_call_request;
  return execute(r, owner_id, pattern);
}

int scene_draw_effect(int owner_id, const char* pattern, int position, int time,
                      const char* name, int value1, int value2, const char* easing) {
  SceneRequest r{};
  r.params[REQ_PARAM_CODE] = position;
  r.time = time;
  r.name = name;
  r.params[0] = value1;
  r.params[1] = value2;
  r.easing = easing;
  r.apply = req_draw_effect;
  return execute(r, owner_id, pattern);
}

int scene_set_alias(int owner_id, const char* pattern, const char* alias) {
  if (!pattern_ok(pattern) || !alias) return 0;
  const size_t n = std::strlen(alias);
  if (n >= size_t(REQUEST_ALIAS_BYTES)) return 0;
  scene_lock();
  if (n) {
    // Whatever holds the alias gives it up.
    SceneRequest removal{};
    removal.owner_id = owner_id;
    removal.pattern[0] = '@';
    std::memcpy(removal.pattern + 1, alias, n + 1);
    removal.apply = req_set_alias;
    scene_walk(root_first_object(owner_id), &removal);
  }
  SceneRequest r{};
  r.owner_id = owner_id;
  std::strcpy(r.pattern, pattern);
  std::memcpy(r.alias, alias, n + 1);
  r.apply = req_set_alias;
  scene_walk(root_first_object(owner_id), &r);
  scene_unlock();
  return 1;
}

int scene_set_vertex(int owner_id, const char* pattern, const char* horizontal,
                     const char* vertical) {
  SceneRequest r{};
  r.texts[REQ_TEXT_ANCHOR_H] = horizontal;
  r.texts[REQ_TEXT_ANCHOR_V] = vertical;
  r.apply = req_set_vertex;
  return execute(r, owner_id, pattern);
}

int scene_filter_code(const char* name) {
  if (!name || !*name) return 0;
  int sum = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
    sum += *p < 90 ? *p : *p - 32;
  return sum;
}

int scene_set_shade(int owner_id, const char* pattern, const char* shade) {
  const int code = scene_filter_code(shade);
  if (!code) return 0;
  SceneRequest r{};
  r.params[REQ_PARAM_CODE16] = code;
  r.apply = req_set_shade;
  return execute(r, owner_id, pattern);
}

int scene_set_tone(int owner_id, const char* pattern, const char* tone) {
  const int code = scene_filter_code(tone);
  if (!code) return 0;
  SceneRequest r{};
  r.params[REQ_PARAM_CODE16] = code;
  r.apply = req_set_tone;
  return execute(r, owner_id, pattern);
}

int scene_set_image(int owner_id, const char* pattern, Image* image) {
  if (!image) return 0;
  // An object's image may belong to one of the objects the request replaces it on (an
  // object's own picture, a parent's given to its subtree), which frees it on the way: the
  // walk hands out a copy that outlives the walk instead.
  Image* copy = nullptr;
  if (image->owner) {
    copy = image_copy_exact(image);
    if (!copy) return 0;
    image = copy;
  }
  SceneRequest r{};
  r.image = image;
  r.apply = req_set_image;
  const int done = execute(r, owner_id, pattern);
  if (copy && !copy->owner) image_release(&copy);
  return done;
}

int scene_set_surface(int owner_id, const char* pattern, const char* target) {
  if (!pattern_ok(pattern)) return 0;
  SceneRequest r{};
  r.owner_id = owner_id;
  std::strcpy(r.pattern, pattern);
  r.apply = req_set_surface;
  scene_lock();
  r.object = find_target(owner_id, target);
  scene_walk(root_first_object(owner_id), &r);
  scene_unlock();
  return 1;
}

int scene_set_composite(int owner_id, const char* pattern, int x, int y, const Image* image) {
  if (!image) return 0;
  SceneRequest r{};
  r.params[REQ_PARAM_X] = x;
  r.params[REQ_PARAM_Y] = y;
  r.image = const_cast<Image*>(image);
  r.apply = req_set_composite;
  return execute(r, owner_id, pattern);
}

int scene_set_blur(int owner_id, const char* pattern, int on, int count, int opacity,
                   int interval, int order) {
  SceneRequest r{};
  r.result = on;
  r.params[REQ_PARAM_LOOP_END] = count;
  r.params[REQ_PARAM_OPACITY] = opacity;
  r.time = interval;
  r.params[REQ_PARAM_CODE] = order;
  r.apply = req_set_blur;
  return execute(r, owner_id, pattern);
}

int scene_set_fov(int owner_id, const char* pattern, int fov) {
  SceneRequest r{};
  r.params[REQ_PARAM_CODE] = fov;
  r.apply = req_set_fov;
  return execute(r, owner_id, pattern);
}

int scene_set_scrollbar(int owner_id, const char* pattern, const char* target) {
  if (!pattern_ok(pattern)) return 0;
  SceneRequest r{};
  r.owner_id = owner_id;
  std::strcpy(r.pattern, pattern);
  r.apply = req_set_scrollbar;
  scene_lock();
  r.object = find_target(owner_id, target);
  if (r.object) scene_walk(root_first_object(owner_id), &r);
  scene_unlock();
  return 1;
}

int scene_set_scroll_speed(int owner_id, const char* pattern, int step) {
  SceneRequest r{};
  r.params[REQ_PARAM_CODE] = step;
  r.apply = req_set_scroll_speed;
  return execute(r, owner_id, pattern);
}

int scene_set_next_focus(const char* direction, int owner_id, const char* path_a,
                         const char* path_b) {
  if (!direction || !*direction || !path_a || !*path_a || !path_b || !*path_b) return 0;
  SceneObject* SceneObject::*link = nullptr;
  if (direction_is(direction, "UP"))
    link = &SceneObject::up;
  else if (direction_is(direction, "DOWN"))
    link = &SceneObject::down;
  else if (direction_is(direction, "LEFT"))
    link = &SceneObject::left;
  else if (direction_is(direction, "RIGHT"))
    link = &SceneObject::right;
  if (!link) return 0;
  int done = 0;
  scene_lock();
  SceneObject* first = root_first_object(owner_id);
  SceneObject* a = obj_find_path(first, path_a);
  SceneObject* b = obj_find_path(first, path_b);
  if (a && b) {
    a->*link = b;
    obj_note_borrows(a);
    done = 1;
  }
  scene_unlock();
  return done;
}

// ---- Broadcasts ----

void scene_walk_current(SceneRequest* request) {
  std::strcpy(request->pattern, "*");
  request->all = 1;
  for (SceneRoot* root = &g_scene_roots; root; root = root->next) {
    if (root->context_id == -1) continue;
    SceneObject* first = root->root.first_child;
    if (!first || !in_current_list(first)) continue;
    scene_walk(first, request);
    if (request->apply == req_noop) break;
  }
}

void scene_focus_reset() {
  SceneRequest r{};
  r.apply = req_clear_focus;
  scene_lock();
  scene_walk_current(&r);
  scene_unlock();
}

int scene_text_acknowledge() {
  // Nothing to finish while text does not wait for keys: the scene lock is not taken.
  if (!scene_usable() || g_system.text_waitkey.load() == 0) return 0;
  SceneRequest r{};
  r.apply = req_text_acknowledge;
  scene_lock();
  scene_walk_current(&r);
  scene_unlock();
  return r.result;
}

int scene_focus_navigate(int code) {
  // Only the navigation codes reach the objects: every other input passes without the
  // scene lock.
  if (!navigation_code(code) || !scene_usable()) return 0;
  SceneRequest r{};
  r.params[REQ_PARAM_CODE] = code;
  r.apply = req_focus_navigate;
  scene_lock();
  scene_walk_current(&r);
  scene_unlock();
  return r.result;
}

void set_install() {
  g_wndproc_hooks.text_acknowledge = scene_text_acknowledge;
  g_wndproc_hooks.focus_navigate = scene_focus_navigate;
}

namespace {
// The window procedures and input events reach the scene from the start of the process.
[[maybe_unused]] const bool g_set_installed = (set_install(), true);
}  // namespace
