// What the host makes of the finger on the glass (information item 301), told to clients as it
// changes, so that a client showing it need not ask: while capture is requested the daemon reads
// the item every 200 ms in its own process (it is answered at once, without the USB bus) and
// hands each new text to `changed`. Nothing is read or told while capture is not requested.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/client_interface.h"

namespace sivrek::daemon {

inline constexpr auto kVerdictLookEvery = std::chrono::milliseconds(200);

class VerdictWatch {
 public:
  // `client` and `captureRequested` (the host's word) must outlive the watch.
  VerdictWatch(ClientInterface& client, const std::atomic<uint32_t>& captureRequested,
               std::function<void(const std::string&)> changed);
  ~VerdictWatch();

  VerdictWatch(const VerdictWatch&) = delete;
  VerdictWatch& operator=(const VerdictWatch&) = delete;

  void Start();
  // Ends the thread; `changed` is not called after it returns.
  void Stop();

 private:
  void Run();

  ClientInterface& client_;
  const std::atomic<uint32_t>& captureRequested_;
  std::function<void(const std::string&)> changed_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sivrek::daemon
