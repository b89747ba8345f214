// The executors of the sound and movie Set commands (volume, pan, frequency, looping, loop
// points, position) and their apply callbacks, and the broadcast that silences every voice
// of the message texts on screen. Each executor takes the scene lock for its walk and
// returns 1, or 0 for an empty pattern or one too long for the request (never cut).
#pragma once

struct SceneObject;
struct SceneRequest;

// Volume, pan and frequency: time in ms, the value text ("n", "@n" or "@" and a variable),
// the easing name of a fade.
int scene_set_volume(int owner_id, const char* pattern, int time, const char* volume,
                     const char* easing);
int scene_set_pan(int owner_id, const char* pattern, int time, const char* pan,
                  const char* easing);
int scene_set_frequency(int owner_id, const char* pattern, int time, const char* frequency,
                        const char* easing);
// The loop count of a sound ("TRUE", "FALSE", a number or a variable); a movie loops only for
// exactly "TRUE" in any letter case.
int scene_set_loop(int owner_id, const char* pattern, const char* loop);
// The loop region of a sound, in ms from the start of its data.
int scene_set_loop_point(int owner_id, const char* pattern, int start_ms, int end_ms);
// Moves a sound or a movie to a position in ms; at or past its end nothing changes.
int scene_set_stream(int owner_id, const char* pattern, int position_ms);

// Stops every playing voice of the current scene's message texts and clears their sound
// pointers; resets the voice event.
void scene_stop_voices();

// The apply callbacks (the request's time, texts[0], easing, params[13] end and params[14]
// start carry the values).
int req_set_volume(SceneObject* object, SceneRequest* request);
int req_set_pan(SceneObject* object, SceneRequest* request);
int req_set_frequency(SceneObject* object, SceneRequest* request);
int req_set_loop(SceneObject* object, SceneRequest* request);
int req_set_loop_point(SceneObject* object, SceneRequest* request);
int req_set_stream(SceneObject* object, SceneRequest* request);
int req_stop_voice(SceneObject* object, SceneRequest* request);
