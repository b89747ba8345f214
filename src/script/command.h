// The statement dispatcher: the command keywords and their handlers, calls of script-defined
// functions, the argument extraction and splitting every handler is built from, the command
// lock, and the two scanners the loader and the statements share (block ends, comments).
#pragma once
#include <cstddef>
#include <cstdint>

#include "script/block.h"

typedef char* (*CommandHandler)(ScriptContext* ctx, ScriptBlock* block, char* cursor);

struct CommandEntry {
  const char* keyword;
  CommandHandler handler;
};

constexpr int COMMAND_COUNT = 91;
constexpr int COMMAND_ARGS_SIZE = 2048;
constexpr int COMMAND_TEXT_SIZE = 2048;

// The keywords in dispatch order with their handlers; tests and later modules replace
// entries.
extern CommandEntry g_commands[COMMAND_COUNT];
// The entry of a keyword, or null.
CommandEntry* command_find(const char* keyword);
// Rebuilds the first-byte index after g_commands changed keywords (handler changes need
// nothing).
void command_table_changed();

// Runs the command at *cursor: 1 when a keyword matched (or the script gate is closed, with
// the cursor unchanged); 0 after trying a function call.
int script_dispatch_command(ScriptBlock* block, char** cursor, ScriptContext* ctx);
char* script_call_function(ScriptContext* ctx, ScriptBlock* block, char* cursor);

// 1 when the text at p is `keyword` followed by '(', blank, tab, the full-width blank, CR or LF.
int command_keyword_at(const char* p, const char* keyword, size_t length);

enum ArgMode : int {
  ARG_PLAIN = 0,
  ARG_STRING = 1,
  ARG_NAME = 0x90,
};

// Copies the text between the statement's first '(' and the last ')' before its ';' into
// the 2,048-byte buffer and moves the cursor after that ')'. 0 (cursor unchanged) when the
// text is 2,048 bytes or longer.
int command_args_extract(char** cursor, char* buffer);

constexpr int COMMAND_VALUES_INLINE = 4096;

// A block of heap room for substituted values that did not fit the inline room.
struct CommandValueChunk;

// The arguments of one handler call: the extracted text, cut into pieces as they are taken,
// and room for copies of substituted values. Every value is kept whole: what the inline
// room cannot take goes to heap chunks that live as long as the arguments, so no value is
// cut and none moves while the handler holds it.
struct CommandArgs {
  char text[COMMAND_ARGS_SIZE];
  char* position = nullptr;
  char values[COMMAND_VALUES_INLINE];
  size_t values_used = 0;
  CommandValueChunk* chunks = nullptr;
  // A value could not be kept (the heap is exhausted): the statement cannot hold its values.
  int failed = 0;

  CommandArgs() = default;
  ~CommandArgs();
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;
};
// The canonical text of an object-creating statement. It is stored in the object and saved
// with it, so it is never cut: a piece that does not fit within 2,047 bytes sets `overflow`
// and the handler refuses the statement.
struct CommandText {
  char text[COMMAND_TEXT_SIZE];
  size_t length;
  int overflow;
};

// command_args_extract into args (and the room of earlier values given back); 0 when it
// fails.
int command_args_begin(char** cursor, CommandArgs* args);
// The statement's values were all kept and its command text (when given) holds them all.
int command_args_whole(const CommandArgs* args, const CommandText* text);
// Starts a command text with the keyword and '('.
void command_text_begin(CommandText* text, const char* keyword);
// The next argument (null when there is none); text may be null; separator ',' or ')' (0
// writes nothing).
char* command_arg_next(CommandArgs* args, ScriptBlock* block, CommandText* text, int separator,
                       int mode);

// One handler call's arguments for the commands that do not take the command lock and
// compose no command text: all extracted at once, then taken in order.
class CmdArgs {
 public:
  CmdArgs(ScriptBlock* block, char* cursor) : block_(block), after_(cursor) {
    ok_ = command_args_begin(&after_, &args_) != 0;
  }
  CmdArgs(const CmdArgs&) = delete;
  CmdArgs& operator=(const CmdArgs&) = delete;

  char* next(int mode) {
    return ok_ ? command_arg_next(&args_, block_, nullptr, 0, mode) : nullptr;
  }
  char* str() { return next(ARG_STRING); }
  char* plain() { return next(ARG_PLAIN); }
  char* name() { return next(ARG_NAME); }
  // True while argument text is left.
  bool more() const { return ok_ && args_.position && *args_.position; }
  // The rest of the argument text as written, for a handler that splits it itself.
  char* rest() { return ok_ && args_.position ? args_.position : nullptr; }
  void set_rest(char* position) { args_.position = position; }
  // The byte after the argument list's ')'.
  char* result() const { return after_ + 1; }

