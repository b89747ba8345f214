/*
 * Keeps the registry of screen effects by name and the helpers the effect kinds share. A name is
 * looked up in g_effect_registry for its create, save and restore functions; effect_create builds
 * the record, which begins with its kind as an int, and the object holds it in its effect field
 * beside draw, step and release slots that effect_reset puts back to defaults. The layer and piece
 * helpers install or prepare the Sprites an effect draws with. The eased helpers turn a request's
 * start, end, time and easing name into a per-frame table and a fixed-point frame counter, and
 * save a block that effect_eased_recreate replays.
 */
#include "scene/effect.h"

#include <cstring>

#include "core/mem.h"
#include "core/settings.h"
#include "core/text.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/ease.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

// Order matters to effect_find_kind, which returns the first entry of a kind: EFFECT_KIND_WAVE
// gives LowWave and EFFECT_KIND_SPLIT gives SoftSplit. The fifth field marks kinds that install
// their own Sprite, which effect_create checks; the null-named entry ends every scan.
const EffectEntry g_effect_registry[] = {
    {"Plain", effect_plain_create, effect_plain_save, effect_plain_restore, 1, EFFECT_KIND_PLAIN},
    {"NegaPosi", effect_negaposi_create, effect_state_none, effect_state_none,
      1, EFFECT_KIND_NEGAPOSI},
    {"Monochrome", effect_monochrome_create, effect_state_none, effect_state_none,
      1, EFFECT_KIND_MONOCHROME},
    {"Sepia", effect_sepia_create, effect_state_none, effect_state_none, 1, EFFECT_KIND_SEPIA},
    {"MorvikBlue", effect_morvikblue_create, effect_state_none, effect_state_none,
      1, EFFECT_KIND_MORVIKBLUE},
    {"Lens", effect_lens_create, effect_state_none, effect_state_none, 1, EFFECT_KIND_LENS},
    {"Mosaic", effect_mosaic_create, effect_mosaic_save, effect_mosaic_restore,
      0, EFFECT_KIND_MOSAIC},
    {"LowWave", effect_wave_create, effect_wave_save, effect_wave_restore, 0, EFFECT_KIND_WAVE},
    {"MiddleWave", effect_wave_create, effect_wave_save, effect_wave_restore, 0, EFFECT_KIND_WAVE},
    {"HighWave", effect_wave_create, effect_wave_save, effect_wave_restore, 0, EFFECT_KIND_WAVE},
    {"SuperWave", effect_wave_create, effect_wave_save, effect_wave_restore, 0, EFFECT_KIND_WAVE},
    {"Spiral", effect_spiral_create, effect_state_none, effect_state_none, 0, EFFECT_KIND_SPIRAL},
    {"SoftSplit", effect_split_create, effect_split_save, effect_split_restore,
      0, EFFECT_KIND_SPLIT},
    {"Split", effect_split_create, effect_split_save, effect_split_restore, 0, EFFECT_KIND_SPLIT},
    {"HardSplit", effect_split_create, effect_split_save, effect_split_restore,
      0, EFFECT_KIND_SPLIT},
    {"TurnOver", effect_turnover_create, effect_state_none, effect_state_none,
      0, EFFECT_KIND_TURNOVER},
    {"Ripple", effect_ripple_create, effect_ripple_save, effect_ripple_restore,
      0, EFFECT_KIND_RIPPLE},
    {"Drop", effect_drop_create, effect_drop_save, effect_drop_restore, 1, EFFECT_KIND_DROP},
    {"FloatBubble", effect_floatbubble_create, effect_state_none, effect_state_none,
      1, EFFECT_KIND_FLOATBUBBLE},
    {"Rain", effect_rain_create, effect_rain_save, effect_rain_restore, 1, EFFECT_KIND_RAIN},
    {"LookupRain", effect_lookuprain_create, effect_state_none, effect_state_none,
      1, EFFECT_KIND_LOOKUPRAIN},
    {nullptr, nullptr, nullptr, nullptr, 0, EFFECT_KIND_NONE},
};

const EffectEntry* effect_find(const char* name) {
  if (!name) return nullptr;
  for (const EffectEntry* e = g_effect_registry; e->name; ++e) {
    const size_t n = std::strlen(e->name);
    // An entry matches when its name is a prefix of the argument followed by the end, a tab or a
    // space: "Split 8" finds Split, while "Splits" and "SoftSplitX" find nothing.
    if (std::strncmp(name, e->name, n) != 0) continue;
    const char next = name[n];
    if (next == '\0' || next == '\t' || next == ' ') return e;
  }
  return nullptr;
}

