// Glyphs: measuring, rendering into coverage and pixels, and the cache of rendered glyphs.
#include <climits>
#include <cstring>
#include <unordered_map>

#include "core/mem.h"
#include "core/thread.h"
#include "graphics/image.h"
#include "platform/codepage.h"
#include "scene/object.h"
#include "text/font.h"

namespace {

// Rounds up to a multiple of 4, the pitch of a coverage row: 5 gives 8 and 8 stays 8.
uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }

// Row count is the coverage size divided by the padded row width. With black_box_x 10 the pitch is
// 12, so 240 bytes give 20 rows. A zero-width black box gives 0 rows instead of dividing by zero.
uint32_t rows_of(const GlyphMetrics& m, uint32_t size) {
  uint32_t pitch = round4(m.black_box_x);
  return pitch ? size / pitch : 0;
}

// The size query and the data call for one glyph into the font's buffer. Returns the
// coverage size, or -1 when the glyph cannot be had or would not fit the buffer (a short
// buffer is refused, as GDI refuses it).
int64_t fetch(Font* font, uint32_t code, int turn, GlyphMetrics* m) {
  // The first call, with no buffer, only reports the size needed. An oversized glyph is refused
  // before the second call can write into font->buffer. A size of 0 returns without a second call,
  // so the buffer keeps its earlier bytes.
  const FontBackend* b = g_font_backend;
  // Zeroed first so the caller never reads stale metrics after an early return.
  std::memset(m, 0, sizeof *m);
  uint32_t need = b->glyph_outline(font->handle, code, turn, m, 0, nullptr);
  if (need == GLYPH_ERROR || need > FONT_BUFFER_BYTES) return -1;
  if (need == 0) return 0;
  uint32_t got = b->glyph_outline(font->handle, code, turn, m, FONT_BUFFER_BYTES, font->buffer);
  // The size is checked again because the data call reports its own count.
  if (got == GLYPH_ERROR || got > FONT_BUFFER_BYTES) return -1;
  return got;
}

// Only the size query: the metrics and the coverage size, or -1.
int64_t query(Font* font, uint32_t code, int turn, GlyphMetrics* m) {
  // Unlike fetch, nothing is written to font->buffer, and a size larger than the buffer is still
  // returned.
  std::memset(m, 0, sizeof *m);
  uint32_t need = g_font_backend->glyph_outline(font->handle, code, turn, m, 0, nullptr);
  if (need == GLYPH_ERROR) return -1;
  return need;
}

void store_pixel(uint8_t* pixels, int width, int x, int y, uint32_t value) {
  // Four bytes per pixel, rows width pixels apart. The index is widened to size_t before
  // multiplying, and memcpy allows an unaligned destination.
  std::memcpy(pixels + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4, &value, 4);
}

uint32_t load_pixel(const uint8_t* pixels, int width, int x, int y) {
  uint32_t value;
  std::memcpy(&value, pixels + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4, 4);
  return value;
}

// Turns the buffer's coverage (0..64) into alpha (4c - 1, 0 stays 0) and writes the covered
// pixels at (col0, row0) of the destination, clipped to it. The bar fix copies the third
// covered pixel of each row onto the two pixels before it.
void write_glyph(Font* font, const GlyphMetrics& m, uint32_t size, uint8_t* pixels, int width,
                 int height, int col0, int row0, bool bar_fix) {
  uint32_t pitch = round4(m.black_box_x);
  uint32_t rows = rows_of(m, size);
  // The top byte is dropped so the alpha can take bits 24 to 31.
  uint32_t colour = static_cast<uint32_t>(font->inline_colour) & 0xFFFFFFu;
  for (uint32_t r = 0; r < rows; r++) {
    uint8_t* src = font->buffer + r * pitch;
    int64_t y = int64_t(row0) + r;
    bool row_in = y >= 0 && y < height;
    int covered = 0;
    for (uint32_t c = 0; c < m.black_box_x && c < pitch; c++) {
      unsigned v = src[c];
      if (v == 0) continue;
      // Coverage above GLYPH_LEVELS counts as full, so 64 gives 4*64-1 = 255 and 1 gives 3.
      if (v > GLYPH_LEVELS) v = GLYPH_LEVELS;
      uint32_t alpha = 4 * v - 1;
      // The buffer is rewritten to alpha even for clipped pixels. glyph_cache_add later copies it,
      // so the cache holds alpha, not raw coverage.
      src[c] = static_cast<uint8_t>(alpha);
      int64_t x = int64_t(col0) + c;
      if (!row_in || x < 0 || x >= width) continue;
      store_pixel(pixels, width, int(x), int(y), alpha << 24 | colour);
      // Only pixels written in this row are counted. If columns 4, 5 and 6 are covered, column 6's
      // pixel is copied onto 4 and 5. When blank columns come between, pixels that were never
      // covered are overwritten too.
      if (bar_fix && ++covered == 3) {
        uint32_t value = load_pixel(pixels, width, int(x), int(y));
        for (int64_t k = x - 2; k < x; k++)
          if (k >= 0) store_pixel(pixels, width, int(k), int(y), value);
      }
    }
  }
}

