// The evaluator's four levels (assignment, arithmetic, groups, operands), subscripts, the
// formatter of String and the table of built-in functions.
#include "script/expr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/file.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "scene/animate.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "graphics/image.h"
#include "script/block.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "script/script.h"
#include "script/sysvar.h"
#include "script/var.h"
#include "sound/sound.h"
#include "text/backlog.h"
#include "text/text.h"

namespace {

// The cursor of one evaluation and how deep its groups are nested.
struct Eval {
  // The block whose name space, id, file slot and event the built-ins use; null when subscripts
  // are resolved on their own by expr_resolve_subscripts.
  ScriptBlock* block;
  // The read position inside the statement text; every level advances it, and give_up moves it
  // onto the terminating null.
  char* p;
  // Raised by enter and lowered by the caller after each nested call; once it passes
  // EXPR_MAX_DEPTH the evaluation gives up.
  int depth;
};

// The levels call one another recursively: assignment over arithmetic, arithmetic over groups,
// groups over operands, and a group back into assignment.
double expr_assign(Eval* e, char* text);
double expr_arith(Eval* e, char* text);
double expr_group(Eval* e, char* text);
double expr_primary(Eval* e, char* text);

// The value is copied into tmp before text is overwritten, so a value that overlaps text, such as
// a variable's name or part of the same buffer, is read whole first; text must hold EXPR_TEXT_SIZE
// bytes.
void set_text(char* text, const char* value) {
  char tmp[EXPR_TEXT_SIZE];
  str_copy_chars(tmp, sizeof tmp, value);
  std::memcpy(text, tmp, std::strlen(tmp) + 1);
}

// Appends whole characters to text within EXPR_TEXT_SIZE - 1 bytes.
void append_text(char* text, const char* tail) {
  // tail also passes through tmp first so it may overlap text; the copy at text + n gets only the
  // room left after the n bytes already there.
  size_t n = std::strlen(text);
  char tmp[EXPR_TEXT_SIZE];
  str_copy_chars(tmp, sizeof tmp, tail);
  str_copy_chars(text + n, EXPR_TEXT_SIZE - n, tmp);
}

// The value is truncated to int and printed in decimal; 16 bytes hold any int with its sign and
// null.
void append_int(char* text, double value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", trunc_to_int(value));
  append_text(text, digits);
}

// TRUE or FALSE as the whole text: 1 or 0, else -1.
int true_false(const char* text) {
  // The comparison is case-folded and covers the whole text, so "true" and "False" count but
  // "TRUEx" gives -1.
  if (str_equal_fold(text, "TRUE")) return 1;
  if (str_equal_fold(text, "FALSE")) return 0;
  return -1;
}

// '$' and '#' are the two marks of a variable name; an empty text has neither.
bool has_sigil(const char* text) { return text[0] == '$' || text[0] == '#'; }

// The first byte c that starts a character of text (a trail byte never matches), or null.
char* find_char(char* text, char c) {
  // cp_char_len steps over a whole multi-byte character at once, so a trail byte equal to c is
  // never returned.
  for (char* p = text; *p; p += cp_char_len(p))
    if (*p == c) return p;
  return nullptr;
}

// The variable a text names, or null (only '$' and '#' texts name one).
Variable* named(const char* text) { return has_sigil(text) ? var_find(text) : nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Stops of a name at the arithmetic level and of a word at the operand level. '(' ends a
// word too, so a statement whose argument commas were rewritten reads the same again.
bool name_stop(char c) {
  // A name therefore runs up to the first operator, bracket, comma or the end; spaces, quotes and
  // other characters stay part of it.
  return c == 0 || std::strchr("!%&()*+,-./<=>[]|", c) != nullptr;
}

// Reads a name or word from *p into out (128 bytes, whole characters); the cursor moves past
// all of it even when the copy is cut.
void read_word(char** p, char* out, size_t size) {
  // n counts the bytes copied and stays within size - 1, keeping room for the null; a character
  // that would not fit is not copied, but q still steps past it.
  size_t n = 0;
  char* q = *p;
  while (!name_stop(*q)) {
    size_t len = cp_char_len(q);
    if (n + len <= size - 1) {
      std::memcpy(out + n, q, len);
      n += len;
    }
    q += len;
  }
  out[n] = '\0';
  *p = q;
}

// Ends the evaluation: the cursor goes to the end of the text, so every level stops.
double give_up(Eval* e) {
  // With p on the null, each operator loop sees no operator and returns, and an open group sees
  // neither ')' nor ',' and is worth 0.
  e->p += std::strlen(e->p);
  return 0.0;
}

bool enter(Eval* e) {
  // Pairs with the caller's depth-- after the nested call; on failure the depth stays raised, but
  // the cursor is already at the end, so nothing nests further.
  if (++e->depth > EXPR_MAX_DEPTH) {
    give_up(e);
    return false;
  }
  return true;
}

// --- subscripts ---

// Resolves the '[ ... ]' groups at *p onto base (128 bytes); 1 when every group resolved.
int resolve_groups(Eval* e, char* base) {
  // Each pass consumes one bracket group through expr_group, which enters on '[' and leaves on ']'
  // or ')', and rewrites base to the chosen member's name, so '$a[1][2]' becomes '$a/1/2'.
  while (*e->p == '[') {
    char text[EXPR_TEXT_SIZE];
    text[0] = '\0';
    double value = expr_group(e, text);
    // A negative index fails the whole lookup, and the caller gets 0.
    if (value < 0) return 0;
    Variable* v = named(text);
    int type = v ? var_type(v) : -1;
    // Twice the name size, so base, '/' and the digits always fit before being cut back to
    // VAR_NAME_SIZE.
    char member[VAR_NAME_SIZE * 2];
    // The index is used as a number when the group gave no text, named a number or untyped
    // variable, or named a sigil variable that does not exist; e.g. [2], or [$i] with $i holding
    // 2, gives base/2.
    if (!text[0] || type == VAR_NUMBER || type == VAR_UNTYPED || (!v && has_sigil(text))) {
      std::snprintf(member, sizeof member, "%s/%d", base, trunc_to_int(value));
    } else {
      // Otherwise the group is a key: a string variable's text or the group's own text, matched
      // against the members under base/ by var_find_by_key; an unknown key fails.
      char key[EXPR_TEXT_SIZE];
      if (type == VAR_STRING)
        var_copy_text(v, key, sizeof key);
      else
        set_text(key, text);
      char prefix[VAR_NAME_SIZE + 2];
      std::snprintf(prefix, sizeof prefix, "%s/", base);
      Variable* found = var_find_by_key(prefix, key);
      if (!found) return 0;
      std::snprintf(member, sizeof member, "%s", found->name);
    }
    // The member name replaces base within VAR_NAME_SIZE bytes, so the next group nests under it.
    str_copy_chars(base, VAR_NAME_SIZE, member);
  }
  return 1;
}

// --- assignment ---

void assign(const char* name, double r, const char* t) {
  // Only a sigil name on the left stores anything; '5 = 3' evaluates to 3 and writes nothing.
  if (!has_sigil(name)) return;
  // The target is created when missing; a null result leaves the assignment undone.
  Variable* v = var_get_or_create(name);
  if (!v) return;
  const int vt = var_type(v);
  Variable* w = named(t);
  // The right side named a variable: its text is copied when it is a string, else the number r
  // from the arithmetic level is stored.
  if (w) {
    VarValue value;
    var_read(w, &value);
    if (value.type == VAR_STRING)
      var_write(v, VAR_STRING, nullptr, value.text);
    else
      var_write(v, VAR_NUMBER, &r, nullptr);
  } else if (!t[0] || true_false(t) >= 0 || has_sigil(t)) {
    // An empty text, TRUE or FALSE, or a sigil text that names no variable: a string target gets r
    // as a number only when r is not 0, else type -1 with the text; any other target gets r.
    if (vt == VAR_STRING)
      var_write(v, r != 0 ? VAR_NUMBER : -1, r != 0 ? &r : nullptr, t);
    else
      var_write(v, VAR_NUMBER, &r, nullptr);
  } else if (vt == VAR_STRING) {
    // A plain text into a string target is written with type -1 and the text.
    var_write(v, -1, nullptr, t);
  } else if (!str_is_integer(t)) {
    // A non-integer text makes the target a string; e.g. '$a = "abc"' stores the text abc.
    var_write(v, VAR_STRING, nullptr, t);
  } else if (vt != VAR_NUMBER) {
    // An integer text into an untyped target: a nonzero r is stored as a number with empty text,
    // while 0 keeps the text, as for '$a = "0"'.
    if (r != 0)
      var_write(v, VAR_NUMBER, &r, "");
    else
      var_write(v, VAR_STRING, nullptr, t);
  } else {
    // A number target gets r and an empty text.
    var_write(v, VAR_NUMBER, &r, "");
  }
  // After the write, a system variable's name is passed to sysvar_apply.
  if (var_is_system_name(name)) sysvar_apply(name);
}

// The lowest level: '&&' and '||' combine truth values and '=' assigns, left to right over
// arithmetic operands; text ends as the last operand's or assignment's text.
double expr_assign(Eval* e, char* text) {
  double l = expr_arith(e, text);
  for (;;) {
    char* p = e->p;
    // Both sides are always evaluated, so a '++' on the right runs even when the left already
    // decides the result.
    if ((p[0] == '&' && p[1] == '&') || (p[0] == '|' && p[1] == '|')) {
      bool both = p[0] == '&';
      e->p += 2;
      text[0] = '\0';
      double r = expr_arith(e, text);
      // The left is truncated to int before its test, while r is tested as a double, so 0.5 && 1
      // gives 0 but 1 && 0.5 gives 1.
      bool lt = trunc_to_int(l) != 0, rt = r != 0;
      l = (both ? (lt && rt) : (lt || rt)) ? 1.0 : 0.0;
    } else if (p[0] == '=' && p[1] != '=') {
      // A '=' that is not '==' (which expr_arith has already taken): the left text names the
      // target.
      e->p++;
      // The name is copied out before text is reused, cut to VAR_NAME_SIZE bytes.
      char name[VAR_NAME_SIZE];
      str_copy_chars(name, sizeof name, text);
      char t[EXPR_TEXT_SIZE];
      t[0] = '\0';
      double r = expr_arith(e, t);
      assign(name, r, t);
      // The expression's text and value become those of the right side.
      set_text(text, t);
      l = r;
    } else {
      return l;
    }
  }
}

// --- arithmetic and comparisons ---

// == and != of the level: the right side is the whole rest.
double compare_equal(Eval* e, char* text, double l, Variable* lv, bool not_equal) {
  e->p += 2;
  char rt[EXPR_TEXT_SIZE];
  rt[0] = '\0';
  // Too deep a nesting makes the comparison 0 with the cursor already at the end.
  if (!enter(e)) return 0.0;
  double r = expr_arith(e, rt);
  e->depth--;
  // TRUE or FALSE on the right compares as the number 1 or 0, with no text.
  int tf = true_false(rt);
  if (tf >= 0) {
    r = tf;
    rt[0] = '\0';
  }
  VarValue left;
  left.type = 0;
  left.number = 0;
  left.text[0] = '\0';
  if (lv) var_read(lv, &left);
  // The left text is the variable's own text when the left was a variable, else the operand's
  // text, which is empty after a number.
  const char* ltext = lv ? left.text : text;
  bool equal;
  // The comparison is textual when the left has text, or is a variable that is not a number, and
  // the right produced text as well.
  bool left_text = ltext[0] || (lv && left.type != VAR_NUMBER);
  Variable* rv = named(rt);
  if (left_text && rt[0]) {
    VarValue right;
    right.type = 0;
    right.number = 0;
    right.text[0] = '\0';
    if (rv) var_read(rv, &right);
    // A number variable on the right compares truncated numbers, with the left variable's number
    // when there is one; an untyped empty right compares with l; a string variable compares its
    // text; a plain text compares itself, as in '$s == "abc"'.
    if (rv && right.type == VAR_NUMBER) {
      equal = trunc_to_int(right.number) == trunc_to_int(lv ? left.number : l);
    } else if (rv && right.type == VAR_UNTYPED && !right.text[0]) {
      equal = trunc_to_int(right.number) == trunc_to_int(l);
    } else if (rv && right.type == VAR_STRING) {
      equal = std::strcmp(ltext, right.text) == 0;
    } else {
      equal = std::strcmp(ltext, rt) == 0;
    }
    // An untyped left variable is written as a string by a textual comparison.
    if (lv && left.type == VAR_UNTYPED) var_write(lv, VAR_STRING, nullptr, nullptr);
  } else if (lv && left.type == VAR_STRING) {
    // A string variable on the left against a right with no text is equal only when the variable's
    // text is empty too.
    equal = !rt[0] && !left.text[0];
  } else if (rt[0] && !rv && !str_is_integer(rt)) {
    // A right text that is neither a variable nor an integer never equals a number.
    equal = false;
  } else {
    // Otherwise both sides compare as ints: the left variable's number, the left text read by
    // to_int, or l; against the right variable's number or r.
    int a = lv ? trunc_to_int(left.number) : text[0] ? to_int(text) : trunc_to_int(l);
    int b = rv ? trunc_to_int(var_number(rv)) : trunc_to_int(r);
    equal = a == b;
  }
  // The result of a comparison carries no text.
  text[0] = '\0';
  return (equal != not_equal) ? 1.0 : 0.0;
}

// The text of a '+' between the left text and the right operand (value r, text rt).
void concatenate(char* text, double l, double r, const char* rt) {
  Variable* lv = named(text);
  Variable* rv = named(rt);
  VarValue left, right;
  left.type = 0;
  left.number = 0;
  left.text[0] = '\0';
  right.type = 0;
  right.number = 0;
  right.text[0] = '\0';
  if (lv) var_read(lv, &left);
  if (rv) var_read(rv, &right);
  char out[EXPR_TEXT_SIZE];
  out[0] = '\0';
  // The right side's part: a variable's number unless it is a string, the string's text, or the
  // plain right text.
  auto right_side = [&] {
    if (rv && right.type != VAR_STRING)
      append_int(out, right.number);
    else if (rv)
      append_text(out, right.text);
    else
      append_text(out, rt);
  };
  // With no right text, as after a number, only a string variable on the left gives text, e.g. $s
  // holding "ab" plus 1 gives "ab1"; otherwise the text becomes empty.
  if (!rt[0]) {
    if (lv && left.type == VAR_STRING) {
      append_text(out, left.text);
      append_int(out, r);
    }
  } else if (lv && left.type != VAR_STRING) {
    // A non-string left variable gives its number, then the right variable's number or the right
    // text; e.g. $n holding 3 plus "x" gives "3x".
    append_int(out, left.number);
    if (rv)
      append_int(out, right.number);
    else
      append_text(out, rt);
  } else if (lv) {
    // A string left variable gives its text, then the right side's part.
    append_text(out, left.text);
    right_side();
  } else {
    // A plain left text, or the left number when there is no text, then the right side's part;
    // e.g. "a" + "b" gives "ab", and 1 + "2" gives "12".
    if (text[0])
      append_text(out, text);
    else
      append_int(out, l);
    right_side();
  }
  set_text(text, out);
}

// The middle level: '+', '-', '*', '/', '%' and the comparisons, strictly left to right with no
// precedence, so 2 + 3 * 4 gives 20.
double expr_arith(Eval* e, char* text) {
  double l;
  Variable* lv = nullptr;
  // A variable with subscripts on the left is resolved here, so its member can be compared or
  // concatenated as a variable.
  if (has_sigil(e->p)) {
    char name[VAR_NAME_SIZE];
    char* q = e->p;
    read_word(&q, name, sizeof name);
    // Subscripted: the member is created when every group resolves; a failed lookup gives 0 and
    // empty text.
    if (*q == '[') {
      e->p = q;
      if (resolve_groups(e, name)) {
        lv = var_get_or_create(name);
        l = var_number(lv);
      } else {
        l = 0.0;
      }
      set_text(text, lv ? lv->name : "");
    } else {
      // Otherwise the operand level reads the operand again from the start, and lv is the variable
      // only if it already exists.
      l = expr_group(e, text);
      lv = var_find(name);
    }
    // The left text becomes the variable's name, which compare_equal and concatenate look up
    // again.
    if (lv) set_text(text, lv->name);
  } else {
    l = expr_group(e, text);
  }
  char rt[EXPR_TEXT_SIZE];
  for (;;) {
    char* p = e->p;
    // p[1] is read only when c is not the terminator.
    char c = p[0], d = c ? p[1] : '\0';
    // '++' and '+=' are not additions here; they end this level.
    if (c == '+' && d != '+' && d != '=') {
      e->p++;
      rt[0] = '\0';
      double r = expr_group(e, rt);
      // The text is built before l changes, since concatenate may print l.
      concatenate(text, l, r, rt);
      l += r;
    } else if ((c == '-' && d != '-' && d != '=') || ((c == '*' || c == '/' || c == '%') && d != '=')) {
      e->p++;
      rt[0] = '\0';
      double r = expr_group(e, rt);
      // These operators leave no text.
      text[0] = '\0';
      if (c == '-') {
        l -= r;
      } else if (c == '*') {
        l *= r;
      } else if (c == '/') {
        // Division by 0 ends this level with 0, leaving the cursor after the divisor.
        if (r == 0) return 0.0;
        l /= r;
      } else {
        // '%' works on truncated ints; e.g. 7.9 % 3 gives 1.
        int divisor = trunc_to_int(r);
        if (divisor == 0) return 0.0;
        // INT_MIN % -1 traps; every remainder by -1 is 0.
        l = divisor == -1 ? 0.0 : double(trunc_to_int(l) % divisor);
      }
    } else if ((c == '=' || c == '!') && d == '=') {
      // '==' and '!=' take the rest as their right side, and use lv only while the left is still
      // the first operand.
      l = compare_equal(e, text, l, lv, c == '!');
    } else if (c == '<' || c == '>') {
      // '<', '<=', '>' and '>=' compare numbers only; the right side is a full arithmetic level,
      // so 1 < 2 + 3 compares 1 with 5.
      bool or_equal = d == '=';
      e->p += or_equal ? 2 : 1;
      rt[0] = '\0';
      if (!enter(e)) return 0.0;
      double r = expr_arith(e, rt);
      e->depth--;
      bool result = c == '<' ? (or_equal ? l <= r : l < r) : (or_equal ? l >= r : l > r);
      l = result ? 1.0 : 0.0;
      text[0] = '\0';
    } else {
      return l;
    }
    // After any operator the left is a computed value, not a variable.
    lv = nullptr;
  }
}

// --- groups ---

double expr_group(Eval* e, char* text) {
  char c = *e->p;
  if (c != '(' && c != '[') return expr_primary(e, text);
  if (!enter(e)) return 0.0;
  e->p++;
  double v = expr_assign(e, text);
  e->depth--;
  if (*e->p == ',') {
    // The next argument is read as the next group.
    *e->p = '(';
  } else if (*e->p == ')' || *e->p == ']') {
    // A closing bracket of either kind ends the group, so a '(' may close with ']'.
    e->p++;
  } else {
    // A group that is never closed, as at the end of the text, is worth 0, though its text stays.
    v = 0.0;
  }
  return v;
}

// --- built-in functions ---

// One argument: its value and text.
struct Arg {
  double value;
  char text[EXPR_TEXT_SIZE];
};

// Reads the next argument group; false when none follows.
bool arg_next(Eval* e, Arg* a) {
  // Cleared first, so an absent argument reads as 0 with empty text.
  a->value = 0.0;
  a->text[0] = '\0';
  // Arguments are consecutive groups: after 'Name(a,b)', the comma rewrite in expr_group makes b
  // begin with '('.
  if (*e->p != '(') return false;
  a->value = expr_group(e, a->text);
  return true;
}

// Reads and drops the remaining arguments.
void args_drop(Eval* e) {
  // Each extra group is evaluated in full, so its side effects still happen.
  Arg a;
  while (arg_next(e, &a)) {
  }
}

// A name argument: its text, or the text of the string variable it names.
void arg_name(const Arg* a, char* out, size_t size) {
  // Only a string variable gives its content; a number variable gives its own name, such as '$n'.
  Variable* v = named(a->text);
  if (v && var_type(v) == VAR_STRING)
    var_copy_text(v, out, size);
  else
    str_copy_chars(out, size, a->text);
}

ScriptContext* context_of(Eval* e) { return e->block ? script_context_of_block(e->block) : nullptr; }

// Each built-in reads its own arguments from e->p, which stands right after its name; text
// receives its text and sign is the prefix before the name.
typedef double (*BuiltinFn)(Eval* e, char* text, char sign);

double fn_enable_backlog(Eval* e, char*, char) {
  // Queries without arguments still consume any given, so the cursor moves past them.
  args_drop(e);
  return backlog_invalidate();
}

double fn_backlog_row(Eval* e, char*, char) {
  args_drop(e);
  return backlog_row_count();
}

double fn_backlog_line(Eval* e, char*, char) {
  args_drop(e);
  return backlog_view();
}

double fn_random(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  int n = trunc_to_int(a.value);
  // A limit of 0 gives 0 before any random number is drawn.
  if (n == 0) return 0.0;
  uint32_t id = e->block ? e->block->id : 0;
  // The seed mixes the block's id, or 0 without a block, with the clock.
  int r = random_next(int(id + clock_ms()));
  // A limit of -1 gives 0; any other result is r % n, which takes the sign of r under C++
  // remainder.
  return n == -1 ? 0.0 : double(r % n);
}

// The paths are formatted with snprintf into this size, which cuts a longer path.
constexpr size_t OBJECT_PATH_SIZE = EXPR_TEXT_SIZE + SCRIPT_NAME_SPACE_SIZE;

// The object path of a name argument: the name itself for '@' or without a block, else
// under the block's name space; looked up over all roots.
void object_path_of(Eval* e, const Arg* a, char* path) {
  char name[EXPR_TEXT_SIZE];
  arg_name(a, name, sizeof name);
  // E.g. a name 'bg' in name space 'title' gives 'title/bg', while '@bg' stays as it is.
  if (e->block && name[0] != '@' && e->block->name_space[0])
    std::snprintf(path, OBJECT_PATH_SIZE, "%s/%s", e->block->name_space, name);
  else
    std::snprintf(path, OBJECT_PATH_SIZE, "%s", name);
}

// Reads the one object argument of a query and drops the rest.
void object_arg(Eval* e, char* path) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  object_path_of(e, &a, path);
}

double image_size(Eval* e, bool width) {
  char path[OBJECT_PATH_SIZE];
  object_arg(e, path);
  // The scene lock is held across the lookup and the read of the size.
  LockGuard lock(LOCK_SCENE);
  Image* image = obj_find_surface(path, "", -1);
  // A missing surface gives 0.
  return image ? double(width ? image->width : image->height) : 0.0;
}
double fn_image_horizon(Eval* e, char*, char) { return image_size(e, true); }
double fn_image_vertical(Eval* e, char*, char) { return image_size(e, false); }

// The time queries: the scene's own lookups take LOCK_SCENE, after waiting out a deletion.
double fn_remain_time(Eval* e, char*, char) {
  char path[OBJECT_PATH_SIZE];
  object_arg(e, path);
  return obj_remaining_time(path);
}

double fn_duration_time(Eval* e, char*, char) {
  char path[OBJECT_PATH_SIZE];
  object_arg(e, path);
  return obj_duration(path);
}

double fn_passage_time(Eval* e, char*, char) {
  char path[OBJECT_PATH_SIZE];
  object_arg(e, path);
  // The duration first: a tween that ends between the two lookups has passed whole.
  const int duration = obj_duration(path);
  const int remaining = obj_remaining_time(path);
  // A remaining time at or above the duration gives 0; e.g. a duration of 1000 with 400 remaining
  // gives 600.
  return duration > remaining ? double(duration - remaining) : 0.0;
}

double fn_scrollbar_value(Eval* e, char*, char) {
  char path[OBJECT_PATH_SIZE];
  object_arg(e, path);
  return obj_scrollbar_value(path);
}

// 1 when text holds part, stepping whole characters (a trail byte never starts a match).
bool contains_chars(const char* text, const char* part) {
  // The test runs before the terminator check, so an empty part matches at once and the end of
  // text is tried too.
  const size_t n = std::strlen(part);
  for (const char* p = text;; p += cp_char_len(p)) {
    if (std::strncmp(p, part, n) == 0) return true;
    if (!*p) return false;
  }
}

// The level of the object's sound stream (the stream thread keeps it from the data it
// plays). With a class, only a text whose current voice is of that class counts, and a 0
// waits up to 3,000 ms for something to change, so that a script polling it does not spin.
double fn_sound_amplitude(Eval* e, char*, char) {
  Arg a, c;
  arg_next(e, &a);
  const bool with_class = arg_next(e, &c);
  args_drop(e);
  char path[OBJECT_PATH_SIZE];
  object_path_of(e, &a, path);
  char class_text[EXPR_TEXT_SIZE];
  arg_name(&c, class_text, sizeof class_text);
  // A class text NULL, in any case, turns off the class test, but a zero level still waits.
  const bool class_test = with_class && !str_equal_fold(class_text, "NULL");
  int level = 0;
  // During a scene deletion the lookup is skipped and the level stays 0.
  if (!scene_delete_in_progress()) {
    LockGuard lock(LOCK_SCENE);
    if (SoundChannel* channel = obj_find_sound(path)) {
      // The level is an atomic that another thread writes; load reads one whole value.
      level = channel->level.load();
      if (class_test) {
        const TextObject* text = obj_find_text(path);
        const TextVoice* voice = text ? text->voice_record : nullptr;
        if (!voice || !contains_chars(voice->class_name, class_text)) level = 0;
      }
    }
  }
  if (level != 0 || !with_class) return level;
  Handle events[6];
  int count = 0;
  // An event already set is cleared first, so only a new signal ends the wait; zero and
  // HANDLE_NONE entries are skipped, so count is at most 6.
  for (Handle h : {g_quit_event, g_state_event, g_var_changed, g_skip_event,
                   e->block ? script_block_event(e->block) : HANDLE_NONE, g_voice_event}) {
    if (h == 0 || h == HANDLE_NONE) continue;
    if (event_is_set(h)) engine_clear_event(h);
    events[count++] = h;
  }
  // Nothing waits once quit is set; ScriptStatementsPaused is held for the length of the wait.
  if (!g_quit.load()) {
    ScriptStatementsPaused waiting;
    wait_any(events, count, 3000);
  }
  return 0.0;
}

double fn_exist_save(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  return save_slot_exists(trunc_to_int(a.value));
}

double fn_mount_savedata(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  return save_slot_mount(trunc_to_int(a.value));
}

// Conquest(file, label[, flag]): the flag is passed only as TRUE or FALSE (a number variable
// gives TRUE when it is not 0, else FALSE); anything else only asks.
double fn_conquest(Eval* e, char*, char) {
  Arg file_arg, label_arg, flag_arg;
  arg_next(e, &file_arg);
  arg_next(e, &label_arg);
  const bool has_flag = arg_next(e, &flag_arg);
  args_drop(e);
  char file[EXPR_TEXT_SIZE], label[EXPR_TEXT_SIZE];
  arg_name(&file_arg, file, sizeof file);
  arg_name(&label_arg, label, sizeof label);
  const char* flag = nullptr;
  if (has_flag) {
    // E.g. a flag $f holding 2 passes TRUE, while a literal "x" passes null, so the call only
    // asks.
    const int tf = true_false(flag_arg.text);
    Variable* v = named(flag_arg.text);
    if (tf >= 0)
      flag = tf ? "TRUE" : "FALSE";
    else if (v && var_type(v) == VAR_NUMBER)
      flag = var_number(v) != 0 ? "TRUE" : "FALSE";
  }
  return read_flags_query(file, label, flag) ? 1.0 : 0.0;
}

int char_count(const char* s) {
  // Counts characters, not bytes; cp_char_len decides the length of each step.
  int n = 0;
  for (; *s; s += cp_char_len(s)) n++;
  return n;
}

// The text of a text argument: a variable's text when it is a string, else 0 characters.
void arg_string(const Arg* a, char* out, size_t size) {
  Variable* v = named(a->text);
  if (!v) {
    str_copy_chars(out, size, a->text);
  } else if (var_type(v) == VAR_STRING) {
    var_copy_text(v, out, size);
  } else {
    out[0] = '\0';
  }
}

double fn_strlen(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  char s[EXPR_TEXT_SIZE];
  arg_string(&a, s, sizeof s);
  return char_count(s);
}

double fn_strstr(Eval* e, char*, char) {
  Arg a, b;
  arg_next(e, &a);
  arg_next(e, &b);
  args_drop(e);
  char s[EXPR_TEXT_SIZE], part[EXPR_TEXT_SIZE];
  arg_string(&a, s, sizeof s);
  arg_string(&b, part, sizeof part);
  // An empty text or part gives 0.
  if (!s[0] || !part[0]) return 0.0;
  size_t n = std::strlen(part);
  // Positions count characters from 1, e.g. "c" in "abc" gives 3, and 0 means not found.
  int position = 1;
  for (const char* p = s; *p; p += cp_char_len(p), position++)
    if (std::strncmp(p, part, n) == 0) return position;
  return 0.0;
}

// --- String's formatter: one conversion per step, never a format string from data ---

struct Out {
  // Writes at most EXPR_TEXT_SIZE - 1 bytes and drops the rest, leaving one byte for the null that
  // format_step adds.
  char* buf;
  size_t n;
  void put(char c) {
    if (n < EXPR_TEXT_SIZE - 1) buf[n++] = c;
  }
  void puts(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++) put(s[i]);
  }
};

