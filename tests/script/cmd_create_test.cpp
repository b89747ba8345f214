// Create and Load commands through the run loop: the pixels they make on a 4x2 picture with
// alphas 00, 40, 80 and FF, the object and the stored command text of every command (and
// the same object again when that text is run), and process objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/mem.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "image_writer.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "script/cmd_load.h"
#include "script/var.h"
#include "script_fixture.h"
#include "fake_font.h"
#include "text/font.h"
#include "text/text.h"

namespace {

using Pixels = std::vector<uint32_t>;

// BGRA words of the 4x2 fixture: row 0 with alphas 00, 40, 80, FF, row 1 the other way.
const Pixels kPicture = {0x00302010, 0x40312111, 0x80322212, 0xFF332313,
                         0xFF605040, 0x80615141, 0x40625242, 0x00635343};

Bytes square_png(int side, uint32_t colour) {
  return png_write_words(side, side, Pixels(size_t(side) * side, colour));
}

// The first w x h pixels of an image, row by row.
Pixels pixels_of(const Image* image, int w = -1, int h = -1) {
  Pixels out;
  if (!image) return out;
  if (w < 0) w = image->width;
  if (h < 0) h = image->height;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) out.push_back(image_row(image, y)[x]);
  return out;
}

class CommandTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    vars_install();
    vars_clear_scene();
    saved_device_ = g_d3d_device;
    g_d3d_device = &device_;
    folder_.write("a.png", png_write_words(4, 2, kPicture));
    folder_.write("sq.png", square_png(2, 0xFF0000FF));
    folder_.write("sq4.png", square_png(4, 0xFF00FF00));
    folder_.write("rect.png", png_write_words(2, 3, Pixels(6, 0xFFFF0000)));
  }
  void TearDown() override {
    if (ctx_) scene_root_remove(ctx_->unique_id);
    process_join_pending();
    file_unload(nullptr);
    g_d3d_device = saved_device_;
    vars_clear_scene();
    ScriptTest::TearDown();
  }

  // Runs the lines as the body of the start chapter, on this thread, to the end.
  void run(const std::string& body, const std::string& more = "") {
    if (ctx_) {
      scene_root_remove(ctx_->unique_id);
      process_join_pending();
      free_all();
    }
    write("start.txt", "\nchapter main\n{\n" + body + "\n}\n" + more);
    ctx_ = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx_, nullptr);
    // The objects outlive the chapter, so the test can look at them.
    for (ScriptBlock* b = &ctx_->first_block; b && b->in_use; b = b->list_next)
      b->delete_objects = 0;
    run_to_end(ctx_);
  }
  // Runs one stored command text as a loaded game does.
  int exec(const std::string& text) {
    std::string copy = text;
    return script_exec_text("", ctx_, copy.data());
  }
  SceneObject* find(const char* path) {
    return ctx_ ? obj_find_path(root_first_object(ctx_->unique_id), path) : nullptr;
  }
  void remove(const char* path) {
    scene_lock();
    if (SceneObject* o = find(path)) obj_delete(o, ctx_->unique_id);
    scene_unlock();
  }
  Image* sprite_image(const char* path) {
    SceneObject* o = find(path);
    return o && o->sprite ? o->sprite->image : nullptr;
  }

  ScriptContext* ctx_ = nullptr;
  D3dDevice device_{320, 200, nullptr, nullptr};
  D3dDevice* saved_device_ = nullptr;
};

// ---- Pixels ----

