// The Load commands: objects that hold a loaded, cut-out or colour image without drawing it,
// the preload cache's LoadFile and UnloadFile, and the font word tables.
#include "script/cmd_load.h"

#include <cstring>

#include "core/file.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/text.h"
#include "graphics/image.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/cmd_create.h"
#include "script/var.h"
#include "platform/codepage.h"
#include "text/font.h"

const FontWord FONT_WEIGHT_WORDS[FONT_WEIGHT_WORD_COUNT] = {
    {"DONTCARE", 0},   {"THIN", 100},     {"EXTRALIGHT", 200}, {"LIGHT", 300},
    {"NORMAL", 400},   {"MEDIUM", 500},   {"SEMIBOLD", 600},   {"BOLD", 700},
    {"EXTRABOLD", 800}, {"HEAVY", 900},
};

const FontWord FONT_SHADOW_WORDS[FONT_SHADOW_WORD_COUNT] = {
    {"LEFT", 0x1},       {"RIGHT", 0x10},      {"DOWN", 0x100},
    {"UP", 0x1000},      {"LEFTDOWN", 0x101},  {"LEFTUP", 0x1001},
    {"RIGHTDOWN", 0x110}, {"RIGHTUP", 0x1010}, {"AROUND", 0x1111},
};

namespace {

// An upper-cased copy of an argument (arguments are shorter than the command buffer).
void upper_copy(const char* text, char* out, size_t size) {
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  str_upper_sjis(out);
}

}  // namespace

int font_weight_of(const char* text) {
  if (!text) return 400;
  char upper[COMMAND_ARGS_SIZE];
  upper_copy(text, upper, sizeof upper);
  for (const FontWord& w : FONT_WEIGHT_WORDS)
    if (std::strncmp(upper, w.word, std::strlen(w.word)) == 0) return w.value;
  return str_is_integer(upper) ? to_int(upper) : 400;
}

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
  Image* image = image_load(file);
  if (!image) return c.result();
  gallery_flag_set(file);
  create_loaded_object(c, name, image);
  return c.result();
}

char* cmd_LoadClipImage(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, "LoadClipImage");
  if (!c.ready()) return c.result();
  char* name = c.str();
  char* texts[4];
  for (char*& t : texts) t = c.plain();
  char* file = c.str(true);
  int r[4];
  for (int i = 0; i < 4; i++)
    if (!cmd_integer(texts[i], &r[i])) return c.result();
  Image* source = image_load(file);
  if (!source) return c.result();
  Image* clip = nullptr;
  if (cmd_rect_inside(source, r[0], r[1], r[2], r[3])) {
    clip = image_create(r[2], r[3], 0, 0);
    if (clip) {
      // A copy of a shared cache image is the new image's own.
      clip->format = source->format & ~IMAGE_NOT_OWNED;
      cmd_copy_rect(clip, source, r[0], r[1], r[2], r[3]);
    }
  }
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
  int w = 0, h = 0;
  uint32_t rgb = 0, alpha = 0;
  if (!cmd_integer(width, &w) || !cmd_integer(height, &h) || !colour_parse(colour, &rgb, &alpha))
    return c.result();
  create_loaded_object(c, name, image_create(w, h, rgb, alpha));
  return c.result();
}

char* cmd_LoadFile(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdCall c(ctx, block, cursor, nullptr);
  if (!c.ready()) return c.result();
  char* file = c.str();
  char* texture = c.plain(true);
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
  if (c.ready()) c.str(true);
  return c.result();
}

namespace {

// Removes the glyphs of a list that no object took, and frees it.
void drop_glyphs(int* ids) {
  if (!ids) return;
  for (int* id = ids; *id; id++) glyph_cache_remove(*id);
  mem_free(ids);
}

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
  // No characters: nothing to keep, no object.
  if (!characters || !*characters) return c.result();
  size_t count = 0;
  for (const char* p = characters; *p; p += cp_char_len(p)) count++;
  // One id per character and the 0 that ends the list.
  auto* ids = static_cast<int*>(mem_alloc((count + 1) * sizeof(int)));
  if (!ids) return c.result();
  uint32_t inline_colour = 0, outline_colour = 0, alpha = 0;
  int height = 0;
  if (!colour_parse(inline_text, &inline_colour, &alpha) ||
      !colour_parse(outline_text, &outline_colour, &alpha) || !cmd_integer(size, &height)) {
    mem_free(ids);
    return c.result();
  }
  {
    LockGuard text_lock(LOCK_TEXT);
    Font font;
    if (!font_create_default(&font)) {
      mem_free(ids);
      return c.result();
    }
    font.inline_colour = int(inline_colour & 0xFFFFFF);
    font.outline_colour = int(outline_colour & 0xFFFFFF);
    font.style = font_shadow_of(style);
    if (!font_create(&font, face, height, font_weight_of(weight), 0, 0, 0)) {
      font_destroy(&font);
      mem_free(ids);
      return c.result();
    }
    size_t n = 0;
    for (const char* p = characters; *p && !g_quit.load(); n++) {
      size_t len = cp_char_len(p);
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
  if (!c.qualify(name, path) || !obj_create_font(c.id(), path, c.name_space(), c.text(), ids))
    drop_glyphs(ids);
  return c.result();
}
