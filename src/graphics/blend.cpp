#include "graphics/blend.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>

#include "core/system.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/effect_particle.h"
#include "graphics/filter.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"
#include "platform/sync.h"

uint8_t g_mul_table[256][256];
float g_sine_table[256];
float g_cosine_table[256];
uint32_t g_rain_ramp[196];

namespace {

// A draw shared out in chunks of rows: the drawing thread and every worker that joins take
// chunks until none is left. The columns are those of both bands, pairs restarting at the
// second, so the bytes do not depend on who draws which rows. The fields are written by the
// drawing thread while the gate is shut and no worker is inside, and read by a worker once
// it got in.
struct RenderJob {
  Sprite* sprite = nullptr;
  uint8_t* const* mask = nullptr;
  const TransitionMap* transition = nullptr;
  // Set for rows of other work (render_share_rows): run in place of the span routines.
  RenderRows rows = nullptr;
  void* rows_context = nullptr;
  SpanBand band = {0, 0, 0, 0};
  uint32_t seq = 0;
  std::atomic<int> next_row{0};
  std::atomic<int> result{0};
  // kGateOpen while workers may join, with one bit per worker that joined.
  std::atomic<uint32_t> gate{0};
  // Set events only wake threads that sleep or are about to: each side says so before its
  // last look (a worker in its `asleep`, the drawing thread here), and the other side reads
  // that flag after its own store, so that one of the two sees the other.
  std::atomic<int> drawer_asleep{0};
};

constexpr uint32_t kGateOpen = 4;
constexpr int kChunkRows = 16;

RenderJob g_render_job;

// One render worker. It joins the open job after its start event and tells the drawing
// thread through `done` (and its done event when that thread sleeps).
struct RenderWorker {
  std::atomic<int> stop{0};
  std::atomic<int> busy{0};
  std::atomic<int> result{0};
  std::atomic<uint32_t> done{0};  // seq of the last job it left
  std::atomic<int> asleep{0};
  Handle start_event = HANDLE_NONE;
  Handle done_event = HANDLE_NONE;
  Handle thread = HANDLE_NONE;
};

RenderWorker g_render_workers[2];

// Watchdogs against a worker that hangs: they count real time, whatever the engine clock.
constexpr uint32_t kBusyWaitMs = 100;
constexpr uint32_t kJointWaitMs = 1000;
constexpr uint32_t kStopWaitMs = 10000;
// The drawing thread looks this long for the workers' last chunks before it sleeps: a chunk
// takes tens of microseconds, a wake-up about as long again. Workers sleep between jobs, so
// that no spinning thread takes a processor from the drawing thread or anyone else.
constexpr int64_t kLookNs = 100000;

// Pieces of one image drawn in one walk in place of the Sprite's own span table.
struct PieceSet {
  const SpanPiece* pieces;
  int count;
};

int draw_pieces(Sprite* sprite, uint8_t* const* mask, const SpanBand* band, const PieceSet& set);

int run_job(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
            const SpanBand* band, const PieceSet* pieces = nullptr) {
  if (pieces) return draw_pieces(sprite, mask, band, *pieces);
  if (transition) return sprite->masked ? sprite->masked(sprite, mask, transition, band) : 0;
  SpanRoutine routine = sprite->opacity == 255 ? sprite->opaque : sprite->translucent;
  return routine ? routine(sprite, mask, band) : 0;
}

// Takes chunks of the job's rows until none is left; the OR of the routines' results.
int run_chunks(RenderJob& job) {
  int result = 0;
  for (;;) {
    const int top = job.next_row.fetch_add(kChunkRows, std::memory_order_relaxed);
    if (top > job.band.bottom) break;
    SpanBand chunk = job.band;
    chunk.top = top;
    chunk.bottom = std::min(top + kChunkRows - 1, job.band.bottom);
    if (job.rows) {
      job.rows(job.rows_context, chunk.top, chunk.bottom);
      continue;
    }
    result |= run_job(job.sprite, job.mask, job.transition, &chunk);
  }
  return result;
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
#endif
}

inline int64_t real_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls `ready` for at most kLookNs of real time.
template <class Ready>
bool look_for(Ready ready) {
  const int64_t end = real_ns() + kLookNs;
  for (int round = 0;; ++round) {
    if (ready()) return true;
    pause_briefly();
    if ((round & 7) == 7 && real_ns() >= end) return ready();
  }
}

// Joins the open job, if any and not joined already, and draws chunks of it.
void join_job(RenderWorker& w, uint32_t bit) {
  RenderJob& job = g_render_job;
  uint32_t gate = job.gate.load(std::memory_order_acquire);
  do {
    if (!(gate & kGateOpen) || (gate & bit)) return;
  } while (!job.gate.compare_exchange_weak(gate, gate | bit, std::memory_order_acq_rel));
  w.busy.store(1);
  const uint32_t seq = job.seq;
  const int result = run_chunks(job);
  job.result.fetch_or(result);
  w.result.store(result);
  w.busy.store(0);
  w.done.store(seq);
  if (job.drawer_asleep.load()) event_set(w.done_event);
}

// Whether a job is open that this worker has not joined yet.
bool job_open(uint32_t bit) {
  const uint32_t gate = g_render_job.gate.load();
  return (gate & kGateOpen) && !(gate & bit);
}

uint32_t render_worker_loop(int n) {
  RenderWorker& w = g_render_workers[n - 1];
  const uint32_t bit = 1u << (n - 1);
  while (!g_quit.load() && !w.stop.load()) {
    w.asleep.store(1);
    if (!job_open(bit)) {
      const Handle quit = g_quit_event == 0 ? HANDLE_NONE : g_quit_event;
      const Handle handles[2] = {quit, w.start_event};
      if (wait_any(handles, 2, WAIT_INFINITE) == WAIT_FAILED) break;
    }
    w.asleep.store(0);
    event_reset(w.start_event);
    if (g_quit.load() || w.stop.load()) break;
    join_job(w, bit);
  }
  return 0;
}

bool workers_ready() {
  return g_system.render_worker_count.load() >= 2 &&
         g_render_workers[0].thread != HANDLE_NONE && g_render_workers[1].thread != HANDLE_NONE;
}

// Waits until worker w is not in a job; false when `ms` of real time ran out first.
bool wait_idle(RenderWorker& w, uint32_t ms) {
  const int64_t end = real_ns() + int64_t(ms) * 1000000;
  std::atomic<int>& asleep = g_render_job.drawer_asleep;
  bool idle = true;
  while (w.busy.load()) {
    event_reset(w.done_event);
    asleep.store(1);
    if (!w.busy.load()) break;
    const int64_t left = end - real_ns();
    if (left <= 0) {
      idle = false;
      break;
    }
    if (wait_one_real(w.done_event, uint32_t(left / 1000000 + 1)) == WAIT_FAILED) {
      idle = !w.busy.load();
      break;
    }
  }
  asleep.store(0);
  return idle;
}

// Waits until worker w left job seq: first looking, then on its done event with the joint
// watchdog. Returns false when the watchdog ran out (the wait still goes on to the end: the
// Sprite may be freed right after the draw).
bool wait_worker_left(RenderWorker& w, uint32_t seq) {
  auto left = [&] { return w.done.load() == seq; };
  if (look_for(left)) return true;
  std::atomic<int>& asleep = g_render_job.drawer_asleep;
  bool in_time = true;
  for (;;) {
    event_reset(w.done_event);
    asleep.store(1);
    if (left()) break;
    const uint32_t r = wait_one_real(w.done_event, kJointWaitMs);
    if (r == WAIT_TIMEOUT) in_time = false;
    if (r == WAIT_FAILED) {
      in_time = false;
      break;
    }
  }
  asleep.store(0);
  return in_time;
}

// Waits for both workers to be idle. A worker still busy after kBusyWaitMs is late: drawing
// goes single-threaded from now on and false is returned; the caller draws on its own, then
// waits the late worker out with wait_late_workers.
bool workers_idle() {
  bool idle = true;
  for (RenderWorker& w : g_render_workers) {
    if (!wait_idle(w, kBusyWaitMs)) idle = false;
  }
  if (!idle) g_system.render_worker_count.store(1);
  return idle;
}

void wait_late_workers() {
  for (RenderWorker& w : g_render_workers) {
    while (!wait_idle(w, kJointWaitMs) && w.busy.load()) {
    }
  }
}

// Shares the job's rows (band top to bottom, its fields set) out in chunks between this
// thread and the workers that join in time; the gate is shut once every chunk is taken, and
// every worker that joined is waited for. The OR of the chunks' results; the job is cleared.
int run_shared(RenderJob& job) {
  job.seq++;
  job.next_row.store(job.band.top, std::memory_order_relaxed);
  job.result.store(0, std::memory_order_relaxed);
  job.gate.store(kGateOpen);
  for (RenderWorker& w : g_render_workers) {
    if (w.asleep.load()) event_set(w.start_event);
  }
  int result = run_chunks(job);
  const uint32_t joined = job.gate.exchange(0, std::memory_order_acq_rel);
  bool in_time = true;
  for (int i = 0; i < 2; ++i) {
    if (joined & (1u << i)) in_time = wait_worker_left(g_render_workers[i], job.seq) && in_time;
  }
  // Single-threaded from now on after a late worker (still waited for above).
  if (!in_time) g_system.render_worker_count.store(1);
  result |= job.result.load();
  job.sprite = nullptr;
  job.mask = nullptr;
  job.transition = nullptr;
  job.rows = nullptr;
  job.rows_context = nullptr;
  return result;
}

// Pixels of the sprite's projected box inside the dirty rectangle.
int64_t draw_area(const Sprite* sprite, const DirtyRect& dirty) {
  const Transform* t = sprite->transform;
  const int n = t->corner_count == 3 ? 3 : 4;
  int64_t left = t->proj_x[0], right = t->proj_x[0], top = t->proj_y[0], bottom = t->proj_y[0];
  for (int i = 1; i < n; ++i) {
    left = std::min<int64_t>(left, t->proj_x[i]);
    right = std::max<int64_t>(right, t->proj_x[i]);
    top = std::min<int64_t>(top, t->proj_y[i]);
    bottom = std::max<int64_t>(bottom, t->proj_y[i]);
  }
  const int64_t w = std::min<int64_t>(right, dirty.right) - std::max<int64_t>(left, dirty.left);
  const int64_t h = std::min<int64_t>(bottom + 1, dirty.bottom) - std::max<int64_t>(top, dirty.top);
  return w <= 0 || h <= 0 ? 0 : w * h;
}

// Where the workers pay. Measured on the blend benchmark (release, 8 vCPUs): the bilinear
// filter of smooth draws costs enough per pixel to gain from 320 by 320 pixels on (a full
// frame in about 0.3-0.5x the one-thread time, a 333-pixel square in 0.45-0.6x). The other
// modes are bound by memory: a full frame shared out gains only when the workers get their
// processors at once, and costs 1.1-1.2x on a busy machine where they wake late, so those
// draws stay on the drawing thread, whose caches hold the frame.
constexpr int64_t kSmoothSplitPixels = 320 * 320;

// Whether the bytes of a draw depend on where the second band starts: the opaque routines
// (overlay aside) take pixel pairs from the start of each band's part of a row, and write a
// pair of opaque texels (or of texels under a white mask) as they are where a lone texel is
// blended; the smooth filter does the same with near-opaque pairs. Every other routine
// writes each pixel alone.
bool bytes_follow_the_bands(const Sprite* sprite, uint8_t* const* mask,
                            const TransitionMap* transition) {
  if (transition || sprite->opacity != 255) return false;
  if (sprite->blend_mode == BLEND_OVERLAY) return false;
  const bool alpha = sprite->image && (sprite->image->format & IMAGE_HAS_ALPHA) != 0;
  return alpha || mask != nullptr;
}

// 1 when the second band goes to a worker, 0 when the drawing thread draws both.
bool split_pays(const Sprite* sprite, const DirtyRect& dirty) {
  return (sprite->blend_mode & BLEND_SMOOTH) && draw_area(sprite, dirty) >= kSmoothSplitPixels;
}

// The last row of the rectangle, the bottom a band of it draws.
int band_bottom(const DirtyRect& d) { return d.bottom > INT_MIN ? d.bottom - 1 : d.bottom; }

// Rows of the dirty rectangle a draw walks: all of them, or for a Sprite whose spans are
// known to lie within rows [top, bottom], those alone (the bytes are the same).
struct RowLimit {
  int top = INT_MIN, bottom = INT_MAX;
};

int draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
         RowLimit rows = {}, const PieceSet* pieces = nullptr) {
  if (!sprite || sprite->opacity == 0) return 0;
  const bool to_frame = sprite->render_target == nullptr;
  if (to_frame) {
    if (!g_display.frame_lock) return 0;
    g_display.frame_touched = 1;
    int width = 0, height = 0;
    uint32_t* pixels = nullptr;
    g_display.frame_lock(&width, &height, &pixels);
    if (!pixels) {
      if (g_display.frame_unlock) g_display.frame_unlock();
      return 0;
    }
    sprite->destination = reinterpret_cast<uint8_t*>(pixels);
  } else {
    sprite->destination = sprite->render_target->pixels;
  }
  int result = 1;
  const DirtyRect dirty = g_dirty_rect;
  if (!dirty.empty) {
    // The band draws its bottom row, the dirty rectangle ends above its bottom: the draw
    // keeps to the rectangle, which is all that is presented.
    const int top = std::max(dirty.top, rows.top);
    const int bottom = std::min(band_bottom(dirty), rows.bottom);
    const SpanBand whole = {dirty.left, top, dirty.right, bottom};
    const int64_t width = int64_t(dirty.right) - dirty.left;
    if (!workers_ready() || sprite->transform->clip_shape || width < 4) {
      result = run_job(sprite, mask, transition, &whole, pieces);
    } else {
      // The second band starts halfway along the width rounded up to even; an odd width
      // leaves it one column narrower than the first.
      const int64_t even = width + (width & 1);
      const int middle = int(dirty.left + even / 2);
      const bool timed_out = !workers_idle();
      // The two bands are (left, middle) and (middle, right): their columns, pairs restarting
      // at the second where the bytes depend on it.
      SpanBand both = {dirty.left, top, dirty.right, bottom};
      if (bytes_follow_the_bands(sprite, mask, transition)) both.split = middle;
      if (timed_out) {
        const DirtyRect again = g_dirty_rect;
        const SpanBand band = {again.left, again.top, again.right, band_bottom(again)};
        result = again.empty ? 1 : run_job(sprite, mask, transition, &band, pieces);
        wait_late_workers();
      } else if (pieces || !split_pays(sprite, dirty)) {
        // The workers would not pay: both bands here in one pass.
        result = run_job(sprite, mask, transition, &both, pieces);
      } else {
        RenderJob& job = g_render_job;
        job.sprite = sprite;
        job.mask = mask;
        job.transition = transition;
        job.band = both;
        result = run_shared(job);
      }
    }
  }
  if (to_frame && g_display.frame_unlock) g_display.frame_unlock();
  return result;
}

}  // namespace

