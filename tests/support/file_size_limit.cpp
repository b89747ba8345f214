/*
 * Lowers the soft RLIMIT_FSIZE for the object's life while SIGXFSZ is ignored. The destructor puts
 * back the limit, if it was set, and then the signal action.
 */
#include "file_size_limit.h"

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) return;
  if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) return;
  struct rlimit limit = previous_;
  // Only the soft limit drops; the hard limit stays as it was, so the limit can be raised back.
  limit.rlim_cur = bytes;
  active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (active_) ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::sigaction(SIGXFSZ, &previous_action_, nullptr);
}
