// Service side of the bus, shared by its parts. Each request thread has its own epoll set holding
// the shared listening socket (EPOLLEXCLUSIVE, so one idle thread wakes per connection) and the
// connections it accepted. A thread reads its connections without blocking and runs the handler
// itself once a request is whole, so a slow client costs a connection slot, never a thread, and no
// request changes threads. Before it runs a handler, a thread lends the other connections it holds
// to the service's pool, which every thread watches: a request never waits for another request's
// handler while a thread is idle.
#ifndef CTLBUS_SERVICE_INTERNAL_H
#define CTLBUS_SERVICE_INTERNAL_H

#include "frame.h"
#include "request_reader.h"

#include <ctlbus.h>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velto::bus {

constexpr size_t kThreadStack = 2u << 20;  // handlers parse JSON recursively, to depth 1000
constexpr int kMaxWorkers = 256;
constexpr int kMaxThreads = 64;       // request threads with those started while all are in handlers
constexpr int kReserve = 4;           // and beyond those, threads for newcomers only (turns.cpp)
constexpr int kRetireMs = 2000;       // such a thread ends once idle this long
// Every thread in a handler and none of them finished one for this long: a thread is added. Short
// handlers that keep every thread busy under load start none, so threads do not come and go.
constexpr int kStuckMs = 2;
constexpr uint64_t kMaxRequestLimit = 256ull << 20;
constexpr int kMaxEvents = 64;
constexpr int kAcceptBurst = 1;  // accepts per wake-up: more would cost an EAGAIN each time
constexpr size_t kScratch = 64 * 1024;
// A reply up to this size fits an empty socket buffer: it is never refused for the bytes of
// replies waiting, and costs the bus nothing in the rare case that it must wait.
constexpr size_t kSmallReply = 64 * 1024;
// Buffers from this size are mappings of their own, so that freeing one gives its pages back at
// once instead of leaving them in the allocator's heap.
constexpr size_t kMappedBuffer = 128 * 1024;
// Once the replies waiting have gone after they came to this much, the heap is trimmed.
constexpr uint64_t kTrimAfter = 8ull << 20;
static_assert(sizeof(cbus_rsp_hdr) == 16, "response header");

inline int64_t now_ns() {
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
  char *out = nullptr;     // a reply buffer (reply_buffer_resize) of out_size bytes
  size_t out_size = 0, out_len = 0, out_off = 0;
  uint64_t unsent = 0;     // bytes counted against the caps of replies waiting
  uint64_t command = 0;    // a hash of the command, once read whole
};

// A request in a handler: whose, and of which command (a hash: a collision only makes two
// commands share their turns).
struct turn {
  pid_t pid;
  uint64_t command;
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
  void *stack = nullptr;  // mapped by map_stack, unmapped once the thread is joined
  int64_t idle_since = 0;
  bool retired = false;  // under the service's mu: ended, to be joined
};

extern thread_local cbus_service *tls_service;  // set on request threads
extern thread_local worker *tls_worker;
extern char stop_tag;  // epoll data of the stop descriptor, in the request and events threads' sets

// One event waiting for a subscriber: its header (the drop count is the subscriber's own) and the
// name and data, shared by every subscriber it was queued for.
struct queued_event {
  cbus_evt_hdr hdr;
  std::shared_ptr<const std::string> payload;
};

// A connection that subscribed. Publishers append to its queue under mu; only the events thread
// takes from it, so the front stays put while a publisher appends (a deque keeps references).
struct subscriber {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string event;  // empty: every event
  std::mutex mu;
  std::deque<queued_event> queue;  // under mu
  uint64_t dropped = 0;            // under mu: lost since the last event queued
  int64_t full_since = 0;          // under mu: when the queue was first found full, 0 when not
  size_t off = 0;                  // events thread: bytes of the front event sent
  bool blocked = false;            // events thread: the socket is full, waiting for EPOLLOUT
};