// Rows between the two glyphs of a pair, by the pair and the LOGFONT height.
int pair_gap(int code, int height) {
  // Height 40 picks column 0, 32 picks column 1, and any other height picks column 2. For example,
  // a bang-query pair at height 32 leaves 7 rows.
  int column = height == 40 ? 0 : height == 32 ? 1 : 2;
  static const int kBangBang[3] = {12, 12, 6}, kBangQuery[3] = {8, 7, 4},
                   kQueryBang[3] = {4, 3, 2};
  switch (code) {
    case CHAR_PAIR_BANG_BANG: return kBangBang[column];
    case CHAR_PAIR_BANG_QUERY: return kBangQuery[column];
    case CHAR_PAIR_QUERY_BANG: return kQueryBang[column];
    default: return height == 40 ? 2 : 1;
  }
}

// Rows from the slot top to the pair, reported by glyph_get_metrics as the slot's top.
int pair_top(int code) {
  switch (code) {
    case CHAR_PAIR_BANG_BANG:
    case CHAR_PAIR_QUERY_BANG: return 4;
    case CHAR_PAIR_QUERY_QUERY: return 1;
    default: return 2;
  }
}

// A font also needs its buffer, because fetch and write_glyph use it.
bool usable(const Font* font) { return font && font->handle && font->buffer; }

}  // namespace

int glyph_render(Font* font, GlyphMetrics* metrics, uint8_t* pixels, int width, int height,
                 int code) {
  // Returns 1 on success and 0 on failure; on failure metrics and font->glyph are left unchanged.
  if (!usable(font) || !pixels || width <= 0 || height <= 0) return 0;
  GlyphMetrics m;
  if (char_is_pair(code)) {
    // Turned on its side the pair reads upwards: the second character (low 16 bits) on
    // top, the first below it.
    uint32_t top = uint32_t(code) & 0xFFFF, below = uint32_t(code) >> 16;
    int64_t size = fetch(font, top, GLYPH_TURNED, &m);
    if (size < 0) return 0;
    // A '?' is drawn one column to the right (col0 = 1). The lower glyph starts below the upper
    // one's rows plus the pair gap.
    write_glyph(font, m, uint32_t(size), pixels, width, height, top == '?', 0, false);
    int row0 = int(rows_of(m, uint32_t(size))) + pair_gap(code, font->desc.height);
    size = fetch(font, below, GLYPH_TURNED, &m);
    if (size < 0) return 0;
    write_glyph(font, m, uint32_t(size), pixels, width, height, below == '?', row0, false);
    // m now holds the lower glyph, so the stored metrics describe it, with black_box_y set to its
    // row count.
    m.black_box_y = rows_of(m, uint32_t(size));
  } else if (font_is_blank(code)) {
    // A blank only takes its metrics, zeroed if the query fails, and draws nothing. This branch
    // always reports success.
    if (query(font, uint32_t(code), GLYPH_UPRIGHT, &m) < 0) std::memset(&m, 0, sizeof m);
    std::memset(font->buffer, 0, 4);  // a blit of the blank shows nothing
  } else {
    int64_t size = fetch(font, uint32_t(code), GLYPH_UPRIGHT, &m);
    if (size < 0) return 0;
    // The bar fix applies to this single code, and only under code page 932.
    bool bar_fix = code == 0x815C && codepage_get() == 932;
    write_glyph(font, m, uint32_t(size), pixels, width, height, 0, 0, bar_fix);
    m.black_box_y = rows_of(m, uint32_t(size));
  }
  font->glyph = m;
  if (metrics) *metrics = m;
  return 1;
}

