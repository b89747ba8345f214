// The FreeType + fontconfig font backend: faces resolved through our table of the face names
// games use and fontconfig, glyph outlines rendered to 65-level coverage with GDI-like
// metrics. '@' faces turn double-byte characters a quarter turn counter-clockwise (vertical
// forms for punctuation); weights of 600 and above are emboldened and italic is slanted where
// the installed family has no such face.
#include "platform/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codepage.h"

struct FontFace {
  FontDesc desc;
  FT_Face face;
  int refs;
  int vertical;          // '@' face
  int embolden;          // synthetic bold
  int slant;             // synthetic italic
  int ascent, descent;   // pixels
  int ppem_64;           // em size in 26.6
  TextMetrics metrics;
  std::unordered_map<uint32_t, uint32_t> vertical_glyphs;  // the font's vertical alternates
  FT_Pos space_advance;  // 26.6 advance of a space, -1 until first asked for
  std::string file;      // the font file and face index the face was opened from
  int index;
  // Other installed faces that fontconfig offers for characters this one lacks: by code
  // point (null: none has it), and the faces opened for that by file.
  std::unordered_map<uint32_t, FT_Face> fallback_of;
  std::unordered_map<std::string, FT_Face> fallback_faces;
};

namespace {

std::mutex g_mutex;
FT_Library g_library = nullptr;
bool g_fc_ready = false;
// Every face made, most recently used first. The containers live as long as the process
// (never destroyed, so faces stay reachable until the end).
std::list<FontFace*>& g_faces = *new std::list<FontFace*>;
constexpr size_t kIdleFaces = 32;
std::unordered_map<uint64_t, uint32_t>& g_unicode = *new std::unordered_map<uint64_t, uint32_t>;  // (code page, code) -> code point

// ---- Face names ----

// A face name reduced for matching: full-width ASCII made half-width, spaces dropped, ASCII
// letters lower-cased (UTF-8 in, UTF-8 out).
std::string name_key(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xEF && i + 2 < utf8.size()) {
      // U+FF01..U+FF5E: EF BC 81..BF, EF BD 80..9E
      unsigned char b1 = static_cast<unsigned char>(utf8[i + 1]);
      unsigned char b2 = static_cast<unsigned char>(utf8[i + 2]);
      uint32_t cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if (cp >= 0xFF01 && cp <= 0xFF5E) {
        char a = static_cast<char>(cp - 0xFF01 + 0x21);
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
        i += 3;
        continue;
      }
    }
    if (c == 0xE3 && i + 2 < utf8.size() && utf8[i + 1] == '\x80' && utf8[i + 2] == '\x80') {
      i += 3;  // U+3000
      continue;
    }
    if (c == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    i++;
  }
  return out;
}

struct FaceAlias {
  const char* key;     // name_key of a face name games use
  const char* family;  // installed family
};

// The faces of the Japanese and Chinese Windows systems games ask for, by their English and
// native names.
const FaceAlias kAliases[] = {
    {"msgothic", "IPAGothic"},
    {"msゴシック", "IPAGothic"},
    {"mspgothic", "IPAPGothic"},
    {"msｐゴシック", "IPAPGothic"},
    {"mspゴシック", "IPAPGothic"},
    {"msuigothic", "IPAPGothic"},
    {"msmincho", "IPAMincho"},
    {"ms明朝", "IPAMincho"},
    {"mspmincho", "IPAPMincho"},
    {"msp明朝", "IPAPMincho"},
    {"meiryo", "Noto Sans CJK JP"},
    {"メイリオ", "Noto Sans CJK JP"},
    {"meiryoui", "Noto Sans CJK JP"},
    {"yugothic", "Noto Sans CJK JP"},
    {"游ゴシック", "Noto Sans CJK JP"},
    {"yumincho", "Noto Serif CJK JP"},
    {"游明朝", "Noto Serif CJK JP"},
    {"simhei", "Noto Sans CJK SC"},
    {"黑体", "Noto Sans CJK SC"},
    {"microsoftyahei", "Noto Sans CJK SC"},
    {"微软雅黑", "Noto Sans CJK SC"},
    {"simsun", "Noto Serif CJK SC"},
    {"宋体", "Noto Serif CJK SC"},
    {"nsimsun", "Noto Serif CJK SC"},
    {"新宋体", "Noto Serif CJK SC"},
    {"kaiti", "Noto Serif CJK SC"},
    {"楷体", "Noto Serif CJK SC"},
    {"fangsong", "Noto Serif CJK SC"},
    {"仿宋", "Noto Serif CJK SC"},
    {"mingliu", "Noto Serif CJK TC"},
    {"細明體", "Noto Serif CJK TC"},
    {"pmingliu", "Noto Serif CJK TC"},
    {"新細明體", "Noto Serif CJK TC"},
};

