// Script loader: the input is a start script and up to seven more files, separated by lines
// "#file": the first part is "start.txt", the ones after it "i1.txt" to "i7.txt" (a name no
// part gives is absent), and "lib.txt" holds the whole input. Scripts may include any of
// them, themselves included, so include trees come nested, cyclic and failing; they load on
// the loader's own stack. The start script is loaded with the label "main" and, when the
// load succeeds, run to its end with every command skipping its statement. A script may loop
// for ever as written (while (1) {}); a run that lasts two seconds is ended by a quit.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/system.h"
#include "core/thread.h"
#include "fuzz_folder.h"
#include "scene/object.h"
#include "script/script.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (chdir(fuzz_folder().c_str()) != 0) std::abort();
  if (!threads_init() || !system_events_create()) std::abort();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  return 0;
}

namespace {

// Ends a run that does not end by itself.
class RunLimit {
 public:
  RunLimit() {
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(2), [this] { return finished_; })) {
        g_quit.store(1);
        event_set(g_quit_event);
      }
    });
  }
  ~RunLimit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
    g_quit.store(0);
    event_reset(g_quit_event);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::thread watchdog_;
};

// Writes the parts of the input as the files of the game; the names no part gives are
// removed, so nothing of an earlier input is left.
void write_parts(const uint8_t* data, size_t size) {
  constexpr int kParts = 8;
  constexpr std::string_view kSeparator = "\n#file\n";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t from = 0;
  for (int i = 0; i < kParts; i++) {
    const std::string name = i == 0 ? "start.txt" : "i" + std::to_string(i) + ".txt";
    if (from > input.size()) {
      std::remove((fuzz_folder() + "/" + name).c_str());
      continue;
    }
    size_t end = i + 1 < kParts ? input.find(kSeparator, from) : std::string_view::npos;
    if (end == std::string_view::npos) end = input.size();
    fuzz_write_file(name.c_str(), data + from, end - from);
    from = end + kSeparator.size();
  }
  fuzz_write_file("lib.txt", data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_parts(data, size);
  g_state.store(STATE_RUNNING);
  ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
  if (ctx) {
    ctx->running.store(1);
    ctx->run_state = STATE_RUNNING;
    {
      RunLimit limit;
      script_thread_proc(ctx);
    }
    // What the run left: contexts of the chain, the last one first.
    for (;;) {
      ScriptContext* last = &g_script_roots[0];
      while (last->next) last = last->next;
      if (last == &g_script_roots[0]) break;
      script_context_free(last);
    }
    if (g_script_roots[0].in_use) script_context_free(&g_script_roots[0]);
  }
  return 0;
}
