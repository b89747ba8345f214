// Windows, display modes, the cursor and the presenter over SDL's video and renderer.
#include "platform/window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"

namespace {

std::atomic<int> g_video_users{0};
std::set<WindowId> g_destroying;

struct CursorEntry {
  int idc;
  SDL_SystemCursor system;
  SDL_Cursor* cursor;
};
CursorEntry g_cursors[] = {
    {IDC_ARROW, SDL_SYSTEM_CURSOR_ARROW, nullptr},
    {IDC_IBEAM, SDL_SYSTEM_CURSOR_IBEAM, nullptr},
    {IDC_WAIT, SDL_SYSTEM_CURSOR_WAIT, nullptr},
    {IDC_CROSS, SDL_SYSTEM_CURSOR_CROSSHAIR, nullptr},
    {IDC_SIZEALL, SDL_SYSTEM_CURSOR_SIZEALL, nullptr},
    {IDC_NO, SDL_SYSTEM_CURSOR_NO, nullptr},
    {IDC_HAND, SDL_SYSTEM_CURSOR_HAND, nullptr},
    {IDC_APPSTARTING, SDL_SYSTEM_CURSOR_WAITARROW, nullptr},
};

SDL_Window* find_window(WindowId window) {
  if (window == 0 || g_video_users == 0) return nullptr;
  return SDL_GetWindowFromID(window);
}

std::string utf8_title(const char* title) {
  std::string out;
  if (title == nullptr) return out;
  if (!cp_to_utf8(title, std::strlen(title), out)) out.clear();
  return out;
}

// The thread that started the video: the only one that calls SDL's video.
std::atomic<std::thread::id> g_video_thread;

void main_work();
void pointer_track(WindowId window);
void pointer_forget();

// X reports errors later than the request that made them, on any of the program's
// connections. A request about a window destroyed meanwhile (SDL wakes a waiting main
// thread by an event sent to a window, from whichever thread posts a message, and that
// window may be a message box closing at that moment) is no fault of the program's: it is
// passed over. Every other error goes to the handler SDL put in place.
using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);
XErrorHandlerFn g_x_error_next = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return g_x_error_next != nullptr ? g_x_error_next(display, error) : 0;
}

}  // namespace

int wnd_init() {
  if (g_video_users > 0) {
    ++g_video_users;
    return 1;
  }
  // SIGINT and SIGTERM keep their default action; the engine never reads SDL_QUIT.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // A click that activates a window is still delivered, as on Windows.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 0;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
    XErrorHandlerFn previous = XSetErrorHandler(on_x_error);
    if (previous != on_x_error) g_x_error_next = previous;
  }
  g_video_thread.store(std::this_thread::get_id());
  // Keys arrive as key messages only: no text input, so no input-method window takes them.
  SDL_StopTextInput();
  g_video_users = 1;
  msg_set_main_work(main_work);
  return 1;
}

void wnd_quit() {
  if (g_video_users == 0) return;
  if (--g_video_users > 0) return;
  msg_set_main_work(nullptr);
  pointer_forget();
  for (CursorEntry& entry : g_cursors) {
    if (entry.cursor != nullptr) SDL_FreeCursor(entry.cursor);
    entry.cursor = nullptr;
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

int wnd_video_ready() { return g_video_users > 0 ? 1 : 0; }

int wnd_on_video_thread() { return std::this_thread::get_id() == g_video_thread.load() ? 1 : 0; }

const char* wnd_video_driver() { return g_video_users > 0 ? SDL_GetCurrentVideoDriver() : nullptr; }

WindowId wnd_create(const char* title, int client_width, int client_height, uint32_t flags,
                    WndProc proc) {
  if (g_video_users == 0 || client_width <= 0 || client_height <= 0) return 0;
  uint32_t sdl_flags = (flags & WND_HIDDEN) ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  if (flags & WND_POPUP) sdl_flags |= SDL_WINDOW_BORDERLESS;
  if (flags & WND_UTILITY) sdl_flags |= SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY;
  std::string text = utf8_title(title);
  SDL_Window* sdl_window = SDL_CreateWindow(text.c_str(), SDL_WINDOWPOS_CENTERED,
                                            SDL_WINDOWPOS_CENTERED, client_width, client_height,
                                            sdl_flags);
  if (sdl_window == nullptr) return 0;
  WindowId id = SDL_GetWindowID(sdl_window);
  pointer_track(id);
  if (proc != nullptr) {
    msg_set_proc(id, proc);
    // As CreateWindow: a procedure that answers WM_CREATE with -1 refuses the window.
    if (proc(id, WM_CREATE, 0, 0) == -1) {
      msg_set_proc(id, nullptr);
      SDL_DestroyWindow(sdl_window);
      return 0;
    }
  }
  return id;
}

int wnd_destroy(WindowId window) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr || g_destroying.count(window) != 0) return 0;
  g_destroying.insert(window);
  if (WndProc proc = msg_get_proc(window)) proc(window, WM_DESTROY, 0, 0);
  msg_set_proc(window, nullptr);
  // The procedure may have destroyed nothing but must not have freed the window itself.
  if (SDL_Window* still = SDL_GetWindowFromID(window)) SDL_DestroyWindow(still);
  g_destroying.erase(window);
  return 1;
}

