// The statement dispatcher, function calls, argument extraction and splitting, the command
// lock, and the block-end and comment scanners.
#include "script/command.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "core/text.h"
#include "platform/codepage.h"
#include "script/script.h"

// Every function pointer starts null as a zero-initialized global, and each use below checks its
// pointer first, so until the variable module installs them, names pass through unchanged and
// bindings are dropped.
ScriptVarStore g_script_vars;

// Pairs the keyword spelled as written with the cmd_ handler of the same name; MoveCube below is
// written out by hand because its handler has another name.
#define SCRIPT_TABLE_ENTRY(name) {#name, cmd_##name},
// Table order decides nothing (the follow rule keeps a keyword from matching a longer one),
// but it is kept as the language lists the commands; MoveCube shares MoveCamera's handler.
CommandEntry g_commands[COMMAND_COUNT] = {
    SCRIPT_TABLE_ENTRY(CreateName) SCRIPT_TABLE_ENTRY(CreateAnimation)
    SCRIPT_TABLE_ENTRY(CreateProcess) SCRIPT_TABLE_ENTRY(CreateColor)
    SCRIPT_TABLE_ENTRY(CreateEffect) SCRIPT_TABLE_ENTRY(CreateFrame)
    SCRIPT_TABLE_ENTRY(CreateTexture) SCRIPT_TABLE_ENTRY(CreateClipTexture)
    SCRIPT_TABLE_ENTRY(CreateDifferenceTexture) SCRIPT_TABLE_ENTRY(CreateMask)
    SCRIPT_TABLE_ENTRY(CreateStencil) SCRIPT_TABLE_ENTRY(CreateSurface)
    SCRIPT_TABLE_ENTRY(CreateMovie) SCRIPT_TABLE_ENTRY(CreateCube)
    SCRIPT_TABLE_ENTRY(CreateSound) SCRIPT_TABLE_ENTRY(CreateText)
    SCRIPT_TABLE_ENTRY(CreateWindow) SCRIPT_TABLE_ENTRY(CreateCamera)
    SCRIPT_TABLE_ENTRY(CreateChoice) SCRIPT_TABLE_ENTRY(CreateBacklog)
    SCRIPT_TABLE_ENTRY(CreateScrollbar)
    SCRIPT_TABLE_ENTRY(LoadImage) SCRIPT_TABLE_ENTRY(LoadClipImage) SCRIPT_TABLE_ENTRY(LoadColor)
    SCRIPT_TABLE_ENTRY(LoadFont) SCRIPT_TABLE_ENTRY(LoadText) SCRIPT_TABLE_ENTRY(LoadFile)
    SCRIPT_TABLE_ENTRY(UnloadFile) SCRIPT_TABLE_ENTRY(LoadQVT)
    SCRIPT_TABLE_ENTRY(Move) SCRIPT_TABLE_ENTRY(BezierMove) SCRIPT_TABLE_ENTRY(Request)
    SCRIPT_TABLE_ENTRY(Rotate) SCRIPT_TABLE_ENTRY(Shake) SCRIPT_TABLE_ENTRY(MoveCamera)
    {"MoveCube", cmd_MoveCamera},
    SCRIPT_TABLE_ENTRY(Delete)
    SCRIPT_TABLE_ENTRY(Disable)
    SCRIPT_TABLE_ENTRY(Fade)
    SCRIPT_TABLE_ENTRY(SetChip) SCRIPT_TABLE_ENTRY(SetAlias) SCRIPT_TABLE_ENTRY(SetVertex)
    SCRIPT_TABLE_ENTRY(SetShade) SCRIPT_TABLE_ENTRY(SetTone) SCRIPT_TABLE_ENTRY(SetImage)
    SCRIPT_TABLE_ENTRY(SetSurface) SCRIPT_TABLE_ENTRY(SetComposite) SCRIPT_TABLE_ENTRY(SetBlur)
    SCRIPT_TABLE_ENTRY(SetStream) SCRIPT_TABLE_ENTRY(SetFov) SCRIPT_TABLE_ENTRY(SetNextFocus)
    SCRIPT_TABLE_ENTRY(SetScrollbar) SCRIPT_TABLE_ENTRY(SetScrollSpeed)
    SCRIPT_TABLE_ENTRY(SetBacklog)
    SCRIPT_TABLE_ENTRY(Zoom) SCRIPT_TABLE_ENTRY(Draw) SCRIPT_TABLE_ENTRY(DrawEffect)
    SCRIPT_TABLE_ENTRY(DrawTransition) SCRIPT_TABLE_ENTRY(Wait) SCRIPT_TABLE_ENTRY(WaitKey)
    SCRIPT_TABLE_ENTRY(WaitMove) SCRIPT_TABLE_ENTRY(WaitFade) SCRIPT_TABLE_ENTRY(WaitZoom)
    SCRIPT_TABLE_ENTRY(WaitRotate) SCRIPT_TABLE_ENTRY(WaitShake) SCRIPT_TABLE_ENTRY(WaitPlay)
    SCRIPT_TABLE_ENTRY(WaitText) SCRIPT_TABLE_ENTRY(WaitAction)
    SCRIPT_TABLE_ENTRY(SetVolume) SCRIPT_TABLE_ENTRY(SetPan) SCRIPT_TABLE_ENTRY(SetFrequency)
    SCRIPT_TABLE_ENTRY(SetLoop) SCRIPT_TABLE_ENTRY(SetLoopPoint)
    SCRIPT_TABLE_ENTRY(MoviePlay) SCRIPT_TABLE_ENTRY(ClearScore) SCRIPT_TABLE_ENTRY(ClearBacklog)
    SCRIPT_TABLE_ENTRY(SetBaseTextInterval) SCRIPT_TABLE_ENTRY(SetFont) SCRIPT_TABLE_ENTRY(Save)
    SCRIPT_TABLE_ENTRY(Load) SCRIPT_TABLE_ENTRY(DeleteSaveFile) SCRIPT_TABLE_ENTRY(Position)
    SCRIPT_TABLE_ENTRY(CursorPosition) SCRIPT_TABLE_ENTRY(MoveCursor)
    SCRIPT_TABLE_ENTRY(DateTime) SCRIPT_TABLE_ENTRY(WriteFile) SCRIPT_TABLE_ENTRY(SetShortcut)
    SCRIPT_TABLE_ENTRY(Escape) SCRIPT_TABLE_ENTRY(Reset) SCRIPT_TABLE_ENTRY(Exit)
    SCRIPT_TABLE_ENTRY(System)
};
#undef SCRIPT_TABLE_ENTRY

