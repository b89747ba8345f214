// The demo played with the mouse alone on a private X server: the real program, absolute
// pointer moves and clicks sent through XTest (xdotool), and the screen read back from the X
// server at each menu. The right-click menu shows over a dimmed picture of the game, and its
// "おわる" asks in a box whose "いいえ" goes back to the game; left
// clicks carry the demo to its last menu, whose top is clear of the scenes' titles; its
// button menu opens and leaves again, and "おわる" ends the program. Skipped without Xvfb
// and xdotool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "xserver.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGameWidth = 1024, kGameHeight = 576;

class DemoOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_present()) GTEST_SKIP() << "no Xvfb and xdotool";
    ASSERT_TRUE(x_.ok()) << x_.why_not();
    // The demo's own files, System.ini included, in place of the default game.
    const fs::path demo = fs::path(OSTREVAN_SOURCE_DIR) / "examples/demo";
    for (const auto& entry : fs::recursive_directory_iterator(demo)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      game_.write("game/" + fs::relative(entry.path(), demo).generic_string(),
                  std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    pid_ = game_.start(x_.display());
    ASSERT_GT(pid_, 0);
    screen_ = std::make_unique<XScreen>(x_.display());
    ASSERT_TRUE(screen_->ok());
    ASSERT_TRUE(screen_->find_window(pid_, kGameWidth, kGameHeight, &place_));
  }
  void TearDown() override {
    if (pid_ > 0) x_stop(pid_);
  }

  // The game's picture as the X server shows it; false when it cannot be read.
  bool look() { return screen_->grab(place_.left, place_.top, place_.width, place_.height, &shot_); }
  // The colour (0xRRGGBB) at a game point of the last look.
  uint32_t at(int gx, int gy) const {
    int sx = 0, sy = 0;
    x_game_to_screen(place_, kGameWidth, kGameHeight, gx, gy, &sx, &sy);
    return shot_.at(sx, sy) & 0xFFFFFF;
  }
  // An absolute pointer move to a game point, then the button given (1 left, 3 right).
  void click(int gx, int gy, int button = 1) {
    int sx = 0, sy = 0;
    x_game_to_screen(place_, kGameWidth, kGameHeight, gx, gy, &sx, &sy);
    x_.xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " click " +
               std::to_string(button));
  }
  // Looks every 100 ms until the screen shows `shown`; `between` runs between looks every
  // `every` looks (0: never). False after the limit or once the program ended.
  bool until(const std::function<bool()>& shown, const std::function<void()>& between = nullptr,
             int every = 0, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int n = 1; std::chrono::steady_clock::now() < end; n++) {
      if (look() && shown()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (between && every && n % every == 0) between();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Whether any pixel of the game rectangle of the last look is bright (white text).
  bool any_bright(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) {
        const uint32_t c = at(x, y);
        if ((c & 0xFF) > 0xC0 && (c >> 8 & 0xFF) > 0xC0 && (c >> 16 & 0xFF) > 0xC0) return true;
      }
    return false;
  }

  XPrivateServer x_;
  XGame game_{""};
  pid_t pid_ = -1;
  std::unique_ptr<XScreen> screen_;
  XWindowPlace place_;
  XShot shot_;
};

// Colours the demo paints.
constexpr uint32_t kBack = 0x203040;       // the opening's background
constexpr uint32_t kShowBox = 0x101820;    // the box of the opening's pictures
constexpr uint32_t kMenuBox = 0xE8D8A8;    // the right-click menu
constexpr uint32_t kButton = 0x203448;     // a button of the last menu
constexpr uint32_t kTourMenu = 0x101828;   // the button menu's background
constexpr uint32_t kTourButton = 0x283850;

// Darker than `bright` in every channel, and not black: a dimmed copy of it.
bool dimmed(uint32_t c, uint32_t bright) {
  bool some = false;
  for (int shift : {0, 8, 16}) {
    const uint32_t a = c >> shift & 0xFF, b = bright >> shift & 0xFF;
    if (a >= b && b != 0) return false;
    some |= a != 0;
  }
  return some;
}

