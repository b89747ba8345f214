// The evaluator: a while loop counting $i to 100,000 run by the statement loop, beside a C++
// loop that evaluates the same two texts as often; a mixed set of statements in bytes per
// second beside one pass over the same texts that reads each number with strtod and
// compares every other byte; the same set with 5,000 other scene variables in use; and a
// statement asking RemainTime of one of 500 scene objects beside one asking ImageHorizon.
#include <benchmark/benchmark.h>
#include "bench_folder.h"
#include "ratio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "platform/codepage.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "script/expr.h"
#include "script/script.h"
#include "script/var.h"

namespace {

namespace fs = std::filesystem;

// Must equal the bound written into loop.txt and cond; BM_WhileLoop checks that $i ends at this
// value.
constexpr int COUNT = 100000;

// Runs once, before registration: it makes the folder the working directory so loop.txt resolves,
// and puts the scene and engine state into running.
void setup() {
  std::string folder = bench_folder("ostrevan_expr_bench");
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::current_path(folder);
  codepage_set(932);
  threads_init();
  system_events_create();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  g_state.store(STATE_RUNNING);
  FILE* f = std::fopen("loop.txt", "wb");
  // The chapter sets $i to 0 itself, so every rerun of the block counts the full 100,000 again.
  std::fputs("\nchapter main\n{\n\t$i = 0;\n\twhile ($i<100000) {\n\t\t$i++;\n\t}\n}\n", f);
  std::fclose(f);
}

void BM_WhileLoop(benchmark::State& state) {
  vars_clear_scene();
  ScriptContext* ctx = script_context_load("loop.txt", "main", nullptr);
  if (!ctx) {
    state.SkipWithError("load failed");
    return;
  }
  ctx->running.store(1);
  ctx->run_state = STATE_RUNNING;
  for (auto _ : state) {
    // Each iteration puts the main block back to running with its cursor at the start, so the
    // whole chapter runs again.
    ScriptBlock* main = ctx->current;
    main->state.store(BLOCK_RUNNING);
    main->statement_start = main->cursor = main->start;
    script_run_block(ctx, main);
  }
  // Checked after the runs, so a loop that stopped early reports an error instead of a fast time.
  if (var_number(var_find("$i")) != COUNT) state.SkipWithError("the loop did not count");
  state.SetItemsProcessed(state.iterations() * COUNT);
  script_context_free(ctx);
}

// The evaluations the loop makes: the condition (twice on the first pass) and the increment.
void BM_WhileEvalOnly(benchmark::State& state) {
  vars_clear_scene();
  // Writable arrays, since expr_eval takes a non-const char pointer.
  char init[] = "$i=0";
  char cond[] = "$i<100000";
  char incr[] = "$i++";
  for (auto _ : state) {
    expr_eval(nullptr, nullptr, init);
    expr_eval(nullptr, nullptr, cond);
    while (expr_eval(nullptr, nullptr, cond)) expr_eval(nullptr, nullptr, incr);
  }
  state.SetItemsProcessed(state.iterations() * COUNT);
}

const char* const MIXED[] = {
    "$a=12+30*2-7/3",
    "$arr[3]=$a%7",
    "$t=\"abc\"+$a+\"def\"",
    "$c=$arr[3]<=$a",
    "$l=Strlen($t)",
    "$b=($a+1)*($a-1)",
    "$s=\"word\"",
    "$e=$s==\"word\"",
};

std::vector<std::string> mixed_texts() { return {std::begin(MIXED), std::end(MIXED)}; }
// Sum of the statement lengths without terminators, used for bytes per second.
size_t mixed_bytes() {
  size_t n = 0;
  for (const char* s : MIXED) n += std::strlen(s);
  return n;
}

// The filler variables are named $other0..$otherN-1, and $arr is created for the statements that
// index it.
void fill_scene(int others) {
  vars_clear_scene();
  char name[32];
  for (int i = 0; i < others; i++) {
    std::snprintf(name, sizeof name, "$other%d", i);
    var_set_number(var_get_or_create(name), i);
  }
  var_set_number(var_get_or_create("$arr"), 0);
}

void BM_Mixed(benchmark::State& state, int others) {
  fill_scene(others);
  std::vector<std::string> texts = mixed_texts();
  std::vector<std::vector<char>> buffers;
  for (const std::string& t : texts) buffers.emplace_back(t.begin(), t.end() + 1);
  char result[EXPR_TEXT_SIZE];
  // Returns the batch size, which scales the byte count below.
  const int units = ratio_run_batched(state, [&] {
    for (auto& b : buffers) benchmark::DoNotOptimize(expr_eval(result, nullptr, b.data()));
  });
  state.SetBytesProcessed(int64_t(state.iterations() * mixed_bytes() * units));
}

// The least work over the same bytes: strtod at each number, a byte compare at every other
// character.
void BM_MixedBaseline(benchmark::State& state) {
  std::vector<std::string> texts = mixed_texts();
  const int units = ratio_run_batched(state, [&] {
    double sum = 0;
    int same = 0;
    for (const std::string& t : texts) {
      const char* p = t.c_str();
      while (*p) {
        // Each number is consumed whole by strtod; any other byte only bumps a count of '$'.
        if (*p >= '0' && *p <= '9') {
          char* end;
          sum += std::strtod(p, &end);
          p = end;
        } else {
          same += *p == '$';
          p++;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(same);
  });
  state.SetBytesProcessed(int64_t(state.iterations() * mixed_bytes() * units));
}

// 500 objects with an image under one root: the object queries walk to the middle one.
void fill_objects() {
  // Objects stay in the scene, so they are made once for all rounds and both query benchmarks.
  static bool made = false;
  if (made) return;
  made = true;
  scene_root_add(1);
  char name[32];
  // Creation is held under the scene lock.
  scene_lock();
  for (int i = 0; i < 500; i++) {
    std::snprintf(name, sizeof name, "o%d", i);
    if (SceneObject* o = obj_create_named(1, name)) o->image = image_create(16, 16, 0, 255);
  }
  scene_unlock();
}

void BM_ObjectQuery(benchmark::State& state, const char* statement) {
  fill_objects();
  vars_clear_scene();
  std::vector<char> text(statement, statement + std::strlen(statement) + 1);
  std::vector<char> work(text.size());
  ratio_run_batched(state, [&] {
    // The text is copied fresh before each evaluation, so every run starts from the original
    // statement whatever expr_eval leaves in its buffer.
    std::memcpy(work.data(), text.data(), text.size());
    benchmark::DoNotOptimize(expr_eval(nullptr, nullptr, work.data()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("while_loop/script_run_block" + round).c_str(), BM_WhileLoop)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("while_loop/expr_eval_only" + round).c_str(), BM_WhileEvalOnly)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("mixed/expr_eval" + round).c_str(),
                                 [](benchmark::State& s) { BM_Mixed(s, 0); });
    benchmark::RegisterBenchmark(("mixed/expr_eval_5000_vars" + round).c_str(),
                                 [](benchmark::State& s) { BM_Mixed(s, 5000); });
    benchmark::RegisterBenchmark(("mixed/strtod_pass" + round).c_str(), BM_MixedBaseline);
    benchmark::RegisterBenchmark(("object/remain_time" + round).c_str(), [](benchmark::State& s) {
      // o250 is the middle of o0..o499.
      BM_ObjectQuery(s, "$r=RemainTime(\"o250\")");
    });
    benchmark::RegisterBenchmark(("object/image_horizon" + round).c_str(), [](benchmark::State& s) {
      BM_ObjectQuery(s, "$r=ImageHorizon(\"o250\")");
    });
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  // Targets: at most 3x for the run loop, 50x over the strtod pass, 4x for 5,000 variables, and
  // 1.5x for RemainTime.
  print_ratio(reporter, "while loop: run loop / expr_eval alone", "while_loop/script_run_block",
              "while_loop/expr_eval_only", 3.0);
  print_ratio(reporter, "mixed statements: expr_eval / strtod pass", "mixed/expr_eval",
              "mixed/strtod_pass", 50.0);
  print_ratio(reporter, "mixed statements: 5,000 other variables / none",
              "mixed/expr_eval_5000_vars", "mixed/expr_eval", 4.0);
  print_ratio(reporter, "RemainTime / ImageHorizon of one of 500 objects", "object/remain_time",
              "object/image_horizon", 1.5);
  return 0;
}
