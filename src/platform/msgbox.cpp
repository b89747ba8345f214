// Message boxes through SDL, or on standard error when there is no display.
#include "platform/msgbox.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/window.h"

namespace {

struct ButtonSet {
  int count;
  int answers[3];
};

ButtonSet buttons_of(uint32_t type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {2, {IDOK, IDCANCEL, 0}};
    case MB_ABORTRETRYIGNORE: return {3, {IDABORT, IDRETRY, IDIGNORE}};
    case MB_YESNOCANCEL: return {3, {IDYES, IDNO, IDCANCEL}};
    case MB_YESNO: return {2, {IDYES, IDNO, 0}};
    case MB_RETRYCANCEL: return {2, {IDRETRY, IDCANCEL, 0}};
    case MB_CANCELTRYCONTINUE: return {3, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    default: return {1, {IDOK, 0, 0}};
  }
}

const char* label_of(int answer) {
  switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDTRYAGAIN: return "Try Again";
    default: return "Continue";
  }
}

int default_index(uint32_t type, const ButtonSet& set) {
  int index = static_cast<int>((type & MB_DEFMASK) >> 8);
  return index < set.count ? index : 0;
}

// The answer of Esc or the close box: Cancel, OK for a lone OK button, else the default.
int escape_answer(uint32_t type, const ButtonSet& set) {
  for (int i = 0; i < set.count; ++i) {
    if (set.answers[i] == IDCANCEL) return IDCANCEL;
  }
  if (set.count == 1) return set.answers[0];
  return set.answers[default_index(type, set)];
}

std::string to_utf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  if (!cp_to_utf8(text, std::strlen(text), out)) out = text;
  return out;
}

std::atomic<unsigned> g_printed{0};

void print_box(const std::string& caption, const std::string& text) {
  g_printed.fetch_add(1);
  std::fputs(caption.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool dialogs_disabled() {
  const char* value = std::getenv("OSTREVAN_NO_DIALOGS");
  return value != nullptr && value[0] != '\0';
}

bool real_display() {
  const char* driver = wnd_video_driver();
  return driver != nullptr && std::strcmp(driver, "dummy") != 0 &&
         std::strcmp(driver, "offscreen") != 0;
}

std::atomic<MsgboxShow> g_show{nullptr};

int show_here(WindowId owner, const char* text, const char* caption, uint32_t type);

// A box handed to the main thread; it lives on the asking thread's stack.
struct BoxRequest {
  WindowId owner;
  const char* text;
  const char* caption;
  uint32_t type;
  int answer;
};

int show_box(WindowId owner, const char* text, const char* caption, uint32_t type) {
  MsgboxShow show = g_show.load();
  return show != nullptr ? show(owner, text, caption, type) : show_here(owner, text, caption, type);
}

void show_requested(void* data) {
  BoxRequest* request = static_cast<BoxRequest*>(data);
  request->answer = show_box(request->owner, request->text, request->caption, request->type);
}

}  // namespace

int msgbox_default_answer(uint32_t type) {
  ButtonSet set = buttons_of(type);
  return set.answers[default_index(type, set)];
}

void msgbox_set_show(MsgboxShow show) { g_show.store(show); }

void msgbox_print_line(const char* text) {
  const std::string line = "ostrevan: " + to_utf8(text) + "\n";
  g_printed.fetch_add(1);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

unsigned msgbox_print_count() { return g_printed.load(); }

int msgbox_show(WindowId owner, const char* text, const char* caption, uint32_t type) {
  // Only the thread that owns the video may open a box (SDL's box and its owner window are
  // video calls): other threads hand it over and wait, and the default button answers
  // when the engine quits before the box opened.
  if (wnd_video_ready() && !wnd_on_video_thread()) {
    BoxRequest request{owner, text, caption, type, msgbox_default_answer(type)};
    msg_call(show_requested, &request);
    return request.answer;
  }
  return show_box(owner, text, caption, type);
}

namespace {

// Shows the box on this thread: SDL's box, or the print when there is no display (the
// video is started for the box alone when nothing runs it).
int show_here(WindowId owner, const char* text, const char* caption, uint32_t type) {
  const std::string caption_utf8 = to_utf8(caption);
  const std::string text_utf8 = to_utf8(text);
  const ButtonSet set = buttons_of(type);
  const int fallback = msgbox_default_answer(type);

  bool started_video = false;
  if (!dialogs_disabled() && !wnd_video_ready()) started_video = wnd_init() != 0;
  if (dialogs_disabled() || !real_display()) {
    if (started_video) wnd_quit();
    print_box(caption_utf8, text_utf8);
    return fallback;
  }

  SDL_MessageBoxButtonData buttons[3] = {};
  const int def = default_index(type, set);
  const int escape = escape_answer(type, set);
  for (int i = 0; i < set.count; ++i) {
    buttons[i].buttonid = set.answers[i];
    buttons[i].text = label_of(set.answers[i]);
    if (i == def) buttons[i].flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    if (set.answers[i] == escape && (escape == IDCANCEL || set.count == 1)) {
      buttons[i].flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    }
  }
  uint32_t flags = SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: flags |= SDL_MESSAGEBOX_ERROR; break;
    case MB_ICONWARNING: flags |= SDL_MESSAGEBOX_WARNING; break;
    case MB_ICONQUESTION:
    case MB_ICONINFORMATION: flags |= SDL_MESSAGEBOX_INFORMATION; break;
    default: break;
  }
  SDL_MessageBoxData data = {};
  data.flags = flags;
  data.window = owner != 0 ? SDL_GetWindowFromID(owner) : nullptr;
  data.title = caption_utf8.c_str();
  data.message = text_utf8.c_str();
  data.numbuttons = set.count;
  data.buttons = buttons;
  int pressed = -1;
  const int shown = SDL_ShowMessageBox(&data, &pressed);
  if (started_video) wnd_quit();
  if (shown != 0) {
    print_box(caption_utf8, text_utf8);
    return fallback;
  }
  return pressed < 0 ? escape : pressed;
}

}  // namespace
