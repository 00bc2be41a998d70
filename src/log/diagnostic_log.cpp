#include "log/diagnostic_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace sivrek {
namespace {

constexpr char kStampFormat[] = "%4d-%02d-%02d %02d:%02d:%02d.%03d-";
constexpr char kRotatedStampFormat[] = "%4d%02d%02d%02d%02d%02d";
constexpr char kLogExtension[] = ".txt";

// Builds the stamped line into `line` (kLogLineSize bytes). When the message does not fit, the
// line is cut; if the message ended with a line feed, the cut line ends with one too.
void BuildLine(char* line, const LocalTime& t, const char* message) {
  int stamp = std::snprintf(line, kLogLineSize, kStampFormat, t.year, t.month, t.day, t.hour,
                            t.minute, t.second, t.millisecond);
  if (stamp < 0) stamp = 0;
  std::size_t used = static_cast<std::size_t>(stamp) < kLogLineSize - 1
                         ? static_cast<std::size_t>(stamp)
                         : kLogLineSize - 1;
  const std::size_t room = kLogLineSize - 1 - used;
  const std::size_t length = std::strlen(message);
  const std::size_t copied = length < room ? length : room;
  std::memcpy(line + used, message, copied);
  used += copied;
  line[used] = '\0';
  if (copied < length && used > 0 && message[length - 1] == '\n') line[used - 1] = '\n';
}

// Writes the line as a text-mode stream does on Windows: every line feed becomes carriage return
// and line feed, on every platform.
void WriteTextMode(std::FILE* file, const char* line) {
  char out[2 * kLogLineSize];
  std::size_t n = 0;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == '\n') out[n++] = '\r';
    out[n++] = *p;
  }
  std::fwrite(out, 1, n, file);
}

std::FILE* OpenForAppend(const char* path) {
  std::FILE* file = std::fopen(path, "ab");
  if (file != nullptr) return file;
  // The log folder may not exist yet on a fresh machine: make it, then try once more.
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && std::filesystem::create_directories(parent, ec)) {
    file = std::fopen(path, "ab");
  }
  return file;
}

std::string RotatedName(const std::string& path, const LocalTime& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, kRotatedStampFormat, t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string base = path;
  const std::size_t ext = std::strlen(kLogExtension);
  if (base.size() >= ext && base.compare(base.size() - ext, ext, kLogExtension) == 0) {
    base.resize(base.size() - ext);
  }
  return base + stamp + kLogExtension;
}

}  // namespace

std::string LogPathIn(const std::string& folder) {
  if (folder.empty()) return kLogFileName;
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder + kLogFileName;
  return folder + "/" + kLogFileName;
}

DiagnosticLog::DiagnosticLog(Clock& clock, std::string path)
    : clock_(clock), path_(std::move(path)) {}

int32_t DiagnosticLog::WriteLog(const char* message, const char* path, int32_t length) {
  if (!enabled()) return 0;

  const LocalTime now = clock_.LocalNow();
  char line[kLogLineSize];
  BuildLine(line, now, message);

  std::lock_guard lock(writeLock_);
  std::FILE* file = OpenForAppend(path);
  if (file == nullptr) return length;

  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  if (size >= kLogRotateSize) {
    std::fclose(file);
    // When the rename fails (a file of the stamped name exists already) the old file stays and
    // the line goes to it; the next message tries again.
    RenameNoReplace(path, RotatedName(path, now));
    file = std::fopen(path, "ab");
    if (file == nullptr) return length;
  }

  WriteTextMode(file, line);
  std::fclose(file);
  return length;
}

void DiagnosticLog::Printf(const char* format, ...) {
  if (!enabled()) return;
  char message[kLogMessageSize] = {};
  va_list args;
  va_start(args, format);
  const int full = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (full < 0) return;
  const std::size_t formatLength = std::strlen(format);
  if (static_cast<std::size_t>(full) >= sizeof message && formatLength > 0 &&
      format[formatLength - 1] == '\n') {
    message[sizeof message - 2] = '\n';
  }
  WriteLog(message, path_.c_str(), static_cast<int32_t>(std::strlen(message)));
}

}  // namespace sivrek
