/*
 * Probes the log file by really opening it, and overrides the wrapped client's answer when that
 * fails; an atomic flag shared between calls limits the warnings.
 */
#include "host/linux/log_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {

bool CanAppendTo(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

void LogCheckedClient::OpenLogger(int32_t flag, int32_t& ret) {
  client_.OpenLogger(flag, ret);
  if (flag != 1) return;
  std::string why;
  if (CanAppendTo(logPath_, why)) {
    told_.store(false);
    return;
  }
  ret = 0;
  // exchange returns the old value, so of several threads failing together one writes: fail, fail,
  // success, fail gives two warnings.
  if (!told_.exchange(true)) {
    Journal(Priority::kWarning, "cannot write the diagnostic log " + logPath_ + ": " + why +
                                    "; it is switched on and written once the file can be opened");
  }
}

}  // namespace sivrek::daemon
