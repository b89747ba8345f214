// The Load commands: objects that hold a loaded, cut-out or colour image without drawing it,
// the preload cache's LoadFile and UnloadFile, and the font word tables.
#include "script/cmd_load.h"

#include <cstdio>
#include <cstring>

#include "core/file.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/set.h"
#include "script/cmd_create.h"
#include "script/mode.h"
#include "script/script.h"
#include "script/read_flags.h"
#include "script/var.h"
#include "platform/codepage.h"
#include "text/font.h"
#include "text/backlog.h"
#include "text/text.h"

// Each word maps to a weight. font_weight_of compares these words against the start of the
// upper-cased argument, in table order.
const FontWord FONT_WEIGHT_WORDS[FONT_WEIGHT_WORD_COUNT] = {
    {"DONTCARE", 0},   {"THIN", 100},     {"EXTRALIGHT", 200}, {"LIGHT", 300},
    {"NORMAL", 400},   {"MEDIUM", 500},   {"SEMIBOLD", 600},   {"BOLD", 700},
    {"EXTRABOLD", 800}, {"HEAVY", 900},
};

// These words must match the whole argument. Each combined word is the OR of its parts: LEFTDOWN
// 0x101 = LEFT 0x1 | DOWN 0x100, and AROUND sets all four.
const FontWord FONT_SHADOW_WORDS[FONT_SHADOW_WORD_COUNT] = {
    {"LEFT", 0x1},       {"RIGHT", 0x10},      {"DOWN", 0x100},
    {"UP", 0x1000},      {"LEFTDOWN", 0x101},  {"LEFTUP", 0x1001},
    {"RIGHTDOWN", 0x110}, {"RIGHTUP", 0x1010}, {"AROUND", 0x1111},
};

