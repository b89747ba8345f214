// Script tests: a game folder, the engine events, an empty scene, the game's code page, and
// recorders that take the place of command handlers. Teardown frees every context.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "game_folder.h"
#include "platform/codepage.h"
#include "platform/sync.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/command.h"
#include "script/script.h"

// UTF-8 text in the current code page.
inline std::string cp(const std::string& utf8) {
  std::string out;
  utf8_to_cp(utf8.data(), utf8.size(), out);
  return out;
}

// What the recording handlers saw, in order: "Keyword:arg|arg".
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      seen.push_back(entry);
    }
    changed.notify_all();
  }
  bool wait_count(size_t n, int seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    seen.clear();
  }
};
inline Recorder g_recorder;

// The keyword at the cursor and the arguments (string mode, parameters substituted).
inline std::string describe_statement(ScriptBlock* block, char* cursor, char** after) {
  std::string keyword;
  for (const char* p = cursor; *p && *p != '(' && *p != ' ' && *p != ';' && *p != '\t'; p++)
    keyword += *p;
  static thread_local CommandArgs args;
  char* c = cursor;
  std::string entry = keyword;
  if (command_args_begin(&c, &args)) {
    std::string list;
    for (int i = 0; i < 17; i++) {
      bool last = !args.position || !*args.position;
      if (last) break;
      char* a = command_arg_next(&args, block, nullptr, 0, ARG_STRING);
      if (i) list += "|";
      list += a ? a : "<null>";
    }
    if (!list.empty()) entry += ":" + list;
  }
  *after = c + 1;
  return entry;
}

inline char* record_handler(ScriptContext*, ScriptBlock* block, char* cursor) {
  char* after = nullptr;
  std::string entry = describe_statement(block, cursor, &after);
  g_recorder.add(entry);
  return after;
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh engine events and thread registry: an engine run by an earlier test of the
    // process closed them on its way out.
    system_events_close();
    ASSERT_TRUE(system_events_create());
    ASSERT_TRUE(threads_init());
    script_gate_set(1);
    event_set(g_command_lock);
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    codepage_set(932);
    std::memset(&g_scene_roots, 0, sizeof(g_scene_roots));
    g_scene_roots.context_id = -1;
    std::memcpy(saved_commands_, g_commands, sizeof saved_commands_);
    saved_settings_ = g_settings;
    std::memset(g_settings.current_path, 0, sizeof g_settings.current_path);
    saved_vars_ = g_script_vars;
    g_recorder.clear();
    g_script_stop_timeout_ms = 10000;
  }

  void TearDown() override {
    free_all();
    std::memcpy(g_commands, saved_commands_, sizeof saved_commands_);
    command_table_changed();
    g_settings = saved_settings_;
    g_script_vars = saved_vars_;
    g_state.store(STATE_RUNNING);
    g_quit.store(0);
    script_gate_set(1);
    event_set(g_command_lock);
    codepage_set(932);
    for (SceneRoot* r = g_scene_roots.next; r;) {
      SceneRoot* next = r->next;
      scene_root_remove(r->context_id);
      r = next;
    }
    if (g_scene_roots.context_id != -1) scene_root_remove(g_scene_roots.context_id);
  }

  // Frees every context of both chains (threads must have ended).
  static void free_all() {
    for (ScriptContext& root : g_script_roots) {
      for (;;) {
        ScriptContext* last = &root;
        while (last->next) last = last->next;
        if (last == &root) break;
        script_context_free(last);
      }
      if (root.in_use) script_context_free(&root);
    }
  }

  // Every keyword's handler becomes the recorder.
  static void record_all() {
    for (CommandEntry& e : g_commands) e.handler = record_handler;
  }
  static void set_handler(const char* keyword, CommandHandler handler) {
    CommandEntry* e = command_find(keyword);
    ASSERT_NE(e, nullptr) << keyword;
    e->handler = handler;
  }

  void write(const std::string& name, const std::string& utf8) { folder_.write(name, cp(utf8)); }
  void write_raw(const std::string& name, const std::string& bytes) { folder_.write(name, bytes); }

  static ScriptBlock* block_named(ScriptContext* ctx, const std::string& name) {
    for (ScriptBlock* b = &ctx->first_block; b && b->in_use; b = b->list_next)
      if (name == b->name) return b;
    return nullptr;
  }
  static int block_count(ScriptContext* ctx, int kind = 0) {
    int n = 0;
    for (ScriptBlock* b = &ctx->first_block; b && b->in_use; b = b->list_next)
      if (!kind || b->kind == kind) n++;
    return n;
  }

  // Runs a loaded context's thread procedure on this thread to its end.
  static void run_to_end(ScriptContext* ctx) {
    ctx->running.store(1);
    ctx->run_state = STATE_RUNNING;
    script_thread_proc(ctx);
  }

  GameFolder folder_;
  CommandEntry saved_commands_[COMMAND_COUNT];
  Settings saved_settings_;
  ScriptVarStore saved_vars_;
};

// The command handler tests' setting, for their fixtures to add: a context of their own
// with one running main block, and a handler called on a statement's text.
class HandlerContext {
 protected:
  // A fresh context in use and running, with the id; its first block runs in main mode.
  void open_context(int unique_id) {
    ctx_.reset(new ScriptContext());
    ctx_->in_use = 1;
    ctx_->running.store(1);
    ctx_->unique_id = unique_id;
    block_ = &ctx_->first_block;
    block_->in_use = 1;
    block_->state.store(BLOCK_RUNNING);
    block_->mode = BLOCK_MODE_MAIN;
  }
  // Runs the handler on the statement text; the offset of the returned cursor.
  int call(CommandHandler handler, const std::string& statement) {
    text_ = statement;
    char* start = text_.data();
    return int(handler(ctx_.get(), block_, start) - start);
  }

  std::unique_ptr<ScriptContext> ctx_;
  ScriptBlock* block_ = nullptr;
  std::string text_;
};
