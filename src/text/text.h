// Message text: the text settings, the layout of a message string into a TextObject (one
// walker shared by the two builders and the two measurers, told apart by a mode record),
// the markup tags, and the typewriter that reveals a laid-out text frame by frame.
//
// Layout runs under LOCK_TEXT (every Font is used under it); text_update runs on the render
// thread under LOCK_SCENE. Lock order: LOCK_SCENE, then LOCK_TEXT.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "graphics/sprite.h"
#include "platform/sync.h"
#include "text/font.h"

struct Image;
struct SceneObject;
struct SoundChannel;

constexpr int TEXT_SLOTS = 2048;
constexpr int TEXT_EXPANSION_BYTES = 1024;   // a VALUE tag's text, with its NUL
constexpr int TEXT_ATTRIBUTE_BYTES = 512;    // a tag's attribute text
constexpr int TEXT_SET_BYTES = 256;          // bad_start and bad_end

// A laid-out character (or a place holder when sprite is null).
struct TextCharSlot {
  int code;           // multibyte code, or a packed '!'/'?' pair
  int origin_x;
  int top;            // ascent - glyph origin y
  int width;          // bitmap width, rounded up to 4
  int height;         // rows
  int advance_x;
  int advance_y;
  int text_height;
  Sprite* sprite;     // its x and y: the character's place in the text surface
};

// A voice bound to a slot.
struct TextVoice {
  int mode;           // 1 plays; 0 for MODE=OFF and once played
  char name[32];
  char class_name[64];
  SoundChannel* channel;
};

// Per-slot wait states.
enum TextWait : int {
  TEXT_WAIT_NONE = 0,
  TEXT_WAIT_CLICK = 1,      // a click wait requested
  TEXT_WAIT_INPUT = 2,      // waiting for input
  TEXT_WAIT_TIMED = 3,      // an auto or skip wait running
};

enum TextIconKind : int { TEXT_ICON_PAGE = 1, TEXT_ICON_LINE = 2, TEXT_ICON_AUTO = 3 };

struct TextObject {
  std::atomic<int> instant;   // the main thread's acknowledgement sets it
  int owns_source;
  int backlog;
  int wait_icon;
  int push;
  int line_started;
  int pre;
  int voiced;
  int vertical;
  int revealed;
  int cursor;
  int fixed_advance;
  int interval;
  int auto_wait_snapshot;
  int pending_clear;          // -1: none
  int box_width, box_height;
  uint32_t start_time;
  int ruby_base;              // -1: no ruby run in progress
  int ruby_progress;
  char* source_start;
  char* read_cursor;
  int wait[TEXT_SLOTS];
  // Enter, left button down, wheel down, cursor down, and the left button's click event
  // (which a release does not reset: a quick click ends the wait).
  Handle input[6];
  int inline_index;
  Handle inline_thread;       // HANDLE_NONE: none
  void* loading_block;
  void* inline_block;
  Font font;
  void* script_file;          // the script file holding a message's text
  int owner_context;          // the context whose display tree holds the object
  SceneObject* owner;
  Sprite* target;             // the text sprite (the owner's)
  int icon_kind[TEXT_SLOTS];
  TextCharSlot slots[TEXT_SLOTS];
  TextCharSlot ruby[TEXT_SLOTS];
  int ruby_count;             // ruby slots used
  int slot_interval[TEXT_SLOTS];   // -1: no change here
  int pause[TEXT_SLOTS];
  int ruby_start[TEXT_SLOTS];      // -1: no run based here
  int ruby_bases[TEXT_SLOTS];
  int ruby_length[TEXT_SLOTS];
  int line_break[TEXT_SLOTS];
  int clear_before[TEXT_SLOTS];
  int outline_flags[TEXT_SLOTS];
  int inline_colour[TEXT_SLOTS];
  int outline_colour[TEXT_SLOTS];
  const char* position[TEXT_SLOTS];   // mark read when reached
  const char* code[TEXT_SLOTS];       // inline code: after the '{'
  SoundChannel* voice_channel;        // the text's current voice
  TextVoice* voice_record;
  TextVoice* voice[TEXT_SLOTS];
  Image* surface;                     // the target sprite's image
  Image* outline;                     // only with style flags
  Transform passes[8];                // outline passes of text_draw
  Transform pass_key;                 // the object's geometry the passes were made from
  int passes_ready;
  int (*release)(TextObject** holder);
};

