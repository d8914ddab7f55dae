// Threads added while every request thread is in a handler that does not end (blocked on a lock
// of the service, say), watched by the thread that waits in cbus_start.
#include "service_internal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace velto::bus {

// Wakes the thread in cbus_start: every request thread may be in a handler, or one retired.
void note_all_busy(cbus_service *svc) {
  uint64_t one = 1;
  ssize_t ignored = write(svc->busy_fd, &one, sizeof one);
  (void)ignored;
}

// A dispatch that made every request thread busy. Under a steady load of short requests most
// dispatches do, so only the first since the watcher last looked wakes it.
void note_busy(cbus_service *svc) {
  if (!svc->busy_noted.exchange(true)) note_all_busy(svc);
}

namespace {

// Whether every request thread is in a handler. Clearing busy_noted before the count is read
// (both sequentially consistent, as in dispatch) means a dispatch the count misses wakes the
// watcher again. While every thread stays busy the watcher looks on its own, so nobody tells it.
// Call with svc->mu held.
bool all_busy(cbus_service *svc) {
  svc->busy_noted.store(false);
  bool all = svc->in_handler.load() >= svc->live_workers;
  if (all) svc->busy_noted.store(true);
  return all;
}

}  // namespace

// The thread in cbus_start watches for request threads that are all in handlers that do not end:
// once none has finished one for kStuckMs, one more thread takes what comes next, up to the bound.
// Returns the poll timeout until the next look (-1: nothing to watch).
int watch_stuck(cbus_service *svc, bool woken, uint64_t *done_seen, int64_t *check_at) {
  int64_t now = now_ns();
  if (woken) {
    uint64_t n;
    ssize_t ignored = read(svc->busy_fd, &n, sizeof n);
    (void)ignored;
    std::lock_guard<std::mutex> hold(svc->mu);
    reap_retired(svc);
    if (*check_at == 0 && all_busy(svc)) {
      *done_seen = svc->handlers_done.load(std::memory_order_relaxed);
      *check_at = now + int64_t(kStuckMs) * 1000000;
    }
  }
  if (*check_at == 0) return -1;
  if (now < *check_at) return int((*check_at - now + 999999) / 1000000);
  {
    std::lock_guard<std::mutex> hold(svc->mu);
    if (svc->stopping.load(std::memory_order_relaxed) || !all_busy(svc)) {
      *check_at = 0;
      return -1;
    }
    uint64_t done = svc->handlers_done.load(std::memory_order_relaxed);
    if (done == *done_seen && svc->live_workers < thread_cap(svc) + kReserve && !add_thread(svc))
      log_line(svc, "cannot start a request thread: %s", strerror(errno));
    *done_seen = done;
  }
  *check_at = now + int64_t(kStuckMs) * 1000000;
  return kStuckMs;
}

}  // namespace velto::bus
