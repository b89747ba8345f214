// The pointer, clicks and the picture as a player meets them: the ostrevan program on an
// Xvfb of the test's own, input sent through XTest (xdotool) as devices send it, absolute
// pointer moves included, and the screen read back from the X server. Without Xvfb or
// xdotool the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "xserver.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kGameWidth = 1024, kGameHeight = 576;

// A pointer move, absolute or relative, and the game point it ends on.
struct PointerStep {
  const char* how;
  int x, y;
};

class XInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_present()) GTEST_SKIP() << "no Xvfb and xdotool";
    ASSERT_TRUE(x_.ok()) << x_.why_not();
    screen_ = std::make_unique<XScreen>(x_.display());
    ASSERT_TRUE(screen_->ok());
  }
  void TearDown() override { x_stop(pid_); }

  // Starts the game and waits for its window.
  void start(const XGame& game) {
    pid_ = game.start(x_.display());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(screen_->find_window(pid_, kGameWidth, kGameHeight, &place_)) << "no game window";
  }
  // The screen point of a game point.
  void to_screen(int gx, int gy, int* sx, int* sy) const {
    x_game_to_screen(place_, kGameWidth, kGameHeight, gx, gy, sx, sy);
  }
  // An absolute pointer move to a game point.
  void move_to(int gx, int gy) {
    int sx = 0, sy = 0;
    to_screen(gx, gy, &sx, &sy);
    x_.xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy));
  }
  // The screen's pixel (0xRRGGBB) at a game point.
  uint32_t pixel_at(int gx, int gy) {
    int sx = 0, sy = 0;
    to_screen(gx, gy, &sx, &sy);
    XShot shot;
    if (!screen_->grab(sx, sy, 1, 1, &shot)) return 0xFFFFFFFF;
    return shot.at(sx, sy);
  }
  // Waits up to the limit for the screen's pixel at a game point to become the colour.
  bool pixel_becomes(int gx, int gy, uint32_t rgb, milliseconds limit = milliseconds(20000)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pixel_at(gx, gy) == rgb) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // Starts the game of kCursorScript and waits until its script writes the pointer's place
  // (a start-up on a loaded machine takes its time).
  void start_cursor_game(const XGame& game) {
    start(game);
    const auto patience = Clock::now() + milliseconds(60000);
    while (game.read("game/y.txt").empty() && Clock::now() < patience)
      std::this_thread::sleep_for(milliseconds(10));
  }
  // Waits up to 20 s for the script to write the game point x,y as the pointer's place.
  static bool script_sees(const XGame& game, int x, int y) {
    const auto end = Clock::now() + milliseconds(20000);
    while (Clock::now() < end) {
      if (game.read("game/x.txt") == std::to_string(x) && game.read("game/y.txt") == std::to_string(y))
        return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the script saw " << game.read("game/x.txt") << "," << game.read("game/y.txt")
                  << ", not " << x << "," << y;
    return false;
  }
  // Moves the pointer step by step from the game point *x,*y; after each step the script
  // sees where it ended.
  void walk(const XGame& game, const std::vector<PointerStep>& steps, int* x, int* y) {
    for (const PointerStep& step : steps) {
      SCOPED_TRACE(std::string(step.how) + " to " + std::to_string(step.x) + "," + std::to_string(step.y));
      if (std::string(step.how) == "absolute") {
        move_to(step.x, step.y);
      } else {
        x_.xdotool("mousemove_relative -- " + std::to_string(step.x - *x) + " " +
                   std::to_string(step.y - *y));
      }
      *x = step.x;
      *y = step.y;
      ASSERT_TRUE(script_sees(game, *x, *y));
    }
  }

  XPrivateServer x_;
  std::unique_ptr<XScreen> screen_;
  XWindowPlace place_;
  pid_t pid_ = -1;
};

// CursorPosition, written to pos.txt as "x,y" every few milliseconds.
const char kCursorScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
    "\twhile (1) {\n"
    "\t\tCursorPosition($x, $y);\n"
    "\t\tWriteFile(\"x.txt\", $x, \"FALSE\");\n"
    "\t\tWriteFile(\"y.txt\", $y, \"FALSE\");\n"
    "\t\tWait(10);\n"
    "\t}\n"
    "}\n";

