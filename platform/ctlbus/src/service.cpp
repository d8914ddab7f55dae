// Service side of the bus. Each request thread has its own epoll set holding the shared listening
// socket (EPOLLEXCLUSIVE, so one idle thread wakes per connection) and the connections it accepted.
// A thread reads its connections without blocking and runs the handler itself once a request is
// whole, so a slow client costs a connection slot, never a thread, and no request changes threads.
// Before it runs a handler, a thread lends the other connections it holds to the service's pool,
// which every thread watches: a request never waits for another request's handler while a thread
// is idle.
#include "frame.h"
#include "request_reader.h"

#include <ctlbus.h>
#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kThreadStack = 2u << 20;  // handlers parse JSON recursively, to depth 1000
constexpr int kMaxWorkers = 256;
constexpr int kMaxThreads = 64;       // request threads with those started while all are in handlers
constexpr int kRetireMs = 2000;       // such a thread ends once idle this long
constexpr uint64_t kMaxRequestLimit = 256ull << 20;
constexpr int kMaxEvents = 64;
constexpr int kAcceptBurst = 1;  // accepts per wake-up: more would cost an EAGAIN each time
constexpr size_t kScratch = 64 * 1024;
static_assert(sizeof(cbus_rsp_hdr) == 16, "response header");

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A connection the bus holds: one being read, or one whose reply the socket could not take at
// once (then fd is the bus's own duplicate, so the handler may close its descriptor meanwhile).
struct conn {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  int64_t deadline = 0;
  conn *prev = nullptr, *next = nullptr;  // in deadline order, in a thread's list or the pool
  bool registered = false;                 // in the thread's epoll set
  cbus_req_reader rd;
  bool sending = false;
  char *out = nullptr;
  size_t out_len = 0, out_off = 0;
};

struct conn_list {
  conn *head = nullptr, *tail = nullptr;
};

struct worker {
  cbus_service *svc = nullptr;
  int ep = -1;
  pthread_t tid{};
  bool started = false;
  conn_list conns;
  bool lent = false;  // this batch of events lent connections: the rest of its entries are stale
  char *scratch = nullptr;
  int64_t idle_since = 0;
  bool retired = false;  // under the service's mu: ended, to be joined
};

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

thread_local cbus_service *tls_service = nullptr;  // set on request threads
thread_local worker *tls_worker = nullptr;

char listen_tag, stop_tag, pool_tag;  // epoll data of the shared descriptors

}  // namespace

struct cbus_service {
  std::string name;
  std::string path;
  int workers = 1;
  uint64_t flags = 0;
  cbus_handler handler = nullptr;
  cbus_limits limits{CBUS_MAX_REQUEST_DEFAULT, CBUS_MAX_REPLY_DEFAULT, CBUS_REQUEST_TIMEOUT_DEFAULT,
                     CBUS_MAX_CONNECTIONS_DEFAULT, CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT};
  uid_t owner = 0;
  bool has_group = false;
  gid_t group = 0;
  int listen_fd = -1;
  int stop_fd = -1;   // eventfd, written once at stop and never read: readable for everyone after
  int spare_fd = -1;  // given up to accept and refuse a connection when descriptors run out
  std::mutex spare_mu;
  dev_t sock_dev = 0;
  ino_t sock_ino = 0;
  bool sock_linked = false;

  std::mutex mu;
  std::condition_variable cv;
  enum { kCreated, kRunning, kDone } state = kCreated;
  std::atomic<bool> stopping{false};
  bool start_running = false;
  int live_workers = 0;
  std::list<worker> threads;           // under mu: started, and retired ones until joined
  std::atomic<int> live_threads{0};    // live_workers, read without mu
  std::atomic<int> in_handler{0};
  bool sig_exit = false;  // under signals().mu
  std::atomic<int> open_conns{0};
  std::atomic<int64_t> busy_logged{0};

  // Connection slots held by peers other than root, in all and per uid.
  struct peer_slots {
    int held = 0;
    int64_t last_refused = 0, last_logged = 0;
  };
  std::mutex peers_mu;
  int peer_conns = 0;                              // under peers_mu
  std::unordered_map<uid_t, peer_slots> peers;     // under peers_mu; only uids holding slots

