// The Set commands end to end: a start script tones and composites a colour image, draws one
// object into a 1024x576 surface, deletes an object through its alias and sets a variable;
// the test lets the render thread draw and reads the frame and the surface. A SetImage after
// a fade out shows its new picture opaque where the old one stood.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "image_writer.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SetE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"canvas\", 0, 0, 0, 1024, 576, #000080);\n"
    "\tCreateColor(\"red\", 1, 10, 10, 8, 4, #FF0000);\n"
    "\tLoadColor(\"stamp\", 4, 4, #00FF00);\n"
    "\tSetTone(\"red\", MONOCHROME);\n"
    "\tSetComposite(\"red\", 4, 0, \"stamp\");\n"
    "\tCreateColor(\"cover\", 1, 490, 290, 40, 40, #FFFFFF);\n"
    "\tCreateColor(\"ink\", 3, 500, 300, 8, 8, #FFFF00);\n"
    "\tSetSurface(\"ink\", \"canvas\");\n"
    "\tCreateColor(\"victim\", 2, 300, 300, 8, 8, #FFFFFF);\n"
    "\tSetAlias(\"victim\", \"gone\");\n"
    "\tDelete(\"@gone\");\n"
    "\t$done = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

// Equal within one step per byte: the alpha blend of an image with an alpha flag scales
// by 255/256.
bool near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1) return false;
  return true;
}

TEST(SetEndToEnd, ToneCompositeSurfaceAndDeleteThroughAnAlias) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  vars_clear_scene();

  // The red image toned grey, computed on its own.
  Image* grey = image_create(4, 1, 0xFF0000, 255);
  ASSERT_EQ(image_tone(grey, 759), 1);
  const uint32_t toned = image_row(grey, 0)[0];
  image_release(&grey);

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$done") == 1; }, 4, 20));
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* first = root_first_object(g_scene_roots.context_id);
  EXPECT_EQ(obj_find_path(first, "victim"), nullptr);
  SceneObject* canvas = obj_find_path(first, "canvas");
  ASSERT_NE(canvas, nullptr);
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(3));

  std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  auto at = [&](int x, int y) { return frame[size_t(y) * FRAME_WIDTH + size_t(x)]; };
  const uint8_t g = uint8_t(toned);
  EXPECT_EQ(uint8_t(toned >> 8), g);
  EXPECT_EQ(uint8_t(toned >> 16), g);
  const struct {
    int x, y;
    uint32_t bgra;
    const char* what;
  } points[] = {
      {5, 5, 0xFF000080, "surface as background"},
      {10, 10, toned, "toned, first pixel"},
      {13, 13, toned, "toned, left of the stamp"},
      {14, 10, 0xFF00FF00, "stamp, first pixel"},
      {17, 13, 0xFF00FF00, "stamp, last pixel"},
      {300, 300, 0xFF000080, "deleted through its alias"},
      {500, 300, 0xFFFFFFFF, "cover: the ink drew into the surface, not the frame"},
  };
  for (const auto& p : points)
    EXPECT_TRUE(near(at(p.x, p.y), p.bgra)) << p.what << ": " << std::hex << at(p.x, p.y);
  ASSERT_TRUE(engine.lock_scene());
  const Image* surface = canvas->sprite->image;
  EXPECT_TRUE(near(image_row(surface, 300)[500], 0xFFFFFF00)) << std::hex
                                                            << image_row(surface, 300)[500];
  EXPECT_TRUE(near(image_row(surface, 300)[490], 0xFF000080));
  engine.unlock_scene();
  engine.stop();
  vars_clear_scene();
}

// A picture faded out and moved, then given a new image: the new one stands where the old
// one was moved to and shows at full opacity, so fading it in again starts from a visible
// picture; the fade of the old one does not carry over.
TEST(SetEndToEnd, SetImageAfterAFadeOutShowsTheNewPictureOpaqueInPlace) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("a.png", png_write_words(8, 8, std::vector<uint32_t>(64, 0xFFFF0000u)));
  folder.write("b.png", png_write_words(16, 16, std::vector<uint32_t>(256, 0xFF00FF00u)));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
               "\tCreateTexture(\"o\", 1, 40, 30, \"a.png\");\n"
               "\tFade(\"o\", 100, 0, NULL, TRUE);\n"
               "\tMove(\"o\", 100, 200, 100, NULL, TRUE);\n"
               "\tSetImage(\"o\", \"b.png\");\n"
               "\tPosition(\"o\", $x, $y);\n"
               "\t$done = 1;\n"
               "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
               "}\n");
  vars_clear_scene();
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$done") == 1; }, 4, 20));
  EXPECT_EQ(number_of("$x"), 200);
  EXPECT_EQ(number_of("$y"), 100);
  ASSERT_TRUE(engine.lock_scene());
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(3));
  const std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  auto at = [&](int x, int y) { return frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF; };
  EXPECT_EQ(at(200, 100), 0x00FF00u);
  EXPECT_EQ(at(215, 115), 0x00FF00u);
  EXPECT_EQ(at(216, 116), 0u);
  EXPECT_EQ(at(40, 30), 0u);
  engine.stop();
  vars_clear_scene();
}

}  // namespace