// The script sees every pointer move, without any click: absolute moves (remote desktops,
// tablets) and relative ones (a mouse).
TEST_F(XInput, CursorPositionFollowsAbsoluteAndRelativeMovesWithoutAClick) {
  XGame game(kCursorScript);
  ASSERT_NO_FATAL_FAILURE(start_cursor_game(game));
  const std::vector<PointerStep> steps = {{"absolute", 300, 200}, {"relative", 340, 170},
                                          {"absolute", 700, 450}, {"relative", 650, 480},
                                          {"absolute", 20, 30}};
  int x = 0, y = 0;
  ASSERT_NO_FATAL_FAILURE(walk(game, steps, &x, &y));
}

// The pointer's place is where the pointer is, outside the window too: absolute and
// relative moves out across each edge, back in, and the window moving under a still
// pointer all show in CursorPosition (game coordinates past the screen's edges).
TEST_F(XInput, CursorPositionFollowsThePointerOutOfTheWindowAndAsTheWindowMoves) {
  XGame game(kCursorScript);
  ASSERT_NO_FATAL_FAILURE(start_cursor_game(game));
  ASSERT_EQ(place_.width, kGameWidth) << "the window shows the game 1:1";
  // The window stands in the middle of the 1280x800 screen: there is room on every side.
  const std::vector<PointerStep> steps = {
      {"absolute", 500, 300},  {"absolute", -40, 300},  {"absolute", 500, 300},
      {"relative", 500, 620},  {"relative", 1060, 560}, {"absolute", 1000, -30},
      {"absolute", 1023, 575}, {"relative", 1050, 600}, {"absolute", 20, 20},
      {"relative", -20, -20},  {"relative", 30, 40}};
  int x = 0, y = 0;
  ASSERT_NO_FATAL_FAILURE(walk(game, steps, &x, &y));
  // The window moves under the still pointer, which stays outside it, then comes to lie
  // over it.
  const int moves[][2] = {{60, 50}, {-120, 90}};
  for (const auto& m : moves) {
    SCOPED_TRACE("the window moves by " + std::to_string(m[0]) + "," + std::to_string(m[1]));
    // The window found at the start may have been replaced since.
    ASSERT_TRUE(screen_->follow(pid_, &place_));
    const int left = place_.left + m[0], top = place_.top + m[1];
    ASSERT_TRUE(screen_->move(place_.window, left, top));
    const auto end = Clock::now() + milliseconds(10000);
    while (Clock::now() < end && (!screen_->place_of(place_.window, &place_) || place_.left != left))
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(place_.left, left);
    ASSERT_EQ(place_.top, top);
    x -= m[0];
    y -= m[1];
    ASSERT_TRUE(script_sees(game, x, y));
  }
}

