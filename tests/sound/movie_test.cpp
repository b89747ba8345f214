// Movies: the frame copy, the name rules, the player on the test clock and texture movies
// from clips that the test encodes losslessly, so every pixel is known.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "game_folder.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "movie_writer.h"
#include "platform/clock.h"
#include "platform/movie.h"
#include "platform/sync.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "sound/movie.h"

namespace {

constexpr int64_t kMs = 10000;  // 100-ns units per ms

// ---- The frame copy ----

struct CopyCase {
  const char* what;
  int width, height, stride, half;
  int texture_width, texture_height;
  int result;
};

TEST(MovieCopyFrame, CopiesColoursAndAlphaOrRefuses) {
  const CopyCase cases[] = {
      {"plain 3x2", 3, 2, 12, 0, 3, 2, 1},
      {"plain, rows padded", 3, 2, 20, 0, 3, 2, 1},
      {"half height 3x4", 3, 4, 12, 1, 3, 2, 1},
      {"half height, odd height: the middle row unused", 3, 5, 12, 1, 3, 2, 1},
      {"half height of one row", 3, 1, 12, 1, 3, 1, 0},
      {"stride short of the width", 3, 2, 11, 0, 3, 2, 0},
      {"frame wider than the texture", 5, 2, 20, 0, 3, 2, 0},
      {"texture wider by a group of 4", 3, 2, 12, 0, 7, 2, 0},
      {"texture of the full height in half mode", 3, 4, 12, 1, 3, 4, 0},
      // Images are whole groups of 4 wide: a 5-wide frame fills 5 of 8 columns.
      {"texture 3 wider: a 5-wide frame in 8", 5, 2, 20, 0, 8, 2, 1},
      {"texture 4 wider: a 4-wide frame in 8", 4, 2, 16, 0, 8, 2, 0},
      {"half height of two rows: one row", 3, 2, 12, 1, 3, 1, 1},
      {"texture a row short", 3, 2, 12, 0, 3, 1, 0},
      {"texture a row long", 3, 2, 12, 0, 3, 3, 0},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Pixel (x, y) of the frame: B = x, G = 0x40 + y, R = 0x80 + x + y, A = 7 (ignored).
    std::vector<uint8_t> frame(size_t(c.stride) * size_t(c.height) + 64, 0xEE);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width && x * 4 + 3 < c.stride; x++) {
        uint8_t* p = &frame[size_t(y) * size_t(c.stride) + size_t(x) * 4];
        p[0] = uint8_t(x);
        p[1] = uint8_t(0x40 + y);
        p[2] = uint8_t(0x80 + x + y);
        p[3] = 7;
      }
    Image* texture = image_create(c.texture_width, c.texture_height, 0x123456, 0x12);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(movie_copy_frame(frame.data(), c.stride, c.width, c.height, c.half, texture),
              c.result);
    for (int y = 0; y < c.texture_height; y++)
      for (int x = 0; x < c.texture_width; x++) {
        uint32_t got = image_row(texture, y)[x];
        uint32_t want = 0x12123456u;
        if (c.result && x < c.width) {
          uint32_t colour = uint32_t(0x80 + x + y) << 16 | uint32_t(0x40 + y) << 8 | uint32_t(x);
          // Half height: alpha is the green byte of the same place in the last rows.
          uint32_t alpha = c.half ? uint32_t(0x40 + (c.height - c.height / 2) + y) : 0xFF;
          want = alpha << 24 | colour;
        }
        EXPECT_EQ(got, want) << x << "," << y;
      }
    image_release(&texture);
  }
  Image* texture = image_create(1, 1, 0, 0);
  uint8_t pixel[4] = {1, 2, 3, 4};
  EXPECT_EQ(movie_copy_frame(nullptr, 4, 1, 1, 0, texture), 0);
  EXPECT_EQ(movie_copy_frame(pixel, 4, 1, 1, 0, nullptr), 0);
  image_release(&texture);
}

// ---- Clips ----

// Frame f of the test clip: red tells the frame, green the row, blue the column.
uint32_t clip_pixel(int f, int x, int y) {
  return uint32_t(0x30 * (f + 1)) << 16 | uint32_t(0x10 * y) << 8 | uint32_t(8 * x);
}

