// Reading a request whole, then handing it to the handler on the thread that read it.
#include "service_internal.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>

namespace velto::bus {

namespace {

// Copies bytes of the request frame into c; false when the frame is refused (c is then closed).
bool take_bytes(worker *w, conn *c, const char *p, size_t n) {
  cbus_service *svc = w->svc;
  switch (cbus_req_feed(c->rd, p, n, svc->limits.max_request)) {
    case cbus_read::more:
    case cbus_read::whole:
      return true;
    case cbus_read::malformed:
      log_line(svc, "malformed request frame from pid %d, dropped", int(c->pid));
      refuse_conn(w, c, CBUS_RSP_MALFORMED, "malformed request");
      return false;
    case cbus_read::too_large:
      log_line(svc, "request of %llu bytes from pid %d is over the %llu-byte cap, dropped",
               (unsigned long long)c->rd.hdr.body_len, int(c->pid),
               (unsigned long long)svc->limits.max_request);
      refuse_conn(w, c, CBUS_RSP_TOO_LARGE, "request too large");
      return false;
    case cbus_read::no_memory:
      log_line(svc, "no memory for a request of %llu bytes, dropped",
               (unsigned long long)c->rd.hdr.body_len);
      refuse_conn(w, c, CBUS_RSP_BUSY, "out of memory");
      return false;
  }
  return false;
}

got read_request(worker *w, conn *c) {
  for (;;) {
    // Past the header, no more than the frame's rest: bytes after it stay unread.
    size_t want = kScratch;
    if (c->rd.got >= kCbusReqHdr) want = std::min<uint64_t>(want, cbus_req_wanted(c->rd));
    ssize_t n = recv(c->fd, w->scratch, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return got::more;
      close_conn(w, c);
      return got::closed;
    }
    if (n == 0) {
      // Nothing at all is a probe (ctlbus list, a live check); quietly closed.
      if (c->rd.got > 0) log_line(w->svc, "request from pid %d cut short, dropped", int(c->pid));
      close_conn(w, c);
      return got::closed;
    }
    if (!take_bytes(w, c, w->scratch, size_t(n))) return got::closed;
    if (c->rd.got >= kCbusReqHdr && cbus_req_wanted(c->rd) == 0) return got::whole;
    if (size_t(n) < want) return got::more;  // drained; epoll says when more comes
  }
}

// The handler of c, on this thread; c stays the caller's to delete.
void run_handler(worker *w, conn *c) {
  cbus_service *svc = w->svc;
  lend(w);
  give_slot(svc, c->uid, c->pid);
  cbus_io *io = new (std::nothrow) cbus_io{svc,     svc->limits.max_reply, c->fd, c->rd.body, c->rd.hdr.body_len,
                                           nullptr, 0,    0,     false,  c->uid, c->pid};
  if (!io) {
    log_line(svc, "no memory for a request handle, dropped");
    refuse(c->fd, CBUS_RSP_BUSY, "out of memory");
    return;
  }
  c->rd.body = nullptr;
  // A request must not wait because every thread is in a handler (blocked on a lock, say).
  // The count is sequentially consistent with busy_noted (see growth.cpp).
  if (svc->in_handler.fetch_add(1) + 1 >= svc->live_threads.load(std::memory_order_relaxed)) note_busy(svc);
  // From here fd is the handler's: the bus never touches it again (it may already be reused).
  svc->handler(c->rd.command, io, c->fd);
  svc->handlers_done.fetch_add(1, std::memory_order_relaxed);
  svc->in_handler.fetch_sub(1, std::memory_order_relaxed);
}

// The request is whole: it leaves the bus's hands and the handler runs on this thread, now or,
// when it must wait for a turn, on the thread whose handler's end lets it start.
void dispatch(worker *w, conn *c) {
  if (c->rd.hdr.magic == CBUS_SUB_MAGIC) {
    subscribe(w, c);
    return;
  }
  unlink_conn(w->conns, c);
  if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
  c->registered = false;
  c->command = std::hash<std::string_view>{}(std::string_view(c->rd.command, c->rd.hdr.command_len));
  if (begin_turn(w->svc, c)) run_turns(w, c);
}

}  // namespace

void run_turns(worker *w, conn *c) {
  while (c) {
    run_handler(w, c);
    conn *next = end_turn(w->svc, c);
    delete c;
    c = next;
  }
}

void serve_conn(worker *w, conn *c) {
  switch (read_request(w, c)) {
    case got::whole: dispatch(w, c); break;
    case got::more:
      if (!c->registered && !watch(w, c, EPOLLIN)) close_conn(w, c);
      break;
    case got::closed: break;
  }
}

}  // namespace velto::bus
