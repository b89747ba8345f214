// Script programs: the loader that reads script files into contexts and registers their
// definitions, the lookups over the two root chains, the statement loop that runs a block,
// the script and process threads, the entry into system scripts and the stop of them all.
#pragma once
#include <atomic>
#include <cstdint>

#include "script/block.h"

// The two root chains: 0 for every engine state but the system script, 1 for that one.
extern ScriptContext g_script_roots[2];
// Manual-reset event of the select statement, created by the first start.
extern Handle g_choice_event;
// How long script_stop_all waits for the script threads to end (10,000 ms; tests shorten it).
extern uint32_t g_script_stop_timeout_ms;

// Holds the lock of the chains' and block lists' links (a leaf: nothing is waited for
// while it is held).
void script_chain_lock();
void script_chain_unlock();
class ScriptChainGuard {
 public:
  ScriptChainGuard() { script_chain_lock(); }
  ~ScriptChainGuard() { unlock(); }
  void unlock() {
    if (held_) script_chain_unlock();
    held_ = false;
  }
  ScriptChainGuard(const ScriptChainGuard&) = delete;
  ScriptChainGuard& operator=(const ScriptChainGuard&) = delete;

 private:
  bool held_ = true;
};

// Closes (0) or opens (1) g_script_gate. Statements read a mirror of the gate that only
// this function changes, so the gate is closed and opened through it alone.
int script_gate_set(int open);
extern std::atomic<int> g_script_gate_open;

// The root of the chain that belongs to the current engine state.
ScriptContext* script_current_root();
// The next number of the counter that identifies contexts and blocks (never 0).
uint32_t script_next_id();
// Raises the counter past an id a loaded state brought back.
void script_ids_raise_past(uint32_t id);

// Loading.
ScriptContext* script_context_load(const char* path, const char* label, ScriptContext* caller);
int script_file_load(const char* path, ScriptContext* ctx);
// Resolves a script path ("file:" prefix, else current_path before it) into a 260-byte
// buffer; 0 when it does not fit or names a place outside the game (absolute, a drive
// letter, a ".." component).
int script_resolve_path(const char* path, char* out);

// Records.
ScriptContext* script_context_alloc(ScriptContext* after);
// A new block at the end of the context's list, its kind 0: threads walking the list pass
// over it until script_block_made gives it its kind, once every field a lookup reads is
// written (a file loads into a context whose other blocks run).
ScriptBlock* script_block_alloc(ScriptContext* ctx);
void script_block_made(ScriptBlock* block, int kind);
int script_context_free(ScriptContext* ctx);
int script_blocks_free(ScriptBlock* first);
void script_context_reset(ScriptContext* ctx);
void script_block_reset(ScriptBlock* block);
ScriptContext* script_context_last();
int script_slot_find_free(ScriptContext* ctx);
int script_slot_find_by_name(ScriptContext* ctx, char* path);
int script_unload_finished_file(ScriptBlock* block, ScriptContext* ctx);
void script_block_free_pre_lines(ScriptBlock* block);
// Appends a skip-table entry; its index, or -1 when the table is full or cannot be made.
int script_skip_add(ScriptBlock* block, char* start, char* end);
int script_skip_count(const ScriptBlock* block);
// The block's sixteen command-text slots, made (empty) on first use; null when out of memory.
// Writers set command_texts_written so the dispatcher clears them before the next statement.
char (*script_block_command_texts(ScriptBlock* block))[SCRIPT_COMMAND_TEXT_SIZE];
// The block's sixteen parameter values, made (all empty) on first use; null when they
// cannot be made.
char (*script_block_param_values(ScriptBlock* block))[SCRIPT_PARAM_VALUE_SIZE];

// Holders of a file's text besides its context (text objects that point into it): a slot
// whose text is held is unloaded without freeing the text; the last release frees it.
// script_text_hold returns the slot's text, or null for an empty slot or a full table.
char* script_text_hold(ScriptContext* ctx, int slot);
void script_text_release(const char* text);

// Scanners: 1 on success, 0 on failure.
int script_scan_definitions(ScriptContext* ctx, int slot, char* text);
// While on (this thread only), scans build no read-flag maps: a saved state being checked.
void script_scan_without_read_flags(int on);
// While on (this thread only), the scans walk byte by byte without their 16-byte searches:
// the reference those searches must agree with.
void script_scan_bytewise(int on);
char* script_parse_params(ScriptBlock* block, char* cursor);
// The body of a definition from the first '{' at or after text, in one walk: its end, its
// "begin:" label, its nested definitions (registered as blocks of their own) and its text
// blocks with their lines and inline code blocks.
int script_scan_body(ScriptContext* ctx, ScriptBlock* block, int slot, char* text);
char* script_scan_anonymous_block(char* text, ScriptContext* ctx, int slot);
int script_load_includes(ScriptContext* ctx, char* text);
// Flags every loaded file that a loaded file's `#include` lines name as included (a restored
// context, whose files were put back without following their includes); 1.
int script_mark_includes(ScriptContext* ctx);
int script_new_id(ScriptContext* ctx);

