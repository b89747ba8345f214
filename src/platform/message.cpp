// The main thread's message queue. Posted messages and calls sent by other threads wait in
// our own queues; SDL's input and window events are translated into Windows messages when
// the main thread looks for work. While SDL's events run, the main thread sleeps in SDL's
// event wait and other threads wake it with a private SDL event; otherwise it sleeps on a
// condition variable.
#include "platform/message.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace {

enum SendState { SEND_QUEUED, SEND_RUNNING, SEND_DONE, SEND_CANCELLED };

// A call sent by another thread: a message for a window procedure, or work to run (when
// work is set). It lives on the sender's stack until the sender returns.
struct SentCall {
  Message message;
  MainCall work;
  void* data;
  intptr_t result;
  SendState state;
};

std::mutex g_mutex;
std::condition_variable g_changed;  // any change of the queues; senders and the main thread wait on it
std::deque<Message> g_posted;
std::deque<SentCall*> g_sent;
bool g_wake = false;
bool g_kick = false;  // work was handed over since msg_get last ran the main-work hook
std::atomic<MainWork> g_main_work{nullptr};
// Set by every kick: wakes the main thread in a pause (msg_pause). Made by the main thread
// the first time it pauses; it lives for the process.
std::atomic<Handle> g_kick_event{0};
bool g_closed = false;
std::unordered_map<WindowId, WndProc> g_procs;
// Read by every thread (msg_send, msg_call) while msg_init may set it.
std::atomic<std::thread::id> g_main_thread;
std::atomic<QuitCheck> g_quit_check{nullptr};

// The private SDL event that wakes the main thread, and whether one is already on its way.
std::atomic<uint32_t> g_wake_event{0};
std::atomic<bool> g_wake_event_pending{false};
// Mouse buttons as the translated events left them.
uintptr_t g_buttons = 0;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

bool sdl_events_running() { return SDL_WasInit(SDL_INIT_EVENTS) != 0; }

// A video driver without a display to wait on: SDL's event wait only looks every millisecond.
bool virtual_video() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver == nullptr || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
}

// Called after the queues changed: wakes the main thread wherever it sleeps.
void notify_main() {
  g_changed.notify_all();
  uint32_t type = g_wake_event.load();
  if (type != 0 && sdl_events_running() && !g_wake_event_pending.exchange(true)) {
    SDL_Event event = {};
    event.type = type;
    if (SDL_PushEvent(&event) != 1) g_wake_event_pending.store(false);
  }
}

// Runs the calls that other threads sent, in order. Main thread only.
void run_sent_calls() {
  std::unique_lock<std::mutex> lock(g_mutex);
  while (!g_sent.empty()) {
    SentCall* call = g_sent.front();
    g_sent.pop_front();
    call->state = SEND_RUNNING;
    Message message = call->message;
    MainCall work = call->work;
    void* data = call->data;
    lock.unlock();
    intptr_t result = 1;
    if (work != nullptr) work(data);
    else result = msg_dispatch(&message);
    lock.lock();
    call->result = result;
    call->state = SEND_DONE;
    g_changed.notify_all();
  }
}

// Runs the work other threads handed over. Main thread only.
void run_main_work() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_kick = false;
  }
  if (MainWork work = g_main_work.load()) work();
}

// --- SDL event translation ---

struct KeyEntry {
  SDL_Scancode scancode;
  uint8_t vk;
  uint8_t scan;  // scan code of the PC keyboard (set 1)
  bool extended;
};

