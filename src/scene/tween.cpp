/*
 * Sets up, steps and frees the per-object tweens of a scene object: fade of the sprite's opacity,
 * move along a straight line or a Bezier chain, zoom, rotate, shake, and a rule-image transition.
 * Each setup resolves the request's target texts against the current value, builds an ease table
 * over tween_steps frames with ease_select, fills the record and puts its step function into the
 * object's slot; a time of 0 applies the end at once. Each step reads the whole part of the 16.16
 * frame counter as the table index, applies the value through helpers that mark the dirty area
 * before and after, and advances the counter. At the last index the target is applied and the
 * record freed, which zeroes it and puts obj_cb_idle back into the slot; move, zoom and rotate
 * also feed the object's trail when it is enabled.
 */
#include "scene/tween.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

// Zero-initialised: while var_value stays null every variable lookup fails, so a relative variable
// target refuses its setup and a bare Bezier variable reads as 0.
TweenHooks g_tween_hooks{};

namespace {

// Compared with the low 12 bits of the image format; only absolute x and y move targets that
// differ from the start are shifted.
constexpr int kImageKindShifted = 258;   // drawn 8 pixels up and left of its position
constexpr int kShift = 8;

// The sums go through uint32_t so that overflow wraps instead of being undefined:
// add_wrap(INT32_MAX, 1) gives INT32_MIN.
int add_wrap(int a, int b) { return int(uint32_t(a) + uint32_t(b)); }
int sub_wrap(int a, int b) { return int(uint32_t(a) - uint32_t(b)); }

// |a - b| as the ease amplitude; positions far apart saturate instead of overflowing.
int distance(int a, int b) {
  // Subtracting in int64_t cannot overflow: distance(INT32_MIN, INT32_MAX) is 2^32 - 1, which
  // saturates to INT32_MAX.
  int64_t d = std::llabs(int64_t(a) - int64_t(b));
  return d > INT32_MAX ? INT32_MAX : int(d);
}

// atoi: optional blanks and sign, then digits; saturates at the int range.
int text_int(const char* text) {
  // Null reads as 0. strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0.
  if (!text) return 0;
  long long n = std::strtoll(text, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return int(n);
}

// Only the first character is checked: '$' or '#' makes the text a variable name.
bool is_var_name(const char* text) { return text && (*text == '$' || *text == '#'); }

// The integer value of a variable: a number truncated toward zero, a text read as an int.
bool var_int(const char* name, int* value) {
  // A text value wins over the number when the hook returns one; a number such as -2.7 truncates
  // toward zero to -2.
  double number = 0;
  const char* text = nullptr;
  if (!g_tween_hooks.var_value || !g_tween_hooks.var_value(name, &number, &text)) return false;
  *value = text ? text_int(text) : trunc_to_int(number);
  return true;
}

// A target text against the start value: a number is absolute, '@' and a number or a
// variable name is relative. False when a relative variable does not exist.
bool resolve(const char* text, int start, int* value, bool* absolute = nullptr) {
  // Examples with start 100: "250" gives 250 (absolute), "@-30" gives 70 and "@$x" with $x at 5
  // gives 105 (both relative); a bare "@" reads as offset 0 and gives the start.
  if (absolute) *absolute = true;
  if (!text) {
    *value = 0;
    return true;
  }
  if (*text != '@') {
    *value = text_int(text);
    return true;
  }
  if (absolute) *absolute = false;
  int offset = 0;
  if (is_var_name(text + 1)) {
    if (!var_int(text + 1, &offset)) return false;
  } else {
    offset = text_int(text + 1);
  }
  *value = add_wrap(start, offset);
  return true;
}

void copy_easing(char* dst, const char* easing) {
  // The whole buffer is zeroed and at most TWEEN_EASING_BYTES - 1 bytes copied, so the name always
  // ends in a terminator; a null easing leaves it empty.
  std::memset(dst, 0, TWEEN_EASING_BYTES);
  if (easing) std::strncpy(dst, easing, TWEEN_EASING_BYTES - 1);
}

// The 16.16 counter advances by the frames elapsed since the object's last step; it
// saturates rather than wrapping past its top.
void advance(uint32_t* frame, const int* rate, uint32_t start) {
  int delta = 0;
  anim_time_step(&delta, rate, start);
  // Saturating at UINT32_MAX keeps index_of at 65535, so a long-running counter never wraps back
  // to index 0 and restarts the tween.
  uint64_t sum = uint64_t(*frame) + uint32_t(delta);
  *frame = sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}

// The top 16 bits are whole frames: 0x00030000 and 0x0003FFFF both give index 3.
uint32_t index_of(uint32_t frame) { return frame >> 16; }

// start + table[index] toward a larger target, else start - table[index], truncated. A value
// that does not move has a table of zeros, which is not read.
int eased(int start, int target, const double* table, uint32_t index) {
  // Example: start 10, target 4, table[index] 2.9 truncates to 2 and gives 8.
  if (start == target) return start;
  int k = trunc_to_int(table[index]);
  return target > start ? add_wrap(start, k) : sub_wrap(start, k);
}

double eased_double(int start, int target, const double* table, uint32_t index) {
  if (start == target) return start;
  return target > start ? start + table[index] : start - table[index];
}

// The table to read for the second of two values eased together: the first's when both move
// as far (one curve, step count and amplitude make the same table), so a step reads one.
const double* second_table(const double* first, int first_distance, const double* second,
                           int second_distance) {
  // Both eased values then come from one table at every step; the second table is still built and
  // freed.
  return first_distance == second_distance ? first : second;
}

// Only the owner drives its window or camera: an object that shares another's window or camera
// moves, scales or turns only its own parts.
bool owns_window(const SceneObject* o) { return o->window && o->window->owner == o; }
bool owns_camera(const SceneObject* o) { return o->camera && o->camera->owner == o; }

void proxy_render(SceneObject* o) {
  // The parent's proxy is passed when there is a parent, else null.
  if (o->on_proxy_render && o->proxy)
    o->on_proxy_render(o->proxy, o->parent ? o->parent->proxy : nullptr);
}

void project_sprite(SceneObject* o, int x, int y) {
  Sprite* s = o->sprite;
  // Projects at the given x and y rather than the sprite's stored position, which lets shake draw
  // at an offset without moving the sprite.
  if (s && s->transform) sprite_project(s->transform, o->camera, FRAME_HEIGHT, x, y);
}

// ---- Position ----

void apply_position(SceneObject* o, int x, int y, int z) {
  // The window, camera and cube each follow the position; the sprite takes it only when there is
  // no cube, and an owned camera is flagged to reproject.
  o->x = x;
  o->y = y;
  o->z = z;
  if (owns_window(o)) {
    o->window->origin_x = x;
    o->window->origin_y = y;
    obj_update_clip(o);
  }
  if (owns_camera(o)) {
    o->camera->x = x;
    o->camera->y = y;
    o->camera->z = z;
    o->camera->reproject = 1;
  }
  if (o->cube) {
    o->cube->x = x;
    o->cube->y = y;
    o->cube->z = z;
    cube_update_matrices(o->cube);
  }
  if (o->sprite && !o->cube) {
    o->sprite->x = x;
    o->sprite->y = y;
    project_sprite(o, x, y);
    proxy_render(o);
  }
}

void move_to(SceneObject* o, int x, int y, int z) {
  // Marked before and after so that both the old and the new area are redrawn.
  obj_mark_dirty(o);
  apply_position(o, x, y, z);
  obj_mark_dirty(o);
}

Point3* path_alloc(int count) {
  // Every point starts as PATH_EMPTY; null when memory runs out.
  Point3* path = static_cast<Point3*>(mem_alloc(size_t(count) * sizeof(Point3)));
  if (!path) return nullptr;
  for (int i = 0; i < count; i++) path[i] = Point3{PATH_EMPTY, PATH_EMPTY, PATH_EMPTY};
  return path;
}

// Starts a move along the path already in the record (count points) to the target.
void move_start(SceneObject* o, const SceneRequest* r) {
  MoveTween& m = o->move;
  int steps = tween_steps(r->time);
  // The table maps each frame index to a path index (its amplitude is path_count). On failure the
  // whole move record is freed, including the path the caller just built; on success on_move
  // starts stepping.
  if (!ease_select(r->easing)(&m.table, steps, m.path_count)) {
    tween_free_move(o);
    return;
  }
  m.steps = steps;
  copy_easing(m.easing, r->easing);
  m.duration_ms = r->time;
  m.frame = 0;
  m.rate = 1;
  o->on_move = tween_step_move;
}

// ---- Bezier point text ----

struct BezierText {
  Point3 points[3 * BEZIER_MAX_SEGMENTS + 1];
  int count;
  int segments;
};

// A point may open and close with either bracket, but only ')' counts toward the segment total in
// bezier_parse.
bool is_open(char c) { return c == '(' || c == '{'; }
bool is_close(char c) { return c == ')' || c == '}'; }

// One coordinate [begin, end) resolved against the object's coordinate on that axis.
bool bezier_coordinate(const char* begin, const char* end, int current, int* value) {
  // Blanks and tabs are trimmed and at most 127 bytes kept. A bare variable name is an absolute
  // coordinate that reads 0 when the variable is missing; anything else goes through resolve, so
  // "@10" is relative to the current coordinate and "@$missing" refuses the text.
  char buffer[128];
  while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
  size_t n = size_t(end - begin);
  if (n >= sizeof(buffer)) n = sizeof(buffer) - 1;
  std::memcpy(buffer, begin, n);
  buffer[n] = 0;
  if (is_var_name(buffer)) {
    if (!var_int(buffer, value)) *value = 0;
    return true;
  }
  return resolve(buffer, current, value);
}

// Parses and resolves the chain; writes the resolved copy to `out` (size bytes, may be
// null) and returns its length, or -1 when the text is refused.
int bezier_parse(const char* text, const SceneObject* o, BezierText* b, char* out, size_t size) {
  // The pre-count sets the segment count to the number of ')' minus one, so anchors close with ')'
  // and control points with '}': "(0,0){5,0}{10,5}(10,10)" has two ')' and gives one segment of
  // four points.
  if (!text || !*text) return -1;
  int opens = 0, closes = 0, ends = 0;
  for (const char* p = text; *p; p++) {
    if (is_open(*p)) opens++;
    if (is_close(*p)) closes++;
    if (*p == ')') ends++;
  }
  // One point alone moves nowhere: a chain needs at least one segment.
  if (opens != closes || ends < 2 || ends - 1 > BEZIER_MAX_SEGMENTS) return -1;
  b->segments = ends - 1;
  b->count = 0;
  size_t length = 0;
  // The length grows even when nothing is written, so a pass with null `out` measures the text;
  // bytes are copied only while they fit below `size`, leaving room for the terminator.
  auto put = [&](const char* s, size_t n) {
    if (out && length + n < size) std::memcpy(out + length, s, n);
    length += n;
  };
  const char* p = text;
  while (*p) {
    if (!is_open(*p)) {
      put(p, 1);
      p++;
      continue;
    }
    // A point ends at the first ')' or '}' after its opening bracket; an unclosed point refuses
    // the text.
    const char* close = p + 1;
    while (*close && !is_close(*close)) close++;
    if (!*close) return -1;
    // The comma must lie inside the brackets; a point without one, or more points than the array
    // holds, refuses the text.
    const char* comma = static_cast<const char*>(std::memchr(p + 1, ',', size_t(close - p - 1)));
    if (!comma || b->count >= 3 * BEZIER_MAX_SEGMENTS + 1) return -1;
    Point3& point = b->points[b->count++];
    if (!bezier_coordinate(p + 1, comma, o->x, &point.x)) return -1;
    if (!bezier_coordinate(comma + 1, close, o->y, &point.y)) return -1;
    // The chain is flat: every point takes the object's depth.
    point.z = o->z;
    char number[48];
    // Each point is rewritten resolved, with its own brackets: "(@10, $a)" at x 5 with $a at 3
    // becomes "(15,3)". Text outside the brackets is copied unchanged.
    int n = std::snprintf(number, sizeof(number), "%c%d,%d%c", *p, point.x, point.y, *close);
    put(number, size_t(n));
    p = close + 1;
  }
  // Each segment needs three more points after the first: one segment with only two points is
  // refused.
  if (b->count < 3 * b->segments + 1) return -1;
  // The terminator is written only when it fits, so a caller's buffer must be larger than the
  // measured length.
  if (out && length < size) out[length] = 0;
  return int(length);
}

// ---- Scale and angles ----

const Transform* zoom_source(const SceneObject* o) {
  // An owned window's transform is the current scale ahead of the sprite's.
  if (owns_window(o)) return &o->window->transform;
  return o->sprite ? o->sprite->transform : nullptr;
}

// Applies a scale; 1 when it changed anything.
int apply_scale(SceneObject* o, int h, int v) {
  Transform* sprite = o->sprite ? o->sprite->transform : nullptr;
  const Transform* current = zoom_source(o);
  // With neither a window nor a sprite transform the scale counts as changed.
  bool changed = !current || current->scale_x != h || current->scale_y != v;
  if (!changed) {
    // Even an unchanged scale refreshes an owned window's clip.
    if (owns_window(o)) obj_update_clip(o);
    return 0;
  }
  obj_mark_dirty(o);
  if (owns_window(o)) {
    o->window->transform.scale_x = h;
    o->window->transform.scale_y = v;
    obj_update_clip(o);
  }
  if (sprite) {
    sprite->scale_x = h;
    sprite->scale_y = v;
    project_sprite(o, o->sprite->x, o->sprite->y);
    proxy_render(o);
  }
  obj_mark_dirty(o);
  return 1;
}

// Stores the angles (a) and their whole degrees (n) where they differ.
void set_transform_angles(Transform* t, const double a[3], const int n[3]) {
  int* ints[3] = {&t->rot_x, &t->rot_y, &t->rot_z};
  double* doubles[3] = {&t->angle_x, &t->angle_y, &t->angle_z};
  for (int i = 0; i < 3; i++) {
    // Only differing values are written, so an equal angle keeps the sign of its zero.
    if (*doubles[i] != a[i]) *doubles[i] = a[i];  // an equal -0.0 or +0.0 is kept as it is
    *ints[i] = n[i];
  }
}

// Applies three angles to every rotatable part; 1 when any stored value changed.
int apply_angles(SceneObject* o, const double a[3]) {
  bool window = owns_window(o);
  // A sprite that has a cube is left to the cube; the cube keeps the unrounded angles and an owned
  // camera the whole degrees.
  Transform* sprite = o->sprite && !o->cube ? o->sprite->transform : nullptr;
  // The whole degrees, truncated once for every part.
  const int whole[3] = {trunc_to_int(a[0]), trunc_to_int(a[1]), trunc_to_int(a[2])};
  // Compare first so that the area marked before the change is the old one.
  bool differs = false;
  {
    auto cmp = [&](const Transform* t) {
      if (!t) return;
      const double d[3] = {t->angle_x, t->angle_y, t->angle_z};
      const int n[3] = {t->rot_x, t->rot_y, t->rot_z};
      for (int i = 0; i < 3; i++)
        if (d[i] != a[i] || n[i] != whole[i]) differs = true;
    };
    if (window) cmp(&o->window->transform);
    cmp(sprite);
    if (o->cube && (o->cube->angle_x != a[0] || o->cube->angle_y != a[1] || o->cube->angle_z != a[2]))
      differs = true;
    if (owns_camera(o) && (o->camera->angle_x != whole[0] || o->camera->angle_y != whole[1] ||
                           o->camera->angle_z != whole[2]))
      differs = true;
  }
  if (!differs) return 0;
  // Nothing changes when every part already holds these angles, so a tween that stands still marks
  // no area.
  obj_mark_dirty(o);
  if (window) {
    set_transform_angles(&o->window->transform, a, whole);
    obj_update_clip(o);
  }
  if (o->cube) {
    o->cube->angle_x = a[0];
    o->cube->angle_y = a[1];
    o->cube->angle_z = a[2];
    cube_update_matrices(o->cube);
  }
  if (owns_camera(o)) {
    o->camera->angle_x = whole[0];
    o->camera->angle_y = whole[1];
    o->camera->angle_z = whole[2];
    o->camera->reproject = 1;
  }
  if (sprite) {
    set_transform_angles(sprite, a, whole);
    project_sprite(o, o->sprite->x, o->sprite->y);
    proxy_render(o);
  }
  obj_mark_dirty(o);
  return 1;
}

// ---- Shake ----

void shake_place(SceneObject* o, int dx, int dy) {
  // Only an owned window shakes here. Its origin moves by the offset, and the object's position is
  // shifted only while obj_update_clip runs, then put back, so the object itself never moves.
  if (owns_window(o)) {
    obj_mark_dirty(o);
    o->window->origin_x = add_wrap(o->x, dx);
    o->window->origin_y = add_wrap(o->y, dy);
    int x = o->x, y = o->y;
    o->x = add_wrap(x, dx);
    o->y = add_wrap(y, dy);
    obj_update_clip(o);
    o->x = x;
    o->y = y;
    obj_mark_dirty(o);
  }
}

void shake_end(SceneObject* o) {
  // The window origin goes back to the object's position and the sprite is reprojected at its own
  // unshaken x and y before the record is freed.
  if (owns_window(o)) {
    obj_mark_dirty(o);
    o->window->origin_x = o->x;
    o->window->origin_y = o->y;
    obj_update_clip(o);
  }
  if (o->sprite) {
    obj_mark_dirty(o);
    project_sprite(o, o->sprite->x, o->sprite->y);
    proxy_render(o);
  }
  tween_free_shake(o);
  obj_mark_dirty(o);
}

// ---- Transition ----

bool begins_null(const char* s) {
  // Null, or "NULL" in any case as a prefix: "nullify" also counts. A text shorter than four bytes
  // fails at its terminator.
  if (!s) return true;
  const char* word = "NULL";
  for (int i = 0; i < 4; i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != word[i]) return false;
  }
  return true;
}

void threshold_put(uint8_t* table, int level, int value) {
  // Levels outside 0..255 are ignored and values clamped to a byte.
  if (level < 0 || level > 255) return;
  table[level] = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

// A ramp 255, 255 - s, ... from `level` upward while not negative; returns the level after
// its last entry.
int threshold_ramp(uint8_t* table, int level, double softness) {
  // `level` must be above 0, as it divides. Example: level 100, softness 1 gives a slope of 2.55
  // and entries 255, 252, 249 ... from level 100 up to about 200. An infinite softness writes a
  // single 255 and returns level + 1.
  double s = 255.0 * softness / level;
  double v = 255.0;
  int i = level;
  for (; i <= 255 && v >= 0.0; i++) {
    threshold_put(table, i, trunc_to_int(v));
    v -= s;
  }
  return i;
}

void threshold_update(TransitionTween& t, uint32_t index) {
  // The index is clamped to the step count; k is the eased distance travelled from the start
  // level.
  if (index > uint32_t(t.steps)) index = uint32_t(t.steps);
  int k = trunc_to_int(t.table[index]);
  int level;
  // Rising (start 0, k 50): levels 0..50 become 255 and the ramp starts at 51. Falling: the levels
  // from start down to start - k become 0 and the ramp starts at start - k - 1.
  if (t.start_level < t.end_level) {
    level = t.start_level + k + 1;
    for (int i = t.start_level; i <= t.start_level + k && i <= 255; i++)
      threshold_put(t.threshold, i, 255);
  } else {
    level = t.start_level - k - 1;
    for (int i = t.start_level; i >= t.start_level - k && i >= 0; i--)
      threshold_put(t.threshold, i, 0);
  }
  // Clamped to at least 1, as threshold_ramp divides by the level.
  if (level < 1) level = 1;
  if (level > 255) level = 255;
  int next = threshold_ramp(t.threshold, level, t.softness);
  // Clears the non-zero entries left from an earlier ramp above this one, up to the first zero.
  for (int i = next; i <= 255 && t.threshold[i] != 0; i++) t.threshold[i] = 0;
}

// The rule map: the green byte of each rule texel at its screen column, 0 where the rule
// image does not reach.
bool rule_map_fill(TransitionTween& t, const char* name, const SceneObject* o) {
  // The rule image is loaded, projected at the origin (clipped to the object's window clip when
  // there is one) and read row by row; the sprite is dropped on every path, and the map is kept
  // only on success.
  Sprite* rule = sprite_from_file(name);
  if (!rule) return false;
  bool ok = false;
  if (rule->image && rule->transform) {
    t.rule_map = static_cast<uint8_t*>(mem_alloc(size_t(TRANSITION_MAP_WIDTH) * TRANSITION_MAP_HEIGHT));
    if (t.rule_map) {
      transform_init(rule->image->width, rule->image->height, rule->transform);
      rule->clip = o->window ? &o->window->clip32 : nullptr;
      rule->x = rule->y = 0;
      sprite_project(rule->transform, nullptr, FRAME_HEIGHT, 0, 0);
      // thread_local static: one row of texels is kept off the stack and is not shared between
      // threads.
      static thread_local uint32_t texels[TRANSITION_MAP_WIDTH];
      for (int r = 0; r < TRANSITION_MAP_HEIGHT; r++) {
        int64_t first = 0;
        // Each row yields n texels starting at column `first`; the texel's second byte is stored
        // and columns past the map width are dropped.
        int n = span_row_texels(rule->image, rule->transform->span, r, 0, TRANSITION_MAP_WIDTH,
                                texels, &first);
        uint8_t* row = t.rule_map + size_t(r) * TRANSITION_MAP_WIDTH;
        for (int i = 0; i < n && first + i < TRANSITION_MAP_WIDTH; i++)
          row[first + i] = uint8_t(texels[i] >> 8);
      }
      ok = true;
    }
  }
  sprite_drop(&rule);
  return ok;
}

// The common first steps of a set-up: false when nothing is to be done.
template <typename T>
bool setup_begin(SceneObject* o, const SceneRequest* r, T SceneObject::*record, bool applies) {
  // The record is chosen by pointer to member. A set restore flag is used up once and skips the
  // set-up, leaving the tween as it is; a null request or a part that does not apply also clears
  // it. Callers return 1 whenever this returns false.
  if (!o) return false;
  T& t = o->*record;
  if (!r || !applies) {
    t.restore = 0;
    return false;
  }
  if (t.restore) {
    t.restore = 0;
    return false;
  }
  return true;
}

}  // namespace

// Example: 500 ms at 60 fps gives 30 steps; 10 ms gives 0.6, which becomes 1, as do negative times
// and NaN (the test is written as !(steps >= 1)). An out-of-range frame-rate index falls back to
// 60 fps.
int tween_steps(int time) {
  int index = g_display.frame_rate_index;
  double fps = index >= 0 && index < FRAME_RATE_COUNT ? g_display.frame_fps[index] : 60.0;
  double steps = std::trunc(double(time) * fps / 1000.0);
  if (!(steps >= 1.0)) return 1;
  if (steps > TWEEN_MAX_STEPS) return TWEEN_MAX_STEPS;
  return int(steps);
}

const TransitionMap* tween_transition_map(const SceneObject* o) {
  // Null unless a rule map exists and the transition slot is running, so an idle record draws no
  // transition.
  if (!o || !o->transition.rule_map || o->on_transition == obj_cb_idle) return nullptr;
  return &o->transition.map;
}

// ---- Fade ----

int tween_setup_fade(SceneObject* o, SceneRequest* r) {
  // The fade needs a sprite. The current opacity (0..255) becomes per mille for a relative target:
  // 128 gives 501, "@-200" gives 301, and 301 * 0.255 truncates to level 76.
  if (!setup_begin(o, r, &SceneObject::fade, o && o->sprite)) return 1;
  tween_free_fade(o);
  Sprite* s = o->sprite;
  int start = s->opacity;
  int target = 0;
  if (!resolve(r->texts[0], start * 1000 / 255, &target)) return 1;
  if (target < 0) target = 0;
  if (target > 1000) target = 1000;
  int level = trunc_to_int(target * 0.255);
  // Done at once when the time is 0 or the level is already there. The opacity is set to 1 for the
  // marking so that the sprite's area is marked (mark_opaque notes that 0 marks only a window); a
  // level of 0 also sets drawing_enabled.
  if (r->time == 0 || level == start) {
    s->opacity = 1;
    obj_mark_dirty(o);
    s->opacity = uint8_t(level);
    if (level == 0) o->drawing_enabled = 1;
    tween_free_fade(o);
    return 1;
  }
  FadeTween& f = o->fade;
  int steps = tween_steps(r->time);
  // The table's amplitude is the distance in opacity bytes, e.g. 76 from 128 is 52.
  if (!ease_select(r->easing)(&f.table, steps, distance(level, start))) {
    tween_free_fade(o);
    return 1;
  }
  f.start = uint8_t(start);
  f.target = uint8_t(level);
  f.steps = steps;
  f.duration_ms = r->time;
  f.frame = 0;
  f.rate = 1;
  copy_easing(f.easing, r->easing);
  o->on_fade = tween_step_fade;
  return 1;
}

namespace {
// Marks the area as for an opaque sprite (an opacity of 0 would mark only a window).
void mark_opaque(SceneObject* o) {
  // Saves and restores the opacity around the marking, so only the marked area sees 255.
  uint8_t opacity = o->sprite->opacity;
  o->sprite->opacity = 255;
  obj_mark_dirty(o);
  o->sprite->opacity = opacity;
}
}  // namespace

int tween_step_fade(SceneObject* o) {
  FadeTween& f = o->fade;
  // A disabled record reports 1 without any change; each step also clears restore.
  if (!f.enabled) return 1;
  f.restore = 0;
  if (!o->sprite || !f.table) {
    tween_free_fade(o);
    return 1;
  }
  uint32_t index = index_of(f.frame);
  // At the last index the target opacity is set exactly, marked and the record freed.
  if (index >= uint32_t(f.steps)) {
    o->sprite->opacity = f.target;
    mark_opaque(o);
    tween_free_fade(o);
    return 1;
  }
  int value = eased(f.start, f.target, f.table, index);
  if (value < 0) value = 0;
  if (value > 255) value = 255;
  int changed = 0;
  if (value != o->sprite->opacity) {
    o->sprite->opacity = uint8_t(value);
    changed = 1;
  }
  // The counter advances whether or not the opacity changed; only a change is marked, and the
  // result is 1 only then.
  advance(&f.frame, &f.rate, o->last_step_time);
  if (changed) mark_opaque(o);
  return changed;
}

int tween_free_fade(SceneObject* o) {
  // The record is zeroed after its table is freed, so no pointer to the freed table remains.
  mem_free(o->fade.table);
  std::memset(&o->fade, 0, sizeof(o->fade));
  o->on_fade = obj_cb_idle;
  return 1;
}

// ---- Move ----

int tween_setup_move(SceneObject* o, SceneRequest* r) {
  // Starts from the current position; base holds the offsets added to absolute targets under a
  // relative parent.
  if (!setup_begin(o, r, &SceneObject::move, true)) return 1;
  tween_free_move(o);
  const int start[3] = {o->x, o->y, o->z};
  const int base[3] = {o->base_x, o->base_y, o->base_z};
  int target[3];
  bool shifted = o->sprite && o->sprite->image &&
                 (o->sprite->image->format & 0xFFF) == uint32_t(kImageKindShifted);
  for (int i = 0; i < 3; i++) {
    bool absolute = true;
    if (!resolve(r->texts[1 + i], start[i], &target[i], &absolute)) return 1;
    // A relative target is taken as resolved; only absolute targets get the image shift and the
    // parent's base.
    if (!absolute) continue;
    // Example: with the shifted image kind, an absolute x of 200 from start 100 becomes 192; a
    // target equal to its start is not shifted.
    if (i < 2 && shifted && target[i] != start[i]) target[i] = sub_wrap(target[i], kShift);
    // Except while g_state is STATE_LOADING, when the target is used as given.
    if (o->parent && o->parent->relative && g_state.load() != STATE_LOADING)
      target[i] = add_wrap(target[i], base[i]);
  }
  MoveTween& m = o->move;
  if (r->time == 0) {
    move_to(o, target[0], target[1], target[2]);
    tween_free_move(o);
    return 1;
  }
  m.path = path_alloc(MOVE_PATH_POINTS);
  if (!m.path) return 1;
  // Walks the straight line into at most MOVE_PATH_POINTS points; the target is appended when
  // there is room, so the last point is exactly the target.
  int n = line3d_walk(m.path, MOVE_PATH_POINTS, start[0], start[1], start[2], target[0],
                      target[1], target[2]);
  if (n < MOVE_PATH_POINTS) m.path[n++] = Point3{target[0], target[1], target[2]};
  m.path_count = n;
  // Indexes start_x/start_y/start_z and target_x/target_y/target_z as arrays, so each triple must
  // stay adjacent in MoveTween.
  for (int i = 0; i < 3; i++) {
    (&m.start_x)[i] = start[i];
    (&m.target_x)[i] = target[i];
  }
  move_start(o, r);
  return 1;
}

int tween_setup_bezier(SceneObject* o, SceneRequest* r) {
  if (!setup_begin(o, r, &SceneObject::move, true)) return 1;
  tween_free_move(o);
  // texts[4] holds the Bezier chain.
  const char* text = r->texts[4];
  BezierText* b = static_cast<BezierText*>(mem_alloc(sizeof(BezierText)));
  if (!b) return 1;
  // First pass: resolves the points and measures the rewritten text without writing it.
  int length = bezier_parse(text, o, b, nullptr, 0);
  MoveTween& m = o->move;
  if (length >= 0) {
    // The end is the last anchor, point 3 * segments; with a time of 0 the object jumps there
    // keeping its depth.
    const Point3& end = b->points[3 * b->segments];
    if (r->time == 0) {
      move_to(o, end.x, end.y, o->z);
      tween_free_move(o);
    } else {
      // Rounds up with room to spare: length 100 gives ((164 & ~63) + 64) = 192 bytes, always at
      // least length + 65, so the second pass writes the whole text and its terminator.
      size_t size = ((size_t(length) + 64) & ~size_t(63)) + 64;
      m.points = static_cast<char*>(mem_alloc(size));
      // Each segment is sampled into BEZIER_SEGMENT_POINTS points of one path.
      int count = b->segments * BEZIER_SEGMENT_POINTS;
      m.path = path_alloc(count);
      if (m.points && m.path) {
        bezier_parse(text, o, b, m.points, size);
        for (int i = 0; i < b->segments; i++) {
          const Point3* p = &b->points[3 * i];
          Point3* out = m.path + i * BEZIER_SEGMENT_POINTS;
          bezier_sample(out, BEZIER_SEGMENT_POINTS, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x,
                        p[2].y, p[3].x, p[3].y, BEZIER_SEGMENT_POINTS);
          // The curve carries the object's depth: cameras and cubes keep their z.
          for (int j = 0; j < BEZIER_SEGMENT_POINTS; j++) out[j].z = o->z;
        }
        m.path_count = count;
        m.start_x = o->x;
        m.start_y = o->y;
        m.start_z = m.target_z = o->z;
        m.target_x = end.x;
        m.target_y = end.y;
        move_start(o, r);
      } else {
        // A failed allocation frees the move record together with whichever of the two blocks did
        // succeed.
        tween_free_move(o);
      }
    }
  }
  // The parse buffer is freed on every path that allocated it.
  mem_free(b);
  return 1;
}

int tween_step_move(SceneObject* o) {
  MoveTween& m = o->move;
  if (!m.enabled) return 1;
  m.restore = 0;
  if (!m.table || !m.path || m.path_count < 1) {
    tween_free_move(o);
    return 1;
  }
  // With a trail, trail_update runs before each position change so the copies see the tween's
  // index before the object moves.
  bool trail = o->trail.enabled != 0;
  uint32_t index = index_of(m.frame);
  if (index >= uint32_t(m.steps)) {
    if (trail) trail_update(o, tween_step_move);
    move_to(o, m.target_x, m.target_y, m.target_z);
    // The record stays while the trail still flags the move, so later steps let the copies
    // converge onto the target; it is freed once trail_update clears flags[0].
    if (trail && o->trail.flags[0]) return 1;
    tween_free_move(o);
    return 1;
  }
  // The table value is a path index, clamped into the path.
  int k = trunc_to_int(m.table[index]);
  if (k < 0) k = 0;
  if (k > m.path_count - 1) k = m.path_count - 1;
  const Point3 p = m.path[k];
  int changed = 0;
  if (p.x != o->x || p.y != o->y || p.z != o->z) {
    if (trail) trail_update(o, tween_step_move);
    move_to(o, p.x, p.y, p.z);
    changed = 1;
  } else if (trail && trail_update(o, tween_step_move)) {
    obj_mark_dirty(o);
    changed = 1;
  }
  advance(&m.frame, &m.rate, o->last_step_time);
  return changed;
}

int tween_free_move(SceneObject* o) {
  // trail_reset picks the kind from on_move, so it runs before on_move is reset; with on_move idle
  // it does nothing.
  if (o->trail.enabled) trail_reset(o, o->on_move);
  mem_free(o->move.table);
  mem_free(o->move.path);
  mem_free(o->move.points);
  std::memset(&o->move, 0, sizeof(o->move));
  o->on_move = obj_cb_idle;
  return 1;
}

// ---- Zoom ----

int tween_setup_zoom(SceneObject* o, SceneRequest* r) {
  if (!setup_begin(o, r, &SceneObject::zoom, o && (o->sprite || owns_window(o)))) return 1;
  const Transform* source = zoom_source(o);
  // Both scale texts are needed; without them nothing changes and any running zoom continues.
  if (!source || !r->texts[1] || !r->texts[2]) return 1;
  tween_free_zoom(o);
  ZoomTween& z = o->zoom;
  int start_h = source->scale_x, start_v = source->scale_y;
  int h = 0, v = 0;
  if (!resolve(r->texts[1], start_h, &h) || !resolve(r->texts[2], start_v, &v)) return 1;
  if (r->time == 0) {
    apply_scale(o, h, v);
    tween_free_zoom(o);
    return 1;
  }
  int steps = tween_steps(r->time);
  EaseCurve curve = ease_select(r->easing);
  int ah = distance(h, start_h), av = distance(v, start_v);
  if (!curve(&z.table_h, steps, ah) || !curve(&z.table_v, steps, av)) {
    tween_free_zoom(o);
    return 1;
  }
  // The last entry is the exact amplitude, so trail copies placed at the final index land on the
  // target.
  z.table_h[steps] = ah;
  z.table_v[steps] = av;
  z.start_h = start_h;
  z.start_v = start_v;
  z.target_h = h;
  z.target_v = v;
  z.steps = steps;
  z.duration_ms = r->time;
  z.frame = 0;
  z.rate = 1;
  copy_easing(z.easing, r->easing);
  o->on_zoom = tween_step_zoom;
  return 1;
}

int tween_step_zoom(SceneObject* o) {
  ZoomTween& z = o->zoom;
  if (!z.enabled) return 1;
  z.restore = 0;
  if (!z.table_h || !z.table_v) {
    tween_free_zoom(o);
    return 1;
  }
  bool trail = o->trail.enabled != 0;
  uint32_t index = index_of(z.frame);
  if (index >= uint32_t(z.steps)) {
    if (trail) trail_update(o, tween_step_zoom);
    apply_scale(o, z.target_h, z.target_v);
    obj_mark_dirty(o);
    // As with the move, the record waits while the trail still flags the zoom.
    if (trail && o->trail.flags[2]) return 1;
    tween_free_zoom(o);
    return 1;
  }
  int h = eased(z.start_h, z.target_h, z.table_h, index);
  // Both scales moving as far read the horizontal table.
  int v = eased(z.start_v, z.target_v,
                second_table(z.table_h, distance(z.target_h, z.start_h), z.table_v,
                             distance(z.target_v, z.start_v)),
                index);
  if (trail) trail_update(o, tween_step_zoom);
  int changed = apply_scale(o, h, v);
  advance(&z.frame, &z.rate, o->last_step_time);
  return changed;
}

int tween_free_zoom(SceneObject* o) {
  if (o->trail.enabled) trail_reset(o, o->on_zoom);
  mem_free(o->zoom.table_h);
  mem_free(o->zoom.table_v);
  std::memset(&o->zoom, 0, sizeof(o->zoom));
  o->on_zoom = obj_cb_idle;
  return 1;
}

// ---- Rotate ----

int tween_setup_rotate(SceneObject* o, SceneRequest* r) {
  // Applies to a sprite, a cube, an owned camera or an owned window.
  bool applies = o && (o->sprite || o->cube || owns_camera(o) || owns_window(o));
  if (!setup_begin(o, r, &SceneObject::rotate, applies)) return 1;
  if (!r->texts[1] || !r->texts[2] || !r->texts[3]) return 1;
  tween_free_rotate(o);
  RotateTween& t = o->rotate;
  int start[3] = {0, 0, 0};
  // The start angles come from the last matching part: a sprite without a cube wins over a camera,
  // a camera over a cube and a cube over a window; the cube's angles are truncated.
  if (owns_window(o)) {
    const Transform& w = o->window->transform;
    start[0] = w.rot_x, start[1] = w.rot_y, start[2] = w.rot_z;
  }
  if (o->cube) {
    start[0] = trunc_to_int(o->cube->angle_x);
    start[1] = trunc_to_int(o->cube->angle_y);
    start[2] = trunc_to_int(o->cube->angle_z);
  }
  if (owns_camera(o)) {
    start[0] = o->camera->angle_x, start[1] = o->camera->angle_y, start[2] = o->camera->angle_z;
  }
  if (o->sprite && o->sprite->transform && !o->cube) {
    const Transform& s = *o->sprite->transform;
    start[0] = s.rot_x, start[1] = s.rot_y, start[2] = s.rot_z;
  }
  int target[3];
  for (int i = 0; i < 3; i++)
    if (!resolve(r->texts[1 + i], start[i], &target[i])) return 1;
  if (r->time == 0) {
    const double a[3] = {double(target[0]), double(target[1]), double(target[2])};
    apply_angles(o, a);
    tween_free_rotate(o);
    return 1;
  }
  int steps = tween_steps(r->time);
  EaseCurve curve = ease_select(r->easing);
  for (int i = 0; i < 3; i++) {
    int a = distance(target[i], start[i]);
    if (!curve(&t.table[i], steps, a)) {
      tween_free_rotate(o);
      return 1;
    }
    // As for the zoom, the last entry is the exact amplitude for the trail.
    t.table[i][steps] = a;
    t.start[i] = start[i];
    t.target[i] = target[i];
  }
  t.steps = steps;
  t.duration_ms = r->time;
  t.frame = 0;
  t.rate = 1;
  copy_easing(t.easing, r->easing);
  o->on_rotate = tween_step_rotate;
  return 1;
}

int tween_step_rotate(SceneObject* o) {
  RotateTween& t = o->rotate;
  if (!t.enabled) return 1;
  t.restore = 0;
  if (!t.table[0] || !t.table[1] || !t.table[2]) {
    tween_free_rotate(o);
    return 1;
  }
  bool trail = o->trail.enabled != 0;
  uint32_t index = index_of(t.frame);
  if (index >= uint32_t(t.steps)) {
    if (trail) trail_update(o, tween_step_rotate);
    // The end angles are whole degrees.
    const double a[3] = {double(t.target[0]), double(t.target[1]), double(t.target[2])};
    apply_angles(o, a);
    obj_mark_dirty(o);
    if (trail && o->trail.flags[1]) return 1;
    tween_free_rotate(o);
    return 1;
  }
  double a[3];
  // The angles stay unrounded so the transforms keep their fractions; apply_angles truncates the
  // whole degrees once.
  for (int i = 0; i < 3; i++) a[i] = eased_double(t.start[i], t.target[i], t.table[i], index);
  if (trail) trail_update(o, tween_step_rotate);
  int changed = apply_angles(o, a);
  advance(&t.frame, &t.rate, o->last_step_time);
  return changed;
}

int tween_free_rotate(SceneObject* o) {
  if (o->trail.enabled) trail_reset(o, o->on_rotate);
  for (double*& table : o->rotate.table) mem_free(table);
  std::memset(&o->rotate, 0, sizeof(o->rotate));
  o->on_rotate = obj_cb_idle;
  return 1;
}

// ---- Shake ----

int tween_setup_shake(SceneObject* o, SceneRequest* r) {
  if (!setup_begin(o, r, &SceneObject::shake, o && (o->sprite || owns_window(o)))) return 1;
  tween_free_shake(o);
  ShakeTween& s = o->shake;
  // Each parameter packs h in its high 16 bits (signed) and v in its low 16 bits (0..65535):
  // 0x0005000A gives h 5, v 10 and 0xFFFE0003 gives h -2, v 3.
  uint32_t first = uint32_t(r->params[0]), last = uint32_t(r->params[1]);
  s.h_start = int16_t(first >> 16);
  s.v_start = int(first & 0xFFFF);
  s.h_end = int16_t(last >> 16);
  s.v_end = int(last & 0xFFFF);
  // params[17] is the least time between swings, compared with last_step_time.
  s.interval = r->params[17];
  if (r->time == 0) {
    // A time of 0 restores the unshaken position and frees the record.
    shake_end(o);
    return 1;
  }
  int steps = tween_steps(r->time);
  EaseCurve curve = ease_select(r->easing);
  if (!curve(&s.table_h, steps, distance(s.h_end, s.h_start)) ||
      !curve(&s.table_v, steps, distance(s.v_end, s.v_start))) {
    tween_free_shake(o);
    return 1;
  }
  // The sign flips at each swing, so the offsets alternate about the position.
  s.sign = 1;
  s.last_dx = s.last_dy = 0;
  s.last_swing = clock_ms();
  s.steps = steps;
  s.duration_ms = r->time;
  s.frame = 0;
  s.rate = 1;
  copy_easing(s.easing, r->easing);
  o->on_shake = tween_step_shake;
  return 1;
}

int tween_step_shake(SceneObject* o) {
  ShakeTween& s = o->shake;
  if (!s.enabled) return 1;
  s.restore = 0;
  if (!s.table_h || !s.table_v) {
    tween_free_shake(o);
    return 1;
  }
  uint32_t index = index_of(s.frame);
  if (index >= uint32_t(s.steps)) {
    shake_end(o);
    return 1;
  }
  // The offset is the eased value itself (near the end value), not a distance from the position,
  // with the swing's sign.
  int dx = s.sign * eased(s.h_start, s.h_end, s.table_h, index);
  int dy = s.sign * eased(s.v_start, s.v_end,
                          second_table(s.table_h, distance(s.h_end, s.h_start), s.table_v,
                                       distance(s.v_end, s.v_start)),
                          index);
  // The counter advances even when the swing is held back, so the shake keeps its duration.
  advance(&s.frame, &s.rate, o->last_step_time);
  // A swing needs more than the interval since the last one; an interval of 0 or below
  // never holds one back.
  if (int32_t(o->last_step_time - s.last_swing) <= s.interval) return 0;
  s.last_swing = o->last_step_time;
  s.sign = -s.sign;
  shake_place(o, dx, dy);
  if (o->sprite) {
    Sprite* sp = o->sprite;
    // The sprite is projected at the last offset to mark the old area, then at the new one; its
    // stored x and y never change.
    project_sprite(o, add_wrap(sp->x, s.last_dx), add_wrap(sp->y, s.last_dy));
    obj_mark_dirty(o);
    project_sprite(o, add_wrap(sp->x, dx), add_wrap(sp->y, dy));
    proxy_render(o);
    obj_mark_dirty(o);
  }
  s.last_dx = dx;
  s.last_dy = dy;
  return 1;
}

int tween_free_shake(SceneObject* o) {
  if (o->trail.enabled) trail_reset(o, o->on_shake);
  mem_free(o->shake.table_h);
  mem_free(o->shake.table_v);
  std::memset(&o->shake, 0, sizeof(o->shake));
  o->on_shake = obj_cb_idle;
  return 1;
}

// ---- Transition ----

int tween_setup_transition(SceneObject* o, SceneRequest* r) {
  if (!setup_begin(o, r, &SceneObject::transition, o && o->sprite)) return 1;
  // A null or "NULL" rule name keeps any running transition.
  if (begins_null(r->name)) return 1;
  tween_free_transition(o);
  TransitionTween& t = o->transition;
  // Per mille becomes a level: 1000 gives 255, 500 gives 127.
  t.start_level = trunc_to_int(r->params[0] * 0.255);
  t.end_level = trunc_to_int(r->params[1] * 0.255);
  if (t.start_level < 0) t.start_level = 0;
  if (t.start_level > 255) t.start_level = 255;
  if (t.end_level < 0) t.end_level = 0;
  if (t.end_level > 255) t.end_level = 255;
  // A softness of 0 is a hard edge: an infinite slope ramps a single 255.
  t.softness = r->params[17] == 0 ? HUGE_VAL : 255.0 / r->params[17];
  t.map_width = TRANSITION_MAP_WIDTH;
  t.map_height = TRANSITION_MAP_HEIGHT;
  if (!rule_map_fill(t, r->name, o)) {
    tween_free_transition(o);
    return 1;
  }
  std::strncpy(t.rule_name, r->name, TWEEN_RULE_NAME_BYTES - 1);
  int start = t.start_level, end = t.end_level;
  for (int i = 0; i < 256; i++) {
    // Rising: the levels below the start are on; falling: those at or below it; equal: all.
    bool on = start < end ? i < start : start > end ? i <= start : true;
    t.threshold[i] = on ? 255 : 0;
  }
  // Level 0 takes no ramp, as threshold_ramp divides by the level.
  if (start != 0) threshold_ramp(t.threshold, start, t.softness);
  int steps = tween_steps(r->time);
  if (!ease_select(r->easing)(&t.table, steps, distance(start, end))) {
    tween_free_transition(o);
    return 1;
  }
  t.steps = steps;
  t.duration_ms = r->time;
  t.frame = 0;
  t.rate = 1;
  copy_easing(t.easing, r->easing);
  // The map ties the rule map to the threshold table; tween_transition_map hands it to the draws.
  t.map = TransitionMap{TRANSITION_MAP_WIDTH, t.rule_map, t.threshold};
  // Only an unset or plain draw becomes the masked one; any other effect draw is kept.
  if (!o->on_effect_draw || o->on_effect_draw == static_cast<EffectDrawSlot>(sprite_draw))
    o->on_effect_draw = sprite_draw_masked;
  // Set before the time-0 branch so that a held transition is still drawn through its map.
  o->on_transition = tween_step_transition;
  if (r->time == 0) {
    // At once: the end the step would reach.
    obj_mark_dirty(o);
    // An end level of 255 at once frees the record; 0 clears the threshold, and any other level
    // applies its last step; both hold.
    if (end == 255) {
      tween_free_transition(o);
      return 1;
    }
    t.hold = 1;
    if (end == 0)
      std::memset(t.threshold, 0, sizeof(t.threshold));
    else
      threshold_update(t, uint32_t(steps));
  }
  return 1;
}

int tween_step_transition(SceneObject* o) {
  TransitionTween& t = o->transition;
  if (!t.enabled) return 1;
  t.restore = 0;
  // A held transition changes nothing and returns 0 until it is freed or set up again.
  if (t.hold) return 0;
  if (!t.table) {
    tween_free_transition(o);
    return 1;
  }
  uint32_t index = index_of(t.frame);
  // Ends only past the step count, so the step that reaches index `steps` applies the table's last
  // value first.
  if (index > uint32_t(t.steps)) {
    obj_mark_dirty(o);
    if (t.end_level == 255) {
      tween_free_transition(o);
      return 1;
    }
    t.hold = 1;
    if (t.end_level == 0)
      std::memset(t.threshold, 0, sizeof(t.threshold));
    else
      threshold_update(t, uint32_t(t.steps));
    return 1;
  }
  advance(&t.frame, &t.rate, o->last_step_time);
  uint32_t next = index_of(t.frame);
  // The threshold changes only when the whole index moves on.
  if (next == index) return 0;
  threshold_update(t, next);
  obj_mark_dirty(o);
  return 1;
}

int tween_free_transition(SceneObject* o) {
  mem_free(o->transition.table);
  mem_free(o->transition.rule_map);
  std::memset(&o->transition, 0, sizeof(o->transition));
  // Only the masked draw that the setup put in is turned back into the plain one.
  if (o->on_effect_draw == static_cast<EffectDrawSlot>(sprite_draw_masked))
    o->on_effect_draw = sprite_draw;
  o->on_transition = obj_cb_idle;
  return 1;
}