  // Connections lent by threads that are running a handler, watched by pool_ep.
  int pool_ep = -1;
  std::mutex pool_mu;
  conn_list pool;                                 // under pool_mu
  std::atomic<int64_t> pool_next{INT64_MAX};      // the pool's first deadline
};

struct cbus_io {
  cbus_service *svc;
  uint64_t max_reply;
  int fd;
  char *body;  // NUL-terminated, or null for no body
  uint64_t body_len;
  char *out;   // response header room, then the reply
  uint64_t out_len, out_cap;
  bool replied;
};

namespace {

bool start_thread(pthread_t *tid, void *(*fn)(void *), void *arg);
void *worker_main(void *arg);
void drop_thread(worker &w);
void grow(cbus_service *svc);

__attribute__((format(printf, 2, 3))) void log_line(const cbus_service *svc, const char *fmt, ...) {
  char line[512];
  int n = snprintf(line, sizeof line, "ctlbus: %s: ", svc ? svc->name.c_str() : "-");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  size_t len = size_t(n) + (m < 0 ? 0 : std::min(size_t(m), sizeof line - n - 2));
  line[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
}

void send_frame(int fd, uint32_t kind, const char *data, size_t len) {
  cbus_rsp_hdr hdr{CBUS_RSP_MAGIC, kind, len};
  iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<char *>(data), len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t ignored = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// A refusal fits in an empty socket buffer, so it is sent without waiting, then fd is closed.
void refuse(int fd, uint32_t kind, const char *reason) {
  send_frame(fd, kind, reason, strlen(reason));
  close(fd);
}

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

// Connection slots. Root only counts against max_connections; any other uid also against its own
// cap and against the slots that are not kept for root, so one peer cannot take what others need.
int root_reserve(const cbus_limits &lim) { return lim.max_connections / 16; }

void log_busy(cbus_service *svc);

// A refusal of uid over its cap is logged once per burst: when it follows a second without one,
// and once a minute while refusals go on.
void log_peer_refused(cbus_service *svc, uid_t uid, cbus_service::peer_slots &p) {
  int64_t now = now_ns();
  bool burst = now - p.last_refused >= 1000000000;
  p.last_refused = now;
  if (!burst && now - p.last_logged < 60000000000) return;
  p.last_logged = now;
  log_line(svc, "uid %u holds %d connections, its limit: refusing more", unsigned(uid), p.held);
}

// Takes a slot for a connection of uid; false, with the reason a refusal gives, when it is over a cap.
bool take_slot(cbus_service *svc, uid_t uid, char *reason, size_t size) {
  const cbus_limits &lim = svc->limits;
  if (svc->open_conns.fetch_add(1, std::memory_order_relaxed) >= lim.max_connections) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_busy(svc);
    snprintf(reason, size, "too many connections");
    return false;
  }
  if (uid == 0) return true;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  auto it = svc->peers.find(uid);
  if (it != svc->peers.end() && it->second.held >= lim.max_connections_per_uid) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_peer_refused(svc, uid, it->second);
    snprintf(reason, size, "too many connections of uid %u", unsigned(uid));
    return false;
  }
  if (svc->peer_conns >= lim.max_connections - root_reserve(lim)) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_busy(svc);
    snprintf(reason, size, "too many connections");
    return false;
  }
  svc->peers[uid].held++;
  svc->peer_conns++;
  return true;
}

// A slot taken whatever the caps: a reply being sent was already let in.
void hold_slot(cbus_service *svc, uid_t uid) {
  svc->open_conns.fetch_add(1, std::memory_order_relaxed);
  if (uid == 0) return;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  svc->peers[uid].held++;
  svc->peer_conns++;
}

void give_slot(cbus_service *svc, uid_t uid) {
  svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
  if (uid == 0) return;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  auto it = svc->peers.find(uid);
  if (it == svc->peers.end()) return;
  svc->peer_conns--;
  if (--it->second.held == 0) svc->peers.erase(it);
}

