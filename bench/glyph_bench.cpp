// A glyph sprite of a cached glyph (2,000 glyphs of the font cached) beside a bare FreeType
// load and render of the same glyph at the same size, so what the cache saves is a measured
// ratio; and the font layer's glyph for codes the face lacks (its missing glyph, a control
// code's blank) beside one it has, which must cost no more.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/thread.h"
#include "platform/codepage.h"
#include "platform/font.h"
#include "ratio.h"
#include "text/font.h"

namespace {

const char kFace[] = "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E";  // ＭＳ Ｐゴシック
constexpr int kHeight = 24;
constexpr int kCached = 2000;

Font g_font;
std::vector<int> g_codes;
int g_probe = 0;  // the code the benchmarks draw: the last one cached

// 2,000 kanji of the first level (0x889F on, trail bytes 0x40..0xFC without 0x7F).
void cache_glyphs() {
  threads_init();
  codepage_set(932);
  glyph_cache_init();
  g_font.buffer = static_cast<uint8_t*>(mem_alloc(FONT_BUFFER_BYTES));
  if (!font_create(&g_font, kFace, kHeight, 400, 0, 0, 0)) {
    std::fprintf(stderr, "glyph_bench: the font cannot be made\n");
    return;
  }
  for (int lead = 0x88; lead <= 0x9F && int(g_codes.size()) < kCached; lead++)
    for (int trail = 0x40; trail <= 0xFC && int(g_codes.size()) < kCached; trail++) {
      if (trail == 0x7F || (lead == 0x88 && trail < 0x9F)) continue;
      int code = lead << 8 | trail;
      if (glyph_cache_add(&g_font, code) > 0) g_codes.push_back(code);
    }
  g_probe = g_codes.empty() ? 0x82A0 : g_codes.back();
}

void BM_SpriteFromCachedGlyph(benchmark::State& state) {
  ratio_run_batched(state, [] {
    Sprite* sprite = sprite_from_glyph(&g_font, g_probe);
    benchmark::DoNotOptimize(sprite);
    if (sprite) sprite->release(&sprite);
  });
  state.counters["cached"] = double(glyph_cache_count());
}

void BM_FreeTypeLoadRender(benchmark::State& state) {
  char path[512];
  if (!font_resolve(&g_font.desc, path, sizeof path, nullptr, 0)) {
    state.SkipWithError("no font file");
    return;
  }
  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) || FT_New_Face(library, path, 0, &face)) {
    state.SkipWithError("FreeType failed");
    return;
  }
  FT_Set_Pixel_Sizes(face, 0, kHeight);
  std::string utf8;
  char bytes[2] = {char(g_probe >> 8), char(g_probe & 0xFF)};
  cp_to_utf8(bytes, 2, utf8);
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  FT_ULong cp = utf8.size() == 3 ? FT_ULong((s[0] & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F))
                                 : 0x3042;
  ratio_run_batched(state, [&] {
    FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP);
    benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
  });
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

// One glyph from the font layer: its size, then its coverage.
void outline(uint32_t code, std::vector<uint8_t>& buffer) {
  GlyphMetrics m{};
  const uint32_t need = g_font_backend->glyph_outline(g_font.handle, code, GLYPH_UPRIGHT, &m, 0, nullptr);
  if (need != GLYPH_ERROR && need > 0 && need <= buffer.size())
    g_font_backend->glyph_outline(g_font.handle, code, GLYPH_UPRIGHT, &m, uint32_t(need), buffer.data());
  benchmark::DoNotOptimize(m);
}

// A kanji the face has, beside codes it lacks: a character of the user-defined area (the
// face's missing glyph) and a tab (a blank).
void BM_OutlineNormal(benchmark::State& state) {
  std::vector<uint8_t> buffer(FONT_BUFFER_BYTES);
  ratio_run_batched(state, [&] { outline(uint32_t(g_probe), buffer); });
}
void BM_OutlineMissing(benchmark::State& state) {
  std::vector<uint8_t> buffer(FONT_BUFFER_BYTES);
  ratio_run_batched(state, [&] { outline(0xF040, buffer); });
}
void BM_OutlineControl(benchmark::State& state) {
  std::vector<uint8_t> buffer(FONT_BUFFER_BYTES);
  ratio_run_batched(state, [&] { outline('\t', buffer); });
}

}  // namespace

int main(int argc, char** argv) {
  cache_glyphs();
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("sprite_from_glyph_cached" + round).c_str(),
                                 BM_SpriteFromCachedGlyph)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("freetype_load_render" + round).c_str(), BM_FreeTypeLoadRender)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("outline_normal" + round).c_str(), BM_OutlineNormal)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("outline_missing" + round).c_str(), BM_OutlineMissing)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("outline_control" + round).c_str(), BM_OutlineControl)
        ->Unit(benchmark::kNanosecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "sprite_from_glyph, cached / FreeType load and render",
              "sprite_from_glyph_cached", "freetype_load_render", 0.1);
  for (const char* other : {"outline_missing", "outline_control"})
    print_ratio(reporter, std::string(other) + " / outline_normal", other, "outline_normal", 1.0);
  glyph_cache_init();
  font_destroy(&g_font);
  return 0;
}