const KeyEntry KEY_TABLE[] = {
    {SDL_SCANCODE_ESCAPE, VK_ESCAPE, 0x01, false},
    {SDL_SCANCODE_1, '1', 0x02, false}, {SDL_SCANCODE_2, '2', 0x03, false},
    {SDL_SCANCODE_3, '3', 0x04, false}, {SDL_SCANCODE_4, '4', 0x05, false},
    {SDL_SCANCODE_5, '5', 0x06, false}, {SDL_SCANCODE_6, '6', 0x07, false},
    {SDL_SCANCODE_7, '7', 0x08, false}, {SDL_SCANCODE_8, '8', 0x09, false},
    {SDL_SCANCODE_9, '9', 0x0A, false}, {SDL_SCANCODE_0, '0', 0x0B, false},
    {SDL_SCANCODE_MINUS, VK_OEM_MINUS, 0x0C, false},
    {SDL_SCANCODE_EQUALS, VK_OEM_PLUS, 0x0D, false},
    {SDL_SCANCODE_BACKSPACE, VK_BACK, 0x0E, false},
    {SDL_SCANCODE_TAB, VK_TAB, 0x0F, false},
    {SDL_SCANCODE_Q, 'Q', 0x10, false}, {SDL_SCANCODE_W, 'W', 0x11, false},
    {SDL_SCANCODE_E, 'E', 0x12, false}, {SDL_SCANCODE_R, 'R', 0x13, false},
    {SDL_SCANCODE_T, 'T', 0x14, false}, {SDL_SCANCODE_Y, 'Y', 0x15, false},
    {SDL_SCANCODE_U, 'U', 0x16, false}, {SDL_SCANCODE_I, 'I', 0x17, false},
    {SDL_SCANCODE_O, 'O', 0x18, false}, {SDL_SCANCODE_P, 'P', 0x19, false},
    {SDL_SCANCODE_LEFTBRACKET, VK_OEM_4, 0x1A, false},
    {SDL_SCANCODE_RIGHTBRACKET, VK_OEM_6, 0x1B, false},
    {SDL_SCANCODE_RETURN, VK_RETURN, 0x1C, false},
    {SDL_SCANCODE_LCTRL, VK_CONTROL, 0x1D, false},
    {SDL_SCANCODE_A, 'A', 0x1E, false}, {SDL_SCANCODE_S, 'S', 0x1F, false},
    {SDL_SCANCODE_D, 'D', 0x20, false}, {SDL_SCANCODE_F, 'F', 0x21, false},
    {SDL_SCANCODE_G, 'G', 0x22, false}, {SDL_SCANCODE_H, 'H', 0x23, false},
    {SDL_SCANCODE_J, 'J', 0x24, false}, {SDL_SCANCODE_K, 'K', 0x25, false},
    {SDL_SCANCODE_L, 'L', 0x26, false},
    {SDL_SCANCODE_SEMICOLON, VK_OEM_1, 0x27, false},
    {SDL_SCANCODE_APOSTROPHE, VK_OEM_7, 0x28, false},
    {SDL_SCANCODE_GRAVE, VK_OEM_3, 0x29, false},
    {SDL_SCANCODE_LSHIFT, VK_SHIFT, 0x2A, false},
    {SDL_SCANCODE_BACKSLASH, VK_OEM_5, 0x2B, false},
    {SDL_SCANCODE_Z, 'Z', 0x2C, false}, {SDL_SCANCODE_X, 'X', 0x2D, false},
    {SDL_SCANCODE_C, 'C', 0x2E, false}, {SDL_SCANCODE_V, 'V', 0x2F, false},
    {SDL_SCANCODE_B, 'B', 0x30, false}, {SDL_SCANCODE_N, 'N', 0x31, false},
    {SDL_SCANCODE_M, 'M', 0x32, false},
    {SDL_SCANCODE_COMMA, VK_OEM_COMMA, 0x33, false},
    {SDL_SCANCODE_PERIOD, VK_OEM_PERIOD, 0x34, false},
    {SDL_SCANCODE_SLASH, VK_OEM_2, 0x35, false},
    {SDL_SCANCODE_RSHIFT, VK_SHIFT, 0x36, false},
    {SDL_SCANCODE_KP_MULTIPLY, VK_MULTIPLY, 0x37, false},
    {SDL_SCANCODE_LALT, VK_MENU, 0x38, false},
    {SDL_SCANCODE_SPACE, VK_SPACE, 0x39, false},
    {SDL_SCANCODE_CAPSLOCK, VK_CAPITAL, 0x3A, false},
    {SDL_SCANCODE_F1, VK_F1 + 0, 0x3B, false}, {SDL_SCANCODE_F2, VK_F1 + 1, 0x3C, false},
    {SDL_SCANCODE_F3, VK_F1 + 2, 0x3D, false}, {SDL_SCANCODE_F4, VK_F1 + 3, 0x3E, false},
    {SDL_SCANCODE_F5, VK_F1 + 4, 0x3F, false}, {SDL_SCANCODE_F6, VK_F1 + 5, 0x40, false},
    {SDL_SCANCODE_F7, VK_F1 + 6, 0x41, false}, {SDL_SCANCODE_F8, VK_F1 + 7, 0x42, false},
    {SDL_SCANCODE_F9, VK_F1 + 8, 0x43, false}, {SDL_SCANCODE_F10, VK_F1 + 9, 0x44, false},
    {SDL_SCANCODE_NUMLOCKCLEAR, VK_NUMLOCK, 0x45, true},
    {SDL_SCANCODE_SCROLLLOCK, VK_SCROLL, 0x46, false},
    {SDL_SCANCODE_KP_7, VK_NUMPAD0 + 7, 0x47, false},
    {SDL_SCANCODE_KP_8, VK_NUMPAD0 + 8, 0x48, false},
    {SDL_SCANCODE_KP_9, VK_NUMPAD0 + 9, 0x49, false},
    {SDL_SCANCODE_KP_MINUS, VK_SUBTRACT, 0x4A, false},
    {SDL_SCANCODE_KP_4, VK_NUMPAD0 + 4, 0x4B, false},
    {SDL_SCANCODE_KP_5, VK_NUMPAD0 + 5, 0x4C, false},
    {SDL_SCANCODE_KP_6, VK_NUMPAD0 + 6, 0x4D, false},
    {SDL_SCANCODE_KP_PLUS, VK_ADD, 0x4E, false},
    {SDL_SCANCODE_KP_1, VK_NUMPAD0 + 1, 0x4F, false},
    {SDL_SCANCODE_KP_2, VK_NUMPAD0 + 2, 0x50, false},
    {SDL_SCANCODE_KP_3, VK_NUMPAD0 + 3, 0x51, false},
    {SDL_SCANCODE_KP_0, VK_NUMPAD0 + 0, 0x52, false},
    {SDL_SCANCODE_KP_PERIOD, VK_DECIMAL, 0x53, false},
    {SDL_SCANCODE_F11, VK_F1 + 10, 0x57, false},
    {SDL_SCANCODE_F12, VK_F1 + 11, 0x58, false},
    {SDL_SCANCODE_KP_ENTER, VK_RETURN, 0x1C, true},
    {SDL_SCANCODE_RCTRL, VK_CONTROL, 0x1D, true},
    {SDL_SCANCODE_KP_DIVIDE, VK_DIVIDE, 0x35, true},
    {SDL_SCANCODE_PRINTSCREEN, VK_SNAPSHOT, 0x37, true},
    {SDL_SCANCODE_RALT, VK_MENU, 0x38, true},
    {SDL_SCANCODE_PAUSE, VK_PAUSE, 0x45, false},
    {SDL_SCANCODE_HOME, VK_HOME, 0x47, true},
    {SDL_SCANCODE_UP, VK_UP, 0x48, true},
    {SDL_SCANCODE_PAGEUP, VK_PRIOR, 0x49, true},
    {SDL_SCANCODE_LEFT, VK_LEFT, 0x4B, true},
    {SDL_SCANCODE_RIGHT, VK_RIGHT, 0x4D, true},
    {SDL_SCANCODE_END, VK_END, 0x4F, true},
    {SDL_SCANCODE_DOWN, VK_DOWN, 0x50, true},
    {SDL_SCANCODE_PAGEDOWN, VK_NEXT, 0x51, true},
    {SDL_SCANCODE_INSERT, VK_INSERT, 0x52, true},
    {SDL_SCANCODE_DELETE, VK_DELETE, 0x53, true},
    {SDL_SCANCODE_LGUI, VK_LWIN, 0x5B, true},
    {SDL_SCANCODE_RGUI, VK_RWIN, 0x5C, true},
    {SDL_SCANCODE_APPLICATION, VK_APPS, 0x5D, true},
};

