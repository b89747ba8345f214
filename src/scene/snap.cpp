// The snapshot record of one scene object, written and read field by field through the
// bounded byte writer and reader. The reader runs in two modes: checking (every field parsed
// and bounded, nothing changes) and rebuilding (the object's command is run again and the
// saved state put back into the object it made).
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "core/container.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "scene/create.h"
#include "scene/effect.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/set.h"
#include "scene/snap.h"
#include "scene/tween.h"

SnapHooks g_snap_hooks;
std::atomic<uint32_t> g_snap_record_limit{SNAP_RECORD_LIMIT};

uint32_t snap_block_limit() {
  return g_snap_record_limit.load() * SNAP_RECORD_BYTES + SNAP_HEADER_BYTES;
}

namespace {

struct CallbackEntry {
  int id;
  SnapCallback function;
};

const CallbackEntry kCallbacks[] = {
    {CB_IDLE, obj_cb_idle},
    {CB_ERASED, obj_cb_erased},
    {CB_HIDDEN, obj_cb_hidden},
    {CB_FINISHED, obj_cb_finished},
    {CB_DRAW_IMAGE, obj_draw_image},
    {CB_TEXT_STEP, obj_text_step},
    {CB_DRAW_PROXY, obj_draw_proxy},
    {CB_DRAW_CUBE, obj_draw_cube},
    {TWEEN_MOVE, tween_step_move},
    {TWEEN_FADE, tween_step_fade},
    {TWEEN_ZOOM, tween_step_zoom},
    {TWEEN_ROTATE, tween_step_rotate},
    {TWEEN_SHAKE, tween_step_shake},
    {TWEEN_TRANSITION, tween_step_transition},
    {CB_CHOOSE_DRAW, obj_choose_draw},
    {CB_MOVIE_FRAME, movie_step},
};

}  // namespace

SnapCallback snap_callback_from_id(int id) {
  for (const CallbackEntry& e : kCallbacks)
    if (e.id == id) return e.function;
  return nullptr;
}

int snap_callback_id(SnapCallback function) {
  if (!function) return 0;
  for (const CallbackEntry& e : kCallbacks)
    if (e.function == function) return e.id;
  return 0;
}

