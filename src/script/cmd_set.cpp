// The commands that change objects already on screen: Request and Delete, DrawEffect and
// the Set commands. The handlers parse and qualify; the scene's executors apply the change
// to every object the pattern names in the running context's tree.
#include <cstring>

#include "core/text.h"
#include "graphics/image.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/set.h"
#include "script/cmd_create.h"
#include "script/command.h"
#include "script/script.h"

namespace {

// Where the block stands in its text, in bytes from its start; 0 without a block.
int block_position(const ScriptBlock* block) {
  // The offset of the block's cursor from its start, in bytes; 0 when the block, its cursor or its
  // start is null. A cursor 12 bytes past the start gives 12.
  return block && block->cursor && block->start ? int(block->cursor - block->start) : 0;
}

// The arguments of a handler that does not take the command lock (Request, Delete).
class Args {
 public:
  // command_args_begin moves after_ and fills args_; when it fails, ok_ stays false and every
  // str() call returns null.
  Args(ScriptBlock* block, char* cursor) : block_(block), after_(cursor) {
    ok_ = command_args_begin(&after_, &args_) != 0;
  }
  // Copies are refused, so two readers cannot take arguments from one parse state.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Each call takes the next argument, in order, as a string.
  char* str() { return ok_ ? command_arg_next(&args_, block_, nullptr, 0, ARG_STRING) : nullptr; }
  // The handler returns the byte after the position that command_args_begin left in after_,
  // whether or not parsing succeeded.
  char* result() const { return after_ + 1; }

 private:
  ScriptBlock* block_;
  char* after_;
  bool ok_ = false;
  CommandArgs args_;
};

// Joins the name with the block's name space through object_path. out is emptied first, so every
// refusal leaves an empty path: a null or empty name, a null block, a failed join, or a join that
// yields nothing.
bool qualify(const char* name, const ScriptBlock* block, char* out) {
  out[0] = '\0';
  if (!name || !*name || !block) return false;
  return object_path(name, out, block->name_space) && out[0];
}

// The image argument of SetImage and SetComposite: an image file first, else the image of an
// existing object (borrowed: the caller holds the scene lock). `loaded` tells which.
Image* image_argument(const CmdCall& call, const char* name, bool* loaded) {
  *loaded = false;
  // An empty name loads nothing, and loaded stays false.
  if (!name || !*name) return nullptr;
  // A file wins: a name that is both a loadable file and an object gives the loaded image.
  if (Image* image = image_load(name)) {
    *loaded = true;
    return image;
  }
  // The object's surface is borrowed, and loaded is false, so the caller must not free it.
  return obj_find_surface(name, call.name_space(), call.id());
}

// The body of the Set commands whose arguments after the pattern are handed on as they are.
template <typename F>
char* set_command(ScriptContext* ctx, ScriptBlock* block, char* cursor, int extra, F run) {
  // A busy call returns at once, before the ready check and before any argument is read.
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy()) return call.result();
  if (!call.ready()) return call.result();
  char* pattern = call.str();
  char* args[6] = {};
  // At most six arguments after the pattern are read; the rest stay null. For SetBlur (extra 5),
  // a[0] to a[4] are filled and a[5] is null.
  for (int i = 0; i < extra && i < 6; i++) args[i] = call.plain();
  char path[SCRIPT_NAME_SPACE_SIZE];
  // The change runs only when the pattern qualifies; otherwise the arguments are read and dropped.
  if (call.qualify(pattern, path)) run(call, path, args);
  return call.result();
}

}  // namespace

char* cmd_Request(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  Args a(block, cursor);
  char* pattern = a.str();
  char* keyword = a.str();
  char path[SCRIPT_NAME_SPACE_SIZE];
  // Needs a context, whose unique_id tells the scene which tree to search, a keyword, and a
  // pattern that qualifies; otherwise nothing is requested.
  if (ctx && keyword && qualify(pattern, block, path)) scene_request(ctx->unique_id, path, keyword);
  return a.result();
}

char* cmd_Delete(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  Args a(block, cursor);
  char* pattern = a.str();
  char path[SCRIPT_NAME_SPACE_SIZE];
  // As with Request, a null context or a pattern that does not qualify deletes nothing.
  if (ctx && qualify(pattern, block, path)) scene_delete(ctx->unique_id, path);
  return a.result();
}

char* cmd_DrawEffect(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* time = call.plain();
  char* effect = call.str();
  char* value1 = call.plain();
  char* value2 = call.plain();
  char* easing = call.plain();
  char path[SCRIPT_NAME_SPACE_SIZE];
  // The effect name is required. Time and the two values go through cmd_number, and easing is
  // handed on as read, null included. The block position tells the scene where in the script the
  // effect began.
  if (effect && call.qualify(pattern, path))
    scene_draw_effect(call.id(), path, block_position(block), cmd_number(time), effect,
                      cmd_number(value1), cmd_number(value2), easing);
  return call.result();
}

char* cmd_SetChip(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 4, [](CmdCall&, const char*, char**) {});
}

