// The run loop, which steps a block's statements, and the script threads: the main and
// system scripts' threads, process threads, and the start and stop of the scripts.
#include "script/script.h"
#include "script/script_private.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/mem.h"
#include "core/settings.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "scene/choice.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "script/expr.h"
#include "script/mode.h"
#include "script/stmt.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "text/backlog.h"

using namespace script_private;

int (*g_script_statement_hook)(ScriptContext* ctx, ScriptBlock* block) = nullptr;

namespace {

int g_first_start = 0;
uint32_t g_last_system_request = 0;
int g_have_system_request = 0;

// The script threads still running (script_thread_create): each counts itself out as its
// very last act, so a stop judges them by this count, not by the thread registry, which
// forgets a thread given up on while it still runs.
std::mutex g_live_mutex;
std::condition_variable g_live_changed;
int g_live_threads = 0;

void live_threads_add(int n) {
  {
    std::lock_guard<std::mutex> guard(g_live_mutex);
    g_live_threads += n;
  }
  g_live_changed.notify_all();
}

// Stops of all script threads so far, and set while one waits for them to end. A thread
// that has not yet begun to run its script when a stop comes (it waits for a running state
// first) leaves instead: the state it waits for comes only once the stop is through.
std::atomic<uint32_t> g_script_stops{0};
Handle g_script_stop_event = HANDLE_NONE;
// The stops counted when this thread was made (by script_thread_create; -1 for any other).
thread_local int64_t t_stops_at_start = -1;

struct CountedStart {
  ThreadProc proc;
  void* arg;
  uint32_t stops;
};

uint32_t counted_thread_proc(void* arg) {
  const CountedStart start = *static_cast<CountedStart*>(arg);
  mem_free(arg);
  t_stops_at_start = start.stops;
  const uint32_t result = start.proc(start.arg);
  live_threads_add(-1);
  return result;
}

inline bool is_running_state(int s) { return engine_state_is_running(s); }

// A stop came for this thread before it began to run its script.
bool stop_came() {
  const Handle stopping = g_script_stop_event;
  return (t_stops_at_start >= 0 && g_script_stops.load() != uint32_t(t_stops_at_start)) ||
         (stopping != HANDLE_NONE && stopping != 0 && event_is_set(stopping));
}

// A thread's wait for its script to begin: until the state moves on from `seen`, a stop
// comes, or a slice of the clock has passed.
void wait_to_begin(int seen) {
  engine_wait(EW_QUIT | EW_STATE | EW_KEEP_HANDLE, g_script_stop_event, 100, seen);
}

// The statement lock: a save takes the game's moment (script state, scene, variables) while
// no script thread is inside a statement. Script threads hold it shared from the start of
// their loop to its end and let go at every statement boundary when a save waits, and while
// they wait (engine_wait, a select, Reset's wait for the command lock): a waiting statement
// is run again from its start after a load, so its wait is a place the save may take. A
// waiting save keeps new holders out, so threads busy without a wait stop at their next
// boundary; one that wakes from a wait while a save only waits goes on to that boundary.
struct StatementLock {
  std::mutex mutex;
  std::condition_variable changed;
  int holders = 0;
  bool saving = false;
  std::atomic<int> savers_waiting{0};
};
StatementLock& g_statements = *new StatementLock;
// This thread's holds. Every statement boundary reads it: the initial-exec model reaches it
// without the lookup call of position-independent code.
__attribute__((tls_model("initial-exec"))) thread_local int t_statement_depth = 0;
thread_local int t_statement_paused = 0;  // its holds set aside during a wait or a save
thread_local int t_statement_pauses = 0;  // nested pauses (a wait inside a paused scope)

void statement_take(bool behind_saver) {
  std::unique_lock<std::mutex> lock(g_statements.mutex);
  g_statements.changed.wait(lock, [behind_saver] {
    return !g_statements.saving && !(behind_saver && g_statements.savers_waiting.load() > 0);
  });
  g_statements.holders++;
}

void statement_give() {
  {
    std::lock_guard<std::mutex> lock(g_statements.mutex);
    g_statements.holders--;
  }
  g_statements.changed.notify_all();
}

}  // namespace

void script_statements_enter() {
  if (t_statement_depth++ == 0) statement_take(true);
}

void script_statements_leave() {
  if (t_statement_depth > 0 && --t_statement_depth == 0) statement_give();
}

namespace {

// A waiting save is let in: the hold is given up and taken again behind it.
__attribute__((noinline)) void statements_let_saver_in() {
  statement_give();
  statement_take(true);
}

// The boundary as the run loop takes it, inline: most boundaries find no save waiting.
inline void statements_boundary() {
  if (t_statement_depth > 0 && g_statements.savers_waiting.load() > 0) statements_let_saver_in();
}

}  // namespace

void script_statements_boundary() { statements_boundary(); }

namespace {

void set_hold_aside() {
  if (t_statement_pauses++ > 0 || t_statement_depth == 0) return;
  t_statement_paused = t_statement_depth;
  t_statement_depth = 0;
  statement_give();
}

}  // namespace

