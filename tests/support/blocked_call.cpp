#include "blocked_call.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

char thread_kernel_state(int tid) {
  // Plain open and read: no allocation or lock that the watched thread could be held up by.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "tid (name) S ...": the name may hold blanks and parentheses; the state follows the last ')'.
  const char* close = std::strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

BlockedCall::BlockedCall(std::function<intptr_t()> call) : future_(promise_.get_future()) {
  thread_ = std::thread([this, call = std::move(call)] {
    tid_.store(int(::syscall(SYS_gettid)), std::memory_order_release);
    promise_.set_value(call());
  });
  // Asleep on two looks a millisecond apart: a thread held up for an instant on some lock on
  // its way into the call is awake again by the second look.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int tid = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    if (!tid) tid = tid_.load(std::memory_order_acquire);
    if (tid && thread_kernel_state(tid) == 'S') {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (thread_kernel_state(tid) == 'S') {
        asleep_ = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

BlockedCall::~BlockedCall() { thread_.join(); }

bool BlockedCall::returned(int ms, intptr_t* result) {
  if (future_.valid()) {
    if (future_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return false;
    result_ = future_.get();
  }
  if (result) *result = result_;
  return true;
}
