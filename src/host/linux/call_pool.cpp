#include "host/linux/call_pool.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sivrek::daemon {

CallPool::CallPool(std::size_t maxThreads, std::chrono::milliseconds idleEnd,
                   std::size_t threadsPerGroup)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      idleEnd_(idleEnd),
      threadsPerGroup_(threadsPerGroup == 0 ? 1 : threadsPerGroup) {}

CallPool::~CallPool() { Stop(); }

bool CallPool::Post(const std::string& group, const std::string& caller, uint64_t id,
                    std::function<void()> call) {
  JoinEnded();
  std::lock_guard lock(lock_);
  if (stopping_) return false;
  std::deque<Queued>& queue = queues_[group];
  if (queue.empty()) round_.push_back(group);
  queue.push_back({caller, id, std::move(call)});
  ++queued_;
  // A group at its share waits for its own calls to end: their threads take the next.
  if (Running(group) >= threadsPerGroup_) return true;
  if (!idle_.empty()) {
    WakeOne();
  } else if (threads_.size() - ended_.size() < maxThreads_) {
    threads_.emplace_back([this] { Worker(); });
  }
  return true;
}

std::vector<uint64_t> CallPool::Drop(const std::string& caller) {
  std::vector<uint64_t> ids;
  std::lock_guard lock(lock_);
  for (auto it = queues_.begin(); it != queues_.end();) {
    std::deque<Queued>& queue = it->second;
    for (auto q = queue.begin(); q != queue.end();) {
      if (q->caller == caller) {
        ids.push_back(q->id);
        q = queue.erase(q);
        --queued_;
      } else {
        ++q;
      }
    }
    if (queue.empty()) {
      round_.erase(std::remove(round_.begin(), round_.end(), it->first), round_.end());
      it = queues_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t CallPool::Running(const std::string& group) const {
  auto it = running_.find(group);
  return it == running_.end() ? 0 : it->second;
}

std::deque<std::string>::iterator CallPool::Next() {
  auto pick = round_.end();
  std::size_t fewest = threadsPerGroup_;
  for (auto it = round_.begin(); it != round_.end() && fewest > 0; ++it) {
    const std::size_t n = Running(*it);
    if (n < fewest) {
      fewest = n;
      pick = it;
    }
  }
  return pick;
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
    auto pick = Next();
    if (pick == round_.end()) {
      // Nothing this thread may take (what is queued waits for its group's own calls to end).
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
    const std::string group = std::move(*pick);
    round_.erase(pick);
    std::deque<Queued>& queue = queues_[group];
    Queued next = std::move(queue.front());
    queue.pop_front();
    --queued_;
    if (queue.empty()) {
      queues_.erase(group);
    } else {
      round_.push_back(group);
    }
    ++running_[group];
    lock.unlock();
    next.call();
    next.call = nullptr;  // what the call held goes before the thread waits again
    lock.lock();
    if (--running_[group] == 0) running_.erase(group);
  }
}

}  // namespace sivrek::daemon
