// The Create commands: each parses its arguments, builds the resource its object will own
// (a Sprite over a loaded, shared or new Image, a process thread), qualifies the object name
// and hands both with the canonical command text to a constructor of the scene.
#include "script/cmd_create.h"

#include <cstring>

#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/script.h"
#include "script/var.h"
#include "sound/sound.h"
#include "sound/movie.h"
#include "text/text.h"

// ---- The shared steps ----

CmdCall::CmdCall(ScriptContext* ctx, ScriptBlock* block, char* cursor, const char* keyword)
    : ctx_(ctx), block_(block), start_(cursor), after_(cursor) {
  if (!command_lock_try(&held_)) {
    busy_ = true;
    return;
  }
  with_text_ = keyword != nullptr;
  command_text_begin(&text_, keyword ? keyword : "");
  extracted_ = command_args_begin(&after_, &args_) != 0;
}

char* CmdCall::arg(int mode, bool last) {
  if (!extracted_) return nullptr;
  return command_arg_next(&args_, block_, with_text_ ? &text_ : nullptr, last ? ')' : ',', mode);
}

bool CmdCall::qualify(const char* name, char* out) const {
  out[0] = '\0';
  if (!name || !*name) return false;
  return object_path(name, out, name_space()) && out[0];
}

void CmdCall::hold_render() const {
  if (block_ && block_->kind == BLOCK_ANONYMOUS) scene_set_live(0);
}

int cmd_number(const char* text) { return text ? to_int(text) : 0; }

bool cmd_integer(const char* text, int* value) {
  if (!text || !str_is_integer(text)) return false;
  *value = to_int(text);
  return true;
}

bool cmd_true(const char* text) { return str_is_true(text) != 0; }

Image* cmd_object_image(const CmdCall& call, const char* name) {
  if (!name || !*name) return nullptr;
  return obj_find_surface(name, call.name_space(), call.id());
}

Sprite* cmd_sprite_object_first(const CmdCall& call, const char* name) {
  if (!name || !*name) return nullptr;
  Sprite* sprite = nullptr;
  scene_lock();
  if (Image* image = cmd_object_image(call, name)) sprite = sprite_share_image(image);
  scene_unlock();
  return sprite ? sprite : sprite_from_file(name);
}

Sprite* cmd_sprite_file_first(const CmdCall& call, const char* name) {
  if (!name || !*name) return nullptr;
  if (Sprite* sprite = sprite_from_file(name)) return sprite;
  scene_lock();
  Image* image = cmd_object_image(call, name);
  Sprite* sprite = image ? sprite_share_image(image) : nullptr;
  scene_unlock();
  return sprite;
}

bool cmd_rect_inside(const Image* image, int left, int top, int width, int height) {
  if (!image || !image->rows || left < 0 || top < 0 || width < 1 || height < 1) return false;
  return int64_t{left} + width <= image->width && int64_t{top} + height <= image->height;
}

void cmd_copy_rect(Image* dst, const Image* src, int left, int top, int width, int height) {
  for (int i = 0; i < height; i++)
    std::memcpy(image_row(dst, i), image_row(src, top + i) + left, size_t(width) * 4);
}

