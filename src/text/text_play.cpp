// Message playback: the typewriter that reveals a laid-out text one step per frame (pauses,
// click waits, page breaks, auto and skip modes, voices, inline code), the drawing of one
// character, of ruby and of the whole text with its outline, the text object's slots and its
// release.
#include <cstddef>
#include <cstring>

#include "core/input.h"
#include "core/cursor.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/wndproc.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "scene/create.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "sound/sound.h"
#include "text/backlog.h"
#include "text/text.h"
#include "text/wait_icon.h"

namespace {

// The last valid slot index. A cursor above it means the text has been walked to its end, and
// text_update then returns 0.
constexpr int SLOT_LAST = TEXT_SLOTS - 1;

bool loading() { return g_state.load() == STATE_LOADING; }

// With no speed hook installed the factor is 1.0, so elapsed time counts as measured.
double speed_factor() {
  return g_text_hooks.speed_factor ? g_text_hooks.speed_factor() : 1.0;
}

void icon_select(int kind) {
  if (g_text_hooks.wait_icon_select) g_text_hooks.wait_icon_select(kind);
}

// Nothing is logged while a save is being restored, for an object whose backlog flag is 0 (the
// NoLog keyword), or when no backlog hook is installed.
void backlog_append(const TextObject* t, int code, const TextVoice* voice) {
  if (t->backlog && !loading() && g_text_hooks.backlog_append)
    g_text_hooks.backlog_append(code, voice);
}

// A null channel, or no playing hook, counts as silent. Callers can therefore pass a text that
// never had a voice.
bool voice_playing(const SoundChannel* channel) {
  return channel && g_text_hooks.voice_playing && g_text_hooks.voice_playing(channel);
}

void voice_stop(SoundChannel* channel) {
  if (channel && g_text_hooks.voice_stop) g_text_hooks.voice_stop(channel);
}

// The position is cleared whether or not the hook exists, so each slot's mark is reported at most
// once.
void mark_read(TextObject* t, int i) {
  if (t->position[i] && g_text_hooks.mark_read) g_text_hooks.mark_read(t->script_file, t->position[i]);
  t->position[i] = nullptr;
}

// A voice that still has to be played or logged (played ones are marked -1).
bool voice_pending(const TextObject* t, int i) { return t->voice[i] && t->voice[i]->mode >= 0; }

// A setting of 0 counts as 1 ms per character. With 50 ms and 20 revealed characters the auto wait
// adds 1000 ms to the pause.
int auto_per_character() {
  const int v = g_system.auto_wait_per_character.load();
  return v ? v : 1;
}

// Takes the auto-mode addition back out of slot i's pause (not below 0).
void take_back_auto(TextObject* t, int i) {
  // This uses the current setting, not auto_wait_snapshot, so it subtracts what was added only
  // while the setting is unchanged. The clamp keeps the pause from going negative.
  t->pause[i] -= t->revealed * auto_per_character();
  if (t->pause[i] < 0) t->pause[i] = 0;
}

void begin_auto_wait(SceneObject* o, TextObject* t, int i, uint32_t now) {
  icon_select(TEXT_ICON_AUTO);
  // The snapshot lets text_update notice the setting changing during the wait and drop the pause.
  t->auto_wait_snapshot = g_system.auto_wait_per_character.load();
  t->pause[i] += (t->auto_wait_snapshot ? t->auto_wait_snapshot : 1) * t->revealed;
  t->wait[i] = TEXT_WAIT_TIMED;
  // The pause is measured from now, so time already spent at the click wait does not shorten it.
  t->start_time = now;
  if (o->sprite) dirty_rect_add_sprite(o->sprite);
}

void clear_page(SceneObject* o, TextObject* t, int i) {
  text_clear_surfaces(t);
  if (o->sprite) dirty_rect_add_sprite(o->sprite);
  // Clearing the slot's own flag keeps a second visit to the same slot from wiping the page again.
  t->clear_before[i] = 0;
  t->pending_clear = -1;
}

// A new page starts at slot i: the surfaces are cleared, and the page's run of characters
// and its count of revealed ones start afresh.
void start_page(SceneObject* o, TextObject* t, int i) {
  clear_page(o, t, i);
  // line_started 0 makes the next reveal send this run's codes to the last-text hook again.
  // revealed 0 restarts the character count that an auto wait is scaled by.
  t->line_started = 0;
  t->revealed = 0;
}

// A page starts either at a slot flagged by layout or at whatever slot is current while a clear is
// pending.
bool page_starts(const TextObject* t, int i) {
  return t->clear_before[i] || t->pending_clear != -1;
}

// 1 when input ended a click wait's events.
bool input_came(const TextObject* t) {
  // Unset handles are skipped. Any one of the six events being set ends the wait.
  for (Handle h : t->input)
    if (h != HANDLE_NONE && event_is_set(h)) return true;
  return false;
}

void reset_input(TextObject* t) {
  for (Handle h : t->input)
    if (h != HANDLE_NONE) event_reset(h);
}

}  // namespace

void text_watch_input(TextObject* t) {
  // Slots 0 to 3 take the global Enter, left-button, wheel and key events. Slots 4 and 5 take the
  // current scene's click and Enter events.
  t->input[0] = input_event_handle(INPUT_ENTER);
  t->input[1] = input_event_handle(INPUT_LBUTTON_DOWN);
  t->input[2] = input_event_handle(INPUT_WHEEL_DOWN);
  t->input[3] = input_event_handle(INPUT_KEY_DOWN);
  t->input[4] = input_click_event_current();
  t->input[5] = input_enter_event_current();
  // The reset drops input that arrived before the wait began.
  reset_input(t);
}

