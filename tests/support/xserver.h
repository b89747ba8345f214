// The ostrevan program on a private X server, as a player meets it: an Xvfb of the test's
// own (found through -displayfd), a game folder with a home of its own, the real program
// started on it, input sent through XTest (xdotool), and the screen read back from the X
// server (XGetImage) with game pixels mapped to screen pixels.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct _XDisplay;

// An Xvfb of 1280x800x24 (no TCP) for as long as the object lives.
class XPrivateServer {
 public:
  XPrivateServer();
  ~XPrivateServer();
  XPrivateServer(const XPrivateServer&) = delete;
  XPrivateServer& operator=(const XPrivateServer&) = delete;

  // Whether the server is up; why not when it is not.
  bool ok() const { return !display_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // ":N"
  const std::string& display() const { return display_; }

  // Runs xdotool on this display with the arguments (shell words); its exit code.
  int xdotool(const std::string& arguments) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_not_;
};

// Whether Xvfb and xdotool are installed (tests skip without them).
bool x_tools_present();

// On a connection of its own to DISPLAY: sends an event to a window destroyed just before,
// then waits for the server's answers, so the error comes back to this process's X error
// handler. False when the display does not open.
bool x_send_to_gone_window();

// A game folder (game/, with system/System.ini and start.txt) and a home of its own (save
// folder, configuration) in a fresh temporary folder, removed at the end.
class XGame {
 public:
  // The System.ini bytes default to one naming the product XBrand/XGame/1.0 and start.txt.
  explicit XGame(const std::string& start_script, const std::string& system_ini = "");
  ~XGame();
  XGame(const XGame&) = delete;
  XGame& operator=(const XGame&) = delete;

  void write(const std::string& relative, const std::string& bytes) const;
  void write(const std::string& relative, const std::vector<uint8_t>& bytes) const;
  // The file's bytes, empty when it cannot be read.
  std::string read(const std::string& relative) const;
  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  // Starts the engine (OSTREVAN_EXE) on the game folder in its own process group, on the
  // display, with SDL's x11 driver, a dummy audio device and message boxes on screen (never
  // switched off by OSTREVAN_NO_DIALOGS); extra_path goes first on PATH
  // when given. The process id, or -1.
  pid_t start(const std::string& display, const std::string& extra_path = "") const;

 private:
  std::filesystem::path root_;
  int number_;
};

// The exit code once the program ended within the limit, else -1 (and it is stopped).
int x_finish_within(pid_t pid, std::chrono::milliseconds limit);
// Stops the program (its whole process group) and reaps it.
void x_stop(pid_t pid);
// Waits up to the limit (or until the program ended) for the game file to hold the text.
bool x_file_becomes(const XGame& game, const std::string& relative, const std::string& text, pid_t pid,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Where a window's client area lies on the screen.
struct XWindowPlace {
  unsigned long window = 0;
  int left = 0, top = 0, width = 0, height = 0;
};

// A picture of part of the screen: pixels 0x00RRGGBB, row by row.
struct XShot {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // The pixel at a screen point inside the shot (0 outside).
  uint32_t at(int x, int y) const;
};

// A connection to the X server that reads the screen and finds the program's window.
class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Waits up to the limit for a mapped window of the process whose client area is width x
  // height, and gives its place on the screen; false when none came.
  bool find_window(pid_t pid, int width, int height, XWindowPlace* place,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The window's place now.
  bool place_of(unsigned long window, XWindowPlace* place);
  // The place now of the process's window *place was found as. SDL makes the X window again
  // when its renderer needs another visual, so a window found early in the start may be gone:
  // then the process's window of the same size is looked for again, up to the limit.
  bool follow(pid_t pid, XWindowPlace* place,
              std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Moves the window's top left corner to the screen point, as a window manager would;
  // false when the server refused.
  bool move(unsigned long window, int left, int top);

  // Where the pointer is on the screen; false when the server did not say.
  bool pointer(int* x, int* y);

  // Reads a rectangle of the screen (clipped to it); false when the server refused.
  bool grab(int left, int top, int width, int height, XShot* shot);

 private:
  _XDisplay* display_ = nullptr;
};

// Maps a point of the game's screen (game_width x game_height) to the screen through the
// window's place: the window shows the game scaled to its client area.
void x_game_to_screen(const XWindowPlace& place, int game_width, int game_height, int gx, int gy, int* sx,
                      int* sy);
