// The scene end to end in the running engine: a game folder of PNG images, objects built
// with the constructors on a root of the test's own, the render thread stepped on the test
// clock; every frame equals the same Sprites drawn by sprite_draw over the dirty rectangle
// the pass composed, and a change reaches only its own area.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../graphics/span_fixture.h"
#include "core/system.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "script/var.h"
#include "var_read.h"

namespace {

const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SceneE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";
const char kStartScript[] = "\nchapter main\n{\n}\n";
constexpr int kId = 7;

// An RGB (colour type 2) or RGBA (6) image whose bytes vary with x and y.
Bytes png_image(int w, int h, bool alpha, int seed) {
  PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colour_type = alpha ? 6 : 2;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      spec.pixels.push_back(uint8_t(x * 3 + seed));
      spec.pixels.push_back(uint8_t(y * 5 + seed * 7));
      spec.pixels.push_back(uint8_t((x + y) * 2 + seed * 13));
      if (alpha) spec.pixels.push_back(uint8_t((x * 4 + y * 2) & 0xFF));
    }
  return png_write(spec);
}

DirtyRect whole() { return DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0}; }

class SceneEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("start.txt", kStartScript);
    folder_.write("bg.png", png_image(FRAME_WIDTH, FRAME_HEIGHT, false, 1));
    folder_.write("alpha.png", png_image(120, 90, true, 2));
    folder_.write("soft.png", png_image(160, 100, false, 3));
    folder_.write("add.png", png_image(100, 80, false, 4));
    folder_.write("over.png", png_image(90, 120, false, 5));
    folder_.write("child.png", png_image(260, 200, true, 6));
    folder_.write("small.png", png_image(40, 30, false, 7));
    engine_ = std::make_unique<EngineHarness>(folder_);
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(engine_->lock_scene());
    ASSERT_EQ(scene_root_add(kId), 1);
    engine_->unlock_scene();
  }
  void TearDown() override {
    g_text_erase.store(0);
    if (engine_ && engine_->running()) {
      if (engine_->lock_scene()) {
        engine_->advance(100);
        scene_set_overlay(nullptr, nullptr);
        scene_root_remove(kId);
        engine_->unlock_scene();
      }
      engine_->stop();
    }
    engine_.reset();
    // The stopped engine leaves its quit flag set; the scene tests after these start from a
    // process that is not quitting.
    g_quit.store(0);
  }

  // An image object from a file of the folder; under the scene lock.
  static SceneObject* image(const char* path, const char* file, int z, int x, int y,
                            int blend = BLEND_NORMAL, int opacity = 255) {
    Sprite* s = sprite_from_file(file);
    if (!s) return nullptr;
    sprite_set_blend_mode(s, blend);
    s->opacity = uint8_t(opacity);
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    if (!obj_create_image(kId, path, "", "", z, xs.c_str(), ys.c_str(), s)) {
      sprite_release(&s);
      return nullptr;
    }
    return obj_find_path(root_first_object(kId), path);
  }

  // The scene of every test: an opaque background, alpha, translucent, add and overlay
  // Sprites, and a window clipping a larger child.
  void build() {
    ASSERT_TRUE(engine_->lock_scene());
    ASSERT_NE(image("bg", "bg.png", 0, 0, 0), nullptr);
    ASSERT_NE(image("alpha", "alpha.png", 10, 100, 80), nullptr);
    ASSERT_NE(image("soft", "soft.png", 20, 180, 120, BLEND_NORMAL, 128), nullptr);
    ASSERT_NE(image("add", "add.png", 30, 400, 200, BLEND_ADD), nullptr);
    ASSERT_NE(image("over", "over.png", 40, 460, 240, BLEND_OVERLAY), nullptr);
    ASSERT_EQ(obj_create_window(kId, "win", "", "", "TRUE", 50, "650", "300", "150", "120"), 1);
    ASSERT_NE(image("win/c", "child.png", 0, -30, -20), nullptr);
    engine_->unlock_scene();
  }

  // The object's Sprite and where it draws, under the scene lock.
  static SceneObject* find(const char* path) {
    return obj_find_path(root_first_object(kId), path);
  }

  // Under the scene lock: `before` with every Sprite that should draw drawn over `dirty` in
  // list order, by sprite_draw alone.
  static std::vector<uint32_t> expected(const std::vector<uint32_t>& before, DirtyRect dirty) {
    TestTarget target;
    target.pixels = before;
    const DirtyRect saved = g_dirty_rect;
    {
      TestFrame frame(target);
      for (RenderNode* n = render_list_head()->head.next; n; n = n->next) {
        SceneObject* o = n->object;
        if (!o->sprite || !o->drawing_enabled || (o->hideable && g_text_erase.load())) continue;
        g_dirty_rect = dirty;
        sprite_draw(o->sprite, nullptr);
      }
    }
    g_dirty_rect = saved;
    return target.pixels;
  }

  // Makes a change under the scene lock, steps one pass and checks the frame against the
  // Sprites drawn over the rectangle the change left dirty; returns that rectangle.
  DirtyRect change_and_check(const char* what, const std::function<void()>& change) {
    SCOPED_TRACE(what);
    const std::vector<uint32_t> before = engine_->frame();
    EXPECT_TRUE(engine_->lock_scene());
    change();
    const DirtyRect dirty = g_dirty_rect;
    const std::vector<uint32_t> want = expected(before, dirty);
    engine_->unlock_scene();
    EXPECT_FALSE(dirty.empty);
    EXPECT_TRUE(engine_->step());
    const std::vector<uint32_t> after = engine_->frame();
    EXPECT_TRUE(after == want);
    // Nothing outside the rectangle moved, and something inside did (rows run from top up
    // to bottom, columns from left up to right: what is drawn is what is presented).
    int changed = 0;
    for (int y = 0; y < FRAME_HEIGHT; y++)
      for (int x = 0; x < FRAME_WIDTH; x++) {
        const size_t i = size_t(y) * FRAME_WIDTH + x;
        if (after[i] == before[i]) continue;
        changed++;
        if (x < dirty.left || x >= dirty.right || y < dirty.top || y >= dirty.bottom) {
          ADD_FAILURE() << "pixel (" << x << "," << y << ") changed outside the area";
          return dirty;
        }
      }
    EXPECT_GT(changed, 0);
    return dirty;
  }

  GameFolder folder_;
  std::unique_ptr<EngineHarness> engine_;
};

