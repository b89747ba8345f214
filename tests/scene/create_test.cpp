// Object constructors, the position parser, window clipping and the records only scene
// objects hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/thread.h"
#include "graphics/present.h"
#include "graphics/stencil.h"
#include "scene/block.h"
#include "scene/create.h"
#include "scene/tween.h"
#include "scene_fixture.h"
#include "scoped.h"

namespace {

// Stand-ins for the records of the text, sound and movie modules: each knows its owner.
struct FakeText {
  // Null until obj_create_text binds the record through the text_set_owner hook; the failure test
  // checks it is still null after every refused constructor.
  SceneObject* owner = nullptr;
};
struct FakeSound {
  SceneObject* owner = nullptr;
};
struct FakeMovie {
  SceneObject* owner = nullptr;
  Sprite* frame = nullptr;
};

// Counts movie_close calls; SetUp zeroes it, the kinds test expects 1 after the tree goes, and
// each failed movie create must add exactly 1.
int g_movies_closed = 0;
// Counts glyph_cache_remove calls, one per id, so removing the font made with ids 7 and 9 brings
// it to 2.
int g_glyphs_removed = 0;
// What backlog_read_layout reports; the "backlog open" case sets it to 0 to make
// obj_create_backlog refuse, and SetUp and the failure loop put it back to 1.
int g_backlog_layout = 1;

// The scene code only sees the opaque TextObject, SoundChannel and MovieTexture pointers; these
// casts are valid only because every such pointer in these tests started as one of the Fake
// records.
FakeText* as_text(const TextObject* t) { return (FakeText*)t; }
FakeSound* as_sound(const SoundChannel* s) { return (FakeSound*)s; }
FakeMovie* as_movie(const MovieTexture* m) { return (FakeMovie*)m; }

void install_module_hooks() {
  SceneHooks& h = g_scene_hooks;
  h.text_owner = [](const TextObject* t) { return as_text(t)->owner; };
  h.text_free = [](TextObject** holder) {
    delete as_text(*holder);
    *holder = nullptr;
  };
  h.sound_owner = [](const SoundChannel* s) { return as_sound(s)->owner; };
  h.sound_release = [](SoundChannel** holder) {
    delete as_sound(*holder);
    *holder = nullptr;
  };
  h.movie_owner = [](const MovieTexture* m) { return as_movie(m)->owner; };
  h.movie_sprite = [](const MovieTexture* m) { return as_movie(m)->frame; };
  // The frame Sprite is the movie's until an object takes it with the movie.
  h.movie_close = [](MovieTexture** holder) {
    // The frame is released only while no object holds the movie; once an object has taken it,
    // that object also holds the frame as its own Sprite.
    FakeMovie* m = as_movie(*holder);
    if (!m->owner) sprite_release(&m->frame);
    delete m;
    *holder = nullptr;
    // Counted on every close, owned or not, so both the deletion path and the failed-create path
    // show up here.
    g_movies_closed++;
  };
  // Ignores the id and reports success; only the number of calls matters to the tests.
  h.glyph_cache_remove = [](int) { g_glyphs_removed++; return 1; };
  CreateHooks& c = g_create_hooks;
  c.text_set_owner = [](TextObject* t, SceneObject* o) { as_text(t)->owner = o; };
  c.sound_set_owner = [](SoundChannel* s, SceneObject* o) { as_sound(s)->owner = o; };
  c.movie_set_owner = [](MovieTexture* m, SceneObject* o) { as_movie(m)->owner = o; };
  // Read by obj_create_backlog: a zero from here makes it refuse.
  c.backlog_read_layout = [] { return g_backlog_layout; };
}

// A w x h Sprite that nobody owns yet, as the command handlers hand them over. Widths that
// are not a multiple of 4 are set after the allocation (which rounds them up).
Sprite* loose_sprite(int w, int h, uint32_t alpha = 255) {
  // Pass alpha 0 for an image whose every pixel is transparent, as the framed-image and mask tests
  // do.
  Sprite* s = sprite_from_new_image(w, h, 0x204060, alpha);
  s->image->width = s->image->nominal_width = w;
  // Sizes the transform from the nominal w and h, not from the rounded width the allocation used.
  transform_init(w, h, s->transform);
  return s;
}

// A bare Image with no Sprite, owned by the caller until a constructor takes it; cube faces and
// the loaded-image kind use these and release them with image_release.
Image* face(int w, int h, uint32_t colour) {
  Image* image = image_create(w, h, colour, 255);
  image->width = image->nominal_width = w;
  return image;
}

// The tree of a context as text: name(children) in sibling order.
std::string tree_text(const SceneObject* first) {
  std::string s;
  // Walks siblings through next and recurses into first_child, so a root a with children b and d
  // followed by a sibling s reads "a(b,d),s".
  for (const SceneObject* o = first; o; o = o->next) {
    s += o->name;
    if (o->first_child) s += "(" + tree_text(o->first_child) + ")";
    // The comma goes only between siblings, never after the last one.
    if (o->next) s += ",";
  }
  return s;
}

class CreateTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    // Starts from an empty hook table so a hook set by an earlier test cannot linger into this
    // one.
    g_create_hooks = CreateHooks{};
    install_module_hooks();
    // The counters are globals the hooks bump, so each test starts them from zero.
    g_movies_closed = g_glyphs_removed = 0;
    g_backlog_layout = 1;
    // The root window clipped by its (absent) parent is the screen, as scene_init leaves it.
    g_root_window.parent_w = FRAME_WIDTH;
    g_root_window.parent_h = FRAME_HEIGHT;
    // The global device is pointed at a 320x200 device owned by the fixture; the "no 3D device"
    // case nulls it and the failure loop points it back at device_.
    saved_device_ = g_d3d_device;
    device_ = D3dDevice{320, 200, nullptr, nullptr};
    g_d3d_device = &device_;
  }
  void TearDown() override {
    // The objects go while the module hooks can still free what they own.
    scene_root_remove(1);
    // Deletion leaves the join of an ended process thread pending, so the removal above may queue
    // joins that must run before the next test.
    process_join_pending();
    // Cleared only after the tree is gone, since removal frees texts, sounds and movies through
    // these hooks.
    g_create_hooks = CreateHooks{};
    g_d3d_device = saved_device_;
    SceneFixture::TearDown();
  }

  static std::string scene_text() {
    // The object tree of context 1, then every name listed in context 0; comparing this before and
    // after a refused create shows both a stray object and a stray registered name.
    std::string s = tree_text(root_first_object(1)) + " |";
    for (const std::string& n : list_names(0)) s += " " + n;
    return s;
  }

  D3dDevice device_{};
  D3dDevice* saved_device_ = nullptr;
  // As a member initialiser this runs at construction, before SetUp has cleared and refilled
  // g_create_hooks.
  ScopedRestore<CreateHooks> create_hooks_{g_create_hooks};
};

// ---- Position parser ----

struct PositionCase {
  const char* parent;  // "p": relative, Sprite 100x60 at (200, 100); "n": not relative at
                       // (300, 300); "w": relative window (50, 40, 300, 200)
  bool own_sprite;     // the object's own Sprite is 41x31
  std::string x, y;
  // The return expected from obj_parse_position; ex and ey are checked only when it is 1.
  int ok;
  int ex, ey;
};