// A script's MoveCursor puts the player's pointer on the game point it names, from the
// script's own thread, and CursorPosition reads that point back.
TEST_F(XInput, MoveCursorPutsThePointerOnTheScreenWhereTheScriptSays) {
  // Inside, and both corners of the game's area.
  const int targets[][2] = {{300, 200}, {700, 450}, {0, 0}, {1023, 575}};
  std::string script =
      "\nchapter main\n{\n"
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
      "\tWriteFile(\"n.txt\", \"0\", \"FALSE\");\n";
  for (int i = 0; i < 4; i++) {
    script += "\tWaitKey();\n\tMoveCursor(" + std::to_string(targets[i][0]) + ", " + std::to_string(targets[i][1]) +
              ");\n\tCursorPosition($x, $y);\n\tWriteFile(\"x.txt\", $x, \"FALSE\");\n\tWriteFile(\"y.txt\", $y, \"FALSE\");\n"
              "\tWriteFile(\"n.txt\", \"" + std::to_string(i + 1) + "\", \"FALSE\");\n";
  }
  script += "\twhile (1) {\n\t\tWait(1000);\n\t}\n}\n";
  XGame game(script);
  start(game);
  const auto patience = Clock::now() + milliseconds(60000);
  while (game.read("game/n.txt") != "0" && Clock::now() < patience) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(game.read("game/n.txt"), "0");
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE("move " + std::to_string(i + 1));
    move_to(20, 30);
    // A Return that comes before the WaitKey has begun is not the wait's: on a busy machine
    // the player presses again, after long enough that a taken key has shown its move.
    for (int press = 0; press < 6 && game.read("game/n.txt") != std::to_string(i + 1); press++) {
      std::this_thread::sleep_for(milliseconds(300));
      x_.xdotool("key Return");
      const auto end = Clock::now() + milliseconds(5000);
      while (game.read("game/n.txt") != std::to_string(i + 1) && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(game.read("game/n.txt"), std::to_string(i + 1));
    EXPECT_EQ(game.read("game/x.txt"), std::to_string(targets[i][0]));
    EXPECT_EQ(game.read("game/y.txt"), std::to_string(targets[i][1]));
    int want_x = 0, want_y = 0, x = -1, y = -1;
    to_screen(targets[i][0], targets[i][1], &want_x, &want_y);
    const auto moved = Clock::now() + milliseconds(5000);
    while (screen_->pointer(&x, &y) && (x != want_x || y != want_y) && Clock::now() < moved)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(x, want_x);
    EXPECT_EQ(y, want_y);
  }
}

// Three choices side by side: usual blue, lit green, pressed red; the lit and the pressed
// boxes start unseen. Choice k (1..3) covers (300k - 200, top) to (300k - 1, top + 79).
std::string choices(int top = 100) {
  std::string s;
  for (int k = 1; k <= 3; k++) {
    const std::string c = "c" + std::to_string(k), x = std::to_string(300 * k - 200);
    const std::string y = std::to_string(top);
    s += "\tCreateChoice(\"" + c + "\");\n";
    s += "\tCreateColor(\"" + c + "/MouseUsual/box\", 10, " + x + ", " + y + ", 200, 80, #0000FF);\n";
    s += "\tCreateColor(\"" + c + "/MouseOver/box\", 11, " + x + ", " + y + ", 200, 80, #00FF00);\n";
    s += "\tCreateColor(\"" + c + "/MouseClick/box\", 12, " + x + ", " + y + ", 200, 80, #FF0000);\n";
    s += "\tFade(\"" + c + "/MouseOver/box\", 0, 0);\n";
    s += "\tFade(\"" + c + "/MouseClick/box\", 0, 0);\n";
  }
  return s;
}

// A select in a loop: each pick writes the choice to picked.txt, then the count of picks to
// count.txt.
std::string select_loop() {
  std::string s = "\t$n = 0;\n\tWriteFile(\"count.txt\", \"0\", \"FALSE\");\n\twhile (1) {\n\t\tselect {\n";
  for (int k = 1; k <= 3; k++)
    s += "\t\t\tcase \"c" + std::to_string(k) + "\" {\n\t\t\t\t$picked = " + std::to_string(k) + ";\n\t\t\t}\n";
  s += "\t\t}\n\t\t$n = $n + 1;\n\t\tWriteFile(\"picked.txt\", $picked, \"FALSE\");\n"
       "\t\tWriteFile(\"count.txt\", $n, \"FALSE\");\n\t}\n";
  return s;
}

std::string main_block_select() {
  return "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n" + choices() +
         select_loop() + "}\n";
}

// The choices along the bottom edge of the screen (rows 496 to 575).
std::string bottom_row_select() {
  return "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n" + choices(496) +
         select_loop() + "}\n";
}

// The same select in a process block, while the main block waits.
std::string process_block_select() {
  return "\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
         "\tCreateProcess(\"menu\", 5, 0, 0, \"Menu\");\n"
         "\tRequest(\"menu\", Start);\n"
         "\twhile (1) {\n\t\tWait(1000);\n\t}\n}\n"
         "cut Menu\n{\n" + choices() + "begin:\n" + select_loop() + "}\n";
}

struct SelectCase {
  const char* name;
  std::string (*script)();
};

class XInputSelect : public XInput, public ::testing::WithParamInterface<SelectCase> {};

// The choice under the pointer (moved there absolutely) lights on screen, and one quick
// click (press and release sent together) or one instant Enter picks it: 10 runs of 10
// clicks, then 10 Enters, each on another choice than the last.
TEST_P(XInputSelect, AChoiceLightsUnderThePointerAndOneQuickPressPicksIt) {
  XGame game(GetParam().script());
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/count.txt", "0", pid_));
  int picks = 0;
  auto pick = [&](int k, const char* press) {
    const int gx = 300 * k - 100, gy = 140;
    move_to(gx, gy);
    ASSERT_TRUE(pixel_becomes(gx, gy, 0x00FF00)) << "choice " << k << " is not lit under the pointer";
    x_.xdotool(press);
    picks++;
    ASSERT_TRUE(x_file_becomes(game, "game/count.txt", std::to_string(picks), pid_, milliseconds(20000)))
        << press << ": pick " << picks << " of choice " << k << " not taken (count "
        << game.read("game/count.txt") << ")";
    EXPECT_EQ(game.read("game/picked.txt"), std::to_string(k));
  };
  for (int run = 0; run < 10; run++) {
    for (int i = 0; i < 10; i++) {
      SCOPED_TRACE("run " + std::to_string(run) + ", click " + std::to_string(i));
      ASSERT_NO_FATAL_FAILURE(pick(1 + (run * 10 + i) % 3, "click 1"));
    }
  }
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE("Enter " + std::to_string(i));
    // Keys closer than the window procedures' key guard are one key.
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_NO_FATAL_FAILURE(pick(1 + i % 3, "key Return"));
  }
}

