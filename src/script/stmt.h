// Control statements: calls of chapters, scenes and cuts, shifts, while, if and else,
// select and case, break and return. Each stmt_* function takes the statement's position
// and returns the new cursor.
#pragma once
#include <atomic>

#include "script/block.h"

// Chapter contexts one chain may hold; a call_chapter past it is refused.
constexpr int STMT_MAX_CHAPTER_DEPTH = 64;

// 1 when it handled the statement at *cursor (the cursor is updated), else 0.
int script_dispatch_control(ScriptBlock* block, ScriptContext* ctx, char** cursor);

char* stmt_call_chapter(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_call_scene(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_call_cut(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_call(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_shift_scene(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_shift_cut(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_break(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_return(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_while(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_select(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_case(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_if(ScriptBlock* block, ScriptContext* ctx, char* p);
char* stmt_else(ScriptBlock* block, ScriptContext* ctx, char* p);

// Whether the choice of a case was clicked; the choice buttons install it (null: never).
extern int (*g_choice_hit_test)(int context_id, SceneBlock* block, const char* choice,
                                int pressed);
// A select takes g_input_held (core/wndproc.h) as its pressed state.
