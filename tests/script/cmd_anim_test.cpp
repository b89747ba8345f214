// The animation and wait commands, their handlers called as the dispatcher calls them: the
// tween commands reach the executors with the right texts, and Wait, WaitKey and the
// animation waits end when they should on the test clock, and never hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../scene/scene_fixture.h"
#include "core/system.h"
#include "core/thread.h"
#include "scene/animate.h"
#include "scene/tween.h"
#include "script/block.h"
#include "script/cmd_anim.h"
#include "script/command.h"
#include "script/var.h"
#include "script_fixture.h"
#include "wait_thread.h"

namespace {

constexpr int kCtxId = 1;
constexpr int kEnter = 257;
constexpr int kLeftButton = 769;
constexpr int kWheelDown = 1026;

// Input events of both sets, made on first use.
struct FakeInput {
  Handle events[2][2048] = {};
  std::atomic<int> asked{0};  // calls: a wait asks for the events just before it begins
  Handle get(int set, int code) {
    asked++;
    if (code < 0 || code >= 2048) return HANDLE_NONE;
    if (!events[set][code]) events[set][code] = event_create(0);
    return events[set][code];
  }
  ~FakeInput() {
    for (auto& set : events)
      for (Handle h : set)
        if (h) handle_close(h);
  }
};
FakeInput* g_input = nullptr;
Handle fake_input_event(int set, int code) { return g_input->get(set, code); }

class AnimCommandTest : public SceneFixture, protected HandlerContext {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    system_events_close();
    ASSERT_TRUE(system_events_create());
    // The numbered locks, the scene lock among them: the waits run on threads of their own
    // and objects are deleted beside them.
    ASSERT_TRUE(threads_init());
    // The waits read the clock on their own threads: the platform's test clock is atomic.
    clock_set_test(clock_ms());
    vars_install();
    vars_clear_scene();
    g_quit.store(0);
    g_skip_mode.store(0);
    g_auto_mode.store(0);
    g_text_erase.store(0);
    g_play_speed_index.store(3);  // factor 1
    g_system.waitkey_pause.store(1500);
    input_ = std::make_unique<FakeInput>();
    g_input = input_.get();
    g_wait_sources.input_event = fake_input_event;
    // The fake has no click event: click waits use its button-down event, whatever click
    // event an engine started earlier in this process left installed.
    g_wait_sources.click_event = nullptr;
    open_context(kCtxId);
    block_->event = event_create(0);
    // No render thread and no frame: going live only sets the live event, and nothing is
    // composed.
    g_scene_live_event = event_create(0);
    g_video_locked.store(1);
  }
  void TearDown() override {
    handle_close(block_->event);
    handle_close(g_scene_live_event);
    g_scene_live_event = HANDLE_NONE;
    g_video_locked.store(0);
    g_wait_sources.input_event = nullptr;
    g_input = nullptr;
    input_.reset();
    g_quit.store(0);
    g_skip_mode.store(0);
    g_auto_mode.store(0);
    g_text_erase.store(0);
    g_play_speed_index.store(0);
    vars_clear_scene();
    system_events_close();
    SceneFixture::TearDown();
  }

  // A handler called as `call` does, on a thread of its own, for the waits.
  std::unique_ptr<WaitThread> start(CommandHandler handler, const std::string& statement) {
    return std::make_unique<WaitThread>([this, handler, statement] { return call(handler, statement); });
  }

  // An opaque 64x64 image object at (x, y).
  static SceneObject* image(const char* name, int x = 0, int y = 0) {
    scene_lock();
    SceneObject* o = make(name);
    give_sprite(o, 64, 64, x, y);
    o->on_draw = obj_draw_image;
    o->x = x;
    o->y = y;
    o->last_step_time = clock_ms();
    scene_unlock();
    return o;
  }
  // An image object with a fade that never steps (no render thread): busy for good.
  static SceneObject* busy(const char* name) {
    SceneObject* o = image(name);
    scene_lock();
    SceneRequest r{};
    r.time = 100000;
    r.texts[0] = "0";
    tween_setup_fade(o, &r);
    scene_unlock();
    return o;
  }

