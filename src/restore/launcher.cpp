// The brenvask executable: hands its arguments, as wide strings, to the tool's library.

#include "brenvask.h"

#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

namespace {

// Decodes UTF-8 into code points; a byte that is not part of a valid sequence is kept as
// U+DC80..U+DCFF so that nothing is lost.
std::wstring wide_from_utf8(const std::string &text) {
  std::wstring out;
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    size_t len = 0;
    unsigned long c = 0;
    unsigned long min = 0;
    if (b < 0x80) {
      len = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out += static_cast<wchar_t>(c);
      i += len;
    } else {
      out += static_cast<wchar_t>(0xDC00 + b);
      ++i;
    }
  }
  return out;
}

std::string own_path() {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::wstring> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(wide_from_utf8(argv[i]));
  std::vector<wchar_t *> wide_argv;
  for (std::wstring &arg : args) wide_argv.push_back(arg.data());
  wide_argv.push_back(nullptr);
  const std::wstring exe = wide_from_utf8(own_path());
  run_code(argc, wide_argv.data(), exe.empty() ? nullptr : exe.c_str());
}
