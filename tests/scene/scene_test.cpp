/*
 * Exercises the scene module on the fixture's single root: the animation time step against the
 * test clock, composition of the render list into a dirty rectangle, the per-frame step that runs
 * each object's slots, and the scene system with its render thread started and stopped.
 * Composition tests give every layer a draw callback that logs its name and the dirty rows it was
 * handed, so drawing order and row trims can be compared as plain lists; the last composition test
 * instead compares the composed bytes with each Sprite drawn in turn. Step tests replace every
 * slot with a logging function whose result the test sets by index. SystemTest does without the
 * fixture and calls scene_init itself, and its TearDown stops the scene before the events and
 * threads go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "scene_fixture.h"

namespace {

using Names = std::vector<std::string>;

// ---- Animation clock ----

using ClockTest = SceneFixture;

// Each case sets the test clock to `now` and expects the step for the time since `start` both
// returned and added to the counter, which starts at 7 so that an overwrite would show. One 16 ms
// period gives 65536 and rate 2 doubles it to 131072; from 0xFFFFFFF8 to 8 is also 16 ms, so the
// elapsed time is taken across the clock's wrap.
TEST_F(ClockTest, AnimTimeStepCountsFramePeriods) {
  struct Case {
    const char* what;
    int state;
    int speed_index;  // 1-based play speed; 0 = default
    int rate;
    uint32_t start, now;
    uint32_t step;
  };
  const Case cases[] = {
      {"one period", STATE_RUNNING, 0, 1, 1000, 1016, 65536},
      {"33 ms at 1.5", STATE_RUNNING, 4, 1, 1000, 1033, 200704},
      {"70,000 ms wraps the shifted count", STATE_RUNNING, 0, 1, 1000, 71000, 18284544},
      {"clock wrap", STATE_RUNNING, 0, 1, 0xFFFFFFF8u, 8, 65536},
      {"rate 2", STATE_RUNNING, 0, 2, 1000, 1016, 131072},
      {"system scene runs at 1.0", STATE_SYSTEM_SCRIPT, 4, 1, 1000, 1016, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state matters: under STATE_SYSTEM_SCRIPT the speed index 4 is not applied and one period
    // still gives 65536.
    g_state.store(c.state);
    g_play_speed_index.store(c.speed_index);
    g_fixture_now = c.now;
    int counter = 7;
    EXPECT_EQ(anim_time_step(&counter, &c.rate, c.start), c.step);
    EXPECT_EQ(uint32_t(counter), 7 + c.step);
  }
  // The speed index goes back to default first so it cannot leak into later tests; in
  // STATE_LOADING the call returns a value equal to STATE_LOADING and leaves the counter at 7.
  g_play_speed_index.store(0);
  g_state.store(STATE_LOADING);
  int counter = 7, rate = 1;
  g_fixture_now = 5000;
  EXPECT_EQ(anim_time_step(&counter, &rate, 1000), uint32_t(STATE_LOADING));
  EXPECT_EQ(counter, 7);
}

// ---- Composition: cover search and trims ----

struct Seen {
  std::string name;
  int top, bottom;
};
// Filled by record_draw in drawing order and cleared by each compose, so a test reads the draws of
// one pass only.
std::vector<Seen> g_seen;

// Draw callback of every layer: it logs the object together with the dirty rectangle's rows at the
// moment of drawing, which shows how composition trimmed the rows for that layer.
int record_draw(SceneObject* o) {
  g_seen.push_back({o->name, g_dirty_rect.top, g_dirty_rect.bottom});
  return 1;
}

class ComposeTest : public SceneFixture {
 protected:
  // Layers are made bottom first, so in these tests later layers draw over earlier ones; the
  // opacity overrides give_sprite's 255 and the logging callback replaces drawing.
  SceneObject* layer(const char* name, int w, int h, int x, int y, int opacity = 255) {
    SceneObject* o = make(name);
    give_sprite(o, w, h, x, y);
    o->sprite->opacity = uint8_t(opacity);
    o->on_draw = record_draw;
    return o;
  }
  // Composes once with the given dirty rectangle; pacing never waits.
  std::vector<Seen> compose(int left, int top, int right, int bottom) {
    g_seen.clear();
    // The last field 0 marks the rectangle as not empty; an empty one is all -1 with 1.
    g_dirty_rect = DirtyRect{left, top, right, bottom, 0};
    g_display.last_frame_time = g_fixture_now - 1000;
    scene_compose();
    return g_seen;
  }
};

// Equality and printing let gtest compare and show lists of Seen; rows print as a half-open range
// from top to bottom.
bool operator==(const Seen& a, const Seen& b) {
  return a.name == b.name && a.top == b.top && a.bottom == b.bottom;
}
void PrintTo(const Seen& s, std::ostream* os) { *os << s.name << "[" << s.top << "," << s.bottom << ")"; }

// The full-screen opaque bg covers the dirty rectangle, so scene_first_visible starts at it and
// reports no clear; `under` below it is never drawn, while the half-opaque `top` is drawn over it.
TEST_F(ComposeTest, OpaqueBackgroundStartsTheDraw) {
  layer("under", 64, 64, 0, 0);
  layer("bg", FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  layer("top", 32, 32, 120, 120, 128);
  int clear = -1;
  g_dirty_rect = DirtyRect{100, 100, 200, 200, 0};
  ASSERT_NE(scene_first_visible(&clear), nullptr);
  EXPECT_EQ(clear, 0);
  EXPECT_EQ(compose(100, 100, 200, 200),
            (std::vector<Seen>{{"bg", 100, 200}, {"top", 100, 200}}));
  EXPECT_TRUE(g_dirty_rect.empty) << "presented";
  // With bg covering the whole rectangle nothing is left uncovered, so the check gives 0.
  EXPECT_EQ(scene_dirty_uncovered(), 0);
}

// Marking bg's image IMAGE_HAS_ALPHA means it can no longer hide what lies below, so the search
// reports a clear and all three layers draw, bottom first.
TEST_F(ComposeTest, BackgroundWithAlphaDrawsEverything) {
  layer("under", 64, 64, 0, 0);
  layer("bg", FRAME_WIDTH, FRAME_HEIGHT, 0, 0)->sprite->image->format = IMAGE_HAS_ALPHA;
  layer("top", 32, 32, 120, 120, 128);
  int clear = -1;
  g_dirty_rect = DirtyRect{100, 100, 200, 200, 0};
  scene_first_visible(&clear);
  EXPECT_EQ(clear, 1);
  EXPECT_EQ(compose(100, 100, 200, 200),
            (std::vector<Seen>{{"under", 100, 200}, {"bg", 100, 200}, {"top", 100, 200}}));
  // compose emptied the dirty rectangle, so it is set again before asking whether it is left
  // uncovered.
  g_dirty_rect = DirtyRect{100, 100, 200, 200, 0};
  EXPECT_EQ(scene_dirty_uncovered(), 1);
}

// The opaque bar covers rows 0..99 over the whole width, so the half-transparent layer below it is
// drawn only from row 100 to 576; layers from the bar upward keep all rows.
TEST_F(ComposeTest, TopBarTrimsTheRowsItCovers) {
  layer("under", FRAME_WIDTH, FRAME_HEIGHT, 0, 0, 128);
  layer("bar", FRAME_WIDTH, 100, 0, 0);
  layer("top", 32, 32, 10, 10, 128);
  EXPECT_EQ(compose(0, 0, FRAME_WIDTH, FRAME_HEIGHT),
            (std::vector<Seen>{{"under", 100, 576}, {"bar", 0, 576}, {"top", 0, 576}}));
  // A bottom bar gives the bottom rows back the same way.
  find("bar")->sprite->y = 476;
  // The transform is projected again for the new y, as give_sprite does; with the bar on rows
  // 476..575, `under` is drawn from row 0 to 476.
  sprite_project(find("bar")->sprite->transform, nullptr, FRAME_HEIGHT, 0, 476);
  EXPECT_EQ(compose(0, 0, FRAME_WIDTH, FRAME_HEIGHT),
            (std::vector<Seen>{{"under", 0, 476}, {"bar", 0, 576}, {"top", 0, 576}}));
}

// A bar drawn through a window whose transform carries a z rotation is not used to trim, so
// `under` keeps all 576 rows.
TEST_F(ComposeTest, BarInARotatedWindowTrimsNothing) {
  layer("under", FRAME_WIDTH, FRAME_HEIGHT, 0, 0, 128);
  SceneObject* bar = layer("bar", FRAME_WIDTH, 100, 0, 0);
  // A copy of the root window with its owner cleared, differing only in its rotation.
  ClipWindow window = g_root_window;
  window.owner = nullptr;
  window.transform.rot_z = 10;
  bar->window = &window;
  EXPECT_EQ(compose(0, 0, FRAME_WIDTH, FRAME_HEIGHT),
            (std::vector<Seen>{{"under", 0, 576}, {"bar", 0, 576}}));
  // The bar points back at the root window before the local copy goes out of scope.
  bar->window = &g_root_window;
}

// With an empty dirty rectangle and the last frame long past, compose draws nothing yet still
// waits out a frame period on the test clock.
TEST_F(ComposeTest, EmptyDirtyRectangleDrawsNothing) {
  layer("bg", FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  g_seen.clear();
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  g_display.last_frame_time = 0;
  // Nothing is drawn; the frame period is waited on the test clock.
  std::atomic<uint32_t> id{0};
  std::atomic<bool> done{false};
  // scene_compose runs on its own thread because its wait blocks until the test clock moves; its
  // id lets the poll ask how long that wait has left.
  std::thread composer([&] {
    id = thread_current_id();
    scene_compose();
    done = true;
  });
  uint32_t waited = 0;
  // Each look advances the test clock by exactly the wait's remaining time and adds it up, so
  // `waited` ends as the time the composer was held.
  EXPECT_TRUE(poll_until([&] {
    const uint32_t left = id.load() ? clock_wait_left(id.load()) : WAIT_INFINITE;
    if (left != WAIT_INFINITE && left > 0) {
      waited += left;
      fixture_advance(left);
    }
    return done.load();
  }));
  composer.join();
  EXPECT_EQ(waited, 16u) << "one frame period";
  EXPECT_TRUE(g_seen.empty());
  // After the wait the last frame time is moved to the current test clock.
  EXPECT_EQ(g_display.last_frame_time, g_fixture_now);
}

// scene_enable_all marks a new object appeared, enables its drawing and its fade, and adds its
// box, x 40..56, to the dirty rectangle.
TEST_F(ComposeTest, EnablingMarksNewObjectsAppearedAndDirty) {
  SceneObject* o = layer("o", 16, 16, 40, 50);
  o->on_draw = obj_draw_image;
  scene_enable_all(1);
  EXPECT_EQ(o->appeared, 1);
  EXPECT_EQ(o->drawing_enabled, 1);
  EXPECT_EQ(o->fade.enabled, 1);
  EXPECT_FALSE(g_dirty_rect.empty);
  EXPECT_LE(g_dirty_rect.left, 40);
  EXPECT_GE(g_dirty_rect.right, 56);
  // Visibility depends on opacity: the same object at opacity 0 no longer counts.
  EXPECT_EQ(scene_any_visible(), 1);
  o->sprite->opacity = 0;
  EXPECT_EQ(scene_any_visible(), 0);
}

// ---- The per-frame step ----

std::vector<std::string> g_calls;
// Results of the nine slot functions, indexed in the order the slots run; `stepped` sets them all
// to SLOT_IDLE.
int g_results[16];

// Each slot function logs its own name and returns its entry of g_results, so one
// scene_update_frame shows both the call order and what happens to each result.
#define SLOT(name, index)                  \
  int name(SceneObject*) {                 \
    g_calls.push_back(#name);              \
    return g_results[index];               \
  }
SLOT(movie, 0)
SLOT(fade, 1)
SLOT(move, 2)
SLOT(zoom, 3)
SLOT(rotate, 4)
SLOT(transition, 5)
SLOT(text, 6)
SLOT(shake, 7)
SLOT(effect, 8)
#undef SLOT

class StepTest : public SceneFixture {
 protected:
  // An object whose every step slot logs; results and log are reset so each test starts from a
  // clean record.
  SceneObject* stepped(const char* name) {
    SceneObject* o = make(name);
    o->on_movie = movie;
    o->on_fade = fade;
    o->on_move = move;
    o->on_zoom = zoom;
    o->on_rotate = rotate;
    o->on_transition = transition;
    o->on_text = text;
    o->on_shake = shake;
    o->on_effect_step = effect;
    for (int& r : g_results) r = SLOT_IDLE;
    g_calls.clear();
    return o;
  }
};

// One frame calls the slots in a fixed order and stamps the object with the test clock; the effect
// slot returned SLOT_IDLE and is swapped for obj_cb_idle.
TEST_F(StepTest, SlotsRunInOrderAndTheirResultsAreKeptOrDropped) {
  SceneObject* o = stepped("o");
  g_fixture_now = 123456;
  scene_update_frame();
  EXPECT_EQ(g_calls, (Names{"movie", "fade", "move", "zoom", "rotate", "transition", "text",
                            "shake", "effect"}));
  EXPECT_EQ(o->last_step_time, 123456u);
  EXPECT_EQ(o->on_effect_step, obj_cb_idle) << "an effect step that ended";

  struct Case {
    int effect_result;
    bool kept;
  };
  // SLOT_EFFECT_EARLY and positive results keep the effect slot in place; 0 and negative ones
  // replace it.
  for (Case c : {Case{SLOT_EFFECT_EARLY, true}, Case{1, true}, Case{0, false}, Case{-2, false}}) {
    o->on_effect_step = effect;
    g_results[8] = c.effect_result;
    scene_update_frame();
    EXPECT_EQ(o->on_effect_step == effect, c.kept) << c.effect_result;
  }

  // The text step (the text module's update, reached through the scene hooks) becomes
  // "finished" when it ends, not while it waits; other text slots keep their place whatever
  // they return.
  g_scene_hooks.text_update = text;
  // obj_text_step calls g_scene_hooks.text_update, here the logging `text`: SLOT_TEXT_WAITING
  // keeps obj_text_step in place and 0 swaps in obj_cb_finished.
  for (int r : {int(SLOT_TEXT_WAITING), 0}) {
    o->on_text = obj_text_step;
    g_results[6] = r;
    scene_update_frame();
    EXPECT_EQ(o->on_text, r == 0 ? obj_cb_finished : obj_text_step) << r;
  }
  for (int r : {int(SLOT_TEXT_FINISHED), int(SLOT_TEXT_WAITING), 0}) {
    o->on_text = text;
    g_results[6] = r;
    scene_update_frame();
    EXPECT_EQ(o->on_text, text) << r;
  }

  // steps_off stops every slot of the object from being called.
  o->steps_off = 1;
  g_calls.clear();
  scene_update_frame();
  EXPECT_TRUE(g_calls.empty());
}

// The camera then moves 100 px; whether the camera pass re-projects the object depends on what its
// move slot returned.
TEST_F(StepTest, MovedCameraReprojectsIdleObjects) {
  SceneObject* o = stepped("o");
  give_sprite(o, 16, 16, 100, 100);
  Camera camera{};
  camera.x = 512;
  camera.y = 288;
  camera.z = 1000;
  camera.reproject = 1;
  o->camera = &camera;
  const int16_t before = o->sprite->transform->proj_x[0];
  camera.x = 412;
  g_results[2] = 1;  // a move that changed the object re-projects it itself
  scene_update_frame();
  // The move reported a change, so the camera pass left the projection as it was.
  EXPECT_EQ(o->sprite->transform->proj_x[0], before);
  EXPECT_EQ(camera.reproject, 0) << "cleared after every pass";

  camera.reproject = 1;
  // With an idle move the camera pass re-projects the object itself, changes proj_x and marks the
  // dirty rectangle, which is made empty first to show this.
  g_results[2] = SLOT_IDLE;
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  o->on_draw = obj_draw_image;
  scene_update_frame();
  EXPECT_NE(o->sprite->transform->proj_x[0], before);
  EXPECT_EQ(camera.reproject, 0);
  EXPECT_FALSE(g_dirty_rect.empty);
  // The local camera is unhooked before it goes out of scope.
  o->camera = nullptr;
}

TEST_F(StepTest, DisusedObjectIsDeletedOnceIdle) {
  SceneObject* o = stepped("o");
  make("keep");
  o->disused = 1;
  // A fade returning 1 counts as running, so the first frame keeps the disused object.
  g_results[1] = 1;
  o->on_fade = fade;
  // The wait test sees the fade slot running.
  scene_update_frame();
  EXPECT_NE(find("o"), nullptr);
  // With every slot set to obj_cb_idle, the next frame deletes the object, marks the dirty
  // rectangle and leaves only `keep` in the render list.
  o->on_fade = obj_cb_idle;
  o->on_effect_step = obj_cb_idle;
  o->on_movie = o->on_move = o->on_zoom = o->on_rotate = o->on_transition = o->on_shake =
      obj_cb_idle;
  o->on_text = obj_cb_idle;
  scene_update_frame();
  EXPECT_EQ(find("o"), nullptr);
  EXPECT_FALSE(g_dirty_rect.empty);
  EXPECT_EQ(list_names(0), Names{"keep"});
}

// ---- The scene system with its render thread ----

class SystemTest : public ::testing::Test {
 protected:
  // No SceneFixture here: scene_init in the test builds the trees and the render thread, so only
  // the thread layer, state and rate tables are prepared.
  void SetUp() override {
    threads_init();
    g_state.store(STATE_RUNNING);
    display_init_rate_tables();
  }
  void TearDown() override {
    // Stops the scene even when a test failed midway, before the events and threads it used are
    // closed.
    scene_shutdown();
    scene_close_events();  // as the engine does after its script threads; see thread_test
    threads_shutdown();
    g_state.store(STATE_NONE);
  }
};

TEST_F(SystemTest, StartRunStop) {
  // scene_init installs scene_redraw_all as the image module's redraw hook and registers the
  // render thread as a wait source; the scene starts not live.
  ASSERT_EQ(scene_init(), 1);
  EXPECT_EQ(g_image_redraw_scene, scene_redraw_all);
  EXPECT_EQ(g_wait_sources.scene_thread, g_render_thread);
  EXPECT_EQ(scene_is_live(), 0);
  ASSERT_EQ(scene_root_add(3), 1);
  // The render thread is already running, so the object is created under the scene lock.
  scene_lock();
  SceneObject* o = obj_create_named(3, "o");
  ASSERT_NE(o, nullptr);
  scene_unlock();
  EXPECT_EQ(o->drawing_enabled, 0) << "held until the scene goes live";
  uint32_t passes = g_scene_pass_count.load();
  scene_set_live(1);
  EXPECT_EQ(scene_is_live(), 1);
  EXPECT_EQ(o->drawing_enabled, 1);
  // Each look moves the test clock 16 ms, one frame period, so paced passes keep coming until
  // three more have run.
  poll_until([passes] { return g_scene_pass_count.load() >= passes + 3; }, 16);
  EXPECT_GE(g_scene_pass_count.load(), passes + 3);
  // Going not live also sets the paused flag.
  scene_set_live(0);
  EXPECT_EQ(scene_is_live(), 0);
  EXPECT_EQ(g_scene_paused.load(), 1);
  EXPECT_EQ(scene_root_remove(3), 1);
  EXPECT_EQ(g_render_lists[0].head.next, nullptr);
  // Shutdown clears the redraw hook, the wait source and the thread handle.
  EXPECT_EQ(scene_shutdown(), 1);
  EXPECT_EQ(g_image_redraw_scene, nullptr);
  EXPECT_EQ(g_wait_sources.scene_thread, HANDLE_NONE);
  EXPECT_EQ(g_render_thread, HANDLE_NONE);
  EXPECT_EQ(scene_shutdown(), 1) << "a second stop does nothing";
}

}  // namespace

namespace {

// The overlay frames are a null-terminated list; while one is set, composing shows it instead of
// the scene's layers, so no layer logs a draw.
TEST_F(ComposeTest, OverlayReplacesTheSceneAndAdvancesByInterval) {
  layer("bg", FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  Sprite* frames[3] = {sprite_from_new_image(4, 4, 0, 255), sprite_from_new_image(4, 4, 0, 255),
                       nullptr};
  g_display.last_frame_time = g_fixture_now - 1000;
  ASSERT_EQ(scene_set_overlay(frames, nullptr), 1);
  EXPECT_EQ(g_overlay_frames[0], frames[0]);
  EXPECT_EQ(g_overlay_frames[1], frames[1]);
  EXPECT_EQ(g_overlay_frames[2], nullptr);
  EXPECT_TRUE(compose(0, 0, FRAME_WIDTH, FRAME_HEIGHT).empty()) << "the overlay is shown instead";

  struct Step {
    uint32_t advance_ms;
    int position;
  };
  // With a 100 ms interval the position gains 65536 each time 100 ms have passed since the last
  // step: 50 ms gives nothing, 100 gives one frame, 199 still one, and at 200 it wraps back to 0
  // after the two frames.
  g_overlay_interval = 100;
  g_overlay_last_step = g_fixture_now;
  for (Step s : {Step{50, 0}, Step{50, 65536}, Step{99, 65536}, Step{1, 0}}) {
    g_fixture_now += s.advance_ms;
    scene_update_frame();
    EXPECT_EQ(g_overlay_position, s.position) << s.advance_ms;
  }
  // With interval 0 each update adds 32768, half a frame, and the position wraps at 131072, two
  // frames' worth.
  g_overlay_interval = 0;
  for (int expected : {32768, 65536, 98304, 0}) {
    scene_update_frame();
    EXPECT_EQ(g_overlay_position, expected);
  }

  g_display.last_frame_time = g_fixture_now - 1000;
  // Clearing the overlay returns 0, releases the frames and marks the screen dirty, so the scene
  // is composed whole again.
  EXPECT_EQ(scene_set_overlay(nullptr, nullptr), 0);
  EXPECT_EQ(g_overlay_frames[0], nullptr) << "released";
  EXPECT_FALSE(g_dirty_rect.empty);
  EXPECT_EQ(compose(0, 0, FRAME_WIDTH, FRAME_HEIGHT), (std::vector<Seen>{{"bg", 0, 576}}));
}

// scene_redraw_all(1) leaves out objects marked hideable and draws the rest; with 0 it draws both.
TEST_F(ComposeTest, FullRedrawCanLeaveHideableObjectsOut) {
  layer("a", 8, 8, 0, 0);
  layer("h", 8, 8, 0, 0)->hideable = 1;
  g_seen.clear();
  EXPECT_EQ(scene_redraw_all(1), 1);
  EXPECT_EQ(g_seen.size(), 1u);
  g_seen.clear();
  scene_redraw_all(0);
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_FALSE(g_dirty_rect.empty);
}

}  // namespace

#include "../graphics/span_fixture.h"

namespace {

// Composition draws the same bytes as drawing every Sprite over the same dirty rectangle,
// also where a cover or a band keeps objects below from drawing.
TEST_F(ComposeTest, FrameEqualsTheSpritesDrawnInOrder) {
  struct Case {
    const char* what;
    bool bar;
    DirtyRect dirty;
  };
  const Case cases[] = {
      {"part of the screen", false, {100, 80, 420, 300, 0}},
      {"whole screen", false, {0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0}},
      {"under a top bar", true, {0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The layers cover each kind of draw: an opaque background, a half-opaque rectangle, per-pixel
    // alpha, additive blend and, in one case, an opaque top bar.
    SceneObject* bg = layer("bg", 640, 480, 0, 0);
    // The background bytes are set to one value so every layer is blended over known content.
    std::memset(bg->sprite->image->pixels, 0x5a, size_t(640) * 480 * 4);
    layer("soft", 200, 120, 150, 100, 100);
    SceneObject* alpha = layer("alpha", 64, 64, 300, 200);
    alpha->sprite->image->format = IMAGE_HAS_ALPHA;
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 64; x++) image_row(alpha->sprite->image, y)[x] = bgra(x * 4, y * 4, 90, x * 4);
    SceneObject* add = layer("add", 100, 100, 380, 150);
    sprite_set_blend_mode(add->sprite, BLEND_ADD);
    if (c.bar) layer("bar", FRAME_WIDTH, 100, 0, 0);
    // The logging callback is replaced by obj_draw_image so real pixels are written, and drawing
    // is enabled on each object.
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
      n->object->on_draw = obj_draw_image;
      n->object->drawing_enabled = 1;
    }

    // Each TestFrame block draws into its own target: the composed frame in one, every Sprite
    // drawn in list order in the other.
    TestTarget composed, drawn;
    {
      TestFrame frame(composed);
      g_dirty_rect = c.dirty;
      scene_compose();
    }
    {
      TestFrame frame(drawn);
      for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
        // The rectangle is set again before every Sprite so each one is drawn over the same rows.
        g_dirty_rect = c.dirty;
        sprite_draw(n->object->sprite, nullptr);
      }
    }
    // A non-zero pixel inside the rectangle rules out two empty frames comparing equal.
    EXPECT_NE(composed.at(c.dirty.left + 120, c.dirty.top + 100), 0u) << "something was drawn";
    EXPECT_TRUE(composed.pixels == drawn.pixels);
    // The case's objects are deleted so the next case builds its layers afresh.
    ASSERT_EQ(scene_delete(1, "*"), 1);
  }
}

}  // namespace