namespace {

// A stop of the typewriter at slot i (skip mode passes click waits and voices).
bool stops_at(TextObject* t, int i, bool skipping) {
  // In skip mode a pending voice goes to the backlog without being played and is marked -1 so it
  // is not handled again. A click wait is removed rather than stopped at.
  if (skipping) {
    if (voice_pending(t, i)) {
      backlog_append(t, 0, t->voice[i]);
      t->voice[i]->mode = -1;
    }
    if (t->wait[i] == TEXT_WAIT_CLICK) t->wait[i] = TEXT_WAIT_NONE;
  } else if (t->wait[i] == TEXT_WAIT_CLICK || voice_pending(t, i)) {
    return true;
  }
  // In both modes, inline code, a pause or an interval change still ends a multi-glyph reveal at
  // this slot.
  return t->code[i] || t->pause[i] || t->slot_interval[i] != -1;
}

// The dirty rectangle of a glyph drawn at (x, y) of the surface: where the object's sprite
// shows that part of the surface, zoomed, turned or seen through a camera as it is drawn.
void dirty_glyph(const SceneObject* o, const TextObject* t, int x, int y, int w, int h) {
  // Vertical text, or a sprite drawn as a whole, marks the entire sprite dirty. Only horizontal
  // text narrows the rectangle to the glyph's part.
  if (t->vertical || !o->sprite) {
    if (o->sprite) dirty_rect_add_sprite(o->sprite);
    return;
  }
  dirty_rect_add_sprite_part(o->sprite, x, y, w, h);
}

// Draws the glyph slots from the cursor in a row; used by the instant and the timed reveal.
void advance_cursor(TextObject* t) {
  // This only moves the cursor by one slot and applies the new slot's interval change and backlog
  // line break; drawing is text_draw_char's job. At the end the cursor rests at TEXT_SLOTS and no
  // slot is read.
  const int i = t->cursor + 1;
  t->cursor = i;
  if (i > SLOT_LAST) return;
  if (t->slot_interval[i] != -1) t->interval = t->slot_interval[i];
  if (t->line_break[i]) {
    backlog_append(t, 10, nullptr);
    // Clearing the flag keeps text_update from logging the same line break again when it next
    // looks at this slot.
    t->line_break[i] = 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Surfaces and glyphs

void text_clear_surfaces(TextObject* t) {
  if (!t) return;
  // Both the text surface and the outline image are wiped. A missing image or pixel buffer is
  // skipped, and the size assumes 4 bytes per pixel with rows stored contiguously.
  for (Image* image : {t->surface, t->outline})
    if (image && image->pixels)
      std::memset(image->pixels, 0, size_t(image->width) * 4 * size_t(image->height));
}

int text_blit_glyph(int row, Image* destination, const Image* glyph, int column,
                    uint32_t colour) {
  // Zero means nothing was drawn, either because an argument is missing or because the glyph lies
  // wholly outside the destination.
  if (!destination || !glyph || !destination->rows || !glyph->rows) return 0;
  if (column >= destination->width || row >= destination->height) return 0;
  if (column + glyph->width <= 0 || row + glyph->height <= 0) return 0;
  // The glyph is clipped to the destination. For example, column -3 with a 10-wide glyph on a
  // 100-wide destination gives x0 3 and x1 10, so glyph columns 3 to 9 land on destination columns
  // 0 to 6.
  const int x0 = column < 0 ? -column : 0;
  const int y0 = row < 0 ? -row : 0;
  const int x1 = column + glyph->width > destination->width ? destination->width - column
                                                             : glyph->width;
  const int y1 = row + glyph->height > destination->height ? destination->height - row
                                                            : glyph->height;
  for (int y = y0; y < y1; y++) {
    const uint32_t* src = reinterpret_cast<const uint32_t*>(glyph->rows[y]);
    uint32_t* dst = reinterpret_cast<uint32_t*>(destination->rows[row + y]);
    for (int x = x0; x < x1; x++)
      if (src[x] >> 24) dst[column + x] = (colour & 0xFFFFFF) | src[x];
  }
  return 1;
}

int text_draw_ruby(SceneObject* o, Image* surface) {
  TextObject* t = o ? o->text : nullptr;
  if (!t || !surface) return 1;
  // A ruby run that is partly drawn continues from its base. Otherwise the run that starts at the
  // cursor's slot, if any, is used.
  const int b = t->ruby_base != -1 ? t->ruby_base : t->cursor;
  // An invalid base or a slot with no run resets the progress state, so the next run starts from
  // its first ruby glyph.
  if (b < 0 || b > SLOT_LAST || t->ruby_start[b] < 0) {
    t->ruby_base = -1;
    t->ruby_progress = 0;
    return 1;
  }
  const int first = t->ruby_start[b];
  const int length = t->ruby_length[b];
  const int bases = t->ruby_bases[b];
  // These checks keep both the ruby glyph range and the base glyph range inside the slot arrays.
  if (length <= 0 || bases <= 0 || first + length > TEXT_SLOTS || b + bases > TEXT_SLOTS) {
    t->ruby_base = -1;
    t->ruby_progress = 0;
    return 1;
  }
  const int band = text_ruby_size(t->font.desc.height);
  const TextCharSlot& base0 = t->slots[b];
  // The right edge the ruby may reach: the glyph at the cursor.
  const TextCharSlot& at = t->slots[t->cursor <= SLOT_LAST ? t->cursor : SLOT_LAST];
  // Ruby glyphs may not pass the right edge of the glyph being revealed, so a ruby run appears as
  // its base characters do. With no glyph there, the whole surface width is allowed.
  const int reach = at.sprite && at.sprite->image ? at.sprite->x + at.sprite->image->width
                                                   : surface->width;
  const uint32_t colour = uint32_t(t->inline_colour[b]);
  t->ruby_base = b;
  // The last base glyph with a sprite.
  int last = b + bases - 1;
  while (last > b && !t->slots[last].sprite) last--;
  // Starting at ruby_progress lets each call continue where the previous one stopped.
  for (int k = t->ruby_progress; k < length; k++) {
    const TextCharSlot& r = t->ruby[first + k];
    if (!r.sprite || !r.sprite->image || !base0.sprite) continue;
    int x, y;
    // With one ruby glyph per base glyph, each ruby glyph is centred over its own base. The base's
    // y minus its top is the line top, and the ruby band sits just above that.
    if (length == bases && t->slots[b + k].sprite && t->slots[b + k].sprite->image) {
      const TextCharSlot& base = t->slots[b + k];
      x = base.sprite->x + base.sprite->image->width / 2 - r.sprite->image->width / 2;
      y = base.sprite->y - base.top - band + r.top;
    } else {
      const Sprite* lb = t->slots[last].sprite;
      const int first_x = base0.sprite->x;
      const int span = (lb && lb->image ? lb->x + lb->image->width : first_x) - first_x;
      // Otherwise the ruby glyphs share the base span in equal cells of at least the band size.
      // For example, a span of 96 with 3 glyphs gives a pitch of 24 and a total of 72, which makes
      // the offset 48 - 36 = 12.
      int pitch = span / (length + 1);
      if (pitch < band) pitch = band;
      const int total = pitch * length;
      int offset = total < span
                       ? ((span & ~1) - ((length & 1) && (pitch & 1) ? 1 : 0)) / 2 - total / 2
                       : span / 2 - total / 2;
      // The run is shifted back inside the surface when it would start left of 0 or end at or past
      // the right edge.
      if (first_x + offset < 0) offset = 0;
      if (first_x + total + offset >= surface->width) offset = surface->width - total - first_x;
      x = first_x + offset + pitch / 2 + pitch * k - (r.width - r.origin_x) / 2;
      y = base0.sprite->y - base0.top - band + r.top;
    }
    // A glyph past the reach waits for a later call. The last ruby glyph is always drawn, and a
    // restore draws them all at once.
    if (!loading() && k < length - 1 && x >= reach) break;
    text_blit_glyph(y, surface, r.sprite->image, x, colour);
    dirty_glyph(o, t, x, y, r.sprite->image->width, r.sprite->image->height);
    // Progress only moves past glyphs that were actually drawn.
    t->ruby_progress = k + 1;
  }
  if (t->ruby_progress >= length) {
    t->ruby_progress = 0;
    t->ruby_base = -1;
  }
  return 1;
}

// This draws the glyph at the cursor without moving the cursor; callers follow it with
// advance_cursor. Place holders return early and are not counted.
int text_draw_char(SceneObject* o) {
  TextObject* t = o ? o->text : nullptr;
  if (!t || t->cursor < 0 || t->cursor > SLOT_LAST) return 1;
  const int i = t->cursor;
  const TextCharSlot& s = t->slots[i];
  if (!s.sprite || !s.sprite->image) return 1;
  // Ruby goes first, so a run based at this slot, or one still in progress, keeps pace with the
  // base text.
  if (t->ruby_start[i] != -1 || t->ruby_base != -1) text_draw_ruby(o, t->surface);
  const Image* glyph = s.sprite->image;
  const int x = s.sprite->x, y = s.sprite->y;
  image_blit_colored(t->surface, glyph, x, y, uint32_t(t->inline_colour[i]));
  dirty_glyph(o, t, x, y, glyph->width, glyph->height);
  const int flags = t->outline_flags[i];
  // The glyph is copied into the outline image in its outline colour. text_draw shows that image
  // shifted by 2 pixels for each enabled direction, so those shifted rectangles are dirtied too.
  if (flags && t->outline) {
    image_blit_colored(t->outline, glyph, x, y, uint32_t(t->outline_colour[i]));
    const bool left = flags & FONT_STYLE_LEFT, right = flags & FONT_STYLE_RIGHT;
    const bool down = flags & FONT_STYLE_DOWN, up = flags & FONT_STYLE_UP;
    // The offsets follow the same order as kOutlinePasses.
    const int dx[] = {-2, 2, 0, 0, -2, -2, 2, 2};
    const int dy[] = {0, 0, 2, -2, 2, -2, 2, -2};
    const bool on[] = {left, right, down, up, left && down, left && up, right && down, right && up};
    for (int k = 0; k < 8; k++)
      if (on[k]) dirty_glyph(o, t, x + dx[k], y + dy[k], glyph->width, glyph->height);
  }
  // The wait icon sits just right of the glyph at the line top, in screen coordinates: sprite
  // position plus glyph position.
  if (t->wait_icon && g_text_hooks.wait_icon_set_position && o->sprite)
    g_text_hooks.wait_icon_set_position(o->sprite->x + x + glyph->width, o->sprite->y + y - s.top);
  backlog_append(t, s.code, nullptr);
  // revealed counts the characters of the current page. An auto wait is scaled by it.
  t->revealed++;
  return 1;
}

// ---------------------------------------------------------------------------------------
// The text object's draw

namespace {

// The geometry a pass's Transform takes from the object's: everything but the projection
// results and the span table.
void copy_geometry(Transform* to, const Transform& from) {
  // The projection results and the span table are left alone. sprite_project fills them for each
  // pass.
  to->corner_count = from.corner_count;
  std::memcpy(to->corners, from.corners, sizeof(to->corners));
  to->width = from.width;
  to->height = from.height;
  std::memcpy(to->tex_u, from.tex_u, sizeof(to->tex_u));
  std::memcpy(to->tex_v, from.tex_v, sizeof(to->tex_v));
  to->pos_x = from.pos_x;
  to->pos_y = from.pos_y;
  to->depth = from.depth;
  to->rot_x = from.rot_x;
  to->rot_y = from.rot_y;
  to->rot_z = from.rot_z;
  to->angle_x = from.angle_x;
  to->angle_y = from.angle_y;
  to->angle_z = from.angle_z;
  to->scale_x = from.scale_x;
  to->scale_y = from.scale_y;
  to->scale_z = from.scale_z;
  to->pivot_x = from.pivot_x;
  to->pivot_y = from.pivot_y;
  to->clip_shape = from.clip_shape;
}

// This compares exactly the fields copy_geometry copies, so a pass_key copied from a Transform
// matches it until one of those fields changes.
bool same_geometry(const Transform& a, const Transform& b) {
  return a.corner_count == b.corner_count &&
         std::memcmp(a.corners, b.corners, sizeof(a.corners)) == 0 && a.width == b.width &&
         a.height == b.height && std::memcmp(a.tex_u, b.tex_u, sizeof(a.tex_u)) == 0 &&
         std::memcmp(a.tex_v, b.tex_v, sizeof(a.tex_v)) == 0 && a.pos_x == b.pos_x &&
         a.pos_y == b.pos_y && a.depth == b.depth && a.rot_x == b.rot_x && a.rot_y == b.rot_y &&
         a.rot_z == b.rot_z && a.angle_x == b.angle_x && a.angle_y == b.angle_y &&
         a.angle_z == b.angle_z && a.scale_x == b.scale_x && a.scale_y == b.scale_y &&
         a.scale_z == b.scale_z && a.pivot_x == b.pivot_x && a.pivot_y == b.pivot_y &&
         a.clip_shape == b.clip_shape;
}

// The outline passes in drawing order: left, right, down, up, then the four diagonals.
struct OutlinePass {
  // A diagonal pass needs both of its direction bits. For example, LEFT|DOWN draws only when both
  // LEFT and DOWN are set.
  int bits;  // every one of these direction bits must be set
  int dx, dy;
};
constexpr OutlinePass kOutlinePasses[8] = {
    {FONT_STYLE_LEFT, -2, 0},
    {FONT_STYLE_RIGHT, 2, 0},
    {FONT_STYLE_DOWN, 0, 2},
    {FONT_STYLE_UP, 0, -2},
    {FONT_STYLE_LEFT | FONT_STYLE_DOWN, -2, 2},
    {FONT_STYLE_LEFT | FONT_STYLE_UP, -2, -2},
    {FONT_STYLE_RIGHT | FONT_STYLE_DOWN, 2, 2},
    {FONT_STYLE_RIGHT | FONT_STYLE_UP, 2, -2},
};

}  // namespace

int text_draw(SceneObject* object) {
  Sprite* sprite = object->sprite;
  if (!sprite) return 1;
  TextObject* t = object->text;
  const int flags = t ? t->font.style & FONT_STYLE_ANY : 0;
  // Outline passes need a direction style bit, an outline image and a transform to project.
  // Otherwise only the sprite and its trail are drawn.
  const bool outlined = flags && t->outline && sprite->transform;
  if (outlined) {
    const Transform& own = *sprite->transform;
    // Projection is redone only the first time or after the object's geometry changes. Each other
    // frame reuses the stored pass transforms.
    const bool reproject = !t->passes_ready || !same_geometry(t->pass_key, own);
    if (reproject) {
      copy_geometry(&t->pass_key, own);
      t->passes_ready = 1;
    }
    for (int k = 0; k < 8; k++) {
      const OutlinePass& p = kOutlinePasses[k];
      if ((flags & p.bits) != p.bits) continue;
      Transform* pass = &t->passes[k];
      if (reproject) {
        copy_geometry(pass, own);
        // Each enabled pass is projected at the sprite's position moved by the pass offset,
        // through the object's camera.
        sprite_project(pass, object->camera, SPAN_ROWS, sprite->x + p.dx, sprite->y + p.dy);
      }
      // A copy is drawn so the sprite keeps its own image, transform and position.
      Sprite copy = *sprite;
      copy.image = t->outline;
      copy.transform = pass;
      copy.x = sprite->x + p.dx;
      copy.y = sprite->y + p.dy;
      obj_draw_through_slot(object, &copy);
    }
    // The outline image is also drawn once more, unshifted, with the sprite's own transform.
    Sprite copy = *sprite;
    copy.image = t->outline;
    obj_draw_through_slot(object, &copy);
  }
  // appeared is cleared when the sprite's draw reports 0.
  if (obj_draw_through_slot(object, sprite) == 0) object->appeared = 0;
  // With an outline, the text sprite is drawn a second time after all the passes.
  if (outlined) obj_draw_through_slot(object, sprite);
  if (obj_trail_has_copies(object)) trail_draw(object);
  return 1;
}

// ---------------------------------------------------------------------------------------
// The typewriter

int text_start_script(SceneObject* o) {
  // During a restore no inline code runs. The result 1 lets text_update carry on past the slot.
  if (loading()) return 1;
  TextObject* t = o ? o->text : nullptr;
  // Zero, when the cursor's slot has no code or the hook fails to start it, makes text_update end
  // the text.
  if (!t || t->cursor < 0 || t->cursor > SLOT_LAST || !t->code[t->cursor]) return 0;
  if (!g_text_hooks.start_inline || !g_text_hooks.start_inline(t, t->code[t->cursor])) return 0;
  t->inline_index = t->cursor;
  // Every scene is disabled while the block runs. text_update re-enables them once the thread is
  // gone.
  scene_enable_all(0);
  return 1;
}

// This returns 0 when the text has ended or failed, 1 after a step, and SLOT_TEXT_WAITING while a
// pause, wait, voice or inline block holds it. Each call handles only the slot at the cursor, in a
// fixed order: mark, inline code, line break, pause, wait state, voice, code, page clear, then
// reveal.
int text_update(SceneObject* o) {
  TextObject* t = o ? o->text : nullptr;
  if (!t) return 1;
  const int i = t->cursor;
  if (i < 0 || i > SLOT_LAST) return 0;
  const bool load = loading();
  const bool skipping = g_skip_mode.load() != 0;
  const bool auto_on = g_auto_mode.load() != 0;
  const bool auto_or_skip = skipping || auto_on;
  const uint32_t now = clock_ms();
  bool progress = false;

  // Read mark.
  if (t->position[i]) {
    mark_read(t, i);
    progress = true;
  }
  // A running inline code block holds the text.
  if (t->inline_thread != HANDLE_NONE) {
    // A restore leaves a running block alone and does not wait for it.
    if (load) return 1;
    if (g_text_hooks.inline_alive && g_text_hooks.inline_alive(t->inline_thread))
      return SLOT_TEXT_WAITING;
    // The code pointer is cleared so the block is not started again while the cursor still stands
    // at its slot.
    if (t->inline_index >= 0 && t->inline_index <= SLOT_LAST) t->code[t->inline_index] = nullptr;
    if (g_text_hooks.inline_forget) g_text_hooks.inline_forget(t->inline_thread);
    t->inline_thread = HANDLE_NONE;
    t->inline_block = nullptr;
    // The run's last text is sent again, and the reveal clock restarts, so the time spent in the
    // code is not counted as typing time.
    t->line_started = 0;
    t->instant = 0;
    t->start_time = now;
    dirty_rect_add(0, 0, 1024, 576);
    scene_enable_all(1);
    progress = true;
  }
  // Backlog line break.
  if (t->line_break[i]) {
    backlog_append(t, 10, nullptr);
    t->line_break[i] = 0;
  }
  if (t->slot_interval[i] != -1) t->interval = t->slot_interval[i];

  // Pause.
  bool to_wait_state = false;
  if (t->pause[i] && load) {
    // A restore passes pauses at once.
    t->pause[i] = 0;
    progress = true;
  } else if (t->pause[i]) {
    // In auto or skip mode with auto_ignore_key_cancel set, held input or a wheel event turns the
    // pause into an input wait. The auto addition is taken back first.
    Handle wheel = input_event_handle(INPUT_WHEEL_DOWN);
    if (auto_or_skip && g_system.auto_ignore_key_cancel.load() &&
        (g_input_held.load() || (wheel != HANDLE_NONE && event_is_set(wheel)))) {
      take_back_auto(t, i);
      t->wait[i] = TEXT_WAIT_INPUT;
      to_wait_state = true;
    } else if (!auto_or_skip && t->wait[i] == TEXT_WAIT_TIMED) {
      // Auto mode ended during its wait: back to a click wait.
      t->wait[i] = TEXT_WAIT_CLICK;
      // The next call finds a click wait and begins a normal input wait.
      take_back_auto(t, i);
      return SLOT_TEXT_WAITING;
    }
    if (!to_wait_state) {
      // The unsigned subtraction stays correct across a clock wrap. A speed factor of 2 makes 500
      // ms count as 1000.
      const double elapsed = speed_factor() * double(uint32_t(now - t->start_time));
      if (double(t->pause[i]) > elapsed) {
        // A pause still running holds the text, unless the auto wait setting has changed since its
        // snapshot was taken; then the pause is dropped at once.
        if (!(auto_or_skip && t->auto_wait_snapshot &&
              t->auto_wait_snapshot != g_system.auto_wait_per_character.load()))
          return SLOT_TEXT_WAITING;
        t->pause[i] = 0;  // the auto wait changed: the pause is dropped
      } else {
        const bool break_voice = g_system.auto_text_break_voice.load() != 0;
        // Without auto_text_break_voice, an auto or skip pause also waits for the voice to end.
        // With it, the voice is stopped when the pause ends.
        if (auto_or_skip && !break_voice && voice_playing(t->voice_channel))
          return SLOT_TEXT_WAITING;
        if (break_voice) voice_stop(t->voice_channel);
        t->pause[i] = 0;
        t->start_time = now;
        // Text erase is switched off when an auto or skip pause ends, and the parent is marked
        // dirty to redraw.
        if (auto_or_skip && g_text_erase.load()) {
          if (g_text_hooks.set_text_erase) g_text_hooks.set_text_erase(0);
          if (o->parent) obj_mark_dirty(o->parent);
        }
        icon_select(0);
        progress = true;
      }
    }
  }

  // Wait state.
  int& state = t->wait[i];
  if (state == TEXT_WAIT_CLICK) {
    // A restore passes click waits.
    if (load) {
      state = TEXT_WAIT_NONE;
    } else if (skipping) {
      // Skip mode adds no pause, so on the next call the timed wait has nothing to wait for and
      // the text goes on.
      state = TEXT_WAIT_TIMED;
      t->start_time = now;
      return SLOT_TEXT_WAITING;
    } else if (auto_on) {
      t->auto_wait_snapshot = g_system.auto_wait_per_character.load();
      // Auto mode turns the click wait into a timed one of per-character time times revealed
      // characters.
      t->pause[i] += auto_per_character() * t->revealed;
      icon_select(TEXT_ICON_AUTO);
      state = TEXT_WAIT_TIMED;
      t->start_time = now;
      return SLOT_TEXT_WAITING;
    } else {
      text_watch_input(t);
      state = TEXT_WAIT_INPUT;
      // The wait icon shows the kind recorded for this slot, and only when the text's icon flag is
      // set.
      if (t->wait_icon) icon_select(t->icon_kind[i]);
      t->start_time = now;
      return SLOT_TEXT_WAITING;
    }
  } else if (state == TEXT_WAIT_INPUT && !load) {
    const bool came = input_came(t);
    // The wait holds while no input has come, except in skip mode. It also holds while the cursor
    // is the hand shape, while text erase is on, or while text_waitkey is 0.
    const bool goes_on = (!skipping && !came) || cursor_shape() == IDC_HAND ||
                         g_text_erase.load() || g_system.text_waitkey.load() == 0;
    if (goes_on) {
      // Auto or skip mode switched on during an input wait converts it into a timed wait.
      if (auto_or_skip) {
        begin_auto_wait(o, t, i, now);
      } else {
        t->start_time = now;
        // The voice event is reset once the object's voice has stopped.
        if (!voice_playing(o->sound)) event_reset(g_voice_event);
      }
      return SLOT_TEXT_WAITING;
    }
    // Input has ended the wait. The step returns 1 without revealing anything, so the next call
    // starts the new page or line.
    reset_input(t);
    state = TEXT_WAIT_NONE;
    icon_select(0);
    if (voice_playing(t->voice_channel)) {
      event_reset(g_voice_event);
      o->sound = nullptr;
      // click_break_voice decides whether a click also stops the voice still playing.
      if (g_system.click_break_voice.load()) voice_stop(t->voice_channel);
    }
    if (t->clear_before[i] || t->pending_clear != -1) clear_page(o, t, i);
    t->line_started = 0;
    t->instant = 0;
    t->revealed = 0;
    return 1;
  } else if (state == TEXT_WAIT_INPUT) {
    state = TEXT_WAIT_NONE;
  } else if (state == TEXT_WAIT_TIMED && !t->pause[i]) {
    // An auto or skip wait has run out: the next wait counts only what comes after it.
    t->revealed = 0;
  }
  (void)to_wait_state;

  // Voice.
  if (voice_pending(t, i)) {
    TextVoice* v = t->voice[i];
    // A voice plays only outside skip mode and restores, and only for mode 1. Every pending voice,
    // played or not, is still logged once and marked -1.
    if (!skipping && v->mode == 1 && !load) {
      if (t->voice_channel) {
        voice_stop(t->voice_channel);
        o->sound = nullptr;
        event_reset(g_voice_event);
      }
      // The voice becomes the text's current one even when its class is disabled in the settings.
      // Only a play starts other voices being stopped.
      if (settings_voice_enabled(v->class_name)) {
        if (g_text_hooks.stop_voices) g_text_hooks.stop_voices();
        if (g_text_hooks.voice_play) g_text_hooks.voice_play(v->channel);
        event_set(g_voice_event);
      }
      t->voice_record = v;
      t->voice_channel = v->channel;
      o->sound = v->channel;
      obj_note_borrows(o);
    }
    backlog_append(t, 0, v);
    v->mode = -1;
    progress = true;
  }
  // Voice watch.
  if (o->sound) {
    // In skip mode a playing voice is stopped. Otherwise a playing voice counts as progress, which
    // keeps a glyphless end slot from ending the text while it speaks.
    if (voice_playing(o->sound)) {
      if (skipping) {
        voice_stop(o->sound);
        o->sound = nullptr;
      } else {
        progress = true;
      }
    } else {
      o->sound = nullptr;
      event_reset(g_voice_event);
    }
  }
  // Inline code.
  if (t->code[i] && t->inline_thread == HANDLE_NONE) {
    // A failed start ends the text. A started thread holds it until the thread ends.
    if (!text_start_script(o)) return 0;
    progress = true;
    if (t->inline_thread != HANDLE_NONE) return SLOT_TEXT_WAITING;
  }
  // Page clear.
  if (page_starts(t, i)) start_page(o, t, i);
  // A slot without a glyph.
  if (!t->slots[i].sprite) {
    // A glyphless slot moves the cursor on only if this step did something or a later slot has
    // work. Otherwise the text ends at this slot.
    bool more = progress;
    for (int j = i; !more && j <= SLOT_LAST; j++)
      more = t->position[j] || t->code[j] || t->line_break[j] || t->pause[j] ||
             (t->wait[j] && j > i) || voice_pending(t, j) || t->slots[j].sprite;
    if (!more) return 0;
    if (i + 1 > SLOT_LAST) {
      t->cursor = TEXT_SLOTS;
      return 0;
    }
    t->cursor = i + 1;
    if (t->slot_interval[i + 1] != -1) t->interval = t->slot_interval[i + 1];
    return 1;
  }
  // The last text: the codes of this run of characters.
  if (!t->line_started && t->backlog && g_state.load() != STATE_SYSTEM_SCRIPT &&
      g_text_hooks.last_text_append) {
    g_text_hooks.last_text_append(0);
    int line_ends = 0;
    for (int j = i; j <= SLOT_LAST; j++) {
      if (j > i && (t->clear_before[j] || t->wait[j])) break;
      if (!t->slots[j].sprite) {
        if (t->code[j] || t->voice[j] || ++line_ends > 2) break;
        continue;
      }
      g_text_hooks.last_text_append(uint32_t(t->slots[j].code));
    }
    t->line_started = 1;
  }
  // Reveal.
  const float text_speed = g_system.text_speed.load();
  if (load) {
    // A restore types the text again: one slot a step, whatever the time, and never past
    // where it stood.
    text_draw_char(o);
    advance_cursor(t);
    t->start_time = 0;
  } else if (t->instant.load() || t->push || (text_speed == 0.0f && t->interval == 0)) {
    while (t->cursor <= SLOT_LAST && t->slots[t->cursor].sprite) {
      const int k = t->cursor;
      if (page_starts(t, k)) start_page(o, t, k);
      text_draw_char(o);
      advance_cursor(t);
      const int next = t->cursor;
      if (next > SLOT_LAST) break;
      if (t->wait[next] == TEXT_WAIT_CLICK || t->code[next] || voice_pending(t, next) ||
          t->pause[next] || t->position[next])
        break;
    }
  } else {
    const double elapsed = speed_factor() * double(uint32_t(now - t->start_time));
    // A slot interval overrides the setting's interval, which is then scaled by the text speed.
    const double per = t->interval ? double(t->interval)
                                   : double(text_speed) * double(g_text_settings.interval);
    const double needed = double(t->pause[i]) + per;
    if (elapsed < needed) return SLOT_TEXT_WAITING;
    // The steps owed are elapsed time over per-step time. For example, 130 ms at 40 ms per step
    // gives 3.25, so up to 3 glyphs. A zero step time uses the elapsed time itself.
    const double count = needed > 0 ? elapsed / needed : elapsed;
    if (count < 2) {
      text_draw_char(o);
      advance_cursor(t);
    } else {
      // Skip mode has no limit and walks until a stop. Otherwise at most count glyphs are drawn;
      // place holders are passed without counting.
      const int limit = skipping ? TEXT_SLOTS : (count > TEXT_SLOTS ? TEXT_SLOTS : int(count));
      for (int drawn = 0; drawn < limit && t->cursor <= SLOT_LAST;) {
        if (t->slots[t->cursor].sprite) {
          // Skip mode passes page breaks: each new page clears the old one.
          if (page_starts(t, t->cursor)) start_page(o, t, t->cursor);
          text_draw_char(o);
          drawn++;
        }
        advance_cursor(t);
        const int next = t->cursor;
        if (next > SLOT_LAST || stops_at(t, next, skipping)) break;
        // Past the last character only empty slots follow.
        if (!t->slots[next].sprite && !t->position[next] && !t->line_break[next]) break;
        // The read marks of slots passed inside this loop are reported here, since text_update
        // only reaches the final one.
        mark_read(t, next);
      }
    }
    // The clock restarts from now, so the fraction of a step left over is dropped.
    t->start_time = now;
  }
  return t->cursor > SLOT_LAST ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Release, slots and hooks

int text_free(TextObject** holder) {
  // The holder is null when this returns 1. The surface is not released here, since it belongs to
  // the target sprite.
  if (!holder || !*holder) return 0;
  TextObject* t = *holder;
  for (TextCharSlot* list : {t->slots, t->ruby})
    for (int i = 0; i < TEXT_SLOTS; i++)
      if (Sprite* s = list[i].sprite) s->release(&list[i].sprite);
  for (TextVoice*& v : t->voice) {
    if (!v) continue;
    if (v->channel && g_text_hooks.voice_release) g_text_hooks.voice_release(&v->channel);
    mem_free(v);
    v = nullptr;
  }
  // The inline thread is forgotten, not waited for.
  if (t->inline_thread != HANDLE_NONE && g_text_hooks.inline_forget)
    g_text_hooks.inline_forget(t->inline_thread);
  if (t->owns_source) mem_free(t->source_start);
  if (t->outline) t->outline->release(&t->outline);
  font_destroy(&t->font);
  // The object is zeroed before it is freed.
  std::memset(static_cast<void*>(t), 0, sizeof(TextObject));
  mem_free(t);
  *holder = nullptr;
  return 1;
}

int text_finish_now(TextObject* t) {
  // An instant text, or a text with a running inline block, is left as it is.
  if (!t || t->instant.load() || t->inline_thread != HANDLE_NONE) return 0;
  const int i = t->cursor;
  if (i < 0 || i > SLOT_LAST) return 0;
  // A text at a click wait is not typing: the click belongs to the wait.
  if (t->wait[i] == TEXT_WAIT_CLICK || t->wait[i] == TEXT_WAIT_INPUT) return 0;
  bool more = false;
  // The acknowledgement takes effect only if a glyph remains before the next click wait. For
  // example, at the last glyph of a page with only the wait left, it returns 0.
  for (int j = i; j <= SLOT_LAST && !more; j++) {
    if (j > i && t->wait[j] == TEXT_WAIT_CLICK) break;
    more = t->slots[j].sprite != nullptr;
  }
  if (!more) return 0;
  // text_update then reveals up to the next stop in one step. The flag is cleared again when
  // inline code ends or a click wait is passed.
  t->instant.store(1);
  return 1;
}

namespace {

SceneObject* hook_text_owner(const TextObject* t) { return t ? t->owner : nullptr; }
void hook_text_free(TextObject** holder) { text_free(holder); }
void hook_touch_clock(TextObject* t) {
  if (t) t->start_time = clock_ms();
}
SoundChannel* hook_text_voice(const TextObject* t) { return t ? t->voice_channel : nullptr; }
// The text keywords: NoLog, NoIcon and PushText.
void hook_set_flag(TextObject* t, int flag, int value) {
  // The three flags are set independently. An unknown flag changes nothing.
  if (!t) return;
  if (flag == TEXT_FLAG_LOG) t->backlog = value;
  if (flag == TEXT_FLAG_ICON) t->wait_icon = value;
  if (flag == TEXT_FLAG_PUSH) t->push = value;
}
void hook_set_owner(TextObject* t, SceneObject* owner) {
  if (t) t->owner = owner;
}
double hook_speed_factor() { return display_speed_factor(); }
// The wait icons take the auto kind as WAIT_ICON_AUTO.
void hook_icon_select(int kind) {
  // Other kinds pass through unchanged, with 0 turning the icon off.
  wait_icon_select(kind == TEXT_ICON_AUTO ? WAIT_ICON_AUTO : kind);
}
void hook_icon_position(int x, int y) { wait_icon_set_position(x, y); }

// Voices are VOICE sound channels.
SoundChannel* hook_voice_create(const char* file) { return sound_channel_create("VOICE", file); }
int hook_voice_play(SoundChannel* channel) { return sound_channel_play(channel); }
int hook_voice_stop(SoundChannel* channel) { return sound_channel_stop(channel); }
int hook_voice_playing(const SoundChannel* channel) { return sound_channel_is_playing(channel); }
void hook_voice_release(SoundChannel** holder) { sound_channel_destroy(holder); }
// The backlog keeps of a voice its speaker and the file its channel plays.
int hook_backlog_append(int code, const TextVoice* voice) {
  // A line end, or a character, is logged without a voice. A voice entry without a channel logs an
  // empty file name.
  if (!voice) return backlog_append_char(uint32_t(code), nullptr);
  const BacklogVoice entry{voice->class_name, voice->channel ? voice->channel->file_name : ""};
  return backlog_append_char(uint32_t(code), &entry);
}

}  // namespace

void text_install() {
  // The scene, keyword and constructor entries are always overwritten by this module's entries.
  g_scene_hooks.text_owner = hook_text_owner;
  g_scene_hooks.text_free = hook_text_free;
  g_scene_hooks.text_touch_clock = hook_touch_clock;
  g_scene_hooks.text_voice = hook_text_voice;
  g_keyword_hooks.text_set_flag = hook_set_flag;
  g_create_hooks.text_set_owner = hook_set_owner;
  g_scene_hooks.text_finish_now = text_finish_now;
  g_scene_hooks.text_update = text_update;
  g_scene_hooks.text_draw = text_draw;
  // Text hook entries are filled only when empty, so a module that set its own earlier keeps it.
  if (!g_text_hooks.speed_factor) g_text_hooks.speed_factor = hook_speed_factor;
  if (!g_text_hooks.wait_icon_select) g_text_hooks.wait_icon_select = hook_icon_select;
  if (!g_text_hooks.wait_icon_set_position)
    g_text_hooks.wait_icon_set_position = hook_icon_position;
  TextHooks& h = g_text_hooks;
  if (!h.voice_create) h.voice_create = hook_voice_create;
  if (!h.voice_play) h.voice_play = hook_voice_play;
  if (!h.voice_stop) h.voice_stop = hook_voice_stop;
  if (!h.voice_playing) h.voice_playing = hook_voice_playing;
  if (!h.voice_release) h.voice_release = hook_voice_release;
  if (!h.backlog_append) h.backlog_append = hook_backlog_append;
}