namespace {

constexpr uint32_t kRuntimeImage = IMAGE_KIND_RUNTIME;
// Coordinates of a Transform: sums of the int positions and sizes the engine places objects
// at (a place may be the lowest int), so up to twice the int range.
constexpr double kCoordinateLimit = 4294967296.0;

const char* const kKinds[] = {
    "CreateName",    "CreateChoice",  "CreateProcess",           "CreateColor",
    "CreateTexture", "CreateClipTexture", "CreateDifferenceTexture", "CreateFrame",
    "CreateSurface", "LoadImage",     "LoadClipImage",           "LoadColor",
    "CreateText",    "LoadText",      "CreateWindow",            "CreateMask",
    "CreateStencil", "CreateMovie",   "CreateEffect",            "CreateCube",
    "CreateSound",   "LoadFont",      "CreateBacklog",           "CreateScrollbar",
    "CreateCamera",
};

// The commands whose object has no Sprite, window, camera or cube of its own making but
// the one each names: a Sprite in the record of one of the others comes from an effect that
// puts one there, which the load makes again.
const char* const kSpriteless[] = {
    "CreateName",  "CreateChoice", "CreateProcess", "CreateWindow",  "CreateSound", "CreateCamera",
    "CreateBacklog", "LoadImage",  "LoadClipImage", "LoadColor",     "LoadFont",
};

// The command's keyword is `keyword`.
bool command_of(const char* command, const char* keyword) {
  const size_t n = std::strlen(keyword);
  return std::strncmp(command, keyword, n) == 0 && command[n] == '(';
}

bool spriteless(const char* command) {
  for (const char* k : kSpriteless)
    if (command_of(command, k)) return true;
  return false;
}

const char* const kChoiceParts[4] = {"MouseUsual", "MouseOver", "MouseLeave", "MouseClick"};

// The tags of the blocks that end a record: the size its effect was made with, and the place
// a split's fall is made from.
const char kSizeTag[4] = {'Q', 'V', 'S', 'E'};
const char kSplitTag[4] = {'Q', 'V', 'S', 'P'};

// ---- Small field helpers ----

int put_i32(ByteWriter* out, int v) { return bytes_put_i32(out, v); }

int get_i32(ByteReader* in, int* v) {
  int32_t x = 0;
  if (!bytes_get_i32(in, &x)) return 0;
  *v = x;
  return 1;
}

// A flag word: 0 or 1 only.
int get_flag(ByteReader* in, int* v) {
  if (!get_i32(in, v)) return 0;
  if (*v != 0 && *v != 1) {
    in->failed = 1;
    return 0;
  }
  return 1;
}

int get_finite(ByteReader* in, double* v) {
  if (!bytes_get_f64(in, v)) return 0;
  if (!std::isfinite(*v) || std::fabs(*v) > kCoordinateLimit) {
    in->failed = 1;
    return 0;
  }
  return 1;
}

int get_ints(ByteReader* in, int* v, int n) {
  for (int i = 0; i < n; i++)
    if (!get_i32(in, &v[i])) return 0;
  return 1;
}

int refuse(ByteReader* in) {
  in->failed = 1;
  return 0;
}

int identity_of(const SceneObject* o) { return o ? int(o->identity) : 0; }

// ---- Images ----

// "images\NNNN_NNNN.qvf": a run-time image file of the save folder's images, of a slot
// 1..9999 and an index below the limit. The slot need not be the one loading: a slot folder
// copied or moved to another number still names the files it was saved with. Nothing else
// (another folder, a way out of the save folder) is a reference.
bool reference_ok(const char* text) {
  if (std::strlen(text) != 20 || std::strncmp(text, "images\\", 7) != 0 ||
      std::strcmp(text + 16, ".qvf") != 0 || text[11] != '_')
    return false;
  int slot = 0, index = 0;
  for (int i = 7; i < 16; i++) {
    if (i == 11) continue;
    if (text[i] < '0' || text[i] > '9') return false;
    int& n = i < 11 ? slot : index;
    n = n * 10 + (text[i] - '0');
  }
  return slot >= 1 && index < SNAP_IMAGE_LIMIT;
}

// Writes the pixels as the slot's next run-time image file, its header carrying `format`.
int write_image(ByteWriter* out, const Image* image, SnapImages* images, uint32_t format) {
  if (!images || !images->write || images->count >= SNAP_IMAGE_LIMIT) return 0;
  size_t size = 0;
  uint8_t* block = qvsi_serialise(image, &size);
  if (!block) return 0;
  block[8] = uint8_t(format);
  block[9] = uint8_t(format >> 8);
  const int index = images->count;
  int ok = images->write(images->context, index, block, size);
  mem_free(block);
  if (!ok) return 0;
  images->count++;
  char reference[32];
  std::snprintf(reference, sizeof reference, "images\\%04d_%04d.qvf", images->slot % 10000,
                index % 10000);
  return bytes_put_u16(out, uint16_t(format)) && bytes_put_text4(out, reference);
}

bool same_pixels(const Image* a, const Image* b) {
  if (a->width != b->width || a->height != b->height || !a->rows || !b->rows) return false;
  for (int y = 0; y < a->height; y++)
    if (std::memcmp(a->rows[y], b->rows[y], size_t(a->width) * 4) != 0) return false;
  return true;
}

// The load filters an image again from its codes, shade first, then tone, starting from the
// pixels before the filters. True when that gives what the image shows (always, without a
// filter); false after pixels were drawn over a filtered image or filters were stacked in
// another order or twice.
bool refilters_to_itself(const Image* image) {
  const int shade = image->shade_code, tone = image->tone_code;
  if (!shade && !tone) return true;
  Image* filtered = image->unfiltered ? image_copy_exact(image->unfiltered) : nullptr;
  if (!filtered) return false;
  const bool same = (!shade || image_blur(filtered, shade)) &&
                    (!tone || image_tone(filtered, tone)) && same_pixels(filtered, image);
  image_release(&filtered);
  return same;
}

// An image the load must read from the slot: one made at run time, or one whose filters would
// not give back what it shows. When they would, the file holds the pixels before the filters
// and the codes stay, so that switching a filter off later still finds the unfiltered picture;
// otherwise the file holds what the image shows, as an image made at run time, and no code is
// written, so nothing is filtered twice. Writes the run-time file and the two codes.
int write_runtime_image(ByteWriter* out, const Image* image, bool refilters, SnapImages* images) {
  const bool filtered = refilters && (image->shade_code || image->tone_code);
  const Image* pixels = filtered ? image->unfiltered : image;
  if (!write_image(out, pixels, images, image->format | kRuntimeImage)) return 0;
  put_i32(out, filtered ? image->shade_code : 0);
  put_i32(out, filtered ? image->tone_code : 0);
  return 1;
}

// The image part of a Sprite or held-image block: belongs flag, run-time flag with its
// reference, shade and tone. `owned`: the object may replace the image with one read back.
// `left`: the picture an effect left on an object that has no Sprite of its own making,
// which only its own file can bring back.
int write_image_part(ByteWriter* out, const SceneObject* o, const Image* image, int owned,
                     int held, SnapImages* images, int left = 0) {
  const int belongs = image && (image->owner == o || left);
  if (!held) put_i32(out, belongs);
  if (belongs) {
    const bool refilters = refilters_to_itself(image);
    const int runtime =
        owned && ((image->format & kRuntimeImage) || !refilters || left) ? 1 : 0;
    put_i32(out, runtime);
    if (runtime) return write_runtime_image(out, image, refilters, images) && !out->failed;
  }
  put_i32(out, image ? image->shade_code : 0);
  put_i32(out, image ? image->tone_code : 0);
  return !out->failed;
}

struct ImagePart {
  int belongs = 0;
  int runtime = 0;
  uint16_t format = 0;
  char reference[32] = {};
  int shade = 0, tone = 0;
};

int read_image_part(ByteReader* in, ImagePart* p, const SnapImages* images) {
  if (!get_flag(in, &p->belongs)) return 0;
  if (p->belongs) {
    if (!get_flag(in, &p->runtime)) return 0;
    if (p->runtime) {
      if (!bytes_get_u16(in, &p->format) ||
          !bytes_get_text4(in, p->reference, sizeof p->reference))
        return 0;
      if (!images || !reference_ok(p->reference)) return refuse(in);
    }
  }
  return get_i32(in, &p->shade) && get_i32(in, &p->tone);
}

Image* load_image(const ImagePart& p, SnapImages* images) {
  if (!images || !images->read) return nullptr;
  return images->read(images->context, p.reference);
}

// Replaces the held image with a run-time image read back; false when it cannot be read.
bool replace_image(Image** holder, int* owns, SceneObject* o, const ImagePart& p,
                   SnapImages* images) {
  Image* image = load_image(p, images);
  if (!image) return false;
  Image* old = *holder;
  if (old && (!owns || *owns) && old->owner == o) image_release(&old);
  *holder = image;
  image->owner = o;
  if (owns) *owns = 1;
  return true;
}

// The saved shade and tone of a Sprite's image, through the SetShade and SetTone requests:
// an image the object shares (another object's, or a preloaded one) is copied first.
void apply_sprite_filters(SceneObject* o, const ImagePart& p) {
  SceneRequest r{};
  if (p.shade) {
    r.params[REQ_PARAM_CODE16] = p.shade;
    req_set_shade(o, &r);
  }
  if (p.tone) {
    r.params[REQ_PARAM_CODE16] = p.tone;
    req_set_tone(o, &r);
  }
}

// The same for an image the object holds: only its own, whose pixels become its own first.
void apply_held_filters(SceneObject* o, const ImagePart& p) {
  Image* image = o->image;
  if (!image || image->owner != o) return;
  if (p.shade) image_blur(image, p.shade);
  if (p.tone) image_tone(image, p.tone);
}

// ---- Records of the tweens ----

struct FadeBlock {
  int present = 0;
  uint8_t start = 0, target = 0;
  int frame = 0, rate = 0, duration = 0, steps = 0;
  char easing[TWEEN_EASING_BYTES] = {};
};

struct ScaleBlock {  // zoom
  int present = 0;
  int start_h = 0, start_v = 0, target_h = 0, target_v = 0, frame = 0, rate = 0, duration = 0,
      steps = 0;
  char easing[TWEEN_EASING_BYTES] = {};
};

struct MoveBlock {
  int present = 0;
  int start[3] = {}, target[3] = {};
  int frame = 0, rate = 0, duration = 0, steps = 0;
  char easing[TWEEN_EASING_BYTES] = {};
  int has_path = 0;
  char* path = nullptr;
};

struct RotateBlock {
  int present = 0;
  int start[3] = {}, target[3] = {};
  int frame = 0, rate = 0, duration = 0, steps = 0;
  char easing[TWEEN_EASING_BYTES] = {};
};

struct ShakeBlock {
  int present = 0;
  int h_start = 0, v_start = 0, h_end = 0, v_end = 0, frame = 0, rate = 0, duration = 0,
      steps = 0, sign = 0, last_dx = 0, last_dy = 0, interval = 0;
  char easing[TWEEN_EASING_BYTES] = {};
};

struct TransitionBlock {
  int present = 0;
  int start = 0, end = 0, frame = 0, rate = 0;
  double factor = 0;
  int duration = 0, steps = 0;
  char rule[TWEEN_RULE_NAME_BYTES] = {};
  char easing[TWEEN_EASING_BYTES] = {};
};

bool running(ObjSlot slot) { return slot && slot != obj_cb_idle; }

// The record as read: everything the rebuild puts back.
struct Record {
  int owner_id = 0;
  int has_font = 0;
  char command[SNAP_COMMAND_BYTES] = {};
  char name_space[OBJ_NAME_BYTES] = {};
  char name[OBJ_NAME_BYTES] = {};
  char alias[OBJ_NAME_BYTES] = {};
  int ints[18] = {};
  int has_camera = 0, camera[9] = {};
  int has_cube = 0, cube[16] = {};
  int has_window = 0, window[24] = {};
  Transform window_transform{};
  double window_angles[3] = {};
  int has_proxy = 0;
  Transform proxy_transform{};
  int has_sprite = 0, sprite_owns = 0, sprite_x = 0, sprite_y = 0, blend = 0;
  uint8_t opacity = 0;
  Transform sprite_transform{};
  ImagePart sprite_image;
  int has_held = 0;
  ImagePart held_image;
  FadeBlock fade;
  ScaleBlock zoom;
  MoveBlock move;
  RotateBlock rotate;
  ShakeBlock shake;
  TransitionBlock transition;
  int has_trail = 0, trail[7] = {};
  int trail_x[SNAP_TRAIL_ENTRIES] = {}, trail_y[SNAP_TRAIL_ENTRIES] = {};
  Transform* trail_copies = nullptr;
  int has_effect = 0;
  char effect[OBJ_EFFECT_NAME_BYTES] = {};
  int callbacks[3] = {};
  int has_scrollbar = 0, scrollbar[5] = {};
  int has_target = 0, target = 0;
  int has_choice = 0, parts[4] = {};
  int has_size = 0, effect_size[2] = {};
  int has_split = 0;
  SplitPlace split = {};
  ~Record() {
    mem_free(move.path);
    mem_free(trail_copies);
  }
};

// ---- Writing ----

int write_transform_or_zero(ByteWriter* out, const Transform* t) {
  if (t) return snap_put_transform(out, t);
  static const uint8_t zero[SNAP_TRANSFORM_BYTES] = {};
  return bytes_put(out, zero, sizeof zero);
}

void write_tweens(ByteWriter* out, const SceneObject* o) {
  const FadeTween& f = o->fade;
  put_i32(out, running(o->on_fade));
  if (running(o->on_fade)) {
    bytes_put_u8(out, f.start);
    bytes_put_u8(out, f.target);
    put_i32(out, int(f.frame));
    put_i32(out, f.rate);
    put_i32(out, f.duration_ms);
    put_i32(out, f.steps);
    bytes_put_text4(out, f.easing);
  }
  const ZoomTween& z = o->zoom;
  put_i32(out, running(o->on_zoom));
  if (running(o->on_zoom)) {
    for (int v : {z.start_h, z.start_v, z.target_h, z.target_v, int(z.frame), z.rate,
                  z.duration_ms, z.steps})
      put_i32(out, v);
    bytes_put_text4(out, z.easing);
  }
  const MoveTween& m = o->move;
  put_i32(out, running(o->on_move));
  if (running(o->on_move)) {
    for (int v : {m.start_x, m.start_y, m.start_z, m.target_x, m.target_y, m.target_z,
                  int(m.frame), m.rate, m.duration_ms, m.steps})
      put_i32(out, v);
    bytes_put_text4(out, m.easing);
    put_i32(out, m.points ? 1 : 0);
    if (m.points) {
      put_i32(out, int(std::strlen(m.points)));
      bytes_put_text4(out, m.points);
    }
  }
  const RotateTween& r = o->rotate;
  put_i32(out, running(o->on_rotate));
  if (running(o->on_rotate)) {
    for (int v : {r.start[0], r.start[1], r.start[2], r.target[0], r.target[1], r.target[2],
                  int(r.frame), r.rate, r.duration_ms, r.steps})
      put_i32(out, v);
    bytes_put_text4(out, r.easing);
  }
  const ShakeTween& s = o->shake;
  put_i32(out, running(o->on_shake));
  if (running(o->on_shake)) {
    for (int v : {s.h_start, s.v_start, s.h_end, s.v_end, int(s.frame), s.rate, s.duration_ms,
                  s.steps, s.sign, s.last_dx, s.last_dy, s.interval})
      put_i32(out, v);
    bytes_put_text4(out, s.easing);
  }
  const TransitionTween& t = o->transition;
  put_i32(out, running(o->on_transition));
  if (running(o->on_transition)) {
    for (int v : {t.start_level, t.end_level, int(t.frame), t.rate}) put_i32(out, v);
    bytes_put_f64(out, t.softness);
    put_i32(out, t.duration_ms);
    put_i32(out, t.steps);
    bytes_put_text4(out, t.rule_name);
    bytes_put_text4(out, t.easing);
  }
}

int write_trail(ByteWriter* out, const SceneObject* o) {
  const Trail& t = o->trail;
  put_i32(out, t.enabled ? 1 : 0);
  if (!t.enabled) return 1;
  for (int v : {t.order, t.count, t.opacity, t.interval, t.delays[0], t.delays[1], t.delays[2]})
    put_i32(out, v);
  for (int i = 0; i < SNAP_TRAIL_ENTRIES; i++)
    put_i32(out, i < TRAIL_MAX_COPIES ? t.copy_x[i] : 0);
  for (int i = 0; i < SNAP_TRAIL_ENTRIES; i++)
    put_i32(out, i < TRAIL_MAX_COPIES ? t.copy_y[i] : 0);
  for (int i = 0; i < SNAP_TRAIL_ENTRIES; i++)
    write_transform_or_zero(out, t.copies ? &t.copies[i] : nullptr);
  return !out->failed;
}

// The saved objects of list 0 in address order while write_block writes them (null
// otherwise, or without memory for them: the list is searched).
struct SavedObjects {
  SceneObject** objects = nullptr;
  size_t count = 0;
};
SavedObjects g_saved_objects;

// The saved object of list 0 that owns the image, or null.
SceneObject* owner_in_list0(const Image* image) {
  if (g_saved_objects.objects) {
    SceneObject** end = g_saved_objects.objects + g_saved_objects.count;
    SceneObject** at = std::lower_bound(g_saved_objects.objects, end, image->owner,
                                        std::less<SceneObject*>());
    return at != end && *at == image->owner ? *at : nullptr;
  }
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
    if (n->object && n->object == image->owner && n->object->saveable && !n->object->not_saved)
      return n->object;
  return nullptr;
}

// The name the effect block carries: the object's effect_name, or, for an effect that keeps
// none (the colour filters but Plain, LookupRain, FloatBubble), the name of its record's
// kind, so that the load can make the effect again. False (and an empty name) for none.
bool saved_effect_name(const SceneObject* o, char* name, size_t size) {
  name[0] = '\0';
  if (o->effect_name[0]) {
    std::snprintf(name, size, "%.*s", int(sizeof o->effect_name - 1), o->effect_name);
  } else if (const EffectEntry* e = effect_find_kind(effect_kind(o))) {
    std::snprintf(name, size, "%s", e->name);
  }
  return name[0] != '\0';
}

int hook_write(int (*hook)(SceneObject*, ByteWriter*), SceneObject* o, ByteWriter* out) {
  if (hook) return hook(o, out);
  return put_i32(out, 0);
}

int hook_read(int (*hook)(SceneObject*, ByteReader*), SceneObject* o, ByteReader* in) {
  if (hook) return hook(o, in);
  int flag = 0;
  if (!get_flag(in, &flag)) return 0;
  return flag ? refuse(in) : 1;
}

}  // namespace

