/*
 * Builds sprites that pair an image with a Transform, places the transform's corners, texture
 * coordinates and pivot, and projects those corners to the screen. sprite_project and
 * sprite_project_strip form a scale, rotation and translation matrix, and place_corners maps the
 * corners through it into proj_x and proj_y. span_table_build then traces the quad's edges with
 * span_table_edge and span_merge, keeping the leftmost and rightmost point of each row. It turns
 * those points into per-row lengths, start texels and 16.16 steps. built_rows, used_lo and used_hi
 * let a rebuild clear only the rows the previous build touched. cube_update_matrices separately
 * builds float world, inverse and projection matrices for a Cube.
 */
#include "graphics/sprite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/matrix.h"

// Every sprite from sprite_alloc points at this shared clip, 4096 wide and SPAN_ROWS tall.
const ClipRect g_full_screen_clip = {0, 0, 1024 * 4, SPAN_ROWS};

// Frees the sprite if its Transform cannot be allocated, so a non-null result always has a
// transform. A new sprite owns its image, has opacity 255 and the normal blend mode, and uses
// sprite_release as its release hook.
Sprite* sprite_alloc() {
  Sprite* sprite = mem_new<Sprite>();
  if (!sprite) return nullptr;
  sprite->transform = mem_new<Transform>();
  if (!sprite->transform) {
    mem_free(sprite);
    return nullptr;
  }
  sprite->image = nullptr;
  sprite->render_target = nullptr;
  sprite->owns_image = 1;
  sprite->x = sprite->y = 0;
  sprite->opacity = 255;
  sprite->clip = &g_full_screen_clip;
  sprite->release = sprite_release;
  sprite_set_blend_mode(sprite, BLEND_NORMAL);
  return sprite;
}

// Returns 0 for a null holder or sprite, and otherwise 1. The image is released only when the
// sprite owns it and the image has a release hook.
int sprite_release(Sprite** holder) {
  if (!holder || !*holder) return 0;
  Sprite* sprite = *holder;
  if (sprite->owns_image && sprite->image && sprite->image->release) {
    sprite->image->release(&sprite->image);
  }
  mem_free(sprite->transform);
  mem_free(sprite);
  *holder = nullptr;
  return 1;
}

void sprite_drop(Sprite** holder) {
  if (!holder || !*holder) return;
  // Glyph sprites with a shared image may carry release_shared here instead of sprite_release. The
  // holder is cleared afterwards whatever the hook did.
  if ((*holder)->release)
    (*holder)->release(holder);
  else
    sprite_release(holder);
  *holder = nullptr;
}

// Neither allocates nor sizes the transform's geometry; callers follow with transform_init. owns
// decides whether sprite_release frees the image.
static Sprite* sprite_over(Image* image, int owns) {
  Sprite* sprite = sprite_alloc();
  if (!sprite) return nullptr;
  sprite->image = image;
  sprite->owns_image = owns;
  return sprite;
}

Sprite* sprite_from_file(const char* name) {
  Sprite* sprite = sprite_alloc();
  if (!sprite) return nullptr;
  sprite->image = image_load(name);
  if (!sprite->image) {
    // The image is null here, so releasing the sprite frees only the sprite and its transform.
    sprite_release(&sprite);
    return nullptr;
  }
  transform_init(sprite->image->nominal_width, sprite->image->nominal_height, sprite->transform);
  return sprite;
}

Sprite* sprite_from_new_image(int width, int height, uint32_t colour, uint32_t alpha) {
  Sprite* sprite = sprite_alloc();
  if (!sprite) return nullptr;
  sprite->image = image_create(width, height, colour, alpha);
  if (!sprite->image) {
    sprite_release(&sprite);
    return nullptr;
  }
  transform_init(sprite->image->nominal_width, sprite->image->nominal_height, sprite->transform);
  return sprite;
}