const char* language() { return codepage_get() == 936 ? "zh-cn" : "ja"; }

// The family to ask fontconfig for, and whether the face is vertical.
std::string family_of(const FontDesc* desc, int* vertical) {
  const char* face = desc->face;
  size_t n = strnlen(face, sizeof desc->face);
  *vertical = n > 0 && face[0] == '@';
  if (*vertical) {
    face++;
    n--;
  }
  std::string utf8;
  if (n && !cp_to_utf8(face, n, utf8)) utf8.clear();
  std::string key = name_key(utf8);
  for (const FaceAlias& a : kAliases)
    if (key == a.key) return a.family;
  return utf8;
}

// Resolves a description to a font file through fontconfig. Caller holds g_mutex.
bool match_file(const FontDesc* desc, std::string* path, int* index, std::string* family_out,
                int* weight_out, int* slant_out, int* vertical) {
  if (!g_fc_ready) {
    if (!FcInit()) return false;
    g_fc_ready = true;
  }
  std::string family = family_of(desc, vertical);
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  if (!family.empty())
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcLangSet* langs = FcLangSetCreate();
  if (langs) {
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(language()));
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcLangSetDestroy(langs);
  }
  FcPatternAddInteger(pattern, FC_WEIGHT,
                      desc->weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, desc->italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* file = nullptr;
  FcChar8* fam = nullptr;
  int idx = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
  if (ok) {
    *path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match, FC_INDEX, 0, &idx);
    FcPatternGetInteger(match, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(match, FC_SLANT, 0, &slant);
    if (FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch && fam)
      *family_out = reinterpret_cast<const char*>(fam);
    *index = idx;
    *weight_out = weight;
    *slant_out = slant;
  }
  FcPatternDestroy(match);
  return ok;
}

// ---- Vertical alternates ----

// A bounds-checked big-endian reader over a font table.
struct TableReader {
  const uint8_t* data;
  size_t size;
  bool ok = true;
  uint32_t u16(size_t at) {
    if (at + 2 > size) {
      ok = false;
      return 0;
    }
    return uint32_t(data[at]) << 8 | data[at + 1];
  }
  uint32_t u32(size_t at) { return u16(at) << 16 | u16(at + 2); }
};

// Adds the single substitutions of one lookup subtable (type 1) to the map.
void read_single_substitution(TableReader& r, size_t at, std::unordered_map<uint32_t, uint32_t>* map) {
  uint32_t format = r.u16(at);
  size_t coverage = at + r.u16(at + 2);
  uint32_t cov_format = r.u16(coverage);
  std::vector<uint32_t> glyphs;  // in coverage order
  if (cov_format == 1) {
    uint32_t n = r.u16(coverage + 2);
    for (uint32_t i = 0; i < n && r.ok; i++) glyphs.push_back(r.u16(coverage + 4 + 2 * i));
  } else if (cov_format == 2) {
    uint32_t ranges = r.u16(coverage + 2);
    for (uint32_t i = 0; i < ranges && r.ok; i++) {
      size_t rec = coverage + 4 + 6 * i;
      uint32_t first = r.u16(rec), last = r.u16(rec + 2), index = r.u16(rec + 4);
      for (uint32_t g = first; g <= last && r.ok && glyphs.size() < 65536; g++) {
        if (glyphs.size() <= index + (g - first)) glyphs.resize(index + (g - first) + 1);
        glyphs[index + (g - first)] = g;
      }
    }
  }
  for (size_t i = 0; i < glyphs.size() && r.ok; i++) {
    uint32_t to = 0;
    if (format == 1)
      to = (glyphs[i] + r.u16(at + 4)) & 0xFFFF;
    else if (format == 2 && i < r.u16(at + 4))
      to = r.u16(at + 6 + 2 * i);
    if (r.ok && to) map->emplace(glyphs[i], to);
  }
}