MovieClipSpec clip_spec() {
  MovieClipSpec spec;
  spec.pixel = clip_pixel;
  return spec;
}

// The half-height clip: the upper 4 rows are the colours, the lower 4 carry the alpha in
// green (with other values in red and blue, which must not leak into the alpha).
uint32_t half_pixel(int f, int x, int y) {
  if (y < 4) return clip_pixel(f, x, y);
  return 0x110022u | uint32_t(0x20 * (y - 4) + 4 * x + f) << 8;
}

class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_set_test(1000);
    movie_init();
    ASSERT_TRUE(movie_clip_write(folder_.path() + "/clip.mkv", clip_spec()));
    clip_ = "file:" + folder_.path() + "/clip.mkv";
  }
  void TearDown() override { clock_set_source(nullptr); }

  // Waits (in real time, bounded) until the player's thread waits on the clock for its next
  // frame, then moves the clock on by `ms`.
  static void advance_when_waiting(MoviePlayer* player, uint32_t ms) {
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; i++) {
      uint32_t id = movie_player_thread_id(player);
      waiting = id != 0 && clock_wait_left(id) != WAIT_INFINITE;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    clock_advance(ms);
  }
  // Moves the clock on by `ms` and waits (in real time, bounded) for the player to put the
  // frame due then into its slot.
  static void advance_to_frame(MovieTexture* movie, uint32_t ms) {
    Handle event = movie_player_frame_event(movie->player);
    event_reset(event);
    advance_when_waiting(movie->player, ms);
    ASSERT_EQ(wait_one_real(event, 5000), WAIT_OBJECT_0);
  }
  static void advance_to_end(MovieTexture* movie, uint32_t ms) {
    advance_when_waiting(movie->player, ms);
    ASSERT_EQ(wait_one_real(movie_player_end_event(movie->player), 5000), WAIT_OBJECT_0);
  }
  static void expect_frame(const Image* image, int f, const char* what) {
    ASSERT_NE(image, nullptr);
    int wrong = 0;
    for (int y = 0; y < image->height; y++)
      for (int x = 0; x < image->width; x++)
        if (image_row(image, y)[x] != (x < 15 ? 0xFF000000u | clip_pixel(f, x, y) : 0xFF000000u))
          wrong++;
    EXPECT_EQ(wrong, 0) << what << ": frame " << f;
  }

  GameFolder folder_;
  std::string clip_;
};

TEST_F(MovieTest, TextureShowsEachFrameAsTheClockStepsThenStops) {
  MovieTexture* movie = movie_texture_open(clip_.c_str(), 0, 0);
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(movie->state.load(), MOVIE_PLAYING);
  EXPECT_EQ(movie->duration, 160);
  Image* texture = movie->sprite->image;
  EXPECT_EQ(texture->width, 16);  // whole groups of 4 pixels
  EXPECT_EQ(texture->height, 8);
  EXPECT_EQ(texture->format, 22u);
  expect_frame(texture, 0, "at open");
  for (int f = 1; f < 4; f++) {
    advance_to_frame(movie, 40);
    EXPECT_EQ(movie_texture_update(movie, nullptr), 1);
    expect_frame(texture, f, "playing");
    EXPECT_EQ(movie_texture_position(movie), 40 * f);
  }
  // The end comes one frame after the last frame's start; without the loop flag it stops.
  advance_to_end(movie, 40);
  movie_texture_update(movie, nullptr);
  EXPECT_EQ(movie->state.load(), MOVIE_STOPPED);
  expect_frame(texture, 3, "stopped at the end");
  // Play starts again from the first frame.
  EXPECT_EQ(movie_texture_play(movie), 1);
  movie_texture_update(movie, nullptr);
  expect_frame(texture, 0, "played again");
  EXPECT_EQ(movie->state.load(), MOVIE_PLAYING);
  movie_texture_close(&movie);
  EXPECT_EQ(movie, nullptr);
}

