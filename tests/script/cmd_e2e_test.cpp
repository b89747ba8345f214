// Create and Load commands end to end: a start script makes one object of each kind at
// known places and parks in a select; the test lets the render thread draw a frame and
// reads its pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=CommandE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

const char kStart[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateColor(\"red\", 1, 10, 10, 8, 4, #FF0000);\n"
    "\tCreateTexture(\"tex\", 2, 100, 10, \"a.png\");\n"
    "\tCreateClipTexture(\"clip\", 2, 200, 10, 1, 0, 2, 2, \"a.png\");\n"
    "\tCreateDifferenceTexture(\"diff\", 2, 300, 10, \"a.png\", \"b.png\");\n"
    "\tCreateFrame(\"frame\", 2, 400, 100, \"#102030\", \"a.png\");\n"
    "\tLoadImage(\"loaded\", \"a.png\");\n"
    "\tCreateTexture(\"fromload\", 2, 500, 10, \"loaded\");\n"
    "\tLoadColor(\"lcolour\", 4, 4, #FFFF00);\n"
    "\tCreateTexture(\"fromcolour\", 2, 520, 10, \"lcolour\");\n"
    "\tLoadClipImage(\"lclip\", 2, 0, 2, 2, \"a.png\");\n"
    "\tCreateTexture(\"fromclip\", 2, 540, 10, \"lclip\");\n"
    "\tCreateSurface(\"surface\", 2, 0, 0, TRUE);\n"
    "\tCreateWindow(\"win\", 3, 600, 10, 4, 4, TRUE);\n"
    "\tCreateColor(\"win/child\", 4, 0, 0, 16, 16, #00FF00);\n"
    "\tCreateName(\"node\");\n"
    "\tCreateChoice(\"choice\");\n"
    "\tCreateScrollbar(\"bar\", 2, 700, 10, 700, 210, 0, VERTICAL, \"a.png\");\n"
    "\tCreateCamera(\"camera\", 0, 0, 500);\n"
    "\tCreateCube(\"cube\", -5, \"sq.png\", \"sq.png\", \"sq.png\", \"sq.png\", \"sq.png\", "
    "\"sq.png\");\n"
    "\tCreateMask(\"mask\", 2, 100, 300, \"a.png\", FALSE);\n"
    "\tCreateStencil(\"stencil\", 2, 200, 300, 255, \"a.png\", FALSE);\n"
    "\tCreateProcess(\"proc\", 0, 0, 0, \"maker\");\n"
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n"
    "cut maker\n{\n"
    "\tCreateColor(\"box\", 5, 800, 10, 4, 4, #0000FF);\n"
    "begin:\n"
    "}\n";

// An opaque 4x2 picture (BGRA words) and the same with one pixel of another colour.
const std::vector<uint32_t> kPicture = {0xFF302010, 0xFF312111, 0xFF322212, 0xFF332313,
                                        0xFF605040, 0xFF615141, 0xFF625242, 0xFF635343};

TEST(CommandEndToEnd, EveryKindIsMadeAndDrawnWhereTheScriptPutsIt) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt", std::string(kStart));
  folder.write("a.png", png_write_words(4, 2, kPicture));
  std::vector<uint32_t> changed = kPicture;
  changed[5] = 0xFF0000FF;
  folder.write("b.png", png_write_words(4, 2, changed));
  folder.write("sq.png", png_write_words(2, 2, std::vector<uint32_t>(4, 0xFFFFFFFF)));
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  // The creator of the process waits for its park in 4 ms steps of the test clock.
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$ready") == 1; }, 4, 20));
  ASSERT_TRUE(engine.lock_scene());
  int missing = 0;
  for (const char* name : {"bg", "red", "tex", "clip", "diff", "frame", "loaded", "fromload",
                           "lcolour", "fromcolour", "lclip", "fromclip", "surface", "win",
                           "win/child", "node", "choice", "choice/MouseClick", "bar", "camera",
                           "cube", "mask", "stencil", "proc", "proc/box"}) {
    bool found = false;
    for (SceneRoot* r = &g_scene_roots; r && !found; r = r->next)
      if (r->context_id != -1 && obj_find_path(root_first_object(r->context_id), name))
        found = true;
    EXPECT_TRUE(found) << name;
    missing += !found;
  }
  ASSERT_EQ(missing, 0);
  // The render thread holds the scene lock through its frame pacing: go live while this
  // thread holds it.
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(2));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  auto at = [&](int x, int y) { return frame[size_t(y) * FRAME_WIDTH + size_t(x)]; };
  struct Point {
    int x, y;
    uint32_t bgra;
    const char* what;
  } points[] = {
      {5, 5, 0xFF000000, "background"},
      {10, 10, 0xFFFF0000, "colour, first pixel"},
      {17, 13, 0xFFFF0000, "colour, last pixel"},
      {18, 13, 0xFF000000, "right of the colour"},
      {200, 10, kPicture[1], "clip, first pixel"},
      {201, 11, kPicture[6], "clip, last pixel"},
      {202, 10, 0xFF000000, "clip, transparent rest"},
      {300, 10, 0xFF000000, "difference, unchanged pixel"},
      // A new transparent image (kind 3) draws through the alpha blend: 255/256 of the
      // colour over the black background.
      {301, 11, 0xFF605040, "difference, changed pixel"},
      {400, 100, kPicture[0], "frame, the image"},
      {520, 10, 0xFFFFFF00, "colour from LoadColor"},
      {540, 10, kPicture[2], "cut-out from LoadClipImage"},
      {603, 13, 0xFF00FF00, "window child inside"},
      {604, 10, 0xFF000000, "window child clipped right"},
      {600, 14, 0xFF000000, "window child clipped below"},
      {700, 10, kPicture[0], "scroll bar thumb"},
      {800, 10, 0xFF0000FF, "the process's own object"},
  };
  for (const Point& p : points) EXPECT_EQ(at(p.x, p.y), p.bgra) << p.what;
  // Whole rectangles: the texture and the one drawn from the LoadImage object.
  for (int base : {100, 500})
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 4; x++)
        EXPECT_EQ(at(base + x, 10 + y), kPicture[size_t(y * 4 + x)]) << base << " " << x << "," << y;
  engine.stop();
  vars_clear_scene();
}

