// The expression evaluator: the statements that are neither control statements nor
// commands, the conditions of while and if, the names of case, and the 31 built-in
// functions. It reads the statement text in place (blanks already removed) and computes a
// number and, beside it, a text that carries strings, variable names and concatenations.
#pragma once
#include <cstdint>

struct ScriptBlock;

constexpr int EXPR_TEXT_SIZE = 1024;
// Groups, signs and comparisons nested deeper than this give 0.
constexpr int EXPR_MAX_DEPTH = 256;

// Evaluates one statement text and returns its value truncated toward zero. result, when
// given, holds EXPR_TEXT_SIZE bytes and receives the statement's final text. A ',' between
// arguments of a built-in is rewritten to '(' in text.
int expr_eval(char* result, ScriptBlock* block, char* text);
// Rewrites name[i][j] (a 128-byte buffer) into its member path; 1 when rewritten, 0 when the
// name has no '[' or a subscript failed (the name is then unchanged).
int expr_resolve_subscripts(char* name);
