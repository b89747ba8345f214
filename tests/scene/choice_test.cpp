// Choice buttons: the state machine driven step by step through a table of pointer
// sequences, the part changes it makes, and hit tests running while another thread
// replaces and deletes the choice.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "core/wndproc.h"
#include "scene/block.h"
#include "scene/choice.h"
#include "scene/create.h"
#include "scene/tween.h"
#include "scene_fixture.h"

namespace {

// The usual image: 40x20 at (100, 100) with a transparent top-left pixel.
constexpr int kX = 100, kY = 100, kW = 40, kH = 20;

Sprite* part_sprite(uint32_t colour, uint8_t opacity, bool clear_corner) {
  Sprite* s = sprite_from_new_image(kW, kH, colour, 255);
  s->image->format = 3u | IMAGE_HAS_ALPHA;
  if (clear_corner) image_row(s->image, 0)[0] &= 0x00FFFFFF;
  s->opacity = opacity;
  sprite_set_blend_mode(s, BLEND_NORMAL);
  return s;
}

// What CreateChoice makes, with an image in each of the named parts.
bool make_choice(const char* name, const std::vector<const char*>& parts, bool images = true) {
  const int params[6] = {-1, -1, -1, -1, -1, -1};
  if (!obj_create_choice(1, name, "", "", params)) return false;
  choice_set_clickable(name, 1);
  for (const char* part : parts) {
    const std::string path = std::string(name) + "/" + part;
    if (!obj_create_name(1, path.c_str(), "", "")) return false;
    choice_hide_parts(path.c_str(), 1);
    choice_set_absolute(path.c_str(), 1);
    if (!images) continue;
    const bool usual = std::string(part) == "MouseUsual";
    const uint32_t colour = usual ? 0x0000FF : std::string(part) == "MouseOver" ? 0x00FF00 : 0xFF0000;
    const std::string image = path + "/img";
    if (!obj_create_image(1, image.c_str(), "", "", 1, "100", "100",
                          part_sprite(colour, usual ? 255 : 0, usual)))
      return false;
  }
  return true;
}

const std::vector<const char*> kAllParts = {"MouseUsual", "MouseOver", "MouseLeave", "MouseClick"};

class ChoiceTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_foreground.store(1);
    g_system.cursor.shape.store(CHOICE_SHAPE_ARROW);
  }
  void TearDown() override {
    g_foreground.store(0);
    SceneFixture::TearDown();
  }

  static int track(SceneObject* choice, int x, int y, int pressed) {
    SceneRequest r{};
    r.params[CHOICE_PARAM_X] = x;
    r.params[CHOICE_PARAM_Y] = y;
    r.result = pressed;
    r.apply = choice_track_mouse;
    scene_lock();
    const int result = choice_track_mouse(choice, &r);
    scene_unlock();
    EXPECT_EQ(r.apply, req_noop);
    return result;
  }
};

struct Step {
  int x, y, pressed, foreground;
  int state, result, shape;
  bool hovered;  // g_hover_object is the choice (else null)
};
constexpr int I = kX + 10, J = kY + 10;  // a point on the opaque image
constexpr int O = kX + kW;               // just right of it (the right edge is outside)
constexpr int ARROW = CHOICE_SHAPE_ARROW, HAND = CHOICE_SHAPE_HAND;

// The numbered locks, the three gates open, and choice "ch" with every part; the block's
// pointer over it.
void gated_choice(SceneBlock* block) {
  ASSERT_TRUE(threads_init());
  for (Handle* gate : {&g_walk_gate, &g_delete_gate, &g_request_gate}) *gate = event_create(1);
  ASSERT_TRUE(make_choice("ch", kAllParts));
  block->select_x = I;
  block->select_y = J;
}

struct Sequence {
  const char* what;
  std::vector<Step> steps;
};

