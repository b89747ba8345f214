// The text wait icons: loading the three frame lists, choosing the icon of the current scene
// and placing it.
#include "text/wait_icon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "platform/msgbox.h"
#include "scene/scene.h"

WaitIcons g_wait_icon_frames;

namespace {

const char kSectionIcon[] = "\x83\x41\x83\x43\x83\x52\x83\x93";  // アイコン
constexpr int kNameSize = 260;

void release_list(Sprite** list) {
  if (!list) return;
  for (Sprite** f = list; *f; f++) sprite_release(f);
  mem_free(list);
}

int list_count(Sprite* const* list) {
  int n = 0;
  while (list && list[n]) n++;
  return n;
}

// The frames of one value: null (no frames) when the value has no '#' and count, the count
// lies outside 0..1,024 or the pattern is not one we format; *failed on a failed allocation.
Sprite** load_list(const char* value, ClipRect* rect, bool* failed) {
  *failed = false;
  if (!value) return nullptr;
  const char* hash = std::strchr(value, '#');
  if (!hash || !str_is_integer(hash + 1)) return nullptr;
  long n = std::strtol(hash + 1, nullptr, 10);
  if (n < 0 || n > WAIT_ICON_MAX_FRAMES) return nullptr;
  size_t cut = size_t(hash - value);
  if (cut >= kNameSize) return nullptr;
  char pattern[kNameSize];
  std::memcpy(pattern, value, cut);
  pattern[cut] = 0;
  char name[kNameSize];
  if (!str_format_int(name, sizeof name, pattern, 0)) return nullptr;
  auto** list = static_cast<Sprite**>(mem_alloc(sizeof(Sprite*) * size_t(n + 1)));
  if (!list) {
    *failed = true;
    return nullptr;
  }
  int loaded = 0;
  for (int j = 0; j <= n && loaded < n; j++) {
    if (!str_format_int(name, sizeof name, pattern, j)) break;
    Sprite* frame = sprite_from_file(name);
    if (!frame) continue;  // a missing image is skipped
    frame->clip = rect;
    list[loaded++] = frame;
  }
  list[loaded] = nullptr;
  return list;
}

Sprite*** list_of(int kind, WaitIcons* icons, ClipRect** rect) {
  switch (kind) {
    case WAIT_ICON_PAGE: *rect = &icons->page_rect; return &icons->page_frames;
    case WAIT_ICON_LINE: *rect = &icons->line_rect; return &icons->line_frames;
    default: *rect = &icons->auto_rect; return &icons->auto_frames;
  }
}

// The scene state of the current root: the system scene's while a system script runs.
WaitIconState& current_state() {
  return g_wait_icons[g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0];
}

void mark_shown_frame(const WaitIconState& s) {
  int index = s.position >> 16;
  if (s.frames && index >= 0 && index < list_count(s.frames)) dirty_rect_add_sprite(s.frames[index]);
}

// Moves every frame of the kind to the state's icon position, its clip rectangle (clamped
// to the screen) to the frame's area, and gives the state the list.
void place(WaitIconState& s, int kind) {
  ClipRect* rect = nullptr;
  Sprite** list = *list_of(kind, &g_wait_icon_frames, &rect);
  s.frames = list;
  int x = s.text_words[0], y = s.text_words[1];
  int n = 0;
  for (; list && list[n]; n++) {
    Sprite* f = list[n];
    f->x = x;
    f->y = y;
    int w = f->image ? f->image->nominal_width : 0, h = f->image ? f->image->nominal_height : 0;
    int left = std::clamp(x, 0, FRAME_WIDTH), top = std::clamp(y, 0, FRAME_HEIGHT);
    int right = std::clamp(x + w, 0, FRAME_WIDTH), bottom = std::clamp(y + h, 0, FRAME_HEIGHT);
    *rect = ClipRect{left * 4, top, (right - left) * 4, bottom - top};
    if (f->transform) sprite_project(f->transform, nullptr, FRAME_HEIGHT, x, y);
  }
  s.frame_count = n;
}

int stored_kind(int kind) { return kind == WAIT_ICON_AUTO ? 3 : kind; }

// Gives a kind its new frames under the scene lock: the scene states that show the old
// frames take the new ones before the old ones are released.
void install(int kind, Sprite** fresh, WaitIcons* icons) {
  ClipRect* rect = nullptr;
  Sprite*** holder = list_of(kind, icons, &rect);
  SceneLockGuard lock;
  Sprite** old = *holder;
  *holder = fresh;
  for (WaitIconState& s : g_wait_icons) {
    if (!old || s.frames != old) continue;
    mark_shown_frame(s);
    s.frames = fresh;
    s.frame_count = list_count(fresh);
    s.position = 0;
    s.last_frame = -1;
  }
  release_list(old);
}

}  // namespace

