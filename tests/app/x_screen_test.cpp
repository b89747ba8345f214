// What reaches the screen of a real X server: the ostrevan program plays a game folder on a
// private Xvfb, keys arrive through XTest (xdotool) and the window's pixels are read back
// from the X server (XGetImage), not from the engine's frame. Without Xvfb and xdotool the
// tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "movie_writer.h"
#include "xserver.h"

namespace {

constexpr uint32_t kBackground = 0x204080;
constexpr uint32_t kPicture = 0xE03010;

class XScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_present()) GTEST_SKIP() << "no Xvfb and xdotool";
    ASSERT_TRUE(x_.ok()) << x_.why_not();
  }
  void TearDown() override { x_stop(pid_); }

  // Starts the game and finds its 1024x576 window.
  void start(const XGame& game) {
    pid_ = game.start(x_.display());
    ASSERT_GT(pid_, 0);
    screen_ = std::make_unique<XScreen>(x_.display());
    ASSERT_TRUE(screen_->ok());
    ASSERT_TRUE(screen_->find_window(pid_, 1024, 576, &place_));
  }
  // The window's client area as it is on the screen now (the window first found may have
  // been replaced since).
  XShot window_shot() {
    XShot shot;
    EXPECT_TRUE(screen_->follow(pid_, &place_));
    EXPECT_TRUE(screen_->grab(place_.left, place_.top, place_.width, place_.height, &shot));
    return shot;
  }
  void key(const char* name) {
    x_.xdotool("mousemove " + std::to_string(place_.left + 5) + " " + std::to_string(place_.top + 5));
    x_.xdotool(std::string("key ") + name);
  }
  // Presses the key until the game's step file reads `step`. On a busy machine a key that
  // comes before the script's WaitKey has begun is not the wait's: the player presses again
  // (after long enough that a taken key has shown its step).
  bool key_to_step(const XGame& game, const char* name, const std::string& step) {
    for (int i = 0; i < 12; i++) {
      key(name);
      if (x_file_becomes(game, "game/step.txt", step, pid_, std::chrono::seconds(5))) return true;
    }
    return false;
  }
  // Presses the key until the game exits (the same holds for its last WaitKey); its exit
  // status, or -1 when it does not end (it is then stopped).
  int key_to_exit(const char* name) {
    int status = -1;
    for (int i = 0; i < 30 && status < 0; i++) {
      key(name);
      for (int ms = 0; ms < 1000 && status < 0; ms += 10) {
        int got = 0;
        if (waitpid(pid_, &got, WNOHANG) == pid_) status = WIFEXITED(got) ? WEXITSTATUS(got) : 256;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (status < 0) x_stop(pid_);
    pid_ = -1;
    return status;
  }

  XPrivateServer x_;
  std::unique_ptr<XScreen> screen_;
  XWindowPlace place_;
  pid_t pid_ = -1;
};

// Where the picture's colour is in the window, and how many pixels are neither it nor the
// background.
struct Found {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int picture = 0, other = 0;
};

Found look(const XShot& shot) {
  Found f;
  for (int y = 0; y < shot.height; y++)
    for (int x = 0; x < shot.width; x++) {
      const uint32_t p = shot.pixels[size_t(y) * size_t(shot.width) + size_t(x)];
      if (p == kPicture) {
        f.picture++;
        f.left = std::min(f.left, x);
        f.top = std::min(f.top, y);
        f.right = std::max(f.right, x + 1);
        f.bottom = std::max(f.bottom, y + 1);
      } else if (p != kBackground) {
        f.other++;
      }
    }
  return f;
}

std::string colour_scene(const std::string& then) {
  return "\nchapter main\n{\n"
         "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
         "\tCreateColor(\"pic\", 10, 400, 250, 40, 30, #E03010);\n" +
         then + "}\n";
}

// After each Move the screen is the frame: the background with the 40x30 picture at its
// new place, and not one pixel of the picture's colour anywhere else.
TEST_F(XScreenTest, AMovedPictureLeavesNoTrailOnTheScreen) {
  struct Step {
    const char* move;
    int dx, dy;
  };
  const Step steps[] = {{"Move(\"pic\", 400, 400, 130, NULL, TRUE);", 0, -120},
                        {"Move(\"pic\", 400, 400, 330, NULL, TRUE);", 0, 200},
                        {"Move(\"pic\", 400, 180, 330, NULL, TRUE);", -220, 0},
                        {"Move(\"pic\", 400, 620, 330, NULL, TRUE);", 440, 0}};
  std::string script = "\tWait(300);\n\tWriteFile(\"step.txt\", \"0\", \"FALSE\");\n\tWaitKey();\n";
  for (int i = 0; i < 4; i++)
    script += std::string("\t") + steps[i].move + "\n\tWait(300);\n\tWriteFile(\"step.txt\", \"" +
              std::to_string(i + 1) + "\", \"FALSE\");\n\tWaitKey();\n";
  script += "\tExit();\n";
  XGame game(colour_scene(script));
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/step.txt", "0", pid_));
  Found before = look(window_shot());
  ASSERT_EQ(before.picture, 40 * 30);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(steps[i].move);
    ASSERT_TRUE(key_to_step(game, "Return", std::to_string(i + 1)));
    const Found after = look(window_shot());
    EXPECT_EQ(after.other, 0);
    EXPECT_EQ(after.picture, 40 * 30) << "pixels of the picture's colour";
    EXPECT_EQ(after.right - after.left, 40);
    EXPECT_EQ(after.bottom - after.top, 30);
    EXPECT_EQ(after.left - before.left, steps[i].dx);
    EXPECT_EQ(after.top - before.top, steps[i].dy);
    before = after;
  }
  EXPECT_EQ(key_to_exit("Return"), 0);
}

