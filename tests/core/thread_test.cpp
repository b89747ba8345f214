#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "blocked_call.h"
#include "core/system.h"

namespace {

using Clock = std::chrono::steady_clock;

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_quit = 0;
    ASSERT_EQ(threads_init(), 1);
  }
  void TearDown() override {
    g_quit = 0;
    threads_shutdown();
  }
};

std::atomic<int> g_release{0};

uint32_t wait_for_release(void*) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

// Runs until the test lets it end, however long the shutdown that gives up on it takes.
std::atomic<int> g_let_end{0}, g_ended{0};
uint32_t never_ends_soon(void*) {
  while (!g_let_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_ended = 1;
  return 0;
}

TEST_F(ThreadsTest, SuspendedStartResumeAndEnd) {
  g_release = 0;
  Handle t = thread_create(0, wait_for_release, nullptr);
  ASSERT_NE(t, HANDLE_NONE);
  EXPECT_EQ(thread_state(t), 2);
  EXPECT_EQ(thread_resume(t), 1);
  EXPECT_EQ(thread_resume(t), 0);  // already running
  EXPECT_EQ(thread_state(t), 1);
  EXPECT_EQ(thread_is_alive(t, nullptr), 1);
  EXPECT_EQ(thread_is_alive(HANDLE_NONE, wait_for_release), 1);
  EXPECT_EQ(thread_is_alive(HANDLE_NONE, nullptr), 0);
  g_release = 1;
  ASSERT_EQ(wait_one(t, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(thread_state(t), 0);
  EXPECT_EQ(thread_is_alive(t, nullptr), 0);
  EXPECT_EQ(thread_forget(t), 1);
  EXPECT_EQ(thread_forget(t), 0);
}

TEST_F(ThreadsTest, ShutdownResumesSuspendedThreadsAndLeavesStubbornOnesRunning) {
  g_release = 1;
  Handle suspended = thread_create(0, wait_for_release, nullptr);
  ASSERT_NE(suspended, HANDLE_NONE);
  EXPECT_EQ(threads_shutdown(), 1);  // the suspended thread was resumed and ended

  ASSERT_EQ(threads_init(), 1);
  g_let_end = g_ended = 0;
  Handle slow = thread_create(1, never_ends_soon, nullptr);
  ASSERT_NE(slow, HANDLE_NONE);
  auto start = Clock::now();
  EXPECT_EQ(threads_shutdown(), 0);  // not killed: reported as not ended
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // The registry is empty again and a new one can be built while the old thread runs on.
  ASSERT_EQ(threads_init(), 1);
  EXPECT_EQ(thread_is_alive(HANDLE_NONE, never_ends_soon), 0);
  EXPECT_EQ(g_ended.load(), 0);
  // The old thread ends before the test does.
  g_let_end = 1;
  while (!g_ended.load()) std::this_thread::yield();
}

TEST_F(ThreadsTest, LocksAreRecursiveAndIgnoreReleasesByOthers) {
  lock_acquire(LOCK_SCENE);
  lock_acquire(LOCK_SCENE);
  std::atomic<int> got{0};
  std::thread other([&] {
    lock_release(LOCK_SCENE);  // not the owner: nothing happens
    lock_acquire(LOCK_SCENE);
    got = 1;
    lock_release(LOCK_SCENE);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.load(), 0);
  lock_release(LOCK_SCENE);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), 0);  // still held once
  lock_release(LOCK_SCENE);
  other.join();
  EXPECT_EQ(got.load(), 1);
}

TEST_F(ThreadsTest, AcquireKeepsWaitingPastTheFirstSecondUntilReleased) {
  std::atomic<int> holding{0};
  // The holder keeps the lock for 1.3 s from the moment this thread queues for it.
  std::thread holder([&] {
    lock_acquire(LOCK_IMAGE);
    holding = 1;
    while (lock_waiters(LOCK_IMAGE) == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    lock_release(LOCK_IMAGE);
  });
  while (!holding.load()) std::this_thread::yield();
  auto start = Clock::now();
  lock_acquire(LOCK_IMAGE);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1100));
  lock_release(LOCK_IMAGE);
  holder.join();
}

// After a quit the lock still keeps threads apart (a thread may be finishing a command):
// an acquire waits for the holder, and passes by one that keeps it past the patience, so
// that the shutdown never hangs on it.
TEST_F(ThreadsTest, AfterAQuitTheLockStillKeepsThreadsApartForAWhile) {
  const uint32_t patience = g_lock_patience_after_quit_ms;
  lock_acquire(LOCK_TEXT);
  g_quit = 1;
  std::atomic<int> inside{0};
  {
    BlockedCall waiter([&inside] {
      lock_acquire(LOCK_TEXT);
      inside = 1;
      lock_release(LOCK_TEXT);
      return intptr_t(1);
    });
    ASSERT_TRUE(waiter.asleep());
    EXPECT_FALSE(waiter.returned(50));
    EXPECT_EQ(inside.load(), 0) << "in while the holder still held the lock";
    lock_release(LOCK_TEXT);
    EXPECT_TRUE(waiter.returned(10000));
    EXPECT_EQ(inside.load(), 1);
  }
  lock_acquire(LOCK_TEXT);
  g_lock_patience_after_quit_ms = 20;
  {
    BlockedCall passer([] {
      lock_acquire(LOCK_TEXT);
      lock_release(LOCK_TEXT);  // not its hold: changes nothing
      return intptr_t(1);
    });
    EXPECT_TRUE(passer.returned(10000));
  }
  g_lock_patience_after_quit_ms = patience;
  g_quit = 0;
  const Handle m = g_locks[LOCK_TEXT - 1].mutex;
  std::atomic<int> took{-1};
  std::thread([&] { took = mutex_lock(m, 0); }).join();
  EXPECT_EQ(took.load(), 0) << "the passer's release gave the holder's lock away";
  lock_release(LOCK_TEXT);
}

// Whether `done` comes true within a few seconds of real time (progress of other threads).
bool within_seconds(bool (*done)(void*), void* arg) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (!done(arg)) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}
bool scene_has_waiter(void*) { return lock_waiters(LOCK_SCENE) == 1; }

