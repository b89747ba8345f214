// Request keywords: matching, the handlers' fall-back chain, the process states, blending
// words, Erase and Enter, scroll bar positions, Passive, and Lock against the root removal.
#include "scene/keyword.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "graphics/filter.h"
#include "core/mem.h"
#include "scene/block.h"
#include "scene/create.h"
#include "scene_fixture.h"
#include "scene/effect.h"
#include "scoped.h"

namespace {

// Stand-ins for the records of the modules above the scene: the handlers only pass them on.
TextObject* fake_text() { return reinterpret_cast<TextObject*>(uintptr_t(0x1000)); }
SoundChannel* fake_sound() { return reinterpret_cast<SoundChannel*>(uintptr_t(0x2000)); }

// Counts of hook calls and the last flag, value and suspend arguments seen. The -1 start marks a
// hook not yet called, since 0 and 1 are real arguments.
struct Calls {
  int sound_stop = 0, sound_play = 0, touch = 0, flag = -1, flag_value = -1, suspend = -1;
};
// A global, because the hooks are captureless lambdas and cannot capture a local.
Calls g_calls;

// Clears the counters and every keyword hook, then routes each hook the tests use into g_calls.
// The two sound hooks count the call and return 1 through the comma operator.
void install_fakes() {
  g_calls = Calls{};
  g_keyword_hooks = KeywordHooks{};
  g_keyword_hooks.sound_stop = [](SoundChannel*) { return ++g_calls.sound_stop, 1; };
  g_keyword_hooks.sound_play = [](SoundChannel*) { return ++g_calls.sound_play, 1; };
  g_keyword_hooks.sound_set_suspend = [](SoundChannel*, int f) { g_calls.suspend = f; };
  g_keyword_hooks.text_set_flag = [](TextObject*, int f, int v) {
    g_calls.flag = f;
    g_calls.flag_value = v;
  };
  g_scene_hooks.text_touch_clock = [](TextObject*) { ++g_calls.touch; };
}

// SetUp installs the hooks after the base fixture is ready. TearDown detaches the per-object
// records before the base fixture frees the objects.
class KeywordTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    install_fakes();
  }
  void TearDown() override {
    // The fake records go before the objects do.
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
      n->object->text = nullptr;
      n->object->sound = nullptr;
      n->object->process = nullptr;
    }
    g_keyword_hooks = KeywordHooks{};
    SceneFixture::TearDown();
  }
  ScopedRestore<KeywordHooks> keyword_hooks_{g_keyword_hooks};
};

// Matching is case-sensitive and anchored at the first byte. The keyword must be followed by NUL,
// tab or blank, so "Locked" and " Lock" fail. A 64-byte text is refused even though its first word
// is Lock.
TEST_F(KeywordTest, AKeywordEndsAtNulTabOrBlankAndIsBoundedTo63Bytes) {
  // "Lock " is 5 bytes and 58 more make 63; pad64 adds one byte past the bound.
  std::string pad63 = "Lock " + std::string(58, 'c');  // 63 bytes
  std::string pad64 = pad63 + "c";
  ASSERT_EQ(pad63.size(), 63u);
  struct Case {
    std::string text;
    int matches;
  } cases[] = {{"Lock", 1},     {"Lock more words", 1}, {"Lock\tx", 1}, {"Locked", 0},
               {"lock", 0},     {"Loc", 0},             {"", 0},        {" Lock", 0},
               {pad63, 1},      {pad64, 0}};
  SceneObject* o = make("o");
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(keyword_matches(c.text.c_str(), "Lock"), c.matches);
    // Cleared each round, so the lock shows only what this case's request did.
    o->locked = 0;
    EXPECT_EQ(obj_request_generic(o, c.text.c_str()), c.matches);
    EXPECT_EQ(o->locked, c.matches);
  }
  // A null text matches nothing and returns 0.
  EXPECT_EQ(obj_request_generic(o, nullptr), 0);
}

