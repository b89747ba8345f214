// The splits: the object's picture broken into a grid of triangle pairs that spin and fall
// while the object's y eases toward its end.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"

namespace {

SplitRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_SPLIT ? static_cast<SplitRecord*>(object->effect)
                                                  : nullptr;
}

int grid_of(const char* name) {
  if (name && std::strncmp(name, "SoftSplit", 9) == 0) return 4;
  if (name && std::strncmp(name, "HardSplit", 9) == 0) return 12;
  return 8;
}

void free_pieces(SplitRecord* r) {
  for (Sprite*& piece : r->pieces)
    if (piece) sprite_release(&piece);
}

// Ends the split: the object rests at the end y; off the screen the pieces go too. The
// Sprite is projected there, as every step projects it where the object is: once the pieces
// are gone it draws again, and at the end y, not where the last step left it.
void split_end(SceneObject* object, SplitRecord* r) {
  const int end_y = r->end_y;
  object->y = end_y;
  if (Sprite* sprite = object->sprite) {
    sprite->y = end_y;
    if (sprite->transform)
      sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
  }
  effect_split_destroy(object, end_y >= FRAME_HEIGHT ? 1 : 0);
}

// The start and end y of a split made over an object at `made_y`, and the EaseTable between
// them. In 64 bits: the object may sit anywhere an int reaches. Both ends lie between its y
// and the frame's bottom; their distance is cut to what an int holds.
int split_ends(SplitRecord* r, int made_y) {
  EasedState& e = r->head.eased;
  const int64_t fall = int64_t(FRAME_HEIGHT) - made_y;
  r->made_y = made_y;
  r->start_y = int(made_y + fall * e.start / 1000);
  r->end_y = int(made_y + fall * e.end / 1000);
  const int64_t distance = int64_t(r->end_y) - r->start_y;
  return effect_eased_table(&e, int(std::clamp<int64_t>(distance, -INT32_MAX, INT32_MAX)));
}

// Moves the pieces on by the steps taken, as each step moves them (in 32-bit wrapping
// sums), and places them where the last step put them: the Sprite at that step's y, the
// offsets before its move.
void place_pieces(SceneObject* object, SplitRecord* r) {
  Sprite* sprite = object->sprite;
  int sign = 1;
  PieceMatrices matrices;
  for (int i = 0; i < SPLIT_SLOTS; ++i) {
    Sprite* piece = r->pieces[i];
    if (!piece) continue;
    const uint32_t spin = uint32_t(r->spin[i]);
    const uint32_t moved = r->steps * spin;
    const uint32_t x_moved = sign > 0 ? moved : 0u - moved;
    Transform* t = piece->transform;
    t->rot_x = int(uint32_t(t->rot_x) + moved);
    t->rot_z = int(uint32_t(t->rot_z) + moved);
    t->scale_x = sprite->transform->scale_x;
    t->scale_y = sprite->transform->scale_y;
    piece->x = int(uint32_t(sprite->x) + uint32_t(r->offset_x[i]) + x_moved -
                   (sign > 0 ? spin : 0u - spin));
    piece->y = int(uint32_t(r->last_y) + uint32_t(r->offset_y[i]) + moved - spin);
    effect_piece_project(piece, &matrices, piece->x, piece->y);
    r->offset_y[i] = int(uint32_t(r->offset_y[i]) + moved);
    r->offset_x[i] = int(uint32_t(r->offset_x[i]) + x_moved);
    sign = -sign;
  }
  effect_dirty_window(object);
}

}  // namespace

void* effect_split_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  SplitRecord* r = mem_new<SplitRecord>();
  if (!r) return nullptr;
  r->head.kind = EFFECT_KIND_SPLIT;
  EasedState& e = r->head.eased;
  if (!effect_eased_begin(&e, object, request) || !object->sprite->image) {
    mem_free(r);
    return nullptr;
  }
  Sprite* sprite = object->sprite;
  Image* image = sprite->image;
  const int n = grid_of(request->name);
  const int width = image->width, height = image->height;
  const int cw = width / n, ch = height / n;
  r->seed = uint32_t(clock_unix_seconds());
  crt_srand(r->seed);
  int slot = 0;
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      const int x = col * cw, y = row * ch;
      const int w = col == n - 1 ? width % n + cw - 1 : cw;
      const int h = row == n - 1 ? height % n + ch - 1 : ch;
      if (w <= 0 || h <= 0) {
        slot += 2;
        continue;
      }
      const int upper[3][3] = {{x, y, 0}, {x + w, y, 0}, {x, y + h, 0}};
      const int lower[3][3] = {{x + w, y, 0}, {x + w, y + h, 0}, {x, y + h, 0}};
      for (int half = 0; half < 2; ++half, ++slot) {
        Sprite* piece =
            effect_piece(sprite_from_corners(image, half ? lower : upper, w, h), sprite);
        if (!piece) {
          free_pieces(r);
          mem_free(r);
          return nullptr;
        }
        r->pieces[slot] = piece;
        r->offset_x[slot] = x;
        r->offset_y[slot] = y + 1;
        r->spin[slot] = crt_rand() % 3 + 1;
      }
    }
  }
  r->last_y = object->y;
  if (!split_ends(r, object->y)) {
    free_pieces(r);
    mem_free(r);
    return nullptr;
  }
  effect_set_name(object, request->name);
  object->on_effect_draw = effect_split_draw;
  object->on_effect_step = effect_split_update;
  object->on_effect_release = effect_split_destroy;
  return r;
}

