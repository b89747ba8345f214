// The control statements over a block's cursor, its while and select stacks and the links
// between blocks and contexts that the script thread follows.
#include "script/stmt.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/cursor.h"
#include "core/system.h"
#include "core/text.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "scene/create.h"
#include "platform/message.h"
#include "platform/codepage.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/set.h"
#include "script/command.h"
#include "script/expr.h"
#include "script/script.h"
#include "script/mode.h"
#include "script/var.h"

int (*g_choice_hit_test)(int, SceneBlock*, const char*, int) = nullptr;

namespace {

constexpr int TARGET_SIZE = 256;

// The key of a control statement: followed by a tab, a blank, '(', ';', '{', the full-width
// blank, CR or LF.
bool keyword_at(const char* p, const char* keyword) {
  size_t n = std::strlen(keyword);
  if (std::strncmp(p, keyword, n) != 0) return false;
  const char* q = p + n;
  return *q == '(' || *q == ';' || *q == '{' || script_space_len(q) != 0;
}

char* skip_space(char* p) {
  size_t n;
  while ((n = script_space_len(p)) != 0) p += n;
  return p;
}

char* step_char(char* p) {
  size_t n = cp_char_len(p);
  return p + (n ? n : 0);
}

// Reads a target up to white space into out (TARGET_SIZE bytes); the cursor after it.
char* read_target(char* p, char* out, bool quotes_and_variables) {
  size_t n = 0;
  if (quotes_and_variables && *p == '"') p++;
  while (*p && !script_space_len(p)) {
    size_t len = cp_char_len(p);
    if (n + len < TARGET_SIZE) {
      std::memcpy(out + n, p, len);
      n += len;
    }
    p += len;
  }
  out[n] = '\0';
  if (quotes_and_variables) {
    while (n && (out[n - 1] == ';' || out[n - 1] == '}' || out[n - 1] == '/' || out[n - 1] == '"'))
      out[--n] = '\0';
    if (Variable* v = var_find(out)) var_copy_text(v, out, TARGET_SIZE);
  }
  return skip_space(p);
}

// Splits FILE->LABEL; label is empty when there is no "->".
void split_target(const char* target, char* file, char* label) {
  const char* arrow = std::strstr(target, "->");
  if (!arrow) {
    std::snprintf(file, TARGET_SIZE, "%s", target);
    label[0] = '\0';
    return;
  }
  size_t n = size_t(arrow - target);
  std::memcpy(file, target, n);
  file[n] = '\0';
  std::snprintf(label, TARGET_SIZE, "%s", arrow + 2);
}

ScriptBlock* find_block(ScriptContext* ctx, int kind, int slot, const char* name) {
  ScriptChainGuard guard;
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next)
    if (b->in_use && b->kind == kind && (slot < 0 || b->file_slot == slot) &&
        std::strcmp(b->name, name) == 0)
      return b;
  return nullptr;
}

void end_program() {
  g_quit.store(1);
  event_set(g_quit_event);
}

// Creates the root object of a called or shifted scene or cut under parent_space.
void make_root(ScriptContext* ctx, ScriptBlock* callee, const char* parent_space) {
  char ns[SCRIPT_NAME_SPACE_SIZE] = "";
  object_path(callee->name, ns, parent_space);
  std::memcpy(callee->name_space, ns, sizeof ns);
  char command[SCRIPT_NAME_SIZE + 32];
  std::snprintf(command, sizeof command, "CreateName(\"%s\");", callee->name);
  if (!obj_create_name(ctx->unique_id, callee->name_space, parent_space, command)) end_program();
}

void start_called(ScriptBlock* caller, ScriptBlock* callee, int delete_objects) {
  caller->next = callee;
  callee->return_to = caller;
  callee->cursor = callee->statement_start = callee->start;
  callee->delete_objects = delete_objects;
  callee->mode = caller->mode;
  callee->state.store(BLOCK_RUNNING);
  caller->state.store(BLOCK_WAITING_CALL);
}

void call_block(ScriptBlock* block, ScriptContext* ctx, ScriptBlock* callee) {
  if (!callee || callee == block) return;
  start_called(block, callee, 1);
  make_root(ctx, callee, block->name_space);
}