// The font's 'vrt2' substitutions, else its 'vert' ones, from the GSUB table.
void read_vertical_glyphs(FT_Face face, std::unordered_map<uint32_t, uint32_t>* map) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_GSUB, 0, nullptr, &length) != 0 || length < 10 ||
      length > (64u << 20))
    return;
  std::vector<uint8_t> table(length);
  if (FT_Load_Sfnt_Table(face, TTAG_GSUB, 0, table.data(), &length) != 0) return;
  TableReader r{table.data(), table.size()};
  size_t features = r.u16(6), lookups = r.u16(8);
  uint32_t feature_count = r.u16(features);
  for (uint32_t tag : {0x76727432u /* vrt2 */, 0x76657274u /* vert */}) {
    for (uint32_t f = 0; f < feature_count && r.ok; f++) {
      size_t record = features + 2 + 6 * f;
      if (r.u32(record) != tag) continue;
      size_t feature = features + r.u16(record + 4);
      uint32_t lookup_count = r.u16(feature + 2);
      for (uint32_t l = 0; l < lookup_count && r.ok; l++) {
        uint32_t index = r.u16(feature + 4 + 2 * l);
        if (index >= r.u16(lookups)) continue;
        size_t lookup = lookups + r.u16(lookups + 2 + 2 * index);
        uint32_t type = r.u16(lookup), subtables = r.u16(lookup + 4);
        for (uint32_t t = 0; t < subtables && r.ok; t++) {
          size_t sub = lookup + r.u16(lookup + 6 + 2 * t);
          if (type == 7 && r.u16(sub) == 1 && r.u16(sub + 2) == 1)
            read_single_substitution(r, sub + r.u32(sub + 4), map);
          else if (type == 1)
            read_single_substitution(r, sub, map);
        }
      }
    }
    if (!map->empty() || !r.ok) return;
  }
}

bool same_desc(const FontDesc& a, const FontDesc& b) {
  return a.height == b.height && a.width == b.width && (a.weight >= 600) == (b.weight >= 600) &&
         a.weight == b.weight && a.italic == b.italic &&
         std::strncmp(a.face, b.face, sizeof a.face) == 0;
}

void free_face(FontFace* f) {
  for (auto& entry : f->fallback_faces)
    if (entry.second) FT_Done_Face(entry.second);
  if (f->face) FT_Done_Face(f->face);
  delete f;
}

// Frees the least recently used faces nobody holds beyond the idle allowance.
void trim_idle() {
  size_t idle = 0;
  for (auto it = g_faces.begin(); it != g_faces.end();) {
    if ((*it)->refs == 0 && ++idle > kIdleFaces) {
      free_face(*it);
      it = g_faces.erase(it);
    } else {
      ++it;
    }
  }
}

int scale(int units, int ppem_64, int upem) {
  if (upem <= 0) return 0;
  return static_cast<int>((static_cast<int64_t>(units) * ppem_64 / upem + 32) / 64);
}

