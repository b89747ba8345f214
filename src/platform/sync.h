// Kernel objects of the engine: manual-reset events, recursive timed mutexes and threads,
// all addressed by a Handle, with a wait on any of a list of them.
//
// Time limits count on the engine clock: while a test clock is installed (clock_set_source,
// clock_set_test) a timed wait ends when that clock has moved on by its time, never from
// real time passing. The *_real waits count real time whatever the clock: they are for
// watchdogs that guard against a thread that hangs.
#pragma once
#include <atomic>
#include <cstdint>

// A handle names an event, a mutex or a thread. 0 is "no object" (a failed creation);
// HANDLE_NONE (-1) is the engine's mark for an absent handle and is skipped by waits.
typedef intptr_t Handle;
constexpr Handle HANDLE_NONE = -1;

constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 0x102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr int WAIT_MAX_HANDLES = 64;

// Events. An event is manual-reset: it stays set until reset. A pulse (set, then reset
// at once) still wakes every thread that was already waiting on it.
Handle event_create(int initially_set);
int event_set(Handle event);
int event_reset(Handle event);
int event_pulse(Handle event);
int event_is_set(Handle event);
// Takes a set event in one step: returns 1 and leaves it reset when it was set, else 0.
int event_try_take(Handle event);
// How many threads are blocked in a wait that includes the event. A set that comes after a
// thread counted here wakes it; tests use this to act once a wait has begun.
int event_waiter_count(Handle event);

// Mutexes: recursive for their owner; a release by a thread that does not hold the mutex
// does nothing and returns 0. `mutex_lock` waits up to `ms` (WAIT_INFINITE for no limit)
// and returns 1 when the calling thread now owns the mutex. Waiters are served in the order
// they came: the last release hands the mutex to the first of them, so a thread that
// releases and retakes at once queues behind the threads already waiting.
Handle mutex_create();
int mutex_lock(Handle mutex, uint32_t ms);
int mutex_unlock(Handle mutex);
// Releases every hold the calling thread has; returns how many there were (0: not the owner).
int mutex_unlock_all(Handle mutex);
// How many threads are queued for the mutex.
int mutex_waiting(Handle mutex);
// The thread id (thread_current_id of that thread) of the mutex's owner, 0 when it is free.
uint32_t mutex_owner(Handle mutex);
// As mutex_lock, but gives up (returns 0) once `*stop` is nonzero; whoever sets the flag
// sets `stop_event` afterwards, which wakes the wait.
int mutex_lock_unless(Handle mutex, uint32_t ms, Handle stop_event, const std::atomic<int>* stop);
// As mutex_lock, its limit always in real time (a test clock that stands still does not hold it).
int mutex_lock_real(Handle mutex, uint32_t ms);

// Threads. A thread created with run 0 waits on its start gate until `thread_start_resume`.
// A thread's handle is signalled (for waits) once its function has returned. Threads are
// never killed; a handle closed while its thread runs leaves the thread to finish alone.
typedef uint32_t (*ThreadProc)(void* arg);
Handle thread_start(ThreadProc proc, void* arg, int run, uint32_t* thread_id);
int thread_start_resume(Handle thread);
int thread_has_ended(Handle thread);
uint32_t thread_current_id();
// Scheduling hints that callers give on a started thread. Priority follows the Windows
// levels (-2 below normal .. 15 time critical) and is a hint only; the affinity mask pins
// the thread to processors by bit (bits beyond the machine's processors are ignored).
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
int thread_set_priority(Handle thread, int priority);
int thread_set_affinity(Handle thread, uint32_t mask);

// Waits on one object or on any of `count` (at most WAIT_MAX_HANDLES) objects. Events count
// while set (or pulsed after the wait began), threads once ended. Entries of HANDLE_NONE are
// skipped. Returns WAIT_OBJECT_0 + i for the lowest signalled index, WAIT_TIMEOUT, or
// WAIT_FAILED for a list with an invalid handle. Mutexes are not waitable here.
uint32_t wait_any(const Handle* handles, int count, uint32_t ms);
uint32_t wait_one(Handle handle, uint32_t ms);
uint32_t wait_any_real(const Handle* handles, int count, uint32_t ms);
uint32_t wait_one_real(Handle handle, uint32_t ms);

// Waits whose time limit counts on a test clock: how many threads are blocked in one, and
// whether the given thread is. Tests move the clock once the waits they mean have begun.
int wait_count_on_clock();
int thread_waits_on_clock(Handle thread);
// The milliseconds the test clock must still move for the thread's current wait to run out
// (0: its time is up and it is waking), or WAIT_INFINITE when it is in no such wait.
uint32_t thread_clock_wait_left(Handle thread);
// The same for a thread given by its id (thread_current_id of that thread).
uint32_t clock_wait_left(uint32_t thread_id);
// The least that the test clock must move for some wait on it to run out (0: one is
// waking), or WAIT_INFINITE when no thread waits on it.
uint32_t clock_wait_soonest();
// The clock calls this after a test clock moved or the source changed: the waits on it
// look at the clock again.
void wait_clock_moved();

// Closes a handle; the object lives on while a wait or a running thread still uses it.
int handle_close(Handle handle);

// Number of processors the process may run on (at least 1).
int cpu_count();
