#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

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
  // The pulse must find both waiting: wait until the event counts them (bounded).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (event_waiter_count(e) < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(event_waiter_count(e), 2);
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

TEST(Events, WaitersAreCountedWhileTheyWait) {
  Handle e = event_create(0), other = event_create(0);
  EXPECT_EQ(event_waiter_count(e), 0);
  std::atomic<uint32_t> result{99};
  std::thread waiter([&] {
    Handle list[] = {other, e};
    result = wait_any(list, 2, WAIT_INFINITE);
  });
  // Counted once it waits, on every event of its list; a set after that wakes it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (event_waiter_count(e) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(event_waiter_count(e), 1);
  EXPECT_EQ(event_waiter_count(other), 1);
  event_set(e);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(event_waiter_count(e), 0);
  EXPECT_EQ(event_waiter_count(12345678), 0);
  for (Handle h : {e, other}) handle_close(h);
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

// Whether `done` comes true within a few seconds of real time (progress of other threads).
bool within_seconds(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every test here runs on the platform's test clock.
class TestClock : public ::testing::Test {
 protected:
  void SetUp() override { clock_set_test(1000); }
  void TearDown() override { clock_set_source(nullptr); }
};

// One timed wait of 500 ms on a thread, as each kind of wait makes it.
struct TimedWait {
  const char* name;
  uint32_t (*run)(Handle object);  // returns 1 when the wait ended by its time
};

const TimedWait kTimedWaits[] = {
    {"event", [](Handle e) -> uint32_t { return wait_one(e, 500) == WAIT_TIMEOUT; }},
    {"any of none", [](Handle) -> uint32_t { return wait_any(nullptr, 0, 500) == WAIT_TIMEOUT; }},
    {"sleep", [](Handle) -> uint32_t {
       clock_sleep_ms(500);
       return 1;
     }},
    {"mutex", [](Handle m) -> uint32_t { return mutex_lock(m, 500) == 0; }},
};

struct WaitJob {
  const TimedWait* wait;
  Handle object;
  std::atomic<uint32_t> result{99};
};

uint32_t run_timed_wait(void* arg) {
  auto* job = static_cast<WaitJob*>(arg);
  job->result = job->wait->run(job->object);
  return 0;
}

TEST_F(TestClock, TimedWaitsEndWhenTheClockHasMovedOnByTheirTime) {
  Handle e = event_create(0), m = mutex_create();
  ASSERT_EQ(mutex_lock(m, 0), 1);  // held here: the mutex wait can only time out
  for (const TimedWait& wait : kTimedWaits) {
    WaitJob job{&wait, wait.name[0] == 'm' ? m : e};
    Handle t = thread_start(run_timed_wait, &job, 1, nullptr);
    ASSERT_TRUE(within_seconds([&] { return thread_waits_on_clock(t) == 1; })) << wait.name;
    EXPECT_EQ(wait_count_on_clock(), 1);
    // Real time passing does nothing, and neither does a move short of the time.
    EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT) << wait.name;
    clock_advance(499);
    EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT) << wait.name;
    clock_advance(1);
    ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0) << wait.name;
    EXPECT_EQ(job.result.load(), 1u) << wait.name;
    EXPECT_EQ(wait_count_on_clock(), 0);
    handle_close(t);
  }
  mutex_unlock(m);
  for (Handle h : {e, m}) handle_close(h);
}

TEST_F(TestClock, TheSoonestWaitIsTheOneWithTheLeastTimeLeft) {
  EXPECT_EQ(clock_wait_soonest(), WAIT_INFINITE);
  Handle e = event_create(0);
  std::thread long_wait([&] { wait_one(e, 900); });
  std::thread short_wait([&] { wait_one(e, 300); });
  ASSERT_TRUE(within_seconds([] { return wait_count_on_clock() == 2; }));
  EXPECT_EQ(clock_wait_soonest(), 300u);
  clock_advance(100);
  EXPECT_EQ(clock_wait_soonest(), 200u);
  clock_advance(200);
  short_wait.join();
  EXPECT_EQ(clock_wait_soonest(), 600u);
  event_set(e);
  long_wait.join();
  EXPECT_EQ(clock_wait_soonest(), WAIT_INFINITE);
  handle_close(e);
}

TEST_F(TestClock, SignalsStillEndWaitsAndTheClockWraps) {
  clock_set_test(0xFFFFFF00u);
  Handle e = event_create(0);
  WaitJob job{&kTimedWaits[0], e};
  Handle t = thread_start(run_timed_wait, &job, 1, nullptr);
  ASSERT_TRUE(within_seconds([&] { return thread_waits_on_clock(t) == 1; }));
  event_set(e);
  ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(job.result.load(), 0u);  // ended by the event
  handle_close(t);

  event_reset(e);
  t = thread_start(run_timed_wait, &job, 1, nullptr);
  ASSERT_TRUE(within_seconds([&] { return thread_waits_on_clock(t) == 1; }));
  clock_advance(0x100 + 200);  // past the wrap: 456 of 500
  EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT);
  clock_advance(44);
  ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(job.result.load(), 1u);
  for (Handle h : {e, t}) handle_close(h);
}

