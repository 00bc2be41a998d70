// Telling the service manager how the daemon is doing (READY=1, STOPPING=1), and the daemon's
// lines for the journal. Both work without systemd: with no notification socket nothing is sent,
// and the lines go to standard error, which systemd hands to the journal.
#pragma once

#include <string>

namespace sivrek::daemon {

// Sends `state` to $NOTIFY_SOCKET when the service manager set one. Returns whether it was sent.
bool NotifyServiceManager(const std::string& state);

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// One line for the journal. Under systemd (JOURNAL_STREAM set) it carries its priority in the
// journal's "<N>" prefix; elsewhere it is prefixed with the program's name.
void Journal(Priority priority, const std::string& line);

}  // namespace sivrek::daemon