TEST_F(CommandTest, StencilsRewriteByLevelAndNeverTheCachedTexture) {
  const uint32_t F = 0xFFFFFFFFu;
  struct Case {
    int level;
    Pixels expected;
  } cases[] = {
      {255, {0, 0, 0, F, F, 0, 0, 0}},
      {0, {F, 0, 0, 0, 0, 0, 0, F}},
      {128, {0, 0x40404040, 0x80808080, F, F, 0x80808080, 0x40404040, 0}},
      {7, {0, F, F, 0, 0, F, F, 0}},
  };
  for (const Case& c : cases) {
    run("CreateStencil(\"s\", 0, 10, 20, " + std::to_string(c.level) + ", \"a.png\", FALSE);");
    SceneObject* o = find("s");
    ASSERT_NE(o, nullptr) << c.level;
    EXPECT_EQ(pixels_of(o->sprite->image), c.expected) << c.level;
    ASSERT_NE(o->proxy, nullptr);
    EXPECT_EQ(o->proxy->mode, 1);
    EXPECT_EQ(o->on_draw, obj_draw_proxy);
    EXPECT_EQ(o->x, 10);
    EXPECT_EQ(o->relative, 0);
  }

  // A preloaded texture stays as it was; the stencil rewrites its own copy.
  ASSERT_EQ(file_preload("a.png", 1), 1);
  Image* cached = image_load("a.png");
  ASSERT_NE(cached, nullptr);
  ASSERT_TRUE(cached->format & IMAGE_NOT_OWNED);
  run("CreateStencil(\"s\", 0, 0, 0, 255, \"a.png\", FALSE);");
  EXPECT_EQ(pixels_of(cached), kPicture);
  ASSERT_NE(sprite_image("s"), nullptr);
  EXPECT_NE(sprite_image("s"), cached);
  EXPECT_EQ(pixels_of(sprite_image("s")), cases[0].expected);
  image_release(&cached);
  file_unload(nullptr);

  // An image shared from another object changes for that object too.
  run("LoadImage(\"src\", \"a.png\");\nCreateStencil(\"s\", 0, 0, 0, 0, \"src\", FALSE);");
  ASSERT_NE(find("src"), nullptr);
  EXPECT_EQ(find("s")->sprite->image, find("src")->image);
  EXPECT_EQ(pixels_of(find("src")->image), cases[1].expected);
}

TEST_F(CommandTest, DifferenceKeepsOnlyVisiblePixelsWhoseColourChanged) {
  Pixels b = kPicture;
  b[0] ^= 0x000001;      // colour under alpha 0: not taken
  b[3] ^= 0x010000;      // colour under alpha FF: taken
  b[5] ^= 0x7F000000;    // only B's alpha: not compared
  folder_.write("b.png", png_write_words(4, 2, b));
  folder_.write("small.png", png_write_words(2, 2, Pixels(4, 0xFF000000)));
  run("CreateDifferenceTexture(\"same\", 0, 0, 0, \"a.png\", \"a.png\");\n"
      "CreateDifferenceTexture(\"diff\", 0, 0, 0, \"a.png\", \"b.png\");\n"
      "CreateDifferenceTexture(\"size\", 0, 0, 0, \"a.png\", \"small.png\");");
  EXPECT_EQ(pixels_of(sprite_image("same")), Pixels(8, 0));
  EXPECT_EQ(pixels_of(sprite_image("diff")), (Pixels{0, 0, 0, kPicture[3], 0, 0, 0, 0}));
  EXPECT_EQ(find("size"), nullptr);
}

