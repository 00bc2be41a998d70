/*
 * Runs queued calls on worker threads that are started on demand and kept until Stop, which lets
 * them empty the queue first.
 */
#include "host/linux/call_pool.h"

#include <utility>

namespace sivrek::daemon {

CallPool::CallPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

CallPool::~CallPool() { Stop(); }

bool CallPool::Post(std::function<void()> call) {
  std::lock_guard lock(lock_);
  if (stopping_) return false;
  calls_.push_back(std::move(call));
  // A worker that was notified but has not yet woken still counts as idle, so the test is against
  // the queue's length: one idle worker and two queued calls start another thread.
  if (idle_ < calls_.size() && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { Worker(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void CallPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    // Taken out under the lock but joined without it, since the workers need the lock to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

std::size_t CallPool::threads() const {
  std::lock_guard lock(lock_);
  return threads_.size();
}

void CallPool::Worker() {
  std::unique_lock lock(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
    --idle_;
    if (calls_.empty()) return;  // stopping, nothing left
    std::function<void()> call = std::move(calls_.front());
    calls_.pop_front();
    lock.unlock();
    call();
    lock.lock();
  }
}

}  // namespace sivrek::daemon
