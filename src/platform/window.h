// Windows, the display, the mouse cursor and the presenter that puts the engine's frame on
// screen. Titles are code-page text. Coordinates are pixels; "client" coordinates have
// their origin at the top-left corner of a window's drawable area.
//
// Threads: only the main thread (the one that runs msg_get and made the windows) calls SDL's
// video. wnd_init, wnd_quit, the window and display functions and the presenter's functions
// run there. The cursor position functions and presenter_show may be called from any
// thread: elsewhere they hand their work to the main thread (which runs it the next time it
// looks at its messages) or answer from what the main thread last saw.
#pragma once
#include <cstdint>

#include "platform/message.h"

// Starts SDL's video (the first call; later calls count). 0 when no video driver works.
int wnd_init();
// Ends what wnd_init started, once the last caller has called it.
void wnd_quit();
// 1 between a successful wnd_init and the last wnd_quit.
int wnd_video_ready();
// 1 on the thread that started the video (the main thread), the only one that calls it.
int wnd_on_video_thread();
// The name of the video driver in use ("x11", "wayland", "dummy"...), or null.
const char* wnd_video_driver();

struct WndRect {
  int x, y, width, height;
};

enum WndFlags : uint32_t {
  WND_POPUP = 0x1,    // no caption and no border
  WND_HIDDEN = 0x2,   // created hidden
  WND_UTILITY = 0x4,  // a helper window: no task-bar entry
};

// Creates a window with the given client size, centred on the display, and the given
// procedure (may be null), which receives WM_CREATE before this returns. 0 on failure.
WindowId wnd_create(const char* title, int client_width, int client_height, uint32_t flags,
                    WndProc proc);
// Sends WM_DESTROY to the procedure, forgets it and destroys the window. Destroying
// a window that is being destroyed, or that does not exist, returns 0.
int wnd_destroy(WindowId window);
int wnd_exists(WindowId window);
int wnd_show(WindowId window, int show);
int wnd_is_shown(WindowId window);
int wnd_set_title(WindowId window, const char* title);
// Caption and border on (popup 0) or off (popup 1).
int wnd_set_popup(WindowId window, int popup);
int wnd_set_topmost(WindowId window, int topmost);
int wnd_set_client_size(WindowId window, int width, int height);
// Moves the client area's top-left corner to x, y of the desktop.
int wnd_set_position(WindowId window, int x, int y);
// The client area in desktop coordinates.
int wnd_get_client_rect(WindowId window, WndRect* rect);
// Brings the window to the front and gives it the input focus.
int wnd_raise(WindowId window);
// 1 while the window has the input focus.
int wnd_is_foreground(WindowId window);

enum WndFullscreen : int {
  WND_WINDOWED = 0,
  WND_FULLSCREEN_DESKTOP = 1,    // covers the display at the desktop's mode
  WND_FULLSCREEN_EXCLUSIVE = 2,  // changes the display mode to mode_width x mode_height
};
// Switches between windowed and full screen. The exclusive mode takes the display's
// 32-bit mode of exactly mode_width x mode_height, else its 24-bit one; 0 when the display
// offers neither (the window then stays as it was). The mode size is ignored otherwise.
int wnd_set_fullscreen(WindowId window, int mode, int mode_width, int mode_height);
int wnd_get_fullscreen(WindowId window);

// The desktop mode of the window's display (window 0: the first display).
int wnd_display_size(WindowId window, int* width, int* height);
// 1 when the first display offers a mode of exactly width x height.
int wnd_display_has_mode(int width, int height);

// System cursor shapes, by the Windows ids.
constexpr int IDC_ARROW = 32512;
constexpr int IDC_IBEAM = 32513;
constexpr int IDC_WAIT = 32514;
constexpr int IDC_CROSS = 32515;
constexpr int IDC_SIZEALL = 32646;
constexpr int IDC_NO = 32648;
constexpr int IDC_HAND = 32649;
constexpr int IDC_APPSTARTING = 32650;

