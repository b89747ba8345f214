/*
 * Tests the image module: creating images and their row tables, releasing and sharing texture
 * pixels, blits, blur and tone filters with take-back, screen captures, snapshots, thumbnails, and
 * loading images by name. The capture tests replace the display's lock and unlock hooks and the
 * redraw hook with counting fakes over a frame in which each pixel encodes its own coordinates, so
 * each sampled pixel shows where it was read from. The loading tests point the settings at a fresh
 * temporary folder with a game and a save subfolder, and restore the settings afterwards.
 */
#include "graphics/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "image_writer.h"

namespace {

// Releases its image through image_release when it goes out of scope, so images are freed even
// when an ASSERT leaves a test early; px reads through the image's row table.
struct Owned {
  Image* image;
  explicit Owned(Image* i) : image(i) {}
  ~Owned() { image_release(&image); }
  Image* operator->() const { return image; }
  uint32_t px(int x, int y) const { return image_row(image, y)[x]; }
};

// An image of exact width (not raised) whose pixels are given row by row.
Image* image_from(int width, int height, const std::vector<uint32_t>& pixels) {
  // The width is stored exactly as given, unlike image_create, which raises it. If fewer pixels
  // are given than width times height, the copy stops at the end of the vector and the rest stay
  // as allocated; the blit cases pass an empty vector and expect those pixels to read 0.
  Image* image = image_alloc();
  image->pixels = image_alloc_pixels(width, height);
  image->width = image->nominal_width = width;
  image->height = image->nominal_height = height;
  image->format = 2;
  // Built after the sizes are set; the copy below writes through image_row, which reads this
  // table.
  image_build_rows(image);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width && static_cast<size_t>(y * width + x) < pixels.size(); ++x)
      image_row(image, y)[x] = pixels[y * width + x];
  return image;
}

// Reads width pixels from each row through the row table, giving a flat vector to compare with a
// case's expected pixels.
std::vector<uint32_t> pixels_of(const Image* image) {
  std::vector<uint32_t> out;
  for (int y = 0; y < image->height; ++y)
    out.insert(out.end(), image_row(image, y), image_row(image, y) + image->width);
  return out;
}

// Deterministic pseudo-random pixels from an xorshift sequence. The +7 makes seed 0 start from
// state 7 rather than 0, a state that xorshift would never leave.
std::vector<uint32_t> ramp(int count, uint32_t seed) {
  std::vector<uint32_t> out(count);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& p : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p = x;
  }
  return out;
}

TEST(ImageCreate, SizesKindsAndFill) {
  // raised is the stored width the case expects (10 becomes 12, 1 becomes 4), and word is the
  // value expected in every word of the block. Alpha 255 gives format 4 and any other alpha gives
  // 0x103; alpha sits in the top byte above the colour, so 0x80 with 0x123456 gives 0x80123456.
  struct Case {
    int width, height;
    uint32_t colour, alpha;
    int raised;
    uint32_t format, word;
  } cases[] = {
      {10, 5, 0, 255, 12, 4, 0xFF000000u},
      {10, 5, 0, 0, 12, 0x103, 0},
      {4, 1, 0x123456, 0x80, 4, 0x103, 0x80123456u},
      {1, 3, 0xABCDEF, 255, 4, 4, 0xFFABCDEFu},
      {IMAGE_MAX_SIDE, 1, 0, 0, IMAGE_MAX_SIDE, 0x103, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Owned image(image_create(c.width, c.height, c.colour, c.alpha));
    ASSERT_NE(image.image, nullptr);
    EXPECT_EQ(image->format, c.format);
    EXPECT_EQ(image->width, c.raised);
    EXPECT_EQ(image->nominal_width, c.raised);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->release, image_release);
    // Every pixel of the block, the two spare rows included.
    auto* block = reinterpret_cast<const uint32_t*>(image->pixels);
    // The block holds the raised width times the height plus two spare rows; for 10x5 that is 12
    // times 7, or 84 words.
    size_t words = static_cast<size_t>(c.raised) * (c.height + 2);
    size_t wrong = 0;
    for (size_t i = 0; i < words; ++i) wrong += block[i] != c.word;
    EXPECT_EQ(wrong, 0u);
    // Rows, then every entry up to 4 x height at the second spare row.
    for (int i = 0; i < 4 * c.height; ++i) {
      // rows holds 4 x height entries. Entries past the image all point to the second spare row,
      // at a byte offset of row times raised width times 4; for 10x5, entries 5 to 19 point 6
      // times 48, or 288, bytes into the block.
      int row = i < c.height ? i : c.height + 1;
      ASSERT_EQ(image->rows[i], image->pixels + static_cast<size_t>(row) * c.raised * 4) << i;
    }
  }
  // A zero or negative side, or a side of 16385, returns null.
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-4, 5}, {5, -1}, {16385, 1}, {1, 16385}})
    EXPECT_EQ(image_create(w, h, 0, 255), nullptr) << w << "x" << h;
}