namespace {

// Keywords by first byte: for each byte, the table indices of the keywords that begin with
// it, in table order, ended by -1; and every keyword's length.
struct KeywordIndex {
  // One row per first byte, holding table indices in table order and ended by -1; COMMAND_COUNT +
  // 1 slots leave room for the terminator even if every keyword shared one byte, and int8_t holds
  // every index below 91.
  int8_t first[256][COMMAND_COUNT + 1];
  // Keyword lengths, so the dispatcher need not call strlen per statement; null or empty keywords
  // get 0.
  uint8_t length[COMMAND_COUNT];
};
KeywordIndex g_index;

// Each row is emptied by a -1 at its start, then each keyword is appended to its first byte's row
// and the terminator moved after it; for example Move, MoveCamera, MoveCube, MoviePlay and
// MoveCursor all land in the 'M' row in that order. Null or empty keywords get no index entry.
void build_index() {
  for (auto& row : g_index.first) row[0] = -1;
  int fill[256] = {};
  for (int i = 0; i < COMMAND_COUNT; i++) {
    const char* k = g_commands[i].keyword;
    g_index.length[i] = uint8_t(k ? std::strlen(k) : 0);
    if (!k || !*k) continue;
    unsigned char c = static_cast<unsigned char>(k[0]);
    g_index.first[c][fill[c]++] = int8_t(i);
    g_index.first[c][fill[c]] = -1;
  }
}

// Builds the index during static initialization; g_commands is defined earlier in this file, so it
// is filled before this runs.
struct IndexInit {
  IndexInit() { build_index(); }
} g_index_init;

// The full-width blank is the pair A1 A1 on code page 936 and 81 40 on any other page; both bytes
// of p are read.
inline bool wide_blank(const char* p) {
  unsigned char a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  return codepage_get() == 936 ? (a == 0xA1 && b == 0xA1) : (a == 0x81 && b == 0x40);
}

// The text starts with the n bytes of word; stops at the first difference, so it never
// reads past the text's NUL.
inline bool same_prefix(const char* text, const char* word, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (text[i] != word[i]) return false;
  return true;
}

// A keyword counts only when one of these follows it, so "Move" does not match "MoveCamera("
// because 'C' is not a follower.
inline bool follows_keyword(const char* p) {
  char c = *p;
  return c == '(' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || wide_blank(p);
}

// Steps whole characters so a trail byte that equals '"', '(' or ';' is not taken for that
// character.
inline char* step(char* p) { return p + cp_char_len(p); }

// Appends one piece of text to the command text. A piece that does not fit whole within
// 2,047 bytes is not written and marks the text as overflowed (the text stays as it was).
void text_append(CommandText* text, const char* bytes, size_t n) {
  // Once overflow is set, every later piece is ignored, so the text stays the last whole piece
  // that fit.
  if (!text || text->overflow) return;
  // Only the bytes before a NUL within n count.
  n = strnlen(bytes, n);
  // One byte is kept for the NUL: with length 2040, an 8-byte piece gives 2048 > 2047 and sets
  // overflow.
  if (text->length + n > COMMAND_TEXT_SIZE - 1) {
    text->overflow = 1;
    return;
  }
  std::memcpy(text->text + text->length, bytes, n);
  text->length += n;
  text->text[text->length] = '\0';
}

// The whole characters of value within limit bytes.
size_t whole_chars(const char* value, size_t limit) {
  size_t n = 0;
  for (const char* p = value; *p;) {
    size_t len = cp_char_len(p);
    if (n + len > limit) break;
    n += len;
    p += len;
  }
  return n;
}

}  // namespace

