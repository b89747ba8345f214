// Saves and loads that keep what the player saw, end to end through game folders on the
// test clock: a scene with a SetImage (on a drawn and on a held image), a shaded, a toned
// and a composited picture, a scroll bar moved off its start, a running Fade and Move, saved
// and loaded after everything changed, gives the same frame, and so does every other object
// kind the create commands make, one game each; the slot arguments of Save and
// Load as atoi and TRUE read them; a full backlog saves and loads; and a load while a process
// hammers a scene variable restores the saved value.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "core/input.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "e2e_helpers.h"
#include "fake_font.h"
#include "engine_harness.h"
#include "game_folder.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "container_writer.h"
#include "image_writer.h"
#include "platform/sync.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/tween.h"
#include "save_load_helpers.h"
#include "scoped.h"
#include "snap_reader.h"
#include "sound/sound.h"
#include "sound_writer.h"
#include "script/save.h"
#include "script/script.h"
#include "script/var.h"
#include "text/backlog.h"
#include "var_read.h"

namespace {

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kSystemIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=SaveRoundTrip\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// A square PNG of one colour per quarter, so that a wrong image, tone or shade shows.
Bytes quarters_png(int side, uint32_t a, uint32_t b) {
  std::vector<uint32_t> words(size_t(side) * side);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++)
      words[size_t(y) * side + x] = ((x < side / 2) != (y < side / 2) ? a : b) | 0xFF000000u;
  return png_write_words(side, side, words);
}

std::string save_root() {
  std::string folder = g_settings.save_folder;
  for (char& c : folder)
    if (c == '\\') c = '/';
  return folder;
}

bool exists(const std::string& relative) {
  return std::filesystem::exists(std::filesystem::path(save_root()) / relative);
}

class SaveRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("system/System.ini", kSystemIni);
    folder_.write("a.png", quarters_png(8, 0xFF0000, 0x00FF00));
    folder_.write("b.png", quarters_png(16, 0x0000FF, 0xFFFF00));
    folder_.write("c.png", quarters_png(32, 0x808080, 0xFFFFFF));
    folder_.write("d.png", quarters_png(16, 0x0000FF, 0x00FFFF));
    // A rule for transitions: grey rising from left to right.
    std::vector<uint32_t> rule(64 * 64);
    for (size_t i = 0; i < rule.size(); i++) rule[i] = 0xFF000000u | (i % 64 * 4) * 0x010101u;
    folder_.write("rule.png", png_write_words(64, 64, rule));
    vars_clear_scene();
    vars_clear_persistent();
  }
  void TearDown() override {
    vars_clear_scene();
    vars_clear_persistent();
  }
  void clear() { clear_saved_game(folder_); }
  GameFolder folder_;
  ScopedEnv data_home_{"XDG_DATA_HOME", folder_.path() + "/xdg"};
};

// The scene: everything still except "w" (fading and moving inside x 600..1000, y 300..560).
const std::string kScene = save_load_chapter(
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
    "\tCreateTexture(\"pic\", 1, 10, 10, \"a.png\");\n"
    "\tSetImage(\"pic\", \"b.png\");\n"
    "\tLoadImage(\"held\", \"a.png\");\n"
    "\tSetImage(\"held\", \"c.png\");\n"
    "\tCreateTexture(\"toned\", 1, 100, 10, \"c.png\");\n"
    "\tSetTone(\"toned\", MONOCHROME);\n"
    "\tCreateTexture(\"shaded\", 1, 200, 10, \"c.png\");\n"
    "\tSetShade(\"shaded\", MEDIUM);\n"
    "\tCreateTexture(\"comp\", 1, 300, 10, \"c.png\");\n"
    "\tSetComposite(\"comp\", 4, 4, \"held\");\n"
    "\tCreateScrollbar(\"bar\", 2, 500, 10, 500, 210, 600, VERTICAL, \"a.png\");\n"
    "\tCreateTexture(\"w\", 3, 600, 300, \"b.png\");\n"
    "\tFade(\"w\", 600000, 0, NULL, FALSE);\n"
    "\tMove(\"w\", 600000, 900, 500, NULL, FALSE);\n"
    "\t$a = 5;\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n",
    "\t\t$a = 9;\n"
    "\t\tSetImage(\"pic\", \"a.png\");\n"
    "\t\tSetTone(\"toned\", NEGAPOSI);\n"
    "\t\tDelete(\"bar\");\n"
    "\t\tCreateColor(\"red\", 4, 0, 0, 400, 300, #FF0000);\n",
    "\t$pic_w = ImageHorizon(\"pic\");\n"
    "\t$held_w = ImageHorizon(\"held\");\n"
    "\t$phase = 2;\n");

struct Look {
  std::vector<uint32_t> frame;
  int bar_x = -1, bar_y = -1, bar_index = -1;
  bool bar_drawn = false, fading = false, moving = false;
};

Look look(EngineHarness& engine) {
  Look l;
  l.frame = engine.frame();
  EXPECT_TRUE(engine.lock_scene());
  if (SceneObject* b = find_object("bar"); b && b->scrollbar && b->sprite) {
    l.bar_x = b->sprite->x, l.bar_y = b->sprite->y;
    l.bar_index = b->scrollbar->current_index;
    l.bar_drawn = b->on_draw == obj_draw_image;
  }
  if (SceneObject* w = find_object("w")) {
    l.fading = w->on_fade == tween_step_fade;
    l.moving = w->on_move == tween_step_move;
  }
  engine.unlock_scene();
  return l;
}

TEST_F(SaveRoundTrip, TheLoadedSceneComposesTheFrameSeenAtTheSave) {
  folder_.write("start.txt", kScene);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([] { return number_of("$phase") == 1; }, 10));
  ASSERT_TRUE(engine.step(10));
  const Look before = look(engine);
  ASSERT_FALSE(before.frame.empty());
  ASSERT_TRUE(before.fading && before.moving);
  ASSERT_TRUE(before.bar_drawn);
  ASSERT_GT(before.bar_index, 0);

  ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
  ASSERT_TRUE(engine.step(3));
  const Look after = look(engine);
  EXPECT_EQ(number_of("$a"), 5);
  // The images SetImage gave are the ones read back: b.png's 16 and c.png's 32, not the
  // 8 of the a.png the objects were made with.
  EXPECT_EQ(number_of("$pic_w"), 16);
  EXPECT_EQ(number_of("$held_w"), 32);
  EXPECT_TRUE(after.fading && after.moving);
  EXPECT_TRUE(after.bar_drawn);
  EXPECT_EQ(after.bar_index, before.bar_index);
  EXPECT_EQ(after.bar_x, before.bar_x);
  EXPECT_EQ(after.bar_y, before.bar_y);
  // Byte for byte outside the moving object's area.
  ASSERT_EQ(after.frame.size(), before.frame.size());
  EXPECT_EQ(frame_diff(after.frame, before.frame, FRAME_WIDTH, FRAME_HEIGHT,
                       [](int x, int y) { return x >= 600 && y >= 300; }),
            FrameDiff{});

  // The two SetImage pictures are the slot's run-time images.
  EXPECT_TRUE(exists("images/0001_0000.qvf"));
  EXPECT_TRUE(exists("images/0001_0001.qvf"));
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A file of the save folder, unpacked test-side.
std::string unpacked(const std::string& relative) {
  std::ifstream in(save_root() + "/" + relative, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  std::string out;
  const std::string key = relative.substr(relative.rfind('/') + 1);
  EXPECT_TRUE(container_read(bytes, container_key_for(key.c_str()), out)) << relative;
  return out;
}

const SnapRecord* record_named(const std::vector<SnapRecord>& records, const char* name) {
  for (const SnapRecord& r : records)
    if (r.name == name) return &r;
  return nullptr;
}

int32_t transform_int(const std::string& block, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(block[at + i])) << (8 * i);
  return int32_t(v);
}