void shift_to(ScriptBlock* block, ScriptContext* ctx, ScriptBlock* target) {
  if (!target || target == block) return;
  block->next = target;
  target->return_to = block->return_to;
  block->state.store(BLOCK_ENDED);
  target->cursor = target->statement_start = target->start;
  target->delete_objects = 1;
  target->mode = block->mode;
  target->state.store(BLOCK_RUNNING);
  // An empty name space deletes "*", as the end of a block does. The calling block's
  // objects go here, once: its end deletes nothing more, or a chapter's "*" would take the
  // root the shift makes next (and every object the new scene creates under it).
  scene_delete(ctx->unique_id, block->name_space[0] ? block->name_space : "*");
  block->delete_objects = 0;
  const char* parent = target->return_to ? target->return_to->name_space : "";
  make_root(ctx, target, parent);
}

int chapter_depth(ScriptContext* ctx) {
  int depth = 0;
  ScriptChainGuard guard;
  for (ScriptContext* c = ctx; c && depth <= STMT_MAX_CHAPTER_DEPTH; c = c->caller) depth++;
  return depth;
}

// The input codes a select resets and wakes on.
constexpr int INPUT_ENTER = 257;
constexpr int INPUT_ENTER_UP = 273;
constexpr int INPUT_ANY = 768;
constexpr int INPUT_LBUTTON_DOWN = 769;
constexpr int INPUT_LBUTTON_UP = 771;
constexpr int INPUT_WHEEL_UP = 1025;
constexpr int INPUT_WHEEL_DOWN = 1026;
constexpr int KEY_CODES[] = {1283, 1284, 1281, 1282, 1285, 1286, 1288, 1287};
constexpr int WAKE_CODES[] = {INPUT_ANY,      INPUT_ENTER,      INPUT_LBUTTON_DOWN,
                              INPUT_LBUTTON_UP, INPUT_ENTER_UP, INPUT_WHEEL_UP,
                              INPUT_WHEEL_DOWN, 1283, 1284, 1281, 1282, 1285, 1286, 1287, 1288};

void reset_inputs(int set, bool with_any) {
  auto input = g_wait_sources.input_event;
  if (!input) return;
  auto reset = [&](int code) {
    Handle h = input(set, code);
    if (h && h != HANDLE_NONE) event_reset(h);
  };
  for (int code : {INPUT_ENTER, INPUT_ENTER_UP, INPUT_LBUTTON_DOWN, INPUT_LBUTTON_UP,
                   INPUT_WHEEL_UP, INPUT_WHEEL_DOWN})
    reset(code);
  for (int code : KEY_CODES) reset(code);
  if (with_any) reset(INPUT_ANY);
}

// The set's click event (set by every left press, reset only by the waits), or HANDLE_NONE.
Handle click_event(int set) {
  Handle h = g_wait_sources.click_event ? g_wait_sources.click_event(set) : HANDLE_NONE;
  return h == 0 ? HANDLE_NONE : h;
}

// The same for the Enter key (set by every Enter press, reset only by the waits).
Handle enter_event(int set) {
  Handle h = g_wait_sources.enter_event ? g_wait_sources.enter_event(set) : HANDLE_NONE;
  return h == 0 ? HANDLE_NONE : h;
}

// A select's click, Enter and any-input latches: the block's own, which every press (every
// input) sets and no other select empties, so two selects running at once (a process
// block's and the main block's) each see every press and every pointer move; the set's
// shared latches (and no any-input latch) when the input has none to give.
void select_latches(ScriptBlock* b, int set, Handle* click, Handle* enter, Handle* moved) {
  if (g_wait_sources.press_watch && g_wait_sources.press_watch(b, set, click, enter, moved)) {
    if (*click == 0) *click = HANDLE_NONE;
    if (*enter == 0) *enter = HANDLE_NONE;
    if (*moved == 0) *moved = HANDLE_NONE;
    return;
  }
  *click = click_event(set);
  *enter = enter_event(set);
  *moved = HANDLE_NONE;
}

