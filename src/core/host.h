// The process-wide state of the host. A process has one, created at start-up before any client
// call can arrive and passed by reference to every part; tests make as many as they like.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/sensor_state.h"
#include "log/diagnostic_log.h"
#include "platform/clock.h"

namespace sivrek {

struct ReaderDevice;  // the reader layer's record of the open reader

class Host {
 public:
  // `logPath` is the diagnostic log file (see LogPathIn and DefaultLogFolder).
  Host(Clock& clock, std::string logPath);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Clock& clock;
  DiagnosticLog log;
  SensorState state;

  // The reader model a client set with control code 1004; 0 means not set. Lasts for the life of
  // the process.
  std::atomic<int32_t> clientReaderModel{0};

  // Settled-finger acceptance: 1 when the intakes, once the detector would take a finger, wait
  // for its contact to stop spreading before they deliver (at most kSettleWaitMs), 0 when they
  // deliver the detector's frame at once. Each front end sets its default at start (sivrekd and
  // sivrekctl on, the COM server off unless its registry value says otherwise); control code
  // kControlSettleFinger changes it. Read by the frame thread at each frame; lasts for the life
  // of the process.
  std::atomic<int32_t> settleFinger{0};

  // The open reader's record while readerHandle is above 0, else null. Client calls hold the
  // share they get for the length of the call, so a reader released meanwhile by the supervisor
  // is never freed under them.
  std::shared_ptr<ReaderDevice> AcquireReader();

  // The supervisor publishes the record it opened, and withdraws it (null) on release.
  void PublishReader(std::shared_ptr<ReaderDevice> device);

 private:
  std::mutex readerLock_;
  std::shared_ptr<ReaderDevice> openReader_;
};

}  // namespace sivrek