namespace {
// The three span routines of each blend mode.
struct BlendRoutines {
  int mode;
  int span_mode;
  SpanRoutine opaque;
  SpanRoutine translucent;
  SpanMaskedRoutine masked;
};

const BlendRoutines kBlendRoutines[] = {
    {BLEND_ADD, SPAN_ADD, blend_add_opaque, blend_add_translucent, blend_add_masked},
    {BLEND_SUB, SPAN_SUB, blend_sub_opaque, blend_sub_translucent, blend_sub_masked},
    {BLEND_OVERLAY, SPAN_OVERLAY, blend_overlay_opaque, blend_overlay_translucent, blend_overlay_masked},
    {BLEND_MUL, SPAN_MUL, blend_mul_opaque, blend_mul_translucent, blend_mul_masked},
    {BLEND_NORMAL_SMOOTH, SPAN_SMOOTH, blend_smooth_opaque, blend_smooth_translucent, blend_smooth_masked},
    {BLEND_NORMAL, SPAN_NORMAL, blend_normal_opaque, blend_normal_translucent, blend_normal_masked},
};
}  // namespace

namespace {

// Pieces through the kernels of the blend mode whose routines the Sprite holds; 0 when it
// holds none of them.
int draw_pieces(Sprite* sprite, uint8_t* const* mask, const SpanBand* band, const PieceSet& set) {
  const bool opaque = sprite->opacity == 255;
  const SpanRoutine routine = opaque ? sprite->opaque : sprite->translucent;
  for (const BlendRoutines& r : kBlendRoutines) {
    if (routine != (opaque ? r.opaque : r.translucent)) continue;
    return span_draw_pieces(span_impl_current(), r.span_mode,
                            opaque ? SPAN_OPAQUE : SPAN_TRANSLUCENT, sprite, set.pieces,
                            set.count, mask, band);
  }
  return 0;
}

}  // namespace