int effect_split_update(SceneObject* object) {
  SplitRecord* r = record_of(object);
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!r || !sprite || !sprite->transform) return 0;
  EasedState& e = r->head.eased;
  if (!effect_eased_running(&e)) {
    split_end(object, r);
    return 1;
  }
  const int y = effect_eased_value(&e, r->start_y, r->end_y);
  object->y = y;
  sprite->y = y;
  sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
  int sign = 1;
  PieceMatrices matrices;  // the pieces turn at one of three rates
  for (int i = 0; i < SPLIT_SLOTS; ++i) {
    Sprite* piece = r->pieces[i];
    if (!piece) continue;
    Transform* t = piece->transform;
    piece->x = sprite->x + r->offset_x[i];
    piece->y = sprite->y + r->offset_y[i];
    t->rot_x += r->spin[i];
    t->rot_z += r->spin[i];
    t->scale_x = sprite->transform->scale_x;
    t->scale_y = sprite->transform->scale_y;
    effect_piece_project(piece, &matrices, piece->x, piece->y);
    r->offset_y[i] += r->spin[i];
    r->offset_x[i] += sign * r->spin[i];
    sign = -sign;
  }
  ++r->steps;
  r->last_y = y;
  effect_eased_advance(&e, object);
  sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
  effect_dirty_window(object);
  return 1;
}

int effect_split_destroy(SceneObject* object, int replaced) {
  SplitRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  if (!replaced) {
    object->on_effect_step = static_cast<ObjSlot>(effect_none);
    return 1;
  }
  // The area the pieces covered is drawn again, so none of them stays on the screen.
  effect_dirty_window(object);
  free_pieces(r);
  effect_eased_free(&r->head.eased);
  return effect_reset(object, replaced);
}

int effect_split_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap*, void* effect) {
  SplitRecord* r = static_cast<SplitRecord*>(effect);
  if (!sprite || !r || r->head.kind != EFFECT_KIND_SPLIT) return 1;
  for (Sprite* piece : r->pieces) {
    if (!piece) continue;
    piece->opacity = sprite->opacity;
    sprite_draw_projected(piece, mask);
  }
  return 1;
}

int effect_split_save(SceneObject* object, ByteWriter* out) {
  SplitRecord* r = record_of(object);
  return r ? effect_eased_save(&r->head.eased, out) : 1;
}

int effect_split_restore(SceneObject* object, ByteReader* in) {
  EasedState* e = nullptr;
  if (!effect_eased_recreate(object, in, EFFECT_KIND_SPLIT, &e)) return 0;
  // A split that had ended left its object at its end, where the load has just put it back:
  // the ends made again from there lie further down, and the object rests where it was.
  if (e && !effect_eased_running(e)) {
    SplitRecord* r = record_of(object);
    r->end_y = object->y;
    split_end(object, r);
  }
  return 1;
}

int effect_split_place(const SceneObject* object, SplitPlace* place) {
  const SplitRecord* r = object ? record_of(const_cast<SceneObject*>(object)) : nullptr;
  if (!r || !place) return 0;
  *place = SplitPlace{r->made_y, r->seed, r->steps, r->last_y};
  return 1;
}

int effect_split_resume(SceneObject* object, const SplitPlace* place) {
  SplitRecord* r = object ? record_of(object) : nullptr;
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!r || !place || !sprite || !sprite->transform) return 0;
  // The ends and the table from the place the split was made at; the table the restore made
  // stays when that fails.
  EasedState& e = r->head.eased;
  double* const made = e.ease;
  const int ends[3] = {r->made_y, r->start_y, r->end_y};
  e.ease = nullptr;
  if (!split_ends(r, place->made_y)) {
    mem_free(e.ease);
    e.ease = made;
    r->made_y = ends[0], r->start_y = ends[1], r->end_y = ends[2];
    return 0;
  }
  mem_free(made);
  // The spins drawn as the make drew them, one for each piece in turn; then the pieces as
  // the steps taken left them.
  r->seed = place->seed;
  r->steps = place->steps;
  r->last_y = place->last_y;
  crt_srand(r->seed);
  for (int i = 0; i < SPLIT_SLOTS; ++i)
    if (r->pieces[i]) r->spin[i] = crt_rand() % 3 + 1;
  if (r->steps > 0) place_pieces(object, r);
  // A split whose frame counter had reached its count rests at its end, which the step that
  // found it there may not yet have put it at when the save caught it.
  if (!effect_eased_running(&e)) split_end(object, r);
  return 1;
}
