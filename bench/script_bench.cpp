// The script loader beside a plain load of the same file through the file layer, at 5,000 and
// 50,000 lines; and the statement loop beside the least loop that can run the same statements
// (memchr to each ';', one memcmp of the keyword, the handler called by pointer).
#include <benchmark/benchmark.h>
#include "bench_folder.h"
#include "ratio.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/system.h"
#include "core/thread.h"
#include "platform/codepage.h"
#include "scene/object.h"
#include "script/command.h"
#include "script/script.h"

namespace {

namespace fs = std::filesystem;

// Set once by setup; every benchmark builds file paths from it, and setup also makes it the
// current directory so the relative script names reach it.
std::string folder;

// A script of about `lines` lines: functions and scenes with comments, statements, and
// message blocks of Japanese text (CP932).
std::string generate(int lines) {
  // These six lines (comment, blank, chapter header, brace, one Wait, brace) are why the line
  // count n starts at 6.
  std::string utf8 = "// generated script\n\nchapter main\n{\n\tWait(1);\n}\n";
  int n = 6;
  // Definitions are added until n reaches `lines`, so the script can overshoot the requested count
  // by part of one definition.
  for (int def = 0; n < lines; def++) {
    if (def % 3 == 2) {
      utf8 += "scene s" + std::to_string(def) + "\n{\n";
      utf8 += "<PRE text" + std::to_string(def) + ">\n";
      for (int i = 0; i < 8; i++)
        utf8 += "[l" + std::to_string(i) + "]\t表示のテキスト、ボタンを押すと次へ進みます。\n";
      utf8 += "</PRE>\n}\n";
      n += 12;
    } else {
      // A function block is 8 lines: header, brace, comment, CreateText, comment, Wait, Draw and
      // closing brace, matching n += 8.
      utf8 += "function f" + std::to_string(def) + "(a, \"b\")\n{\n";
      utf8 += "\t// draw the line\n\tCreateText(\"t\", 1000, 40, 40, 944, 60, b);\n";
      utf8 += "\t/* wait a little */\n\tWait(a);\n\tDraw(300);\n}\n";
      n += 8;
    }
  }
  std::string out;
  // The generator writes UTF-8 and converts it once at the end, after setup has set code page 932,
  // so the file holds the encoded bytes the loader is given.
  utf8_to_cp(utf8.data(), utf8.size(), out);
  return out;
}

std::string write_script(int lines) {
  std::string name = "gen" + std::to_string(lines) + ".txt";
  std::string text = generate(lines);
  // Opened in binary so the converted bytes are written unchanged; the returned name is relative
  // to the folder.
  FILE* f = std::fopen((fs::path(folder) / name).c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return name;
}

void setup() {
  folder = bench_folder("ostrevan_script_bench");
  // Clears files left by an earlier run before the scripts are regenerated.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::current_path(folder);
  // State the loader and the run loop read: code page 932, threads, system events, zeroed scene
  // roots with context_id -1, and a running global state.
  codepage_set(932);
  threads_init();
  system_events_create();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  g_state.store(STATE_RUNNING);
}

void BM_ScriptLoad(benchmark::State& state, int lines) {
  // The "file:" prefix is five characters, so substr(5) below recovers the name on disk to size
  // it.
  std::string name = "file:" + write_script(lines);
  size_t bytes = fs::file_size(fs::path(folder) / name.substr(5));
  for (auto _ : state) {
    // Each iteration does a whole load and a free, so the time covers both.
    ScriptContext* ctx = script_context_load(name.c_str(), "main", nullptr);
    if (!ctx) {
      state.SkipWithError("load failed");
      break;
    }
    script_context_free(ctx);
  }
  // Bytes per iteration is the script file size, giving a throughput comparable with the file
  // layer's.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_FileLoad(benchmark::State& state, int lines) {
  std::string name = write_script(lines);
  size_t bytes = fs::file_size(fs::path(folder) / name);
  bool failed = false;
  // The failed flag lets the batch finish and be checked once per iteration instead of inside the
  // lambda.
  auto load = [&] {
    FileHandle handle;
    // The plain name, without the "file:" prefix, goes straight to the file layer.
    file_open(&handle, name.c_str());
    if (!handle.load(&handle)) {
      failed = true;
      return;
    }
    benchmark::DoNotOptimize(handle.data);
    handle.release(&handle);
  };
  // One load takes well under a millisecond: each iteration loads a batch.
  const int units = ratio_units_for_ms(load);
  for (auto _ : state) {
    for (int i = 0; i < units; ++i) load();
    if (failed) {
      state.SkipWithError("load failed");
      break;
    }
  }
  // Both the batch helper and the byte count below take units, since each iteration performs units
  // loads.
  ratio_batch(state, units);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes * units));
}

constexpr int RUN_LINES = 100000;
// sizeof STATEMENT - 1 is 8, the statement length without its terminator.
const char STATEMENT[] = "Wait(1);";