TEST(ImageRelease, OwnedFreesSharedStays) {
  Image* image = image_create(4, 4, 0, 255);
  // A second image is hung on unfiltered before the release, so the leak check reports it if the
  // release leaves it behind.
  image->unfiltered = image_create(4, 4, 0, 255);
  EXPECT_EQ(image_release(&image), 1);
  EXPECT_EQ(image, nullptr);
  // The first release nulls the pointer, so releasing again returns 0, as does a null address.
  EXPECT_EQ(image_release(&image), 0);
  EXPECT_EQ(image_release(nullptr), 0);

  // A texture goes with its last share: the cache's, or that of an image over its pixels.
  Image* texture = image_create(4, 4, 0x102030, 255);
  image_make_texture(texture);
  Image* view = image_share(texture);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(texture->shares, 2);
  EXPECT_NE(view->rows, texture->rows) << "a row table of its own";
  EXPECT_EQ(view->rows[3], texture->rows[3]) << "over the same pixels";
  // Releasing through a copy of the pointer nulls only the copy, so texture can still be read for
  // the share count while the view keeps the texture alive.
  Image* cache = texture;
  EXPECT_EQ(cache->release(&cache), 1);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(texture->shares, 1) << "the view keeps the texture";
  EXPECT_EQ(image_row(view, 3)[3], 0xFF102030u);
  // The release pointer is called on each image rather than image_release, so the test goes
  // through whatever release the texture and its view were given.
  EXPECT_EQ(view->release(&view), 1);  // the last share: both go (the leak check holds it)

  // A fresh image has no pixels, so no row table can be built.
  Image* blank = image_alloc();
  EXPECT_EQ(image_build_rows(blank), 0) << "no pixels";
  EXPECT_EQ(image_build_rows(nullptr), 0);
  image_release(&blank);
}

TEST(ImageBlit, CopiesAndClips) {
  // Destination 4x3 of 0; source 2x2 of 1, 2 / 3, 4. Expected rows after the blit.
  const std::vector<uint32_t> src_px = {1, 2, 3, 4};
  struct Case {
    int x, y;
    int result;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, 0, 1, {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0}},
      {2, 1, 1, {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4}},
      {3, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},   // cut at the right and bottom
      {-1, 0, 1, {2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},  // a negative x clips the source
      {0, -5, 1, {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0}},  // a negative y counts as 0
      {-2, 0, 0, std::vector<uint32_t>(12, 0)},
      {4, 0, 0, std::vector<uint32_t>(12, 0)},
      {0, 3, 0, std::vector<uint32_t>(12, 0)},
  };
  // (3,2) leaves only the source's top-left 1 inside, at the last pixel. (-1,0) drops the source's
  // first column, so 2 and 4 land in column 0. A case wholly outside returns 0 and leaves the
  // destination all zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    Owned dst(image_from(4, 3, {}));
    Owned src(image_from(2, 2, src_px));
    EXPECT_EQ(image_blit(dst.image, src.image, c.x, c.y), c.result);
    EXPECT_EQ(pixels_of(dst.image), c.want);
  }
  // A source both wider and higher than the destination is refused; wider only is cut.
  Owned small(image_from(2, 2, {}));
  Owned big(image_from(3, 3, ramp(9, 1)));
  // A source that is both wider and higher than the destination is refused outright. The 3x1
  // source at (0,1) is cut after two columns, so 7 is dropped.
  EXPECT_EQ(image_blit(small.image, big.image, 0, 0), 0);
  Owned wide(image_from(3, 1, {5, 6, 7}));
  EXPECT_EQ(image_blit(small.image, wide.image, 0, 1), 1);
  EXPECT_EQ(pixels_of(small.image), (std::vector<uint32_t>{0, 0, 5, 6}));
  EXPECT_EQ(image_blit(nullptr, wide.image, 0, 0), 0);
  EXPECT_EQ(image_blit(small.image, nullptr, 0, 0), 0);
}

