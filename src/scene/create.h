// Object constructors: each creates a named object (obj_create_named), binds the resources
// handed to it, places it with the position parser and sets its slots. All return 1 on
// success and 0 on failure, leaving no object behind. The leading arguments are the context
// id, the object path, the name space and the command text.
#pragma once
#include <cstdint>

struct SceneObject;
struct Sprite;
struct Image;
struct TextObject;
struct MovieTexture;
struct SoundChannel;
struct SceneBlock;
struct DrawProxy;
struct ProcessLink;
struct Scrollbar;
struct Cube;
struct SceneRequest;

// What the constructors need from the modules above the scene; each module fills its
// entries when it starts. An empty entry means the module is absent, and the constructors of
// its kinds fail.
struct CreateHooks {
  // The record's owner becomes the object (null: back with its creator). A movie hands its
  // frame Sprite to the owner with itself: the owner releases that Sprite.
  void (*text_set_owner)(TextObject* text, SceneObject* owner);
  void (*sound_set_owner)(SoundChannel* sound, SceneObject* owner);
  void (*movie_set_owner)(MovieTexture* movie, SceneObject* owner);
  // Reads the backlog's layout and places its icons; 0 while the backlog is open.
  int (*backlog_read_layout)();
};
extern CreateHooks g_create_hooks;

int obj_create_name(int id, const char* path, const char* name_space, const char* command);
int obj_create_choice(int id, const char* path, const char* name_space, const char* command,
                      const int params[6]);
int obj_create_process(int id, const char* path, const char* name_space, const char* command,
                       int z, const char* x, const char* y, SceneBlock* block);
// A Sprite handed to a constructor may show the image of the object the new one replaces,
// or of an object below it: that object goes first, so the Sprite takes a copy of its own
// (scene lock held). 1, or 0 when the copy cannot be made.
int obj_own_replaced_image(int id, const char* path, Sprite* sprite);
int obj_create_image(int id, const char* path, const char* name_space, const char* command,
                     int z, const char* x, const char* y, Sprite* sprite);
int obj_create_loaded_image(int id, const char* path, const char* name_space,
                            const char* command, Image* image);
int obj_create_text(int id, const char* path, const char* name_space, const char* command,
                    TextObject* text, int z, const char* x, const char* y, Sprite* sprite);
int obj_create_window(int id, const char* path, const char* name_space, const char* command,
                      const char* relative, int z, const char* x, const char* y,
                      const char* width, const char* height);
int obj_create_mask(int id, const char* path, const char* name_space, const char* command,
                    const char* relative, int z, const char* x, const char* y, Sprite* sprite,
                    MovieTexture* movie);
int obj_create_movie(int id, const char* path, const char* name_space, const char* command,
                     int z, const char* x, const char* y, MovieTexture* movie);
int obj_create_effect(int id, const char* path, const char* name_space, const char* command,
                      int z, const char* x, const char* y, const char* width,
                      const char* height, const char* effect);
int obj_create_cube(int id, const char* path, const char* name_space, const char* command,
                    int z, Image* const faces[6]);
int obj_create_sound(int id, const char* path, const char* name_space, const char* command,
                     SoundChannel* sound);
// The glyph list is a mem_alloc block of glyph cache ids ended by 0; the object removes its
// entries from the glyph cache and frees it.
int obj_create_font(int id, const char* path, const char* name_space, const char* command,
                    int* glyphs);
int obj_create_backlog(int id, const char* path, const char* name_space, const char* command,
                       int z);
int obj_create_scrollbar(int id, const char* path, const char* name_space,
                         const char* command, int z, int x1, int y1, int x2, int y2, int value,
                         const char* style, Sprite* thumb);
int obj_create_camera(int id, const char* path, const char* name_space, const char* command,
                      const char* x, const char* y, const char* z);

// Sets the object's x and y from the two position texts; 1 or 0.
int obj_parse_position(const char* x, const char* y, SceneObject* object);
// Recomputes the object's window and its first children's windows.
int obj_update_clip(SceneObject* object);
// The activate slot of image-like kinds.
int obj_choose_draw(SceneObject* object);

// The Erase request: the object stops drawing (and a text stops typing); 1.
int obj_erase(SceneObject* object);

// A mask or stencil object's proxy, made from the Sprite (or the movie's frame Sprite), which
// it then owns; 1, or 0 with the Sprite left with the caller.
int proxy_create(Sprite* sprite, SceneObject* object, MovieTexture* movie, int mode);
int proxy_release(DrawProxy** holder);
// Ends the bound block's thread under the lock. The waits for the thread run later, when the
// deleting thread calls process_join_pending holding no part of LOCK_SCENE.
int process_release(int root_id, ProcessLink** holder);
// Joins the process threads this thread ended, each within 100 ms, or after ending it again
// within g_process_join_patience_ms; one that survives is bound to its block again (unless
// the block has a new thread) and left to end alone. Call it only while holding no part of
// LOCK_SCENE: the outermost scene_unlock is the place.
void process_join_pending();
// The second wait of that join (10,000 ms; tests shorten it).
extern uint32_t g_process_join_patience_ms;
int scrollbar_release(Scrollbar** holder);
int cube_release(Cube** holder);

// Creates the request's screen effect on the object (the apply callback of DrawEffect and of
// CreateEffect); 0 when no effect was made.
int req_draw_effect(SceneObject* object, SceneRequest* request);