FontFace* make_face(const FontDesc* desc) {
  std::string path, family;
  int index = 0, weight = 0, slant = 0, vertical = 0;
  if (!match_file(desc, &path, &index, &family, &weight, &slant, &vertical)) return nullptr;
  if (!g_library && FT_Init_FreeType(&g_library) != 0) {
    g_library = nullptr;
    return nullptr;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(g_library, path.c_str(), index, &face) != 0) return nullptr;
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  int upem = face->units_per_EM ? face->units_per_EM : 1000;
  int asc_units = face->ascender, desc_units = -face->descender;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2))) {
    if (os2->usWinAscent + os2->usWinDescent > 0) {
      asc_units = os2->usWinAscent;
      desc_units = os2->usWinDescent;
    }
  }
  if (asc_units + desc_units <= 0) {
    asc_units = upem * 88 / 100;
    desc_units = upem - asc_units;
  }
  auto* f = new FontFace{};
  f->desc = *desc;
  f->face = face;
  f->file = path;
  f->index = index;
  f->space_advance = -1;
  f->vertical = vertical;
  if (vertical) read_vertical_glyphs(face, &f->vertical_glyphs);
  // The family's own bold and italic faces are used where fontconfig found them.
  f->embolden = desc->weight >= 600 && !(face->style_flags & FT_STYLE_FLAG_BOLD);
  f->slant = desc->italic && !(face->style_flags & FT_STYLE_FLAG_ITALIC);
  // A positive height is the cell height (ascent + descent), a negative one the em height.
  int cell = desc->height;
  int64_t ppem_64;
  if (cell > 0) {
    ppem_64 = static_cast<int64_t>(cell) * 64 * upem / (asc_units + desc_units);
  } else {
    int em = cell < 0 ? -cell : 12;
    ppem_64 = static_cast<int64_t>(em) * 64;
  }
  ppem_64 = std::clamp<int64_t>(ppem_64, 64, 4096 * 64);
  f->ppem_64 = static_cast<int>(ppem_64);
  if (FT_Set_Char_Size(face, 0, ppem_64, 72, 72) != 0) {
    free_face(f);
    return nullptr;
  }
  if (cell > 0) {
    f->ascent = static_cast<int>((static_cast<int64_t>(asc_units) * cell * 2 +
                                  (asc_units + desc_units)) /
                                 (2 * (asc_units + desc_units)));
    f->descent = cell - f->ascent;
  } else {
    f->ascent = scale(asc_units, f->ppem_64, upem);
    f->descent = scale(desc_units, f->ppem_64, upem);
  }
  TextMetrics& m = f->metrics;
  m.height = f->ascent + f->descent;
  m.ascent = f->ascent;
  m.descent = f->descent;
  m.internal_leading = std::max(0, m.height - (f->ppem_64 + 32) / 64);
  m.max_char_width = scale(face->max_advance_width, f->ppem_64, upem);
  m.ave_char_width = (f->ppem_64 + 32) / 128;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)))
    if (os2->xAvgCharWidth > 0) m.ave_char_width = scale(os2->xAvgCharWidth, f->ppem_64, upem);
  m.weight = desc->weight ? desc->weight : 400;
  m.digitized_aspect_x = m.digitized_aspect_y = 96;
  m.first_char = 0x20;
  m.last_char = 0xFF;
  m.default_char = 0x1F;
  m.break_char = 0x20;
  m.italic = desc->italic;
  m.underlined = desc->underline;
  m.struck_out = desc->strike_out;
  m.pitch_and_family = desc->pitch_and_family;
  m.charset = desc->charset;
  return f;
}

FontFace* ft_create(const FontDesc* desc) {
  if (!desc) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_faces.begin(); it != g_faces.end(); ++it) {
    if (same_desc((*it)->desc, *desc)) {
      FontFace* f = *it;
      f->refs++;
      g_faces.splice(g_faces.begin(), g_faces, it);
      return f;
    }
  }
  FontFace* f = make_face(desc);
  if (!f) return nullptr;
  f->refs = 1;
  g_faces.push_front(f);
  trim_idle();
  return f;
}

void ft_destroy(FontFace* face) {
  if (!face) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (face->refs > 0) face->refs--;
  trim_idle();
}

int ft_metrics(FontFace* face, TextMetrics* out) {
  if (!face || !out) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  *out = face->metrics;
  return 1;
}