namespace {

// A text into a field, cut to the field and NUL-terminated.
void copy_cut(char* field, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// An image over the preload cache's pixels (IMAGE_NOT_OWNED) never rewrites them: it gets
// pixels of its own first. False when the copy cannot be made.
bool own_cached_image(Sprite* sprite) {
  return !sprite->image || image_unshare(sprite->image) != 0;
}

// The four leading arguments of most commands: name, z, x, y.
struct Placement {
  char* name;
  int z;
  char* x;
  char* y;
};

Placement take_placement(CmdCall& c) {
  Placement p;
  p.name = c.str();
  p.z = cmd_number(c.plain());
  p.x = c.plain();
  p.y = c.plain();
  return p;
}

// Creates the image object of a Sprite (qualify, hold the render thread, construct); the
// Sprite is released when no object takes it.
void create_image_object(CmdCall& c, const Placement& p, Sprite* sprite) {
  char path[OBJ_NAME_BYTES];
  bool made = false;
  if (sprite && c.qualify(p.name, path)) {
    c.hold_render();
    made = obj_create_image(c.id(), path, c.name_space(), c.text(), p.z, p.x, p.y, sprite) != 0;
  }
  if (!made) sprite_drop(&sprite);
}

void release_loaded(Image* image, bool loaded) {
  if (image && loaded) image_release(&image);
}

// ---- CreateProcess ----

constexpr uint32_t kStopFirstMs = 5000;
constexpr uint32_t kStopSecondMs = 10000;

ScriptBlock* process_block(ScriptContext* ctx, const char* label) {
  if (!label) return nullptr;
  ScriptChainGuard guard;
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next) {
    if (!b->in_use || (b->kind != BLOCK_CUT && b->kind != BLOCK_FUNCTION)) continue;
    if (str_equal(b->name, label)) return b;
  }
  return nullptr;
}

void end_process(ScriptBlock* block) {
  block->state.store(BLOCK_ENDED);
  if (block->event != HANDLE_NONE && block->event != 0) event_set(block->event);
}

bool thread_ended_within(Handle thread, uint32_t ms) {
  // A save may take the game while this waits: the old thread may wait for it to end.
  ScriptStatementsPaused waiting;
  return wait_one(thread, ms) == WAIT_OBJECT_0 || !thread_is_alive(thread, nullptr);
}

// Stops the block's old thread. Threads are never killed: when it is still alive after
// both waits it stays the block's (and registered), and false says the block is busy.
bool stop_old_thread(ScriptBlock* block) {
  const Handle thread = block->thread;
  if (thread == HANDLE_NONE || thread == 0) return true;
  if (thread_is_alive(thread, nullptr)) {
    end_process(block);
    if (!thread_ended_within(thread, kStopFirstMs)) {
      if (thread_state(thread) != 1) thread_resume(thread);
      end_process(block);
      if (!thread_ended_within(thread, kStopSecondMs)) return false;
    }
  }
  thread_forget(thread);
  block->thread = HANDLE_NONE;
  return true;
}

bool process_settled(const ScriptBlock* block) {
  int st = block->state.load();
  if (st == BLOCK_ENDED || st == BLOCK_PROCESS_PARKED || st == BLOCK_PROCESS_FINISHED) return true;
  return !engine_state_is_running(g_state.load()) || g_quit.load();
}

// Deletes a choice that was just made, with the children it has so far.
void delete_choice(int id, const char* path) {
  scene_lock();
  SceneObject* o = obj_find_path(root_first_object(id), path);
  if (o && o->is_choice) obj_delete(o, id);
  scene_unlock();
}

}  // namespace

// ---- Handlers ----

char* cmd_CreateName(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateName");
  if (c.ready()) {
    char* name = c.str(true);
    if (!c.whole()) return c.refused();
    char path[OBJ_NAME_BYTES];
    if (c.qualify(name, path)) {
      c.hold_render();
      obj_create_name(c.id(), path, c.name_space(), c.text());
    }
  }
  return c.result();
}

char* cmd_CreateAnimation(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateAnimation");
  if (c.ready()) {
    take_placement(c);
    c.str(true);
    if (!c.whole()) return c.refused();
  }
  return c.result();
}