const KeyEntry* find_key(SDL_Scancode scancode) {
  for (const KeyEntry& entry : KEY_TABLE) {
    if (entry.scancode == scancode) return &entry;
  }
  return nullptr;
}

// Queues a translated event (the caller holds no lock). WM_PAINT is queued once per window,
// as Windows keeps at most one pending paint.
void queue_event_message(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (message == WM_PAINT) {
    for (const Message& queued : g_posted) {
      if (queued.window == window && queued.message == WM_PAINT) return;
    }
  }
  g_posted.push_back(Message{window, message, wparam, lparam});
}

uintptr_t mouse_key_state() {
  uintptr_t state = g_buttons;
  SDL_Keymod mod = SDL_GetModState();
  if (mod & KMOD_SHIFT) state |= MK_SHIFT;
  if (mod & KMOD_CTRL) state |= MK_CONTROL;
  return state;
}

uintptr_t button_flag(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MK_LBUTTON;
    case SDL_BUTTON_RIGHT: return MK_RBUTTON;
    case SDL_BUTTON_MIDDLE: return MK_MBUTTON;
    default: return 0;
  }
}

void translate_key(const SDL_KeyboardEvent& key) {
  const KeyEntry* entry = find_key(key.keysym.scancode);
  if (entry == nullptr) return;
  uint32_t vk = entry->vk;
  // Letters and digits follow the keyboard layout, as Windows' virtual keys do.
  SDL_Keycode sym = key.keysym.sym;
  if (sym >= 'a' && sym <= 'z') vk = static_cast<uint32_t>('A' + (sym - 'a'));
  else if (sym >= '0' && sym <= '9') vk = static_cast<uint32_t>(sym);

  const bool down = key.type == SDL_KEYDOWN;
  const uint16_t mod = key.keysym.mod;
  const bool alt = (mod & KMOD_ALT) != 0;
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  // Alt combinations, Alt itself and F10 are system keys (Ctrl with Alt is not).
  const bool system = vk == VK_F10 || (!ctrl && (vk == VK_MENU || alt));

  uint32_t lparam = 1u | (static_cast<uint32_t>(entry->scan) << 16);
  if (entry->extended) lparam |= KEY_EXTENDED;
  if (alt) lparam |= KEY_ALT_DOWN;
  if (!down) lparam |= KEY_WAS_DOWN | KEY_RELEASED;
  else if (key.repeat) lparam |= KEY_WAS_DOWN;

  uint32_t message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
  queue_event_message(key.windowID, message, vk, static_cast<intptr_t>(lparam));
}

