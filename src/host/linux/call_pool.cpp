#include "host/linux/call_pool.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sivrek::daemon {

CallPool::CallPool(std::size_t maxThreads, std::chrono::milliseconds idleEnd)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleEnd_(idleEnd) {}

CallPool::~CallPool() { Stop(); }

bool CallPool::Post(const std::string& caller, uint64_t id, std::function<void()> call) {
  JoinEnded();
  std::lock_guard lock(lock_);
  if (stopping_) return false;
  std::deque<Queued>& queue = queues_[caller];
  if (queue.empty()) round_.push_back(caller);
  queue.push_back({id, std::move(call)});
  ++queued_;
  if (idle_.size() < queued_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { Worker(); });
  } else {
    WakeOne();
  }
  return true;
}

std::vector<uint64_t> CallPool::Drop(const std::string& caller) {
  std::vector<uint64_t> ids;
  std::lock_guard lock(lock_);
  auto it = queues_.find(caller);
  if (it == queues_.end()) return ids;
  for (const Queued& q : it->second) ids.push_back(q.id);
  queued_ -= it->second.size();
  queues_.erase(it);
  round_.erase(std::remove(round_.begin(), round_.end(), caller), round_.end());
  return ids;
}

void CallPool::Stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
    for (Waiter* w : idle_) {
      w->woken = true;
      w->wake.notify_one();
    }
    idle_.clear();
  }
  for (std::thread& t : threads) t.join();
}

std::size_t CallPool::threads() const {
  std::lock_guard lock(lock_);
  return threads_.size() - ended_.size();
}

void CallPool::JoinEnded() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(lock_);
    for (const std::thread::id id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) done.splice(done.end(), threads_, it);
    }
    ended_.clear();
  }
  for (std::thread& t : done) t.join();
}

void CallPool::WakeOne() {
  if (idle_.empty()) return;
  Waiter* w = idle_.back();
  idle_.pop_back();
  w->woken = true;
  w->wake.notify_one();
}

void CallPool::Worker() {
  Waiter me;
  std::unique_lock lock(lock_);
  for (;;) {
    if (queued_ == 0) {
      if (stopping_) return;  // stopping, nothing left: Stop joins this thread
      me.woken = false;
      idle_.push_back(&me);
      if (!me.wake.wait_for(lock, idleEnd_, [&me] { return me.woken; })) {
        // Idle for a while: this thread ends, and the next Post or Stop joins it.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto pick = round_.begin();
    std::size_t fewest = SIZE_MAX;
    for (auto it = round_.begin(); it != round_.end() && fewest > 0; ++it) {
      auto r = running_.find(*it);
      const std::size_t n = r == running_.end() ? 0 : r->second;
      if (n < fewest) {
        fewest = n;
        pick = it;
      }
    }
    const std::string caller = std::move(*pick);
    round_.erase(pick);
    std::deque<Queued>& queue = queues_[caller];
    Queued next = std::move(queue.front());
    queue.pop_front();
    --queued_;
    if (queue.empty()) {
      queues_.erase(caller);
    } else {
      round_.push_back(caller);
    }
    ++running_[caller];
    lock.unlock();
    next.call();
    next.call = nullptr;  // what the call held goes before the thread waits again
    lock.lock();
    if (--running_[caller] == 0) running_.erase(caller);
  }
}

}  // namespace sivrek::daemon