int glyph_measure(Font* font, int code, int* width, int* height) {
  if (!usable(font) || !width || !height) return 0;
  GlyphMetrics m;
  if (char_is_pair(code)) {
    GlyphMetrics m2;
    int64_t s1 = query(font, uint32_t(code) & 0xFFFF, GLYPH_TURNED, &m);
    int64_t s2 = query(font, uint32_t(code) >> 16, GLYPH_TURNED, &m2);
    // Pair size: the wider of the two padded widths, and both row counts plus 8.
    if (s1 < 0 || s2 < 0) return 0;
    *width = int(std::max(round4(m.black_box_x), round4(m2.black_box_x)));
    *height = int(rows_of(m, uint32_t(s1)) + rows_of(m2, uint32_t(s2))) + 8;
    return 1;
  }
  int64_t size = query(font, uint32_t(code), GLYPH_UPRIGHT, &m);
  if (size < 0) return 0;
  // A blank or empty glyph gets at least a 1 by 1 cell, so an image can always be created for it.
  if (font_is_blank(code) || size == 0) {
    // A blank, or a glyph without pixels (a control code): a cell of nothing.
    *width = m.cell_inc_x > 0 ? m.cell_inc_x : 1;
    *height = font->metrics.height > 0 ? font->metrics.height : 1;
  } else {
    *width = int(round4(m.black_box_x));
    *height = int(rows_of(m, uint32_t(size)));
  }
  return 1;
}

int glyph_get_metrics(Font* font, int code, GlyphSlotMetrics* out) {
  if (!usable(font) || !out) return 0;
  std::memset(out, 0, sizeof *out);
  GlyphMetrics m;
  if (char_is_pair(code)) {
    GlyphMetrics m1;
    int64_t s1 = query(font, uint32_t(code) & 0xFFFF, GLYPH_TURNED, &m1);
    // m holds the lower glyph (high 16 bits), and the origin and advances come from it.
    // text_height is rows1 plus the full height: rows of 10 and 12 give a height of 22 and a
    // text_height of 32.
    int64_t s2 = query(font, uint32_t(code) >> 16, GLYPH_TURNED, &m);
    if (s1 < 0 || s2 < 0) return 0;
    int rows1 = int(rows_of(m1, uint32_t(s1)));
    out->origin_x = m.origin_x;
    out->width = int(std::max(round4(m1.black_box_x), round4(m.black_box_x)));
    out->height = rows1 + int(rows_of(m, uint32_t(s2)));
    out->text_height = rows1 + out->height;
    out->top = pair_top(code);
  } else {
    int64_t size = query(font, uint32_t(code), GLYPH_UPRIGHT, &m);
    if (size < 0) return 0;
    out->origin_x = m.origin_x;
    // The distance from the line top to the glyph, using the font ascent and the glyph's origin_y.
    out->top = font->metrics.ascent - m.origin_y;
    out->width = int(round4(m.black_box_x));
    // A blank may have a coverage size of 0, so its reported black box height is used instead.
    out->height = font_is_blank(code) ? int(m.black_box_y) : int(rows_of(m, uint32_t(size)));
    out->text_height = font->metrics.height;
  }
  // A zero horizontal advance falls back to the padded width.
  out->advance_x = m.cell_inc_x ? m.cell_inc_x : out->width;
  out->advance_y = m.cell_inc_y;
  return 1;
}

// ---- The cache ----

