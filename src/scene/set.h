// The executors of the commands that change objects already on screen: each fills a
// SceneRequest with its values and an apply callback and walks the owner context's tree
// under LOCK_SCENE. They return 1, or 0 for an empty pattern or a refused argument (nothing
// changed). The broadcasts reach every object of the current scene from the window
// procedures and the input events.
#pragma once

struct Image;
struct SceneObject;
struct SceneRequest;

// Request: the objects' Request handlers with the keyword.
int scene_request(int owner_id, const char* pattern, const char* keyword);
// DrawEffect: the named screen effect on each object, with the time, the two values and the
// easing; the request also carries the calling block's script position.
int scene_draw_effect(int owner_id, const char* pattern, int position, int time,
                      const char* name, int value1, int value2, const char* easing);
// SetAlias (and LoadText's alias): whatever object holds the alias loses it, then every
// object the pattern names takes it. Refuses an alias of more than 127 bytes.
int scene_set_alias(int owner_id, const char* pattern, const char* alias);
int scene_set_vertex(int owner_id, const char* pattern, const char* horizontal,
                     const char* vertical);
// SetShade and SetTone: the name's code filters the objects' images (a shared image is
// copied first).
int scene_set_shade(int owner_id, const char* pattern, const char* shade);
int scene_set_tone(int owner_id, const char* pattern, const char* tone);
// The code of a shade or tone name: the sum of its bytes, a byte of 90 or more counting 32
// less. 0 for a missing or empty name.
int scene_filter_code(const char* name);
// SetImage: the objects show the image. One that has an owner or belongs to the preload
// cache is copied first; an image without an owner is taken by the first object (it stays
// the caller's when its owner is still null afterwards).
int scene_set_image(int owner_id, const char* pattern, Image* image);
// SetSurface: the objects' Sprites draw into the target's Image (an alias with '@'); a path
// that names nothing draws them into the frame again.
int scene_set_surface(int owner_id, const char* pattern, const char* target);
// SetComposite: the image's pixels copied into each object's image at (x, y).
int scene_set_composite(int owner_id, const char* pattern, int x, int y, const Image* image);
int scene_set_blur(int owner_id, const char* pattern, int on, int count, int opacity,
                   int interval, int order);
int scene_set_fov(int owner_id, const char* pattern, int fov);
int scene_set_scrollbar(int owner_id, const char* pattern, const char* target);
int scene_set_scroll_speed(int owner_id, const char* pattern, int step);
// SetNextFocus: object A's neighbour in the direction ("UP", "DOWN", "LEFT", "RIGHT" by
// their letters, any case) becomes object B; both paths below the owner's first object.
int scene_set_next_focus(const char* direction, int owner_id, const char* path_a,
                         const char* path_b);

// Broadcasts over every root of the current scene.
void scene_focus_reset();
// A click or key finishes every typing text (while text waits for keys); 1 when one was.
int scene_text_acknowledge();
// Key and wheel navigation among focused objects; 1 when one of them used the code.
int scene_focus_navigate(int code);
// Applies the request (pattern "*", whole subtrees) to every root of the current scene.
void scene_walk_current(SceneRequest* request);

// The apply callbacks.
int req_set_vertex(SceneObject* object, SceneRequest* request);
int req_set_shade(SceneObject* object, SceneRequest* request);
int req_set_tone(SceneObject* object, SceneRequest* request);
int req_set_composite(SceneObject* object, SceneRequest* request);
int req_set_scrollbar(SceneObject* object, SceneRequest* request);
int req_set_scroll_speed(SceneObject* object, SceneRequest* request);
int req_set_blur(SceneObject* object, SceneRequest* request);
int req_set_image(SceneObject* object, SceneRequest* request);
int req_set_surface(SceneObject* object, SceneRequest* request);
int req_set_fov(SceneObject* object, SceneRequest* request);
int req_clear_focus(SceneObject* object, SceneRequest* request);
int req_text_acknowledge(SceneObject* object, SceneRequest* request);
int req_focus_navigate(SceneObject* object, SceneRequest* request);

// Installs the broadcasts into the window procedures' hooks.
void set_install();