// Formats one conversion whose flags, width and precision are given.
void format_one(Out* o, const char* flags, long width, long precision, char conv, bool as_text,
                int number, const char* text) {
  // Flags are tested by presence only, so a repeated flag changes nothing.
  bool left = std::strchr(flags, '-'), zero = std::strchr(flags, '0'),
       plus = std::strchr(flags, '+'), space = std::strchr(flags, ' '),
       alt = std::strchr(flags, '#');
  // Room for a whole text, or for the zeros and digits of a number.
  char body[EXPR_TEXT_SIZE + 64];
  size_t len = 0;
  char sign_char = 0;
  const char* prefix = "";
  bool numeric = false;
  if (conv == 's' || as_text) {
    // Text, or a text given where a number was asked: printed as text.
    const char* s = as_text ? text : nullptr;
    char digits[16];
    if (!s) {
      std::snprintf(digits, sizeof digits, "%d", number);
      s = digits;
    }
    size_t cut = std::strlen(s);
    // Precision cuts only %s, and only at a character boundary: %.3s of "abcdef" gives "abc", and
    // a character that would cross the limit is dropped whole.
    if (conv == 's' && precision >= 0 && size_t(precision) < cut) {
      size_t n = 0;
      while (s[n] && n + cp_char_len(s + n) <= size_t(precision)) n += cp_char_len(s + n);
      cut = n;
    }
    // The copy is bounded to EXPR_TEXT_SIZE so it stays inside body.
    if (cut > EXPR_TEXT_SIZE) cut = EXPR_TEXT_SIZE;
    std::memcpy(body, s, cut);
    len = cut;
  } else if (conv == 'c') {
    // %c prints the number's low byte.
    body[0] = char(number);
    len = 1;
  } else {
    numeric = true;
    unsigned long long magnitude;
    unsigned base = 10;
    bool upper = conv == 'X';
    // %d and %i widen to long long, so negating the smallest int does not overflow; e.g. -5 gives
    // sign '-' and magnitude 5.
    if (conv == 'd' || conv == 'i') {
      long long v = number;
      if (v < 0) {
        sign_char = '-';
        magnitude = static_cast<unsigned long long>(-v);
      } else {
        sign_char = plus ? '+' : space ? ' ' : 0;
        magnitude = static_cast<unsigned long long>(v);
      }
    } else {
      // %u, %x, %X and %o print the number's 32-bit unsigned form, e.g. -1 as %u gives 4294967295.
      magnitude = static_cast<uint32_t>(number);
      if (conv == 'x' || conv == 'X') base = 16;
      if (conv == 'o') base = 8;
      // '#' adds 0x or 0X only to a nonzero hex number.
      if (alt && magnitude && base == 16) prefix = upper ? "0X" : "0x";
    }
    char digits[40];
    size_t d = 0;
    // Digits come out least significant first and are reversed below; the do loop makes 0 print as
    // one '0'.
    do {
      unsigned digit = unsigned(magnitude % base);
      digits[d++] = char(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
      magnitude /= base;
    } while (magnitude);
    // A precision of 0 prints no digits for 0, so %.0d of 0 prints nothing.
    if (precision == 0 && number == 0) d = 0;
    // A positive precision is the minimum digit count, capped at EXPR_TEXT_SIZE.
    long min_digits = precision > 0 ? (precision > EXPR_TEXT_SIZE ? EXPR_TEXT_SIZE : precision) : 0;
    // '#' with %o makes the first digit 0, e.g. %#o of 8 gives 010.
    if (alt && base == 8 && (d == 0 || digits[d - 1] != '0') && min_digits <= long(d))
      min_digits = long(d) + 1;
    for (long i = long(d); i < min_digits; i++) body[len++] = '0';
    while (d) body[len++] = digits[--d];
  }
  // head counts the sign and the prefix, which are part of the width.
  size_t head = (sign_char ? 1 : 0) + std::strlen(prefix);
  long pad = width - long(len + head);
  if (pad < 0) pad = 0;
  if (pad > EXPR_TEXT_SIZE) pad = EXPR_TEXT_SIZE;
  // Zero padding applies only to numbers, and not with '-' or with a precision; e.g. %05d of -42
  // gives -0042.
  bool zero_pad = numeric && zero && !left && precision < 0;
  // Spaces go before the sign; zeros go after the sign and the prefix.
  if (!left && !zero_pad)
    for (long i = 0; i < pad; i++) o->put(' ');
  if (sign_char) o->put(sign_char);
  o->puts(prefix, std::strlen(prefix));
  if (zero_pad)
    for (long i = 0; i < pad; i++) o->put('0');
  o->puts(body, len);
  if (left)
    for (long i = 0; i < pad; i++) o->put(' ');
}

// Formats part with one value: the first conversion takes it; "%%" prints '%'; any other
// '%' sequence prints as it stands.
void format_step(char* out, const char* part, bool as_text, int number, const char* text) {
  // out must hold EXPR_TEXT_SIZE bytes.
  Out o{out, 0};
  bool used = false;
  // Text outside conversions is copied a character at a time, so a trail byte equal to '%' does
  // not start one.
  for (const char* p = part; *p;) {
    if (*p != '%') {
      size_t len = cp_char_len(p);
      o.puts(p, len);
      p += len;
      continue;
    }
    if (p[1] == '%') {
      o.put('%');
      p += 2;
      continue;
    }
    const char* q = p + 1;
    // At most 7 flag characters are kept; further ones are skipped.
    char flags[8] = "";
    size_t nf = 0;
    while (*q && std::strchr("-+ #0", *q)) {
      if (nf < sizeof flags - 1) flags[nf++] = *q;
      q++;
    }
    flags[nf] = '\0';
    long width = 0, precision = -1;
    while (is_digit(*q)) {
      // Width and precision stop growing once past 100000, so a long run of digits cannot overflow
      // them.
      if (width < 100000) width = width * 10 + (*q - '0');
      q++;
    }
    if (*q == '.') {
      q++;
      precision = 0;
      while (is_digit(*q)) {
        if (precision < 100000) precision = precision * 10 + (*q - '0');
        q++;
      }
    }
    // Only the first conversion takes the value; a later one prints its '%', and the rest of the
    // sequence follows as plain text.
    if (!used && *q && std::strchr("diuxXocs", *q)) {
      format_one(&o, flags, width, precision, *q, as_text && *q != 's' ? true : as_text, number,
                 text);
      used = true;
      p = q + 1;
    } else {
      // %n, '*' and every other sequence print as text.
      o.put('%');
      p++;
    }
  }
  out[o.n] = '\0';
}

// Where String splits the format for the next value: before the '%' that follows the first
// conversion ("%%" pairs count as text).
const char* split_point(const char* f) {
  // E.g. "%d and %s" splits just before "%s", so each value is formatted with the part up to the
  // next conversion.
  bool seen = false;
  for (const char* p = f; *p; p += cp_char_len(p)) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    if (seen) return p;
    seen = true;
  }
  return nullptr;
}

