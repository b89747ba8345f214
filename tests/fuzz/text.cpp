// Message markup: the input after its first byte is a message text from a script, laid out
// by the message builder, the CreateText builder and both measurers with the fixed-metric
// fake font. The first byte chooses the code page (bit 0: 936), a vertical face (bit 1), a
// narrow box (bit 2) and a ruby rate (bit 3). Nothing may read or write outside the text or
// the object, and every slot index stays below 2,048.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/thread.h"
#include "fake_font.h"
#include "graphics/sprite.h"
#include "platform/codepage.h"
#include "script/cmd_load.h"
#include "script/var.h"
#include "text/font.h"
#include "text/text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!threads_init()) std::abort();
  fake_font_install();
  glyph_cache_init();
  script_text_install();
  std::memset(&g_settings, 0, sizeof g_settings);
  g_settings.font_size = 16;
  g_settings.font_weight = 400;
  g_settings.font_inline = 0xFFFFFF;
  g_text_settings.interval = 30;
  g_text_settings.margin_row = 16;
  std::strcpy(g_text_settings.bad_start, "\x81\x41\x81\x42");
  std::strcpy(g_text_settings.bad_end, "\x81\x75");
  g_text_settings.loaded = 1;
  var_set_string(var_get_or_create("$v"), "<K>x{y}\\<RUBY=a>b</RUBY>");
  var_set_string(var_get_or_create("$long"), std::string(1023, 'w').c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t flags = data[0];
  codepage_set(flags & 1 ? 936 : 932);
  std::strcpy(g_settings.font_face, flags & 2 ? "@Fake" : "Fake");
  g_text_settings.ruby_factor = flags & 8 ? 0.5f : 0.0f;
  const int box = flags & 4 ? 40 : 400;
  // The text as a script holds it: NUL-terminated after its end.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string copy = text;
  char* start = copy.data();
  char* end = start + copy.size();

  int w = 0, h = 0;
  text_measure_message(start, end, &w, &h, 0, 16, box, 200);
  Sprite* surface = sprite_from_new_image(w > 0 && w < 4096 ? w : 1, h > 0 && h < 4096 ? h : 1, 0, 0);
  if (!surface) return 0;
  int x = 0, y = 0;
  TextObject* t = text_build_message(start, nullptr, end, surface, &x, &y, 0, 16, box, 200);
  if (t) {
    for (int i = 0; i < TEXT_SLOTS; i++) {
      if (t->code[i] && (t->code[i] < start || t->code[i] > end)) std::abort();
      if (t->position[i] && (t->position[i] < start || t->position[i] > end)) std::abort();
    }
    text_free(&t);
  }
  surface->release(&surface);

  const std::string plain(text.c_str());
  text_measure(plain.c_str(), &w, &h, box, 100);
  surface = sprite_from_new_image(box, 100, 0, 0);
  if (!surface) return 0;
  t = text_build(surface, plain.c_str(), 2, 8);
  if (t) text_free(&t);
  surface->release(&surface);
  return 0;
}