void translate_window_event(const SDL_WindowEvent& window) {
  WindowId id = window.windowID;
  switch (window.event) {
    case SDL_WINDOWEVENT_CLOSE:
      queue_event_message(id, WM_CLOSE, 0, 0);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      queue_event_message(id, WM_ACTIVATE, WA_ACTIVE, 0);
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      queue_event_message(id, WM_ACTIVATE, WA_INACTIVE, 0);
      break;
    case SDL_WINDOWEVENT_ENTER:
    case SDL_WINDOWEVENT_LEAVE:
      wnd_pointer_crossed(id, window.event == SDL_WINDOWEVENT_ENTER);
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      queue_event_message(id, WM_PAINT, 0, 0);
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      queue_event_message(id, WM_SIZE, SIZE_MINIMIZED, 0);
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED: {
      SDL_Window* sdl_window = SDL_GetWindowFromID(id);
      int width = window.data1, height = window.data2;
      uintptr_t kind = SIZE_RESTORED;
      if (sdl_window != nullptr) {
        SDL_GetWindowSize(sdl_window, &width, &height);
        if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_MAXIMIZED) kind = SIZE_MAXIMIZED;
      }
      queue_event_message(id, WM_SIZE, kind, msg_make_lparam(width, height));
      break;
    }
    default:
      break;
  }
}

