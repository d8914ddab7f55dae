// Request threads: the event loop, the stop phase, threads added and retired.
#include "service_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velto::bus {

thread_local cbus_service *tls_service = nullptr;
thread_local worker *tls_worker = nullptr;
char stop_tag;

namespace {

// epoll data of the other shared descriptors.
char listen_tag, pool_tag, waiting_tag;

void *worker_main(void *arg);
void drop_thread(worker &w);

size_t guard_size() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

// A request thread's stack mapping: the guard page and the stack above it.
size_t stack_mapping() { return guard_size() + kThreadStack; }

// A stack for a request thread, with a guard page below it; null if none could be mapped. The C
// library keeps the stacks of ended threads that it made itself for later threads (glibc up to
// 40 MiB of them), each with the pages its thread used at the top still resident, so that after a
// burst of extra request threads a dozen or more stayed held. One of ours goes back to the system
// as soon as its thread is joined.
void *map_stack() {
  void *base = mmap(nullptr, stack_mapping(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(base, guard_size(), PROT_NONE) != 0) {
    munmap(base, stack_mapping());
    return nullptr;
  }
  return base;
}

// A request thread's read buffer, a mapping of its own like its stack. From the heap it took
// whatever hole the heap had when its thread was added, and a thread that outlived a burst kept
// that hole's pages, and those around it, held.
char *map_scratch() {
  void *p = mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

// A connection taken from the pool goes on where it stood.
void resume(worker *w, conn *c) {
  if (c->sending) {
    if (watch(w, c, EPOLLOUT)) flush_reply(w, c);
    else close_conn(w, c);
  } else {
    serve_conn(w, c);
  }
}

void run_events(worker *w, epoll_event *ev, int n) {
  cbus_service *svc = w->svc;
  w->lent = false;
  for (int i = 0; i < n; ++i) {
    void *tag = ev[i].data.ptr;
    if (tag == &stop_tag) continue;
    if (tag == &listen_tag) {
      accept_some(w);
      continue;
    }
    if (tag == &pool_tag) {
      if (svc->stopping.load(std::memory_order_relaxed)) continue;  // finish() takes them
      if (conn *c = take_ready(w)) resume(w, c);
      continue;
    }
    if (tag == &waiting_tag) {
      if (conn *c = take_waiting(svc)) run_turns(w, c);
      continue;
    }
    if (w->lent) continue;  // the connection went to the pool, or was taken from it and closed
    conn *c = static_cast<conn *>(tag);
    if (c->sending)
      flush_reply(w, c);
    else if (!svc->stopping.load(std::memory_order_relaxed))
      serve_conn(w, c);  // after a stop nothing more is read; the stop phase refuses it
  }
}

// After a stop: whatever was not read whole is told that the service is going away; replies
// being sent are finished or time out.
void finish(worker *w) {
  cbus_service *svc = w->svc;
  epoll_ctl(w->ep, EPOLL_CTL_DEL, svc->listen_fd, nullptr);
  epoll_ctl(w->ep, EPOLL_CTL_DEL, svc->stop_fd, nullptr);
  epoll_ctl(w->ep, EPOLL_CTL_DEL, svc->pool_ep, nullptr);
  epoll_ctl(w->ep, EPOLL_CTL_DEL, svc->waiting_fd, nullptr);
  refuse_waiting(svc);
  // What threads lent stays ours: a thread still in a handler takes what it lends itself later.
  {
    std::lock_guard<std::mutex> hold(svc->pool_mu);
    while (svc->pool.head) take_pooled(w, svc->pool.head);
  }
  for (conn *c = w->conns.head, *next; c; c = next) {
    next = c->next;
    if (c->sending && !watch(w, c, EPOLLOUT)) close_conn(w, c);
  }
  for (;;) {
    int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    refuse(fd, CBUS_RSP_SHUTDOWN, "shutting down");
  }
  for (conn *c = w->conns.head, *next; c; c = next) {
    next = c->next;
    if (!c->sending) refuse_conn(w, c, CBUS_RSP_SHUTDOWN, "shutting down");
  }
  epoll_event ev[kMaxEvents];
  while (w->conns.head) {
    int n = epoll_wait(w->ep, ev, kMaxEvents, wait_ms(w));
    if (n > 0) run_events(w, ev, n);
    expire(w, now_ns());
  }
}

// Joins a thread that has ended (or never started) and frees what it held.
void drop_thread(worker &w) {
  if (w.started) pthread_join(w.tid, nullptr);
  w.started = false;
  if (w.stack) munmap(w.stack, stack_mapping());  // the thread is gone: nothing runs on it
  w.stack = nullptr;
  if (w.ep >= 0) close(w.ep);
  w.ep = -1;
  if (w.scratch) munmap(w.scratch, kScratch);
  w.scratch = nullptr;
}

// An idle thread beyond the base count ends. Its share of the listening socket goes first; a
// connection already waiting keeps it, so that none is left in a set that nobody watches.
bool retire(worker *w) {
  cbus_service *svc = w->svc;
  epoll_ctl(w->ep, EPOLL_CTL_DEL, svc->listen_fd, nullptr);
  pollfd p{svc->listen_fd, POLLIN, 0};
  bool waiting = poll(&p, 1, 0) != 0;
  std::lock_guard<std::mutex> hold(svc->mu);
  if (waiting || svc->stopping.load(std::memory_order_relaxed) || svc->live_workers <= svc->workers) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listen_tag;
    epoll_ctl(w->ep, EPOLL_CTL_ADD, svc->listen_fd, &ev);
    return false;
  }
  svc->live_workers--;
  svc->live_threads.store(svc->live_workers, std::memory_order_relaxed);
  w->retired = true;
  svc->cv.notify_all();
  svc->trim_due.store(true, std::memory_order_relaxed);  // what its handlers freed goes back too
  note_all_busy(svc);  // wakes the thread in cbus_start, which joins this one
  return true;
}

void *worker_main(void *arg) {
  worker *w = static_cast<worker *>(arg);
  cbus_service *svc = w->svc;
  tls_service = svc;
  tls_worker = w;
  pthread_setname_np(pthread_self(), "cbus-request");
  epoll_event ev[kMaxEvents];
  w->idle_since = now_ns();
  while (!svc->stopping.load(std::memory_order_acquire)) {
    int timeout = wait_ms(w);
    bool spare = svc->live_threads.load(std::memory_order_relaxed) > svc->workers;
    if (spare && (timeout < 0 || timeout > kRetireMs)) timeout = kRetireMs;
    int n = epoll_wait(w->ep, ev, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      log_line(svc, "epoll_wait: %s", strerror(errno));
      break;
    }
    int64_t now = now_ns();
    if (n > 0) {
      run_events(w, ev, n);
      w->idle_since = now = now_ns();
    }
    expire(w, now);
    if (n == 0 && spare && !w->conns.head && now - w->idle_since >= int64_t(kRetireMs) * 1000000) {
      if (retire(w)) {
        tls_worker = nullptr;
        return nullptr;
      }
      w->idle_since = now;
    }
  }
  finish(w);
  tls_worker = nullptr;
  std::lock_guard<std::mutex> hold(svc->mu);
  svc->live_workers--;
  svc->cv.notify_all();
  return nullptr;
}

}  // namespace

// Starts one more request thread. Call with svc->mu held and the bus's signals blocked.
bool add_thread(cbus_service *svc) {
  reap_retired(svc);
  worker &w = svc->threads.emplace_back();
  w.svc = svc;
  w.ep = epoll_create1(EPOLL_CLOEXEC);
  w.scratch = map_scratch();
  w.stack = map_stack();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listen_tag;
  bool ok = w.ep >= 0 && w.scratch && w.stack && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->listen_fd, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.ptr = &stop_tag;
  ok = ok && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->stop_fd, &ev) == 0;
  ev.data.ptr = &pool_tag;
  ok = ok && svc->pool_ep >= 0 && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->pool_ep, &ev) == 0;
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &waiting_tag;
  ok = ok && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->waiting_fd, &ev) == 0;
  if (!ok || !start_thread(&w.tid, worker_main, &w, w.stack)) {
    int err = errno;
    drop_thread(w);
    svc->threads.pop_back();
    errno = err;
    return false;
  }
  w.started = true;
  svc->live_workers++;
  svc->live_threads.store(svc->live_workers, std::memory_order_relaxed);
  return true;
}