TEST_F(CommandTest, ClipRectanglesStayInsideTheImage) {
  struct Case {
    std::string rect;  // left, top, width, height
    bool made;
  } cases[] = {
      {"0, 0, 4, 2", true},
      {"1, 1, 3, 1", true},             // ends at the right and bottom edges
      {"1, 0, 4, 2", false},            // one pixel past the right edge
      {"0, 1, 4, 2", false},            // one row past the bottom
      {"-1, 0, 2, 2", false},           // negative left
      {"0, -1, 2, 2", false},           // negative top
      {"1, 0, 2147483647, 1", false},   // left + width past INT_MAX
      {"0, 0, 0, 1", false},
      {"0, 0, 1.5, 1", false},
  };
  for (const Case& c : cases) {
    run("LoadImage(\"src\", \"a.png\");\n"
        "CreateClipTexture(\"ct\", 0, 0, 0, " + c.rect + ", \"a.png\");\n"
        "CreateClipTexture(\"co\", 0, 0, 0, " + c.rect + ", \"src\");\n"
        "LoadClipImage(\"lc\", " + c.rect + ", \"a.png\");");
    for (const char* name : {"ct", "co", "lc"}) {
      SceneObject* o = find(name);
      EXPECT_EQ(o != nullptr, c.made) << name << " " << c.rect;
      if (!o || !c.made) continue;
      int r[4];
      std::sscanf(c.rect.c_str(), "%d, %d, %d, %d", &r[0], &r[1], &r[2], &r[3]);
      Image* image = o->sprite ? o->sprite->image : o->image;
      Pixels expected;
      for (int y = 0; y < r[3]; y++)
        for (int x = 0; x < r[2]; x++) expected.push_back(kPicture[size_t((r[1] + y) * 4 + r[0] + x)]);
      EXPECT_EQ(pixels_of(image, r[2], r[3]), expected) << name << " " << c.rect;
      EXPECT_EQ(image->format, 0x101u) << name;  // the source's format word
    }
  }
}

uint32_t fnv1a(const Pixels& pixels) {
  uint32_t h = 2166136261u;
  for (uint32_t p : pixels)
    for (int i = 0; i < 4; i++) h = (h ^ ((p >> (8 * i)) & 0xFF)) * 16777619u;
  return h;
}

TEST_F(CommandTest, FramesPutTheImageOnABlurredShadow) {
  run("CreateFrame(\"f\", 0, 100, 50, \"#102030\", \"a.png\");");
  SceneObject* o = find("f");
  ASSERT_NE(o, nullptr);
  Image* canvas = o->sprite->image;
  EXPECT_EQ(canvas->width, 20);
  EXPECT_EQ(canvas->height, 18);
  EXPECT_EQ(canvas->format, 258u);
  EXPECT_EQ(o->x, 92);
  EXPECT_EQ(o->y, 42);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(image_row(canvas, 8 + y)[8 + x], kPicture[size_t(y * 4 + x)]);
  // The blurred shadow: colour 102030 everywhere outside the image.
  EXPECT_EQ(image_row(canvas, 6)[6] & 0xFFFFFF, 0x102030u);
  EXPECT_EQ(fnv1a(pixels_of(canvas)), 997294058u);
}

// ---- Arguments, objects and stored texts ----

// What a command made: kind, size, position, z, format word, flags, choice numbers and parts.
std::string describe(const SceneObject* o) {
  if (!o) return "none";
  std::string kind = o->process     ? "process"
                     : o->cube      ? "cube"
                     : o->scrollbar ? "scroll"
                     : o->proxy     ? "proxy" + std::to_string(o->proxy->mode)
                     : o->window && o->window->owner == o ? "window"
                     : o->camera    ? "camera"
                     : o->is_choice ? "choice"
                     : o->image     ? "loaded"
                     : o->sprite    ? "sprite"
                                    : "name";
  const Image* image = o->sprite ? o->sprite->image : o->image;
  std::string s = kind;
  if (image) s += " " + std::to_string(image->width) + "x" + std::to_string(image->height);
  if (o->window && o->window->owner == o) s += " " + std::to_string(o->window->width) + "x" + std::to_string(o->window->height);
  s += " @" + std::to_string(o->x) + "," + std::to_string(o->y) + " z" + std::to_string(o->z_order);
  if (image) s += " f" + std::to_string(image->format);
  s += " r" + std::to_string(o->relative);
  if (o->camera) s += " cz" + std::to_string(o->camera->z);
  if (o->is_choice) {
    for (int p : o->choice_params) s += " " + std::to_string(p);
    for (const SceneObject* c = o->first_child; c; c = c->next) s += std::string(" ") + c->name;
  }
  return s;
}

