// The cost of one present on each path, for the whole frame and for a small dirty
// rectangle; "frame_share" is that cost as a share of the 16 ms frame period. The scaled
// paths scale to a 1920x1080 viewport. And a full-frame present handed from a drawing thread
// to the main thread against the same upload, draw and show done on the calling thread.
// Runs on SDL's headless driver unless SDL_VIDEODRIVER names another.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio.h"
#include "platform/message.h"
#include "platform/window.h"

#include "core/system.h"
#include "core/window.h"
#include "graphics/display.h"
#include "graphics/present.h"

namespace {

bool g_ready = false;

bool start_display() {
  if (g_ready) return true;
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  g_system.initialised = 1;
  msg_init();
  if (!window_init() || !d3d_create() || !display_init()) return false;
  // A 1920x1080 viewport, as on a full-HD display.
  window_compute_viewport(1920, 1080, g_window.viewport, &g_window.scale_x, &g_window.scale_y,
                          &g_window.is_4_3);
  framebuffer_free(g_display.window_fb);
  g_display.window_fb = framebuffer_create(nullptr, 1920, 1080);
  g_display.step_x = (1024 << 16) / 1920;
  g_display.step_y = (576 << 16) / 1080;
  uint32_t* pixels = reinterpret_cast<uint32_t*>(g_display.frame_fb->bits);
  for (int i = 0; i < 1024 * 576; i++) pixels[i] = uint32_t(i) * 2654435761u;
  g_ready = true;
  return true;
}

// Path: 0 window (1:1), 1 GPU-scaled, 2 CPU nearest, 3 CPU filtered. Range 1: full frame
// (1) or a 64x32 rectangle (0).
void BM_Present(benchmark::State& state) {
  if (!start_display()) {
    state.SkipWithError("no display");
    return;
  }
  const int path = int(state.range(0));
  g_system.fullscreen_fit = path;
  g_system.display_quality = path;
  display_set_fullscreen(path != 0);
  const bool full = state.range(1) != 0;
  for (auto _ : state) {
    if (full)
      dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    else
      dirty_rect_add(480, 272, 64, 32);
    g_display.frame_touched = 1;
    g_display.present();
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  }
  display_set_fullscreen(0);
  state.counters["frame_share"] = benchmark::Counter(
      0.016, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The reference: the whole frame uploaded, drawn and shown by the calling thread itself,
// timed as the handed-over present is.
void BM_PresentOnCallingThread(benchmark::State& state) {
  if (!start_display()) {
    state.SkipWithError("no display");
    return;
  }
  display_set_fullscreen(0);
  const WndRect picture{0, 0, FRAME_WIDTH, FRAME_HEIGHT};
  const uint32_t* pixels = reinterpret_cast<const uint32_t*>(g_display.frame_fb->bits);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    presenter_upload(g_presenter, pixels, FRAME_PITCH, 0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    presenter_clear(g_presenter);
    presenter_draw(g_presenter, &picture, PRESENT_NEAREST);
    presenter_present(g_presenter);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// The window path's full-frame present on a drawing thread, which hands the frame to the
// main thread while that one waits for messages, as the render thread does: the time from
// the call until it returns with the frame on screen.
void BM_PresentHandedOver(benchmark::State& state) {
  if (!start_display()) {
    state.SkipWithError("no display");
    return;
  }
  display_set_fullscreen(0);
  std::mutex mutex;
  std::condition_variable asked_more;
  int asked = 0, handed = 0;
  bool stop = false;
  double took = 0;
  std::thread drawer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      asked_more.wait(lock, [&] { return stop || asked > handed; });
      if (stop) return;
      // A render thread presents once per frame period; here a short pause lets the main
      // thread settle into its message wait, where it is when the frame comes.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
      g_display.frame_touched = 1;
      const auto start = std::chrono::steady_clock::now();
      g_display.present();
      const auto end = std::chrono::steady_clock::now();
      g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
      lock.lock();
      took = std::chrono::duration<double>(end - start).count();
      handed++;
      msg_wake();
    }
  });
  auto all_handed = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return handed == asked;
  };
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked++;
    }
    asked_more.notify_all();
    // The drawer wakes the main thread once per frame, after its present returned: one
    // msg_get per frame takes that wake.
    Message message;
    do msg_get(&message);
    while (!all_handed());
    std::lock_guard<std::mutex> lock(mutex);
    state.SetIterationTime(took);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  asked_more.notify_all();
  drawer.join();
  // Whatever is still handed over goes to the screen before the next benchmark.
  presenter_serve();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Present", BM_Present)
      ->ArgNames({"path", "full"})
      ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
      ->Unit(benchmark::kMicrosecond);
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("handed_over" + round).c_str(), BM_PresentHandedOver)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("calling_thread" + round).c_str(), BM_PresentOnCallingThread)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "full-frame present handed to the main thread vs on the calling thread",
              "handed_over", "calling_thread", 1.3);
  return 0;
}