void script_statements_pause() {
  // A thread that waits inside a numbered lock (a present that paces its frame under the
  // scene lock) keeps its hold: a save let in now would wait for that lock, and the thread,
  // when its wait ends, for the save. The wait is short and the save comes after the
  // statement.
  if (t_statement_depth > 0 && t_statement_pauses == 0 && lock_held_count() > 0) {
    t_statement_pauses++;
    return;
  }
  set_hold_aside();
}

void script_statements_resume() {
  if (t_statement_pauses == 0 || --t_statement_pauses > 0 || t_statement_paused == 0) return;
  statement_take(false);
  t_statement_depth = t_statement_paused;
  t_statement_paused = 0;
}

void script_statements_hold() {
  set_hold_aside();
  std::unique_lock<std::mutex> lock(g_statements.mutex);
  g_statements.savers_waiting++;
  g_statements.changed.wait(lock, [] { return !g_statements.saving && g_statements.holders == 0; });
  g_statements.savers_waiting--;
  g_statements.saving = true;
}

void script_statements_release() {
  {
    std::lock_guard<std::mutex> lock(g_statements.mutex);
    g_statements.saving = false;
  }
  g_statements.changed.notify_all();
  script_statements_resume();
}

namespace {

[[maybe_unused]] const bool g_wait_hooks_installed =
    (g_engine_wait_hooks.before = script_statements_pause,
     g_engine_wait_hooks.after = script_statements_resume, true);

}  // namespace

// ---------------------------------------------------------------------------------------
// The run loop