// A tap: the pointer jumps onto a choice and presses at once (a touch screen, a quick hand),
// with no look at the choice lit between. Each tap picks the choice it lands on; a press
// off the choices carried onto one and released there picks nothing.
TEST_P(XInputSelect, AJumpAndAPressTogetherPickTheChoiceUnderThem) {
  XGame game(GetParam().script());
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/count.txt", "0", pid_));
  auto at = [&](int gx, int gy) {
    int sx = 0, sy = 0;
    to_screen(gx, gy, &sx, &sy);
    return "mousemove " + std::to_string(sx) + " " + std::to_string(sy);
  };
  // The select is open once a choice lights under the pointer.
  x_.xdotool(at(500, 140));
  ASSERT_TRUE(pixel_becomes(500, 140, 0x00FF00)) << "the select did not open";
  int picks = 0;
  // The choices the last tap lit: the one it started from and the one it picked (0: none).
  int lit = 0, picked = 0;
  auto tap = [&](int k, int i) {
    // The tap starts from a lit choice. After a pick the screen may still show a frame from
    // before its press, the picked choice lit in it, and a press that comes before the loop's
    // next select opens is not that select's: the pointer first lights a choice the last tap
    // left unlit, which only the next select can light.
    int from = 0;
    for (int c = 1; c <= 3 && !from; c++)
      if (c != k && c != lit && c != picked) from = c;
    x_.xdotool(at(300 * from - 100, 140));
    ASSERT_TRUE(pixel_becomes(300 * from - 100, 140, 0x00FF00)) << "the select did not open again";
    x_.xdotool(at(300 * k - 100 + i % 7, 140) + " click 1");
    picks++;
    ASSERT_TRUE(x_file_becomes(game, "game/count.txt", std::to_string(picks), pid_, milliseconds(20000)))
        << "tap on choice " << k << " not taken (count " << game.read("game/count.txt") << ")";
    EXPECT_EQ(game.read("game/picked.txt"), std::to_string(k));
    lit = from;
    picked = k;
  };
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE("tap " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(tap(1 + i % 3, i));
  }
  x_.xdotool(at(200, 400) + " mousedown 1 " + at(500, 140) + " sleep 0.2 mouseup 1");
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(game.read("game/count.txt"), std::to_string(picks)) << "a press carried onto a choice picked it";
  ASSERT_NO_FATAL_FAILURE(tap(3, 0));
}

// A row of choices along the bottom edge: the pointer goes out of the window across a
// choice (an absolute jump, a relative move), and Enter then picks nothing; back on the
// choice, Enter picks it.
TEST_F(XInput, EnterWithThePointerGoneOutAcrossAnEdgeChoicePicksNothing) {
  XGame game(bottom_row_select());
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/count.txt", "0", pid_));
  int picks = 0;
  const char* ways[] = {"absolute", "relative"};
  for (const char* way : ways) {
    SCOPED_TRACE(std::string("out by a move ") + way);
    move_to(500, 560);
    ASSERT_TRUE(pixel_becomes(500, 560, 0x00FF00)) << "choice 2 is not lit under the pointer";
    if (std::string(way) == "absolute") move_to(500, 640);
    else x_.xdotool("mousemove_relative -- 0 80");
    std::this_thread::sleep_for(milliseconds(300));
    x_.xdotool("key Return");
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(game.read("game/count.txt"), std::to_string(picks)) << "Enter outside picked a choice";
    move_to(500, 560);
    ASSERT_TRUE(pixel_becomes(500, 560, 0x00FF00)) << "choice 2 is not lit under the pointer";
    std::this_thread::sleep_for(milliseconds(100));
    x_.xdotool("key Return");
    picks++;
    ASSERT_TRUE(x_file_becomes(game, "game/count.txt", std::to_string(picks), pid_, milliseconds(20000)));
    EXPECT_EQ(game.read("game/picked.txt"), "2");
  }
}

