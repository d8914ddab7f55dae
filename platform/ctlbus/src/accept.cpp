// Accepting connections: the peer check, the connection slots, and shedding when descriptors run out.
#include "service_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace velto::bus {

namespace {

// Takes connections off the listening socket in bursts of at most kAcceptBurst. Each peer must
// pass the credential check and then get a slot before it is given a conn and served at once on
// the accepting worker; otherwise it is refused with a reason. When descriptors or memory run out,
// the workers' shared spare descriptor is given up briefly to refuse one peer.
void take_connection(worker *w, int fd) {
  cbus_service *svc = w->svc;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || !peer_allowed(svc, fd, cr)) {
    log_line(svc, "refused peer uid %u gid %u pid %d", unsigned(cr.uid), unsigned(cr.gid), int(cr.pid));
    refuse(fd, CBUS_RSP_PEER, "peer not allowed");
    return;
  }
  char reason[CBUS_REFUSAL_MAX];
  if (!take_slot(svc, cr.uid, cr.pid, reason, sizeof reason)) {
    refuse(fd, CBUS_RSP_BUSY, reason);
    return;
  }
  conn *c = new (std::nothrow) conn;
  if (!c) {
    // The slot is already counted, so without this the uid and process would stay charged for it.
    give_slot(svc, cr.uid, cr.pid);
    refuse(fd, CBUS_RSP_BUSY, "out of memory");
    return;
  }
  c->fd = fd;
  c->pid = cr.pid;
  c->uid = cr.uid;
  // Widened before multiplying: 5000 ms is 5000000000 ns, more than a 32-bit int holds.
  c->deadline = now_ns() + int64_t(svc->limits.request_timeout_ms) * 1000000;
  link_sorted(w->conns, c);
  serve_conn(w, c);
}

// Out of descriptors: accept with the spare one and refuse, so the backlog does not spin epoll.
void shed_connection(cbus_service *svc) {
  std::lock_guard<std::mutex> hold(svc->spare_mu);
  if (svc->spare_fd >= 0) close(svc->spare_fd);
  int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) refuse(fd, CBUS_RSP_BUSY, "out of descriptors");
  // If this fails, spare_fd is negative and the next call skips the close.
  svc->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  log_busy(svc);
}

}  // namespace

void accept_some(worker *w) {
  cbus_service *svc = w->svc;
  for (int i = 0; i < kAcceptBurst && !svc->stopping.load(std::memory_order_relaxed); ++i) {
    int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take_connection(w, fd);
      continue;
    }
    // These spoil one attempt, not the listening socket, but still use up a turn of the burst.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      shed_connection(svc);
    else if (errno != EAGAIN)
      log_line(svc, "accept: %s", strerror(errno));
    return;
  }
}

}  // namespace velto::bus