std::atomic<uint32_t> g_own_now{0};
uint32_t own_source() { return g_own_now.load(); }

TEST_F(TestClock, AWaitFollowsASourceThatReplacesItsOwnAndRealTimeOnceItIsGone) {
  Handle e = event_create(0);
  WaitJob job{&kTimedWaits[0], e};
  Handle t = thread_start(run_timed_wait, &job, 1, nullptr);
  ASSERT_TRUE(within_seconds([&] { return thread_waits_on_clock(t) == 1; }));
  clock_advance(200);
  // A test's own source: the wait keeps the 200 ms it has counted and goes on from there.
  g_own_now = 50000;
  clock_set_source(own_source);
  g_own_now = 50299;
  clock_source_changed();
  EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT);
  // No source: the last millisecond passes in real time.
  clock_set_source(nullptr);
  ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(job.result.load(), 1u);
  for (Handle h : {e, t}) handle_close(h);
}

TEST_F(TestClock, RealTimeWaitsIgnoreIt) {
  Handle e = event_create(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_one_real(e, 20), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(wait_count_on_clock(), 0);
  handle_close(e);
}

// Threads queue for a mutex held here; each records its turn once it has the mutex.
struct Queue {
  Handle mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  void took(int who) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.push_back(who);
  }
};

TEST_F(TestClock, AReleaseHandsTheMutexToTheThreadsWaitingInTheirOrder) {
  Queue q;
  q.mutex = mutex_create();
  ASSERT_EQ(mutex_lock(q.mutex, 0), 1);
  ASSERT_EQ(mutex_lock(q.mutex, 0), 1);
  std::vector<std::thread> threads;
  std::atomic<int> retake_tried{0};
  for (int who = 1; who <= 3; who++) {
    threads.emplace_back([&q, &retake_tried, who] {
      // The time limit counts on the test clock, which stands still: only a hand-over ends it.
      if (mutex_lock(q.mutex, 100000) != 1) return;
      q.took(who);
      while (!retake_tried.load()) std::this_thread::yield();
      mutex_unlock(q.mutex);
    });
    ASSERT_TRUE(within_seconds([&] { return mutex_waiting(q.mutex) == who; }));
  }
  EXPECT_EQ(mutex_unlock(q.mutex), 1);  // still held once
  EXPECT_EQ(mutex_waiting(q.mutex), 3);
  EXPECT_EQ(mutex_unlock(q.mutex), 1);
  // The first waiter owns it now; an immediate retake by the releaser fails and a waiting
  // one queues behind the others.
  EXPECT_EQ(mutex_lock(q.mutex, 0), 0);
  retake_tried = 1;
  ASSERT_EQ(mutex_lock(q.mutex, WAIT_INFINITE), 1);
  q.took(0);
  EXPECT_EQ(mutex_unlock(q.mutex), 1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(q.order, (std::vector<int>{1, 2, 3, 0}));
  handle_close(q.mutex);
}

TEST_F(TestClock, ReleaseAllHandsOverAndAStopFlagEndsALockWait) {
  Handle m = mutex_create(), stop_event = event_create(0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(mutex_lock(m, 0), 1);
  std::atomic<int> stop{0}, got{-1};
  std::thread other([&] {
    EXPECT_EQ(mutex_unlock_all(m), 0);  // not the owner
    got = mutex_lock(m, WAIT_INFINITE);
    mutex_unlock(m);
  });
  ASSERT_TRUE(within_seconds([&] { return mutex_waiting(m) == 1; }));
  EXPECT_EQ(mutex_unlock_all(m), 3);
  other.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(mutex_unlock_all(m), 0);

  ASSERT_EQ(mutex_lock(m, 0), 1);
  std::thread quitter([&] { got = mutex_lock_unless(m, WAIT_INFINITE, stop_event, &stop); });
  ASSERT_TRUE(within_seconds([&] { return mutex_waiting(m) == 1; }));
  stop = 1;
  event_set(stop_event);
  quitter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(mutex_waiting(m), 0);
  // A flag already set refuses at once; the owner still takes it recursively.
  std::thread late([&] { got = mutex_lock_unless(m, WAIT_INFINITE, stop_event, &stop); });
  late.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(mutex_lock_unless(m, 0, stop_event, &stop), 1);
  EXPECT_EQ(mutex_unlock_all(m), 2);
  for (Handle h : {m, stop_event}) handle_close(h);
}

}  // namespace
