// Events, mutexes and threads over the C++ standard library, in a handle table.
#include "platform/sync.h"

#include "platform/clock.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

enum class Kind { Event, Mutex, Thread };

struct Waiter;

struct Object {
  Kind kind;
  // Events: bit 0 is the set state, the rest a generation bumped by every set and pulse,
  // so a pulse is seen by the waiters that were already waiting. Written under
  // g_wait_mutex, read without it.
  std::atomic<uint64_t> signal{0};
  // Threads: set once the thread function has returned (written under g_wait_mutex).
  std::atomic<bool> ended{false};
  // Waiters blocked on this object (guarded by g_wait_mutex).
  std::vector<Waiter*> waiters;
  bool gate_open = false;  // guarded by g_wait_mutex
  uint32_t thread_id = 0;
  pthread_t native{};
  // Mutexes (guarded by g_wait_mutex): the owner's thread id, its depth and the threads
  // waiting in the order they came.
  uint32_t owner = 0;
  int depth = 0;
  std::deque<Waiter*> queue;
  explicit Object(Kind k) : kind(k) {}
};

std::mutex g_table_mutex;
std::unordered_map<Handle, std::shared_ptr<Object>> g_table;
Handle g_next_handle = 16;

// Guards every change of an event, a thread end or a mutex, and the waiter lists; the start
// gates of suspended threads wait on g_gate_cv.
std::mutex g_wait_mutex;
std::condition_variable g_gate_cv;
// Waits whose time limit counts on a test clock: a move of the clock wakes them.
std::vector<Waiter*> g_clock_waiters;

void list_remove(std::vector<Waiter*>& list, const Waiter* waiter) {
  for (size_t j = 0; j < list.size(); j++)
    if (list[j] == waiter) {
      list[j] = list.back();
      list.pop_back();
      return;
    }
}

// The time limit of one wait. It counts on the clock source installed when the wait began:
// real time without one, else the source's milliseconds. A wait on a test source follows
// the source that replaces it; removing the source moves its rest to real time.
class Limit {
 public:
  Limit(uint32_t ms, bool real) : ms_(ms) {
    if (ms_ == WAIT_INFINITE) return;
    source_ = real ? nullptr : clock_source();
    if (source_) {
      start_ = source_();
    } else {
      deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_);
    }
  }
  bool on_test_clock() const { return source_ != nullptr; }
  // Milliseconds of a test clock still to pass (called under g_wait_mutex).
  uint32_t left_on_clock() {
    if (!source_ || expired()) return 0;
    return ms_ - passed_;
  }
  // Whether the time is up; called under g_wait_mutex.
  bool expired() {
    if (ms_ == WAIT_INFINITE) return false;
    if (source_) {
      ClockSource now_source = clock_source();
      if (now_source == source_) {
        passed_ = source_() - start_;
        return passed_ >= ms_;
      }
      source_ = now_source;
      if (source_) {
        start_ = source_() - passed_;
      } else {
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_ - passed_);
      }
      return false;
    }
    return std::chrono::steady_clock::now() >= deadline_;
  }
  // Blocks until woken, or until the real deadline.
  void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) const {
    if (ms_ == WAIT_INFINITE || source_) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline_);
    }
  }

 private:
  uint32_t ms_;
  ClockSource source_ = nullptr;
  uint32_t start_ = 0;
  uint32_t passed_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// One blocked thread; whatever concerns it (a signal of one of its objects, a mutex handed
// to it, a move of the test clock) wakes it alone. Guarded by g_wait_mutex.
struct Waiter {
  std::condition_variable cv;
  uint32_t thread_id = 0;
  bool granted = false;  // a mutex was handed to this waiter
  // An object it waits on was signalled: it is leaving its wait (signals are never taken
  // back from a waiter that began before them), whatever its clock limit says.
  bool woken = false;
  Limit* limit = nullptr;
};

// Keeps a waiter on the clock's list while its limit counts on a test clock.
class ClockWaiter {
 public:
  ClockWaiter(Waiter* waiter, Limit& limit) : waiter_(waiter), limit_(limit) {
    waiter_->limit = &limit;
    update();
  }
  ~ClockWaiter() {
    if (listed_) list_remove(g_clock_waiters, waiter_);
  }
  // Called under g_wait_mutex after the limit looked at the clock.
  void update() {
    const bool want = limit_.on_test_clock();
    if (want && !listed_) g_clock_waiters.push_back(waiter_);
    if (!want && listed_) list_remove(g_clock_waiters, waiter_);
    listed_ = want;
  }

