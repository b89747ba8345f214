// Brenvask: the patch rollback tool. The library exports one entry point, run_code;
// the brenvask launcher calls it with its arguments.
#ifndef BRENVASK_H
#define BRENVASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the tool in the current working directory and ends the process with its exit code
// (0 after a completed run, 1 otherwise); it never returns. argc and argv are the launcher's
// arguments (the tool takes no options); exe_path, when not null, is the launcher's own path,
// which the tool names in its error trace.
__attribute__((visibility("default"), noreturn)) void run_code(int argc, wchar_t **argv,
                                                               const wchar_t *exe_path);

#ifdef __cplusplus
}
#endif

#endif