// Lookups over the current root chain; null when nothing matches.
ScriptContext* script_context_by_id(int unique_id);
ScriptContext* script_context_active_by_id(int unique_id);
ScriptContext* script_context_by_saved_id(int saved_unique_id);
ScriptBlock* script_block_by_id(int id);
ScriptContext* script_context_of_block(const ScriptBlock* block);

// The qualified object name (out holds 128 bytes); 0 for an empty name.
int object_path(const char* name, char* out, const char* name_space);

// Running.
int script_start();
uint32_t script_thread_proc(void* ctx);
uint32_t script_process_thread_proc(void* block);
// The thread of a process block a load restored (the snapshot's rebuild starts it).
uint32_t script_process_restart_thread_proc(void* block);
int script_run_block(ScriptContext* ctx, ScriptBlock* block);
// Test hook: called on the block's own thread before each statement script_run_block runs
// (white space is no statement), the block's place published; a nonzero return runs nothing
// and has the loop look at the engine state again first. Null in a game.
extern int (*g_script_statement_hook)(ScriptContext* ctx, ScriptBlock* block);
// Publishes the block's place from its fields (on the thread that runs it, between
// statements); script_block_place copies the last one published, or the fields themselves
// for a block never published.
void script_block_publish(ScriptBlock* block);
// Abandons the block's open loops and selects.
void script_block_clear_stacks(ScriptBlock* block);
void script_block_place(const ScriptBlock* block, ScriptBlockPlace* out);
int script_scan_statement(ScriptBlock* block, ScriptContext* ctx);
int script_wait_runnable(ScriptContext* ctx, int run_state);
int script_block_enter(ScriptBlock* block);
int script_block_leave(ScriptBlock* block, ScriptContext* ctx);
int script_render_sync(int flag, SceneBlock* block);
int script_set_present_text(PreTextLine* lines, int n);
int script_set_intrude(int n);
int script_exec_text(const char* name_space, ScriptContext* ctx, char* cursor);
int script_run_system_script(const char* name, const char* flag_name);
int script_start_system_context(const char* name);
// The backlog's entry into the system-script state: as script_run_system_script without the
// 300 ms guard, the redraw and the present (the backlog draws over the held frame); the
// state and variable events are signalled instead. 1 when the backlog script started.
int script_enter_backlog(const char* name);
// Ends the script threads and frees the chains they ran; 0 when a thread outlived the
// watchdog, whose chains are then kept (a later stop frees them once it has ended; a start
// refuses them meanwhile).
int script_stop_all();
// Makes a script thread (as thread_create does) that is counted as running until its
// function has returned: no chain is freed under it, whatever the thread registry has
// forgotten of it. Every script and process thread is made through it.
Handle script_thread_create(int run, ThreadProc proc, void* arg);
// Waits in real time until no counted script thread runs, at most ms; 1 when none does.
int script_threads_wait(uint32_t ms);
// 1 on a thread that runs script statements (a script or process thread).
int script_on_script_thread();

// The statement lock, which makes a save one moment of the game. A script thread holds it
// (enter/leave, nested holds counted) while it runs statements; a boundary between two
// statements lets a waiting save in; pause/resume set the thread's hold aside around a wait
// (engine_wait does so itself); hold/release take the game still for a save, on a script
// thread or any other.
void script_statements_enter();
void script_statements_leave();
void script_statements_boundary();
void script_statements_pause();
void script_statements_resume();
void script_statements_hold();
void script_statements_release();

// Holds the statement lock for its scope.
struct ScriptStatements {
  ScriptStatements() { script_statements_enter(); }
  ~ScriptStatements() { script_statements_leave(); }
  ScriptStatements(const ScriptStatements&) = delete;
  ScriptStatements& operator=(const ScriptStatements&) = delete;
};

// Sets this thread's hold aside for its scope: a wait that a save may come in.
struct ScriptStatementsPaused {
  ScriptStatementsPaused() { script_statements_pause(); }
  ~ScriptStatementsPaused() { script_statements_resume(); }
  ScriptStatementsPaused(const ScriptStatementsPaused&) = delete;
  ScriptStatementsPaused& operator=(const ScriptStatementsPaused&) = delete;
};