  // Acts, then waits until the thread sleeps in a timed wait of `left` ms still to run (a
  // woken thread shows its old wait until it has taken the wake). Until then the action is
  // repeated: an untimed wait shows no sign of having begun, and an event set before a wait
  // begins is reset by it.
  static bool until_left(const WaitThread& w, uint32_t left, const std::function<void()>& action) {
    action();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto again = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < deadline && !w.done()) {
      const uint32_t now_left = w.id() ? clock_wait_left(w.id()) : WAIT_INFINITE;
      if (now_left == left) return true;
      // The clock stands still: a repeat changes nothing but the wake. Repeated now and then
      // only, so that the thread it wakes can settle in its next wait to be seen there.
      if (std::chrono::steady_clock::now() >= again) {
        action();
        again = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      }
      std::this_thread::yield();
    }
    return false;
  }
  // Waits until the condition holds; false when the thread returned first or on the deadline.
  static bool until_done_or(const std::function<bool()>& condition, const WaitThread& w) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !w.done()) {
      if (condition()) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Repeats an action until the thread has returned (the clock stands still meanwhile).
  static bool until_done(const WaitThread& w, const std::function<void()>& action) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !w.done()) {
      action();
      std::this_thread::yield();
    }
    return w.done();
  }

  static void set_state(int state) {
    g_state.store(state);
    event_set(g_state_event);
  }
  static void set_number(const char* name, double value) {
    var_set_number(var_get_or_create(name), value);
  }

  std::unique_ptr<FakeInput> input_;
};

// ---- Tween commands ----