char* cmd_CreateProcess(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateProcess");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* label = c.str(true);
  if (!c.whole()) return c.refused();
  ScriptBlock* process = process_block(ctx, label);
  if (!process) return c.result();
  const bool loading = g_state.load() == STATE_LOADING;
  if (!loading && !stop_old_thread(process)) return c.result();
  char path[OBJ_NAME_BYTES];
  if (!c.qualify(p.name, path)) return c.result();
  // Made here, also for a load's restore, before the object (which keeps a copy of the
  // handle) and the process thread can see the block.
  const Handle event = script_block_event(process);
  c.hold_render();
  // The object comes before the thread, while the block has none: an object of the same
  // name that it replaces (bound to this block too) then ends nothing of the new start, and
  // whatever releases the new object later ends the thread, however far it has come.
  scene_lock();
  if (!obj_create_process(c.id(), path, c.name_space(), c.text(), p.z, p.x, p.y, process)) {
    scene_unlock();
    return c.result();
  }
  if (!loading) {
    std::memset(process->name_space, 0, sizeof process->name_space);
    std::memcpy(process->name_space, path, std::strlen(path));
    process->statement_start = process->start;
    process->next = nullptr;
    process->return_to = nullptr;
    // The new start has no loop or select open, whatever the run it replaces had open: a
    // save before its first run must not take them.
    script_block_clear_stacks(process);
    process->mode = process->kind == BLOCK_ANONYMOUS ? BLOCK_MODE_MAIN : BLOCK_MODE_PROCESS;
    process->state.store(BLOCK_PROCESS_STARTING);
    script_block_publish(process);
    if (event != HANDLE_NONE && event != 0) event_reset(event);
  }
  const Handle thread = script_thread_create(
      0, loading ? script_process_restart_thread_proc : script_process_thread_proc, process);
  process->thread = thread;
  if (thread == HANDLE_NONE) {
    // No thread to run it: the object goes again.
    end_process(process);
    if (SceneObject* o = obj_find_path(root_first_object(c.id()), path)) obj_delete(o, c.id());
  }
  scene_unlock();
  if (thread == HANDLE_NONE) return c.result();
  // Resumed only now, so that the process can start by taking the scene lock.
  thread_resume(thread);
  // Other script threads (and the process itself) may run commands while this one waits
  // for the process to reach its first park.
  thread_set_priority(thread, THREAD_PRIORITY_TIME_CRITICAL);
  c.unlock();
  while (!process_settled(process)) {
    engine_wait(EW_QUIT | EW_STATE, process->event, 4);
    if (thread_state(thread) == 2) thread_resume(thread);
  }
  thread_set_priority(thread, THREAD_PRIORITY_NORMAL);
  return c.result();
}

char* cmd_CreateColor(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateColor");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* width = c.plain();
  char* height = c.plain();
  char* colour = c.plain(true);
  if (!c.whole()) return c.refused();
  int w = 0, h = 0;
  uint32_t rgb = 0, alpha = 0;
  if (!cmd_integer(width, &w) || !cmd_integer(height, &h) || !colour_parse(colour, &rgb, &alpha))
    return c.result();
  Sprite* sprite = sprite_from_new_image(w, h, rgb, alpha);
  if (!sprite) return c.result();
  sprite->image->format = 5;
  create_image_object(c, p, sprite);
  return c.result();
}

char* cmd_CreateEffect(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateEffect");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* width = c.plain();
  char* height = c.plain();
  char* effect = c.str(true);
  if (!c.whole()) return c.refused();
  int w = 0, h = 0;
  char path[OBJ_NAME_BYTES];
  if (!cmd_integer(width, &w) || !cmd_integer(height, &h) || !c.qualify(p.name, path))
    return c.result();
  c.hold_render();
  obj_create_effect(c.id(), path, c.name_space(), c.text(), p.z, p.x, p.y, width, height, effect);
  return c.result();
}

char* cmd_CreateFrame(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateFrame");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* colour_text = c.str();
  char* image_name = c.str(true);
  if (!c.whole()) return c.refused();
  uint32_t colour = 0;
  if (!colour_parse(colour_text, &colour, nullptr)) return c.result();
  Image* source = image_load(image_name);
  const bool loaded = source != nullptr;
  if (loaded) gallery_flag_set(image_name);
  Sprite* canvas = nullptr;
  scene_lock();
  if (!source) source = cmd_object_image(c, image_name);
  if (source && source->rows) {
    const int w = source->width, h = source->height;
    Image* shadow = image_create(w + 8, h + 8, colour, 127);
    canvas = shadow ? sprite_from_new_image(w + 16, h + 16, colour, 0) : nullptr;
    if (canvas) {
      Image* image = canvas->image;
      image->format = 258;  // kind 2 with alpha: the object sits 8 pixels up and left
      image_blit(image, shadow, 4, 4);
      uint32_t* pixels = reinterpret_cast<uint32_t*>(image->pixels);
      for (int i = 0; i < 4; i++) box_blur3x3(pixels, image->width, image->height);
      image_blit(image, source, 8, 8);
    }
    if (shadow) image_release(&shadow);
  }
  scene_unlock();
  release_loaded(source, loaded);
  if (canvas) create_image_object(c, p, canvas);
  return c.result();
}