// A key script that only waits draws nothing: the game's picture stays on the screen while
// it runs and after it.
TEST_F(XScreenTest, AKeyScriptThatDrawsNothingLeavesTheGameOnTheScreen) {
  XGame game(colour_scene("\tSetShortcut(\"k\", \"key.txt\");\n"
                          "\tWait(300);\n"
                          "\tWriteFile(\"ready.txt\", \"1\", \"FALSE\");\n"
                          "\twhile (1) {\n\t\tWait(100);\n\t}\n"));
  game.write("game/key.txt", "\nchapter main\n{\n"
                             "\tWriteFile(\"in_key.txt\", \"1\", \"FALSE\");\n"
                             "\tWait(1500);\n"
                             "\tWriteFile(\"in_key.txt\", \"2\", \"FALSE\");\n"
                             "}\n");
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/ready.txt", "1", pid_));
  const Found game_picture = look(window_shot());
  ASSERT_EQ(game_picture.picture, 40 * 30);
  key("k");
  ASSERT_TRUE(x_file_becomes(game, "game/in_key.txt", "1", pid_));
  // Some frames of the system scene go by.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const char* when : {"while the key script runs", "after it"}) {
    SCOPED_TRACE(when);
    const Found seen = look(window_shot());
    EXPECT_EQ(seen.other, 0);
    EXPECT_EQ(seen.picture, 40 * 30);
    EXPECT_EQ(seen.left, game_picture.left);
    EXPECT_EQ(seen.top, game_picture.top);
    ASSERT_TRUE(x_file_becomes(game, "game/in_key.txt", "2", pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The full-window movie draws into the game's frame; once it ended the scene is on the
// screen again, not the movie's last frame.
TEST_F(XScreenTest, AfterMoviePlayTheSceneIsBackOnTheScreen) {
  XGame game(colour_scene("\tWait(300);\n"
                          "\tMoviePlay(\"clip.mkv\", FALSE);\n"
                          "\tWait(300);\n"
                          "\tWriteFile(\"after.txt\", \"1\", \"FALSE\");\n"
                          "\twhile (1) {\n\t\tWait(100);\n\t}\n"));
  MovieClipSpec spec;
  spec.width = 64;
  spec.height = 36;
  spec.frames = 5;
  spec.pixel = [](int, int, int) { return 0x10E040u; };
  ASSERT_TRUE(movie_clip_write(game.path("game/clip.mkv").string(), spec));
  start(game);
  ASSERT_TRUE(x_file_becomes(game, "game/after.txt", "1", pid_));
  const Found seen = look(window_shot());
  EXPECT_EQ(seen.other, 0) << "pixels of neither the background nor the picture";
  EXPECT_EQ(seen.picture, 40 * 30);
}

// Text typed into a zoomed or turned message window: every glyph (and its ruby) that comes
// reaches the screen where the window's transform shows it, so the screen once the line is typed is
// the screen that a full redraw of the same scene gives.
TEST_F(XScreenTest, TextTypedIntoAZoomedOrTurnedWindowIsOnTheScreenWhole) {
  struct Case {
    const char* name;
    const char* transform;
  };
  const Case cases[] = {
      {"plain", ""},
      {"window zoomed 150%", "\tZoom(\"win\", 0, 1500, 1500, NULL, FALSE);\n"},
      {"text zoomed 150%", "\tZoom(\"win/m1\", 0, 1500, 1500, NULL, FALSE);\n"},
      {"window turned 10 degrees", "\tRotate(\"win\", 0, 0, 0, 10, NULL, FALSE);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XGame game(std::string("\nchapter main\n{\n"
                           "\tCreateColor(\"bg\", 0, 0, 0, 1024, 576, #204080);\n"
                           "\tCreateColor(\"win\", 10, 212, 188, 600, 200, #102030);\n"
                           "\tLoadText(\"main\", \"win\", \"m1\", 560, 160, 0, 32);\n") +
               c.transform +
               "\tRequest(\"win/*\", Enter);\n"
               "\tWaitText(\"win/m1\");\n"
               "\tWait(500);\n"
               "\tWriteFile(\"step.txt\", \"1\", \"FALSE\");\n"
               "\tWaitKey();\n"
               // Shows the message window again, which draws the whole screen anew.
               "\t$SYSTEM_text_erase = 0;\n"
               "\tWait(500);\n"
               "\tWriteFile(\"step.txt\", \"2\", \"FALSE\");\n"
               "\tWaitKey();\n"
               "\tExit();\n"
               "<PRE win>\n[m1]ABCDEFGHIJKLMNOP<RUBY=\"rubytext\">QRSTUVWXYZ</RUBY> abcdefghijklmnopqrstuvwxyz\n"
               "0123456789 WMWMWMWMWM #@%&\n</PRE>\n}\n");
    start(game);
    ASSERT_TRUE(x_file_becomes(game, "game/step.txt", "1", pid_));
    const XShot typed = window_shot();
    ASSERT_TRUE(key_to_step(game, "Return", "2"));
    const XShot redrawn = window_shot();
    ASSERT_EQ(typed.pixels.size(), redrawn.pixels.size());
    // A full redraw may round a blend one level apart from the redraw of a part (seen with
    // untransformed text too); a missed area differs by far more.
    auto far_apart = [](uint32_t a, uint32_t b) {
      for (int shift = 0; shift < 24; shift += 8) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d > 2 || d < -2) return true;
      }
      return false;
    };
    int lit = 0, differ = 0;
    for (size_t i = 0; i < redrawn.pixels.size(); i++) {
      const uint32_t p = redrawn.pixels[i];
      if (p != 0x204080 && p != 0x102030) lit++;
      if (far_apart(p, typed.pixels[i])) differ++;
    }
    EXPECT_GT(lit, 2000) << "pixels of the text after the full redraw";
    EXPECT_EQ(differ, 0) << "pixels the typing left unlike the full redraw (of " << lit
                         << " lit)";
    // Return ends the last WaitKey and the game exits.
    EXPECT_EQ(key_to_exit("Return"), 0);
  }
}

}  // namespace