 private:
  Waiter* waiter_;
  Limit& limit_;
  bool listed_ = false;
};

constexpr uint64_t SIGNAL_SET = 1;
constexpr uint64_t SIGNAL_GENERATION = 2;

// Called with g_wait_mutex held.
void wake_waiters(Object* obj) {
  for (Waiter* w : obj->waiters) {
    w->woken = true;
    w->cv.notify_one();
  }
}

bool is_signalled(const Object* o, uint64_t start_signal) {
  if (o->kind == Kind::Thread) return o->ended.load(std::memory_order_acquire);
  uint64_t now = o->signal.load(std::memory_order_acquire);
  return (now & SIGNAL_SET) || (now >> 1) != (start_signal >> 1);
}

std::atomic<uint32_t> g_next_thread_id{1};
// Spinning only pays off when another processor can signal meanwhile.
const bool g_spin_allowed = std::thread::hardware_concurrency() > 1;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
thread_local uint32_t t_thread_id = 0;

Handle table_add(std::shared_ptr<Object> obj) {
  std::lock_guard<std::mutex> guard(g_table_mutex);
  Handle h = g_next_handle;
  g_next_handle += 4;
  g_table.emplace(h, std::move(obj));
  return h;
}

std::shared_ptr<Object> table_get(Handle h, Kind kind) {
  std::lock_guard<std::mutex> guard(g_table_mutex);
  auto it = g_table.find(h);
  if (it == g_table.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

std::shared_ptr<Object> table_get_any(Handle h) {
  std::lock_guard<std::mutex> guard(g_table_mutex);
  auto it = g_table.find(h);
  return it == g_table.end() ? nullptr : it->second;
}

}  // namespace

Handle event_create(int initially_set) {
  auto obj = std::make_shared<Object>(Kind::Event);
  obj->signal.store(initially_set ? SIGNAL_SET : 0);
  return table_add(std::move(obj));
}

int event_set(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  uint64_t now = obj->signal.load(std::memory_order_relaxed);
  obj->signal.store(((now | SIGNAL_SET) + SIGNAL_GENERATION), std::memory_order_release);
  wake_waiters(obj.get());
  return 1;
}

int event_reset(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  obj->signal.store(obj->signal.load(std::memory_order_relaxed) & ~SIGNAL_SET, std::memory_order_release);
  return 1;
}

int event_pulse(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  uint64_t now = obj->signal.load(std::memory_order_relaxed);
  obj->signal.store((now & ~SIGNAL_SET) + SIGNAL_GENERATION, std::memory_order_release);
  wake_waiters(obj.get());
  return 1;
}

int event_is_set(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  return (obj->signal.load(std::memory_order_acquire) & SIGNAL_SET) ? 1 : 0;
}

int event_waiter_count(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return int(obj->waiters.size());
}

int event_try_take(Handle event) {
  auto obj = table_get(event, Kind::Event);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  uint64_t now = obj->signal.load(std::memory_order_relaxed);
  if (!(now & SIGNAL_SET)) return 0;
  obj->signal.store(now & ~SIGNAL_SET, std::memory_order_release);
  return 1;
}

uint32_t thread_current_id() {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}

Handle mutex_create() { return table_add(std::make_shared<Object>(Kind::Mutex)); }

int mutex_lock(Handle mutex, uint32_t ms) { return mutex_lock_unless(mutex, ms, HANDLE_NONE, nullptr); }

namespace {

int mutex_lock_within(Handle mutex, uint32_t ms, Handle stop_event, const std::atomic<int>* stop, bool real) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::shared_ptr<Object> stop_obj;
  if (stop_event != HANDLE_NONE && stop_event != 0) stop_obj = table_get(stop_event, Kind::Event);
  const uint32_t me = thread_current_id();
  Limit limit(ms, real);
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  if (obj->owner == me) {
    obj->depth++;
    return 1;
  }
  // A free mutex has nobody queued: a release hands it to the first waiter directly.
  if (obj->owner == 0) {
    obj->owner = me;
    obj->depth = 1;
    return 1;
  }
  if (ms == 0 || (stop && stop->load())) return 0;
  Waiter waiter;
  waiter.thread_id = me;
  obj->queue.push_back(&waiter);
  if (stop_obj) stop_obj->waiters.push_back(&waiter);
  int result = 0;
  {
    ClockWaiter on_clock(&waiter, limit);
    for (;;) {
      if (waiter.granted) {
        result = 1;
        break;
      }
      if ((stop && stop->load()) || limit.expired()) break;
      on_clock.update();
      limit.sleep(lock, waiter.cv);
    }
  }
  if (stop_obj) list_remove(stop_obj->waiters, &waiter);
  if (!waiter.granted) {
    for (auto it = obj->queue.begin(); it != obj->queue.end(); ++it)
      if (*it == &waiter) {
        obj->queue.erase(it);
        break;
      }
  }
  return result;
}

}  // namespace