// String(format, v1, v2, ...): each value formats the head of the format and the result replaces
// that head, so String("%d-%d", 1, 2) goes from "%d-%d" to "1-%d" to "1-2".
double fn_string(Eval* e, char* text, char) {
  Arg a;
  arg_next(e, &a);
  char format[EXPR_TEXT_SIZE];
  arg_name(&a, format, sizeof format);
  while (arg_next(e, &a)) {
    Variable* v = named(a.text);
    VarValue value;
    value.type = 0;
    value.number = 0;
    value.text[0] = '\0';
    if (v) var_read(v, &value);
    bool as_text;
    const char* arg_text = a.text;
    // A string variable, or an untyped one holding non-integer text, prints as text; any other
    // variable gives its number.
    if (v && value.type == VAR_STRING) {
      as_text = true;
      arg_text = value.text;
    } else if (v && value.type == VAR_UNTYPED && value.text[0] && !str_is_integer(value.text)) {
      as_text = true;
      arg_text = value.text;
    } else if (v) {
      as_text = false;
    } else {
      // A plain argument is text unless it is empty or an integer, so "abc" prints as text and 5
      // as a number.
      as_text = a.text[0] && !str_is_integer(a.text);
    }
    int number = v ? trunc_to_int(value.number) : trunc_to_int(a.value);
    const char* split = split_point(format);
    char head[EXPR_TEXT_SIZE];
    // Without a second conversion the whole format is the head.
    size_t head_len = split ? size_t(split - format) : std::strlen(format);
    std::memcpy(head, format, head_len);
    head[head_len] = '\0';
    char rest[EXPR_TEXT_SIZE];
    str_copy_chars(rest, sizeof rest, split ? split : "");
    char formatted[EXPR_TEXT_SIZE];
    format_step(formatted, head, as_text, number, arg_text);
    str_copy_chars(format, sizeof format, formatted);
    append_text(format, rest);
  }
  set_text(text, format);
  return 0.0;
}

