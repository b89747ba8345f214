// Choice buttons end to end: a start script shows three choices and waits in a select whose
// cases set a variable and cover the screen with a colour; the test moves the pointer,
// presses and releases the button and deactivates the window as a player would, and
// watches each choice's state, the pointer shape, the frame and the branch taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/input.h"
#include "core/system.h"
#include "core/wndproc.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "image_writer.h"
#include "platform/sync.h"
#include "pointer_input.h"
#include "scene/choice.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/var.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=ChoiceE2E\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// Choice n (1..3) covers (100, 100n) to (199, 100n + 39): usual blue, over green, click
// red; the over and click images start at opacity 0. Choice 1's usual image has a
// transparent top-left pixel. Choice 2's usual part also holds an object without a
// picture, which no pointer hits.
std::string choice_text(int n) {
  const std::string c = "c" + std::to_string(n);
  const std::string y = std::to_string(100 * n);
  const std::string usual = n == 1 ? "blue_corner.png" : "blue.png";
  const std::string bare = n == 2 ? "\tCreateName(\"" + c + "/MouseUsual/tag\");\n" : "";
  return "\tCreateChoice(\"" + c + "\");\n"
         "\tCreateTexture(\"" + c + "/MouseUsual/img\", 10, 100, " + y + ", \"" + usual + "\");\n" +
         bare +
         "\tCreateTexture(\"" + c + "/MouseOver/img\", 10, 100, " + y + ", \"green.png\");\n"
         "\tCreateTexture(\"" + c + "/MouseClick/img\", 10, 100, " + y + ", \"red.png\");\n"
         "\tFade(\"" + c + "/MouseOver/img\", 0, 0, NULL, FALSE);\n"
         "\tFade(\"" + c + "/MouseClick/img\", 0, 0, NULL, FALSE);\n";
}

std::string start_script() {
  std::string s = "\nchapter main\n{\n\t$picked = 0;\n";
  s += "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  for (int n = 1; n <= 3; n++) s += choice_text(n);
  // Down moves from each choice's usual image to the next one's.
  for (int n = 1; n <= 2; n++)
    s += "\tSetNextFocus(\"c" + std::to_string(n) + "/MouseUsual/img\", \"c" +
         std::to_string(n + 1) + "/MouseUsual/img\", DOWN);\n";
  s += "\t$ready = 1;\n\tselect {\n";
  const char* colours[] = {"#FFFF00", "#FF00FF", "#00FFFF"};
  for (int n = 1; n <= 3; n++)
    s += "\t\tcase \"c" + std::to_string(n) + "\" {\n\t\t\t$picked = " + std::to_string(n) +
         ";\n\t\t\tCreateColor(\"full\", 100, 0, 0, 1024, 576, " + colours[n - 1] + ");\n\t\t}\n";
  s += "\t}\n\t$done = 1;\n\tselect {\n\t\tcase \"never\" {\n\t\t}\n\t}\n}\n";
  return s;
}

// An opaque picture of one colour; with clear_corner its first pixel is transparent.
Bytes png_of(int w, int h, uint32_t bgra, bool clear_corner) {
  std::vector<uint32_t> words(size_t(w) * h, bgra | 0xFF000000u);
  if (clear_corner && !words.empty()) words[0] &= 0x00FFFFFFu;
  return png_write_words(w, h, words);
}

constexpr uint32_t kBlue = 0xFF0000FF, kGreen = 0xFF00FF00, kRed = 0xFFFF0000,
                   kCyan = 0xFF00FFFF, kYellow = 0xFFFFFF00;

// Holds a select's thread in the resets it makes after waking, until the test has given its
// input. It stands in for the engine's input-event lookup, put in by a start-up step of
// its own (before any script thread reads the lookup). Once armed, the first lookup of the
// Enter event that does not follow one of INPUT_ANY is taken: a select's wait gathers its
// events starting with INPUT_ANY, its resets start with Enter.
struct HeldLookup {
  std::atomic<int> armed{0}, inside{0}, go{0};
  Handle (*lookup)(int, int) = nullptr;
};
HeldLookup g_held;
thread_local int t_last_code = 0;

