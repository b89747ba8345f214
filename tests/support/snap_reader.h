// Decodes the files of a save slot for tests, field by field from their documented layout,
// with no engine code: the scene snapshot (frames.qvf payload, "QVSF") into one record per
// object, and a raw image block ("QVSI"). Records with an effect are not decoded (the
// effect's own state has no fixed layout).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SnapImageRef {
  int belongs = 0;
  int runtime = 0;
  uint16_t format = 0;
  std::string reference;
  int shade = 0, tone = 0;
};

// A tween block: its flag, its start/target bytes (fade only), its ints in file order, its
// easing name (and a transition's softness and rule image).
struct SnapTweenBlock {
  int present = 0;
  uint8_t start = 0, target = 0;
  std::vector<int32_t> ints;
  double factor = 0;
  std::string rule, easing, path;
};

struct SnapSoundBlock {
  int present = 0;
  uint8_t state = 0;
  int32_t loop = 0, volume = 0, frequency = 0, pan = 0, position = 0, suspend = 0;
  int fades[3] = {};
};

struct SnapRecord {
  int32_t owner_id = 0, address = 0;
  int has_font = 0;
  std::string command, name_space, name, parent, alias;
  int32_t ints[18] = {};  // address, four neighbours, locked .. base_z
  int has_camera = 0, has_cube = 0, has_window = 0, has_proxy = 0;
  int has_sprite = 0;
  int32_t sprite_owner = 0, owns_image = 0, x = 0, y = 0, blend_mode = 0;
  uint8_t opacity = 0;
  std::string transform;  // the 212-byte block
  SnapImageRef sprite_image;
  int has_held = 0;
  SnapImageRef held_image;
  int has_text = 0;
  size_t text_at = 0;  // the text block's first byte in the snapshot block
  SnapTweenBlock fade, zoom, move, rotate, shake, transition;
  int has_trail = 0, has_effect = 0;
  std::string effect;
  SnapSoundBlock sound;
  int has_movie = 0;
  int32_t movie[5] = {};
  int32_t callbacks[3] = {};  // on_text, on_draw, on_activate
  int has_scrollbar = 0;
  int32_t scrollbar[5] = {};  // active, current index, step, x, y
  int has_loop = 0;
  int32_t loop[2] = {};
  int has_target = 0;
  int32_t target = 0;
  int has_choice = 0;
  int32_t parts[4] = {};
  size_t used = 0;  // bytes of the slot the record took
};

// The records of a snapshot block; false with `error` set at the first field that does not
// fit or is not what the layout allows (a wrong magic, size or flag word, an effect).
bool snap_decode(const std::string& block, std::vector<SnapRecord>* records, std::string* error);

struct QvsiImage {
  uint16_t format = 0;
  int32_t width = 0, nominal_width = 0, height = 0, nominal_height = 0;
  std::vector<uint32_t> pixels;  // rows top to bottom, 0xAARRGGBB
};
bool qvsi_decode(const std::string& block, QvsiImage* image);