namespace {

inline bool gate_open() { return g_script_gate_open.load(std::memory_order_acquire) != 0; }

// Whether a script thread started in run_state may run a statement now, in engine state s.
inline bool runnable_now(int s, int run_state) {
  return gate_open() && s == run_state && (s == STATE_SYSTEM_SCRIPT || s % 256 == 0);
}

bool select_open(const ScriptBlock* b) {
  return b->select_pos[b->select_depth & 7] != nullptr;
}

// The hovered choice is the scene's: it is forgotten under the scene lock.
void forget_hover() {
  scene_lock();
  g_hover_object = nullptr;
  scene_unlock();
}

void forget_choice() {
  forget_hover();
  cursor_set_arrow();
}

void clear_stacks(ScriptBlock* b) {
  b->next = nullptr;
  b->return_to = nullptr;
  script_block_clear_stacks(b);
  b->spare_ptr[0] = b->spare_ptr[1] = nullptr;
}

uint32_t file_offset(ScriptContext* ctx, ScriptBlock* b, const char* p) {
  ScriptFile* f = slot_file(ctx, b->file_slot);
  if (!f || !f->data) return 0;
  return uint32_t(p - reinterpret_cast<char*>(f->data));
}

void mark_read(ScriptContext* ctx, ScriptBlock* b, const char* p) {
  ScriptFile* f = slot_file(ctx, b->file_slot);
  if (f && f->data) read_flags_mark(f, file_offset(ctx, b, p));
}

void set_var_string(const char* name, const char* text) {
  if (g_script_vars.set_string) g_script_vars.set_string(name, text);
}

// The ends of open loops and selects: step c of the statement loop. True when the cursor
// met one (the stacks may have changed).
bool loop_ends(ScriptContext* ctx, ScriptBlock* b) {
  int wd = b->while_depth & 7, sd = b->select_depth & 7;
  char* w = b->while_cond[wd];
  char* s = b->select_pos[sd];
  if (!w && !s && !b->spare_ptr[0]) return false;
  bool while_inner = w && (!s || w > s);
  if (while_inner) {
    if (b->while_end[wd] && b->cursor >= b->while_end[wd]) {
      b->cursor = w;
      if (script_scan_statement(b, ctx)) {
        // Round again: the next statement is in the loop, not at its end (a save taken
        // before it resumes there, with the loop still open).
        b->statement_start = b->cursor;
        return true;
      }
      char* loop_end = b->while_end[wd];
      b->cursor = loop_end;
      b->while_cond[wd] = nullptr;
      b->while_end[wd] = nullptr;
      if (b->while_depth) b->while_depth--;
      if (s && s > w && b->select_end[sd] && b->select_end[sd] < loop_end) {
        b->select_pos[sd] = b->select_end[sd] = nullptr;
        b->select_done[sd] = 0;
        forget_choice();
      }
      b->statement_start = b->cursor;
      return true;
    }
  } else if (s && b->select_end[sd] && b->cursor >= b->select_end[sd]) {
    if (b->select_done[sd]) {
      b->cursor = b->select_end[sd];
      b->select_pos[sd] = b->select_end[sd] = nullptr;
      b->select_done[sd] = 0;
      if (b->select_depth) b->select_depth--;
    } else {
      b->cursor = s;
    }
    b->statement_start = b->cursor;
    return true;
  }
  return false;
}

// One statement that neither the control statements nor the commands took. (White space is
// skip_blank's: a statement never starts with it.)
void step_other(ScriptContext* ctx, ScriptBlock* b) {
  char* c = b->cursor;
  if (script_skip_comment(&c)) {
    b->cursor = c;
    return;
  }
  unsigned char ch = static_cast<unsigned char>(*b->cursor);
  if (ch == '(' || ch == '+' || ch == '-' || ch == '$' || ch == '#' ||
      (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
    script_scan_statement(b, ctx);
    return;
  }
  for (int i = 0; i < script_skip_count(b); i++) {
    if (b->skip->start[i] == b->cursor) {
      b->cursor = b->skip->end[i];
      script_set_present_text(b->lines, i);
      return;
    }
  }
  size_t n = script_char_len(script_lead_table(), b->cursor);
  b->cursor += n ? n : 1;
}

// A run of white space between statements, stepped over in one turn of the loop: blanks and
// tabs one by one; line breaks a run at a time, each marked read while running, and a line
// that starts with '.' after them skipped (as the comment scanner does). The first character
// is always taken; the run stops before any later place where the loop has more to do than
// step on: the block's end, the end of its innermost loop or select, the body a process parks
// at.
void skip_blank(ScriptContext* ctx, ScriptBlock* b, int engine_state, bool process) {
  char* limit = b->end;
  auto bound = [&limit](char* at) {
    if (at && at < limit) limit = at;
  };
  bound(b->while_end[b->while_depth & 7]);
  bound(b->select_end[b->select_depth & 7]);
  if (process && b->body > b->cursor) bound(b->body);
  ScriptFile* file = nullptr;
  if (engine_state == STATE_RUNNING) {
    file = slot_file(ctx, b->file_slot);
    if (file && !file->data) file = nullptr;
  }
  const char* data = file ? reinterpret_cast<const char*>(file->data) : nullptr;
  char* p = b->cursor;
  for (bool first = true; first || p < limit; first = false) {
    char c = *p;
    if (c == ' ' || c == '\t') {
      p++;
      continue;
    }
    if (c != '\r' && c != '\n') break;
    if (engine_state == STATE_RUNNING) {
      // The whole run of newlines is marked; the cursor goes past it.
      for (;; p++) {
        if (data) read_flags_mark(file, uint32_t(p - data));
        if (p[1] != '\r' && p[1] != '\n') break;
      }
      p++;
    } else {
      p++;
      if (*p == '\n') p++;
    }
    if (*p == '.')
      while (*p && *p != '\r' && *p != '\n') p = step(p);
  }
  b->cursor = p;
}

}  // namespace

int script_block_enter(ScriptBlock* block) {
  if (!block) return 0;
  if (block->state.load() <= 16) block->state.store(BLOCK_RUNNING);
  if (block->mode != BLOCK_MODE_PROCESS && block->kind != BLOCK_ANONYMOUS)
    set_var_string("$SYSTEM_present_process", block->name);
  return 1;
}

int script_block_leave(ScriptBlock* block, ScriptContext* ctx) {
  if (!block || block->mode == BLOCK_MODE_PROCESS) return 1;
  if (scene_is_live()) scene_set_live(0);
  block->state.store(BLOCK_ENDED);
  if (block->delete_objects && ctx)
    scene_delete(ctx->unique_id, block->name_space[0] ? block->name_space : "*");
  return 1;
}

namespace {

// The published place is a sequence-counted copy: a publisher takes the count from even to
// odd, writes the fields and makes it even again; a reader copies the fields between two
// reads of the count and copies again when the count was odd or moved. Every field is reached
// through an atomic reference (release stores, acquire loads), so a copy in mid-change is
// seen by its count and never read as a race. Most statements leave the loop and select
// stacks as they were: then only the statement start is stored, without the count. A reader
// still gets one boundary's place: the stacks it copied held from the last counted publish
// up to any start it can see (a start stored after a later counted publish moves the count).
template <class T>
inline void put(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <class T>
inline T get(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
void place_of(const ScriptBlock* b, ScriptBlockPlace* p) {
  p->statement_start = b->statement_start;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    p->while_cond[i] = b->while_cond[i];
    p->while_end[i] = b->while_end[i];
    p->select_pos[i] = b->select_pos[i];
    p->select_end[i] = b->select_end[i];
    p->select_done[i] = b->select_done[i];
  }
  p->while_depth = b->while_depth;
  p->select_depth = b->select_depth;
}

uintptr_t word_diff(char* a, char* b) {
  return reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b);
}

// Whether the published stacks are the block's own (and published at all). Plain reads: only
// publishers write the copy, and they follow one another (the thread that runs the block, the
// one that prepares it before its thread starts), as their plain writes of the block do. They
// are nearly always the same, so every field is compared, without a branch per field.
bool stacks_published(const ScriptBlock* b) {
  const ScriptBlockPlace& p = b->place;
  if (!b->place_valid) return false;
  uint64_t diff = 0;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++)
    diff |= word_diff(p.while_cond[i], b->while_cond[i]) |
            word_diff(p.while_end[i], b->while_end[i]) |
            word_diff(p.select_pos[i], b->select_pos[i]) |
            word_diff(p.select_end[i], b->select_end[i]);
  uint64_t done_p = 0, done_b = 0;
  static_assert(sizeof done_p == sizeof p.select_done);
  std::memcpy(&done_p, p.select_done, sizeof done_p);
  std::memcpy(&done_b, b->select_done, sizeof done_b);
  diff |= done_p ^ done_b;
  diff |= uint64_t(p.while_depth ^ b->while_depth) | uint64_t(p.select_depth ^ b->select_depth);
  return diff == 0;
}

// The next statement's start when the stacks are as last published: one store.
inline void publish_start(ScriptBlock* b) { put(b->place.statement_start, b->statement_start); }

}  // namespace