TEST_F(CommandTest, EachCommandMakesItsObjectAndStoresATextThatMakesItAgain) {
  const std::string long_name(120, 'q');
  struct Row {
    std::string line;
    const char* name;
    std::string object;  // describe() of the object, or "none"
    std::string text;    // the stored command text
  } rows[] = {
      {"CreateName(\"n\");", "n", "name @0,0 z0 r0", "CreateName(\"n\");"},
      {"CreateAnimation(\"an\", 1, 2, 3, \"a.png\");", "an", "none", ""},
      {"CreateColor(\"c\", 3, 10, 20, 8, 4, #FF000080);", "c", "sprite 8x4 @10,20 z3 f5 r1",
       "CreateColor(\"c\",3,10,20,8,4,#FF000080);"},
      {"CreateColor(\"c\", 3, 10, 20, 100, AUTO, #FF0000);", "c", "none", ""},
      {"CreateColor(\"c\", 3, 10, 20, 8, 4, );", "c", "none", ""},
      {"CreateFrame(\"f\", 2, 100, 50, \"#102030\", \"a.png\");", "f",
       "sprite 20x18 @92,42 z2 f258 r1", "CreateFrame(\"f\",2,100,50,\"#102030\",\"a.png\");"},
      {"CreateFrame(\"f\", 2, 100, 50, \"#102030\", \"none.png\");", "f", "none", ""},
      {"$x = 5;\nCreateTexture(\"bg\", 10, $x, 0, \"a.png\");", "bg", "sprite 4x2 @5,0 z10 f257 r1",
       "CreateTexture(\"bg\",10,5,0,\"a.png\");"},
      {"CreateTexture(\"t\", 0, 0, 0, \"none.png\");", "t", "none", ""},
      {"CreateClipTexture(\"k\", 0, 1, 2, 1, 0, 2, 2, \"a.png\");", "k",
       "sprite 4x2 @1,2 z0 f257 r1", "CreateClipTexture(\"k\",0,1,2,1,0,2,2,\"a.png\");"},
      {"CreateDifferenceTexture(\"d\", 0, 0, 0, \"a.png\", \"sq.png\");", "d", "none", ""},
      {"CreateDifferenceTexture(\"d\", 4, 0, 0, \"a.png\", \"a.png\");", "d",
       "sprite 4x2 @0,0 z4 f259 r1", "CreateDifferenceTexture(\"d\",4,0,0,\"a.png\",\"a.png\");"},
      {"CreateMask(\"m\", 0, 5, 6, \"a.png\", TRUE);", "m", "proxy0 4x2 @5,6 z0 f257 r1",
       "CreateMask(\"m\",0,5,6,\"a.png\",TRUE);"},
      {"CreateMask(\"m\", 0, 5, 6, \"none.png\", TRUE);", "m", "none", ""},
      {"CreateStencil(\"st\", 1, 5, 6, 128, \"a.png\", FALSE);", "st",
       "proxy1 4x2 @5,6 z1 f257 r0", "CreateStencil(\"st\",1,5,6,128,\"a.png\",FALSE);"},
      {"CreateSurface(\"sa\", 0, 0, 0, true);", "sa", "sprite 1024x576 @0,0 z0 f277 r1",
       "CreateSurface(\"sa\",0,0,0,true);"},
      {"CreateSurface(\"sb\", 0, 0, 0, yes);", "sb", "sprite 1024x576 @0,0 z0 f8 r1",
       "CreateSurface(\"sb\",0,0,0,yes);"},
      {"CreateCube(\"cube\", 5, \"sq.png\", \"sq.png\", \"sq.png\", \"sq.png\", \"sq.png\", "
       "\"sq.png\");",
       "cube", "cube 1024x576 @0,0 z5 f4 r1",
       "CreateCube(\"cube\",5,\"sq.png\",\"sq.png\",\"sq.png\",\"sq.png\",\"sq.png\",\"sq.png\");"},
      {"CreateCube(\"cube\", 5, \"sq.png\", \"sq.png\", \"rect.png\", \"sq.png\", \"sq.png\", "
       "\"sq.png\");",
       "cube", "none", ""},
      {"CreateCube(\"cube\", 5, \"sq.png\", \"sq.png\", \"sq4.png\", \"sq.png\", \"sq.png\", "
       "\"sq.png\");",
       "cube", "none", ""},
      {"CreateWindow(\"w\", 2, 10, 20, 100, 50, TRUE);", "w", "window 100x50 @10,20 z2 r1",
       "CreateWindow(\"w\",2,10,20,100,50,TRUE);"},
      {"CreateWindow(\"w\", 2, 10, 20, 100, 5O, TRUE);", "w", "none", ""},
      {"CreateCamera(\"cam\", 0, 0, 500);", "cam", "camera @0,0 z-1 r0 cz500",
       "CreateCamera(\"cam\",0,0,500);"},
      {"CreateCamera(\"cam\", 0, 0, 1.5);", "cam", "none", ""},
      {"CreateChoice(\"ch\");", "ch",
       "choice @0,0 z0 r0 -1 -1 -1 -1 -1 -1 MouseUsual MouseOver MouseLeave MouseClick",
       "CreateChoice(\"ch\",,,,,,);"},
      {"CreateChoice(\"ch\", 1, 2, 3, 4, 5, 6);", "ch",
       "choice @0,0 z0 r0 1 2 3 4 5 6 MouseUsual MouseOver MouseLeave MouseClick",
       "CreateChoice(\"ch\",1,2,3,4,5,6);"},
      {"CreateChoice(\"" + long_name + "\");", long_name.c_str(), "none", ""},
      {"CreateScrollbar(\"sb\", 3, 10, 100, 210, 100, 500, HORIZONTAL, \"a.png\");", "sb",
       "scroll 4x2 @109,100 z3 f257 r1",
       "CreateScrollbar(\"sb\",3,10,100,210,100,500,HORIZONTAL,\"a.png\");"},
      {"CreateScrollbar(\"sb\", 3, 10, 100, 210, 100, 500, HORIZONTAL, \"none.png\");", "sb",
       "none", ""},
      {"LoadImage(\"li\", \"a.png\");", "li", "loaded 4x2 @0,0 z0 f257 r1",
       "LoadImage(\"li\",\"a.png\");"},
      {"LoadImage(\"li\", \"none.png\");", "li", "none", ""},
      {"LoadClipImage(\"lc\", 1, 0, 2, 2, \"a.png\");", "lc", "loaded 4x2 @0,0 z0 f257 r1",
       "LoadClipImage(\"lc\",1,0,2,2,\"a.png\");"},
      {"LoadColor(\"lk\", 8, 4, #00FF00);", "lk", "loaded 8x4 @0,0 z0 f4 r1",
       "LoadColor(\"lk\",8,4,#00FF00);"},
      {"LoadColor(\"lk\", 8, 4, );", "lk", "none", ""},
  };
  for (const Row& row : rows) {
    run(row.line);
    SceneObject* o = find(row.name);
    EXPECT_EQ(describe(o), row.object) << row.line;
    if (!o) continue;
    EXPECT_EQ(std::string(o->command_text), row.text) << row.line;
    // A loaded game runs the stored text again: the same object comes back.
    const std::string text = o->command_text;
    remove(row.name);
    ASSERT_EQ(find(row.name), nullptr);
    exec(text);
    EXPECT_EQ(describe(find(row.name)), row.object) << "again: " << text;
    if (find(row.name)) {
      EXPECT_EQ(std::string(find(row.name)->command_text), text);
    }
  }
}