// The first of the wake codes whose event of the set is up (INPUT_ANY when none is): the
// input a wait on all of them would have woken on.
int input_set_now(int set) {
  if (auto input = g_wait_sources.input_event) {
    for (int code : WAKE_CODES) {
      Handle h = input(set, code);
      if (h && h != HANDLE_NONE && event_is_set(h)) return code;
    }
  }
  return INPUT_ANY;
}

void forget_hover() {
  scene_lock();
  g_hover_object = nullptr;
  scene_unlock();
}

// The pointer in game coordinates; -1, -1 without a main window.
void pointer_pos(int* x, int* y) {
  if (!g_window.main || !cursor_game_pos(g_window.main, x, y)) *x = *y = -1;
}


// The innermost open while lies inside the innermost open select (or no select is open).
bool while_innermost(const ScriptBlock* b) {
  char* w = b->while_cond[b->while_depth & 7];
  char* s = b->select_pos[b->select_depth & 7];
  return w && (!s || w > s);
}

}  // namespace

char* stmt_call_chapter(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE], file[TARGET_SIZE], label[TARGET_SIZE];
  char* after = read_target(skip_space(p + 12), target, true);
  split_target(target, file, label);
  if (file[0] == '@') {
    if (!label[0]) return after;
    ScriptBlock* chapter = find_block(ctx, BLOCK_CHAPTER, -1, label);
    if (chapter && chapter != block) start_called(block, chapter, 1);
    return after;
  }
  if (!label[0]) std::snprintf(label, sizeof label, "main");
  if (chapter_depth(ctx) >= STMT_MAX_CHAPTER_DEPTH) return after;
  ScriptContext* callee = script_context_load(file, label, ctx);
  if (!callee) return after;
  {
    ScriptChainGuard guard;
    ctx->callee = callee;
  }
  if (callee->current) callee->current->delete_objects = 1;
  ctx->running.store(0);
  callee->running.store(1);
  block->state.store(BLOCK_WAITING_CALL);
  return after;
}

char* stmt_call_scene(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE], file[TARGET_SIZE], label[TARGET_SIZE];
  char* after = read_target(skip_space(p + 10), target, true);
  split_target(target, file, label);
  int slot = block->file_slot;
  if (file[0] != '@') {
    slot = script_file_load(file, ctx);
    if (slot < 0) return after;
  }
  if (!label[0]) std::snprintf(label, sizeof label, "Main");
  call_block(block, ctx, find_block(ctx, BLOCK_SCENE, slot, label));
  return after;
}

char* stmt_call_cut(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE];
  char* after = read_target(skip_space(p + 8), target, true);
  call_block(block, ctx, find_block(ctx, BLOCK_CUT, block->file_slot, target));
  return after;
}

char* stmt_call(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE];
  char* after = read_target(skip_space(p + 4), target, false);
  size_t n = std::strlen(target);
  while (n && (target[n - 1] == ';' || target[n - 1] == '}' || target[n - 1] == '/'))
    target[--n] = '\0';
  ScriptBlock* cut = find_block(ctx, BLOCK_CUT, block->file_slot, target);
  if (!cut || cut == block) return after;
  start_called(block, cut, 0);
  std::memcpy(cut->name_space, block->name_space, sizeof cut->name_space);
  return after;
}

char* stmt_shift_scene(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE], file[TARGET_SIZE], label[TARGET_SIZE];
  char* after = read_target(skip_space(p + 11), target, false);
  size_t n = std::strlen(target);
  if (n && target[n - 1] == ';') target[n - 1] = '\0';
  split_target(target, file, label);
  int slot = block->file_slot;
  if (file[0] != '@') {
    slot = script_file_load(file, ctx);
    if (slot < 0) return after;
  }
  if (!label[0]) std::snprintf(label, sizeof label, "Main");
  shift_to(block, ctx, find_block(ctx, BLOCK_SCENE, slot, label));
  return after;
}

char* stmt_shift_cut(ScriptBlock* block, ScriptContext* ctx, char* p) {
  char target[TARGET_SIZE];
  char* after = read_target(skip_space(p + 9), target, false);
  size_t n = std::strlen(target);
  if (n && target[n - 1] == ';') target[n - 1] = '\0';
  shift_to(block, ctx, find_block(ctx, BLOCK_CUT, block->file_slot, target));
  return after;
}