int wnd_exists(WindowId window) { return find_window(window) != nullptr ? 1 : 0; }

int wnd_show(WindowId window, int show) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  if (show) SDL_ShowWindow(sdl_window);
  else SDL_HideWindow(sdl_window);
  return 1;
}

int wnd_is_shown(WindowId window) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_SHOWN) ? 1 : 0;
}

int wnd_set_title(WindowId window, const char* title) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  std::string text = utf8_title(title);
  SDL_SetWindowTitle(sdl_window, text.c_str());
  return 1;
}

int wnd_set_popup(WindowId window, int popup) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_SetWindowBordered(sdl_window, popup ? SDL_FALSE : SDL_TRUE);
  return 1;
}

int wnd_set_topmost(WindowId window, int topmost) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_SetWindowAlwaysOnTop(sdl_window, topmost ? SDL_TRUE : SDL_FALSE);
  return 1;
}

int wnd_set_client_size(WindowId window, int width, int height) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr || width <= 0 || height <= 0) return 0;
  SDL_SetWindowSize(sdl_window, width, height);
  return 1;
}

int wnd_set_position(WindowId window, int x, int y) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_SetWindowPosition(sdl_window, x, y);
  return 1;
}

int wnd_get_client_rect(WindowId window, WndRect* rect) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr || rect == nullptr) return 0;
  SDL_GetWindowPosition(sdl_window, &rect->x, &rect->y);
  SDL_GetWindowSize(sdl_window, &rect->width, &rect->height);
  return 1;
}

int wnd_raise(WindowId window) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_ShowWindow(sdl_window);
  SDL_RaiseWindow(sdl_window);
  return 1;
}

int wnd_is_foreground(WindowId window) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0;
}

