// An object made again under the same name by a command of another kind keeps nothing of the
// kind it replaced, end to end through game folders on the test clock: a colour field made
// over a window draws unclipped and is saved as a colour field, a window made over a picture
// draws nothing of it, and so on across the kinds. Each game makes the object, replaces it,
// draws, saves and loads; the load must succeed, the frame after it must be the frame before,
// and the replacing object must hold only what its own command gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/system.h"
#include "e2e_helpers.h"
#include "engine_harness.h"
#include "fake_font.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "image_writer.h"
#include "scene/object.h"
#include "save_load_helpers.h"
#include "scoped.h"
#include "sound_writer.h"
#include "script/var.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveReplacedKind\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

class SaveReplacedKind : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("a.png", png_write_words(40, 30, std::vector<uint32_t>(40 * 30, 0xFF00FF00u)));
    folder_.write("tone.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                        pcm_sine(1, 22050, 2205, 440, 2000)));
    clear();
  }
  void TearDown() override { clear(); }
  void clear() { clear_saved_game(folder_); }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

int pixels_of(const std::vector<uint32_t>& frame, uint32_t colour) {
  int n = 0;
  for (uint32_t p : frame) n += (p & 0xFFFFFF) == colour;
  return n;
}

int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    n += (a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF);
  return n;
}

// What an object of a kind holds of its own.
enum Holds : unsigned {
  HOLDS_SPRITE = 1,
  HOLDS_WINDOW = 2,
  HOLDS_TEXT = 4,
  HOLDS_SCROLLBAR = 8,
  HOLDS_CHOICE = 16,
  HOLDS_PROCESS = 32,
  HOLDS_EFFECT = 64,
  HOLDS_PROXY = 128,
  HOLDS_CAMERA = 256,
  HOLDS_SOUND = 512,
};

// A kind of object: its creating statements for the name and place given (a window gets a
// child larger than itself, so that its clipping shows), and what it holds of its own.
struct Kind {
  const char* name;
  std::string (*make)(const std::string& name, int x, int y);
  unsigned holds;
};

std::string at(int x, int y) { return std::to_string(x) + ", " + std::to_string(y); }

std::string window_with_child(const std::string& n, int x, int y, const char* w, const char* h) {
  return "\tCreateWindow(\"" + n + "\", 5, " + at(x, y) + ", " + w + ", " + h + ", TRUE);\n" +
         "\tCreateColor(\"" + n + "/in\", 6, -10, -10, 90, 90, #E0E000);\n";
}

const Kind kKinds[] = {
    {"colour field",
     [](const std::string& n, int x, int y) {
       return "\tCreateColor(\"" + n + "\", 5, " + at(x, y) + ", 40, 30, #C04020);\n";
     },
     HOLDS_SPRITE},
    {"window",
     [](const std::string& n, int x, int y) { return window_with_child(n, x, y, "60", "40"); },
     HOLDS_WINDOW},
    // Wider and taller than any picture may be: a window's size is not a picture's.
    {"huge window",
     [](const std::string& n, int x, int y) {
       return window_with_child(n, x, y, "2147483647", "8") +
              "\tCreateWindow(\"" + n + "/tall\", 5, " + at(x, y) + ", 20, 99999, TRUE);\n";
     },
     HOLDS_WINDOW},
    {"texture",
     [](const std::string& n, int x, int y) {
       return "\tCreateTexture(\"" + n + "\", 5, " + at(x, y) + ", \"a.png\");\n";
     },
     HOLDS_SPRITE},
    {"text",
     [](const std::string& n, int x, int y) {
       return "\tCreateText(\"" + n + "\", 5, " + at(x, y) + ", 80, 20, \"abc\");\n";
     },
     HOLDS_SPRITE | HOLDS_TEXT},
    {"effect",
     [](const std::string& n, int x, int y) {
       return "\tCreateEffect(\"" + n + "\", 5, " + at(x, y) + ", 40, 30, \"NegaPosi\");\n";
     },
     HOLDS_SPRITE | HOLDS_EFFECT},
    {"scroll bar",
     [](const std::string& n, int x, int y) {
       return "\tCreateScrollbar(\"" + n + "\", 5, " + at(x, y) + ", " + at(x + 80, y) +
              ", 100, HORIZONTAL, \"a.png\");\n";
     },
     HOLDS_SPRITE | HOLDS_SCROLLBAR},
    {"mask",
     [](const std::string& n, int x, int y) {
       return "\tCreateMask(\"" + n + "\", 5, " + at(x, y) + ", \"a.png\", TRUE);\n";
     },
     HOLDS_SPRITE | HOLDS_PROXY},
    {"choice",
     [](const std::string& n, int, int) { return "\tCreateChoice(\"" + n + "\");\n"; },
     HOLDS_CHOICE},
    {"process",
     [](const std::string& n, int, int) {
       return "\tCreateProcess(\"" + n + "\", 0, 0, 0, \"P\");\n";
     },
     HOLDS_PROCESS},
    {"camera",
     [](const std::string& n, int x, int y) {
       return "\tCreateCamera(\"" + n + "\", " + at(x, y) + ", 100);\n";
     },
     HOLDS_CAMERA},
    {"sound",
     [](const std::string& n, int, int) { return "\tCreateSound(\"" + n + "\", SE, \"tone\");\n"; },
     HOLDS_SOUND},
    {"named node",
     [](const std::string& n, int, int) { return "\tCreateName(\"" + n + "\");\n"; }, 0},
};
constexpr int kKindCount = int(sizeof kKinds / sizeof kKinds[0]);