// The code point of a code-page code (0 when it has none).
uint32_t unicode_of(uint32_t code) {
  uint64_t key = uint64_t(codepage_get()) << 32 | code;
  auto it = g_unicode.find(key);
  if (it != g_unicode.end()) return it->second;
  char bytes[2];
  size_t n = 0;
  if (code > 0xFF) bytes[n++] = static_cast<char>(code >> 8);
  bytes[n++] = static_cast<char>(code & 0xFF);
  std::string utf8;
  uint32_t cp = 0;
  if (code != 0 && code <= 0xFFFF && cp_to_utf8(bytes, n, utf8) && !utf8.empty()) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    if (s[0] < 0x80 && utf8.size() == 1)
      cp = s[0];
    else if ((s[0] & 0xE0) == 0xC0 && utf8.size() == 2)
      cp = (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    else if ((s[0] & 0xF0) == 0xE0 && utf8.size() == 3)
      cp = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    else if ((s[0] & 0xF8) == 0xF0 && utf8.size() == 4)
      cp = (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    // A character with no counterpart comes back as '?'.
    if (cp == '?' && !(n == 1 && bytes[0] == '?')) cp = 0;
  }
  if (g_unicode.size() < 65536) g_unicode.emplace(key, cp);
  return cp;
}

// Vertical presentation forms of the punctuation that vertical text shows differently.
uint32_t vertical_form(uint32_t cp) {
  static const uint32_t kForms[][2] = {
      {0x3001, 0xFE11}, {0x3002, 0xFE12}, {0xFF0C, 0xFE10}, {0xFF1A, 0xFE13},
      {0xFF1B, 0xFE14}, {0xFF01, 0xFE15}, {0xFF1F, 0xFE16}, {0x3016, 0xFE17},
      {0x3017, 0xFE18}, {0x2026, 0xFE19}, {0x2025, 0xFE30}, {0x2014, 0xFE31},
      {0x2013, 0xFE32}, {0xFF3F, 0xFE33}, {0xFF08, 0xFE35}, {0xFF09, 0xFE36},
      {0xFF5B, 0xFE37}, {0xFF5D, 0xFE38}, {0x3014, 0xFE39}, {0x3015, 0xFE3A},
      {0x3010, 0xFE3B}, {0x3011, 0xFE3C}, {0x300A, 0xFE3D}, {0x300B, 0xFE3E},
      {0x3008, 0xFE3F}, {0x3009, 0xFE40}, {0x300C, 0xFE41}, {0x300D, 0xFE42},
      {0x300E, 0xFE43}, {0x300F, 0xFE44}, {0xFF3B, 0xFE47}, {0xFF3D, 0xFE48},
  };
  for (const auto& f : kForms)
    if (f[0] == cp) return f[1];
  return cp;
}

// Control codes (C0, DEL, C1) have no glyph: they are drawn blank with the advance of a space.
bool is_control(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// Another installed face that holds the code point, sized like f; null when fontconfig offers
// none. Caller holds g_mutex.
FT_Face fallback_face(FontFace* f, uint32_t cp) {
  auto known = f->fallback_of.find(cp);
  if (known != f->fallback_of.end()) return known->second;
  FT_Face found = nullptr;
  FcPattern* pattern = g_fc_ready ? FcPatternCreate() : nullptr;
  FcCharSet* chars = pattern ? FcCharSetCreate() : nullptr;
  if (chars && FcCharSetAddChar(chars, cp)) {
    FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    FcLangSet* langs = FcLangSetCreate();
    if (langs) {
      FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(language()));
      FcPatternAddLangSet(pattern, FC_LANG, langs);
      FcLangSetDestroy(langs);
    }
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    int index = 0;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file &&
        FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch && has &&
        FcCharSetHasChar(has, cp)) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      std::string path = reinterpret_cast<const char*>(file);
      if (!(path == f->file && index == f->index)) {
        std::string key = path + '\n' + std::to_string(index);
        auto open = f->fallback_faces.find(key);
        if (open != f->fallback_faces.end()) {
          found = open->second;
        } else {
          FT_Face face = nullptr;
          if (FT_New_Face(g_library, path.c_str(), index, &face) != 0) face = nullptr;
          if (face && (!FT_IS_SCALABLE(face) || FT_Set_Char_Size(face, 0, f->ppem_64, 72, 72) != 0)) {
            FT_Done_Face(face);
            face = nullptr;
          }
          f->fallback_faces.emplace(key, face);
          found = face;
        }
        if (found && FT_Get_Char_Index(found, cp) == 0) found = nullptr;
      }
    }
    if (match) FcPatternDestroy(match);
  }
  if (chars) FcCharSetDestroy(chars);
  if (pattern) FcPatternDestroy(pattern);
  if (f->fallback_of.size() < 65536) f->fallback_of.emplace(cp, found);
  return found;
}

