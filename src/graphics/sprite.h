// Sprites: an Image placed on the 1024x576 screen by a Transform, projected into a span
// table that gives every screen row its x range and 16.16 texture walk.
#pragma once
#include <cstdint>

#include "core/text.h"

struct Image;
struct Sprite;
struct SceneObject;
struct TransitionMap;
struct SpanBand;

constexpr int SPAN_ROWS = 576;
constexpr int16_t SPAN_EMPTY_MIN = 32767;
constexpr int16_t SPAN_EMPTY_MAX = -32768;

// A rectangle that bounds what a Sprite writes: x and width in bytes (4 per pixel).
struct ClipRect {
  int x, y, width, height;
};
// The whole screen; every new Sprite starts with it, and a null clip means the same.
extern const ClipRect g_full_screen_clip;

// One row of the span table: the x range (min inclusive, max exclusive) with the 16.16
// texture coordinates at both ends. An empty row has min 32767 and max -32768.
struct SpanExtent {
  int16_t min_x, max_x;
  int32_t u_min, v_min, u_max, v_max;
};

struct SpanTable {
  SpanExtent edge[SPAN_ROWS];
  int32_t length[SPAN_ROWS];
  int32_t start_u[SPAN_ROWS];
  int32_t start_v[SPAN_ROWS];
  int32_t du[SPAN_ROWS];
  int32_t dv[SPAN_ROWS];
  // Left by span_table_build: built for rows + 1 (0: not known), and the rows [used_lo,
  // used_hi) outside which every row below rows is empty; the next build with the same
  // rows rewrites only those and its own.
  int32_t built_rows;
  int16_t used_lo, used_hi;
};

struct Transform {
  int corner_count;             // 4 for a quad, 3 for a triangle
  double corners[4][3];         // x, y (up), z around the pivot
  int width, height;            // size of the image the geometry was made for
  int16_t tex_u[4], tex_v[4];   // texel column and row of each corner, inclusive
  int16_t proj_x[4], proj_y[4]; // screen corners written by sprite_project
  double pos_x, pos_y;
  double depth;                 // used only under a camera
  int rot_x, rot_y, rot_z;      // degrees; the projection reads these
  double angle_x, angle_y, angle_z; // the same angles unrounded, kept by rotations
  int scale_x, scale_y, scale_z; // per mille
  double pivot_x, pivot_y;      // pivot inside the image, from its top-left, y down
  const SpanExtent* clip_shape; // edge extents of another table that cut every row
  SpanTable span;
};

// The span routines of a blend mode (defined with the pixel pipeline).
typedef int (*SpanRoutine)(Sprite* sprite, uint8_t* const* mask, const SpanBand* band);
typedef int (*SpanMaskedRoutine)(Sprite* sprite, uint8_t* const* mask,
                                 const TransitionMap* transition, const SpanBand* band);

struct Sprite {
  SceneObject* owner;
  int owns_image;
  int blend_mode;
  int x, y;
  uint8_t* destination;
  uint8_t opacity;
  const ClipRect* clip;
  Transform* transform;
  Image* image;
  Image* render_target;         // 1024 wide, or null for the frame
  SpanRoutine opaque;
  SpanRoutine translucent;
  SpanMaskedRoutine masked;
  int (*release)(Sprite** holder);
  int from_effect;              // 1: an effect of its owner put it in place of the owner's own
};

// A camera object's record, filled by the scene: the projection reads the x, y, z used for
// projection and the three angles.
struct Camera {
  SceneObject* owner;
  int reproject;
  int x0, y0, z0;               // as created
  int x, y, z;                  // used for projection; z is the focal distance
  int angle_x, angle_y, angle_z;
};

// A cube object's record, filled by the scene; cube_update_matrices recomputes its matrices.
struct Cube {
  int redraw;
  int fov;                      // degrees, read as unsigned
  int x, y, z;
  int orientation[6];
  double angle_x, angle_y, angle_z;
  int scale_x, scale_y, scale_z; // per mille
  float vertices[24][5];
  float world[16];
  float rotation[16];
  float inverse_world[16];
  float projection[16];
  double applied_x, applied_y, applied_z;
  int matrices_valid;
  void* surface;
  Image* faces[6];
  Sprite* sprite;
  int rendered;                 // the Sprite's image holds a render of rendered_matrix
  float rendered_matrix[16];
  int (*release)(Cube** holder);
};

