#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

uint32_t wait_and_record(void* arg) {
  auto* p = static_cast<std::pair<Handle, std::atomic<uint32_t>>*>(arg);
  p->second = wait_one(p->first, 5000);
  return 0;
}

TEST(Events, PulseWakesEveryWaiterAlreadyWaiting) {
  Handle e = event_create(0);
  std::pair<Handle, std::atomic<uint32_t>> a{e, 99}, b{e, 99};
  Handle ta = thread_start(wait_and_record, &a, 1, nullptr);
  Handle tb = thread_start(wait_and_record, &b, 1, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  event_pulse(e);
  ASSERT_EQ(wait_one(ta, 2000), WAIT_OBJECT_0);
  ASSERT_EQ(wait_one(tb, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(a.second.load(), WAIT_OBJECT_0);
  EXPECT_EQ(b.second.load(), WAIT_OBJECT_0);
  // The pulse left the event reset: a new waiter times out.
  EXPECT_EQ(wait_one(e, 10), WAIT_TIMEOUT);
  for (Handle h : {e, ta, tb}) handle_close(h);
}

TEST(Events, WaitAnyLowestIndexWinsAndSkipsAbsentHandles) {
  Handle e1 = event_create(0), e2 = event_create(1), e3 = event_create(1);
  Handle list[] = {e1, HANDLE_NONE, e3, e2};
  EXPECT_EQ(wait_any(list, 4, 0), WAIT_OBJECT_0 + 2);
  event_set(e1);
  EXPECT_EQ(wait_any(list, 4, 0), WAIT_OBJECT_0);
  Handle none[] = {HANDLE_NONE};
  EXPECT_EQ(wait_any(none, 1, 5), WAIT_TIMEOUT);
  EXPECT_EQ(wait_any(none, 1, WAIT_INFINITE), WAIT_FAILED);
  Handle bad[] = {e1, 12345678};
  EXPECT_EQ(wait_any(bad, 2, 0), WAIT_FAILED);
  for (Handle h : {e1, e2, e3}) handle_close(h);
}

TEST(Events, TryTakeIsOneStep) {
  Handle e = event_create(1);
  std::atomic<int> taken{0};
  std::thread workers[8];
  for (auto& t : workers)
    t = std::thread([&] {
      for (int i = 0; i < 1000; i++)
        if (event_try_take(e)) {
          taken++;
          event_set(e);
        }
    });
  for (auto& t : workers) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(event_try_take(e), 1);
  EXPECT_EQ(event_try_take(e), 0);
  handle_close(e);
}

TEST(Mutexes, RecursiveTimedAndOwnerChecked) {
  Handle m = mutex_create();
  ASSERT_EQ(mutex_lock(m, 0), 1);
  ASSERT_EQ(mutex_lock(m, 0), 1);  // recursion
  std::atomic<int> other_lock{-1}, other_unlock{-1};
  std::thread t([&] {
    other_unlock = mutex_unlock(m);  // not the owner: nothing happens
    other_lock = mutex_lock(m, 20);
  });
  t.join();
  EXPECT_EQ(other_unlock.load(), 0);
  EXPECT_EQ(other_lock.load(), 0);
  EXPECT_EQ(mutex_unlock(m), 1);
  EXPECT_EQ(mutex_unlock(m), 1);
  EXPECT_EQ(mutex_unlock(m), 0);
  std::thread t2([&] { other_lock = mutex_lock(m, 0); mutex_unlock(m); });
  t2.join();
  EXPECT_EQ(other_lock.load(), 1);
  handle_close(m);
}

uint32_t count_up(void* arg) {
  (*static_cast<std::atomic<int>*>(arg))++;
  return 0;
}

TEST(Threads, SuspendedStartWaitsForResumeAndEndIsWaitable) {
  std::atomic<int> ran{0};
  Handle t = thread_start(count_up, &ran, 0, nullptr);
  ASSERT_NE(t, 0);
  EXPECT_EQ(wait_one(t, 50), WAIT_TIMEOUT);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(thread_start_resume(t), 1);
  EXPECT_EQ(thread_start_resume(t), 0);
  EXPECT_EQ(wait_one(t, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(thread_has_ended(t), 1);
  handle_close(t);
}

}  // namespace
