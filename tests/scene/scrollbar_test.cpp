// Scroll bar operations on a bar made by the constructor: a horizontal track from x 100 to
// 201 at y 200 (points 100..200, last index 100) with a 20x10 thumb, the pointer given by
// the test. A drag maps the pointer over the track plus the thumb's width (121 px).
#include <vector>

#include "core/wndproc.h"
#include "platform/window.h"
#include "scene/create.h"
#include "scene/scrollbar.h"
#include "scene_fixture.h"

namespace {

int g_px = 0, g_py = 0;
std::vector<uint32_t> g_frame(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
constexpr uint32_t kThumbColour = 0xCC3300;

class ScrollbarTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_scrollbar_pointer = [](int* x, int* y) {
      *x = g_px;
      *y = g_py;
      return 1;
    };
    g_display.frame_lock = [](int* w, int* h, uint32_t** p) {
      *w = FRAME_WIDTH;
      *h = FRAME_HEIGHT;
      *p = g_frame.data();
    };
    g_display.frame_unlock = [] {};
    g_system.cursor.shape = IDC_ARROW;
  }
  void TearDown() override {
    g_display.frame_lock = nullptr;
    g_display.frame_unlock = nullptr;
    g_input_held.store(0);
    SceneFixture::TearDown();
  }

  // A bar with `last + 1` track points from x 100, thumb at index 0, active.
  SceneObject* make_bar(int last, const char* style = "HORIZONTAL") {
    Sprite* thumb = sprite_from_new_image(20, 10, kThumbColour, 255);
    thumb->image->format = 0;
    bool vertical = style[0] != 'H';
    // The walk stops short of the far end: last + 2 points away gives last + 1 points.
    int x2 = vertical ? 100 : 101 + last, y2 = vertical ? 201 + last : 200;
    EXPECT_EQ(obj_create_scrollbar(1, "bar", "", "", 0, 100, 200, x2, y2, 0, style, thumb), 1);
    SceneObject* o = find("bar");
    o->scrollbar->active = 1;
    return o;
  }