TEST(ImageBlit, ColouredTakesTheSourceAlpha) {
  Owned dst(image_from(2, 1, {0x11111111, 0x22222222}));
  Owned glyph(image_from(1, 1, {0x80FFFFFF}));
  // The result takes the glyph's alpha 0x80 with the colour's RGB 0x123456; the colour's own alpha
  // 0xAA is not used.
  EXPECT_EQ(image_blit_colored(dst.image, glyph.image, 1, 0, 0xAA123456), 1);
  EXPECT_EQ(pixels_of(dst.image), (std::vector<uint32_t>{0x11111111, 0x80123456}));
}

// Puts v in the three low bytes and a in the top byte.
uint32_t grey(uint8_t v, uint8_t a) { return v | (v << 8) | (v << 16) | (uint32_t{a} << 24); }

TEST(ImageBlur, InPlaceMeanThenEdges) {
  // One channel carries the values (the others are 0): a 4x3 image. The pass changes
  // (1,1) and then (2,1), whose neighbourhood already holds the new (1,1).
  const std::vector<uint32_t> in = {9, 0, 0, 0,  //
                                    0, 0, 90, 0,  //
                                    0, 0, 0, 36};
  Owned image(image_from(4, 3, in));
  // The blur's code is kept in shade_code, which the take-back tests read.
  ASSERT_EQ(image_blur(image.image, 764), 1);
  EXPECT_EQ(image->shade_code, 764);
  // The neighbourhood of (1,1) holds 9 and 90, so 99 / 9 = 11. That of (2,1) holds the new 11, 90
  // and 36, so 137 / 9 = 15 in integer division.
  uint32_t a = (9 + 90) / 9;              // 11
  uint32_t b = (a + 90 + 36) / 9;         // 15
  // Row 0 and row 2 copy row 1; then columns 0 and 3 copy their neighbours.
  std::vector<uint32_t> want = {a, a, b, b, a, a, b, b, a, a, b, b};
  EXPECT_EQ(pixels_of(image.image), want);
}

TEST(ImageBlur, LargeImageBorderCopiesNeighbours) {
  Owned image(image_from(64, 64, ramp(64 * 64, 5)));
  ASSERT_EQ(image_blur(image.image, 376), 1);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(image.px(i, 0), image.px(i, 1));
    EXPECT_EQ(image.px(i, 63), image.px(i, 62));
    EXPECT_EQ(image.px(0, i), image.px(1, i));
    EXPECT_EQ(image.px(63, i), image.px(62, i));
  }
  // Blurring smooths: neighbouring interior pixels differ by far less than random data.
  int max_step = 0;
  // Only the low byte of interior pixels on row 30 is checked; random bytes would often differ by
  // far more than 64.
  for (int x = 2; x < 62; ++x)
    max_step = std::max(max_step, std::abs(int(image.px(x, 30) & 0xFF) -
                                           int(image.px(x + 1, 30) & 0xFF)));
  EXPECT_LT(max_step, 64);
}