// One choice (blue, lit green, pressed red) named name at x, 100, 200x80.
std::string one_choice(const std::string& name, int x) {
  const std::string at = std::to_string(x) + ", 100, 200, 80";
  return "\tCreateChoice(\"" + name + "\");\n"
         "\tCreateColor(\"" + name + "/MouseUsual/box\", 10, " + at + ", #0000FF);\n"
         "\tCreateColor(\"" + name + "/MouseOver/box\", 11, " + at + ", #00FF00);\n"
         "\tCreateColor(\"" + name + "/MouseClick/box\", 12, " + at + ", #FF0000);\n"
         "\tFade(\"" + name + "/MouseOver/box\", 0, 0);\n"
         "\tFade(\"" + name + "/MouseClick/box\", 0, 0);\n";
}

// A select over one choice in a loop, counting its picks in the file.
std::string counting_select(const std::string& choice, const std::string& file) {
  const std::string n = "$" + choice + "_picks";
  return "\t" + n + " = 0;\n\tWriteFile(\"" + file + "\", \"0\", \"FALSE\");\n\twhile (1) {\n\t\tselect {\n"
         "\t\t\tcase \"" + choice + "\" {\n\t\t\t\t" + n + " = " + n + " + 1;\n\t\t\t}\n\t\t}\n"
         "\t\tWriteFile(\"" + file + "\", " + n + ", \"FALSE\");\n\t}\n";
}

