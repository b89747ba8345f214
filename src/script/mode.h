// Play modes: skip, auto, the hidden message window (text erase) and the play speed whose
// factor every timed wait divides by; and the system flags the script side tests.
#pragma once
#include <cstdint>

// 1.0 in the system script; the skip speed in skip mode; else the chosen play speed.
double mode_speed_factor();
// n of 0 or less becomes 1, above 12 becomes 12; #SYSTEM_play_speed follows when it exists.
int mode_set_play_speed(int n);
// 1 while skip mode is on, else the auto flag.
int mode_auto_or_skip();
// Skip mode on or off, with the express pictures of skip-express and $SYSTEM_skip's mirror.
int mode_set_skip(int on);
// Auto mode from $SYSTEM_text_auto (nothing when it is missing).
int mode_apply_text_auto();
// Clears $SYSTEM_text_auto and applies it: auto mode ends.
int mode_cancel_text_auto();
// Hides (1) or shows (0) the message window; ends auto mode while skip or auto is on.
int mode_set_text_erase(int on);
// The same window state as restored from a variable block: auto mode is left to the block's
// own $SYSTEM_text_auto.
int mode_restore_text_erase(int on);
// The menu may open: STATE_RUNNING and neither $SYSTEM_menu_enable nor $SYSTEM_menu_lock set.
int mode_menu_allowed();
int mode_menu_unlocked();
// WaitKey's pause: ms divided by the speed factor, ending early when the state leaves the
// running range or a quit comes.
int mode_sleep(uint32_t ms);

// 1 when the variable existed with a number other than 0; it is then 0.
int sysvar_clear_flag(const char* name);
// Clears the menu and lock flags a loaded slot must not keep.
int sysvar_reset_menu_flags();
// The game's product word, or any word while the engine resets.
int sysvar_check_product_code(const char* text);
