// A game saved at an ordinary moment loads back and goes on, end to end through game folders
// on the test clock: an effect that gives a named node, a window or a loaded image a Sprite
// of its own is saved, loaded and shows again while the script goes on past a key wait; a
// message saved while it waits for a click takes one click (or Enter) after the load, types
// on and lets its WaitText end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/container.h"
#include "core/input.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/window.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "save_load_helpers.h"
#include "scoped.h"
#include "script/save.h"
#include "script/var.h"
#include "sound_writer.h"
#include "text/text.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveGoesOn\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

int64_t fixed_seconds() { return 1700000000; }

class SaveGoesOn : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    std::vector<uint32_t> drop(16 * 16, 0xFFFFFFFFu);
    folder_.write("drop.png", png_write_words(16, 16, drop));
    folder_.write("data/particle.png",
                  png_write_words(8, 8, std::vector<uint32_t>(64, 0x80FFFFFFu)));
    folder_.write("a.png", png_write_words(8, 8, std::vector<uint32_t>(64, 0xFF00FF00u)));
    clock_set_unix_source(fixed_seconds);
    clear();
  }
  void TearDown() override {
    clock_set_unix_source(nullptr);
    clear();
  }
  void clear() { clear_saved_game(folder_); }
  // A chapter of `creates` (objects named n0, n1, ...) that saves, deletes them all and
  // loads, played to the statement after the load.
  void save_delete_and_load(EngineHarness& engine, const std::string& creates) {
    folder_.write("start.txt", save_load_chapter(creates, "\t\tDelete(\"n*\");\n"));
    ASSERT_TRUE(engine.start());
    ASSERT_NO_FATAL_FAILURE(plays_through_the_load_to(engine, 2, 1, 4, 300));
  }
  // After `passes` render passes the frame is the one `shown` at the save, pixel for pixel.
  static void shows_again(EngineHarness& engine, const std::vector<uint32_t>& shown,
                          int passes = 8) {
    if (passes > 0) {
      ASSERT_TRUE(engine.step(passes));
    }
    const std::vector<uint32_t> after = engine.frame();
    ASSERT_EQ(after.size(), shown.size());
    EXPECT_EQ(frame_diff(after, shown), FrameDiff{});
  }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

// The objects an effect gives a Sprite of its own to: three without one of their own, whose
// draw slot stays idle (so their effect is kept but never drawn), and a colour field, whose
// picture the effect replaces and draws.
struct ObjectKind {
  const char* name;
  const char* make;
  bool drawn;
};
const ObjectKind kObjects[] = {
    {"named node", "\tCreateName(\"o\");\n", false},
    {"window", "\tCreateWindow(\"o\", 5, 0, 0, 400, 300, TRUE);\n", false},
    {"loaded image", "\tLoadImage(\"o\", \"a.png\");\n", false},
    {"colour field", "\tCreateColor(\"o\", 0, 0, 0, 300, 300, #8040C0);\n", true},
};

// The effects that put a Sprite of their own on the object; whether the picture they show
// is the same at every frame (the particles fall from start points the clock chooses);
// whether it shows colours the scene under it has not (Plain copies what lies behind it,
// FloatBubble draws nothing); and whether it refuses an object with a Sprite.
struct OwnSpriteEffect {
  const char* name;
  bool still;
  bool marks;
  bool spriteless_only;
};
const OwnSpriteEffect kEffects[] = {
    {"Plain", true, false, false},     {"NegaPosi", true, true, false},
    {"Monochrome", true, true, false}, {"Sepia", true, true, false},
    {"MorvikBlue", true, true, false}, {"Lens", true, true, false},
    {"Drop", false, true, false},      {"Rain", false, true, true},
    {"LookupRain", true, true, true},  {"FloatBubble", true, false, false},
};

// Colour patches under the effect (drawn before it: the same z, made earlier).
const char kPatches[] =
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
    "\tCreateColor(\"p1\", 0, 40, 40, 120, 80, #00C000);\n"
    "\tCreateColor(\"p2\", 0, 200, 120, 100, 100, #F0E0C0);\n";

// The patches, the object and its effect over 300 x 300; after the save a red cover and a
// load; then a key wait the game must get past.
std::string effect_script(const ObjectKind& object, const OwnSpriteEffect& effect) {
  return save_load_chapter(std::string("\t$SYSTEM_effect_drop_image = \"drop.png\";\n"
                                       "\t$SYSTEM_effect_drop_dencity = 40;\n") +
                               kPatches + object.make + "\tDrawEffect(\"o\", 0, \"" +
                               effect.name + "\", 300, 300, NULL);\n" + "\tDraw(100);\n" +
                               kKeyWaitBeforeTheSave,
                           kRedCover, kKeyWaitAfterTheLoad);
}

struct EffectLook {
  bool effect = false;  // the object has the effect's record and a Sprite of its own
  std::vector<uint32_t> frame;
};