int sprite_set_blend_mode(Sprite* sprite, int mode) {
  if (!sprite) return 0;
  // Any other code is normal; normal keeps smoothing when the sprite already has it.
  int chosen = mode & 0xFFF;
  if (chosen != BLEND_ADD && chosen != BLEND_SUB && chosen != BLEND_OVERLAY && chosen != BLEND_MUL)
    chosen = (chosen == BLEND_NORMAL && (sprite->blend_mode & BLEND_SMOOTH)) ? BLEND_NORMAL_SMOOTH
                                                                            : BLEND_NORMAL;
  for (const BlendRoutines& r : kBlendRoutines) {
    if (r.mode != chosen) continue;
    sprite->blend_mode = r.mode;
    sprite->opaque = r.opaque;
    sprite->translucent = r.translucent;
    sprite->masked = r.masked;
    break;
  }
  return 1;
}

void render_share_rows(RenderRows rows, void* context, int count) {
  if (!rows || count <= 0) return;
  if (!workers_ready() || count <= kChunkRows) {
    rows(context, 0, count - 1);
    return;
  }
  if (!workers_idle()) {
    // As a draw does: the rows here, then the late worker waited for.
    rows(context, 0, count - 1);
    wait_late_workers();
    return;
  }
  RenderJob& job = g_render_job;
  job.rows = rows;
  job.rows_context = context;
  job.band = SpanBand{0, 0, 0, count - 1};
  run_shared(job);
}