// Where object j stands: a grid of 130 x 130 cells.
int cell_x(int j) { return 40 + (j % 7) * 140; }
int cell_y(int j) { return 40 + (j / 7) * 160; }

// What object `name` holds of its own, or ~0 when it is missing; the caller holds the scene
// lock.
unsigned holds_of(const char* name) {
  const SceneObject* o = find_object(name);
  if (!o) return ~0u;
  unsigned h = 0;
  if (o->sprite && o->sprite->owner == o) h |= HOLDS_SPRITE;
  if (o->window && o->window->owner == o) h |= HOLDS_WINDOW;
  if (o->text) h |= HOLDS_TEXT;
  if (o->scrollbar) h |= HOLDS_SCROLLBAR;
  if (o->is_choice) h |= HOLDS_CHOICE;
  if (o->process && o->process->owner == o) h |= HOLDS_PROCESS;
  if (o->effect) h |= HOLDS_EFFECT;
  if (o->proxy && o->proxy->owner == o) h |= HOLDS_PROXY;
  if (o->camera && o->camera->owner == o) h |= HOLDS_CAMERA;
  if (o->sound && g_scene_hooks.sound_owner && g_scene_hooks.sound_owner(o->sound) == o)
    h |= HOLDS_SOUND;
  return h;
}

// Every kind made over every kind under the same name: object j is made as the row's kind,
// then made again as kind j. The save loads, the frame after the load is the frame at the
// save, and each object holds what kind j gives it, no more, before the save and after the
// load; the loaded game goes on past its key wait.
TEST_F(SaveReplacedKind, AnObjectMadeAgainAsAnotherKindSavesAndLoadsAsThatKind) {
  FakeFontScope fake;
  for (const Kind& from : kKinds) {
    SCOPED_TRACE(std::string("made first: ") + from.name);
    clear();
    std::string body = "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n";
    for (int j = 0; j < kKindCount; j++) {
      const std::string name = "o" + std::to_string(j);
      body += from.make(name, cell_x(j), cell_y(j)) + kKinds[j].make(name, cell_x(j), cell_y(j));
    }
    // A colour field without a size is refused before it is made: the huge window keeps the
    // name.
    body += "\tCreateColor(\"o2\", 5, -2147483648, 0, 0, 0, #FF0000);\n";
    folder_.write("start.txt", save_load_chapter(body + "\tDraw(100);\n" + kKeyWaitBeforeTheSave,
                                                 kRedCover, kKeyWaitAfterTheLoad) +
                                   "cut P\n{\nbegin:\n\tWait(10);\n}\n");
    EngineHarness engine(folder_);
    ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine));
    auto expect_kinds = [&](const char* when) {
      ASSERT_TRUE(engine.lock_scene());
      for (int j = 0; j < kKindCount; j++) {
        const std::string name = "o" + std::to_string(j);
        EXPECT_EQ(holds_of(name.c_str()), kKinds[j].holds)
            << when << ": " << name << ", made again: " << kKinds[j].name;
      }
      engine.unlock_scene();
    };
    expect_kinds("before the save");
    const std::vector<uint32_t> before = engine.frame();
    // The colour fields and the windows' children show.
    EXPECT_GT(pixels_of(before, 0xC04020), 0);
    EXPECT_GT(pixels_of(before, 0xE0E000), 0);
    ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
    ASSERT_TRUE(engine.step(8));
    expect_kinds("after the load");
    const std::vector<uint32_t> after = engine.frame();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(differing(after, before), 0);
    goes_on_to(engine, 3);
  }
}

}  // namespace
