// Helper threads take no signals: a SIGINT or SIGTERM meant for the program must reach the thread
// that handles it, never a library's or a worker's.
#ifndef VELTO_QUIET_THREAD_H
#define VELTO_QUIET_THREAD_H

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace velto {

// std::thread(f, args...), started with every signal blocked (the new thread inherits the
// creator's mask, so the creator blocks them for the moment of creation).
template <typename F, typename... A>
std::thread quiet_thread(F &&f, A &&...args) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct restore {
    sigset_t *mask;
    ~restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore_mask{&before};
  return std::thread(std::forward<F>(f), std::forward<A>(args)...);
}

}  // namespace velto

#endif
