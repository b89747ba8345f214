// Choice buttons: the hit test the select statement runs for each case, the state machine
// that moves a choice between usual, over, pressed, clicked and leave, the part changes that
// show and fade the children of its "Mouse..." parts, and the pointer shape.
#include "scene/block.h"
#include "scene/choice.h"

#include <cstring>

#include "core/system.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/scrollbar.h"
#include "scene/tween.h"

namespace {

// Both 0 and HANDLE_NONE count as no handle here.
bool absent(Handle h) { return h == 0 || h == HANDLE_NONE; }

// Parameter i (0-based) of the choice, or the default when it was left out.
int param(const SceneObject* choice, int i, int fallback) {
  // A negative slot means the parameter was left out. With fallback 150, a stored -1 gives 150,
  // while a stored 0 stays 0 and means at once. Slots 1, 3 and 5 are fade-outs of the usual, over
  // and click parts. Slot 0 brings the usual parts back. Slots 2 and 4 are the appear times of the
  // over and click parts, with a default of 0.
  const int value = choice->choice_params[i];
  return value < 0 ? fallback : value;
}

// A fade of one child to 0 or 1000 in `time` ms (0: at once).
void fade(SceneObject* o, bool to_full, int time) {
  // The owner is the object's root context id, and texts[0] is the target opacity on the 0..1000
  // scale.
  SceneRequest r{};
  r.owner_id = obj_root_id(o);
  r.time = time;
  r.texts[0] = to_full ? "1000" : "0";
  tween_setup_fade(o, &r);
}

void set_hidden(SceneObject* o, int shown, int (*compare)(SceneObject*)) {
  SceneRequest r{};
  // A nonzero shown makes the object drawable again. Zero hides it, but with a compare slot it
  // hides only an object whose fade slot is that function (see req_set_hidden).
  r.result = shown;
  r.compare = compare;
  req_set_hidden(o, &r);
}

void request(SceneObject* o, const char* keyword) {
  // An object with no request slot ignores every keyword.
  if (o->on_request) o->on_request(o, keyword);
}

// A sound that a system script would freeze is stopped when its part goes away.
void stop_if_suspending(SceneObject* o) {
  const SceneHooks& h = g_scene_hooks;
  if (o->sound && h.sound_suspends && h.sound_suspends(o->sound)) request(o, "Stop");
}

// The sound starts again from its beginning.
void replay(SceneObject* o) {
  if (!o->sound) return;
  // Stop comes before Play so a sound that is still playing restarts instead of going on.
  request(o, "Stop");
  request(o, "Play");
}

void start_process(SceneObject* o) {
  if (o->process) request(o, "Start");
}

template <class Change>
void each_child(SceneObject* part, Change change) {
  if (!part) return;
  for (SceneObject* o = part->first_child; o;) {
    // next is read before change runs, so a change that unlinks or moves the child does not break
    // the walk.
    SceneObject* next = o->next;
    change(o);
    o = next;
  }
}

// Shows the child at opacity 0 and fades it in; its sound plays from the start.
void appear(SceneObject* o, int time, bool start_now) {
  // The child is shown, set to opacity 0 at once, then faded to 1000 over time ms. Because of that
  // order it never shows at its old opacity first.
  set_hidden(o, 1, nullptr);
  fade(o, false, 0);
  fade(o, true, time);
  replay(o);
  if (start_now) start_process(o);
}

bool inside_clip(const ClipWindow* w, int x, int y) {
  if (!w) return true;
  // Edges are inclusive: a window at screen_x 10 with screen_w 5 accepts x from 10 through 15.
  return x >= w->screen_x && x <= w->screen_x + w->screen_w && y >= w->screen_y &&
         y <= w->screen_y + w->screen_h;
}

// The child's Image rectangle holds the point, its window's clip too, and the pixel there
// is not wholly transparent.
bool child_hit(const SceneObject* o, int x, int y) {
  const Sprite* s = o->sprite;
  if (!s || !s->image) return false;
  const Image* image = s->image;
  // The offsets use 64 bits so that subtracting the sprite position cannot overflow before the
  // bounds check.
  const int64_t px = int64_t(x) - s->x, py = int64_t(y) - s->y;
  if (px < 0 || py < 0 || px >= image->width || py >= image->height) return false;
  if (!inside_clip(o->window, x, y)) return false;
  if (!image->pixels) return false;
  const uint32_t pixel = image_row(image, int(py))[px];
  // Only the top 8 bits of the 32-bit pixel are tested, and any nonzero value there counts as a
  // hit.
  return (pixel >> 24) != 0;
}

// The parts' images are the children of the choice's first child.
bool can_hit_test(const SceneObject* choice) {
  const SceneObject* first = choice->first_child;
  // Hit testing also needs g_foreground to be nonzero. hit() relies on this check, because it
  // dereferences first_child without testing it.
  return g_foreground.load() != 0 && first && first->first_child && first->first_child->sprite;
}

bool hit(const SceneObject* choice, int x, int y) {
  // The first child with a hit pixel ends the search.
  for (const SceneObject* o = choice->first_child->first_child; o; o = o->next)
    if (child_hit(o, x, y)) return true;
  return false;
}

void set_focus(SceneObject* choice) {
  // The choice, its first child and that child's direct children are marked; deeper descendants
  // keep their flag.
  choice->focused = 1;
  SceneObject* first = choice->first_child;
  if (!first) return;
  first->focused = 1;
  for (SceneObject* o = first->first_child; o; o = o->next) o->focused = 1;
}

bool take_walk_gate() {
  // Returns true with the gate taken, or true at once when there is no gate. It waits on the gate
  // and, if present, the quit event, and gives up when g_quit is set or the wait fails. Every
  // taken gate must be given back through release_walk_gate.
  const Handle gate = g_walk_gate;
  if (absent(gate)) return true;
  for (;;) {
    if (event_try_take(gate)) return true;
    if (g_quit.load()) return false;
    Handle handles[2] = {gate, g_quit_event};
    const int count = absent(g_quit_event) ? 1 : 2;
    if (wait_any(handles, count, WAIT_INFINITE) == WAIT_FAILED) return false;
  }
}

void release_walk_gate() {
  if (!absent(g_walk_gate)) event_set(g_walk_gate);
}

}  // namespace

