// Guards that change process-wide state for a test and put it back when they end, early
// returns of a failed ASSERT included, so that no later test inherits it.
#pragma once
#include <cstdint>
#include <string>

// The environment variable `name` holds `value` for the guard's life; then its old value,
// or its absence, comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Another value; the one from before the guard still comes back at its end.
  void set(const std::string& value) const;

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

// The engine's message boxes go to `box` for the guard's life; then the box in place
// before comes back.
class ScopedMessageBox {
 public:
  using Box = int (*)(uint32_t owner, const char* text, const char* caption, uint32_t type);
  explicit ScopedMessageBox(Box box);
  ~ScopedMessageBox();
  ScopedMessageBox(const ScopedMessageBox&) = delete;
  ScopedMessageBox& operator=(const ScopedMessageBox&) = delete;

 private:
  Box saved_;
};

// A process-wide record (a table of hooks the engine fills at start-up, say) holds its value
// from before the guard again when the guard ends, whatever the test set in between.
template <typename T>
class ScopedRestore {
 public:
  explicit ScopedRestore(T& target) : target_(target), saved_(target) {}
  ~ScopedRestore() { target_ = saved_; }
  ScopedRestore(const ScopedRestore&) = delete;
  ScopedRestore& operator=(const ScopedRestore&) = delete;

 private:
  T& target_;
  T saved_;
};