void translate_event(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      translate_key(event.key);
      break;
    case SDL_MOUSEMOTION:
      wnd_pointer_seen(event.motion.windowID, event.motion.x, event.motion.y);
      g_buttons = (event.motion.state & SDL_BUTTON_LMASK ? MK_LBUTTON : 0) |
                  (event.motion.state & SDL_BUTTON_RMASK ? MK_RBUTTON : 0) |
                  (event.motion.state & SDL_BUTTON_MMASK ? MK_MBUTTON : 0);
      // As Windows does, the window is asked for its cursor shape ahead of each move.
      queue_event_message(event.motion.windowID, WM_SETCURSOR, event.motion.windowID,
                          msg_make_lparam(int(HTCLIENT), int(WM_MOUSEMOVE)));
      queue_event_message(event.motion.windowID, WM_MOUSEMOVE, mouse_key_state(),
                          msg_make_lparam(event.motion.x, event.motion.y));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const SDL_MouseButtonEvent& button = event.button;
      uintptr_t flag = button_flag(button.button);
      if (flag == 0) break;
      const bool down = button.type == SDL_MOUSEBUTTONDOWN;
      wnd_pointer_seen(button.windowID, button.x, button.y);
      if (down) g_buttons |= flag;
      else g_buttons &= ~flag;
      uint32_t message = flag == MK_LBUTTON   ? (down ? WM_LBUTTONDOWN : WM_LBUTTONUP)
                         : flag == MK_RBUTTON ? (down ? WM_RBUTTONDOWN : WM_RBUTTONUP)
                                              : (down ? WM_MBUTTONDOWN : WM_MBUTTONUP);
      queue_event_message(button.windowID, message, mouse_key_state(),
                          msg_make_lparam(button.x, button.y));
      break;
    }
    case SDL_MOUSEWHEEL: {
      const SDL_MouseWheelEvent& wheel = event.wheel;
      int steps = wheel.y;
      if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED) steps = -steps;
      if (steps == 0) break;
      // The wheel message carries the delta in the high word and the pointer in desktop
      // coordinates.
      int x = wheel.mouseX, y = wheel.mouseY;
      if (SDL_Window* sdl_window = SDL_GetWindowFromID(wheel.windowID)) {
        int left = 0, top = 0;
        SDL_GetWindowPosition(sdl_window, &left, &top);
        x += left;
        y += top;
      }
      uint32_t wparam = (static_cast<uint32_t>(steps * WHEEL_DELTA) << 16) |
                        static_cast<uint32_t>(mouse_key_state());
      queue_event_message(wheel.windowID, WM_MOUSEWHEEL, wparam, msg_make_lparam(x, y));
      break;
    }
    case SDL_WINDOWEVENT:
      translate_window_event(event.window);
      break;
    default:
      break;
  }
}

// Registers the wake event once SDL's events run. Main thread.
void ensure_wake_event() {
  if (g_wake_event.load() != 0 || !sdl_events_running()) return;
  uint32_t type = SDL_RegisterEvents(1);
  if (type != static_cast<uint32_t>(-1)) g_wake_event.store(type);
}

void handle_sdl_event(const SDL_Event& event) {
  if (g_wake_event.load() != 0 && event.type == g_wake_event.load()) return;
  translate_event(event);
}

// Moves every pending SDL event into the queue. Main thread.
void pump_sdl() {
  if (!sdl_events_running()) return;
  ensure_wake_event();
  SDL_Event event;
  while (SDL_PollEvent(&event)) handle_sdl_event(event);
}

bool take_posted(Message* out, WindowId filter, bool remove) {
  for (auto it = g_posted.begin(); it != g_posted.end(); ++it) {
    if (filter != 0 && it->window != filter) continue;
    *out = *it;
    if (remove) g_posted.erase(it);
    return true;
  }
  return false;
}

}  // namespace

int msg_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_main_thread.store(std::this_thread::get_id());
  g_posted.clear();
  g_wake = false;
  g_closed = false;
  g_buttons = 0;
  return 1;
}

