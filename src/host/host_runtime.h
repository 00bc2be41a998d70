// The serving host put together: the process-wide state, the reader layer on a platform, the
// control codes and information items, and the supervisor thread that owns the reader. The
// front ends (the Windows service and COM server, the Linux daemon, the command-line tool's
// in-process mode) each make one and hand out client objects of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "controls/reader_controls.h"
#include "core/fp_dev_ctl.h"
#include "core/host.h"
#include "core/supervisor.h"
#include "platform/clock.h"
#include "reader/device_layer.h"

namespace sivrek {

class HostRuntime {
 public:
  // `logPath` is the diagnostic log file; `platform` what the reader layer reaches.
  HostRuntime(Clock& clock, std::string logPath, ReaderPlatform platform);
  // Stops serving if that was not done.
  ~HostRuntime();

  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Starts the supervisor thread, which opens the reader when one is there.
  void Start();
  // The stop path: the supervisor leaves its loop after its current pass; then the reader is
  // released, so nothing of it outlives the host.
  void Stop();
  // The stop request alone (openState 6): the supervisor leaves its loop after its current pass;
  // Stop then joins it. Safe from any thread, for a stop control that must not wait.
  void RequestStop();

  // A device event as the platform delivers it (arrival 0x8000, removal 0x8004, with the
  // device-interface event record).
  uint32_t DeviceEvent(uint32_t eventType, const void* eventData);

  // A client object of the host's one class.
  std::unique_ptr<FpDevCtl> NewClient();

  Host& host() { return host_; }
  DeviceLayer& layer() { return layer_; }
  ReaderControls& controls() { return controls_; }

 private:
  Host host_;
  DeviceLayer layer_;
  ReaderControls controls_;
  Supervisor supervisor_;
  std::thread supervisorThread_;
};

}  // namespace sivrek
