// The part of a script block that the scene reads and writes: its state and event (a
// process object starts, pauses, resumes and ends its bound block through them; a wait
// looks at them), its thread, its mode, and where a choice's hit test starts. The script's
// block record extends it, so the scene never sees the script's own records.
#pragma once
#include <atomic>

#include "platform/sync.h"

enum SceneBlockState : int {
  BLOCK_ENDED = 0,
  BLOCK_RUNNING = 1,
  BLOCK_WAITING_CALL = 2,
  BLOCK_PROCESS_STARTING = 16,
  BLOCK_PROCESS_PARKED = 17,
  BLOCK_RESTART_REQUEST = 18,
  BLOCK_RUN_REQUEST = 19,
  BLOCK_PAUSED = 20,
  BLOCK_RESUME_REQUEST = 21,
  BLOCK_PROCESS_FINISHED = 22,
};

enum SceneBlockMode : int {
  BLOCK_MODE_MAIN = 1,
  BLOCK_MODE_PROCESS = 2,
};

struct SceneBlock {
  std::atomic<int> state;       // SceneBlockState
  int select_input;
  int mode;                     // SceneBlockMode
  Handle thread;                // the process thread, HANDLE_NONE when none
  // Manual reset, made set on first use (script_block_event): most blocks of a load never
  // run. 0 until then; HANDLE_NONE for a block that never has one.
  std::atomic<Handle> event;
  int select_x, select_y;
};