// Each flag word sets or clears its own flag and no other: from all flags clear for the
// words that set, and from all set for the words that clear.
TEST_F(KeywordTest, EachFlagWordChangesOnlyItsOwnFlag) {
  struct Flags {
    int clickable, hideable, locked, disused;
    // A defaulted comparison, so a whole set of four flags is checked in one test.
    bool operator==(const Flags&) const = default;
  };
  struct Case {
    const char* keyword;
    Flags from, to;
  } cases[] = {
      {"Clickable", {0, 0, 0, 0}, {1, 0, 0, 0}},   {"Hideable", {0, 0, 0, 0}, {0, 1, 0, 0}},
      {"Lock", {0, 0, 0, 0}, {0, 0, 1, 0}},        {"Disused", {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"UnClickable", {1, 1, 1, 1}, {0, 1, 1, 1}}, {"UnLock", {1, 1, 1, 1}, {1, 1, 0, 1}},
  };
  SceneObject* o = make("o");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    // The comma operator sets two fields per statement from the case's starting flags.
    o->clickable = c.from.clickable, o->hideable = c.from.hideable;
    o->locked = c.from.locked, o->disused = c.from.disused;
    EXPECT_EQ(obj_request_generic(o, c.keyword), 1);
    const Flags got{o->clickable, o->hideable, o->locked, o->disused};
    EXPECT_TRUE(got == c.to) << got.clickable << got.hideable << got.locked << got.disused;
  }
}

// Words a handler does not own pass along a chain. The media handler's Erase reaches the image
// handler, and generic words such as Lock and Clickable are answered at the end of each chain.
// AddRender fails wherever there is no sprite.
TEST_F(KeywordTest, TheFirstMatchAlongTheChainWins) {
  SceneObject* text = make("text");
  text->text = fake_text();
  text->on_request = obj_request_text;
  SceneObject* sound = make("sound");
  sound->sound = fake_sound();
  sound->on_request = obj_request_media;
  SceneObject* image = make("image");
  give_sprite(image, 4, 4);
  image->on_request = obj_request_image;

  struct Case {
    SceneObject* object;
    const char* keyword;
    int result;
  } cases[] = {
      {text, "Erase", 1},          {text, "Clickable", 1},  {text, "AddRender", 0},
      {sound, "Stop", 1},          {sound, "Erase", 1},     {sound, "AddRender", 0},
      {sound, "Lock", 1},          {sound, "Open", 0},      {image, "Play", 0},
      {image, "AddRender", 1},     {image, "Nothing", 0},
  };
  // Each call goes through the object's on_request slot, so this checks which handler was
  // installed as well as its answer.
  for (const Case& c : cases)
    EXPECT_EQ(c.object->on_request(c.object, c.keyword), c.result)
        << c.object->name << " " << c.keyword;
  EXPECT_EQ(g_calls.sound_stop, 1);         // "Stop" is the media handler's
  EXPECT_EQ(sound->on_draw, obj_cb_erased);  // "Erase" reached the image handler
  EXPECT_EQ(text->clickable, 1);
  EXPECT_EQ(sound->locked, 1);
  // AddRender on the image replaced its blend word with BLEND_ADD.
  EXPECT_EQ(image->sprite->blend_mode, BLEND_ADD);

  // The text words reach the text through its hook; without text they refuse.
  struct FlagCase {
    const char* keyword;
    int flag, value;
  } flags[] = {{"NoLog", TEXT_FLAG_LOG, 0}, {"NoIcon", TEXT_FLAG_ICON, 0},
               {"PushText", TEXT_FLAG_PUSH, 1}};
  // No text record, so each text word below is refused before any hook runs.
  SceneObject* bare = make("bare");
  bare->on_request = obj_request_text;
  for (const FlagCase& f : flags) {
    // Each text word calls text_set_flag once with its flag. NoLog and NoIcon pass 0, and PushText
    // passes 1.
    EXPECT_EQ(obj_request_text(text, f.keyword), 1) << f.keyword;
    EXPECT_EQ(g_calls.flag, f.flag);
    EXPECT_EQ(g_calls.flag_value, f.value);
    EXPECT_EQ(obj_request_text(bare, f.keyword), 0) << f.keyword;
  }
  // CompulsorySuspend passes 1 to the suspend hook, and EntrustSuspend passes 0.
  EXPECT_EQ(obj_request_media(sound, "CompulsorySuspend"), 1);
  EXPECT_EQ(g_calls.suspend, 1);
  EXPECT_EQ(obj_request_media(sound, "EntrustSuspend"), 1);
  EXPECT_EQ(g_calls.suspend, 0);
  EXPECT_EQ(obj_request_media(sound, "Play"), 1);
  EXPECT_EQ(g_calls.sound_play, 1);
  // Without a sound record, the media words Play, Stop and Pause return 0.
  EXPECT_EQ(obj_request_media(bare, "Play"), 0);
  EXPECT_EQ(obj_request_media(bare, "Stop"), 0);
  EXPECT_EQ(obj_request_media(bare, "Pause"), 0);
}