const EffectEntry* effect_find_kind(int kind) {
  if (kind == EFFECT_KIND_NONE) return nullptr;
  for (const EffectEntry* e = g_effect_registry; e->name; ++e)
    if (e->kind == kind) return e;
  return nullptr;
}

EffectCreate effect_find_create(const char* name) {
  const EffectEntry* e = effect_find(name);
  // An unknown name gets the no-op functions rather than null, so callers can call the result
  // directly.
  return e ? e->create : static_cast<EffectCreate>(effect_none);
}

EffectSave effect_find_save(const char* name) {
  const EffectEntry* e = effect_find(name);
  return e ? e->save : static_cast<EffectSave>(effect_state_none);
}

EffectRestore effect_find_restore(const char* name) {
  const EffectEntry* e = effect_find(name);
  return e ? e->restore : static_cast<EffectRestore>(effect_state_none);
}

int effect_sprite_replaceable(const SceneObject* object) {
  // No object or no Sprite means nothing to replace, so the effect may install its own.
  if (!object || !object->sprite) return 1;
  // A mask's or stencil's Sprite is its proxy's; a picture inside one has its own.
  return !(obj_owns_proxy(object) || object->scrollbar || object->cube || object->movie ||
           object->text);
}

int effect_size_accepted(int kind, int width, int height) {
  switch (kind) {
    case EFFECT_KIND_PLAIN:
    case EFFECT_KIND_NEGAPOSI:
    case EFFECT_KIND_MONOCHROME:
    case EFFECT_KIND_SEPIA:
    case EFFECT_KIND_MORVIKBLUE:
      return width > 0 && height > 0 && width <= IMAGE_MAX_SIDE && height <= IMAGE_MAX_SIDE;
    case EFFECT_KIND_LENS:
      return width == height && width >= 1 && width <= FRAME_WIDTH;
    case EFFECT_KIND_DROP:
    case EFFECT_KIND_RAIN:
    case EFFECT_KIND_LOOKUPRAIN:
      // A layer of at most 576 rows.
      return width > 0 && height > 0 && width <= IMAGE_MAX_SIDE;
    default:
      return 1;
  }
}

void* effect_create(const char* name, SceneObject* object, SceneRequest* request) {
  const EffectEntry* e = effect_find(name);
  if (!e) return effect_none(object, request);
  // An own-Sprite kind is refused for an object whose Sprite serves something else; the refusal
  // returns null, like an unknown name.
  if (e->own_sprite && !effect_sprite_replaceable(object)) return nullptr;
  void* record = e->create(object, request);
  // The size is recorded only on success, and request is read then, so it must be non-null
  // whenever a record comes back for an object.
  if (record && object) {
    object->effect_size[0] = request->params[0];
    object->effect_size[1] = request->params[1];
  }
  return record;
}

int effect_reset(SceneObject* object, int) {
  if (!object) return 0;
  // Only the record's block is freed; on_effect_release is not called here.
  mem_free(object->effect);
  object->effect = nullptr;
  std::memset(object->effect_name, 0, sizeof object->effect_name);
  object->on_effect_draw = sprite_draw;
  object->on_effect_step = static_cast<ObjSlot>(effect_none);
  object->on_effect_release = static_cast<EffectReleaseSlot>(effect_none);
  object->effect_size[0] = object->effect_size[1] = 0;
  return 1;
}

// No-op defaults: no record, a step or release that reports 0, and a save or restore that reports
// success with nothing written or read.
void* effect_none(SceneObject*, SceneRequest*) { return nullptr; }
int effect_none(SceneObject*) { return 0; }
int effect_none(SceneObject*, int) { return 0; }
int effect_state_none(SceneObject*, ByteWriter*) { return 1; }
int effect_state_none(SceneObject*, ByteReader*) { return 1; }

const Image* effect_base_image(const SceneObject* object) {
  const Sprite* sprite = object ? object->sprite : nullptr;
  if (!sprite) return nullptr;
  // Mosaic and ripple draw through a work image; while the Sprite shows it, the saved image is the
  // picture beneath, so callers get the original rather than the effect's output.
  if (effect_kind(object) == EFFECT_KIND_MOSAIC) {
    const MosaicRecord* r = static_cast<const MosaicRecord*>(object->effect);
    if (sprite->image == r->work && r->saved) return r->saved;
  } else if (effect_kind(object) == EFFECT_KIND_RIPPLE) {
    const RippleRecord* r = static_cast<const RippleRecord*>(object->effect);
    if (sprite->image == r->work && r->saved) return r->saved;
  }
  return sprite->image;
}

int effect_kind(const SceneObject* object) {
  if (!object || !object->effect) return EFFECT_KIND_NONE;
  // Every record starts with its kind as an int, read here without knowing the record's type.
  return *static_cast<const int*>(object->effect);
}

