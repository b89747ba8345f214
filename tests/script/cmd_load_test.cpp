// The font word tables and the preload cache commands.
#include <gtest/gtest.h>

#include <string>

#include "core/file.h"
#include "graphics/image.h"
#include "image_writer.h"
#include "script/cmd_load.h"
#include "script/var.h"
#include "script_fixture.h"

namespace {

// The case table covers each step of the lookup. A known word matches as a prefix in any letter
// case ("BOLDER" gives 700, "heavy" gives 900). A text of digits only is its own weight (550).
// Anything else falls back to 400, including an unknown word, an empty text, null, and "5O0",
// whose middle character is a letter O.
TEST(FontWords, WeightsArePrefixesThenIntegersThen400) {
  struct Case {
    const char* text;
    int weight;
  } cases[] = {
      {"BOLDER", 700}, {"EXTRABOLD", 800}, {"heavy", 900}, {"550", 550},  {"ultra", 400},
      {"thin", 100},   {"DontCare", 0},    {"", 400},      {nullptr, 400}, {"5O0", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(font_weight_of(c.text), c.weight) << (c.text ? c.text : "null");
}

// A shadow word must match the whole text, in any letter case. A blank inside ("LEFT UP") or extra
// letters ("UPPER") give 0, as do an empty text and null.
TEST(FontWords, ShadowsAreWholeWords) {
  struct Case {
    const char* text;
    int flags;
  } cases[] = {
      {"LEFTUP", 0x1001}, {"LEFT UP", 0},    {"around", 0x1111}, {"left", 0x1},
      {"RightDown", 0x110}, {"UPPER", 0},    {"", 0},            {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(font_shadow_of(c.text), c.flags) << (c.text ? c.text : "null");
}

TEST(FontWords, TheArgumentKeepsItsText) {
  // A variable's text reaches the lookup as the argument: it must not be upper-cased.
  char weight[] = "heavy";
  char shadow[] = "leftup";
  EXPECT_EQ(font_weight_of(weight), 900);
  EXPECT_EQ(font_shadow_of(shadow), 0x1001);
  // Both arrays still hold their lower-case text after the lookups, so neither lookup changes its
  // argument in place.
  EXPECT_STREQ(weight, "heavy");
  EXPECT_STREQ(shadow, "leftup");
}

// Each test writes its own start script and runs it to the end. TearDown empties the whole file
// cache first, so entries loaded by one test cannot make a later test's cache check pass.
class LoadCommands : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    vars_install();
    vars_clear_scene();
  }
  void TearDown() override {
    file_unload(nullptr);
    vars_clear_scene();
    ScriptTest::TearDown();
  }
  // An ASSERT inside this helper leaves only the helper, not the test, so a failed load ends just
  // this run.
  void run(const std::string& body) {
    write("start.txt", "\nchapter main\n{\n" + body + "\n}\n");
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx, nullptr);
    run_to_end(ctx);
  }
  // Opens the file only to see whether it is served from the cache, then releases the handle so
  // the probe leaves nothing open.
  static bool cached(const char* path) {
    FileHandle f{};
    if (!file_open(&f, path)) return false;
    bool in_cache = f.cache_entry != nullptr;
    f.release(&f);
    return in_cache;
  }
};

TEST_F(LoadCommands, LoadFileFillsTheCacheAndUnloadFileEmptiesIt) {
  PngSpec spec;
  spec.width = spec.height = 1;
  spec.pixels = {1, 2, 3};
  folder_.write("p.png", png_write(spec));
  folder_.write("q.txt", std::string("text"));
  // LoadFile with or without the second argument, and LoadQVT, run in one script; only the two
  // files are checked afterwards.
  run("LoadFile(\"p.png\", TRUE);\nLoadFile(\"q.txt\");\nLoadQVT(\"any\");");
  EXPECT_TRUE(cached("p.png"));
  EXPECT_TRUE(cached("q.txt"));
  // A picture already in the cache loads as a texture flagged IMAGE_NOT_OWNED, so image_release
  // does not free the cache's copy.
  Image* texture = image_load("p.png");
  ASSERT_NE(texture, nullptr);
  EXPECT_TRUE(texture->format & IMAGE_NOT_OWNED);  // over the cache's texture
  image_release(&texture);
  free_all();
  // Unloading one name drops only that entry; an empty name then drops every entry, p.png
  // included.
  run("UnloadFile(\"q.txt\");");
  EXPECT_TRUE(cached("p.png"));
  EXPECT_FALSE(cached("q.txt"));
  free_all();
  run("UnloadFile(\"\");");
  EXPECT_FALSE(cached("p.png"));
}

}  // namespace
