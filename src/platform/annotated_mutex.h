// A mutex whose use the compiler checks. Clang's thread-safety analysis (-Wthread-safety) knows
// which fields a Mutex guards (SIVREK_GUARDED_BY), which functions need it held
// (SIVREK_REQUIRES) and where it is taken and given back (MutexLock, or lock and unlock), and
// refuses a build that touches a guarded field without its lock. Other compilers see a plain
// std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define SIVREK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SIVREK_THREAD_ANNOTATION(x)
#endif

#define SIVREK_CAPABILITY(x) SIVREK_THREAD_ANNOTATION(capability(x))
#define SIVREK_SCOPED_CAPABILITY SIVREK_THREAD_ANNOTATION(scoped_lockable)
#define SIVREK_GUARDED_BY(x) SIVREK_THREAD_ANNOTATION(guarded_by(x))
#define SIVREK_REQUIRES(...) SIVREK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SIVREK_ACQUIRE(...) SIVREK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SIVREK_RELEASE(...) SIVREK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SIVREK_EXCLUDES(...) SIVREK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SIVREK_RETURN_CAPABILITY(x) SIVREK_THREAD_ANNOTATION(lock_returned(x))

namespace sivrek {

class SIVREK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SIVREK_ACQUIRE() { mutex_.lock(); }
  void unlock() SIVREK_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class SIVREK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SIVREK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() SIVREK_RELEASE() { mutex_.unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace sivrek