char* stmt_break(ScriptBlock* b, ScriptContext*, char* p) {
  if (while_innermost(b)) {
    int d = b->while_depth & 7;
    char* end = b->while_end[d];
    b->while_cond[d] = b->while_end[d] = nullptr;
    if (b->while_depth) b->while_depth--;
    return end ? end : p + 5;
  }
  int d = b->select_depth & 7;
  if (b->select_pos[d]) {
    char* end = b->select_end[d];
    b->select_pos[d] = b->select_end[d] = nullptr;
    b->select_done[d] = 0;
    if (b->select_depth) b->select_depth--;
    cursor_set_arrow();
    return end ? end : p + 5;
  }
  return p + 5;
}

char* stmt_return(ScriptBlock* b, ScriptContext*, char*) {
  script_block_clear_stacks(b);
  cursor_set_arrow();
  return b->end;
}

char* stmt_while(ScriptBlock* b, ScriptContext* ctx, char* p) {
  char* cond = skip_space(p + 5);
  char* end = script_skip_block(cond);
  if (!end) return cond;
  b->cursor = cond;
  if (!script_scan_statement(b, ctx)) return end;
  if (b->while_cond[0]) {
    if (b->while_depth < 7) b->while_depth++;
  }
  b->while_cond[b->while_depth] = cond;
  b->while_end[b->while_depth] = end;
  return cond;
}

char* stmt_if(ScriptBlock* b, ScriptContext* ctx, char* p) {
  char* cond = skip_space(p + 2);
  if (*cond != '(') return cond;
  b->cursor = cond;
  if (script_scan_statement(b, ctx)) return b->cursor;
  // False: from the body's closing brace (or the line end) to what follows it.
  char* q = script_skip_block(cond);
  if (!q) {
    q = cond;
    while (*q && *q != '\n') q++;
  }
  bool passed_own = false;
  for (;;) {
    size_t n = script_space_len(q);
    if (n) {
      q += n;
      continue;
    }
    if (*q == '{') {
      q++;
      continue;
    }
    if (*q == '}' && !passed_own) {
      passed_own = true;
      q++;
      continue;
    }
    break;
  }
  if (std::strncmp(q, "else", 4) == 0) {
    char* r = q + 4;
    for (;;) {
      size_t n = script_space_len(r);
      if (n) {
        r += n;
      } else if (*r == '{' || *r == '}') {
        r++;
      } else {
        break;
      }
    }
    return r;
  }
  return q;
}

char* stmt_else(ScriptBlock*, ScriptContext*, char* p) {
  char* q = skip_space(p + 4);
  for (;;) {
    char* end = script_skip_block(q);
    if (!end) {
      // Without a brace two lines are stepped over.
      for (int lines = 0; lines < 2 && *q; q++)
        if (*q == '\n') lines++;
      return q;
    }
    char* r = skip_space(end + 1);
    // A taken branch skips every else that follows in turn.
    if (!keyword_at(r, "else")) return end;
    q = skip_space(r + 4);
  }
}