void choice_set_shape(int shape) {
  g_system.cursor.shape.store(shape);
  // The shape is stored first, then WM_SETCURSOR is posted, so the main window's message handling
  // reads the new value.
  if (g_window.main) msg_post(g_window.main, WM_SETCURSOR, 0, 0);
}

SceneObject* obj_find_event_part(const char* part, SceneObject* choice) {
  // Only direct children of the choice are searched, by exact name, and the first match wins.
  if (!part || !choice) return nullptr;
  for (SceneObject* o = choice->first_child; o; o = o->next)
    if (std::strcmp(o->name, part) == 0) return o;
  return nullptr;
}

// ---- Apply callbacks ----

int req_set_hidden(SceneObject* object, SceneRequest* request) {
  // Without a sprite the request is refused with 0. Showing replaces only the hidden slot, so an
  // erased or other draw slot stays. Hiding leaves an erased object alone, and with a compare slot
  // it acts only when that slot equals on_fade.
  if (!object->sprite) return 0;
  if (request->result) {
    if (object->on_draw == obj_cb_hidden) {
      object->on_draw = obj_draw_image;
      // The object is marked dirty only when the slot really changes, so repeated requests force
      // no redraw.
      obj_mark_dirty(object);
    }
    return 1;
  }
  if (object->on_draw == obj_cb_erased) return 1;
  if (request->compare && request->compare != object->on_fade) return 1;
  if (object->on_draw != obj_cb_hidden) {
    obj_mark_dirty(object);
    object->on_draw = obj_cb_hidden;
  }
  return 1;
}

int req_hide_part(SceneObject* object, SceneRequest*) {
  // Unlike req_set_hidden, this hides even without a sprite and without checking for the erased
  // slot.
  object->not_saved = 1;
  if (object->on_draw != obj_cb_hidden) obj_mark_dirty(object);
  object->on_draw = obj_cb_hidden;
  return 1;
}

int req_set_relative(SceneObject* object, SceneRequest* request) {
  object->relative = request->result;
  return 1;
}

int req_set_clickable(SceneObject* object, SceneRequest* request) {
  object->clickable = request->result;
  return 1;
}

namespace {
int walk_with(const char* pattern, int id, int value,
              int (*apply)(SceneObject*, SceneRequest*)) {
  // The length check keeps the strcpy inside r.pattern: the pattern and its terminator must fit in
  // REQUEST_PATTERN_BYTES. An empty or too-long pattern returns 0 without walking.
  if (!pattern || !*pattern || std::strlen(pattern) >= size_t(REQUEST_PATTERN_BYTES)) return 0;
  SceneRequest r{};
  r.owner_id = id;
  std::strcpy(r.pattern, pattern);
  r.result = value;
  r.apply = apply;
  SceneLockGuard guard;
  // The walk starts at the context's first root object and runs under the scene lock.
  scene_walk(root_first_object(id), &r);
  return 1;
}
}  // namespace

