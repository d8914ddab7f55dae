// Subscriptions: connections that stay open after a subscribe frame and get the events the service
// publishes. Publishers only append to bounded queues, which the events thread (events.cpp)
// writes out.
#include "service_internal.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

namespace velto::bus {

// The subscribe frame is whole: the connection leaves the request thread (and its deadline) and
// joins the subscribers, keeping its connection slot. The empty reply is sent before any event.
void subscribe(worker *w, conn *c) {
  cbus_service *svc = w->svc;
  event_hub &h = svc->events;
  unlink_conn(w->conns, c);
  if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
  c->registered = false;
  auto s = std::unique_ptr<subscriber>(new (std::nothrow) subscriber);
  std::lock_guard<std::mutex> hold(h.mu);
  const char *refusal = nullptr;
  uint32_t kind = CBUS_RSP_BUSY;
  if (svc->stopping.load(std::memory_order_acquire)) {
    refusal = "shutting down";
    kind = CBUS_RSP_SHUTDOWN;
  } else if (!s) {
    refusal = "out of memory";
  } else if (!h.started && !start_events(svc)) {
    log_line(svc, "cannot start the events thread: %s", strerror(errno));
    refusal = "cannot take subscriptions";
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.ptr = s.get();
  if (!refusal && epoll_ctl(h.ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) refusal = "cannot take subscriptions";
  if (refusal) {
    send_frame(c->fd, kind, refusal, strlen(refusal));
    close(c->fd);
    give_slot(svc, c->uid, c->pid);
    delete c;
    return;
  }
  s->fd = c->fd;
  s->pid = c->pid;
  s->uid = c->uid;
  s->event.assign(c->rd.command, c->rd.hdr.command_len);
  send_frame(c->fd, CBUS_RSP_REPLY, nullptr, 0);  // 16 bytes into an empty socket: they fit
  h.subs.push_back(std::move(s));
  delete c;
}

}  // namespace velto::bus

using namespace velto::bus;

extern "C" int cbus_publish(cbus_service *svc, const char *event, const char *data, uint64_t len) {
  size_t name_len = event ? strnlen(event, CBUS_COMMAND_MAX + 1) : 0;
  if (!svc || name_len == 0 || name_len > CBUS_COMMAND_MAX || (!data && len) || len > svc->limits.max_reply) {
    errno = EINVAL;
    return -1;
  }
  if (svc->stopping.load(std::memory_order_acquire)) {
    errno = ESHUTDOWN;
    return -1;
  }
  event_hub &h = svc->events;
  std::shared_ptr<const std::string> payload;
  int queued = 0;
  bool any = false;
  std::lock_guard<std::mutex> hold(h.mu);
  for (auto &s : h.subs) {
    if (!s->event.empty() && (s->event.size() != name_len || memcmp(s->event.data(), event, name_len) != 0))
      continue;
    if (!payload) {
      try {
        std::string p;
        p.reserve(name_len + len);
        p.append(event, name_len).append(data ? data : "", len);
        payload = std::make_shared<const std::string>(std::move(p));
      } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
      }
    }
    std::lock_guard<std::mutex> q(s->mu);
    if (s->queue.size() >= size_t(svc->limits.max_queued_events)) {
      if (s->full_since == 0) s->full_since = now_ns();
      s->dropped++;
      any = true;  // the events thread keeps the time of a full queue
      continue;
    }
    try {
      s->queue.push_back(queued_event{cbus_evt_hdr{CBUS_EVT_MAGIC, uint32_t(name_len), len, s->dropped}, payload});
    } catch (const std::bad_alloc &) {
      s->dropped++;
      continue;
    }
    s->dropped = 0;
    ++queued;
    any = true;
  }
  if (any) wake_events(h);
  return queued;
}