namespace {

// The display mode of exactly width x height: 32 bits per pixel first, then 24.
bool find_exclusive_mode(int display, int width, int height, SDL_DisplayMode* found) {
  const int count = SDL_GetNumDisplayModes(display);
  for (int bytes = 4; bytes >= 3; --bytes) {
    for (int i = 0; i < count; ++i) {
      SDL_DisplayMode mode;
      if (SDL_GetDisplayMode(display, i, &mode) != 0) continue;
      if (mode.w == width && mode.h == height &&
          static_cast<int>(SDL_BYTESPERPIXEL(mode.format)) == bytes) {
        *found = mode;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int wnd_set_fullscreen(WindowId window, int mode, int mode_width, int mode_height) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  switch (mode) {
    case WND_WINDOWED:
      return SDL_SetWindowFullscreen(sdl_window, 0) == 0 ? 1 : 0;
    case WND_FULLSCREEN_DESKTOP:
      return SDL_SetWindowFullscreen(sdl_window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0 ? 1 : 0;
    case WND_FULLSCREEN_EXCLUSIVE: {
      int display = SDL_GetWindowDisplayIndex(sdl_window);
      if (display < 0) display = 0;
      SDL_DisplayMode chosen;
      if (!find_exclusive_mode(display, mode_width, mode_height, &chosen)) return 0;
      if (SDL_SetWindowDisplayMode(sdl_window, &chosen) != 0) return 0;
      return SDL_SetWindowFullscreen(sdl_window, SDL_WINDOW_FULLSCREEN) == 0 ? 1 : 0;
    }
    default:
      return 0;
  }
}

int wnd_get_fullscreen(WindowId window) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return WND_WINDOWED;
  uint32_t flags = SDL_GetWindowFlags(sdl_window);
  if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return WND_FULLSCREEN_DESKTOP;
  if (flags & SDL_WINDOW_FULLSCREEN) return WND_FULLSCREEN_EXCLUSIVE;
  return WND_WINDOWED;
}

int wnd_display_size(WindowId window, int* width, int* height) {
  if (g_video_users == 0) return 0;
  int display = 0;
  if (window != 0) {
    SDL_Window* sdl_window = find_window(window);
    if (sdl_window == nullptr) return 0;
    display = SDL_GetWindowDisplayIndex(sdl_window);
    if (display < 0) return 0;
  }
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(display, &mode) != 0) return 0;
  if (width != nullptr) *width = mode.w;
  if (height != nullptr) *height = mode.h;
  return 1;
}

int wnd_display_has_mode(int width, int height) {
  if (g_video_users == 0) return 0;
  SDL_DisplayMode mode;
  return find_exclusive_mode(0, width, height, &mode) ? 1 : 0;
}

int wnd_cursor_show(int show) {
  if (g_video_users == 0) return 0;
  return SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE) >= 0 ? 1 : 0;
}

int wnd_cursor_set_shape(int idc) {
  if (g_video_users == 0) return 0;
  CursorEntry* entry = &g_cursors[0];
  for (CursorEntry& candidate : g_cursors) {
    if (candidate.idc == idc) entry = &candidate;
  }
  if (entry->cursor == nullptr) entry->cursor = SDL_CreateSystemCursor(entry->system);
  if (entry->cursor == nullptr) return 0;
  SDL_SetCursor(entry->cursor);
  return 1;
}

namespace {

// What the main thread last saw of the pointer, for the other threads: per window the
// pointer's place in its client coordinates, and a warp another thread asked for. A motion
// or button event of the window's own gives the place exactly. The desktop-wide pointer
// (x11) gives it only where it changed with no newer event of the window's own: the pointer
// moved outside the window, or was warped. SDL's X driver refreshes the desktop-wide
// pointer only on raw device motion, so an absolute move (a remote desktop, a tablet, XTest)
// shows in the window's motion alone.
struct WindowPlace {
  WindowId window;
  int left, top;
  int x, y;           // the pointer in client coordinates
  bool known;         // x, y hold a place
  bool from_desktop;  // x, y came from the desktop-wide pointer: they follow the window's moves
  bool moved;         // an event of the window's own set x, y since the last look
  bool outside;       // the pointer left the window: only the desktop-wide pointer sees it
  bool placed;        // left, top hold the window's place at the last look
};
struct PointerSeen {
  bool global_known;
  int global_x, global_y;  // the desktop-wide pointer (elsewhere the last place a window saw)
  WindowPlace places[8];
  int place_count;
  bool warp_pending;
  WindowId warp_window;
  int warp_x, warp_y;
};
std::mutex g_pointer_mutex;
// Counts the main thread's looks at the pointer (under g_pointer_mutex), so that another
// thread can wait for a fresh one.
std::condition_variable g_pointer_looked;
uint64_t g_pointer_looks = 0;
// How long another thread waits for the main thread to look at a pointer outside the
// window before it takes the place last seen.
constexpr int kPointerLookPatienceMs = 50;
PointerSeen g_pointer;
bool on_video_thread() { return std::this_thread::get_id() == g_video_thread.load(); }

bool desktop_pointer() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "x11") == 0;
}

WindowPlace* place_locked(WindowId window) {
  for (int i = 0; i < g_pointer.place_count; i++)
    if (g_pointer.places[i].window == window) return &g_pointer.places[i];
  return nullptr;
}

// The place the window's own event or warp gave the pointer.
void place_set_locked(WindowPlace* place, int x, int y) {
  place->x = x;
  place->y = y;
  place->known = true;
  place->from_desktop = false;
  place->moved = true;
}

// Main thread: the pointer in the window's client coordinates as the X server has it now.
// SDL's desktop-wide pointer is refreshed only by raw device motion, which an absolute
// move does not bring; outside the window no event of its own comes either.
bool x_pointer_in(SDL_Window* sdl_window, int* x, int* y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(info.info.x11.display, info.info.x11.window, &root, &child, &root_x, &root_y,
                     &window_x, &window_y, &mask))
    return false;
  *x = window_x;
  *y = window_y;
  return true;
}

