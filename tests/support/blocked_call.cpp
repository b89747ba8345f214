#include "blocked_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

namespace {

using Clock = std::chrono::steady_clock;

// Asleep on two looks a millisecond apart: a thread held up for an instant on some lock on
// its way into a wait is awake again by the second look.
bool asleep_now(const std::vector<int>& tids) {
  for (int tid : tids)
    if (thread_kernel_state(tid) != 'S') return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int tid : tids)
    if (thread_kernel_state(tid) != 'S') return false;
  return true;
}

}  // namespace

std::vector<int> process_threads() {
  std::vector<int> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return tids;
  while (struct dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::vector<int> threads_added(const std::vector<int>& before, const std::vector<int>& now) {
  std::vector<int> added;
  for (int tid : now)
    if (std::find(before.begin(), before.end(), tid) == before.end()) added.push_back(tid);
  return added;
}

bool threads_asleep(const std::vector<int>& tids, int limit_ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < give_up) {
    if (asleep_now(tids)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

bool threads_gone(const std::vector<int>& tids, int limit_ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    bool any = false;
    for (int tid : tids)
      if (thread_kernel_state(tid) != 0) any = true;
    if (!any) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

BlockedCall::BlockedCall(std::function<intptr_t()> call) : future_(promise_.get_future()) {
  thread_ = std::thread([this, call = std::move(call)] {
    tid_.store(int(::syscall(SYS_gettid)), std::memory_order_release);
    promise_.set_value(call());
  });
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  int tid = 0;
  while (Clock::now() < give_up) {
    if (future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    if (!tid) tid = tid_.load(std::memory_order_acquire);
    if (tid && asleep_now({tid})) {
      asleep_ = true;
      return;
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
