// The slot functions: stubs, the image and cube draws, the movie step.
#include <cmath>
#include <memory>
#include <vector>

#include "graphics/matrix.h"
#include "graphics/present.h"
#include "graphics/raster.h"
#include "scene/create.h"
#include "scene_fixture.h"

namespace {

// What a test effect draw slot saw on each call.
struct DrawCall {
  const Image* image;
  const Transform* transform;
  int x, y;
  int opacity;
};
std::vector<DrawCall> g_calls;
int g_draw_result = 1;

// Copies the sprite's fields at call time, so each trail copy drawn through a swapped-in transform
// and opacity shows up as its own entry, even though the sprite is restored afterwards.
int record_draw(Sprite* sprite, uint8_t* const*, const TransitionMap*, void*) {
  g_calls.push_back({sprite->image, sprite->transform, sprite->x, sprite->y, sprite->opacity});
  return g_draw_result;
}

class SlotTest : public SceneFixture {
 protected:
  // The text-erase and device-reset flags are globals that the cases change, so both are cleared
  // here and again in TearDown so that no test inherits them.
  void SetUp() override {
    SceneFixture::SetUp();
    g_calls.clear();
    g_draw_result = 1;
    g_text_erase.store(0);
    g_system.device_reset_pending.store(0);
  }
  void TearDown() override {
    g_text_erase.store(0);
    g_system.device_reset_pending.store(0);
    SceneFixture::TearDown();
  }

  // An object outside every tree, with a sprite at (x, y) drawn through record_draw.
  struct Loose {
    // The object and sprite are separate: the destructor body releases the sprite first, and the
    // unique_ptr member then frees the object.
    std::unique_ptr<SceneObject> object = std::make_unique<SceneObject>();
    Sprite* sprite = nullptr;
    Loose(int x, int y) {
      sprite = sprite_from_new_image(16, 8, 0x336699, 255);
      sprite->opacity = 255;
      sprite->x = x;
      sprite->y = y;
      sprite_project(sprite->transform, nullptr, FRAME_HEIGHT, x, y);
      object->sprite = sprite;
      object->drawing_enabled = 1;
      object->appeared = 1;
      // obj_draw_image is the draw slot under test, and it hands the sprite on to record_draw,
      // which stands in as the effect draw.
      object->on_draw = obj_draw_image;
      object->on_effect_draw = record_draw;
    }
    ~Loose() { sprite_release(&sprite); }
  };
};

TEST_F(SlotTest, StubsReportTheirStateAndOnlyIdleAndErasedAreIdleForWaits) {
  struct Case {
    ObjSlot stub;
    int result;
    int appeared;
    int busy;  // a wait for anything still waits on an object whose fade slot holds it
  } cases[] = {
      {obj_cb_idle, SLOT_IDLE, 0, 0},
      {obj_cb_erased, SLOT_ERASED, 1, 0},
      {obj_cb_hidden, SLOT_HIDDEN, 1, 1},
      {obj_cb_finished, SLOT_TEXT_FINISHED, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    SceneObject* o = make("o");
    // Cleared first so the check shows whether the stub itself sets it: idle leaves it at 0, and
    // the other three set it to 1.
    o->appeared = 0;
    EXPECT_EQ(c.stub(o), c.result);
    EXPECT_EQ(o->appeared, c.appeared);
    o->on_fade = c.stub;
    SceneRequest request{};
    request.result = 1;
    // With the stub in the fade slot, hidden and finished keep a wait waiting, while idle and
    // erased release it.
    EXPECT_EQ(req_wait_test(o, &request), c.busy);
    // A wait for the fade itself sees the same.
    request.compare = c.stub;
    EXPECT_EQ(req_wait_test(o, &request), c.busy);
    obj_delete(o, 1);
  }
}

TEST_F(SlotTest, ImageDrawIsGatedByTextEraseAndDrawing) {
  struct Case {
    int erase, hideable, enabled, draw_result;
    int result, draws, appeared;
  } cases[] = {
      {0, 0, 1, 1, 1, 1, 1},
      {1, 1, 1, 1, 0, 0, 1},  // hidden under text erase
      {1, 0, 1, 1, 1, 1, 1},  // erase leaves what is not hideable
      {0, 0, 0, 1, 0, 0, 1},  // drawing off
      {0, 0, 1, 0, 1, 1, 0},  // a 0 from the draw slot: not appeared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.erase << c.hideable << c.enabled << c.draw_result);
    // A fresh Loose for each case starts with appeared at 1, so the last case shows that a draw
    // slot returning 0 clears it, while disabled drawing leaves it alone.
    Loose l(10, 20);
    g_calls.clear();
    g_text_erase.store(c.erase);
    l.object->hideable = c.hideable;
    l.object->drawing_enabled = c.enabled;
    g_draw_result = c.draw_result;
    EXPECT_EQ(obj_draw_image(l.object.get()), c.result);
    EXPECT_EQ(int(g_calls.size()), c.draws);
    EXPECT_EQ(l.object->appeared, c.appeared);
  }
}

TEST_F(SlotTest, TrailCopiesAreDrawnOldestFirstBeforeOrAfterTheObject) {
  Loose l(10, 20);
  // Only two copies are in use (count 2), and the oldest is copies[1].
  std::vector<Transform> copies(TRAIL_MAX_COPIES + 1);
  Trail& t = l.object->trail;
  t.enabled = 1;
  t.count = 2;
  t.opacity = 500;
  t.copies = copies.data();
  const Transform* own = l.sprite->transform;
  // No flag set: the copies have converged and nothing but the object is drawn.
  obj_draw_image(l.object.get());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].transform, own);

