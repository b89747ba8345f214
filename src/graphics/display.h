// The frame: the 1024x576 image every frame is composed into, the dirty rectangle that
// limits drawing and presenting, frame pacing and the two screen snapshots.
#pragma once
#include <cstdint>

struct Image;
struct Sprite;

constexpr int FRAME_WIDTH = 1024;
constexpr int FRAME_HEIGHT = 576;
constexpr int FRAME_PITCH = 4096;
constexpr int FRAME_RATE_COUNT = 13;

struct FrameBuffer {
  int ready;
  int width, height;
  int frame_bytes;
  int allocated_bytes;
  uint8_t** rows;        // one per allocated row
  uint8_t* bits;         // top row
  uint8_t* frame_origin; // where the frame starts in the 1024x768 display mode
  int row_offset;        // 96 for the 1024x576 buffer, else 0
  void* window;
};

// left and top inclusive, right and bottom exclusive: what is drawn of a frame and what is
// presented of it are the same rectangle. `empty` marks the empty rectangle; every
// coordinate, -1 included, is an ordinary value.
struct DirtyRect {
  int left, top, right, bottom;
  int empty;
};

struct DisplayState {
  int ready;
  int frame_touched;
  uint32_t last_frame_time;
  uint8_t frame_rate_index;
  DirtyRect dirty_rect;
  int step_x, step_y;
  int frame_ms[FRAME_RATE_COUNT];
  double frame_fps[FRAME_RATE_COUNT];
  Image* video_snapshot;
  Image* scene_snapshot;
  FrameBuffer* current_fb;
  FrameBuffer* frame_fb;
  FrameBuffer* window_fb;
  void (*present)();
  void (*frame_lock)(int* width, int* height, uint32_t** pixels);
  void (*frame_unlock)();
  void (*frame_clear)();
};

extern DisplayState g_display;
inline DirtyRect& g_dirty_rect = g_display.dirty_rect;

int display_init();
int display_shutdown();
// Presents the whole frame at once, black around the picture; without fit mode the frame is
// cleared first. 1, also while there is no display yet.
int display_paint_black();
FrameBuffer* framebuffer_create(void* window, int width, int height);
int framebuffer_free(FrameBuffer* fb);
void display_lock_frame(int* width, int* height, uint32_t** pixels, DirtyRect** dirty);
void display_unlock_frame();
void dirty_rect_add(int x, int y, int width, int height);
void dirty_rect_add_sprite(const Sprite* sprite);
// Marks where the part (x, y, width, height) of the sprite's image shows on the screen: the
// part taken through the sprite's projection (scale, rotation, camera), cut to its box.
void dirty_rect_add_sprite_part(const Sprite* sprite, int x, int y, int width, int height);
void display_present();
void display_pace_frame();
// The play-speed factor that pacing and the animation clock share: 1.0 in the system scene,
// the skip speed in skip mode, else the chosen play speed.
double display_speed_factor();
// The pacing wait at clock time `now`, in whole milliseconds (0: none).
// The frame period of the chosen rate, in ms, before the play speed divides it.
double display_frame_period();
int display_frame_wait(uint32_t now);
int display_capture_snapshots();
int display_init_rate_tables();