TEST(ImageBlur, SmallImagesAndCodes) {
  // Each size has a side of 1 or 2, so there is no interior pixel to blur. Code 464 still returns
  // 1 and records itself, and 592 then takes it back and clears shade_code.
  for (auto [w, h] : {std::pair{2, 2}, {1, 5}, {5, 2}, {2, 9}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint32_t> px = ramp(w * h, 3);
    Owned image(image_from(w, h, px));
    EXPECT_EQ(image_blur(image.image, 464), 1);
    EXPECT_EQ(pixels_of(image.image), px) << "too small to blur: unchanged";
    EXPECT_EQ(image_blur(image.image, 592), 1);
    EXPECT_EQ(image->shade_code, 0);
  }
  Owned image(image_from(4, 4, ramp(16, 1)));
  // On an image that was never blurred, 592 finds nothing to take back and returns 0. Codes 315
  // and 765 are not blur codes here, and none of these refusals creates an unfiltered copy.
  EXPECT_EQ(image_blur(image.image, 592), 0) << "nothing to take back";
  EXPECT_EQ(image_blur(image.image, 315), 0);
  EXPECT_EQ(image_blur(image.image, 765), 0);
  EXPECT_EQ(image->unfiltered, nullptr);
  EXPECT_EQ(image_blur(nullptr, 764), 0);
}

TEST(ImageTone, Table) {
  ASSERT_EQ(image_init_luma_tables(), 1);
  // B=10 G=200 R=100: g = (151*200>>8) + (77*10>>8) + (28*100>>8) = 117 + 3 + 10 = 130.
  // White: g = 150 + 76 + 27 = 253.
  const uint32_t colour = 0x4064C80Au;  // A=0x40 R=100 G=200 B=10
  struct Case {
    int code;
    uint32_t want_colour, want_white;
  } cases[] = {
      {759, grey(130, 0x40), grey(253, 0x40)},
      {370, 0x40A0A082u, 0x40FFFFFDu},
      {750, 0x408296D2u, 0x40FDFFFFu},
      {598, 0x409B37F5u, 0x40000000u},
  };
  // Code 759 writes the grey value to all three channels. Code 370 adds 30 to the two upper
  // channels (130 gives 0xA0A082), and 750 adds 20 and 80 to the middle and low channels (130
  // gives 0x8296D2), each clamped at 255. Code 598 inverts each channel, 100 becoming 0x9B. Alpha
  // 0x40 is kept in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Owned image(image_from(2, 1, {colour, 0x40FFFFFFu}));
    ASSERT_EQ(image_tone(image.image, c.code), 1);
    EXPECT_EQ(image->tone_code, c.code);
    EXPECT_EQ(pixels_of(image.image), (std::vector<uint32_t>{c.want_colour, c.want_white}));
  }
  // Greys on each side of the points where a channel reaches 255 and stops (sepia's warm
  // channels from 225 up, blue's blue from 175 and its green from 235): one step past a
  // point must not wrap to 0.
  const std::vector<uint32_t> greys = {
      0x40AFAFAFu, 0x40FFFB00u, 0x40B1B1B1u,   // grey 174, 175, 176
      0x40E2E2E2u, 0x40E3E3E3u, 0x40E4E4E4u,   // 224, 225, 226
      0x40ECECECu, 0x40EDEDEDu, 0x40FFFFC5u};  // 234, 235, 236
  const struct {
    int code;
    std::vector<uint32_t> want;
  } edges[] = {
      {370, {0x40CCCCAEu, 0x40CDCDAFu, 0x40CECEB0u, 0x40FEFEE0u, 0x40FFFFE1u, 0x40FFFFE2u,
             0x40FFFFEAu, 0x40FFFFEBu, 0x40FFFFECu}},
      {750, {0x40AEC2FEu, 0x40AFC3FFu, 0x40B0C4FFu, 0x40E0F4FFu, 0x40E1F5FFu, 0x40E2F6FFu,
             0x40EAFEFFu, 0x40EBFFFFu, 0x40ECFFFFu}},
  };
  // Each channel stops at 255 instead of wrapping. For 370, grey 225 plus 30 gives exactly 0xFF;
  // for 750, 175 plus 80 and 235 plus 20 reach 0xFF.
  for (const auto& e : edges) {
    SCOPED_TRACE(e.code);
    Owned image(image_from(9, 1, greys));
    ASSERT_EQ(image_tone(image.image, e.code), 1);
    EXPECT_EQ(pixels_of(image.image), e.want);
  }
  // With no tone applied, the take-back code 315 has nothing to undo and returns 0; 760 is refused
  // as a tone code.
  Owned image(image_from(2, 1, {colour}));
  EXPECT_EQ(image_tone(image.image, 315), 0);
  EXPECT_EQ(image_tone(image.image, 760), 0);
  EXPECT_EQ(image_tone(nullptr, 759), 0);
}

