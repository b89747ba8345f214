// System information from os-release, uname, /proc/cpuinfo, sysinfo and SDL.
#include "platform/sysinfo.h"

#include <SDL.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdio>

#include "platform/window.h"

namespace {

// Reads a small text file whole (at most limit bytes); empty when it cannot be read.
std::string read_text(const char* path, size_t limit) {
  std::string text;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t got;
  // Reads in 4096-byte chunks while under the limit, so the last chunk can overshoot it and the
  // text is cut back afterwards. For example, a limit of 5000 reads 8192 bytes in two chunks and
  // keeps 5000 of them.
  while (text.size() < limit && (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string trim(const std::string& text) {
  // Whitespace-only or empty text gives an empty string; otherwise the span from the first to the
  // last non-whitespace character, both included.
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A shell-style value of os-release: quotes removed, backslash escapes resolved.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    std::string out;
    // Inside double quotes a backslash is dropped and the next character kept, so "a\"b" gives
    // a"b. A backslash right before the closing quote stays, because i + 2 < size fails there.
    // Single quotes keep every character, and unmatched quotes return the value unchanged.
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return value;
}

// Lines of the form key <separator> value; the value of the first line whose key matches.
std::string find_value(const std::string& text, const std::string& key, char separator) {
  size_t start = 0;
  // Only the first separator on a line splits it, so the value may hold more separators. Keys are
  // compared trimmed, so "model name\t: X" matches "model name" and gives X.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t split = line.find(separator);
    if (split != std::string::npos && trim(line.substr(0, split)) == key) {
      return trim(line.substr(split + 1));
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

std::string sysinfo_pretty_name(const std::string& os_release) {
  return unquote(find_value(os_release, "PRETTY_NAME", '='));
}

std::string sysinfo_cpu_model(const std::string& cpuinfo) {
  return find_value(cpuinfo, "model name", ':');
}

std::string sysinfo_os() {
  // The fallback file is read only when the first gives no text, whether it is missing or empty.
  std::string text = read_text("/etc/os-release", 65536);
  if (text.empty()) text = read_text("/usr/lib/os-release", 65536);
  std::string name = sysinfo_pretty_name(text);
  utsname system;
  if (uname(&system) == 0) {
    // If uname fails, only the pretty name is returned, and that may be empty.
    if (!name.empty()) name += ' ';
    name += system.release;
  }
  return name;
}

std::string sysinfo_processor() {
  // Without a "model name" line, the machine field of uname is used.
  std::string model = sysinfo_cpu_model(read_text("/proc/cpuinfo", 1 << 20));
  if (model.empty()) {
    utsname system;
    if (uname(&system) == 0) model = system.machine;
  }
  return model;
}

std::string sysinfo_memory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return std::string();
  // totalram counts units of mem_unit bytes. Both are widened before the multiply, and the
  // division truncates to whole mebibytes.
  const unsigned long long bytes =
      static_cast<unsigned long long>(info.totalram) * static_cast<unsigned long long>(info.mem_unit);
  return std::to_string(bytes / (1024ull * 1024ull)) + "MB RAM";
}

std::string sysinfo_display() {
  const char* driver = wnd_video_driver();
  if (driver == nullptr) return "none";
  std::string name = driver;
  SDL_RendererInfo info;
  // Only render driver 0 is named, and only when SDL reports at least one render driver.
  if (SDL_GetNumRenderDrivers() > 0 && SDL_GetRenderDriverInfo(0, &info) == 0 && info.name != nullptr) {
    name += " (";
    name += info.name;
    name += ")";
  }
  return name;
}

int os_code_from_version(int platform_id, int major, int minor) {
  // On this platform only minors 0, 10 and 90 have their own codes; other minors go on to the
  // checks by major below. Ids other than the two Windows ones give 0xFFFF, and that includes
  // OS_PLATFORM_LINUX.
  if (platform_id == OS_PLATFORM_WIN32_WINDOWS) {
    if (minor == 0) return 16;
    if (minor == 10) return 32;
    if (minor == 90) return 48;
  } else if (platform_id != OS_PLATFORM_WIN32_NT) {
    return 0xFFFF;
  }
  if (major == 4) return 320;
  if (major == 5 && minor == 0) return 336;
  if (major == 5 && minor == 1) return 352;
  if (major == 5 && minor == 2) return 368;
  if (major == 6 && minor == 0) return 384;
  if (major == 6 && minor == 1) return 385;
  return 0xFFFF;
}

int os_version_query(int* platform_id, int* major, int* minor) {
  utsname system;
  if (uname(&system) != 0) return 0;
  int kernel_major = 0, kernel_minor = 0;
  // Parts that sscanf cannot read stay 0, and "6.1.0-18-amd64" gives 6 and 1. Each output pointer
  // may be null.
  std::sscanf(system.release, "%d.%d", &kernel_major, &kernel_minor);
  if (platform_id != nullptr) *platform_id = OS_PLATFORM_LINUX;
  if (major != nullptr) *major = kernel_major;
  if (minor != nullptr) *minor = kernel_minor;
  return 1;
}
