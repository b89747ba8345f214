// The full-window movie in the running engine: a second thread holds the scene and plays it
// while this (main) thread pumps the window's messages and moves the test clock; and
// CreateMovie end to end from a game script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "movie_writer.h"
#include "present_centres.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scoped.h"
#include "script/mode.h"
#include "script/var.h"
#include "sound/movie.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=MovieTest\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// The end of a start script: it tells that it got there and ends (the window movie needs
// nothing of it).
const char kReady[] =
    "\t$ready = 1;\n"
    "}\n";
// The same, parked in a select so that its context and objects stay. (A script parked there
// keeps the engine's stop waiting for it, so this comes last in its process.)
const char kPark[] =
    "\t$ready = 1;\n"
    "\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"
    "}\n";

// One colour per frame, over the whole picture.
constexpr uint32_t kColours[4] = {0x3060C0, 0xC06030, 0x20A040, 0x808080};
// The clip's length on the clock: its four frames at 25 a second.
constexpr uint32_t kMovieMs = 160;

// The sound track: a ramp that tells each sample frame's place.
void ramp(int n, int16_t* left, int16_t* right) {
  *left = int16_t(n % 3000 + 1);
  *right = int16_t(-(n % 3000) - 1);
}

int answer_yes(uint32_t, const char*, const char*, uint32_t) { return IDYES; }
// No, noting the movie's state while it asks, after longer on the clock than the whole
// movie lasts: a movie that played on meanwhile, or counts that time as played once it
// runs again, has frames missing from the screen.
constexpr uint32_t kAnswerMs = 500;
std::atomic<int> g_state_asked{-1};
int answer_no(uint32_t, const char*, const char*, uint32_t) {
  g_state_asked.store(g_movie_state.load());
  clock_advance(kAnswerMs);
  return IDNO;
}

// Plays the movie on its own thread holding the scene lock, as the script's MoviePlay does.
class WindowRun {
 public:
  explicit WindowRun(const char* name) {
    thread_ = std::thread([this, name] {
      id_.store(thread_current_id());
      lock_acquire(LOCK_SCENE);
      locked_.store(true);
      result_.store(movie_play_window(name, 1));
      lock_release(LOCK_SCENE);
      done_.store(true);
    });
  }
  // A run that a failed test leaves playing is stopped, the clock moved on until it ends.
  ~WindowRun() {
    for (int i = 0; i < 5000 && !done_.load(); i++) {
      movie_window_stop();
      clock_advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  int result() const { return result_.load(); }
  bool locked() const { return locked_.load(); }
  uint32_t id() const { return id_.load(); }

 private:
  std::atomic<bool> locked_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-1};
  std::atomic<uint32_t> id_{0};
  std::thread thread_;
};

class MovieWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", std::string(kSystemIni));
    folder_.write("start.txt", std::string("\nchapter main\n{\n") + kReady);
    MovieClipSpec spec;
    spec.width = 16;
    spec.height = 8;
    spec.pixel = [](int f, int, int) { return kColours[f]; };
    spec.sound = ramp;
    folder_.write("mov/clip.mkv", std::string());
    ASSERT_TRUE(movie_clip_write(folder_.path() + "/mov/clip.mkv", spec));
    vars_clear_scene();
  }
  void TearDown() override {
    present_centres_stop();
    vars_clear_scene();
    // The stopped engine leaves its quit flag set.
    g_quit.store(0);
  }

  // Pumps and moves the clock in steps of `step_ms` until `done`; false when it does not
  // come within 20 s of real time. The clock moved is added to *moved.
  bool pump_until(EngineHarness& engine, const std::function<bool()>& done, uint32_t step_ms,
                  uint32_t* moved = nullptr) {
    return engine.wait_until(
        [&] {
          if (done()) return true;
          engine.advance(step_ms);
          if (moved) *moved += step_ms;
          return false;
        },
        20);
  }

  // Pumps until `until` holds (by default until the run is done), moving the clock on only
  // while the run's thread and the movie's decoding thread (unless parked) both wait on it,
  // and only as far as the nearer of their waits (at most `step_ms`), so the clock never
  // outruns the decoder or the loop. The clock moved is added to *moved.
  static bool pump_through_run(EngineHarness& engine, const WindowRun& run, uint32_t step_ms,
                               uint32_t* moved, const std::function<bool()>& until = nullptr) {
    return engine.wait_until(
        [&] {
          if (until ? until() : run.done()) return true;
          const uint32_t run_left = run.id() ? clock_wait_left(run.id()) : WAIT_INFINITE;
          uint32_t left = run_left;
          // The run's thread shows a frame between its waits: the clock stands still then,
          // or the decoder could publish the next frame over one not yet shown.
          if (left == WAIT_INFINITE) {
            std::this_thread::yield();
            return false;
          }
          // A parked decoder (held, stopped or past the end) waits for nothing on the clock;
          // a busy one must be waited for.
          uint32_t decoder = movie_window_thread_id();
          if (decoder && !movie_window_decoder_parked()) {
            uint32_t decoder_left = clock_wait_left(decoder);
            if (decoder_left == WAIT_INFINITE || decoder_left == 0) left = WAIT_INFINITE;
            if (decoder_left < left) left = decoder_left;
          }
          // A frame the decoder published after the run's wait was looked at woke the run's
          // thread: its wait is no longer the one seen, and the clock stands still.
          if (run.id() && clock_wait_left(run.id()) != run_left) left = WAIT_INFINITE;
          if (left != WAIT_INFINITE && left > 0) {
            if (left > step_ms) left = step_ms;
            engine.advance(left);
            *moved += left;
          } else {
            std::this_thread::yield();
          }
          return false;
        },
        20);
  }

  // Starts a run and pumps until its movie is on the screen. Until the run's thread holds
  // the scene the clock moves freely (the render thread may hold the scene through its
  // pacing on the clock); from then on only as pump_through_run lets it: the movie's
  // clock starts with its first frame, and a run's thread that is slow to get to its loop
  // does not see the movie run on meanwhile.
  // The clock moved from the scene's taking on is added to *moved when given.
  bool pump_to_movie(EngineHarness& engine, const WindowRun& run, uint32_t* moved = nullptr) {
    if (!pump_until(engine, [&] { return run.locked(); }, 4)) return false;
    uint32_t own = 0;
    return pump_through_run(engine, run, 4, moved ? moved : &own,
                            [] { return wndproc_mode() == WNDPROC_MOVIE; });
  }

  GameFolder folder_;
};

