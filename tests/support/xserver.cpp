/*
 * Runs the engine as an X client for end-to-end tests. XPrivateServer forks Xvfb with -displayfd
 * and reads the display number from a pipe. XGame builds a temporary game folder and forks the
 * engine into its own process group, with its environment pointing at that folder and display. The
 * free functions wait on that process or kill its group. XScreen opens its own connection to find
 * the engine's window by _NET_WM_PID, read screen pixels and map game points to screen points. The
 * order of use is: the server first, then XGame::start with its display, then XScreen on the same
 * display.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// [プロダクト] bland, name and version, [スクリプト] start, in CP932.
const std::string kSystemIni =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nbland=XBrand\r\nname=XGame\r\nversion=1.0\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n";

// Gives each XGame a distinct number; together with the pid it makes folder and instance names
// unique. Atomic, so games made on different threads still differ; the first game gets 1.
std::atomic<int> g_game_count{0};

// Reads the display number Xvfb writes to the pipe, up to the limit.
std::string read_display_number(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll lets the deadline be checked even when Xvfb writes nothing; a timeout or
    // poll error just loops again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file (every writer closed, e.g. Xvfb exited) or a read error stops at once.
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    // The number ends with a newline, so the first one ends the read.
    if (text.find('\n') != std::string::npos) break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // For example "7\n" becomes "7". An empty or non-numeric text gives "", which the constructor
  // takes as failure.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

// A server's errors (a window gone between the listing and the question) are not fatal.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool x_send_to_gone_window() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // The window is destroyed before the send, so the event names an id that no longer exists.
  const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(display, gone);
  XEvent wake{};
  wake.xclient.type = ClientMessage;
  wake.xclient.window = gone;
  wake.xclient.format = 32;
  XSendEvent(display, gone, False, NoEventMask, &wake);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

bool x_tools_present() {
  // std::system gives 0 only when both lookups succeed.
  return std::system("command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") == 0;
}

XPrivateServer::XPrivateServer() {
  int fds[2];
  // Close-on-exec keeps both ends out of the exec'd Xvfb; only the dup below is meant to survive.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why_not_ = "no pipe";
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The write end stays open across exec for Xvfb to write its display number.
    const int out = dup(fds[1]);
    const std::string fd_text = std::to_string(out);
    // Xvfb's output goes to /dev/null, not into the test output; if /dev/null does not open, the
    // inherited streams stay.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    // Exec failed: the exit closes the child's pipe ends, so the parent reads end of file and
    // reports no display.
    _exit(127);
  }
  // The parent's write end must close before reading, or end of file would never come once Xvfb
  // exits.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    why_not_ = "no fork";
    return;
  }
  // Set before the read, so the destructor stops Xvfb even when it never gives a number.
  pid_ = pid;
  const std::string number = read_display_number(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (number.empty()) {
    why_not_ = "Xvfb gave no display";
    return;
  }
  display_ = ":" + number;
}

XPrivateServer::~XPrivateServer() {
  // pid_ stays -1 when the pipe or fork failed: nothing to stop.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s after SIGTERM, then kills and does a blocking reap so no
  // zombie is left.
  while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int XPrivateServer::xdotool(const std::string& arguments) const {
  if (display_.empty()) return -1;
  // The arguments are pasted into the shell line unquoted. The return value is std::system's
  // status as it comes back, -1 without a display.
  const std::string command = "DISPLAY=" + display_ + " xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

XGame::XGame(const std::string& start_script, const std::string& system_ini) {
  number_ = ++g_game_count;
  root_ = fs::temp_directory_path() /
          ("ostrevan-x-" + std::to_string(getpid()) + "-" + std::to_string(number_));
  // Clears leftovers from an earlier object with the same pid and number.
  fs::remove_all(root_);
  fs::create_directories(root_ / "game/system");
  fs::create_directories(root_ / "home");
  write("game/system/System.ini", system_ini.empty() ? kSystemIni : system_ini);
  write("game/start.txt", start_script);
}

XGame::~XGame() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void XGame::write(const std::string& relative, const std::string& bytes) const {
  fs::create_directories((root_ / relative).parent_path());
  // Binary mode keeps the bytes, CRLF included, exactly as given; trunc replaces any earlier
  // contents.
  std::ofstream out(root_ / relative, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void XGame::write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
  write(relative, std::string(bytes.begin(), bytes.end()));
}

std::string XGame::read(const std::string& relative) const {
  // A file that does not open gives an empty string.
  std::ifstream in(root_ / relative, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

pid_t XGame::start(const std::string& display, const std::string& extra_path) const {
  // The strings are built before the fork, so the child only sets its environment and execs.
  const std::string game = (root_ / "game").string(), home = (root_ / "home").string();
  const std::string instance = "ostrevan-x-" + std::to_string(getpid()) + "-" + std::to_string(number_);
  const pid_t pid = fork();
  if (pid == 0) {
    // Makes the child lead a new group whose id is its pid, so x_stop's kill(-pid) also reaches
    // processes it starts.
    setpgid(0, 0);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // X and D-Bus keep allocations to the end of the process; they are not ours to report.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("HOME", home.c_str(), 1);
    // The XDG folders lie under the temporary home, so saves, configuration and cache stay in the
    // removed folder.
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    // Same pattern as the root folder's name, so parallel games get distinct instance names.
    setenv("OSTREVAN_INSTANCE_NAME", instance.c_str(), 1);
    // A player's desktop shows the boxes, whatever the tests before switched off.
    unsetenv("OSTREVAN_NO_DIALOGS");
    if (!extra_path.empty()) {
      const char* old = std::getenv("PATH");
      // With no PATH inherited, a plain system path follows extra_path.
      setenv("PATH", (extra_path + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    }
    // execl does not search PATH: OSTREVAN_EXE is used as given. In the parent, pid is -1 when
    // fork failed.
    execl(OSTREVAN_EXE, OSTREVAN_EXE, game.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int x_finish_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A death by signal gives -1, the same as a timeout.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  x_stop(pid);
  return -1;
}

void x_stop(pid_t pid) {
  if (pid <= 0) return;
  // The negative pid signals the whole group made by setpgid in start; waitpid reaps only the
  // leader.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool x_file_becomes(const XGame& game, const std::string& relative, const std::string& text, pid_t pid,
                    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (game.read(relative) == text) return true;
    // This reaps the process. One last read catches a write made just before it exited.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return game.read(relative) == text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

uint32_t XShot::at(int x, int y) const {
  // Screen to shot coordinates: with left 100, at(105, …) reads column 5.
  x -= left;
  y -= top;
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return pixels[size_t(y) * size_t(width) + size_t(x)];
}

XScreen::XScreen(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  // The handler is process-wide and is installed only when the connection opened.
  if (display_ != nullptr) XSetErrorHandler(ignore_x_error);
}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool XScreen::place_of(unsigned long window, XWindowPlace* place) {
  if (display_ == nullptr) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's origin to the root gives the screen position of the client area's top
  // left.
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
    return false;
  place->window = window;
  place->left = x;
  place->top = y;
  place->width = attributes.width;
  place->height = attributes.height;
  // place is filled even for an unmapped window; true only when it is viewable.
  return attributes.map_state == IsViewable;
}

bool XScreen::follow(pid_t pid, XWindowPlace* place, std::chrono::milliseconds limit) {
  // The size is saved first because place_of overwrites *place before the fallback search.
  const int width = place->width, height = place->height;
  if (place_of(place->window, place)) return true;
  return find_window(pid, width, height, place, limit);
}

bool XScreen::move(unsigned long window, int left, int top) {
  if (display_ == nullptr) return false;
  XMoveWindow(display_, window, left, top);
  return XSync(display_, False) != 0;
}

bool XScreen::find_window(pid_t pid, int width, int height, XWindowPlace* place,
                          std::chrono::milliseconds limit) {
  if (display_ == nullptr) return false;
  // False creates the atom when the server does not yet know it.
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Every window, depth first: a window manager puts the client inside its frame.
    std::vector<Window> todo{DefaultRootWindow(display_)};
    while (!todo.empty()) {
      const Window window = todo.back();
      todo.pop_back();
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        // Xlib returns format-32 items as longs, hence the unsigned long read.
        const bool ours = format == 32 && count == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
        XWindowPlace seen;
        // The size check skips other windows of the same process, e.g. one of a different size.
        if (ours && place_of(window, &seen) && seen.width == width && seen.height == height) {
          *place = seen;
          return true;
        }
      }
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(display_, window, &root, &parent, &children, &n)) {
        // The stack makes the walk depth first, last child first; the whole tree is walked again
        // on every pass.
        for (unsigned int i = 0; i < n; i++) todo.push_back(children[i]);
        if (children != nullptr) XFree(children);
      }
    }
    int status = 0;
    // If the process has exited (this reaps it), no window will come; the wait ends early.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool XScreen::pointer(int* x, int* y) {
  if (display_ == nullptr) return false;
  Window root = 0, child = 0;
  int window_x = 0, window_y = 0;
  unsigned int mask = 0;
  return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &window_x, &window_y, &mask);
}

bool XScreen::grab(int left, int top, int width, int height, XShot* shot) {
  if (display_ == nullptr) return false;
  const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
  const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
  // Clipping example on a 1280-wide screen: left -10, width 50 gives right 40, then left 0, so 40
  // columns are read.
  const int right = std::min(left + width, screen_width), bottom = std::min(top + height, screen_height);
  left = std::max(left, 0);
  top = std::max(top, 0);
  if (right <= left || bottom <= top) return false;
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), left, top, unsigned(right - left),
                            unsigned(bottom - top), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  shot->left = left;
  shot->top = top;
  shot->width = right - left;
  shot->height = bottom - top;
  shot->pixels.resize(size_t(shot->width) * size_t(shot->height));
  // The fast path applies only to 32-bit pixels already laid out as 0xRRGGBB; otherwise XGetPixel
  // decodes each pixel. Both paths mask to 24 bits.
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int y = 0; y < shot->height; y++) {
    uint32_t* row = &shot->pixels[size_t(y) * size_t(shot->width)];
    if (direct) {
      // Rows are addressed by bytes_per_line because the image may pad each row.
      const auto* source = reinterpret_cast<const uint32_t*>(image->data + size_t(y) * size_t(image->bytes_per_line));
      for (int x = 0; x < shot->width; x++) row[x] = source[x] & 0xFFFFFF;
    } else {
      for (int x = 0; x < shot->width; x++) row[x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
    }
  }
  XDestroyImage(image);
  return true;
}

void x_game_to_screen(const XWindowPlace& place, int game_width, int game_height, int gx, int gy, int* sx,
                      int* sy) {
  // The game keeps its shape: scaled by the smaller factor and centred in the client area.
  const double scale = std::min(double(place.width) / game_width, double(place.height) / game_height);
  const double shown_width = game_width * scale, shown_height = game_height * scale;
  const double left = place.left + (place.width - shown_width) / 2;
  const double top = place.top + (place.height - shown_height) / 2;
  *sx = int(left + (gx + 0.5) * scale);
  *sy = int(top + (gy + 0.5) * scale);
}
