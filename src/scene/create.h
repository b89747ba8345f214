// Object constructors: each creates a named object (obj_create_named), binds the resources
// handed to it, places it with the position parser and sets its slots. All return 1 on
// success and 0 on failure, leaving no object behind. The leading arguments are the context
// id, the object path, the name space and the command text.
#pragma once

struct SceneObject;
struct Sprite;
struct Image;
struct TextObject;
struct MovieTexture;
struct SoundChannel;
struct ScriptBlock;
struct GlyphEntry;
struct DrawProxy;
struct ProcessLink;
struct Scrollbar;
struct Cube;

int obj_create_name(int id, const char* path, const char* name_space, const char* command);
int obj_create_choice(int id, const char* path, const char* name_space, const char* command,
                      const int params[6]);
int obj_create_process(int id, const char* path, const char* name_space, const char* command,
                       int z, const char* x, const char* y, ScriptBlock* block);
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
int obj_create_font(int id, const char* path, const char* name_space, const char* command,
                    GlyphEntry** glyphs);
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

int proxy_create(Sprite* sprite, SceneObject* object, MovieTexture* movie, int mode);
int proxy_release(DrawProxy** holder);
int process_release(int root_id, ProcessLink** holder);
int scrollbar_release(Scrollbar** holder);
int cube_release(Cube** holder);