char* stmt_select(ScriptBlock* b, ScriptContext* ctx, char* p) {
  int d = -1;
  for (int i = 0; i < SCRIPT_STACK_DEPTH && d < 0; i++)
    if (b->select_pos[i] == p) d = i;
  for (int i = 0; i < SCRIPT_STACK_DEPTH && d < 0; i++) {
    if (!b->select_pos[i]) {
      d = i;
      b->select_pos[i] = p;
    }
  }
  char* brace = skip_space(p + 6);
  while (*brace && *brace != '{') brace = step_char(brace);
  if (d < 0) {
    // All eight entries in use: no entry is touched and the body is stepped over.
    char* end = script_skip_block(brace);
    return end ? end + 1 : brace;
  }
  b->select_depth = uint8_t(d);
  b->select_done[d] = 0;
  const int set = g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0;
  if (!b->select_end[d]) {
    // First pass: the body runs once so every case meets its choice; nothing is picked.
    char* end = script_skip_block(brace);
    if (!end) {
      b->select_pos[d] = nullptr;
      return brace;
    }
    // The input events are reset before the button and the pointer are read, so an input
    // that comes between the two is not lost: it stays set for the wait.
    forget_hover();
    // Choices of earlier selects keep no focus: arrow keys and the wheel go to this
    // select's own objects, which its cases focus as they test them.
    scene_focus_reset();
    reset_inputs(set, false);
    // Only a press from here on picks a case; the pointer is read below.
    Handle click = HANDLE_NONE, enter = HANDLE_NONE, moved = HANDLE_NONE;
    select_latches(b, set, &click, &enter, &moved);
    for (Handle h : {click, enter, moved})
      if (h != HANDLE_NONE) event_reset(h);
    b->select_pressed = g_input_held.load();
    b->select_press_held_back = 0;
    int x, y;
    b->select_press_seen = cursor_last_press(&x, &y);
    b->select_press_arriving = !b->select_pressed;
    pointer_pos(&b->select_x, &b->select_y);
    __atomic_store_n(&b->select_end[d], end, __ATOMIC_RELEASE);
    return brace + 1;
  }
  // Second pass: wait for input, a variable change, the block's or the choice event.
  engine_clear_event(g_quit_event);
  event_reset(g_state_event);
  event_reset(g_var_changed);
  event_reset(b->event);
  if (g_choice_event) event_reset(g_choice_event);
  if (b->mode == BLOCK_MODE_PROCESS || scene_is_live()) {
    scene_lock();
    scene_enable_all(1);
    scene_unlock();
  } else {
    scene_set_live(1);
  }
  Handle handles[24];
  int codes[24] = {};
  int count = 0;
  for (Handle h : {g_quit_event, g_state_event, g_var_changed, b->event.load(), g_choice_event}) {
    if (h && h != HANDLE_NONE) handles[count++] = h;
  }
  // A press whose release came before this wait began still wakes it (the pass takes the
  // click event, so it never wakes the wait twice), in a main block as in a process.
  Handle click = HANDLE_NONE, enter = HANDLE_NONE, moved = HANDLE_NONE;
  select_latches(b, set, &click, &enter, &moved);
  // A process block's select wakes on its own latches alone: the set's input events are
  // reset only by the main block's waits, and one left set would wake every pass at once for
  // as long as the main block waits elsewhere. Its any-input latch, which every input sets,
  // wakes it; the set's events then only tell which input it was.
  const bool own_latches = b->mode == BLOCK_MODE_PROCESS && moved != HANDLE_NONE;
  if (auto input = g_wait_sources.input_event; input && !own_latches) {
    for (int code : WAKE_CODES) {
      Handle h = input(set, code);
      if (h && h != HANDLE_NONE) {
        codes[count] = code;
        handles[count++] = h;
      }
    }
  }
  // Any input since the last pass, though another waiter reset the shared event.
  if (moved != HANDLE_NONE) {
    codes[count] = INPUT_ANY;
    handles[count++] = moved;
  }
  if (click != HANDLE_NONE) {
    codes[count] = INPUT_LBUTTON_DOWN;
    handles[count++] = click;
  }
  // An Enter pressed and released while an earlier pass ran (woken by the variable change
  // the press makes) wakes this one as Enter.
  if (enter != HANDLE_NONE) {
    codes[count] = INPUT_ENTER;
    handles[count++] = enter;
  }
  {
    // A pointer that moved while the cases ran wakes the wait at once, so the hover follows.
    // Looked at last, after the scene lock above: a focus move warps the pointer under that
    // lock, and the events it sets may already have been taken by another waiter (the
    // pointer's idle thread resets the any-input event it wakes on).
    int x, y;
    pointer_pos(&x, &y);
    auto input = g_wait_sources.input_event;
    // So does a press taken from a latch after its release: the release's own wake has
    // passed.
    if (x != b->select_x || y != b->select_y || b->select_look_again) {
      Handle any = moved != HANDLE_NONE ? moved : input ? input(set, INPUT_ANY) : HANDLE_NONE;
      if (any && any != HANDLE_NONE) event_set(any);
    }
    b->select_look_again = 0;
  }
  b->select_seen_x = b->select_x;
  b->select_seen_y = b->select_y;
  b->select_x = b->select_y = -1;
  // A quit raised before the resets above must not be slept through.
  uint32_t r = 0;
  if (!g_quit.load()) {
    ScriptStatementsPaused waiting;
    r = wait_any(handles, count, WAIT_INFINITE);
  }
  Handle woke = r < uint32_t(count) ? handles[r] : HANDLE_NONE;
  int code = r < uint32_t(count) ? codes[r] : 0;
  if (own_latches && woke == moved) code = input_set_now(set);
  // As in the first pass: reset first, then read, so an input that lands while this pass
  // takes in its wake (or in the pause after a press) wakes the next wait at once.
  if (moved != HANDLE_NONE) event_reset(moved);
  const int woke_state = g_state.load();
  if ((woke_state == STATE_RUNNING || woke_state == STATE_SYSTEM_SCRIPT) &&
      b->mode == BLOCK_MODE_MAIN)
    reset_inputs(set, true);
  if (g_state.load() == ctx->run_state) {
    const bool held = g_input_held.load() != 0;
    if (b->select_press_held_back) {
      // The press held back by the last pass, where it came; a newer press waits in its
      // latch for the next pass.
      b->select_press_held_back = 0;
      b->select_x = b->select_press_x;
      b->select_y = b->select_press_y;
      b->select_pressed = 1;
      b->select_look_again = !held;
    } else {
      // Pressed: the button or Enter is down now, or a press came since the last pass (a
      // quick click released before this pass looked).
      const bool clicked = click != HANDLE_NONE && event_try_take(click);
      // An Enter is taken once, by the pass it woke (through either of its events) or the
      // first pass that looks after it: an Enter released before the look still presses
      // the choice under the pointer.
      const bool entered = enter != HANDLE_NONE && event_try_take(enter);
      pointer_pos(&b->select_x, &b->select_y);
      // A press this select has not looked at yet (or the one its first pass saw noted but
      // not yet held), and where it came: read after the held flag and the latches, which
      // the press sets after noting itself.
      int x = 0, y = 0;
      const uint32_t press = cursor_last_press(&x, &y);
      const bool fresh =
          (held || clicked || entered) && (press != b->select_press_seen || b->select_press_arriving);
      if (fresh) {
        b->select_press_seen = press;
        b->select_press_arriving = 0;
      }
      if (fresh && (x != b->select_seen_x || y != b->select_seen_y)) {
        // The press came where the cases have not seen the pointer: they see it arrive
        // there unpressed first, so a choice it lands on lights and the next pass presses
        // it; a press carried onto a choice afterwards presses nothing.
        b->select_press_held_back = 1;
        b->select_press_x = b->select_x = x;
        b->select_press_y = b->select_y = y;
        b->select_pressed = 0;
        b->select_look_again = 1;
      } else {
        b->select_pressed = held || clicked || entered;
        b->select_look_again = (clicked || entered) && !held;
      }
    }
    if (woke == g_quit_event || woke == g_state_event) {
      cursor_set_arrow();
    } else if (woke == g_var_changed) {
      if (g_state.load() == STATE_SYSTEM_SCRIPT && b->mode == BLOCK_MODE_MAIN && scene_is_live())
        scene_set_live(0);
    } else if (code) {
      if (code == INPUT_ENTER || code == INPUT_LBUTTON_DOWN) {
        double factor = mode_speed_factor();
        uint32_t ms = scene_is_live() && factor > 0 ? uint32_t(16 / factor) : 4;
        engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, ms);
      }
      b->select_input = code;
      if (b->mode == BLOCK_MODE_PROCESS &&
          (code == INPUT_ENTER || code == INPUT_LBUTTON_DOWN || code == INPUT_WHEEL_DOWN))
        engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, 16);
    }
  }
  const int state = g_state.load();
  if ((state == STATE_RUNNING || state == STATE_SYSTEM_SCRIPT) && b->mode == BLOCK_MODE_MAIN) {
    engine_clear_event(g_quit_event);
    event_reset(g_state_event);
    event_reset(g_var_changed);
  }
  if (state != ctx->run_state || g_quit.load()) return p;
  return brace + 1;
}

