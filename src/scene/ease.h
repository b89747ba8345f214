// Easing curves: a curve fills an ease table with the distance travelled at each frame of an
// animation. The scene's tweens, the screen effects and the sound fades share them.
#pragma once

// The six tween kinds; wait targets and the snapshot's codes of the step slots.
enum TweenKind : int {
  TWEEN_MOVE = 12289,
  TWEEN_FADE = 12290,
  TWEEN_ZOOM = 12291,
  TWEEN_ROTATE = 12292,
  TWEEN_SHAKE = 12293,
  TWEEN_TRANSITION = 12294,
};

// A builder (re)allocates the table in the slot and writes entries 0..steps with
// amplitude x f(t), t advancing from 0 by 1/steps in double. 1, or 0 with the slot null.
typedef int (*EaseCurve)(double** slot, int steps, int amplitude);

int ease_linear(double** slot, int steps, int amplitude);
int ease_quad_in(double** slot, int steps, int amplitude);
int ease_cubic_in(double** slot, int steps, int amplitude);
int ease_quart_in(double** slot, int steps, int amplitude);
int ease_quad_out(double** slot, int steps, int amplitude);
int ease_cubic_out(double** slot, int steps, int amplitude);
int ease_quart_out(double** slot, int steps, int amplitude);
int ease_sine_in(double** slot, int steps, int amplitude);
int ease_sine_out(double** slot, int steps, int amplitude);
int ease_sine_in_out(double** slot, int steps, int amplitude);
int ease_arc(double** slot, int steps, int amplitude);

// Frees the slot's table and puts a zeroed one of ((steps x 16 + 63) & ~63) + 64 bytes in
// its place, its first 2 x steps entries -1.0. 1, or 0 with the slot null.
int ease_table_alloc(double** slot, int steps);

// The curve a script name selects: null and names beginning with "NULL" in any case are
// linear; otherwise the byte sum of the name (counting its first letter once more, the one
// after an opening quote) picks the curve, and unknown sums are linear.
EaseCurve ease_select(const char* name);
