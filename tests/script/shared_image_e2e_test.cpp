// Pictures that several holders share, end to end: a start script preloads, unloads, puts
// effects on objects whose Sprite a record holds, and saves and loads a scene where one
// image is shared; the test lets the render thread draw and reads the frame. Under the
// sanitizers a picture freed while something still draws it ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scoped.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SharedImageE2E\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// An opaque 8x6 picture whose pixels all differ, and a 4x4 square for cube faces.
std::vector<uint32_t> picture() {
  std::vector<uint32_t> words(48);
  for (size_t i = 0; i < words.size(); i++) words[i] = 0xFF000000u | uint32_t(0x203040 + 0x010305 * i);
  return words;
}

// Runs the script body to its `$done = 1`, then lets `passes` frames be drawn; the frame,
// or empty when the run does not get there.
std::vector<uint32_t> run(const std::string& body, int passes = 2) {
  GameFolder folder;
  ScopedEnv data_home("XDG_DATA_HOME", folder.path() + "/xdg");
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", "\nchapter main\n{\n" + body +
                                "\t$done = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n");
  folder.write("image/a.png", png_write_words(8, 6, picture()));
  folder.write("image/sq.png", png_write_words(4, 4, std::vector<uint32_t>(16, 0xFFFFFFFF)));
  folder.write("image/cover.png", png_write_words(16, 16, std::vector<uint32_t>(256, 0xFFFFFFFF)));
  std::vector<uint32_t> other = picture();
  for (uint32_t& w : other) w ^= 0x00FFFFFF;
  folder.write("image/b.png", png_write_words(8, 6, other));
  vars_clear_scene();
  vars_clear_persistent();
  std::vector<uint32_t> frame;
  {
    EngineHarness engine(folder);
    if (!engine.start()) return frame;
    // The clock moves on in 4 ms steps: the script's waits and tweens run their course.
    const bool done = engine.wait_until(
        [&] {
          if (number_of("$done") == 1) return true;
          engine.advance(4);
          return false;
        },
        60);
    EXPECT_TRUE(done);
    if (done && engine.step(passes)) frame = engine.frame();
    engine.stop();
  }
  vars_clear_scene();
  vars_clear_persistent();
  return frame;
}

uint32_t at(const std::vector<uint32_t>& frame, int x, int y) {
  return frame[size_t(y) * FRAME_WIDTH + size_t(x)];
}

TEST(SharedImageEndToEnd, AnUnloadedPictureStaysWhileObjectsDrawIt) {
  // The texture moves after its file left the cache; the Drop effect's drops fall with a
  // preloaded picture that is unloaded under them.
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadFile(\"image/a.png\", TRUE);\n"
      "\tCreateTexture(\"pic\", 10, 0, 0, \"image/a.png\");\n"
      "\tCreateTexture(\"still\", 10, 600, 300, \"image/a.png\");\n"
      "\t$SYSTEM_effect_drop_image = \"image/a.png\";\n"
      "\tCreateEffect(\"drops\", 5, 0, 200, 300, 200, \"Drop\");\n"
      "\tWait(300);\n"
      "\tUnloadFile(\"image/a.png\");\n"
      "\tMove(\"pic\", 400, 100, 100, NULL, TRUE);\n"
      "\tWait(300);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  const std::vector<uint32_t> words = picture();
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 8; x++) {
      EXPECT_EQ(at(frame, 100 + x, 100 + y), words[size_t(y * 8 + x)]) << "moved " << x << "," << y;
      EXPECT_EQ(at(frame, 600 + x, 300 + y), words[size_t(y * 8 + x)]) << "still " << x << "," << y;
    }
}