Handle held_lookup(int set, int code) {
  constexpr int kEnter = 257, kAny = 768;
  const int last = t_last_code;
  t_last_code = code;
  if (code == kEnter && last != kAny && g_held.armed.exchange(0)) {
    g_held.inside = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_held.go.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  return g_held.lookup(set, code);
}

int install_held_lookup() {
  g_held.lookup = g_wait_sources.input_event;
  g_wait_sources.input_event = held_lookup;
  return 1;
}

// Adds the step to the end of the start-up chain; takes it out again when it goes.
class ExtraInitStep {
 public:
  explicit ExtraInitStep(int (*run)()) {
    for (slot_ = 0; slot_ < APP_MAX_STEPS - 1 && g_app_init_steps[slot_].run; slot_++) {
    }
    g_app_init_steps[slot_] = {"test step", run};
  }
  ~ExtraInitStep() { g_app_init_steps[slot_] = {nullptr, nullptr}; }

 private:
  int slot_ = 0;
};

class ChoiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", std::string(kSystemIni));
    folder_.write("start.txt", start_script());
    folder_.write("blue.png", png_of(100, 40, kBlue, false));
    folder_.write("blue_corner.png", png_of(100, 40, kBlue, true));
    folder_.write("green.png", png_of(100, 40, kGreen, false));
    folder_.write("red.png", png_of(100, 40, kRed, false));
    vars_clear_scene();
  }
  void TearDown() override { vars_clear_scene(); }

  // The bytes a script wrote into a file of the game folder.
  std::string written(const char* name) const {
    const std::vector<uint8_t> bytes = folder_.read(name);
    return std::string(bytes.begin(), bytes.end());
  }

  // The state of choice n, read under the scene lock; -1 when it is not there.
  int state_of(EngineHarness& engine, int n) {
    if (!engine.lock_scene()) return -1;
    const std::string name = "c" + std::to_string(n);
    int state = -1;
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (r->context_id != -1)
        if (SceneObject* o = obj_find_path(root_first_object(r->context_id), name.c_str()))
          state = o->choice_state;
    engine.unlock_scene();
    return state;
  }

  // Lets the scripts and the render thread run on, 4 ms of the test clock per look, until
  // `done` holds.
  bool settle(EngineHarness& engine, const std::function<bool()>& done) {
    return engine.wait_until(
        [&] {
          if (done()) return true;
          engine.advance(4);
          return false;
        },
        20);
  }

  // Choice n is in the state and the select's thread is back in its wait, so the pass that
  // took it there has run every case. A pass still running when the pointer is moved on
  // sees the new place and wakes itself once more ahead of the move's message, which wakes
  // it again: a leave would go on to usual before the test could see it.
  bool reaches(EngineHarness& engine, int n, int state) {
    return settle(engine, [&] {
      return event_waiter_count(g_var_changed) > 0 && state_of(engine, n) == state;
    });
  }

  // Choice n has left its over or pressed state. A leave lasts one pass of the select, and
  // anything that wakes the select once more before the test looks (under load, a frame's
  // work can) takes it on to usual: either shows the pointer outside the choice.
  bool leaves(EngineHarness& engine, int n) {
    return settle(engine, [&] {
      const int state = state_of(engine, n);
      return event_waiter_count(g_var_changed) > 0 &&
             (state == CHOICE_LEAVE || state == CHOICE_USUAL);
    });
  }

  // The colour at each choice's centre, once every fade has had time to end.
  bool centres_show(EngineHarness& engine, std::vector<uint32_t> colours) {
    return settle(engine, [&] {
      const std::vector<uint32_t> frame = engine.frame();
      if (frame.empty()) return false;
      for (int n = 1; n <= 3; n++)
        if (frame[size_t(100 * n + 20) * FRAME_WIDTH + 150] != colours[size_t(n - 1)]) return false;
      return true;
    });
  }

  GameFolder folder_;
};

