// Entry points of scene parts that are not built yet. Each is idle: it changes nothing and
// reports an idle or empty result.
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

int obj_draw_cube(SceneObject*) { return 0; }
int obj_request_generic(SceneObject*, const char*) { return 0; }
int obj_request_image(SceneObject*, const char*) { return 0; }
int obj_request_text(SceneObject*, const char*) { return 0; }
int obj_request_media(SceneObject*, const char*) { return 0; }
int obj_request_process(SceneObject*, const char*) { return 0; }
int obj_request_scrollbar(SceneObject*, const char*) { return 0; }
int scrollbar_drag(Scrollbar*, int) { return 0; }
void scene_clear_full_buffers() {}
int trail_update(SceneObject*, int (*)(SceneObject*)) { return 0; }
void trail_reset(SceneObject*, int (*)(SceneObject*)) {}
