// Signals: blocked in every thread, read from one signalfd, delivered to callbacks on a bus thread.
#include "service_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>

namespace velto::bus {
namespace {

// Signals are process-wide: one table, one signalfd, one queue of signals read but not yet
// delivered, shared by every service that delivers them.
struct signal_state {
  std::mutex mu;
  std::condition_variable cv;
  cbus_signal_cb cb[NSIG] = {};
  sigset_t set;
  int fd = -1;
  std::deque<int> queue;
  signal_state() { sigemptyset(&set); }
};

signal_state &signals() {
  static signal_state s;
  return s;
}

bool is_synchronous(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL ||
         signo == SIGTRAP || signo == SIGSYS;
}

void *signal_main(void *arg) {
  cbus_service *svc = static_cast<cbus_service *>(arg);
  signal_state &s = signals();
  std::unique_lock<std::mutex> hold(s.mu);
  while (!svc->sig_exit) {
    if (!s.queue.empty() && !svc->stopping.load(std::memory_order_acquire)) {
      int signo = s.queue.front();
      s.queue.pop_front();
      cbus_signal_cb cb = s.cb[signo];
      hold.unlock();
      if (cb) cb(signo);
      hold.lock();
      continue;
    }
    s.cv.wait(hold);
  }
  return nullptr;
}

// Moves the signals waiting in the signalfd to the queue for the signal threads.
void read_signals(int fd) {
  signalfd_siginfo info[16];
  ssize_t n = read(fd, info, sizeof info);
  if (n <= 0) return;
  signal_state &s = signals();
  std::lock_guard<std::mutex> hold(s.mu);
  for (size_t i = 0; i < size_t(n) / sizeof info[0]; ++i) s.queue.push_back(int(info[i].ssi_signo));
  s.cv.notify_all();
}

}  // namespace

sigset_t bus_signals() {
  std::lock_guard<std::mutex> hold(signals().mu);
  return signals().set;
}

bool start_signal_thread(cbus_service *svc) {
  if (!(svc->flags & CBUS_F_SIGNALS)) return true;
  svc->sig_thread = start_thread(&svc->sig_tid, signal_main, svc);
  if (!svc->sig_thread) log_line(svc, "cannot start the signal thread: %s", strerror(errno));
  return svc->sig_thread;
}

// This thread reads the signals (those sent to it before the start included) and waits for the
// stop; the callbacks run on the signal thread.
void wait_for_stop(cbus_service *svc) {
  uint64_t done_seen = 0;
  int64_t check_at = 0;
  int timeout = -1;
  for (;;) {
    int sig_fd = -1;
    if (svc->flags & CBUS_F_SIGNALS) {
      std::lock_guard<std::mutex> hold(signals().mu);
      sig_fd = signals().fd;
    }
    pollfd p[3] = {{svc->stop_fd, POLLIN, 0}, {svc->busy_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = poll(p, sig_fd >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (sig_fd >= 0 && (p[2].revents & POLLIN)) read_signals(sig_fd);
    timeout = watch_stuck(svc, (p[1].revents & POLLIN) != 0, &done_seen, &check_at);
    trim_heap(svc);
  }
}

void end_signal_thread(cbus_service *svc) {
  if (!svc->sig_thread) return;
  {
    std::lock_guard<std::mutex> hold(signals().mu);
    svc->sig_exit = true;
    signals().cv.notify_all();
  }
  pthread_join(svc->sig_tid, nullptr);
  svc->sig_thread = false;
}

}  // namespace velto::bus

using namespace velto::bus;

extern "C" {

int cbus_signal(int signo, cbus_signal_cb cb) {
  if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP || is_synchronous(signo)) {
    errno = EINVAL;
    return -1;
  }
  signal_state &s = signals();
  std::lock_guard<std::mutex> hold(s.mu);
  sigset_t one, next = s.set, before;
  sigemptyset(&one);
  if (sigaddset(&one, signo) != 0 || sigaddset(&next, signo) != 0) return -1;  // glibc's own
  if (int err = pthread_sigmask(SIG_BLOCK, &one, &before)) {
    errno = err;
    return -1;
  }
  int fd = signalfd(s.fd, &next, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    // Not taken: the signal keeps the effect it had, instead of waiting blocked for good.
    const int err = errno;
    if (!sigismember(&before, signo)) pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    errno = err;
    return -1;
  }
  s.fd = fd;
  s.set = next;
  s.cb[signo] = cb;
  return 0;
}

}  // extern "C"
