// The script's Message boxes as a player meets them: the ostrevan program on an Xvfb of the
// test's own, the box read back from the X server and answered through XTest (xdotool).
// The box's text is compared with the same text drawn by the FreeType font backend, so a
// box that shows code-page bytes as something else fails. Without Xvfb or xdotool the
// tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/font.h"
#include "platform/msgbox.h"
#include "xserver.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kGameWidth = 1024, kGameHeight = 576;

// Texts in CP932: "再生中のムービーを終了しますか？", "セーブデータ", "確認".
const std::string kQuestion =
    "\x8d\xc4\x90\xb6\x92\x86\x82\xcc\x83\x80\x81\x5b\x83\x72\x81\x5b\x82\xf0\x8f\x49\x97\xb9\x82\xb5"
    "\x82\xdc\x82\xb7\x82\xa9\x81\x48";
const std::string kSaveData = "\x83\x5a\x81\x5b\x83\x75\x83\x66\x81\x5b\x83\x5e";
const std::string kCaption = "\x8a\x6d\x94\x46";

class XMessageBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_present()) GTEST_SKIP() << "no Xvfb and xdotool";
    ASSERT_TRUE(x_.ok()) << x_.why_not();
    ASSERT_EQ(codepage_set(932), 1);
    screen_ = std::make_unique<XScreen>(x_.display());
    ASSERT_TRUE(screen_->ok());
  }
  void TearDown() override { x_stop(pid_); }

  void start(const XGame& game) {
    pid_ = game.start(x_.display());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(screen_->find_window(pid_, kGameWidth, kGameHeight, &game_place_)) << "no game window";
  }
  // Waits for the box of this text and type; its layout and place.
  bool find_box(const std::string& text, uint32_t type, MsgboxLayout* layout, XWindowPlace* place) {
    if (!msgbox_layout(text.c_str(), type, layout)) return false;
    return screen_->find_window(pid_, layout->width, layout->height, place);
  }

  XPrivateServer x_;
  std::unique_ptr<XScreen> screen_;
  XWindowPlace game_place_;
  pid_t pid_ = -1;
};

// The text's ink as the font backend draws it in the box's face: per pixel of the layout's
// text rectangle, whether the glyphs cover at least half of it.
std::vector<bool> expected_ink(const MsgboxLayout& layout, const std::vector<std::string>& lines) {
  const MsgboxRect& r = layout.text_rect;
  std::vector<bool> ink(size_t(r.width) * size_t(r.height), false);
  const FontBackend* backend = font_backend_freetype();
  FontDesc desc;
  msgbox_font(&desc);
  FontFace* face = backend->create(&desc);
  if (face == nullptr) return ink;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    int pen = 0;
    const int baseline = int(i) * layout.line_height + layout.ascent;
    for (size_t at = 0; at < line.size();) {
      const size_t n = cp_char_len(line.c_str() + at);
      const uint32_t code = n == 2 ? uint32_t(uint8_t(line[at])) << 8 | uint8_t(line[at + 1]) : uint8_t(line[at]);
      at += n;
      GlyphMetrics m{};
      const uint32_t size = backend->glyph_outline(face, code, GLYPH_UPRIGHT, &m, 0, nullptr);
      std::vector<uint8_t> coverage(size);
      if (size > 0 && size != GLYPH_ERROR)
        backend->glyph_outline(face, code, GLYPH_UPRIGHT, &m, size, coverage.data());
      const uint32_t pitch = (m.black_box_x + 3) & ~3u;
      for (uint32_t y = 0; size > 0 && size != GLYPH_ERROR && y < m.black_box_y; y++)
        for (uint32_t x = 0; x < m.black_box_x; x++) {
          const int px = pen + m.origin_x + int(x), py = baseline - m.origin_y + int(y);
          if (px >= 0 && py >= 0 && px < r.width && py < r.height && coverage[y * pitch + x] >= GLYPH_LEVELS / 2)
            ink[size_t(py) * size_t(r.width) + size_t(px)] = true;
        }
      pen += m.cell_inc_x;
    }
  }
  backend->destroy(face);
  return ink;
}

