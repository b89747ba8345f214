// The render workers a benchmark draws with: restarts the render threads with n workers
// when the count changes, so that runs with the same count share one start.
#pragma once
#include "core/system.h"
#include "graphics/blend.h"

inline void bench_set_workers(int n) {
  static int current = -1;
  if (current == n) return;
  render_stop();
  g_system.render_worker_count = n;
  render_start();
  current = n;
}