// Zero-initialised, so sprite_from_glyph returns null until an image hook is installed.
SpriteGlyphHooks g_sprite_glyph_hooks = {};

Sprite* sprite_from_glyph(Font* font, int code) {
  const SpriteGlyphHooks& h = g_sprite_glyph_hooks;
  if (!font || !h.image) return nullptr;
  Sprite* sprite = sprite_alloc();
  if (!sprite) return nullptr;
  int shared = 0;
  sprite->image = h.image(font, code, &shared);
  if (!sprite->image) {
    sprite_release(&sprite);
    return nullptr;
  }
  // A shared image is not freed with the sprite. If release_shared is set, it becomes the sprite's
  // release hook, which sprite_drop then calls.
  sprite->owns_image = shared ? 0 : 1;
  if (shared && h.release_shared) sprite->release = h.release_shared;
  return sprite;
}

Sprite* sprite_share_image(Image* image) {
  if (!image) return nullptr;
  Sprite* sprite = sprite_over(image, 0);
  if (!sprite) return nullptr;
  transform_init(image->nominal_width, image->nominal_height, sprite->transform);
  return sprite;
}

// Takes the u and v of each of the four corners, truncated to int16_t, and ignores each corner's
// third value.
Sprite* sprite_from_quad(Image* image, const int corners[4][3], int width, int height) {
  if (!image) return nullptr;
  Sprite* sprite = sprite_over(image, 0);
  if (!sprite) return nullptr;
  Transform* t = sprite->transform;
  transform_init(width, height, t);
  for (int i = 0; i < 4; ++i) {
    t->tex_u[i] = static_cast<int16_t>(corners[i][0]);
    t->tex_v[i] = static_cast<int16_t>(corners[i][1]);
  }
  t->corner_count = 4;
  return sprite;
}

// Chooses screen positions for the three corners from which texture coordinates coincide. For
// example, u (0, w-1, 0) and v (0, 0, h-1) match the first case and give top-left, top-right and
// bottom-left. If no case matches, the positions from transform_init stay.
Sprite* sprite_from_corners(Image* image, const int corners[3][3], int width, int height) {
  if (!image) return nullptr;
  Sprite* sprite = sprite_over(image, 0);
  if (!sprite) return nullptr;
  Transform* t = sprite->transform;
  transform_init(width, height, t);
  t->corner_count = 3;
  for (int i = 0; i < 3; ++i) {
    t->tex_u[i] = static_cast<int16_t>(corners[i][0]);
    t->tex_v[i] = static_cast<int16_t>(corners[i][1]);
  }
  // Half the size, with y growing upward, so +b is the top.
  const double a = width >> 1, b = height >> 1;
  const int16_t* u = t->tex_u;
  const int16_t* v = t->tex_v;
  double pos[3][2];
  bool chosen = true;
  if (u[0] == u[2] && v[0] == v[1]) {
    const double p[3][2] = {{-a, b}, {a, b}, {-a, -b}};
    std::memcpy(pos, p, sizeof pos);
  } else if (u[0] == u[1]) {
    const double p[3][2] = {{a, b}, {a, -b}, {-a, -b}};
    std::memcpy(pos, p, sizeof pos);
  } else if (u[0] == u[2] && v[1] == v[2]) {
    const double p[3][2] = {{-a, b}, {a, -b}, {-a, -b}};
    std::memcpy(pos, p, sizeof pos);
  } else if (v[0] == v[1] && u[1] == u[2]) {
    const double p[3][2] = {{-a, b}, {a, b}, {a, -b}};
    std::memcpy(pos, p, sizeof pos);
  } else {
    chosen = false;
  }
  if (chosen) {
    for (int i = 0; i < 3; ++i) {
      t->corners[i][0] = pos[i][0];
      t->corners[i][1] = pos[i][1];
    }
  }
  return sprite;
}

