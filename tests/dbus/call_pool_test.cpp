// The call pool on its own: who is served next, what a departed caller leaves, and the threads
// that end when idle.
#include "host/linux/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sivrek::daemon {
namespace {

using std::chrono::milliseconds;

// A gate the calls wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(lock_);
    open_.wait(lock, [this] { return isOpen_; });
  }
  void Open() {
    {
      std::lock_guard lock(lock_);
      isOpen_ = true;
    }
    open_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable open_;
  bool isOpen_ = false;
};

template <class Condition>
bool Eventually(Condition condition, milliseconds limit = milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return condition();
}

TEST(CallPool, ACallerWithNothingRunningIsServedBeforeABusyCallersQueue) {
  // Two threads, both on calls of the busy caller; its next calls queue, then a quiet caller's.
  CallPool pool(2);
  Gate first, second;
  std::mutex lock;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard guard(lock);
    order.push_back(std::move(what));
  };
  std::atomic<int> blocking{0};
  ASSERT_TRUE(pool.Post("busy", "busy", 1, [&] {
    blocking.fetch_add(1);
    first.Wait();
    record("busy 1");
  }));
  ASSERT_TRUE(pool.Post("busy", "busy", 2, [&] {
    blocking.fetch_add(1);
    second.Wait();
    record("busy 2");
  }));
  ASSERT_TRUE(Eventually([&] { return blocking.load() == 2; }));
  for (uint64_t i = 3; i <= 5; ++i) {
    ASSERT_TRUE(pool.Post("busy", "busy", i, [&, i] {
      record("busy " + std::to_string(i));
      first.Wait();
    }));
  }
  ASSERT_TRUE(pool.Post("quiet", "quiet", 6, [&] { record("quiet"); }));
  // One thread comes free while the busy caller still has a call running: the quiet caller's
  // call goes first, though it came last.
  second.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return order.size() >= 3;
  }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(order[0], "busy 2");
    EXPECT_EQ(order[1], "quiet");
    EXPECT_EQ(order[2], "busy 3") << "a caller's own calls keep their order";
  }
  first.Open();
  pool.Stop();
  EXPECT_EQ(order.size(), 6u);
}

TEST(CallPool, AGroupOfManyCallersHasItsShareOfThreadsAndNoMore) {
  // Eight threads, two a group: one user's ten connections keep two of them, and another
  // user's call runs at once, though it came last.
  CallPool pool(8, kPoolIdleEnd, 2);
  Gate gate;
  std::atomic<int> running{0}, most{0}, ran{0};
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Post("uid 65534", ":1." + std::to_string(i), i, [&] {
      const int now = running.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.Wait();
      running.fetch_sub(1);
      ran.fetch_add(1);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  std::atomic<bool> quiet{false};
  ASSERT_TRUE(pool.Post("uid 0", ":1.99", 99, [&] { quiet.store(true); }));
  EXPECT_TRUE(Eventually([&] { return quiet.load(); }, milliseconds(2000)))
      << "another group waited for a thread";
  // A connection of the group that leaves takes back its queued call and only that.
  EXPECT_EQ(pool.Drop(":1.9"), (std::vector<uint64_t>{9}));
  EXPECT_LE(pool.threads(), 8u);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(ran.load(), 9);
  EXPECT_EQ(most.load(), 2) << "the group held more than its share of threads";
}

TEST(CallPool, ADroppedCallersQueuedCallsNeverRun) {
  CallPool pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> blocking{false};
  ASSERT_TRUE(pool.Post("gone", "gone", 1, [&] {
    blocking.store(true);
    gate.Wait();
    ran.fetch_add(1);
  }));
  ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
  ASSERT_TRUE(pool.Post("gone", "gone", 2, [&] { ran.fetch_add(10); }));
  ASSERT_TRUE(pool.Post("gone", "gone", 3, [&] { ran.fetch_add(10); }));
  ASSERT_TRUE(pool.Post("other", "other", 4, [&] { ran.fetch_add(100); }));
  // The running call is not taken back; the two queued ones are, and only they.
  EXPECT_EQ(pool.Drop("gone"), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(pool.Drop("nobody").empty());
  gate.Open();
  pool.Stop();
  EXPECT_EQ(ran.load(), 101);
  EXPECT_FALSE(pool.Post("late", "late", 5, [] {})) << "a stopped pool takes nothing";
}

TEST(CallPool, IdleThreadsEndAndThePoolGrowsAgain) {
  CallPool pool(8, milliseconds(200));
  Gate gate;
  std::atomic<int> started{0};
  for (uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.Post("caller " + std::to_string(i), "caller " + std::to_string(i), i, [&] {
      started.fetch_add(1);
      gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 8; }));
  EXPECT_EQ(pool.threads(), 8u);
  gate.Open();
  // One caller keeps calling now and then: the thread idle last serves it, the others end.
  std::atomic<int> served{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.Post("steady", "steady", 100 + i, [&] { served.fetch_add(1); }));
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(Eventually([&] { return pool.threads() <= 2; }, milliseconds(2000)))
      << pool.threads() << " threads";
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }, milliseconds(2000)));
  EXPECT_EQ(served.load(), 40);
  ASSERT_TRUE(pool.Post("again", "again", 200, [&] { served.fetch_add(1); }));
  EXPECT_TRUE(Eventually([&] { return served.load() == 41; }));
}

}  // namespace
}  // namespace sivrek::daemon
