#include "graphics/blend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "blocked_call.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/present.h"
#include "span_fixture.h"

namespace {

// Records the bands a routine was called with and on which thread.
struct Call {
  SpanBand band;
  std::thread::id thread;
};
std::mutex g_calls_lock;
std::vector<Call> g_calls;
std::atomic<int> g_block_ms{0};
std::atomic<bool> g_wait_for_worker{false};
std::atomic<bool> g_worker_called{false};
std::atomic<bool> g_here_called{false};
std::thread::id g_test_thread;

int recording_routine(Sprite*, uint8_t* const*, const SpanBand* band) {
  {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    g_calls.push_back({*band, std::this_thread::get_id()});
  }
  if (std::this_thread::get_id() != g_test_thread) {
    g_worker_called = true;
    // A worker stalls when asked to.
    if (g_block_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_block_ms.load()));
    // When sharing is watched, a worker holds its first rows until the drawing thread has
    // taken some too, so that a slow drawing thread does not find every row gone (at most 10 s).
    for (int i = 0; i < 10000 && g_wait_for_worker && !g_here_called; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (g_wait_for_worker) {
    g_here_called = true;
    // The drawing thread leaves rows over until a worker has joined (at most 10 s).
    for (int i = 0; i < 10000 && !g_worker_called; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 1;
}

// render_share_rows work that records its rows as a routine's band.
void recording_rows(void*, int top, int bottom) {
  const SpanBand band{0, top, 0, bottom};
  recording_routine(nullptr, nullptr, &band);
}

// The rows each call drew, in order; fails unless they are top..bottom once each.
void expect_rows_once(const std::vector<Call>& calls, int top, int bottom) {
  std::vector<int> drawn(size_t(bottom - top + 1), 0);
  for (const Call& c : calls) {
    for (int r = c.band.top; r <= c.band.bottom; ++r) {
      ASSERT_TRUE(r >= top && r <= bottom) << r;
      drawn[size_t(r - top)]++;
    }
  }
  for (size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(drawn[i], 1) << "row " << top + int(i);
}

class BlendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_block_ms = 0;
    g_wait_for_worker = false;
    g_worker_called = false;
    g_here_called = false;
    g_test_thread = std::this_thread::get_id();
    set_dirty(0, 0, 1024, 576);
    ASSERT_EQ(threads_init(), 1);
  }
  void TearDown() override {
    render_stop();
    g_system.render_worker_count = 0;
  }
  static void set_dirty(int left, int top, int right, int bottom) {
    g_dirty_rect = DirtyRect{left, top, right, bottom, 0};
  }
  void start_workers(int count) {
    g_system.render_worker_count = count;
    ASSERT_EQ(render_start(), 1);
  }
  TestTarget frame_;
  TestFrame frame_in_place_{frame_};
};

TEST_F(BlendTest, BlendModeWordsAndRoutines) {
  SpritePtr s(sprite_alloc());
  struct Step {
    int code, word;
    SpanRoutine opaque;
  };
  const Step steps[] = {{BLEND_ADD, BLEND_ADD, blend_add_opaque},
                        {3, BLEND_SUB, blend_sub_opaque},
                        {0x2004, BLEND_OVERLAY, blend_overlay_opaque},
                        {5, BLEND_MUL, blend_mul_opaque},
                        {0x1101, BLEND_NORMAL, blend_normal_opaque},  // word has no smoothing
                        {9, BLEND_NORMAL, blend_normal_opaque}};
  for (const Step& step : steps) {
    EXPECT_EQ(sprite_set_blend_mode(s.get(), step.code), 1);
    EXPECT_EQ(s->blend_mode, step.word) << step.code;
    EXPECT_EQ(s->opaque, step.opaque) << step.code;
  }
  // Smoothing: the bit is set in the word, which is then passed back in.
  s->blend_mode |= BLEND_SMOOTH;
  sprite_set_blend_mode(s.get(), s->blend_mode);
  EXPECT_EQ(s->blend_mode, BLEND_NORMAL_SMOOTH);
  EXPECT_EQ(s->masked, blend_smooth_masked);
  sprite_set_blend_mode(s.get(), BLEND_NORMAL);
  EXPECT_EQ(s->blend_mode, BLEND_NORMAL_SMOOTH);
  sprite_set_blend_mode(s.get(), BLEND_ADD);
  EXPECT_EQ(s->blend_mode, BLEND_ADD);
  EXPECT_EQ(sprite_set_blend_mode(nullptr, BLEND_ADD), 0);
}

TEST_F(BlendTest, OpacityZeroLocksNothing) {
  TestImage image(4, 4, false);
  SpritePtr s = make_sprite(image, 0, 0);
  s->opacity = 0;
  EXPECT_EQ(sprite_draw(s.get(), nullptr), 0);
  EXPECT_EQ(TestFrame::locks(), 0);
  EXPECT_EQ(g_display.frame_touched, 0);
  s->opacity = 255;
  EXPECT_EQ(sprite_draw(s.get(), nullptr), 1);
  EXPECT_EQ(TestFrame::locks(), 1);
  EXPECT_EQ(TestFrame::unlocks(), 1);
  EXPECT_EQ(g_display.frame_touched, 1);
  // An empty dirty rectangle draws nothing.
  image.fill(0xFFFFFFFF);
  g_dirty_rect.empty = 1;
  EXPECT_EQ(sprite_draw(s.get(), nullptr), 1);
  EXPECT_EQ(frame_.at(0, 0), 0u);
}

TEST_F(BlendTest, BandsSplitBetweenTwoWorkers) {
  start_workers(2);
  TestImage image(1024, 576, false);
  SpritePtr s = make_sprite(image, 0, 0);
  // Only large smooth draws pay for the workers. A draw whose pixels are written one by one
  // (no alpha, no mask) runs the columns of both bands here in one go.
  s->opaque = recording_routine;
  set_dirty(10, 0, 1015, 576);
  sprite_draw(s.get(), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(g_calls[0].band.left, 10);
  EXPECT_EQ(g_calls[0].band.right, 1015);
  EXPECT_EQ(g_calls[0].band.split, 0);
  g_calls.clear();
  set_dirty(0, 0, 1024, 576);
  // With alpha the bytes follow the bands: smooth, so that the large draw is split.
  image.image.format |= IMAGE_HAS_ALPHA;
  s->blend_mode = BLEND_NORMAL_SMOOTH;
  // Narrow rectangles stay on the drawing thread.
  set_dirty(10, 0, 13, 5);
  sprite_draw(s.get(), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  // Five columns from 10: bands 10-12 and 13-14, nothing right of or below the rectangle.
  // So little work is drawn on the drawing thread in one pass, pairs restarting at 13.
  g_calls.clear();
  set_dirty(10, 0, 15, 5);
  sprite_draw(s.get(), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(g_calls[0].band.left, 10);
  EXPECT_EQ(g_calls[0].band.right, 15);
  EXPECT_EQ(g_calls[0].band.split, 13);
  EXPECT_EQ(g_calls[0].band.bottom, 4);
  // An odd width of 1,005 columns from 10: bands 10-512 and 513-1014. The drawing thread
  // and the workers that join share out the rows; every call draws the columns of both
  // bands, pairs restarting at 513, and each row is drawn once.
  g_calls.clear();
  g_wait_for_worker = true;
  set_dirty(10, 0, 1015, 576);
  sprite_draw(s.get(), nullptr);
  g_wait_for_worker = false;
  ASSERT_GE(g_calls.size(), 2u);
  int here = 0;
  for (const Call& c : g_calls) {
    here += c.thread == std::this_thread::get_id();
    EXPECT_EQ(c.band.left, 10);
    EXPECT_EQ(c.band.right, 1015);
    EXPECT_EQ(c.band.split, 513);
  }
  EXPECT_GE(here, 1);
  EXPECT_LT(here, int(g_calls.size()));
  expect_rows_once(g_calls, 0, 575);
  // A clip shape keeps the draw on one thread.
  g_calls.clear();
  SpanExtent shape[576] = {};
  s->transform->clip_shape = shape;
  set_dirty(0, 0, 1024, 576);
  sprite_draw(s.get(), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
}

TEST_F(BlendTest, TwoWorkersDrawWhatTheReferenceDrawsPerBand) {
  start_workers(2);
  TestImage image(37, 23, true);
  std::mt19937 rng(3);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 37; ++x) image.at(x, y) = rng() | ((rng() & 1) ? 0xFF000000u : 0);
  SpritePtr s = make_sprite(image, 0, 0);
  // Large enough on screen that the second band goes to a worker.
  s->transform->scale_x = 12000;
  s->transform->scale_y = 16000;
  s->transform->rot_z = 17;
  sprite_project(s->transform, nullptr, 576, 300, 200);
  for (uint32_t& p : frame_.pixels) p = rng();
  TestTarget expected = frame_;
  set_dirty(151, 40, 630, 500);  // odd width: bands 151-390 and 391-629, rows 40-499
  for (int variant : {SPAN_OPAQUE, SPAN_TRANSLUCENT}) {
    s->opacity = variant == SPAN_OPAQUE ? 255 : 77;
    s->destination = expected.bytes();
    const SpanBand bands[2] = {{151, 40, 391, 499}, {391, 40, 630, 499}};
    for (const SpanBand& b : bands) {
      span_draw(span_impl_scalar(), SPAN_NORMAL, variant, s.get(), nullptr, nullptr, &b);
    }
    EXPECT_EQ(sprite_draw(s.get(), nullptr), 1);
    EXPECT_TRUE(frame_.pixels == expected.pixels) << "variant " << variant;
  }
  // Through a transition the masked routine runs in both bands.
  std::vector<uint8_t> rules(1024 * 576);
  for (uint8_t& r : rules) r = uint8_t(rng());
  uint8_t thresholds[256];
  for (uint8_t& t : thresholds) t = uint8_t(rng());
  const TransitionMap transition = {1024, rules.data(), thresholds};
  s->destination = expected.bytes();
  const SpanBand bands[2] = {{151, 40, 391, 499}, {391, 40, 630, 499}};
  for (const SpanBand& b : bands) {
    span_draw(span_impl_scalar(), SPAN_NORMAL, SPAN_MASKED, s.get(), nullptr, &transition, &b);
  }
  EXPECT_EQ(sprite_draw_masked(s.get(), nullptr, &transition), 1);
  EXPECT_TRUE(frame_.pixels == expected.pixels);
}

// What reaches the screen is the dirty rectangle: a Sprite marks every pixel it draws, and
// a draw writes nothing outside the rectangle, on one thread and with workers, for plain,
// odd-sized, scaled, turned and cut-off Sprites.
TEST_F(BlendTest, EveryDrawKeepsToTheDirtyRectangleItsSpriteMarks) {
  struct Case {
    int width, height, x, y, scale_x, scale_y, rot_z;
  };
  const Case cases[] = {{20, 20, 100, 200, 1000, 1000, 0},  {40, 30, 301, 77, 1000, 1000, 0},
                        {7, 5, 0, 0, 1000, 1000, 0},        {37, 23, 300, 200, 3000, 3000, 17},
                        {16, 9, 500, 400, 2500, 1500, 0},   {30, 30, 1010, 560, 1000, 1000, 0},
                        {21, 13, 640, 300, 1000, 1000, 90}, {33, 17, 200, 100, 1700, 900, 200}};
  constexpr uint32_t kBackground = 0x11223344u;
  g_display.present = present_gdi;  // the window's path: the exact union of what is marked
  for (int workers : {1, 2}) {
    start_workers(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.x << ","
                                        << c.y << " rot " << c.rot_z << " workers " << workers);
      TestImage image(c.width, c.height, false);
      image.fill(0xFF00FF00u);
      SpritePtr s = make_sprite(image, c.x, c.y);
      s->transform->scale_x = c.scale_x;
      s->transform->scale_y = c.scale_y;
      s->transform->rot_z = c.rot_z;
      sprite_project(s->transform, nullptr, 576, c.x, c.y);
      // All it draws on the whole screen lies in the rectangle it marks.
      std::fill(frame_.pixels.begin(), frame_.pixels.end(), kBackground);
      set_dirty(0, 0, 1024, 576);
      sprite_draw(s.get(), nullptr);
      const TestTarget whole = frame_;
      g_dirty_rect.empty = 1;
      dirty_rect_add_sprite(s.get());
      ASSERT_FALSE(g_dirty_rect.empty);
      const DirtyRect marked = g_dirty_rect;
      auto inside = [](const DirtyRect& d, int x, int y) {
        return x >= d.left && x < d.right && y >= d.top && y < d.bottom;
      };
      int outside = 0;
      for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 1024; ++x)
          if (whole.pixels[size_t(y) * 1024 + x] != kBackground && !inside(marked, x, y)) ++outside;
      EXPECT_EQ(outside, 0) << "drawn but not marked; marked " << marked.left << "," << marked.top
                            << " to " << marked.right << "," << marked.bottom;
      // Drawn over smaller rectangles of odd and even sizes: each pixel inside is the whole
      // draw's, each outside untouched.
      const DirtyRect parts[] = {
          {marked.left + 1, marked.top + 1, marked.right - 2, marked.bottom - 2, 0},
          {marked.left, marked.top, marked.right - 1, marked.bottom - 1, 0},
          {marked.left + 3, marked.top + 2, marked.left + 12, marked.top + 7, 0},
          marked};
      for (const DirtyRect& part : parts) {
        std::fill(frame_.pixels.begin(), frame_.pixels.end(), kBackground);
        g_dirty_rect = part;
        sprite_draw(s.get(), nullptr);
        int wrong = 0;
        for (int y = 0; y < 576; ++y)
          for (int x = 0; x < 1024; ++x) {
            const size_t i = size_t(y) * 1024 + x;
            if (frame_.pixels[i] != (inside(part, x, y) ? whole.pixels[i] : kBackground)) ++wrong;
          }
        EXPECT_EQ(wrong, 0) << "rectangle " << part.left << "," << part.top << " to " << part.right
                            << "," << part.bottom;
      }
    }
    render_stop();
  }
}

// Whether the draw goes to a worker, runs both bands here or the whole rectangle here, its
// bytes are those of the sprite's routine run over the two bands.
TEST_F(BlendTest, EveryDispatchGivesTheBytesOfTheTwoBands) {
  start_workers(2);
  std::mt19937 rng(11);
  TestImage image(61, 47, true);
  for (int y = 0; y < 49; ++y)
    for (int x = 0; x < 61; ++x) {
      // Opaque, near-opaque, transparent and in-between texels, so every pair shortcut runs.
      const uint32_t alphas[] = {0, 255, 252, uint32_t(rng() & 255u)};
      image.at(x, y) = (rng() & 0xFFFFFFu) | alphas[rng() % 4] << 24;
    }
  TestTarget mask;
  for (uint32_t& p : mask.pixels) p = (rng() % 3 == 0) ? 0 : (rng() % 2 ? 0xFFFFFFFFu : rng());
  std::vector<uint8_t> rules(1024 * 576);
  for (uint8_t& r : rules) r = uint8_t(rng());
  uint8_t thresholds[256];
  for (uint8_t& t : thresholds) t = uint8_t(rng());
  const TransitionMap transition = {1024, rules.data(), thresholds};
  TestTarget background;
  for (uint32_t& p : background.pixels) p = rng();
  const int modes[] = {BLEND_NORMAL, BLEND_NORMAL_SMOOTH, BLEND_ADD, BLEND_SUB, BLEND_MUL, BLEND_OVERLAY};
  // Scale per mille: a small draw and one that covers most of the rectangle; the image with
  // and without its alpha flag.
  for (int scale : {3100, 15000, -3100}) {
    image.image.format = scale > 0 ? (3 | IMAGE_HAS_ALPHA) : 4;
    scale = scale < 0 ? -scale : scale;
    SpritePtr s = make_sprite(image, 0, 0);
    s->transform->scale_x = scale;
    s->transform->scale_y = scale * 3 / 4;
    s->transform->rot_z = 23;
    sprite_project(s->transform, nullptr, 576, 480, 280);
    for (int mode : modes) {
      sprite_set_blend_mode(s.get(), BLEND_NORMAL);
      s->blend_mode = mode == BLEND_NORMAL_SMOOTH ? BLEND_SMOOTH : 0;
      sprite_set_blend_mode(s.get(), mode == BLEND_NORMAL_SMOOTH ? BLEND_NORMAL : mode);
      ASSERT_EQ(s->blend_mode, mode);
      for (int variant : {SPAN_OPAQUE, SPAN_TRANSLUCENT, SPAN_MASKED}) {
        for (bool masked_by_buffer : {false, true}) {
          uint8_t* const* m = masked_by_buffer ? mask.table() : nullptr;
          s->opacity = variant == SPAN_TRANSLUCENT ? 141 : 255;
          frame_ = background;
          TestTarget expected = frame_;
          set_dirty(3, 7, 1000, 570);  // odd width: bands 3-501 and 502-999, rows 7-569
          const SpanBand bands[2] = {{3, 7, 502, 569}, {502, 7, 1000, 569}};
          s->destination = expected.bytes();
          for (const SpanBand& b : bands) {
            if (variant == SPAN_MASKED) {
              s->masked(s.get(), m, &transition, &b);
            } else {
              (variant == SPAN_OPAQUE ? s->opaque : s->translucent)(s.get(), m, &b);
            }
          }
          if (variant == SPAN_MASKED) {
            sprite_draw_masked(s.get(), m, &transition);
          } else {
            sprite_draw(s.get(), m);
          }
          EXPECT_TRUE(frame_.pixels == expected.pixels)
              << "scale " << scale << " mode " << mode << " variant " << variant << " mask "
              << masked_by_buffer;
        }
      }
    }
  }
}

TEST_F(BlendTest, ProjectedDrawsGiveTheBytesOfFullDraws) {
  // Small turned, scaled and cut-off Sprites of every mode, drawn over the rows their
  // projection used and over the whole dirty rectangle, on one thread and with workers.
  std::mt19937 rng(29);
  TestImage image(37, 23, true);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 37; ++x) {
      const uint32_t alphas[] = {0, 255, 252, uint32_t(rng() & 255u)};
      image.at(x, y) = (rng() & 0xFFFFFFu) | alphas[rng() % 4] << 24;
    }
  TestTarget mask;
  for (uint32_t& p : mask.pixels) p = (rng() % 3 == 0) ? 0 : (rng() % 2 ? 0xFFFFFFFFu : rng());
  TestTarget background;
  for (uint32_t& p : background.pixels) p = rng();
  const int modes[] = {BLEND_NORMAL, BLEND_NORMAL_SMOOTH, BLEND_ADD, BLEND_OVERLAY};
  for (int workers : {0, 2}) {
    if (workers) start_workers(workers);
    for (int i = 0; i < 60; ++i) {
      image.image.format = (rng() & 1) ? (3 | IMAGE_HAS_ALPHA) : 4;
      SpritePtr s = make_sprite(image, 0, 0);
      Transform* t = s->transform;
      t->scale_x = 300 + int(rng() % 4000);
      t->scale_y = 300 + int(rng() % 4000);
      t->rot_x = int(rng() % 120) - 60;
      t->rot_y = int(rng() % 360);
      t->rot_z = int(rng() % 360);
      const int mode = modes[rng() % 4];
      s->blend_mode = mode == BLEND_NORMAL_SMOOTH ? BLEND_SMOOTH : 0;
      sprite_set_blend_mode(s.get(), mode == BLEND_NORMAL_SMOOTH ? BLEND_NORMAL : mode);
      s->opacity = (rng() & 1) ? 255 : 141;
      uint8_t* const* m = (rng() % 3 == 0) ? mask.table() : nullptr;
      sprite_project(t, nullptr, 576, int(rng() % 1100) - 50, int(rng() % 640) - 40);
      const int top = int(rng() % 300), left = int(rng() % 500);
      set_dirty(left, top, left + 1 + int(rng() % 524), top + int(rng() % 277));
      frame_ = background;
      sprite_draw(s.get(), m);
      const TestTarget expected = frame_;
      frame_ = background;
      sprite_draw_projected(s.get(), m);
      ASSERT_TRUE(frame_.pixels == expected.pixels) << "workers " << workers << " draw " << i;
    }
  }
}

TEST_F(BlendTest, ALateWorkerMakesDrawingSingleThreadedButIsWaitedFor) {
  start_workers(2);
  TestImage image(1024, 576, false);
  SpritePtr s = make_sprite(image, 0, 0);
  s->blend_mode = BLEND_NORMAL_SMOOTH;  // a draw that goes to a worker
  s->opaque = recording_routine;
  g_block_ms = 1300;
  g_wait_for_worker = true;
  const auto start = std::chrono::steady_clock::now();
  sprite_draw(s.get(), nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The draw returned only after the late band was finished: nothing writes afterwards.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1300));
  EXPECT_EQ(g_system.render_worker_count.load(), 1);
  g_block_ms = 0;
  g_wait_for_worker = false;
  g_calls.clear();
  sprite_draw(s.get(), nullptr);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(g_calls[0].band.right, 1024);
  EXPECT_EQ(render_stop(), 1);
}

// Other work shares its rows out as large draws do: each row once, in chunks, this thread
// and a worker both taking some; without workers or for a few rows one call here; a late
// worker is waited for and leaves the rest single-threaded.
TEST_F(BlendTest, SharedRowsRunOnceEachAndWaitForALateWorker) {
  render_share_rows(recording_rows, nullptr, 100);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  expect_rows_once(g_calls, 0, 99);
  g_calls.clear();
  render_share_rows(recording_rows, nullptr, 0);
  render_share_rows(nullptr, nullptr, 100);
  EXPECT_TRUE(g_calls.empty());
  start_workers(2);
  render_share_rows(recording_rows, nullptr, 16);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
  g_calls.clear();
  g_wait_for_worker = true;
  render_share_rows(recording_rows, nullptr, 300);
  g_wait_for_worker = false;
  int here = 0;
  for (const Call& c : g_calls) {
    here += c.thread == std::this_thread::get_id();
    EXPECT_LE(c.band.bottom - c.band.top, 15);
  }
  EXPECT_GE(here, 1);
  EXPECT_LT(here, int(g_calls.size()));
  expect_rows_once(g_calls, 0, 299);
  // A worker that takes 1.3 s over its chunk: the call returns only after it.
  g_calls.clear();
  g_worker_called = false;
  g_here_called = false;
  g_block_ms = 1300;
  g_wait_for_worker = true;
  const auto start = std::chrono::steady_clock::now();
  render_share_rows(recording_rows, nullptr, 300);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
  EXPECT_EQ(g_system.render_worker_count.load(), 1);
  expect_rows_once(g_calls, 0, 299);
  g_block_ms = 0;
  g_wait_for_worker = false;
  g_calls.clear();
  render_share_rows(recording_rows, nullptr, 300);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
}

TEST_F(BlendTest, RenderTargetsAndTheUnblendedCopy) {
  // A render target is drawn instead of the frame; rows beyond its height are not touched.
  TestImage image(64, 64, false);
  image.fill(0xFF00FF00);
  SpritePtr s = make_sprite(image, 0, 0);
  TestImage target(1024, 10, false);
  s->render_target = &target.image;
  EXPECT_EQ(sprite_draw(s.get(), nullptr), 1);
  EXPECT_EQ(TestFrame::locks(), 0);
  EXPECT_EQ(target.at(63, 9), 0xFF00FF00u);
  EXPECT_EQ(target.at(0, 10), 0u);  // first spare row
  TestImage narrow(512, 64, false);
  s->render_target = &narrow.image;
  sprite_draw(s.get(), nullptr);
  EXPECT_EQ(narrow.at(0, 0), 0u);

  // A row that starts at column -3 starts 3 texels in and writes from column 0.
  TestImage ramp(16, 2, false);
  for (int x = 0; x < 16; ++x) ramp.at(x, 0) = ramp.at(x, 1) = uint32_t(x);
  SpritePtr r = make_sprite(ramp, -3, 0);
  std::vector<uint32_t> out(20 * 2, 0xEEEEEEEE);
  sprite_render_to_image(2, out.data(), 20, r.get());
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[12], 15u);
  EXPECT_EQ(out[13], 0xEEEEEEEEu);
  EXPECT_EQ(out[20], 3u);
}

TEST_F(BlendTest, SharedTables) {
  start_workers(1);
  EXPECT_EQ(g_mul_table[255][255], 254);
  EXPECT_EQ(g_mul_table[128][200], 100);
  EXPECT_EQ(g_mul_table[0][77], 0);
  EXPECT_FLOAT_EQ(g_sine_table[64], 1.0f);
  EXPECT_FLOAT_EQ(g_cosine_table[128], -1.0f);
  EXPECT_EQ(g_rain_ramp[0], 0x14ADADADu);
  EXPECT_EQ(g_rain_ramp[97], 0x82ADADADu);   // alpha 130
  EXPECT_EQ(g_rain_ramp[98], 0x81ADADADu);
  EXPECT_EQ(g_rain_ramp[195], 0x20ADADADu);  // alpha 32
}

// Workers asleep in their wait for a job end when the renderer stops, and when the engine
// quits (its flag and its event).
TEST_F(BlendTest, WorkersAsleepInTheirWaitEndOnStopAndOnQuit) {
  ASSERT_EQ(system_events_create(), 1);
  for (bool by_quit : {false, true}) {
    SCOPED_TRACE(by_quit ? "quit" : "stop");
    const std::vector<int> before = process_threads();
    start_workers(2);
    const std::vector<int> workers = threads_added(before, process_threads());
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_TRUE(threads_asleep(workers, 10000));
    if (by_quit) {
      g_quit = 1;
      event_set(g_quit_event);
    } else {
      EXPECT_EQ(render_stop(), 1);
    }
    EXPECT_TRUE(threads_gone(workers, 10000));
    g_quit = 0;
    event_reset(g_quit_event);
    render_stop();
  }
  system_events_close();
}

}  // namespace