// A fixed scene's snapshot decoded field by field: the SetImage picture is a run-time image
// with its own file, the scroll bar's slots all re-choose its draw slot.
TEST_F(SaveRoundTrip, TheSaveFolderOfAFixedSceneDecodesFieldByField) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateTexture(\"pic\", 1, 10, 20, \"a.png\");\n"
                "\tSetImage(\"pic\", \"b.png\");\n"
                "\tCreateScrollbar(\"bar\", 2, 500, 10, 500, 210, 600, VERTICAL, \"a.png\");\n"
                "\tSave(1);\n"
                "\t$phase = 2;\n"
                "\tWait(600000);\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  std::vector<SnapRecord> records;
  std::string error;
  ASSERT_TRUE(snap_decode(unpacked("0001/frames.qvf"), &records, &error)) << error;
  ASSERT_EQ(records.size(), 2u);

  const SnapRecord* pic = record_named(records, "pic");
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->command.rfind("CreateTexture(", 0), 0u) << pic->command;
  EXPECT_EQ(pic->ints[0], pic->address);
  EXPECT_EQ(pic->ints[4 + 5], 1) << "z order";
  EXPECT_EQ(pic->has_sprite, 1);
  EXPECT_EQ(pic->owns_image, 1);
  EXPECT_EQ(pic->x, 10);
  EXPECT_EQ(pic->y, 20);
  EXPECT_EQ(pic->opacity, 255);
  EXPECT_EQ(pic->blend_mode, 257);
  EXPECT_EQ(transform_int(pic->transform, 100), 16) << "transform width";
  EXPECT_EQ(transform_int(pic->transform, 104), 16) << "transform height";
  EXPECT_EQ(pic->sprite_image.belongs, 1);
  EXPECT_EQ(pic->sprite_image.runtime, 1);
  EXPECT_EQ(pic->sprite_image.format, 0x111) << "a PNG with alpha, marked made at run time";
  EXPECT_EQ(pic->sprite_image.reference, "images\\0001_0000.qvf");
  EXPECT_EQ(pic->sprite_image.shade, 0);
  EXPECT_EQ(pic->sprite_image.tone, 0);
  EXPECT_EQ(pic->has_held, 0);
  for (const SnapTweenBlock* t : {&pic->fade, &pic->zoom, &pic->move, &pic->rotate,
                                  &pic->shake, &pic->transition})
    EXPECT_EQ(t->present, 0);
  EXPECT_EQ(pic->callbacks[0], 4097);
  EXPECT_EQ(pic->callbacks[1], 8193);
  EXPECT_EQ(pic->callbacks[2], 16385);
  EXPECT_EQ(pic->has_scrollbar, 0);

  const SnapRecord* bar = record_named(records, "bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->command.rfind("CreateScrollbar(", 0), 0u) << bar->command;
  EXPECT_EQ(bar->has_sprite, 1);
  EXPECT_EQ(bar->sprite_image.runtime, 0) << "the thumb loads by name";
  // Every tween slot holds the draw re-choice: present, with the untouched tween fields.
  for (const SnapTweenBlock* t : {&bar->fade, &bar->zoom, &bar->move, &bar->rotate,
                                  &bar->shake, &bar->transition}) {
    EXPECT_EQ(t->present, 1);
    for (int32_t v : t->ints) EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(bar->callbacks[0], 16385);
  EXPECT_EQ(bar->callbacks[1], 8193);
  EXPECT_EQ(bar->callbacks[2], 16385);
  ASSERT_EQ(bar->has_scrollbar, 1);
  EXPECT_EQ(bar->scrollbar[0], 0) << "active";
  EXPECT_EQ(bar->scrollbar[1], 119) << "600 per mille of the track, truncated";
  EXPECT_EQ(bar->scrollbar[2], 1) << "step";
  EXPECT_EQ(bar->scrollbar[3], 500);
  EXPECT_EQ(bar->scrollbar[4], 10 + 119) << "the track point at that index";

  // The SetImage picture's file: b.png's 16x16 pixels in its run-time kind.
  QvsiImage image;
  ASSERT_TRUE(qvsi_decode(unpacked("images/0001_0000.qvf"), &image));
  EXPECT_EQ(image.format, 0x111);
  EXPECT_EQ(image.width, 16);
  EXPECT_EQ(image.height, 16);
  EXPECT_EQ(image.nominal_width, 16);
  EXPECT_EQ(image.nominal_height, 16);
  EXPECT_EQ(image.pixels[0], 0xFFFFFF00u);
  EXPECT_EQ(image.pixels[8], 0xFF0000FFu);
  EXPECT_EQ(image.pixels[8 * 16], 0xFF0000FFu);
  EXPECT_EQ(image.pixels[8 * 16 + 8], 0xFFFFFF00u);
  EXPECT_FALSE(exists("images/0001_0001.qvf"));
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A player copies or moves a slot folder to another number (with or without the slot's
// image files): the slot under its new number loads, and its screen capture shows again.
struct SlotCopy {
  const char* label;
  void (*make)(const std::filesystem::path& save);
};

void PrintTo(const SlotCopy& c, std::ostream* os) { *os << c.label; }

class CopiedSlot : public SaveRoundTrip, public ::testing::WithParamInterface<SlotCopy> {};

const char kCapture[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
    "\tCreateColor(\"mark\", 1, 0, 0, 64, 64, #00FF00);\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tCreateTexture(\"shot\", 2, 600, 300, \"SCREEN\");\n"
    "\tDelete(\"mark\");\n"
    "\tSave(2);\n"
    "\tif (#loaded == 0) {\n"
    "\t\t#loaded = 1;\n"
    "\t\tDelete(\"shot\");\n"
    "\t\t$phase = 2;\n"
    "\t\tWaitKey();\n"
    "\t\tLoad(3);\n"
    "\t}\n"
    "\t$phase = 3;\n"
    "\tWait(600000);\n"
    "}\n";

TEST_P(CopiedSlot, LoadsUnderItsNewNumberAndShowsItsCapture) {
  folder_.write("start.txt", kCapture);
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([] { return number_of("$phase") == 1; }, 10));
  ASSERT_TRUE(engine.step(5));
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  ASSERT_TRUE(engine.step(3));
  // The capture's corner holds the green mark; without the capture that place is black.
  constexpr size_t kShot = size_t(300 + 10) * FRAME_WIDTH + 600 + 10;
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ(frame[kShot] & 0xFFFFFF, 0u);
  ASSERT_TRUE(exists("images/0002_0000.qvf"));

  GetParam().make(save_root());
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 3 || g_quit.load(); }));
  ASSERT_FALSE(g_quit.load()) << "the load failed";
  ASSERT_TRUE(engine.step(3));
  frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame[kShot] & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(frame[10 * FRAME_WIDTH + 10] & 0xFFFFFF, 0u) << "the mark itself was deleted";
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Slots, CopiedSlot,
    ::testing::Values(
        SlotCopy{"CopiedWithoutItsImage",
                 [](const std::filesystem::path& save) {
                   std::filesystem::copy(save / "0002", save / "0003");
                 }},
        SlotCopy{"Moved",
                 [](const std::filesystem::path& save) {
                   std::filesystem::rename(save / "0002", save / "0003");
                 }},
        SlotCopy{"CopiedWithItsImageThenTheFirstSavedAnew",
                 [](const std::filesystem::path& save) {
                   std::filesystem::copy(save / "0002", save / "0003");
                   std::filesystem::copy(save / "images/0002_0000.qvf",
                                         save / "images/0003_0000.qvf");
                   // Slot 2 saved again with another picture: all red.
                   std::string image = unpacked("images/0002_0000.qvf");
                   const size_t pixels = size_t(FRAME_WIDTH) * FRAME_HEIGHT * 4;
                   ASSERT_GE(image.size(), pixels);
                   for (size_t i = image.size() - pixels; i < image.size(); i += 4)
                     image.replace(i, 4, std::string("\x00\x00\xFF\xFF", 4));
                   const std::vector<uint8_t> packed =
                       container_build(image, container_key_for("0002_0000.qvf"));
                   std::ofstream(save / "images/0002_0000.qvf", std::ios::binary)
                       .write(reinterpret_cast<const char*>(packed.data()),
                              std::streamsize(packed.size()));
                 }}),
    [](const auto& info) { return std::string(info.param.label); });

// Erase on a scroll bar lasts until the next frame: its step slots re-choose its draw slot,
// so the bar is drawn again, and a save after the Erase keeps those slots (the tween blocks
// present, the activate slot the re-choice, the text slot idle as Erase left it); the
// loaded bar is drawn and an Erase after the load behaves the same. A wait on a scroll bar
// does not wait for those slots.
TEST_F(SaveRoundTrip, AnErasedScrollBarIsDrawnAgainByItsSlotsAcrossFramesAndALoad) {
  folder_.write("start.txt",
                save_load_chapter(
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                "\tCreateScrollbar(\"bar\", 2, 500, 10, 500, 210, 0, VERTICAL, \"a.png\");\n"
                "\tCreateScrollbar(\"other\", 2, 700, 10, 700, 210, 0, VERTICAL, \"a.png\");\n"
                "\tWaitAction(\"other\");\n"
                "\t$phase = 1;\n"
                "\tWaitKey();\n"
                "\tRequest(\"bar\", Erase);\n"
                "\t$phase = 2;\n"
                "\tWaitKey();\n",
                "",
                "\t$phase = 3;\n"
                "\tWaitKey();\n"
                "\tRequest(\"bar\", Erase);\n"
                "\tWaitAction(\"bar\");\n"
                "\t$phase = 4;\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  // WaitAction may wait for a frame of the render thread, which is paced on the test clock.
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  ASSERT_TRUE(engine.step(5));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  const uint32_t thumb = frame[12 * FRAME_WIDTH + 502] & 0xFFFFFF;
  EXPECT_NE(thumb, 0x202020u) << "the bar is on screen before the Erase";
  EXPECT_EQ(frame[12 * FRAME_WIDTH + 702] & 0xFFFFFF, thumb) << "the other bar";
  ASSERT_TRUE(press_enter(engine));
  for (int phase : {2, 3, 4}) {
    ASSERT_TRUE(advance_until(engine, [phase] { return number_of("$phase") == phase; }));
    ASSERT_TRUE(engine.step(5));
    frame = engine.frame();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame[12 * FRAME_WIDTH + 502] & 0xFFFFFF, thumb) << "erased bar, phase " << phase;
    EXPECT_EQ(frame[12 * FRAME_WIDTH + 702] & 0xFFFFFF, thumb) << "the other bar, phase " << phase;
    if (phase == 2 || phase == 3) {
      ASSERT_TRUE(press_enter(engine));
    }
    if (phase != 3) continue;
    // The slot the loaded game was saved in: the erased bar's record as it was saved.
    std::vector<SnapRecord> records;
    std::string error;
    ASSERT_TRUE(snap_decode(unpacked("0001/frames.qvf"), &records, &error)) << error;
    const SnapRecord* bar = record_named(records, "bar");
    ASSERT_NE(bar, nullptr);
    for (const SnapTweenBlock* t : {&bar->fade, &bar->zoom, &bar->move, &bar->rotate,
                                    &bar->shake, &bar->transition})
      EXPECT_EQ(t->present, 1);
    EXPECT_EQ(bar->callbacks[0], 4097) << "the text slot Erase idled";
    EXPECT_EQ(bar->callbacks[1], 8193) << "drawn again";
    EXPECT_EQ(bar->callbacks[2], 16385);
  }
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// Save's slot is atoi of its text within 0..9999 (0: only the common files); Load deletes
// its slot afterwards only for TRUE (in any case).
TEST_F(SaveRoundTrip, SlotArgumentsOfSaveAndLoad) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tSave(3.5);\n"
                "\tSave(4a);\n"
                "\tSave(abc);\n"
                "\tSave(10000);\n"
                "\tSave(-6);\n"
                "\t$phase = 2;\n"
                "\tWait(600000);\n"
                "}\n");
  {
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
    EXPECT_TRUE(exists("0003/script.qvf"));
    EXPECT_TRUE(exists("0004/script.qvf"));
    EXPECT_TRUE(exists("common/val.qvf"));
    EXPECT_FALSE(exists("0000"));
    EXPECT_FALSE(exists("0006"));
    std::vector<std::string> slots;
    for (const auto& e : std::filesystem::directory_iterator(save_root()))
      if (e.is_directory()) slots.push_back(e.path().filename().string());
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"0003", "0004", "common", "images"}));
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }

  const struct {
    const char* load;
    bool kept;
  } rows[] = {
      {"Load(5, TRUE);", false},
      {"Load(5, true);", false},
      {"Load(5, 1);", true},
      {"Load(5);", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.load);
    clear();
    folder_.write("start.txt", std::string("\nchapter main\n{\n"
                                           "\tSave(5);\n"
                                           "\tif (#loaded == 0) {\n"
                                           "\t\t#loaded = 1;\n\t\t") +
                                   row.load +
                                   "\n\t}\n"
                                   "\t$phase = 2;\n"
                                   "\tWait(600000);\n"
                                   "}\n");
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] {
      return number_of("$phase") == 2 && g_load_slot.load() == 0;
    }));
    EXPECT_EQ(number_of("#loaded"), 1);
    EXPECT_EQ(exists("0005/script.qvf"), row.kept);
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
}

