// Scroll bar widgets: the thumb steps, pages, jumps to either end or follows a drag along the
// track of a scroll bar object. Every operation runs under LOCK_SCENE (the render thread,
// the window procedure or a script thread holds it) and returns 1 when it moved the thumb,
// else 0; an inactive bar and a bar without a track or a thumb do nothing.
#pragma once

struct Scrollbar;
struct SceneObject;

int scrollbar_increment(Scrollbar* bar);
int scrollbar_decrement(Scrollbar* bar);
int scrollbar_page_next(Scrollbar* bar);
int scrollbar_page_prev(Scrollbar* bar);
int scrollbar_to_end(Scrollbar* bar);
int scrollbar_to_start(Scrollbar* bar);
// Follows the pointer: hover and shape while released; while pressed the thumb follows the
// pointer along the track, and a press on the track beside the thumb pages toward it.
int scrollbar_drag(Scrollbar* bar, int pressed);

// The same operations in the form of the Scrollbar's widget slots, on the scroll bar object;
// the drag slot takes the pressed state as its caller saw it.
int scrollbar_increment(SceneObject* object);
int scrollbar_decrement(SceneObject* object);
int scrollbar_page_next(SceneObject* object);
int scrollbar_page_prev(SceneObject* object);
int scrollbar_to_end(SceneObject* object);
int scrollbar_to_start(SceneObject* object);
int scrollbar_drag(SceneObject* object, int pressed);

// Puts the seven operations above into the bar's widget slots.
void scrollbar_bind_slots(Scrollbar* bar);

// A choice's drag of its scroll bar object: the bar's drag slot (the backlog's, on a bar
// bound to it) with `pressed` as the caller (the select) saw it.
int scrollbar_run_drag(SceneObject* object, int pressed);

// The pointer in game coordinates (1 when known); the main window's by default.
extern int (*g_scrollbar_pointer)(int* x, int* y);