// ---- Pre-rendered fonts ----

TEST_F(CommandTest, LoadFontKeepsOneCachedGlyphPerCharacter) {
  FakeFontScope fake;
  glyph_cache_init();
  run("LoadFont(\"f\", \"Face\", 20, #FF0000, #0000FF, bold, AROUND, \"Ab\u3042\");");
  SceneObject* o = find("f");
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->glyphs, nullptr);
  std::vector<int> ids;
  for (int* id = o->glyphs; *id; id++) ids.push_back(*id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(glyph_cache_count(), 3);
  EXPECT_EQ(g_fake_font.last_desc.height, 20);
  EXPECT_EQ(g_fake_font.last_desc.weight, 700);
  EXPECT_STREQ(g_fake_font.last_desc.face, "Face");
  EXPECT_EQ(std::string(o->command_text),
            "LoadFont(\"f\",\"Face\",20,#FF0000,#0000FF,bold,AROUND,\"" + cp("Ab\u3042") + "\");");

  // A font of equal attributes finds the glyphs; the object's release removes them.
  Font font{};
  font.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
  font.style = 0x1111;
  font.inline_colour = 0xFF0000;
  font.outline_colour = 0x0000FF;
  ASSERT_EQ(font_create(&font, "Face", 20, 700, 0, 0, 0), 1);
  EXPECT_EQ(glyph_cache_find(nullptr, &font, 'b', nullptr, nullptr), 1);
  EXPECT_EQ(glyph_cache_find(nullptr, &font, 0x82A0, nullptr, nullptr), 1);
  remove("f");
  EXPECT_EQ(glyph_cache_count(), 0);
  font_destroy(&font);

  // A character without a glyph, a missing colour, a size that is not an
  // integer or no characters: no object and no glyph left behind.
  g_fake_font.refused_code = 'b';
  const char* refused[] = {
      "LoadFont(\"f\", \"Face\", 20, #FF0000, #0000FF, bold, AROUND, \"Abc\");",
      "LoadFont(\"f\", \"Face\", 20, , #0000FF, bold, AROUND, \"A\");",
      "LoadFont(\"f\", \"Face\", 2O, #FF0000, #0000FF, bold, AROUND, \"A\");",
      "LoadFont(\"f\", \"Face\", 20, #FF0000, #0000FF, bold, AROUND, \"\");",
      "LoadFont(\"f\", \"\", 20, #FF0000, #0000FF, bold, AROUND, \"A\");",
  };
  for (const char* line : refused) {
    run(line);
    EXPECT_EQ(find("f"), nullptr) << line;
    EXPECT_EQ(glyph_cache_count(), 0) << line;
  }
}