// The subscribers of a service and the thread that writes to them, started with the first one.
struct event_hub {
  std::mutex mu;
  std::vector<std::unique_ptr<subscriber>> subs;  // under mu
  bool started = false;                           // under mu
  pthread_t tid{};
  int ep = -1;
  int wake_fd = -1;
  std::atomic<bool> wake_pending{false};
};

enum class got { more, whole, closed };
enum class sent { all, again, gone };

}  // namespace velto::bus

struct cbus_service {
  std::string name;
  std::string path;
  int workers = 1;
  uint64_t flags = 0;
  cbus_handler handler = nullptr;
  cbus_serving_cb serving = nullptr;  // told once the threads have started
  void *serving_arg = nullptr;
  cbus_limits limits{CBUS_MAX_REQUEST_DEFAULT,         CBUS_MAX_REPLY_DEFAULT,
                     CBUS_REQUEST_TIMEOUT_DEFAULT,     CBUS_MAX_CONNECTIONS_DEFAULT,
                     CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT, CBUS_MAX_QUEUED_EVENTS_DEFAULT,
                     CBUS_SUBSCRIBER_TIMEOUT_DEFAULT,  CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT,
                     CBUS_MAX_UNSENT_BYTES_DEFAULT,    CBUS_MAX_UNSENT_BYTES_PER_UID_DEFAULT};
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
  enum class run_state { created, running, done };
  run_state state = run_state::created;
  std::atomic<bool> stopping{false};
  bool start_running = false;
  int live_workers = 0;
  std::list<velto::bus::worker> threads;  // under mu: started, and retired ones until joined
  std::atomic<int> live_threads{0};    // live_workers, read without mu
  std::atomic<int> in_handler{0};
  std::atomic<uint64_t> handlers_done{0};
  int busy_fd = -1;  // eventfd, written when the last idle request thread enters a handler
  std::atomic<bool> busy_noted{false};  // the watcher needs no word now: told already, or watching
  pthread_t sig_tid{};
  bool sig_thread = false;
  bool sig_exit = false;  // under the signal table's lock
  std::atomic<int> open_conns{0};
  std::atomic<int64_t> busy_logged{0};

  // Connection slots and bytes of replies waiting: per uid other than root, per process of any
  // uid, and in all. A refusal over a cap is logged once per burst (see access.cpp).
  struct burst_log {
    int64_t last_refused = 0, last_logged = 0;
  };
  struct peer_slots {
    int held = 0;
    uint64_t unsent = 0;
    burst_log slots_log, bytes_log;
  };
  std::mutex peers_mu;
  int peer_conns = 0;                              // under peers_mu: held by uids other than root
  std::unordered_map<uid_t, peer_slots> peers;     // under peers_mu; uids holding slots or bytes
  std::unordered_map<pid_t, peer_slots> procs;     // under peers_mu; processes holding slots
  uint64_t unsent = 0;                             // under peers_mu
  uint64_t unsent_peak = 0;                        // under peers_mu: since the heap was last trimmed
  std::atomic<int64_t> unsent_logged{0};
  std::atomic<bool> trim_due{false};               // the thread in cbus_start trims the heap

  // Connections lent by threads that are running a handler, watched by pool_ep.
  int pool_ep = -1;
  std::mutex pool_mu;
  velto::bus::conn_list pool;                     // under pool_mu
  std::atomic<int64_t> pool_next{INT64_MAX};      // the pool's first deadline

  // Requests in handlers, and those read whole that wait for a turn (turns.cpp).
  std::mutex turns_mu;
  std::vector<velto::bus::turn> turns;  // under turns_mu
  velto::bus::conn_list waiting;        // under turns_mu, in the order they came
  int waiting_fd = -1;             // eventfd, a semaphore: waiting requests that an idle thread may start

  velto::bus::event_hub events;
};

struct cbus_io {
  cbus_service *svc;
  uint64_t max_reply;
  int fd;
  char *body;  // NUL-terminated, or null for no body
  uint64_t body_len;
  char *out;   // response header room, then the reply (reply_buffer_resize)
  uint64_t out_len, out_cap;
  bool replied;
  uid_t uid;   // the peer's, for the caps of replies waiting
  pid_t pid;
};