double fn_read_file(Eval* e, char* text, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  char path[EXPR_TEXT_SIZE];
  arg_name(&a, path, sizeof path);
  // Zeroed, and 64 bytes larger than a text, for file_read_head to fill; set_text then cuts it to
  // EXPR_TEXT_SIZE.
  char head[EXPR_TEXT_SIZE + 64] = {};
  if (file_read_head(head, path))
    set_text(text, head);
  else
    text[0] = '\0';
  // The value is the argument's own value; what was read is in text.
  return a.value;
}

double fn_module_file_name(Eval* e, char* text, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  text[0] = '\0';
  ScriptContext* ctx = context_of(e);
  int slot = e->block ? e->block->file_slot : -1;
  // The slot must lie within the context's file table; otherwise the text stays empty.
  if (ctx && slot >= 0 && slot < SCRIPT_SLOT_COUNT) {
    char name[FILE_PATH_SIZE];
    path_last_component(ctx->files[slot].path, sizeof name, name);
    set_text(text, name);
  }
  return a.value;
}

double fn_time(Eval* e, char*, char) {
  args_drop(e);
  return double(std::time(nullptr));
}

double fn_milli_time(Eval* e, char*, char) {
  args_drop(e);
  return double(clock_ms());
}

double fn_integer(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  return double(trunc_to_int(a.value));
}