// The header of a chunk; its `size` bytes of room follow it.
struct CommandValueChunk {
  CommandValueChunk* next;
  size_t size;
  size_t used;
};

namespace {

// The least room a chunk gets; a value longer than this gets a chunk of exactly its own size plus
// the NUL.
constexpr size_t kChunkBytes = 8192;

// Room for n bytes and a NUL among the call's values: the inline room first, then the last
// heap chunk, then a new chunk. Null when the heap is exhausted.
char* value_room(CommandArgs* args, size_t n) {
  // The strict > leaves the NUL its byte: with 4096 bytes and 4090 used, n = 5 fits and fills the
  // room, n = 6 goes to the heap.
  if (sizeof args->values - args->values_used > n) {
    char* out = args->values + args->values_used;
    args->values_used += n + 1;
    return out;
  }
  CommandValueChunk* chunk = args->chunks;
  // Only the newest chunk is tried; a new chunk is put at the head, and older chunks keep whatever
  // room they had left.
  if (!chunk || chunk->size - chunk->used <= n) {
    const size_t size = n + 1 > kChunkBytes ? n + 1 : kChunkBytes;
    chunk = static_cast<CommandValueChunk*>(mem_alloc(sizeof(CommandValueChunk) + size));
    if (!chunk) return nullptr;
    chunk->size = size;
    chunk->used = 0;
    chunk->next = args->chunks;
    args->chunks = chunk;
  }
  // Chunks are never moved or grown, so every pointer handed out stays valid until free_chunks.
  char* out = reinterpret_cast<char*>(chunk + 1) + chunk->used;
  chunk->used += n + 1;
  return out;
}

// A copy of a substituted value (whole characters within limit, the value's own size) that
// lives as long as the arguments. Null, with the arguments marked failed, when no room can
// be had.
char* keep_copy(CommandArgs* args, const char* value, size_t limit) {
  // n counts whole characters within limit, so the copy may be shorter than value but never ends
  // inside a character.
  const size_t n = whole_chars(value, limit);
  char* out = value_room(args, n);
  if (!out) {
    args->failed = 1;
    return nullptr;
  }
  std::memcpy(out, value, n);
  out[n] = '\0';
  return out;
}

void free_chunks(CommandArgs* args) {
  for (CommandValueChunk* c = args->chunks; c;) {
    CommandValueChunk* next = c->next;
    mem_free(c);
    c = next;
  }
  // Cleared so that a later command_args_begin or the destructor does not free the same chunks
  // again.
  args->chunks = nullptr;
}

// Tested with str_equal_fold against TRUE, then FALSE; *value is left alone when neither matches.
bool is_true_false(const char* text, int* value) {
  if (str_equal_fold(text, "TRUE")) {
    *value = 1;
    return true;
  }
  if (str_equal_fold(text, "FALSE")) {
    *value = 0;
    return true;
  }
  return false;
}

// The next argument would be written in double quotes.
bool next_is_quoted(const CommandArgs* args) {
  const char* p = args->position;
  if (!p) return false;
  size_t n;
  while ((n = script_space_len(p)) != 0) p += n;
  return *p == '"';
}

}  // namespace

