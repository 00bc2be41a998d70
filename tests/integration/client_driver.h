// A client of the host as an application developer writes one: it opens the reader, begins
// capture and polls for sensor actions, keeping what it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/fp_dev_ctl.h"
#include "core/sensor_state.h"

namespace sivrek::test {

struct ReceivedAction {
  int32_t code = 0;
  int32_t param1 = 0;
  int32_t dataSize = 0;
  std::vector<uint8_t> data;
};

class ClientDriver {
 public:
  explicit ClientDriver(FpDevCtl& client) : client_(client) {}

  // OpenReader until it hands out a reader, at most `limit`.
  int32_t WaitForReader(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int32_t handle = 0;
    while (std::chrono::steady_clock::now() < end) {
      client_.OpenReader(0, handle);
      if (handle > 0) return handle;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return handle;
  }

  // One poll.
  ReceivedAction Poll(int32_t handle) {
    ReceivedAction a;
    int32_t size = 0;
    client_.GetSensorAction(handle, a.code, a.param1, std::span<uint8_t>(buffer_), size);
    if (a.code == kActionImage) {
      a.dataSize = size;
      a.data.assign(buffer_.begin(), buffer_.begin() + std::min<int32_t>(size, kImageBufferSize));
    }
    return a;
  }

  // Polls until an action with `code` arrives (returned last), keeping every action seen.
  bool PollUntil(int32_t handle, int32_t code, std::vector<ReceivedAction>& seen,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      ReceivedAction a = Poll(handle);
      if (a.code == kActionNone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      seen.push_back(std::move(a));
      if (seen.back().code == code) return true;
    }
    return false;
  }

 private:
  FpDevCtl& client_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kImageBufferSize);
};

}  // namespace sivrek::test