double fn_message(Eval* e, char*, char) {
  Arg a;
  MessageBoxRequest request{};
  arg_next(e, &a);
  // Arguments are a caption, a text, then an optional button word and an optional icon word, each
  // compared in upper case.
  arg_name(&a, request.caption, sizeof request.caption);
  arg_next(e, &a);
  arg_name(&a, request.text, sizeof request.text);
  int flags = 0;
  if (arg_next(e, &a)) {
    char word[EXPR_TEXT_SIZE];
    arg_name(&a, word, sizeof word);
    str_upper_sjis(word);
    const char* buttons[] = {"OK", "OKCANCEL", "ABORTRETRYIGNORE", "YESNOCANCEL", "YESNO",
                             "RETRYCANCEL"};
    // The button word's index is the flag, e.g. YESNO gives 4; OK and any unknown word leave 0.
    for (int i = 0; i < 6; i++)
      if (std::strcmp(word, buttons[i]) == 0) flags = i;
    if (arg_next(e, &a)) {
      arg_name(&a, word, sizeof word);
      str_upper_sjis(word);
      const char* icons[] = {"STOP", "QUESTION", "EXCLAMATION", "INFORMATION"};
      for (int i = 0; i < 4; i++)
        if (std::strcmp(word, icons[i]) == 0) flags += 0x10 * (i + 1);
    }
  }
  args_drop(e);
  request.type = flags;
  // When the scene is not live, script_render_sync(1, ...) runs before the box and (0, ...) after
  // it, the latter only for a block in main mode.
  bool let_run = !scene_is_live();
  if (let_run) script_render_sync(1, e->block);
  intptr_t answer = msg_send(g_window.main, UM_MESSAGE_BOX, reinterpret_cast<uintptr_t>(&request), 0);
  if (let_run && e->block && e->block->mode == BLOCK_MODE_MAIN) script_render_sync(0, e->block);
  // The box's answer codes map to the script's numbers 1 to 8, with 0 for the rest.
  switch (answer) {
    case 1: return 1;   // OK
    case 3: return 4;   // Abort
    case 4: return 5;   // Retry
    case 5: return 6;   // Ignore
    case 6: return 2;   // Yes
    case 7: return 3;   // No
    case 10: return 7;  // Try Again
    case 11: return 8;  // Continue
    default: return 0;  // Cancel and anything else
  }
}