// Main thread: the pointer as SDL or X knows it now, kept for the other threads.
void pointer_look() {
  if (g_video_users == 0) return;
  const bool desktop = desktop_pointer();
  int gx = 0, gy = 0;
  if (desktop) SDL_GetGlobalMouseState(&gx, &gy);
  else SDL_GetMouseState(&gx, &gy);
  std::lock_guard<std::mutex> lock(g_pointer_mutex);
  const bool global_moved = !g_pointer.global_known || gx != g_pointer.global_x || gy != g_pointer.global_y;
  g_pointer.global_known = true;
  g_pointer.global_x = gx;
  g_pointer.global_y = gy;
  g_pointer_looks++;
  g_pointer_looked.notify_all();
  for (int i = 0; i < g_pointer.place_count; i++) {
    WindowPlace& place = g_pointer.places[i];
    SDL_Window* sdl_window = SDL_GetWindowFromID(place.window);
    if (sdl_window == nullptr) continue;
    const int old_left = place.left, old_top = place.top;
    SDL_GetWindowPosition(sdl_window, &place.left, &place.top);
    // A window that moved under the pointer, or that the pointer left, gets no event of
    // its own for it (leaving even brings a last one clamped to the edge): there the
    // desktop-wide pointer holds the place.
    const bool window_moved = place.placed && (place.left != old_left || place.top != old_top);
    place.placed = true;
    const bool own_newer = place.moved;
    place.moved = false;
    if (desktop && (place.outside || window_moved)) {
      int x = 0, y = 0;
      if (x_pointer_in(sdl_window, &x, &y)) {
        place.x = x;
        place.y = y;
        place.known = true;
        place.from_desktop = true;
        continue;
      }
    }
    if (own_newer || (place.known && !place.from_desktop && !global_moved)) continue;
    place.x = desktop ? gx - place.left : gx;
    place.y = desktop ? gy - place.top : gy;
    place.known = true;
    place.from_desktop = true;
  }
}

// Main thread: a window whose place the other threads may need.
void pointer_track(WindowId window) {
  std::lock_guard<std::mutex> lock(g_pointer_mutex);
  if (place_locked(window) != nullptr) return;
  if (g_pointer.place_count < 8)
    g_pointer.places[g_pointer.place_count++] =
        WindowPlace{window, 0, 0, 0, 0, false, false, false, false, false};
}

void pointer_forget() {
  std::lock_guard<std::mutex> lock(g_pointer_mutex);
  g_pointer = PointerSeen{};
}

int cursor_pos_now(WindowId window, SDL_Window* sdl_window, int* x, int* y) {
  pointer_look();
  int px = 0, py = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_pointer_mutex);
    if (const WindowPlace* place = place_locked(window); place != nullptr && place->known) {
      px = place->x;
      py = place->y;
      found = true;
    }
  }
  if (!found && desktop_pointer()) {
    int left = 0, top = 0;
    SDL_GetGlobalMouseState(&px, &py);
    SDL_GetWindowPosition(sdl_window, &left, &top);
    px -= left;
    py -= top;
  } else if (!found) {
    SDL_GetMouseState(&px, &py);
  }
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  return 1;
}

int cursor_warp_now(WindowId window, int x, int y) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_WarpMouseInWindow(sdl_window, x, y);
  {
    std::lock_guard<std::mutex> lock(g_pointer_mutex);
    if (WindowPlace* place = place_locked(window)) place_set_locked(place, x, y);
  }
  // A driver without a real pointer gives no window the pointer's focus, so the warp's
  // motion names no window: the window hears of the move here, as it would over a desktop.
  const char* driver = SDL_GetCurrentVideoDriver();
  const bool virtual_pointer = driver != nullptr && (std::strcmp(driver, "dummy") == 0 ||
                                                     std::strcmp(driver, "offscreen") == 0);
  if (virtual_pointer && SDL_GetMouseFocus() != sdl_window) {
    const uint32_t buttons = SDL_GetMouseState(nullptr, nullptr);
    const uintptr_t keys = ((buttons & SDL_BUTTON_LMASK) ? MK_LBUTTON : 0) |
                           ((buttons & SDL_BUTTON_RMASK) ? MK_RBUTTON : 0) |
                           ((buttons & SDL_BUTTON_MMASK) ? MK_MBUTTON : 0);
    msg_post(window, WM_SETCURSOR, window, msg_make_lparam(int(HTCLIENT), int(WM_MOUSEMOVE)));
    msg_post(window, WM_MOUSEMOVE, keys, msg_make_lparam(x, y));
  }
  pointer_look();
  return 1;
}

// Main thread: a warp another thread asked for.
void pointer_serve_warp() {
  WindowId window = 0;
  int x = 0, y = 0;
  {
    std::lock_guard<std::mutex> lock(g_pointer_mutex);
    if (!g_pointer.warp_pending) return;
    g_pointer.warp_pending = false;
    window = g_pointer.warp_window;
    x = g_pointer.warp_x;
    y = g_pointer.warp_y;
  }
  cursor_warp_now(window, x, y);
}

}  // namespace