TEST_F(MovieWindowTest, PlaysEveryFrameAndItsSoundThenEndsAndStopsOrIsClickedAway) {
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$ready") == 1; }, 4));
  const bool opened_audio = audio_device() == 0;
  if (opened_audio) {
    ASSERT_EQ(audio_open(AUDIO_DEVICE_AUTO), 1);
  }
  ASSERT_EQ(audio_device(), AUDIO_DEVICE_STEPPED);
  audio_capture_take();
  present_centres_start();

  {
    // To the end: every frame reaches the screen in order, scaled over the whole frame.
    WindowRun run("mov\\clip.mkv");
    ASSERT_TRUE(pump_until(engine, [&] { return run.locked(); }, 4));
    uint32_t moved = 0;
    ASSERT_TRUE(pump_through_run(engine, run, 4, &moved));
    EXPECT_EQ(run.result(), 1);
    EXPECT_EQ(g_movie_state.load(), MOVIE_STOPPED);
    EXPECT_EQ(wndproc_mode(), WNDPROC_GAME);
    std::vector<uint32_t> colours = present_centres();
    std::vector<uint32_t> distinct;
    for (uint32_t c : colours)
      if (distinct.empty() || distinct.back() != c) distinct.push_back(c);
    EXPECT_EQ(distinct, std::vector<uint32_t>(std::begin(kColours), std::end(kColours)));
    // The sound track in the mixer's output: one unbroken run of the ramp.
    std::vector<int16_t> out = audio_capture_take();
    size_t start = 0;
    while (start + 1 < out.size() && !(out[start] == 1 && out[start + 1] == -1)) start += 2;
    size_t run_frames = 0;
    for (size_t i = start; i + 1 < out.size(); i += 2, run_frames++) {
      int16_t l, r;
      ramp(int(run_frames), &l, &r);
      if (out[i] != l || out[i + 1] != r) break;
    }
    EXPECT_GE(run_frames, 4000u) << "of " << out.size() / 2 << " frames mixed";
  }
  {
    // Stopped from the main thread (the window procedure's stop): it ends within one
    // bounded wait.
    WindowRun run("mov\\clip.mkv");
    ASSERT_TRUE(pump_to_movie(engine, run));
    ASSERT_NE(g_wndproc_hooks.movie_stop, nullptr);
    g_wndproc_hooks.movie_stop();
    uint32_t moved = 0;
    ASSERT_TRUE(pump_through_run(engine, run, 20, &moved));
    EXPECT_LE(moved, 20u);
    EXPECT_EQ(run.result(), 1);
    EXPECT_EQ(g_movie_state.load(), MOVIE_STOPPED);
  }
  {
    // A click, answered Yes, stops it.
    ScopedMessageBox box(answer_yes);
    WindowRun run("mov\\clip.mkv");
    ASSERT_TRUE(pump_to_movie(engine, run));
    msg_post(g_window.main, WM_LBUTTONDOWN, 1, 0);
    uint32_t moved = 0;
    ASSERT_TRUE(pump_through_run(engine, run, 20, &moved));
    EXPECT_LE(moved, 20u);
    EXPECT_EQ(g_movie_state.load(), MOVIE_STOPPED);
    EXPECT_EQ(wndproc_mode(), WNDPROC_GAME);
  }
  {
    // A click answered No: the movie holds while it asks, then plays on to its end, every
    // frame on the screen in order.
    ScopedMessageBox box(answer_no);
    g_state_asked.store(-1);
    present_centres_stop();
    present_centres_start();
    WindowRun run("mov\\clip.mkv");
    uint32_t moved = 0;
    ASSERT_TRUE(pump_to_movie(engine, run, &moved));
    msg_post(g_window.main, WM_LBUTTONDOWN, 1, 0);
    ASSERT_TRUE(engine.wait_until([] { return g_state_asked.load() != -1; }, 20));
    EXPECT_EQ(g_state_asked.load(), MOVIE_PAUSED);
    ASSERT_TRUE(pump_through_run(engine, run, 4, &moved));
    // Besides the answer's time the clock moved the movie's whole length: the time it held
    // was not counted as played.
    EXPECT_GE(moved, kMovieMs);
    EXPECT_EQ(run.result(), 1);
    EXPECT_EQ(g_movie_state.load(), MOVIE_STOPPED);
    EXPECT_EQ(wndproc_mode(), WNDPROC_GAME);
    std::vector<uint32_t> distinct;
    for (uint32_t c : present_centres())
      if (distinct.empty() || distinct.back() != c) distinct.push_back(c);
    EXPECT_EQ(distinct, std::vector<uint32_t>(std::begin(kColours), std::end(kColours)));
  }
  {
    // A refused name plays nothing and reports it.
    WindowRun run("http://h/x");
    ASSERT_TRUE(pump_until(engine, [&] { return run.done(); }, 1));
    EXPECT_EQ(run.result(), 0);
  }
  present_centres_stop();
  if (opened_audio) audio_close();
  engine.stop();
}

