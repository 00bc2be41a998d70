// The threads that carry client calls. The bus connection's own thread only reads a call and
// hands it here, so a call that waits (OpenReader up to 20 s, BeginCapture up to 5 s) holds up
// nobody else: a call that finds every thread busy gets a new one, up to a bound, as the
// platform's RPC threads do for the COM server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sivrek::daemon {

class CallPool {
 public:
  explicit CallPool(std::size_t maxThreads = 64);
  ~CallPool();  // Stop

  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues a call; false once the pool has stopped (the call is not run).
  bool Post(std::function<void()> call);

  // Runs what is queued, then ends and joins every thread.
  void Stop();

  std::size_t threads() const;

 private:
  void Worker();

  const std::size_t maxThreads_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> calls_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace sivrek::daemon