// Each statement with time 0 applies its target at once, so the object shows what reached
// the executor; bad arguments start nothing.
TEST_F(AnimCommandTest, TweenCommandsPassTheirArgumentsToTheExecutors) {
  set_number("$t", 0);
  set_number("$x", 30);
  set_number("$minus", -500);
  struct Case {
    CommandHandler handler;
    const char* statement;
    int x, y, z, opacity, scale_x, scale_y, rot_z;
  } cases[] = {
      {cmd_Move, "Move(\"a\", 0, 100, 50);", 100, 50, 0, 255, 1000, 1000, 0},
      {cmd_Move, "Move(\"a\", $t, $x, 50, NULL, TRUE);", 30, 50, 0, 255, 1000, 1000, 0},
      {cmd_Move, "Move(\"a\", 1.5, 100, 50);", 5, 6, 7, 255, 1000, 1000, 0},
      {cmd_Move, "Move(\"a\", t, 100, 50);", 5, 6, 7, 255, 1000, 1000, 0},
      {cmd_Move, "Move(\"\", 0, 100, 50);", 5, 6, 7, 255, 1000, 1000, 0},
      {cmd_Move, "Move(\"b\", 0, 100, 50);", 5, 6, 7, 255, 1000, 1000, 0},
      {cmd_MoveCamera, "MoveCube(\"a\", 0, 10, 20, 30);", 10, 20, 30, 255, 1000, 1000, 0},
      {cmd_Fade, "Fade(\"a\", 0, 0);", 5, 6, 7, 0, 1000, 1000, 0},
      {cmd_Fade, "Fade(\"a\", 0, @$minus);", 5, 6, 7, 127, 1000, 1000, 0},
      {cmd_Zoom, "Zoom(\"a\", 0, 500, 2000);", 5, 6, 7, 255, 500, 2000, 0},
      {cmd_Rotate, "Rotate(\"a\", 0, 0, 0, 90);", 5, 6, 7, 255, 1000, 1000, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    SceneObject* o = image("a");
    o->z = 7;
    scene_lock();
    o->x = 5;
    o->y = 6;
    scene_unlock();
    const int length = int(std::strlen(c.statement));
    EXPECT_EQ(call(c.handler, c.statement), length) << "the cursor after the statement";
    EXPECT_EQ(o->x, c.x);
    EXPECT_EQ(o->y, c.y);
    EXPECT_EQ(o->z, c.z);
    EXPECT_EQ(o->sprite->opacity, c.opacity);
    EXPECT_EQ(o->sprite->transform->scale_x, c.scale_x);
    EXPECT_EQ(o->sprite->transform->scale_y, c.scale_y);
    EXPECT_EQ(o->sprite->transform->rot_z, c.rot_z);
    scene_delete(kCtxId, "a");
  }
}

// The pattern is qualified under the block's name space; Shake and DrawTransition hand their
// numbers on, and the executors' refusals start nothing.
TEST_F(AnimCommandTest, PatternsAreQualifiedAndRefusedNumbersStartNothing) {
  scene_lock();
  make("grp");
  scene_unlock();
  SceneObject* o = image("grp/a");
  std::strcpy(block_->name_space, "grp");
  call(cmd_Fade, "Fade(\"a\", 0, 0);");
  EXPECT_EQ(o->sprite->opacity, 0);
  std::strcpy(block_->name_space, "");

  struct Case {
    CommandHandler handler;
    const char* statement;
    bool started;
  } cases[] = {
      {cmd_Shake, "Shake(\"grp/a\", 1000, 10, 10, 0, 0, 500);", true},
      {cmd_Shake, "Shake(\"grp/a\", 1000, 10, 10, 0, 0, 1001);", false},
      {cmd_DrawTransition, "DrawTransition(\"grp/a\", 1000, 0, 1000, 1001, NULL, \"r.png\");", false},
      {cmd_DrawTransition, "DrawTransition(\"grp/a\", 1000, 0, 1000, -1, NULL, \"r.png\");", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    call(c.handler, c.statement);
    const bool running = (c.handler == cmd_Shake ? o->on_shake : o->on_transition) != obj_cb_idle;
    EXPECT_EQ(running, c.started);
    scene_lock();
    tween_free_shake(o);
    scene_unlock();
  }
}

// The point list runs to the first comma outside brackets, taken as written.
TEST_F(AnimCommandTest, BezierPointsAreSplitByHand) {
  struct Case {
    const char* text;
    const char* points;
    const char* rest;  // null: no comma outside brackets
  } cases[] = {
      {" (10,20,30,40)", " (10,20,30,40)", nullptr},
      {"((1,2),(3,4))", "((1", "2),(3,4))"},
      {"(0,0){1,1}{2,2}(3,3), quad_out, TRUE", "(0,0){1,1}{2,2}(3,3)", " quad_out, TRUE"},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    char* rest = anim_split_points(text.data());
    EXPECT_STREQ(text.c_str(), c.points);
    if (c.rest)
      EXPECT_STREQ(rest, c.rest);
    else
      EXPECT_EQ(rest, nullptr);
  }

  // Through the handler: the whole list reaches the executor, then easing and wait.
  SceneObject* o = image("a", 5, 6);
  call(cmd_BezierMove, "BezierMove(\"a\", 0, (0,0){0,0}{100,100}(100,100));");
  EXPECT_EQ(o->x, 100);
  EXPECT_EQ(o->y, 100);
  call(cmd_BezierMove, "BezierMove(\"a\", 1000, (0,0){0,0}{50,50}(60,70), quad_out, 0);");
  ASSERT_EQ(o->on_move, tween_step_move);
  EXPECT_STREQ(o->move.easing, "quad_out");
  EXPECT_EQ(o->move.target_x, 60);
  EXPECT_EQ(o->move.target_y, 70);
  // A time that is no integer text does nothing.
  scene_lock();
  tween_free_move(o);
  scene_unlock();
  call(cmd_BezierMove, "BezierMove(\"a\", 1e3, (0,0){0,0}{50,50}(60,70));");
  EXPECT_EQ(o->on_move, obj_cb_idle);
}

// ---- Animation waits ----

TEST_F(AnimCommandTest, AnimationWaitTimeOutsAreParsed) {
  struct Case {
    const char* text;
    int timeout;
  } cases[] = {
      {nullptr, -1}, {"NULL", -1}, {"null", -1}, {"Nullify", -1}, {"TRUE", -1}, {"true", -1},
      {"TRUEX", 0},  {"FALSE", 0}, {"0", 0},     {"500", 500},   {"-1", -1},   {"-5", -5},
      {"abc", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(anim_wait_argument(c.text), c.timeout) << (c.text ? c.text : "(missing)");
}

// A busy fade: a time-out of 0 or FALSE tests once, 500 waits 500 ms of script time, a
// missing one waits until the object goes; a pattern that names nothing ends in one pass.
TEST_F(AnimCommandTest, AnimationWaitsEndByTheirTimeOut) {
  struct Case {
    CommandHandler handler;
    const char* statement;
    uint32_t clock_ms;
  } cases[] = {
      {cmd_WaitFade, "WaitFade(\"a\", 0);", 0},
      {cmd_WaitFade, "WaitFade(\"a\", FALSE);", 0},
      {cmd_WaitFade, "WaitFade(\"a\", 500);", 500},
      {cmd_WaitMove, "WaitMove(\"a\");", 0},  // the fade is not a move
      // Nor a zoom, a rotation or a shake: each of those waits asks for its own kind, while
      // WaitAction takes any, and so does WaitPlay (its code names no step of its own).
      {cmd_WaitZoom, "WaitZoom(\"a\", 500);", 0},
      {cmd_WaitRotate, "WaitRotate(\"a\", 500);", 0},
      {cmd_WaitShake, "WaitShake(\"a\", 500);", 0},
      {cmd_WaitPlay, "WaitPlay(\"a\", 500);", 500},
      {cmd_WaitAction, "WaitAction(\"a\", 500);", 500},
      {cmd_WaitAction, "WaitAction(\"nothing\");", 0},
      {cmd_WaitFade, "WaitFade(\"\");", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    busy("a");
    uint32_t start = clock_ms();
    auto w = this->start(c.handler, c.statement);
    ASSERT_TRUE(w->run_out(5000));
    EXPECT_EQ(w->result(), int(std::strlen(c.statement)));
    uint32_t spent = clock_ms() - start;
    EXPECT_GE(spent, c.clock_ms);
    EXPECT_LT(spent, c.clock_ms + 17);
    scene_delete(kCtxId, "a");
  }
  // Without a limit the wait outlives its object's frames until the object goes.
  busy("a");
  auto w = start(cmd_WaitFade, "WaitFade(\"a\", TRUE);");
  ASSERT_TRUE(w->run_for(3000));
  std::thread([] { scene_delete(kCtxId, "a"); }).join();
  EXPECT_TRUE(w->run_out(2000));
}

// A load that takes the game while a wait goes round its loop (held here at the scene lock,
// which both take between their look at the state and their sleep) ends the wait at once,
// the clock standing still: the state change is not slept through. (A Wait slept through
// it held the load's stop until the stop's watchdog gave up and the load was refused.)
TEST_F(AnimCommandTest, AStateChangeAsTheWaitGoesRoundEndsIt) {
  struct Case {
    const char* name;
    CommandHandler handler;
    const char* statement;
    void (*go_round)(const WaitThread& w);  // ends the wait's sleep, not the wait
  } cases[] = {
      {"Wait", cmd_Wait, "Wait(600000);", [](const WaitThread&) { set_state(STATE_RUNNING); }},
      {"WaitFade", cmd_WaitFade, "WaitFade(\"a\", TRUE);",
       [](const WaitThread& w) { clock_advance(clock_wait_left(w.id())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_state.store(STATE_RUNNING);
    block_->state.store(BLOCK_RUNNING);
    block_->mode = BLOCK_MODE_PROCESS;
    busy("a");
    // A live scene: the animation wait goes round without restarting the render thread.
    scene_set_live(1);
    auto w = start(c.handler, c.statement);
    ASSERT_TRUE(w->asleep());
    scene_lock();
    c.go_round(*w);
    const auto queued_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock_waiters(LOCK_SCENE) == 0 && !w->done() && std::chrono::steady_clock::now() < queued_by)
      std::this_thread::yield();
    EXPECT_EQ(lock_waiters(LOCK_SCENE), 1) << "the wait did not come round to the scene lock";
    set_state(STATE_LOADING);
    scene_unlock();
    const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!w->done() && std::chrono::steady_clock::now() < ended_by) std::this_thread::yield();
    EXPECT_TRUE(w->done()) << "the wait slept through the state change";
    w.reset();
    scene_set_live(0);
    std::thread([] { scene_delete(kCtxId, "a"); }).join();
    g_quit.store(0);
    event_reset(g_quit_event);
    g_state.store(STATE_RUNNING);
  }
}

// ---- Wait ----

TEST_F(AnimCommandTest, WaitDividesByTheSpeedFactor) {
  struct Case {
    const char* statement;
    int speed_index;
    bool skip;
    int state;
    uint32_t clock_ms;
  } cases[] = {
      {"Wait(1000);", 3, false, STATE_RUNNING, 1000},
      {"Wait(1000);", 5, false, STATE_RUNNING, 500},
      {"Wait(1000);", 5, true, STATE_RUNNING, 31},  // skipping: factor 32
      {"Wait(1000);", 5, false, STATE_SYSTEM_SCRIPT, 1000},
      {"Wait(1.5);", 3, false, STATE_RUNNING, 0},
      {"Wait(abc);", 3, false, STATE_RUNNING, 0},
      {"Wait(-20);", 3, false, STATE_RUNNING, 0},
      {"Wait();", 3, false, STATE_RUNNING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " speed " + std::to_string(c.speed_index) +
                 (c.skip ? " skipping" : "") + " state " + std::to_string(c.state));
    g_play_speed_index.store(c.speed_index);
    g_skip_mode.store(c.skip);
    g_state.store(c.state);
    uint32_t start = clock_ms();
    auto w = this->start(cmd_Wait, c.statement);
    ASSERT_TRUE(w->run_out());
    EXPECT_EQ(w->result(), int(std::strlen(c.statement)));
    EXPECT_EQ(clock_ms() - start, c.clock_ms);
  }
}

// A Wait begun in the game stands still while a system script runs; the time before and
// after counts once, and a stray wake does not restart it.
TEST_F(AnimCommandTest, WaitCountsOnlyGameTime) {
  uint32_t start = clock_ms();
  auto w = this->start(cmd_Wait, "Wait(1000);");
  ASSERT_TRUE(w->asleep());
  clock_advance(300);
  ASSERT_TRUE(w->asleep());
  event_pulse(g_state_event);  // a wake that ends nothing
  clock_advance(100);
  // The system script's state: the wait goes on in 100 ms slices.
  ASSERT_TRUE(until_left(*w, 100, [] { set_state(STATE_SYSTEM_SCRIPT); }));
  const uint32_t first_leg = clock_ms() - start;
  ASSERT_TRUE(w->run_for(5000)) << "paused: the wait outlives the system script's time";
  const uint32_t paused_end = clock_ms();
  ASSERT_TRUE(until_left(*w, 600, [] { set_state(STATE_RUNNING); })) << "only the rest is left";
  ASSERT_TRUE(w->run_out());
  EXPECT_EQ(first_leg, 400u);
  EXPECT_EQ(first_leg + (clock_ms() - paused_end), 1000u);
}

// ---- WaitKey ----

TEST_F(AnimCommandTest, WaitKeyModes) {
  enum End { TIME, CLICK_ENTER, CLICK_LEFT, WHEEL, VAR_THEN_TIME };
  struct Case {
    const char* what;
    const char* statement;
    bool skip, autoplay;
    int state, speed_index;
    End end;
    uint32_t clock_ms;
  } cases[] = {
      {"skip: at once", "WaitKey();", true, false, STATE_RUNNING, 3, TIME, 0},
      {"auto, menu allowed", "WaitKey();", false, true, STATE_RUNNING, 3, TIME, 1501},
      {"auto, menu allowed, factor 2", "WaitKey();", false, true, STATE_RUNNING, 5, TIME, 751},
      {"auto in a system script: at once", "WaitKey();", false, true, STATE_SYSTEM_SCRIPT, 3,
       TIME, 0},
      {"3000 at factor 1", "WaitKey(3000);", false, false, STATE_RUNNING, 3, TIME, 3000},
      {"3000 at factor 2: real time", "WaitKey(3000);", false, false, STATE_RUNNING, 5, TIME,
       3000},
      {"3000 skipping", "WaitKey(3000);", true, false, STATE_RUNNING, 5, TIME, 0},
      {"a wake on a variable leaves the rest", "WaitKey(3000);", false, false, STATE_RUNNING, 3,
       VAR_THEN_TIME, 3000},
      {"Enter", "WaitKey();", false, false, STATE_RUNNING, 3, CLICK_ENTER, 0},
      {"left button", "WaitKey(3000);", false, false, STATE_RUNNING, 3, CLICK_LEFT, 0},
      {"wheel down", "WaitKey(3000);", false, false, STATE_RUNNING, 3, WHEEL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_skip_mode.store(c.skip);
    g_auto_mode.store(c.autoplay);
    g_state.store(c.state);
    g_play_speed_index.store(c.speed_index);
    g_text_erase.store(1);  // a hidden message window is shown again after every WaitKey
    const uint32_t start = clock_ms();
    auto w = this->start(cmd_WaitKey, c.statement);
    if (c.end == VAR_THEN_TIME) {
      ASSERT_TRUE(w->asleep());
      clock_advance(1000);
      ASSERT_TRUE(w->asleep());
      event_pulse(g_var_changed);
    } else if (c.end != TIME) {
      const int code = c.end == CLICK_ENTER ? kEnter : c.end == CLICK_LEFT ? kLeftButton : kWheelDown;
      Handle event = input_->get(c.state == STATE_SYSTEM_SCRIPT ? 1 : 0, code);
      if (c.end != CLICK_ENTER) {
        ASSERT_TRUE(w->asleep());
      }
      // Without a limit the wait shows no sign of having begun: the key comes until taken.
      ASSERT_TRUE(until_done(*w, [&] { event_set(event); }));
    }
    ASSERT_TRUE(w->run_out(10000));
    EXPECT_EQ(clock_ms() - start, c.clock_ms);
    EXPECT_EQ(w->result(), int(std::strlen(c.statement)));
    EXPECT_EQ(g_text_erase.load(), 0);
    for (auto& set : input_->events)
      for (Handle h : set)
        if (h) event_reset(h);
  }
}

// A WaitKey begun in the game stands still while a system script runs and, back in the game,
// waits on for the rest of its time: leaving the menu neither ends it nor counts as a key.
TEST_F(AnimCommandTest, WaitKeyOutlivesASystemScriptAndWaitsOutTheRest) {
  const uint32_t start = clock_ms();
  auto w = this->start(cmd_WaitKey, "WaitKey(3000);");
  ASSERT_TRUE(w->asleep());
  clock_advance(1000);
  ASSERT_TRUE(until_left(*w, 100, [] { set_state(STATE_SYSTEM_SCRIPT); }));
  ASSERT_TRUE(w->run_for(5000)) << "paused: the wait outlives the system script's time";
  const uint32_t paused_end = clock_ms();
  ASSERT_TRUE(until_left(*w, 2000, [] { set_state(STATE_RUNNING); }))
      << "back in the game the wait goes on with the rest of its time";
  ASSERT_TRUE(w->run_out());
  EXPECT_EQ(clock_ms() - paused_end, 2000u);
  EXPECT_GE(paused_end - start, 6000u);
  EXPECT_EQ(w->result(), int(std::strlen("WaitKey(3000);")));
}

// A variable change and a key together: the wait goes round for the change and still ends
// on the key.
TEST_F(AnimCommandTest, WaitKeyKeepsAKeyThatCameWithAVariableChange) {
  for (int code : {kEnter, kLeftButton}) {
    auto w = this->start(cmd_WaitKey, "WaitKey(60000);");
    ASSERT_TRUE(w->asleep());
    event_set(g_var_changed);
    event_set(input_->get(0, code));
    EXPECT_TRUE(until_done(*w, [] {}));
    ASSERT_TRUE(w->run_out(10000));
    for (auto& set : input_->events)
      for (Handle h : set)
        if (h) event_reset(h);
  }
}

// Skip or auto mode switched on during a Wait or a WaitKey ends it at once.
TEST_F(AnimCommandTest, SkipOrAutoSwitchedOnEndsWaitAndWaitKey) {
  for (CommandHandler handler : {cmd_Wait, cmd_WaitKey}) {
    for (std::atomic<int>* mode : {&g_skip_mode, &g_auto_mode}) {
      SCOPED_TRACE(std::string(handler == cmd_Wait ? "Wait" : "WaitKey") +
                   (mode == &g_skip_mode ? " skip" : " auto"));
      g_skip_mode.store(0);
      g_auto_mode.store(0);
      const uint32_t start = clock_ms();
      auto w = this->start(handler, handler == cmd_Wait ? "Wait(60000);" : "WaitKey(60000);");
      ASSERT_TRUE(w->asleep());
      clock_advance(200);
      ASSERT_TRUE(w->asleep());
      mode->store(1);
      event_set(g_skip_event);
      EXPECT_TRUE(until_done(*w, [] {}));
      EXPECT_EQ(clock_ms() - start, 200u);
      event_reset(g_skip_event);
    }
  }
}

// No wait hangs: Wait of 600000 and WaitKey without a limit, also paused by a system
// script, end on a quit raised before or while they wait and on their block's event (a
// stopped process); each is joined with a failing deadline.
TEST_F(AnimCommandTest, NoWaitHangs) {
  enum Trigger { QUIT_BEFORE, QUIT_DURING, BLOCK_EVENT };
  struct Case {
    const char* name;
    CommandHandler handler;
    const char* statement;
    bool paused;
    Trigger trigger;
  } cases[] = {
      {"Wait, quit before", cmd_Wait, "Wait(600000);", false, QUIT_BEFORE},
      {"Wait, quit during", cmd_Wait, "Wait(600000);", false, QUIT_DURING},
      {"Wait, block event", cmd_Wait, "Wait(600000);", false, BLOCK_EVENT},
      {"Wait paused, quit during", cmd_Wait, "Wait(600000);", true, QUIT_DURING},
      {"WaitKey, quit before", cmd_WaitKey, "WaitKey();", false, QUIT_BEFORE},
      {"WaitKey, quit during", cmd_WaitKey, "WaitKey();", false, QUIT_DURING},
      {"WaitKey, block event", cmd_WaitKey, "WaitKey();", false, BLOCK_EVENT},
      {"WaitKey paused, quit during", cmd_WaitKey, "WaitKey();", true, QUIT_DURING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_quit.store(c.trigger == QUIT_BEFORE);
    g_state.store(STATE_RUNNING);
    block_->state.store(BLOCK_RUNNING);
    block_->mode = c.trigger == BLOCK_EVENT ? BLOCK_MODE_PROCESS : BLOCK_MODE_MAIN;
    input_->asked.store(0);
    {
      auto w = start(c.handler, c.statement);
      if (c.trigger != QUIT_BEFORE) {
        if (c.paused) {
          // Once waiting in the game, a system script opens: the wait goes on in slices.
          if (c.handler == cmd_Wait) {
            ASSERT_TRUE(w->asleep());
          } else {
            ASSERT_TRUE(until_done_or([&] { return input_->asked.load() > 0; }, *w));
          }
          ASSERT_TRUE(until_left(*w, 100, [] { set_state(STATE_SYSTEM_SCRIPT); }));
          ASSERT_TRUE(w->run_for(300));
        } else if (c.handler == cmd_Wait) {
          ASSERT_TRUE(w->asleep());
        }
        if (c.trigger == QUIT_DURING) {
          g_quit.store(1);
          event_set(g_quit_event);
          EXPECT_TRUE(until_done(*w, [] {})) << "the wait did not end";
        } else {
          // A stop: the block's state first, then its event, repeated as a stopper does
          // until the thread has gone.
          block_->state.store(BLOCK_ENDED);
          EXPECT_TRUE(until_done(*w, [&] { event_set(block_->event); })) << "the wait did not end";
        }
      }
      EXPECT_TRUE(w->run_out(2000)) << "the wait did not end";
      EXPECT_EQ(w->result(), int(std::strlen(c.statement)));
    }
    g_quit.store(0);
    event_reset(g_quit_event);
    event_reset(block_->event);
    g_state.store(STATE_RUNNING);
  }
}

// ---- Draw ----

TEST_F(AnimCommandTest, DrawEndsAtTheFirstSemicolonOutsideQuotes) {
  struct Case {
    const char* statement;
    int after;
  } cases[] = {
      {"Draw(300);X", 10},
      {"Draw(\"a;b\");X", 12},
      {"Draw(\"a\\\";b\");X", 14},
      {"Draw(300)", 9},
  };
  for (const Case& c : cases) {
    auto w = start(cmd_Draw, c.statement);
    ASSERT_TRUE(w->run_out(1000));
    EXPECT_EQ(w->result(), c.after) << c.statement;
  }
}

}  // namespace