EffectLook effect_look(EngineHarness& engine, const char* effect) {
  EffectLook l;
  l.frame = engine.frame();
  EXPECT_TRUE(engine.lock_scene());
  if (SceneObject* o = find_object("o"))
    l.effect = o->effect && o->sprite && o->sprite->owner == o &&
               effect_kind(o) == effect_find(effect)->kind;
  engine.unlock_scene();
  return l;
}

// Pixels of the effect's 300 x 300 area that are none of the colours under it (nor the red
// cover's).
int marked(const std::vector<uint32_t>& frame) {
  int n = 0;
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 300; x++) {
      const uint32_t p = frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF;
      n += p != 0x204060 && p != 0x00C000 && p != 0xF0E0C0 && p != 0xFF0000;
    }
  return n;
}

// Every own-Sprite effect on every object kind it takes: the save loads, the game goes on
// past its key wait, the object has its effect again, where it is drawn it shows, and where
// it shows the same picture at every frame, the frame after the load is the frame at the
// save.
TEST_F(SaveGoesOn, AnEffectWithASpriteOfItsOwnIsSavedLoadedAndShowsAgain) {
  for (const ObjectKind& object : kObjects) {
    for (const OwnSpriteEffect& effect : kEffects) {
      if (object.drawn && effect.spriteless_only) continue;
      SCOPED_TRACE(std::string(effect.name) + " on a " + object.name);
      clear();
      folder_.write("start.txt", effect_script(object, effect));
      EngineHarness engine(folder_);
      ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
      const EffectLook before = effect_look(engine, effect.name);
      ASSERT_TRUE(before.effect) << "the effect did not take";
      ASSERT_FALSE(before.frame.empty());

      ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
      ASSERT_TRUE(engine.step(8));
      const EffectLook after = effect_look(engine, effect.name);
      EXPECT_TRUE(after.effect) << "the effect is gone after the load";
      ASSERT_EQ(after.frame.size(), before.frame.size());
      if (object.drawn && effect.marks) {
        EXPECT_GT(marked(before.frame), 0) << "the effect shows nothing before the save";
        EXPECT_GT(marked(after.frame), 0) << "the effect shows nothing after the load";
      }
      if (effect.still) {
        EXPECT_EQ(frame_diff(after.frame, before.frame), FrameDiff{});
      } else {
        EXPECT_EQ(frame_diff(after.frame, before.frame, FRAME_WIDTH, FRAME_HEIGHT,
                             [](int x, int y) { return x < 300 && y < 300; }),
                  FrameDiff{})
            << "outside the effect's area";
      }
      goes_on_to(engine, 3);
    }
  }
}

// What an effect leaves on an object without a Sprite of its own: a filter's surface that a
// later effect without a Sprite of its own took over, or that a refused Rain let go of.
TEST_F(SaveGoesOn, ASpriteAnEffectLeftIsSavedAndLoadedWithItsPicture) {
  const char* const sequences[] = {
      "\tDrawEffect(\"o\", 0, \"Sepia\", 300, 300, NULL);\n"
      "\tDrawEffect(\"o\", 0, \"Mosaic\", 0, 0, NULL);\n",
      "\tDrawEffect(\"o\", 0, \"Sepia\", 300, 300, NULL);\n"
      "\tDrawEffect(\"o\", 0, \"Rain\", 300, 300, NULL);\n",
  };
  for (const ObjectKind& object : kObjects) {
    if (object.drawn) continue;
    for (const char* sequence : sequences) {
      SCOPED_TRACE(std::string(object.name) + ":\n" + sequence);
      clear();
      folder_.write("start.txt",
                    save_load_chapter(std::string(object.make) + sequence + "\t$phase = 1;\n", "",
                                      kKeyWaitAfterTheLoad));
      EngineHarness engine(folder_);
      ASSERT_TRUE(engine.start());
      ASSERT_NO_FATAL_FAILURE(plays_through_the_load_to(engine, 2));
      ASSERT_TRUE(engine.lock_scene());
      const SceneObject* o = find_object("o");
      const bool kept = o && o->sprite && o->sprite->owner == o && o->sprite->image &&
                        o->sprite->image->width == 300 && o->sprite->image->height == 300;
      engine.unlock_scene();
      EXPECT_TRUE(kept) << "the object lost the surface the effect left";
      goes_on_to(engine, 3);
    }
  }
}