  // With a flag set, both copies are drawn and the object's opacity of 255 is kept for the object
  // itself.
  t.flags[0] = 1;
  for (int order : {1, 0}) {
    SCOPED_TRACE(order);
    t.order = order;
    g_calls.clear();
    obj_draw_image(l.object.get());
    ASSERT_EQ(g_calls.size(), 3u);
    // Order 1 draws both copies before the object (object at index 2), and order 0 draws the
    // object first (copies at 1 and 2); either way copies[1] comes before copies[0].
    const int first_copy = order ? 0 : 1;
    EXPECT_EQ(g_calls[order ? 2 : 0].transform, own);
    EXPECT_EQ(g_calls[order ? 2 : 0].opacity, 255);
    EXPECT_EQ(g_calls[first_copy].transform, &copies[1]);
    EXPECT_EQ(g_calls[first_copy + 1].transform, &copies[0]);
    // The oldest copy is expected at opacity 127, against the object's 255.
    EXPECT_EQ(g_calls[first_copy].opacity, 127);
    EXPECT_EQ(l.sprite->transform, own);
    EXPECT_EQ(l.sprite->opacity, 255);
  }
  // The vector is destroyed before the Loose declared above it, so the trail must not keep
  // pointing into it.
  t.copies = nullptr;
}

// Fakes of the movie module: what the next update reports.
int g_movie_fresh = 0;
int g_movie_stopped = 0;

TEST_F(SlotTest, MovieStepMarksNewFramesAndTurnsIdleOnceTheMovieStops) {
  // The movie module's hooks are replaced by lambdas that just report g_movie_fresh and
  // g_movie_stopped.
  g_scene_hooks.movie_update = [](MovieTexture*, Image*) { return g_movie_fresh; };
  g_scene_hooks.movie_stopped = [](const MovieTexture*) { return g_movie_stopped; };
  SceneObject* o = make("movie");
  give_sprite(o, 32, 16, 40, 30);
  int dummy = 0;
  // Only a non-null pointer is needed, since the fake hooks never read it.
  o->movie = reinterpret_cast<MovieTexture*>(&dummy);
  o->on_movie = movie_step;
  o->on_draw = obj_draw_image;
  SceneRequest wait{};
  struct Step {
    int fresh, stopped;
    int result;
    bool idle_after;
  } steps[] = {{1, 0, 1, false}, {0, 0, 0, false}, {1, 1, 1, true}};
  for (const Step& s : steps) {
    g_movie_fresh = s.fresh;
    g_movie_stopped = s.stopped;
    // Reset to empty each step, so the check below shows that only a fresh frame marks the area
    // dirty.
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
    EXPECT_EQ(o->on_movie(o), s.result);
    EXPECT_EQ(o->on_movie == obj_cb_idle, s.idle_after);
    EXPECT_EQ(g_dirty_rect.empty, s.fresh ? 0 : 1);
    // A plain wait keeps waiting while movie_step is in the slot and is released once obj_cb_idle
    // replaces it.
    EXPECT_EQ(req_wait_test(o, &wait), s.idle_after ? 0 : 1);
  }
  // Cleared before deletion because it points at a local int rather than a movie.
  o->movie = nullptr;
  obj_delete(o, 1);
}

// ---- Cubes ----

class CubeSlotTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    saved_device_ = g_d3d_device;
    device_ = D3dDevice{64, 64, nullptr, nullptr};
    g_d3d_device = &device_;
    for (int i = 0; i < 6; i++) faces_[i] = image_create(4, 4, kColours[i], 255);
    ASSERT_EQ(obj_create_cube(1, "cube", "", "", 0, faces_), 1);
    object_ = find("cube");
    object_->drawing_enabled = 1;
    object_->on_effect_draw = record_draw;
    cube_ = object_->cube;
    // The cube renders into this image, and pixel() reads it.
    image_ = cube_->sprite->image;
  }
  void TearDown() override {
    obj_delete(object_, 1);
    for (Image*& f : faces_) image_release(&f);
    g_d3d_device = saved_device_;
    SlotTest::TearDown();
  }
  // Each face is one solid colour, so any interior pixel gives it.
  uint32_t face_colour(int f) const { return image_row(faces_[f], 1)[1]; }
  uint32_t pixel(int x, int y) const { return image_row(image_, y)[x]; }

  // Where the point of the cube's own space lands on its image.
  void project(const double p[3], double* x, double* y) const {
    float m[16];
    matrixf_multiply(m, cube_->world, cube_->projection);
    double c[4];
    // Treats p as a row vector times world then projection, giving clip coordinates.
    for (int j = 0; j < 4; j++) c[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j];
    *x = (c[0] / c[3] + 1) * 512;
    *y = (1 - c[1] / c[3]) * 288;
  }

  static constexpr uint32_t kColours[6] = {0xFF0000, 0x00FF00, 0x0000FF,
                                          0xFFFF00, 0x00FFFF, 0xFF00FF};
  D3dDevice device_{};
  D3dDevice* saved_device_ = nullptr;
  Image* faces_[6] = {};
  SceneObject* object_ = nullptr;
  Cube* cube_ = nullptr;
  Image* image_ = nullptr;
};

