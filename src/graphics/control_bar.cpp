// The control bar: its images, the sub-window switch and the animation steps.
#include "graphics/control_bar.h"

#include <cstdio>
#include <cstring>

#include "core/file.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "core/window.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"

ControlBar g_control_bar;

namespace {

const char SECTION_MENU[] = "\x83\x81\x83\x6A\x83\x85\x81\x5B";  // メニュー

// One group of images: a name pattern (with %02d when the group has more than one), the
// count and where the group sits in the strip.
struct ImageGroup {
  const char* pattern;
  int count;
  int x, y;
};
constexpr ImageGroup kGroups[] = {
    {"br.png", 1, 0, 0},      {"slbr.png", 1, 178, 6},  {"sltb.png", 1, 221, 2},
    {"at%02d.png", 15, 72, 6}, {"nr%02d.png", 2, 72, 6}, {"ct%02d.png", 12, 157, 6},
    {"sv%02d.png", 3, 338, 6}, {"ld%02d.png", 3, 388, 6}, {"bt01.png", 1, 438, 7},
    {"bt02.png", 1, 178, 7},  {"mv%02d.jpg", 7, 39, 1},  {"wt%02d.jpg", 3, 39, 1},
};
constexpr int kScrollCount = 18;

constexpr int kIdleFrames = 7;
constexpr int kWaitFrames = 3;
constexpr int kAutoFrames = 15;

// Reads `enable` of the menu section; 1 only for TRUE in any case and nothing more.
bool bar_enabled() {
  FileHandle file{};
  if (!file_open(&file, "./system/System.ini")) return false;
  char value[260] = {};
  bool on = false;
  if (file.load && file.load(&file) && file.data) {
    on = ini_get_value(reinterpret_cast<const char*>(file.data), SECTION_MENU, "enable", value,
                       sizeof value, INI_STRING) &&
         str_is_true(value);
  }
  if (file.release) file.release(&file);
  return on;
}

// Whether an animation frame is due: 180 ms divided by the play speed's factor since the
// last advance.
bool frame_due() {
  const uint32_t now = clock_ms();
  int index = g_play_speed_index.load();
  if (index < 0 || index >= PLAY_SPEED_COUNT) index = 0;
  double factor = g_system.play_speed_factors[index];
  if (factor <= 0) factor = 1;
  if (now - g_control_bar.last_animation_ms < CONTROL_BAR_FRAME_MS / factor) return false;
  g_control_bar.last_animation_ms = now;
  return true;
}

int sub_window_wanted() { return g_control_bar.enabled; }

void project(Sprite* sprite) {
  if (sprite) sprite_project(sprite->transform, nullptr, CONTROL_BAR_ROWS, sprite->x, sprite->y);
}

}  // namespace

int control_bar_load_image(Sprite** slot, const char* name, int x, int y) {
  if (!slot || !name) return 0;
  char path[FILE_PATH_SIZE];
  // Taken from the working folder as it stands, whatever the current path is.
  if (std::snprintf(path, sizeof path, "file:./Data/ctrl/%s", name) >= int(sizeof path)) return 0;
  Sprite* sprite = sprite_from_file(path);
  if (!sprite) return 0;
  sprite->x = x;
  sprite->y = y;
  project(sprite);
  *slot = sprite;
  return 1;
}

int control_bar_free() {
  for (Sprite*& sprite : g_control_bar.images)
    if (sprite && sprite->release) sprite->release(&sprite);
  g_control_bar.enabled = 0;
  return 1;
}

int control_bar_init() {
  g_window_hooks.sub_window_wanted = sub_window_wanted;
  control_bar_free();
  g_control_bar = ControlBar{};
  if (!bar_enabled()) return 1;
  int slot = 0;
  for (const ImageGroup& group : kGroups) {
    for (int n = 1; n <= group.count; n++) {
      char name[32];
      std::snprintf(name, sizeof name, group.pattern, n);
      if (!control_bar_load_image(&g_control_bar.images[slot++], name, group.x, group.y)) {
        control_bar_free();
        return 0;
      }
    }
  }
  // The scroll strip: images loaded into new sprites of their own.
  for (int n = 1; n <= kScrollCount; n++) {
    char path[64];
    std::snprintf(path, sizeof path, "file:./Data/ctrl/cs%02d.png", n);
    Image* image = image_load(path);
    Sprite* sprite = image ? sprite_alloc() : nullptr;
    if (sprite) {
      sprite->image = image;
      transform_init(image->nominal_width, image->nominal_height, sprite->transform);
      project(sprite);
    } else if (image && image->release) {
      image->release(&image);
    }
    g_control_bar.images[slot++] = sprite;
    if (!sprite) {
      control_bar_free();
      return 0;
    }
  }
  g_control_bar.idle_frame = 0;
  g_control_bar.wait_frame = 0;
  g_control_bar.auto_frame = 1;
  g_control_bar.last_animation_ms = clock_ms();
  g_control_bar.scroll_position = 0;
  g_control_bar.scroll_step = CONTROL_BAR_SCROLL_STEP;
  g_control_bar.slider_mode = 1;
  g_control_bar.step = control_bar_step_idle;
  g_control_bar.draw = control_bar_draw;
  g_control_bar.extra = control_bar_step_none;
  g_control_bar.enabled = 1;
  return 1;
}

void control_bar_wait_mode() {
  if (!g_control_bar.enabled) return;
  g_control_bar.scroll_position = 0;
  g_control_bar.scroll_step = CONTROL_BAR_SCROLL_STEP;
  for (int i = 0; i < kScrollCount; i++) project(g_control_bar.images[CTRL_SCROLL + i]);
  g_control_bar.step = control_bar_step_wait;
  g_control_bar.extra = control_bar_step_scroll;
}

void control_bar_idle_mode() {
  if (!g_control_bar.enabled) return;
  g_control_bar.idle_frame = 0;
  g_control_bar.step = control_bar_step_idle;
  g_control_bar.extra = control_bar_step_none;
}

int control_bar_step_idle() {
  if (frame_due()) g_control_bar.idle_frame = (g_control_bar.idle_frame + 1) % kIdleFrames;
  return g_control_bar.idle_frame;
}

int control_bar_step_wait() {
  if (frame_due()) g_control_bar.wait_frame = (g_control_bar.wait_frame + 1) % kWaitFrames;
  return g_control_bar.wait_frame;
}

int control_bar_step_scroll() {
  // Nothing moves while the message window is hidden.
  if (g_text_erase.load()) return 0;
  g_control_bar.scroll_position += g_control_bar.scroll_step;
  if (g_control_bar.scroll_position > CONTROL_BAR_SCROLL_WRAP) g_control_bar.scroll_position = 0;
  return 1;
}

int control_bar_step_none() { return 0; }

// The bar has no frame of its own to draw into: its window stays unpainted. The auto
// animation still advances while auto or skip mode runs, so a drawing added later finds
// the frame to show.
int control_bar_draw() {
  if (!g_control_bar.enabled) return 0;
  if (g_auto_mode.load() || g_skip_mode.load()) {
    if (++g_control_bar.auto_frame >= kAutoFrames) g_control_bar.auto_frame = 1;
  }
  if (g_control_bar.step) g_control_bar.step();
  if (g_control_bar.extra) g_control_bar.extra();
  return 0;
}