int wnd_cursor_show(int show);
// Sets the shape of the mouse cursor; an unknown id gives the arrow.
int wnd_cursor_set_shape(int idc);
// The pointer in the window's client coordinates (may lie outside the client area).
int wnd_cursor_pos(WindowId window, int* x, int* y);
// Moves the pointer to client coordinates x, y of the window.
int wnd_cursor_set_pos(WindowId window, int x, int y);
// Main thread, as a motion or button event of the window is taken in: the pointer's place
// in the window's client coordinates, which wnd_cursor_pos gives from then on (until the
// desktop-wide pointer shows a newer move).
void wnd_pointer_seen(WindowId window, int x, int y);
// Main thread, as the pointer leaves (inside 0) or enters (1) the window: while it is
// outside, wnd_cursor_pos follows the desktop-wide pointer, past the client area's edges.
void wnd_pointer_crossed(WindowId window, int inside);

// The presenter: a renderer for one window and one streaming texture of texture_width x
// texture_height pixels, 32 bits with the bytes B, G, R, A in memory; the alpha byte is
// ignored on screen. Each frame: upload what changed, clear, draw, present.
struct Presenter;

enum PresentFilter : int {
  PRESENT_NEAREST = 0,
  PRESENT_LINEAR = 1,
};

// One frame to show: the rectangle left, top, right, bottom of a frame (as presenter_upload
// takes it) goes into the texture; then the window is cleared to black, the whole texture
// drawn into destination with the filter, and shown.
struct PresentJob {
  const uint32_t* pixels;
  int pitch;
  int left, top, right, bottom;
  WndRect destination;
  int filter;
};

// Null when the window does not exist or no renderer can be made. The calling thread is
// the presenter's owner (the main thread).
Presenter* presenter_create(WindowId window, int texture_width, int texture_height);
void presenter_destroy(Presenter* presenter);
// Any thread. On the owner's thread the frame is shown at once. Another thread lends the
// frame to the owner when it is in msg_get's wait and returns once it is shown; else it copies
// the rectangle into the presenter's upload area (joined with a frame handed over and not
// yet shown), wakes the owner and returns, and the owner shows it the next time it looks at
// its messages. pixels covers the whole texture (the rows and columns outside the rectangle
// hold what was shown before). 0 for a bad job or a presenter without its texture.
int presenter_show(Presenter* presenter, const PresentJob* job);
// Owner's thread: shows the frames other threads handed over. msg_get and msg_peek run it;
// a program without a message pump calls it itself.
void presenter_serve();
// Main thread, from msg_get: 1 while it is in its message wait, where nothing stands
// between it and showing a frame (no window procedure runs, no lock is waited for); 0 as it
// leaves, which first shows every frame handed over meanwhile. While it waits,
// presenter_show on another thread lends it the frame instead of copying it, wakes it and
// returns once the frame is shown (or copies it after all when the main thread has not
// started on it within a few milliseconds); the lending thread may hold any lock.
void presenter_main_waiting(int waiting);
// Copies the rectangle left, top, right, bottom (right and bottom exclusive; cut to the
// texture) of a frame into the texture. pixels is the frame's pixel (0, 0); pitch is the
// frame's row pitch in bytes (4,096 for the engine's frame).
int presenter_upload(Presenter* presenter, const uint32_t* pixels, int pitch, int left, int top,
                     int right, int bottom);
// Fills the whole window with black.
int presenter_clear(Presenter* presenter);
// Draws the whole texture into the destination rectangle (client coordinates): 1:1 when
// the sizes match, else scaled with the given filter.
int presenter_draw(Presenter* presenter, const WndRect* destination, int filter);
// Shows what was drawn. The picture must be drawn again in full before the next present.
int presenter_present(Presenter* presenter);
// The size of the window's drawable area in pixels.
int presenter_output_size(Presenter* presenter, int* width, int* height);
// Reads back what was drawn (before presenter_present) as 32-bit pixels with the bytes
// B, G, R, A (alpha 255): rectangle of the drawable area, pitch in bytes.
int presenter_read(Presenter* presenter, const WndRect* rect, uint32_t* pixels, int pitch);
// 1 once the renderer reported that its textures or its device were lost; then call
// presenter_recover (on the main thread, like presenter_create), which makes a new renderer
// and texture when needed and clears the flag, and upload the whole frame again.
int presenter_lost(Presenter* presenter);
int presenter_recover(Presenter* presenter);