int snap_put_transform(ByteWriter* out, const Transform* t) {
  bytes_put_i32(out, t->corner_count);
  for (int c = 0; c < 4; c++)
    for (int a = 0; a < 3; a++) bytes_put_f64(out, t->corners[c][a]);
  bytes_put_i32(out, t->width);
  bytes_put_i32(out, t->height);
  for (int16_t v : t->tex_u) bytes_put_u16(out, uint16_t(v));
  for (int16_t v : t->tex_v) bytes_put_u16(out, uint16_t(v));
  for (int16_t v : t->proj_x) bytes_put_u16(out, uint16_t(v));
  for (int16_t v : t->proj_y) bytes_put_u16(out, uint16_t(v));
  bytes_put_f64(out, t->pos_x);
  bytes_put_f64(out, t->pos_y);
  bytes_put_f64(out, t->depth);
  for (int v : {t->rot_x, t->rot_y, t->rot_z, t->scale_x, t->scale_y, t->scale_z})
    bytes_put_i32(out, v);
  bytes_put_f64(out, t->pivot_x);
  bytes_put_f64(out, t->pivot_y);
  bytes_put_u32(out, 0);
  return bytes_put_u32(out, 0);
}

namespace {

// A transform whose sides may be up to `max_side`: a picture's are at most IMAGE_MAX_SIDE, a
// window's any size CreateWindow takes (its width and height are not a picture's).
int get_transform(ByteReader* in, Transform* t, int max_side) {
  int kind = 0;
  if (!get_i32(in, &kind)) return 0;
  if (kind != 0 && kind != 3 && kind != 4) return refuse(in);
  double corners[4][3];
  for (auto& c : corners)
    for (double& v : c)
      if (!get_finite(in, &v)) return 0;
  int width = 0, height = 0;
  if (!get_i32(in, &width) || !get_i32(in, &height)) return 0;
  if (width < 0 || height < 0 || width > max_side || height > max_side) return refuse(in);
  uint16_t shorts[16];
  for (uint16_t& v : shorts)
    if (!bytes_get_u16(in, &v)) return 0;
  double pos[3];
  for (double& v : pos)
    if (!get_finite(in, &v)) return 0;
  int ints[6];
  if (!get_ints(in, ints, 6)) return 0;
  double pivot[2];
  for (double& v : pivot)
    if (!get_finite(in, &v)) return 0;
  if (!bytes_skip(in, 8)) return 0;
  if (!t) return 1;
  t->corner_count = kind;
  std::memcpy(t->corners, corners, sizeof corners);
  t->width = width;
  t->height = height;
  for (int i = 0; i < 4; i++) {
    t->tex_u[i] = int16_t(shorts[i]);
    t->tex_v[i] = int16_t(shorts[4 + i]);
    t->proj_x[i] = int16_t(shorts[8 + i]);
    t->proj_y[i] = int16_t(shorts[12 + i]);
  }
  t->pos_x = pos[0];
  t->pos_y = pos[1];
  t->depth = pos[2];
  t->rot_x = ints[0];
  t->rot_y = ints[1];
  t->rot_z = ints[2];
  t->angle_x = ints[0];
  t->angle_y = ints[1];
  t->angle_z = ints[2];
  t->scale_x = ints[3];
  t->scale_y = ints[4];
  t->scale_z = ints[5];
  t->pivot_x = pivot[0];
  t->pivot_y = pivot[1];
  return 1;
}

}  // namespace

int snap_get_transform(ByteReader* in, Transform* t) {
  return get_transform(in, t, IMAGE_MAX_SIDE);
}

int snap_level_per_mille(int level) {
  if (level <= 0) return 0;
  if (level >= 255) return 1000;
  // The smallest per mille that the set-ups turn back into this level.
  for (int pm = level * 1000 / 255; pm <= 1000; pm++)
    if (trunc_to_int(pm * 0.255) == level) return pm;
  return 1000;
}

int snap_command_allowed(const char* command) {
  if (!command) return 0;
  const size_t n = std::strlen(command);
  if (n < 3 || n >= size_t(SNAP_COMMAND_BYTES)) return 0;
  bool keyword = false;
  for (const char* k : kKinds) {
    const size_t kn = std::strlen(k);
    if (std::strncmp(command, k, kn) == 0 && command[kn] == '(') keyword = true;
  }
  if (!keyword || command[n - 2] != ')' || command[n - 1] != ';') return 0;
  bool quoted = false;
  for (size_t i = 0; i + 1 < n; i++) {
    const char c = command[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && (c == ';' || c == '{' || c == '}' || c == '\r' || c == '\n'))
      return 0;
  }
  return quoted ? 0 : 1;
}

int snap_write_object(ByteWriter* out, SceneObject* o, SnapImages* images, int with_trail) {
  put_i32(out, o->owner_id);
  put_i32(out, identity_of(o));
  if (o->text && g_snap_hooks.font_write) {
    if (!g_snap_hooks.font_write(o, out)) return 0;
  } else {
    put_i32(out, 0);
  }
  if (std::strlen(o->command_text) >= size_t(SNAP_COMMAND_BYTES)) return 0;
  bytes_put_text4(out, o->command_text);
  bytes_put_text4(out, o->name_space);
  bytes_put_text4(out, o->name);
  char path[OBJ_NAME_BYTES] = {};
  if (o->parent && !obj_is_root(o->parent)) obj_full_path(o->parent, path, sizeof path);
  // The path below the root: drop the leading "ROOT/" a full path may carry.
  const char* below = std::strncmp(path, "ROOT/", 5) == 0 ? path + 5 : path;
  bytes_put_text4(out, below);
  bytes_put_text4(out, o->alias);
  const int ints[18] = {identity_of(o), identity_of(o->left), identity_of(o->right),
                        identity_of(o->up), identity_of(o->down), o->locked, o->disused,
                        o->hideable, o->clickable, o->z_order, 0, o->relative, o->x, o->y,
                        o->z, o->base_x, o->base_y, o->base_z};
  for (int v : ints) put_i32(out, v);

  const int camera = o->camera && o->camera->owner == o;
  put_i32(out, camera);
  if (camera) {
    const Camera& c = *o->camera;
    for (int v : {c.x0, c.y0, c.z0, c.x, c.y, c.z, c.angle_x, c.angle_y, c.angle_z})
      put_i32(out, v);
  }
  put_i32(out, o->cube ? 1 : 0);
  if (o->cube) {
    const Cube& c = *o->cube;
    for (int v : {c.fov, c.x, c.y, c.z, c.scale_x, c.scale_y, c.scale_z,
                  trunc_to_int(c.angle_x), trunc_to_int(c.angle_y), trunc_to_int(c.angle_z)})
      put_i32(out, v);
    for (int v : c.orientation) put_i32(out, v);
  }
  const int window = o->window && o->window->owner == o;
  put_i32(out, window);
  if (window) {
    const ClipWindow& w = *o->window;
    for (int v : {w.origin_x, w.origin_y, w.width, w.height, w.rect_x, w.rect_y, w.rect_w,
                  w.rect_h, w.parent_x, w.parent_y, w.parent_w, w.parent_h, w.screen_x,
                  w.screen_y, w.screen_w, w.screen_h, w.clip24.x, w.clip24.y, w.clip24.width,
                  w.clip24.height, w.clip32.x, w.clip32.y, w.clip32.width, w.clip32.height})
      put_i32(out, v);
    snap_put_transform(out, &w.transform);
    bytes_put_f64(out, w.transform.angle_x);
    bytes_put_f64(out, w.transform.angle_y);
    bytes_put_f64(out, w.transform.angle_z);
  }
  const int proxy = o->proxy && o->proxy->owner == o;
  put_i32(out, proxy);
  if (proxy) write_transform_or_zero(out, o->proxy->sprite ? o->proxy->sprite->transform : nullptr);

  Sprite* s = o->sprite;
  put_i32(out, s ? 1 : 0);
  if (s) {
    put_i32(out, identity_of(s->owner));
    put_i32(out, s->owns_image);
    put_i32(out, s->x);
    put_i32(out, s->y);
    bytes_put_u8(out, s->opacity);
    put_i32(out, s->blend_mode);
    write_transform_or_zero(out, s->transform);
    // A Sprite an effect left behind (the effect was replaced by one without a Sprite of its
    // own, or refused after it let go): in place of the command's own, or on an object whose
    // command makes none. Its picture goes into the slot: only that brings back what the
    // player saw. The picture saved is the one the effect works from (a Mosaic or Ripple
    // shows a work image made from the object's own picture, which the load makes again).
    const EffectEntry* effect = effect_find_kind(effect_kind(o));
    const int left =
        !(effect && effect->own_sprite) && (spriteless(o->command_text) || s->from_effect);
    const Image* picture = effect_base_image(o);
    const int owned = s->owns_image || left || picture != s->image;
    if (!write_image_part(out, o, picture, owned, 0, images, left)) return 0;
  }
  const int held = o->image && o->image->owner == o;
  put_i32(out, held);
  if (held && !write_image_part(out, o, o->image, 1, 1, images)) return 0;
  if (!hook_write(o->text ? g_snap_hooks.text_write : nullptr, o, out)) return 0;
  write_tweens(out, o);
  if (with_trail) {
    write_trail(out, o);
  } else {
    put_i32(out, 0);
  }
  char effect[OBJ_EFFECT_NAME_BYTES];
  put_i32(out, saved_effect_name(o, effect, sizeof effect) ? 1 : 0);
  if (effect[0]) {
    bytes_put_text4(out, effect);
    if (!effect_find_save(effect)(o, out)) return 0;
  }
  if (!hook_write(o->sound ? g_snap_hooks.sound_write : nullptr, o, out)) return 0;
  if (!hook_write(o->movie ? g_snap_hooks.movie_write : nullptr, o, out)) return 0;
  put_i32(out, snap_callback_id(o->on_text));
  put_i32(out, snap_callback_id(o->on_draw));
  put_i32(out, snap_callback_id(o->on_activate));
  Scrollbar* bar = o->scrollbar;
  put_i32(out, bar ? 1 : 0);
  if (bar) {
    int px = 0, py = 0;
    if (bar->track && bar->current_index >= 0 && bar->current_index < SCROLL_TRACK_POINTS) {
      px = bar->track[bar->current_index].x;
      py = bar->track[bar->current_index].y;
    }
    for (int v : {bar->active, bar->current_index, bar->step, px, py}) put_i32(out, v);
  }
  if (!hook_write(o->sound ? g_snap_hooks.loop_write : nullptr, o, out)) return 0;
  // A render target owned by no saved object of list 0 is written absent.
  SceneObject* target = s && s->render_target ? owner_in_list0(s->render_target) : nullptr;
  put_i32(out, target ? 1 : 0);
  if (target) put_i32(out, identity_of(target));
  put_i32(out, o->is_choice ? 1 : 0);
  if (o->is_choice) {
    for (const char* part : kChoiceParts) {
      int found = 0;
      for (SceneObject* c = o->first_child; c && !found; c = c->next)
        found = std::strcmp(c->name, part) == 0;
      put_i32(out, found);
    }
  }
  // The size an effect with a Sprite of its own was made with, after the last block: a
  // reader that knows nothing of it finds the rest of the slot zero, as it is here without it.
  const EffectEntry* own = effect_find_kind(effect_kind(o));
  if (own && own->own_sprite) {
    bytes_put(out, kSizeTag, 4);
    put_i32(out, o->effect_size[0]);
    put_i32(out, o->effect_size[1]);
  }
  // A split's place, after it: its effect block holds only its strengths and frame counter,
  // and a fall made again from the object's saved y would start where the save caught it.
  SplitPlace split;
  if (effect[0] && effect_split_place(o, &split)) {
    bytes_put(out, kSplitTag, 4);
    put_i32(out, split.made_y);
    bytes_put_u32(out, split.seed);
    bytes_put_u32(out, split.steps);
    put_i32(out, split.last_y);
  }
  return !out->failed;
}

