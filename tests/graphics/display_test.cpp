/*
 * Tests the display module: frame buffer layout, the dirty rectangle on the window and scaled
 * present paths, sprite boxes, present with frame lock and unlock, and frame pacing. DisplayTest
 * clears g_display and the dirty rectangle and points the clock at g_now, so time moves only when
 * a test sets it; TearDown restores the default clock source. Pacing tests run display_pace_frame
 * on a second thread and end its wait either by moving the test clock or by signalling
 * g_state_event.
 */
#include "graphics/display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include "core/system.h"
#include "graphics/present.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "wait_thread.h"

namespace {

// Atomic because pacing threads read it while the test changes it.
std::atomic<uint32_t> g_now{0};
uint32_t test_clock() { return g_now.load(); }

void fake_present() {}

class DisplayTest : public ::testing::Test {
 protected:
  // Every test starts on present_gdi, the window path, unless it sets another.
  void SetUp() override {
    g_display = DisplayState{};
    g_dirty_rect.empty = 1;
    g_display.present = present_gdi;
    clock_set_source(test_clock);
  }
  void TearDown() override {
    clock_set_source(nullptr);
    g_display = DisplayState{};
  }
  static void expect_rect(int left, int top, int right, int bottom) {
    ASSERT_FALSE(g_dirty_rect.empty);
    EXPECT_EQ(g_dirty_rect.left, left);
    EXPECT_EQ(g_dirty_rect.top, top);
    EXPECT_EQ(g_dirty_rect.right, right);
    EXPECT_EQ(g_dirty_rect.bottom, bottom);
  }
};

TEST(FrameBuffer, ScreenBufferCoversTheDisplayModeAndOthersTwoSpareRows) {
  // At 1024 x 576 each row is 4096 bytes; the frame starts at row 96 (393,216 bytes), frame_bytes
  // covers 768 rows and two spare rows make 770 in all (3,153,920 bytes), so rows runs from 0 to
  // 769.
  FrameBuffer* fb = framebuffer_create(nullptr, 1024, 576);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->ready, 1);
  EXPECT_EQ(fb->frame_bytes, 3145728);
  EXPECT_EQ(fb->allocated_bytes, 3153920);
  EXPECT_EQ(fb->row_offset, 96);
  EXPECT_EQ(fb->frame_origin, fb->bits + 393216);
  for (int i : {0, 1, 575, 671, 769}) EXPECT_EQ(fb->rows[i], fb->bits + i * 4096) << i;
  // The whole allocation is zero and writable to its last byte.
  EXPECT_EQ(fb->bits[0], 0);
  EXPECT_EQ(fb->bits[3153919], 0);
  fb->bits[3153919] = 1;
  EXPECT_EQ(framebuffer_free(fb), 1);

  // Other sizes get no offset: 100 x 50 allocates 52 rows of 400 bytes.
  fb = framebuffer_create(nullptr, 100, 50);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->frame_bytes, 100 * 50 * 4);
  EXPECT_EQ(fb->allocated_bytes, 100 * 52 * 4);
  EXPECT_EQ(fb->row_offset, 0);
  EXPECT_EQ(fb->frame_origin, fb->bits);
  EXPECT_EQ(fb->rows[51], fb->bits + 51 * 400);
  fb->bits[100 * 52 * 4 - 1] = 1;
  EXPECT_EQ(framebuffer_free(fb), 1);

  // A zero or negative side gives no buffer.
  EXPECT_EQ(framebuffer_create(nullptr, 0, 10), nullptr);
  EXPECT_EQ(framebuffer_create(nullptr, 10, -1), nullptr);
  EXPECT_EQ(framebuffer_free(nullptr), 0);
}

TEST_F(DisplayTest, WindowPathUnitesExactlyAndMinusOneIsAnOrdinaryCoordinate) {
  EXPECT_TRUE(g_dirty_rect.empty);
  // Arguments are x, y, width and height; the rectangle keeps right and bottom edges, here 10 + 30
  // and 20 + 40.
  dirty_rect_add(10, 20, 30, 40);
  expect_rect(10, 20, 40, 60);
  // Left -5 and top -1 are coordinates like any other; the union keeps them.
  dirty_rect_add(-5, -1, 2, 3);
  expect_rect(-5, -1, 40, 60);
  dirty_rect_add(-1, -1, 1, 1);
  expect_rect(-5, -1, 40, 60);
  // A far box stretches the union to 1000 + 100 by 500 + 100.
  dirty_rect_add(1000, 500, 100, 100);
  expect_rect(-5, -1, 1100, 600);
}