// The handler both loops call: the statement is done, the cursor goes after its ';'.
char* noop_handler(ScriptContext*, ScriptBlock*, char* cursor) {
  benchmark::DoNotOptimize(cursor);
  // With cursor on the 'W' of "Wait(1);", cursor + 8 lands just past the ';', on the newline.
  return cursor + sizeof STATEMENT - 1;
}

std::string run_text() {
  std::string text = "\nchapter main\n{\n";
  // Each line is a tab, 8 statement characters and a newline, 10 bytes; 11 per line plus 64 covers
  // the header and closing brace.
  text.reserve(RUN_LINES * 11 + 64);
  for (int i = 0; i < RUN_LINES; i++) {
    text += '\t';
    text += STATEMENT;
    text += '\n';
  }
  return text + "}\n";
}

void BM_RunBlock(benchmark::State& state) {
  std::string name = "run.txt";
  std::string text = run_text();
  FILE* f = std::fopen((fs::path(folder) / name).c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // Wait's handler is swapped before loading so the run measures the statement loop and not the
  // real command; it is restored at the end.
  CommandEntry* wait = command_find("Wait");
  CommandHandler saved = wait->handler;
  wait->handler = noop_handler;
  ScriptContext* ctx = script_context_load(name.c_str(), "main", nullptr);
  if (!ctx) {
    state.SkipWithError("load failed");
    return;
  }
  // The context and its current block are marked running so script_run_block executes statements.
  ctx->running.store(1);
  ctx->run_state = STATE_RUNNING;
  for (auto _ : state) {
    ScriptBlock* main = ctx->current;
    main->state.store(BLOCK_RUNNING);
    // Rewinding cursor and statement_start to the block start makes each iteration run all 100,000
    // statements again.
    main->statement_start = main->cursor = main->start;
    script_run_block(ctx, main);
  }
  state.SetItemsProcessed(state.iterations() * RUN_LINES);
  script_context_free(ctx);
  wait->handler = saved;
}

void BM_RunBaseline(benchmark::State& state) {
  std::string text = run_text();
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  // The header is 16 characters, so begin sits on the tab of the first statement line.
  char* begin = buffer.data() + std::strlen("\nchapter main\n{\n");
  // The text ends in "}\n" plus the pushed '\0', so size - 3 puts end on the closing brace.
  char* end = buffer.data() + buffer.size() - 3;
  CommandHandler handler = noop_handler;
  auto pass = [&] {
    char* p = begin;
    while (p < end) {
      char* semi = static_cast<char*>(std::memchr(p, ';', size_t(end - p)));
      if (!semi) break;
      char* statement = p + 1;  // after the tab
      // Like the real loop, only a statement whose keyword is "Wait" reaches the handler.
      if (std::memcmp(statement, "Wait", 4) == 0) p = handler(nullptr, nullptr, statement);
      // semi + 2 skips the ';' and the newline: for "\tWait(1);\n" at offset 0, semi is at 8 and p
      // moves to 10, the next tab.
      p = semi + 2;
    }
    benchmark::DoNotOptimize(p);
  };
  const int units = ratio_units_for_ms(pass);
  for (auto _ : state)
    for (int i = 0; i < units; ++i) pass();
  ratio_batch(state, units);
  state.SetItemsProcessed(state.iterations() * RUN_LINES * units);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before registration because every benchmark writes into the folder and the loader relies
  // on this state.
  setup();
  ratio_register_rounds([](const std::string& round) {
    for (int lines : {5000, 50000}) {
      // Arg appends "/5000" or "/50000" to the reported name, which print_ratio looks up below.
      benchmark::RegisterBenchmark(("script_context_load" + round).c_str(),
                                   [lines](benchmark::State& st) { BM_ScriptLoad(st, lines); })
          ->Arg(lines)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("file_load" + round).c_str(),
                                   [lines](benchmark::State& st) { BM_FileLoad(st, lines); })
          ->Arg(lines)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("script_run_block" + round).c_str(), BM_RunBlock)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("memchr_loop" + round).c_str(), BM_RunBaseline)
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  // The number after the two benchmark names is the ratio's target.
  print_ratio(reporter, "script_context_load / file load, 50,000 lines",
              "script_context_load/50000", "file_load/50000", 30.0);
  // The same generator makes both files; their sizes are near ten to one.
  const double big = double(fs::file_size(fs::path(folder) / "gen50000.txt"));
  const double small = double(fs::file_size(fs::path(folder) / "gen5000.txt"));
  // small / big turns the time ratio into a per-byte one: with sizes near ten to one, a load ten
  // times slower gives 10 × 0.1 = 1.0.
  print_ratio(reporter, "load cost per byte, 50,000 lines / 5,000 lines",
              "script_context_load/50000", "script_context_load/5000", 1.5, small / big);
  print_ratio(reporter, "script_run_block / memchr loop, per statement", "script_run_block",
              "memchr_loop", 8.0);
  return 0;
}