// Joins the threads that retired and frees what they held. Call with svc->mu held.
void reap_retired(cbus_service *svc) {
  for (auto it = svc->threads.begin(); it != svc->threads.end();) {
    if (!it->retired) {
      ++it;
      continue;
    }
    drop_thread(*it);
    it = svc->threads.erase(it);
  }
}

// False with errno set: pthread functions return their error rather than set it.
bool start_thread(pthread_t *tid, void *(*fn)(void *), void *arg, void *stack) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    if (stack)
      err = pthread_attr_setstack(&attr, static_cast<char *>(stack) + guard_size(), kThreadStack);
    else
      pthread_attr_setstacksize(&attr, kThreadStack);
    if (err == 0) err = pthread_create(tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
  }
  if (err != 0) errno = err;
  return err == 0;
}

// Starts the base request threads and the signal thread, with the signals that callbacks are
// registered for blocked in each. Call with svc->mu held.
bool start_threads(cbus_service *svc) {
  sigset_t block = bus_signals(), old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool ok = (svc->pool_ep = epoll_create1(EPOLL_CLOEXEC)) >= 0;
  for (int i = 0; i < svc->workers && ok; ++i) {
    ok = add_thread(svc);
    if (!ok) log_line(svc, "cannot start a request thread: %s", strerror(errno));
  }
  ok = ok && start_signal_thread(svc);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// After the stop: no thread starts any more, so every one is joined.
void join_threads(cbus_service *svc) {
  std::list<worker> threads;
  {
    std::lock_guard<std::mutex> hold(svc->mu);
    threads.swap(svc->threads);
  }
  for (worker &w : threads) drop_thread(w);
  refuse_waiting(svc);  // any that a thread set waiting as the stop came
  if (svc->pool_ep >= 0) close(svc->pool_ep);  // empty: the last thread to finish took the rest
  svc->pool_ep = -1;
}

}  // namespace velto::bus