// A saved game whose effect with a Sprite of its own was made at a size the rebuild could
// not guess: a Lens whose side is no multiple of 4 (its surface is wider than the side), a
// filter as narrow, and an effect a later DrawEffect made at another size than the command's
// own. Each loads, shows what it showed, and the game goes on.
TEST_F(SaveGoesOn, AnEffectComesBackAtTheSizeItWasMadeWith) {
  const struct {
    const char* name;
    const char* make;
  } cases[] = {
      {"Lens 101 on a colour field",
       "\tCreateColor(\"o\", 0, 0, 0, 300, 300, #8040C0);\n"
       "\tDrawEffect(\"o\", 0, \"Lens\", 101, 101, NULL);\n"},
      {"Lens 65 on a named node",
       "\tCreateName(\"o\");\n"
       "\tDrawEffect(\"o\", 0, \"Lens\", 65, 65, NULL);\n"},
      {"Lens 39 on a window",
       "\tCreateWindow(\"o\", 5, 20, 30, 400, 300, TRUE);\n"
       "\tDrawEffect(\"o\", 0, \"Lens\", 39, 39, NULL);\n"},
      {"Lens 64 over a Lens 100 the command made",
       "\tCreateEffect(\"o\", 5, 10, 10, 100, 100, \"Lens\");\n"
       "\tDrawEffect(\"o\", 0, \"Lens\", 64, 64, NULL);\n"},
      {"Sepia 101 x 57 on a colour field",
       "\tCreateColor(\"o\", 0, 0, 0, 300, 300, #8040C0);\n"
       "\tDrawEffect(\"o\", 0, \"Sepia\", 101, 57, NULL);\n"},
      {"NegaPosi 30 x 30 over a NegaPosi 99 x 99 the command made",
       "\tCreateEffect(\"o\", 5, 0, 0, 99, 99, \"NegaPosi\");\n"
       "\tDrawEffect(\"o\", 0, \"NegaPosi\", 30, 30, NULL);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    folder_.write("start.txt",
                  save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
                                                "\tCreateColor(\"p1\", 0, 40, 40, 120, 80, #00C000);\n"
                                                "\tCreateColor(\"p2\", 0, 10, 20, 30, 100, #F0E0C0);\n") +
                                        c.make + "\tDraw(100);\n" + kKeyWaitBeforeTheSave,
                                    kRedCover, kKeyWaitAfterTheLoad));
    EngineHarness engine(folder_);
    ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
    const std::vector<uint32_t> before = engine.frame();
    ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
    ASSERT_NO_FATAL_FAILURE(shows_again(engine, before));
    goes_on_to(engine, 3);
  }
}

// A picture an effect left on an object that draws one of its own (a colour field, a
// texture): a Sepia surface that a finished Mosaic, or a LowWave that ended, took over. After
// a load, and after a save and load of the loaded game, the object shows what the player saw.
TEST_F(SaveGoesOn, APictureAnEffectLeftInPlaceOfTheCommandsOwnComesBackAsShown) {
  std::vector<uint32_t> stripes(300 * 300);
  for (size_t i = 0; i < stripes.size(); i++)
    stripes[i] = (i / 300 / 10) % 2 ? 0xFF3060C0u : 0xFFE0A020u;
  folder_.write("stripes.png", png_write_words(300, 300, stripes));
  const char* const objects[] = {
      "\tCreateColor(\"o\", 0, 0, 0, 300, 300, #8040C0);\n",
      "\tCreateTexture(\"o\", 0, 0, 0, \"stripes.png\");\n",
  };
  const char* const sequences[] = {
      "\tDrawEffect(\"o\", 0, \"Sepia\", 300, 300, NULL);\n"
      "\tDraw(100);\n"
      "\tDrawEffect(\"o\", 0, \"Mosaic\", 300, 300, NULL);\n",
      "\tDrawEffect(\"o\", 0, \"Sepia\", 300, 300, NULL);\n"
      "\tDraw(100);\n"
      "\tDrawEffect(\"o\", 0, \"LowWave\", 0, 0, NULL);\n",
      "\tDrawEffect(\"o\", 0, \"Sepia\", 300, 300, NULL);\n",
  };
  for (const char* object : objects) {
    for (const char* sequence : sequences) {
      SCOPED_TRACE(std::string(object) + sequence);
      clear();
      // The loaded game saves in slot 2 and loads that too.
      folder_.write("start.txt",
                    save_load_chapter(std::string(kPatches) + object + sequence + "\tDraw(100);\n" +
                                          kKeyWaitBeforeTheSave,
                                      kRedCover,
                                      std::string("\t$phase = 2;\n"
                                                  "\tWaitKey();\n"
                                                  "\tSave(2);\n"
                                                  "\tif (#loaded == 1) {\n"
                                                  "\t\t#loaded = 2;\n") +
                                          kRedCover +
                                          "\t\tLoad(2);\n"
                                          "\t}\n"
                                          "\t$phase = 3;\n"
                                          "\tWaitKey();\n"
                                          "\t$phase = 4;\n"));
      EngineHarness engine(folder_);
      ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
      const std::vector<uint32_t> shown = engine.frame();
      for (int load = 1; load <= 2; load++) {
        SCOPED_TRACE("load " + std::to_string(load));
        ASSERT_NO_FATAL_FAILURE(loads_to(engine, load + 1, load));
        ASSERT_NO_FATAL_FAILURE(shows_again(engine, shown));
      }
      goes_on_to(engine, 4);
    }
  }
}

