// A host with a scripted reader, a manual clock and a log in a fresh folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fp_dev_ctl.h"
#include "core/host.h"
#include "core/supervisor.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/scripted_reader.h"
#include "support/temp_dir.h"

namespace sivrek::test {

// Wires a client object and a supervisor to one host and one scripted reader without starting a
// thread, so a test plays the other threads itself: through a clock hook, a supervisor pass or
// direct writes to `sensor`.
class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture()
      : host(clock, LogPathIn(dir.path().string())),
        sensor(host.state.sensor),
        client(host, reader),
        supervisor(host, reader) {}

  std::vector<int32_t> QueuedCodes() {
    std::vector<int32_t> codes;
    for (const ActionLink& a : host.state.SnapshotActions()) codes.push_back(a.code);
    return codes;
  }

  std::vector<std::string> Log() { return LogMessages(host.log.path()); }

  void QueueImage(int32_t width, int32_t height, uint8_t value) {
    std::vector<uint8_t> image(static_cast<std::size_t>(width * height), value);
    FrameResultCallback(host.state, kActionImage, 0, width, height, 500, image.data());
  }

  // Members are built in this order: the folder and the clock before the host that takes them, and
  // the host before `sensor`, `client` and `supervisor`, which refer to it.
  TempDir dir;
  ManualClock clock;
  Host host;
  HSensor& sensor;
  ScriptedReader reader;
  FpDevCtl client;
  Supervisor supervisor;
};

}  // namespace sivrek::test