namespace {

// A text into a field, cut to the field and NUL-terminated.
void copy_cut(char* field, size_t size, const char* text) {
  // At most size - 1 bytes are copied, so the terminator always fits: "abcdef" into a 4-byte field
  // gives "abc".
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// An upper-cased copy of an argument (arguments are shorter than the command buffer).
void upper_copy(const char* text, char* out, size_t size) {
  // The text is cut the same way as in copy_cut, then str_upper_sjis upper-cases the copy in
  // place, so word lookups ignore letter case.
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  str_upper_sjis(out);
}

}  // namespace

// A missing argument gives 400. A text that begins with a table word takes that word's value
// ("bold2" gives 700). Otherwise an integer text is used as is ("550" gives 550), and anything
// else gives 400.
int font_weight_of(const char* text) {
  if (!text) return 400;
  char upper[COMMAND_ARGS_SIZE];
  upper_copy(text, upper, sizeof upper);
  for (const FontWord& w : FONT_WEIGHT_WORDS)
    if (std::strncmp(upper, w.word, std::strlen(w.word)) == 0) return w.value;
  return str_is_integer(upper) ? to_int(upper) : 400;
}

// Only an exact word counts after upper-casing: "around" gives 0x1111, while "around2" or a
// missing argument gives 0.
int font_shadow_of(const char* text) {
  if (!text) return 0;
  char upper[COMMAND_ARGS_SIZE];
  upper_copy(text, upper, sizeof upper);
  for (const FontWord& w : FONT_SHADOW_WORDS)
    if (std::strcmp(upper, w.word) == 0) return w.value;
  return 0;
}

namespace {

// Hands an image to a new loaded-image object; the image is released when no object takes it.
void create_loaded_object(const CmdCall& c, const char* name, Image* image) {
  char path[OBJ_NAME_BYTES];
  bool made = false;
  // On success the object holds the image. After a failed qualify or a failed create the image is
  // released here, and a null image makes no object.
  if (image && c.qualify(name, path))
    made = obj_create_loaded_image(c.id(), path, c.name_space(), c.text(), image) != 0;
  if (!made && image) image_release(&image);
}

}  // namespace

char* cmd_LoadImage(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadImage");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* file = c.str(true);
  // Refusal is checked before the file is read, so a refused statement loads nothing.
  if (!c.whole()) return c.refused();
  Image* image = image_load(file);
  // An unreadable file ends the statement with no object, but the cursor still moves past the
  // statement.
  if (!image) return c.result();
  // The gallery flag is set only for a file that loaded.
  gallery_flag_set(file);
  create_loaded_object(c, name, image);
  return c.result();
}

char* cmd_LoadClipImage(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadClipImage");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* texts[4];
  // The four plain arguments are left, top, width and height, in that order. Any one that is not
  // an integer ends the statement with no object.
  for (char*& t : texts) t = c.plain();
  char* file = c.str(true);
  if (!c.whole()) return c.refused();
  int r[4];
  for (int i = 0; i < 4; i++)
    if (!cmd_integer(texts[i], &r[i])) return c.result();
  Image* source = image_load(file);
  if (!source) return c.result();
  Image* clip = nullptr;
  // Example: an 800x600 source with 100, 50, 200, 100 gives a 200x100 image taken from columns
  // 100-299 of rows 50-149. A rectangle outside the source leaves clip null, so no object is made.
  if (cmd_rect_inside(source, r[0], r[1], r[2], r[3])) {
    clip = image_create(r[2], r[3], 0, 0);
    if (clip) {
      // A copy of a shared cache image is the new image's own.
      clip->format = source->format & ~IMAGE_NOT_OWNED;
      cmd_copy_rect(clip, source, r[0], r[1], r[2], r[3]);
    }
  }
  // The source is given back in every case; only the clip goes on to the object.
  image_release(&source);
  create_loaded_object(c, name, clip);
  return c.result();
}

char* cmd_LoadColor(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadColor");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* width = c.plain();
  char* height = c.plain();
  char* colour = c.plain(true);
  if (!c.whole()) return c.refused();
  int w = 0, h = 0;
  uint32_t rgb = 0, alpha = 0;
  // Width and height must be integer texts and the colour must parse into rgb and alpha. If any of
  // these fails, no object is made.
  if (!cmd_integer(width, &w) || !cmd_integer(height, &h) || !colour_parse(colour, &rgb, &alpha))
    return c.result();
  // A null image from image_create makes no object.
  create_loaded_object(c, name, image_create(w, h, rgb, alpha));
  return c.result();
}

char* cmd_LoadFile(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  // With no keyword, LoadFile composes no command text and never checks whole(), so it is never
  // refused.
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* file = c.str();
  char* texture = c.plain(true);
  // The texture preload is turned on only by TRUE. Any other text, or a missing argument, passes
  // 0.
  if (file) file_preload(file, cmd_true(texture) ? 1 : 0);
  return c.result();
}

char* cmd_UnloadFile(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  // No name (or an empty one) unloads every cached file.
  file_unload(c.str(true));
  return c.result();
}

char* cmd_LoadQVT(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadQVT");
  // The one argument is read only so the statement can be checked for wholeness; nothing else uses
  // it.
  if (c.ready()) {
    c.str(true);
    if (!c.whole()) return c.refused();
  }
  return c.result();
}

// ---- LoadText ----

namespace {

// A box or spacing argument: missing (or NULL in any letter case) takes the fallback.
int number_or(const char* text, int fallback, bool null_word) {
  // Only the first four letters are tested, so with null_word set both "NULL" and "Nullx" take the
  // fallback.
  if (!text) return fallback;
  if (null_word && (text[0] == 'N' || text[0] == 'n') && (text[1] == 'U' || text[1] == 'u') &&
      (text[2] == 'L' || text[2] == 'l') && (text[3] == 'L' || text[3] == 'l'))
    return fallback;
  return to_int(text);
}

ScriptBlock* block_in(ScriptContext* ctx, const char* name, bool only_running) {
  // The first block in the list wins if it is in use, has a kind and carries the name. With
  // only_running set, only states 1 and 2 count; otherwise state 0 counts as well.
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next) {
    if (!b->in_use || !b->kind || !str_equal(b->name, name)) continue;
    const int st = b->state.load();
    if (st == 1 || st == 2 || (!only_running && st == 0)) return b;
  }
  return nullptr;
}

// The block a LoadText names and the context that holds it.
ScriptBlock* find_text_block(ScriptContext* running, const char* name, ScriptContext** owner) {
  // The guard holds the context chain for the whole walk.
  ScriptChainGuard guard;
  // The running context is searched first for blocks in state 1 or 2, so in that context such a
  // block wins over a state-0 block of the same name.
  ScriptBlock* b = block_in(running, name, true);
  if (!b) b = block_in(running, name, false);
  if (b) {
    *owner = running;
    return b;
  }
  // Next, every in-use context from the root is searched, with state-0 blocks allowed. owner tells
  // the caller which context's files and id to use.
  for (ScriptContext* c = script_current_root(); c; c = c->next) {
    if (!c->in_use) continue;
    if ((b = block_in(c, name, false))) {
      *owner = c;
      return b;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// Removes the glyphs of a list that no object took, and frees it.
void drop_glyphs(int* ids) {
  // The list ends at the first 0 id. Each id before it is removed from the glyph cache.
  if (!ids) return;
  for (int* id = ids; *id; id++) glyph_cache_remove(*id);
  mem_free(ids);
}

}  // namespace

char* cmd_LoadText(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadText");
  if (!c.ready()) return c.result();
  char* block_name = c.str();
  char* pre_name = c.str();
  char* marker = c.str();
  // The box and spacing may be left out, also in the stored text a load runs again.
  char* box_w_text = c.optional();
  char* box_h_text = c.optional();
  char* spacing_text = c.optional();
  char* line_text = c.optional(true);
  if (!c.whole()) return c.refused();
  // The block name, the prefix name and the marker are required. If any is missing, the statement
  // ends without objects, after the whole check has passed.
  if (!block_name || !pre_name || !marker) return c.result();
  // The box defaults to 1024 by 576. Only spacing and line height also accept the word NULL, which
  // picks the text settings' margins.
  const int box_w = number_or(box_w_text, 1024, false);
  const int box_h = number_or(box_h_text, 576, false);
  const int spacing = number_or(spacing_text, g_text_settings.margin_column, true);
  const int line_height = number_or(line_text, g_text_settings.margin_row, true);
  ScriptContext* target = nullptr;
  ScriptBlock* source = find_text_block(ctx, block_name, &target);
  if (!source || !target) return c.result();
  // The script file is used only when the slot is valid for the owning context; otherwise the
  // message is built with a null file.
  ScriptFile* file = source->file_slot >= 0 && source->file_slot < SCRIPT_SLOT_COUNT
                         ? &target->files[source->file_slot]
                         : nullptr;
  // The marker pattern: without a leading '@', up to its first '*'.
  char pattern[PRE_NAME_SIZE];
  copy_cut(pattern, sizeof pattern, marker[0] == '@' ? marker + 1 : marker);
  // Example: "@scene*" gives "scene", which matches every line whose marker begins with "scene".
  // An empty pattern matches every line.
  if (char* star = std::strchr(pattern, '*')) *star = '\0';
  const size_t pattern_length = std::strlen(pattern);
  // While a saved state is loading, the block's own name space is kept. Only the line named
  // g_restoring_text_name is rebuilt, and only if its object does not exist yet.
  const bool restoring = g_state.load() == STATE_LOADING;
  // The name space of the line objects.
  char name_space[OBJ_NAME_BYTES] = {};
  copy_cut(name_space, sizeof name_space, c.name_space());
  if (!restoring) {
    // A prefix that starts with '@' replaces the name space. Otherwise the prefix is joined on
    // with one '/': "a" with "b" gives "a/b", "a/" with "b" gives "a/b", and an empty name space
    // gives "b".
    if (pre_name[0] == '@') {
      copy_cut(name_space, sizeof name_space, pre_name);
    } else {
      size_t n = std::strlen(name_space);
      if (n && name_space[n - 1] != '/' && n + 1 < sizeof name_space) name_space[n++] = '/';
      copy_cut(name_space + n, sizeof name_space - n, pre_name);
    }
  }
  const int id = target->unique_id;
  int x_offset = 0, y_offset = 0;
  // Each matching line becomes one text object. Any failure stops the loop, and the objects
  // already made stay.
  for (PreTextLine* line = source->lines; line; line = line->next) {
    if (!str_equal(line->pre_name, pre_name)) continue;
    if (std::strncmp(line->marker, pattern, pattern_length) != 0) continue;
    if (!line->text_start || !line->text_end) continue;
    if (restoring && (!str_equal(line->marker, g_restoring_text_name) ||
                      obj_exists(line->marker, name_space, id)))
      continue;
    // The line's text runs through its last byte, text_end.
    char* end = line->text_end + 1 > line->text_start ? line->text_end + 1 : line->text_start;
    int width = 0, height = 0;
    text_measure_message(line->text_start, end, &width, &height, spacing, line_height, box_w,
                         box_h);
    Sprite* sprite = sprite_from_new_image(width, height, 0, 0);
    if (!sprite) break;
    int out_x = 0, out_y = 0;
    TextObject* text = text_build_message(line->text_start, file, end, sprite, &out_x, &out_y,
                                          spacing, line_height, box_w, box_h);
    if (!text) {
      sprite_release(&sprite);
      break;
    }
    text->owner_context = id;
    char path[OBJ_NAME_BYTES];
    if (!object_path(line->marker, path, name_space) || !path[0]) {
      text_free(&text);
      sprite_release(&sprite);
      break;
    }
    char x_text[16], y_text[16];
    std::snprintf(x_text, sizeof x_text, "%d", x_offset);
    std::snprintf(y_text, sizeof y_text, "%d", y_offset);
    // On each failure path the text and the sprite are freed, because no object took them.
    if (!obj_create_text(id, path, name_space, c.text(), text, -1, x_text, y_text, sprite)) {
      text_free(&text);
      sprite_release(&sprite);
      break;
    }
    // The offsets add up the positions the build reports. With out_y of 30 each time, lines land
    // at y 0, 30 and 60. A zero out_x or out_y resets that offset to 0 for the next line.
    x_offset = out_x ? x_offset + out_x : 0;
    y_offset = out_y ? y_offset + out_y : 0;
    scene_set_alias(id, path, line->marker);
    // A restore rebuilds one line only.
    if (restoring) break;
  }
  return c.result();
}

// ---- The script's side of the text engine ----

namespace {

int text_value(const char* name, char* out, size_t size) {
  // The variable is created if it is missing. A number is written as a decimal integer through
  // to_int; any other type is copied as text. The result is 0 when the variable cannot be had or
  // read, or when size is 0.
  Variable* v = var_get_or_create(name);
  if (!v || !size) return 0;
  VarValue value;
  if (!var_read(v, &value)) return 0;
  if (value.type == VAR_NUMBER) {
    std::snprintf(out, size, "%d", to_int(value.number));
  } else {
    var_copy_text(v, out, size);
  }
  return 1;
}

void text_mark_read(void* script_file, const char* position) {
  ScriptFile* file = static_cast<ScriptFile*>(script_file);
  if (!file || !file->data || !position) return;
  const char* data = reinterpret_cast<const char*>(file->data);
  // Positions outside the file's data are ignored. For a position inside, its byte offset from the
  // start of the data is marked as read.
  if (position < data || position >= data + file->size) return;
  read_flags_mark(file, uint32_t(position - data));
}

// The inline code block starting at position, searched from the deepest callee of the
// text's context back up its callers; started on a process thread.
int text_start_inline(TextObject* text, const char* position) {
  ScriptContext* ctx = script_context_active_by_id(text->owner_context);
  if (!ctx) return 0;
  ScriptChainGuard guard;
  // The walk goes down at most 100000 callees, then searches at most 100000 callers. The first
  // in-use anonymous block that starts at position is used.
  for (int n = 0; ctx->callee && n < 100000; n++) ctx = ctx->callee;
  for (int n = 0; ctx && n < 100000; ctx = ctx->caller, n++) {
    for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next) {
      if (!b->in_use || b->kind != BLOCK_ANONYMOUS || b->start != position) continue;
      // The block takes the name space of the context's current block, or an empty one if there is
      // none.
      const char* space = ctx->current ? ctx->current->name_space : "";
      std::memset(b->name_space, 0, sizeof b->name_space);
      copy_cut(b->name_space, sizeof b->name_space, space);
      // Depths, links and cursors are reset so the block runs from its start.
      b->while_depth = 0;
      b->select_depth = 0;
      b->next = nullptr;
      b->return_to = nullptr;
      b->cursor = b->statement_start = b->start;
      b->mode = b->kind == BLOCK_ANONYMOUS ? BLOCK_MODE_MAIN : BLOCK_MODE_PROCESS;
      // The block is published and marked as starting while the guard is still held. The thread is
      // created only after the chain is unlocked.
      script_block_publish(b);
      b->state.store(BLOCK_PROCESS_STARTING);
      guard.unlock();
      const Handle thread = script_thread_create(1, script_process_thread_proc, b);
      if (thread == HANDLE_NONE) return 0;
      // The text keeps the thread and the block so that inline_alive and inline_forget can follow
      // them.
      text->inline_thread = thread;
      text->inline_block = b;
      return 1;
    }
  }
  return 0;
}

int text_inline_alive(Handle thread) {
  return thread_is_alive(thread, nullptr);
}

void text_inline_forget(Handle thread) { thread_forget(thread); }

}  // namespace

void script_text_install() {
  // Each hook points the text engine at a script or mode function.
  g_text_hooks.value_text = text_value;
  g_text_hooks.last_text_append = last_text_append;
  g_text_hooks.mark_read = text_mark_read;
  g_text_hooks.skip_block = script_skip_block;
  g_text_hooks.skip_comment = script_skip_comment;
  g_text_hooks.start_inline = text_start_inline;
  g_text_hooks.inline_alive = text_inline_alive;
  g_text_hooks.inline_forget = text_inline_forget;
  g_text_hooks.speed_factor = mode_speed_factor;
  g_text_hooks.set_text_erase = [](int on) { mode_set_text_erase(on); };
  // The backlog wraps its rows by the text settings' forbidden characters.
  g_backlog_hooks.is_bad_start = [](uint32_t code) { return text_is_bad_start(int(code)); };
  g_backlog_hooks.is_bad_end = [](uint32_t code) { return text_is_bad_end(int(code)); };
}

namespace {
// The text engine can reach the script's variables and blocks from the start of the process.
[[maybe_unused]] const bool g_script_text_installed = (script_text_install(), true);
}  // namespace

char* cmd_LoadFont(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadFont");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* face = c.str();
  char* size = c.plain();
  char* inline_text = c.plain();
  char* outline_text = c.plain();
  char* weight = c.plain();
  char* style = c.plain();
  char* characters = c.str(true);
  if (!c.whole()) return c.refused();
  // No characters: nothing to keep, no object.
  if (!characters || !*characters) return c.result();
  size_t count = 0;
  // Characters are counted with cp_char_len, so a two-byte character counts once.
  for (const char* p = characters; *p; p += cp_char_len(p)) count++;
  // One id per character and the 0 that ends the list.
  auto* ids = static_cast<int*>(mem_alloc((count + 1) * sizeof(int)));
  if (!ids) return c.result();
  // The two colours parse into separate rgb values but share one alpha, which is not used
  // afterwards.
  uint32_t inline_colour = 0, outline_colour = 0, alpha = 0;
  int height = 0;
  if (!colour_parse(inline_text, &inline_colour, &alpha) ||
      !colour_parse(outline_text, &outline_colour, &alpha) || !cmd_integer(size, &height)) {
    mem_free(ids);
    return c.result();
  }
  {
    // The text lock is held for as long as the font exists and glyphs are being added to the
    // cache.
    LockGuard text_lock(LOCK_TEXT);
    Font font;
    if (!font_create_default(&font)) {
      mem_free(ids);
      return c.result();
    }
    // Only the low 24 bits of each colour are kept.
    font.inline_colour = int(inline_colour & 0xFFFFFF);
    font.outline_colour = int(outline_colour & 0xFFFFFF);
    font.style = font_shadow_of(style);
    if (!font_create(&font, face, height, font_weight_of(weight), 0, 0, 0)) {
      font_destroy(&font);
      mem_free(ids);
      return c.result();
    }
    size_t n = 0;
    // A quit request stops adding glyphs early.
    for (const char* p = characters; *p && !g_quit.load(); n++) {
      size_t len = cp_char_len(p);
      // For a two-byte character the first byte is the high byte: bytes 0x82 0xA0 give 0x82A0. A
      // one-byte character uses its byte value.
      int code = len == 2 ? (uint8_t(p[0]) << 8 | uint8_t(p[1])) : uint8_t(p[0]);
      p += len;
      int id = glyph_cache_add(&font, code);
      if (id == -1) {
        // The glyphs made so far go with the list: nothing else would ever remove them.
        font_destroy(&font);
        drop_glyphs(ids);
        return c.result();
      }
      ids[n] = id;
    }
    font_destroy(&font);
  }
  char path[OBJ_NAME_BYTES];
  // On success the font object holds the id list. Otherwise the glyphs and the list are dropped
  // here.
  if (!c.qualify(name, path) || !obj_create_font(c.id(), path, c.name_space(), c.text(), ids))
    drop_glyphs(ids);
  return c.result();
}
