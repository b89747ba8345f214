// Movies: texture movies that play into a scene object's image, and the full-window movie
// that a script plays while it holds the scene.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

struct Image;
struct Sprite;
struct SceneObject;
struct MoviePlayer;

enum MovieState : int {
  MOVIE_STOPPED = 0,
  MOVIE_PLAYING = 1,
  MOVIE_PAUSED = 256,
  MOVIE_FROZEN = 4096,  // paused by the scene's media pause
};

struct MovieTexture {
  std::atomic<int> state{MOVIE_STOPPED};
  int loop = 0;
  int half_height = 0;          // upper half colour, lower half alpha; the texture half as high
  uint32_t last_copy = 0;       // clock_ms of the last frame copied into the texture
  int64_t duration = 0;         // ms
  int64_t loop_start = 0;       // 100-ns units
  int64_t position = 0;         // 100-ns units
  std::mutex lock;              // pause and resume
  MoviePlayer* player = nullptr;
  Sprite* sprite = nullptr;     // the texture; its owner's once the movie has one
  SceneObject* owner = nullptr;
  uint32_t copied_serial = 0;   // the player's frame serial last copied
  int new_frame = 0;            // a frame was copied since the flag was last cleared
  int (*play)(MovieTexture* movie) = nullptr;
  int (*stop)(MovieTexture* movie) = nullptr;
  int (*pause)(MovieTexture* movie) = nullptr;
  int (*resume)(MovieTexture* movie) = nullptr;
  int (*seek)(MovieTexture* movie, int64_t position) = nullptr;
  int64_t (*position_ms)(MovieTexture* movie) = nullptr;
  void (*close)(MovieTexture** holder) = nullptr;
};

// The full-window movie's state and the caller's flag that a click may stop it.
extern std::atomic<int> g_movie_state;
extern std::atomic<int> g_movie_click_stops;

// Fills the scene's, the constructors', the waits' and the window procedures' movie hooks.
int movie_init();

// Copies a B, G, R, A frame (rows `stride` bytes apart) into the texture, alpha 255. With
// the half-height flag the texture is height / 2 rows: the colours come from the upper half
// and each alpha from the green byte of the pixel at the same place in the last height / 2
// rows. The texture may be up to 3 pixels wider (images are whole groups of 4 pixels); those
// columns keep what they hold. 0, copying nothing, when the frame or texture is missing, the
// stride is short or the texture's size does not fit the frame.
int movie_copy_frame(const uint8_t* frame, int stride, int width, int height, int half_height,
                     Image* texture);

// A playing texture movie with its first frame in its texture; null when the name is
// refused, the file does not open as a movie or the texture cannot be made.
MovieTexture* movie_texture_open(const char* name, int loop, int half_height);
// Copies a new frame into the target (the texture when null) and handles the end of the
// stream; 1 when a frame was copied since new_frame was last cleared.
int movie_texture_update(MovieTexture* movie, Image* target);
int movie_texture_play(MovieTexture* movie);
int movie_texture_stop(MovieTexture* movie);
int movie_texture_pause(MovieTexture* movie);
int movie_texture_resume(MovieTexture* movie);
int movie_texture_seek(MovieTexture* movie, int64_t position);
int64_t movie_texture_position(MovieTexture* movie);
void movie_texture_close(MovieTexture** holder);

// Plays the movie over the whole window on the calling thread, which holds the scene lock;
// returns 1 when it ended or was stopped, 0 when it cannot be played.
int movie_play_window(const char* name, int click_stops);
// The window procedures' controls of the full-window movie; 0 when none plays.
int movie_window_stop();
int movie_window_pause();
int movie_window_run();
// The id of the full-window movie's decoding thread, 0 when none plays, and whether it is
// parked (waits for nothing on the clock): tests see its waits on the clock.
uint32_t movie_window_thread_id();
int movie_window_decoder_parked();
