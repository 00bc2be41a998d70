/*
 * Sends state datagrams to the service manager's socket and writes log lines to standard error.
 * Both are steered by environment variables, and a notification that cannot be sent is reported
 * only by a false result.
 */
#include "host/linux/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sivrek::daemon {

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  // A path, or an abstract socket name written with a leading '@'.
  if (path[0] != '/' && path[0] != '@') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // An equal length is refused too, so at least one zero byte from the initialisation above always
  // follows the path.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The size counts the name without a terminator, because in an abstract name every counted byte
  // is significant: "@abc" gives the offset plus 4, its first byte now zero.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), size);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

void Journal(Priority priority, const std::string& line) {
  static std::mutex lock;
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::lock_guard guard(lock);
  if (journal) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(priority), line.c_str());
  } else {
    std::fprintf(stderr, "sivrekd: %s\n", line.c_str());
  }
  std::fflush(stderr);
}

}  // namespace sivrek::daemon