// A thread waiting on the block's event (on the test clock) tells whether the keyword pulsed
// it: once the clock has moved past its time it returns, signalled only by a pulse.
bool pulses(Handle event, const std::function<void()>& act) {
  // Starts at a value other than WAIT_OBJECT_0, so only a real wake-up counts as a pulse.
  std::atomic<uint32_t> result{WAIT_FAILED};
  std::thread waiter([&] { result.store(wait_one(event, 1000)); });
  // Waits until the thread is really blocked on the event, so a pulse sent by act has a waiter to
  // wake.
  EXPECT_TRUE(run_until([&] { return event_waiter_count(event) == 1; }));
  act();
  // Moving the test clock by the full timeout makes an unpulsed waiter time out, so join always
  // returns.
  fixture_advance(1000);
  waiter.join();
  // Clears any set state the keyword left, so the next case starts from an unsignalled event.
  event_reset(event);
  return result.load() == WAIT_OBJECT_0;
}

TEST_F(KeywordTest, ProcessKeywordsMoveTheBlockStateAndPulseItsEvent) {
  // event_create(0) makes the event start unsignalled, so only a pulse from the keyword wakes the
  // waiter.
  SceneBlock* block = new SceneBlock{};
  block->event = event_create(0);
  // Lives on the stack; TearDown nulls the object's process pointer before the object goes.
  ProcessLink link{};
  link.block = block;
  link.event = block->event;
  SceneObject* o = make("proc");
  o->process = &link;
  o->on_request = obj_request_process;

  // The table's eight columns follow these states in this order; the values are used only as
  // given.
  const int states[] = {1, 2, 17, 18, 19, 20, 21, 22};
  // Per state in that order: the state after, then '+' for a pulse or '.' for none; every
  // keyword returns 1 but Start on a running or waiting block.
  struct Row {
    const char* keyword;
    int after[8];
    const char* pulse;
    int result[8];
  } rows[] = {
      {"Open", {18, 18, 17, 18, 18, 18, 18, 18}, "++.+++++", {1, 1, 1, 1, 1, 1, 1, 1}},
      {"Start", {1, 2, 19, 19, 19, 21, 19, 19}, "..++++++", {0, 0, 1, 1, 1, 1, 1, 1}},
      {"Stop", {22, 22, 22, 22, 22, 22, 22, 22}, "++++++++", {1, 1, 1, 1, 1, 1, 1, 1}},
      {"Pause", {20, 2, 17, 18, 19, 20, 21, 22}, "+.......", {1, 1, 1, 1, 1, 1, 1, 1}},
      {"Resume", {1, 2, 17, 18, 19, 21, 21, 22}, ".....+..", {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  // Reading one column: Pause on state 1 leaves 20 and pulses, and on any other state changes
  // nothing. Resume changes only state 20, moving it to 21 with a pulse. Start on state 1 or 2
  // returns 0 and leaves the state.
  for (const Row& row : rows) {
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(std::string(row.keyword) + " in state " + std::to_string(states[i]));
      block->state.store(states[i]);
      int result = -1;
      // The keyword runs inside act, after the waiter is blocked and before the clock moves.
      const bool pulsed = pulses(block->event, [&] { result = o->on_request(o, row.keyword); });
      EXPECT_EQ(result, row.result[i]);
      EXPECT_EQ(block->state.load(), row.after[i]);
      EXPECT_EQ(pulsed, row.pulse[i] == '+');
    }
  }
  // Without a bound block the process words refuse; the generic ones still apply.
  o->process = nullptr;
  // With process cleared, each process word returns 0.
  for (const char* k : {"Open", "Start", "Stop", "Pause", "Resume"})
    EXPECT_EQ(obj_request_process(o, k), 0) << k;
  // Hideable still returns 1, because the generic words are handled without a block.
  EXPECT_EQ(obj_request_process(o, "Hideable"), 1);
  // The event is closed before the block that names it is deleted.
  handle_close(block->event);
  delete block;
}

// The steps run in sequence on one sprite, each from the blend the step before left. Smoothing and
// UnSmoothing are idempotent, and NormalRender keeps BLEND_NORMAL_SMOOTH. The other render words
// replace the blend outright, and UnSmoothing leaves BLEND_OVERLAY as it is.
TEST_F(KeywordTest, SmoothingSetsTheBitInTheBlendWordAndUnSmoothingTakesItOff) {
  SceneObject* o = make("o");
  Sprite* s = give_sprite(o, 4, 4);
  o->on_request = obj_request_image;
  ASSERT_EQ(s->blend_mode, BLEND_NORMAL);
  struct Step {
    const char* keyword;
    int result;
    int blend;
  } steps[] = {
      {"Smoothingx", 0, BLEND_NORMAL}, {"Smoothing now", 1, BLEND_NORMAL_SMOOTH},
      {"Smoothing", 1, BLEND_NORMAL_SMOOTH}, {"UnSmoothing", 1, BLEND_NORMAL},
      {"UnSmoothing", 1, BLEND_NORMAL},      {"Smoothing", 1, BLEND_NORMAL_SMOOTH},
      {"NormalRender", 1, BLEND_NORMAL_SMOOTH}, {"MulRender", 1, BLEND_MUL},
      {"SubRender", 1, BLEND_SUB},           {"OverlayRender", 1, BLEND_OVERLAY},
      {"UnSmoothing", 1, BLEND_OVERLAY},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(o->on_request(o, st.keyword), st.result) << st.keyword;
    EXPECT_EQ(s->blend_mode, st.blend) << st.keyword;
  }
  // An image of kind 5 is never smoothed.
  sprite_set_blend_mode(s, BLEND_NORMAL);
  s->image->format = 5;
  EXPECT_EQ(obj_smoothing_on(o), 0);
  EXPECT_EQ(s->blend_mode, BLEND_NORMAL);
  // An object without a sprite refuses both smoothing calls and AddRender.
  SceneObject* bare = make("bare");
  EXPECT_EQ(obj_smoothing_on(bare), 0);
  EXPECT_EQ(obj_smoothing_off(bare), 0);
  EXPECT_EQ(obj_request_image(bare, "AddRender"), 0);
}

// On an image, Erase puts obj_cb_erased in the draw slot and obj_cb_idle in the text slot. Enter
// restores drawing through on_activate.
TEST_F(KeywordTest, EraseAndEnterSetTheSlots) {
  SceneObject* image = make("image");
  give_sprite(image, 4, 4);
  // Enter calls this slot, and obj_choose_draw picks obj_draw_image for a sprite.
  image->on_activate = obj_choose_draw;
  image->on_draw = obj_draw_image;
  EXPECT_EQ(obj_request_image(image, "Erase"), 1);
  EXPECT_EQ(image->on_draw, obj_cb_erased);
  EXPECT_EQ(image->on_text, obj_cb_idle);
  EXPECT_EQ(obj_request_image(image, "Enter"), 1);
  EXPECT_EQ(image->on_draw, obj_draw_image);
  // Enter on an object without text leaves the text clock untouched.
  EXPECT_EQ(g_calls.touch, 0);

  // A text keeps a finished or idle text slot through Erase; a typing one is erased, and
  // Enter starts it typing again from now.
  struct Case {
    ObjSlot text_before, text_after_erase;
  } cases[] = {{obj_cb_finished, obj_cb_finished},
               {obj_cb_idle, obj_cb_idle},
               {obj_text_step, obj_cb_erased}};
  SceneObject* text = make("text");
  text->text = fake_text();
  text->on_activate = obj_choose_draw;
  // Each case starts from its own text slot; the draw slot is erased every time.
  for (const Case& c : cases) {
    text->on_text = c.text_before;
    EXPECT_EQ(obj_request_text(text, "Erase"), 1);
    EXPECT_EQ(text->on_draw, obj_cb_erased);
    EXPECT_EQ(text->on_text, c.text_after_erase);
  }
  // The last case left the typing slot erased, so Enter restores obj_text_step and touches the
  // text clock exactly once.
  EXPECT_EQ(obj_request_text(text, "Enter"), 1);
  EXPECT_EQ(text->on_text, obj_text_step);
  EXPECT_EQ(text->on_draw, obj_draw_image);
  EXPECT_EQ(g_calls.touch, 1);

  // No activate slot: Enter still succeeds and leaves the draw slot.
  SceneObject* bare = make("bare");
  bare->on_activate = nullptr;
  bare->on_draw = obj_cb_erased;
  EXPECT_EQ(obj_enter(bare), 1);
  EXPECT_EQ(bare->on_draw, obj_cb_erased);
}

// Decrement marks the bar active but leaves the object at its own position, even with the thumb
// offset. Increment, Next and Prev mark it active and also move the object to the thumb's x and y.
TEST_F(KeywordTest, DecrementMovesOnlyTheThumbWhileTheOtherWordsFollowIt) {
  Sprite* thumb = sprite_from_new_image(8, 8, 0x808080, 255);
  ASSERT_EQ(obj_create_scrollbar(1, "bar", "", "", 0, 100, 200, 300, 200, 0, "HORIZON", thumb),
            1);
  SceneObject* o = find("bar");
  ASSERT_NE(o, nullptr);
  const int x = o->x, y = o->y;
  // Where an earlier operation left the thumb.
  thumb->x = x + 7;
  thumb->y = y + 3;
  o->scrollbar->active = 0;
  obj_request_scrollbar(o, "Decrement");
  EXPECT_EQ(o->scrollbar->active, 1);
  EXPECT_EQ(o->x, x);
  EXPECT_EQ(o->y, y);
  for (const char* k : {"Increment", "Next", "Prev"}) {
    // The thumb moves 5 pixels before each word, so each follow is seen anew rather than left from
    // the word before.
    thumb->x += 5;
    o->scrollbar->active = 0;
    obj_request_scrollbar(o, k);
    EXPECT_EQ(o->scrollbar->active, 1) << k;
    EXPECT_EQ(o->x, thumb->x) << k;
    EXPECT_EQ(o->y, thumb->y) << k;
  }
  EXPECT_EQ(obj_request_scrollbar(o, "Lock"), 1);  // through image to generic
  // Unlocked again because a locked object is refused by deletion, which the base tear-down relies
  // on.
  o->locked = 0;
  SceneObject* bare = make("bare");
  // An object without a scroll bar record refuses all four words.
  for (const char* k : {"Increment", "Decrement", "Next", "Prev"})
    EXPECT_EQ(obj_request_scrollbar(bare, k), 0) << k;
}

// On a lens effect, Passive leaves the curvature as it is but enables drawing on every object of
// the list. On a plain filter it clears active. An object with no effect refuses.
TEST_F(KeywordTest, PassiveClearsOnlyAColourFiltersActiveFlag) {
  SceneObject* plain = make("plain");
  FilterRecord* filter = mem_new<FilterRecord>();
  *filter = FilterRecord{EFFECT_KIND_PLAIN, 16, 16, 1};
  plain->effect = filter;
  SceneObject* lens = make("lens");
  LensRecord* record = mem_new<LensRecord>();
  record->kind = EFFECT_KIND_LENS;
  record->curvature = 0.75;
  lens->effect = record;
  // Both start with drawing off, so the lens request's effect on the plain object is visible.
  plain->drawing_enabled = lens->drawing_enabled = 0;

  EXPECT_EQ(obj_request_generic(lens, "Passive"), 1);
  EXPECT_EQ(record->curvature, 0.75);
  EXPECT_EQ(plain->drawing_enabled, 1);  // every object of the list is enabled
  EXPECT_EQ(obj_request_generic(plain, "Passive"), 1);
  EXPECT_EQ(filter->active, 0);
  EXPECT_EQ(obj_request_generic(make("none"), "Passive"), 0);
  // The effects are detached before mem_free, so the objects hold no pointers to freed records.
  plain->effect = lens->effect = nullptr;
  mem_free(filter);
  mem_free(record);
}

// The lock makes scene_delete skip the object, yet removing root 2 still takes it and its child.
// List 0 is then empty.
TEST_F(KeywordTest, ALockedObjectStillGoesWithItsContextsRoot) {
  // A second root, so the removal below touches only context 2's tree.
  ASSERT_EQ(scene_root_add(2), 1);
  SceneObject* o = make("kept", 2);
  ASSERT_NE(o, nullptr);
  make("kept/child", 2);
  EXPECT_EQ(obj_request_generic(o, "Lock"), 1);
  EXPECT_EQ(scene_delete(2, "kept"), 1);
  EXPECT_NE(find("kept", 2), nullptr) << "Delete leaves a locked object";
  EXPECT_EQ(scene_root_remove(2), 1);
  EXPECT_EQ(root_object_of(2), nullptr);
  EXPECT_EQ(list_names(0), std::vector<std::string>{});
}

}  // namespace
