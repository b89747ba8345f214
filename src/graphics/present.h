// The present paths that put the changed part of the frame on screen, the switch between
// them, the 1024x768 display mode of the full screen without fit, and the 3D device of cube
// objects.
//
// Paths, by window state:
//   window, and the 1024x768 display mode    present_gdi     the frame shown 1:1
//   full screen, quality 1                   present_d3d     the GPU scales it, filtered
//   full screen, quality 2                   present_scaled  the CPU scales it, nearest pixel
//   full screen, quality 3                   present_smooth  the CPU scales it, filtered
// Every path composes from the frame buffer; only a thread holding LOCK_SCENE presents.
#pragma once
#include <cstdint>

#include "graphics/display.h"
#include "platform/message.h"

struct Presenter;

// The 3D device of cube objects: a back buffer of the main window's client size with the
// bytes B, G, R, A and a 16-bit depth buffer, drawn by our software rasteriser.
struct D3dDevice {
  int width, height;
  uint32_t* target;
  uint16_t* depth;
};

// The parameters the device was made with and is reset with; a size of 0 is the main
// window's client size.
struct D3dParams {
  int back_width, back_height;
};

extern D3dDevice* g_d3d_device;
extern D3dParams g_d3d_params;
// The renderer of the main window with the texture the current path draws from.
extern Presenter* g_presenter;

// Makes the presenter of the main window and the cube device; shows string-table entry 106
// and returns 0 when neither a renderer nor the device can be made.
int d3d_create();
// Frees what d3d_create made; returns 1.
int d3d_shutdown();
// Once per pass of the main loop: when the renderer lost its textures or device, or a
// display-mode change is pending, rebuilds them under LOCK_SCENE and has the next present
// upload the whole frame. 1 when nothing was lost or the rebuild succeeded; 0 keeps
// device_reset_pending set so that the next pass tries again.
int d3d_check_device();

int ddraw_init();
// Enters the 1024x768 display mode, or leaves it when it is in force (the exclusive flag).
int ddraw_set_fullscreen(WindowId window);
int ddraw_exclusive();

// Installs the path of the window (0) or of the full screen (1).
int display_set_fullscreen(int full);
// Prepares the filtered GPU path; sets d3d_present_ready when it can be used.
int d3d_fullscreen_init(DisplayState* display);

void present_gdi();
void present_d3d();
void present_scaled();
void present_smooth();

// Frame access of every path: the frame lies in the frame buffer, 96 rows down while the
// 1024x768 display mode is shown. Each pointer may be null.
void frame_lock_dib(int* width, int* height, uint32_t** pixels);
void frame_unlock_dib();
void frame_clear_dib();
