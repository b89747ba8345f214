#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "blocked_call.h"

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

// ---- a thread already blocked when the signal arrives ----------------------------------

// Long enough that a waiter the signal failed to wake is still waiting when the test looks.
constexpr uint32_t LONG_WAIT = 30000;
constexpr int WAKE_LIMIT = 10000;

TEST(BlockedWaiters, EverySignalOfAnEventWakesAWaitAlreadyAsleep) {
  struct Signal {
    const char* name;
    void (*raise)(Handle);
  } signals[] = {
      {"set", [](Handle e) { event_set(e); }},
      {"set then reset at once", [](Handle e) { event_set(e); event_reset(e); }},
      {"pulse", [](Handle e) { event_pulse(e); }},
      {"set then taken at once", [](Handle e) { event_set(e); event_try_take(e); }},
  };
  for (const Signal& signal : signals) {
    for (int index : {0, 2}) {  // alone, or the third entry of a list
      SCOPED_TRACE(std::string(signal.name) + ", index " + std::to_string(index));
      Handle e = event_create(0), other = event_create(0);
      Handle list[] = {other, HANDLE_NONE, e};
      BlockedCall waiter([&] {
        return intptr_t(index == 0 ? wait_one(e, LONG_WAIT) : wait_any(list, 3, LONG_WAIT));
      });
      ASSERT_TRUE(waiter.asleep());
      signal.raise(e);
      intptr_t result = -1;
      EXPECT_TRUE(waiter.returned(WAKE_LIMIT, &result));
      EXPECT_EQ(result, intptr_t(WAIT_OBJECT_0) + index);
      event_set(e);  // lets a waiter that missed the signal go
      for (Handle h : {e, other}) handle_close(h);
    }
  }
}

TEST(BlockedWaiters, EveryWaiterAlreadyAsleepWakesAndANewOneDoesNotSeeAPulse) {
  Handle e = event_create(0);
  BlockedCall a([&] { return intptr_t(wait_one(e, LONG_WAIT)); });
  BlockedCall b([&] { return intptr_t(wait_one(e, LONG_WAIT)); });
  ASSERT_TRUE(a.asleep());
  ASSERT_TRUE(b.asleep());
  event_pulse(e);
  intptr_t ra = -1, rb = -1;
  EXPECT_TRUE(a.returned(WAKE_LIMIT, &ra));
  EXPECT_TRUE(b.returned(WAKE_LIMIT, &rb));
  EXPECT_EQ(ra, intptr_t(WAIT_OBJECT_0));
  EXPECT_EQ(rb, intptr_t(WAIT_OBJECT_0));
  EXPECT_EQ(wait_one(e, 0), WAIT_TIMEOUT);
  event_set(e);
  handle_close(e);
}

uint32_t wait_for_gate(void* arg) {
  wait_one(*static_cast<Handle*>(arg), WAIT_INFINITE);
  return 0;
}

TEST(BlockedWaiters, ThreadEndWakesWaitsAlreadyAsleep) {
  Handle gate = event_create(0), other = event_create(0);
  Handle t = thread_start(wait_for_gate, &gate, 1, nullptr);
  ASSERT_NE(t, 0);
  Handle list[] = {other, t};
  BlockedCall one([&] { return intptr_t(wait_one(t, LONG_WAIT)); });
  BlockedCall any([&] { return intptr_t(wait_any(list, 2, LONG_WAIT)); });
  ASSERT_TRUE(one.asleep());
  ASSERT_TRUE(any.asleep());
  EXPECT_EQ(thread_has_ended(t), 0);
  event_set(gate);
  intptr_t r1 = -1, r2 = -1;
  EXPECT_TRUE(one.returned(WAKE_LIMIT, &r1));
  EXPECT_TRUE(any.returned(WAKE_LIMIT, &r2));
  EXPECT_EQ(r1, intptr_t(WAIT_OBJECT_0));
  EXPECT_EQ(r2, intptr_t(WAIT_OBJECT_0) + 1);
  EXPECT_EQ(thread_has_ended(t), 1);
  event_set(other);
  for (Handle h : {gate, other, t}) handle_close(h);
}

