/*
 * Moves a thumb Sprite along a track of points by an index held between 0 and last_index. Each
 * operation first checks the bar with usable. It then changes current_index, and move_thumb copies
 * that track point's coordinate on the bar's axis into the thumb. The drag reads the pointer
 * through g_scrollbar_pointer and keeps the hover state, the cursor shape and g_hover_object in
 * step. While pressed, it either maps the pointer onto an index or pages toward a press beside the
 * thumb through the page slots. The SceneObject overloads forward to the bar's operations, and
 * scrollbar_bind_slots puts them into the bar's slots.
 */
#include "scene/scrollbar.h"

#include <algorithm>

#include "core/cursor.h"
#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/message.h"
#include "platform/window.h"
#include "scene/object.h"
#include "scene/scene.h"

// The pointer source can be replaced; pointer() treats a null one as having no pointer.
int (*g_scrollbar_pointer)(int* x, int* y) = [](int* x, int* y) {
  return cursor_game_pos(g_window.main, x, y);
};

namespace {

// The hover value of a hovered bar: hover_on sets it, hover_off clears it, and the drag compares
// against it to change the cursor shape only on a change of state.
constexpr int kHover = 0x10;
// A page is 5 % of the track, the factor taken in single precision.
constexpr double kPageFraction = double(0.05f);

// A bar the operations may touch: a track of at least one point and a thumb over an image.
// A current index out of the track (a damaged snapshot) is pulled back onto it.
bool usable(Scrollbar* bar) {
  if (!bar || !bar->track || !bar->thumb || !bar->thumb->image) return false;
  if (bar->last_index < 0 || bar->last_index >= SCROLL_TRACK_POINTS) return false;
  bar->current_index = std::clamp(bar->current_index, 0, bar->last_index);
  return true;
}

bool horizontal(const Scrollbar* bar) { return bar->orientation == SCROLL_HORIZONTAL; }

void set_shape(int shape) {
  g_system.cursor.shape = shape;
  if (g_window.main) msg_post(g_window.main, WM_SETCURSOR, 0, 0);
}

void hover_on(Scrollbar* bar) {
  bar->hover = kHover;
  set_shape(IDC_HAND);
  g_hover_object = bar->thumb->owner;
}

void hover_off(Scrollbar* bar) {
  bar->hover = 0;
  set_shape(IDC_ARROW);
  g_hover_object = nullptr;
}

bool pointer(int* x, int* y) { return g_scrollbar_pointer && g_scrollbar_pointer(x, y); }

bool on_thumb(const Scrollbar* bar, int x, int y) {
  const Sprite* t = bar->thumb;
  return x >= t->x && x < t->x + t->image->width && y >= t->y && y < t->y + t->image->height;
}

// Places the thumb on the current index's track point, marking its old and new areas.
void move_thumb(Scrollbar* bar) {
  Sprite* thumb = bar->thumb;
  // Marking the thumb before and after the move covers both its old area and its new one.
  dirty_rect_add_sprite(thumb);
  const Point3& p = bar->track[bar->current_index];
  if (horizontal(bar))
    thumb->x = p.x;
  else
    thumb->y = p.y;
  if (thumb->transform) sprite_project(thumb->transform, nullptr, SPAN_ROWS, thumb->x, thumb->y);
  dirty_rect_add_sprite(thumb);
}

// After a page: the pointer resting on the thumb makes it the hovered item.
void hover_after_page(Scrollbar* bar) {
  int x = 0, y = 0;
  if (bar->hover == 0 && pointer(&x, &y) && on_thumb(bar, x, y)) hover_on(bar);
}

int page_step(const Scrollbar* bar) {
  // For example, a last_index of 99 gives 4 (4.95 truncated), and 20 gives 1. Below 20 the step is
  // 0, so a page leaves the index where it is but still returns 1.
  return int(double(bar->last_index) * kPageFraction);
}

// Runs a page slot as a press on the track does: active for the call.
int run_page(Scrollbar* bar, bool forward) {
  // The bar is forced active for the slot and restored afterwards, so a page works even on an
  // inactive bar.
  const int active = bar->active;
  bar->active = 1;
  SceneObject* owner = bar->thumb->owner;
  ObjSlot slot = forward ? bar->page_next : bar->page_prev;
  int result;
  // A slot acts on owner->scrollbar, so it is used only when that is this bar; otherwise the bar's
  // own page function runs.
  if (slot && owner && owner->scrollbar == bar)
    result = slot(owner);
  else
    result = forward ? scrollbar_page_next(bar) : scrollbar_page_prev(bar);
  bar->active = active;
  return result;
}

}  // namespace

int scrollbar_increment(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == bar->last_index) return 0;
  // The sum is taken in 64 bits, so a large step cannot overflow; current 90, step 20 and last 99
  // give 99.
  bar->current_index = int(std::min<int64_t>(bar->last_index, int64_t(bar->current_index) + bar->step));
  move_thumb(bar);
  return 1;
}

int scrollbar_decrement(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == 0) return 0;
  bar->current_index = int(std::max<int64_t>(0, int64_t(bar->current_index) - bar->step));
  move_thumb(bar);
  return 1;
}

int scrollbar_to_end(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == bar->last_index) return 0;
  bar->current_index = bar->last_index;
  move_thumb(bar);
  return 1;
}

