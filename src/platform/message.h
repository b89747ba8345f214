// The main thread's message queue: Windows message numbers and virtual-key codes over SDL's
// event queue. Window procedures receive keyboard, mouse and window events as the Windows
// messages they expect, with the Windows packing of wParam and lParam.
//
// Threads: msg_post, msg_send, msg_call, msg_wake and msg_set_proc may be called from any
// thread; msg_get, msg_peek and msg_dispatch only on the main thread (the one that called
// msg_init), which is also the thread that owns SDL's video.
#pragma once
#include <cstdint>

// A window: SDL's window id for real windows; any other non-zero number works as a
// destination for posted messages and procedures. 0 is "no window".
typedef uint32_t WindowId;

typedef intptr_t (*WndProc)(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);

struct Message {
  WindowId window;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// Window messages.
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_ACTIVATE = 0x0006;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ERASEBKGND = 0x0014;
constexpr uint32_t WM_SETCURSOR = 0x0020;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_KEYUP = 0x0101;
constexpr uint32_t WM_CHAR = 0x0102;
constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
constexpr uint32_t WM_SYSKEYUP = 0x0105;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_VSCROLL = 0x0115;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t WM_RBUTTONUP = 0x0205;
constexpr uint32_t WM_MBUTTONDOWN = 0x0207;
constexpr uint32_t WM_MBUTTONUP = 0x0208;
constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
constexpr uint32_t WM_USER = 0x0400;

// WM_ACTIVATE wParam.
constexpr uintptr_t WA_INACTIVE = 0;
constexpr uintptr_t WA_ACTIVE = 1;
// WM_SIZE wParam.
constexpr uintptr_t SIZE_RESTORED = 0;
constexpr uintptr_t SIZE_MINIMIZED = 1;
constexpr uintptr_t SIZE_MAXIMIZED = 2;
// WM_SETCURSOR lParam low word.
constexpr intptr_t HTCLIENT = 1;
// Key and button state in the wParam of mouse messages.
constexpr uintptr_t MK_LBUTTON = 0x01;
constexpr uintptr_t MK_RBUTTON = 0x02;
constexpr uintptr_t MK_SHIFT = 0x04;
constexpr uintptr_t MK_CONTROL = 0x08;
constexpr uintptr_t MK_MBUTTON = 0x10;
constexpr int WHEEL_DELTA = 120;

// Virtual-key codes ('0'..'9' and 'A'..'Z' are their ASCII codes).
constexpr uint32_t VK_BACK = 0x08;
constexpr uint32_t VK_TAB = 0x09;
constexpr uint32_t VK_RETURN = 0x0D;
constexpr uint32_t VK_SHIFT = 0x10;
constexpr uint32_t VK_CONTROL = 0x11;
constexpr uint32_t VK_MENU = 0x12;
constexpr uint32_t VK_PAUSE = 0x13;
constexpr uint32_t VK_CAPITAL = 0x14;
constexpr uint32_t VK_ESCAPE = 0x1B;
constexpr uint32_t VK_SPACE = 0x20;
constexpr uint32_t VK_PRIOR = 0x21;
constexpr uint32_t VK_NEXT = 0x22;
constexpr uint32_t VK_END = 0x23;
constexpr uint32_t VK_HOME = 0x24;
constexpr uint32_t VK_LEFT = 0x25;
constexpr uint32_t VK_UP = 0x26;
constexpr uint32_t VK_RIGHT = 0x27;
constexpr uint32_t VK_DOWN = 0x28;
constexpr uint32_t VK_SNAPSHOT = 0x2C;
constexpr uint32_t VK_INSERT = 0x2D;
constexpr uint32_t VK_DELETE = 0x2E;
constexpr uint32_t VK_LWIN = 0x5B;
constexpr uint32_t VK_RWIN = 0x5C;
constexpr uint32_t VK_APPS = 0x5D;
constexpr uint32_t VK_NUMPAD0 = 0x60;  // ..0x69 for 9
constexpr uint32_t VK_MULTIPLY = 0x6A;
constexpr uint32_t VK_ADD = 0x6B;
constexpr uint32_t VK_SUBTRACT = 0x6D;
constexpr uint32_t VK_DECIMAL = 0x6E;
constexpr uint32_t VK_DIVIDE = 0x6F;
constexpr uint32_t VK_F1 = 0x70;  // ..0x7B for F12
constexpr uint32_t VK_F10 = 0x79;
constexpr uint32_t VK_F12 = 0x7B;
constexpr uint32_t VK_NUMLOCK = 0x90;
constexpr uint32_t VK_SCROLL = 0x91;
constexpr uint32_t VK_OEM_1 = 0xBA;  // ;
constexpr uint32_t VK_OEM_PLUS = 0xBB;
constexpr uint32_t VK_OEM_COMMA = 0xBC;
constexpr uint32_t VK_OEM_MINUS = 0xBD;
constexpr uint32_t VK_OEM_PERIOD = 0xBE;
constexpr uint32_t VK_OEM_2 = 0xBF;  // /
constexpr uint32_t VK_OEM_3 = 0xC0;  // `
constexpr uint32_t VK_OEM_4 = 0xDB;  // [
constexpr uint32_t VK_OEM_5 = 0xDC;  // backslash
constexpr uint32_t VK_OEM_6 = 0xDD;  // ]
constexpr uint32_t VK_OEM_7 = 0xDE;  // '

// Key-message lParam: repeat count in bits 0-15, scan code in 16-23, extended key in 24,
// Alt held in 29, key previously down in 30, key being released in 31.
constexpr uint32_t KEY_EXTENDED = 1u << 24;
constexpr uint32_t KEY_ALT_DOWN = 1u << 29;
constexpr uint32_t KEY_WAS_DOWN = 1u << 30;
constexpr uint32_t KEY_RELEASED = 1u << 31;

// Packing helpers, as the Windows macros.
inline intptr_t msg_make_lparam(int low, int high) {
  return static_cast<intptr_t>((static_cast<uint32_t>(low) & 0xFFFFu) |
                               ((static_cast<uint32_t>(high) & 0xFFFFu) << 16));
}
inline int msg_x_lparam(intptr_t lparam) { return static_cast<int16_t>(lparam & 0xFFFF); }
inline int msg_y_lparam(intptr_t lparam) { return static_cast<int16_t>((lparam >> 16) & 0xFFFF); }
inline int msg_wheel_delta(uintptr_t wparam) { return static_cast<int16_t>((wparam >> 16) & 0xFFFF); }

// Makes the calling thread the main thread and empties the queue. Returns 1.
int msg_init();
// Empties the queue, forgets every procedure and lets waiting senders return 0.
void msg_shutdown();

// Procedures: one per window (null removes it). Messages to a window without one go to
// msg_default.
void msg_set_proc(WindowId window, WndProc proc);
WndProc msg_get_proc(WindowId window);

// Queues a message for the main thread. Returns 1, or 0 after msg_shutdown.
int msg_post(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Makes msg_get return WM_QUIT (result 0) once the messages posted before it are taken.
int msg_post_quit();
// Wakes a msg_get that is blocked: it returns a WM_NULL message for window 0 when nothing
// else is queued. Several wakes before the main thread runs give one WM_NULL.
void msg_wake();

// Work other threads hand to the main thread outside the queue (a frame to show, a pointer
// warp): msg_get and msg_peek run the hook each time they look for messages, and msg_kick
// makes a waiting msg_get look again (it returns nothing for a kick alone).
typedef void (*MainWork)();
void msg_set_main_work(MainWork work);
void msg_kick();
// A window procedure's pause that paces the game's input: ms on the engine clock during
// which the main thread takes no message and runs no call sent to it, while the work
// handed to it (frames to show, pointer warps) is still done as it comes, so the picture
// keeps moving. On any other thread a plain clock sleep.
void msg_pause(uint32_t ms);

// Takes the next message, waiting for one; returns 0 for WM_QUIT, else 1. Translates
// pending SDL events into messages first, and runs messages sent by other threads
// while it waits (they are not returned).
int msg_get(Message* out);
// As msg_get without waiting: 1 when a message was found (removed when remove is set),
// else 0. A non-zero filter takes only that window's messages.
int msg_peek(Message* out, WindowId filter, int remove);
// Calls the procedure of the message's window (msg_default when it has none).
intptr_t msg_dispatch(const Message* message);
// What the default window procedure does: WM_CLOSE destroys the window, WM_SETCURSOR shows
// the arrow and returns 1; everything else returns 0.
intptr_t msg_default(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Calls the window's procedure on the main thread and returns its result. On the main
// thread this is a direct call. From another thread the call is queued for the main
// thread and the sender waits; it gives up and returns 0 when the quit check reports a
// quit before the main thread has started the call (a call already running is waited for,
// since it may read the sender's data).
intptr_t msg_send(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Runs work(data) on the main thread and waits for it, as msg_send does: a direct call on
// the main thread; from another thread it gives up when the quit check reports a quit
// before the main thread has started the work, or on msg_shutdown. 1 once the work ran,
// 0 when it was given up (the work then never runs).
typedef void (*MainCall)(void* data);
int msg_call(MainCall work, void* data);
// The quit check of waiting senders (null: never give up). The engine plugs in g_quit.
typedef int (*QuitCheck)();
void msg_set_quit_check(QuitCheck check);
// What the quit check says now (0 without one).
int msg_quit_requested();

// The wait of a modal window of the platform layer (a message box) that reads SDL's events
// itself, on the thread that owns the video. Runs the work handed to the main thread (frames
// to show, pointer warps), then waits up to ms for an SDL event. An event of the modal window
// is stored at sdl_event (an SDL_Event) and 1 is returned. Events of other windows are taken
// as the owner of a modal window takes them: window events (paint, close, focus, size) and
// button and key releases are queued as their messages for later, presses and moves are
// dropped. 0 when the wait ended without an event of the modal window: the time ran out,
// work was handed over, or a wake came (the caller asks msg_quit_requested).
int msg_modal_wait(WindowId modal, void* sdl_event, uint32_t ms);