int wnd_cursor_pos(WindowId window, int* x, int* y) {
  if (on_video_thread()) {
    SDL_Window* sdl_window = find_window(window);
    if (sdl_window == nullptr) return 0;
    return cursor_pos_now(window, sdl_window, x, y);
  }
  if (window == 0 || g_video_users == 0) return 0;
  std::unique_lock<std::mutex> lock(g_pointer_mutex);
  const WindowPlace* place = place_locked(window);
  if (place != nullptr && place->outside) {
    // Outside the window no event wakes the main thread as the pointer moves: it is asked
    // to look now, and the answer waited for a little.
    const uint64_t looks = g_pointer_looks;
    lock.unlock();
    msg_kick();
    lock.lock();
    g_pointer_looked.wait_for(lock, std::chrono::milliseconds(kPointerLookPatienceMs),
                              [&] { return g_pointer_looks != looks; });
    place = place_locked(window);
  }
  if (place == nullptr || !place->known) return 0;
  if (x != nullptr) *x = place->x;
  if (y != nullptr) *y = place->y;
  return 1;
}

void wnd_pointer_seen(WindowId window, int x, int y) {
  std::lock_guard<std::mutex> lock(g_pointer_mutex);
  if (WindowPlace* place = place_locked(window)) place_set_locked(place, x, y);
}

void wnd_pointer_crossed(WindowId window, int inside) {
  {
    std::lock_guard<std::mutex> lock(g_pointer_mutex);
    if (WindowPlace* place = place_locked(window)) place->outside = inside == 0;
  }
  pointer_look();
}

int wnd_cursor_set_pos(WindowId window, int x, int y) {
  if (on_video_thread()) return cursor_warp_now(window, x, y);
  if (window == 0 || g_video_users == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(g_pointer_mutex);
    WindowPlace* place = place_locked(window);
    if (place == nullptr) return 0;
    g_pointer.warp_pending = true;
    g_pointer.warp_window = window;
    g_pointer.warp_x = x;
    g_pointer.warp_y = y;
    // The pointer is where it was asked to go for every look that comes before the warp.
    place_set_locked(place, x, y);
  }
  msg_kick();
  return 1;
}

// --- Presenter ---

struct Presenter {
  WindowId window;
  int texture_width;
  int texture_height;
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  // 1: the renderer's targets lost their contents; 2: the device itself was reset.
  std::atomic<int> lost;
  // The frame other threads handed over (under g_handoff_mutex): the changed rectangle of
  // the texture, copied into the upload area, and how to draw it.
  std::vector<uint32_t> upload;
  bool pending;
  int left, top, right, bottom;
  WndRect destination;
  int filter;
  // A frame lent while the main thread waits for messages: its thread waits until the main
  // thread has shown it straight from the thread's own pixels.
  const PresentJob* lent;
  // The part of the texture that lent frames changed since the upload area last took its
  // pixels: the next copy into the area takes it too, so the area keeps every pixel the
  // texture holds.
  int stale_left, stale_top, stale_right, stale_bottom;
};

namespace {

// Guards the upload areas, the lent frames, the list of presenters that frames can be
// handed to and whether the main thread is in its message wait.
std::mutex g_handoff_mutex;
std::vector<Presenter*> g_presenters;
// Set only while the main thread is in msg_get's wait, where a kick wakes it and nothing
// stands between it and showing a frame: a frame is lent then, never while the main thread
// may be waiting for a lock the lending thread holds.
bool g_main_waiting = false;
// Signalled when the main thread has shown the lent frames.
std::condition_variable g_lent_shown;
// How long a thread waits for the main thread to show its lent frame before it copies it.
constexpr int kLendPatienceMs = 4;

// Runs on the thread that pushes the event (the main thread while it pumps events).
int SDLCALL presenter_watch(void* user, SDL_Event* event) {
  if (event->type != SDL_RENDER_TARGETS_RESET && event->type != SDL_RENDER_DEVICE_RESET) return 1;
  Presenter* presenter = static_cast<Presenter*>(user);
  const int level = event->type == SDL_RENDER_DEVICE_RESET ? 2 : 1;
  int old = presenter->lost.load();
  while (old < level && !presenter->lost.compare_exchange_weak(old, level)) {
  }
  return 1;
}

void presenter_release_objects(Presenter* presenter) {
  if (presenter->texture != nullptr) SDL_DestroyTexture(presenter->texture);
  if (presenter->renderer != nullptr) SDL_DestroyRenderer(presenter->renderer);
  presenter->texture = nullptr;
  presenter->renderer = nullptr;
}

bool presenter_make_objects(Presenter* presenter) {
  SDL_Window* sdl_window = find_window(presenter->window);
  if (sdl_window == nullptr || SDL_GetRenderer(sdl_window) != nullptr) return false;
  presenter->renderer = SDL_CreateRenderer(sdl_window, -1, 0);
  if (presenter->renderer == nullptr) return false;
  // XRGB: the fourth byte of each pixel is not used, so the frame's alpha never shows.
  presenter->texture = SDL_CreateTexture(presenter->renderer, SDL_PIXELFORMAT_RGB888,
                                         SDL_TEXTUREACCESS_STREAMING, presenter->texture_width,
                                         presenter->texture_height);
  if (presenter->texture == nullptr) {
    presenter_release_objects(presenter);
    return false;
  }
  SDL_SetTextureBlendMode(presenter->texture, SDL_BLENDMODE_NONE);
  return true;
}

}  // namespace

