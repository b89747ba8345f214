// The thread registry and the numbered locks.
#pragma once
#include <cstdint>

#include "platform/sync.h"

enum LockId : int {
  LOCK_IMAGE = 3,
  LOCK_SCENE = 4,
  LOCK_SCRIPT = 5,
  LOCK_TEXT = 6,
  LOCK_MESSAGE = 8,
  LOCK_THREADS = 10,
};
constexpr int LOCK_SLOT_COUNT = 16;

struct ThreadRecord {
  Handle handle;
  uint32_t thread_id;
  int state;  // 1 running, 2 created suspended and not yet resumed
  ThreadProc proc;
  ThreadRecord* prev;
  ThreadRecord* next;
};

struct LockSlot {
  int id;
  Handle mutex;  // HANDLE_NONE when absent
};

extern ThreadRecord g_threads;
extern LockSlot g_locks[LOCK_SLOT_COUNT];

int threads_init();
Handle thread_create(int run, ThreadProc proc, void* arg);
int thread_resume(Handle thread);
int thread_state(Handle thread);
int thread_is_alive(Handle thread, ThreadProc proc);
int thread_forget(Handle thread);
int threads_shutdown();

// A thread waiting for a lock gets it before the releasing thread can take it again. Once
// g_quit is set an acquire waits for the holder at most g_lock_patience_after_quit_ms of
// real time and then goes on without the lock, so shutdown never hangs on a lock; a release
// of a hold the thread does not have does nothing.
extern uint32_t g_lock_patience_after_quit_ms;
void lock_acquire(int id);
void lock_release(int id);
// For waits with a lock released: gives up every hold the calling thread has of the lock
// and returns how many there were (0 when it held none); lock_retake takes the lock again
// to that depth. A thread that leaves gives its holds up this way too, so that none outlives
// it (a later start takes the lock again).
int lock_release_all(int id);
void lock_retake(int id, int depth);
// How many threads are waiting for the lock (tests use it to know a waiter is queued).
int lock_waiters(int id);
// The thread id of the lock's holder, 0 when it is free (tests move a test clock through
// the holder's waits).
uint32_t lock_holder(int id);
// How many holds of numbered locks the calling thread has, all locks together: a wait that
// would let another thread take what these locks guard asks it first.
int lock_held_count();

// Holds a numbered lock for a scope.
class LockGuard {
 public:
  explicit LockGuard(int id) : id_(id) { lock_acquire(id_); }
  ~LockGuard() { lock_release(id_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  int id_;
};