TEST_F(MovieWindowTest, MoviePlayFromAScriptWaitsForTheMovieWithSkipOffThenRestoresSkip) {
  folder_.write("start.txt", std::string("\nchapter main\n{\n"
                                         "\t$ready = 1;\n"
                                         "\twhile ($go == 0) {\n\t\tWait(10);\n\t}\n"
                                         "\tMoviePlay(\"mov\\\\clip.mkv\", TRUE);\n"
                                         "\t$after = 1;\n"
                                         "\twhile ($go == 1) {\n\t\tWait(10);\n\t}\n"
                                         "\tMoviePlay(\"missing.mkv\", TRUE);\n"
                                         "\t$missing = 1;\n") +
                                 kPark);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$ready") == 1; }, 4));
  // Skip through unread statements too, so that only the movie turns it off.
  g_system.skip_absolute.store(1);
  // The switch takes the scene lock, which the render thread holds through its frame
  // pacing on the test clock: taken first through the harness, which moves the clock on.
  ASSERT_TRUE(engine.lock_scene());
  mode_set_skip(1);
  engine.unlock_scene();
  Variable* go = var_get_or_create("$go");
  ASSERT_NE(go, nullptr);
  var_set_number(go, 1);
  ASSERT_TRUE(pump_until(engine, [] { return wndproc_mode() == WNDPROC_MOVIE; }, 4));
  EXPECT_EQ(number_of("$after"), -1);
  EXPECT_EQ(g_skip_mode.load(), 0);
  g_wndproc_hooks.movie_stop();
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$after") == 1; }, 4));
  EXPECT_EQ(g_skip_mode.load(), 1);
  EXPECT_EQ(wndproc_mode(), WNDPROC_GAME);
  // A movie that cannot be opened is passed over, and skip mode stays off.
  var_set_number(go, 2);
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$missing") == 1; }, 4));
  EXPECT_EQ(g_skip_mode.load(), 0);
  // The scene lock was given back: the test thread can take it.
  ASSERT_TRUE(engine.lock_scene());
  engine.unlock_scene();
  g_system.skip_absolute.store(0);
  engine_request_quit();
  engine.stop();
}

