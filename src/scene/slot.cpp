// The functions that fill an object's per-frame and draw slots: the stubs that mark a slot
// idle, erased, hidden or finished, and the step and draw functions the constructors install
// (images, cubes, masks and stencils, movies; a text's step and draw are the text module's,
// reached through the scene hooks). Slots are compared by identity, so each is one plain
// function. They run on the render thread under the scene lock.
#include <cstddef>
#include <cstring>

#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/matrix.h"
#include "graphics/raster.h"
#include "scene/object.h"
#include "scene/scene.h"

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

}  // namespace

int obj_draw_through_slot(SceneObject* object, Sprite* sprite) {
  return effect_draw_of(object)(sprite, mask_of(object), tween_transition_map(object),
                                object->effect);
}

bool obj_trail_has_copies(const SceneObject* object) {
  const Trail& t = object->trail;
  return t.enabled && (t.flags[0] || t.flags[1] || t.flags[2]);
}

// ---- Draw slots ----

int obj_draw_image(SceneObject* object) {
  if (g_text_erase.load() && object->hideable) return 0;
  if (!object->drawing_enabled) return 0;
  if (object->text) return g_scene_hooks.text_draw ? g_scene_hooks.text_draw(object) : 1;
  if (!object->sprite) return 0;
  const bool trail = obj_trail_has_copies(object);
  if (trail && object->trail.order) trail_draw(object);
  if (obj_draw_through_slot(object, object->sprite) == 0) object->appeared = 0;
  if (trail && !object->trail.order) trail_draw(object);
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

int obj_draw_backlog(SceneObject* object) {
  return g_scene_hooks.backlog_draw ? g_scene_hooks.backlog_draw(object) : 0;
}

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
  if (obj_draw_through_slot(object, cube->sprite) == 0) object->appeared = 0;
  return 1;
}

// ---- Step slots ----

int obj_text_step(SceneObject* object) {
  return g_scene_hooks.text_update ? g_scene_hooks.text_update(object) : 1;
}

int obj_backlog_step(SceneObject* object) {
  return g_scene_hooks.backlog_step ? g_scene_hooks.backlog_step(object) : 1;
}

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
