// Fonts and glyph outlines in the shape the engine's text code expects from a Windows
// device context: a face made from LOGFONT-like fields, its text metrics, and one glyph at a
// time as 8-bit coverage rows (levels 0..64, rows padded to 4 bytes) with the black box, the
// origin and the cell increments.
//
// The backend is a function table: the engine uses g_font_backend, which starts as the
// FreeType + fontconfig backend; tests install a fixed-metric fake in its place. Callers
// hold LOCK_TEXT around every call (the backend also guards its own face cache).
#pragma once
#include <cstdint>

// The face as the engine asks for it (the fields of a LOGFONTA).
struct FontDesc {
  int height;           // > 0: cell height (tmHeight); < 0: em height; 0: the default size
  int width;            // 0
  int escapement;       // 0
  int orientation;      // 0
  int weight;           // 0..1000; 600 and above is drawn bold
  uint8_t italic;
  uint8_t underline;    // kept, draws nothing
  uint8_t strike_out;   // kept, draws nothing
  uint8_t charset;      // 134
  uint8_t out_precision;
  uint8_t clip_precision;
  uint8_t quality;
  uint8_t pitch_and_family;
  char face[32];        // code-page bytes, NUL-terminated; a leading '@' asks for vertical text
};

// The fields of a TEXTMETRICA that the engine reads (height = ascent + descent).
struct TextMetrics {
  int height;
  int ascent;
  int descent;
  int internal_leading;
  int external_leading;
  int ave_char_width;
  int max_char_width;
  int weight;
  int overhang;
  int digitized_aspect_x;
  int digitized_aspect_y;
  uint8_t first_char, last_char, default_char, break_char;
  uint8_t italic, underlined, struck_out, pitch_and_family;
  uint8_t charset;
};

// A GLYPHMETRICS: black box (unrounded width, rows), origin of the black box's top left
// relative to the pen on the baseline (y up), and the pen's advance.
struct GlyphMetrics {
  uint32_t black_box_x;
  uint32_t black_box_y;
  int origin_x;
  int origin_y;
  int16_t cell_inc_x;
  int16_t cell_inc_y;
};

// The two transforms the engine uses: upright, and turned 90 degrees counter-clockwise
// (the MAT2 eM11 0, eM12 1, eM21 -1, eM22 0).
enum GlyphTurn : int { GLYPH_UPRIGHT = 0, GLYPH_TURNED = 1 };

constexpr uint32_t GLYPH_ERROR = 0xFFFFFFFFu;
constexpr int GLYPH_LEVELS = 64;  // coverage runs 0..64

struct FontFace;  // the backend's face; opaque to callers

struct FontBackend {
  // A face for the description (faces with equal descriptions are shared), or null.
  FontFace* (*create)(const FontDesc* desc);
  // Drops one use of a face.
  void (*destroy)(FontFace* face);
  // 1 with the metrics filled, 0 on failure.
  int (*text_metrics)(FontFace* face, TextMetrics* out);
  // The glyph of a code-page code (a double-byte character as lead x 256 + trail). With
  // size 0 (buffer ignored) returns the bytes the coverage needs; else writes the coverage
  // (rows of black_box_x rounded up to 4 bytes, black_box_y rows) and returns its size.
  // Every code has a glyph, as on Windows: a character the face lacks comes from another
  // installed face that has it, else it is the face's missing-glyph outline; a control code
  // is a blank with a space's advance. GLYPH_ERROR only when the rasteriser fails or the
  // buffer is smaller than needed. A glyph with no pixels (a blank) needs 0 bytes and
  // reports a 1x1 black box. metrics may be null.
  uint32_t (*glyph_outline)(FontFace* face, uint32_t code, int turn, GlyphMetrics* metrics,
                            uint32_t size, uint8_t* buffer);
};

// The backend in force (never null).
extern const FontBackend* g_font_backend;
// The FreeType + fontconfig backend.
const FontBackend* font_backend_freetype();
// Installs a backend (null: the FreeType one) and returns the one it replaces.
const FontBackend* font_backend_set(const FontBackend* backend);

// Where the FreeType backend takes a code's glyph from.
enum FontGlyphKind : int {
  FONT_GLYPH_OWN = 0,       // the mapped face has it
  FONT_GLYPH_FALLBACK = 1,  // another installed face that fontconfig offers
  FONT_GLYPH_MISSING = 2,   // the mapped face's missing-glyph outline
  FONT_GLYPH_BLANK = 3,     // a control code: blank
};
// The kind for a face made by the FreeType backend (for tests and diagnostics).
int font_glyph_kind(FontFace* face, uint32_t code);

// The installed file a face description resolves to (UTF-8 path) and its family name, for
// tests and diagnostics; 1 when found. The same resolution the FreeType backend uses.
int font_resolve(const FontDesc* desc, char* path, int path_size, char* family,
                 int family_size);
