#include "platform/instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

int g_raise_pipe = -1;

void on_raise(void* user) {
  char mark = *static_cast<char*>(user);
  ssize_t written = write(g_raise_pipe, &mark, 1);
  (void)written;
}

bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1;
}

// A first instance in a child process; a second start here finds it, and the first one's
// callback fires. Once the first has gone, the name is free again.
TEST(Instance, SecondStartRaisesTheFirst) {
  const std::string name = "ostrevan-test-" + std::to_string(getpid());
  unsetenv("OSTREVAN_INSTANCE_NAME");
  int raised[2], ready[2], stop[2];
  ASSERT_EQ(pipe(raised), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first instance takes the name through the environment override.
    setenv("OSTREVAN_INSTANCE_NAME", name.c_str(), 1);
    g_raise_pipe = raised[1];
    static char mark = 'R';
    char result = static_cast<char>('0' + instance_acquire(nullptr, on_raise, &mark));
    if (write(ready[1], &result, 1) != 1) _exit(2);
    char ignored;
    if (read(stop[0], &ignored, 1) < 0) _exit(2);
    instance_release();
    _exit(0);
  }
  char result = 0;
  ASSERT_TRUE(readable(ready[0], 5000));
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, '1');

  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), 0);
  ASSERT_TRUE(readable(raised[0], 5000));
  char mark = 0;
  ASSERT_EQ(read(raised[0], &mark, 1), 1);
  EXPECT_EQ(mark, 'R');

  ASSERT_EQ(write(stop[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), -1);  // held already
  instance_release();
  instance_release();
  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), 1);
  instance_release();
  EXPECT_EQ(instance_acquire(std::string(200, 'n').c_str(), nullptr, nullptr), -1);
  for (int fd : {raised[0], raised[1], ready[0], ready[1], stop[0], stop[1]}) close(fd);
}

// The name, with '.' and the user id added, fills the socket address after its leading NUL:
// the longest name that fits is taken, one byte more is refused.
TEST(Instance, NameOfTheLongestLength) {
  unsetenv("OSTREVAN_INSTANCE_NAME");
  const size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  const size_t longest = room - 1 - std::to_string(getuid()).size();
  std::string name = "ostrevan-test-" + std::to_string(getpid()) + "-";
  name.resize(longest, 'n');
  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), 1);
  instance_release();
  name += 'n';
  EXPECT_EQ(instance_acquire(name.c_str(), nullptr, nullptr), -1);
  instance_release();
}

}  // namespace