// Only keywords feed the index; changing a handler needs no call.
void command_table_changed() { build_index(); }

const uint8_t* script_lead_table() {
  static uint8_t tables[2][256];
  static std::atomic<int> built[2];
  int page = codepage_get();
  // Every page other than 936 shares slot 0, so one table serves all of them.
  int i = page == 936 ? 1 : 0;
  // The table is made into a local outside the mutex; the mutex and the relaxed recheck let only
  // the first thread copy it, and the release store pairs with the acquire load so a thread that
  // sees built also sees the full table.
  if (!built[i].load(std::memory_order_acquire)) {
    uint8_t table[256];
    for (int b = 0; b < 256; b++) table[b] = uint8_t(cp_is_lead(uint8_t(b)));
    // A page switched while the table was made leaves it to the next call.
    if (codepage_get() != page) return tables[i];
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    if (!built[i].load(std::memory_order_relaxed)) {
      std::memcpy(tables[i], table, sizeof table);
      built[i].store(1, std::memory_order_release);
    }
  }
  return tables[i];
}

// A linear, exact byte comparison; with duplicate keywords the earlier entry is returned.
CommandEntry* command_find(const char* keyword) {
  if (!keyword) return nullptr;
  for (CommandEntry& e : g_commands)
    if (e.keyword && std::strcmp(e.keyword, keyword) == 0) return &e;
  return nullptr;
}

size_t script_space_len(const char* p) {
  if (!p) return 0;
  char c = *p;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  // Bytes below 0x81 cannot start a full-width blank, so p[1] is read only after a non-NUL byte.
  if (static_cast<unsigned char>(c) >= 0x81 && wide_blank(p)) return 2;
  return 0;
}

int script_is_space(const char* p) { return script_space_len(p) ? 1 : 0; }

// The caller supplies the keyword's length; only that many bytes are compared before the follower
// test.
int command_keyword_at(const char* p, const char* keyword, size_t length) {
  return std::memcmp(p, keyword, length) == 0 && follows_keyword(p + length) ? 1 : 0;
}

int script_dispatch_command(ScriptBlock* block, char** cursor, ScriptContext* ctx) {
  // Command texts written by the previous statement are zeroed before this one runs.
  if (block->command_texts_written) {
    if (block->command_texts)
      std::memset(block->command_texts, 0, SCRIPT_COMMAND_TEXTS * SCRIPT_COMMAND_TEXT_SIZE);
    block->command_texts_written = 0;
  }
  // A closed gate returns 1 without moving the cursor, so the caller sees the statement as handled
  // and can try it again later.
  if (!g_script_gate_open.load(std::memory_order_acquire)) return 1;
  char* p = *cursor;
  // A byte that starts no keyword, the NUL included, has -1 first in its row, so the loop does not
  // run.
  const int8_t* candidates = g_index.first[static_cast<unsigned char>(*p)];
  for (; *candidates >= 0; candidates++) {
    int i = *candidates;
    const CommandEntry& e = g_commands[i];
    size_t n = g_index.length[i];
    // The index holds the keyword under its first byte: the rest is compared.
    if (same_prefix(p + 1, e.keyword + 1, n - 1) && follows_keyword(p + n)) {
      *cursor = e.handler(ctx, block, p);
      return 1;
    }
  }
  *cursor = script_call_function(ctx, block, p);
  return 0;
}

