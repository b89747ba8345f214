// Small hand-made images, targets and sprites for the drawing tests. Pixel blocks are
// allocated to their exact size so that the address sanitizer sees any read past them.
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"

// An Image with height + 2 rows and the 4 x height row table of the engine's images.
struct TestImage {
  Image image{};
  std::unique_ptr<uint32_t[]> pixels;
  std::vector<uint8_t*> rows;

  TestImage(int width, int height, bool alpha) {
    pixels.reset(new uint32_t[size_t(height + 2) * width]());
    rows.resize(size_t(height) * 4);
    uint8_t* base = reinterpret_cast<uint8_t*>(pixels.get());
    for (int i = 0; i < 4 * height; ++i) {
      rows[i] = base + size_t(i < height ? i : height + 1) * width * 4;
    }
    image.format = alpha ? (3 | IMAGE_HAS_ALPHA) : 4;
    image.width = image.nominal_width = width;
    image.height = image.nominal_height = height;
    image.pixels = base;
    image.rows = rows.data();
  }
  uint32_t& at(int x, int y) { return pixels[size_t(y) * image.width + x]; }
  void fill(uint32_t value) {
    for (size_t i = 0; i < size_t(image.height + 2) * image.width; ++i) pixels[i] = value;
  }
};

// A 1024x576 target with its row table (also usable as a mask).
struct TestTarget {
  std::vector<uint32_t> pixels = std::vector<uint32_t>(1024 * 576);
  std::vector<uint8_t*> rows = std::vector<uint8_t*>(576);
  TestTarget() { bind(); }
  TestTarget(const TestTarget& other) : pixels(other.pixels) { bind(); }
  TestTarget& operator=(const TestTarget& other) {
    pixels = other.pixels;
    return *this;
  }
  void bind() {
    for (int r = 0; r < 576; ++r) rows[r] = reinterpret_cast<uint8_t*>(&pixels[size_t(r) * 1024]);
  }
  uint32_t& at(int x, int y) { return pixels[size_t(y) * 1024 + x]; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(pixels.data()); }
  uint8_t* const* table() { return rows.data(); }
};

struct SpriteDeleter {
  void operator()(Sprite* s) const { sprite_release(&s); }
};
using SpritePtr = std::unique_ptr<Sprite, SpriteDeleter>;

// A Sprite sharing the image, projected at (x, y).
inline SpritePtr make_sprite(TestImage& image, int x, int y) {
  SpritePtr sprite(sprite_share_image(&image.image));
  sprite_project(sprite->transform, nullptr, 576, x, y);
  sprite->x = x;
  sprite->y = y;
  return sprite;
}

inline uint32_t bgra(int b, int g, int r, int a) {
  return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
}
inline int byte_of(uint32_t p, int c) { return int(p >> (8 * c)) & 255; }

// Puts a TestTarget in place of the frame for the life of the object: the display record
// is saved, its frame callbacks lead to the target and count their calls, and the record is
// given back at the end.
class TestFrame {
 public:
  explicit TestFrame(TestTarget& target) : saved_(g_display) {
    current() = &target;
    locks() = unlocks() = 0;
    g_display = DisplayState{};
    g_display.frame_lock = lock;
    g_display.frame_unlock = unlock;
  }
  ~TestFrame() {
    g_display = saved_;
    current() = nullptr;
  }
  TestFrame(const TestFrame&) = delete;
  TestFrame& operator=(const TestFrame&) = delete;
  static int& locks() {
    static int n = 0;
    return n;
  }
  static int& unlocks() {
    static int n = 0;
    return n;
  }

 private:
  static TestTarget*& current() {
    static TestTarget* target = nullptr;
    return target;
  }
  static void lock(int* width, int* height, uint32_t** pixels) {
    ++locks();
    *width = 1024;
    *height = 576;
    *pixels = current()->pixels.data();
  }
  static void unlock() { ++unlocks(); }
  DisplayState saved_;
};