char* cmd_CreateTexture(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateTexture");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* image_name = c.str(true);
  if (!c.whole()) return c.refused();
  Sprite* sprite = cmd_sprite_object_first(c, image_name);
  if (!sprite) return c.result();
  gallery_flag_set(image_name);
  create_image_object(c, p, sprite);
  return c.result();
}

char* cmd_CreateClipTexture(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateClipTexture");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* texts[4];
  for (char*& t : texts) t = c.plain();
  char* image_name = c.str(true);
  if (!c.whole()) return c.refused();
  int r[4];
  for (int i = 0; i < 4; i++)
    if (!cmd_integer(texts[i], &r[i])) return c.result();
  const int left = r[0], top = r[1], width = r[2], height = r[3];
  Sprite* sprite = nullptr;
  bool loaded = false;
  scene_lock();
  Image* source = cmd_object_image(c, image_name);
  if (!source) {
    // The file is loaded without the scene lock (image loading takes its own).
    scene_unlock();
    source = image_load(image_name);
    loaded = source != nullptr;
    scene_lock();
  }
  if (cmd_rect_inside(source, left, top, width, height)) {
    sprite = sprite_from_new_image(width, height, 0, 0);
    if (sprite) {
      // A copy of a shared cache image is the new image's own.
      sprite->image->format = source->format & ~IMAGE_NOT_OWNED;
      cmd_copy_rect(sprite->image, source, left, top, width, height);
    }
  }
  scene_unlock();
  release_loaded(source, loaded);
  if (sprite) create_image_object(c, p, sprite);
  return c.result();
}

char* cmd_CreateDifferenceTexture(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateDifferenceTexture");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* name_a = c.str();
  char* name_b = c.str(true);
  if (!c.whole()) return c.refused();
  bool loaded_a = false, loaded_b = false;
  Sprite* sprite = nullptr;
  Image* a = image_load(name_a);
  loaded_a = a != nullptr;
  Image* b = image_load(name_b);
  loaded_b = b != nullptr;
  scene_lock();
  if (!a) a = cmd_object_image(c, name_a);
  if (!b) b = cmd_object_image(c, name_b);
  if (a && b && a->rows && b->rows && a->width == b->width && a->height == b->height) {
    sprite = sprite_from_new_image(a->width, a->height, 0, 0);
    if (sprite) {
      for (int y = 0; y < a->height; y++) {
        const uint32_t* in_a = image_row(a, y);
        const uint32_t* in_b = image_row(b, y);
        uint32_t* out = image_row(sprite->image, y);
        for (int x = 0; x < a->width; x++)
          if ((in_a[x] >> 24) != 0 && ((in_a[x] ^ in_b[x]) & 0xFFFFFFu) != 0) out[x] = in_a[x];
      }
    }
  }
  scene_unlock();
  release_loaded(a, loaded_a);
  release_loaded(b, loaded_b);
  if (sprite) create_image_object(c, p, sprite);
  return c.result();
}

char* cmd_CreateMask(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateMask");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* source = c.str();
  char* relative = c.plain(true);
  if (!c.whole()) return c.refused();
  // The proxy clears the transparent pixels of the image it takes: never the cache's.
  Sprite* sprite = cmd_sprite_file_first(c, source);
  // Neither an image file nor an object: a movie shown through the mask.
  MovieTexture* movie = sprite ? nullptr : movie_texture_open(source, 0, 0);
  if (!sprite && !movie) return c.result();
  char path[OBJ_NAME_BYTES];
  bool made = false;
  if ((!sprite || own_cached_image(sprite)) && c.qualify(p.name, path)) {
    c.hold_render();
    made = obj_create_mask(c.id(), path, c.name_space(), c.text(), relative, p.z, p.x, p.y,
                           sprite, movie) != 0;
  }
  if (!made) {
    sprite_drop(&sprite);
    movie_texture_close(&movie);
  }
  return c.result();
}

