// A call on a thread of its own that waits on the platform's test clock, and the steps that
// move the clock through its timed waits. Every look is bounded in real time, so a wait that
// hangs fails the test instead of hanging it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "core/system.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "platform/sync.h"

class WaitThread {
 public:
  explicit WaitThread(std::function<int()> call)
      : thread_([this, call] {
          id_.store(thread_current_id());
          result_.store(call());
          done_.store(1);
        }) {}
  ~WaitThread() {
    if (!done()) {
      // A hung wait failed the test already; quitting lets it go so it can be joined.
      g_quit.store(1);
      if (g_quit_event) event_set(g_quit_event);
    }
    thread_.join();
  }
  WaitThread(const WaitThread&) = delete;
  WaitThread& operator=(const WaitThread&) = delete;
  bool done() const { return done_.load() != 0; }
  int result() const { return result_.load(); }
  uint32_t id() const { return id_.load(); }

  // Waits until the thread blocks in a timed wait or returns: the milliseconds its wait
  // still needs, or WAIT_INFINITE once it has returned. False after 10 s of real time.
  bool next_wait(uint32_t* left) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) {
        *left = WAIT_INFINITE;
        return true;
      }
      uint32_t i = id();
      uint32_t l = i ? clock_wait_left(i) : WAIT_INFINITE;
      if (l != WAIT_INFINITE) {
        *left = l;
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // Waits until the thread sleeps in a timed wait that still has time to run, so that what
  // the test does next reaches a waiting thread. An untimed wait is not seen: use
  // blocked() for those.
  bool asleep() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      uint32_t i = id();
      uint32_t left = i ? clock_wait_left(i) : WAIT_INFINITE;
      if (left != WAIT_INFINITE && left > 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // Moves the clock through the thread's waits until it returns; false on the deadline or
  // after `limit_ms` of clock time.
  bool run_out(uint32_t limit_ms = 100000) const {
    uint32_t moved = 0;
    for (;;) {
      uint32_t left = 0;
      if (!next_wait(&left)) return false;
      if (left == WAIT_INFINITE) return true;
      if (moved >= limit_ms) return false;
      clock_advance(left);
      moved += left;
      if (left == 0) std::this_thread::yield();
    }
  }

  // Moves the clock through the thread's waits for `ms` of clock time; true while it has
  // not returned.
  bool run_for(uint32_t ms) const {
    uint32_t moved = 0;
    while (moved < ms) {
      uint32_t left = 0;
      if (!next_wait(&left) || left == WAIT_INFINITE) return false;
      clock_advance(left);
      moved += left;
      if (left == 0) std::this_thread::yield();
    }
    return !done();
  }

 private:
  std::atomic<uint32_t> id_{0};
  std::atomic<int> result_{-1};
  std::atomic<int> done_{0};
  std::thread thread_;
};