TEST_F(MovieTest, ALoopingTextureReturnsToItsFirstFrame) {
  MovieTexture* movie = movie_texture_open(clip_.c_str(), 1, 0);
  ASSERT_NE(movie, nullptr);
  for (int f = 1; f < 4; f++) advance_to_frame(movie, 40);
  movie_texture_update(movie, nullptr);
  expect_frame(movie->sprite->image, 3, "last frame");
  advance_to_end(movie, 40);
  movie_texture_update(movie, nullptr);
  EXPECT_EQ(movie->state.load(), MOVIE_PLAYING);
  EXPECT_EQ(movie_texture_position(movie), 0);
  movie_texture_update(movie, nullptr);
  expect_frame(movie->sprite->image, 0, "after the loop");
  // And it plays on from there.
  advance_to_frame(movie, 40);
  movie_texture_update(movie, nullptr);
  expect_frame(movie->sprite->image, 1, "second round");
  movie_texture_close(&movie);
}

TEST_F(MovieTest, SeekWhilePlayingShowsTheFrameAtTheTargetAndPlaysOn) {
  MovieTexture* movie = movie_texture_open(clip_.c_str(), 0, 0);
  ASSERT_NE(movie, nullptr);
  advance_to_frame(movie, 40);
  // 70 ms lies inside frame 1: the first frame at or after it is frame 2 at 80 ms.
  EXPECT_EQ(movie_texture_seek(movie, 70 * kMs), 1);
  EXPECT_EQ(movie->position, 80 * kMs);
  EXPECT_EQ(movie_texture_position(movie), 80);
  clock_advance(32);
  movie_texture_update(movie, nullptr);
  expect_frame(movie->sprite->image, 2, "after the seek");
  EXPECT_EQ(movie->state.load(), MOVIE_PLAYING);
  advance_to_frame(movie, 40);
  movie_texture_update(movie, nullptr);
  expect_frame(movie->sprite->image, 3, "played on");
  // A seek past the end shows the last frame.
  movie_texture_seek(movie, 10000 * kMs);
  EXPECT_EQ(movie_texture_position(movie), 120);
  movie_texture_close(&movie);
}

TEST_F(MovieTest, FrozenByTheSceneAndResumedPlaysOnWhereItStood) {
  MovieTexture* movie = movie_texture_open(clip_.c_str(), 0, 0);
  ASSERT_NE(movie, nullptr);
  advance_to_frame(movie, 40);
  g_scene_hooks.movie_pause(movie);
  EXPECT_EQ(movie->state.load(), MOVIE_FROZEN);
  EXPECT_EQ(movie_texture_pause(movie), 0);  // only a playing movie pauses
  Handle event = movie_player_frame_event(movie->player);
  event_reset(event);
  clock_advance(500);
  EXPECT_EQ(wait_one_real(event, 30), WAIT_TIMEOUT);  // held: no wait on the clock to end
  EXPECT_EQ(movie_player_position(movie->player), 40 * kMs);
  g_scene_hooks.movie_resume(movie);
  EXPECT_EQ(movie->state.load(), MOVIE_PLAYING);
  advance_to_frame(movie, 40);
  EXPECT_EQ(movie_player_position(movie->player), 80 * kMs);
  // Pause and resume of the Request keywords.
  EXPECT_EQ(movie_texture_pause(movie), 1);
  EXPECT_EQ(movie->state.load(), MOVIE_PAUSED);
  EXPECT_EQ(movie_texture_resume(movie), 1);
  EXPECT_EQ(movie_texture_resume(movie), 0);
  movie_texture_close(&movie);
}

TEST_F(MovieTest, PausedByItsObjectItKeepsFrameAndPositionOverFiveSeconds) {
  MovieTexture* movie = movie_texture_open(clip_.c_str(), 0, 0);
  ASSERT_NE(movie, nullptr);
  auto object = std::make_unique<SceneObject>();
  object->movie = movie;
  object->sprite = movie->sprite;
  advance_to_frame(movie, 40);
  movie_step(object.get());
  expect_frame(movie->sprite->image, 1, "before the pause");
  ASSERT_EQ(obj_pause(object.get()), 1);
  EXPECT_EQ(movie->state.load(), MOVIE_PAUSED);
  EXPECT_EQ(obj_pause(object.get()), 0);
  for (int i = 0; i < 50; i++) {
    clock_advance(100);
    movie_step(object.get());
  }
  expect_frame(movie->sprite->image, 1, "after five seconds paused");
  EXPECT_EQ(movie_texture_position(movie), 40);
  EXPECT_EQ(movie_player_position(movie->player), 40 * kMs);
  ASSERT_EQ(obj_resume(object.get()), 1);
  EXPECT_EQ(obj_resume(object.get()), 0);
  // It plays on from the paused frame: the next frame comes 40 ms later.
  advance_to_frame(movie, 40);
  movie_step(object.get());
  expect_frame(movie->sprite->image, 2, "after the resume");
  EXPECT_EQ(movie_texture_position(movie), 80);
  object->sprite = nullptr;
  movie_texture_close(&movie);
}