// Each wrapper gives the value its apply slot stores: 1 for clickable, and 0 for relative, which
// makes matched objects absolute. req_hide_part ignores its value.
int choice_set_clickable(const char* pattern, int id) {
  return walk_with(pattern, id, 1, req_set_clickable);
}
int choice_hide_parts(const char* pattern, int id) {
  return walk_with(pattern, id, 0, req_hide_part);
}
int choice_set_absolute(const char* pattern, int id) {
  return walk_with(pattern, id, 0, req_set_relative);
}

// ---- Part changes ----

int choice_enter_usual(SceneObject* choice) {
  // Only a null choice gives 0; a missing part is skipped by each_child.
  if (!choice) return 0;
  SceneLockGuard guard;
  // A child still fading out keeps drawing until its fade ends.
  auto hide = [](SceneObject* o) { set_hidden(o, 0, obj_cb_idle); };
  each_child(obj_find_event_part("MouseOver", choice), hide);
  each_child(obj_find_event_part("MouseLeave", choice), hide);
  each_child(obj_find_event_part("MouseClick", choice), hide);
  return 1;
}

int choice_enter_over(SceneObject* choice) {
  if (!choice) return 0;
  SceneLockGuard guard;
  SceneObject* over = obj_find_event_part("MouseOver", choice);
  // A choice without a MouseOver part makes no hover change at all.
  if (!over) return 1;
  each_child(obj_find_event_part("MouseUsual", choice), [&](SceneObject* o) {
    fade(o, false, param(choice, 1, 150));
    stop_if_suspending(o);
  });
  each_child(over, [&](SceneObject* o) { appear(o, param(choice, 2, 0), true); });
  auto out = [](SceneObject* o) {
    fade(o, false, 0);
    stop_if_suspending(o);
  };
  // The leave and click children drop to 0 at once, cutting short any fade they were running.
  each_child(obj_find_event_part("MouseLeave", choice), out);
  each_child(obj_find_event_part("MouseClick", choice), out);
  return 1;
}

int choice_enter_leave(SceneObject* choice) {
  if (!choice) return 0;
  SceneLockGuard guard;
  // When the leave comes while the choice is pressed, the usual parts return at once instead of
  // over parameter 0.
  const bool pressed = (choice->choice_state & CHOICE_PRESSED) != 0;
  each_child(obj_find_event_part("MouseUsual", choice),
             [&](SceneObject* o) { fade(o, true, pressed ? 0 : param(choice, 0, 150)); });
  each_child(obj_find_event_part("MouseOver", choice), [&](SceneObject* o) {
    fade(o, false, param(choice, 3, 150));
    stop_if_suspending(o);
    // Over children always get Stop, even when their sound would not be suspended.
    request(o, "Stop");
  });
  SceneObject* leave = obj_find_event_part("MouseLeave", choice);
  // Leave children appear over a fixed 150 ms, and their processes start in a second pass once all
  // of them are shown.
  each_child(leave, [](SceneObject* o) { appear(o, 150, false); });
  each_child(leave, start_process);
  each_child(obj_find_event_part("MouseClick", choice), [&](SceneObject* o) {
    fade(o, false, param(choice, 5, 150));
    stop_if_suspending(o);
  });
  return 1;
}

int choice_enter_click(SceneObject* choice) {
  if (!choice) return 0;
  SceneLockGuard guard;
  SceneObject* click = obj_find_event_part("MouseClick", choice);
  if (!click) return 1;
  // The usual, over and leave parts go to opacity 0 at once, and over and leave are hidden too.
  // Only after that do the click children fade in over parameter 4.
  each_child(obj_find_event_part("MouseUsual", choice), [](SceneObject* o) { fade(o, false, 0); });
  each_child(obj_find_event_part("MouseOver", choice), [](SceneObject* o) {
    fade(o, false, 0);
    set_hidden(o, 0, nullptr);
  });
  each_child(obj_find_event_part("MouseLeave", choice), [](SceneObject* o) {
    fade(o, false, 0);
    set_hidden(o, 0, nullptr);
    stop_if_suspending(o);
  });
  each_child(click, [&](SceneObject* o) { appear(o, param(choice, 4, 0), true); });
  return 1;
}

int choice_finish_click(SceneObject* choice) {
  if (!choice) return 0;
  SceneLockGuard guard;
  auto show_at_zero = [](SceneObject* o) {
    set_hidden(o, 1, nullptr);
    fade(o, false, 0);
  };
  each_child(obj_find_event_part("MouseUsual", choice), [](SceneObject* o) { fade(o, false, 0); });
  // Over children are shown at opacity 0 only when a click part exists. The leave children are
  // always shown at opacity 0.
  if (obj_find_event_part("MouseClick", choice))
    each_child(obj_find_event_part("MouseOver", choice), show_at_zero);
  each_child(obj_find_event_part("MouseLeave", choice), show_at_zero);
  return 1;
}

