// The functions that fill an object's per-frame and draw slots: the stubs that mark a slot
// idle, erased, hidden or finished, and the step and draw functions the constructors install
// (images, text, cubes, masks and stencils, movies). Slots are compared by identity, so each
// is one plain function. They run on the render thread under the scene lock.
#include <cstddef>
#include <cstring>

#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/matrix.h"
#include "graphics/raster.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "text/font.h"
#include "text/text.h"

// ---- Stubs ----

int obj_cb_idle(SceneObject*) { return SLOT_IDLE; }

int obj_cb_erased(SceneObject* object) {
  object->appeared = 1;
  return SLOT_ERASED;
}

int obj_cb_hidden(SceneObject* object) {
  object->appeared = 1;
  return SLOT_HIDDEN;
}

int obj_cb_finished(SceneObject* object) {
  object->appeared = 1;
  return SLOT_TEXT_FINISHED;
}

namespace {

EffectDrawSlot effect_draw_of(const SceneObject* o) {
  if (o->on_effect_draw) return o->on_effect_draw;
  EffectDrawSlot plain = sprite_draw;
  return plain;
}

uint8_t* const* mask_of(const SceneObject* o) { return o->proxy ? o->proxy->rows : nullptr; }

// Draws a Sprite (the object's, or a copy of it for one of its passes) through the object's
// effect draw slot with its mask, transition and effect.
int draw_through_slot(SceneObject* o, Sprite* sprite) {
  return effect_draw_of(o)(sprite, mask_of(o), tween_transition_map(o), o->effect);
}

bool trail_has_copies(const SceneObject* o) {
  const Trail& t = o->trail;
  return t.enabled && (t.flags[0] || t.flags[1] || t.flags[2]);
}

// The geometry a pass's Transform takes from the object's: everything but the projection
// results and the span table.
void copy_geometry(Transform* to, const Transform& from) {
  to->corner_count = from.corner_count;
  std::memcpy(to->corners, from.corners, sizeof(to->corners));
  to->width = from.width;
  to->height = from.height;
  std::memcpy(to->tex_u, from.tex_u, sizeof(to->tex_u));
  std::memcpy(to->tex_v, from.tex_v, sizeof(to->tex_v));
  to->pos_x = from.pos_x;
  to->pos_y = from.pos_y;
  to->depth = from.depth;
  to->rot_x = from.rot_x;
  to->rot_y = from.rot_y;
  to->rot_z = from.rot_z;
  to->angle_x = from.angle_x;
  to->angle_y = from.angle_y;
  to->angle_z = from.angle_z;
  to->scale_x = from.scale_x;
  to->scale_y = from.scale_y;
  to->scale_z = from.scale_z;
  to->pivot_x = from.pivot_x;
  to->pivot_y = from.pivot_y;
  to->clip_shape = from.clip_shape;
}

bool same_geometry(const Transform& a, const Transform& b) {
  return a.corner_count == b.corner_count &&
         std::memcmp(a.corners, b.corners, sizeof(a.corners)) == 0 && a.width == b.width &&
         a.height == b.height && std::memcmp(a.tex_u, b.tex_u, sizeof(a.tex_u)) == 0 &&
         std::memcmp(a.tex_v, b.tex_v, sizeof(a.tex_v)) == 0 && a.pos_x == b.pos_x &&
         a.pos_y == b.pos_y && a.depth == b.depth && a.rot_x == b.rot_x && a.rot_y == b.rot_y &&
         a.rot_z == b.rot_z && a.angle_x == b.angle_x && a.angle_y == b.angle_y &&
         a.angle_z == b.angle_z && a.scale_x == b.scale_x && a.scale_y == b.scale_y &&
         a.scale_z == b.scale_z && a.pivot_x == b.pivot_x && a.pivot_y == b.pivot_y &&
         a.clip_shape == b.clip_shape;
}

// The outline passes in drawing order: left, right, down, up, then the four diagonals.
struct OutlinePass {
  int bits;  // every one of these direction bits must be set
  int dx, dy;
};
constexpr OutlinePass kOutlinePasses[8] = {
    {FONT_STYLE_LEFT, -2, 0},
    {FONT_STYLE_RIGHT, 2, 0},
    {FONT_STYLE_DOWN, 0, 2},
    {FONT_STYLE_UP, 0, -2},
    {FONT_STYLE_LEFT | FONT_STYLE_DOWN, -2, 2},
    {FONT_STYLE_LEFT | FONT_STYLE_UP, -2, -2},
    {FONT_STYLE_RIGHT | FONT_STYLE_DOWN, 2, 2},
    {FONT_STYLE_RIGHT | FONT_STYLE_UP, 2, -2},
};

}  // namespace

// ---- Draw slots ----

int obj_draw_image(SceneObject* object) {
  if (g_text_erase.load() && object->hideable) return 0;
  if (!object->drawing_enabled) return 0;
  if (object->text) return obj_draw_text(object);
  if (!object->sprite) return 0;
  const bool trail = trail_has_copies(object);
  if (trail && object->trail.order) trail_draw(object);
  if (draw_through_slot(object, object->sprite) == 0) object->appeared = 0;
  if (trail && !object->trail.order) trail_draw(object);
  return 1;
}