 private:
  ScriptBlock* block_;
  char* after_;
  bool ok_ = false;
  CommandArgs args_;
};

// The command lock: a try-take of g_command_lock (1 when taken) and its release.
int command_lock_try(int* held);
void command_lock_release(int* held);
// Releases the command lock at the end of a scope when it was taken.
class CommandLockGuard {
 public:
  CommandLockGuard() = default;
  ~CommandLockGuard() { command_lock_release(&held_); }
  CommandLockGuard(const CommandLockGuard&) = delete;
  CommandLockGuard& operator=(const CommandLockGuard&) = delete;
  int try_take() { return command_lock_try(&held_); }

 private:
  int held_ = 0;
};

// The template of a handler that only skips its statement: the arguments extracted and the
// cursor after them.
char* command_skip(ScriptContext* ctx, ScriptBlock* block, char* cursor);

// The variable store the dispatcher substitutes from and binds parameters into; the variable
// module installs it. While a function is null, names stay as written and writes go nowhere.
struct ScriptVarStore {
  // The text of a '$' or '#' variable (a number's text refreshed from its value), cut to
  // the buffer; 1 when the variable exists.
  int (*text)(const char* name, char* buffer, size_t size);
  // Create the variable when missing; 1, or 0 when it cannot be made.
  int (*set_string)(const char* name, const char* text);
  // A null text leaves the variable's text as it was (its type becomes number all the same).
  int (*set_number)(const char* name, double value, const char* text);
  // Writes only the number of an existing variable, leaving its text.
  int (*set_number_keep_text)(const char* name, double value);
};
extern ScriptVarStore g_script_vars;

// The lead bytes of the game's code page as a table (1: starts a double-byte character),
// read once per scan so the scanners step characters without a call per byte.
const uint8_t* script_lead_table();
// The length of the character at p (1 or 2; 0 at the NUL; 1 for a lead byte before a NUL).
inline size_t script_char_len(const uint8_t* lead, const char* p) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (!c) return 0;
  return lead[c] && p[1] ? 2 : 1;
}

// Scanners shared by the loader, the statements and the text engine.
char* script_skip_block(char* text);
int script_skip_comment(char** cursor);
// 1 when the byte is blank, tab, CR or LF, or p starts the page's full-width blank.
int script_is_space(const char* p);
// Bytes of the white-space character at p (0 when it is none).
size_t script_space_len(const char* p);

// The handlers of the keywords, in table order.
#define SCRIPT_COMMAND_LIST(X)                                                              \
  X(CreateName) X(CreateAnimation) X(CreateProcess) X(CreateColor) X(CreateEffect)          \
  X(CreateFrame) X(CreateTexture) X(CreateClipTexture) X(CreateDifferenceTexture)           \
  X(CreateMask) X(CreateStencil) X(CreateSurface) X(CreateMovie) X(CreateCube)              \
  X(CreateSound) X(CreateText) X(CreateWindow) X(CreateCamera) X(CreateChoice)              \
  X(CreateBacklog) X(CreateScrollbar) X(LoadImage) X(LoadClipImage) X(LoadColor)            \
  X(LoadFont) X(LoadText) X(LoadFile) X(UnloadFile) X(LoadQVT) X(Move) X(BezierMove)        \
  X(Request) X(Rotate) X(Shake) X(MoveCamera) X(Delete) X(Disable) X(Fade) X(SetChip)       \
  X(SetAlias) X(SetVertex) X(SetShade) X(SetTone) X(SetImage) X(SetSurface)                 \
  X(SetComposite) X(SetBlur) X(SetStream) X(SetFov) X(SetNextFocus) X(SetScrollbar)         \
  X(SetScrollSpeed) X(SetBacklog) X(Zoom) X(Draw) X(DrawEffect) X(DrawTransition) X(Wait)   \
  X(WaitKey) X(WaitMove) X(WaitFade) X(WaitZoom) X(WaitRotate) X(WaitShake) X(WaitPlay)     \
  X(WaitText) X(WaitAction) X(SetVolume) X(SetPan) X(SetFrequency) X(SetLoop)               \
  X(SetLoopPoint) X(MoviePlay) X(ClearScore) X(ClearBacklog) X(SetBaseTextInterval)         \
  X(SetFont) X(Save) X(Load) X(DeleteSaveFile) X(Position) X(CursorPosition) X(MoveCursor)  \
  X(DateTime) X(WriteFile) X(SetShortcut) X(Escape) X(Reset) X(Exit) X(System)

#define SCRIPT_DECLARE_COMMAND(name) \
  char* cmd_##name(ScriptContext* ctx, ScriptBlock* block, char* cursor);
SCRIPT_COMMAND_LIST(SCRIPT_DECLARE_COMMAND)
#undef SCRIPT_DECLARE_COMMAND
