// Alias lookup, the wait icon's animation and the clearing of full-screen buffers.
#include <cstring>
#include <string>
#include <vector>

#include "scene/tween.h"
#include "scene_fixture.h"
#include "scoped.h"

namespace {

// ---- Alias lookup ----

int fake_var(const char* name, double* number, const char** text) {
  *number = 0;
  *text = nullptr;
  // Each of the four known names returns 1 with either a text or a number; any other name returns
  // 0, which is how the "$missing" cases see a variable that does not exist.
  if (std::strcmp(name, "$v") == 0) *text = "abd";
  else if (std::strcmp(name, "#x") == 0) *text = "x";
  else if (std::strcmp(name, "$e") == 0) *text = "";
  else if (std::strcmp(name, "$n") == 0) *number = 3;
  else return 0;
  return 1;
}

// Builds three aliased objects ("abc", "abd", "x"), a child under the "x" object and one without
// an alias, so the cases can test prefix, exact and path forms.
class AliasTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_tween_hooks.var_value = fake_var;
    std::strcpy(make("first")->alias, "abc");
    std::strcpy(make("second")->alias, "abd");
    std::strcpy(make("xo")->alias, "x");
    make("xo/child");
    make("plain");  // no alias
  }
  void TearDown() override {
    g_tween_hooks = TweenHooks{};
    SceneFixture::TearDown();
  }
  ScopedRestore<TweenHooks> tween_hooks_{g_tween_hooks};
};

// Traced from the table: "ab*" finds "first", whose alias "abc" starts with "ab", while a bare
// "ab" matches neither alias whole and finds nothing; "abd" and "abd*" both find "second".
TEST_F(AliasTest, FormsOfTheAliasText) {
  struct Case {
    const char* text;
    const char* found;  // object name, or null
  } cases[] = {
      {"ab*", "first"},      {"abd*", "second"},   {"abd", "second"},     {"ab", nullptr},
      {"x/child", "child"},  {"x/none", nullptr},  {"nobody/child", nullptr},
      {"$v", "second"},      {"#x/child", "child"}, {"$missing", nullptr},
      {"$missing/child", nullptr}, {"$n", nullptr}, {"$e", nullptr},     {"", nullptr},
      {"plain", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A slash splits the text: the part before it picks an aliased object and the part after it
    // names that object's child, so "x/child" finds "child" and "nobody/child" finds nothing.
    SceneObject* o = obj_find_alias(c.text);
    if (!c.found) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, c.found);
  }
  // Without the variable hook no variable form names anything.
  g_tween_hooks = TweenHooks{};
  EXPECT_EQ(obj_find_alias("$v"), nullptr);
  EXPECT_NE(obj_find_alias("abd"), nullptr);
}

// ---- Wait icon ----

class WaitIconSceneTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    // Every frame lock hands out the shared static buffer at full frame size, which is what the
    // icon draws into.
    g_display.frame_lock = [](int* w, int* h, uint32_t** p) {
      *w = FRAME_WIDTH;
      *h = FRAME_HEIGHT;
      *p = pixels.data();
    };
    g_display.frame_unlock = [] {};
    // Eight frames side by side, frame i at x = 100 + 20 i.
    for (int i = 0; i < 8; i++) {
      frames[i] = sprite_from_new_image(16, 16, 0x112233 + uint32_t(i), 255);
      frames[i]->image->format = 0;
      frames[i]->opacity = 255;
      frames[i]->x = 100 + 20 * i;
      frames[i]->y = 50;
      frames[i]->clip = &g_root_window.clip32;
      sprite_project(frames[i]->transform, nullptr, FRAME_HEIGHT, frames[i]->x, 50);
    }
    state = WaitIconState{};
    state.frames = frames;
    state.frame_count = 8;
    // A step of 0x8000 is half of 1 << 16, so the frame index (position >> 16) moves once every
    // two steps, and sixteen steps wrap the eight frames.
    state.step = 0x8000;
    state.opacity = 255;
  }
  void TearDown() override {
    for (Sprite*& s : frames) sprite_release(&s);
    g_display.frame_lock = nullptr;
    g_display.frame_unlock = nullptr;
    g_text_erase.store(0);
    g_system.text_icon_disable.store(0);
    SceneFixture::TearDown();
  }
  // The buffer is static and shared by every test of this fixture, so each draw clears it first.
  static inline std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
  Sprite* frames[8] = {};
  WaitIconState state{};
};

