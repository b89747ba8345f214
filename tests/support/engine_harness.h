// Runs the engine in this process on a game folder, through its real start-up and shutdown
// chains, for tests that drive it end to end: SDL's dummy drivers, an instance name of its
// own and the platform's test clock, so every timed wait of the engine follows the test.
// The thread that starts the engine is its main thread and pumps its messages. Every wait
// for the engine's threads is bounded in real time: a test fails instead of hanging.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "game_folder.h"

class EngineHarness {
 public:
  // The folder must outlive the harness. The test clock starts at `start_ms`.
  explicit EngineHarness(const GameFolder& folder, uint32_t start_ms = 10000);
  // Stops a running engine, then restores the real clock.
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // app_init, then the app_reset that the main loop runs first; true when the engine runs.
  bool start();
  // app_shutdown (runs once; later calls do nothing).
  void stop();
  bool running() const { return running_; }

  // The engine's restart (what a script's Reset() asks for) in two halves, for games run
  // back to back in one start. end_game stops the running game through the restart's stop
  // steps: the script threads end, every object goes, the render and sound threads stop.
  // begin_game runs the restart steps, which read the settings and the start script anew.
  // Between the two the caller may clear what the game left (cache, variables, saves).
  // False when the engine is not in a state to do it.
  bool end_game();
  bool begin_game();

  // One round of the main loop without waiting: the restart a STATE_RESET asks for, then
  // every queued message, dispatched under LOCK_MESSAGE. False once the engine asked to quit.
  bool pump();
  // pump(), while the clock is moved on through this thread's own timed waits (handlers
  // that pause on the main thread) and, while a thread is queued for LOCK_SCENE, through
  // the timed wait of the lock's holder (a frame paced under the lock, by the render thread
  // or by a script thread making the scene live); with `ready`, only at moments where it
  // holds (threads that must catch up with the clock first, such as a sound's stream thread).
  bool pump_passing_waits(const std::function<bool()>& ready = {});
  // Pumps until `done` holds; false when it does not within `seconds` of real time.
  bool wait_until(const std::function<bool()>& done, int seconds = 30);

  // The test clock.
  uint32_t now() const;
  void advance(uint32_t ms);
  // Moves the clock on by what the thread's current timed wait still needs, once the
  // thread blocks in one; false when it does not within a few seconds.
  bool advance_through_wait(intptr_t thread);

  // Steps the render loop: for each pass, moves the clock on by what the render thread's
  // timed wait (its frame pacing) needs, until the scene's pass counter moves on. False
  // when there is no render thread or a pass does not come within a few seconds. With
  // `through_frame_paced_elsewhere`, a render thread held back (queued for the scene lock,
  // or waiting for the scene to be live) while another thread paces a frame on the clock (a
  // select making the scene live again presents at once) is let through: the clock moves
  // to the soonest wait when that is within a frame.
  bool step(int passes = 1, bool through_frame_paced_elsewhere = false);

  // LOCK_SCENE on this thread, queued like any thread: while its holder (the render thread,
  // or a script thread making the scene live) holds it through a timed wait, the clock is
  // moved on so it lets go. False when the lock does not come within a few seconds (or the
  // engine is quitting).
  bool lock_scene();
  void unlock_scene();
  // The frame's 1024x576 pixels, copied under LOCK_SCENE; empty when there is none.
  std::vector<uint32_t> frame();

 private:
  const GameFolder& folder_;
  std::string instance_name_;
  bool started_ = false;
  bool running_ = false;
  bool scene_locked_ = false;
};