void effect_release_current(SceneObject* object) {
  if (object && object->effect && object->on_effect_release)
    object->on_effect_release(object, 1);
}

void effect_release_pieces(SceneObject* object) {
  const int kind = effect_kind(object);
  // Only split and turnover records are released here; records of other kinds stay.
  if (kind == EFFECT_KIND_SPLIT || kind == EFFECT_KIND_TURNOVER) effect_release_current(object);
}

void effect_set_name(SceneObject* object, const char* name) {
  std::memset(object->effect_name, 0, sizeof object->effect_name);
  if (!name) return;
  // At most sizeof - 1 bytes are copied after the zeroing, so the name is always terminated and a
  // longer one is cut.
  const size_t n = strnlen(name, sizeof object->effect_name - 1);
  std::memcpy(object->effect_name, name, n);
}

void effect_put_sprite(SceneObject* object, Sprite* sprite) {
  Sprite* old = object->sprite;
  if (sprite) sprite->from_effect = 1;
  object->sprite = sprite;
  obj_note_borrows(object);
  // The old Sprite is dropped only when it differs from the new one and this object owns it; a
  // borrowed one stays with its owner.
  if (!old || old == sprite || old->owner != object) return;
  // The old picture goes: objects that show its image let go of it first.
  Image* image = old->image;
  // Viewers let go of the image only when the Sprite owns it and the image belongs to this object
  // or to nobody.
  if (image && old->owns_image && (image->owner == object || !image->owner))
    obj_forget_image(object, image);
  sprite_drop(&old);
}

void effect_dirty_window(const SceneObject* object) {
  const ClipWindow* w = object->window;
  // Without a clip window the whole frame is marked dirty.
  if (w)
    dirty_rect_add(w->screen_x, w->screen_y, w->screen_w, w->screen_h);
  else
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
}

void effect_path_clear(Point3* path) {
  for (int i = 0; i < PATH_POINTS; ++i) path[i] = Point3{PATH_UNSET, PATH_UNSET, 0};
}

Sprite* effect_make_layer(SceneObject* object, int width, int height) {
  // Only the height is held to the frame; the width is the caller's.
  if (height > FRAME_HEIGHT) height = FRAME_HEIGHT;
  Sprite* layer = sprite_from_new_image(width, height, 0, 0);
  if (!layer) return nullptr;
  layer->owner = object;
  layer->image->owner = object;
  layer->x = object->x;
  layer->y = object->y;
  // A windowed object's layer points at the window's clip and row range rather than copying them.
  if (const ClipWindow* window = object->window) {
    layer->clip = &window->clip32;
    layer->transform->clip_shape = window->row_range;
  }
  sprite_project(layer->transform, nullptr, SPAN_ROWS, layer->x, layer->y);
  effect_put_sprite(object, layer);
  return layer;
}

Sprite* effect_piece(Sprite* piece, const Sprite* picture) {
  if (!piece) return nullptr;
  piece->clip = picture->clip;
  piece->transform->clip_shape = picture->transform ? picture->transform->clip_shape : nullptr;
  return piece;
}

const double* effect_piece_matrix(const Transform* t, PieceMatrices* matrices) {
  const int key[6] = {t->rot_x, t->rot_y, t->rot_z, t->scale_x, t->scale_y, t->scale_z};
  int slot = 0;
  while (slot < matrices->count && std::memcmp(matrices->key[slot], key, sizeof key) != 0) ++slot;
  if (slot == matrices->count) {
    slot = matrices->next;
    matrices->next = (matrices->next + 1) % PieceMatrices::kSlots;
    if (matrices->count < PieceMatrices::kSlots) ++matrices->count;
    std::memcpy(matrices->key[slot], key, sizeof key);
    sprite_matrix(t, matrices->m[slot]);
  }
  return matrices->m[slot];
}

void effect_piece_project(Sprite* piece, PieceMatrices* matrices, int x, int y) {
  Transform* t = piece->transform;
  sprite_project_by(t, effect_piece_matrix(t, matrices), SPAN_ROWS, x, y);
}

int effect_var_number(const char* name, double* value) {
  if (!g_settings_vars.get_number) return 0;
  return g_settings_vars.get_number(name, value);
}

int effect_var_text(const char* name, char* buffer, size_t size) {
  if (!g_settings_vars.get_text || !buffer || size == 0) return 0;
  // The buffer is emptied first, so a failed lookup leaves an empty string.
  buffer[0] = '\0';
  return g_settings_vars.get_text(name, buffer, size);
}

// ---- Eased effects ----