TEST_F(ChoiceEndToEnd, HoverPressDragOffTransparencyFocusLossAndClick) {
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));
  ASSERT_TRUE(centres_show(engine, {kBlue, kBlue, kBlue}));

  // Hover: choice 1 shows its over image and the hand.
  ASSERT_TRUE(pointer_move(engine, 150, 120));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_OVER));
  EXPECT_EQ(g_system.cursor.shape.load(), CHOICE_SHAPE_HAND);
  EXPECT_TRUE(centres_show(engine, {kGreen, kBlue, kBlue}));

  // The transparent corner of its usual image is outside.
  ASSERT_TRUE(pointer_move(engine, 100, 100));
  ASSERT_TRUE(leaves(engine, 1));
  EXPECT_EQ(g_system.cursor.shape.load(), CHOICE_SHAPE_ARROW);
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kBlue}));

  // The window loses the foreground while choice 2 is hovered: leave, then usual.
  ASSERT_TRUE(pointer_move(engine, 150, 220));
  ASSERT_TRUE(reaches(engine, 2, CHOICE_OVER));
  EXPECT_EQ(state_of(engine, 1), CHOICE_USUAL);
  ASSERT_TRUE(window_activate(engine, false));
  ASSERT_TRUE(pointer_move(engine, 151, 220));
  ASSERT_TRUE(leaves(engine, 2));
  ASSERT_TRUE(pointer_move(engine, 152, 220));
  ASSERT_TRUE(reaches(engine, 2, CHOICE_USUAL));
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kBlue}));
  ASSERT_TRUE(window_activate(engine, true));

  // Press on choice 2, drag off and release: no click.
  ASSERT_TRUE(pointer_move(engine, 150, 220));
  ASSERT_TRUE(reaches(engine, 2, CHOICE_OVER));
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(reaches(engine, 2, CHOICE_PRESSED));
  EXPECT_TRUE(centres_show(engine, {kBlue, kRed, kBlue}));
  ASSERT_TRUE(pointer_move(engine, 600, 500));
  ASSERT_TRUE(leaves(engine, 2));
  ASSERT_TRUE(pointer_button(engine, false));
  ASSERT_TRUE(reaches(engine, 2, CHOICE_USUAL));
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kBlue}));
  EXPECT_EQ(number_of("$picked"), 0);

  // Click choice 3: its case runs and covers the screen.
  ASSERT_TRUE(pointer_move(engine, 150, 320));
  ASSERT_TRUE(reaches(engine, 3, CHOICE_OVER));
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(reaches(engine, 3, CHOICE_PRESSED));
  ASSERT_TRUE(pointer_button(engine, false));
  ASSERT_TRUE(settle(engine, [] { return number_of("$done") == 1; }));
  EXPECT_EQ(number_of("$picked"), 3);
  EXPECT_EQ(g_system.cursor.shape.load(), CHOICE_SHAPE_ARROW);
  EXPECT_TRUE(settle(engine, [&] {
    const std::vector<uint32_t> frame = engine.frame();
    return !frame.empty() && frame[size_t(500) * FRAME_WIDTH + 500] == kCyan &&
           frame[size_t(320) * FRAME_WIDTH + 150] == kCyan;
  }));
  engine.stop();
}


// A case that calls a chapter of another file: back in the select's block, the clicked choice
// has let go (it no longer shows its click picture), as every choice does when its block is
// entered again with its select open.
TEST_F(ChoiceEndToEnd, BackFromAChapterCalledInACaseTheClickedChoiceHasLetGo) {
  std::string s = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  for (int n = 1; n <= 3; n++) s += choice_text(n);
  s += "\t$ready = 1;\n\tselect {\n\t\tcase \"c1\" {\n\t\t\tcall_chapter other.txt\n"
       "\t\t\t$returned = 1;\n\t\t\tWaitKey();\n\t\t}\n\t}\n\t$done = 1;\n"
       "\tselect {\n\t\tcase \"never\" {\n\t\t}\n\t}\n}\n";
  folder_.write("start.txt", s);
  folder_.write("other.txt", "\nchapter main\n{\n\t$in_call = 1;\n\tWaitKey();\n}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));
  ASSERT_TRUE(pointer_move(engine, 150, 120));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_OVER));
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_PRESSED));
  ASSERT_TRUE(pointer_button(engine, false));
  ASSERT_TRUE(settle(engine, [] { return number_of("$in_call") == 1; }));
  EXPECT_EQ(state_of(engine, 1), CHOICE_CLICKED);
  const Handle enter = input_event_handle(INPUT_ENTER);
  ASSERT_TRUE(engine.wait_until([&] { return event_waiter_count(enter) > 0; }, 10));
  event_set(enter);
  ASSERT_TRUE(settle(engine, [] { return number_of("$returned") == 1; }));
  const int back = state_of(engine, 1);
  EXPECT_TRUE(back == CHOICE_LEAVE || back == CHOICE_USUAL) << std::hex << back;
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kBlue}));
  engine.stop();
}

