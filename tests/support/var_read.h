// A script variable's number as the end-to-end tests read it: -1 when there is none.
#pragma once
#include "script/var.h"

inline double number_of(const char* name) {
  Variable* v = var_find(name);
  return v ? var_number(v) : -1;
}
