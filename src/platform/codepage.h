// The game's code page: the multibyte text every script, setting and path is written in.
// 932 (Japanese) by default; 936 (Simplified Chinese) is chosen by the environment
// variable OSTREVAN_CODEPAGE=936 or by codepage_set.
#pragma once
#include <cstddef>
#include <string>

int codepage_get();
// Selects 932 or 936; any other value is refused (returns 0).
int codepage_set(int codepage);
// Reads OSTREVAN_CODEPAGE once at start-up; returns the code page in force.
int codepage_init_from_environment();

// 1 when the byte starts a double-byte character in the current code page.
int cp_is_lead(unsigned char byte);
// Length in bytes of the character at text (1 or 2; 1 for a lead byte followed by NUL,
// 0 at the NUL itself). Scanners step by this so they never pass a NUL.
size_t cp_char_len(const char* text);

// Conversions between the code page and UTF-8. Characters that have no counterpart become
// '?'. Return 1 on success, 0 when the converter is unavailable.
int cp_to_utf8(const char* text, size_t length, std::string& out);
int utf8_to_cp(const char* text, size_t length, std::string& out);
