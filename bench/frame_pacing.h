// The render thread paces its frames on the test clock holding the scene lock; with the
// clock standing still that wait would never end, and every thread that queues for the lock
// (a save, a load, the script thread on its way to a stop) would wait with it. While a
// FramePacing lives, the render thread's frame wait runs out as soon as another thread
// queues for the lock, as it would within a frame on the real clock. Nothing else moves the
// clock.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "core/system.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "platform/sync.h"

class FramePacing {
 public:
  FramePacing()
      : helper_([this] {
          while (!done_.load()) {
            const Handle render = g_wait_sources.scene_thread;
            if (lock_waiters(LOCK_SCENE) > 0 && render != HANDLE_NONE && render != 0) {
              const uint32_t left = thread_clock_wait_left(render);
              if (left != WAIT_INFINITE && left > 0) clock_advance(left);
            }
            // A short sleep, not a yield loop: the helper must not take a core from the
            // load it serves on a busy machine.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        }) {}
  ~FramePacing() {
    done_ = 1;
    helper_.join();
  }
  FramePacing(const FramePacing&) = delete;
  FramePacing& operator=(const FramePacing&) = delete;

 private:
  std::atomic<int> done_{0};
  std::thread helper_;
};