namespace {

// Entries form a doubly linked list after g_head, indexed by key, by id and by image.
struct GlyphCacheEntry {
  int hash;
  int code;
  int id;
  uint8_t* coverage;      // the rendered glyph's alpha rows (black box width rounded to 4)
  uint32_t coverage_bytes;
  Image* image;
  GlyphMetrics metrics;
  TextMetrics text_metrics;
  // The attributes behind the hash: a lookup matches them all, so fonts whose hashes collide
  // never share glyphs.
  int style, inline_colour, outline_colour;
  FontDesc desc;
  int shares;             // glyph sprites over the image
  int retired;            // removed while shared: freed with its last share
  GlyphCacheEntry* prev;
  GlyphCacheEntry* next;
};

// The sentinel head has id -1; it is never freed or indexed.
GlyphCacheEntry g_head = {0, 0, -1, nullptr, 0, nullptr, {}, {}, 0, 0, 0, {}, 0, 0, nullptr,
                          nullptr};
GlyphCacheEntry* g_tail = &g_head;
int g_last_id = 0;
int g_count = 0;
// Indexes of the list by key, id and image; they live as long as the process.
auto& g_by_key = *new std::unordered_multimap<uint64_t, GlyphCacheEntry*>;
auto& g_by_id = *new std::unordered_map<int, GlyphCacheEntry*>;
auto& g_by_image = *new std::unordered_map<const Image*, GlyphCacheEntry*>;

uint64_t key_of(int hash, int code) {
  // The hash goes in the high 32 bits and the code in the low 32 bits. Fonts with equal hashes
  // share a key, hence the multimap and same_attributes.
  return uint64_t(uint32_t(hash)) << 32 | uint32_t(code);
}

bool same_attributes(const GlyphCacheEntry* e, const Font* font) {
  const FontDesc& a = e->desc;
  const FontDesc& b = font->desc;
  return e->style == font->style && e->inline_colour == font->inline_colour &&
         e->outline_colour == font->outline_colour && a.height == b.height &&
         a.weight == b.weight && a.italic == b.italic && a.underline == b.underline &&
         a.strike_out == b.strike_out && std::strncmp(a.face, b.face, sizeof a.face) == 0;
}

GlyphCacheEntry* lookup(const Font* font, int code) {
  auto range = g_by_key.equal_range(key_of(font_hash(font), code));
  for (auto it = range.first; it != range.second; ++it)
    if (same_attributes(it->second, font)) return it->second;
  return nullptr;
}

// The caller must unlink the entry first; this removes it only from the image index.
void free_entry(GlyphCacheEntry* e) {
  g_by_image.erase(e->image);
  if (e->image) image_release(&e->image);
  mem_free(e->coverage);
  mem_free(e);
}

// The image index is left alone, so a retired entry can still be found by glyph_sprite_release.
void unlink(GlyphCacheEntry* e) {
  if (e->prev) e->prev->next = e->next;
  if (e->next) e->next->prev = e->prev;
  if (g_tail == e) g_tail = e->prev;
  e->prev = e->next = nullptr;
  auto range = g_by_key.equal_range(key_of(e->hash, e->code));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == e) {
      g_by_key.erase(it);
      break;
    }
  g_by_id.erase(e->id);
  g_count--;
}

int next_id() {
  do {
    // Ids wrap from INT_MAX back to 1 and skip ids still in use, so 0 and -1 are never handed out.
    g_last_id = g_last_id == INT_MAX ? 1 : g_last_id + 1;
  } while (g_by_id.count(g_last_id));
  return g_last_id;
}

// A new image of the glyph's size (4 pixels more each way for a styled font) with the glyph
// rendered into it; null on failure.
Image* render_image(Font* font, int code, GlyphMetrics* metrics) {
  // The size comes from glyph_measure; styled fonts get 4 extra pixels in each direction.
  int width = 0, height = 0;
  if (!glyph_measure(font, code, &width, &height)) return nullptr;
  if (font->style & FONT_STYLE_ANY) {
    width += 4;
    height += 4;
  }
  Image* image = image_create(width, height, 0, 0);
  if (!image) return nullptr;
  if (!glyph_render(font, metrics, image->pixels, image->width, image->height, code)) {
    image_release(&image);
    return nullptr;
  }
  return image;
}

Image* glyph_sprite_image(Font* font, int code, int* shared) {
  *shared = 0;
  if (!usable(font)) return nullptr;
  LockGuard lock(LOCK_TEXT);
  // On a hit the cached image is shared and counted. On a miss a new image is rendered but not
  // added to the cache, and *shared stays 0.
  if (GlyphCacheEntry* e = lookup(font, code)) {
    e->shares++;
    *shared = 1;
    return e->image;
  }
  return render_image(font, code, nullptr);
}