TEST_F(DisplayTest, EmptyRectanglesAddNothingAndHugeOnesDoNotOverflow) {
  // A zero or negative width or height adds nothing.
  dirty_rect_add(10, 10, 0, 5);
  dirty_rect_add(10, 10, 5, -3);
  EXPECT_TRUE(g_dirty_rect.empty);
  // The right and bottom edges stop at INT_MAX instead of overflowing.
  dirty_rect_add(INT_MAX - 10, INT_MAX - 10, 100, 100);
  expect_rect(INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX);
}

TEST_F(DisplayTest, ScaledPathsWidenEveryCallAndStayOnTheScreen) {
  g_display.present = present_scaled;
  dirty_rect_add(0, 0, 1024, 576);
  expect_rect(0, 0, 1024, 576);

  g_dirty_rect.empty = 1;
  // Three calls with the same 10 x 10 box leave it 6 pixels larger on every side: 100 - 6 = 94 and
  // 110 + 6 = 116.
  for (int i = 0; i < 3; i++) dirty_rect_add(100, 200, 10, 10);
  expect_rect(94, 194, 116, 216);

  g_dirty_rect.empty = 1;
  g_display.present = present_smooth;
  // One call under present_smooth widens by 2 and is cut to the 1024 x 576 screen: right 13
  // becomes 15 and top 570 becomes 568, while left -7 and bottom 670 stop at 0 and 576.
  dirty_rect_add(-7, 570, 20, 100);
  expect_rect(0, 568, 15, 576);
}

TEST_F(DisplayTest, SpriteAddsItsBoxCutToItsClipRectangle) {
  auto transform = std::make_unique<Transform>();
  Sprite sprite{};
  sprite.transform = transform.get();
  const int16_t xs[4] = {50, 250, 260, 40}, ys[4] = {-20, -10, 130, 120};
  for (int i = 0; i < 4; i++) {
    transform->proj_x[i] = xs[i];
    transform->proj_y[i] = ys[i];
  }
  // Clip 100..300 by 0..100 (x and width in bytes).
  ClipRect clip{400, 0, 800, 100};
  sprite.clip = &clip;
  dirty_rect_add_sprite(&sprite);
  expect_rect(100, 0, 260, 100);

  // Wholly outside the clip: nothing.
  g_dirty_rect.empty = 1;
  ClipRect far{4000, 300, 400, 50};
  sprite.clip = &far;
  dirty_rect_add_sprite(&sprite);
  EXPECT_TRUE(g_dirty_rect.empty);

  // No clip: the screen. The lowest corner's row is drawn, so the box ends below it.
  sprite.clip = nullptr;
  dirty_rect_add_sprite(&sprite);
  expect_rect(40, 0, 260, 131);

  // A null sprite leaves the rectangle unchanged.
  dirty_rect_add_sprite(nullptr);
  expect_rect(40, 0, 260, 131);
}

TEST_F(DisplayTest, PresentCallsThePathOnlyWhenTouchedAndAlwaysEmptiesTheRectangle) {
  static int calls;
  calls = 0;
  // A lambda with no captures converts to the function pointer, so calls must be static to be
  // reached from it.
  g_display.present = [] { calls++; };
  display_init_rate_tables();
  g_now = 1000;
  g_display.last_frame_time = 0;  // long past: no wait

  // Adding a rectangle alone does not mark the frame touched: present skips the path but still
  // empties the rectangle.
  dirty_rect_add(1, 2, 3, 4);
  display_present();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(g_dirty_rect.empty);

  uint32_t* pixels = nullptr;
  DirtyRect* dirty = nullptr;
  g_display.frame_lock = [](int* w, int* h, uint32_t** p) {
    static uint32_t pixel;
    *w = 1024;
    *h = 576;
    *p = &pixel;
  };
  g_display.frame_unlock = fake_present;
  int w = 0, h = 0;
  // Lock and unlock mark the frame touched, so the next present calls the path once and clears the
  // mark.
  display_lock_frame(&w, &h, &pixels, &dirty);
  display_unlock_frame();
  EXPECT_EQ(dirty, &g_dirty_rect);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(g_display.frame_touched, 1);
  g_display.last_frame_time = 0;  // long past again: the test clock stands still
  display_present();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g_display.frame_touched, 0);
  // last_frame_time takes the clock reading at present.
  EXPECT_EQ(g_display.last_frame_time, 1000u);
}