namespace {

int read_easing(ByteReader* in, char* easing) {
  return bytes_get_text4(in, easing, TWEEN_EASING_BYTES);
}

int read_tweens(ByteReader* in, Record* r) {
  FadeBlock& f = r->fade;
  if (!get_flag(in, &f.present)) return 0;
  if (f.present && !(bytes_get_u8(in, &f.start) && bytes_get_u8(in, &f.target) &&
                     get_i32(in, &f.frame) && get_i32(in, &f.rate) &&
                     get_i32(in, &f.duration) && get_i32(in, &f.steps) &&
                     read_easing(in, f.easing)))
    return 0;
  ScaleBlock& z = r->zoom;
  if (!get_flag(in, &z.present)) return 0;
  if (z.present && !(get_ints(in, &z.start_h, 8) && read_easing(in, z.easing))) return 0;
  MoveBlock& m = r->move;
  if (!get_flag(in, &m.present)) return 0;
  if (m.present) {
    int v[10];
    if (!get_ints(in, v, 10) || !read_easing(in, m.easing) || !get_flag(in, &m.has_path))
      return 0;
    for (int i = 0; i < 3; i++) m.start[i] = v[i], m.target[i] = v[3 + i];
    m.frame = v[6], m.rate = v[7], m.duration = v[8], m.steps = v[9];
    if (m.has_path) {
      int length = 0;
      if (!get_i32(in, &length)) return 0;
      if (length < 0 || length >= int(SNAP_RECORD_BYTES)) return refuse(in);
      m.path = static_cast<char*>(mem_alloc(size_t(length) + 64));
      if (!m.path) return refuse(in);
      if (!bytes_get_text4(in, m.path, size_t(length) + 1)) return 0;
      if (int(std::strlen(m.path)) != length) return refuse(in);
    }
  }
  RotateBlock& t = r->rotate;
  if (!get_flag(in, &t.present)) return 0;
  if (t.present) {
    int v[10];
    if (!get_ints(in, v, 10) || !read_easing(in, t.easing)) return 0;
    for (int i = 0; i < 3; i++) t.start[i] = v[i], t.target[i] = v[3 + i];
    t.frame = v[6], t.rate = v[7], t.duration = v[8], t.steps = v[9];
  }
  ShakeBlock& s = r->shake;
  if (!get_flag(in, &s.present)) return 0;
  if (s.present && !(get_ints(in, &s.h_start, 12) && read_easing(in, s.easing))) return 0;
  TransitionBlock& x = r->transition;
  if (!get_flag(in, &x.present)) return 0;
  if (x.present) {
    if (!get_ints(in, &x.start, 4) || !bytes_get_f64(in, &x.factor) ||
        !get_i32(in, &x.duration) || !get_i32(in, &x.steps) ||
        !bytes_get_text4(in, x.rule, sizeof x.rule) || !read_easing(in, x.easing))
      return 0;
    if (x.start < 0 || x.start > 255 || x.end < 0 || x.end > 255) return refuse(in);
    if (std::isnan(x.factor) || x.factor < 0 || (std::isfinite(x.factor) && x.factor > 1e9))
      return refuse(in);
  }
  // Durations and step counts as the set-ups make them.
  for (const int* d : {&f.duration, &z.duration, &m.duration, &t.duration, &s.duration,
                       &x.duration})
    if (*d < 0) return refuse(in);
  return 1;
}

int read_trail(ByteReader* in, Record* r) {
  if (!get_flag(in, &r->has_trail)) return 0;
  if (!r->has_trail) return 1;
  if (!get_ints(in, r->trail, 7) || !get_ints(in, r->trail_x, SNAP_TRAIL_ENTRIES) ||
      !get_ints(in, r->trail_y, SNAP_TRAIL_ENTRIES))
    return 0;
  if (r->trail[1] < 0 || r->trail[1] > TRAIL_MAX_COPIES) return refuse(in);
  r->trail_copies =
      static_cast<Transform*>(mem_alloc(sizeof(Transform) * SNAP_TRAIL_ENTRIES));
  if (!r->trail_copies) return refuse(in);
  std::memset(static_cast<void*>(r->trail_copies), 0, sizeof(Transform) * SNAP_TRAIL_ENTRIES);
  for (int i = 0; i < SNAP_TRAIL_ENTRIES; i++)
    if (!snap_get_transform(in, &r->trail_copies[i])) return 0;
  return 1;
}

// Everything up to the effect block (the effect's own reader needs the object).
int read_head(ByteReader* in, Record* r) {
  int address = 0;
  return get_i32(in, &r->owner_id) && get_i32(in, &address);
}

int read_font(ByteReader* in, int apply) {
  if (g_snap_hooks.font_read) return g_snap_hooks.font_read(in, apply);
  int flag = 0;
  if (!get_flag(in, &flag)) return 0;
  return flag ? refuse(in) : 1;
}

int read_body(ByteReader* in, Record* r, const SnapImages* images) {
  if (!bytes_get_text4(in, r->command, sizeof r->command) ||
      !bytes_get_text4(in, r->name_space, sizeof r->name_space) ||
      !bytes_get_text4(in, r->name, sizeof r->name))
    return 0;
  char parent[260];
  if (!bytes_get_text4(in, parent, sizeof parent) ||
      !bytes_get_text4(in, r->alias, sizeof r->alias))
    return 0;
  if (!snap_command_allowed(r->command) || !r->name[0]) return refuse(in);
  if (!get_ints(in, r->ints, 18)) return 0;
  for (int i = 5; i <= 8; i++)  // locked, disused, hideable, clickable
    if (r->ints[i] != 0 && r->ints[i] != 1) return refuse(in);
  if (r->ints[11] != 0 && r->ints[11] != 1) return refuse(in);
  if (r->ints[0] == 0) return refuse(in);
  if (!get_flag(in, &r->has_camera) || (r->has_camera && !get_ints(in, r->camera, 9))) return 0;
  if (!get_flag(in, &r->has_cube) || (r->has_cube && !get_ints(in, r->cube, 16))) return 0;
  if (!get_flag(in, &r->has_window)) return 0;
  if (r->has_window) {
    if (!get_ints(in, r->window, 24) || !get_transform(in, &r->window_transform, INT_MAX))
      return 0;
    for (double& a : r->window_angles)
      if (!get_finite(in, &a)) return 0;
  }
  if (!get_flag(in, &r->has_proxy) ||
      (r->has_proxy && !snap_get_transform(in, &r->proxy_transform)))
    return 0;
  if (!get_flag(in, &r->has_sprite)) return 0;
  if (r->has_sprite) {
    int owner = 0;
    if (!get_i32(in, &owner) || !get_flag(in, &r->sprite_owns) || !get_i32(in, &r->sprite_x) ||
        !get_i32(in, &r->sprite_y) || !bytes_get_u8(in, &r->opacity) ||
        !get_i32(in, &r->blend) || !snap_get_transform(in, &r->sprite_transform) ||
        !read_image_part(in, &r->sprite_image, images))
      return 0;
  }
  if (!get_flag(in, &r->has_held)) return 0;
  if (r->has_held) {
    ImagePart& p = r->held_image;
    p.belongs = 1;
    if (!get_flag(in, &p.runtime)) return 0;
    if (p.runtime) {
      if (!bytes_get_u16(in, &p.format) || !bytes_get_text4(in, p.reference, sizeof p.reference))
        return 0;
      if (!images || !reference_ok(p.reference)) return refuse(in);
    }
    if (!get_i32(in, &p.shade) || !get_i32(in, &p.tone)) return 0;
  }
  return 1;
}

int read_tail(ByteReader* in, Record* r) {
  if (!get_ints(in, r->callbacks, 3)) return 0;
  if (!get_flag(in, &r->has_scrollbar) || (r->has_scrollbar && !get_ints(in, r->scrollbar, 5)))
    return 0;
  if (r->has_scrollbar &&
      (r->scrollbar[0] < 0 || r->scrollbar[1] < 0 || r->scrollbar[1] >= SCROLL_TRACK_POINTS))
    return refuse(in);
  return 1;
}

int read_after_loop(ByteReader* in, Record* r) {
  if (!get_flag(in, &r->has_target) || (r->has_target && !get_i32(in, &r->target))) return 0;
  if (r->has_target && r->target == 0) return refuse(in);
  if (!get_flag(in, &r->has_choice)) return 0;
  if (r->has_choice)
    for (int& p : r->parts)
      if (!get_flag(in, &p)) return 0;
  // The effect's size and a split's place, each at most once and in that order, each by its
  // tag; then the zero rest of the slot (or its end). A record of an older build has neither,
  // or the size alone.
  bool sized = false;
  while (in->end - in->pos >= 4) {
    uint8_t tag[4];
    if (!bytes_get(in, tag, 4)) return 0;
    if (!sized && !r->has_split && std::memcmp(tag, kSizeTag, 4) == 0) {
      sized = true;
      r->has_size = 1;
      if (!get_ints(in, r->effect_size, 2)) return 0;
      continue;
    }
    if (!r->has_split && std::memcmp(tag, kSplitTag, 4) == 0) {
      r->has_split = 1;
      SplitPlace& p = r->split;
      if (!get_i32(in, &p.made_y) || !bytes_get_u32(in, &p.seed) ||
          !bytes_get_u32(in, &p.steps) || !get_i32(in, &p.last_y))
        return 0;
      continue;
    }
    return tag[0] || tag[1] || tag[2] || tag[3] ? refuse(in) : 1;
  }
  return 1;
}

// The width and height the rebuild makes the record's effect with: those it was made with;
// for a record without them (an older save), the saved Sprite's size, which is a Lens's side
// as its height (the width is raised to a multiple of 4).
void effect_size_of(const Record& r, int kind, int* width, int* height) {
  if (r.has_size) {
    *width = r.effect_size[0];
    *height = r.effect_size[1];
    return;
  }
  *width = r.sprite_transform.width;
  *height = r.sprite_transform.height;
  if (kind == EFFECT_KIND_LENS && *width == ((*height + 3) & ~3)) *width = *height;
}

// Checking: when an images reader is given, every run-time image must read back.
int check_image(const ImagePart& p, SnapImages* images) {
  if (!p.runtime) return 1;
  Image* image = load_image(p, images);
  if (!image) return 0;
  image_release(&image);
  return 1;
}

// ---- Rebuilding ----

SceneObject* newest_saveable() {
  scene_lock();
  SceneObject* newest = render_list_newest_saveable();
  scene_unlock();
  return newest;
}

// Runs a tween set-up on this one object through a walk of its tree.
void walk_setup(SceneObject* o, int id, const char* path, SceneRequest& req,
                int (*setup)(SceneObject*, SceneRequest*)) {
  req.owner_id = id;
  std::snprintf(req.pattern, sizeof req.pattern, "%s", path);
  req.apply = setup;
  scene_lock();
  scene_walk(root_first_object(id), &req);
  scene_unlock();
  (void)o;
}

Transform* own_transform(SceneObject* o) {
  if (o->window && o->window->owner == o) return &o->window->transform;
  if (o->sprite && o->sprite->transform && (o->sprite->owner == o || o->cube))
    return o->sprite->transform;
  return nullptr;
}

void restore_tweens(SceneObject* o, int id, const char* path, Record* r) {
  // A tween with no duration never runs: such a block records a slot that only re-chooses
  // the draw slot (a scroll bar's), which the constructor has set again.
  auto idle_record = [](int present, int duration) { return present && duration <= 0; };
  if (idle_record(r->fade.present, r->fade.duration)) r->fade.present = 0;
  if (idle_record(r->zoom.present, r->zoom.duration)) r->zoom.present = 0;
  if (idle_record(r->move.present, r->move.duration)) r->move.present = 0;
  if (idle_record(r->rotate.present, r->rotate.duration)) r->rotate.present = 0;
  if (idle_record(r->shake.present, r->shake.duration)) r->shake.present = 0;
  if (idle_record(r->transition.present, r->transition.duration)) r->transition.present = 0;
  char a[3][16];
  if (r->fade.present && o->sprite) {
    const FadeBlock& f = r->fade;
    const uint8_t keep = o->sprite->opacity;
    o->sprite->opacity = f.start;
    std::snprintf(a[0], sizeof a[0], "%d", snap_level_per_mille(f.target));
    SceneRequest req{};
    req.time = f.duration;
    req.texts[0] = a[0];
    req.easing = f.easing;
    walk_setup(o, id, path, req, tween_setup_fade);
    o->sprite->opacity = keep;
    if (o->on_fade == tween_step_fade) {
      o->fade.frame = uint32_t(f.frame);
      o->fade.rate = f.rate;
      o->fade.restore = 1;
    }
  }
  if (r->zoom.present) {
    const ScaleBlock& z = r->zoom;
    Transform* t = own_transform(o);
    int keep[2] = {t ? t->scale_x : 0, t ? t->scale_y : 0};
    if (t) t->scale_x = z.start_h, t->scale_y = z.start_v;
    std::snprintf(a[1], sizeof a[1], "%d", z.target_h);
    std::snprintf(a[2], sizeof a[2], "%d", z.target_v);
    SceneRequest req{};
    req.time = z.duration;
    req.texts[1] = a[1];
    req.texts[2] = a[2];
    req.easing = z.easing;
    walk_setup(o, id, path, req, tween_setup_zoom);
    if (t) t->scale_x = keep[0], t->scale_y = keep[1];
    if (o->on_zoom == tween_step_zoom) {
      o->zoom.frame = uint32_t(z.frame);
      o->zoom.rate = z.rate;
      o->zoom.restore = 1;
    }
  }
  if (r->move.present) {
    const MoveBlock& m = r->move;
    const int keep[3] = {o->x, o->y, o->z};
    o->x = m.start[0], o->y = m.start[1], o->z = m.start[2];
    char t[3][16];
    for (int i = 0; i < 3; i++) std::snprintf(t[i], sizeof t[i], "%d", m.target[i]);
    SceneRequest req{};
    req.time = m.duration;
    req.texts[1] = t[0];
    req.texts[2] = t[1];
    req.texts[3] = t[2];
    req.texts[4] = m.path;
    req.easing = m.easing;
    walk_setup(o, id, path, req, m.path ? tween_setup_bezier : tween_setup_move);
    o->x = keep[0], o->y = keep[1], o->z = keep[2];
    if (o->on_move == tween_step_move) {
      o->move.frame = uint32_t(m.frame);
      o->move.rate = m.rate;
      o->move.restore = 1;
    }
  }
  if (r->rotate.present) {
    const RotateBlock& q = r->rotate;
    Transform* t = own_transform(o);
    int keep[3] = {};
    int orientation[6] = {};
    double cube_keep[3] = {};
    if (t) {
      keep[0] = t->rot_x, keep[1] = t->rot_y, keep[2] = t->rot_z;
      t->rot_x = q.start[0], t->rot_y = q.start[1], t->rot_z = q.start[2];
    } else if (o->cube) {
      std::memcpy(orientation, o->cube->orientation, sizeof orientation);
      cube_keep[0] = o->cube->angle_x, cube_keep[1] = o->cube->angle_y;
      cube_keep[2] = o->cube->angle_z;
      o->cube->angle_x = q.start[0], o->cube->angle_y = q.start[1];
      o->cube->angle_z = q.start[2];
    }
    char v[3][16];
    for (int i = 0; i < 3; i++) std::snprintf(v[i], sizeof v[i], "%d", q.target[i]);
    SceneRequest req{};
    req.time = q.duration;
    req.texts[1] = v[0];
    req.texts[2] = v[1];
    req.texts[3] = v[2];
    req.easing = q.easing;
    walk_setup(o, id, path, req, tween_setup_rotate);
    if (t) {
      t->rot_x = keep[0], t->rot_y = keep[1], t->rot_z = keep[2];
    } else if (o->cube) {
      std::memcpy(o->cube->orientation, orientation, sizeof orientation);
      o->cube->angle_x = cube_keep[0], o->cube->angle_y = cube_keep[1];
      o->cube->angle_z = cube_keep[2];
    }
    if (o->on_rotate == tween_step_rotate) {
      o->rotate.frame = uint32_t(q.frame);
      o->rotate.rate = q.rate;
      o->rotate.restore = 1;
    }
  }
  if (r->shake.present) {
    const ShakeBlock& s = r->shake;
    SceneRequest req{};
    req.time = s.duration;
    req.params[0] = int(uint32_t(s.h_start) << 16 | (uint32_t(s.v_start) & 0xFFFF));
    req.params[1] = int(uint32_t(s.h_end) << 16 | (uint32_t(s.v_end) & 0xFFFF));
    req.params[17] = s.interval;
    req.easing = s.easing;
    walk_setup(o, id, path, req, tween_setup_shake);
    if (o->on_shake == tween_step_shake) {
      o->shake.frame = uint32_t(s.frame);
      o->shake.rate = s.rate;
      o->shake.sign = s.sign >= 0 ? 1 : -1;
      o->shake.last_dx = s.last_dx;
      o->shake.last_dy = s.last_dy;
      o->shake.restore = 1;
    }
  }
  if (r->transition.present) {
    const TransitionBlock& x = r->transition;
    SceneRequest req{};
    req.time = x.duration;
    req.params[0] = snap_level_per_mille(x.start);
    req.params[1] = snap_level_per_mille(x.end);
    req.params[17] = std::isfinite(x.factor) && x.factor > 0
                         ? int(std::lround(255.0 / x.factor))
                         : 0;
    req.name = x.rule;
    req.easing = x.easing;
    walk_setup(o, id, path, req, tween_setup_transition);
    if (o->on_transition == tween_step_transition) {
      o->transition.frame = uint32_t(x.frame);
      o->transition.rate = x.rate;
      o->transition.restore = 1;
    }
  }
}

void put_geometry(Transform* to, const Transform& from);

void put_window(SceneObject* o, const Record* r) {
  ClipWindow& w = *o->window;
  int* f[24] = {&w.origin_x, &w.origin_y, &w.width, &w.height, &w.rect_x, &w.rect_y,
                &w.rect_w, &w.rect_h, &w.parent_x, &w.parent_y, &w.parent_w, &w.parent_h,
                &w.screen_x, &w.screen_y, &w.screen_w, &w.screen_h, &w.clip24.x,
                &w.clip24.y, &w.clip24.width, &w.clip24.height, &w.clip32.x, &w.clip32.y,
                &w.clip32.width, &w.clip32.height};
  for (int i = 0; i < 24; i++) *f[i] = r->window[i];
  const SpanExtent* shape = w.transform.clip_shape;
  w.transform.corner_count = r->window_transform.corner_count;
  std::memcpy(w.transform.corners, r->window_transform.corners, sizeof w.transform.corners);
  w.transform.width = r->window_transform.width;
  w.transform.height = r->window_transform.height;
  std::memcpy(w.transform.tex_u, r->window_transform.tex_u, sizeof w.transform.tex_u);
  std::memcpy(w.transform.tex_v, r->window_transform.tex_v, sizeof w.transform.tex_v);
  std::memcpy(w.transform.proj_x, r->window_transform.proj_x, sizeof w.transform.proj_x);
  std::memcpy(w.transform.proj_y, r->window_transform.proj_y, sizeof w.transform.proj_y);
  w.transform.pos_x = r->window_transform.pos_x;
  w.transform.pos_y = r->window_transform.pos_y;
  w.transform.depth = r->window_transform.depth;
  w.transform.rot_x = r->window_transform.rot_x;
  w.transform.rot_y = r->window_transform.rot_y;
  w.transform.rot_z = r->window_transform.rot_z;
  w.transform.scale_x = r->window_transform.scale_x;
  w.transform.scale_y = r->window_transform.scale_y;
  w.transform.scale_z = r->window_transform.scale_z;
  w.transform.pivot_x = r->window_transform.pivot_x;
  w.transform.pivot_y = r->window_transform.pivot_y;
  w.transform.angle_x = r->window_angles[0];
  w.transform.angle_y = r->window_angles[1];
  w.transform.angle_z = r->window_angles[2];
  w.transform.clip_shape = shape;
}

// The geometry fields of a block over a live Transform (its span table and clip shape stay).
void put_geometry(Transform* to, const Transform& from) {
  to->corner_count = from.corner_count;
  std::memcpy(to->corners, from.corners, sizeof to->corners);
  to->width = from.width;
  to->height = from.height;
  std::memcpy(to->tex_u, from.tex_u, sizeof to->tex_u);
  std::memcpy(to->tex_v, from.tex_v, sizeof to->tex_v);
  std::memcpy(to->proj_x, from.proj_x, sizeof to->proj_x);
  std::memcpy(to->proj_y, from.proj_y, sizeof to->proj_y);
  to->pos_x = from.pos_x;
  to->pos_y = from.pos_y;
  to->depth = from.depth;
  to->rot_x = from.rot_x;
  to->rot_y = from.rot_y;
  to->rot_z = from.rot_z;
  to->angle_x = from.rot_x;
  to->angle_y = from.rot_y;
  to->angle_z = from.rot_z;
  to->scale_x = from.scale_x;
  to->scale_y = from.scale_y;
  to->scale_z = from.scale_z;
  to->pivot_x = from.pivot_x;
  to->pivot_y = from.pivot_y;
}

int snap_rebuild_object(ByteReader* in, SnapImages* images);

// An effect that puts a Sprite of its own on its object is made again, with the size it was
// made with, when the rebuilt object does not have it so (only CreateEffect's command makes
// it, perhaps of another size), so that the Sprite block goes back into the Sprite the effect
// makes; its own state block is read into it after. 0 when it cannot be made (the check
// before the load refuses such a record).
int remake_own_sprite_effect(SceneObject* o, const Record& r) {
  const EffectEntry* e = r.has_effect ? effect_find(r.effect) : nullptr;
  if (!e || !e->own_sprite || !r.has_sprite) return 1;
  int width = 0, height = 0;
  effect_size_of(r, e->kind, &width, &height);
  if (effect_kind(o) == e->kind && o->effect_size[0] == width && o->effect_size[1] == height)
    return 1;
  SceneRequest request{};
  request.owner_id = o->owner_id;
  request.name = r.effect;
  request.params[0] = width;
  request.params[1] = height;
  void* record = effect_create(r.effect, o, &request);
  if (!record) return 0;
  o->effect = record;
  return 1;
}

// The Sprite an effect left on an object whose command makes none: a Sprite of the object's
// own, clipped by its window, which the Sprite block then fills with the saved picture and
// place. Nothing for a record without such a Sprite; 0 when it cannot be made.
int put_left_sprite(SceneObject* o, const Record* r) {
  if (!r->has_sprite || !r->sprite_image.runtime || !spriteless(r->command)) return 1;
  Sprite* s = sprite_alloc();
  if (!s) return 0;
  transform_init(r->sprite_transform.width, r->sprite_transform.height, s->transform);
  s->owner = o;
  if (const ClipWindow* window = o->window) {
    s->clip = &window->clip32;
    s->transform->clip_shape = window->row_range;
  }
  o->sprite = s;
  return 1;
}

}  // namespace

