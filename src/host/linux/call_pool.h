// The threads that carry client calls. The bus connection's own thread only reads a call and
// hands it here, so a call that waits (OpenReader up to 20 s, BeginCapture up to 5 s) holds up
// nobody else: a call that finds every thread busy gets a new one, up to a bound, as the
// platform's RPC threads do for the COM server.
//
// Callers are served in turn: each caller's calls wait in a queue of their own, and a thread
// that comes free takes the oldest call of the caller with the fewest calls running (the first
// of them in the round), so a caller with nothing under way is served by the next thread that
// comes free, however many calls others have queued. A thread
// with nothing to do for a while ends; the pool grows again when calls come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sivrek::daemon {

inline constexpr std::chrono::milliseconds kPoolIdleEnd{5000};

class CallPool {
 public:
  explicit CallPool(std::size_t maxThreads = 64, std::chrono::milliseconds idleEnd = kPoolIdleEnd);
  ~CallPool();  // Stop

  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues call `id` of `caller`; false once the pool has stopped (the call is not run).
  bool Post(const std::string& caller, uint64_t id, std::function<void()> call);
  // Takes back the calls of `caller` not yet begun (they are not run); returns their ids.
  std::vector<uint64_t> Drop(const std::string& caller);

  // Runs what is queued, then ends and joins every thread.
  void Stop();

  std::size_t threads() const;

 private:
  struct Queued {
    uint64_t id;
    std::function<void()> call;
  };
  // An idle thread's wait. The one idle last is woken first, so that in a quiet spell the same
  // few threads serve and the rest reach their idle end.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };
  void Worker();
  void JoinEnded();
  void WakeOne();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleEnd_;
  mutable std::mutex lock_;
  std::vector<Waiter*> idle_;                         // idle threads, the one idle last at the back
  std::map<std::string, std::deque<Queued>> queues_;  // callers with calls waiting
  std::deque<std::string> round_;                     // those callers, in the order they are served
  std::map<std::string, std::size_t> running_;        // calls running, per caller
  std::size_t queued_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended on their own, to be joined
  bool stopping_ = false;
};

}  // namespace sivrek::daemon
