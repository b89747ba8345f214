// The running game the save benchmarks save and load: a game folder with saves enabled and
// a start script, its save folder under memory-backed storage when there is some (so the
// figures are the engine's, not the disk's), glyphs of fixed metrics, and the engine under
// the test harness.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "script/script.h"

struct SaveGame {
  std::string data_home;
  std::unique_ptr<GameFolder> folder;
  std::unique_ptr<EngineHarness> engine;
  bool ok = false;
};

// System.ini in CP932: [プロダクト] bland, name and version (all three, or the save folder
// falls back to the game folder), [セーブ] enable, [スクリプト] start=start.txt.
inline std::string save_game_system_ini(const std::string& name) {
  std::string ini = "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nbland=Ostrevan\r\nname=";
  ini.append(name);
  ini.append("\r\nversion=1\r\n"
             "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
             "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n");
  return ini;
}

// Writes the game `name` with its start script (and what `more` writes into the folder) and
// starts the engine on it; the game is not `ok` until the caller says so.
inline bool save_game_start(SaveGame* g, const std::string& name, const std::string& script,
                            const std::function<void(GameFolder&)>& more = nullptr) {
  const char* shm = "/dev/shm";
  const std::filesystem::path base = std::filesystem::is_directory(shm) && access(shm, W_OK) == 0
                                         ? std::filesystem::path(shm)
                                         : std::filesystem::temp_directory_path();
  g->data_home = (base / ("ostrevan-" + name + "-" + std::to_string(getpid()))).string();
  std::error_code ec;
  std::filesystem::create_directories(g->data_home, ec);
  setenv("XDG_DATA_HOME", g->data_home.c_str(), 1);
  g->folder = std::make_unique<GameFolder>();
  g->folder->write("system/System.ini", save_game_system_ini(name));
  g->folder->write("start.txt", script);
  if (more) more(*g->folder);
  fake_font_install();
  g->engine = std::make_unique<EngineHarness>(*g->folder);
  return g->engine->start();
}

inline void save_game_stop(SaveGame* g) {
  if (!g) return;
  if (g->engine) g->engine->stop();
  g->engine.reset();
  g->folder.reset();
  std::error_code ec;
  std::filesystem::remove_all(g->data_home, ec);
}

// The main script is in a long Wait (a timed wait on the clock, more than a second left).
inline bool save_game_script_waits() {
  const Handle thread = g_script_roots[0].thread;
  if (thread == HANDLE_NONE || thread == 0) return false;
  const uint32_t left = thread_clock_wait_left(thread);
  return left != WAIT_INFINITE && left > 1000;
}