TEST_F(ThreadsTest, AWaitingThreadGetsTheLockBeforeTheReleasersRetake) {
  // The releaser runs a loop like the render thread's: release, then take again at once.
  lock_acquire(LOCK_SCENE);
  std::atomic<int> got{0}, passes_while_waiting{-1};
  std::atomic<int> passes{0};
  std::thread waiter([&] {
    lock_acquire(LOCK_SCENE);
    passes_while_waiting = passes.load();
    got = 1;
    lock_release(LOCK_SCENE);
  });
  ASSERT_TRUE(within_seconds(scene_has_waiter, nullptr));
  for (int pass = 0; pass < 3; pass++) {
    passes++;
    lock_release(LOCK_SCENE);
    lock_acquire(LOCK_SCENE);
  }
  lock_release(LOCK_SCENE);
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(passes_while_waiting.load(), 1);  // in at the first release
}

// The calling thread's count of holds follows every take and give, of every numbered lock;
// a release of a hold it does not have changes nothing.
TEST_F(ThreadsTest, ReleaseAllGivesUpEveryHoldAndRetakeRestoresTheDepth) {
  EXPECT_EQ(lock_release_all(LOCK_SCENE), 0);  // holds none
  EXPECT_EQ(lock_held_count(), 0);
  lock_release(LOCK_IMAGE);
  EXPECT_EQ(lock_held_count(), 0);
  for (int i = 0; i < 3; i++) lock_acquire(LOCK_SCENE);
  lock_acquire(LOCK_IMAGE);
  EXPECT_EQ(lock_held_count(), 4);
  std::atomic<int> other_released{-1}, other_took{0}, other_count{-1};
  std::thread([&] {
    other_released = lock_release_all(LOCK_SCENE);
    lock_release(LOCK_IMAGE);
    other_count = lock_held_count();
  }).join();
  EXPECT_EQ(other_released.load(), 0);  // not the holder: nothing happens
  EXPECT_EQ(other_count.load(), 0);
  EXPECT_EQ(lock_held_count(), 4);
  lock_release(LOCK_IMAGE);
  EXPECT_EQ(lock_held_count(), 3);
  const int depth = lock_release_all(LOCK_SCENE);
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(lock_held_count(), 0);
  // Free now: another thread takes and leaves it.
  std::thread([&] {
    lock_acquire(LOCK_SCENE);
    other_took = 1;
    lock_release(LOCK_SCENE);
  }).join();
  EXPECT_EQ(other_took.load(), 1);
  lock_retake(LOCK_SCENE, depth);
  EXPECT_EQ(lock_held_count(), 3);
  const Handle m = g_locks[LOCK_SCENE - 1].mutex;
  std::atomic<int> free_now{-1};
  auto try_take = [&] {
    std::thread([&] {
      free_now = mutex_lock(m, 0);
      if (free_now.load()) mutex_unlock(m);
    }).join();
    return free_now.load();
  };
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(try_take(), 0) << i;
    lock_release(LOCK_SCENE);
  }
  EXPECT_EQ(try_take(), 1);
  EXPECT_EQ(lock_held_count(), 0);
  // Once the end is requested the holds are still given up, so that others can finish.
  lock_acquire(LOCK_SCENE);
  g_quit = 1;
  EXPECT_EQ(lock_release_all(LOCK_SCENE), 1);
  g_quit = 0;
  EXPECT_EQ(try_take(), 1);
}

