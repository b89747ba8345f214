// Animation executors, the wait test and the time queries.
#include "scene/animate.h"

#include "core/thread.h"
#include "scene/block.h"
#include "scene/snap.h"
#include "scene/tween.h"
#include "scene_fixture.h"

namespace {

// Fixture whose helper builds sprite objects ready for the animation executors, with the scene
// lock held only while they are built.
class AnimateTest : public SceneFixture {
 protected:
  // Creates the object under the scene lock, gives it a 32 by 32 sprite and an image draw
  // callback, and stamps its last step time with the fixture clock so the remaining-time queries
  // count from now.
  SceneObject* sprite_object(const char* name) {
    scene_lock();
    SceneObject* o = make(name);
    give_sprite(o, 32, 32);
    o->on_draw = obj_draw_image;
    o->last_step_time = g_fixture_now;
    scene_unlock();
    return o;
  }
};

// "TRUE" in any case waits without limit only when the time is above 0, and with time 0 it does
// not wait. A whole number waits that many milliseconds even at time 0. Negative numbers wait
// without limit. Null, empty, fractional, suffixed or other words give no wait.
TEST(AnimateWait, WaitTextDecidesWhetherAndHowLong) {
  struct {
    const char* text;
    int time, expected;
  } cases[] = {
      {"TRUE", 2000, WAIT_UNLIMITED}, {"true", 2000, WAIT_UNLIMITED}, {"TRUE", 0, WAIT_NONE},
      {"TRUEX", 2000, WAIT_NONE},     {"500", 2000, 500},            {"500", 0, 500},
      {"0", 2000, WAIT_NONE},         {"FALSE", 2000, WAIT_NONE},    {"NULL", 2000, WAIT_NONE},
      {nullptr, 2000, WAIT_NONE},     {"", 2000, WAIT_NONE},         {"1.5", 2000, WAIT_NONE},
      {"abc", 2000, WAIT_NONE},       {"-1", 2000, WAIT_UNLIMITED},  {"-40", 2000, WAIT_UNLIMITED},
  };
  // The message prints the text, or "(null)", and the time, so a failing row can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(anim_wait_timeout(c.text, c.time), c.expected)
        << (c.text ? c.text : "(null)") << " " << c.time;
}

// Codes and step functions map both ways, while 0, CB_PLAY and an unknown code such as 12295 map
// to no function.
TEST(AnimateWait, CallbackCodesNameTheStepFunctions) {
  struct {
    int code;
    SnapCallback function;
  } cases[] = {{TWEEN_MOVE, tween_step_move},   {TWEEN_FADE, tween_step_fade},
               {TWEEN_ZOOM, tween_step_zoom},   {TWEEN_ROTATE, tween_step_rotate},
               {TWEEN_SHAKE, tween_step_shake}, {TWEEN_TRANSITION, tween_step_transition},
               {CB_TEXT_STEP, obj_text_step},   {CB_IDLE, obj_cb_idle},
               {CB_DRAW_IMAGE, obj_draw_image}, {0, nullptr},
               {CB_PLAY, nullptr},              {12295, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(snap_callback_from_id(c.code), c.function) << c.code;
    // The reverse lookup is checked only for rows with a function, since a null function has no
    // code to give back.
    if (c.function) {
      EXPECT_EQ(snap_callback_id(c.function), c.code);
    }
  }
}

TEST_F(AnimateTest, ExecutorsStartTweensOnTheObjectsThePatternNames) {
  SceneObject* a1 = sprite_object("a1");
  SceneObject* a2 = sprite_object("a2");
  SceneObject* b = sprite_object("b");
  // The pattern "a*" reaches a1 and a2 but leaves b idle, and the call still returns 1.
  EXPECT_EQ(scene_fade(1, nullptr, "a*", nullptr, 1000, "0", nullptr), 1);
  EXPECT_EQ(a1->on_fade, tween_step_fade);
  EXPECT_EQ(a2->on_fade, tween_step_fade);
  EXPECT_EQ(b->on_fade, obj_cb_idle);
  // Another context's id finds nothing of this one.
  EXPECT_EQ(scene_move(2, nullptr, "b", "FALSE", 1000, "10", "10", nullptr, nullptr), 1);
  EXPECT_EQ(b->on_move, obj_cb_idle);
  // Time 0 with "TRUE" applies at once and does not wait (no render thread runs here).
  EXPECT_EQ(scene_move(1, nullptr, "b", "TRUE", 0, "10", "20", nullptr, nullptr), 1);
  EXPECT_EQ(b->x, 10);
  EXPECT_EQ(b->y, 20);
  EXPECT_EQ(b->on_move, obj_cb_idle);
  // Wait texts "0" and "NULL" start the tween and return at once.
  EXPECT_EQ(scene_zoom(1, nullptr, "b", "0", 1000, "500", "500", nullptr), 1);
  EXPECT_EQ(b->on_zoom, tween_step_zoom);
  EXPECT_EQ(scene_rotate(1, nullptr, "b", "NULL", 1000, "0", "0", "90", nullptr), 1);
  EXPECT_EQ(b->on_rotate, tween_step_rotate);
  // A bezier path also takes the move slot, replacing the idle callback left by the instant move.
  EXPECT_EQ(scene_bezier_move(1, nullptr, "b", nullptr, 1000, "(0,0){1,1}{2,2}(3,3)", nullptr),
            1);
  EXPECT_EQ(b->on_move, tween_step_move);
  // Shake packs the amplitudes and turns the frequency into a swing interval.
  EXPECT_EQ(scene_shake(1, nullptr, "b", nullptr, 1000, -3, 40000, 5, 6, 500, nullptr), 1);
  // The amplitudes are stored as given, 40000 included, with no clamping.
  EXPECT_EQ(b->shake.h_start, -3);
  EXPECT_EQ(b->shake.v_start, 40000);
  EXPECT_EQ(b->shake.h_end, 5);
  EXPECT_EQ(b->shake.v_end, 6);
  // A frequency of 500 gives an interval of 33, and 1000 gives 16 in the limits test below.
  EXPECT_EQ(b->shake.interval, 33);
  EXPECT_EQ(scene_shake(1, nullptr, "b", nullptr, 1000, 1, 1, 1, 1, 0, nullptr), 1);
  EXPECT_EQ(b->shake.interval, INT32_MIN) << "frequency 0 swings on every frame";
}

// An empty or null pattern, a shake frequency of 1001, a softness of 1001 or -1, and a wait on an
// empty name all return 0.
TEST_F(AnimateTest, RefusedArgumentsStartNothing) {
  SceneObject* a = sprite_object("a");
  EXPECT_EQ(scene_fade(1, nullptr, "", nullptr, 1000, "0", nullptr), 0);
  EXPECT_EQ(scene_fade(1, nullptr, nullptr, nullptr, 1000, "0", nullptr), 0);
  EXPECT_EQ(scene_shake(1, nullptr, "a", nullptr, 1000, 1, 1, 1, 1, 1001, nullptr), 0);
  EXPECT_EQ(scene_draw_transition(1, nullptr, "a", nullptr, 1000, 0, 1000, 1001, "r", nullptr), 0);
  EXPECT_EQ(scene_draw_transition(1, nullptr, "a", nullptr, 1000, 0, 1000, -1, "r", nullptr), 0);
  EXPECT_EQ(scene_wait("", nullptr, 1, WAIT_UNLIMITED, TWEEN_MOVE), 0);
  EXPECT_EQ(a->on_fade, obj_cb_idle);
  EXPECT_EQ(a->on_shake, obj_cb_idle);
  // The scene lock was released each time.
  EXPECT_EQ(lock_release_all(LOCK_SCENE), 0);
}

// The wait test: with a code, only that slot counts (a held transition and a finished text
// are idle); without one, everything the object runs.
TEST_F(AnimateTest, WaitTestAsksTheSlotOfItsCode) {
  // The helper sets the compare function from a code, so 0 and CB_PLAY both become null and ask
  // about every slot. It checks that r.result is written as the inverse of the return value.
  SceneObject* o = sprite_object("a");
  SceneRequest r{};
  r.apply = req_wait_test;
  auto busy = [&](int code) {
    r.compare = snap_callback_from_id(code);
    r.result = 1;
    int result = req_wait_test(o, &r);
    EXPECT_EQ(r.result, result ? 0 : 1);
    return result == 1;
  };
  EXPECT_FALSE(busy(TWEEN_FADE));
  EXPECT_FALSE(busy(0));
  o->on_fade = tween_step_fade;
  EXPECT_TRUE(busy(TWEEN_FADE));
  EXPECT_FALSE(busy(TWEEN_MOVE));
  EXPECT_TRUE(busy(0));
  // CB_PLAY has no step function, so this behaves like code 0.
  EXPECT_TRUE(busy(CB_PLAY));
  // An erased callback counts as idle, so no slot is busy any more.
  o->on_fade = obj_cb_erased;
  EXPECT_FALSE(busy(0));
  o->on_transition = tween_step_transition;
  EXPECT_TRUE(busy(TWEEN_TRANSITION));
  // A held transition is idle for its own code and for the any-slot test.
  o->transition.hold = 1;
  EXPECT_FALSE(busy(TWEEN_TRANSITION));
  EXPECT_FALSE(busy(0));
  o->transition.hold = 0;
  o->on_transition = obj_cb_idle;
  o->on_text = obj_text_step;
  EXPECT_TRUE(busy(CB_TEXT_STEP));
  // A finished text slot is idle, unlike one still stepping.
  o->on_text = obj_cb_finished;
  EXPECT_FALSE(busy(CB_TEXT_STEP));
  EXPECT_FALSE(busy(0));
  o->on_text = obj_cb_idle;
  o->on_fade = obj_cb_idle;
}

// When no object matches the name, the wait returns 1 without advancing the scene pass counter.
TEST_F(AnimateTest, WaitOnNoObjectEndsInOnePass) {
  SceneBlock block;
  block.state = BLOCK_RUNNING;
  uint32_t before = g_scene_pass_count.load();
  EXPECT_EQ(scene_wait("nothing", &block, 1, WAIT_UNLIMITED, TWEEN_MOVE), 1);
  EXPECT_EQ(g_scene_pass_count.load(), before);
  // The scene system stopped: at once too.
  sprite_object("a")->on_move = tween_step_move;
  // With the scene system marked stopped, the wait returns at once even though the move slot is
  // busy.
  g_scene_running.store(0);
  EXPECT_EQ(scene_wait("a", &block, 1, WAIT_UNLIMITED, TWEEN_MOVE), 1);
  g_scene_running.store(1);
  // A block that no longer runs: at once.
  block.state = BLOCK_ENDED;
  EXPECT_EQ(scene_wait("a", &block, 1, WAIT_UNLIMITED, TWEEN_MOVE), 1);
  // Resetting the slot leaves the object idle for the fixture teardown.
  find("a")->on_move = obj_cb_idle;
}

TEST_F(AnimateTest, RemainingTimeAndDuration) {
  SceneObject* o = sprite_object("a");
  // The fade runs 1000 ms but reports 960 left, as the existing comment explains.
  ASSERT_EQ(scene_fade(1, nullptr, "a", nullptr, 1000, "0", nullptr), 1);
  EXPECT_EQ(obj_remaining_time("a"), 960);  // 60 steps of 16 ms
  EXPECT_EQ(obj_duration("a"), 1000);
  // The move's 2000 ms gives 1920 left, 120 steps of 16 ms, and the object reports its longest
  // tween.
  ASSERT_EQ(scene_move(1, nullptr, "a", nullptr, 2000, "100", "0", nullptr, nullptr), 1);
  EXPECT_EQ(obj_remaining_time("a"), 1920) << "the longest running tween";
  EXPECT_EQ(obj_duration("a"), 2000);
  // Both slots are enabled so that calling the step functions by hand advances them.
  o->fade.enabled = o->move.enabled = 1;
  // Thirty 16 ms steps take 480 ms off each tween, so the move has 1920 - 480 = 1440 left and the
  // fade 960 - 480 = 480.
  for (int i = 0; i < 30; i++) {
    g_fixture_now += 16;
    o->on_fade(o);
    o->on_move(o);
    // The step stamp follows the clock after each pair of steps, as a render pass would set it.
    o->last_step_time = g_fixture_now;
  }
  EXPECT_EQ(obj_remaining_time("a"), 1440);
  o->on_move = obj_cb_erased;  // an erased slot counts 0
  EXPECT_EQ(obj_remaining_time("a"), 480);
  o->on_move = tween_step_move;
  // A missing or null name gives 0 for both queries.
  EXPECT_EQ(obj_remaining_time("missing"), 0);
  EXPECT_EQ(obj_duration("missing"), 0);
  EXPECT_EQ(obj_remaining_time(nullptr), 0);
}

TEST_F(AnimateTest, ScrollbarValue) {
  scene_lock();
  SceneObject* o = make("bar");
  scene_unlock();
  Scrollbar bar{};
  o->scrollbar = &bar;
  bar.last_index = 4;
  bar.current_index = 3;
  // The value is current over last index, 3 / 4 = 0.75.
  EXPECT_DOUBLE_EQ(obj_scrollbar_value("bar"), 0.75);
  // A last index of 0 yields 0.0, as do a missing object and an object without a scrollbar.
  bar.last_index = 0;  // a track of one point
  EXPECT_EQ(obj_scrollbar_value("bar"), 0.0);
  EXPECT_EQ(obj_scrollbar_value("missing"), 0.0);
  o->scrollbar = nullptr;
  EXPECT_EQ(obj_scrollbar_value("bar"), 0.0);
}

// The highest shake frequency and the softest transition are taken; one more is refused.
TEST_F(AnimateTest, ShakeFrequencyAndSoftnessAtTheirLimits) {
  SceneObject* a = sprite_object("a");
  // Frequency 1000 is accepted and gives an interval of 16.
  EXPECT_EQ(scene_shake(1, nullptr, "a", nullptr, 1000, 1, 2, 3, 4, 1000, nullptr), 1);
  EXPECT_EQ(a->on_shake, tween_step_shake);
  EXPECT_EQ(a->shake.interval, 16);
  // Softness is accepted at both ends, 1000 and 0.
  EXPECT_EQ(scene_draw_transition(1, nullptr, "a", nullptr, 1000, 0, 1000, 1000, "r", nullptr), 1);
  EXPECT_EQ(scene_draw_transition(1, nullptr, "a", nullptr, 1000, 0, 1000, 0, "r", nullptr), 1);
  SceneObject* b = sprite_object("b");
  // The refused shake leaves b's slot idle.
  EXPECT_EQ(scene_shake(1, nullptr, "b", nullptr, 1000, 1, 2, 3, 4, 1001, nullptr), 0);
  EXPECT_EQ(scene_draw_transition(1, nullptr, "b", nullptr, 1000, 0, 1000, 1001, "r", nullptr), 0);
  EXPECT_EQ(b->on_shake, obj_cb_idle);
  // No refused call left the scene lock held.
  EXPECT_EQ(lock_release_all(LOCK_SCENE), 0);
}

}  // namespace