void close_conn(worker *w, conn *c) {
  unlink_conn(w->conns, c);
  // Explicitly: a sending connection's fd is a duplicate, and the epoll entry would outlive it.
  if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  free(c->out);
  give_slot(w->svc, c->uid);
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

enum class got { more, whole, closed };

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

void note_pool_next(cbus_service *svc) {
  svc->pool_next.store(svc->pool.head ? svc->pool.head->deadline : INT64_MAX, std::memory_order_relaxed);
}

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

// Takes every pooled connection whose deadline is past now, to be expired with this thread's own.
void take_expired(worker *w, int64_t now) {
  cbus_service *svc = w->svc;
  if (svc->pool_next.load(std::memory_order_relaxed) > now) return;
  std::lock_guard<std::mutex> hold(svc->pool_mu);
  while (svc->pool.head && svc->pool.head->deadline <= now) take_pooled(w, svc->pool.head);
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

// The request is whole: it leaves the bus's hands and the handler runs on this thread.
void dispatch(worker *w, conn *c) {
  cbus_service *svc = w->svc;
  unlink_conn(w->conns, c);
  if (c->registered) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
  lend(w);
  give_slot(svc, c->uid);
  cbus_io *io = new (std::nothrow)
      cbus_io{svc, svc->limits.max_reply, c->fd, c->rd.body, c->rd.hdr.body_len, nullptr, 0, 0, false};
  if (!io) {
    log_line(svc, "no memory for a request handle, dropped");
    refuse(c->fd, CBUS_RSP_BUSY, "out of memory");
    delete c;
    return;
  }
  c->rd.body = nullptr;
  // A request must not wait because every thread is in a handler (blocked on a lock, say).
  if (svc->in_handler.fetch_add(1, std::memory_order_relaxed) + 1 >= svc->live_threads.load(std::memory_order_relaxed))
    grow(svc);
  // From here fd is the handler's: the bus never touches it again (it may already be reused).
  svc->handler(c->rd.command, io, c->fd);
  svc->in_handler.fetch_sub(1, std::memory_order_relaxed);
  delete c;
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

bool in_groups(int fd, gid_t want) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (groups[i] == want) return true;
      return false;
    }
    if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
}

bool peer_allowed(const cbus_service *svc, int fd, const ucred &cr) {
  if (cr.uid == 0 || cr.uid == svc->owner) return true;
  if (!svc->has_group) return false;
  return cr.gid == svc->group || in_groups(fd, svc->group);
}

void log_busy(cbus_service *svc) {
  int64_t now = now_ns(), last = svc->busy_logged.load(std::memory_order_relaxed);
  if (now - last < 1000000000 || !svc->busy_logged.compare_exchange_strong(last, now)) return;
  log_line(svc, "%d connections open, the limit: refusing more", svc->limits.max_connections);
}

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
  if (!take_slot(svc, cr.uid, reason, sizeof reason)) {
    refuse(fd, CBUS_RSP_BUSY, reason);
    return;
  }
  conn *c = new (std::nothrow) conn;
  if (!c) {
    give_slot(svc, cr.uid);
    refuse(fd, CBUS_RSP_BUSY, "out of memory");
    return;
  }
  c->fd = fd;
  c->pid = cr.pid;
  c->uid = cr.uid;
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
  svc->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  log_busy(svc);
}

