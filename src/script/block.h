// The words of a script block that the scene's process objects read: the block's thread, its
// execution state and its event.
#pragma once
#include <atomic>

#include "platform/sync.h"

enum ScriptBlockState : int {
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

enum ScriptBlockMode : int {
  BLOCK_MODE_MAIN = 1,
  BLOCK_MODE_PROCESS = 2,
};

struct ScriptBlock {
  Handle thread = HANDLE_NONE;  // registry handle of the block's thread, HANDLE_NONE when none
  std::atomic<int> state{0};
  Handle event = HANDLE_NONE;
  int mode = 0;                 // ScriptBlockMode
};
