// Choice buttons: a choice object whose parts "MouseUsual", "MouseOver", "MouseLeave" and
// "MouseClick" are shown and faded as the pointer moves over it, presses and releases it.
// The select statement tests each case's choice with choice_hit_test; choice_track_mouse is
// the state machine behind it. choice_set_clickable, choice_hide_parts, choice_set_absolute
// and choice_track_mouse are declared with the scene objects (object.h).
#pragma once

struct SceneObject;
struct SceneRequest;
struct SceneBlock;

// Choice states.
constexpr int CHOICE_USUAL = 0;
constexpr int CHOICE_OVER = 0x10;
constexpr int CHOICE_LEAVE = 0x100;
constexpr int CHOICE_PRESSED = 0x1000;
constexpr int CHOICE_CLICKED = 0x10000;

// Request fields the state machine reads: the pointer in game coordinates and the select's
// input code; the pressed flag is the request's result.
constexpr int CHOICE_PARAM_X = 8;
constexpr int CHOICE_PARAM_Y = 9;
constexpr int CHOICE_PARAM_MODE = 18;

// Pointer shapes the choices set.
constexpr int CHOICE_SHAPE_ARROW = 32512;
constexpr int CHOICE_SHAPE_HAND = 32649;

// The select statement's test of one choice, found by path below the context's first
// top-level object, with the block's pointer position; 1 on a completed click. Runs on
// script threads: it holds the walk gate and then the scene lock while it works, and does
// nothing while a deletion runs.
int choice_hit_test(int owner_id, SceneBlock* block, const char* path, int pressed);

// Part changes; each takes the scene lock.
int choice_enter_usual(SceneObject* choice);
int choice_enter_over(SceneObject* choice);
int choice_enter_click(SceneObject* choice);
int choice_finish_click(SceneObject* choice);

// The first child of the choice whose name equals the part's name exactly, or null.
SceneObject* obj_find_event_part(const char* part, SceneObject* choice);

// Apply callbacks. req_set_hidden: with result 1 a hidden object draws again; with 0 it is
// hidden unless erased, and only when the request has no compare callback or the compare
// callback is the object's fade slot; 0 for objects without a Sprite.
int req_set_hidden(SceneObject* object, SceneRequest* request);
// The object is not saved and draws nothing.
int req_hide_part(SceneObject* object, SceneRequest* request);
// relative flag := the request's result.
int req_set_relative(SceneObject* object, SceneRequest* request);
// clickable flag := the request's result.
int req_set_clickable(SceneObject* object, SceneRequest* request);

// Stores the pointer shape and asks the main window to show it.
void choice_set_shape(int shape);