bool same_rect(const DirtyRect& a, int l, int t, int r, int b) {
  return a.left == l && a.top == t && a.right == r && a.bottom == b;
}

TEST_F(SceneEndToEnd, FrameEqualsTheSpritesAndEachChangeStaysInItsArea) {
  build();
  ASSERT_TRUE(engine_->lock_scene());
  const std::vector<uint32_t> black(size_t(FRAME_WIDTH) * FRAME_HEIGHT, 0);
  scene_set_live(1);  // enables drawing of everything built so far
  const std::vector<uint32_t> full = expected(black, whole());
  engine_->unlock_scene();
  ASSERT_TRUE(engine_->step(2));
  std::vector<uint32_t> frame = engine_->frame();
  ASSERT_EQ(frame.size(), full.size());
  EXPECT_TRUE(frame == full) << "the first live pass draws the whole scene";
  // The window clips its child: nothing of the child beyond the window's right edge.
  EXPECT_EQ(frame[size_t(350) * FRAME_WIDTH + 820], full[size_t(350) * FRAME_WIDTH + 820]);

  struct Case {
    const char* what;
    std::function<void()> change;
    int left, top, right, bottom;  // the area the change leaves dirty
  };
  const Case cases[] = {
      {"moving the alpha Sprite",
       [] {
         SceneObject* o = find("alpha");
         obj_mark_dirty(o);
         o->sprite->x = 130;
         o->sprite->y = 95;
         sprite_project(o->sprite->transform, nullptr, FRAME_HEIGHT, 130, 95);
         obj_mark_dirty(o);
       },
       100, 80, 250, 185},
      {"deleting the add Sprite", [] { EXPECT_EQ(scene_delete(kId, "add"), 1); }, 400, 200, 500,
       280},
      {"hiding a Hideable object under text erase",
       [] {
         SceneObject* o = find("over");
         o->hideable = 1;
         g_text_erase.store(1);
         obj_mark_dirty(o);
       },
       460, 240, 550, 360},
      {"showing it again",
       [] {
         g_text_erase.store(0);
         obj_mark_dirty(find("over"));
       },
       460, 240, 550, 360},
  };
  for (const Case& c : cases) {
    const DirtyRect dirty = change_and_check(c.what, c.change);
    EXPECT_TRUE(same_rect(dirty, c.left, c.top, c.right, c.bottom))
        << c.what << ": " << dirty.left << "," << dirty.top << "," << dirty.right << ","
        << dirty.bottom;
  }
}