int wait_icon_load(WaitIcons* icons) {
  if (!icons) return 0;
  FileHandle handle;
  file_open(&handle, "system/System.ini");
  if (!handle.load(&handle)) {
    handle.release(&handle);
    msgbox_print_line("cannot start: system/System.ini cannot be read");
    return 0;
  }
  // The loaded block ends with a NUL.
  const char* ini = reinterpret_cast<const char*>(handle.data);
  const char* keys[3] = {"icon_line", "icon_page", "icon_auto"};
  const int kinds[3] = {WAIT_ICON_LINE, WAIT_ICON_PAGE, 3};
  int ok = 1;
  for (int i = 0; i < 3; i++) {
    char value[kNameSize + 16];
    ClipRect* rect = nullptr;
    list_of(kinds[i], icons, &rect);
    bool failed = false;
    Sprite** fresh = nullptr;
    if (ini_get_value(ini, kSectionIcon, keys[i], value, sizeof value, INI_STRING))
      fresh = load_list(value, rect, &failed);
    if (failed && ok) {
      const std::string line = std::string("cannot start: the wait icons ") + keys[i] + "='" + value +
                               "' (system/System.ini) cannot be loaded";
      msgbox_print_line(line.c_str());
    }
    if (failed) ok = 0;
    install(kinds[i], fresh, icons);
  }
  handle.release(&handle);
  return ok;
}

int wait_icon_reload(int kind, const char* value, WaitIcons* icons) {
  if (!value || !*value || !icons) return 0;
  ClipRect* rect = nullptr;
  list_of(kind, icons, &rect);
  bool failed = false;
  install(kind, load_list(value, rect, &failed), icons);
  return failed ? 0 : 1;
}

void wait_icon_free(WaitIcons* icons) {
  if (!icons) return;
  SceneLockGuard lock;
  for (Sprite** list : {icons->line_frames, icons->page_frames, icons->auto_frames}) {
    for (WaitIconState& s : g_wait_icons) {
      if (list && s.frames == list) {
        s.frames = nullptr;
        s.frame_count = 0;
      }
    }
    release_list(list);
  }
  icons->line_frames = icons->page_frames = icons->auto_frames = nullptr;
}

int wait_icon_select(int kind) {
  SceneLockGuard lock;
  WaitIconState& s = current_state();
  mark_shown_frame(s);
  if (kind == WAIT_ICON_NONE) {
    s.word = 0;
    s.frames = nullptr;
    s.frame_count = 0;
    return 1;
  }
  s.opacity = 255;
  s.frame_count = 0;
  s.position = 0;
  s.last_frame = -1;
  s.word = stored_kind(kind);
  place(s, kind);
  return 1;
}

int wait_icon_refresh(int kind) {
  SceneLockGuard lock;
  WaitIconState& s = g_wait_icons[0];
  if (kind != WAIT_ICON_AUTO && stored_kind(kind) != s.word) return 1;
  s.opacity = kind == WAIT_ICON_AUTO ? 0 : 255;
  s.frame_count = 0;
  s.position = 0;
  s.last_frame = -1;
  s.word = stored_kind(kind);
  place(s, kind);
  if (s.frames && s.frames[0]) dirty_rect_add_sprite(s.frames[0]);
  return 1;
}

int wait_icon_set_position(int x, int y) {
  int fixed_x = g_system.text_icon_x.load(), fixed_y = g_system.text_icon_y.load();
  if (fixed_x != WAIT_ICON_UNSET && fixed_y != WAIT_ICON_UNSET) {
    x = fixed_x;
    y = fixed_y;
  }
  SceneLockGuard lock;
  WaitIconState& s = current_state();
  s.text_words[0] = x;
  s.text_words[1] = y;
  return 1;
}
