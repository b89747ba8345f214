// Process-level services: the working folder and the terminal's stop signals.
#pragma once

// Makes `folder` (a path in the file system's encoding) the working folder; 1 on success.
int process_set_working_folder(const char* folder);
// Calls `handler` on a background thread when the process gets SIGINT or SIGTERM, so a
// stop from the terminal ends the engine through its normal shutdown.
void process_on_terminate(void (*handler)());
// Starts a program found on PATH with the given argument vector (argv[0] is the program,
// null-terminated); no shell reads the arguments and the program is not waited for.
// 1 when the start was made.
int process_spawn_detached(const char* const* argv);
// Opens a URL or an absolute UTF-8 file path with the desktop's opener (xdg-open found on
// PATH), which gets exactly that one argument; no shell reads it. The opener runs in
// `working_folder` (null: the current one) and a detached waiter reaps it, so nothing waits
// for it. 1 when the opener was started.
int process_shell_open(const char* target, const char* working_folder);