// Resolves a name argument's text into a full variable name (128 bytes).
void resolved_name(const char* text, char* out) {
  // The name is cut to VAR_NAME_SIZE bytes and resolved in place only when it has a bracket.
  str_copy_chars(out, VAR_NAME_SIZE, text);
  if (find_char(out, '[')) expr_resolve_subscripts(out);
}

// Array(name, v0, v1, ...) writes the values into members name/0, name/1 and so on, in order.
double fn_array(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  char name[VAR_NAME_SIZE];
  resolved_name(a.text, name);
  // i counts every value, so a member that cannot be created leaves its index unused.
  for (int i = 0; arg_next(e, &a); i++) {
    char member[VAR_NAME_SIZE + 16];
    std::snprintf(member, sizeof member, "%s/%d", name, i);
    Variable* m = var_get_or_create(member);
    if (!m) continue;
    int tf = true_false(a.text);
    Variable* v = named(a.text);
    // TRUE and FALSE store 1 and 0 as numbers; a variable copies its text or number; a plain text
    // stores a string; a bare number is stored as a number only into an untyped member with a
    // nonzero value, else with type -1.
    if (tf >= 0) {
      double value = tf;
      var_write(m, VAR_NUMBER, &value, nullptr);
    } else if (v) {
      VarValue value;
      var_read(v, &value);
      if (value.type == VAR_STRING)
        var_write(m, VAR_STRING, nullptr, value.text);
      else
        var_write(m, -1, &value.number, nullptr);
    } else if (a.text[0]) {
      var_write(m, VAR_STRING, nullptr, a.text);
    } else {
      int type = var_type(m) == VAR_UNTYPED && a.value != 0 ? VAR_NUMBER : -1;
      var_write(m, type, &a.value, "");
    }
  }
  return 0.0;
}

double fn_assoc_array(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  char name[VAR_NAME_SIZE];
  resolved_name(a.text, name);
  for (int i = 0; arg_next(e, &a); i++) {
    char member[VAR_NAME_SIZE + 16];
    std::snprintf(member, sizeof member, "%s/%d", name, i);
    Variable* m = var_get_or_create(member);
    // Only a text that is not TRUE or FALSE becomes a key; a member for a number argument is still
    // created, without one.
    if (m && a.text[0] && true_false(a.text) < 0) var_set_key(m, a.text);
  }
  return 0.0;
}

double fn_count(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  char name[VAR_NAME_SIZE];
  resolved_name(a.text, name);
  return var_count_members(name);
}