int obj_draw_text(SceneObject* object) {
  Sprite* sprite = object->sprite;
  if (!sprite) return 1;
  TextObject* t = object->text;
  const int flags = t ? t->font.style & FONT_STYLE_ANY : 0;
  const bool outlined = flags && t->outline && sprite->transform;
  if (outlined) {
    const Transform& own = *sprite->transform;
    const bool reproject = !t->passes_ready || !same_geometry(t->pass_key, own);
    if (reproject) {
      copy_geometry(&t->pass_key, own);
      t->passes_ready = 1;
    }
    for (int k = 0; k < 8; k++) {
      const OutlinePass& p = kOutlinePasses[k];
      if ((flags & p.bits) != p.bits) continue;
      Transform* pass = &t->passes[k];
      if (reproject) {
        copy_geometry(pass, own);
        sprite_project(pass, object->camera, SPAN_ROWS, sprite->x + p.dx, sprite->y + p.dy);
      }
      Sprite copy = *sprite;
      copy.image = t->outline;
      copy.transform = pass;
      copy.x = sprite->x + p.dx;
      copy.y = sprite->y + p.dy;
      draw_through_slot(object, &copy);
    }
    Sprite copy = *sprite;
    copy.image = t->outline;
    draw_through_slot(object, &copy);
  }
  if (draw_through_slot(object, sprite) == 0) object->appeared = 0;
  if (outlined) draw_through_slot(object, sprite);
  if (trail_has_copies(object)) trail_draw(object);
  return 1;
}

int obj_draw_proxy(SceneObject* object) {
  if (object->on_proxy_render && object->proxy)
    object->on_proxy_render(object->proxy, object->parent ? object->parent->proxy : nullptr);
  return 1;
}

// ---- Cubes ----

namespace {

// world x view x projection; the view is the identity: the eye at the origin looking down
// -z, so a cube at its default position surrounds the eye.
void cube_matrix(const Cube* cube, float* out) {
  matrixf_multiply(out, cube->world, cube->projection);
}

// Renders the six faces into the cube's own image: opaque black, each face a strip of two
// triangles, clockwise ones culled, no depth test. The faces left after culling are the far
// side of the box, which covers every row in one piece unless the far plane cuts into it;
// then only the rest of each row is cleared.
void cube_render(Cube* cube) {
  Image* target = cube->sprite->image;
  float matrix[16];
  cube_matrix(cube, matrix);
  RasterCover cover[SPAN_ROWS];
  RasterCover* rows = target->height == SPAN_ROWS && raster_within_far(matrix, cube->vertices, 24)
                          ? cover
                          : nullptr;
  if (rows)
    raster_cover_reset(rows, SPAN_ROWS);
  else
    raster_clear(target, 0xFF000000u);
  for (int f = 0; f < 6; f++)
    raster_strip(target, cube->faces[f], matrix, &cube->vertices[f * 4], 4, RASTER_CULL_CW, rows);
  if (rows) raster_clear_uncovered(target, rows, 0xFF000000u);
  std::memcpy(cube->rendered_matrix, matrix, sizeof(matrix));
  cube->rendered = 1;
  cube->redraw = 0;
}

}  // namespace

int obj_draw_cube(SceneObject* object) {
  if (g_text_erase.load() && object->hideable) return 0;
  if (!object->drawing_enabled) return 0;
  Cube* cube = object->cube;
  if (!cube || !cube->sprite || !cube->sprite->image || !cube->sprite->image->rows) return 0;
  if (g_system.device_reset_pending.load() || cube->sprite->opacity == 0) {
    cube->redraw = 1;
    return 0;
  }
  // The picture is the cube's own: it is rendered again when flagged or when a tween
  // changed the matrices since the last render.
  float matrix[16];
  cube_matrix(cube, matrix);
  if (cube->redraw || !cube->rendered ||
      std::memcmp(matrix, cube->rendered_matrix, sizeof(matrix)) != 0)
    cube_render(cube);
  if (draw_through_slot(object, cube->sprite) == 0) object->appeared = 0;
  return 1;
}

// ---- Step slots ----

int obj_text_step(SceneObject* object) { return text_update(object); }

int movie_step(SceneObject* object) {
  const SceneHooks& h = g_scene_hooks;
  if (!object->movie || !h.movie_update) {
    object->on_movie = obj_cb_idle;
    return SLOT_IDLE;
  }
  Image* target = object->sprite ? object->sprite->image : nullptr;
  const int fresh = h.movie_update(object->movie, target);
  if (h.movie_stopped && h.movie_stopped(object->movie)) object->on_movie = obj_cb_idle;
  if (!fresh) return 0;
  if (object->proxy && object->proxy->owner == object) object->proxy->redraw = 1;
  obj_mark_dirty(object);
  return 1;
}