TEST_F(DisplayTest, PacingWaitFollowsFramePeriodAndSpeed) {
  display_init_rate_tables();
  // The default rate is index 4: 16 ms, 60 fps.
  EXPECT_EQ(g_display.frame_rate_index, 4);
  EXPECT_EQ(g_display.frame_ms[4], 16);
  EXPECT_EQ(g_display.frame_fps[4], 60.0);
  struct Case {
    int speed_index, skip, os_code, state;
    uint32_t last, now;
    int wait;
  } cases[] = {
      {3, 0, 0, STATE_RUNNING, 100, 105, 11},           // 1.0: 16 - 5
      {3, 0, 0, STATE_RUNNING, 100, 116, 0},            // exactly one period
      {3, 0, 0, STATE_RUNNING, 100, 140, 0},            // late
      {1, 0, 0, STATE_RUNNING, 100, 100, 32},           // 0.5
      {2, 0, 0, STATE_RUNNING, 100, 101, 20},           // 0.75: 21.33 - 1, truncated
      {12, 0, 0, STATE_RUNNING, 100, 100, 0},           // 32.0: 0.5 truncates to none
      {3, 1, OS_WIN7, STATE_RUNNING, 100, 100, 1},      // skip on Windows 7: 16.0
      {3, 1, OS_UNKNOWN, STATE_RUNNING, 100, 100, 0},   // skip elsewhere: 32.0
      {1, 1, 0, STATE_SYSTEM_SCRIPT, 100, 104, 12},     // system scene: 1.0 always
      {3, 0, 0, STATE_RUNNING, 0xFFFFFFFAu, 2, 8},      // the clock wrapped: 8 ms passed
      {3, 0, 0, STATE_RUNNING, 200, 100, 0},            // stamp ahead of the clock
  };
  // Each case sets the speed, skip, system and state globals before asking for the wait; the
  // expected wait is the period divided by the speed, minus the time passed, truncated and never
  // below 0.
  for (const Case& c : cases) {
    g_play_speed_index = c.speed_index;
    g_skip_mode = c.skip;
    g_system.os_code = c.os_code;
    g_state = c.state;
    g_display.last_frame_time = c.last;
    EXPECT_EQ(display_frame_wait(c.now), c.wait)
        << c.speed_index << " " << c.skip << " " << c.state << " " << c.last << " " << c.now;
  }
  // Restores the globals so later tests see speed index 3 (1.0), no skip and state 0.
  g_play_speed_index = 3;
  g_skip_mode = 0;
  g_system.os_code = 0;
  g_state = 0;
}

uint32_t pace_one_frame(void*) {
  display_pace_frame();
  return 0;
}

TEST_F(DisplayTest, PacingWaitsOnTheTestClock) {
  ASSERT_EQ(system_events_create(), 1);
  display_init_rate_tables();  // 16 ms at speed 1.0
  g_play_speed_index = 3;
  g_now = 2000;
  g_display.last_frame_time = 2000;
  // The pacing thread must be seen waiting on the clock before the test moves it; the 5 s loop
  // only bounds the poll.
  Handle t = thread_start(pace_one_frame, nullptr, 1, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!thread_waits_on_clock(t) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(thread_waits_on_clock(t), 1);
  // 2015 is 15 ms after the last frame, one short of the period, so the thread must still be
  // waiting after 30 ms of real time.
  g_now = 2015;
  clock_source_changed();
  EXPECT_EQ(wait_one_real(t, 30), WAIT_TIMEOUT);
  g_now = 2016;
  clock_source_changed();
  ASSERT_EQ(wait_one_real(t, 5000), WAIT_OBJECT_0);
  // After the wait, last_frame_time is the test clock's reading when the wait ended.
  EXPECT_EQ(g_display.last_frame_time, 2016u);
  handle_close(t);
  system_events_close();
}

TEST_F(DisplayTest, StateChangeEndsAPacingWaitAtOnce) {
  ASSERT_EQ(system_events_create(), 1);
  display_init_rate_tables();
  g_display.frame_rate_index = 12;  // 500 ms
  g_play_speed_index = 1;           // 0.5: a 1 s wait
  // The clock starts at 5000 and advances to 5001, so 1000 - 1 = 999 ms of the wait are left.
  clock_set_test(5000);
  g_display.last_frame_time = 5000;
  clock_advance(1);
  {
    WaitThread pacing([] {
      display_pace_frame();
      return 1;
    });
    // The state changes once the pacing sleeps: a change before the wait began would be
    // reset by it, as engine_wait counts only signals raised during the wait.
    uint32_t left = 0;
    ASSERT_TRUE(pacing.asleep());
    ASSERT_TRUE(pacing.next_wait(&left));
    EXPECT_EQ(left, 999u);
    event_set(g_state_event);
    // The clock stands still: only the state change can end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pacing.done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_TRUE(pacing.done());
  }
  // The clock never moved past 5001, so only the state event ended the wait, and that time became
  // the frame stamp.
  EXPECT_EQ(clock_ms(), 5001u);
  EXPECT_EQ(g_display.last_frame_time, 5001u);
  g_play_speed_index = 3;
  system_events_close();
}

}  // namespace