int effect_eased_begin(EasedState* state, const SceneObject* object,
                       const SceneRequest* request) {
  if (!state || !object || !request) return 0;
  // The unsigned cast makes a negative start or end fail the same test as one over 1000.
  if (uint32_t(request->params[0]) > 1000 || uint32_t(request->params[1]) > 1000) return 0;
  if (!object->sprite) return 0;
  state->start = request->params[0];
  state->end = request->params[1];
  state->duration = request->time;
  std::memset(state->easing, 0, sizeof state->easing);
  if (request->easing) {
    const size_t n = strnlen(request->easing, sizeof state->easing - 1);
    std::memcpy(state->easing, request->easing, n);
  }
  const int index = g_display.frame_rate_index;
  const double fps =
      index < FRAME_RATE_COUNT ? g_display.frame_fps[index] : 60.0;
  // Worked: 500 ms at 60 fps is 30 frames; a time of 0, or one shorter than a frame, gives 0, held
  // to 1 so the table has a step.
  int count = to_int(double(state->duration) * fps / 1000.0);
  state->frame_count = count < 1 ? 1 : count;
  state->frame = 0;
  return 1;
}

int effect_eased_table(EasedState* state, int amplitude) {
  EaseCurve curve = ease_select(state->easing[0] ? state->easing : nullptr);
  // The table holds distances, not positions: the amplitude is taken absolute, and
  // effect_eased_value adds or subtracts by direction.
  return curve(&state->ease, state->frame_count, amplitude < 0 ? -amplitude : amplitude);
}

// frame is fixed point with 16 fraction bits; the high bits are the whole frame index.
uint32_t effect_eased_index(const EasedState* state) { return uint32_t(state->frame) >> 16; }

int effect_eased_running(const EasedState* state) {
  return effect_eased_index(state) < uint32_t(state->frame_count);
}

int effect_eased_value(const EasedState* state, int start, int end) {
  uint32_t i = effect_eased_index(state);
  // The index is held to frame_count, the table's last entry, so a counter that runs past the end
  // keeps the final value.
  if (i > uint32_t(state->frame_count)) i = uint32_t(state->frame_count);
  const int v = state->ease ? int(state->ease[i]) : 0;
  // Worked: start 200, end 50 and table entry 60 give 140; with no table the value is start.
  return start < end ? start + v : start - v;
}

void effect_eased_advance(EasedState* state, const SceneObject* object) {
  const int rate = 1;
  anim_time_step(&state->frame, &rate, object->last_step_time);
}

void effect_eased_free(EasedState* state) {
  mem_free(state->ease);
  state->ease = nullptr;
}

int effect_eased_save(const EasedState* state, ByteWriter* out) {
  bytes_put_i32(out, state->start);
  bytes_put_i32(out, state->end);
  bytes_put_i32(out, state->duration);
  bytes_put(out, state->easing, strnlen(state->easing, sizeof state->easing));
  // The name is written without its terminator; the zero word after it ends the name in the
  // stream.
  bytes_put_u32(out, 0);
  bytes_put_i32(out, state->frame);
  return out && !out->failed;
}

int effect_eased_read(ByteReader* in, EasedBlock* block) {
  *block = EasedBlock{};
  return bytes_get_i32(in, &block->start) && bytes_get_i32(in, &block->end) &&
         bytes_get_i32(in, &block->duration) &&
         bytes_get_text(in, block->easing, sizeof block->easing) && bytes_skip(in, 3) &&
         bytes_get_u32(in, &block->frame);
}

int effect_eased_recreate(SceneObject* object, ByteReader* in, int kind, EasedState** state) {
  *state = nullptr;
  EasedBlock block;
  if (!effect_eased_read(in, &block)) return 0;
  // Without an object the block is only checked.
  if (!object) return 1;
  // A terminated local copy of the object's effect name serves as both the lookup name and
  // request.name.
  char name[sizeof object->effect_name];
  std::memcpy(name, object->effect_name, sizeof name);
  name[sizeof name - 1] = '\0';
  SceneRequest request{};
  request.time = block.duration;
  request.params[0] = block.start;
  request.params[1] = block.end;
  // The request's strings point into locals of this call; effect_eased_begin copies the easing
  // text into its state rather than keeping the pointer.
  request.easing = block.easing;
  request.name = name;
  void* record = effect_create(name, object, &request);
  // A block that was read but yields no record still returns 1: the stream stayed in step, and the
  // null state tells the caller that nothing resumes.
  if (!record) return 1;
  object->effect = record;
  // Only a record of the expected kind is treated as an EasedRecord; its frame counter is then set
  // to the saved one, so the animation resumes where it was saved.
  if (effect_kind(object) != kind) return 1;
  *state = &static_cast<EasedRecord*>(record)->eased;
  (*state)->frame = int(block.frame);
  return 1;
}
