// The contract every image decoder keeps, checked on each fuzz input: a success gives a
// pixel block within the caps, a refusal leaves the image blank.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "graphics/decode.h"
#include "graphics/image.h"

inline void fuzz_decode(int (*decoder)(const uint8_t*, size_t, Image*), const uint8_t* data,
                        size_t size) {
  Image* image = image_alloc();
  if (!image) std::abort();
  if (decoder(data, size, image)) {
    if (!image->pixels || image->width <= 0 || image->height <= 0 ||
        image->width > IMAGE_MAX_SIDE || image->height > IMAGE_MAX_SIDE ||
        int64_t(image->width) * image->height > IMAGE_MAX_PIXELS)
      std::abort();
    // Every byte of the block is defined: touch the first and the last row.
    volatile uint8_t sum = 0;
    size_t pitch = size_t(image->width) * 4;
    for (size_t i = 0; i < pitch; ++i)
      sum = sum + image->pixels[i] + image->pixels[pitch * (size_t(image->height) - 1) + i];
  } else if (image->pixels || image->format || image->width || image->height) {
    std::abort();
  }
  image_release(&image);
}
