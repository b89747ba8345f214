// Save slots: the folders of the save folder, the slot files written so that nothing is lost
// (temporaries, a commit file, renames, recovery at start-up), the read-ahead mount, the
// checked load and the main thread's handling of a load request.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int SAVE_SLOT_MAX = 9999;

// Makes sure the save folder exists with its common and images folders, and for a slot above
// 0 the slot's own folder; 1 when they exist afterwards.
int save_dirs_ensure(int slot);
// 1 when the slot's script, frames, bklg and val files and common\val.qvf exist.
int save_slot_exists(int slot);
// Deletes the slot's files and its run-time images (index 0 upward to the first missing,
// removed the last first); slot 0 deletes common\val.qvf and common\cqst.qvf. 1, or 0 when
// a file stays, which it says in one line on standard error (the file and why).
int save_slot_delete(int slot);
// Writes the slot (1..9999; 0 writes the common variables only); 1 with nothing written when
// saving is disabled. A failed save leaves every file of the slot as it was and says so in
// one line on standard error (the slot, and the file that could not be written and why).
int save_slot_write(int slot);
// Completes an interrupted save of the slot (its commit file was written) or removes the
// temporaries of one that never reached its commit file, and removes the temporaries that
// killed writes left in the slot's folder; 1.
int save_recover(int slot);
// save_recover for every slot folder of the save folder, after the killed writes' leftovers
// of the save folder and its common and images folders are removed; 1.
int save_recover_all();
// Reads the slot's four files ahead; 1 or 0.
int save_slot_mount(int slot);
// Restores the slot g_load_slot names: every file is read and checked before anything is
// torn down; a slot that fails shows entry 113 and ends the program. 1 or 0.
int save_slot_load();
// The main loop's handler of STATE_LOAD_REQUEST; 0 for a slot outside 1..9999.
int save_handle_load_request();

// Fills the scene snapshot's hooks of the script, text, sound and movie blocks.
void save_snap_install();

// The slot and delete flag the command Load stores for the main thread.
extern std::atomic<int> g_load_slot;
extern std::atomic<int> g_load_delete_slot;

// Steps of a slot write that touch the disk, in order; a test hook sees each before it runs.
enum SaveDiskStep : int {
  SAVE_STEP_TEMP_SCRIPT = 0,
  SAVE_STEP_TEMP_FRAMES,
  SAVE_STEP_TEMP_BKLG,
  SAVE_STEP_TEMP_VAL,
  SAVE_STEP_COMMIT,
  SAVE_STEP_RENAME_SCRIPT,
  SAVE_STEP_RENAME_FRAMES,
  SAVE_STEP_RENAME_BKLG,
  SAVE_STEP_RENAME_VAL,
  SAVE_STEP_DELETE_STALE,
  SAVE_STEP_DELETE_COMMIT,
  SAVE_STEP_COMMON_VAL,
  SAVE_STEP_COUNT,
};
// Test hook: called before each disk step; returning 0 makes that step fail. Null in a game.
extern int (*g_save_disk_step)(int step);
