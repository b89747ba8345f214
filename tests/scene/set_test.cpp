/*
 * Exercises the scene's setters through the fixture's root: filter names and the shade and tone
 * filters, replacing or compositing an object's image, aliases, focus neighbours and focus
 * movement by keys, render targets, gated deletion and acknowledging typed text. Many tests check
 * image ownership: an image owned by another object, marked IMAGE_NOT_OWNED or backed by a texture
 * is copied before it changes, and the copy belongs to the object showing it. `showing` builds
 * objects over images they do not own, and FocusTest adds a real main window so the game cursor
 * can be set and read back. SetTest creates the scene live event, SetDeleteTest the walk, delete
 * and request gates, which the fixture closes on teardown.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/cursor.h"
#include "core/input.h"
#include "core/window.h"
#include "platform/window.h"
#include "graphics/blend.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/set.h"
#include "scene_fixture.h"

namespace {

// Pixels of an image, row by row.
std::vector<uint32_t> pixels_of(const Image* image) {
  // Only the first width pixels of each row are taken, so any row padding stays out of
  // comparisons.
  std::vector<uint32_t> out;
  for (int y = 0; y < image->height; y++)
    out.insert(out.end(), image_row(image, y), image_row(image, y) + image->width);
  return out;
}

// A w x h image whose every pixel differs, so that a filter changes it.
Image* pattern_image(int w, int h) {
  // Green grows with x and blue with y, under full alpha.
  Image* image = image_create(w, h, 0, 255);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) image_row(image, y)[x] = 0xFF000000u | uint32_t(x * 40 << 8) | uint32_t(y * 50);
  return image;
}

class SetTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    // Created set, so the setters that look at it see the scene as live until a test resets it.
    g_scene_live_event = event_create(1);
  }
  void TearDown() override {
    handle_close(g_scene_live_event);
    g_scene_live_event = HANDLE_NONE;
    // text_waitkey is cleared so the acknowledge test leaves no key wait behind.
    g_system.text_waitkey.store(0);
    SceneFixture::TearDown();
  }

  // An object whose Sprite shows the image (not owned by the object).
  SceneObject* showing(const char* path, Image* image, int x = 0, int y = 0) {
    SceneObject* o = make(path);
    // The Sprite shares the image, so the object starts as a borrower rather than the owner.
    Sprite* s = sprite_share_image(image);
    s->owner = o;
    s->opacity = 255;
    sprite_set_blend_mode(s, BLEND_NORMAL);
    s->x = o->x = x;
    s->y = o->y = y;
    s->clip = &g_root_window.clip32;
    sprite_project(s->transform, nullptr, FRAME_HEIGHT, x, y);
    o->sprite = s;
    obj_note_borrows(o);  // as a constructor does
    return o;
  }
};

// Codes are byte sums: N 78 + U 85 + L 76 + L 76 = 315, and lower-case letters count as their
// upper-case bytes, so "null" gives the same. An empty or null name gives 0, and the shade and
// tone setters then return 0.
TEST_F(SetTest, FilterNamesSumTheirBytesWithLowerCaseFolded) {
  const struct {
    const char* name;
    int code;
  } cases[] = {{"NULL", 315}, {"null", 315}, {"Z", 58}, {"z", 90}, {"", 0}, {nullptr, 0},
               {"SEPIA", 370}, {"LIGHT", 376}};
  for (const auto& c : cases) EXPECT_EQ(scene_filter_code(c.name), c.code) << (c.name ? c.name : "null");
  make("a");
  EXPECT_EQ(scene_set_shade(1, "a", ""), 0);
  EXPECT_EQ(scene_set_tone(1, "a", nullptr), 0);
}

TEST_F(SetTest, ShadeAndToneFilterAnOwnCopyOfASharedImage) {
  enum Source { OTHER_OBJECT, PRELOADED, OWN };
  const struct {
    const char* what;
    bool tone;
    const char* name;
    Source source;
  } cases[] = {
      {"shade of another object's image", false, "LIGHT", OTHER_OBJECT},
      {"tone of another object's image", true, "SEPIA", OTHER_OBJECT},
      {"shade of a preloaded image", false, "heavy", PRELOADED},
      {"tone of a preloaded image", true, "NegaPosi", PRELOADED},
      {"shade of its own image", false, "MEDIUM", OWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pattern per case, either held by another object, marked not owned, or later given to
    // the shown object itself.
    Image* source = pattern_image(8, 6);
    SceneObject* holder = nullptr;
    if (c.source == OTHER_OBJECT) {
      holder = make("holder");
      source->owner = holder;
      holder->image = source;
    } else if (c.source == PRELOADED) {
      source->format |= IMAGE_NOT_OWNED;
    }
    const std::vector<uint32_t> before = pixels_of(source);
    // The expected pixels come from the same filter run on an exact copy, so the test does not
    // depend on the filter's formulas.
    Image* expected = image_copy_exact(source);
    const int code = scene_filter_code(c.name);
    ASSERT_EQ(c.tone ? image_tone(expected, code) : image_blur(expected, code), 1);

    SceneObject* a = showing("a", source);
    if (c.source == OWN) {
      source->owner = a;
      a->sprite->owns_image = 1;
    }
    ASSERT_EQ(c.tone ? scene_set_tone(1, "a", c.name) : scene_set_shade(1, "a", c.name), 1);
    Image* shown = a->sprite->image;
    // Only an image the object owns is filtered in place; otherwise the object gets a filtered
    // copy it owns, and the source keeps its pixels.
    EXPECT_EQ(shown == source, c.source == OWN);
    EXPECT_EQ(shown->owner, a);
    EXPECT_EQ(pixels_of(shown), pixels_of(expected));
    if (c.source != OWN) {
      EXPECT_EQ(pixels_of(source), before);
    }

    image_release(&expected);
    obj_delete(a, 1);
    if (holder) obj_delete(holder, 1);
    // The not-owned flag is taken off before the test releases the image it made.
    if (c.source == PRELOADED) {
      source->format &= ~IMAGE_NOT_OWNED;
      image_release(&source);
    }
  }
}

// Place, angles and scale go over; the new Sprite starts opaque in the normal blend, drawing
// to the frame, and its image is marked made at run time (the snapshot keeps its pixels).
TEST_F(SetTest, SetImageKeepsThePlacementAndCopiesSharedImages) {
  enum Kind { FRESH, PRELOADED, OWNED_ELSEWHERE, PROXY };
  // Each kind gives the object a rotated, scaled, half-opaque Sprite in additive blend with a
  // render target, then sets a 16x4 image on it.
  for (Kind kind : {FRESH, PRELOADED, OWNED_ELSEWHERE, PROXY}) {
    SCOPED_TRACE(kind);
    SceneObject* o = make("o");
    give_sprite(o, 8, 8, 40, 50);
    o->x = 40, o->y = 50;
    Transform* t = o->sprite->transform;
    t->rot_z = 30, t->angle_z = 30.5;
    t->scale_x = 2000, t->scale_y = 500;
    sprite_project(t, nullptr, FRAME_HEIGHT, 40, 50);
    o->sprite->opacity = 128;
    sprite_set_blend_mode(o->sprite, BLEND_ADD);
    Image target{};
    // A local image as render target; the new Sprite must not carry it over.
    o->sprite->render_target = &target;
    Sprite* old = o->sprite;

    Image* image = pattern_image(16, 4);
    SceneObject* other = nullptr;
    DrawProxy proxy{};
    if (kind == PRELOADED) image->format |= IMAGE_NOT_OWNED;
    if (kind == OWNED_ELSEWHERE) {
      other = make("other");
      other->image = image;
      image->owner = other;
    }
    // A mask: the object owns its proxy.
    if (kind == PROXY) {
      proxy.owner = o;
      o->proxy = &proxy;
    }
    ASSERT_EQ(scene_set_image(1, "o", image), 1);

    // An object with a proxy keeps its Sprite and the image is not taken, so the test releases it
    // itself and unhooks the local target and proxy.
    if (kind == PROXY) {
      EXPECT_EQ(o->sprite, old);
      o->sprite->render_target = nullptr;
      o->proxy = nullptr;
      image_release(&image);
    } else {
      Sprite* s = o->sprite;
      // Only a fresh image is taken as is; a preloaded one or one held by another object is
      // copied, and either way the object owns what it shows.
      EXPECT_EQ(s->image == image, kind == FRESH);
      EXPECT_EQ(s->image->owner, o);
      EXPECT_EQ(pixels_of(s->image), pixels_of(image));
      EXPECT_EQ(s->x, 40);
      EXPECT_EQ(s->y, 50);
      EXPECT_EQ(s->opacity, 255);
      EXPECT_EQ(s->blend_mode, BLEND_NORMAL);
      EXPECT_EQ(s->render_target, nullptr);
      EXPECT_NE(s->image->format & IMAGE_KIND_RUNTIME, 0u);
      EXPECT_EQ(s->transform->rot_z, 30);
      EXPECT_EQ(s->transform->angle_z, 30.5);
      EXPECT_EQ(s->transform->scale_x, 2000);
      EXPECT_EQ(s->transform->scale_y, 500);
      // Angles and scale carry over, but the width follows the new 16-pixel image.
      EXPECT_EQ(s->transform->width, 16);
      if (kind == PRELOADED) {
        image->format &= ~IMAGE_NOT_OWNED;
        image_release(&image);
      }
    }
    obj_delete(o, 1);
    if (other) obj_delete(other, 1);
  }
}

// a's image is shown by b too; replacing it on a hands the old image's ownership to b instead of
// freeing it.
TEST_F(SetTest, SetImageLeavesAnImageOthersShowAlive) {
  SceneObject* a = make("a");
  give_sprite(a, 4, 4);
  SceneObject* b = showing("b", a->sprite->image);
  Image* first = a->sprite->image;
  ASSERT_EQ(scene_set_image(1, "a", pattern_image(4, 4)), 1);
  // b still shows the first image, now its own; reading it is safe (ASan).
  EXPECT_EQ(b->sprite->image, first);
  EXPECT_EQ(first->owner, b);
  // 0x336699 is give_sprite's colour, so b still reads the first image's pixels.
  EXPECT_EQ(image_row(first, 0)[0] & 0xFFFFFFu, 0x336699u);
}

TEST_F(SetTest, SetCompositeCopiesWhatFitsAndMarksTheImage) {
  // Widths are multiples of 4: image_create raises them.
  const int w = 8, h = 4;
  const struct {
    const char* what;
    int x, y;
    int src_w, src_h;
    bool changed;     // format word 276
    int copied_w, copied_h;
  } cases[] = {
      {"x = -1", -1, 0, 2, 2, false, 0, 0},
      {"x = width", w, 0, 2, 2, true, 0, 0},
      {"x = width + 1", w + 1, 0, 2, 2, false, 0, 0},
      {"y = height", 0, h, 2, 2, true, 0, 0},
      {"inside", 1, 1, 4, 2, true, 4, 2},
      {"larger than the space left", 6, 3, 8, 5, true, 2, 1},
  };
  // Each case composites a green source into an 8x4 image filled with give_sprite's colour, and
  // the call returns 1 each time. A negative x or one past the width leaves the image as it was,
  // while x equal to the width or y equal to the height changes the format yet copies nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SceneObject* o = make("o");
    give_sprite(o, w, h);
    const uint32_t format = o->sprite->image->format;
    Image* src = image_create(c.src_w, c.src_h, 0x00FF00, 255);
    ASSERT_EQ(scene_set_composite(1, "o", c.x, c.y, src), 1);
    const Image* dst = o->sprite->image;
    EXPECT_EQ(dst->format, c.changed ? 276u : format);
    int green = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        // Pixels outside the copied box must keep the fill, and the green count must equal the
        // box, 2 x 1 for the 8x5 source placed at (6, 3) in an 8x4 image.
        const bool inside = x >= c.x && x < c.x + c.copied_w && y >= c.y && y < c.y + c.copied_h;
        const uint32_t p = image_row(dst, y)[x] & 0xFFFFFFu;
        green += p == 0x00FF00u;
        if (!inside) {
          EXPECT_EQ(p, 0x336699u) << x << "," << y;
        }
      }
    EXPECT_EQ(green, c.copied_w * c.copied_h);
    image_release(&src);
    obj_delete(o, 1);
  }
  SceneObject* o = make("o");
  give_sprite(o, w, h);
  // A null source, or a request with no image, is refused with 0.
  EXPECT_EQ(scene_set_composite(1, "o", 0, 0, nullptr), 0);
  SceneRequest empty{};
  EXPECT_EQ(req_set_composite(o, &empty), 0);
  // A destination over a preloaded texture's pixels: it gets pixels of its own first.
  Image* texture = image_create(w, h, 0x112233, 255);
  // `texture` holds the pixels and `cached` shares them; p shows and owns the shared image.
  image_make_texture(texture);
  Image* cached = image_share(texture);
  SceneObject* p = showing("p", cached);
  p->sprite->owns_image = 1;
  cached->owner = p;
  Image* src = image_create(2, 2, 0x00FF00, 255);
  scene_set_composite(1, "p", 0, 0, src);
  // The composite keeps p on the same Image but gives it pixels of its own, clears IMAGE_NOT_OWNED
  // and hands back the share, so only p's pixels turn green.
  EXPECT_EQ(p->sprite->image, cached);
  EXPECT_EQ(cached->format & IMAGE_NOT_OWNED, 0u);
  EXPECT_NE(cached->pixels, texture->pixels);
  EXPECT_EQ(image_row(cached, 0)[0] & 0xFFFFFFu, 0x00FF00u);
  EXPECT_EQ(image_row(texture, 0)[0] & 0xFFFFFFu, 0x112233u);
  EXPECT_EQ(texture->shares, 1) << "the image gave back its share";
  image_release(&src);
  obj_delete(p, 1);
  image_release(&texture);
}

TEST_F(SetTest, AnAliasMovesToItsNewHolder) {
  SceneObject* x = make("x");
  SceneObject* y = make("y");
  // An alias belongs to one object at a time: giving it to x empties y's.
  ASSERT_EQ(scene_set_alias(1, "y", "a"), 1);
  EXPECT_STREQ(y->alias, "a");
  ASSERT_EQ(scene_set_alias(1, "x", "a"), 1);
  EXPECT_STREQ(x->alias, "a");
  EXPECT_STREQ(y->alias, "");
  // 127 characters fit; 128 are refused and the old alias stays.
  const std::string longest(127, 'q');
  EXPECT_EQ(scene_set_alias(1, "y", longest.c_str()), 1);
  EXPECT_EQ(longest, y->alias);
  EXPECT_EQ(scene_set_alias(1, "x", (longest + "q").c_str()), 0);
  EXPECT_STREQ(x->alias, "a");
  // A call with an empty path returns 0.
  EXPECT_EQ(scene_set_alias(1, "", "b"), 0);
}

// The direction is matched without case on as many letters as the direction word has, so "upper"
// sets up and "RIGHTEOUS" right, while "Le" sets nothing; the link points at the object found by
// path.
TEST_F(SetTest, NextFocusComparesOnlyTheDirectionsLetters) {
  const struct {
    const char* direction;
    int result;
    SceneObject* SceneObject::*link;
  } cases[] = {
      {"upper", 1, &SceneObject::up},
      {"Down", 1, &SceneObject::down},
      {"Le", 0, nullptr},
      {"RIGHTEOUS", 1, &SceneObject::right},
      {"", 0, nullptr},
  };
  SceneObject* a = make("a");
  make("g");
  SceneObject* b = make("g/b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    // All four links are cleared before each case so only the one it sets can be non-null.
    a->up = a->down = a->left = a->right = nullptr;
    EXPECT_EQ(scene_set_next_focus(c.direction, 1, "a", "g/b"), c.result);
    for (auto link : {&SceneObject::up, &SceneObject::down, &SceneObject::left,
                      &SceneObject::right})
      EXPECT_EQ(a->*link, link == c.link ? b : nullptr);
  }
  // A target path that names no object is refused.
  EXPECT_EQ(scene_set_next_focus("UP", 1, "a", "missing"), 0);
}

class FocusTest : public SetTest {
 protected:
  void SetUp() override {
    SetTest::SetUp();
    ASSERT_EQ(wnd_init(), 1);
    // A real window whose procedure returns 0 becomes the main window, so the game cursor has a
    // window to be set on and read from.
    window_ = wnd_create("focus", FRAME_WIDTH, FRAME_HEIGHT, 0,
                         [](WindowId, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    ASSERT_NE(window_, 0);
    saved_main_ = g_window.main;
    g_window.main = window_;
  }
  void TearDown() override {
    // The previous main window is put back before this one is destroyed.
    g_window.main = saved_main_;
    wnd_destroy(window_);
    wnd_quit();
    SetTest::TearDown();
  }
  static std::pair<int, int> cursor() {
    int x = -1, y = -1;
    cursor_game_pos(g_window.main, &x, &y);
    return {x, y};
  }
  WindowId window_ = 0;
  WindowId saved_main_ = 0;
};

TEST_F(FocusTest, KeyUpMovesTheCursorToTheUpNeighbourUntilItIsDeleted) {
  SceneObject* b = make("b");
  give_sprite(b, 40, 20, 100, 100);
  SceneObject* up = make("up");
  give_sprite(up, 60, 30, 300, 50);
  SceneObject* bare = make("bare");  // a neighbour without a Sprite is skipped
  ASSERT_EQ(scene_set_next_focus("UP", 1, "b", "up"), 1);
  ASSERT_EQ(scene_set_next_focus("DOWN", 1, "b", "bare"), 1);

  cursor_set_game_pos(g_window.main, 110, 105);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_UP), 0) << "no focus flag";
  EXPECT_EQ(cursor(), std::make_pair(110, 105));

  b->focused = 1;
  // With the focus flag set, the cursor moves to the centre of the up neighbour's Sprite: (300 +
  // 60 / 2, 50 + 30 / 2) = (330, 65).
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_UP), 1);
  EXPECT_EQ(cursor(), std::make_pair(330, 65));

  cursor_set_game_pos(g_window.main, 110, 105);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 0);
  EXPECT_EQ(cursor(), std::make_pair(110, 105));

  // Deleting the neighbour removes the link, so the key does nothing and the cursor stays.
  obj_delete(up, 1);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_UP), 0);
  EXPECT_EQ(cursor(), std::make_pair(110, 105));
  // Outside the object nothing moves either.
  b->up = bare;
  cursor_set_game_pos(g_window.main, 500, 500);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_UP), 0);
  EXPECT_EQ(obj_cursor_inside(b), 0);
  cursor_set_game_pos(g_window.main, 140, 120);
  // (140, 120) is b's x + width and y + height.
  EXPECT_EQ(obj_cursor_inside(b), 1) << "both ends included";
}

TEST_F(SetTest, SetSurfaceTakesOnlyAFrameWideTargetAndForgetsADeletedOne) {
  SceneObject* src = make("src");
  give_sprite(src, 4, 4);
  SceneObject* wide = make("wide");
  give_sprite(wide, FRAME_WIDTH, FRAME_HEIGHT);
  SceneObject* small = make("small");
  give_sprite(small, 16, 16);

  // Only a target the size of the frame is taken; a 16x16 one leaves the current target in place.
  ASSERT_EQ(scene_set_surface(1, "src", "wide"), 1);
  EXPECT_EQ(src->sprite->render_target, wide->sprite->image);
  scene_set_surface(1, "src", "small");
  EXPECT_EQ(src->sprite->render_target, wide->sprite->image) << "a 16x16 target is refused";
  // Deleting the target object clears the render target pointing at its image.
  obj_delete(wide, 1);
  EXPECT_EQ(src->sprite->render_target, nullptr);
  ASSERT_EQ(scene_set_alias(1, "small", "s"), 1);
  // "@s" names the object by alias; it is still the 16x16 one and is refused.
  scene_set_surface(1, "src", "@s");
  EXPECT_EQ(src->sprite->render_target, nullptr);
}

class SetDeleteTest : public SetTest {
 protected:
  void SetUp() override {
    SetTest::SetUp();
    // The three gates start set, so deletion does not wait until a test resets one.
    g_walk_gate = event_create(1);
    g_delete_gate = event_create(1);
    g_request_gate = event_create(1);
  }
  void TearDown() override {
    g_quit.store(0);
    SetTest::TearDown();
  }
};

TEST_F(SetDeleteTest, DeleteWaitsForTheWalkGateAndGivesUpOnQuit) {
  make("a");
  event_reset(g_walk_gate);
  std::atomic<int> result{-1};
  // With the walk gate reset, the deletion blocks on its own thread; run_until waits until it is
  // counted as a waiter.
  std::thread deleter([&] { result.store(scene_delete(1, "a")); });
  ASSERT_TRUE(run_until([] { return event_waiter_count(g_walk_gate) > 0; }));
  EXPECT_EQ(result.load(), -1);
  // Under the scene lock the object is still there while the deletion waits.
  scene_lock();
  EXPECT_NE(find("a"), nullptr);
  scene_unlock();
  event_set(g_walk_gate);
  deleter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(find("a"), nullptr);

  // Quit while the gate is closed: the deletion returns without deleting.
  make("b");
  event_reset(g_walk_gate);
  std::thread quitter([&] { result.store(scene_delete(1, "b")); });
  ASSERT_TRUE(run_until([] { return event_waiter_count(g_walk_gate) > 0; }));
  // g_quit ends the wait: the deletion returns 0, keeps `b`, and leaves the request and delete
  // gates set.
  g_quit.store(1);
  quitter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_NE(find("b"), nullptr);
  EXPECT_EQ(event_is_set(g_request_gate), 1);
  EXPECT_EQ(event_is_set(g_delete_gate), 1);
  g_quit.store(0);
  // Quit is cleared and the walk gate set again so the locked case runs without waiting.
  event_set(g_walk_gate);

  // Locked objects stay.
  find("b")->locked = 1;
  // A locked object is kept, though the call still returns 1.
  EXPECT_EQ(scene_delete(1, "b"), 1);
  EXPECT_NE(find("b"), nullptr);
  find("b")->locked = 0;
}

// A stand-in text: the acknowledgement finishes it once.
int g_finished = 0;
// The text pointer here is an int flag: the first call sets it, counts a finish and returns 1;
// later calls return 0.
int finish_now(TextObject* text) {
  int* flag = reinterpret_cast<int*>(text);
  if (*flag) return 0;
  *flag = 1;
  g_finished++;
  return 1;
}

TEST_F(SetTest, AcknowledgeFinishesTypingTextOnlyWhileTextWaitsForKeys) {
  int flag = 0;
  g_scene_hooks.text_finish_now = finish_now;
  make("w");
  SceneObject* t = make("w/t");
  // t's text is the local flag and its text slot is obj_text_step, the state acknowledging looks
  // for.
  t->text = reinterpret_cast<TextObject*>(&flag);
  t->on_text = obj_text_step;
  g_finished = 0;

  // Without text_waitkey acknowledging does nothing; with it the hook finishes the text once, and
  // a second call finds it finished.
  g_system.text_waitkey.store(0);
  EXPECT_EQ(scene_text_acknowledge(), 0);
  EXPECT_EQ(g_finished, 0);
  g_system.text_waitkey.store(1);
  EXPECT_EQ(scene_text_acknowledge(), 1);
  EXPECT_EQ(scene_text_acknowledge(), 0);
  EXPECT_EQ(g_finished, 1);
  // Not live: nothing.
  flag = 0;
  // Resetting the live event makes the scene not live, so even an unfinished text is left alone.
  event_reset(g_scene_live_event);
  EXPECT_EQ(scene_text_acknowledge(), 0);
  // The pointer to the local flag is dropped before the flag goes out of scope.
  t->text = nullptr;
}

TEST_F(SetTest, FocusResetClearsOnlyTheCurrentScene) {
  make("g");
  SceneObject* game = make("g/child");
  game->focused = 1;
  find("g")->focused = 1;
  ASSERT_EQ(scene_root_add(2), 1);
  // The object of root 2 is made while the state is STATE_SYSTEM_SCRIPT; with the state back to
  // running, the reset clears root 1's focus flags and leaves the menu's.
  g_state.store(STATE_SYSTEM_SCRIPT);
  SceneObject* menu = make("m", 2);
  g_state.store(STATE_RUNNING);
  menu->focused = 1;
  scene_focus_reset();
  EXPECT_EQ(game->focused, 0);
  EXPECT_EQ(find("g")->focused, 0);
  EXPECT_EQ(menu->focused, 1);
  scene_root_remove(2);
}

// Keys on a focused object with a scroll bar: an active bar of the key's orientation takes
// the key; an inactive one takes it only without a neighbour that way and with the cursor
// inside (the cursor then goes to the thumb's centre); otherwise the neighbour gets it.
TEST_F(FocusTest, KeysOnAFocusedScrollBarMoveTheThumbBeforeTheNeighbour) {
  // A 20x10 thumb, so its centre lies 10 right of and 5 below its corner.
  Sprite* thumb = sprite_from_new_image(20, 10, 0xFF00FF00u, 255);
  // A vertical track from (100, 200) with points 0..10; the thumb starts at index 0.
  ASSERT_EQ(obj_create_scrollbar(1, "bar", "", "", 0, 100, 200, 100, 211, 0, "VERTICAL", thumb), 1);
  SceneObject* o = find("bar");
  ASSERT_NE(o, nullptr);
  Scrollbar* bar = o->scrollbar;
  // From y 200 to 211 the walk gives 11 points, last index 10.
  ASSERT_EQ(bar->last_index, 10);
  o->focused = 1;
  SceneObject* below = make("below");
  give_sprite(below, 40, 30, 300, 400);  // centre (320, 415)

  // Active: Down and the wheel step it on, Up back, whatever the cursor and neighbours.
  bar->active = 1;
  cursor_set_game_pos(g_window.main, 700, 10);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 1);
  EXPECT_EQ(bar->current_index, 1);
  EXPECT_EQ(scene_focus_navigate(INPUT_WHEEL_DOWN), 1);
  EXPECT_EQ(bar->current_index, 2);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_UP), 1);
  EXPECT_EQ(bar->current_index, 1);
  EXPECT_EQ(cursor(), std::make_pair(700, 10)) << "an active bar leaves the cursor";
  // Left and Right are the other orientation's: the bar does not take them.
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_RIGHT), 0);
  EXPECT_EQ(bar->current_index, 1);
  EXPECT_EQ(bar->active, 1);

  // Inactive, no neighbour, the cursor on the thumb: the bar steps and the cursor goes to
  // the thumb's centre; the bar stays inactive.
  bar->active = 0;
  // One pixel inside the object's Sprite, so the cursor counts as inside it.
  cursor_set_game_pos(g_window.main, o->sprite->x + 1, o->sprite->y + 1);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 1);
  EXPECT_EQ(bar->current_index, 2);
  EXPECT_EQ(bar->active, 0);
  EXPECT_EQ(cursor(), std::make_pair(o->sprite->x + 10, o->sprite->y + 5));
  // Inactive with the cursor away: nothing.
  cursor_set_game_pos(g_window.main, 700, 10);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 0);
  EXPECT_EQ(bar->current_index, 2);
  // Inactive with a neighbour below: the cursor goes there, the thumb stays.
  ASSERT_EQ(scene_set_next_focus("DOWN", 1, "bar", "below"), 1);
  cursor_set_game_pos(g_window.main, o->sprite->x + 1, o->sprite->y + 1);
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 1);
  EXPECT_EQ(bar->current_index, 2);
  EXPECT_EQ(cursor(), std::make_pair(320, 415));
  // Active again: the bar comes before the neighbour.
  bar->active = 1;
  EXPECT_EQ(scene_focus_navigate(INPUT_KEY_DOWN), 1);
  EXPECT_EQ(bar->current_index, 3);
  EXPECT_EQ(cursor(), std::make_pair(320, 415));

  // The page keys on the active bar: Home is its to-end, End its to-start, Page Down a page
  // forward; the object then stands where the thumb does.
  struct PageKey {
    int code, index;
  } keys[] = {{INPUT_HOME, 10}, {INPUT_END, 0}, {INPUT_PAGE_DOWN, 0}, {INPUT_HOME, 10},
              {INPUT_PAGE_UP, 10}};
  // Home goes to the end, index 10, and End back to 0; a page on last index 10 is 10 x 0.05
  // truncated to 0, so Page Down and Page Up leave the index. The thumb's y is 200 plus the index,
  // and the object moves with it.
  for (const PageKey& k : keys) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(scene_focus_navigate(k.code), 1);
    EXPECT_EQ(bar->current_index, k.index);
    EXPECT_EQ(o->x, bar->thumb->x);
    EXPECT_EQ(o->y, bar->thumb->y);
    EXPECT_EQ(bar->thumb->y, 200 + k.index);
  }
  // An inactive bar leaves the page keys to others.
  bar->active = 0;
  EXPECT_EQ(scene_focus_navigate(INPUT_HOME), 0);
  EXPECT_EQ(bar->current_index, 10);
}

// The object's box includes its right and bottom edges; one pixel past either is outside.
TEST_F(FocusTest, TheCursorIsInsideUpToTheEdgeAndOutsideOnePast) {
  SceneObject* b = make("b");
  give_sprite(b, 40, 20, 100, 100);
  // Each edge is tried together with the pixel just past it, plus one point in the middle.
  const struct {
    int x, y, inside;
  } rows[] = {{100, 100, 1}, {99, 100, 0}, {100, 99, 0}, {140, 120, 1},
              {141, 120, 0}, {140, 121, 0}, {120, 110, 1}};
  for (const auto& r : rows) {
    cursor_set_game_pos(g_window.main, r.x, r.y);
    EXPECT_EQ(obj_cursor_inside(b), r.inside) << r.x << "," << r.y;
  }
}

}  // namespace