// Where the glyph of a code comes from. Caller holds g_mutex.
struct GlyphSource {
  FT_Face face;   // the face to load from (null: a blank of a space's advance)
  FT_UInt index;  // 0 in the mapped face: its missing-glyph outline
  int kind;       // FONT_GLYPH_*
};

GlyphSource glyph_source(FontFace* f, uint32_t code) {
  const uint32_t cp = unicode_of(code);
  if (code <= 0xFF && is_control(cp ? cp : code)) return {nullptr, 0, FONT_GLYPH_BLANK};
  if (cp == 0) return {f->face, 0, FONT_GLYPH_MISSING};
  FT_UInt index = FT_Get_Char_Index(f->face, cp);
  if (index || cp == 0x20 || cp == 0x3000) return {f->face, index, FONT_GLYPH_OWN};
  if (FT_Face other = fallback_face(f, cp)) {
    FT_UInt there = FT_Get_Char_Index(other, cp);
    if (there) return {other, there, FONT_GLYPH_FALLBACK};
  }
  return {f->face, 0, FONT_GLYPH_MISSING};
}

// The advance of a space in the face, in 26.6.
FT_Pos space_advance(FontFace* f) {
  if (f->space_advance >= 0) return f->space_advance;
  FT_UInt space = FT_Get_Char_Index(f->face, 0x20);
  if (space && FT_Load_Glyph(f->face, space, FT_LOAD_NO_BITMAP) == 0)
    f->space_advance = f->face->glyph->advance.x;
  else
    f->space_advance = f->ppem_64 / 2;
  return f->space_advance;
}