TEST_F(CreateTest, PositionTextsPlaceTheObject) {
  SceneObject* p = make("p");
  give_sprite(p, 100, 60, 200, 100);
  // The parent's position is also the start integers add to, because p is relative: "100","50"
  // gives 200+100 and 100+50, i.e. (300, 150).
  p->x = 200;
  p->y = 100;
  SceneObject* n = make("n");
  n->relative = 0;
  n->x = n->y = 300;
  ASSERT_EQ(obj_create_window(1, "w", "", "", "TRUE", 0, "50", "40", "300", "200"), 1);

  // 510 zeros then 7 reads as 7, so it lands at 200+7=207; one zero more, 512 bytes, and the text
  // is refused whatever its value.
  const std::string long_digits = std::string(510, '0') + "7";  // 511 bytes
  const std::string too_long = std::string(511, '0') + "7";     // 512 bytes
  // Worked percentages use a 1024x576 screen: "@50%" gives 200+512=712 and 100+288=388; "@-10%"
  // gives 100-57=43 with the fraction dropped.
  const PositionCase cases[] = {
      // Integers add to the start: the parent's position when it is relative.
      {"p", true, "100", "50", 1, 300, 150},
      {"p", true, "-20", "+5", 1, 180, 105},
      {"n", true, "100", "50", 1, 100, 50},
      {"p", true, long_digits, "0", 1, 207, 100},
      // '@' with an integer: the parent's position plus it, relative or not.
      {"p", true, "@100", "@-20", 1, 300, 80},
      {"n", true, "@100", "@0", 1, 400, 300},
      // '@' with a unit adds to the start; other characters are skipped like digits.
      {"p", true, "@50%", "@50%", 1, 712, 388},
      {"p", true, "@10P", "@5P", 1, 210, 105},
      {"p", true, "@5X%", "@-10%", 1, 251, 43},
      {"p", true, "@12AB", "@X", 1, 200, 100},
      // '#' centres the object's Sprite on the screen.
      {"p", true, "#0%", "#0%", 1, 492, 273},
      {"p", true, "#10P", "#10P", 1, 502, 283},
      {"p", true, "#50%", "#50%", 1, 1004, 561},
      {"p", false, "#0%", "0", 0, 0, 0},
      // Keywords against the parent's Sprite, odd own size 41x31 (halves 20 and 15).
      {"p", true, "INLEFT", "INTOP", 1, 200, 100},
      {"p", true, "INRIGHT", "INBOTTOM", 1, 259, 129},
      {"p", true, "ONLEFT", "ONTOP", 1, 180, 85},
      {"p", true, "ONRIGHT", "ONBOTTOM", 1, 280, 145},
      {"p", true, "OUTLEFT", "OUTTOP", 1, 159, 69},
      {"p", true, "OUTRIGHT", "OUTBOTTOM", 1, 300, 160},
      {"p", true, "INHERIT", "INHERIT", 1, 230, 115},
      {"p", true, "CENTER", "MIDDLE", 1, 492, 273},
      {"n", true, "CENTER", "MIDDLE", 1, 492, 273},
      {"p", true, "inleft", "intop", 1, 200, 100},
      {"p", true, "INLEFT 9", "INTOP\t9", 1, 200, 100},
      // Against the screen (parent neither with a Sprite nor relative) and a window.
      {"n", true, "INRIGHT", "INBOTTOM", 1, 983, 545},
      {"w", true, "INRIGHT", "INBOTTOM", 1, 309, 209},
      {"w", false, "INLEFT", "INTOP", 1, 50, 40},
      // Refused.
      {"p", true, "INLEFTX", "INTOP", 0, 0, 0},
      {"p", true, "INLEFT", "INTOPX", 0, 0, 0},
      {"p", true, "", "0", 0, 0, 0},
      {"p", true, "LEFT", "0", 0, 0, 0},
      {"p", true, too_long, "0", 0, 0, 0},
      {"p", true, "0", too_long, 0, 0, 0},
  };
  // Each case gets a fresh "parent/c" child, so no position from an earlier case carries over; the
  // child is deleted at the end of the pass.
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " [" + c.x.substr(0, 12) + "] [" + c.y.substr(0, 12) +
                 "]");
    const std::string path = std::string(c.parent) + "/c";
    SceneObject* o = make(path.c_str());
    ASSERT_NE(o, nullptr);
    if (c.own_sprite) {
      Sprite* s = give_sprite(o, 41, 31);
      // Set after the allocation so the odd width 41 is what the parser sees; the half widths used
      // are 41/2=20 and 31/2=15, e.g. ONLEFT is 200-20=180 and CENTER is 512-20=492.
      s->image->width = 41;
    }
    // Keyword rows against p: INRIGHT is 200+100-41=259, OUTLEFT 200-41=159, INHERIT centres on p
    // as 250-20=230.
    ASSERT_EQ(obj_parse_position(c.x.c_str(), c.y.c_str(), o), c.ok);
    if (c.ok) {
      EXPECT_EQ(o->x, c.ex);
      EXPECT_EQ(o->y, c.ey);
      const SceneObject* parent = o->parent;
      // The base recorded is the parent's position only under a relative parent; "n" cases record
      // 0.
      EXPECT_EQ(o->base_x, parent->relative ? parent->x : 0);
      EXPECT_EQ(o->base_y, parent->relative ? parent->y : 0);
    }
    obj_delete(o, 1);
  }
  // A null object is refused rather than followed.
  EXPECT_EQ(obj_parse_position("0", "0", nullptr), 0);
}

// ---- Windows ----

TEST_F(CreateTest, WindowsClipToTheirParentsAndTheScreen) {
  // Window positions are relative to their parent window, so b at "350","250" inside a at
  // (100,100) sits at (450, 350).
  ASSERT_EQ(obj_create_window(1, "a", "", "", "TRUE", 0, "100", "100", "400", "300"), 1);
  ASSERT_EQ(obj_create_window(1, "a/b", "", "", "TRUE", 0, "350", "250", "200", "100"), 1);
  ASSERT_EQ(obj_create_window(1, "a/b/d", "", "", "TRUE", 0, "0", "0", "100", "100"), 1);
  ASSERT_EQ(obj_create_window(1, "s", "", "", "TRUE", 0, "-100", "500", "300", "200"), 1);
  SceneObject* a = find("a");
  SceneObject* b = find("a/b");
  SceneObject* d = find("a/b/d");
  SceneObject* s = find("s");

  // rect_* is the window's full rectangle, parent_* that rectangle cut by the parent, screen_* the
  // part left on screen.
  auto rects = [](const ClipWindow* w) {
    return std::vector<int>{w->rect_x,   w->rect_y,   w->rect_w,   w->rect_h,
                            w->parent_x, w->parent_y, w->parent_w, w->parent_h,
                            w->screen_x, w->screen_y, w->screen_w, w->screen_h};
  };
  // clip24 and clip32 hold the visible part in bytes for 3- and 4-byte pixels: b's x 450 becomes
  // 1350 and 1800, its visible width 50 becomes 150 and 200.
  auto bytes = [](const ClipWindow* w) {
    return std::vector<int>{w->clip24.x, w->clip24.y, w->clip24.width, w->clip24.height,
                            w->clip32.x, w->clip32.y, w->clip32.width, w->clip32.height};
  };
  EXPECT_EQ(rects(a->window),
            (std::vector<int>{100, 100, 400, 300, 100, 100, 400, 300, 100, 100, 400, 300}));
  // b at (450, 350) is cut by a's right and bottom edges.
  EXPECT_EQ(rects(b->window),
            (std::vector<int>{450, 350, 200, 100, 450, 350, 50, 50, 450, 350, 50, 50}));
  // Only x and width are scaled by the pixel size; y and height stay in rows.
  EXPECT_EQ(bytes(b->window), (std::vector<int>{1350, 350, 150, 50, 1800, 350, 200, 50}));
  EXPECT_EQ(rects(d->window),
            (std::vector<int>{450, 350, 100, 100, 450, 350, 50, 50, 450, 350, 50, 50}));
  // s hangs over the left and bottom edges of the screen.
  EXPECT_EQ(rects(s->window),
            (std::vector<int>{-100, 500, 300, 200, 0, 500, 200, 76, 0, 500, 200, 76}));
  EXPECT_EQ(bytes(s->window), (std::vector<int>{0, 500, 600, 76, 0, 500, 800, 76}));

  // Each window's shape clips to its parent's rows; objects inside draw to its rectangles.
  EXPECT_EQ(a->window->transform.clip_shape, nullptr);
  // A child window's clip shape is its parent's row range, and its own row range is its span's
  // edge, so the cut passes down the chain.
  EXPECT_EQ(b->window->transform.clip_shape, a->window->row_range);
  EXPECT_EQ(b->window->row_range, b->window->transform.span.edge);
  EXPECT_EQ(b->window->owner, b);

  // Moving a re-clips the chain of first children.
  a->x = 200;
  ASSERT_EQ(obj_update_clip(a), 1);
  EXPECT_EQ(a->window->rect_x, 200);
  EXPECT_EQ(rects(b->window),
            (std::vector<int>{450, 350, 200, 100, 450, 350, 150, 50, 450, 350, 150, 50}));
  EXPECT_EQ(d->window->parent_w, 100);
  // A null object is refused with 0.
  EXPECT_EQ(obj_update_clip(nullptr), 0);
}