// Texture corners run clockwise from (0, 0) to (w-1, 0), (w-1, h-1) and (0, h-1), and the screen
// corners are centred with y upward. The vertical extent b - c is height - 1 for either parity:
// height 4 gives b 2 and c -1, and height 5 gives b 2 and c -2.
int transform_init(int width, int height, Transform* t) {
  t->width = width;
  t->height = height;
  t->corner_count = 4;
  const int16_t w1 = static_cast<int16_t>(width - 1), h1 = static_cast<int16_t>(height - 1);
  const int16_t us[4] = {0, w1, w1, 0};
  const int16_t vs[4] = {0, 0, h1, h1};
  for (int i = 0; i < 4; ++i) {
    t->tex_u[i] = us[i];
    t->tex_v[i] = vs[i];
  }
  const int a = width >> 1, b = height >> 1;
  const int c = (height % 2 == 0) ? 1 - b : -b;
  const double xs[4] = {double(-a), double(a), double(a), double(-a)};
  const double ys[4] = {double(b), double(b), double(c), double(c)};
  for (int i = 0; i < 4; ++i) {
    t->corners[i][0] = xs[i];
    t->corners[i][1] = ys[i];
  }
  t->pivot_x = a;
  t->pivot_y = b;
  t->pos_x = t->pos_y = 0.0;
  // project_matrix divides the scales by 1000, so 1000 means a factor of 1.
  t->depth = 1000.0;
  t->rot_x = t->rot_y = t->rot_z = 0;
  t->angle_x = t->angle_y = t->angle_z = 0.0;
  t->scale_x = t->scale_y = t->scale_z = 1000;
  return 1;
}

// Decimal value of an anchor text: optional blanks and sign, then digits; saturates
// instead of overflowing.
static long long anchor_number(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  long long n = 0;
  while (*text >= '0' && *text <= '9') {
    // Once n reaches 10^11, further digits are skipped. Text with no digits gives 0, and "-12"
    // gives -12.
    if (n < 100000000000LL) n = n * 10 + (*text - '0');
    ++text;
  }
  return negative ? -n : n;
}

static bool starts_with(const char* text, const char* word) {
  // A prefix match, so "leftover" counts as "left".
  return std::strncmp(text, word, std::strlen(word)) == 0;
}

int transform_set_anchor(const char* horizontal, const char* vertical, Transform* t, int width,
                         int height) {
  if (!horizontal || !vertical || !t) return 0;
  // Strings of 16 characters or more are rejected before any field changes.
  if (strnlen(horizontal, 16) >= 16 || strnlen(vertical, 16) >= 16) return 0;
  t->width = width;
  t->height = height;
  const int w = width, h = height;
  auto set_x = [t](double pivot, double left, double right) {
    t->pivot_x = pivot;
    t->corners[0][0] = t->corners[3][0] = left;
    t->corners[1][0] = t->corners[2][0] = right;
  };
  auto set_y = [t](double pivot, double top, double bottom) {
    t->pivot_y = pivot;
    t->corners[0][1] = t->corners[1][1] = top;
    t->corners[2][1] = t->corners[3][1] = bottom;
  };
  // Every choice keeps pivot + left at 0 and pivot + right at w, and place_corners adds the pivot,
  // so an unrotated quad always covers x to x + w. Only the point that rotation and scaling act
  // about moves. Unknown text parses as 0, the same as "left". A number above w leaves the x
  // fields unchanged.
  if (starts_with(horizontal, "left")) {
    set_x(0, 0, w);
  } else if (starts_with(horizontal, "right")) {
    set_x(w, -w, 0);
  } else if (starts_with(horizontal, "center")) {
    set_x(w >> 1, -(w >> 1), w >> 1);
  } else {
    const long long n = anchor_number(horizontal);
    if (n >= 0 && n <= w) set_x(double(n), double(-n), double(w - n));
  }
  // Likewise, pivot - top is 0 and pivot - bottom is h, because screen y grows downward while
  // corner y grows upward.
  if (starts_with(vertical, "top")) {
    set_y(0, 0, -h);
  } else if (starts_with(vertical, "bottom")) {
    set_y(h, h, 0);
  } else if (starts_with(vertical, "middle")) {
    set_y(h >> 1, h >> 1, -(h >> 1));
  } else {
    const long long n = anchor_number(vertical);
    if (n >= 0 && n <= h) set_y(double(n), double(n), double(n - h));
  }
  return 1;
}