// CreateWindow with a width or height of 0 makes a container whose children are made and
// clipped away; a negative size is refused, and so is everything named below it.
TEST(CommandEndToEnd, AWindowOfNoSizeHoldsItsChildrenUnseen) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  std::string body = "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  struct Window {
    const char* name;
    const char* size;
    bool made;
  } windows[] = {{"none", "0, 0", true}, {"flat", "0, 20", true}, {"thin", "20, 0", true},
                 {"negative", "-4, 20", false}};
  int x = 100;
  for (const Window& w : windows) {
    body += std::string("\tCreateWindow(\"") + w.name + "\", 3, " + std::to_string(x) +
            ", 100, " + w.size + ", TRUE);\n";
    body += std::string("\tCreateColor(\"") + w.name + "/child\", 4, 0, 0, 16, 16, #00FF00);\n";
    x += 100;
  }
  folder.write("start.txt", "\nchapter main\n{\n" + body +
                                "\t$ready = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n");
  vars_clear_scene();

  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$ready") == 1; }, 4, 20));
  ASSERT_TRUE(engine.lock_scene());
  for (const Window& w : windows) {
    const std::string child = std::string(w.name) + "/child";
    bool window_found = false, child_found = false;
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (r->context_id != -1) {
        window_found |= obj_find_path(root_first_object(r->context_id), w.name) != nullptr;
        child_found |= obj_find_path(root_first_object(r->context_id), child.c_str()) != nullptr;
      }
    EXPECT_EQ(window_found, w.made) << w.name;
    EXPECT_EQ(child_found, w.made) << child;
  }
  scene_set_live(1);
  engine.unlock_scene();
  ASSERT_TRUE(engine.step(2));
  const std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  for (size_t i = 0; i < frame.size(); i++)
    if (frame[i] != 0xFF000000u) {
      ADD_FAILURE() << "drawn at " << i % FRAME_WIDTH << "," << i / FRAME_WIDTH;
      break;
    }
  engine.stop();
  vars_clear_scene();
}

// A window inside a window shows its children only where both windows lie: the inner window
// reaches past the outer one on every side, and its picture fills the inner window.
TEST(CommandEndToEnd, AWindowInsideAWindowShowsOnlyWhereBothLie) {
  GameFolder folder;
  folder.write("system/System.ini", std::string(kSystemIni));
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
               "\tCreateWindow(\"outer\", 3, 100, 100, 100, 100, TRUE);\n"
               "\tCreateWindow(\"outer/inner\", 4, -50, -50, 300, 300, TRUE);\n"
               "\tCreateColor(\"outer/inner/c\", 5, 0, 0, 300, 300, #00FF00);\n"
               "\t$ready = 1;\n\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n}\n");
  vars_clear_scene();
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$ready") == 1; }, 4, 20));
  ASSERT_TRUE(engine.step(2));
  const std::vector<uint32_t> frame = engine.frame();
  ASSERT_EQ(frame.size(), size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  int wrong = 0;
  for (int y = 0; y < 400; y++)
    for (int x = 0; x < 400; x++) {
      const bool inside = x >= 100 && x < 200 && y >= 100 && y < 200;
      const uint32_t want = inside ? 0xFF00FF00u : 0xFF000000u;
      if (frame[size_t(y) * FRAME_WIDTH + x] != want && wrong++ == 0)
        ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << frame[size_t(y) * FRAME_WIDTH + x];
    }
  EXPECT_EQ(wrong, 0);
  engine.stop();
  vars_clear_scene();
}

}  // namespace
