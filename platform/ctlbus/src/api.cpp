// The service's life: create, limits, start, stop and free.
#include "service_internal.h"

#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace velto::bus {

// Carries a service through its one-way life: created, running, done. Creation checks the
// arguments, reads the access settings and binds the socket; limits and the serving callback can
// change only until the start. The starting thread then stays inside the service until a stop, and
// takes the threads down before it marks the service done. The state, the count of live workers
// and the start_running flag are shared under mu, and cv wakes those who wait for them, so that
// freeing comes after the last use.
__attribute__((format(printf, 2, 3))) void log_line(const cbus_service *svc, const char *fmt, ...) {
  char line[512];
  int n = snprintf(line, sizeof line, "ctlbus: %s: ", svc ? svc->name.c_str() : "-");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what fitted. After a 64-character name n is 74, so
  // at most 436 characters of text follow and the newline lands at index 510 at the latest.
  size_t len = size_t(n) + (m < 0 ? 0 : std::min(size_t(m), sizeof line - n - 2));
  line[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
}

namespace {

// Runs set under svc's lock while svc has not started: 0, or -1 (EBUSY) once it has.
template <typename F>
int set_before_start(cbus_service *svc, F set) {
  // cbus_start leaves the created state under this same lock, so a setting is either complete
  // before any thread starts or refused.
  std::lock_guard<std::mutex> hold(svc->mu);
  if (svc->state != cbus_service::run_state::created) {
    errno = EBUSY;
    return -1;
  }
  set();
  return 0;
}

void release(cbus_service *svc) {
  unlink_socket(svc);
  // Negative descriptors are skipped, so cbus_create can also release a service that it only half
  // built.
  for (int fd : {svc->listen_fd, svc->stop_fd, svc->busy_fd, svc->waiting_fd, svc->spare_fd})
    if (fd >= 0) close(fd);
  delete svc;
}

}  // namespace

}  // namespace velto::bus

using namespace velto::bus;

extern "C" {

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
  // Checked once the service has its name, so that the log line can carry it. Any flag bit other
  // than CBUS_F_SIGNALS is refused.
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
  svc->busy_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  svc->waiting_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  svc->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // spare_fd is not required: shed_connection copes with a negative one.
  if (svc->stop_fd < 0 || svc->busy_fd < 0 || svc->waiting_fd < 0 || !bind_socket(svc)) {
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
  // Changes are merged into a copy and checked there, so a refused call leaves every limit as it
  // was.
  cbus_limits next = svc->limits;
  if (lim->max_request) next.max_request = lim->max_request;
  if (lim->max_reply) next.max_reply = lim->max_reply;
  if (lim->request_timeout_ms) next.request_timeout_ms = lim->request_timeout_ms;
  if (lim->max_connections) next.max_connections = lim->max_connections;
  if (lim->max_connections_per_uid) next.max_connections_per_uid = lim->max_connections_per_uid;
  if (lim->max_queued_events) next.max_queued_events = lim->max_queued_events;
  if (lim->subscriber_timeout_ms) next.subscriber_timeout_ms = lim->subscriber_timeout_ms;
  if (lim->max_connections_per_process) next.max_connections_per_process = lim->max_connections_per_process;
  if (lim->max_unsent_bytes) next.max_unsent_bytes = lim->max_unsent_bytes;
  if (lim->max_unsent_bytes_per_uid) next.max_unsent_bytes_per_uid = lim->max_unsent_bytes_per_uid;
  // A negative value is not 0, so it was merged above and is caught here.
  if (next.max_request > kMaxRequestLimit || next.max_reply > CBUS_MAX_REPLY_DEFAULT ||
      next.request_timeout_ms < 0 || next.max_connections < 0 || next.max_connections_per_uid < 0 ||
      next.max_queued_events < 0 || next.subscriber_timeout_ms < 0 || next.max_connections_per_process < 0) {
    errno = EINVAL;
    return -1;
  }
  return set_before_start(svc, [&] { svc->limits = next; });
}

int cbus_set_serving_cb(cbus_service *svc, cbus_serving_cb cb, void *arg) {
  if (!svc) {
    errno = EINVAL;
    return -1;
  }
  return set_before_start(svc, [&] {
    svc->serving = cb;
    svc->serving_arg = arg;
  });
}

int cbus_start(cbus_service *svc) {
  if (!svc) return -1;
  int result = 0, err = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> hold(svc->mu);
    if (svc->state != cbus_service::run_state::created) return -1;
    svc->state = cbus_service::run_state::running;
    svc->start_running = true;
    // A stop that came before the start leaves no threads to start, and the result stays 0.
    if (!svc->stopping.load()) {
      started = start_threads(svc);
      if (!started) {
        result = -1;
        err = errno;
      }
    }
  }
  // Ends whatever threads did start. It has to come after the block above, because cbus_stop takes
  // mu itself.
  if (result != 0) cbus_stop(svc);
  if (started && svc->serving) svc->serving(svc->serving_arg);
  wait_for_stop(svc);
  join_threads(svc);
  end_events(svc);
  end_signal_thread(svc);  // a callback in progress finishes before cbus_start returns
  std::lock_guard<std::mutex> hold(svc->mu);
  svc->state = cbus_service::run_state::done;
  svc->start_running = false;
  // Notified with mu held, so cbus_free cannot wake and delete cv during this call.
  svc->cv.notify_all();
  if (result != 0) errno = err;  // why the threads could not start, not what the stop left
  return result;
}

int cbus_stop(cbus_service *svc) {
  if (!svc) return -1;
  std::unique_lock<std::mutex> hold(svc->mu);
  // Only the first caller shuts the socket and signals stop_fd; later ones just wait for the
  // workers.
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
    // cbus_stop waits for the workers only, while cbus_start still uses svc to end the events and
    // signal threads. A handler must not get here: cbus_start would be waiting for its thread.
    svc->cv.wait(hold, [svc] { return !svc->start_running; });
  }
  release(svc);
}

}  // extern "C"
