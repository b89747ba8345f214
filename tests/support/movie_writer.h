// Movie clips built at test time through libavformat and libavcodec: FFV1 (lossless) video
// in Matroska, so every pixel read back is the pixel written, with an optional PCM track.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct MovieClipSpec {
  int width = 15;
  int height = 8;
  int frames = 4;
  int fps = 25;
  // The pixel (0xRRGGBB) of a frame at (x, y).
  std::function<uint32_t(int frame, int x, int y)> pixel;
  // A 16-bit stereo PCM track at 44,100 Hz as long as the video, when set: the left and
  // right samples of sample frame n.
  std::function<void(int n, int16_t* left, int16_t* right)> sound;
};

// Writes the clip to the UTF-8 path; false when any step fails.
bool movie_clip_write(const std::string& path, const MovieClipSpec& spec);