// VariableValue(sigil, name[, value]) builds a variable name from the sigil's first character and
// the name argument, reads that variable, and with a third argument writes it.
double fn_variable_value(Eval* e, char* text, char sign) {
  Arg sigil, name_arg, value_arg;
  arg_next(e, &sigil);
  arg_next(e, &name_arg);
  bool has_value = arg_next(e, &value_arg);
  args_drop(e);
  text[0] = '\0';
  // The first argument's text must start with '$' or '#'.
  if (!has_sigil(sigil.text)) return 0.0;
  char part[EXPR_TEXT_SIZE];
  Variable* nv = named(name_arg.text);
  // A name argument that is a variable gives its text when it is a string or has text; e.g. sigil
  // "#" with $k holding "hp" reads #hp.
  if (nv && (var_type(nv) == VAR_STRING || !var_text_empty(nv)))
    var_copy_text(nv, part, sizeof part);
  else
    str_copy_chars(part, sizeof part, name_arg.text);
  char full[VAR_NAME_SIZE];
  full[0] = sigil.text[0];
  str_copy_chars(full + 1, sizeof full - 1, part);
  if (find_char(full, '[')) expr_resolve_subscripts(full);
  Variable* v = var_find(full);
  double result = 0.0;
  if (v) {
    VarValue value;
    var_read(v, &value);
    // A text value goes to text with a result of 0; a number becomes the result.
    if (value.type == VAR_STRING || (value.type == VAR_UNTYPED && value.text[0]))
      set_text(text, value.text);
    else
      result = sign == '!' ? (value.number == 0 ? 1.0 : 0.0) : value.number;
  }
  if (!has_value) return result;
  // The value to store: TRUE and FALSE, a variable's text or number, or the argument.
  char vtext[EXPR_TEXT_SIZE];
  vtext[0] = '\0';
  double number = value_arg.value;
  int tf = true_false(value_arg.text);
  Variable* src = named(value_arg.text);
  if (tf >= 0) {
    number = tf;
  } else if (src) {
    VarValue value;
    var_read(src, &value);
    if (value.type == VAR_STRING)
      str_copy_chars(vtext, sizeof vtext, value.text);
    else
      number = value.number;
  } else {
    str_copy_chars(vtext, sizeof vtext, value_arg.text);
  }
  // A new variable written with text is made a string; an existing one is written with type -1.
  bool created = !v;
  if (!v) v = var_get_or_create(full);
  if (!v) return result;
  if (vtext[0]) {
    var_write(v, created ? VAR_STRING : -1, nullptr, vtext);
    set_text(text, vtext);
  } else {
    // A number is written as VAR_NUMBER only into an untyped variable.
    var_write(v, var_type(v) == VAR_UNTYPED ? VAR_NUMBER : -1, &number, nullptr);
  }
  if (var_is_system_name(full)) sysvar_apply(full);
  // The result is the value read before the write.
  return result;
}

double fn_direct3d(Eval* e, char*, char) {
  args_drop(e);
  return g_system.d3d_present_ready.load() ? 1.0 : 0.0;
}

double fn_platform(Eval* e, char*, char) {
  args_drop(e);
  // Maps g_system.os_code to the script's platform number; an unlisted code gives 0.
  static const int codes[][2] = {{0, 1},     {16, 2},    {32, 3},  {48, 4},  {320, 5}, {336, 6},
                                 {352, 7},   {368, 8},   {384, 9}, {61441, 100}};
  for (const auto& c : codes)
    if (g_system.os_code == c[0]) return c[1];
  return 0.0;
}

double fn_available_file(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  char path[EXPR_TEXT_SIZE];
  arg_name(&a, path, sizeof path);
  FileHandle handle;
  // 1 when the file opens and loads, 0 when it exists but does not, -1 when it does not exist; the
  // handle is released in each case.
  int loaded = file_open(&handle, path) && handle.load(&handle);
  handle.release(&handle);
  if (loaded) return 1.0;
  return file_exists(path) ? 0.0 : -1.0;
}

double fn_lock_video(Eval* e, char*, char) {
  Arg a;
  arg_next(e, &a);
  args_drop(e);
  // Only TRUE locks the video and stops the live scene; anything else, including no argument,
  // unlocks it and sets the scene live.
  if (true_false(a.text) == 1) {
    g_video_locked.store(1);
    scene_set_live(0);
  } else {
    g_video_locked.store(0);
    scene_set_live(1);
  }
  return a.value;
}

struct Builtin {
  const char* name;
  BuiltinFn fn;
  bool keeps_text;  // the text the function produced stays
};

// A lookup needs '(' right after the name, so the order of entries does not change which one
// matches.
const Builtin BUILTINS[] = {
    {"Random", fn_random, false},
    {"RemainTime", fn_remain_time, false},
    {"DurationTime", fn_duration_time, false},
    {"PassageTime", fn_passage_time, false},
    {"ImageHorizon", fn_image_horizon, false},
    {"ImageVertical", fn_image_vertical, false},
    {"Strlen", fn_strlen, false},
    {"Strstr", fn_strstr, false},
    {"String", fn_string, true},
    {"EnableBacklog", fn_enable_backlog, false},
    {"ExistSave", fn_exist_save, false},
    {"ReadFile", fn_read_file, true},
    {"ModuleFileName", fn_module_file_name, true},
    {"BacklogRow", fn_backlog_row, false},
    {"BacklogLine", fn_backlog_line, false},
    {"ScrollbarValue", fn_scrollbar_value, false},
    {"Time", fn_time, false},
    {"MilliTime", fn_milli_time, false},
    {"Integer", fn_integer, false},
    {"SoundAmplitude", fn_sound_amplitude, false},
    {"Conquest", fn_conquest, false},
    {"Message", fn_message, false},
    {"Array", fn_array, false},
    {"AssocArray", fn_assoc_array, false},
    {"Count", fn_count, false},
    {"VariableValue", fn_variable_value, true},
    {"EnableDirect3DHAL", fn_direct3d, false},
    {"Platform", fn_platform, false},
    {"AvailableFile", fn_available_file, false},
    {"MountSavedata", fn_mount_savedata, false},
    {"LockVideo", fn_lock_video, false},
};

const Builtin* builtin_at(const char* p) {
  for (const Builtin& b : BUILTINS) {
    size_t n = std::strlen(b.name);
    if (std::strncmp(p, b.name, n) == 0 && p[n] == '(') return &b;
  }
  return nullptr;
}

// --- operands ---

double read_number(Eval* e) {
  // Reads digits with at most one '.', with no sign or exponent, so '1.5e3' reads 1.5 and leaves
  // 'e3'.
  char* start = e->p;
  char* q = start;
  while (is_digit(*q)) q++;
  if (*q == '.') {
    q++;
    while (is_digit(*q)) q++;
  }
  e->p = q;
  size_t n = size_t(q - start);
  // A literal over 400 characters gives HUGE_VAL rather than a copy.
  if (n > 400) return HUGE_VAL;
  char digits[402];
  std::memcpy(digits, start, n);
  digits[n] = '\0';
  return std::strtod(digits, nullptr);
}

// '+' and 0 leave v unchanged; '!' gives 1 for 0 and 0 otherwise.
double apply_sign(char sign, double v) {
  if (sign == '-') return -v;
  if (sign == '!') return v == 0 ? 1.0 : 0.0;
  return v;
}

// A number variable: a prefix step, a postfix '++' or '--', a compound assignment, or a plain
// read.
double number_operand(Eval* e, char* text, Variable* v, char sign, int pre) {
  const char* name = v->name;
  const bool system = var_is_system_name(name);
  double value;
  if (pre) {
    // var_add_number is taken, here and at the postfix step, to return the value before the add,
    // so adding pre gives the new one; e.g. ++$i with $i holding 4 gives 5.
    value = var_add_number(v, pre) + pre;
    if (system) sysvar_apply(name);
  } else {
    value = var_number(v);
  }
  char* p = e->p;
  // Postfix '++' or '--' gives the old value with no text, e.g. $i++ with $i holding 4 gives 4 and
  // leaves 5.
  if ((p[0] == '+' && p[1] == '+') || (p[0] == '-' && p[1] == '-')) {
    e->p += 2;
    double old = var_add_number(v, p[0] == '+' ? 1.0 : -1.0);
    if (system) sysvar_apply(name);
    text[0] = '\0';
    return apply_sign(sign, old);
  }
  char op = p[0];
  // '+=' takes only one group as its right side and the others a full arithmetic level, so $a *= 2
  // + 3 multiplies by 5, while in $a += 2 + 3 only 2 is added to $a.
  if (op && std::strchr("+-*/%", op) && p[1] == '=') {
    e->p += 2;
    char rt[EXPR_TEXT_SIZE];
    rt[0] = '\0';
    if (!enter(e)) return 0.0;
    double r = op == '+' ? expr_group(e, rt) : expr_arith(e, rt);
    e->depth--;
    double current = var_number(v);
    double next;
    switch (op) {
      case '+': next = current + r; break;
      case '-': next = current - r; break;
      case '*': next = current * r; break;
      // Dividing by 0 divides by 1 instead, and '%' by 0 uses 1, so $a /= 0 leaves the value as it
      // was.
      case '/': next = current / (r == 0 ? 1.0 : r); break;
      default: {
        int divisor = trunc_to_int(r);
        if (divisor == 0) divisor = 1;
        next = divisor == -1 ? 0.0 : double(trunc_to_int(current) % divisor);
      }
    }
    var_write(v, VAR_NUMBER, &next, nullptr);
    if (system) sysvar_apply(name);
    // The text is the variable's name, so an outer '==' or '+' can look it up.
    set_text(text, name);
    return apply_sign(sign, next);
  }
  set_text(text, name);
  return apply_sign(sign, value);
}

