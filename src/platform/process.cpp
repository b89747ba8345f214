#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
