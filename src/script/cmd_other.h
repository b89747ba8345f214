// The commands that reach beyond the scene: clearing variables and the backlog, reading
// object and cursor positions, moving the cursor, the date and time, writing a file,
// letter-key shortcuts, leaving blocks early, restarting, quitting and opening a file or a
// web address. WriteFile and System reach the user's machine and may run from a save's
// script text, so their path checks are kept apart for tests.
#pragma once
#include <cstddef>

// The paths WriteFile may write: a path that stays inside the game folder, or the save
// folder (compared as the file layer compares current_path), '\' or '/', and a path that
// stays inside it.
int cmd_write_path_allowed(const char* path);

// What System opens: a command "OPEN:" followed by a web address ("http://" or "https://"
// then printable ASCII without blanks) or a game-folder file (a path that stays inside, a
// regular file without an execute bit that is no ".desktop" launcher). Fills the target
// (the address, or the file's absolute UTF-8 path) and the opener's working folder (empty
// for an address, the file's own folder otherwise); 0 for anything refused.
constexpr size_t CMD_SHELL_PATH_SIZE = 1024;
int cmd_shell_target(const char* command, char* target, char* working_folder);