TEST_F(CubeSlotTest, FacesTurnedAboutYShowTheirColoursOnBlack) {
  // The eye looks down -z into the open box 1200 away: the far wall in the middle, the four
  // side walls around it, the near wall culled, black outside the box's opening.
  cube_->z = -1200;
  struct Case {
    double angle;
    int far_wall;
  } cases[] = {{0, 0}, {90, 2}, {180, 1}, {270, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    cube_->angle_y = c.angle;
    cube_update_matrices(cube_);
    g_calls.clear();
    ASSERT_EQ(obj_draw_cube(object_), 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].image, image_);
    EXPECT_EQ(pixel(512, 288), face_colour(c.far_wall));
    int walls = 0;
    for (int f = 0; f < 6; f++) {
      double centre[3] = {0, 0, 0};
      for (int v = 0; v < 4; v++)
        for (int k = 0; k < 3; k++) centre[k] += cube_->vertices[f * 4 + v][k] / 4;
      // The wall that turned towards the eye is the near one.
      double turned_z = -centre[0] * std::sin(c.angle * M_PI / 180) +
                        centre[2] * std::cos(c.angle * M_PI / 180);
      // After the turn, a centre with z above 250 is the wall facing the eye, which is culled; the
      // other five must each show their colour.
      if (turned_z > 250) continue;
      double x, y;
      project(centre, &x, &y);
      SCOPED_TRACE(f);
      EXPECT_EQ(pixel(int(std::lround(x)), int(std::lround(y))), face_colour(f));
      walls++;
    }
    EXPECT_EQ(walls, 5);
    // Points at the edges and corners fall outside the box's opening and must be opaque black.
    for (auto [x, y] : {std::pair{10, 288}, {1013, 288}, {5, 5}, {1018, 570}})
      EXPECT_EQ(pixel(x, y), 0xFF000000u);
    bool opaque = true;
    // Every pixel has full alpha, including the black background.
    for (int y = 0; y < 576 && opaque; y++)
      for (int x = 0; x < 1024 && opaque; x++) opaque = pixel(x, y) >> 24 == 0xFF;
    EXPECT_TRUE(opaque);
  }
}

TEST_F(CubeSlotTest, NothingIsDrawnWhileTheDeviceWaitsForAReset) {
  cube_->z = -1200;
  cube_update_matrices(cube_);
  // A marker colour shows whether the image is rendered again.
  raster_clear(image_, 0x12345678);
  g_system.device_reset_pending.store(1);
  // While a reset is pending, the draw returns 0, calls no effect draw, leaves the image untouched
  // and flags the cube for redraw.
  EXPECT_EQ(obj_draw_cube(object_), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(cube_->redraw, 1);
  EXPECT_EQ(pixel(512, 288), 0x12345678u);
  // Back again: rendered once more, then drawn.
  g_system.device_reset_pending.store(0);
  // Once the reset clears, the flagged cube is rendered and drawn, and its redraw flag is cleared.
  EXPECT_EQ(obj_draw_cube(object_), 1);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(cube_->redraw, 0);
  EXPECT_EQ(pixel(512, 288), face_colour(0));
  // Opacity 0 draws nothing and flags the cube the same way.
  cube_->sprite->opacity = 0;
  EXPECT_EQ(obj_draw_cube(object_), 0);
  EXPECT_EQ(cube_->redraw, 1);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(CubeSlotTest, ARotatedCubeIsRenderedAgain) {
  cube_->z = -1200;
  cube_update_matrices(cube_);
  ASSERT_EQ(obj_draw_cube(object_), 1);
  EXPECT_EQ(pixel(512, 288), face_colour(0));
  cube_->angle_y = 180;
  cube_update_matrices(cube_);
  // After the turn to 180, the matrices are rebuilt and the next draw re-renders, so the centre
  // changes from face 0 to face 1.
  ASSERT_EQ(obj_draw_cube(object_), 1);
  EXPECT_EQ(pixel(512, 288), face_colour(1));
}

}  // namespace