char* script_call_function(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  if (!ctx || !block || !cursor) return cursor;
  ScriptBlock* callee = nullptr;
  bool busy_seen = false;
  // Holds the block chain while the list is walked; it is released before any arguments are
  // parsed.
  ScriptChainGuard guard;
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next) {
    if (!b->in_use || b->kind != BLOCK_FUNCTION || !b->name[0]) continue;
    size_t n = std::strlen(b->name);
    // Function names are matched like keywords, by the bytes and then a follower.
    if (std::strncmp(cursor, b->name, n) != 0 || !follows_keyword(cursor + n)) continue;
    // A block waiting for its own call is on the call chain even when that call's argument
    // list ran past its end: calling it again would loop the chain for ever.
    int st = b->state.load();
    bool busy = st != BLOCK_ENDED && st != BLOCK_PROCESS_PARKED && st != BLOCK_PROCESS_FINISHED &&
                (b->cursor < b->end || st == BLOCK_WAITING_CALL);
    if (busy) {
      busy_seen = true;
      continue;
    }
    callee = b;
    break;
  }
  guard.unlock();
  if (!callee) {
    // No function has the name: the cursor comes back unchanged.
    if (!busy_seen) return cursor;
    // Only busy functions matched: the name is stepped over up to '(' or white space, so "Foo(1);"
    // with Foo busy leaves the cursor at "(1);".
    char* p = cursor;
    while (*p && *p != '(' && !script_space_len(p)) p = step(p);
    return p;
  }
  char* c = cursor;
  // CommandArgs holds more than 6 KB of text and value room, so it is taken from the heap and
  // built in place; release runs its destructor (freeing chunks) before freeing the memory.
  void* memory = mem_alloc(sizeof(CommandArgs));
  if (!memory) return cursor;
  CommandArgs* args = new (memory) CommandArgs();
  auto release = [args] {
    args->~CommandArgs();
    mem_free(args);
  };
  // Fails when the argument text is 2,048 bytes or longer; the call is not made and the cursor is
  // unchanged.
  if (!command_args_begin(&c, args)) {
    release();
    return cursor;
  }
  char (*values)[SCRIPT_PARAM_VALUE_SIZE] = script_block_param_values(callee);
  if (!values) {
    release();
    return cursor;
  }
  // param_index is taken as the last parameter's index and clamped to the slot range, so parameter
  // slots 0 through last are bound.
  int last = callee->param_index;
  if (last < 0) last = 0;
  if (last >= SCRIPT_PARAM_COUNT) last = SCRIPT_PARAM_COUNT - 1;
  for (int i = 0; i <= last; i++) {
    const char* name = callee->param_names[i];
    char* value = values[i];
    // Parameters named as variables are bound in the variable store; the slot only records the
    // variable's name.
    if (name[0] == '#' || name[0] == '$') {
      bool quoted = next_is_quoted(args);
      char* arg = command_arg_next(args, block, nullptr, 0, ARG_STRING);
      // A missing argument sets the variable to an empty string and leaves the slot as it was.
      if (!arg) {
        if (g_script_vars.set_string) g_script_vars.set_string(name, "");
        continue;
      }
      std::memset(value, 0, SCRIPT_PARAM_VALUE_SIZE);
      std::snprintf(value, SCRIPT_PARAM_VALUE_SIZE, "%s", name);
      int truth = 0;
      // Unquoted integer text becomes a number whose text is printed back from the value; a quoted
      // "12" stays a string.
      if (str_is_integer(arg) && !quoted) {
        int number = to_int(arg);
        char text[16];
        std::snprintf(text, sizeof text, "%d", number);
        if (g_script_vars.set_number) g_script_vars.set_number(name, number, text);
      } else if (is_true_false(arg, &truth)) {
        // A number whatever the variable held before; its text stays as it was.
        if (g_script_vars.set_number) g_script_vars.set_number(name, truth, nullptr);
      } else if (g_script_vars.set_string) {
        g_script_vars.set_string(name, arg);
      }
    } else {
      // Parameters of kind 1 take the argument with its quotes removed; any other kind takes it as
      // written.
      int mode = callee->param_kinds[i] == 1 ? ARG_STRING : ARG_PLAIN;
      char* arg = command_arg_next(args, block, nullptr, 0, mode);
      std::memset(value, 0, SCRIPT_PARAM_VALUE_SIZE);
      // Cut to whole characters within the 128-byte slot.
      str_copy_chars(value, SCRIPT_PARAM_VALUE_SIZE, arg);
    }
    // A value that could not be kept whole: the call is not made.
    if (args->failed) {
      // Returns the original cursor, so no callee state has been changed at this point.
      release();
      return cursor;
    }
  }
  // The values now live in the slots and the store, so the arguments can go before the blocks are
  // linked.
  release();
  // The caller and callee are linked both ways; the callee restarts at its start and inherits the
  // caller's mode and name space, while the caller waits in BLOCK_WAITING_CALL, which the busy
  // test above uses to refuse a second call into the chain.
  block->next = callee;
  callee->return_to = block;
  callee->cursor = callee->statement_start = callee->start;
  callee->state.store(BLOCK_RUNNING);
  block->state.store(BLOCK_WAITING_CALL);
  callee->mode = block->mode;
  callee->delete_objects = 0;
  std::memcpy(callee->name_space, block->name_space, sizeof callee->name_space);
  // The caller resumes after the call's ')'.
  return c;
}

