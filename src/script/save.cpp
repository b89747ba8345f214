// The save folders: until save slots exist, only the common folders are made.
#include "script/save.h"

#include <string>

#include "core/settings.h"
#include "platform/files.h"

int save_dirs_ensure(int slot) {
  const char* folder = g_settings.save_folder;
  if (!folder[0] || slot != 0) return 0;
  const std::string base(folder);
  return files_make_folders(folder) && files_make_folders((base + "/common").c_str()) &&
                 files_make_folders((base + "/images").c_str())
             ? 1
             : 0;
}
