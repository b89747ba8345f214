// The text tests' fixture: the fixed-metric fake font (cell 16: single-byte glyphs 8 pixels
// wide advancing 8, double-byte ones 16 advancing 16, ascent 13, top offset 1), the glyph
// cache, default text settings, and helpers that build a message or a CreateText text over a
// transparent surface and describe its slots.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "fake_font.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "scene/object.h"
#include "script/var.h"
#include "text/font.h"
#include "text/text.h"

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_backend_ = fake_font_install();
    threads_init();
    clock_set_test(1000);
    codepage_set(932);
    std::memset(&g_settings, 0, sizeof g_settings);
    std::strcpy(g_settings.font_face, "Fake");
    g_settings.font_size = 16;
    g_settings.font_weight = 400;
    g_settings.font_inline = 0xFFFFFF;
    glyph_cache_init();
    std::memset(&g_text_settings, 0, sizeof g_text_settings);
    g_text_settings.interval = 30;
    g_text_settings.margin_row = 16;
    g_text_settings.loaded = 1;
    hooks_ = g_text_hooks;
    vars_clear_scene();
  }
  void TearDown() override {
    for (Sprite*& s : sprites_)
      if (s) s->release(&s);
    sprites_.clear();
    g_text_hooks = hooks_;
    font_backend_set(previous_backend_);
    codepage_set(932);
    clock_set_source(nullptr);
    threads_shutdown();
  }

  // A transparent surface the test releases at its end.
  Sprite* surface(int w, int h) {
    Sprite* s = sprite_from_new_image(w, h, 0, 0);
    sprites_.push_back(s);
    return s;
  }

  // Builds a message over a 400x200 surface; null when the build fails.
  TextObject* message(const std::string& source, int box_w = 400, int box_h = 200,
                      int* out_x = nullptr, int* out_y = nullptr) {
    source_ = source;
    source_.push_back('\0');
    char* start = source_.data();
    return text_build_message(start, nullptr, start + source.size(), surface(400, 200), out_x,
                              out_y, 0, 16, box_w, box_h);
  }

  // One character per slot: the printed single-byte character, '#' for a double-byte or
  // packed glyph, '_' for a slot without glyph; up to the last used slot.
  static std::string slots(const TextObject* t) {
    int last = -1;
    for (int i = 0; i < TEXT_SLOTS; i++)
      if (t->slots[i].sprite || t->position[i] || t->code[i] || t->voice[i] || t->wait[i] ||
          t->line_break[i])
        last = i;
    std::string out;
    for (int i = 0; i <= last; i++) {
      const TextCharSlot& s = t->slots[i];
      if (!s.sprite) {
        out += '_';
      } else if (s.code >= 0x20 && s.code < 0x7F) {
        out += char(s.code);
      } else {
        out += '#';
      }
    }
    return out;
  }

  std::string source_;
  TextHooks hooks_;
  const FontBackend* previous_backend_ = nullptr;
  std::vector<Sprite*> sprites_;
};

// Frees a text at the end of a scope.
struct TextHolder {
  TextObject* t;
  explicit TextHolder(TextObject* text) : t(text) {}
  ~TextHolder() { text_free(&t); }
  TextObject* operator->() const { return t; }
  TextHolder(const TextHolder&) = delete;
  TextHolder& operator=(const TextHolder&) = delete;
};
