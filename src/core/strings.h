// The program's string table: every message box takes its text from here.
#pragma once
#include <cstdint>

constexpr int STR_TITLE = 103;
constexpr int STR_SOUND_FAILED = 104;
constexpr int STR_NO_INTERPOLATION = 105;
constexpr int STR_NO_DEVICE = 106;
constexpr int STR_WINDOW_CLASS = 109;
constexpr int STR_QUIT_QUESTION = 111;
constexpr int STR_STOP_MOVIE_QUESTION = 112;
constexpr int STR_LOAD_FAILED = 113;
constexpr int STR_CPU_WARNING = 122;

// Copies entry `id` in the game's code page into buffer (NUL-terminated, cut to fit);
// returns the length copied, 0 for an unknown entry.
int string_load(int id, char* buffer, int size);

// A message box with the text of a string-table entry and the caption of entry 103.
int show_message_box(void* owner, int entry, uint32_t type);
// The box that show_message_box opens (code-page text; returns IDOK, IDYES, IDNO...);
// tests answer in its place.
extern int (*g_message_box)(uint32_t owner, const char* text, const char* caption, uint32_t type);
