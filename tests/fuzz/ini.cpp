// System.ini: the INI lookup with fixed sections and keys into outputs of exactly their size
// (so a write past one is caught), then the settings parse, which runs every section reader
// of settings_load without the disk or the variable store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "core/system.h"

namespace {

struct Lookup {
  const char* section;
  const char* key;
  int size;
  int type;
};

const char kProduct[] = "\x83\x76\x83\x8D\x83\x5F\x83\x4E\x83\x67";
const char kFont[] = "\x83\x74\x83\x48\x83\x93\x83\x67";
const char kText[] = "\x83\x65\x83\x4C\x83\x58\x83\x67";
const Lookup kLookups[] = {
    {kProduct, "name", 1, INI_STRING}, {kFont, "size", 2, INI_INT},
    {kText, "bad_start", 257, INI_STRING}, {"a", "a", 3, INI_STRING},
    {"", "a", 4, 3},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* ini = text.data();

  for (const Lookup& lookup : kLookups) {
    char* out = static_cast<char*>(std::malloc(size_t(lookup.size)));
    std::memset(out, 0x5A, size_t(lookup.size));
    int found = ini_get_value(ini, lookup.section, lookup.key, out, lookup.size, lookup.type);
    // A string found is terminated inside its buffer.
    if (found && lookup.type == INI_STRING && !std::memchr(out, 0, size_t(lookup.size)))
      std::abort();
    std::free(out);
  }

  // One of the two save-folder rules, chosen by the first byte: the old systems' path key or
  // the per-user folder.
  const int os_code = g_system.os_code;
  g_system.os_code = size && (data[0] & 1) ? int(OS_WIN2000) : 0;
  static Settings settings;
  int saving = -1;
  if (settings_parse(ini, &settings, &saving) != 1) std::abort();
  if (saving < -1 || saving > 1) std::abort();
  g_system.os_code = os_code;
  return 0;
}