void script_block_clear_stacks(ScriptBlock* b) {
  std::memset(b->while_cond, 0, sizeof b->while_cond);
  std::memset(b->while_end, 0, sizeof b->while_end);
  b->while_depth = 0;
  std::memset(b->select_pos, 0, sizeof b->select_pos);
  std::memset(b->select_end, 0, sizeof b->select_end);
  std::memset(b->select_done, 0, sizeof b->select_done);
  b->select_depth = 0;
}

namespace {

// The counted publish of the whole place. Out of line: most boundaries store the start only.
__attribute__((noinline)) void publish_counted(ScriptBlock* block) {
  // One counted publisher at a time: the count is taken from even to odd, never stepped blindly.
  uint32_t seq = block->place_seq.load(std::memory_order_relaxed);
  for (;;) {
    if (seq & 1) {
      std::this_thread::yield();
      seq = block->place_seq.load(std::memory_order_relaxed);
    } else if (block->place_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
      break;
    }
  }
  ScriptBlockPlace& p = block->place;
  for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
    put(p.while_cond[i], block->while_cond[i]);
    put(p.while_end[i], block->while_end[i]);
    put(p.select_pos[i], block->select_pos[i]);
    put(p.select_end[i], block->select_end[i]);
    put(p.select_done[i], block->select_done[i]);
  }
  put(p.while_depth, block->while_depth);
  put(p.select_depth, block->select_depth);
  put(p.statement_start, block->statement_start);
  put(block->place_valid, 1);
  block->place_seq.store(seq + 2, std::memory_order_release);
}

}  // namespace

void script_block_publish(ScriptBlock* block) {
  if (!block) return;
  if (stacks_published(block))
    publish_start(block);
  else
    publish_counted(block);
}

void script_block_place(const ScriptBlock* block, ScriptBlockPlace* out) {
  for (;;) {
    uint32_t seq = block->place_seq.load(std::memory_order_acquire);
    if (seq & 1) {
      std::this_thread::yield();
      continue;
    }
    if (!get(block->place_valid)) {
      place_of(block, out);
      return;
    }
    const ScriptBlockPlace& p = block->place;
    out->statement_start = get(p.statement_start);
    for (int i = 0; i < SCRIPT_STACK_DEPTH; i++) {
      out->while_cond[i] = get(p.while_cond[i]);
      out->while_end[i] = get(p.while_end[i]);
      out->select_pos[i] = get(p.select_pos[i]);
      out->select_end[i] = get(p.select_end[i]);
      out->select_done[i] = get(p.select_done[i]);
    }
    out->while_depth = get(p.while_depth);
    out->select_depth = get(p.select_depth);
    if (block->place_seq.load(std::memory_order_relaxed) == seq) return;
  }
}