TEST(ImageFilters, TakeBackRestoresAndReapplies) {
  // The unfiltered copy holds the original pixels. Taking one filter back rebuilds the image from
  // that copy and applies the remaining filter again, while a new tone works on the current
  // pixels.
  const std::vector<uint32_t> px = ramp(7 * 5, 9);
  // Grey then sepia: sepia of the grey pixels; taking the tone back restores the colours.
  {
    Owned image(image_from(7, 5, px));
    ASSERT_EQ(image_tone(image.image, 759), 1);
    Owned expect(image_from(7, 5, pixels_of(image.image)));
    image_tone(expect.image, 370);
    ASSERT_EQ(image_tone(image.image, 370), 1);
    EXPECT_EQ(pixels_of(image.image), pixels_of(expect.image));
    // Taking the last filter back restores the original pixels, clears tone_code and frees the
    // unfiltered copy.
    ASSERT_EQ(image_tone(image.image, 315), 1);
    EXPECT_EQ(pixels_of(image.image), px);
    EXPECT_EQ(image->tone_code, 0);
    EXPECT_EQ(image->unfiltered, nullptr);
  }
  // Blur, negative, blur off: the negative of the unblurred pixels, with a fresh copy.
  {
    Owned image(image_from(7, 5, px));
    ASSERT_EQ(image_blur(image.image, 764), 1);
    ASSERT_EQ(image_tone(image.image, 598), 1);
    ASSERT_EQ(image_blur(image.image, 592), 1);
    Owned expect(image_from(7, 5, px));
    image_tone(expect.image, 598);
    EXPECT_EQ(pixels_of(image.image), pixels_of(expect.image));
    EXPECT_EQ(image->shade_code, 0);
    EXPECT_EQ(image->tone_code, 598);
    // The negative is still on, so the copy of the original pixels is kept.
    ASSERT_NE(image->unfiltered, nullptr);
    // The odd width and its row table stay consistent after the take-back.
    EXPECT_EQ(image->width, 7);
    // Row pointers are byte addresses, so a row of 7 pixels is 28 bytes apart from the next.
    EXPECT_EQ(image->rows[1] - image->rows[0], 7 * 4);
    ASSERT_EQ(image_tone(image.image, 315), 1);
    EXPECT_EQ(pixels_of(image.image), px);
  }
  // Tone, then blur, then tone off: the blur is applied again to the restored pixels.
  {
    Owned image(image_from(7, 5, px));
    image_tone(image.image, 750);
    image_blur(image.image, 449);
    ASSERT_EQ(image_tone(image.image, 315), 1);
    Owned expect(image_from(7, 5, px));
    image_blur(expect.image, 449);
    EXPECT_EQ(pixels_of(image.image), pixels_of(expect.image));
    EXPECT_EQ(image->shade_code, 449);
  }
}

// ---- captures -------------------------------------------------------------------------

std::vector<uint32_t> g_frame;
// Counters set by the fakes below and reset in SetUp; the capture tests check how many locks,
// unlocks and redraws each call makes.
int g_locks, g_unlocks, g_redraws, g_redraw_arg;

// Hands out the test frame at the display's full size.
void fake_lock(int* w, int* h, uint32_t** pixels) {
  ++g_locks;
  *w = FRAME_WIDTH;
  *h = FRAME_HEIGHT;
  *pixels = g_frame.data();
}
void fake_unlock() { ++g_unlocks; }
// Records the leave_hideable argument so a test can tell which kind of redraw the capture asked
// for.
int fake_redraw(int leave_hideable) {
  ++g_redraws;
  g_redraw_arg = leave_hideable;
  return 1;
}

// Frame pixel (x, y) = x | y << 12 (alpha 0).
class CaptureTest : public ::testing::Test {
 protected:
  // Each frame pixel holds x in its low 12 bits and y above them, with alpha 0. The whole display
  // state is saved here and restored in TearDown. Both snapshots start null, so TearDown releases
  // only the images a test has made.
  void SetUp() override {
    g_frame.assign(FRAME_WIDTH * FRAME_HEIGHT, 0);
    for (int y = 0; y < FRAME_HEIGHT; ++y)
      for (int x = 0; x < FRAME_WIDTH; ++x) g_frame[y * FRAME_WIDTH + x] = x | (y << 12);
    saved_ = g_display;
    g_display.frame_lock = fake_lock;
    g_display.frame_unlock = fake_unlock;
    g_display.video_snapshot = g_display.scene_snapshot = nullptr;
    g_display.frame_touched = 0;
    g_image_redraw_scene = fake_redraw;
    g_locks = g_unlocks = g_redraws = 0;
    g_redraw_arg = -1;
    // A running state lets the capture redraw first; one test switches to loading to show that no
    // redraw happens then.
    g_state = STATE_RUNNING;
  }
  void TearDown() override {
    image_release(&g_display.video_snapshot);
    image_release(&g_display.scene_snapshot);
    g_display = saved_;
    g_image_redraw_scene = nullptr;
    g_state = 0;
  }
  DisplayState saved_;
};

// Captured pixels come back with alpha set to 0xFF, while the frame's alpha is 0.
uint32_t frame_px(int x, int y) { return static_cast<uint32_t>(x | (y << 12)) | 0xFF000000u; }

