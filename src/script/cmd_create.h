// The steps every object-creating and loading handler shares: the command lock, the
// arguments split in order, the canonical command text, the qualified object name, and the
// argument conversions (number, integer, TRUE).
#pragma once
#include <cstdint>

#include "script/block.h"
#include "script/command.h"

struct Image;
struct Sprite;

// One handler call. The command lock is taken when the call is made and given back when
// it goes out of scope (or earlier through unlock); the arguments are extracted at once.
class CmdCall {
 public:
  // keyword: the command text begins with it; null composes no command text.
  CmdCall(ScriptContext* ctx, ScriptBlock* block, char* cursor, const char* keyword);
  ~CmdCall() { unlock(); }
  CmdCall(const CmdCall&) = delete;
  CmdCall& operator=(const CmdCall&) = delete;

  // The command lock was busy: the handler returns the statement start unchanged.
  bool busy() const { return busy_; }
  // The lock is held and the arguments were extracted, with a context and a block.
  bool ready() const { return !busy_ && extracted_ && ctx_ && block_; }
  // The next argument; `last` ends the command text with ')' and ';'.
  char* arg(int mode, bool last = false);
  char* str(bool last = false) { return arg(ARG_STRING, last); }
  char* plain(bool last = false) { return arg(ARG_PLAIN, last); }
  // A plain argument that may be left out: an empty one reads as missing (null). The stored
  // command text writes a missing argument as an empty one, so that the text run again by a
  // load reads the default the command took.
  char* optional(bool last = false) {
    char* text = plain(last);
    return text && *text ? text : nullptr;
  }

  // The object name qualified under the block's name space into 128 bytes; false for a
  // missing name or one that cannot be qualified.
  bool qualify(const char* name, char* out) const;
  // Holds the render thread when the running block is an anonymous inline block, so that
  // the block's objects appear together.
  void hold_render() const;
  // Gives the command lock back before the call ends.
  void unlock() { command_lock_release(&held_); }
  // Every value was kept whole and the command text holds them all. A handler that finds
  // otherwise once it has taken its last argument refuses the statement as a whole: it
  // does nothing and returns refused().
  bool whole() const { return command_args_whole(&args_, with_text_ ? &text_ : nullptr) != 0; }
  // The cursor of a refused statement: one byte past its start, as for an argument list
  // too long to extract.
  char* refused() const { return start_ + 1; }

  const char* text() const { return text_.text; }
  int id() const { return ctx_ ? ctx_->unique_id : -1; }
  const char* name_space() const { return block_ ? block_->name_space : ""; }
  ScriptContext* context() const { return ctx_; }
  ScriptBlock* block() const { return block_; }
  // The cursor the handler returns: the statement start while the lock was busy, else the
  // byte after the argument list's ')'.
  char* result() const { return busy_ ? start_ : after_ + 1; }

 private:
  ScriptContext* ctx_;
  ScriptBlock* block_;
  char* start_;
  char* after_;
  bool busy_ = false;
  bool extracted_ = false;
  bool with_text_ = false;
  int held_ = 0;
  CommandArgs args_;
  CommandText text_;
};

// atoi of an argument (0 when missing).
int cmd_number(const char* text);
// An integer argument: digits and signs only (str_is_integer), then atoi; false otherwise.
bool cmd_integer(const char* text, int* value);
// TRUE in any letter case, exactly four letters.
bool cmd_true(const char* text);

// Image lookups of the Create and Load commands. The object's Image is only borrowed: use it
// while holding the scene lock.
Image* cmd_object_image(const CmdCall& call, const char* name);
// A Sprite that shares an existing object's Image, else a new Sprite over the image file;
// null when neither is found.
Sprite* cmd_sprite_object_first(const CmdCall& call, const char* name);
// The image file first, then an object's Image shared into a new Sprite.
Sprite* cmd_sprite_file_first(const CmdCall& call, const char* name);
// A rectangle cut out of an image: left and top at least 0, width and height at least 1,
// and the rectangle inside the image, compared in 64 bits.
bool cmd_rect_inside(const Image* image, int left, int top, int width, int height);
// Row i of dst from pixel 0 becomes row top + i of src from pixel left, width pixels.
void cmd_copy_rect(Image* dst, const Image* src, int left, int top, int width, int height);
