#include "platform/process.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

int process_set_working_folder(const char* folder) {
  return folder && chdir(folder) == 0 ? 1 : 0;
}

void process_on_terminate(void (*handler)()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block the signals in every thread started from now on; one thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && handler) handler();
    }
  }).detach();
}

int process_spawn_detached(const char* const* argv) {
  if (!argv || !argv[0]) return 0;
  // A middle child starts the program and ends at once, so the program is reparented and
  // never left a zombie; only async-signal-safe calls run after the fork.
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execvp(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

extern char** environ;

int process_shell_open(const char* target, const char* working_folder) {
  if (!target || !*target) return 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (working_folder && *working_folder &&
      posix_spawn_file_actions_addchdir_np(&actions, working_folder) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  char program[] = "xdg-open";
  std::string argument(target);
  char* const argv[] = {program, argument.data(), nullptr};
  pid_t child = 0;
  int failed = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return 0;
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 1;
}