namespace {

// Parses one record without changing anything; its identity and the identity its render
// target names (0 for none) go to the caller, who checks that the target is in the block.
// Parses the whole record into r without changing anything; with `read_images` every
// run-time image must read back.
int parse_record(ByteReader* in, SnapImages* images, Record* r, bool read_images) {
  if (!read_head(in, r) || !read_font(in, 0) || !read_body(in, r, images)) return 0;
  {
    if (read_images &&
        (!check_image(r->sprite_image, images) || !check_image(r->held_image, images)))
      return refuse(in);
    // Blocks whose resource the command's object cannot have: the rebuild would fail.
    if ((r->has_window && !command_of(r->command, "CreateWindow")) ||
        (r->has_camera && !command_of(r->command, "CreateCamera")) ||
        (r->has_cube && !command_of(r->command, "CreateCube")))
      return refuse(in);
    if (!hook_read(g_snap_hooks.text_read, nullptr, in) || !read_tweens(in, r) ||
        !read_trail(in, r) || !get_flag(in, &r->has_effect))
      return 0;
    if (r->has_effect && !bytes_get_text4(in, r->effect, sizeof r->effect)) return 0;
    // A Sprite on an object whose command makes none is an effect's, made again by the load,
    // or one an effect left, whose picture is in the slot.
    const EffectEntry* effect = r->has_effect ? effect_find(r->effect) : nullptr;
    if (r->has_sprite && spriteless(r->command) && !(effect && effect->own_sprite) &&
        !r->sprite_image.runtime)
      return refuse(in);
    // The effect's own state, read without an object: only checked.
    if (r->has_effect && !effect_find_restore(r->effect)(nullptr, in)) return refuse(in);
    if (!hook_read(g_snap_hooks.sound_read, nullptr, in) ||
        !hook_read(g_snap_hooks.movie_read, nullptr, in) || !read_tail(in, r) ||
        !hook_read(g_snap_hooks.loop_read, nullptr, in) || !read_after_loop(in, r))
      return 0;
    // An effect with a Sprite of its own is made again by the rebuild when the command does
    // not make it as it was: it must take the size it was made with.
    if (effect && effect->own_sprite && r->has_sprite) {
      int width = 0, height = 0;
      effect_size_of(*r, effect->kind, &width, &height);
      if (!effect_size_accepted(effect->kind, width, height)) return refuse(in);
    }
    return 1;
  }
}

int check_record(ByteReader* in, SnapImages* images, int* identity, int* target) {
  *identity = *target = 0;
  Record* r = new (std::nothrow) Record;
  if (!r) return refuse(in);
  struct Free {
    Record* r;
    ~Free() { delete r; }
  } free_record{r};
  if (!parse_record(in, images, r, true)) return 0;
  *identity = r->ints[0];
  if (r->has_target) *target = r->target;
  return 1;
}

}  // namespace

