/*
 * Keeps the process-wide code page (932 unless set to 936) in an atomic, classifies lead and trail
 * bytes by it, and converts between it and UTF-8 through iconv. Both directions share one loop
 * that replaces a bad sequence with '?' and skips it, so a conversion fails only when iconv cannot
 * open.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_codepage{932};

const char* iconv_name(int codepage) { return codepage == 936 ? "CP936" : "CP932"; }

// A byte that may follow a lead byte as the second half of a double-byte character.
bool is_trail(unsigned char byte) {
  if (byte < 0x40 || byte == 0x7F || byte == 0xFF) return false;
  // Code page 936 accepts trail bytes up to 0xFE; 932 stops at 0xFC.
  return g_codepage.load() == 936 || byte <= 0xFC;
}

int convert(const char* from, const char* to, const char* text, size_t length, std::string& out,
            const char* replacement) {
  out.clear();
  // A null text yields an empty string and still counts as success.
  if (!text) return 1;
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return 0;
  char buffer[1024];
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  while (in_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, size_t(dst - buffer));
    if (r == size_t(-1)) {
      // E2BIG only means the 1,024-byte chunk filled; it was already appended, so converting
      // resumes.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: replace one byte (or one character) and go on.
      out.append(replacement);
      size_t skip = 1;
      if (std::strcmp(from, "UTF-8") == 0) {
        unsigned char c = static_cast<unsigned char>(*in);
        // The skip follows the UTF-8 lead byte's length, clamped to the bytes left: 0xE3 with one
        // byte after it skips 2.
        skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (skip > in_left) skip = in_left;
      } else if (in_left >= 2 && cp_is_lead(static_cast<unsigned char>(in[0])) &&
                 is_trail(static_cast<unsigned char>(in[1]))) {
        skip = 2;  // a pair that names no character; a byte that cannot trail is read afresh
      }
      in += skip;
      in_left -= skip;
      // Resets the converter's shift state before converting resumes after the skipped bytes.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return 1;
}
}  // namespace

int codepage_get() { return g_codepage.load(); }

int codepage_set(int codepage) {
  if (codepage != 932 && codepage != 936) return 0;
  g_codepage.store(codepage);
  return 1;
}

int codepage_init_from_environment() {
  const char* value = std::getenv("OSTREVAN_CODEPAGE");
  // A value atoi cannot read gives 0, which codepage_set refuses, leaving the page as it was.
  if (value && *value) codepage_set(std::atoi(value));
  return codepage_get();
}

int cp_is_lead(unsigned char byte) {
  if (g_codepage.load() == 936) return byte >= 0x81 && byte <= 0xFE;
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

size_t cp_char_len(const char* text) {
  if (!text || !*text) return 0;
  if (cp_is_lead(static_cast<unsigned char>(text[0])) && text[1] != '\0') return 2;
  return 1;
}

int cp_to_utf8(const char* text, size_t length, std::string& out) {
  return convert(iconv_name(g_codepage.load()), "UTF-8", text, length, out, "?");
}

int utf8_to_cp(const char* text, size_t length, std::string& out) {
  return convert("UTF-8", iconv_name(g_codepage.load()), text, length, out, "?");
}