int sprite_draw(Sprite* sprite, uint8_t* const* mask) { return draw(sprite, mask, nullptr); }

int sprite_draw_projected(Sprite* sprite, uint8_t* const* mask) {
  if (!sprite || !sprite->transform) return draw(sprite, mask, nullptr);
  const SpanTable& t = sprite->transform->span;
  if (t.built_rows != SPAN_ROWS + 1 || t.used_lo > t.used_hi) return draw(sprite, mask, nullptr);
  return draw(sprite, mask, nullptr, RowLimit{t.used_lo, t.used_hi - 1});
}

int sprite_draw_pieces(Sprite* sprite, const SpanPiece* pieces, int count, uint8_t* const* mask) {
  if (!sprite || !sprite->transform || !pieces || count <= 0) return 0;
  const PieceSet set = {pieces, count};
  return draw(sprite, mask, nullptr, RowLimit{}, &set);
}

int sprite_draw_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition) {
  if (!transition) return 0;
  return draw(sprite, mask, transition);
}

int sprite_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap*, void*) {
  return sprite_draw(sprite, mask);
}

int sprite_draw_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                       void*) {
  if (!transition || !transition->rule_map || !transition->threshold)
    return sprite_draw(sprite, mask);
  return sprite_draw_masked(sprite, mask, transition);
}