void accept_some(worker *w) {
  cbus_service *svc = w->svc;
  for (int i = 0; i < kAcceptBurst && !svc->stopping.load(std::memory_order_relaxed); ++i) {
    int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take_connection(w, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      shed_connection(svc);
    else if (errno != EAGAIN)
      log_line(svc, "accept: %s", strerror(errno));
    return;
  }
}

void flush_reply(worker *w, conn *c) {
  while (c->out_off < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;  // the requester is gone
  }
  close_conn(w, c);
}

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

// Starts one more request thread. Call with svc->mu held and the bus's signals blocked.
bool add_thread(cbus_service *svc) {
  for (auto it = svc->threads.begin(); it != svc->threads.end();) {
    if (!it->retired) {
      ++it;
      continue;
    }
    drop_thread(*it);
    it = svc->threads.erase(it);
  }
  worker &w = svc->threads.emplace_back();
  w.svc = svc;
  w.ep = epoll_create1(EPOLL_CLOEXEC);
  w.scratch = static_cast<char *>(malloc(kScratch));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listen_tag;
  bool ok = w.ep >= 0 && w.scratch && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->listen_fd, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.ptr = &stop_tag;
  ok = ok && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->stop_fd, &ev) == 0;
  ev.data.ptr = &pool_tag;
  ok = ok && svc->pool_ep >= 0 && epoll_ctl(w.ep, EPOLL_CTL_ADD, svc->pool_ep, &ev) == 0;
  if (!ok || !start_thread(&w.tid, worker_main, &w)) {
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

// Joins a thread that has ended (or never started) and frees what it held.
void drop_thread(worker &w) {
  if (w.started) pthread_join(w.tid, nullptr);
  w.started = false;
  if (w.ep >= 0) close(w.ep);
  w.ep = -1;
  free(w.scratch);
  w.scratch = nullptr;
}

// Every request thread is in a handler: one more takes what comes next, up to the bound.
void grow(cbus_service *svc) {
  std::lock_guard<std::mutex> hold(svc->mu);
  if (svc->stopping.load(std::memory_order_relaxed) || svc->live_workers >= std::max(svc->workers, kMaxThreads) ||
      svc->in_handler.load(std::memory_order_relaxed) < svc->live_workers)
    return;
  if (!add_thread(svc)) log_line(svc, "cannot start a request thread: %s", strerror(errno));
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

bool start_thread(pthread_t *tid, void *(*fn)(void *), void *arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kThreadStack);
  int err = pthread_create(tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return err == 0;
}

bool make_dirs(const std::string &dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0755) == 0) {
      chmod(part.c_str(), 0755);  // not narrowed by the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The group setting: the first word of /etc/ctlbus/<service>.group, a group name or number.
void read_group(cbus_service *svc) {
  std::string file = std::string(VELTO_PATH("/etc/ctlbus/")) + svc->name + ".group";
  // Non-blocking, so that a FIFO there cannot hold the start.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_line(svc, "%s: %s, no group allowed", file.c_str(), strerror(errno));
    return;
  }
  // It widens access, so only root may be able to change it.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    log_line(svc, "%s is not a regular file owned by root and writable by root alone, no group allowed",
             file.c_str());
    close(fd);
    return;
  }
  FILE *f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    log_line(svc, "%s: %s, no group allowed", file.c_str(), strerror(errno));
    return;
  }
  char word[256] = {};
  int got_word = fscanf(f, "%255s", word);
  fclose(f);
  if (got_word != 1) {
    log_line(svc, "%s names no group, no group allowed", file.c_str());
    return;
  }
  group grp, *found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(word, &grp, buf.data(), buf.size(), &found) == 0 && found) {
    svc->group = found->gr_gid;
    svc->has_group = true;
    return;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long id = strtoul(word, &end, 10);
  if (word[0] >= '0' && word[0] <= '9' && *end == '\0' && errno == 0 && id < gid_t(-1)) {
    svc->group = gid_t(id);
    svc->has_group = true;
    return;
  }
  log_line(svc, "%s: unknown group '%s', no group allowed", file.c_str(), word);
}

// Is something answering on path? A probe that connects is closed at once; the service takes a
// connection that sends nothing as no request.
int probe(const char *path) {
  sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path, &dirfd) != 0) return errno;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cbus_sockaddr_done(dirfd);
    return -1;
  }
  int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int err = r == 0 ? 0 : errno;
  close(fd);
  cbus_sockaddr_done(dirfd);
  return err == EAGAIN ? 0 : err;  // EAGAIN: a full backlog, so someone listens
}

