// Notes the engine's "load failed" message box while every box still goes on to the one in
// place before: for runs that load saves over and over and must tell a refused load.
#pragma once
#include <atomic>

// 1 once the engine has shown its "load failed" box; the run clears it when it starts.
extern std::atomic<int> g_load_failed;

// Puts the watcher in front of the engine's message box; a second call leaves it as it is.
void load_failed_watch();
// Gives the engine back the box that was in place before the watcher.
void load_failed_unwatch();