namespace {

// TRUE gives 1, FALSE (any letter case, exactly five letters) 0, anything else -1.
int tri_state(const char* text) {
  if (cmd_true(text)) return 1;
  if (!text || std::strlen(text) != 5) return -1;
  for (int i = 0; i < 5; i++)
    if ((text[i] & ~0x20) != "FALSE"[i]) return -1;
  return 0;
}

}  // namespace

char* cmd_CreateMovie(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateMovie");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  const int loop = tri_state(c.plain());
  const int half_height = tri_state(c.plain());
  char* file = c.str(true);
  if (!c.whole()) return c.refused();
  // The tri-states go on as they are: the movie takes any non-zero flag as on, so only
  // FALSE turns looping or the half-height alpha off.
  MovieTexture* movie = movie_texture_open(file, loop, half_height);
  char path[OBJ_NAME_BYTES];
  if (!c.qualify(p.name, path)) {
    movie_texture_close(&movie);
    return c.result();
  }
  c.hold_render();
  // The constructor releases the movie when it makes no object.
  obj_create_movie(c.id(), path, c.name_space(), c.text(), p.z, p.x, p.y, movie);
  return c.result();
}

// Rewrites every pixel from its alpha byte a: level 255 keeps a = 255, level 0 keeps a = 0,
// level 128 spreads a into all four bytes, any other level keeps the partly transparent.
void stencil_rewrite(Image* image, int level) {
  for (int y = 0; y < image->height; y++) {
    uint32_t* row = image_row(image, y);
    for (int x = 0; x < image->width; x++) {
      const uint32_t a = row[x] >> 24;
      uint32_t out;
      switch (level) {
        case 255: out = a == 255 ? 0xFFFFFFFFu : 0; break;
        case 0: out = a == 0 ? 0xFFFFFFFFu : 0; break;
        case 128: out = a * 0x01010101u; break;
        default: out = a != 0 && a != 255 ? 0xFFFFFFFFu : 0; break;
      }
      row[x] = out;
    }
  }
}

char* cmd_CreateStencil(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateStencil");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  const int level = cmd_number(c.plain());
  char* image_name = c.str();
  char* relative = c.plain(true);
  if (!c.whole()) return c.refused();
  Sprite* sprite = cmd_sprite_file_first(c, image_name);
  if (!sprite) return c.result();
  // A shared object's image changes for its owner too; the cache's shared texture never.
  if (!own_cached_image(sprite) || !sprite->image->rows) {
    sprite_drop(&sprite);
    return c.result();
  }
  scene_lock();
  stencil_rewrite(sprite->image, level);
  scene_unlock();
  char path[OBJ_NAME_BYTES];
  if (!c.qualify(p.name, path)) {
    sprite_drop(&sprite);
    return c.result();
  }
  c.hold_render();
  const int id = c.id();
  scene_lock();
  SceneObject* o = obj_own_replaced_image(id, path, sprite) ? obj_create_named(id, path) : nullptr;
  bool made = false;
  if (o) {
    copy_cut(o->command_text, sizeof o->command_text, c.text());
    copy_cut(o->name_space, sizeof o->name_space, c.name_space());
    o->sprite = sprite;  // for the position keywords that read the object's size
    o->movie = nullptr;
    if (!cmd_true(relative)) {
      o->relative = 0;
      o->base_x = o->base_y = o->base_z = 0;
    }
    o->z_order = p.z;
    // The proxy takes the Sprite (and the Sprite's owner becomes the object) only on success.
    if (obj_parse_position(p.x, p.y, o) && proxy_create(sprite, o, nullptr, 1)) {
      o->on_fade = o->on_zoom = o->on_move = o->on_rotate = o->on_shake = obj_cb_idle;
      o->on_transition = o->on_text = o->on_activate = o->on_effect_step = obj_cb_idle;
      o->on_draw = obj_draw_proxy;
      obj_mark_dirty(o);
      if (!scene_is_live() && o->on_proxy_render)
        o->on_proxy_render(o->proxy, o->parent ? o->parent->proxy : nullptr);
      made = true;
    } else {
      o->sprite = nullptr;
      obj_delete(o, id);
    }
  }
  scene_unlock();
  if (!made) sprite_drop(&sprite);
  return c.result();
}

