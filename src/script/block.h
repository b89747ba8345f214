// The records of a loaded script program: the ScriptContext (one program with its files),
// the ScriptBlock (one definition with its execution state) and the PreTextLine (one line
// of a message text block). A block extends the scene's SceneBlock: the fields the scene's
// process objects, waits and hit tests read (state, event, thread, mode, select position).
#pragma once
#include <atomic>
#include <cstdint>

#include "core/file.h"
#include "platform/sync.h"
#include "scene/block.h"

enum ScriptBlockKind : int {
  BLOCK_CHAPTER = 1,
  BLOCK_SCENE = 2,
  BLOCK_CUT = 4,
  BLOCK_FUNCTION = 8,
  BLOCK_ANONYMOUS = 10,
};

constexpr int SCRIPT_SLOT_COUNT = 512;
constexpr int SCRIPT_PATH_SIZE = 260;
constexpr int SCRIPT_NAME_SIZE = 256;
constexpr int SCRIPT_NAME_SPACE_SIZE = 128;
constexpr int SCRIPT_PARAM_COUNT = 16;
constexpr int SCRIPT_PARAM_NAME_SIZE = 64;
constexpr int SCRIPT_PARAM_VALUE_SIZE = 128;
constexpr int SCRIPT_STACK_DEPTH = 8;
constexpr int SCRIPT_SKIP_COUNT = 512;
constexpr int SCRIPT_COMMAND_TEXTS = 16;
constexpr int SCRIPT_COMMAND_TEXT_SIZE = 2048;
constexpr int PRE_NAME_SIZE = 128;

// A script file: the whole text, NUL-terminated (the file layer leaves zero bytes after it).
typedef FileHandle ScriptFile;

// The names come last: a scan writes the fields and the short names it finds in two lines
// of the record, not in three.
struct PreTextLine {
  int block_number;             // index of its <PRE> block in the owner's skip table
  char* text_start;
  char* text_end;
  PreTextLine* prev;
  PreTextLine* next;
  char pre_name[PRE_NAME_SIZE];
  char marker[PRE_NAME_SIZE];   // the text between '[' and ']'
};

// The regions of a block that the run loop steps over (nested definitions and <PRE>
// blocks, in the order found); at most SCRIPT_SKIP_COUNT entries. One allocation holds the
// record and its two arrays, grown by doubling: most blocks skip a region or two. A scan
// makes the table of a heap block in its context's pool, the block's lines after it; the
// pool frees them with the file's blocks.
struct ScriptSkipTable {
  int count;
  int capacity;
  char** start;
  char** end;
  uint8_t in_pool;        // 1: the table lies in the context's pool, never freed alone
  uint8_t lines_in_pool;  // 1: so do the block's lines
};

// Where a block stands between two statements: what a save records of it. The thread that
// runs the block publishes it at every statement boundary, so a save on another thread
// reads a whole one instead of fields in mid-change.
struct ScriptBlockPlace {
  char* statement_start;
  char* while_cond[SCRIPT_STACK_DEPTH];
  char* while_end[SCRIPT_STACK_DEPTH];
  char* select_pos[SCRIPT_STACK_DEPTH];
  char* select_end[SCRIPT_STACK_DEPTH];
  uint8_t select_done[SCRIPT_STACK_DEPTH];
  uint8_t while_depth;
  uint8_t select_depth;
};