// A release that comes while the select takes in what woke it (between its look at the
// button and its resets of the input events) still clicks: the resets must not drop it.
TEST_F(ChoiceEndToEnd, AReleaseWhileTheSelectTakesInItsWakeStillClicks) {
  ExtraInitStep step(install_held_lookup);
  g_held.armed = g_held.inside = g_held.go = 0;
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));
  ASSERT_TRUE(pointer_move(engine, 150, 320));
  ASSERT_TRUE(reaches(engine, 3, CHOICE_OVER));
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(reaches(engine, 3, CHOICE_PRESSED));

  // A variable change wakes the select (again until it comes while the select waits, not
  // before the select's own reset); the release lands while its thread is held.
  g_held.armed = 1;
  ASSERT_TRUE(settle(engine, [] {
    event_set(g_var_changed);
    return g_held.inside.load() != 0;
  }));
  ASSERT_TRUE(pointer_button(engine, false));
  g_held.go = 1;
  EXPECT_TRUE(settle(engine, [] { return number_of("$done") == 1; }));
  EXPECT_EQ(number_of("$picked"), 3);
  engine.stop();
  g_wait_sources.input_event = g_held.lookup;
}


// Keys alone: from the hovered first choice, Down and Down bring the pointer to the third
// through the focus links, and Enter picks it.
TEST_F(ChoiceEndToEnd, DownDownEnterPicksTheThirdChoice) {
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));
  ASSERT_TRUE(pointer_move(engine, 150, 120));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_OVER));
  constexpr uint32_t kDownScan = 0x50, kEnterScan = 0x1C;
  for (int n = 2; n <= 3; n++) {
    SCOPED_TRACE(n);
    engine.advance(WNDPROC_KEY_GUARD_MS + 1);  // past the key-repeat guard
    ASSERT_TRUE(key_press(engine, VK_DOWN, kDownScan, true));
    ASSERT_TRUE(reaches(engine, n, CHOICE_OVER));
    // The one it left is on its way back to usual (leave until the next pass).
    const int left = state_of(engine, n - 1);
    EXPECT_TRUE(left == CHOICE_LEAVE || left == CHOICE_USUAL) << left;
    EXPECT_EQ(g_system.cursor.shape.load(), CHOICE_SHAPE_HAND);
  }
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kGreen}));
  engine.advance(WNDPROC_KEY_GUARD_MS + 1);
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, true));
  ASSERT_TRUE(reaches(engine, 3, CHOICE_PRESSED));
  EXPECT_TRUE(centres_show(engine, {kBlue, kBlue, kRed}));
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, false));
  ASSERT_TRUE(settle(engine, [] { return number_of("$done") == 1; }));
  EXPECT_EQ(number_of("$picked"), 3);
  EXPECT_TRUE(settle(engine, [&] {
    const std::vector<uint32_t> frame = engine.frame();
    return !frame.empty() && frame[size_t(500) * FRAME_WIDTH + 500] == kCyan;
  }));
  engine.stop();
}

// A choice with all four parts, each holding a picture at the same place (usual blue, over
// green, leave yellow, click red) and a sound that a system script would freeze (the usual
// part's playing from the start); the leave part also one that it would not.
std::string leave_part_script() {
  std::string s = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
                  "\tCreateChoice(\"c1\");\n";
  const char* parts[][2] = {{"MouseUsual", "blue"}, {"MouseOver", "green"},
                            {"MouseLeave", "yellow"}, {"MouseClick", "red"}};
  for (const auto& part : parts) {
    const std::string path = std::string("c1/") + part[0];
    s += "\tCreateTexture(\"" + path + "/img\", 10, 100, 100, \"" + part[1] + ".png\");\n"
         "\tCreateSound(\"" + path + "/snd\", SE, \"long\");\n"
         "\tRequest(\"" + path + "/snd\", CompulsorySuspend);\n";
    if (std::string(part[0]) != "MouseUsual") s += "\tFade(\"" + path + "/img\", 0, 0, NULL, FALSE);\n";
  }
  s += "\tRequest(\"c1/MouseUsual/snd\", Play);\n";
  s += "\tCreateSound(\"c1/MouseLeave/plain\", SE, \"long\");\n";
  s += "\t$ready = 1;\n\tselect {\n\t\tcase \"c1\" {\n\t\t}\n\t}\n"
       "\tselect {\n\t\tcase \"never\" {\n\t\t}\n\t}\n}\n";
  return s;
}

