// A mutex and a condition variable on the threads library itself. The C++
// library's own would link its exception machinery into the program (their
// failures are thrown), and with it static initialisers that cost every run,
// a single image's too, an allocation and page faults before main.
#ifndef TAVELIN_THREAD_SYNC_H
#define TAVELIN_THREAD_SYNC_H

#include <pthread.h>

struct plain_mutex {
  pthread_mutex_t handle = PTHREAD_MUTEX_INITIALIZER;
  void lock() { pthread_mutex_lock(&handle); }
  void unlock() { pthread_mutex_unlock(&handle); }
  bool try_lock() { return pthread_mutex_trylock(&handle) == 0; }
};

struct plain_condition {
  pthread_cond_t handle = PTHREAD_COND_INITIALIZER;
  // held is locked by the caller, and again on return.
  void wait(plain_mutex &held) { pthread_cond_wait(&handle, &held.handle); }
  template <typename Predicate> void wait(plain_mutex &held, Predicate ready) {
    while (!ready())
      wait(held);
  }
  void notify_one() { pthread_cond_signal(&handle); }
  void notify_all() { pthread_cond_broadcast(&handle); }
};

// Holds a locked mutex until the end of the scope.
class held_lock {
public:
  explicit held_lock(plain_mutex &mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a mutex the caller has locked already.
  held_lock(plain_mutex &mutex, bool locked) : mutex_(mutex) {
    if (!locked)
      mutex_.lock();
  }
  held_lock(const held_lock &) = delete;
  held_lock &operator=(const held_lock &) = delete;
  ~held_lock() { mutex_.unlock(); }

private:
  plain_mutex &mutex_;
};

#endif