// ---- Text boxes and message lines ----

class TextCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    glyph_cache_init();
    text_install();
    std::strcpy(g_settings.font_face, "Face");
    g_settings.font_size = 16;
    g_settings.font_weight = 400;
    g_text_settings.margin_column = 0;
    g_text_settings.margin_row = 16;
    g_text_settings.ruby_factor = 0.0f;
  }
  FakeFontScope fake_;
};

// The fake font's single-byte glyphs advance 8; a text box measures its AUTO sides with 32
// pixels to spare and starts erased only through z -1.
TEST_F(TextCommandTest, CreateTextMeasuresAutoSidesAndTypesItsText) {
  run("CreateText(\"t\", 5, 10, 20, AUTO, 200, \"abc\");");
  SceneObject* o = find("t");
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->text, nullptr);
  EXPECT_EQ(o->sprite->image->width, 24 + 32);
  EXPECT_EQ(o->sprite->image->height, 200);
  EXPECT_EQ(o->x, 10);
  EXPECT_EQ(o->z_order, 5);
  EXPECT_EQ(o->on_text, obj_text_step);
  EXPECT_EQ(o->text->owner, o);
  EXPECT_EQ(std::string(o->command_text), "CreateText(\"t\",5,10,20,AUTO,200,\"abc\");");
  for (const char* line : {"CreateText(\"u\", 5, 10, 20, 100, abc, \"x\");",
                           "CreateText(\"u\", 5, 10, 20, 1OO, 20, \"x\");"}) {
    run(line);
    EXPECT_EQ(find("u"), nullptr) << line;
  }
}