int script_run_block(ScriptContext* ctx, ScriptBlock* b) {
  if (!ctx || !b || !b->start) return 0;
  script_block_event(b);  // made before the loop waits on it or hands it out
  LeadScope lead_scope;
  script_block_enter(b);
  if (select_open(b)) {
    scene_reset_buttons();
    b->select_x = b->select_y = -1;
  }
  b->cursor = b->statement_start;
  script_block_publish(b);
  const bool process = b->mode == BLOCK_MODE_PROCESS && b->kind != BLOCK_ANONYMOUS;
  for (;;) {
    int st = b->state.load();
    if (!(st == BLOCK_RUNNING || (st & 0x10))) break;
    int es = g_state.load();
    if (!is_running_state(es) || g_quit.load()) break;
    // The common case, runnable at once, is seen here without the call.
    const int run_state = ctx->run_state.load();
    if (!runnable_now(es, run_state)) {
      if (!script_wait_runnable(ctx, run_state)) break;
      es = g_state.load();
    }
    bool parked = false;
    if (!b->return_to && process && b->cursor == b->body) {
      b->cursor = b->body + 1;
      // A request that came first (a Start before the block first parked, as when a load
      // restarts a process the game had asked to run) is kept: the next step takes it.
      if ((st == BLOCK_RUNNING || st == BLOCK_PROCESS_PARKED) &&
          b->state.compare_exchange_strong(st, BLOCK_PROCESS_PARKED)) {
        event_pulse(b->event);
        engine_wait(EW_QUIT | EW_STATE, b->event, 100);
      }
      parked = true;
    }
    if (!parked) {
      char first = *b->cursor;
      const bool blank = first == ' ' || first == '\t' || first == '\r' || first == '\n';
      if (blank) {
        // No statement starts with white space: it is stepped over without a dispatch.
        if (b->cursor < b->end && st != 0) skip_blank(ctx, b, es, process);
      } else if (b->cursor < b->end && st != 0) {
        // A test's hook may take its turn here (a save and a load between statements); the
        // loop then looks at the engine state again before the statement runs.
        if (g_script_statement_hook && g_script_statement_hook(ctx, b)) continue;
        char* c = b->cursor;
        if (script_dispatch_control(b, ctx, &c)) {
          b->cursor = c;
        } else {
          c = b->cursor;
          int taken = script_dispatch_command(b, &c, ctx);
          if (taken || c != b->cursor)
            b->cursor = c;
          else
            step_other(ctx, b);
        }
      }
      b->statement_start = b->cursor;
      // White space leaves the stacks as published: only the start moves, unless a loop or
      // select ended there.
      if (loop_ends(ctx, b) || !blank)
        script_block_publish(b);
      else
        publish_start(b);
      statements_boundary();
      st = b->state.load();
      if (b->cursor >= b->end || st == 0) {
        if (process && st == BLOCK_RUNNING) {
          if (b->return_to) {
            script_block_leave(b, ctx);
            if (b->kind == BLOCK_FUNCTION) b->state.store(BLOCK_ENDED);
            break;
          }
          event_set(b->event);
          b->state.store(BLOCK_PROCESS_FINISHED);
        } else if ((process && !(st & 0x10)) || (!process && st != BLOCK_WAITING_CALL)) {
          bool keep = (b->kind == BLOCK_SCENE || b->kind == BLOCK_ANONYMOUS) && st != 0;
          if (!keep) script_block_leave(b, ctx);
          b->state.store(BLOCK_ENDED);
          break;
        }
      }
    }
    // The next step.
    if (!process) {
      if (!ctx->running.load()) break;
      continue;
    }
    st = b->state.load();
    if (st != BLOCK_RUNNING && select_open(b)) forget_choice();
    while (!(st == 0 || st == 1 || st == 2 || st == 16) && is_running_state(g_state.load()) &&
           !g_quit.load()) {
      // The place a request moves the block to is published before the state that goes
      // with it: a save between the two takes the new place with the old request.
      switch (st) {
        case BLOCK_RESTART_REQUEST:
          clear_stacks(b);
          b->cursor = b->statement_start = b->start;
          script_block_publish(b);
          b->state.store(BLOCK_PROCESS_PARKED);
          break;
        case BLOCK_RUN_REQUEST:
          clear_stacks(b);
          b->cursor = b->statement_start = b->body + 1;
          script_block_publish(b);
          b->state.store(BLOCK_RUNNING);
          engine_wait(EW_QUIT | EW_STATE, b->event, 32);
          break;
        case BLOCK_RESUME_REQUEST:
          b->state.store(BLOCK_RUNNING);
          break;
        case BLOCK_PROCESS_FINISHED:
          clear_stacks(b);
          b->cursor = b->statement_start = b->body;
          engine_wait(EW_QUIT | EW_STATE, b->event, 100);
          break;
        default:
          engine_wait(EW_QUIT | EW_STATE, b->event, 50);
          break;
      }
      script_block_publish(b);
      st = b->state.load();
    }
  }
  if (select_open(b)) forget_choice();
  b->spare_word = 0;
  return 1;
}

int script_scan_statement(ScriptBlock* block, ScriptContext* ctx) {
  LeadScope lead_scope;
  if (!block || !block->cursor) return 0;
  constexpr size_t SIZE = 32768;
  char* buffer = static_cast<char*>(mem_alloc(SIZE));
  if (!buffer) return 0;
  size_t n = 0;
  bool quoted = false, prev_backslash = false;
  char* p = block->cursor;
  while (p < block->end && *p) {
    if (n + 3 > SIZE) {
      p = step(p);
      break;
    }
    char c = *p;
    if (!quoted && c == ';') {
      p++;
      break;
    }
    if (!quoted && c == '{') break;
    size_t len = cp_char_len(p);
    if (!quoted) {
      if (c == ' ' || c == '\t' || (len == 2 && full_width_blank(p))) {
        p += len;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (ctx) mark_read(ctx, block, p);
        p++;
        continue;
      }
    }
    if (c == '"' && !(quoted && prev_backslash)) quoted = !quoted;
    prev_backslash = c == '\\';
    std::memcpy(buffer + n, p, len);
    n += len;
    p += len;
  }
  buffer[n] = '\0';
  block->cursor = p;
  int value = expr_eval(nullptr, block, buffer);
  mem_free(buffer);
  return value;
}

int script_wait_runnable(ScriptContext* ctx, int run_state) {
  auto ready = [&] { return runnable_now(g_state.load(), run_state); };
  // Each wait is given the state read before the last look, so a change in between ends it.
  int seen = g_state.load();
  if (!is_running_state(seen) || g_quit.load()) return 0;
  if (ready()) return 1;
  for (;;) {
    engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 100, seen);
    seen = g_state.load();
    if (gate_open()) {
      if (ready() || g_quit.load() || !is_running_state(seen)) break;
    }
    if (ctx && !ctx->running.load()) break;
  }
  return is_running_state(g_state.load()) && !g_quit.load() ? 1 : 0;
}