// The flags requested of objects come back each on its own object: one only hideable, one
// only clickable, one only locked (the load meets each made the other way).
TEST_F(SaveRoundTrip, RequestedFlagsComeBackEachOnItsOwnObject) {
  folder_.write("start.txt",
                save_load_chapter(
                "\tCreateColor(\"h\", 1, 0, 0, 16, 16, #102030);\n"
                "\tCreateColor(\"c\", 1, 20, 0, 16, 16, #203040);\n"
                "\tCreateColor(\"l\", 1, 40, 0, 16, 16, #304050);\n"
                "\tRequest(\"h\", Hideable);\n"
                "\tRequest(\"c\", Clickable);\n"
                "\tRequest(\"l\", Lock);\n",
                "\t\tDelete(\"h\");\n"
                "\t\tDelete(\"c\");\n"
                "\t\tDelete(\"l\");\n"
                "\t\tCreateColor(\"h\", 1, 0, 0, 16, 16, #102030);\n"
                "\t\tCreateColor(\"c\", 1, 20, 0, 16, 16, #203040);\n"
                "\t\tCreateColor(\"l\", 1, 40, 0, 16, 16, #304050);\n"
                "\t\tRequest(\"h\", Clickable);\n"
                "\t\tRequest(\"h\", Lock);\n"
                "\t\tRequest(\"c\", Hideable);\n"
                "\t\tRequest(\"c\", Lock);\n"
                "\t\tRequest(\"l\", Hideable);\n"
                "\t\tRequest(\"l\", Clickable);\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] {
    return number_of("$phase") == 2 && number_of("#loaded") == 1 && g_load_slot.load() == 0;
  }));
  struct Want {
    const char* name;
    int hideable, clickable, locked;
  } wants[] = {{"h", 1, 0, 0}, {"c", 0, 1, 0}, {"l", 0, 0, 1}};
  ASSERT_TRUE(engine.lock_scene());
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    SceneObject* o = find_object(w.name);
    if (!o) {
      ADD_FAILURE() << "missing after the load";
      continue;
    }
    EXPECT_EQ(o->hideable, w.hideable);
    EXPECT_EQ(o->clickable, w.clickable);
    EXPECT_EQ(o->locked, w.locked);
  }
  engine.unlock_scene();
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A backlog filled with plain characters up to its reserve, then a voiced line at the limit
// (the longest speaker and file name an entry keeps), saves and loads: the load does not
// fail and the backlog reads back unit for unit with its rows.
TEST_F(SaveRoundTrip, AFullBacklogSavesAndLoads) {
  folder_.write("start.txt", save_load_chapter(kKeyWaitBeforeTheSave, "\t\tClearBacklog();\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.wait_until([] { return number_of("$phase") == 1; }, 10));
  ASSERT_NE(g_backlog, nullptr);
  // A long session's text, stopped where one more append is still accepted.
  int appended = 0;
  while (BACKLOG_UNITS - g_backlog->write >= BACKLOG_RESERVE + 2) {
    ASSERT_EQ(backlog_append_char(appended % 40 == 39 ? 13 : 'x', nullptr), 1);
    appended++;
  }
  ASSERT_GE(BACKLOG_UNITS - g_backlog->write, BACKLOG_RESERVE);
  const std::string speaker(BACKLOG_CLASS_BYTES, 's');
  const std::string file(BACKLOG_FILE_BYTES, 'v');
  const BacklogVoice voice{speaker.c_str(), file.c_str()};
  ASSERT_EQ(backlog_append_char('y', &voice), 1);
  EXPECT_GT(g_backlog->write, BACKLOG_UNITS - BACKLOG_RESERVE + 300) << "past the reserve";
  EXPECT_EQ(backlog_append_char('z', nullptr), 0) << "full";
  const int rows_before = backlog_row_count();
  ASSERT_GT(rows_before, 1000);
  uint32_t size_before = 0;
  uint8_t* saved = backlog_serialize(&size_before);
  ASSERT_NE(saved, nullptr);
  const std::vector<uint8_t> block_before(saved, saved + size_before);
  mem_free(saved);

  ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
  EXPECT_EQ(backlog_row_count(), rows_before);
  uint32_t size_after = 0;
  uint8_t* loaded = backlog_serialize(&size_after);
  ASSERT_NE(loaded, nullptr);
  const std::vector<uint8_t> block_after(loaded, loaded + size_after);
  mem_free(loaded);
  EXPECT_TRUE(block_after == block_before) << "sizes " << size_before << " " << size_after;
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A process writes a scene variable in a tight loop while the slot loads: the variables
// read after the load are the saved ones, never a value the old thread wrote.
TEST_F(SaveRoundTrip, ABusyProcessDoesNotWriteIntoTheRestoredVariables) {
  folder_.write("start.txt",
                save_load_chapter(std::string("\tCreateProcess(\"proc\", 0, 0, 0, \"spin\");\n"
                                              "\tRequest(\"proc\", Start);\n"
                                              "\t$stamp = 100;\n") +
                                      kKeyWaitBeforeTheSave,
                                  "\t\t$live = 1;\n",
                                  "\t$seen = $stamp;\n"
                                  "\t$phase = 2;\n") +
                "cut spin\n{\n"
                "begin:\n"
                "\twhile ($n >= 0) {\n"
                "\t\t$n = $n + 1;\n"
                "\t\tif ($live == 1) {\n"
                "\t\t\t$stamp = $stamp + 1;\n"
                "\t\t}\n"
                "\t}\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1 && number_of("$n") > 50; }));
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  EXPECT_EQ(number_of("#loaded"), 1);
  EXPECT_EQ(number_of("$seen"), 100);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

}  // namespace

namespace {

// A looping sound, a stopped one and a Mosaic part of the way through its 600 s, saved; the
// load after a Delete of the first and the effect brings back the playing sound, the stopped
// one still stopped, and the effect where it stood.
const std::string kPlayingScene = save_load_chapter(
    std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
    "\tCreateTexture(\"fx\", 1, 100, 100, \"c.png\");\n"
    "\tDrawEffect(\"fx\", 600000, \"Mosaic\", 0, 1000, NULL);\n"
    "\tCreateSound(\"s\", SE, \"tone\");\n"
    "\tSetLoop(\"s\", TRUE);\n"
    "\tRequest(\"s\", Play);\n"
    "\tCreateSound(\"done\", SE, \"tone\");\n"
    "\tRequest(\"done\", Play);\n"
    "\tRequest(\"done\", Stop);\n") +
        kKeyWaitBeforeTheSave,
    "\t\tDelete(\"fx\");\n"
    "\t\tDelete(\"s\");\n");

struct Playing {
  bool sound = false, playing = false, effect = false;
  int stopped_state = -1;
  int effect_frame = -1;
};

Playing playing(EngineHarness& engine) {
  Playing p;
  EXPECT_TRUE(engine.lock_scene());
  if (SceneObject* s = find_object("s"); s && s->sound) {
    p.sound = true;
    p.playing = sound_channel_is_playing(s->sound) != 0;
  }
  if (SceneObject* d = find_object("done"); d && d->sound)
    p.stopped_state = d->sound->state.load();
  if (SceneObject* fx = find_object("fx"); fx && fx->effect) {
    p.effect = std::strcmp(fx->effect_name, "Mosaic") == 0;
    p.effect_frame = int(effect_eased_index(&static_cast<EasedRecord*>(fx->effect)->eased));
  }
  engine.unlock_scene();
  return p;
}

}  // namespace

TEST_F(SaveRoundTrip, APlayingSoundAndAnEffectMidwayComeBackFromALoad) {
  folder_.write("start.txt", kPlayingScene);
  // Five seconds of a tone, looped.
  folder_.write("tone.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                      pcm_sine(1, 22050, 5 * 22050, 440, 8000)));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // Some way into the effect before the save.
  ASSERT_TRUE(engine.step(30));
  const Playing before = playing(engine);
  ASSERT_TRUE(before.sound && before.playing);
  ASSERT_EQ(before.stopped_state, SOUND_STOPPED);
  ASSERT_TRUE(before.effect);
  ASSERT_GT(before.effect_frame, 0);

  ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
  const Playing after = playing(engine);
  EXPECT_TRUE(after.sound);
  EXPECT_TRUE(after.playing);
  EXPECT_EQ(after.stopped_state, SOUND_STOPPED);
  EXPECT_TRUE(after.effect);
  // The effect goes on from the frame it was saved at, not from its start.
  EXPECT_GE(after.effect_frame, before.effect_frame);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// The effects that keep a state of their own in the save (waves, splits, ripples), each saved
// part of the way through its 600 s and loaded after a Delete: the object comes back under
// the same effect, going on from the frame it was saved at.
TEST_F(SaveRoundTrip, EffectsWithAStateOfTheirOwnComeBackMidwayFromALoad) {
  for (const char* effect : {"LowWave", "SuperWave", "SoftSplit", "HardSplit", "Ripple"}) {
    SCOPED_TRACE(effect);
    clear();
    folder_.write("start.txt",
                  save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
                                                "\tCreateTexture(\"fx\", 1, 100, 100, \"c.png\");\n"
                                                "\tDrawEffect(\"fx\", 600000, \"") +
                                        effect + "\", 0, 1000, NULL);\n" + kKeyWaitBeforeTheSave,
                                    "\t\tDelete(\"fx\");\n"));
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
    ASSERT_TRUE(engine.step(30));
    auto state = [&](std::string* name) {
      int frame = -1;
      EXPECT_TRUE(engine.lock_scene());
      if (SceneObject* fx = find_object("fx"); fx && fx->effect) {
        *name = fx->effect_name;
        frame = int(effect_eased_index(&static_cast<EasedRecord*>(fx->effect)->eased));
      }
      engine.unlock_scene();
      return frame;
    };
    std::string before_name, after_name;
    const int before = state(&before_name);
    ASSERT_EQ(before_name, effect);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(press_enter(engine));
    ASSERT_TRUE(advance_until(engine, [] {
      return number_of("$phase") == 2 && g_load_slot.load() == 0;
    })) << "#loaded " << number_of("#loaded");
    EXPECT_FALSE(g_quit.load()) << "the load failed";
    EXPECT_EQ(number_of("#loaded"), 1);
    const int after = state(&after_name);
    EXPECT_EQ(after_name, effect);
    EXPECT_GE(after, before);
    if (std::strcmp(effect, "Ripple") == 0) {
      // Loaded midway, the ripple still eases on towards its end amplitude.
      ASSERT_TRUE(engine.lock_scene());
      SceneObject* fx = find_object("fx");
      const bool going_on = fx && effect_kind(fx) == EFFECT_KIND_RIPPLE &&
                            static_cast<RippleRecord*>(fx->effect)->active == 1;
      engine.unlock_scene();
      EXPECT_TRUE(going_on);
    }
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
}

namespace {

// One kind of object each: made, saved, covered by a red screen after the save and loaded.
// `check` names the object whose place the script reads with Position before the save and
// after the load.
struct KindRow {
  const char* kind;
  const char* scene;
  const char* check;
};

const KindRow kKinds[] = {
    {"colour", "\tCreateColor(\"o\", 1, 40, 30, 50, 20, #3080C0);\n", "o"},
    {"texture", "\tCreateTexture(\"o\", 1, 40, 30, \"b.png\");\n", "o"},
    {"clip texture", "\tCreateClipTexture(\"o\", 1, 40, 30, 4, 2, 8, 10, \"b.png\");\n", "o"},
    {"difference texture", "\tCreateDifferenceTexture(\"o\", 1, 40, 30, \"b.png\", \"d.png\");\n",
     "o"},
    {"frame", "\tCreateFrame(\"o\", 1, 40, 30, \"#102030\", \"b.png\");\n", "o"},
    {"loaded image", "\tLoadImage(\"l\", \"b.png\");\n\tCreateTexture(\"o\", 1, 40, 30, \"l\");\n",
     "o"},
    {"loaded colour",
     "\tLoadColor(\"l\", 12, 6, #FFFF00);\n\tCreateTexture(\"o\", 1, 40, 30, \"l\");\n", "o"},
    {"loaded clip",
     "\tLoadClipImage(\"l\", 0, 4, 8, 8, \"b.png\");\n\tCreateTexture(\"o\", 1, 40, 30, \"l\");\n",
     "o"},
    {"surface",
     "\tCreateSurface(\"o\", 1, 0, 0, FALSE);\n\tCreateTexture(\"p\", 2, 40, 30, \"b.png\");\n"
     "\tSetSurface(\"p\", \"o\");\n",
     "p"},
    {"window",
     "\tCreateWindow(\"o\", 1, 40, 30, 12, 10, TRUE);\n"
     "\tCreateTexture(\"o/in\", 2, 2, 2, \"c.png\");\n",
     "o"},
    {"mask",
     "\tCreateMask(\"o\", 1, 40, 30, \"b.png\", FALSE);\n"
     "\tCreateTexture(\"o/in\", 2, 40, 30, \"d.png\");\n",
     "o"},
    {"stencil",
     "\tCreateStencil(\"o\", 1, 40, 30, 128, \"b.png\", FALSE);\n"
     "\tCreateTexture(\"o/in\", 2, 40, 30, \"d.png\");\n",
     "o"},
    {"camera",
     "\tCreateCamera(\"o\", 0, 0, 500);\n\tCreateTexture(\"o/p\", 1, 40, 30, \"c.png\");\n",
     "o/p"},
    {"cube",
     "\tCreateCube(\"o\", 1, \"c.png\", \"c.png\", \"c.png\", \"c.png\", \"c.png\", \"c.png\");\n"
     "\tRotate(\"o\", 0, 30, 40, 0, NULL, FALSE);\n",
     nullptr},
    {"choice",
     "\tCreateChoice(\"o\");\n"
     "\tCreateTexture(\"o/MouseUsual/p\", 1, 40, 30, \"b.png\");\n"
     "\tCreateTexture(\"o/MouseOver/p\", 1, 40, 30, \"c.png\");\n",
     "o/MouseUsual/p"},
    {"text", "\tCreateText(\"o\", 1, 40, 30, 300, AUTO, \"saved text\");\n", "o"},
    {"screen effect", "\tCreateTexture(\"p\", 1, 40, 30, \"c.png\");\n"
                      "\tCreateEffect(\"o\", 2, 0, 0, 1024, 576, \"Sepia\");\n",
     "p"},
    {"toned SetImage picture",
     "\tCreateTexture(\"o\", 1, 40, 30, \"a.png\");\n\tSetImage(\"o\", \"b.png\");\n"
     "\tSetTone(\"o\", NEGAPOSI);\n",
     "o"},
    {"shaded SetImage picture",
     "\tCreateTexture(\"o\", 1, 40, 30, \"a.png\");\n\tSetImage(\"o\", \"c.png\");\n"
     "\tSetShade(\"o\", MEDIUM);\n",
     "o"},
    {"composited, then toned",
     "\tCreateTexture(\"o\", 1, 40, 30, \"c.png\");\n\tLoadImage(\"l\", \"a.png\");\n"
     "\tSetComposite(\"o\", 4, 4, \"l\");\n\tSetTone(\"o\", NEGAPOSI);\n",
     "o"},
    {"toned, then composited",
     "\tCreateTexture(\"o\", 1, 40, 30, \"c.png\");\n\tLoadImage(\"l\", \"a.png\");\n"
     "\tSetTone(\"o\", NEGAPOSI);\n\tSetComposite(\"o\", 4, 4, \"l\");\n",
     "o"},
    {"toned and shaded SetImage picture",
     "\tCreateTexture(\"o\", 1, 40, 30, \"a.png\");\n\tSetImage(\"o\", \"c.png\");\n"
     "\tSetTone(\"o\", MONOCHROME);\n\tSetShade(\"o\", MEDIUM);\n",
     "o"},
    {"toned, then shaded",
     "\tCreateTexture(\"o\", 1, 40, 30, \"c.png\");\n"
     "\tSetTone(\"o\", SEPIA);\n\tSetShade(\"o\", MEDIUM);\n",
     "o"},
    {"shaded twice",
     "\tCreateTexture(\"o\", 1, 40, 30, \"c.png\");\n"
     "\tSetShade(\"o\", MEDIUM);\n\tSetShade(\"o\", MEDIUM);\n",
     "o"},
    {"toned held SetImage picture",
     "\tLoadImage(\"l\", \"a.png\");\n\tSetImage(\"l\", \"b.png\");\n"
     "\tSetTone(\"l\", NEGAPOSI);\n\tCreateTexture(\"o\", 1, 40, 30, \"l\");\n",
     "o"},
    {"anchored, rotated and zoomed",
     "\tCreateTexture(\"o\", 1, 200, 200, \"c.png\");\n\tSetVertex(\"o\", center, bottom);\n"
     "\tRotate(\"o\", 0, 0, 0, 30, NULL, FALSE);\n\tZoom(\"o\", 0, 1500, 800, NULL, FALSE);\n",
     "o"},
    // Saved while both run: the load sets the start scale and angle again under the tweens.
    {"zooming and turning",
     "\tCreateTexture(\"o\", 1, 200, 200, \"c.png\");\n"
     "\tZoom(\"o\", 600000, 1500, 800, NULL, FALSE);\n"
     "\tRotate(\"o\", 600000, 0, 0, 30, NULL, FALSE);\n",
     "o"},
    {"erased",
     "\tCreateTexture(\"o\", 1, 40, 30, \"b.png\");\n"
     "\tCreateTexture(\"p\", 1, 200, 30, \"b.png\");\n\tRequest(\"o\", Erase);\n",
     "p"},
    {"running transition",
     "\tCreateTexture(\"o\", 1, 40, 30, \"c.png\");\n"
     "\tDrawTransition(\"o\", 600000, 300, 700, 100, NULL, \"rule.png\", FALSE);\n",
     "o"},
    {"trail",
     "\tCreateTexture(\"o\", 1, 40, 30, \"b.png\");\n\tSetBlur(\"o\", TRUE, 4, 500, 50, FALSE);\n",
     "o"},
    {"window with a moved child",
     "\tCreateWindow(\"o\", 1, 40, 30, 40, 40, TRUE);\n"
     "\tCreateTexture(\"o/in\", 2, 4, 4, \"c.png\");\n"
     "\tMove(\"o/in\", 0, 20, 24, NULL, FALSE);\n",
     "o/in"},
    {"choice without its MouseOver part",
     "\tCreateChoice(\"o\");\n"
     "\tCreateTexture(\"o/MouseUsual/p\", 1, 40, 30, \"b.png\");\n"
     "\tDelete(\"o/MouseOver\");\n",
     "o/MouseUsual/p"},
    {"named node with a moved child",
     "\tCreateName(\"o\");\n\tCreateTexture(\"o/p\", 1, 40, 30, \"b.png\");\n"
     "\tMove(\"o/p\", 0, 70, 90, NULL, FALSE);\n"
     "\tZoom(\"o/p\", 0, 2000, 1500, NULL, FALSE);\n"
     "\tFade(\"o/p\", 0, 500, NULL, FALSE);\n",
     "o/p"},
};

std::string kind_script(const KindRow& row) {
  auto position = [&row](const char* x, const char* y) {
    return row.check ? std::string("\tPosition(\"") + row.check + "\", " + x + ", " + y + ");\n"
                     : std::string();
  };
  return save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n") +
                               row.scene + position("$x0", "$y0") + kKeyWaitBeforeTheSave,
                           kRedCover, position("$x", "$y") + "\t$phase = 2;\n");
}

}  // namespace

// Each object kind the create commands make comes back from a load as the frame showed it
// at the save, byte for byte, at the place the script reads back.
TEST_F(SaveRoundTrip, EveryObjectKindComposesItsSavedFrameAfterALoad) {
  FakeFontScope fake;
  for (const KindRow& row : kKinds) {
    SCOPED_TRACE(row.kind);
    clear();
    folder_.write("start.txt", kind_script(row));
    EngineHarness engine(folder_);
    // Long enough for a created text to be typed whole.
    ASSERT_NO_FATAL_FAILURE(starts_to_phase_one(engine, 120));
    const std::vector<uint32_t> before = engine.frame();
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                            [](uint32_t p) { return (p & 0xFFFFFF) != 0x202020; }))
        << "the object shows nothing";
    ASSERT_NO_FATAL_FAILURE(loads_to(engine, 2));
    ASSERT_TRUE(engine.step(10));
    const std::vector<uint32_t> after = engine.frame();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(frame_diff(after, before), FrameDiff{});
    if (row.check) {
      EXPECT_NE(number_of("$x0"), -1) << "no object to place";
      EXPECT_EQ(number_of("$x"), number_of("$x0"));
      EXPECT_EQ(number_of("$y"), number_of("$y0"));
    }
    EXPECT_TRUE(end_script(engine));
    engine.stop();
  }
}

namespace {

// A tween a third of the way through its two seconds, on a 32x32 picture: a Zoom from
// (500, 1500) to (2500, 700), and a Rotate of the picture zoomed to 64x16 from 20 to 70
// degrees. Saved, and (in the loaded run) covered by red and loaded back.
struct MidwayTween {
  const char* name;
  const char* setup;
  // The step the object's tween draws next; -1 once it has ended.
  int (*index)(const SceneObject* o);
  // Whether the picture grows wider (and less high) as the tween goes on, or the other way.
  bool widens;
};

const MidwayTween kMidwayTweens[] = {
    {"Zoom",
     "\tZoom(\"o\", 0, 500, 1500, NULL, FALSE);\n"
     "\tZoom(\"o\", 2000, 2500, 700, NULL, FALSE);\n",
     [](const SceneObject* o) { return o->zoom.enabled ? int(o->zoom.frame >> 16) : -1; }, true},
    // 64 cos a + 16 sin a narrows and 64 sin a + 16 cos a grows from 20 to 70 degrees.
    {"Rotate",
     "\tZoom(\"o\", 0, 2000, 500, NULL, FALSE);\n"
     "\tRotate(\"o\", 0, 0, 0, 20, NULL, FALSE);\n"
     "\tRotate(\"o\", 2000, 0, 0, 70, NULL, FALSE);\n",
     [](const SceneObject* o) { return o->rotate.enabled ? int(o->rotate.frame >> 16) : -1; }, false},
};

std::string midway_script(const MidwayTween& tween, bool load) {
  return std::string("\nchapter main\n{\n"
                     "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                     "\tCreateTexture(\"o\", 1, 300, 200, \"c.png\");\n") +
         tween.setup +
         "\t$phase = 1;\n"
         "\tWaitKey();\n"
         "\tSave(1);\n" +
         (load ? "\tif (#loaded == 0) {\n"
                 "\t\t#loaded = 1;\n"
                 "\t\tCreateColor(\"red\", 90, 0, 0, 1024, 576, #FF0000);\n"
                 "\t\tLoad(1);\n"
                 "\t}\n"
               : "") +
         "\t$phase = 2;\n"
         "\tWait(600000);\n"
         "}\n";
}

// One composed pass: the tween's step index the pass drew (-1 once the tween had ended), its
// frame, and the box of the frame's pixels that are not the background.
struct TweenSample {
  int index;
  std::vector<uint32_t> frame;
  int left, top, right, bottom;
};

// The step the next pass draws is read while the render thread waits for the clock; then
// that pass is run.
bool tween_pass(EngineHarness& engine, const MidwayTween& tween, TweenSample* z) {
  z->index = -1;
  if (!engine.lock_scene()) return false;
  if (SceneObject* o = find_object("o")) z->index = tween.index(o);
  engine.unlock_scene();
  if (!engine.step(1)) return false;
  z->frame = engine.frame();
  z->left = FRAME_WIDTH, z->top = FRAME_HEIGHT, z->right = -1, z->bottom = -1;
  for (int y = 0; y < FRAME_HEIGHT && !z->frame.empty(); y++)
    for (int x = 0; x < FRAME_WIDTH; x++)
      if ((z->frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF) != 0x202020) {
        z->left = std::min(z->left, x), z->right = std::max(z->right, x);
        z->top = std::min(z->top, y), z->bottom = std::max(z->bottom, y);
      }
  return !z->frame.empty();
}

}  // namespace

// A Zoom or a Rotate loaded midway goes on from where it was, toward its target, as the same
// game run without the load does: at each step after the load the picture's size lies
// between the unbroken run's at the steps around it, and once the tween has run out the frame
// is the unbroken run's last.
TEST_F(SaveRoundTrip, ATweenLoadedMidwayGoesOnAsTheUnbrokenRunDoes) {
  for (const MidwayTween& tween : kMidwayTweens) {
    SCOPED_TRACE(tween.name);
    std::vector<TweenSample> unbroken, loaded;
    for (const bool load : {false, true}) {
      SCOPED_TRACE(load ? "loaded" : "unbroken");
      vars_clear_scene();
      vars_clear_persistent();
      std::filesystem::remove_all(folder_.path() + "/xdg");
      folder_.write("start.txt", midway_script(tween, load));
      EngineHarness engine(folder_);
      ASSERT_TRUE(engine.start());
      ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
      // About a third of the way: a step a pass, 16 ms each. The unbroken run keeps the steps
      // before the save too, as the loaded run may go on from a step or two earlier.
      std::vector<TweenSample>& samples = load ? loaded : unbroken;
      ASSERT_TRUE(engine.step(30));
      for (int i = 0; i < 10; i++) {
        TweenSample z;
        ASSERT_TRUE(tween_pass(engine, tween, &z));
        if (!load || i == 9) samples.push_back(std::move(z));
      }
      const TweenSample& at_save = samples.back();
      ASSERT_GT(at_save.index, 20);
      ASSERT_LT(at_save.index, 80);
      ASSERT_TRUE(press_enter(engine));
      ASSERT_TRUE(advance_until(engine, [] {
        return number_of("$phase") == 2 && g_load_slot.load() == 0;
      }));
      EXPECT_FALSE(g_quit.load()) << "the load failed";
      EXPECT_EQ(number_of("#loaded"), load ? 1 : -1);
      // On until three passes after the tween ran out.
      for (int ended = 0, i = 0; ended < 3 && i < 400; i++) {
        TweenSample z;
        ASSERT_TRUE(tween_pass(engine, tween, &z));
        if (z.index < 0) ended++;
        samples.push_back(std::move(z));
      }
      EXPECT_TRUE(end_script(engine));
      engine.stop();
    }
    ASSERT_FALSE(loaded.empty());
    // The tween's end, as the unbroken run shows it once it ran out.
    const TweenSample& end = unbroken.back();
    ASSERT_EQ(end.index, -1);
    int during = 0, after = 0;
    for (size_t k = 1; k < loaded.size(); k++) {
      const TweenSample& l = loaded[k];
      SCOPED_TRACE(l.index);
      if (l.index < 0) {
        after++;
        continue;
      }
      during++;
      ASSERT_GT(l.index, loaded[0].index);
      // The unbroken run's passes around this step (its passes after the end show the end),
      // widened by one pass each way: a pass's step is read while the render thread waits,
      // and a busy machine may let one pass's reading fall on its neighbour.
      size_t below = unbroken.size(), above = unbroken.size() - 1;
      for (size_t u = 0; u < unbroken.size(); u++) {
        const int index = unbroken[u].index < 0 ? INT_MAX : unbroken[u].index;
        if (index <= l.index) below = u;
        if (index >= l.index && above == unbroken.size() - 1) above = u;
      }
      ASSERT_LT(below, unbroken.size()) << "the unbroken run never drew this step";
      const TweenSample& lo = unbroken[below > 0 ? below - 1 : 0];
      const TweenSample& hi = unbroken[std::min(above + 1, unbroken.size() - 1)];
      // Sizes between the neighbours' as the tween goes on: wider and less high for the Zoom,
      // narrower and higher for the Rotate.
      const auto between = [](int v, int a, int b) { return std::min(a, b) <= v && v <= std::max(a, b); };
      EXPECT_TRUE(between(l.right - l.left, lo.right - lo.left, hi.right - hi.left))
          << l.right - l.left << " not between " << lo.right - lo.left << " and " << hi.right - hi.left;
      EXPECT_TRUE(between(l.bottom - l.top, lo.bottom - lo.top, hi.bottom - hi.top))
          << l.bottom - l.top << " not between " << lo.bottom - lo.top << " and " << hi.bottom - hi.top;
    }
    EXPECT_GT(during, 10);
    EXPECT_GT(after, 1);
    // The fixture turns the picture the way the row says.
    EXPECT_EQ(end.right - end.left > unbroken[0].right - unbroken[0].left, tween.widens);
    EXPECT_EQ(frame_diff(loaded.back().frame, end.frame), FrameDiff{});
  }
}

// A trail that follows a shrinking Zoom draws its copies at the sizes the zoom passed
// through a moment before: around the picture, larger than it, and smaller than where the
// zoom began.
// (The save round trip's game folder, with no save.)
class TrailFollows : public SaveRoundTrip {};

TEST_F(TrailFollows, CopiesOfAZoomKeepTheSizesItPassedThrough) {
  folder_.write("start.txt",
                "\nchapter main\n{\n"
                "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                "\tCreateTexture(\"o\", 1, 300, 200, \"c.png\");\n"
                "\tZoom(\"o\", 0, 3000, 2000, NULL, FALSE);\n"
                "\tSetBlur(\"o\", TRUE, 4, 500, 50, FALSE);\n"
                "\tZoom(\"o\", 2000, 1000, 500, NULL, FALSE);\n"
                "\t$phase = 1;\n"
                "\tWait(600000);\n"
                "}\n");
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  // The 32x32 picture starts at 96x64 and shrinks to 32x16 about its centre.
  int checked = 0;
  for (int pass = 0; pass < 60; pass++) {
    TweenSample z;
    ASSERT_TRUE(tween_pass(engine, kMidwayTweens[0], &z));
    int sx = 0, sy = 0;
    ASSERT_TRUE(engine.lock_scene());
    if (SceneObject* o = find_object("o"); o && o->sprite && o->sprite->transform)
      sx = o->sprite->transform->scale_x, sy = o->sprite->transform->scale_y;
    engine.unlock_scene();
    const int width = z.right - z.left + 1, height = z.bottom - z.top + 1;
    if (z.index < 0) {
      EXPECT_EQ(width, 32);
      EXPECT_EQ(height, 16);
      continue;
    }
    // Past the first copies' lag and short of the end.
    if (z.index < 16 || z.index > 110) continue;
    SCOPED_TRACE(z.index);
    checked++;
    EXPECT_GT(width, 32 * sx / 1000 + 2);
    EXPECT_LT(width, 96);
    EXPECT_GT(height, 32 * sy / 1000 + 2);
    EXPECT_LT(height, 63);
  }
  EXPECT_GT(checked, 5);
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A toned SetImage picture comes back toned once, and switching the tone off after the load
// shows the picture SetImage gave, as it would have before the save.
TEST_F(SaveRoundTrip, ATonedSetImagePictureCanBeUntonedAfterALoad) {
  folder_.write("start.txt", save_load_chapter("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #202020);\n"
                                               "\tCreateTexture(\"o\", 1, 40, 30, \"a.png\");\n"
                                               "\tSetImage(\"o\", \"b.png\");\n"
                                               "\tSetTone(\"o\", NEGAPOSI);\n"
                                               "\tCreateTexture(\"ref\", 1, 200, 30, \"b.png\");\n",
                                               "",
                                               "\t$phase = 1;\n"
                                               "\tWaitKey();\n"
                                               "\tSetTone(\"o\", NULL);\n"
                                               "\t$phase = 2;\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 1; }));
  EXPECT_EQ(number_of("#loaded"), 1);
  ASSERT_TRUE(engine.step(5));
  std::vector<uint32_t> frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  auto pixel = [&frame](int x, int y) {
    return frame[size_t(y) * FRAME_WIDTH + size_t(x)] & 0xFFFFFF;
  };
  // b.png's quarters: yellow at the top left, blue at the top right; negated once.
  EXPECT_EQ(pixel(42, 32), 0x0000FFu);
  EXPECT_EQ(pixel(52, 32), 0xFFFF00u);
  ASSERT_TRUE(press_enter(engine));
  ASSERT_TRUE(advance_until(engine, [] { return number_of("$phase") == 2; }));
  ASSERT_TRUE(engine.step(5));
  frame = engine.frame();
  ASSERT_FALSE(frame.empty());
  for (int y = 30; y < 46; y++)
    for (int x = 0; x < 16; x++) EXPECT_EQ(pixel(40 + x, y), pixel(200 + x, y)) << x << "," << y;
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

// A save made in auto mode, with the message-window variable written before the auto one, is
// loaded while auto mode is still on: the window variable is applied first and must not end
// the auto mode the save holds (nor make a record the save lacks), so the game comes back in
// auto mode and a second save gives the same variables.
TEST_F(SaveRoundTrip, SystemVariablesComeBackAsSavedWhateverModeTheLoadMeets) {
  folder_.write("start.txt", save_load_chapter("\t$SYSTEM_text_erase = 0;\n"
                                               "\t$SYSTEM_text_auto = 1;\n"
                                               "\t$SYSTEM_skip = 0;\n",
                                               "",
                                               "\tSave(2);\n"
                                               "\t$phase = 2;\n"));
  EngineHarness engine(folder_);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(advance_until(engine, [] {
    return number_of("$phase") == 2 && g_load_slot.load() == 0;
  }));
  EXPECT_EQ(number_of("#loaded"), 1);
  EXPECT_EQ(number_of("$SYSTEM_text_auto"), 1);
  EXPECT_EQ(g_auto_mode.load(), 1);
  const std::string first = unpacked("0001/val.qvf"), second = unpacked("0002/val.qvf");
  EXPECT_EQ(first.size(), second.size());
  EXPECT_TRUE(first == second) << "a save, a load and a save changed the variables";
  EXPECT_TRUE(end_script(engine));
  engine.stop();
}

namespace {

// An effect that cuts its object's picture into a grid, over pictures whose sides are no
// multiple of its step (1 px, odd sides either way round, the largest side a picture takes),
// run to its end (on the screen or off it) and, after it, torn down by the next effect. An
// object that falls off the screen starts near its bottom, inside the window it was made
// with, so that a picture or piece left behind on the way shows.
struct GridEffectRow {
  const char* effect;
  int width, height;
  int end;
  const char* then;  // a statement after the effect has ended, or ""
  // Whether the object is drawn once before the effect, which then runs frame by frame;
  // else the effect's first frame finds the object never stepped and reaches its end.
  bool stepped;
};

const char kTearDown[] = "\tDrawEffect(\"fx\", 0, \"Mosaic\", 0, 0, NULL);\n";

const GridEffectRow kGridEffects[] = {
    {"HardSplit", 101, 65, 1000, "", false}, {"HardSplit", 101, 65, 1000, "", true},
    {"HardSplit", 65, 101, 1000, "", false}, {"HardSplit", 65, 101, 1000, "", true},
    {"HardSplit", 101, 65, 500, "", true},   {"HardSplit", 101, 65, 500, kTearDown, true},
    {"HardSplit", 1, 1, 1000, "", false},    {"HardSplit", 16384, 13, 1000, "", false},
    {"HardSplit", 13, 16384, 1000, "", true}, {"SoftSplit", 65, 101, 1000, "", true},
    {"SoftSplit", 39, 7, 500, kTearDown, true}, {"Split", 101, 65, 1000, "", false},
    {"Split", 7, 1, 500, "", true},          {"TurnOver", 101, 65, 1000, "", true},
    {"TurnOver", 101, 65, 1000, kTearDown, true}, {"TurnOver", 16384, 33, 1000, "", true},
    {"Mosaic", 101, 65, 1000, "", true},     {"Mosaic", 1, 1, 1000, "", false},
};

}  // namespace

// Saved once the effect has run its course and the scene stands still, loaded, saved again:
// the two slots hold the same records, and the frame after the load is the frame at the save.
TEST_F(SaveRoundTrip, AGridEffectOverAnOddSizedPictureSavesTheSameAfterALoad) {
  for (const GridEffectRow& row : kGridEffects) {
    SCOPED_TRACE(std::string(row.effect) + " " + std::to_string(row.width) + "x" +
                 std::to_string(row.height) + " to " + std::to_string(row.end) +
                 (row.then[0] ? " then torn down" : "") + (row.stepped ? "" : " at once"));
    clear();
    // Every pixel its own colour, so that a piece or tile out of place shows.
    std::vector<uint32_t> words(size_t(row.width) * size_t(row.height));
    for (size_t i = 0; i < words.size(); i++)
      words[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8 & 0xFFFFFFu);
    folder_.write("odd.png", png_write_words(row.width, row.height, words));
    folder_.write("start.txt",
                  save_load_chapter(std::string("\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204060);\n"
                                                "\tCreateTexture(\"fx\", 1, 30, ") +
                                        (row.end == 1000 ? "520" : "100") + ", \"odd.png\");\n" +
                                        (row.stepped ? "\tWait(50);\n" : "") +
                                        "\tDrawEffect(\"fx\", 300, \"" + row.effect + "\", 0, " +
                                        std::to_string(row.end) +
                                        ", NULL);\n"
                                        "\tWait(600);\n" +
                                        row.then + kKeyWaitBeforeTheSave,
                                    kRedCover,
                                    "\t$phase = 2;\n"
                                    "\tWaitKey();\n"
                                    "\tSave(2);\n"
                                    "\t$phase = 3;\n"));
    EngineHarness engine(folder_);
    ASSERT_TRUE(engine.start());
    // The effect has ended (its step idle, or the effect gone) when the scene is saved.
    ASSERT_TRUE(advance_until(engine, [&] {
      if (number_of("$phase") != 1) return false;
      bool ended = false;
      if (engine.lock_scene()) {
        const SceneObject* fx = find_object("fx");
        ended = fx && (!fx->effect || fx->on_effect_step == obj_cb_idle ||
                       fx->on_effect_step == static_cast<ObjSlot>(effect_none));
        engine.unlock_scene();
      }
      return ended;
    }));
    ASSERT_TRUE(engine.step(8));
    const std::vector<uint32_t> shown = engine.frame();
    ASSERT_TRUE(press_enter(engine));
    ASSERT_TRUE(advance_until(engine, [] {
      return number_of("$phase") == 2 && g_load_slot.load() == 0;
    }));
    EXPECT_FALSE(g_quit.load()) << "the load failed";
    ASSERT_EQ(number_of("#loaded"), 1);
    ASSERT_TRUE(engine.step(8));
    const std::vector<uint32_t> after = engine.frame();
    ASSERT_NO_FATAL_FAILURE(goes_on_to(engine, 3));

    ASSERT_EQ(after.size(), shown.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < shown.size(); i++)
      if ((after[i] & 0xFFFFFF) != (shown[i] & 0xFFFFFF) && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at " << first % FRAME_WIDTH << "," << first / FRAME_WIDTH;

    std::string one = unpacked("0001/frames.qvf"), two = unpacked("0002/frames.qvf");
    ASSERT_EQ(one.size(), two.size());
    constexpr size_t kHeader = 16, kRecord = 30720;
    for (size_t at = kHeader; at < one.size(); at += kRecord) {
      // A record's first word is its script context's id, which the load gives anew.
      one.replace(at, 4, 4, '\0');
      two.replace(at, 4, 4, '\0');
      const size_t end = std::min(at + kRecord, one.size());
      size_t byte = at;
      while (byte < end && one[byte] == two[byte]) byte++;
      if (byte == end) continue;
      // The 16-bit values about the difference, first slot / second slot.
      std::string near;
      for (size_t k = std::max(at, byte - byte % 2 - 8); k + 1 < end && k < byte + 16; k += 2) {
        auto value = [k](const std::string& b) {
          return int(int16_t(uint8_t(b[k]) | uint8_t(b[k + 1]) << 8));
        };
        near += " " + std::to_string(k - at) + ":" + std::to_string(value(one)) + "/" +
                std::to_string(value(two));
      }
      ADD_FAILURE() << "record " << (at - kHeader) / kRecord << " ("
                    << one.substr(at + 12, 60).c_str() << ") differs at byte " << byte - at
                    << "; about it:" << near;
    }
  }
}