char* cmd_CreateSurface(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateSurface");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* alpha = c.plain(true);
  if (!c.whole()) return c.refused();
  Sprite* sprite = sprite_from_new_image(1024, 576, 0, 0);
  if (!sprite) return c.result();
  sprite->image->format = cmd_true(alpha) ? 277 : 8;
  create_image_object(c, p, sprite);
  return c.result();
}

char* cmd_CreateCube(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateCube");
  if (!c.ready()) return c.result();
  char* name = c.str();
  const int z = cmd_number(c.plain());
  char* face_names[6];
  for (int i = 0; i < 6; i++) face_names[i] = c.str(i == 5);
  if (!c.whole()) return c.refused();
  Image* faces[6] = {};
  bool ok = true;
  for (int i = 0; i < 6 && ok; i++) {
    faces[i] = image_load(face_names[i]);
    ok = faces[i] && faces[i]->width == faces[i]->height &&
         faces[i]->width == faces[0]->width;
  }
  char path[OBJ_NAME_BYTES];
  if (ok && c.qualify(name, path)) {
    c.hold_render();
    obj_create_cube(c.id(), path, c.name_space(), c.text(), z, faces);
  }
  // The cube keeps its own copies of the faces.
  for (Image*& f : faces)
    if (f) image_release(&f);
  return c.result();
}

namespace {

// AUTO in any letter case, exactly four letters.
bool is_auto(const char* text) {
  return text && (text[0] == 'A' || text[0] == 'a') && (text[1] == 'U' || text[1] == 'u') &&
         (text[2] == 'T' || text[2] == 't') && (text[3] == 'O' || text[3] == 'o') && !text[4];
}

}  // namespace

char* cmd_CreateText(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateText");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* width_text = c.plain();
  char* height_text = c.plain();
  char* string = c.str(true);
  if (!c.whole()) return c.refused();
  const bool auto_width = is_auto(width_text), auto_height = is_auto(height_text);
  int width = 0, height = 0;
  if (!auto_width && !cmd_integer(width_text, &width)) return c.result();
  if (!auto_height && !cmd_integer(height_text, &height)) return c.result();
  if (auto_width || auto_height) {
    int measured_w = 0, measured_h = 0;
    if (!text_measure(string, &measured_w, &measured_h, auto_width ? 0 : width,
                      auto_height ? 0 : height))
      return c.result();
    if (auto_width) width = measured_w;
    if (auto_height) height = measured_h;
  }
  Sprite* sprite = sprite_from_new_image(width, height, 0, 0);
  if (!sprite) return c.result();
  TextObject* text =
      text_build(sprite, string, g_text_settings.margin_column, g_text_settings.margin_row);
  if (!text) {
    sprite_drop(&sprite);
    return c.result();
  }
  text->owner_context = c.id();
  char path[OBJ_NAME_BYTES];
  bool made = false;
  if (c.qualify(p.name, path)) {
    c.hold_render();
    made = obj_create_text(c.id(), path, c.name_space(), c.text(), text, p.z, p.x, p.y, sprite) != 0;
  }
  if (!made) {
    text_free(&text);
    sprite_drop(&sprite);
  }
  return c.result();
}

char* cmd_CreateWindow(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateWindow");
  if (!c.ready()) return c.result();
  Placement p = take_placement(c);
  char* width = c.plain();
  char* height = c.plain();
  char* relative = c.plain(true);
  if (!c.whole()) return c.refused();
  int w = 0, h = 0;
  char path[OBJ_NAME_BYTES];
  if (!cmd_integer(width, &w) || !cmd_integer(height, &h) || !c.qualify(p.name, path))
    return c.result();
  c.hold_render();
  obj_create_window(c.id(), path, c.name_space(), c.text(), relative, p.z, p.x, p.y, width,
                    height);
  return c.result();
}

