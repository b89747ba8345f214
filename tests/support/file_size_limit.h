// Makes writes fail: while a FileSizeLimit lives, no file of this process may grow past
// `bytes`. A write that would is cut short and the next one fails (EFBIG) instead of the
// process being stopped by SIGXFSZ, which is ignored meanwhile.
#pragma once
#include <signal.h>
#include <sys/resource.h>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  struct rlimit previous_ {};
  struct sigaction previous_action_ {};
  bool active_ = false;
};
