// Connections a thread holds, in deadline order, and the pool where a thread in a handler lends them.
#include "service_internal.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velto::bus {

// Deadlines mostly grow, so the place is found from the tail.
void link_sorted(conn_list &l, conn *c) {
  conn *after = l.tail;
  while (after && after->deadline > c->deadline) after = after->prev;
  c->prev = after;
  c->next = after ? after->next : l.head;
  (c->next ? c->next->prev : l.tail) = c;
  (after ? after->next : l.head) = c;
}

void unlink_conn(conn_list &l, conn *c) {
  (c->prev ? c->prev->next : l.head) = c->next;
  (c->next ? c->next->prev : l.tail) = c->prev;
  c->prev = c->next = nullptr;
}

void close_conn(worker *w, conn *c) {
  unlink_conn(w->conns, c);
  // Explicitly: a sending connection's fd is a duplicate, and the epoll entry would outlive it.
  if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  reply_buffer_free(c->out, c->out_size);
  give_slot(w->svc, c->uid, c->pid, c->unsent);
  delete c;
}

void refuse_conn(worker *w, conn *c, uint32_t kind, const char *reason) {
  send_frame(c->fd, kind, reason, strlen(reason));
  close_conn(w, c);
}

bool watch(worker *w, conn *c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(w->ep, op, c->fd, &ev) != 0) return false;
  c->registered = true;
  return true;
}

namespace {

void note_pool_next(cbus_service *svc) {
  svc->pool_next.store(svc->pool.head ? svc->pool.head->deadline : INT64_MAX, std::memory_order_relaxed);
}

}  // namespace

// Hands every connection this thread holds to the pool, where an idle thread takes each up once
// it has something to read or room to send. One the pool cannot watch stays here.
void lend(worker *w) {
  if (!w->conns.head) return;
  cbus_service *svc = w->svc;
  w->lent = true;
  conn_list kept;
  std::lock_guard<std::mutex> hold(svc->pool_mu);
  while (conn *c = w->conns.head) {
    unlink_conn(w->conns, c);
    epoll_event ev{};
    ev.events = c->sending ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(svc->pool_ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      link_sorted(kept, c);
      continue;
    }
    if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    c->registered = false;
    link_sorted(svc->pool, c);
  }
  w->conns = kept;
  note_pool_next(svc);
}

// Moves c from the pool into this thread's hands. Call with pool_mu held.
conn *take_pooled(worker *w, conn *c) {
  cbus_service *svc = w->svc;
  epoll_ctl(svc->pool_ep, EPOLL_CTL_DEL, c->fd, nullptr);
  unlink_conn(svc->pool, c);
  note_pool_next(svc);
  link_sorted(w->conns, c);
  return c;
}

// A pooled connection that is readable (or writable), taken; null when there is none.
conn *take_ready(worker *w) {
  cbus_service *svc = w->svc;
  std::lock_guard<std::mutex> hold(svc->pool_mu);
  epoll_event ev;
  if (epoll_wait(svc->pool_ep, &ev, 1, 0) != 1) return nullptr;
  return take_pooled(w, static_cast<conn *>(ev.data.ptr));
}

namespace {

// Takes every pooled connection whose deadline is past now, to be expired with this thread's own.
void take_expired(worker *w, int64_t now) {
  cbus_service *svc = w->svc;
  if (svc->pool_next.load(std::memory_order_relaxed) > now) return;
  std::lock_guard<std::mutex> hold(svc->pool_mu);
  while (svc->pool.head && svc->pool.head->deadline <= now) take_pooled(w, svc->pool.head);
}

}  // namespace

void expire(worker *w, int64_t now) {
  take_expired(w, now);
  while (w->conns.head && w->conns.head->deadline <= now) {
    conn *c = w->conns.head;
    if (c->sending) {
      log_line(w->svc, "reply to pid %d not taken within %d ms, dropped", int(c->pid),
               w->svc->limits.request_timeout_ms);
      close_conn(w, c);
    } else {
      log_line(w->svc, "request from pid %d not whole within %d ms, dropped", int(c->pid),
               w->svc->limits.request_timeout_ms);
      refuse_conn(w, c, CBUS_RSP_DEADLINE, "request deadline passed");
    }
  }
}

int wait_ms(const worker *w) {
  int64_t next = w->svc->pool_next.load(std::memory_order_relaxed);
  if (w->conns.head) next = std::min(next, w->conns.head->deadline);
  if (next == INT64_MAX) return -1;
  int64_t left = next - now_ns();
  if (left <= 0) return 0;
  int64_t ms = (left + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace velto::bus