std::vector<std::pair<DrawProxy*, const DrawProxy*>> g_renders;
// Records each proxy render with the parent proxy it was given and reports success.
int record_render(DrawProxy* proxy, const DrawProxy* parent) {
  g_renders.emplace_back(proxy, parent);
  return 1;
}

TEST_F(CreateTest, WindowUpdateRendersTheFirstChildsProxy) {
  ASSERT_EQ(obj_create_window(1, "a", "", "", "TRUE", 0, "0", "0", "100", "100"), 1);
  SceneObject* a = find("a");
  SceneObject* m = make("a/m");
  DrawProxy own{}, parent{};
  // a's proxy is the one handed as parent when the child's proxy renders.
  a->proxy = &parent;
  m->proxy = &own;
  m->on_proxy_render = record_render;
  g_renders.clear();
  obj_update_clip(a);
  ASSERT_EQ(g_renders.size(), 1u);
  EXPECT_EQ(g_renders[0].first, &own);
  EXPECT_EQ(g_renders[0].second, &parent);
  // Besides rendering, the update marks the child's proxy for redraw.
  EXPECT_EQ(own.redraw, 1);
  // The proxies are stack locals, so they are unhooked before the objects are removed in TearDown.
  a->proxy = m->proxy = nullptr;
  m->on_proxy_render = nullptr;
}

TEST_F(CreateTest, ScaledOrRotatedWindowsTakeTheBoxOfTheirCorners) {
  ASSERT_EQ(obj_create_window(1, "a", "", "", "TRUE", 0, "300", "200", "200", "100"), 1);
  ClipWindow* w = find("a")->window;
  // Half size about the centre (400, 250).
  w->transform.scale_x = w->transform.scale_y = 500;
  obj_update_clip(find("a"));
  EXPECT_EQ((std::vector<int>{w->rect_x, w->rect_y, w->rect_w, w->rect_h}),
            (std::vector<int>{350, 225, 100, 49}));

  // Turned almost edge-on about y: a box one pixel wide has no width, and with unscaled
  // sides and an odd half height (25) the bottom reaches one row lower.
  ASSERT_EQ(obj_create_window(1, "b", "", "", "TRUE", 0, "300", "200", "120", "50"), 1);
  ClipWindow* v = find("b")->window;
  // The angle is in degrees about the y axis; 89 leaves almost no width.
  v->transform.rot_y = 89;
  obj_update_clip(find("b"));
  EXPECT_EQ((std::vector<int>{v->rect_x, v->rect_y, v->rect_w, v->rect_h}),
            (std::vector<int>{359, 199, 0, 52}));
}

// A shaken window's clip goes with every swing, so what the window holds is cut where the
// window is drawn, and it comes back to the window's place at the end.
TEST_F(CreateTest, AShakenWindowsClipGoesWithEverySwingAndComesBack) {
  ASSERT_EQ(obj_create_window(1, "w", "", "", "TRUE", 0, "300", "200", "200", "100"), 1);
  SceneObject* o = find("w");
  ClipWindow* w = o->window;
  SceneRequest r{};
  r.time = 500;
  // The upper 16 bits carry the swing size that the ±12 checks below look for.
  r.params[0] = r.params[1] = int((12u << 16) | 5u);
  // Starting from the fixture clock makes the first step measure exactly 16 ms.
  o->last_step_time = g_fixture_now;
  tween_setup_shake(o, &r);
  ASSERT_EQ(o->on_shake, tween_step_shake);
  o->shake.enabled = 1;
  std::vector<int> swings;
  // 60 steps of 16 ms run 960 ms, well past the 500 ms shake, so the loop also sees it end.
  for (int call = 0; call < 60; call++) {
    g_fixture_now += 16;
    o->on_shake(o);
    o->last_step_time = g_fixture_now;
    // On every step the rectangle and the screen origin follow the swung origin together, so
    // children are cut where the window is drawn.
    ASSERT_EQ((std::vector<int>{w->rect_x, w->rect_y, w->screen_x, w->screen_y}),
              (std::vector<int>{w->origin_x, w->origin_y, w->origin_x, w->origin_y}))
        << "call " << call;
    if (w->origin_x != 300) swings.push_back(w->origin_x - 300);
    // Shaking moves only the window's origin, never the object's own position.
    ASSERT_EQ(o->x, 300);
  }
  EXPECT_NE(std::find(swings.begin(), swings.end(), 12), swings.end());
  EXPECT_NE(std::find(swings.begin(), swings.end(), -12), swings.end());
  EXPECT_EQ((std::vector<int>{w->rect_x, w->rect_y, w->rect_w, w->rect_h}),
            (std::vector<int>{300, 200, 200, 100}));
}