TEST_F(ChoiceTest, TheStateMachineFollowsPointerButtonAndForeground) {
  const Sequence sequences[] = {
      {"enter, press, release inside: exactly one click",
       {{I, J, 0, 1, CHOICE_OVER, 0, HAND, true},
        {I, J, 1, 1, CHOICE_PRESSED, 0, HAND, true},
        {I, J, 0, 1, CHOICE_CLICKED, 1, ARROW, true},
        {I, J, 0, 1, CHOICE_OVER, 0, HAND, true},
        {I, J, 0, 1, CHOICE_OVER, 0, HAND, true}}},
      {"press inside, release outside: leave, usual, no click",
       {{I, J, 0, 1, CHOICE_OVER, 0, HAND, true},
        {I, J, 1, 1, CHOICE_PRESSED, 0, HAND, true},
        {O, J, 1, 1, CHOICE_LEAVE, 0, ARROW, false},
        {O, J, 0, 1, CHOICE_USUAL, 0, ARROW, false},
        {O, J, 0, 1, CHOICE_USUAL, 0, ARROW, true}}},
      {"press outside, release over: no click",
       {{O, J, 1, 1, CHOICE_USUAL, 0, ARROW, true},
        {I, J, 1, 1, CHOICE_USUAL, 0, ARROW, true},
        {I, J, 0, 1, CHOICE_OVER, 0, HAND, true}}},
      {"the transparent pixel is outside",
       {{kX, kY, 0, 1, CHOICE_USUAL, 0, ARROW, true},
        {kX + 1, kY, 0, 1, CHOICE_OVER, 0, HAND, true},
        {kX, kY, 0, 1, CHOICE_LEAVE, 0, ARROW, false},
        {kX, kY + kH, 0, 1, CHOICE_USUAL, 0, ARROW, false}}},
      {"lost foreground: leave, then usual",
       {{I, J, 0, 1, CHOICE_OVER, 0, HAND, true},
        {I, J, 0, 0, CHOICE_LEAVE, 0, ARROW, false},
        // Without a hit test the hover it takes on first use stays.
        {I, J, 0, 0, CHOICE_USUAL, 0, ARROW, true},
        {I, J, 0, 0, CHOICE_USUAL, 0, ARROW, true},
        {I, J, 0, 1, CHOICE_OVER, 0, HAND, true}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.what);
    ASSERT_TRUE(make_choice("ch", kAllParts));
    SceneObject* choice = find("ch");
    g_hover_object = nullptr;
    g_system.cursor.shape.store(ARROW);
    int clicks = 0;
    for (size_t i = 0; i < sequence.steps.size(); i++) {
      const Step& s = sequence.steps[i];
      SCOPED_TRACE(i);
      g_foreground.store(s.foreground);
      const int result = track(choice, s.x, s.y, s.pressed);
      clicks += result;
      EXPECT_EQ(choice->choice_state, s.state);
      EXPECT_EQ(result, s.result);
      EXPECT_EQ(g_system.cursor.shape.load(), s.shape);
      EXPECT_EQ(g_hover_object.load(), s.hovered ? choice : nullptr);
    }
    EXPECT_LE(clicks, 1);
    EXPECT_TRUE(choice->focused && find("ch/MouseUsual")->focused &&
                find("ch/MouseUsual/img")->focused);
    scene_delete(1, "ch");
    EXPECT_EQ(g_hover_object.load(), nullptr);
  }
}

TEST_F(ChoiceTest, APointOutsideTheImagesWindowIsOutside) {
  ASSERT_TRUE(make_choice("ch", kAllParts));
  SceneObject* choice = find("ch");
  SceneObject* image = find("ch/MouseUsual/img");
  ClipWindow window{};
  window.screen_x = kX + 10;
  window.screen_y = kY;
  window.screen_w = 5;
  window.screen_h = kH;
  image->window = &window;
  // Both ends of the clip rectangle are inside.
  EXPECT_EQ(track(choice, kX + 15, J, 0), 0);
  EXPECT_EQ(choice->choice_state, CHOICE_OVER);
  EXPECT_EQ(track(choice, kX + 16, J, 0), 0);
  EXPECT_EQ(choice->choice_state, CHOICE_LEAVE);
  EXPECT_EQ(track(choice, kX + 9, J, 0), 0);
  EXPECT_EQ(choice->choice_state, CHOICE_USUAL);
  image->window = nullptr;
}

// The look of each part's image: its draw slot, opacity and running fade.
struct Look {
  bool drawn;
  int opacity;
  int fade_target;  // -1: no fade runs
};
Look look_of(SceneObject* o) {
  return Look{o->on_draw == obj_draw_image, o->sprite->opacity,
              o->on_fade == tween_step_fade ? int(o->fade.target) : -1};
}
void expect_look(SceneObject* o, Look want, const char* what) {
  const Look got = look_of(o);
  EXPECT_EQ(got.drawn, want.drawn) << what;
  EXPECT_EQ(got.opacity, want.opacity) << what;
  EXPECT_EQ(got.fade_target, want.fade_target) << what;
}

TEST_F(ChoiceTest, PartsAreShownHiddenAndFadedAsTheStateChanges) {
  ASSERT_TRUE(make_choice("ch", kAllParts));
  SceneObject* choice = find("ch");
  SceneObject* usual = find("ch/MouseUsual/img");
  SceneObject* over = find("ch/MouseOver/img");
  SceneObject* leave = find("ch/MouseLeave/img");
  SceneObject* click = find("ch/MouseClick/img");
  // The parts themselves draw nothing and are not saved; their images do draw.
  EXPECT_EQ(find("ch/MouseOver")->on_draw, obj_cb_hidden);
  EXPECT_TRUE(find("ch/MouseOver")->not_saved);
  EXPECT_EQ(find("ch/MouseOver")->relative, 0);
  EXPECT_EQ(choice->clickable, 1);

  track(choice, I, J, 0);  // over: the usual image fades out, over shows at once
  expect_look(usual, {true, 255, 0}, "over: usual");
  expect_look(over, {true, 255, -1}, "over: over");
  expect_look(leave, {true, 0, -1}, "over: leave");

  track(choice, I, J, 1);  // pressed: click shows at once, over is hidden
  expect_look(usual, {true, 0, -1}, "pressed: usual");
  expect_look(over, {false, 0, -1}, "pressed: over");
  expect_look(leave, {false, 0, -1}, "pressed: leave");
  expect_look(click, {true, 255, -1}, "pressed: click");

  track(choice, O, J, 1);  // dragged off: usual back at once, click fades out
  expect_look(usual, {true, 255, -1}, "left pressed: usual");
  expect_look(leave, {true, 0, 255}, "left pressed: leave fades in");
  expect_look(click, {true, 255, 0}, "left pressed: click fades out");

  // Usual: the parts whose fade still runs keep drawing until it ends.
  track(choice, O, J, 0);
  EXPECT_TRUE(look_of(leave).drawn);
  EXPECT_TRUE(look_of(click).drawn);
  scene_lock();
  tween_free_fade(click);
  scene_unlock();
  track(choice, I, J, 0);
  track(choice, O, J, 0);
  track(choice, O, J, 0);
  EXPECT_EQ(choice->choice_state, CHOICE_USUAL);
  EXPECT_FALSE(look_of(click).drawn);
}

TEST_F(ChoiceTest, WithoutAnOverPartTheStateChangesButNothingFades) {
  ASSERT_TRUE(make_choice("bare", {"MouseUsual"}));
  SceneObject* choice = find("bare");
  SceneObject* usual = find("bare/MouseUsual/img");
  EXPECT_EQ(track(choice, I, J, 0), 0);
  EXPECT_EQ(choice->choice_state, CHOICE_OVER);
  expect_look(usual, {true, 255, -1}, "over");
  EXPECT_EQ(track(choice, I, J, 1), 0);
  EXPECT_EQ(track(choice, I, J, 0), 1);
  expect_look(usual, {true, 0, -1}, "clicked");
  // A choice without images is never hit.
  ASSERT_TRUE(make_choice("empty", kAllParts, false));
  EXPECT_EQ(track(find("empty"), I, J, 0), 0);
  EXPECT_EQ(find("empty")->choice_state, CHOICE_USUAL);
}

TEST_F(ChoiceTest, ResetButtonsSendsEveryActiveChoiceToLeave) {
  ASSERT_TRUE(make_choice("ch", kAllParts));
  SceneObject* choice = find("ch");
  for (int state : {CHOICE_OVER, CHOICE_PRESSED, CHOICE_CLICKED}) {
    choice->choice_state = state;
    g_hover_object = choice;
    g_system.cursor.shape.store(HAND);
    scene_reset_buttons();
    EXPECT_EQ(choice->choice_state, CHOICE_LEAVE) << state;
    EXPECT_EQ(g_hover_object.load(), nullptr);
    EXPECT_EQ(g_system.cursor.shape.load(), ARROW);
  }
  // A press from before the reset cannot complete a click afterwards.
  choice->choice_state = CHOICE_PRESSED;
  scene_reset_buttons();
  EXPECT_EQ(track(choice, I, J, 0), 0);
}

TEST_F(ChoiceTest, HitTestsMeetReplacementAndDeletionSafely) {
  SceneBlock block{};
  ASSERT_NO_FATAL_FAILURE(gated_choice(&block));
  std::atomic<int> done{0};
  std::atomic<int> clicks{0};
  std::thread tester([&] {
    for (int i = 0; !done.load(); i++) clicks += choice_hit_test(1, &block, "ch", i & 1);
  });
  // At least 200 rounds, and on until the tester has landed clicks among them: a tester
  // thread that starts late on a busy machine still meets the replacements. The bound only
  // ends a test whose tester never lands one.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 200 || clicks.load() < 20; round++) {
    if (round % 3 == 2) {
      scene_delete(1, "ch");
      EXPECT_EQ(g_hover_object.load(), nullptr);
    }
    ASSERT_TRUE(make_choice("ch", kAllParts));
    if (std::chrono::steady_clock::now() > give_up) break;
  }
  done = 1;
  tester.join();
  EXPECT_GE(clicks.load(), 20);
  // Gates are open again.
  for (Handle gate : {g_walk_gate, g_delete_gate, g_request_gate}) EXPECT_TRUE(event_is_set(gate));
  scene_delete(1, "ch");
  threads_shutdown();
}

// A hit test that finds the walk gate shut (a deletion or another walk under way) waits for
// it: the release that ends a click while the gate is shut still counts once it opens.
TEST_F(ChoiceTest, HitTestsWaitForAShutWalkGateAndThenCount) {
  SceneBlock block{};
  ASSERT_NO_FATAL_FAILURE(gated_choice(&block));
  EXPECT_EQ(choice_hit_test(1, &block, "ch", 0), 0);  // over
  EXPECT_EQ(choice_hit_test(1, &block, "ch", 1), 0);  // pressed
  ASSERT_EQ(event_try_take(g_walk_gate), 1);
  std::atomic<int> result{-1};
  std::thread tester([&] { result = choice_hit_test(1, &block, "ch", 0); });
  while (event_waiter_count(g_walk_gate) < 1) std::this_thread::yield();
  EXPECT_EQ(result.load(), -1);
  event_set(g_walk_gate);
  tester.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(event_is_set(g_walk_gate));
  scene_delete(1, "ch");
  threads_shutdown();
}

}  // namespace
