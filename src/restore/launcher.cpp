// The brenvask executable: hands its arguments, as wide strings, to the tool's library.

#include "brenvask.h"
#include "utf8.h"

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
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_decode_one(s + i, text.size() - i);
    out += static_cast<wchar_t>(step.ok ? step.code : 0xDC00 + step.code);
    i += step.length;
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