int snap_read_object(ByteReader* in, SnapImages* images, int check) {
  if (!check) return snap_rebuild_object(in, images);
  int identity = 0, target = 0;
  return check_record(in, images, &identity, &target);
}

namespace {

// The rebuild of one record: `in` stands at the record's start.
int snap_rebuild_object(ByteReader* in, SnapImages* images) {
  Record* r = new (std::nothrow) Record;
  if (!r) return 0;
  struct Free {
    Record* r;
    ~Free() { delete r; }
  } free_record{r};
  const ByteReader record_start = *in;
  if (!read_head(in, r)) return 0;
  // The saved font becomes the default text font, so the command lays its text out alike.
  if (!read_font(in, 1) || !read_body(in, r, images)) return 0;
  std::snprintf(g_restoring_text_name, sizeof g_restoring_text_name, "%s", r->name);
  if (!g_snap_hooks.exec_command || !g_snap_hooks.context_id) return 0;
  const int id = g_snap_hooks.context_id(r->owner_id);
  if (id < 0) return 0;
  const int ran = g_snap_hooks.exec_command(r->owner_id, r->name_space, r->command);
  g_restoring_text_name[0] = '\0';
  if (!ran) return 0;
  SceneObject* o = newest_saveable();
  if (!o || std::strcmp(o->name, r->name) != 0) return 1;
  char path[OBJ_NAME_BYTES];
  if (!obj_full_path(o, path, sizeof path)) return 0;
  // The effect block and the size its effect was made with, read ahead (the rebuild must
  // know the effect before it puts the Sprite block back).
  Record* ahead = new (std::nothrow) Record;
  if (!ahead) return 0;
  struct FreeAhead {
    Record* r;
    ~FreeAhead() { delete r; }
  } free_ahead{ahead};
  ByteReader ahead_in = record_start;
  if (!parse_record(&ahead_in, images, ahead, false)) return 0;

  scene_lock();
  std::memcpy(o->alias, r->alias, sizeof o->alias);
  o->identity = uint32_t(r->ints[0]);
  o->saved_left = uint32_t(r->ints[1]);
  o->saved_right = uint32_t(r->ints[2]);
  o->saved_up = uint32_t(r->ints[3]);
  o->saved_down = uint32_t(r->ints[4]);
  o->locked = r->ints[5];
  o->disused = r->ints[6];
  o->hideable = r->ints[7];
  o->clickable = r->ints[8];
  o->z_order = r->ints[9];
  o->relative = r->ints[11];
  o->x = r->ints[12], o->y = r->ints[13], o->z = r->ints[14];
  o->base_x = r->ints[15], o->base_y = r->ints[16], o->base_z = r->ints[17];
  bool ok = true;
  if (r->has_camera) {
    if (!o->camera || o->camera->owner != o) ok = false;
    else {
      Camera& c = *o->camera;
      int* f[9] = {&c.x0, &c.y0, &c.z0, &c.x, &c.y, &c.z, &c.angle_x, &c.angle_y, &c.angle_z};
      for (int i = 0; i < 9; i++) *f[i] = r->camera[i];
      c.reproject = 1;
    }
  }
  if (ok && r->has_cube) {
    if (!o->cube) ok = false;
    else {
      Cube& c = *o->cube;
      int* f[7] = {&c.fov, &c.x, &c.y, &c.z, &c.scale_x, &c.scale_y, &c.scale_z};
      for (int i = 0; i < 7; i++) *f[i] = r->cube[i];
      c.angle_x = r->cube[7], c.angle_y = r->cube[8], c.angle_z = r->cube[9];
      std::memcpy(c.orientation, &r->cube[10], sizeof c.orientation);
      c.matrices_valid = 0;
      c.redraw = 1;
    }
  }
  if (ok && r->has_window) {
    if (!o->window || o->window->owner != o) ok = false;
    else put_window(o, r);
  }
  if (ok && r->has_proxy) {
    if (!o->proxy || o->proxy->owner != o) ok = false;
    else if (o->proxy->sprite && o->proxy->sprite->transform)
      put_geometry(o->proxy->sprite->transform, r->proxy_transform);
  }
  if (ok && !remake_own_sprite_effect(o, *ahead)) ok = false;
  if (ok && !o->sprite && !put_left_sprite(o, r)) ok = false;
  if (ok && r->has_sprite) {
    Sprite* s = o->sprite;
    if (!s || !s->transform) ok = false;
    else {
      // Whether the Sprite owns its image is what the command just made, not the saved flag.
      s->x = r->sprite_x;
      s->y = r->sprite_y;
      s->opacity = r->opacity;
      s->blend_mode = r->blend;
      put_geometry(s->transform, r->sprite_transform);
      if (r->sprite_image.runtime &&
          !replace_image(&s->image, &s->owns_image, o, r->sprite_image, images))
        ok = false;
      if (ok) {
        apply_sprite_filters(o, r->sprite_image);
        sprite_set_blend_mode(s, s->blend_mode);
      }
    }
  }
  if (ok && r->has_held) {
    if (r->held_image.runtime && !replace_image(&o->image, nullptr, o, r->held_image, images))
      ok = false;
    if (ok) apply_held_filters(o, r->held_image);
  }
  scene_unlock();
  if (!ok) return 0;
  if (!hook_read(g_snap_hooks.text_read, o, in))
    return 0;
  if (!read_tweens(in, r)) return 0;
  restore_tweens(o, id, path, r);
  if (!read_trail(in, r)) return 0;
  scene_lock();
  if (r->has_trail) {
    Trail& t = o->trail;
    if (!t.copies) {
      t.copies = static_cast<Transform*>(mem_alloc(sizeof(Transform) * SNAP_TRAIL_ENTRIES));
      if (t.copies)
        std::memset(static_cast<void*>(t.copies), 0, sizeof(Transform) * SNAP_TRAIL_ENTRIES);
    }
    if (!t.copies) ok = false;
    else {
      t.enabled = 1;
      t.order = r->trail[0], t.count = r->trail[1], t.opacity = r->trail[2];
      t.interval = r->trail[3];
      for (int i = 0; i < 3; i++) t.delays[i] = r->trail[4 + i];
      for (int i = 0; i < TRAIL_MAX_COPIES; i++) t.copy_x[i] = r->trail_x[i], t.copy_y[i] = r->trail_y[i];
      for (int i = 0; i < SNAP_TRAIL_ENTRIES; i++) put_geometry(&t.copies[i], r->trail_copies[i]);
    }
  }
  if (ok && !get_flag(in, &r->has_effect)) ok = false;
  if (ok && r->has_effect) {
    if (!bytes_get_text4(in, r->effect, sizeof r->effect)) ok = false;
    else {
      std::memcpy(o->effect_name, r->effect, sizeof o->effect_name);
      ok = effect_find_restore(r->effect)(o, in) != 0 && !in->failed;
      // A split falls on from the place it was made at, read ahead with the record's end.
      if (ok && ahead->has_split) effect_split_resume(o, &ahead->split);
    }
  }
  scene_unlock();
  if (!ok) return 0;
  if (!hook_read(g_snap_hooks.sound_read, o, in) ||
      !hook_read(g_snap_hooks.movie_read, o, in) ||
      !read_tail(in, r))
    return 0;
  scene_lock();
  // A code of 0 or one naming no function keeps the constructor's slot.
  ObjSlot* slots[3] = {&o->on_text, &o->on_draw, &o->on_activate};
  for (int i = 0; i < 3; i++)
    if (ObjSlot f = snap_callback_from_id(r->callbacks[i])) *slots[i] = f;
  if (r->has_scrollbar && o->scrollbar) {
    Scrollbar& b = *o->scrollbar;
    b.active = r->scrollbar[0];
    b.current_index = r->scrollbar[1];
    b.step = r->scrollbar[2];
    // A thumb that is the object's Sprite has its place from the Sprite block already,
    // which is where it was shown (a Move takes it off its track).
    if (b.thumb && !(b.thumb == o->sprite && r->has_sprite))
      b.thumb->x = r->scrollbar[3], b.thumb->y = r->scrollbar[4];
  }
  scene_unlock();
  if (!hook_read(g_snap_hooks.loop_read, o, in) ||
      !read_after_loop(in, r))
    return 0;
  scene_lock();
  o->saved_render_target = r->has_target && o->sprite ? uint32_t(r->target) : 0;
  obj_note_borrows(o);  // a picture put back from the save may be another object's
  scene_unlock();
  if (r->has_choice && o->is_choice) {
    for (int i = 0; i < 4; i++) {
      if (r->parts[i]) continue;
      char part[REQUEST_PATTERN_BYTES];
      if (std::snprintf(part, sizeof part, "%s/%s", path, kChoiceParts[i]) <
          int(sizeof part))
        scene_delete(id, part);
    }
  }
  scene_lock();
  if (o->sprite && o->sprite->transform)
    sprite_project(o->sprite->transform, o->camera, FRAME_HEIGHT, o->sprite->x,
                   o->sprite->y);
  if (o->on_proxy_render && o->proxy)
    o->on_proxy_render(o->proxy, o->parent && o->parent->proxy ? o->parent->proxy : nullptr);
  scene_unlock();
  return 1;
}

}  // namespace