int command_args_extract(char** cursor, char* buffer) {
  if (!cursor || !*cursor || !buffer) return 0;
  char* p = *cursor;
  bool quoted = false, prev_backslash = false;
  // First pass: finds the first '(' or ';' outside quotes; a '"' after a backslash does not toggle
  // quoting.
  while (*p) {
    if (*p == '"' && !prev_backslash) {
      quoted = !quoted;
    } else if (!quoted && (*p == '(' || *p == ';')) {
      break;
    }
    prev_backslash = *p == '\\';
    p = step(p);
  }
  // No argument list before the statement's end: the buffer is empty and the cursor stays on the
  // ';'.
  if (*p == ';') {
    // No argument list before the statement's end: the cursor stays on the ';'.
    buffer[0] = '\0';
    *cursor = p;
    return 1;
  }
  // Steps over the '('; with no '(' anywhere, p stays on the NUL and the list is empty.
  if (*p) p++;
  char* start = p;
  quoted = prev_backslash = false;
  char* close = nullptr;
  // Second pass to the ';' outside quotes, keeping the last ')' seen, quoted or not, so `Move("a",
  // 1);` yields `"a", 1`.
  while (*p) {
    if (*p == '"' && !prev_backslash) {
      quoted = !quoted;
    } else if (!quoted && *p == ';') {
      break;
    } else if (*p == ')') {
      close = p;
    }
    prev_backslash = *p == '\\';
    p = step(p);
  }
  // No ')' before the ';': the buffer is empty and the cursor rests just after the '('.
  if (!close) {
    buffer[0] = '\0';
    *cursor = start;
    return 1;
  }
  size_t n = size_t(close - start);
  // The buffer holds 2,048 bytes with the NUL, so n must stay below that; on failure the cursor is
  // unchanged.
  if (n >= COMMAND_ARGS_SIZE) return 0;
  std::memcpy(buffer, start, n);
  buffer[n] = '\0';
  *cursor = close + 1;
  return 1;
}

// Gives back every heap chunk the arguments still own.
CommandArgs::~CommandArgs() { free_chunks(this); }

int command_args_begin(char** cursor, CommandArgs* args) {
  if (!args) return 0;
  // Values of an earlier statement are given back, so one CommandArgs can serve several
  // statements.
  free_chunks(args);
  args->values_used = 0;
  args->failed = 0;
  args->text[0] = '\0';
  args->position = args->text;
  return command_args_extract(cursor, args->text);
}

// Null arguments or a null text count as whole.
int command_args_whole(const CommandArgs* args, const CommandText* text) {
  if (args && args->failed) return 0;
  return text && text->overflow ? 0 : 1;
}

void command_text_begin(CommandText* text, const char* keyword) {
  if (!text) return;
  text->length = 0;
  text->overflow = 0;
  text->text[0] = '\0';
  if (keyword) text_append(text, keyword, std::strlen(keyword));
  text_append(text, "(", 1);
}