// How many pixels of the text rectangle on screen are dark where the backend inks and light
// where it does not, and how many inked pixels there are.
void compare_ink(const XShot& shot, const XWindowPlace& box, const MsgboxLayout& layout,
                 const std::vector<bool>& ink, int* inked, int* wrong) {
  const MsgboxRect& r = layout.text_rect;
  *inked = *wrong = 0;
  for (int y = 0; y < r.height; y++)
    for (int x = 0; x < r.width; x++) {
      const uint32_t c = shot.at(box.left + r.x + x, box.top + r.y + y);
      const int luma = int((c >> 16 & 0xFF) * 3 + (c >> 8 & 0xFF) * 6 + (c & 0xFF)) / 10;
      const bool want = ink[size_t(y) * size_t(r.width) + size_t(x)];
      *inked += want;
      // Half-covered pixels may round either way; a clear miss is dark against light.
      if (want ? luma > 160 : luma < 96) ++*wrong;
    }
}

// The box of the script's Message: its place over the game's window, its glyphs, and the
// answers a click, Enter, Tab, Esc and a button's letter give.
TEST_F(XMessageBox, TheBoxShowsItsTextAndIsAnsweredByClickAndKeys) {
  struct Answer {
    const char* how;  // xdotool words, or "click N" for button N
    const char* buttons;
    const char* icon;
    uint32_t type;
    const char* result;  // what Message returns
  };
  const Answer answers[] = {
      {"click 1", "YESNO", "QUESTION", MB_YESNO | MB_ICONQUESTION, "3"},  // No
      {"key Return", "YESNO", "QUESTION", MB_YESNO | MB_ICONQUESTION, "2"},  // Yes, the default
      {"key Tab Return", "YESNO", "QUESTION", MB_YESNO | MB_ICONQUESTION, "3"},
      {"key Right Right Return", "OKCANCEL", "STOP", MB_OKCANCEL | MB_ICONERROR, "1"},  // round to OK
      {"key Escape", "OKCANCEL", "STOP", MB_OKCANCEL | MB_ICONERROR, "0"},  // Cancel
      {"key Escape", "YESNO", "QUESTION", MB_YESNO | MB_ICONQUESTION, "3"},  // No
      {"key n", "YESNO", "EXCLAMATION", MB_YESNO | MB_ICONWARNING, "3"},
      {"key Escape", "YESNOCANCEL", "QUESTION", MB_YESNOCANCEL | MB_ICONQUESTION, "0"},  // Cancel before No
      {"key Escape", "OK", "INFORMATION", MB_OK | MB_ICONINFORMATION, "1"},  // a lone OK
      {"click 0", "OK", "INFORMATION", MB_OK | MB_ICONINFORMATION, "1"},
  };
  const std::string text = kQuestion + kSaveData;
  std::string script = "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n";
  for (size_t i = 0; i < std::size(answers); i++)
    script += "\t$a = Message(\"" + kCaption + "\", \"" + text + "\", \"" + answers[i].buttons + "\", \"" +
              answers[i].icon + "\");\n\tWriteFile(\"a" + std::to_string(i) + ".txt\", $a, \"FALSE\");\n";
  script += "\tWaitKey();\n}\n";
  XGame game(script);
  start(game);

  for (size_t i = 0; i < std::size(answers); i++) {
    const Answer& a = answers[i];
    SCOPED_TRACE(std::string(a.buttons) + " " + a.how);
    MsgboxLayout layout{};
    XWindowPlace box;
    ASSERT_TRUE(find_box(text, a.type, &layout, &box)) << "no box";
    EXPECT_EQ(layout.line_count, 1);
    if (i == 0) {
      // Centred over the game's window.
      EXPECT_NEAR(box.left + box.width / 2, game_place_.left + game_place_.width / 2, 1);
      EXPECT_NEAR(box.top + box.height / 2, game_place_.top + game_place_.height / 2, 1);
      // The glyphs of the text, as the font backend draws them (the box may still be
      // drawing when it is first found).
      const std::vector<bool> ink = expected_ink(layout, {text});
      int inked = 0, wrong = 0;
      for (int look = 0; look < 100; look++) {
        XShot shot;
        ASSERT_TRUE(screen_->grab(box.left, box.top, box.width, box.height, &shot));
        compare_ink(shot, box, layout, ink, &inked, &wrong);
        if (wrong * 50 < inked) break;
        std::this_thread::sleep_for(milliseconds(100));
      }
      EXPECT_GT(inked, 400);
      EXPECT_LT(wrong * 50, inked) << wrong << " pixels of " << inked << " differ";
      // The button band is grey out to every edge of the box, its first and last columns
      // and rows included; above it the box is white.
      XShot shot;
      ASSERT_TRUE(screen_->grab(box.left, box.top, box.width, box.height, &shot));
      const int band_top = layout.buttons[0].y - 11, right = box.width - 1, bottom = box.height - 1;
      const int points[][3] = {{0, band_top, 0xF0F0F0},  {right, band_top, 0xF0F0F0},
                               {0, bottom, 0xF0F0F0},    {right, bottom, 0xF0F0F0},
                               {0, band_top - 1, 0xFFFFFF}, {right, 0, 0xFFFFFF}};
      for (const auto& p : points)
        EXPECT_EQ(shot.at(box.left + p[0], box.top + p[1]) & 0xFFFFFF, uint32_t(p[2]))
            << "at " << p[0] << "," << p[1];
    }
    const std::string how = a.how;
    const std::string file = "game/a" + std::to_string(i) + ".txt";
    // Keys reach the box once it has the focus: sent again until it answers.
    const auto end = Clock::now() + milliseconds(60000);
    while (game.read(file).empty() && Clock::now() < end) {
      if (how.rfind("click ", 0) == 0) {
        const MsgboxRect& b = layout.buttons[std::stoi(how.substr(6))];
        x_.xdotool("mousemove " + std::to_string(box.left + b.x + b.width / 2) + " " +
                   std::to_string(box.top + b.y + b.height / 2) + " click 1");
      } else {
        x_.xdotool(how);
      }
      const auto next = Clock::now() + milliseconds(10000);
      while (game.read(file).empty() && Clock::now() < next) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(game.read(file), a.result);
  }
}

// The Enter that brought the box up, still held as it opens, answers nothing (neither as
// the box takes the keyboard nor by its repeats); a fresh Enter does.
TEST_F(XMessageBox, AKeyHeldAsTheBoxOpensAnswersNothing) {
  XGame game("\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
             "\tWriteFile(\"ready.txt\", \"1\", \"FALSE\");\n\tWaitKey();\n"
             "\t$a = Message(\"" + kCaption + "\", \"" + kQuestion + "\", \"YESNO\", \"QUESTION\");\n"
             "\tWriteFile(\"a.txt\", $a, \"FALSE\");\n\tWaitKey();\n}\n");
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/ready.txt", "1", pid_));
  MsgboxLayout layout{};
  ASSERT_TRUE(msgbox_layout(kQuestion.c_str(), MB_YESNO | MB_ICONQUESTION, &layout));
  XWindowPlace box;
  // The game's window takes the key once it has the keyboard: pressed again until the box
  // comes.
  const int centre_x = game_place_.left + game_place_.width / 2, centre_y = game_place_.top + game_place_.height / 2;
  x_.xdotool("mousemove " + std::to_string(centre_x) + " " + std::to_string(centre_y));
  bool up = false;
  for (int i = 0; i < 10 && !up; i++) {
    x_.xdotool("keydown Return");
    up = screen_->find_window(pid_, layout.width, layout.height, &box, milliseconds(5000));
    if (!up) x_.xdotool("keyup Return");
  }
  ASSERT_TRUE(up) << "no box";
  // Held for a while: the key repeats.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(game.read("game/a.txt"), "") << "the held Enter answered the box";
  x_.xdotool("keyup Return");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(game.read("game/a.txt"), "") << "letting Enter go answered the box";
  const auto end = Clock::now() + milliseconds(60000);
  while (game.read("game/a.txt").empty() && Clock::now() < end) {
    x_.xdotool("key Return");
    const auto next = Clock::now() + milliseconds(10000);
    while (game.read("game/a.txt").empty() && Clock::now() < next) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(game.read("game/a.txt"), "2");
}

// A stop from the terminal or the system while a box waits for the player ends the engine
// through its shutdown: exit code 0 and the read flags written to the save folder.
TEST_F(XMessageBox, ASignalWhileABoxIsUpEndsTheEngineThroughItsShutdown) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    XGame game("\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
               "\t$a = Message(\"" + kCaption + "\", \"" + kQuestion + "\", \"YESNO\", \"QUESTION\");\n"
               "\tWriteFile(\"after.txt\", $a, \"FALSE\");\n\tWaitKey();\n}\n");
    start(game);
    MsgboxLayout layout{};
    XWindowPlace box;
    ASSERT_TRUE(find_box(kQuestion, MB_YESNO | MB_ICONQUESTION, &layout, &box)) << "no box";
    const std::filesystem::path flags = game.path("home/data/XBrand/XGame/1.0/common/cqst.qvf");
    EXPECT_FALSE(std::filesystem::exists(flags));
    kill(pid_, signal_number);
    EXPECT_EQ(x_finish_within(pid_, milliseconds(60000)), 0);
    pid_ = -1;
    EXPECT_TRUE(std::filesystem::exists(flags)) << "the shutdown wrote no read flags";
  }
}