TEST_F(CreateTest, WindowFlagAndSizes) {
  struct Case {
    const char* flag;
    const char* width;
    const char* height;
    int ok;
    int relative;
  };
  const Case cases[] = {
      {"TRUE", "10", "10", 1, 1}, {"true", "10", "10", 1, 1}, {"True", "10", "10", 1, 1},
      {"TRUE1", "10", "10", 1, 0}, {"", "10", "10", 1, 0},     {nullptr, "10", "10", 1, 0},
      {"TRUE", "0", "10", 1, 1},   {"TRUE", "10", "-1", 0, 0}, {"TRUE", "1.5", "10", 0, 0},
      {"TRUE", "", "10", 0, 0},    {"TRUE", "10", nullptr, 0, 0}, {"TRUE", "1", "1", 1, 1},
      {"TRUE", "0", "0", 1, 1},    {"TRUE", "-1", "0", 0, 0},
  };
  SceneObject* p = make("p");
  p->x = 30;
  p->y = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag ? c.flag : "(null)") + " " + (c.width ? c.width : "-") +
                 "x" + (c.height ? c.height : "-"));
    // Taken before each attempt so a refused window can be shown to have left nothing behind.
    const std::string before = scene_text();
    ASSERT_EQ(obj_create_window(1, "p/w", "", "", c.flag, 0, "5", "5", c.width, c.height), c.ok);
    if (!c.ok) {
      EXPECT_EQ(scene_text(), before);
      continue;
    }
    SceneObject* w = find("p/w");
    EXPECT_EQ(w->relative, c.relative);
    // The base is p's x (30) only for a relative window; either way the object's x is 5 from p's
    // 30, i.e. 35.
    EXPECT_EQ(w->base_x, c.relative ? 30 : 0);
    EXPECT_EQ(w->x, 35);
    obj_delete(w, 1);
  }
}

// ---- The kinds ----

int params6[6] = {1, 2, 3, 4, 5, 6};

TEST_F(CreateTest, EachKindGetsItsSlotsAndFlags) {
  SceneBlock block;
  // The process constructor is handed a block already marked as starting.
  block.state.store(BLOCK_PROCESS_STARTING);
  int* glyphs = static_cast<int*>(mem_alloc(3 * sizeof(int)));
  // These ids become the font's; removing the tree calls the glyph cache once per id.
  glyphs[0] = 7;  // two ids
  glyphs[1] = 9;
  FakeText* text = new FakeText;
  FakeSound* sound = new FakeSound;
  FakeMovie* movie = new FakeMovie{nullptr, loose_sprite(16, 16)};
  Image* loaded = face(8, 8, 0);
  Sprite* image_sprite = loose_sprite(16, 16);
  Sprite* thumb = loose_sprite(8, 8);
  Sprite* mask_sprite = loose_sprite(16, 16);
  Image* faces[6];
  for (Image*& f : faces) f = face(4, 4, 0x112233);
  ASSERT_EQ(obj_create_name(1, "top", "", ""), 1);
  // Children made under "top" with no depth of their own take this 7, as the text (depth -3) and
  // font rows expect.
  find("top")->z_order = 7;

  struct Case {
    const char* path;
    std::function<int()> create;
    ObjSlot draw, text, activate;
    ObjRequestSlot request;
    int appeared, relative, steps_off, z_order;
  };
  const ObjSlot idle = obj_cb_idle;
  // Columns after the slots: appeared, relative, steps_off and z_order; the camera's z_order is -1
  // whatever its z.
  const Case cases[] = {
      {"name", [] { return obj_create_name(1, "name", "ns", "CreateName(\"name\");"); }, idle,
       idle, idle, obj_request_generic, 1, 0, 1, 0},
      {"choice", [] { return obj_create_choice(1, "choice", "", "", params6); }, idle, idle,
       idle, obj_request_generic, 1, 0, 1, 0},
      {"proc", [&] { return obj_create_process(1, "proc", "", "", 4, "0", "0", &block); }, idle,
       idle, idle, obj_request_process, 1, 1, 0, 4},
      {"image", [&] { return obj_create_image(1, "image", "", "", 3, "10", "20", image_sprite); },
       obj_draw_image, idle, obj_choose_draw, obj_request_image, 0, 1, 0, 3},
      {"loaded", [&] { return obj_create_loaded_image(1, "loaded", "", "", loaded); }, idle, idle,
       idle, obj_request_generic, 1, 1, 0, 0},
      {"top/text",
       [&] {
         return obj_create_text(1, "top/text", "", "", (TextObject*)text, -3, "0", "0",
                                loose_sprite(32, 16));
       },
       obj_draw_image, obj_text_step, obj_choose_draw, obj_request_text, 0, 1, 0, 7},
      {"window",
       [] { return obj_create_window(1, "window", "", "", "TRUE", 2, "0", "0", "8", "8"); },
       idle, idle, idle, obj_request_generic, 0, 1, 0, 2},
      {"mask",
       [&] {
         return obj_create_mask(1, "mask", "", "", "FALSE", 5, "0", "0", mask_sprite, nullptr);
       },
       obj_draw_proxy, idle, nullptr, obj_request_generic, 0, 0, 0, 5},
      {"movie",
       [&] { return obj_create_movie(1, "movie", "", "", 6, "0", "0", (MovieTexture*)movie); },
       obj_draw_image, idle, obj_choose_draw, obj_request_media, 0, 1, 0, 6},
      {"cube", [&] { return obj_create_cube(1, "cube", "", "", 9, faces); }, obj_draw_cube, idle,
       idle, obj_request_image, 0, 1, 0, 9},
      {"sound", [&] { return obj_create_sound(1, "sound", "", "", (SoundChannel*)sound); }, idle,
       idle, idle, obj_request_media, 1, 1, 0, 0},
      {"top/font", [&] { return obj_create_font(1, "top/font", "", "", glyphs); }, idle, idle,
       idle, obj_request_generic, 1, 1, 0, 7},
      {"backlog", [] { return obj_create_backlog(1, "backlog", "", "", 8); }, obj_draw_backlog,
       obj_backlog_step, idle, obj_request_generic, 1, 1, 0, 8},
      {"bar",
       [&] {
         return obj_create_scrollbar(1, "bar", "", "", 1, 0, 0, 10, 0, 0, "HORIZONTAL", thumb);
       },
       obj_draw_image, obj_choose_draw, obj_choose_draw, obj_request_scrollbar, 0, 1, 0, 1},
      {"camera", [] { return obj_create_camera(1, "camera", "", "", "0", "0", "700"); }, idle,
       idle, idle, obj_request_generic, 1, 0, 0, -1},
  };
  // Cases run in order and all objects stay, so later kinds are created beside the earlier ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(c.create(), 1);
    SceneObject* o = find(c.path);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->on_draw, c.draw);
    EXPECT_EQ(o->on_text, c.text);
    EXPECT_EQ(o->on_activate, c.activate);
    EXPECT_EQ(o->on_request, c.request);
    EXPECT_EQ(o->appeared, c.appeared);
    EXPECT_EQ(o->relative, c.relative);
    EXPECT_EQ(o->steps_off, c.steps_off);
    EXPECT_EQ(o->z_order, c.z_order);
    // Nothing of these kinds animates on its own; a scroll bar's step slots re-choose its
    // draw slot every frame.
    const ObjSlot step = std::string(c.path) == "bar" ? obj_choose_draw : idle;
    for (ObjSlot slot : {o->on_fade, o->on_move, o->on_zoom, o->on_rotate, o->on_shake,
                         o->on_transition, o->on_effect_step})
      EXPECT_EQ(slot, step);
  }

  EXPECT_STREQ(find("name")->command_text, "CreateName(\"name\");");
  EXPECT_STREQ(find("name")->name_space, "ns");
  EXPECT_EQ(find("choice")->is_choice, 1);
  EXPECT_EQ(std::vector<int>(find("choice")->choice_params, find("choice")->choice_params + 6),
            (std::vector<int>{1, 2, 3, 4, 5, 6}));

  SceneObject* proc = find("proc");
  ASSERT_NE(proc->process, nullptr);
  EXPECT_EQ(proc->process->owner, proc);
  EXPECT_EQ(proc->process->block, &block);
  // The process record shares the block's event rather than making its own.
  EXPECT_EQ(proc->process->event, block.event);

  SceneObject* image = find("image");
  EXPECT_EQ(image->sprite, image_sprite);
  EXPECT_EQ(image_sprite->owner, image);
  EXPECT_EQ(image_sprite->image->owner, image);
  EXPECT_EQ(image_sprite->x, 10);
  // A root-level image draws through the root window's 32-bit clip.
  EXPECT_EQ(image_sprite->clip, &g_root_window.clip32);
  // The transform is projected from the Sprite's position, so its first x matches the 10 given.
  EXPECT_EQ(image_sprite->transform->proj_x[0], 10);

  EXPECT_EQ(find("loaded")->image, loaded);
  EXPECT_EQ(loaded->owner, find("loaded"));
  // A loaded image is held as a bare Image; no Sprite is made for it.
  EXPECT_EQ(find("loaded")->sprite, nullptr);

  EXPECT_EQ(text->owner, find("top/text"));
  EXPECT_EQ(find("top/text")->text, (TextObject*)text);

  SceneObject* mask = find("mask");
  ASSERT_NE(mask->proxy, nullptr);
  EXPECT_EQ(mask->proxy->owner, mask);
  EXPECT_EQ(mask->proxy->sprite, mask_sprite);
  // A 32-bit buffer of the 1024x576 screen: 1024*576*4 = 2359296 bytes, rows 1024*4 = 4096 bytes
  // apart.
  EXPECT_EQ(mask->proxy->byte_size, 2359296);
  EXPECT_EQ(mask->proxy->rows[1] - mask->proxy->rows[0], 4096);
  EXPECT_EQ(mask->on_proxy_render, render_stencil_composite);
  EXPECT_EQ(mask->sprite, mask_sprite);

  SceneObject* mov = find("movie");
  EXPECT_EQ(movie->owner, mov);
  EXPECT_EQ(mov->movie, (MovieTexture*)movie);
  // The object takes the movie's frame as its Sprite and steps the movie each frame.
  EXPECT_EQ(mov->sprite, movie->frame);
  EXPECT_EQ(mov->on_movie, movie_step);

  EXPECT_EQ(sound->owner, find("sound"));
  // A sound takes the media request slot but no movie step.
  EXPECT_EQ(find("sound")->on_movie, idle);
  EXPECT_EQ(find("top/font")->glyphs, glyphs);

  SceneObject* bar = find("bar");
  ASSERT_NE(bar->scrollbar, nullptr);
  EXPECT_EQ(bar->scrollbar->thumb, thumb);
  EXPECT_EQ(bar->sprite, thumb);

  SceneObject* camera = find("camera");
  ASSERT_NE(camera->camera, nullptr);
  EXPECT_EQ(camera->camera->owner, camera);
  // Both the camera's current and starting z come from the "700" text, and the object's own z
  // matches.
  EXPECT_EQ(camera->camera->z, 700);
  EXPECT_EQ(camera->camera->z0, 700);
  EXPECT_EQ(camera->z, 700);

  // Deleting the tree frees every bound resource through its owner.
  scene_root_remove(1);
  EXPECT_EQ(g_movies_closed, 1);
  EXPECT_EQ(g_glyphs_removed, 2);
  // The cube copied these faces, so the caller still owns and releases them.
  for (Image*& f : faces) image_release(&f);
}