// Releases during a quit give back the holds taken before and during it, so a thread that
// ends keeps no lock that the next start-up in the process would wait on; a thread that
// passed a held lock by releases nothing.
TEST_F(ThreadsTest, AHoldTakenBeforeAQuitIsGivenBackDuringIt) {
  const Handle m = g_locks[LOCK_SCENE - 1].mutex;
  auto free_now = [m] {
    std::atomic<int> took{0};
    std::thread([&] {
      took = mutex_lock(m, 0);
      if (took.load()) mutex_unlock(m);
    }).join();
    return took.load();
  };
  lock_acquire(LOCK_SCENE);
  const uint32_t patience = g_lock_patience_after_quit_ms;
  g_lock_patience_after_quit_ms = 20;
  std::thread([] {
    g_quit = 1;
    lock_acquire(LOCK_SCENE);  // passes the holder by
    lock_release(LOCK_SCENE);
  }).join();
  g_lock_patience_after_quit_ms = patience;
  g_quit = 0;
  EXPECT_EQ(free_now(), 0) << "another thread's release took this thread's hold";
  lock_release(LOCK_SCENE);
  std::thread([] {
    lock_acquire(LOCK_SCENE);
    lock_acquire(LOCK_SCENE);
    g_quit = 1;
    lock_acquire(LOCK_SCENE);  // its own: a third hold
    for (int i = 0; i < 3; i++) lock_release(LOCK_SCENE);
  }).join();
  g_quit = 0;
  EXPECT_EQ(free_now(), 1);
}

TEST_F(ThreadsTest, SecondInitChangesNothing) {
  Handle before = g_locks[LOCK_SCENE - 1].mutex;
  g_release = 0;
  Handle t = thread_create(1, wait_for_release, nullptr);
  EXPECT_EQ(threads_init(), 1);
  EXPECT_EQ(g_locks[LOCK_SCENE - 1].mutex, before);
  EXPECT_EQ(thread_is_alive(t, nullptr), 1);  // the registry was kept
  g_release = 1;
}

// The last release of a numbered lock lets in an acquire already asleep on it; for the
// first lock and the last one that exists.
TEST_F(ThreadsTest, ReleaseLetsInAnAcquireAlreadyAsleep) {
  for (int id : {1, int(LOCK_THREADS)}) {
    SCOPED_TRACE(id);
    lock_acquire(id);
    lock_acquire(id);
    std::atomic<int> inside{0};
    BlockedCall waiter([id, &inside] {
      lock_acquire(id);
      inside = 1;
      lock_release(id);
      return intptr_t(1);
    });
    ASSERT_TRUE(waiter.asleep());
    lock_release(id);
    EXPECT_FALSE(waiter.returned(20));  // still held once
    EXPECT_EQ(inside.load(), 0);
    lock_release(id);
    EXPECT_TRUE(waiter.returned(10000));
    EXPECT_EQ(inside.load(), 1);
  }
}

// A quit lets go an acquire already asleep on a held lock once the holder keeps it past
// the patience.
TEST_F(ThreadsTest, QuitLetsGoAnAcquireAlreadyAsleep) {
  const uint32_t patience = g_lock_patience_after_quit_ms;
  g_lock_patience_after_quit_ms = 20;
  lock_acquire(LOCK_SCRIPT);
  BlockedCall waiter([] {
    lock_acquire(LOCK_SCRIPT);
    return intptr_t(1);
  });
  ASSERT_TRUE(waiter.asleep());
  g_quit = 1;
  EXPECT_TRUE(waiter.returned(10000));
  g_quit = 0;
  g_lock_patience_after_quit_ms = patience;
  // Ids past the made locks and past the table are ignored.
  for (int id : {0, int(LOCK_THREADS) + 1, LOCK_SLOT_COUNT, LOCK_SLOT_COUNT + 1}) {
    lock_acquire(id);
    lock_release(id);
  }
  lock_release(LOCK_SCRIPT);
}

}  // namespace