int mutex_lock_unless(Handle mutex, uint32_t ms, Handle stop_event, const std::atomic<int>* stop) {
  return mutex_lock_within(mutex, ms, stop_event, stop, false);
}

int mutex_lock_real(Handle mutex, uint32_t ms) { return mutex_lock_within(mutex, ms, HANDLE_NONE, nullptr, true); }

namespace {

// Takes `holds` of the caller's holds away; returns how many it had, 0 when it is not the
// owner. Called under g_wait_mutex.
int mutex_give_up(Object* obj, int holds) {
  if (obj->owner == 0 || obj->owner != thread_current_id()) return 0;
  const int had = obj->depth;
  obj->depth -= holds < had ? holds : had;
  if (obj->depth > 0) return had;
  // Hand-over: the thread that waited longest owns the mutex now, before the releasing
  // thread can take it again.
  if (obj->queue.empty()) {
    obj->owner = 0;
    return had;
  }
  Waiter* next = obj->queue.front();
  obj->queue.pop_front();
  next->granted = true;
  obj->owner = next->thread_id;
  obj->depth = 1;
  next->cv.notify_one();
  return had;
}

}  // namespace

int mutex_unlock(Handle mutex) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return mutex_give_up(obj.get(), 1) > 0 ? 1 : 0;
}

int mutex_waiting(Handle mutex) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return int(obj->queue.size());
}

uint32_t mutex_owner(Handle mutex) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return obj->owner;
}

int mutex_unlock_all(Handle mutex) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return mutex_give_up(obj.get(), obj->depth);
}

Handle thread_start(ThreadProc proc, void* arg, int run, uint32_t* thread_id) {
  if (!proc) return 0;
  auto obj = std::make_shared<Object>(Kind::Thread);
  obj->thread_id = g_next_thread_id.fetch_add(1);
  obj->gate_open = run != 0;
  if (thread_id) *thread_id = obj->thread_id;
  try {
    std::thread t([obj, proc, arg] {
      t_thread_id = obj->thread_id;
      {
        std::unique_lock<std::mutex> lock(g_wait_mutex);
        g_gate_cv.wait(lock, [&] { return obj->gate_open; });
      }
      proc(arg);
      std::lock_guard<std::mutex> guard(g_wait_mutex);
      obj->ended.store(true, std::memory_order_release);
      wake_waiters(obj.get());
    });
    obj->native = t.native_handle();
    t.detach();
  } catch (...) {
    return 0;
  }
  return table_add(std::move(obj));
}

int thread_start_resume(Handle thread) {
  auto obj = table_get(thread, Kind::Thread);
  if (!obj) return 0;
  {
    std::lock_guard<std::mutex> guard(g_wait_mutex);
    if (obj->gate_open) return 0;
    obj->gate_open = true;
  }
  g_gate_cv.notify_all();
  return 1;
}

int thread_has_ended(Handle thread) {
  auto obj = table_get(thread, Kind::Thread);
  if (!obj) return 1;
  return obj->ended.load(std::memory_order_acquire) ? 1 : 0;
}

int thread_set_priority(Handle thread, int priority) {
  (void)priority;  // scheduling classes need privileges on Linux; the hint is accepted
  return table_get(thread, Kind::Thread) ? 1 : 0;
}

int thread_set_affinity(Handle thread, uint32_t mask) {
  auto obj = table_get(thread, Kind::Thread);
  if (!obj) return 0;
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  if (obj->ended) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = cpu_count();
  for (int i = 0; i < 32 && i < n; i++)
    if (mask & (1u << i)) CPU_SET(i, &set);
  if (CPU_COUNT(&set) == 0) return 1;
  return pthread_setaffinity_np(obj->native, sizeof set, &set) == 0 ? 1 : 0;
}