// Scale, then rotation by the given angles, then the translation.
static void project_matrix(const Transform* t, double ax, double ay, double az,
                           const double translation[16], double m[16]) {
  double scale[16] = {};
  scale[0] = t->scale_x / 1000.0;
  scale[5] = t->scale_y / 1000.0;
  scale[10] = t->scale_z / 1000.0;
  scale[15] = 1.0;
  double rotation[16];
  matrix4_rotation(ax, ay, az, rotation);
  double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double m1[16], m2[16];
  matrix4_multiply(scale, identity, m1);   // I x S
  matrix4_multiply(rotation, m1, m2);      // x R
  matrix4_multiply(translation, m2, m);    // x T
}

// The corners through m onto the screen.
static void place_corners(Transform* t, const double m[16], const Camera* camera, int x, int y) {
  t->pos_x = x;
  t->pos_y = y;
  // A corner_count outside 3..4 is treated as 4.
  const int count = (t->corner_count >= 3 && t->corner_count <= 4) ? t->corner_count : 4;
  for (int i = 0; i < count; ++i) {
    const double cx = t->corners[i][0], cy = t->corners[i][1], cz = t->corners[i][2];
    const double X = cx * m[0] + cy * m[4] + cz * m[8] + m[12];
    const double Y = cx * m[1] + cy * m[5] + cz * m[9] + m[13];
    const double Z = cx * m[2] + cy * m[6] + cz * m[10] + m[14];
    uint32_t px, py;
    if (!camera) {
      // Perspective with a focal length of 1000: at Z 1000 (sprite_matrix with no rotation) a
      // corner offset of 10 lands 10 pixels from x + pivot_x. Y is negated because screen rows
      // grow downward.
      px = uint32_t(trunc_to_int(x + t->pivot_x)) + uint32_t(trunc_to_int(1000.0 * X / Z));
      py = uint32_t(trunc_to_int(y + t->pivot_y)) + uint32_t(trunc_to_int(-(1000.0 * Y) / Z));
    } else {
      const double f = camera->z;
      // This equals 512 + (X - 512)·f/Z, so a corner at Z equal to f lands at X unscaled.
      px = uint32_t(trunc_to_int(X * f / Z - (f / Z - 1.0) * 512.0));
      py = uint32_t(trunc_to_int(-(Y * f / Z) - (f / Z - 1.0) * 288.0));
    }
    // The uint32_t sums wrap rather than overflow, and the casts keep their low 16 bits.
    t->proj_x[i] = static_cast<int16_t>(px);
    t->proj_y[i] = static_cast<int16_t>(py);
  }
}

// The corners through m onto the screen, then the span table.
static void project_corners(Transform* t, const double m[16], const Camera* camera, int rows,
                            int x, int y) {
  if (rows > SPAN_ROWS) rows = SPAN_ROWS;
  if (rows < 0) rows = 0;
  place_corners(t, m, camera, x, y);
  span_table_build(t, rows);
}

void sprite_matrix(const Transform* t, double m[16]) {
  // The z translation of 1000 matches the 1000 factor in place_corners, giving an unrotated sprite
  // a scale of 1.
  const double translation[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1000.0, 1};
  project_matrix(t, t->rot_x, t->rot_y, t->rot_z, translation, m);
}

void sprite_project_by(Transform* t, const double m[16], int rows, int x, int y) {
  if (t && m) project_corners(t, m, nullptr, rows, x, y);
}