// A Split that has ended leaves its object where it fell to: the load puts the object back
// there and it stays, whatever part of the way down the split took it (a few pixels, most of
// the way, off the screen).
TEST_F(SaveGoesOn, AnEndedSplitLeavesItsObjectWhereItFellAcrossALoad) {
  const struct {
    const char* name;
    int y;
    const char* ends;
    int rest_y;
  } cases[] = {
      // 676 pixels to the bottom: 8 per mille of them is 5.
      {"8 per mille from above the screen", -100, "1, 8", -95},
      {"half the way", 100, "0, 500", 338},
      {"off the screen", 100, "0, 1000", 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    folder_.write("start.txt",
                  save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
                                                "\tCreateColor(\"o\", 5, 100, ") +
                                        std::to_string(c.y) +
                                        ", 160, 160, #C08040);\n"
                                        "\tDrawEffect(\"o\", 16, \"Split\", " + c.ends +
                                        ", NULL);\n"
                                        "\tWait(200);\n"
                                        "\tDraw(100);\n" + kKeyWaitBeforeTheSave,
                                    kRedCover, kKeyWaitAfterTheLoad));
    EngineHarness engine(folder_);
    ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
    auto y_of_o = [&] {
      EXPECT_TRUE(engine.lock_scene());
      const SceneObject* o = find_object("o");
      const int y = o ? o->y : INT32_MIN;
      engine.unlock_scene();
      return y;
    };
    EXPECT_EQ(y_of_o(), c.rest_y) << "before the save";
    ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
    ASSERT_TRUE(engine.step(8));
    EXPECT_EQ(y_of_o(), c.rest_y) << "after the load";
    goes_on_to(engine, 3);
  }
}

namespace {

// What a split falls by, read under the scene lock: its frame index and count, the steps
// that moved its pieces, its ends and EaseTable, the object's y, and per piece its spin and
// the offsets it was made with (its offsets less what the steps added).
struct SplitState {
  bool present = false;
  int index = 0, count = 0;
  uint32_t steps = 0;
  int start_y = 0, end_y = 0, y = 0;
  std::vector<double> ease;
  std::vector<int> spin, made_x, made_y;
};

SplitState split_state(EngineHarness& engine) {
  SplitState st;
  if (!engine.lock_scene()) return st;
  SceneObject* o = find_object("o");
  if (o && effect_kind(o) == EFFECT_KIND_SPLIT) {
    const SplitRecord* r = static_cast<const SplitRecord*>(o->effect);
    const EasedState& e = r->head.eased;
    st.present = true;
    st.index = int(effect_eased_index(&e));
    st.count = e.frame_count;
    st.steps = r->steps;
    st.start_y = r->start_y;
    st.end_y = r->end_y;
    st.y = o->y;
    if (e.ease) st.ease.assign(e.ease, e.ease + e.frame_count + 1);
    int sign = 1;
    for (int i = 0; i < SPLIT_SLOTS; i++) {
      if (!r->pieces[i]) continue;
      const int moved = int(r->steps) * r->spin[i];
      st.spin.push_back(r->spin[i]);
      st.made_x.push_back(r->offset_x[i] - sign * moved);
      st.made_y.push_back(r->offset_y[i] - moved);
      sign = -sign;
    }
  }
  engine.unlock_scene();
  return st;
}

}  // namespace