Presenter* presenter_create(WindowId window, int texture_width, int texture_height) {
  if (texture_width <= 0 || texture_height <= 0) return nullptr;
  Presenter* presenter = new Presenter{};
  presenter->window = window;
  presenter->texture_width = texture_width;
  presenter->texture_height = texture_height;
  if (!presenter_make_objects(presenter)) {
    delete presenter;
    return nullptr;
  }
  presenter->upload.assign(size_t(texture_width) * size_t(texture_height), 0);
  SDL_AddEventWatch(presenter_watch, presenter);
  std::lock_guard<std::mutex> lock(g_handoff_mutex);
  g_presenters.push_back(presenter);
  return presenter;
}

void presenter_destroy(Presenter* presenter) {
  if (presenter == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    for (auto it = g_presenters.begin(); it != g_presenters.end(); ++it)
      if (*it == presenter) {
        g_presenters.erase(it);
        break;
      }
  }
  SDL_DelEventWatch(presenter_watch, presenter);
  presenter_release_objects(presenter);
  delete presenter;
}

namespace {

// The job's rectangle cut to the texture; false when nothing is left or the job is bad.
bool job_rect(const Presenter* presenter, const PresentJob* job, int* left, int* top, int* right,
              int* bottom) {
  *left = job->left < 0 ? 0 : job->left;
  *top = job->top < 0 ? 0 : job->top;
  *right = job->right > presenter->texture_width ? presenter->texture_width : job->right;
  *bottom = job->bottom > presenter->texture_height ? presenter->texture_height : job->bottom;
  return *left < *right && *top < *bottom && job->pitch >= *right * 4;
}

void draw_and_show(Presenter* presenter, const WndRect* destination, int filter) {
  presenter_clear(presenter);
  presenter_draw(presenter, destination, filter);
  presenter_present(presenter);
}

// Owner's thread, under g_handoff_mutex: uploads the frame handed over, if any, and tells
// how to draw it.
bool take_handed_frame_locked(Presenter* presenter, WndRect* destination, int* filter) {
  if (!presenter->pending) return false;
  presenter->pending = false;
  const size_t pitch = size_t(presenter->texture_width) * 4;
  const uint32_t* area = presenter->upload.data();
  presenter_upload(presenter, area, int(pitch), presenter->left, presenter->top,
                   presenter->right, presenter->bottom);
  *destination = presenter->destination;
  *filter = presenter->filter;
  return true;
}

bool take_handed_frame(Presenter* presenter, WndRect* destination, int* filter) {
  std::lock_guard<std::mutex> lock(g_handoff_mutex);
  return take_handed_frame_locked(presenter, destination, filter);
}

void grow_rect(int* left, int* top, int* right, int* bottom, int l, int t, int r, int b) {
  if (l >= r || t >= b) return;
  if (*left >= *right || *top >= *bottom) {
    *left = l;
    *top = t;
    *right = r;
    *bottom = b;
    return;
  }
  if (l < *left) *left = l;
  if (t < *top) *top = t;
  if (r > *right) *right = r;
  if (b > *bottom) *bottom = b;
}

// Copies a rectangle of the source into the upload area.
void copy_to_area(Presenter* presenter, const PresentJob* job, int left, int top, int right,
                  int bottom) {
  const size_t width = size_t(presenter->texture_width);
  const uint8_t* source = reinterpret_cast<const uint8_t*>(job->pixels);
  for (int y = top; y < bottom; y++)
    std::memcpy(presenter->upload.data() + size_t(y) * width + size_t(left),
                source + size_t(y) * size_t(job->pitch) + size_t(left) * 4, size_t(right - left) * 4);
}

// Main thread, under g_handoff_mutex, on leaving its message wait: shows what was
// handed over while it waited, the copied frame first (it came before any lent one).
void show_lent_frames() {
  for (Presenter* presenter : g_presenters) {
    WndRect destination;
    int filter;
    const bool copied = take_handed_frame_locked(presenter, &destination, &filter);
    const PresentJob* job = presenter->lent;
    if (job == nullptr) {
      if (copied) draw_and_show(presenter, &destination, filter);
      continue;
    }
    int left, top, right, bottom;
    if (job_rect(presenter, job, &left, &top, &right, &bottom)) {
      presenter_upload(presenter, job->pixels, job->pitch, left, top, right, bottom);
      grow_rect(&presenter->stale_left, &presenter->stale_top, &presenter->stale_right,
                &presenter->stale_bottom, left, top, right, bottom);
    }
    draw_and_show(presenter, &job->destination, job->filter);
    presenter->lent = nullptr;
  }
}

}  // namespace

