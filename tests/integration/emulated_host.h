// The host on the emulated machine, as the integration tests run it.
#pragma once

#include <cstdint>
#include <string>

#include "client_driver.h"
#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "support/temp_dir.h"

namespace sivrek::test {

// The host on the emulated machine; plugging and unplugging reach it as device events do.
struct EmulatedHost {
  EmulatedHost()
      : hardware(SystemClock()),
        runtime(SystemClock(), LogPathIn(dir.path().string()),
                hardware.Platform(dir.file("svtune3a91.bin"))) {
    hardware.SetDeviceListener([this](uint32_t type, const std::u16string& name) {
      const auto record = emulator::InterfaceEventRecord(name);
      runtime.DeviceEvent(type, record.data());
    });
  }
  ~EmulatedHost() { runtime.Stop(); }

  // Starts the host, waits for its reader and begins capture: the reader handle, or 0 or -1.
  int32_t StartAndBeginCapture(FpDevCtl& client) {
    runtime.Start();
    const int32_t handle = ClientDriver(client).WaitForReader();
    int32_t ret = 0;
    if (handle > 0) client.BeginCapture(handle, ret);
    return handle;
  }

  TempDir dir;
  emulator::EmulatedHardware hardware;
  HostRuntime runtime;
};

}  // namespace sivrek::test