// Movie pictures at the size limits: a clip one pixel high shows as a texture, and a
// full-window movie 4096 pixels high plays; one pixel higher it is passed over like a
// missing one, though the window would scale it down.
TEST_F(MovieWindowTest, MoviesAtTheSizeLimitsPlayAndOnePastTheLimitIsPassedOver) {
  folder_.write("start.txt", std::string("\nchapter main\n{\n"
                                         "\tCreateMovie(\"thin\", 1, 0, 0, FALSE, FALSE, \"mov\\\\thin.mkv\");\n"
                                         "\t$ready = 1;\n"
                                         "\twhile ($go == 0) {\n\t\tWait(10);\n\t}\n"
                                         "\tMoviePlay(\"mov\\\\tall.mkv\", TRUE);\n"
                                         "\t$after = 1;\n"
                                         "\twhile ($go == 1) {\n\t\tWait(10);\n\t}\n"
                                         "\tMoviePlay(\"mov\\\\taller.mkv\", TRUE);\n"
                                         "\t$past = 1;\n") +
                                 kPark);
  for (const auto& [name, height] : {std::pair<const char*, int>{"thin", 1}, {"tall", 4096}, {"taller", 4097}}) {
    MovieClipSpec spec;
    spec.width = 16;
    spec.height = height;
    spec.frames = 2;
    spec.pixel = [](int f, int, int) { return kColours[f]; };
    ASSERT_TRUE(movie_clip_write(folder_.path() + "/mov/" + name + ".mkv", spec)) << name;
  }
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$ready") == 1; }, 4));
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* thin = nullptr;
  for (SceneRoot* r = &g_scene_roots; r && !thin; r = r->next)
    if (r->context_id != -1) thin = obj_find_path(root_first_object(r->context_id), "thin");
  ASSERT_NE(thin, nullptr);
  ASSERT_NE(thin->movie, nullptr);
  EXPECT_EQ(thin->sprite->image->height, 1);
  // One of its two frames (a busy machine may already show the second).
  const uint32_t shown = image_row(thin->sprite->image, 0)[0];
  EXPECT_TRUE(shown == (0xFF000000u | kColours[0]) || shown == (0xFF000000u | kColours[1])) << std::hex << shown;
  engine.unlock_scene();

  Variable* go = var_get_or_create("$go");
  ASSERT_NE(go, nullptr);
  var_set_number(go, 1);
  ASSERT_TRUE(pump_until(engine, [] { return wndproc_mode() == WNDPROC_MOVIE; }, 4));
  g_wndproc_hooks.movie_stop();
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$after") == 1; }, 4));
  bool played = false;
  var_set_number(go, 2);
  ASSERT_TRUE(pump_until(
      engine,
      [&] {
        played = played || wndproc_mode() == WNDPROC_MOVIE;
        if (played) g_wndproc_hooks.movie_stop();
        return number_of("$past") == 1;
      },
      4));
  EXPECT_FALSE(played);
  engine_request_quit();
  engine.stop();
}

TEST_F(MovieWindowTest, CreateMovieFromAScriptShowsTheFirstFrameInItsImage) {
  folder_.write("start.txt", std::string("\nchapter main\n{\n"
                                         "\tCreateMovie(\"mv\", 1, 10, 20, TRUE, FALSE, "
                                         "\"mov\\\\slow.mkv\");\n"
                                         "\tCreateMovie(\"none\", 1, 0, 0, FALSE, FALSE, "
                                         "\"missing.mkv\");\n"
                                         "\t$duration = DurationTime(\"mv\");\n"
                                         "\t$remaining = RemainTime(\"mv\");\n") +
                                 kPark);
  // One frame a second, so the render thread still shows the first when the test looks.
  MovieClipSpec spec;
  spec.width = 16;
  spec.height = 8;
  spec.fps = 1;
  spec.pixel = [](int f, int, int) { return kColours[f]; };
  ASSERT_TRUE(movie_clip_write(folder_.path() + "/mov/slow.mkv", spec));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$ready") == 1; }, 1));
  ASSERT_TRUE(engine.lock_scene());
  SceneObject* movie_object = nullptr;
  bool none = false;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id != -1) {
      if (!movie_object) movie_object = obj_find_path(root_first_object(r->context_id), "mv");
      none = none || obj_find_path(root_first_object(r->context_id), "none");
    }
  ASSERT_NE(movie_object, nullptr);
  EXPECT_FALSE(none);
  ASSERT_NE(movie_object->movie, nullptr);
  EXPECT_EQ(movie_object->movie->loop, 1);
  EXPECT_EQ(movie_object->on_movie, movie_step);
  const Image* image = movie_object->sprite->image;
  ASSERT_EQ(image->height, 8);
  int wrong = 0;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) wrong += image_row(image, y)[x] != (0xFF000000u | kColours[0]);
  EXPECT_EQ(wrong, 0) << std::hex << image_row(image, 0)[0];
  engine.unlock_scene();
  // Four frames at one a second: the movie lasts 4 s, all of it still to come at its start.
  EXPECT_EQ(number_of("$duration"), 4000);
  EXPECT_EQ(number_of("$remaining"), 4000);
  engine_request_quit();
  engine.stop();
}

