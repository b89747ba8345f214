// Message boxes with the Windows types and answers. Text and caption are code-page text.
// Without a display (no video, SDL's dummy or offscreen driver, or OSTREVAN_NO_DIALOGS set
// in the environment) the caption and text go to standard error in UTF-8 and the box
// answers with its default button at once.
#pragma once
#include <cstdint>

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

// Shows the box (owner may be 0) and returns the answer. Closing the box without a button
// answers Cancel when it has one, else OK for an OK box, else the default button.
// While the video runs, a box asked for on another thread is shown by the main thread and
// the asking thread waits for the answer; a quit before the box opens (or msg_shutdown)
// answers the default button.
int msgbox_show(WindowId owner, const char* text, const char* caption, uint32_t type);
// The answer of the default button of a box of this type.
int msgbox_default_answer(uint32_t type);
// What shows the box on the thread that owns the video: null for SDL's box, or the print
// to standard error without a display. Tests put in their own to see where and how often
// a box is shown.
typedef int (*MsgboxShow)(WindowId owner, const char* text, const char* caption, uint32_t type);
void msgbox_set_show(MsgboxShow show);

// One line on standard error, "ostrevan: " and the code-page text in UTF-8: a failure the
// player must hear of that has no box (a game that does not start, a save not written).
void msgbox_print_line(const char* text);
// How many lines and boxes went to standard error so far (a box shown without a display
// counts): a caller tells by it whether a failure was already reported.
unsigned msgbox_print_count();
