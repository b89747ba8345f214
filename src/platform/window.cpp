// Windows, display modes, the cursor and the presenter over SDL's video and renderer.
#include "platform/window.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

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
  // Keys arrive as key messages only: no text input, so no input-method window takes them.
  SDL_StopTextInput();
  g_video_users = 1;
  return 1;
}

void wnd_quit() {
  if (g_video_users == 0) return;
  if (--g_video_users > 0) return;
  for (CursorEntry& entry : g_cursors) {
    if (entry.cursor != nullptr) SDL_FreeCursor(entry.cursor);
    entry.cursor = nullptr;
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

int wnd_video_ready() { return g_video_users > 0 ? 1 : 0; }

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

int wnd_cursor_pos(WindowId window, int* x, int* y) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  int px = 0, py = 0;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
    // X is asked where the pointer is: right after a warp, or with the pointer elsewhere,
    // the last position the window saw is out of date.
    int left = 0, top = 0;
    SDL_GetGlobalMouseState(&px, &py);
    SDL_GetWindowPosition(sdl_window, &left, &top);
    px -= left;
    py -= top;
  } else {
    // A driver without a desktop-wide pointer: the last position that the window saw.
    SDL_GetMouseState(&px, &py);
  }
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  return 1;
}

int wnd_cursor_set_pos(WindowId window, int x, int y) {
  SDL_Window* sdl_window = find_window(window);
  if (sdl_window == nullptr) return 0;
  SDL_WarpMouseInWindow(sdl_window, x, y);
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
};

namespace {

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
  presenter_detach(presenter);
  return true;
}

}  // namespace

Presenter* presenter_create(WindowId window, int texture_width, int texture_height) {
  if (texture_width <= 0 || texture_height <= 0) return nullptr;
  Presenter* presenter = new Presenter{window, texture_width, texture_height, nullptr, nullptr, {0}};
  if (!presenter_make_objects(presenter)) {
    delete presenter;
    return nullptr;
  }
  SDL_AddEventWatch(presenter_watch, presenter);
  return presenter;
}

void presenter_destroy(Presenter* presenter) {
  if (presenter == nullptr) return;
  SDL_DelEventWatch(presenter_watch, presenter);
  presenter_release_objects(presenter);
  delete presenter;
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

int presenter_detach(Presenter* presenter) {
  if (presenter == nullptr || presenter->renderer == nullptr) return 0;
  // An OpenGL context can be current on one thread only; let go of it here so that the
  // next thread to draw can take it.
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(presenter->renderer, &info) == 0 && info.name != nullptr &&
      std::strncmp(info.name, "opengl", 6) == 0) {
    SDL_GL_MakeCurrent(find_window(presenter->window), nullptr);
  }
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