namespace {

uint32_t wait_list(const Handle* handles, int count, uint32_t ms, bool real) {
  if (count < 0 || count > WAIT_MAX_HANDLES || (count > 0 && !handles)) return WAIT_FAILED;
  std::shared_ptr<Object> objs[WAIT_MAX_HANDLES];
  uint64_t start[WAIT_MAX_HANDLES] = {};
  int valid = 0;
  for (int i = 0; i < count; i++) {
    if (handles[i] == HANDLE_NONE) continue;
    objs[i] = table_get_any(handles[i]);
    if (!objs[i] || objs[i]->kind == Kind::Mutex) return WAIT_FAILED;
    start[i] = objs[i]->signal.load(std::memory_order_acquire);
    valid++;
  }
  // Nothing to wait for and no time limit would never end.
  if (valid == 0 && ms == WAIT_INFINITE) return WAIT_FAILED;
  auto first_signalled = [&]() -> int {
    for (int i = 0; i < count; i++)
      if (objs[i] && is_signalled(objs[i].get(), start[i])) return i;
    return -1;
  };
  int i = first_signalled();
  if (i >= 0) return WAIT_OBJECT_0 + uint32_t(i);
  if (ms == 0) return WAIT_TIMEOUT;
  Limit limit(ms, real);

  // Hand-overs between busy threads (the render workers) are answered within microseconds:
  // look again for a short while before going to sleep.
  const auto begin = std::chrono::steady_clock::now();
  if (valid > 0 && g_spin_allowed) {
    const auto spin_end = begin + std::chrono::microseconds(ms < 1 ? 0 : 40);
    for (int round = 0;; round++) {
      for (int k = 0; k < 32; k++) spin_pause();
      i = first_signalled();
      if (i >= 0) return WAIT_OBJECT_0 + uint32_t(i);
      if ((round & 7) == 7 && std::chrono::steady_clock::now() >= spin_end) break;
    }
  }

  Waiter waiter;
  waiter.thread_id = thread_current_id();
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  for (int k = 0; k < count; k++)
    if (objs[k]) objs[k]->waiters.push_back(&waiter);
  uint32_t result = WAIT_TIMEOUT;
  {
    ClockWaiter on_clock(&waiter, limit);
    for (;;) {
      // A signal that arrived together with the end of the time still counts.
      i = first_signalled();
      if (i >= 0) {
        result = WAIT_OBJECT_0 + uint32_t(i);
        break;
      }
      if (limit.expired()) break;
      on_clock.update();
      limit.sleep(lock, waiter.cv);
    }
  }
  for (int k = 0; k < count; k++)
    if (objs[k]) list_remove(objs[k]->waiters, &waiter);
  return result;
}

}  // namespace

uint32_t wait_any(const Handle* handles, int count, uint32_t ms) {
  return wait_list(handles, count, ms, false);
}

uint32_t wait_any_real(const Handle* handles, int count, uint32_t ms) {
  return wait_list(handles, count, ms, true);
}


uint32_t wait_one(Handle handle, uint32_t ms) { return wait_any(&handle, 1, ms); }
uint32_t wait_one_real(Handle handle, uint32_t ms) { return wait_any_real(&handle, 1, ms); }

void wait_clock_moved() {
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  for (Waiter* w : g_clock_waiters) w->cv.notify_one();
}

int wait_count_on_clock() {
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  return int(g_clock_waiters.size());
}

int thread_waits_on_clock(Handle thread) { return thread_clock_wait_left(thread) != WAIT_INFINITE; }

uint32_t thread_clock_wait_left(Handle thread) {
  auto obj = table_get(thread, Kind::Thread);
  return obj ? clock_wait_left(obj->thread_id) : WAIT_INFINITE;
}

uint32_t clock_wait_left(uint32_t thread_id) {
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  for (Waiter* w : g_clock_waiters)
    if (w->thread_id == thread_id) return w->woken ? 0 : w->limit->left_on_clock();
  return WAIT_INFINITE;
}

uint32_t clock_wait_soonest() {
  std::lock_guard<std::mutex> guard(g_wait_mutex);
  uint32_t soonest = WAIT_INFINITE;
  for (Waiter* w : g_clock_waiters) {
    const uint32_t left = w->woken ? 0 : w->limit->left_on_clock();
    if (left < soonest) soonest = left;
  }
  return soonest;
}

int handle_close(Handle handle) {
  std::lock_guard<std::mutex> guard(g_table_mutex);
  return g_table.erase(handle) ? 1 : 0;
}

int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? int(n) : 1;
}
