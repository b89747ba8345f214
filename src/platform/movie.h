// Movies from local files: a player decodes one file on a thread of its own and keeps the
// newest frame, converted to B, G, R, A bytes, in a slot that readers copy under the slot's
// lock. Frames are shown on the engine clock (clock_ms, so a test clock paces them);
// positions are in 100-ns units, the duration in ms.
//
// Only local files open: FFmpeg is given the "file" protocol alone and a list of movie
// containers, so no playlist, concatenation or network source can pull in other data.
#pragma once
#include <cstdint>
#include <string>

#include "platform/sync.h"

struct MoviePlayer;

// Where the decoded sound goes: 16-bit stereo frames at MOVIE_AUDIO_RATE, in the order
// they play, handed over from the player's thread as they are decoded.
constexpr int MOVIE_AUDIO_RATE = 44100;
typedef void (*MovieAudioSink)(void* context, const int16_t* frames, int count);

struct MovieOpenOptions {
  // The size of the frames in the slot; 0 keeps the video's own size.
  int out_width = 0;
  int out_height = 0;
  // The first audio stream is decoded into the sink when one is given.
  MovieAudioSink audio_sink = nullptr;
  void* audio_context = nullptr;
};

// Turns a movie name into the UTF-8 path of an existing file. '\' becomes '/'; a name that
// begins with "file:" is the path after it; a name with any other URL scheme is refused;
// any other name is looked up under `current_path`. 1, or 0 when refused or not found.
int movie_resolve_name(const char* name, const char* current_path, std::string& native);

// Opens the file, decodes its first frame into the slot and starts the player's thread,
// paused at that frame. Null when the file cannot be opened, is not in a movie container,
// has no video, or has a picture side outside 1..4,096.
MoviePlayer* movie_player_open(const char* native_path, const MovieOpenOptions& options);
// Stops the thread and frees everything.
void movie_player_close(MoviePlayer* player);

// The size of the video as decoded, and of the frames in the slot.
int movie_player_video_width(const MoviePlayer* player);
int movie_player_video_height(const MoviePlayer* player);
int movie_player_width(const MoviePlayer* player);
int movie_player_height(const MoviePlayer* player);
// The duration in ms, 0 when the file does not tell.
int64_t movie_player_duration_ms(const MoviePlayer* player);
// 1 when the player has an audio stream going to a sink.
int movie_player_has_audio(const MoviePlayer* player);

// Plays on from where it stands, from the clock's present time.
void movie_player_run(MoviePlayer* player);
// Holds the picture and the clock where they are.
void movie_player_pause(MoviePlayer* player);
int movie_player_is_running(const MoviePlayer* player);
// Moves to the first frame at or after the position (the last frame when none is), puts it
// into the slot and returns its position. A running player plays on from there.
int64_t movie_player_seek(MoviePlayer* player, int64_t position);
// The position of the frame in the slot.
int64_t movie_player_position(const MoviePlayer* player);

// The id of the player's thread once it runs (0 before): tests see its waits on the clock.
uint32_t movie_player_thread_id(const MoviePlayer* player);
// 1 while the player's thread waits for a call (held, or past the end): for nothing on the
// clock.
int movie_player_parked(const MoviePlayer* player);

// Set (manual reset) whenever a new frame reaches the slot; readers reset it.
Handle movie_player_frame_event(const MoviePlayer* player);
// Set while an end of the stream waits in the end queue.
Handle movie_player_end_event(const MoviePlayer* player);
// Takes one end of the stream from the queue; 1 when there was one. A seek makes the player
// decode again after an end.
int movie_player_take_end(MoviePlayer* player);

// The frame in the slot: its pixels (rows `*stride` bytes apart, movie_player_width x
// movie_player_height) and a serial that grows with every new frame. Held until
// movie_player_unlock_frame; the player's thread waits meanwhile.
const uint8_t* movie_player_lock_frame(MoviePlayer* player, int* stride, uint32_t* serial);
void movie_player_unlock_frame(MoviePlayer* player);