// ---- The state machine ----

int choice_track_mouse(SceneObject* choice, SceneRequest* request) {
  if (!choice || !request) return 0;
  // With a scrollbar the drag code decides the result, and the choice takes its thumb's position.
  // Otherwise a hit from the over bit while the button is down moves to pressed, and a hit that
  // releases from pressed moves to clicked and returns 1. Any other hit moves to over. A miss
  // moves from leave to usual, and from any other state but usual to leave.
  if (!choice->focused) set_focus(choice);
  if (choice->scrollbar) {
    const int result = scrollbar_run_drag(choice, request->result);
    if (const Sprite* thumb = choice->scrollbar->thumb) {
      choice->x = thumb->x;
      choice->y = thumb->y;
    }
    return result;
  }
  // The choice claims the hover only when no object holds it yet.
  if (!g_hover_object.load()) g_hover_object.store(choice);

  const int x = request->params[CHOICE_PARAM_X], y = request->params[CHOICE_PARAM_Y];
  const bool pressed = request->result != 0;
  const bool tested = can_hit_test(choice);
  int result = 0;
  int shape = 0;
  if (tested && hit(choice, x, y)) {
    if (pressed) {
      // A press counts only when the over bit is set, so pressing elsewhere and sliding onto the
      // choice changes nothing.
      if (choice->choice_state & CHOICE_OVER) {
        choice_enter_click(choice);
        choice->choice_state = CHOICE_PRESSED;
      }
    } else if (choice->choice_state == CHOICE_PRESSED) {
      choice_finish_click(choice);
      choice->choice_state = CHOICE_CLICKED;
      shape = CHOICE_SHAPE_ARROW;
      g_hover_object.store(choice);
      result = 1;
    } else if (choice->choice_state != CHOICE_OVER) {
      choice_enter_over(choice);
      choice->choice_state = CHOICE_OVER;
      shape = choice->clickable ? CHOICE_SHAPE_HAND : CHOICE_SHAPE_ARROW;
      g_hover_object.store(choice);
    }
  } else if (choice->choice_state & CHOICE_LEAVE) {
    choice_enter_usual(choice);
    if (g_hover_object.load() == choice) shape = CHOICE_SHAPE_ARROW;
    choice->choice_state = CHOICE_USUAL;
    // The hover is let go after settling to usual only when the test could run and the button is
    // up.
    if (tested && !pressed) {
      SceneObject* expected = choice;
      // The compare-exchange clears the hover only while this choice still holds it, so another
      // choice's claim survives.
      g_hover_object.compare_exchange_strong(expected, nullptr);
    }
  } else if (choice->choice_state != CHOICE_USUAL) {
    choice_enter_leave(choice);
    SceneObject* expected = choice;
    if (g_hover_object.compare_exchange_strong(expected, nullptr)) shape = CHOICE_SHAPE_ARROW;
    choice->choice_state = CHOICE_LEAVE;
  }
  // A shape of 0 means no transition chose a pointer, and then the cursor is left unchanged.
  if (shape) choice_set_shape(shape);
  request->apply = req_noop;
  return result;
}

int choice_hit_test(int owner_id, SceneBlock* block, const char* path, int pressed) {
  // Nothing runs while a deletion is going on, or in any state but running and system script. Each
  // return after take_walk_gate gives the gate back.
  if (!path || !*path || !block) return 0;
  if (g_deleting.load() || scene_delete_in_progress()) return 0;
  if (!take_walk_gate()) return 0;
  const int state = g_state.load();
  if (state != STATE_RUNNING && state != STATE_SYSTEM_SCRIPT) {
    release_walk_gate();
    return 0;
  }
  int result = 0;
  {
    // The gate keeps deletions and waits out; the lock keeps a replacing constructor out.
    SceneLockGuard guard;
    // The path is resolved from the owner context's first root object, and a path that names
    // nothing returns 0.
    SceneObject* choice = obj_find_path(root_first_object(owner_id), path);
    if (choice) {
      SceneRequest r{};
      r.owner_id = owner_id;
      r.block = block;
      // The pointer position and input mode come from the calling block's select fields.
      r.params[CHOICE_PARAM_X] = block->select_x;
      r.params[CHOICE_PARAM_Y] = block->select_y;
      r.params[CHOICE_PARAM_MODE] = block->select_input;
      r.result = pressed;
      r.apply = choice_track_mouse;
      result = choice_track_mouse(choice, &r);
    }
  }
  release_walk_gate();
  return result;
}
