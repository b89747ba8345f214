// Helpers of the end-to-end tests of a game that saves and loads itself: the chapter that
// saves in slot 1 and loads it once, and the steps that play it through its waits.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/system.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "script/var.h"
#include "var_read.h"

// Before and after each game: no variables, and no saves of a game before (the save folder
// is under the folder's xdg/).
inline void clear_saved_game(const GameFolder& folder) {
  vars_clear_scene();
  vars_clear_persistent();
  std::error_code error;
  std::filesystem::remove_all(folder.path() + "/xdg", error);
}

// Before the save: a key wait at $phase 1, while the test looks at the scene.
inline constexpr char kKeyWaitBeforeTheSave[] = "\t$phase = 1;\n\tWaitKey();\n";
// Before the load: a red cover over the whole frame, which the load must take away.
inline constexpr char kRedCover[] = "\t\tCreateColor(\"red\", 90, 0, 0, 1024, 576, #FF0000);\n";
// After the load: $phase 2, a key wait the loaded game must get past, then $phase 3.
inline constexpr char kKeyWaitAfterTheLoad[] = "\t$phase = 2;\n\tWaitKey();\n\t$phase = 3;\n";

// A chapter that runs `before`, saves in slot 1 and, on its first pass (#loaded 0), sets
// #loaded, runs `undo` (what the load must take back) and loads the slot; the loaded game
// runs `after` and waits long. `rest` closes the chapter (its text blocks).
inline std::string save_load_chapter(const std::string& before, const std::string& undo = "",
                                     const std::string& after = "\t$phase = 2;\n",
                                     const std::string& rest = "") {
  return "\nchapter main\n{\n" + before +
         "\tSave(1);\n"
         "\tif (#loaded == 0) {\n"
         "\t\t#loaded = 1;\n" +
         undo +
         "\t\tLoad(1);\n"
         "\t}\n" +
         after + "\tWait(600000);\n" + rest + "}\n";
}

// Starts the game and plays it to $phase 1, then `passes` render passes.
inline void starts_to_phase_one(EngineHarness& engine, int passes = 8) {
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  if (passes > 0) {
    ASSERT_TRUE(engine.step(passes));
  }
}

// Plays on to `phase` through a load that must not fail (the `loaded`th).
inline void plays_through_the_load_to(EngineHarness& engine, int phase, int loaded = 1,
                                      uint32_t step_ms = 4, int seconds = 30) {
  ASSERT_TRUE(advance_until(
      engine, [phase] { return number_of("$phase") == phase || g_quit.load(); }, step_ms,
      seconds))
      << "#loaded " << number_of("#loaded");
  EXPECT_FALSE(g_quit.load()) << "the load failed";
  ASSERT_EQ(number_of("#loaded"), loaded);
}

// Enter ends the key wait before the save; the game saves, loads (the `loaded`th load) and
// reaches `phase`.
inline void loads_to(EngineHarness& engine, int phase, int loaded = 1) {
  ASSERT_TRUE(press_enter(engine));
  plays_through_the_load_to(engine, phase, loaded);
}

// The loaded game goes on: Enter ends its key wait and it reaches `phase`; then the script
// ends and the engine stops.
inline void goes_on_to(EngineHarness& engine, int phase) {
  ASSERT_TRUE(press_enter(engine));
  EXPECT_TRUE(advance_until(engine, [phase] { return number_of("$phase") == phase; }))
      << "the loaded game does not go on";
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}
