// Script state (a slot's script.qvf after unpacking): the input is checked into a detached
// chain. Whatever it holds, the check ends without a sanitizer report and leaves the game's
// chain and the read flags as they were.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/system.h"
#include "core/thread.h"
#include "fuzz_folder.h"
#include "scene/object.h"
#include "script/read_flags.h"
#include "script/script.h"
#include "script/script_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (chdir(fuzz_folder().c_str()) != 0) std::abort();
  if (!threads_init() || !system_events_create()) std::abort();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  script_state_check(data, uint32_t(size));
  if (g_script_roots[0].in_use || g_script_roots[0].next) std::abort();
  if (read_flags_lookup("start.txt", nullptr)) std::abort();
  return 0;
}