// For example, proj_y 300..340 is shifted to 0..40, the full table is built, and the result is
// 300, the screen row of table row 0. A quad SPAN_ROWS or more tall returns SPAN_NO_STRIP.
int sprite_project_strip(Transform* t, const double m[16], int x, int y) {
  if (!t || !m) return SPAN_NO_STRIP;
  place_corners(t, m, nullptr, x, y);
  const int count = (t->corner_count >= 3 && t->corner_count <= 4) ? t->corner_count : 4;
  int top = t->proj_y[0], bottom = t->proj_y[0];
  for (int i = 1; i < count; ++i) {
    top = std::min<int>(top, t->proj_y[i]);
    bottom = std::max<int>(bottom, t->proj_y[i]);
  }
  if (bottom - top >= SPAN_ROWS) return SPAN_NO_STRIP;
  for (int i = 0; i < count; ++i) t->proj_y[i] = static_cast<int16_t>(t->proj_y[i] - top);
  span_table_build(t, SPAN_ROWS);
  return top;
}

void sprite_project(Transform* t, const Camera* camera, int rows, int x, int y) {
  if (!t) return;
  double m[16];
  if (!camera) {
    sprite_matrix(t, m);
  } else {
    double translation[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1000.0, 1};
    // In doubles: a place far from the camera's is no integer overflow.
    translation[12] = double(x) - camera->x + t->pivot_x;
    // Reversed relative to x, because corner y grows upward. The default depth 1000 gives a z
    // translation of 0.
    translation[13] = double(camera->y) - y - t->pivot_y;
    translation[14] = 1000.0 - t->depth;
    project_matrix(t, double(t->rot_x) - camera->angle_x, double(t->rot_y) - camera->angle_y,
                   double(t->rot_z) - camera->angle_z, translation, m);
  }
  project_corners(t, m, camera, rows, x, y);
}

void span_table_reset(SpanExtent* edge, int rows) {
  for (int r = 0; r < rows; ++r) {
    edge[r].min_x = SPAN_EMPTY_MIN;
    edge[r].max_x = SPAN_EMPTY_MAX;
    edge[r].u_min = edge[r].v_min = edge[r].u_max = edge[r].v_max = 0;
  }
}

// The comparisons are strict, so on a tie the first point merged keeps its u and v.
static void span_merge(SpanExtent* e, int x, int32_t u, int32_t v) {
  if (x < e->min_x) {
    e->min_x = static_cast<int16_t>(x);
    e->u_min = u;
    e->v_min = v;
  }
  if (x > e->max_x) {
    e->max_x = static_cast<int16_t>(x);
    e->u_max = u;
    e->v_max = v;
  }
}

// Points are (x, y, u, v). Steps and running values are kept in 64 bits so that large
// coordinate differences cannot overflow.
void span_table_edge(const int16_t start[4], const int16_t end[4], SpanExtent* edge, int rows) {
  if (start[1] < 0 && end[1] < 0) return;
  if (start[1] >= rows && end[1] >= rows) return;
  // The two checks above leave 0 <= r < rows here. Both ends of a horizontal edge are merged, with
  // u and v converted to 16.16.
  if (start[1] == end[1]) {
    const int r = start[1];
    span_merge(&edge[r], start[0], int32_t(uint32_t(start[2]) << 16),
               int32_t(uint32_t(start[3]) << 16));
    span_merge(&edge[r], end[0], int32_t(uint32_t(end[2]) << 16), int32_t(uint32_t(end[3]) << 16));
    return;
  }
  const int16_t* top = start;
  const int16_t* bottom = end;
  if (top[1] > bottom[1]) {
    top = end;
    bottom = start;
  }
  const int64_t dy = int64_t(bottom[1]) - top[1];
  // Steps are 16.16 per row. For example, x from 0 to 10 over 4 rows gives 163840, which is 2.5
  // pixels per row.
  const int64_t step_x = (int64_t(bottom[0] - top[0]) * 65536) / dy;
  const int64_t step_u = (int64_t(bottom[2] - top[2]) * 65536) / dy;
  int64_t step_v = (int64_t(bottom[3] - top[3]) * 65536) / dy;
  const int64_t dv = int64_t(bottom[3]) - top[3];
  // If u is constant and v changes by the row count give or take 1, v steps exactly one texel per
  // row. For example, dy 100 and dv 99 turn 64880 into 65536.
  if (step_u == 0 && (dy - dv <= 1 && dv - dy <= 1)) step_v = 0x10000;
  int64_t x = int64_t(top[0]) * 65536, u = int64_t(top[2]) * 65536, v = int64_t(top[3]) * 65536;
  // The bottom row is excluded. Rows outside the table still advance x, u and v, so clipped rows
  // stay on the line.
  for (int r = top[1]; r < bottom[1]; ++r) {
    if (r >= 0 && r < rows) {
      span_merge(&edge[r], int(x >> 16), int32_t(u), int32_t(v));
    }
    x += step_x;
    u += step_u;
    v += step_v;
  }
}