void msg_shutdown() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (SentCall* call : g_sent) call->state = SEND_CANCELLED;
  g_sent.clear();
  g_posted.clear();
  g_procs.clear();
  g_wake = false;
  g_closed = true;
  g_changed.notify_all();
}

void msg_set_proc(WindowId window, WndProc proc) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (proc == nullptr) g_procs.erase(window);
  else g_procs[window] = proc;
}

WndProc msg_get_proc(WindowId window) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_procs.find(window);
  return it == g_procs.end() ? nullptr : it->second;
}

void msg_set_quit_check(QuitCheck check) { g_quit_check.store(check); }

int msg_quit_requested() {
  QuitCheck check = g_quit_check.load();
  return check != nullptr && check() != 0 ? 1 : 0;
}

namespace {

// The window an input or window event names (0: none).
WindowId event_window(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT: return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return event.key.windowID;
    case SDL_TEXTINPUT: return event.text.windowID;
    case SDL_TEXTEDITING: return event.edit.windowID;
    case SDL_MOUSEMOTION: return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return event.button.windowID;
    case SDL_MOUSEWHEEL: return event.wheel.windowID;
    default: return 0;
  }
}

}  // namespace

int msg_modal_wait(WindowId modal, void* sdl_event, uint32_t ms) {
  if (!sdl_events_running() || sdl_event == nullptr) return 0;
  ensure_wake_event();
  // Cleared before the work and the quit are looked at, so a kick or a wake that comes
  // after the look pushes a new wake event and ends the wait below.
  g_wake_event_pending.store(false);
  run_main_work();
  if (msg_quit_requested()) return 0;
  SDL_Event event;
  if (!SDL_WaitEventTimeout(&event, int(ms))) return 0;
  if (g_wake_event.load() != 0 && event.type == g_wake_event.load()) return 0;
  const WindowId window = event_window(event);
  if (window == modal && modal != 0) {
    std::memcpy(sdl_event, &event, sizeof event);
    return 1;
  }
  // The owner is disabled while the box is up: what was pressed before it opened is still
  // let go, and its window keeps its paints and its size.
  if (event.type == SDL_WINDOWEVENT || event.type == SDL_MOUSEBUTTONUP || event.type == SDL_KEYUP)
    translate_event(event);
  return 0;
}

int msg_post(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_closed) return 0;
    g_posted.push_back(Message{window, message, wparam, lparam});
  }
  notify_main();
  return 1;
}

int msg_post_quit() { return msg_post(0, WM_QUIT, 0, 0); }

void msg_set_main_work(MainWork work) { g_main_work.store(work); }

void msg_kick() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_kick = true;
  }
  notify_main();
  const Handle pause_wake = g_kick_event.load();
  if (pause_wake != 0) event_set(pause_wake);
}

void msg_pause(uint32_t ms) {
  if (!on_main_thread()) {
    clock_sleep_ms(ms);
    return;
  }
  Handle wake = g_kick_event.load();
  if (wake == 0) {
    wake = event_create(0);
    if (wake == 0) {
      clock_sleep_ms(ms);
      return;
    }
    g_kick_event.store(wake);
  }
  const uint32_t start = clock_ms();
  for (;;) {
    // Reset before the work is looked at: a kick that comes after the look ends the wait.
    event_reset(wake);
    run_main_work();
    const uint32_t passed = clock_ms() - start;
    if (passed >= ms) return;
    wait_one(wake, ms - passed);
  }
}

void msg_wake() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_wake = true;
  }
  notify_main();
}

int msg_peek(Message* out, WindowId filter, int remove) {
  run_sent_calls();
  run_main_work();
  pump_sdl();
  std::lock_guard<std::mutex> lock(g_mutex);
  return take_posted(out, filter, remove != 0) ? 1 : 0;
}

