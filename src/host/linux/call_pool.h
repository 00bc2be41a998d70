// The threads that carry client calls. The bus connection's own thread only reads a call and
// hands it here, so a call that waits (OpenReader up to 20 s, BeginCapture up to 5 s) holds up
// nobody else: a call that finds every thread busy gets a new one, up to a bound, as the
// platform's RPC threads do for the COM server.
//
// Callers are served in turn, by group (the daemon groups a user's connections): each group's
// calls wait in a queue of their own, and a thread that comes free takes the oldest call of the
// group with the fewest calls running (the first of them in the round), so a group with nothing
// under way is served by the next thread that comes free, however many calls others have
// queued or however many connections they use. No group has more than a share of the threads
// running its calls: the rest of its calls wait for its own to end, and the other threads stay
// free for the other groups. A thread with nothing to do for a while ends; the pool grows again
// when calls come.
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
// The pool's threads, and how many of them one group's calls may hold.
inline constexpr std::size_t kPoolThreads = 64;
inline constexpr std::size_t kPoolThreadsPerGroup = 16;

class CallPool {
 public:
  explicit CallPool(std::size_t maxThreads = kPoolThreads,
                    std::chrono::milliseconds idleEnd = kPoolIdleEnd,
                    std::size_t threadsPerGroup = kPoolThreadsPerGroup);
  ~CallPool();  // Stop

  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues call `id` of `caller`, one of `group`; false once the pool has stopped (the call is
  // not run).
  bool Post(const std::string& group, const std::string& caller, uint64_t id,
            std::function<void()> call);
  // Takes back the calls of `caller` not yet begun (they are not run); returns their ids.
  std::vector<uint64_t> Drop(const std::string& caller);

  // Runs what is queued, then ends and joins every thread.
  void Stop();

  std::size_t threads() const;

 private:
  struct Queued {
    std::string caller;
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
  std::size_t Running(const std::string& group) const;
  // The group in the round whose call runs next, or the round's end when every group with calls
  // waiting has its share of threads.
  std::deque<std::string>::iterator Next();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleEnd_;
  const std::size_t threadsPerGroup_;
  mutable std::mutex lock_;
  std::vector<Waiter*> idle_;                         // idle threads, the one idle last at the back
  std::map<std::string, std::deque<Queued>> queues_;  // groups with calls waiting
  std::deque<std::string> round_;                     // those groups, in the order they are served
  std::map<std::string, std::size_t> running_;        // calls running, per group
  std::size_t queued_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended on their own, to be joined
  bool stopping_ = false;
};

}  // namespace sivrek::daemon