// n / d as integer division gives it (toward zero), for |n| < 2^33 and 0 < d < 2^16, in
// floating point, which runs much faster than a 64-bit division: the rounded quotient lies
// within 2^-20 of the true one, and a true quotient that is not a whole number lies at
// least 1/d from every whole number, so both truncate alike.
static inline int64_t quotient(int64_t n, int32_t d) { return int64_t(double(n) / double(d)); }

void span_table_build(Transform* t, int rows) {
  if (rows > SPAN_ROWS) rows = SPAN_ROWS;
  if (rows < 0) rows = 0;
  SpanTable* s = &t->span;
  // flat also reads the fourth corner for three-corner quads.
  const bool flat = t->proj_y[0] == t->proj_y[1] && t->proj_y[0] == t->proj_y[2] &&
                    t->proj_y[0] == t->proj_y[3];
  const int count = (t->corner_count >= 3 && t->corner_count <= 4) ? t->corner_count : 4;
  const bool edges = !(t->tex_v[3] != t->tex_v[0] && flat);
  // The rows the edges can reach: those between the corners, within the table.
  int lo = 0, hi = 0;
  if (edges) {
    int top = t->proj_y[0], bottom = t->proj_y[0];
    for (int i = 1; i < count; ++i) {
      top = std::min<int>(top, t->proj_y[i]);
      bottom = std::max<int>(bottom, t->proj_y[i]);
    }
    lo = std::clamp(top, 0, rows);
    // hi is exclusive. For example, proj_y 10..50 with rows 40 gives lo 10 and hi 40.
    hi = std::clamp(bottom + 1, lo, rows);
  }
  // A table built before for the same rows is empty outside its recorded rows: only those
  // and the new ones are rewritten. Any other table is rewritten whole.
  int first = 0, last = SPAN_ROWS;
  // rows + 1 is at least 1, so a stored 0 matches no row count. For example, old rows 10..20 and
  // new rows 15..30 rewrite 10..30. If either range is empty, only the other is rewritten.
  if (s->built_rows == rows + 1 && s->used_lo <= s->used_hi && s->used_hi <= rows) {
    first = std::min<int>(lo, s->used_lo);
    last = std::max<int>(hi, s->used_hi);
    if (lo == hi) {
      first = s->used_lo;
      last = s->used_hi;
    } else if (s->used_lo == s->used_hi) {
      first = lo;
      last = hi;
    }
  }
  // last may exceed rows, but only rows below rows are reset.
  span_table_reset(s->edge + first, std::min(last, rows) - first);
  if (edges) {
    for (int i = 0; i < count; ++i) {
      // j wraps to 0, so the last corner connects back to the first.
      const int j = (i + 1) % count;
      const int16_t a[4] = {t->proj_x[i], t->proj_y[i], t->tex_u[i], t->tex_v[i]};
      const int16_t b[4] = {t->proj_x[j], t->proj_y[j], t->tex_u[j], t->tex_v[j]};
      span_table_edge(a, b, s->edge, rows);
    }
  }
  // An edge-on quad leaves every row empty: it draws nothing rather than its old spans.
  for (int r = first; r < last; ++r) {
    const SpanExtent& e = s->edge[r];
    // Rows from first to last outside the table, or with no width, get zero length and steps.
    if (r < rows && e.max_x > e.min_x) {
      const int32_t length = e.max_x - e.min_x;
      const int64_t du_span = int64_t(e.u_max) - e.u_min;
      const int64_t dv_span = int64_t(e.v_max) - e.v_min;
      // du and dv are 16.16 steps per pixel. For example, u from 0 to 99 << 16 over length 99
      // gives 0x10000.
      int32_t du = int32_t(uint32_t(quotient(du_span, length)));
      const int32_t dv = int32_t(uint32_t(quotient(dv_span, length)));
      const int64_t texels = du_span >> 16;
      // Snaps du to one texel per pixel when the span and its texels are both width or width - 1.
      // For example, width 100, length 99 and 100 texels turn 66198 into 65536.
      if (du != 0x10000 && (length == t->width || length == t->width - 1) &&
          (texels == t->width || texels == t->width - 1)) {
        du = 0x10000;
      }
      s->length[r] = length;
      s->start_u[r] = e.u_min;
      s->start_v[r] = e.v_min;
      s->du[r] = du;
      s->dv[r] = dv;
    } else {
      s->length[r] = s->start_u[r] = s->start_v[r] = s->du[r] = s->dv[r] = 0;
    }
  }
  s->built_rows = rows + 1;
  s->used_lo = int16_t(lo);
  s->used_hi = int16_t(hi);
}