// The leave part's picture fades in as the pointer leaves and goes when the choice is back
// to usual, with nothing else on the screen changing; the sounds of the parts that go stop
// when a system script would freeze them, and play on when it would not.
TEST_F(ChoiceEndToEnd, TheLeavePartsPictureAndThePartsSoundsFollowThePointer) {
  folder_.write("start.txt", leave_part_script());
  folder_.write("yellow.png", png_of(100, 40, kYellow, false));
  // A minute of quiet, longer than the test clock runs.
  WavFormat mono;
  mono.channels = 1;
  mono.rate = 8000;
  mono.bits = 8;
  folder_.write("long.wav", wav_write(mono, Bytes(8000 * 60, 0x80)));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));

  // Under the scene lock: whether the part's object plays its sound, whether its fade is
  // over (-1 when it is not there).
  auto look = [&](const char* path, bool fade_over) {
    if (!engine.lock_scene()) return -1;
    int answer = -1;
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (r->context_id != -1)
        if (SceneObject* o = obj_find_path(root_first_object(r->context_id), path))
          answer = fade_over ? o->on_fade == obj_cb_idle
                             : o->sound && g_scene_hooks.sound_is_playing(o->sound) ? 1 : 0;
    engine.unlock_scene();
    return answer;
  };
  auto playing = [&](const char* path) { return look(path, false) == 1; };
  auto centre_shows = [&](uint32_t colour) {
    return settle(engine, [&] {
      const std::vector<uint32_t> frame = engine.frame();
      return !frame.empty() && frame[size_t(120) * FRAME_WIDTH + 150] == colour;
    });
  };

  // Over, then off the choice until the leave picture has faded in. The leave lasts until
  // the select's next pass; a move can bring two passes, which end it with the picture still
  // fading in, and then the pointer goes over the choice again and tries once more.
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; attempt++) {
    ASSERT_TRUE(pointer_move(engine, 150, 120));
    ASSERT_TRUE(reaches(engine, 1, CHOICE_OVER));
    EXPECT_FALSE(playing("c1/MouseUsual/snd"));
    EXPECT_TRUE(playing("c1/MouseOver/snd"));
    ASSERT_TRUE(pointer_move(engine, 600, 500 + attempt));
    ASSERT_TRUE(leaves(engine, 1));
    ASSERT_TRUE(settle(engine, [&] {
      return state_of(engine, 1) != CHOICE_LEAVE || look("c1/MouseLeave/img", true) == 1;
    }));
    held = state_of(engine, 1) == CHOICE_LEAVE;
  }
  ASSERT_TRUE(held);
  EXPECT_TRUE(centre_shows(kYellow));
  EXPECT_FALSE(playing("c1/MouseOver/snd"));
  EXPECT_TRUE(playing("c1/MouseLeave/snd"));
  EXPECT_TRUE(playing("c1/MouseLeave/plain"));

  // The next pass takes the choice to usual: the leave picture is hidden and the usual one,
  // long faded in, shows again.
  ASSERT_TRUE(pointer_move(engine, 700, 500));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_USUAL));
  EXPECT_TRUE(centre_shows(kBlue));

  // Over again: the leave part's freezable sound stops, the other plays on.
  ASSERT_TRUE(pointer_move(engine, 150, 120));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_OVER));
  EXPECT_FALSE(playing("c1/MouseLeave/snd"));
  EXPECT_TRUE(playing("c1/MouseLeave/plain"));

  // Pressed, then dragged off: the click part's sound plays, then stops.
  ASSERT_TRUE(pointer_button(engine, true));
  ASSERT_TRUE(reaches(engine, 1, CHOICE_PRESSED));
  EXPECT_TRUE(playing("c1/MouseClick/snd"));
  ASSERT_TRUE(pointer_move(engine, 600, 500));
  ASSERT_TRUE(leaves(engine, 1));
  EXPECT_FALSE(playing("c1/MouseClick/snd"));
  EXPECT_TRUE(playing("c1/MouseLeave/snd"));
  ASSERT_TRUE(pointer_button(engine, false));
  engine.stop();
}

