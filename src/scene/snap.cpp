#include "scene/snap.h"

#include "scene/object.h"
#include "scene/tween.h"

namespace {

struct Entry {
  int id;
  SnapCallback function;
};

const Entry kTable[] = {
    {CB_IDLE, obj_cb_idle},
    {CB_ERASED, obj_cb_erased},
    {CB_HIDDEN, obj_cb_hidden},
    {CB_FINISHED, obj_cb_finished},
    {CB_DRAW_IMAGE, obj_draw_image},
    {CB_TEXT_STEP, obj_text_step},
    {CB_DRAW_PROXY, obj_draw_proxy},
    {CB_DRAW_CUBE, obj_draw_cube},
    {TWEEN_MOVE, tween_step_move},
    {TWEEN_FADE, tween_step_fade},
    {TWEEN_ZOOM, tween_step_zoom},
    {TWEEN_ROTATE, tween_step_rotate},
    {TWEEN_SHAKE, tween_step_shake},
    {TWEEN_TRANSITION, tween_step_transition},
    {CB_MOVIE_FRAME, movie_step},
};

}  // namespace

SnapCallback snap_callback_from_id(int id) {
  for (const Entry& e : kTable)
    if (e.id == id) return e.function;
  return nullptr;
}

int snap_callback_id(SnapCallback function) {
  if (!function) return 0;
  for (const Entry& e : kTable)
    if (e.function == function) return e.id;
  return 0;
}
