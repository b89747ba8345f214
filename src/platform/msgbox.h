// Message boxes with the Windows types and answers. Text and caption are code-page text.
// A box is a modal window of its own, owned by the given window and centred over it: the
// caption is its title, the text is drawn with the engine's font backend (a face for the
// game's code page), beside the icon the type asks for, over a row of buttons labelled as
// the game's language labels them. Without a display (no video, SDL's dummy or offscreen
// driver, or OSTREVAN_NO_DIALOGS set in the environment) the caption and text go to
// standard error in UTF-8 and the box answers with its default button at once.
#pragma once
#include <cstdint>

#include "platform/font.h"
#include "platform/message.h"

// Buttons.
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_RETRYCANCEL = 0x5;
constexpr uint32_t MB_CANCELTRYCONTINUE = 0x6;
constexpr uint32_t MB_TYPEMASK = 0xF;
// Icons.
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_ICONMASK = 0xF0;
// Default button (the first unless one of these is given).
constexpr uint32_t MB_DEFBUTTON1 = 0x000;
constexpr uint32_t MB_DEFBUTTON2 = 0x100;
constexpr uint32_t MB_DEFBUTTON3 = 0x200;
constexpr uint32_t MB_DEFMASK = 0xF00;
constexpr uint32_t MB_TOPMOST = 0x40000;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// Shows the box (owner may be 0) and returns the answer. The focus starts on the default
// button. Enter answers with the focused button, Tab and the arrow keys move the focus, a
// button's letter (Y, N, A, R, I, T, C) answers with it, and Esc or closing the window
// answers Cancel, else No, else OK for a lone OK (Abort/Retry/Ignore only by its buttons).
// A click answers with the button pressed and let go. While the box is up the frames other
// threads hand to the main thread are still shown, and a quit (msg_quit_requested) closes
// it with the default button; a box asked for while a quit is pending prints as without a
// display. While the video runs, a box asked for on another thread is shown by the main
// thread and the asking thread waits for the answer; a quit before the box opens (or
// msg_shutdown) answers the default button.
int msgbox_show(WindowId owner, const char* text, const char* caption, uint32_t type);
// The answer of the default button of a box of this type.
int msgbox_default_answer(uint32_t type);
// What shows the box on the thread that owns the video: null for the box window, or the
// print to standard error without a display. Tests put in their own to see where and how often
// a box is shown.
typedef int (*MsgboxShow)(WindowId owner, const char* text, const char* caption, uint32_t type);
void msgbox_set_show(MsgboxShow show);

// Where the parts of a box lie, in its client coordinates.
struct MsgboxRect {
  int x, y, width, height;
};
struct MsgboxLayout {
  int width, height;     // the client area
  int icon;              // the MB_ICON* kind, 0 for none
  MsgboxRect icon_rect;  // empty without an icon
  MsgboxRect text_rect;  // the text's lines, line_height apart from its top
  int line_height;
  int ascent;            // from a line's top to its baseline
  int line_count;
  int button_count;
  MsgboxRect buttons[3];  // left to right
  int answers[3];         // the answer of each button
  int default_button;     // the index of the default button
};
// The face the boxes write with: a UI face of the game's code page.
void msgbox_font(FontDesc* desc);
// Lays out a box of this text and type with the FreeType backend; 0 when it has no face.
int msgbox_layout(const char* text, uint32_t type, MsgboxLayout* out);

// One line on standard error, "ostrevan: " and the code-page text in UTF-8: a failure the
// player must hear of that has no box (a game that does not start, a save not written).
void msgbox_print_line(const char* text);
// How many lines and boxes went to standard error so far (a box shown without a display
// counts): a caller tells by it whether a failure was already reported.
unsigned msgbox_print_count();