// The game's picture goes on moving behind the box: a fade under way when the box opens is
// seen going on while the box waits.
TEST_F(XMessageBox, ThePictureBehindTheBoxKeepsBeingPresented) {
  XGame game("\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
             "\tCreateColor(\"patch\", 10, 0, 0, 200, 200, #FFFFFF);\n"
             "\tFade(\"patch\", 30000, 0);\n"
             "\t$a = Message(\"" + kCaption + "\", \"" + kQuestion + "\", \"OK\", \"INFORMATION\");\n"
             "\tWaitKey();\n}\n");
  start(game);
  MsgboxLayout layout{};
  XWindowPlace box;
  ASSERT_TRUE(find_box(kQuestion, MB_OK | MB_ICONINFORMATION, &layout, &box)) << "no box";
  auto patch = [&] {
    int sx = 0, sy = 0;
    x_game_to_screen(game_place_, kGameWidth, kGameHeight, 100, 100, &sx, &sy);
    XShot shot;
    return screen_->grab(sx, sy, 1, 1, &shot) ? shot.at(sx, sy) & 0xFF : 0u;
  };
  // The patch's first frame may reach the screen after the box on a busy machine.
  uint32_t first = patch();
  for (const auto shown = Clock::now() + milliseconds(10000); first < 64 && Clock::now() < shown;
       first = patch())
    std::this_thread::sleep_for(milliseconds(50));
  ASSERT_GE(first, 64u) << "the patch never showed";
  // The fade takes 30 s from white to black: it moves by a level every 120 ms.
  uint32_t later = first;
  const auto end = Clock::now() + milliseconds(20000);
  while (later + 8 >= first && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(100));
    later = patch();
  }
  EXPECT_LT(later + 8, first) << "the picture stood still behind the box: " << first << " then " << later;
  // The box is still up.
  XWindowPlace still;
  EXPECT_TRUE(find_box(kQuestion, MB_OK | MB_ICONINFORMATION, &layout, &still));
}

}  // namespace