char* command_arg_next(CommandArgs* args, ScriptBlock* block, CommandText* text, int separator,
                       int mode) {
  if (!args) return nullptr;
  char* p = args->position;
  // A ')' separator also writes ';', so a finished text ends in ");".
  auto write_separator = [&] {
    if (!text || !separator) return;
    char s = char(separator);
    text_append(text, &s, 1);
    if (separator == ')') text_append(text, ";", 1);
  };
  // No argument left still writes the separator, so a composed text closes even when arguments are
  // missing.
  if (!p || !*p) {
    write_separator();
    return nullptr;
  }
  size_t n;
  while ((n = script_space_len(p)) != 0) p += n;
  char* arg;
  bool string_taken = false;
  // Only string mode strips quotes, and only when the argument starts with '"' or '\'.
  if (mode == ARG_STRING && (*p == '"' || *p == '\\')) {
    string_taken = true;
    char* close;
    // The backslash form runs from after the first '"' to the next backslash or unescaped '"': for
    // `\"abc\"` the argument is "abc" and rest skips the `\"`.
    if (*p == '\\') {
      char* q = p;
      while (*q && *q != '"') q = step(q);
      if (*q == '"') q++;
      arg = q;
      bool prev_backslash = false;
      while (*q && *q != '\\' && !(*q == '"' && !prev_backslash)) {
        prev_backslash = *q == '\\';
        q = step(q);
      }
      close = q;
    } else {
      // A plain quoted string ends at the next '"' not after a backslash; escape backslashes stay
      // in the text.
      char* q = p + 1;
      arg = q;
      bool prev_backslash = false;
      while (*q && !(*q == '"' && !prev_backslash)) {
        prev_backslash = *q == '\\';
        q = step(q);
      }
      close = q;
    }
    char* rest = close;
    if (*rest == '\\') {
      rest++;
      if (*rest == '"') rest++;
    } else if (*rest == '"') {
      rest++;
    }
    *close = '\0';
    // Any text after the closing quote, up to the next ',' or ';' outside quotes, is dropped:
    // `"ab" x, 2` gives "ab" and leaves the cursor at " 2".
    bool quoted = false, prev_backslash = false;
    while (*rest) {
      if (*rest == '"' && !prev_backslash)
        quoted = !quoted;
      else if (!quoted && (*rest == ',' || *rest == ';'))
        break;
      prev_backslash = *rest == '\\';
      rest = step(rest);
    }
    if (*rest) rest++;
    args->position = rest;
    // An empty quoted string is returned as null, like a missing argument.
    if (!*arg) arg = nullptr;
  } else {
    // A plain argument keeps its quotes and trailing blanks; its ',' or ';' becomes its NUL.
    arg = p;
    bool quoted = false, prev_backslash = false;
    while (*p) {
      if (*p == '"' && !prev_backslash)
        quoted = !quoted;
      else if (!quoted && (*p == ',' || *p == ';'))
        break;
      prev_backslash = *p == '\\';
      p = step(p);
    }
    if (*p) *p++ = '\0';
    args->position = p;
  }
  (void)string_taken;
  // Inside a function, an argument spelled as one of the function's parameters is replaced by a
  // copy of that parameter's value.
  if (arg && *arg && block && block->kind == BLOCK_FUNCTION) {
    int last = block->param_index;
    if (last >= SCRIPT_PARAM_COUNT) last = SCRIPT_PARAM_COUNT - 1;
    for (int i = 0; i <= last; i++) {
      if (str_equal(arg, block->param_names[i])) {
        // No values yet: the function was not called, its parameters are empty.
        const char* value = block->param_values ? block->param_values[i] : "";
        // A value that cannot be kept is never passed on as the name: the argument is
        // missing and the arguments are marked failed.
        arg = keep_copy(args, value, SCRIPT_PARAM_VALUE_SIZE - 1);
        break;
      }
    }
  }
  // Runs after parameter substitution, so a parameter whose value is "$a" yields the text of $a;
  // ARG_NAME keeps variable names, and a variable the store does not have keeps its name.
  if (arg && mode != ARG_NAME && (arg[0] == '#' || arg[0] == '$') && g_script_vars.text) {
    char value[1025];
    // The store cuts the text to 1,024 bytes and keep_copy keeps whole characters within that.
    if (g_script_vars.text(arg, value, sizeof value)) {
      arg = keep_copy(args, value, sizeof value - 1);
    }
  }
  // The composed text records the value after substitution, not the name written in the script.
  if (text && separator) {
    if (mode == ARG_STRING) text_append(text, "\"", 1);
    if (arg) text_append(text, arg, std::strlen(arg));
    if (mode == ARG_STRING) text_append(text, "\"", 1);
    write_separator();
  }
  return arg;
}