int script_render_sync(int flag, SceneBlock* block) {
  if (!block) return 0;
  if (block->mode != BLOCK_MODE_PROCESS) {
    if (!flag) {
      if (!scene_is_live()) return 0;
      scene_set_live(0);
      return 1;
    }
    if (!scene_is_live()) {
      scene_set_live(1);
      return 1;
    }
  } else if (!flag) {
    return 0;
  }
  scene_lock();
  // Once quitting the lock holds nothing back from the render thread: leave the scene alone.
  if (!g_quit.load()) scene_enable_all(1);
  scene_unlock();
  return 0;
}

int script_set_present_text(PreTextLine* lines, int n) {
  for (PreTextLine* l = lines; l; l = l->next) {
    if (l->block_number != n) continue;
    char marker[PRE_NAME_SIZE + 2];
    std::snprintf(marker, sizeof marker, "@%s", l->marker);
    set_var_string("$SYSTEM_present_process", l->pre_name);
    set_var_string("$SYSTEM_present_text", marker);
    return 1;
  }
  return 0;
}

int script_set_intrude(int n) {
  if (g_script_vars.set_number_keep_text)
    g_script_vars.set_number_keep_text("$SYSTEM_intrude", double(n));
  return 1;
}

int script_exec_text(const char* name_space, ScriptContext* ctx, char* cursor) {
  if (!cursor) return 0;
  void* memory = mem_alloc(sizeof(ScriptBlock));
  if (!memory) return 0;
  ScriptBlock* scratch = new (memory) ScriptBlock;
  scratch->thread = scratch->event = HANDLE_NONE;
  if (name_space) copy_chars(scratch->name_space, sizeof scratch->name_space, name_space,
                             name_space + std::strlen(name_space));
  scratch->start = scratch->body = scratch->cursor = scratch->statement_start = cursor;
  scratch->end = cursor + std::strlen(cursor);
  char* c = cursor;
  int result = script_dispatch_command(scratch, &c, ctx);
  block_release_parts(scratch);
  scratch->~ScriptBlock();
  mem_free(memory);
  return result;
}

// ---------------------------------------------------------------------------------------
// Threads

namespace {

// The quit check of window-message sends: a script thread also gives up once the engine
// state leaves the running range, so a stop never waits on it.
int script_quit_check() {
  if (g_quit.load()) return 1;
  return t_script_thread && !is_running_state(g_state.load()) ? 1 : 0;
}

void take_command_lock() {
  // The lock is closed at shutdown, perhaps under a thread that outlived the stop: a wait
  // that fails after the quit ends the loop rather than spin on a handle that is gone.
  for (Handle lock = g_command_lock; lock != 0 && lock != HANDLE_NONE; lock = g_command_lock) {
    if (event_try_take(lock)) return;
    if (wait_one(lock, 100) == WAIT_FAILED && g_quit.load()) return;
  }
}

void give_command_lock() {
  Handle lock = g_command_lock;
  if (lock != 0 && lock != HANDLE_NONE) event_set(lock);
}

void free_chain(ScriptContext* root) {
  for (;;) {
    ScriptContext* last;
    {
      std::lock_guard<std::mutex> guard(g_chain_mutex);
      last = root;
      while (last->next) last = last->next;
    }
    if (last == root) break;
    script_context_free(last);
  }
  if (root->in_use) script_context_free(root);
}

}  // namespace

Handle script_thread_create(int run, ThreadProc proc, void* arg) {
  CountedStart* start = mem_new<CountedStart>();
  if (!start) return HANDLE_NONE;
  start->proc = proc;
  start->arg = arg;
  start->stops = g_script_stops.load();
  live_threads_add(1);
  const Handle thread = thread_create(run, counted_thread_proc, start);
  if (thread == HANDLE_NONE) {
    mem_free(start);
    live_threads_add(-1);
  }
  return thread;
}

int script_threads_wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_live_mutex);
  return g_live_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [] { return g_live_threads == 0; })
             ? 1
             : 0;
}

int script_start() {
  if (!g_choice_hit_test) g_choice_hit_test = choice_hit_test;
  if (!g_first_start) {
    for (ScriptContext& root : g_script_roots) script_context_reset(&root);
    if (g_choice_event == HANDLE_NONE || g_choice_event == 0) g_choice_event = event_create(1);
    if (g_script_stop_event == HANDLE_NONE || g_script_stop_event == 0)
      g_script_stop_event = event_create(0);
    // A save cut short by a crash is completed or dropped before anything reads the folder.
    save_recover_all();
    read_flags_load();
  }
  // A chain still in use was kept by a stop for a thread that outlived it: nothing starts
  // on it (the next stop frees it once the thread has ended, before a scene is made anew).
  if (g_script_roots[0].in_use || g_script_roots[1].in_use) {
    msgbox_print_line("a script thread of the last game still runs");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    for (ScriptContext& root : g_script_roots) root.next = root.prev = nullptr;
  }
  backlog_clear();
  msg_set_quit_check(script_quit_check);
  ScriptContext* ctx = script_context_load(g_settings.start_script, "main", nullptr);
  if (!ctx) {
    if (!g_settings.start_script[0])
      msgbox_print_line("cannot start: system/System.ini names no start script");
    else
      msgbox_print_line(load_failure_line(g_settings.start_script).c_str());
    return 0;
  }
  wndproc_set_mode(WNDPROC_GAME);
  ScriptContext* root = script_current_root();
  // Started suspended: the thread may end (and free its chain, reading the handle) before
  // a running start would let the handle be stored.
  Handle thread = script_thread_create(0, script_thread_proc, root);
  root->thread = thread;
  if (thread == HANDLE_NONE) return 0;
  thread_resume(thread);
  g_first_start = 1;
  return 1;
}