bool bind_socket(cbus_service *svc) {
  std::string dir = VELTO_CTLBUS_DIR;
  if (!make_dirs(dir)) {
    log_line(svc, "cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  // Check-then-bind under a lock on the directory, so two starting services cannot both take
  // the name or remove each other's fresh socket.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || flock(dfd, LOCK_EX) != 0) {
    log_line(svc, "cannot lock %s: %s", dir.c_str(), strerror(errno));
    if (dfd >= 0) close(dfd);
    return false;
  }
  bool ok = false;
  const char *path = svc->path.c_str();
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_line(svc, "%s exists and is not a socket", path);
      errno = EEXIST;
      goto out;
    }
    int err = probe(path);
    if (err == 0) {
      log_line(svc, "already served by a live service at %s", path);
      errno = EADDRINUSE;
      goto out;
    }
    if (err != ECONNREFUSED && err != ENOENT) {
      log_line(svc, "cannot check %s: %s", path, strerror(err));
      errno = err;
      goto out;
    }
    unlink(path);  // stale: its service is gone
  }
  {
    sockaddr_un addr;
    int dirfd = -1;
    bool bound = cbus_sockaddr(&addr, path, &dirfd) == 0 &&
                 (svc->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) >= 0 &&
                 bind(svc->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    int err = errno;
    cbus_sockaddr_done(dirfd);
    if (!bound) {
      log_line(svc, "cannot bind %s: %s", path, strerror(err));
      errno = err;
      goto out;
    }
    svc->sock_linked = true;
    if (stat(path, &st) == 0) svc->sock_dev = st.st_dev, svc->sock_ino = st.st_ino;
    // Nobody can connect before listen, so the mode is set in time.
    if (chmod(path, 0660) != 0) {
      log_line(svc, "cannot set the mode of %s: %s", path, strerror(errno));
      goto out;
    }
    if (svc->has_group && chown(path, uid_t(-1), svc->group) != 0)
      log_line(svc, "cannot give %s group %u: %s", path, unsigned(svc->group), strerror(errno));
    if (listen(svc->listen_fd, SOMAXCONN) != 0) {
      log_line(svc, "cannot listen on %s: %s", path, strerror(errno));
      goto out;
    }
    ok = true;
  }
out:
  close(dfd);  // releases the lock
  return ok;
}

// Removes the socket file if it is still the one this service made.
void unlink_socket(cbus_service *svc) {
  if (!svc->sock_linked) return;
  svc->sock_linked = false;
  struct stat st;
  if (stat(svc->path.c_str(), &st) == 0 && st.st_dev == svc->sock_dev && st.st_ino == svc->sock_ino)
    unlink(svc->path.c_str());
}

void release(cbus_service *svc) {
  unlink_socket(svc);
  for (int fd : {svc->listen_fd, svc->stop_fd, svc->spare_fd})
    if (fd >= 0) close(fd);
  delete svc;
}

bool is_synchronous(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL ||
         signo == SIGTRAP || signo == SIGSYS;
}

bool grow_reply(cbus_io *io, uint64_t need) {
  if (need <= io->out_cap && io->out) return true;
  uint64_t cap = std::max<uint64_t>({need, io->out_cap * 2, 4096 - sizeof(cbus_rsp_hdr)});
  cap = std::min(cap, io->max_reply);
  char *p = static_cast<char *>(realloc(io->out, sizeof(cbus_rsp_hdr) + cap));
  if (!p) return false;
  io->out = p;
  io->out_cap = cap;
  return true;
}