int glyph_sprite_release(Sprite** holder) {
  if (!holder || !*holder) return 0;
  {
    LockGuard lock(LOCK_TEXT);
    auto it = g_by_image.find((*holder)->image);
    if (it != g_by_image.end()) {
      GlyphCacheEntry* e = it->second;
      if (e->shares > 0) e->shares--;
      // A retired entry is freed by its last release; a live entry stays cached at zero shares.
      if (e->retired && e->shares == 0) free_entry(e);
    }
  }
  (*holder)->owns_image = 0;
  (*holder)->image = nullptr;
  return sprite_release(holder);
}

}  // namespace

int glyph_cache_init() {
  LockGuard lock(LOCK_TEXT);
  // Entries still shared are unlinked and retired rather than freed, so their images stay valid
  // until released.
  while (g_head.next) {
    GlyphCacheEntry* e = g_head.next;
    unlink(e);
    if (e->shares > 0)
      e->retired = 1;
    else
      free_entry(e);
  }
  g_head = GlyphCacheEntry{};
  g_head.id = -1;
  g_tail = &g_head;
  g_scene_hooks.glyph_cache_remove = glyph_cache_remove;
  g_sprite_glyph_hooks.image = glyph_sprite_image;
  g_sprite_glyph_hooks.release_shared = glyph_sprite_release;
  return 1;
}

// The cache is not checked for duplicates, so adding the same font and code again makes a second
// entry with its own id. Returns the id, or -1.
int glyph_cache_add(Font* font, int code) {
  if (!usable(font)) return -1;
  LockGuard lock(LOCK_TEXT);
  GlyphMetrics metrics;
  Image* image = render_image(font, code, &metrics);
  if (!image) return -1;
  auto* e = mem_new<GlyphCacheEntry>();
  // glyph_render set black_box_y to the row count, so with black_box_x 10 and 20 rows this is
  // 12*20 = 240 bytes. A blank or oversized glyph keeps 0 bytes but still gets a 4-byte
  // allocation.
  uint32_t bytes = round4(metrics.black_box_x) * metrics.black_box_y;
  if (font_is_blank(code) || bytes > FONT_BUFFER_BYTES) bytes = 0;
  uint8_t* coverage = e ? static_cast<uint8_t*>(mem_alloc(bytes ? bytes : 4)) : nullptr;
  if (!coverage) {
    mem_free(e);
    image_release(&image);
    return -1;
  }
  // Copies the alpha that glyph_render left in the font buffer.
  std::memcpy(coverage, font->buffer, bytes);
  e->hash = font_hash(font);
  e->code = code;
  e->id = next_id();
  e->coverage = coverage;
  e->coverage_bytes = bytes;
  e->image = image;
  e->metrics = metrics;
  e->text_metrics = font->metrics;
  e->style = font->style;
  e->inline_colour = font->inline_colour;
  e->outline_colour = font->outline_colour;
  e->desc = font->desc;
  // New entries are appended at the tail.
  e->prev = g_tail;
  g_tail->next = e;
  g_tail = e;
  g_by_key.emplace(key_of(e->hash, code), e);
  g_by_id.emplace(e->id, e);
  g_by_image.emplace(image, e);
  g_count++;
  return e->id;
}

int glyph_cache_find(TextMetrics* text_metrics, const Font* font, int code,
                     const uint8_t** coverage, GlyphMetrics* metrics) {
  if (!font) return 0;
  LockGuard lock(LOCK_TEXT);
  GlyphCacheEntry* e = lookup(font, code);
  if (!e) return 0;
  // The coverage pointer is the entry's own buffer and lives until the entry is freed.
  if (coverage) *coverage = e->coverage;
  if (metrics) *metrics = e->metrics;
  if (text_metrics) *text_metrics = e->text_metrics;
  return 1;
}

int glyph_cache_remove(int id) {
  // -1 is the head's id and the failure result of glyph_cache_add.
  if (id == -1) return 0;
  LockGuard lock(LOCK_TEXT);
  auto it = g_by_id.find(id);
  if (it == g_by_id.end()) return 0;
  GlyphCacheEntry* e = it->second;
  unlink(e);
  if (e->shares > 0)
    e->retired = 1;
  else
    free_entry(e);
  return 1;
}

int glyph_cache_count() {
  LockGuard lock(LOCK_TEXT);
  // Counts linked entries only; retired entries awaiting release are not included.
  return g_count;
}