uint32_t script_thread_proc(void* arg) {
  t_script_thread = 1;
  ScriptContext* ctx = static_cast<ScriptContext*>(arg);
  // The wait is given the state the loop saw: a change to running that lands between the
  // look and the wait's reset of the state event still ends the wait at once.
  for (int seen = g_state.load(); !is_running_state(seen) && !g_quit.load() && !stop_came();
       seen = g_state.load())
    wait_to_begin(seen);
  const bool stopped = stop_came();
  script_statements_enter();
  if (!g_quit.load() && !stopped) {
    ctx->running.store(1);
    ctx->run_state = g_state.load();
  }
  ScriptContext* cur = ctx;
  while (!stopped && is_running_state(g_state.load()) && !g_quit.load()) {
    ScriptBlock* b = cur->current;
    if (b) {
      script_run_block(cur, b);
      if (!is_running_state(g_state.load()) || g_quit.load()) break;
      if (cur->running.load()) {
        if (b->next) {
          cur->current = b->next;
          b->next = nullptr;
          continue;
        }
        if (b->return_to) {
          cur->current = b->return_to;
          b->return_to = nullptr;
          script_unload_finished_file(b, cur);
          continue;
        }
      }
    }
    ScriptContext* callee;
    ScriptContext* caller;
    {
      std::lock_guard<std::mutex> guard(g_chain_mutex);
      callee = cur->callee;
      caller = cur->caller;
    }
    if (callee) {
      callee->run_state.store(cur->run_state.load());
      callee->running.store(1);
      cur->running.store(0);
      cur = callee;
      continue;
    }
    if (caller) {
      {
        std::lock_guard<std::mutex> guard(g_chain_mutex);
        caller->callee = nullptr;
        cur->caller = nullptr;
      }
      caller->run_state.store(cur->run_state.load());
      caller->running.store(1);
      cur->running.store(0);
      script_context_free(cur);
      cur = caller;
      continue;
    }
    break;
  }
  script_statements_leave();
  if (g_state.load() != STATE_SYSTEM_SCRIPT) cursor_refresh_pos(g_window.main);
  take_command_lock();
  if (g_state.load() == STATE_SYSTEM_SCRIPT) {
    if (!g_quit.load()) {
      scene_set_live(0);
      wndproc_set_mode(WNDPROC_MINIMAL);
      free_chain(&g_script_roots[1]);
    }
    script_set_intrude(0);
    wndproc_set_mode(WNDPROC_GAME);
    engine_set_state(STATE_RUNNING);
    forget_hover();
    scene_resume_media();
    dirty_rect_add(0, 0, 1024, 576);
    cursor_refresh_pos(g_window.main);
  }
  give_command_lock();
  return 0;
}

namespace {

uint32_t process_thread(ScriptBlock* b, bool restarted) {
  t_script_thread = 1;
  if (!b || b->state.load() == 0) return 255;
  // A block a load restored goes on in the block its saved calls reached, in its saved
  // state and mode, whether its thread first runs before or after the load is over.
  if (restarted || g_state.load() == STATE_LOADING) {
    for (int guard = 0; b->next && guard < 100000; guard++) b = b->next;
    while (g_state.load() == STATE_LOADING && !g_quit.load() && !stop_came())
      wait_to_begin(STATE_LOADING);
    if (stop_came()) return 255;
    dirty_rect_add(0, 0, 1024, 576);
  } else {
    b->state.store(BLOCK_PROCESS_STARTING);
    // Its starter set its mode before this thread began: a save from another block may be
    // reading the block now, before this thread takes its statement hold.
    const int mode = b->kind == BLOCK_ANONYMOUS ? BLOCK_MODE_MAIN : BLOCK_MODE_PROCESS;
    if (b->mode != mode) b->mode = mode;
  }
  ScriptContext* ctx = script_context_of_block(b);
  if (!ctx) return 255;
  ScriptStatements statements;
  if (b->kind != BLOCK_ANONYMOUS) {
    ScriptFile* f = slot_file(ctx, b->file_slot);
    if (f && f->data)
      read_flags_mark_range(f->path, file_offset(ctx, b, b->start), file_offset(ctx, b, b->end));
  }
  ctx->run_state = g_state.load();
  while (is_running_state(g_state.load()) && !g_quit.load()) {
    script_run_block(ctx, b);
    if (!is_running_state(g_state.load())) break;
    if (b->next) {
      ScriptBlock* n = b->next;
      n->return_to = b;
      b = n;
    } else if (b->return_to) {
      ScriptBlock* r = b->return_to;
      b->return_to = nullptr;
      r->next = nullptr;
      b = r;
    } else {
      break;
    }
  }
  return 255;
}

}  // namespace

