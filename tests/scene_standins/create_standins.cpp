// Temporary definitions of the constructor module's release and clip functions, so that the
// engine links before that module lands. Each only frees what the scene itself allocated.
#include "core/mem.h"
#include "graphics/sprite.h"
#include "graphics/stencil.h"
#include "scene/create.h"
#include "scene/object.h"

int obj_update_clip(SceneObject*) { return 1; }

int proxy_release(DrawProxy** holder) {
  if (!holder || !*holder) return 0;
  if ((*holder)->sprite) sprite_release(&(*holder)->sprite);
  mem_free(*holder);
  *holder = nullptr;
  return 1;
}

int process_release(int, ProcessLink** holder) {
  if (!holder || !*holder) return 0;
  mem_free(*holder);
  *holder = nullptr;
  return 1;
}

int scrollbar_release(Scrollbar** holder) {
  if (!holder || !*holder) return 0;
  if ((*holder)->thumb) sprite_release(&(*holder)->thumb);
  mem_free((*holder)->track);
  mem_free(*holder);
  *holder = nullptr;
  return 1;
}

int cube_release(Cube** holder) {
  if (!holder || !*holder) return 0;
  if ((*holder)->sprite) sprite_release(&(*holder)->sprite);
  mem_free(*holder);
  *holder = nullptr;
  return 1;
}