TEST_F(DemoOnX, TheMenusPlayWithTheMouseAlone) {
  // The opening's first picture waits for a click.
  ASSERT_TRUE(until([&] { return at(270, 150) == kShowBox; }));
  // The right-click menu: its box over the game's picture, dimmed.
  click(100, 500, 3);
  ASSERT_TRUE(until([&] { return at(330, 390) == kMenuBox; }, [&] { click(100, 500, 3); }, 20));
  EXPECT_TRUE(dimmed(at(100, 500), kBack)) << std::hex << at(100, 500);
  EXPECT_TRUE(dimmed(at(270, 150), kShowBox)) << std::hex << at(270, 150);
  // A left click closes it and the game goes on where it was.
  click(100, 500);
  ASSERT_TRUE(until([&] { return at(330, 390) != kMenuBox; }, [&] { click(100, 500); }, 20));
  EXPECT_EQ(at(270, 150), kShowBox);

  // The menu's "おわる" asks in a box over the game ("デモを終了しますか？", Yes/No); "いいえ"
  // closes box and menu, and the game goes on.
  click(100, 500, 3);
  ASSERT_TRUE(until([&] { return at(330, 390) == kMenuBox; }, [&] { click(100, 500, 3); }, 20));
  click(628, 376);
  ASSERT_EQ(codepage_set(932), 1);
  MsgboxLayout box{};
  ASSERT_TRUE(msgbox_layout("\x83\x66\x83\x82\x82\xf0\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48",
                            MB_YESNO | MB_ICONQUESTION, &box));
  XWindowPlace box_place;
  ASSERT_TRUE(screen_->find_window(pid_, box.width, box.height, &box_place)) << "no box";
  const MsgboxRect& no = box.buttons[1];
  x_.xdotool("mousemove " + std::to_string(box_place.left + no.x + no.width / 2) + " " +
             std::to_string(box_place.top + no.y + no.height / 2) + " click 1");
  ASSERT_TRUE(until([&] { return at(330, 390) != kMenuBox; }, nullptr, 0, std::chrono::seconds(60)));
  EXPECT_EQ(at(270, 150), kShowBox);

  // Left clicks, one every second in the middle of the screen (where no button of the demo
  // lies), carry the demo to its last menu: the tour, load and end buttons stand.
  auto last_menu = [&] {
    return at(436, 380) == kButton && at(896, 380) == kButton && at(436, 560) == kButton;
  };
  ASSERT_TRUE(until(last_menu, [&] { click(512, 288); }, 10, std::chrono::seconds(300)));
  // The scenes took their titles with them: the top of the screen holds no text.
  EXPECT_FALSE(any_bright(0, 0, 840, 40)) << "a title stays";

  // The button menu opens over the whole screen, and its "もどる" leaves it again.
  click(240, 362);
  ASSERT_TRUE(until([&] { return at(20, 20) == kTourMenu && at(468, 182) == kTourButton; },
                    [&] { click(240, 362); }, 20));
  click(512, 398);
  ASSERT_TRUE(until(last_menu, [&] { click(512, 398); }, 20));
  EXPECT_NE(at(20, 20), kTourMenu) << "the button menu's background went with it";

  // The right-click menu over the last menu shows the last menu under it, dimmed.
  click(512, 288, 3);
  ASSERT_TRUE(until([&] { return at(330, 390) == kMenuBox; }, [&] { click(512, 288, 3); }, 20));
  EXPECT_TRUE(dimmed(at(436, 560), kButton)) << std::hex << at(436, 560);
  click(512, 288);
  ASSERT_TRUE(until(last_menu, [&] { click(512, 288); }, 20));

  // "おわる" ends the demo.
  click(240, 542);
  EXPECT_EQ(x_finish_within(pid_, std::chrono::seconds(60)), 0);
  pid_ = -1;
}

}  // namespace
