/*
 * Each guard saves process state in its constructor and restores it in its destructor: ScopedEnv
 * restores the variable's value or its absence, and ScopedMessageBox restores the g_message_box
 * pointer.
 */
#include "scoped.h"

#include <cstdlib>

#include "core/strings.h"

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The value is copied because a later setenv may reuse getenv's storage.
  if (old) saved_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), saved_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void ScopedEnv::set(const std::string& value) const { setenv(name_.c_str(), value.c_str(), 1); }

ScopedMessageBox::ScopedMessageBox(Box box) : saved_(g_message_box) { g_message_box = box; }

ScopedMessageBox::~ScopedMessageBox() { g_message_box = saved_; }