char* cmd_Disable(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 0, [](CmdCall&, const char*, char**) {});
}

char* cmd_SetAlias(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* alias = call.str();
  char path[SCRIPT_NAME_SPACE_SIZE];
  // A missing alias is passed as empty text, not null.
  if (call.qualify(pattern, path)) scene_set_alias(call.id(), path, alias ? alias : "");
  return call.result();
}

char* cmd_SetVertex(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 2, [](CmdCall& c, const char* path, char** a) {
    scene_set_vertex(c.id(), path, a[0], a[1]);
  });
}

char* cmd_SetShade(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 1, [](CmdCall& c, const char* path, char** a) {
    scene_set_shade(c.id(), path, a[0]);
  });
}

char* cmd_SetTone(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 1, [](CmdCall& c, const char* path, char** a) {
    scene_set_tone(c.id(), path, a[0]);
  });
}

char* cmd_SetImage(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* name = call.str();
  char path[SCRIPT_NAME_SPACE_SIZE];
  if (!call.qualify(pattern, path)) return call.result();
  // The scene lock spans the load, the lookup and the set, because a surface found on an object is
  // only borrowed while the lock is held.
  scene_lock();
  bool loaded = false;
  if (Image* image = image_argument(call, name, &loaded)) {
    scene_set_image(call.id(), path, image);
    // A loaded image that no object took is the handler's to free (the preload cache
    // keeps its own).
    if (loaded && !image->owner) image_release(&image);
  }
  scene_unlock();
  return call.result();
}

char* cmd_SetSurface(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* target = call.str();
  char path[SCRIPT_NAME_SPACE_SIZE];
  if (!target || !*target || !call.qualify(pattern, path)) return call.result();
  // A target that begins with '@' is passed as written; any other is qualified like the pattern,
  // and if it fails to qualify nothing is set.
  if (target[0] == '@') {
    scene_set_surface(call.id(), path, target);
  } else {
    char target_path[SCRIPT_NAME_SPACE_SIZE];
    if (call.qualify(target, target_path)) scene_set_surface(call.id(), path, target_path);
  }
  return call.result();
}

char* cmd_SetComposite(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* x_text = call.plain();
  char* y_text = call.plain();
  char* name = call.str();
  int x = 0, y = 0;
  char path[SCRIPT_NAME_SPACE_SIZE];
  if (!cmd_integer(x_text, &x) || !cmd_integer(y_text, &y) || !call.qualify(pattern, path))
    return call.result();
  scene_lock();
  bool loaded = false;
  if (Image* image = image_argument(call, name, &loaded)) {
    scene_set_composite(call.id(), path, x, y, image);
    // Unlike SetImage, a loaded image is released after every composite, whether or not an object
    // took it.
    if (loaded) image_release(&image);
  }
  scene_unlock();
  return call.result();
}

char* cmd_SetBlur(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 5, [](CmdCall& c, const char* path, char** a) {
    // The two flags become 0 or 1 through cmd_true, and the three middle values go through
    // cmd_number.
    scene_set_blur(c.id(), path, cmd_true(a[0]) ? 1 : 0, cmd_number(a[1]), cmd_number(a[2]),
                   cmd_number(a[3]), cmd_true(a[4]) ? 1 : 0);
  });
}

char* cmd_SetFov(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 1, [](CmdCall& c, const char* path, char** a) {
    const int fov = cmd_number(a[0]);
    // A negative field of view is ignored; 0 is applied.
    if (fov >= 0) scene_set_fov(c.id(), path, fov);
  });
}

char* cmd_SetScrollbar(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* pattern = call.str();
  char* target = call.str();
  char path[SCRIPT_NAME_SPACE_SIZE], target_path[SCRIPT_NAME_SPACE_SIZE];
  // Both the pattern and the target must qualify; a failure of either sets no scrollbar.
  if (call.qualify(pattern, path) && call.qualify(target, target_path))
    scene_set_scrollbar(call.id(), path, target_path);
  return call.result();
}

char* cmd_SetScrollSpeed(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return set_command(ctx, block, cursor, 1, [](CmdCall& c, const char* path, char** a) {
    int step = 0;
    // The step must read as an integer and be 0 or more; anything else leaves the speed unchanged.
    if (cmd_integer(a[0], &step) && step >= 0) scene_set_scroll_speed(c.id(), path, step);
  });
}

char* cmd_SetNextFocus(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall call(ctx, block, cursor, nullptr);
  if (call.busy() || !call.ready()) return call.result();
  char* a = call.str();
  char* b = call.str();
  char* direction = call.plain();
  char path_a[SCRIPT_NAME_SPACE_SIZE], path_b[SCRIPT_NAME_SPACE_SIZE];
  // Both objects must qualify. The direction is handed on unparsed and may be null.
  if (call.qualify(a, path_a) && call.qualify(b, path_b))
    scene_set_next_focus(direction, call.id(), path_a, path_b);
  return call.result();
}
