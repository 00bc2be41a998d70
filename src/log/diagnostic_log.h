// The diagnostic log: a plain-text trace of client calls, device events, the client-handle list
// and the steps of opening a reader, written to one file when a client has switched it on.
// Each message is stamped with the local time, appended, and the file is closed again; a file that
// has reached 1 MiB is renamed to a stamped name and a fresh one is started.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace sivrek {

inline constexpr std::size_t kLogMessageSize = 128;  // a message: 127 characters and the zero
inline constexpr std::size_t kLogLineSize = 128;     // a stamped line: 127 characters and the zero
inline constexpr long kLogRotateSize = 1048576;      // a file this big or bigger is rotated
inline constexpr char kLogFileName[] = "QvFingerLog.txt";

// The log path for a folder: the folder followed by the log file's name.
std::string LogPathIn(const std::string& folder);

class DiagnosticLog {
 public:
  // `path` is the log file every caller writes to.
  DiagnosticLog(Clock& clock, std::string path);

  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // 1 means on; every other value means off. Off when the process starts.
  std::atomic<int32_t> logEnabled{0};

  bool enabled() const { return logEnabled.load(std::memory_order_relaxed) == 1; }
  const std::string& path() const { return path_; }

  // Appends one stamped line with `message` to the file at `path` when logging is on. Returns
  // `length` unchanged when logging is on, whether or not the line could be written, and 0 when
  // it is off. A line that does not fit the 128-byte line buffer is cut; a cut line still ends
  // with the message's line feed.
  int32_t WriteLog(const char* message, const char* path, int32_t length);

  // The callers' convention: when logging is on, format the message into a zero-filled 128-byte
  // buffer (cutting what does not fit, keeping a final line feed) and write it to the log path.
  // Nothing is formatted while logging is off.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  Clock& clock_;
  std::string path_;
  // One line at a time: appending is a seek to the end and a write, which two writers may
  // interleave (Windows' C runtime does), and the size check and rotation belong with the write.
  std::mutex writeLock_;
};

}  // namespace sivrek