TEST_F(CaptureTest, CaptureScalesTheFrameAndRedrawsFirst) {
  Owned image(image_capture_screen(341, 1));
  ASSERT_NE(image.image, nullptr);
  EXPECT_EQ(image->format, 19u);
  EXPECT_EQ(image->width, 341) << "not raised";
  EXPECT_EQ(image->height, 576);
  EXPECT_EQ(g_redraws, 1);
  EXPECT_EQ(g_redraw_arg, 1);
  EXPECT_EQ(g_locks, 1);
  EXPECT_EQ(g_unlocks, 1);
  EXPECT_EQ(g_display.frame_touched, 1);
  // Step = 2^26 / 341 = 196,800; x 340 -> 340 * 196,800 >> 16 = 1,020.
  EXPECT_EQ(image.px(0, 0), frame_px(0, 0));
  // x 1 gives 196,800 >> 16 = 3; the height is not scaled, so row 7 stays row 7.
  EXPECT_EQ(image.px(1, 7), frame_px(3, 7));
  EXPECT_EQ(image.px(340, 575), frame_px(1020, 575));

  // Recapture at the image's own size: 256x144 reads every 4th column and row.
  Owned small(image_create(256, 144, 0, 0));
  g_state = STATE_LOADING;
  // The image keeps its 256x144 size; the 0 passed on the second argument and the loading state
  // mean the redraw count stays at 1.
  ASSERT_EQ(image_recapture_screen(small.image, 0), 1);
  EXPECT_EQ(g_redraws, 1) << "no redraw while loading";
  EXPECT_EQ(small.px(255, 143), frame_px(1020, 572));
  EXPECT_EQ(small.px(10, 20), frame_px(40, 80));

  // Without a lock hook there is no frame to read, so the capture returns null; a width of 0 is
  // refused too.
  g_display.frame_lock = nullptr;
  EXPECT_EQ(image_capture_screen(1024, 0), nullptr);
  EXPECT_EQ(image_capture_screen(0, 0), nullptr);
}

TEST_F(CaptureTest, SnapshotNamesCopyOrCapture) {
  for (const char* name : {"VIDEO", "SCENE"}) {
    SCOPED_TRACE(name);
    // The second letter tells VIDEO from SCENE.
    Image*& snapshot = name[1] == 'I' ? g_display.video_snapshot : g_display.scene_snapshot;
    // No snapshot yet: a fresh capture of the complete frame.
    Owned fresh(image_load(name));
    ASSERT_NE(fresh.image, nullptr);
    EXPECT_EQ(fresh->width, 1024);
    EXPECT_EQ(fresh.px(700, 500), frame_px(700, 500));
    EXPECT_EQ(g_redraw_arg, 0);

    // Once a snapshot exists, loading the name returns a new image that copies it, even its alpha
    // 0x10, and gives it format 19, where the snapshot from image_create has 0x103.
    snapshot = image_create(1024, 576, 0x00ABCDEF, 0x10);
    Owned copy(image_load(name));
    ASSERT_NE(copy.image, nullptr);
    EXPECT_NE(copy.image, snapshot) << "a copy, not the snapshot";
    EXPECT_EQ(copy->format, 19u);
    EXPECT_EQ(copy.px(1023, 575), 0x10ABCDEFu) << "all four bytes copied";
  }
  // SCREEN takes a fresh capture each time, in the same format as a snapshot copy.
  Owned screen(image_load("SCREEN"));
  ASSERT_NE(screen.image, nullptr);
  EXPECT_EQ(screen->format, 19u);
  EXPECT_EQ(screen.px(5, 6), frame_px(5, 6));
}