int command_lock_try(int* held) {
  Handle lock = g_command_lock;
  // With no lock at all the call succeeds with held 0, so the release later does nothing.
  if (lock == HANDLE_NONE || lock == 0) {
    if (held) *held = 0;
    return 1;
  }
  // A failed take returns 0 and leaves *held as it was.
  if (!event_try_take(lock)) return 0;
  if (held) *held = 1;
  return 1;
}

void command_lock_release(int* held) {
  // Only a lock this caller took is set again; held is cleared so a second release does nothing.
  if (!held || !*held) return;
  if (g_command_lock != HANDLE_NONE && g_command_lock != 0) event_set(g_command_lock);
  *held = 0;
}

char* command_skip(ScriptContext*, ScriptBlock*, char* cursor) {
  char buffer[COMMAND_ARGS_SIZE];
  char* c = cursor;
  command_args_extract(&c, buffer);
  // Extraction leaves c after the ')' or on the ';'; the +1 steps over one more byte, normally the
  // ';'.
  return c + 1;
}

char* script_skip_block(char* text) {
  // Returns the '}' that closes the first '{' found, or null when the text ends first.
  if (!text || !*text) return nullptr;
  const uint8_t* lead = script_lead_table();
  int depth = 0;
  bool quoted = false, prev_backslash = false;
  char* p = text;
  while (*p) {
    char ch = *p;
    if (!quoted && (ch == '/' || ch == '\r' || ch == '\n')) {
      char* c = p;
      // Comments and line breaks outside quotes are skipped whole, so braces and quotes inside
      // comments do not count.
      if (script_skip_comment(&c)) {
        p = c;
        prev_backslash = false;
        continue;
      }
    }
    if (ch == '"') {
      // A '"' as the very first byte does not open a quoted span.
      if (p != text && !prev_backslash) quoted = !quoted;
    } else if (!quoted && ch == '{') {
      depth++;
    } else if (!quoted && ch == '}') {
      depth--;
      if (depth == 0) return p;
      // A '}' before any '{' makes the text unbalanced.
      if (depth < 0) return nullptr;
    }
    prev_backslash = ch == '\\';
    // Steps by the lead table so a trail byte never reads as a brace or quote.
    p += script_char_len(lead, p);
  }
  return nullptr;
}

int script_skip_comment(char** cursor) {
  if (!cursor || !*cursor || !**cursor) return 0;
  char* p = *cursor;
  char first = *p;
  if (first != '/' && first != '\r' && first != '\n') return 0;
  // The lead table is fetched only once a character has to be stepped over.
  const uint8_t* lead = nullptr;
  auto step = [&lead](char* q) {
    if (!lead) lead = script_lead_table();
    return q + script_char_len(lead, q);
  };
  // A line comment is consumed with its line break, whether CR LF, CR or LF.
  if (p[0] == '/' && p[1] == '/') {
    p += 2;
    while (*p && *p != '\r' && *p != '\n') p = step(p);
    if (*p) {
      p++;
      if (*p == '\n') p++;
    }
    *cursor = p;
    return 1;
  }
  if (p[0] == '/' && p[1] == '*') {
    p += 2;
    int depth = 1;
    while (*p) {
      if (p[0] == '/' && p[1] == '*') {
        depth++;
        p += 2;
      } else if (p[0] == '*' && p[1] == '/') {
        p += 2;
        if (--depth == 0) break;
      } else {
        p = step(p);
      }
    }
    // A line break directly after a closed block comment is consumed with it.
    if (depth == 0) {
      if (*p == '\r') p++;
      if (*p == '\n') p++;
    }
    *cursor = p;
    return 1;
  }
  // A line break is itself skippable, and a line that starts with '.' right after it is skipped to
  // its end, leaving that line's break for the next call.
  if (*p == '\r' || *p == '\n') {
    p++;
    if (*p == '\n') p++;
    if (*p == '.')
      while (*p && *p != '\r' && *p != '\n') p = step(p);
    *cursor = p;
    return 1;
  }
  return 0;
}
