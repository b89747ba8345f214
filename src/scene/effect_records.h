// The state records of the geometric and particle effects, for their modules and tests.
// Each starts with its kind (the eased ones with their EasedRecord head).
#pragma once
#include <cstdint>

#include "core/text.h"
#include "graphics/span.h"
#include "scene/effect.h"

struct Image;
struct Sprite;
struct SceneObject;
struct ClipWindow;

struct MosaicRecord {
  EasedRecord head;
  int block;              // size shown, -1 before the first
  int start_block, end_block;
  Image* work;            // shown by the Sprite
  Image* saved;           // the Sprite's image before the effect
};

struct WaveRecord {
  EasedRecord head;
  int amplitude;
  uint32_t last_wave;
  int active;
  int start_amplitude, end_amplitude;
  int period;
  int* phase;             // one per image row
  int phase_rows;
  int16_t offset[576];
};

struct SpiralRecord {
  EasedRecord head;
};

constexpr int SPLIT_SLOTS = 300;
struct SplitRecord {
  EasedRecord head;
  int start_y, end_y;
  // What the fall is made again from at a load: the object's y when the split was made, the
  // seed its spins were drawn from, the steps that have moved the pieces, and the Sprite's y
  // at the last of them.
  int made_y;
  uint32_t seed;
  uint32_t steps;
  int last_y;
  Sprite* pieces[SPLIT_SLOTS];
  int offset_x[SPLIT_SLOTS], offset_y[SPLIT_SLOTS], spin[SPLIT_SLOTS];
};

constexpr int TURNOVER_TILES = 2048;
constexpr int TURNOVER_STRIPS = 2;  // shapes of tile shared per group (the last row differs)
struct TurnOverRecord {
  EasedRecord head;
  int order[1024];        // 32 groups of 32 tile indices, -1 for none
  Sprite* tiles[TURNOVER_TILES];
  int offset_x[TURNOVER_TILES], offset_y[TURNOVER_TILES];
  int start_count, end_count;
  // The tiles of a group turn alike and differ only in their rows: a step projects each
  // shape of tile in a group once (sprite_project_strip) and its tiles draw that table moved
  // down, their own span tables left as they were (their corners are set). Made when first
  // needed; a tile that fits none projects its own table.
  Transform* strips[32][TURNOVER_STRIPS];
  SpanPiece pieces[TURNOVER_TILES];  // each tile's rows as drawn, by tile index
  int own_tables;  // 1: every tile projects into its own table, as a check of the strips
};

struct RippleRecord {
  EasedRecord head;
  int start_amplitude, end_amplitude, amplitude;
  int steps;
  int wave_number;
  uint32_t last_ripple;
  int active;
  int table_width, table_height;
  float* distance;        // per image pixel, by row
  uint8_t* angle;
  int32_t* phase;         // phase keys of the distances for the vector rows, or null
  float* cosine;          // per pixel, the cosine and sine of its angle for the AVX-512 row,
  float* sine;            // or null (that row looks them up)
  int phase_wave_number;  // the wave number they were made for
  int32_t* offsets;       // the offset table of the vector rows, or null
  uint32_t offsets_amplitude;
  int offsets_ready;      // 1 once the table holds offsets_amplitude's
  Image* work;
  Image* saved;
};

constexpr int PATH_POINTS = 4000;
constexpr int DROP_SLOTS = 256;
struct DropRecord {
  int kind;
  uint32_t advance_time;
  uint32_t count;
  int swing;
  char image_name[260];
  int counter[DROP_SLOTS];
  int speed[DROP_SLOTS];
  int size[DROP_SLOTS];
  int rotate_x[DROP_SLOTS], rotate_y[DROP_SLOTS], rotate_z[DROP_SLOTS];
  Point3 start[DROP_SLOTS];
  Point3 path[DROP_SLOTS][PATH_POINTS];
  Image* image;
  Sprite* drops[DROP_SLOTS];
  int width, height;      // the layer's request size
};

constexpr int RAIN_SLOTS = 128;
struct RainRecord {
  int kind;
  uint32_t advance_time;
  int count;
  int counter[RAIN_SLOTS];
  int speed[RAIN_SLOTS];
  Point3 start[RAIN_SLOTS];
  Point3 path[RAIN_SLOTS][PATH_POINTS];
  Image* layer;           // the object's Sprite's image, not owned
};

struct LookupRainRecord {
  int kind;
  uint32_t advance_time;
  Sprite* streak;
  Image* streak_image;
  Image* layer;
};

struct FloatBubbleRecord {
  int kind;
  const ClipWindow* window;  // whose screen-clipped rectangle is redrawn
  Sprite* bubble;
};

// Gives the Sprite its own copy of an image that belongs to another object; 1, 0 on failure.
int effect_private_image(SceneObject* object);
// Each full s x s block of `work` becomes the per-byte mean of the same block of `saved`.
void effect_mosaic_blocks(Image* work, const Image* saved, int s);
// The phase table of a wave over `rows` rows.
void effect_wave_phase(int* phase, int rows, int period);
// Puts a Sprite on the object; the one it had goes when the object owned it.
void effect_put_sprite(SceneObject* object, Sprite* sprite);
// Adds the screen-clipped rectangle of the object's window to the dirty rectangle.
void effect_dirty_window(const SceneObject* object);

// A transparent layer of the request's size (at most 576 rows) placed on the object: its
// position, window clipping, projection; the object's Sprite becomes it. Null on failure.
Sprite* effect_make_layer(SceneObject* object, int width, int height);
// A piece cut from an object's picture (the splits, TurnOver), clipped as the picture is;
// null when no piece was made.
Sprite* effect_piece(Sprite* piece, const Sprite* picture);
// The projection matrices of the last few angle and scale sets pieces were projected with
// in one step (start each step with an empty one): pieces turned alike share one.
struct PieceMatrices {
  static constexpr int kSlots = 4;
  int count = 0, next = 0;
  int key[kSlots][6];
  double m[kSlots][16];
};
// sprite_project of a piece without a camera over all rows, through the matrix of a piece
// with the same angles and scales when the record holds one.
void effect_piece_project(Sprite* piece, PieceMatrices* matrices, int x, int y);
// The matrix effect_piece_project projects a Transform with, from the record or made there.
const double* effect_piece_matrix(const Transform* transform, PieceMatrices* matrices);
// x mod k with the sign of x; 0 for k = 0.
inline int effect_mod(int x, int k) { return k == 0 ? 0 : int(int64_t(x) % k); }
constexpr int32_t PATH_UNSET = -32768;
// Every point of the path unset.
void effect_path_clear(Point3* path);