char* stmt_case(ScriptBlock* b, ScriptContext* ctx, char* p) {
  char* q = skip_space(p + 4);
  char name[EXPR_TEXT_SIZE] = "";
  bool empty_quoted = false;
  if (*q == '"') {
    q++;
    size_t n = 0;
    while (*q && *q != '"') {
      size_t len = cp_char_len(q);
      if (n + len < sizeof name) {
        std::memcpy(name + n, q, len);
        n += len;
      }
      q += len;
    }
    name[n] = '\0';
    if (*q == '"') q++;
    empty_quoted = n == 0;
  } else {
    char word[EXPR_TEXT_SIZE];
    size_t n = 0;
    while (*q && *q != ':' && *q != ';' && *q != '{' && !script_space_len(q)) {
      size_t len = cp_char_len(q);
      if (n + len < sizeof word) {
        std::memcpy(word + n, q, len);
        n += len;
      }
      q += len;
    }
    word[n] = '\0';
    expr_eval(name, b, word);
    if (Variable* v = var_find(name)) var_copy_text(v, name, sizeof name);
    if (*q == ':') q++;
  }
  q = skip_space(q);
  while (*q && *q != '{') q = step_char(q);
  char* end = script_skip_block(q);
  if (!end) return q;
  int d = b->select_depth & 7;
  char choice[EXPR_TEXT_SIZE + SCRIPT_NAME_SPACE_SIZE];
  if (b->name_space[0])
    std::snprintf(choice, sizeof choice, "%s/%s", b->name_space, name);
  else
    std::snprintf(choice, sizeof choice, "%s", name);
  bool open = b->select_pos[d] && b->select_end[d];
  if (empty_quoted || !open || b->select_done[d] || !g_choice_hit_test ||
      !g_choice_hit_test(ctx->unique_id, b, choice, b->select_pressed))
    return end;
  if (b->mode == BLOCK_MODE_MAIN && scene_is_live()) scene_set_live(0);
  b->select_pressed = 0;
  b->select_done[d] = 1;
  forget_hover();
  return q + 1;
}