void sprite_render_to_image(int rows, uint32_t* destination, int width, const Sprite* sprite) {
  if (!destination || !sprite || !sprite->transform || width <= 0) return;
  const Image* image = sprite->image;
  if (!image || !image->rows || !image->pixels || image->width <= 0 || image->height <= 0) return;
  const SpanTable& t = sprite->transform->span;
  if (rows > SPAN_ROWS) rows = SPAN_ROWS;
  for (int r = 0; r < rows; ++r) {
    int64_t first = 0;
    span_row_texels(image, t, r, 0, width, destination + int64_t(r) * width, &first);
  }
}

uint32_t render_worker_1(void*) {
  render_worker_loop(1);
  return 0xD001;
}

uint32_t render_worker_2(void*) {
  render_worker_loop(2);
  return 0xD002;
}

int render_start() {
  effect_particle_numbers_reset();
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) g_mul_table[a][b] = uint8_t((a * b) >> 8);
  }
  // Workers left from an earlier start are stopped first, never abandoned.
  if (g_render_workers[0].thread != HANDLE_NONE || g_render_workers[1].thread != HANDLE_NONE) {
    render_stop();
  }
  for (RenderWorker& w : g_render_workers) {
    w.stop.store(0);
    w.busy.store(0);
    w.result.store(0);
    w.done.store(0);
    w.asleep.store(0);
    w.start_event = w.done_event = w.thread = HANDLE_NONE;
  }
  g_render_job.gate.store(0);
  g_render_job.drawer_asleep.store(0);
  g_render_job.sprite = nullptr;
  if (g_system.render_worker_count.load() >= 2) {
    for (RenderWorker& w : g_render_workers) {
      w.start_event = event_create(0);
      w.done_event = event_create(0);
      if (w.start_event == 0 || w.done_event == 0) return 0;
    }
    const ThreadProc procs[2] = {render_worker_1, render_worker_2};
    for (int i = 0; i < 2; ++i) {
      RenderWorker& w = g_render_workers[i];
      w.thread = thread_create(1, procs[i], nullptr);
      if (w.thread == HANDLE_NONE || w.thread == 0) {
        w.thread = HANDLE_NONE;
        return 0;
      }
      thread_set_priority(w.thread, THREAD_PRIORITY_TIME_CRITICAL);
      thread_set_affinity(w.thread, 1u << i);
    }
  }
  return render_init_tables();
}