uint32_t script_process_thread_proc(void* block) {
  return process_thread(static_cast<ScriptBlock*>(block), false);
}

uint32_t script_process_restart_thread_proc(void* block) {
  return process_thread(static_cast<ScriptBlock*>(block), true);
}

int script_start_system_context(const char* name) {
  script_set_intrude(1);
  ScriptContext* ctx =
      g_script_roots[1].in_use ? nullptr : script_context_load(name, "main", nullptr);
  if (ctx) {
    ScriptContext* root = &g_script_roots[1];
    root->system_script = 1;
    if (ctx->current) ctx->current->statement_start = ctx->current->cursor = ctx->current->start;
    Handle thread = script_thread_create(0, script_thread_proc, ctx);
    ctx->thread = thread;
    if (thread != HANDLE_NONE) {
      thread_resume(thread);
      return 1;
    }
  }
  forget_hover();
  script_set_intrude(0);
  wndproc_set_mode(WNDPROC_GAME);
  engine_set_state(STATE_RUNNING);
  scene_resume_media();
  return 0;
}

int script_run_system_script(const char* name, const char* flag_name) {
  if (!name || !*name) return 0;
  uint32_t now = clock_ms();
  if (g_have_system_request && now - g_last_system_request < 300) return 0;
  g_have_system_request = 1;
  g_last_system_request = now;
  if (g_skip_mode.load()) {
    mode_set_skip(0);
    return 0;
  }
  if (!mode_menu_unlocked() && std::strcmp(name, g_settings.script_close) != 0) return 0;
  if (scene_is_live() && g_state.load() == STATE_RUNNING) {
    if (!event_try_take(g_command_lock)) return 0;
    script_gate_set(0);
    scene_set_live(0);
    lock_acquire(LOCK_SCENE);
    scene_pause_media();
    scene_reset_buttons();
    display_capture_snapshots();
    dirty_rect_add(0, 0, 1024, 576);
    g_display.frame_touched = 1;
    display_present();
    engine_set_state(STATE_SYSTEM_SCRIPT);
    script_gate_set(1);
    lock_release(LOCK_SCENE);
    scene_set_live(0);
    // The lock was only tested: it is free again for the system script's commands.
    event_set(g_command_lock);
    script_start_system_context(name);
    return 1;
  }
  return flag_name && sysvar_clear_flag(flag_name) ? 1 : 0;
}

int script_enter_backlog(const char* name) {
  if (!name || !*name) return 0;
  if (!scene_is_live() || g_state.load() != STATE_RUNNING) return 0;
  if (!event_try_take(g_command_lock)) return 0;
  script_gate_set(0);
  if (g_state_event) event_set(g_state_event);
  if (g_var_changed) event_set(g_var_changed);
  scene_set_live(0);
  lock_acquire(LOCK_SCENE);
  scene_pause_media();
  scene_reset_buttons();
  display_capture_snapshots();
  engine_set_state(STATE_SYSTEM_SCRIPT);
  script_gate_set(1);
  lock_release(LOCK_SCENE);
  event_set(g_command_lock);
  return script_start_system_context(name);
}

int script_stop_all() {
  if (!g_first_start) return 1;
  int s = g_state.load();
  bool both = g_quit.load() || s == STATE_RESET || s == STATE_LOADING;
  // Threads still waiting to begin leave at once (a stop of one chain leaves the other's).
  if (both) {
    g_script_stops.fetch_add(1);
    if (g_script_stop_event != HANDLE_NONE && g_script_stop_event != 0) event_set(g_script_stop_event);
  }
  for (int r = 0; r < 2; r++) {
    ScriptContext* root = &g_script_roots[r];
    if (!both && root != script_current_root()) continue;
    std::lock_guard<std::mutex> guard(g_chain_mutex);
    for (ScriptContext* c = root; c; c = c->next) c->running.store(0);
  }
  // A save that holds the game's moment (it takes the scene and writes its pictures) is
  // finite work that looks at no stop: the watchdog counts from its end, so that a large save
  // on a slow machine does not fail the load or reset that stops its thread.
  {
    constexpr auto kSaveLimit = std::chrono::seconds(60);
    std::unique_lock<std::mutex> lock(g_statements.mutex);
    g_statements.changed.wait_for(lock, kSaveLimit, [] { return !g_statements.saving; });
  }
  // A watchdog on real time (a test clock that stands still must not cut it short), for the
  // threads of both chains. A thread that lives on may still use every context of its chain:
  // nothing is freed under it; a later stop frees the chains once it has ended.
  const bool ended = script_threads_wait(g_script_stop_timeout_ms) != 0;
  if (both && g_script_stop_event != HANDLE_NONE && g_script_stop_event != 0)
    event_reset(g_script_stop_event);
  for (int r = 0; ended && r < 2; r++) {
    ScriptContext* root = &g_script_roots[r];
    if (both || root == script_current_root()) free_chain(root);
  }
  read_flags_save();
  if (g_quit.load()) read_flags_free();
  return ended ? 1 : 0;
}