// Composes scale, translation and a rotation in that call order. The rotation is the product of
// quaternions about x, then y, then z, with degrees converted by kDegree. The projection uses the
// fov in degrees, a 16:9 aspect, and clip planes at 0.1 and 2000.
void cube_update_matrices(Cube* cube) {
  if (!cube) return;
  float world[16], m[16];
  matrixf_identity(world);
  matrixf_scaling(m, cube->scale_x / 1000.0f, cube->scale_y / 1000.0f, cube->scale_z / 1000.0f);
  matrixf_multiply(world, m, world);
  matrixf_translation(m, float(cube->x), float(cube->y), float(cube->z));
  matrixf_multiply(world, m, world);
  Quaternion q = {0.0f, 0.0f, 0.0f, 1.0f}, qa;
  const float kDegree = 0.0174532924f;
  quaternion_rotation_axis(&qa, 1.0f, 0.0f, 0.0f, float(cube->angle_x * kDegree));
  quaternion_multiply(&q, &q, &qa);
  quaternion_rotation_axis(&qa, 0.0f, 1.0f, 0.0f, float(cube->angle_y * kDegree));
  quaternion_multiply(&q, &q, &qa);
  quaternion_rotation_axis(&qa, 0.0f, 0.0f, 1.0f, float(cube->angle_z * kDegree));
  quaternion_multiply(&q, &q, &qa);
  matrixf_rotation_quaternion(cube->rotation, &q);
  matrixf_multiply(world, cube->rotation, world);
  for (int i = 0; i < 16; ++i) cube->world[i] = world[i];
  matrixf_inverse(cube->inverse_world, world);
  matrixf_perspective_fov_rh(cube->projection, float(uint32_t(cube->fov)) * kDegree, 1.7777778f,
                             0.1f, 2000.0f);
  // Records which angles the rotation was built from.
  cube->applied_x = cube->angle_x;
  cube->applied_y = cube->angle_y;
  cube->applied_z = cube->angle_z;
  cube->matrices_valid = 1;
}
