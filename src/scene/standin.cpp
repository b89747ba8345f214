// Entry points of scene parts that are not built yet. Each is idle: it changes nothing and
// reports an idle or empty result.
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

int choice_enter_leave(SceneObject*) { return 0; }
int choice_track_mouse(SceneObject*, SceneRequest*) { return 0; }
int choice_set_clickable(const char*, int) { return 1; }
int choice_hide_parts(const char*, int) { return 1; }
int choice_set_absolute(const char*, int) { return 1; }