double string_operand(Eval* e, char* text, Variable* v) {
  char* p = e->p;
  // '+=' and '.=' append the right side's text, turning an untyped variable into a string first; a
  // string operand is always worth 0.
  if ((p[0] == '+' || p[0] == '.') && p[1] == '=') {
    e->p += 2;
    char rt[EXPR_TEXT_SIZE];
    rt[0] = '\0';
    if (enter(e)) {
      expr_arith(e, rt);
      e->depth--;
      if (var_type(v) == VAR_UNTYPED) var_write(v, VAR_STRING, nullptr, nullptr);
      var_append_text(v, rt);
    }
  } else if ((p[0] == '+' && p[1] == '+') || (p[0] == '-' && p[1] == '-') ||
             ((p[0] == '-' || p[0] == '*' || p[0] == '/') && p[1] == '=')) {
    // '++', '--', '-=', '*=' and '/=' are consumed and leave the string as it was.
    e->p += 2;
  }
  // The text becomes the string's content, not its name.
  var_copy_text(v, text, EXPR_TEXT_SIZE);
  return 0.0;
}

double expr_primary(Eval* e, char* text) {
  char* p = e->p;
  int pre = 0;
  char sign = 0;
  // '++' or '--' is a prefix step; a single '!', '+' or '-' is a sign applied to the operand's
  // value.
  if ((p[0] == '+' || p[0] == '-') && p[1] == p[0]) {
    pre = p[0] == '+' ? 1 : -1;
    e->p += 2;
  } else if (p[0] == '!' || p[0] == '+' || p[0] == '-') {
    sign = p[0];
    e->p++;
    // A sign before '(' applies to the whole group and drops its text.
    if (*e->p == '(') {
      double v = expr_group(e, text);
      text[0] = '\0';
      return apply_sign(sign, v);
    }
  }
  p = e->p;
  // A digit starts a number literal, which has no text.
  if (is_digit(*p)) {
    text[0] = '\0';
    return apply_sign(sign, read_number(e));
  }
  // Built-ins and TRUE or FALSE are recognised only without a prefix step.
  if (!pre) {
    if (const Builtin* b = builtin_at(p)) {
      e->p += std::strlen(b->name);
      char out[EXPR_TEXT_SIZE];
      out[0] = '\0';
      // The built-in reads its arguments and writes into out, which is kept only for entries
      // marked keeps_text.
      double v = b->fn(e, out, sign);
      if (b->keeps_text)
        set_text(text, out);
      else
        text[0] = '\0';
      // '!' inverts a built-in's result; '-' has no effect.
      return sign == '!' ? (v == 0 ? 1.0 : 0.0) : v;
    }
    // TRUE and FALSE count only as the whole rest of the text, as in '$a = TRUE' but not '$a =
    // TRUE && $b'; word holds 7 bytes, and the length check rejects a longer word that was cut.
    char word[8];
    char* q = p;
    read_word(&q, word, sizeof word);
    int tf = true_false(word);
    if (tf >= 0 && *q == '\0' && size_t(q - p) == std::strlen(word)) {
      e->p = q;
      text[0] = '\0';
      return sign == '!' ? 1 - tf : tf;
    }
  }
  bool literal = false;
  // A quoted literal copies whole characters up to the closing quote, within EXPR_TEXT_SIZE - 1
  // bytes; an unclosed quote runs to the end.
  if (*p == '"') {
    literal = true;
    char* q = p + 1;
    size_t n = 0;
    while (*q && *q != '"') {
      size_t len = cp_char_len(q);
      if (n + len <= EXPR_TEXT_SIZE - 1) {
        std::memcpy(text + n, q, len);
        n += len;
      }
      q += len;
    }
    text[n] = '\0';
    e->p = *q == '"' ? q + 1 : q;
  } else {
    char word[VAR_NAME_SIZE];
    read_word(&e->p, word, sizeof word);
    // A failed subscript leaves the resolved base as the text, with value 0.
    if (*e->p == '[' && !resolve_groups(e, word)) {
      set_text(text, word);
      return 0.0;
    }
    set_text(text, word);
  }
  // Only a sigil text is a variable, created when missing; a quoted "$x" names one too.
  Variable* v = has_sigil(text) ? var_get_or_create(text) : nullptr;
  if (!v) return 0.0;
  int type = var_type(v);
  // Numbers, and untyped variables not named by a quoted literal, take the numeric path; strings,
  // and untyped ones named by a literal, the text path.
  if (type == VAR_NUMBER || (type == VAR_UNTYPED && !literal))
    return number_operand(e, text, v, sign, pre);
  return string_operand(e, text, v);
}

// The entry filter: the statements that are evaluated at all.
bool evaluated(const char* t) {
  // Statements starting with a digit, a sigil, '(', '+' or '-', or with one of these built-in
  // calls, are evaluated; e.g. '!$a' is not, and expr_eval returns it as text.
  char c = t[0];
  if (is_digit(c) || c == '$' || c == '#' || c == '(' || c == '+' || c == '-') return true;
  static const char* const names[] = {"Message", "Conquest", "Array", "AssocArray",
                                      "VariableValue", "LockVideo"};
  for (const char* n : names) {
    size_t len = std::strlen(n);
    if (std::strncmp(t, n, len) == 0 && t[len] == '(') return true;
  }
  return false;
}

}  // namespace

// Evaluates text in place, since groups rewrite its commas, and returns the value truncated to
// int; result, when given, gets the final text and must hold EXPR_TEXT_SIZE bytes.
int expr_eval(char* result, ScriptBlock* block, char* text) {
  // A null text gives 0 and an empty result.
  if (!text) {
    if (result) result[0] = '\0';
    return 0;
  }
  // A statement that is not evaluated is copied into result as it stands and gives 0.
  if (!evaluated(text)) {
    if (result) str_copy_chars(result, EXPR_TEXT_SIZE, text);
    return 0;
  }
  // Each statement starts at depth 0.
  Eval e{block, text, 0};
  char t[EXPR_TEXT_SIZE];
  t[0] = '\0';
  double v = expr_assign(&e, t);
  if (result) std::memcpy(result, t, std::strlen(t) + 1);
  return trunc_to_int(v);
}

// Rewrites 'name[...][...]' in place into the member name, e.g. '$a[2]' into '$a/2', and returns
// 1; with no bracket, a base that does not fit, or a failed group it returns 0 and leaves name as
// it was.
int expr_resolve_subscripts(char* name) {
  if (!name) return 0;
  char* bracket = find_char(name, '[');
  if (!bracket) return 0;
  // The groups are evaluated on a copy, since expr_group rewrites commas in the text it reads.
  char copy[VAR_NAME_SIZE];
  str_copy_chars(copy, sizeof copy, name);
  char base[VAR_NAME_SIZE];
  size_t n = size_t(bracket - name);
  if (n >= sizeof base) return 0;
  std::memcpy(base, name, n);
  base[n] = '\0';
  // With no block, any built-in inside a subscript sees a null block.
  Eval e{nullptr, copy + n, 0};
  if (!resolve_groups(&e, base)) return 0;
  str_copy_chars(name, VAR_NAME_SIZE, base);
  return 1;
}