void presenter_main_waiting(int waiting) {
  if (!on_video_thread()) return;
  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    g_main_waiting = waiting != 0;
    if (waiting) return;
    show_lent_frames();
  }
  // Told once the mutex is free: a lender woken while it is still held would only sleep again
  // on the mutex, a second wake-up before it returns.
  g_lent_shown.notify_all();
}

namespace {

// Under g_handoff_mutex: copies the job's rectangle into the upload area and marks the
// frame for the owner. The upload area keeps every pixel handed to the texture, so a frame
// not yet shown can be joined with this one into one rectangle that covers both.
void hand_over_copy(Presenter* presenter, const PresentJob* job) {
  int left, top, right, bottom;
  if (job_rect(presenter, job, &left, &top, &right, &bottom)) {
    copy_to_area(presenter, job, left, top, right, bottom);
    // What lent frames put into the texture comes from the same pixels.
    const int sl = presenter->stale_left, st = presenter->stale_top;
    const int sr = presenter->stale_right, sb = presenter->stale_bottom;
    if (sl < sr && st < sb && job->pitch >= sr * 4) {
      copy_to_area(presenter, job, sl, st, sr, sb);
      presenter->stale_left = presenter->stale_top = presenter->stale_right = presenter->stale_bottom = 0;
    }
    if (presenter->pending && presenter->left < presenter->right) {
      if (presenter->left < left) left = presenter->left;
      if (presenter->top < top) top = presenter->top;
      if (presenter->right > right) right = presenter->right;
      if (presenter->bottom > bottom) bottom = presenter->bottom;
    }
  } else if (presenter->pending) {
    left = presenter->left;
    top = presenter->top;
    right = presenter->right;
    bottom = presenter->bottom;
  } else {
    left = top = right = bottom = 0;
  }
  presenter->left = left;
  presenter->top = top;
  presenter->right = right;
  presenter->bottom = bottom;
  presenter->destination = job->destination;
  presenter->filter = job->filter;
  presenter->pending = true;
}

// Another thread: lends the frame to the main thread in its message wait and waits until it
// is shown (or hands over a copy). False (nothing done) when the main thread is elsewhere.
bool lend_frame(Presenter* presenter, const PresentJob* job) {
  std::unique_lock<std::mutex> lock(g_handoff_mutex);
  // A frame another thread lent goes to the screen first (the main thread shows it without
  // waiting for anything), so frames keep their order.
  g_lent_shown.wait(lock, [&] { return !g_main_waiting || presenter->lent == nullptr; });
  if (!g_main_waiting) return false;
  presenter->lent = job;
  lock.unlock();
  msg_kick();
  lock.lock();
  // The main thread shows every lent frame before it does anything else once woken. Should
  // its wake be slow to come (a loaded machine, a display server that holds it up), the
  // frame is taken back and copied as when the main thread is busy: the main thread holds
  // the mutex while it shows, so a frame still lent here has not been started.
  if (g_lent_shown.wait_for(lock, std::chrono::milliseconds(kLendPatienceMs),
                            [&] { return presenter->lent != job; }))
    return true;
  presenter->lent = nullptr;
  hand_over_copy(presenter, job);
  g_lent_shown.notify_all();
  lock.unlock();
  msg_kick();
  return true;
}

}  // namespace

