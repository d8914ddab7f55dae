// The events thread: one per service, started with the first subscriber, writes out what
// publishers queued without blocking, so a subscriber that stops reading costs its own queue and
// nothing else, and is cut once it has kept its queue full for too long.
#include "service_internal.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velto::bus {

namespace {

char wake_tag;

void drop_subscriber(cbus_service *svc, std::unique_ptr<subscriber> &s) {
  epoll_ctl(svc->events.ep, EPOLL_CTL_DEL, s->fd, nullptr);
  close(s->fd);
  give_slot(svc, s->uid, s->pid);
  s.reset();
}

bool arm(event_hub &h, subscriber *s, bool out) {
  epoll_event ev{};
  ev.events = EPOLLRDHUP | (out ? EPOLLOUT : 0u);
  ev.data.ptr = s;
  return epoll_ctl(h.ep, EPOLL_CTL_MOD, s->fd, &ev) == 0;
}

// Writes what s has queued until its socket is full. False when the subscriber is gone.
bool flush(cbus_service *svc, subscriber *s) {
  event_hub &h = svc->events;
  for (;;) {
    queued_event *e;
    {
      std::lock_guard<std::mutex> hold(s->mu);
      if (s->queue.empty()) {
        if (s->dropped == 0) break;
        // Lost events with nothing after them yet: a frame of its own says so.
        cbus_evt_hdr hdr{CBUS_EVT_MAGIC, 0, 0, s->dropped};
        s->queue.push_back(queued_event{hdr, nullptr});
        s->dropped = 0;
      }
      e = &s->queue.front();
    }
    const std::string *p = e->payload.get();
    iovec iov[2] = {{reinterpret_cast<char *>(&e->hdr), sizeof e->hdr},
                    {p ? const_cast<char *>(p->data()) : nullptr, p ? p->size() : 0}};
    size_t total = sizeof e->hdr + (p ? p->size() : 0);
    int i = 0;
    size_t off = s->off;
    if (off >= iov[0].iov_len) {
      off -= iov[0].iov_len;
      i = 1;
    }
    iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + off;
    iov[i].iov_len -= off;
    msghdr msg{};
    msg.msg_iov = iov + i;
    msg.msg_iovlen = 2 - i;
    ssize_t n = sendmsg(s->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!s->blocked && !arm(h, s, true)) return false;
        s->blocked = true;
        return true;
      }
      return false;
    }
    s->off += size_t(n);
    if (s->off < total) continue;
    s->off = 0;
    std::lock_guard<std::mutex> hold(s->mu);
    s->queue.pop_front();
    s->full_since = 0;  // it takes events: the clock of a full queue starts again
  }
  if (s->blocked && !arm(h, s, false)) return false;
  s->blocked = false;
  return true;
}

// Cuts subscribers whose queue has been full for the limit; returns ms to the next such moment.
int cut_stalled(cbus_service *svc, int64_t now) {
  event_hub &h = svc->events;
  int64_t limit = int64_t(svc->limits.subscriber_timeout_ms) * 1000000, next = INT64_MAX;
  std::lock_guard<std::mutex> hold(h.mu);
  for (auto &s : h.subs) {
    if (!s) continue;
    int64_t since;
    {
      std::lock_guard<std::mutex> q(s->mu);
      since = s->full_since;
    }
    if (since == 0) continue;
    if (now - since >= limit) {
      log_line(svc, "subscriber pid %d took no event for %d ms with its queue full, cut", int(s->pid),
               svc->limits.subscriber_timeout_ms);
      drop_subscriber(svc, s);
    } else {
      next = std::min(next, since + limit);
    }
  }
  h.subs.erase(std::remove(h.subs.begin(), h.subs.end(), nullptr), h.subs.end());
  if (next == INT64_MAX) return -1;
  return int(std::min<int64_t>((next - now) / 1000000 + 1, INT32_MAX));
}

void remove_subscriber(cbus_service *svc, subscriber *gone) {
  event_hub &h = svc->events;
  std::lock_guard<std::mutex> hold(h.mu);
  for (auto it = h.subs.begin(); it != h.subs.end(); ++it) {
    if (it->get() != gone) continue;
    drop_subscriber(svc, *it);
    h.subs.erase(it);
    return;
  }
}