char* cmd_CreateCamera(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateCamera");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* x = c.plain();
  char* y = c.plain();
  char* z = c.plain(true);
  if (!c.whole()) return c.refused();
  int depth = 0;
  char path[OBJ_NAME_BYTES];
  if (!cmd_integer(z, &depth) || !c.qualify(name, path)) return c.result();
  c.hold_render();
  obj_create_camera(c.id(), path, c.name_space(), c.text(), x, y, z);
  return c.result();
}

char* cmd_CreateChoice(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  static const char* const kParts[4] = {"/MouseUsual", "/MouseOver", "/MouseLeave",
                                        "/MouseClick"};
  CmdCall c(ctx, block, cursor, "CreateChoice");
  if (!c.ready()) return c.result();
  char* name = c.str();
  int params[6];
  for (int i = 0; i < 6; i++) {
    // A missing number (or an empty one, as the stored text writes it) is -1.
    char* text = c.optional(i == 5);
    params[i] = text ? to_int(text) : -1;
  }
  if (!c.whole()) return c.refused();
  char path[OBJ_NAME_BYTES];
  if (!c.qualify(name, path)) return c.result();
  c.hold_render();
  const int id = c.id();
  if (!obj_create_choice(id, path, c.name_space(), c.text(), params)) return c.result();
  choice_set_clickable(path, id);
  const size_t length = std::strlen(path);
  for (const char* part : kParts) {
    char child[OBJ_NAME_BYTES];
    const size_t n = std::strlen(part);
    // A child that cannot be made takes the whole choice with it: no half choices.
    bool fits = length + n < sizeof child;
    if (fits) {
      std::memcpy(child, path, length);
      std::memcpy(child + length, part, n + 1);
    }
    if (!fits || !obj_create_name(id, child, c.name_space(), c.text())) {
      delete_choice(id, path);
      break;
    }
    choice_hide_parts(child, id);
    choice_set_absolute(child, id);
  }
  return c.result();
}

char* cmd_CreateBacklog(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateBacklog");
  if (!c.ready()) return c.result();
  char* name = c.str();
  int z = cmd_number(c.plain(true));
  if (!c.whole()) return c.refused();
  char path[OBJ_NAME_BYTES];
  if (c.qualify(name, path)) obj_create_backlog(c.id(), path, c.name_space(), c.text(), z);
  return c.result();
}

char* cmd_CreateScrollbar(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateScrollbar");
  if (!c.ready()) return c.result();
  char* name = c.str();
  int n[6];
  for (int& v : n) v = cmd_number(c.plain());
  char* style = c.plain();
  char* thumb_name = c.str(true);
  if (!c.whole()) return c.refused();
  Sprite* thumb = cmd_sprite_file_first(c, thumb_name);
  if (!thumb) return c.result();
  char path[OBJ_NAME_BYTES];
  bool made = false;
  if (c.qualify(name, path))
    made = obj_create_scrollbar(c.id(), path, c.name_space(), c.text(), n[0], n[1], n[2], n[3],
                                n[4], n[5], style, thumb) != 0;
  if (!made) sprite_drop(&thumb);
  return c.result();
}

char* cmd_CreateSound(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "CreateSound");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* channel_name = c.plain();
  char* file = c.str(true);
  if (!c.whole()) return c.refused();
  // The channel name's prefix gives the kind; no channel, no object.
  SoundChannel* sound = sound_channel_create(channel_name, file);
  if (!sound) return c.result();
  char path[OBJ_NAME_BYTES];
  bool made = false;
  if (c.qualify(name, path))
    made = obj_create_sound(c.id(), path, c.name_space(), c.text(), sound) != 0;
  if (!made) sound_channel_destroy(&sound);
  return c.result();
}