// The loop and alpha-layout words are tri-states: TRUE 1, FALSE 0, anything else (yes, an
// empty word) -1, which the movie takes as on. Each movie's picture is its frame's colour
// over a white lower half. On the screen: every movie but FALSE's shows its first frame
// again after its last (it loops) and shows no lower half (its picture is the upper half,
// the lower one its alpha); FALSE's stays on its last frame and shows its lower half. The
// script writes each movie's picture height.
TEST_F(MovieWindowTest, CreateMovieTakesItsLoopAndAlphaWordsAsTriStates) {
  struct Case {
    const char* name;
    const char* word;
    int flag, image_height;
  } cases[] = {{"t", "TRUE", 1, 4}, {"f", "FALSE", 0, 8}, {"y", "yes", -1, 4}, {"e", "", -1, 4}};
  MovieClipSpec spec;
  spec.width = 16;
  spec.height = 8;
  spec.pixel = [](int f, int, int y) { return y < 4 ? kColours[f] : 0xFFFFFFu; };
  ASSERT_TRUE(movie_clip_write(folder_.path() + "/mov/halves.mkv", spec));
  // Movie i stands at (100 (i + 1), 100) on black.
  std::string script = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n";
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    script += std::string("\tCreateMovie(\"") + c.name + "\", 1, " + std::to_string(100 * (i + 1)) +
              ", 100, " + c.word + ", " + c.word + ", \"mov\\\\halves.mkv\");\n";
    script += std::string("\t$h = ImageVertical(\"") + c.name + "\");\n\tWriteFile(\"" + c.name +
              ".txt\", $h, FALSE);\n";
  }
  folder_.write("start.txt", script + kPark);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(pump_until(engine, [] { return number_of("$ready") == 1; }, 1));
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = folder_.read(std::string(c.name) + ".txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::to_string(c.image_height)) << c.name;
  }
  ASSERT_TRUE(engine.lock_scene());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneObject* o = nullptr;
    for (SceneRoot* r = &g_scene_roots; r && !o; r = r->next)
      if (r->context_id != -1) o = obj_find_path(root_first_object(r->context_id), c.name);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->movie, nullptr);
    EXPECT_EQ(o->movie->loop, c.flag);
    EXPECT_EQ(o->movie->half_height, c.flag);
  }
  engine.unlock_scene();

  // Per movie: 0 before its last frame shows, 1 once it has, 2 once the first shows again.
  int seen[std::size(cases)] = {};
  bool lower_ok = true;
  auto look = [&] {
    const std::vector<uint32_t> frame = engine.frame();
    if (frame.empty()) return;
    for (size_t i = 0; i < std::size(cases); i++) {
      const size_t x = 100 * (i + 1) + 8;
      const uint32_t upper = frame[101 * FRAME_WIDTH + x] & 0xFFFFFF;
      const uint32_t lower = frame[106 * FRAME_WIDTH + x] & 0xFFFFFF;
      if (seen[i] == 0 && upper == kColours[3]) seen[i] = 1;
      if (seen[i] == 1 && upper == kColours[0]) seen[i] = 2;
      // Only the full-height picture shows its white lower half; the others leave it black.
      if (upper != 0 && lower != (cases[i].flag == 0 ? 0xFFFFFFu : 0u)) lower_ok = false;
    }
  };
  ASSERT_TRUE(pump_until(engine, [&] {
    look();
    return seen[0] == 2 && seen[2] == 2 && seen[3] == 2 && seen[1] >= 1;
  }, 4));
  // Two and a half more lengths of the movie, looked at twice a movie frame: FALSE's stays
  // on its last frame.
  uint32_t moved = 0;
  ASSERT_TRUE(pump_until(engine, [&] {
    look();
    return moved >= 400;
  }, 20, &moved));
  EXPECT_EQ(seen[1], 1);
  EXPECT_TRUE(lower_ok);
  engine_request_quit();
  engine.stop();
}

}  // namespace
