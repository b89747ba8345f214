// The word tables of fonts, shared by LoadFont and SetFont: weight words (tested in order as
// prefixes) and shadow direction words (whole words); and the text engine's entries into the
// script (VALUE tags, read marks, blocks, comments and inline code threads).
#pragma once

struct FontWord {
  const char* word;
  int value;
};

constexpr int FONT_WEIGHT_WORD_COUNT = 10;
constexpr int FONT_SHADOW_WORD_COUNT = 9;
extern const FontWord FONT_WEIGHT_WORDS[FONT_WEIGHT_WORD_COUNT];
extern const FontWord FONT_SHADOW_WORDS[FONT_SHADOW_WORD_COUNT];

// The weight of an argument, upper-cased in a copy first: the first word that begins it,
// else the value of an integer text, else 400. The argument is never changed.
int font_weight_of(const char* text);
// The shadow flags of an argument, upper-cased in a copy: the word it equals, else 0.
int font_shadow_of(const char* text);

// Fills the text engine's script entries (done once when the process starts).
void script_text_install();
