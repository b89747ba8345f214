// The entry into the compositor: blend modes, sprite_draw on one thread or shared with two
// render workers (the bytes of the dirty rectangle drawn as two bands either way), and the
// shared tables.
#pragma once
#include <cstdint>

#include "graphics/span.h"

struct Sprite;
struct Image;

enum BlendMode : int {
  BLEND_ADD = 2,
  BLEND_SUB = 3,
  BLEND_OVERLAY = 4,
  BLEND_MUL = 5,
  BLEND_NORMAL = 257,
  BLEND_SMOOTH = 0x1000,
  BLEND_NORMAL_SMOOTH = 0x1101,
};

// [a][b] = floor(a x b / 256).
extern uint8_t g_mul_table[256][256];
extern float g_sine_table[256];
extern float g_cosine_table[256];
extern uint32_t g_rain_ramp[196];

int sprite_set_blend_mode(Sprite* sprite, int mode);
// 0 for opacity 0 (nothing locked) or no frame to draw into; else 1.
int sprite_draw(Sprite* sprite, uint8_t* const* mask);
// sprite_draw for a Sprite whose span table only sprite_project wrote since: only the rows
// its last build used are walked, which a small Sprite drawn many times a frame gains from.
int sprite_draw_projected(Sprite* sprite, uint8_t* const* mask);
// sprite_draw of the Sprite once for each piece in turn, its span table replaced by the
// piece's rows (span_draw_pieces): the same bytes, with the frame lock, the choice of bands
// and the set-up paid once for all pieces.
int sprite_draw_pieces(Sprite* sprite, const SpanPiece* pieces, int count, uint8_t* const* mask);
int sprite_draw_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition);
// The four-argument forms held by an object's effect draw slot: sprite_draw through the mask
// (transition and effect unused), and the same through a running transition's rule map and
// thresholds (plain without one).
int sprite_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                void* effect);
int sprite_draw_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                       void* effect);
// Copies the Sprite's texels along its span table into a packed image `width` pixels wide,
// rows 0 to rows - 1, without blending.
void sprite_render_to_image(int rows, uint32_t* destination, int width, const Sprite* sprite);

// Runs rows 0 to count - 1 of some work in chunks of consecutive rows, on this thread and on
// the render workers that join in time (this thread alone without workers or for a few rows);
// returns once every chunk is done. `rows` gets the first and last row of a chunk; chunks
// may run at once, so each must write only what its rows own.
using RenderRows = void (*)(void* context, int top, int bottom);
void render_share_rows(RenderRows rows, void* context, int count);

int render_start();
int render_stop();
int render_init_tables();
uint32_t render_worker_1(void* arg);
uint32_t render_worker_2(void* arg);