int render_stop() {
  for (RenderWorker& w : g_render_workers) {
    w.stop.store(1);
    if (w.start_event != HANDLE_NONE && w.start_event != 0) event_set(w.start_event);
    if (w.thread != HANDLE_NONE) {
      if (thread_state(w.thread) != 1 && thread_is_alive(w.thread, nullptr)) {
        thread_resume(w.thread);
      }
      // A worker is never killed: one that misses the deadline is left to end alone.
      wait_one_real(w.thread, kStopWaitMs);
      thread_forget(w.thread);
      w.thread = HANDLE_NONE;
    }
  }
  for (RenderWorker& w : g_render_workers) {
    if (w.start_event != HANDLE_NONE && w.start_event != 0) handle_close(w.start_event);
    if (w.done_event != HANDLE_NONE && w.done_event != 0) handle_close(w.done_event);
    w.start_event = w.done_event = HANDLE_NONE;
  }
  return 1;
}

int render_init_tables() {
  for (int i = 0; i < 256; ++i) {
    g_sine_table[i] = float(std::sin(i * 3.141592653589793 / 128.0));
    g_cosine_table[i] = float(std::cos(i * 3.141592653589793 / 128.0));
  }
  int level = 0;
  for (int i = 0; i < 196; ++i) {
    level = i <= 97 ? (8 * i) / 7 : level - 1;
    g_rain_ramp[i] = (uint32_t(level + 20) << 24) | 0xADADADu;
  }
  return filter_init_luma_tables();
}