TEST(BlockedWaiters, ResumeStartsAThreadAsleepOnItsStartGate) {
  std::atomic<int> ran{0};
  Handle t = thread_start(count_up, &ran, 0, nullptr);
  ASSERT_NE(t, 0);
  BlockedCall waiter([&] { return intptr_t(wait_one(t, LONG_WAIT)); });
  ASSERT_TRUE(waiter.asleep());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(thread_start_resume(t), 1);
  intptr_t result = -1;
  EXPECT_TRUE(waiter.returned(WAKE_LIMIT, &result));
  EXPECT_EQ(result, intptr_t(WAIT_OBJECT_0));
  EXPECT_EQ(ran.load(), 1);
  handle_close(t);
}

TEST(BlockedWaiters, AHandleClosedUnderAWaitKeepsItsObjectForThatWait) {
  Handle closed = event_create(0), other = event_create(0);
  Handle list[] = {closed, other};
  BlockedCall waiter([&] { return intptr_t(wait_any(list, 2, LONG_WAIT)); });
  ASSERT_TRUE(waiter.asleep());
  EXPECT_EQ(handle_close(closed), 1);
  EXPECT_EQ(event_set(closed), 0);  // the handle no longer names it
  event_set(other);
  intptr_t result = -1;
  EXPECT_TRUE(waiter.returned(WAKE_LIMIT, &result));
  EXPECT_EQ(result, intptr_t(WAIT_OBJECT_0) + 1);
  handle_close(other);
}

// The last release wakes every thread already asleep in a timed lock, one after the other
// as each releases in turn; a release that leaves the mutex held lets none in.
TEST(BlockedWaiters, LastReleaseOfAMutexWakesLocksAlreadyAsleep) {
  for (int waiters : {1, 2}) {
    SCOPED_TRACE(std::to_string(waiters) + " waiters");
    Handle m = mutex_create();
    ASSERT_EQ(mutex_lock(m, 0), 1);
    ASSERT_EQ(mutex_lock(m, 0), 1);
    auto lock_then_unlock = [&] {
      int got = mutex_lock(m, LONG_WAIT);
      if (got) mutex_unlock(m);
      return intptr_t(got);
    };
    BlockedCall first(lock_then_unlock);
    ASSERT_TRUE(first.asleep());
    std::unique_ptr<BlockedCall> second;
    if (waiters == 2) {
      second = std::make_unique<BlockedCall>(lock_then_unlock);
      ASSERT_TRUE(second->asleep());
    }
    EXPECT_EQ(mutex_unlock(m), 1);
    EXPECT_FALSE(first.returned(20));  // still held once
    EXPECT_EQ(mutex_unlock(m), 1);     // by this thread, still
    intptr_t got = -1;
    EXPECT_TRUE(first.returned(WAKE_LIMIT, &got));
    EXPECT_EQ(got, 1);
    if (second) {
      got = -1;
      EXPECT_TRUE(second->returned(WAKE_LIMIT, &got));
      EXPECT_EQ(got, 1);
    }
    second.reset();
    handle_close(m);
  }
}

// A list of the largest size is waited on whole, down to its last entry; one entry more is
// refused.
TEST(BlockedWaiters, AListOfTheLargestSizeWakesForItsLastEntry) {
  Handle list[WAIT_MAX_HANDLES + 1];
  for (Handle& h : list) h = event_create(0);
  EXPECT_EQ(wait_any(list, WAIT_MAX_HANDLES + 1, 0), WAIT_FAILED);
  BlockedCall waiter([&] { return intptr_t(wait_any(list, WAIT_MAX_HANDLES, LONG_WAIT)); });
  ASSERT_TRUE(waiter.asleep());
  event_set(list[WAIT_MAX_HANDLES - 1]);
  intptr_t result = -1;
  EXPECT_TRUE(waiter.returned(WAKE_LIMIT, &result));
  EXPECT_EQ(result, intptr_t(WAIT_OBJECT_0) + WAIT_MAX_HANDLES - 1);
  event_set(list[0]);
  event_set(list[WAIT_MAX_HANDLES]);
  EXPECT_EQ(wait_any(list, WAIT_MAX_HANDLES + 1, 0), WAIT_FAILED);  // even with entries set
  for (Handle h : list) handle_close(h);
}

}  // namespace