int msg_get(Message* out) {
  for (;;) {
    // Sent calls run window procedures, which may wait for locks: no frame is lent to the
    // main thread while they run. Everywhere else in here it is, and it is shown before the
    // next sent call runs or msg_get returns.
    presenter_main_waiting(0);
    run_sent_calls();
    presenter_main_waiting(1);
    run_main_work();
    pump_sdl();
    const bool sdl = sdl_events_running() && g_wake_event.load() != 0;
    // Cleared before the queues are looked at, so a post that comes after the look pushes
    // a new wake event.
    if (sdl) g_wake_event_pending.store(false);
    int result = -1;
    {
      std::unique_lock<std::mutex> lock(g_mutex);
      bool found = false;
      if (g_closed) {
        *out = Message{0, WM_QUIT, 0, 0};
        result = 0;
      } else {
        found = take_posted(out, 0, true);
        if (!found && g_wake) {
          *out = Message{0, WM_NULL, 0, 0};
          found = true;
        }
      }
      if (found) {
        // Whatever is returned brings the main loop round, which is what a wake asks for.
        g_wake = false;
        result = out->message == WM_QUIT ? 0 : 1;
      }
      // Work handed over after the hook ran: run it before sleeping.
      if (result < 0 && (!g_sent.empty() || g_kick)) continue;
      auto ready = [] { return !g_posted.empty() || !g_sent.empty() || g_wake || g_kick || g_closed; };
      if (result < 0 && !sdl) {
        // SDL running without a wake event (none could be registered): look at its
        // events every few milliseconds.
        if (sdl_events_running()) g_changed.wait_for(lock, std::chrono::milliseconds(5), ready);
        else g_changed.wait(lock, ready);
        continue;
      }
      if (result < 0 && virtual_video()) {
        // SDL would look at its events every millisecond; so does this wait, which also ends
        // at once on a post or a kick.
        g_changed.wait_for(lock, std::chrono::milliseconds(1), ready);
        continue;
      }
    }
    if (result >= 0) {
      presenter_main_waiting(0);
      return result;
    }
    SDL_Event event;
    if (SDL_WaitEvent(&event)) handle_sdl_event(event);
  }
}

intptr_t msg_dispatch(const Message* message) {
  if (message == nullptr) return 0;
  WndProc proc = msg_get_proc(message->window);
  if (proc == nullptr) return msg_default(message->window, message->message, message->wparam, message->lparam);
  return proc(message->window, message->message, message->wparam, message->lparam);
}

intptr_t msg_default(WindowId window, uint32_t message, uintptr_t, intptr_t) {
  switch (message) {
    case WM_CLOSE:
      wnd_destroy(window);
      return 0;
    case WM_SETCURSOR:
      wnd_cursor_set_shape(IDC_ARROW);
      return 1;
    default:
      return 0;
  }
}

namespace {

// Queues the call for the main thread and waits for it; 0 when it was given up (a quit
// before the main thread started it, or msg_shutdown), else the call's result.
intptr_t send_and_wait(SentCall* call) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_closed) return 0;
    g_sent.push_back(call);
  }
  notify_main();
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    if (call->state == SEND_DONE) return call->result;
    if (call->state == SEND_CANCELLED) return 0;
    if (call->state == SEND_QUEUED) {
      QuitCheck check = g_quit_check.load();
      if (check != nullptr && check() != 0) {
        for (auto it = g_sent.begin(); it != g_sent.end(); ++it) {
          if (*it == call) {
            g_sent.erase(it);
            break;
          }
        }
        return 0;
      }
    }
    // Woken by every change of the queues and by msg_wake; the timeout also catches a quit
    // that was flagged without a wake.
    g_changed.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace

intptr_t msg_send(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (on_main_thread()) {
    Message direct{window, message, wparam, lparam};
    return msg_dispatch(&direct);
  }
  SentCall call{Message{window, message, wparam, lparam}, nullptr, nullptr, 0, SEND_QUEUED};
  return send_and_wait(&call);
}

int msg_call(MainCall work, void* data) {
  if (work == nullptr) return 0;
  if (on_main_thread()) {
    work(data);
    return 1;
  }
  SentCall call{Message{0, WM_NULL, 0, 0}, work, data, 0, SEND_QUEUED};
  return send_and_wait(&call) != 0 ? 1 : 0;
}
