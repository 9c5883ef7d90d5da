// Lock annotations that clang checks under -Wthread-safety, and the lock types
// they apply to. A field declared GUARDED_BY(mu_) may only be touched with mu_
// held, a function declared REQUIRES(mu_) only called with it held; the
// compiler proves both at every use. Other compilers see empty macros.
// libstdc++'s mutexes carry no annotations, so code whose locks are checked
// uses Mutex and SharedMutex below with their scoped lockers.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are locks.
#define CAPABILITY(name) TARNWICK_THREAD_ANNOTATION(capability(name))
/// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)

/// A field that is read with the lock held (shared is enough) and written with
/// it held exclusively.
#define GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(guarded_by(x))
/// A pointer whose pointee is guarded so.
#define PT_GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(pt_guarded_by(x))
/// Lock order: this lock is taken before those.
#define ACQUIRED_BEFORE(...) TARNWICK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNWICK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/// The caller holds the lock exclusively, or (SHARED) at least shared.
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWICK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// The function takes the lock and returns holding it.
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNWICK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
/// The function is called holding the lock and returns without it.
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNWICK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
/// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The caller does not hold the lock: the function takes it itself.
#define EXCLUDES(...) TARNWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function's body is not checked; for the few places whose safety the
/// analysis cannot see, each with a comment saying why it holds.
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnwick {

/// std::mutex with its operations annotated.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  Mutex(Mutex&&) = delete;
  Mutex& operator=(Mutex&&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

/// std::shared_mutex with its operations annotated: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  ~SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  SharedMutex(SharedMutex&&) = delete;
  SharedMutex& operator=(SharedMutex&&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

/// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  /// Takes over a lock the caller already holds (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

/// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

/// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tarnwick