// The socket took part of a reply. On a request thread of the service the rest is sent by its
// event loop through a duplicate of fd, so the handler returns at once; elsewhere it is sent here.
int send_rest(cbus_io *io, size_t off, size_t total) {
  cbus_service *svc = io->svc;
  int64_t deadline = now_ns() + int64_t(svc->limits.request_timeout_ms) * 1000000;
  worker *w = tls_worker;
  if (w && w->svc == svc) {
    int dup_fd = fcntl(io->fd, F_DUPFD_CLOEXEC, 0);
    conn *c = dup_fd >= 0 ? new (std::nothrow) conn : nullptr;
    if (c) {
      c->fd = dup_fd;
      c->deadline = deadline;
      c->sending = true;
      c->out = io->out;
      c->out_len = total;
      c->out_off = off;
      ucred cr{};
      socklen_t len = sizeof cr;
      if (getsockopt(dup_fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) c->pid = cr.pid, c->uid = cr.uid;
      if (watch(w, c, EPOLLOUT)) {
        io->out = nullptr;
        io->out_len = io->out_cap = 0;
        hold_slot(svc, c->uid);
        link_sorted(w->conns, c);
        return 0;
      }
      c->out = nullptr;
      delete c;
    }
    if (dup_fd >= 0) close(dup_fd);
  }
  while (off < total) {
    int64_t left = deadline - now_ns();
    if (left <= 0) return -1;
    pollfd p{io->fd, POLLOUT, 0};
    if (poll(&p, 1, int((left + 999999) / 1000000)) < 0 && errno != EINTR) return -1;
    ssize_t n = send(io->fd, io->out + off, total - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) off += size_t(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int cbus_signal(int signo, cbus_signal_cb cb) {
  if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP || is_synchronous(signo)) {
    errno = EINVAL;
    return -1;
  }
  signal_state &s = signals();
  std::lock_guard<std::mutex> hold(s.mu);
  sigset_t one, next = s.set;
  sigemptyset(&one);
  if (sigaddset(&one, signo) != 0 || sigaddset(&next, signo) != 0) return -1;  // glibc's own
  if (pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0) return -1;
  int fd = signalfd(s.fd, &next, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return -1;
  s.fd = fd;
  s.set = next;
  s.cb[signo] = cb;
  return 0;
}

cbus_service *cbus_create(const char *name, int workers, uint64_t flags, cbus_handler handler) {
  if (!cbus_name_ok(name)) {
    fprintf(stderr, "ctlbus: invalid service name\n");
    errno = EINVAL;
    return nullptr;
  }
  cbus_service *svc = new (std::nothrow) cbus_service;
  if (!svc) {
    errno = ENOMEM;
    return nullptr;
  }
  svc->name = name;
  if (workers < 1 || workers > kMaxWorkers || (flags & ~uint64_t(CBUS_F_SIGNALS)) || !handler) {
    log_line(svc, "bad arguments (workers %d, flags %#llx)", workers, (unsigned long long)flags);
    delete svc;
    errno = EINVAL;
    return nullptr;
  }
  char path[CBUS_PATH_MAX];
  if (cbus_socket_path(path, sizeof path, VELTO_CTLBUS_DIR, name) != 0) {
    log_line(svc, "socket path too long");
    delete svc;
    errno = ENAMETOOLONG;
    return nullptr;
  }
  svc->path = path;
  svc->workers = workers;
  svc->flags = flags;
  svc->handler = handler;
  svc->owner = geteuid();
  read_group(svc);
  svc->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  svc->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (svc->stop_fd < 0 || !bind_socket(svc)) {
    int err = errno;
    release(svc);
    errno = err;
    return nullptr;
  }
  return svc;
}

int cbus_set_limits(cbus_service *svc, const cbus_limits *lim) {
  if (!svc || !lim) {
    errno = EINVAL;
    return -1;
  }
  cbus_limits next = svc->limits;
  if (lim->max_request) next.max_request = lim->max_request;
  if (lim->max_reply) next.max_reply = lim->max_reply;
  if (lim->request_timeout_ms) next.request_timeout_ms = lim->request_timeout_ms;
  if (lim->max_connections) next.max_connections = lim->max_connections;
  if (lim->max_connections_per_uid) next.max_connections_per_uid = lim->max_connections_per_uid;
  if (next.max_request > kMaxRequestLimit || next.max_reply > CBUS_MAX_REPLY_DEFAULT ||
      next.request_timeout_ms < 0 || next.max_connections < 0 || next.max_connections_per_uid < 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(svc->mu);
  if (svc->state != cbus_service::kCreated) {
    errno = EBUSY;
    return -1;
  }
  svc->limits = next;
  return 0;
}

int cbus_start(cbus_service *svc) {
  if (!svc) return -1;
  pthread_t sig_tid{};
  bool sig_thread = false;
  int result = 0;
  {
    std::lock_guard<std::mutex> hold(svc->mu);
    if (svc->state != cbus_service::kCreated) return -1;
    svc->state = cbus_service::kRunning;
    svc->start_running = true;
    if (!svc->stopping.load()) {
      // Threads of the bus never take a signal that a callback is registered for.
      sigset_t block, old;
      {
        std::lock_guard<std::mutex> sig_hold(signals().mu);
        block = signals().set;
      }
      pthread_sigmask(SIG_BLOCK, &block, &old);
      svc->pool_ep = epoll_create1(EPOLL_CLOEXEC);
      for (int i = 0; i < svc->workers && result == 0; ++i) {
        if (!add_thread(svc)) {
          log_line(svc, "cannot start a request thread: %s", strerror(errno));
          result = -1;
        }
      }
      if (result == 0 && (svc->flags & CBUS_F_SIGNALS)) {
        sig_thread = start_thread(&sig_tid, signal_main, svc);
        if (!sig_thread) {
          log_line(svc, "cannot start the signal thread");
          result = -1;
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }
  if (result != 0) cbus_stop(svc);

  // This thread reads the signals (those sent to it before the start included) and waits for
  // the stop; the callbacks run on the signal thread.
  for (;;) {
    int sig_fd = -1;
    if (svc->flags & CBUS_F_SIGNALS) {
      std::lock_guard<std::mutex> hold(signals().mu);
      sig_fd = signals().fd;
    }
    pollfd p[2] = {{svc->stop_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = poll(p, sig_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (sig_fd >= 0 && (p[1].revents & POLLIN)) read_signals(sig_fd);
  }

  // No thread starts once the stop is marked.
  std::list<worker> threads;
  {
    std::lock_guard<std::mutex> hold(svc->mu);
    threads.swap(svc->threads);
  }
  for (worker &w : threads) drop_thread(w);
  if (svc->pool_ep >= 0) close(svc->pool_ep);  // empty: the last thread to finish took the rest
  svc->pool_ep = -1;
  if (sig_thread) {
    {
      std::lock_guard<std::mutex> hold(signals().mu);
      svc->sig_exit = true;
      signals().cv.notify_all();
    }
    pthread_join(sig_tid, nullptr);  // a callback in progress finishes before cbus_start returns
  }
  std::lock_guard<std::mutex> hold(svc->mu);
  svc->state = cbus_service::kDone;
  svc->start_running = false;
  svc->cv.notify_all();
  return result;
}

int cbus_stop(cbus_service *svc) {
  if (!svc) return -1;
  std::unique_lock<std::mutex> hold(svc->mu);
  if (!svc->stopping.exchange(true)) {
    // Refuse new connections at once (connect gets ECONNREFUSED) and take the name away; the
    // backlog is still accepted and told that the service is stopping.
    shutdown(svc->listen_fd, SHUT_RD);
    unlink_socket(svc);
    uint64_t one = 1;
    ssize_t ignored = write(svc->stop_fd, &one, sizeof one);
    (void)ignored;
  }
  if (tls_service == svc) return 0;  // a handler cannot wait for its own thread
  svc->cv.wait(hold, [svc] { return svc->live_workers == 0; });
  return 0;
}

void cbus_free(cbus_service *svc) {
  if (!svc) return;
  cbus_stop(svc);
  {
    std::unique_lock<std::mutex> hold(svc->mu);
    svc->cv.wait(hold, [svc] { return !svc->start_running; });
  }
  release(svc);
}

const char *cbus_io_read(cbus_io *io, uint64_t *len) {
  if (len) *len = io ? io->body_len : 0;
  if (!io) return nullptr;
  return io->body ? io->body : "";
}

int cbus_io_realloc(cbus_io *io, uint64_t size) {
  if (!io || size > io->max_reply) return -1;
  if (size > io->out_len) {
    if (!grow_reply(io, size)) return -1;
    memset(io->out + sizeof(cbus_rsp_hdr) + io->out_len, 0, size - io->out_len);
  }
  io->out_len = size;
  return 0;
}

uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len) {
  if (!io || (!data && len) || len > io->max_reply - io->out_len) return 0;
  if (!grow_reply(io, io->out_len + len)) return 0;
  if (len) memcpy(io->out + sizeof(cbus_rsp_hdr) + io->out_len, data, len);
  io->out_len += len;
  return io->out_len ? io->out_len : 1;
}

int cbus_reply(cbus_io *io) {
  if (!io || io->replied) return -1;
  io->replied = true;
  if (!grow_reply(io, io->out_len)) {
    if (io->out_len) return -1;
    send_frame(io->fd, CBUS_RSP_REPLY, nullptr, 0);  // an empty reply needs no buffer
    return 0;
  }
  cbus_rsp_hdr hdr{CBUS_RSP_MAGIC, CBUS_RSP_REPLY, io->out_len};
  memcpy(io->out, &hdr, sizeof hdr);
  size_t total = sizeof hdr + io->out_len, off = 0;
  while (off < total) {
    ssize_t n = send(io->fd, io->out + off, total - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return send_rest(io, off, total);
    return -1;  // the requester is gone
  }
  return 0;
}

void cbus_io_free(cbus_io *io) {
  if (!io) return;
  free(io->body);
  free(io->out);
  delete io;
}

}  // extern "C"
