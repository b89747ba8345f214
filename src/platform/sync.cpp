// Events, mutexes and threads over the C++ standard library, in a handle table.
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

enum class Kind { Event, Mutex, Thread };

// One thread blocked in wait_any; whatever signals one of its objects wakes it alone.
struct Waiter {
  std::condition_variable cv;
};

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
  // Mutexes (guarded by their own lock).
  std::mutex m;
  std::condition_variable cv;
  uint32_t owner = 0;
  int depth = 0;
  explicit Object(Kind k) : kind(k) {}
};

std::mutex g_table_mutex;
std::unordered_map<Handle, std::shared_ptr<Object>> g_table;
Handle g_next_handle = 16;

// Guards every change of an event or thread end and the waiter lists; the start gates of
// suspended threads wait on g_gate_cv.
std::mutex g_wait_mutex;
std::condition_variable g_gate_cv;

constexpr uint64_t SIGNAL_SET = 1;
constexpr uint64_t SIGNAL_GENERATION = 2;

// Called with g_wait_mutex held.
void wake_waiters(Object* obj) {
  for (Waiter* w : obj->waiters) w->cv.notify_one();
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

int mutex_lock(Handle mutex, uint32_t ms) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  uint32_t me = thread_current_id();
  std::unique_lock<std::mutex> lock(obj->m);
  if (obj->owner == me) {
    obj->depth++;
    return 1;
  }
  auto free = [&] { return obj->owner == 0; };
  if (ms == WAIT_INFINITE) {
    obj->cv.wait(lock, free);
  } else if (!obj->cv.wait_for(lock, std::chrono::milliseconds(ms), free)) {
    return 0;
  }
  obj->owner = me;
  obj->depth = 1;
  return 1;
}

int mutex_unlock(Handle mutex) {
  auto obj = table_get(mutex, Kind::Mutex);
  if (!obj) return 0;
  std::unique_lock<std::mutex> lock(obj->m);
  if (obj->owner != thread_current_id()) return 0;
  if (--obj->depth == 0) {
    obj->owner = 0;
    lock.unlock();
    obj->cv.notify_one();
  }
  return 1;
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

uint32_t wait_any(const Handle* handles, int count, uint32_t ms) {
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

  auto deadline = begin + std::chrono::milliseconds(ms);
  Waiter waiter;
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  for (int k = 0; k < count; k++)
    if (objs[k]) objs[k]->waiters.push_back(&waiter);
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    i = first_signalled();
    if (i >= 0) {
      result = WAIT_OBJECT_0 + uint32_t(i);
      break;
    }
    if (ms == WAIT_INFINITE) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a signal may have arrived together with the time-out.
      i = first_signalled();
      result = i >= 0 ? WAIT_OBJECT_0 + uint32_t(i) : WAIT_TIMEOUT;
      break;
    }
  }
  for (int k = 0; k < count; k++) {
    if (!objs[k]) continue;
    auto& list = objs[k]->waiters;
    for (size_t j = 0; j < list.size(); j++)
      if (list[j] == &waiter) {
        list[j] = list.back();
        list.pop_back();
        break;
      }
  }
  return result;
}

uint32_t wait_one(Handle handle, uint32_t ms) { return wait_any(&handle, 1, ms); }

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