// A process block's select (a menu button) and the main block's select run together: each
// sees every press, so every quick click and every tap on either block's choice is counted
// by that block, and none by the other.
TEST_F(XInput, TwoSelectsAtOnceEachCountEveryPressOnTheirChoice) {
  XGame game("\nchapter main\n{\n\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
             "\tCreateProcess(\"menu\", 5, 0, 0, \"Menu\");\n"
             "\tRequest(\"menu\", Start);\n" +
             one_choice("main_choice", 100) + counting_select("main_choice", "main.txt") +
             "}\ncut Menu\n{\n" + one_choice("menu_choice", 700) + "begin:\n" +
             counting_select("menu_choice", "menu.txt") + "}\n");
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/main.txt", "0", pid_));
  ASSERT_TRUE(x_file_becomes(game, "game/menu.txt", "0", pid_));
  int counts[2] = {0, 0};
  const char* files[2] = {"game/main.txt", "game/menu.txt"};
  const int centre_x[2] = {200, 800};
  auto press = [&](int which, int i, bool tap) {
    int sx = 0, sy = 0;
    to_screen(centre_x[which] + i % 7, 140, &sx, &sy);
    const std::string to = "mousemove " + std::to_string(sx) + " " + std::to_string(sy);
    if (tap) {
      x_.xdotool(to + " click 1");
    } else {
      x_.xdotool(to);
      ASSERT_TRUE(pixel_becomes(centre_x[which], 140, 0x00FF00)) << "the choice is not lit under the pointer";
      x_.xdotool("click 1");
    }
    counts[which]++;
    ASSERT_TRUE(x_file_becomes(game, files[which], std::to_string(counts[which]), pid_, milliseconds(10000)))
        << files[which] << " counted " << game.read(files[which]) << " of " << counts[which];
    EXPECT_EQ(game.read(files[1 - which]), std::to_string(counts[1 - which])) << "the other block counted it";
    ASSERT_TRUE(pixel_becomes(centre_x[which], 140, 0x00FF00)) << "the select did not open again";
  };
  for (bool tap : {false, true}) {
    for (int i = 0; i < 60; i++) {
      SCOPED_TRACE(std::string(tap ? "tap " : "click ") + std::to_string(i));
      ASSERT_NO_FATAL_FAILURE(press(i % 2, i, tap));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, XInputSelect,
                         ::testing::Values(SelectCase{"MainBlock", main_block_select},
                                           SelectCase{"ProcessBlock", process_block_select}),
                         [](const ::testing::TestParamInfo<SelectCase>& info) {
                           return std::string(info.param.name);
                         });

// A bar that Move carries across the window (a sixth of a pixel a millisecond) while the
// main block waits; four clicks come as it goes. The window procedures pause the game's
// input after a click, but the picture must keep moving on screen: read every few
// milliseconds, it never stands still for more than 50 ms.
TEST_F(XInput, APictureMovingThroughFourClicksNeverStandsStill) {
  XGame game(
      "\nchapter main\n{\n"
      "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #000000);\n"
      "\tCreateColor(\"bar\", 10, 0, 0, 16, 576, #FFFFFF);\n"
      "\tWriteFile(\"ready.txt\", \"1\", \"FALSE\");\n"
      "\tWaitKey();\n"
      "\tMove(\"bar\", 6000, 1000, 0, NULL, FALSE);\n"
      "\twhile (1) {\n\t\tWait(50);\n\t}\n"
      "}\n");
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/ready.txt", "1", pid_));
  int left = 0, top = 0;
  to_screen(0, 300, &left, &top);
  // The bar's left edge on the screen row, -1 when it is not there.
  auto bar_at = [&]() {
    XShot shot;
    if (!screen_->grab(left, top, kGameWidth, 1, &shot)) return -2;
    for (int x = 0; x < shot.width; x++)
      if (shot.pixels[size_t(x)] == 0xFFFFFF) return x;
    return -1;
  };
  ASSERT_TRUE(pixel_becomes(0, 300, 0xFFFFFF));
  move_to(512, 500);
  x_.xdotool("key Return");
  // The move is under way: the bar is well off the left edge.
  const auto patience = Clock::now() + milliseconds(10000);
  while (bar_at() < 40 && Clock::now() < patience) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_GE(bar_at(), 40) << "the bar never moved";
  // Watches the bar until done() and gives its longest stand-still, printing each one of
  // more than 50 ms with its time.
  const auto start_time = Clock::now();
  auto since_start = [&](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - start_time).count();
  };
  int last = bar_at();
  auto longest_still = [&](const std::function<bool()>& done) {
    auto last_change = Clock::now();
    milliseconds longest{0};
    while (!done()) {
      const int now_at = bar_at();
      const auto now = Clock::now();
      if (now_at != last) {
        const auto still = std::chrono::duration_cast<milliseconds>(now - last_change);
        if (still > milliseconds(50))
          std::printf("still for %lld ms from %lld ms at x %d\n", static_cast<long long>(still.count()),
                      static_cast<long long>(since_start(last_change)), last);
        longest = std::max(longest, still);
        last_change = now;
        last = now_at;
      }
      std::this_thread::sleep_for(milliseconds(3));
    }
    return longest;
  };
  // First a second without input: a machine too busy to keep the picture moving well
  // within the bound then cannot judge the clicks.
  const milliseconds quiet = longest_still([&] { return since_start(Clock::now()) > 1000; });
  if (quiet > milliseconds(40))
    GTEST_SKIP() << "the machine is too busy: the picture stood still " << quiet.count()
                 << " ms without any input";
  // Four clicks, half a second apart, from a thread of their own while this one watches.
  std::atomic<long long> clicked_at{-1};  // the last click's time
  std::thread clicks([&] {
    for (int i = 0; i < 4; i++) {
      std::this_thread::sleep_for(milliseconds(400));
      std::printf("click at %lld ms\n", static_cast<long long>(since_start(Clock::now())));
      x_.xdotool("click 1");
    }
    clicked_at = since_start(Clock::now());
  });
  // Watched until a quarter second after the last click (the move lasts well beyond).
  const milliseconds longest = longest_still([&] {
    const long long now_ms = since_start(Clock::now());
    return (clicked_at >= 0 && now_ms > clicked_at + 250) || now_ms > 4200;
  });
  clicks.join();
  std::printf("without input the bar stood still at most %lld ms, through the clicks %lld ms\n",
              static_cast<long long>(quiet.count()), static_cast<long long>(longest.count()));
  EXPECT_LE(longest.count(), 50) << "the picture stood still on screen";
  EXPECT_GT(last, 0) << "the bar left the row";
}

}  // namespace