uint32_t ft_outline(FontFace* f, uint32_t code, int turn, GlyphMetrics* metrics, uint32_t size,
                    uint8_t* buffer) {
  if (!f) return GLYPH_ERROR;
  std::lock_guard<std::mutex> lock(g_mutex);
  int quarter_turns = turn == GLYPH_TURNED ? 1 : 0;
  bool wide = code > 0xFF;
  GlyphSource source = glyph_source(f, code);
  if (!source.face) {
    // A control code: nothing to draw, the pen moves as for a space.
    int adv_px = static_cast<int>((space_advance(f) + 32) >> 6);
    GlyphMetrics m{};
    if (quarter_turns)
      m.cell_inc_y = static_cast<int16_t>(adv_px);
    else
      m.cell_inc_x = static_cast<int16_t>(adv_px);
    m.black_box_x = m.black_box_y = 1;
    if (metrics) *metrics = m;
    return 0;
  }
  FT_Face ft = source.face;
  FT_UInt index = source.index;
  const FT_UInt upright = index;
  if (f->vertical && wide) {
    // The font's vertical alternate, else the presentation form the font has.
    const uint32_t cp = unicode_of(code);
    quarter_turns++;
    auto alternate = f->vertical_glyphs.find(index);
    if (ft == f->face && index && alternate != f->vertical_glyphs.end() &&
        alternate->second < FT_UInt(f->face->num_glyphs)) {
      index = alternate->second;
    } else if (FT_UInt form = cp ? FT_Get_Char_Index(ft, vertical_form(cp)) : 0;
               form && vertical_form(cp) != cp) {
      index = form;
    }
  }
  if (FT_Load_Glyph(ft, index, FT_LOAD_NO_BITMAP) != 0) return GLYPH_ERROR;
  FT_GlyphSlot slot = ft->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return GLYPH_ERROR;
  FT_Outline* outline = &slot->outline;
  FT_Pos advance = slot->advance.x;
  if (advance == 0 && index != upright) {
    // A vertical alternate without a horizontal advance of its own (tone marks) moves the
    // pen as its upright glyph does.
    FT_Fixed upright_advance = 0;
    if (FT_Get_Advance(ft, upright, FT_LOAD_NO_BITMAP, &upright_advance) == 0)
      advance = upright_advance >> 10;
  }
  if (f->embolden) {
    FT_Pos strength = std::max<FT_Pos>(32, f->ppem_64 / 24);
    FT_Outline_EmboldenXY(outline, strength, strength);
    advance += strength;
  }
  if (f->slant) {
    FT_Matrix shear = {0x10000, 0x3333, 0, 0x10000};  // x += 0.2 y
    FT_Outline_Transform(outline, &shear);
  }
  // A quarter turn counter-clockwise maps (x, y) to (-y, x), y up.
  for (int i = 0; i < quarter_turns % 4; i++) {
    FT_Matrix turn_ccw = {0, -0x10000, 0x10000, 0};
    FT_Outline_Transform(outline, &turn_ccw);
  }
  int adv_px = static_cast<int>((advance + 32) >> 6);
  GlyphMetrics m{};
  switch (quarter_turns % 4) {
    case 0: m.cell_inc_x = static_cast<int16_t>(adv_px); break;
    case 1: m.cell_inc_y = static_cast<int16_t>(adv_px); break;
    case 2: m.cell_inc_x = static_cast<int16_t>(-adv_px); break;
    default: m.cell_inc_y = static_cast<int16_t>(-adv_px); break;
  }
  FT_BBox box;
  FT_Outline_Get_CBox(outline, &box);
  FT_Pos x0 = box.xMin & ~63, y0 = box.yMin & ~63;
  FT_Pos x1 = (box.xMax + 63) & ~63, y1 = (box.yMax + 63) & ~63;
  if (outline->n_points == 0 || x1 <= x0 || y1 <= y0) {
    m.black_box_x = m.black_box_y = 1;
    if (metrics) *metrics = m;
    return 0;
  }
  uint32_t width = static_cast<uint32_t>((x1 - x0) >> 6);
  uint32_t rows = static_cast<uint32_t>((y1 - y0) >> 6);
  if (width > 4096 || rows > 4096) return GLYPH_ERROR;
  m.black_box_x = width;
  m.black_box_y = rows;
  m.origin_x = static_cast<int>(x0 >> 6);
  m.origin_y = static_cast<int>(y1 >> 6);
  if (metrics) *metrics = m;
  uint32_t pitch = (width + 3) & ~3u;
  uint32_t need = pitch * rows;
  if (size == 0) return need;
  if (!buffer || size < need) return GLYPH_ERROR;
  std::string gray(static_cast<size_t>(pitch) * rows, '\0');
  FT_Bitmap bitmap;
  FT_Bitmap_Init(&bitmap);
  bitmap.rows = rows;
  bitmap.width = width;
  bitmap.pitch = static_cast<int>(pitch);
  bitmap.buffer = reinterpret_cast<unsigned char*>(gray.data());
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  FT_Outline_Translate(outline, -x0, -y0);
  if (FT_Outline_Get_Bitmap(g_library, outline, &bitmap) != 0) return GLYPH_ERROR;
  std::memset(buffer, 0, need);
  for (uint32_t i = 0; i < need; i++) {
    unsigned v = static_cast<unsigned char>(gray[i]);
    buffer[i] = static_cast<uint8_t>((v * 64 + 127) / 255);
  }
  return need;
}

const FontBackend kFreeType = {ft_create, ft_destroy, ft_metrics, ft_outline};

}  // namespace

const FontBackend* g_font_backend = &kFreeType;

const FontBackend* font_backend_freetype() { return &kFreeType; }

const FontBackend* font_backend_set(const FontBackend* backend) {
  const FontBackend* old = g_font_backend;
  g_font_backend = backend ? backend : &kFreeType;
  return old;
}

int font_glyph_kind(FontFace* face, uint32_t code) {
  if (!face) return FONT_GLYPH_MISSING;
  std::lock_guard<std::mutex> lock(g_mutex);
  return glyph_source(face, code).kind;
}

int font_resolve(const FontDesc* desc, char* path, int path_size, char* family,
                 int family_size) {
  if (!desc) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string p, fam;
  int index = 0, weight = 0, slant = 0, vertical = 0;
  if (!match_file(desc, &p, &index, &fam, &weight, &slant, &vertical)) return 0;
  auto put = [](char* dst, int n, const std::string& s) {
    if (!dst || n <= 0) return;
    size_t len = std::min(s.size(), static_cast<size_t>(n - 1));
    std::memcpy(dst, s.data(), len);
    dst[len] = 0;
  };
  put(path, path_size, p);
  put(family, family_size, fam);
  return 1;
}