// ---- The block ----

namespace {

// The header's 16 bytes, of a block of `size` bytes.
bool header_ok(const uint8_t* head, uint32_t size, uint32_t* count) {
  if (!head || size < SNAP_HEADER_BYTES || std::memcmp(head, "QVSF", 4) != 0) return false;
  ByteReader in = bytes_reader(head + 4, 12);
  uint32_t signature = 0, total = 0, n = 0;
  bytes_get_u32(&in, &signature);
  bytes_get_u32(&in, &total);
  bytes_get_u32(&in, &n);
  const uint64_t expected = uint64_t(n) * SNAP_RECORD_BYTES + SNAP_HEADER_BYTES;
  if (signature != SNAP_SIGNATURE || expected != total || expected > size ||
      n > g_snap_record_limit.load())
    return false;
  *count = n;
  return true;
}

// A snapshot block read from its start, one record at a time: from a whole block in memory,
// or from the packed container it is stored in, unpacked a record at a time so the block is
// never held whole.
class RecordSource {
 public:
  RecordSource(const uint8_t* block, uint32_t size) : block_(block), size_(size) {}
  RecordSource(const uint8_t* container, uint32_t size, uint8_t key)
      : block_(container), size_(size), key_(key), packed_(true) {}
  RecordSource(const RecordSource&) = delete;
  RecordSource& operator=(const RecordSource&) = delete;
  ~RecordSource() {
    if (reader_) {
      container_reader_end(reader_);
      delete reader_;
    }
    mem_free(record_);
  }

  // Reads and checks the header; *count is its count of records.
  bool begin(uint32_t* count) {
    if (!packed_) return header_ok(block_, size_, count);
    uint32_t length = 0;
    reader_ = new (std::nothrow) ContainerReader;
    record_ = static_cast<uint8_t*>(mem_alloc_unzeroed(SNAP_RECORD_BYTES));
    if (!reader_ || !record_ ||
        !container_reader_begin(reader_, block_, size_, key_, snap_block_limit(), &length))
      return false;
    uint8_t head[SNAP_HEADER_BYTES];
    return container_reader_read(reader_, head, SNAP_HEADER_BYTES) &&
           header_ok(head, length, count);
  }

  // A reader over record i (the records are read in order, each once).
  bool next(uint32_t i, ByteReader* out) {
    if (!packed_) {
      *out = bytes_reader(block_ + SNAP_HEADER_BYTES + size_t(i) * SNAP_RECORD_BYTES,
                          SNAP_RECORD_BYTES);
      return true;
    }
    if (!container_reader_read(reader_, record_, SNAP_RECORD_BYTES)) return false;
    *out = bytes_reader(record_, SNAP_RECORD_BYTES);
    return true;
  }

  // After the last record: a packed block must unpack whole to its stated length.
  bool finish() {
    if (!packed_) return true;
    const bool ok = container_reader_finish(reader_) != 0;
    delete reader_;
    reader_ = nullptr;
    return ok;
  }