TEST_F(MovieTest, HalfHeightTakesItsAlphaFromTheGreenOfTheLowerHalf) {
  MovieClipSpec spec;
  spec.pixel = half_pixel;
  ASSERT_TRUE(movie_clip_write(folder_.path() + "/half.mkv", spec));
  MovieTexture* movie = movie_texture_open(("file:" + folder_.path() + "/half.mkv").c_str(), 0, 1);
  ASSERT_NE(movie, nullptr);
  const Image* texture = movie->sprite->image;
  EXPECT_EQ(texture->width, 16);
  EXPECT_EQ(texture->height, 4);
  EXPECT_EQ(texture->format, 22u | IMAGE_HAS_ALPHA);
  for (int f = 0; f < 2; f++) {
    if (f) {
      advance_to_frame(movie, 40);
      movie_texture_update(movie, nullptr);
    }
    int wrong = 0;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 15; x++) {
        uint32_t alpha = uint32_t(0x20 * y + 4 * x + f);
        if (image_row(texture, y)[x] != (alpha << 24 | clip_pixel(f, x, y))) wrong++;
      }
    EXPECT_EQ(wrong, 0) << "frame " << f;
  }
  movie_texture_close(&movie);
}

// ---- Names and refused files ----

TEST_F(MovieTest, NamesOpenOnlyLocalFilesInMovieContainers) {
  folder_.write("mov/a.mkv", std::string());
  ASSERT_TRUE(movie_clip_write(folder_.path() + "/mov/a.mkv", clip_spec()));
  // A concatenation script that names a good clip, and a picture under a movie's name.
  folder_.write("list.mkv", std::string("ffconcat version 1.0\nfile 'clip.mkv'\n"));
  folder_.write("picture.mkv", std::string("\x89PNG\r\n\x1a\n not a movie"));
  struct NameCase {
    const char* name;
    const char* current_path;
    const char* resolves_to;  // the path found, relative to the game folder; null: refused
  } cases[] = {
      {"mov\\a.mkv", "", "mov/a.mkv"},
      {"a.mkv", "mov\\", "mov/a.mkv"},
      {"MOV/A.MKV", "", "mov/a.mkv"},
      {"http://h/x", "", nullptr},
      {"concat:a|b", "", nullptr},
      {"concat:clip.mkv|clip.mkv", "", nullptr},
      {"missing.mkv", "", nullptr},
      {"mov", "", nullptr},
      {"", "", nullptr},
  };
  for (const NameCase& c : cases) {
    std::string native;
    int found = movie_resolve_name(c.name, c.current_path, native);
    if (!c.resolves_to) {
      EXPECT_EQ(found, 0) << c.name;
      continue;
    }
    EXPECT_EQ(found, 1) << c.name;
    EXPECT_EQ(native, c.resolves_to) << c.name;
  }
  std::string native;
  EXPECT_EQ(movie_resolve_name(clip_.c_str(), "mov\\", native), 1);
  EXPECT_EQ(native, folder_.path() + "/clip.mkv");
  // "file:" keeps the rest as the path, '\' read as '/'.
  EXPECT_EQ(movie_resolve_name("file:mov\\a.mkv", "elsewhere\\", native), 1);
  EXPECT_EQ(native, "mov/a.mkv");

  for (const char* name : {"list.mkv", "picture.mkv", "http://h/x", "concat:a|b"}) {
    MovieTexture* movie = movie_texture_open(name, 0, 0);
    EXPECT_EQ(movie, nullptr) << name;
    movie_texture_close(&movie);
  }
  MovieTexture* movie = movie_texture_open("mov\\a.mkv", 0, 0);
  EXPECT_NE(movie, nullptr);
  movie_texture_close(&movie);
}

}  // namespace