struct ScriptBlock : SceneBlock {
  int in_use;
  int delete_objects;           // 1: the block's objects go when it ends
  int spare_word;
  int select_pressed;
  // The select's last pass took a press from a latch whose release had already come: the
  // next pass looks again at once instead of waiting for a release that is past.
  int select_look_again;
  // A press that came where the cases had not seen the pointer: the pass it woke shows
  // them the pointer there, unpressed, and the next pass presses there (a tap on a touch
  // screen or a quick hand presses the choice it lands on, which was not lit yet).
  int select_press_held_back;
  int select_press_x, select_press_y;
  uint32_t select_press_seen;  // the number of the last press a pass looked at
  // The select's first pass saw that press with the button up: it may still be on its way
  // in (noted, its hold and latches not set yet), so when they show it is taken as a new
  // press, held back like any other that came where the cases had not seen the pointer.
  int select_press_arriving;
  int select_seen_x, select_seen_y;  // where the cases last saw the pointer
  int kind;                     // ScriptBlockKind
  int file_slot;
  uint32_t id;                  // from the script id counter; stands for the block's address
  char name[SCRIPT_NAME_SIZE];
  char name_space[SCRIPT_NAME_SPACE_SIZE];  // byte 1 first: keep only the last component
  int param_index;              // index of the last parameter (0 also for none)
  int param_kinds[SCRIPT_PARAM_COUNT];      // 1 quoted, 2 bare
  char param_names[SCRIPT_PARAM_COUNT][SCRIPT_PARAM_NAME_SIZE];
  // The values a call bound; null (all empty) until a call or a restore asks for them
  // through script_block_param_values.
  char (*param_values)[SCRIPT_PARAM_VALUE_SIZE];
  char* start;                  // the byte after the opening brace
  char* body;                   // after "begin:", else start
  char* end;                    // the closing brace
  char* cursor;
  char* statement_start;
  char* while_cond[SCRIPT_STACK_DEPTH];
  char* while_end[SCRIPT_STACK_DEPTH];
  uint8_t while_depth;
  char* spare_ptr[2];
  char* select_pos[SCRIPT_STACK_DEPTH];
  char* select_end[SCRIPT_STACK_DEPTH];
  uint8_t select_done[SCRIPT_STACK_DEPTH];
  uint8_t select_depth;
  ScriptSkipTable* skip;        // null until the first entry
  int saved_id;
  int saved_next;
  int saved_return_to;
  PreTextLine* lines;
  ScriptBlock* next;            // runs when this one ends (shift, call of a cut)
  ScriptBlock* return_to;       // waits for this one (call)
  ScriptBlock* list_next;
  ScriptBlock* list_prev;
  // 1 once a command-text slot was written since the dispatcher last cleared them.
  int command_texts_written;
  // The sixteen command-text slots; null (all empty) until a writer asks for them through
  // script_block_command_texts.
  char (*command_texts)[SCRIPT_COMMAND_TEXT_SIZE];
  // The published place (script_block_publish); valid once published. place_seq counts
  // the publishes twice: odd while one is written, so a reader sees whether its copy is
  // whole. Readers, and publishers when writing, reach place and place_valid through atomic
  // references.
  ScriptBlockPlace place;
  int place_valid;
  std::atomic<uint32_t> place_seq;
};

// The block's event, made on first use. Safe from any thread: a block that two threads
// reach first gets one event. HANDLE_NONE for a block without one, 0 when none can be made.
inline Handle script_block_event(ScriptBlock* block) {
  Handle event = block->event.load(std::memory_order_acquire);
  if (event != 0) return event;
  Handle made = event_create(1);
  if (made == 0) return 0;
  if (block->event.compare_exchange_strong(event, made, std::memory_order_acq_rel)) return made;
  handle_close(made);
  return event;
}

struct ScriptBlockPool;

struct ScriptContext {
  int in_use;
  std::atomic<int> running;
  int system_script;            // 1 on the system-script root once a system script started
  std::atomic<int> run_state;   // the EngineState the thread started in
  Handle thread;
  Handle event;                 // set when the context is freed
  uint32_t id;                  // from the script id counter; stands for the context's address
  int unique_id;                // key of the context's display tree root, -1 when none
  int saved_unique_id, saved_address, saved_current, saved_callee, saved_caller;
  int include_flags[SCRIPT_SLOT_COUNT];
  uint32_t load_times[SCRIPT_SLOT_COUNT];
  // Holders of a slot's text besides the context (text objects pointing into it); the text
  // is released with the last of them.
  int text_holders[SCRIPT_SLOT_COUNT];
  ScriptFile files[SCRIPT_SLOT_COUNT];
  ScriptBlock first_block;
  ScriptBlock* last_block;      // the tail of the block list (null: only the first block)
  ScriptBlock* current;
  ScriptContext* callee;
  ScriptContext* caller;
  ScriptContext* next;
  ScriptContext* prev;
  // Where the context's heap blocks come from (null until the first): chunks of records
  // and a list of freed ones to hand out again; freed with the context.
  ScriptBlockPool* block_pool;
};