// The corners of a cube object's six faces (the 1000-unit cube around its centre), each
// face a strip of four in the order its vertices take them.
inline constexpr float CUBE_FACES[6][4][3] = {
    {{-500, 500, -500}, {-500, -500, -500}, {500, 500, -500}, {500, -500, -500}},
    {{500, 500, 500}, {500, -500, 500}, {-500, 500, 500}, {-500, -500, 500}},
    {{500, 500, -500}, {500, -500, -500}, {500, 500, 500}, {500, -500, 500}},
    {{-500, 500, 500}, {-500, -500, 500}, {-500, 500, -500}, {-500, -500, -500}},
    {{-500, 500, 500}, {-500, 500, -500}, {500, 500, 500}, {500, 500, -500}},
    {{-500, -500, -500}, {-500, -500, 500}, {500, -500, -500}, {500, -500, 500}},
};

Sprite* sprite_alloc();
Sprite* sprite_from_file(const char* name);
Sprite* sprite_from_new_image(int width, int height, uint32_t colour, uint32_t alpha);
Sprite* sprite_share_image(Image* image);
// Each corner argument is (texel column, texel row, ignored).
Sprite* sprite_from_quad(Image* image, const int corners[4][3], int width, int height);
Sprite* sprite_from_corners(Image* image, const int corners[3][3], int width, int height);
int sprite_release(Sprite** holder);
// Releases the sprite through its own release slot (sprite_release when it has none) and
// clears the holder; nothing when the holder is empty.
void sprite_drop(Sprite** holder);

// Glyph sprites: the text module fills this record when its glyph cache starts; while it is
// empty sprite_from_glyph gives null.
struct Font;
struct SpriteGlyphHooks {
  // The glyph's image: the cached one, shared (*shared = 1, to be given back through
  // release_shared), or a new one the caller owns (*shared = 0); null on failure.
  Image* (*image)(Font* font, int code, int* shared);
  // The release function of a sprite over a shared glyph image.
  int (*release_shared)(Sprite** holder);
};
extern SpriteGlyphHooks g_sprite_glyph_hooks;
// A Sprite of one character of the font. Over a cached glyph the Sprite shares the cache's
// image (owns_image 0); otherwise it owns a new image with the glyph rendered into it. The
// Transform is left zeroed: the text layout sets the geometry. Null on failure.
Sprite* sprite_from_glyph(Font* font, int code);

int transform_init(int width, int height, Transform* transform);
int transform_set_anchor(const char* horizontal, const char* vertical, Transform* transform,
                         int width, int height);
void sprite_project(Transform* transform, const Camera* camera, int rows, int x, int y);
// The matrix sprite_project applies without a camera (scale, rotation, then the 1,000
// depth): the same for every Transform with the same angles and scales, so that Sprites
// turned alike can share one.
void sprite_matrix(const Transform* transform, double m[16]);
// sprite_project without a camera, through a matrix sprite_matrix gave for the Transform's
// angles and scales.
void sprite_project_by(Transform* transform, const double m[16], int rows, int x, int y);
// sprite_project_by over all rows, with the corners then moved up so that the highest lies
// on row 0 before the span table is built: the table holds every row of the quad, those
// off the screen too. Returns the screen row of the table's row 0 (by which proj_y was
// moved), or SPAN_NO_STRIP, nothing built, for a quad of more rows than the table has.
// Sprites of the same shape, angles and scales whose x is the same and whose y (and texel
// rows) differ by whole numbers project as this table moved down (span_draw_pieces).
constexpr int SPAN_NO_STRIP = -2147483647 - 1;
int sprite_project_strip(Transform* transform, const double m[16], int x, int y);
void cube_update_matrices(Cube* cube);

void span_table_build(Transform* transform, int rows);
void span_table_reset(SpanExtent* edge, int rows);
void span_table_edge(const int16_t start[4], const int16_t end[4], SpanExtent* edge, int rows);