// The service is stopping: each subscriber gets what its socket still takes of its queue, then is
// told so (when that was all) and closed.
void close_all(cbus_service *svc) {
  event_hub &h = svc->events;
  std::lock_guard<std::mutex> hold(h.mu);
  for (auto &s : h.subs) {
    if (!s) continue;
    bool sent = flush(svc, s.get()) && !s->blocked;
    if (sent) send_frame(s->fd, CBUS_RSP_SHUTDOWN, "shutting down", 13);
    drop_subscriber(svc, s);
  }
  h.subs.clear();
}

void *events_main(void *arg) {
  cbus_service *svc = static_cast<cbus_service *>(arg);
  event_hub &h = svc->events;
  pthread_setname_np(pthread_self(), "cbus-events");
  epoll_event ev[kMaxEvents];
  std::vector<subscriber *> gone, all;
  int timeout = -1;
  // Only this thread frees subscribers, so it uses them without the hub's lock, and publishers
  // never wait for a send.
  while (!svc->stopping.load(std::memory_order_acquire)) {
    int n = epoll_wait(h.ep, ev, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      log_line(svc, "epoll_wait: %s", strerror(errno));
      break;
    }
    bool woken = false;
    gone.clear();
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.ptr == &stop_tag) continue;
      if (ev[i].data.ptr == &wake_tag) {
        woken = true;
        continue;
      }
      subscriber *s = static_cast<subscriber *>(ev[i].data.ptr);
      // A subscriber sends nothing after its subscription: a hang-up or an error ends it.
      if ((ev[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || !flush(svc, s)) gone.push_back(s);
    }
    if (woken) {
      uint64_t count;
      ssize_t ignored = read(h.wake_fd, &count, sizeof count);
      (void)ignored;
      // Cleared before the scan: an event appended after it wakes this thread again.
      h.wake_pending.store(false, std::memory_order_seq_cst);
      all.clear();
      {
        std::lock_guard<std::mutex> hold(h.mu);
        for (auto &s : h.subs) all.push_back(s.get());
      }
      for (subscriber *s : all)
        if (!s->blocked && std::find(gone.begin(), gone.end(), s) == gone.end() && !flush(svc, s))
          gone.push_back(s);
    }
    for (subscriber *s : gone) remove_subscriber(svc, s);
    timeout = cut_stalled(svc, now_ns());
  }
  close_all(svc);
  return nullptr;
}

}  // namespace

void wake_events(event_hub &h) {
  if (h.wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  ssize_t ignored = write(h.wake_fd, &one, sizeof one);
  (void)ignored;
}

bool start_events(cbus_service *svc) {
  event_hub &h = svc->events;
  h.ep = epoll_create1(EPOLL_CLOEXEC);
  h.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_tag;
  bool ok = h.ep >= 0 && h.wake_fd >= 0 && epoll_ctl(h.ep, EPOLL_CTL_ADD, h.wake_fd, &ev) == 0;
  ev.data.ptr = &stop_tag;
  ok = ok && epoll_ctl(h.ep, EPOLL_CTL_ADD, svc->stop_fd, &ev) == 0;
  // Request threads block the bus's signals already, and this thread inherits that.
  ok = ok && start_thread(&h.tid, events_main, svc);
  if (!ok) {
    int err = errno;
    if (h.ep >= 0) close(h.ep);
    if (h.wake_fd >= 0) close(h.wake_fd);
    h.ep = h.wake_fd = -1;
    errno = err;
  }
  h.started = ok;
  return ok;
}

// After the request threads are joined: nothing subscribes any more.
void end_events(cbus_service *svc) {
  event_hub &h = svc->events;
  bool started;
  {
    std::lock_guard<std::mutex> hold(h.mu);
    started = h.started;
  }
  if (started) pthread_join(h.tid, nullptr);
  close_all(svc);
  if (h.ep >= 0) close(h.ep);
  if (h.wake_fd >= 0) close(h.wake_fd);
  h.ep = h.wake_fd = -1;
  h.started = false;
}

}  // namespace velto::bus
