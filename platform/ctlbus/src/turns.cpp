// Turns in handlers. The service runs up to thread_cap requests in handlers for anyone, and
// kReserve more for newcomers: requests whose process has none in a handler and whose command has
// none either. Past the cap, any other request read whole waits here, its slot held, and starts in
// the order they came as handlers end. So slow requests of one process, or of one command, never
// take the last threads: a request of another process for another command is read and answered
// meanwhile. The process alone would not tell a storm on an appliance, where nearly every client
// is a short-lived root process that makes one call: there a storm is many processes sending the
// same command, which then mostly wait on the same lock of the service anyway.
#include "service_internal.h"

#include <unistd.h>

#include <algorithm>

namespace velto::bus {

int thread_cap(const cbus_service *svc) { return std::max(svc->workers, kMaxThreads); }

namespace {

// Under turns_mu: whether a request of pid and command may start now.
bool may_start(const cbus_service *svc, pid_t pid, uint64_t command) {
  const size_t n = svc->turns.size(), cap = size_t(thread_cap(svc));
  if (n < cap) return true;
  if (n >= cap + kReserve) return false;
  for (const turn &t : svc->turns)
    if (t.pid == pid || t.command == command) return false;
  return true;
}

// Under turns_mu: the first waiting request that may start, or null.
conn *first_startable(const cbus_service *svc, conn *from) {
  for (conn *c = from; c; c = c->next)
    if (may_start(svc, c->pid, c->command)) return c;
  return nullptr;
}

// Under turns_mu: the first waiting request that may start, taken, with an idle thread told when
// another may start beside it. Null when none may, or after the stop (the stop refuses them).
conn *take_startable(cbus_service *svc) {
  if (svc->stopping.load(std::memory_order_relaxed)) return nullptr;
  conn *c = first_startable(svc, svc->waiting.head);
  if (!c) return nullptr;
  conn *after = c->next;
  unlink_conn(svc->waiting, c);
  svc->turns.push_back({c->pid, c->command});
  if (first_startable(svc, after)) {
    uint64_t one = 1;
    ssize_t ignored = write(svc->waiting_fd, &one, sizeof one);
    (void)ignored;
  }
  return c;
}

}  // namespace

bool begin_turn(cbus_service *svc, conn *c) {
  std::lock_guard<std::mutex> hold(svc->turns_mu);
  if (may_start(svc, c->pid, c->command)) {
    svc->turns.push_back({c->pid, c->command});
    return true;
  }
  c->deadline = INT64_MAX;  // a request read whole has no deadline: it waits at the end
  link_sorted(svc->waiting, c);
  return false;
}

conn *end_turn(cbus_service *svc, const conn *done) {
  std::lock_guard<std::mutex> hold(svc->turns_mu);
  auto it = std::find_if(svc->turns.begin(), svc->turns.end(),
                         [done](const turn &t) { return t.pid == done->pid && t.command == done->command; });
  if (it != svc->turns.end()) {
    *it = svc->turns.back();
    svc->turns.pop_back();
  }
  return svc->waiting.head ? take_startable(svc) : nullptr;
}

conn *take_waiting(cbus_service *svc) {
  uint64_t n;
  ssize_t ignored = read(svc->waiting_fd, &n, sizeof n);  // a semaphore: one for this thread
  (void)ignored;
  std::lock_guard<std::mutex> hold(svc->turns_mu);
  return take_startable(svc);
}

void refuse_waiting(cbus_service *svc) {
  conn_list waiting;
  {
    std::lock_guard<std::mutex> hold(svc->turns_mu);
    std::swap(waiting, svc->waiting);
  }
  while (conn *c = waiting.head) {
    unlink_conn(waiting, c);
    refuse(c->fd, CBUS_RSP_SHUTDOWN, "shutting down");
    give_slot(svc, c->uid, c->pid);
    delete c;
  }
}

}  // namespace velto::bus