// A split saved while its pieces fall goes on after the load from where it was to the end it
// would have reached without the save, and rests there: at every pass after the load its
// ends, EaseTable, spins and pieces are those of a run without the save, the object's y is
// that run's y at the same frame index, and once it has ended the frame is that run's frame.
// Saved after its first pass, halfway, and at the last pass before its end, for each grid
// size; the picture is odd-sized and taller than wide, and the fall starts part of the way
// down from a y that is not 0, so that ends taken from the saved place show.
TEST_F(SaveGoesOn, ASplitSavedMidFallGoesOnAsWithoutTheSaveAcrossALoad) {
  std::vector<uint32_t> words(65 * 101);
  for (size_t i = 0; i < words.size(); i++)
    words[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8 & 0xFFFFFFu);
  folder_.write("odd.png", png_write_words(65, 101, words));
  // 37 + (576 - 37) x 700 / 1000, truncated.
  constexpr int kRestY = 414;
  constexpr int kPassesAfterEnd = 3;
  auto script = [](const char* effect, bool load) {
    return std::string("\nchapter main\n{\n"
                       "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
                       "\tCreateTexture(\"o\", 5, 30, 37, \"odd.png\");\n"
                       "\t$phase = 1;\n"
                       "\tWaitKey();\n"
                       "\tDrawEffect(\"o\", 700, \"") +
           effect + "\", 100, 700, NULL);\n"
                    "\t$phase = 2;\n"
                    "\tWaitKey();\n" +
           (load ? "\tSave(1);\n"
                   "\tif (#loaded == 0) {\n"
                   "\t\t#loaded = 1;\n"
                   "\t\tCreateColor(\"red\", 90, 0, 0, 1024, 576, #FF0000);\n"
                   "\t\tLoad(1);\n"
                   "\t}\n"
                 : "") +
           "\t$phase = 3;\n"
           "\tWait(600000);\n"
           "}\n";
  };
  // Plays the game to the split's first step; at the first pass that shows the split at frame
  // index `save_at` or later, when it is not -1, Enter saves and loads (the index, not the
  // pass: the steps a pass takes follow the real time the render thread is given). `each`
  // sees the split after every pass from there on (from the load on); the passes go on to a
  // few after its end, whose frame goes to `rest`.
  auto play = [&](EngineHarness& engine, int save_at,
                  const std::function<void(const SplitState&)>& each,
                  std::vector<uint32_t>* rest) {
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
    ASSERT_TRUE(engine.step(4));
    ASSERT_TRUE(press_enter(engine));
    SplitState st;
    for (int pass = 0; pass < 100 && !(st.present && st.steps > 0); pass++) {
      ASSERT_TRUE(engine.step(1));
      st = split_state(engine);
    }
    ASSERT_TRUE(st.present && st.steps > 0) << "the split never stepped";
    int after_end = 0;
    bool saved = false;
    for (int pass = 0; after_end < kPassesAfterEnd && pass < 1000; pass++) {
      if (save_at >= 0 && !saved && st.present && st.index >= save_at) {
        saved = true;
        ASSERT_TRUE(press_enter(engine));
        for (int more = 0; more < 100 && !g_quit.load() &&
                           !(number_of("$phase") == 3 && g_load_slot.load() == 0);
             more++)
          ASSERT_TRUE(engine.step(1, true));
        ASSERT_FALSE(g_quit.load()) << "the load failed";
        ASSERT_EQ(number_of("$phase"), 3);
        ASSERT_EQ(number_of("#loaded"), 1);
        st = split_state(engine);
      }
      if (save_at < 0 || saved) each(st);
      if (!st.present || st.index >= st.count) after_end++;
      ASSERT_TRUE(engine.step(1));
      st = split_state(engine);
    }
    *rest = engine.frame();
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  };
  for (const char* effect : {"Split", "SoftSplit", "HardSplit"}) {
    SCOPED_TRACE(effect);
    clear();
    folder_.write("start.txt", script(effect, false));
    SplitState unbroken, unbroken_last;
    bool first = true;
    std::vector<uint32_t> unbroken_rest;
    {
      EngineHarness engine(folder_);
      ASSERT_NO_FATAL_FAILURE(play(
          engine, -1,
          [&](const SplitState& st) {
            if (first) unbroken = st;
            first = false;
            unbroken_last = st;
          },
          &unbroken_rest));
    }
    ASSERT_TRUE(unbroken.present);
    ASSERT_EQ(unbroken.ease.size(), size_t(unbroken.count) + 1);
    ASSERT_LT(unbroken.start_y, unbroken.end_y);
    EXPECT_EQ(unbroken.end_y, kRestY);
    // A fall of several frames (the passes it spans follow the real time the render thread
    // is given, which a busy machine may hold back to one).
    ASSERT_GT(unbroken.count, 3);
    // Saved after its first step, halfway, at the step before its last, and once its frame
    // index has reached its count.
    const int count = unbroken.count;
    for (int save_at : {1, count / 2, count - 1, count}) {
      SCOPED_TRACE("saved at frame index " + std::to_string(save_at) + " of " + std::to_string(count));
      clear();
      folder_.write("start.txt", script(effect, true));
      std::vector<uint32_t> rest;
      SplitState last;
      int seen = 0;
      {
        EngineHarness engine(folder_);
        ASSERT_NO_FATAL_FAILURE(play(
            engine, save_at,
            [&](const SplitState& st) {
              if (!st.present) return;
              SCOPED_TRACE("index " + std::to_string(st.index) + " of " +
                           std::to_string(st.count));
              seen++;
              EXPECT_EQ(st.start_y, unbroken.start_y);
              EXPECT_EQ(st.end_y, unbroken.end_y);
              EXPECT_EQ(st.ease, unbroken.ease);
              EXPECT_EQ(st.spin, unbroken.spin);
              EXPECT_EQ(st.made_x, unbroken.made_x);
              EXPECT_EQ(st.made_y, unbroken.made_y);
              // The y of a step at or before the index it shows: one of the table's, or the end.
              bool on_the_way = st.y == unbroken.end_y;
              for (int i = 0; i <= st.index && i <= unbroken.count && !on_the_way; i++)
                on_the_way = st.y == unbroken.start_y + int(unbroken.ease[size_t(i)]);
              EXPECT_TRUE(on_the_way) << "y " << st.y;
              last = st;
            },
            &rest));
      }
      EXPECT_GT(seen, 0);
      EXPECT_EQ(last.y, kRestY);
      // The pieces move once a step, and the steps a pass takes follow the real time the
      // render thread is given: the frames at rest are alike when both runs took as many.
      ASSERT_EQ(rest.size(), unbroken_rest.size());
      if (last.steps == unbroken_last.steps) {
        EXPECT_EQ(frame_diff(rest, unbroken_rest), FrameDiff{});
      }
    }
  }
}