TEST_F(CaptureTest, ThumbnailScalesTheSceneSnapshot) {
  // Thumbnails are made only from the scene snapshot, so nothing can be made before one is taken.
  EXPECT_EQ(image_thumbnail(160, 90), nullptr) << "no snapshot";
  g_display.scene_snapshot = image_capture_screen(1024, 1);
  ASSERT_NE(g_display.scene_snapshot, nullptr);
  // Clears the alpha of column 0, so the check below shows that the thumbnail sets alpha itself
  // rather than copying it.
  for (int y = 0; y < 576; ++y) image_row(g_display.scene_snapshot, y)[0] &= 0x00FFFFFF;
  Owned thumb(image_thumbnail(160, 90));
  ASSERT_NE(thumb.image, nullptr);
  EXPECT_EQ(thumb->format, 19u);
  EXPECT_EQ(thumb->width, 160);
  EXPECT_EQ(thumb->height, 90);
  // x: x * 2^26 / 160 >> 16; y: y * 37,748,736 / 90 >> 16, in 64 bits.
  EXPECT_EQ(thumb.px(0, 0), frame_px(0, 0)) << "alpha set to 255";
  // x 159 gives 66,689,433 >> 16 = 1017, and y 89 gives 37,329,305 >> 16 = 569.
  EXPECT_EQ(thumb.px(159, 89), frame_px(1017, 569));
  EXPECT_EQ(thumb.px(33, 45), frame_px(211, 288));
  Owned odd(image_thumbnail(1000, 500));
  ASSERT_NE(odd.image, nullptr);
  // 999 x 2^26 / 1000 >> 16 gives 1022, and 499 x 37,748,736 / 500 >> 16 gives 574.
  EXPECT_EQ(odd.px(999, 499), frame_px(1022, 574));
  // The largest thumbnail is the frame itself, to its last pixel.
  Owned whole(image_thumbnail(1024, 576));
  ASSERT_NE(whole.image, nullptr);
  EXPECT_EQ(whole->width, 1024);
  EXPECT_EQ(whole->height, 576);
  EXPECT_EQ(whole.px(1023, 575), frame_px(1023, 575));
  EXPECT_EQ(whole.px(1, 574), frame_px(1, 574));
  // A thumbnail larger than the frame on either side, or with a side of 0, is refused.
  EXPECT_EQ(image_thumbnail(1025, 10), nullptr);
  EXPECT_EQ(image_thumbnail(10, 577), nullptr);
  EXPECT_EQ(image_thumbnail(0, 10), nullptr);
}

// ---- loading by name -----------------------------------------------------------------

class ImageLoadTest : public ::testing::Test {
 protected:
  // A random number in the folder name keeps test runs apart. The current path ends in a slash,
  // while the save folder does not.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ostrevan_image_load_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_ / "game");
    std::filesystem::create_directories(folder_ / "save");
    saved_ = g_settings;
    set(g_settings.current_path, (folder_ / "game").string() + "/");
    set(g_settings.save_folder, (folder_ / "save").string());
  }
  void TearDown() override {
    g_settings = saved_;
    std::filesystem::remove_all(folder_);
  }
  // snprintf cuts the text to the settings field's size and always ends it with a terminator.
  static void set(char* field, const std::string& text) {
    std::snprintf(field, SETTINGS_PATH_SIZE, "%s", text.c_str());
  }
  // Writes the bytes under the test folder and returns the full path, which the file: and preload
  // tests use.
  std::string write(const std::string& relative, const Bytes& bytes) {
    std::string path = (folder_ / relative).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  std::filesystem::path folder_;
  Settings saved_;
};

// Three bytes per pixel, all 0x5A.
Bytes small_png(int width, int height) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.pixels = Bytes(static_cast<size_t>(width) * height * 3, 0x5A);
  return png_write(spec);
}