int presenter_show(Presenter* presenter, const PresentJob* job) {
  if (presenter == nullptr || presenter->texture == nullptr || job == nullptr || job->pixels == nullptr)
    return 0;
  const bool main_thread = on_video_thread();
  if (main_thread) {
    {
      std::lock_guard<std::mutex> lock(g_handoff_mutex);
      hand_over_copy(presenter, job);
    }
    WndRect destination;
    int filter;
    if (take_handed_frame(presenter, &destination, &filter)) draw_and_show(presenter, &destination, filter);
    return 1;
  }
  // No copy while the main thread waits for messages: it shows the frame from the caller's
  // pixels.
  if (lend_frame(presenter, job)) return 1;
  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    hand_over_copy(presenter, job);
  }
  msg_kick();
  return 1;
}

void presenter_serve() {
  if (g_video_users == 0 || !on_video_thread()) return;
  std::vector<Presenter*> live;
  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    live = g_presenters;
  }
  for (Presenter* presenter : live) {
    WndRect destination;
    int filter;
    if (take_handed_frame(presenter, &destination, &filter)) draw_and_show(presenter, &destination, filter);
  }
}

int presenter_upload(Presenter* presenter, const uint32_t* pixels, int pitch, int left, int top,
                     int right, int bottom) {
  if (presenter == nullptr || presenter->texture == nullptr || pixels == nullptr) return 0;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > presenter->texture_width) right = presenter->texture_width;
  if (bottom > presenter->texture_height) bottom = presenter->texture_height;
  if (left >= right || top >= bottom) return 1;
  if (pitch < right * 4) return 0;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(pixels) +
                         static_cast<size_t>(top) * static_cast<size_t>(pitch) +
                         static_cast<size_t>(left) * 4;
  SDL_Rect rect{left, top, right - left, bottom - top};
  return SDL_UpdateTexture(presenter->texture, &rect, start, pitch) == 0 ? 1 : 0;
}

int presenter_clear(Presenter* presenter) {
  if (presenter == nullptr || presenter->renderer == nullptr) return 0;
  SDL_SetRenderDrawColor(presenter->renderer, 0, 0, 0, 255);
  return SDL_RenderClear(presenter->renderer) == 0 ? 1 : 0;
}

int presenter_draw(Presenter* presenter, const WndRect* destination, int filter) {
  if (presenter == nullptr || presenter->texture == nullptr || destination == nullptr) return 0;
  if (destination->width <= 0 || destination->height <= 0) return 1;
  const bool same_size = destination->width == presenter->texture_width &&
                         destination->height == presenter->texture_height;
  SDL_ScaleMode mode = (filter == PRESENT_LINEAR && !same_size) ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
  SDL_SetTextureScaleMode(presenter->texture, mode);
  SDL_Rect rect{destination->x, destination->y, destination->width, destination->height};
  return SDL_RenderCopy(presenter->renderer, presenter->texture, nullptr, &rect) == 0 ? 1 : 0;
}

int presenter_present(Presenter* presenter) {
  if (presenter == nullptr || presenter->renderer == nullptr) return 0;
  SDL_RenderPresent(presenter->renderer);
  return 1;
}

int presenter_output_size(Presenter* presenter, int* width, int* height) {
  if (presenter == nullptr || presenter->renderer == nullptr) return 0;
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(presenter->renderer, &w, &h) != 0) return 0;
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return 1;
}

int presenter_read(Presenter* presenter, const WndRect* rect, uint32_t* pixels, int pitch) {
  if (presenter == nullptr || presenter->renderer == nullptr || rect == nullptr || pixels == nullptr) return 0;
  if (rect->width <= 0 || rect->height <= 0 || pitch < rect->width * 4) return 0;
  SDL_Rect area{rect->x, rect->y, rect->width, rect->height};
  if (SDL_RenderReadPixels(presenter->renderer, &area, SDL_PIXELFORMAT_ARGB8888, pixels, pitch) != 0) return 0;
  return 1;
}

int presenter_lost(Presenter* presenter) {
  return presenter != nullptr && presenter->lost.load() != 0 ? 1 : 0;
}

int presenter_recover(Presenter* presenter) {
  if (presenter == nullptr) return 0;
  int level = presenter->lost.exchange(0);
  if (level == 2 || presenter->renderer == nullptr) {
    presenter_release_objects(presenter);
    if (!presenter_make_objects(presenter)) {
      presenter->lost.store(2);
      return 0;
    }
  }
  return 1;
}

namespace {

void main_work() {
  pointer_serve_warp();
  pointer_look();
  presenter_serve();
}

}  // namespace