// The text words of Request reach the text object: each changes its own flag and no other.
TEST_F(TextCommandTest, TextWordsOfRequestChangeEachItsOwnFlag) {
  const struct {
    const char* word;
    int backlog, wait_icon, push;
  } rows[] = {{"NoLog", 0, 1, 0}, {"NoIcon", 1, 0, 0}, {"PushText", 1, 1, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    run(std::string("CreateText(\"t\", 5, 10, 20, 200, 100, \"ab\");\nRequest(\"t\", ") +
        r.word + ");");
    SceneObject* o = find("t");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->text, nullptr);
    EXPECT_EQ(o->text->backlog, r.backlog);
    EXPECT_EQ(o->text->wait_icon, r.wait_icon);
    EXPECT_EQ(o->text->push, r.push);
    run("Delete(\"t\");");
  }
}

// An AUTO width is the larger of the line's advances (each with the margin column) plus
// 32, and the line's extent plus the column twice and one: with a column of 32 or more the
// second rules, and the whole line still fits on one row.
TEST_F(TextCommandTest, AnAutoWidthHoldsItsLineWhateverTheMarginColumn) {
  for (int column : {31, 32, 33, 100}) {
    SCOPED_TRACE(column);
    g_text_settings.margin_column = column;
    run("CreateText(\"t\", 5, 10, 20, AUTO, 200, \"abcd\");");
    SceneObject* o = find("t");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->text, nullptr);
    for (int i = 0; i < 4; i++) {
      ASSERT_NE(o->text->slots[i].sprite, nullptr) << i;
      EXPECT_EQ(o->text->slots[i].sprite->y, o->text->slots[0].sprite->y) << "glyph " << i;
      EXPECT_EQ(o->text->slots[i].sprite->x - o->text->slots[0].sprite->x, i * (8 + column))
          << "glyph " << i;
    }
    // Rounded up to whole groups of four pixels.
    const int width = std::max(3 * (8 + column) + 8 + 2 * column + 1, 4 * (8 + column) + 32);
    EXPECT_EQ(o->sprite->image->width, (width + 3) & ~3);
    run("Delete(\"t\");");
  }
}

// LoadText builds every line of the block whose marker begins with the pattern, under the
// block's window object, each named and aliased by its marker; a line that ends with the
// continuation marker places the next line where it stopped.
TEST_F(TextCommandTest, LoadTextBuildsTheMatchingLinesOfTheBlock) {
  for (const char* pattern : {"a*", "@a*"}) {
    SCOPED_TRACE(pattern);
    run(std::string("CreateName(\"msg\");\nLoadText(\"main\", \"msg\", \"") + pattern +
        "\", 400, 200, NULL, 16);\n<PRE msg>\n[a1]abc<?\n[a2]de\n[a3]f\n[b1]gh\n</PRE>");
    SceneObject* a1 = find("msg/a1");
    SceneObject* a2 = find("msg/a2");
    SceneObject* a3 = find("msg/a3");
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(a3, nullptr);
    EXPECT_EQ(find("msg/b1"), nullptr);
    EXPECT_STREQ(a1->alias, "a1");
    EXPECT_EQ(a1->on_text, obj_cb_erased) << "lines start erased";
    EXPECT_EQ(a2->x, 24) << "after the continued line";
    EXPECT_EQ(a3->x, 0);
    EXPECT_EQ(a1->text->slots[0].code, 'a');
    EXPECT_EQ(a1->text->owner_context, ctx_->unique_id);
  }
  // No such block: nothing.
  run("CreateName(\"msg\");\nLoadText(\"other\", \"msg\", \"a1\");\n<PRE msg>\n[a1]abc\n</PRE>");
  EXPECT_EQ(find("msg/a1"), nullptr);
}

// ---- Processes ----

std::atomic<int> g_seen_state{-1};
ScriptBlock* g_watched = nullptr;

// Wait(): records the watched process block's state at that moment.
char* record_state(ScriptContext*, ScriptBlock*, char* cursor) {
  g_seen_state.store(g_watched ? g_watched->state.load() : -1);
  return std::strchr(cursor, ';') + 1;
}