// A scene of more objects than a 256 MiB snapshot holds (30,720 bytes a record) saves, loads
// and goes on with every object back.
TEST_F(SaveGoesOn, ALargeSceneSavesAndLoads) {
  constexpr int kObjects = 9000;
  std::string script;
  for (int i = 0; i < kObjects; i++)
    script += "\tCreateName(\"n" + std::to_string(i) + "\");\n";
  EngineHarness engine(folder_);
  ASSERT_NO_FATAL_FAILURE(save_delete_and_load(engine, script));
  ASSERT_TRUE(engine.lock_scene());
  int back = 0;
  for (int i = 0; i < kObjects; i += 7) back += find_object(("n" + std::to_string(i)).c_str()) != nullptr;
  const bool last = find_object(("n" + std::to_string(kObjects - 1)).c_str()) != nullptr;
  engine.unlock_scene();
  EXPECT_EQ(back, (kObjects + 6) / 7);
  EXPECT_TRUE(last);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A large scene of objects that each have their own place, depth, size and colour saves,
// loads and goes on with every object back as it was (widths are kept rounded up to 4). The
// snapshot file is written and read a record at a time: it is byte for byte the container
// the whole block packs to, and the restored scene saves to the same again.
TEST_F(SaveGoesOn, ALargeSceneOfDifferingObjectsComesBackAsSaved) {
  constexpr int kObjects = 2000;
  struct Made {
    int z, x, y, w, h;
  };
  auto made = [](int i) { return Made{i % 97, (i * 13) % 1000, (i * 7) % 570, 1 + i % 13, 1 + i % 11}; };
  std::string script;
  char line[128];
  for (int i = 0; i < kObjects; i++) {
    const Made m = made(i);
    std::snprintf(line, sizeof line, "\tCreateColor(\"n%d\", %d, %d, %d, %d, %d, #%06X);\n", i,
                  m.z, m.x, m.y, m.w, m.h, unsigned(i * 2654435761u) & 0xFFFFFFu);
    script += line;
  }
  EngineHarness engine(folder_);
  ASSERT_NO_FATAL_FAILURE(save_delete_and_load(engine, script));
  ASSERT_TRUE(engine.lock_scene());
  int back = 0;
  for (int i = 0; i < kObjects; i += 7) {
    const SceneObject* o = find_object(("n" + std::to_string(i)).c_str());
    const Made m = made(i);
    back += o && o->z_order == m.z && o->x == m.x && o->y == m.y && o->sprite &&
            o->sprite->image && o->sprite->image->width == ((m.w + 3) & ~3) && o->sprite->image->height == m.h;
  }
  const bool last = find_object(("n" + std::to_string(kObjects - 1)).c_str()) != nullptr;
  // The restored scene as one whole block, packed whole, against the same written in pieces.
  uint32_t whole_size = 0, packed_size = 0;
  uint8_t* whole = snap_save(0, &whole_size, nullptr);
  uint8_t* packed = snap_save_packed(0, 0x5D, &packed_size, nullptr);
  engine.unlock_scene();
  EXPECT_EQ(back, (kObjects + 6) / 7);
  EXPECT_TRUE(last);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(whole_size, uint64_t(kObjects) * SNAP_RECORD_BYTES + SNAP_HEADER_BYTES);
  uint8_t* repacked = nullptr;
  uint32_t repacked_size = 0;
  ASSERT_EQ(container_pack(whole, whole_size, 0x5D, &repacked, &repacked_size), 1);
  EXPECT_TRUE(repacked_size == packed_size && std::memcmp(repacked, packed, packed_size) == 0);
  EXPECT_EQ(snap_check_packed(packed, packed_size, 0x5D, nullptr), 1);
  mem_free(whole);
  mem_free(packed);
  mem_free(repacked);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// The writer and the reader share one limit of records: a scene above it is not saved (the
// slot saved before stays and loads), one at it saves and loads.
TEST_F(SaveGoesOn, ASceneAboveTheSnapshotsLimitIsNotSavedAndOneAtItLoads) {
  struct Limit {
    ~Limit() { g_snap_record_limit.store(SNAP_RECORD_LIMIT); }
  } restore;
  g_snap_record_limit.store(40);
  std::string names;
  for (int i = 0; i < 40; i++) names += "\tCreateName(\"n" + std::to_string(i) + "\");\n";
  folder_.write("start.txt", save_load_chapter(names +
                                               "\tSave(1);\n"
                                               "\tCreateName(\"extra\");\n"
                                               "\t$over = 1;\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_NO_FATAL_FAILURE(plays_through_the_load_to(engine, 2));
  // The slot holds the scene of 40: the game goes on from the first Save.
  EXPECT_EQ(number_of("$over"), 1);
  ASSERT_TRUE(engine.lock_scene());
  const bool forty = find_object("n39") != nullptr;
  engine.unlock_scene();
  EXPECT_TRUE(forty);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A scroll bar moved off its track shows its thumb after a load where it showed it at the
// save, not back at the track's point.
TEST_F(SaveGoesOn, AScrollBarMovedOffItsTrackKeepsItsPlaceAcrossALoad) {
  folder_.write("start.txt",
                save_load_chapter(std::string(
                                      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                                      "\tCreateScrollbar(\"bar\", 2, 500, 10, 500, 210, 0, VERTICAL, \"a.png\");\n"
                                      "\tMove(\"bar\", 0, 100, 120, NULL, FALSE);\n") +
                                  kKeyWaitBeforeTheSave));
  EngineHarness engine(folder_);
  ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine, 5));
  auto thumb = [&engine] {
    std::pair<int, int> at{-1, -1};
    EXPECT_TRUE(engine.lock_scene());
    if (const SceneObject* o = find_object("bar"); o && o->sprite)
      at = {o->sprite->x, o->sprite->y};
    engine.unlock_scene();
    return at;
  };
  const std::pair<int, int> before = thumb();
  ASSERT_NE(before, std::make_pair(500, 10)) << "the Move left the thumb on its track";
  const std::vector<uint32_t> shown = engine.frame();
  ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
  ASSERT_TRUE(engine.step(5));
  EXPECT_EQ(thumb(), before);
  ASSERT_NO_FATAL_FAILURE(shows_again(engine, shown, 0));
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A message whose LoadText leaves out its box and spacing (or gives them empty) takes the
// defaults; the stored command writes them empty, and the load reads them as left out too:
// the line comes back laid out as the player saw it, and the game goes on.
TEST_F(SaveGoesOn, ALoadTextWithoutItsBoxComesBackLaidOutAsShown) {
  FakeFontScope fake;
  for (const char* args : {"", ", , , , ", ", 1024, , , 16"}) {
    SCOPED_TRACE(std::string("LoadText(\"main\", \"msg\", \"m1\"") + args + ")");
    clear();
    folder_.write("start.txt",
                  save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
                                                "\tCreateName(\"msg\");\n"
                                                "\tLoadText(\"main\", \"msg\", \"m1\"") +
                                        args +
                                        ");\n"
                                        "\tRequest(\"msg/*\", Enter);\n"
                                        "\tWaitText(\"msg/*\");\n" + kKeyWaitBeforeTheSave,
                                    kRedCover, kKeyWaitAfterTheLoad,
                                    "<PRE msg>\n"
                                    "[m1]ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ\n"
                                    "</PRE>\n"));
    EngineHarness engine(folder_);
    ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
    const std::vector<uint32_t> shown = engine.frame();
    const std::vector<uint32_t> black(shown.size(), 0);
    ASSERT_GT(frame_diff(shown, black, FRAME_WIDTH, 64).count, 200) << "the line shows too little";
    ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
    ASSERT_NO_FATAL_FAILURE(shows_again(engine, shown));
    goes_on_to(engine, 3);
  }
}

// A message typed up to its first click wait; the script saves while it waits and loads
// once; after the load the script waits for the whole message.
const std::string kMessageScript = save_load_chapter(
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateName(\"msg\");\n"
    "\tLoadText(\"main\", \"msg\", \"k1\", 1024, 576, 0, 16);\n"
    "\tRequest(\"msg/*\", Enter);\n"
    "\t$phase = 1;\n"
    "\tWait(1000);\n",
    "",
    "\t$phase = 2;\n"
    "\tWaitText(\"msg/*\");\n"
    "\t$phase = 3;\n",
    "<PRE msg>\n"
    "[k1]AB<K>CD<K>EF\n"
    "</PRE>\n");

// The text's cursor and the wait state at the second click wait (under the scene lock).
struct TextAt {
  int cursor = -1;
  int wait_at_c = -1;
  int wait_at_e = -1;
};

TextAt text_at(EngineHarness& engine) {
  TextAt at;
  if (!engine.lock_scene()) return at;
  for (RenderNode* n = render_list_head()->head.next; n; n = n->next)
    if (n->in_use && n->object && n->object->text) {
      const TextObject* t = n->object->text;
      at.cursor = t->cursor;
      at.wait_at_c = t->wait[2];
      at.wait_at_e = t->wait[4];
      break;
    }
  engine.unlock_scene();
  return at;
}

// After the load, one click (or Enter) types the next part of the message, and the next
// one ends it: the WaitText returns and the script goes on.
TEST_F(SaveGoesOn, AMessageSavedAtAClickWaitTakesOneClickAfterTheLoad) {
  FakeFontScope fake;
  const struct {
    const char* input;
    std::function<void()> post;
  } rows[] = {
      {"click", [] { msg_post(g_window.main, WM_LBUTTONDOWN, 0, (20 << 16) | 20); }},
      {"Enter", [] { msg_post(g_window.main, WM_KEYDOWN, VK_RETURN, 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    clear();
    folder_.write("start.txt", kMessageScript);
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_NO_FATAL_FAILURE(plays_through_the_load_to(engine, 2));
    ASSERT_TRUE(engine.step(4));
    const TextAt loaded = text_at(engine);
    ASSERT_EQ(loaded.cursor, 2) << "saved at the first click wait";
    ASSERT_EQ(loaded.wait_at_c, TEXT_WAIT_INPUT);

    // Input posted while this thread holds the scene, which the window procedure takes to
    // offer it to a typing text.
    auto give = [&] {
      ASSERT_TRUE(engine.lock_scene());
      row.post();
      engine.pump();
      engine.unlock_scene();
    };
    give();
    bool typed_on = false;
    for (int i = 0; i < 60 && !typed_on; i++) {
      ASSERT_TRUE(engine.step(1));
      const TextAt now = text_at(engine);
      typed_on = now.cursor >= 4 && now.wait_at_e == TEXT_WAIT_INPUT;
    }
    ASSERT_TRUE(typed_on) << "the first input after the load did not end the click wait";
    give();
    EXPECT_TRUE(advance_until(engine, [] { return number_of("$phase") == 3; }))
        << "WaitText did not return";
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
}

}  // namespace

namespace {

// A wait of each kind a block can sit in, as the statements of the block named `block`
// (a message's text is the block's own).
struct WaitKind {
  const char* name;
  std::string (*statements)(const std::string& block);
};

const WaitKind kWaitKinds[] = {
    {"a timed wait", [](const std::string&) { return std::string("\tWait(600000);\n"); }},
    {"a key wait", [](const std::string&) { return std::string("\tWaitKey();\n"); }},
    {"a select",
     [](const std::string&) { return std::string("\tselect {\n\t\tcase never: {\n\t\t}\n\t}\n"); }},
    {"a message at its click wait",
     [](const std::string& block) {
       return "\tCreateName(\"" + block + "_msg\");\n\tLoadText(\"" + block + "\", \"" + block +
              "_msg\", \"k1\", 1024, 200, 0, 16);\n\tRequest(\"" + block + "_msg/*\", Enter);\n\tWaitText(\"" +
              block + "_msg/*\");\n<PRE " + block + "_msg>\n[k1]AB<K>CD\n</PRE>\n";
     }},
    {"a sound's end",
     [](const std::string& block) {
       return "\tCreateSound(\"" + block + "_s\", SE, \"long\");\n\tRequest(\"" + block +
              "_s\", Play);\n\tWaitPlay(\"" + block + "_s\");\n";
     }},
};

// The statements that save and, the first `loads` times they run, load that save.
std::string save_and_load(int loads) {
  return "\tSave(1);\n\tif (#loaded < " + std::to_string(loads) +
         ") {\n\t\t#loaded = #loaded + 1;\n\t\tLoad(1);\n\t}\n\t$phase = 2;\n\tWait(600000);\n";
}

}  // namespace

// A load never waits on a block that is slow to stop: the main block loads while a process
// block sits in each kind of wait (or has only just been started), and a process block
// loads while the main block sits in each; a process block also loads again as soon as the
// load has restored it, before the restored main block has begun. Each load is carried out
// (a thread that does not stop refuses it and ends the game) and the game goes on.
TEST_F(SaveGoesOn, ALoadComesWhileAnotherBlockSitsInEachKindOfWait) {
  FakeFontScope fake;
  // Twenty seconds of a quiet tone: it plays through the whole run.
  folder_.write("long.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                      pcm_sine(1, 22050, 441000, 440, 2000)));
  const std::string head = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
                           "\tCreateProcess(\"p\", 0, 0, 0, \"P\");\n\tRequest(\"p\", Start);\n";
  struct Row {
    std::string what;
    std::string script;
    int loads;
  };
  std::vector<Row> rows;
  for (const WaitKind& kind : kWaitKinds) {
    rows.push_back({std::string("the main block loads, the process block waits in ") + kind.name,
                    head + "\tWait(200);\n" + save_and_load(1) + "}\ncut P\n{\nbegin:\n" +
                        kind.statements("P") + "}\n",
                    1});
    rows.push_back({std::string("a process block loads, the main block waits in ") + kind.name,
                    head + kind.statements("main") + "}\ncut P\n{\nbegin:\n\tWait(200);\n" +
                        save_and_load(1) + "}\n",
                    1});
  }
  rows.push_back({"the main block loads as soon as it has started the process block",
                  head + save_and_load(1) + "}\ncut P\n{\nbegin:\n\tWait(600000);\n}\n", 1});
  rows.push_back({"a process block loads again as soon as the load restored it",
                  head + "\tWaitKey();\n}\ncut P\n{\nbegin:\n\tWait(200);\n" + save_and_load(2) + "}\n",
                  2});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clear();
    folder_.write("start.txt", row.script);
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(advance_until(engine, [] {
      return (number_of("$phase") == 2 && g_state.load() == STATE_RUNNING) || g_quit.load();
    })) << "#loaded " << number_of("#loaded");
    EXPECT_FALSE(g_quit.load()) << "a load was refused";
    EXPECT_EQ(number_of("#loaded"), row.loads);
    // The game goes on after the load: its blocks keep running their scripts.
    EXPECT_TRUE(advance_until(engine, [] { return g_state.load() == STATE_RUNNING; }));
    engine.stop();
  }
}
