// The animation and wait commands: the tween commands (Move, MoveCamera and MoveCube,
// BezierMove, Fade, Zoom, Rotate, Shake, DrawTransition) parse their arguments and hand
// them to the scene's executors; the animation waits, Draw, Wait and WaitKey let the render
// thread run while the script waits, and freeze it again before the next statement.
#pragma once

// The time-out of an animation wait's argument: -1 (no limit) when it is missing, begins
// with NULL in any letter case or is TRUE in any letter case; otherwise its atoi (FALSE: 0).
int anim_wait_argument(const char* text);

// BezierMove's point list, taken as written from `text`: it ends at the first ',' outside
// parentheses and braces (each of '(', ')', '{' and '}' flips the inside flag, so they do
// not nest), which becomes NUL. Returns the text after that ',', or null when there is none
// (the points then run to the end).
char* anim_split_points(char* text);

// Fills the hooks the scene's animation waits take from the script side.
void anim_install();