TEST_F(ImageLoadTest, DecodesEachFormatUnderTheCurrentPath) {
  JpegSpec jpeg;
  jpeg.width = 5;
  jpeg.height = 3;
  jpeg.pixels = Bytes(45, 0x80);
  BmpSpec bmp;
  bmp.width = 3;
  bmp.height = 2;
  bmp.pixels = Bytes(18, 0x33);
  write("game/a.png", small_png(5, 3));
  write("game/b.jpg", jpeg_write(jpeg));
  write("game/c.bmp", bmp_write(bmp));
  struct Case {
    const char* name;
    uint32_t format;
    int width, height;
  } cases[] = {{"a.png", 7, 6, 3}, {"b.jpg", 1, 5, 3}, {"c.bmp", 2, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned image(image_load(c.name));
    ASSERT_NE(image.image, nullptr);
    EXPECT_EQ(image->format, c.format);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    ASSERT_NE(image->rows, nullptr);
    EXPECT_EQ(image.px(0, c.height - 1) >> 24, 0xFFu);
  }
  EXPECT_EQ(image_load(nullptr), nullptr);
  EXPECT_EQ(image_load(""), nullptr);
  EXPECT_EQ(image_load("missing.png"), nullptr);
  // A 300-character name is refused, like a null, empty or missing name.
  std::string long_name(300, 'x');
  EXPECT_EQ(image_load(long_name.c_str()), nullptr);
}

TEST_F(ImageLoadTest, FilePrefixIsNotJoinedToTheCurrentPath) {
  write("game/pic.png", small_png(4, 4));
  std::string outside = write("pic.png", small_png(8, 2));
  Owned inside(image_load("pic.png"));
  // The widths 4 and 8 tell which of the two files each load read.
  Owned direct(image_load(("file:" + outside).c_str()));
  ASSERT_NE(inside.image, nullptr);
  ASSERT_NE(direct.image, nullptr);
  EXPECT_EQ(inside->width, 4);
  EXPECT_EQ(direct->width, 8);
}

TEST_F(ImageLoadTest, UndecodableDataFallsBackToTheRawImageOfThatName) {
  // The raw images live in the save folder; the refused files under the current path.
  Owned raw(image_from(3, 2, {1, 2, 3, 4, 5, 6}));
  raw->format = 0x113;
  PngSpec grey;
  grey.colour_type = 0;
  grey.pixels = {9};
  JpegSpec jpeg;
  jpeg.pixels = {1, 2, 3};
  Bytes exif = jpeg_write(jpeg);
  // Setting byte 3 to 0xE1 gives the file the name exif. This JPEG, the grey PNG and the 4-bit BMP
  // are all refused by the decoders.
  exif[3] = 0xE1;
  BmpSpec four;
  four.bits = 4;
  const std::pair<const char*, Bytes> refused[] = {
      {"exif.jpg", exif}, {"grey.png", png_write(grey)}, {"four.bmp", bmp_write(four)}};
  for (auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    write(std::string("game/") + name, bytes);
    EXPECT_EQ(image_load(name), nullptr) << "no raw image of that name yet";
    std::string raw_path = (folder_ / "save" / name).string();
    // Writes a raw image under the same name in the save folder. The next load of that name then
    // falls back to it, and its format 0x113 shows where it came from.
    ASSERT_EQ(image_write_qvsi(raw.image, raw_path.c_str()), 1);
    Owned back(image_load(name));
    ASSERT_NE(back.image, nullptr);
    EXPECT_EQ(back->format, 0x113u);
    EXPECT_EQ(pixels_of(back.image), pixels_of(raw.image));
  }
}

TEST_F(ImageLoadTest, PreloadedTextureIsShared) {
  // current_path is emptied below, so the full path given to image_load is used as it stands.
  ASSERT_EQ(image_init_luma_tables(), 1);  // installs the texture loader of the cache
  set(g_settings.current_path, "");
  std::string path = write("game/shared.png", small_png(2, 2));
  ASSERT_EQ(file_preload(path.c_str(), 1), 1);
  Image* a = image_load(path.c_str());
  Image* b = image_load(path.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b) << "each load is an image of its own";
  EXPECT_EQ(a->pixels, b->pixels) << "over the texture's pixels";
  EXPECT_TRUE(a->format & IMAGE_NOT_OWNED);
  const std::vector<uint32_t> loaded = pixels_of(a);
  // Unloaded: the images still show the pixels (the sanitizers watch the reads).
  EXPECT_EQ(file_unload(nullptr), 1);
  EXPECT_EQ(pixels_of(b), loaded);
  // A tone gives one image pixels of its own; the other keeps the texture's.
  ASSERT_EQ(image_tone(a, 370), 1);  // sepia
  EXPECT_FALSE(a->format & IMAGE_NOT_OWNED);
  EXPECT_NE(a->pixels, b->pixels);
  EXPECT_EQ(pixels_of(b), loaded);
  EXPECT_EQ(a->release(&a), 1);
  EXPECT_EQ(pixels_of(b), loaded);
  EXPECT_EQ(b->release(&b), 1);
}

}  // namespace

namespace {

// Each side may reach the limit on its own; a width just under it is raised to it.
TEST(ImageCreate, EachSideAtTheLimit) {
  // A width of 1 is raised to 4, and widths just under the limit are raised to the limit itself;
  // each side may reach the limit on its own.
  for (auto [w, h, raised] : {std::tuple{1, IMAGE_MAX_SIDE, 4}, {IMAGE_MAX_SIDE - 1, 2, IMAGE_MAX_SIDE},
                              {IMAGE_MAX_SIDE - 3, 1, IMAGE_MAX_SIDE}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Image* image = image_create(w, h, 0x010203, 255);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, raised);
    EXPECT_EQ(image->height, h);
    EXPECT_EQ(image_row(image, h - 1)[w - 1], 0xFF010203u);
    image_release(&image);
  }
  // A height above the limit gets no pixel block. The block allocated at the limit is not part of
  // an image, so it is freed with mem_free.
  EXPECT_EQ(image_alloc_pixels(1, IMAGE_MAX_SIDE + 1), nullptr);
  uint8_t* pixels = image_alloc_pixels(1, IMAGE_MAX_SIDE);
  EXPECT_NE(pixels, nullptr);
  mem_free(pixels);
}

}  // namespace