TEST_F(SceneEndToEnd, ObjectsCreatedWhileHeldAppearWhenLiveAndTheOverlayComesAndGoes) {
  build();
  ASSERT_TRUE(engine_->lock_scene());
  scene_set_live(1);
  engine_->unlock_scene();
  ASSERT_TRUE(engine_->step(2));
  const std::vector<uint32_t> shown = engine_->frame();

  // Held: neither a new object nor a move reaches the frame, however long it is held.
  ASSERT_TRUE(engine_->lock_scene());
  scene_set_live(0);
  ASSERT_NE(image("late", "small.png", 60, 300, 400), nullptr);
  SceneObject* alpha = find("alpha");
  obj_mark_dirty(alpha);
  alpha->sprite->x = 20;
  sprite_project(alpha->sprite->transform, nullptr, FRAME_HEIGHT, 20, 80);
  obj_mark_dirty(alpha);
  engine_->unlock_scene();
  for (int i = 0; i < 3; i++) {
    engine_->advance(100);
    engine_->pump();
  }
  EXPECT_TRUE(engine_->frame() == shown);

  ASSERT_TRUE(engine_->lock_scene());
  scene_set_live(1);
  const std::vector<uint32_t> with_late = expected(shown, whole());
  engine_->unlock_scene();
  ASSERT_TRUE(engine_->step(2));
  const std::vector<uint32_t> live = engine_->frame();
  EXPECT_TRUE(live == with_late);
  EXPECT_FALSE(live == shown);

  // The screen capture is the frame, made opaque.
  ASSERT_TRUE(engine_->lock_scene());
  Image* capture = image_capture_screen(FRAME_WIDTH, 0);
  engine_->unlock_scene();
  ASSERT_NE(capture, nullptr);
  bool equal = true;
  for (int y = 0; y < FRAME_HEIGHT && equal; y++)
    for (int x = 0; x < FRAME_WIDTH && equal; x++)
      equal = image_row(capture, y)[x] == (live[size_t(y) * FRAME_WIDTH + x] | 0xFF000000u);
  EXPECT_TRUE(equal);
  image_release(&capture);

  // An overlay covers the whole frame while set; the scene returns once it is gone.
  Sprite* frames[2] = {sprite_from_file("bg.png"), nullptr};
  ASSERT_NE(frames[0], nullptr);
  frames[0]->clip = &g_root_window.clip32;
  sprite_project(frames[0]->transform, nullptr, FRAME_HEIGHT, 0, 0);
  ASSERT_TRUE(engine_->lock_scene());
  std::vector<uint32_t> overlay_want;
  {
    std::vector<uint32_t> black(size_t(FRAME_WIDTH) * FRAME_HEIGHT, 0);
    TestTarget target;
    target.pixels = black;
    const DirtyRect saved = g_dirty_rect;
    {
      TestFrame frame(target);
      g_dirty_rect = whole();
      sprite_draw(frames[0], nullptr);
    }
    g_dirty_rect = saved;
    overlay_want = target.pixels;
  }
  // Setting and removing an overlay present a frame on this thread: a frame period on, its
  // pacing has nothing to wait for.
  engine_->advance(100);
  ASSERT_EQ(scene_set_overlay(frames, nullptr), 1);
  engine_->unlock_scene();
  ASSERT_TRUE(engine_->step(2));
  EXPECT_TRUE(engine_->frame() == overlay_want);

  ASSERT_TRUE(engine_->lock_scene());
  engine_->advance(100);
  scene_set_overlay(nullptr, nullptr);
  engine_->unlock_scene();
  ASSERT_TRUE(engine_->step(2));
  EXPECT_TRUE(engine_->frame() == live);
}

// A script shows a picture, deletes it and waits with nothing left on the screen: the
// deleted picture leaves the frame, and the render thread, with nothing to draw, waits a
// frame period on the clock each pass instead of spinning.
TEST(EmptySceneEndToEnd, TheLastPictureDeletedLeavesTheFrameAndTheLoopWaits) {
  GameFolder folder;
  folder.write("system/System.ini",
               "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=EmptyScene\r\n"
               "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n");
  folder.write("start.txt",
               "\nchapter main\n{\n"
               "\tCreateTexture(\"pic\", 10, 100, 100, \"pic.png\");\n"
               "\t$shown = 1;\n"
               "\tWait(1000);\n"
               "\tDelete(\"pic\");\n"
               "\t$gone = 1;\n"
               "\tWait(100000);\n"
               "}\n");
  constexpr uint32_t kColour = 0xFF20C040;
  folder.write("pic.png", png_write_words(8, 8, std::vector<uint32_t>(64, kColour)));
  vars_clear_scene();
  // The stopped engine leaves its quit flag set; the tests after this one start from a
  // process that is not quitting, whichever way this one ends.
  struct QuitReset {
    ~QuitReset() {
      g_quit.store(0);
      vars_clear_scene();
    }
  } quit_reset;
  EngineHarness engine(folder);
  ASSERT_TRUE(engine.start());
  auto pixel = [&](int x, int y) {
    const std::vector<uint32_t> frame = engine.frame();
    return frame.empty() ? 0xDEADBEEFu : frame[size_t(y) * FRAME_WIDTH + size_t(x)];
  };
  ASSERT_TRUE(engine.wait_until([] { return number_of("$shown") == 1; }));
  // The Wait makes the scene live and presents at once on the script's thread, paced on the
  // clock: moved on, that pacing has nothing left to wait for.
  engine.advance(50);
  ASSERT_TRUE(engine.step(2));
  EXPECT_EQ(pixel(103, 103), kColour);

  // Past the script's Wait; the Delete queues for the scene lock, which the render thread
  // holds through its pacing: the clock moves on in small steps until it is done.
  engine.advance(1000);
  ASSERT_TRUE(engine.wait_until([&] {
    if (number_of("$gone") == 1) return true;
    engine.advance(4);
    return false;
  }));
  ASSERT_TRUE(engine.step(2));
  EXPECT_EQ(pixel(103, 103) & 0xFFFFFF, 0u) << "the deleted picture is still on the screen";

  // Each pass over the empty scene waits its frame period: the clock the passes need.
  const uint32_t period = uint32_t(display_frame_period());
  ASSERT_GT(period, 0u);
  const uint32_t before = engine.now();
  ASSERT_TRUE(engine.step(6));
  EXPECT_GE(engine.now() - before, 5 * period);
}

}  // namespace
