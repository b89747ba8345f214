// Scene snapshot (a slot's frames.qvf after unpacking): the input is checked record by
// record as a load does before anything is torn down. Whatever it holds, the check ends
// without a sanitizer report, runs no command and leaves the scene empty.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/system.h"
#include "core/thread.h"
#include "fuzz_folder.h"
#include "graphics/decode.h"
#include "scene/object.h"
#include "scene/snap.h"
#include "script/save.h"

namespace {

// A reference that passes the name check reads as a missing file.
Image* read_image(void*, const char*) { return nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (chdir(fuzz_folder().c_str()) != 0) std::abort();
  if (!threads_init() || !system_events_create()) std::abort();
  std::memset(&g_scene_roots, 0, sizeof g_scene_roots);
  g_scene_roots.context_id = -1;
  save_snap_install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  SnapImages images{nullptr, read_image, nullptr, 1, 0};
  snap_check(data, uint32_t(size), &images);
  if (g_render_lists[0].head.next || g_scene_roots.root.first_child) std::abort();
  return 0;
}
