// Image decoders (JPEG, PNG, BMP) over bytes in memory, and the engine's raw image file.
//
// Each decoder fills a blank Image: format, width, height, nominal size and a zeroed pixel
// block of height + 2 rows of width * 4 bytes (B, G, R, A). The row table is left to the
// caller (image_build_rows). A decoder that refuses the data returns 0 and leaves the image
// as blank as it found it, so the next decoder can try.
#pragma once
#include <cstddef>
#include <cstdint>

struct Image;

// The word that follows the four magic letters of every serialised block of the engine.
constexpr uint32_t BLOCK_SIGNATURE = 0xF1F257C5u;

// Largest side any decoder or image_create accepts.
constexpr int IMAGE_MAX_SIDE = 16384;
// Largest pixel block a decoder makes (64 megapixels, 256 MiB of BGRA): far above any picture
// a game shows, and out of reach of a small file that only claims a big one.
constexpr int64_t IMAGE_MAX_PIXELS = int64_t{64} << 20;

// Size of the raw image block's header; the pixels follow it.
constexpr size_t QVSI_HEADER_SIZE = 26;

// 1 when the data begins with a JFIF APP0 segment (and holds at least 11 bytes).
int jpeg_check_jfif(const uint8_t* data, size_t size);
int jpeg_decode(const uint8_t* data, size_t size, Image* image);
int png_decode(const uint8_t* data, size_t size, Image* image);
int bmp_decode(const uint8_t* data, size_t size, Image* image);

// The raw image block in memory: parse one into a new Image with its row table (null when
// the block is malformed), or serialise an image into a new mem_alloc block.
Image* qvsi_parse(const uint8_t* block, size_t size);
uint8_t* qvsi_serialise(const Image* image, size_t* size);

// The raw image file: a packed container whose payload is the raw image block.
Image* image_read_qvsi(const char* name);
int image_write_qvsi(const Image* image, const char* name);