TEST_F(WaitIconSceneTest, HalfStepsWrapAfterSixteenFramesAndMarkEachNewFrameOnce) {
  // Frame i sits at x = 100 + 20 i, so its dirty left edge is 98 + 20 i; frame 1 gives 118, and
  // the seventeenth step, back on frame 0, gives 98.
  std::vector<int> dirty_left;  // per step: the dirty rectangle's left edge (2 px margin), or -1
  std::vector<int> index;
  for (int i = 0; i < 17; i++) {
    // The empty flag is set to 1 before each step, so a step that marks nothing leaves it at 1 and
    // is recorded as -1.
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
    index.push_back(state.position >> 16);
    int result = scene_icon_step(&state);
    dirty_left.push_back(g_dirty_rect.empty ? -1 : g_dirty_rect.left);
    EXPECT_EQ(result, g_dirty_rect.empty ? 0 : 1);
    if (i == 15) {
      EXPECT_EQ(state.position, 0) << "wraps after sixteen frames";
    }
  }
  EXPECT_EQ(index, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 0}));
  EXPECT_EQ(dirty_left, (std::vector<int>{-1, -1, 118, -1, 138, -1, 158, -1, 178, -1, 198, -1,
                                          218, -1, 238, -1, 98}));
}

TEST_F(WaitIconSceneTest, DrawShowsTheCurrentFrameUnlessErasedOrDisabled) {
  auto draw = [&] {
    std::fill(pixels.begin(), pixels.end(), 0u);
    g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
    return scene_icon_draw(&state);
  };
  // Samples pixel (105 + 20 i, 55), which lies inside frame i's 16x16 square at (100 + 20 i, 50),
  // and compares its low 24 bits with that frame's colour.
  auto shown = [&](int i) {
    return (pixels[size_t(55) * FRAME_WIDTH + size_t(105 + 20 * i)] & 0xFFFFFF) ==
           0x112233u + uint32_t(i);
  };
  // Position 3 << 16 selects frame 3.
  state.position = 3 << 16;
  EXPECT_EQ(draw(), 1);
  EXPECT_TRUE(shown(3));
  EXPECT_FALSE(shown(2));

  g_text_erase.store(1);
  EXPECT_EQ(draw(), 0);
  EXPECT_FALSE(shown(3));
  int before = state.position;
  EXPECT_EQ(scene_icon_step(&state), 0);
  EXPECT_EQ(state.position, before) << "the step stands still under text erase";
  g_text_erase.store(0);

  g_system.text_icon_disable.store(1);
  EXPECT_EQ(draw(), 0);
  EXPECT_FALSE(shown(3));
  g_system.text_icon_disable.store(0);

  // A position past the frame table draws nothing; so does a state without frames.
  state.position = 9 << 16;
  EXPECT_EQ(draw(), 0);
  state.frames = nullptr;
  state.position = 0;
  EXPECT_EQ(draw(), 0);
  EXPECT_EQ(scene_icon_step(&state), 0);
}

// ---- Full-screen buffers ----

using FullBufferTest = SceneFixture;

// Only images of the full-screen buffer kind are zeroed, each over its own size (a small one
// is not written past its end).
TEST_F(FullBufferTest, ClearsOnlyBufferImagesAtTheirOwnSize) {
  SceneObject* small = make("small");
  give_sprite(small, 64, 32);
  // "small" gets format 277 and is expected to be zeroed; "other" keeps the format make gave it
  // and is expected not to be all zero.
  small->sprite->image->format = 277;
  SceneObject* other = make("other");
  give_sprite(other, 64, 32);
  scene_clear_full_buffers();
  // Walks each row through image_row and only within the image's own width and height.
  auto all = [](const Image* image, uint32_t value) {
    for (int y = 0; y < image->height; y++)
      for (int x = 0; x < image->width; x++)
        if (image_row(const_cast<Image*>(image), y)[x] != value) return false;
    return true;
  };
  EXPECT_TRUE(all(small->sprite->image, 0u));
  EXPECT_FALSE(all(other->sprite->image, 0u));
}

}  // namespace