// What the text engine needs from the modules above it and beside it (script, sound,
// backlog, wait icons, play modes); each module fills its entries when it starts. An empty
// entry means the feature is absent.
struct TextHooks {
  // Script: a VALUE tag's text (the variable created when missing: its string, or its
  // number as "%d"); 1 when written.
  int (*value_text)(const char* name, char* out, size_t size);
  int (*last_text_append)(uint32_t code);
  void (*mark_read)(void* script_file, const char* position);
  // The '}' that closes the block opened at brace, or null.
  char* (*skip_block)(char* brace);
  // Steps over a comment at *cursor; 1 when there was one.
  int (*skip_comment)(char** cursor);
  // Starts the inline code block at position for the text's context on a new thread:
  // fills text->inline_thread and text->inline_block; 1 on success.
  int (*start_inline)(TextObject* text, const char* position);
  int (*inline_alive)(Handle thread);
  void (*inline_forget)(Handle thread);
  // Sound: a VOICE channel of the file, its play, stop, state and release.
  SoundChannel* (*voice_create)(const char* file);
  int (*voice_play)(SoundChannel* channel);
  int (*voice_stop)(SoundChannel* channel);
  int (*voice_playing)(const SoundChannel* channel);
  void (*voice_release)(SoundChannel** holder);
  void (*stop_voices)();                       // every other text voice
  // Backlog: a code (10 a line end, 0 a voice entry with its record).
  int (*backlog_append)(int code, const TextVoice* voice);
  // Wait icons: kind 0 off, 1 page, 2 line, 3 auto.
  void (*wait_icon_select)(int kind);
  void (*wait_icon_set_position)(int x, int y);
  // Play modes.
  double (*speed_factor)();                    // the play speed (1 when absent)
  void (*set_text_erase)(int on);
};
extern TextHooks g_text_hooks;

// The text settings (process-wide).
struct TextSettings {
  int interval;               // ms per character
  int margin_column;
  int margin_row;
  char bad_start[TEXT_SET_BYTES];
  char bad_end[TEXT_SET_BYTES];
  float ruby_factor;
  int loaded;
};
extern TextSettings g_text_settings;

// Settings and rules.
int text_settings_load();
int text_set_interval(int ms);
int text_is_bad_start(int code);
int text_is_bad_end(int code);
// The ruby band of a font height: ruby factor x height, 10 when the factor is 0.
int text_ruby_size(int height);

// Builders and measurers.
TextObject* text_build(Sprite* target, const char* string, int margin_column, int margin_row);
TextObject* text_build_message(char* source_start, void* script_file, char* source_end,
                               Sprite* target, int* out_x, int* out_y, int spacing,
                               int line_height, int box_width, int box_height);
int text_measure(const char* string, int* width, int* height, int max_width, int max_height);
int text_measure_message(const char* source_start, const char* source_end, int* width,
                         int* height, int spacing, int line_height, int box_width,
                         int box_height);

// Playback.
int text_update(SceneObject* object);
// A click wait takes the input of the current scene from now on: the text watches the
// Enter, click, wheel and key events (reset first, so only input after this ends it).
void text_watch_input(TextObject* text);
// The draw of a text object's Sprite: its outline passes, the text, then its trail.
int text_draw(SceneObject* object);
int text_draw_char(SceneObject* object);
int text_draw_ruby(SceneObject* object, Image* surface);
int text_blit_glyph(int row, Image* destination, const Image* glyph, int column,
                    uint32_t colour);
void text_clear_surfaces(TextObject* text);
int text_start_script(SceneObject* object);
int text_free(TextObject** holder);
// The acknowledgement of a click or key: sets the instant flag of a text that is still
// typing (not at a click wait, no inline code running); 1 when it was set.
int text_finish_now(TextObject* text);
// Fills the scene's, the constructors' and the window procedures' text entries.
void text_install();