 private:
  const uint8_t* block_;
  uint32_t size_;
  uint8_t key_ = 0;
  bool packed_ = false;
  ContainerReader* reader_ = nullptr;
  uint8_t* record_ = nullptr;
};

int read_all(RecordSource& source, SnapImages* images, int check) {
  if (images) images->refused_record = -1;
  uint32_t count = 0;
  if (!source.begin(&count)) return 0;
  std::vector<int> identities, targets;
  for (uint32_t i = 0; i < count; i++) {
    ByteReader in;
    const bool read = source.next(i, &in);
    int identity = 0, target = 0;
    const int ok = !read                ? 0
                   : check              ? check_record(&in, images, &identity, &target)
                                        : snap_read_object(&in, images, 0);
    if (!ok || in.failed) {
      if (images) images->refused_record = int(i);
      return 0;
    }
    identities.push_back(identity);
    if (target) targets.push_back(target);
  }
  if (!source.finish()) return 0;
  // A render target names an object of the block: the final pass links nothing else.
  if (!targets.empty()) std::sort(identities.begin(), identities.end());
  for (int target : targets)
    if (!std::binary_search(identities.begin(), identities.end(), target)) return 0;
  return 1;
}

int check_owners(RecordSource& source, const int* owners, size_t count, int* refused_record) {
  if (refused_record) *refused_record = -1;
  uint32_t records = 0;
  if (!source.begin(&records)) return 0;
  for (uint32_t i = 0; i < records; i++) {
    ByteReader in;
    int owner = 0;
    if (!source.next(i, &in) || !get_i32(&in, &owner) || !owners ||
        std::find(owners, owners + count, owner) == owners + count) {
      if (refused_record) *refused_record = int(i);
      return 0;
    }
  }
  return source.finish() ? 1 : 0;
}

int load_all(RecordSource& source, SnapImages* images) {
  if (!read_all(source, images, 0)) return 0;
  // New identities come after every restored one.
  uint32_t highest = 0;
  scene_lock();
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
    if (n->object && n->object->identity > highest) highest = n->object->identity;
  scene_unlock();
  obj_identity_raise(highest);
  return 1;
}

// Where the writer puts the block: `begin` learns its total length, `put` takes its bytes in
// order (the header, then each record's whole slot).
struct BlockSink {
  bool (*begin)(void* context, uint32_t total);
  bool (*put)(void* context, const uint8_t* bytes, uint32_t n);
  void* context;
};

bool write_block(int slot, SnapImages* images, const BlockSink& sink) {
  if (images) images->slot = slot, images->count = 0;
  // One record's slot: each record is written into it, the rest of it zeroed, and handed on.
  uint8_t* record = static_cast<uint8_t*>(mem_alloc_unzeroed(SNAP_RECORD_BYTES));
  if (!record) return false;
  scene_lock();
  render_list_sort_by_creation();
  uint32_t count = 0;
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
    if (n->object && n->object->saveable && !n->object->not_saved) count++;
  // The saved objects by address, so that a record finds its render target's owner at once.
  g_saved_objects.objects =
      static_cast<SceneObject**>(mem_alloc_unzeroed(size_t(count ? count : 1) * sizeof(SceneObject*)));
  if (g_saved_objects.objects) {
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
      if (n->object && n->object->saveable && !n->object->not_saved)
        g_saved_objects.objects[g_saved_objects.count++] = n->object;
    std::sort(g_saved_objects.objects, g_saved_objects.objects + g_saved_objects.count,
              std::less<SceneObject*>());
  }
  const uint64_t total = uint64_t(count) * SNAP_RECORD_BYTES + SNAP_HEADER_BYTES;
  // More records than a load reads back fail the save.
  bool ok = count <= g_snap_record_limit.load() && sink.begin(sink.context, uint32_t(total));
  if (ok) {
    uint8_t head_bytes[SNAP_HEADER_BYTES];
    ByteWriter head = bytes_writer_over(head_bytes, SNAP_HEADER_BYTES);
    bytes_put(&head, "QVSF", 4);
    bytes_put_u32(&head, SNAP_SIGNATURE);
    bytes_put_u32(&head, uint32_t(total));
    bytes_put_u32(&head, count);
    ok = !head.failed && sink.put(sink.context, head_bytes, SNAP_HEADER_BYTES);
  }
  for (RenderNode* n = g_render_lists[0].head.next; ok && n; n = n->next) {
    SceneObject* o = n->object;
    if (!o || !o->saveable || o->not_saved) continue;
    // A record that does not fit its slot is written again without its trail; one that
    // still does not fit fails the save (a cut record could not be rebuilt). The writer
    // over the slot fails only on a write past its end.
    const int first_image = images ? images->count : 0;
    ByteWriter w = bytes_writer_over(record, SNAP_RECORD_BYTES);
    int written = snap_write_object(&w, o, images, 1);
    if (w.failed) {
      if (images) images->count = first_image;
      w = bytes_writer_over(record, SNAP_RECORD_BYTES);
      written = snap_write_object(&w, o, images, 0);
    }
    ok = written && !w.failed;
    if (ok) {
      std::memset(record + w.size, 0, SNAP_RECORD_BYTES - w.size);
      ok = sink.put(sink.context, record, SNAP_RECORD_BYTES);
    }
  }
  mem_free(g_saved_objects.objects);
  g_saved_objects = SavedObjects{};
  render_list_sort(1);
  scene_unlock();
  mem_free(record);
  return ok;
}

struct WholeBlock {
  uint8_t* block = nullptr;
  uint32_t used = 0, total = 0;
};

bool whole_begin(void* context, uint32_t total) {
  WholeBlock* b = static_cast<WholeBlock*>(context);
  b->block = static_cast<uint8_t*>(mem_alloc_unzeroed(total));
  b->total = total;
  return b->block != nullptr;
}

bool whole_put(void* context, const uint8_t* bytes, uint32_t n) {
  WholeBlock* b = static_cast<WholeBlock*>(context);
  if (n > b->total - b->used) return false;
  std::memcpy(b->block + b->used, bytes, n);
  b->used += n;
  return true;
}

bool packer_begin(void* context, uint32_t total) {
  ContainerPacker* p = static_cast<ContainerPacker*>(context);
  return container_packer_begin(p, total, p->key) != 0;
}

bool packer_put(void* context, const uint8_t* bytes, uint32_t n) {
  return container_packer_feed(static_cast<ContainerPacker*>(context), bytes, n) != 0;
}

}  // namespace

uint8_t* snap_save(int slot, uint32_t* size, SnapImages* images) {
  WholeBlock b;
  if (!write_block(slot, images, BlockSink{whole_begin, whole_put, &b}) || b.used != b.total) {
    mem_free(b.block);
    return nullptr;
  }
  if (size) *size = b.total;
  return b.block;
}

uint8_t* snap_save_packed(int slot, uint8_t key, uint32_t* size, SnapImages* images) {
  ContainerPacker p{};
  p.key = key;
  uint8_t* container = nullptr;
  uint32_t container_size = 0;
  if (!write_block(slot, images, BlockSink{packer_begin, packer_put, &p}) ||
      !container_packer_finish(&p, &container, &container_size)) {
    container_packer_abort(&p);
    return nullptr;
  }
  if (size) *size = container_size;
  return container;
}

int snap_check(const uint8_t* block, uint32_t size, SnapImages* images) {
  RecordSource source(block, size);
  return read_all(source, images, 1);
}

int snap_check_owners(const uint8_t* block, uint32_t size, const int* owners, size_t count,
                      int* refused_record) {
  RecordSource source(block, size);
  return check_owners(source, owners, count, refused_record);
}

int snap_load(const uint8_t* block, uint32_t size, SnapImages* images) {
  RecordSource source(block, size);
  return load_all(source, images);
}

int snap_check_packed(const uint8_t* container, uint32_t size, uint8_t key,
                      SnapImages* images) {
  RecordSource source(container, size, key);
  return read_all(source, images, 1);
}

int snap_check_owners_packed(const uint8_t* container, uint32_t size, uint8_t key,
                             const int* owners, size_t count, int* refused_record) {
  RecordSource source(container, size, key);
  return check_owners(source, owners, count, refused_record);
}

int snap_load_packed(const uint8_t* container, uint32_t size, uint8_t key, SnapImages* images) {
  RecordSource source(container, size, key);
  return load_all(source, images);
}

namespace {

// The objects of a list by identity, the first in list order of each identity found first;
// made on the first look-up. Without memory for it the list is searched.
class IdentityIndex {
 public:
  explicit IdentityIndex(RenderList* list) : list_(list) {}
  IdentityIndex(const IdentityIndex&) = delete;
  IdentityIndex& operator=(const IdentityIndex&) = delete;
  ~IdentityIndex() { mem_free(entries_); }

  SceneObject* find(uint32_t identity) {
    if (!identity) return nullptr;
    if (!built_) build();
    if (!entries_) {
      for (RenderNode* n = list_->head.next; n; n = n->next)
        if (n->object && n->object->identity == identity) return n->object;
      return nullptr;
    }
    const Entry* begin = entries_;
    const Entry* end = entries_ + count_;
    const Entry* at = std::lower_bound(begin, end, identity,
                                       [](const Entry& e, uint32_t id) { return e.identity < id; });
    return at != end && at->identity == identity ? at->object : nullptr;
  }

 private:
  struct Entry {
    uint32_t identity;
    size_t order;
    SceneObject* object;
  };

  void build() {
    built_ = true;
    size_t count = 0;
    for (RenderNode* n = list_->head.next; n; n = n->next) count += n->object != nullptr;
    entries_ = static_cast<Entry*>(mem_alloc_unzeroed((count ? count : 1) * sizeof(Entry)));
    if (!entries_) return;
    for (RenderNode* n = list_->head.next; n; n = n->next)
      if (n->object) entries_[count_] = Entry{n->object->identity, count_, n->object}, count_++;
    std::sort(entries_, entries_ + count_, [](const Entry& a, const Entry& b) {
      return a.identity != b.identity ? a.identity < b.identity : a.order < b.order;
    });
  }

  RenderList* list_;
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  bool built_ = false;
};

}  // namespace

int scene_restore_after_load() {
  scene_lock();
  RenderList* list = render_list_head();
  if (!list->head.next) list = &g_render_lists[0];
  // The links name objects by identity; the pass below changes no identity and no order.
  IdentityIndex index(list);
  auto by_identity = [&index](uint32_t identity) { return index.find(identity); };
  bool ok = true;
  for (RenderNode* n = list->head.next; n && ok; n = n->next) {
    SceneObject* o = n->object;
    if (!o) continue;
    if (o->window && o->window->owner == o) obj_update_clip(o);
    if (Sprite* s = o->sprite) {
      if (o->cube) {
        cube_update_matrices(o->cube);
      } else if (s->transform) {
        sprite_project(s->transform, o->camera, FRAME_HEIGHT, s->x, s->y);
      }
      sprite_set_blend_mode(s, s->blend_mode);
    }
    if (o->on_proxy_render && o->proxy) o->proxy->redraw = 0;
    if (g_snap_hooks.after_load && !g_snap_hooks.after_load(o)) ok = false;
    if (o->saved_render_target) {
      SceneObject* owner = by_identity(o->saved_render_target);
      if (!owner || !owner->sprite || !owner->sprite->image || !o->sprite) ok = false;
      else o->sprite->render_target = owner->sprite->image;
    }
    o->up = by_identity(o->saved_up);
    o->down = by_identity(o->saved_down);
    o->left = by_identity(o->saved_left);
    o->right = by_identity(o->saved_right);
    obj_note_borrows(o);
  }
  if (ok) dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  scene_unlock();
  return ok ? 1 : 0;
}