class CommandProcess : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    set_handler("Wait", record_state);
    g_seen_state.store(-1);
  }
  void TearDown() override {
    // Deleting the process object ends its thread and joins it.
    if (ctx_) scene_delete(ctx_->unique_id, "p");
    g_watched = nullptr;
    CommandTest::TearDown();
  }
  ScriptContext* load(const std::string& body, const std::string& more) {
    write("start.txt", "\nchapter main\n{\n" + body + "\n}\n" + more);
    ctx_ = script_context_load("start.txt", "main", nullptr);
    if (!ctx_) return nullptr;
    for (ScriptBlock* b = &ctx_->first_block; b && b->in_use; b = b->list_next)
      b->delete_objects = 0;
    g_watched = block_named(ctx_, "proc");
    return ctx_;
  }
};

TEST_F(CommandProcess, TheStatementReturnsOnceTheProcessParks) {
  // The process creates an object before its park: the creator gave the lock back.
  ASSERT_NE(load("CreateProcess(\"p\", 0, 0, 0, \"proc\");\nWait();",
                 "cut proc\n{\n$n++;\nCreateName(\"made\");\nbegin:\n$after = 1;\n}\n"),
            nullptr);
  run_to_end(ctx_);
  EXPECT_EQ(g_seen_state.load(), BLOCK_PROCESS_PARKED);
  EXPECT_NE(find("p"), nullptr);
  EXPECT_NE(find("p/made"), nullptr);
  EXPECT_EQ(var_number(var_find("$n")), 1);
  EXPECT_EQ(var_find("$after"), nullptr);
  EXPECT_TRUE(thread_is_alive(g_watched->thread, nullptr));
}

TEST_F(CommandProcess, CreatingItAgainRestartsIt) {
  ASSERT_NE(load("CreateProcess(\"p\", 0, 0, 0, \"proc\");\nCreateProcess(\"p\", 0, 5, 0, "
                 "\"proc\");\nWait();",
                 "cut proc\n{\n$n++;\nbegin:\n$after = 1;\n}\n"),
            nullptr);
  run_to_end(ctx_);
  EXPECT_EQ(g_seen_state.load(), BLOCK_PROCESS_PARKED);
  EXPECT_EQ(var_number(var_find("$n")), 2);
  ASSERT_NE(find("p"), nullptr);
  EXPECT_EQ(find("p")->x, 5);
  EXPECT_EQ(find("p")->process->block, g_watched);
}

TEST_F(CommandProcess, ASceneLabelMakesNothing) {
  ASSERT_NE(load("CreateProcess(\"p\", 0, 0, 0, \"proc\");\nCreateProcess(\"q\", 0, 0, 0, "
                 "\"none\");",
                 "scene proc\n{\n$n++;\n}\n"),
            nullptr);
  run_to_end(ctx_);
  EXPECT_EQ(find("p"), nullptr);
  EXPECT_EQ(find("q"), nullptr);
  EXPECT_EQ(var_find("$n"), nullptr);
}

TEST_F(CommandProcess, AQuitEndsTheWaitForAProcessThatNeverParks) {
  ASSERT_NE(load("CreateProcess(\"p\", 0, 0, 0, \"proc\");\nWait();",
                 "cut proc\n{\n$n = 0;\nwhile (1) {\n$n++;\n}\nbegin:\n}\n"),
            nullptr);
  auto done = std::async(std::launch::async, [&] { run_to_end(ctx_); });
  while (!var_find("$n") || var_number(var_find("$n")) < 10) std::this_thread::yield();
  g_quit.store(1);
  event_set(g_quit_event);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(g_seen_state.load(), -1);  // the chapter stopped at the quit
  // The process ends at the quit too; then the scene can be locked again.
  ASSERT_EQ(wait_one_real(g_watched->thread, 10000), WAIT_OBJECT_0);
  g_quit.store(0);
  event_reset(g_quit_event);
}

}  // namespace