TEST_F(CreateTest, ObjectsUnderACameraTakeItsDepth) {
  ASSERT_EQ(obj_create_camera(1, "cam", "", "", "0", "0", "700"), 1);
  find("cam")->relative = 1;
  Sprite* s = loose_sprite(8, 8);
  ASSERT_EQ(obj_create_image(1, "cam/i", "", "", 300, "0", "0", s), 1);
  // The image's z of 300 becomes its transform depth, and its z_order adds the camera's 700 to it:
  // 1000.
  EXPECT_EQ(s->transform->depth, 300.0);
  EXPECT_EQ(find("cam/i")->z_order, 1000);
  EXPECT_EQ(find("cam/i")->camera, find("cam")->camera);
  // A cube needs a scene without a camera.
  Image* faces[6];
  for (Image*& f : faces) f = face(4, 4, 0);
  // The refused cube leaves no object behind.
  EXPECT_EQ(obj_create_cube(1, "cam/cube", "", "", 0, faces), 0);
  EXPECT_EQ(find("cam/cube"), nullptr);
  for (Image*& f : faces) image_release(&f);
}

TEST_F(CreateTest, TextWithNegativeDepthTakesTheParentsAndMinusOneErases) {
  ASSERT_EQ(obj_create_name(1, "top", "", ""), 1);
  find("top")->z_order = 4;
  struct Case {
    int z;
    int z_order;
    ObjSlot draw, text;
  };
  // -1 takes the parent's 4 but starts erased in both slots; -2 takes the parent's 4 and draws; 3
  // keeps its own.
  const Case cases[] = {
      {-1, 4, obj_cb_erased, obj_cb_erased},
      {-2, 4, obj_draw_image, obj_text_step},
      {3, 3, obj_draw_image, obj_text_step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    FakeText* text = new FakeText;
    ASSERT_EQ(obj_create_text(1, "top/t", "", "", (TextObject*)text, c.z, "0", "0",
                              loose_sprite(8, 8)),
              1);
    SceneObject* t = find("top/t");
    EXPECT_EQ(t->z_order, c.z_order);
    EXPECT_EQ(t->on_draw, c.draw);
    EXPECT_EQ(t->on_text, c.text);
    // Showing it again restores the typing.
    obj_choose_draw(t);
    EXPECT_EQ(t->on_text, obj_text_step);
    obj_delete(t, 1);
  }
}

TEST_F(CreateTest, FramedImagesSitEightPixelsUpAndLeft) {
  Sprite* s = loose_sprite(16, 16, 0);
  // With this format the image is placed 8 pixels up and left: "100","50" gives (92, 42).
  s->image->format = 258;
  ASSERT_EQ(obj_create_image(1, "f", "", "", 0, "100", "50", s), 1);
  EXPECT_EQ(find("f")->x, 92);
  EXPECT_EQ(find("f")->y, 42);
  EXPECT_EQ(s->x, 92);
  // Created while the scene is held, it marks its area for the next frame.
  EXPECT_FALSE(g_dirty_rect.empty);
  EXPECT_LE(g_dirty_rect.left, 92);
  EXPECT_GE(g_dirty_rect.right, 92 + 16);
}

TEST_F(CreateTest, MasksClearTransparentPixelsAndShareTheirProxy) {
  Sprite* s = loose_sprite(4, 2, 0);
  // A pixel whose alpha byte is 0 is cleared to 0 whole; one with alpha 1 is kept as it was.
  image_row(s->image, 0)[0] = 0x00FFFFFFu;  // no alpha: cleared whole
  image_row(s->image, 0)[1] = 0x01FFFFFFu;
  ASSERT_EQ(obj_create_mask(1, "m", "", "", "TRUE", 0, "0", "0", s, nullptr), 1);
  EXPECT_EQ(image_row(s->image, 0)[0], 0u);
  EXPECT_EQ(image_row(s->image, 0)[1], 0x01FFFFFFu);
  SceneObject* m = find("m");
  // The "TRUE" flag makes the mask relative.
  EXPECT_EQ(m->relative, 1);
  // The scene is not live: the proxy was rendered once at once.
  EXPECT_EQ(m->proxy->redraw, 0);
  SceneObject* child = make("m/c");
  // Children of a mask draw into the mask's own proxy.
  EXPECT_EQ(child->proxy, m->proxy);
}

TEST_F(CreateTest, MovieMasksTakeTheMovieAndItsFrame) {
  FakeMovie* movie = new FakeMovie{nullptr, loose_sprite(16, 16)};
  // With no Sprite, the movie's frame becomes the proxy's Sprite and the mask takes the movie.
  ASSERT_EQ(obj_create_mask(1, "m", "", "", "", 0, "0", "0", nullptr, (MovieTexture*)movie), 1);
  SceneObject* m = find("m");
  EXPECT_EQ(m->proxy->sprite, movie->frame);
  EXPECT_EQ(m->proxy->movie, (MovieTexture*)movie);
  EXPECT_EQ(m->movie, (MovieTexture*)movie);
  EXPECT_EQ(m->on_movie, movie_step);
  EXPECT_EQ(movie->owner, m);
  obj_delete(m, 1);
  // Deleting the mask closes the movie once, through its owner.
  EXPECT_EQ(g_movies_closed, 1);
}

// ---- Scroll bars ----

TEST_F(CreateTest, ScrollBarTracksAndThumb) {
  struct Case {
    int x1, y1, x2, y2, value;
    const char* style;
    int orientation, last, current, thumb_x, thumb_y;
  };
  const Case cases[] = {
      {0, 0, 100, 0, 500, "HORIZONTAL", SCROLL_HORIZONTAL, 99, 49, 49, 0},
      {0, 0, 0, 50, 1000, "VERTICAL", SCROLL_VERTICAL, 49, 49, 0, 49},
      {10, 80, 10, 20, 0, "HORIZ", SCROLL_VERTICAL, 59, 0, 10, 80},
      {0, 0, 9, 0, 0, "HORIZON", SCROLL_HORIZONTAL, 8, 0, 0, 0},
      {5, 5, 5, 5, 500, "HORIZONx", SCROLL_HORIZONTAL, 0, 0, 5, 5},
      {0, 0, 100, 0, 5000, "horizontal", SCROLL_VERTICAL, 99, 99, 99, 0},
      {0, 0, 100, 0, -7, "", SCROLL_VERTICAL, 99, 0, 0, 0},
      {0, 0, 30000, 0, 1000, "HORIZONTAL", SCROLL_HORIZONTAL, 15999, 15999, 15999, 0},
      // One past the top value on the longest track stays on its last point.
      {0, 0, 30000, 0, 1001, "HORIZONTAL", SCROLL_HORIZONTAL, 15999, 15999, 15999, 0},
      {0, 0, 100, 0, -1, "HORIZONTAL", SCROLL_HORIZONTAL, 99, 0, 0, 0},
      // A track one point short of the most, exactly the most (16000), and one point more.
      {0, 0, 15999, 0, 1000, "HORIZONTAL", SCROLL_HORIZONTAL, 15998, 15998, 15998, 0},
      {0, 0, 16000, 0, 1000, "HORIZONTAL", SCROLL_HORIZONTAL, 15999, 15999, 15999, 0},
      {0, 0, 16001, 0, 1000, "HORIZONTAL", SCROLL_HORIZONTAL, 15999, 15999, 15999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + "-" + std::to_string(c.x2) +
                 "," + std::to_string(c.y2) + " at " + std::to_string(c.value));
    Sprite* thumb = loose_sprite(8, 8);
    ASSERT_EQ(obj_create_scrollbar(1, "bar", "", "", 0, c.x1, c.y1, c.x2, c.y2, c.value, c.style,
                                   thumb),
              1);
    SceneObject* o = find("bar");
    Scrollbar* bar = o->scrollbar;
    EXPECT_EQ(bar->orientation, c.orientation);
    EXPECT_EQ(bar->last_index, c.last);
    EXPECT_EQ(bar->current_index, c.current);
    EXPECT_EQ(thumb->x, c.thumb_x);
    EXPECT_EQ(thumb->y, c.thumb_y);
    EXPECT_EQ(o->x, c.thumb_x);
    // The track's bounds are kept as the lesser and greater ends whatever order the ends were
    // given in.
    EXPECT_EQ(bar->min_x, std::min(c.x1, c.x2));
    EXPECT_EQ(bar->max_y, std::max(c.y1, c.y2));
    EXPECT_EQ(bar->step, 1);
    EXPECT_EQ(bar->active, 0);
    // -32768 marks no drag under way and, below, the unused track points past the last one.
    EXPECT_EQ(bar->drag_x, -32768);
    // Only checked while the point after the last still lies inside the fixed track array.
    if (c.last + 1 < SCROLL_TRACK_POINTS) {
      EXPECT_EQ(bar->track[c.last + 1].x, -32768);
    }
    obj_delete(o, 1);
  }
}

// ---- Cubes ----

TEST_F(CreateTest, CubeCopiesItsFacesAndBuildsTheBox) {
  Image* faces[6];
  // A different colour per face lets the row comparison below tell a wrong face from a right one.
  for (int i = 0; i < 6; i++) faces[i] = face(4, 4, 0x100000u * (i + 1));
  ASSERT_EQ(obj_create_cube(1, "cube", "", "", 0, faces), 1);
  SceneObject* o = find("cube");
  Cube* cube = o->cube;
  ASSERT_NE(cube, nullptr);
  for (int i = 0; i < 6; i++) {
    ASSERT_NE(cube->faces[i], nullptr);
    EXPECT_NE(cube->faces[i], faces[i]);
    // Row 3 of a 4x4 face is 4 pixels of 4 bytes, i.e. 16 bytes: the copy holds the same pixels
    // under a new pointer.
    EXPECT_EQ(std::memcmp(cube->faces[i]->rows[3], faces[i]->rows[3], 16), 0);
  }
  EXPECT_NE(cube->surface, nullptr);
  ASSERT_NE(cube->sprite, nullptr);
  EXPECT_EQ(o->sprite, cube->sprite);
  // The cube renders into a 1024x576 screen-sized Sprite.
  EXPECT_EQ(cube->sprite->image->width, 1024);
  EXPECT_EQ(cube->sprite->image->height, 576);
  EXPECT_EQ(cube->fov, 60);
  EXPECT_EQ(cube->scale_x, 1000);
  // Half a texel of a 4-wide face: texture coordinates run from 0.125 to 0.875 so sampling stays
  // inside the face.
  const float h = 0.5f / 4;
  // Each vertex is x, y, z, u, v; the box sides are 1000 wide, so corners sit at ±500, and 6 faces
  // of 4 vertices give indices 0 to 23.
  const float first[5] = {-500, 500, -500, h, h};
  const float last[5] = {500, -500, 500, 1 - h, 1 - h};
  for (int k = 0; k < 5; k++) {
    EXPECT_FLOAT_EQ(cube->vertices[0][k], first[k]);
    EXPECT_FLOAT_EQ(cube->vertices[23][k], last[k]);
  }
  EXPECT_FLOAT_EQ(cube->vertices[9][0], 500);  // face 3, second vertex (500, -500, -500)
  EXPECT_FLOAT_EQ(cube->vertices[9][1], -500);
  EXPECT_FLOAT_EQ(cube->vertices[9][4], 1 - h);
  // The faces handed in stay with the caller; the cube's own go with it.
  obj_delete(o, 1);
  for (Image*& f : faces) image_release(&f);
}

// ---- Failures ----

TEST_F(CreateTest, FailedConstructorsLeaveTheSceneAsItWas) {
  ASSERT_EQ(obj_create_name(1, "a", "", ""), 1);
  ASSERT_EQ(obj_create_name(1, "locked", "", ""), 1);
  find("locked")->locked = 1;
  Sprite* sprite = loose_sprite(8, 8);
  Image* squares[6];
  Image* mixed[6];
  for (int i = 0; i < 6; i++) {
    squares[i] = face(4, 4, 0);
    // Face 5 of this set is 4x8, so the set holds a non-square face.
    mixed[i] = face(4, i == 5 ? 8 : 4, 0);
  }
  // Five 4x4 faces and one 8x8: each is square, but the sizes differ.
  Image* sizes[6] = {squares[0], squares[1], squares[2], squares[3], squares[4], face(8, 8, 0)};
  FakeText text;
  FakeSound sound;

  struct Case {
    const char* what;
    std::function<int()> create;
  };
  const Case cases[] = {
      {"empty path", [&] { return obj_create_image(1, "", "", "", 0, "0", "0", sprite); }},
      {"null path", [&] { return obj_create_name(1, nullptr, "", ""); }},
      {"no sprite", [&] { return obj_create_image(1, "x", "", "", 0, "0", "0", nullptr); }},
      {"no parent", [&] { return obj_create_image(1, "none/x", "", "", 0, "0", "0", sprite); }},
      {"locked name", [&] { return obj_create_image(1, "locked", "", "", 0, "0", "0", sprite); }},
      {"bad position", [&] { return obj_create_image(1, "x", "", "", 0, "INLEFTX", "0", sprite); }},
      {"'#' without sprite", [&] { return obj_create_camera(1, "x", "", "", "#0%", "0", "5"); }},
      {"text position",
       [&] { return obj_create_text(1, "x", "", "", (TextObject*)&text, 0, "", "0", sprite); }},
      {"mask position",
       [&] { return obj_create_mask(1, "x", "", "", "", 0, "BAD", "0", sprite, nullptr); }},
      {"process position",
       [&] {
         // The position fails to parse before the block could be used, so a stack block is enough.
         SceneBlock block;
         return obj_create_process(1, "x", "", "", 0, "?", "0", &block);
       }},
      {"window width", [] { return obj_create_window(1, "x", "", "", "", 0, "0", "0", "w", "5"); }},
      {"window size -1",
       [] { return obj_create_window(1, "x", "", "", "", 0, "0", "0", "-1", "5"); }},
      {"window position",
       [] { return obj_create_window(1, "x", "", "", "", 0, "0", "#5%", "5", "5"); }},
      {"camera z", [] { return obj_create_camera(1, "x", "", "", "0", "0", "1.5"); }},
      {"camera position", [] { return obj_create_camera(1, "x", "", "", "0", "MIDDLE1", "5"); }},
      {"an effect no row names",
       [] { return obj_create_effect(1, "x", "", "", 0, "0", "0", "10", "10", "Sparkle"); }},
      {"backlog open",
       [] {
         g_backlog_layout = 0;
         return obj_create_backlog(1, "x", "", "", 0);
       }},
      {"non-square face", [&] { return obj_create_cube(1, "x", "", "", 0, mixed); }},
      {"faces of two sizes", [&] { return obj_create_cube(1, "x", "", "", 0, sizes); }},
      {"no 3D device",
       [&] {
         g_d3d_device = nullptr;
         return obj_create_cube(1, "x", "", "", 0, squares);
       }},
      {"no scroll thumb",
       [] { return obj_create_scrollbar(1, "x", "", "", 0, 0, 0, 9, 0, 0, "", nullptr); }},
      {"no text module",
       [&] {
         g_create_hooks.text_set_owner = nullptr;
         return obj_create_text(1, "x", "", "", (TextObject*)&text, 0, "0", "0", sprite);
       }},
      {"no sound module",
       [&] {
         g_create_hooks.sound_set_owner = nullptr;
         return obj_create_sound(1, "x", "", "", (SoundChannel*)&sound);
       }},
      {"no glyphs", [] { return obj_create_font(1, "x", "", "", nullptr); }},
      {"no choice parameters", [] { return obj_create_choice(1, "x", "", "", nullptr); }},
      {"no block", [] { return obj_create_process(1, "x", "", "", 0, "0", "0", nullptr); }},
      {"no image", [] { return obj_create_loaded_image(1, "x", "", "", nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = scene_text();
    // Every case must refuse and leave the tree and the name list exactly as they were.
    EXPECT_EQ(c.create(), 0);
    EXPECT_EQ(scene_text(), before);
    // A refused create over the locked name must not clear its lock.
    EXPECT_EQ(find("locked")->locked, 1);
    // Handed-in resources stay with the caller as they were.
    EXPECT_EQ(sprite->owner, nullptr);
    EXPECT_EQ(sprite->image->owner, nullptr);
    EXPECT_EQ(text.owner, nullptr);
    // Undoes the per-case changes to the backlog layout, the device and the hooks before the next
    // case.
    g_backlog_layout = 1;
    g_d3d_device = &device_;
    install_module_hooks();
  }
  // Still the caller's after every case, so the test frees it here.
  sprite_release(&sprite);
  for (int i = 0; i < 6; i++) {
    image_release(&squares[i]);
    image_release(&mixed[i]);
  }
  image_release(&sizes[5]);
}

TEST_F(CreateTest, FailedMoviesAreReleased) {
  struct Case {
    const char* path;
    const char* x;
  };
  // An empty path, a bad position and a missing parent: each refusal must close the handed-in
  // movie.
  const Case cases[] = {{"", "0"}, {"m", "INLEFTX"}, {"none/m", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_movies_closed = 0;
    // With no owner set, closing it also releases this frame.
    FakeMovie* movie = new FakeMovie{nullptr, loose_sprite(8, 8)};
    const std::string before = scene_text();
    EXPECT_EQ(obj_create_movie(1, c.path, "", "", 0, c.x, "0", (MovieTexture*)movie), 0);
    EXPECT_EQ(scene_text(), before);
    EXPECT_EQ(g_movies_closed, 1);
  }
}

// ---- Process objects ----

struct ProcessThread {
  SceneBlock block;
  // Read by the test to see that a wake found the block ended, whether or not the thread stopped.
  std::atomic<int> ends_seen{0};  // wakes that found the block ended
  std::atomic<int> returned{0};
  std::atomic<int> honour_end{1};  // 0: a wake that finds the block ended is let pass
  // Set before the thread starts; the thread then deletes "proc" under the scene lock before it
  // waits.
  int delete_self = 0;       // deletes its own object, as a process's Delete command would
};

// A process thread: parks (state 17), then waits on its block's event until it is ended.
uint32_t process_proc(void* arg) {
  auto* t = static_cast<ProcessThread*>(arg);
  int starting = BLOCK_PROCESS_STARTING;  // an ending that came first stays
  // Only a block still marked starting becomes parked; the exchange leaves any other state alone.
  t->block.state.compare_exchange_strong(starting, BLOCK_PROCESS_PARKED);
  if (t->delete_self) {
    scene_lock();
    obj_delete(obj_find_path(root_first_object(1), "proc"), 1);
    scene_unlock();
  }
  for (;;) {
    // Waits on the event shared by the block and its process record; the deletion's ending is what
    // wakes it.
    wait_one(t->block.event, WAIT_INFINITE);
    if (t->block.state.load() == BLOCK_ENDED) {
      t->ends_seen.fetch_add(1);
      // When the end is not honoured the loop resets the event and sleeps again, which is how the
      // tests make a thread miss an ending.
      if (t->honour_end.load()) break;
    }
    event_reset(t->block.event);
  }
  // Set last, so a 1 here means the thread has left its loop.
  t->returned.store(1);
  return 0;
}

class ProcessTest : public CreateTest {
 protected:
  void SetUp() override {
    // Threads come up before the fixture and go down after it, since the fixture's TearDown joins
    // pending process threads.
    threads_init();
    CreateTest::SetUp();
    // The joins of process threads are timed and nothing here moves a test clock: they
    // count real time, as they did before timed waits followed the test clock.
    clock_set_source(nullptr);
  }
  void TearDown() override {
    CreateTest::TearDown();
    threads_shutdown();
  }
  // Creates "proc", then binds its block to a new thread as CreateProcess does, and
  // waits until the thread has parked.
  static void start(ProcessThread* t) {
    // Manual-reset and not set: a set event stays set until the thread resets it after a wake.
    t->block.event = event_create(0);
    ASSERT_EQ(obj_create_process(1, "proc", "", "", 0, "0", "0", &t->block), 1);
    // Marked starting only after the object exists, so the thread's exchange can move it to
    // parked.
    t->block.state.store(BLOCK_PROCESS_STARTING);
    t->block.thread = thread_create(0, process_proc, t);
    ASSERT_NE(t->block.thread, HANDLE_NONE);
    thread_resume(t->block.thread);
    // Returns once the thread has parked, so each test starts from a parked thread.
    poll_until([t] { return t->block.state.load() == BLOCK_PROCESS_PARKED; });
  }
  static void delete_proc() {
    scene_lock();
    obj_delete(find("proc"), 1);
    scene_unlock();
  }
};

TEST_F(ProcessTest, DeletionEndsTheThreadAndJoinsItOutsideTheLock) {
  ProcessThread t;
  start(&t);
  ASSERT_EQ(t.block.state.load(), BLOCK_PROCESS_PARKED);
  const Handle thread = t.block.thread;
  delete_proc();
  // The deletion ends the block and drops the thread handle at once, while the join itself waits
  // for process_join_pending.
  EXPECT_EQ(t.block.state.load(), BLOCK_ENDED);
  EXPECT_EQ(t.block.thread, HANDLE_NONE);
  process_join_pending();
  EXPECT_EQ(t.returned.load(), 1);
  EXPECT_EQ(thread_is_alive(thread, nullptr), 0);
  // Once joined, the thread is no longer in the registry, so forgetting it finds nothing.
  EXPECT_EQ(thread_forget(thread), 0) << "the registry no longer lists it";
  handle_close(t.block.event);
}

TEST_F(ProcessTest, AThreadThatMissesTheFirstEndingIsEndedAgain) {
  ProcessThread t;
  t.honour_end = 0;
  start(&t);
  // Deleted under a second hold of the scene lock, so the join waits until it is let go.
  // Meanwhile the thread lets the deletion's ending pass and sleeps again: only the join's
  // second ending can end it, however late the thread ran.
  scene_lock();
  delete_proc();
  // Waits until the thread has seen the ending, reset the event and is asleep on it again, so only
  // a second ending can wake it.
  EXPECT_TRUE(poll_until([&t] {
    return t.ends_seen.load() >= 1 && !event_is_set(t.block.event) &&
           event_waiter_count(t.block.event) > 0;
  }));
  const int missed = t.ends_seen.load();
  // Honouring the end only now makes the next ending, the join's own, the one that stops the
  // thread.
  t.honour_end = 1;
  scene_unlock();  // the join
  EXPECT_EQ(t.returned.load(), 1);
  // Exactly one more ending reached the thread: the one from the join run on unlock.
  EXPECT_EQ(t.ends_seen.load(), missed + 1);
  handle_close(t.block.event);
}

TEST_F(ProcessTest, AProcessDeletedByItsOwnThreadIsOnlyEnded) {
  ProcessThread t;
  t.delete_self = 1;
  t.block.event = event_create(0);
  ASSERT_EQ(obj_create_process(1, "proc", "", "", 0, "0", "0", &t.block), 1);
  t.block.state.store(BLOCK_PROCESS_STARTING);
  t.block.thread = thread_create(0, process_proc, &t);
  const Handle thread = t.block.thread;
  thread_resume(thread);
  // The thread deletes its own object and then must still leave its loop and return.
  poll_until([&t] { return t.returned.load() != 0; });
  EXPECT_EQ(t.returned.load(), 1);
  EXPECT_EQ(find("proc"), nullptr);
  EXPECT_EQ(t.block.thread, HANDLE_NONE);
  // Nothing is left to join: the thread is already out of the registry.
  EXPECT_EQ(thread_forget(thread), 0);
  handle_close(t.block.event);
}

// A thread that outlives both waits of the join stays its block's and registered: a new
// start of the process finds it still running instead of a free block.
TEST_F(ProcessTest, AThreadThatOutlivesTheJoinStaysItsBlocks) {
  const uint32_t patience = g_process_join_patience_ms;
  // A short join patience makes the join give up while the thread keeps ignoring the ending.
  g_process_join_patience_ms = 50;
  ProcessThread t;
  t.honour_end = 0;
  start(&t);
  const Handle thread = t.block.thread;
  delete_proc();  // the join gives up
  // The block keeps the live thread, so the thread stays bound to it.
  EXPECT_EQ(t.block.thread, thread);
  EXPECT_EQ(thread_is_alive(thread, nullptr), 1);
  EXPECT_EQ(t.returned.load(), 0);
  t.honour_end = 1;
  // Now that ends are honoured, one more wake lets the thread return.
  event_set(t.block.event);
  EXPECT_EQ(wait_one_real(thread, 10000), WAIT_OBJECT_0);
  // The thread was still registered, so forgetting it finds it once.
  EXPECT_EQ(thread_forget(thread), 1);
  g_process_join_patience_ms = patience;
  handle_close(t.block.event);
}

// A process still on its way to its first park ends with its object too: its thread
// must not run on once the block is gone.
TEST_F(ProcessTest, AStartingProcessEndsWithItsObject) {
  ProcessThread t;
  t.block.event = event_create(0);
  ASSERT_EQ(obj_create_process(1, "proc", "", "", 0, "0", "0", &t.block), 1);
  t.block.state.store(BLOCK_PROCESS_STARTING);
  // Created without being resumed, so it has not yet run when the object is deleted.
  t.block.thread = thread_create(0, process_proc, &t);  // not yet resumed
  const Handle thread = t.block.thread;
  delete_proc();
  // Deletion ends a starting block too; the thread's exchange then finds the block ended and
  // leaves the state alone.
  EXPECT_EQ(t.block.state.load(), BLOCK_ENDED);
  EXPECT_EQ(t.block.thread, HANDLE_NONE);
  process_join_pending();
  // After the pending join the never-parked thread is no longer alive.
  EXPECT_EQ(thread_is_alive(thread, nullptr), 0);
  handle_close(t.block.event);
}

}  // namespace