// Two selects in a row, the second's first choice over the first's: a key press in the
// second moves only among the second's choices (each select's case writes which it took). The first select's choices stay on the
// screen but lose their focus when the second select begins, so Down leaves b1 for b2 (its
// own link) instead of a1's link to a2.
TEST_F(ChoiceEndToEnd, ASecondSelectsKeysMoveOnlyAmongItsOwnChoices) {
  auto choice_at = [](const std::string& name, int y) {
    const std::string at = std::to_string(y);
    return "\tCreateChoice(\"" + name + "\");\n"
           "\tCreateTexture(\"" + name + "/MouseUsual/img\", 10, 100, " + at + ", \"blue.png\");\n"
           "\tCreateTexture(\"" + name + "/MouseOver/img\", 10, 100, " + at + ", \"green.png\");\n"
           "\tFade(\"" + name + "/MouseOver/img\", 0, 0, NULL, FALSE);\n";
  };
  auto link_down = [](const std::string& from, const std::string& to) {
    return "\tSetNextFocus(\"" + from + "/MouseUsual/img\", \"" + to + "/MouseUsual/img\", DOWN);\n";
  };
  std::string s = "\nchapter main\n{\n";
  s += "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  s += choice_at("a1", 100) + choice_at("a2", 300) + link_down("a1", "a2");
  s += "\t$ready = 1;\n\tselect {\n"
       "\t\tcase \"a1\" {\n\t\t\tWriteFile(\"first.txt\", \"a1\", FALSE);\n\t\t}\n"
       "\t\tcase \"a2\" {\n\t\t\tWriteFile(\"first.txt\", \"a2\", FALSE);\n\t\t}\n\t}\n";
  s += choice_at("b1", 100) + choice_at("b2", 200) + link_down("b1", "b2");
  s += "\tselect {\n"
       "\t\tcase \"b1\" {\n\t\t\tWriteFile(\"second.txt\", \"b1\", FALSE);\n\t\t}\n"
       "\t\tcase \"b2\" {\n\t\t\tWriteFile(\"second.txt\", \"b2\", FALSE);\n\t\t}\n\t}\n";
  s += "\tselect {\n\t\tcase \"never\" {\n\t\t}\n\t}\n}\n";
  folder_.write("start.txt", s);

  auto state = [&](EngineHarness& engine, const char* name) {
    if (!engine.lock_scene()) return -1;
    int found = -1;
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (r->context_id != -1)
        if (SceneObject* o = obj_find_path(root_first_object(r->context_id), name))
          found = o->choice_state;
    engine.unlock_scene();
    return found;
  };
  auto waits_in = [&](EngineHarness& engine, const char* name, int wanted) {
    return settle(engine, [&] {
      return event_waiter_count(g_var_changed) > 0 && state(engine, name) == wanted;
    });
  };
  constexpr uint32_t kDownScan = 0x50, kEnterScan = 0x1C;
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(settle(engine, [] { return number_of("$ready") == 1; }));
  ASSERT_TRUE(pointer_move(engine, 150, 120));
  ASSERT_TRUE(waits_in(engine, "a1", CHOICE_OVER));
  engine.advance(WNDPROC_KEY_GUARD_MS + 1);
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, true));
  ASSERT_TRUE(waits_in(engine, "a1", CHOICE_PRESSED));
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, false));
  ASSERT_TRUE(settle(engine, [&] { return !written("first.txt").empty(); }));
  EXPECT_EQ(written("first.txt"), "a1");
  // The pointer has not moved: the second select finds it over b1.
  ASSERT_TRUE(waits_in(engine, "b1", CHOICE_OVER));
  engine.advance(WNDPROC_KEY_GUARD_MS + 1);
  ASSERT_TRUE(key_press(engine, VK_DOWN, kDownScan, true));
  ASSERT_TRUE(waits_in(engine, "b2", CHOICE_OVER));
  engine.advance(WNDPROC_KEY_GUARD_MS + 1);
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, true));
  ASSERT_TRUE(waits_in(engine, "b2", CHOICE_PRESSED));
  ASSERT_TRUE(key_post(engine, VK_RETURN, kEnterScan, false, false));
  ASSERT_TRUE(settle(engine, [&] { return !written("second.txt").empty(); }));
  EXPECT_EQ(written("second.txt"), "b2");
  engine.stop();
}

}  // namespace