int scrollbar_to_start(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == 0) return 0;
  bar->current_index = 0;
  move_thumb(bar);
  return 1;
}

int scrollbar_page_next(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == bar->last_index) return 0;
  bar->current_index = std::min(bar->last_index, bar->current_index + page_step(bar));
  move_thumb(bar);
  hover_after_page(bar);
  return 1;
}

int scrollbar_page_prev(Scrollbar* bar) {
  if (!usable(bar) || !bar->active || bar->current_index == 0) return 0;
  bar->current_index = std::max(0, bar->current_index - page_step(bar));
  move_thumb(bar);
  hover_after_page(bar);
  return 1;
}

int scrollbar_drag(Scrollbar* bar, int pressed) {
  if (!usable(bar) || !bar->active) return 0;
  int x = 0, y = 0;
  if (!pointer(&x, &y)) return 0;
  const bool over = on_thumb(bar, x, y);
  // On release the hover follows the pointer, and the drag and paging states end; the result is 0
  // because the thumb did not move.
  if (!pressed) {
    if (over && bar->hover == 0)
      hover_on(bar);
    else if (!over && bar->hover == kHover)
      hover_off(bar);
    bar->dragging = 0;
    bar->paging = 0;
    return 0;
  }
  const bool across = horizontal(bar);
  const Sprite* thumb = bar->thumb;
  const int64_t pos = across ? x : y;
  const int64_t start = across ? bar->min_x : bar->min_y;
  const int64_t end = across ? bar->max_x : bar->max_y;
  const int64_t size = across ? thumb->image->width : thumb->image->height;
  if (bar->dragging || over) {
    if (over && bar->hover == 0) hover_on(bar);
    // With start 100, end 300, size 20 and pos 210: 110 / 220 * 99 = 49.5, which becomes index 49.
    // When end + size equals start, the two tests above catch every pos, so the division never
    // sees zero.
    if (pos <= start)
      bar->current_index = 0;
    else if (pos >= end + size)
      bar->current_index = bar->last_index;
    else
      bar->current_index = int(double(pos - start) / double(end - start + size) *
                               double(bar->last_index));
    bar->current_index = std::clamp(bar->current_index, 0, bar->last_index);
    move_thumb(bar);
    bar->dragging = 1;
    return 1;
  }
  // A press on the track beside the thumb, within the thumb's band across the track.
  const int64_t band = across ? y : x;
  const int64_t band_start = across ? thumb->y : thumb->x;
  const int64_t band_size = across ? thumb->image->height : thumb->image->width;
  // A press outside the thumb's band across the track does nothing.
  if (band < band_start || band >= band_start + band_size) return 0;
  const int64_t thumb_pos = across ? thumb->x : thumb->y;
  bool forward;
  if (pos >= start && pos < thumb_pos)
    forward = false;
  else if (pos >= thumb_pos + size && pos < end + size)
    forward = true;
  else
    return 0;
  const int way = forward ? 1 : -1;
  // One press pages in a single direction; after the thumb passes the pointer, the opposite side
  // is ignored until release clears paging.
  if (bar->paging && bar->paging != way) return 0;
  bar->paging = way;
  if (bar->hover == kHover) hover_off(bar);
  run_page(bar, forward);
  // When the page brings the thumb under the pointer, dragging begins, so the next pressed call
  // makes the thumb follow the pointer.
  if (on_thumb(bar, x, y)) {
    bar->dragging = 1;
    return 0;
  }
  return 1;
}

// A null object returns 0; the bar's own checks handle a missing scrollbar.
int scrollbar_increment(SceneObject* o) { return o ? scrollbar_increment(o->scrollbar) : 0; }
int scrollbar_decrement(SceneObject* o) { return o ? scrollbar_decrement(o->scrollbar) : 0; }
int scrollbar_page_next(SceneObject* o) { return o ? scrollbar_page_next(o->scrollbar) : 0; }
int scrollbar_page_prev(SceneObject* o) { return o ? scrollbar_page_prev(o->scrollbar) : 0; }
int scrollbar_to_end(SceneObject* o) { return o ? scrollbar_to_end(o->scrollbar) : 0; }
int scrollbar_to_start(SceneObject* o) { return o ? scrollbar_to_start(o->scrollbar) : 0; }
int scrollbar_drag(SceneObject* o, int pressed) { return o ? scrollbar_drag(o->scrollbar, pressed) : 0; }

void scrollbar_bind_slots(Scrollbar* bar) {
  if (!bar) return;
  bar->decrement = scrollbar_decrement;
  bar->increment = scrollbar_increment;
  bar->page_prev = scrollbar_page_prev;
  bar->page_next = scrollbar_page_next;
  bar->to_end = scrollbar_to_end;
  bar->to_start = scrollbar_to_start;
  bar->drag = scrollbar_drag;
}

int scrollbar_run_drag(SceneObject* object, int pressed) {
  if (!object || !object->scrollbar) return 0;
  Scrollbar* bar = object->scrollbar;
  // The drag slot is preferred, because it may be a different function bound to the bar; a bar
  // without one uses the plain drag.
  if (bar->drag) return bar->drag(object, pressed);
  return scrollbar_drag(bar, pressed);
}