TEST(SharedImageEndToEnd, ALoadedPictureIsDecodedAgainOnceUnloaded) {
  // Preloaded, shown, unloaded: a texture made after the unload shows the file as it is.
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadFile(\"image/a.png\", TRUE);\n"
      "\tCreateTexture(\"first\", 10, 0, 0, \"image/a.png\");\n"
      "\tSetTone(\"first\", SEPIA);\n"
      "\tUnloadFile(\"image/a.png\");\n"
      "\tDelete(\"first\");\n"
      "\tCreateTexture(\"second\", 10, 20, 0, \"image/a.png\");\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(at(frame, 20, 0), picture()[0]);
  EXPECT_EQ(at(frame, 27, 5), picture()[47]);
}

// An effect that puts a Sprite of its own is refused on an object whose Sprite a record
// holds: the object keeps its picture, and its deletion frees each thing once.
TEST(SharedImageEndToEnd, EffectsLeaveSpritesThatRecordsHold) {
  struct Case {
    const char* what;
    const char* create;
  } cases[] = {
      {"mask", "CreateMask(\"m\", 10, 0, 0, \"image/a.png\", TRUE);"},
      {"stencil", "CreateStencil(\"m\", 10, 0, 0, 255, \"image/a.png\", TRUE);"},
      {"scroll bar", "CreateScrollbar(\"m\", 10, 0, 0, 0, 100, 10, VERTICAL, \"image/a.png\");"},
      {"cube",
       "CreateCube(\"m\", 10, \"image/sq.png\", \"image/sq.png\", \"image/sq.png\", "
       "\"image/sq.png\", \"image/sq.png\", \"image/sq.png\");"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The object goes with the effect refused; what it drew is gone with it.
    const std::vector<uint32_t> frame = run(
        "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
        "\t" + std::string(c.create) + "\n"
        "\tDraw(100);\n"
        "\tDrawEffect(\"m\", 0, \"Sepia\", 200, 100, NULL);\n"
        "\tDrawEffect(\"m\", 0, \"Drop\", 200, 100, NULL);\n"
        "\tWait(300);\n"
        "\tDelete(\"m\");\n"
        "\tWait(100);\n");
    ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    EXPECT_EQ(at(frame, 0, 0), 0xFF000000u);
  }
  // A scroll bar keeps drawing its thumb, not a filtered surface.
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\t" + std::string(cases[2].create) + "\n"
      "\tDrawEffect(\"m\", 0, \"Sepia\", 200, 100, NULL);\n"
      "\tWait(300);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(at(frame, 0, 0), picture()[0]);
}

// A picture inside a mask or stencil draws through its parent's buffer but has a Sprite of
// its own: a colour filter and SetImage reach it. Under a white cover, Monochrome turns
// every pixel of the picture grey, and SetImage shows what a picture made from the new
// image shows in the same place.
TEST(SharedImageEndToEnd, ChangesReachAPictureInsideAMaskOrStencil) {
  const char* holders[] = {
      "\tCreateMask(\"m\", 10, 0, 0, \"image/cover.png\", TRUE);\n",
      "\tCreateStencil(\"m\", 10, 0, 0, 255, \"image/cover.png\", TRUE);\n",
  };
  auto body = [](const char* holder, const char* image, const char* change) {
    return std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n") + holder +
           "\tCreateTexture(\"m/p\", 11, 0, 0, \"" + image + "\");\n" + change +
           "\tDraw(100);\n\tWait(300);\n";
  };
  for (const char* holder : holders) {
    SCOPED_TRACE(holder);
    const std::vector<uint32_t> grey =
        run(body(holder, "image/a.png", "\tDrawEffect(\"m/p\", 0, \"Monochrome\", 200, 100, NULL);\n"));
    const std::vector<uint32_t> set =
        run(body(holder, "image/a.png", "\tSetImage(\"m/p\", \"image/b.png\");\n"));
    const std::vector<uint32_t> made = run(body(holder, "image/b.png", ""));
    ASSERT_EQ(grey.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    ASSERT_EQ(set.size(), grey.size());
    ASSERT_EQ(made.size(), grey.size());
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 8; x++) {
        const uint32_t g = at(grey, x, y);
        EXPECT_TRUE((g & 0xFF) == (g >> 8 & 0xFF) && (g & 0xFF) == (g >> 16 & 0xFF))
            << "grey at " << x << "," << y << ": " << std::hex << g;
        EXPECT_EQ(at(set, x, y), at(made, x, y)) << "new image at " << x << "," << y;
      }
  }
}

TEST(SharedImageEndToEnd, ALoadLeavesASharedPictureAsItWas) {
  // "b" shows the loaded image "L" and tones its own copy; after the save is loaded back,
  // deleting "b" leaves "L" whole, and a texture made from it shows it untoned.
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadImage(\"L\", \"image/a.png\");\n"
      "\tCreateTexture(\"b\", 10, 0, 0, \"L\");\n"
      "\tCreateTexture(\"shown\", 10, 300, 0, \"L\");\n"
      "\tSetTone(\"b\", SEPIA);\n"
      "\tSave(1);\n"
      "\tif (#loaded == 0) {\n\t\t#loaded = 1;\n\t\tLoad(1);\n\t}\n"
      "\t$toned = 1;\n"
      "\tWait(100);\n"
      "\tDelete(\"b\");\n"
      "\tCreateTexture(\"c\", 10, 100, 0, \"L\");\n"
      "\tWait(100);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(number_of("#loaded"), -1) << "cleared after the run";
  const std::vector<uint32_t> words = picture();
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 8; x++) {
      EXPECT_EQ(at(frame, 100 + x, y), words[size_t(y * 8 + x)]) << "new " << x << "," << y;
      EXPECT_EQ(at(frame, 300 + x, y), words[size_t(y * 8 + x)]) << "other " << x << "," << y;
    }
}

TEST(SharedImageEndToEnd, ALoadTonesTheRebuiltObjectAgain) {
  // The toned object comes back toned after the load, the one that shares its source not.
  const std::string body =
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadImage(\"L\", \"image/a.png\");\n"
      "\tCreateTexture(\"b\", 10, 0, 0, \"L\");\n"
      "\tCreateTexture(\"shown\", 10, 300, 0, \"L\");\n"
      "\tSetTone(\"b\", SEPIA);\n";
  const std::vector<uint32_t> before = run(body + "\tWait(100);\n");
  const std::vector<uint32_t> loaded = run(
      body + "\tSave(1);\n\tif (#loaded == 0) {\n\t\t#loaded = 1;\n\t\tLoad(1);\n\t}\n"
             "\tWait(100);\n");
  ASSERT_EQ(before.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  ASSERT_EQ(loaded.size(), before.size());
  EXPECT_NE(at(before, 0, 0), picture()[0]) << "toned";
  EXPECT_EQ(at(loaded, 0, 0), at(before, 0, 0));
  EXPECT_EQ(at(loaded, 7, 5), at(before, 7, 5));
  EXPECT_EQ(at(loaded, 300, 0), picture()[0]);
}

// Objects that show a loaded picture keep it when SetImage gives the holder another one:
// across the deletion of one of them, across a Save and Load, toned before or after the
// SetImage; a texture made from the holder afterwards shows the new picture.
TEST(SharedImageEndToEnd, ObjectsKeepAPictureItsHolderReplacedAcrossADeleteAndALoad) {
  const std::string scene =
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadImage(\"L\", \"image/a.png\");\n"
      "\tCreateTexture(\"p\", 10, 0, 0, \"L\");\n"
      "\tCreateTexture(\"q\", 10, 100, 0, \"L\");\n"
      "\tCreateTexture(\"r\", 10, 200, 0, \"L\");\n"
      "\tCreateTexture(\"s\", 10, 400, 0, \"L\");\n"
      "\tSetTone(\"s\", SEPIA);\n"
      "\tSetImage(\"L\", \"image/sq.png\");\n"
      "\tSetTone(\"r\", SEPIA);\n"
      "\tDelete(\"p\");\n";
  const std::string after =
      "\tCreateTexture(\"n\", 10, 300, 0, \"L\");\n"
      "\tWait(100);\n";
  const std::vector<uint32_t> sepia = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateTexture(\"r\", 10, 200, 0, \"image/a.png\");\n"
      "\tSetTone(\"r\", SEPIA);\n"
      "\tWait(100);\n");
  ASSERT_EQ(sepia.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  ASSERT_NE(at(sepia, 200, 0), picture()[0]) << "toned";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"played on", scene + after},
      {"saved and loaded",
       scene + "\tSave(1);\n\tif (#loaded == 0) {\n\t\t#loaded = 1;\n\t\tLoad(1);\n\t}\n" +
           after},
  };
  const std::vector<uint32_t> words = picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> frame = run(c.body);
    ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 8; x++) {
        EXPECT_EQ(at(frame, x, y), 0xFF000000u) << "deleted " << x << "," << y;
        EXPECT_EQ(at(frame, 100 + x, y), words[size_t(y * 8 + x)]) << "shown " << x << "," << y;
        EXPECT_EQ(at(frame, 200 + x, y), at(sepia, 200 + x, y)) << "toned after " << x << "," << y;
        EXPECT_EQ(at(frame, 400 + x, y), at(sepia, 200 + x, y)) << "toned before " << x << "," << y;
        const uint32_t fresh = x < 4 && y < 4 ? 0xFFFFFFFFu : 0xFF000000u;
        EXPECT_EQ(at(frame, 300 + x, y), fresh) << "new picture " << x << "," << y;
      }
  }
}

// A new object made from the picture of the object it replaces (or of one below it) keeps
// the picture once the old object goes.
TEST(SharedImageEndToEnd, AnObjectMadeFromThePictureOfTheOneItReplacesKeepsIt) {
  struct Case {
    const char* what;
    const char* create;
    bool drawn_as_is;  // a stencil rewrites its pixels, a mask shows them through itself
  } cases[] = {
      {"texture", "CreateTexture(\"L\", 10, 100, 50, \"L\");", true},
      {"child's texture", "CreateTexture(\"L\", 10, 100, 50, \"L/c\");", true},
      {"scroll bar", "CreateScrollbar(\"L\", 10, 100, 50, 100, 50, 0, VERTICAL, \"L\");", true},
      {"stencil", "CreateStencil(\"L\", 10, 100, 50, 255, \"L\", FALSE);", false},
      {"mask", "CreateMask(\"L\", 10, 100, 50, \"L\", FALSE);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> frame = run(
        "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
        "\tLoadImage(\"L\", \"image/a.png\");\n"
        "\tLoadImage(\"L/c\", \"image/a.png\");\n"
        "\t" + std::string(c.create) + "\n"
        "\tSetShade(\"L\", LIGHT);\n"
        "\tWait(100);\n");
    ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    if (!c.drawn_as_is) continue;
    EXPECT_NE(at(frame, 100, 50), 0xFF000000u) << "drawn";
    EXPECT_EQ(at(frame, 99, 50), 0xFF000000u);
  }
  // Without a filter the picture is drawn as it was.
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadImage(\"L\", \"image/a.png\");\n"
      "\t" + std::string(cases[0].create) + "\n"
      "\tWait(100);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(at(frame, 100, 50), picture()[0]);
  EXPECT_EQ(at(frame, 107, 55), picture()[47]);
}

// Objects under a camera far from it on either axis are projected without an integer
// overflow (the checked build stops at one).
TEST(SharedImageEndToEnd, ObjectsFarFromTheirCameraAreProjected) {
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateCamera(\"cam\", 2000, 2000, 8);\n"
      "\tCreateWindow(\"cam/w\", 0, 0, -2147483648, 100, 8, TRUE);\n"
      "\tCreateTexture(\"cam/t\", 0, -2147483648, 10, \"image/a.png\");\n"
      "\tCreateTexture(\"shown\", 10, 20, 20, \"image/a.png\");\n"
      "\tWait(100);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(at(frame, 20, 20), picture()[0]);
}

// SetImage leaves a text's Sprite alone: the text goes on drawing its characters into it.
TEST(SharedImageEndToEnd, SetImageLeavesATextsSprite) {
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateText(\"t\", 10, 0, 0, AUTO, 100, \"abcdefgh\");\n"
      "\tSetImage(\"t\", \"image/a.png\");\n"
      "\tCreateTexture(\"shown\", 10, 300, 0, \"image/a.png\");\n"
      "\tWait(500);\n"
      "\tDelete(\"t\");\n"
      "\tWait(100);\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  EXPECT_EQ(at(frame, 300, 0), picture()[0]);
}

// A picture given to the object that holds it, and to that object's subtree: the walk that
// replaces the holder's picture still gives every later object the picture whole. And a
// picture put onto itself reads its rows as they were.
TEST(SharedImageEndToEnd, APictureGivenToItsOwnHolderStaysWhole) {
  const std::vector<uint32_t> frame = run(
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tLoadImage(\"a\", \"image/a.png\");\n"
      "\tCreateTexture(\"a/c\", 10, 50, 50, \"image/sq.png\");\n"
      "\tSetImage(\"a\", \"a\");\n"
      "\tCreateTexture(\"t\", 10, 0, 0, \"a\");\n"
      "\tLoadImage(\"s\", \"image/a.png\");\n"
      "\tSetComposite(\"s\", 2, 1, \"s\");\n"
      "\tCreateTexture(\"self\", 10, 200, 0, \"s\");\n");
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  const std::vector<uint32_t> words = picture();
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 8; x++) {
      const uint32_t want = words[size_t(y * 8 + x)];
      EXPECT_EQ(at(frame, 50 + x, 50 + y), want) << "child " << x << "," << y;
      EXPECT_EQ(at(frame, x, y), want) << "from the holder " << x << "," << y;
      const uint32_t onto = x >= 2 && y >= 1 ? words[size_t((y - 1) * 8 + x - 2)] : want;
      EXPECT_EQ(at(frame, 200 + x, y), onto) << "onto itself " << x << "," << y;
    }
}

// A texture shows the picture of a loaded image beside it under one parent, and another
// pair stays: the holder is deleted while the texture stays (it shows nothing from then
// on), the texture goes before its holder, or their parent goes; played on, and after a
// Save and Load has made every object again. The pair that stays still shows its picture,
// and a texture made from its holder afterwards shows it too. Under the sanitizers a
// freed picture that is still drawn, or an object still reached once freed, ends the run.
TEST(SharedImageEndToEnd, ATextureLetsGoOfAPictureWhoseHolderGoesInEitherOrder) {
  const std::string scene =
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateName(\"P\");\n"
      "\tLoadImage(\"P/L\", \"image/a.png\");\n"
      "\tCreateTexture(\"P/t\", 10, 0, 0, \"P/L\");\n"
      "\tLoadImage(\"M\", \"image/b.png\");\n"
      "\tCreateTexture(\"u\", 10, 200, 0, \"M\");\n";
  const std::string load = "\tSave(1);\n\tif (#loaded == 0) {\n\t\t#loaded = 1;\n\t\tLoad(1);\n\t}\n";
  const std::string after =
      "\tCreateTexture(\"n\", 10, 300, 0, \"M\");\n"
      "\tWait(100);\n";
  const struct {
    const char* what;
    const char* deletes;
  } orders[] = {
      {"the holder, the texture stays", "\tDelete(\"P/L\");\n"},
      {"the texture, then the holder", "\tDelete(\"P/t\");\n\tDelete(\"P/L\");\n"},
      {"their parent", "\tDelete(\"P\");\n"},
  };
  std::vector<uint32_t> other = picture();
  for (uint32_t& w : other) w ^= 0x00FFFFFF;
  for (const auto& order : orders) {
    for (bool loaded : {false, true}) {
      SCOPED_TRACE(std::string(order.what) + (loaded ? ", after a load" : ""));
      const std::vector<uint32_t> frame =
          run(scene + (loaded ? load : std::string()) + order.deletes + after);
      ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
      for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++) {
          EXPECT_EQ(at(frame, x, y), 0xFF000000u) << "let go " << x << "," << y;
          EXPECT_EQ(at(frame, 200 + x, y), other[size_t(y * 8 + x)]) << "stays " << x << "," << y;
          EXPECT_EQ(at(frame, 300 + x, y), other[size_t(y * 8 + x)]) << "new " << x << "," << y;
        }
    }
  }
}

}  // namespace
