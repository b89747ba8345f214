// A call made on a thread of its own that the test knows is already asleep in it, so that
// what the test does next (a release, a set, an end) reaches a thread that is waiting, not
// one that has yet to look.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

class BlockedCall {
 public:
  // Starts `call` on a new thread and returns once that thread sleeps in the kernel, or
  // after 10 s (asleep() then says false). The thread does nothing between noting its id
  // and making the call, so a sleeping thread is one that sleeps in the call.
  explicit BlockedCall(std::function<intptr_t()> call);
  // Waits for the call to return (without limit: a test that let it hang has failed already
  // and must not leave it running on its stack).
  ~BlockedCall();
  BlockedCall(const BlockedCall&) = delete;
  BlockedCall& operator=(const BlockedCall&) = delete;

  bool asleep() const { return asleep_; }
  // True when the call has returned (within `ms` if not yet); its result goes to *result.
  bool returned(int ms, intptr_t* result = nullptr);

 private:
  std::atomic<int> tid_{0};
  std::promise<intptr_t> promise_;
  std::future<intptr_t> future_;
  std::thread thread_;
  bool asleep_ = false;
  intptr_t result_ = 0;
};

// The kernel's state letter of a thread of this process ('R', 'S', 'D' ...), or 0 when it
// has ended.
char thread_kernel_state(int tid);
// Kernel ids of this process's threads.
std::vector<int> process_threads();
// The threads of `now` that are not in `before`.
std::vector<int> threads_added(const std::vector<int>& before, const std::vector<int>& now);
// Waits (up to `limit_ms`) until every thread of the list sleeps in the kernel, as
// BlockedCall does for its own thread; false when one does not.
bool threads_asleep(const std::vector<int>& tids, int limit_ms);
// Waits (up to `limit_ms`) until no thread of the list exists any more.
bool threads_gone(const std::vector<int>& tids, int limit_ms);
