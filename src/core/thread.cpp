// The thread registry and the numbered locks.
#include "core/thread.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/system.h"

ThreadRecord g_threads = {HANDLE_NONE, 0, 0, nullptr, nullptr, nullptr};
LockSlot g_locks[LOCK_SLOT_COUNT];

namespace {
std::atomic<int> g_threads_done{0};
// The lock objects are made once and live for the whole process, so a thread that is
// still running after a shutdown never finds its lock gone.
std::once_flag g_locks_once;
int g_locks_ok = 0;

void record_clear(ThreadRecord* r) {
  r->handle = HANDLE_NONE;
  r->thread_id = 0;
  r->state = 0;
  r->proc = nullptr;
}

ThreadRecord* record_find(Handle handle) {
  if (handle == HANDLE_NONE || handle == 0) return nullptr;
  for (ThreadRecord* r = &g_threads; r; r = r->next)
    if (r->handle == handle) return r;
  return nullptr;
}

ThreadRecord* record_alloc() {
  ThreadRecord* tail = &g_threads;
  while (tail->next) tail = tail->next;
  if (tail == &g_threads && tail->handle == HANDLE_NONE) return tail;
  ThreadRecord* r = new (std::nothrow) ThreadRecord{HANDLE_NONE, 0, 0, nullptr, tail, nullptr};
  if (!r) return nullptr;
  tail->next = r;
  return r;
}

void record_free(ThreadRecord* r) {
  if (r->handle != HANDLE_NONE) handle_close(r->handle);
  record_clear(r);
  if (r == &g_threads) return;
  if (r->prev) r->prev->next = r->next;
  if (r->next) r->next->prev = r->prev;
  delete r;
}

Handle lock_mutex(int id) {
  if (id < 1 || id > LOCK_SLOT_COUNT) return HANDLE_NONE;
  return g_locks[id - 1].mutex;
}
}  // namespace

int threads_init() {
  if (g_threads_done.load()) return 1;
  std::call_once(g_locks_once, [] {
    for (auto& slot : g_locks) slot = {0, HANDLE_NONE};
    g_locks_ok = 1;
    for (int id = 1; id <= 10; id++) {
      g_locks[id - 1].id = id;
      g_locks[id - 1].mutex = mutex_create();
      if (g_locks[id - 1].mutex == 0) g_locks_ok = 0;
    }
  });
  if (!g_locks_ok) return 0;
  {
    LockGuard guard(LOCK_THREADS);
    while (g_threads.next) record_free(g_threads.next);
    record_clear(&g_threads);
  }
  g_threads_done.store(1);
  return 1;
}

Handle thread_create(int run, ThreadProc proc, void* arg) {
  LockGuard guard(LOCK_THREADS);
  ThreadRecord* r = record_alloc();
  if (!r) return HANDLE_NONE;
  uint32_t id = 0;
  Handle h = thread_start(proc, arg, run, &id);
  if (h == 0) return HANDLE_NONE;
  r->handle = h;
  r->thread_id = id;
  r->proc = proc;
  r->state = run ? 1 : 2;
  return h;
}

int thread_resume(Handle thread) {
  LockGuard guard(LOCK_THREADS);
  ThreadRecord* r = record_find(thread);
  if (!r || r->state != 2) return 0;
  if (!thread_start_resume(r->handle)) return 0;
  r->state = 1;
  return 1;
}

int thread_state(Handle thread) {
  LockGuard guard(LOCK_THREADS);
  ThreadRecord* r = record_find(thread);
  if (!r || thread_has_ended(r->handle)) return 0;
  return r->state;
}

int thread_is_alive(Handle thread, ThreadProc proc) {
  LockGuard guard(LOCK_THREADS);
  for (ThreadRecord* r = &g_threads; r; r = r->next) {
    if (r->handle == HANDLE_NONE) continue;
    bool match = proc ? r->proc == proc : (thread != HANDLE_NONE && r->handle == thread);
    if (match) return thread_has_ended(r->handle) ? 0 : 1;
  }
  return 0;
}

int thread_forget(Handle thread) {
  LockGuard guard(LOCK_THREADS);
  ThreadRecord* r = record_find(thread);
  if (!r) return 0;
  record_free(r);
  return 1;
}

int threads_shutdown() {
  if (!g_threads_done.load()) return 1;
  // Take the handles under the lock, then wait without it: an ending thread may still
  // need the registry (thread_forget) on its way out.
  std::vector<std::pair<Handle, int>> threads;
  {
    LockGuard guard(LOCK_THREADS);
    for (ThreadRecord* r = &g_threads; r; r = r->next)
      if (r->handle != HANDLE_NONE) threads.emplace_back(r->handle, r->state);
  }
  int all_ended = 1;
  for (auto [handle, state] : threads) {
    // Real time throughout: these waits guard against a thread that hangs, and a test
    // clock that stands still must not hold the shutdown.
    if (state == 2) {
      thread_start_resume(handle);
      wait_one_real(handle, 10);
    }
    // Threads are never killed: one that does not end within a second is left to finish on
    // its own; closing its handle keeps its shared record alive until it does.
    if (wait_one_real(handle, 1000) != WAIT_OBJECT_0) all_ended = 0;
  }
  {
    LockGuard guard(LOCK_THREADS);
    while (g_threads.next) record_free(g_threads.next);
    record_free(&g_threads);
  }
  g_threads_done.store(0);
  return all_ended;
}

uint32_t g_lock_patience_after_quit_ms = 2000;

namespace {
// The holds of numbered locks the calling thread has (all locks together).
thread_local int t_locks_held = 0;
}  // namespace

void lock_acquire(int id) {
  Handle m = lock_mutex(id);
  if (m == HANDLE_NONE || m == 0) return;
  // Waits without limit; a quit request ends the wait. Before the engine events exist the
  // quit flag is looked at every 50 ms instead.
  const Handle quit_event = g_quit_event;
  const bool woken = quit_event != 0 && quit_event != HANDLE_NONE;
  while (!g_quit.load())
    if (mutex_lock_unless(m, woken ? WAIT_INFINITE : 50, quit_event, &g_quit)) {
      t_locks_held++;
      return;
    }
  // After a quit the threads still finishing a command must not meet in the scene, so the
  // lock is still taken: its holder is on its way out, every wait it may sit in ends on the
  // quit. One that keeps it past the patience is taken as hung and passed by, so that a
  // shutdown never hangs on a lock (a release of a hold not taken does nothing).
  if (mutex_lock_real(m, g_lock_patience_after_quit_ms)) t_locks_held++;
}

// A release of a lock this thread does not hold does nothing.
void lock_release(int id) {
  Handle m = lock_mutex(id);
  if (m == HANDLE_NONE || m == 0) return;
  if (mutex_unlock(m) && t_locks_held > 0) t_locks_held--;
}

int lock_release_all(int id) {
  Handle m = lock_mutex(id);
  if (m == HANDLE_NONE || m == 0) return 0;
  const int had = mutex_unlock_all(m);
  t_locks_held = had < t_locks_held ? t_locks_held - had : 0;
  return had;
}

int lock_held_count() { return t_locks_held; }

int lock_waiters(int id) {
  Handle m = lock_mutex(id);
  return m == HANDLE_NONE || m == 0 ? 0 : mutex_waiting(m);
}

uint32_t lock_holder(int id) {
  Handle m = lock_mutex(id);
  return m == HANDLE_NONE || m == 0 ? 0 : mutex_owner(m);
}

void lock_retake(int id, int depth) {
  for (int i = 0; i < depth; i++) lock_acquire(id);
}