namespace velto::bus {

// api.cpp
__attribute__((format(printf, 2, 3))) void log_line(const cbus_service *svc, const char *fmt, ...);

// socket_file.cpp: the socket under its name
bool bind_socket(cbus_service *svc);
void unlink_socket(cbus_service *svc);

// access.cpp: who gets in, and how many connections each may hold
void read_group(cbus_service *svc);
bool peer_allowed(const cbus_service *svc, int fd, const ucred &cr);
void log_busy(cbus_service *svc);
bool take_slot(cbus_service *svc, uid_t uid, pid_t pid, char *reason, size_t size);
// A slot for a reply the bus keeps sending, whatever the connection caps, with `unsent` bytes
// counted; false (with a reason) when capped and the bytes would pass a cap of replies waiting.
bool hold_slot(cbus_service *svc, uid_t uid, pid_t pid, uint64_t unsent, bool capped, char *reason,
               size_t size);
void give_slot(cbus_service *svc, uid_t uid, pid_t pid, uint64_t unsent = 0);
void trim_heap(cbus_service *svc);  // on the thread in cbus_start, when trim_due was set

// conn.cpp: connections in deadline order, and the pool of lent ones
void link_sorted(conn_list &l, conn *c);
void unlink_conn(conn_list &l, conn *c);
void close_conn(worker *w, conn *c);
void refuse_conn(worker *w, conn *c, uint32_t kind, const char *reason);
bool watch(worker *w, conn *c, uint32_t events);
void lend(worker *w);
conn *take_pooled(worker *w, conn *c);
conn *take_ready(worker *w);
void expire(worker *w, int64_t now);
int wait_ms(const worker *w);

// accept.cpp and request.cpp
void accept_some(worker *w);
void serve_conn(worker *w, conn *c);
void run_turns(worker *w, conn *c);  // runs c's handler, then those of waiting requests it may start

// turns.cpp: at most thread_cap requests in handlers, and kReserve more for newcomers
int thread_cap(const cbus_service *svc);
bool begin_turn(cbus_service *svc, conn *c);     // true: c starts now; false: c waits, the bus holds it
conn *end_turn(cbus_service *svc, const conn *done);  // done's handler ended: a waiting one to start, or null
conn *take_waiting(cbus_service *svc);           // on waiting_fd: a waiting one to start, or null
void refuse_waiting(cbus_service *svc);          // at the stop

// worker.cpp: request threads
bool start_threads(cbus_service *svc);
void join_threads(cbus_service *svc);
bool add_thread(cbus_service *svc);
void reap_retired(cbus_service *svc);
// A thread of the bus, with the stack that handlers need (kThreadStack); false with errno set.
// With stack (from map_stack) the thread runs on it; else on one the C library makes.
bool start_thread(pthread_t *tid, void *(*fn)(void *), void *arg, void *stack = nullptr);

// growth.cpp: threads added while every one is in a handler that does not end
void note_all_busy(cbus_service *svc);
void note_busy(cbus_service *svc);
int watch_stuck(cbus_service *svc, bool woken, uint64_t *done_seen, int64_t *check_at);

// reply.cpp: frames and reply buffers
void reply_buffer_free(char *p, size_t size);
void send_frame(int fd, uint32_t kind, const char *data, size_t len);
void refuse(int fd, uint32_t kind, const char *reason);
void flush_reply(worker *w, conn *c);

// events.cpp: the events thread
bool start_events(cbus_service *svc);  // call with events.mu held
void wake_events(event_hub &h);  // tells the events thread that a queue has more
void end_events(cbus_service *svc);

// subscribe.cpp: subscriptions
void subscribe(worker *w, conn *c);

// signals.cpp
sigset_t bus_signals();
bool start_signal_thread(cbus_service *svc);
void wait_for_stop(cbus_service *svc);
void end_signal_thread(cbus_service *svc);

}  // namespace velto::bus

#endif