namespace {
// The control statement at p, run; 0 when none starts there. Out of line, so a statement
// that cannot be one is turned away without the table's frame.
__attribute__((noinline)) int dispatch_control_table(ScriptBlock* block, ScriptContext* ctx,
                                                     char** cursor, char* p) {
  typedef char* (*Stmt)(ScriptBlock*, ScriptContext*, char*);
  static const struct {
    const char* keyword;
    Stmt fn;
  } table[] = {
      {"call_chapter", stmt_call_chapter}, {"call_scene", stmt_call_scene},
      {"call_cut", stmt_call_cut},         {"call", stmt_call},
      {"shift_scene", stmt_shift_scene},   {"shift_cut", stmt_shift_cut},
      {"break", stmt_break},               {"return", stmt_return},
      {"wait", nullptr},                   {"while", stmt_while},
      {"select", stmt_select},             {"case", stmt_case},
      {"if", stmt_if},                     {"else", stmt_else},
      {"debugmessage", nullptr},
  };
  for (const auto& s : table) {
    if (s.keyword[0] != *p || !keyword_at(p, s.keyword)) continue;
    // wait and debugmessage: one byte on, the rest is read and not evaluated.
    *cursor = s.fn ? s.fn(block, ctx, p) : p + 1;
    return 1;
  }
  if (std::strncmp(p, "begin:", 6) == 0 && script_space_len(p + 6)) {
    *cursor = p + 6;
    return 1;
  }
  return 0;
}
}  // namespace

int script_dispatch_control(ScriptBlock* block, ScriptContext* ctx, char** cursor) {
  if (!block || !ctx || !cursor || !*cursor) return 0;
  char* p = *cursor;
  // Every control keyword starts with one of these letters.
  switch (*p) {
    case 'b': case 'c': case 'd': case 'e': case 'i': case 'r': case 's': case 'w':
      return dispatch_control_table(block, ctx, cursor, p);
    default:
      return 0;
  }
}
