// The single instance over an abstract UNIX socket: binding the name claims it, and the
// kernel frees it when the holder exits, however it exits. A later start connects, sends a
// raise request and waits briefly for the holder's answer.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr char RAISE_REQUEST[] = "RAISE\n";
constexpr char RAISE_ANSWER[] = "OK\n";
constexpr int REQUEST_TIMEOUT_MS = 1000;
constexpr int ANSWER_TIMEOUT_MS = 2000;

int g_listen_fd = -1;
int g_stop_pipe[2] = {-1, -1};
// Held by pointer: a process that ends through exit() (X11's fatal I/O handler does) while
// the listener runs must not destroy a joinable std::thread, which would abort.
std::thread* g_listener = nullptr;
InstanceRaiseCallback g_on_raise = nullptr;
void* g_user = nullptr;

// The abstract address: a NUL, then the name and the user id, so that users do not meet.
bool make_address(const char* name, sockaddr_un* address, socklen_t* length) {
  std::string path = std::string(name) + "." + std::to_string(static_cast<unsigned long>(getuid()));
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() + 1 > sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path + 1, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return true;
}

// Waits for fd to become readable; false on time-out or error.
bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Reads exactly the expected text, within the time limit.
bool read_expected(int fd, const char* expected, int timeout_ms) {
  const size_t size = std::strlen(expected);
  char buffer[16];
  size_t have = 0;
  while (have < size) {
    if (!wait_readable(fd, timeout_ms)) return false;
    ssize_t got = recv(fd, buffer + have, size - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return std::memcmp(buffer, expected, size) == 0;
}

// Serves one connection: only a request of the same user raises the window.
void serve(int client) {
  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid()) return;
  if (!read_expected(client, RAISE_REQUEST, REQUEST_TIMEOUT_MS)) return;
  if (g_on_raise != nullptr) g_on_raise(g_user);
  write_all(client, RAISE_ANSWER, std::strlen(RAISE_ANSWER));
}

void listen_loop(int listen_fd, int stop_fd) {
  for (;;) {
    pollfd entries[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if (entries[0].revents & POLLIN) {
      int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        serve(client);
        close(client);
      }
    }
  }
}

// Asks the holder to raise its window; 1 when the request went out.
int send_raise(const sockaddr_un& address, socklen_t length, bool* refused) {
  *refused = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *refused = errno == ECONNREFUSED;
    close(fd);
    return 0;
  }
  bool sent = write_all(fd, RAISE_REQUEST, std::strlen(RAISE_REQUEST));
  if (sent) read_expected(fd, RAISE_ANSWER, ANSWER_TIMEOUT_MS);
  close(fd);
  return sent ? 1 : 0;
}

}  // namespace

int instance_acquire(const char* name, InstanceRaiseCallback on_raise, void* user) {
  if (g_listen_fd >= 0) return -1;
  const char* override_name = std::getenv("OSTREVAN_INSTANCE_NAME");
  if (override_name != nullptr && override_name[0] != '\0') name = override_name;
  if (name == nullptr || name[0] == '\0') name = INSTANCE_DEFAULT_NAME;
  sockaddr_un address;
  socklen_t length;
  if (!make_address(name, &address, &length)) return -1;

  // The holder may end between a failed bind and the connect; then try to bind again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (listen(fd, 4) != 0 || pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        close(fd);
        g_stop_pipe[0] = g_stop_pipe[1] = -1;
        return -1;
      }
      g_listen_fd = fd;
      g_on_raise = on_raise;
      g_user = user;
      g_listener = new std::thread(listen_loop, g_listen_fd, g_stop_pipe[0]);
      return 1;
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE) return -1;
    bool refused = false;
    if (send_raise(address, length, &refused)) return 0;
    if (!refused) return 0;
  }
  return -1;
}

void instance_release() {
  if (g_listen_fd < 0) return;
  char stop = 1;
  ssize_t ignored = write(g_stop_pipe[1], &stop, 1);
  (void)ignored;
  if (g_listener) {
    g_listener->join();
    delete g_listener;
    g_listener = nullptr;
  }
  close(g_listen_fd);
  close(g_stop_pipe[0]);
  close(g_stop_pipe[1]);
  g_listen_fd = -1;
  g_stop_pipe[0] = g_stop_pipe[1] = -1;
  g_on_raise = nullptr;
  g_user = nullptr;
}
