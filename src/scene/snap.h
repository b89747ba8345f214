// The scene snapshot's codes of the slot functions, also the targets of the waits.
#pragma once

struct SceneObject;

enum CallbackId : int {
  CB_NONE = 0,
  CB_IDLE = 4097,
  CB_ERASED = 4098,
  CB_HIDDEN = 4099,
  CB_FINISHED = 4100,
  CB_DRAW_IMAGE = 8193,
  CB_TEXT_STEP = 8194,
  CB_DRAW_PROXY = 8195,
  CB_DRAW_CUBE = 8196,
  CB_CHOOSE_DRAW = 16385,
  CB_PLAY = 20481,        // WaitPlay's code: names no function, so it waits for everything
  CB_MOVIE_FRAME = 24577,
};

typedef int (*SnapCallback)(SceneObject* object);

// The function of a code, or null for 0 and for codes that name none.
SnapCallback snap_callback_from_id(int id);
// The code of a function, or 0.
int snap_callback_id(SnapCallback function);