  // The left edge of the thumb as drawn into the frame on row 205, or -1.
  static int drawn_thumb_x(Sprite* thumb) {
    std::fill(g_frame.begin(), g_frame.end(), 0u);
    g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
    sprite_draw(thumb, nullptr);
    for (int x = 0; x < FRAME_WIDTH; x++)
      if ((g_frame[size_t(205) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF) == kThumbColour) return x;
    return -1;
  }
};

enum Op { INC, DEC, PAGE_NEXT, PAGE_PREV, TO_END, TO_START, DRAG_UP, DRAG_DOWN };

TEST_F(ScrollbarTest, TableOfOperations) {
  SceneObject* o = make_bar(100);
  Scrollbar* bar = o->scrollbar;
  ASSERT_EQ(bar->last_index, 100);
  struct Row {
    const char* what;
    Op op;
    int px, py;
    int result, index, thumb_x, shape;
  };
  const int H = IDC_HAND, A = IDC_ARROW;
  const Row rows[] = {
      {"page forward: 5 % of 100", PAGE_NEXT, 0, 0, 1, 5, 105, A},
      {"increment", INC, 0, 0, 1, 6, 106, A},
      {"decrement", DEC, 0, 0, 1, 5, 105, A},
      {"to end", TO_END, 0, 0, 1, 100, 200, A},
      {"increment at the end", INC, 0, 0, 0, 100, 200, A},
      {"page forward at the end", PAGE_NEXT, 0, 0, 0, 100, 200, A},
      {"page back lands under the pointer", PAGE_PREV, 196, 205, 1, 95, 195, H},
      {"released off the thumb", DRAG_UP, 50, 50, 0, 95, 195, A},
      {"to start", TO_START, 0, 0, 1, 0, 100, A},
      {"page back at 0", PAGE_PREV, 0, 0, 0, 0, 100, A},
      {"decrement at 0", DEC, 0, 0, 0, 0, 100, A},
      {"released over the thumb", DRAG_UP, 105, 205, 0, 0, 100, H},
      {"press on the thumb: 10 / 121 of the track", DRAG_DOWN, 110, 205, 1, 8, 108, H},
      {"dragged past the end", DRAG_DOWN, 400, 300, 1, 100, 200, H},
      {"dragged to the middle", DRAG_DOWN, 160, 300, 1, 49, 149, H},
      {"dragged before the start", DRAG_DOWN, 90, 0, 1, 0, 100, H},
      {"released away", DRAG_UP, 90, 0, 0, 0, 100, A},
      {"track press after the thumb pages forward", DRAG_DOWN, 180, 205, 1, 5, 105, A},
      {"track press the thumb reaches starts a drag", DRAG_DOWN, 126, 205, 0, 10, 110, H},
      {"the drag goes on", DRAG_DOWN, 140, 205, 1, 33, 133, H},
      {"released over the thumb", DRAG_UP, 140, 205, 0, 33, 133, H},
      {"track press before the thumb pages back", DRAG_DOWN, 104, 205, 1, 28, 128, A},
      {"released", DRAG_UP, 104, 205, 0, 28, 128, A},
      // The band is the thumb's rows 200 to 209: its first and last rows take a track
      // press, the rows just outside it do not.
      {"track press on the band's first row", DRAG_DOWN, 104, 200, 1, 23, 123, A},
      {"released", DRAG_UP, 104, 200, 0, 23, 123, A},
      {"track press on the band's last row", DRAG_DOWN, 104, 209, 1, 18, 118, A},
      {"released", DRAG_UP, 104, 209, 0, 18, 118, A},
      {"press a row above the band", DRAG_DOWN, 104, 199, 0, 18, 118, A},
      {"press a row below the band", DRAG_DOWN, 104, 210, 0, 18, 118, A},
      {"press outside the thumb's band", DRAG_DOWN, 180, 230, 0, 18, 118, A},
      {"press beyond the track end", DRAG_DOWN, 230, 205, 0, 18, 118, A},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_px = r.px;
    g_py = r.py;
    int result = -1;
    switch (r.op) {
      case INC: result = scrollbar_increment(bar); break;
      case DEC: result = scrollbar_decrement(bar); break;
      case PAGE_NEXT: result = scrollbar_page_next(bar); break;
      case PAGE_PREV: result = scrollbar_page_prev(bar); break;
      case TO_END: result = scrollbar_to_end(bar); break;
      case TO_START: result = scrollbar_to_start(bar); break;
      case DRAG_UP: result = scrollbar_drag(bar, 0); break;
      case DRAG_DOWN: result = scrollbar_drag(bar, 1); break;
    }
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(bar->current_index, r.index);
    EXPECT_EQ(drawn_thumb_x(bar->thumb), r.thumb_x);
    EXPECT_EQ(g_system.cursor.shape.load(), r.shape);
    EXPECT_EQ(g_hover_object, r.shape == H ? o : nullptr);
  }
}

TEST_F(ScrollbarTest, AHeldTrackPressPagesOnlyTheWayItBegan) {
  // Last index 600: a page of 30 points carries the 20-pixel thumb past the pointer.
  SceneObject* o = make_bar(600);
  Scrollbar* bar = o->scrollbar;
  g_px = 125;
  g_py = 205;
  EXPECT_EQ(scrollbar_drag(bar, 1), 1);
  EXPECT_EQ(bar->current_index, 30);
  EXPECT_EQ(scrollbar_drag(bar, 1), 0) << "held on, the thumb is not paged back";
  EXPECT_EQ(bar->current_index, 30);
  EXPECT_EQ(scrollbar_drag(bar, 0), 0);
  EXPECT_EQ(scrollbar_drag(bar, 1), 1) << "a new press pages toward the pointer";
  EXPECT_EQ(bar->current_index, 0);
}

TEST_F(ScrollbarTest, ShortTracksInactiveBarsAndBarsWithoutTrack) {
  // Last index 10: a page is 10 x 0.05 truncated, no move, but the operation reports one.
  SceneObject* o = make_bar(10);
  Scrollbar* bar = o->scrollbar;
  EXPECT_EQ(scrollbar_page_next(bar), 1);
  EXPECT_EQ(bar->current_index, 0);

  using Operation = int (*)(Scrollbar*);
  const Operation ops[] = {scrollbar_increment, scrollbar_decrement, scrollbar_page_next,
                           scrollbar_page_prev, scrollbar_to_end,    scrollbar_to_start};
  auto refuses_all = [&](const char* what) {
    SCOPED_TRACE(what);
    for (int start : {0, 5}) {
      bar->current_index = start;
      for (Operation op : ops) EXPECT_EQ(op(bar), 0);
      g_px = 105, g_py = 205;
      EXPECT_EQ(scrollbar_drag(bar, 1), 0);
      EXPECT_EQ(bar->current_index, start);
    }
  };
  bar->active = 0;
  refuses_all("inactive");
  bar->active = 1;
  bar->last_index = -1;
  refuses_all("no track points");
  bar->last_index = 10;
  Point3* track = bar->track;
  bar->track = nullptr;
  refuses_all("no track");
  bar->track = track;
}

TEST_F(ScrollbarTest, VerticalBarsAndTheWidgetSlots) {
  SceneObject* o = make_bar(100, "VERTICAL");
  Scrollbar* bar = o->scrollbar;
  ASSERT_EQ(bar->orientation, SCROLL_VERTICAL);
  // The slots hold the operations on the object; the drag slot takes the pressed state.
  EXPECT_EQ(bar->increment, static_cast<ObjSlot>(scrollbar_increment));
  EXPECT_EQ(bar->drag, static_cast<int (*)(SceneObject*, int)>(scrollbar_drag));
  EXPECT_EQ(bar->page_next(o), 1);
  EXPECT_EQ(bar->thumb->y, 205);
  EXPECT_EQ(bar->thumb->x, 100);
  g_px = 105, g_py = 207;
  EXPECT_EQ(bar->drag(o, 1), 1);  // (207 - 200) / (101 + 10) x 100
  EXPECT_EQ(bar->current_index, 6);
  EXPECT_EQ(bar->thumb->y, 206);
  EXPECT_EQ(bar->drag(o, 0), 0);
  EXPECT_EQ(bar->dragging, 0);
}

}  // namespace
